// bench/xpl/axo/axo_thread_bench.cpp — jobs per second through one thread queue with 1, 4 and 16
// workers: jobs posted from native code and jobs enqueued by a script, each running a trivial
// module (it calls one native function, which counts the job) in its own interpreter. Each
// iteration puts 1000 jobs on the queue and waits until all have run. Also the cost of the
// interpreter every job creates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr int kBatch = 1000;
std::atomic<int64_t> g_done{0};
std::atomic<int64_t> g_target{0};
XPK_Semaphore g_batchDone;

void Done(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  if (g_done.fetch_add(1) + 1 == g_target.load()) g_batchDone.release(1);
  AXO_Object_SetNone(result);
}

AXO_Object queueFor(const std::string& name, int workers) {
  AXO_Dictionary keywords;
  AXO_Object module;
  AXO_String_Set(module, "bench.trivial");
  keywords.set("module", module);
  AXO_Object q, n;
  AXO_String_Set(n, std::string_view(name));
  AXO_Tuple args;
  args.append(n);
  AXO_Thread::queue(q, args, keywords);
  static_cast<AXO_ThreadQueue*>(q.get())->setPriority("higher");
  static_cast<AXO_ThreadQueue*>(q.get())->setThreads(workers);
  return q;
}

void expect(int64_t jobs) {
  g_target.store(g_done.load() + jobs);
}

void BM_NativePosts(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const std::string name = "native_" + std::to_string(workers);
  AXO_Object q = queueFor(name, workers);
  for (auto _ : state) {
    expect(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      AXO_Object job;
      AXO_Int_Set64(job, i);
      AXO_ThreadQueue::post(name.c_str(), job);
    }
    g_batchDone.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NativePosts)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptEnqueues(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const std::string name = "script_" + std::to_string(workers);
  AXO_Object q = queueFor(name, workers);
  const std::string script = "import axo.thread\n"
                             "q = axo.thread.queue('" + name + "')\n"
                             "i = 0\n"
                             "while i < " + std::to_string(kBatch) + ":\n"
                             "    q.enqueue(i)\n"
                             "    i = i + 1\n";
  for (auto _ : state) {
    expect(kBatch);
    AXO_Interpreter interp;
    AXO_ScriptOutcome outcome;
    AXO_RunScript(interp, script, "bench", outcome);
    if (outcome.failed) {
      state.SkipWithError(outcome.errorText.c_str());
      break;
    }
    g_batchDone.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScriptEnqueues)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a worker does around each job besides the queue: a fresh interpreter, its end.
void BM_InterpreterPerJob(benchmark::State& state) {
  for (auto _ : state) {
    AXO_Interpreter interp;
    benchmark::DoNotOptimize(&interp);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = sizeof(AXO_Interpreter);
}
BENCHMARK(BM_InterpreterPerJob);

// A worker's own work per job without the hand-over: fresh script state, pool caches returned,
// a new interpreter running the trivial module. Argument 1: the job interpreter's small first
// program arrays; 0: an ordinary interpreter's.
void BM_JobOnItsWorker(benchmark::State& state) {
  EPA_ThreadPassport passport;
  const bool small = state.range(0) != 0;
  g_target.store(-1);  // no batch to finish
  for (auto _ : state) {
    passport->resetScriptState();
    XPK_Memory_ReleaseThreadCache(true);
    AXO_Interpreter interp;
    if (small) interp.setInitialCapacity(AXO_ThreadQueue::kJobProgramLines, AXO_ThreadQueue::kJobProgramTokens);
    interp.runModule("bench.trivial");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobOnItsWorker)->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  AXO_Globals::lifecycle(true, nullptr, nullptr);
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  AXO_Module_Start();
  AXO_Module::registerModule("bench.done", AXO_Object(new AXO_ModuleBridge("done", Done)));
  AXO_Object names;
  AXO_Module_Registry()->loadSource("class bench__trivial:\n"
                                    "    from bench.done import done\n"
                                    "    done()\n",
                                    nullptr, names);
  AXO_Thread::lifecycle(true, nullptr, nullptr);
  EPA_ThreadManager::openStartGate();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  XPK_RunShutdownFunctions();
  EPA_ThreadManager::stopAll();
  AXO_Thread::lifecycle(false, nullptr, nullptr);
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  AXO_Globals::lifecycle(false, nullptr, nullptr);
  return 0;
}
