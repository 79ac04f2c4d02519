// xpl/platform/plat_service.h — services: install, start, control, query and remove, and the
// service side's dispatcher, control handler and status reports.
//
// Windows mapping (the default back-end, a manager of our own; no daemon of its own runs):
//   service record      <state>/<name>/service.conf (mode 0600) in a folder of mode 0700, where
//                       <state> is QV_SERVICE_STATE or /var/lib/qv-services
//   CreateService       writes the record; an existing one is ERROR_SERVICE_EXISTS (1073). No
//                       password is ever stored: the account alone names the user to run as.
//   StartService        fork, setsid, fork again, exec the binary without arguments, with a
//                       one-time token in QV_SERVICE_TOKEN that marks the run as started by the
//                       manager; waits until the service has connected (reported a state) or
//                       died. Output goes to <state>/<name>/service.log.
//   StartServiceCtrlDispatcher  checks the token (none or a wrong one:
//                       ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 1063), opens the control socket
//                       <state>/<name>/control.sock, runs the service main on a new thread with
//                       the stack size asked for, and serves controls on the calling thread until
//                       the service main returns.
//   ControlService      connects to the control socket (AF_UNIX, only the folder's owner reaches
//                       it, and the peer's uid is checked again), sends the control, reads the
//                       status back.
//   QueryServiceStatus  reads <state>/<name>/status; a recorded pid that is gone (or now belongs
//                       to another process) reads STOPPED.
//   DeleteService       removes the record; while the service runs it is marked and goes when the
//                       service reports STOPPED.
//
// The systemd back-end (QV_SERVICE_BACKEND=systemd; the manager of our own stays the default):
//   CreateService       writes <QV_SYSTEMD_UNIT_DIR or /etc/systemd/system>/<name>.service
//                       (Type=notify, the quoted executable as ExecStart, User= for the account,
//                       KillSignal=SIGTERM, the back-end setting in its environment), then
//                       `systemctl daemon-reload` and `enable` for an automatic start; a unit the
//                       manager does not take is removed again (1063).
//   StartService        `systemctl start` (returns once the service sent READY=1)
//   ControlService      STOP: `systemctl stop` (systemd sends SIGTERM); PAUSE, CONTINUE and
//                       INTERROGATE over the control socket, as with the own manager
//   QueryServiceStatus  `systemctl show` (systemdStateOf has the table)
//   DeleteService       `systemctl disable`, the unit file removed, `daemon-reload`
//   dispatcher          NOTIFY_SOCKET marks the run as started by systemd; reported states go
//                       out as sd_notify datagrams (systemdNotifyText) besides the status file.
// QV_SYSTEMCTL names the systemctl program, QV_SYSTEMD_SCOPE=user adds "--user".
// Errors are Windows error numbers (0 = success).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/platform/plat_syserror.h"

namespace plat {

// Service states as reported and queried.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Controls.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;

// The Windows error numbers the layer answers.

inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorInvalidServiceAccount = 1057;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceLogonFailed = 1069;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

//! The environment settings of the layer.
inline constexpr char kServiceStateVariable[] = "QV_SERVICE_STATE";
inline constexpr char kServiceTokenVariable[] = "QV_SERVICE_TOKEN";
inline constexpr char kServiceBackendVariable[] = "QV_SERVICE_BACKEND";
inline constexpr char kSystemdUnitDirVariable[] = "QV_SYSTEMD_UNIT_DIR";
inline constexpr char kSystemctlVariable[] = "QV_SYSTEMCTL";
inline constexpr char kSystemdScopeVariable[] = "QV_SYSTEMD_SCOPE";

enum class ServiceBackendKind { own, systemd };
//! The back-end the setting chooses ("systemd"; anything else is the own manager).
ServiceBackendKind serviceBackend();

struct ServiceConfig {
  std::string name;         //!< the service name: no '/', not "." or "..", 1..255 bytes
  std::string displayName;
  std::string binaryPath;   //!< a quoted executable path, as the Windows manager keeps it
  std::string account;      //!< user to run as; empty: the manager's own user
  bool autoStart = true;
};

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t exitCode = 0;
  int64_t pid = 0;
  //! SERVICE_ACCEPT_* bits the service takes now; kControlsBySteadyState: stop and pause/continue
  //! while running or paused (this computer's managers), else none.
  uint32_t controlsAccepted = kControlsBySteadyState;
  static constexpr uint32_t kControlsBySteadyState = 0xFFFFFFFFu;
};

