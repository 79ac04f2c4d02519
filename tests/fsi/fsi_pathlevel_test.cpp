// tests/fsi/fsi_pathlevel_test.cpp — the path-level index: its tables against an oracle, the
// change rule of TreeHash, edge scans, the cursor, and the cache beside the scan file.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fsi/fsi_indexcache.h"
#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_progress.h"
#include "fsi/fsi_readertable.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/platform/plat_file.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace fsitest;

namespace {

//! The caller's Lua state with the reference layer and `options` as its global "options".
AXO_Object FsiPlLua(bool digests = false, bool hide = false) {
  AXO_Object lua = ReferenceLua();
  AXO_Object options = NewDict();
  SetItem(options, "calc_digests", Int(digests ? 1 : 0));
  SetItem(options, "hide_paths", Int(hide ? 1 : 0));
  LuaSet(lua, "options", options);
  return lua;
}

//! A reader and an opened helper over one scan.
struct FsiPlIndex {
  std::unique_ptr<FSI_Reader> reader;
  std::unique_ptr<FSI_PathLevelHelper> helper;
  FsiPlIndex(const std::string& scan, const std::string& filter, const AXO_Object& lua, const AXO_Object& source = AXO_Object()) {
    reader = std::make_unique<FSI_Reader>(source.isEmpty() ? SourceFor(scan) : source, lua);
    helper = std::make_unique<FSI_PathLevelHelper>(*reader);
    helper->openOrBuild(NewDict(), filter);
  }
};

FSI_SynthScan FsiPlSmallScan() {
  FSI_SynthScan scan;
  FSI_SynthReadCsv(SmallManifest(), scan);
  return scan;
}

plat::FileIdentity FsiPlIdentity(const std::string& path) {
  plat::FileIdentity id;
  EXPECT_EQ(plat::fileIdentityOf(path, id), 0) << path;
  return id;
}

//! A copy of `from` as a new scan file (its caches do not come along).
std::string FsiPlCopy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

std::vector<std::string> FsiPlSplit(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string item;
  while (std::getline(in, item, '\t')) out.push_back(item);
  return out;
}

}  // namespace

// ---- 1. The level tables against the oracle, column by column ------------------------------------
// Scenario: the small hand-made tree (Gen A) and the 20000-file tree (Gen B), without a filter and
// with "Size >= 4kb"; every folder is located by number and each of its columns compared.
TEST(FsiPathLevel, LevelTablesEqualTheOracle) {
  struct Case {
    const std::string* manifest;
    SMF_GenerationKind generation;
    const char* filter;
    int64_t minSize;
  };
  const Case cases[] = {
      {&SmallManifest(), SMF_GenerationKind::genA, "", -1},
      {&SmallManifest(), SMF_GenerationKind::genA, "Size >= 4kb", 4096},
      {&LargeManifest(), SMF_GenerationKind::genB, "", -1},
      {&LargeManifest(), SMF_GenerationKind::genB, "Size >= 4kb", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(*c.manifest) + " / " + c.filter);
    const std::string scan = ScanOf(*c.manifest, c.generation);
    FsiPlIndex index(scan, c.filter, FsiPlLua());
    FSI_PathLevelHelper& h = *index.helper;
    std::stringstream oracle(qvtest::runOracle(std::string(QV_PYTHON) + " " + QV_SOURCE_DIR +
                                               "/tests/fsi/pathlevel_oracle.py '" + *c.manifest +
                                               "/oracle.sqlite' --min-size " + std::to_string(c.minSize)));
    std::string line;
    int folders = 0;
    const FSI_LevelColumn columns[] = {kFsiColPathParent,  kFsiColPathFiles,    kFsiColPathMatches,   kFsiColPathSize,
                                       kFsiColPathSpace,   kFsiColTreeFiles,    kFsiColTreeMatches,   kFsiColTreeSize,
                                       kFsiColTreeSpace,   kFsiColTreePaths,    kFsiColChildCount,    kFsiColPathDACLs,
                                       kFsiColTreeDACLs,   kFsiColTreeMaxCreated, kFsiColTreeMaxModified,
                                       kFsiColTreeMaxAccessed, kFsiColFileIndex, kFsiColDACLIndex};
    while (std::getline(oracle, line)) {
      const std::vector<std::string> f = FsiPlSplit(line);
      ASSERT_EQ(f.size(), 21u) << line;
      const int64_t number = std::stoll(f[0]);
      SCOPED_TRACE("folder " + f[0] + " " + f[20]);
      ASSERT_TRUE(h.locateNumber(number));
      EXPECT_EQ(h.cursorLevel(), std::stoll(f[1]));
      EXPECT_EQ(h.value(kFsiColPathIndex), number);
      for (size_t i = 0; i < std::size(columns); ++i)
        EXPECT_EQ(h.value(columns[i]), std::stoll(f[i + 2])) << kFsiLevelColumns[columns[i]].name;
      ++folders;
    }
    EXPECT_GT(folders, 40);
    // The children of a folder are its ChildCount rows of the next level from ChildIndex.
    ASSERT_TRUE(h.locateNumber(1));
    AXO_Object children = NewList();
    h.listChildTotals(children);
    EXPECT_EQ(children->__len__(), h.value(kFsiColChildCount));
  }
}

