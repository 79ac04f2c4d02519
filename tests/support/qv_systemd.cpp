// tests/support/qv_systemd.cpp — the sandboxed systemd of the tests (qv_systemd.h).
#include "tests/support/qv_systemd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_serverprocess.h"

namespace qvtest {
namespace {

// What a container is given none of (systemd-nspawn's choice): the manager could otherwise set
// the machine's clock, load modules or change its network.
constexpr char kSandboxDroppedCaps[] =
    "-sys_time,-sys_module,-sys_rawio,-net_admin,-ipc_lock,-sys_pacct,-sys_tty_config,-mac_admin,-mac_override,"
    "-syslog,-wake_alarm,-block_suspend,-audit_read,-perfmon,-bpf,-checkpoint_restore";

std::string sandboxReadFile(const std::string& path, size_t limit = 65536) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buffer[4096];
  while (in && out.size() < limit) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return out;
}

bool sandboxWriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && ::chmod(path.c_str(), mode) == 0;
}

//! The mount point of the machine's cgroup2 hierarchy (/sys/fs/cgroup/unified or /sys/fs/cgroup),
//! "" when none is mounted there.
std::string sandboxCgroup2Mount() {
  std::istringstream in(sandboxReadFile("/proc/self/mountinfo", 1 << 20));
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, device, root, point, word;
    words >> id >> parent >> device >> root >> point;
    while (words >> word && word != "-") {
    }
    std::string type;
    words >> type;
    if (type == "cgroup2" && (point == "/sys/fs/cgroup" || point == "/sys/fs/cgroup/unified")) found = point;
  }
  return found;
}

//! The pids of every cgroup.procs under `folder`.
void sandboxCgroupProcesses(const std::string& folder, std::vector<pid_t>& out, int depth = 0) {
  std::istringstream procs(sandboxReadFile(folder + "/cgroup.procs"));
  long pid;
  while (procs >> pid) out.push_back(static_cast<pid_t>(pid));
  if (depth > 16) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    sandboxCgroupProcesses(folder + "/" + e->d_name, out, depth + 1);
  }
  ::closedir(dir);
}

//! Removes the cgroup folder `folder` and those below it (only folders: a cgroup's files go with
//! it); false when one stays (a process still in it).
bool sandboxRemoveCgroup(const std::string& folder, int depth = 0) {
  bool ok = true;
  if (DIR* dir = ::opendir(folder.c_str())) {
    std::vector<std::string> subs;
    while (const dirent* e = ::readdir(dir))
      if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        subs.push_back(folder + "/" + e->d_name);
    ::closedir(dir);
    if (depth < 16)
      for (const std::string& sub : subs) ok = sandboxRemoveCgroup(sub, depth + 1) && ok;
  }
  return (::rmdir(folder.c_str()) == 0 || errno == ENOENT) && ok;
}

//! The last number of the NSpid line: the pid inside the process's own PID namespace.
long sandboxInnerPid(pid_t pid) {
  std::istringstream in(sandboxReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream numbers(line.substr(6));
    long n = 0, last = 0, count = 0;
    while (numbers >> n) {
      last = n;
      ++count;
    }
    return count >= 2 ? last : 0;
  }
  return 0;
}

unsigned long sandboxPidNamespace(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

//! The processes of this machine in the PID namespace `ns`.
std::vector<pid_t> sandboxProcessesIn(unsigned long ns) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (sandboxPidNamespace(static_cast<pid_t>(pid)) == ns) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

bool sandboxSafeWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

std::atomic<int> g_sandboxCount{0};

//! Removes the sandbox cgroups of test programs that died before their harness could (a
//! sandbox ends within its lifetime, its cgroup stays): "qvtest-<pid>-<n>" of a pid that is gone.
void sandboxRemoveStaleCgroups(const std::string& mount) {
  DIR* dir = ::opendir(mount.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_type != DT_DIR || std::strncmp(e->d_name, "qvtest-", 7) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name + 7, &end, 10);
    if (pid <= 0 || *end != '-') continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(mount + "/" + e->d_name);
  }
  ::closedir(dir);
  for (const std::string& folder : stale) sandboxRemoveCgroup(folder);  // one still in use stays
}

}  // namespace

