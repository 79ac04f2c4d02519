// tests/xpl/axo/modules/axo_logger_test.cpp — log records, their one-second batches and the path taken
// when no queue "logger" exists.
#include <thread>
#include <vector>

#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_logger.h"

using namespace axotest;

namespace {
// Post fills these with the jobs the logger hands over and the queue name it used. Clearing
// g_queueExists makes Post refuse.
std::vector<AXO_Object> g_jobs;
std::string g_queue;
bool g_queueExists = true;

// Returning false tells the logger that the queue is missing. A refused job leaves g_jobs and
// g_queue untouched.
bool Post(const char* queue, const AXO_Object& job) {
  if (!g_queueExists) return false;
  g_queue = queue;
  g_jobs.push_back(job);
  return true;
}

// Native logging takes three steps: beginRecord sets name, level, file and line, openMessage adds
// the text and hands back the argument tuple, and emit completes the record with that tuple. When
// beginRecord answers false, the other two are skipped.
void LogNative(const char* message, int64_t value) {
  if (AXO_Logger::beginRecord("net", 40, "net.cpp", 12)) {
    AXO_Tuple args = AXO_Logger::openMessage(message);
    args.appendInt(value);
    AXO_Logger::emit(args);
  }
}

class AxoLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    g_jobs.clear();
    g_queueExists = true;
    AXO_Logger_SetQueuePost(Post);
    AXO_Logger::lifecycle(true, nullptr, nullptr);
  }
  // The logger stops before its poster is taken away, because stopping can still post the records
  // collected since the last pulse.
  void TearDown() override {
    AXO_Logger::lifecycle(false, nullptr, nullptr);
    AXO_Logger_SetQueuePost(nullptr);
  }
};

TEST_F(AxoLogger, RecordsOfOneSecondArriveAsOneJob) {
  LogNative("first %d", 1);
  LogNative("second %d", 2);
  // The test calls pulse itself to end the second, so both records fall into one batch whatever
  // the real time between them.
  AXO_Logger::pulse();
  ASSERT_EQ(g_jobs.size(), 1u);
  EXPECT_EQ(g_queue, "logger");
  AXO_Dictionary job(g_jobs[0]);
  AXO_Object events = job.get("logevents");
  ASSERT_EQ(AXO_List_Size(events), 2);
  AXO_Object first;
  AXO_List_GetItem(events, 0, first);
  AXO_Dictionary record(first);
  EXPECT_EQ(Str(record.get("name")), "net");
  EXPECT_EQ(record.get("levelno").toInt(), 40);
  EXPECT_EQ(Str(record.get("pathname")), "net.cpp");
  EXPECT_EQ(record.get("lineno").toInt(), 12);
  EXPECT_TRUE(record.get("excinfo").is(kAxoNoneType));
  // The message is stored unformatted with its arguments beside it, "first %d" and (1), so whoever
  // takes the job does the formatting.
  EXPECT_EQ(Str(record.get("msg")), "first %d");
  EXPECT_EQ(Repr(record.get("args")), "(1)");
  AXO_Object second;
  AXO_List_GetItem(events, 1, second);
  EXPECT_EQ(Str(AXO_Dictionary(second).get("msg")), "second %d");

  AXO_Logger::pulse();  // a quiet second posts nothing
  EXPECT_EQ(g_jobs.size(), 1u);
}

