// tests/xpl/axo/modules/axo_threadpool_test.cpp — the agent's interpreter thread pool: order and
// limits, classes, worker counts, job counts, queue state, failures, MemoryError repeats, nice
// values (read from /proc/self/task/<tid>/stat), gc and the clock on the pulse.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dirtyutf16.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_threadpriority.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

// Drives the interpreter thread pool from outside: a test registers small job scripts as modules,
// sets up queues and worker threads, and schedules jobs that name a queue, a module and
// parameters. The jobs run on pool threads and leave their results in script globals, so a test
// polls those globals, the job counts or the "diagnostics_exceptions" list before it compares
// anything. The fixture starts the globals, the thread manager and the pool in that order and ends
// them in reverse. Queues and workers are made by the tests themselves, and whether workers exist
// before or after scheduling often decides what is proved.
template <typename F>
bool poolEventually(F cond, int ms = 30000) {
  // The default of 30000 gives 6000 checks with 5 ms sleeps between them, so 30 seconds is the
  // least wait before a failure. A true condition returns at once.
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep; with ms below 5 the loop is skipped and this is the only
  // check.
  return cond();
}

std::string poolGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  return Repr(v);
}

// A missing global counts as length 0, because the list comes into being only with a job's first
// list_append and polling starts before that.
int64_t poolListLength(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v) || !v.is(kAxoListType)) return 0;
  return v->__len__();
}

//! Registers a later-revision text module.
void poolDefine(const char* name, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line ends, and a newline at the very end adds no empty line: "a\nb\n"
  // becomes two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "pool_test.axs", 1, lines)));
}

//! The calling thread's nice value as the kernel reports it (field 19 of its stat line).
int poolNiceOfThisThread() {
  // The directories under /proc/self/task are named by kernel thread ids, which std::thread::id
  // does not give.
  const long tid = ::syscall(SYS_gettid);
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the thread's name in parentheses and may itself hold spaces or
  // parentheses. Searching for the last ')' and skipping it and the space after it lands on field
  // 3.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  // Counting starts at 3 to match the kernel's field numbers, so 17 reads leave field 19 in
  // "field".
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}
// The same parse on the process's own stat line, which describes its main thread. It is the base
// that a pool thread's value is measured against.
int poolNiceOfProcess() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}
void poolNiceBridge(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  // The difference, not the absolute value, so a test program that was itself started under nice
  // still reports 0 for a normal thread.
  AXO_Int_Set64(result, poolNiceOfThisThread() - poolNiceOfProcess());
}
// Reads the record of the thread that calls it, so it tells something about a worker only when a
// job's script calls it.
void poolBackgroundBridge(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  AXO_Int_Set64(result, XPK_ThreadGlobal::current()->background ? 1 : 0);
}

std::atomic<int> g_poolGateOpen{0};
void poolGateBridge(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  while (g_poolGateOpen.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  AXO_Object_SetNone(result);
}

// The parameters go in unchecked, which lets a test pass a list where the pool expects a
// dictionary.
AXO_Object poolJob(const char* queue, const char* entry, const AXO_Object& params) {
  return T({S(queue), S(entry), params}).getObject();
}

// The keys become names the job's script can read: {"n", I(0)} is what "n" means inside job.step.
AXO_Object poolParams(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Dictionary d;
  for (const auto& item : items) d.set(item.first, item.second);
  return d.getObject();
}

// For each queue, "hi" grows with every job scheduled and "lo" with every job a worker takes, so
// hi - lo jobs are still waiting. "lo" moves before the job has finished.
AXO_Object poolCounts() {
  AXO_Object counts;
  AXO_ThreadPool::instance()->getJobCounts(counts);
  return counts;
}

class ThreadPool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XPK_IsLaterRevision()) QV_SKIP_NOT_FOR_THIS_RUN() << "the thread pool is the agent's";
    XPK_Testing_ResetProcessState();
    g_poolGateOpen = 0;
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
    AXO_Module_Start();
    AXO_ThreadPool::lifecycle(true, nullptr, nullptr);
    AXO_ThreadPool::typeLifecycle(true, nullptr, nullptr);
    AXO_ThreadPool::setFailureRecorder(nullptr);
    // The bridges are registered under qvtest names so that job scripts can import them and run
    // native code on the worker's own thread.
    AXO_Module::registerModule("qvtest.nice", AXO_Object(new AXO_ModuleBridge("nice", poolNiceBridge)));
    AXO_Module::registerModule("qvtest.background", AXO_Object(new AXO_ModuleBridge("background", poolBackgroundBridge)));
    AXO_Module::registerModule("qvtest.gate", AXO_Object(new AXO_ModuleBridge("gate", poolGateBridge)));
    EPA_ThreadManager::openStartGate();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp, and then nothing was started that
    // could be ended here.
    if (!XPK_IsLaterRevision()) return;
    // Comes before the threads are stopped: a worker inside poolGateBridge loops until this value
    // changes.
    g_poolGateOpen = 1;
    XPK_RunShutdownFunctions();
    EPA_ThreadManager::stopAll();
    // Only the clock test creates a pulse, so for the others there is none to end.
    if (EPA_Pulse::instance() != nullptr) EPA_Pulse::lifecycle(false, nullptr, nullptr);
    AXO_ThreadPool::lifecycle(false, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    AXO_Globals::lifecycle(false, nullptr, nullptr);
    XPK_Testing_ResetProcessState();
  }
  static AXO_ThreadPool& pool() { return *AXO_ThreadPool::instance(); }
  // Runs on the test's thread, not on a worker, with a new interpreter for each call. Scripts
  // therefore import the pool module anew every time.
  static AXO_ScriptOutcome run(const char* script) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    AXO_RunScript(interp, script, "main.axo", out);
    return out;
  }
};