SystemdSandbox::SystemdSandbox(const std::vector<Unit>& units, std::chrono::seconds lifetime, bool writableSystemUnits)
    : m_writableSystemUnits(writableSystemUnits) {
  for (const char* tool : {"/lib/systemd/systemd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setpriv",
                           "/usr/bin/timeout", "/usr/bin/busctl", "/usr/bin/dbus-daemon"})
    if (::access(tool, X_OK) != 0) {
      m_error = std::string(tool) + " is missing (systemd, util-linux, coreutils, dbus)";
      return;
    }
  if (::geteuid() != 0) {
    m_error = "a sandboxed system manager needs root (new PID, mount and cgroup namespaces, a cgroup of its own)";
    return;
  }
  const std::string mount = sandboxCgroup2Mount();
  if (mount.empty()) {
    m_error = "no cgroup2 hierarchy is mounted at /sys/fs/cgroup or /sys/fs/cgroup/unified (cgroup v1 only): "
              "the sandbox's manager needs a unified hierarchy of its own";
    return;
  }
  sandboxRemoveStaleCgroups(mount);
  const std::string cgroup =
      mount + "/qvtest-" + std::to_string(::getpid()) + "-" + std::to_string(g_sandboxCount.fetch_add(1));
  if (::mkdir(cgroup.c_str(), 0755) != 0) {
    m_error = "cannot make the sandbox's cgroup " + cgroup + ": " + std::strerror(errno);
    return;
  }
  m_cgroup = cgroup;
  if (!writeFiles(units)) {
    m_error = "cannot write the sandbox's files in " + m_dir.path();
    return;
  }
  const std::string script = m_dir.file("sandbox.sh"), logPath = m_dir.file("sandbox.log");
  const std::string seconds = std::to_string(lifetime.count());
  ServerStart how;
  how.ownGroup = false;
  const pid_t pid =
      StartServer({"/usr/bin/timeout", "-s", "KILL", seconds, "/usr/bin/unshare", "--pid", "--mount", "--uts", "--ipc", "--net",
                   "--fork", "--kill-child", "--propagation", "private", "--mount-proc", "/bin/sh", script, "outer"},
                  logPath, how);
  if (pid < 0) {
    m_error = std::string("fork: ") + std::strerror(errno);
    return;
  }
  m_watch = pid;
  if (!waitReady(std::chrono::seconds(15)) && m_error.empty()) m_error = "the sandbox's manager did not come up: " + log();
}

SystemdSandbox::~SystemdSandbox() { stop(); }

