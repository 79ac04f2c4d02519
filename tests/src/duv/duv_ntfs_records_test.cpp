// tests/src/duv/duv_ntfs_records_test.cpp — Path and File rows of a crafted tree read back from
// the scan file and held against stat, getfattr, lnkinfo and olefile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "src/duv/duv_ntfs_dacl.h"
#include "src/duv/duv_ntfs_entity.h"
#include "src/duv/duv_office.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_shelllink.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::TableRows;
using duvtest::TableNames;
using duvtest::Shell;
using duvtest::Row;

// Adding 0 leaves the counter alone and answers its current value. The tests compare a reading
// before with one after, so what earlier tests counted does not matter.
int64_t recGlobal(const char* name) { return AXO_Globals::inc(AXO_String_New(name), 0); }

// Uses the zone of the test process, as the scan does, so an expected text and a row agree only
// while TZ stays the same between the two.
std::string recLocalTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

//! lnkinfo's "Local path" or "Network path" line.
std::string recLnkinfo(const std::string& file) {
  // lnkinfo can print both kinds of line, and tail keeps the last one. A file without either gives
  // an empty text, which the callers see as "".
  std::string out = Shell("lnkinfo '" + file + "' 2>/dev/null | grep -E '^\\s*(Local path|Network path)' | tail -1");
  // The first colon ends the label, so the colon of a drive letter stays in the value: "Local path
  // : C:\data\report.doc" gives "C:\data\report.doc".
  size_t colon = out.find(':');
  if (colon == std::string::npos) return "";
  size_t start = out.find_first_not_of(" \t", colon + 1);
  return start == std::string::npos ? "" : out.substr(start);
}

// Fixture for the row tests. put() makes files under root, a test sets the options it needs,
// scan() writes rows for the names it is given without walking the tree, and byName() reads a
// table back from the finished file. The writers are called directly, so a test decides which
// entries appear and in what order.
class DuvRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = plat::getEnv("TZ");
    root = dir.path() + "/tree";
    ::mkdir(root.c_str(), 0755);
  }
  // Puts back what single tests change for the whole process: one sets TZ to UTC and another runs
  // the shutdown functions. Without this, later tests would read other local times or stop with
  // SystemExit.
  void TearDown() override {
    plat::setEnv("TZ", zone);
    XPK_Testing_ResetProcessState();
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // caller can stat or scan the path at once. An existing file of that name is overwritten.
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(root + "/" + name, std::ios::binary) << bytes;
    return root + "/" + name;
  }
  //! Writes one File row per name (and a Path row for `folders`) and answers the scan file.
  std::string scan(const std::vector<std::string>& names, const std::vector<std::string>& folders = {}) {
    // The path is the same for each call within a test, so rows have to be read before the next
    // scan.
    const std::string file = dir.file("scan.fsi");
    SMF_Writer writer;
    writer.open(file);
    // The entity table comes first because the Path and File writers get a pointer to it and turn
    // owners into its numbers. It must therefore live as long as they do.
    DUV_StorageScan_NTFS::Entity entity(options, writer);
    entity.createTables();
    // Path tables are made before File tables. TablesFollowTheOptions compares table names in
    // order, so swapping the two blocks would make it fail.
    DUV_StorageScan_NTFS::Path paths(options, writer, &entity);
    paths.createTables();
    DUV_StorageScan_NTFS::File files(options, writer, &entity);
    files.createTables();
    // Folder numbers start at 2 because 1 stands for the root, which is also the parent given to
    // each folder here and the folder given to each file.
    int32_t number = 2;
    for (const std::string& f : folders) {
      plat::FindRecord r;
      // findRecordOf answers false when it succeeds, hence EXPECT_FALSE. A failure is reported
      // with the name, but the row is still written from whatever the record holds.
      EXPECT_FALSE(plat::findRecordOf(root + "/" + f, r)) << f;
      paths.write(r, number++, 1, root + "/" + f + "/");
    }
    for (const std::string& n : names) {
      plat::FindRecord r;
      EXPECT_FALSE(plat::findRecordOf(root + "/" + n, r)) << n;
      files.write(r, 1, root + "/" + n);
    }
    // The writer is closed before the path is returned, since the callers open the file again to
    // read it.
    writer.close();
    return file;
  }
  // Keyed by the Name column, so of two rows with one name the later wins. Tests that care about
  // lost or doubled rows check the number of entries or use TableRows.
  std::map<std::string, Row> byName(const std::string& file, const char* table = "File") {
    std::map<std::string, Row> out;
    for (Row& r : TableRows(file, table)) out[r["Name"]] = r;
    return out;
  }

  // TZ as it was before the test. The optional keeps "not set" apart from an empty value.
  std::optional<std::string> zone;
  qvtest::TempDir dir;
  std::string root;
  DUV_StorageScan_NTFS_Info options;
};

