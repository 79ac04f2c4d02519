// src/ipw/ipw_ipdaemons.cpp — the TLS daemon's event records.
#include "src/ipw/ipw_ipdaemons.h"

namespace {
// Turns the raw arrays of event kinds 7 and 8 into typed records and passes them to the matching
// virtual Fire method; other kinds go on to IPDaemon. A slot at or past count reads as 0 or as an
// empty text.
int daemonIntAt(void** values, int count, int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; }
const char* daemonTextAt(void** values, int count, int k) {
  return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : "";
}
}  // namespace

int IPDaemonS::dispatchEvent(int kind, int count, void** values, int* lengths) {
  if (kind == 7) {
    IPDaemonSSSLClientAuthenticationEvent e{daemonIntAt(values, count, 0), daemonTextAt(values, count, 1),
                                            daemonTextAt(values, count, 2), daemonTextAt(values, count, 3),
                                            daemonTextAt(values, count, 4), daemonIntAt(values, count, 5),
                                            lengths != nullptr && count > 1 ? lengths[1] : 0, 0};
    int answer = FireSSLClientAuthentication(e);
    // Accept is both input and output: the handler may change it in the record, so it is copied
    // back to slot 5. With count 5 that slot does not exist and nothing is written.
    if (count > 5) values[5] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
    return answer;
  }
  if (kind == 8) {
    IPDaemonSSSLStatusEvent e{daemonIntAt(values, count, 0), daemonTextAt(values, count, 1), 0};
    return FireSSLStatus(e);
  }
  return IPDaemon::dispatchEvent(kind, count, values, lengths);
}
