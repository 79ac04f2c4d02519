// tests/xpl/smf/smf_property_test.cpp — random schemas written in both generations and read back
// equal, in order and with random seeks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"

namespace {

// Builds random tables from a seed, writes them with both file generations and checks that every
// value reads back the same. The generator picks column types, tags and row contents; the round
// trip fills several tables in turn through one writer and records each row's values as the writer
// holds them. A reader then compares every row in order and after random seeks. All random choices
// come from the seed, which failure messages include so that a run can be repeated.
struct ColumnPlan {
  int type;
  std::string format;
  SMF_Tags tags;
  // How many names the "SN" tag lists; filling uses it to choose bits that fit the column.
  int flagNames = 0;
  bool reversed = false;
};

struct TablePlan {
  std::string name;
  std::vector<ColumnPlan> columns;
  int64_t rows;
  int blockSize;
  int interval;
  std::vector<std::vector<SMF_Value>> expected;  // per row, per column: the written row's value
};

// Every choice draws from one random sequence, so adding, removing or reordering a draw changes
// all later schemas and values for the same seed.
class Generator {
 public:
  //! Gen A header texts stay below 255 bytes, so its flag columns get at most 60 names.
  Generator(uint32_t seed, int maxFlagNames) : m_rng(seed), m_maxFlagNames(maxFlagNames) {}
  // Returns 0 to n - 1. n must be positive, since it is used as a divisor.
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  ColumnPlan column() {
    // Repeated formats act as weights: a date column gets "D" two times in three. The count passed
    // to pick() below must match the nine entries here.
    static const struct {
      int type;
      const char* formats[3];
    } kinds[] = {{kSmfTypeString, {"", "D", "F"}}, {kSmfTypeI32, {"", "D", "M"}}, {kSmfTypeI32, {"R", "R", "R"}},
                 {kSmfTypeI64, {"", "", ""}},      {kSmfTypeDate, {"", "D", "D"}}, {kSmfTypeTime, {"", "", ""}},
                 {kSmfTypeDateTime, {"D", "D", "D"}}, {kSmfTypeFlag, {"", "D", "D"}}, {kSmfTypeTree, {"", "", ""}}};
    const auto& kind = kinds[pick(9)];
    ColumnPlan plan;
    plan.type = kind.type;
    plan.format = kind.formats[pick(3)];
    if (!plan.format.empty()) plan.tags.emplace_back("Format", SMF_Value::ofText(plan.format));
    if (plan.type == kSmfTypeFlag) {
      // A quarter of the flag columns have no names. Of the others, three in four get 1 to 12
      // names and the rest up to the maximum.
      plan.flagNames = pick(4) == 0 ? 0 : 1 + pick(pick(4) == 0 ? m_maxFlagNames : 12);
      std::string names;
      // Three names give "f0;f1;f2". Sixty names take 20 + 150 characters plus 59 separators, 229
      // in all, which keeps a Gen A header text under its limit.
      for (int i = 0; i < plan.flagNames; ++i) names += (i ? ";" : "") + std::string("f") + std::to_string(i);
      plan.tags.emplace_back("SN", SMF_Value::ofText(names));
    }
    if (plan.type == kSmfTypeTree) {
      plan.reversed = chance(50);
      plan.tags.emplace_back("R", SMF_Value::ofText(plan.reversed ? "T" : "F"));
      plan.tags.emplace_back("S", SMF_Value::ofText("/"));
    }
    return plan;
  }

  std::string text(bool fileName) {
    static const char* const pool[] = {"", "a", "readme.txt", "Ünïcødé.doc", "x.y.z", ".profile", "noext",
                                       "archive.tar.gz", "dir\\name", "a'b\"c"};
    // One text in twenty is 200 to 499 copies of a single letter, so lengths fall on both sides of
    // 255.
    if (chance(5)) return std::string(static_cast<size_t>(200 + pick(300)), static_cast<char>('a' + pick(26)));
    if (fileName && chance(10)) return "name" + std::to_string(pick(100000)) + ".ext" + std::to_string(pick(20));
    return pool[pick(10)];
  }

