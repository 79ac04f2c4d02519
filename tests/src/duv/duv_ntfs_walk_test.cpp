// tests/src/duv/duv_ntfs_walk_test.cpp — whole scans of crafted trees read back from the scan
// file and held against find(1).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_nw4.h"
#include "src/duv/duv_storagescan.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/platform/plat_filerpipe.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::TableRows;
using duvtest::Shell;
using WalkRow = duvtest::Row;

std::map<std::string, std::string> walkImage(const std::string& file) {
  std::map<std::string, std::string> out;
  for (WalkRow& r : TableRows(file, "Image")) out[r["Key"]] = r["Value"];
  return out;
}

}  // namespace

// Outside the unnamed namespace: the tests derive from it.
class DuvWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/tree";
    out = dir.path() + "/out";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  }
  void TearDown() override { XPK_Testing_ResetProcessState(); }
  void folder(const std::string& rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0755), 0) << rel; }
  void put(const std::string& rel, size_t bytes) {
    std::ofstream(root + "/" + rel, std::ios::binary) << std::string(bytes, 'x');
  }
  //! Scans the tree with `options` (nodacls unless asked); the file's path and what was raised.
  duvtest::Raised scan(std::string& file, AXO_Object options = AXO_Object()) {
    if (options.isEmpty()) options = duvtest::Dict({{"nodacls", duvtest::Int(1)}});
    file = out + "/";
    return duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(file, root, options);
    });
  }
  //! Path rows by name.
  std::map<std::string, WalkRow> paths(const std::string& file) {
    std::map<std::string, WalkRow> m;
    for (WalkRow& r : TableRows(file, "Path")) m[r["Name"]] = r;
    return m;
  }
  qvtest::TempDir dir;
  std::string root, out;
};

TEST_F(DuvWalk, NumbersFoldersDepthFirstAndFilesCarryTheirFolder) {
  folder("A");
  folder("A/C");
  folder("B");
  put("top.txt", 3);
  put("A/a.txt", 5);
  put("A/C/c.txt", 7);
  put("B/b.txt", 11);
  std::string file;
  ASSERT_FALSE(scan(file).raised);
  auto p = paths(file);
  ASSERT_EQ(p.size(), 3u);
  const int a = std::stoi(p["A"]["Number"]), b = std::stoi(p["B"]["Number"]), c = std::stoi(p["C"]["Number"]);
  // A and B in listing order; C is met right after A is entered, before A's sibling.
  EXPECT_EQ(c, a + 1);
  EXPECT_TRUE((a == 2 && b == 4) || (b == 2 && a == 3)) << a << " " << b;
  EXPECT_EQ(p["A"]["Parent"], "1");
  EXPECT_EQ(p["B"]["Parent"], "1");
  EXPECT_EQ(p["C"]["Parent"], std::to_string(a));
  std::map<std::string, std::string> folderOf;
  for (WalkRow& r : TableRows(file, "File")) folderOf[r["Name"]] = r["PathNumber"];
  EXPECT_EQ(folderOf["top.txt"], "1");
  EXPECT_EQ(folderOf["a.txt"], std::to_string(a));
  EXPECT_EQ(folderOf["c.txt"], std::to_string(c));
  EXPECT_EQ(folderOf["b.txt"], std::to_string(b));
  auto image = walkImage(file);
  EXPECT_EQ(image.count("TStop"), 1u);
  EXPECT_EQ(image.count("TElapsed"), 1u);
  EXPECT_EQ(image.count("xType"), 0u);
}

