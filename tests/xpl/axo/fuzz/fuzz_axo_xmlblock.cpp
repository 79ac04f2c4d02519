// tests/xpl/axo/fuzz/fuzz_axo_xmlblock.cpp — XML blocks over text from a peer, fed in pieces with
// a stanza taken after each; innerxml and outerxml at the end. Only AssertionError (over-long
// names) may be raised; every stanza cut must begin with '<' and be part of what was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    XPK_ThreadGlobal* r = new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    return r;
  }();
  (void)record;
  QvFuzzFaultGuard faults;
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  AXO_XMLBlock block(0);
  try {
    for (size_t at = 0; at < text.size(); at += piece) {
      const std::string part = text.substr(at, piece);
      block.append(part.data(), part.size());
      AXO_Object stanza;
      block.getStanza(stanza);
      if (!stanza.is(kAxoNoneType)) {
        const std::string s = AXO_Object_AsString(stanza);
        if (s.empty() || s[0] != '<' || text.find(s) == std::string::npos) std::abort();
      }
    }
    AXO_Object r;
    block.innerXml(r, "a");
    block.outerXml(r, "b");
  } catch (const XPK_Exception& e) {
    if (std::string(e.getType()) != "AssertionError") std::abort();
  }
  return 0;
}
