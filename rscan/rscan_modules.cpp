// rscan/rscan_modules.cpp — the remote scanner's registration list.
#include "rscan/rscan.h"
#include "src/duv/duv_storagescan.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_namedlock.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_threadmanager.h"

// The wizard's script file (res/rscan), in its generated .cxx files.
void registerScripts_tfscan_main(bool starting, const char* text, EPA_LifeCycleFunction function);
void registerScripts_tfscan_pages(bool starting, const char* text, EPA_LifeCycleFunction function);

namespace {
void rscanInterpreterRegistrar() { EPA_LifeCycle_Register(AXO_Interpreter_LifeCycle, nullptr, "AXO_Interpreter"); }

// One lifecycle record for the whole script file; it starts after the module registry (it is last).
void rscanWizardScripts(bool starting, const char* text, EPA_LifeCycleFunction function) {
  registerScripts_tfscan_main(starting, text, function);
  registerScripts_tfscan_pages(starting, text, function);
}
void rscanWizardRegistrar() { EPA_LifeCycle_Register(rscanWizardScripts, nullptr, nullptr); }
}  // namespace

std::vector<EPA_LifeCycleRegistrar> RegisterNativeModules() {
  // The kernel's process initialisation (pools, locks, the stop signals) runs before the list.
  return {
      EPA_String_Register,
      EPA_ThreadManager::registerLifecycle,
      EPA_ThreadShutdown::registerLifecycle,
      EPA_Socket::registerLifecycle,
      EPA_Pulse::registerLifecycle,
      EPA_InMemoryFile::registerLifecycle,
      EPA_NamedLock_RegisterLifecycle,
      EPA_FileSystem::registerLifecycle,
      rscanInterpreterRegistrar,
      AXO_Module::registerLifecycle,
      AXO_Globals::registerLifecycle,
      AXO_ThreadPool::registerLifecycle,
      AXO_ThreadPool::registerTypeLifecycle,
      AXO_ThreadPool::registerClockPulse,
      // ORDER RSCAN-MODULES: the scan-table field codecs come here with their issue.
      DUV_StorageScanType::registerLifecycle,
      // The wizard's compiled-in script file.
      rscanWizardRegistrar,
      // End of the wizard's script file.
  };
}
