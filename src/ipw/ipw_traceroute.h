// src/ipw/ipw_traceroute.h — "ipw.traceroute": the route tracer as a plain wrapper (23 members).
// No event reaches a script; hops are read through HopCount and the Get methods of the hop
// properties (hops 1 .. HopCount).
#pragma once
#include "netkit/nk_traceroute.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwTraceRouteType[] = "IPW_TraceRoute";

struct TraceRouteErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct TraceRouteHopEvent { int HopNumber; const char* HostAddress; int Duration; int reserved; };
struct TraceRouteHopResolvedEvent { int HopNumber; int StatusCode; const char* HostName; int reserved; };

class TraceRoute : public IPW_Component {
 public:
  explicit TraceRoute(const netkit::Library& library = kTraceRouteLibrary) : IPW_Component(library) {}
  virtual int FireError(TraceRouteErrorEvent&) { return 0; }
  virtual int FireHop(TraceRouteHopEvent&) { return 0; }
  virtual int FireHopResolved(TraceRouteHopResolvedEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_TraceRoute : public IPW_Plain<TraceRoute> {
 public:
  explicit IPW_TraceRoute(const netkit::Library& library = kTraceRouteLibrary)
      : IPW_Plain<TraceRoute>(kIpwTraceRouteType, library) {}
};

void IPW_TraceRoute_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_TraceRoute_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_TraceRoute_Register();
