// tests/xpl/platform/plat_fs_test.cpp — listings, streams, folder changes, times, volumes, GUIDs,
// checked against stat, df, findmnt and Python.
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_file.h"
#include "xpl/platform/plat_findrecord.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/platform/plat_test_util.h"

namespace {

using plattest::quote;
using plattest::readFile;
using plattest::run;
using plattest::writeFile;
namespace fs = std::filesystem;

// Runs the file system layer on real temporary folders and compares its answers with independent
// tools: stat, df, findmnt, smbclient and Python. A test typically builds files, calls the layer,
// then checks both the result and what is left on disk. Failures are checked by the Windows call
// name and code in SysError, which counts as true on failure, so ASSERT_FALSE means the call must
// succeed. A file named "base:stream" stands for a stream of "base" throughout. Tests that need a
// mount, a server or extended attributes skip themselves where the machine has none.
constexpr int64_t kNs = 1000000000;

// Takes its list by value, so the caller's stays as it was. Needed wherever a listing is compared,
// because folders return entries in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Asks stat without following links, so for a symlink the numbers are the link's own. Empty output
// makes stoll throw, which fails the test instead of comparing with a made-up number.
int64_t statNumber(const std::string& format, const std::string& path) {
  return std::stoll(run("stat -c " + quote(format) + " " + quote(path)));
}

// ---------------------------------------------------------------------------------------------

TEST(PlatFsPath, WildcardsMatchCaseBlindByCodePoint) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.dat", "a.dat", true},   {"*.dat", "b.DAT", true},      {"*.dat", "c.data", false},
      {"a?c", "abc", true},       {"a?c", "ac", false},          {"*", "", true},
      {"", "", true},             {"", "a", false},              {"*a*b", "xAyB", true},
      {"*a*b", "xAyBc", false},   {"\xC3\x89*", "\xC3\xA9" "cole", true},  // É* matches école
      {"?", "\xC3\xA9", true},    {"??", "\xC3\xA9", false},     {"?", "\xFF", true},
      {"\xFF", "\xFF", true},     {"dbghelp_dump=*.txt", "dbghelp_dump=full.TXT", true},
      {"**x", "abx", true},       {"*.*", "noext", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(PlatFsPath, JoinDropsDoubledSeparators) {
  // Separators are dropped only where two parts meet, so the leading pair of "//server" stays
  // while "share/" and "/dir" join with a single slash.
  EXPECT_EQ(plat::joinPath({"//server", "share/", "/dir"}), "//server/share/dir");
  EXPECT_EQ(plat::joinPath({"/", "data", "/x"}), "/data/x");
  EXPECT_EQ(plat::joinPath({"/"}), "/");
  EXPECT_EQ(plat::joinPath({}), "");
  // The second argument limits how many parts are joined: two of the three give "a/b".
  EXPECT_EQ(plat::joinPath({"a", "b", "c"}, 2), "a/b");
  std::string folder, pattern;
  plat::splitPattern("/tmp/x/*.dat", folder, pattern);
  EXPECT_EQ(folder, "/tmp/x");
  EXPECT_EQ(pattern, "*.dat");
  plat::splitPattern("*.dll", folder, pattern);
  EXPECT_EQ(folder, ".");
  plat::splitPattern("/*", folder, pattern);
  EXPECT_EQ(folder, "/");
}

TEST(PlatFsPath, LocalTimeTuplesAgreeWithPython) {
  // The epoch, the last second of its first day, a leap day in a century year, and 2100-01-01,
  // which no longer fits a signed 32-bit count of seconds.
  const int64_t seconds[] = {0, 86399, 1700000000, 951782400 /* 2000-02-29 */, 4102444800LL};
  std::string list;
  for (int64_t s : seconds) list += std::to_string(s) + ",";
  std::string expected = run("/usr/bin/python3 -c 'import time\nfor s in (" + list + "): print(*time.localtime(s)[:6])'");
  std::string actual;
  for (int64_t s : seconds) {
    int tuple[6];
    // The extra 123 nanoseconds must vanish: a tuple holds whole seconds, so the way back gives
    // exactly s * kNs.
    plat::localTimeTuple(s * kNs + 123, tuple);
    char text[80];
    std::snprintf(text, sizeof text, "%d %d %d %d %d %d\n", tuple[0], tuple[1], tuple[2], tuple[3], tuple[4], tuple[5]);
    actual += text;
    int64_t back = 0;
    ASSERT_TRUE(plat::timeFromLocalTuple(tuple, back));
    EXPECT_EQ(back, s * kNs);
  }
  // The tuples are built with a newline after each one, while run returns Python's output without
  // the last newline.
  actual.pop_back();
  EXPECT_EQ(actual, expected);
  int tuple[6];
  // This would be around the year 14645, and the next value around 1589. Times past the top are
  // held at 9999, while those before 1601 become six zeros.
  plat::localTimeTupleFromSeconds(400000000000LL, tuple);  // far beyond the year 9999
  EXPECT_EQ(tuple[0], 9999);
  plat::localTimeTupleFromSeconds(-12000000000LL, tuple);  // before 1601
  EXPECT_EQ(std::vector<int>(tuple, tuple + 6), std::vector<int>(6, 0));
  // Month 13, February 29 in a common year, a year before 1601 and hour 24. Each must be refused,
  // where mktime would quietly roll it over into a neighbouring date.
  const int bad[][6] = {{2023, 13, 1, 0, 0, 0}, {2023, 2, 29, 0, 0, 0}, {1600, 1, 1, 0, 0, 0}, {2023, 1, 1, 24, 0, 0}};
  for (const auto& b : bad) {
    int64_t ns;
    EXPECT_FALSE(plat::timeFromLocalTuple(b, ns)) << b[0] << "-" << b[1] << "-" << b[2];
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PlatFsList, FilesAndFoldersMatchTheirPatternOnly) {
  qvtest::TempDir dir;
  writeFile(dir.file("a.dat"), "12345");
  writeFile(dir.file("b.DAT"), "");
  writeFile(dir.file("c.data"), "x");
  writeFile(dir.file("a.dat:Zone.Identifier"), "stream");  // a stream, not a file
  writeFile(dir.file("orphan:S"), "no base file");
  fs::create_directory(dir.file("d.dat"));
  fs::create_directory(dir.file("sub"));

  // "d.dat" fits the pattern but is a folder, and the stream of a.dat is hidden because its base
  // file exists. With "*" below, "orphan:S" does appear, since there is no file "orphan" it could
  // belong to.
  auto files = plat::listFiles(dir.file("*.dat"));
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.name);
    EXPECT_EQ(f.size, f.name == "a.dat" ? 5u : 0u);
    EXPECT_EQ(f.modifiedNs / kNs, statNumber("%Y", dir.file(f.name)));
  }
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"a.dat", "b.DAT"}));
  EXPECT_EQ(sorted(plat::listFolders(dir.file("*"))), (std::vector<std::string>{"d.dat", "sub"}));
  names.clear();
  for (const auto& f : plat::listFiles(dir.file("*"))) names.push_back(f.name);
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"a.dat", "b.DAT", "c.data", "orphan:S"}));

  // listFiles turns a missing folder into an empty list, so a caller who must tell "empty" from
  // "missing" needs listFolder, which reports code 2.
  EXPECT_TRUE(plat::listFiles(dir.file("missing/*")).empty());
  plat::SysError e = plat::listFolder(dir.file("missing"), "*", [](const plat::DirEntry&) { return true; });
  EXPECT_STREQ(e.api, "FindFirstFile");
  EXPECT_EQ(e.code, 2u);
}

