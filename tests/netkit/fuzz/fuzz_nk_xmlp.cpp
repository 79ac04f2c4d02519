// tests/netkit/fuzz/fuzz_nk_xmlp.cpp — the XML reader over arbitrary documents and paths: the
// first line is a path, the rest the document; every reader of the current element is asked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netkit/nk_xmlp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string path = in.substr(0, nl);
  std::string doc = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  netkit::Handle h = XMLp_Create(nullptr, nullptr);
  void* values[2] = {doc.data(), nullptr};
  int lengths[2] = {0, 0};
  XMLp_Do(h, XMLp_Ids::kInput, 1, values, lengths);
  XMLp_Set(h, XMLp_Ids::kXPath, 0, reinterpret_cast<intptr_t>(path.c_str()), 0);
  int len = 0;
  int count = static_cast<int>(XMLp_Get(h, XMLp_Ids::kAttrCount, 0, &len));
  for (int i = 0; i <= count; ++i) {
    XMLp_Get(h, XMLp_Ids::kAttrName, i, &len);
    XMLp_Get(h, XMLp_Ids::kAttrValue, i, &len);
    XMLp_Get(h, XMLp_Ids::kAttrNamespace, i, &len);
  }
  XMLp_Get(h, XMLp_Ids::kXText, 0, &len);
  XMLp_Get(h, XMLp_Ids::kXPath, 0, &len);
  XMLp_Get(h, XMLp_Ids::kXChildren, 0, &len);
  XMLp_Destroy(h);
  return 0;
}
