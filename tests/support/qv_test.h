// tests/support/qv_test.h — shared helpers of the test programs.
// The test main sets the process edition from QV_EDITION and builds the main thread's record,
// as a program's main does, before any test runs.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "xpl/xpk/xpk_edition.h"

// A test that cannot run here (a peer program or a privilege missing) skips with GTEST_SKIP and
// its reason: the program then prints "qvtest: skipped <Suite.Test>: <reason>" for each such
// test and, when nothing failed, ends with kSkipReturnCode, which its ctest entries report as
// Skipped (never Passed). A test that is not meant for this run of its program (it belongs to
// another edition or another ctest entry of the program, or has nothing to check in this build)
// skips with QV_SKIP_NOT_FOR_THIS_RUN() instead: that is no test that could not run.

//! Skips the current test as one not meant for this run of its program.
#define QV_SKIP_NOT_FOR_THIS_RUN() GTEST_SKIP() << ::qvtest::kNotForThisRun

//! Skips the current test unless the process runs as the given edition.
#define QV_REQUIRE_EDITION(kind)                                                    \
  do {                                                                              \
    if (XPK_Edition() != XPK_EditionKind::kind) QV_SKIP_NOT_FOR_THIS_RUN() << #kind " edition only"; \
  } while (0)

//! Skips unless the process runs the server's revision.
#define QV_REQUIRE_SERVER() \
  do {                      \
    if (!XPK_IsServer()) QV_SKIP_NOT_FOR_THIS_RUN() << "server edition only"; \
  } while (0)

//! Skips unless the process runs the agent's and remote scanner's revision.
#define QV_REQUIRE_LATER() \
  do {                     \
    if (XPK_IsServer()) QV_SKIP_NOT_FOR_THIS_RUN() << "agent and remote scanner editions only"; \
  } while (0)

namespace qvtest {
//! How the reason of a skip begins when the test is not meant for this run.
inline constexpr char kNotForThisRun[] = "not for this run: ";
//! The exit code of a test program in which a test could not run (ctest's SKIP_RETURN_CODE).
inline constexpr int kSkipReturnCode = 77;
//! Debian's interpreter, by its full path: the first python3 on PATH may be another one, without
//! the modules the tests need.
inline constexpr char kPython[] = "/usr/bin/python3";

//! A fresh temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

//! Moves the calling process (a child forked for the purpose) into a mount namespace of its own
//! whose mounts propagate nowhere, so the test may mount below its folders. "" when done, else
//! why not: what was tried and what failed. In a chroot "/" is no mount point and cannot be made
//! private; a mount made there would reach the machine's own mount table, so none is made.
std::string privateMountNamespace();

//! Makes an ext4 file system of `mebibytes` in the file `image` (mkfs.ext4) and mounts it at
//! `folder` over a loop device, which the kernel frees when the mount goes (the caller's private
//! mount namespace ends). A volume of the test's own wherever /tmp lies. "" when done, else why
//! not (no mkfs.ext4, no loop devices, what refused).
std::string mountExt4Volume(const std::string& image, const std::string& folder, int mebibytes);

//! The cores the calling thread may run on (its affinity mask, read by the test itself).
int schedulableCoreCount();
//! Runs `fn` on a thread of its own whose affinity is the first `count` cores of the caller's
//! mask; answers what `fn` answered, -1 when the mask has fewer cores or the system refused it.
int onFirstCores(int count, int (*fn)());

//! Checks a figure that moves while other programs write (free space) against an oracle's: ours
//! is read between two oracle reads and must lie between them, within `slack`. A few tries ride
//! out a burst of writes from a parallel test run. Both callables answer bytes.
template <class Oracle, class Ours>
::testing::AssertionResult betweenOracleReads(Oracle oracle, Ours ours, int64_t slack = int64_t{1} << 20,
                                              int tries = 8) {
  int64_t before = 0, got = 0, after = 0;
  for (int i = 0; i < tries; ++i) {
    before = oracle();
    got = ours();
    after = oracle();
    if (got >= std::min(before, after) - slack && got <= std::max(before, after) + slack)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " is not between the oracle's " << before << " and " << after
                                       << " (slack " << slack << ", " << tries << " tries)";
}
}  // namespace qvtest
