// bench/xpl/axo/axo_lua_bench.cpp — Lua function calls from native code and pattern search.
//
// The report filters call one Lua function per record with a handful of values; the string
// filters search a pattern over every path of a scan.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Times a Lua filter called with five values, and a regular expression searched over a million
// generated paths. The Lua chunk runs once and returns the filter function, so the loop times only
// calls to it. Both benchmarks add up their answers over all iterations and compare the total with
// a count known in advance. main brings up the runtime they need before the library starts them.
void BM_LuaFunctionCall5(benchmark::State& state) {
  AXO_Object bridge;
  AXO_Lua::create(bridge, false);
  AXO_Object result;
  static_cast<AXO_Lua*>(bridge.get())
      ->execute(result, [] {
        AXO_Tuple t;
        t.appendString("return function(path, size, owner, depth, flags) "
                       "if size > 1000 and depth < 8 then return 1 end return 0 end");
        return t;
      }());
  AXO_Object filter = result;
  AXO_Tuple args;
  args.appendString("/srv/data/projects/alpha/report-2024.pdf");
  args.appendInt(123456);
  args.appendString("S-1-22-1-1000");
  args.appendInt(5);
  args.appendInt(32);
  AXO_Dictionary keywords;
  int64_t selected = 0;
  for (auto _ : state) {
    AXO_Object answer;
    filter->__call__(answer, args, keywords);
    selected += answer.toInt();
  }
  // Size 123456 is above 1000 and depth 5 is below 8, so each call must return 1 and the sum must
  // equal the number of iterations.
  if (selected != static_cast<int64_t>(state.iterations())) state.SkipWithError("the filter answered wrongly");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuaFunctionCall5);

// The paths are the same on each run, as the seed is fixed. Each has 2 to 7 directories, by i % 6,
// and its index in the file name, so no two are equal.
std::vector<std::string> makePaths(size_t count) {
  static const char* kDirs[] = {"srv", "data", "home", "projects", "alpha", "beta", "archive", "tmp", "users", "docs"};
  static const char* kExt[] = {".pdf", ".docx", ".tmp", ".log", ".jpg", ".bak"};
  std::vector<std::string> paths;
  paths.reserve(count);
  uint32_t seed = 12345;
  for (size_t i = 0; i < count; ++i) {
    std::string p;
    int depth = 2 + static_cast<int>(i % 6);
    for (int d = 0; d < depth; ++d) {
      // The unsigned product wraps modulo 2^32. The low bits of such a generator repeat after
      // short periods, so the picks below shift them away first.
      seed = seed * 1103515245u + 12345u;
      p += "/";
      p += kDirs[(seed >> 16) % 10];
    }
    p += "/file" + std::to_string(i) + kExt[(seed >> 8) % 6];
    paths.push_back(std::move(p));
  }
  return paths;
}

// paths is static because the library may call this function several times while it settles the
// iteration count; the million strings are built only once.
void BM_ReSearchPaths(benchmark::State& state) {
  static const std::vector<std::string> paths = makePaths(1000000);
  AXO_Object re;
  AXO_Tuple args;
  // A path such as "/data/tmp/file7.bak" matches. "/data/users/file8.tmp" does not, because tmp
  // must also appear as a whole directory name or archive in its place.
  args.appendString("/(archive|tmp)/.*\\.(bak|tmp)$");
  AXO_RE_Compile(re, args, AXO_Dictionary());
  const AXO_RE* pattern = static_cast<const AXO_RE*>(re.get());
  // The expected count, worked out without the regex engine.
  int64_t expected = 0;
  for (const std::string& p : paths) {
    bool inDir = false;
    for (const char* dir : {"/archive/", "/tmp/"}) {
      size_t at = p.find(dir);
      if (at != std::string::npos && at + std::strlen(dir) <= p.size()) inDir = true;
    }
    // The length test comes first, because for a path shorter than the ending the subtraction
    // would wrap round to a huge position.
    auto endsWith = [&](const char* e) { size_t n = std::strlen(e); return p.size() >= n && p.compare(p.size() - n, n, e) == 0; };
    // The directory must come before the extension's file name, which it always does here.
    if (inDir && (endsWith(".bak") || endsWith(".tmp"))) ++expected;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) matched += pattern->search(p.data(), p.size()) ? 1 : 0;
  }
  // matched grows over all iterations, so the count for one pass is multiplied by their number.
  if (matched != expected * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong match count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_ReSearchPaths)->Unit(benchmark::kMillisecond);
}  // namespace

// The thread record is created first and, held by this scope, lasts until after Shutdown. The
// object model is started before any benchmark runs, since the benchmarks create AXO objects at
// once.
int main(int argc, char** argv) {
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  AXO_ObjectModel_Start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
