// bench/xpl/smf/smf_filter_bench.cpp — a compiled filter over 1e6 file-like rows: reading alone,
// and reading with "Size >= 5MB and Name = '[.]tmp$'"; reports rows/s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "xpl/axo/object/axo_core.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Times a compiled filter statement against every row of a generated Gen B file. scan does the
// work for all three benchmarks, which differ only in their statement: each pass opens the file,
// compiles the filter against the connected table and matches row by row. main sets the edition,
// the thread record and the object model before any benchmark runs, and deletes the file at the
// end.
constexpr int64_t kRows = 1000000;

// The first call writes the file and later calls only return its path. scan calls it ahead of its
// loop, so the writing is not timed.
const std::string& benchFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "smf_filter_bench.fsi").string();
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.open(p);
    SMF_WriterTable table;
    table.addField(kSmfTypeString, "Name", {});
    table.addField(kSmfTypeI64, "Size", {});
    table.connect(writer, "File", 0, 1000);
    const char* ext[] = {".tmp", ".txt", ".doc", ".log"};
    std::string name;
    for (int64_t i = 0; i < kRows; ++i) {
      // The extensions take turns, so every fourth row, 250000 in all, ends in .tmp.
      name = "file" + std::to_string(i) + ext[i % 4];
      table.row().field(0).assignUTF8(name.c_str());
      // Sizes climb by 7919 and wrap below 16777216: row 1 has 7919, row 2119 has 3145. Small and
      // large sizes are therefore spread over the whole file.
      table.assignI64(1, (i * 7919) % (16 * 1048576));
      table.append();
    }
    writer.close();
    return p;
  }();
  return path;
}

void scan(benchmark::State& state, const char* statement) {
  const std::string& path = benchFile();
  int64_t matched = 0;
  for (auto _ : state) {
    SMF_Reader reader;
    reader.open(path);
    SMF_ReaderTable table;
    table.connect(reader, "File");
    SMF_RecordFilter filter(table, &reader);
    bool notCacheable = false;
    filter.compile(statement, notCacheable, nullptr);
    // Starting again in each pass makes the reported counter the matches of one pass, not a sum
    // over the iterations.
    matched = 0;
    table.top();
    // After top, the first next moves to the first row; the loop stops once next has carried the
    // cursor past the row count.
    for (table.next(); table.getCursor() <= table.getRowCount(); table.next()) {
      bool ok = false;
      filter.match(ok);
      matched += ok ? 1 : 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["matched"] = static_cast<double>(matched);
}

// One I64 condition: close to the row walk alone.
void BM_ReadRowsOnly(benchmark::State& state) { scan(state, "size >= 0"); }
void BM_SizeAndNameFilter(benchmark::State& state) { scan(state, "Size >= 5MB and Name = '[.]tmp$'"); }
// These are the conditions of BM_SizeAndNameFilter in reverse order, so matched should agree and
// only the speed may differ.
void BM_NameFirstFilter(benchmark::State& state) { scan(state, "Name = '[.]tmp$' and Size >= 5MB"); }

BENCHMARK(BM_ReadRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SizeAndNameFilter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NameFirstFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  AXO_ObjectModel_Start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(benchFile());
  return 0;
}