bool SystemdSandbox::writeFiles(const std::vector<Unit>& units) {
  const std::string d = m_dir.path();
  if (::mkdir((d + "/units").c_str(), 0755) != 0) return false;
  bool ok = true;
  for (const Unit& unit : units) ok = sandboxSafeWord(unit.name) && sandboxWriteFile(d + "/units/" + unit.name, unit.text) && ok;
  // The system bus, started by the manager as on a machine of its own.
  ok = sandboxWriteFile(d + "/units/dbus.socket",
                        "[Unit]\nDescription=D-Bus System Message Bus Socket\nDefaultDependencies=no\n\n"
                        "[Socket]\nListenStream=/run/dbus/system_bus_socket\n") &&
       ok;
  ok = sandboxWriteFile(d + "/units/dbus.service",
                        "[Unit]\nDescription=D-Bus System Message Bus\nDefaultDependencies=no\nRequires=dbus.socket\n"
                        "After=dbus.socket\n\n[Service]\nType=notify\nNotifyAccess=main\n"
                        "ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile "
                        "--systemd-activation\n") &&
       ok;
  ok = sandboxWriteFile(d + "/units/qvtest.target",
                        "[Unit]\nDescription=The test's sandbox\nDefaultDependencies=no\n"
                        "Wants=dbus.socket dbus.service\nAfter=dbus.service\n") &&
       ok;
  // Every process of the sandbox carries the test run's marker, so a leftover is found.
  std::string manager = "[Manager]\nDefaultTimeoutStartSec=10s\nDefaultTimeoutStopSec=5s\n";
  std::string run;
  if (const char* marker = std::getenv("QV_TEST_RUN"); marker != nullptr && sandboxSafeWord(marker)) {
    run = marker;
    manager += "DefaultEnvironment=QV_TEST_RUN=" + run + "\n";
  }
  ok = sandboxWriteFile(d + "/manager.conf", manager) && ok;
  const std::string procs = m_cgroup + "/cgroup.procs";
  std::string script =
      "set -e\n"
      "if [ \"$1\" = outer ]; then\n"
      "  # This process alone goes into the sandbox's cgroup; the sandbox descends from it.\n"
      "  echo 0 > '" + procs + "'\n"
      "  exec /usr/bin/unshare --cgroup /bin/sh '" + d + "/sandbox.sh' inner\n"
      "fi\n"
      "hostname qvsandbox\n"
      "umount -R /sys/fs/cgroup 2>/dev/null || true\n"
      "mount -t cgroup2 -o nosuid,nodev,noexec qvcgroup /sys/fs/cgroup\n"
      "mount -o remount,bind,ro /sys\n"
      "mount --bind /proc/sys /proc/sys\n"
      "mount -o remount,bind,ro /proc/sys\n"
      "if [ -e /proc/sysrq-trigger ]; then\n"
      "  mount --bind /proc/sysrq-trigger /proc/sysrq-trigger\n"
      "  mount -o remount,bind,ro /proc/sysrq-trigger\n"
      "fi\n"
      "mount -t tmpfs -o mode=755,nosuid,nodev qvrun /run\n"
      "mkdir -p /run/qvtest/units /run/qvtest/none /run/qvtest/dev /run/systemd/system.conf.d\n"
      "mount --bind '" + d + "/units' /run/qvtest/units\n"
      "mount -o remount,bind,ro /run/qvtest/units\n"
      "cp '" + d + "/manager.conf' /run/systemd/system.conf.d/qvtest.conf\n"
      "mount -t tmpfs -o mode=755,nosuid qvdev /run/qvtest/dev\n"
      "for n in null zero full random urandom tty; do\n"
      "  touch /run/qvtest/dev/$n\n"
      "  mount --bind /dev/$n /run/qvtest/dev/$n\n"
      "done\n"
      "mkdir /run/qvtest/dev/shm /run/qvtest/dev/pts\n"
      "mount --move /run/qvtest/dev /dev\n"
      "mount -t tmpfs -o mode=1777,nosuid,nodev qvtmp /tmp\n"
      + std::string(m_writableSystemUnits ? "mount -t tmpfs -o mode=755,nosuid,nodev qvsystemunits /etc/systemd/system\n" : "") +
      "mount -o remount,bind,ro /\n"
      "echo sandbox ready for the manager\n"
      "exec /usr/bin/env -i container=qvtest" + (run.empty() ? "" : " QV_TEST_RUN=" + run) +
      " SYSTEMD_UNIT_PATH=" + (m_writableSystemUnits ? "/etc/systemd/system:" : "") + "/run/qvtest/units SYSTEMD_GENERATOR_PATH=/run/qvtest/none"
      " SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/qvtest/none"
      " /usr/bin/setpriv --bounding-set=" + kSandboxDroppedCaps +
      " /lib/systemd/systemd --unit=qvtest.target --log-target=console --show-status=no\n";
  return sandboxWriteFile(d + "/sandbox.sh", script, 0700) && ok;
}

