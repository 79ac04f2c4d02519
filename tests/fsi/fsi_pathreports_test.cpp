// tests/fsi/fsi_pathreports_test.cpp — the folder reports (path_summary, tree_summary,
// path_largest, path_search, path_names, path_index) against the path-level oracle of the
// manifests' SQLite database.
#include <algorithm>
#include <map>
#include <sstream>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_readertype.h"
#include "fsi/fsi_reports.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/axo/object/axo_valueform.h"

using namespace fsitest;

namespace {

//! A database callable that keeps each call's arguments as they came.
class FsiPrDb final : public AXO_Type {
 public:
  FsiPrDb() : AXO_Type(kAxoCodeType) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    calls.push_back(args);
    AXO_Object_SetNone(result);
  }
  void __copy__(AXO_Object& result) override { result = this; }
  std::vector<AXO_Tuple> calls;
};

//! One folder of the oracle: the columns of pathlevel_oracle.py and its path text.
struct FsiPrFolder {
  int64_t number, parent, pathSize, treeMatches, treeSize, treeSpace, treePaths, childCount, mc, mm, ma, treeFiles;
  std::string name, path;
};

std::vector<std::string> fsiPrSplit(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string item;
  while (std::getline(in, item, '\t')) out.push_back(item);
  return out;
}

//! The oracle's folders by number (1 the base, path "/").
std::map<int64_t, FsiPrFolder> fsiPrOracle(const std::string& manifest, int64_t minSize = -1) {
  std::stringstream oracle(qvtest::runOracle(std::string(QV_PYTHON) + " " + QV_SOURCE_DIR + "/tests/fsi/pathlevel_oracle.py '" +
                                             manifest + "/oracle.sqlite' --min-size " + std::to_string(minSize)));
  std::map<int64_t, FsiPrFolder> out;
  std::string line;
  while (std::getline(oracle, line)) {
    const std::vector<std::string> f = fsiPrSplit(line);
    if (f.size() != 21u) {
      ADD_FAILURE() << line;
      continue;
    }
    auto n = [&](size_t i) { return std::stoll(f[i]); };
    FsiPrFolder folder{n(0), n(2), n(5), n(8), n(9), n(10), n(11), n(12), n(15), n(16), n(17), n(7), f[20], ""};
    folder.path = folder.number == 1 ? "/" : out.at(folder.parent).path + folder.name + "/";
    out[folder.number] = folder;
  }
  return out;
}

std::string fsiPrTime(int64_t seconds) {
  std::string text;
  FSI_TimeText(seconds, text);
  return text;
}

//! Runs one native in-process with the reference layer; `paths` a literal list or "" for none.
std::vector<AXO_Tuple> fsiPrRun(const char* native, const std::string& scan, const std::string& paths, const AXO_Object& options,
                                const AXO_Object& lua = AXO_Object(), const AXO_Object& source = AXO_Object()) {
  auto* db = new FsiPrDb;
  AXO_Object holder(db);
  AXO_Object src = source.isEmpty() ? SourceFor(scan) : source;
  if (!paths.empty()) {
    AXO_Object list;
    AXO_Object_FromText(paths, list, false, false);
    SetItem(src, "paths", list);
  }
  AXO_Object state = lua;
  if (state.isEmpty()) {
    state = ReferenceLua();
    LuaSet(state, "options", options);
  }
  AXO_Tuple args;
  args.appendString("report");
  args.append(holder);
  args.append(src);
  args.append(options);
  AXO_Dictionary keywords;
  keywords.set("lua", state);
  AXO_Object result;
  FSI_RunNative(*FSI_FindNative(native), result, args, keywords);
  return db->calls;
}

AXO_Object fsiPrOptions(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Object options = NewDict();
  for (const auto& item : items) SetItem(options, item.first, item.second);
  return options;
}

std::string fsiPrAllFolders(const std::map<int64_t, FsiPrFolder>& folders) {
  std::string paths = "[";
  for (const auto& [number, folder] : folders) paths += "{'name': " + std::to_string(number) + "}, ";
  return paths + "]";
}

AXO_Tuple fsiPrRow(const AXO_Tuple& call, int32_t i) { return AXO_Tuple(AXO_List(call.get(1)).get(i)); }
int32_t fsiPrRows(const AXO_Tuple& call) { return AXO_List_Size(call.get(1)); }

}  // namespace

