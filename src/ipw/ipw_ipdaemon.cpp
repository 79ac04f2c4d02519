// src/ipw/ipw_ipdaemon.cpp — the daemon module's function and registration.
#include "src/ipw/ipw_ipdaemon.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Links the daemon wrapper to scripts in three steps: the registrar records the lifecycle
// callback, the callback offers create at start, and create checks its arguments and allocates.
void IPW_IPDaemon_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_IPDaemon();
}

void IPW_IPDaemon_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ipdaemon", "create", IPW_IPDaemon_Create);
}

void IPW_IPDaemon_Register() { EPA_LifeCycle_Register(IPW_IPDaemon_Lifecycle, nullptr, nullptr); }
