// Fuzzes the tokenizer, the program loader and the statement runner with arbitrary script text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* record = new XPK_ThreadGlobal(true, nullptr);
  (void)record;
  if (size > 4096) return 0;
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
  // Loops without a bound would only measure the time limit.
  if (text.find("while") != std::string::npos) return 0;
  AXO_Interpreter interpreter;
  AXO_ScriptOutcome outcome;
  AXO_RunScript(interpreter, text, "fuzz", outcome);
  return 0;
}
