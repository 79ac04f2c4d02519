// src/ipw/ipw_imaps.cpp — the "ipw.imaps" module's function and registration.
#include "src/ipw/ipw_imaps.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Registration passes on the lifecycle callback, which at start offers scripts the create
// function; that function checks its arguments first and then puts a new wrapper into result.
void imapsModuleCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_IMAPS();
}
void imapsModuleLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.imaps", "create", imapsModuleCreate);
}
}  // namespace

void IPW_IMAPS_Register() { EPA_LifeCycle_Register(imapsModuleLifecycle, nullptr, nullptr); }
