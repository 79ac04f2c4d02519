// tests/fsi/fsi_largest_test.cpp — the largest-N list and the largest files report, against the
// manifests' SQLite oracle (and Python reading the details back).
#include "fsi/fsi_listlargest.h"
#include "fsi/fsi_reports.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_valueform.h"

using namespace fsitest;

namespace {

//! A database callable that keeps each call's arguments as they came.
class CapturingDb final : public AXO_Type {
 public:
  CapturingDb() : AXO_Type(kAxoCodeType) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    calls.push_back(args);
    AXO_Object_SetNone(result);
  }
  void __copy__(AXO_Object& result) override { result = this; }
  std::vector<AXO_Tuple> calls;
};

struct FsiLargestRun {
  std::vector<AXO_Tuple> calls;
  //! The rows of the INSERT (ipath, value, path, name, details), and the about text.
  AXO_Object rows;
  std::string about;
};

//! Runs file_largest in-process with the reference layer; `paths` a literal list or "" for none.
FsiLargestRun fsiLargest(const std::string& scan, const std::string& paths, const AXO_Object& options) {
  auto* db = new CapturingDb;
  AXO_Object holder(db);
  AXO_Object source = SourceFor(scan);
  if (!paths.empty()) {
    AXO_Object list;
    AXO_Object_FromText(paths, list, false, false);
    SetItem(source, "paths", list);
  }
  AXO_Object lua = ReferenceLua();
  LuaSet(lua, "options", options);
  AXO_Tuple args;
  args.appendString("report");
  args.append(holder);
  args.append(source);
  args.append(options);
  AXO_Dictionary keywords;
  keywords.set("lua", lua);
  AXO_Object result;
  FSI_RunNative(*FSI_FindNative("fsi_report.storage.file_largest"), result, args, keywords);
  FsiLargestRun out;
  out.calls = db->calls;
  if (out.calls.size() == 3) {
    out.rows = out.calls[1].get(1);
    out.about = AXO_Object_AsString(out.calls[2].get(1));
  }
  return out;
}

AXO_Object fsiOptions(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Object options = NewDict();
  for (const auto& item : items) SetItem(options, item.first, item.second);
  return options;
}

std::vector<int64_t> fsiValues(const AXO_Object& rows) {
  std::vector<int64_t> out;
  for (int32_t i = 0; i < AXO_List_Size(rows); ++i) out.push_back(AXO_Tuple(AXO_List(rows).get(i)).get(1).toInt());
  return out;
}

std::vector<int64_t> fsiOracleSizes(const std::string& manifest, const std::string& where, int count) {
  const std::string out = qvtest::runOracle(std::string(QV_SQLITE3) + " '" + manifest + "/oracle.sqlite' 'select size from files " +
                                            where + " order by size desc limit " + std::to_string(count) + "'");
  std::vector<int64_t> sizes;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    sizes.push_back(std::stoll(out.substr(at, end - at)));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return sizes;
}

//! One owner and folders 2 .. count + 1 below the top, every tenth below the one before it; the
//! caller adds the files.
FSI_SynthScan fsiFolderTree(int32_t count) {
  FSI_SynthScan scan;
  scan.entities.push_back({2, {"SYNTH", "user2"}, "SidTypeUser", "S-1-22-1-1002", ""});
  for (int32_t n = 2; n < count + 2; ++n) {
    FSI_SynthFolder folder;
    folder.number = n;
    folder.parent = n % 10 == 0 ? n - 1 : 1;
    folder.name = "d" + std::to_string(n);
    folder.path = (folder.parent == 1 ? std::string() : "\\d" + std::to_string(n - 1)) + "\\" + folder.name;
    folder.created = {2020, 1, 2, 3, 4, 5};
    scan.folders.push_back(folder);
  }
  return scan;
}

int64_t fsiOracleCount(const std::string& manifest, const std::string& where) {
  return std::stoll(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + manifest + "/oracle.sqlite' 'select count(*) from files " + where + "'"));
}

}  // namespace

