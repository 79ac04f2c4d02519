// tests/xpl/axo/lang/axo_script_test.cpp — runs the script case tables under scripts/.
//
// A table file holds cases: "### <name>" starts one, its script follows; "--- out" starts the
// expected print output (line ends written "\r\n" by print are compared as "\n"); or
// "--- error <Class> <line>" followed by one line the message must contain. A case may hold
// "--- modules": the source text that follows (modules declared by "class a__b:" header lines)
// is registered before the script runs; "--- script" goes back to the script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"

namespace {

struct ScriptCase {
  std::string file, name, script, modules, expected, errorClass, errorMessage;
  int errorLine = -1;
  bool expectError = false;
};

std::vector<ScriptCase> loadCases() {
  std::vector<ScriptCase> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QV_AXO_SCRIPT_DIR))
    if (entry.path().extension() == ".axot") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    enum { none, script, modules, out, error } part = none;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        cases.push_back({});
        cases.back().file = path.filename().string();
        cases.back().name = line.substr(4);
        part = script;
      } else if (line.rfind("--- modules", 0) == 0) {
        part = modules;
      } else if (line.rfind("--- script", 0) == 0) {
        part = script;
      } else if (line.rfind("--- out", 0) == 0) {
        part = out;
      } else if (line.rfind("--- error ", 0) == 0) {
        std::istringstream fields(line.substr(10));
        fields >> cases.back().errorClass >> cases.back().errorLine;
        cases.back().expectError = true;
        part = error;
      } else if (part == script) {
        cases.back().script += line + "\n";
      } else if (part == modules) {
        cases.back().modules += line + "\n";
      } else if (part == out) {
        cases.back().expected += line + "\n";
      } else if (part == error) {
        cases.back().errorMessage += line;
      }
    }
  }
  return cases;
}

std::string unixLines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

TEST(AxoScripts, EveryCaseGivesItsOutput) {
  QV_REQUIRE_SERVER();
  std::vector<ScriptCase> cases = loadCases();
  ASSERT_GT(cases.size(), 20u);
  // Scripts that write relative names write into a folder of their own.
  qvtest::TempDir work;
  const std::filesystem::path savedDir = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  struct Restore {
    std::filesystem::path dir;
    ~Restore() { std::filesystem::current_path(dir); }
  } restore{savedDir};
  AXO_Module_Start();
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    AXO_ScriptOutcome outcome;
    if (!c.modules.empty()) {
      AXO_Object declared;
      AXO_Module_Registry()->loadSource(c.modules, nullptr, declared);
      ASSERT_GT(declared->__len__(), 0) << "the modules part declares no module";
    }
    {
      AXO_Interpreter interpreter;
      AXO_RunScript(interpreter, c.script, c.name.c_str(), outcome);
    }
    if (c.expectError) {
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.errorClass, c.errorClass);
      EXPECT_NE(outcome.errorText.find(c.errorMessage), std::string::npos) << outcome.errorText;
      if (c.errorLine >= 0) { EXPECT_EQ(outcome.errorLine, c.errorLine); }
    } else {
      EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
    }
    EXPECT_EQ(unixLines(outcome.output), c.expected);
  }
}

}  // namespace
