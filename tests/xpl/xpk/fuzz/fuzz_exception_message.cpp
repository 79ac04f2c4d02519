// tests/xpl/xpk/fuzz/fuzz_exception_message.cpp — message expansion of arbitrary templates.
// Scripts raise exceptions with templates of their own, so the expansion sees outside text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/xpk/xpk_edition.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::agent);
    return new XPK_ThreadGlobal(true, nullptr);
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  if (size == 0) return 0;
  // First byte: buffer size for the bounded copy; the rest: the template.
  size_t bufSize = data[0];
  std::string templ(reinterpret_cast<const char*>(data + 1), size - 1);
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("name", "value");
  XPK_ThreadGlobal::traceNumber(-7, "n");
  XPK_Exception e("fuzz", 1, "RuntimeError", "name", templ.c_str());
  char buf[256];
  e.getMessage(buf, bufSize);
  if (bufSize > 0 && std::char_traits<char>::length(buf) >= bufSize) __builtin_trap();
  (void)e.describe();
  return 0;
}
