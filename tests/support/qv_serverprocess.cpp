// tests/support/qv_serverprocess.cpp — process handling of the loopback server harnesses.
#include "tests/support/qv_serverprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace qvtest {

void ResetChildSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

bool EnterPrivateNetwork(int& saved) {
  saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(saved);
    saved = -1;
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) {
    ::setns(saved, CLONE_NEWNET);
    ::close(saved);
    saved = -1;
    return false;
  }
  return true;
}


std::string RandomPassword() {
  std::random_device rd;
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out = "Qv";
  for (int i = 0; i < 14; ++i) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& logPath) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  if (pid == 0) {
    ResetChildSignals();
    ::dup2(in[0], 0);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::close(in[0]);
    ::close(in[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartServer(const std::vector<std::string>& argv, const std::string& logPath, const ServerStart& how) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (how.ownGroup) ::setpgid(0, 0);
    if (how.resetSignals) ResetChildSignals();
    if (how.dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Also in the parent: a stop right after the fork finds the group.
  if (how.ownGroup) ::setpgid(pid, pid);
  return pid;
}

bool WaitForLoopbackPort(pid_t& pid, int port, std::chrono::seconds timeout, bool* ended) {
  if (ended != nullptr) *ended = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      if (ended != nullptr) *ended = true;
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StopProcessGroup(pid_t& pid, std::chrono::seconds timeout) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Children of the group that outlived their leader (a server's connection processes).
  ::kill(-pid, SIGKILL);
  pid = -1;
}

std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  std::string line;
  char buffer[4096];
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::FILE* f = std::fopen((base + "/cmdline").c_str(), "rb");
    if (f == nullptr) continue;
    line.clear();
    size_t n;
    while (line.size() < 65536 && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) line.append(buffer, n);
    std::fclose(f);
    if (line.find(text) == std::string::npos) continue;
    // A zombie has ended; its parent reaps it.
    std::FILE* s = std::fopen((base + "/stat").c_str(), "rb");
    if (s == nullptr) continue;
    n = std::fread(buffer, 1, sizeof buffer - 1, s);
    std::fclose(s);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

void StopProcessesNaming(const std::string& text, std::chrono::seconds timeout) {
  if (text.size() < 8) return;  // a folder of our own, never a short common text
  std::vector<pid_t> left = ProcessesNaming(text);
  for (pid_t p : left) ::kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = ProcessesNaming(text);
  }
  for (pid_t p : left) ::kill(p, SIGKILL);
}

}  // namespace qvtest
