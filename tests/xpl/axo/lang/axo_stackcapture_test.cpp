// tests/xpl/axo/lang/axo_stackcapture_test.cpp — what an exception records of the script stack.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"

namespace {

// Runs one script in an interpreter of its own, so no globals pass from one call to the next, and
// hands back what it printed or how it failed. The outcome is declared before the interpreter and
// outlives it. The file name given here is the one the first test expects back from e.file.
AXO_ScriptOutcome run(const char* script) {
  AXO_ScriptOutcome outcome;
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, script, "stack.axo", outcome);
  return outcome;
}

// The script catches its own KeyError and prints the recorded stack, so the run must succeed and
// the checks search its output.
TEST(AxoStackCapture, LocalsAreShownWithSecretsMasked) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome out = run(
      "def login(user, password):\n"
      "    credentials = 'token-123'\n"
      "    job = 7\n"
      "    count = 3\n"
      "    return {}['missing']\n"
      "try:\n"
      "    login('bob', 'hunter2')\n"
      "except KeyError, e:\n"
      "    print e.axostack\n"
      "    print e.line, e.file\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  const std::string& text = out.output;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("token-123"), std::string::npos) << text;
  EXPECT_NE(text.find("\"password\": \"<secret>\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"credentials\": \"<secret>\""), std::string::npos) << text;
  // Masking goes by the variable's name: job holds the plain number 7 and shows as "<job>", while
  // count holds 3 and shows as it is.
  EXPECT_NE(text.find("\"job\": \"<job>\""), std::string::npos) << text;
  // The call that passed the password shows it masked as well.
  EXPECT_NE(text.find("login ( 'bob' , '<secret>' )"), std::string::npos) << text;
  // Without these two checks a capture that masked everything would pass. Strings appear in their
  // quoted script form, hence 'bob' inside the double quotes.
  EXPECT_NE(text.find("\"count\": \"3\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"user\": \"'bob'\""), std::string::npos) << text;
  // The statement that raised is line 5 of the file.
  EXPECT_NE(text.find("\r\n5 stack.axo\r\n"), std::string::npos) << text;
}

TEST(AxoStackCapture, ErrorsOfValueOperationsCarryTheScriptLine) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* script;
    const char* errorClass;
    int line;
  } cases[] = {
      {"x = 1\ny = {}\nz = y['absent']\n", "KeyError", 3},
      {"a = [1, 2]\n\nb = {}[a[0]]\n", "KeyError", 3},
      {"def f():\n    return {}['k']\nf()\n", "KeyError", 2},
      {"a = [1]\n\nb = a[0] / 0\n", "SafeIntDivideByZero", 3},
      {"def f(n):\n    return n / 0\nx = 1\nf(4)\n", "SafeIntDivideByZero", 2},
      {"for i in [1, 2]:\n    if i == 2:\n        x = i / 0\n", "SafeIntDivideByZero", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    AXO_ScriptOutcome out = run(c.script);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.errorClass, c.errorClass);
    EXPECT_EQ(out.errorLine, c.line);
  }
}

// The handler tells the two kinds of entry apart by the "statement" key, which function entries
// lack. A call's text keeps its own indent of four spaces, so with the blank that print puts
// between values, five stand after "call 4".
TEST(AxoStackCapture, CallsInProgressAreRecordedWithTheirStatements) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome out = run(
      "def inner(n):\n"
      "    return {}['k']\n"
      "def outer():\n"
      "    x = inner(1)\n"
      "    return x\n"
      "try:\n"
      "    outer()\n"
      "except KeyError, e:\n"
      "    for f in e.axostack:\n"
      "        if 'statement' in f:\n"
      "            print 'call', f['line'], f['statement']\n"
      "        else:\n"
      "            print 'function', f['line'], f['function']\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  // Innermost first: each function frame, then the call that entered it (the statement as the
  // token source shows it).
  EXPECT_EQ(out.output,
            "function 2 inner\r\n"
            "call 4     x = inner ( 1 )\r\n"
            "function 4 outer\r\n"
            "call 7     outer ( )\r\n")
      << out.output;
}

// A function whose code object has "__donttrace" set true leaves no function entry in
// "axostack"; the calls around it stay, and a false value hides nothing.
TEST(AxoStackCapture, DontTraceHidesTheFunctionsFrame) {
  QV_REQUIRE_SERVER();
  const std::string script =
      "def inner(n):\n"
      "    return {}['k']\n"
      "def hidden():\n"
      "    x = inner(1)\n"
      "    return x\n"
      "MARK\n"
      "def outer():\n"
      "    return hidden()\n"
      "try:\n"
      "    outer()\n"
      "except KeyError, e:\n"
      "    for f in e.axostack:\n"
      "        if 'statement' in f:\n"
      "            print 'call', f['line']\n"
      "        else:\n"
      "            print 'function', f['line'], f['function']\n";
  const std::string shown = "function 2 inner\r\ncall 4\r\nfunction 4 hidden\r\ncall 8\r\nfunction 8 outer\r\ncall 10\r\n";
  const std::string hidden = "function 2 inner\r\ncall 4\r\ncall 8\r\nfunction 8 outer\r\ncall 10\r\n";
  struct Case {
    const char* mark;
    const std::string& expected;
  } cases[] = {{"pass", shown}, {"hidden.__donttrace = 1", hidden}, {"hidden.__donttrace = 0", shown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    std::string text = script;
    text.replace(text.find("MARK"), 4, c.mark);
    AXO_ScriptOutcome out = run(text.c_str());
    ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
    EXPECT_EQ(out.output, c.expected);
  }
}

}  // namespace
