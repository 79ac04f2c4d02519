// src/ipw/ipw_dns.h — "ipw.dns": the resolver client as a plain wrapper (37 members). No event
// reaches a script; the answer is read through the record properties.
#pragma once
#include "netkit/nk_dns.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwDNSType[] = "IPW_DNS";

struct DNSErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct DNSResponseEvent { int RequestId; const char* Domain; int StatusCode; const char* Description; int Authoritative; int reserved; };

class DNS : public IPW_Component {
 public:
  explicit DNS(const netkit::Library& library = kDNSLibrary) : IPW_Component(library) {}
  virtual int FireError(DNSErrorEvent&) { return 0; }
  virtual int FireResponse(DNSResponseEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_DNS : public IPW_Plain<DNS> {
 public:
  explicit IPW_DNS(const netkit::Library& library = kDNSLibrary) : IPW_Plain<DNS>(kIpwDNSType, library) {}
};

void IPW_DNS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_DNS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_DNS_Register();
