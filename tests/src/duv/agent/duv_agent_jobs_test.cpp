// tests/src/duv/agent/duv_agent_jobs_test.cpp — the agent's own work on its real module list:
// start-up, drives, pattern lists, the clock, scans and uploads against a fake primary server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/duv/duv_agent.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Runs script text through the agent's registered module list and checks what the script prints.
// The suite set-up enters a temporary folder, resets the process and life-cycle state, registers
// the modules and starts the program once for the suite; tear-down stops it and resets the same
// state. Between the two, tests call script(), which gives each text a new interpreter and returns
// its output and error fields.
class AgentJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new qvtest::TempDir;
    s_before = plat::currentDirectory();
    ASSERT_TRUE(plat::changeDirectory(s_dir->path()));
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    EPA_FileSystem::setStartFolder(s_dir->path());
    AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
    AXO_ThreadPool::setFailureRecorder(diagnosticsExceptionsCallback);
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    // The program starts with its gate closed, and the threads are released only after this call
    // has returned.
    EPA_Program_StartGateClosed(modules.data(), modules.size());
    EPA_LifeCycleControl::releaseThreads(false);
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    AXO_Builtin_SetApplicationCommand(nullptr);
    // The temporary folder is the working directory until here, so the process leaves it before it
    // is deleted.
    plat::changeDirectory(s_before);
    delete s_dir;
  }
  void SetUp() override { QV_REQUIRE_EDITION(agent); }
  static AXO_ScriptOutcome script(const std::string& text) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    AXO_RunScript(interp, text, "main.axo", out);
    return out;
  }
  static qvtest::TempDir* s_dir;
  static std::string s_before;
};
qvtest::TempDir* AgentJobs::s_dir = nullptr;
std::string AgentJobs::s_before;

TEST_F(AgentJobs, StartupSetsItsGlobals) {
  AXO_ScriptOutcome out = script("global_set('options', {'primary': '127.0.0.1:1', 'quiet': 1})\nimport system.startup\n"
                                 "print global_get('agent_mode'), global_get('options')['primary']\n");
  EXPECT_EQ(out.errorClass, "") << out.errorText << " line " << out.errorLine;
  EXPECT_EQ(out.output, "1 http://127.0.0.1:1\r\n");
}

}  // namespace
