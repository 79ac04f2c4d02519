// tests/fsi/fsi_filereports_test.cpp — the file search, permission search, file ages and duplicate
// files reports against the manifests' SQLite oracle and Python.
#include "fsi/fsi_reports.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/axo/object/axo_valueform.h"

#include <algorithm>
#include <filesystem>
#include <set>

using namespace fsitest;

namespace {

class KeepingDb final : public AXO_Type {
 public:
  KeepingDb() : AXO_Type(kAxoCodeType) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    calls.push_back(args);
    AXO_Object_SetNone(result);
  }
  void __copy__(AXO_Object& result) override { result = this; }
  std::vector<AXO_Tuple> calls;
};

struct ReportRun {
  std::vector<AXO_Tuple> calls;   // database callable
  std::vector<AXO_Tuple> cursor;  // "dcursor"
};

ReportRun runReport(const char* name, const std::string& scan, const std::string& paths, const AXO_Object& options,
                    const std::function<void(const AXO_Object&)>& withLua = {}, AXO_Object* answer = nullptr,
                    AXO_Object* source = nullptr) {
  auto* db = new KeepingDb;
  AXO_Object holder(db);
  auto* dc = new KeepingDb;
  AXO_Object dcHolder(dc);
  AXO_Object given = source != nullptr ? *source : SourceFor(scan);
  if (!paths.empty()) {
    AXO_Object list;
    AXO_Object_FromText(paths, list, false, false);
    SetItem(given, "paths", list);
  }
  AXO_Object lua = ReferenceLua();
  LuaSet(lua, "options", options);
  if (withLua) withLua(lua);
  AXO_Tuple args;
  args.appendString("report");
  args.append(holder);
  args.append(given);
  args.append(options);
  AXO_Dictionary keywords;
  keywords.set("lua", lua);
  keywords.set("dcursor", dcHolder);
  AXO_Object result;
  FSI_RunNative(*FSI_FindNative(name), result, args, keywords);
  if (answer != nullptr) *answer = result;
  return {db->calls, dc->calls};
}

AXO_Object opts(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Object options = NewDict();
  for (const auto& item : items) SetItem(options, item.first, item.second);
  return options;
}

std::string sql(const std::string& manifest, const std::string& query) {
  return qvtest::runOracle(std::string(QV_SQLITE3) + " '" + manifest + "/oracle.sqlite' \"" + query + "\"");
}

std::string sqlOf(const AXO_Tuple& call) { return AXO_Object_AsString(call.get(0)); }

//! Rows of a list of tuples as "a|b|c" lines, sorted.
std::string sortedLines(const AXO_Object& rows, int from = 0) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < AXO_List_Size(rows); ++i) {
    AXO_Tuple row(AXO_List(rows).get(i));
    std::string line;
    for (int32_t k = from; k < row.size(); ++k) {
      if (k > from) line += "|";
      const AXO_Object v = row.get(k);
      line += v.is(kAxoStringType) ? AXO_Object_AsString(v) : v.is(kAxoIntType) ? std::to_string(v.toInt()) : Repr(v);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

//! The small tree's scan after `change`, written once per name.
std::string fixtureScan(const std::string& name, const std::function<void(FSI_SynthScan&)>& change) {
  static qvtest::TempDir root;
  const std::string path = root.file(name + ".fsi");
  if (!std::filesystem::exists(path)) {
    FSI_SynthScan scan;
    FSI_SynthReadCsv(SmallManifest(), scan);
    change(scan);
    FSI_SynthWrite(scan, path, SMF_GenerationKind::genA);
  }
  return path;
}

const char kUnder2[] = "path_number in (select descendant from closure where ancestor = 2)";

}  // namespace

// File ages: each mode's day rows equal SQL over the manifest (days of the three date texts);
// "Size" is not a mode and measures size; a file of one day counts there three times.
TEST(FsiFileAges, DaysEqualTheOracleInEachMode) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genB);
  struct Case {
    const char* mode;
    const char* measure;
  };
  for (const Case& c : {Case{"size", "size"}, Case{"space", "space"}, Case{"count", "1"}, Case{"Size", "size"}}) {
    SCOPED_TRACE(c.mode);
    ReportRun run = runReport("fsi_report.storage.file_ages", scan, "[{'name': 1}]", opts({{"mode", Str(c.mode)}}));
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_EQ(sqlOf(run.calls[0]), kFsiFileAgesCreate);
    EXPECT_EQ(sqlOf(run.calls[1]), kFsiFileAgesInsert);
    EXPECT_EQ(AXO_Object_AsString(run.calls[2].get(1)), "{}");
    const std::string m = c.measure;
    const std::string want = sql(manifest,
        "with d(day, c, a, m) as (select substr(created,1,10), " + m + ", 0, 0 from files union all "
        "select substr(accessed,1,10), 0, " + m + ", 0 from files union all select substr(modified,1,10), 0, 0, " + m +
        " from files) select day, sum(c), sum(a), sum(m) from d group by day order by day");
    EXPECT_EQ(sortedLines(run.calls[1].get(1)), want);
  }
  // A file created, accessed and modified on one day counts there three times.
  const std::string smallScan = fixtureScan("ages-one-day", [](FSI_SynthScan& scan) {
    scan.files[0].created = scan.files[0].accessed = scan.files[0].modified;
  });
  ReportRun one = runReport("fsi_report.storage.file_ages", smallScan, "[{'name': 1}]", opts({{"filter", Str("name = \"readme.txt\"")}}));
  EXPECT_EQ(sortedLines(one.calls[1].get(1)), "2005-08-04|120|120|120\n");
  ReportRun counted = runReport("fsi_report.storage.file_ages", smallScan, "[{'name': 1}]",
                                opts({{"filter", Str("name = \"readme.txt\"")}, {"mode", Str("count")}}));
  EXPECT_EQ(sortedLines(counted.calls[1].get(1)), "2005-08-04|1|1|1\n");
  // No matching file: an empty INSERT and an empty about.
  ReportRun none = runReport("fsi_report.storage.file_ages", smallScan, "[{'name': 1}]", opts({{"filter", Str("size < 0")}}));
  ASSERT_EQ(none.calls.size(), 3u);
  EXPECT_EQ(AXO_List_Size(none.calls[1].get(1)), 0);
}

