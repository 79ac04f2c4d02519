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
  const int all = qvtest::schedulableCoreCount();
  ASSERT_GT(all, 0);
  EXPECT_EQ(plat::schedulableCores(), all);
  EXPECT_EQ(qvtest::onFirstCores(1, plat::schedulableCores), 1);
  if (all > 1) {
    EXPECT_EQ(qvtest::onFirstCores(2, plat::schedulableCores), 2);
  }
  // The thread's mask was its own: the caller's is as it was.
  EXPECT_EQ(plat::schedulableCores(), all);
}

}  // namespace
