// src/ipw/ipw_snpps.cpp — the "ipw.snpps" module's function and registration.
#include "src/ipw/ipw_snpps.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Offers scripts a create function that takes no arguments and makes a separate pager client per
// call. The offer is made when the lifecycle starts; its stop does nothing.
void snppsModuleCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_SNPPS();
}
void snppsModuleLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.snpps", "create", snppsModuleCreate);
}
}  // namespace

void IPW_SNPPS_Register() { EPA_LifeCycle_Register(snppsModuleLifecycle, nullptr, nullptr); }