// File ages decodes the counted columns and the filter's alone (Gen A passes over the others):
// the days are those of the same tree in Gen B (which decodes on demand), with and without a
// filter, and the oracle's for a filter on the name.
TEST(FsiFileAges, DaysAreTheSameWhateverColumnsTheRowsDecode) {
  const std::string manifest = LargeManifest();
  const std::string scanA = ScanOf(manifest, SMF_GenerationKind::genA), scanB = ScanOf(manifest, SMF_GenerationKind::genB);
  for (const char* filter : {"", "Size >= 1mb", "Name = '[.]txt$' and Space > 4kb", "exec ext('txt', 'ISO')"}) {
    for (const char* mode : {"size", "count"}) {
      SCOPED_TRACE(std::string(filter) + " " + mode);
      const AXO_Object options = opts({{"mode", Str(mode)}, {"filter", Str(filter)}});
      ReportRun a = runReport("fsi_report.storage.file_ages", scanA, "[{'name': 1}]", options);
      ReportRun b = runReport("fsi_report.storage.file_ages", scanB, "[{'name': 1}]", options);
      ASSERT_EQ(a.calls.size(), 3u);
      ASSERT_EQ(b.calls.size(), 3u);
      EXPECT_GT(AXO_List_Size(a.calls[1].get(1)), 0);
      EXPECT_EQ(Repr(a.calls[1].get(1)), Repr(b.calls[1].get(1)));
    }
  }
  ReportRun txt = runReport("fsi_report.storage.file_ages", scanA, "[{'name': 1}]",
                            opts({{"mode", Str("count")}, {"filter", Str("Name = '[.]txt$'")}}));
  const std::string want = sql(manifest,
      "with t as (select * from files where lower(name) like '%.txt'), d(day, c, a, m) as (select substr(created,1,10), 1, 0, 0 "
      "from t union all select substr(accessed,1,10), 0, 1, 0 from t union all select substr(modified,1,10), 0, 0, 1 from t) "
      "select day, sum(c), sum(a), sum(m) from d group by day order by day");
  EXPECT_EQ(sortedLines(txt.calls[1].get(1)), want);
}