TEST_F(ThreadPool, OneAtATimeInScheduledOrderOnALimitOfOne) {
  poolDefine("job.step", "global_execute('list_append', 'trace', 'in ' + str(n))\n"
                         "global_execute('list_append', 'trace', 'out ' + str(n))\n");
  pool().setQueue("scan", 1, 1);
  // Four workers for three jobs, so only the queue's limit of 1 can keep them apart. If two
  // overlapped, an "in" could appear before the previous job's "out".
  pool().setWorkers(4);
  for (int n = 0; n < 3; ++n) AXO_ThreadPool::schedule(poolJob("scan", "job.step", poolParams({{"n", I(n)}})));
  ASSERT_TRUE(poolEventually([] { return poolListLength("trace") == 6; })) << poolGlobal("trace");
  EXPECT_EQ(poolGlobal("trace"), "['in 0', 'out 0', 'in 1', 'out 1', 'in 2', 'out 2']");
}

TEST_F(ThreadPool, AboveGoesFirstAndAKeptQueueTakesItsNewLimit) {
  poolDefine("job.mark", "global_execute('list_append', 'order', name)\n");
  pool().setQueue("normal", 1, 1);
  // The second argument is the class: 0 is below, 1 normal and 2 above. The third is how many of
  // the queue's jobs may run at once.
  pool().setQueue("above", 2, 1);
  AXO_ThreadPool::schedule(poolJob("normal", "job.mark", poolParams({{"name", S("normal")}})));
  AXO_ThreadPool::schedule(poolJob("above", "job.mark", poolParams({{"name", S("above")}})));
  // The worker comes only after both jobs are waiting. With a worker already there, the normal job
  // could start before the above one was even scheduled.
  pool().setWorkers(1);
  ASSERT_TRUE(poolEventually([] { return poolListLength("order") == 2; }));
  EXPECT_EQ(poolGlobal("order"), "['above', 'normal']");

  // Three jobs wait on a limit of 0; set again with limit 1, the queue keeps and runs them.
  pool().setQueue("held", 1, 0);
  for (int i = 0; i < 3; ++i) AXO_ThreadPool::schedule(poolJob("held", "job.mark", poolParams({{"name", S("held")}})));
  // Nothing signals that a job did not run, so the idle worker gets 200 ms in which it could
  // wrongly take one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(poolListLength("order"), 2);
  // Held jobs show as hi 3, lo 0. The expected text lists queues by name, not in the order they
  // were made.
  EXPECT_EQ(Repr(poolCounts()), "{'above': {'hi': 1, 'lo': 1}, 'held': {'hi': 3, 'lo': 0}, 'normal': {'hi': 1, 'lo': 1}}");
  pool().setQueue("held", 1, 1);
  ASSERT_TRUE(poolEventually([] { return poolListLength("order") == 5; }));
}

