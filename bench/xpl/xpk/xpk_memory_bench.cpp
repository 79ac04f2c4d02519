// bench/bench_memory.cpp — small-block allocation and free from 1 and 8 threads: pools (directly
// and through the server's global operator new) against the C library's malloc.
// Each thread keeps a window of live blocks of mixed small sizes and replaces them one by one, as
// a worker building and dropping small objects does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr int kWindow = 256;
constexpr size_t kSizes[] = {16, 24, 32, 48, 64, 96, 128, 256};

// One record per benchmark thread, as every thread of the system has; it returns its cache at end.
thread_local std::unique_ptr<XPK_ThreadGlobal> t_record;

template <typename Alloc, typename Free>
void churn(benchmark::State& state, Alloc alloc, Free release) {
  if (!t_record) t_record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
  void* live[kWindow];
  for (int i = 0; i < kWindow; ++i) live[i] = alloc(kSizes[i % 8]);
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned slot = i % kWindow;
    release(live[slot]);
    live[slot] = alloc(kSizes[(i * 7) % 8]);
    benchmark::DoNotOptimize(live[slot]);
    ++i;
  }
  for (void* p : live) release(p);
  XPK_Memory_ReleaseThreadCache(true);
  state.SetItemsProcessed(state.iterations());
}

void BM_Pooled(benchmark::State& state) {
  churn(state, [](size_t n) { return XPK_Memory_New(n); }, [](void* p) { XPK_Memory_Delete(p); });
}
// What every `new` of the server does: the replaced global operators, routed to the pools.
void BM_OperatorNew(benchmark::State& state) {
  churn(state, [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); });
}
void BM_Heap(benchmark::State& state) {
  churn(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_Pooled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OperatorNew)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Heap)->Threads(1)->Threads(8)->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
