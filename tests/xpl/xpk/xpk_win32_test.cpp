// tests/xpl/xpk/xpk_win32_test.cpp — faults as exceptions, failed calls, crash dumps, reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>
#include <csignal>

#include "tests/support/qv_test.h"
#include "xpl/platform/plat_fault.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_crashdump.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

// Volatile all the way, so that the compiler can neither see the null nor drop the access.
volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

__attribute__((noinline, no_sanitize("undefined"))) void readNull() { g_sink = *g_null; }
__attribute__((noinline, no_sanitize("undefined"))) void writeNull() { *g_null = 1; }
__attribute__((noinline, no_sanitize("undefined"))) void divideByZero(int x) { g_sink = x / g_zero; }
__attribute__((noinline)) XPK_Exception raisePlain() {
  XPK_Exception e("t", 1, "RuntimeError", "", "no fault");
  g_sink = g_sink + 1;  // a call that is not the function's last: its return address lies inside
  return e;
}

struct Caught {
  std::string type;
  std::string message;
  std::string dumpFile;
  bool raised = false;
};

// Runs `fault` on a thread with a record and returns what it raised.
template <typename F>
Caught faultOnThread(F fault) {
  Caught c;
  std::thread t([&] {
    auto record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
    try {
      fault();
    } catch (const XPK_Exception& e) {
      c.raised = true;
      c.type = e.getType();
      c.message = e.getShow();
      const char* d = e.findString("dmp_file");
      c.dumpFile = d != nullptr ? d : "(none)";
    }
  });
  t.join();
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Faults, NullReadRaisesAccessViolationAndTheProcessGoesOn) {
  Caught c = faultOnThread([] { readNull(); });
  ASSERT_TRUE(c.raised);
  EXPECT_EQ(c.type, "ACCESS_VIOLATION");
  EXPECT_TRUE(std::regex_match(c.message, std::regex("Exception \\(0xC0000005\\) at address 0x[0-9A-F]{8,16}\\. "
                                                     "Unable to read location: 0x00000000")))
      << c.message;
  {
    // Every edition writes its dump.
    ASSERT_FALSE(c.dumpFile.empty());
    std::string dump = slurp(c.dumpFile);
    EXPECT_EQ(dump.rfind("QVDUMP 1\n", 0), 0u);
    EXPECT_NE(dump.find("signal: 11 SIGSEGV"), std::string::npos);
    EXPECT_NE(dump.find("exception: 0xC0000005"), std::string::npos);
    EXPECT_NE(dump.find("\nend\n"), std::string::npos);
    std::filesystem::remove(c.dumpFile);
  }
  // The same thread, and any later one, still translates.
  Caught again = faultOnThread([] {
    try {
      readNull();
    } catch (const XPK_Exception&) {
    }
    writeNull();
  });
  EXPECT_EQ(again.type, "ACCESS_VIOLATION");
  EXPECT_NE(again.message.find("Unable to write location: 0x00000000"), std::string::npos) << again.message;
  std::filesystem::remove(again.dumpFile);
}

// The later revision keeps the fault's stack (the return addresses the dump's backtrace lists);
// the faulting function is among them. Exceptions raised by code keep none.
TEST(Faults, AFaultKeepsItsStackWordsInTheLaterRevision) {
  int words = -1;
  bool faultingFrameSeen = false;
  std::thread t([&] {
    auto record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
    try {
      readNull();
    } catch (const XPK_Exception& e) {
      words = e.stackWordCount();
      const uint64_t start = reinterpret_cast<uintptr_t>(&readNull);
      for (int i = 0; i < words; ++i)
        if (e.stackWord(i) >= start && e.stackWord(i) < start + 512) faultingFrameSeen = true;
    }
  });
  t.join();
  if (XPK_IsServer()) {
    EXPECT_EQ(words, 0);
  } else {
    EXPECT_GT(words, 0);
    EXPECT_LE(words, kXpkExceptionStackWords);
    EXPECT_TRUE(faultingFrameSeen);
  }
  // Raised by code, not a fault: the later revision keeps the return addresses of the raising
  // calls, the raising function's among them.
  const XPK_Exception plain = raisePlain();
  if (XPK_IsServer()) {
    EXPECT_EQ(plain.stackWordCount(), 0);
  } else {
    EXPECT_GT(plain.stackWordCount(), 0);
    const uint64_t start = reinterpret_cast<uintptr_t>(&raisePlain);
    bool raiserSeen = false;
    for (int i = 0; i < plain.stackWordCount(); ++i)
      if (plain.stackWord(i) >= start && plain.stackWord(i) < start + 512) raiserSeen = true;
    EXPECT_TRUE(raiserSeen);
  }
  // A failed allocation stays lean: no words.
  XPK_Exception memory("t", 1, "MemoryError", "", "no room");
  EXPECT_EQ(memory.stackWordCount(), 0);
}

