// tests/support/qv_systemd.h — a systemd service manager of the test's own, confined to a
// sandbox the test makes, for the tests that control a real system manager.
//
// The manager (/lib/systemd/systemd) is PID 1 of new PID, mount, UTS, IPC, network and cgroup
// namespaces, started as `timeout -s KILL <lifetime> unshare ... --kill-child`: whatever happens
// to the test, the sandbox ends within its lifetime. Its first process moves itself, and nothing
// else, into a cgroup folder the harness makes at the top of the machine's cgroup2 hierarchy
// (/sys/fs/cgroup/unified on a hybrid machine, /sys/fs/cgroup on a unified one), then unshares its
// cgroup namespace there and mounts a cgroup2 of its own on /sys/fs/cgroup: the manager sees that
// folder as its root and a unified hierarchy, so on a hybrid machine it leaves the v1 hierarchies
// alone. /run, /tmp and /dev are private; /, /sys and /proc/sys are read-only; the manager runs
// without the capabilities a container gets none of (clock, modules, raw I/O, network and IPC
// administration). It knows only the units of a folder the harness writes: the test's, a system
// bus (dbus.socket, dbus.service) and qvtest.target, which starts the bus alone; no generators. On request /etc/systemd/system is a writable folder of the sandbox's own.
//
// stop() (or the destructor) sends SIGKILL to the sandbox's PID 1 by its pid, which ends every
// process of its PID namespace, waits until they are gone and removes the cgroup folders.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace qvtest {

class SystemdSandbox {
 public:
  struct Unit {
    std::string name;  //!< "<name>.service"
    std::string text;  //!< the unit file; DefaultDependencies=no (no other targets exist)
  };
  //! Starts the manager with `units`; check `ok()` (or `skipReason()`) after. With
  //! `writableSystemUnits` the sandbox's /etc/systemd/system is an empty folder of its own (a
  //! tmpfs) that may be written and that the manager reads units from, as a machine's.
  explicit SystemdSandbox(const std::vector<Unit>& units, std::chrono::seconds lifetime = std::chrono::seconds(30),
                          bool writableSystemUnits = false);
  ~SystemdSandbox();
  SystemdSandbox(const SystemdSandbox&) = delete;
  SystemdSandbox& operator=(const SystemdSandbox&) = delete;

  //! True once the manager owns its name on the sandbox's system bus.
  bool ok() const { return m_init > 0 && m_error.empty(); }
  //! Why the sandbox is not running (not root, a tool or cgroup2 missing, a refusal), or "".
  const std::string& skipReason() const { return m_error; }
  //! The sandbox's PID 1 as this machine numbers it.
  pid_t initPid() const { return m_init; }
  //! The sandbox's files as it sees them ("/proc/<pid>/root"): its /proc lists its own processes.
  std::string root() const { return "/proc/" + std::to_string(m_init) + "/root"; }
  //! The command line that runs what follows it in the sandbox's mount, UTS and PID namespaces.
  std::string enterCommand() const;
  //! What the sandbox's first process printed (its mounts; the manager's start-up errors).
  std::string log() const;
  //! Ends the sandbox (see above). "" when all its processes are gone and its cgroup folders
  //! removed; otherwise what is left.
  std::string stop();

 private:
  bool writeFiles(const std::vector<Unit>& units);
  bool waitReady(std::chrono::seconds timeout);

  TempDir m_dir;
  std::string m_cgroup;      //!< the cgroup folder of the sandbox, as this machine sees it
  pid_t m_watch = -1;        //!< timeout(1), parent of unshare(1)
  pid_t m_init = -1;
  unsigned long m_pidNamespace = 0;  //!< inode of the sandbox's PID namespace
  std::string m_error;
  bool m_writableSystemUnits = false;
};

//! The cgroups of the unified and the name=systemd hierarchies (those a stray manager takes
//! over) of processes of the machine the test did not start: PID 1, this process, its parent and
//! every process in this process's cgroups of those hierarchies, by pid and start time.
struct MachineCgroups {
  std::map<std::string, std::string> byProcess;  //!< "<pid>@<start time>" -> those lines of /proc/<pid>/cgroup
};
MachineCgroups TakeMachineCgroups();
//! The processes of `before` still running whose cgroups changed since, one a line; "" for none.
std::string MachineCgroupChanges(const MachineCgroups& before);

}  // namespace qvtest
