// tests/support/test_main.cpp — main of every test program: edition, main thread record, tests,
// and the failure text of a system exception that escapes a test.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace qvtest {
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

namespace {
//! Whether /proc/self/mountinfo lists a mount at "/" (field 5, the mount point).
bool rootIsMountPoint() {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at != std::string::npos && line.compare(at + 1, 2, "/ ") == 0) return true;
  }
  return false;
}
}  // namespace

int schedulableCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

int onFirstCores(int count, int (*fn)()) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &set);
      ++taken;
    }
  if (CPU_COUNT(&set) < count) return -1;
  int answer = -1;
  std::thread t([&] {
    if (::sched_setaffinity(0, sizeof set, &set) == 0) answer = fn();
  });
  t.join();
  return answer;
}

std::string privateMountNamespace() {
  if (::geteuid() != 0) return "a private mount namespace needs root";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  const std::string cause = std::strerror(errno);
  if (!rootIsMountPoint())
    return "no private mount namespace: \"/\" is no mount point here (a chroot?), so making it private failed (" +
           cause + ") and a mount made for the test would reach the machine's own";
  return "no private mount namespace: making \"/\" and the mounts below it private failed (" + cause + ")";
}

namespace {
//! Runs `argv` without a shell; "" when it exits 0, else what it said.
std::string runQuietly(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + " failed (status " + std::to_string(status) + "): " + said;
}
}  // namespace

std::string mountExt4Volume(const std::string& image, const std::string& folder, int mebibytes) {
  std::string mkfs;
  for (const char* p : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
    if (::access(p, X_OK) == 0) {
      mkfs = p;
      break;
    }
  if (mkfs.empty()) return "no mkfs.ext4 here (e2fsprogs)";
  if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices here (/dev/loop-control)";
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "creating " + image + ": " + std::strerror(errno);
  const bool sized = ::ftruncate(fd, static_cast<off_t>(mebibytes) << 20) == 0;
  ::close(fd);
  if (!sized) return "sizing " + image + ": " + std::strerror(errno);
  if (std::string why = runQuietly({mkfs, "-q", "-F", image}); !why.empty()) return why;
  return runQuietly({"/bin/mount", "-t", "ext4", "-o", "loop", image, folder});
}
}  // namespace qvtest

