// tests/xpl/axo/lang/axo_interpreter_test.cpp — tokenizer, program and native-side interpreter tests.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_edition.h"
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

// Lines the interpreter runs the short way (plain assignments, simple loop and if conditions)
// behave exactly as the general statement code.
namespace {

AXO_ScriptOutcome runLineShapeScript(const std::string& script) {
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

// The same program with every shaped line taken the general way: an assignment as the body of a
// one-line `if 1:` (run as a statement, not as a line of a block), a condition with `and 1`.
std::string lineShapeGeneralForm(const std::string& script) {
  static const std::regex assign(R"(^( *)([A-Za-z_]\w* = .*)$)", std::regex::multiline);
  static const std::regex header(R"(^( *)(while|if) (.*):$)", std::regex::multiline);
  std::string out = std::regex_replace(script, header, "$1$2 $3 and 1:");
  return std::regex_replace(out, assign, "$1if 1: $2");
}

struct LineShapeCase {
  const char* script;
  const char* output;  // expected print output; null: only compared with the general form
};

// Each case runs twice, as written and in its general form: output, error class, text and line
// must agree; where an output is given it must also be that.
const LineShapeCase kLineShapeCases[] = {
    // The short integer store must not change a value someone else holds.
    {"a = 1000\nb = a\na = a + 1\nprint a, b\n", "1001 1000\r\n"},
    {"a = 5000\nl = [a, a]\na = a * 2\nprint a, l\n", "10000 [5000, 5000]\r\n"},
    {"a = 300\nd = {a: 1}\na = a - 1\nprint a, d\n", "299 {300: 1}\r\n"},
    {"a = 1000\nexec 'c = a'\na = a + 1\nprint a, c\n", "1001 1000\r\n"},
    {"def f(x):\n    x = x + 1\n    return x\na = 1000\nprint f(a), a\n", "1001 1000\r\n"},
    {"a = 1000\na = a + a\nb = a\na = b - 1500\nprint a, b\n", "500 2000\r\n"},
    {"t = 5000\na = 7\nt = a + 1\nu = t\nt = a * 1000\nprint t, u\n", "7000 8\r\n"},
    // Small results are the shared small integers, large ones new values.
    {"a = 150\na = a - 100\nb = a\na = a + 900\nprint a, b\n", "950 50\r\n"},
    {"s = 0\ni = 1\nwhile i <= 1000:\n    s = s + i\n    i = i + 1\nprint s, i\n", "500500 1001\r\n"},
    {"def total(n):\n    s = 0\n    i = 0\n    while i < n:\n        s = i * 2 + s\n        i = i + 1\n"
     "    return s\nprint total(300)\n",
     "89700\r\n"},
    // Loop bodies that mix short lines with others, leave early or fail on a later pass.
    {"i = 0\nwhile i < 5:\n    i = i + 1\n    if i == 3:\n        break\n    j = i * 10\nprint i, j\n", "3 30\r\n"},
    {"i = 0\nwhile i < 3:\n    i = i + 1\n    print i\n    k = i + 100\nprint k\n", "1\r\n2\r\n3\r\n103\r\n"},
    {"i = 0\nwhile i < 5:\n    i = i + 1\n    d = 3 - i\n    x = i / d\nprint x\n", nullptr},
    {"i = 0\nwhile i < 3:\n    i = i + 1\nelse:\n    print 'done', i\n", nullptr},
    {"i = 0\nwhile i < 2:\n    i = i + 1\n        j = 1\n", nullptr},
    {"def f():\n    i = 0\n    while i < 4:\n        i = i + 1\n        if i == 2:\n            return i * 100\n"
     "    return 0\nprint f()\n",
     "200\r\n"},
    {"t = 0\nfor x in [1, 2, 3]:\n    t = t + x\n    u = t * 2\nprint t, u\n", "6 12\r\n"},
    {"for x in (1, 2, 3):\n    y = x + 100\n    if x == 2:\n        break\nprint y\n", "102\r\n"},
    {"for x in [1, 'a']:\n    y = x + 1\n", nullptr},
    // Left to right, one level; chains longer than the short way takes.
    {"x = 1 + 2 * 3 - 4\nprint x\n", "5\r\n"},
    {"x = 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1\nprint x\n", "11\r\n"},
    {"a = 7\nx = a % 4 + a / 2\nprint x\n", "5\r\n"},
    // Other plain values and mixed types.
    {"a = 1.5\nb = a + 2\nc = 2 + a\nprint b, c\n", nullptr},
    {"s = 'ab'\ns = s + 'cd'\nt = s * 2\nprint s, t\n", nullptr},
    {"n = 'v%d' % 5\nprint n\n", nullptr},
    {"s = ''\nwhile s < 'aaaa':\n    s = s + 'a'\nprint s\n", "aaaa\r\n"},
    {"x = 2.5\nif x >= 2:\n    print 'big'\nelse:\n    print 'small'\n", "big\r\n"},
    {"a = 3\nb = 3\nif a == b:\n    print 'eq'\nif a != b:\n    print 'ne'\nif a > b:\n    print 'gt'\n", "eq\r\n"},
    // Values that are not plain, names found beyond the locals.
    {"l = [1]\nm = l\nl = l + [2]\nprint l, m\n", nullptr},
    {"l = []\nf = l.append\ng = f\ng(1)\nprint l\n", nullptr},
    {"g = 10\ndef f():\n    x = g + 1\n    return x\nprint f()\n", "11\r\n"},
    {"g = 10\ndef f():\n    while g > 5:\n        return 1\n    return 0\nprint f()\n", "1\r\n"},
    {"a = None\nb = a\nprint b\n", nullptr},
    {"a = (1, 2)\nif a == a:\n    print 'same'\n", nullptr},
    // Errors: same class, text and line.
    {"a = 9223372036854775807\na = a + 1\nprint a\n", nullptr},
    {"a = -9223372036854775807\na = a - 10\nprint a\n", nullptr},
    {"a = 4294967296\na = a * a\nprint a\n", nullptr},
    {"a = 1\nb = 'x'\nc = a + b\n", nullptr},
    {"a = 5\nb = 0\nc = a / b\n", nullptr},
    {"a = 5\nc = a + zz\n", nullptr},
    {"c = zz\n", nullptr},
    {"while zz < 3:\n    pass\n", nullptr},
    {"if 1 < zz:\n    pass\n", nullptr},
};

// The case's two forms agree on output, error class, text and line; the short one gives the
// case's output where it names one (server).
void expectSameAsGeneral(const LineShapeCase& c, const std::string& shortForm, const std::string& general) {
  ASSERT_NE(general, shortForm);
  const AXO_ScriptOutcome shaped = runLineShapeScript(shortForm), plain = runLineShapeScript(general);
  EXPECT_EQ(shaped.output, plain.output) << c.script;
  EXPECT_EQ(shaped.failed, plain.failed) << c.script;
  EXPECT_EQ(shaped.errorClass, plain.errorClass) << c.script;
  EXPECT_EQ(shaped.errorText, plain.errorText) << c.script;
  EXPECT_EQ(shaped.errorLine, plain.errorLine) << c.script;
  if (c.output != nullptr && XPK_IsServer()) {
    EXPECT_FALSE(shaped.failed) << c.script << shaped.errorText;
    EXPECT_EQ(shaped.output, c.output) << c.script;
  }
}

TEST(AxoLineShape, SameAsTheGeneralWay) {
  for (const LineShapeCase& c : kLineShapeCases) expectSameAsGeneral(c, c.script, lineShapeGeneralForm(c.script));
}

// Loop passes count as blocks against the step limit the same way with and without short lines.
TEST(AxoLineShape, StepLimitCountsEveryPass) {
  const std::string script = "i = 0\nwhile i < 100:\n    i = i + 1\n    j = i * 2\nprint i\n";
  std::string outputs[2];
  for (int form = 0; form < 2; ++form) {
    AXO_Interpreter interp;
    interp.setStepLimit(20);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, form == 0 ? script : lineShapeGeneralForm(script), "t", outcome);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.errorClass, "RuntimeError");
    AXO_Object i;
    interp.globals()->__getattr__(i, AXO_Object(AXO_StringType::create("i")), 0);
    outputs[form] = outcome.errorText + " at i=" + std::to_string(i.toInt());
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("Step limit of 20 blocks"), std::string::npos) << outputs[0];
}

// A loop whose body is the statement after its colon ends at the step limit too.
TEST(AxoLineShape, OneLineLoopEndsAtTheStepLimit) {
  for (const char* script : {"while 1 < 2: pass\n", "i = 0\nwhile i >= 0: i = i + 1\n"}) {
    AXO_Interpreter interp;
    interp.setStepLimit(50);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, script, "t", outcome);
    EXPECT_TRUE(outcome.failed) << script;
    EXPECT_EQ(outcome.errorClass, "RuntimeError") << script;
    EXPECT_NE(outcome.errorText.find("Step limit of 50 blocks"), std::string::npos) << outcome.errorText;
  }
}

// The server's integers refuse to overflow; the agent's wrap.
TEST(AxoLineShape, IntegerOverflowByEdition) {
  const AXO_ScriptOutcome r = runLineShapeScript("a = 9223372036854775807\nb = 1\na = a + b\nprint 'after'\n");
  if (XPK_IsServer()) {
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.errorClass, "SafeIntArithmeticOverflow");
    EXPECT_EQ(r.output, "");
  } else {
    EXPECT_FALSE(r.failed) << r.errorText;
  }
}

// A name rebound while the loop runs (by a function storing a global) is seen by the next pass
// of the short condition and the short assignment.
TEST(AxoLineShape, SeesNamesRebound) {
  QV_REQUIRE_SERVER();
  const AXO_ScriptOutcome r = runLineShapeScript(
      "limit = 3\ni = 0\nstep = 1\ndef widen():\n    interpreter('global', 'limit', 6)\n"
      "    interpreter('global', 'step', 2)\n"
      "while i < limit:\n    i = i + step\n    if i == 2:\n        widen()\nprint i, limit\n");
  ASSERT_FALSE(r.failed) << r.errorText;
  EXPECT_EQ(r.output, "6 6\r\n");
}

// A native method called where it is read (`s.find(x)`, `l.append(x)`) runs without the method
// value the read makes; text run by exec is read token by token and takes the general way. Lines
// marked "~ " run as written in one form and through exec in the other.
std::string methodCallForm(const std::string& script, bool general) {
  static const std::regex marked(R"(^( *)~ (.*)$)", std::regex::multiline);
  return std::regex_replace(script, marked, general ? "$1exec \"$2\"" : "$1$2");
}

const LineShapeCase kMethodCallCases[] = {
    // Expressions, chains, results indexed and used as operands.
    {"s = ' a,b '\n~ x = s.strip().split(',')\n~ y = s.find('b') + 1\nprint x, y\n", "[\"a\", \"b\"] 4\r\n"},
    {"s = 'x-y-z'\n~ print s.replace('-', '+').upper(), s.split('-')[1]\n", "X+Y+Z y\r\n"},
    {"~ x = 'abc'.upper()\n~ y = 'a b'.split(' ')\nprint x, y\n", "ABC [\"a\", \"b\"]\r\n"},
    {"t = ('a', 'b')\ns = 'aaa'\n~ x = s.replace(*t)\nprint x\n", "bbb\r\n"},
    {"l = []\n~ l.append(3)\n~ l.append(1)\n~ l.sort()\n~ n = l.index(3)\nprint l, n\n", "[1, 3] 1\r\n"},
    {"l = [4, 2]\n~ x = l.append(5)\n~ y = l.sum() + l.max()\nprint x, y, l\n", "[4, 2, 5] 16 [4, 2, 5]\r\n"},
    {"d = {'a': 1}\n~ x = d.get('a')\n~ k = d.keys()\n~ h = d.has_key('b')\nprint x, k, h\n", nullptr},
    {"d = {}\n~ v = d.getset('k', [])\n~ v.append(1)\nprint d\n", nullptr},
    // Names that are not methods, methods read and called later.
    {"d = {'f': len}\n~ x = d.f('abc')\nprint x\n", "3\r\n"},
    {"s = 'ab'\nf = s.upper\n~ x = f()\nprint x\n", "AB\r\n"},
    {"s = 'ab'\n~ x = s.nosuch(1)\n", nullptr},
    {"l = [1]\n~ l.nosuch(1)\n", nullptr},
    // Calls on the result of a method.
    {"d = {'f': [len]}\n~ x = d.get('f').max()('abc')\nprint x\n", nullptr},
    // Failures inside the method and of its arguments: same class, text and line.
    {"s = 'abc'\n~ x = s.find()\n", nullptr},
    {"s = 'abc'\n~ x = s.find(1)\n", nullptr},
    {"l = [1, 2]\n~ n = l.index(9)\n", nullptr},
    {"l = [1, 'a']\n~ l.sort()\nprint l\n", nullptr},
    {"l = []\n~ l.append(1, 2)\nprint l\n", nullptr},
    {"s = '1.5'\n~ x = s.float() + s.integer()\n", nullptr},
    // Long chains fill the value stack at the same step.
    {"s = ' a '\n~ x = s.strip().strip().strip().strip().strip().strip().strip().strip().strip().strip()"
     ".strip().strip().strip().strip().strip().strip().strip()\nprint x\n", nullptr},
    {"s = 'a'\n~ x = s.upper().lower().upper().lower().upper().lower().upper().lower().upper().lower()"
     ".upper().lower().upper().lower().upper().lower()\nprint x\n", nullptr},
    // Inside functions and loops, where the hint of a call site sees other types.
    {"def f(v):\n    ~ return v.index(2)\nprint f([1, 2]), f([2])\n", "1 0\r\n"},
    {"n = 0\nfor v in [[1, 2, 3], {'index': len}, 'abc']:\n    ~ n = n + v.index(2)\n    print n\n", nullptr},
    {"n = 0\nfor v in ['a b', [1, 2]]:\n    ~ n = n + len(v.split(' '))\n    print n\n", nullptr},
};

TEST(AxoMethodCall, SameAsTheGeneralWay) {
  for (const LineShapeCase& c : kMethodCallCases)
    expectSameAsGeneral(c, methodCallForm(c.script, false), methodCallForm(c.script, true));
}

// Script classes for the instance cases: data copied into each instance, methods shared, a class
// whose "__new__" gives every instance a base instance.
void loadMethodClasses() {
  static const bool loaded = [] {
    AXO_Module_Start();
    AXO_Object declared;
    AXO_Module_Registry()->loadSource("class mcv__point:\n"
                                      "    scale = 3\n"
                                      "    def __init__(self, x):\n"
                                      "        self.x = x\n"
                                      "        self.step = 1000\n"
                                      "    def get(self):\n"
                                      "        return self.x\n"
                                      "    def bump(self, k):\n"
                                      "        return k + self.step\n"
                                      "    def twice(self):\n"
                                      "        return self.x + self.x\n"
                                      "class mcv__base:\n"
                                      "    def __init__(self):\n"
                                      "        self.tag = 'base'\n"
                                      "    def hello(self):\n"
                                      "        return 'hello ' + self.tag\n"
                                      "class mcv__derived:\n"
                                      "    import mcv.base\n"
                                      "    def __new__(self):\n"
                                      "        return mcv.base()\n"
                                      "    def who(self):\n"
                                      "        return 'derived'\n"
                                      "class mcv__calls:\n"
                                      "    def __init__(self, n):\n"
                                      "        self.n = n\n"
                                      "    def add(self, k):\n"
                                      "        return k + self.n\n"
                                      "    def boom(self, k):\n"
                                      "        return k / 0\n"
                                      "    def missing(self, k):\n"
                                      "        return {}[k]\n"
                                      "    def deep(self, k):\n"
                                      "        if k == 0:\n"
                                      "            return interpreter('callstack')\n"
                                      "        return self.deep(k - 1)\n"
                                      "    def rec(self, k):\n"
                                      "        return self.rec(k + 1)\n"
                                      "    def opt(self, a, b=7):\n"
                                      "        return a * b\n"
                                      "    def four(self, a, b, c, d):\n"
                                      "        return a + b + c + d\n"
                                      "    def five(self, a, b, c, d, e):\n"
                                      "        return a + b + c + d + e\n"
                                      "    def six(self, a, b, c, d, e, f):\n"
                                      "        return a + b + c + d + e + f\n"
                                      "    def names(self, k):\n"
                                      "        x = k * 2\n"
                                      "        return dir(_L)\n"
                                      "    def keep(self, k):\n"
                                      "        return _L\n"
                                      "    def nothing(self):\n"
                                      "        return\n"
                                      "    def caller(self):\n"
                                      "        return interpreter('get_caller')\n"
                                      "    def ex(self, k):\n"
                                      "        exec 'y = k + 1'\n"
                                      "        return y\n"
                                      "    def again(self, k):\n"
                                      "        if k > 0:\n"
                                      "            return self.add(k) + self.again(k - 1)\n"
                                      "        return 0\n"
                                      "    def swap(self, k):\n"
                                      "        self.swap = k\n"
                                      "        return k + self.n\n"
                                      "class mcv__hook:\n"
                                      "    def __init__(self):\n"
                                      "        self.own = 5\n"
                                      "    def _twice(self, k):\n"
                                      "        return k * 2 + self.own\n"
                                      "    def __getattr__(self, name):\n"
                                      "        if name == 'made':\n"
                                      "            return self._twice\n"
                                      "        if name == 'size':\n"
                                      "            return len\n"
                                      "        return None\n"
                                      "    def __call__(self, k):\n"
                                      "        return [k]\n"
                                      // Two links down to a leaf, not the instance itself: scripts
                                      // free what they make only where no value holds itself.
                                      "class mcv__leaf:\n"
                                      "    def __init__(self, n):\n"
                                      "        self.n = n\n"
                                      "class mcv__link:\n"
                                      "    def __init__(self, n):\n"
                                      "        import mcv.leaf\n"
                                      "        self.inner = mcv.leaf(n)\n"
                                      "class mcv__pair:\n"
                                      "    scale = 4\n"
                                      "    def __init__(self, n):\n"
                                      "        import mcv.link\n"
                                      "        self.n = n\n"
                                      "        self.inner = mcv.link(n)\n"
                                      "        self._n = 3\n"
                                      "    def add(self, k):\n"
                                      "        return k + self.n\n"
                                      "    def rsub(self, k):\n"
                                      "        return k - self.n\n"
                                      "    def mul(self, k):\n"
                                      "        return k * self.n\n"
                                      "    def sub(self, k):\n"
                                      "        return self.n - k\n"
                                      "    def div(self, k):\n"
                                      "        return k / self.n\n"
                                      "    def both(self, a, b):\n"
                                      "        return a + b.n\n"
                                      "    def second(self, a, b):\n"
                                      "        return b - a.n\n"
                                      "    def deep(self, k):\n"
                                      "        return k + self.inner.inner.n\n"
                                      "    def hidden(self, k):\n"
                                      "        return k + self._n\n"
                                      "    def shared(self, k):\n"
                                      "        return k + self.scale\n"
                                      "    def later(self, k):\n"
                                      "        x = 1\n"
                                      "        return k + self.n\n"
                                      "    def opt(self, k, j=1):\n"
                                      "        return k + self.n\n"
                                      "    def glob(self, k):\n"
                                      "        return g + self.n\n"
                                      "    def twice(self, k):\n"
                                      "        t = self.add(k)\n"
                                      "        return t + self.n\n"
                                      "    def trail(self, k):\n"
                                      "        return k + self.n, 1\n",
                                      nullptr, declared);
    return true;
  }();
  (void)loaded;
}

// Instances of script classes: attribute reads that hit the instance's own table through the
// name's hint, with everything that can change what the hint found (server; the later revision
// has no instances, and both ways fail alike there).
const LineShapeCase kInstanceCases[] = {
    // The class changed after instances were made and hints were kept: instances keep their copies.
    {"import mcv.point\np = mcv.point(5)\ni = 0\nwhile i < 3:\n    ~ print p.x + 1, p.scale + p.x, p.step - 1\n"
     "    mcv.point.scale = 9\n    p.x = p.x * 10\n    i = i + 1\nq = mcv.point(1)\n~ print q.scale + 0, q.x + p.x\n",
     "6 8 999\r\n51 53 999\r\n501 503 999\r\n9 5001\r\n"},
    // Instance attributes shadowing methods and data, set after the reads were hinted.
    {"import mcv.point\np = mcv.point(2)\nn = 0\nwhile n < 2:\n    ~ print p.get() + 1, p.twice() + p.x\n"
     "    p.get = 40\n    n = n + 1\n    p.twice = p.get\n",
     nullptr},
    {"import mcv.point\np = mcv.point(2)\n~ x = p.get() + p.x\np.x = 'a'\n~ y = p.x + 'b'\np.x = [1]\n~ z = p.x + [2]\n"
     "~ w = [0] + p.x\nprint x, y, z, w\n",
     "4 ab [1, 2] [0, 1]\r\n"},
    {"import mcv.point\np = mcv.point(2)\n~ x = 5 + p.x\ndel p.x\n~ y = 5 + p.x\n", nullptr},
    {"import mcv.point\np = mcv.point(2)\n~ y = 5 + p.nosuch\n", nullptr},
    {"import mcv.point\np = mcv.point(2)\n~ y = p.x + p.nosuch\n", nullptr},
    {"import mcv.point\np = mcv.point(2)\np.x = mcv.point(7)\n~ y = p.x.x + p.x.step + 1\nprint y\n", "1008\r\n"},
    {"import mcv.point\np = mcv.point(2)\n~ y = 1 + p.step.real\n", nullptr},
    // Inheritance: names of the base value, then the same names given to the instance itself.
    {"import mcv.derived\nd = mcv.derived()\nb = d.__extends__\n~ print d.who() + '!', d.hello() + '!', d.tag + '?'\n"
     "b.tag = 'changed'\n~ print d.hello(), d.tag + '?'\nd.tag = 'own'\n~ print d.tag + '?', d.hello()\n",
     "derived! hello base! base?\r\nhello changed changed?\r\nown? hello own\r\n"},
    // Methods read and stored, called later, after the instance changed.
    {"import mcv.point\np = mcv.point(3)\nf = p.bump\ng = p.get\nl = [p.twice]\np.bump = None\np.x = 8\n"
     "~ print f(p, 1) + 0, g(p) + 1, l[0](p)\n",
     "1001 9 16\r\n"},
    // An instance made in a function and used after its frame ended; methods that change self.
    {"import mcv.point\ndef make(n):\n    p = mcv.point(n)\n    p.step = n * 2\n    return p\ns = 0\ni = 0\n"
     "while i < 4:\n    p = make(i + 100)\n    ~ s = s + p.bump(p.x) + p.step\n    i = i + 1\nprint s\n",
     "2030\r\n"},
};

