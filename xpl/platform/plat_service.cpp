// xpl/platform/plat_service.cpp — the service manager of our own (see plat_service.h).
#include "xpl/platform/plat_service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_random.h"

// Runs named services as detached processes and keeps a record folder for each, with its
// configuration, status, token, log and control socket. A start forks twice, passes a one-time
// token in the environment and waits until the status file shows the new pid past START_PENDING.
// The child presents the token in serviceDispatch, runs its main on a second thread and answers
// controls on the calling one, with its status under one lock. Readers compare pid and start time
// to notice a dead service. With the systemd backend, create, open, query, start, stop and delete
// go to the systemd helpers instead.
extern char** environ;

namespace plat {
namespace {

constexpr char kPlatServiceDefaultState[] = "/var/lib/qv-services";
constexpr char kPlatServiceConf[] = "service.conf";
constexpr char kPlatServiceStatus[] = "status";
constexpr char kPlatServiceSocket[] = "control.sock";
constexpr char kPlatServiceToken[] = "token";
constexpr char kPlatServiceDeleteMark[] = "delete-pending";
constexpr char kPlatServiceLog[] = "service.log";
// Longest wait of serviceStart for the service to leave START_PENDING.
constexpr int kPlatServiceStartWaitMs = 30000;
// Deadline for each single transfer over the control socket, on the client's side and on the
// service's.
constexpr int kPlatServiceControlWaitMs = 5000;

// The name becomes a folder below the state folder, so a slash or a dot name would lead elsewhere,
// and a zero byte would cut the path short in system calls. 255 is the usual limit for one path
// component on Linux.
bool platServiceNameOk(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == 0) return false;
  return true;
}

std::string platServiceFolder(const std::string& name) { return serviceStateFolder() + "/" + name; }
std::string platServiceFile(const std::string& name, const char* leaf) { return platServiceFolder(name) + "/" + leaf; }

bool platServiceExists(const std::string& path) {
  // lstat does not follow links, so a dangling link still counts as existing. A lookup that fails
  // for whatever reason counts as missing.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

//! Creates every missing folder of `path` with `mode`.
bool platServiceMakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Stops at each slash and at the end; starting at 1 skips the root's slash. "/var/lib/x" makes
  // /var, /var/lib and /var/lib/x in turn.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    // EEXIST is also what a plain file of that name gives, so the stat after the loop decides
    // whether the path really is a folder.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

//! Writes a file whole through a temporary name and rename, mode 0600.
bool platServiceWriteFile(const std::string& path, const std::string& text) {
  // The process and thread ids keep two writers off the same temporary name. It lies beside the
  // target, so the rename stays within one file system and replaces the target in one step: a
  // reader sees the old text or the new, not a mixture.
  std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> platServiceReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Tested after the append, so the result can pass 65536 by up to one buffer.
    if (out.size() > 65536) break;  // records are a few lines
  }
  ::close(fd);
  return out;
}

//! The process's start time in clock ticks (field 22 of /proc/<pid>/stat), 0 when gone.
uint64_t platServiceStartTime(int64_t pid) {
  if (pid <= 0) return 0;
  std::optional<std::string> stat = platServiceReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The process name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last closing one.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat->substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return 0;
    if (i == 3 && (field == "Z" || field == "X")) return 0;  // a zombie has ended
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

struct PlatServiceStatusRecord {
  ServiceStatus status;
  // Start time of the process behind status.pid. The kernel can give the same pid to a later
  // process, so only both values together identify the service; 0 means unknown and turns the
  // comparison off.
  uint64_t startTime = 0;
};

// The order of the fields is the file format: platServiceReadStatus reads the same six numbers in
// the same order, so both must change together.
std::string platServiceStatusText(const ServiceStatus& s, uint64_t startTime) {
  std::ostringstream out;
  out << s.state << ' ' << s.pid << ' ' << startTime << ' ' << s.checkPoint << ' ' << s.waitHint << ' ' << s.exitCode << '\n';
  return out.str();
}

bool platServiceReadStatus(const std::string& name, PlatServiceStatusRecord& record) {
  std::optional<std::string> text = platServiceReadFile(platServiceFile(name, kPlatServiceStatus));
  if (!text) return false;
  std::istringstream in(*text);
  ServiceStatus& s = record.status;
  // Missing or non-numeric fields make the stream fail, so an incomplete record counts as
  // unreadable.
  return static_cast<bool>(in >> s.state >> s.pid >> record.startTime >> s.checkPoint >> s.waitHint >> s.exitCode);
}

//! The recorded status, with a process that is gone read as STOPPED.
ServiceStatus platServiceLiveStatus(const std::string& name) {
  PlatServiceStatusRecord record;
  // Without a readable record the answer is a default ServiceStatus, the same value serviceCreate
  // writes for a new service.
  if (!platServiceReadStatus(name, record)) return ServiceStatus{};
  if (record.status.state != kServiceStopped) {
    const uint64_t now = platServiceStartTime(record.status.pid);
    // 0 means the process has ended or is a zombie; a different start time means the pid now
    // belongs to another process.
    if (now == 0 || (record.startTime != 0 && now != record.startTime)) {
      ServiceStatus stopped;
      // Only the exit code of the old record still means something; pid, checkpoint and wait hint
      // go back to their defaults.
      stopped.exitCode = record.status.exitCode;
      return stopped;
    }
  }
  return record.status;
}

//! Removes a record folder whole (its files are the layer's own, no sub-folders).
void platServiceRemoveRecord(const std::string& name) {
  const std::string folder = platServiceFolder(name);
  // rmdir removes only an empty folder, so a new kind of record file has to be added to this list,
  // or the folder would stay.
  for (const char* leaf : {kPlatServiceConf, kPlatServiceStatus, kPlatServiceSocket, kPlatServiceToken,
                           kPlatServiceDeleteMark, kPlatServiceLog})
    ::unlink((folder + "/" + leaf).c_str());
  ::rmdir(folder.c_str());
}

//! A record marked for deletion whose service has ended is removed; answers whether it still is.
bool platServiceSettleDeletion(const std::string& name) {
  if (!platServiceExists(platServiceFile(name, kPlatServiceDeleteMark))) return false;
  // Removal waits for the end of the service, which until then still uses the files in this
  // folder.
  if (platServiceLiveStatus(name).state == kServiceStopped) {
    platServiceRemoveRecord(name);
    return true;
  }
  return true;
}

// Settling a pending deletion comes first, so that a deleted service whose process has since ended
// is reported as missing. The configuration file is what makes a service exist; the folder alone
// is not enough.
uint32_t platServiceCheck(const std::string& name) {
  if (!platServiceNameOk(name)) return kErrorInvalidName;
  platServiceSettleDeletion(name);
  if (!platServiceExists(platServiceFile(name, kPlatServiceConf))) return kErrorServiceDoesNotExist;
  return 0;
}

// Two digits for each byte, the high half first: 0x3F becomes "3f".
std::string platServiceHex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

//! The executable of a quoted binary path ("\"/x/y\" args" -> /x/y; unquoted: up to the first space).
std::string platServiceExecutable(const std::string& binaryPath) {
  if (!binaryPath.empty() && binaryPath[0] == '"') {
    size_t end = binaryPath.find('"', 1);
    // The search starts behind the opening quote. For "\"/x/y\" args" the closing quote is at 5,
    // so 5 - 1 = 4 characters are taken; without a closing quote it is the whole rest.
    return binaryPath.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  // With no space find gives npos, and substr then takes the whole text.
  return binaryPath.substr(0, binaryPath.find(' '));
}

struct PlatServiceAccount {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string home;
};

std::optional<PlatServiceAccount> platServiceLookupAccount(const std::string& account) {
  // getpwnam_r puts the strings of `pw` into this buffer, so the answer carries copies that
  // outlive it.
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // An unknown account is not an error for getpwnam_r: it returns 0 and leaves `found` null, hence
  // both tests.
  if (::getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return PlatServiceAccount{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir != nullptr ? pw.pw_dir : "/"};
}

// ---- The dispatcher's state (one dispatch per process) -----------------------------------------

struct PlatServiceDispatch {
  // Guards the fields below: the service main reports from its own thread while the dispatching
  // thread serves controls.
  std::mutex lock;
  bool systemd = false;  //!< started by systemd: reports go out as sd_notify datagrams too
  std::string name;
  // Null until the service registers one; a control that comes earlier is answered with
  // kErrorServiceCannotAcceptControl.
  ServiceControlFunction handler = nullptr;
  ServiceStatus status;
  uint64_t startTime = 0;
  // While false, handler registrations are refused and status reports are dropped.
  bool active = false;
};

PlatServiceDispatch& platServiceDispatchState() {
  static PlatServiceDispatch state;
  return state;
}

// The caller holds d.lock, so the file follows the changes in memory in the same order.
void platServiceWriteOwnStatus(PlatServiceDispatch& d) {
  platServiceWriteFile(platServiceFile(d.name, kPlatServiceStatus), platServiceStatusText(d.status, d.startTime));
}

struct PlatThreadStart {
  void (*fn)(void*);
  void* argument;
};

void* platServiceThreadEntry(void* raw) {
  auto* start = static_cast<PlatThreadStart*>(raw);
  start->fn(start->argument);
  return nullptr;
}

struct PlatServiceMainRun {
  ServiceMainFunction main;
  void* argument;
  // Write end of the pipe that ends the serving loop of serviceDispatch.
  int wakeFd;
};

void platServiceMainThread(void* raw) {
  auto* run = static_cast<PlatServiceMainRun*>(raw);
  run->main(run->argument);
  // One byte tells the poll in serviceDispatch that the main has returned. Without it that loop
  // would go on waiting, so an interrupted write is repeated.
  const char done = 1;
  while (::write(run->wakeFd, &done, 1) < 0 && errno == EINTR) {
  }
}

//! Reads or writes exactly n bytes within the deadline.
bool platServiceIo(int fd, void* data, size_t n, bool reading, int timeoutMs) {
  auto* p = static_cast<char*>(data);
  // One deadline covers the whole transfer, so a peer that sends a byte at a time does not renew
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    struct pollfd pfd{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_DONTWAIT keeps the call from blocking past the deadline when the readiness has gone
    // again; that shows as EAGAIN and leads back to poll. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    ssize_t got = reading ? ::recv(fd, p, n, MSG_DONTWAIT) : ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 from recv means the peer closed before all n bytes had come.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Sent as raw memory, so both ends need the same layout: five 32-bit fields, 20 bytes without
// padding.
struct PlatServiceReply {
  uint32_t error;
  uint32_t state;
  uint32_t checkPoint;
  uint32_t waitHint;
  uint32_t exitCode;
};

// Takes one connection, reads one 32-bit control, runs the handler and answers with the status. It
// runs on the dispatching thread, so a slow handler delays later controls and also the moment the
// main's end is noticed.
void platServiceServeOne(PlatServiceDispatch& d, int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  struct ucred peer{};
  socklen_t length = sizeof peer;
  uint32_t control = 0;
  PlatServiceReply reply{};
  // The kernel supplies the peer's identity, not the client. Only the service's own effective user
  // and root may send controls.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
    reply.error = kErrorAccessDenied;
  } else if (!platServiceIo(fd, &control, sizeof control, true, kPlatServiceControlWaitMs)) {
    ::close(fd);
    return;
  } else {
    ServiceControlFunction handler;
    {
      // The handler is copied out and called without the lock, because serviceReportStatus takes
      // the same mutex and a handler calling it would deadlock.
      std::lock_guard<std::mutex> guard(d.lock);
      handler = d.handler;
    }
    if (handler == nullptr) reply.error = kErrorServiceCannotAcceptControl;
    else handler(control);
  }
  {
    // Read after the handler has returned, so the reply carries the state it has just reported.
    std::lock_guard<std::mutex> guard(d.lock);
    reply.state = d.status.state;
    reply.checkPoint = d.status.checkPoint;
    reply.waitHint = d.status.waitHint;
    reply.exitCode = d.status.exitCode;
  }
  platServiceIo(fd, &reply, sizeof reply, false, kPlatServiceControlWaitMs);
  ::close(fd);
}

bool platServiceSocketAddress(const std::string& name, struct sockaddr_un& address) {
  std::string path = platServiceFile(name, kPlatServiceSocket);
  // The terminating zero must fit as well: sun_path has 108 bytes on Linux, so a path of 107
  // characters is the longest that works.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

ServiceBackendKind serviceBackend() {
  // Looked up on each call; an unset variable or a value other than "systemd" selects the own
  // backend.
  std::optional<std::string> named = getEnv(kServiceBackendVariable);
  return named && *named == "systemd" ? ServiceBackendKind::systemd : ServiceBackendKind::own;
}

std::string serviceStateFolder() {
  std::optional<std::string> named = getEnv(kServiceStateVariable);
  if (named && !named->empty()) return *named;
  return kPlatServiceDefaultState;
}

uint32_t serviceCreate(const ServiceConfig& config) {
  if (serviceBackend() == ServiceBackendKind::systemd) return systemdCreate(config);
  if (!platServiceNameOk(config.name)) return kErrorInvalidName;
  if (!config.account.empty() && !platServiceLookupAccount(config.account)) return kErrorInvalidServiceAccount;
  if (!platServiceMakeFolders(serviceStateFolder(), 0755)) return kErrorAccessDenied;
  platServiceSettleDeletion(config.name);
  const std::string folder = platServiceFolder(config.name);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // An existing folder with neither mark nor configuration is taken over, since a create that
    // ended before writing its configuration leaves such a folder behind.
    if (errno != EEXIST) return kErrorAccessDenied;
    if (platServiceExists(platServiceFile(config.name, kPlatServiceDeleteMark))) return kErrorServiceMarkedForDelete;
    if (platServiceExists(platServiceFile(config.name, kPlatServiceConf))) return kErrorServiceExists;
  }
  ::chmod(folder.c_str(), 0700);
  std::ostringstream text;
  text << "name=" << config.name << "\ndisplay=" << config.displayName << "\nbinary=" << config.binaryPath
       << "\naccount=" << config.account << "\nstart=" << (config.autoStart ? "auto" : "demand") << "\n";
  // One line per value: a line end inside a value would forge the next key.
  for (const std::string* v : {&config.displayName, &config.binaryPath, &config.account})
    if (v->find('\n') != std::string::npos) return kErrorInvalidName;
  // platServiceCheck looks for this file, so the service exists from here on.
  if (!platServiceWriteFile(platServiceFile(config.name, kPlatServiceConf), text.str())) return kErrorAccessDenied;
  ServiceStatus stopped;
  platServiceWriteFile(platServiceFile(config.name, kPlatServiceStatus), platServiceStatusText(stopped, 0));
  return 0;
}

uint32_t serviceOpen(const std::string& name) {
  if (serviceBackend() == ServiceBackendKind::systemd) return systemdOpen(name);
  return platServiceCheck(name);
}

uint32_t serviceReadConfig(const std::string& name, ServiceConfig& config) {
  if (uint32_t error = platServiceCheck(name)) return error;
  std::optional<std::string> text = platServiceReadFile(platServiceFile(name, kPlatServiceConf));
  // The record can vanish between the check and this read.
  if (!text) return kErrorServiceDoesNotExist;
  config = ServiceConfig{};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may hold more of them: "binary=/x/y a=b" gives "/x/y
    // a=b". Lines without one and unknown keys are passed over.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name") config.name = value;
    else if (key == "display") config.displayName = value;
    else if (key == "binary") config.binaryPath = value;
    else if (key == "account") config.account = value;
    else if (key == "start") config.autoStart = value == "auto";
  }
  return 0;
}

uint32_t serviceQuery(const std::string& name, ServiceStatus& status) {
  if (serviceBackend() == ServiceBackendKind::systemd) return systemdQuery(name, status);
  if (uint32_t error = platServiceCheck(name)) return error;
  status = platServiceLiveStatus(name);
  return 0;
}

uint32_t serviceStart(const std::string& name) {
  if (serviceBackend() == ServiceBackendKind::systemd) return systemdStart(name);
  ServiceConfig config;
  if (uint32_t error = serviceReadConfig(name, config)) return error;
  // serviceReadConfig has already settled the mark of a service that ended, so one still found
  // here normally belongs to a live service.
  if (platServiceExists(platServiceFile(name, kPlatServiceDeleteMark))) return kErrorServiceMarkedForDelete;
  if (platServiceLiveStatus(name).state != kServiceStopped) return kErrorServiceAlreadyRunning;
  std::optional<PlatServiceAccount> account;
  // An empty account leaves the service under the user who starts it.
  if (!config.account.empty()) {
    account = platServiceLookupAccount(config.account);
    if (!account) return kErrorInvalidServiceAccount;
    // Switching to another user takes root; other callers can start only services of their own
    // account or of none.
    if (account->uid != ::geteuid() && ::geteuid() != 0) return kErrorServiceLogonFailed;
  }
  unsigned char random[16];
  randomBytes(random, sizeof random);
  const std::string token = platServiceHex(random, sizeof random);
  // serviceDispatch compares this file with the environment's copy, and the child may look at
  // once, so the file must be in place before the fork.
  if (!platServiceWriteFile(platServiceFile(name, kPlatServiceToken), token + "\n")) return kErrorAccessDenied;
  const std::string exe = platServiceExecutable(config.binaryPath);
  const std::string log = platServiceFile(name, kPlatServiceLog);
  const std::string tokenSetting = std::string(kServiceTokenVariable) + "=" + token;

  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> envText;
  // Drops a token setting inherited from this process, so the child finds exactly the new one.
  // Testing the character after the name spares longer names that merely begin with it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, kServiceTokenVariable, std::strlen(kServiceTokenVariable)) != 0 ||
        (*e)[std::strlen(kServiceTokenVariable)] != '=')
      envText.emplace_back(*e);
  envText.push_back(tokenSetting);
  std::vector<char*> envp;
  // The pointers lead into the strings of envText, which must not grow or change from here to the
  // exec.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exeCopy = exe;
  char* argv[] = {exeCopy.data(), nullptr};
  std::vector<gid_t> groups;
  if (account && ::geteuid() == 0) {
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    // When the array is too small, getgrouplist returns -1 and stores the needed number in
    // `count`, so the second call has room. On success `count` is the number found, and the list
    // is cut to it.
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      ::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
  }

  int pipeFds[2];
  // Carries the service's pid back from the first child. O_CLOEXEC keeps the pipe from staying
  // open in the service after its exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kErrorAccessDenied;
  // The first child opens a new session and exits at once. The service is then no session leader,
  // so it cannot pick up a controlling terminal, and it is no child of this process that would
  // need reaping later.
  pid_t first = ::fork();
  if (first < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return kErrorAccessDenied;
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) {
      // A failed second fork sends -1, which the parent's test for pid <= 0 catches.
      int64_t pid = second;
      ssize_t ignored = ::write(pipeFds[1], &pid, sizeof pid);
      (void)ignored;
      ::_exit(second < 0 ? 1 : 0);
    }
    // A signal mask survives fork and exec. A caller that has used blockStopSignals would
    // otherwise start the service with SIGINT and SIGTERM blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier starts; standard output and standard error share this
    // one file.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (account && ::geteuid() == 0) {
      // Groups go first and the user last, because after setuid the process may no longer change
      // its groups. A failure ends the child, so the service does not run as root by accident.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)
        ::_exit(127);
    }
    ::execve(exeCopy.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed before reading, so a first child that dies without writing
  // gives end of file here and not an endless wait.
  int64_t pid = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &pid, sizeof pid);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  int ignoredStatus = 0;
  // Reaps the short-lived first child; the service itself is watched through /proc from here on.
  while (::waitpid(first, &ignoredStatus, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof pid || pid <= 0) return kErrorServiceRequestTimeout;
  // The service writes its own records (START_PENDING at its dispatch, then what it reports);
  // this side only waits for them, so it never overwrites a state the service has reported.
  const uint64_t startTime = platServiceStartTime(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPlatServiceStartWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    PlatServiceStatusRecord now;
    // The pid test skips a record left by an earlier run.
    if (platServiceReadStatus(name, now) && now.status.pid == pid && now.status.state != kServiceStartPending) return 0;
    const uint64_t alive = platServiceStartTime(pid);
    // The process ended, or its pid went to another one, before it reported a state past
    // START_PENDING.
    if (alive == 0 || (startTime != 0 && alive != startTime)) {
      ServiceStatus stopped;
      // The child may have recorded START_PENDING before it died, so the record is set back to
      // stopped.
      platServiceWriteFile(platServiceFile(name, kPlatServiceStatus), platServiceStatusText(stopped, 0));
      return kErrorServiceRequestTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only the wait ends here: the child is left running, and a later query shows what it has
  // reported by then.
  return kErrorServiceRequestTimeout;
}

uint32_t serviceControl(const std::string& name, uint32_t control, ServiceStatus& status) {
  if (serviceBackend() == ServiceBackendKind::systemd) {
    // Only stop goes through systemd. Other controls use the service's own socket, which
    // serviceDispatch opens under both backends.
    if (control == kServiceControlStop) return systemdStop(name, status);
    if (uint32_t error = systemdOpen(name)) return error;
  } else if (uint32_t error = platServiceCheck(name)) {
    return error;
  }
  status = platServiceLiveStatus(name);
  // In START_PENDING the socket may not exist yet, because serviceDispatch records that state
  // before it binds.
  if (status.state == kServiceStopped || status.state == kServiceStartPending) return kErrorServiceNotActive;
  struct sockaddr_un address;
  if (!platServiceSocketAddress(name, address)) return kErrorInvalidName;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorAccessDenied;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    ::close(fd);
    // A missing or refusing socket means nobody is listening, for instance because the service
    // ended after its status was read.
    return e == EACCES || e == EPERM ? kErrorAccessDenied : kErrorServiceNotActive;
  }
  PlatServiceReply reply{};
  // The reply is sent only after the handler returns, so the second deadline includes the
  // handler's run time.
  const bool ok = platServiceIo(fd, &control, sizeof control, false, kPlatServiceControlWaitMs) &&
                  platServiceIo(fd, &reply, sizeof reply, true, kPlatServiceControlWaitMs);
  ::close(fd);
  if (!ok) return kErrorServiceRequestTimeout;
  status.state = reply.state;
  status.checkPoint = reply.checkPoint;
  status.waitHint = reply.waitHint;
  status.exitCode = reply.exitCode;
  return reply.error;
}

uint32_t serviceDelete(const std::string& name) {
  if (serviceBackend() == ServiceBackendKind::systemd) return systemdDelete(name);
  if (uint32_t error = platServiceCheck(name)) return error;
  if (platServiceExists(platServiceFile(name, kPlatServiceDeleteMark))) return kErrorServiceMarkedForDelete;
  if (platServiceLiveStatus(name).state == kServiceStopped) {
    platServiceRemoveRecord(name);
    return 0;
  }
  // The mark leaves the removal to the end of serviceDispatch or to the next platServiceCheck
  // after the service has ended.
  platServiceWriteFile(platServiceFile(name, kPlatServiceDeleteMark), "1\n");
  // A service that ended between the look above and the mark never saw the mark: it writes its
  // stopped state before it looks, so a stopped state now means the record is ours to remove.
  platServiceSettleDeletion(name);
  return 0;
}

// ---- The service's own side ---------------------------------------------------------------------

namespace {
// Changes the mask of the calling thread only, but threads it creates later inherit the mask, so
// this has to run before they are made.
void platServiceBlockStops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

//! Starts fn(argument) on a new thread of `stackBytes`; false when no thread could be made.
bool platServiceStartThread(PlatThreadStart& start, size_t stackBytes, pthread_t& thread) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, stackBytes);
  // The new thread reads `start` through this pointer, so the caller must keep it alive until the
  // thread is joined.
  const bool ok = ::pthread_create(&thread, &attributes, platServiceThreadEntry, &start) == 0;
  ::pthread_attr_destroy(&attributes);
  return ok;
}
}  // namespace

namespace {
void* platDetachedEntry(void* raw) {
  // Nobody joins a detached thread, so the block lives on the heap and belongs to this thread. It
  // is copied and freed before the call, since fn may run for the rest of the process.
  PlatThreadStart start = *static_cast<PlatThreadStart*>(raw);
  delete static_cast<PlatThreadStart*>(raw);
  start.fn(start.argument);
  return nullptr;
}
}  // namespace

bool startDetachedThread(void (*fn)(void* argument), void* argument, size_t stackBytes) {
  // pthread_attr_setstacksize refuses a smaller size, and the request would then have no effect.
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  auto* start = new PlatThreadStart{fn, argument};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, stackBytes < minimum ? minimum : stackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool ok = ::pthread_create(&thread, &attributes, platDetachedEntry, start) == 0;
  ::pthread_attr_destroy(&attributes);
  // The entry that would free the block never ran, so it is freed here.
  if (!ok) delete start;
  return ok;
}

void blockStopSignals() { platServiceBlockStops(); }

// Returns only after fn has ended. The stop signals are blocked first so that the new thread
// inherits the mask, and they stay blocked in the caller afterwards.
void runOnNewThread(void (*fn)(void* argument), void* argument, size_t stackBytes) {
  platServiceBlockStops();
  PlatThreadStart start{fn, argument};
  pthread_t thread;
  if (!platServiceStartThread(start, stackBytes, thread)) {
    fn(argument);  // no thread to be had: the caller's own stack
    return;
  }
  ::pthread_join(thread, nullptr);
}

// Blocks until the service main has returned, serving controls meanwhile on the calling thread.
uint32_t serviceDispatch(const std::string& name, ServiceMainFunction main, void* argument, size_t stackBytes) {
  if (!platServiceNameOk(name)) return kErrorInvalidName;
  const bool systemd = serviceBackend() == ServiceBackendKind::systemd;
  if (systemd) {
    // systemd starts the unit with its notify socket; the control socket's folder is ours.
    if (!systemdBeginDispatch()) return kErrorFailedServiceControllerConnect;
    if (!platServiceMakeFolders(platServiceFolder(name), 0700)) return kErrorFailedServiceControllerConnect;
    ::chmod(platServiceFolder(name).c_str(), 0700);
  } else {
    std::optional<std::string> token = getEnv(kServiceTokenVariable);
    std::optional<std::string> recorded = platServiceReadFile(platServiceFile(name, kPlatServiceToken));
    // serviceStart writes the token with a line end, hence the one added here. A program run by
    // hand has no token and leaves at this point, before a record is changed.
    if (!token || token->empty() || !recorded || *recorded != *token + "\n") return kErrorFailedServiceControllerConnect;
    // The token is spent: children of the service are not the service.
    ::unlink(platServiceFile(name, kPlatServiceToken).c_str());
    setEnv(kServiceTokenVariable, std::nullopt);
  }

  PlatServiceDispatch& d = platServiceDispatchState();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.name = name;
    d.systemd = systemd;
    d.handler = nullptr;
    d.status = ServiceStatus{};
    // Together with this pid, it shows serviceStart that the child is on its way. It is written
    // before the main thread exists, so the main's own reports come after it.
    d.status.state = kServiceStartPending;
    d.status.pid = ::getpid();
    d.startTime = platServiceStartTime(::getpid());
    d.active = true;
    platServiceWriteOwnStatus(d);
  }
  struct sockaddr_un address;
  if (!platServiceSocketAddress(name, address)) return kErrorInvalidName;
  ::unlink(address.sun_path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return kErrorFailedServiceControllerConnect;
  // bind creates the socket file with the permissions the umask leaves, here the owner's only. The
  // umask belongs to the whole process, so it is put back at once. A file left by an earlier run
  // would make bind fail, hence the unlink above.
  const mode_t old = ::umask(0077);
  const bool bound = ::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(listener, 8) != 0) {
    ::close(listener);
    return kErrorFailedServiceControllerConnect;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listener);
    return kErrorFailedServiceControllerConnect;
  }
  // `run` and `start` live in this frame and are used by the main thread, so the frame must last
  // until the join.
  PlatServiceMainRun run{main, argument, wake[1]};
  // Stop signals reach only the signal thread of the runtime, never this one or the main's.
  platServiceBlockStops();
  PlatThreadStart start{platServiceMainThread, &run};
  pthread_t thread;
  if (!platServiceStartThread(start, stackBytes, thread)) {
    ::close(listener);
    ::close(wake[0]);
    ::close(wake[1]);
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = false;
    return kErrorFailedServiceControllerConnect;
  }
  // Controls are served on the calling thread while the service main runs.
  for (;;) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The main's end is looked at before the listener, so a control arriving at the same moment is
    // no longer served.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) != 0) platServiceServeOne(d, listener);
  }
  ::pthread_join(thread, nullptr);
  ::close(listener);
  ::unlink(address.sun_path);
  ::close(wake[0]);
  ::close(wake[1]);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = false;
    d.handler = nullptr;
    // A main that returned without reporting its stop is recorded as stopped here, with the exit
    // code it last reported.
    if (d.status.state != kServiceStopped) {
      d.status.state = kServiceStopped;
      platServiceWriteOwnStatus(d);
    }
    if (d.systemd) systemdEndDispatch();
  }
  // Looked at only after the stopped state is written. serviceDelete writes its mark first and
  // then reads the state, so at least one of the two sides sees both.
  if (platServiceExists(platServiceFile(name, kPlatServiceDeleteMark))) platServiceRemoveRecord(name);
  return 0;
}

bool serviceRegisterHandler(const std::string& name, ServiceControlFunction handler) {
  PlatServiceDispatch& d = platServiceDispatchState();
  std::lock_guard<std::mutex> guard(d.lock);
  // Registration works only during a dispatch and under the name given to serviceDispatch, so it
  // belongs in the service main.
  if (!d.active || d.name != name) return false;
  d.handler = handler;
  return true;
}

void serviceReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t exitCode) {
  PlatServiceDispatch& d = platServiceDispatchState();
  std::lock_guard<std::mutex> guard(d.lock);
  // A late report from a leftover thread is dropped, so it cannot replace the final stopped state.
  if (!d.active) return;
  d.status.state = state;
  d.status.checkPoint = checkPoint;
  d.status.waitHint = waitHint;
  d.status.exitCode = exitCode;
  d.status.pid = ::getpid();
  platServiceWriteOwnStatus(d);
  if (d.systemd) systemdNotify(systemdNotifyText(state, waitHint));
}

void ignoreHangup() {
  // sigaction, not signal(): the JVM's chaining library (libjsig, linked by the server) warns on
  // every signal() call.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, so programs started from this process inherit the
  // setting.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, nullptr);
}

}  // namespace plat