TEST(Faults, IntegerDivisionByZero) {
  Caught c = faultOnThread([] { divideByZero(7); });
  ASSERT_TRUE(c.raised);
  EXPECT_EQ(c.type, "INT_DIVIDE_BY_ZERO");
  EXPECT_TRUE(std::regex_match(c.message, std::regex("Exception \\(0xC0000094\\) at address 0x[0-9A-F]{8,16}\\.")))
      << c.message;
  std::filesystem::remove(c.dumpFile);
}

TEST(Faults, TracedValuesTravelWithTheFault) {
  Caught c = faultOnThread([] {
    XPK_Trace t;
    XPK_ThreadGlobal::traceString("phase", "scan");
    try {
      readNull();
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.findString("phase"), "scan");
      EXPECT_EQ(e.getLine(), 0);
      throw;
    }
  });
  EXPECT_EQ(c.type, "ACCESS_VIOLATION");
  std::filesystem::remove(c.dumpFile);
}

TEST(Faults, NamesOfTheCodes) {
  EXPECT_STREQ(XPK_SEHName(0xC0000005u), "ACCESS_VIOLATION");
  EXPECT_STREQ(XPK_SEHName(0xC00000FDu), "STACK_OVERFLOW");
  EXPECT_STREQ(XPK_SEHName(0x80000001u), "GUARD_PAGE");
  EXPECT_STREQ(XPK_SEHName(0x12345678u), "UnknownSEH");
  try {
    XPK_TranslateSEH(0x12345678u, nullptr);
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "UnknownSEH");
    EXPECT_STREQ(e.getShow(), "Unknown exception.");
    std::filesystem::remove(e.findString("dmp_file"));
  }
}

TEST(CrashDump, MarkerFilesChooseTheKind) {
  struct Case {
    std::vector<std::string> files;
    uint32_t type;
  } cases[] = {
      {{}, 0},
      {{"dbghelp_dump=2.txt", "dbghelp_dump=4.txt"}, 6},
      {{"dbghelp_dump=ALL.txt"}, 0x26},
      {{"dbghelp_dump=All.txt", "dbghelp_dump=1.txt"}, 0x27},
      {{"dbghelp_dump=8.txt", "dbghelp_dump=16.log", "other=32.txt", "dbghelp_dump=x.txt"}, 8},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    for (const auto& f : c.files) std::ofstream(dir.file(f)) << "";
    EXPECT_EQ(XPK_CrashDump::dumpTypeIn(dir.path().c_str()), c.type) << c.files.size();
  }
}

TEST(CrashDump, NamedAfterTheExecutableTheTimeTheProcessTheThreadAndTheEvent) {
  XPK_CrashDump one;
  XPK_CrashDump two;
  const std::string path = one.path();
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/xpk_tests_-?[0-9]+_[0-9]+_[0-9]+_[0-9]+\\.dmp"))) << path;
  EXPECT_NE(path, std::string(two.path()));  // two events in the same second
}

TEST(Win32Errors, CodeZeroDoesNotRaise) { EXPECT_NO_THROW(XPK_ThrowWin32Error(0, "CreateDirectory")); }

