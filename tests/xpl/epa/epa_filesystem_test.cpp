// tests/xpl/epa/epa_filesystem_test.cpp — the file-system service: path rules, free space
// against stat(1), temporary names, folders, listings, times, sizes and the in-memory file mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string fsRaised(const std::function<void()>& fn, std::string* type = nullptr) {
  try {
    fn();
  } catch (const XPK_Exception& e) {
    if (type != nullptr) *type = e.getType();
    char message[512];
    e.getMessage(message, sizeof message);
    return message;
  }
  return "(nothing raised)";
}

void fsWrite(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Output of a command (trailing newline removed).
std::string fsCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class EpaFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_LATER();  // the service of the agent and the remote scanner
    XPK_Testing_ResetProcessState();
    EPA_InMemoryFile::setMemoryMode(false);
    base = dir.path() + "/";
    EPA_FileSystem::setStartFolder(dir.path());
    EPA_FileSystem::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    EPA_FileSystem::lifecycle(false, nullptr, nullptr);
    EPA_FileSystem::setStartFolder("");
    EPA_InMemoryFile::setMemoryMode(false);
    XPK_Testing_ResetProcessState();
  }
  std::set<std::string> list(const std::string& folder, bool files, const std::string& pattern = "*") {
    std::set<std::string> names;
    EPA_FileSystemScan scan;
    EPA_FileSystem::openScan(scan, folder, files, pattern);
    for (; scan.isValid(); scan.next()) {
      EXPECT_EQ(scan.isDirectory(), !files);
      names.insert(scan.getName(false));
    }
    return names;
  }
  qvtest::TempDir dir;
  std::string base;
};

