// tests/xpl/epa/epa_lifecycle_test.cpp — lifecycle registry order and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// One log shared by the init functions and RecordingHandler, so the order between modules and
// handlers can be compared as a single sequence. SetUp empties it; tests that check only the stop
// clear it again after the start.
std::vector<std::string> g_log;

// One init function per module name: the agent refuses a function registered twice.
template <int N>
void initModule(bool start, const char* text, EPA_LifeCycleFunction) {
  // A null text is logged as "?", since building a std::string from a null pointer is undefined.
  g_log.push_back(std::string(start ? "start " : "stop ") + (text != nullptr ? text : "?"));
}

// Starts normally and raises only on stop. N goes in as the exception's line number, so a test can
// tell through getLine() which module's failure came out of the run. Unlike initModule it has no
// fallback for a null text, so register it with one.
template <int N>
void failingStop(bool start, const char* text, EPA_LifeCycleFunction) {
  // Logged before the throw, so the log proves the stop was attempted even though it failed.
  g_log.push_back(std::string(start ? "start " : "stop ") + text);
  if (!start) throw XPK_Exception("lifecycle_test", N, "RuntimeError", "", "stop failed");
}

// The registry is process-wide, so it is reset on both sides of each test; a record left behind
// would change the start order and the count seen by the next one.
class LifeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    EPA_LifeCycle_Testing_Reset();
    g_log.clear();
  }
  void TearDown() override { EPA_LifeCycle_Testing_Reset(); }

  // Runs a start that must fail and checks both forms of the error: getShow() is compared with the
  // unexpanded template, while the returned describe() has the placeholders filled in. If nothing
  // is raised it records a failure and returns an empty string; ADD_FAILURE is used because FAIL
  // would need a void function.
  static std::string expectSystemError(const std::string& expectedShow) {
    try {
      EPA_LifeCycle_Run(true);
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "SystemError");
      EXPECT_EQ(e.getShow(), expectedShow);
      return e.describe();
    }
    ADD_FAILURE() << "start did not raise";
    return {};
  }
};

// The text argument carries the module's name into the log.
TEST_F(LifeCycle, DependencyChainStartsInOrderAndStopsInReverse) {
  // The arguments are the init function, the names it depends on, its own name and the text passed
  // back to it. The three are registered in the reverse of the order they must start in, so
  // keeping registration order would fail the test.
  EPA_LifeCycle_Register(initModule<1>, "B", "C", "C");
  EPA_LifeCycle_Register(initModule<2>, "A", "B", "B");
  EPA_LifeCycle_Register(initModule<3>, nullptr, "A", "A");
  EPA_LifeCycle_Run(true);
  EXPECT_EQ(EPA_LifeCycle_StartedNames(), (std::vector<std::string>{"A", "B", "C"}));
  EPA_LifeCycle_Run(false);
  EXPECT_EQ(g_log, (std::vector<std::string>{"start A", "start B", "start C", "stop C", "stop B", "stop A"}));
}

// The registration order is scrambled on purpose. "base" has a name and no dependency, so it goes
// first; "dependent" needs only "base"; "both" needs the two before it. The record with neither
// name nor dependency follows, and the one depending on "*" comes last although it was registered
// first.
TEST_F(LifeCycle, GroupsStartNamedThenPassesThenUnnamedThenStar) {
  EPA_LifeCycle_Register(initModule<1>, "*", "last", "last");
  EPA_LifeCycle_Register(initModule<2>, nullptr, nullptr, "unnamed");
  EPA_LifeCycle_Register(initModule<3>, "base", "dependent", "dependent");
  EPA_LifeCycle_Register(initModule<4>, nullptr, "base", "base");
  EPA_LifeCycle_Register(initModule<5>, "base,dependent", "both", "both");
  EPA_LifeCycle_Run(true);
  EXPECT_EQ(g_log, (std::vector<std::string>{"start base", "start dependent", "start both", "start unnamed",
                                             "start last"}));
  g_log.clear();
  EPA_LifeCycle_Run(false);
  EXPECT_EQ(g_log, (std::vector<std::string>{"stop last", "stop unnamed", "stop both", "stop dependent",
                                             "stop base"}));
}

TEST_F(LifeCycle, MissingDependencyNamesModuleAndOther) {
  EPA_LifeCycle_Register(initModule<1>, nullptr, "first", "first");
  EPA_LifeCycle_Register(initModule<2>, "first,ghost", "needy", "needy");
  // The placeholder syntax of the template depends on the revision, $module against %(module)s,
  // but the expanded text checked below is the same for both.
  std::string text = expectSystemError(XPK_IsServer() ? "Module '$module' depends on missing module '$other'"
                                                      : "Module '%(module)s' depends on missing module '%(other)s'");
  EXPECT_EQ(text, "Module 'needy' depends on missing module 'ghost'");
}

