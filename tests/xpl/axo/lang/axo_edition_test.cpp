// tests/xpl/axo/lang/axo_edition_test.cpp — the same scripts in the server's and the later revision.
//
// Each row runs in whichever edition the test program runs as (ctest runs it once per edition)
// and is checked against that edition's column: output text, or "!" and the error class.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/axo/lang/axo_tokenstream.h"

namespace {

struct EditionCase {
  const char* what;
  const char* script;
  const char* server;  //!< expected output, or "!Class"
  const char* later;
};

const EditionCase kCases[] = {
    {"a trailing comma keeps the line open; the later print puts a blank before the next item",
     "print 'a',\nprint 'b'\n", "ab\n", "a b\n"},
    {"keyword arguments exist only in the server", "def f(a):\n    print a\na = 0\nf(a=1)\n", "1\n", "!SyntaxError"},
    {"argument expansion exists only in the server", "def f(a, b):\n    print a, b\nf(*[1, 2])\n", "1 2\n",
     "!SyntaxError"},
    {"a raise clause passes a matching exception on",
     "try:\n    raise KeyError, 'k'\nraise KeyError:\nexcept:\n    print 'caught'\n", "!KeyError", "!KeyError"},
    {"a raise clause that does not match lets the next clause catch",
     "try:\n    raise ValueError, 'v'\nraise KeyError:\nexcept:\n    print 'caught'\n", "!ValueError", "caught\n"},
    {"memory failures are never caught in the later revision",
     "try:\n    raise MemoryError, 'm'\nexcept:\n    print 'caught'\n", "caught\n", "!MemoryError"},
    {"finally still runs for an uncatchable failure",
     "try:\n    raise MemoryError, 'm'\nfinally:\n    print 'cleanup'\n", "cleanup\n!MemoryError", "cleanup\n!MemoryError"},
    {"the later call depth limit is 20",
     "def down(n):\n    if n > 0:\n        down(n - 1)\ndown(25)\nprint 'ok'\n", "ok\n", "!SandboxError"},
    {"True is a name in the later revision", "print True\n", "True\n", "!NameError"},
    {"the later revision prints floats with six decimals",
     "print sqrt(2)\nprint 1.0 / 3, str(0.5), [0.1]\n",
     "1.41421356237309515\n0.33333333333333331 0.50000000000000000 [0.10000000000000001]\n",
     "1.414214\n0.333333 0.500000 [0.100000]\n"},
    {"interpreter statements exist only in the later revision (the server's is a builtin)", "interpreter trace on\nprint 'on'\n", "!SyntaxError",
     "on\n"},
    {"print disable removes the print target", "print 'one'\ninterpreter print disable\nprint 'two'\n", "one\n!SyntaxError",
     "one\n"},
    {"print redirect discards its block's output and restores the target",
     "interpreter print redirect:\n    print 'hidden'\nprint 'shown'\n", "!SyntaxError", "shown\n"},
    {"trace evaluates its items", "trace 'x', 1 + 1\nprint 'after'\n", "!NameError", "after\n"},
    {"// starts a comment in the later revision", "x = 1 // note\nprint x\n", "!SyntaxError", "1\n"},
    {"tabs and odd indents are the later scanner's", "if 1:\n\tprint 'tab'\nif 1:\n  print 'two'\n",
     "!InterpreterException", "tab\ntwo\n"},
    {"raw strings keep their backslashes", "print r'a\\n'\n", "!NameError", "a\\n\n"},
    {"with is a statement only in the server", "with x:\n    pass\n", "!NameError", "!NameError"},
    {"assert is a statement only in the server", "assert 1 == 2\n", "!AssertionError", "!NameError"},
    {"checkfile is one of the later revision's own builtins", "print checkfile('/'), checkpath('/no/such/path')\n",
     "!NameError", "1 0\n"},
    {"fs is a server builtin only", "fs()\n", "!TypeError", "!NameError"},
    {"an unmatched exception propagates in both", "try:\n    raise KeyError, 'k'\nexcept ValueError:\n    pass\n",
     "!KeyError", "!KeyError"},
    {"a raise deep in if, while and for bodies is caught by the try around them",
     "n = 0\ntry:\n    while n < 5:\n        n = n + 1\n        for x in [1, 2]:\n            if n == 3:\n"
     "                if x == 2: raise KeyError, 'k'\nexcept KeyError:\n    print n\n",
     "3\n", "3\n"},
    {"an inner try that does not name the exception passes it to the outer one",
     "try:\n    try:\n        raise KeyError, 'k'\n    except ValueError:\n        print 'inner'\n    print 'not reached'\n"
     "except KeyError:\n    print 'outer'\n",
     "outer\n", "outer\n"},
    {"nested tries that do not name the exception let it out",
     "try:\n    try:\n        raise KeyError, 'k'\n    except ValueError:\n        pass\nexcept IndexError:\n    pass\n"
     "print 'not reached'\n",
     "!KeyError", "!KeyError"},
    {"a raise in an except or finally body goes to the outer try",
     "try:\n    try:\n        raise KeyError, 'k'\n    except KeyError:\n        raise ValueError, 'v'\n"
     "except ValueError:\n    print 'from except'\n"
     "try:\n    try:\n        raise KeyError, 'k'\n    finally:\n        raise IndexError, 'i'\n"
     "except KeyError:\n    print 'wrong'\nexcept IndexError:\n    print 'from finally'\n",
     "from except\nfrom finally\n", "from except\nfrom finally\n"},
    {"loops go on after a caught raise; continue and break still work",
     "n = 0\nfor i in [1, 2, 3, 4]:\n    try:\n        if i == 2:\n            continue\n        if i == 4:\n"
     "            break\n        raise KeyError, 'k'\n    except KeyError:\n        n = n + 1\nprint n\n"
     "i = 0\nwhile i < 3:\n    i = i + 1\n    try:\n        raise KeyError, 'k'\n    except KeyError:\n"
     "        n = n + 10\nprint n, i\n",
     "2\n32 3\n", "2\n32 3\n"},
    {"an exception a function does not catch reaches its caller after the function's finally",
     "def f():\n    try:\n        raise KeyError, 'k'\n    except ValueError:\n        print 'no'\n"
     "def g():\n    try:\n        raise KeyError, 'k'\n    finally:\n        print 'cleanup'\n"
     "try:\n    f()\nexcept KeyError:\n    print 'caller'\ntry:\n    g()\nexcept KeyError:\n    print 'caller again'\n",
     "caller\ncleanup\ncaller again\n", "caller\ncleanup\ncaller again\n"},
    {"an exception passed on by an inner try reaches an outer try of the same function",
     "try:\n    try:\n        raise KeyError, 'k'\n    raise KeyError:\n    except:\n        print 'inner'\n"
     "except KeyError:\n    print 'outer'\n",
     "outer\n", "outer\n"},
    {"a loop's raises taken by the try of their frame: a raise clause, an outer try, a called function, a "
     "memory failure",
     "def boom(n):\n    raise KeyError, n\ni = 0\nn = 0\nwhile i < 6:\n    try:\n        try:\n"
     "            if i == 1:\n                raise KeyError, 'k'\n            if i == 2:\n                boom(i)\n"
     "            if i == 3:\n                raise keyerror, 'lower'\n            if i == 5:\n"
     "                raise MemoryError, 'm'\n            raise ValueError, 'v'\n        raise KeyError:\n"
     "        except:\n            n = n + 1\n    except KeyError, e:\n        print 'passed', i, e\n"
     "    except:\n        print 'outer', i, n\n    i = i + 1\nprint n\n",
     "outer 0 0\npassed 1 k\npassed 2 2\npassed 3 lower\nouter 4 0\nouter 5 0\n0\n",
     "passed 1 k\npassed 2 2\npassed 3 lower\n!MemoryError"},
};

std::string Outcome(const char* script) {
  AXO_Module_Start();
  AXO_ScriptOutcome out;
  {
    AXO_Interpreter interp;
    AXO_RunScript(interp, script, "edition.axo", out);
  }
  std::string text;
  for (char c : out.output)
    if (c != '\r') text += c;
  if (out.failed) text += "!" + out.errorClass;
  return text;
}

}  // namespace

