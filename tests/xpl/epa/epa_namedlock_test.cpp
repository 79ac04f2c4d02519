// tests/xpl/epa/epa_namedlock_test.cpp — named locks: exclusive and shared holders, all or
// nothing, claims, nested requests, recursion and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_namedlock.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using NlClock = std::chrono::steady_clock;

// A thread with its own record, as the system's threads have; an exception's type is kept.
std::thread nlThread(std::function<void()> body, std::string* raised = nullptr) {
  return std::thread([body, raised] {
    XPK_ThreadGlobal record(false, nullptr);
    try {
      body();
    } catch (const XPK_Exception& e) {
      if (raised != nullptr) *raised = e.getType();
    }
  });
}

// Waits until `done` holds, at most `seconds`.
bool nlEventually(const std::function<bool()>& done, double seconds = 5) {
  const auto end = NlClock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (NlClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void nlPause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class EpaNamedLock : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_LATER();  // the agent's and the remote scanner's table
    XPK_Testing_ResetProcessState();
    EPA_NamedLock_Lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    // A test that failed half-way must not leave threads waiting: the stop wakes them.
    XPK_RunShutdownFunctions();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    EPA_NamedLock_Lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
  std::vector<std::thread> threads;
};

// 1. Exclusive holders of one name run one at a time.
TEST_F(EpaNamedLock, ExclusiveHoldersSerialise) {
  std::atomic<int> inside{0}, most{0}, done{0};
  for (int i = 0; i < 3; ++i)
    threads.push_back(nlThread([&] {
      EPA_NamedLock lock;
      lock.addText("scan", "vol1", EPA_NamedLock::kExclusive);
      lock.lock();
      const int now = ++inside;
      if (now > most) most = now;
      nlPause(30);
      --inside;
      lock.unlock();
      ++done;
    }));
  ASSERT_TRUE(nlEventually([&] { return done == 3; }));
  EXPECT_EQ(most, 1);
}

// 2. Shared holders proceed together.
TEST_F(EpaNamedLock, SharedHoldersProceedTogether) {
  std::atomic<int> inside{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    threads.push_back(nlThread([&] {
      EPA_NamedLock lock;
      lock.addText("scan", "vol1", EPA_NamedLock::kShared);
      lock.lock();
      ++inside;
      while (!release) nlPause(1);
      ++done;
    }));  // the destructor unlocks
  EXPECT_TRUE(nlEventually([&] { return inside == 4; }));
  release = true;
  ASSERT_TRUE(nlEventually([&] { return done == 4; }));
}

// 3. An exclusive request waits for the shared holders and, while it waits, keeps new shared
//    requests out; they get in after it.
TEST_F(EpaNamedLock, ExclusiveWaitsForSharedThenBlocksNewOnes) {
  std::atomic<int> step{0};
  std::vector<std::string> order;
  std::mutex orderLock;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(orderLock);
    order.push_back(what);
  };
  EPA_NamedLock first;
  first.addText("g", "n", EPA_NamedLock::kShared);
  first.lock();
  std::atomic<bool> exclusiveIn{false}, exclusiveRelease{false};
  threads.push_back(nlThread([&] {
    EPA_NamedLock lock;
    lock.addText("g", "n", EPA_NamedLock::kExclusive);
    lock.lock();
    note("exclusive");
    exclusiveIn = true;
    while (!exclusiveRelease) nlPause(1);
  }));
  nlPause(120);  // the exclusive request has claimed the name
  EXPECT_FALSE(exclusiveIn);
  std::atomic<bool> lateIn{false};
  threads.push_back(nlThread([&] {
    EPA_NamedLock lock;
    lock.addText("g", "n", EPA_NamedLock::kShared);
    lock.lock();
    note("late shared");
    lateIn = true;
  }));
  nlPause(120);
  EXPECT_FALSE(lateIn);  // blocked by the claim, though only a shared holder holds the name
  first.unlock();
  ASSERT_TRUE(nlEventually([&] { return exclusiveIn.load(); }));
  nlPause(60);
  EXPECT_FALSE(lateIn);
  exclusiveRelease = true;
  ASSERT_TRUE(nlEventually([&] { return lateIn.load(); }));
  std::lock_guard<std::mutex> hold(orderLock);
  EXPECT_EQ(order, (std::vector<std::string>{"exclusive", "late shared"}));
  (void)step;
}

// 4. A holder of A and B, with B busy, holds neither while it waits, then both.
TEST_F(EpaNamedLock, AllOrNothing) {
  EPA_NamedLock busy;
  busy.addText("g", "B", EPA_NamedLock::kExclusive);
  busy.lock();
  std::atomic<bool> both{false};
  EPA_NamedLock pair;
  pair.addText("g", "A", EPA_NamedLock::kExclusive);
  pair.addText("g", "B", EPA_NamedLock::kExclusive);
  threads.push_back(nlThread([&] {
    pair.lock();
    both = true;
  }));
  nlPause(120);
  EXPECT_FALSE(both);
  EXPECT_FALSE(pair.isLocked());
  // A is not held: a thread that holds a name of its own takes it past the mere claim.
  EPA_NamedLock other;
  other.addText("g", "A", EPA_NamedLock::kShared);
  other.lock();  // this thread holds B
  other.unlock();
  busy.unlock();
  ASSERT_TRUE(nlEventually([&] { return both.load(); }));
  EXPECT_TRUE(pair.isLocked());
  threads.back().join();
  pair.unlock();
}

// 5. A stop wakes a waiting lock at once; it raises SystemExit instead of returning unheld.
TEST_F(EpaNamedLock, StopWakesAWaitingLock) {
  EPA_NamedLock holder;
  holder.addText("g", "n", EPA_NamedLock::kExclusive);
  holder.lock();
  std::string raised;
  std::atomic<bool> returned{false};
  std::atomic<int64_t> endedNs{0};
  threads.push_back(nlThread(
      [&] {
        EPA_NamedLock waiter;
        waiter.addText("g", "n", EPA_NamedLock::kExclusive);
        try {
          waiter.lock();
          returned = true;
        } catch (...) {
          endedNs = NlClock::now().time_since_epoch().count();
          throw;
        }
      },
      &raised));
  nlPause(400);  // the waits have grown to 200 ms
  const auto stopAt = NlClock::now();
  XPK_RunShutdownFunctions();
  threads.back().join();
  EXPECT_FALSE(returned);
  EXPECT_EQ(raised, "SystemExit");
  const auto waited = std::chrono::nanoseconds(endedNs.load()) - stopAt.time_since_epoch();
  // Below the 200 ms poll, so the stop woke it, with room for a loaded machine's scheduling.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 190);
  // After a stop a lock does not wait at all.
  EPA_NamedLock late;
  late.addText("g", "other", EPA_NamedLock::kExclusive);
  EXPECT_THROW(late.lock(), XPK_Exception);
}

// 6. Nested requests that used to wait for ever on each other's claims finish:
//    6.1 B holds Y; A asks for X and Y (claims X, waits for Y); B, still holding Y, asks for X.
//    6.2 A holds W and asks for X and Y; B holds Y and asks for X.
TEST_F(EpaNamedLock, NestedRequestsFinish) {
  for (bool aHoldsW : {false, true}) {
    SCOPED_TRACE(aHoldsW ? "6.2" : "6.1");
    std::atomic<bool> bHoldsY{false}, aDone{false}, bDone{false};
    std::string aRaised, bRaised;
    threads.push_back(nlThread(
        [&] {
          EPA_NamedLock y;
          y.addText("n", "Y", EPA_NamedLock::kExclusive);
          y.lock();
          bHoldsY = true;
          nlPause(150);  // A claims X meanwhile
          EPA_NamedLock x;
          x.addText("n", "X", EPA_NamedLock::kExclusive);
          x.lock();
          bDone = true;
        },
        &bRaised));
    ASSERT_TRUE(nlEventually([&] { return bHoldsY.load(); }));
    threads.push_back(nlThread(
        [&] {
          EPA_NamedLock w;
          if (aHoldsW) {
            w.addText("n", "W", EPA_NamedLock::kExclusive);
            w.lock();
          }
          EPA_NamedLock xy;
          xy.addText("n", "X", EPA_NamedLock::kExclusive);
          xy.addText("n", "Y", EPA_NamedLock::kExclusive);
          xy.lock();
          aDone = true;
        },
        &aRaised));
    EXPECT_TRUE(nlEventually([&] { return aDone && bDone; }));
    if (!(aDone && bDone)) return;  // TearDown's stop ends the waits
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(aRaised, "");
    EXPECT_EQ(bRaised, "");
  }
}

// 7. A request for a name the thread holds exclusively could never be granted: it raises, in
//    either mode, and the name stays held by the first holder.
TEST_F(EpaNamedLock, RecursiveRequestsRaise) {
  EPA_NamedLock first;
  first.addText("g", "n", EPA_NamedLock::kExclusive);
  first.lock();
  for (int mode : {EPA_NamedLock::kShared, EPA_NamedLock::kExclusive}) {
    EPA_NamedLock second;
    second.addText("g", "free", EPA_NamedLock::kExclusive);
    second.addText("g", "n", mode);
    try {
      second.lock();
      ADD_FAILURE() << "no exception";
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "RuntimeError");
      EXPECT_STREQ(e.getShow(), "Recursive Named Locks are not allowed");
    }
    EXPECT_FALSE(second.isLocked());
  }
  // "free" was claimed in the refused attempt and is free again; "n" is still held.
  std::atomic<bool> gotFree{false}, gotN{false};
  threads.push_back(nlThread([&] {
    EPA_NamedLock lock;
    lock.addText("g", "free", EPA_NamedLock::kExclusive);
    lock.lock();
    gotFree = true;
    EPA_NamedLock n;
    n.addText("g", "n", EPA_NamedLock::kShared);
    n.lock();
    gotN = true;
  }));
  ASSERT_TRUE(nlEventually([&] { return gotFree.load(); }));
  nlPause(80);
  EXPECT_FALSE(gotN);
  first.unlock();
  ASSERT_TRUE(nlEventually([&] { return gotN.load(); }));
}

// 8. Limits and misuse.
TEST_F(EpaNamedLock, LimitsAndMisuse) {
  EPA_NamedLock lock;
  for (int i = 0; i < 32; ++i) lock.add("g", std::to_string(i), i % 2);
  try {
    lock.add("g", "32", 0);
    ADD_FAILURE() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "RuntimeError");
    EXPECT_STREQ(e.getShow(), "Too many named locks");
  }
  EXPECT_EQ(lock.getCount(), 32);
  EXPECT_EQ(lock.getName(5), "g:5");
  lock.lock();
  lock.lock();  // held already: nothing
  lock.unlock();
  lock.unlock();
  // Before the table exists a lock is a development error, not a crash.
  EPA_NamedLock_Lifecycle(false, nullptr, nullptr);
  EPA_NamedLock early;
  early.addText("g", "n", 0);
  try {
    early.lock();
    ADD_FAILURE() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
  EPA_NamedLock_Lifecycle(true, nullptr, nullptr);
}

}  // namespace
