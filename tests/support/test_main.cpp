// tests/support/test_main.cpp — main of every test program: edition, main thread record, tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace qvtest {
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}
}  // namespace qvtest

int main(int argc, char** argv) {
  const char* edition = std::getenv("QV_EDITION");
  XPK_EditionKind kind = XPK_EditionKind::server;
  if (edition != nullptr && !XPK_ParseEdition(edition, &kind)) {
    std::fprintf(stderr, "unknown QV_EDITION '%s'\n", edition);
    return 2;
  }
  XPK_SetEdition(kind);
  ::testing::InitGoogleTest(&argc, argv);
  // The record is large (it holds the whole trace stack); keep it off the small main stack frame.
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  int rc = RUN_ALL_TESTS();
  record.reset();
  return rc;
}
