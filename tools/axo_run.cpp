// tools/axo_run.cpp — runs a script file: axo_run <file>. Print output goes to standard output;
// an uncaught exception is reported on standard error with exit status 1.
// axo_run --modules <file> loads the file as modules at their "class " header lines, as the
// server's start-up source file is loaded, and runs the module "startup".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_scripttypes.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

int main(int argc, char** argv) {
  const bool asModules = argc == 3 && std::strcmp(argv[1], "--modules") == 0;
  if (argc != 2 && !asModules) {
    std::fprintf(stderr, "usage: axo_run <script> | axo_run --modules <file>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  XPK_ThreadGlobal record(true, nullptr);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path);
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
    if (asModules) {
      try {
        AXO_Object names;
        AXO_Module_Registry()->loadSource({}, path, names);
      } catch (const XPK_Exception& e) {
        outcome.failed = true;
        outcome.errorClass = e.getType();
        outcome.errorText = e.describe();
      }
      if (!outcome.failed) AXO_RunModule(interpreter, "startup", outcome, true);
    } else {
      AXO_RunScript(interpreter, source, path, outcome, true);
    }
  }
  EPA_Program_Stop();
  std::fflush(stdout);
  if (outcome.failed) {
    std::fprintf(stderr, "%s: %s (line %d)\n", outcome.errorClass.c_str(), outcome.errorText.c_str(), outcome.errorLine);
    return 1;
  }
  return 0;
}