// Commas are put around both the list and the flag, so a short flag does not match inside a longer
// one: "A,Sp" becomes ",A,Sp,", which holds ",Sp," but not ",S,".
bool recHasFlag(const Row& row, const char* flag) {
  const std::string a = "," + row.at("Attributes") + ",";
  return a.find(std::string(",") + flag + ",") != std::string::npos;
}

// ---- Attributes, sizes and times ---------------------------------------------------------------

TEST_F(DuvRecords, CraftedTreeAgreesWithStat) {
  put("plain.txt", std::string(12345, 'x'));
  put(".hidden", "h");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("plain.txt", (root + "/link").c_str()), 0);
  put("readonly.txt", "r");
  ::chmod((root + "/readonly.txt").c_str(), 0444);
  // Growing an empty file to 10485760 bytes writes no data, which leaves a hole on file systems
  // with sparse files. The logical size and the allocated bytes then differ.
  ASSERT_EQ(::truncate(put("sparse.bin", "").c_str(), 10 << 20), 0);
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir((root + "/.dotdir").c_str(), 0755);
  // Stat before the scan: reading a link (as the scan does after its statx) can move its access
  // time on to a later second.
  const char* names[] = {"plain.txt", ".hidden", "pipe", "link", "readonly.txt", "sparse.bin"};
  // Holds lstat results, so the entry for "link" describes the link itself and not plain.txt.
  std::map<std::string, struct stat> before;
  for (const char* name : names) ASSERT_EQ(::lstat((root + "/" + name).c_str(), &before[name]), 0) << name;
  const std::string file = scan({"plain.txt", ".hidden", "pipe", "link", "readonly.txt", "sparse.bin"}, {"sub", ".dotdir"});
  auto rows = byName(file);
  ASSERT_EQ(rows.size(), 6u);

  // Flags named in neither list are left open, because they may depend on the file system or the
  // user running the test.
  struct Case {
    const char* name;
    std::vector<const char*> on, off;
  } cases[] = {
      {"plain.txt", {"A"}, {"R", "H", "S", "Re", "Sp", "Ni"}},
      {".hidden", {"H", "A"}, {"S"}},
      {"pipe", {"S"}, {"H", "Re"}},
      {"link", {"Re"}, {"R", "S"}},
      {"readonly.txt", {"R"}, {"H"}},
      {"sparse.bin", {"Sp"}, {"R"}},
  };
  for (const Case& c : cases) {
    const Row& r = rows.at(c.name);
    for (const char* f : c.on) EXPECT_TRUE(recHasFlag(r, f)) << c.name << " " << f << " " << r.at("Attributes");
    for (const char* f : c.off) EXPECT_FALSE(recHasFlag(r, f)) << c.name << " " << f << " " << r.at("Attributes");
    const struct stat& st = before.at(c.name);
    // For the link this is the length of its target text, 9 for "plain.txt", and not the 12345
    // bytes of the file it points to.
    EXPECT_EQ(r.at("Size"), std::to_string(st.st_size)) << c.name;
    EXPECT_EQ(r.at("Modified"), recLocalTime(st.st_mtime)) << c.name;
    EXPECT_EQ(r.at("Accessed"), recLocalTime(st.st_atime)) << c.name;
    // The birth time where statx has it (stat -c %W prints 0 where it does not).
    const std::string w = Shell("stat -c %W '" + root + "/" + c.name + "'");
    if (!w.empty() && w != "0") { EXPECT_EQ(r.at("Created"), recLocalTime(std::stoll(w))) << c.name; }
  }
  // Sparse: Space is the allocated bytes, Size the logical size.
  struct stat st;
  ::stat((root + "/sparse.bin").c_str(), &st);
  EXPECT_EQ(rows.at("sparse.bin").at("Size"), std::to_string(10 << 20));
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so the product
  // is the number of allocated bytes.
  EXPECT_EQ(rows.at("sparse.bin").at("Space"), std::to_string(st.st_blocks * 512));
  // An ordinary file reports its logical size as Space, not its allocation: with blocks of 4096
  // bytes, 12345 bytes would take up 16384.
  EXPECT_EQ(rows.at("plain.txt").at("Space"), "12345");

  auto paths = byName(file, "Path");
  ASSERT_EQ(paths.size(), 2u);
  // The first folder given to scan() gets number 2, so ".dotdir" after it gets 3.
  EXPECT_EQ(paths.at("sub").at("Number"), "2");
  EXPECT_EQ(paths.at("sub").at("Parent"), "1");
  EXPECT_FALSE(recHasFlag(paths.at("sub"), "A"));
  EXPECT_TRUE(recHasFlag(paths.at(".dotdir"), "H"));
}

