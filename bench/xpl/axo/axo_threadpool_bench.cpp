// bench/xpl/axo/axo_threadpool_bench.cpp — empty jobs per second through one thread-pool queue
// (limit 4, 4 workers) beside an "axo.thread" queue of 4 workers, in the same run and the
// agent's edition. Each job is a copy of ("scan", "bench.empty", {}) and runs one module that
// counts itself through a native function, in its own interpreter. Rounds alternate between the two (which goes first alternates too); the ratio
// of each round's pair, measured side by side, cancels the load of a shared machine, and the
// median of those ratios is the figure. Prints the best rate of each and the median ratio; with
// QV_BENCH_SCHEDULE set, also the cost of one schedule on its own (a queue held at limit 0).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr int kBatch = 4000;
constexpr int kRounds = 11;
std::atomic<int64_t> g_done{0};
std::atomic<int64_t> g_target{0};
XPK_Semaphore g_batchDone;

void benchDone(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  if (g_done.fetch_add(1) + 1 == g_target.load()) g_batchDone.release(1);
  AXO_Object_SetNone(result);
}

template <typename Post>
double rate(Post post) {
  g_target.store(g_done.load() + kBatch);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) post(i);
  g_batchDone.wait();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kBatch / s;
}
}  // namespace

int main(int argc, char** argv) {
  // "pool" or "queue" runs only that side (for profiles).
  const std::string only = argc > 1 ? argv[1] : "";
  XPK_SetEdition(XPK_EditionKind::agent);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  AXO_Globals::lifecycle(true, nullptr, nullptr);
  EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  AXO_Module_Start();
  AXO_Module::registerModule("bench.done", AXO_Object(new AXO_ModuleBridge("done", benchDone)));
  AXO_Module::registerModule("bench.empty", AXO_Object(new AXO_ModuleSource("bench.empty", "bench.axs", 1,
                                                                             {"from bench.done import done", "done()"})));
  AXO_Thread::lifecycle(true, nullptr, nullptr);
  AXO_ThreadPool::lifecycle(true, nullptr, nullptr);
  EPA_ThreadManager::openStartGate();

  AXO_Dictionary keywords;
  keywords.set("module", AXO_String_New("bench.empty"));
  AXO_Object queue;
  AXO_Tuple args;
  args.append(AXO_String_New("peer"));
  AXO_Thread::queue(queue, args, keywords);
  static_cast<AXO_ThreadQueue*>(queue.get())->setThreads(4);
  AXO_ThreadPool::instance()->setQueue("scan", 1, 4);
  AXO_ThreadPool::instance()->setWorkers(4);

  AXO_Object params;
  AXO_Dict_New(params);
  AXO_Tuple job;
  job.append(AXO_String_New("scan"));
  job.append(AXO_String_New("bench.empty"));
  job.append(params);
  const AXO_Object jobValue = job.getObject();
  if (std::getenv("QV_BENCH_SCHEDULE") != nullptr) {
    AXO_ThreadPool::instance()->setQueue("held", 1, 0);
    AXO_Tuple held;
    held.append(AXO_String_New("held"));
    held.append(AXO_String_New("bench.empty"));
    held.append(params);
    const AXO_Object heldJob = held.getObject();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) AXO_ThreadPool::schedule(heldJob);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("schedule alone: %.2f us per job\n", s * 1e6 / 100000);
  }
  double bestPool = 0, bestQueue = 0;
  std::vector<double> ratios;
  // Both sides queue a copy of the same job value, as a script's enqueue and schedule do: the
  // copy made on the caller's thread and freed on a worker's is part of what a job costs.
  auto runQueue = [&] {
    return rate([&](int) {
      AXO_Object copy;
      AXO_Object_Copy(jobValue, copy);
      AXO_ThreadQueue::post("peer", copy);
    });
  };
  auto runPool = [&] { return rate([&](int) { AXO_ThreadPool::schedule(jobValue); }); };
  for (int round = 0; round < kRounds; ++round) {
    double q = 0, p = 0;
    if (round % 2 == 0) {
      if (only != "pool") q = runQueue();
      if (only != "queue") p = runPool();
    } else {
      if (only != "queue") p = runPool();
      if (only != "pool") q = runQueue();
    }
    bestQueue = std::max(bestQueue, q);
    bestPool = std::max(bestPool, p);
    if (p > 0 && q > 0) ratios.push_back(p / q);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  std::printf("axo.threadpool (limit 4, 4 workers): %.0f jobs/s\n", bestPool);
  std::printf("axo.thread queue (4 workers):         %.0f jobs/s\n", bestQueue);
  if (AXO_Globals::exists("diagnostics_exceptions"))
    std::printf("failed jobs: %lld\n", static_cast<long long>(AXO_Globals::qsize(AXO_String_New("diagnostics_exceptions"))));
  std::printf("ratio pool / queue (median of %zu rounds): %.2f (wanted >= 0.80)\n", ratios.size(), median);

  XPK_RunShutdownFunctions();
  EPA_ThreadManager::stopAll();
  AXO_ThreadPool::lifecycle(false, nullptr, nullptr);
  AXO_Thread::lifecycle(false, nullptr, nullptr);
  EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
  AXO_Globals::lifecycle(false, nullptr, nullptr);
  return 0;
}
