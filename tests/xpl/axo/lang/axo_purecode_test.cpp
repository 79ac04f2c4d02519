// tests/xpl/axo/lang/axo_purecode_test.cpp — which function bodies run as register code, and that
// their calls answer what the general way answers (the differential test compares the two ways
// where the general way refuses).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_function.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {

AXO_CodeType* functionNamed(AXO_Interpreter& interp, const char* name) {
  AXO_Object fn;
  interp.globals()->__getattr__(fn, AXO_Object(AXO_StringType::create(name)), 0);
  return fn.is(kAxoCodeType) ? static_cast<AXO_CodeType*>(fn.get()) : nullptr;
}

TEST(AxoPureCode, CoversSmallIntegerBodiesOnly) {
  struct Case {
    const char* what;
    const char* def;
    bool covered;
  } cases[] = {
      {"recursion", "def f(n):\n    if n < 2:\n        return n\n    return f(n - 1) + f(n - 2)\n", true},
      {"locals and else", "def f(a, b):\n    if a >= b:\n        m = a\n    else:\n        m = b\n    m = m * 2 - a\n    return m\n", true},
      {"literal conditions and bare return", "def f(n):\n    if 3 != n:\n        return\n    if n == n:\n        return 1\n", true},
      {"no return", "def f(n):\n    x = n\n", true},
      {"six parameters", "def f(a, b, c, d, e, g):\n    return a + b + c + d + e + g\n", true},
      {"seven parameters", "def f(a, b, c, d, e, g, h):\n    return a\n", false},
      {"a string literal", "def f(n):\n    return 'a'\n", false},
      {"a float literal", "def f(n):\n    return n + 1.5\n", false},
      {"division", "def f(n):\n    return n / 2\n", false},
      {"an attribute", "def f(n):\n    return n.real\n", false},
      {"a global read as a value", "def f(n):\n    return n + limit\n", false},
      {"a builtin's name called, kept for the run", "def f(n):\n    return len(n)\n", true},
      {"a keyword argument", "def f(n):\n    return g(x=n)\n", false},
      {"a while loop", "def f(n):\n    while n > 0:\n        n = n - 1\n    return n\n", false},
      {"print", "def f(n):\n    print n\n    return n\n", false},
      {"elif", "def f(n):\n    if n < 0:\n        return 0\n    elif n > 9:\n        return 9\n    return n\n", false},
      {"a parenthesis", "def f(n):\n    return (n + 1) * 2\n", false},
      {"a negative literal", "def f(n):\n    return n + -1\n", false},
      {"an augmented assignment", "def f(n):\n    n += 1\n    return n\n", false},
      {"a condition on a call", "def f(n):\n    if f(n) < 2:\n        return n\n    return 0\n", false},
      {"a local called", "def f(n):\n    g = n\n    return g(1)\n", false},
      {"a parameter called", "def f(g):\n    return g(1)\n", false},
      {"the code name read", "def f(n):\n    return __code__\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AXO_Interpreter interp;
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, c.def, "t", outcome);
    ASSERT_FALSE(outcome.failed) << outcome.errorText;
    AXO_CodeType* fn = functionNamed(interp, "f");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->pureCode() != nullptr, c.covered);
  }
}

// Calls from natives through the general call with integer arguments answer as script calls do,
// twice over (the code is worked out once, at the first call), and leave the arguments alone.
TEST(AxoPureCode, NativeCallsAnswerAsTheGeneralWay) {
  for (const auto mode : {AXO_Interpreter::ExecMode::compiled, AXO_Interpreter::ExecMode::tokenWalk}) {
    AXO_Interpreter interp;
    interp.setExecMode(mode);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp,
                  "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
                  "def mix(a, b):\n    t = fib(a) * 1000 - b\n    return t\nprint fib(20), mix(10, 7)\n",
                  "t", outcome);
    ASSERT_FALSE(outcome.failed) << outcome.errorText;
    EXPECT_EQ(outcome.output.substr(0, 10), "6765 54993");
    AXO_CodeType* mix = functionNamed(interp, "mix");
    ASSERT_NE(mix, nullptr);
    AXO_Tuple args;
    args.appendInt(12);
    args.appendInt(100000);
    AXO_Dictionary kw;
    for (int round = 0; round < 2; ++round) {
      AXO_Object result;
      mix->__call__(result, args, kw);
      EXPECT_EQ(result.toInt(), 44000);
      EXPECT_EQ(args.get(0).toInt(), 12);
      EXPECT_EQ(args.get(1).toInt(), 100000);
    }
  }
}

// Every function a def statement makes shares the code worked out for its body at the first call.
TEST(AxoPureCode, FunctionsOfOneDefShareTheirCode) {
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp,
                "def make():\n    def f(n):\n        return n + 1\n    return f\n"
                "first = make()\nsecond = make()\nprint first(1), second(2)\n",
                "t", outcome);
  ASSERT_FALSE(outcome.failed) << outcome.errorText;
  EXPECT_EQ(outcome.output.substr(0, 3), "2 3");
  AXO_CodeType* first = functionNamed(interp, "first");
  AXO_CodeType* second = functionNamed(interp, "second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  EXPECT_NE(first->pureCode(), nullptr);
  EXPECT_EQ(first->pureCode(), second->pureCode());
}

}  // namespace
