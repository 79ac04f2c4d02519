// src/ipw/ipw_soaps.h — "ipw.soaps": the SOAP client as a plain wrapper (148 members). No event
// reaches a script.
#pragma once
#include "netkit/web/nk_soap.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwSoapsType[] = "IPW_SOAPS";

class SOAPS : public IPW_Component {
 public:
  explicit SOAPS(const netkit::Library& library = kSOAPSLibrary) : IPW_Component(library) {}
};

class IPW_SOAPS : public IPW_Plain<SOAPS> {
 public:
  explicit IPW_SOAPS(const netkit::Library& library = kSOAPSLibrary) : IPW_Plain<SOAPS>(kIpwSoapsType, library) {}
};

void IPW_SOAPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_SOAPS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers "ipw.curl" and the module.
void IPW_SOAPS_Register();
