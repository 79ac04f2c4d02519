// tests/xpl/axo/diff/axo_differential_test.cpp — every script of the language's corpora run both
// ways, by the token walk and compiled, must give the same record (output, exception, traceback,
// the frame stacks natives see); and the comparer finds each kind of difference.
//
// The corpora: the case tables under tests/xpl/axo/scripts (with their "--- modules" parts), the
// scripts of tests/tools, tools/examples and bench/xpl/axo/scripts (the benchmarks under a step
// limit), and the scripts the language tests under tests/xpl/axo/{lang,object,builtins} pass to
// AXO_RunScript as string literals. They run in every edition: in the agent's and remote
// scanner's the server's scripts mostly fail, and those failures must be alike too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/diff/axo_diff_harness.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_running.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using Mode = AXO_Interpreter::ExecMode;

struct CorpusScript {
  std::string origin;  // file and case name
  std::string script, modules;
  int64_t stepLimit = 0;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder, const char* extension) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == extension) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The case tables: "### name" starts a case, "--- modules" / "--- script" switch between its
// module text and its script, "--- out" and "--- error" start its expectations (not needed here).
void addCaseTables(std::vector<CorpusScript>& out, const std::filesystem::path& folder) {
  for (const auto& path : filesIn(folder, ".axot")) {
    std::istringstream in(readFile(path));
    std::string line;
    enum { none, script, modules, expected } part = none;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        out.push_back({path.filename().string() + ": " + line.substr(4), "", ""});
        part = script;
      } else if (line.rfind("--- modules", 0) == 0) {
        part = modules;
      } else if (line.rfind("--- script", 0) == 0) {
        part = script;
      } else if (line.rfind("--- ", 0) == 0) {
        part = expected;
      } else if (part == script) {
        out.back().script += line + "\n";
      } else if (part == modules) {
        out.back().modules += line + "\n";
      }
    }
  }
}

void addScriptFiles(std::vector<CorpusScript>& out, const std::filesystem::path& folder, int64_t stepLimit) {
  for (const auto& path : filesIn(folder, ".axo"))
    out.push_back({path.lexically_relative(QV_SOURCE_ROOT).string(), readFile(path), "", stepLimit});
}

// One C string literal from `at` (on the opening quote), escapes decoded; `at` ends after it.
bool readLiteral(const std::string& src, size_t& at, std::string& text) {
  if (src.compare(at, 2, "R\"") == 0) {
    const size_t open = src.find('(', at);
    if (open == std::string::npos) return false;
    const std::string close = ")" + src.substr(at + 2, open - at - 2) + "\"";
    const size_t end = src.find(close, open);
    if (end == std::string::npos) return false;
    text += src.substr(open + 1, end - open - 1);
    at = end + close.size();
    return true;
  }
  if (src[at] != '"') return false;
  for (++at; at < src.size(); ++at) {
    char c = src[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\n') return false;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++at >= src.size()) return false;
    c = src[at];
    switch (c) {
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int v = 0, n = 0;
        while (n < 3 && at < src.size() && src[at] >= '0' && src[at] <= '7') v = v * 8 + (src[at++] - '0'), ++n;
        --at;
        text += static_cast<char>(v);
        break;
      }
      case 'x': {
        int v = 0;
        while (at + 1 < src.size() && std::isxdigit(static_cast<unsigned char>(src[at + 1])))
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(src[at + 1])) ? src[at + 1] - '0'
                                                                             : (src[at + 1] | 0x20) - 'a' + 10),
          ++at;
        text += static_cast<char>(v);
        break;
      }
      default: text += c;  // \\ \" \' \?
    }
  }
  return false;
}