TEST_F(LifeCycle, UnnamedModuleWithMissingDependencyIsQuestionMark) {
  // The null name is what becomes '?' in the message; the text "x" does not stand in for it.
  EPA_LifeCycle_Register(initModule<1>, "ghost", nullptr, "x");
  EXPECT_EQ(expectSystemError(XPK_IsServer() ? "Module '$module' depends on missing module '$other'"
                                             : "Module '%(module)s' depends on missing module '%(other)s'"),
            "Module '?' depends on missing module 'ghost'");
}

TEST_F(LifeCycle, CycleIsRefused) {
  EPA_LifeCycle_Register(initModule<1>, "B", "A", "A");
  EPA_LifeCycle_Register(initModule<2>, "A", "B", "B");
  expectSystemError("Cyclic module dependency");
  // The cycle is reported before any init function has been called, so there is nothing to undo.
  EXPECT_TRUE(g_log.empty());
}

TEST_F(LifeCycle, DependingOnAStarModuleLeavesItUnstarted) {
  EPA_LifeCycle_Register(initModule<1>, "*", "star", "star");
  EPA_LifeCycle_Register(initModule<2>, "star", "after", "after");
  // The passes never start "after"; "star" starts last, and the final check reports the rest.
  expectSystemError("All modules were not initiliazed");
  // The run raised, yet "star" had already been started by then: this error comes after the start
  // calls, unlike the one for a cycle.
  EXPECT_EQ(g_log, (std::vector<std::string>{"start star"}));
}

TEST_F(LifeCycle, EmptyRegistryStartsNothing) {
  EXPECT_NO_THROW(EPA_LifeCycle_Run(true));
  EXPECT_NO_THROW(EPA_LifeCycle_Run(false));
  EXPECT_TRUE(g_log.empty());
}

// Expands to one registration per number, each with its own instantiation: 0..199 become
// initModule<100> to initModule<299>. Distinct functions are needed because a revision that
// refuses duplicates would otherwise stop at the second record, long before the table is full.
template <int... N>
void registerMany(std::integer_sequence<int, N...>) {
  (EPA_LifeCycle_Register(initModule<N + 100>, nullptr, nullptr, "m"), ...);
}

TEST_F(LifeCycle, TwoHundredRecordsFitThe201stRaises) {
  registerMany(std::make_integer_sequence<int, 200>{});
  EXPECT_EQ(EPA_LifeCycle_Count(), 200);
  try {
    // 999 lies outside the range used by registerMany, so the refusal can only come from the full
    // table and not from a repeated function.
    EPA_LifeCycle_Register(initModule<999>, nullptr, "over");
    FAIL() << "201st registration accepted";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
}

TEST_F(LifeCycle, LaterRevisionRefusesDuplicateInitFunctions) {
  QV_REQUIRE_LATER();
  EPA_LifeCycle_Register(initModule<1>, nullptr, "a");
  try {
    // The names differ, so it is the function alone that makes this a duplicate.
    EPA_LifeCycle_Register(initModule<1>, nullptr, "b");
    FAIL() << "duplicate accepted";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getShow(), "Duplicate lifecycle records");
  }
}

TEST_F(LifeCycle, ServerAcceptsTheSameInitFunctionWithOtherArguments) {
  QV_REQUIRE_SERVER();
  EPA_LifeCycle_Register(initModule<1>, nullptr, "r1", "report one");
  EPA_LifeCycle_Register(initModule<1>, nullptr, "r2", "report two");
  EPA_LifeCycle_Run(true);
  // Neither record has a dependency, so they start in registration order, each call receiving its
  // own text.
  EXPECT_EQ(g_log, (std::vector<std::string>{"start report one", "start report two"}));
  EPA_LifeCycle_Run(false);
}

TEST_F(LifeCycle, AStopThatRaisesDoesNotKeepTheOthersFromStopping) {
  // A chain, so the stop order is fixed as C, B, A. Both C and B fail on the way, and A must still
  // be reached.
  EPA_LifeCycle_Register(initModule<1>, nullptr, "A", "A");
  EPA_LifeCycle_Register(failingStop<2>, "A", "B", "B");
  EPA_LifeCycle_Register(failingStop<3>, "B", "C", "C");
  EPA_LifeCycle_Run(true);
  g_log.clear();
  try {
    EPA_LifeCycle_Run(false);
    FAIL() << "stop swallowed the failure";
  } catch (const XPK_Exception& e) {
    EXPECT_EQ(e.getLine(), 3);  // the first failure, from C
  }
  EXPECT_EQ(g_log, (std::vector<std::string>{"stop C", "stop B", "stop A"}));
}

