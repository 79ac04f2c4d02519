// agent/duv_agent.cpp — the agent's entry, service control, start-up and status pulse.
#include "agent/duv_agent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/duv_tray.h"
#include "src/duv/duv_storagescan.h"

#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_msgqueue.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"
#include "xpl/web/web_scripthandler.h"
#include "xpl/web/web_server.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns the command line into a service-control command that ends at once, a run under the service
// manager, or an interactive run on a thread of its own. Both long runs bring the process up in
// the same order: thread record, working folder, globals, modules with the start gate closed,
// system data, then the start-up script. After that come the web server (not for a one-shot scan),
// the one-second pulse and a wait for the stop, and EPA_Program_Stop takes the modules down.
// AgentState carries the command line, names and service state between these steps, while scripts
// and native code exchange values through AXO_Globals. The interactive exit code travels back to
// the first thread in g_interactiveExit.
constexpr int kAgentLogError = 3;
constexpr int kAgentLogWarning = 4;
constexpr int kAgentLogInfo = 6;

void agentBox(const std::string& caption, const std::string& text) {
  plat::systemLog(kAgentLogWarning, caption + ": " + text);
}

// A code without a case here gives "Unknown error"; showAgentError appends the number, so such a
// failure can still be told apart in the log.
std::string agentErrorText(uint32_t code) {
  switch (code) {
    case plat::kErrorAccessDenied: return "Access is denied.";
    case plat::kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case plat::kErrorServiceRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case plat::kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case plat::kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case plat::kErrorServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case plat::kErrorServiceNotActive: return "The service has not been started.";
    case plat::kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case plat::kErrorServiceExists: return "The specified service already exists.";
    default: return "Unknown error";
  }
}

// "--quiet" silences the message alone; the exit code is the caller's decision and stays the same.
void showAgentError(uint32_t code) {
  if (Agent_HasSwitch(Agent_State().commandLine, "--quiet")) return;
  agentBox("Error", agentErrorText(code) + " (" + std::to_string(code) + ")");
}

// The interpreter lives for this one call. What later steps need from a script, such as the
// options, they read from AXO_Globals.
void agentRunEntry(const char* name) {
  AXO_Interpreter interpreter;
  interpreter.runModule(name);
}

AXO_Object agentOptions() {
  AXO_Object options;
  AXO_Globals::get("options", options);
  return options;
}

// Callbacks are added before the pulse starts. Scan mode adds its progress callback before calling
// this, so both are in place at the first tick.
void agentStartPulse() {
  EPA_Pulse::add1Second(trayStatusCallback);
  EPA_Pulse::start();
}

// ---- Progress of a one-shot scan ---------------------------------------------------------------
// With QV_SCAN_PROGRESS=N (seconds, 1 to 3600) a one-shot scan writes a line to standard output
// every N seconds while it runs: the files and folders so far and the rate since the scan began.

struct ScanProgress {
  // Stays 0 until agentStartScanProgress stores a checked value, and the callback is registered
  // after that, so the modulo in the callback never divides by zero.
  int every = 0;
  int ticks = 0;
  bool active = false;
  // A steady clock, so a change of the system time during a scan does not distort the rate.
  std::chrono::steady_clock::time_point started;
};

ScanProgress& scanProgress() {
  static ScanProgress p;
  return p;
}

// A global that is missing or not an integer reads as 0, so a counter that the scan job removes
// between two reads does no harm to the progress line.
int64_t agentGlobalInt(const char* name) {
  AXO_Object value;
  int64_t out = 0;
  if (AXO_Globals::getIfExists(name, value) && value.is(kAxoIntType)) AXO_Object_AsInt64(value, out);
  return out;
}