TEST(AxoMethodCall, InstancesSameAsTheGeneralWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kInstanceCases) {
    expectSameAsGeneral(c, methodCallForm(c.script, false), methodCallForm(c.script, true));
    const std::string written = methodCallForm(c.script, false);
    const AXO_ScriptOutcome compiled = runLineShapeScript(written);
    AXO_Interpreter plain;
    plain.compiledWay = false;
    AXO_ScriptOutcome general;
    AXO_RunScript(plain, written, "t", general);
    EXPECT_EQ(compiled.output, general.output) << written;
    EXPECT_EQ(compiled.errorClass, general.errorClass) << written;
    EXPECT_EQ(compiled.errorText, general.errorText) << written;
    EXPECT_EQ(compiled.errorLine, general.errorLine) << written;
  }
}

// Each case run alone, then every case `rounds` times on four threads at once, each run with its
// own interpreter over the one module tree: every run gives the output of the run alone.
void expectSameOnThreads(const std::vector<LineShapeCase>& cases, int rounds) {
  std::vector<std::string> alone;
  for (const LineShapeCase& c : cases) alone.push_back(runLineShapeScript(methodCallForm(c.script, false)).output);
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round)
        for (const LineShapeCase& c : cases) seen[t].push_back(runLineShapeScript(methodCallForm(c.script, false)).output);
    });
  for (std::thread& th : threads) th.join();
  const size_t n = cases.size();
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(seen[t].size(), rounds * n);
    for (size_t i = 0; i < seen[t].size(); ++i) EXPECT_EQ(seen[t][i], alone[i % n]) << cases[i % n].script;
  }
}

// The instance scripts on four threads at once.
TEST(AxoMethodCall, InstancesOnThreadsAtOnce) {
  loadMethodClasses();
  expectSameOnThreads(std::vector<LineShapeCase>(std::begin(kInstanceCases), std::end(kInstanceCases)), 5);
}

// Expressions run compiled, or read from their tokens with the compiled way off: output, error
// class, text and line must agree. Lines marked "~ " run through exec in a third run (exec text
// is always read from its tokens), which must agree too but for the line of an error.
AXO_ScriptOutcome runCompiledOrNot(const std::string& script, bool compiled) {
  AXO_Interpreter interp;
  interp.compiledWay = compiled;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

// An error raised in exec text names no script line: `sameLine` is off for that form.
void expectSameOutcome(const AXO_ScriptOutcome& a, const AXO_ScriptOutcome& b, const std::string& script,
                       bool sameLine = true) {
  EXPECT_EQ(a.output, b.output) << script;
  EXPECT_EQ(a.failed, b.failed) << script;
  EXPECT_EQ(a.errorClass, b.errorClass) << script;
  EXPECT_EQ(a.errorText, b.errorText) << script;
  if (sameLine) {
    EXPECT_EQ(a.errorLine, b.errorLine) << script;
  }
}

std::string nested(const char* open, const char* inner, const char* close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

std::string longChain(const char* operand, const char* op, int operands) {
  std::string out = operand;
  for (int i = 1; i < operands; ++i) out += std::string(" ") + op + " " + operand;
  return out;
}

const std::vector<LineShapeCase>& compiledCases() {
  static const std::vector<LineShapeCase> cases = [] {
    static const std::string deepList = "x = " + nested("[", "1", "]", 210) + "\n";
    static const std::string deepTuple = "x = " + nested("(", "1", ")", 150) + "\nprint len(x)\n";
    static const std::string deepCalls = "x = " + nested("len([", "1", "])", 70) + "\nprint x\n";
    static const std::string fitsList = "def f(n):\n    ~ x = " + nested("[", "n", "]", 20) +
                                        "\n    return x\nprint f(3)\n";
    static const std::string chain40 = "l = [1]\n~ x = " + longChain("l", "+", 40) + "\nprint len(x)\n";
    static const std::string chain200 = "~ x = " + longChain("1", "+", 200) + "\nprint x\n";
    static const std::string strChain = "s = 'a'\n~ x = " + longChain("s", "+", 70) + "\nprint x\n";
    static const std::string callChain = "~ x = " + longChain("len('ab')", "*", 60) + "\nprint x\n";
    std::vector<LineShapeCase> c = {
        // Every operator, one precedence level, left to right.
        {"a = 7\nb = 2\n~ print a + b, a - b, a * b, a / b, a % b\n", "9 5 14 3 1\r\n"},
        {"~ print 1 + 2 * 3 - 4 / 2, 2 * 3 + 1, 10 - 2 - 3\n", nullptr},
        {"a = 2.5\n~ x = a * 2 + 1 - a / 5\n~ y = 4 - -1\n~ print x, y, -2.5, -3 + a\n", nullptr},
        {"s = 'ab'\n~ x = s + 'c' * 2\n~ y = 'x%sy' % s\n~ z = 'v%d' % 5 + s\nprint x, y, z\n", nullptr},
        {"~ print None, True, False\n", nullptr},
        {"l = [1]\n~ x = l + [2] + l * 2\nprint x, l\n", nullptr},
        {"a = 1\n~ b = a + a + a\n~ c = 1 + a\n~ d = a - 1 + 0\nprint b, c, d\n", nullptr},
        // Literals and brackets: tuples, lists, dictionaries, empty and with trailing commas.
        {"~ t = (1, 2 + 3, 'x')\n~ l = [t, [], (), (1,), [2,]]\n~ d = {'a': 1 + 1, 2: [3], 'e': {}}\nprint t, l, d\n",
         nullptr},
        {"a = 3\n~ x = (a)\n~ y = [a, a * 2][1] + (a, 1)[1]\nprint x, y\n", nullptr},
        // Subscripts, slices, attributes.
        {"l = [10, 20, 30]\nd = {'a': [1, 2]}\n~ print l[1], l[0 + 2], d['a'][1], 'abc'[1], l[1:], l[:2], l[0:1]\n",
         "20 30 2 b [20, 30] [10, 20] [10]\r\n"},
        {"d = {}\n~ x = d['zz']\n", nullptr},
        {"d = {'k': 1}\n~ x = d['k'] + d['q' + 'x']\n", nullptr},
        {"l = []\n~ x = l[3]\n", nullptr},
        {"s = 'x'\n~ y = s.nosuch\n", nullptr},
        {"s = 'x'\n~ y = s.upper + 1\n", nullptr},
        // Names: locals, globals, builtins, missing.
        {"~ x = zz + 1\n", nullptr},
        {"~ x = 1 + zz\n", nullptr},
        {"~ x = len(zz)\n", nullptr},
        {"g = 5\ndef f(a):\n    ~ return a + g + len('ab')\nprint f(1)\n", "8\r\n"},
        // Operation errors: class, text and line.
        {"~ x = 1 + 'a'\n", nullptr},
        {"~ x = 'a' - 1\n", nullptr},
        {"~ x = [1] * 'a'\n", nullptr},
        {"a = 1\nb = 0\n~ x = a / b\n", nullptr},
        {"~ x = 5 % 0\n", nullptr},
        {"~ x = 9223372036854775807 + 1\n", nullptr},
        {"a = 4294967296\n~ x = a * a * 2\n", nullptr},
        {"~ x = -9223372036854775807 - 2\n", nullptr},
        {"x = 5\n~ y = x(1)\n", nullptr},
        {"~ x = None + 1\n", nullptr},
        // Calls: script functions, natives, nested, recursive, keyword and star forms.
        {"def f(a, b):\n    ~ return a * 10 + b\n~ print f(1, 2), f(f(1, 2), 3), f(1, 2,)\n", "12 123 12\r\n"},
        {"def fib(n):\n    if n < 2:\n        ~ return n\n    ~ return fib(n - 1) + fib(n - 2)\n~ print fib(15)\n",
         "610\r\n"},
        {"def f(a, b=5):\n    return a - b\n~ print f(1), f(1, b=2), f(*(3, 1))\n", nullptr},
        {"def f(a):\n    return a\n~ print f(), f(1, 2)\n", nullptr},
        {"def g():\n    ~ return [1, 2]\n~ print g()[1] + len(g()), g()\n", "4 [1, 2]\r\n"},
        {"def g():\n    return\n~ x = g()\nprint x\n", nullptr},
        {"~ print len('abc') + len([1]), str(5) + 'x', max([3, 9, 2])\n", nullptr},
        {"def h(x):\n    return x + zz\ndef f(x):\n    ~ return h(x) * 2\n~ print f(1)\n", nullptr},
        {"def f(x):\n    ~ return 1 / x\nprint f(2)\n~ print f(0)\n", nullptr},
        {"l = []\ndef add(v):\n    l.append(v)\n    return v\n~ x = add(1) + add(2) * add(3)\nprint x, l\n",
         "9 [1, 2, 3]\r\n"},
        // Methods: native fast path, chains, results used as operands.
        {"s = ' A b '\n~ print s.strip().lower().split(' '), s.find('b') + 1\n", nullptr},
        {"l = [3, 1]\n~ l.append(2)\n~ n = l.index(1) + len(l)\n~ l.sort()\nprint l, n\n", "[1, 2, 3] 4\r\n"},
        {"d = {'f': len}\n~ x = d.f('abc') + d.get('f')('ab')\nprint x\n", nullptr},
        {"s = 'ab'\n~ x = s.nosuch(1)\n", nullptr},
        {"s = 'abc'\n~ x = s.find()\n", nullptr},
        // Statements whose expressions run compiled.
        {"t = 0\nfor v in [1, 2, 3 + 4]:\n    ~ t = t + v * 2\nprint t\n", "30\r\n"},
        {"i = 0\nwhile i + 1 < 5:\n    ~ i = i + 2\nprint i\n", "4\r\n"},
        {"a = 3\nif a + 1 > 3 and a - 1 < 3:\n    print 'y'\nelif a * 2 == 6:\n    print 'e'\nelse:\n    print 'n'\n",
         "y\r\n"},
        {"l = [1, 2]\nd = {'k': 1}\nif 1 + 1 in l and 'k' in d and not 2 + 1 in l:\n    print 'in'\n"
         "if 3 not in l + []:\n    print 'notin'\n",
         "in\r\nnotin\r\n"},
        {"x = 2\n~ assert x + 1 == 3\n~ assert x * 2 < 3\n", nullptr},
        {"d = {'a': 1, 'b': 2}\n~ del d['a']\nprint d\n", nullptr},
        {"d = {}\n~ d['k' + 'x'] = 1 + 2\nl = [0, 0]\n~ l[0 + 1] = len('abc')\nprint d, l\n", nullptr},
        {"a, b = (1 + 1, 2 * 3)\nprint a, b\n", "2 6\r\n"},
        {"try:\n    ~ x = 1 + zz\nexcept NameError:\n    print 'caught'\n", "caught\r\n"},
        {"try:\n    ~ raise Oops, 'a' + 'b'\nexcept Oops:\n    print 'caught'\n", nullptr},
        {"~ raise Oops, 'msg ' + str(1 + 1)\n", nullptr},
        {"exec 'y = ' + '1 + 2'\nprint y\n", nullptr},
        {"def f(a):\n    ~ print a + 1, a * 2,\n    print\nf(2)\n", nullptr},
        {"if 1: x = 2 + 3\nprint x\n", "5\r\n"},
        {"def f(a, b=1 + 2, c=[0] * 2):\n    return a + b, c\nprint f(1)\n", nullptr},
        {"def deco(fn):\n    return fn\n@deco\ndef h():\n    return 1 + len('ab')\nprint h()\n", nullptr},
        {"l = [[1, 2], [3]]\nfor x in l[0] + l[1]:\n    ~ print x * 2,\nprint\n", nullptr},
        {"s = 0\nfor k in {'a': 1, 'b': 2}:\n    ~ s = s + len(k)\nprint s\n", nullptr},
        {"i = 0\nwhile i < 3: i = i + len('a')\nprint i\n", "3\r\n"},
        // Syntax errors where the general way finds them at run time (exec's own texts differ).
        {"a = 1\nx = a +\n", nullptr},
        {"a = 1\nx = a b\n", nullptr},
        {"x = (1, 2\n", nullptr},
        {"x = [1 2]\n", nullptr},
        {"x = {1 2}\n", nullptr},
        {"x = f(\n", nullptr},
        {"a = 1\nx = a = 2\n", nullptr},
        {"x = 1 + dir(1)\n", nullptr},
        // Nesting bound and value stack: same step, same error.
        {deepList.c_str(), nullptr},
        {deepTuple.c_str(), nullptr},
        {deepCalls.c_str(), nullptr},
        {fitsList.c_str(), nullptr},
        {chain40.c_str(), nullptr},
        {chain200.c_str(), nullptr},
        {strChain.c_str(), nullptr},
        {callChain.c_str(), nullptr},
        {"def f(n):\n    if n == 0:\n        return 0\n    ~ return 1 + f(n - 1)\n~ print f(600)\n", nullptr},
    };
    return c;
  }();
  return cases;
}

TEST(AxoCompiledExpression, SameAsTheGeneralWay) {
  for (const LineShapeCase& c : compiledCases()) {
    const std::string written = methodCallForm(c.script, false);
    const AXO_ScriptOutcome compiled = runCompiledOrNot(written, true);
    expectSameOutcome(compiled, runCompiledOrNot(written, false), written);
    const std::string general = methodCallForm(c.script, true);
    if (general != written) expectSameOutcome(compiled, runCompiledOrNot(general, false), general, false);
    if (c.output != nullptr && XPK_IsServer()) {
      EXPECT_FALSE(compiled.failed) << written << compiled.errorText;
      EXPECT_EQ(compiled.output, c.output) << written;
    }
  }
}

// Every operator between every pair of operand forms (names of each kind, literals, brackets,
// calls, methods, subscripts, and forms that fail), in a function and at the top level: the
// same outcome with the compiled way on and off.
TEST(AxoCompiledExpression, EveryOperatorAndOperandForm) {
  const char* const setup = "a = 7\ns = 'ab'\nl = [3, 4]\nd = {'k': 2}\ndef f(x):\n    return x\n";
  const char* const operands[] = {"a",      "s",        "l",        "d",      "1",   "'x'",  "-2",   "None",
                                  "2.5",    "(a, 1)",   "[a]",      "{'k': a}", "f(a)", "len(s)", "s.upper()", "l[0]",
                                  "d['k']", "zz",       "s.nosuch", "l[5]",   "f()"};
  const char* const operators[] = {"+", "-", "*", "/", "%", "<", "==", "in"};
  // One interpreter of each way per left operand runs the scripts one after the other (as a
  // server runs one job after another): the same sequence both ways.
  int runs = 0;
  for (const char* op : operators) {
    const bool condition = std::string(op) == "<" || std::string(op) == "==" || std::string(op) == "in";
    for (const char* x : operands) {
      AXO_Interpreter compiledWay, tokenWay;
      tokenWay.compiledWay = false;
      for (const char* y : operands) {
        const std::string expr = std::string(x) + " " + op + " " + y;
        const std::string line = condition ? "if " + expr + ": print 'yes'\n" : "print " + expr + "\n";
        for (const bool inFunction : {false, true}) {
          const std::string script = inFunction ? std::string(setup) + "def g():\n    " + line + "g()\n" : setup + line;
          AXO_ScriptOutcome compiled, general;
          AXO_RunScript(compiledWay, script, "t", compiled);
          AXO_RunScript(tokenWay, script, "t", general);
          expectSameOutcome(compiled, general, script);
          ++runs;
        }
      }
    }
  }
  EXPECT_EQ(runs, 8 * 21 * 21 * 2);
}

// What the compiler covers, and what keeps the token walk: the expression after "x = " of each
// line, compiled or not, the same code at every ask.
TEST(AxoCompiledExpression, CoversTheCommonForms) {
  struct Case {
    const char* line;
    bool compiled;
  };
  const Case cases[] = {
      {"x = a", true},           {"x = 1 + a * 'b' - -2", true},   {"x = f(a, g(1), [b, {1: c}])", true},
      {"x = s.strip().split(',')[0]", true}, {"x = (1, 2 + a)", true}, {"x = None", true},
      {"x = l[1:]", false},      {"x = l[:2]", false},              {"x = f(k=1)", false},
      {"x = f(*t)", false},      {"x = dir(a)", false},             {"x = a b", false},
      {"x = (1, 2", false},      {"x = a < b", true},               {"x = a +", false},
  };
  AXO_Interpreter interp;
  std::string text;
  for (const Case& c : cases) text += std::string(c.line) + "\n";
  const int32_t first = interp.loadSource(text, "t");
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i) {
    const int32_t pos = interp.lineFirstToken(first + i) + 2;
    const AXO_ExprCode* code = interp.exprCodeAt(pos);
    EXPECT_EQ(code != nullptr, cases[i].compiled) << cases[i].line;
    EXPECT_EQ(interp.exprCodeAt(pos), code) << cases[i].line;
    if (code != nullptr) {
      EXPECT_EQ(code->nodes()[0].kind, AXO_ExprNode::chain) << cases[i].line;
    }
  }
}

// The chains NAME op CALL are marked for their short way, and only they; scripts with such
// lines give what the token walk gives, whatever the left value or the call does.
TEST(AxoCompiledExpression, NameOpCallChains) {
  struct Case {
    const char* line;
    uint8_t form;
  };
  const Case cases[] = {
      {"x = n + f(a)", AXO_ExprNode::nameCall},        {"x = n - s.find('a')", AXO_ExprNode::nameCall},
      {"x = n * len(s.split(' '))", AXO_ExprNode::nameCall}, {"x = n + s.a.find(1)", AXO_ExprNode::general},
      {"x = n + f(a)(b)", AXO_ExprNode::general},      {"x = n + f(1) + 2", AXO_ExprNode::general},
      {"x = n + l[0]", AXO_ExprNode::general},         {"x = n + s.a", AXO_ExprNode::nameAttribute},
      {"x = f(a) + f(b)", AXO_ExprNode::operandPair},  {"x = 1 + f(a)", AXO_ExprNode::general},
      {"x = n + s.find", AXO_ExprNode::nameAttribute}, {"x = n.a + f(1)", AXO_ExprNode::general},
  };
  AXO_Interpreter interp;
  std::string text;
  for (const Case& c : cases) text += std::string(c.line) + "\n";
  const int32_t first = interp.loadSource(text, "t");
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i) {
    const AXO_ExprCode* code = interp.exprCodeAt(interp.lineFirstToken(first + i) + 2);
    ASSERT_NE(code, nullptr) << cases[i].line;
    EXPECT_EQ(code->nodes()[0].form, cases[i].form) << cases[i].line;
  }
  const char* const scripts[] = {
      "def g():\n    _G.n = 100\n    return 1\nn = 1\nn = n + g()\nprint n\n",
      "n = 2\nt = 'a b c'\nn = n * len(t.split(' '))\nn = n - t.find('c')\nn = n % len(t)\nprint n\n",
      "def f(k):\n    m = 3.5\n    m = m * k.find('b')\n    return m\nprint f('abc'), f('b')\n",
      "s = 'x'\ns = s + s.replace('x', 'y')\nprint s\ns = s + s.find('y')\n",
      "v = [1]\nv = v + len(v)\n",
      "v = None\nv = v + len('a')\n",
      "u = missing + len('a')\n",
      "n = 1\nn = n + 'x'.nosuch()\n",
      "def z():\n    return 1 / 0\nn = 1\nn = n + z()\n",
      "n = 1\nn = n + len(1, 2)\n",
      "class c:\n    def m(self, x):\n        return x + 1\no = c()\nn = 1\nn = n + o.m(2)\nprint n\n",
  };
  for (const char* script : scripts)
    expectSameOutcome(runCompiledOrNot(script, true), runCompiledOrNot(script, false), script);
}

// The earlier tables' scripts too, with the compiled way on and off.
TEST(AxoCompiledExpression, EarlierTablesSameBothWays) {
  for (const LineShapeCase& c : kLineShapeCases)
    expectSameOutcome(runCompiledOrNot(c.script, true), runCompiledOrNot(c.script, false), c.script);
  for (const LineShapeCase& c : kMethodCallCases) {
    const std::string written = methodCallForm(c.script, false);
    expectSameOutcome(runCompiledOrNot(written, true), runCompiledOrNot(written, false), written);
  }
}

// A program that changes while it runs (exec, a function defined again)
// runs each line's own compiled form, never one made for other tokens.
TEST(AxoCompiledExpression, ProgramChangedAtRunTime) {
  const char* script =
      "def f(x):\n    return x + 1\nprint f(1)\n"
      "def f(x):\n    return x * 10\nprint f(1)\n"
      "i = 0\nwhile i < 3:\n    exec 'y = i * 100'\n    print f(i) + y\n    i = i + 1\n";
  const AXO_ScriptOutcome compiled = runCompiledOrNot(script, true);
  expectSameOutcome(compiled, runCompiledOrNot(script, false), script);
  if (XPK_IsServer()) {
    EXPECT_EQ(compiled.output, "2\r\n10\r\n0\r\n110\r\n220\r\n") << compiled.errorText;
  }
}