TEST(PlatFsList, DetailsAgreeWithStat) {
  qvtest::TempDir dir;
  writeFile(dir.file("data.bin"), std::string(10000, 'z'));
  writeFile(dir.file(".hidden"), "h");
  fs::create_directory(dir.file("folder"));
  fs::create_symlink(dir.file("folder"), dir.file("folder.link"));
  fs::create_symlink("data.bin", dir.file("short.lnk"));
  fs::permissions(dir.file(".hidden"), fs::perms::owner_read);

  std::map<std::string, plat::DirEntry> seen;
  std::vector<std::string> ownedNames;
  ASSERT_FALSE(plat::listFolder(dir.path(), "*", [&](const plat::DirEntry& e) {
    plat::DirEntry copy = e;
    seen[std::string(e.name)] = copy;
    return true;
  }));
  // The two links, two files and one folder made above. The entries "." and ".." must not be
  // reported.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& [name, e] : seen) {
    std::string path = dir.file(name);
    // For short.lnk this is the link's own size, 8 bytes for the target text "data.bin", not the
    // 10000 bytes of the file behind it.
    EXPECT_EQ(static_cast<int64_t>(e.size), statNumber("%s", path)) << name;
    EXPECT_EQ(e.times.modifiedNs / kNs, statNumber("%Y", path)) << name;
    // Reading a symlink may touch its access time after the listing took it (relatime).
    if (e.isSymlink)
      EXPECT_NEAR(e.times.accessedNs / kNs, statNumber("%X", path), 2) << name;
    else
      EXPECT_EQ(e.times.accessedNs / kNs, statNumber("%X", path)) << name;
    // stat prints 0 where the file system keeps no birth time. The entry then says so and uses the
    // earlier of the modification and change times as its creation time.
    int64_t birth = statNumber("%W", path);
    EXPECT_EQ(e.times.hasBirthTime, birth != 0) << name;
    if (birth != 0) EXPECT_EQ(e.times.createdNs / kNs, birth) << name;
    else EXPECT_EQ(e.times.createdNs / kNs, std::min(statNumber("%Y", path), statNumber("%Z", path))) << name;
  }
  EXPECT_FALSE(seen["data.bin"].isFolder());
  EXPECT_FALSE(seen["data.bin"].isReparsePoint());
  EXPECT_TRUE(seen["folder"].isFolder());
  // A link to a folder is both a folder and a reparse point, so code that walks down into folders
  // has to test the second property to avoid leaving the tree. A link to a file is no folder.
  EXPECT_TRUE(seen["folder.link"].isFolder());
  EXPECT_TRUE(seen["folder.link"].isReparsePoint());
  EXPECT_TRUE(seen["short.lnk"].isSymlink);
  EXPECT_FALSE(seen["short.lnk"].isFolder());
  // Both attributes are derived here: hidden from the leading dot, read-only from the missing
  // owner write permission set above.
  EXPECT_TRUE(seen[".hidden"].attributes & plat::kAttrHidden);
  EXPECT_TRUE(seen[".hidden"].attributes & plat::kAttrReadOnly);
  EXPECT_EQ(plat::readLinkTarget(dir.file("short.lnk")).value_or(""), "data.bin");
  EXPECT_FALSE(plat::readLinkTarget(dir.file("data.bin")).has_value());

  plat::DirEntry one;
  ASSERT_FALSE(plat::statPath(dir.file("data.bin"), one));
  EXPECT_EQ(one.size, 10000u);
  plat::SysError e = plat::statPath(dir.file("nothing"), one);
  EXPECT_STREQ(e.api, "GetFileAttributes");
  EXPECT_EQ(e.code, 2u);
}

