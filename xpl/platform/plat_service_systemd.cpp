// xpl/platform/plat_service_systemd.cpp — the systemd back-end of the service layer (see
// plat_service.h): unit files, systemctl, sd_notify and the states of `systemctl show`.
#include "xpl/platform/plat_service.h"
#include "xpl/platform/plat_netprovider.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "xpl/platform/plat_env.h"

extern char** environ;

namespace plat {
namespace {

constexpr char kPlatSystemdDefaultUnitDir[] = "/etc/systemd/system";
constexpr char kPlatSystemdDefaultSystemctl[] = "/usr/bin/systemctl";
constexpr size_t kPlatSystemdMaxOutputBytes = 65536;  // `systemctl show -p ...` prints a few lines

std::string platSystemdSetting(const char* name, const char* fallback) {
  std::optional<std::string> value = getEnv(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

std::string platSystemdUnitName(const std::string& name) { return name + ".service"; }
std::string platSystemdUnitPath(const std::string& name) {
  return platSystemdSetting(kSystemdUnitDirVariable, kPlatSystemdDefaultUnitDir) + "/" + platSystemdUnitName(name);
}

//! A word of a unit file: in double quotes, with \ " escaped and the specifier sign doubled, so
//! it is taken as one literal word. A '$' stays: systemd expands no variables in the program
//! word of ExecStart nor in Environment= (`systemd-analyze verify` finds "$$" taken literally).
std::string platSystemdQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

//! A free-text value of a unit file (no line ends; '%' would start a specifier).
std::string platSystemdText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

//! The executable of a quoted binary path ("\"/x/y\" args" -> /x/y; unquoted: up to a space).
std::string platSystemdExecutable(const std::string& binaryPath) {
  if (!binaryPath.empty() && binaryPath[0] == '"') {
    const size_t end = binaryPath.find('"', 1);
    return binaryPath.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return binaryPath.substr(0, binaryPath.find(' '));
}

bool platSystemdNameOk(const std::string& name) {
  if (name.empty() || name.size() > 255 - 8) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':' || c == '\\';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

struct PlatSystemctlRun {
  int exitCode = -1;   //!< -1: systemctl could not be run
  std::string output;  //!< standard output, at most kPlatSystemdMaxOutputBytes
  std::string errors;  //!< error output (systemctl's and ssh's), at most kPlatSystemdMaxErrorBytes
};

constexpr size_t kPlatSystemdMaxErrorBytes = 4096;

//! Runs `words` (the program by PATH when it names no folder; no shell), writes `input` to its
//! standard input, waits for it and collects its standard and error output.
PlatSystemctlRun platRunProgram(std::vector<std::string> words, const std::string& input = std::string()) {
  PlatSystemctlRun run;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int outFds[2] = {-1, -1}, errFds[2] = {-1, -1}, inFds[2] = {-1, -1};
  auto closeAll = [](int* fds) {
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) ::close(fds[i]);
  };
  if (::pipe2(outFds, O_CLOEXEC) != 0 || ::pipe2(errFds, O_CLOEXEC) != 0 || (!input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0)) {
    closeAll(outFds);
    closeAll(errFds);
    closeAll(inFds);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
  if (input.empty()) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, inFds[0], 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFds[1]);
  ::close(errFds[1]);
  if (inFds[0] >= 0) ::close(inFds[0]);
  if (spawned != 0) {
    ::close(outFds[0]);
    ::close(errFds[0]);
    if (inFds[1] >= 0) ::close(inFds[1]);
    return run;
  }
  // All pipes at once: a child blocked on a full one would never close the others.
  struct pollfd fds[3] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}, {inFds[1], POLLOUT, 0}};
  std::string* into[2] = {&run.output, &run.errors};
  const size_t limit[2] = {kPlatSystemdMaxOutputBytes, kPlatSystemdMaxErrorBytes};
  char buffer[4096];
  size_t written = 0;
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // A socket, not a pipe: a reader that went away is an error here, never SIGPIPE.
      const ssize_t n = (fds[2].revents & POLLOUT) != 0 ? ::send(fds[2].fd, input.data() + written, input.size() - written,
                                                                 MSG_NOSIGNAL | MSG_DONTWAIT)
                                                        : 0;
      if (n > 0) written += static_cast<size_t>(n);
      const bool gone = (fds[2].revents & POLLOUT) == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      if (gone || written == input.size()) {
        // All of it, or a reader that went away: the end of its input.
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& to = *into[i];
      if (to.size() < limit[i]) to.append(buffer, std::min(static_cast<size_t>(n), limit[i] - to.size()));
    }
  }
  for (const struct pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  while (!run.errors.empty() && (run.errors.back() == '\n' || run.errors.back() == '\r')) run.errors.pop_back();
  return run;
}

//! Runs systemctl with `args`; with a `host`, on that computer's system manager.
PlatSystemctlRun platSystemctl(std::vector<std::string> args, const std::string* host = nullptr) {
  std::vector<std::string> words{platSystemdSetting(kSystemctlVariable, kPlatSystemdDefaultSystemctl)};
  if (host != nullptr) words.insert(words.end(), {"--host", *host});
  else if (platSystemdSetting(kSystemdScopeVariable, "system") == "user") words.push_back("--user");
  for (std::string& a : args) words.push_back(std::move(a));
  return platRunProgram(std::move(words));
}

bool platSystemdWriteUnit(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool platSystemdUnitExists(const std::string& name) {
  struct stat st;
  return ::lstat(platSystemdUnitPath(name).c_str(), &st) == 0;
}

// ---- The service's own side: sd_notify ----------------------------------------------------------

struct PlatSystemdNotify {
  std::string address;  //!< NOTIFY_SOCKET as it was at the dispatch; "" outside one
};

PlatSystemdNotify& platSystemdNotifyState() {
  static PlatSystemdNotify state;
  return state;
}

}  // namespace

std::string systemdUnitText(const ServiceConfig& config) {
  std::ostringstream out;
  out << "[Unit]\n"
      << "Description=" << platSystemdText(config.displayName.empty() ? config.name : config.displayName) << "\n\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      << "ExecStart=" << platSystemdQuote(platSystemdExecutable(config.binaryPath)) << "\n";
  if (!config.account.empty()) out << "User=" << config.account << "\n";
  out << "KillSignal=SIGTERM\n"
      << "Environment=" << platSystemdQuote(std::string(kServiceBackendVariable) + "=systemd") << "\n";
  std::optional<std::string> state = getEnv(kServiceStateVariable);
  if (state && !state->empty())
    out << "Environment=" << platSystemdQuote(std::string(kServiceStateVariable) + "=" + *state) << "\n";
  out << "\n[Install]\nWantedBy=multi-user.target\n";
  return out.str();
}

namespace {
//! systemdStateOf; with `unitFileGone`, a unit whose file has gone while it still runs (the
//! manager keeps it until it stops) reads as its state and sets `*unitFileGone`.
uint32_t platSystemdStateOf(const std::string& showOutput, ServiceStatus& status, bool* unitFileGone) {
  std::string load, active, statusText;
  int64_t pid = 0, exitStatus = 0;
  std::istringstream in(showOutput);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") load = value;
    else if (key == "ActiveState") active = value;
    else if (key == "StatusText") statusText = value;
    else if (key == "MainPID") pid = std::strtoll(value.c_str(), nullptr, 10);
    else if (key == "ExecMainStatus") exitStatus = std::strtoll(value.c_str(), nullptr, 10);
  }
  status = ServiceStatus{};
  if (load == "not-found" || load.empty()) {
    const bool live = active == "active" || active == "reloading" || active == "activating" || active == "deactivating";
    if (unitFileGone == nullptr || load.empty() || !live) return kErrorServiceDoesNotExist;
    *unitFileGone = true;
  }
  // ORDER SYSTEMD-STATUS: the texts match those systemdNotifyText sends.
  if (active == "active" || active == "reloading") {
    status.state = statusText == "Paused"       ? kServicePaused
                   : statusText == "Pausing"    ? kServicePausePending
                   : statusText == "Continuing" ? kServiceContinuePending
                                                : kServiceRunning;
  } else if (active == "activating") {
    status.state = kServiceStartPending;
  } else if (active == "deactivating") {
    status.state = kServiceStopPending;
  } else {
    status.state = kServiceStopped;  // inactive, failed, maintenance
  }
  status.pid = status.state == kServiceStopped ? 0 : pid;
  status.exitCode = status.state == kServiceStopped ? static_cast<uint32_t>(exitStatus) : 0;
  return 0;
}
}  // namespace

uint32_t systemdStateOf(const std::string& showOutput, ServiceStatus& status) {
  return platSystemdStateOf(showOutput, status, nullptr);
}

std::string systemdNotifyText(uint32_t state, uint32_t waitHint) {
  const std::string extend = waitHint != 0 ? "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHint) * 1000) : "";
  auto join = [&](std::string head) { return extend.empty() ? head : head.empty() ? extend : head + "\n" + extend; };
  // ORDER SYSTEMD-STATUS
  switch (state) {
    case kServiceRunning: return "READY=1\nSTATUS=Running";
    case kServicePaused: return "STATUS=Paused";
    case kServicePausePending: return join("STATUS=Pausing");
    case kServiceContinuePending: return join("STATUS=Continuing");
    case kServiceStopPending: return join("STOPPING=1");
    case kServiceStartPending: return join("");
    default: return "";
  }
}

namespace {
//! A name systemd takes and values that stay on their line of the unit file.
bool platSystemdConfigOk(const ServiceConfig& config) {
  if (!platSystemdNameOk(config.name)) return false;
  for (const std::string* v : {&config.displayName, &config.binaryPath, &config.account})
    if (v->find('\n') != std::string::npos || v->find('\r') != std::string::npos) return false;
  return true;
}
}  // namespace

uint32_t systemdCreate(const ServiceConfig& config) {
  if (!platSystemdConfigOk(config)) return kErrorInvalidName;
  if (!config.account.empty()) {
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwnam_r(config.account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return kErrorInvalidServiceAccount;
  }
  if (platSystemdUnitExists(config.name)) return kErrorServiceExists;
  const std::string path = platSystemdUnitPath(config.name);
  if (!platSystemdWriteUnit(path, systemdUnitText(config))) return kErrorAccessDenied;
  if (platSystemctl({"daemon-reload"}).exitCode != 0 ||
      (config.autoStart && platSystemctl({"enable", platSystemdUnitName(config.name)}).exitCode != 0)) {
    // Without a manager that takes the unit nothing is installed.
    ::unlink(path.c_str());
    return kErrorFailedServiceControllerConnect;
  }
  return 0;
}

uint32_t systemdOpen(const std::string& name) {
  if (!platSystemdNameOk(name)) return kErrorInvalidName;
  return platSystemdUnitExists(name) ? 0 : kErrorServiceDoesNotExist;
}

uint32_t systemdQuery(const std::string& name, ServiceStatus& status) {
  if (uint32_t error = systemdOpen(name)) return error;
  PlatSystemctlRun run = platSystemctl(
      {"show", "-p", "LoadState,ActiveState,SubState,MainPID,StatusText,ExecMainStatus", platSystemdUnitName(name)});
  if (run.exitCode != 0) return kErrorFailedServiceControllerConnect;
  return systemdStateOf(run.output, status);
}

uint32_t systemdStart(const std::string& name) {
  ServiceStatus status;
  if (uint32_t error = systemdQuery(name, status)) return error;
  if (status.state != kServiceStopped) return kErrorServiceAlreadyRunning;
  // Type=notify: systemctl returns once the service has sent READY=1 (or has failed).
  if (platSystemctl({"start", platSystemdUnitName(name)}).exitCode != 0) return kErrorServiceRequestTimeout;
  return 0;
}

uint32_t systemdStop(const std::string& name, ServiceStatus& status) {
  if (uint32_t error = systemdQuery(name, status)) return error;
  if (status.state == kServiceStopped) return kErrorServiceNotActive;
  if (platSystemctl({"stop", platSystemdUnitName(name)}).exitCode != 0) return kErrorServiceRequestTimeout;
  return systemdQuery(name, status);
}

uint32_t systemdDelete(const std::string& name) {
  if (uint32_t error = systemdOpen(name)) return error;
  platSystemctl({"disable", platSystemdUnitName(name)});
  if (::unlink(platSystemdUnitPath(name).c_str()) != 0) return kErrorAccessDenied;
  platSystemctl({"daemon-reload"});
  return 0;
}

bool systemdBeginDispatch() {
  std::optional<std::string> address = getEnv("NOTIFY_SOCKET");
  if (!address || address->empty()) return false;
  platSystemdNotifyState().address = *address;
  // Children of the service are not the service.
  setEnv("NOTIFY_SOCKET", std::nullopt);
  return true;
}

void systemdEndDispatch() { platSystemdNotifyState().address.clear(); }

bool systemdNotify(const std::string& text) {
  const std::string& address = platSystemdNotifyState().address;
  if (address.empty() || text.empty()) return false;
  struct sockaddr_un to;
  std::memset(&to, 0, sizeof to);
  to.sun_family = AF_UNIX;
  if (address.size() >= sizeof to.sun_path || (address[0] != '/' && address[0] != '@')) return false;
  std::memcpy(to.sun_path, address.data(), address.size());
  if (address[0] == '@') to.sun_path[0] = 0;  // an abstract socket
  const socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(text.size());
}

// ---- Another computer ---------------------------------------------------------------------------

namespace {
constexpr uint32_t kPlatRemoteUnavailable = 1722;      // RPC_S_SERVER_UNAVAILABLE
constexpr uint32_t kPlatInvalidServiceControl = 1052;  // ERROR_INVALID_SERVICE_CONTROL
constexpr uint32_t kPlatAcceptStop = 0x1, kPlatAcceptPauseContinue = 0x2;

thread_local std::string t_remoteErrors;

bool platRemoteHost(const std::string& given, std::string& host) { return netComputerHost(given, host); }

//! systemctl on `host`; a failure keeps its error output for the error raised.
PlatSystemctlRun platRemoteSystemctl(std::vector<std::string> args, const std::string& host) {
  PlatSystemctlRun run = platSystemctl(std::move(args), &host);
  if (run.exitCode != 0) t_remoteErrors = run.errors;
  return run;
}

//! The property `key` of a `systemctl show` output ("" when absent).
std::string platShowValue(const std::string& output, const std::string& key) {
  const std::string head = key + "=";
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (output.compare(at, head.size(), head) == 0) return output.substr(at + head.size(), end - at - head.size());
    at = end + 1;
  }
  return std::string();
}
}  // namespace

std::string remoteServiceErrorText() { return t_remoteErrors; }

uint32_t remoteServiceConnect(const std::string& given) {
  t_remoteErrors.clear();
  std::string host;
  if (!platRemoteHost(given, host)) return kPlatRemoteUnavailable;
  const PlatSystemctlRun run = platRemoteSystemctl({"show", "-p", "Version"}, host);
  if (run.exitCode == 0 && run.output.rfind("Version=", 0) == 0) return 0;
  if (run.exitCode == 0) t_remoteErrors = run.errors;
  return kPlatRemoteUnavailable;
}

namespace {
//! The state of `name` on `host` (already taken from the name given); `*unitFileGone` as
//! platSystemdStateOf, `*fragment` the unit file's path.
uint32_t platRemoteQuery(const std::string& host, const std::string& name, ServiceStatus& status, bool* unitFileGone = nullptr,
                         std::string* fragment = nullptr) {
  if (!platSystemdNameOk(name)) return kErrorInvalidName;
  const PlatSystemctlRun run = platRemoteSystemctl(
      {"show", "-p", "LoadState,ActiveState,SubState,MainPID,StatusText,ExecMainStatus,FreezerState,CanFreeze,FragmentPath",
       platSystemdUnitName(name)},
      host);
  if (run.exitCode != 0) return kPlatRemoteUnavailable;
  bool gone = false;
  if (uint32_t error = platSystemdStateOf(run.output, status, &gone)) return error;
  if (unitFileGone != nullptr) *unitFileGone = gone;
  if (fragment != nullptr) *fragment = platShowValue(run.output, "FragmentPath");
  // The cgroup freezer is the remote pause: a frozen service is paused, whatever it reported.
  const std::string freezer = platShowValue(run.output, "FreezerState");
  if (status.state == kServiceRunning || status.state == kServicePaused) {
    if (freezer == "frozen") status.state = kServicePaused;
    else if (freezer == "freezing") status.state = kServicePausePending;
    else if (freezer == "thawing") status.state = kServiceContinuePending;
  }
  const bool steady = status.state == kServiceRunning || status.state == kServicePaused;
  status.controlsAccepted =
      steady ? kPlatAcceptStop | (platShowValue(run.output, "CanFreeze") == "yes" ? kPlatAcceptPauseContinue : 0) : 0;
  return 0;
}

// The unit files of another computer go where an administrator's go; ssh runs the one command
// each needs there, through the account's shell, the name in single quotes (names hold none).
constexpr char kPlatRemoteUnitDir[] = "/etc/systemd/system";
constexpr int kPlatSshFailed = 255;  // ssh's own exit status: the computer was not reached

std::string platRemoteUnitPath(const std::string& name) {
  return std::string(kPlatRemoteUnitDir) + "/" + platSystemdUnitName(name);
}

//! Enables or disables `name` on `host` by the manager's own call. Not `systemctl --host
//! enable`: on a computer not booted with systemd, systemctl does that to this computer's files.
PlatSystemctlRun platRemoteUnitFiles(const std::string& host, bool enable, const std::string& name) {
  std::vector<std::string> words{"/usr/bin/busctl", "--host", host, "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager"};
  if (enable) words.insert(words.end(), {"EnableUnitFiles", "asbb", "1", platSystemdUnitName(name), "false", "false"});
  else words.insert(words.end(), {"DisableUnitFiles", "asb", "1", platSystemdUnitName(name), "false"});
  PlatSystemctlRun run = platRunProgram(std::move(words));
  if (run.exitCode != 0) t_remoteErrors = run.errors;
  return run;
}

//! The unit file arrives whole or not at all, and never replaces one (ln refuses).
std::string platRemoteWriteCommand(const std::string& name) {
  const std::string unit = platRemoteUnitPath(name), part = unit + ".qvnew";
  return "umask 022 && cat > '" + part + "' && ln '" + part + "' '" + unit + "'; r=$?; rm -f '" + part + "'; exit $r";
}

std::string platRemoteRemoveCommand(const std::string& name) { return "rm '" + platRemoteUnitPath(name) + "'"; }

//! `command` on `host` over ssh as systemctl reaches it ("[user@]name[:port]"), `input` its
//! standard input; a failure keeps the error output. -1: the host names a container, which
//! systemctl reaches but a shell there is not.
int platRemoteShell(const std::string& host, const std::string& command, const std::string& input = std::string()) {
  std::vector<std::string> words{"ssh", "-xT"};
  std::string target = host;
  const size_t bracket = host.find(']');
  const size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket + 1);
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return -1;
    words.insert(words.end(), {"-p", port});
    target = host.substr(0, colon);
  }
  words.insert(words.end(), {"--", target, command});
  const PlatSystemctlRun run = platRunProgram(std::move(words), input);
  if (run.exitCode != 0) t_remoteErrors = run.errors;
  return run.exitCode;
}
}  // namespace

