// src/ipw/ipw_ipinfo.cpp — the adapter information module's function, registration and events.
#include "src/ipw/ipw_ipinfo.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Unpacks raw event arrays into typed records for the virtual Fire methods, and offers scripts a
// create function once the lifecycle starts.
int IPInfo::dispatchEvent(int kind, int count, void** values, int*) {
  // An integer is stored in the pointer slot itself, so the slot is converted and not
  // dereferenced.
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  if (kind == 1) {
    IPInfoErrorEvent e{i(0), t(1), 0};
    return FireError(e);
  }
  if (kind == 2) {
    IPInfoRequestCompleteEvent e{i(0), i(1), t(2), 0};
    return FireRequestComplete(e);
  }
  // Kinds other than 1 and 2 get the same answer as an event whose Fire method is not overridden.
  return 0;
}

void IPW_IPInfo_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_IPInfo();
}

void IPW_IPInfo::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ipinfo", "create", IPW_IPInfo_Create);
}

void IPW_IPInfo::registerLifecycle() { EPA_LifeCycle_Register(IPW_IPInfo::lifecycle, nullptr, nullptr); }
