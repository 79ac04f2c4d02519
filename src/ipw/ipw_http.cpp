// src/ipw/ipw_http.cpp — the web client modules' functions and registration.
#include "src/ipw/ipw_http.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// curl counts its global inits, so each module may bring its own record.
void ipwRegisterCurl() { EPA_LifeCycle_Register(IPW_Curl_Lifecycle, nullptr, "ipw.curl"); }
}  // namespace

// An init has to be matched by a cleanup, so this callback acts at stop as well as at start, while
// the two module callbacks below act only at start.
void IPW_Curl_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) netkit::httpGlobalInit();
  else netkit::httpGlobalCleanup();
}

void IPW_HTTP_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // The check runs before the allocation, so if it throws, no wrapper has been built and result is
  // unchanged.
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_HTTP();
}

void IPW_HTTPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_HTTPS();
}

void IPW_HTTP_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.http", "create", IPW_HTTP_Create);
}

void IPW_HTTPS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.https", "create", IPW_HTTPS_Create);
}

void IPW_HTTP_Register() {
  // The curl record goes in ahead of the module's own record, in keeping with the rule that
  // libcurl is ready before a client exists. IPW_HTTPS_Register keeps the same order.
  ipwRegisterCurl();
  EPA_LifeCycle_Register(IPW_HTTP_Lifecycle, nullptr, nullptr);
}

void IPW_HTTPS_Register() {
  ipwRegisterCurl();
  EPA_LifeCycle_Register(IPW_HTTPS_Lifecycle, nullptr, nullptr);
}
