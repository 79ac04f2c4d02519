// tests/xpl/axo/lang/axo_interpreter_test.cpp — tokenizer, program and native-side interpreter tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string scanAll(const char* line) {
  AXO_Tokenizer t;
  t.setLine(line);
  std::string out;
  for (t.nextToken(); t.tokenType() != axotok::eol; t.nextToken()) {
    out += std::to_string(t.tokenType());
    out += ':';
    out += t.tokenText();
    out += ' ';
  }
  return out;
}

TEST(AxoTokenizer, ScansTokens) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* line;
    const char* tokens;
  } cases[] = {
      {"a != b <> c", "5:a 127:<> 5:b 127:<> 5:c "},
      {"x|y~z = 3", "5:x|y~z 101:= 7:3 "},
      {"'\\101\\012' # comment", "6:A\n "},
      {"1.5e+3L 12L", "7:1.5e+3 7:12 "},
      {"def if None True", "51:def 60:if 9:None 10:True "},
      {"'\\x41\\u00e9'", "6:A\xc3\xa9 "},
      {"'\\ud83d\\ude00'", "6:\xf0\x9f\x98\x80 "},
  };
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.line), c.tokens) << c.line;
}

TEST(AxoTokenizer, RaisesClassAndMessage) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* line;
    const char* type;
    const char* text;
  } cases[] = {
      {"'\\8'", "AXOSyntaxException", ""},
      {"'\\u12'", "SyntaxError", "Illegal character in unicode escape"},
      {"'\\ud800x'", "SyntaxError", "Invalid Unicode"},
      {"'\\udc00'", "SyntaxError", "Invalid Unicode"},
      {"'\\u0000'", "SyntaxError", "\\u0000 is not allowed"},
      {"a ! b", "SyntaxError", "! is an illegal character"},
      {"a \xff", "SyntaxError", "chr( 255) is an illegal character"},
      {"'''abc", "SystemError", "AXO_TokenSource::getLineNumber"},
      {"'''a\\nb'''", "SyntaxError", "Cannot have \\ n in  strings"},
      {"  x", "InterpreterException", "Indent must be a multiple of 4 spaces.\n  x"},
  };
  for (const Case& c : cases) {
    try {
      scanAll(c.line);
      ADD_FAILURE() << c.line;
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), c.type) << c.line;
      EXPECT_NE(e.describe().find(c.text), std::string::npos) << e.describe();
    }
  }
}

TEST(AxoTokenizer, BlankLineHasIndentZero) {
  QV_REQUIRE_SERVER();
  AXO_Tokenizer t;
  t.setLine("      ");
  t.nextToken();
  EXPECT_EQ(t.tokenType(), axotok::eol);
  EXPECT_EQ(t.indent(), 0);
}

TEST(AxoTokenizer, JsonMode) {
  QV_REQUIRE_SERVER();
  AXO_Tokenizer t(AXO_Tokenizer::Mode::json);
  t.setLine("{\"a\\/b\": [null, true, 12]}");
  std::string seen;
  for (t.nextToken(); t.tokenType() != axotok::eol; t.nextToken()) seen += std::to_string(t.tokenType()) + " ";
  EXPECT_EQ(seen, "32 6 37 34 9 38 10 38 7 35 33 ");
}

TEST(AxoProgram, LineCapacityDoubles) {
  QV_REQUIRE_SERVER();  // the later revision grows by half (AxoEditions.ProgramGrowthFollowsTheEdition)
  AXO_Program p;
  p.addLine(0, 1, "f");
  EXPECT_EQ(p.lineCapacity(), 8096);
  while (p.lineCount() < 8094) p.addLine(0, 1, nullptr);
  EXPECT_EQ(p.lineCapacity(), 8096);
  p.addLine(0, 1, nullptr);
  EXPECT_EQ(p.lineCapacity(), 16192);
}

TEST(AxoProgram, CursorPastLastLineIsEndOfSource) {
  AXO_Program p;
  p.loadSource("x = 1\n", "f.axo");
  AXO_ProgramLine line(p);
  line.setPosition(0);
  EXPECT_EQ(line.tokenType(), axotok::name);
  line.setPosition(p.lineCount());
  EXPECT_EQ(line.tokenType(), axotok::eof);
  EXPECT_EQ(line.indent(), 0);
}

int g_exits = 0;
class Guard final : public AXO_Type {
 public:
  Guard() : AXO_Type("Guard") {}
  void __exit__() override { ++g_exits; }
};

TEST(AxoInterpreter, WithExitRunsWhenBodyRaises) {
  QV_REQUIRE_SERVER();
  g_exits = 0;
  AXO_Interpreter interp;
  interp.globals()->__setattr__(AXO_Object(AXO_StringType::create("guard")), AXO_Object(new Guard()));
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, "with guard:\n    raise Bad, 'x'\n", "t", outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "Bad");
  EXPECT_EQ(g_exits, 1);
}