// ---- 2. TreeHash changes exactly along the ancestors of a renamed file ---------------------------
// Scenario: the small tree with digests on; "bottom.dat" at the end of the 40-level chain is
// renamed in a second scan. With either filter the hash of its folder and every folder above it
// changes, no other. Digests off: no TreeHash column, and another cache name.
TEST(FsiPathLevel, TreeHashFollowsItsChangeRule) {
  qvtest::TempDir dir;
  FSI_SynthScan before = FsiPlSmallScan();
  FSI_SynthScan after = before;
  int32_t folder = 0;
  for (auto& file : after.files)
    if (file.name == "bottom.dat") {
      file.name = "bottom.old";
      folder = file.pathNumber;
    }
  ASSERT_GT(folder, 0);
  FSI_SynthWrite(before, dir.file("before.fsi"), SMF_GenerationKind::genA);
  FSI_SynthWrite(after, dir.file("after.fsi"), SMF_GenerationKind::genA);
  std::set<int64_t> ancestors = {1};
  std::map<int32_t, int32_t> parentOf;
  for (const auto& d : before.folders) parentOf[d.number] = d.parent;
  for (int32_t n = folder; n != 1; n = parentOf[n]) ancestors.insert(n);
  for (const char* filter : {"", "Size >= 4kb"}) {
    SCOPED_TRACE(filter);
    FsiPlIndex a(dir.file("before.fsi"), filter, FsiPlLua(true));
    FsiPlIndex b(dir.file("after.fsi"), filter, FsiPlLua(true));
    EXPECT_NE(a.helper->dataStreamName().find("~D1"), std::string::npos);
    int changed = 0;
    for (int64_t n = 1; n <= static_cast<int64_t>(before.folders.size()) + 1; ++n) {
      a.helper->locateNumber(n);
      b.helper->locateNumber(n);
      FSI_PathLevelTable& ta = a.helper->ensureLevel(static_cast<int>(a.helper->cursorLevel()));
      FSI_PathLevelTable& tb = b.helper->ensureLevel(static_cast<int>(b.helper->cursorLevel()));
      ta.moveTo(a.helper->cursorRow());
      tb.moveTo(b.helper->cursorRow());
      const std::string ha = ta.text(kFsiColTreeHash), hb = tb.text(kFsiColTreeHash);
      EXPECT_EQ(ha.size(), 8u);
      EXPECT_EQ(ha != hb, ancestors.count(n) == 1) << "folder " << n;
      changed += ha != hb;
    }
    EXPECT_EQ(changed, static_cast<int>(ancestors.size()));
  }
  FsiPlIndex plain(dir.file("before.fsi"), "", FsiPlLua(false));
  EXPECT_EQ(plain.helper->dataStreamName().find("~D1"), std::string::npos);
  plain.helper->locateNumber(1);
  FSI_PathLevelTable& top = plain.helper->ensureLevel(0);
  EXPECT_STREQ(Raised([&] { top.text(kFsiColTreeHash); }).getType(), "DatabaseError");
}

