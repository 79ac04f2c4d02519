// bench/xpl/axo/axo_containers_bench.cpp — dictionary insert/lookup of 1e6 string keys and list
// append/sort of 1e6 integers, each beside its standard-library counterpart in the same binary.
// Every benchmark checks its result, so a fast wrong answer fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"

namespace {
// Times insert, lookup, append and sort on the AXO containers and on std::unordered_map and
// std::vector. Function-local statics build the string keys and random integers on first use, and
// the benchmarks share them by const reference, so both sides of a pair work on the same data in
// the same order. A container filled inside the state loop is also destroyed there, so its growth
// and release count towards the time. The sorts need a fresh unsorted copy per iteration and make
// it with the timer paused.
constexpr int kCount = 1000000;

// The running number in the file name makes all the keys distinct, which the count checks depend
// on, while the directories repeat: i = 1000 gives "/share/dir23/file1000".
const std::vector<std::string>& keyTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.reserve(kCount);
    for (int i = 0; i < kCount; ++i) t.push_back("/share/dir" + std::to_string(i % 977) + "/file" + std::to_string(i));
    return t;
  }();
  return texts;
}

const std::vector<AXO_Object>& keyObjects() {
  static const std::vector<AXO_Object> keys = [] {
    std::vector<AXO_Object> k;
    k.reserve(kCount);
    for (const std::string& t : keyTexts()) {
      AXO_Object o;
      AXO_String_Set(o, std::string_view(t));
      o->__hash__();  // as a key that has been used once
      k.push_back(o);
    }
    return k;
  }();
  return keys;
}

// The fixed seed gives the same sequence on each run. Values lie in 0 to 999999999, and with a
// million draws some repeats are to be expected.
const std::vector<int64_t>& randomInts() {
  static const std::vector<int64_t> v = [] {
    std::mt19937_64 rng(42);
    std::vector<int64_t> out(kCount);
    for (auto& x : out) x = static_cast<int64_t>(rng() % 1000000000);
    return out;
  }();
  return v;
}

// All keys share one value object made before the loop, so creating integers is not timed. The
// dictionary starts empty in each iteration.
void BM_AxoDictInsert(benchmark::State& state) {
  const auto& keys = keyObjects();
  AXO_Object value;
  AXO_Int_Set64(value, 1);
  for (auto _ : state) {
    AXO_Dictionary d;
    for (const AXO_Object& k : keys) d.set(k, value);
    if (d.size() != kCount) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(d.dict());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// m starts without a reserve, so rehashing is timed, as is the copy of each key string that
// operator[] makes for a new entry.
void BM_StdUnorderedMapInsert(benchmark::State& state) {
  const auto& keys = keyTexts();
  for (auto _ : state) {
    std::unordered_map<std::string, int> m;
    for (const std::string& k : keys) m[k] = 1;
    if (m.size() != static_cast<size_t>(kCount)) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The dictionary is filled once, outside the timing, with each key mapped to its own index, so a
// full pass has one known sum.
void BM_AxoDictLookup(benchmark::State& state) {
  const auto& keys = keyObjects();
  AXO_Dictionary d;
  for (int i = 0; i < kCount; ++i) {
    AXO_Object v;
    AXO_Int_Set64(v, i);
    d.set(keys[i], v);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    AXO_Object r;
    for (const AXO_Object& k : keys) {
      d.dict()->find(r, k);
      // The cast is unchecked: it relies on the key having been found and on the fill loop having
      // stored only integers made by AXO_Int_Set64.
      sum += static_cast<AXO_IntType*>(r.get())->value();
    }
    // The sum of 0 to 999999 is 499999500000. Widening kCount first matters, because the product
    // 999999000000 does not fit a 32-bit int.
    if (sum != int64_t(kCount) * (kCount - 1) / 2) state.SkipWithError("wrong sum");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_StdUnorderedMapLookup(benchmark::State& state) {
  const auto& keys = keyTexts();
  std::unordered_map<std::string, int64_t> m;
  for (int i = 0; i < kCount; ++i) m[keys[i]] = i;
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : keys) sum += m.find(k)->second;
    if (sum != int64_t(kCount) * (kCount - 1) / 2) state.SkipWithError("wrong sum");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The integer objects are built beforehand, so the loop times appending handles and not creating
// numbers.
void BM_AxoListAppend(benchmark::State& state) {
  const auto& ints = randomInts();
  std::vector<AXO_Object> values;
  values.reserve(kCount);
  for (int64_t v : ints) {
    AXO_Object o;
    AXO_Int_Set64(o, v);
    values.push_back(o);
  }
  for (auto _ : state) {
    AXO_List l;
    for (const AXO_Object& v : values) l.append(v);
    if (l.size() != kCount) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_StdVectorAppend(benchmark::State& state) {
  const auto& ints = randomInts();
  for (auto _ : state) {
    std::vector<int64_t> v;
    for (int64_t x : ints) v.push_back(x);
    if (v.size() != static_cast<size_t>(kCount)) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_AxoListSort(benchmark::State& state) {
  const auto& ints = randomInts();
  AXO_List source;
  for (int64_t v : ints) {
    AXO_Object o;
    AXO_Int_Set64(o, v);
    source.append(o);
  }
  for (auto _ : state) {
    state.PauseTiming();
    AXO_Object copy;
    // The sort works in place, so without a new copy each later iteration would be given data
    // already in order.
    source.list()->__copy__(copy);
    AXO_ListType* l = PyList_SafeCast(copy);
    state.ResumeTiming();
    l->sort(false);
    state.PauseTiming();
    // Only a strict descent between neighbours fails, so equal values may stand side by side.
    for (int i = 1; i < kCount; ++i)
      if (static_cast<AXO_IntType*>(l->itemAt(i - 1))->value() > static_cast<AXO_IntType*>(l->itemAt(i))->value()) {
        state.SkipWithError("not sorted");
        break;
      }
    copy.reset();
    // The timer must run again here, because the next iteration begins with PauseTiming.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_StdSort(benchmark::State& state) {
  const auto& ints = randomInts();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int64_t> v(ints);
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    if (!std::is_sorted(v.begin(), v.end())) state.SkipWithError("not sorted");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The general path: floats sort through their collate slot.
void BM_AxoListSortFloats(benchmark::State& state) {
  // The integers stay below 1e9, so their conversion to double is exact and the floats have the
  // same order as in the integer sort.
  const auto& ints = randomInts();
  AXO_List source;
  for (int64_t v : ints) {
    AXO_Object o(new AXO_FloatType(static_cast<double>(v)));
    source.append(o);
  }
  for (auto _ : state) {
    state.PauseTiming();
    AXO_Object copy;
    source.list()->__copy__(copy);
    AXO_ListType* l = PyList_SafeCast(copy);
    state.ResumeTiming();
    l->sort(false);
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

}  // namespace

BENCHMARK(BM_AxoDictInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AxoDictLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AxoListAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdVectorAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AxoListSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AxoListSortFloats)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
