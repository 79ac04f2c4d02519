// xpl/epa/epa_lifecycle.cpp — lifecycle registry, ordered start and stop.
#include "xpl/epa/epa_lifecycle.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>

#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Registers the program's modules, starts them in dependency order and stops them in reverse.
// Registration fills a fixed array before the start. A start runs the named modules without
// dependencies, then passes over those with a list until their dependencies have started, then the
// unnamed ones, then those marked "*". Each start is noted in one order list, which a stop empties
// from its end. EPA_LifeCycleControl wraps this for the process: startup, then releaseThreads,
// which needs a gate opener set beforehand, then shutdown.
constexpr const char kEpaLifecycleSource[] = "epa_lifecycle";

// The strings are kept as pointers, not copied, so they must outlive the registry. Null
// dependencies mean none; "*" puts the module in the last group to start.
struct Record {
  EPA_LifeCycleInit init;
  const char* dependencies;
  const char* name;
  const char* text;
  EPA_LifeCycleFunction function;
};

// Registration and start run on the main thread before other threads exist: no lock.
Record g_records[kEpaLifeCycleMaxRecords];
int g_count = 0;
int g_startedOrder[kEpaLifeCycleMaxRecords];  // record indexes in start order
int g_startedCount = 0;
bool g_started[kEpaLifeCycleMaxRecords];

std::atomic<void (*)()> g_gateOpener{nullptr};
std::atomic<void (*)()> g_cacheReleaser{nullptr};

void startRecord(int index) {
  // Noted before init runs, so a module whose start raises is still called by a later stop and
  // must cope with that.
  g_startedOrder[g_startedCount++] = index;
  g_started[index] = true;
  const Record& r = g_records[index];
  r.init(true, r.text, r.function);
}

// The index of the last record named `name`, or -1.
int findNamed(const std::string& name) {
  // Searching from the end lets a later registration take a name over from an earlier one.
  for (int i = g_count - 1; i >= 0; --i)
    if (g_records[i].name != nullptr && name == g_records[i].name) return i;
  return -1;
}

bool isStar(const char* deps) { return deps != nullptr && std::strcmp(deps, "*") == 0; }

[[noreturn]] void raiseSystem(int line, const char* show) { throw XPK_Exception(kEpaLifecycleSource, line, "SystemError", "", show); }

