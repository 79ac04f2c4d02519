// tests/fsi/fsi_synth_test.cpp — synthesised scans read back through reader tables equal the
// generator's own SQLite oracle.
#include <sqlite3.h>

#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {

//! The oracle's files as the reference File schema shows them: name, path, size, space,
//! modified, created, accessed, owner name (entity 0 and files of owner 0 show the default '').
std::vector<std::string> fsiOracleFiles(const std::string& manifest) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((manifest + "/oracle.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The left joins keep a file whose folder or owner has no row, and coalesce turns the missing
  // text into '' so that it can be appended as a string. Ordering by f.row matters because the
  // test compares row by row in cursor order.
  const char* sql =
      "select f.name, coalesce(d.path, ''), f.size, f.space, f.modified, f.created, f.accessed,"
      " coalesce(e.name, '') from files f left join folders d on d.number = f.path_number"
      " left join entities e on e.number = f.owner order by f.row";
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
  std::vector<std::string> out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string line;
    // The bound is the number of selected columns. Their order has to stay the order of the keys
    // array in FileRowsEqualTheOracle, since both sides are compared as one bar-separated string.
    for (int c = 0; c < 8; ++c) {
      if (c > 0) line += "|";
      line += reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
    }
    out.push_back(line);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

std::string fsiText(const AXO_Object& value) {
  if (value.is(kAxoListType)) {
    // An owner's name is a tree of components.
    std::string out;
    for (int32_t i = 0; i < AXO_List_Size(value); ++i) {
      if (i > 0) out += "\\";
      out += AXO_Object_AsString(AXO_List(value).get(i));
    }
    return out;
  }
  return AXO_Object_AsString(value);
}

TEST(FsiSynth, FileRowsEqualTheOracle) {
  // Declared before the readers so that it is destroyed after them. Its destructor puts the index
  // makers back for the tests that follow.
  ScanOwnTables own;  // the scan's own Path and Entity rows, as the synthesiser wrote them
  for (const std::string* manifest : {&SmallManifest(), &LargeManifest()}) {
    const std::vector<std::string> expected = fsiOracleFiles(*manifest);
    // Without this check an empty oracle and an empty table would agree and the test would pass
    // with nothing compared.
    ASSERT_FALSE(expected.empty());
    for (SMF_GenerationKind generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
      SCOPED_TRACE(*manifest + (generation == SMF_GenerationKind::genA ? " A" : " B"));
      FSI_Reader reader(SourceFor(ScanOf(*manifest, generation)), ReferenceLua());
      FSI_ReaderTable table(reader);
      table.open("File", true);
      AXO_Object header = NewList();
      table.get_header(header);
      ASSERT_EQ(table.getRowCount(), static_cast<int64_t>(expected.size()));
      const char* const keys[] = {"Name", "Path", "Size", "Space", "Modified", "Created", "Accessed", "Owner"};
      size_t row = 0;
      // top() stands before the first row, so a next() is needed before anything is read. With 3
      // rows the cursor takes the values 1, 2 and 3, and the loop ends when it reaches 4.
      for (table.top(), table.next(); table.getCursor() <= table.getRowCount(); table.next(), ++row) {
        AXO_Object record = NewDict();
        table.get_record(record);
        std::string line;
        for (const char* key : keys) {
          // The comparison with keys[0] is by pointer and covers an empty first value: a record
          // with no name still gets its bar before the path, as the oracle line does.
          if (!line.empty() || key != keys[0]) line += "|";
          line += fsiText(AXO_Dictionary(record).get(key));
        }
        // Stops at the first differing row, because later rows would mostly repeat the same
        // failure. The number shown counts from 1, like the cursor.
        ASSERT_EQ(line, expected[row]) << "row " << row + 1;
      }
      EXPECT_EQ(row, expected.size());
    }
  }
}

// Builds from the reader the same text the sqlite3 tool prints, with bars between values and a
// newline after each row, and compares it whole. Row order is therefore part of the check: folders
// by number, access entries by their row.
TEST(FsiSynth, FolderAndPermissionRowsEqualTheManifest) {
  ScanOwnTables own;
  const std::string manifest = SmallManifest();
  const std::string folders = qvtest::runOracle(std::string(QV_SQLITE3) + " -separator '|' '" + manifest +
                                                "/oracle.sqlite' 'select number, parent, name, path from folders order by number'");
  // The join is an inner one, so an access entry whose folder is not in the folders table would be
  // absent from the expected text.
  const std::string aces = qvtest::runOracle(std::string(QV_SQLITE3) + " -separator '|' '" + manifest +
                                             "/oracle.sqlite' 'select a.path, d.path, a.ace_order, a.type, a.sid from aces a"
                                             " join folders d on d.number = a.path order by a.row'");
  FSI_Reader reader(SourceFor(ScanOf(manifest, SMF_GenerationKind::genA)), ReferenceLua());
  FSI_ReaderTable path(reader);
  path.open("Path", true);
  std::string got;
  for (path.top(), path.next(); path.getCursor() <= path.getRowCount(); path.next()) {
    SMF_Value number, parent, name, text;
    // Path columns are read by position, 0 to 3, which must match number, parent, name and path in
    // the query above.
    path.getValue(number, 0);
    path.getValue(parent, 1);
    path.getValue(name, 2);
    path.getValue(text, 3);
    got += std::to_string(number.integer) + "|" + std::to_string(parent.integer) + "|" + name.text + "|" + text.text + "\n";
  }
  EXPECT_EQ(got, folders);
  FSI_ReaderTable dacl(reader);
  dacl.open("PathDACL", true);
  got.clear();
  const int pathIndex = dacl.getFieldIndex("Path"), folderIndex = dacl.getFieldIndex("FolderPath");
  AXO_Object folderAccessor, properties;
  // FolderPath is not read with getValue but resolved through an accessor. The accessor is fetched
  // once here, and resolveForeignKey then applies it to whichever row the cursor is on.
  dacl.getProperty(folderAccessor, properties, folderIndex);
  for (dacl.top(), dacl.next(); dacl.getCursor() <= dacl.getRowCount(); dacl.next()) {
    SMF_Value number, order, type, sid;
    dacl.getValue(number, pathIndex);
    dacl.getValue(order, dacl.getFieldIndex("AceOrder"));
    dacl.getValue(type, dacl.getFieldIndex("AceType"));
    dacl.getValue(sid, dacl.getFieldIndex("AceSID"));
    AXO_Object folder;
    dacl.resolveForeignKey(folder, folderAccessor);
    got += std::to_string(number.integer) + "|" + AXO_Object_AsString(folder) + "|" + std::to_string(order.integer) + "|" +
           type.text + "|" + sid.text + "\n";
  }
  EXPECT_EQ(got, aces);
}

}  // namespace