//! 1234567 as "1,234,567".
std::string agentGrouped(int64_t n) {
  // The sign comes off first so that the grouping counts digits alone: -1234 becomes "1234", then
  // "1,234", then "-1,234".
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: in 1234567 at i = 1 (6 left) and at i = 4 (3 left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Runs once a second on the pulse. The first tick that sees the counter starts the clock and
// prints nothing; with an interval of 5 the first line comes on the fifth tick after it.
void scanProgressCallback() {
  ScanProgress& p = scanProgress();
  // The scan job sets the counters when a scan begins and removes them when its scans end.
  if (!AXO_Globals::exists("scan_file_counter")) {
    // Clearing this makes the next scan start its own clock and tick count instead of going on
    // with those of the scan before.
    p.active = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!p.active) {
    p.active = true;
    p.ticks = 0;
    p.started = now;
    return;
  }
  if (++p.ticks % p.every != 0) return;
  const int64_t files = agentGlobalInt("scan_file_counter"), folders = agentGlobalInt("scan_path_counter");
  const double seconds = std::chrono::duration<double>(now - p.started).count();
  // The rate is an average since the scan was first seen: 12000 files after 8 seconds give "1,500
  // files/s". The test for seconds above 0 keeps the division defined.
  const std::string line = "tfagent: scanning, " + agentGrouped(files) + " files and " + agentGrouped(folders) +
                           " folders so far (" + agentGrouped(static_cast<int64_t>(seconds > 0 ? files / seconds : 0)) +
                           " files/s)\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually buffered in blocks when it goes to a file or pipe; without the
  // flush the lines would appear late and in bunches.
  std::fflush(stdout);
}

void agentStartScanProgress() {
  const std::optional<std::string> every = plat::getEnv("QV_SCAN_PROGRESS");
  if (!every) return;
  // Text without a leading number converts to 0 and fails the range check, so it switches the
  // progress off; "10s" is read as 10.
  const long n = std::strtol(every->c_str(), nullptr, 10);
  if (n < 1 || n > 3600) return;
  scanProgress().every = static_cast<int>(n);
  EPA_Pulse::add1Second(scanProgressCallback);
}

// Set on the entry's thread and returned by AgentWinMain once that entry is done.
int g_interactiveExit = 0;

//! A stop asked for while the start-up scripts run ends them with SystemExit: that is the stop
//! itself, not a failure to report.
bool agentStoppedDuringStart(const XPK_Exception& e) {
  // Both conditions are needed: a SystemExit raised while the process is still meant to run is
  // reported like any other exception.
  return !XPK_IsRunning() && std::strcmp(e.getType(), "SystemExit") == 0;
}

void agentInteractiveRun() {
  // Declared first so that it is destroyed last: the record must still exist while
  // EPA_Program_Stop takes the modules down.
  XPK_ThreadGlobal record(true, nullptr);
  if (!XPK_SetWorkingDirectory()) {
    plat::systemLog(kAgentLogError, "tfagent: the working folder cannot be set");
    g_interactiveExit = 1;
    return;
  }
  if (!XPK_InitGlobals()) return;
  try {
    XPK_InitProcess();
    // Comes after XPK_SetWorkingDirectory, so the current directory is by now the agent's working
    // folder and not the one the caller started it from.
    EPA_FileSystem::setStartFolder(plat::currentDirectory());
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    // With the gate closed, the modules come up while the start-up scripts still have to set the
    // options; the tray opens the gate in an interactive run, releaseThreads in a service.
    EPA_Program_StartGateClosed(modules.data(), modules.size());
    runInteractive();
  } catch (const XPK_Exception& e) {
    if (!agentStoppedDuringStart(e)) {
      g_interactiveExit = 1;
      agentBox(e.getType(), e.describe());
    }
  } catch (const std::exception& e) {
    g_interactiveExit = 1;
    plat::systemLog(kAgentLogError, std::string("tfagent: ") + e.what());
  }
  // Reached after a normal end and after a caught exception alike, so a start that broke off
  // halfway is also taken down.
  EPA_Program_Stop();
}

void agentInteractiveEntry(void*) {
  agentInteractiveRun();
  // Only now, with the thread record gone, may the first thread leave main.
  Agent_FirstThreadEntryDone();
}

void agentServiceMainEntry(void*) { AgentServiceMain(); }

// The state is remembered in an interactive run too, but goes to the service manager only when
// isService is set. AgentServiceControl repeats the remembered state when it is asked for a
// status.
void agentReport(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  AgentState& s = Agent_State();
  s.currentState = state;
  if (s.isService) plat::serviceReportStatus(state, checkPoint, waitHint, 0);
}
}  // namespace

AgentState& Agent_State() {
  static AgentState state;
  return state;
}

std::string Agent_QuoteArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i] != nullptr ? argv[i] : "";
    if (i > 0) line += ' ';
    // A leading quote forces quoting even without a blank, because a splitter would take the word
    // for a quoted one. The words tfagent, an empty word and "my dir" give: tfagent "" "my dir". A
    // null argument counts as an empty word.
    if (word.empty() || word.find_first_of(" \t") != std::string::npos || word[0] == '"') {
      std::string inner;
      for (char c : word)
        if (c != '"') inner += c;  // a quote cannot sit inside a quoted word
      line += '"' + inner + '"';
    } else {
      line += word;
    }
  }
  return line;
}