// 1. Path rules: absolute names start with "/", folders end with "/", the rest is the base's.
TEST_F(EpaFileSystem, PathRules) {
  EXPECT_EQ(EPA_FileSystem::impl().baseFolder(), base);
  const std::string y = "y";
  struct {
    const char* name;
    const std::string* sub;
    std::string expected;
  } const makePaths[] = {
      {"logs/a.txt", nullptr, base + "logs/a.txt"},
      {"x", &y, base + "x/y"},
      {"/srv/share/f", nullptr, "/srv/share/f"},
      {"a//b", nullptr, base + "a//b"},  // a double separator inside is no absolute name
      {"C:\\x", nullptr, base + "C:\\x"},
  };
  for (const auto& c : makePaths) EXPECT_EQ(EPA_FileSystem::makePath(c.name, c.sub), c.expected) << c.name;
  struct {
    const char* path;
    std::string expected;
  } const pathNames[] = {{"", base}, {"data", base + "data/"}, {"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}};
  for (const auto& c : pathNames) EXPECT_EQ(EPA_FileSystem::getPathName(c.path), c.expected) << c.path;
}

// 2. Free space is the volume's free blocks (stat -f %f times the block size %S), as for the
//    base folder, a path below it and a relative name; a missing path gives 0.
TEST_F(EpaFileSystem, FreeSpaceMatchesStat) {
  std::filesystem::create_directory(base + "sub");
  const std::string figures = fsCommand("stat -f -c '%f %S' '" + dir.path() + "'");
  long long blocks = 0, blockSize = 0;
  ASSERT_EQ(std::sscanf(figures.c_str(), "%lld %lld", &blocks, &blockSize), 2) << figures;
  const int64_t expected = blocks * blockSize;
  const std::string sub = base + "sub", relative = "sub";
  for (const std::string* path : {static_cast<const std::string*>(nullptr), &sub, &relative}) {
    const int64_t got = EPA_FileSystem::getFreeSpace(path);
    // Other programs write to the same volume meanwhile.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 256.0 * 1048576) << (path ? *path : "base");
  }
  const std::string missing = base + "no/such/folder";
  EXPECT_EQ(EPA_FileSystem::getFreeSpace(&missing), 0);
}

// 3. Temporary names count up from R0000000.TMP and are created at once (mode 0600); a name
//    that is taken, even by a link, is passed over and the link's target is never created.
TEST_F(EpaFileSystem, TemporaryNames) {
  const std::string first = EPA_FileSystem::tempFileName();
  const std::string second = EPA_FileSystem::tempFileName();
  EXPECT_EQ(first, base + "R0000000.TMP");
  EXPECT_EQ(second, base + "R0000001.TMP");
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  fsWrite(base + "R0000002.TMP", "taken");
  ASSERT_EQ(::symlink((base + "target").c_str(), (base + "R0000003.TMP").c_str()), 0);
  EXPECT_EQ(EPA_FileSystem::tempFileName(), base + "R0000004.TMP");
  EXPECT_FALSE(std::filesystem::exists(base + "target"));
  std::ifstream kept(base + "R0000002.TMP");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "taken");
}

// 4. mkdir stops at the first empty part, accepts existing folders and raises other failures.
TEST_F(EpaFileSystem, MakeFolders) {
  const std::string a = "a", empty, c = "c";
  EXPECT_EQ(EPA_FileSystem::mkdir(dir.path(), &a, &empty, &c), base + "a/");
  EXPECT_TRUE(std::filesystem::is_directory(base + "a"));
  EXPECT_FALSE(std::filesystem::exists(base + "a/c"));
  EXPECT_FALSE(std::filesystem::exists(base + "c"));
  EXPECT_EQ(EPA_FileSystem::mkdir(dir.path(), &a, &empty, &c), base + "a/");
  EXPECT_EQ(EPA_FileSystem::mkdir(base, &a, &c), base + "a/c/");
  fsWrite(base + "file", "x");
  const std::string below = "under";
  std::string type;
  const std::string message = fsRaised([&] { EPA_FileSystem::mkdir(base + "file", &below); }, &type);
  EXPECT_EQ(type, "RuntimeError");
  EXPECT_EQ(message.rfind("CreateDirectory [Errno 3]", 0), 0u) << message;
}

// 5. Listings answer files or folders, never "." and ".."; a sub-listing follows an entry; a
//    missing folder lists nothing and its accessors raise.
TEST_F(EpaFileSystem, Listings) {
  fsWrite(base + "f1.txt", "12345");
  fsWrite(base + "f2.log", "");
  fsWrite(base + ".hidden", "h");
  std::filesystem::create_directory(base + "d1");
  std::filesystem::create_directory(base + "d2");
  fsWrite(base + "d1/inner.txt", "abc");
  EXPECT_EQ(list(dir.path(), true), (std::set<std::string>{".hidden", "f1.txt", "f2.log"}));
  EXPECT_EQ(list(base, false), (std::set<std::string>{"d1", "d2"}));
  EXPECT_EQ(list(base, true, "*.txt"), (std::set<std::string>{"f1.txt"}));
  EPA_FileSystemScan scan;
  EPA_FileSystem::openScan(scan, base, true, "f1*");
  ASSERT_TRUE(scan.isValid());
  EXPECT_EQ(scan.getName(true), base + "f1.txt");
  EXPECT_EQ(scan.getSize(), 5u);
  EPA_FileSystemScan folders, inner;
  EPA_FileSystem::openScan(folders, base, false, "d1");
  ASSERT_TRUE(folders.isValid());
  EPA_FileSystem::openSubScan(inner, folders, true, "*");
  ASSERT_TRUE(inner.isValid());
  EXPECT_EQ(inner.getName(true), base + "d1/inner.txt");
  inner.next();
  EXPECT_FALSE(inner.isValid());
  inner.next();  // past the end: nothing

  EPA_FileSystemScan missing;
  EPA_FileSystem::openScan(missing, base + "nothing", true, "*");
  EXPECT_FALSE(missing.isValid());
  const std::string invalid = "Attempt to access file system attributes on invalid entry";
  EXPECT_EQ(fsRaised([&] { missing.isDirectory(); }), invalid);
  EXPECT_EQ(fsRaised([&] { missing.getName(true); }), invalid);
  EXPECT_EQ(fsRaised([&] { missing.getSize(); }), invalid);
  EXPECT_EQ(fsRaised([&] { missing.getModified(); }), invalid);
  // During shutdown a listing no longer advances.
  EPA_FileSystemScan running;
  EPA_FileSystem::openScan(running, base, true, "*");
  XPK_RunShutdownFunctions();
  std::string type;
  fsRaised([&] { running.next(); }, &type);
  EXPECT_EQ(type, "AssertionError");
}

// 6. Times are seconds in 64 bits (beyond 2106 too); sizes beyond 4 GiB; existence.
TEST_F(EpaFileSystem, TimesSizesAndExistence) {
  const std::string path = base + "late.bin";
  fsWrite(path, "x");
  const int64_t late = 5000000000;  // in 2128
  struct timeval times[2] = {{late, 0}, {late, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  EXPECT_EQ(EPA_FileSystem::getModified(path), late);
  EPA_FileSystemScan scan;
  EPA_FileSystem::openScan(scan, base, true, "late.bin");
  ASSERT_TRUE(scan.isValid());
  EXPECT_EQ(scan.getModified(), late);
  EXPECT_EQ(scan.getAccessed(), late);
  ASSERT_EQ(::truncate(path.c_str(), int64_t{5} << 30), 0);  // sparse
  EPA_FileSystem::openScan(scan, base, true, "late.bin");
  EXPECT_EQ(scan.getSize(), 5368709120u);
  EXPECT_TRUE(EPA_FileSystem::exists(path));
  EXPECT_TRUE(EPA_FileSystem::exists(dir.path()));
  EXPECT_FALSE(EPA_FileSystem::exists(base + "missing"));
  EXPECT_EQ(fsRaised([&] { EPA_FileSystem::getModified(base + "missing"); }), "stat failed on " + base + "missing");
}

// 7. rename, unlink and rmdir answer whether they did it.
TEST_F(EpaFileSystem, ChangesAnswerSuccess) {
  fsWrite(base + "a", "1");
  EXPECT_TRUE(EPA_FileSystem::rename(base + "a", base + "b"));
  EXPECT_FALSE(EPA_FileSystem::rename(base + "a", base + "c"));
  fsWrite(base + "c", "2");
  EXPECT_FALSE(EPA_FileSystem::rename(base + "b", base + "c"));  // never replaces
  EXPECT_TRUE(EPA_FileSystem::unlinkString(EPA_StringBuffer((base + "b").c_str())));
  EXPECT_FALSE(EPA_FileSystem::unlink(base + "b"));
  std::filesystem::create_directory(base + "full");
  fsWrite(base + "full/x", "");
  EXPECT_FALSE(EPA_FileSystem::rmdir(base + "full"));
  EXPECT_FALSE(EPA_FileSystem::rmdir(base + "c"));
  EXPECT_FALSE(EPA_FileSystem::rmdir(base + "none"));
  std::filesystem::create_directory(base + "empty");
  EXPECT_TRUE(EPA_FileSystem::rmdir(base + "empty"));
  EXPECT_FALSE(std::filesystem::exists(base + "empty"));
}

// 8. In-memory file mode: listings are empty; unlink removes the memory file, not a disk file.
TEST_F(EpaFileSystem, InMemoryMode) {
  fsWrite(base + "scan.fsi", "disk");
  EPA_InMemoryFile::setMemoryMode(true);
  EXPECT_TRUE(list(base, true).empty());
  EPA_FileSystemScan folders, inner;
  EPA_FileSystem::openScan(folders, base, false, "*");
  EXPECT_FALSE(folders.isValid());
  const std::string name = base + "scan.fsi";
  EPA_InMemoryFile::create(name)->unlock();
  EXPECT_EQ(EPA_InMemoryFile::fileCount(), 1);
  EXPECT_TRUE(EPA_FileSystem::unlink(name));
  EXPECT_EQ(EPA_InMemoryFile::fileCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_FALSE(EPA_FileSystem::unlink(name));
  std::shared_ptr<EPA_InMemoryFile> open = EPA_InMemoryFile::create(name);
  std::string type;
  fsRaised([&] { EPA_FileSystem::unlink(name); }, &type);
  EXPECT_EQ(type, "IOError");
  open->unlock();
  EXPECT_TRUE(EPA_FileSystem::unlink(name));
}

// 9. Without the service every operation is a development error, not a crash; the base folder
//    defaults to the executable's.
TEST_F(EpaFileSystem, BeforeStartAndDefaultBase) {
  EPA_FileSystem::lifecycle(false, nullptr, nullptr);
  EXPECT_FALSE(EPA_FileSystem::isStarted());
  std::string type;
  fsRaised([] { EPA_FileSystem::exists("/"); }, &type);
  EXPECT_EQ(type, "AssertionError");
  EPA_FileSystem::setStartFolder("");
  EPA_FileSystem::lifecycle(true, nullptr, nullptr);
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string exePath = exe;
  EXPECT_EQ(EPA_FileSystem::impl().baseFolder(), exePath.substr(0, exePath.rfind('/') + 1));
}

}  // namespace
