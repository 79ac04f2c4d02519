// rscan/rscan_entry.cpp — tfrscan's entry: runtime, modules, start-up scripts, the forms' loop.
#include <QApplication>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// The program's life is run from here: RemoteScanWinMain picks and enters a working folder and
// sets up the runtime, then rscanRun registers modules, creates the Qt application, runs the
// start-up scripts, builds the forms and enters the event loop. Teardown goes the other way, forms
// before application. A script can ask for an exit before there is a loop to leave, so this flag
// carries the request to the check made ahead of the loop; once set it stays set.
std::atomic<bool> g_exitRequested{false};

void rscanRunModule(const char* name) {
  AXO_Interpreter interpreter;
  interpreter.runModule(name);
}

// Tries a real write, since permission bits would not show a read-only mount. The inner block
// closes the probe file before it is removed.
bool writableFolder(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  const std::string probe = folder + "/.tfrscan-write-probe";
  bool ok = false;
  {
    std::ofstream out(probe);
    ok = static_cast<bool>(out << "x");
  }
  std::filesystem::remove(probe, ec);
  return ok;
}
}  // namespace

void RScan_RequestExit() {
  // The flag is set first because quit() has no effect while no event loop runs; a request made by
  // a start-up script is remembered only here.
  g_exitRequested.store(true);
  if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}
bool RScan_ExitRequested() { return g_exitRequested.load(); }

std::string RScan_CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i] != nullptr ? argv[i] : "";
    if (i > 0) line += ' ';
    if (word.empty() || word.find_first_of(" \t\"") != std::string::npos) {
      // The Windows quoting: a quote inside is \", backslashes before a quote are doubled.
      line += '"';
      size_t slashes = 0;
      for (char c : word) {
        if (c == '\\') {
          ++slashes;
          continue;
        }
        if (c == '"') line.append(slashes * 2 + 1, '\\');
        else line.append(slashes, '\\');
        slashes = 0;
        line += c;
      }
      line.append(slashes * 2, '\\');
      line += '"';
    } else {
      line += word;
    }
  }
  return line;
}

std::string RScan_ChooseHome(const std::string& exeFolder) {
  std::error_code ec;
  // A folder named by the variable wins outright: if it cannot be made, the result is empty and
  // the other places are not tried.
  if (std::optional<std::string> home = plat::getEnv(kRScanHomeVariable); home && !home->empty()) {
    std::filesystem::create_directories(*home, ec);
    return std::filesystem::is_directory(*home, ec) ? *home : std::string();
  }
  if (!exeFolder.empty() && writableFolder(exeFolder)) return exeFolder;
  std::string base;
  // A relative XDG_DATA_HOME is passed over in favour of HOME, as if it were not set.
  if (std::optional<std::string> xdg = plat::getEnv("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (std::optional<std::string> user = plat::getEnv("HOME"); user && !user->empty()) {
    base = *user + "/.local/share";
  } else {
    return std::string();
  }
  const std::string folder = base + "/tfrscan";
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return std::string();
  // Leaves the folder to its owner alone, also when it existed with wider permissions. A failure
  // here is ignored and the folder is still used.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return folder;
}

void RunStartupScripts(const std::string& commandLine) {
  EPA_LifeCycleControl::startup();
  AXO_Builtin_SetBaseFolder(plat::currentDirectory());
  AXO_Globals::set("platform", AXO_String_New("linux"));
  AXO_Object zero;
  AXO_Int_Set(zero, 0);
  AXO_Globals::set("_debug", zero);
  AXO_Globals::set("command_line", AXO_String_New(commandLine));
  rscanRunModule("system.commandline");
  // The first script may have ended the run, in which case neither the second script nor the pulse
  // is started.
  if (!XPK_IsRunning()) return;
  rscanRunModule("system.startup");
  if (XPK_IsRunning()) {
    EPA_Pulse::start();
    EPA_LifeCycleControl::releaseThreads(false);
  }
}

namespace {
void rscanRun(int argc, char** argv, const RScan_EntryOptions& options) {
  try {
    for (EPA_LifeCycleRegistrar r : RegisterNativeModules()) r();
    for (EPA_LifeCycleRegistrar r : options.extraModules) r();
  } catch (...) {
    return;  // a failing registration ends the program silently
  }
  AXO_Builtin_SetApplicationCommand(RScan_ApplicationCommand);
  qtui::installPresenters();
  qtui::setLoopState(qtui::LoopState::before);
  // The application exists before the start-up scripts, which may show a box.
  static int qtArgc = 1;
  // QApplication keeps references to the count and the array, so both are static. The real
  // arguments go to the scripts instead, through RScan_CommandLine.
  static char qtName[] = "tfrscan";
  static char* qtArgv[] = {qtName, nullptr};
  auto app = std::make_unique<QApplication>(qtArgc, qtArgv);
  try {
    RunStartupScripts(RScan_CommandLine(argc, argv));
    // The forms are made in every case; an "Exit" asked for before the loop skips it.
    RScan_CreateForms();
    if (!RScan_ExitRequested()) {
      // The form's file association is written on the first start (and after a move).
      std::string error;
      if (!RScan_RegisterFileAssociation(plat::executablePath(), error))
        std::fprintf(stderr, "tfrscan: the %s file association was not registered: %s\n", kRScanAssociationExtension,
                     error.c_str());
      RScan_Form("Form1")->show();
      // Queued, so the callback runs from inside the event loop, after exec() has begun.
      if (options.inLoop != nullptr) QMetaObject::invokeMethod(app.get(), options.inLoop, Qt::QueuedConnection);
      qtui::setLoopState(qtui::LoopState::running);
      app->exec();
    }
    qtui::setLoopState(qtui::LoopState::after);
    RScan_DestroyForms();
  } catch (const XPK_Exception& e) {
    qtui::setLoopState(qtui::LoopState::after);
    XPK_Exception::report(e);
    // Also works when the scripts threw before any form was made: the form pointers are then null
    // and deleting them does nothing.
    RScan_DestroyForms();
  } catch (const std::exception& e) {
    qtui::setLoopState(qtui::LoopState::after);
    std::fprintf(stderr, "tfrscan: %s\n", e.what());
    RScan_DestroyForms();
  }
  qtui::setLoopState(qtui::LoopState::after);
  EPA_LifeCycleControl::shutdown();
  AXO_Builtin_SetApplicationCommand(nullptr);
  // The application goes last, because widgets must not outlive it.
  app.reset();
}
}  // namespace

int RemoteScanWinMain(int argc, char** argv, const RScan_EntryOptions& options) {
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  const std::string exe = plat::executablePath();
  // /opt/scan/tfrscan gives /opt/scan; a path without a slash gives an empty folder, which
  // RScan_ChooseHome passes over.
  const std::string exeFolder = exe.substr(0, exe.rfind('/') == std::string::npos ? 0 : exe.rfind('/'));
  const std::string home = RScan_ChooseHome(exeFolder);
  // Every early way out returns 0 as well, so the exit code does not tell a failed start from a
  // normal end.
  if (home.empty() || !plat::changeDirectory(home)) return 0;
  if (!(options.initGlobals != nullptr ? options.initGlobals() : XPK_InitGlobals())) return 0;
  try {
    XPK_InitProcess();
    EPA_FileSystem::setStartFolder(plat::currentDirectory());
  } catch (...) {
    return 0;
  }
  rscanRun(argc, argv, options);
  return 0;
}
