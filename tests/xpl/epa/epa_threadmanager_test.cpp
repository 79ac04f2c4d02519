// tests/xpl/epa/epa_threadmanager_test.cpp — managed threads, the start gate, passports and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Waits up to 5 s for `cond`.
template <typename F>
bool eventually(F cond) {
  // 500 polls with a 10 ms sleep after each make up the 5 s. The condition is tested before the
  // sleep, so one that already holds costs no waiting.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change during the final 10 ms still counts.
  return cond();
}

// The main thread holds a slot of its own, so a manager with no started threads gives 1, not 0.
// That is why the tests wait for 1 to know their threads have ended.
int threadCount() {
  int n = 0;
  EPA_ThreadManager::getThreadCount(&n, nullptr);
  return n;
}

class ThreadManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the manager is made because some tests clear the process-wide running
    // flag, and the next test must not begin in a stopped process.
    XPK_Testing_ResetProcessState();
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    // stopAll raises when there is no manager, and a test may have taken the manager down itself,
    // so the instance is checked first.
    if (EPA_ThreadManager::instance() != nullptr) {
      EPA_ThreadManager::stopAll();
      EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    }
    XPK_Testing_ResetProcessState();
  }
};

// ---- Thread bodies ----

std::atomic<int> g_ran{0};
// The body returns at once, so each started thread adds exactly one to the counter and then gives
// its slot back.
void countRun(EPA_ThreadPassportImpl*, void*) { g_ran.fetch_add(1); }
void counterThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "worker_%i", countRun, nullptr); }

// Waits on its own semaphore with a shutdown handler, until the process stops.
std::atomic<int> g_waiting{0};
// The semaphore is declared outside the loop and so outlives each handler that refers to it. A
// wake while the process still runs leads to another round with a new handler; the body ends once
// XPK_IsRunning is false.
void waitForStop(EPA_ThreadPassportImpl*, void*) {
  XPK_Semaphore wake;
  while (XPK_IsRunning()) {
    EPA_ThreadPassport passport;
    EPA_ShutdownSemaphore handler(passport, wake);
    // Counted after the handler is registered, so a test that sees the expected number knows that
    // a stop can reach those threads.
    g_waiting.fetch_add(1);
    wake.wait();
    g_waiting.fetch_sub(1);
  }
}
void waiterThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "waiter_%i", waitForStop, nullptr); }

// Blocks on a shared semaphore that no handler wakes.
XPK_Semaphore* g_hold = nullptr;
// g_hold points to a semaphore local to the running test. It must be set before the thread gets
// here, and the test must see its threads end before that semaphore goes out of scope.
void holdOn(EPA_ThreadPassportImpl*, void*) { g_hold->wait(); }
void stuckThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "stuck_%i", holdOn, nullptr); }

TEST_F(ThreadManager, ThreadsWaitAtTheGateUntilItOpens) {
  // The counter is a global and keeps its value from earlier tests in the same process.
  g_ran = 0;
  EPA_ThreadManager::startThread(counterThread, nullptr);
  EPA_ThreadManager::startThread(counterThread, nullptr);
  int count = 0, limit = 0;
  EPA_ThreadManager::getThreadCount(&count, &limit);
  EXPECT_EQ(count, 3);  // the main thread's slot and the two named threads
  EXPECT_EQ(limit, XPK_IsServer() ? 256 : 128);
  // Gives the threads time to reach the gate; one that slipped past it would very probably have
  // counted within 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_ran.load(), 0);
  EPA_ThreadManager::openStartGate();
  // The body counts before the thread gives up its slot, so g_ran can be 2 while the table still
  // shows the threads. Both conditions are therefore awaited together.
  EXPECT_TRUE(eventually([] { return g_ran.load() == 2 && threadCount() == 1; }));
  // After the gate opened a new thread runs at once.
  EPA_ThreadManager::startThread(counterThread, nullptr);
  EXPECT_TRUE(eventually([] { return g_ran.load() == 3; }));
}