  // The casts rely on the plan, so it must be the plan of the very column the field belongs to.
  // Fields are reused from row to row, which is why flags and trees are cleared before new parts
  // are added.
  void fill(SMF_Field& field, const ColumnPlan& plan) {
    switch (plan.type) {
      case kSmfTypeString: static_cast<SMF_StringField&>(field).setText(text(plan.format == "F")); break;
      case kSmfTypeI32: {
        static const int32_t edges[] = {0, 1, -1, INT32_MIN, INT32_MAX, 63, 64, 300, -300, 7};
        int32_t v = chance(30) ? static_cast<int32_t>(m_rng()) : edges[pick(10)];
        // Columns of format "R" get no negative values here. INT32_MIN has no positive counterpart
        // in 32 bits and negating it would overflow, so it becomes 0.
        if (plan.format == "R" && v < 0) v = v == INT32_MIN ? 0 : -v;
        static_cast<SMF_I32Field&>(field).raw() = v;
        break;
      }
      case kSmfTypeI64: {
        static const int64_t edges[] = {0, 1, -1, INT64_MIN + 1, INT64_MAX, INT64_MIN, 1LL << 40, -(1LL << 50)};
        // The shift turns a 32-bit draw into a non-negative value of up to 52 bits; negative
        // values come only from the edge list.
        static_cast<SMF_I64Field&>(field).raw() = chance(30) ? static_cast<int64_t>(m_rng()) << 20 : edges[pick(8)];
        break;
      }
      case kSmfTypeDate: date(static_cast<SMF_DateField&>(field)); break;
      case kSmfTypeTime: time(static_cast<SMF_TimeField&>(field)); break;
      case kSmfTypeDateTime: {
        auto& dt = static_cast<SMF_DateTimeField&>(field);
        date(dt.datePart());
        time(dt.timePart());
        break;
      }
      case kSmfTypeFlag: {
        auto& flags = static_cast<SMF_FlagField&>(field);
        flags.clear();
        // The range goes one past the last name, so a bit without a name can be set too; a column
        // without names can only get bit 0.
        const int span = plan.flagNames + 1;
        if (!chance(40))
          for (int i = 0; i < 3; ++i) flags.setBit(pick(span), true);
        break;
      }
      case kSmfTypeTree: {
        auto& tree = static_cast<SMF_TreeField&>(field);
        static const char* const names[] = {"C:", "dir", "a", "b", "Program Files", "", "x.y"};
        tree.clear();
        // Usually 0 to 5 components, where 0 means an empty path; now and then 64, to test deep
        // paths.
        const int k = chance(3) ? 64 : pick(6);
        for (int i = 0; i < k; ++i) {
          // A component of 64 to 103 characters, far longer than the ordinary names.
          if (chance(3)) tree.append(std::string(64 + static_cast<size_t>(pick(40)), static_cast<char>('A' + pick(26))));
          else if (chance(10)) tree.append("n" + std::to_string(pick(400)));
          else tree.append(names[pick(7)]);
        }
        break;
      }
    }
  }

