// tests/xpl/platform/plat_fault_test.cpp — the main thread's stack bounds against the C library's.
#include "xpl/platform/plat_fault.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// pthread_getattr_np's answer for the calling (main) thread: the oracle.
bool libcStack(uintptr_t& low, size_t& size) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  const bool ok = ::pthread_attr_getstack(&attr, &addr, &size) == 0;
  ::pthread_attr_destroy(&attr);
  low = reinterpret_cast<uintptr_t>(addr);
  return ok;
}

TEST(PlatFault, MainThreadStackAsTheCLibrarySaysIt) {
  ASSERT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))) << "the test must run on the main thread";
  uintptr_t low = 0, libcLow = 0;
  size_t size = 0, libcSize = 0;
  ASSERT_TRUE(plat::mainThreadStack(low, size));
  ASSERT_TRUE(libcStack(libcLow, libcSize));
  EXPECT_EQ(low, libcLow);
  EXPECT_EQ(size, libcSize);
  // Read from every line, where the kernel would answer for the one mapping.
  uintptr_t linesLow = 0;
  size_t linesSize = 0;
  ASSERT_TRUE(plat::mainThreadStack(linesLow, linesSize, true));
  EXPECT_EQ(linesLow, libcLow);
  EXPECT_EQ(linesSize, libcSize);
  // The bounds the depth checks use are the same.
  uintptr_t boundLow = 0;
  size_t boundSize = 0;
  ASSERT_TRUE(plat::currentStackBounds(boundLow, boundSize));
  EXPECT_EQ(boundLow, libcLow);
  EXPECT_EQ(boundSize, libcSize);
}

// Under other stack limits (the limit bounds the size; unlimited leaves the mapping below as the
// bound), in a child so that this process keeps its own.
TEST(PlatFault, MainThreadStackUnderOtherLimits) {
  const rlim_t limits[] = {64 * 1024, 1 << 20, 3 * (1 << 20) + 4096, 64u << 20, RLIM_INFINITY};
  for (const rlim_t limit : limits) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit rl;
      ::getrlimit(RLIMIT_STACK, &rl);
      rl.rlim_cur = limit;
      if (rl.rlim_max != RLIM_INFINITY && limit > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_STACK, &rl) != 0) ::_exit(3);
      uintptr_t low = 0, libcLow = 0, linesLow = 0;
      size_t size = 0, libcSize = 0, linesSize = 0;
      if (!plat::mainThreadStack(low, size) || !libcStack(libcLow, libcSize)) ::_exit(2);
      if (!plat::mainThreadStack(linesLow, linesSize, true)) ::_exit(2);
      ::_exit(low == libcLow && size == libcSize && linesLow == libcLow && linesSize == libcSize ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "stack limit " << limit;
  }
}

// A mapping within the limit's reach below the stack bounds it, both ways, as it bounds the C
// library's answer.
TEST(PlatFault, MainThreadStackStopsAtAMappingBelow) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit rl;
    ::getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = 64u << 20;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) ::_exit(3);
    if (::setrlimit(RLIMIT_STACK, &rl) != 0) ::_exit(3);
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t here = reinterpret_cast<uintptr_t>(&rl) & ~(page - 1);
    void* want = reinterpret_cast<void*>(here - (16u << 20));
    void* got = ::mmap(want, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) ::_exit(3);
    uintptr_t low = 0, libcLow = 0, linesLow = 0;
    size_t size = 0, libcSize = 0, linesSize = 0;
    if (!plat::mainThreadStack(low, size) || !libcStack(libcLow, libcSize)) ::_exit(2);
    if (!plat::mainThreadStack(linesLow, linesSize, true)) ::_exit(2);
    if (libcLow != here - (16u << 20) + page) ::_exit(4);  // the C library stops at the mapping
    ::_exit(low == libcLow && size == libcSize && linesLow == libcLow && linesSize == libcSize ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit or no page below the stack; 4: the C library went past it";
}

}  // namespace
