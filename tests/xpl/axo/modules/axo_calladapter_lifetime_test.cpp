// tests/xpl/axo/modules/axo_calladapter_lifetime_test.cpp — a method taken from a native module or value
// stays callable when it outlives the object it came from (run under the sanitizers).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
using axotest::I;
using axotest::S;

// A native value whose one method is registered in its attribute table.
class Doubler final : public AXO_ModuleType {
 public:
  Doubler() : AXO_ModuleType("Doubler") { ++alive; }
  ~Doubler() override { --alive; }
  static inline int alive = 0;
  void initialize() override { registerMethod("twice", 0); }
  void callMethod(AXO_Object& result, int32_t, const AXO_Tuple& args, const AXO_Dictionary&) override {
    AXO_Int_Set64(result, 2 * args.get(0)->__int__() + m_bias);
  }
  int64_t m_bias = 0;
};

AXO_Object g_kept;
void keep(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  g_kept = args.get(0);
  result.reset();
}
void makeDoubler(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  result = new Doubler;
  result.initialize();
}

// Runs the script in an interpreter that is gone when this returns.
void runAndDrop(const char* script) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    interpreter.setGlobal("keep", AXO_Object(new AXO_BridgeType(keep)));
    interpreter.setGlobal("doubler", AXO_Object(new AXO_BridgeType(makeDoubler)));
    AXO_RunScript(interpreter, script, "lifetime.axo", outcome);
  }
  ASSERT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText;
}

AXO_Object callKept(const AXO_Object& arg) {
  AXO_Tuple args;
  args.append(arg);
  AXO_Dictionary keywords;
  AXO_Object result;
  g_kept->__call__(result, args, keywords);
  return result;
}

class AxoCallAdapterLifetime : public ::testing::Test {
 protected:
  void TearDown() override { g_kept.reset(); }
};

TEST_F(AxoCallAdapterLifetime, BuiltinKeptPastItsInterpreter) {
  QV_REQUIRE_SERVER();
  runAndDrop("keep(len)\n");
  ASSERT_FALSE(g_kept.isEmpty());
  EXPECT_EQ(callKept(S("abcd"))->__int__(), 4);
}

TEST_F(AxoCallAdapterLifetime, MethodOfATemporaryValue) {
  QV_REQUIRE_SERVER();
  runAndDrop("f = doubler().twice\nkeep(f)\nif f(5) <> 10:\n    raise ValueError, 'wrong'\n");
  ASSERT_FALSE(g_kept.isEmpty());
  EXPECT_EQ(callKept(I(21))->__int__(), 42);
}

TEST_F(AxoCallAdapterLifetime, CopiesOfATableMethodKeepTheirTarget) {
  AXO_Object owner(new Doubler);
  owner.initialize();
  static_cast<Doubler*>(owner.get())->m_bias = 1;
  // The table's own adapter, as native code reaches it, copied out (stores and queues copy).
  AXO_Object inTable;
  static_cast<AXO_ModuleType*>(owner.get())->attributes().dict()->find(inTable, S("twice"));
  ASSERT_TRUE(inTable.is(kAxoCallAdapterType));
  AXO_Object_Copy(inTable, g_kept);
  ASSERT_FALSE(g_kept.isEmpty());
  owner.reset();
  inTable.reset();
  EXPECT_EQ(callKept(I(3))->__int__(), 7);
}

TEST_F(AxoCallAdapterLifetime, AMethodStoredBackInItsOwnTableMakesNoCycle) {
  QV_REQUIRE_SERVER();
  // Its own table naming one of its methods again must not keep the value alive.
  runAndDrop("d = doubler()\nd.again = d.twice\nkeep(d.again)\n");
  ASSERT_FALSE(g_kept.isEmpty());
  EXPECT_EQ(callKept(I(4))->__int__(), 8);
  EXPECT_EQ(Doubler::alive, 1);  // kept by the method only
  g_kept.reset();
  EXPECT_EQ(Doubler::alive, 0);
}

AXO_Type* tableEntry(const AXO_Object& owner, const char* name) {
  AXO_Object entry;
  static_cast<AXO_ModuleType*>(owner.get())->attributes().dict()->find(entry, S(name));
  return entry.get();
}

// A process-wide value (a server object) is initialised again by every thread that assigns it.
TEST_F(AxoCallAdapterLifetime, InitialisingAgainOnManyThreadsKeepsTheTableAsItIs) {
  AXO_Object owner(new Doubler);
  owner.initialize();
  AXO_Type* const first = tableEntry(owner, "twice");
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&owner] {
      XPK_ThreadGlobal record(false, nullptr);
      for (int i = 0; i < 20000; ++i) owner.initialize();
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(tableEntry(owner, "twice"), first);
  AXO_Object_Copy(AXO_Object(first), g_kept);
  EXPECT_EQ(callKept(I(5))->__int__(), 10);
  // A method a script replaced is offered again by the next initialisation, as before.
  owner->__setattr__(S("twice"), I(1));
  owner.initialize();
  AXO_Type* const again = tableEntry(owner, "twice");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(AXO_Object(again).is(kAxoCallAdapterType));
}

}  // namespace