// A plain substring search, so the name of a new switch must not contain an existing one:
// "--start-later" would also count as "--start".
bool Agent_HasSwitch(const std::string& commandLine, const char* name) { return commandLine.find(name) != std::string::npos; }

void Agent_DeriveNames(const std::string& exePath, std::string& serviceName, std::string& displayName) {
  // The defaults go in first, so each early return below leaves a usable pair of names.
  serviceName = kAgentDefaultServiceName;
  displayName = kAgentDefaultDisplayName;
  // The blank after the name is part of the search, so a plain "/Tallyfern/" folder keeps the
  // defaults. "/opt/Tallyfern Lab/tfagent" gives the folder "Tallyfern Lab", the display name
  // "Tallyfern Lab Agent" and the service name "Tallyfern_Lab_Agent".
  const size_t at = exePath.find("/Tallyfern ");
  if (at == std::string::npos) return;
  const size_t end = exePath.find('/', at + 1);
  // Without a further slash the match is the file's own name and not a folder, so it does not
  // count.
  if (end == std::string::npos) return;
  const std::string folder = exePath.substr(at + 1, end - at - 1);
  const std::string display = folder + " Agent";
  // One check covers both names, since the service name swaps characters one for one and has the
  // same length.
  if (display.size() > kAgentMaxNameChars) return;
  std::string service = display;
  for (char& c : service)
    if (c == ' ') c = '_';
  displayName = display;
  serviceName = service;
}

std::string Agent_RefusalText(const std::string& serviceName, const std::string& exePath) {
  return "The Tallyfern Agent cannot be run from the command line.\nThe agent has been set up as a service ('" + serviceName +
         "') on this machine: the service manager starts and stops it. To remove the service, stop it and run '" + exePath +
         " --remove'.";
}

// ---- System data and start-up ---------------------------------------------------------------------

void setAgentSystemData(const std::string& commandLine) {
  // The scripts' relative names ("tfagent.cfg") are the working folder's.
  AXO_Builtin_SetBaseFolder(plat::currentDirectory());
  // These globals are set before system.commandline runs so that the script can read them. The
  // options are read after this function, which is why both start-up paths call it first.
  AXO_Object zero;
  AXO_Int_Set(zero, 0);
  AXO_Globals::set("_debug", zero);
  AXO_Globals::set("platform", AXO_String_New("linux"));
  AXO_Globals::set("build_date", AXO_String_New(__DATE__));
  AXO_Globals::set("command_line", AXO_String_New(commandLine));
  agentRunEntry("system.commandline");
}

