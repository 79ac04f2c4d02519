// tests/fsi/fsi_recordfilter_test.cpp — the report filter against SQL over the same rows, its
// function terms and its preparation; the path-level reader-table modes.
#include <set>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_recordfilter.h"
#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {
//! The rows of "File" the filter passes.
std::set<int64_t> FsiRfSelect(const std::string& scan, const std::string& text, const AXO_Object& source,
                              AXO_Object* options = nullptr) {
  FSI_Reader reader(source, ReferenceLua());
  FSI_ReaderTable files(reader);
  files.open("File", true);
  FSI_RecordFilter filter(reader, files);
  AXO_Object own = NewDict();
  filter.prepare(text, options != nullptr ? *options : own);
  std::set<int64_t> out;
  files.top();
  for (int64_t row = 1; row <= files.getRowCount(); ++row) {
    files.next();
    bool passes = false;
    filter.match(passes);
    if (passes) out.insert(row);
  }
  (void)scan;
  return out;
}

std::set<int64_t> FsiRfOracle(const std::string& where) {
  std::set<int64_t> out;
  std::stringstream rows(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + LargeManifest() +
                                           "/oracle.sqlite' \"select row from files where " + where + "\""));
  std::string line;
  while (std::getline(rows, line))
    if (!line.empty()) out.insert(std::stoll(line));
  return out;
}
}  // namespace

// 1. Filter texts against the oracle's SQL over the 20000-file tree. The relative date counts
// from the source's epoch; the Lua terms take zero, one and two arguments.
TEST(FsiRecordFilter, FilterTextsSelectWhatSqlSelects) {
  const std::string scan = ScanOf(LargeManifest(), SMF_GenerationKind::genA);
  AXO_Object source = SourceFor(scan);
  SetItem(source, "epoch", Str("20200101"));
  // The lower bound of "within 400 days" from 2020-01-01 00:00 local time.
  const std::string bound = qvtest::runOracle(
      std::string(QV_PYTHON) + " -c \"import time; t = time.mktime((2020,1,1,0,0,0,0,0,-1)) - 400*86400; "
                               "print(time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(t)), end='')\"");
  struct Case {
    const char* filter;
    std::string where;
    bool notCacheable;
  } const cases[] = {
      {"Size >= 1mb", "size >= 1048576", false},
      {"Size < 100 and Space > 0", "size < 100 and space > 0", false},
      {"Size > -1", "size > -1", false},
      {"Name = '[.]txt$'", "lower(name) like '%.txt'", false},
      {"not Name = '[.]pdf$' and Size >= 4kb", "not lower(name) like '%.pdf' and size >= 4096", false},
      {"Modified within 400 days", "modified >= '" + bound + "'", true},
      {"exec ext('txt')", "lower(name) like '%.txt'", true},
      {"exec ext('txt', 'ISO') and Size > 10000", "(lower(name) like '%.txt' or lower(name) like '%.iso') and size > 10000", true},
      {"exec ext()", "instr(name, '.') = 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    AXO_Object options = NewDict();
    const std::set<int64_t> got = FsiRfSelect(scan, c.filter, source, &options);
    EXPECT_EQ(got, FsiRfOracle(c.where));
    EXPECT_EQ(AXO_Dictionary(options).hasKey(Str("_not_cacheable")), c.notCacheable);
  }
  // Sanity of the table itself: the oracle is not empty for the first case.
  EXPECT_GT(FsiRfOracle("size >= 1048576").size(), 10u);
}

// 2. Function-term syntax and failures.
TEST(FsiRecordFilter, FunctionTermsCompileOnceAndReportErrors) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  struct Case {
    const char* filter;
    const char* type;
  } const cases[] = {
      {"exec ext('txt'", "InvalidFilterException"},   // the line ends before ")"
      {"exec ext('txt' 'doc')", "InvalidFilterException"},
      {"exec ext(txt)", "InvalidFilterException"},
      {"exec 7('txt')", "InvalidFilterException"},
      {"exec ext", "InvalidFilterException"},
      {"exec nosuch()", "LuaInterpreterException"},   // the caller's api_call refuses the name
      {"(Size > 1", "InvalidFilterException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    XPK_Exception e = Raised([&] { FsiRfSelect(scan, c.filter, SourceFor(scan)); });
    EXPECT_STREQ(e.getType(), c.type) << MessageOf(e);
  }
  // Negative numbers and a quoted name.
  EXPECT_EQ(FsiRfSelect(scan, "exec 'older_than'(-1, '2100-01-01')", SourceFor(scan)).size(), 35u);
  // An empty filter passes everything and is cacheable.
  AXO_Object options = NewDict();
  EXPECT_EQ(FsiRfSelect(scan, "", SourceFor(scan), &options).size(), 35u);
  EXPECT_FALSE(AXO_Dictionary(options).hasKey(Str("_not_cacheable")));
}

// 3. The path-level modes of reader tables: a field naming a folder reads the index's totals.
TEST(FsiRecordFilter, PathLevelModesReadTheIndex) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  AXO_Object lua = ReferenceLua();
  LuaSet(lua, "options", NewDict());
  FSI_Reader reader(SourceFor(scan), lua);
  FSI_ReaderTable paths(reader);
  paths.open("Path", false);
  struct Case {
    const char* show;
    int mode;
    FSI_LevelColumn column;  //!< kFsiLevelColumnCount: the depth; a time column: its text
  } const cases[] = {
      {"Size", 100, kFsiColPathSize},        {"Space", 101, kFsiColPathSpace},
      {"Files", 102, kFsiColPathFiles},       {"Depth", 150, kFsiLevelColumnCount},
      {"TreeSize", 200, kFsiColTreeSize},    {"TreeSpace", 201, kFsiColTreeSpace},
      {"TreeFiles", 202, kFsiColTreeFiles},  {"LastModified", 211, kFsiColTreeMaxModified},
  };
  FSI_PathLevelHelper levels(reader);
  levels.open(NewDict());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    const std::string name = std::string("level_") + c.show;
    SMF_Tags tags;
    SMF_SetTag(tags, "FTable", SMF_Value::ofText("PathLevel"));
    SMF_SetTag(tags, "FShow", SMF_Value::ofText(c.show));
    paths.addShadowField(name, "Number", &tags);
    AXO_Object accessor, properties;
    paths.getProperty(accessor, properties, paths.getFieldIndex(name));
    EXPECT_EQ(Repr(accessor), "(" + std::to_string(c.mode) + ", " + std::to_string(paths.getFieldIndex(name)) + ", 0)");
    paths.top();
    for (int64_t row = 1; row <= paths.getRowCount(); ++row) {
      paths.next();
      AXO_Object value;
      paths.resolveForeignKey(value, accessor);
      levels.locateNumber(row + 1);  // row n of the scan's Path table is folder n + 1
      if (c.column == kFsiLevelColumnCount) {
        EXPECT_EQ(Repr(value), std::to_string(levels.cursorLevel()));
      } else if (c.column == kFsiColTreeMaxModified) {
        std::string text;
        FSI_TimeText(levels.value(c.column), text);
        EXPECT_EQ(AXO_Object_AsString(value), text);
      } else {
        EXPECT_EQ(Repr(value), std::to_string(levels.value(c.column)));
      }
    }
  }
}

