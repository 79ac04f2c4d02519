// bench/xpl/axo/axo_globals_bench.cpp — the process store under 8 threads: the whole of a
// 1000-entry dictionary global read and written (each a full copy), and single entries of it
// read and written through the operation table. Each iteration checks what it read.
#include <benchmark/benchmark.h>

#include <string>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {

// Measures what sharing one dictionary through the process store costs, with one thread and with
// eight. Before the benchmark threads start, setUp opens the store and puts a fresh dictionary in
// it under "table"; the threads then reach it by that name, and tearDown closes the store after
// them. Two benchmarks move the whole dictionary, the third a single entry per thread.
constexpr int kEntries = 1000;

AXO_Object Text(const std::string& t) {
  AXO_Object o;
  AXO_String_Set(o, std::string_view(t));
  return o;
}
AXO_Object Int(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

// Entries run from "key0" to "key999", each holding its own number. BM_GetSetOneEntry builds its
// key in the same form and so hits an existing entry.
AXO_Object makeDict() {
  AXO_Dictionary d;
  for (int i = 0; i < kEntries; ++i) d.set(Text("key" + std::to_string(i)), Int(i));
  return d.getObject();
}

void setUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  AXO_ObjectModel_Start();
  AXO_Globals::lifecycle(true, nullptr, nullptr);
  AXO_Globals::set("table", makeDict());
}
void tearDown(const benchmark::State& state) {
  if (state.thread_index() == 0) AXO_Globals::lifecycle(false, nullptr, nullptr);
}

void BM_GetWholeDict(benchmark::State& state) {
  AXO_Object name = Text("table");
  for (auto _ : state) {
    AXO_Object v;
    AXO_Globals::get(name, v);
    if (PyDict_SafeCast(v)->count() != kEntries) state.SkipWithError("lost entries");
    benchmark::DoNotOptimize(v.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// The check comes after the loop and holds whichever thread wrote last, since each thread stores a
// dictionary of the same 1000 keys.
void BM_SetWholeDict(benchmark::State& state) {
  AXO_Object name = Text("table");
  AXO_Object mine = makeDict();
  for (auto _ : state) AXO_Globals::set(name, mine);
  AXO_Object v;
  AXO_Globals::get(name, v);
  if (PyDict_SafeCast(v)->count() != kEntries) state.SkipWithError("lost entries");
  state.SetItemsProcessed(state.iterations());
}

void BM_GetSetOneEntry(benchmark::State& state) {
  AXO_GlobalsImpl& g = AXO_Globals::require();
  AXO_Object name = Text("table"), fallback = Int(-1);
  // Threads 0 to 7 get the keys 0, 97, 194 and so on up to 679, all different, so no thread
  // overwrites another's entry. The fallback of -1 can never equal i, so a missing entry would be
  // noticed.
  AXO_Object key = Text("key" + std::to_string(state.thread_index() * 97 % kEntries));
  int64_t i = 0;
  for (auto _ : state) {
    AXO_Object v;
    g.dictSet(name, key, Int(i));
    g.dictGet(name, key, fallback, v);
    if (v->__int__() != i) state.SkipWithError("read another value");  // one writer per key
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

// Rates are taken from wall-clock time, so time a thread spends waiting for the others is counted.
BENCHMARK(BM_GetWholeDict)->Threads(1)->Threads(8)->Setup(setUp)->Teardown(tearDown)->UseRealTime();
BENCHMARK(BM_SetWholeDict)->Threads(1)->Threads(8)->Setup(setUp)->Teardown(tearDown)->UseRealTime();
BENCHMARK(BM_GetSetOneEntry)->Threads(1)->Threads(8)->Setup(setUp)->Teardown(tearDown)->UseRealTime();

BENCHMARK_MAIN();