//! The folder that holds the service records.
std::string serviceStateFolder();

uint32_t serviceCreate(const ServiceConfig& config);
//! 0 when the service is installed (its record exists), else kErrorServiceDoesNotExist or
//! kErrorInvalidName.
uint32_t serviceOpen(const std::string& name);
//! Reads the record back.
uint32_t serviceReadConfig(const std::string& name, ServiceConfig& config);
uint32_t serviceStart(const std::string& name);
//! Sends a control; `status` receives the state the service answers with.
uint32_t serviceControl(const std::string& name, uint32_t control, ServiceStatus& status);
uint32_t serviceQuery(const std::string& name, ServiceStatus& status);
uint32_t serviceDelete(const std::string& name);

// ---- The service's own side ---------------------------------------------------------------------

using ServiceMainFunction = void (*)(void* argument);
using ServiceControlFunction = void (*)(uint32_t control);

//! Runs `main(argument)` as the service `name` on a new thread of `stackBytes` (see the header
//! comment). Returns when the service main has returned: 0, or an error when this process was not
//! started by the manager (nothing has run then).
uint32_t serviceDispatch(const std::string& name, ServiceMainFunction main, void* argument, size_t stackBytes);

//! Registers the control handler of the dispatched service; false outside a dispatch. The
//! handler runs on the dispatcher's thread, one control at a time.
bool serviceRegisterHandler(const std::string& name, ServiceControlFunction handler);

//! Records the service's state for queries and control replies (no-op outside a dispatch).
void serviceReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t exitCode = 0);

//! Runs `fn(argument)` on a new thread of `stackBytes` and waits for it. SIGINT and SIGTERM are
//! blocked in the calling thread first, so that only the signal thread receives them.
void runOnNewThread(void (*fn)(void* argument), void* argument, size_t stackBytes);

//! Blocks SIGINT and SIGTERM in the calling thread (only the signal thread takes them); a thread
//! that keeps running beside the entry, as the agent's first thread under its tray, calls it.
void blockStopSignals();

//! Starts `fn(argument)` on a new detached thread of `stackBytes` (at least the system minimum);
//! false when the system refused the thread (nothing runs then).
bool startDetachedThread(void (*fn)(void* argument), void* argument, size_t stackBytes);

//! Ignores SIGHUP: closing the console a program was started from does not end it.
void ignoreHangup();

// ---- The systemd back-end (plat_service_systemd.cpp) --------------------------------------------

//! The unit file of a service.
std::string systemdUnitText(const ServiceConfig& config);
//! The state of `systemctl show -p LoadState,ActiveState,MainPID,StatusText,ExecMainStatus`:
//!   LoadState not-found           -> kErrorServiceDoesNotExist
//!   active, reloading             -> RUNNING; with StatusText Paused / Pausing / Continuing:
//!                                    PAUSED / PAUSE_PENDING / CONTINUE_PENDING
//!   activating                    -> START_PENDING
//!   deactivating                  -> STOP_PENDING
//!   inactive, failed, other       -> STOPPED, exit code ExecMainStatus
//! The pid is MainPID while the service is not stopped.
uint32_t systemdStateOf(const std::string& showOutput, ServiceStatus& status);
//! The sd_notify datagram for a reported state: RUNNING "READY=1\nSTATUS=Running", PAUSED
//! "STATUS=Paused", STOP_PENDING "STOPPING=1", pending states add "EXTEND_TIMEOUT_USEC=" with the
//! wait hint; "" for none (STOPPED: the process ends).
std::string systemdNotifyText(uint32_t state, uint32_t waitHint);