TEST(Win32Errors, RaisesWithTheSystemText) {
  try {
    XPK_ThrowWin32Error(2, "CreateDirectory");
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "RuntimeError");
    EXPECT_STREQ(e.getList(), "errno,decode");
    int64_t code = 0;
    ASSERT_TRUE(e.findNumber("errno", &code));
    EXPECT_EQ(code, 2);
    EXPECT_STREQ(e.findString("api"), "CreateDirectory");
    EXPECT_STREQ(e.findString("decode"), "No such file or directory");
    EXPECT_EQ(e.describe(), XPK_IsServer() ? "CreateDirectory (2) No such file or directory"
                                           : "CreateDirectory [Errno 2] No such file or directory");
  }
}

TEST(Win32Errors, UnknownCodeHasNoMessage) {
  std::string text;
  XPK_FormatSystemMessage(text, 0x7654321u);
  EXPECT_EQ(text, "FormatMessage Failed");
  try {
    XPK_ThrowWin32Error(0x7654321u, "ReadFile");
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.findString("decode"), "FormatMessage Failed");
  }
}

TEST(Win32Errors, LastErrorIfFailed) {
  EXPECT_NO_THROW(XPK_ThrowLastErrorIf(false, "SetEnvironmentVariable"));
  errno = EACCES;
  try {
    XPK_ThrowLastErrorIf(true, "SetEnvironmentVariable");
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    int64_t code = 0;
    ASSERT_TRUE(e.findNumber("errno", &code));
    EXPECT_EQ(code, 5);
  }
}

TEST(Win32Errors, ApiFailureNamesTheRecordedCall) {
  QV_REQUIRE_LATER();
  XPK_SetApiCall("duv/scan.cpp", 42, "NWScanObject");
  XPK_SetApiResult(-7);
  try {
    XPK_RaiseApiFailure();
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "APIFailure");
    EXPECT_EQ(e.getLine(), 42);
    char msg[256];
    e.getMessage(msg, sizeof msg);
    EXPECT_STREQ(msg, "NWScanObject failed with return code ( -7 )");
  }
  EXPECT_EQ(XPK_ThreadGlobal::current()->apiCall.api, nullptr);
}

TEST(Win32Errors, CheckCallReportsFunctionAndNumber) {
  QV_REQUIRE_LATER();
  errno = ENOENT;
  try {
    EPA_CheckWin32Call(true, "CreateThread");
    FAIL() << "no error";
  } catch (const XPK_Exception& e) {
    char msg[256];
    e.getMessage(msg, sizeof msg);
    EXPECT_STREQ(msg, "CreateThread failed with error number 2\nNo such file or directory");
  }
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    XPK_SetReportFilePath(dir.file("error.log"));
    XPK_SetReportToFile(true);
  }
  void TearDown() override {
    XPK_SetReportToFile(false);
    XPK_SetReportFilePath("error.log");
  }
  qvtest::TempDir dir;
};

TEST_F(Report, AppendsCaptionAndTextToTheReportFile) {
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("name", "x.cfg");
  XPK_Exception e("src/agent/config.cpp", 17, "IOError", "name",
                  XPK_EditionText("Cannot read $name", "Cannot read %(name)s"));
  XPK_Exception::report(e);
  XPK_Exception::report(e);
  EXPECT_EQ(slurp(dir.file("error.log")),
            "IOError, config.cpp, 17\nCannot read x.cfg\n\nIOError, config.cpp, 17\nCannot read x.cfg\n\n");
}

TEST_F(Report, SystemExitIsNeverShown) {
  XPK_Exception e("x.cpp", 1, "SystemExit", "", "bye");
  XPK_Exception::report(e);
  EXPECT_FALSE(std::filesystem::exists(dir.file("error.log")));
}

TEST_F(Report, CaptionWithoutSourceIsTheTypeAlone) {
  XPK_Exception e("", 0, "ACCESS_VIOLATION", "", "Exception (0xC0000005)");
  std::string text, caption;
  XPK_ReportTexts(e, text, caption);
  EXPECT_EQ(caption, "ACCESS_VIOLATION");
  EXPECT_EQ(text, "Exception (0xC0000005)");
}