TEST_F(DuvWalk, CountsAndSizesMatchFind) {
  // A seeded tree of a few hundred entries, names of any bytes among them.
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  std::vector<std::string> folders{""};
  for (int i = 0; i < 60; ++i) {
    const std::string parent = folders[rnd() % folders.size()];
    std::string rel = (parent.empty() ? "" : parent + "/") + "d" + std::to_string(i);
    if (i % 7 == 0) rel += "\xff\xfe";
    if (i % 5 == 0) rel += " \xc3\xa9";
    folder(rel);
    folders.push_back(rel);
  }
  for (int i = 0; i < 400; ++i) {
    const std::string parent = folders[rnd() % folders.size()];
    put((parent.empty() ? "" : parent + "/") + "f" + std::to_string(i) + (i % 9 == 0 ? "\x80" : ""), rnd() % 5000);
  }
  std::string file;
  auto raised = scan(file);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  const auto fileRows = TableRows(file, "File");
  EXPECT_EQ(std::to_string(fileRows.size()), Shell("find '" + root + "' -type f | wc -l"));
  EXPECT_EQ(std::to_string(TableRows(file, "Path").size()), Shell("find '" + root + "' -mindepth 1 -type d | wc -l"));
  int64_t sum = 0;
  for (const WalkRow& r : fileRows) sum += std::stoll(r.at("Size"));
  EXPECT_EQ(std::to_string(sum), Shell("find '" + root + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'"));
  EXPECT_TRUE(TableRows(file, "Error").empty());
}

TEST_F(DuvWalk, FilesKeepTheirFolderAndListingOrderInWideAndDeepTrees) {
  // More folders and entries than are read ahead at a time, one folder far larger than the rest,
  // folders passed over in between, a chain deeper than the rest: each folder's files are those
  // Python lists there, in the listing's order.
  folder("wide");
  for (int i = 0; i < 20000; ++i) put("wide/w" + std::to_string(i), static_cast<size_t>(i % 97));
  std::string chain = "deep";
  folder(chain);
  for (int i = 0; i < 40; ++i) {
    chain += "/l" + std::to_string(i);
    folder(chain);
    put(chain + "/x" + std::to_string(i), static_cast<size_t>(i));
  }
  for (int i = 0; i < 150; ++i) {
    const std::string f = "f" + std::to_string(i);
    folder(f);
    for (int k = 0; k < i % 7; ++k) put(f + "/k" + std::to_string(k), static_cast<size_t>(k + i));
    if (i % 10 == 0) {
      folder(f + "/sub");
      put(f + "/sub/s", 1);
    }
  }
  folder("~snapshot");
  folder("~snapshot/hidden");
  for (int i = 0; i < 100; ++i) put("~snapshot/hidden/h" + std::to_string(i), 2);
  put("top", 5);

  std::string file;
  auto raised = scan(file);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  std::map<std::string, std::string> parentOf, nameOf;
  for (WalkRow& r : TableRows(file, "Path")) {
    parentOf[r["Number"]] = r["Parent"];
    nameOf[r["Number"]] = r["Name"];
  }
  std::function<std::string(const std::string&)> pathOf = [&](const std::string& number) -> std::string {
    if (number == "1") return root;
    return pathOf(parentOf.at(number)) + "/" + nameOf.at(number);
  };
  std::string ours;
  for (WalkRow& r : TableRows(file, "File"))
    ours += pathOf(r["PathNumber"]) + "\t" + r["Name"] + "\t" + r["Size"] + "\n";
  // Python's os.walk lists each folder in the file system's order (find may sort a large one).
  const std::string theirs = Shell(
      "/usr/bin/python3 -c \"import os, sys\n"
      "for top, dirs, files in os.walk(sys.argv[1]):\n"
      "    if top == sys.argv[1]: dirs.remove('~snapshot')\n"
      "    for f in files: print(top + '\\t' + f + '\\t' + str(os.lstat(os.path.join(top, f)).st_size))\n"
      "\" '" + root + "'");
  // Our rows come folder by folder as well, in the walk's order: sort the groups alike.
  auto groups = [](const std::string& text) {
    std::map<std::string, std::string> byFolder;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      byFolder[line.substr(0, line.find('\t'))] += line + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return byFolder;
  };
  const auto a = groups(ours), b = groups(theirs + "\n");
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.size(), 1u + 1u + 40u + 128u + 15u);  // top, wide, the chain, the f folders with files, their subs
  for (const auto& [folderPath, lines] : b) {
    auto hit = a.find(folderPath);
    ASSERT_NE(hit, a.end()) << folderPath;
    EXPECT_EQ(hit->second, lines) << folderPath;
  }
  EXPECT_EQ(paths(file).count("hidden"), 0u);
  EXPECT_TRUE(TableRows(file, "Error").empty());
}

TEST_F(DuvWalk, PassedOverFoldersKeepTheirPathRowOnly) {
  struct Case {
    const char* name;
    AXO_Object options;
    bool entered;
  };
  const std::vector<Case> cases = {
      {"~snapshot", duvtest::Dict({{"nodacls", duvtest::Int(1)}}), false},
      {"~snapshot", duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"snapshot", duvtest::Int(1)}}), true},
      {"skipme", duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"dontscan", duvtest::Str("skipme")}}), false},
      {"Skipme", duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"dontscan", duvtest::Str("skipme")}}), true},
  };
  for (const Case& c : cases) {
    Shell("rm -rf '" + root + "'/*");
    folder(c.name);
    folder(std::string(c.name) + "/inner");
    put(std::string(c.name) + "/x.bin", 4);
    std::string file;
    auto raised = scan(file, c.options);
    ASSERT_FALSE(raised.raised) << raised.message;
    auto p = paths(file);
    EXPECT_EQ(p.count(c.name), 1u) << c.name;
    EXPECT_EQ(p.count("inner"), c.entered ? 1u : 0u) << c.name;
    EXPECT_EQ(TableRows(file, "File").size(), c.entered ? 1u : 0u) << c.name;
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, LinkLoopIsNotFollowed) {
  // Links back up are folder links: reparse points with a Path row, not entered, even when
  // single-file mode and "junctions" ask to enter links (the folder was entered already).
  folder("a");
  ASSERT_EQ(::symlink("..", (root + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink(".", (root + "/self").c_str()), 0);
  for (const AXO_Object& options :
       {duvtest::Dict({{"nodacls", duvtest::Int(1)}}),
        duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"singlefsi", duvtest::Int(1)}, {"junctions", duvtest::Int(1)}})}) {
    std::string file;
    auto raised = scan(file, options);
    ASSERT_FALSE(raised.raised) << raised.message;
    auto p = paths(file);
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p["up"]["Parent"], p["a"]["Number"]);
    EXPECT_EQ(p["self"]["Attributes"], "Re");
    EXPECT_EQ(TableRows(file, "File").size(), 0u);
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, FolderLinksArePathRowsEnteredOnlyWhenAsked) {
  // lf: a link to a folder (its file in.txt); lr: the same by a relative target; lfile: a link
  // to a file; dangling and loop (two links pointing at each other) stay File rows.
  folder("target");
  put("target/in.txt", 5);
  put("plain.txt", 2);
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/lf").c_str()), 0);
  ASSERT_EQ(::symlink("target", (root + "/lr").c_str()), 0);
  ASSERT_EQ(::symlink("plain.txt", (root + "/lfile").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  // Outside the tree, so that the walk meets its folder only through the link.
  const std::string outside = dir.path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/far.txt") << "far";
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/lout").c_str()), 0);
  struct Case {
    const char* name;
    AXO_Object options;
    bool entered;  // the links' folders are walked
  };
  const std::vector<Case> cases = {
      {"plain", duvtest::Dict({{"nodacls", duvtest::Int(1)}}), false},
      {"junctions without single-file mode", duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"junctions", duvtest::Int(1)}}), false},
      {"single-file mode", duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"singlefsi", duvtest::Int(1)}}), false},
      {"single-file mode and junctions",
       duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"singlefsi", duvtest::Int(1)}, {"junctions", duvtest::Int(1)}}), true},
  };
  for (const Case& c : cases) {
    std::string file;
    auto raised = scan(file, c.options);
    ASSERT_FALSE(raised.raised) << c.name << ": " << raised.message;
    auto p = paths(file);
    for (const char* link : {"lf", "lr", "lout"}) {
      ASSERT_EQ(p.count(link), 1u) << c.name << " " << link;
      EXPECT_EQ(p[link]["Parent"], "1") << c.name;
      EXPECT_EQ(p[link]["Attributes"], "Re") << c.name << " " << link;  // a folder: no archive bit
    }
    std::multimap<std::string, std::string> files;  // name -> folder number
    for (WalkRow& r : TableRows(file, "File")) files.emplace(r["Name"], r["PathNumber"]);
    for (const char* name : {"plain.txt", "lfile", "dangling", "loop1", "loop2"})
      EXPECT_EQ(files.count(name), 1u) << c.name << " " << name;
    // The target itself is walked in any case; through lf and lr it was entered before (the same
    // folder), so only lout adds a folder when links are entered.
    EXPECT_EQ(files.count("in.txt"), 1u) << c.name;
    EXPECT_EQ(files.count("far.txt"), c.entered ? 1u : 0u) << c.name;
    if (c.entered && files.count("far.txt") == 1) {
      EXPECT_EQ(files.find("far.txt")->second, p["lout"]["Number"]);
    }
    EXPECT_EQ(files.size(), c.entered ? 7u : 6u) << c.name;
    EXPECT_TRUE(TableRows(file, "Error").empty()) << c.name;
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, DeepTreePassesOverTheFolderBeyondTheLimit) {
  std::string rel;
  for (int i = 0; i < 300; ++i) {
    rel += (i ? "/" : "") + std::string("d");
    folder(rel);
  }
  put(rel + "/bottom", 1);
  put("d/top", 1);
  std::string file;
  auto raised = scan(file);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  EXPECT_EQ(TableRows(file, "Path").size(), 256u);
  auto errors = TableRows(file, "Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "PathDepth");
  EXPECT_EQ(TableRows(file, "File").size(), 1u);  // "top"; "bottom" lies beyond
  EXPECT_EQ(walkImage(file).count("TStop"), 1u);
}

TEST_F(DuvWalk, SkipRequestEndsTheScanWithErrorRows) {
  put("a.txt", 1);
  AXO_Globals::set("scan_skip", duvtest::Int(1));
  std::string file;
  auto raised = scan(file);
  EXPECT_EQ(raised.type, "ScanSkipError");
  EXPECT_EQ(raised.message, "");
  EXPECT_FALSE(AXO_Globals::exists("scan_skip"));
  auto image = walkImage(file);  // the file was closed: it reads back
  EXPECT_EQ(image["xType"], "ScanSkipError");
  EXPECT_EQ(image.count("xDecode"), 1u);
  EXPECT_EQ(image["xDecode"], "");
  EXPECT_EQ(image["xResource"], root);
  EXPECT_NE(image["xCWD"].find("a.txt"), std::string::npos);
  EXPECT_EQ(image.count("xLine"), 1u);
  EXPECT_EQ(image["xOptions"], "{'nodacls': 1}");
  EXPECT_EQ(image["xString command"], root);  // the target, traced when it was resolved
  EXPECT_EQ(image.count("TStop"), 0u);
}

TEST_F(DuvWalk, ShutdownEndsTheScanWithSystemExit) {
  put("a.txt", 1);
  XPK_RunShutdownFunctions();
  std::string file;
  auto raised = scan(file);
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(raised.type, "SystemExit");
  // Stopped before its first row, the file still closes and reads back.
  SMF_Reader reader;
  EXPECT_NO_THROW(reader.open(file));
}

TEST_F(DuvWalk, UnresolvableTargetLeavesNoFile) {
  std::string file = out + "/";
  auto raised = duvtest::Catch([&] {
    DUV_StorageScan_NTFS scanner;
    scanner.scan(file, "relative/path", AXO_Object());
  });
  EXPECT_EQ(raised.type, "ScanError");
  EXPECT_EQ(Shell("ls -A '" + out + "' | wc -l"), "0");
}

TEST_F(DuvWalk, DaclRowsOnlyWhereTheyChange) {
  folder("sub");
  folder("sub/same");
  folder("sub/other");
  ASSERT_EQ(Shell("setfacl -m u:nobody:rx '" + root + "/sub/other' && echo ok"), "ok");
  std::string file;
  auto raised = scan(file, duvtest::Dict({}));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  auto p = paths(file);
  std::set<std::string> numbers;
  for (WalkRow& r : TableRows(file, "PathDACL")) numbers.insert(r["Path"]);
  // The root and the folders right below it always; deeper ones where they differ.
  EXPECT_EQ(numbers, (std::set<std::string>{"1", p["sub"]["Number"], p["other"]["Number"]}));
}

TEST_F(DuvWalk, ScannersOfEveryKindAreCountedWhileTheyLive) {
  // One count for the agent's "active_scans": NTFS and NetWare scanners alike, also when the
  // scan fails.
  const int32_t before = DUV_ActiveScans();
  {
    DUV_StorageScan_NTFS a, b;
    DUV_StorageScan_NW4 c;
    EXPECT_EQ(DUV_ActiveScans(), before + 3);
  }
  EXPECT_EQ(DUV_ActiveScans(), before);
  int32_t during = -1;
  auto raised = duvtest::Catch([&] {
    auto scanner = std::make_unique<DUV_StorageScan_NTFS>();
    during = DUV_ActiveScans();
    std::string buffer = out + "/";
    scanner->scan(buffer, "relative/path", AXO_Object());
  });
  EXPECT_EQ(raised.type, "ScanError");
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(DUV_ActiveScans(), before);
}

TEST_F(DuvWalk, LongPathsAreReadWithoutAFilerPipe) {
  // The filer's 260-character limit concerns only paths read through its pipe.
  std::string rel;
  while (root.size() + rel.size() < 300) {
    rel += (rel.empty() ? "" : "/") + std::string(40, 'n');
    folder(rel);
  }
  ASSERT_EQ(Shell("setfacl -m u:nobody:rx '" + root + "/" + rel + "' && echo ok"), "ok");
  std::string file;
  auto raised = scan(file, duvtest::Dict({}));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  EXPECT_TRUE(TableRows(file, "Error").empty());
  int deepest = 0;
  for (WalkRow& r : TableRows(file, "Path")) deepest = std::max(deepest, std::stoi(r["Number"]));
  bool deepRead = false;
  for (WalkRow& r : TableRows(file, "PathDACL")) deepRead = deepRead || r["Path"] == std::to_string(deepest);
  EXPECT_TRUE(deepRead);
}

TEST_F(DuvWalk, StreamSiblingsAreRecordedOnlyWithStreams) {
  put("a.txt", 3);
  put("a.txt:s", 9);    // the stream s of a.txt, as the file layer keeps it
  put("lone:x", 2);     // no file "lone": an ordinary name
  for (bool streams : {false, true}) {
    std::string file;
    auto options = duvtest::Dict({{"nodacls", duvtest::Int(1)}});
    if (streams) AXO_Dict_SetItem(options, AXO_String_New("streams"), duvtest::Int(1));
    auto raised = scan(file, options);
    ASSERT_FALSE(raised.raised) << raised.message;
    std::map<std::string, std::string> sizes;
    for (WalkRow& r : TableRows(file, "File")) sizes[r["Name"]] = r["Size"];
    EXPECT_EQ(sizes["a.txt"], "3");
    EXPECT_EQ(sizes["lone:x"], "2");
    EXPECT_EQ(sizes.count("a.txt:s"), streams ? 1u : 0u);
    if (streams) {
      EXPECT_EQ(sizes["a.txt:s"], "9");
    }
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, UnlistableFolderGivesAnErrorRow) {
  // Run as an account the folder refuses (root reads every folder).
  folder("open");
  folder("closed");
  put("closed/hidden.txt", 1);
  put("open/seen.txt", 1);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = out + "/";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    std::string f = file;
    DUV_StorageScan_NTFS scanner;
    try {
      scanner.scan(f, root, duvtest::Dict({{"nodacls", duvtest::Int(1)}}));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string written = Shell("ls '" + out + "'/*.fsi");
  ASSERT_FALSE(written.empty());
  auto errors = TableRows(written, "Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "PathList");
  EXPECT_EQ(errors[0]["Object"], root + "/closed/");
  auto p = paths(written);
  EXPECT_EQ(p.count("closed"), 1u);  // its Path row stays
  std::set<std::string> names;
  for (WalkRow& r : TableRows(written, "File")) names.insert(r["Name"]);
  EXPECT_EQ(names, (std::set<std::string>{"seen.txt"}));
  ::chmod((root + "/closed").c_str(), 0755);
}

//! The bytes a KELVO chunk series stands for, decoded by Python's base64 and zlib: the SHA-256 of
//! what follows the zero byte and the 32-bit length, or "" when the text does not decode.
std::string kelvoDecodedDigest(const std::string& text, const std::string& scratch) {
  std::ofstream(scratch, std::ios::binary) << text;
  return Shell("/usr/bin/python3 -c \"import base64,hashlib,struct,sys,zlib\n"
               "b=base64.b64decode(open(sys.argv[1]).read(), validate=True)\n"
               "assert b[0]==0\n"
               "d=zlib.decompress(b[5:])\n"
               "assert struct.unpack('<I', b[1:5])[0]==len(d)\n"
               "print(hashlib.sha256(d).hexdigest())\" '" + scratch + "'");
}

std::string sha256Of(const std::string& path) {
  const std::string out = Shell("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

TEST_F(DuvWalk, KelvoDatabasesAreStoredInSlicesAndNotAsFiles) {
  // 1.1 the root's small database, 1.2 one that spans several slices, 1.3 a folder without one,
  // 1.4 a fifo and 1.5 a link in its place (neither is opened, and the walk does not hang).
  folder("big");
  folder("none");
  folder("fifo");
  folder("link");
  put("none/x.txt", 1);
  std::ofstream(root + "/.kelvo", std::ios::binary) << "small database";
  Shell("head -c 200000 /dev/urandom > '" + root + "/big/.kelvo'");
  ASSERT_EQ(::mkfifo((root + "/fifo/.kelvo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((root + "/.kelvo").c_str(), (root + "/link/.kelvo").c_str()), 0);
  for (bool kelvo : {false, true}) {
    std::string file;
    auto options = duvtest::Dict({{"nodacls", duvtest::Int(1)}});
    if (kelvo) AXO_Dict_SetItem(options, AXO_String_New("kelvo"), duvtest::Int(1));
    auto raised = scan(file, options);
    ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
    size_t kelvoFiles = 0;
    for (WalkRow& r : TableRows(file, "File")) kelvoFiles += r["Name"] == ".kelvo";
    EXPECT_EQ(kelvoFiles, kelvo ? 0u : 4u);
    if (!kelvo) {
      EXPECT_THROW(TableRows(file, "KELVO"), XPK_Exception);  // no such table
      ::unlink(file.c_str());
      continue;
    }
    auto p = paths(file);
    std::map<std::string, std::string> texts, lengths;
    for (WalkRow& r : TableRows(file, "KELVO")) {
      EXPECT_LE(r["Chunk"].size(), 65536u);
      texts[r["Path"]] += r["Chunk"];
      lengths[r["Path"]] = r["Bytes"];
    }
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_GT(TableRows(file, "KELVO").size(), 4u);  // 200000 random bytes need five slices
    for (const auto& [number, source] : std::map<std::string, std::string>{
             {"1", root + "/.kelvo"}, {p["big"]["Number"], root + "/big/.kelvo"}}) {
      EXPECT_EQ(lengths[number], std::to_string(texts[number].size())) << source;
      EXPECT_EQ(kelvoDecodedDigest(texts[number], dir.file("chunks.txt")), sha256Of(source)) << source;
    }
    EXPECT_TRUE(TableRows(file, "Error").empty());
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, KelvoDatabaseAbove64MiBGivesAnErrorRow) {
  // It used to be read whole by a 32-bit size; now it is left unread with an Error row.
  folder("huge");
  std::ofstream(root + "/huge/.kelvo").close();
  ASSERT_EQ(::truncate((root + "/huge/.kelvo").c_str(), (64ll << 20) + 1), 0);  // sparse
  std::string file;
  auto raised = scan(file, duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"kelvo", duvtest::Int(1)}}));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  EXPECT_TRUE(TableRows(file, "KELVO").empty());
  auto errors = TableRows(file, "Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "KELVO");
  EXPECT_EQ(errors[0]["Object"], root + "/huge/.kelvo");
  EXPECT_NE(errors[0]["Decode"].find("67108865"), std::string::npos) << errors[0]["Decode"];
}

TEST_F(DuvWalk, KelvoDelayIsWaitedOutBeforeTStop) {
  folder("last");
  std::ofstream(root + "/last/.kelvo", std::ios::binary) << "late";
  std::string file;
  const auto started = std::chrono::steady_clock::now();
  auto raised = scan(file, duvtest::Dict({{"nodacls", duvtest::Int(1)},
                                          {"kelvo", duvtest::Int(1)},
                                          {"delay", duvtest::Int(2)}}));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  // Queued at a whole second s, due at s + 2: more than one second of real time passed.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  auto rows = TableRows(file, "KELVO");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Path"], paths(file)["last"]["Number"]);
  auto image = walkImage(file);
  ASSERT_EQ(image.count("TStop"), 1u);
  EXPECT_GE(std::stoi(image["TElapsed"]), 2);
}

TEST_F(DuvWalk, StopDuringTheKelvoWaitEndsWithSystemExit) {
  // The final drain once slept out the delay whatever happened; a stop now ends it.
  std::ofstream(root + "/.kelvo", std::ios::binary) << "never read";
  std::string file;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    XPK_RunShutdownFunctions();
  });
  const auto started = std::chrono::steady_clock::now();
  auto raised = scan(file, duvtest::Dict({{"nodacls", duvtest::Int(1)},
                                          {"kelvo", duvtest::Int(1)},
                                          {"delay", duvtest::Int(600)}}));
  const auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(raised.type, "SystemExit");
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_TRUE(TableRows(file, "KELVO").empty());
  auto image = walkImage(file);
  EXPECT_EQ(image["xType"], "SystemExit");
  EXPECT_EQ(image.count("TStop"), 0u);
}

TEST_F(DuvWalk, SkipRequestFromAnotherThreadEndsTheScanAtTheNextFile) {
  // The agent's pages set "scan_skip" while the scan runs on its own thread.
  constexpr int kFolders = 20, kFilesPerFolder = 3000;
  for (int f = 0; f < kFolders; ++f) {
    const std::string rel = "d" + std::to_string(f);
    folder(rel);
    for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(root + "/" + rel + "/f" + std::to_string(i)).close();
  }
  AXO_Globals::set("scan_file_counter", duvtest::Int(0));
  std::atomic<bool> done{false}, requested{false};
  std::thread skipper([&] {
    while (!done.load()) {
      AXO_Object counter;
      if (AXO_Globals::getIfExists("scan_file_counter", counter) && AXO_Object_GetInt64(counter) > 0) {
        AXO_Globals::set("scan_skip", duvtest::Int(1));
        requested = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  std::string file;
  auto raised = scan(file);
  done = true;
  skipper.join();
  ASSERT_TRUE(requested.load()) << "the scan ended before the request could be made";
  EXPECT_EQ(raised.type, "ScanSkipError");
  EXPECT_FALSE(AXO_Globals::exists("scan_skip"));
  EXPECT_LT(TableRows(file, "File").size(), static_cast<size_t>(kFolders * kFilesPerFolder));
  auto image = walkImage(file);
  EXPECT_EQ(image["xType"], "ScanSkipError");
  EXPECT_EQ(image["xResource"], root);
  EXPECT_EQ(image["xCWD"].rfind(root + "/d", 0), 0u) << image["xCWD"];
  EXPECT_EQ(image.count("xFile"), 1u);
  EXPECT_EQ(image.count("TStop"), 0u);
}

TEST_F(DuvWalk, SambaXattrStreamsAreRecordedBesideTheFile) {
  // smbd's streams_xattr keeps a stream as "user.DosStream.<name>:$DATA" on the file itself.
  put("a.txt", 3);
  put("b.txt:t", 5);  // and a stream sibling as the file layer keeps it, for b.txt
  put("b.txt", 1);
  qvtest::SmbServer server(root, "data", "  vfs objects = streams_xattr\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  std::ofstream(dir.file("payload"), std::ios::binary) << std::string(1234, 'p');
  const std::string cmd = "smbclient -s " + server.clientConfig() + " -p " + std::to_string(server.port()) + " " +
                          server.unc() + " -U '" + server.user() + "%" + server.password() + "' -c 'put " +
                          dir.file("payload") + " a.txt:s' >/dev/null 2>&1 && echo ok";
  ASSERT_EQ(Shell(cmd), "ok") << server.log();
  server.stop();
  ASSERT_EQ(Shell("getfattr -d -m '^user.DosStream' --absolute-names '" + root + "/a.txt' | grep -c DosStream"), "1");
  for (bool streams : {false, true}) {
    std::string file;
    auto options = duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"users", duvtest::Int(1)}});
    if (streams) AXO_Dict_SetItem(options, AXO_String_New("streams"), duvtest::Int(1));
    auto raised = scan(file, options);
    ASSERT_FALSE(raised.raised) << raised.message;
    std::map<std::string, WalkRow> rows;
    for (WalkRow& r : TableRows(file, "File")) rows[r["Name"]] = r;
    EXPECT_EQ(rows.count("a.txt:s"), streams ? 1u : 0u);
    EXPECT_EQ(rows.count("b.txt:t"), streams ? 1u : 0u);
    if (streams) {
      EXPECT_EQ(rows["a.txt:s"]["Size"], "1234");
      EXPECT_EQ(rows["a.txt:s"]["PathNumber"], "1");
      EXPECT_EQ(rows["a.txt:s"]["ModifiedBy"], rows["a.txt"]["ModifiedBy"]);  // the file's owner
      EXPECT_EQ(rows["b.txt:t"]["Size"], "5");
    }
    EXPECT_EQ(rows["a.txt"]["Size"], "3");
    ::unlink(file.c_str());
  }
}

//! Every folder and file of a scan by its path below the root: "d" rows hold the folder's
//! creation time, "f" rows the size and the modification time.
std::map<std::string, std::string> scanByPath(const std::string& file) {
  std::map<std::string, WalkRow> byNumber;
  for (WalkRow& r : TableRows(file, "Path")) byNumber[r["Number"]] = r;
  std::map<std::string, std::string> relative{{"1", ""}};
  std::function<std::string(const std::string&)> folderPath = [&](const std::string& number) -> std::string {
    auto known = relative.find(number);
    if (known != relative.end()) return known->second;
    WalkRow& row = byNumber.at(number);
    return relative[number] = folderPath(row["Parent"]) + "/" + row["Name"];
  };
  std::map<std::string, std::string> out;
  for (auto& [number, row] : byNumber) out["d " + folderPath(number)] = row["Created"];
  for (WalkRow& r : TableRows(file, "File"))
    out["f " + folderPath(r["PathNumber"]) + "/" + r["Name"]] = r["Size"] + " " + r["Modified"];
  return out;
}

TEST_F(DuvWalk, UncScanOfTheLoopbackShareEqualsTheLocalScan) {
  for (const char* f : {"A", "A/C", "B", "B/D", "B/D/E", "caf\xc3\xa9 folder", ".hidden"}) folder(f);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"top.txt", 3},          {"A/a.bin", 70000},   {"A/C/c.txt", 0},     {"B/D/E/deep.dat", 12345},
      {".hidden/h", 9},        {"caf\xc3\xa9 folder/r\xc3\xa9sum\xc3\xa9.doc", 4096}, {"B/two words.txt", 17}};
  for (const auto& [rel, size] : files) put(rel, size);
  std::string local;
  auto raised = scan(local);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;

  qvtest::SmbServer server(root, "data");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  duvtest::UseSmbServer(server);
  std::string unc = out + "/";
  raised = duvtest::Catch([&] {
    DUV_StorageScan_NTFS scanner;
    scanner.scan(unc, server.unc(), duvtest::Dict({{"nodacls", duvtest::Int(1)}}));
  });
  // With the server's descriptors within reach, the default options read them as well.
  std::string withDacls = out + "/dacls/";
  ::mkdir(withDacls.c_str(), 0755);
  duvtest::Raised daclRaised;
  if (server.descriptorsReachable())
    daclRaised = duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(withDacls, server.unc(), duvtest::Dict({}));
    });
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message << server.log();
  EXPECT_NE(unc, local);
  const auto viaSmb = scanByPath(unc), direct = scanByPath(local);
  EXPECT_EQ(viaSmb, direct);
  EXPECT_EQ(direct.size(), files.size() + 7);
  EXPECT_TRUE(TableRows(unc, "Error").empty());
  EXPECT_EQ(walkImage(unc)["Resource"], "DATA");
  if (server.descriptorsReachable()) {
    ASSERT_FALSE(daclRaised.raised) << daclRaised.type << " " << daclRaised.message;
    EXPECT_EQ(scanByPath(withDacls), direct);
    std::set<std::string> numbers;
    for (WalkRow& r : TableRows(withDacls, "PathDACL")) numbers.insert(r["Path"]);
    EXPECT_EQ(numbers.count("1"), 1u);  // the root's, always
    EXPECT_TRUE(TableRows(withDacls, "Error").empty());
  }
}

TEST_F(DuvWalk, VirtualDriveWalksItsSharesAsTopFolders) {
  // "vdrives" names a UNC root that is no share: its shares one and two are walked in turn.
  for (const char* f : {"one", "one/sub", "one/sub/deeper", "two", "two/x"}) folder(f);
  for (const auto& [rel, size] : std::vector<std::pair<std::string, size_t>>{
           {"one/a.txt", 5}, {"one/sub/b.txt", 6}, {"one/sub/deeper/c", 7}, {"two/d.txt", 8}, {"two/x/e", 9}})
    put(rel, size);
  qvtest::SmbServer server(root + "/one", "one", "\n[two]\n  path = " + root + "/two\n  read only = no\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  duvtest::UseSmbServer(server);
  AXO_Object names;
  AXO_List_New(names, 2);
  AXO_List_Append(names, duvtest::Str("one"));
  AXO_List_Append(names, duvtest::Str("two"));
  AXO_Globals::set("vdrives", duvtest::Dict({{"//127.0.0.1/virt/", names}}));
  // DACLs where the server's descriptors can be read: the virtual root itself has none to read.
  AXO_Object options = server.descriptorsReachable() ? duvtest::Dict({}) : duvtest::Dict({{"nodacls", duvtest::Int(1)}});
  std::string file = out + "/";
  auto raised = duvtest::Catch([&] {
    DUV_StorageScan_NTFS scanner;
    scanner.scan(file, "//127.0.0.1/virt", options);
  });
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  AXO_Object removed;
  AXO_Globals::require().remove(removed, duvtest::Str("vdrives"));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message << server.log();

  auto p = paths(file);
  ASSERT_EQ(p.count("//127.0.0.1/one"), 1u);
  ASSERT_EQ(p.count("//127.0.0.1/two"), 1u);
  EXPECT_EQ(p["//127.0.0.1/one"]["Number"], "2");
  EXPECT_EQ(p["//127.0.0.1/one"]["Parent"], "1");
  EXPECT_EQ(p["//127.0.0.1/two"]["Number"], "5");  // after one's two folders
  EXPECT_EQ(p["//127.0.0.1/two"]["Parent"], "1");
  // Below each top folder, what a local scan of the share's folder finds.
  std::map<std::string, std::string> expected;
  for (const char* share : {"one", "two"}) {
    std::string local = out + "/" + share + "/";
    ::mkdir(local.c_str(), 0755);
    auto localRaised = duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(local, root + "/" + share, duvtest::Dict({{"nodacls", duvtest::Int(1)}}));
    });
    ASSERT_FALSE(localRaised.raised) << localRaised.message;
    for (const auto& [key, value] : scanByPath(local))
      expected[key.substr(0, 2) + "///127.0.0.1/" + share + key.substr(2)] = value;
  }
  auto got = scanByPath(file);
  got.erase("d ///127.0.0.1/one");
  got.erase("d ///127.0.0.1/two");
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(TableRows(file, "Error").empty());
  auto image = walkImage(file);
  EXPECT_EQ(image.count("TStop"), 1u);
}

TEST_F(DuvWalk, FifosNamedLikeDocumentsDoNotStopTheScan) {
  // A fifo under a shortcut's or a document's name (or a link to one) was opened for reading
  // and the scan waited for a writer forever.
  ASSERT_EQ(::mkfifo((root + "/pipe.lnk").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.doc").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe.doc", (root + "/link.doc").c_str()), 0);
  put("plain.txt", 2);
  const std::vector<const char*> optionNames = {"links", "msdoc", "linkstoauthor"};
  for (const char* option : optionNames) {
    std::string file;
    auto raised = scan(file, duvtest::Dict({{"nodacls", duvtest::Int(1)}, {option, duvtest::Int(1)}}));
    ASSERT_FALSE(raised.raised) << option << ": " << raised.type << " " << raised.message;
    std::set<std::string> names;
    for (WalkRow& r : TableRows(file, "File")) names.insert(r["Name"]);
    EXPECT_EQ(names, (std::set<std::string>{"pipe.lnk", "pipe.doc", "link.doc", "plain.txt"})) << option;
    ::unlink(file.c_str());
  }
}

TEST_F(DuvWalk, FoldersOfOtherModesOrOwnersGetTheirOwnDaclRows) {
  // Folders without ACLs share a DACL read per mode, owner and group: each combination must
  // still give its own rows, the same as the folder's own read would (getfacl is the oracle).
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
  };
  const std::vector<Case> cases = {{"same", 0755, ::getuid()},    {"closed", 0700, ::getuid()},
                                   {"same2", 0755, ::getuid()},   {"other", 0755, 65534},
                                   {"closed2", 0700, ::getuid()}, {"other2", 0755, 65534}};
  folder("top");
  ASSERT_EQ(::chmod((root + "/top").c_str(), 0755), 0);
  for (const Case& c : cases) {
    folder("top/" + std::string(c.name));
    ASSERT_EQ(::chmod((root + "/top/" + c.name).c_str(), c.mode), 0);
    if (c.uid != ::getuid() && ::chown((root + "/top/" + c.name).c_str(), c.uid, static_cast<gid_t>(-1)) != 0)
      GTEST_SKIP() << "chown needs root";
  }
  std::string file;
  auto raised = scan(file, duvtest::Dict({}));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  auto p = paths(file);
  std::map<std::string, std::vector<std::string>> rowsOf;
  for (WalkRow& r : TableRows(file, "PathDACL")) {
    std::string entry;
    for (const auto& [k, v] : r)
      if (k != "Path") entry += k + "=" + v + ";";
    rowsOf[r["Path"]].push_back(entry);
  }
  const std::string parentAcl = Shell("getfacl -cp '" + root + "/top' 2>/dev/null");
  for (const Case& c : cases) {
    const std::string acl = Shell("getfacl -cp '" + root + "/top/" + c.name + "' 2>/dev/null");
    const bool differs = acl != parentAcl || c.uid != ::getuid();
    EXPECT_EQ(rowsOf.count(p[c.name]["Number"]), differs ? 1u : 0u) << c.name;
  }
  // Equal modes and owners give equal rows.
  EXPECT_EQ(rowsOf[p["closed"]["Number"]], rowsOf[p["closed2"]["Number"]]);
  EXPECT_EQ(rowsOf[p["other"]["Number"]], rowsOf[p["other2"]["Number"]]);
  EXPECT_NE(rowsOf[p["closed"]["Number"]], rowsOf[p["other"]["Number"]]);
}

TEST_F(DuvWalk, RootThatCannotBeReadEndsTheScan) {
  // The root's security is read first: a root that is gone ends the scan with its failure in the
  // closed file. Without DACLs nothing is read, and the empty scan keeps its "PathList" row.
  // (The remote scanner stops before, at the volume it cannot query.)
  root = dir.path() + "/missing";
  const bool remote = XPK_Edition() == XPK_EditionKind::remote_scanner;
  std::string file;
  auto raised = scan(file, duvtest::Dict({}));
  ASSERT_TRUE(raised.raised);
  EXPECT_EQ(raised.type, remote ? "ScanError" : "RuntimeError");
  EXPECT_EQ(raised.message.rfind(remote ? "Unable to retreive volume information for " : "GetFileSecurity [Errno 2]", 0), 0u)
      << raised.message;
  ASSERT_EQ(file.substr(file.size() - 4), ".fsi");
  auto image = walkImage(file);  // closed, with the failure in it
  EXPECT_EQ(image["xType"], raised.type);
  EXPECT_EQ(image["xDecode"], raised.message);
  EXPECT_EQ(image.count("TStop"), 0u);
  EXPECT_TRUE(TableRows(file, "Error").empty());
  if (remote) return;
  EXPECT_TRUE(TableRows(file, "PathDACL").empty());

  std::string quiet;
  raised = scan(quiet);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  auto errors = TableRows(quiet, "Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "PathList");
  EXPECT_EQ(walkImage(quiet).count("TStop"), 1u);
}

namespace {

//! Stores `sddl` as Samba's NT ACL attribute (security.NTACL, version 1) of `path`; "" when
//! done, else why it cannot be.
std::string storeNtAcl(const std::string& path, const std::string& sddl) {
  if (::geteuid() != 0) return "writing security.* attributes needs root";
  const std::string said = Shell(
      "/usr/bin/python3 -c \"import os, sys; from samba.dcerpc import xattr, security; from samba.ndr import ndr_pack\n"
      "n = xattr.NTACL(); n.version = 1\n"
      "n.info = security.descriptor.from_sddl(sys.argv[2], security.dom_sid('S-1-5-21-1-2-3'))\n"
      "os.setxattr(sys.argv[1], 'security.NTACL', ndr_pack(n)); print('ok')\" '" + path + "' '" + sddl + "' 2>&1");
  return said == "ok" ? "" : "no stored NT ACL here (python3-samba, security.* attributes): " + said;
}

}  // namespace

TEST_F(DuvWalk, ObjectAndAuditEntriesGiveAnErrorRowInsteadOfDaclRows) {
  struct Case {
    const char* folder;
    const char* sddl;
    bool error;
  };
  const std::vector<Case> cases = {
      {"object", "O:S-1-5-21-1-2-3-500G:S-1-22-2-0D:P(A;;0x1f01ff;;;WD)(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;WD)", true},
      {"audit", "O:S-1-5-21-1-2-3-500G:S-1-22-2-0D:P(A;;0x1f01ff;;;WD)(AU;SA;0x1f01ff;;;WD)", true},
      {"plain", "O:S-1-5-21-1-2-3-500G:S-1-22-2-0D:P(A;;0x1f01ff;;;WD)(D;;0x10000;;;S-1-22-1-4)", false},
  };
  for (const Case& c : cases) {
    folder(c.folder);
    put(std::string(c.folder) + "/f.txt", 1);
    if (std::string why = storeNtAcl(root + "/" + c.folder, c.sddl); !why.empty()) GTEST_SKIP() << why;
  }
  std::string file;
  auto raised = scan(file, duvtest::Dict({}));
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;
  auto p = paths(file);
  std::map<std::string, int> daclRows;
  for (WalkRow& r : TableRows(file, "PathDACL")) {
    ++daclRows[r["Path"]];
    if (r["Path"] == p["plain"]["Number"]) {
      EXPECT_EQ(r["AceCount"], "2");
    }
  }
  std::map<std::string, WalkRow> errors;
  for (WalkRow& r : TableRows(file, "Error")) errors[r["Object"]] = r;
  for (const Case& c : cases) {
    const std::string path = root + "/" + c.folder;
    EXPECT_EQ(daclRows.count(p[c.folder]["Number"]), c.error ? 0u : 1u) << c.folder;
    ASSERT_EQ(errors.count(path), c.error ? 1u : 0u) << c.folder;
    if (c.error) {
      EXPECT_EQ(errors[path]["System"], "PathDACL");
      EXPECT_EQ(errors[path]["Decode"], "Unexpected AceType");
    }
  }
  EXPECT_EQ(daclRows[p["plain"]["Number"]], 2);  // AceCount agrees with the descriptor
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(TableRows(file, "File").size(), 3u);  // the folders are walked all the same
  // On the root the same entry ends the scan, as any failure of the root's read does.
  if (std::string why = storeNtAcl(root, cases[0].sddl); !why.empty()) GTEST_SKIP() << why;
  raised = scan(file, duvtest::Dict({}));
  EXPECT_EQ(raised.type, "RuntimeError");
  EXPECT_EQ(raised.message, "Unexpected AceType");
  EXPECT_EQ(walkImage(file)["xDecode"], "Unexpected AceType");
}

TEST_F(DuvWalk, FilerPathLimitCountsCharacters) {
  // Through a filer's pipe a folder path of 228 characters or more is not read; the count is of
  // characters: 227 of them in more than 228 bytes are read.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // 100 characters, 200 bytes
  folder(wide);
  folder(wide + "/" + wide + std::string(9, 'a'));   // "//127.0.0.1/data/" + 100 + 1 + 109 = 227
  folder(wide + "/" + wide + std::string(10, 'b'));  // 228
  qvtest::SmbServer server(root, "data");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  ASSERT_EQ(server.unc().size(), 16u);  // "//127.0.0.1/data"
  plat::FilerPipeSettings saved = plat::filerPipeSettings(), pipes = saved;
  pipes.socketFolder = dir.path();
  pipes.timeoutMs = 10000;
  plat::setFilerPipeSettings(pipes);
  duvtest::FakeFiler filer(dir.path(), "127.0.0.1");
  filer.setReply(duvtest::FakeFiler::unixReply(500, 100, 040750));
  duvtest::UseSmbServer(server);
  std::string file = out + "/";
  auto raised = duvtest::Catch([&] {
    DUV_StorageScan_NTFS scanner;
    scanner.scan(file, server.unc(), duvtest::Dict({}));
  });
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  plat::setFilerPipeSettings(saved);
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message << server.log();
  EXPECT_EQ(paths(file).size(), 3u);
  auto errors = TableRows(file, "Error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "UnableToReadNetAppPathACL");
  EXPECT_EQ(errors[0]["Object"], server.unc() + "/" + wide + "/" + wide + std::string(10, 'b'));
  EXPECT_EQ(errors[0]["Decode"], "NetApp APIs Do Not Support Paths > 260");
  // The root, the top folder and the folder of 227 characters were asked.
  EXPECT_EQ(filer.requests(), 3);
}

TEST_F(DuvWalk, StoredAttributesStreamsAndAclsAreReadUnderEveryOptionSet) {
  // What each option set asks of the extended attributes differs (the DOS attributes by name, or
  // the list of names for streams, owners and DACLs); what the rows say of them must not.
  put("dos.txt", 2);
  put("plain.txt", 2);
  put("s.txt", 4);
  folder("dosdir");
  folder("acl");
  folder("noacl");
  if (Shell("setfattr -n user.DOSATTRIB -v '\"0x1006\"' '" + root + "/dos.txt' 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(Shell("setfattr -n user.DOSATTRIB -v '\"0x16\"' '" + root + "/dosdir' && echo ok"), "ok");
  ASSERT_EQ(Shell("setfattr -n user.DOSATTRIB -v '\"0x11\"' '" + root + "/acl' && echo ok"), "ok");
  // streams_xattr's form: the stream's bytes and one zero byte.
  ASSERT_EQ(Shell("setfattr -n 'user.DosStream.s:$DATA' -v 0x61626300 '" + root + "/s.txt' && echo ok"), "ok");
  if (Shell("setfacl -m u:nobody:rx '" + root + "/acl' 2>/dev/null && echo ok") != "ok")
    GTEST_SKIP() << "no POSIX ACLs here";
  ASSERT_EQ(::symlink("plain.txt", (root + "/lnk").c_str()), 0);
  ASSERT_EQ(::symlink("dosdir", (root + "/dirlnk").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);

  auto flags = [](const std::string& text) {
    std::set<std::string> out;
    for (size_t at = 0; at <= text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      if (comma > at) out.insert(text.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  };
  using Flags = std::set<std::string>;
  const std::map<std::string, Flags> wantFiles = {{"dos.txt", {"S", "H", "O"}}, {"plain.txt", {"A"}}, {"s.txt", {"A"}},
                                                  {"lnk", {"A", "Re"}},         {"pipe", {"S", "A"}}};
  const std::map<std::string, Flags> wantPaths = {
      {"dosdir", {"S", "H"}}, {"acl", {"R"}}, {"noacl", {}}, {"dirlnk", {"Re"}}};
  const std::vector<std::vector<const char*>> optionSets = {
      {"nodacls"}, {}, {"streams"}, {"users"}, {"nodacls", "streams", "users"}, {"kelvo"}};
  for (const std::vector<const char*>& set : optionSets) {
    std::string label;
    AXO_Object options = duvtest::Dict({});
    for (const char* o : set) {
      AXO_Dict_SetItem(options, AXO_String_New(o), duvtest::Int(1));
      label += std::string(o) + " ";
    }
    std::string file;
    auto raised = scan(file, options);
    ASSERT_FALSE(raised.raised) << label << raised.type << " " << raised.message;
    std::map<std::string, WalkRow> files;
    for (WalkRow& r : TableRows(file, "File")) files[r["Name"]] = r;
    for (const auto& [name, want] : wantFiles) {
      ASSERT_EQ(files.count(name), 1u) << label << name;
      EXPECT_EQ(flags(files[name]["Attributes"]), want) << label << name << ": " << files[name]["Attributes"];
    }
    const bool streams = std::find_if(set.begin(), set.end(), [](const char* o) { return std::string(o) == "streams"; }) != set.end();
    EXPECT_EQ(files.count("s.txt:s"), streams ? 1u : 0u) << label;
    if (streams) {
      EXPECT_EQ(files["s.txt:s"]["Size"], "3") << label;
    }
    auto p = paths(file);
    for (const auto& [name, want] : wantPaths) {
      ASSERT_EQ(p.count(name), 1u) << label << name;
      EXPECT_EQ(flags(p[name]["Attributes"]), want) << label << name << ": " << p[name]["Attributes"];
    }
    const bool dacls = std::find_if(set.begin(), set.end(), [](const char* o) { return std::string(o) == "nodacls"; }) == set.end();
    std::map<std::string, size_t> aces;
    for (WalkRow& r : TableRows(file, "PathDACL")) ++aces[r["Path"]];
    if (dacls) {
      // The named user's entry: one ACE more than the same folder without the ACL.
      EXPECT_GT(aces[p["acl"]["Number"]], aces[p["noacl"]["Number"]]) << label;
      EXPECT_GT(aces[p["noacl"]["Number"]], 0u) << label;
    } else {
      EXPECT_TRUE(aces.empty()) << label;
    }
    ::unlink(file.c_str());
  }
}