TEST_F(DuvRecords, ChattrFlagsGiveReadOnlyAndNotIndexed) {
  put("immutable.txt", "i");
  put("nodump.txt", "d");
  if (Shell("chattr +d '" + root + "/nodump.txt' 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "the file system under the temporary folder takes no chattr flags";
  // Setting the immutable flag needs more privilege than the nodump flag and can fail on its own,
  // so the result is kept and the matching check is made only when it worked.
  const bool immutable = Shell("chattr +i '" + root + "/immutable.txt' 2>/dev/null && echo ok") == "ok";
  const std::string file = scan({"immutable.txt", "nodump.txt"});
  // An immutable file cannot be deleted, so the flag has to go before the temporary folder is
  // removed. Doing it ahead of the checks means a failing one cannot leave it behind.
  if (immutable) Shell("chattr -i '" + root + "/immutable.txt'");
  auto rows = byName(file);
  EXPECT_TRUE(recHasFlag(rows.at("nodump.txt"), "Ni"));
  EXPECT_FALSE(recHasFlag(rows.at("nodump.txt"), "R"));
  if (immutable) { EXPECT_TRUE(recHasFlag(rows.at("immutable.txt"), "R")); }
}

TEST_F(DuvRecords, DosAttribComesFirstAndABadOneIsIgnored) {
  put("dos.txt", "d");
  put("bad.txt", "b");
  put(".old.txt", "o");
  // The old hex form; a blob of an unknown level; level 5 with offline and its create time.
  if (Shell("setfattr -n user.DOSATTRIB -v '\"0x1006\"' '" + root + "/dos.txt' 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "no user extended attributes here";
  // Without inner quotes, setfattr decodes the hex digits and stores the raw bytes, here version
  // and level 9. The inner double quotes in the other two calls make it store the text "0x..."
  // itself.
  Shell("setfattr -n user.DOSATTRIB -v 0x0000090009000000ffffffff '" + root + "/bad.txt'");
  Shell("setfattr -n user.DOSATTRIB -v '\"0x20\"' '" + root + "/.old.txt'");
  const std::string file = scan({"dos.txt", "bad.txt", ".old.txt"});
  auto rows = byName(file);
  // 0x1006: Offline, System, Hidden; no Archive, and Space 0 for an offline file.
  EXPECT_TRUE(recHasFlag(rows.at("dos.txt"), "O"));
  EXPECT_TRUE(recHasFlag(rows.at("dos.txt"), "S"));
  EXPECT_TRUE(recHasFlag(rows.at("dos.txt"), "H"));
  EXPECT_FALSE(recHasFlag(rows.at("dos.txt"), "A"));
  EXPECT_EQ(rows.at("dos.txt").at("Space"), "0");
  // The unusable blob is dropped as a whole, and the row shows what the plain file gives without
  // it.
  EXPECT_EQ(rows.at("bad.txt").at("Attributes"), "A");
  // The stored value wins over the dot name.
  EXPECT_EQ(rows.at(".old.txt").at("Attributes"), "A");
}

TEST(DuvDosAttrib, Levels) {
  // Writes the low n bytes of v, lowest first: le(0x26, 4) gives 26 00 00 00. The casts keep only
  // the low eight bits of each shift.
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
  };
  // 11644473600 is the number of seconds from 1601 to 1970, and the unit is 100 nanoseconds. The
  // value is 13344473600 * 10000000 = 133444736000000000, which must come back as 1700000000.
  const uint64_t nt = (1700000000ULL + 11644473600ULL) * 10000000ULL;
  // In the binary cases from level 3 on, the first word of the structure says which fields count.
  // With 0x11 both the attributes and the create time are taken; with 0x10 the time alone is, so
  // the stored 0x4 comes out as 0 while the blob is still accepted. The text form takes at most 32
  // bits, so the nine digits of "0x123456789" are refused. Literals with a NUL in them pass their
  // length, or the string would end at it.
  struct Case {
    std::string blob;
    bool ok;
    uint32_t attributes;
    bool created;
  } cases[] = {
      {"0x21", true, 0x21, false},
      {std::string("0x22\0", 5), true, 0x22, false},
      {"0x", false, 0, false},
      {"0xZZ", false, 0, false},
      {"0x123456789", false, 0, false},
      // Text, pad, version, level, pad, then the level's structure.
      {std::string(2, '\0') + le(1, 2) + le(1, 2) + le(0, 2) + le(0x26, 4) + std::string(20, '\0') + le(nt, 8) +
           le(0, 8), true, 0x26, true},
      {std::string(2, '\0') + le(3, 2) + le(3, 2) + le(0, 2) + le(0x11, 4) + le(0x4, 4) + std::string(20, '\0') +
           le(nt, 8) + le(0, 8), true, 0x4, true},
      {std::string(2, '\0') + le(3, 2) + le(3, 2) + le(0, 2) + le(0x10, 4) + le(0x4, 4) + std::string(20, '\0') +
           le(nt, 8) + le(0, 8), true, 0, true},
      {std::string(2, '\0') + le(4, 2) + le(4, 2) + le(0, 2) + le(0x11, 4) + le(0x2, 4) + le(0, 8) + le(nt, 8), true,
       0x2, true},
      {std::string(2, '\0') + le(5, 2) + le(5, 2) + le(0, 2) + le(0x11, 4) + le(0x1000, 4) + le(nt, 8), true, 0x1000,
       true},
      // The text "0x20" before a level-5 part: the part wins.
      {std::string("0x20\0", 5) + std::string(1, '\0') + le(5, 2) + le(5, 2) + le(0, 2) + le(0x11, 4) + le(0x7, 4) +
           le(nt, 8), true, 0x7, true},
      // The text with a cut part: the text.
      {std::string("0x20\0", 5) + std::string(1, '\0') + le(5, 2) + le(5, 2) + le(0, 2) + le(0x11, 4), true, 0x20,
       false},
      {std::string(2, '\0') + le(5, 2) + le(5, 2) + le(0, 2) + le(0x11, 4) + le(0x1000, 4) + le(nt, 4), false, 0,
       false},  // cut short
      {std::string(2, '\0') + le(5, 2) + le(4, 2) + le(0, 2) + le(0x11, 4) + le(0x1000, 4) + le(nt, 8), false, 0,
       false},  // levels differ
      {std::string(2, '\0') + le(6, 2) + le(6, 2) + std::string(40, '\0'), false, 0, false},
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    plat::DosAttrib d;
    const bool ok = plat::parseDosAttrib(reinterpret_cast<const uint8_t*>(c.blob.data()), c.blob.size(), d);
    EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.blob);
    // What a refused blob leaves in the output is not checked, so callers must look at the result
    // before they use it.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(d.attributes, c.attributes);
    EXPECT_EQ(d.hasCreateTime, c.created);
    if (c.created) { EXPECT_EQ(d.created.seconds, 1700000000); }
  }
}

TEST_F(DuvRecords, UnconvertibleModifiedIsZeroAndTheOthersKept) {
  // A fixed zone is needed because the Created text below is written out: 1700000000 is 22:13:20
  // only in UTC.
  plat::setEnv("TZ", std::string("UTC"));
  ::tzset();
  const std::string file = dir.file("scan.fsi");
  {
    SMF_Writer writer;
    writer.open(file);
    DUV_StorageScan_NTFS::File files(options, writer);
    files.createTables();
    // The record is filled by hand and no such file exists under root, since a real file system
    // may not store times this far out.
    plat::FindRecord r;
    r.name = "old.txt";
    r.attributes = 0x20;
    r.size = 5;
    r.modified.seconds = -11644473600LL - 10;  // before 1601
    r.created.seconds = 1700000000;
    // Roughly the year 14645, which the four-digit year of the column cannot hold.
    r.accessed.seconds = 400000000000LL;        // far beyond 9999
    files.write(r, 1, root + "/old.txt");
    writer.close();
  }
  auto rows = TableRows(file, "File");
  ASSERT_EQ(rows.size(), 1u);
  // The two ends of the range differ: a time before 1601 becomes the zero date, while one too far
  // ahead is held in the year 9999. Neither spoils the other columns of the row.
  EXPECT_EQ(rows[0].at("Modified"), "0000-00-00 00:00:00");
  EXPECT_EQ(rows[0].at("Created"), "2023-11-14 22:13:20");
  EXPECT_EQ(rows[0].at("Accessed").substr(0, 4), "9999");
}

// ---- Progress globals and shutdown -------------------------------------------------------------

TEST_F(DuvRecords, HundredthFileAfterShutdownRaises) {
  const std::string file = dir.file("scan.fsi");
  const int64_t countBefore = recGlobal("scan_file_counter");
  const int64_t totalBefore = recGlobal("scan_file_total");
  duvtest::Raised raised;
  {
    SMF_Writer writer;
    writer.open(file);
    DUV_StorageScan_NTFS::File files(options, writer);
    files.createTables();
    plat::FindRecord r;
    r.attributes = 0x20;
    r.size = 10;
    for (int i = 1; i <= 98; ++i) {
      r.name = "f" + std::to_string(i);
      files.write(r, 1, root + "/" + r.name);
    }
    // Shutdown starts after 98 files. The next write still succeeds and the hundredth raises, so
    // up to 99 more rows can follow a shutdown before the scan stops.
    XPK_RunShutdownFunctions();
    r.name = "f99";
    files.write(r, 1, root + "/f99");
    r.name = "f100";
    raised = duvtest::Catch([&] { files.write(r, 1, root + "/f100"); });
    XPK_Testing_ResetProcessState();
    writer.close();
  }
  EXPECT_TRUE(raised.raised);
  EXPECT_EQ(raised.type, "SystemExit");
  auto rows = TableRows(file, "File");
  // The hundredth write raises before its row is stored, so f99 is the last one.
  ASSERT_EQ(rows.size(), 99u);
  EXPECT_EQ(rows.back().at("Name"), "f99");
  // The file counter has already gone up when the hundredth write raises, but its size has not
  // been added: 100 files counted, yet 99 * 10 = 990 bytes.
  EXPECT_EQ(recGlobal("scan_file_counter") - countBefore, 100);
  EXPECT_EQ(recGlobal("scan_file_total") - totalBefore, 990);
}

// ---- Tables by option --------------------------------------------------------------------------

TEST_F(DuvRecords, TablesFollowTheOptions) {
  struct Case {
    bool msdoc, kelvo, links;
    std::vector<std::string> tables;
    bool siColumn;
  } cases[] = {
      {false, false, false, {"Path", "PathDACL", "File", "HardLink"}, false},
      {true, true, true, {"Path", "PathDACL", "FileSI", "FileDSI", "FileUDP", "File", "HardLink", "KELVO"}, true},
  };
  for (const Case& c : cases) {
    // The fixture's options outlive a round, so each one is set anew in both rounds.
    options.msdoc = c.msdoc;
    options.kelvo = c.kelvo;
    options.links = c.links;
    // With no names to write, the file holds just what the createTables calls made.
    const std::string file = scan({});
    std::vector<std::string> names = TableNames(file);
    // Keeps the expected tables in file order and drops others such as Entity, so the comparison
    // covers both presence and order.
    std::vector<std::string> ours;
    for (const std::string& n : names)
      if (std::find(c.tables.begin(), c.tables.end(), n) != c.tables.end()) ours.push_back(n);
    EXPECT_EQ(ours, c.tables);
    // An unwanted table is not on the list and would be dropped above unnoticed, so FileSI is
    // looked for separately.
    EXPECT_EQ(std::find(names.begin(), names.end(), "FileSI") != names.end(), c.siColumn);
  }
}

// ---- Shortcuts ---------------------------------------------------------------------------------

TEST_F(DuvRecords, ShortcutsGiveLnkinfosTarget) {
  if (Shell("command -v lnkinfo").empty()) GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  // The narrow strings in "unicode.lnk" hold question marks where these have real letters. The
  // right target can therefore only come from the Unicode fields.
  const std::u16string wb = u"C:\\Users\\J\u00f6rg\\", ws = u"\u65e5\u672c.txt";
  // Besides the target kinds, the names check that the ending counts in either case and must be
  // the last thing in the name. "crafted.lnk" has the right ending, but its content is cut to 90
  // bytes.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"local.lnk", duvtest::ShellLinkLocal("C:\\data\\", "report.doc")},
      {"unc.lnk", duvtest::ShellLinkUnc("\\\\filer\\share", "dir\\plan.xls")},
      {"unicode.lnk", duvtest::ShellLinkLocal("C:\\Users\\J?rg\\", "??.txt", &wb, &ws)},
      {"REPORT.LNK", duvtest::ShellLinkLocal("D:\\", "x.txt")},
      {"report.lnk.txt", duvtest::ShellLinkLocal("D:\\", "x.txt")},
      {"report.lnkx", duvtest::ShellLinkLocal("D:\\", "x.txt")},
      {"crafted.lnk", duvtest::ShellLinkLocal("D:\\", "x.txt").substr(0, 90)},
  };
  options.links = true;
  std::vector<std::string> names;
  std::map<std::string, long> atimes;
  for (const Case& c : cases) {
    put(c.name, c.bytes);
    names.push_back(c.name);
    // An access time in the past, so a read would show.
    Shell("touch -a -d '2001-02-03 04:05:06' '" + root + "/" + c.name + "'");
    atimes[c.name] = std::stol(Shell("stat -c %X '" + root + "/" + c.name + "'"));
  }
  auto rows = byName(scan(names));
  // Access times are compared before lnkinfo runs below, because lnkinfo reads the files itself
  // and could move them.
  for (const Case& c : cases)
    EXPECT_EQ(std::stol(Shell("stat -c %X '" + root + "/" + c.name + "'")), atimes[c.name]) << c.name;
  EXPECT_EQ(rows.at("local.lnk").at("LinksTo"), recLnkinfo(root + "/local.lnk"));
  // The fixed text is needed beside the lnkinfo comparison, which would also hold if both sides
  // were empty.
  EXPECT_EQ(rows.at("local.lnk").at("LinksTo"), "C:\\data\\report.doc");
  EXPECT_EQ(rows.at("unc.lnk").at("LinksTo"), recLnkinfo(root + "/unc.lnk"));
  EXPECT_EQ(rows.at("unc.lnk").at("LinksTo"), "\\\\filer\\share\\dir\\plan.xls");
  EXPECT_EQ(rows.at("unicode.lnk").at("LinksTo"), "C:\\Users\\J\xc3\xb6rg\\\xe6\x97\xa5\xe6\x9c\xac.txt");
  EXPECT_EQ(rows.at("unicode.lnk").at("LinksTo"), recLnkinfo(root + "/unicode.lnk"));
  EXPECT_EQ(rows.at("REPORT.LNK").at("LinksTo"), "D:\\x.txt");
  EXPECT_EQ(rows.at("report.lnk.txt").at("LinksTo"), "");
  EXPECT_EQ(rows.at("report.lnkx").at("LinksTo"), "");
  EXPECT_EQ(rows.at("crafted.lnk").at("LinksTo"), "");
}

TEST(DuvShellLink, CraftedInputIsRefused) {
  std::string good = duvtest::ShellLinkLocal("C:\\", "a.txt");
  std::string target;
  ASSERT_TRUE(plat::shellLinkTarget(reinterpret_cast<const uint8_t*>(good.data()), good.size(), target));
  EXPECT_EQ(target, "C:\\a.txt");
  // Every cut of a valid link, and offsets pointing past its end, give no target.
  for (size_t n = 0; n < good.size() - 1; ++n)
    EXPECT_FALSE(plat::shellLinkTarget(reinterpret_cast<const uint8_t*>(good.data()), n, target)) << n;
  std::string bad = good;
  // The offset is stored lowest byte first, so this makes it at least 240. The reader must compare
  // it with the size of the information before following it.
  bad[0x4C + 16] = char(0xF0);  // local base path offset beyond the information
  EXPECT_FALSE(plat::shellLinkTarget(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), target));
  // The link is well formed, but its target would have 303 characters, and such a length is
  // refused rather than cut.
  std::string longPath = duvtest::ShellLinkLocal("C:\\", std::string(300, 'a'));
  EXPECT_FALSE(plat::shellLinkTarget(reinterpret_cast<const uint8_t*>(longPath.data()), longPath.size(), target));
  EXPECT_TRUE(plat::isShellLinkName("a.LnK"));
  // The name needs the dot, and a trailing space counts as part of the ending.
  EXPECT_FALSE(plat::isShellLinkName("lnk"));
  EXPECT_FALSE(plat::isShellLinkName("a.lnk "));
}

