// tests/src/duv/duv_walk_pool_test.cpp — the walk's read-ahead on a pool of threads writes the
// rows the walk alone writes: a tree of 100k entries scanned with every pool size (QV_SCAN_THREADS)
// gives the same scan file, table by table and row by row, in smfdump's text form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "src/duv/duv_storagescan_ntfs.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/smf/smf_dump.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

//! 100k entries: 4,330 folders up to 12 levels deep (one of 9,000 entries, more than one folder's
//! read-ahead holds; one of 300 subfolders), files of a few sizes and of times spread over forty
//! years (the read-ahead's threads work out their local times), symbolic links, names that are
//! no UTF-8.
void poolMakeTree(const std::string& root, uint64_t seed) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  std::vector<std::string> folders{root};
  std::vector<int> depth{0};
  uint64_t state = seed;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 4000; ++i) {
    size_t parent = folders.size() - 1 - next() % std::min<size_t>(folders.size(), 40);
    while (depth[parent] >= 12) parent = next() % folders.size();
    const std::string path = folders[parent] + "/d" + std::to_string(i) + (i % 97 == 0 ? "\xff" : "");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    folders.push_back(path);
    depth.push_back(depth[parent] + 1);
  }
  // One folder with more subfolders than the threads queue to list ahead of the lister: the last
  // ones are listed by the lister alone; every tenth holds a folder and a file.
  for (int i = 0; i < 300; ++i) {
    const std::string path = folders[3] + "/w" + std::to_string(i);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    if (i % 10 != 0) continue;
    ASSERT_EQ(::mkdir((path + "/x").c_str(), 0755), 0) << path;
    const int fd = ::open((path + "/x/f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  const std::string data(4096, 'x');
  for (int i = 0; i < 96000; ++i) {
    const std::string& folder = i < 9000 ? folders[7] : folders[next() % folders.size()];
    const std::string path = folder + "/f" + std::to_string(i) + (i % 89 == 0 ? "\xc3\xa9" : "");
    if (i % 500 == 0) {
      ASSERT_EQ(::symlink(i % 1000 == 0 ? ".." : "nowhere", path.c_str()), 0) << path;
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const size_t bytes = next() % 4 == 0 ? next() % data.size() : 0;
    if (bytes != 0) {
      ASSERT_EQ(::write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
    }
    const time_t modified = static_cast<time_t>(631152000 + next() % 1262304000);  // 1990 to 2030
    const struct timespec times[2] = {{modified + static_cast<time_t>(next() % 20000000), 0}, {modified, 0}};
    ASSERT_EQ(::futimens(fd, times), 0) << path;
    ::close(fd);
  }
}

//! The scan file as smfdump prints it, without its name and the tables of the scan's times and
//! the volume's free space (Image, VolumeInfo): every table the walk writes.
std::string poolDump(const std::string& file) {
  SMF_Reader reader;
  reader.open(file);
  std::ostringstream text;
  SMF_DumpFile(reader, text);
  std::istringstream lines(text.str());
  std::string out, line;
  bool system = false;
  while (std::getline(lines, line)) {
    if (line.rfind("table '", 0) == 0)
      system = line.rfind("table 'Image'", 0) == 0 || line.rfind("table 'VolumeInfo'", 0) == 0;
    if (line.rfind("file '", 0) != 0 && !system) out += line + "\n";
  }
  return out;
}

class DuvWalkPool : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("QV_SCAN_THREADS");
    XPK_Testing_ResetProcessState();
  }
  qvtest::TempDir dir;
};

TEST_F(DuvWalkPool, EveryPoolSizeWritesTheRowsOfTheWalkAlone) {
  const std::string root = dir.path() + "/tree";
  poolMakeTree(root, 41);
  if (HasFatalFailure()) return;
  AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  // A zone with summer time: times on both sides of its changes.
  const char* savedZone = std::getenv("TZ");
  const std::string zoneBefore = savedZone != nullptr ? savedZone : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct ZoneBack {
    bool had;
    std::string zone;
    ~ZoneBack() {
      if (had) ::setenv("TZ", zone.c_str(), 1);
      else ::unsetenv("TZ");
      ::tzset();
    }
  } zoneBack{savedZone != nullptr, zoneBefore};
  std::string alone;
  // The first scan only reads what a scan reads once (a link's target sets its access time);
  // then "0" is the walk alone, 1 the lister alone, "" the machine's own pool size, and 12 (more
  // than the cores of most machines): readers that lose their core amid a folder the walk is done
  // with, readers that list folders ahead of the lister.
  int round = 0;
  for (const char* threads : {"0", "0", "1", "3", "", "12"}) {
    ++round;
    if (*threads != 0) ::setenv("QV_SCAN_THREADS", threads, 1);
    else ::unsetenv("QV_SCAN_THREADS");
    const std::string out = dir.path() + "/out" + std::to_string(round);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    std::string file = out + "/";
    const duvtest::Raised raised = duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(file, root, duvtest::Dict({{"users", duvtest::Int(1)}}));
    });
    ASSERT_FALSE(raised.raised) << threads << ": " << raised.type << " " << raised.message;
    if (round == 1) continue;
    const std::string dump = poolDump(file);
    if (alone.empty()) {
      alone = dump;
      // The dump holds every row: a file that lost rows would not match by accident. The 96
      // links to ".." are folders (Path rows, passed over); the other links are File rows.
      EXPECT_NE(alone.find("table 'File' rows=95934 "), std::string::npos) << alone.substr(0, 4000);
      EXPECT_NE(alone.find("table 'Path' rows=4426 "), std::string::npos);
      continue;
    }
    size_t at = 0;
    while (at < dump.size() && at < alone.size() && dump[at] == alone[at]) ++at;
    const size_t from = alone.rfind('\n', at) == std::string::npos ? 0 : alone.rfind('\n', at) + 1;
    EXPECT_TRUE(dump == alone) << "QV_SCAN_THREADS=" << threads << " differs from the walk alone at\n  "
                               << alone.substr(from, alone.find('\n', at) - from) << "\n  "
                               << dump.substr(from, dump.find('\n', at) - from);
  }
}