TEST(PlatFsStreams, SiblingStreamsOfAFile) {
  qvtest::TempDir dir;
  writeFile(dir.file("x.fsi"), "main");
  writeFile(dir.file("x.fsi:Zone.Identifier"), "z");
  writeFile(dir.file("x.fsi:~US"), "u");
  writeFile(dir.file("x.fsi2:other"), "not ours");
  fs::create_directory(dir.file("folder"));
  writeFile(dir.file("folder:S"), "folders have none here");
  // Compared without sorting, so the order counts: Z comes before ~ in byte order. "x.fsi2:other"
  // starts with the same letters but has no colon right after "x.fsi", so it belongs to another
  // file.
  EXPECT_EQ(plat::listStreams(dir.file("x.fsi")), (std::vector<std::string>{":Zone.Identifier", ":~US"}));
  EXPECT_TRUE(plat::listStreams(dir.file("folder")).empty());
  EXPECT_TRUE(plat::listStreams(dir.file("missing")).empty());
  EXPECT_TRUE(plat::listStreams(dir.file("x.fsi2:other")).empty());
}

// ---------------------------------------------------------------------------------------------

TEST(PlatFsChange, MakeFoldersCallsBackPerCreatedLevel) {
  qvtest::TempDir dir;
  std::vector<std::string> created;
  auto record = [&](const std::string& p) { created.push_back(p); };
  // Both levels are missing, so the call works its way down and reports a before a/b. A second
  // call finds them all present and succeeds without reporting anything.
  ASSERT_FALSE(plat::makeFolders({dir.path(), "a", "b"}, record));
  EXPECT_EQ(created, (std::vector<std::string>{dir.file("a"), dir.file("a/b")}));
  EXPECT_TRUE(fs::is_directory(dir.file("a/b")));
  created.clear();
  ASSERT_FALSE(plat::makeFolders({dir.path(), "a", "b"}, record));
  EXPECT_TRUE(created.empty());
  ASSERT_FALSE(plat::makeFolders({dir.path(), "a", "c"}, record));
  EXPECT_TRUE(created.empty());  // one level: the first attempt creates it

  writeFile(dir.file("file"), "");
  std::string failed;
  // A plain file stands in the middle of the path. The call stops at the first level it cannot
  // make, so failed names file/x and not the full path, and the code is 3, path not found.
  plat::SysError e = plat::makeFolders({dir.path(), "file", "x", "y"}, record, &failed);
  EXPECT_STREQ(e.api, "CreateDirectory");
  EXPECT_EQ(e.code, 3u);
  EXPECT_EQ(failed, dir.file("file/x"));
  e = plat::makeFolder(dir.file("a"));
  EXPECT_STREQ(e.api, "CreateDirectory");
  EXPECT_EQ(e.code, 183u);
}

TEST(PlatFsChange, RemoveFolder) {
  qvtest::TempDir dir;
  // A folder that is already gone counts as removed, even when its parent is missing too. A caller
  // can therefore repeat a removal without handling that case.
  EXPECT_FALSE(plat::removeFolder(dir.file("missing")));
  EXPECT_FALSE(plat::removeFolder(dir.file("missing/deeper")));
  fs::create_directories(dir.file("full/inner"));
  plat::SysError e = plat::removeFolder(dir.file("full"));
  EXPECT_STREQ(e.api, "RemoveDirectory");
  EXPECT_EQ(e.code, 145u);
  writeFile(dir.file("file"), "");
  // A file is not removed by this call: it answers 267, where a folder that still has entries
  // answers 145.
  e = plat::removeFolder(dir.file("file"));
  EXPECT_STREQ(e.api, "RemoveDirectory");
  EXPECT_EQ(e.code, 267u);
  EXPECT_FALSE(plat::removeFolder(dir.file("full/inner")));
  EXPECT_FALSE(fs::exists(dir.file("full/inner")));
}

