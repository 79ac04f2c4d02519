// tests/src/axo_nt/axo_nt_resolver_run.h — runs a script against a fresh resolver object `r`.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "xpl/axo/lang/axo_scriptrun.h"

//! Runs `script` after a prelude that imports the resolver, makes one as `r` and defines
//! `msg(e)`, an error's text with its named values filled in; a failure fails the test. Answers
//! the output with line ends as "\n" and double quotes as single ones.
inline std::string axoNtResolverRun(const std::string& script, const char* fileName) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter,
                  "import axo.nt.resolver\n"
                  "def msg(e):\n"
                  "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n"
                  "r = axo.nt.resolver.create()\n" +
                      script,
                  fileName, outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  const std::string& o = outcome.output;
  std::string out;
  for (size_t i = 0; i < o.size(); ++i)
    if (!(o[i] == '\r' && i + 1 < o.size() && o[i + 1] == '\n')) out += o[i] == '"' ? '\'' : o[i];
  return out;
}
