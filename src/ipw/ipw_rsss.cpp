// src/ipw/ipw_rsss.cpp — the RSS module's function and registration.
#include "src/ipw/ipw_rsss.h"

#include "src/ipw/ipw_http.h"
#include "xpl/axo/lang/axo_modulehook.h"

// Offers scripts a create function for a new feed client, made when the lifecycle callback runs
// with start set; registration also enters the curl module's lifecycle, ahead of this one.
void IPW_RSSS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_RSSS();
}

void IPW_RSSS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.rsss", "create", IPW_RSSS_Create);
}

void IPW_RSSS_Register() {
  EPA_LifeCycle_Register(IPW_Curl_Lifecycle, nullptr, "ipw.curl");
  EPA_LifeCycle_Register(IPW_RSSS_Lifecycle, nullptr, nullptr);
}
