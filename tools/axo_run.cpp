// tools/axo_run.cpp — runs a script file: axo_run <file>. Print output goes to standard output;
// an uncaught exception is reported on standard error with exit status 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_scripttypes.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: axo_run <script>\n");
    return 2;
  }
  XPK_ThreadGlobal record(true, nullptr);
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  // The script host's modules, and "smf.reader" and friends from the scan-table layer.
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(SMF_ScriptTypes_RegisterLifecycle);
  try {
    EPA_Program_Start(modules.data(), modules.size());
  } catch (const XPK_Exception& e) {
    char message[512];
    e.getMessage(message, sizeof message);
    std::fprintf(stderr, "%s: %s\n", e.getType(), message);
    EPA_Program_Stop();
    return 1;
  }
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, source, argv[1], outcome, true);
  }
  EPA_Program_Stop();
  std::fflush(stdout);
  if (outcome.failed) {
    std::fprintf(stderr, "%s: %s (line %d)\n", outcome.errorClass.c_str(), outcome.errorText.c_str(), outcome.errorLine);
    return 1;
  }
  return 0;
}
