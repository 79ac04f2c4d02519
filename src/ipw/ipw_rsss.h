// src/ipw/ipw_rsss.h — "ipw.rsss": the RSS feed client as a plain wrapper (187 members). No event
// reaches a script.
#pragma once
#include "netkit/web/nk_rss.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwRsssType[] = "IPW_RSSS";

class RSSS : public IPW_Component {
 public:
  explicit RSSS(const netkit::Library& library = kRSSSLibrary) : IPW_Component(library) {}
};

class IPW_RSSS : public IPW_Plain<RSSS> {
 public:
  explicit IPW_RSSS(const netkit::Library& library = kRSSSLibrary) : IPW_Plain<RSSS>(kIpwRsssType, library) {}
};

void IPW_RSSS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_RSSS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers "ipw.curl" and the module.
void IPW_RSSS_Register();
