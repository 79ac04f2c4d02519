// src/ipw/ipw_ipdaemons.h — the component class IPDaemonS: the daemon's events and the two TLS
// events, over netkit's TLS daemon (nk_ipdaemons.h). Shared by the servers that listen over TLS.
#pragma once
#include "netkit/nk_ipdaemons.h"
#include "src/ipw/ipw_components.h"

struct IPDaemonSSSLClientAuthenticationEvent {
  int ConnectionId; const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* Status;
  int Accept; int lenCertEncoded; int reserved;
};
struct IPDaemonSSSLStatusEvent { int ConnectionId; const char* Message; int reserved; };

class IPDaemonS : public IPDaemon {
 public:
  explicit IPDaemonS(const netkit::Library& library = kIPDaemonSLibrary) : IPDaemon(library) {}
  virtual int FireSSLClientAuthentication(IPDaemonSSSLClientAuthenticationEvent&) { return 0; }
  virtual int FireSSLStatus(IPDaemonSSSLStatusEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};