void startAgentWebServer() {
  AgentState& s = Agent_State();
  const AXO_Object options = agentOptions();
  AXO_Object socket, bind;
  AXO_Dict_GetItem(options, AXO_String_New("socket"), socket);
  AXO_Dict_GetItem(options, AXO_String_New("bind"), bind);
  const int64_t port = socket.toInt();
  std::string address = AXO_Object_AsString(bind);
  if (address.empty()) address = "127.0.0.1";
  s.webListen = "http://" + address + ":" + std::to_string(port);
  s.webServerStarted = false;
  if (port == 0) return;
  // The pages have no login: any address other than the loopback's lets others reach them.
  if (address != "127.0.0.1" && address != "[::1]" && address != "::1")
    plat::systemLog(kAgentLogWarning, "tfagent: the web pages have no login and the web server listens on " + address);
  // Requests name the pages by a loopback address, the bind address, this computer's name or a
  // name of the option "web_names" (";" between names); any other Host is refused.
  std::vector<std::string> names = {address};
  std::string computer;
  if (plat::computerName(computer)) names.push_back(computer);
  AXO_Object extra;
  AXO_Dict_Find(options, AXO_String_New("web_names"), extra);
  if (!extra.isEmpty() && extra.is(kAxoStringType)) {
    const std::string text = AXO_Object_AsString(extra);
    size_t start = 0;
    // Empty pieces are skipped: "a;;b" adds "a" and "b". The last piece ends at the text's size,
    // which puts start one past it and ends the loop.
    while (start <= text.size()) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  // The host names and handlers are in place before the server starts, so the first request
  // already finds them.
  WebServer::setHostNames(std::move(names));
  WebServer::registerHandler("index.html", std::make_shared<ScriptWebHandler>("web.initial"));
  WebServer::registerHandler("session", std::make_shared<ScriptWebHandler>("web.session"));
  WebServer::start(s.webListen, 2);
  s.webServerStarted = true;
  plat::systemLog(kAgentLogInfo, "tfagent: the web server listens on " + s.webListen);
}

void trayStatusCallback() {
  AgentState& s = Agent_State();
  AXO_Object values;
  // While scans run, an update goes out on each tick. Otherwise one goes out when the transfer
  // percentage has changed or the monitor queue holds entries, so an idle agent schedules nothing.
  const int32_t scans = DUV_ActiveScans();
  if (scans != 0) {
    AXO_Dictionary d;
    d.setInt("active_scans", scans);
    values = d.getObject();
  } else {
    AXO_Object percent;
    // A missing global counts as 0, so the end of a transfer that removes it shows up as one last
    // change.
    int64_t now = 0;
    if (AXO_Globals::getIfExists("transfer_percent", percent)) AXO_Object_AsInt64(percent, now);
    if (now != s.lastTransferPercent) {
      s.lastTransferPercent = now;
      // The dictionary stays empty on purpose of the test below: going from 40 to 41 triggers
      // screen.update without carrying the number, and a second tick at 41 sends nothing.
      AXO_Dict_New(values);
    }
  }
  if (AXO_Globals::exists("imonitor_queue")) {
    AXO_Object popped;
    AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), popped);
    if (popped.is(kAxoListType) && popped->__len__() > 0) {
      // The popped entries join the scan count if there is one; otherwise they get a dictionary of
      // their own, so one tick makes at most one update.
      if (values.isEmpty()) AXO_Dict_New(values);
      AXO_Dict_SetItem(values, AXO_String_New("imonitor"), popped);
    }
  }
  if (values.isEmpty()) return;
  AXO_Dictionary params;
  params.set("values", values);
  // The script is handed to the thread pool instead of being run inside the pulse callback.
  AXO_ThreadPool::schedule("screen", "screen.update", params.getObject());
}

void diagnosticsExceptionsCallback(const XPK_Exception& exception) { AXO_ThreadPool::pushFailureRecord(exception); }

void runAgentServiceStartup() {
  AgentState& s = Agent_State();
  XPK_InitProcess();
  EPA_FileSystem::setStartFolder(plat::currentDirectory());
  const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
  EPA_Program_StartGateClosed(modules.data(), modules.size());
  setAgentSystemData(s.commandLine);
  // A stop may arrive while the command-line script runs; returning here keeps the start-up script
  // and the web server from being started for a process that is ending.
  if (!XPK_IsRunning()) return;
  AXO_Globals::set("service_name", AXO_String_New(s.serviceName));
  agentRunEntry("system.startup");
  startAgentWebServer();
  agentStartPulse();
  // The service manager hears "running" after the scripts and the web server are up. The waiting
  // threads are released next, and this thread then blocks until the stop; returning from here is
  // what starts the shutdown in AgentServiceMain.
  agentReport(plat::kServiceRunning, 0, 0);
  EPA_LifeCycleControl::releaseThreads(false);
  Agent_WaitUntilStopped();
}