// 1. Every folder by number, without and with a filter: the oracle's subtree sums and maxima, the
//    path text without the base, ipath in list order, one insert.
TEST(FsiPathSummary, EveryFolderEqualsTheOracle) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  for (const auto& [filter, minSize] : {std::pair<const char*, int64_t>{"", -1}, {"Size >= 4kb", 4096}}) {
    SCOPED_TRACE(filter);
    const auto folders = fsiPrOracle(manifest, minSize);
    ASSERT_GT(folders.size(), 40u);
    auto calls = fsiPrRun("fsi_report.storage.path_summary", scan, fsiPrAllFolders(folders), fsiPrOptions({{"filter", Str(filter)}}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(AXO_Object_AsString(calls[0].get(0)),
              "create table if not exists $table (cache, ipath, path, size, space, files, lastcreated, lastmodified, lastaccessed)");
    EXPECT_EQ(AXO_Object_AsString(calls[1].get(0)),
              "insert into $table (cache, size, space, files, lastcreated, lastmodified, lastaccessed, path, ipath) values ($cache,?,?,?,?,?,?,?,?)");
    ASSERT_EQ(fsiPrRows(calls[1]), static_cast<int32_t>(folders.size()));
    int32_t i = 0;
    for (const auto& [number, f] : folders) {
      SCOPED_TRACE(f.path);
      AXO_Tuple row = fsiPrRow(calls[1], i++);
      ASSERT_EQ(row.size(), 8);
      EXPECT_EQ(row.get(0).toInt(), f.treeSize);
      EXPECT_EQ(row.get(1).toInt(), f.treeSpace);
      EXPECT_EQ(row.get(2).toInt(), f.treeMatches);
      EXPECT_EQ(AXO_Object_AsString(row.get(3)), fsiPrTime(f.mc));
      EXPECT_EQ(AXO_Object_AsString(row.get(4)), fsiPrTime(f.mm));
      EXPECT_EQ(AXO_Object_AsString(row.get(5)), fsiPrTime(f.ma));
      EXPECT_EQ(AXO_Object_AsString(row.get(6)), f.path);
      EXPECT_EQ(row.get(7).toInt(), i);
    }
  }
}

// 2. Names, batches, digests, unlocated folders, errors.
TEST(FsiPathSummary, BatchesDigestsAndEdgeEntries) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const auto folders = fsiPrOracle(manifest);
  // By path text, the same folder twice.
  auto calls = fsiPrRun("fsi_report.storage.path_summary", scan, "[{'name': '/docs/a/'}, {'name': '/docs/a'}]", NewDict());
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(fsiPrRows(calls[1]), 2);
  EXPECT_EQ(Repr(fsiPrRow(calls[1], 0).get(6)), "'/docs/a/'");
  EXPECT_EQ(fsiPrRow(calls[1], 1).get(7).toInt(), 2);
  // Folders by number in reverse order, a path text between: each row names its own folder.
  std::string reversed = "[";
  std::vector<std::string> wantPaths;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    reversed += "{'name': " + std::to_string(it->first) + "}, {'name': '/docs/a/'}, ";
    wantPaths.push_back(it->second.path);
    wantPaths.push_back("/docs/a/");
  }
  calls = fsiPrRun("fsi_report.storage.path_summary", scan, reversed + "]", NewDict());
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> gotPaths;
  for (int32_t i = 0; i < fsiPrRows(calls[1]); ++i) gotPaths.push_back(AXO_Object_AsString(fsiPrRow(calls[1], i).get(6)));
  EXPECT_EQ(gotPaths, wantPaths);
  // 10001 entries: one insert; 10002: 10001 and 1.
  for (int n : {10001, 10002}) {
    std::string paths = "[";
    for (int i = 0; i < n; ++i) paths += "{'name': 1},";
    calls = fsiPrRun("fsi_report.storage.path_summary", scan, paths + "]", NewDict());
    ASSERT_EQ(calls.size(), n == 10001 ? 2u : 3u);
    EXPECT_EQ(fsiPrRows(calls[1]), 10001);
    if (n == 10002) {
      EXPECT_EQ(fsiPrRows(calls[2]), 1);
    }
  }
  // Digests as the index has them: ten values with the digest eighth, else nine.
  for (int digests : {0, 1}) {
    SCOPED_TRACE(digests);
    AXO_Object options = fsiPrOptions({{"calc_digests", Int(digests)}});
    calls = fsiPrRun("fsi_report.storage.path_summary", scan, "[{'name': 1}]", options);
    ASSERT_EQ(calls.size(), 2u);
    AXO_Tuple row = fsiPrRow(calls[1], 0);
    EXPECT_EQ(row.size(), digests ? 9 : 8);  // plus $cache in the statement
    EXPECT_EQ(AXO_Object_AsString(calls[0].get(0)).find("digest") != std::string::npos, digests == 1);
    if (digests) {
      EXPECT_EQ(AXO_Object_AsString(row.get(6)).size(), 8u) << Repr(row.getObject());
    }
  }
  // The pair (0, 0) places no folder: a full row of zeros and the time text of 0.
  calls = fsiPrRun("fsi_report.storage.path_summary", scan, "[{'name': (0, 0)}]", NewDict());
  ASSERT_EQ(calls.size(), 2u);
  const std::string zero = fsiPrTime(0);
  EXPECT_EQ(Repr(fsiPrRow(calls[1], 0).getObject()), "(0, 0, 0, '" + zero + "', '" + zero + "', '" + zero + "', '/', 1)");
  // No paths: the table and no insert; an unknown folder ends the report.
  EXPECT_EQ(fsiPrRun("fsi_report.storage.path_summary", scan, "", NewDict()).size(), 1u);
  XPK_Exception e = Raised([&] { fsiPrRun("fsi_report.storage.path_summary", scan, "[{'name': '/nowhere/'}]", NewDict()); });
  EXPECT_EQ(MessageOf(e), "The path (/nowhere/) does not exist");
}

