// tests/src/axo_nt/axo_nt_remote_scm_test.cpp — "axo.nt.scm" naming another computer: its
// systemd over SSH (`systemctl --host`). The test starts sshd on a loopback port with keys it
// makes, in a mount namespace whose /run is the test's own; its one key may only run
// systemd-stdio-bridge. The other computer is a systemd the test runs as PID 1 of a sandbox of
// its own (qv_systemd.h), with a bus and one service; the bridge enters the sandbox. A bridge to
// a bus without a manager, and a port where nothing listens, give the answer of a computer whose
// manager cannot be reached (with what ssh said in the error). Pause and continue freeze and thaw
// the service, held against the manager's own FreezerState. Services are created and removed in
// a sandbox whose /etc/systemd/system may be written, through a key that runs the bridge and the
// two unit-file commands alone; the sandbox's own systemctl tells what its manager has.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "src/axo_nt/axo_nt_scm.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_serverprocess.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_systemd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_service.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string remoteScmRun(const std::string& script) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter,
                  "import axo.nt.scm\n"
                  "def msg(e):\n"
                  "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n" +
                      script,
                  "remote_scm_test.axo", outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  std::string out;
  for (size_t i = 0; i < outcome.output.size(); ++i)
    if (!(outcome.output[i] == '\r' && i + 1 < outcome.output.size() && outcome.output[i + 1] == '\n')) out += outcome.output[i];
  return out;
}