// Blocks (if, elif and else bodies, loop passes) and call sites run in their frame, or each in a
// child frame of its own as they once did (blockFrames): output, error class, text and line must
// agree, and so must what caller, callstack, the stack capture, _L, dir, eval and exec show.
AXO_ScriptOutcome runBlocksOrFrames(const std::string& script, bool frames, bool compiled = true) {
  AXO_Interpreter interp;
  interp.blockFrames = frames;
  interp.compiledWay = compiled;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

// Recursion `levels` deep whose call sits under `ifs` nested ifs and `loops` nested one-pass
// loops: which of the frame stack and the depth limit refuses first.
std::string deepRecursion(int ifs, int loops, int levels) {
  std::string body = "def f(n):\n", pad = "    ";
  body += pad + "if n == 0:\n" + pad + "    return 0\n";
  for (int i = 0; i < loops; ++i) {
    body += pad + (i % 2 == 0 ? "for i" + std::to_string(i) + " in [1]:\n" : "while n > 0:\n");
    pad += "    ";
  }
  for (int i = 0; i < ifs; ++i) {
    body += pad + "if n:\n";
    pad += "    ";
  }
  body += pad + "return f(n - 1) + 1\n";
  return body + "print f(" + std::to_string(levels) + ")\n";
}

const std::vector<LineShapeCase>& blockFrameCases() {
  static const std::vector<LineShapeCase> cases = [] {
    std::vector<LineShapeCase> c = {
        // break and continue inside ifs inside loops: the if stops, the pass goes on, the loop ends.
        {"i = 0\nwhile i < 5:\n    i = i + 1\n    if i == 2:\n        if 1:\n            break\n        print 'no'\n"
         "    print 'after', i\nprint i\n",
         "after 1\r\nafter 2\r\n2\r\n"},
        {"for i in [1, 2, 3]:\n    if i == 2:\n        continue\n        print 'no'\n    print i\n", "1\r\n2\r\n3\r\n"},
        {"for i in [1, 2, 3]:\n    if i == 2: continue\n    print i\n", "1\r\n2\r\n3\r\n"},
        {"for i in [1, 2, 3]:\n    if i == 2: break\n    print i\n", "1\r\n2\r\n"},
        {"for i in [1, 2]:\n    continue\n    print i\nprint 'end'\n", "end\r\n"},
        {"i = 0\nwhile i < 4: i = i + 1\nprint i\n", "4\r\n"},
        {"i = 0\nwhile i < 9:\n    i = i + 1\n    for j in [1, 2]:\n        if j == 2:\n            break\n"
         "        print i, j\n    if i == 2:\n        break\nprint i\n",
         nullptr},
        {"i = 0\nwhile i < 2:\n    i = i + 1\nelse:\n    print 'else'\nwhile 0:\n    pass\nelse:\n    print 'else2'\n",
         "else2\r\n"},
        {"x = 3\nif x == 1:\n    print 1\nelif x == 3:\n    print 3\n    if 1:\n        pass\nelse:\n    print 'e'\n", "3\r\n"},
        {"if 0:\n    print 1\nelse:\n    print 'e'\n    if 1: print 'e2'\n", "e\r\ne2\r\n"},
        // break or continue with no loop of their own function.
        {"def f():\n    if 1:\n        break\nfor i in [1]:\n    f()\n", nullptr},
        {"def f():\n    if 1: continue\nwhile 1:\n    f()\n", nullptr},
        {"if 1:\n    break\n", nullptr},
        {"try:\n    if 1:\n        break\nexcept:\n    print 'caught'\nprint 'on'\n", nullptr},
        // return through ifs, loops, try and with bodies.
        {"def f(n):\n    for i in [1, 2, 3]:\n        while 1:\n            if i == n:\n                return i * 10\n"
         "            break\n    return -1\nprint f(2), f(7)\n",
         "20 -1\r\n"},
        {"def f():\n    for i in [1, 2]:\n        try:\n            if i == 2:\n                return 'r'\n"
         "        finally:\n            print 'fin', i\n    return 'no'\nprint f()\n",
         nullptr},
        {"def f():\n    i = 0\n    while i < 3:\n        i = i + 1\n        try:\n            if i == 2:\n                break\n"
         "        finally:\n            print 'fin', i\n    return i\nprint f()\n",
         nullptr},
        {"return 5\nprint 'no'\n", nullptr},
        {"if 1:\n    return 5\nprint 'no'\n", nullptr},
        // raise and try around blocks: the raise inside an if reaches the try of its frame.
        {"def f(n):\n    try:\n        if n:\n            raise KeyError, 'k'\n        print 'ok'\n    except KeyError, e:\n"
         "        print 'caught', e\n    for i in [1]:\n        try:\n            if n:\n                raise ValueError, 'v'\n"
         "        except ValueError:\n            print 'v'\nf(1)\nf(0)\n",
         nullptr},
        {"for i in [1, 2]:\n    try:\n        if i == 1:\n            x = {}['k']\n    except KeyError:\n        print 'k', i\n", nullptr},
        {"x = 1\nif x:\n    if x:\n        y = {}['missing']\n", nullptr},
        {"def f():\n    for i in [1]:\n        if i:\n            return i / 0\nprint f()\n", nullptr},
        // Decorators belong to the block their line is in.
        {"def d(fn):\n    print 'dec', fn.__name__\n    return fn\n@d\nif 1:\n    def f():\n        pass\ndef g():\n    pass\n",
         "dec g\r\n"},
        {"def d(fn):\n    print 'dec', fn.__name__\n    return fn\nif 1:\n    @d\ndef h():\n    pass\nprint 'end'\n",
         "end\r\n"},
        {"def d(fn):\n    print 'dec', fn.__name__\n    return fn\nif 1: @d\ndef m():\n    pass\nprint 'end'\n", "end\r\n"},
        {"def d(fn):\n    print 'dec', fn.__name__\n    return fn\nfor i in [1, 2]:\n    @d\n    def k():\n        pass\n"
         "    if i == 1:\n        @d\n    def q():\n        pass\n",
         "dec k\r\ndec k\r\n"},
        {"def d(fn):\n    print 'dec', fn.__name__\n    return fn\ni = 0\nwhile i < 2:\n    @d\n    i = i + 1\ndef n():\n    pass\n"
         "print i\n",
         "2\r\n"},
        {"def d(fn):\n    return interpreter('get_caller')\n@d\ndef f():\n    pass\nprint f['line']\n", nullptr},
        {"def bad(fn):\n    pass\nif 1:\n    @bad\n    def f():\n        pass\n", nullptr},
        // Nested functions.
        {"def outer(x):\n    def inner(y):\n        return y * 2\n    if x:\n        def inner2(y):\n            return y + 1\n"
         "    return inner(x) + inner2(x)\nprint outer(3)\n",
         "10\r\n"},
        {"def outer(x):\n    if x:\n        def g(y):\n            return y\n    return g(x)\nprint outer(1)\nprint outer(0)\n", nullptr},
        {"def mk(n):\n    def f(k):\n        return k + 1\n    return f\ng = mk(1)\nprint g(2), mk(5)(1)\n", "3 2\r\n"},
        // Where a call was made from: caller and callstack, inside blocks and arguments.
        {"def f():\n    return interpreter('get_caller')\nif 1:\n    x = f()\nprint x\n", nullptr},
        {"def c():\n    return interpreter('get_caller')\ndef f(a, b):\n    return a\nfor i in [1]:\n    print f(c(), 1)\n"
         "print len([c(), c()])\n",
         nullptr},
        {"def g():\n    return interpreter('callstack')\ndef f(n):\n    if n:\n        return f(n - 1)\n    for i in [1]:\n"
         "        while 1:\n            return g()\nprint f(3)\n",
         nullptr},
        {"def g():\n    if 1:\n        return interpreter('callstack')\ndef f(a):\n    return a\nprint f(f(g()))\n", nullptr},
        {"def g():\n    return interpreter('get_caller')\ndef f(a):\n    if a:\n        return eval('g()')\nprint f(1)\n", nullptr},
        {"print interpreter('get_caller'), interpreter('callstack')\n", nullptr},
        // The stack an exception captures.
        {"def inner(n):\n    if n:\n        return {}['k']\ndef outer():\n    for i in [1]:\n        x = inner(len([inner(0), 1]))\n"
         "    return x\ntry:\n    outer()\nexcept KeyError, e:\n    for f in e.axostack:\n        print f\n",
         nullptr},
        {"def f(password):\n    if 1:\n        return {}[1]\ntry:\n    f('hunter2')\nexcept KeyError, e:\n    print e.axostack\n", nullptr},
        {"def f(n):\n    while 1:\n        if n:\n            return f(n - 1)\n        return [][1]\ntry:\n    f(2)\nexcept IndexError, e:\n"
         "    print e.axostack\n",
         nullptr},
        // Locals inside blocks of functions: _L, dir, getattr, setattr, eval and exec.
        {"def f(a):\n    b = 2\n    if a:\n        c = 3\n        exec 'd = 4'\n        print dir(_L)\n    for i in [1]:\n"
         "        print eval('a + b + c + d'), getattr(_L, 'c')\n    setattr(_L, 'z', 9)\n    print z\n    return _L\n"
         "print f(1).b\n",
         nullptr},
        {"def f():\n    x = 1\n    while x < 3:\n        exec 'x = x + 1'\n    return x\nprint f()\n", "3\r\n"},
        {"def f():\n    if 1:\n        _L.q = 5\n    return q\nprint f()\n", nullptr},
        {"x = 1\nif x:\n    print dir(_L)[0:0], _G.x, eval('x')\n", nullptr},
        {"def f():\n    if 1:\n        exec 'if 1: y = 2'\n    return y\nprint f()\n", nullptr},
        // A with body, and the one-line forms' indent rule.
        {"if 1: x = 1\n    y = 2\n", nullptr},
        {"i = 0\nwhile i < 1: i = i + 1\n    y = 2\n", nullptr},
    };
    // Deep recursion: the depth limit or the frame stack, whichever comes first, at the same call.
    static std::vector<std::string> deep;
    if (deep.empty()) {
      for (int ifs : {0, 1, 2, 3, 4})
        for (int loops : {0, 1, 2})
          for (int levels : {84, 99, 100, 101, 102}) deep.push_back(deepRecursion(ifs, loops, levels));
      // Blocks at the top level count too.
      const std::string inner = deepRecursion(3, 0, 101);
      std::string nestedInBlocks = "if 1:\n    for i in [1]:\n        if 1:\n";
      for (size_t at = 0; at < inner.size();) {
        const size_t end = inner.find('\n', at);
        nestedInBlocks += "            " + inner.substr(at, end + 1 - at);
        at = end + 1;
      }
      deep.push_back(nestedInBlocks);
    }
    for (const std::string& d : deep) c.push_back({d.c_str(), nullptr});
    return c;
  }();
  return cases;
}

TEST(AxoBlockFrames, SameAsFramesOfTheirOwn) {
  for (const LineShapeCase& c : blockFrameCases()) {
    for (const bool compiled : {true, false}) {
      const AXO_ScriptOutcome blocks = runBlocksOrFrames(c.script, false, compiled);
      expectSameOutcome(blocks, runBlocksOrFrames(c.script, true, compiled), c.script);
      if (c.output != nullptr && XPK_IsServer()) {
        EXPECT_FALSE(blocks.failed) << c.script << blocks.errorText;
        EXPECT_EQ(blocks.output, c.output) << c.script;
      }
    }
  }
}

// The limits of deep recursion as the server reports them: the depth limit where each level
// takes few places of the frame stack, the frame stack where its blocks take more.
TEST(AxoBlockFrames, DeepRecursionLimits) {
  QV_REQUIRE_SERVER();
  struct Case {
    int ifs, loops, levels;
    const char* errorClass;  // null: runs
  } cases[] = {
      {0, 0, 100, nullptr}, {0, 0, 101, "SandboxError"}, {1, 1, 101, "SandboxError"},
      {4, 0, 99, "RuntimeError"}, {2, 2, 99, "RuntimeError"}, {1, 0, 100, nullptr},
  };
  for (const Case& c : cases) {
    const std::string script = deepRecursion(c.ifs, c.loops, c.levels);
    for (const bool frames : {false, true}) {
      const AXO_ScriptOutcome out = runBlocksOrFrames(script, frames);
      EXPECT_EQ(out.failed, c.errorClass != nullptr) << script << out.errorText;
      if (c.errorClass == nullptr) {
        EXPECT_EQ(out.output, std::to_string(c.levels) + "\r\n") << script;
        continue;
      }
      EXPECT_EQ(out.errorClass, c.errorClass) << script;
      EXPECT_EQ(out.errorText, std::string(c.errorClass) == "SandboxError" ? "Reached maximum call depth of 101"
                                                                           : "AXO Call Stack Too Deep")
          << script;
    }
  }
}

// A call site and the blocks of a function take places of the thread's frame stack while they
// run and give them back: a native caller sees the stack as it left it, and after a refusal
// the next script runs with the whole stack again.
TEST(AxoBlockFrames, PlacesAreGivenBack) {
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  ASSERT_NE(thread, nullptr);
  const int before = thread->framesInUse();
  AXO_ScriptOutcome out = runBlocksOrFrames(deepRecursion(4, 1, 102), false);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(thread->framesInUse(), before);
  out = runBlocksOrFrames("def f(n):\n    if n:\n        for i in [1]:\n            return f(n - 1)\n    return 7\nprint f(5)\n",
                          false);
  EXPECT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(out.output, "7\r\n");
  EXPECT_EQ(thread->framesInUse(), before);
}

// The earlier tables' scripts too, with blocks and call sites in frames of their own or not.
TEST(AxoBlockFrames, EarlierTablesSameBothWays) {
  for (const LineShapeCase& c : kLineShapeCases) {
    expectSameOutcome(runBlocksOrFrames(c.script, false), runBlocksOrFrames(c.script, true), c.script);
    const std::string general = lineShapeGeneralForm(c.script);
    expectSameOutcome(runBlocksOrFrames(general, false), runBlocksOrFrames(general, true), general);
  }
  for (const LineShapeCase& c : kMethodCallCases) {
    for (const bool general : {false, true}) {
      const std::string script = methodCallForm(c.script, general);
      expectSameOutcome(runBlocksOrFrames(script, false), runBlocksOrFrames(script, true), script);
    }
  }
  for (const LineShapeCase& c : compiledCases()) {
    const std::string script = methodCallForm(c.script, false);
    for (const bool compiled : {true, false})
      expectSameOutcome(runBlocksOrFrames(script, false, compiled), runBlocksOrFrames(script, true, compiled), script);
  }
}

// Calls of script functions and methods from compiled expressions bind their arguments without
// an argument tuple where the call is a common one (AXO_CodeType::callDirect); every other call
// takes the tuple. Each script runs compiled, with the compiled way off, with blocks and call
// sites in frames of their own, and with the marked lines through exec: all must agree.
const LineShapeCase kScriptCallCases[] = {
    // Methods in a loop, results fed back, nested calls as arguments.
    {"import mcv.calls\nc = mcv.calls(5)\ns = 0\ni = 0\nwhile i < 50:\n    ~ s = c.add(s)\n    i = i + 1\nprint s, i\n",
     "250 50\r\n"},
    {"import mcv.calls\nc = mcv.calls(2)\n~ x = c.add(c.add(c.add(1)))\n~ y = c.again(4) + c.add(0)\nprint x, y\n",
     "7 20\r\n"},
    // Errors raised inside the method and in its arguments: class, text and line.
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.boom(3)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.add(c.boom(1))\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.add(zz)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\ntry:\n    x = c.missing('zz')\nexcept KeyError, e:\n    print 'caught', e\n"
     "    print e.axostack\n",
     nullptr},
    // Wrong argument counts, defaults, more parameters than the direct binding takes.
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.add()\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.add(1, 2)\nprint x\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.opt(2)\n~ y = c.opt(2, 3)\nprint x, y\n", "14 6\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\n~ print c.four(1, 2, 3, 4), c.five(1, 2, 3, 4, 5), c.six(1, 2, 3, 4, 5, 6)\n",
     "10 15 21\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.four(1, 2, 3)\n", nullptr},
    // Methods replaced on the instance or the class between calls.
    {"import mcv.calls\ndef other(self, k):\n    return k * 100\nc = mcv.calls(1)\ni = 0\nwhile i < 3:\n"
     "    ~ print c.add(i)\n    c.add = other\n    i = i + 1\n",
     "1\r\n100\r\n200\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\n~ print c.add(1)\nc.add = len\n~ print c.add('abc')\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ print c.add(1)\nc.add = None\n~ print c.add(1)\n", nullptr},
    {"import mcv.calls\ndef other(self, k):\n    return k * 100\nc = mcv.calls(1)\n~ print c.add(2)\nmcv.calls.add = other\n"
     "d = mcv.calls(1)\n~ print c.add(2), d.add(2)\n",
     "3\r\n3 200\r\n"},
    // Inheritance through the base value.
    {"import mcv.derived\nd = mcv.derived()\n~ print d.who(), d.hello()\n", "derived hello base\r\n"},
    // Where the call was made from, the call stack, the depth limit.
    {"import mcv.calls\nc = mcv.calls(1)\nif 1:\n    print c.deep(3)\nprint c.caller()\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.rec(0)\n", nullptr},
    // Locals of a call: _L, dir, exec; a namespace kept after its call ended is not reused.
    {"import mcv.calls\nc = mcv.calls(1)\n~ print c.names(1), c.ex(4)\n~ l = c.keep(3)\n~ m = c.keep(4)\n"
     "print l.k, m.k, dir(l), l.__code__ == m.__code__\n",
     nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.nothing()\nprint x\n", "None\r\n"},
    // An argument that is a method value.
    {"import mcv.calls\nc = mcv.calls(1)\ns = 'ab'\n~ x = c.add(s.upper)\n", nullptr},
    // Plain functions (both editions).
    {"def f(a, b):\n    ~ return a - b\n~ x = f(5, 3)\n~ y = f(f(9, 1), f(4, 2))\nprint x, y\n", "2 6\r\n"},
    {"def g(a):\n    return a\n~ x = g()\n", nullptr},
    {"def g(a):\n    return a\n~ x = g(1, 2)\nprint x\n", nullptr},
    {"def g(a, b=5):\n    return a + b\n~ x = g(1)\nprint x\n", "6\r\n"},
    {"def k(a, *rest):\n    return rest\n~ x = k(1, 2, 3)\nprint x\n", nullptr},
    {"def r(n):\n    ~ return r(n + 1)\n~ x = r(0)\n", nullptr},
    {"def ident(v):\n    return v\ns = 'ab'\n~ f = ident(s.upper)\nprint f()\n", "AB\r\n"},
    {"def f(a, b):\n    return a * b\nl = [f]\n~ x = l[0](3, 4)\nprint x\n", "12\r\n"},
    {"def h(v):\n    return v + 1\ni = 0\nwhile i < 3:\n    ~ x = h(i)\n    print x\n    def h(v):\n        return v * 10\n"
     "    i = i + 1\n",
     "1\r\n10\r\n20\r\n"},
    {"def f(v):\n    return _L\n~ a = f(1)\n~ b = f(2)\nprint a.v, b.v\n", "1 2\r\n"},
    {"def f(v):\n    if v:\n        ~ return v * 2\n    return\n~ print f(3), f(0)\n", "6 None\r\n"},
    // An if or else body that starts by returning: a missing name, no value, lines after it.
    {"def f(v):\n    if v > 1:\n        return missing\n    else:\n        return\n~ print f(0)\n~ x = f(2)\n", nullptr},
    {"def f(v):\n    if v:\n        return f(v - 1) + [v]\n        print 'never'\n    return []\n~ print f(3)\n",
     "[1, 2, 3]\r\n"},
    {"def f(v):\n    if v < 0:\n        return v\n    elif v:\n        return 0 - v\n    return 'zero'\n~ print f(-2), f(2), f(0)\n",
     "-2 -2 zero\r\n"},
    // More calls in progress than namespaces kept: each its own, those held after the call apart.
    {"def d(n):\n    if n < 1:\n        return [_L]\n    ~ r = d(n - 1)\n    r.append(_L)\n    return r\n~ l = d(11)\n"
     "~ m = d(2)\na = l[2]\nb = m[2]\nprint l[0]['n'], l[5]['n'], l[11]['n'], len(l), b['n'], a['n']\n",
     "0 5 11 12 2 2\r\n"},
    {"def f(n):\n    if n == 0:\n        raise KeyError, 'k'\n    ~ return f(n - 1) + 1\ni = 0\nwhile i < 2:\n    try:\n"
     "        ~ x = f(9 + i)\n    except KeyError, e:\n        print 'caught', e, i\n    i = i + 1\n"
     "def g(n):\n    if n < 1:\n        return 0\n    ~ return g(n - 1) + n\n~ print g(12)\n",
     nullptr},
};

// A case run compiled, with the compiled way off, with blocks and call sites in frames of their
// own, and with its marked lines through exec: all must agree, and give the output it names.
void expectSameEveryWay(const LineShapeCase& c) {
  const std::string written = methodCallForm(c.script, false);
  const AXO_ScriptOutcome compiled = runBlocksOrFrames(written, false, true);
  expectSameOutcome(compiled, runBlocksOrFrames(written, false, false), written);
  expectSameOutcome(compiled, runBlocksOrFrames(written, true, true), written);
  // (The statement a stack shows is the exec line there: those cases mark no line.)
  const std::string general = methodCallForm(c.script, true);
  if (general != written) expectSameOutcome(compiled, runBlocksOrFrames(general, false, true), general, false);
  if (c.output != nullptr && XPK_IsServer()) {
    EXPECT_FALSE(compiled.failed) << written << compiled.errorText;
    EXPECT_EQ(compiled.output, c.output) << written;
  }
}

TEST(AxoScriptCall, SameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kScriptCallCases) expectSameEveryWay(c);
}

// NAME.m(args) as a whole expression or an operand: the instance's method read from its own
// table, found by __getattr__ or on the base, replaced while it runs, values of other kinds
// (strings, lists, dictionaries, namespaces, numbers) and the errors of each step.
const LineShapeCase kMethodOperandCases[] = {
    {"import mcv.calls\nc = mcv.calls(3)\n~ x = 1 + c.add(2)\n~ y = [c.add(1), c.add(c.add(0))]\n~ print c.add(1), x, y\n"
     "~ z = len(str(c.add(10)))\nif c.add(1) > 3:\n    print 'more', z\n",
     "4 6 [4, 6]\r\nmore 2\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\n~ a = c.swap(4)\nprint a, c.swap\n~ b = c.swap(1)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.nosuch(1)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = zz.add(1)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\nc._hidden = c.add\n~ print c._hidden(2)\n~ x = c.__extends__()\n", nullptr},
    {"import mcv.hook\nh = mcv.hook()\n~ print h.made(4), h.size('abc')\n", nullptr},
    {"import mcv.hook\nh = mcv.hook()\n~ print h.made(4)\n~ x = h.other(1)\n", nullptr},
    {"import mcv.hook\nimport mcv.calls\nc = mcv.calls(1)\nc.add = mcv.hook()\n~ print c.add(3)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\nf = c.add\nc.add = 7\n~ print f(c, 2)\n~ x = c.add(2)\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.boom(c.add(1))\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\ntry:\n    x = c.missing(c.add(1))\nexcept KeyError, e:\n    print 'caught', e\n"
     "    print e.axostack\n",
     nullptr},
    // Values other than instances: native methods, namespaces, numbers, nothing to read.
    {"s = 'ab'\nl = [1]\nd = {'a': 1}\n~ x = s.upper()\n~ y = l.append(2)\n~ z = d.get('a')\n~ print x, y, z, l, s.find('b')\n",
     "AB [1, 2] 1 [1, 2] 1\r\n"},
    {"n = 5\n~ x = n.real()\n", nullptr},
    {"n = None\n~ x = n.add(1)\n", nullptr},
    {"import mcv.calls\n~ c = mcv.calls(2)\n~ print c.add(1)\n", nullptr},
    {"def f(k):\n    return k\nf.attr = f\n~ x = f.attr(1)\n", nullptr},
};