// ---- 3. Edge scans --------------------------------------------------------------------------------
namespace {
FSI_SynthScan FsiPlChain(int levels, int filesAtBottom) {
  FSI_SynthScan scan;
  for (int i = 0; i < levels; ++i) {
    FSI_SynthFolder d;
    d.number = i + 2;
    d.parent = i + 1;
    d.name = "c" + std::to_string(i);
    scan.folders.push_back(d);
  }
  for (int i = 0; i < filesAtBottom; ++i) {
    FSI_SynthFile f;
    f.pathNumber = levels + 1;
    f.name = "f" + std::to_string(i);
    f.size = 100;
    f.space = 4096;
    scan.files.push_back(f);
  }
  return scan;
}
}  // namespace

TEST(FsiPathLevel, EdgeScansBuildAsExpected) {
  qvtest::TempDir dir;
  // 3.1 No files: every count, size and maximum is 0; every folder still has its row.
  {
    FSI_SynthScan scan = FsiPlSmallScan();
    scan.files.clear();
    FSI_SynthWrite(scan, dir.file("nofiles.fsi"), SMF_GenerationKind::genA);
    FsiPlIndex index(dir.file("nofiles.fsi"), "", FsiPlLua());
    for (int64_t n = 1; n <= static_cast<int64_t>(scan.folders.size()) + 1; ++n) {
      index.helper->locateNumber(n);
      EXPECT_EQ(index.helper->value(kFsiColPathIndex), n);
      for (FSI_LevelColumn c : {kFsiColTreeFiles, kFsiColTreeSize, kFsiColTreeSpace, kFsiColTreeMaxModified, kFsiColPathFiles})
        EXPECT_EQ(index.helper->value(c), 0) << kFsiLevelColumns[c].name;
    }
  }
  // 3.2 All files in the first folder: "/" and that folder have equal tree totals, "/" no files.
  {
    FSI_SynthScan scan = FsiPlSmallScan();
    for (auto& f : scan.files) f.pathNumber = 2;
    FSI_SynthWrite(scan, dir.file("first.fsi"), SMF_GenerationKind::genA);
    FsiPlIndex index(dir.file("first.fsi"), "", FsiPlLua());
    FSI_PathLevelHelper& h = *index.helper;
    h.locateNumber(1);
    const int64_t size = h.treeSize(), files = h.value(kFsiColTreeFiles);
    EXPECT_EQ(h.value(kFsiColPathFiles), 0);
    h.locateNumber(2);
    EXPECT_EQ(h.cursorLevel(), 1);
    EXPECT_EQ(h.treeSize(), size);
    EXPECT_EQ(h.value(kFsiColTreeFiles), files);
    EXPECT_EQ(files, static_cast<int64_t>(scan.files.size()));
  }
  // 3.3 No permission table: all counts 0, DACLIndex 0 below the top.
  {
    FSI_SynthScan scan = FsiPlSmallScan();
    scan.withDacl = false;
    FSI_SynthWrite(scan, dir.file("nodacl.fsi"), SMF_GenerationKind::genA);
    FsiPlIndex index(dir.file("nodacl.fsi"), "", FsiPlLua());
    index.helper->locateNumber(1);
    EXPECT_EQ(index.helper->value(kFsiColTreeDACLs), 0);
    EXPECT_EQ(index.helper->value(kFsiColDACLIndex), 1);
    index.helper->locateNumber(2);
    EXPECT_EQ(index.helper->value(kFsiColDACLIndex), 0);
    EXPECT_EQ(index.helper->daclRange(), (std::pair<int64_t, int64_t>(0, 0)));
  }
  // 3.4 Chains: 40 levels; 511 levels below the top build, 512 are refused naming the row, and
  // the lock is free afterwards (a second request fails at once instead of waiting).
  struct Chain {
    int levels;
    bool builds;
  } const chains[] = {{40, true}, {511, true}, {512, false}};
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.levels);
    const std::string path = dir.file("chain" + std::to_string(c.levels) + ".fsi");
    FSI_SynthWrite(FsiPlChain(c.levels, 2), path, SMF_GenerationKind::genA);
    if (c.builds) {
      FsiPlIndex index(path, "", FsiPlLua());
      index.helper->locateNumber(c.levels + 1);
      EXPECT_EQ(index.helper->cursorLevel(), c.levels);
      EXPECT_EQ(index.helper->value(kFsiColPathFiles), 2);
      index.helper->locateNumber(1);
      EXPECT_EQ(index.helper->value(kFsiColTreePaths), c.levels);
      EXPECT_EQ(index.helper->value(kFsiColTreeSize), 200);
    } else {
      XPK_Exception e = Raised([&] { FsiPlIndex index(path, "", FsiPlLua()); });
      EXPECT_STREQ(e.getType(), "AssertionError");
      EXPECT_NE(MessageOf(e).find("Path row 512"), std::string::npos) << MessageOf(e);
      FSI_Reader reader(SourceFor(path), FsiPlLua());
      FSI_IndexCacheLayout layout{kFsiPathLevelHeaderPrefix, kFsiPathLevelDataPrefix, kFsiPathLevelVersion, "", ""};
      FSI_IndexCacheNames names;
      FSI_IndexCacheNamesOf(reader, layout, names);
      AXO_Object record;
      AXO_Globals::tryLock(Str(names.lockName), record);
      EXPECT_TRUE(record.is(kAxoDictType));  // free again
      AXO_Globals::unlock(Str(names.lockName));
    }
  }
  // 3.5 A Parent that breaks the walk order: AssertionError naming the row; the lock is freed.
  {
    FSI_SynthScan scan = FsiPlChain(5, 1);
    scan.folders[3].parent = 9;  // row 4 names a folder that is not open
    const std::string path = dir.file("broken.fsi");
    FSI_SynthWrite(scan, path, SMF_GenerationKind::genA);
    for (int attempt = 0; attempt < 2; ++attempt) {
      XPK_Exception e = Raised([&] { FsiPlIndex index(path, "", FsiPlLua()); });
      EXPECT_STREQ(e.getType(), "AssertionError");
      EXPECT_NE(MessageOf(e).find("Path row 4"), std::string::npos) << MessageOf(e);
    }
    FSI_IndexCacheNames names;
    FSI_Reader reader(SourceFor(path), FsiPlLua());
    FSI_IndexCacheLayout layout{kFsiPathLevelHeaderPrefix, kFsiPathLevelDataPrefix, kFsiPathLevelVersion, "", ""};
    FSI_IndexCacheNamesOf(reader, layout, names);
    AXO_Object record;
    AXO_Globals::tryLock(Str(names.lockName), record);
    EXPECT_TRUE(record.is(kAxoDictType));
    AXO_Globals::unlock(Str(names.lockName));
    EXPECT_FALSE(std::filesystem::exists(names.data));  // no half-written data stream
  }
}

