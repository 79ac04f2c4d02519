// tests/xpl/platform/fuzz/plat_security_fuzz.cpp — outside input to the security layer: SDDL
// text (parse, print, decode) and self-relative descriptors (parse, rebuild, parse again).
// The first input byte picks the parser, so one corpus covers both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/platform/plat_sddl.h"
#include "xpl/platform/plat_security.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzSddl(std::string_view text) {
  plat::SecurityDescriptor sd;
  if (!plat::parseSddl(text, sd)) {
    // What parses prints to text that parses to the same descriptor.
    std::string printed = plat::printSddl(sd);
    plat::SecurityDescriptor again;
    check(!plat::parseSddl(printed, again));
    check(again == sd);
    std::string bin;
    if (!plat::buildSecurityDescriptor(sd, bin)) {
      plat::SecurityDescriptor back;
      check(!plat::parseSecurityDescriptor(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), back));
      check(back == sd);
    }
  }
  std::vector<plat::DecodedAce> aces;
  plat::SysError error;
  plat::decodeSddl(text, aces, error);
}

void fuzzBinary(const uint8_t* data, size_t size) {
  plat::SecurityDescriptor sd;
  if (plat::parseSecurityDescriptor(data, size, sd)) return;
  std::string bin;
  if (plat::buildSecurityDescriptor(sd, bin)) return;
  plat::SecurityDescriptor back;
  check(!plat::parseSecurityDescriptor(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), back));
  check(back == sd);
  plat::printSddl(sd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    fuzzSddl(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  else
    fuzzBinary(data + 1, size - 1);
  return 0;
}
