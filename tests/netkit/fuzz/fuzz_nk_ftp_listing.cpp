// tests/netkit/fuzz/fuzz_nk_ftp_listing.cpp — listing lines and passive replies of any bytes: names
// stay inside the line, sizes are not negative unless unknown, ports inside 1..65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netkit/nk_ftps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  for (bool mlsd : {false, true}) {
    netkit::FtpDirEntry e;
    if (netkit::ftpParseListLine(line, mlsd, e) && (e.name.size() > size || e.size < -1)) std::abort();
  }
  for (bool extended : {false, true}) {
    int port = netkit::ftpPassivePort(line, extended);
    if (port != -1 && (port < 1 || port > 65535)) std::abort();
  }
  return 0;
}