// ---- 4. The cursor --------------------------------------------------------------------------------
TEST(FsiPathLevel, LocateMovesTheCursor) {
  FsiPlIndex index(ScanOf(SmallManifest(), SMF_GenerationKind::genA), "", FsiPlLua());
  FSI_PathLevelHelper& h = *index.helper;
  std::string text;
  struct Case {
    const char* path;
    bool found;
    int64_t level;
    const char* text;  //!< the path text afterwards
  } const cases[] = {
      {"/", true, 0, "/"},
      {"", true, 0, "/"},
      {"/docs/a/", true, 2, "/docs/a/"},
      {"/Docs", true, 1, "/Docs/"},             // exact names first: "docs" and "Docs" both exist
      {"/SRC", true, 1, "/src/"},               // other letter case through the case-blind match
      {"/docs/A/EMPTY", true, 3, "/docs/a/empty/"},
      {"/nosuch", false, 0, "/"},
      {"/docs/nosuch/a", false, 0, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.locatePath(c.path, false), c.found);
    EXPECT_EQ(h.cursorLevel(), c.level);
    EXPECT_EQ(h.cursorRow(), c.found ? (c.level == 0 ? 1 : h.cursorRow()) : 0);
    h.pathText(text, false);
    EXPECT_EQ(text, c.text);
  }
  // (0, 0): zeros, three zeros of totals, no children.
  h.locatePath("/nosuch", false);
  AXO_Tuple totals;
  h.appendTreeTotals(totals);
  EXPECT_EQ(Repr(totals.getObject()), "(0, 0, 0)");
  AXO_Object children = NewList();
  h.listChildTotals(children);
  EXPECT_EQ(children->__len__(), 0);
  EXPECT_EQ(h.treeFileRange(), (std::pair<int64_t, int64_t>(0, 0)));
  // Numbers and tuples.
  EXPECT_TRUE(h.locate(Int(1), false));
  EXPECT_EQ(std::make_pair(h.cursorLevel(), h.cursorRow()), std::make_pair(int64_t{0}, int64_t{1}));
  EXPECT_TRUE(h.locate(Int(2), false));
  EXPECT_EQ(std::make_pair(h.cursorLevel(), h.cursorRow()), std::make_pair(int64_t{1}, int64_t{1}));
  AXO_Tuple at;
  at.appendInt(2);
  at.appendInt(1);
  EXPECT_TRUE(h.locate(at.getObject(), false));
  EXPECT_EQ(h.cursorLevel(), 2);
  EXPECT_FALSE(h.locate(NewList(), false));
  // Errors. A Windows-form path, with one leading backslash or two, is refused by name (one
  // backslash once answered the top's totals).
  for (const char* windows : {"\\docs", "\\\\srv\\share", "\\"}) {
    SCOPED_TRACE(windows);
    const XPK_Exception e = Raised([&] { h.locatePath(windows, true); });
    EXPECT_STREQ(e.getType(), "DevelopmentError");
    EXPECT_EQ(MessageOf(e), std::string("Path ") + windows + " passed to locate()");
  }
  EXPECT_STREQ(Raised([&] { h.locate(Str("\\docs"), false); }).getType(), "DevelopmentError");
  EXPECT_EQ(MessageOf(Raised([&] { h.locatePath("/nosuch", true); })), "The path (/nosuch) does not exist");
  EXPECT_NE(MessageOf(Raised([&] { h.locateNumber(100000); })).find("Seek past end of table"), std::string::npos);
  EXPECT_STREQ(Raised([&] { h.ensureLevel(512); }).getType(), "AssertionError");
  // Child lists and time texts at a folder.
  ASSERT_TRUE(h.locatePath("/docs", true));
  AXO_Object list = NewList();
  h.listChildTotals(list);
  EXPECT_EQ(Repr(list).substr(0, 7), "[('a', ");
  EXPECT_EQ(h.treeMaxAccessed().size(), 19u);
  std::string zero;
  FSI_TimeText(-1000000000000000LL, zero);
  EXPECT_EQ(zero, "0000-00-00 00:00:00");
}

