// tests/src/ipw/ipw_test_support.h — what the network wrapper tests share: the program start with
// the wrappers, scripts with their output, and real peers (socat, openssl, tinyproxy,
// microsocks, nc) started on free loopback ports and ended by pid.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/ipw/ipw_consoletelnet.h"
#include "src/ipw/ipw_ipdaemon.h"
#include "src/ipw/ipw_ipport.h"
#include "src/ipw/ipw_modules.h"
// XMPP modules.
#include "src/ipw/ipw_serverxmpp.h"
#include "src/ipw/ipw_serverxmppssl.h"
#include "src/ipw/ipw_xmpp.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern char** environ;

namespace ipwtest {

inline void StartProgram() {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(IPW_Install);
  modules.push_back(IPW_ConsoleTelnet::registerLifecycle);
  modules.push_back(IPW_IPDaemon_Register);
  modules.push_back(IPW_IPPort_Register);
  modules.push_back(IPW_IPPortS_Register);
  // XMPP modules.
  modules.push_back(IPW_ServerXMPP::registerLifecycle);
  modules.push_back(IPW_ServerXMPPSSL::registerLifecycle);
  modules.push_back(IPW_XMPP::registerLifecycle);
  EPA_Program_Start(modules.data(), modules.size());
}

inline void StopProgram() {
  EPA_Program_Stop();
  XPK_Testing_ResetProcessState();
}

//! The program start of one wrapper's tests: the script host's modules, IPW_Install and `wrappers`.
inline void StartProgramWith(std::initializer_list<EPA_LifeCycleRegistrar> wrappers) {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(IPW_Install);
  modules.insert(modules.end(), wrappers.begin(), wrappers.end());
  EPA_Program_Start(modules.data(), modules.size());
}

//! A suite whose program runs with `Wrappers` (StartProgramWith) from its first test to its last.
template <EPA_LifeCycleRegistrar... Wrappers>
class WrapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartProgramWith({Wrappers...}); }
  static void TearDownTestSuite() {
    StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartProgram(); }
  static void TearDownTestSuite() {
    StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

inline const std::string kPrologue =
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

inline AXO_ScriptOutcome RunScript(const std::string& script) {
  AXO_ScriptOutcome outcome;
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, kPrologue + script, "ipw_test.axo", outcome);
  return outcome;
}

//! Output with "\r\n" as "\n".
inline std::string Lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

inline std::string Replace(std::string text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// A port a test's server may bind a moment later. Drawn at random below the kernel's ephemeral
// range (32768 and up), where no client connection of a test running beside it is given a port
// meanwhile; the kernel's own choice only when no drawn port is free.
inline int FreePort() {
  static std::mt19937 draw{std::random_device{}()};
  auto bindable = [](int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && port == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    }
    if (fd >= 0) close(fd);
    return ok ? static_cast<int>(ntohs(a.sin_port)) : -1;
  };
  for (int i = 0; i < 64; ++i) {
    const int port = 20000 + static_cast<int>(draw() % 12000);
    if (bindable(port) > 0) return port;
  }
  return bindable(0);
}

inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

//! A peer process, ended by its pid at destruction.
class Peer {
 public:
  Peer() = default;
  Peer(const std::vector<std::string>& argv, const std::string& output = "/dev/null") { start(argv, output); }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void start(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  //! Waits until the port takes connections (at most 10 s).
  bool waitForPort(int port) {
    for (int i = 0; i < 200; ++i) {
      if (PortOpen(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

//! A socat echo server on a free loopback port.
class Echo {
 public:
  Echo() : m_port(FreePort()) {
    m_peer.start({"socat", "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    m_ready = m_peer.waitForPort(m_port);
  }
  int port() const { return m_port; }
  bool ready() const { return m_ready; }

 private:
  int m_port;
  Peer m_peer;
  bool m_ready = false;
};

inline AXO_Tuple argsOf(std::initializer_list<AXO_Object> values) {
  AXO_Tuple t;
  for (const AXO_Object& v : values) t.append(v);
  return t;
}
inline AXO_Object str(const std::string& s) { return AXO_String_New(std::string_view(s)); }
inline AXO_Object num(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

//! A script that must succeed: its output lines.
inline std::string RunOk(const std::string& script) {
  AXO_ScriptOutcome outcome = RunScript(script);
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  return Lines(outcome.output);
}

}  // namespace ipwtest