uint32_t remoteServiceQuery(const std::string& given, const std::string& name, ServiceStatus& status) {
  t_remoteErrors.clear();
  std::string host;
  if (!platRemoteHost(given, host)) return kPlatRemoteUnavailable;
  return platRemoteQuery(host, name, status);
}

uint32_t remoteServiceOpen(const std::string& host, const std::string& name) {
  ServiceStatus status;
  return remoteServiceQuery(host, name, status);
}

uint32_t remoteServiceCreate(const std::string& given, const ServiceConfig& config) {
  t_remoteErrors.clear();
  std::string host;
  if (!platRemoteHost(given, host)) return kPlatRemoteUnavailable;
  if (!platSystemdConfigOk(config)) return kErrorInvalidName;
  ServiceStatus status;
  bool marked = false;
  const uint32_t known = platRemoteQuery(host, config.name, status, &marked);
  if (known == 0) return marked ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  if (known != kErrorServiceDoesNotExist) return known;
  const int written = platRemoteShell(host, platRemoteWriteCommand(config.name), systemdUnitText(config));
  if (written == -1) return kErrorNotSupported;
  if (written == kPlatSshFailed) return kPlatRemoteUnavailable;
  if (written != 0) return kErrorAccessDenied;
  if ((config.autoStart && platRemoteUnitFiles(host, true, config.name).exitCode != 0) ||
      platRemoteSystemctl({"daemon-reload"}, host).exitCode != 0) {
    // As on this computer: without a manager that takes the unit nothing is installed. What
    // went wrong is what stays told.
    const std::string told = t_remoteErrors;
    platRemoteUnitFiles(host, false, config.name);
    platRemoteShell(host, platRemoteRemoveCommand(config.name));
    platRemoteSystemctl({"daemon-reload"}, host);
    t_remoteErrors = told;
    return kErrorFailedServiceControllerConnect;
  }
  return 0;
}