// 2b. A row whose folder the scan does not hold (one changed byte in a block can make it): the
//     report ends with an error naming the row and its table and sends no totals, not the totals
//     of the rows before it. Again at a second run: no partial index was kept.
TEST(FsiPathSummary, ARowOfAFolderThatDoesNotExistEndsTheReport) {
  qvtest::TempDir dir;
  FSI_SynthScan good;
  FSI_SynthReadCsv(SmallManifest(), good);
  ASSERT_GT(good.files.size(), 10u);
  ASSERT_GE(good.aces.size(), 3u);
  struct Case {
    const char* native;
    const char* table;
    bool inFiles;  // else a permission entry
  } const cases[] = {
      {"fsi_report.storage.path_summary", "File", true},
      {"fsi_report.storage.tree_summary", "File", true},
      {"fsi_report.storage.path_summary", "PathDACL", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.native) + " " + c.table);
    FSI_SynthScan scan = good;
    const size_t row = c.inFiles ? scan.files.size() / 3 : scan.aces.size() / 3;  // 0-based
    if (c.inFiles) scan.files[row].pathNumber = 99999;
    else scan.aces[row].path = 99999;
    const std::string path = dir.file("stray" + std::to_string(++n) + ".fsi");
    FSI_SynthWrite(scan, path, SMF_GenerationKind::genA);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto* db = new FsiPrDb;
      AXO_Object holder(db);
      AXO_Object src = SourceFor(path);
      AXO_Object list;
      AXO_Object_FromText("[{'name': 1}]", list, false, false);
      SetItem(src, "paths", list);
      AXO_Object lua = ReferenceLua();
      LuaSet(lua, "options", NewDict());
      AXO_Tuple args;
      args.appendString("report");
      args.append(holder);
      args.append(src);
      args.append(NewDict());
      AXO_Dictionary keywords;
      keywords.set("lua", lua);
      XPK_Exception e = Raised([&] {
        AXO_Object result;
        FSI_RunNative(*FSI_FindNative(c.native), result, args, keywords);
      });
      EXPECT_STREQ(e.getType(), "DatabaseError");
      EXPECT_EQ(MessageOf(e), "Row " + std::to_string(row + 1) + " of table " + c.table +
                                  " names the folder 99999, which table Path does not hold");
      // No insert: at most the create statement went out.
      EXPECT_LE(db->calls.size(), 1u);
      for (const AXO_Tuple& call : db->calls) EXPECT_EQ(AXO_Object_AsString(call.get(0)).rfind("create table", 0), 0u);
    }
  }
}

