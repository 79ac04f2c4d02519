// src/ipw/ipw_webdavs.cpp — the WebDAV module's function and registration.
#include "src/ipw/ipw_webdavs.h"

#include "src/ipw/ipw_http.h"
#include "xpl/axo/lang/axo_modulehook.h"

// Offers scripts a create function for the WebDAV wrapper, and registers the curl module's
// lifecycle along with its own.
void IPW_WebDAVS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_WebDAVS();
}

void IPW_WebDAVS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.webdavs", "create", IPW_WebDAVS_Create);
}

void IPW_WebDAVS_Register() {
  // The curl entry goes in first and under its own name; the WebDAV entry passes none.
  EPA_LifeCycle_Register(IPW_Curl_Lifecycle, nullptr, "ipw.curl");
  EPA_LifeCycle_Register(IPW_WebDAVS_Lifecycle, nullptr, nullptr);
}
