// tests/xpl/epa/epa_pulse_test.cpp — pulse lists, beats and the pulse thread's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Atomic because the pulse thread may count a beat while the test thread reads.
std::atomic<int> g_beats1{0}, g_beats7{0}, g_beats31{0}, g_after{0};
void beat1() { g_beats1.fetch_add(1); }
void beat7() { g_beats7.fetch_add(1); }
void beat31() { g_beats31.fetch_add(1); }
void alwaysRaises() { throw XPK_Exception("pulse_test", 1, "RuntimeError", "", "callback failed"); }
void afterTheFailure() { g_after.fetch_add(1); }
void nothing() {}

// Polls up to 500 times with 10 ms between, about five seconds, then checks once more after the
// last sleep. The condition is a plain function pointer, so a lambda passed here cannot capture
// anything.
bool eventually(bool (*cond)()) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Brings the thread manager up before the pulse and takes it down after it, because the pulse
// thread is one of the manager's threads.
class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    XPK_Testing_ResetProcessState();
    g_beats1 = g_beats7 = g_beats31 = g_after = 0;
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
    // The pulse thread waits at the closed start gate, so tests drive the beats themselves.
    EPA_Pulse::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    // The shutdown functions run before stopAll so that waiting threads are woken first; the pulse
    // and then the manager go only once the threads have been stopped.
    XPK_RunShutdownFunctions();
    EPA_ThreadManager::stopAll();
    EPA_Pulse::lifecycle(false, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
};

// Despite the names, the lists are expected to run every 8 and every 32 ticks. Counting starts at
// 0, so the very first tick runs all three.
TEST_F(Pulse, SixtyFourBeatsRunTheListsAtTheirTicks) {
  EPA_Pulse::add1Second(beat1);
  EPA_Pulse::add7Second(beat7);
  EPA_Pulse::add31Second(beat31);
  for (int i = 0; i < 64; ++i) EPA_Pulse::instance()->tick();
  EXPECT_EQ(g_beats1.load(), 64);
  EXPECT_EQ(g_beats7.load(), 8);   // ticks 0, 8, ..., 56
  EXPECT_EQ(g_beats31.load(), 2);  // ticks 0 and 32
}

TEST_F(Pulse, TheNinthRegistrationOfAListIsRefused) {
  const struct {
    void (*add)(EPA_Pulse::Callback);
    const char* message;
  } lists[] = {{EPA_Pulse::add1Second, "Too many functions on the 1 second list"},
               {EPA_Pulse::add7Second, "Too many functions on the 7 second list"},
               {EPA_Pulse::add31Second, "Too many functions on the 31 second list"}};
  for (const auto& list : lists) {
    // The same function is added over and over: repeats are accepted and each takes an entry, so
    // the list is full after kListEntries calls.
    for (int i = 0; i < EPA_Pulse::kListEntries; ++i) list.add(nothing);
    try {
      list.add(nothing);
      ADD_FAILURE() << "accepted: " << list.message;
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "RuntimeError");
      EXPECT_STREQ(e.getShow(), list.message);
    }
  }
}

TEST_F(Pulse, ARaisingCallbackDoesNotStopTheOthers) {
  // Registered ahead of the counting callback, so the count of 3 shows that each tick went on past
  // the exception.
  EPA_Pulse::add1Second(alwaysRaises);
  EPA_Pulse::add1Second(afterTheFailure);
  for (int i = 0; i < 3; ++i) EPA_Pulse::instance()->tick();
  EXPECT_EQ(g_after.load(), 3);
}

TEST_F(Pulse, ThePulseThreadBeatsAndAStopCutsItsWaitShort) {
  EPA_Pulse::add1Second(beat1);
  EPA_ThreadManager::openStartGate();
  // In the later revision opening the gate is not enough; the pulse has to be started explicitly
  // as well.
  if (XPK_IsLaterRevision()) EPA_Pulse::start();
  ASSERT_TRUE(eventually([] { return g_beats1.load() >= 1; }));
  // The thread is in its one-second wait now (or about to be): the stop must not wait it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Called before the clock is read, so the time measured below covers only stopAll.
  XPK_RunShutdownFunctions();
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  EXPECT_LT(plat::monotonicMs() - t0, 900);  // below the one-second wait
  int count = 0;
  EPA_ThreadManager::getThreadCount(&count, nullptr);
  EXPECT_EQ(count, 1);
}

// A plain TEST without the fixture, so no pulse is created. The ASSERT guards that precondition:
// an instance left by another test would make the registration succeed.
TEST(PulseWithout, RegisteringWithoutAPulseAsserts) {
  ASSERT_EQ(EPA_Pulse::instance(), nullptr);
  try {
    EPA_Pulse::add1Second(nothing);
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
}

}  // namespace
