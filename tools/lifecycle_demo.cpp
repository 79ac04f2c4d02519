// tools/lifecycle_demo.cpp — runs the start and stop sequence of a program's main thread with
// three modules and prints the order in which they start and stop.
#include <cstdio>
#include <memory>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Registers three callbacks whose names and dependencies form a chain, runs startup and then
// shutdown, and lets each callback print a line when it is called, so the output shows the order
// chosen.
void report(bool start, const char* text, EPA_LifeCycleFunction) {
  // "stop " carries a trailing space to match the five letters of "start", so the texts line up in
  // one column.
  std::printf("  %s %s\n", start ? "start" : "stop ", text);
}
void storage(bool start, const char* text, EPA_LifeCycleFunction f) { report(start, text, f); }
void registry(bool start, const char* text, EPA_LifeCycleFunction f) { report(start, text, f); }
void scanner(bool start, const char* text, EPA_LifeCycleFunction f) { report(start, text, f); }
}  // namespace

int main(int argc, char** argv) {
  XPK_EditionKind edition = XPK_EditionKind::server;
  // Without an argument the test short-circuits and the server edition stays; a name that does not
  // parse ends with status 2.
  if (argc > 1 && !XPK_ParseEdition(argv[1], &edition)) {
    std::fprintf(stderr, "usage: %s [server|agent|remote_scanner]\n", argv[0]);
    return 2;
  }
  XPK_SetEdition(edition);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  // The || runs XPK_InitGlobals only once the working directory is set; either failure exits with
  // 1.
  if (!XPK_SetWorkingDirectory() || !XPK_InitGlobals()) return 1;
  XPK_InitProcess();
  std::printf("edition %s\n", XPK_EditionName(edition));
  try {
    EPA_LifeCycle_BeginRegistration();
    // Registered in reverse of the dependencies, scanner first and storage last, so call order
    // alone would not put storage before the modules that name it.
    EPA_LifeCycle_Register(scanner, "registry,storage", "scanner", "scanner (needs registry, storage)");
    EPA_LifeCycle_Register(registry, "storage", "registry", "registry (needs storage)");
    EPA_LifeCycle_Register(storage, nullptr, "storage", "storage");
    std::printf("starting:\n");
    EPA_LifeCycleControl::startup();
    std::printf("stopping:\n");
    EPA_LifeCycleControl::shutdown();
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    return 1;
  }
  // Destroys the thread record here, after shutdown has returned; on the early returns the
  // unique_ptr does it.
  record.reset();
  return 0;
}
