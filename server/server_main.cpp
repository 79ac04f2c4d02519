// server/server_main.cpp — the server's entry and service control.
#include "server/server_main.h"

#include <atomic>
#include <cstdio>

#include "server/server_modules.h"
#include "server/server_state.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_msgqueue.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns the command line into a service control action, a service run or a stand-alone run, and
// carries the server from start-up to its ordered stop. ServerWinMain fills the shared ServerState
// first, because the later steps read names, switches and folders from it. Both kinds of run go
// through ServerServiceMain, which calls runServerStartup and then stops the modules. Stop
// requests arrive on other threads: they run the shutdown functions, and the one registered here
// posts a quit to the message loop. Status reports do nothing unless isService is set.
constexpr int kServerLogError = 3;
constexpr int kServerLogWarning = 4;
constexpr int kServerTimerMs = 1000;

//! A message box: a line on stderr and syslog for a service or without a display, else the
//! installed presenter.
void serverBox(const std::string& caption, const std::string& text, bool isError) {
  AXO_MessageBoxPresenter presenter = AXO_GetMessageBoxPresenter();
  // The control actions call this while isService still has its default of false, so their errors
  // can reach the presenter. Without a presenter or a display they go to the log.
  if (!Server_State().isService && presenter != nullptr && plat::hasDisplay()) {
    presenter(text, caption, isError);
    return;
  }
  plat::systemLog(isError ? kServerLogError : kServerLogWarning, caption + ": " + text);
}

void showServerError(uint32_t code) {
  // The switch silences only the errors of the control actions; failures of a run are reported
  // through serverBox directly.
  if (Server_HasSwitch(Server_State().commandLine, "--quiet")) return;
  std::string text = Server_ErrorText(code);
  // A code without a text still shows its number: an unmapped 9999 gives "FormatMessage Failed
  // (9999)".
  if (text.empty()) text = "FormatMessage Failed";
  serverBox("Error", text + " (" + std::to_string(code) + ")", false);
}

//! print of the start-up interpreters: to standard output (a service's goes to its log).
void serverWriteStdout(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object_SetNone(result);
  for (int32_t i = 0; i < args.size(); ++i) {
    const AXO_Object item = args.get(i);
    // Arguments that are not strings are skipped, and no separator or newline is added, so the
    // caller must pass text that is already formatted.
    if (!item.is(kAxoStringType)) continue;
    const std::string_view text = static_cast<AXO_StringType*>(item.get())->view();
    // Written by length, so a zero byte inside the text does not cut it short.
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

void serverRunModule(const char* name) {
  AXO_Interpreter interpreter;
  // The replacement goes into this interpreter's builtins before the module runs, so that output
  // from its first statement is already redirected.
  interpreter.builtins()->__setattr__(AXO_String_New("__stdout__"), AXO_Object(new AXO_BridgeType(serverWriteStdout)));
  interpreter.runModule(name);
}

std::atomic<int64_t> g_loopThread{0};  //!< the thread of the message loop

//! The stop comes on another thread (a signal's, a script's): the quit goes to the loop's queue,
//! which would otherwise see the stop only at its next timer tick.
void postQuitShutdown(void*) {
  plat::ThreadMessage quit;
  quit.message = plat::kMessageQuit;
  // The value 0 means that no loop has announced itself yet, and then nothing is posted. A failed
  // post is ignored because the timer tick also lets the loop see the stop.
  if (const int64_t id = g_loopThread.load()) (void)plat::MessageQueue::postToThread(id, quit);
}

void serverServiceMainEntry(void*) { ServerServiceMain(); }

//! The exit code from "__rc" when it exists (0 when it holds no value).
void serverTakeExitCode() {
  AXO_Object rc;
  // Without "__rc" the exit code keeps the value it had.
  if (!AXO_Globals::getIfExists("__rc", rc)) return;
  Server_State().exitCode = rc.isEmpty() || rc.is(kAxoNoneType) ? 0 : static_cast<int32_t>(rc.toInt());
}
}  // namespace

std::string Server_ErrorText(uint32_t code) {
  switch (code) {
    case plat::kErrorAccessDenied: return "Access is denied.";
    case plat::kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case plat::kErrorServiceRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case plat::kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case plat::kErrorInvalidServiceAccount: return "The account name is invalid or does not exist, or the password is invalid for the account name specified.";
    case plat::kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case plat::kErrorServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case plat::kErrorServiceNotActive: return "The service has not been started.";
    case plat::kErrorFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case plat::kErrorServiceLogonFailed: return "The service did not start due to a logon failure.";
    case plat::kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case plat::kErrorServiceExists: return "The specified service already exists.";
    default: return "";
  }
}

std::string Server_RefusalTitle() { return "The Quorvane Server cannot be run from the command line."; }

std::string Server_RefusalText(const std::string& serviceName, const std::string& exePath) {
  return "This program has been setup as an NT Service on this machine.\n\nPlease use the NT Service Manager to start and stop the '" +
         serviceName + "' service.\n\nTo remove the service ensure it is not running and run '" + exePath + " --remove'";
}

void setServerPaused() {
  AXO_Object one;
  AXO_Int_Set(one, 1);
  AXO_Globals::set("server_paused", one);
}

void clearServerPaused() {
  AXO_Object zero;
  AXO_Int_Set(zero, 0);
  AXO_Globals::set("server_paused", zero);
}

// Remembers the state as well as reporting it, so that ServerServiceControl can repeat it for a
// control it does not handle. A stand-alone run leaves currentState untouched.
void reportServerStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  ServerState& s = Server_State();
  if (!s.isService) return;
  s.currentState = state;
  plat::serviceReportStatus(state, checkPoint, waitHint, 0);
}