// The literal scripts given to AXO_RunScript: "AXO_RunScript(<interpreter>, " followed by one or
// more adjacent string literals (a script built at run time is not taken).
void addEmbeddedScripts(std::vector<CorpusScript>& out, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const char* sub : {"lang", "object", "builtins"})
    for (const auto& path : filesIn(folder / sub, ".cpp")) files.push_back(path);
  for (const auto& path : files) {
    const std::string src = readFile(path);
    int found = 0;
    for (size_t at = src.find("AXO_RunScript("); at != std::string::npos; at = src.find("AXO_RunScript(", at + 1)) {
      size_t p = src.find_first_of(",;)", at + 14);
      if (p == std::string::npos || src[p] != ',') continue;
      ++p;
      std::string script;
      bool any = false;
      for (;;) {
        while (p < src.size() && std::isspace(static_cast<unsigned char>(src[p]))) ++p;
        if (p >= src.size() || (src[p] != '"' && src.compare(p, 2, "R\"") != 0)) break;
        if (!readLiteral(src, p, script)) {
          any = false;
          break;
        }
        any = true;
      }
      if (!any || p >= src.size() || src[p] != ',') continue;
      const size_t lineNo = static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<ptrdiff_t>(at), '\n')) + 1;
      out.push_back({path.lexically_relative(QV_SOURCE_ROOT).string() + ":" + std::to_string(lineNo), script, ""});
      ++found;
    }
  }
}

std::vector<CorpusScript> loadCorpus() {
  const std::filesystem::path root(QV_SOURCE_ROOT);
  std::vector<CorpusScript> corpus;
  addCaseTables(corpus, root / "tests/xpl/axo/scripts");
  addScriptFiles(corpus, root / "tests/tools", 0);
  addScriptFiles(corpus, root / "tools/examples", 0);
  // The benchmarks loop for seconds; both ways must stop at the same block.
  addScriptFiles(corpus, root / "bench/xpl/axo/scripts", 20000);
  addEmbeddedScripts(corpus, root / "tests/xpl/axo");
  return corpus;
}

// The script host's modules as a program starts them: the registry, the native modules, the
// global store.
class AxoDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
  // The later revision opens relative names under its base folder, not the current one: both
  // point at the test's own folder, or the editions' runs, which ctest starts side by side in one
  // folder, write each other's files.
  void SetUp() override {
    m_saved = std::filesystem::current_path();
    m_savedBase = AXO_Builtin_BaseFolder();
    std::filesystem::current_path(m_work.path());
    AXO_Builtin_SetBaseFolder(m_work.path());
  }
  void TearDown() override {
    AXO_Builtin_SetBaseFolder(m_savedBase);
    std::filesystem::current_path(m_saved);
  }

  // One run in a work folder and stores emptied, so that files and stored values of an earlier
  // run do not change it.
  void run(AxoDiffRun& out, const std::string& script, const char* name, Mode mode, const AxoDiffLimits& limits = {}) {
    AxoDiff_EmptyFolder(m_work.path());
    AxoDiff_EmptyStores();
    AxoDiff_Run(out, script, name, mode, limits);
  }

  qvtest::TempDir m_work;
  std::filesystem::path m_saved;
  std::string m_savedBase;
};

TEST_F(AxoDifferential, EveryCorpusScriptRunsAlikeBothWays) {
  const std::vector<CorpusScript> corpus = loadCorpus();
  ASSERT_GT(corpus.size(), 150u) << "the corpora were not found under " << QV_SOURCE_ROOT;
  size_t probes = 0, failures = 0, functionFrames = 0, masked = 0;
  for (const CorpusScript& c : corpus) {
    if (!c.modules.empty()) {
      AXO_Object declared;
      try {
        AXO_Module_Registry()->loadSource(c.modules, nullptr, declared);
      } catch (const XPK_Exception& e) {
        ADD_FAILURE() << c.origin << ": its modules do not load: " << e.describe();
        continue;
      }
    }
    AxoDiffLimits limits;
    limits.stepLimit = c.stepLimit;
    AxoDiffRun walk, compiled;
    run(walk, c.script, c.origin.c_str(), Mode::tokenWalk, limits);
    run(compiled, c.script, c.origin.c_str(), Mode::compiled, limits);
    std::string difference = AxoDiff_FirstDifference(walk, compiled);
    if (!difference.empty()) {
      // What differs from one token walk to the next (random tokens, temporary names) shows no
      // fault of either way: those words are masked on both sides.
      AxoDiffRun again;
      run(again, c.script, c.origin.c_str(), Mode::tokenWalk, limits);
      AxoDiffRun walkMasked = walk;
      const bool repeatable = AxoDiff_MaskVarying(walk, again, walkMasked) && AxoDiff_MaskVarying(walk, again, compiled);
      difference = AxoDiff_FirstDifference(walkMasked, compiled);
      if (!difference.empty()) {
        if (!repeatable) difference += "\n(the token walk does not repeat itself: " + AxoDiff_FirstDifference(walk, again) + ")";
        ADD_FAILURE() << c.origin << ": " << difference;
      }
      ++masked;
    }
    probes += walk.probeCalls;
    failures += walk.failed ? 1 : 0;
    for (const std::string& p : walk.probes) functionFrames += p.find("frame function") != std::string::npos ? 1 : 0;
  }
  // The records held something to compare: natives called from function frames, exceptions.
  EXPECT_GT(probes, 100u);
  EXPECT_GT(functionFrames, 3u);
  EXPECT_GT(failures, 10u);
  // Masking is for the few scripts that use random values or temporary names.
  EXPECT_LT(masked, 10u);
}

