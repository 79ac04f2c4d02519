// tests/xpl/platform/fuzz/plat_cfb_fuzz.cpp — Office files from outside: the compound-file
// reader (header, FAT, DIFAT, mini FAT, directory) and the property-set parser. The first byte
// picks whether the input is a whole file or one property set stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_cfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QvFuzzFaultGuard guard;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  plat::PropertySection section;
  if (data[0] & 1) {
    for (const plat::FormatId& f : {plat::summaryInformationFormat(), plat::docSummaryInformationFormat(),
                                    plat::userDefinedPropertiesFormat()})
      plat::parsePropertySet(bytes, f, section);
    return 0;
  }
  plat::CompoundFile file;
  if (file.openBytes(std::move(bytes))) return 0;
  for (const plat::FormatId& f : {plat::summaryInformationFormat(), plat::docSummaryInformationFormat(),
                                  plat::userDefinedPropertiesFormat()})
    file.openSet(f, section);
  return 0;
}