// ---- Dumps: where, how many, what they hold ------------------------------------------------------

std::vector<std::string> dumpsIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".dmp") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the dump folder at a fresh folder for one test, and back afterwards.
struct DumpFolder {
  qvtest::TempDir dir;
  DumpFolder() { XPK_CrashDump::setFolder(dir.path().c_str()); }
  ~DumpFolder() {
    XPK_CrashDump::setFolder("");
    XPK_CrashDump::setMaxKept(kXpkDumpsKeptDefault);
  }
};

// Runs the test with `folder` as the working folder (markers are read there).
struct InFolder {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InFolder(const std::string& folder) { std::filesystem::current_path(folder); }
  ~InFolder() { std::filesystem::current_path(old); }
};

TEST(CrashDump, TwoThreadsFaultingAtOnceGiveTwoDumps) {
  QV_REQUIRE_SERVER();
  DumpFolder folder;
  std::atomic<int> ready{0};
  std::string files[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      XPK_ThreadGlobal record(false, nullptr);
      ++ready;
      while (ready.load() < 2) {
      }
      try {
        readNull();
      } catch (const XPK_Exception& e) {
        const char* d = e.findString("dmp_file");
        files[i] = d != nullptr ? d : "";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(dumpsIn(folder.dir.path()).size(), 2u);
  for (const auto& f : files) EXPECT_NE(slurp(f).find("\nend\n"), std::string::npos) << f;
}

TEST(CrashDump, OnlyTheSetNumberIsKept) {
  QV_REQUIRE_SERVER();
  DumpFolder folder;
  XPK_CrashDump::setMaxKept(2);
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) made.push_back(faultOnThread([] { readNull(); }).dumpFile);
  const auto kept = dumpsIn(folder.dir.path());
  ASSERT_EQ(kept.size(), 2u);
  // The newest two stay.
  EXPECT_TRUE(std::filesystem::exists(made[3]));
  EXPECT_TRUE(std::filesystem::exists(made[2]));
}

// Dumps written within one tick of the file system's clock share their time: the sequence number
// of the name orders them (as a number: 10 is newer than 2).
TEST(CrashDump, DumpsOfOneTickAreOrderedByTheirSequence) {
  qvtest::TempDir dir;
  const struct timespec same[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const char* name : {"p_5_1_1_10.dmp", "p_5_1_1_2.dmp", "p_5_1_1_1.dmp"}) {
    std::ofstream(dir.file(name)) << "x";
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), same, 0), 0);
  }
  plat::pruneOldest(dir.path().c_str(), "p_", ".dmp", 2);  // room for one more beside the newest
  const auto kept = dumpsIn(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::filesystem::path(kept[0]).filename(), "p_5_1_1_10.dmp");
}

TEST(CrashDump, APlantedLinkIsNotFollowed) {
  qvtest::TempDir dir;
  const std::string target = dir.file("precious.txt");
  std::ofstream(target) << "keep me";
  ::chmod(target.c_str(), 0644);
  const std::string link = dir.file("qv_1.dmp");
  std::filesystem::create_symlink(target, link);
  plat::FaultInfo info;
  EXPECT_FALSE(plat::writeCrashDump(link.c_str(), 0, info, 0xC0000005u, "t"));
  EXPECT_EQ(slurp(target), "keep me");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing file is not overwritten either; a new one is private.
  EXPECT_FALSE(plat::writeCrashDump(target.c_str(), 0, info, 0xC0000005u, "t"));
  const std::string fresh = dir.file("fresh.dmp");
  ::umask(0);
  const bool made = plat::writeCrashDump(fresh.c_str(), 0, info, 0xC0000005u, "t");
  ::umask(022);
  ASSERT_TRUE(made);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashDump, RawMemoryOnlyFromAPrivateMarker) {
  QV_REQUIRE_SERVER();
  DumpFolder folder;
  qvtest::TempDir work;
  InFolder in(work.path());
  const std::string marker = work.file("dbghelp_dump=all.txt");
  std::ofstream(marker) << "";
  struct Case {
    mode_t mode;
    bool raw;
  } cases[] = {{0600, true}, {0664, false}, {0646, false}};
  for (const Case& c : cases) {
    ::chmod(marker.c_str(), c.mode);
    const std::string dump = slurp(faultOnThread([] { readNull(); }).dumpFile);
    ASSERT_NE(dump.find("\nend\n"), std::string::npos);
    EXPECT_EQ(dump.find("\nstack:\n") != std::string::npos, c.raw) << std::oct << c.mode;
    EXPECT_EQ(dump.find("\nhandles:\n") != std::string::npos, c.raw) << std::oct << c.mode;
    EXPECT_NE(dump.find("\nmodules:\n"), std::string::npos);  // names of mapped files stay
  }
}