// Calls of native methods and builtins in compiled expressions against the same expressions read
// from their tokens: the records must agree, natives' frame stacks included (diffprobe in the
// arguments and around the calls), under a step limit too, and so must the native-call case table.
TEST_F(AxoDifferential, NativeCallsAlikeWithExpressionsFromTokens) {
  std::vector<CorpusScript> scripts = {
      {"loop", "l = []\ni = 0\nwhile i < 3:\n    l.append(diffprobe(i))\n    n = len(diffprobe(l)) + 'abc'.find(diffprobe('c'))\n"
               "    i = i + 1\nprint l, n, str(diffprobe(5)), str(diffprobe('s')), str(diffprobe(1.5))\n", ""},
      {"function", "def f(s):\n    a = s.replace(diffprobe('b'), 'B')\n    b = a.split(diffprobe('B'))\n"
                   "    return len(b), str(len(diffprobe(b))), a.split()\nprint f('abc'), f('')\n", ""},
      {"errors", "def f(v):\n    return 'abc'.find(diffprobe(v))\ntry:\n    f(1)\nexcept TypeError, e:\n    print e.axostack\n"
                 "try:\n    [].append(diffprobe(1), 2)\nexcept TypeError, e:\n    print e, e.axostack\nprint f('c'), len(diffprobe(1))\n", ""},
      {"argument raises", "def f(l):\n    l.append(diffprobe(1) / 0)\nf([])\n", ""},
      {"rebound", "def g():\n    len = diffprobe\n    return len(4)\nprint g()\nstr = len\nprint str('abcd')\n"
                  "s = 'a b'\nf = s.split\nprint f(diffprobe(' '))\n", ""},
      {"nested", "print len(str(len('a b c'.split(diffprobe(' '))))), 'x'.replace(str(diffprobe(1)), 'y'), str(str(2))\n", ""},
      {"method arguments", "def f(r, l):\n    n = len(r.split(diffprobe(' '))) + len(l.index(diffprobe(1)) * 'x')\n"
                           "    return n, str(r.find(r.replace(diffprobe('a'), 'b'))), l.append(r.split(' '))\n"
                           "print f('a b', [1]), f('', [2, 1])\ntry:\n    print len(diffprobe('ab').split(' ')), str(f(7, [1]))\n"
                           "except Exception, e:\n    print 'caught', e, e.axostack\n", ""},
      {"keywords", "try:\n    print len(x=diffprobe(1))\nexcept Exception, e:\n    print 'caught', e\n"
                   "print 'a b'.split(sep=diffprobe(' '))\n", ""},
      {"step limit", "l = []\ni = 0\nwhile i < 9:\n    l.append(str(diffprobe(i)))\n    i = i + len(l[0])\nprint l\n", "", 6},
  };
  std::vector<CorpusScript> tables;
  addCaseTables(tables, std::filesystem::path(QV_SOURCE_ROOT) / "tests/xpl/axo/scripts");
  for (CorpusScript& c : tables)
    if (c.origin.rfind("native_calls.axot", 0) == 0) scripts.push_back(std::move(c));
  ASSERT_GT(scripts.size(), 12u);
  size_t probes = 0;
  for (const CorpusScript& c : scripts) {
    SCOPED_TRACE(c.origin);
    if (!c.modules.empty()) {
      AXO_Object declared;
      AXO_Module_Registry()->loadSource(c.modules, nullptr, declared);
    }
    AxoDiffLimits tokens;
    tokens.stepLimit = c.stepLimit;
    tokens.expressionsFromTokens = true;
    AxoDiffLimits compiledLimits;
    compiledLimits.stepLimit = c.stepLimit;
    AxoDiffRun walk, compiled;
    run(walk, c.script, c.origin.c_str(), Mode::tokenWalk, tokens);
    run(compiled, c.script, c.origin.c_str(), Mode::compiled, compiledLimits);
    EXPECT_EQ(AxoDiff_FirstDifference(walk, compiled), "") << c.script;
    probes += walk.probes.size();
  }
  EXPECT_GT(probes, 40u);
}

