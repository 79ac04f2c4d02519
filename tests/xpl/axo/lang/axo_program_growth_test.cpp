// tests/xpl/axo/lang/axo_program_growth_test.cpp — a program that grows while a statement runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_scriptrun.h"

namespace {

// An assignment whose value imports a module large enough to grow the program's token arrays:
// the name's slot hint the statement holds must stay usable (the sanitizer build sees a stale
// one as a use after free).
TEST(AxoProgramGrowth, AssignmentWhoseValueImportsALargeModule) {
  AXO_Module_Start();
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back("v" + std::to_string(i) + " = " + std::to_string(i));
  AXO_Module::registerModule("growth_big", AXO_Object(new AXO_ModuleSource("growth_big", "growth_big.axs", 1, lines)));
  AXO_Interpreter interpreter;
  AXO_ScriptOutcome out;
  AXO_RunScript(interpreter,
                "def load():\n"
                "    import growth_big\n"
                "    return growth_big.v19999\n"
                "x = load()\n"
                "y = x\n"
                "x = load()\n"
                "if x <> 19999:\n"
                "    raise ValueError, 'wrong value'\n"
                "if y <> 19999:\n"
                "    raise ValueError, 'wrong first value'\n",
                "growth.axs", out);
  EXPECT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
}

}  // namespace
