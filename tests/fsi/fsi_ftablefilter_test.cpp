// tests/fsi/fsi_ftablefilter_test.cpp — conditions on foreign rows, folders and resolved values,
// each filter text against the manifest oracle's SQL for the same files.
#include <filesystem>
#include <set>

#include "fsi/fsi_ftablefilter.h"
#include "fsi/fsi_recordfilter.h"
#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {

// The File schema of these tests: the reference one, with an owner read one-to-one, a document
// property, the folder's totals in the path-level index and a compared copy of the size.
const char kFsiFilterFileSchema[] =
    "function adjust(options)\n"
    "  addFieldShadow('Owner', 'ModifiedBy', { FTable = 'Entity', FMode = '1:1', FShow = 'Name' })\n"
    "  addFieldShadow('Path', 'PathNumber', { FTable = 'Path', FShow = 'Path' })\n"
    "  addFieldShadow('Project', 'UDP', { FTable = 'FileUDP', FMode = 'UDP', FShow = 'project' })\n"
    "  addFieldShadow('FolderSize', 'PathNumber', { FTable = 'PathLevel', FShow = 'Size' })\n"
    "  addFieldShadow('TreeBytes', 'PathNumber', { FTable = 'PathLevel', FShow = 'TreeSize' })\n"
    "  addFieldShadow('TreeFileCount', 'PathNumber', { FTable = 'PathLevel', FShow = 'TreeFiles' })\n"
    "  addFieldShadow('FolderFiles', 'PathNumber', { FTable = 'PathLevel', FShow = 'PathFiles' })\n"
    "  addFieldShadow('FolderDepth', 'PathNumber', { FTable = 'PathLevel', FShow = 'Depth' })\n"
    "  addFieldShadow('Bytes', 'Size', { FMode = 'Compare' })\n"
    "end\n";

//! The small manifest's scan with a property "Project" on every third file ("apollo" on rows
//! 3, 9, 15, ..., "zeus" on 6, 12, ...) and another property on every fifth.
const std::string& fsiFilterScan() {
  static const std::string path = [] {
    FSI_SynthScan scan;
    FSI_SynthReadCsv(SmallManifest(), scan);
    for (size_t row = 1; row <= scan.files.size(); ++row) {
      if (row % 5 == 0) scan.properties.push_back({static_cast<int64_t>(row), "Client", "apollo"});
      if (row % 3 == 0) scan.properties.push_back({static_cast<int64_t>(row), "Project", row % 2 ? "apollo" : "zeus"});
    }
    const std::string out = SmallManifest() + "/udp.fsi";
    FSI_SynthWrite(scan, out, SMF_GenerationKind::genB);
    return out;
  }();
  return path;
}

struct FsiFilterFixture {
  std::unique_ptr<FSI_Reader> reader;
  std::unique_ptr<FSI_ReaderTable> files;
  FsiFilterFixture() {
    AXO_Object lua = ReferenceLua();
    LuaSet(lua, "file_schema", Str(kFsiFilterFileSchema));
    // An owner field that leads back to itself: a schema fault the filter must survive.
    LuaSet(lua, "entity_schema", Str("function adjust(options)\n"
                                     "  addFieldShadow('Again', 'Number', { FTable = 'Entity', FMode = '1:1', FShow = 'Again' })\n"
                                     "end\n"));
    LuaCompile(lua,
               "local base = api_call\n"
               "function api_call(command, a, b)\n"
               "  if command == 'ResolveTableScript' and a == 'Schemas/FSI/File' then return file_schema end\n"
               "  if command == 'ResolveTableScript' and a == 'Schemas/FSI/Entity' then return entity_schema end\n"
               "  return base(command, a, b)\n"
               "end\n");
    LuaSet(lua, "options", NewDict());
    reader = std::make_unique<FSI_Reader>(SourceFor(fsiFilterScan()), lua);
    files = std::make_unique<FSI_ReaderTable>(*reader);
    files->open("File", true);
  }
  std::unique_ptr<FSI_RecordFilter> compile(const std::string& text) {
    auto filter = std::make_unique<FSI_RecordFilter>(*reader, *files);
    filter->prepare(text, NewDict());
    return filter;
  }
  //! The File rows the filter matches, as the oracle prints row numbers.
  std::string matches(FSI_RecordFilter& filter) {
    std::string out;
    files->top();
    for (int64_t row = 1; row <= files->getRowCount(); ++row) {
      files->next();
      bool match = false;
      filter.match(match);
      if (match) out += std::to_string(row) + "\n";
    }
    return out;
  }
};

