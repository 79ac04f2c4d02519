// tests/xpl/platform/fuzz/plat_shares_fuzz.cpp — Samba configuration text (first byte even) and
// sharesec output (odd), both from outside the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_shares.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QvFuzzFaultGuard guard;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string sddl;
    plat::sharesecToSddl(text, sddl);
    return 0;
  }
  std::vector<plat::ShareEntry> shares;
  // Includes name files; a folder that does not exist keeps the run to the text itself.
  plat::parseSambaShares(text, "/nonexistent-fuzz-folder", shares);
  return 0;
}
