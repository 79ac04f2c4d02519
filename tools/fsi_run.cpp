// tools/fsi_run.cpp — runs one report native the way the server's application scripts call it.
//   fsi_run [--db FILE | --null-sink] [--table NAME] [--cache N] [--scripts DIR] [--log]
//           [--dcursor] [--folders N] DOTTED COMMAND SOURCE OPTIONS
// SOURCE and OPTIONS are dictionary literals (read, never run). On a managed thread with its
// passport, a script creates the caller's Lua state, loads the reference Lua layer from DIR
// (default apps/server/fsi), sets its global "options" to OPTIONS and calls
// DOTTED.call(COMMAND, db, SOURCE, OPTIONS, lua=L) (with --dcursor also dcursor=db, the second
// callable of the duplicate report); the result and the last "progress" are printed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fsi/fsi_registry.h"
#include "tools/fsi/fsi_sqlitesink.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_program.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_pages.h"
#include "xpl/smf/smf_scripttypes.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// The program version (CMake project version 0.1).
constexpr int32_t kFsiRunVersionMajor = 0;
constexpr int32_t kFsiRunVersionMinor = 1;

struct FsiRunJob {
  std::string dotted, command, sourceText, optionsText, scripts;
  bool dcursor = false;
  AXO_Object db;
  AXO_ScriptOutcome outcome;
  XPK_Semaphore done;
  int64_t folders = 0;  //!< --folders N: "paths" becomes folders 1..N
};

bool fsiRunIsDotted(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return false;
  return true;
}

std::string fsiRunReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw XPK_Exception("fsi_run", __LINE__, "IOError", "", "cannot read the reference Lua layer");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void fsiRunWork(EPA_ThreadPassportImpl*, void* argument) {
  auto& job = *static_cast<FsiRunJob*>(argument);
  try {
    AXO_Object source, options, script, root, command;
    AXO_Object_FromText(job.sourceText, source, false, false);
    AXO_Object_FromText(job.optionsText, options, false, false);
    PyDict_SafeCast(source);
    PyDict_SafeCast(options);
    if (job.folders > 0) {
      // Folders 1..N by number: lists too long for a command line.
      AXO_Object paths;
      AXO_List_New(paths, static_cast<int32_t>(job.folders));
      for (int64_t n = 1; n <= job.folders; ++n) {
        AXO_Object entry, number;
        AXO_Dict_New(entry);
        AXO_Int_Set64(number, n);
        AXO_Dict_SetItem(entry, AXO_String_New("name"), number);
        AXO_List_Append(paths, entry);
      }
      AXO_Dict_SetItem(source, AXO_String_New("paths"), paths);
    }
    AXO_String_Set(script, fsiRunReadFile(job.scripts + "/api_call.lua"));
    AXO_String_Set(root, job.scripts);
    AXO_String_Set(command, job.command);
    AXO_Interpreter interpreter;
    interpreter.setGlobal("source", source);
    interpreter.setGlobal("options", options);
    interpreter.setGlobal("db", job.db);
    interpreter.setGlobal("api_source", script);
    interpreter.setGlobal("api_root", root);
    interpreter.setGlobal("command", command);
    const std::string text =
        "import axo.lua\n"
        "import " + job.dotted + "\n"
        "L = axo.lua.create(1)\n"
        "L.setglobal('fsi_script_root', api_root)\n"
        "L.compile(api_source)\n"
        "L.setglobal('options', options)\n"
        "result = " + job.dotted + ".call(command, db, source, options, lua=L" + (job.dcursor ? ", dcursor=db" : "") +
        ")\n"
        "print repr(result)\n";
    AXO_RunScript(interpreter, text, "fsi_run", job.outcome, true);
  } catch (const XPK_Exception& e) {
    job.outcome.failed = true;
    job.outcome.errorClass = e.getType();
    job.outcome.errorText = e.describe();
  }
  job.done.release();
}

void fsiRunThread(EPA_ThreadPassportImpl* passport) { EPA_RunManagedThread(passport, "fsi_run_%i", fsiRunWork, passport->startArgument()); }
}  // namespace

int main(int argc, char** argv) {
  // The report runs on one thread of its own: its heap is the process's, grown in large steps.
  plat::shareOneHeap();
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  std::string dbPath, table = "result", scripts = "apps/server/fsi";
  int64_t cache = 1, folders = 0;
  bool nullSink = false, printLog = false, dcursor = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--db" && i + 1 < argc) dbPath = argv[++i];
    else if (arg == "--table" && i + 1 < argc) table = argv[++i];
    else if (arg == "--cache" && i + 1 < argc) cache = std::atoll(argv[++i]);
    else if (arg == "--scripts" && i + 1 < argc) scripts = argv[++i];
    else if (arg == "--folders" && i + 1 < argc) folders = std::atoll(argv[++i]);
    else if (arg == "--null-sink") nullSink = true;
    else if (arg == "--log") printLog = true;
    else if (arg == "--dcursor") dcursor = true;
    else positional.push_back(arg);
  }
  if (positional.size() != 4 || (dbPath.empty() && !nullSink) || !fsiRunIsDotted(positional[0])) {
    std::fprintf(stderr,
                 "usage: fsi_run [--db FILE | --null-sink] [--table NAME] [--cache N] [--scripts DIR] [--log] [--dcursor] [--folders N] "
                 "DOTTED COMMAND SOURCE OPTIONS\n");
    return 2;
  }
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(SMF_ScriptTypes_RegisterLifecycle);
  modules.push_back(FSI_Registry_RegisterLifecycle);
  int status = 0;
  try {
    EPA_Program_Start(modules.data(), modules.size());
    // The server's version globals: the index caches carry them in their names.
    AXO_Object major, minor;
    AXO_Int_Set(major, kFsiRunVersionMajor);
    AXO_Int_Set(minor, kFsiRunVersionMinor);
    AXO_Globals::set("__version_major", major);
    AXO_Globals::set("__version_minor", minor);
    FsiRunJob job;
    job.dotted = positional[0];
    job.command = positional[1];
    job.sourceText = positional[2];
    job.optionsText = positional[3];
    job.scripts = scripts;
    job.dcursor = dcursor;
    job.folders = folders;
    FSI_SqliteSink* sink = nullptr;
    if (nullSink) job.db = AXO_Object(new FSI_NullSink);
    else job.db = AXO_Object(sink = new FSI_SqliteSink(dbPath, table, cache));
    EPA_ThreadManager::startThread(fsiRunThread, &job);
    job.done.wait();
    if (job.outcome.failed) {
      std::fprintf(stderr, "%s: %s\n", job.outcome.errorClass.c_str(), job.outcome.errorText.c_str());
      status = 1;
    }
    AXO_Object progress;
    std::string progressText = "None";
    if (AXO_Globals::getIfExists("progress", progress) && !progress.isEmpty()) AXO_Object_ToString(progress, progressText);
    std::printf("progress: %s\n", progressText.c_str());
    if (printLog && sink != nullptr)
      for (const std::string& line : sink->log()) std::printf("%s\n", line.c_str());
    job.db.reset();
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  EPA_Program_Stop();
  std::fflush(stdout);
  return status;
}