std::string fsiOracleRows(const std::string& where) {
  return qvtest::runOracle(std::string(QV_SQLITE3) + " '" + SmallManifest() + "/oracle.sqlite' \"select row from files where " +
                           where + " order by row\"");
}

FSI_FTableFilter& fsiFirstCondition(FSI_RecordFilter& filter) {
  auto* condition = dynamic_cast<FSI_FTableFilter*>(filter.conditionAt(0));
  if (condition == nullptr) throw std::runtime_error("the first step is no foreign-field condition");
  return *condition;
}

}  // namespace

// 1. One table of filter texts, each against the oracle's SQL for the same files.
TEST(FsiFTableFilter, FilterTextsAgreeWithTheOracle) {
  FsiFilterFixture f;
  const char* inDocs = "path_number in (select number from folders where lower(path) = '\\docs')";
  const char* bigFolders =
      "path_number in (select c.ancestor from closure c join files g on g.path_number = c.descendant "
      "group by c.ancestor having sum(g.size) >= 5242880)";
  struct Case {
    const char* filter;
    std::string where;
    int mode;
  } const cases[] = {
      {"path == '^docs/$'", inDocs, 1},  // the folder's path text, case-blind: docs and Docs
      {"PATH in ['DOCS/A/', 'src/']", "path_number in (select number from folders where path in ('\\docs\\a', '\\src'))", 1},
      {"path.Path in ['docs/a/']", "path_number = (select number from folders where path = '\\docs\\a')", 2},
      {"path.Levels >= 2", "path_number in (select descendant from closure where ancestor = 1 and depth >= 2)", 2},
      {"Owner in ['synth\\\\user003']", "owner = 3", 5},                                          // the FShow field
      {"Owner.SID == 'S-1-22-1-1004'", "owner = 4", 5},                                      // another field of the row
      {"Project == 'apollo'", "row % 3 = 0 and row % 2 = 1", 4},                             // only the named property
      {"Project in ['apollo', 'zeus']", "row % 3 = 0", 4},
      {"FolderSize >= 5 mb", bigFolders, 101},
      {"FolderSize GE 5 MB and not path == '^docs/$'", std::string(bigFolders) + " and not " + inDocs, 101},
      // The subtree totals by their own names, as the reader shows them (once no condition).
      {"TreeBytes >= 5 mb", bigFolders, 101},
      {"TreeFileCount > 20",
       "path_number in (select c.ancestor from closure c join files g on g.path_number = c.descendant "
       "group by c.ancestor having count(*) > 20)",
       103},
      {"FolderFiles > 20", "path_number in (select path_number from files group by path_number having count(*) > 20)", 100},
      {"FolderDepth >= 3", "path_number in (select descendant from closure where ancestor = 1 and depth >= 3)", 104},
      {"Bytes ge 5 mb", "size >= 5242880", 6},
      {"Bytes < 1 kb or Owner in ['SYNTH\\\\user005']", "size < 1024 or owner = 5", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    try {
      auto filter = f.compile(c.filter);
      EXPECT_EQ(fsiFirstCondition(*filter).mode(), c.mode);
      const std::string want = fsiOracleRows(c.where);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(f.matches(*filter), want);
    } catch (const XPK_Exception& e) {
      ADD_FAILURE() << e.getType() << ": " << e.describe();
    }
  }
  // The path-name index has no folder names: path.Name is an unknown column there.
  EXPECT_STREQ(Raised([&] { f.compile("path.Name == 'a'"); }).getType(), "DatabaseError");
  EXPECT_STREQ(Raised([&] { f.compile("path.NoSuchColumn > 1"); }).getType(), "DatabaseError");
  XPK_Exception e = Raised([&] { f.compile("Owner.Again == 'x'"); });
  EXPECT_EQ(MessageOf(e), "Foreign fields nest too deeply in the filter");
  // A field with FTable but neither FMode nor PathLevel has no foreign condition.
  EXPECT_STREQ(Raised([&] { f.compile("ModifiedBy == 'user'"); }).getType(), "InvalidFilterException");
}

// 2. Consecutive records with one key run the sub-filter once; the key cache answers repeated
//    owners; the eight slots answer property keys 0 to 7.
TEST(FsiFTableFilter, CachesRunTheSubFilterOncePerKey) {
  FsiFilterFixture f;
  auto count = [&](const std::string& sql) {
    return std::stoll(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + SmallManifest() + "/oracle.sqlite' '" + sql + "'"));
  };
  auto byPath = f.compile("path == 'a/'");
  f.matches(*byPath);
  // Files come grouped by folder: one run per folder that holds files.
  EXPECT_EQ(fsiFirstCondition(*byPath).subFilterRuns(), count("select count(distinct path_number) from files"));
  auto byOwner = f.compile("Owner == 'user'");
  f.matches(*byOwner);
  EXPECT_EQ(fsiFirstCondition(*byOwner).subFilterRuns(), count("select count(distinct owner) from files where owner > 0"));
  // The same owner on consecutive rows: rows 1 and 2 differ, so run the first two rows only.
  auto pair = f.compile("Owner == 'user'");
  f.files->seek(4);
  bool r1 = false, r2 = false;
  pair->match(r1);
  pair->match(r2);
  EXPECT_EQ(fsiFirstCondition(*pair).subFilterRuns(), 1);
  EXPECT_EQ(r1, r2);
}