// Functions whose bodies run as register code (ifs on integers, + - * and calls of such functions)
// against the token walk where the general way refuses: every step limit through the run, the
// call depth bound reached at each depth a first call can start from, the thread's frame places
// running out at each call, a stop request. The register code gives up there and the general way
// runs the call again: the records must agree, refusal and traceback included.
TEST_F(AxoDifferential, IntegerFunctionsAlikeWhereTheGeneralWayRefuses) {
  const bool server = XPK_IsServer();
  const std::string functions =
      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n"
      "def pick(a, b):\n    if a >= b:\n        m = a\n    else:\n        m = b\n    return m - fib(a) * 2\n"
      "def down(n):\n    if n == 0:\n        return 0\n    return down(n - 1) + 1\n"
      "def wrap(k, n):\n    s = 'w'\n    if k == 0:\n        return down(n)\n    return wrap(k - 1, n)\n";
  auto compare = [&](const std::string& script, const AxoDiffLimits& limits, const std::string& what) {
    AxoDiffRun walk, compiled;
    run(walk, script, "t", Mode::tokenWalk, limits);
    run(compiled, script, "t", Mode::compiled, limits);
    EXPECT_EQ(AxoDiff_FirstDifference(walk, compiled), "") << what << "\n" << script;
    return walk.failed;
  };
  // Every step limit from the first block to past the last.
  const std::string steps = functions + "print fib(6), pick(5, 3), pick(2, 4)\ntry:\n    print fib(5)\n"
                                        "except Exception, e:\n    print 'caught', e\nprint down(3)\n";
  int refused = 0;
  for (int64_t limit = 1; limit <= 160; ++limit) {
    AxoDiffLimits limits;
    limits.stepLimit = limit;
    refused += compare(steps, limits, "step limit " + std::to_string(limit)) ? 1 : 0;
  }
  EXPECT_GT(refused, 30);
  EXPECT_LT(refused, 150);  // the last limits leave the run whole
  // The depth bound, the first call made from several depths.
  const int bound = server ? AXO_Frame::kMaxDepth : AXO_Frame::kLaterMaxDepth;
  for (int k : {0, 3, 9}) {
    for (int n = bound - k - 6; n <= bound - k + 3; ++n) {
      const std::string script = functions + "try:\n    print wrap(" + std::to_string(k) + ", " + std::to_string(n) +
                                 ")\nexcept Exception, e:\n    print 'refused', e\nprint wrap(" + std::to_string(k) +
                                 ", " + std::to_string(n) + ")\n";
      compare(script, {}, "depth " + std::to_string(k) + " + " + std::to_string(n));
    }
  }
  // The thread's frame places taken but for a few, so that each call of the run is the one refused.
  XPK_ThreadGlobal* const thread = XPK_ThreadGlobal::current();
  ASSERT_NE(thread, nullptr);
  const std::string places = functions + "print fib(4)\nprint down(12)\n";
  for (int left = 40; left >= 0; --left) {
    int taken = 0;
    while (thread->framesInUse() < kXpkFrameStackSize - left && thread->reserveFrame()) ++taken;
    compare(places, {}, std::to_string(left) + " places left");
    for (int i = 0; i < taken; ++i) thread->releaseFrame();
  }
  // A stop requested before the run: every block refuses.
  xpk_running::flag.store(false);
  compare(functions + "print fib(3)\n", {}, "stopped");
  xpk_running::flag.store(true);
}

