// rscan/rscan.h — the remote scanner: entry, forms and the bridge from scripts to controls.
//
// The forms hold no logic: every click and timer tick runs a script module, and the scripts
// read and change the controls by name through the builtin application().
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"

class QObject;
class QWidget;

// ---- Entry ----------------------------------------------------------------------------------------
inline constexpr char kRScanTitle[] = "Tallyfern Remote Scan";
//! The form's file association: scan files of this extension belong to the program.
inline constexpr char kRScanAssociationExtension[] = ".kvd";
inline constexpr char kRScanAssociationDescription[] = "Tallyfern Scan";
inline constexpr char kRScanHomeVariable[] = "TFRSCAN_HOME";

//! What a test may change in the entry; the program passes the defaults.
struct RScan_EntryOptions {
  bool (*initGlobals)() = nullptr;                  // XPK_InitGlobals when null
  std::vector<EPA_LifeCycleRegistrar> extraModules;  // registered after the program's list
  void (*inLoop)() = nullptr;                        // called once the message loop runs
};

//! Registers the file association in the user's data folder ($XDG_DATA_HOME, else
//! ~/.local/share) with xdg-utils: the MIME type of "*.kvd" with its small and large icons, and a
//! desktop entry running `program` as its default application. Nothing is run when the same
//! registration is already there. False with `error` when a step fails.
bool RScan_RegisterFileAssociation(const std::string& program, std::string& error);

//! The program entry; always answers 0.
int RemoteScanWinMain(int argc, char** argv, const RScan_EntryOptions& options = {});
//! The program's registration list, in the order of the table.
std::vector<EPA_LifeCycleRegistrar> RegisterNativeModules();
//! Module start, the three globals and the two start-up scripts.
void RunStartupScripts(const std::string& commandLine);
//! The home folder: TFRSCAN_HOME, else the executable's folder when writable, else
//! $XDG_DATA_HOME/tfrscan (created 0700). Empty when none can be had.
std::string RScan_ChooseHome(const std::string& exeFolder);
//! argv joined as the Windows command line reads (words with blanks quoted).
std::string RScan_CommandLine(int argc, char** argv);

//! Ends the message loop once the current event is handled; before the loop, skips it.
void RScan_RequestExit();
bool RScan_ExitRequested();

//! The font choice for a code page: character set and, for the East Asian ones, the face.
struct RScan_Font {
  int charset = 0;
  std::u16string face;
};
//! Adjusts `font` for the ANSI code page; unlisted code pages leave it as it is.
void SelectFontForCodePage(RScan_Font& font, uint32_t codePage);

// ---- Forms --------------------------------------------------------------------------------------
enum class RScan_Kind {
  application, form, button, radio, check, label, edit, combo, memo, group, progress, listview,
  pages, page, panel, timer, savedialog, folderbrowser, favorites
};

struct RScan_Control {
  QObject* object = nullptr;
  RScan_Kind kind = RScan_Kind::label;
  std::string component;  // the component's own name (for "GetName")
};

//! Builds the four forms (Form1 first; "Initial" is dispatched while it is built).
void RScan_CreateForms();
//! Destroys them (the lookups find nothing afterwards).
void RScan_DestroyForms();
QWidget* RScan_Form(const char* name);
//! The control that a script names, or null (unknown name, or its form not built yet).
const RScan_Control* FindControlByName(const std::string& name);
//! The 92 names the lookup knows.
const std::vector<std::string>& RScan_ControlNames();

// ---- Events -------------------------------------------------------------------------------------
//! Runs "dispatch" in a fresh interpreter with the global event {"sender": ..., ["extra": ...]}.
void DispatchFormEvent(const std::string& sender, const std::string* extra = nullptr);
//! How many form events have entered DispatchFormEvent (diagnostics).
uint64_t RScan_EventCount();
//! DispatchFormEvent with script errors shown by XPK_Exception::report.
void RScan_GuardedDispatch(const std::string& sender);
//! Runs a module in a fresh interpreter while the running flag is set.
void RunScriptFunction(const std::string& module);

// ---- application() ------------------------------------------------------------------------------
void ApplicationCall(AXO_Object& result, const AXO_Tuple& args);
//! The builtin's hook: ApplicationCall on the GUI thread, handed over from other threads.
void RScan_ApplicationCommand(AXO_Object& result, const AXO_Tuple& args);
//! The MessageBox style word's value (0 for words not in the table).
uint32_t RScan_StyleValue(const std::string& upperWord);

// ---- Windows network, system and NetWare natives --------------------------------------------------
//! The mount table GetUniversalName and FileSystem read (tests point it at their own).
inline constexpr char kRScanMountInfoVariable[] = "QV_MOUNTINFO";
//! "WNetEnum", "NetShareEnum", "NetAddConnection", "NetGetResourceInformation", "Win32" and
//! "NetWare": runs the method on the calling thread and answers true; false for other methods.
bool RScan_NativeCall(AXO_Object& result, const std::string& method, const AXO_Tuple& args);
//! Nothing for 0; else RuntimeError "[Errno %(errno)s] %(decode)s" with the code's English text.
void RaiseWin32Error(uint32_t code);
//! application("NetWare", sub-command, ...).
void RScan_NetWareCall(AXO_Object& result, const AXO_Tuple& args);
//! Whether `root` names a volume of the simulated NetWare client ("SERVER/VOLUME:" or
//! "SERVER\VOLUME:", optionally followed by a path).
bool RScan_IsNetWareRoot(const std::string& root);