// "hide_paths" is an integer flag here: 0 leaves the third level readable (a present 0 once hid
// it), nonzero hides it, and the names are then found in their hidden form.
TEST(FsiPathLevel, HidePathsZeroShowsTheNames) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  EPA_StringDigest digest;
  std::string hidden;
  FSI_HiddenComponent("empty", digest, hidden);
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "open");
    FsiPlIndex index(scan, "", FsiPlLua(false, hide));
    FSI_PathLevelHelper& h = *index.helper;
    EXPECT_EQ(h.hidePaths(), hide);
    ASSERT_TRUE(h.locatePath("/docs/a", true));
    AXO_Object children = NewList();
    h.listChildTotals(children);
    EXPECT_EQ(AXO_Object_AsString(AXO_Tuple(AXO_List(children).get(0)).get(0)), hide ? hidden : std::string("empty"));
    EXPECT_EQ(h.locatePath("/docs/a/empty", false), !hide);
    EXPECT_EQ(h.locatePath("/docs/a/" + hidden, false), hide);
  }
}

// ---- 5. The cache ---------------------------------------------------------------------------------
TEST(FsiPathLevel, CacheIsReusedAndRebuiltWhenInvalid) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("scan.fsi"));
  std::string dataName, headerName;
  {
    FsiPlIndex first(scan, "", FsiPlLua());
    dataName = first.helper->dataStreamName();
  }
  headerName = dataName.substr(0, dataName.size() - 4) + ".TXT";
  headerName.replace(headerName.find(":~FD"), 4, ":~FS");
  EXPECT_EQ(dataName, scan + ":~FD~V32.SMF");
  ASSERT_TRUE(std::filesystem::exists(headerName));
  // 5.1 A second request builds nothing: the data stream is the same file, unchanged.
  const plat::FileIdentity built = FsiPlIdentity(dataName);
  { FsiPlIndex second(scan, "", FsiPlLua()); }
  const plat::FileIdentity reused = FsiPlIdentity(dataName);
  EXPECT_EQ(reused.inode, built.inode);
  EXPECT_EQ(reused.modifiedNs, built.modifiedNs);
  // 5.2 Each bad header rebuilds (the data stream is replaced by a new file).
  const char* const headers[] = {"[1, 2]", "\x01\x9f\xff garbage", "{'created': 0, 'version': 16}",
                                 "{'created': 1, 'version': 9}", ""};
  for (const char* text : headers) {
    SCOPED_TRACE(text);
    std::ofstream(headerName, std::ios::trunc) << text;
    const plat::FileIdentity old = FsiPlIdentity(dataName);
    { FsiPlIndex again(scan, "", FsiPlLua()); }
    EXPECT_NE(FsiPlIdentity(dataName).inode, old.inode);
    const plat::FileIdentity rebuilt = FsiPlIdentity(dataName);
    { FsiPlIndex reread(scan, "", FsiPlLua()); }
    EXPECT_EQ(FsiPlIdentity(dataName).inode, rebuilt.inode);
  }
  // 5.3 A scan replaced under the same name (other content, caches left beside it) rebuilds and
  // answers the new scan's totals.
  FSI_SynthScan smaller = FsiPlSmallScan();
  smaller.files.resize(3);
  FSI_SynthWrite(smaller, dir.file("next.fsi"), SMF_GenerationKind::genA);
  std::filesystem::rename(dir.file("next.fsi"), scan);
  {
    FsiPlIndex replaced(scan, "", FsiPlLua());
    replaced.helper->locateNumber(1);
    EXPECT_EQ(replaced.helper->value(kFsiColTreeFiles), 3);
  }
  // 5.4 Other version globals: another name; the old streams stay.
  AXO_Globals::set("__version_minor", Int(7));
  {
    FsiPlIndex other(scan, "", FsiPlLua());
    EXPECT_EQ(other.helper->dataStreamName(), scan + ":~FD~V37.SMF");
  }
  AXO_Globals::set("__version_minor", Int(2));
  EXPECT_TRUE(std::filesystem::exists(dataName));
}

