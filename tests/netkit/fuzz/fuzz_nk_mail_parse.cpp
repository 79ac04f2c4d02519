// tests/netkit/fuzz/fuzz_nk_mail_parse.cpp — the mail codec's readers on arbitrary messages:
// the MIME tree, every body's decoding, encoded words, parameters, addresses and dates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "netkit/nk_mail.h"

// Parses the input as one message, aborts if an entity's body range leaves the input, and gives
// each leaf's body and header values to the codec's decoders. The range is compared by
// subtraction, so a huge bodyLength cannot wrap round and pass. The readers after the tree run on
// the raw bytes even when parsing is refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mail = netkit::mail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<mail::Entity> all;
  std::string reason;
  if (mail::parseEntities(text, all, &reason)) {
    for (const mail::Entity& e : all)
      if (e.bodyStart > size || e.bodyLength > size - e.bodyStart) std::abort();  // bodies stay inside the input
    for (int k : mail::leafEntities(all)) {
      const mail::Entity& e = all[static_cast<size_t>(k)];
      std::string body = mail::decodeBody(text, e);
      (void)mail::entityFileName(e);
      // The header's name is not looked at, so a Subject is also tried as a date.
      for (const mail::Header& h : e.headers) {
        (void)mail::decodeWords(h.value);
        (void)mail::parseAddresses(h.value);
        std::vector<mail::Parameter> params;
        (void)mail::parseParameters(h.value, params);
        long long when = 0;
        (void)mail::parseDate(h.value, &when);
      }
      (void)body;
    }
  }
  (void)mail::decodeQuotedPrintable(text);
  (void)mail::safeFileName(text);
  std::string detail;
  (void)mail::checkHeaderLines(text, detail);
  return 0;
}