// 1. N = 3 over 1..1004: one trim keeps 1004, 1003, 1002 and the threshold becomes 1002; finish
//    on a short list keeps everything, sorted; ties order by the items after the value.
TEST(FsiListLargest, TrimsInBatchesAndKeepsTheLargest) {
  FSI_ListLargest list(3);
  int trims = 0;
  int64_t lastThreshold = 0;
  for (int v = 1; v <= 1004; ++v) {
    AXO_Tuple entry;
    entry.appendInt(v);
    if (v < list.threshold()) continue;
    list.append(entry.getObject());
    list.trim();
    if (list.threshold() != lastThreshold) {
      ++trims;
      lastThreshold = list.threshold();
    }
  }
  EXPECT_EQ(trims, 1);
  EXPECT_EQ(list.threshold(), 1002);
  list.finish();
  EXPECT_EQ(Repr(list.getObject()), "[(1004), (1003), (1002)]");

  FSI_ListLargest shortList(5);
  for (int v : {4, 9, 1}) {
    AXO_Tuple entry;
    entry.appendInt(v);
    entry.appendString(v == 9 ? "b" : "a");
    shortList.append(entry.getObject());
  }
  AXO_Tuple tie;
  tie.appendInt(9);
  tie.appendString("c");
  shortList.append(tie.getObject());
  shortList.finish();
  EXPECT_EQ(Repr(shortList.getObject()), "[(9, 'c'), (9, 'b'), (4, 'a'), (1, 'a')]");
  EXPECT_EQ(shortList.threshold(), 0);
}

// 2. The whole report through fsi_run into SQLite, the way the server's scripts call it: the
//    values are the oracle's top 50, each row's details read back (Python's literal reader) as
//    the file's record with its folder's path, and about counts every file.
TEST(FsiLargest, Top50IntoSqliteAgreeWithTheOracle) {
#ifndef QV_FSI_RUN
  GTEST_SKIP() << "fsi_run is not built in this configuration";
#else
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genB);
  qvtest::TempDir dir;
  const std::string db = dir.file("largest.sqlite");
  const std::string out = qvtest::runOracle(std::string(QV_FSI_RUN) + " --db '" + db + "' --table largest --scripts '" +
                                            QV_SOURCE_DIR + "/apps/server/fsi' fsi_report.storage.file_largest report \"{'fsi': '" +
                                            scan + "', 'paths': [{'name': 1}]}\" \"{'count': 50}\"");
  // The progress printed last is no running entry.
  EXPECT_NE(out.find("progress: "), std::string::npos) << out;
  EXPECT_EQ(out.find("'msg_primitive': ["), std::string::npos) << out;
  // Python checks every row against the oracle: value, details, path, ipath, name.
  const std::string check = qvtest::runOracle(
      std::string(QV_PYTHON) + " -c \"import ast, sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1]); oracle = sqlite3.connect(sys.argv[2])\n"
      "want = [s for (s,) in oracle.execute('select size from files order by size desc limit 50')]\n"
      "rows = db.execute('select cache, ipath, value, path, name, details from largest order by rowid').fetchall()\n"
      "assert [r[2] for r in rows] == want, ([r[2] for r in rows], want)\n"
      "folders = {n: p for (n, p) in oracle.execute('select number, path from folders')}\n"
      "folders[1] = ''\n"
      "for cache, ipath, value, path, name, details in rows:\n"
      "    d = ast.literal_eval(details)\n"
      "    assert (cache, ipath, name) == (1, 1, ''), (cache, ipath, name)\n"
      "    assert d['Size'] == value and d['Path'] == path, (d, value, path)\n"
      "    hits = [folders[f] for (f,) in oracle.execute('select path_number from files where name = ? and size = ?', (d['Name'], value))]\n"
      "    assert len(hits) == 1, hits\n"
      "    expected = hits[0].lstrip(chr(92)).replace(chr(92), '/') + ('/' if hits[0] else '')\n"
      "    assert path == expected, (path, expected)\n"
      "about = db.execute('select object from about').fetchall()\n"
      "assert len(about) == 1\n"
      "a = ast.literal_eval(about[0][0])\n"
      "total = oracle.execute('select count(*) from files').fetchone()[0]\n"
      "assert a['count'] == total and [h['name'] for h in a['header']][0:2] == ['Name', 'Path'], a\n"
      "print('ok', len(rows))\" '" + db + "' '" + manifest + "/oracle.sqlite'");
  EXPECT_EQ(check, "ok 50\n");
#endif
}