namespace {

constexpr char kUnknownException[] = "Unknown C++ exception thrown in ";

//! The failure text of an XPK_Exception: its class, message and named values (the raiser's file
//! and line among them).
std::string describeEscaped(const XPK_Exception& e, const char* where) {
  std::string out = std::string("XPK_Exception ") + e.getType() + " thrown in " + where + "\n  " + e.describe();
  for (int i = 0; i < e.stringCount(); ++i) out += "\n  " + std::string(e.stringName(i)) + " = '" + e.stringValue(i) + "'";
  for (int i = 0; i < e.numberCount(); ++i) out += "\n  " + std::string(e.numberName(i)) + " = " + std::to_string(e.numberValue(i));
  return out;
}

//! gtest names anything that is no std::exception an "Unknown C++ exception". Its report reaches
//! the listeners while gtest's handler still holds the exception, so the printer in front of the
//! default one can look at it and print the system's own text instead.
class EscapedExceptionPrinter : public ::testing::EmptyTestEventListener {
 public:
  explicit EscapedExceptionPrinter(::testing::TestEventListener* printer) : m_printer(printer) {}
  void OnTestProgramStart(const ::testing::UnitTest& u) override { m_printer->OnTestProgramStart(u); }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { m_printer->OnTestIterationStart(u, i); }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { m_printer->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { m_printer->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override { m_printer->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  // The printer of this gtest still announces suites by the older names.
  void OnTestCaseStart(const ::testing::TestCase& s) override { m_printer->OnTestCaseStart(s); }
  void OnTestCaseEnd(const ::testing::TestCase& s) override { m_printer->OnTestCaseEnd(s); }
#endif
  void OnTestStart(const ::testing::TestInfo& t) override { m_printer->OnTestStart(t); }
  void OnTestDisabled(const ::testing::TestInfo& t) override { m_printer->OnTestDisabled(t); }
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    const char* message = r.message();
    if (r.failed() && std::strncmp(message, kUnknownException, sizeof kUnknownException - 1) == 0) {
      if (std::exception_ptr current = std::current_exception()) {
        std::string where = message + sizeof kUnknownException - 1;
        if (!where.empty() && where.back() == '.') where.pop_back();
        try {
          std::rethrow_exception(current);
        } catch (const XPK_Exception& e) {
          const std::string text = describeEscaped(e, where.c_str());
          m_printer->OnTestPartResult(::testing::TestPartResult(r.type(), r.file_name(), r.line_number(), text.c_str()));
          return;
        } catch (...) {
        }
      }
    }
    m_printer->OnTestPartResult(r);
  }
  void OnTestEnd(const ::testing::TestInfo& t) override { m_printer->OnTestEnd(t); }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override { m_printer->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { m_printer->OnEnvironmentsTearDownStart(u); }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { m_printer->OnEnvironmentsTearDownEnd(u); }
  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override { m_printer->OnTestIterationEnd(u, i); }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override { m_printer->OnTestProgramEnd(u); }

 private:
  std::unique_ptr<::testing::TestEventListener> m_printer;
};

//! Collects the tests that could not run (skipped, and not as not meant for this run), with the
//! first line of their reason. A skip in a suite's set-up counts for the suite: GoogleTest 1.12
//! runs its tests anyway, later versions skip each of them (then each is listed instead).
class SkipRecorder final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    m_suiteReason.clear();
    m_suiteReasonUsed = false;
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    m_testReason.clear();
    m_inTest = true;
  }
  // Called with GoogleTest's own lock held: nothing here may ask the UnitTest for its state.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    const char* message = result.message() != nullptr ? result.message() : "";
    (m_inTest ? m_testReason : m_suiteReason) = message;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    m_inTest = false;
    if (!info.result()->Skipped()) return;
    if (m_testReason.empty()) m_suiteReasonUsed = true;
    note(std::string(info.test_suite_name()) + "." + info.name(), !m_testReason.empty() ? m_testReason : m_suiteReason);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    if (!m_suiteReason.empty() && !m_suiteReasonUsed) note(suite.name(), m_suiteReason);
  }
  const std::vector<std::string>& skipped() const { return m_skipped; }

 private:
  void note(const std::string& what, std::string reason) {
    if (reason.rfind(qvtest::kNotForThisRun, 0) == 0) return;
    reason = reason.substr(0, reason.find('\n'));
    if (reason.empty()) reason = "(no reason given)";
    m_skipped.push_back(what + ": " + reason);
  }

  std::string m_suiteReason, m_testReason;
  bool m_inTest = false;
  bool m_suiteReasonUsed = false;
  std::vector<std::string> m_skipped;
};

}  // namespace

int main(int argc, char** argv) {
  const char* edition = std::getenv("QV_EDITION");
  XPK_EditionKind kind = XPK_EditionKind::server;
  if (edition != nullptr && !XPK_ParseEdition(edition, &kind)) {
    std::fprintf(stderr, "unknown QV_EDITION '%s'\n", edition);
    return 2;
  }
  XPK_SetEdition(kind);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (::testing::TestEventListener* printer = listeners.default_result_printer())
    listeners.Append(new EscapedExceptionPrinter(listeners.Release(printer)));
  // The record is large (it holds the whole trace stack); keep it off the small main stack frame.
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  auto* skips = new SkipRecorder();  // the listener list owns it
  ::testing::UnitTest::GetInstance()->listeners().Append(skips);
  int rc = RUN_ALL_TESTS();
  record.reset();
  for (const std::string& line : skips->skipped()) std::printf("qvtest: skipped %s\n", line.c_str());
  std::fflush(stdout);
  if (rc == 0 && !skips->skipped().empty()) return qvtest::kSkipReturnCode;
  return rc;
}