TEST(FsiPathLevel, CacheNamesCarryWhatChangesTheContent) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("names.fsi"));
  auto dataFor = [&](const std::string& filter, bool hide, const char* epoch) {
    AXO_Object source = SourceFor(scan);
    if (epoch != nullptr) SetItem(source, "epoch", Str(epoch));
    FsiPlIndex index(scan, filter, FsiPlLua(false, hide), source);
    return index.helper->dataStreamName().substr(scan.size());
  };
  // A filter: its SHA-1; with hidden paths also "~H1".
  const std::string filtered = dataFor("Size >= 4kb", false, nullptr);
  std::string sha1 = qvtest::runOracle(std::string(QV_PYTHON) +
                                       " -c \"import hashlib; print(hashlib.sha1(b'Size >= 4kb').hexdigest().upper(), end='')\"");
  EXPECT_EQ(filtered, ":~FD~V32~F" + sha1 + ".SMF");
  EXPECT_EQ(dataFor("Size >= 4kb", true, nullptr), filtered.substr(0, filtered.size() - 4) + "~H1.SMF");
  EXPECT_EQ(dataFor("", true, nullptr), ":~FD~V32.SMF");  // hiding applies when reading
  // A filter whose rows depend on the epoch: the effective epoch (or day) is in the name.
  const std::string a = dataFor("Modified within 30 days", false, "20200101");
  const std::string b = dataFor("Modified within 30 days", false, "20210101");
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("~E20200101"), std::string::npos) << a;
  EXPECT_NE(dataFor("Modified within 30 days", false, nullptr).find("~E20"), std::string::npos);
  // Base items keep their case and cannot leave the folder; a name past 255 bytes is hashed.
  AXO_Object source = SourceFor(scan);
  AXO_Object base = NewList();
  AXO_List_Append(base, Str("Data"));
  AXO_List_Append(base, Str("a/../b%"));
  SetItem(source, "base", base);
  FSI_Reader reader(source, FsiPlLua());
  EXPECT_EQ(FSI_CacheBaseParts(reader), "~Data~a%2F..%2Fb%25");
  FSI_IndexCacheLayout layout{":~US", ":~UD", 10, "~h1", FSI_CacheBaseParts(reader)};
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(reader, layout, names);
  EXPECT_EQ(names.cacheName, "~V32~H1~Data~a%2F..%2Fb%25");
  layout.keptParts = "~" + std::string(300, 'x');
  FSI_IndexCacheNamesOf(reader, layout, names);
  EXPECT_EQ(names.streamName.substr(0, 2), "~H");
  EXPECT_EQ(names.streamName.size(), 42u);
  EXPECT_EQ(names.data, scan + ":~UD" + names.streamName + ".SMF");
  // The lock is keyed by the resolved path: another spelling of the same file shares it.
  FSI_Reader other(SourceFor(dir.path() + "/./names.fsi"), FsiPlLua());
  FSI_IndexCacheNames otherNames;
  layout.keptParts.clear();
  FSI_IndexCacheNamesOf(reader, layout, names);
  FSI_IndexCacheNamesOf(other, layout, otherNames);
  EXPECT_NE(names.data, otherNames.data);
  EXPECT_EQ(names.lockName, otherNames.lockName);
}

