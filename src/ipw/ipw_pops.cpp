// src/ipw/ipw_pops.cpp — the "ipw.pops" module's function and registration.
#include "src/ipw/ipw_pops.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Offers scripts a create function that takes no arguments and gives back a new mailbox client;
// the offer is made when the registered lifecycle callback runs with start set.
void popsModuleCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_POPS();
}
void popsModuleLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.pops", "create", popsModuleCreate);
}
}  // namespace

void IPW_POPS_Register() { EPA_LifeCycle_Register(popsModuleLifecycle, nullptr, nullptr); }