void runInteractive() {
  setAgentSystemData(Agent_State().commandLine);
  if (!XPK_IsRunning()) return;
  // The options exist only after setAgentSystemData has run its script, so the choice between a
  // one-shot scan and the full agent cannot be made earlier.
  AXO_Object scan;
  AXO_Dict_Find(agentOptions(), AXO_String_New("scan"), scan);
  if (!scan.isEmpty()) {
    runScanMode();
    return;
  }
  agentRunEntry("system.startup");
  startAgentWebServer();
  agentStartPulse();
  // The tray opens the start gate (with "quiet" or without a display it waits for the stop).
  AgentTray::run();
}

void runScanMode() {
  AXO_Object zero;
  AXO_Int_Set(zero, 0);
  // Set to 0 a second time, so a value the command-line script may have stored does not carry over
  // into the scan.
  AXO_Globals::set("_debug", zero);
  agentRunEntry("system.startup");
  agentRunEntry("scanner.startup");
  agentStartScanProgress();
  agentStartPulse();
  // Blocks until the run is stopped. The failure lists are read afterwards, when the scans and
  // uploads have had their chance to add to them.
  AgentTray::run();
  // A scan that failed (its file set aside in bad/) fails the run, with its reason in the log.
  AXO_Object failures;
  // A missing global or one that is not a list counts as no failure, and so does an empty list:
  // the exit code changes only when there is an entry.
  if (AXO_Globals::getIfExists("scan_failures", failures) && failures.is(kAxoListType)) {
    AXO_ListType* list = PyList_SafeCast(failures);
    for (int32_t i = 0; i < list->count(); ++i)
      plat::systemLog(kAgentLogError, "tfagent: a scan failed: " + AXO_Object_AsString(AXO_Object(list->itemAt(i))));
    if (list->count() > 0) g_interactiveExit = 1;
  }
  // An upload that failed keeps its file for the next run; the log says why, and the run fails
  // too: the script or timer that started it must not take the scan for delivered.
  if (AXO_Globals::getIfExists("upload_failures", failures) && failures.is(kAxoListType)) {
    AXO_ListType* list = PyList_SafeCast(failures);
    for (int32_t i = 0; i < list->count(); ++i)
      plat::systemLog(kAgentLogError, "tfagent: an upload failed: " + AXO_Object_AsString(AXO_Object(list->itemAt(i))));
    if (list->count() > 0) g_interactiveExit = 1;
  }
}

// ---- Service ----------------------------------------------------------------------------------------

void AgentServiceControl(uint32_t control) {
  AgentState& s = Agent_State();
  // A repeat of the last stop, pause or continue is ignored, so a second stop does not run the
  // shutdown functions again. Pause, continue and pause still work in turn, as each replaces the
  // remembered control.
  if (control == s.lastControl) return;
  XPK_ThreadGlobal record(false, nullptr);
  switch (control) {
    case plat::kServiceControlStop:
      s.lastControl = control;
      // This only sets the stop going. AgentServiceMain reports "stop pending" and "stopped" once
      // its own wait has ended.
      XPK_RunShutdownFunctions();
      break;
    case plat::kServiceControlPause:
    case plat::kServiceControlContinue: {
      s.lastControl = control;
      try {
        AXO_Object flag;
        // Pausing halts nothing here: it sets server_paused for the code that reads it and reports
        // the new state.
        AXO_Int_Set(flag, control == plat::kServiceControlPause ? 1 : 0);
        AXO_Globals::set("server_paused", flag);
      } catch (const XPK_Exception&) {
      }
      agentReport(control == plat::kServiceControlPause ? plat::kServicePaused : plat::kServiceRunning, 0, 0);
      break;
    }
    default:
      // Other controls are answered with the current state and are not stored in lastControl, so
      // repeated status requests each get an answer.
      agentReport(s.currentState, 0, 0);
      break;
  }
}