TEST(AxoScriptCall, MethodOperandsSameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kMethodOperandCases) expectSameEveryWay(c);
}

// NAME = NAME.m(args) in a loop's body, the target's value replaced at its slot: results of every
// kind (plain ones skip the stop queries that answer nothing for them), a target that is new, the
// instance's own name or an adapter's, a result that is an adapter, a method that raises, and the
// name-attribute pair's integers on both sides of the shared small integers and at 64 bits.
const LineShapeCase kMethodAssignCases[] = {
    {"import mcv.calls\nc = mcv.calls(40)\ns = -200\ni = 0\nwhile i < 6:\n    s = c.add(s)\n    i = i + 1\nprint s, i\n",
     "40 6\r\n"},
    {"import mcv.calls\nc = mcv.calls(0.5)\ns = 1.5\ni = 0\nwhile i < 3:\n    s = c.add(s)\n    i = i + 1\nprint s\n", nullptr},
    {"import mcv.calls\nc = mcv.calls('b')\nt = 'a'\ni = 0\nwhile i < 3:\n    t = c.add(t)\n    i = i + 1\nprint t\n",
     "abbb\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\ni = 0\nwhile i < 3:\n    n = c.nothing()\n    l = c.add([i])\n    i = i + 1\n"
     "print n, l, i\n",
     nullptr},
    {"import mcv.calls\nc = mcv.calls(7)\ni = 0\nwhile i < 2:\n    k = c.keep(i)\n    d = c.caller()\n    i = i + 1\nprint i\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(5)\nl = []\nx = l.append\ni = 0\nwhile i < 3:\n    x = c.add(i)\n    i = i + 1\n"
     "print x, l\n",
     "7 []\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\nl = []\nc.n = [9]\ni = 0\nwhile i < 2:\n    y = c.add([i])\n    i = i + 1\n"
     "c.add = l.append\nz = c.add(4)\nprint y, z, l\n",
     nullptr},
    {"import mcv.calls\nc = mcv.calls(2)\ni = 0\nwhile i < 3:\n    c = c.add(i)\n    i = i + 1\nprint c\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(2)\ni = 0\nwhile i < 3:\n    c.n = c.add(c.n)\n    w = c.swap(i)\n    i = i + 1\n"
     "print c.n, w\n",
     nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\ni = 0\nwhile i < 3:\n    i = i + 1\n    if i == 2:\n        r = c.boom(i)\n    r = c.add(i)\n",
     nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\ni = 0\nwhile i < 3:\n    i = i + 1\n    try:\n        r = c.missing(i)\n"
     "    except KeyError, e:\n        r = c.add(i)\nprint r\n",
     "4\r\n"},
    {"import mcv.point\np = mcv.point(0)\np.step = -1\ns = 101\ni = 0\nwhile i < 5:\n    s = p.bump(s)\n    i = i + 1\n"
     "p.step = 1\nwhile i > 0:\n    s = p.bump(s)\n    i = i - 1\nprint s\n",
     "101\r\n"},
    {"import mcv.point\np = mcv.point(0)\np.step = 9223372036854775806\ns = 0\ni = 0\nwhile i < 3:\n    s = p.bump(s)\n"
     "    i = i + 1\nprint s\n",
     nullptr},
    {"import mcv.point\np = mcv.point(0)\ns = 0\ni = 0\nwhile i < 4:\n    s = p.bump(s)\n    i = i + zz\n", nullptr},
};

TEST(AxoScriptCall, MethodAssignmentsSameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kMethodAssignCases) expectSameEveryWay(c);
}

// NAME = NAME.m(args) where m's body starts with `return P op Q.a...` of two of its parameters
// (mcv.pair): integers on every operator up to the server's overflow, values of other kinds
// from one pass to the next, arguments that are literals, names the locals lack, missing names,
// adapters and expressions, bodies of other shapes beside it, the method replaced on the
// instance and the class between calls, a method calling one from its own frame.
const LineShapeCase kReturnedPairCases[] = {
    {"import mcv.pair\nc = mcv.pair(40)\ns = -200\ni = 0\nwhile i < 12:\n    s = c.add(s)\n    t = c.rsub(s)\n"
     "    u = c.mul(i)\n    i = i + 1\nprint s, t, u\n",
     "280 240 440\r\n"},
    {"import mcv.pair\nc = mcv.pair(9223372036854775806)\ns = 0\ni = 0\nwhile i < 3:\n    s = c.add(s)\n    i = i + 1\n"
     "print s\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(-9223372036854775807)\ni = 0\nwhile i < 3:\n    s = c.rsub(i)\n    i = i + 1\nprint s\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(4611686018427387904)\ni = 0\nwhile i < 3:\n    s = c.mul(i)\n    i = i + 1\nprint s\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(1)\ns = 0\ni = 0\nwhile i < 8:\n    if i == 2:\n        c.n = 2.5\n    if i == 4:\n"
     "        c.n = 'a'\n    if i == 6:\n        c.n = 3\n    try:\n        s = c.add(s)\n    except Exception, e:\n"
     "        print 'caught', e\n        s = 0\n    i = i + 1\nprint s\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair('y')\ns = 'x'\ni = 0\nwhile i < 2:\n    s = c.add(s)\n    i = i + 1\nprint s\nc.n = 2\n"
     "s = c.add(s)\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(2)\ns = 1\ni = 0\nwhile i < 4:\n    s = c.add(s)\n    if i == 1:\n        c.n = mcv.pair(3)\n"
     "    i = i + 1\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(5)\ni = 0\nwhile i < 3:\n    a = c.add(7)\n    b = c.add(-2)\n    d = c.add(i + 1)\n"
     "    i = i + 1\nprint a, b, d\n",
     "12 3 8\r\n"},
    {"import mcv.pair\ng = 10\ndef f(c):\n    i = 0\n    while i < 3:\n        s = c.add(g)\n        t = c.add(i)\n"
     "        i = i + 1\n    return s + t\nprint f(mcv.pair(1))\n",
     "14\r\n"},
    {"import mcv.pair\nc = mcv.pair(5)\ni = 0\nwhile i < 3:\n    s = c.add(i)\n    if i == 1:\n        s = c.add(zz)\n"
     "    i = i + 1\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(5)\nl = []\nx = l.append\ni = 0\nwhile i < 2:\n    s = c.add(x)\n    i = i + 1\n", nullptr},
    {"import mcv.pair\nc = mcv.pair(6)\ni = 0\nwhile i < 2:\n"
     "    r = [c.sub(i), c.div(i + 1), c.deep(i), c.hidden(i), c.shared(i), c.later(i), c.opt(i), c.twice(i)]\n"
     "    p = c.both(i, c)\n    q = c.second(c, i + 1)\n    i = i + 1\nprint r, p, q\n",
     "[5, 0, 7, 4, 5, 7, 7, 13] 7 -4\r\n"},
    {"import mcv.pair\nc = mcv.pair(6)\ni = 0\nwhile i < 2:\n    q = c.second(c, c)\n    i = i + 1\n", nullptr},
    {"import mcv.pair\nc = mcv.pair(6)\ni = 0\nwhile i < 2:\n    q = c.trail(i)\n    i = i + 1\nprint q\n", nullptr},
    {"import mcv.pair\nc = mcv.pair(6)\ni = 0\nwhile i < 2:\n    q = c.opt(i, 5)\n    w = c.add(i, 5)\n    i = i + 1\n"
     "print q, w\n",
     nullptr},
    {"import mcv.pair\nc = mcv.pair(6)\ng = 1\ni = 0\nwhile i < 2:\n    q = c.glob(i)\n    i = i + 1\n", nullptr},
    {"import mcv.pair\nc = mcv.pair(3)\nd = mcv.pair(4)\ni = 0\nwhile i < 6:\n    s = c.add(i)\n    t = d.add(i)\n"
     "    if i == 1:\n        c.add = c.mul\n    if i == 3:\n        mcv.pair.add = mcv.pair.rsub\n    if i == 4:\n"
     "        c.inner = 5\n    i = i + 1\n    print s, t\nc.add = 0\n",
     "3 4\r\n4 5\r\n6 6\r\n9 7\r\n12 8\r\n15 9\r\n"},
    {"import mcv.pair\nc = mcv.pair(2)\ni = 0\nwhile i < 3:\n    s = c.twice(i)\n    i = i + 1\nprint s, interpreter('callstack')\n",
     nullptr},
};

TEST(AxoScriptCall, ReturnedPairsSameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kReturnedPairCases) expectSameEveryWay(c);
}

// On threads of the test's own, which keep no frame stack, the call stack shown is left out.
TEST(AxoScriptCall, ReturnedPairsOnThreadsAtOnce) {
  loadMethodClasses();
  std::vector<LineShapeCase> cases;
  for (const LineShapeCase& c : kReturnedPairCases)
    if (std::string(c.script).find("callstack") == std::string::npos) cases.push_back(c);
  expectSameOnThreads(cases, 3);
}

// Such a call as the last one the depth limit or the frame stack takes (`ifs` blocks under each
// level, `leaf` more around the call): refused at the same level both ways, or run.
TEST(AxoScriptCall, ReturnedPairsAtTheFrameBounds) {
  loadMethodClasses();
  struct Bound {
    int ifs, leaf, levels;
  };
  const Bound bounds[] = {{0, 0, 98}, {0, 0, 99}, {0, 0, 100}, {5, 0, 72}, {5, 1, 72}, {5, 2, 72}, {5, 0, 73}};
  for (const Bound& b : bounds) {
    for (const char* call : {"s = c.add(1)", "s = 1"}) {
      std::string script = "import mcv.pair\ndef down(n, c):\n    s = 0\n    if n == 0:\n", pad = "        ";
      for (int i = 0; i < b.leaf; ++i) {
        script += pad + "if n == 0:\n";
        pad += "    ";
      }
      script += pad + call + "\n        return s\n";
      pad = "    ";
      for (int i = 0; i < b.ifs; ++i) {
        script += pad + "if n:\n";
        pad += "    ";
      }
      script += pad + "return down(n - 1, c)\nprint down(" + std::to_string(b.levels) + ", mcv.pair(1))\n";
      expectSameEveryWay({script.c_str(), nullptr});
    }
  }
}

// NAME op NAME.a... with a plain local first: attributes of every kind of value, missing, found
// by __getattr__ or under a special name, changed between reads, operations that fail.
const LineShapeCase kAttributePairCases[] = {
    {"import mcv.point\np = mcv.point(5)\ndef f(k, q):\n    ~ return [k + q.step, k - q.x, k * q.scale]\n"
     "~ print f(2, p), f(2.5, p), f('a', p)\n",
     nullptr},
    {"import mcv.point\np = mcv.point(5)\ndef f(k, q):\n    ~ return k + q.x\nl = []\nfor v in [1, 'b', 2.5, [3], None]:\n"
     "    p.x = v\n    try:\n        l.append(f(v, p))\n    except Exception, e:\n        l.append(str(e))\nprint l\n",
     nullptr},
    {"import mcv.point\np = mcv.point(7)\ndef f(k, q):\n    ~ return k + q.x\nprint f(1, p)\n~ print f(9223372036854775807, p)\n",
     nullptr},
    {"import mcv.point\np = mcv.point(mcv.point(3))\ndef f(k, q):\n    ~ return k + q.x.x\nprint f(1, p)\n", "4\r\n"},
    {"import mcv.point\np = mcv.point(1)\ndef f(k, q):\n    ~ return k + q.nosuch\nprint f(1, p)\n", nullptr},
    {"import mcv.point\np = mcv.point(1)\np._u = 3\ndef f(k, q):\n    ~ return [k + q._u, k + q.__extends__]\nprint f(1, p)\n",
     nullptr},
    {"import mcv.hook\nh = mcv.hook()\ndef f(k, q):\n    ~ return [k + q.own, k + q.other]\nprint f(1, h)\n", nullptr},
    {"import mcv.point\np = mcv.point(1)\ndef f(k, q):\n    ~ return k + q.get\nprint f(1, p)\n", nullptr},
    {"def f(k, q):\n    ~ return k + q.real\nprint f(1, 'ab')\n", nullptr},
    {"import mcv.point\np = mcv.point(4)\nk = 2\n~ x = k + p.x\ndel p.x\n~ y = k + p.x\n", nullptr},
    // The same lines run again with their hints warm: values of every kind on either side from
    // one pass to the next, the attribute replaced by a method, read by __getattr__, chained.
    {"import mcv.point\np = mcv.point(1)\no = mcv.point(2)\ndef a(k, q):\n    ~ return k + q.x\ndef s(k, q):\n    ~ return k - q.x\n"
     "def m(k, q):\n    ~ return k * q.x\ndef d(k, q):\n    ~ return k / q.x\ndef r(k, q):\n    ~ return k % q.x\nl = []\n"
     "for v in [1, 2, 'b', 2.5, [3], None, 99, -100, o, 0, 3, '%s']:\n    p.x = v\n"
     "    for k in [1, 'a', 0.5, 100, [1], None, '%d', 7]:\n        for fn in [a, s, m, d, r]:\n            try:\n"
     "                l.append(fn(k, p))\n            except Exception, e:\n                l.append(str(e))\nprint l\n",
     nullptr},
    {"import mcv.point\np = mcv.point(5)\ndef f(k, q):\n    ~ return k + q.x\ni = 0\nwhile i < 9:\n    i = i + 1\n"
     "    if i == 3:\n        p.x = p.get\n    if i == 5:\n        p.x = 7\n    if i == 7:\n        p.x = 'z'\n    try:\n"
     "        print f(i, p)\n    except Exception, e:\n        print 'caught', e, e.axostack\n",
     nullptr},
    {"import mcv.point\np = mcv.point(5)\ndef f(k, q):\n    ~ return k * q.x\ni = 0\nwhile i < 9:\n    i = i + 1\n"
     "    if i == 4:\n        p.x = None\n    print f(i, p)\n",
     nullptr},
    {"import mcv.hook\nh = mcv.hook()\ndef f(k, q):\n    ~ return [k + q.own, k + q.size]\ni = 0\nwhile i < 4:\n    i = i + 1\n"
     "    if i == 3:\n        h.own = 'x'\n    try:\n        print f(i, h)\n    except Exception, e:\n        print 'caught', e\n",
     nullptr},
    {"import mcv.point\np = mcv.point(mcv.point(3))\ndef f(k, q):\n    ~ return k * q.x.x\ni = 0\nwhile i < 4:\n    i = i + 1\n"
     "    if i == 3:\n        p.x.x = 'ab'\n    print f(i, p)\n",
     nullptr},
    // Integer results at the edges of 64 bits: the server's overflow raises at the pass it comes.
    {"import mcv.point\np = mcv.point(9223372036854775805)\ndef f(k, q):\n    ~ return k + q.x\ni = 0\nwhile i < 5:\n"
     "    i = i + 1\n    print f(i, p)\n",
     nullptr},
    {"import mcv.point\np = mcv.point(-9223372036854775806)\ndef f(k, q):\n    ~ return [k * q.step, 0 - k + q.x]\n"
     "i = 0\nwhile i < 4:\n    i = i + 1\n    print f(i, p)\n",
     nullptr},
    // The name's own value changes kind, and a name that is not local.
    {"import mcv.point\np = mcv.point(5)\ng = 1\ndef f(q):\n    ~ return g + q.x\nfor v in [1, 'a', [2], 3]:\n    g = v\n"
     "    try:\n        print f(p)\n    except Exception, e:\n        print 'caught', e\n",
     nullptr},
    {"import mcv.point\np = mcv.point(2)\ni = 0\nwhile i < 4:\n    i = i + 1\n    ~ k = i + p.x\n    if i == 2:\n        p = mcv.point('z')\n"
     "    print k\n",
     nullptr},
};

TEST(AxoScriptCall, AttributePairsSameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kAttributePairCases) expectSameEveryWay(c);
}

// Method calls nested in their arguments up to and past the bracket nesting bound: the same
// depth raises both ways.
TEST(AxoScriptCall, NestedMethodCallsReachTheBoundAlike) {
  loadMethodClasses();
  for (const int depth : {150, 199, 200, 201, 260}) {
    std::string call = "0";
    for (int i = 0; i < depth; ++i) call = "c.add(" + call + ")";
    const std::string script = "import mcv.calls\nc = mcv.calls(1)\nx = " + call + "\nprint x\n";
    expectSameEveryWay({script.c_str(), depth == 150 ? "150\r\n" : nullptr});
  }
}

// A builtin called by name from a compiled expression goes to the builtin without the adapter
// the name's read would make: names that shadow it, its errors and what follows its result must
// be as the full lookup gives them, every way a script runs.
const LineShapeCase kBuiltinCallCases[] = {
    {"~ x = len('abcd') + 1\n~ print x, str(12)[1], len(str(345))\n", "5 2 3\r\n"},
    {"~ print str('ab').upper(), len([1, 2]) * 3\n", "AB 6\r\n"},
    // Shadowed by a global made later, by a local, and by a parameter.
    {"i = 0\nwhile i < 3:\n    ~ print len('ab')\n    len = str\n    i = i + 1\n", "2\r\nab\r\nab\r\n"},
    {"def f(s):\n    ~ a = len(s)\n    len = 5\n    return a\n~ print f('abc'), f('de')\nprint len('x')\n",
     "3 2\r\n1\r\n"},
    {"def f(len):\n    ~ return len(2)\n~ print f(str), f(repr)\n", "2 2\r\n"},
    {"def f(s):\n    ~ return len(s)\nlen = str\n~ print f('abc')\n", "abc\r\n"},
    // Errors of the builtin and of its arguments, and a name that no namespace has.
    {"~ x = len(5)\n", nullptr},
    {"~ x = str()\n", nullptr},
    {"~ x = len(zz)\n", nullptr},
    {"~ x = nosuchbuiltin(1)\n", nullptr},
    {"~ x = len('ab')(1)\n", nullptr},
    {"def f():\n    ~ return len(1, 2)\ntry:\n    x = f()\nexcept Exception, e:\n    print 'caught', e\n", nullptr},
    // In a method, as a method's argument, in a loop's condition.
    {"import mcv.calls\nc = mcv.calls(1)\n~ x = c.add(len('abc'))\nprint x\n", "4\r\n"},
    {"s = 'abc'\nn = 0\nwhile n < len(s):\n    ~ n = n + len(s[n])\nprint n\n", "3\r\n"},
};

TEST(AxoBuiltinCall, SameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kBuiltinCallCases) expectSameEveryWay(c);
}

// The same calls on four threads at once, each with its own interpreter over the one module
// tree: every run gives the output of a run alone (on threads of the test's own, which keep no
// frame stack, the cases that show the call stack are left out).
TEST(AxoScriptCall, OnThreadsAtOnce) {
  loadMethodClasses();
  std::vector<LineShapeCase> cases;
  for (const LineShapeCase& c : kScriptCallCases) {
    const std::string script = c.script;
    if (script.find("axostack") == std::string::npos && script.find("c.deep(") == std::string::npos) cases.push_back(c);
  }
  ASSERT_GT(cases.size(), 20u);
  expectSameOnThreads(cases, 3);
}

}  // namespace

namespace {

// A call refused for its depth unwinds the frame it was making: the thread's frame stack is as
// the native caller left it, whichever way the call was made, and the next run reaches the same
// depth again.
TEST(AxoScriptCall, DepthRefusalGivesPlacesBack) {
  QV_REQUIRE_SERVER();
  loadMethodClasses();
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  ASSERT_NE(thread, nullptr);
  const int before = thread->framesInUse();
  const std::string scripts[] = {deepRecursion(0, 0, 101), "import mcv.calls\nc = mcv.calls(1)\nx = c.rec(0)\n"};
  for (const std::string& script : scripts) {
    for (const bool compiled : {true, false}) {
      for (int round = 0; round < 2; ++round) {
        const AXO_ScriptOutcome out = runBlocksOrFrames(script, false, compiled);
        EXPECT_TRUE(out.failed) << script;
        EXPECT_EQ(out.errorClass, "SandboxError") << script;
        EXPECT_EQ(out.errorText, "Reached maximum call depth of 101") << script;
        EXPECT_EQ(thread->framesInUse(), before) << script;
      }
    }
  }
}

}  // namespace

namespace {

// A function body counts as a block against the step limit whichever way its first line runs:
// the same pass is refused with calls compiled and read from their tokens.
TEST(AxoScriptCall, BodiesCountAgainstTheStepLimit) {
  const std::string script =
      "def f(v):\n    return v + 1\ndef g(v):\n    x = v\n    return x\ni = 0\nwhile i < 100:\n    i = f(i)\n    j = g(i)\n";
  std::string outcomes[2];
  for (const bool compiled : {true, false}) {
    AXO_Interpreter interp;
    interp.compiledWay = compiled;
    interp.setStepLimit(31);
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, script, "t", outcome);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.errorClass, "RuntimeError");
    AXO_Object i;
    interp.globals()->__getattr__(i, AXO_Object(AXO_StringType::create("i")), 0);
    outcomes[compiled] = outcome.errorText + " line " + std::to_string(outcome.errorLine) + " at i=" + std::to_string(i.toInt());
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_NE(outcomes[1].find("Step limit of 31 blocks"), std::string::npos) << outcomes[1];
}

