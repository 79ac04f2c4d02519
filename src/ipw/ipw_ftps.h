// src/ipw/ipw_ftps.h — "ipw.ftps": the FTP client with TLS as a plain wrapper (87 members). No
// event reaches a script.
#pragma once
#include "netkit/nk_ftps.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwFtpsType[] = "IPW_FTPS";

class FTPS : public IPW_Component {
 public:
  explicit FTPS(const netkit::Library& library = kFTPSLibrary) : IPW_Component(library) {}
};

class IPW_FTPS : public IPW_Plain<FTPS> {
 public:
  explicit IPW_FTPS(const netkit::Library& library = kFTPSLibrary) : IPW_Plain<FTPS>(kIpwFtpsType, library) {}
};

void IPW_FTPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_FTPS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_FTPS_Register();
