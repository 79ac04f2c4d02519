// tests/xpl/platform/fuzz/plat_ntacl_fuzz.cpp — stored descriptors from outside: Samba's NT ACL
// attribute (NDR) and the NFSv4 ACL attribute (XDR). The first byte picks the decoder.
#include <cstddef>
#include <cstdint>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_ntacl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QvFuzzFaultGuard guard;
  plat::SecurityDescriptor sd;
  if (data[0] & 1)
    plat::decodeNtAclBlob(data + 1, size - 1, sd);
  else
    plat::decodeNfs4AclBlob(data + 1, size - 1, 1000, 100, sd);
  return 0;
}
