// xpl/platform/plat_process.cpp — process facilities on Linux.
#include "xpl/platform/plat_process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "xpl/platform/plat_env.h"

namespace plat {

// Wraps Linux process calls: paths, arguments, limits, ids, clocks, logging and a thread that
// receives SIGINT and SIGTERM. Most functions stand alone and report failure through an empty or
// false result. The signal functions share globals: startSignalThread blocks both signals and then
// launches signalLoop, and stopSignalThread sets a quit flag, wakes the loop with SIGTERM and
// joins it.
std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> commandLineArguments() {
  // /proc/self/cmdline: NUL-separated; read in bounded chunks (the kernel caps it anyway).
  std::vector<std::string> args;
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return args;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && all.size() < (size_t{1} << 24)) all.append(buf, n);
  std::fclose(f);
  size_t start = 0;
  bool first = true;
  // Splits at NULs, dropping the program name and keeping empty arguments. "qvs\0-a\0\0" gives
  // "-a" and "".
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) args.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return args;
}

bool changeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string currentDirectory() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

long raiseOpenFileLimit(long first, long step) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  // With a soft limit of 1024, a hard limit of 4096, first 8192 and step 1024, the values down to
  // 5120 are skipped and 4096 is set. The step must be positive for the search to descend.
  for (long want = first; want > 0 && static_cast<long>(lim.rlim_cur) < want; want -= step) {
    struct rlimit next = lim;
    next.rlim_cur = static_cast<rlim_t>(want);
    // setrlimit refuses a soft limit above the hard one, so go on to the next lower value.
    if (next.rlim_max != RLIM_INFINITY && next.rlim_cur > next.rlim_max) continue;
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) {
      lim = next;
      break;
    }
  }
  return static_cast<long>(lim.rlim_cur);
}

int64_t currentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

int64_t processId() { return static_cast<int64_t>(::getpid()); }

// ---- Signal thread --------------------------------------------------------------------------

namespace {
// Serialises start and stop. The handler and the quit flag are atomic because signalLoop reads
// them without this lock.
std::mutex g_signalLock;
std::atomic<void (*)(int)> g_signalHandler{nullptr};
std::atomic<bool> g_signalQuit{false};
std::thread* g_signalThread = nullptr;
pthread_t g_signalThreadId;

void signalLoop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    // Tested before the handler is called, so the SIGTERM used as a wake-up by stopSignalThread is
    // not reported as a shutdown request.
    if (g_signalQuit.load()) return;
    if (auto h = g_signalHandler.load()) h(sig);
  }
}
}  // namespace

void startSignalThread(void (*handler)(int)) {
  std::lock_guard<std::mutex> guard(g_signalLock);
  g_signalHandler.store(handler);
  if (g_signalThread != nullptr) return;
  // Both signals must be blocked before the thread is created: it inherits the mask, and sigwait
  // needs them blocked, or their default action could end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_signalQuit.store(false);
  g_signalThread = new std::thread(signalLoop);
  g_signalThreadId = g_signalThread->native_handle();
}

void stopSignalThread() {
  std::lock_guard<std::mutex> guard(g_signalLock);
  if (g_signalThread == nullptr) return;
  // Must precede the signal; otherwise the loop could pass the wake-up to the handler and wait
  // again, and the join would hang.
  g_signalQuit.store(true);
  ::pthread_kill(g_signalThreadId, SIGTERM);
  // Runs with g_signalLock held, so the handler must not call startSignalThread or
  // stopSignalThread.
  g_signalThread->join();
  delete g_signalThread;
  g_signalThread = nullptr;
}

// ---- Logging and environment ------------------------------------------------------------------

void systemLog(int priority, const std::string& line) {
  ::fprintf(stderr, "%s\n", line.c_str());
  ::fflush(stderr);
  ::syslog(priority, "%s", line.c_str());
}

bool hasDisplay() {
  auto d = getEnv("DISPLAY");
  auto w = getEnv("WAYLAND_DISPLAY");
  // Qt's offscreen platform draws without a server: boxes are still "shown" (tests, screenshots).
  auto qpa = getEnv("QT_QPA_PLATFORM");
  // A variable that is set but empty counts as absent.
  return (d && !d->empty()) || (w && !w->empty()) || (qpa && *qpa == "offscreen");
}

int64_t monotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t unixTime() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace plat

namespace plat {
void setCurrentThreadName(const char* name) {
  // pthread_setname_np rejects longer names instead of cutting them, so the cut happens here: 15
  // bytes and the NUL.
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
  ::pthread_setname_np(::pthread_self(), cut);
}
}  // namespace plat