// 3. About "count" is the number of matching files, whatever the threshold: with a filter it is
//    the oracle's count of the files that pass it, for count 5 as for count 5000.
TEST(FsiLargest, AboutCountsEveryMatchingFile) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const int64_t matching = fsiOracleCount(manifest, "where size >= 1048576");
  ASSERT_GT(matching, 10);
  for (int count : {5, 5000}) {
    SCOPED_TRACE(count);
    FsiLargestRun run = fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"count", Int(count)}, {"filter", Str("size >= 1mb")}}));
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_EQ(fsiValues(run.rows), fsiOracleSizes(manifest, "where size >= 1048576", count));
    // Each row's details read back through the literal reader as the file's record.
    for (int32_t i = 0; i < AXO_List_Size(run.rows); ++i) {
      AXO_Tuple row(AXO_List(run.rows).get(i));
      AXO_Object record;
      AXO_Object_FromText(AXO_Object_AsString(row.get(4)), record, false, false);
      AXO_Dictionary fields(record);
      EXPECT_EQ(fields.get("Size").toInt(), row.get(1).toInt());
      EXPECT_EQ(Repr(fields.get("Path")), Repr(row.get(2)));
      EXPECT_FALSE(fields.get("Name").isEmpty());
    }
    EXPECT_NE(run.about.find("'count': " + std::to_string(matching) + ","), std::string::npos) << run.about.substr(0, 40);
  }
}

// 4. The count's range, checked on 64 bits; the field option; folder entries by number and by
//    path, the same folder twice; no paths at all; a text field to rank by.
TEST(FsiLargest, OptionsAndFolderEntries) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  for (int64_t bad : {int64_t{0}, int64_t{100001}, int64_t{-1}, int64_t{4294967297}}) {
    SCOPED_TRACE(bad);
    // An AssertionError, the class callers catch (once a ValueError); the count and the range
    // travel in the trace values.
    XPK_Exception e = Raised([&] { fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"count", Int(bad)}})); });
    EXPECT_STREQ(e.getType(), "AssertionError");
    int64_t traced = 0;
    EXPECT_TRUE(e.findNumber("count", &traced));
    EXPECT_EQ(traced, bad);
    ASSERT_NE(e.findString("reason"), nullptr);
    EXPECT_STREQ(e.findString("reason"), "count must lie between 1 and 100000");
  }
  const int64_t files = fsiOracleCount(manifest, "");
  FsiLargestRun one = fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"count", Int(1)}}));
  EXPECT_EQ(fsiValues(one.rows), fsiOracleSizes(manifest, "", 1));
  FsiLargestRun all = fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"count", Int(100000)}}));
  EXPECT_EQ(fsiValues(all.rows), fsiOracleSizes(manifest, "", 100000));
  EXPECT_EQ(static_cast<int64_t>(AXO_List_Size(all.rows)), files);

  // The same folder twice: each file twice, under ipath 1 and 2; the default count is 200.
  FsiLargestRun twice = fsiLargest(scan, "[{'name': 1}, {'name': '/docs/'}, {'name': 1}]", fsiOptions({}));
  std::map<int64_t, int> perIpath;
  for (int32_t i = 0; i < AXO_List_Size(twice.rows); ++i) ++perIpath[AXO_Tuple(AXO_List(twice.rows).get(i)).get(0).toInt()];
  EXPECT_EQ(perIpath[1], files);
  EXPECT_EQ(perIpath[2], fsiOracleCount(manifest, "where path_number in (select descendant from closure where ancestor = 2)"));
  EXPECT_EQ(perIpath[3], files);
  EXPECT_NE(twice.about.find("'count': " + std::to_string(2 * files + perIpath[2]) + ","), std::string::npos);

  // Ranked by another integer field, matched without regard to case.
  FsiLargestRun bySpace = fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"count", Int(3)}, {"field", Str("SPACE")}}));
  const std::string spaces = qvtest::runOracle(std::string(QV_SQLITE3) + " '" + manifest +
                                               "/oracle.sqlite' 'select space from files order by space desc limit 3'");
  std::vector<int64_t> values = fsiValues(bySpace.rows);
  EXPECT_EQ(std::to_string(values[0]) + "\n" + std::to_string(values[1]) + "\n" + std::to_string(values[2]) + "\n", spaces);

  // No paths: the INSERT carries no rows and about counts 0.
  FsiLargestRun none = fsiLargest(scan, "", fsiOptions({}));
  ASSERT_EQ(none.calls.size(), 3u);
  EXPECT_EQ(AXO_List_Size(none.rows), 0);
  EXPECT_NE(none.about.find("{'count': 0, 'header': ["), std::string::npos);

  // A text field cannot rank; a folder that does not exist is named.
  XPK_Exception e = Raised([&] { fsiLargest(scan, "[{'name': 1}]", fsiOptions({{"field", Str("Name")}})); });
  EXPECT_STREQ(e.getType(), "AssertionError");
  e = Raised([&] { fsiLargest(scan, "[{'name': '/nowhere/'}]", fsiOptions({})); });
  EXPECT_STREQ(e.getType(), "PathNotFoundException");

  // The progress entry ends as None.
  AXO_Object progress;
  ASSERT_TRUE(AXO_Globals::getIfExists("progress", progress));
  EXPECT_TRUE(AXO_Dictionary(progress).get("msg_primitive").is(kAxoNoneType)) << Repr(progress);
}