// 3. Tree summary: one row per child of every folder, with the base in the path.
TEST(FsiTreeSummary, RowsPerChildWithTheBase) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const auto folders = fsiPrOracle(manifest);
  auto calls = fsiPrRun("fsi_report.storage.tree_summary", scan, fsiPrAllFolders(folders), NewDict());
  ASSERT_EQ(calls.size(), 2u);
  // The expected rows: for each folder in order, its children in number order.
  std::vector<std::string> expected;
  int64_t ipath = 0;
  for (const auto& [number, parent] : folders) {
    ++ipath;
    for (const auto& [n, f] : folders)
      if (n != 1 && f.parent == number)
        expected.push_back(f.name + "|" + std::to_string(f.treeSize) + "|" + std::to_string(f.treeMatches) + "|" + fsiPrTime(f.mm) +
                           "|" + parent.path + "|" + std::to_string(ipath));
  }
  std::vector<std::string> got;
  for (int32_t i = 0; i < fsiPrRows(calls[1]); ++i) {
    AXO_Tuple r = fsiPrRow(calls[1], i);
    ASSERT_EQ(r.size(), 9);
    got.push_back(AXO_Object_AsString(r.get(0)) + "|" + std::to_string(r.get(1).toInt()) + "|" + std::to_string(r.get(3).toInt()) +
                  "|" + AXO_Object_AsString(r.get(5)) + "|" + AXO_Object_AsString(r.get(7)) + "|" + std::to_string(r.get(8).toInt()));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // base x/y: the children of /docs/a carry x/y/docs/a/.
  AXO_Object source = SourceFor(scan);
  AXO_Object base;
  AXO_Object_FromText("['x', 'y']", base, false, false);
  SetItem(source, "base", base);
  calls = fsiPrRun("fsi_report.storage.tree_summary", scan, "[{'name': '/docs/a/'}]", NewDict(), AXO_Object(), source);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_GT(fsiPrRows(calls[1]), 0);
  EXPECT_EQ(AXO_Object_AsString(fsiPrRow(calls[1], 0).get(7)), "x/y/docs/a/");
}

// 4. Largest folders: the oracle's top N below the named folder of the folders' subtree totals,
//    by "size" (the default), "space" and "files" as the demonstration application's Path schema
//    names them (they once read each folder's own totals).
TEST(FsiPathLargest, TopNEqualsTheOracle) {
  const std::string manifest = LargeManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genB);
  const auto folders = fsiPrOracle(manifest);
  struct Case {
    int64_t named;
    const char* field;  //!< nullptr: the default
    int64_t FsiPrFolder::*total;
  } const cases[] = {{1, nullptr, &FsiPrFolder::treeSize},
                     {2, nullptr, &FsiPrFolder::treeSize},
                     {2, "space", &FsiPrFolder::treeSpace},
                     {2, "files", &FsiPrFolder::treeFiles}};
  for (const Case& c : cases) {
    const int64_t named = c.named;
    SCOPED_TRACE(std::to_string(named) + " " + (c.field ? c.field : "default"));
    const FsiPrFolder& top = folders.at(named);
    std::vector<int64_t> sizes;
    for (int64_t n = named + 1; n <= named + top.treePaths; ++n) sizes.push_back(folders.at(n).*c.total);
    std::sort(sizes.rbegin(), sizes.rend());
    sizes.resize(std::min<size_t>(sizes.size(), 25));
    AXO_Object options = fsiPrOptions({{"count", Int(25)}});
    if (c.field != nullptr) SetItem(options, "field", Str(c.field));
    auto calls = fsiPrRun("fsi_report.storage.path_largest", scan, "[{'name': " + std::to_string(named) + "}]", options);
    ASSERT_EQ(calls.size(), 3u);
    std::vector<int64_t> got;
    for (int32_t i = 0; i < fsiPrRows(calls[1]); ++i) {
      AXO_Tuple r = fsiPrRow(calls[1], i);
      got.push_back(r.get(0).toInt());
      EXPECT_NE(AXO_Object_AsString(r.get(2)).find("'Path': "), std::string::npos);
      EXPECT_EQ(r.get(3).toInt(), 1);
    }
    EXPECT_EQ(got, sizes);
    EXPECT_NE(AXO_Object_AsString(calls[2].get(1)).find("{'header': ["), std::string::npos);
  }
  // A filter on "size" compares the subtree total it shows: at least the tenth largest keeps
  // those at or above it.
  {
    std::vector<int64_t> sizes;
    for (int64_t n = 2; n <= 1 + folders.at(1).treePaths; ++n) sizes.push_back(folders.at(n).treeSize);
    std::sort(sizes.rbegin(), sizes.rend());
    const int64_t least = sizes.at(9);
    while (!sizes.empty() && sizes.back() < least) sizes.pop_back();
    ASSERT_LT(sizes.size(), 25u);
    auto calls = fsiPrRun("fsi_report.storage.path_largest", scan, "[{'name': 1}]",
                          fsiPrOptions({{"count", Int(25)}, {"filter", Str("size >= " + std::to_string(least))}}));
    ASSERT_EQ(calls.size(), 3u);
    std::vector<int64_t> got;
    for (int32_t i = 0; i < fsiPrRows(calls[1]); ++i) got.push_back(fsiPrRow(calls[1], i).get(0).toInt());
    EXPECT_EQ(got, sizes);
  }
  // count checked on all 64 bits; a folder without folders below it adds nothing.
  for (int64_t bad : {int64_t{0}, int64_t{100001}, int64_t{4294967297}}) {
    XPK_Exception e = Raised([&] { fsiPrRun("fsi_report.storage.path_largest", scan, "[{'name': 1}]", fsiPrOptions({{"count", Int(bad)}})); });
    EXPECT_STREQ(e.getType(), "AssertionError");  // the class callers catch (once a ValueError)
    int64_t traced = 0;
    EXPECT_TRUE(e.findNumber("count", &traced));
    EXPECT_EQ(traced, bad);
  }
  int64_t leaf = 0;
  for (const auto& [n, f] : folders)
    if (f.treePaths == 0) leaf = n;
  auto calls = fsiPrRun("fsi_report.storage.path_largest", scan, "[{'name': " + std::to_string(leaf) + "}]", NewDict());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(fsiPrRows(calls[1]), 0);
}

