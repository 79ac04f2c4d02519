// xpl/epa/epa_lifecycle.h — the lifecycle registry and the process start and stop sequence.
//
// Every module registers an init function with the names of the modules it depends on. Start
// calls the init functions in dependency order: named modules without dependencies (registration
// order), then passes that start every module whose dependencies have all started, then the
// unnamed modules without dependencies, last those depending on "*". Stop calls the same
// functions with the stop flag in exactly the reverse of the start order.
//
// Texts and functions passed at registration are not copied: pass constants.
#pragma once
#include <string>
#include <vector>

//! The opaque function argument handed back to an init function (the report engine registers its
//! native report functions this way).
using EPA_LifeCycleFunction = void (*)();

//! init(start flag, text argument, function argument).
using EPA_LifeCycleInit = void (*)(bool start, const char* text, EPA_LifeCycleFunction function);

inline constexpr int kEpaLifeCycleMaxRecords = 200;
inline constexpr size_t kEpaLifeCycleMaxDependencyChars = 255;

//! Appends a record; returns the new count. A full table raises XPK_AssertException; in the agent
//! and the remote scanner an init function already registered raises "SystemError" "Duplicate
//! lifecycle records". `dependencies` is null, "*" or comma-separated module names.
int EPA_LifeCycle_Register(EPA_LifeCycleInit init, const char* dependencies, const char* name,
                           const char* text = nullptr, EPA_LifeCycleFunction function = nullptr);

//! Marks the start of the explicit registration list of the agent and the remote scanner.
void EPA_LifeCycle_BeginRegistration();

//! true: starts every registered module, raising "SystemError" for a missing or cyclic dependency
//! or a module left unstarted; an init that raises stops the start there. false: stops every
//! started module in reverse order; a module that raises does not keep the others from stopping,
//! and the first exception is raised again once all have been called.
void EPA_LifeCycle_Run(bool start);

//! Number of registered records.
int EPA_LifeCycle_Count();

//! Names of the started modules in start order ("?" for unnamed ones).
std::vector<std::string> EPA_LifeCycle_StartedNames();

//! Init functions of the started modules in start order (tells unnamed modules apart).
std::vector<EPA_LifeCycleInit> EPA_LifeCycle_StartedInits();

//! Sets the function that opens the thread manager's start gate (the thread manager installs it
//! when it starts, and clears it with null when it stops).
void EPA_LifeCycle_SetGateOpener(void (*opener)());

//! Sets the function that returns the calling thread's pool caches (installed by the pools).
void EPA_LifeCycle_SetCacheReleaser(void (*releaser)());

class EPA_LifeCycleControl {
 public:
  //! EPA_LifeCycle_Run(true).
  static void startup();
  //! Start-up is complete: returns the main thread's pool caches and opens the start gate. Without
  //! a thread manager raises XPK_AssertException. With `wait` set (later revision) and the process
  //! still running, then blocks until a process shutdown function fires.
  static void releaseThreads(bool wait = false);
  //! The ordered stop: shutdown functions, the process shutdown list, the running flag, the
  //! modules in reverse order (an exception there is logged and swallowed).
  static void shutdown();
};

// ---- Test support -------------------------------------------------------------------------------
//! Forgets every record and the started list.
void EPA_LifeCycle_Testing_Reset();
