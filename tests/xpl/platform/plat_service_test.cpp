// tests/xpl/platform/plat_service_test.cpp — the service records of the manager of our own, the
// status a dead process leaves, and the thread message queues. Starting and controlling a real
// service process is tested with the server program (tests/server).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_msgqueue.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"

namespace {

// Runs the service calls against records in a temporary state folder, and the per-thread message
// queue against its timer, posted messages and quit. The fixture names the folder through an
// environment variable and unsets it afterwards; each record is a subfolder named after its
// service, and a test can overwrite the `status` file inside to imitate a process that has died.
// The queue tests need no fixture: their reader threads obtain their own queue with current() and
// drop it with forgetCurrent() before they end.
class PlatService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plat::setEnv(plat::kServiceStateVariable, dir.file("state"))); }
  void TearDown() override { plat::setEnv(plat::kServiceStateVariable, std::nullopt); }
  // Only builds the path; the service must have been created before a file can be written there.
  std::string record(const std::string& name, const char* leaf) { return dir.file("state/" + name + "/" + leaf); }
  qvtest::TempDir dir;
};

TEST_F(PlatService, RecordsAreCreatedOnceReadBackAndRemoved) {
  plat::ServiceConfig config{"Svc_One", "Svc One", "\"/opt/x/qvserver\"", "", true};
  EXPECT_EQ(plat::serviceOpen("Svc_One"), plat::kErrorServiceDoesNotExist);
  ASSERT_EQ(plat::serviceCreate(config), 0u);
  EXPECT_EQ(plat::serviceCreate(config), plat::kErrorServiceExists);
  EXPECT_EQ(plat::serviceOpen("Svc_One"), 0u);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("state/Svc_One").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the record's folder is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  plat::ServiceConfig back;
  ASSERT_EQ(plat::serviceReadConfig("Svc_One", back), 0u);
  EXPECT_EQ(back.displayName, "Svc One");
  EXPECT_EQ(back.binaryPath, "\"/opt/x/qvserver\"");
  EXPECT_TRUE(back.autoStart);
  plat::ServiceStatus status;
  ASSERT_EQ(plat::serviceQuery("Svc_One", status), 0u);
  EXPECT_EQ(status.state, plat::kServiceStopped);
  // A stop sent to a service that is not running is an error, not a silent success.
  EXPECT_EQ(plat::serviceControl("Svc_One", plat::kServiceControlStop, status), plat::kErrorServiceNotActive);
  EXPECT_EQ(plat::serviceDelete("Svc_One"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("state/Svc_One")));
  // Deleting is not idempotent: the second call reports that the service is missing.
  EXPECT_EQ(plat::serviceDelete("Svc_One"), plat::kErrorServiceDoesNotExist);
}

TEST_F(PlatService, NamesAndValuesThatWouldEscapeTheRecordAreRefused) {
  // The name becomes a folder name under the state folder: "" and "." would mean that folder
  // itself, ".." its parent, and a slash would lead to another level. Create and open must both
  // refuse them.
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    plat::ServiceConfig config{name, "d", "\"/x\"", "", true};
    EXPECT_EQ(plat::serviceCreate(config), plat::kErrorInvalidName) << name;
    EXPECT_EQ(plat::serviceOpen(name), plat::kErrorInvalidName) << name;
  }
  // 256 characters is one more than the 255 bytes Linux file systems commonly allow in a file
  // name.
  plat::ServiceConfig config{std::string(256, 'n'), "d", "\"/x\"", "", true};
  EXPECT_EQ(plat::serviceCreate(config), plat::kErrorInvalidName);
  // A line end in a value would forge a key of the record.
  plat::ServiceConfig forged{"Forged", "d\naccount=root", "\"/x\"", "", true};
  EXPECT_EQ(plat::serviceCreate(forged), plat::kErrorInvalidName);
  // The account is looked up at creation, so an unknown user is refused before a record can name
  // it.
  plat::ServiceConfig noAccount{"NoAccount", "d", "\"/x\"", "no-such-user-qv", true};
  EXPECT_EQ(plat::serviceCreate(noAccount), plat::kErrorInvalidServiceAccount);
}