// 3. The comparison: operator words and symbols in any case, units, quoted texts; anything
//    else is the tokenizer's syntax error.
TEST(FsiFTableFilter, ComparisonsParse) {
  FsiFilterFixture f;
  struct Case {
    const char* text;
    int op;
    int64_t number;
    const char* quoted;
  } const cases[] = {
      {"FolderSize >= 5 mb", 5, 5242880, ""},   {"FolderSize GE 5 MB", 5, 5242880, ""},
      {"FolderSize = 3", 0, 3, ""},             {"FolderSize == 3 kb", 0, 3072, ""},
      {"FolderSize eq 2 gb", 0, 2147483648, ""}, {"FolderSize <> 1 TB", 1, 1099511627776, ""},
      {"FolderSize ne 7 b", 1, 7, ""},          {"FolderSize < 2", 2, 2, ""},
      {"FolderSize Lt 2", 2, 2, ""},            {"FolderSize > -4", 3, -4, ""},
      {"FolderSize gt 1.5 kb", 3, 1536, ""},    {"FolderSize <= 9", 4, 9, ""},
      {"FolderSize le 9 Kb", 4, 9216, ""},      {"Bytes > 'ten'", 3, 0, "ten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = f.compile(c.text);
    FSI_FTableFilter& condition = fsiFirstCondition(*filter);
    EXPECT_EQ(condition.comparisonOperator(), c.op);
    EXPECT_EQ(condition.comparisonNumber(), c.number);
    EXPECT_EQ(condition.comparisonText(), c.quoted);
  }
  for (const char* bad : {"FolderSize >= 5 parsecs", "FolderSize in [3]", "FolderSize >=", "FolderSize > 9000000 tb",
                          "Bytes and 3", "FolderSize > (3)"}) {
    SCOPED_TRACE(bad);
    EXPECT_STREQ(Raised([&] { f.compile(bad); }).getType(), "InvalidFilterException");
  }
}