void remoteWrite(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

//! sshd on loopback whose one key runs systemd-stdio-bridge: after `enter` (a command line that
//! enters another computer's namespaces) to that computer's system bus, else to a D-Bus daemon
//! of the test's own on which no manager answers. With `writesUnits` the key runs, besides the
//! bridge, exactly the service layer's two unit-file commands (write and remove one unit of
//! /etc/systemd/system, its name in systemd's plain characters) and nothing else. One process
//! group the test ends.
class RemoteSystemd {
 public:
  explicit RemoteSystemd(const std::string& enter = "", bool writesUnits = false) {
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/dbus-daemon",
                             "/usr/bin/systemd-stdio-bridge", "/usr/bin/unshare", "/usr/bin/systemctl"})
      if (::access(tool, X_OK) != 0) {
        m_skip = std::string(tool) + " is missing (openssh-server, openssh-client, dbus, systemd)";
        return;
      }
    if (::geteuid() != 0) {
      m_skip = "a private /run (mount namespace) needs root";
      return;
    }
    const std::string d = m_dir.path();
    const std::string log = m_dir.file("setup.log");
    port = qvtest::freeLoopbackPort();
    downPort = qvtest::freeLoopbackPort();
    if (qvtest::RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"}, "", log) != 0 ||
        qvtest::RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey"}, "", log) != 0) {
      m_skip = "ssh-keygen failed: " + qvtest::runOracle("cat " + log);
      return;
    }
    std::ifstream pub(d + "/id.pub"), hostPub(d + "/hostkey.pub");
    std::string key, hostKey;
    std::getline(pub, key);
    std::getline(hostPub, hostKey);
    // The one key may only bridge to that bus.
    const std::string bridge = enter.empty() ? "/usr/bin/systemd-stdio-bridge --bus-path=unix:path=" + d + "/bus"
                                             : enter + " /usr/bin/systemd-stdio-bridge";
    // The gate rebuilds each command it lets through from the name alone and compares the whole
    // text, so a command it runs is one of the three, never one it was handed.
    remoteWrite(d + "/gate",
                "#!/bin/bash\n"
                "c=$SSH_ORIGINAL_COMMAND\n"
                "if [ \"$c\" = systemd-stdio-bridge ]; then exec " + bridge + "; fi\n"
                "u=/etc/systemd/system/\n"
                "rest=${c#*\"'$u\"}\n"
                "name=${rest%%.service*}\n"
                "if [[ $name =~ ^[A-Za-z0-9_.:-]+$ ]]; then\n"
                "  f=$u$name.service\n"
                "  for allowed in \"umask 022 && cat > '$f.qvnew' && ln '$f.qvnew' '$f'; r=\\$?; rm -f '$f.qvnew'; exit \\$r\" \"rm '$f'\"; do\n"
                "    if [ \"$c\" = \"$allowed\" ]; then exec " + enter + " /bin/sh -c \"$allowed\"; fi\n"
                "  done\n"
                "fi\n"
                "echo \"qvgate: refused: $c\" >&2\nexit 1\n",
                0700);
    remoteWrite(d + "/authorized_keys", "command=\"" + (writesUnits && !enter.empty() ? d + "/gate" : bridge) +
                                            "\",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding " + key + "\n");
    remoteWrite(d + "/sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                        "/hostkey\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                        "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nLogLevel VERBOSE\n");
    remoteWrite(d + "/ssh_config", "Host qvremote\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                       "\nHost qvnoshell\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                       "\n  ControlMaster no" +
                                       "\nHost qvdown\n  HostName 127.0.0.1\n  Port " + std::to_string(downPort) +
                                       // A master in the background would take ssh's words with it.
                                       "\n  ControlMaster no\nHost *\n  User root\n  IdentityFile " + d + "/id\n  IdentitiesOnly yes\n"
                                       "  UserKnownHostsFile " + d + "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                       "  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 10\n"
                                       // systemctl runs ssh once a call: one connection serves them.
                                       "  ControlMaster auto\n  ControlPath " + d + "/mux-%C\n  ControlPersist 20\n");
    remoteWrite(d + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + hostKey + "\n");
    // systemctl runs "ssh" by its PATH: this one reads the test's configuration only.
    ::mkdir((d + "/bin").c_str(), 0700);
    // "qvnoshell" is a computer whose manager answers while a shell there is never reached: its
    // other commands go to the port where nothing listens.
    remoteWrite(d + "/bin/ssh",
                "#!/bin/sh\nlast=\nfor a; do last=$a; done\n"
                "case \" $* \" in *\" qvnoshell \"*) [ \"$last\" = systemd-stdio-bridge ] || exec /usr/bin/ssh -F " + d +
                    "/ssh_config -o Port=" + std::to_string(downPort) + " \"$@\";; esac\n"
                "exec /usr/bin/ssh -F " + d + "/ssh_config \"$@\"\n",
                0700);
    qvtest::runOracle("mkdir -p " + d + "/home " + d + "/xdg");
    ::chmod((d + "/xdg").c_str(), 0700);
    remoteWrite(d + "/run.sh",
                "mount -t tmpfs qvrun /run || exit 1\nmkdir -p /run/sshd /run/systemd/system\n"
                // The forced command runs in root's shell, which would read root's own start-up
                // files: here its home is the test's.
                "home=$(getent passwd root | cut -d: -f6)\n"
                "if [ -d \"$home\" ]; then mount --bind " + d + "/home \"$home\" || exit 1; fi\n"
                "export XDG_RUNTIME_DIR=" + d + "/xdg HOME=" + d + "/home XDG_CONFIG_HOME=" + d + "/home/.config\n"
                "export DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/bus\n" +
                    (enter.empty() ? "/usr/bin/dbus-daemon --session --address=$DBUS_SESSION_BUS_ADDRESS --nofork --nopidfile &\n"
                                     "for i in $(seq 100); do [ -S " + d + "/bus ] && break; sleep 0.05; done\n"
                                   : "") +
                "/usr/sbin/sshd -D -e -f " + d + "/sshd_config &\nwait\n",
                0700);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      qvtest::ResetChildSignals();
      const int out = ::open((d + "/run.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl("/usr/bin/unshare", "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", (d + "/run.sh").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    m_pid = pid;
    bool ended = false;
    if (!qvtest::WaitForLoopbackPort(m_pid, port, std::chrono::seconds(30), &ended)) {
      m_skip = "sshd did not start: " + qvtest::runOracle("cat " + d + "/run.out");
      return;
    }
    m_savedPath = plat::getEnv("PATH");
    plat::setEnv("PATH", d + "/bin:" + m_savedPath.value_or("/usr/bin:/bin"));
    m_pathSet = true;
  }
  ~RemoteSystemd() {
    if (m_pathSet) plat::setEnv("PATH", m_savedPath);
    if (m_pid > 0) {
      qvtest::StopProcessGroup(m_pid, std::chrono::seconds(10));
      // Anything that left the group names this folder.
      qvtest::StopProcessesNaming(m_dir.path(), std::chrono::seconds(10));
    }
  }
  const std::string& skip() const { return m_skip; }
  std::string sshdLog() const { return qvtest::runOracle("cat " + m_dir.file("run.out")); }
  int port = 0, downPort = 0;

 private:
  qvtest::TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_skip;
  std::optional<std::string> m_savedPath;
  bool m_pathSet = false;
};

class AxoNtRemoteScm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(AXO_NTServiceManager_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(AxoNtRemoteScm, AnotherComputerIsAskedOverSsh) {
  QV_REQUIRE_SERVER();
  RemoteSystemd remote;
  if (!remote.skip().empty()) GTEST_SKIP() << remote.skip();
  // What ssh says of the computer that cannot be reached goes into the error raised, not to
  // this program's error output.
  ::testing::internal::CaptureStderr();
  const std::string out = remoteScmRun(
      "for name in ['\\\\\\\\qvremote', 'qvdown']:\n"
      "    s = axo.nt.scm.create()\n"
      "    try:\n"
      "        s.connect(name, ['ALL_ACCESS'])\n"
      "        print 'connected', name\n"
      "    except Exception, e:\n"
      "        print msg(e)\n"
      "        if name == 'qvdown':\n"
      "            print e.strings['details']\n");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string refused = "ssh: connect to host 127.0.0.1 port " + std::to_string(remote.downPort) + ": Connection refused";
  const std::string unavailable = "OpenSCManager (1722) The RPC server is unavailable.\n";
  EXPECT_EQ(out.substr(0, 2 * unavailable.size()), unavailable + unavailable);
  EXPECT_NE(out.find(refused, 2 * unavailable.size()), std::string::npos) << out;
  EXPECT_EQ(errors.find("ssh:"), std::string::npos) << errors;
  // Creating and removing there answer the same, with what ssh said.
  ::testing::internal::CaptureStderr();
  const plat::ServiceConfig config{"qvmade", "Qv made", "/bin/true", "", true};
  EXPECT_EQ(plat::remoteServiceCreate("qvdown", config), 1722u);
  const std::string createErrors = plat::remoteServiceErrorText();
  EXPECT_EQ(plat::remoteServiceDelete("\\\\qvdown", "qvmade"), 1722u);
  const std::string deleteErrors = plat::remoteServiceErrorText();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(createErrors.find(refused), std::string::npos) << createErrors;
  EXPECT_NE(deleteErrors.find(refused), std::string::npos) << deleteErrors;
  // systemctl went over SSH with the test's key and reached the bridge, which found no manager.
  const std::string log = remote.sshdLog();
  EXPECT_NE(log.find("Accepted publickey for root"), std::string::npos) << log;
  EXPECT_NE(log.find("forced-command (key-option) '/usr/bin/systemd-stdio-bridge"), std::string::npos) << log;
  EXPECT_NE(log.find("name='org.freedesktop.systemd1'"), std::string::npos) << log;
}

//! Fails the test when a process of the machine changed cgroups while it ran.
class MachineUnchanged {
 public:
  ~MachineUnchanged() {
    const std::string changes = qvtest::MachineCgroupChanges(m_before);
    if (!changes.empty()) ADD_FAILURE() << "the machine's processes changed cgroups:\n" << changes;
  }

 private:
  qvtest::MachineCgroups m_before = qvtest::TakeMachineCgroups();
};

//! `systemctl` (a command line up to its verb)'s view of `unit`, for the properties named, in
//! the order of the names.
std::string showInOrder(const std::string& systemctl, const std::string& properties, const std::string& unit) {
  std::istringstream lines(qvtest::runOracle(systemctl + " show -p " + properties + " " + unit));
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(lines, line)) values[line.substr(0, line.find('='))] = line;
  std::istringstream names(properties);
  std::string name, out;
  while (std::getline(names, name, ',')) out += (values.count(name) ? values[name] : name + " missing") + "\n";
  return out;
}

//! `systemctl --host`'s own view of the sandbox's service.
std::string remoteShow(const std::string& properties) {
  return showInOrder("/usr/bin/systemctl --host qvremote", properties, "qvsleep.service");
}

//! The command line of the sandbox's process `pid`, as its /proc shows it ("" when none).
std::string sandboxCommand(const qvtest::SystemdSandbox& sandbox, long pid) {
  std::ifstream in(sandbox.root() + "/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

TEST_F(AxoNtRemoteScm, AnotherComputersServiceIsStartedQueriedAndStopped) {
  QV_REQUIRE_SERVER();
  MachineUnchanged machine;
  qvtest::SystemdSandbox sandbox(std::vector<qvtest::SystemdSandbox::Unit>{
      {"qvsleep.service",
        "[Unit]\nDescription=Qv sleeper\nDefaultDependencies=no\n\n"
        "[Service]\nType=exec\nExecStart=/bin/sh -c 'while :; do sleep 1; done'\n"}});
  if (!sandbox.ok()) GTEST_SKIP() << sandbox.skipReason();
  {
    RemoteSystemd remote(sandbox.enterCommand());
    if (!remote.skip().empty()) GTEST_SKIP() << remote.skip();
    EXPECT_EQ(remoteShow("LoadState,ActiveState,MainPID"), "LoadState=loaded\nActiveState=inactive\nMainPID=0\n");
    // ControlsAccepted holds pause and continue only where the manager can freeze the service.
    const bool canFreeze = remoteShow("CanFreeze") == "CanFreeze=yes\n";

    std::string out = remoteScmRun(
        "s = axo.nt.scm.create()\n"
        "s.connect('\\\\\\\\qvremote', ['ALL_ACCESS'])\n"
        "print s.exists('qvsleep'), s.exists('qvmissing')\n"
        "try:\n"
        "    s.open('qvmissing', ['ALL_ACCESS'])\n"
        "except Exception, e:\n"
        "    print msg(e)\n"
        "h = s.open('qvsleep', ['ALL_ACCESS'])\n"
        "q = h.query()\n"
        "print q['CurrentState'], q['ProcessId']\n"
        "for control in ['STOP', 'INTERROGATE', 'PAUSE']:\n"
        "    try:\n"
        "        h.control(control)\n"
        "    except Exception, e:\n"
        "        print control, msg(e)\n"
        "h.start()\n"
        "q = h.query()\n"
        "print q['CurrentState'], q['ControlsAccepted'], q['ProcessId']\n");
    const std::string before =
        "1 0\nOpenService (1060) The specified service does not exist as an installed service.\n1 0\n"
        "STOP ControlService (1062) The service has not been started.\n"
        "INTERROGATE ControlService (1062) The service has not been started.\n"
        "PAUSE ControlService (1062) The service has not been started.\n4 " +
        std::string(canFreeze ? "3" : "1") + " ";
    ASSERT_EQ(out.substr(0, before.size()), before) << out;
    const long pid = std::strtol(out.c_str() + before.size(), nullptr, 10);
    ASSERT_GT(pid, 1) << out;
    // The manager's own view and the sandbox's processes agree with the query.
    EXPECT_EQ(remoteShow("ActiveState,SubState,MainPID"), "ActiveState=active\nSubState=running\nMainPID=" + std::to_string(pid) + "\n");
    EXPECT_EQ(sandboxCommand(sandbox, pid), "/bin/sh -c while :; do sleep 1; done ");

    // Pause and continue freeze and thaw the service's processes where the manager can; the
    // second of each answers the status it has.
    const std::string p = std::to_string(pid), accepted = canFreeze ? "3" : "1";
    const std::string control =
        "s = axo.nt.scm.create()\n"
        "s.connect('qvremote', ['CONNECT'])\n"
        "h = s.open('qvsleep', ['ALL_ACCESS'])\n"
        "def step(controls):\n"
        "    for control in controls:\n"
        "        try:\n"
        "            h.control(control)\n"
        "        except Exception, e:\n"
        "            print control, msg(e)\n"
        "        q = h.query()\n"
        "        print control, q['CurrentState'], q['ControlsAccepted'], q['ProcessId']\n";
    const std::string invalid = " ControlService (1052) The requested control is not valid for this service.\n";
    out = remoteScmRun(control +
                       "try:\n"
                       "    h.start()\n"
                       "except Exception, e:\n"
                       "    print msg(e)\n"
                       "print h.control('INTERROGATE'), h.query()['ProcessId']\n"
                       "step(['PAUSE', 'PAUSE'])\n");
    EXPECT_EQ(out, "StartService (1056) An instance of the service is already running.\nNone " + p + "\n" +
                       (canFreeze ? "PAUSE 7 3 " + p + "\nPAUSE 7 3 " + p + "\n"
                                  : "PAUSE" + invalid + "PAUSE 4 1 " + p + "\nPAUSE" + invalid + "PAUSE 4 1 " + p + "\n"));
    EXPECT_EQ(remoteShow("ActiveState,FreezerState"),
              std::string("ActiveState=active\nFreezerState=") + (canFreeze ? "frozen" : "running") + "\n");
    out = remoteScmRun(control + "step(['CONTINUE', 'CONTINUE'])\n");
    EXPECT_EQ(out, canFreeze ? "CONTINUE 4 3 " + p + "\nCONTINUE 4 3 " + p + "\n"
                             : "CONTINUE" + invalid + "CONTINUE 4 1 " + p + "\nCONTINUE" + invalid + "CONTINUE 4 1 " + p + "\n");
    EXPECT_EQ(remoteShow("FreezerState"), "FreezerState=running\n");
    // A paused service stops as it stands.
    out = remoteScmRun(control +
                       "step(['PAUSE', 'STOP'])\n"
                       "try:\n"
                       "    h.control('STOP')\n"
                       "except Exception, e:\n"
                       "    print msg(e)\n");
    EXPECT_EQ(out, (canFreeze ? "PAUSE 7 3 " + p + "\n" : "PAUSE" + invalid + "PAUSE 4 1 " + p + "\n") +
                       "STOP 1 0 0\nControlService (1062) The service has not been started.\n");
    EXPECT_EQ(remoteShow("ActiveState,MainPID"), "ActiveState=inactive\nMainPID=0\n");
    EXPECT_EQ(sandboxCommand(sandbox, pid), "");
    const std::string log = remote.sshdLog();
    EXPECT_NE(log.find("forced-command (key-option) '/usr/bin/nsenter -t " + std::to_string(sandbox.initPid())), std::string::npos) << log;
  }
  // The sandbox ends whole: no process of it is left, nor its cgroup.
  EXPECT_EQ(sandbox.stop(), "");
}

TEST_F(AxoNtRemoteScm, AnotherComputersServiceIsCreatedAndRemoved) {
  QV_REQUIRE_SERVER();
  MachineUnchanged machine;
  // A unit as an administrator writes it has the default dependencies: the sandbox has the
  // targets they name, as a machine does.
  std::vector<qvtest::SystemdSandbox::Unit> units{
      {"qvsleep.service",
       "[Unit]\nDescription=Qv sleeper\nDefaultDependencies=no\n\n"
       "[Service]\nType=exec\nExecStart=/bin/sh -c 'while :; do sleep 1; done'\n"}};
  for (const char* target : {"sysinit", "basic", "multi-user", "shutdown"})
    units.push_back({std::string(target) + ".target", "[Unit]\nDescription=" + std::string(target) + "\nDefaultDependencies=no\n"});
  qvtest::SystemdSandbox sandbox(units, std::chrono::seconds(90), true);
  if (!sandbox.ok()) GTEST_SKIP() << sandbox.skipReason();
  // The service program, in the sandbox's own /tmp: it tells its manager it is ready and waits.
  const std::string program = "/tmp/qvready";
  remoteWrite(sandbox.root() + program,
              "#!/usr/bin/python3\nimport os, socket, time\n"
              "a = os.environ['NOTIFY_SOCKET']\n"
              "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
              "s.sendto(b'READY=1\\nSTATUS=Running', '\\0' + a[1:] if a.startswith('@') else a)\n"
              "while True:\n    time.sleep(1)\n",
              0755);
  {
    RemoteSystemd remote(sandbox.enterCommand(), true);
    if (!remote.skip().empty()) GTEST_SKIP() << remote.skip();
    // The sandbox's own systemctl, not over SSH, is the oracle.
    const std::string inside = sandbox.enterCommand() + " /usr/bin/systemctl";
    const std::string unitFile = sandbox.root() + "/etc/systemd/system/qvmade.service";
    const std::string wants = sandbox.root() + "/etc/systemd/system/multi-user.target.wants/qvmade.service";
    const std::string head =
        "s = axo.nt.scm.create()\n"
        "s.connect('qvremote', ['ALL_ACCESS'])\n";
    // A script step whose error is printed after `label`.
    auto attempt = [](const std::string& label, const std::string& code) {
      return "try:\n    " + code + "\nexcept Exception, e:\n    print '" + label + "', msg(e)\n";
    };
    const std::string exists = "CreateService (1073) The specified service already exists.\n";
    std::string out = remoteScmRun(head +
                                   "print s.exists('qvmade')\n"
                                   "s.create('qvmade', 'Qv made 100%', '" + program + "')\n"
                                   "print s.exists('qvmade')\n" +
                                   attempt("qvmade", "s.create('qvmade', 'again', '" + program + "')") +
                                   attempt("qvsleep", "s.create('qvsleep', 'again', '" + program + "')"));
    EXPECT_EQ(out, "0\n1\nqvmade " + exists + "qvsleep " + exists);
    // The unit this computer's path writes, there, and enabled for an automatic start.
    plat::ServiceConfig config{"qvmade", "Qv made 100%", program, "", true};
    EXPECT_EQ(qvtest::runOracle("cat " + unitFile), plat::systemdUnitText(config));
    EXPECT_EQ(showInOrder(inside, "LoadState,UnitFileState,Type,Description,FragmentPath,ActiveState", "qvmade.service"),
              "LoadState=loaded\nUnitFileState=enabled\nType=notify\nDescription=Qv made 100%\n"
              "FragmentPath=/etc/systemd/system/qvmade.service\nActiveState=inactive\n");

    out = remoteScmRun(head +
                       "h = s.open('qvmade', ['ALL_ACCESS'])\n"
                       "h.start()\n"
                       "q = h.query()\n"
                       "print q['CurrentState'], q['ControlsAccepted'], q['ProcessId']\n");
    const bool canFreeze = showInOrder(inside, "CanFreeze", "qvmade.service") == "CanFreeze=yes\n";
    const std::string running = "4 " + std::string(canFreeze ? "3" : "1") + " ";
    ASSERT_EQ(out.substr(0, running.size()), running) << out;
    const long pid = std::strtol(out.c_str() + running.size(), nullptr, 10);
    ASSERT_GT(pid, 1) << out;
    EXPECT_EQ(showInOrder(inside, "ActiveState,SubState,MainPID", "qvmade.service"),
              "ActiveState=active\nSubState=running\nMainPID=" + std::to_string(pid) + "\n");
    EXPECT_EQ(sandboxCommand(sandbox, pid), "/usr/bin/python3 " + program + " ");

    const std::string missing = "(1060) The specified service does not exist as an installed service.\n";
    out = remoteScmRun(head +
                       "h = s.open('qvmade', ['ALL_ACCESS'])\n"
                       "h.control('STOP')\n"
                       "q = h.query()\n"
                       "print q['CurrentState'], q['ControlsAccepted'], q['ProcessId']\n"
                       "h.remove()\n"
                       "print s.exists('qvmade')\n" +
                       attempt("remove", "h.remove()") + attempt("open", "s.open('qvmade', ['ALL_ACCESS'])"));
    EXPECT_EQ(out, "1 0 0\n0\nremove DeleteService " + missing + "open OpenService " + missing);
    EXPECT_EQ(sandboxCommand(sandbox, pid), "");
    // Gone for the manager there, its file and its enabling link with it.
    EXPECT_EQ(showInOrder(inside, "LoadState,UnitFileState", "qvmade.service"), "LoadState=not-found\nUnitFileState=\n");
    EXPECT_NE(qvtest::runOracle(inside + " list-unit-files qvmade.service; true").find("0 unit files listed."), std::string::npos);
    struct stat st;
    EXPECT_NE(::lstat(unitFile.c_str(), &st), 0);
    EXPECT_NE(::lstat(wants.c_str(), &st), 0);
    // A package's unit is not removed.
    out = remoteScmRun(head + attempt("qvsleep", "s.open('qvsleep', ['ALL_ACCESS']).remove()"));
    EXPECT_EQ(out, "qvsleep DeleteService (5) Permission denied\n");
    EXPECT_EQ(showInOrder(inside, "LoadState", "qvsleep.service"), "LoadState=loaded\n");

    // A running service that is removed is marked: it runs on, can be queried and stopped, and
    // goes with its stop.
    const std::string marked = "(1072) The specified service has been marked for deletion.\n";
    out = remoteScmRun(head +
                       "s.create('qvmark', 'Qv mark', '" + program + "')\n"
                       "h = s.open('qvmark', ['ALL_ACCESS'])\n"
                       "h.start()\n"
                       "h.remove()\n"
                       "print s.exists('qvmark'), h.query()['CurrentState']\n" +
                       attempt("remove", "h.remove()") + attempt("create", "s.create('qvmark', 'Qv mark', '" + program + "')"));
    EXPECT_EQ(out, "1 4\nremove DeleteService " + marked + "create CreateService " + marked);
    EXPECT_EQ(showInOrder(inside, "LoadState,ActiveState", "qvmark.service"), "LoadState=not-found\nActiveState=active\n");
    out = remoteScmRun(head +
                       "h = s.open('qvmark', ['ALL_ACCESS'])\n"
                       "h.control('STOP')\n"
                       "print s.exists('qvmark')\n");
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(showInOrder(inside, "LoadState,ActiveState", "qvmark.service"), "LoadState=not-found\nActiveState=inactive\n");

    // What the other computer said of a unit file it would not take is in the error raised.
    out = remoteScmRun(head +
                       "try:\n"
                       "    s.create('qv\\\\made', 'Qv', '" + program + "')\n"
                       "except Exception, e:\n"
                       "    print msg(e)\n"
                       "    print e.strings['details']\n"
                       "print s.exists('qv\\\\made')\n");
    EXPECT_EQ(out, "CreateService (5) Permission denied\nqvgate: refused: umask 022 && cat > "
                   "'/etc/systemd/system/qv\\made.service.qvnew' && ln '/etc/systemd/system/qv\\made.service.qvnew' "
                   "'/etc/systemd/system/qv\\made.service'; r=$?; rm -f '/etc/systemd/system/qv\\made.service.qvnew'; "
                   "exit $r\n0\n");

    // A computer whose manager answers but whose shell cannot be reached: nothing is created,
    // nothing removed, and the error raised carries what ssh said.
    const std::string refused = "CreateService (1722) The RPC server is unavailable.\nssh: connect to host 127.0.0.1 port " +
                                std::to_string(remote.downPort) + ": Connection refused\n";
    out = remoteScmRun(
        "s = axo.nt.scm.create()\n"
        "s.connect('qvnoshell', ['ALL_ACCESS'])\n"
        "try:\n"
        "    s.create('qvlost', 'Qv lost', '" + program + "')\n"
        "except Exception, e:\n"
        "    print msg(e)\n"
        "    print e.strings['details']\n"
        "print s.exists('qvlost')\n");
    EXPECT_EQ(out, refused + "0\n");
    EXPECT_EQ(showInOrder(inside, "LoadState", "qvlost.service"), "LoadState=not-found\n");
    out = remoteScmRun(head +
                       "s.create('qvkept', 'Qv kept', '" + program + "')\n"
                       "n = axo.nt.scm.create()\n"
                       "n.connect('qvnoshell', ['ALL_ACCESS'])\n"
                       "try:\n"
                       "    n.open('qvkept', ['ALL_ACCESS']).remove()\n"
                       "except Exception, e:\n"
                       "    print msg(e)\n"
                       "    print e.strings['details']\n"
                       "print n.exists('qvkept')\n");
    std::string notRemoved = refused;
    notRemoved.replace(0, std::string("CreateService").size(), "DeleteService");
    EXPECT_EQ(out, notRemoved + "1\n");
    EXPECT_EQ(showInOrder(inside, "LoadState,UnitFileState", "qvkept.service"), "LoadState=loaded\nUnitFileState=enabled\n");
    out = remoteScmRun(head +
                       "s.open('qvkept', ['ALL_ACCESS']).remove()\n"
                       "print s.exists('qvkept')\n");
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(showInOrder(inside, "LoadState", "qvkept.service"), "LoadState=not-found\n");
  }
  EXPECT_EQ(sandbox.stop(), "");
}

}  // namespace
