// tests/xpl/xpk/xpk_shutdown_test.cpp — process shutdown functions and the working folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Covers the functions run at process shutdown and the choice of the working folder. Shutdown
// tests register countCall with an index as its argument, run the functions, and read from g_calls
// how often each was called. The fixture resets the process state and the counters, since both
// outlive a single test. The folder tests build small trees in a temporary directory and check
// which folder becomes current. The last test reaches shutdown through an overfull trace stack
// instead of a direct call.
std::atomic<int> g_calls[10];

void countCall(void* arg) {
  // The pointer carries a plain index and is never dereferenced, so a null argument means counter
  // 0.
  auto i = reinterpret_cast<intptr_t>(arg);
  g_calls[i].fetch_add(1);
}

class ShutdownFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    XPK_Testing_ResetProcessState();
    for (auto& c : g_calls) c.store(0);
  }
  // A test that ran shutdown leaves XPK_IsRunning false for the whole process; resetting here
  // keeps that from reaching tests outside the fixture.
  void TearDown() override { XPK_Testing_ResetProcessState(); }
};

TEST_F(ShutdownFunctions, EleventhRaisesAndLateOnesNeverRun) {
  // Each registration returns its slot number, 0 to 9, which matches the counter index passed
  // along.
  for (intptr_t i = 0; i < 10; ++i) EXPECT_EQ(XPK_AddShutdownFunction(countCall, reinterpret_cast<void*>(i)), i);
  try {
    // A null argument stands for counter 0, so if this eleventh entry were stored despite the
    // error, that counter would reach 2 below.
    XPK_AddShutdownFunction(countCall, nullptr);
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "SystemError");
    EXPECT_STREQ(e.getShow(), "Too many shutdown functions");
  }
  EXPECT_TRUE(XPK_IsRunning());
  XPK_RunShutdownFunctions();
  EXPECT_FALSE(XPK_IsRunning());
  for (auto& c : g_calls) EXPECT_EQ(c.load(), 1);
  // After the run the slots are free again, but what is added now is never called.
  EXPECT_EQ(XPK_AddShutdownFunction(countCall, reinterpret_cast<void*>(intptr_t{0})), 0);
  XPK_RunShutdownFunctions();
  EXPECT_EQ(g_calls[0].load(), 1);
}

TEST_F(ShutdownFunctions, RacingRunnersCallEachFunctionOnce) {
  for (int round = 0; round < 50; ++round) {
    XPK_Testing_ResetProcessState();
    for (auto& c : g_calls) c.store(0);
    for (intptr_t i = 0; i < 10; ++i) XPK_AddShutdownFunction(countCall, reinterpret_cast<void*>(i));
    std::atomic<bool> go{false};
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t)
      racers.emplace_back([&go] {
        // All four threads spin here until the flag is set, so that they enter the run as close
        // together as possible.
        while (!go.load()) {
        }
        XPK_RunShutdownFunctions();
      });
    go.store(true);
    for (auto& t : racers) t.join();
    // Read only after the joins, when every runner has returned. A count of 2 would mean two
    // runners took the same slot, 0 that one was lost.
    for (auto& c : g_calls) ASSERT_EQ(c.load(), 1) << "round " << round;
  }
}

TEST(WorkingFolder, ShortcutBesideTheExecutableWins) {
  qvtest::TempDir dir;
  std::filesystem::create_directory(dir.file("bin"));
  std::filesystem::create_directory(dir.file("work"));
  std::string exe = dir.file("bin/qvserver");
  std::ofstream(exe) << "x";
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end.
  std::string before = plat::currentDirectory();

  ASSERT_TRUE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  // Both sides are made canonical because the temporary path may itself contain links.
  EXPECT_EQ(std::filesystem::canonical(plat::currentDirectory()), std::filesystem::canonical(dir.file("bin")));

  std::filesystem::create_directory_symlink(dir.file("work"), exe + ".lnk");
  ASSERT_TRUE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  EXPECT_EQ(std::filesystem::canonical(plat::currentDirectory()), std::filesystem::canonical(dir.file("work")));

  // A shortcut that is no folder is ignored.
  std::filesystem::remove(exe + ".lnk");
  // This link points at nothing, so the choice falls back to the executable's own folder.
  std::filesystem::create_symlink(dir.file("missing"), exe + ".lnk");
  ASSERT_TRUE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  EXPECT_EQ(std::filesystem::canonical(plat::currentDirectory()), std::filesystem::canonical(dir.file("bin")));

  EXPECT_FALSE(XPK_SetWorkingDirectoryFor(std::string(600, 'a').c_str()));
  EXPECT_FALSE(XPK_SetWorkingDirectoryFor(""));
  plat::changeDirectory(before);
}

TEST(WorkingFolder, TheNamedFolderComesBeforeTheShortcut) {
  qvtest::TempDir dir;
  std::filesystem::create_directory(dir.file("bin"));
  std::filesystem::create_directory(dir.file("work"));
  std::filesystem::create_directory(dir.file("named"));
  std::string exe = dir.file("bin/qvserver");
  std::ofstream(exe) << "x";
  std::filesystem::create_directory_symlink(dir.file("work"), exe + ".lnk");
  std::string before = plat::currentDirectory();
  // At this point the variable, the shortcut and the executable's folder all offer a candidate,
  // and the variable must win.
  ASSERT_TRUE(plat::setEnv(kXpkWorkingFolderVariable, dir.file("named")));
  EXPECT_TRUE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  EXPECT_EQ(std::filesystem::canonical(plat::currentDirectory()), std::filesystem::canonical(dir.file("named")));
  // A named folder that does not exist is a failure, never a silent fall-back.
  ASSERT_TRUE(plat::setEnv(kXpkWorkingFolderVariable, dir.file("missing")));
  EXPECT_FALSE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  // Empty counts as unset.
  ASSERT_TRUE(plat::setEnv(kXpkWorkingFolderVariable, std::string()));
  EXPECT_TRUE(XPK_SetWorkingDirectoryFor(exe.c_str()));
  EXPECT_EQ(std::filesystem::canonical(plat::currentDirectory()), std::filesystem::canonical(dir.file("work")));
  plat::setEnv(kXpkWorkingFolderVariable, std::nullopt);
  plat::changeDirectory(before);
}

}  // namespace

namespace {
TEST_F(ShutdownFunctions, AFullTraceStackStopsTheProcess) {
  XPK_AddShutdownFunction(countCall, reinterpret_cast<void*>(intptr_t{3}));
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  const int limit = XPK_IsServer() ? kXpkTraceFrames : kXpkLaterTraceFrames;
  // Frames may already be open on this thread, so the final check compares with this depth and not
  // with zero.
  const int base = t->traceDepth();
  const int opens = limit + 5;
  for (int i = 0; i < opens; ++i) XPK_ThreadGlobal::pushTraceFrame();
  // Five pushes more than the limit leave the depth at limit - 1, while the shutdown function has
  // run just once.
  EXPECT_EQ(t->traceDepth(), limit - 1);
  EXPECT_FALSE(XPK_IsRunning());
  EXPECT_EQ(g_calls[3].load(), 1);
  if (!XPK_IsServer()) { EXPECT_TRUE(t->traceOverflowed()); }
  // As many pops as pushes must lead back to the starting depth, although some of the pushes did
  // not deepen the stack.
  for (int i = 0; i < opens; ++i) XPK_ThreadGlobal::popTraceFrame();
  EXPECT_EQ(t->traceDepth(), base);
}
}  // namespace
