// xpl/epa/epa_program.cpp — the shared start and stop sequence.
#include "xpl/epa/epa_program.h"

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_threadglobal.h"

void EPA_Program_Start(const EPA_LifeCycleRegistrar* registrars, size_t count) {
  for (size_t i = 0; i < count; ++i) registrars[i]();
  EPA_LifeCycleControl::startup();
  if (EPA_ThreadManager::instance() != nullptr) EPA_LifeCycleControl::releaseThreads(false);
}

void EPA_Program_StartGateClosed(const EPA_LifeCycleRegistrar* registrars, size_t count) {
  for (size_t i = 0; i < count; ++i) registrars[i]();
  EPA_LifeCycleControl::startup();
}

void EPA_Program_Stop() {
  XPK_RunShutdownFunctions();
  // Workers end before the modules they run on stop.
  if (EPA_ThreadManager::instance() != nullptr) EPA_ThreadManager::stopAll();
  EPA_LifeCycleControl::shutdown();
}
