// xpl/axo/lang/axo_scriptrun.cpp — the script runner used by the command-line tool and the tests.
#include "xpl/axo/lang/axo_scriptrun.h"

#include <cstdio>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
thread_local AXO_ScriptOutcome* t_outcome = nullptr;
thread_local bool t_echo = false;

//! The later revision's print target while a script runs: collects (and echoes) the text.
class OutcomeStream final : public EPA_OStream {
 public:
  void seek(int64_t) override {}
  int64_t tell() override { return m_written; }
  void write(const void* bytes, size_t count) override {
    std::string_view s(static_cast<const char*>(bytes), count);
    m_written += static_cast<int64_t>(count);
    if (t_outcome != nullptr) t_outcome->output += s;
    if (t_echo) std::fwrite(s.data(), 1, s.size(), stdout);
  }

 private:
  int64_t m_written = 0;
};

void writeOut(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object text = args.get(0);
  if (text.isEmpty()) return;
  std::string s = AXO_Object_AsString(text);
  if (t_outcome != nullptr) t_outcome->output += s;
  if (t_echo) std::fwrite(s.data(), 1, s.size(), stdout);
  result.reset();
}
}  // namespace

namespace {
template <typename Body>
void runCollecting(AXO_Interpreter& interpreter, AXO_ScriptOutcome& outcome, bool echo, const Body& body);
}  // namespace

void AXO_RunScript(AXO_Interpreter& interpreter, std::string_view text, const char* fileName, AXO_ScriptOutcome& outcome,
                   bool echo) {
  runCollecting(interpreter, outcome, echo, [&] { interpreter.runSource(text, fileName); });
}

void AXO_RunModule(AXO_Interpreter& interpreter, const char* moduleName, AXO_ScriptOutcome& outcome, bool echo) {
  runCollecting(interpreter, outcome, echo, [&] { interpreter.runModule(moduleName); });
}

namespace {
template <typename Body>
void runCollecting(AXO_Interpreter& interpreter, AXO_ScriptOutcome& outcome, bool echo, const Body& body) {
  AXO_ScriptOutcome* savedOutcome = t_outcome;
  bool savedEcho = t_echo;
  t_outcome = &outcome;
  t_echo = echo;
  AXO_Object out(new AXO_BridgeType(writeOut));
  // In the builtins module, so that print also reaches it from functions of imported modules,
  // whose globals are their own module's.
  if (!interpreter.builtins().isEmpty()) {
    AXO_Object key;
    AXO_String_Set(key, "__stdout__");
    interpreter.builtins()->__setattr__(key, out);
  } else {
    interpreter.setGlobal("__stdout__", out);
  }
  OutcomeStream target;
  EPA_OStream* savedTarget = interpreter.printTarget();
  interpreter.setPrintTarget(&target);
  try {
    body();
  } catch (const XPK_Exception& e) {
    outcome.failed = true;
    outcome.errorClass = e.getType();
    outcome.errorText = e.describe();
    int64_t line = -1;
    if (e.findNumber("line", &line)) {
      outcome.errorLine = static_cast<int32_t>(line);
    } else if (e.scriptObject() != nullptr) {
      // Errors of value operations name no line themselves; the statement's position does.
      AXO_Object details(static_cast<AXO_Type*>(e.scriptObject()));
      if (details.is(kAxoDictType)) {
        AXO_Object at = AXO_Dictionary(details).get("line");
        if (at.is(kAxoIntType)) outcome.errorLine = static_cast<int32_t>(at.toInt());
      }
    }
  }
  interpreter.setPrintTarget(savedTarget);
  t_outcome = savedOutcome;
  t_echo = savedEcho;
}
}  // namespace
