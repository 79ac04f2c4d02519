// src/ipw/ipw_soaps.cpp — the SOAP module's function and registration.
#include "src/ipw/ipw_soaps.h"

#include "src/ipw/ipw_http.h"
#include "xpl/axo/lang/axo_modulehook.h"

// Offers scripts a create function that makes a new SOAP client per call. IPW_SOAPS_Register
// enters the curl lifecycle ahead of the module's own, which acts on start and ignores stop.
void IPW_SOAPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_SOAPS();
}

void IPW_SOAPS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.soaps", "create", IPW_SOAPS_Create);
}

void IPW_SOAPS_Register() {
  EPA_LifeCycle_Register(IPW_Curl_Lifecycle, nullptr, "ipw.curl");
  EPA_LifeCycle_Register(IPW_SOAPS_Lifecycle, nullptr, nullptr);
}
