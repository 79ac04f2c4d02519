// agent/duv_agent.h — the agent's entry: service control from the command line, the run as a
// service or interactively, the registration list, the system globals, the status pulse and the
// application commands of the builtin `application`.
//
// Linux mapping: the service layer of xpl/platform/plat_service.h stands for the service control
// manager (as for the server); the service main and the interactive entry run on a new thread
// of 8 MiB with the main-thread record, and an interactive run hands the tray's loop to the
// process's first thread (duv_tray.h). Message boxes are lines on stderr and syslog unless the
// program installs a presenter. With "quiet", in a service or without a display the entry opens
// the start gate and waits until the process is stopped. The global "platform" is "linux".
//
// Exit codes: a failed "--install" 1; a failed "--start" (service missing or refusing) 1; "--stop"
// and "--remove" 0 whatever happened; any other handled command 0; an installed service started
// by hand 1; a one-shot scan ("--scan") whose scan or upload failed 1 (its file kept, the cause
// in the log); any other run 0.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_exception.h"

inline constexpr char kAgentDefaultServiceName[] = "Tallyfern_Agent";
inline constexpr char kAgentDefaultDisplayName[] = "Tallyfern Agent";
inline constexpr size_t kAgentMaxNameChars = 255;
inline constexpr size_t kAgentMainStackBytes = size_t{8} << 20;

struct AgentState {
  std::string serviceName = kAgentDefaultServiceName;
  std::string displayName = kAgentDefaultDisplayName;
  std::string commandLine;  //!< the argv words re-quoted (see Agent_QuoteArguments)
  bool isService = false;
  uint32_t currentState = 0;
  uint32_t lastControl = 0;
  int64_t lastTransferPercent = 0;
  bool webServerStarted = false;  //!< set by startAgentWebServer when the options ask for one
  std::string webListen;          //!< the address it listens on ("http://" + bind + ":" + socket)
};

AgentState& Agent_State();

//! The program: returns its exit code.
int AgentWinMain(int argc, const char* const* argv);
void AgentServiceMain();
void AgentServiceControl(uint32_t control);
//! The registration list in its fixed order.
std::vector<EPA_LifeCycleRegistrar> registerAgentScriptModules();
void runAgentServiceStartup();
void runInteractive();
void runScanMode();
void setAgentSystemData(const std::string& commandLine);
void startAgentWebServer();
void trayStatusCallback();
void diagnosticsExceptionsCallback(const XPK_Exception& exception);
void agentApplicationCommand(AXO_Object& result, const AXO_Tuple& args);
void agentNetShareEnum(AXO_Object& result, const AXO_Tuple& args);

//! The first thread serves the tray's loop (handed over by AgentTray::run) until the entry
//! thread calls Agent_FirstThreadEntryDone.
void Agent_ServeFirstThread();
void Agent_FirstThreadEntryDone();
//! Waits until the shutdown functions have run; a timer wakes the wait every second.
void Agent_WaitUntilStopped();

//! The argv words joined by spaces; a word that is empty or holds a space or tab is enclosed in
//! double quotes, so the scripts' splitter gives the words back (a word holding both a blank and a
//! double quote has no such form: its quotes are dropped).
std::string Agent_QuoteArguments(int argc, const char* const* argv);
//! True when `name` occurs anywhere in the command line.
bool Agent_HasSwitch(const std::string& commandLine, const char* name);
//! Names from the installation folder: "/Tallyfern <x>/" gives "Tallyfern <x> Agent" and its
//! service form with '_' for spaces; otherwise (or past 255 characters) the defaults.
void Agent_DeriveNames(const std::string& exePath, std::string& serviceName, std::string& displayName);
//! The refusal shown when an installed service is started by hand.
std::string Agent_RefusalText(const std::string& serviceName, const std::string& exePath);

// ---- Shares -------------------------------------------------------------------------------------

struct AgentShare {
  std::string name;
  uint32_t type = 0;  //!< STYPE_* bits: 0 disk tree, 0x80000000 special, 3 IPC, ...
  std::string path;
};
inline constexpr uint32_t kAgentShareDiskTree = 0;
inline constexpr uint32_t kAgentShareSpecial = 0x80000000u;

//! The share-list back-end: fills `out` for `server` ("" this machine, else "\\\\name") at
//! `level` (1 or 502); a Windows error or 0.
using AgentShareLister = uint32_t (*)(const std::string& server, int level, std::vector<AgentShare>& out);
//! Installs a back-end (null: the default, the platform's network provider, plat_netprovider.h;
//! a share list file named by QV_AGENT_SHARE_LIST with one "name<TAB>type<TAB>path" line per
//! share stands in for it).
void Agent_SetShareLister(AgentShareLister lister);
//! The default back-end's reader of one share list file; the lines that do not parse are skipped.
uint32_t Agent_ReadShareList(const std::string& file, std::vector<AgentShare>& out);
//! The share filter: plain disk shares, and special shares named "<letter>$".
bool Agent_KeepShare(const AgentShare& share);
