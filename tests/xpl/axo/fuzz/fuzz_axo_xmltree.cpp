// tests/xpl/axo/fuzz/fuzz_axo_xmltree.cpp — the agent's XML reader (`xmltree` of the socket type)
// over arbitrary replies: it answers a tree or raises, never crashes, and its nesting is bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/axo/builtins/axo_sockettype.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/epa/epa_stringstream.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    XPK_SetEdition(XPK_EditionKind::agent);
    new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    return true;
  }();
  (void)started;
  QvFuzzFaultGuard faults;
  EPA_IStringStream input(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  try {
    AXO_Object tree;
    AXO_XmlTree(input, tree);
  } catch (const XPK_Exception&) {
  }
  return 0;
}