TEST_F(ThreadManager, StopWakesABlockedWaitWithinMilliseconds) {
  g_waiting = 0;
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(waiterThread, nullptr);
  EPA_ThreadManager::startThread(waiterThread, nullptr);
  ASSERT_TRUE(eventually([] { return g_waiting.load() == 2; }));
  // The flag must be down before stopAll wakes the threads: a waiter woken while XPK_IsRunning is
  // still true would go round its loop and wait again.
  XPK_RunShutdownFunctions();  // clears the running flag, as the stop sequence does
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  const int64_t took = plat::monotonicMs() - t0;
  // stopAll has waited for the slots to be given back, so the count is read once here, without
  // polling.
  EXPECT_EQ(threadCount(), 1);
  EXPECT_LT(took, 1000) << "stopAll took " << took << " ms";
}

TEST_F(ThreadManager, AWaitBegunAfterTheStopReturnsAtOnce) {
  XPK_RunShutdownFunctions();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // A plain std::thread has no passport, so one is built by hand. The thread record has to exist
    // before EPA_ThreadPassport is constructed, because that handle takes no argument and finds
    // its passport through the current thread.
    EPA_ThreadPassportImpl passport(nullptr, 7);
    XPK_ThreadGlobal record(false, &passport);
    EPA_ThreadPassport handle;
    XPK_Semaphore s;
    EPA_ShutdownSemaphore handler(handle, s);
    // Nothing in this test releases s and stopAll is not called, so a true result has to come from
    // registering the handler after the stop had begun. The 5000 ms is just the bound for a
    // failing run.
    returned = s.waitFor(5000);
  });
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(ThreadManager, StopWithNoThreadsReturnsAtOnce) {
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();
  EXPECT_LT(plat::monotonicMs() - t0, 500);
}

TEST_F(ThreadManager, ASecondHandlerOnOneThreadIsRefused) {
  std::string type;
  std::thread t([&] {
    EPA_ThreadPassportImpl passport(nullptr, 9);
    XPK_ThreadGlobal record(false, &passport);
    EPA_ThreadPassport handle;
    // Both semaphores are declared before the handlers, so they are destroyed after them and no
    // handler is left with a dead semaphore.
    XPK_Semaphore a, b;
    EPA_ShutdownSemaphore first(handle, a);
    // The exception is caught inside the thread, since one that leaves a std::thread function ends
    // the whole process. Its type is carried out in a string that is read after the join.
    try {
      EPA_ShutdownTimeout second(handle, b);
    } catch (const XPK_Exception& e) {
      type = e.getType();
    }
    EXPECT_TRUE(passport.hasShutdownHandler());  // the first stays registered
  });
  t.join();
  EXPECT_EQ(type, "AssertionError");
}

TEST_F(ThreadManager, FullTableRefusesUntilASlotIsFreed) {
  XPK_Semaphore hold;
  g_hold = &hold;
  EPA_ThreadManager::openStartGate();
  int limit = 0;
  EPA_ThreadManager::getThreadCount(nullptr, &limit);
  // The loop begins at 1 because the main thread already has a slot: with a limit of 128 it starts
  // 127 threads and the table is full.
  for (int i = 1; i < limit; ++i) EPA_ThreadManager::startThread(stuckThread, nullptr);
  EXPECT_EQ(threadCount(), limit);
  try {
    EPA_ThreadManager::startThread(stuckThread, nullptr);
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "ApplicationError");
    EXPECT_STREQ(e.getShow(), "Too many threads");
  }
  // One release lets exactly one of the blocked threads go, whichever it is, so the count settles
  // at limit - 1 and one start becomes possible again.
  hold.release(1);
  ASSERT_TRUE(eventually([&] { return threadCount() == limit - 1; }));
  EXPECT_NO_THROW(EPA_ThreadManager::startThread(stuckThread, nullptr));
  EXPECT_EQ(threadCount(), limit);
  // At most limit - 1 threads are waiting, so one release is left over and does no harm. The wait
  // that follows keeps hold alive until the last thread is out of it.
  hold.release(limit);
  EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
}

