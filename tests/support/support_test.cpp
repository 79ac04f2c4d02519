// tests/support/support_test.cpp — how a test program reports its tests to ctest: a test that
// cannot run makes the program print it with its reason and end with the skip code; a test not
// meant for this run is no such skip; a failure still wins. The probes (DISABLED_, run only when
// asked for) are run in a child of this program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

TEST(SkipProbe, DISABLED_CannotRun) { GTEST_SKIP() << "the peer is missing\nsecond line"; }
TEST(SkipProbe, DISABLED_NotForThisRun) { QV_SKIP_NOT_FOR_THIS_RUN() << "another edition's"; }
TEST(SkipProbe, DISABLED_Passes) { SUCCEED(); }
TEST(SkipProbe, DISABLED_Fails) { ADD_FAILURE() << "probe failure"; }

class DISABLED_SkipSuiteProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_SKIP() << "the server did not start"; }
};
TEST_F(DISABLED_SkipSuiteProbe, First) {}
TEST_F(DISABLED_SkipSuiteProbe, Second) {}

struct ChildRun {
  int rc = -1;
  std::vector<std::string> skipped;  //!< the "qvtest: skipped" lines, without that prefix
};

ChildRun runSelf(const std::string& filter) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ChildRun out;
  if (n <= 0) return out;
  self[n] = 0;
  std::string command = std::string("'") + self + "' --gtest_also_run_disabled_tests --gtest_brief=1 --gtest_filter='" +
                        filter + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("qvtest: skipped ", 0) == 0) out.skipped.push_back(text.substr(16));
  }
  int status = ::pclose(pipe);
  out.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(TestReports, SkipsReachCtestWithTheirReasons) {
  struct Case {
    const char* filter;
    int rc;
    std::vector<std::string> skipped;
  } cases[] = {
      {"SkipProbe.DISABLED_CannotRun:SkipProbe.DISABLED_Passes", qvtest::kSkipReturnCode,
       {"SkipProbe.DISABLED_CannotRun: the peer is missing"}},
      {"SkipProbe.DISABLED_NotForThisRun:SkipProbe.DISABLED_Passes", 0, {}},
      {"SkipProbe.DISABLED_CannotRun:SkipProbe.DISABLED_Fails", 1, {"SkipProbe.DISABLED_CannotRun: the peer is missing"}},
      // A skip in the suite's set-up: listed for the suite (GoogleTest 1.12 runs its tests anyway).
      {"DISABLED_SkipSuiteProbe.*", qvtest::kSkipReturnCode, {"DISABLED_SkipSuiteProbe: the server did not start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ChildRun r = runSelf(c.filter);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.skipped, c.skipped);
  }
}

}  // namespace