// 5. Folder search: totals are the folders below; runs cover the matches; a filter that matches
//    only the named folder counts nothing.
TEST(FsiPathSearch, CountsAndRunsOfMatches) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const auto folders = fsiPrOracle(manifest);
  auto calls = fsiPrRun("fsi_report.storage.path_search", scan, fsiPrAllFolders(folders), NewDict());
  ASSERT_EQ(calls.size(), 3u + 2u * folders.size());
  EXPECT_EQ(AXO_Object_AsString(calls[1].get(0)), "create table if not exists ${table}_offsets (cache, offset, count)");
  size_t at = 2;
  for (const auto& [number, f] : folders) {
    SCOPED_TRACE(f.path);
    AXO_Tuple row = fsiPrRow(calls[at], 0);
    EXPECT_EQ(AXO_Object_AsString(row.get(0)), f.path);
    EXPECT_EQ(row.get(1).toInt(), f.treePaths);
    EXPECT_EQ(row.get(2).toInt(), f.treePaths);
    const std::string runs = Repr(calls[at + 1].get(1));
    EXPECT_EQ(runs, f.treePaths ? "[(" + std::to_string(number + 1) + ", " + std::to_string(f.treePaths) + ")]" : "[]");
    at += 2;
  }
  // Only the named folder matches: nothing below it does.
  calls = fsiPrRun("fsi_report.storage.path_search", scan, "[{'name': 2}]", fsiPrOptions({{"filter", Str("Number = 2")}}));
  ASSERT_EQ(calls.size(), 5u);
  AXO_Tuple row = fsiPrRow(calls[2], 0);
  EXPECT_EQ(row.get(1).toInt(), folders.at(2).treePaths);
  EXPECT_EQ(row.get(2).toInt(), 0);
  EXPECT_EQ(Repr(calls[3].get(1)), "[]");
  // One folder below matches: one run of one row at its number.
  const int64_t last = 2 + folders.at(2).treePaths;
  calls = fsiPrRun("fsi_report.storage.path_search", scan, "[{'name': 2}]",
                   fsiPrOptions({{"filter", Str("Number = " + std::to_string(last))}}));
  EXPECT_EQ(Repr(calls[3].get(1)), "[(" + std::to_string(last) + ", 1)]");
}

// 6. Path names: each highest matching folder once, never the named folder itself.
TEST(FsiPathNamesReport, EachHighestMatchOnce) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const auto folders = fsiPrOracle(manifest);
  // Folders whose own files hold at least 4 KiB.
  auto matches = [](const FsiPrFolder& f) { return f.pathSize >= 4096; };
  for (int64_t named : {int64_t{1}, int64_t{2}}) {
    SCOPED_TRACE(named);
    std::vector<std::string> expected;
    for (int64_t n = named + 1; n <= named + folders.at(named).treePaths; ++n) {
      if (!matches(folders.at(n))) continue;
      bool underMatch = false;
      for (int64_t up = folders.at(n).parent; up != named && up > 1; up = folders.at(up).parent)
        if (matches(folders.at(up))) underMatch = true;
      if (!underMatch) expected.push_back(folders.at(n).path);
    }
    ASSERT_FALSE(expected.empty());
    int64_t allMatches = 0;
    for (int64_t n = named + 1; n <= named + folders.at(named).treePaths; ++n) allMatches += matches(folders.at(n));
    if (named == 1) {
      EXPECT_LT(static_cast<int64_t>(expected.size()), allMatches);  // some matches lie below others
    }
    std::vector<AXO_Tuple> calls;
    try {
      calls = fsiPrRun("fsi_report.storage.path_names", scan, "[{'name': " + std::to_string(named) + "}, {'name': '/nowhere/'}]",
                       fsiPrOptions({{"filter", Str("Size >= 4kb")}}));
    } catch (const XPK_Exception& e) {
      FAIL() << e.getType() << ": " << MessageOf(e);
    }
    ASSERT_EQ(calls.size(), 3u);  // create, one entry's insert (the unknown one sends nothing), about
    std::vector<std::string> got;
    for (int32_t i = 0; i < fsiPrRows(calls[1]); ++i) {
      AXO_Tuple r = fsiPrRow(calls[1], i);
      EXPECT_EQ(r.get(0).toInt(), 1);
      // The stored path has the base and no leading "/": compare its tail.
      got.push_back("/" + AXO_Object_AsString(r.get(1)));
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = expected[i];
      EXPECT_TRUE(got[i].size() >= want.size() && got[i].compare(got[i].size() - want.size(), want.size(), want) == 0)
          << got[i] << " vs " << want;
    }
  }
}