// File search: totals per entry equal SQL; the runs' union is the oracle's matching rows, each
// run inside its entry's range; the preview is capped over the whole call.
TEST(FsiFileSearch, TotalsRunsAndPreview) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  ReportRun run = runReport("fsi_report.storage.file_search", scan, "[{'name': 1}, {'name': 2}]",
                            opts({{"filter", Str("size >= 1mb")}, {"preview_cap", Int(5)}}));
  ASSERT_EQ(run.calls.size(), 3u + 4u + 2u);
  EXPECT_EQ(sqlOf(run.calls[1]), kFsiSearchOffsetsCreate);
  const char* wheres[] = {"1", kUnder2};
  std::vector<std::string> preview;
  int64_t firstMatches = 0;
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const AXO_Tuple& totals = run.calls[3 + 2 * e];
    EXPECT_EQ(sqlOf(totals), kFsiFileSearchInsert);
    const std::string got = sortedLines(totals.get(1), 1);
    const std::string want = sql(manifest, std::string("select sum(size), sum(space), count(*), sum(case when size >= 1048576 then size else 0 end), "
                                                       "sum(case when size >= 1048576 then space else 0 end), sum(size >= 1048576), ") +
                                               std::to_string(e + 1) + " from files where " + wheres[e]);
    EXPECT_EQ(got, want);
    AXO_Tuple row(AXO_List(totals.get(1)).get(0));
    if (e == 0) firstMatches = row.get(6).toInt();
    // The union of the runs, and each run inside the entry's rows.
    const std::string range = sql(manifest, std::string("select min(row), max(row) from files where ") + wheres[e]);
    const int64_t lo = std::stoll(range), hi = std::stoll(range.substr(range.find('|') + 1));
    std::string rows;
    const AXO_Object runs = run.calls[4 + 2 * e].get(1);
    int64_t lastEnd = 0;
    for (int32_t i = 0; i < AXO_List_Size(runs); ++i) {
      AXO_Tuple r(AXO_List(runs).get(i));
      const int64_t start = r.get(0).toInt(), length = r.get(1).toInt();
      EXPECT_GT(start, lastEnd);  // runs apart: a gap closes each one
      EXPECT_GE(start, lo);
      EXPECT_LE(start + length - 1, hi);
      lastEnd = start + length;
      for (int64_t k = start; k < start + length; ++k) rows += std::to_string(k) + "\n";
    }
    EXPECT_EQ(rows, sql(manifest, std::string("select row from files where size >= 1048576 and ") + wheres[e] + " order by row"));
  }
  const AXO_Object previewRows = run.calls[7].get(1);
  EXPECT_EQ(sqlOf(run.calls[7]), kFsiFileSearchPreviewInsert);
  ASSERT_EQ(AXO_List_Size(previewRows), 5);
  int inFirst = 0;
  for (int32_t i = 0; i < 5; ++i) {
    AXO_Tuple row(AXO_List(previewRows).get(i));
    if (row.get(0).toInt() == 1) ++inFirst;
    AXO_Object record;
    AXO_Object_FromText(AXO_Object_AsString(row.get(3)), record, false, false);
    EXPECT_EQ(Repr(AXO_Dictionary(record).get("Name")), Repr(row.get(2)));
    EXPECT_GE(AXO_Dictionary(record).get("Size").toInt(), 1048576);
  }
  EXPECT_EQ(inFirst, std::min<int64_t>(5, firstMatches));
  EXPECT_NE(AXO_Object_AsString(run.calls[8].get(1)).find("{'header': ["), std::string::npos);
}

// The preview cap over 3 + 3 matching files: 3 from the first entry, 2 from the second; every file
// matching gives one run (FileIndex, TreeFiles); alternating matches give runs of 1.
TEST(FsiFileSearch, PreviewCapAndRunShapes) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  // A folder with at least three files, its first three by row.
  const std::string folder = sql(manifest, "select path_number from files group by path_number having count(*) >= 3 order by path_number limit 1");
  ASSERT_FALSE(folder.empty());
  const std::string f = folder.substr(0, folder.size() - 1);
  const std::string names = sql(manifest, "select name from files where path_number = " + f + " order by row limit 3");
  std::string filter;
  size_t at = 0;
  while (at < names.size()) {
    const size_t end = names.find('\n', at);
    filter += (filter.empty() ? "" : " or ") + std::string("name = \"") + names.substr(at, end - at) + "\"";
    at = end + 1;
  }
  const std::string entry = "{'name': " + f + "}";
  ReportRun run = runReport("fsi_report.storage.file_search", scan, "[" + entry + ", " + entry + "]",
                            opts({{"filter", Str(filter)}, {"preview_cap", Int(5)}}));
  ASSERT_EQ(run.calls.size(), 9u);
  const AXO_Object preview = run.calls[7].get(1);
  ASSERT_EQ(AXO_List_Size(preview), 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(AXO_Tuple(AXO_List(preview).get(i)).get(0).toInt(), i < 3 ? 1 : 2);

  // Everything matches under the base: one run covering the whole table.
  ReportRun all = runReport("fsi_report.storage.file_search", scan, "[{'name': 1}]", opts({}));
  EXPECT_EQ(Repr(all.calls[4].get(1)), "[(1, " + sql(manifest, "select count(*) from files").substr(0, sql(manifest, "select count(*) from files").size() - 1) + ")]");
  EXPECT_EQ(AXO_List_Size(all.calls[5].get(1)), 0);  // no preview_cap: no preview
  // A missing folder is named.
  XPK_Exception e = Raised([&] { runReport("fsi_report.storage.file_search", scan, "[{'name': '/nowhere/'}]", opts({})); });
  EXPECT_STREQ(e.getType(), "PathNotFoundException");
}

