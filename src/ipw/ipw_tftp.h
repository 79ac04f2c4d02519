// src/ipw/ipw_tftp.h — "ipw.tftp": the TFTP client as a plain wrapper (24 members). No event
// reaches a script.
#pragma once
#include "netkit/nk_tftp.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwTftpType[] = "IPW_TFTP";

class TFTP : public IPW_Component {
 public:
  explicit TFTP(const netkit::Library& library = kTFTPLibrary) : IPW_Component(library) {}
};

class IPW_TFTP : public IPW_Plain<TFTP> {
 public:
  explicit IPW_TFTP(const netkit::Library& library = kTFTPLibrary) : IPW_Plain<TFTP>(kIpwTftpType, library) {}
};

void IPW_TFTP_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_TFTP_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_TFTP_Register();