void ServerServiceControl(uint32_t control) {
  ServerState& s = Server_State();
  // A repeat of the last handled control is dropped. Other controls do not change lastControl:
  // after pause, an unhandled control and pause again, the second pause is still a repeat, while
  // pause, continue, pause acts three times.
  if (static_cast<int32_t>(control) == s.lastControl) return;
  // The false sets this record apart from the main-thread record, which ServerServiceMain creates
  // with true.
  XPK_ThreadGlobal record(false, nullptr);
  switch (control) {
    case plat::kServiceControlStop:
      // Set before the shutdown functions run, so a second stop arriving later returns at the
      // check above. No status is reported here: ServerServiceMain reports stop pending once
      // runServerStartup has returned.
      s.lastControl = 1;
      XPK_RunShutdownFunctions();
      break;
    case plat::kServiceControlPause:
      // The flag for the scripts is set on a best-effort basis: an XPK_Exception from it is
      // swallowed, and the service still reports itself paused.
      try {
        setServerPaused();
      } catch (const XPK_Exception&) {
      }
      s.lastControl = 2;
      reportServerStatus(plat::kServicePaused, 0, 0);
      break;
    case plat::kServiceControlContinue:
      try {
        clearServerPaused();
      } catch (const XPK_Exception&) {
      }
      s.lastControl = 3;
      reportServerStatus(plat::kServiceRunning, 0, 0);
      break;
    default:
      reportServerStatus(s.currentState, 0, 0);
      break;
  }
}

void runServerStartup() {
  ServerState& s = Server_State();
  XPK_InitProcess();
  const std::vector<EPA_LifeCycleRegistrar> modules = Server_Modules();
  // Starts the modules with the thread gate closed, so threads behind it wait until the start-up
  // script has finished. The list is a local variable because the call takes a bare pointer into
  // it.
  EPA_Program_StartGateClosed(modules.data(), modules.size());
  // The application's jobs print where its start-up does (a service's log).
  AXO_ThreadQueue_SetJobPrint(serverWriteStdout);
  // A custom run ends with its script: it neither opens the thread gate nor enters the message
  // loop, and its exit code comes from "__rc".
  if (s.isCustom) {
    serverRunModule("startup_custom");
    serverTakeExitCode();
    return;
  }
  serverRunModule("startup");
  // Opened only after "startup" has returned, so the released threads find what that script set
  // up. If the script throws, this line is not reached.
  EPA_LifeCycleControl::releaseThreads(false);
  plat::ignoreHangup();
  plat::MessageQueue& queue = plat::MessageQueue::current();
  // Stored before postQuitShutdown is registered; the other order could run that function while
  // the id is still 0 and lose the quit.
  g_loopThread.store(queue.threadId());
  XPK_AddShutdownFunction(postQuitShutdown, nullptr);
  // Without the timer an idle queue would leave get waiting, and neither the running check nor the
  // return of memory caches would take place.
  queue.setTimer(kServerTimerMs);
  for (;;) {
    plat::ThreadMessage message;
    // A negative result ends the run without reading "__rc", 0 is a quit, and a positive result is
    // a message such as the timer's.
    const int got = queue.get(message);
    // A run ended by the stop (its quit included) exits 0; "__rc" is for a quit of its own.
    if (got < 0 || !XPK_IsRunning()) return;
    if (got == 0) break;
    // The loop has nothing of its own to dispatch: its timer only wakes it.
    XPK_Memory_ReturnCaches(XPK_ThreadGlobal::current());
  }
  serverTakeExitCode();
}

