// tests/xpl/axo/fuzz/fuzz_axo_valueform.cpp — the readers of values from outside text and bytes:
// the literal reader (script and JSON), the '~' decoder and the saved-form loader. Anything may
// raise the system's exception; nothing may crash, leak or allocate without bound. A value that
// reads must write a text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_edition.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    XPK_ThreadGlobal* r = new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    AXO_SetMaxInflatedBytes(1 << 20);
    return r;
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  AXO_Object value;
  try {
    switch (data[0] % 4) {
      case 0: AXO_Object_FromText(input, value, false, false); break;
      case 1: AXO_Object_FromText(input, value, false, true); break;
      case 2: AXO_Object_FromText(input, value, true, false); break;
      default: {
        std::string framed = std::string("AXB\x1a\0\0\0\x02\0\0\0\0", 12);
        if (!input.empty() && input[0] == 1) framed[7] = 1;  // the older string form
        framed.append(input.substr(input.empty() ? 0 : 1));
        AXO_Object_Load(framed, value);
        break;
      }
    }
  } catch (const XPK_Exception&) {
    return 0;
  }
  if (value.isEmpty()) return 0;
  try {
    std::string text;
    AXO_Object_ToString(value, text, false);
    AXO_Object back;
    AXO_Object_FromText(text, back, false, false);
    std::string again;
    AXO_Object_ToString(back, again, false);
    if (again != text) __builtin_trap();
  } catch (const XPK_Exception&) {
    // Values the literal syntax cannot carry (a float written as inf, a dictionary holding
    // itself) raise; that is a clear error, not a fault.
  }
  return 0;
}
