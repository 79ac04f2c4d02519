// xpl/platform/plat_impersonate.h — per-thread impersonation and starting programs, as
// ImpersonateLoggedOnUser, RevertToSelf, ShellExecute and CreateProcess present them.
//
// Impersonation changes the calling thread's effective ids and groups only: the raw setgroups,
// setresgid and setresuid system calls act on one thread (glibc's wrappers change every thread
// of the process). The real and saved uid stay as they were, so the thread can return. Only a
// thread whose effective uid is 0 can take another identity (else ERROR_PRIVILEGE_NOT_HELD).
//
// Programs never start through a shell: the command line is split by the CommandLineToArgvW
// rules and the program is spawned directly; it inherits the calling thread's identity.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;

struct ThreadIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

//! Makes the calling thread act as `who` (after returning from an identity it took before).
//! 0, or the error of the failing call; on failure the thread keeps the identity it had.
uint32_t impersonateThread(const ThreadIdentity& who);

//! Returns the calling thread to the identity it had before its first impersonation; 0 when it
//! is not impersonating.
uint32_t revertThread();

//! Whether the calling thread acts as another identity.
bool threadImpersonating();

//! Splits a command line as CommandLineToArgvW does (the first word by its own rule: quotes
//! group, backslashes are literal).
std::vector<std::string> splitCommandLine(const std::string& line);

//! Starts `argv` (argv[0] searched in PATH when it holds no "/") in `directory` (empty: the
//! current one). 0 and the pid, or the errno of the failure.
int spawnProgram(const std::vector<std::string>& argv, const std::string& directory, int64_t& pid);

//! Waits for `pid` to end. While it runs, `stop` is asked about every 100 ms; when it answers
//! true the program gets SIGTERM, then SIGKILL when it has not ended `killAfterMs` later; it is
//! always reaped. Answers false when the wait ended by a stop.
bool waitProgram(int64_t pid, const std::function<bool()>& stop, int64_t killAfterMs = 5000);

//! Whether `path` names anything (without following a last link that dangles: it counts).
bool pathPresent(const std::string& path);

//! Whether `path` is a regular file the calling thread may execute.
bool isExecutableFile(const std::string& path);

//! Runs `argv` (no shell) and collects its standard output, at most `maxBytes` (the rest is
//! read and dropped); its standard error is discarded. 0 when it ran and exited with 0, else
//! the errno of the start or -1 for another exit.
int programOutput(const std::vector<std::string>& argv, std::string& out, size_t maxBytes = 4u << 20);

struct ProgramRun {
  const std::vector<std::string>* environment = nullptr;  //!< "NAME=value" texts; null: ours
  bool withErrors = false;  //!< its standard error joins the output
};
//! programOutput with the child's environment and standard error chosen by `run`.
int programOutput(const std::vector<std::string>& argv, const ProgramRun& run, std::string& out,
                  size_t maxBytes = 4u << 20);

//! Reaps `pid` in the background when it ends (a program the caller does not wait for).
void reapInBackground(int64_t pid);

}  // namespace plat
