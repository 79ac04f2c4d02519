// tests/xpl/axo/modules/axo_thread_test.cpp — thread queues: jobs posted from native code and from
// scripts, worker counts, priorities, failing jobs, shrinking and stopping, the pulse jobs.
//
// Job modules reach the process store through a bridge to global_execute, and a few test
// bridges (a gate a job waits at, the worker's nice offset). Worker threads leave results only
// in the process store or in plain atomics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/builtins/axo_storagebuiltins.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_threadpriority.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

// Drives named job queues from native code and from scripts, and checks order, counts, priorities,
// error reports and stopping. The fixture brings up the globals, the thread manager and the queue
// module, and registers bridges that job modules import. A typical worker test loads a module
// source, makes a queue, opens the start gate, sets a worker count and posts jobs. The jobs leave
// their results in process globals, which the test thread polls with this helper until they match
// or the rounds run out; with the default limit that is 6000 rounds of 5 ms and one last look.
template <typename F>
bool eventually(F cond, int ms = 30000) {  // generous: sanitizer builds on a busy machine
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A missing name reads as 0, so a counter can be polled before the first job has created it.
int64_t Global(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return 0;
  return AXO_Object_GetInt64(v);
}

// Counts the manager's threads whatever queue they serve, and falls only when a worker has really
// gone. A queue's own threads() gives the wanted number at once, so the two can differ for a while
// after a reduction.
int WorkerThreads() {
  int count = 0;
  EPA_ThreadManager::getThreadCount(&count, nullptr);
  return count - 1;  // the main thread holds slot 0
}

// ---- Test bridges ----

XPK_Semaphore* g_gate = nullptr;
// Counts arrivals and is never lowered when a job leaves the gate. Workers raise it while the test
// thread reads it, hence the atomic.
std::atomic<int> g_atGate{0};
// The arrival is counted before the wait, so a test that sees the count may release the semaphore
// before the job actually waits. That is harmless, since a semaphore keeps the permit.
void Gate(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  g_atGate.fetch_add(1);
  g_gate->wait();
  AXO_Object_SetNone(result);
}
void Nice(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  AXO_Int_Set64(result, plat::currentThreadNiceOffset());
}

// Reports come in on worker threads, so tests take this lock to read the list while workers may be
// running.
std::mutex g_reportLock;
std::vector<std::string> g_reports;
void Reporter(const char* queueName, const char* moduleName, const char* errorType, const std::string& message) {
  std::lock_guard<std::mutex> hold(g_reportLock);
  g_reports.push_back(std::string(queueName) + "|" + moduleName + "|" + errorType + "|" + message);
}

AXO_ScriptOutcome RunText(const char* script) {
  AXO_ScriptOutcome out;
  AXO_Interpreter interp;
  AXO_RunScript(interp, script, "main.axo", out);
  return out;
}

// The class name becomes the module name with its double underscore read as a dot: jobs__record is
// what a queue finds as jobs.record.
void Load(const char* source) {
  AXO_Object names;
  AXO_Module_Registry()->loadSource(source, nullptr, names);
}

// Returns a plain pointer that holds no reference. Several tests use it after the temporary object
// is gone, which relies on the queue staying registered under its name. A wrong type is reported,
// but the cast still goes ahead.
AXO_ThreadQueue* Queue(const AXO_Object& q) {
  EXPECT_TRUE(q.is(kAxoThreadQueueType));
  return static_cast<AXO_ThreadQueue*>(q.get());
}

// Without a module the keyword is left out altogether, and the queue falls back to "threads." plus
// its own name.
AXO_Object MakeQueue(const char* name, const char* module = nullptr) {
  AXO_Dictionary keywords;
  if (module != nullptr) keywords.set("module", S(module));
  AXO_Object q;
  AXO_Thread::queue(q, T({S(name)}), keywords);
  return q;
}

class ThreadQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that nothing from an earlier test carries over, and the gate and
    // counters are set before any worker can exist. The globals start before the queue module and
    // are taken down after it.
    XPK_Testing_ResetProcessState();
    g_gate = &m_gate;
    g_atGate = 0;
    g_reports.clear();
    AXO_ThreadQueue_SetJobErrorReporter(Reporter);
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
    AXO_Module_Start();
    AXO_Module::registerModule("qvtest.store", AXO_Object(new AXO_ModuleBridge("global_execute", AXO_Builtin_global_execute)));
    AXO_Module::registerModule("qvtest.gate", AXO_Object(new AXO_ModuleBridge("gate", Gate)));
    AXO_Module::registerModule("qvtest.nice", AXO_Object(new AXO_ModuleBridge("nice", Nice)));
    AXO_Thread::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override {
    // The stop must be announced before the gate opens: a freed worker then finishes its job and
    // takes no other.
    XPK_RunShutdownFunctions();
    // Frees jobs still held at the gate; otherwise stopAll would wait for workers that cannot
    // finish.
    m_gate.release(1000);
    EPA_ThreadManager::stopAll();
    if (EPA_Pulse::instance() != nullptr) EPA_Pulse::lifecycle(false, nullptr, nullptr);
    AXO_Thread::lifecycle(false, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    AXO_Globals::lifecycle(false, nullptr, nullptr);
    AXO_ThreadQueue_SetJobErrorReporter(nullptr);
    XPK_Testing_ResetProcessState();
  }
  // A new semaphore for each test, so permits left over from one cannot let a job of another
  // through.
  XPK_Semaphore m_gate;
};

// ---- The queue itself (no workers) ----

TEST_F(ThreadQueues, PositionsRestartOnAnEmptyQueueAndRefusedJobsCountNothing) {
  AXO_ThreadQueue* q = Queue(MakeQueue("plain"));
  // The tail is the position given to the newest job and the head that of the last one taken, so
  // three pushes give 0 and 3, and the difference is the number waiting.
  for (int i = 0; i < 3; ++i) q->push(I(i));
  EXPECT_EQ(q->head(), 0);
  EXPECT_EQ(q->tail(), 3);
  AXO_Object job;
  for (int i = 0; i < 3; ++i) {
    q->pop(job);
    EXPECT_EQ(Repr(job), std::to_string(i));  // first in, first out
  }
  // Popping an empty queue yields an empty object and leaves the head at 3; only the next push
  // starts the positions over.
  q->pop(job);
  EXPECT_TRUE(job.isEmpty());
  EXPECT_EQ(q->head(), 3);
  q->push(S("again"));
  EXPECT_EQ(q->head(), 0);
  EXPECT_EQ(q->tail(), 1);  // position 1 again

  EXPECT_RAISES(q->push(AXO_Object()), "RuntimeError", "Null objects passed to AXO_DictType::__setitem__");
  EXPECT_EQ(q->tail(), 1);
  // Unlike the positions, this total survives the restart: three jobs and then one more. The
  // refused push is not in it.
  EXPECT_EQ(q->entered(), 4);
  AXO_Object st;
  q->status(st);
  EXPECT_EQ(Repr(st), "{'entered': 4, 'priority': 0, 'threads': 0, 'waiting': 1}");
}

TEST_F(ThreadQueues, QueueFunctionFindsCreatesAndReports) {
  AXO_Object all;
  AXO_Thread::queue(all, T({S("*")}), AXO_Dictionary());
  EXPECT_EQ(Repr(all), "{}");

  AXO_Object mail = MakeQueue("mail");
  EXPECT_EQ(Queue(mail)->moduleName(), "threads.mail");
  EXPECT_EQ(Queue(MakeQueue("other", "jobs.run"))->moduleName(), "jobs.run");
  // Asking for an existing name returns the very same object, and the module given this time is
  // dropped.
  EXPECT_EQ(MakeQueue("mail", "ignored").get(), mail.get());  // found, settings unchanged
  EXPECT_EQ(Queue(mail)->moduleName(), "threads.mail");
  EXPECT_EQ(Queue(MakeQueue("7"))->moduleName(), "threads.7");

  Call(mail, "enqueue", {L({I(1)}).getObject()});
  Call(mail, "set_priority", {S("lowest")});
  AXO_Thread::queue(all, T({S("*")}), AXO_Dictionary());
  // The three are mail, other and 7; the second request for mail added none.
  EXPECT_EQ(PyDict_SafeCast(all)->count(), 3);
  EXPECT_EQ(Repr(AXO_Dictionary(all).get(S("mail"))), "{'entered': 1, 'priority': -2, 'threads': 0, 'waiting': 1}");

  struct Level {
    const char* name;
    int32_t priority;
  } levels[] = {{"highest", 2}, {"higher", 1}, {"lower", -1}, {"lowest", -2}, {"normal", 0}, {"HIGHEST", 0}};
  for (const Level& l : levels) {
    // Level names are matched with their case, so "HIGHEST" does not give 2.
    Queue(mail)->setPriority(l.name);
    EXPECT_EQ(Queue(mail)->priority(), l.priority) << l.name;
  }

  AXO_Object r;
  EXPECT_RAISES(AXO_ThreadQueue::post("nowhere", I(1)), "RuntimeError", "Queue does not exist");
  EXPECT_RAISES(Call(mail, "enqueue"), "RuntimeError", "Null object passed to AXO_Object_Copy");
  EXPECT_EQ(Catch([&] { AXO_Thread::queue(r, T({}), AXO_Dictionary()); }).type, "TypeError");
  AXO_ThreadQueue::post("mail", S("native"));
  // One job from the first enqueue and one from the native post; the enqueue without an argument
  // left no trace.
  EXPECT_EQ(Queue(mail)->tail(), 2);
}

TEST_F(ThreadQueues, WithoutTheManagerOrTheModuleNothingStarts) {
  AXO_Object q = MakeQueue("lonely");
  // Takes the manager away while the queue still exists: set_threads must raise, and the wanted
  // count must stay at 0.
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  EXPECT_EQ(Catch([&] { Call(q, "set_threads", {I(2)}); }).type, "AssertionError");
  EXPECT_EQ(Queue(q)->threads(), 0);
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  AXO_Thread::lifecycle(false, nullptr, nullptr);
  EXPECT_RAISES(AXO_ThreadQueue::post("lonely", I(1)), "RuntimeError", "Queue does not exist");
  AXO_Object r;
  EXPECT_EQ(Catch([&] { AXO_Thread::queue(r, T({S("lonely")}), AXO_Dictionary()); }).type, "AssertionError");
  // Started again so that TearDown finds the module in the state it expects to shut down.
  AXO_Thread::lifecycle(true, nullptr, nullptr);
}

// ---- Workers ----

TEST_F(ThreadQueues, NativePostsRunInOrderOnOneWorkerWithTheirSettings) {
  QV_REQUIRE_SERVER();
  Load("class jobs__record:\n"
       "    from qvtest.store import global_execute\n"
       "    global_execute('list_append', 'seen', [job['n'], settings])\n");
  AXO_Dictionary keywords;
  keywords.set("module", S("jobs.record"));
  keywords.set("settings", S("cfg"));
  AXO_Object q;
  AXO_Thread::queue(q, T({S("native")}), keywords);
  EPA_ThreadManager::openStartGate();
  // One worker only, because the check below compares the order of the results with the order of
  // the posts, which several workers would not keep.
  Call(q, "set_threads", {I(1)});
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    AXO_Dictionary job;
    job.set("n", I(i));
    AXO_ThreadQueue::post("native", job.getObject());
  }
  ASSERT_TRUE(eventually([&] {
    AXO_Object seen;
    return AXO_Globals::getIfExists("seen", seen) && PyList_SafeCast(seen)->count() == kJobs;
  }));
  AXO_Object seen;
  AXO_Globals::get("seen", seen);
  std::string expected = "[";
  // Builds "[[0, 'cfg'], [1, 'cfg'], ..." so that each job shows both its own number and the
  // settings given when the queue was made.
  for (int i = 0; i < kJobs; ++i) expected += (i ? ", [" : "[") + std::to_string(i) + ", 'cfg']";
  EXPECT_EQ(Repr(seen), expected + "]");
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(ThreadQueues, AScriptMakesAQueueOfFourWorkersAndPostsAThousandJobs) {
  QV_REQUIRE_SERVER();
  Load("class threads__counter:\n"
       "    from qvtest.store import global_execute\n"
       "    global_execute('inc', 'count')\n");
  AXO_ScriptOutcome out = RunText("import axo.thread\n"
                              "q = axo.thread.queue('counter')\n"
                              "q.set_threads(4)\n"
                              "i = 0\n"
                              "while i < 1000:\n"
                              "    q.enqueue(i)\n"
                              "    i = i + 1\n"
                              "print axo.thread.queue('*')['counter']['threads']\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_EQ(out.output, "4\r\n");
  // Opened only now, so the script has posted all its jobs and read the count of 4 before a worker
  // can run one.
  EPA_ThreadManager::openStartGate();
  // Four workers raise the same counter; a lost increment would leave it short of 1000 and the
  // wait would time out.
  ASSERT_TRUE(eventually([] { return Global("count") == 1000; })) << Global("count");
  EXPECT_EQ(WorkerThreads(), 4);
}

TEST_F(ThreadQueues, WorkersRunTheSharedProgramOfOneModuleAtOnce) {
  QV_REQUIRE_SERVER();
  // Eight workers import the library at the same moment (the first import makes its program, the
  // others wait for it) and then run its functions side by side, each job in its own namespaces.
  Load("class shared__lib:\n"
       "    seen = []\n"
       "    def square(n):\n"
       "        return n * n\n"
       "    def spelled(n):\n"
       "        text = ''\n"
       "        while n > 0:\n"
       "            text = text + 'abcdefghij'[n % 10]\n"
       "            n = n / 10\n"
       "        return text\n"
       "    def guarded(n):\n"
       "        try:\n"
       "            return 100 / (n - n)\n"
       "        except:\n"
       "            return 0 - n\n"
       "class threads__sharing:\n"
       "    from qvtest.store import global_execute\n"
       "    from shared.lib import *\n"
       "    seen.append(job)\n"
       "    n = job\n"
       "    if square(n) == n * n and guarded(n) == 0 - n and len(spelled(n + 1)) > 0 and len(seen) == 1:\n"
       "        global_execute('inc', 'good')\n"
       "    else:\n"
       "        global_execute('inc', 'bad')\n");
  // For job 12, square gives 144, guarded divides by zero and returns -12 from its except branch,
  // and spelled(13) gives "db". The list must hold one entry: if jobs shared the library's
  // namespace, it would grow and later jobs would count as bad.
  AXO_Object q = MakeQueue("sharing");
  // Jobs go in first and the gate opens last, so the eight workers find work at once and meet in
  // the first import.
  for (int i = 0; i < 400; ++i) Queue(q)->push(I(i));
  Call(q, "set_threads", {I(8)});
  EPA_ThreadManager::openStartGate();
  // Waits for the sum, so a failed check ends the wait as well as a good one. A job that raises
  // counts in neither and shows up through the timeout and the first report.
  const bool done = eventually([] { return Global("good") + Global("bad") == 400; });
  std::lock_guard<std::mutex> hold(g_reportLock);
  ASSERT_TRUE(done) << Global("good") << " " << Global("bad") << " " << (g_reports.empty() ? "" : g_reports.front());
  EXPECT_EQ(Global("good"), 400);
  EXPECT_EQ(Global("bad"), 0);
  EXPECT_TRUE(g_reports.empty()) << g_reports.front();
}

TEST_F(ThreadQueues, WorkerCountsAreLimitedToOneToSixtyFour) {
  QV_REQUIRE_SERVER();
  Load("class threads__wide:\n"
       "    from qvtest.store import global_execute\n"
       "    global_execute('inc', 'wide')\n");
  EPA_ThreadManager::openStartGate();
  AXO_Object q = MakeQueue("wide");
  Call(q, "set_threads", {I(0)});
  EXPECT_EQ(Queue(q)->threads(), 1);
  EXPECT_EQ(WorkerThreads(), 1);
  Call(q, "set_threads", {I(-5)});
  EXPECT_EQ(Queue(q)->threads(), 1);
  // The request is cut to 64 without an error, just as 0 and -5 became 1.
  Call(q, "set_threads", {I(100)});
  EXPECT_EQ(Queue(q)->threads(), 64);
  EXPECT_EQ(WorkerThreads(), 64);
  for (int i = 0; i < 640; ++i) AXO_ThreadQueue::post("wide", I(i));
  ASSERT_TRUE(eventually([] { return Global("wide") == 640; })) << Global("wide");
  // Asking for the count already set must start no further thread.
  Call(q, "set_threads", {I(64)});
  EXPECT_EQ(WorkerThreads(), 64);
  Call(q, "set_threads");  // missing count: one worker
  EXPECT_EQ(Queue(q)->threads(), 1);
  // The queue's count drops at once, but the 63 surplus workers leave in their own time, so their
  // number has to be polled.
  ASSERT_TRUE(eventually([] { return WorkerThreads() == 1; })) << WorkerThreads();
}

TEST_F(ThreadQueues, PriorityBecomesTheWorkersNiceValue) {
  QV_REQUIRE_SERVER();
  Load("class jobs__nice:\n"
       "    from qvtest.store import global_execute\n"
       "    from qvtest.nice import nice\n"
       "    global_execute('dict_set', 'nice', job, nice())\n");
  EPA_ThreadManager::openStartGate();
  struct Case {
    const char* queue;
    const char* level;  // null: never set
    int64_t offset;
  } cases[] = {{"p_default", nullptr, 5}, {"p_higher", "higher", 0}, {"p_lower", "lower", 10}, {"p_lowest", "lowest", 10}};
  // Each job is the name of its own queue, which the module uses as the key for the nice offset it
  // measured, so the four results cannot overwrite each other.
  for (const Case& c : cases) {
    AXO_Object q = MakeQueue(c.queue, "jobs.nice");
    if (c.level != nullptr) Call(q, "set_priority", {S(c.level)});
    Call(q, "set_threads", {I(1)});
    AXO_ThreadQueue::post(c.queue, S(c.queue));
  }
  ASSERT_TRUE(eventually([] {
    AXO_Object d;
    return AXO_Globals::getIfExists("nice", d) && PyDict_SafeCast(d)->count() == 4;
  }));
  AXO_Object d;
  AXO_Globals::get("nice", d);
  // A process started under nice stops at 19.
  const int64_t ceiling = 19 - plat::processNiceValue();
  // For a process started at nice 12 the ceiling is 7: the expected 10 becomes 7, while 5 and 0
  // stay as they are.
  for (const Case& c : cases)
    EXPECT_EQ(AXO_Object_GetInt64(AXO_Dictionary(d).get(S(c.queue))), std::min(c.offset, ceiling)) << c.queue;
}

TEST_F(ThreadQueues, ARaisingJobIsReportedAndTheQueueGoesOn) {
  QV_REQUIRE_SERVER();
  Load("class threads__flaky:\n"
       "    from qvtest.store import global_execute\n"
       "    if job == 'bad':\n"
       "        raise ValueError, 'broken job'\n"
       "    global_execute('inc', 'done')\n");
  EPA_ThreadManager::openStartGate();
  AXO_Object q = MakeQueue("flaky");
  Call(q, "set_threads", {I(1)});
  for (const char* j : {"ok", "bad", "ok", "bad", "ok"}) Call(q, "enqueue", {S(j)});
  ASSERT_TRUE(eventually([] { return Global("done") == 3; }));
  // The lock is taken anew for each look and released between looks; holding it throughout would
  // block the reporter that this wait depends on.
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> hold(g_reportLock);
    return g_reports.size() == 2;
  }));
  std::lock_guard<std::mutex> hold(g_reportLock);
  for (const std::string& r : g_reports) {
    EXPECT_EQ(r.rfind("flaky|threads.flaky|ValueError|", 0), 0u) << r;
    EXPECT_NE(r.find("broken job"), std::string::npos) << r;
  }
  EXPECT_EQ(WorkerThreads(), 1);
}