// A folder the walk passes over ("~snapshot", "dontscan") is listed ahead all the same, with its
// whole subtree: the walk drops more jobs than the window holds at once, while the lister waits
// for room. The scan still ends, with the rows of the folders beside the skipped ones. Run in a child, so that a
// hang fails the case instead of holding the test program.
TEST_F(DuvWalkPool, AFolderPassedOverWithAWideSubtreeDoesNotStopTheWalk) {
  const std::string root = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  for (const char* top : {"/~snapshot", "/skipped"}) {
    ASSERT_EQ(::mkdir((root + top).c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(::mkdir((root + top + "/s" + std::to_string(i)).c_str(), 0755), 0);
  }
  // Folders in any listing order around them, each with a file.
  for (int i = 0; i < 10; ++i) {
    const std::string folder = root + "/k" + std::to_string(i);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int fd = ::open((folder + "/f.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  const std::string out = dir.path() + "/out/";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  for (const char* threads : {"1", "3", "12"}) {
    SCOPED_TRACE(std::string("QV_SCAN_THREADS=") + threads);
    ::setenv("QV_SCAN_THREADS", threads, 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string file = out;
      const duvtest::Raised raised = duvtest::Catch([&] {
        DUV_StorageScan_NTFS scanner;
        scanner.scan(file, root,
                     duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"dontscan", AXO_String_New("skipped")}}));
      });
      const bool all = !raised.raised && duvtest::TableRows(file, "File").size() == 10;
      ::_exit(raised.raised ? 2 : all ? 0 : 3);
    }
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the scan did not end within 30 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the scan raised, 3: files of the folders beside the skipped ones are missing";
  }
}

}  // namespace
