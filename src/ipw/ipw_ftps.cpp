// src/ipw/ipw_ftps.cpp — the FTPS module's function and registration.
#include "src/ipw/ipw_ftps.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Registration hands over a lifecycle callback, the callback offers scripts a create function at
// start, and a call of that function checks its arguments before it allocates the wrapper.
void IPW_FTPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_FTPS();
}

void IPW_FTPS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ftps", "create", IPW_FTPS_Create);
}

void IPW_FTPS_Register() { EPA_LifeCycle_Register(IPW_FTPS_Lifecycle, nullptr, nullptr); }