// The system refusing a thread gives the assertion error and the slot back, so the table does
// not shrink for the life of the process. The refusal: a default stack larger than the address
// space, which no mapping can give (set for the moment of one start only).
TEST_F(ThreadManager, ARefusedThreadCreationGivesItsSlotBack) {
  EPA_ThreadManager::openStartGate();
  g_ran = 0;
  const int before = threadCount();
  pthread_attr_t saved;
  // The default attributes belong to the whole process, so they are saved before the change and
  // put back after the one start.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 47), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool refused = false;
  // Holds the type of an unexpected exception, so that a failure message shows what was raised
  // instead of the assertion error.
  std::string other;
  try {
    EPA_ThreadManager::startThread(counterThread, nullptr);
  } catch (const XPK_AssertException&) {
    refused = true;
  } catch (const XPK_Exception& e) {
    other = e.getType();
  }
  // Restored before the checks below; with the huge default still in place the second start would
  // be refused as well.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_TRUE(refused) << other;
  EXPECT_EQ(threadCount(), before);
  // The slot is free again and the next start runs.
  EXPECT_NO_THROW(EPA_ThreadManager::startThread(counterThread, nullptr));
  EXPECT_TRUE(eventually([] { return g_ran.load() == 1; }));
}

TEST_F(ThreadManager, StopGivesUpAfterItsTimeLimitNamingTheThreads) {
  // Static, so that the lambda given as timeout action can reach it without a capture.
  static std::vector<std::string> s_named;
  s_named.clear();
  XPK_Semaphore hold;
  g_hold = &hold;
  // A short limit keeps the test quick: the stuck thread has no handler, so stopAll has to use up
  // the full 300 ms.
  EPA_ThreadManager::setStopTimeLimit(300);
  EPA_ThreadManager::setStopTimeoutAction([](const std::vector<std::string>& names) { s_named = names; });
  EPA_ThreadManager::startThread(stuckThread, nullptr);
  const int64_t t0 = plat::monotonicMs();
  EPA_ThreadManager::stopAll();  // opens the gate, then waits in vain
  const int64_t took = plat::monotonicMs() - t0;
  // The lower bound shows that stopAll did wait out its limit, the upper one that it then gave up
  // instead of waiting for the thread.
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 2000);
  ASSERT_EQ(s_named.size(), 1u);
  // rfind with position 0 compares just the start of the text, so the slot number after the
  // underscore may be any.
  EXPECT_EQ(s_named[0].rfind("stuck_", 0), 0u) << s_named[0];
  // TearDown calls stopAll again, which should run with the usual limit and without the action
  // that writes to s_named.
  EPA_ThreadManager::setStopTimeLimit(EPA_ThreadManager::kDefaultStopLimitMs);
  EPA_ThreadManager::setStopTimeoutAction(nullptr);
  // stopAll returned while the thread was still blocked on hold, so it is freed and awaited here
  // before hold is destroyed.
  hold.release(1);
  EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
}

// This body does not go through EPA_RunManagedThread, so it makes its own thread record and
// reports its end through threadEnded; the test waits for the slot which that call gives back.
void nameTooLong(EPA_ThreadPassportImpl* p) {
  XPK_ThreadGlobal record(false, p);
  std::string type;
  try {
    // The temporary string lives until the end of the full expression, so the pointer from c_str
    // stays valid for the whole call.
    p->setName(std::string(64, 'n').c_str());
  } catch (const XPK_Exception& e) {
    type = e.getType();
  }
  p->setName(type == "AssertionError" ? std::string(63, 'k').c_str() : "wrong");
  EPA_ThreadManager::threadEnded(p);
}