// Bodies run through their compiled blocks or by the token walk (the interpreter's ExecMode):
// output, error class, text and line must agree, and so must every stack and namespace a
// script prints. The cases stress where the compiled block knows a statement's form in advance:
// shaped if and while headers, their bodies' ends, and the walk taking a block back.
AXO_ScriptOutcome runExecMode(const std::string& script, AXO_Interpreter::ExecMode mode, int64_t stepLimit = 0) {
  AXO_Interpreter interp;
  interp.setExecMode(mode);
  if (stepLimit != 0) interp.setStepLimit(stepLimit);
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

void expectSameExecModes(const std::string& script, const char* output = nullptr) {
  const AXO_ScriptOutcome compiled = runExecMode(script, AXO_Interpreter::ExecMode::compiled);
  expectSameOutcome(compiled, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk), script);
  if (output != nullptr && XPK_IsServer()) {
    EXPECT_FALSE(compiled.failed) << script << compiled.errorText;
    EXPECT_EQ(compiled.output, output) << script;
  }
}

const LineShapeCase kExecModeCases[] = {
    // Shaped headers with and without else or elif after the body.
    {"x = 1\nif x < 2:\n    print 'a'\nelse:\n    print 'b'\nif x > 2:\n    print 'c'\nelif x == 1:\n    print 'd'\n"
     "if x > 0:\n    print 'e'\nprint 'end'\n",
     "a\r\nd\r\ne\r\nend\r\n"},
    {"i = 0\nwhile i < 3:\n    i = i + 1\nelse:\n    print 'else', i\nwhile i < 0:\n    i = 9\nelse:\n    print 'else2'\nprint i\n",
     "else2\r\n3\r\n"},
    {"i = 0\nwhile i < 2:\n    i = i + 1\nelif i:\n    print 'no'\n", nullptr},
    {"def f(n):\n    if n < 2:\n        return 'small'\n    else:\n        return 'big'\n    return 'no'\nprint f(1), f(5)\n",
     "small big\r\n"},
    {"i = 0\nwhile i < 9:\n    i = i + 1\n    if i < 3:\n        continue\n    else:\n        if i == 5:\n            break\n"
     "        print i\nprint 'end', i\n",
     "3\r\n4\r\nend 5\r\n"},
    {"x = 1\nif x > 1:\n    print 'a'\nelse: print 'b'\nif x < 1:\n    pass\nelse:\n        y = 1\n    z = 2\n", nullptr},
    {"x = 1\nif x > 1:\n    print 'a'\nelse:\nprint 'b'\n", nullptr},
    {"try:\n    x = 1\n    if x > 1:\n        pass\n    else:\n        raise KeyError, 'e'\n    print 'no'\nexcept KeyError, e:\n"
     "    print 'caught', e\n",
     nullptr},
    {"def f(v):\n    if v == 1:\n        return interpreter('callstack')\n    else:\n        return f(1)\nprint f(0)\n", nullptr},
    // Bodies with deeper and odd indents, an indent error after and inside a shaped body.
    {"x = 1\nif x < 2:\n        y = 1\n    z = 2\nprint y\n", nullptr},
    {"x = 1\nif x > 2:\n        y = 1\n    z = 2\nprint x\n", nullptr},
    {"i = 0\nwhile i < 3:\n    i = i + 1\n    if i == 2:\n            j = i\n        k = 1\nprint i\n", nullptr},
    {"x = 1\ny = 2\n    z = 3\n", nullptr},
    {"x = 1\nif x < 2:\nprint x\n", nullptr},
    {"if 1 < 2: print 'one'\nprint 'two'\n", "one\r\ntwo\r\n"},
    // Loops that end early, nest, and return from their bodies.
    {"i = 0\nwhile i < 10:\n    i = i + 1\n    j = 0\n    while j < i:\n        j = j + 1\n        if j == 3:\n"
     "            break\n    if i == 5:\n        continue\n    if i == 7:\n        break\nprint i, j\n",
     "7 3\r\n"},
    {"def f(n):\n    i = 0\n    while i < n:\n        i = i + 1\n        if i == 4:\n            return i\n    return 0 - i\n"
     "print f(9), f(2)\n",
     "4 -2\r\n"},
    {"def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\nprint fib(15)\n", "610\r\n"},
    // A return inside a shaped if under a try: the finally runs, sees the stack and may raise.
    {"def f(n):\n    try:\n        if n < 1:\n            return 'r'\n        else:\n            x = 1\n        print 'after'\n"
     "    finally:\n        print 'fin', interpreter('callstack')\n    return 'end'\nprint f(0), f(1)\n",
     nullptr},
    {"def g(n):\n    try:\n        if n < 1:\n            return 1\n        x = 2\n    finally:\n        raise KeyError, 'k'\n"
     "try:\n    g(0)\nexcept KeyError, e:\n    print e.axostack\n",
     nullptr},
    // Raises caught by a try of the same frame, around and inside shaped bodies.
    {"i = 0\ntry:\n    while i < 5:\n        i = i + 1\n        if i == 3:\n            raise KeyError, 'k'\nexcept KeyError, e:\n"
     "    print 'caught', i, e\n",
     nullptr},
    {"def f(n):\n    try:\n        if n < 1:\n            raise ValueError, 'v'\n        return 'ok'\n    finally:\n"
     "        print 'fin', n\nprint f(1)\ntry:\n    f(0)\nexcept ValueError, e:\n    print e.axostack\n",
     nullptr},
    // What natives see from inside shaped bodies: the caller, the call stack, locals.
    {"def g():\n    return interpreter('callstack')\ndef f(n):\n    i = 0\n    while i < n:\n        i = i + 1\n"
     "        if i == n:\n            return g()\nprint f(2)\n",
     nullptr},
    {"def f(a):\n    b = 1\n    if a > 0:\n        c = 2\n        exec 'd = 3'\n        print dir(_L)\n    while b < 3:\n"
     "        b = b + 1\n        _L.e = b\n    print eval('a + b + c + d + e'), locals().keys()\nf(1)\n",
     nullptr},
    {"def g():\n    return interpreter('get_caller')\ni = 0\nwhile i < 1:\n    i = i + 1\n    if i > 0:\n        print g()\n",
     nullptr},
    // Conditions the short way declines: names beyond the locals, values that are not plain.
    {"g = 3\ndef f():\n    n = 0\n    while n < g:\n        n = n + 1\n    if n == g:\n        return n\nprint f()\n",
     "3\r\n"},
    {"a = [1]\nb = [1]\nif a == b:\n    print 'eq'\nwhile a < b:\n    a = b\nprint a\n", nullptr},
    {"while zz < 1:\n    pass\n", nullptr},
    {"i = 0\nwhile i < 2:\n    i = i + 1\n    if zz > i:\n        pass\n", nullptr},
    // A function's blocks run by every call.
    {"def f(n):\n    s = 0\n    while n > 0:\n        s = s + n\n        n = n - 1\n    return s\nprint f(4), f(10)\n",
     "10 55\r\n"},
};

TEST(AxoExecMode, SameBothWays) {
  for (const LineShapeCase& c : kExecModeCases) expectSameExecModes(c.script, c.output);
}

// "NAME = A op B" on integers where the target is itself an operand: its old cell is reused or
// replaced in the slot the operand read found, and only when nothing else holds it.
const LineShapeCase kTargetOperandCases[] = {
    {"s = 1000\ni = 0\nwhile i < 3:\n    i = i + 1\n    s = s + i\nprint s, i\n", "1006 3\r\n"},
    {"s = 500\nd = 7\ns = d - s\ns = s * s\nprint s\n", "243049\r\n"},
    {"s = 300\ns = s + s\ns = s * s\nprint s\n", "360000\r\n"},
    // Another name holds the old value: it keeps it.
    {"s = 1000\nt = s\ns = s + 1\nprint s, t\nu = [s]\ns = s - 2\nprint s, u\n", "1001 1000\r\n999 [1001]\r\n"},
    // New names between passes grow the table and move the entries.
    {"def f():\n    s = 1000\n    i = 0\n    while i < 40:\n        i = i + 1\n        s = s + i\n        exec 'v' + str(i) + ' = i'\n"
     "    print s, v40\nf()\n",
     "1820 40\r\n"},
    // Small results, a float target, a target made by the line, an overflow past 64 bits.
    {"s = 200\ns = s - 150\nprint s\nf = 1.5\nf = f + 2\nprint f\nz = s + 1000\nz = z + z\nprint z\n",
     "50\r\n3.50000000000000000\r\n2100\r\n"},
    {"s = 9223372036854775000\ns = s + 1000\nprint s\n", nullptr},
    {"def f(n):\n    n = n + 1000\n    n = n * n\n    return n\nprint f(1), f(2)\n", "1002001 1004004\r\n"},
};

TEST(AxoExecMode, TargetAmongTheOperands) {
  for (const LineShapeCase& c : kTargetOperandCases) expectSameExecModes(c.script, c.output);
}

// Integer operations of compiled expressions at their edges (overflow raises in the server and
// wraps in the later revision; other operand types take their own operation), and operands that
// are a script function called at once: what the call leaves for natives, raises through it,
// the callee rebound by its own body, the depth limit, calls that bind the long way.
const LineShapeCase kOperandCallCases[] = {
    {"def f(a, b):\n    return a + b\nprint f(2, 3)\nprint f(9223372036854775807, 1)\n", nullptr},
    {"a = 4294967296\nb = 0 - a\nprint a - 1, b * 3, a * 2 - b\nprint a * a\n", nullptr},
    {"m = 0 - 9223372036854775807\nprint m - 1\nprint m - 2\n", nullptr},
    {"x = 2\nprint x * 3 - 1, x + 1.5, x - True, 'a' * 3, x + None\n", nullptr},
    {"def f(a,b,c,d,e,g):\n    return a+b+c+d+e+g\nprint f(1,2,3,4,5,6)\n", "21\r\n"},
    {"def f(a, b):\n    return a\nprint f(1)\n", nullptr},
    {"def f(n):\n    _G.f = n\n    return n\nprint f(3), f\n", "3 3\r\n"},
    {"def g(n):\n    if n < 1:\n        raise ValueError, 'low'\n    return g(n - 1)\ntry:\n    print g(3)\n"
     "except ValueError, e:\n    print 'caught', e, e.axostack\n",
     nullptr},
    {"def g(n):\n    if n < 1:\n        return interpreter('callstack')\n    return g(n - 1) + []\nprint g(2)\n", nullptr},
    {"def g():\n    return interpreter('get_caller')\ndef f(a):\n    b = a + 1\n    return g()\nprint f(1)\n", nullptr},
    {"def h(x):\n    return x - 1\ndef f(a):\n    exec 'b = a * 2'\n    _L.c = b + 1\n    return h(c) + h(b)\nprint f(5)\n",
     "19\r\n"},
    {"def r(n):\n    return r(n + 1)\nprint r(0)\n", nullptr},
    {"def r(n):\n    return 1 + r(n + 1)\ntry:\n    r(0)\nexcept SandboxError, e:\n    print 'deep', e\n", nullptr},
    {"def f(n):\n    return undefinedname(n) + 1\nprint f(1)\n", nullptr},
    {"def k(a, b=10):\n    return a * b\nprint k(2) + k(3, 4), k(a=2) - k(1)\n", nullptr},
    // Arguments of the form NAME op INTEGER: other types on either side, an overflow, a global.
    {"def f(x):\n    return x\ndef g(a, s, x):\n    return [f(a + 1), f(a * 2), f(s * 2), f(x - 1), f(a - 2.5), f(a + 'b')]\n"
     "print g(3, 'ab', 1.5)\n",
     nullptr},
    {"def f(x):\n    return x\ndef g(a):\n    return f(a + 1)\nprint g(9223372036854775806)\nprint g(9223372036854775807)\n",
     nullptr},
    {"def f(x, y):\n    return x - y\nv = 40\ndef g():\n    return f(v - 1, v * 3)\nprint g(), f(v + 2, v - 2)\n", "-81 4\r\n"},
};

TEST(AxoExecMode, OperandCallsAndIntegersSameBothWays) {
  for (const LineShapeCase& c : kOperandCallCases) expectSameExecModes(c.script, c.output);
}

// A call's locals namespace, kept by the function for its next calls when the call leaves only
// its parameters and "__code__" there: parameters deleted and stored again, locals that came
// and went, namespaces saved away or held by a nested function, more calls in progress than the
// function keeps, exceptions leaving a call, and the shaped if of a body that returns.
const LineShapeCase kKeptLocalsCases[] = {
    {"def f(a):\n    del _L['a']\n    a = 2\n    return a\nprint f(1), f(3), f(4)\n", "2 2 2\r\n"},
    {"def f(a):\n    b = a\n    del _L['b']\n    return dir(_L)\nprint f(1), f(2), f(3)\n", nullptr},
    {"def f(a, b):\n    del _L['a']\n    return locals().keys()\nprint f(1, 2), f(3, 4), f(5, 6)\n", nullptr},
    {"def f(a, b):\n    c = a\n    return locals().keys()\nprint f(1, 2), f(3, 4)\n", nullptr},
    {"saved = []\ndef f(a):\n    saved.append(_L)\n    return a\nprint f(1), f(2), f(3)\nfor s in saved:\n    print s.a, dir(s)\n",
     nullptr},
    {"def f(a):\n    def g():\n        return a\n    return g\nh = f(5)\nprint f(6)(), h()\n", nullptr},
    {"def r(n):\n    if n < 1:\n        return dir(_L)\n    return r(n - 1)\nprint r(12), r(3), r(0)\n", nullptr},
    {"def r(n):\n    if n < 1:\n        return interpreter('callstack')\n    return r(n - 1)\nprint r(10)\nprint r(2)\n", nullptr},
    {"def f(a):\n    if a > 1:\n        raise KeyError, 'k'\n    return a\ntry:\n    f(2)\nexcept KeyError, e:\n"
     "    print 'caught', e, e.axostack\nprint f(1), f(0)\n",
     nullptr},
    {"def f(a):\n    _G.keep = _L\n    return a\nprint f(1), f(2), keep.a\n", "1 2 2\r\n"},
    // Conditions the shape reads and those it leaves to the general way, else and elif after.
    {"g = 2\ndef f(a):\n    if a < g:\n        return 'lt'\n    elif a == g:\n        return 'eq'\n    return 'gt'\n"
     "print f(1), f(2), f(3)\n",
     "lt eq gt\r\n"},
    {"def f(a):\n    if a < 'm':\n        return 'lt'\n    else:\n        return 'ge'\nprint f('a'), f('z')\n", "lt ge\r\n"},
    {"def f(a):\n    if a < zz:\n        return 1\n    return 2\nprint f(1)\n", nullptr},
    {"def f(a):\n    if a < 2:\n        return undefinedname\n    return a\nprint f(3)\nprint f(1)\n", nullptr},
    {"def f(a):\n    if a < [2]:\n        return interpreter('get_caller')\n    return a\nprint f([1])\n", nullptr},
    // Returns from blocks inside blocks, and from the script's own top level.
    {"def f(n):\n    while n > 0:\n        if n == 2:\n            return n\n        n = n - 1\n    return 0 - 1\nprint f(5), f(1)\n",
     "2 -1\r\n"},
    {"print 'a'\nif 1 < 2:\n    return 3\nprint 'b'\n", nullptr},
    // Every parameter count the kept namespace drops in line and those past it, with locals
    // added, deleted and read back between the calls.
    {"def f(a, b, c):\n    return locals().keys()\ndef g(a, b, c, d):\n    return a + b + c + d\n"
     "def h(a, b, c, d, e, f):\n    return [a, b, c, d, e, f]\nprint f(1, 2, 3), f(4, 5, 6), g(1, 2, 3, 4), g(5, 6, 7, 8)\n"
     "print h(1, 2, 3, 4, 5, 6), h(6, 5, 4, 3, 2, 1)\n",
     nullptr},
    {"def f(a, b, c, d, e):\n    if a > 1:\n        del _L['c']\n    return dir(_L)\nprint f(1, 2, 3, 4, 5), f(2, 3, 4, 5, 6), f(0, 1, 2, 3, 4)\n",
     nullptr},
    {"def f():\n    return dir(_L)\ndef g(a):\n    x = a\n    del _L['x']\n    return dir(_L)\nprint f(), f(), g(1), g(2), g(3)\n", nullptr},
    // Values whose drop at the call's end is the last: lists and dictionaries made for the call.
    {"def f(a, b):\n    return len(a) + len(b['k'])\nprint f([1], {'k': [1, 2]}), f([2, 3], {'k': [3]}), f([], {'k': []})\n",
     "3 3 0\r\n"},
    // The call depth refused in the middle of recursion, then the same function called again.
    {"def r(n):\n    if n < 1:\n        return 0\n    return r(n - 1) + 1\ntry:\n    r(200)\nexcept SandboxError, e:\n"
     "    print 'deep', e\nprint r(5)\n",
     nullptr},
    {"def r(n):\n    return r(n + 1)\ntry:\n    r(0)\nexcept SandboxError, e:\n    print 'deep', e.axostack\nprint r\n", nullptr},
};

TEST(AxoExecMode, KeptLocalsSameBothWays) {
  for (const LineShapeCase& c : kKeptLocalsCases) expectSameExecModes(c.script, c.output);
}

// A call alone on its line, its value dropped (NAME(args), NAME.m(args), NAME.a.m(args)): the
// statement's own look-ups and errors, what the call does and leaves for natives, and the forms
// that stay with the walk (keywords, stars, calls on a call's result, more after the call).
const LineShapeCase kCallStatementCases[] = {
    {"l = []\ni = 0\nwhile i < 4:\n    l.append(i * 7 % 5)\n    i = i + 1\nl.sort()\nprint l\n", "[0, 1, 2, 4]\r\n"},
    {"d = {'a': 1}\nd.update({'b': 2})\nd.pop('a')\nprint d\n", nullptr},
    {"def f(x):\n    print 'f', x\n    return [x]\nf(3)\nf(f(4))\n", "f 3\r\nf 4\r\nf [4]\r\n"},
    // Raises: inside the method, inside a script function, of an argument.
    {"l = [1, 2]\nl.index(9)\n", nullptr},
    {"l = []\nl.append(1, 2)\n", nullptr},
    {"s = 'abc'\ns.find(1)\n", nullptr},
    {"def g(n):\n    raise KeyError, n\ndef f(n):\n    g(n)\ntry:\n    f(2)\nexcept KeyError, e:\n    print 'caught', e, e.axostack\n",
     nullptr},
    {"l = []\nl.append(undefinedname)\n", nullptr},
    {"l = []\nl.append(1 / 0)\n", nullptr},
    // Names that are not defined, attributes that are missing, at the top and in a function.
    {"nosuch.append(1)\n", nullptr},
    {"nosuch(1)\n", nullptr},
    {"def f():\n    nosuch.a.b(1)\nf()\n", nullptr},
    {"l = []\nl.nosuch(1)\n", nullptr},
    {"l = []\nl.a.b(1)\n", nullptr},
    {"x = 1\nx(2)\n", nullptr},
    {"x = 1\nx.append(2)\n", nullptr},
    // Keyword and star arguments, a call spanning lines.
    {"def k(a, b=1):\n    print a, b\nk(1, b=2)\nt = [3, 4]\nk(*t)\nk(5)\n", nullptr},
    {"l = []\nl.append([1,\n    2])\nl.extend([3,\n 4])\nprint l\n", nullptr},
    // Chained attributes and methods on a module and on namespaces.
    {"import mcv.calls\nc = mcv.calls(1)\nc.rec(0)\nprint 'done'\n", nullptr},
    {"import axo.re\naxo.re.compile('a+')\nprint 'ok'\n", nullptr},
    {"_G.l = []\n_G.l.append(1)\ndef f():\n    _G.l.append(2)\n    _L.m = []\n    _L.m.append(3)\n    print _L.m\nf()\nprint l\n",
     nullptr},
    {"d = {'f': len, 'g': {'h': []}}\nd.f('abc')\nd.g.h.append(1)\nprint d\n", nullptr},
    // What natives see from a call statement: the caller, the call stack, the locals.
    {"def g():\n    print interpreter('callstack')\n    print interpreter('get_caller')\ndef f(a):\n    b = a\n    g()\nf(1)\n",
     nullptr},
    {"def f(a):\n    b = [a]\n    b.append(dir(_L))\n    print b\nf(1)\n", nullptr},
    // Forms that stay with the walk: more after the call, a call on a call's result, an index.
    {"l = []\nl.append(1) + 1\n", nullptr},
    {"def f():\n    return len\nf()('abc')\nprint 'ok'\n", "ok\r\n"},
    {"l = [[]]\nl[0].append(1)\nprint l\n", "[[1]]\r\n"},
    {"s = 'ab'\ns.upper().lower()\nprint s\n", "ab\r\n"},
};

TEST(AxoExecMode, CallStatementsSameBothWays) {
  loadMethodClasses();
  for (const LineShapeCase& c : kCallStatementCases) expectSameExecModes(c.script, c.output);
}

