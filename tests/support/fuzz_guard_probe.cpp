// tests/support/fuzz_guard_probe.cpp — a fuzz program whose one input of interest faults. `make
// fuzz` runs it on that input before the real targets and expects the fault guard to report it:
// a fuzz build in which a translated fault would pass as "executed" fails at once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
volatile int* volatile g_probeNull = nullptr;
volatile int g_probeSink = 0;
// May throw, so its call site keeps an unwind entry (clang has no -fnon-call-exceptions, and a
// fault in a function it proves nothrow ends in std::terminate, which libFuzzer reports anyway).
__attribute__((noinline, no_sanitize("undefined"))) void probeReadNull() {
  if (g_probeSink == 12345) throw XPK_Exception("fuzz_guard_probe", __LINE__, "RuntimeError", "", "");
  g_probeSink = *g_probeNull;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = new XPK_ThreadGlobal(true, nullptr);
  (void)record;
  QvFuzzFaultGuard faults;
  if (size >= 5 && std::memcmp(data, "FAULT", 5) == 0) {
    try {
      probeReadNull();
    } catch (const XPK_Exception&) {
      // Caught as the server's code would catch it; the guard must still see the fault.
    }
  }
  return 0;
}