// 7. Path index: the ranges page through the Path table to the oracle's folders below.
TEST(FsiPathIndex, RangesPageToTheFoldersBelow) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  const auto folders = fsiPrOracle(manifest);
  AXO_Object lua = ReferenceLua();
  LuaSet(lua, "options", NewDict());
  auto calls = fsiPrRun("fsi_report.storage.path_index", scan, fsiPrAllFolders(folders), NewDict(), lua);
  EXPECT_TRUE(calls.empty());
  AXO_Object results;
  lua->__getitem__(results, Str("results"));
  ASSERT_EQ(results->__len__(), static_cast<int32_t>(folders.size()));
  // Paged the way a script pages: an "fsi.reader" table over "Path", seek and pump(batch=...).
  AXO_Tuple createArgs;
  createArgs.append(SourceFor(scan));
  createArgs.append(lua);
  AXO_Object reader;
  FSI_ReaderType_Create(reader, createArgs, AXO_Dictionary());
  auto method = [](const AXO_Object& target, const char* name, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
    AXO_Object bound, result;
    target->__getattr__(bound, Str(name), 0);
    bound->__call__(result, args, keywords);
    return result;
  };
  AXO_Tuple tableArgs;
  tableArgs.appendString("Path");
  AXO_Object table = method(reader, "table", tableArgs, AXO_Dictionary());
  AXO_Object header = method(table, "get_header", AXO_Tuple(), AXO_Dictionary());
  int32_t number = -1;  // the column of the folder's path text
  for (int32_t h = 0; h < header->__len__(); ++h) {
    AXO_Object field;
    header->__getitem__(field, Int(h));
    if (AXO_Object_AsString(AXO_Dictionary(field).get("name")) == "Path") number = h;
  }
  ASSERT_GE(number, 0) << Repr(header);
  int32_t i = 0;
  for (const auto& [n, f] : folders) {
    SCOPED_TRACE(f.path);
    AXO_Object item;
    results->__getitem__(item, Int(i++));
    AXO_Tuple answer(item);
    EXPECT_EQ(AXO_Object_AsString(answer.get(0)), f.path);
    EXPECT_EQ(answer.get(2).toInt(), i);
    AXO_Object details;
    AXO_Object_FromText(AXO_Object_AsString(answer.get(1)), details, false, false);
    const int64_t start = AXO_Dictionary(details).get("pathStart").toInt();
    const int64_t count = AXO_Dictionary(details).get("pathCount").toInt();
    EXPECT_EQ(count, f.treePaths);
    std::vector<std::string> below, want;
    if (count > 0) {
      AXO_Tuple seekArgs;
      seekArgs.append(Int(start));
      method(table, "seek", seekArgs, AXO_Dictionary());
      AXO_Dictionary batch;
      batch.set("batch", Int(count));
      AXO_Object records = method(table, "pump", AXO_Tuple(), batch);
      for (int32_t r = 0; r < records->__len__(); ++r) {
        AXO_Object record, value;
        records->__getitem__(record, Int(r));
        record->__getitem__(value, Int(number));
        below.push_back("/" + AXO_Object_AsString(value));
      }
    }
    // The oracle's folders below, in number order.
    for (const auto& [m, g] : folders) {
      for (int64_t up = g.parent; up >= 1 && m != 1; up = up == 1 ? 0 : folders.at(up).parent)
        if (up == n) {
          want.push_back(g.path);
          break;
        }
    }
    EXPECT_EQ(below, want);
  }
  // Another mode answers the empty list.
  fsiPrRun("fsi_report.storage.path_index", scan, "[{'name': 1}]", fsiPrOptions({{"mode", Str("other")}}), lua);
  lua->__getitem__(results, Str("results"));
  EXPECT_EQ(Repr(results), "[]");
}

// ---- The space map ---------------------------------------------------------------------------------

