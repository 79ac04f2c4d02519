// tests/xpl/platform/fuzz/plat_netprovider_fuzz.cpp — the network fixture text: any bytes load or
// are refused with a reason naming a line; a loaded fixture answers every call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_netprovider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvFuzzFaultGuard guard;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<plat::NetProvider> p = plat::makeFixtureNetProvider(text, "fuzz", error);
  if (!p) {
    if (error.rfind("fuzz: ", 0) != 0) std::abort();
    return 0;
  }
  std::vector<plat::NetResource> entries;
  p->enumerate(nullptr, entries);
  for (size_t level = 0; level < 3 && !entries.empty(); ++level) {
    const plat::NetResource parent = entries.front();
    p->enumerate(&parent, entries);
  }
  std::vector<plat::NetShare> shares;
  p->shareEnum("\\\\FS1", 2, shares);
  plat::NetShare one;
  p->shareInfo("\\\\FS1", "data", one);
  p->addConnection("\\\\FS1\\data");
  plat::NetResource info;
  p->resourceInformation("\\\\FS1\\data", info);
  return 0;
}