// The attributes smbd stores for a folder ("store dos attributes") are the platform layer's too:
// removing a folder clears its read-only, hidden and system bits as Windows does first, and a
// folder that stays (not empty) keeps the rest of the value smbd wrote, as smbd itself reads it.
TEST(PlatFsChange, RemoveFolderClearsTheAttributesSambaStored) {
  qvtest::TempDir dir;
  fs::create_directories(dir.file("kept/inner"));
  // All mapping from permission bits is switched off, so the attributes smbd shows can only come
  // from the value it stored with the folder.
  qvtest::SmbServer server(dir.path(), "data",
                           "  store dos attributes = yes\n  map hidden = no\n  map system = no\n  map archive = no\n"
                           "  map readonly = no\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  auto smb = [&](const std::string& command) {
    return run("smbclient -s " + quote(server.clientConfig()) + " -p " + std::to_string(server.port()) +
               " //127.0.0.1/data -U " + quote(server.user() + "%" + server.password()) + " -c " + quote(command) +
               " 2>&1");
  };
  // Returns the line that begins with key, or an empty string. The search includes the newline
  // before it, so a key in the middle of a line does not match, and neither does one on the very
  // first line.
  auto line = [](const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key);
    if (at == std::string::npos) return std::string();
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  };
  smb("setmode kept +hsr");
  const std::string before = smb("allinfo kept");
  // The number is hexadecimal: read-only 1, hidden 2, system 4 and directory 10 add up to 17. Once
  // the first three are cleared, 10 is left.
  ASSERT_EQ(line(before, "attributes:"), "attributes: RHSD (17)") << before << server.log();
  // The stored value is binary, so it is compared as a hex dump. An equal length afterwards shows
  // that clearing bits did not cut off the fields around them.
  const std::string storedBefore = run("getfattr -n user.DOSATTRIB --only-values " + quote(dir.file("kept")) + " 2>/dev/null | od -An -tx1");

  // The inner folder makes this fail, but the attributes are cleared before the removal is tried,
  // so the change stays visible on the folder that remains.
  plat::SysError e = plat::removeFolder(dir.file("kept"));
  EXPECT_STREQ(e.api, "RemoveDirectory");
  EXPECT_EQ(e.code, 145u);
  const std::string after = smb("allinfo kept");
  EXPECT_EQ(line(after, "attributes:"), "attributes: D (10)") << after;
  EXPECT_EQ(line(after, "create_time:"), line(before, "create_time:"));
  const std::string storedAfter = run("getfattr -n user.DOSATTRIB --only-values " + quote(dir.file("kept")) + " 2>/dev/null | od -An -tx1");
  EXPECT_EQ(storedAfter.size(), storedBefore.size()) << storedBefore << " / " << storedAfter;

  // An empty folder with stored attributes goes, as any empty folder.
  ASSERT_TRUE(fs::remove(dir.file("kept/inner")));
  EXPECT_FALSE(plat::removeFolder(dir.file("kept")));
  EXPECT_FALSE(fs::exists(dir.file("kept")));
}

TEST(PlatFsChange, RenameCarriesStreamsAndNeverReplaces) {
  qvtest::TempDir dir;
  writeFile(dir.file("a"), "A");
  writeFile(dir.file("a:s1"), "S1");
  writeFile(dir.file("taken"), "T");
  // The stream is a separate file on disk, so the rename has to move it as well, or it would stay
  // behind as an orphan under the old name.
  ASSERT_FALSE(plat::renamePath(dir.file("a"), dir.file("b")));
  EXPECT_EQ(readFile(dir.file("b")), "A");
  EXPECT_EQ(readFile(dir.file("b:s1")), "S1");
  EXPECT_FALSE(fs::exists(dir.file("a")));
  EXPECT_FALSE(fs::exists(dir.file("a:s1")));

  // A plain POSIX rename would silently overwrite the target. This one must answer 183 and leave
  // the target's content alone.
  plat::SysError e = plat::renamePath(dir.file("b"), dir.file("taken"));
  EXPECT_STREQ(e.api, "MoveFile");
  EXPECT_EQ(e.code, 183u);
  EXPECT_EQ(readFile(dir.file("taken")), "T");
  e = plat::renamePath(dir.file("missing"), dir.file("c"));
  EXPECT_STREQ(e.api, "MoveFile");
  EXPECT_EQ(e.code, 2u);
  fs::create_directory(dir.file("folder"));
  EXPECT_FALSE(plat::renamePath(dir.file("folder"), dir.file("folder2")));
  EXPECT_TRUE(fs::is_directory(dir.file("folder2")));
}

TEST(PlatFsChange, RenameAcrossDevices) {
  qvtest::TempDir dir;
  // This folder lies outside the TempDir, so it needs a unique name of its own and is removed by
  // hand at the end.
  std::string other = "/dev/shm/qvtest-" + plat::newGuid();
  if (!fs::is_directory("/dev/shm") || statNumber("%d", "/dev/shm") == statNumber("%d", dir.path()))
    GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_TRUE(fs::create_directory(other));
  writeFile(dir.file("moved"), "payload");
  writeFile(dir.file("moved:st"), "stream");
  fs::permissions(dir.file("moved"), fs::perms(0640));
  ASSERT_EQ(std::system(("touch -m -d '2001-02-03 04:05:06' " + quote(dir.file("moved"))).c_str()), 0);
  int64_t mtime = statNumber("%Y", dir.file("moved"));
  // The kernel cannot rename between file systems, so the content has to be copied and the source
  // removed. Mode, modification time and streams do not follow by themselves, which is why each is
  // checked.
  ASSERT_FALSE(plat::renamePath(dir.file("moved"), other + "/moved"));
  EXPECT_EQ(readFile(other + "/moved"), "payload");
  EXPECT_EQ(readFile(other + "/moved:st"), "stream");
  EXPECT_EQ(statNumber("%Y", other + "/moved"), mtime);
  EXPECT_EQ(run("stat -c %a " + quote(other + "/moved")), "640");
  EXPECT_FALSE(fs::exists(dir.file("moved")));
  EXPECT_FALSE(fs::exists(dir.file("moved:st")));
  fs::create_directory(dir.file("folder"));
  // Only files are carried over to another device. A folder is refused with code 17, the one for
  // EXDEV.
  plat::SysError e = plat::renamePath(dir.file("folder"), other + "/folder");
  EXPECT_STREQ(e.api, "MoveFile");
  EXPECT_EQ(e.code, 17u);
  fs::remove_all(other);
}

