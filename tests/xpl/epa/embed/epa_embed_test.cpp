// tests/xpl/epa/embed/epa_embed_test.cpp — a file embedded at build time is carried in the
// executable with its hash and written beside it by the start sequence.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Checks that a file built into the executable equals its source and is written beside the program
// when the modules start. The fixture resets the lifecycle and removes the target file before and
// after each test, so neither carries over. A test registers the modules it needs, calls Start,
// and where that succeeds stops them with EPA_LifeCycle_Run(false).
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string ExeFolder() {
  const std::string exe = plat::executablePath();
  return exe.substr(0, exe.rfind('/'));
}
const EPA_Resource* Probe() {
  for (const EPA_Resource* r : EPA_Resources_List())
    if (std::string(r->name) == "EMBED_PROBE__BIN") return r;
  return nullptr;
}

class EpaEmbed : public ::testing::Test {
 protected:
  void SetUp() override {
    EPA_LifeCycle_Testing_Reset();
    // The result is ignored because the file is normally absent at this point.
    std::remove(target.c_str());
  }
  void TearDown() override {
    EPA_LifeCycle_Testing_Reset();
    std::remove(target.c_str());
  }
  // Starts the modules; answers the class of the exception raised, or "".
  static std::string Start() {
    try {
      EPA_LifeCycle_Run(true);
    } catch (const XPK_Exception& e) {
      // Only XPK_Exception becomes an answer; other exceptions pass through and fail the test.
      return e.getType();
    }
    return "";
  }
  const std::string target = ExeFolder() + "/embed_probe.bin";
};

TEST_F(EpaEmbed, BytesAndHashAreTheFiles) {
  const EPA_Resource* r = Probe();
  ASSERT_NE(r, nullptr);
  const std::string bytes = Read(QV_EMBED_FIXTURE);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->bytes), r->size), bytes);
  std::string hex = qvtest::runOracle(std::string("sha1sum '") + QV_EMBED_FIXTURE + "' | cut -c1-40");
  // The command's output ends with a line break, which would make the comparison fail.
  hex.pop_back();
  EXPECT_EQ(r->sha1, hex);
}

TEST_F(EpaEmbed, StartWritesItBesideTheExecutable) {
  EPA_Resources_RegisterLifecycle();
  ASSERT_EQ(Start(), "");
  const auto names = EPA_LifeCycle_StartedNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "XPK_Resources"), names.end());
  // Every edition writes its resources beside the program.
  EXPECT_EQ(Read(target), Read(QV_EMBED_FIXTURE));
  EXPECT_EQ(Start(), "");  // present with the carried hash: kept
  EPA_LifeCycle_Run(false);
}

TEST_F(EpaEmbed, ForeignFileBesideTheExecutableStopsTheStart) {
  { std::ofstream(target, std::ios::binary) << "not the carried bytes"; }
  // The block above closes the stream, so the foreign bytes are on disk before the start looks at
  // the file.
  EPA_Resources_RegisterLifecycle();
  EXPECT_EQ(Start(), "SecurityError");
  EXPECT_EQ(Read(target), "not the carried bytes");  // never replaced
}

TEST_F(EpaEmbed, LoggerAndQueuesStartWithTheModules) {
  EPA_Resources_RegisterLifecycle();
  AXO_Thread::registerLifecycle();
  AXO_Logger::registerLifecycle();
  ASSERT_EQ(Start(), "");
  EXPECT_FALSE(AXO_Logger::instance().isEmpty());
  EXPECT_NE(AXO_Thread::instance(), nullptr);
  EPA_LifeCycle_Run(false);
  // The stop clears both instances, so they may be used only between the start and the stop.
  EXPECT_TRUE(AXO_Logger::instance().isEmpty());
  EXPECT_EQ(AXO_Thread::instance(), nullptr);
}

}  // namespace
