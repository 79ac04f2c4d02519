// tests/xpl/axo/builtins/axo_builtin_later_test.cpp — the builtins the agent and the remote scanner run:
// the same script in each edition, checked against that edition's column, and their own
// builtins (gethostbyname against the system's resolver, shutdown, the base folder of open).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_osversion.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
using namespace axotest;

// One row of the table: a single script and what it must give in each edition. Keeping both
// columns side by side makes it visible where the editions differ on the same input.
struct EditionCase {
  // Shown as the trace when the row fails, so it should say which behaviour the row pins down.
  const char* what;
  const char* script;
  // An error mark follows whatever the script printed before it failed, so a row may hold output
  // and "!Class" together.
  const char* server;  //!< expected output, "!Class" for an error, "*" when the row is not run there
  // Uses the same notation, for the agent and the remote scanner. Many differences come from
  // narrower integers: maketime(4294967297) is 2^32 + 1 and leaves 1; localtime(5294967296) leaves
  // 1000000000, a time in 2001; localtime(40000000000) leaves 1345294336, in 2012; and 4294967295
  // reads as -1, which gives six zeros. In gethostbyname the part 300 keeps its low 8 bits, 300 -
  // 256 = 44, and an empty or absent part becomes 0.
  const char* later;
};

// Each script prints one value per line.
const EditionCase kCases[] = {
    {"chr of a byte value", "print chr(65)\n", "A\n", "A\n"},
    {"chr of a code point above a byte", "print chr(256)\n", "\xC4\x80\n", "!ValueError"},
    {"chr of a two-digit hex text", "print chr('4A')\n", "!TypeError", "J\n"},
    {"chr reads only the first two characters", "print chr('4142')\n", "!TypeError", "A\n"},
    {"chr hex digits are upper case only", "print chr('4a')\n", "!TypeError", "!ValueError"},
    {"chr of a single hex digit", "print chr('4')\n", "!TypeError", "!ValueError"},
    {"eval reads plain literal text", "print repr(eval(\"(1, 'a', [2])\"))\n", "(1, 'a', [2])\n", "(1, 'a', [2])\n"},
    {"join of a list", "print join(['a', 'b', 'c'], '-')\n", "a-b-c\n", "a-b-c\n"},
    {"join of a tuple and of numbers", "print join((1, 'b', 2), '+')\n", "!TypeError", "1+b+2\n"},
    {"join with a number as separator", "print join(['a', 'b'], 0)\n", "!TypeError", "a0b\n"},
    {"list of a string", "print repr(list('ab'))\n", "['a', 'b']\n", "['ab']\n"},
    {"tuple of an integer", "print repr(tuple(5))\n", "!ValueError", "(5)\n"},
    {"list of None", "print repr(list(None))\n", "!ValueError", "[]\n"},
    {"list of a dictionary entry", "print repr(list({'k': 1}))\n", "[('k', 1)]\n", "[('k', 1)]\n"},
    {"list of a dictionary: the server sorts its keys",
     "d = {}\nfor k in ['q', 'c', 'x', 'a', 'm', 'b']:\n    d[k] = 1\nl = list(d)\nprint l[0][0] + l[1][0]\n", "ab\n", "*"},
    {"lower and upper over code points", "print lower('\xC3\x80" "bC')\nprint upper('\xC3\xA9" "x')\n",
     "\xC3\xA0" "bc\n\xC3\x89X\n", "\xC3\xA0" "bc\n\xC3\x89X\n"},
    {"find counts code points", "print find('\xC3\xA9" "xyz', 'y')\nprint find('abc', '')\n", "2\n-1\n", "2\n-1\n"},
    {"split with a maximum", "print repr(split('a,b,c', ',', 1))\n", "['a', 'b,c']\n", "['a', 'b,c']\n"},
    {"split with a maximum keeps an empty rest only in the later revision", "print repr(split('a,', ',', 1))\n",
     "['a']\n", "['a', '']\n"},
    {"split without a maximum", "print repr(split('a b'))\nprint repr(split(''))\n", "['a', 'b']\n[]\n",
     "['a', 'b']\n[]\n"},
    {"open with a list of three texts", "open(['a', 'b', 'c'])\n", "!IOError", "!RuntimeError"},
    {"open with an empty list", "open([])\n", "!IOError", "!RuntimeError"},
    {"maketime refuses the dashed forms in the later revision", "t = maketime('2020-01-02')\nif t > 0:\n    print 1\n", "1\n",
     "!ValueError"},
    {"maketime does not cut the later text at a dot", "t = maketime('20200102.5')\nif t > 0:\n    print 1\n", "1\n", "!ValueError"},
    {"maketime of None", "print maketime(None)\n", "0\n", "!ValueError"},
    {"maketime of a float", "print maketime(1.5)\n", "!RuntimeException", "!ValueError"},
    {"maketime past 2038 has no 32-bit time", "print maketime('21000101')\n", "*", "0\n"},
    {"maketime of a tuple", "t = maketime((2001, 9, 9))\nif t > 999000000:\n    print 1\n", "1\n", "1\n"},
    {"maketime cuts integers to 32 bits in the later revision", "print maketime(4294967297)\n", "4294967297\n", "1\n"},
    {"now is a 32-bit time that localtime reads back",
     "t = maketime()\nl = localtime()\nif l[0] > 2020:\n    if localtime(t)[0] == l[0]:\n        print 1\n", "1\n", "1\n"},
    {"localtime beyond the year 3000", "print localtime(40000000000)[0]\n", "!RuntimeError", "2012\n"},
    {"localtime reads the low 32 bits", "print localtime(5294967296)[0]\n", "2137\n", "2001\n"},
    {"localtime of a negative 32-bit time", "print repr(localtime(4294967295))\n", "*", "(0, 0, 0, 0, 0, 0)\n"},
    {"uudecode takes one argument in the later revision", "print repr(uudecode('QQ', 1))\n", "[65]\n", "!TypeError"},
    {"uudecode gives the string", "print uudecode('YWI=')\n", "ab\n", "ab\n"},
    {"messagebox needs a string first in the later revision", "messagebox(1)\n", "*", "!TypeError"},
    {"hostos() is the version text in the later revision", "print type(hostos())\n", "NoneType\n", "StringType\n"},
    {"hostos memory keys", "print repr(hostos('memory').keys().sort())\n", "*", "*"},
    {"gethostbyname of a numeric text", "print repr(gethostbyname('10.1.2.3'))\n", "!NameError", "(10, 1, 2, 3)\n"},
    {"gethostbyname cuts parts to 8 bits and fills missing ones", "print repr(gethostbyname('1.2.300'))\n",
     "!NameError", "(1, 2, 44, 0)\n"},
    {"gethostbyname reads four parts", "print repr(gethostbyname('1.2.3.4.5'))\nprint repr(gethostbyname('1..3'))\n",
     "!NameError", "(1, 2, 3, 4)\n(1, 0, 3, 0)\n"},
    {"gethostbyname of an unknown host", "gethostbyname('no-such-host.invalid')\n", "!NameError",
     "!WSAHOST_NOT_FOUND"},
    {"the server-only names do not exist in the later revision", "strftime(0)\n", "*", "!NameError"},
    {"metaphone is a server name", "metaphone('x')\n", "*", "!NameError"},
    {"sha1 is a server name", "sha1('x')\n", "*", "!NameError"},
    {"the later names do not exist in the server", "reprsql(1)\n", "!NameError", "*"},
    {"shared digests and matching", "print md5('abc')\nprint wildmatch('abc', 'a*')\n",
     "900150983CD24FB0D6963F7D28E17F72\nTrue\n", "900150983CD24FB0D6963F7D28E17F72\n1\n"},
    {"shared arithmetic", "print abs(-3)\nprint byteswap_U32(1)\nprint weekday(2024, 1, 1)\n", "3\n16777216\n1\n",
     "3\n16777216\n1\n"},
    {"the named-lock type takes a list", "lock('x')\n", "!NameError", "!TypeError"},
    {"the process store's drives are the later drive list",
     "global_set('drives', ['X:\\\\', 'Y:\\\\'])\nprint repr(drive_list())\n", "*", "['X:\\\\', 'Y:\\\\']\n"},
    {"the later global_get message", "global_get('nothing')\n", "!RuntimeError", "!RuntimeError"},
};