TEST(AxoEditions, ScriptsGiveEachEditionsResult) {
  const bool server = XPK_IsServer();
  for (const EditionCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Outcome(c.script), server ? c.server : c.later);
  }
}

// The later revision binds arguments by position only, and every call gets a fresh copy of each
// default; a missing argument names both counts.
TEST(AxoEditions, LaterFunctionBinding) {
  QV_REQUIRE_LATER();
  struct Case {
    const char* script;
    const char* output;  //!< expected output, or "!" and the error text
  } cases[] = {
      {"def g(a, b=[]):\n    b.append(a)\n    print b\ng(1)\ng(2)\n", "[1]\n[2]\n"},
      {"def g(a, d={}):\n    d['k'] = a\n    print d\ng(1)\ng(2)\n", "{\"k\": 1}\n{\"k\": 2}\n"},
      {"def f(a, b=5):\n    print a, b\nf(1)\nf(1, 2)\n", "1 5\n1 2\n"},
      {"def f(a, b):\n    print a\nf(1)\n", "!Not enough arguments; expected 2, got 1"},
      {"def f(a, b, c=1):\n    print a\nf()\n", "!Not enough arguments; expected 3, got 0"},
      {"def f(a):\n    print a\nf(1, 2, 3)\n", "1\n"},
      {"b = [7]\ndef h(x=b):\n    x.append(1)\nh()\nh()\nprint b\n", "[7]\n"},
      {"def f(a, b):\n    t = a\n    return t + b\nprint f(1, 2), f(3, 4), f('x', 'y')\n", "3 7 xy\n"},
      {"def s(n):\n    if n == 0:\n        return 0\n    return n + s(n - 1)\nprint s(10)\n", "55\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    AXO_Module_Start();
    AXO_ScriptOutcome out;
    {
      AXO_Interpreter interp;
      AXO_RunScript(interp, c.script, "binding.axo", out);
    }
    std::string text;
    for (char ch : out.output)
      if (ch != '\r') text += ch;
    if (out.failed) {
      EXPECT_EQ(out.errorClass, "TypeError");
      text += "!" + out.errorText;
    }
    EXPECT_EQ(text, c.output);
  }
}

TEST(AxoEditions, LaterScannerReadsItsOwnLiterals) {
  struct Case {
    const char* text;
    uint8_t code;
    const char* value;
  };
  const Case cases[] = {
      {"interpreter", axotok::kwInterpreter, "interpreter"}, {"trace", axotok::kwTrace, "trace"},
      {"True", axotok::name, "True"},                        {"with", axotok::name, "with"},
      {"a|b", axotok::name, "a"},                            {"r\"x\\y\"", axotok::string, "x\\y"},
      {"'\\101\\x42'", axotok::string, "AB"},                {"// gone", axotok::eol, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AXO_Tokenizer t(AXO_Tokenizer::Mode::later);
    t.setLine(c.text);
    t.nextToken();
    EXPECT_EQ(t.tokenType(), c.code);
    if (c.code != axotok::eol) { EXPECT_EQ(t.tokenText(), c.value); }
  }
  AXO_Tokenizer t(AXO_Tokenizer::Mode::later);
  t.setLine("'\\u0041'");
  EXPECT_THROW(t.nextToken(), XPK_Exception);  // no Unicode escapes there
  t.setLine("@");
  EXPECT_THROW(t.nextToken(), XPK_Exception);
}

TEST(AxoEditions, LaterDisplayTextsAndIllegalTokens) {
  EXPECT_STREQ(AXO_TokenDisplayLater(72), "interpreter");
  EXPECT_STREQ(AXO_TokenDisplayLater(1), "");
  try {
    AXO_TokenDisplayLater(68);
    ADD_FAILURE();
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "SystemError");
    EXPECT_NE(e.describe().find("Illegal script token"), std::string::npos);
  }
}

TEST(AxoEditions, InterpreterParseLoadsABundleInTheLaterRevision) {
  QV_REQUIRE_LATER();
  qvtest::TempDir dir;
  std::string path = dir.file("extra.cxx");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("[ep.one]\nx = 'one'\n[ep.two]\nx = 'two'\n", f);
    std::fclose(f);
  }
  std::string script = "__parse_load = ['ep.two']\ninterpreter parse '" + path +
                       "'\nprint __parse_loaded\nimport ep.two\nprint ep.two.x\nimport ep.one pass\n";
  EXPECT_EQ(Outcome(script.c_str()), "[\"ep.two\"]\ntwo\n");
  EXPECT_TRUE(AXO_Bundle_IsLoaded(path));
}

