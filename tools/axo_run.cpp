// tools/axo_run.cpp — runs a script file: axo_run <file>. Print output goes to standard output;
// an uncaught exception is reported on standard error with exit status 1.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "xpl/axo/modules/axo_ifilestream.h"
#include "xpl/axo/modules/axo_linebuffer.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_socket.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/modules/axo_tokenizertype.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/epa/epa_threadmanager.h"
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
  // Native modules such as "axo.re", "axo.lua", "axo.socket", "axo.ifilestream" and "smf.reader" become importable.
  AXO_Module_Start();
  AXO_RE_Register(true, nullptr, nullptr);
  AXO_Lua_Register(true, nullptr, nullptr);
  AXO_Socket_ScriptModule(true, nullptr, nullptr);
  AXO_ServerSocket_ScriptModule(true, nullptr, nullptr);
  AXO_Tokenizer_Register(true, nullptr, nullptr);
  SMF_ScriptTypes_Register(true, nullptr, nullptr);
  AXO_IFileStream_Register(true, nullptr, nullptr);
  AXO_LineBuffer_Register(true, nullptr, nullptr);
  // The order of the process start: resources first, the thread manager and its pulse, then
  // "axo.thread" (its queues' workers are managed threads) and the logger, whose batches go to
  // the queue "logger" once a script makes one.
  try {
    EPA_Resources_LifeCycle(true, nullptr, nullptr);
  } catch (const XPK_Exception& e) {
    char message[512];
    e.getMessage(message, sizeof message);
    std::fprintf(stderr, "%s: %s\n", e.getType(), message);
    return 1;
  }
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  EPA_ThreadManager::openStartGate();
  EPA_Pulse::lifecycle(true, nullptr, nullptr);
  AXO_Thread::lifecycle(true, nullptr, nullptr);
  AXO_ThreadQueue::pulseLifecycle(true, nullptr, nullptr);
  AXO_Logger::lifecycle(true, nullptr, nullptr);
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, source, argv[1], outcome, true);
  }
  // Workers and the pulse end here; jobs not taken by then are not run.
  XPK_RunShutdownFunctions();
  EPA_ThreadManager::stopAll();
  AXO_Logger::lifecycle(false, nullptr, nullptr);
  AXO_Thread::lifecycle(false, nullptr, nullptr);
  EPA_Pulse::lifecycle(false, nullptr, nullptr);
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  std::fflush(stdout);
  if (outcome.failed) {
    std::fprintf(stderr, "%s: %s (line %d)\n", outcome.errorClass.c_str(), outcome.errorText.c_str(), outcome.errorLine);
    return 1;
  }
  return 0;
}
