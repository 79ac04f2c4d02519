// xpl/axo/modules/axo_scripthost.cpp — the script host's registration list.
#include "xpl/axo/modules/axo_scripthost.h"

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_ifilestream.h"
#include "xpl/axo/modules/axo_linebuffer.h"
#include "xpl/axo/modules/axo_loadpath.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/modules/axo_socket.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/modules/axo_tokenizertype.h"
#include "xpl/epa/epa_namedlock.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_edition.h"

std::vector<EPA_LifeCycleRegistrar> AXO_ScriptHost_Modules() {
  // Resources first: the named modules without dependencies start in this order.
  std::vector<EPA_LifeCycleRegistrar> modules = {
      EPA_Resources_RegisterLifecycle,
      EPA_ThreadShutdown::registerLifecycle,
      EPA_ThreadManager::registerLifecycle,
      EPA_Pulse::registerLifecycle,
      AXO_Globals::registerLifecycle,
      AXO_Module::registerLifecycle,
      AXO_RE_RegisterLifecycle,
      AXO_Lua_RegisterLifecycle,
      AXO_Socket_RegisterLifecycle,
      AXO_TokenizerType_RegisterLifecycle,
      AXO_IFileStream_RegisterLifecycle,
      AXO_LineBuffer_RegisterLifecycle,
      AXO_Thread::registerLifecycle,
      AXO_ThreadQueue::registerPulseLifecycle,
      AXO_Logger::registerLifecycle,
  };
  // The agent and the remote scanner reach the disk through one service and lock named resources.
  if (XPK_IsLaterRevision()) {
    modules.push_back(AXO_FileSystem_RegisterLifecycle);
    modules.push_back(EPA_NamedLock_RegisterLifecycle);
  }
  return modules;
}
