// Fuzzes the tokenizer, the program loader and the statement runner with arbitrary script text,
// in the server's revision or, built with QV_FUZZ_LATER, the agent's. Loops run too: a step
// limit ends every input, and a fault anywhere (stack overflow included) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/qv_fuzz.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XPK_ThreadGlobal* record = [] {
#ifdef QV_FUZZ_LATER
    XPK_SetEdition(XPK_EditionKind::agent);
#else
    XPK_SetEdition(XPK_EditionKind::server);
#endif
    QvFuzzUseOwnWorkFolder();  // scripts may write files by relative names
    return new XPK_ThreadGlobal(true, nullptr);
  }();
  (void)record;
  if (size > 4096) return 0;
  QvFuzzFaultGuard faults;
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    AXO_Tokenizer t(size % 2 == 0 ? AXO_Tokenizer::Mode::script : AXO_Tokenizer::Mode::json);
    t.setLine(text.substr(0, text.find('\n')));
    try {
      for (int i = 0; i < 4096; ++i) {
        t.nextToken();
        if (t.tokenType() == axotok::eol) break;
      }
    } catch (const XPK_Exception&) {
    }
  }
  AXO_Interpreter interpreter;
  // A few KiB of text needs a few hundred lines and tokens, not the server's first 0.9 MB.
  interpreter.setInitialCapacity(64, 512);
  interpreter.setStepLimit(2000);
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interpreter, text, "fuzz", outcome);
  return 0;
}
