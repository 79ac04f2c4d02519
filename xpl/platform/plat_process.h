// xpl/platform/plat_process.h — the process: executable path, working folder, limits, signals,
// the system log and thread identity.
//
// Windows mapping: GetModuleFileName → /proc/self/exe; SetCurrentDirectory → chdir; the C runtime's
// open-file limit → RLIMIT_NOFILE; console control and service stop → SIGINT/SIGTERM, received by
// a signal thread (sigwait) so that the shutdown functions never run in an asynchronous handler;
// OutputDebugString and the event log → stderr and syslog.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

//! Full path of the running executable ("" when it cannot be read).
std::string executablePath();

//! The command-line arguments after the program name, in order (empty when unreadable).
std::vector<std::string> commandLineArguments();

//! Makes `path` the current directory; false (errno set) on failure.
bool changeDirectory(const std::string& path);

//! The current directory ("" when it cannot be read).
std::string currentDirectory();

//! True when `path` names a folder, following symbolic links.
bool isDirectory(const std::string& path);

//! True when `path` itself is a symbolic link.
bool isSymlink(const std::string& path);

//! Raises the open-file limit: tries `first`, then `step` less each time, while the limit in
//! force is below the value tried. Returns the soft limit in force afterwards.
long raiseOpenFileLimit(long first, long step);

//! Kernel thread id of the calling thread.
int64_t currentThreadId();

//! Process id.
int64_t processId();

//! Blocks SIGINT and SIGTERM in the calling thread (and so in threads it creates later) and starts
//! one signal thread that calls `handler` each time one arrives. Called once, from the main
//! thread, before other threads exist; later calls only replace the handler.
void startSignalThread(void (*handler)(int signal));

//! Stops the signal thread started by startSignalThread (no-op when none runs).
void stopSignalThread();

//! Writes one line to stderr and to syslog at the given priority (a syslog level, 3 = error).
void systemLog(int priority, const std::string& line);

//! True when an X display or a Wayland display is reachable by name in the environment.
bool hasDisplay();

//! Monotonic milliseconds.
int64_t monotonicMs();

//! Seconds since 1970 (wall clock).
int64_t unixTime();

}  // namespace plat

namespace plat {
//! Names the calling thread for debuggers and /proc (cut to the 15 bytes Linux keeps).
void setCurrentThreadName(const char* name);
}  // namespace plat
