// tests/agent/agent_fake_primary.h — fake_primary.py run for a test: it records each
// request and answers the given replies in turn (the last repeats). Needs QV_PYTHON and
// QV_FAKE_PRIMARY from the test's build definitions.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"

extern char** environ;

namespace agenttest {

inline std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

class FakePrimary {
 public:
  explicit FakePrimary(const std::vector<std::string>& replies) {
    std::string json = "[";
    for (size_t i = 0; i < replies.size(); ++i) json += (i ? ", " : "") + JsonText(replies[i]);
    std::ofstream(m_dir.file("replies.json"), std::ios::binary) << json << "]";
    std::filesystem::create_directory(m_dir.file("record"));
    const std::string portFile = m_dir.file("port"), record = m_dir.file("record"), repl = m_dir.file("replies.json");
    const char* argv[] = {QV_PYTHON, QV_FAKE_PRIMARY, portFile.c_str(), record.c_str(), repl.c_str(), nullptr};
    // The child starts with no blocked signals (this process blocks the stop signals for its
    // signal thread), so it can be ended.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&m_pid, QV_PYTHON, nullptr, &attr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
    posix_spawnattr_destroy(&attr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(portFile) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port = std::atoi(read(portFile).c_str());
  }
  ~FakePrimary() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }
  FakePrimary(const FakePrimary&) = delete;
  FakePrimary& operator=(const FakePrimary&) = delete;

  int count() const {
    int n = 0;
    while (std::filesystem::exists(recordFile(n + 1))) ++n;
    return n;
  }
  std::string request(int n) const { return read(recordFile(n)); }
  std::string recordFile(int n) const { return m_dir.file("record/" + std::to_string(n) + ".req"); }
  //! host:port, as the agent's "primary" option takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  qvtest::TempDir m_dir;
  pid_t m_pid = -1;
};

}  // namespace agenttest
