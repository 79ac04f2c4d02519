// tests/xpl/axo/builtins/axo_builtin_interpreter_test.cpp — the interpreter builtin run from scripts:
// module listing with and without a filter, call locations inside nested calls, namespaces,
// flags, source loading, the thread summary and priorities.
#include <fstream>
#include <thread>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_interpreter.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/platform/plat_host.h"

using namespace axotest;

namespace {

//! Runs a script (the builtin reached through the builtins table) and answers its output ("\n" line ends).
std::string RunWithBuiltin(AXO_Interpreter& interpreter, const std::string& script, AXO_ScriptOutcome* outcomeOut = nullptr) {
  // Runs on each call, although some tests have already started the module registry and loaded
  // sources into it; those tests rely on their modules still being there after this second start.
  AXO_Module_Start();
  AXO_ScriptOutcome outcome;
  // The name given here is the file name that the call locations report, so the expected texts
  // below contain "nested.axo".
  AXO_RunScript(interpreter, script, "nested.axo", outcome);
  std::string out;
  for (char c : outcome.output)
    if (c != '\r') out += c;
  // Without outcomeOut, a failing script fails the test here with its class, text and line. A
  // caller that expects a failure must pass outcomeOut and check it itself.
  if (outcomeOut != nullptr) *outcomeOut = outcome;
  else EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  return out;
}

// Calls the builtin directly, with no script around it, so an error reaches the caller as a raised
// exception that Catch and EXPECT_RAISES can see.
AXO_Object InvokeInterp(std::initializer_list<AXO_Object> args) {
  AXO_Object r;
  AXO_Tuple t = T(args);
  AXO_Builtin_interpreter(r, t, AXO_Dictionary());
  return r;
}

}  // namespace

TEST(BuiltinInterpreter, ModulesWithAndWithoutFilter) {
  QV_REQUIRE_SERVER();
  AXO_Module_Start();
  AXO_Object names;
  // One source text gives one module for each top-level class, and a dotted class name is kept
  // whole as the module name.
  AXO_Module_Registry()->loadSource("class ib9top:\n    x = 1\nclass ib9.b.c:\n    y = 2\n", nullptr, names);
  AXO_Interpreter interpreter;
  // The slices keep only names starting with ib9 or .ib9, because the registry may hold other
  // modules as well. The filter function is called with a name and keeps it on a true answer: none
  // refuses all of them and gives [], mine lets only ib9top through.
  std::string out = RunWithBuiltin(interpreter,
                                   "m = interpreter('modules')\n"
                                   "for n in m:\n"
                                   "    if n[:3] == 'ib9' or n[:4] == '.ib9':\n"
                                   "        print n\n"
                                   "def none(name):\n"
                                   "    return 0\n"
                                   "print interpreter('modules', none)\n"
                                   "def mine(name):\n"
                                   "    if name == 'ib9top':\n"
                                   "        return 1\n"
                                   "    return 0\n"
                                   "print interpreter('modules', mine)\n");
  // Registry order is the dictionaries' order: compare the listed names, not their order.
  EXPECT_TRUE(out == "ib9top\nib9.b.c\n[]\n[\"ib9top\"]\n" || out == "ib9.b.c\nib9top\n[]\n[\"ib9top\"]\n") << out;
}

TEST(BuiltinInterpreter, CallerAndCallstackInNestedCalls) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interpreter;
  std::string out = RunWithBuiltin(interpreter,
                                   "def inner():\n"                          // 1
                                   "    print interpreter('callstack')\n"    // 2
                                   "    return interpreter('get_caller')\n"  // 3
                                   "def outer():\n"                          // 4
                                   "    return inner()\n"                    // 5
                                   "c = outer()\n"                           // 6
                                   "print c['file'], c['line'], c['statement']\n"
                                   "print interpreter('get_caller'), interpreter('callstack')\n");
  EXPECT_EQ(out,
            "[(\"nested.axo\", 5), (\"nested.axo\", 6)]\n"
            "nested.axo 5 [\"return\", \"inner\", \"(\", \")\"]\n"
            "{} []\n");
}

TEST(BuiltinInterpreter, CallerNamesTheModulesLinesForCallsInsideAModule) {
  QV_REQUIRE_SERVER();
  AXO_Module_Start();
  AXO_Object names;
  // The double underscore in the class name stands for a dot: the script below imports this module
  // as cm1.lib.
  AXO_Module_Registry()->loadSource("class cm1__lib:\n"                          // 1
                                    "    def where():\n"                          // 2
                                    "        return interpreter('get_caller')\n"  // 3
                                    "    def outer():\n"                          // 4
                                    "        return where()\n",                   // 5
                                    nullptr, names);
  AXO_Interpreter interpreter;
  std::string out = RunWithBuiltin(interpreter,
                                   "from cm1.lib import *\n"  // 1
                                   "a = outer()\n"            // 2
                                   "b = where()\n"            // 3
                                   "print a['file'], a['line'], a['statement'], b['file'], b['line'], b['statement']\n");
  EXPECT_EQ(out, " 5 [\"return\", \"where\", \"(\", \")\"] nested.axo 3 [\"b\", \"=\", \"where\", \"(\", \")\"]\n");
}

