// tests/netkit/fuzz/fuzz_nk_syslog_parse.cpp — a received syslog datagram of any bytes: the
// parts stay inside the datagram and the codes inside their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netkit/nk_syslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netkit::SysLogPacket p = netkit::parseSysLogPacket(reinterpret_cast<const char*>(data), size);
  if (p.facility < 0 || p.facility > 23 || p.severity < 0 || p.severity > 7) std::abort();
  if (p.timestamp.size() + p.hostname.size() + p.message.size() > size) std::abort();
  return 0;
}