// 5. Without a filter, ranked by Size or Space, folders whose own files sum to less than the
//    running threshold are passed over: the rows, their order and details, and about are those
//    of the same report with a filter that every file passes (which reads every row), at counts
//    below, at and above the slack of the list, for one folder entry and for overlapping ones.
TEST(FsiLargest, FoldersBelowTheThresholdArePassedOverWithTheSameRows) {
  const std::string manifest = LargeManifest();
  for (SMF_GenerationKind generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
    const std::string scan = ScanOf(manifest, generation);
    for (const char* paths : {"[{'name': 1}]", "[{'name': 2}, {'name': 1}, {'name': 2}]"}) {
      for (const char* field : {"size", "Space"}) {
        for (int count : {1, 7, 200, 1500}) {
          SCOPED_TRACE(std::string(paths) + " " + field + " " + std::to_string(count));
          FsiLargestRun passed = fsiLargest(scan, paths, fsiOptions({{"count", Int(count)}, {"field", Str(field)}}));
          FsiLargestRun read = fsiLargest(
              scan, paths, fsiOptions({{"count", Int(count)}, {"field", Str(field)}, {"filter", Str("size >= 0")}}));
          ASSERT_EQ(passed.calls.size(), 3u);
          ASSERT_EQ(read.calls.size(), 3u);
          EXPECT_GT(AXO_List_Size(passed.rows), 0);
          EXPECT_EQ(Repr(passed.rows), Repr(read.rows));
          EXPECT_EQ(passed.about, read.about);
        }
      }
    }
  }
}

// 5b. Over much of the tree the report keeps the first folders by sum and chooses the next ones
//     when those are all taken and the threshold still lets folders in: 4000 folders (some a
//     level down), half of equal large sums and half of small ones, ranked with counts below and
//     above the first choice; the rows are those of the same report reading every row.
TEST(FsiLargest, FoldersOfEqualSumsBeyondTheFirstChoiceAreTakenWithTheSameRows) {
  qvtest::TempDir dir;
  FSI_SynthScan scan = fsiFolderTree(4000);
  for (int32_t n = 2; n < 4002; ++n) {
    // Odd folders: two files of 5000 bytes; even ones: one of 100.
    for (int k = 0; k < (n % 2 == 1 ? 2 : 1); ++k) {
      FSI_SynthFile file;
      file.pathNumber = n;
      file.name = "f" + std::to_string(n) + "_" + std::to_string(k) + ".dat";
      file.size = n % 2 == 1 ? 5000 : 100;
      file.space = 8192;
      file.modified = file.created = file.accessed = {2021, 6, 7, 8, 9, 10};
      file.owner = 2;
      scan.files.push_back(file);
    }
  }
  for (SMF_GenerationKind generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
    const std::string path = dir.file(generation == SMF_GenerationKind::genA ? "a.fsi" : "b.fsi");
    FSI_SynthWrite(scan, path, generation);
    for (int count : {7, 300, 2500}) {
      SCOPED_TRACE(std::to_string(count) + (generation == SMF_GenerationKind::genA ? " Gen A" : " Gen B"));
      FsiLargestRun passed = fsiLargest(path, "[{'name': 1}]", fsiOptions({{"count", Int(count)}}));
      FsiLargestRun read = fsiLargest(path, "[{'name': 1}]", fsiOptions({{"count", Int(count)}, {"filter", Str("size >= 0")}}));
      ASSERT_EQ(passed.calls.size(), 3u);
      ASSERT_EQ(read.calls.size(), 3u);
      EXPECT_EQ(AXO_List_Size(passed.rows), count);
      EXPECT_EQ(Repr(passed.rows), Repr(read.rows));
      EXPECT_EQ(passed.about, read.about);
    }
  }
}

