// src/ipw/ipw_tftp.cpp — the TFTP module's function and registration.
#include "src/ipw/ipw_tftp.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Offers scripts a create function, at lifecycle start, that takes no arguments and answers a new
// TFTP wrapper; members and dispatch come from IPW_Plain.
void IPW_TFTP_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_TFTP();
}

void IPW_TFTP_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.tftp", "create", IPW_TFTP_Create);
}

void IPW_TFTP_Register() { EPA_LifeCycle_Register(IPW_TFTP_Lifecycle, nullptr, nullptr); }
