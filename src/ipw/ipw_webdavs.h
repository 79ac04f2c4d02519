// src/ipw/ipw_webdavs.h — "ipw.webdavs": the WebDAV client as a plain wrapper (141 members). No event
// reaches a script.
#pragma once
#include "netkit/web/nk_webdav.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwWebDavsType[] = "IPW_WebDAVS";

class WebDAVS : public IPW_Component {
 public:
  explicit WebDAVS(const netkit::Library& library = kWebDAVSLibrary) : IPW_Component(library) {}
};

class IPW_WebDAVS : public IPW_Plain<WebDAVS> {
 public:
  explicit IPW_WebDAVS(const netkit::Library& library = kWebDAVSLibrary) : IPW_Plain<WebDAVS>(kIpwWebDavsType, library) {}
};

void IPW_WebDAVS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_WebDAVS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers "ipw.curl" and the module.
void IPW_WebDAVS_Register();
