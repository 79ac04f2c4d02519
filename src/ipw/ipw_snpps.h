// src/ipw/ipw_snpps.h — "ipw.snpps": the SNPP pager client as a plain wrapper (55 members). No event reaches a script.
#pragma once
#include "netkit/nk_snpp.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwSNPPSType[] = "IPW_SNPPS";

class SNPPS : public IPW_Component {
 public:
  explicit SNPPS(const netkit::Library& library = kSNPPSLibrary) : IPW_Component(library) {}
};

class IPW_SNPPS : public IPW_Plain<SNPPS> {
 public:
  explicit IPW_SNPPS(const netkit::Library& library = kSNPPSLibrary) : IPW_Plain<SNPPS>(kIpwSNPPSType, library) {}
};

void IPW_SNPPS_Register();
