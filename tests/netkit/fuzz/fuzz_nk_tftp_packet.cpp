// tests/netkit/fuzz/fuzz_nk_tftp_packet.cpp — a received TFTP datagram of any bytes: what is
// decoded stays inside the datagram, and an encoded request decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netkit/nk_tftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netkit::TftpPacket p;
  if (netkit::tftpDecode(data, size, p)) {
    if (p.data != nullptr && (p.data < data || p.data + p.dataLength > data + size)) std::abort();
    if (p.text.size() > size || p.mode.size() > size || p.options.size() > netkit::kTftpMaxOptions) std::abort();
    if (p.block > 0xffff) std::abort();
    if (p.opcode == netkit::kTftpRrq || p.opcode == netkit::kTftpWrq) {
      netkit::TftpPacket again;
      std::string encoded = netkit::tftpRequest(p.opcode, p.text, p.options);
      if (!netkit::tftpDecode(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), again) || again.text != p.text)
        std::abort();
    }
  }
  return 0;
}
