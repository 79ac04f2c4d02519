// Fuzzes the group matcher of the grouping reports: the first byte splits the input into a pattern
// (the caller's option) and a subject (a file's field); every pattern compiles or raises, every
// match answers or raises at the match limits, never reading outside the subject.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/qv_fuzz.h"
#include "xpl/axo/modules/axo_pcregroup.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* record = new XPK_ThreadGlobal(true, nullptr);
  (void)record;
  QvFuzzFaultGuard faults;
  if (size < 2 || size > 4096) return 0;
  const size_t split = 1 + data[0] % (size - 1);
  const std::string pattern(reinterpret_cast<const char*>(data + 1), split - 1);
  if (pattern.find('\0') != std::string::npos) return 0;
  // An exact copy: the sanitizer then catches a read one past the end.
  std::vector<char> subject(data + split, data + size);
  try {
    AXO_PcreGroup group;
    group.compile(pattern);
    std::string_view out;
    if (group.group(subject.data(), subject.size(), out)) {
      if (out.data() < subject.data() || out.data() + out.size() > subject.data() + subject.size()) std::abort();
    }
  } catch (const XPK_Exception&) {
  }
  return 0;
}