 private:
  void date(SMF_DateField& d) {
    switch (pick(6)) {
      case 0: d.set(0, 0, 0); break;
      case 1: d.set(19, 6, 2006); break;
      case 2: d.set(1 + pick(31), 13, 2000); break;       // invalid month: written as 0-0-0
      case 3: d.set(1 + pick(31), 12, 9999); break;       // the last storable year (later ones are refused)
      // Days stop at 28 so that the date is valid in every month.
      default: d.set(1 + pick(28), 1 + pick(12), pick(10000)); break;
    }
  }
  void time(SMF_TimeField& t) {
    switch (pick(5)) {
      case 0: t.set(10, 0, 0); break;
      case 1: t.set(25, 0, 0); break;  // invalid: written as 00:00:00
      // Minutes and seconds run from 0 to 60, one more than a clock shows.
      default: t.set(pick(24), pick(61), pick(61)); break;
    }
  }
  std::mt19937 m_rng;
  int m_maxFlagNames;
};

// Rows count from 1 and the vector from 0, hence the subtraction. An ASSERT here leaves only this
// function, so callers have to check for a fatal failure themselves.
void expectRow(SMF_ReaderTable& table, const TablePlan& plan, int64_t row) {
  ASSERT_EQ(table.getRowNumber(), row);
  const auto& expected = plan.expected[static_cast<size_t>(row - 1)];
  for (size_t c = 0; c < plan.columns.size(); ++c) {
    SMF_Value got;
    table.getValue(got, static_cast<int>(c));
    ASSERT_EQ(SMF_ValueRepr(got), SMF_ValueRepr(expected[c])) << plan.name << " row " << row << " column " << c;
  }
}

void roundTrip(uint32_t seed, SMF_GenerationKind generation, const std::vector<int64_t>& rowCounts, int maxColumns) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (generation == SMF_GenerationKind::genA ? " Gen A" : " Gen B"));
  Generator gen(seed, generation == SMF_GenerationKind::genA ? 60 : 126);
  qvtest::TempDir dir;
  const std::string path = dir.file("t.fsi");
  std::vector<TablePlan> plans;
  {
    // The inner scope ends the lives of the tables and the writer before the reader opens the
    // file; the tables, declared later, go first.
    SMF_Writer writer(generation);
    writer.setCompressed(gen.chance(50));
    writer.open(path);
    std::vector<std::unique_ptr<SMF_WriterTable>> tables;
    for (size_t t = 0; t < rowCounts.size(); ++t) {
      TablePlan plan;
      plan.name = "T" + std::to_string(t);
      plan.rows = rowCounts[t];
      const int columns = 1 + gen.pick(maxColumns);
      for (int c = 0; c < columns; ++c) plan.columns.push_back(gen.column());
      if (generation == SMF_GenerationKind::genA) {
        // Gen A also gets the tiny block size 64 and, on the next line, an interval of 0; Gen B
        // always has an interval of at least 1.
        plan.blockSize = gen.chance(50) ? 64 : 100 + gen.pick(4000);
        plan.interval = gen.chance(30) ? 0 : 1 + gen.pick(300);
      } else {
        plan.blockSize = gen.chance(50) ? 4096 : 8192;
        plan.interval = 1 + gen.pick(300);
      }
      auto table = std::make_unique<SMF_WriterTable>();
      for (size_t c = 0; c < plan.columns.size(); ++c)
        table->addField(plan.columns[c].type, "c" + std::to_string(c), plan.columns[c].tags);
      table->connect(writer, plan.name, plan.blockSize, plan.interval);
      plans.push_back(std::move(plan));
      tables.push_back(std::move(table));
    }
    // Rows of all tables interleaved, as a scanner writes them.
    int64_t most = 0;
    for (const auto& plan : plans) most = std::max(most, plan.rows);
    for (int64_t r = 0; r < most; ++r) {
      for (size_t t = 0; t < plans.size(); ++t) {
        // Shorter tables drop out while the longer ones go on; a table with 0 rows never gets one
        // but must still be readable.
        if (r >= plans[t].rows) continue;
        SMF_RecordData& row = tables[t]->row();
        for (size_t c = 0; c < plans[t].columns.size(); ++c) gen.fill(row.field(static_cast<int>(c)), plans[t].columns[c]);
        tables[t]->append();
        std::vector<SMF_Value> values(plans[t].columns.size());
        // Takes the expected value from the writer's row and not from the generator, so an invalid
        // date or time is expected in the form it is written.
        for (size_t c = 0; c < values.size(); ++c) tables[t]->getString(static_cast<int>(c), values[c]);
        plans[t].expected.push_back(std::move(values));
      }
    }
    writer.close();
  }

  SMF_Reader reader;
  reader.open(path);
  std::vector<std::string> names;
  for (const auto& plan : plans) names.push_back(plan.name);
  // Tables must be listed in the order in which they were connected to the writer.
  ASSERT_EQ(reader.getTableNames(), names);
  for (const auto& plan : plans) {
    SMF_ReaderTable table;
    table.connect(reader, plan.name);
    ASSERT_EQ(table.getRowCount(), plan.rows);
    ASSERT_EQ(table.getFieldCount(), static_cast<int>(plan.columns.size()));
    for (int64_t r = 1; r <= plan.rows; ++r) {
      table.next();
      expectRow(table, plan, r);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // An empty table has no row to seek to, and the modulo below would divide by zero.
    if (plan.rows == 0) continue;
    // A separate sequence for the seeks, so they do not depend on how many draws the schema and
    // rows used.
    std::mt19937 rng(seed + 17);
    const int seeks = plan.rows > 1000 ? 60 : 120;
    for (int i = 0; i < seeks; ++i) {
      const int64_t target = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(plan.rows));
      table.seek(target);
      expectRow(table, plan, target);
      if (::testing::Test::HasFatalFailure()) return;
      // Every fourth seek is followed by a step forward, which checks that reading in order works
      // from a jumped-to row; the last row has no successor.
      if (i % 4 == 0 && target < plan.rows) {
        table.next();
        expectRow(table, plan, target + 1);
      }
    }
  }
}

const SMF_GenerationKind kPropertyGenerations[] = {SMF_GenerationKind::genA, SMF_GenerationKind::genB};

// Turns an exception into a recorded failure with its seed and origin, so that the remaining seeds
// and generations still run.
void guardedRoundTrip(uint32_t seed, SMF_GenerationKind generation, const std::vector<int64_t>& rows, int columns) {
  try {
    roundTrip(seed, generation, rows, columns);
  } catch (const XPK_Exception& e) {
    ADD_FAILURE() << "seed " << seed << ": " << e.getType() << " " << e.describe() << " at " << e.getFile() << ":"
                  << e.getLine();
  }
}

TEST(SmfProperty, RandomSchemasRoundTrip) {
  // Each file holds seven tables with up to 40 columns, from an empty one to the neighbouring row
  // counts 9 to 11 and 250 to 251.
  for (uint32_t seed = 1; seed <= 6; ++seed)
    for (auto generation : kPropertyGenerations) guardedRoundTrip(seed, generation, {0, 1, 9, 10, 11, 250, 251}, 40);
}

TEST(SmfProperty, LargeTableRoundTrip) {
  // Few columns keep the 100000 rows affordable; the 11-row table shares the file and ends early
  // among them.
  for (auto generation : kPropertyGenerations) guardedRoundTrip(101, generation, {100000, 11}, 5);
}

}  // namespace