// Runs one script on a fresh interpreter and folds its result into the notation of the table: the
// printed text without '\r', then "!" and the error class if it failed. A script that prints 1 and
// then fails to open a file gives "1\n!IOError".
std::string Outcome(const char* script, std::string* errorText = nullptr) {
  AXO_Module_Start();
  AXO_ScriptOutcome out;
  {
    // The inner block ends the interpreter's life before the outcome is read, so nothing a script
    // leaves in its interpreter reaches the next call.
    AXO_Interpreter interp;
    AXO_RunScript(interp, script, "later.axo", out);
  }
  std::string text;
  for (char c : out.output)
    if (c != '\r') text += c;
  if (out.failed) text += "!" + out.errorClass;
  // The message is handed out separately because the table compares classes only; LaterMessages is
  // the test that looks at the wording.
  if (errorText != nullptr) *errorText = out.errorText;
  return text;
}

// Gives each test its own process-wide state. The scripts reach globals, threads and the shutdown
// state, which outlive a single interpreter and would otherwise carry over from one test to the
// next.
class LaterBuiltins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, so that the globals and the thread manager start on fresh state.
    XPK_Testing_ResetProcessState();
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    // Threads are stopped before the thread manager and the globals are taken down, so that no
    // running thread still uses them. The rest undoes SetUp in reverse order.
    EPA_ThreadManager::stopAll();
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    AXO_Globals::lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
};

