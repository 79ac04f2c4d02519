// tests/support/qv_test.h — shared helpers of the test programs.
// The test main sets the process edition from QV_EDITION and builds the main thread's record,
// as a program's main does, before any test runs.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "xpl/xpk/xpk_edition.h"

//! Skips the current test unless the process runs as the given edition.
#define QV_REQUIRE_EDITION(kind)                                                        \
  do {                                                                                  \
    if (XPK_Edition() != XPK_EditionKind::kind) GTEST_SKIP() << "belongs to " #kind;    \
  } while (0)

//! Skips unless the process runs the server's revision.
#define QV_REQUIRE_SERVER() \
  do {                      \
    if (!XPK_IsServer()) GTEST_SKIP() << "server edition only"; \
  } while (0)

//! Skips unless the process runs the agent's and remote scanner's revision.
#define QV_REQUIRE_LATER() \
  do {                     \
    if (XPK_IsServer()) GTEST_SKIP() << "agent and remote scanner editions only"; \
  } while (0)

namespace qvtest {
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
}  // namespace qvtest