// ---- Faults that cannot be translated end the process, never hang it ---------------------------

__attribute__((noinline, no_sanitize("undefined"))) void faultInAllocator() { readNull(); }

// Forks, runs `body` in the child, and waits at most `seconds` for it. Returns the wait status, or
// -1 when the child had to be killed (it hung).
template <typename F>
int inChildWithin(F body, int seconds) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(Faults, AFaultInsideTheAllocatorEndsTheProcessWithADump) {
  DumpFolder folder;
  const int status = inChildWithin(
      [] {
        XPK_Testing_SetAllocatorFaultHook(faultInAllocator);
        try {
          XPK_Memory_Free(XPK_Memory_HeapAlloc(4096));
        } catch (...) {
          ::_exit(3);  // translated: a throw from inside the allocator
        }
        ::_exit(4);
      },
      20);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto dumps = dumpsIn(folder.dir.path());
  // Every edition leaves its dump.
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(slurp(dumps[0]).find("exception: 0xC0000005"), std::string::npos);
}


// The fatal callback of the tests below tells the parent it ran through a pipe (write(2) only).
int g_fatalPipe = -1;
void recordFatalFault(const plat::FaultInfo&) {
  const char c = 'F';
  if (g_fatalPipe >= 0) (void)!::write(g_fatalPipe, &c, 1);
}
__attribute__((noinline, no_sanitize("undefined"))) void faultWhileHandling(const plat::FaultInfo&) { readNull(); }
// Leaves less than the margin the handler keeps on the alternate stack, then faults there.
__attribute__((noinline, no_sanitize("undefined"))) void faultOnAnExhaustedAltStack(const plat::FaultInfo&) {
  volatile char used[224 * 1024];
  for (size_t i = 0; i < sizeof used; i += 1024) used[i] = 1;
  readNull();
}

struct FatalOutcome {
  int status = -1;
  std::string fatalCalls;  //!< one "F" per call of the fatal callback
};

// Runs `fault` on a new thread of a child process whose fault handler calls `callback` and
// records each fatal call.
template <typename F>
FatalOutcome faultInChild(plat::FaultCallback callback, F fault) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  FatalOutcome out;
  out.status = inChildWithin(
      [&] {
        ::close(fds[0]);
        g_fatalPipe = fds[1];
        if (callback != nullptr) plat::installFaultHandler(callback, recordFatalFault);
        std::thread([&] {
          // Without a callback of its own the thread takes the translator through its record.
          std::unique_ptr<XPK_ThreadGlobal> record;
          if (callback != nullptr) plat::enableFaultStack();
          else record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
          fault();
        }).join();
        ::_exit(4);
      },
      20);
  ::close(fds[1]);
  char buf[16];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.fatalCalls.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Faults, ASecondFaultWhileHandlingOneEndsTheProcess) {
  const FatalOutcome o = faultInChild(faultWhileHandling, [] { readNull(); });
  ASSERT_NE(o.status, -1) << "the child hung";
  ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
  EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
  EXPECT_EQ(o.fatalCalls, "F");  // the second fault still gets its dump
}