TEST_F(ThreadManager, ANameOf64CharactersIsRefusedAnd63Accepted) {
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(nameTooLong, nullptr);
  EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
}

std::string g_seenName;
// g_seenName is a plain string without a lock. The test reads it after the thread count has gone
// back to 1, when the body has finished writing.
void rememberName(EPA_ThreadPassportImpl* p, void*) {
  g_seenName = XPK_ThreadGlobal::current()->getName();
  EXPECT_EQ(EPA_ThreadPassport().get(), p);
  EXPECT_NE(p->lock(), XPK_DefaultLock());  // a lock of its own once named
}
void namedThread(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "pulse_%i", rememberName, nullptr); }

TEST_F(ThreadManager, TheNameCarriesTheSlot) {
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(namedThread, nullptr);
  ASSERT_TRUE(eventually([] { return threadCount() == 1; }));
  // The slot number replaces %i in the name. The first started thread gets slot 1.
  EXPECT_EQ(g_seenName, "pulse_1");
}

TEST_F(ThreadManager, FaultsInAManagedThreadEndOnlyThatThread) {
  // The pointer itself is volatile, so the compiler must load it and cannot assume it is null; the
  // target is volatile too, so the store is not dropped.
  static volatile int* volatile s_null = nullptr;
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(
      [](EPA_ThreadPassportImpl* p) {
        // The sanitizer attribute keeps the undefined behaviour check from reporting the null
        // store itself, so that the real memory fault reaches the thread's handling.
        EPA_RunManagedThread(
            p, "faulty_%i",
            [](EPA_ThreadPassportImpl*, void*) __attribute__((no_sanitize("undefined"))) { *s_null = 1; },
            nullptr);
      },
      nullptr);
  EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
  // The server wrote a crash dump beside the test program.
  std::string exe = plat::executablePath();
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // Both the prefix and the ending must match, so other files beside the program are left alone.
    if (name.rfind("epa_tests_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".dmp")
      std::filesystem::remove(entry.path());
  }
}

// ---- Shared storage through fake script hooks ----

struct FakeShared {
  // Entry name, then field name, then text: after publish has run with "a", entries["job"]["id"]
  // is "a".
  std::map<std::string, std::map<std::string, std::string>> entries;
};
struct FakeValue {
  std::string text;
};
// The manager handles storage and values as void pointers, and these functions cast them back to
// the fake types. The order of the lambdas must follow the members of the struct, since nothing
// names them here.
const EPA_PassportScriptHooks kFakeHooks = {
    [] { return static_cast<void*>(new FakeShared); },
    [] { return static_cast<void*>(new FakeShared); },
    [](void* o) { delete static_cast<FakeShared*>(o); },
    [](void* shared, const char* name) -> void* {
      // A missing entry gives null. A found one gives a newly allocated value which the caller
      // must delete, as the test does after collecting.
      auto& e = static_cast<FakeShared*>(shared)->entries;
      auto it = e.find(name);
      return it == e.end() ? nullptr : new FakeValue{it->second["id"]};
    },
    [](void* shared, const char* name, void* key, void* expected) {
      // Looks up with find, so a comparison never adds an entry; a missing entry or field counts
      // as no match.
      auto& e = static_cast<FakeShared*>(shared)->entries;
      auto it = e.find(name);
      if (it == e.end()) return false;
      auto item = it->second.find(static_cast<FakeValue*>(key)->text);
      return item != it->second.end() && item->second == static_cast<FakeValue*>(expected)->text;
    },
    [](void* shared, const char* name, void* value) {
      static_cast<FakeShared*>(shared)->entries[name]["id"] = static_cast<FakeValue*>(value)->text;
    },
};

std::atomic<int> g_published{0};
// The value is written before the counter goes up, so a test that sees 2 finds both values in
// place. The thread then blocks to keep its storage alive while the test works on it.
void publish(EPA_ThreadPassportImpl* p, void* arg) {
  static_cast<FakeShared*>(p->sharedStorage())->entries["job"]["id"] = static_cast<const char*>(arg);
  g_published.fetch_add(1);
  g_hold->wait();
}
void publisher(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "pub_%i", publish, p->startArgument()); }

