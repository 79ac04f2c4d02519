// tests/src/duv/duv_walk_root_test.cpp — scans whose root is the root of a file system: "/" and
// a mount point are walked as any folder is, the root's own security read from the root itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "src/duv/duv_storagescan_ntfs.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string rootRead(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Where a folder's own security is read: the walk's path without its final separator, except
// that a file system's root stays itself (trimmed, "/" would be "", which names no file).
TEST(DuvWalkRoot, TheSecurityOfARootIsReadFromTheRoot) {
  const struct {
    const char* folder;
    const char* want;
  } cases[] = {
      {"/", "/"},                      // the root of this computer (the remote scanner's C$ here)
      {"/mnt/x/", "/mnt/x"},           // a mount point
      {"/srv/data/", "/srv/data"},     // a folder
      {"//srv/share/", "//srv/share"}, // a share
      {"//srv/share/d/", "//srv/share/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(DUV_StorageScan_NTFS::securityPath(c.folder), c.want) << c.folder;
}

// A whole scan of "/" and of a mount point, with permissions on: in a child with a mount
// namespace of its own, a folder of the test bound onto itself is a mount point; scanned by its
// path, then made the child's root and scanned as "/". The files go to the folder, which the
// parent reads.
TEST(DuvWalkRoot, SlashAndAMountPointScanAsFolders) {
  qvtest::TempDir dir;
  const std::string top = dir.path() + "/top";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/out/mount").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/out/slash").c_str(), 0755), 0);
  std::ofstream(top + "/a.txt") << "abc";
  std::ofstream(top + "/sub/b.txt") << "defg";
  AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  const std::string note = dir.path() + "/note.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened before the chroot: the note is written from inside it too.
    const int noteFd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto leave = [&](int code, const std::string& text) {
      if (noteFd >= 0 && ::write(noteFd, text.data(), text.size()) < 0) code = 4;
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) leave(77, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      leave(77, std::string("making the mounts private: ") + std::strerror(errno));
    if (::mount(top.c_str(), top.c_str(), nullptr, MS_BIND, nullptr) != 0)
      leave(77, std::string("bind mount: ") + std::strerror(errno));
    // The volume's details come from /proc; a mount root below the scan root is passed over.
    if (::mkdir((top + "/proc").c_str(), 0555) != 0 ||
        ::mount("/proc", (top + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      leave(77, std::string("binding /proc into the new root: ") + std::strerror(errno));
    auto scan = [&](const std::string& into, const std::string& target) {
      std::string file = into;
      const duvtest::Raised raised = duvtest::Catch([&] {
        DUV_StorageScan_NTFS scanner;
        scanner.scan(file, target, duvtest::Dict({}));
      });
      if (raised.raised) leave(2, target + ": " + raised.type + " " + raised.message);
    };
    scan(top + "/out/mount/", top + "/");
    if (::chroot(top.c_str()) != 0 || ::chdir("/") != 0) leave(77, std::string("chroot: ") + std::strerror(errno));
    scan("/out/slash/", "/");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here: " << rootRead(note);
  ASSERT_EQ(WEXITSTATUS(status), 0) << rootRead(note);
  for (const char* kind : {"mount", "slash"}) {
    SCOPED_TRACE(kind);
    const std::string file = duvtest::Shell("ls '" + top + "/out/" + kind + "'/*.fsi");
    ASSERT_FALSE(file.empty());
    std::map<std::string, std::string> image;
    for (duvtest::Row& r : duvtest::TableRows(file, "Image")) image[r["Key"]] = r["Value"];
    EXPECT_EQ(image.count("TStop"), 1u);
    EXPECT_EQ(image.count("xType"), 0u) << image["xDecode"];
    EXPECT_TRUE(duvtest::TableRows(file, "Error").empty());
    std::map<std::string, duvtest::Row> paths;
    for (duvtest::Row& r : duvtest::TableRows(file, "Path")) paths[r["Name"]] = r;
    ASSERT_EQ(paths.count("sub"), 1u);
    EXPECT_EQ(paths["sub"]["Parent"], "1");
    std::map<std::string, std::string> folderOf;
    for (duvtest::Row& r : duvtest::TableRows(file, "File")) folderOf[r["Name"]] = r["PathNumber"];
    EXPECT_EQ(folderOf["a.txt"], "1");
    EXPECT_EQ(folderOf["b.txt"], paths["sub"]["Number"]);
    // The mount root below the root keeps its Path row and nothing below it is written (the
    // read-ahead does not open it either).
    ASSERT_EQ(paths.count("proc"), 1u);
    for (const auto& [name, row] : paths) EXPECT_NE(row.at("Parent"), paths["proc"]["Number"]) << name;
    for (const auto& [name, number] : folderOf) EXPECT_NE(number, paths["proc"]["Number"]) << name;
    // The root's own permissions, read from the root.
    std::set<std::string> dacls;
    for (duvtest::Row& r : duvtest::TableRows(file, "PathDACL")) dacls.insert(r["Path"]);
    EXPECT_EQ(dacls.count("1"), 1u);
  }
  // The second scan names the root as the resource.
  EXPECT_NE(duvtest::Shell("ls '" + top + "/out/slash'").find("_ROOT_"), std::string::npos);
}

// Single-file mode follows the volumes mounted below the root and no other mount. In a child
// with a private mount namespace the root is an ext4 volume of the test's own (a loop device,
// wherever /tmp lies); below it a proc, a sysfs, a tmpfs and a second ext4 volume. Only the
// second volume is walked; the other mount roots keep their Path rows with nothing below them,
// "junctions" (which lets folder links be followed) or not.
TEST(DuvWalkRoot, SingleFileModeEntersVolumesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
  qvtest::TempDir dir;
  const std::string top = dir.file("root"), out = dir.file("out");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  const std::string note = dir.file("note.txt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto leave = [&](int code, const std::string& text) {
      std::ofstream(note) << text;
      ::_exit(code);
    };
    if (const std::string why = qvtest::privateMountNamespace(); !why.empty()) leave(77, why);
    if (const std::string why = qvtest::mountExt4Volume(dir.file("root.img"), top, 24); !why.empty())
      leave(77, "the root volume: " + why);
    for (const char* d : {"proc", "sys", "tmp", "vol"})
      if (::mkdir((top + "/" + d).c_str(), 0755) != 0) leave(2, std::string("mkdir ") + d + ": " + std::strerror(errno));
    std::ofstream(top + "/top.txt") << "top";
    if (::mount("proc", (top + "/proc").c_str(), "proc", 0, nullptr) != 0)
      leave(77, std::string("mounting a proc: ") + std::strerror(errno));
    if (::mount("sysfs", (top + "/sys").c_str(), "sysfs", 0, nullptr) != 0)
      leave(77, std::string("mounting a sysfs: ") + std::strerror(errno));
    if (::mount("qvtmp", (top + "/tmp").c_str(), "tmpfs", 0, "size=1m") != 0)
      leave(77, std::string("mounting a tmpfs: ") + std::strerror(errno));
    std::ofstream(top + "/tmp/t.txt") << "in memory";
    if (const std::string why = qvtest::mountExt4Volume(dir.file("vol.img"), top + "/vol", 16); !why.empty())
      leave(77, "the second volume: " + why);
    if (::mkdir((top + "/vol/sub").c_str(), 0755) != 0) leave(2, "mkdir vol/sub");
    std::ofstream(top + "/vol/in.txt") << "inside";
    std::ofstream(top + "/vol/sub/deep.txt") << "deeper";
    int n = 0;
    for (const AXO_Object& options :
         {duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"singlefsi", duvtest::Int(1)}}),
          duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"singlefsi", duvtest::Int(1)}, {"junctions", duvtest::Int(1)}})}) {
      const std::string into = out + "/" + std::to_string(++n);
      if (::mkdir(into.c_str(), 0755) != 0) leave(2, "mkdir " + into);
      std::string file = into + "/";
      const duvtest::Raised raised = duvtest::Catch([&] {
        DUV_StorageScan_NTFS scanner;
        scanner.scan(file, top + "/", options);
      });
      if (raised.raised) leave(2, raised.type + " " + raised.message);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << rootRead(note);
  ASSERT_EQ(WEXITSTATUS(status), 0) << rootRead(note);
  for (const char* run : {"1", "2"}) {
    SCOPED_TRACE(run == std::string("1") ? "single-file mode" : "single-file mode and junctions");
    const std::string file = duvtest::Shell("ls '" + out + "/" + run + "'/*.fsi");
    ASSERT_FALSE(file.empty());
    std::map<std::string, std::string> image;
    for (duvtest::Row& r : duvtest::TableRows(file, "Image")) image[r["Key"]] = r["Value"];
    EXPECT_EQ(image.count("TStop"), 1u);
    EXPECT_EQ(image.count("xType"), 0u) << image["xDecode"];
    // The two volumes, nothing else; the scan's size is theirs alone.
    std::vector<std::string> mounts;
    int64_t blocks = 0;
    for (duvtest::Row& r : duvtest::TableRows(file, "Mount")) {
      mounts.push_back(r["Name"]);
      blocks += std::stoll(r["Blocks"]);
    }
    EXPECT_EQ(mounts, (std::vector<std::string>{top + "/", top + "/vol/"}));
    std::map<std::string, std::string> volume;
    for (duvtest::Row& r : duvtest::TableRows(file, "VolumeInfo")) volume[r["Name"]] = r["Value"];
    EXPECT_EQ(volume["Volume Size"], std::to_string(blocks));
    std::map<std::string, duvtest::Row> paths;
    for (duvtest::Row& r : duvtest::TableRows(file, "Path")) paths[r["Name"]] = r;
    for (const char* d : {"proc", "sys", "tmp", "vol"}) {
      ASSERT_EQ(paths.count(d), 1u) << d;
      EXPECT_EQ(paths[d]["Parent"], "1") << d;
    }
    ASSERT_EQ(paths.count("sub"), 1u);
    EXPECT_EQ(paths["sub"]["Parent"], paths["vol"]["Number"]);
    std::set<std::string> passedOver;
    for (const char* d : {"proc", "sys", "tmp"}) passedOver.insert(paths[d]["Number"]);
    for (const auto& [name, row] : paths) EXPECT_EQ(passedOver.count(row.at("Parent")), 0u) << name;
    std::map<std::string, std::string> folderOf;
    for (duvtest::Row& r : duvtest::TableRows(file, "File")) folderOf[r["Name"]] = r["PathNumber"];
    EXPECT_EQ(folderOf, (std::map<std::string, std::string>{
                            {"top.txt", "1"}, {"in.txt", paths["vol"]["Number"]}, {"deep.txt", paths["sub"]["Number"]}}));
  }
}