// Runs `body` with about `left` bytes of the native stack left (XPK_StackLeft), the rest taken by
// frames of this function.
[[gnu::noinline]] void withStackLeft(size_t left, const std::function<void()>& body) {
  volatile char pad[2048];
  pad[0] = 0;
  if (XPK_StackLeft() > left + sizeof(pad) + 512) withStackLeft(left, body);
  else body();
  pad[1] = pad[0];
}

// The native stack running out: the register code gives up wherever the general way could run
// out before it, so that the compiled way with it and without it refuse alike at every edge.
TEST_F(AxoDifferential, IntegerFunctionsAlikeWhereTheNativeStackRunsOut) {
  if (XPK_StackLeft() == SIZE_MAX || XPK_StackLeft() < 4u * 1024 * 1024) GTEST_SKIP() << "the stack's bounds are not known";
  const std::string script =
      "def down(n):\n    if n == 0:\n        return 0\n    return down(n - 1) + 1\n"
      "def nest(n):\n    if n == 0:\n        return 0\n    return down(down(nest(n - 1) + 1) + 0)\n"
      "try:\n    print down(" + std::to_string(AXO_Frame::kLaterMaxDepth - 2) + "), nest(6)\n"
      "except Exception, e:\n    print 'refused', e\n";
  AxoDiffLimits general;
  general.noRegisterCode = true;
  int refused = 0, whole = 0;
  // The refusal margin is an eighth of the stack, at most 1 MiB: the edges lie above it.
  for (size_t left = 1024 * 1024 + 4 * 1024; left <= 1024 * 1024 + 160 * 1024; left += 6 * 1024) {
    AxoDiffRun plain, registers;
    withStackLeft(left, [&] {
      run(plain, script, "t", Mode::compiled, general);
      run(registers, script, "t", Mode::compiled);
    });
    EXPECT_EQ(AxoDiff_FirstDifference(plain, registers), "") << left << " bytes left";
    (plain.output.find("refused") != std::string::npos || plain.failed ? refused : whole) += 1;
  }
  // The sweep reached both sides of the edge.
  EXPECT_GT(refused, 0);
  EXPECT_GT(whole, 0);
}