TEST(AxoInterpreter, NativeCallsScriptFunction) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, "def add(a, b=1):\n    return a + b\n", "t", outcome);
  ASSERT_FALSE(outcome.failed) << outcome.errorText;
  AXO_Object fn;
  interp.globals()->__getattr__(fn, AXO_Object(AXO_StringType::create("add")), 0);
  ASSERT_TRUE(fn.is(kAxoCodeType));
  AXO_Tuple args;
  args.appendInt(41);
  AXO_Dictionary kw;
  AXO_Object result;
  fn->__call__(result, args, kw);
  EXPECT_EQ(result.toInt(), 42);
}

TEST(AxoInterpreter, FrameStackIsBounded) {
  QV_REQUIRE_SERVER();
  // Nested blocks push one frame each; the thread's stack refuses the 513th.
  std::string script = "def f(n):\n    if n:\n        if n:\n            if n:\n                if n:\n"
                       "                    return f(n - 1)\n    return 0\nf(99)\n";
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "RuntimeError");
  EXPECT_EQ(outcome.errorText, "AXO Call Stack Too Deep");
}

TEST(AxoInterpreter, DeepNestingRaisesInsteadOfCrashing) {
  QV_REQUIRE_SERVER();
  std::string script = "x = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\n";
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorText, "Maximum stack depth exceded");
}

TEST(AxoInterpreter, ShutdownRaisesSystemExitAtBlockEntry) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interp;
  XPK_RunShutdownFunctions();
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, "print 'x'\n", "t", outcome);
  XPK_Testing_ResetProcessState();
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "SystemExit");
  EXPECT_EQ(outcome.output, "");
}

// The step limit ends every endless loop, whichever form its body has.
TEST(AxoInterpreter, StepLimitEndsEveryLoop) {
  QV_REQUIRE_SERVER();
  const char* scripts[] = {
      "i = 0\nwhile 1:\n    i = i + 1\n",
      "i = 0\nwhile 1: i = i + 1\n",
      "l = []\nwhile 1: l.append(1)\n",
      "def f():\n    return 1\nwhile 1: f()\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    AXO_Interpreter interp;
    interp.setStepLimit(500);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, script, "t", outcome);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.errorClass, "RuntimeError");
    EXPECT_NE(outcome.errorText.find("Step limit of 500 blocks reached"), std::string::npos) << outcome.errorText;
  }
}

}  // namespace

// A call's arguments move into the callee's locals only from the interpreter's own argument
// tuple: a native caller's tuple, one passed on by a native, a starred tuple and a list's items
// keep their values across the calls.
TEST(AxoInterpreter, CallsLeaveTheCallersValuesAlone) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp,
                "def twice(a, b):\n    return a + a + b\n"
                "big = 1000000\nt = (big, 5)\nl = [big, 7]\n"
                "assert twice(*t) == 2000005\nassert t == (1000000, 5)\n"
                "assert twice(l[0], l[1]) == 2000007\nassert l == [1000000, 7]\n"
                "assert twice(b=3, a=big) == 2000003\nassert big == 1000000\n"
                "def outer(x):\n    return twice(x, x) + twice(x, 1)\n"
                "assert outer(big) == 5000001\n",
                "t", outcome);
  ASSERT_FALSE(outcome.failed) << outcome.errorText;
  AXO_Object fn;
  interp.globals()->__getattr__(fn, AXO_Object(AXO_StringType::create("twice")), 0);
  ASSERT_TRUE(fn.is(kAxoCodeType));
  AXO_Tuple args;
  args.appendInt(1000000);
  args.appendInt(3);
  AXO_Dictionary kw;
  for (int round = 0; round < 2; ++round) {
    AXO_Object result;
    fn->__call__(result, args, kw);
    EXPECT_EQ(result.toInt(), 2000003);
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args.get(0).toInt(), 1000000);
    EXPECT_EQ(args.get(1).toInt(), 3);
  }
}

// Integers made while a script runs outlive its interpreter (the interpreter's cell cache
// keeps only freed cells), and an interpreter made on one thread runs on another.
TEST(AxoInterpreter, IntegersOutliveTheirInterpreter) {
  QV_REQUIRE_SERVER();
  AXO_Object kept;
  {
    AXO_Interpreter interp;
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp,
                  "def total(n):\n    s = 0\n    i = 0\n    while i < n:\n        s = i * 1000 + s\n"
                  "        i = i + 1\n    return s\nresult = total(3000)\n",
                  "t", outcome);
    ASSERT_FALSE(outcome.failed) << outcome.errorText;
    interp.globals()->__getattr__(kept, AXO_Object(AXO_StringType::create("result")), 0);
  }
  EXPECT_EQ(kept.toInt(), 4498500000LL);
  auto interp = std::make_unique<AXO_Interpreter>();
  std::thread([&] {
    XPK_ThreadGlobal record(false);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(*interp, "s = 0\ni = 0\nwhile i < 2000:\n    s = i * 1000 + s\n    i = i + 1\n", "t", outcome);
    EXPECT_FALSE(outcome.failed) << outcome.errorText;
    AXO_Object s;
    interp->globals()->__getattr__(s, AXO_Object(AXO_StringType::create("s")), 0);
    EXPECT_EQ(s.toInt(), 1999000000LL);
    interp.reset();
  }).join();
}