TEST_F(ThreadQueues, AMissingModuleIsReportedOnStderrByDefault) {
  QV_REQUIRE_SERVER();
  // Null puts the default reporter back in place of the one SetUp installed, so the report goes to
  // stderr.
  AXO_ThreadQueue_SetJobErrorReporter(nullptr);
  EPA_ThreadManager::openStartGate();
  AXO_Object q = MakeQueue("nomodule");
  Call(q, "set_threads", {I(1)});
  testing::internal::CaptureStderr();
  Call(q, "enqueue", {I(1)});
  // A head of 1 shows only that the job was taken, not that it has failed yet. The pause gives it
  // time, and the workers are stopped before the captured text is read.
  eventually([&] { return Queue(q)->head() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XPK_RunShutdownFunctions();
  EPA_ThreadManager::stopAll();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread queue nomodule: job of module threads.nomodule raised ImportError"), std::string::npos) << err;
}

TEST_F(ThreadQueues, LoweringTheWorkersQueuesShutdownJobsBehindTheWaitingOnes) {
  QV_REQUIRE_SERVER();
  Load("class threads__shrink:\n"
       "    from qvtest.store import global_execute\n"
       "    from qvtest.gate import gate\n"
       "    if job == 'wait':\n"
       "        gate()\n"
       "    global_execute('inc', 'shrunk')\n");
  EPA_ThreadManager::openStartGate();
  AXO_Object q = MakeQueue("shrink");
  Call(q, "set_threads", {I(4)});
  for (int i = 0; i < 4; ++i) Call(q, "enqueue", {S("wait")});
  // All four workers must be held at the gate first; otherwise a free one could take some of the
  // jobs that follow and the exact counts below would vary.
  ASSERT_TRUE(eventually([] { return g_atGate.load() == 4; }));
  for (int i = 0; i < 6; ++i) Call(q, "enqueue", {S("run")});
  Call(q, "set_threads", {I(1)});
  AXO_Object st;
  Queue(q)->status(st);
  // Going from 4 workers to 1 adds three shutdown jobs: 4 + 6 + 3 = 13 entered. The first four are
  // taken, so 6 + 3 = 9 wait.
  EXPECT_EQ(Repr(st), "{'entered': 13, 'priority': 0, 'threads': 1, 'waiting': 9}");
  EXPECT_EQ(WorkerThreads(), 4);
  m_gate.release(4);
  // All ten ordinary jobs run, the four held ones and the six behind them, since the shutdown jobs
  // stand after them in the queue.
  ASSERT_TRUE(eventually([] { return Global("shrunk") == 10; })) << Global("shrunk");
  ASSERT_TRUE(eventually([] { return WorkerThreads() == 1; })) << WorkerThreads();
  // Shows that the one remaining worker still serves the queue.
  Call(q, "enqueue", {S("run")});
  ASSERT_TRUE(eventually([] { return Global("shrunk") == 11; }));
}

TEST_F(ThreadQueues, AStopEndsBusyAndIdleWorkersAndLeavesWaitingJobs) {
  QV_REQUIRE_SERVER();
  Load("class threads__slow:\n"
       "    from qvtest.store import global_execute\n"
       "    from qvtest.gate import gate\n"
       "    gate()\n"
       "    global_execute('inc', 'slow')\n");
  EPA_ThreadManager::openStartGate();
  AXO_Object slow = MakeQueue("slow");
  Call(slow, "set_threads", {I(1)});
  AXO_Object idle = MakeQueue("idle");
  Call(idle, "set_threads", {I(8)});
  for (int i = 0; i < 5; ++i) Call(slow, "enqueue", {I(i)});
  // Makes sure the first job is running before the stop, so exactly four of the five are left
  // waiting.
  ASSERT_TRUE(eventually([] { return g_atGate.load() == 1; }));
  const int64_t t0 = plat::monotonicMs();
  XPK_RunShutdownFunctions();
  m_gate.release(1);  // the running job finishes; the worker sees the stop and takes no other
  EPA_ThreadManager::stopAll();
  // The eight idle workers have no job to wake them, so the stop itself has to; the limit would
  // catch any that sat out a long wait.
  EXPECT_LT(plat::monotonicMs() - t0, 1000);
  EXPECT_EQ(WorkerThreads(), 0);
  EXPECT_EQ(Global("slow"), 1);
  EXPECT_EQ(g_atGate.load(), 1);
  EXPECT_EQ(Queue(slow)->tail() - Queue(slow)->head(), 4);
}

TEST(AxoProgramFirstSizes, SmallFirstArraysGrowByDoublingAndRunLongModules) {
  QV_REQUIRE_SERVER();
  AXO_Program p;
  p.setInitialCapacity(AXO_ThreadQueue::kJobProgramLines, AXO_ThreadQueue::kJobProgramTokens);
  // The first line fixes the array sizes, so a later setInitialCapacity has no effect.
  p.addLine(0, 1, "f");
  EXPECT_EQ(p.lineCapacity(), AXO_ThreadQueue::kJobProgramLines);
  EXPECT_EQ(p.tokenCapacity(), AXO_ThreadQueue::kJobProgramTokens);
  p.setInitialCapacity(1 << 20, 1 << 20);  // too late: nothing changes
  EXPECT_EQ(p.lineCapacity(), AXO_ThreadQueue::kJobProgramLines);
  while (p.lineCount() < AXO_ThreadQueue::kJobProgramLines - 1) p.addLine(0, 1, nullptr);
  // The array has doubled by the time it holds one line fewer than its first capacity, that is,
  // before the last slot is used.
  EXPECT_EQ(p.lineCapacity(), 2 * AXO_ThreadQueue::kJobProgramLines);

  // A module far longer than the first arrays, imported while the main program runs: it runs
  // from the module's own program, made once, and the job's arrays keep their first sizes.
  AXO_Module_Start();
  std::string module = "class longjob__body:\n    total = 0\n";
  // The body adds 0 to 299, which makes 299 * 300 / 2 = 44850, the total printed below.
  for (int i = 0; i < 300; ++i) module += "    total = total + " + std::to_string(i) + " * (1 + 0)\n";
  AXO_Object names;
  AXO_Module_Registry()->loadSource(module, nullptr, names);
  AXO_Interpreter interp;
  interp.setInitialCapacity(AXO_ThreadQueue::kJobProgramLines, AXO_ThreadQueue::kJobProgramTokens);
  AXO_ScriptOutcome out;
  AXO_RunScript(interp, "x = 1\nimport longjob.body\nprint longjob.body.total, x\n", "main.axo", out);
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(out.output, "44850 1\r\n");
  EXPECT_EQ(interp.tokenCapacity(), AXO_ThreadQueue::kJobProgramTokens);
  EXPECT_EQ(interp.lineCapacity(), AXO_ThreadQueue::kJobProgramLines);
}

TEST_F(ThreadQueues, TheLoggerPostsToItsQueueOnceItExists) {
  AXO_Logger::lifecycle(true, nullptr, nullptr);
  AXO_Dictionary record;
  record.set("msg", S("hello"));
  testing::internal::CaptureStderr();
  AXO_Logger::log(record.getObject());
  // The capture spans both the log call and the pulse, so it holds the record whichever of them
  // writes it.
  AXO_Logger::pulse();  // no queue "logger": the fallback writes the record
  const std::string fallback = testing::internal::GetCapturedStderr();
  EXPECT_NE(fallback.find("hello"), std::string::npos) << fallback;
  AXO_ThreadQueue* q = Queue(MakeQueue("logger"));
  AXO_Logger::log(record.getObject());
  AXO_Logger::pulse();
  // Only the second record counts; the first went to the fallback and is not sent again once the
  // queue exists.
  EXPECT_EQ(q->entered(), 1);
  // TearDown does not end the logger, so the test has to.
  AXO_Logger::lifecycle(false, nullptr, nullptr);
}

// ---- Pulse jobs ----

TEST_F(ThreadQueues, PulseJobsArriveOnTheirTicks) {
  EPA_Pulse::lifecycle(true, nullptr, nullptr);  // its thread waits at the closed gate
  AXO_ThreadQueue::pulseLifecycle(true, nullptr, nullptr);
  AXO_ThreadQueue* p1 = Queue(MakeQueue("pulse_1"));
  AXO_ThreadQueue* p31 = Queue(MakeQueue("pulse_31"));
  // The gate stays closed, so these calls are the only ticks and the counts are exact.
  for (int i = 0; i < 64; ++i) EPA_Pulse::instance()->tick();  // no "pulse_7": its posts fail quietly
  EXPECT_EQ(p1->entered(), 64);
  EXPECT_EQ(p31->entered(), 2);  // ticks 0 and 32
  AXO_ThreadQueue* p7 = Queue(MakeQueue("pulse_7"));
  for (int i = 0; i < 16; ++i) EPA_Pulse::instance()->tick();  // ticks 64 .. 79
  // The ticks that match are 64 and 72, as this queue gets a job on every eighth tick. Those due
  // before it existed are not made up for.
  EXPECT_EQ(p7->entered(), 2);
  EXPECT_EQ(p1->entered(), 80);
  AXO_Object job;
  p7->pop(job);
  EXPECT_EQ(Repr(job), "{}");
}

}  // namespace
