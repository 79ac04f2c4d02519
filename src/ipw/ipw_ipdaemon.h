// src/ipw/ipw_ipdaemon.h — "ipw.ipdaemon": the TCP daemon as a plain wrapper. No event reaches a
// script (connections are accepted as the component proposes); scripts poll the properties.
#pragma once
#include "src/ipw/ipw_components.h"

inline constexpr char kIpwIPDaemonType[] = "IPW_IPDaemon";

class IPW_IPDaemon : public IPW_Plain<IPDaemon> {
 public:
  explicit IPW_IPDaemon(const netkit::Library& library = kIPDaemonLibrary)
      : IPW_Plain<IPDaemon>(kIpwIPDaemonType, library) {}
};

void IPW_IPDaemon_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_IPDaemon_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_IPDaemon_Register();