// Each field of a record that scripts or natives see, changed by a real run: the comparer must
// name that field and show both sides.
TEST_F(AxoDifferential, ComparerFindsEachKindOfDifference) {
  struct Case {
    const char* what;
    const char* left;
    const char* right;
    const char* field;  // the comparer's name of the first field that differs
    const char* walkShows;
    const char* compiledShows;
  } cases[] = {
      {"output", "print 1\nprint 2\n", "print 1\nprint 3\n", "output differs at line 2", "2", "3"},
      {"exception text", "def f(x):\n    raise KeyError, 'one'\nf(1)\n", "def f(x):\n    raise KeyError, 'two'\nf(1)\n",
       "exception text", "one", "two"},
      {"traceback", "def f(x):\n    raise KeyError, 'k'\nf(1)\n", "def f(x):\n    raise KeyError, 'k'\nf(2)\n",
       "traceback", "1", "2"},
      // "a" and "h" share a slot of a small table: the first stored takes it.
      {"locals order", "def f():\n    a = 1\n    h = 2\n    diffprobe(0)\nf()\n",
       "def f():\n    h = 2\n    a = 1\n    diffprobe(0)\nf()\n", "native frame stacks", "{'a': 1", "{'h': 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AxoDiffRun left, right, again;
    run(left, c.left, "t", Mode::tokenWalk);
    run(right, c.right, "t", Mode::compiled);
    run(again, c.left, "t", Mode::compiled);
    EXPECT_EQ(AxoDiff_FirstDifference(left, again), "") << "the same script differs between the two ways";
    const std::string d = AxoDiff_FirstDifference(left, right);
    EXPECT_EQ(d.rfind(c.field, 0), 0u) << d;
    const size_t walkAt = d.find("token walk: "), compiledAt = d.find("compiled:   ");
    ASSERT_NE(walkAt, std::string::npos) << d;
    ASSERT_NE(compiledAt, std::string::npos) << d;
    EXPECT_NE(d.substr(walkAt, compiledAt - walkAt).find(c.walkShows), std::string::npos) << d;
    EXPECT_NE(d.substr(compiledAt).find(c.compiledShows), std::string::npos) << d;
  }
}

// The same checks on records changed by hand, for the fields no short script changes alone.
TEST(AxoDifferentialComparer, NamesTheFirstChangedField) {
  AxoDiffRun base;
  base.output = "a\r\nb\r\n";
  base.failed = true;
  base.errorType = "KeyError";
  base.errorShow = "$key";
  base.errorText = "k";
  base.errorList = "key";
  base.raiseFile = "axo_statement.cpp";
  base.raiseLine = 10;
  base.named = {"line#3", "source=t"};
  base.traceback = "{\"axostack\": []}";
  base.probes = {"frame root depth 0"};
  EXPECT_EQ(AxoDiff_FirstDifference(base, base), "");
  struct Case {
    const char* field;
    void (*change)(AxoDiffRun&);
  } cases[] = {
      {"output differs at line 2", [](AxoDiffRun& r) { r.output = "a\r\nc\r\n"; }},
      {"output bound", [](AxoDiffRun& r) { r.outputCut = true; }},
      {"exception: only the token walk raised", [](AxoDiffRun& r) { r.failed = false; }},
      {"exception class", [](AxoDiffRun& r) { r.errorType = "ValueError"; }},
      {"exception template", [](AxoDiffRun& r) { r.errorShow = "$other"; }},
      {"exception text", [](AxoDiffRun& r) { r.errorText = "j"; }},
      {"exception field list", [](AxoDiffRun& r) { r.errorList = "other"; }},
      {"exception raise site", [](AxoDiffRun& r) { r.raiseLine = 11; }},
      {"exception named values", [](AxoDiffRun& r) { r.named = {"line#4", "source=t"}; }},
      {"exception named values", [](AxoDiffRun& r) { r.named = {"source=t", "line#3"}; }},
      {"traceback", [](AxoDiffRun& r) { r.traceback = "{\"axostack\": [{}]}"; }},
      {"native frame stacks", [](AxoDiffRun& r) { r.probes.push_back("frame root depth 0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    AxoDiffRun changed = base;
    c.change(changed);
    const std::string d = AxoDiff_FirstDifference(base, changed);
    EXPECT_EQ(d.rfind(c.field, 0), 0u) << d;
  }
}

// Words that differ between two token walks are masked; anything else that differs still shows.
TEST(AxoDifferentialComparer, MasksOnlyWhatVariesFromRunToRun) {
  AxoDiffRun first, second;
  first.output = "token 1234 of /tmp/qv-AB12\r\n";
  second.output = "token 9876 of /tmp/qv-CD34\r\n";
  first.probes = {"locals {'t': '1234'}"};
  second.probes = {"locals {'t': '9876'}"};
  struct Case {
    const char* output;
    const char* probe;
    const char* field;  // "" when the masked records agree
  } cases[] = {
      {"token 5555 of /tmp/qv-EF56\r\n", "locals {'t': '5555'}", ""},
      {"token 5555 at /tmp/qv-EF56\r\n", "locals {'t': '5555'}", "output differs at line 1"},
      {"token 5555 of /tmp/qv-EF56\r\n", "locals {'u': '5555'}", "native frame stacks"},
      {"token 5555 of /tmp/qv-EF56\r\n", "locals {'t': '5555', 'u': 1}", "native frame stacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + std::string(" ") + c.probe);
    AxoDiffRun walk = first, other;
    other.output = c.output;
    other.probes = {c.probe};
    EXPECT_TRUE(AxoDiff_MaskVarying(first, second, walk));
    EXPECT_TRUE(AxoDiff_MaskVarying(first, second, other));
    const std::string d = AxoDiff_FirstDifference(walk, other);
    if (*c.field == 0) {
      EXPECT_EQ(d, "");
    } else {
      EXPECT_EQ(d.rfind(c.field, 0), 0u) << d;
    }
  }
  // Runs whose words do not line up cannot be masked.
  AxoDiffRun longer = second, target = first;
  longer.output = "token 98 76 of /tmp/qv-CD34\r\n";
  EXPECT_FALSE(AxoDiff_MaskVarying(first, longer, target));
}

}  // namespace
