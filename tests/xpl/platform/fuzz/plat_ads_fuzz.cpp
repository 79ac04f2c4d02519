// tests/xpl/platform/fuzz/plat_ads_fuzz.cpp — what the directory provider decodes from callers
// and servers: ADsPaths, server text, directory times and DNs as canonical names. The first byte
// picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_ads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QvFuzzFaultGuard guard;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      plat::ads::AdsPath path;
      plat::ads::parseAdsPath(text, path);
      break;
    }
    case 1: plat::ads::sanitizedText(text); break;
    case 2: {
      double days = 0;
      plat::ads::parseDirectoryTime(text, days);
      break;
    }
    default: plat::ads::canonicalName(text); break;
  }
  return 0;
}
