// src/ipw/ipw_ping.h — "ipw.ping": the ICMP echo client as a plain wrapper (25 members). No
// event reaches a script; the reply is read through ResponseSource and ResponseTime.
#pragma once
#include "netkit/nk_ping.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwPingType[] = "IPW_Ping";

struct PingErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct PingResponseEvent { int RequestId; const char* ResponseSource; const char* ResponseStatus; int ResponseTime; int reserved; };

class Ping : public IPW_Component {
 public:
  explicit Ping(const netkit::Library& library = kPingLibrary) : IPW_Component(library) {}
  virtual int FireError(PingErrorEvent&) { return 0; }
  virtual int FireResponse(PingResponseEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_Ping : public IPW_Plain<Ping> {
 public:
  explicit IPW_Ping(const netkit::Library& library = kPingLibrary) : IPW_Plain<Ping>(kIpwPingType, library) {}
};

void IPW_Ping_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_Ping_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_Ping_Register();