// 4. Rows that decode only the columns the filter names match as whole rows do, in both
// generations; a filter that assigns a column cannot name what it reads.
TEST(FsiRecordFilter, RowsDecodingTheFilterColumnsAloneMatchAsWholeRows) {
  const char* const filters[] = {
      "Size >= 1mb",
      "Size < 100 and Space > 0",
      "not Name = '[.]pdf$' and Size >= 4kb",
      "(Name = '[.]txt$' or Modified within 400 days) and Size > 1000",
      "if (Size > 100000) : (%big 1) else : (%big 0) Name = '[.]iso$' or Accessed within 400 days",
      "exec ext('txt', 'ISO') and Size > 10000",
      "Space > Size and Size >= 1kb",
  };
  for (SMF_GenerationKind generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
    const std::string scan = ScanOf(LargeManifest(), generation);
    AXO_Object source = SourceFor(scan);
    SetItem(source, "epoch", Str("20200101"));
    FSI_Reader reader(source, ReferenceLua());
    for (const char* text : filters) {
      SCOPED_TRACE(std::string(text) + (generation == SMF_GenerationKind::genA ? " (Gen A)" : " (Gen B)"));
      std::vector<int64_t> rows[2];
      for (int partial = 0; partial < 2; ++partial) {
        FSI_ReaderTable files(reader);
        files.open("File", true);
        FSI_RecordFilter filter(reader, files);
        AXO_Object options = NewDict();
        filter.prepare(text, options);
        std::vector<int> columns;
        ASSERT_TRUE(filter.readColumns(columns));
        ASSERT_FALSE(columns.empty());
        if (partial == 1) files.decodeOnly(columns);
        files.top();
        for (int64_t row = 1; row <= files.getRowCount(); ++row) {
          files.next();
          bool passes = false;
          filter.match(passes);
          if (passes) rows[partial].push_back(row);
        }
      }
      EXPECT_FALSE(rows[0].empty());
      EXPECT_EQ(rows[0], rows[1]);
    }
    // "Size >= 1mb" reads Size alone; an assignment to a column reads and changes the row.
    FSI_ReaderTable files(reader);
    files.open("File", true);
    FSI_RecordFilter sizeOnly(reader, files);
    AXO_Object options = NewDict();
    sizeOnly.prepare("Size >= 1mb", options);
    std::vector<int> columns;
    ASSERT_TRUE(sizeOnly.readColumns(columns));
    EXPECT_EQ(std::set<int>(columns.begin(), columns.end()), std::set<int>{files.getFieldIndex("Size")});
    FSI_RecordFilter assigns(reader, files);
    assigns.prepare("%size 5 Size > 3", options);
    columns.clear();
    EXPECT_FALSE(assigns.readColumns(columns));
  }
}