uint32_t systemdCreate(const ServiceConfig& config);
uint32_t systemdOpen(const std::string& name);
uint32_t systemdQuery(const std::string& name, ServiceStatus& status);
uint32_t systemdStart(const std::string& name);
uint32_t systemdStop(const std::string& name, ServiceStatus& status);
uint32_t systemdDelete(const std::string& name);
// ---- Another computer's services: its system manager through `systemctl --host` ---------------
// systemctl reaches the computer over SSH (ssh and the remote's systemd-stdio-bridge); the
// calling user's ssh configuration chooses the account, keys and known hosts. `host` is what
// systemctl takes ("[user@]name[:port]"; netComputerHost's rules, plat_netprovider.h). Answers
// as the local calls, and RPC_S_SERVER_UNAVAILABLE (1722) when the computer's manager cannot be
// reached. Pause and continue freeze and thaw the service's processes (`systemctl freeze` /
// `thaw`, the cgroup freezer) where the manager can (its CanFreeze), else they are
// ERROR_INVALID_SERVICE_CONTROL (1052); a frozen service is SERVICE_PAUSED. ControlsAccepted
// says which: stop, and pause/continue only where freezing can be done. A service that is not
// running takes no control (ERROR_SERVICE_NOT_ACTIVE, 1062). What ssh and systemctl printed on
// their error output for the last failed call of the thread is kept for the error raised
// (remoteServiceErrorText), never written to this program's stderr.
// Create writes the unit file of the local path (systemdUnitText) to the computer's
// /etc/systemd/system over ssh (the same ssh and host as systemctl's; one command in the
// account's shell, the text on its standard input), enables it for an automatic start and
// reloads the manager; a name the manager knows is ERROR_SERVICE_EXISTS, a unit file that cannot
// be written ERROR_ACCESS_DENIED, a unit the manager does not take is removed again (1063).
// Enabling and disabling are the manager's own calls through `busctl --host` (EnableUnitFiles,
// DisableUnitFiles): `systemctl --host enable` does them to this computer's files when this
// computer is not booted with systemd. Delete disables the unit, removes its file there and
// reloads: a stopped service is gone, a running one stays, marked, until it stops (the manager
// keeps it; a second delete, and a create of its name, are ERROR_SERVICE_MARKED_FOR_DELETE).
// Units elsewhere than /etc/systemd/system (a package's) are not removed (ERROR_ACCESS_DENIED).
// A host naming a container ("name:container") is ERROR_NOT_SUPPORTED for both.

//! Whether the computer's manager answers (OpenSCManager).
uint32_t remoteServiceConnect(const std::string& host);
uint32_t remoteServiceOpen(const std::string& host, const std::string& name);
uint32_t remoteServiceQuery(const std::string& host, const std::string& name, ServiceStatus& status);
uint32_t remoteServiceStart(const std::string& host, const std::string& name);
uint32_t remoteServiceControl(const std::string& host, const std::string& name, uint32_t control, ServiceStatus& status);
uint32_t remoteServiceCreate(const std::string& host, const ServiceConfig& config);
uint32_t remoteServiceDelete(const std::string& host, const std::string& name);
//! The error output of the calling thread's last remote call that failed ("" after one that did
//! not), at most 4 KiB, without its final line end.
std::string remoteServiceErrorText();

//! At the dispatch: takes NOTIFY_SOCKET (false without one: not started by systemd).
bool systemdBeginDispatch();
void systemdEndDispatch();
//! Sends one datagram to the socket taken at the dispatch; false when none or not sent.
bool systemdNotify(const std::string& text);

}  // namespace plat
