// src/ipw/ipw_imaps.h — "ipw.imaps": the IMAP4rev1 client as a plain wrapper (152 members). No
// event reaches a script.
#pragma once
#include "netkit/nk_imap.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwIMAPSType[] = "IPW_IMAPS";

class IMAPS : public IPW_Component {
 public:
  explicit IMAPS(const netkit::Library& library = kIMAPSLibrary) : IPW_Component(library) {}
};

class IPW_IMAPS : public IPW_Plain<IMAPS> {
 public:
  explicit IPW_IMAPS(const netkit::Library& library = kIMAPSLibrary) : IPW_Plain<IMAPS>(kIpwIMAPSType, library) {}
};

void IPW_IMAPS_Register();