TEST(PlatFsChange, CopyReplacesAndKeepsModeTimesAndStreams) {
  qvtest::TempDir dir;
  writeFile(dir.file("src"), std::string(300000, 'q'));
  writeFile(dir.file("src:one"), "1");
  writeFile(dir.file("dst"), "old");
  // The old target has a stream the source lacks. The copy must replace the whole set of streams,
  // or this one would end up attached to content it never belonged to.
  writeFile(dir.file("dst:stale"), "old stream");
  fs::permissions(dir.file("src"), fs::perms(0751));
  ASSERT_EQ(std::system(("touch -d '2010-05-06 07:08:09' " + quote(dir.file("src"))).c_str()), 0);
  ASSERT_FALSE(plat::copyFile(dir.file("src"), dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), readFile(dir.file("src")));
  EXPECT_EQ(readFile(dir.file("dst:one")), "1");
  EXPECT_FALSE(fs::exists(dir.file("dst:stale")));
  EXPECT_EQ(run("stat -c %a " + quote(dir.file("dst"))), "751");
  EXPECT_EQ(statNumber("%Y", dir.file("dst")), statNumber("%Y", dir.file("src")));
  // grep -c prints 0 but exits with status 1 when nothing matches, and "|| true" keeps that from
  // counting as a failed command.
  EXPECT_EQ(run("ls -A " + quote(dir.path()) + " | grep -c qv || true"), "0");  // no temporary left

  plat::SysError e = plat::copyFile(dir.file("missing"), dir.file("x"));
  EXPECT_STREQ(e.api, "CopyFile");
  EXPECT_EQ(e.code, 2u);
  fs::create_directory(dir.file("folder"));
  e = plat::copyFile(dir.file("folder"), dir.file("x"));
  EXPECT_STREQ(e.api, "CopyFile");
  EXPECT_EQ(e.code, 5u);
}

TEST(PlatFsChange, EraseStrictAndLenient) {
  qvtest::TempDir dir;
  writeFile(dir.file("f"), "x");
  writeFile(dir.file("f:s"), "y");
  bool deleted = false;
  ASSERT_FALSE(plat::eraseFile(dir.file("f"), true, deleted));
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(fs::exists(dir.file("f")));
  EXPECT_FALSE(fs::exists(dir.file("f:s")));
  // A missing file is no error in either mode. deleted is still true from the first erase, so this
  // also shows that the call resets it.
  for (bool strict : {true, false}) {
    EXPECT_FALSE(plat::eraseFile(dir.file("f"), strict, deleted));
    EXPECT_FALSE(deleted);
  }
  fs::create_directory(dir.file("folder"));
  plat::SysError e = plat::eraseFile(dir.file("folder"), true, deleted);
  EXPECT_STREQ(e.api, "DeleteFile");
  EXPECT_EQ(e.code, 5u);
  // Lenient mode turns the refusal into success, so only deleted tells the caller that the folder
  // is still there.
  EXPECT_FALSE(plat::eraseFile(dir.file("folder"), false, deleted));
  EXPECT_FALSE(deleted);
  // A missing parent folder is an error in strict mode, with code 3, unlike a missing file in an
  // existing folder.
  e = plat::eraseFile(dir.file("nofolder/f"), true, deleted);
  EXPECT_EQ(e.code, 3u);
}

TEST(PlatFsChange, ShortcutIsASymlinkReplacingAnOldOne) {
  qvtest::TempDir dir;
  ASSERT_FALSE(plat::makeShortcut(dir.file("go.lnk"), "/etc/hostname"));
  EXPECT_EQ(run("readlink " + quote(dir.file("go.lnk"))), "/etc/hostname");
  // A plain symlink call fails when the name is taken, so the old link has to be replaced.
  ASSERT_FALSE(plat::makeShortcut(dir.file("go.lnk"), "/etc"));
  EXPECT_EQ(run("readlink " + quote(dir.file("go.lnk"))), "/etc");
  plat::SysError e = plat::makeShortcut(dir.file("missing/go.lnk"), "/etc");
  EXPECT_STREQ(e.api, "ipPersistFile->Save");
  EXPECT_EQ(e.code, 2u);
}

TEST(PlatFsChange, SetTimesLeavesTheOthers) {
  qvtest::TempDir dir;
  writeFile(dir.file("f"), "x");
  ASSERT_EQ(std::system(("touch -d '2015-01-01 00:00:00' " + quote(dir.file("f"))).c_str()), 0);
  int64_t atime = statNumber("%X", dir.file("f"));
  int tuple[6] = {2020, 6, 15, 12, 30, 45};
  int64_t ns = 0;
  ASSERT_TRUE(plat::timeFromLocalTuple(tuple, ns));
  // An empty optional leaves that time alone: the access time must still be the 2015 value touch
  // set, while the modification time moves to 2020.
  ASSERT_FALSE(plat::setFileTimes(dir.file("f"), std::nullopt, ns));
  EXPECT_EQ(statNumber("%Y", dir.file("f")), ns / kNs);
  EXPECT_EQ(statNumber("%X", dir.file("f")), atime);
  EXPECT_EQ(run("date -d @" + std::to_string(ns / kNs) + " '+%Y %m %d %H %M %S'"), "2020 06 15 12 30 45");

  plat::SysError e = plat::setFileTimes(dir.file("missing"), ns, ns);
  EXPECT_STREQ(e.api, "SetFileTime");
  EXPECT_EQ(e.code, 2u);
  fs::create_directory(dir.file("folder"));
  int64_t folderMtime = statNumber("%Y", dir.file("folder"));
  // For a folder the call reports success but changes nothing, so success alone does not prove
  // that a time was set.
  EXPECT_FALSE(plat::setFileTimes(dir.file("folder"), ns, ns));
  EXPECT_EQ(statNumber("%Y", dir.file("folder")), folderMtime);
}

// ---------------------------------------------------------------------------------------------

