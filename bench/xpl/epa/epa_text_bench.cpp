// bench/xpl/epa/epa_text_bench.cpp — the per-file-name text work of a scan: UTF-8 -> UTF-16 ->
// UTF-8 and SHA-1, over a million typical file names. The hot loops reuse their buffers (the
// converters write into caller storage, EPA_Unicode keeps its blocks, the digest its context),
// so nothing is allocated per name; the allocation counter of the global operators checks that.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_memory.h"

namespace {
// The global operators count each thread's allocations (xpk_memory).
long allocations() { return static_cast<long>(XPK_Memory_ThreadNewCount()); }
}  // namespace

namespace {
constexpr int kNames = 1000000;

// Names as a scan meets them: mostly ASCII with extensions, some accented or CJK, a few long.
const std::vector<std::string>& fileNames() {
  static const std::vector<std::string> names = [] {
    const char* stems[] = {"report", "IMG_", "Quarterly Budget ", "caf\xc3\xa9_menu", "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe4\xbb\xb6",
                           "backup-", "Na\xc3\xafve r\xc3\xa9sum\xc3\xa9 ", "node_modules", "thumbs", "\xd0\xb4\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82"};
    const char* extensions[] = {".docx", ".jpg", ".xlsx", ".pdf", ".txt", ".tar.gz", "", ".db", ".log", ".pptx"};
    std::mt19937 random(42);
    std::vector<std::string> out;
    out.reserve(kNames);
    for (int i = 0; i < kNames; ++i) {
      std::string name = stems[random() % 10];
      name += std::to_string(random() % 100000);
      if (random() % 20 == 0) name += " (copy of a much longer descriptive file name kept for the archive)";
      name += extensions[random() % 10];
      out.push_back(std::move(name));
    }
    return out;
  }();
  return names;
}

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_name"] =
      benchmark::Counter(static_cast<double>(allocations() - before) / (static_cast<double>(state.iterations()) * kNames));
  state.SetItemsProcessed(state.iterations() * kNames);
}

// The converters into reused buffers.
void BM_Utf8ToUtf16ToUtf8_Converters(benchmark::State& state) {
  const auto& names = fileNames();
  std::vector<char16_t> wide(1024);
  std::vector<char> narrow(4096);
  long before = allocations();
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& name : names) {
      const char* s = name.data();
      char16_t* w = wide.data();
      EPA_Utf8ToUtf16(s, s + name.size(), w, wide.data() + wide.size(), false);
      const char16_t* ws = wide.data();
      char* n = narrow.data();
      EPA_Utf16ToUtf8(ws, w, n, narrow.data() + narrow.size(), false);
      total += static_cast<size_t>(n - narrow.data());
    }
    benchmark::DoNotOptimize(total);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_Utf8ToUtf16ToUtf8_Converters)->Unit(benchmark::kMillisecond);

// The same through one long-lived EPA_Unicode, converting in place.
void BM_Utf8ToUtf16ToUtf8_EpaUnicode(benchmark::State& state) {
  const auto& names = fileNames();
  EPA_Unicode text(0u);
  long before = -1;
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& name : names) {
      text.setUtf8(name.data(), static_cast<int>(name.size()));
      text.getUtf16();
      text.getUtf8();
      total += static_cast<size_t>(text.length());
    }
    benchmark::DoNotOptimize(total);
    if (before < 0) before = allocations();  // the blocks settle during the first pass
  }
  if (state.iterations() == 1) before = allocations();
  reportAllocations(state, before);
}
BENCHMARK(BM_Utf8ToUtf16ToUtf8_EpaUnicode)->Unit(benchmark::kMillisecond);

void BM_Sha1(benchmark::State& state) {
  const auto& names = fileNames();
  EPA_StringDigest digest;
  unsigned char out[20];
  long before = allocations();
  for (auto _ : state) {
    for (const std::string& name : names) {
      digest.sha1(name.data(), name.size(), out);
      benchmark::DoNotOptimize(out);
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_Sha1)->Unit(benchmark::kMillisecond);

// Both steps per name, as the scanner does them.
void BM_ConvertAndSha1(benchmark::State& state) {
  const auto& names = fileNames();
  std::vector<char16_t> wide(1024);
  std::vector<char> narrow(4096);
  EPA_StringDigest digest;
  unsigned char out[20];
  long before = allocations();
  for (auto _ : state) {
    for (const std::string& name : names) {
      const char* s = name.data();
      char16_t* w = wide.data();
      EPA_Utf8ToUtf16(s, s + name.size(), w, wide.data() + wide.size(), false);
      const char16_t* ws = wide.data();
      char* n = narrow.data();
      EPA_Utf16ToUtf8(ws, w, n, narrow.data() + narrow.size(), false);
      digest.sha1(narrow.data(), static_cast<size_t>(n - narrow.data()), out);
      benchmark::DoNotOptimize(out);
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_ConvertAndSha1)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