// Permission search: counts per entry equal the manifest's entries under the folder; another
// table than the indexed ones is refused.
TEST(FsiDaclSearch, CountsEqualTheManifestsEntries) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  ReportRun run = runReport("fsi_report.storage.dacl_search", scan, "[{'name': 1}, {'name': 2}]", opts({{"preview_cap", Int(1)}}));
  ASSERT_EQ(run.calls.size(), 3u + 4u + 2u);
  EXPECT_EQ(sqlOf(run.calls[0]), kFsiDaclSearchCreate);
  const std::string all = sql(manifest, "select count(*) from aces");
  const std::string under2 = sql(manifest, "select count(*) from aces a join folders f on f.path = a.path where f.number in "
                                           "(select descendant from closure where ancestor = 2)");
  AXO_Tuple first(AXO_List(run.calls[3].get(1)).get(0)), second(AXO_List(run.calls[5].get(1)).get(0));
  EXPECT_EQ(std::to_string(first.get(1).toInt()) + "\n", all);
  EXPECT_EQ(first.get(1).toInt(), first.get(2).toInt());
  EXPECT_EQ(std::to_string(second.get(1).toInt()) + "\n", under2);
  EXPECT_EQ(second.get(3).toInt(), 2);
  EXPECT_EQ(AXO_List_Size(run.calls[7].get(1)), std::min<int64_t>(1, first.get(1).toInt()));

  for (const char* table : {"File", "Entity"}) {
    XPK_Exception e = Raised([&] { runReport("fsi_report.storage.dacl_search", scan, "[{'name': 1}]", opts({{"table", Str(table)}})); });
    EXPECT_STREQ(e.getType(), "DatabaseError");
  }
}

// Duplicates: the hash classes of the default run equal Python's groupby(name, size, modified)
// over the files of at least 5 MiB; "fields" as text; batches of 10001.
TEST(FsiFileDuplicated, HashClassesEqualPythonsGroups) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  ReportRun run = runReport("fsi_report.storage.file_duplicated", scan, "[{'name': 1}]", opts({}));
  EXPECT_TRUE(run.calls.empty());
  ASSERT_FALSE(run.cursor.empty());
  EXPECT_EQ(sqlOf(run.cursor[0]),
            "insert into details (name, size, date, owner, path, hash, ipath, field1, field2, field3) values (?,?,?,?,?,?,?,?,?,?)");
  // Classes: sorted sizes of the groups of equal hash, against Python over the oracle.
  std::map<std::string, std::vector<std::string>> classes;
  size_t rows = 0;
  for (const AXO_Tuple& call : run.cursor) {
    for (int32_t i = 0; i < AXO_List_Size(call.get(1)); ++i) {
      AXO_Tuple row(AXO_List(call.get(1)).get(i));
      ++rows;
      EXPECT_GE(row.get(1).toInt(), 5 * 1048576);
      classes[AXO_Object_AsString(row.get(5))].push_back(AXO_Object_AsString(row.get(0)));
    }
  }
  std::vector<std::string> groups;
  for (auto& [hash, members] : classes) {
    EXPECT_EQ(hash.size(), 40u);
    std::sort(members.begin(), members.end());
    std::string g;
    for (const auto& m : members) g += m + ",";
    groups.push_back(g);
  }
  std::sort(groups.begin(), groups.end());
  std::string got;
  for (const auto& g : groups) got += g + "\n";
  const std::string want = qvtest::runOracle(
      std::string(QV_PYTHON) + " -c \"import sqlite3, sys, itertools\n"
      "rows = sqlite3.connect(sys.argv[1]).execute('select name, size, modified from files where size >= 5242880').fetchall()\n"
      "key = lambda r: (r[0], r[1], r[2])\n"
      "groups = sorted(''.join(n + ',' for n in sorted(r[0] for r in g)) for _, g in itertools.groupby(sorted(rows, key=key), key=key))\n"
      "sys.stdout.write(''.join(g + chr(10) for g in groups))\" '" + manifest + "/oracle.sqlite'");
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::to_string(rows) + "\n", sql(manifest, "select count(*) from files where size >= 5242880"));

  // "fields" as text with empty pieces; every file (a filter matching all): 10001 then the rest.
  ReportRun two = runReport("fsi_report.storage.file_duplicated", scan, "[{'name': 1}]",
                            opts({{"fields", Str("Name;;Size;")}, {"filter", Str("size >= 0")}}));
  EXPECT_EQ(sqlOf(two.cursor[0]), "insert into details (name, size, date, owner, path, hash, ipath, field1, field2) values (?,?,?,?,?,?,?,?,?)");
  const int64_t files = std::stoll(sql(manifest, "select count(*) from files"));
  ASSERT_GT(files, 10001);
  ASSERT_EQ(two.cursor.size(), static_cast<size_t>((files + 10000) / 10001));
  EXPECT_EQ(AXO_List_Size(two.cursor[0].get(1)), 10001);
  AXO_Tuple row(AXO_List(two.cursor[0].get(1)).get(0));
  EXPECT_EQ(row.size(), 9);
  EXPECT_EQ(Repr(row.get(7)), Repr(row.get(0)));
  EXPECT_EQ(Repr(row.get(8)), Repr(row.get(1)));

  // 10001 matching files go in one call, 10002 in two (10001, then 1). The small tree has three
  // files of at least 5 MiB; copies of a 6 MiB file join the base folder's.
  for (int total : {10001, 10002}) {
    SCOPED_TRACE(total);
    const std::string bulk = fixtureScan("dup-" + std::to_string(total), [total](FSI_SynthScan& scan) {
      FSI_SynthFile copy = scan.files[0];
      copy.size = 6 * 1048576;
      copy.space = copy.size;
      scan.files.insert(scan.files.begin() + 1, static_cast<size_t>(total - 3), copy);
    });
    ReportRun batches = runReport("fsi_report.storage.file_duplicated", bulk, "[{'name': 1}]", opts({}));
    ASSERT_EQ(batches.cursor.size(), total == 10001 ? 1u : 2u);
    EXPECT_EQ(AXO_List_Size(batches.cursor[0].get(1)), 10001);
    if (total == 10002) {
      EXPECT_EQ(AXO_List_Size(batches.cursor[1].get(1)), 1);
    }
  }

  // Nothing matches: no call at all.
  ReportRun none = runReport("fsi_report.storage.file_duplicated", scan, "[{'name': 1}]", opts({{"filter", Str("size < 0")}}));
  EXPECT_TRUE(none.cursor.empty());
}

