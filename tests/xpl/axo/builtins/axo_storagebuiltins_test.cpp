// tests/xpl/axo/builtins/axo_storagebuiltins_test.cpp — the storage builtin functions over the process
// and thread stores, the timeout object's sleeps and the script clock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/builtins/axo_scriptclock.h"
#include "xpl/axo/builtins/axo_storagebuiltins.h"
#include "xpl/axo/builtins/axo_timeout.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

AXO_Object Builtin(AXO_BridgeFunction fn, std::initializer_list<AXO_Object> args) {
  AXO_Object r;
  AXO_Tuple t = T(args);
  fn(r, t, AXO_Dictionary());
  return r;
}

template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    XPK_Testing_ResetProcessState();
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    EPA_ThreadManager::stopAll();
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    AXO_Globals::lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
};

// Marked texts take their translation from the thread store's "language" dictionary; ids
// without one are recorded in "language_missing" only when that global exists.
TEST_F(Storage, MarkedTextsTranslateFromTheThreadStore) {
  const std::string marker = "\xF4\x8F\xBF\xBA";  // U+10FFFA
  auto translate = [](const AXO_Object& text) {
    AXO_Object r;
    text->translateValue(r);
    return Str(r);
  };
  auto dictOf = [](const char* literal) {
    AXO_Object d;
    AXO_Object_FromText(literal, d, false, false);
    return d;
  };
  AXO_GlobalsImpl& store = AXO_Globals::threadStore();
  const AXO_Object text = S(marker + "Greeting,Hello]!");
  // Nothing stored: the default, and nothing recorded without "language_missing".
  EXPECT_EQ(translate(text), "Hello!");
  EXPECT_FALSE(store.exists(S("language_missing")));
  // With "language_missing": the miss is recorded (id lower-cased, default text).
  Builtin(AXO_Builtin_thread_set, {S("language_missing"), dictOf("{}")});
  EXPECT_EQ(translate(text), "Hello!");
  EXPECT_EQ(translate(S("a " + marker + "Bye] b")), "a bye b");  // no default: the id
  EXPECT_EQ(translate(S(marker + "num,123]")), "123");              // no letter: not recorded
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_thread_get, {S("language_missing")})), "{'bye': 'bye', 'greeting': 'Hello'}");
  // A stored translation wins and is not recorded as missing.
  Builtin(AXO_Builtin_thread_set, {S("language"), dictOf("{'greeting': 'Hallo'}")});
  Builtin(AXO_Builtin_thread_set, {S("language_missing"), dictOf("{}")});
  EXPECT_EQ(translate(text), "Hallo!");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_thread_get, {S("language_missing")})), "{}");
  // The process store is not the thread's: a "language" there changes nothing.
  AXO_Globals::set("language", dictOf("{'greeting': 'Salut'}"));
  EXPECT_EQ(translate(text), "Hallo!");
}

TEST_F(Storage, GlobalBuiltins) {
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_set, {S("x"), I(1)})), "1");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_get, {S("x")})), "1");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_set, {S("x")})), "None");  // no value: deletes
  EXPECT_RAISES(Builtin(AXO_Builtin_global_get, {S("x")}), "RuntimeError",
                XPK_EditionText("There is no global variable $name", "There is no global variable %(name)s"));
  auto r = Catch([&] { Builtin(AXO_Builtin_global_get, {S("x")}); });
  EXPECT_NE(r.text.find("There is no global variable x"), std::string::npos) << r.text;
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_get, {S("x"), I(0)})), "0");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_delete, {S("x"), I(5)})), "5");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_delete, {S("x")})), "None");
  Builtin(AXO_Builtin_global_set, {S("y"), S("v")});
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_delete, {S("y"), I(5)})), "'v'");

  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_execute, {S("inc"), S("c")})), "1");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_execute, {S("no_such"), S("c")})), "None");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_execute, {S("list_append"), S("l"), I(2)})), "None");

  EXPECT_RAISES(Builtin(AXO_Builtin_global_qempty, {S("never")}), "KeyError", XPK_EditionText("$key", "%(key)s"));
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_qpush, {S("q"), S("job")})), "None");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_qempty, {S("q")})), "0");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_qpop, {S("q")})), "'job'");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_qempty, {S("q")})), "1");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_global_qpop, {S("q")})), "None");

  AXO_Object names = Builtin(AXO_Builtin_global_get, {});
  EXPECT_TRUE(AXO_Object_Contains(names, S("c")));
  EXPECT_TRUE(AXO_Object_Contains(names, S("q")));
  EXPECT_FALSE(AXO_Object_Contains(names, S("x")));

  auto count = Catch([&] { Builtin(AXO_Builtin_global_set, {}); });
  EXPECT_EQ(count.type, "TypeError");
}