TEST_F(ThreadPool, ScriptMethodsWorkerCountsAndRefusals) {
  AXO_ScriptOutcome out = run(
      "import axo.threadpool\n"
      "p = axo.threadpool.instance\n"
      "p.setqueue('scan', 'normal', 1)\n"
      "p.setqueue('clock', 'below', 1)\n"
      "print repr(p.jobs())\n"
      "p.setworkers(4)\n"
      "p.setworkers(2)\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(out.output, "{'clock': {'hi': 0, 'lo': 0}, 'scan': {'hi': 0, 'lo': 0}}\r\n");
  EXPECT_EQ(pool().workerCount(), 4);  // a smaller count removes nothing

  // An empty text means that only the error class is compared.
  struct Case {
    const char* script;
    const char* type;
    const char* text;
  } cases[] = {
      {"p.setworkers(33)\n", "ApplicationError", "Illegal number of threads specified"},
      {"p.setworkers(-1)\n", "ApplicationError", "Illegal number of threads specified"},
      {"p.setqueue('x', 'highest', 1)\n", "RuntimeError", "Unknown queue priority level highest"},
      {"p.schedule('nosuch', 'job.mark', {})\n", "KeyError", ""},
  };
  for (const Case& c : cases) {
    AXO_ScriptOutcome r = run((std::string("import axo.threadpool\np = axo.threadpool.instance\n") + c.script).c_str());
    EXPECT_EQ(r.errorClass, c.type) << c.script;
    if (*c.text != 0) { EXPECT_NE(r.errorText.find(c.text), std::string::npos) << c.script << r.errorText; }
  }
  // Refused calls leave nothing behind: neither "x" with its unknown class nor the unknown
  // "nosuch" has become a queue.
  EXPECT_EQ(Repr(poolCounts()), "{'clock': {'hi': 0, 'lo': 0}, 'scan': {'hi': 0, 'lo': 0}}");
}

TEST_F(ThreadPool, StateCarriesOverOnlyFromSuccessfulJobs) {
  poolDefine("job.count", "state['n'] = state.get('n', 0) + 1\n"
                          "global_execute('list_append', 'seen', state['n'])\n"
                          "if fail:\n"
                          "    raise ValueError, 'planned'\n");
  pool().setQueue("q", 1, 1);
  pool().setWorkers(2);
  // State belongs to the queue, so it passes from job to job whichever of the two workers runs
  // them. The limit of 1 makes the order certain. The failing job appends its 2 before it raises,
  // which is why four entries are expected from three successes.
  for (int fail : {0, 1, 0, 0}) AXO_ThreadPool::schedule(poolJob("q", "job.count", poolParams({{"fail", I(fail)}})));
  ASSERT_TRUE(poolEventually([] { return poolListLength("seen") == 4; }));
  // The failed second job's count of 2 was not kept: the third started from 1 again.
  EXPECT_EQ(poolGlobal("seen"), "[1, 2, 2, 3]");
  AXO_Object record;
  // Takes the whole list out of the globals at once; exactly one record means that the successful
  // jobs wrote none.
  AXO_Globals::qpopAll(S("diagnostics_exceptions"), record);
  ASSERT_EQ(record->__len__(), 1);
  EXPECT_NE(Repr(record).find("planned"), std::string::npos) << Repr(record);
  EXPECT_NE(Repr(record).find("'time':"), std::string::npos);
}

TEST_F(ThreadPool, ParametersThatAreNoDictionaryFailTheJob) {
  poolDefine("job.any", "global_set('ran', 1)\n");
  pool().setQueue("q", 1, 1);
  pool().setWorkers(1);
  AXO_ThreadPool::schedule(poolJob("q", "job.any", L({I(1)}).getObject()));
  // The script must not run, so the failure record is the only sign that the job has been dealt
  // with.
  ASSERT_TRUE(poolEventually([] { return AXO_Globals::exists("diagnostics_exceptions"); }));
  EXPECT_FALSE(AXO_Globals::exists("ran"));
  AXO_Object record;
  AXO_Globals::qpopAll(S("diagnostics_exceptions"), record);
  EXPECT_NE(Repr(record).find("Job parameters must be a dictionary"), std::string::npos) << Repr(record);
}

TEST_F(ThreadPool, AMemoryErrorRunsAgainUntilTwoComeFromOnePlace) {
  poolDefine("job.memory", "global_execute('list_append', 'runs', 1)\n"
                           "raise MemoryError, 'short'\n");
  pool().setQueue("q", 1, 1);
  pool().setWorkers(1);
  AXO_ThreadPool::schedule(poolJob("q", "job.memory", poolParams({})));
  // The record appears only when the pool gives up. The first MemoryError puts the job back, the
  // second from the same line ends it, hence two entries in "runs".
  ASSERT_TRUE(poolEventually([] { return AXO_Globals::exists("diagnostics_exceptions"); }));
  EXPECT_EQ(poolGlobal("runs"), "[1, 1]");
}

TEST_F(ThreadPool, BelowThenAboveEndsAtTheRightNiceValue) {
  poolDefine("job.nice", "from qvtest.nice import nice\n"
                         "from qvtest.background import background\n"
                         "global_execute('list_append', 'nice', nice())\n"
                         "global_execute('list_append', 'background', background())\n");
  pool().setQueue("low", 0, 1);
  pool().setQueue("high", 2, 1);
  // A single worker makes both jobs share one thread; with two, a fresh thread could report 0
  // without any thread having come back from below.
  pool().setWorkers(1);
  AXO_ThreadPool::schedule(poolJob("low", "job.nice", poolParams({})));
  // The low job must have started before the high one is scheduled, since a waiting above job
  // would be picked first.
  ASSERT_TRUE(poolEventually([] { return poolListLength("nice") == 1; }));
  AXO_ThreadPool::schedule(poolJob("high", "job.nice", poolParams({})));
  // The job appends "background" after "nice": wait for the last of the two.
  ASSERT_TRUE(poolEventually([] { return poolListLength("background") == 2; }));
  // Lowest while below, then back to normal; a process started under nice stops at 19.
  const int lowest = std::min(10, 19 - plat::processNiceValue());
  if (AXO_ThreadPool::appliesNiceValues())
    EXPECT_EQ(poolGlobal("nice"), "[" + std::to_string(lowest) + ", 0]");
  else
    EXPECT_EQ(poolGlobal("nice"), "[0, 0]");   // no way back: the classes only order the pick
  EXPECT_EQ(poolGlobal("background"), "[1, 0]");  // the record's flag follows the class
}

TEST_F(ThreadPool, GcKeepsJobsAndStateAndWhatDoesNotReadBack) {
  poolDefine("job.keep", "state['files'] = [1, 'two', {'three': 3}]\n");
  // A dirty name prints as text and would read back as a plain string.
  poolDefine("job.odd", "state['odd'] = name\n");
  pool().setQueue("q", 1, 1);
  pool().setQueue("odd", 1, 1);
  pool().setWorkers(1);
  AXO_ThreadPool::schedule(poolJob("q", "job.keep", poolParams({})));
  AXO_Object dirty;
  // The byte 0xFF never occurs in valid UTF-8, so this file name cannot become an ordinary string.
  AXO_DirtyUTF16_FromFileName(dirty, "n\xff");
  AXO_ThreadPool::schedule(poolJob("odd", "job.odd", poolParams({{"name", dirty}})));
  // "lo" at 1 says only that a worker took the job, so the sleep below gives both scripts time to
  // end and store their state.
  ASSERT_TRUE(poolEventually([] {
    AXO_Object c = poolCounts();
    return Repr(c) == "{'odd': {'hi': 1, 'lo': 1}, 'q': {'hi': 1, 'lo': 1}}";
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both jobs have ended
  // A limit of 0 parks the next job, so the queue holds a waiting job as well as state when
  // compact() runs.
  pool().setQueue("q", 1, 0);
  AXO_ThreadPool::schedule(poolJob("q", "job.keep", poolParams({{"k", S("v")}})));
  AXO_Object before;
  AXO_ThreadPool::instance()->getJobCounts(before);
  pool().compact();
  // The queue whose state reads back: jobs and state alike survive the rebuild.
  poolDefine("job.show", "global_set('shown', state)\n");
  pool().setQueue("q", 1, 1);
  AXO_ThreadPool::schedule(poolJob("q", "job.show", poolParams({})));
  ASSERT_TRUE(poolEventually([] { return AXO_Globals::exists("shown"); }));
  EXPECT_EQ(poolGlobal("shown"), "{'files': [1, 'two', {'three': 3}]}");
  // The queue whose state does not read back: kept exactly as it was.
  poolDefine("job.check", "global_set('odd_kept', type(state['odd']))\n");
  AXO_ThreadPool::schedule(poolJob("odd", "job.check", poolParams({})));
  ASSERT_TRUE(poolEventually([] { return AXO_Globals::exists("odd_kept"); }));
  // Rebuilding this state from its printed text would have turned the name into a plain string and
  // changed the type seen here.
  EXPECT_EQ(poolGlobal("odd_kept"), "'AXO_DirtyUTF16Type'") << poolGlobal("diagnostics_exceptions");
}

TEST_F(ThreadPool, TheScriptClockReadsTheThreadsTimewarpAndTimezone) {
  // Each job's "tls" is its own: the warp of one job is not seen by the next.
  poolDefine("job.clock", "if warp <> None:\n"
                          "    tls['timewarp'] = warp\n"
                          "if zone <> None:\n"
                          "    tls['timezone'] = zone\n"
                          "t = localtime()\n"
                          "global_execute('list_append', 'clock', [maketime(), weekday(), [t[0], t[1], t[2]]])\n");
  // The process's zone, one hour east, against which a job's own "timezone" is measured.
  AXO_Globals::set(S("timezone"), I(3600));
  pool().setQueue("q", 1, 1);
  pool().setWorkers(1);
  struct Case {
    AXO_Object warp, zone;
  } cases[] = {
      {I(0), None()},         // the epoch: a Thursday
      {I(43200), None()},     // noon of 1 January 1970, in any zone within 12 hours
      {I(43200), I(3600)},    // the thread's zone equals the process's: unshifted
      {I(43200), I(10800)},   // two hours east of the process's zone
      {S("soon"), None()},    // no number: 0
  };
  for (const Case& c : cases) AXO_ThreadPool::schedule(poolJob("q", "job.clock", poolParams({{"warp", c.warp}, {"zone", c.zone}})));
  // A sixth job with neither value set follows the five cases on the same single worker, where a
  // leftover warp would show.
  AXO_ThreadPool::schedule(poolJob("q", "job.clock", poolParams({{"warp", None()}, {"zone", None()}})));
  ASSERT_TRUE(poolEventually([] { return poolListLength("clock") == 6; })) << poolGlobal("diagnostics_exceptions");
  AXO_Object all;
  AXO_Globals::get(S("clock"), all);
  // Column j of row i. With a limit of 1 the rows stand in the order of scheduling, so row i
  // belongs to case i.
  auto item = [&](int i, int j) {
    AXO_Object row, v;
    all->__getitem__(row, I(i));
    row->__getitem__(v, I(j));
    return v;
  };
  EXPECT_EQ(item(0, 0).toInt(), 0);
  // Thursday is 4, as in a count that has Sunday as 0.
  EXPECT_EQ(item(0, 1).toInt(), 4);
  EXPECT_EQ(Repr(item(1, 2)), "[1970, 1, 1]");
  EXPECT_EQ(item(2, 0).toInt(), 43200);
  // The shift is the thread's zone less the process's: 10800 - 3600 = 7200, so the clock reads
  // 50400.
  EXPECT_EQ(item(3, 0).toInt(), 43200 + 7200);
  EXPECT_EQ(item(4, 0).toInt(), 0);
  // No warp left over from earlier jobs: the system time.
  EXPECT_GT(item(5, 0).toInt(), 1700000000);
}

TEST_F(ThreadPool, TheClockJobComesOnEvery32ndTick) {
  EPA_Pulse::lifecycle(true, nullptr, nullptr);
  AXO_ThreadPool::clockLifecycle(true, nullptr, nullptr);
  // Before a script made the queue, the tick's schedule fails quietly.
  EPA_Pulse::instance()->tick();
  // With a limit of 0 the clock jobs pile up unrun, so "hi" counts exactly how often the tick
  // scheduled one.
  pool().setQueue("clock", 1, 0);
  // Counting the tick above as 0, these are ticks 1 to 63 and only 32 schedules a job. The single
  // tick after them is 64 and brings the second.
  for (int i = 1; i < 64; ++i) EPA_Pulse::instance()->tick();
  EXPECT_EQ(Repr(poolCounts()), "{'clock': {'hi': 1, 'lo': 0}}");
  EPA_Pulse::instance()->tick();
  EXPECT_EQ(Repr(poolCounts()), "{'clock': {'hi': 2, 'lo': 0}}");
}

}  // namespace