// 5c. Over a large tree the few rows of the folders taken decode whole and the candidates keep
//     their values, so the collection shows them instead of seeking back: 20,000 files in 2,000
//     folders (a tenth a level down), sizes of fifty values so that many tie (more than are kept
//     for the small counts), entries that cover one another; the rows are those of the same
//     report reading every row.
TEST(FsiLargest, CandidatesKeptFromTheFoldersGiveTheRowsOfEveryRowRead) {
  qvtest::TempDir dir;
  FSI_SynthScan scan = fsiFolderTree(2000);
  for (int32_t n = 2; n < 2002; ++n) {
    for (int k = 0; k < 10; ++k) {
      FSI_SynthFile file;
      file.pathNumber = n;
      file.name = "f" + std::to_string(n) + "_" + std::to_string(k) + ".dat";
      file.size = ((n * 7919 + k * 104729) % 50) * 1000;
      file.space = file.size + 4096;
      file.modified = {2021, 1 + k, 7, 8, 9, n % 60};
      file.created = {2019, 6, 1 + k, 8, n % 60, 10};
      file.accessed = {2022, 6, 7, k, 9, 10};
      file.owner = 2;
      scan.files.push_back(file);
    }
  }
  const std::string path = dir.file("kept.fsi");
  FSI_SynthWrite(scan, path, SMF_GenerationKind::genA);
  for (const char* paths : {"[{'name': 1}]", "[{'name': 5}, {'name': 1}, {'name': 5}]"}) {
    for (const char* field : {"size", "Space"}) {
      for (int count : {1, 7, 50}) {
        SCOPED_TRACE(std::string(paths) + " " + field + " " + std::to_string(count));
        FsiLargestRun passed = fsiLargest(path, paths, fsiOptions({{"count", Int(count)}, {"field", Str(field)}}));
        FsiLargestRun read =
            fsiLargest(path, paths, fsiOptions({{"count", Int(count)}, {"field", Str(field)}, {"filter", Str("size >= 0")}}));
        ASSERT_EQ(passed.calls.size(), 3u);
        ASSERT_EQ(read.calls.size(), 3u);
        EXPECT_EQ(AXO_List_Size(passed.rows), count);
        EXPECT_EQ(Repr(passed.rows), Repr(read.rows));
        EXPECT_EQ(passed.about, read.about);
      }
    }
  }
}

// 6. With a filter the threshold pass decodes the ranking column and the filter's columns alone
//    (Gen A passes over the rest; Gen B decodes on demand): rows, their details and about are
//    the same in both generations of one tree, for filters on one column, on several and with a
//    function term.
TEST(FsiLargest, FilteredRowsAreTheSameWhateverColumnsTheRowsDecode) {
  const std::string manifest = LargeManifest();
  const std::string scanA = ScanOf(manifest, SMF_GenerationKind::genA), scanB = ScanOf(manifest, SMF_GenerationKind::genB);
  for (const char* filter : {"Size >= 1mb", "Name = '[.]txt$' and Space > 4kb", "not Name = '[.]pdf$' and Size < 1mb",
                             "exec ext('txt', 'ISO')"}) {
    for (const char* field : {"size", "Space"}) {
      for (int count : {7, 200}) {
        SCOPED_TRACE(std::string(filter) + " " + field + " " + std::to_string(count));
        const AXO_Object options = fsiOptions({{"count", Int(count)}, {"field", Str(field)}, {"filter", Str(filter)}});
        FsiLargestRun a = fsiLargest(scanA, "[{'name': 1}, {'name': 2}]", options);
        FsiLargestRun b = fsiLargest(scanB, "[{'name': 1}, {'name': 2}]", options);
        ASSERT_EQ(a.calls.size(), 3u);
        ASSERT_EQ(b.calls.size(), 3u);
        EXPECT_GT(AXO_List_Size(a.rows), 0);
        EXPECT_EQ(Repr(a.rows), Repr(b.rows));
        EXPECT_EQ(a.about, b.about);
      }
    }
  }
  // The values are the oracle's.
  const AXO_Object options = fsiOptions({{"count", Int(200)}, {"filter", Str("Size >= 1mb")}});
  EXPECT_EQ(fsiValues(fsiLargest(scanA, "[{'name': 1}]", options).rows), fsiOracleSizes(manifest, "where size >= 1048576", 200));
}
