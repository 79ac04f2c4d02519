// src/ipw/ipw_http.h — "ipw.http" and "ipw.https": the web clients as plain wrappers. No event
// reaches a script. The named lifecycle module "ipw.curl" sets libcurl up before any client
// exists and tears it down after the last module stopped.
#pragma once
#include "netkit/web/nk_http.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwHttpType[] = "IPW_HTTP";
inline constexpr char kIpwHttpsType[] = "IPW_HTTPS";

class HTTP : public IPW_Component {
 public:
  explicit HTTP(const netkit::Library& library = kHTTPLibrary) : IPW_Component(library) {}
};
class HTTPS : public IPW_Component {
 public:
  explicit HTTPS(const netkit::Library& library = kHTTPSLibrary) : IPW_Component(library) {}
};

class IPW_HTTP : public IPW_Plain<HTTP> {
 public:
  explicit IPW_HTTP(const netkit::Library& library = kHTTPLibrary) : IPW_Plain<HTTP>(kIpwHttpType, library) {}
};
class IPW_HTTPS : public IPW_Plain<HTTPS> {
 public:
  explicit IPW_HTTPS(const netkit::Library& library = kHTTPSLibrary) : IPW_Plain<HTTPS>(kIpwHttpsType, library) {}
};

void IPW_HTTP_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_HTTPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_HTTP_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_HTTPS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! "ipw.curl": curl_global_init at start, curl_global_cleanup at stop.
void IPW_Curl_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers "ipw.curl" and the module.
void IPW_HTTP_Register();
void IPW_HTTPS_Register();
