// tests/xpl/axo/modules/axo_tokenizertype_test.cpp — scripts scanning text with "axo.tokenizer".
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_tokenizertype.h"

namespace {

// Runs one script that steps a tokenizer forward and back over a line and uses it as a condition,
// then compares all it printed with a single expected text.
TEST(AxoTokenizerType, ScriptsWalkTheTokensOfALine) {
  QV_REQUIRE_SERVER();
  AXO_Module_Start();
  AXO_TokenizerType_Register(true, nullptr, nullptr);
  AXO_ScriptOutcome out;
  {
    AXO_Interpreter interpreter;
    // After back(), next() gives the same "[" again. The loop ends once next() has returned the
    // end of line, so that is what "last" holds; 'x' stays true until it has been read.
    AXO_RunScript(interpreter,
                  "import axo.tokenizer\n"
                  "t = axo.tokenizer.create()\n"
                  "t.assign(\"total = sizes['a'] + 42\")\n"
                  "print t.token()\n"
                  "print t.next(), t.next(), t.next()\n"
                  "t.back()\n"
                  "print t.next(), t.tokens()\n"
                  "while t:\n"
                  "    last = t.next()\n"
                  "print last\n"
                  "t.assign('x')\n"
                  "if t:\n"
                  "    print 'live'\n"
                  "t.next()\n"
                  "if t:\n"
                  "    print 'still'\n"
                  "else:\n"
                  "    print 'end'\n",
                  "tok.axo", out);
  }
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  std::string text;
  // The script's print ends lines with "\r\n"; dropping the "\r" lets the expected text use plain
  // newlines.
  for (char c : out.output)
    if (c != '\r') text += c;
  // Names come back as strings, other tokens (the end of line too) as their display text.
  EXPECT_EQ(text, "total\n= sizes [\n[ [\n[EOL]\nlive\nend\n");
}

}  // namespace
