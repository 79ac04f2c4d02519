// src/ipw/ipw_ping.cpp — the ping module's function, registration and event records.
#include "src/ipw/ipw_ping.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Turns the numbered events of the ping component into typed records for the virtual Fire
// handlers, and offers the module's create function to scripts at start. A missing number becomes
// 0, a missing or null text becomes an empty string, and an unknown kind returns 0.
int Ping::dispatchEvent(int kind, int count, void** values, int*) {
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  if (kind == 1) {
    PingErrorEvent e{i(0), t(1), 0};
    return FireError(e);
  }
  if (kind == 2) {
    PingResponseEvent e{i(0), t(1), t(2), i(3), 0};
    return FireResponse(e);
  }
  return 0;
}

void IPW_Ping_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_Ping();
}

void IPW_Ping_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  // The call made at stop passes through without any work.
  if (start) AXO_OfferScriptFunction("ipw.ping", "create", IPW_Ping_Create);
}

void IPW_Ping_Register() { EPA_LifeCycle_Register(IPW_Ping_Lifecycle, nullptr, nullptr); }