TEST(Faults, AFaultOnAnExhaustedAlternateStackEndsTheProcess) {
  const FatalOutcome o = faultInChild(faultOnAnExhaustedAltStack, [] { readNull(); });
  ASSERT_NE(o.status, -1) << "the child hung";
  ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
  EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
  EXPECT_EQ(o.fatalCalls, "");  // too little stack left even for the dump
}

// A destructor that needs more stack than the overflow left: unwinding from the translated overflow
// meets the guard again. Its frame lies within 64 KiB of the stack's end, the frames below it have
// no cleanups (an overflow in a frame with cleanups, at an instruction the compiler thinks cannot
// trap, ends in std::terminate whatever the handler does).
uintptr_t g_testStackLow = 0;
void noteTestStackLow() {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  void* low = nullptr;
  size_t size = 0;
  ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  g_testStackLow = reinterpret_cast<uintptr_t>(low);
}
__attribute__((noinline)) void useMuchStack() {
  volatile char buf[256 * 1024];
  for (size_t i = sizeof buf; i > 0; i -= 1024) buf[i - 1] = 1;
  buf[0] = 1;
}
struct NeedsStackToUnwind {
  ~NeedsStackToUnwind() { useMuchStack(); }
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// May throw, as the interpreter's recursion does: GCC proves a function without a throwing call
// nothrow (a store to its own locals cannot trap, as far as it knows) and drops the caller's
// handlers for it.
//
// Near the end the last frame is a leaf that stores its way down into the guard: an overflow met
// by a push in a prologue is at an instruction the compiler thinks cannot trap, and a throw from
// there ends in std::terminate, so where the guard was met would hang on the stack's layout.
__attribute__((noinline)) void storeIntoTheGuard() {
  volatile char buf[32 * 1024];
  for (size_t i = sizeof buf; i > 0; i -= 256) buf[i - 1] = 1;
  buf[0] = 1;
}
__attribute__((noinline)) int recurseQuietly(int n) {
  if (n < 0) throw XPK_Exception("xpk_win32_test", __LINE__, "RuntimeError", "", "");
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - g_testStackLow < 16 * 1024) storeIntoTheGuard();
  return recurseQuietly(n + 1) + pad[0];
}
#pragma GCC diagnostic pop
__attribute__((noinline)) int holdNearTheEnd(int n) {
  NeedsStackToUnwind guard;
  return recurseQuietly(n) + 1;
}
__attribute__((noinline)) int diveNearTheEnd(int n) {
  if (n < 0) throw XPK_Exception("xpk_win32_test", __LINE__, "RuntimeError", "", "");
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - g_testStackLow < 64 * 1024) return holdNearTheEnd(n);
  return diveNearTheEnd(n + 1) + pad[0];
}

TEST(Faults, AStackOverflowBecomesAnExceptionOnItsThread) {
  DumpFolder folder;
  const FatalOutcome o = faultInChild(nullptr, [] {
    noteTestStackLow();
    try {
      recurseQuietly(0);
    } catch (const XPK_Exception& e) {
      ::_exit(std::string(e.getType()) == "STACK_OVERFLOW" ? 7 : 8);
    }
  });
  ASSERT_NE(o.status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
  EXPECT_EQ(WEXITSTATUS(o.status), 7);
}

TEST(Faults, AnOverflowMetAgainWhileUnwindingEndsTheProcessWithADump) {
  DumpFolder folder;
  const FatalOutcome o = faultInChild(nullptr, [] {
    noteTestStackLow();
    try {
      diveNearTheEnd(0);
    } catch (...) {
      ::_exit(3);
    }
  });
  ASSERT_NE(o.status, -1) << "the child hung";
  // Not SIGABRT: a throw from the destructor would have ended in std::terminate.
  ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
  EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
  {
    const auto dumps = dumpsIn(folder.dir.path());
    ASSERT_FALSE(dumps.empty());
    EXPECT_NE(slurp(dumps.back()).find("exception: 0xC00000FD"), std::string::npos);
  }
}

}  // namespace
