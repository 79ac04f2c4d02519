// Fuzzes the compiled-stream loader and the binary bundle reader with arbitrary bytes: every
// input must load or raise, never read outside the bytes given.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xpl/axo/lang/axo_program.h"
#include "xpl/axo/lang/axo_tokenstream.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* record = new XPK_ThreadGlobal(true, nullptr);
  (void)record;
  QvFuzzFaultGuard faults;
  if (size < 3 || size > 65536) return 0;
  try {
    if (data[0] & 1) {
      std::vector<AXO_BundleEntry> entries;
      AXO_Bundle_Decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), entries);
    } else {
      uint32_t count = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8);
      AXO_Program program;
      // An exact copy: the sanitizer then catches a read one past the end.
      std::vector<uint8_t> stream(data + 3, data + size);
      AXO_TokenStream_Load(program, "fuzz.cxx", stream.data(), stream.size(), count);
    }
  } catch (const XPK_Exception&) {
  }
  return 0;
}
