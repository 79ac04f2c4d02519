// bench/smf_bench.cpp — writing and reading file-like rows (name, size, three times, owner,
// flags) in both generations; reports rows/s and bytes per row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Measures how fast a table of one million generated rows is written and read back in either SMF
// generation. writeRows defines the seven columns and appends the rows; the write benchmarks time
// it, and the read benchmark walks every column of the file it leaves at benchPath. The benchmarks
// are thus linked through files in the temporary folder, which stay there after the run. With the
// stock benchmark main there is no place for common setup, so each benchmark calls init before it
// touches a writer or reader.
constexpr int64_t kRows = 1000000;

std::string benchPath(SMF_GenerationKind g) {
  return (std::filesystem::temp_directory_path() / (g == SMF_GenerationKind::genA ? "smf_bench_a.fsi" : "smf_bench_b.fsi")).string();
}

// Gen A's default block size; the agent's scans use it unless a table asks for more.
constexpr int kGenADefaultBlock = 64;

// genABlock counts for Gen A only; Gen B gets 65536 whatever is passed. The order of the addField
// calls fixes the indexes used further down: 0 name, 1 size, 2 to 4 the times, 5 owner, 6 flags.
void writeRows(SMF_GenerationKind g, const std::string& path, int genABlock = 16384) {
  SMF_Writer writer(g);
  writer.open(path);
  SMF_WriterTable table;
  table.addField(kSmfTypeString, "Name", {{"Format", SMF_Value::ofText("F")}});
  table.addField(kSmfTypeI64, "Size", {});
  table.addField(kSmfTypeDateTime, "Modified", {{"Format", SMF_Value::ofText("D")}});
  table.addField(kSmfTypeDateTime, "Created", {{"Format", SMF_Value::ofText("D")}});
  table.addField(kSmfTypeDateTime, "Accessed", {{"Format", SMF_Value::ofText("D")}});
  table.addField(kSmfTypeI32, "Owner", {{"Format", SMF_Value::ofText("R")}});
  table.addField(kSmfTypeFlag, "Attributes", {{"SN", SMF_Value::ofText("R;H;S;A;C;E;O;Re;Sp;T")}, {"Format", SMF_Value::ofText("D")}});
  table.connect(writer, "File", g == SMF_GenerationKind::genA ? genABlock : 65536, 1000);
  SMF_RecordData& row = table.row();
  // The references are taken once and reused for every row, which keeps field lookup out of most
  // of the loop. Each cast relies on the type given to addField at the same position, so the two
  // must change together.
  auto& name = static_cast<SMF_StringField&>(row.field(0));
  auto& size = static_cast<SMF_I64Field&>(row.field(1));
  auto& owner = static_cast<SMF_I32Field&>(row.field(5));
  auto& flags = static_cast<SMF_FlagField&>(row.field(6));
  static const char* const kExtensions[] = {"txt", "doc", "pdf", "jpg", "dll", "exe", "xls", "log"};
  char text[64];
  uint32_t x = 12345;
  for (int64_t i = 0; i < kRows; ++i) {
    // The unsigned arithmetic wraps at 32 bits and the seed is fixed, so every run writes the same
    // rows. The first step gives 3554416254, and from it the name file34438.log and the size
    // 4302031.
    x = x * 1103515245u + 12345u;
    std::snprintf(text, sizeof text, "file%05u.%s", (x >> 8) % 50000, kExtensions[(x >> 4) % 8]);
    name.setText(text);
    size.raw() = (x >> 3) % 10000000;
    // Files of one folder share days; times vary.
    for (int t = 0; t < 3; ++t) {
      auto& when = static_cast<SMF_DateTimeField&>(row.field(2 + t));
      // The day changes every 5000 rows and stays within 1 to 28, so it is valid in any month: row
      // 12000 gets day 3. The month is 1, 2 or 3 for the three columns, and the year runs from
      // 2006 to 2008.
      when.datePart().set(1 + static_cast<int>(i / 5000) % 28, 1 + t, 2006 + static_cast<int>((x >> 20) % 3));
      when.timePart().set(static_cast<int>((x >> 11) % 24), static_cast<int>((x >> 5) % 60), static_cast<int>(x % 60));
    }
    // Owners come in runs of 300 rows with values 2 to 21; row 6000 starts again at 2.
    owner.raw() = 2 + static_cast<int32_t>((i / 300) % 20);
    // The row object is shared by all rows, so the bits are cleared before this row's are set.
    flags.clear();
    flags.setBit(3, true);
    // Bit 1 is set when bits 8 to 11 of x are all zero, one of sixteen patterns. The first row has
    // 6 there and goes without it.
    if ((x & 0xF00) == 0) flags.setBit(1, true);
    table.append();
  }
  writer.close();
}

// The static's initializer runs once, on the first call, so later calls cost nothing. The edition
// is set before the thread record is built, and the record lives until the program exits.
void init() {
  static std::unique_ptr<XPK_ThreadGlobal> record = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    return std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  }();
}

void BM_WriteFileRows(benchmark::State& state) {
  init();
  const auto g = static_cast<SMF_GenerationKind>(state.range(0));
  const std::string path = benchPath(g);
  for (auto _ : state) writeRows(g, path);
  // The size is read after the loop, when writeRows has closed the file.
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/row"] = bytes / static_cast<double>(kRows);
}

// Gen A with its default 64-byte blocks: every full block goes to its place in the file and a
// copy reserves the next one, so the file stream sees two seeks and two small writes per block.
void BM_WriteFileRowsGenASmallBlocks(benchmark::State& state) {
  init();
  // A name of its own keeps this file from replacing the Gen A file that BM_ReadFileRows reads.
  const std::string path = (std::filesystem::temp_directory_path() / "smf_bench_a64.fsi").string();
  for (auto _ : state) writeRows(SMF_GenerationKind::genA, path, kGenADefaultBlock);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/row"] = static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(kRows);
}

void BM_ReadFileRows(benchmark::State& state) {
  init();
  const auto g = static_cast<SMF_GenerationKind>(state.range(0));
  const std::string path = benchPath(g);
  // In a full run BM_WriteFileRows has just written this file. If only the read benchmark is
  // selected, a file from an earlier run is taken as it is, and a missing one is written here,
  // outside the timed loop.
  if (!std::filesystem::exists(path)) writeRows(g, path);
  int64_t total = 0;
  for (auto _ : state) {
    SMF_Reader reader;
    reader.open(path);
    SMF_ReaderTable table;
    table.connect(reader, "File");
    SMF_RecordData& row = table.row();
    for (int64_t r = 0; r < table.getRowCount(); ++r) {
      table.next();
      int64_t v = 0;
      int y, mo, d, h, mi, s;
      for (int c = 0; c < row.getFieldCount(); ++c) {
        SMF_Field& f = row.field(c);
        if (f.typeCode() == kSmfTypeDateTime) {
          // The calendar fields as stored (seconds since 1970 would time the C library's mktime).
          f.asYMDHMS(y, mo, d, h, mi, s);
          total += y + mo + d + h + mi + s;
        } else {
          f.asI64(f.meta(), v);
          total += v;
        }
      }
      total += static_cast<SMF_StringField&>(row.field(0)).text().size();
    }
  }
  // The sum means nothing in itself; using it keeps the compiler from dropping the field reads.
  benchmark::DoNotOptimize(total);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/row"] = static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(kRows);
}

}  // namespace

// 0 = Gen A, 1 = Gen B
BENCHMARK(BM_WriteFileRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriteFileRowsGenASmallBlocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadFileRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
