// src/ipw/ipw_dns.cpp — the resolver module's function, registration and event records.
#include "src/ipw/ipw_dns.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Turns the resolver component's raw event arrays into typed records for the virtual Fire methods,
// and offers scripts a function that creates the wrapper.
int DNS::dispatchEvent(int kind, int count, void** values, int*) {
  // An index past count reads as 0, or as an empty text in the lambda below, so a short array is
  // never overrun.
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  if (kind == 1) {
    DNSErrorEvent e{i(0), t(1), 0};
    return FireError(e);
  }
  if (kind == 2) {
    DNSResponseEvent e{i(0), t(1), i(2), t(3), i(4), 0};
    return FireResponse(e);
  }
  return 0;
}

void IPW_DNS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_DNS();
}

void IPW_DNS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.dns", "create", IPW_DNS_Create);
}

void IPW_DNS_Register() { EPA_LifeCycle_Register(IPW_DNS_Lifecycle, nullptr, nullptr); }