uint32_t remoteServiceDelete(const std::string& given, const std::string& name) {
  t_remoteErrors.clear();
  std::string host;
  if (!platRemoteHost(given, host)) return kPlatRemoteUnavailable;
  ServiceStatus status;
  bool marked = false;
  std::string fragment;
  if (uint32_t error = platRemoteQuery(host, name, status, &marked, &fragment)) return error;
  // A running service whose unit file has gone is kept by its manager until it stops: the mark.
  if (marked) return kErrorServiceMarkedForDelete;
  // Units elsewhere (a package's under /lib or /usr, a runtime one under /run) are not ours.
  if (fragment != platRemoteUnitPath(name)) return kErrorAccessDenied;
  // The file first: a computer whose shell is not reached keeps its unit as it was. The
  // manager then removes the links that name the unit, its file gone or not.
  const int removed = platRemoteShell(host, platRemoteRemoveCommand(name));
  if (removed == -1) return kErrorNotSupported;
  if (removed == kPlatSshFailed) return kPlatRemoteUnavailable;
  if (removed != 0) return kErrorAccessDenied;
  platRemoteUnitFiles(host, false, name);
  // The manager forgets a stopped service now, a running one once it has stopped.
  platRemoteSystemctl({"daemon-reload"}, host);
  return 0;
}