TEST(FsiPathLevel, FailedBuildsFreeTheLockAndKeepTheOldData) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("fail.fsi"));
  // A filter naming a missing field fails the build at once, twice: no wait for a lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(Raised([&] { FsiPlIndex index(scan, "nosuch = 1", FsiPlLua()); }).getType(), "DatabaseError");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kFsiCacheWaitMs));
  }
  // A valid cache whose rebuild fails keeps its data stream as it was.
  std::string dataName;
  {
    FsiPlIndex good(scan, "", FsiPlLua());
    dataName = good.helper->dataStreamName();
  }
  const plat::FileIdentity before = FsiPlIdentity(dataName);
  FSI_SynthScan broken = FsiPlChain(5, 1);
  broken.folders[3].parent = 9;
  FSI_SynthWrite(broken, dir.file("broken.fsi"), SMF_GenerationKind::genA);
  std::filesystem::rename(dir.file("broken.fsi"), scan);  // the scan changed: the header no longer fits
  EXPECT_STREQ(Raised([&] { FsiPlIndex index(scan, "", FsiPlLua()); }).getType(), "AssertionError");
  const plat::FileIdentity after = FsiPlIdentity(dataName);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.size, before.size);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".~tmp"), std::string::npos) << entry.path();
}

TEST(FsiPathLevel, SymlinkAtAStreamPathIsRefused) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("link.fsi"));
  const std::string target = dir.file("target.txt");
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, scan + ":~FD~V32.SMF");
  XPK_Exception e = Raised([&] { FsiPlIndex index(scan, "", FsiPlLua()); });
  EXPECT_STREQ(e.getType(), "IOError");
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(scan + ":~FD~V32.SMF"));
}

// ---- 6. Concurrency: two threads, another process, a stop -----------------------------------------
TEST(FsiPathLevel, TwoThreadsBuildOnceAndTheWaiterShowsTheBuildersProgress) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(LargeManifest(), SMF_GenerationKind::genB), dir.file("two.fsi"));
  FSI_Reader probe(SourceFor(scan), FsiPlLua());
  FSI_IndexCacheLayout layout{kFsiPathLevelHeaderPrefix, kFsiPathLevelDataPrefix, kFsiPathLevelVersion, "", ""};
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(probe, layout, names);
  // The test holds the lock as a builder would, with a progress message in its record.
  AXO_Object record;
  AXO_Globals::tryLock(Str(names.lockName), record);
  ASSERT_TRUE(record.is(kAxoDictType));
  AXO_Object message = NewList();
  AXO_List_Append(message, Str("token"));
  AXO_List_Append(message, Str("37"));
  AXO_Object lockRecord = NewDict();
  SetItem(lockRecord, "message", message);
  AXO_Globals::setLock(Str(names.lockName), lockRecord);
  AXO_Globals::dictSet(Str("progress"), Str(kFsiChannelHelper), AXO_Object(AXO_None()));
  std::atomic<bool> done{false};
  std::string failure;
  std::thread waiter([&] {
    XPK_ThreadGlobal record(false, nullptr);
    try {
      FsiPlIndex index(scan, "", FsiPlLua());
    } catch (const XPK_Exception& e) {
      failure = e.describe();
    }
    done = true;
  });
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    AXO_Object progress, entry;
    if (AXO_Globals::getIfExists("progress", progress)) entry = AXO_Dictionary(progress).get(kFsiChannelHelper);
    if (!entry.isEmpty() && !entry.is(kAxoNoneType)) seen = Repr(entry);
  }
  EXPECT_EQ(seen, "['token', '37']");
  EXPECT_FALSE(done.load());
  // The "builder" builds and frees the lock; the waiter then opens without building.
  std::string dataName;
  {
    FSI_Reader reader(SourceFor(scan), FsiPlLua());
    FSI_PathLevelHelper builder(reader);
    AXO_Globals::unlock(Str(names.lockName));
    builder.open(NewDict());
    dataName = builder.dataStreamName();
  }
  const plat::FileIdentity built = FsiPlIdentity(dataName);
  waiter.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(FsiPlIdentity(dataName).inode, built.inode);
  AXO_Object progress;
  ASSERT_TRUE(AXO_Globals::getIfExists("progress", progress));
  EXPECT_EQ(Repr(AXO_Dictionary(progress).get(kFsiChannelHelper)), "None");
}

