// tests/src/duv/duv_ntfs_info_test.cpp — NTFS scan targets, file names and options.
#include "src/duv/duv_ntfs_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/platform/plat_host.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::Catch;
using duvtest::Dict;
using duvtest::Int;
using duvtest::Str;

std::string infoHost() {
  std::string name;
  EXPECT_TRUE(plat::computerName(name));
  return name;
}

// 1. Targets that resolve: POSIX folders (server = this computer) and UNC shares in either
//    separator form.
struct InfoTargetCase {
  std::string target;
  std::string server;  // "" : the computer name
  std::string root, resource, subPath;
  bool smb;
};

TEST(DuvNtfsInfo, TargetTable) {
  const std::vector<InfoTargetCase> cases = {
      {"/", "", "/", "ROOT", "/", false},
      {"/data/x/", "", "/data/x/", "DATA~X", "/data/x/", false},
      {"/data//x", "", "/data/x/", "DATA~X", "/data/x/", false},
      {"\\\\fs1\\data\\projects\\2020", "fs1", "//fs1/data/projects/2020/", "DATA~PROJECTS~2020", "/projects/2020/", true},
      {"//fs1/data/projects/2020", "fs1", "//fs1/data/projects/2020/", "DATA~PROJECTS~2020", "/projects/2020/", true},
      {"\\\\srv\\share", "srv", "//srv/share/", "SHARE", "/", true},
      {"\\\\srv\\share\\", "srv", "//srv/share/", "SHARE", "/", true},
      {"\\\\srv\\C$\\dir", "srv", "//srv/C$/dir/", "C~DIR", "/dir/", true},
      {"\\\\srv\\D$", "srv", "//srv/D$/", "D$", "/", true},
      // File-name parts lose what would leave the folder or name a stream sibling.
      {"/data/a:b\\c", "", "/data/a:b\\c/", "DATA~A_B_C", "/data/a:b\\c/", false},
      {"\\\\sr:v\\share", "sr_v", "//sr:v/share/", "SHARE", "/", true},
      {"/data/tab\there", "", "/data/tab\there/", "DATA~TAB_HERE", "/data/tab\there/", false},
  };
  for (const InfoTargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    XPK_Trace trace;
    DUV_StorageScan_NTFS_Info info;
    info.resolveTarget(c.target);
    EXPECT_EQ(info.server, c.server.empty() ? infoHost() : c.server);
    EXPECT_EQ(info.root, c.root);
    EXPECT_EQ(info.resource, c.resource);
    EXPECT_EQ(info.subPath, c.subPath);
    EXPECT_EQ(info.isSmb, c.smb);
    EXPECT_FALSE(info.isVirtual);
  }
}

// 2. Targets that cannot be scanned raise before any file exists, naming the target.
TEST(DuvNtfsInfo, UnsupportedTargetsRaiseAndLeaveNoFile) {
  const std::vector<std::string> targets = {
      "x", "C:\\", "C:", "\\\\srv", "\\\\srv\\", "//srv", "\\\\\\share", "data/x", "",
      // A ".." piece would carry the scan file out of the working folder.
      "\\\\srv\\a/../../x", "//srv/share/..", "/data/../etc", std::string("/data/a\0b", 9)};
  qvtest::TempDir dir;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    XPK_Trace trace;
    DUV_StorageScan_NTFS_Info info;
    std::string buffer = dir.path() + "/";
    auto r = Catch([&] { info.prepare(buffer, AXO_Object(AXO_None()), target); });
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.type, "ScanError");
    if (target.find('\0') == std::string::npos) {
      EXPECT_EQ(r.message, "Unsupported scan target " + target);
    }
    EXPECT_EQ(buffer, dir.path() + "/");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// 3. The file name: server, resource and the local start time; the in-memory mode leaves the
//    time out, so two scans of one target share the name.
TEST(DuvNtfsInfo, ScanFileNames) {
  XPK_Trace trace;
  DUV_StorageScan_NTFS_Info info;
  std::string buffer = "/work/agent/";
  info.prepare(buffer, AXO_Object(AXO_None()), "\\\\fs1\\data\\projects");
  const std::string stamp =
      duvtest::Shell("date -d @" + std::to_string(info.startTime) + " +%Y%m%d%H%M%S");
  EXPECT_EQ(buffer, "/work/agent/fs1_DATA~PROJECTS_" + stamp + ".fsi");

  EPA_InMemoryFile::setMemoryMode(true);
  std::string first = "w/", second = "w/";
  DUV_StorageScan_NTFS_Info a, b;
  a.prepare(first, AXO_Object(AXO_None()), "/data/x");
  b.prepare(second, AXO_Object(AXO_None()), "/data/x");
  EPA_InMemoryFile::setMemoryMode(false);
  EXPECT_EQ(first, "w/" + infoHost() + "_DATA~X.fsi");
  EXPECT_EQ(first, second);
}

