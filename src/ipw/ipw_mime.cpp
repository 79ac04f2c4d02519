// src/ipw/ipw_mime.cpp — the MIME module's function and registration.
#include "src/ipw/ipw_mime.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Makes the MIME wrapper available to scripts: the registrar records the callback, the callback
// offers create at start, and create checks its arguments and then allocates.
void mimeModuleCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_MIME();
}
void mimeModuleLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.mime", "create", mimeModuleCreate);
}
}  // namespace

void IPW_MIME_Register() { EPA_LifeCycle_Register(mimeModuleLifecycle, nullptr, nullptr); }
