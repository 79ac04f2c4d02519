// xpl/platform/plat_threadpriority.cpp — thread priorities as per-thread nice values.
#include "xpl/platform/plat_threadpriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace plat {
namespace {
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
  const int base = niceOf(static_cast<id_t>(::getpid()));
  return ::setpriority(PRIO_PROCESS, threadId(), base + offset) == 0;
}

int currentThreadNiceOffset() { return niceOf(threadId()) - niceOf(static_cast<id_t>(::getpid())); }

}  // namespace plat
