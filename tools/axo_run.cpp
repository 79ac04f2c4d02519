// tools/axo_run.cpp — runs a script file: axo_run [--max-script-bytes N] [--modules] <file>.
// Print output goes to standard output; an uncaught exception, or a script that cannot be read
// whole, is reported on standard error with a non-zero exit status. SIGINT and SIGTERM stop the
// script: the shutdown functions run (one flushes the output), the script's next block raises
// SystemExit, and the process exits 0 after the ordered stop. With --modules the file is loaded
// as modules at their "class " header lines, as the server's start-up source file is loaded, and
// the module "startup" runs.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/duv/duv_storagescan.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_scripttypes.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr uint64_t kAxoRunMaxScriptBytes = uint64_t{64} << 20;

// Reads the whole script, at most `limit` bytes; false with `error` set otherwise. A folder, a
// device that never ends and a failed read are errors, never a shorter script. Through stdio: a
// file stream's first use sets up the C++ locales, a tenth of an empty script's start-up.
bool readScript(const char* path, uint64_t limit, std::string& text, std::string& error) {
  if (plat::isDirectory(path)) {
    error = std::string("cannot run ") + path + ": it is a folder";
    return false;
  }
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, in);
    if (got == 0) break;
    if (text.size() + got > limit) {
      std::fclose(in);
      error = std::string("cannot run ") + path + ": a script may hold at most " + std::to_string(limit) + " bytes";
      return false;
    }
    text.append(buffer, got);
  }
  const bool failed = std::ferror(in) != 0 || std::feof(in) == 0;
  const int readErrno = errno;
  std::fclose(in);
  if (failed) {
    error = std::string("cannot read ") + path + ": " + std::strerror(readErrno != 0 ? readErrno : EIO);
    return false;
  }
  return true;
}

// A stop keeps what the script printed: the output is flushed as the shutdown functions run.
std::atomic<bool> g_scriptRunning{false};
std::atomic<bool> g_shutdownDone{false};

void flushOutput(void*) {
  std::fflush(stdout);
  if (g_scriptRunning.load()) std::fputs("axo_run: stopping\n", stderr);  // a stop from outside
  g_shutdownDone = true;
}
}  // namespace

int main(int argc, char** argv) {
  uint64_t maxScriptBytes = kAxoRunMaxScriptBytes;
  int first = 1;
  if (argc >= 4 && std::strcmp(argv[1], "--max-script-bytes") == 0) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[2], &end, 10);
    if (argv[2][0] < '0' || argv[2][0] > '9' || *end != 0 || n == 0) {
      std::fprintf(stderr, "axo_run: --max-script-bytes needs a positive number of bytes, not '%s'\n", argv[2]);
      return 2;
    }
    maxScriptBytes = n;
    first = 3;
  }
  const bool asModules = argc > first && std::strcmp(argv[first], "--modules") == 0;
  if (asModules) ++first;
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: axo_run [--max-script-bytes N] [--modules] <script>\n");
    return 2;
  }
  const char* scriptPath = argv[first];
  XPK_ThreadGlobal record(true, nullptr);
  std::string source;
  std::string readError;
  if (!readScript(scriptPath, maxScriptBytes, source, readError)) {
    std::fprintf(stderr, "axo_run: %s\n", readError.c_str());
    return 2;
  }
  // SIGINT and SIGTERM reach the shutdown functions through the signal thread.
  XPK_InitGlobals();
  XPK_InitProcess();
  XPK_AddShutdownFunction(flushOutput, nullptr);
  // The script host's modules, and "smf.reader" and friends from the scan-table layer.
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(SMF_ScriptTypes_RegisterLifecycle);
  modules.push_back(DUV_StorageScanType::registerLifecycle);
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
    g_scriptRunning = true;
    if (asModules) {
      try {
        AXO_Object names;
        AXO_Module_Registry()->loadSource({}, scriptPath, names);
      } catch (const XPK_Exception& e) {
        outcome.failed = true;
        outcome.errorClass = e.getType();
        outcome.errorText = e.describe();
      }
      if (!outcome.failed) AXO_RunModule(interpreter, "startup", outcome, true);
    } else {
      AXO_RunScript(interpreter, source, scriptPath, outcome, true);
    }
  }
  const bool stopped = !XPK_IsRunning();
  if (!stopped) g_scriptRunning = false;
  EPA_Program_Stop();
  // A stop from outside runs the shutdown functions on the signal thread: let them finish.
  for (int i = 0; stopped && !g_shutdownDone.load() && i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::fflush(stdout);
  if (outcome.failed && stopped && outcome.errorClass == "SystemExit") {
    std::fprintf(stderr, "axo_run: stopped\n");
    return 0;
  }
  if (outcome.failed) {
    // An exception with an empty message (checked arithmetic) is told by its class alone.
    std::fprintf(stderr, "%s%s%s (line %d)\n", outcome.errorClass.c_str(), outcome.errorText.empty() ? "" : ": ",
                 outcome.errorText.c_str(), outcome.errorLine);
    return 1;
  }
  return 0;
}