// ---- Office files ------------------------------------------------------------------------------

TEST_F(DuvRecords, OfficePropertiesAndAuthorWithAccessTimeKept) {
  const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/src/duv/fixtures/office/";
  // olefile gives the expected author, read from the fixture and not from the copy under root, so
  // the copy's access time is not touched. A missing module prints nothing to standard output, and
  // the test is then skipped.
  const std::string author = Shell("/usr/bin/python3 -c \"import olefile,sys; a=olefile.OleFileIO(sys.argv[1])"
                                   ".get_metadata().author; print((a or b'').decode('utf-8','replace'))\" '" +
                                   fixtures + "props.xls' 2>/dev/null");
  if (author.empty()) GTEST_SKIP() << "python3-olefile is not installed";
  // The capital ending shows that Office files are recognised whatever the case of the name.
  Shell("cp '" + fixtures + "props.xls' '" + root + "/Budget.XLS'");
  put("fake.doc", "not a compound file");
  Shell("touch -a -d '2001-02-03 04:05:06' '" + root + "/Budget.XLS'");
  // Taken after the copy and the touch, so the scan is the one step left that could change it.
  const std::string atime = Shell("stat -c %X '" + root + "/Budget.XLS'");
  options.msdoc = true;
  options.linksToAuthor = true;
  const std::string file = scan({"Budget.XLS", "fake.doc"});
  EXPECT_EQ(Shell("stat -c %X '" + root + "/Budget.XLS'"), atime);
  auto rows = byName(file);
  EXPECT_EQ(rows.at("Budget.XLS").at("LinksTo"), author);
  // Property rows count from 1. Row 1 is the one a file without properties points to, as
  // "fake.doc" does, so the first real properties get number 2.
  EXPECT_EQ(rows.at("Budget.XLS").at("SI"), "2");
  EXPECT_EQ(rows.at("fake.doc").at("SI"), "1");
  EXPECT_EQ(rows.at("fake.doc").at("DSI"), "1");
  EXPECT_EQ(rows.at("fake.doc").at("UDP"), "1");
  auto si = TableRows(file, "FileSI");
  ASSERT_EQ(si.size(), 2u);
  // si[1] is property row 2. Its FileNumber leads back to the first File row, Budget.XLS, which
  // was scanned first.
  EXPECT_EQ(si[1].at("FileNumber"), "1");
}

