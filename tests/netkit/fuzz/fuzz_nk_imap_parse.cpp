// tests/netkit/fuzz/fuzz_nk_imap_parse.cpp — an IMAP response of any bytes: the value parser and
// the body-structure reader stay inside the input and inside their limits; mailbox names decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "netkit/nk_imap.h"

namespace {
size_t fuzzImapBytes(const netkit::imap::Value& v, int depth) {
  if (depth > 70) std::abort();  // the parser's depth limit is 64
  size_t n = v.text.size();
  for (const auto& item : v.items) n += fuzzImapBytes(item, depth + 1);
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<netkit::imap::Value> values;
  if (netkit::imap::parseValues(text, values)) {
    size_t total = 0;
    for (const auto& v : values) {
      total += fuzzImapBytes(v, 0);
      std::vector<netkit::imap::Part> parts;
      netkit::imap::bodyParts(v, parts);
    }
    if (total > size) std::abort();  // every byte of a value came from the input
  }
  // Mailbox names from LIST: decoding never reads past the name; encoding its result is total.
  (void)netkit::imap::encodeMailboxName(netkit::imap::decodeMailboxName(text));
  return 0;
}