// Groups by the extension: equal Python's re plus lower over the manifest (TXT and txt together,
// no dot: the empty text or regex_dvalue).
TEST(FsiGroupByPcre, ExtensionGroupsEqualPythonRe) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    const std::string manifest = large ? LargeManifest() : SmallManifest();
    const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
    for (const char* dvalue : {"", "(none)"}) {
      AXO_Object options = opts({{"regex", Str("\\.([^.]*)$")}});
      if (*dvalue) SetItem(options, "regex_dvalue", Str(dvalue));
      ReportRun run = runReport("fsi_report.storage.group_by_pcre", scan, "[{'name': 1}]", options);
      ASSERT_EQ(run.calls.size(), 4u);
      EXPECT_EQ(Repr(run.calls[1].getObject()), "('set', 'ipath', 1)");
      EXPECT_EQ(sqlOf(run.calls[2]), kFsiGroupByPcreInsert);
      const std::string want = qvtest::runOracle(
          std::string(QV_PYTHON) + " -c \"import re, sqlite3, sys, collections\n"
          "t = collections.defaultdict(lambda: [0, 0, 0])\n"
          "for n, s, a in sqlite3.connect(sys.argv[1]).execute('select name, size, space from files'):\n"
          "    m = re.search(r'\\.([^.]*)$', n)\n"
          "    k = (m.group(1) if m else sys.argv[2]).lower()\n"
          "    t[k][0] += s; t[k][1] += a; t[k][2] += 1\n"
          "sys.stdout.write(''.join(sorted('%s|%d|%d|%d' % (k, v[0], v[1], v[2]) + chr(10) for k, v in t.items())))\" '" +
          manifest + "/oracle.sqlite' '" + dvalue + "'");
      EXPECT_EQ(sortedLines(run.calls[2].get(1)), want);
    }
  }
}

// perpath 0: one write after the last entry; 1: one per entry, ipath 1, 2, 3, also when empty.
// A pattern without a group takes the whole match; group 1 left unset is no match.
TEST(FsiGroupByPcre, PerPathWritesAndGroupsWithoutCaptures) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const std::string three = "[{'name': 1}, {'name': '/docs/'}, {'name': 1}]";
  ReportRun once = runReport("fsi_report.storage.group_by_pcre", scan, three, opts({{"regex", Str("(t)")}, {"filter", Str("size < 0")}}));
  ASSERT_EQ(once.calls.size(), 4u);
  EXPECT_EQ(Repr(once.calls[1].getObject()), "('set', 'ipath', 1)");
  EXPECT_EQ(AXO_List_Size(once.calls[2].get(1)), 0);
  ReportRun each = runReport("fsi_report.storage.group_by_pcre", scan, three, opts({{"regex", Str("(t)")}, {"perpath", Int(1)}}));
  ASSERT_EQ(each.calls.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Repr(each.calls[1 + 2 * i].getObject()), "('set', 'ipath', " + std::to_string(i + 1) + ")");
    EXPECT_EQ(sqlOf(each.calls[2 + 2 * i]), kFsiGroupByPcreInsert);
  }
  EXPECT_EQ(sortedLines(each.calls[2].get(1)), sortedLines(each.calls[6].get(1)));
  // No "paths": the CREATE and the about row only.
  ReportRun none = runReport("fsi_report.storage.group_by_pcre", scan, "", opts({{"regex", Str("(t)")}}));
  ASSERT_EQ(none.calls.size(), 2u);
  EXPECT_EQ(AXO_Object_AsString(none.calls[1].get(1)), "{}");

  struct Case {
    const char* regex;
    const char* filter;
    const char* key;  // the one group of the file named readme.txt
  };
  for (const Case& c : {Case{"", "readme", ""}, Case{"\\.TXT$", "readme", "(none)"}, Case{"(?i)\\.TXT$", "readme", ".txt"},
                        Case{"(zzz)?\\.txt$", "readme", "(none)"}, Case{"(read)(me)", "readme", "read"}}) {
    SCOPED_TRACE(c.regex);
    ReportRun run = runReport("fsi_report.storage.group_by_pcre", scan, "[{'name': 1}]",
                              opts({{"regex", Str(c.regex)}, {"regex_dvalue", Str("(none)")}, {"filter", Str("name = \"readme.txt\"")}}));
    EXPECT_EQ(sortedLines(run.calls[2].get(1)), std::string(c.key) + "|120|4096|1\n");
  }
}