// Each worker publishes {"id": <its letter>} in its own storage, proves it cannot see the main
// thread's variable, then waits and reads what was set into it from outside.
// Results are kept in plain atomics: pool memory a worker allocates must not outlive the test.
XPK_Semaphore* g_hold = nullptr;
std::atomic<int> g_published{0};
std::atomic<bool> g_hiddenOk{false};
std::atomic<int64_t> g_flag[2] = {-1, -1};

void publish(EPA_ThreadPassportImpl*, void* arg) {
  const char* id = static_cast<const char*>(arg);
  AXO_Dictionary job;
  job.set("id", S(id));
  Builtin(AXO_Builtin_thread_set, {S("job"), job.getObject()});
  auto hidden = Catch([&] { Builtin(AXO_Builtin_thread_get, {S("mine")}); });
  if (id[0] == 'a') g_hiddenOk = hidden.show == "There is no thread variable $name";
  g_published.fetch_add(1);
  g_hold->wait();
  g_flag[id[0] - 'a'] = Builtin(AXO_Builtin_thread_get, {S("flag"), I(0)})->__int__();
}
void publisher(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "pub_%i", publish, p->startArgument()); }

TEST_F(Storage, ThreadStoresArePrivateButReachableAcrossPassports) {
  QV_REQUIRE_SERVER();
  Builtin(AXO_Builtin_thread_set, {S("mine"), I(1)});
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_thread_get, {S("mine")})), "1");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_thread_execute, {S("inc"), S("mine")})), "2");
  EXPECT_FALSE(AXO_Globals::exists("mine"));  // not the process store

  XPK_Semaphore hold;
  g_hold = &hold;
  g_published = 0;
  g_hiddenOk = false;
  g_flag[0] = g_flag[1] = -1;
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(publisher, const_cast<char*>("a"));
  EPA_ThreadManager::startThread(publisher, const_cast<char*>("b"));
  ASSERT_TRUE(eventually([] { return g_published.load() == 2; }));
  EXPECT_TRUE(g_hiddenOk.load());

  AXO_Object all = Builtin(AXO_Builtin_get_value_from_shared_storage_on_all_passports, {S("job")});
  EXPECT_EQ(Repr(all), "[{'id': 'a'}, {'id': 'b'}]");  // slot order; the main thread holds none
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_get_value_from_shared_storage_on_all_passports, {S("mine")})), "[2]");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_set_value_into_shared_storage_where, {S("job"), S("id"), S("b"), S("flag"), I(7)})),
            "None");
  hold.release(2);
  ASSERT_TRUE(eventually([] { return g_flag[0].load() >= 0 && g_flag[1].load() >= 0; }));
  EXPECT_EQ(g_flag[0].load(), 0);
  EXPECT_EQ(g_flag[1].load(), 7);

  Builtin(AXO_Builtin_thread_set, {S("mine")});
  EXPECT_RAISES(Builtin(AXO_Builtin_thread_get, {S("mine")}), "RuntimeError", "There is no thread variable $name");
  EXPECT_EQ(Repr(Builtin(AXO_Builtin_thread_delete, {S("mine"), I(3)})), "3");
}

// ---- Timeout objects ----

void Sleep(const AXO_Object& timeout, int ms) {
  AXO_Object method, r;
  timeout->__getattr__(method, S("sleep"), 0);
  AXO_Tuple args = T({I(ms)});
  method->__call__(r, args, AXO_Dictionary());
  EXPECT_EQ(Repr(r), "None");
}

int64_t TimedSleep(const AXO_Object& timeout, int ms) {
  int64_t t0 = plat::monotonicMs();
  Sleep(timeout, ms);
  return plat::monotonicMs() - t0;
}

TEST_F(Storage, ShortAndNegativeSleepsEndOnTime) {
  AXO_Object t;
  AXO_Timeout_New(t);
  EXPECT_LT(TimedSleep(t, 0), 500);
  EXPECT_LT(TimedSleep(t, -1000000), 500);  // counts as 0, never unbounded
  EXPECT_GE(TimedSleep(t, 30), 29);
  auto wrong = Catch([&] {
    AXO_Object m;
    t->__getattr__(m, S("nap"), 0);
  });
  EXPECT_TRUE(wrong.raised);
  if (XPK_IsServer()) { EXPECT_EQ(wrong.type, "AttributeNotFoundException"); }
  auto noArg = Catch([&] {
    AXO_Object m, r;
    t->__getattr__(m, S("sleep"), 0);
    AXO_Tuple none;
    m->__call__(r, none, AXO_Dictionary());
  });
  EXPECT_EQ(noArg.type, "TypeError");
}