void AgentServiceMain() {
  AgentState& s = Agent_State();
  AXO_SetServiceMode(true);
  XPK_ThreadGlobal record(true, nullptr);
  if (!XPK_SetWorkingDirectory()) return;
  // The handler is registered before the first status report; if that fails, the service ends
  // without starting anything.
  if (!plat::serviceRegisterHandler(s.serviceName, AgentServiceControl)) return;
  agentReport(plat::kServiceStartPending, 1, 5000);
  if (XPK_InitGlobals()) {
    try {
      runAgentServiceStartup();
    } catch (const XPK_Exception& e) {
      if (!agentStoppedDuringStart(e))
        plat::systemLog(kAgentLogError, std::string("tfagent: ") + e.getType() + ": " + e.describe());
    } catch (const std::exception& e) {
      plat::systemLog(kAgentLogError, std::string("tfagent: ") + e.what());
    }
    // Reported before the modules go down, whether the wait ended normally or the start-up threw,
    // so the service manager knows the stop is in progress.
    agentReport(plat::kServiceStopPending, 1, 2000);
    EPA_Program_Stop();
  }
  // Also reached when XPK_InitGlobals fails, so the service does not stay at "start pending".
  agentReport(plat::kServiceStopped, 0, 0);
}

int AgentWinMain(int argc, const char* const* argv) {
  AgentState& s = Agent_State();
  s.commandLine = Agent_QuoteArguments(argc, argv);
  const std::string& line = s.commandLine;
  // Both hooks are installed before a script can run: the application builtin and the failure
  // recorder then work from the first script on.
  AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
  AXO_ThreadPool::setFailureRecorder(diagnosticsExceptionsCallback);
  if (Agent_HasSwitch(line, "--no-disk-writes")) EPA_InMemoryFile::setMemoryMode(true);
  const std::string exe = plat::executablePath();
  if (exe.empty() || exe.size() > 512) return 1;
  Agent_DeriveNames(exe, s.serviceName, s.displayName);
  bool handled = false;
  // The commands run in this fixed order, whatever their order on the line, so "--install --start"
  // does both and "--remove --stop" stops first. A failed install or start ends the run with 1; a
  // failed stop or remove is just reported.
  if (Agent_HasSwitch(line, "--install")) {
    plat::ServiceConfig config;
    config.name = s.serviceName;
    config.displayName = s.displayName;
    // Quoted because the installation folder may hold a blank, as the names derived from
    // "/Tallyfern <x>/" show.
    config.binaryPath = "\"" + exe + "\"";
    if (uint32_t error = plat::serviceCreate(config)) {
      showAgentError(error);
      return 1;
    }
    handled = true;
  }
  if (Agent_HasSwitch(line, "--start")) {
    if (uint32_t error = plat::serviceStart(s.serviceName)) {
      showAgentError(error);
      return 1;
    }
    handled = true;
  }
  if (Agent_HasSwitch(line, "--stop")) {
    plat::ServiceStatus status;
    if (uint32_t error = plat::serviceControl(s.serviceName, plat::kServiceControlStop, status)) showAgentError(error);
    handled = true;
  }
  if (Agent_HasSwitch(line, "--remove")) {
    if (uint32_t error = plat::serviceDelete(s.serviceName)) showAgentError(error);
    return 0;
  }
  if (handled) return 0;
  // An installed service takes this path even when started by hand, unless "--standalone" is
  // given. Without an installed service the agent runs interactively.
  if (!Agent_HasSwitch(line, "--standalone") && plat::serviceOpen(s.serviceName) == 0) {
    // Set before the dispatch because agentReport, called from the service main, sends nothing
    // without it. When the dispatch fails, the service mode is undone and the refusal logged.
    s.isService = true;
    const uint32_t error = plat::serviceDispatch(s.serviceName, agentServiceMainEntry, nullptr, kAgentMainStackBytes);
    if (error == 0) return 0;
    s.isService = false;
    AXO_SetServiceMode(false);
    plat::systemLog(kAgentLogError, Agent_RefusalText(s.serviceName, exe));
    return 1;
  }
  // The entry runs on a thread of its own stack size; the first thread stays free for the tray's
  // window (Qt wants its application on the process's first thread) until the entry is done.
  plat::blockStopSignals();
  // If no thread can be started, the entry runs on this one and its exit code is returned
  // directly.
  if (!plat::startDetachedThread(agentInteractiveEntry, nullptr, kAgentMainStackBytes)) {
    agentInteractiveRun();
    return g_interactiveExit;
  }
  // Returns when the entry's thread reports that it is done, so the exit code read next is final.
  Agent_ServeFirstThread();
  return g_interactiveExit;
}