namespace {

//! The map's rows as the model prints them (accessed left out): path ipath id parent name value
//! mode psize pspace.
std::vector<std::string> fsiSmRows(const AXO_Tuple& insert) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < fsiPrRows(insert); ++i) {
    AXO_Tuple r = fsiPrRow(insert, i);
    std::string line;
    for (int c : {0, 1, 2, 3, 4, 5, 6, 8, 9}) {
      if (!line.empty()) line += '\t';
      line += r.get(c).is(kAxoStringType) ? AXO_Object_AsString(r.get(c)) : std::to_string(r.get(c).toInt());
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> fsiSmModel(const std::string& manifest, int64_t threshold, const char* field, const std::string& numbers) {
  std::stringstream model(qvtest::runOracle(std::string(QV_PYTHON) + " " + QV_SOURCE_DIR + "/tests/fsi/spacemap_model.py '" +
                                            manifest + "/oracle.sqlite' " + std::to_string(threshold) + " " + field + " " + numbers));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(model, line)) out.push_back(line);
  return out;
}

//! A scan of one folder "top" (number 2) with `folders` subfolders and `files` files, each of
//! size `size` and space `space`.
std::string fsiSmFixture(const std::string& name, int folders, int files, int64_t size, int64_t space) {
  FSI_SynthScan scan;
  FSI_SynthFolder top;
  top.number = 2;
  top.parent = 1;
  top.name = "top";
  top.path = "\\top";
  scan.folders.push_back(top);
  for (int i = 0; i < folders; ++i) {
    FSI_SynthFolder f;
    f.number = 3 + i;
    f.parent = 2;
    f.name = "d" + std::to_string(i);
    f.path = "\\top\\" + f.name;
    scan.folders.push_back(f);
    FSI_SynthFile file;
    file.pathNumber = f.number;
    file.name = "f.dat";
    file.size = size;
    file.space = space;
    scan.files.push_back(file);
  }
  for (int i = 0; i < files; ++i) {
    FSI_SynthFile file;
    file.pathNumber = 2;
    file.name = "f" + std::to_string(100 + i);
    file.size = size;
    file.space = space;
    scan.files.push_back(file);
  }
  std::sort(scan.files.begin(), scan.files.end(), [](const FSI_SynthFile& a, const FSI_SynthFile& b) { return a.pathNumber < b.pathNumber; });
  const std::string path = SmallManifest() + "/" + name;
  FSI_SynthWrite(scan, path, SMF_GenerationKind::genB);
  return path;
}

//! Modes of the rows below the named folder's own row.
std::string fsiSmModes(const std::vector<AXO_Tuple>& calls) {
  std::string modes;
  for (int32_t i = 0; i < fsiPrRows(calls[2]); ++i) modes += std::to_string(fsiPrRow(calls[2], i).get(6).toInt());
  return modes;
}

}  // namespace

// The layout equals the Python model for each measure, two named folders sharing one id counter.
TEST(FsiSpaceMap, LayoutEqualsTheModel) {
  for (const std::string* manifest : {&SmallManifest(), &LargeManifest()}) {
    const std::string scan = ScanOf(*manifest, SMF_GenerationKind::genB);
    for (const char* field : {"space", "Size", "files", "savings", "bytes"}) {
      for (int64_t threshold : {int64_t{2000}, int64_t{5000}, int64_t{289}}) {
        SCOPED_TRACE(*manifest + " " + field + " " + std::to_string(threshold));
        auto calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': 1}, {'name': 2}]",
                              fsiPrOptions({{"field", Str(field)}, {"threshold", Int(threshold)}}));
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(AXO_Object_AsString(calls[1].get(0)), "create index if not exists ix01_$table on $table (id)");
        const std::vector<std::string> want = fsiSmModel(*manifest, threshold, field, "1 2");
        EXPECT_EQ(fsiSmRows(calls[2]), want);
        if (threshold == 289) {
          EXPECT_LE(want.size(), 4u);
        }
        EXPECT_EQ(AXO_Object_AsString(calls[3].get(1)), "{}");
      }
    }
  }
}

// In the files measure the entry "Files" is the folder's own file count, every file of it, while
// a filter narrows what the subfolders count (it once held only the matching files).
TEST(FsiSpaceMap, FilesEntryHoldsTheFolderOwnFiles) {
  const std::string scan = fsiSmFixture("smfiles.fsi", 2, 5, 100, 100);
  auto calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': '/top/'}]",
                        fsiPrOptions({{"field", Str("files")}, {"filter", Str("Size >= 1kb")}}));
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(fsiPrRows(calls[2]), 2);
  EXPECT_EQ(fsiPrRow(calls[2], 0).get(5).toInt(), 5);  // the named folder: no subfolder matches
  AXO_Tuple cell = fsiPrRow(calls[2], 1);
  EXPECT_EQ(AXO_Object_AsString(cell.get(4)), "Files");
  EXPECT_EQ(cell.get(5).toInt(), 5);
  EXPECT_EQ(cell.get(6).toInt(), 0);
}