// ---- Owners ------------------------------------------------------------------------------------

TEST_F(DuvRecords, OwnersAreEntityNumbers) {
  put("mine.txt", "m");
  ::mkdir((root + "/sub").c_str(), 0755);
  options.users = true;
  const std::string file = scan({"mine.txt"}, {"sub"});
  auto files = byName(file);
  auto paths = byName(file, "Path");
  // The reader serves a File's ModifiedBy as its Owner.
  const std::string number = files.at("mine.txt").at("Owner");
  EXPECT_NE(number, "1");
  // The file and the folder belong to the same user and must share one entity number instead of
  // adding a second entry.
  EXPECT_EQ(paths.at("sub").at("Owner"), number);
  bool found = false;
  for (const Row& e : TableRows(file, "Entity"))
    if (e.at("Number") == number) {
      found = true;
      // S-1-22-1 is Samba's prefix for Unix users, so uid 1000 reads S-1-22-1-1000. The SID is
      // searched for and not compared whole, as the column may hold more text.
      EXPECT_NE(e.at("SID").find("S-1-22-1-" + std::to_string(::getuid())), std::string::npos) << e.at("SID");
    }
  EXPECT_TRUE(found);
}

// ---- Through smbd ------------------------------------------------------------------------------

TEST_F(DuvRecords, SmbdWrittenDosAttributes) {
  put("f.txt", "smb");
  // With the map options off, smbd does not express these attributes through the Unix execute
  // bits, so they have to end up in the extended attribute.
  qvtest::SmbServer server(root, "data", "  store dos attributes = yes\n  map hidden = no\n  map system = no\n  map archive = no\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  const std::string cmd = "smbclient -s " + server.clientConfig() + " -p " + std::to_string(server.port()) +
                          " //127.0.0.1/data -U '" + server.user() + "%" + server.password() +
                          "' -c 'setmode f.txt +hsr' >/dev/null 2>&1 && echo ok";
  ASSERT_EQ(Shell(cmd), "ok") << server.log();
  // Makes sure smbd really stored the attribute, so a failure below points at the reading side.
  // One byte is enough to tell.
  ASSERT_FALSE(Shell("getfattr -n user.DOSATTRIB --only-values '" + root + "/f.txt' 2>/dev/null | head -c 1").empty());
  // The scan reads the local folder and not the share, so it has to decode the value exactly as
  // smbd wrote it.
  auto rows = byName(scan({"f.txt"}));
  for (const char* f : {"H", "S", "R"}) EXPECT_TRUE(recHasFlag(rows.at("f.txt"), f)) << f << rows.at("f.txt").at("Attributes");
}

}  // namespace