TEST_F(ThreadManager, SharedValuesAreCollectedAndSetAcrossThreads) {
  // The fixture has already made a manager without hooks. It is taken down and made again so that
  // the new one starts with the fake hooks in place.
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  EPA_SetPassportScriptHooks(&kFakeHooks);
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  XPK_Semaphore hold;
  g_hold = &hold;
  g_published = 0;
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(publisher, const_cast<char*>("a"));
  EPA_ThreadManager::startThread(publisher, const_cast<char*>("b"));
  ASSERT_TRUE(eventually([] { return g_published.load() == 2; }));

  std::vector<void*> none;
  EPA_ThreadManager::collectSharedValue(none, "nothing");
  EXPECT_TRUE(none.empty());

  FakeValue key{"id"}, expected{"b"}, value{"c"};
  // Each thread's own "job" is compared first: the thread holding "a" does not match and keeps its
  // value, the one holding "b" matches and gets "c".
  EPA_ThreadManager::setSharedValueWhere("job", &key, &expected, "job", &value);
  std::vector<void*> found;
  EPA_ThreadManager::collectSharedValue(found, "job");
  std::vector<std::string> texts;
  for (void* v : found) {
    texts.push_back(static_cast<FakeValue*>(v)->text);
    delete static_cast<FakeValue*>(v);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "c"}));  // slot order; only b matched
  hold.release(2);
  EXPECT_TRUE(eventually([] { return threadCount() == 1; }));
  // The manager goes first and the hooks after it, the reverse of the setup. TearDown then finds
  // no instance and skips its stopAll.
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  EPA_SetPassportScriptHooks(nullptr);
}

// Uses no fixture, so no manager is made; the first check makes sure that none was left over by an
// earlier test.
TEST(ThreadManagerMissing, EveryOperationRaisesWithoutAManager) {
  ASSERT_EQ(EPA_ThreadManager::instance(), nullptr);
  EXPECT_THROW(EPA_ThreadManager::startThread(counterThread, nullptr), XPK_AssertException);
  EXPECT_THROW(EPA_ThreadManager::openStartGate(), XPK_AssertException);
  EXPECT_THROW(EPA_ThreadManager::stopAll(), XPK_AssertException);
  try {
    EPA_ThreadPassport p;
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "DevelopmentError");
    EXPECT_STREQ(e.getShow(), "Thread passport is not available.");
  }
}

TEST(ThreadLifecycle, ShutdownStopsAndJoinsEveryManagedThread) {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  EPA_ThreadManager::registerLifecycle();
  EPA_ThreadShutdown::registerLifecycle();
  EPA_LifeCycleControl::startup();
  // The manager was registered first but is started second, so the start order does not follow the
  // order of registration.
  EXPECT_EQ(EPA_LifeCycle_StartedNames(), (std::vector<std::string>{"EPA_ThreadShutdown", "EPA_ThreadManager"}));
  g_waiting = 0;
  EPA_ThreadManager::startThread(waiterThread, nullptr);
  EPA_ThreadManager::startThread(waiterThread, nullptr);
  EXPECT_EQ(g_waiting.load(), 0);  // held at the gate
  EPA_LifeCycleControl::releaseThreads();
  ASSERT_TRUE(eventually([] { return g_waiting.load() == 2; }));
  // The waiters leave their loop when the running flag is down and their semaphore is woken, so
  // shutdown has to do both before it can remove the manager.
  EPA_LifeCycleControl::shutdown();
  EXPECT_EQ(g_waiting.load(), 0);
  EXPECT_EQ(EPA_ThreadManager::instance(), nullptr);
  EXPECT_EQ(EPA_ShutdownHandler::first(), nullptr);
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
}

}  // namespace