// A bad pattern fails before any row; a pattern that backtracks without end stops at the limit.
TEST(FsiGroupByPcre, BadAndRunawayPatterns) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  XPK_Exception e = Raised([&] { runReport("fsi_report.storage.group_by_pcre", scan, "[{'name': 1}]", opts({{"regex", Str("(unclosed")}})); });
  EXPECT_STREQ(e.getType(), "RuntimeError");
  EXPECT_NE(MessageOf(e).find("Error compiling regular expression: missing )"), std::string::npos) << MessageOf(e);
  const std::string runaway = fixtureScan("pcre-runaway", [](FSI_SynthScan& scan) { scan.files[0].name = std::string(40, 'a') + "!"; });
  e = Raised([&] { runReport("fsi_report.storage.group_by_pcre", runaway, "[{'name': 1}]", opts({{"regex", Str("(a+)+$")}})); });
  EXPECT_STREQ(e.getType(), "RuntimeError");
  EXPECT_NE(MessageOf(e).find("limit"), std::string::npos) << MessageOf(e);
}

// The transform rewrites the groups its expression matches, before they are lower-cased; its
// "before" must answer a dictionary.
TEST(FsiGroupByPcre, TransformRewritesGroups) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  auto withTransform = [](const std::string& source) {
    return [source](const AXO_Object& lua) {
      LuaSet(lua, "xform_source", Str(source));
      LuaCompile(lua, "local resolve = api_call\n"
                      "function api_call(command, a, b)\n"
                      "  if command == 'ResolveIncludeScript' and a == 'ext' then return xform_source end\n"
                      "  return resolve(command, a, b)\n"
                      "end\n");
    };
  };
  const std::string transform =
      "function before() return {regex = '^txt$', columns = {'Size'}} end\n"
      "function during(text, size) return 'text-' .. text .. '-' .. tostring(size > 1000) end\n";
  ReportRun run = runReport("fsi_report.storage.group_by_pcre", scan, "[{'name': '/docs/'}]",
                            opts({{"regex", Str("\\.([^.]*)$")}, {"xform", Str("ext")}, {"filter", Str("name = \"report.*\"")}}),
                            withTransform(transform));
  ASSERT_EQ(run.calls.size(), 4u);
  EXPECT_EQ(sortedLines(run.calls[2].get(1)), "text-txt-true|5242879|5242880|1\ntxt|5242880|5242880|1\n");
  XPK_Exception e = Raised([&] {
    runReport("fsi_report.storage.group_by_pcre", scan, "[{'name': 1}]", opts({{"regex", Str("(x)")}, {"xform", Str("ext")}}),
              withTransform("function before() return 'no' end\nfunction during(t) return t end\n"));
  });
  EXPECT_STREQ(e.getType(), "TypeError");
}

// Months: capped at the epoch's month (June 2006): December 2006 counts as 2006-06, March 2006
// and December 2005 as themselves; a value the pattern misses falls into ".".
TEST(FsiGroupByPcreDate, MonthsAreCappedAtTheEpoch) {
  const std::string scan = fixtureScan("pcre-months", [](FSI_SynthScan& scan) {
    const int months[][2] = {{2006, 12}, {2006, 3}, {2005, 12}};
    for (int i = 0; i < 3; ++i) {
      scan.files[static_cast<size_t>(i)].accessed = {months[i][0], months[i][1], 15, 12, 0, 0};
      scan.files[static_cast<size_t>(i)].name = "m" + std::to_string(i) + (i == 2 ? "" : ".dat");
    }
  });
  AXO_Object source = SourceFor(scan);
  SetItem(source, "epoch", Str("2006-06-15 12:00:00"));
  ReportRun run = runReport("fsi_report.storage.group_by_pcre_date", scan, "[{'name': 1}]",
                            opts({{"regex", Str("\\.([^.]*)$")}, {"filter", Str("name = \"m0.dat\" or name = \"m1.dat\" or name = \"m2\"")}}),
                            {}, nullptr, &source);
  ASSERT_EQ(run.calls.size(), 4u);
  EXPECT_EQ(sqlOf(run.calls[2]), kFsiGroupByPcreDateInsert);
  EXPECT_EQ(sortedLines(run.calls[2].get(1)),
            ".|5242879|5242880|{'2005-12': (5242879, 5242880)}\n"
            "dat|2168|8192|{'2006-03': (2048, 4096), '2006-06': (120, 4096)}\n");
}