TEST_F(LifeCycle, StartFailureStopsThereAndStartedModulesStayStarted) {
  struct Local {
    static void boom(bool start, const char*, EPA_LifeCycleFunction) {
      // Raises without logging, so "B" leaves no trace in g_log and the expected log holds only
      // the module started before it. "C" depends on "B" and is never called.
      if (start) throw XPK_Exception("t", 1, "RuntimeError", "", "boom");
    }
  };
  EPA_LifeCycle_Register(initModule<1>, nullptr, "A", "A");
  EPA_LifeCycle_Register(Local::boom, "A", "B");
  EPA_LifeCycle_Register(initModule<3>, "B", "C", "C");
  EXPECT_THROW(EPA_LifeCycle_Run(true), XPK_Exception);
  EXPECT_EQ(g_log, (std::vector<std::string>{"start A"}));
}

// ---- The ordered stop ---------------------------------------------------------------------------

struct RecordingHandler : EPA_ShutdownHandler {
  // With fail set, shutdown() raises after logging its name.
  explicit RecordingHandler(std::string n, bool fail = false) : name(std::move(n)), fails(fail) {}
  void shutdown() override {
    g_log.push_back("handler " + name);
    if (fails) throw XPK_Exception("t", 1, "RuntimeError", "", "handler failed");
  }
  std::string name;
  bool fails;
};

TEST_F(LifeCycle, ShutdownDrainsHandlersThenStopsModules) {
  // The shutdown below leaves XPK_IsRunning() false for the whole process. The state is reset here
  // and again at the end, so that neither this test nor a later one begins in a stopped process.
  XPK_Testing_ResetProcessState();
  EPA_LifeCycle_Register(initModule<1>, nullptr, "A", "A");
  EPA_LifeCycle_Register(failingStop<2>, "A", "B", "B");
  EPA_LifeCycle_Run(true);
  g_log.clear();
  // The test keeps no pointer to these handlers and does not delete them; they are handed to the
  // list, which must be empty afterwards.
  EPA_ShutdownHandler::addToProcessList(new RecordingHandler("first"));
  EPA_ShutdownHandler::addToProcessList(new RecordingHandler("second"));
  // Module B raises while stopping, but the call must return normally: an exception escaping here
  // would fail the test.
  EPA_LifeCycleControl::shutdown();
  EXPECT_FALSE(XPK_IsRunning());
  // Handlers run newest first, and all of them before the first module stops, so a handler can
  // still use the modules.
  EXPECT_EQ(g_log, (std::vector<std::string>{"handler second", "handler first", "stop B", "stop A"}));
  EXPECT_EQ(EPA_ShutdownHandler::first(), nullptr);
  XPK_Testing_ResetProcessState();
}

TEST_F(LifeCycle, AFailingHandlerEndsTheDrainButNotTheStop) {
  XPK_Testing_ResetProcessState();
  EPA_LifeCycle_Register(initModule<1>, nullptr, "A", "A");
  EPA_LifeCycle_Run(true);
  g_log.clear();
  // Listed first, so it sits behind "failing" and would have been the second to run.
  auto* kept = new RecordingHandler("kept");
  EPA_ShutdownHandler::addToProcessList(kept);
  EPA_ShutdownHandler::addToProcessList(new RecordingHandler("failing", true));
  EPA_LifeCycleControl::shutdown();
  // "kept" is missing from the log: the drain ended at the failure, while module A was still
  // stopped.
  EXPECT_EQ(g_log, (std::vector<std::string>{"handler failing", "stop A"}));
  // The failing handler and the one behind it stay listed.
  EXPECT_NE(EPA_ShutdownHandler::first(), nullptr);
  while (EPA_ShutdownHandler* h = EPA_ShutdownHandler::takeFirst()) delete h;
  XPK_Testing_ResetProcessState();
}

TEST_F(LifeCycle, ReleaseThreadsWithoutAThreadManagerAsserts) {
  // Takes the gate opener away, so releaseThreads has nothing to call and must raise rather than
  // return as if the threads had been let go.
  EPA_LifeCycle_SetGateOpener(nullptr);
  try {
    EPA_LifeCycleControl::releaseThreads();
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
}

}  // namespace