// Native methods and builtins called from compiled expressions and call statements take their
// arguments from holders where the method is one of the common ones (list append, string find,
// replace and split, len, str); every other call, and those with arguments the method refuses,
// gets the argument tuple: the errors, the values of other types, names rebound over the
// builtins and the receivers that are not strings or lists must come out as the walk gives them.
const LineShapeCase kNativeCallCases[] = {
    {"t = 'the quick brown fox'\n~ print t.find('fox'), t.find(''), t.replace('o', '0'), t.split(' '), t.split()\n"
     "~ print 'héllo'.find('l'), 'héllo wörld'.split('ö'), ''.split(' '), t.split(''), t.replace('', 'z')\n",
     "16 -1 the quick br0wn f0x [\"the\", \"quick\", \"brown\", \"fox\"] [\"the\", \"quick\", \"brown\", \"fox\"]\r\n"
     "2 [\"héllo w\", \"rld\"] [] [\"t\", \"h\", \"e\", \" \", \"q\", \"u\", \"i\", \"c\", \"k\", \" \", \"b\", \"r\", \"o\", \"w\", \"n\", "
     "\" \", \"f\", \"o\", \"x\"] the quick brown fox\r\n"},
    {"l = []\ni = 0\nwhile i < 3:\n    ~ l.append(str(i) + 'x')\n    ~ n = len(l) + len(l[0])\n    i = i + 1\n~ print l, n, l.append(1)\n",
     "[\"0x\", \"1x\", \"2x\"] 5 [\"0x\", \"1x\", \"2x\", 1]\r\n"},
    {"~ print str(-7), str('s'), str(1.5), str(None), str([1]), len({'a': 1}), len((1, 2)), len('')\n",
     "-7 s 1.50000000000000000 None [1] 1 2 0\r\n"},
    // Counts and types the methods refuse, at the top and in a function.
    {"~ x = 'abc'.find(1)\n", nullptr},
    {"~ x = 'abc'.find('a', 'b')\n", nullptr},
    {"~ x = 'abc'.replace('a', 1)\n", nullptr},
    {"~ x = 'abc'.replace('a', 'b', 'c', 'd')\n", nullptr},
    {"~ x = 'abc'.split(None)\n", nullptr},
    {"~ print 'a b c'.split(' ', 1), 'a b'.split(' ', 'x')\n", nullptr},
    {"~ x = [].append()\n", nullptr},
    {"def f():\n    l = []\n    ~ l.append(1, 2)\nf()\n", nullptr},
    {"~ x = len(1, 2, 3)\n", nullptr},
    {"~ x = str(1, 2)\n", nullptr},
    {"def f(v):\n    return len(v)\ntry:\n    f(None)\nexcept TypeError, e:\n    print 'caught', e, e.axostack\n", nullptr},
    // Names rebound over the builtins and the methods, receivers of other types.
    {"def len(x):\n    return 'mine'\n~ print len('abc')\n", "mine\r\n"},
    {"def f():\n    str = 7\n    ~ return str(1)\nprint f()\n", nullptr},
    {"s = 'abc'\nf = s.find\n~ print f('c'), s.find('c')\ns = [1]\n~ print s.append(2)\n", "2 2\r\n[1, 2]\r\n"},
    {"d = {'a': 1}\n~ print d.get('a'), d.has_key('b'), d.keys(), [2, 1].join('-'), [1, 2].index(2), (1, 2).tuple_append(3)\n",
     nullptr},
    {"import mcv.point\np = mcv.point(3)\n~ print p.bump(len('ab')), str(p.get())\n", "1002 3\r\n"},
    // One call site whose receiver changes type from pass to pass: the method a name was found
    // as for one type is never taken for another.
    {"import mcv.point\np = mcv.point(4)\nfor v in [{'a': 1}, 'abc', p, [1], {'b': 2}, 'a b', p, [2]]:\n    try:\n"
     "        ~ print v.get('a'),\n    except Exception, e:\n        print 'caught', e,\n    try:\n"
     "        ~ print v.find('b'), v.split(' '), v.index(2)\n    except Exception, e:\n        print 'caught', e\n",
     nullptr},
    // An appended value the list takes from the call's holder: a name's, the list itself, a new one.
    {"l = []\nx = 'a'\n~ l.append(x)\n~ l.append(l)\n~ l.append(x + 'b')\n~ l.append(str(len(l)))\n"
     "print len(l), l[0], l[2], l[3], len(l[1]), x\n",
     "4 a ab 3 4 a\r\n"},
    // Texts with a zero byte or beyond ASCII through the methods, concatenation and str().
    {"z = 'a\\x00b c'\nr = z.replace('c', 'd')\n~ print len(z.split(' ')[0]), r.find('d'), len('p' + r), "
     "len('x y'.replace('x', z)), 'abc'.replace('a', '\xc3\xa9').find('c'), str(-5).find('5'), len(r.split(' ')[1] + z)\n",
     "3 4 2 3 2 1 2\r\n"},
    // Split lists past the short item arrays, and a short one grown past its block.
    {"p = 'a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t'.split(',')\nq = 'x y'.split(' ')\ni = 0\nwhile i < 9:\n"
     "    ~ q.append(p[i])\n    i = i + 1\n~ print len(p), len(q), q[10], [1, 2].join('-'), q.join(''), len(p[3].split(' '))\n",
     "20 11 i 1-2 xyabcdefghi 1\r\n"},
    // NAME.m(args) as a native call's argument: strings, lists, dictionaries, an instance and a
    // module, a method that raises inside, a missing name or method, more arguments than held.
    {"r = 'a b\\x00c d\xc3\xa9'\nl = [1]\nd = {'k': 'v w'}\n~ print len(r.split(' ')), str(r.find('d')), len(r.replace('b', r.split(' ')[0]))\n"
     "~ print l.append(l.index(1)), len(d.get('k')), str(d.has_key('k')), len(d.keys()), 'x y'.find(r.split(' ')[1])\n"
     "~ print str(r.find(r.replace('a', 'd'))), len(r.split(r.replace('a b', ' '))), l\n",
     nullptr},
    {"import mcv.point\np = mcv.point(3)\n~ print str(p.bump(1)), str(mcv.point(5)), len(str(p.get())), str(p.get())\n", nullptr},
    {"r = 'abc'\n~ print len(r.split(None))\n", nullptr},
    {"g = 'a b'\ndef h(v):\n    ~ return [len(g.split(' ')), len(v.split(' ')), str(v.find('d'))]\ns = g.split\n"
     "print h('c d e')\n~ print len(s.split(' '))\n",
     nullptr},
    {"def f(r):\n    return str(r.find(1))\ntry:\n    f('abc')\nexcept TypeError, e:\n    print 'caught', e, e.axostack\n", nullptr},
    {"~ print len(nosuch.split(' '))\n", nullptr},
    {"r = 'abc'\n~ print len(r.nosuch(' '))\n", nullptr},
    {"r = 7\n~ print str(r.find('a'))\n", nullptr},
    {"r = 'abc'\n~ print len(r.replace('a', 'b', 1, 2))\n", nullptr},
    {"def len(x):\n    return 'mine'\nr = 'a b'\n~ print len(r.split(' ')), str(r.split(' '))\n", nullptr},
    {"def f(v):\n    print interpreter('callstack')\n    return v\nr = 'ab'\nprint len(r.split(f(' '))), r.find(r.replace(f('a'), 'b'))\n",
     nullptr},
    // Literals lent to a string's method: a raise in a later argument, calls it hands on with
    // the tuple, literals kept by a list and a builtin.
    {"r = 'abc'\ntry:\n    ~ print r.replace('a', 1 / 0)\nexcept Exception, e:\n    print 'caught', e\n"
     "~ print r.split('b', 1), 'a\\x00b'.find('\\x00'), r.replace('b', '\xc3\xa9'), str('lit'), len('lit')\n"
     "l = []\ni = 0\nwhile i < 2:\n    ~ l.append('lit')\n    ~ l.append(r.replace('c', 'lit'))\n    i = i + 1\n~ print l, l.join('-').split('lit')\n",
     nullptr},
    {"~ print 'abc'.find('c', 1)\n", nullptr},
    {"try:\n    ~ print 'abc'.replace('b', 'x', 'y')\nexcept TypeError, e:\n    print 'caught', e\n~ print 'abc'.find(1)\n", nullptr},
    // Keyword arguments stay with the walk.
    {"~ print 'a b'.split(sep=' ')\n", nullptr},
    {"l = []\n~ l.append(x=1)\n", nullptr},
    // What natives called from the arguments see (the stack would show an exec line: not marked).
    {"def g(v):\n    print interpreter('callstack'), interpreter('get_caller')\n    return v\nprint len(g('ab')), 'abc'.find(g('c'))\n",
     nullptr},
    {"def f(s):\n    a = 'b'\n    return s.replace(a, nosuch)\ntry:\n    f('abc')\nexcept NameError, e:\n    print 'caught', e.axostack\n"
     "print str(nosuch)\n",
     nullptr},
    {"def f(l):\n    l.append(1 / 0)\ntry:\n    f([])\nexcept Exception, e:\n    print 'caught', e.axostack\n", nullptr},
};

TEST(AxoExecMode, NativeCallsSameEveryWay) {
  loadMethodClasses();
  for (const LineShapeCase& c : kNativeCallCases) {
    expectSameEveryWay(c);
    expectSameExecModes(methodCallForm(c.script, false));
  }
}

// The calls every edition has stop at the same block under every step limit.
TEST(AxoExecMode, NativeCallsStopAtTheSameStep) {
  const std::string script =
      "l = []\ni = 0\nwhile i < 6:\n    l.append(str(i))\n    n = len(l) + len(str(i * 10))\n    i = i + len(l[0])\nprint l, n\n";
  for (int64_t limit = 1; limit <= 20; ++limit) {
    AXO_ScriptOutcome outcomes[2];
    for (const bool compiled : {false, true}) {
      AXO_Interpreter interp;
      interp.compiledWay = compiled;
      interp.setStepLimit(limit);
      AXO_RunScript(interp, script, "t", outcomes[compiled]);
    }
    expectSameOutcome(outcomes[1], outcomes[0], script + " limit " + std::to_string(limit));
    if (limit == 1) {
      EXPECT_TRUE(outcomes[1].failed);
    }
    if (limit == 20) {
      EXPECT_FALSE(outcomes[1].failed) << outcomes[1].errorText;
    }
  }
}

// The step limit stops a loop of call statements at the same pass both ways.
TEST(AxoExecMode, CallStatementsStopAtTheSameStep) {
  const std::string script =
      "def f(v):\n    return v\nl = []\ni = 0\nwhile i < 5:\n    i = i + 1\n    l.append(i)\n    f(i)\n    if i > 2:\n"
      "        l.append(0)\nprint l\n";
  for (int64_t limit = 1; limit <= 20; ++limit) {
    const AXO_ScriptOutcome compiled = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(compiled, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
    if (limit == 1) {
      EXPECT_TRUE(compiled.failed);
    }
    if (limit == 20) {
      EXPECT_FALSE(compiled.failed) << compiled.errorText;
    }
  }
}

// A class whose __setitem__ keeps, raises, or shows the stack, for subscript stores.
void loadItemStoreClass() {
  static const bool loaded = [] {
    loadMethodClasses();
    AXO_Object declared;
    AXO_Module_Registry()->loadSource("class mcv__store:\n"
                                      "    def __init__(self):\n"
                                      "        self.data = {}\n"
                                      "    def __setitem__(self, key, value):\n"
                                      "        print 'set', key\n"
                                      "        if key == 'bad':\n"
                                      "            raise KeyError, 'refused'\n"
                                      "        if key == 'stack':\n"
                                      "            value = interpreter('callstack')\n"
                                      "        self.data[key] = value\n",
                                      nullptr, declared);
    return true;
  }();
  (void)loaded;
}

// NAME[KEY] = ITEM: stores into dictionaries (keys of every type, replaced values, a name
// rebound between passes), lists, strings, other values and instances with __setitem__; the
// raises of the look-up, of either expression and of the store; and the forms that stay with
// the walk (nested subscripts, slices, an item followed by more tokens).
const LineShapeCase kItemStoreCases[] = {
    {"d = {}\ni = 0\nwhile i < 5:\n    d['k' + str(i)] = i\n    d[i] = i * 2\n    d[1.5] = i\n    d[None] = 'n'\n"
     "    i = i + 1\nd['k1'] = 'again'\nprint d, len(d), d['k3'] + d[4]\n",
     nullptr},
    {"d = {}\nold = d\ni = 0\nwhile i < 4:\n    d['a' + str(i)] = i\n    if i == 1:\n        d = {}\n    i = i + 1\n"
     "print old, d\n",
     "{\"a0\": 0, \"a1\": 1} {\"a2\": 2, \"a3\": 3}\r\n"},
    {"def f(n):\n    d = {}\n    i = 0\n    while i < n:\n        d[str(i)] = d\n        d[str(i)] = i\n        i = i + 1\n"
     "    return d\nprint f(40)['39'], len(f(9))\n",
     "39 9\r\n"},
    {"l = [1, 2, 3]\nl[0] = 9\nl[2] = l[0] + 1\nprint l\nl[5] = 1\n", nullptr},
    {"l = [1, 2, 3]\nl[0 - 1] = 4\nprint l\n", nullptr},
    {"s = 'abc'\ns[0] = 'x'\n", nullptr},
    {"x = 5\nx['a'] = 1\n", nullptr},
    {"import mcv.store\nb = mcv.store()\nb['k'] = 4\nb[1] = 'one'\nb['stack'] = 0\nprint b.data\n", nullptr},
    {"import mcv.store\ndef put(b, k):\n    b[k] = 1\nb = mcv.store()\ntry:\n    put(b, 'bad')\nexcept KeyError, e:\n"
     "    print 'caught', e, e.axostack\nb['bad'] = 2\n",
     nullptr},
    {"import mcv.store\nb = mcv.store()\nb['k'] = 1 1\n", nullptr},
    {"def f():\n    d = {}\n    d[n] = interpreter('callstack')\n    return d\nn = 1\nprint f()\n", nullptr},
    // Raises of the look-up and of the expressions, at the top and in a function.
    {"nosuch['a'] = 1\n", nullptr},
    {"def f():\n    nosuch[1] = 2\nf()\n", nullptr},
    {"d = {}\nd[1 / 0] = 2\n", nullptr},
    {"d = {}\nd[nosuch] = 2\n", nullptr},
    {"d = {}\nd['a'] = nosuch\nprint d\n", nullptr},
    {"def f(d):\n    d['a'] = {}['missing']\nd = {}\ntry:\n    f(d)\nexcept KeyError, e:\n    print 'caught', e, d, e.axostack\n",
     nullptr},
    // Forms that stay with the walk, or stop at a syntax error.
    {"d = {'a': {}}\nd['a']['b'] = 1\nd['a'][1] = 2\nprint d\n", nullptr},
    {"l = [0, 1, 2]\nl[1:2] = 5\n", nullptr},
    {"d = {}\nd['a'] = 2, 3\n", nullptr},
    {"def f(d):\n    d['a'] = 1 1\nd = {}\ntry:\n    f(d)\nexcept SyntaxError, e:\n    print 'caught', d\n", "caught {}\r\n"},
    {"d = {}\nd['a' = 1\n", nullptr},
    {"d = {}\nd[] = 1\n", nullptr},
    {"d = {}\nd['a'] == 1\nprint d\n", nullptr},
};

TEST(AxoExecMode, ItemStoresSameBothWays) {
  loadItemStoreClass();
  for (const LineShapeCase& c : kItemStoreCases) expectSameExecModes(c.script, c.output);
}

// The step limit stops a loop of subscript stores at the same pass both ways, with the same
// entries stored.
TEST(AxoExecMode, ItemStoresStopAtTheSameStep) {
  const std::string script =
      "d = {}\nl = [0, 0, 0, 0, 0, 0]\ni = 0\nwhile i < 5:\n    i = i + 1\n    d['k' + str(i)] = i\n    l[i] = d\n"
      "    if i > 2:\n        d[i] = l[i - 1]\nprint len(d), l\n";
  for (int64_t limit = 1; limit <= 24; ++limit) {
    std::string seen[2];
    for (const auto mode : {AXO_Interpreter::ExecMode::compiled, AXO_Interpreter::ExecMode::tokenWalk}) {
      AXO_Interpreter interp;
      interp.setExecMode(mode);
      interp.setStepLimit(limit);
      AXO_ScriptOutcome outcome;
      AXO_RunScript(interp, script, "t", outcome);
      AXO_Object d;
      interp.globals()->__getattr__(d, AXO_Object(AXO_StringType::create("d")), 0);
      seen[mode == AXO_Interpreter::ExecMode::compiled] = outcome.output + "|" + outcome.errorText + " line " +
                                                          std::to_string(outcome.errorLine) + " d=" +
                                                          (d.isEmpty() ? "-" : std::to_string(d->__len__()));
    }
    EXPECT_EQ(seen[0], seen[1]) << "limit " << limit;
    if (limit == 24) {
      EXPECT_EQ(seen[0].find("Error"), std::string::npos) << seen[0];
    }
  }
}

// The common statements of a function body and a loop body get ops of their own.
TEST(AxoExecMode, CoversTheCommonForms) {
  AXO_Interpreter interp;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp,
                "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\ni = 0\n"
                "while i < 3:\n    i = i + 1\n    x = fib(i)\nprint x\n",
                "t", outcome);
  ASSERT_FALSE(outcome.failed) << outcome.errorText;
  std::string kinds;
  for (int32_t line = 0; line < interp.lineCount(); ++line) {
    const uint8_t first = interp.tokenCode(interp.lineFirstToken(line));
    if (first != axotok::kwIf && first != axotok::kwWhile) continue;
    // The block the header stands in, then its body.
    for (const int32_t start : {first == axotok::kwIf ? line : line - 1, line + 1}) {
      const AXO_BlockCode* code = interp.blockCodeAt(start);
      ASSERT_NE(code, nullptr) << start;
      for (int32_t i = 0; i < code->opCount; ++i) kinds += std::to_string(code->ops()[i].kind);
      kinds += ";";
    }
  }
  using Op = AXO_BlockOp;
  const std::string expected = std::to_string(Op::ifShaped) + std::to_string(Op::ret) + ";" + std::to_string(Op::ret) +
                               ";" + std::to_string(Op::name) + std::to_string(Op::whileShaped) + std::to_string(Op::general) + ";" +
                               std::to_string(Op::name) + std::to_string(Op::name) + ";";
  EXPECT_EQ(kinds, expected);
}

// Every earlier table's scripts too.
TEST(AxoExecMode, EarlierTablesSameBothWays) {
  loadMethodClasses();
  for (const LineShapeCase& c : kLineShapeCases) {
    expectSameExecModes(c.script);
    expectSameExecModes(lineShapeGeneralForm(c.script));
  }
  for (const LineShapeCase& c : kMethodCallCases)
    for (const bool general : {false, true}) expectSameExecModes(methodCallForm(c.script, general));
  for (const LineShapeCase& c : compiledCases()) expectSameExecModes(methodCallForm(c.script, false));
  for (const LineShapeCase& c : blockFrameCases()) expectSameExecModes(c.script);
  for (const LineShapeCase& c : kScriptCallCases) expectSameExecModes(methodCallForm(c.script, false));
}

// The step limit counts the same block entries both ways: it stops at the same statement with
// the same values stored, for every limit up to past the script's end.
TEST(AxoExecMode, StepLimitStopsAtTheSamePlace) {
  const std::string script =
      "def f(v):\n    if v < 3:\n        return v\n    return v + 1\ni = 0\nt = 0\nwhile i < 6:\n    i = i + 1\n"
      "    if i > 2:\n        t = t + f(i)\n    while t > 100:\n        t = 0\nprint i, t\n";
  for (int64_t limit = 1; limit <= 30; ++limit) {
    std::string seen[2];
    for (const auto mode : {AXO_Interpreter::ExecMode::compiled, AXO_Interpreter::ExecMode::tokenWalk}) {
      AXO_Interpreter interp;
      interp.setExecMode(mode);
      interp.setStepLimit(limit);
      AXO_ScriptOutcome outcome;
      AXO_RunScript(interp, script, "t", outcome);
      AXO_Object i, t;
      interp.globals()->__getattr__(i, AXO_Object(AXO_StringType::create("i")), 0);
      interp.globals()->__getattr__(t, AXO_Object(AXO_StringType::create("t")), 0);
      seen[mode == AXO_Interpreter::ExecMode::compiled] =
          outcome.output + "|" + outcome.errorText + " line " + std::to_string(outcome.errorLine) + " i=" +
          (i.isEmpty() ? "-" : std::to_string(i.toInt())) + " t=" + (t.isEmpty() ? "-" : std::to_string(t.toInt()));
    }
    EXPECT_EQ(seen[0], seen[1]) << "limit " << limit;
  }
}

// Runs of "NAME = A op B" lines on integers in a loop body, run without moving the cursor line by
// line, and the integer conditions of their loops: overflows (the server raises at the line, the
// later revision wraps), values of other types and names deleted or rebound by the loop itself,
// break and continue, targets other names hold, runs broken by other lines.
const LineShapeCase kIntegerRunCases[] = {
    {"s = 0\ni = 1\nwhile i <= 50:\n    s = s + i\n    i = i + 1\nprint s, i\n", "1275 51\r\n"},
    {"s = 9223372036854775800\ni = 0\nwhile i < 9:\n    i = i + 1\n    s = s + i\n    t = s - 1\nprint s, t, i\n", nullptr},
    {"s = 0 - 9223372036854775800\ni = 0\ntry:\n    while i < 9:\n        i = i + 1\n        s = s - i\nexcept Exception, e:\n"
     "    print 'caught', i, s, e.axostack\nprint s\n",
     nullptr},
    {"p = 3\ni = 0\nwhile i < 60:\n    p = p * 3\n    i = i + 1\nprint p, i\n", nullptr},
    {"x = 1\ni = 0\nwhile i < 6:\n    i = i + 1\n    x = x + i\n    if i == 2:\n        x = 1.5\n    if i == 4:\n"
     "        x = 'a'\nprint x\n",
     nullptr},
    {"x = 1\ni = 0\nwhile i < 4:\n    x = x * 2\n    i = i + 1\n    if i == 2:\n        x = None\nprint x\n", nullptr},
    {"x = 1\ni = 0\nwhile i < 5:\n    i = i + 1\n    x = x + 1\n    if i == 2:\n        exec 'del x'\nprint x\n", nullptr},
    {"x = 1\ni = 0\nwhile i < 5:\n    i = i + 1\n    x = i - x\n    exec 'x = 2.5'\n    x = x + 1\nprint x, i\n", nullptr},
    {"i = 0\nn = 0\nwhile i < 5:\n    i = i + 1\n    n = n + i\n    del _L['n']\n    n = 0\nprint i, n\n", "5 0\r\n"},
    {"i = 0\nwhile i < 3:\n    i = i + 1\n    del _L['i']\nprint 'no'\n", nullptr},
    {"x = 1\ni = 0\nwhile i < 5:\n    i = i + 1\n    x = x + i\n    if i == 3:\n        del _L['x']\nprint i, x\n", nullptr},
    {"i = 0\nwhile i < 9:\n    i = i + 1\n    j = i * 2\n    if j > 6:\n        break\n    k = j + 1\n    if k < 4:\n"
     "        continue\n    m = k - 1\nprint i, j, k, m\n",
     "4 8 9 8\r\n"},
    {"s = 1000\ni = 0\nl = []\nwhile i < 3:\n    t = s\n    s = s + 1000\n    l.append(t)\n    i = i + 1\nprint s, l\n",
     "4000 [1000, 2000, 3000]\r\n"},
    {"i = 0\nwhile i < 3:\n    a = 5 + 7\n    b = a * i\n    i = i + 1\nprint a, b\n", "12 24\r\n"},
    {"i = 0\nwhile i < 2.5:\n    i = i + 1\nwhile i < 'z':\n    i = i + 1\n    if i > 9:\n        break\nprint i\n", nullptr},
    {"i = 0\nj = 10\nwhile i < j:\n    i = i + 1\n    if i == 3:\n        j = 4.5\nprint i\n", "4\r\n"},
    {"def f(n):\n    s = 0\n    while n > 0:\n        s = s + n\n        n = n - 1\n        exec 'v' + str(n) + ' = n'\n"
     "    return s, v0\nprint f(20)\n",
     nullptr},
    {"def g():\n    return interpreter('callstack')\ni = 0\nwhile i < 2:\n    i = i + 1\n    j = i + 1\n    x = g()\nprint x\n",
     nullptr},
    {"def r(n):\n    i = 0\n    while i < 2:\n        i = i + 1\n        n = n + 1\n    return r(n)\nprint r(0)\n", nullptr},
    {"i = 0\nwhile i < 3: i = i + 1\nprint i\nwhile i < 6:\n    i = i + 1\nelse:\n    print 'else', i\n", nullptr},
    {"i = 0\nwhile i < 3:\n    i = i + 1\n        j = 2\nprint i\n", nullptr},
    {"i = 0\ns = 7\nwhile i < 3:\n    i = i + 1\n    s = s + s\n    s = 1 - s\n    s = 9 * 4\nprint i, s\n", "3 36\r\n"},
};

