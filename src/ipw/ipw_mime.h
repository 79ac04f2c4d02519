// src/ipw/ipw_mime.h — "ipw.mime": the MIME encoder and decoder as a plain wrapper (49 members).
#pragma once
#include "netkit/nk_mime.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwMIMEType[] = "IPW_MIME";

class MIME : public IPW_Component {
 public:
  explicit MIME(const netkit::Library& library = kMIMELibrary) : IPW_Component(library) {}
};

class IPW_MIME : public IPW_Plain<MIME> {
 public:
  explicit IPW_MIME(const netkit::Library& library = kMIMELibrary) : IPW_Plain<MIME>(kIpwMIMEType, library) {}
};

void IPW_MIME_Register();
