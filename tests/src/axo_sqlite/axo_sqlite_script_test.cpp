// tests/src/axo_sqlite/axo_sqlite_script_test.cpp — runs the script case tables of "axo.sqlite"
// (cases/*.axot): connections, SQL functions and collations in one, cursors and result sets in
// the other.
//
// A table holds cases: "### <name>" starts one and its script follows; "--- out" starts the
// expected print output. In both, "$DB" stands for a database file of the case's own, "$DIR" for
// its folder, "$MARK" for the option marker of "axo.re" patterns (U+10FFF9). Every script starts
// with "s = axo.sqlite.create()" and msg(e), the message of a caught exception, already run.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/src/axo_sqlite/axo_sqlite_test_support.h"
#include "xpl/axo/modules/axo_re.h"

namespace {

// A server exception's text is its template; msg(e) fills in the named values.
const std::string kSqliteCasePrologue =
    "import axo.sqlite\n"
    "s = axo.sqlite.create()\n"
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

struct SqliteScriptCase {
  std::string file, name, script, expected;
};

std::vector<SqliteScriptCase> sqliteLoadCases() {
  std::vector<SqliteScriptCase> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QV_SQLITE_CASE_DIR))
    if (entry.path().extension() == ".axot") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    bool inOutput = false;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        cases.push_back({path.filename().string(), line.substr(4), "", ""});
        inOutput = false;
      } else if (line.rfind("--- out", 0) == 0) {
        inOutput = true;
      } else if (!cases.empty()) {
        (inOutput ? cases.back().expected : cases.back().script) += line + "\n";
      }
    }
  }
  return cases;
}

class AxoSqliteScripts : public sqlitetest::ProgramTest {};

TEST_F(AxoSqliteScripts, EveryCaseGivesItsOutput) {
  QV_REQUIRE_SERVER();  // keyword arguments belong to the server's language
  std::vector<SqliteScriptCase> cases = sqliteLoadCases();
  ASSERT_GT(cases.size(), 10u);
  int caseIdx = 0;
  for (const SqliteScriptCase& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    qvtest::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"$DB", dir.file("case" + std::to_string(++caseIdx) + ".db")},
        {"$DIR", dir.path()},
        {"$MARK", kAxoREOptionMarker},
    };
    AXO_ScriptOutcome outcome =
        sqlitetest::RunScript(kSqliteCasePrologue + sqlitetest::Expand(c.script, names));
    EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
    EXPECT_EQ(sqlitetest::UnixLines(outcome.output), sqlitetest::Expand(c.expected, names));
  }
}

}  // namespace
