// tests/xpl/axo/lang/axo_nativedepth_test.cpp — deep brackets inside deep calls: the bracket count
// is per call and the call depth is bounded on its own, so together they reach far deeper into the
// native stack than either alone. Every such script must end with a script error, never a fault.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string DeepScript(int depth, int brackets) {
  std::string s = "def f(n):\n    if n > 0:\n        return ";
  s += std::string(brackets, '(') + "f(n - 1)" + std::string(brackets, ')') + "\n    return 0\n";
  s += "f(" + std::to_string(depth) + ")\n";
  return s;
}

struct DepthCase {
  int depth;
  int brackets;
};

// The first is the reported reproducer (99 levels of 190 brackets, 454 bytes of script).
constexpr DepthCase kDepthCases[] = {{99, 190}, {99, 199}, {60, 199}, {20, 199}, {150, 150}, {400, 20}};

// A clean end: the native stack refusal or the call-depth limit, as an ordinary script error.
void ExpectCleanError(const AXO_ScriptOutcome& outcome, const DepthCase& c) {
  ASSERT_TRUE(outcome.failed) << c.depth << "x" << c.brackets;
  const bool stack = outcome.errorClass == "RuntimeError" && outcome.errorText.find("Maximum stack depth exceded") != std::string::npos;
  const bool calls = outcome.errorClass == "SandboxError" || outcome.errorText.find("call depth") != std::string::npos;
  EXPECT_TRUE(stack || calls) << c.depth << "x" << c.brackets << ": " << outcome.errorClass << " " << outcome.errorText;
}

// Repeated runs catch a stack bound that depends on where the stack lies; under the sanitizers one
// fault shows in any run, and there each deep run costs about twenty times as much.
#ifdef QV_SANITIZE
constexpr int kRuns = 2;
#else
constexpr int kRuns = 20;
#endif

void RunCases() {
  for (const DepthCase& c : kDepthCases) {
    const std::string text = DeepScript(c.depth, c.brackets);
    for (int run = 0; run < kRuns; ++run) {
      AXO_Interpreter interpreter;
      AXO_ScriptOutcome outcome;
      AXO_RunScript(interpreter, text, "deep.axo", outcome);
      ExpectCleanError(outcome, c);
    }
  }
}

TEST(NativeDepth, DeepBracketsInDeepCallsEndCleanlyOnTheMainThread) { RunCases(); }

TEST(NativeDepth, DeepBracketsInDeepCallsEndCleanlyOnAPoolThread) {
  std::thread([] {
    XPK_ThreadGlobal record(false, nullptr);
    RunCases();
  }).join();
}

TEST(NativeDepth, TheRefusalIsCatchableAndTheScriptGoesOn) {
  const std::string text = DeepScript(99, 190).substr(0, DeepScript(99, 190).rfind("f(99)")) +
                           "try:\n    f(99)\nexcept Exception:\n    print 'caught'\nprint 'after'\n";
  AXO_Interpreter interpreter;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interpreter, text, "deep.axo", outcome);
  if (XPK_IsServer()) {
    EXPECT_FALSE(outcome.failed) << outcome.errorClass << " " << outcome.errorText;
    EXPECT_EQ(outcome.output, "caught\r\nafter\r\n");
  } else {
    // The later revision's call depth of 20 ends it first; either way it is a clean error.
    EXPECT_FALSE(outcome.failed && outcome.errorClass.empty());
  }
}

TEST(NativeDepth, StackLeftShrinksWithDepthAndIsNotExhaustedAtTop) {
  EXPECT_FALSE(XPK_StackNearlyExhausted());
  const size_t top = XPK_StackLeft();
  ASSERT_NE(top, SIZE_MAX);
  size_t deeper = 0;
  [&] {
    volatile char pad[4096];
    pad[0] = 1;
    deeper = XPK_StackLeft() + pad[0] - 1;
  }();
  EXPECT_LT(deeper, top);
}

// Descends in frames of about 4 KiB until the check refuses; answers the levels gone down (0: it
// never refused before `limit` levels).
int DescendUntilRefused(int level, int limit) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(level);
  if (XPK_StackNearlyExhausted()) return level + pad[0] - pad[0];
  if (level >= limit) return 0;
  const int found = DescendUntilRefused(level + 1, limit);
  return found + pad[0] - pad[0];
}

// A thread's refusal address is not read until its first check, which must then answer as
// every later one: nothing refused near the top, everything past the margin.
TEST(NativeDepth, AThreadsFirstCheckReadsItsBoundsAndDeepFramesAreRefused) {
  std::thread([] {
    XPK_ThreadGlobal record(false, nullptr);
    EXPECT_EQ(xpk_stack::refuse, xpk_stack::kNotRead);
    EXPECT_FALSE(XPK_StackNearlyExhausted());
    ASSERT_NE(xpk_stack::refuse, xpk_stack::kNotRead);
    if (xpk_stack::refuse == 0) GTEST_SKIP() << "stack bounds unknown";
    const size_t left = XPK_StackLeft();
    const int levels = DescendUntilRefused(0, 1 << 16);
    EXPECT_GT(levels, 0);
    // Refused with the margin (at least 128 KiB) still left, not before it is reached.
    EXPECT_LT(static_cast<size_t>(levels) * 4096, left);
    EXPECT_FALSE(XPK_StackNearlyExhausted());
  }).join();
}

}  // namespace