TEST(AxoEditions, ProgramGrowthFollowsTheEdition) {
  AXO_Program program;
  program.addLine(0, 1, "grow.axo");
  if (XPK_IsServer()) {
    EXPECT_EQ(program.lineCapacity(), 8096);
    EXPECT_EQ(program.tokenCapacity(), 0xFD00);
    return;
  }
  EXPECT_EQ(program.lineCapacity(), 2000);
  EXPECT_EQ(program.tokenCapacity(), 4000);
  while (program.lineCount() < 2000) program.addLine(0, 1, nullptr);
  EXPECT_EQ(program.lineCapacity(), 3000);  // grown by half
  for (int i = 0; i < 4000; ++i) program.addToken(axotok::kwPass);
  EXPECT_EQ(program.tokenCapacity(), 6000);
}

TEST(AxoEditions, LaterBuiltinTableHasSixtyFourNames) {
  const AXO_BuiltinTable& table = AXO_Builtin_LaterTable();
  EXPECT_EQ(table.count, 64);
  std::set<std::string> names;
  for (int32_t i = 0; i < table.count; ++i) {
    const AXO_BuiltinEntry& e = table.entries[i];
    EXPECT_TRUE(e.index >= 0 && e.index <= 67 && (e.index < 41 || e.index > 44)) << e.index;
    names.insert(e.name);
  }
  EXPECT_EQ(names.size(), 64u);
  for (const char* gone : {"fs", "strftime", "localeinfo", "interpreter", "pyxparser", "rtoken8", "_system"})
    EXPECT_EQ(names.count(gone), 0u) << gone;
  for (const char* own : {"reprsql", "lock", "listfiles", "listpaths", "filesystem", "prompt_string",
                          "prompt_password", "opensocket", "shutdown", "checkfile", "checkpath", "application",
                          "gethostbyname", "global_qpop", "len"})
    EXPECT_EQ(names.count(own), 1u) << own;
}
