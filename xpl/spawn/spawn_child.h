// xpl/spawn/spawn_child.h — child processes started without a shell, with their signals reset
// and their standard streams chosen, and waited for with a deadline: the one runner of the two
// bottom layers (xpl/platform's programs, netkit's DHCP client), header only.
//
// netkit depends on nothing of the system and sits beside xpl/platform, so neither may include
// the other: the runner lives below both, and needs nothing but posix_spawn and waitpid.
#pragma once
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace spawn {

constexpr int kInherit = -1;  //!< a stream of ours the child shares
constexpr int kNull = -2;     //!< /dev/null

//! How a child starts; the defaults share our streams, folder and environment.
struct Options {
  const char* directory = nullptr;  //!< its working folder; null or "": ours
  char** environment = nullptr;     //!< "NAME=value" texts ending in null; null: ours
  int input = kInherit;             //!< kInherit, kNull or a descriptor that becomes its 0
  int output = kInherit;            //!< the same for 1
  int errors = kInherit;            //!< the same for 2
};

namespace detail {
inline void stream(posix_spawn_file_actions_t& actions, int source, int target, int readWrite) {
  if (source == kNull) ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", readWrite, 0);
  else if (source >= 0) ::posix_spawn_file_actions_adddup2(&actions, source, target);
}
}  // namespace detail

//! Starts `argv` (argv[0] searched in PATH when it holds no "/"). The program starts with no
//! signal blocked and every signal at its default, whatever the caller's signal thread set up.
//! 0 and the pid, or the errno of the failure (ENOENT for an empty argv or program name).
inline int start(const std::vector<std::string>& argv, const Options& options, pid_t& pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> list;
  list.reserve(argv.size() + 1);
  for (const std::string& a : argv) list.push_back(const_cast<char*>(a.c_str()));
  list.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (options.directory != nullptr && options.directory[0] != '\0')
    ::posix_spawn_file_actions_addchdir_np(&actions, options.directory);
  detail::stream(actions, options.input, 0, O_RDONLY);
  detail::stream(actions, options.output, 1, O_WRONLY);
  detail::stream(actions, options.errors, 2, O_WRONLY);
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char** const env = options.environment != nullptr ? options.environment : environ;
  pid_t child = 0;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&child, list[0], &actions, &attr, list.data(), env)
                     : ::posix_spawn(&child, list[0], &actions, &attr, list.data(), env);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  pid = child;
  return 0;
}

//! Reaps `pid`, waiting as long as it runs; its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

//! Waits at most `limit` for `pid` to end (looking every 20 ms), then ends it with SIGKILL; it is
//! always reaped. Its exit code, -1 when it was ended, died of a signal or could not be waited for.
inline int exitCodeWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace spawn
