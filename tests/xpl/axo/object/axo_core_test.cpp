// tests/xpl/axo/object/axo_core_test.cpp — the server exception's dictionary and the 8-thread stress of
// counted containers.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

// Traces two values, throws an exception that names them, and reads everything back from the
// dictionary attached to it.
TEST(AxoExceptionDictionary, ServerExceptionCarriesItsDictionary) {
  QV_REQUIRE_SERVER();
  AXO_ObjectModel_Start();
  try {
    XPK_Trace trace;
    // The two trace calls take their arguments in opposite order: name then value for a string,
    // value then name for a number.
    XPK_ThreadGlobal::traceString("host", "alpha");
    XPK_ThreadGlobal::traceNumber(42, "port");
    // The third-last argument gives the type, "host,port" lists the traced names, and the message
    // keeps its $host and $port placeholders; the dictionary stores it unexpanded.
    throw XPK_Exception("axo_core_test", 31, "SocketError", "host,port", "Cannot reach $host:$port");
  } catch (const XPK_Exception& e) {
    // Has to stop the test on null, since the lines below read through this pointer.
    ASSERT_NE(e.scriptObject(), nullptr);
    AXO_Object d(static_cast<AXO_Type*>(e.scriptObject()));
    AXO_Dictionary details(d);
    EXPECT_EQ(Str(details.get("__file")), "axo_core_test");
    EXPECT_EQ(details.get("__line")->__int__(), 31);
    EXPECT_EQ(Str(details.get("__type")), "SocketError");
    EXPECT_EQ(Str(details.get("__list")), "host,port");
    EXPECT_EQ(Str(details.get("__show")), "Cannot reach $host:$port");
    AXO_Dictionary strings(details.get("__strings"));
    EXPECT_EQ(Str(strings.get("host")), "alpha");
    // File and line appear twice: as __file and __line, and among the traced values as cpp_file
    // and src_line.
    EXPECT_EQ(Str(strings.get("cpp_file")), "axo_core_test");
    AXO_Dictionary numbers(details.get("__numbers"));
    EXPECT_EQ(numbers.get("port")->__int__(), 42);
    EXPECT_EQ(numbers.get("src_line")->__int__(), 31);
    EXPECT_EQ(AXO_List_Size(details.get("axostack")), 0);
    // Copies of the exception share the one dictionary.
    XPK_Exception copy(e);
    EXPECT_EQ(copy.scriptObject(), e.scriptObject());
  }
}

TEST(AxoExceptionDictionary, ArgumentParserFailureShowsItsValues) {
  QV_REQUIRE_SERVER();
  try {
    // In "s|ooo" the part before the bar is required, one string here, and the three after it are
    // optional. An empty tuple therefore gives requires 1 and given 0.
    AXO_Tuple_CheckArgs(T({}), "s|ooo", "open");
    FAIL();
  } catch (const XPK_Exception& e) {
    AXO_Dictionary details(AXO_Object(static_cast<AXO_Type*>(e.scriptObject())));
    EXPECT_EQ(Str(details.get("__type")), "TypeError");
    EXPECT_EQ(Str(details.get("__show")), "$name requires $requires arguments, $given given");
    AXO_Dictionary numbers(details.get("__numbers"));
    EXPECT_EQ(numbers.get("requires")->__int__(), 1);
    EXPECT_EQ(numbers.get("given")->__int__(), 0);
  }
}

// In the later revision the exception carries no dictionary, so code that reads scriptObject must
// accept null.
TEST(AxoExceptionDictionary, LaterRevisionBuildsNone) {
  QV_REQUIRE_LATER();
  XPK_Exception e("f", 1, "RuntimeError", "", "x");
  EXPECT_EQ(e.scriptObject(), nullptr);
}

// 8 threads build nested containers, share some of them through one common list and drop
// everything; the counts of the shared values come back to where they started and the sanitizer
// build finds no leak.
TEST(AxoStress, NestedContainersFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  AXO_Object sharedString = S("shared value");
  AXO_Dictionary sharedDict;
  sharedDict.set(S("k"), sharedString);
  // Taken after the string was stored in sharedDict, so the baseline includes the dictionary's own
  // reference as well as the local holder's.
  const int32_t stringCount = sharedString->refCount();
  const int32_t dictCount = sharedDict.dict()->refCount();
  std::atomic<int> failures{0};
  auto work = [&](int seed) {
    // Each thread has its own record, declared outside the loop so that it outlives the containers
    // of every round.
    auto record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      AXO_Dictionary d;
      AXO_List l;
      for (int i = 0; i < 20; ++i) {
        // Each tuple holds both shared objects, so the threads raise and lower the same two counts
        // 8 × 300 × 20 = 48000 times over. A lost update would show in the final comparison.
        AXO_Tuple t = T({I(seed * 1000 + i), sharedString, sharedDict.getObject()});
        l.append(t.getObject());
        // The same list goes under 20 different keys, so dropping d must release it 20 times while
        // l still holds it.
        d.set(I(i + 1000), l.getObject());
      }
      AXO_Object copy;
      d.dict()->__copy__(copy);
      std::string text;
      AXO_Object_ToString(l.getObject(), text);
      // Failures are counted atomically in the threads and asserted once after the join.
      if (text.find("shared value") == std::string::npos) ++failures;
      Call(l.getObject(), "sort");
      // A structure that contains itself is ended by clear.
      AXO_List cycle;
      // The list now holds a reference to itself, so its count could not reach zero by dropping
      // the holder; clear breaks the loop.
      cycle.append(cycle.getObject());
      cycle.append(L({I(seed), S("own")}).getObject());  // clear reaches items: only our own
      cycle.list()->clear();
      try {
        // An empty tuple fails the required "s", so every round also builds and destroys an
        // exception on this thread.
        AXO_Tuple_CheckArgs(T({}), "s", "f");
      } catch (const XPK_Exception&) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  // The counts below are meaningful only when every thread has finished and released its
  // containers.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sharedString->refCount(), stringCount);
  EXPECT_EQ(sharedDict.dict()->refCount(), dictCount);
}

}  // namespace
