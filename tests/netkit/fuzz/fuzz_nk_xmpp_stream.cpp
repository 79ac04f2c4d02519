// tests/netkit/fuzz/fuzz_nk_xmpp_stream.cpp — what an XMPP server sends a client: the stanza
// reader over arbitrary bytes in arbitrary pieces (bounded stanzas and depth), and the SCRAM
// client's reading of a server's first and final messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netkit/nk_xmpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    netkit::ScramSha1 s;
    s.user = "u";
    s.password = "p";
    s.nonce = "abc";
    s.clientFirst();
    size_t cut = input.find('\n');
    std::string final = s.clientFinal(input.substr(0, cut));
    if (!final.empty() && cut != std::string::npos) s.verifyServer(input.substr(cut + 1));
    return 0;
  }
  netkit::StanzaReader reader;
  size_t at = 0;
  while (at < input.size()) {
    size_t n = 1 + static_cast<unsigned char>(input[at]) % 97;
    if (at + n > input.size()) n = input.size() - at;
    if (!reader.feed(input.data() + at, n)) break;
    at += n;
    netkit::XmlElement e;
    while (reader.take(e)) {
    }
  }
  return 0;
}