TEST(PlatFsVolume, TypeAgreesWithFindmnt) {
  qvtest::TempDir dir;
  for (const std::string& path : {dir.path(), std::string("/proc"), std::string("/")}) {
    // In a chroot the root need not be a mount point; then no mount holds it.
    if (run("findmnt -n -o TARGET --target " + quote(path)).empty()) {
      std::printf("no mount holds %s here: not compared\n", path.c_str());
      continue;
    }
    plat::VolumeInfo info;
    ASSERT_FALSE(plat::volumeInfo(path, info)) << path;
    // findmnt can print several lines when mounts are stacked on one point, so only the first is
    // compared.
    EXPECT_EQ(info.fsType, run("findmnt -n -o FSTYPE --target " + quote(path) + " | head -1")) << path;
    EXPECT_EQ(info.mountPoint, run("findmnt -n -o TARGET --target " + quote(path) + " | head -1")) << path;
  }
  plat::VolumeInfo info;
  plat::SysError e = plat::volumeInfo(dir.file("missing"), info);
  EXPECT_STREQ(e.api, "GetVolumeInformation");
  EXPECT_EQ(e.code, 2u);
}

TEST(PlatFsVolume, FreeSpaceAgreesWithDfAndPython) {
  qvtest::TempDir dir;
  plat::FreeSpace space;
  ASSERT_FALSE(plat::freeSpace(dir.path(), space));
  // df -B1: total and available bytes. Other writers move the free figures, so each is read
  // between two of the oracle's reads.
  std::string df = run("df -B1 --output=size " + quote(dir.path()) + " | tail -1");
  // df pads its column on the left, so the leading spaces are cut off before the texts are
  // compared. The total does not move as other programs write, so a single read is enough.
  EXPECT_EQ(std::to_string(space.totalBytes), df.substr(df.find_first_not_of(' '))) << df;
  // Returns a reader for one field of FreeSpace, chosen by a member pointer. field is captured by
  // value because the parameter is gone once the outer lambda returns, while dir lives until the
  // test ends.
  auto ours = [&](uint64_t plat::FreeSpace::*field) {
    return [&, field] {
      plat::FreeSpace again;
      EXPECT_FALSE(plat::freeSpace(dir.path(), again));
      return static_cast<int64_t>(again.*field);
    };
  };
  auto python = [&](int column) {
    return [&, column] {
      std::string py = run("/usr/bin/python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); "
                           "print(s.f_blocks*s.f_frsize, s.f_bfree*s.f_frsize, s.f_bavail*s.f_frsize)' " +
                           quote(dir.path()));
      unsigned long long v[3] = {};
      EXPECT_EQ(std::sscanf(py.c_str(), "%llu %llu %llu", &v[0], &v[1], &v[2]), 3) << py;
      return static_cast<int64_t>(v[column]);
    };
  };
  EXPECT_TRUE(qvtest::betweenOracleReads(
      [&] { return static_cast<int64_t>(std::stoll(run("df -B1 --output=avail " + quote(dir.path()) + " | tail -1"))); },
      ours(&plat::FreeSpace::freeBytesToCaller)));
  EXPECT_EQ(static_cast<int64_t>(space.totalBytes), python(0)());
  EXPECT_TRUE(qvtest::betweenOracleReads(python(1), ours(&plat::FreeSpace::freeBytes)));
  EXPECT_TRUE(qvtest::betweenOracleReads(python(2), ours(&plat::FreeSpace::freeBytesToCaller)));
  // The file system may hold blocks back for root. They count as free, but not as free to the
  // caller.
  EXPECT_GE(space.freeBytes, space.freeBytesToCaller);
  plat::SysError e = plat::freeSpace(dir.file("missing"), space);
  EXPECT_STREQ(e.api, "GetDiskFreeSpaceEx");
  EXPECT_EQ(e.code, 2u);
}

TEST(PlatFsGuid, PythonParsesItAsVersion4) {
  // Upper case and without braces. Python's str(u) is lower case, so it is raised before the
  // comparison below.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string g = plat::newGuid();
    ASSERT_TRUE(std::regex_match(g, shape)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
  std::string g = plat::newGuid();
  std::string parsed = run("/usr/bin/python3 -c 'import uuid,sys; u=uuid.UUID(sys.argv[1]); "
                           "print(u.version, u.variant == uuid.RFC_4122, str(u).upper())' " + g);
  EXPECT_EQ(parsed, "4 True " + g);
}

}  // namespace

namespace {

TEST(PlatFsList, MountRootIsAReparseFolder) {
  // In a container or chroot /proc may be an ordinary folder, and then there is no mount root to
  // find.
  if (run("findmnt -n -o TARGET /proc") != "/proc") GTEST_SKIP() << "/proc is not a mount of its own here";
  bool found = false;
  // The upper-case pattern finds "proc" because matching ignores case. Returning false ends the
  // listing early, and that still counts as success.
  ASSERT_FALSE(plat::listFolder("/", "PROC", [&](const plat::DirEntry& e) {
    found = true;
    EXPECT_TRUE(e.isFolder());
    EXPECT_TRUE(e.isMountRoot);
    EXPECT_TRUE(e.isReparsePoint());
    return false;
  }));
  EXPECT_TRUE(found);
}

}  // namespace