// 4. Options: integers set flags, "nodacls" clears DACL reading, "dontscan" counts by presence,
//    "mounts" takes a list or a single value and files UNC items as mount points.
TEST(DuvNtfsInfo, Options) {
  XPK_Trace trace;
  {
    DUV_StorageScan_NTFS_Info info;
    info.readOptions(AXO_Object(AXO_None()));
    EXPECT_TRUE(info.dacls);
    EXPECT_FALSE(info.users);
    EXPECT_FALSE(info.dontscan);
    EXPECT_EQ(info.delay, 0);
    EXPECT_TRUE(info.mounts.isEmpty());
  }
  struct Case {
    int64_t nodacls;
    bool dacls;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{7, false}}) {
    DUV_StorageScan_NTFS_Info info;
    info.readOptions(Dict({{"nodacls", Int(c.nodacls)}}));
    EXPECT_EQ(info.dacls, c.dacls) << c.nodacls;
  }
  DUV_StorageScan_NTFS_Info info;
  AXO_Object mounts;
  AXO_List_New(mounts, 2);
  AXO_List_Append(mounts, Str("\\\\srv\\other"));
  AXO_List_Append(mounts, Str("/local/mnt"));
  info.readOptions(Dict({{"users", Int(1)}, {"delay", Int(3)}, {"dontscan", Str("")}, {"msdoc", Int(0)},
                         {"singlefsi", Int(1)}, {"linkstoauthor", Int(2)}, {"levels", Str("ignored")},
                         {"mounts", mounts}}));
  EXPECT_TRUE(info.users);
  EXPECT_EQ(info.delay, 3);
  EXPECT_TRUE(info.dontscan);
  EXPECT_EQ(info.dontscanName, "");
  EXPECT_FALSE(info.msdoc);
  EXPECT_TRUE(info.singlefsi);
  EXPECT_TRUE(info.linksToAuthor);
  EXPECT_EQ(AXO_List_Size(info.mounts), 2);
  AXO_Dictionary points(info.mountPoints);
  EXPECT_EQ(points.size(), 1);
  EXPECT_TRUE(points.hasKey(Str("//srv/other")));

  DUV_StorageScan_NTFS_Info single;
  single.readOptions(Dict({{"mounts", Str("//a/b")}, {"dontscan", Str("tmp")}}));
  EXPECT_EQ(AXO_List_Size(single.mounts), 1);
  EXPECT_EQ(single.dontscanName, "tmp");
}

TEST(DuvNtfsInfo, NonIntegerOptionsRaiseBeforeAFileExists) {
  qvtest::TempDir dir;
  for (const char* key : {"delay", "users", "nodacls", "streams"}) {
    SCOPED_TRACE(key);
    XPK_Trace trace;
    DUV_StorageScan_NTFS_Info info;
    std::string buffer = dir.path() + "/";
    auto r = Catch([&] { info.prepare(buffer, Dict({{key, Str("3")}}), "/data"); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.type, "AssertionError");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// 5. A UNC root listed in "vdrives" is a virtual drive with its list of names.
TEST(DuvNtfsInfo, VirtualDrives) {
  XPK_Trace trace;
  AXO_Object names;
  AXO_List_New(names, 1);
  AXO_List_Append(names, Str("alpha"));
  AXO_Globals::set("vdrives", Dict({{"//srv/share/v/", names}}));
  DUV_StorageScan_NTFS_Info info;
  info.resolveTarget("\\\\srv\\share\\v");
  EXPECT_TRUE(info.isVirtual);
  EXPECT_EQ(AXO_List_Size(info.virtualEntry), 1);
  DUV_StorageScan_NTFS_Info other;
  other.resolveTarget("\\\\srv\\share\\w");
  EXPECT_FALSE(other.isVirtual);
  AXO_Object removed;
  AXO_Globals::require().remove(removed, Str("vdrives"));
}

}  // namespace