void ServerServiceMain() {
  ServerState& s = Server_State();
  if (s.isService) {
    // The handler is registered before the first status report; if that fails, nothing has been
    // started yet and there is nothing to stop.
    if (!plat::serviceRegisterHandler(s.serviceName, ServerServiceControl)) return;
    reportServerStatus(plat::kServiceRunning, 0, 0);
  }
  {
    // The record's scope encloses start-up, the module stop and the final report, so it outlives
    // all the work done on this thread.
    XPK_ThreadGlobal record(true, nullptr);
    s.mainThreadId = plat::currentThreadId();
    // Comes before the globals and modules because the package search and the crypt marker use
    // paths relative to the working folder.
    if (XPK_SetWorkingDirectory()) {
      XPK_InitGlobals();
      try {
        runServerStartup();
      } catch (const XPK_Exception& e) {
        // A run that failed does not exit as if it had worked.
        s.exitCode = 1;
        serverBox(e.getType(), e.describe(), true);
      } catch (...) {
        s.exitCode = 1;
        plat::systemLog(kServerLogError, "Unhandled exception in ServiceMain");
      }
      // Both catch blocks fall through to here, so a failed start-up also gets the ordered stop.
      // The pending report, with check point 1 and a wait hint of 2000, precedes the module stop
      // because that can take time.
      reportServerStatus(plat::kServiceStopPending, 1, 2000);
      EPA_Program_Stop();
      plat::MessageQueue::forgetCurrent();
    } else {
      s.exitCode = 1;
      plat::systemLog(kServerLogError, "qvserver: the working folder cannot be set");
    }
    reportServerStatus(plat::kServiceStopped, 0, 0);
  }
}

int ServerWinMain(int argc, const char* const* argv) {
  ServerState& s = Server_State();
  s.commandLine = Server_JoinArguments(argc, argv);
  // Read before the service main changes the working folder; afterwards the caller's folder could
  // no longer be found this way.
  s.callerFolder = plat::currentDirectory();
  const std::string exe = plat::executablePath();
  // The names and the installed binary path derive from this path, so an empty one, or one over
  // 511 bytes, ends the program before any action.
  if (exe.empty() || exe.size() > 511) return 1;
  Server_DeriveNames(exe, s.serviceName, s.displayName);
  const std::string& line = s.commandLine;
  // The actions can be combined and run in the order install, start, stop, remove, whatever their
  // order on the command line. A failed action is shown and the next one is still tried.
  const bool install = Server_HasSwitch(line, "--install"), start = Server_HasSwitch(line, "--start"),
             stop = Server_HasSwitch(line, "--stop"), remove = Server_HasSwitch(line, "--remove");
  if (install) {
    plat::ServiceConfig config;
    config.name = s.serviceName;
    config.displayName = s.displayName;
    // The quotes keep a path with spaces together as one program name.
    config.binaryPath = "\"" + exe + "\"";
    config.account = Server_SwitchValue(line, "--username");
    if (Server_HasSwitch(line, "--password"))
      plat::systemLog(kServerLogWarning,
                      "qvserver: --password is ignored: no password is stored or passed on; the service runs as the account "
                      "that --username names");
    if (uint32_t error = plat::serviceCreate(config)) showServerError(error);
  }
  if (start) {
    if (uint32_t error = plat::serviceStart(s.serviceName)) showServerError(error);
  }
  if (stop) {
    plat::ServiceStatus status;
    if (uint32_t error = plat::serviceControl(s.serviceName, plat::kServiceControlStop, status)) showServerError(error);
  }
  if (remove) {
    if (uint32_t error = plat::serviceDelete(s.serviceName)) showServerError(error);
    return 0;
  }
  if (install || start || stop) return 0;

  s.isService = false;
  // An installed service makes a plain launch a service run; "--standalone" skips the lookup, so
  // the same executable can run by hand beside its installation.
  if (!Server_HasSwitch(line, "--standalone") && plat::serviceOpen(s.serviceName) == 0) s.isService = true;
  if (s.isService) {
    AXO_SetServiceMode(true);
    // Service mode is set before dispatch because the service main may start inside this call. On
    // an error both flags are reset and the refusal is logged instead of falling back to a
    // stand-alone run.
    const uint32_t error = plat::serviceDispatch(s.serviceName, serverServiceMainEntry, nullptr, kServerMainStackBytes);
    if (error != 0) {
      s.isService = false;
      AXO_SetServiceMode(false);
      plat::systemLog(kServerLogError, Server_RefusalTitle() + "\n" + Server_RefusalText(s.serviceName, exe));
      return 1;
    }
    return 0;
  }
  plat::runOnNewThread(serverServiceMainEntry, nullptr, kServerMainStackBytes);
  return s.exitCode;
}
