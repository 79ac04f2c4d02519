// tests/src/duv/duv_test_support.cpp — shared set-up of the scanner tests.
#include "tests/src/duv/duv_test_support.h"

#include <cstdio>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/smf/smf_reader.h"

namespace duvtest {

void GlobalsEnvironment::SetUp() {
  EPA_LifeCycle_Testing_Reset();
  // Registration comes before the run with true, so the store is among what that run covers;
  // TearDown runs the same list with false before it resets.
  AXO_Globals::registerLifecycle();
  EPA_LifeCycle_Run(true);
}

void GlobalsEnvironment::TearDown() {
  EPA_LifeCycle_Run(false);
  EPA_LifeCycle_Testing_Reset();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A non-zero exit status discards the output already read, so a caller can't tell a failed
  // command from one that printed nothing.
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<Row> TableRows(const std::string& file, const std::string& table) {
  SMF_Reader reader;
  reader.open(file);
  SMF_ReaderTable t;
  t.connect(reader, table);
  std::vector<Row> rows;
  for (int64_t i = 0; i < t.getRowCount(); ++i) {
    // The cursor moves before the first field is read; `i` only counts the rows.
    t.next();
    Row row;
    for (int c = 0; c < t.getFieldCount(); ++c) {
      SMF_Value v;
      t.getString(c, v);
      // Keyed by column name: column order is lost, and of two equal names the later column wins.
      row[t.schema().getFieldName(c)] = v.isList() ? SMF_ValueRepr(v) : SMF_ValueText(v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> TableNames(const std::string& file) {
  SMF_Reader reader;
  reader.open(file);
  return reader.getTableNames();
}

}  // namespace duvtest

// Runs during static initialisation, ahead of RUN_ALL_TESTS; googletest owns and deletes the
// environment.
static ::testing::Environment* const kDuvTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new duvtest::GlobalsEnvironment);
