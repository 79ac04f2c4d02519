// tests/xpl/platform/plat_threadpriority_test.cpp — a batch thread: its own policy changes, its
// nice value and the other threads' scheduling do not.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "xpl/platform/plat_threadpriority.h"

namespace {

TEST(PlatThreadPriority, ABatchThreadKeepsItsNiceValueAndLeavesTheOthersAlone) {
  const int mainPolicy = ::sched_getscheduler(0);
  bool set = false;
  int policy = -1, offsetBefore = 99, offsetAfter = 99;
  std::thread t([&] {
    offsetBefore = plat::currentThreadNiceOffset();
    set = plat::setCurrentThreadBatch();
    policy = ::sched_getscheduler(0);
    offsetAfter = plat::currentThreadNiceOffset();
  });
  t.join();
  ASSERT_TRUE(set);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(offsetAfter, offsetBefore);
  EXPECT_EQ(::sched_getscheduler(0), mainPolicy);
  // A thread started after it is scheduled as the process is.
  int later = -1;
  std::thread u([&] { later = ::sched_getscheduler(0); });
  u.join();
  EXPECT_EQ(later, mainPolicy);
}

// A pool is sized by the cores the thread may run on (taskset, a cpuset), not by the machine's.
TEST(PlatThreadPriority, SchedulableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(plat::schedulableCores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int one = -1, two = -1;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) == 0) one = plat::schedulableCores();
    for (int c = first + 1; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      CPU_SET(c, &set);
      if (::sched_setaffinity(0, sizeof set, &set) == 0) two = plat::schedulableCores();
      break;
    }
  });
  t.join();
  EXPECT_EQ(one, 1);
  if (CPU_COUNT(&all) > 1) {
    EXPECT_EQ(two, 2);
  }
  // The thread's mask was its own: the caller's is as it was.
  EXPECT_EQ(plat::schedulableCores(), CPU_COUNT(&all));
}

}  // namespace
