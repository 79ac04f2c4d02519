// tests/src/axo_nt/axo_nt_remote_scm_test.cpp — "axo.nt.scm" naming another computer: its
// systemd over SSH (`systemctl --host`). The test starts sshd on a loopback port with keys it
// makes, in a mount namespace whose /run is the test's own; its one key may only run
// systemd-stdio-bridge to the test's own D-Bus daemon. No systemd manager answers on that bus:
// one cannot be run here safely (a user manager started outside a cgroup of its own takes the
// machine's processes into its scope), so the road is checked up to the bridge, and the answer
// of a computer whose manager does not answer is checked whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "src/axo_nt/axo_nt_scm.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_serverprocess.h"
#include "tests/support/qv_smbd.h"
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

//! sshd, a D-Bus daemon and a systemd user manager, all in one process group the test ends.
class RemoteSystemd {
 public:
  RemoteSystemd() {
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
    // The one key may only bridge to the private manager's bus.
    remoteWrite(d + "/authorized_keys", "command=\"/usr/bin/systemd-stdio-bridge --bus-path=unix:path=" + d +
                                            "/bus\",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding " + key + "\n");
    remoteWrite(d + "/sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                        "/hostkey\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                        "/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nLogLevel VERBOSE\n");
    remoteWrite(d + "/ssh_config", "Host qvremote\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                       "\nHost qvdown\n  HostName 127.0.0.1\n  Port " + std::to_string(downPort) +
                                       "\nHost *\n  User root\n  IdentityFile " + d + "/id\n  IdentitiesOnly yes\n"
                                       "  UserKnownHostsFile " + d + "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                       "  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 10\n");
    remoteWrite(d + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + hostKey + "\n");
    // systemctl runs "ssh" by its PATH: this one reads the test's configuration only.
    ::mkdir((d + "/bin").c_str(), 0700);
    remoteWrite(d + "/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + d + "/ssh_config \"$@\"\n", 0700);
    qvtest::runOracle("mkdir -p " + d + "/home " + d + "/xdg");
    ::chmod((d + "/xdg").c_str(), 0700);
    remoteWrite(d + "/run.sh",
                "mount -t tmpfs qvrun /run || exit 1\nmkdir -p /run/sshd /run/systemd/system\n"
                "export XDG_RUNTIME_DIR=" + d + "/xdg HOME=" + d + "/home XDG_CONFIG_HOME=" + d + "/home/.config\n"
                "export DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/bus\n"
                "/usr/bin/dbus-daemon --session --address=$DBUS_SESSION_BUS_ADDRESS --nofork --nopidfile &\n"
                "for i in $(seq 100); do [ -S " + d + "/bus ] && break; sleep 0.05; done\n"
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
  const std::string out = remoteScmRun(
      "for name in ['\\\\\\\\qvremote', 'qvdown']:\n"
      "    s = axo.nt.scm.create()\n"
      "    try:\n"
      "        s.connect(name, ['ALL_ACCESS'])\n"
      "        print 'connected', name\n"
      "    except Exception, e:\n"
      "        print msg(e)\n");
  EXPECT_EQ(out, "OpenSCManager (1722) The RPC server is unavailable.\nOpenSCManager (1722) The RPC server is unavailable.\n");
  // systemctl went over SSH with the test's key and reached the bridge, which found no manager.
  const std::string log = remote.sshdLog();
  EXPECT_NE(log.find("Accepted publickey for root"), std::string::npos) << log;
  EXPECT_NE(log.find("forced-command (key-option) '/usr/bin/systemd-stdio-bridge"), std::string::npos) << log;
  EXPECT_NE(log.find("name='org.freedesktop.systemd1'"), std::string::npos) << log;
}

}  // namespace
