// tests/src/axo_nt/axo_nt_script_test.cpp — runs the script case tables of the NT-layer modules
// (cases/*.axot): COM automation against "QvTest.Automation", data protection and service
// control on a test service root.
//
// A table holds cases: "### <name>" starts one and its script follows; "--- out" starts the
// expected print output. "$DIR" stands for the case's own folder, "$SELF" for this test program.
// Every script starts with the modules imported and msg(e), the message of a caught exception.
// After each case no automation object may be left alive: every VARIANT was cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/axo_nt/axo_nt_com.h"
#include "src/axo_nt/axo_nt_crypt.h"
#include "src/axo_nt/axo_nt_scm.h"
#include "tests/src/axo_nt/axo_nt_test_automation.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_cryptflag.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_dataprotect.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

const std::string kNtCasePrologue =
    "import axo.nt.com\n"
    "import axo.nt.com_enum\n"
    "import axo.nt.crypt\n"
    "import axo.nt.scm\n"
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

struct NtScriptCase {
  std::string file, name, script, expected;
};

std::vector<NtScriptCase> ntLoadCases() {
  std::vector<NtScriptCase> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QV_NT_CASE_DIR))
    if (entry.path().extension() == ".axot") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    bool inOutput = false;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        cases.push_back({path.filename().string(), line.substr(4), "", ""});
        inOutput = false;
      } else if (line.rfind("--- out", 0) == 0) {
        inOutput = true;
      } else if (!cases.empty()) {
        (inOutput ? cases.back().expected : cases.back().script) += line + "\n";
      }
    }
  }
  return cases;
}

std::string ntExpand(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [name, value] : names)
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

std::string ntUnixLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

class AxoNtScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    for (EPA_LifeCycleRegistrar r : {AXO_COM_Register, AXO_COM_ENUMVariant_Register, AXO_NT_Crypt_Register,
                                     AXO_NTServiceManager_Register})
      modules.push_back(r);
    EPA_Program_Start(modules.data(), modules.size());
    nttest::RegisterAutomation();
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(AxoNtScripts, EveryCaseGivesItsOutput) {
  QV_REQUIRE_SERVER();
  const std::vector<NtScriptCase> cases = ntLoadCases();
  ASSERT_GT(cases.size(), 10u);
  for (const NtScriptCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    qvtest::TempDir dir;
    plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("keys"));
    plat::setEnv(plat::kDataProtectMachineFolderVariable, dir.file("machine"));
    plat::setEnv(plat::kServiceStateVariable, dir.file("services"));
    const std::vector<std::pair<std::string, std::string>> names = {{"$DIR", dir.path()},
                                                                    {"$SELF", plat::executablePath()}};
    AXO_ScriptOutcome outcome;
    {
      AXO_Interpreter interpreter;
      AXO_RunScript(interpreter, kNtCasePrologue + ntExpand(c.script, names), "nt_test.axo", outcome);
    }
    EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
    EXPECT_EQ(ntUnixLines(outcome.output), ntExpand(c.expected, names));
    EXPECT_EQ(nttest::g_liveObjects.load(), 0) << "an automation object was not released";
    AXO_SetCryptEnabled(true);
  }
  for (const char* v : {plat::kDataProtectUserFolderVariable, plat::kDataProtectMachineFolderVariable, plat::kServiceStateVariable})
    plat::setEnv(v, std::nullopt);
}

// Runs a script in a case folder of its own; answers its output.
std::string ntRun(const std::string& script, qvtest::TempDir& dir) {
  plat::setEnv(plat::kDataProtectUserFolderVariable, dir.file("keys"));
  plat::setEnv(plat::kServiceStateVariable, dir.file("services"));
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, kNtCasePrologue + script, "nt_test.axo", outcome);
  }
  plat::setEnv(plat::kDataProtectUserFolderVariable, std::nullopt);
  plat::setEnv(plat::kServiceStateVariable, std::nullopt);
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  return ntUnixLines(outcome.output);
}

TEST_F(AxoNtScripts, WithProtectionOffTextPassesUnchangedAndNoKeyIsMade) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  AXO_SetCryptEnabled(false);
  const std::string out =
      ntRun("c = axo.nt.crypt.create()\nprint c.encrypt(\"plain\", machine=1)\nprint c.decrypt(\"not protected\")\n"
            "print len(c.srandom(4))\n",
            dir);
  AXO_SetCryptEnabled(true);
  EXPECT_EQ(out, "plain\nnot protected\n8\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("keys")));
}

TEST_F(AxoNtScripts, CreateWithAnEmptyPathRegistersThisProgram) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  ntRun("s = axo.nt.scm.create()\ns.connect(\"\", [\"CREATE_SERVICE\"])\ns.create(\"Qv_Self\", \"Qv Self\", \"\")\n"
        "s.create(\"Qv_Given\", \"Qv Given\", \"/opt/given/program\")\n",
        dir);
  plat::setEnv(plat::kServiceStateVariable, dir.file("services"));
  plat::ServiceConfig config;
  ASSERT_EQ(plat::serviceReadConfig("Qv_Self", config), 0u);
  EXPECT_EQ(config.binaryPath, "\"" + plat::executablePath() + "\"");
  EXPECT_EQ(config.displayName, "Qv Self");
  EXPECT_TRUE(config.autoStart);
  EXPECT_EQ(config.account, "");
  ASSERT_EQ(plat::serviceReadConfig("Qv_Given", config), 0u);
  EXPECT_EQ(config.binaryPath, "/opt/given/program");
  plat::setEnv(plat::kServiceStateVariable, std::nullopt);
}

TEST_F(AxoNtScripts, TheResolverNameTakesTheEnumeratorUntilTheResolverComes) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter,
                  kNtCasePrologue + "import axo.nt.resolver\ne = axo.nt.resolver.create()\nprint e\n"
                                    "try:\n    e.Next()\nexcept Exception, x:\n    print msg(x)\n",
                  "nt_test.axo", outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorText;
  EXPECT_EQ(ntUnixLines(outcome.output), "<AXO_COM_ENUMVariant>\nCOM Exception (Invalid pointer)\n");
}

}  // namespace