TEST(FsiPathLevel, AStopEndsAWaiter) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("stop.fsi"));
  FSI_Reader probe(SourceFor(scan), FsiPlLua());
  FSI_IndexCacheLayout layout{kFsiPathLevelHeaderPrefix, kFsiPathLevelDataPrefix, kFsiPathLevelVersion, "", ""};
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(probe, layout, names);
  AXO_Object record;
  AXO_Globals::tryLock(Str(names.lockName), record);
  std::string type;
  std::chrono::steady_clock::time_point ended;
  std::thread waiter([&] {
    XPK_ThreadGlobal thread(false, nullptr);
    try {
      FsiPlIndex index(scan, "", FsiPlLua());
    } catch (const XPK_Exception& e) {
      type = e.getType();
    }
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // What SIGTERM runs: the shutdown functions, which clear the running flag.
  const auto stoppedAt = std::chrono::steady_clock::now();
  XPK_RunShutdownFunctions();
  waiter.join();
  XPK_Testing_ResetProcessState();
  AXO_Globals::unlock(Str(names.lockName));
  EXPECT_EQ(type, "SystemExit");
  EXPECT_LT(ended - stoppedAt, std::chrono::milliseconds(kFsiCacheWaitMs));
}

TEST(FsiPathLevel, AnotherProcessHoldingTheHeaderLockIsWaitedFor) {
  qvtest::TempDir dir;
  const std::string scan = FsiPlCopy(ScanOf(SmallManifest(), SMF_GenerationKind::genA), dir.file("flock.fsi"));
  const std::string header = scan + ":~FS~V32.TXT";
  const std::string ready = dir.file("ready");
  // flock(1) takes the lock, says so, holds it for a second and ends by itself.
  qvtest::runOracle("flock '" + header + "' -c \"touch '" + ready + "'; sleep 1\" > /dev/null 2>&1 & echo $! > '" +
                    dir.file("pid") + "'");
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(ready));
  const auto start = std::chrono::steady_clock::now();
  { FsiPlIndex index(scan, "", FsiPlLua()); }
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::ifstream pidFile(dir.file("pid"));
  std::string pid;
  pidFile >> pid;
  qvtest::runOracle("kill " + pid + " 2>/dev/null; true");
}

// ---- 7. Progress ----------------------------------------------------------------------------------
TEST(FsiProgress, PublishesTokenAndPercentageThenNone) {
  auto entry = [] {
    AXO_Object progress;
    if (!AXO_Globals::getIfExists("progress", progress)) return std::string("absent");
    return Repr(AXO_Dictionary(progress).get(kFsiChannelPrimitive));
  };
  {
    FSI_Progress progress(kFsiChannelPrimitive);
    progress.setMessage("progress.file_threshold", "${0}% Finding the largest files");
    progress.total = 2700;
    for (int i = 0; i < 1999; ++i) progress.step();
    std::string seen;
    std::thread sampler([&] { seen = entry(); });
    sampler.join();
    EXPECT_EQ(seen, "['\xf4\x8f\xbf\xbaprogress.file_threshold,${0}% Finding the largest files]', '37']");
  }
  EXPECT_EQ(entry(), "None");
  // A total of 0 publishes "0"; an exception still ends with None.
  try {
    FSI_Progress progress(kFsiChannelPrimitive);
    progress.report();
    EXPECT_EQ(Repr(progress.arguments()), "['', '0']");
    throw XPK_Exception("test", __LINE__, "RuntimeError", "", "stop");
  } catch (const XPK_Exception&) {
  }
  EXPECT_EQ(entry(), "None");
}
