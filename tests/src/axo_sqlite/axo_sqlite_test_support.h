// tests/src/axo_sqlite/axo_sqlite_test_support.h — what the "axo.sqlite" tests share: the program
// start with the script host's modules and this module, scripts run with their output, the
// peers (python3 and the sqlite3 command-line shell).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/axo_sqlite/axo_sqlite.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace sqlitetest {

//! Starts the script host's modules and "axo.sqlite" as a program would.
inline void StartProgram() {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(AXO_Sqlite_Register);
  EPA_Program_Start(modules.data(), modules.size());
}

inline void StopProgram() {
  EPA_Program_Stop();
  XPK_Testing_ResetProcessState();
}

//! One started program per test suite.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartProgram(); }
  static void TearDownTestSuite() {
    StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void TearDown() override { AXO_Sqlite_SetBusyWait(nullptr); }
};

//! Replaces every "$NAME" of `names` in `text` by its value.
inline std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [name, value] : names) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

//! Output lines without the "\r" print writes before each "\n".
inline std::string UnixLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

//! Runs a script on a fresh interpreter of the calling thread.
inline AXO_ScriptOutcome RunScript(const std::string& script) {
  AXO_ScriptOutcome outcome;
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, script, "sqlite_test.axo", outcome);
  return outcome;
}

//! `text` as one shell word.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

//! What python3 prints for `program` (passed with -c).
inline std::string Python(const std::string& program) {
  return qvtest::runOracle("/usr/bin/python3 -c " + ShellQuote(program) + " 2>&1");
}

//! What the sqlite3 command-line shell prints for `command` on `db`.
inline std::string Sqlite3Cli(const std::string& db, const std::string& command) {
  return qvtest::runOracle("sqlite3 " + ShellQuote(db) + " " + ShellQuote(command) + " 2>&1");
}

}  // namespace sqlitetest