TEST(AxoExecMode, IntegerRunsSameBothWays) {
  for (const LineShapeCase& c : kIntegerRunCases) {
    expectSameExecModes(c.script, c.output);
    // The passes' blocks as frames of their own.
    expectSameOutcome(runBlocksOrFrames(c.script, false, true), runBlocksOrFrames(c.script, true, true), c.script);
  }
}

// The step limit stops a loop of integer lines at the same pass both ways, with the same values.
TEST(AxoExecMode, IntegerRunsStopAtTheSameStep) {
  const std::string script = "s = 0\ni = 1\nwhile i <= 20:\n    s = s + i\n    i = i + 1\n    if i > 5:\n        t = s * 2\nprint s\n";
  for (int64_t limit = 1; limit <= 40; ++limit) {
    const AXO_ScriptOutcome compiled = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(compiled, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
    // 21 blocks for the root and the passes, 15 for the if bodies.
    EXPECT_EQ(compiled.failed, limit < 37) << limit << compiled.errorText;
  }
}

// And where the passes' values cross the shared small integers: passes that stored new values and
// passes that changed them in place.
TEST(AxoExecMode, IntegerBodiesAcrossSmallIntegersStopAtTheSameStep) {
  const std::string script = "s = 0\ni = 105\nwhile i > 90:\n    i = i - 1\n    s = s + i\nprint s, i\n";
  for (int64_t limit = 1; limit <= 18; ++limit) {
    const AXO_ScriptOutcome compiled = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(compiled, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
    // The root's block and 15 passes.
    EXPECT_EQ(compiled.failed, limit < 16) << limit << compiled.errorText;
  }
}

// Loop bodies of a few statements that all start with a name: integer lines read once among
// assignments, calls and stores the block runner takes over, values turning to other kinds
// between passes, raises inside a pass, bodies at the bound and past it, an indent error after.
const LineShapeCase kNameBodyCases[] = {
    {"def f(k):\n    return k + 1000\ns = 0\ni = 0\nwhile i < 5:\n    s = f(s)\n    i = i + 1\nprint s, i\n", "5000 5\r\n"},
    {"def f(k):\n    return k * 2\nl = []\ni = 0\nwhile i < 4:\n    i = i + 1\n    x = f(i)\n    l.append(x)\n    j = x - i\n"
     "    d = {}\n    d[i] = j\nprint l, d, j\n",
     "[2, 4, 6, 8] {4: 4} 4\r\n"},
    {"i = 0\nx = 1\nwhile i < 6:\n    y = x\n    i = i + 1\n    x = x + i\n    if i == 2:\n        x = 2.5\n    if i == 4:\n"
     "        x = 'a'\nprint x, y\n",
     nullptr},
    {"def f(k):\n    if k == 3:\n        raise KeyError, 'k'\n    return k\ni = 0\ntry:\n    while i < 5:\n        i = i + 1\n"
     "        v = f(i)\n        w = v + 1\nexcept KeyError, e:\n    print 'caught', i, v, w, e.axostack\n",
     nullptr},
    {"def f(k):\n    return k / (2 - k)\ni = 0\nwhile i < 5:\n    i = i + 1\n    v = f(i)\n    w = v + 1\nprint w\n", nullptr},
    {"i = 0\nwhile i < 3:\n    a = str(i)\n    b = i + 1\n    c = b + 1\n    d = c * 2\n    e = a + str(d)\n    i = i + 1\n"
     "print a, b, c, d, e, i\n",
     "2 3 4 8 28 3\r\n"},
    // Eight ops, the most read at once, then nine.
    {"i = 0\nwhile i < 3:\n    a = str(i)\n    b = i + 1\n    c = b + 1\n    d = c + 1\n    e = d + 1\n    f = e + 1\n"
     "    g = f + 1\n    i = i + 1\nprint a, g, i\nwhile i < 6:\n    a = str(i)\n    b = i + 1\n    c = b + 1\n    d = c + 1\n"
     "    e = d + 1\n    f = e + 1\n    g = f + 1\n    h = g + 1\n    i = i + 1\nprint a, h, i\n",
     "2 8 3\r\n5 12 6\r\n"},
    {"i = 0\nwhile i < 3:\n    x = str(i)\n    i = i + 1\n        j = 2\nprint i\n", nullptr},
    {"i = 0\nwhile i < 3:\n    x = str(i)\n    i = i + 1\n    _L.y = x\n    z = y + x\nprint z, i\n", nullptr},
    {"def g():\n    return interpreter('callstack')\ni = 0\nwhile i < 2:\n    x = g()\n    i = i + 1\nprint x\n", nullptr},
    {"i = 0\nn = 1000\nwhile i < 4:\n    n = n + n\n    m = n\n    i = i + 1\n    del _L['n']\n    n = m\nprint n, i\n", "16000 4\r\n"},
};

TEST(AxoExecMode, NameBodiesSameBothWays) {
  for (const LineShapeCase& c : kNameBodyCases) {
    expectSameExecModes(c.script, c.output);
    expectSameOutcome(runBlocksOrFrames(c.script, false, true), runBlocksOrFrames(c.script, false, false), c.script);
    expectSameOutcome(runBlocksOrFrames(c.script, false, true), runBlocksOrFrames(c.script, true, true), c.script);
  }
}

// Integer lines whose target's integer is held elsewhere too (a list, another name), targets
// that are no operand and held another kind, values crossing the shared small integers both
// ways, and sums past 64 bits with the old values kept (the server raises, the later revision
// wraps): each stored value is a new one where anything else sees the old.
const LineShapeCase kHeldIntegerCases[] = {
    {"l = []\ni = 0\nwhile i < 300:\n    l.append(i)\n    i = i + 1\n    j = i\nprint l[0], l[150], l[299], i, j\n",
     "0 150 299 300 300\r\n"},
    {"i = 0\nx = 'a'\nwhile i < 200:\n    x = i * 3\n    y = x\n    x = i - 1\n    z = [x]\n    i = i + 1\nprint x, y, z, i\n",
     "198 597 [198] 200\r\n"},
    {"i = 0\nx = 2.5\nwhile i < 150:\n    x = i + 100\n    i = i + 1\n    w = x\n    x = 'b'\nprint w, x, i\n", "249 b 150\r\n"},
    {"i = 130\nk = 0\nh = []\nwhile i > -130:\n    i = i - 7\n    k = k + i\n    h.append(k)\nprint i, k, h[0], h[20], h[-1]\n",
     nullptr},
    {"a = 9223372036854775000\nh = [a]\nwhile a > 0:\n    a = a + 100\n    h.append(a)\nprint len(h), h[0], h[-1]\n", nullptr},
    {"a = -9223372036854775000\nb = a\nwhile a < 0:\n    a = a * 2\n    b = b - 1\nprint a, b\n", nullptr},
    {"a = 9223372036854775000\nb = 0\nwhile b < 20:\n    b = b + 1\n    a = a + 100\nprint a, b\n", nullptr},
    {"d = {}\ni = 0\nwhile i < 120:\n    d[i] = i\n    i = i + 1\n    d[i] = i\ns = 0\ni = 0\nwhile i < 121:\n    s = s + d[i]\n"
     "    i = i + 1\nprint s, d[0], d[99], d[100], d[120]\n",
     "7260 0 99 100 120\r\n"},
};

TEST(AxoExecMode, HeldIntegersSameBothWays) {
  for (const LineShapeCase& c : kHeldIntegerCases) {
    expectSameExecModes(c.script, c.output);
    expectSameOutcome(runBlocksOrFrames(c.script, false, true), runBlocksOrFrames(c.script, true, true), c.script);
  }
}

// The step limit stops such a loop at the same pass both ways, with the same values.
TEST(AxoExecMode, NameBodiesStopAtTheSameStep) {
  const std::string script = "def f(k):\n    return k + 2\ns = 0\ni = 1\nwhile i <= 20:\n    s = f(s)\n    i = i + 1\n"
                             "    t = s * i\nprint s, t\n";
  for (int64_t limit = 1; limit <= 45; ++limit) {
    const AXO_ScriptOutcome compiled = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(compiled, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
    EXPECT_EQ(compiled.failed, limit < 41) << limit << compiled.errorText;
  }
}

// A loop of NAME = NAME.m(args) stops at the same pass both ways under the step limit, values alike.
TEST(AxoScriptCall, MethodAssignmentsStopAtTheSameStep) {
  loadMethodClasses();
  const std::string script = "import mcv.point\np = mcv.point(0)\ns = 0\ni = 0\nwhile i < 20:\n    s = p.bump(s)\n"
                             "    i = i + 1\nprint s, i\n";
  AXO_ScriptOutcome last;
  for (int64_t limit = 1; limit <= 200 && (limit == 1 || last.failed); ++limit) {
    last = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(last, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
  }
  if (XPK_IsServer()) {
    EXPECT_FALSE(last.failed) << last.errorText;
    EXPECT_EQ(last.output, "20000 20\r\n");
  }
}

// A loop of such calls stops at the same pass both ways under every step limit, values alike.
TEST(AxoScriptCall, ReturnedPairsStopAtTheSameStep) {
  loadMethodClasses();
  const std::string script = "import mcv.pair\nc = mcv.pair(3)\ns = 0\ni = 0\nwhile i < 10:\n    s = c.add(s)\n"
                             "    t = c.mul(i)\n    i = i + 1\nprint s, t\n";
  AXO_ScriptOutcome last;
  for (int64_t limit = 1; limit <= 200 && (limit == 1 || last.failed); ++limit) {
    last = runExecMode(script, AXO_Interpreter::ExecMode::compiled, limit);
    expectSameOutcome(last, runExecMode(script, AXO_Interpreter::ExecMode::tokenWalk, limit),
                      script + " limit " + std::to_string(limit));
    AXO_Interpreter plain;
    plain.compiledWay = false;
    plain.setStepLimit(limit);
    AXO_ScriptOutcome general;
    AXO_RunScript(plain, script, "t", general);
    expectSameOutcome(last, general, script + " general, limit " + std::to_string(limit));
  }
  if (XPK_IsServer()) {
    EXPECT_FALSE(last.failed) << last.errorText;
    EXPECT_EQ(last.output, "30 27\r\n");
  }
}

// Shaped conditions on every comparison and on values of each kind, names rebound to other types
// between passes and calls; arguments NAME op INTEGER and sums of two calls at the edges of the
// shared small integers and of 64 bits (the server raises, the later revision wraps), values of
// other types, and errors raised inside an operand.
const LineShapeCase kIntegerExpressionCases[] = {
    {"def c(a, b):\n    r = []\n    if a < b:\n        r.append('lt')\n    if a <= b:\n        r.append('le')\n    if a > b:\n"
     "        r.append('gt')\n    if a >= b:\n        r.append('ge')\n    if a == b:\n        r.append('eq')\n    if a != b:\n"
     "        r.append('ne')\n    return r\nprint c(1, 2), c(2, 2), c(3, 2), c(-5, -100)\n"
     "print c(9223372036854775807, 0 - 9223372036854775807), c(100, 99), c(-100, -99)\n",
     "[\"lt\", \"le\", \"ne\"] [\"le\", \"ge\", \"eq\"] [\"gt\", \"ge\", \"ne\"] [\"gt\", \"ge\", \"ne\"]\r\n"
     "[\"gt\", \"ge\", \"ne\"] [\"gt\", \"ge\", \"ne\"] [\"lt\", \"le\", \"ne\"]\r\n"},
    {"def c(a, b):\n    r = []\n    if a < b:\n        r.append('lt')\n    if a == b:\n        r.append('eq')\n    if a >= b:\n"
     "        r.append('ge')\n    return r\n"
     "print c(1, 1.5), c(2.5, 2), c(2, 2.0), c(2, 'a'), c('a', 2), c('a', 'b'), c(None, 1), c(1, None), c([1], 1)\n",
     nullptr},
    {"def f():\n    i = 0\n    out = []\n    while i < 5:\n        if i == 2:\n            i = 2.5\n        if 3 < i:\n"
     "            out.append('big')\n        out.append(i)\n        i = i + 1\n    return out\nprint f()\n"
     "n = 0\nwhile n < 3:\n    n = n + 1\n    if n == 2:\n        n = 'a'\nprint n\n",
     nullptr},
    {"def g(n):\n    if n < 2:\n        return n\n    return g(n - 1) + g(n - 2)\nprint g(10), g(6.5)\n"
     "def h(n):\n    if n < 2:\n        return 'x'\n    return h(n - 1) + h(n - 2)\nprint h(5)\n",
     nullptr},
    {"def f(x):\n    return x\n"
     "print f(1) + f(2.5), f('a') + f('b'), f([1]) + f([2]), f(3) * f(4), f(5) - f(7), f(50) + f(49), f(50) + f(50)\n"
     "print f(-50) - f(50), f(-49) - f(50), f(4294967296) * f(4294967296)\n",
     nullptr},
    {"def f(x):\n    return x\ndef g(n):\n    return [f(n - 1), f(n + 1), f(n * 1), f(n * 0), f(n - 0)]\n"
     "print g(100), g(-99), g(99), g(-100), g(0)\n",
     "[99, 101, 100, 0, 100] [-100, -98, -99, 0, -99] [98, 100, 99, 0, 99] [-101, -99, -100, 0, -100] [-1, 1, 0, 0, 0]\r\n"},
    {"def f(x):\n    return x\ndef g(a):\n    return f(a * 3)\ndef h(a):\n    return f(a - 2)\n"
     "print g(3074457345618258602)\nprint h(-9223372036854775806)\nprint h(-9223372036854775807)\nprint g(3074457345618258603)\n",
     nullptr},
    {"def big(n):\n    return 9223372036854775807 - n\ndef s(n):\n    return big(n) + big(0 - n)\ntry:\n    print s(0)\n"
     "except Exception, e:\n    print 'caught', e, e.axostack\nprint s(9223372036854775807)\n",
     nullptr},
    {"def f(n):\n    return f(n - 1) + undefinedname\ndef g(n):\n    if n < 1:\n        return n\n    return g(n - 1) + f\n"
     "try:\n    print g(2)\nexcept Exception, e:\n    print 'caught', e, e.axostack\n"
     "def k(n):\n    if n < zz:\n        return 1\nprint k(1)\n",
     nullptr},
    {"def f(x):\n    return x\nprint f(1) + f(None)\n", nullptr},
    // Hints left stale by a table that grows between passes; a local that is a method's adapter.
    {"def f(n):\n    i = 0\n    while i < n:\n        exec 'v' + str(i) + ' = i'\n        if i == 3:\n            exec 'w = 1'\n"
     "        if v0 < i:\n            i = i + 2\n        else:\n            i = i + 1\n    return i\nprint f(30)\n",
     "31\r\n"},
    {"l = []\nm = l.append\nif m == m:\n    print 'same'\ndef g(a):\n    k = a.append\n    if k != k:\n        return 'no'\n"
     "    return 'yes'\nprint g([])\n",
     nullptr},
};

TEST(AxoExecMode, IntegerExpressionsSameBothWays) {
  for (const LineShapeCase& c : kIntegerExpressionCases) expectSameExecModes(c.script, c.output);
}

// The compiled blocks of the shared module programs (the methods' bodies) serve interpreters on
// several threads at once.
TEST(AxoExecMode, SharedBlocksOnThreadsAtOnce) {
  loadMethodClasses();
  // (A bare std::thread keeps no frame stack: the cases that print one stay on this thread.)
  std::vector<LineShapeCase> cases;
  auto take = [&cases](const LineShapeCase& c) {
    const std::string script = c.script;
    if (script.find("stack") == std::string::npos && script.find("caller") == std::string::npos) cases.push_back(c);
  };
  for (const LineShapeCase& c : kScriptCallCases) take(c);
  for (const LineShapeCase& c : kExecModeCases) take(c);
  expectSameOnThreads(cases, 3);
}

// Names beyond the locals: globals and builtins read both ways while they are shadowed, rebound,
// deleted and stored again by every means a script has.
const LineShapeCase kNameReadCases[] = {
    // A local that shadows the global later (exec, _L, a store) and is dropped again.
    {"g = 1\ndef f():\n    r = [g]\n    exec 'g = 2'\n    r.append(g)\n    _L.g = 3\n    r.append(g)\n    del _L['g']\n    r.append(g)\n    g = 4\n    r.append(g)\n    return r\nprint f(), f(), g\n",
     "[1, 2, 3, 1, 4] [1, 2, 3, 1, 4] 1\r\n"},
    // The same in a loop that reads the name every pass.
    {"g = 'G'\ndef f():\n    r = []\n    i = 0\n    while i < 4:\n        r.append(g)\n        if i == 1:\n            _L.g = i\n        i = i + 1\n    return r\nprint f()\n",
     "[\"G\", \"G\", 1, 1]\r\n"},
    // A global assigned, deleted and stored again between calls that read it.
    {"def h():\n    return g + len('abc')\ng = 1\nprint h()\ng = 10\nprint h()\ndel _G['g']\ntry:\n    h()\nexcept NameError, e:\n    print 'gone'\n_G.g = 5\nprint h()\nexec 'g = 7'\nprint h()\n",
     "4\r\n13\r\ngone\r\n8\r\n10\r\n"},
    // A builtin rebound in the globals and dropped again, read as a value and as a callee.
    {"def h(s):\n    return [len(s), len]\nprint h('ab')[0]\ndef len(x):\n    return 100\nprint h('ab')[0]\ndel _G['len']\nprint h('abc')[0]\n_G.len = str\nprint h(5)\n",
     "2\r\n100\r\n3\r\n[\"5\", CallAdapterType]\r\n"},
    // Builtins read at module level every pass, one rebound in the middle.
    {"r = []\ni = 0\nwhile i < 4:\n    r.append(str(i) + str(len('ab')))\n    if i == 1:\n        def str(x):\n            return 's'\n    i = i + 1\nprint r\n",
     "[\"02\", \"12\", \"ss\", \"ss\"]\r\n"},
    // Many globals (their names share hash bits), absent names, names stored by exec.
    {"i = 0\nwhile i < 80:\n    exec 'v' + str(i) + ' = i'\n    i = i + 1\ndef f():\n    return v0 + v17 + v79 + len('x')\nprint f(), v42\ntry:\n    print v80\nexcept NameError:\n    print 'no v80'\nexec 'v80 = 80'\nprint v80, f()\n",
     "97 42\r\nno v80\r\n80 97\r\n"},
    // A global read by a function whose module rebinds it between calls.
    {"def f():\n    return [g, len('ab')]\ng = 1\nr = [f()]\ng = 'two'\nr.append(f())\nprint r\n",
     "[[1, 2], [\"two\", 2]]\r\n"},
    // A callee that is a local, a global or a builtin by turns.
    {"def f(k):\n    if k == 1:\n        exec 'len = abs'\n        return len(-3)\n    return len([k])\ndef g(k):\n    if k == 1:\n        _L.len = abs\n        return len(-3)\n    return len([k, k])\nprint f(0), f(1), g(0), g(1), g(2)\n",
     "1 3 2 3 2\r\n"},
};

TEST(AxoExecMode, NamesBeyondTheLocalsSameBothWays) {
  for (const LineShapeCase& c : kNameReadCases) expectSameExecModes(c.script, c.output);
}

// A op B of two called names (the callee read from the globals through its hint) and "if A cmp B:"
// on two integers: every operator on results of every kind, callees rebound, shadowed, missing or
// not functions, overflows, recursion to the depth bound, conditions on values that are not
// integers and on names beyond the locals.
const LineShapeCase kCallPairCases[] = {
    {"def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\nprint fib(15), fib(1), fib(0)\n",
     "610 1 0\r\n"},
    {"def a(v):\n    return v\ndef f():\n    return [a(1) + a(2), a(7) - a(9), a(3) * a(4), a(7) / a(2), a(7) % a(3), a('x') + a('y'),\n"
     "            a('%s.') % a(5), a([1]) + a([2]), a(1.5) * a(2), a(2) - a(0.5)]\nprint f()\n",
     nullptr},
    {"def a(v):\n    return v\ndef s(x, y):\n    return a(x) - a(y)\ndef m(x, y):\n    return a(x) * a(y)\ndef r(x, y):\n"
     "    return a(x) % a(y)\nl = []\nfor p in [[7, 2], [7, 0], [2.5, 2], ['%s.', 5], ['ab', 3], [[1], 2], [None, None], ['a', 'b']]:\n"
     "    for fn in [s, m, r]:\n        try:\n            l.append(fn(p[0], p[1]))\n        except Exception, e:\n"
     "            l.append(str(e))\nprint l\n",
     nullptr},
    {"def a(v):\n    return v\ndef f(x, y):\n    return a(x) + a(y)\ndef g(x, y):\n    return a(x) / a(y)\nl = []\n"
     "for p in [[1, 'x'], [None, 1], ['a', 2], [[1], 'b'], [9223372036854775807, 1], [0 - 9223372036854775807, 0 - 9]]:\n"
     "    for fn in [f, g]:\n        try:\n            l.append(fn(p[0], p[1]))\n        except Exception, e:\n"
     "            l.append(str(e))\nprint l\n",
     nullptr},
    {"def a(v):\n    return v * v\ndef f(k):\n    return a(k) * a(k)\nprint f(3)\nprint f(100000)\nprint f(3000000)\n", nullptr},
    {"def a(v):\n    return 1 / v\ndef f(k):\n    return a(1) + a(k)\nprint f(1)\nprint f(0)\n", nullptr},
    // The callee rebound by its own call, between calls, shadowed by a local, a builtin, missing.
    {"def a(v):\n    _G.a = b\n    return v\ndef b(v):\n    return v * 10\ndef f():\n    return a(1) + a(2)\nprint f(), f()\n",
     "21 30\r\n"},
    {"def one(v):\n    return 1\ndef two(v):\n    return 2\ndef f():\n    return g(0) - g(0)\nl = []\n"
     "for fn in [one, two, one, len, 5, None]:\n    g = fn\n    try:\n        l.append(f())\n    except Exception, e:\n"
     "        l.append(str(e))\nprint l\n",
     nullptr},
    {"def a(v):\n    return v\ndef f(a):\n    return a(1) + a(2)\nprint f(len)\ndef g():\n    a = len\n    return a('xy') + a('z')\n"
     "print g()\n",
     nullptr},
    {"def f():\n    return len('ab') + len([1, 2, 3])\nprint f()\ndef g():\n    return zz(1) + f()\nprint g()\n", nullptr},
    {"def a(v):\n    return v\ndef g():\n    return a(1) + zz(2)\nprint g()\n", nullptr},
    {"a = 3\ndef g():\n    return a(1) + a(2)\nprint g()\n", nullptr},
    {"def a(v):\n    return v\nprint a(2) + a(3)\ndef g():\n    return a(1, 2) + a(3)\nprint g()\n", nullptr},
    {"def a(*v):\n    return len(v)\ndef g():\n    return a(1, 2, 3, 4, 5, 6, 7) + a(1, 2, 3, 4, 5, 6)\nprint g()\n", "13\r\n"},
    {"def a(v):\n    raise KeyError, v\ndef g():\n    return a(1) + a(2)\ntry:\n    g()\nexcept KeyError, e:\n"
     "    print 'caught', e, e.axostack\ng()\n",
     nullptr},
    {"def s():\n    return interpreter('callstack')\ndef a():\n    return [s()]\ndef g():\n    return a() + a()\nprint g()\n", nullptr},
    {"import mcv.calls\nc = mcv.calls(1)\ndef mk(v):\n    return mcv.calls(v)\ndef g():\n    return mk(1) + mk(2)\ng()\n", nullptr},
    {"import mcv.calls\ndef g(k):\n    return mcv.calls(k).add(1) + mcv.calls(2).add(k)\nprint g(3)\n", "9\r\n"},
    {"def r(n):\n    if n < 1:\n        return 0\n    return r(n - 1) + r(0)\nprint r(50)\nprint r(5000)\n", nullptr},
    // Shaped ifs: every comparison on integers, literals on either side, other kinds, names that
    // are not local or not there, values changing kind from call to call.
    {"def c(a, b):\n    l = []\n    if a < b:\n        l.append('lt')\n    if a <= b:\n        l.append('le')\n    if a > b:\n"
     "        l.append('gt')\n    if a >= b:\n        l.append('ge')\n    if a == b:\n        l.append('eq')\n    if a != b:\n"
     "        l.append('ne')\n    else:\n        l.append('same')\n    if 3 > a:\n        l.append('3')\n    if a < 9223372036854775807:\n"
     "        l.append('max')\n    return l\n"
     "for p in [[1, 2], [2, 1], [2, 2], [0 - 5, 3], [1.5, 2], ['a', 'b'], [None, 1], [[1], [2]], [9223372036854775807, 0]]:\n"
     "    print c(p[0], p[1])\n",
     nullptr},
    {"g = 4\ndef f(n):\n    if n < g:\n        return 'below'\n    return 'not'\nprint f(1), f(9)\ndef h(n):\n    if n < zz:\n"
     "        return 1\nprint h(1)\n",
     nullptr},
    {"def f(n):\n    del _L['n']\n    if n < 2:\n        return 1\nprint f(1)\n", nullptr},
    {"def a(v):\n    return v\ndef f():\n    return a('%d.') % a(5)\nprint f()\n", nullptr},
};

// The script run with the block code and compiled expressions, and by the token walk alone.
AXO_ScriptOutcome runWholly(const std::string& script, bool compiled, int64_t stepLimit = 0) {
  AXO_Interpreter interp;
  interp.setExecMode(compiled ? AXO_Interpreter::ExecMode::compiled : AXO_Interpreter::ExecMode::tokenWalk);
  interp.compiledWay = compiled;
  if (stepLimit != 0) interp.setStepLimit(stepLimit);
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

TEST(AxoExecMode, CallPairsAndIntegerIfsSameBothWays) {
  loadMethodClasses();
  for (const LineShapeCase& c : kCallPairCases) {
    expectSameExecModes(c.script, c.output);
    expectSameOutcome(runWholly(c.script, true), runWholly(c.script, false), c.script);
  }
}

// The same pairs and ifs stopped by the step limit at each step of a short run, and recursion that
// reaches the depth bound: the same output, error and line both ways.
TEST(AxoExecMode, CallPairsStopAtTheSameStep) {
  const std::string script =
      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\nprint fib(4)\n"
      "def r(n):\n    if n > 0:\n        return r(n - 1) * r(0)\n    return 1\nprint r(3)\n";
  for (int64_t limit = 1; limit <= 70; ++limit) {
    std::string seen[2];
    for (const bool compiled : {true, false}) {
      const AXO_ScriptOutcome outcome = runWholly(script, compiled, limit);
      seen[compiled] = outcome.output + "|" + outcome.errorText + " line " + std::to_string(outcome.errorLine);
    }
    EXPECT_EQ(seen[0], seen[1]) << "limit " << limit;
    if (limit == 70 && XPK_IsServer()) {
      EXPECT_EQ(seen[1], "3\r\n1\r\n| line -1");
    }
  }
}

// A shaped if whose body is "return NAME" or "return LITERAL": the value of a plain local, of a
// literal of each kind, and the cases left to the body's own block (a name beyond the locals or
// missing, a method's adapter, the script's top level, the else body, a try around it), with the
// same output, error and line by the block code, the token walk and blocks in frames of their own.
const LineShapeCase kReturnOperandCases[] = {
    {"def f(n):\n    if n < 2:\n        return n\n    return 0 - n\nprint f(1), f(0), f(5), f(0 - 3)\n", "1 0 -5 -3\r\n"},
    {"def f(n):\n    if n == 1:\n        return 'one'\n    if n == 2:\n        return 2.5\n    if n >= 3:\n        return 40\n"
     "    return None\nprint f(1), f(2), f(3), f(0)\n",
     "one 2.50000000000000000 40 None\r\n"},
    {"def f(n, m):\n    if n < 2:\n        return m\n    return n\nprint f(1, [1]), f(1, 'm'), f(3, 0)\n", "[1] m 3\r\n"},
    {"g = 'glob'\ndef f(n):\n    if n < 2:\n        return g\n    return n\nprint f(1), f(2)\n", "glob 2\r\n"},
    {"def f(n):\n    if n < 2:\n        return zz\n    return n\nprint f(3)\nprint f(1)\n", nullptr},
    {"def f(n):\n    m = [].append\n    if n < 2:\n        return m\n    return n\nprint f(1)\n", nullptr},
    {"def f(n):\n    if n < 2:\n        del _L['n']\n        return n\n    return n\nprint f(1)\n", nullptr},
    {"def f(n):\n    if n < 2:\n        return n\n        print 'no'\n    else:\n        return 'else'\nprint f(1), f(2)\n", "1 else\r\n"},
    {"def f(n):\n    if n < 2:\n        return n\n    else:\n        return n\nprint f(0), f(9)\n", "0 9\r\n"},
    {"n = 1\nif n < 2:\n    return n\nprint 'no'\n", nullptr},
    {"def f(n):\n    try:\n        if n < 2:\n            return n\n    finally:\n        print 'fin', interpreter('callstack')\n"
     "    return 9\nprint f(1), f(2)\n",
     nullptr},
    {"def f(n):\n    while n < 9:\n        n = n + 1\n        if n > 3:\n            return n\n    return 0\nprint f(0), f(20)\n",
     "4 0\r\n"},
    {"def f(n):\n    _L.x = n * 2\n    if n < 2:\n        return x\n    return n\nprint f(1), f(3)\n", "2 3\r\n"},
    {"def f(n):\n    if n < 2:\n        return n, 1\n    return n\nprint f(1)\n", nullptr},
};

TEST(AxoExecMode, ShapedIfReturningAnOperandSameEveryWay) {
  for (const LineShapeCase& c : kReturnOperandCases) {
    expectSameExecModes(c.script, c.output);
    expectSameOutcome(runWholly(c.script, true), runWholly(c.script, false), c.script);
    expectSameOutcome(runBlocksOrFrames(c.script, false), runBlocksOrFrames(c.script, true), c.script);
  }
}

// Recursion whose leaf returns from a shaped if, each level under `ifs` nested ifs and the first
// call under `outer` more, near the frame stack's bound: the block code refuses (or not) at the
// same call and line as the walk, the leaf's own body among them (at its return line), and the
// step limit stops it at the same step.
TEST(AxoExecMode, ShapedIfReturnAtTheFrameStackBound) {
  bool leafRefused = false;
  for (int ifs = 4; ifs <= 6; ++ifs) {
    std::string function = "def f(n):\n    if n < 1:\n        return n\n", pad = "    ";
    for (int i = 0; i < ifs; ++i) {
      function += pad + "if n:\n";
      pad += "    ";
    }
    function += pad + "return f(n - 1)\n";
    // Each level takes its frame, its ifs' blocks and its call site.
    const int around = kXpkFrameStackSize / (ifs + 2);
    for (int outer = 0; outer < ifs + 2; ++outer) {
      std::string call;
      for (int i = 0; i < outer; ++i) call += std::string(i * 4, ' ') + "if 1:\n";
      for (int levels = around - 2; levels <= around + 1; ++levels) {
        const std::string run = function + call + std::string(outer * 4, ' ') + "print f(" + std::to_string(levels) + ")\n";
        const AXO_ScriptOutcome compiled = runWholly(run, true);
        expectSameOutcome(compiled, runWholly(run, false), run);
        leafRefused = leafRefused || (compiled.errorText == "AXO Call Stack Too Deep" && compiled.errorLine == 3);
      }
    }
  }
  if (XPK_IsServer()) {
    EXPECT_TRUE(leafRefused);
  }
  const std::string limited = "def f(n):\n    if n < 1:\n        return 'leaf'\n    if n < 9:\n        return f(n - 1)\nprint f(3)\n";
  for (int64_t limit = 1; limit <= 12; ++limit)
    expectSameOutcome(runWholly(limited, true, limit), runWholly(limited, false, limit), limited);
}

// A class body and its methods read names of the class, the module, the globals and the builtins;
// the methods' code (and its name hints) is shared by every interpreter that imports the class.
void loadNameClasses() {
  static const bool loaded = [] {
    AXO_Module_Start();
    AXO_Object declared;
    AXO_Module_Registry()->loadSource("class nmr__reads:\n"
                                      "    scale = 2\n"
                                      "    size = len('abc')\n"
                                      "    width = size + scale + abs(-1)\n"
                                      "    def __init__(self, k):\n"
                                      "        self.k = k\n"
                                      "    def measure(self, s):\n"
                                      "        return len(s) + self.k + scale\n"
                                      "    def count(self, n):\n"
                                      "        i = 0\n"
                                      "        t = 0\n"
                                      "        while i < n:\n"
                                      "            t = t + len('ab') + abs(0 - i)\n"
                                      "            if i == 1:\n"
                                      "                exec 'abs = str'\n"
                                      "            i = i + 1\n"
                                      "        return t\n",
                                      nullptr, declared);
    return true;
  }();
  (void)loaded;
}

const LineShapeCase kClassNameCases[] = {
    {"import nmr.reads\nr = nmr.reads(3)\nprint nmr.reads.width, r.measure('abcd'), r.measure([1]), r.count(1)\n", "6 9 6 2\r\n"},
    {"import nmr.reads\nr = nmr.reads(1)\ntry:\n    print r.count(4)\nexcept TypeError, e:\n    print 'type', e\n", "4\r\n"},
    {"import nmr.reads\ndef len(x):\n    return 50\nr = nmr.reads(1)\nprint r.measure('ab'), len('ab')\n", "5 50\r\n"},
};

TEST(AxoExecMode, ClassNamesSameBothWaysAndOnThreads) {
  loadNameClasses();
  for (const LineShapeCase& c : kClassNameCases) expectSameExecModes(c.script, c.output);
  std::vector<LineShapeCase> cases(std::begin(kClassNameCases), std::end(kClassNameCases));
  for (const LineShapeCase& c : kNameReadCases) cases.push_back(c);
  expectSameOnThreads(cases, 3);
}

// Natives that change the builtins module under a running script (a builtin rebound in place, a
// new name) and that run a nested interpreter of the same way between two reads.
void rebindBuiltin(AXO_Object&, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Frame* frame = AXO_Frame::current();
  ASSERT_NE(frame, nullptr);
  frame->interpreter->builtins()->__setattr__(args.get(0), args.get(1));
}
void runNested(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Frame* frame = AXO_Frame::current();
  ASSERT_NE(frame, nullptr);
  AXO_Interpreter inner;
  inner.setExecMode(frame->interpreter->execMode());
  AXO_ScriptOutcome out;
  AXO_RunScript(inner, args.get(0).cString(), "nested", out);
  result = AXO_Object(AXO_StringType::create(out.output + out.errorClass));
}

AXO_ScriptOutcome runWithBuiltinNatives(const std::string& script, AXO_Interpreter::ExecMode mode) {
  AXO_Interpreter interp;
  interp.setExecMode(mode);
  interp.builtins()->__setattr__(AXO_Object(AXO_StringType::create("rebind")), AXO_Object(new AXO_BridgeType(rebindBuiltin)));
  interp.builtins()->__setattr__(AXO_Object(AXO_StringType::create("nested")), AXO_Object(new AXO_BridgeType(runNested)));
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interp, script, "t", outcome);
  return outcome;
}

TEST(AxoExecMode, BuiltinsChangedUnderTheScriptSameBothWays) {
  const struct {
    const char* script;
    const char* output;
  } cases[] = {
      // Rebound in place between two reads of the same site, at module level and in a function.
      {"def seven(x):\n    return 7\ndef f(s):\n    return len(s)\nr = []\ni = 0\nwhile i < 4:\n    r.append(f('abc'))\n"
       "    r.append(len('ab'))\n    if i == 1:\n        rebind('len', seven)\n    i = i + 1\nprint r\n",
       "[3, 2, 3, 2, 7, 7, 7, 7]\r\n"},
      // A name that appears in the builtins after reads of it failed.
      {"def f():\n    return extra\nr = []\ni = 0\nwhile i < 3:\n    try:\n        r.append(f())\n    except NameError:\n"
       "        r.append('none')\n    if i == 0:\n        rebind('extra', i + 40)\n    i = i + 1\nprint r\n",
       "[\"none\", 40, 40]\r\n"},
      // A nested interpreter reads the same names in its own namespaces between the outer reads.
      {"g = 1\ndef f():\n    return g + len('abc')\nr = [f()]\n"
       "r.append(nested(\"g = 5\\ndef f():\\n    return g + len('ab')\\nprint f()\\n\"))\nr.append(f())\nprint r\n",
       "[4, \"7\r\n\", 4]\r\n"},
  };
  for (const auto& c : cases) {
    const AXO_ScriptOutcome compiled = runWithBuiltinNatives(c.script, AXO_Interpreter::ExecMode::compiled);
    expectSameOutcome(compiled, runWithBuiltinNatives(c.script, AXO_Interpreter::ExecMode::tokenWalk), c.script);
    EXPECT_FALSE(compiled.failed) << c.script << compiled.errorText;
    if (c.output != nullptr && XPK_IsServer()) {
      EXPECT_EQ(compiled.output, c.output) << c.script;
    }
  }
}

// Functions called by a name of the globals (their own, most often) while the name is rebound,
// deleted, shadowed by a new local or moved by a regrown table, and calls whose arguments raise
// part way: the called name is read from the globals' hinted slot when the locals lack it.
const LineShapeCase kCalledGlobalCases[] = {
    // A local made by exec in one level of the recursion shadows the global there only.
    {"def f(n):\n    if n == 2:\n        exec 'f = g'\n    if n < 1:\n        return 0\n    return n + f(n - 1)\n"
     "def g(n):\n    return 100\nprint f(4), f(1)\n",
     "109 1\r\n"},
    // The global rebound inside the recursion: the levels below and the next call see the new one.
    {"def f(n):\n    if n == 2:\n        _G.f = h\n    if n < 1:\n        return 0\n    return n + f(n - 1)\n"
     "def h(n):\n    return 0 - n\nprint f(4), f(4)\n",
     "8 -4\r\n"},
    // Deleted inside the recursion: the next level's read raises, caught and not (the error's
    // text is compared where it is not caught).
    {"def f(n):\n    if n == 1:\n        del _G['f']\n    if n < 1:\n        return 0\n    return n + f(n - 1)\n"
     "try:\n    f(3)\nexcept NameError:\n    print 'gone'\n",
     "gone\r\n"},
    {"def f(n):\n    if n == 1:\n        del _G['f']\n    if n < 1:\n        return 0\n    return n + f(n - 1)\nf(3)\n",
     nullptr},
    // The globals' table regrown between calls (the hinted slot moves), then the name rebound to
    // a builtin by exec.
    {"def f(n):\n    if n < 1:\n        return 0\n    return 1 + f(n - 1)\nr = [f(3)]\ni = 0\nwhile i < 60:\n"
     "    exec 'w' + str(i) + ' = i'\n    i = i + 1\nr.append(f(4))\ndel _G['f']\nexec 'f = len'\n"
     "def g(x):\n    return f(x)\nr.append(g([1, 2]))\nprint r\n",
     "[3, 4, 2]\r\n"},
    // The same name a plain local, a local made by exec and a global in turn.
    {"def f(n):\n    if n < 1:\n        return 0\n    return 1 + f(n - 1)\ndef g():\n    f = 5\n    return f + 1\n"
     "def h(n):\n    exec 'f = abs'\n    return f(n)\nprint f(3), g(), h(0 - 4), f(2)\n",
     "3 6 4 2\r\n"},
    // Recursion past the depth limit.
    {"def r(n):\n    return r(n + 1)\nr(0)\n", nullptr},
    // A stored method as the global callee, then a builtin in its place.
    {"import mcv.point\np = mcv.point(3)\nm = p.get\ndef f(v):\n    return m(v)\nr = [f(p)]\nm = len\n"
     "r.append(f('abcd'))\nprint r\n",
     "[3, 4]\r\n"},
    // Method calls with all the holders taken, and arguments that raise part way or are too few.
    {"import mcv.calls\nc = mcv.calls(1)\nr = [c.five(1, 2, 3, 4, 5), c.add(c.add(2))]\ntry:\n"
     "    r.append(c.five(1, 2, nope, 4, 5))\nexcept NameError:\n    r.append('name')\ntry:\n"
     "    r.append(c.five(1, 2, 3, 4, c.missing(1)))\nexcept KeyError:\n    r.append('key')\ntry:\n"
     "    r.append(c.five(1, 2, 3, 4))\nexcept NotEnoughArgumentsException:\n    r.append('few')\nprint r\n",
     "[15, 4, \"name\", \"key\", \"few\"]\r\n"},
    {"import mcv.calls\nc = mcv.calls(1)\ndef q(a, b, c, d, e):\n    return [a, b, c, d, e]\nprint q(1, 'x', [2], None, 5)\n"
     "print q(1, 2, c.add(1), 4, nope)\n",
     nullptr},
    // NAME = NAME.m(args) alone: a result, None, a raise caught and one that is not.
    {"import mcv.calls\nc = mcv.calls(2)\nx = c.add(3)\ny = c.nothing()\ntry:\n    z = c.missing(1)\nexcept KeyError:\n"
     "    z = 'key'\nx = c.add(x)\nprint x, y, z\n",
     "7 None key\r\n"},
    {"import mcv.calls\nc = mcv.calls(2)\nx = c.add(3)\nx = c.boom(x)\nprint x\n", nullptr},
};

TEST(AxoExecMode, CalledGlobalsSameBothWaysAndOnThreads) {
  loadMethodClasses();
  for (const LineShapeCase& c : kCalledGlobalCases) expectSameExecModes(c.script, c.output);
  expectSameOnThreads(std::vector<LineShapeCase>(std::begin(kCalledGlobalCases), std::end(kCalledGlobalCases)), 3);
}

}  // namespace

// A raise a try of its frame takes still traces its place first: with no text slot left for it,
// the raise fails as the trace system's error, both ways, in every edition.
TEST(AxoInterpreter, RaiseTakenByATryNeedsRoomForItsTrace) {
  const char* script = "try:\n    raise KeyError, 'k'\nexcept KeyError:\n    print 'caught'\n";
  for (const auto mode : {AXO_Interpreter::ExecMode::tokenWalk, AXO_Interpreter::ExecMode::compiled}) {
    for (const int spare : {1, 0}) {
      SCOPED_TRACE(std::to_string(spare) + " spare slots");
      AXO_Interpreter interp;
      interp.setExecMode(mode);
      XPK_Trace trace;
      while (XPK_ThreadGlobal::current()->traceTextCount() < kXpkTraceSlots - spare) XPK_Trace::addString("t", "");
      AXO_ScriptOutcome out;
      AXO_RunScript(interp, script, "room.axo", out);
      if (spare == 1) {
        EXPECT_FALSE(out.failed) << out.errorText;
        EXPECT_NE(out.output.find("caught"), std::string::npos);
      } else {
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.errorClass, "SystemError") << out.errorText;
        EXPECT_EQ(out.output, "");
      }
    }
  }
}
