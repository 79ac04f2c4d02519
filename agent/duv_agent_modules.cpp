// agent/duv_agent_modules.cpp — the agent's registration list.
#include "agent/duv_agent.h"
#include "src/duv/duv_storagescan.h"
#include "agent/duv_tray.h"

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_namedlock.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_threadmanager.h"
// The web server.
#include "xpl/web/web_server.h"

// The compiled script files (res/agent, res/common), in their generated .cxx files.
void lifecycleStub_agent_main();
void lifecycleStub_agent_startup();
void lifecycleStub_agent_interfaces();
void lifecycleStub_common_format();
void lifecycleStub_common_gadget();
void lifecycleStub_common_grid();
void lifecycleStub_common_shared();
void lifecycleStub_common_skins();
void lifecycleStub_common_system();
void lifecycleStub_common_tree();
void lifecycleStub_common_graph();

namespace {
void agentInterpreterRegistrar() { EPA_LifeCycle_Register(AXO_Interpreter_LifeCycle, nullptr, "AXO_Interpreter"); }
}  // namespace

std::vector<EPA_LifeCycleRegistrar> registerAgentScriptModules() {
  // The kernel's process initialisation (pools, locks, the stop signals) runs before the list.
  return {
      EPA_Resources_RegisterLifecycle,
      EPA_String_Register,
      EPA_ThreadManager::registerLifecycle,
      EPA_ThreadShutdown::registerLifecycle,
      EPA_Socket::registerLifecycle,
      EPA_Pulse::registerLifecycle,
      EPA_FileSystem::registerLifecycle,
      EPA_InMemoryFile::registerLifecycle,
      EPA_NamedLock_RegisterLifecycle,
      // ORDER AGENT-MODULES: the web server comes here with its module.
      // The web server (created empty; startAgentWebServer listens).
      WebServer::registerLifecycle,
      // End of the web server.
      agentInterpreterRegistrar,
      AXO_Module::registerLifecycle,
      AXO_Globals::registerLifecycle,
      AXO_ThreadPool::registerLifecycle,
      AXO_ThreadPool::registerTypeLifecycle,
      AXO_ThreadPool::registerClockPulse,
      DUV_StorageScanType::registerLifecycle,
      // The tray's script module "axo.ui".
      AXO_UserInterface::registerLifecycle,
      // End of the tray's module.
      // ORDER AGENT-MODULES: the table-file codec families come here with their modules.
      lifecycleStub_agent_main,
      lifecycleStub_agent_startup,
      lifecycleStub_agent_interfaces,
      lifecycleStub_common_format,
      lifecycleStub_common_gadget,
      lifecycleStub_common_grid,
      lifecycleStub_common_shared,
      lifecycleStub_common_skins,
      lifecycleStub_common_system,
      lifecycleStub_common_tree,
      lifecycleStub_common_graph,
  };
}