// One visit of a pass: starts the module when all its dependencies have started; true when
// something it depends on is still waiting.
bool visit(int index) {
  const Record& r = g_records[index];
  std::string deps(r.dependencies);
  if (deps.size() > kEpaLifeCycleMaxDependencyChars) deps.resize(kEpaLifeCycleMaxDependencyChars);
  bool waiting = false;
  bool blocked = false;
  size_t pos = 0;
  for (;;) {
    // Names are matched exactly, spaces included. "A,B" gives "A" from 0, then "B" from 2, where
    // no further comma ends the loop. The walk goes on after an unstarted name, so a missing one
    // behind it is still reported.
    size_t comma = deps.find(',', pos);
    std::string dep = deps.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int found = findNamed(dep);
    if (found < 0) {
      XPK_Trace trace;
      XPK_ThreadGlobal::traceString("module", r.name != nullptr ? r.name : "?");
      XPK_ThreadGlobal::traceString("other", dep.c_str());
      throw XPK_Exception(kEpaLifecycleSource, __LINE__, "SystemError", "module,other",
                          XPK_EditionText("Module '$module' depends on missing module '$other'",
                                          "Module '%(module)s' depends on missing module '%(other)s'"));
    }
    // A module waiting for a "*" module is no cycle: the passes never start it, and the final
    // check reports it as left unstarted.
    if (!g_started[found]) {
      if (isStar(g_records[found].dependencies))
        blocked = true;
      else
        waiting = true;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (!waiting && !blocked) startRecord(index);
  return waiting;
}
}  // namespace

int EPA_LifeCycle_Register(EPA_LifeCycleInit init, const char* dependencies, const char* name, const char* text,
                           EPA_LifeCycleFunction function) {
  if (g_count >= kEpaLifeCycleMaxRecords) throw XPK_AssertException(kEpaLifecycleSource, __LINE__);
  if (XPK_IsLaterRevision()) {
    for (int i = 0; i < g_count; ++i)
      if (g_records[i].init == init) raiseSystem(__LINE__, "Duplicate lifecycle records");
  }
  g_records[g_count] = Record{init, dependencies, name, text, function};
  return ++g_count;
}

void EPA_LifeCycle_BeginRegistration() {}

void EPA_LifeCycle_Run(bool start) {
  if (!start) {
    std::optional<XPK_Exception> first;
    while (g_startedCount > 0) {
      // The count drops before the call, so a module that raises is not stopped twice. The
      // remaining modules still get their stop before the first failure is raised again.
      const Record& r = g_records[g_startedOrder[--g_startedCount]];
      try {
        r.init(false, r.text, r.function);
      } catch (const XPK_Exception& e) {
        if (!first) first = e;
      }
    }
    if (first) throw *first;
    return;
  }

  for (int i = 0; i < g_count; ++i) g_started[i] = false;
  g_startedCount = 0;

  for (int i = 0; i < g_count; ++i)
    if (g_records[i].dependencies == nullptr && g_records[i].name != nullptr) startRecord(i);

  bool waiting = false;
  // One pass per record is enough for any order of registration. With C needing B and B needing A,
  // registered as C, B, A: A has started above, pass 1 finds C waiting and starts B, pass 2 starts
  // C. Only the last pass's answer counts.
  for (int pass = 0; pass < g_count; ++pass) {
    waiting = false;
    for (int i = 0; i < g_count; ++i) {
      const Record& r = g_records[i];
      if (g_started[i] || r.dependencies == nullptr || isStar(r.dependencies)) continue;
      if (visit(i)) waiting = true;
    }
  }
  if (waiting) raiseSystem(__LINE__, "Cyclic module dependency");

  for (int i = 0; i < g_count; ++i)
    if (g_records[i].dependencies == nullptr && g_records[i].name == nullptr) startRecord(i);
  // Started last and so stopped first, while the modules outside this group still run.
  for (int i = 0; i < g_count; ++i)
    if (isStar(g_records[i].dependencies)) startRecord(i);

  for (int i = 0; i < g_count; ++i)
    if (!g_started[i]) raiseSystem(__LINE__, "All modules were not initiliazed");
}

int EPA_LifeCycle_Count() { return g_count; }

std::vector<std::string> EPA_LifeCycle_StartedNames() {
  std::vector<std::string> names;
  for (int i = 0; i < g_startedCount; ++i) {
    const char* n = g_records[g_startedOrder[i]].name;
    names.emplace_back(n != nullptr ? n : "?");
  }
  return names;
}

std::vector<EPA_LifeCycleInit> EPA_LifeCycle_StartedInits() {
  std::vector<EPA_LifeCycleInit> inits;
  for (int i = 0; i < g_startedCount; ++i) inits.push_back(g_records[g_startedOrder[i]].init);
  return inits;
}

void EPA_LifeCycle_SetGateOpener(void (*opener)()) { g_gateOpener.store(opener); }
void EPA_LifeCycle_SetCacheReleaser(void (*releaser)()) { g_cacheReleaser.store(releaser); }

// The old records stay in the array beyond the count; the next start clears the started flags.
void EPA_LifeCycle_Testing_Reset() {
  g_count = 0;
  g_startedCount = 0;
}

// ---- Control ------------------------------------------------------------------------------------

void EPA_LifeCycleControl::startup() { EPA_LifeCycle_Run(true); }

namespace {
void releaseWaiter(void* semaphore) { static_cast<XPK_Semaphore*>(semaphore)->release(1); }
}  // namespace

void EPA_LifeCycleControl::releaseThreads(bool wait) {
  if (auto releaser = g_cacheReleaser.load()) releaser();
  auto opener = g_gateOpener.load();
  if (opener == nullptr) throw XPK_AssertException("epa_threadmanager", __LINE__);
  opener();
  if (wait && XPK_IsLaterRevision() && XPK_IsRunning()) {
    // Process-lived: the shutdown function may fire after this wait has already seen the stop.
    static XPK_Semaphore stopped;
    XPK_AddShutdownFunction(releaseWaiter, &stopped);
    // A stop that came between the check and the registration never calls us: look again.
    while (XPK_IsRunning() && !stopped.waitFor(250)) {
    }
  }
}

// The order matters: the shutdown functions come first and wake a thread waiting in
// releaseThreads, the handlers run while the modules are still started, and the modules stop last.
// An XPK_Exception from a handler or a module is logged and not passed on.
void EPA_LifeCycleControl::shutdown() {
  XPK_RunShutdownFunctions();
  while (EPA_ShutdownHandler* h = EPA_ShutdownHandler::first()) {
    try {
      h->shutdown();
    } catch (const XPK_Exception& e) {
      plat::systemLog(3, std::string("shutdown handler failed: ") + e.getType() + ": " + e.describe());
      // The failed handler stays linked, so first() could answer it again without end; leaving the
      // loop avoids that and goes on to the modules.
      break;
    }
    h->unlink();
    delete h;
  }
  try {
    EPA_LifeCycle_Run(false);
  } catch (const XPK_Exception& e) {
    plat::systemLog(3, std::string("module stop failed: ") + e.getType() + ": " + e.describe());
  }
}