// A record reads of the extended attributes only what its reader asks for, by kind of entry: the
// stored DOS attributes by their name, the list of names only where an option looks at them, and
// nothing on a file system the reader has found to keep none. What is asked for reads the same.
TEST(PlatFindRecord, ReadsOfTheExtendedAttributesOnlyWhatIsAsked) {
  qvtest::TempDir dir;
  for (const char* name : {"plain", "dos", "stream", "other"}) {
    const int fd = ::open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  const char dosValue[] = "0x1006";  // Offline, Hidden, System: none of them derived
  const char folderValue[] = "0x12";   // Hidden, Directory
  // The first write doubles as a probe: a file system that refuses user attributes skips the test.
  // sizeof includes the closing zero byte, so that is stored too.
  if (::lsetxattr(dir.file("dos").c_str(), "user.DOSATTRIB", dosValue, sizeof dosValue, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(::lsetxattr(dir.file("sub").c_str(), "user.DOSATTRIB", folderValue, sizeof folderValue, 0), 0);
  ASSERT_EQ(::lsetxattr(dir.file("stream").c_str(), "user.DosStream.s:$DATA", "ab", 3, 0), 0);
  ASSERT_EQ(::lsetxattr(dir.file("other").c_str(), "user.other", "x", 1, 0), 0);
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(dirFd, &st), 0);
  // The major number goes in the upper 32 bits and the minor in the lower. It has to match the key
  // the reader builds for the same file system, or the note made below would never be found.
  const uint64_t device = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);

  constexpr uint8_t kAll = plat::kFindNeedDosAttrib | plat::kFindNeedNames;
  constexpr uint8_t kDos = plat::kFindNeedDosAttrib;
  // Both bits together mean that the names were not read, so streams or other attributes may
  // exist. Zero is a firm answer that there are none.
  constexpr uint8_t kUnknown = plat::kFindXattrStreams | plat::kFindXattrOther;
  struct Case {
    const char* what;
    uint8_t files, folders;
    bool noXattrVolume;
    // expected: DOS bits on "dos" and "sub", and the xattrs bits of plain, dos, stream, other
    bool fileDos, folderDos;
    uint8_t plain, dos, stream, other;
  };
  const Case cases[] = {
      {"names and DOSATTRIB", kAll, kAll, false, true, true, 0, 0, plat::kFindXattrStreams, plat::kFindXattrOther},
      {"DOSATTRIB alone", kDos, kDos, false, true, true, kUnknown, kUnknown, kUnknown, kUnknown},
      {"nothing", 0, 0, false, false, false, kUnknown, kUnknown, kUnknown, kUnknown},
      {"folders only", 0, kDos, false, false, true, kUnknown, kUnknown, kUnknown, kUnknown},
      {"a volume without them", kAll, kAll, true, false, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    plat::FindVolumes volumes;
    // Noted before any read, so the reader must skip the attributes although this file system does
    // have them. That is why even "dos" then shows none.
    if (c.noXattrVolume) volumes.noteNoXattrs(device);
    const plat::FindNeeds needs{c.files, c.folders, &volumes};
    std::map<std::string, plat::FindRecord> got;
    for (const char* name : {"plain", "dos", "stream", "other", "sub"}) {
      plat::FindRecord r;
      ASSERT_FALSE(plat::findRecordAt(dirFd, name, nullptr, dir.file(name).c_str(), r, needs)) << c.what << " " << name;
      got[name] = r;
    }
    EXPECT_EQ(got["dos"].fromDosAttrib, c.fileDos) << c.what;
    // All three bits, 0x1000, 4 and 2, have to be there; a test for nonzero would also pass with
    // only one of them.
    EXPECT_EQ((got["dos"].attributes & 0x1006u) == 0x1006u, c.fileDos) << c.what;
    EXPECT_EQ((got["dos"].attributes & 0x20u) != 0, !c.fileDos) << c.what;  // derived: Archive
    EXPECT_EQ(got["sub"].fromDosAttrib, c.folderDos) << c.what;
    EXPECT_EQ((got["sub"].attributes & 0x2u) != 0, c.folderDos) << c.what;
    // The directory bit must hold in every case, whether it comes from the stored 0x12 or from the
    // kind of entry.
    EXPECT_NE(got["sub"].attributes & 0x10u, 0u) << c.what;
    EXPECT_EQ(got["plain"].xattrs, c.plain) << c.what;
    // The stored DOS attributes do not count as "other", so "dos" reads 0 when its names are
    // listed, just like "plain".
    EXPECT_EQ(got["dos"].xattrs, c.dos) << c.what;
    EXPECT_EQ(got["stream"].xattrs, c.stream) << c.what;
    EXPECT_EQ(got["other"].xattrs, c.other) << c.what;
    for (const char* name : {"plain", "stream", "other"}) EXPECT_EQ(got[name].attributes, 0x20u) << c.what << " " << name;
  }
  ::close(dirFd);
}

// The file systems without extended attributes are kept by device, a few of them.
TEST(PlatFindRecord, VolumesWithoutExtendedAttributesAreKeptByDevice) {
  plat::FindVolumes volumes;
  // Device 0 is a valid key, so an unused place must not be mistaken for it.
  EXPECT_FALSE(volumes.lacksXattrs(0));
  volumes.noteNoXattrs(0);
  // Noting a device twice must take one place only. With two places used up, 6 of the 20 devices
  // below would be kept instead of 7.
  volumes.noteNoXattrs(0);
  EXPECT_TRUE(volumes.lacksXattrs(0));
  EXPECT_FALSE(volumes.lacksXattrs(7));
  for (uint64_t d = 1; d <= 20; ++d) volumes.noteNoXattrs(d << 32 | 3);
  int kept = 0;
  for (uint64_t d = 1; d <= 20; ++d) kept += volumes.lacksXattrs(d << 32 | 3) ? 1 : 0;
  EXPECT_EQ(kept, 7);  // eight places, the first taken by device 0; the rest are asked again
  EXPECT_TRUE(volumes.lacksXattrs(0));
}

TEST(PlatFsPath, CachedLocalTimesEqualLocaltimeInEveryZone) {
  // Zones with half-hour and 45-minute offsets, a 30-minute summer shift, a skipped day and
  // local mean times that change at odd seconds: the cached offset must never show.
  const char* zones[] = {"UTC", "Europe/Berlin", "Australia/Lord_Howe", "Asia/Kathmandu", "America/St_Johns",
                         "Europe/Amsterdam", "Pacific/Apia", "America/Sao_Paulo"};
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. saved itself is used
  // afterwards only to tell an unset variable from a set one.
  const std::string before = saved ? saved : "";
  uint64_t seed = 29;
  // A fixed seed gives the same times on each run, so a failure can be repeated. The unsigned
  // multiplication is meant to wrap.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (const char* zone : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // A new cache for each zone: offsets remembered under the previous TZ would be wrong now.
    plat::LocalTimeCache cache;
    // The edges of the valid range in UTC: the first second of 1601 and the one before it, then
    // the last second of 9999 and the one after. 3599 and 3600 lie on both sides of an hour
    // boundary.
    std::vector<int64_t> times = {-11644473600LL, -11644473601LL, -1, 0, 3599, 3600, 400000000000LL,
                                  253402300799LL, 253402300800LL};
    // Spread from about 1621 to 2128, in random order, so the cache is asked for distant days one
    // after another.
    for (int i = 0; i < 20000; ++i) times.push_back(static_cast<int64_t>(next() % 16000000000ULL) - 11000000000LL);
    // The extra 777 seconds shift the time of day with each step, so the samples do not keep
    // landing on the same hour.
    for (int64_t t = -1300000000; t < -700000000; t += 86400 * 3 + 777) times.push_back(t);  // 1928-1947
    for (int64_t t = 1293840000; t < 1356998400; t += 419) times.push_back(t);              // 2011-2012
    for (int64_t t : times) {
      int cached[6], direct[6];
      cache.tuple(t, cached);
      plat::localTimeTupleFromSeconds(t, direct);
      ASSERT_EQ(std::vector<int>(cached, cached + 6), std::vector<int>(direct, direct + 6)) << zone << " " << t;
    }
    // Threads with caches of their own over one shared table of days, each meeting the times in
    // another order, give the same.
    plat::LocalTimeDays days;
    // Each thread fills a vector of its own, sized beforehand, so the table of days is the only
    // thing they share while running.
    std::vector<std::vector<int>> got(3, std::vector<int>(times.size() * 6));
    std::vector<std::thread> threads;
    for (size_t k = 0; k < got.size(); ++k)
      threads.emplace_back([&, k] {
        plat::LocalTimeCache mine(&days);
        for (size_t n = 0; n < times.size(); ++n) {
          const size_t half = (times.size() + 1) / 2;  // the third: every second time, then the others
          // The first thread goes forwards, the second backwards, the third over even then odd
          // places. With 5 times half is 3, and the third visits 0, 2, 4, 1, 3.
          const size_t i = k == 0 ? n : k == 1 ? times.size() - 1 - n : n < half ? 2 * n : 2 * (n - half) + 1;
          mine.tuple(times[i], &got[k][i * 6]);
        }
      });
    // The results may be read only after all threads have ended, and days must outlive the caches
    // that point to it.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < times.size(); ++i) {
      int direct[6];
      plat::localTimeTupleFromSeconds(times[i], direct);
      for (size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(std::vector<int>(&got[k][i * 6], &got[k][i * 6] + 6), std::vector<int>(direct, direct + 6))
            << zone << " " << times[i] << " thread " << k;
    }
  }
  if (saved) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

namespace {

// Positioned reads give the bytes at their offset, fewer only at the end, and leave the stdio
// position where it was.
TEST(PlatFile, PositionedReadsGiveTheBytesAtTheirOffset) {
  qvtest::TempDir dir;
  const std::string path = dir.file("bytes.bin");
  std::string content;
  // The letters repeat only every 26 bytes, since 7 and 26 share no factor. A read from a wrong
  // offset therefore shows up unless it is off by a multiple of 26.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  writeFile(path, content);
  plat::File file;
  ASSERT_EQ(file.open(path, "rb"), 0);
  const struct {
    int64_t offset;
    size_t size;
    size_t expected;
  } cases[] = {{0, 10, 10}, {12345, 4096, 4096}, {19990, 100, 10}, {20000, 5, 0}, {25000, 5, 0}, {1, 20000, 19999}};
  for (const auto& c : cases) {
    std::string buffer(c.size, '\0');
    // Starts at a value no case expects, so a call that leaves the count unset is noticed.
    size_t got = 99;
    ASSERT_EQ(file.readAt(c.offset, buffer.data(), c.size, &got), 0) << "offset " << c.offset;
    ASSERT_EQ(got, c.expected) << "offset " << c.offset;
    // substr throws when it starts beyond the end, so offset 25000 is held at 20000, where it
    // gives an empty string.
    EXPECT_EQ(buffer.substr(0, got), content.substr(static_cast<size_t>(std::min<int64_t>(c.offset, 20000)), got));
  }
  size_t got = 0;
  char byte = 0;
  EXPECT_EQ(file.readAt(-1, &byte, 1, &got), EINVAL);
  char first[3];
  // The first ordinary read after all the positioned ones must still begin at byte 0.
  ASSERT_EQ(file.read(first, 3, &got), 0);
  EXPECT_EQ(std::string(first, got), content.substr(0, 3));
}

}  // namespace
