// src/ipw/ipw_traceroute.cpp — the route tracer module's function, registration and events.
#include "src/ipw/ipw_traceroute.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Turns the route tracer's raw events into records for the Fire methods, whose defaults answer 0,
// and offers scripts a create function at lifecycle start. Kinds outside 1 to 3 answer 0.
int TraceRoute::dispatchEvent(int kind, int count, void** values, int*) {
  // Integers travel inside the pointer slot itself. An index at or past count gives 0, or "" for
  // text, so a short event still fills its record.
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  switch (kind) {
    case 1: { TraceRouteErrorEvent e{i(0), t(1), 0}; return FireError(e); }
    case 2: { TraceRouteHopEvent e{i(0), t(1), i(2), 0}; return FireHop(e); }
    case 3: { TraceRouteHopResolvedEvent e{i(0), i(1), t(2), 0}; return FireHopResolved(e); }
    default: return 0;
  }
}

void IPW_TraceRoute_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_TraceRoute();
}

void IPW_TraceRoute_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.traceroute", "create", IPW_TraceRoute_Create);
}

void IPW_TraceRoute_Register() { EPA_LifeCycle_Register(IPW_TraceRoute_Lifecycle, nullptr, nullptr); }
