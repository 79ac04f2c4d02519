// src/ipw/ipw_pops.h — "ipw.pops": the POP3 mailbox client as a plain wrapper (88 members). No event reaches a script.
#pragma once
#include "netkit/nk_pop.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwPOPSType[] = "IPW_POPS";

class POPS : public IPW_Component {
 public:
  explicit POPS(const netkit::Library& library = kPOPSLibrary) : IPW_Component(library) {}
};

class IPW_POPS : public IPW_Plain<POPS> {
 public:
  explicit IPW_POPS(const netkit::Library& library = kPOPSLibrary) : IPW_Plain<POPS>(kIpwPOPSType, library) {}
};

void IPW_POPS_Register();