// Edge layouts on small fixtures: 20 equal files give no cell, 9 equal subfolders are opened and
// 10 are not, negative savings share nothing, "paths" must be a list.
TEST(FsiSpaceMap, EqualEntriesNegativeSavingsAndBadPaths) {
  struct Case {
    const char* name;
    int folders, files;
    int64_t size, space;
    const char* field;
    const char* modes;  //!< the named row, then the cells
  } const cases[] = {
      {"sm20.fsi", 0, 20, 1000, 1000, "space", "12"},
      {"sm19.fsi", 0, 19, 1000, 1000, "space", "10000000000000000000"},
      {"sm9.fsi", 9, 0, 1000, 1000, "space", "1111111111222222222"},  // each opened: its own remainder
      {"sm10.fsi", 10, 0, 1000, 1000, "space", "12"},
      {"smneg.fsi", 0, 5, 100, 4096, "savings", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scan = fsiSmFixture(c.name, c.folders, c.files, c.size, c.space);
    auto calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': '/top/'}]", fsiPrOptions({{"field", Str(c.field)}}));
    ASSERT_EQ(calls.size(), 4u);
    std::string modes = fsiSmModes(calls);
    EXPECT_EQ(modes, c.modes);
    if (std::string(c.field) == "savings") {
      EXPECT_EQ(fsiPrRow(calls[2], 0).get(5).toInt(), 5 * (100 - 4096));
    }
  }
  const std::string scan = fsiSmFixture("sm9.fsi", 9, 0, 1000, 1000);
  auto calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': '/top/'}]", NewDict());
  // The opened subfolders carry the budget 137: no cell inside, their file in the remainder.
  EXPECT_EQ(AXO_Object_AsString(fsiPrRow(calls[2], 10).get(0)), "/top/d8/");
  for (const char* paths : {"{'name': 1}", "'/top/'"}) {
    auto* db = new FsiPrDb;
    AXO_Object holder(db);
    AXO_Object source = SourceFor(scan);
    AXO_Object value;
    AXO_Object_FromText(paths, value, false, false);
    SetItem(source, "paths", value);
    AXO_Object lua = ReferenceLua();
    LuaSet(lua, "options", NewDict());
    AXO_Tuple args;
    args.appendString("report");
    args.append(holder);
    args.append(source);
    args.append(NewDict());
    AXO_Dictionary keywords;
    keywords.set("lua", lua);
    AXO_Object result;
    XPK_Exception e = Raised([&] { FSI_RunNative(*FSI_FindNative("fsi_report.storage.spacemap"), result, args, keywords); });
    EXPECT_STREQ(e.getType(), "TypeError");
    EXPECT_EQ(db->calls.size(), 2u);  // the two CREATE statements, no row
  }
}

// The rights measure counts every permission entry of the tree; a filter narrows the size measure
// to the matching files, in the subfolders' totals and in the folder's own files alike.
TEST(FsiSpaceMap, RightsAndFilteredTotals) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genB);
  const std::string db = manifest + "/oracle.sqlite";
  const int64_t aces = std::stoll(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + db + "' 'select count(*) from aces'"));
  const int64_t big =
      std::stoll(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + db + "' 'select sum(size) from files where size >= 4096'"));
  ASSERT_GT(aces, 0);
  auto calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': 1}]", fsiPrOptions({{"field", Str("rights")}}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(fsiPrRow(calls[2], 0).get(5).toInt(), aces);
  // Cells of one permission entry carry its record in the encoded text form.
  for (int32_t i = 0; i < fsiPrRows(calls[2]); ++i) {
    AXO_Tuple r = fsiPrRow(calls[2], i);
    if (r.get(6).toInt() == 0) {
      EXPECT_EQ(AXO_Object_AsString(r.get(4)).front(), '~');
    }
  }
  calls = fsiPrRun("fsi_report.storage.spacemap", scan, "[{'name': 1}]",
                   fsiPrOptions({{"field", Str("size")}, {"filter", Str("Size >= 4kb")}}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(fsiPrRow(calls[2], 0).get(5).toInt(), big);
  EXPECT_EQ(fsiPrRow(calls[2], 0).get(8).toInt(), big);
}
