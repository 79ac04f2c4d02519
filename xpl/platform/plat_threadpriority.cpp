// xpl/platform/plat_threadpriority.cpp — thread priorities as per-thread nice values.
#include "xpl/platform/plat_threadpriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace plat {
namespace {
// A nice value of -1 is legal, so getpriority's result alone cannot signal an error. errno is
// cleared first and decides instead; a failed call reads as nice 0.
int niceOf(id_t who) {
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, who);
  return errno != 0 ? 0 : v;
}
id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

bool setCurrentThreadPriority(ThreadPriority level) {
  int offset = 0;
  switch (level) {
    case ThreadPriority::aboveNormal: offset = -5; break;
    case ThreadPriority::normal: offset = 0; break;
    case ThreadPriority::belowNormal: offset = 5; break;
    case ThreadPriority::lowest: offset = 10; break;
  }
  // The base is the main thread's nice value, since the process id is also that thread's id. In a
  // worker thread repeated calls therefore don't add up: with the process at 5, lowest gives 15
  // whatever the worker had before.
  const int base = niceOf(static_cast<id_t>(::getpid()));
  return ::setpriority(PRIO_PROCESS, threadId(), base + offset) == 0;
}

bool setCurrentThreadBatch() {
  struct sched_param param {};
  // SCHED_BATCH accepts only a static priority of 0; another value makes the call fail.
  param.sched_priority = 0;
  return ::sched_setscheduler(static_cast<pid_t>(threadId()), SCHED_BATCH, &param) == 0;
}

int processNiceValue() { return niceOf(static_cast<id_t>(::getpid())); }

int currentThreadNiceOffset() { return niceOf(threadId()) - niceOf(static_cast<id_t>(::getpid())); }

bool threadNiceReversible() {
  constexpr int kCapSysNice = 23;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "CapEff:", 7) == 0) found = std::sscanf(line + 7, "%llx", &effective) == 1;
    std::fclose(f);
    // CapEff is a hexadecimal mask, and the shift moves the capability's bit down to bit 0.
    if (found && (effective >> kCapSysNice & 1) != 0) return true;
  }
  // RLIMIT_NICE allows nice values down to 20 - rlim_cur.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  const int base = niceOf(static_cast<id_t>(::getpid()));
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  // With a limit of 20 the floor is 0, which reaches a base of 0; with a limit of 0 the floor is
  // 20, above every nice value.
  return 20 - static_cast<long long>(limit.rlim_cur) <= base;
}

int schedulableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the mask can't be read, for instance on a machine with more cores than cpu_set_t
  // holds. hardware_concurrency may answer 0, hence the final 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace plat