bool SystemdSandbox::waitReady(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (m_watch > 0 && ::waitpid(m_watch, &status, WNOHANG) == m_watch) {
      m_watch = -1;
      m_error = "the sandbox ended at once (" +
                (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status))) +
                "): " + log();
      return false;
    }
    if (m_init <= 0) {
      std::vector<pid_t> pids;
      sandboxCgroupProcesses(m_cgroup, pids);
      for (pid_t p : pids)
        if (sandboxInnerPid(p) == 1) {
          m_init = p;
          m_pidNamespace = sandboxPidNamespace(p);
        }
    }
    struct stat st;
    if (m_init > 0 && ::stat((root() + "/run/dbus/system_bus_socket").c_str(), &st) == 0) {
      try {
        const std::string owner = runOracle(enterCommand() +
                                            " /usr/bin/busctl --system --timeout=2 call org.freedesktop.DBus "
                                            "/org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "
                                            "org.freedesktop.systemd1 2>/dev/null");
        if (owner.find("b true") != std::string::npos) return true;
      } catch (const std::exception&) {
        // The bus is not up yet.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string SystemdSandbox::enterCommand() const {
  return "/usr/bin/nsenter -t " + std::to_string(m_init) + " -m -u -p --";
}

std::string SystemdSandbox::log() const { return sandboxReadFile(m_dir.file("sandbox.log")); }

std::string SystemdSandbox::stop() {
  std::string left;
  if (m_init > 0) ::kill(m_init, SIGKILL);
  else if (m_watch > 0) ::kill(-m_watch, SIGKILL);  // unshare's end takes its child along
  if (m_watch > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(m_watch, &status, WNOHANG);
      if (r == m_watch || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-m_watch, SIGKILL);
        ::waitpid(m_watch, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_watch = -1;
  }
  if (m_pidNamespace != 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> still = sandboxProcessesIn(m_pidNamespace);
    while (!still.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      still = sandboxProcessesIn(m_pidNamespace);
    }
    if (!still.empty()) {
      left += "processes of the sandbox still running:";
      for (pid_t p : still) left += " " + std::to_string(p);
      left += "\n";
    }
    m_pidNamespace = 0;
  }
  if (!m_cgroup.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool removed = sandboxRemoveCgroup(m_cgroup);
    while (!removed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      removed = sandboxRemoveCgroup(m_cgroup);
    }
    if (!removed) left += "cgroup folder left: " + m_cgroup + "\n";
    m_cgroup.clear();
  }
  m_init = -1;
  return left;
}

namespace {
//! The start time of a process (field 22 of its stat), "" when it is gone.
std::string sandboxStartTime(const std::string& pid) {
  const std::string stat = sandboxReadFile("/proc/" + pid + "/stat", 4096);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}
}  // namespace

//! The lines of a cgroup list that name a manager's hierarchies: the unified one ("0::") and
//! systemd's v1 one ("name=systemd").
std::string sandboxManagerCgroups(const std::string& cgroups) {
  std::istringstream in(cgroups);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0 || line.find(":name=systemd:") != std::string::npos) out += line + "\n";
  return out;
}

MachineCgroups TakeMachineCgroups() {
  MachineCgroups out;
  const std::string mine = sandboxManagerCgroups(sandboxReadFile("/proc/self/cgroup"));
  const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    if (std::strtol(e->d_name, &end, 10) <= 0 || *end != '\0') continue;
    const std::string pid = e->d_name;
    const std::string cgroups = sandboxReadFile("/proc/" + pid + "/cgroup");
    if (cgroups.empty()) continue;
    if (pid == "1" || pid == self || pid == parent || sandboxManagerCgroups(cgroups) == mine)
      out.byProcess[pid + "@" + sandboxStartTime(pid)] = sandboxManagerCgroups(cgroups);
  }
  ::closedir(proc);
  return out;
}

std::string MachineCgroupChanges(const MachineCgroups& before) {
  std::string changes;
  for (const auto& [key, cgroups] : before.byProcess) {
    const std::string pid = key.substr(0, key.find('@'));
    const std::string read = sandboxReadFile("/proc/" + pid + "/cgroup");
    if (read.empty() || pid + "@" + sandboxStartTime(pid) != key) continue;  // ended since
    const std::string now = sandboxManagerCgroups(read);
    if (now != cgroups) changes += "process " + pid + " moved from\n" + cgroups + "to\n" + now;
  }
  return changes;
}

}  // namespace qvtest