// The whole table runs within one SetUp, and nothing is reset between rows: a value a row puts in
// the process store, such as the drive list, can still be seen by the rows after it. A new row
// that sets such state should go after those that depend on its absence.
TEST_F(LaterBuiltins, ScriptsGiveEachEditionsResult) {
  const bool server = XPK_IsServer();
  for (const EditionCase& c : kCases) {
    const char* expected = server ? c.server : c.later;
    // A star skips the row for this edition, either because the result depends on the machine or
    // because the row has no meaning there.
    if (std::string(expected) == "*") continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Outcome(c.script), expected);
  }
}

TEST_F(LaterBuiltins, LaterMessages) {
  QV_REQUIRE_LATER();
  struct Case {
    const char* script;
    const char* message;
  };
  // Each script is chosen to reach one particular check: 'G0' has two characters but G is no hex
  // digit, '2020' has 4 characters where 8 or 14 are needed, and 256 is the first value past a
  // byte.
  const Case cases[] = {
      {"chr(256)\n", "chr() arg not in range 0 .. 255"},
      {"chr('G0')\n", "chr() arg not a two digit hex code"},
      {"open(['a', 'b', 'c'])\n", "Only one subdirectory level is supported"},
      {"maketime('2020')\n", "Packed date passed to maketime() is not 8 or 14 characters"},
      {"maketime(1.5)\n", "Unsupported data types passed to maketime()"},
      {"global_get('nothing')\n", "There is no global variable nothing"},
      {"lock('x')\n", "Require a 'ListType' but given a 'StringType'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string text;
    Outcome(c.script, &text);
    // Looks for the message anywhere in the error text, so text added before or after it does not
    // fail the test.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

// The system resolver's first IPv4 address, as Python's socket module gives it.
TEST_F(LaterBuiltins, GetHostByNameMatchesTheSystemResolver) {
  QV_REQUIRE_LATER();
  std::string host = qvtest::runOracle("hostname");
  while (!host.empty() && (host.back() == '\n' || host.back() == '\r')) host.pop_back();
  // Tries a name that normally resolves without a network, then the machine's own name, whose
  // trailing line end was removed above because it would break the quoted script.
  for (const std::string& name : {std::string("localhost"), host}) {
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    std::string expected = qvtest::runOracle("/usr/bin/python3 -c \"import socket,sys; "
                                             "print(socket.gethostbyname(sys.argv[1]).replace('.', ', '))\" '" +
                                             name + "' 2>/dev/null || true");
    if (expected.empty()) continue;  // the system has no IPv4 answer for it (a chroot without its host entry)
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    const std::string script = "print repr(gethostbyname('" + name + "'))\n";
    EXPECT_EQ(Outcome(script.c_str()), "(" + expected + ")\n");
  }
}

// Answers a list item as text, so that script lists can be compared with C++ strings and put in a
// std::set.
std::string Item(const AXO_Object& list, int32_t i) {
  AXO_Object item;
  list->__getitem__(item, I(i));
  return Str(item);
}

// Kept at file level because the shutdown callback is a plain function without captures.
int g_shutdownRuns = 0;
void CountShutdown(void*) { ++g_shutdownRuns; }

TEST_F(LaterBuiltins, ShutdownRunsTheShutdownFunctionsOnce) {
  QV_REQUIRE_LATER();
  // The counter outlives a single run of the test, so it is cleared here in case the test is
  // repeated in the same process.
  g_shutdownRuns = 0;
  XPK_AddShutdownFunction(CountShutdown, nullptr);
  AXO_Object result;
  AXO_Builtin_shutdown(result, AXO_Tuple(), AXO_Dictionary());
  EXPECT_TRUE(result.isEmpty());
  EXPECT_FALSE(XPK_IsRunning());
  // The second call must return normally without running the registered function again, which is
  // why the count below is 1 and not 2.
  AXO_Builtin_shutdown(result, AXO_Tuple(), AXO_Dictionary());
  EXPECT_EQ(g_shutdownRuns, 1);
  // The argument count is still checked once the process is shutting down: one argument is refused
  // instead of being ignored.
  EXPECT_RAISES(AXO_Builtin_shutdown(result, T({I(1)}), AXO_Dictionary()), "TypeError",
                "%(name)s requires %(requires)i arguments, %(given)i given");
}

TEST_F(LaterBuiltins, OpenCompletesNamesAgainstTheBaseFolder) {
  QV_REQUIRE_LATER();
  qvtest::TempDir dir;
  const std::string base = dir.path();
  { std::ofstream(base + "/one.txt") << "first\n"; }
  std::filesystem::create_directory(base + "/sub");
  { std::ofstream(base + "/sub/two.txt") << "second\n"; }
  // The base folder is shared by the whole process, so the old value is kept and put back at the
  // end. The checks in between are EXPECT checks, which go on after a failure, so a failed one
  // does not skip the restore.
  const std::string saved = AXO_Builtin_BaseFolder();
  AXO_Builtin_SetBaseFolder(base);
  // Only a relative name is joined to the base. A name starting with a slash or with a drive
  // letter is already complete and comes back unchanged, and the optional second part is added
  // after the first with a slash.
  EXPECT_EQ(AXO_Builtin_MakePath("a", nullptr), base + "/a");
  EXPECT_EQ(AXO_Builtin_MakePath("/abs/a", nullptr), "/abs/a");
  EXPECT_EQ(AXO_Builtin_MakePath("C:\\x", nullptr), "C:\\x");
  const std::string sub = "b";
  EXPECT_EQ(AXO_Builtin_MakePath("a", &sub), base + "/a/b");
  EXPECT_EQ(Outcome("f = open('one.txt')\nprint f.readline()\n"), "first\n");
  // A list of two texts is read as folder and file below the base, and a list of one as just the
  // file. Longer and empty lists are refused, as the table above shows.
  EXPECT_EQ(Outcome("f = open(['sub', 'two.txt'])\nprint f.readline()\n"), "second\n");
  EXPECT_EQ(Outcome("f = open(['one.txt'], 'r')\nprint f.readline()\n"), "first\n");
  // The name is completed against the base first, so this also shows that a missing file there is
  // an IOError and not an empty file.
  EXPECT_EQ(Outcome("open('missing.txt')\n"), "!IOError");
  AXO_Builtin_SetBaseFolder(saved);
}

TEST_F(LaterBuiltins, DriveListWithDetailListsEachVolumeOnce) {
  QV_REQUIRE_LATER();
  AXO_Object plain, detail;
  AXO_Builtin_drive_list_later(plain, AXO_Tuple(), AXO_Dictionary());
  // An argument of 1 asks for the detailed form, which may list fewer paths than the plain one but
  // must not add any.
  AXO_Builtin_drive_list_later(detail, T({I(1)}), AXO_Dictionary());
  std::set<std::string> plainSet;
  for (int32_t i = 0; i < plain->__len__(); ++i) plainSet.insert(Item(plain, i));
  std::set<std::string> seen;
  for (int32_t i = 0; i < detail->__len__(); ++i) {
    std::string path = Item(detail, i);
    // insert reports false in its second member when the path was already there, so this line
    // catches a volume that is listed twice.
    EXPECT_TRUE(seen.insert(path).second) << path;
    EXPECT_TRUE(plainSet.count(path) == 1) << path;
  }
  // Checked only where the plain list has a root folder. The root must then come first in the
  // detailed list; the ASSERT stops the test before item 0 is read from an empty list.
  if (plainSet.count("/") == 1) {
    ASSERT_GT(detail->__len__(), 0);
    EXPECT_EQ(Item(detail, 0), "/");
  }
}

TEST_F(LaterBuiltins, MessageBoxInAServiceAnswersZero) {
  QV_REQUIRE_LATER();
  // In service mode there is nobody to press a button, so the call has to answer 0 at once; a real
  // box would block the test run. The mode is process-wide and is switched off again at the end.
  AXO_SetServiceMode(true);
  EXPECT_EQ(Outcome("print messagebox('quiet', 'Title')\n"), "0\n");
  // A third text is accepted too and does not change the answer.
  EXPECT_EQ(Outcome("print messagebox('quiet', 'Title', 'third')\n"), "0\n");
  AXO_SetServiceMode(false);
}

// Has no edition guard, unlike most tests here, so the later table is checked in server builds as
// well.
TEST_F(LaterBuiltins, TheTableHoldsSixtyFourNames) {
  const AXO_BuiltinTable& table = AXO_Builtin_LaterTable();
  std::set<int32_t> indexes;
  std::set<std::string> names;
  for (int32_t i = 0; i < table.count; ++i) {
    const AXO_BuiltinEntry& e = table.entries[i];
    // Has to be an ASSERT: the name goes into a std::string below, and building one from a null
    // pointer is undefined.
    ASSERT_NE(e.name, nullptr);
    EXPECT_TRUE(indexes.insert(e.index).second) << e.index;
    names.insert(e.name);
    // The indexes run from 0 to 67 with 41 to 44 left out, which makes 68 - 4 = 64 places.
    // Together with the uniqueness check and the count of 64 below, this means that each allowed
    // index is used exactly once.
    EXPECT_TRUE(e.index >= 0 && e.index <= 67 && (e.index < 41 || e.index > 44)) << e.index;
  }
  EXPECT_EQ(indexes.size(), 64u);
  // Names are not checked one by one in the loop; a repeated name shows here as a count below 64.
  EXPECT_EQ(names.size(), 64u);
  // These names must stay out of the later table, so that a script using them there gets a
  // NameError.
  for (const char* gone : {"fs", "strftime", "localeinfo", "interpreter", "pyxparser", "rtoken8", "_system"})
    EXPECT_EQ(names.count(gone), 0u) << gone;
  for (const char* own : {"reprsql", "lock", "listfiles", "listpaths", "filesystem", "prompt_string", "prompt_password",
                          "opensocket", "shutdown", "checkfile", "checkpath", "application", "gethostbyname"})
    EXPECT_EQ(names.count(own), 1u) << own;
}

TEST_F(LaterBuiltins, HostOsVersionIsTheEmulatedDescription) {
  QV_REQUIRE_LATER();
  AXO_Object result;
  AXO_Builtin_hostos_later(result, AXO_Tuple(), AXO_Dictionary());
  const std::string text = Str(result);
  const std::string described = OSVersion_DescribeEmulated();
  if (XPK_Edition() == XPK_EditionKind::agent) {
    // rfind with position 0 can match only at the start, so this tests for the prefix. Only the
    // agent puts it before the description; the other later edition gives the description alone.
    EXPECT_EQ(text.rfind("Emulated OS: ", 0), 0u) << text;
    EXPECT_NE(text.find(described), std::string::npos) << text;
  } else {
    EXPECT_EQ(text, described);
  }
  // Asking for "version" must give the same text as no argument at all.
  AXO_Builtin_hostos_later(result, T({S("version")}), AXO_Dictionary());
  EXPECT_EQ(Str(result), text);
  AXO_Builtin_hostos_later(result, T({S("memory")}), AXO_Dictionary());
  // The memory form answers a structure instead of a text. Its sizes depend on the machine, so
  // only the presence of the capacity key is checked.
  EXPECT_EQ(Repr(result).find("capacity") != std::string::npos, true);
}

}  // namespace