TEST_F(PlatService, ADeadOrReusedPidReadsStopped) {
  plat::ServiceConfig config{"Svc_Dead", "d", "\"/x\"", "", true};
  ASSERT_EQ(plat::serviceCreate(config), 0u);
  // Each row is written as RUNNING, so a stopped result can only come from the query checking the
  // process. Pid 999999999 lies above the largest pid Linux hands out.
  struct Case {
    int64_t pid;
    const char* startTime;  //!< recorded start time; "self" for this process's own
    uint32_t state;
  } cases[] = {
      {0, "0", plat::kServiceStopped},
      {999999999, "0", plat::kServiceStopped},
      // Our own pid with its start time: alive and running.
      {static_cast<int64_t>(::getpid()), "self", plat::kServiceRunning},
      // Our pid with another start time: the pid was reused by another process.
      {static_cast<int64_t>(::getpid()), "1", plat::kServiceStopped},
  };
  std::string self;
  {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces or parentheses, so the text is cut
    // after the last one; the 2 skips ") ".
    std::string rest = text.substr(text.rfind(')') + 2);
    std::istringstream fields(rest);
    // What is left begins with field 3, so the loop reads twenty words and `self` ends up holding
    // field 22, the process start time.
    for (int i = 3; i <= 22; ++i) fields >> self;
  }
  for (const Case& c : cases) {
    const std::string start = std::string(c.startTime) == "self" ? self : c.startTime;
    // Replaces the whole status file; the state, pid and start time come first, in that order.
    std::ofstream(record("Svc_Dead", "status")) << plat::kServiceRunning << ' ' << c.pid << ' ' << start << " 0 0 0\n";
    plat::ServiceStatus status;
    ASSERT_EQ(plat::serviceQuery("Svc_Dead", status), 0u);
    EXPECT_EQ(status.state, c.state) << c.pid << " " << start;
  }
}

TEST_F(PlatService, ADispatchWithoutTheManagersTokenRunsNothing) {
  plat::ServiceConfig config{"Svc_Token", "d", "\"/x\"", "", true};
  ASSERT_EQ(plat::serviceCreate(config), 0u);
  // Being static, the flag needs no capture, so the lambda can still convert to a plain function
  // pointer.
  static bool ran = false;
  auto main = [](void*) { ran = true; };
  EXPECT_EQ(plat::serviceDispatch("Svc_Token", main, nullptr, 1 << 20), plat::kErrorFailedServiceControllerConnect);
  plat::setEnv(plat::kServiceTokenVariable, std::string("forged"));
  EXPECT_EQ(plat::serviceDispatch("Svc_Token", main, nullptr, 1 << 20), plat::kErrorFailedServiceControllerConnect);
  plat::setEnv(plat::kServiceTokenVariable, std::nullopt);
  EXPECT_FALSE(ran);
  // A handler cannot be registered either, since no dispatch is under way.
  EXPECT_FALSE(plat::serviceRegisterHandler("Svc_Token", [](uint32_t) {}));
}

TEST(PlatMessageQueue, MessagesComeBeforeTheQuitAndTheTimerWakes) {
  std::thread reader([] {
    plat::MessageQueue& queue = plat::MessageQueue::current();
    plat::ThreadMessage m;
    // Nothing posted yet: the timer wakes the reader.
    queue.setTimer(20);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.get(m), 1);
    EXPECT_EQ(m.message, plat::kMessageTimer);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Switches the timer off, so that no further timer message can slip in among the next two
    // results.
    queue.setTimer(0);
    queue.post(plat::ThreadMessage{0x400, 7, 0});
    // The quit is queued after the message and must also be delivered after it: get answers 1 for
    // the message, then 0 for the quit, with the exit code 5 in wparam.
    queue.quit(5);
    EXPECT_EQ(queue.get(m), 1);
    EXPECT_EQ(m.message, 0x400u);
    EXPECT_EQ(queue.get(m), 0);
    EXPECT_EQ(m.wparam, 5);
    plat::MessageQueue::forgetCurrent();
  });
  reader.join();
  EXPECT_FALSE(plat::MessageQueue::postToThread(-1, plat::ThreadMessage{0x400, 0, 0}));
}

TEST(PlatMessageQueue, AQuitPostedFromAnotherThreadEndsTheWait) {
  std::atomic<int64_t> id{0};
  // Starts at a value other than the expected 0, so the final check needs a real answer from get.
  std::atomic<int> got{-2};
  std::thread reader([&] {
    plat::MessageQueue& queue = plat::MessageQueue::current();
    // Published only after current() has returned the queue; the posting side waits for a non-zero
    // id and then retries until the post is accepted.
    id = queue.threadId();
    plat::ThreadMessage m;
    got = queue.get(m);
    plat::MessageQueue::forgetCurrent();
  });
  while (id.load() == 0) std::this_thread::yield();
  while (!plat::MessageQueue::postToThread(id.load(), plat::ThreadMessage{plat::kMessageQuit, 0, 0})) std::this_thread::yield();
  reader.join();
  EXPECT_EQ(got.load(), 0);
}

}  // namespace