namespace {
//! Lines of `text`, sorted.
std::string sortedText(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

//! Runs iterate with `script` and `options`; the Lua state stays in `lua` for later checks.
AXO_Object iterate(const std::string& scan, const std::string& paths, const std::string& script, AXO_Object options,
                   AXO_Object* lua = nullptr, ReportRun* run = nullptr) {
  SetItem(options, "script", Str(script));
  AXO_Object answer;
  ReportRun done = runReport("fsi_report.storage.iterate", scan, paths, options,
                             [lua](const AXO_Object& state) {
                               if (lua != nullptr) *lua = state;
                             },
                             &answer);
  if (run != nullptr) *run = done;
  return answer;
}

const char kCollect[] =
    "seen = {}\n"
    "function before(zero, db) seen = {} end\n"
    "function during(db, value, values, ipath)\n"
    "  seen[#seen + 1] = tostring(value) .. '|' .. tostring(values[1]) .. '|' .. tostring(ipath)\n"
    "  db('insert into t (name, size) values (?,?)', {{value, values[1]}})\n"
    "end\n"
    "function after(zero, db, header) return table.concat(seen, '\\n') end\n";
}  // namespace

// Every File row under the base reaches "during" with its name and the "fields" values: the
// oracle's multiset of (name, size); the script writes through the database callable.
TEST(FsiIterate, ScriptSeesEveryFileOfTheOracle) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  ReportRun run;
  AXO_Object answer = iterate(scan, "[{'name': 1}]", kCollect, opts({{"fields", Str("Size")}}), nullptr, &run);
  EXPECT_EQ(sortedText(AXO_Object_AsString(answer)), sql(manifest, "select name || '|' || size || '|1' from files order by 1"));
  EXPECT_EQ(static_cast<int64_t>(run.calls.size()), std::stoll(sql(manifest, "select count(*) from files")));
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(sqlOf(run.calls[0]), "insert into t (name, size) values (?,?)");
  // Without subdirectories: the folder's own files only.
  answer = iterate(scan, "[{'name': 2}]", kCollect, opts({{"fields", Str("Size")}, {"subdirs", Int(0)}}));
  EXPECT_EQ(sortedText(AXO_Object_AsString(answer)), sql(manifest, "select name || '|' || size || '|1' from files where path_number = 2 order by 1"));
}

// maxrows 5 over two entries of 4 matching files: 4 calls for the first, 1 for the second.
TEST(FsiIterate, MaxrowsCapsTheWholeCall) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const std::string names = sql(manifest, "select name from files where path_number = 46 order by row limit 4");
  std::string filter;
  size_t at = 0;
  while (at < names.size()) {
    const size_t end = names.find('\n', at);
    filter += (filter.empty() ? "" : " or ") + std::string("name = \"") + names.substr(at, end - at) + "\"";
    at = end + 1;
  }
  AXO_Object answer = iterate(scan, "[{'name': 46}, {'name': 46}]", kCollect,
                              opts({{"filter", Str(filter)}, {"maxrows", Int(5)}, {"subdirs", Int(0)}}));
  const std::string seen = AXO_Object_AsString(answer);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 4) << seen;
  EXPECT_EQ(seen.substr(seen.rfind('|')), "|2");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '|'), 10);
}

// The script's top level may change its options: here the table becomes "Entity", whose every
// row reaches during(db, value); the header of the table reaches "after".
TEST(FsiIterate, OptionsChangedByTheScriptAndTablesWithoutFolders) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const std::string script =
      "options.table = 'Entity'\n"
      "n = 0\n"
      "function before() end\n"
      "function during(db, value, extra) n = n + 1; assert(extra == nil) end\n"
      "function after(zero, db, header) return {n, #header} end\n";
  AXO_Object answer = iterate(scan, "[{'name': '/nowhere/'}]", script, opts({}));
  const std::string want = sql(manifest, "select count(*) from entities");
  AXO_Object first;
  answer->__getitem__(first, Int(0));
  EXPECT_EQ(std::to_string(first.toInt()) + "\n", want) << Repr(answer);
  // A table the scan does not have: no rows, an empty header; no "during": before and after only.
  answer = iterate(scan, "[{'name': 1}]",
                   "function before() end\nfunction after(z, db, header) return #header end\n", opts({{"table", Str("Nothing")}}));
  EXPECT_EQ(answer.toInt(), 0);
  // No script: KeyError.
  XPK_Exception e = Raised([&] { runReport("fsi_report.storage.iterate", scan, "[{'name': 1}]", opts({})); });
  EXPECT_STREQ(e.getType(), "KeyError");
}