TEST(BuiltinInterpreter, NamespacesFlagsAndErrors) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interpreter;
  AXO_ScriptOutcome outcome;
  // f() sets both names from inside a function: g1 is then readable at the top level, and b1
  // inside h() without any declaration. The unknown option must stay last, since it ends the
  // script and everything before it has to be printed first.
  std::string out = RunWithBuiltin(interpreter,
                                   "def f():\n"
                                   "    interpreter('global', 'g1', 5)\n"
                                   "    interpreter('builtin', 'b1', 7)\n"
                                   "f()\n"
                                   "def h():\n"
                                   "    return b1\n"
                                   "print g1, h()\n"
                                   "print interpreter('module_set'), interpreter('asm_int_3'), interpreter('memory_pack')\n"
                                   "interpreter('priority', 5)\n"
                                   "interpreter('trace', 'local')\n"
                                   "interpreter('profile', 'reset')\n"
                                   "print interpreter('profile', 'get_coverage')\n"
                                   "t = interpreter('thread_summary')\n"
                                   "print t['maximum'], t['running']\n"
                                   "interpreter('nonsense')\n",
                                   &outcome);
  EXPECT_EQ(out, "5 7\nNone None None\n{}\n256 0\n");  // no thread manager runs here
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "RuntimeError");
  EXPECT_EQ(outcome.errorText, "Unknown option passed to interpeter");
  // The 'local' form sets the flag on the running interpreter only; the default that new
  // interpreters start from stays off.
  EXPECT_TRUE(interpreter.traceFlag());
  EXPECT_FALSE(AXO_Interpreter::defaultTrace.load());

  // A builtin added in one interpreter is not seen by another.
  AXO_Interpreter other;
  // Passing an outcome keeps the expected failure from being reported inside RunWithBuiltin.
  AXO_ScriptOutcome otherOutcome;
  RunWithBuiltin(other, "print b1\n", &otherOutcome);
  EXPECT_TRUE(otherOutcome.failed);
}

TEST(BuiltinInterpreter, GlobalFlagsReachNewInterpreters) {
  QV_REQUIRE_SERVER();
  {
    // The block destroys this interpreter before the next one is made, so the flag can reach the
    // second only through the shared default.
    AXO_Interpreter first;
    RunWithBuiltin(first, "interpreter('profile', 'global')\n");
    EXPECT_TRUE(first.profileFlag());
  }
  AXO_Interpreter second;
  EXPECT_TRUE(second.profileFlag());
  // Disabling clears the shared default as well as this interpreter's flag, as the third
  // interpreter shows. It also keeps profiling from staying on for tests that run later in the
  // process.
  RunWithBuiltin(second, "interpreter('profile', 'disable')\n");
  EXPECT_FALSE(second.profileFlag());
  AXO_Interpreter third;
  EXPECT_FALSE(third.profileFlag());
}

TEST(BuiltinInterpreter, ParseLoadAndModuleGet) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  std::string path = dir.path() + "/mods.axo";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // script reads it.
  std::ofstream(path) << "class ib9p.one:\n    a = 1\nclass ib9p.two:\n    b = 2\n";
  AXO_Interpreter interpreter;
  std::string out = RunWithBuiltin(interpreter,
                                   "print interpreter('parse', '" + path + "')\n"
                                   "print interpreter('load', '" + path + "', 0, 'x')\n"
                                   "if interpreter('module_get', 'ib9p.two'):\n"
                                   "    print 'found'\n");
  EXPECT_EQ(out, "[\"ib9p.one\", \"ib9p.two\"]\n[\"ib9p.one\", \"ib9p.two\"]\nfound\n");
  EXPECT_TRUE(Catch([&] { InvokeInterp({S("parse"), S(dir.path() + "/missing.axo")}); }).raised);
  // A first argument that is not a string is a TypeError; the expected text is the message
  // template with its $ names still in place.
  EXPECT_RAISES(InvokeInterp({I(3)}), "TypeError", "Index $index requires $requires arguments, $given given");
}

TEST(BuiltinInterpreter, PriorityMapsToNice) {
  QV_REQUIRE_SERVER();
  // Run on a thread of its own: lowering a priority cannot always be undone without privileges.
  int before = -100, lowered = -100, after = -100;
  // The join comes before the results are read, so the plain captured variables need no lock.
  std::thread([&] {
    before = plat::threadNice();
    InvokeInterp({S("priority"), I(0)});
    lowered = plat::threadNice();
    InvokeInterp({S("priority"), I(2)});  // may be refused: then nothing changes and nothing is raised
    after = plat::threadNice();
  }).join();
  // Priority 0 maps to nice 10 and priority 2 to nice -5. Going from 10 to -5 asks for more
  // processor time, which an unprivileged thread may be denied; the value then stays at 10, so
  // both results are accepted below.
  EXPECT_EQ(lowered, 10);
  EXPECT_TRUE(after == 10 || after == -5) << after;
  // If the thread had started above nice 10, setting 10 would itself have needed privileges and
  // the check on lowered could not be relied on.
  EXPECT_LE(before, 10);
  EXPECT_FALSE(Catch([] { InvokeInterp({S("priority"), I(5)}); }).raised);
}
