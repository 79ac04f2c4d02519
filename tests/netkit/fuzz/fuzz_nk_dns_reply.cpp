// tests/netkit/fuzz/fuzz_nk_dns_reply.cpp — a DNS reply of any bytes: parsed or refused, never
// read past its end; each record's data is text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netkit/nk_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netkit::DnsReply reply;
  if (!netkit::parseDnsReply(data, size, reply)) return 0;
  for (const auto& section : reply.sections)
    for (const auto& r : section) {
      if (r.fields.empty()) std::abort();
      if (r.data.find('\0') != std::string::npos && r.type != 16) std::abort();
    }
  return 0;
}