uint32_t remoteServiceStart(const std::string& given, const std::string& name) {
  ServiceStatus status;
  if (uint32_t error = remoteServiceQuery(given, name, status)) return error;
  if (status.state != kServiceStopped) return kErrorServiceAlreadyRunning;
  std::string host;
  platRemoteHost(given, host);
  if (platRemoteSystemctl({"start", platSystemdUnitName(name)}, host).exitCode != 0) return kErrorServiceRequestTimeout;
  return 0;
}

uint32_t remoteServiceControl(const std::string& given, const std::string& name, uint32_t control, ServiceStatus& status) {
  if (uint32_t error = remoteServiceQuery(given, name, status)) return error;
  // As on this computer: a service that is not running takes no control.
  if (status.state == kServiceStopped || status.state == kServiceStartPending) return kErrorServiceNotActive;
  if (control == kServiceControlInterrogate) return 0;
  std::string host;
  platRemoteHost(given, host);
  if (control == kServiceControlPause || control == kServiceControlContinue) {
    if ((status.controlsAccepted & kPlatAcceptPauseContinue) == 0) return kPlatInvalidServiceControl;
    const bool pause = control == kServiceControlPause;
    // Pausing a paused service (or continuing a running one) answers its status, as a manager does.
    if (status.state == (pause ? kServicePaused : kServiceRunning)) return 0;
    if (platRemoteSystemctl({pause ? "freeze" : "thaw", platSystemdUnitName(name)}, host).exitCode != 0)
      return kErrorServiceRequestTimeout;
    return remoteServiceQuery(given, name, status);
  }
  if (control != kServiceControlStop) return kPlatInvalidServiceControl;
  // A frozen service is thawed by its stop: systemd stops it as it stands.
  if (platRemoteSystemctl({"stop", platSystemdUnitName(name)}, host).exitCode != 0) return kErrorServiceRequestTimeout;
  const uint32_t after = remoteServiceQuery(given, name, status);
  // A service marked for deletion is gone with its stop.
  if (after == kErrorServiceDoesNotExist) {
    status = ServiceStatus{};
    status.controlsAccepted = 0;
    return 0;
  }
  return after;
}

}  // namespace plat