std::atomic<bool> g_sleeping{false};
std::atomic<int64_t> g_slept{-1};
std::atomic<int64_t> g_wokeAt{-1};
void sleepFive(EPA_ThreadPassportImpl*, void*) {
  AXO_Object t;
  AXO_Timeout_New(t);
  g_sleeping = true;
  g_slept = TimedSleep(t, 5000);
  g_wokeAt = plat::monotonicMs();
}
void sleeper(EPA_ThreadPassportImpl* p) { EPA_RunManagedThread(p, "sleep_%i", sleepFive, nullptr); }

// A stop ends a long sleep promptly: measured here the sleeper wakes within about 1 ms of the
// stop (through its shutdown handler) and a thread without one within one 20 ms slice. The bound
// is 1 s, far below the 5 s sleep, so it still proves the sleep was cut while a loaded 2-core
// machine (where a wake was seen to take 111 ms) cannot fail it.
constexpr int64_t kStopPromiseMs = 1000;

TEST_F(Storage, AStopCutsAFiveSecondSleepShort) {
  g_sleeping = false;
  g_slept = -1;
  g_wokeAt = -1;
  EPA_ThreadManager::openStartGate();
  EPA_ThreadManager::startThread(sleeper, nullptr);
  ASSERT_TRUE(eventually([] { return g_sleeping.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the wait
  const int64_t t0 = plat::monotonicMs();
  XPK_RunShutdownFunctions();
  EPA_ThreadManager::stopAll();
  ASSERT_GE(g_wokeAt.load(), 0);
  EXPECT_LT(g_wokeAt.load() - t0, kStopPromiseMs) << "woke " << g_wokeAt.load() - t0 << " ms after the stop";
  EXPECT_GE(g_slept.load(), 0);
  EXPECT_LT(g_slept.load(), 1000);
}

// The main thread's passport has no handler the stop fires, and a plain thread has no passport:
// both still wake within the promise.
TEST_F(Storage, AStopCutsALongSleepOnTheMainThreadAndWithoutAPassport) {
  for (bool mainThread : {true, false}) {
    SCOPED_TRACE(mainThread ? "main thread" : "thread without a passport");
    XPK_Testing_ResetProcessState();
    std::atomic<int64_t> stoppedAt{-1}, wokeAt{-1};
    std::atomic<bool> asleep{false};
    auto sleepLong = [&] {
      AXO_Object t;
      AXO_Timeout_New(t);
      asleep = true;
      TimedSleep(t, 5000);
      wokeAt = plat::monotonicMs();
    };
    auto stopSoon = [&] {
      while (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stoppedAt = plat::monotonicMs();
      XPK_RunShutdownFunctions();
    };
    if (mainThread) {
      std::thread stopper(stopSoon);
      sleepLong();
      stopper.join();
    } else {
      std::thread plain(sleepLong);
      stopSoon();
      plain.join();
    }
    ASSERT_GE(stoppedAt.load(), 0);
    EXPECT_LT(wokeAt.load() - stoppedAt.load(), kStopPromiseMs);
  }
}

TEST_F(Storage, ScriptClockWarpAndLock) {
  QV_REQUIRE_SERVER();
  AXO_Dictionary nowarp;
  nowarp.set("nowarp", AXO_Object(AXO_False()));  // its value does not matter
  AXO_Object none;
  auto near = [](int64_t t) { return std::llabs(t - plat::unixTime()) <= 2; };

  EXPECT_TRUE(near(EPA_GetScriptTime(nullptr, none)));
  EXPECT_TRUE(near(EPA_GetScriptTime(nullptr, nowarp.getObject())));

  AXO_Globals::set("__timewarp", I(0));
  int64_t out = -1;
  EXPECT_EQ(EPA_GetScriptTime(&out, none), 0);
  EXPECT_EQ(out, 0);
  EXPECT_TRUE(near(EPA_GetScriptTime(nullptr, nowarp.getObject())));  // warp ignored
  AXO_Globals::set("__timewarp", I(86400));
  EXPECT_EQ(EPA_GetScriptTime(nullptr, AXO_Dictionary().getObject()), 86400);

  const int64_t future = plat::unixTime() + 100000;
  AXO_Globals::set("__timelock", I(future));
  EXPECT_EQ(EPA_GetScriptTime(nullptr, nowarp.getObject()), future);
  EXPECT_EQ(EPA_GetScriptTime(nullptr, none), 86400);  // the lock only bounds the real time
  AXO_Globals::set("__timelock", I(1000));
  EXPECT_TRUE(near(EPA_GetScriptTime(nullptr, nowarp.getObject())));
}

}  // namespace