TEST_F(AxoLogger, StoppingDeliversTheLastSecondsRecords) {
  LogNative("late %d", 3);
  // No pulse ran before this stop, so the one job must come from the stop itself.
  AXO_Logger::lifecycle(false, nullptr, nullptr);
  ASSERT_EQ(g_jobs.size(), 1u);
  EXPECT_EQ(AXO_List_Size(AXO_Dictionary(g_jobs[0]).get("logevents")), 1);
  // Without a queue at the stop they take the counted fallback.
  AXO_Logger::lifecycle(true, nullptr, nullptr);
  g_queueExists = false;
  // The drop counters are not reset between tests, so they are compared with the value read just
  // before.
  const uint64_t records = AXO_Logger::droppedRecords();
  testing::internal::CaptureStderr();
  LogNative("late %d", 4);
  AXO_Logger::lifecycle(false, nullptr, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(4)"), std::string::npos);
  EXPECT_EQ(AXO_Logger::droppedRecords(), records + 1);
  // TearDown stops the logger once more, so it is started again to leave the fixture in its usual
  // state.
  AXO_Logger::lifecycle(true, nullptr, nullptr);
}

TEST_F(AxoLogger, ScriptRecordsAreCopies) {
  AXO_Object logger;
  AXO_Logger_Get(logger, T({}), AXO_Dictionary());
  AXO_Dictionary record;
  record.setString("msg", "from script");
  Call(logger, "addrecord", {record.getObject()});
  // The same dictionary is changed after it was handed over. If the logger kept a reference
  // instead of a copy, the job would show "changed".
  record.setString("msg", "changed");
  EXPECT_RAISES(Call(logger, "addrecord", {}), "RuntimeError", "addrecord recieved a null argument!");
  AXO_Logger::pulse();
  ASSERT_EQ(g_jobs.size(), 1u);
  AXO_Object events = AXO_Dictionary(g_jobs[0]).get("logevents");
  AXO_Object logged;
  AXO_List_GetItem(events, 0, logged);
  EXPECT_EQ(Str(AXO_Dictionary(logged).get("msg")), "from script");
}

TEST_F(AxoLogger, WithoutQueueTheBatchIsReportedAndCounted) {
  g_queueExists = false;
  const uint64_t batches = AXO_Logger::droppedBatches();
  const uint64_t records = AXO_Logger::droppedRecords();
  testing::internal::CaptureStderr();
  LogNative("lost %d", 7);
  LogNative("lost %d", 8);
  AXO_Logger::pulse();
  const std::string err = testing::internal::GetCapturedStderr();
  // One lost pulse counts as one batch but two records. Finding "(8)" in the error output shows
  // that the report goes on past the first record.
  EXPECT_EQ(AXO_Logger::droppedBatches(), batches + 1);
  EXPECT_EQ(AXO_Logger::droppedRecords(), records + 2);
  EXPECT_NE(err.find("'lost %d'"), std::string::npos) << err;
  EXPECT_NE(err.find("(8)"), std::string::npos) << err;
  // No poster at all takes the same path.
  AXO_Logger_SetQueuePost(nullptr);
  testing::internal::CaptureStderr();
  LogNative("again %d", 9);
  AXO_Logger::pulse();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("again"), std::string::npos);
  EXPECT_EQ(AXO_Logger::droppedBatches(), batches + 2);
}

TEST_F(AxoLogger, ThreadsDoNotMixTheirCalls) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        AXO_Logger::beginRecord("t", t, "f", i);
        AXO_Tuple args = AXO_Logger::openMessage("m");
        args.appendInt(t * 1000 + i);
        AXO_Logger::emit(args);
      }
    });
  // The threads must be finished before the pulse, or records emitted later would miss this batch
  // and the count of 800 would fail.
  for (std::thread& th : threads) th.join();
  AXO_Logger::pulse();
  ASSERT_EQ(g_jobs.size(), 1u);
  AXO_Object events = AXO_Dictionary(g_jobs[0]).get("logevents");
  ASSERT_EQ(AXO_List_Size(events), 800);
  for (int32_t i = 0; i < 800; ++i) {
    AXO_Object r;
    AXO_List_GetItem(events, i, r);
    AXO_Dictionary d(r);
    AXO_Object arg;
    AXO_Tuple(d.get("args")).first(arg);
    EXPECT_EQ(arg.toInt(), d.get("levelno").toInt() * 1000 + d.get("lineno").toInt());
  }
}

// This test does not use the fixture, so no logger is running. The native calls must return
// quietly, and a script asking for the logger gets None.
TEST(AxoLoggerStopped, NativeCallsDoNothingWithoutLogger) {
  LogNative("nobody %d", 1);
  AXO_Logger::pulse();
  AXO_Object logger;
  AXO_Logger_Get(logger, T({}), AXO_Dictionary());
  EXPECT_TRUE(logger.is(kAxoNoneType));
}

}  // namespace