// Over "Path": the folders below the named one (all of them), or the folder itself without
// subdirectories; a folder that does not exist is skipped without taking an ipath.
TEST(FsiIterate, PathRowsAreTheFoldersBelow) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const std::string script =
      "seen = {}\n"
      "function before() seen = {} end\n"
      "function during(db, value, values, ipath) seen[#seen + 1] = tostring(value) .. '|' .. ipath end\n"
      "function after() return table.concat(seen, '\\n') end\n";
  // The served "Path" table has one row per folder number (row n: folder n).
  AXO_Object answer = iterate(scan, "[{'name': '/nowhere/'}, {'name': 2}]", script,
                              opts({{"table", Str("Path")}, {"field", Str("Number")}}));
  EXPECT_EQ(sortedText(AXO_Object_AsString(answer)),
            sql(manifest, "select descendant || '|1' from closure where ancestor = 2 and depth > 0 order by 1"));
  answer = iterate(scan, "[{'name': 2}, {'name': 4}]", script, opts({{"table", Str("Path")}, {"field", Str("Number")}, {"subdirs", Int(0)}}));
  EXPECT_EQ(AXO_Object_AsString(answer), "2|1\n4|2");
  // A folder without subfolders: nothing with subdirectories.
  answer = iterate(scan, "[{'name': 4}]", script, opts({{"table", Str("Path")}, {"field", Str("Number")}}));
  EXPECT_EQ(AXO_Object_AsString(answer), "");
}

// The record readers answer the current record while the report runs; after it they raise and
// the report has set both globals to nil.
TEST(FsiIterate, RecordReadersEndWithTheReport) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const std::string script =
      "seen = {}\n"
      "function before() end\n"
      "function during(db, value)\n"
      "  local d = get_record_as_dict(); local l = get_record_as_list()\n"
      "  seen[#seen + 1] = d.Name .. '|' .. tostring(l[1] == d.Name) .. '|' .. tostring(value == d.Name)\n"
      "  keep = get_record_as_dict\n"
      "end\n"
      "function after() return table.concat(seen, '\\n') end\n";
  AXO_Object lua;
  AXO_Object answer = iterate(scan, "[{'name': 1}]", script, opts({}), &lua);
  EXPECT_EQ(sortedText(AXO_Object_AsString(answer)), sql(manifest, "select name || '|true|true' from files order by 1"));
  LuaCompile(lua, "gone = get_record_as_dict == nil and get_record_as_list == nil\n"
                  "ok, err = pcall(keep)\n"
                  "later = tostring(ok) .. ' ' .. tostring(err)\n");
  AXO_Object later, gone;
  AXO_Object key = Str("later");
  lua->__getitem__(later, key);
  lua->__getitem__(gone, Str("gone"));
  EXPECT_NE(AXO_Object_AsString(later).find("false"), std::string::npos) << Repr(later);
  EXPECT_NE(AXO_Object_AsString(later).find("report has ended"), std::string::npos) << Repr(later);
  EXPECT_EQ(Repr(gone), "True");
}

// The epoch's month is its local month: 2006-07-01 00:00 UTC is still June in New York, so a file
// accessed in December 2006 counts in 2006-07 under UTC and in 2006-06 there (fsi_run, TZ set).
TEST(FsiGroupByPcreDate, EpochMonthFollowsTheLocalTimeZone) {
#ifndef QV_FSI_RUN
  GTEST_SKIP() << "fsi_run is not built in this configuration";
#else
  const std::string scan = fixtureScan("pcre-months", [](FSI_SynthScan& scan) {
    const int months[][2] = {{2006, 12}, {2006, 3}, {2005, 12}};
    for (int i = 0; i < 3; ++i) {
      scan.files[static_cast<size_t>(i)].accessed = {months[i][0], months[i][1], 15, 12, 0, 0};
      scan.files[static_cast<size_t>(i)].name = "m" + std::to_string(i) + (i == 2 ? "" : ".dat");
    }
  });
  qvtest::TempDir dir;
  for (const auto& [zone, month] : {std::pair<std::string, std::string>{"UTC", "2006-07"}, {"America/New_York", "2006-06"}}) {
    SCOPED_TRACE(zone);
    const std::string db = dir.file(zone.substr(0, 3) + ".sqlite");
    qvtest::runOracle("TZ=" + zone + " " + QV_FSI_RUN + " --db '" + db + "' --table months --scripts '" + QV_SOURCE_DIR +
                      "/apps/server/fsi' fsi_report.storage.group_by_pcre_date report \"{'fsi': '" + scan +
                      "', 'paths': [{'name': 1}], 'epoch': 1151712000}\" \"{'regex': '(m0)', 'filter': 'name = \\\"m0.dat\\\"'}\"");
    EXPECT_EQ(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + db + "' 'select value, object from months'"),
              "m0|{'" + month + "': (120, 4096)}\n");
  }
#endif
}
