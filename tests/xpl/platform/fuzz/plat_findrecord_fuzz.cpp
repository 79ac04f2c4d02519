// tests/xpl/platform/fuzz/plat_findrecord_fuzz.cpp — values from outside: a user.DOSATTRIB blob
// (first byte even) or a shortcut file (odd).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_shelllink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QvFuzzFaultGuard guard;
  if (data[0] & 1) {
    std::string target;
    if (plat::shellLinkTarget(data + 1, size - 1, target) && target.empty()) __builtin_trap();
    return 0;
  }
  plat::DosAttrib attrib;
  plat::parseDosAttrib(data + 1, size - 1, attrib);
  return 0;
}
