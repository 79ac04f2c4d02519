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

}  // namespace
