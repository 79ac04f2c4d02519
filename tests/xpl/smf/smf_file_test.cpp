// tests/xpl/smf/smf_file_test.cpp — table files: layout, writer and reader behaviour.
#include <gtest/gtest.h>

#include <algorithm>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_threadglobal.h"

using smftest::catchError;
using smftest::expectDatabaseError;

namespace {

const SMF_GenerationKind kGenerations[] = {SMF_GenerationKind::genA, SMF_GenerationKind::genB};
const char* nameOf(SMF_GenerationKind g) { return g == SMF_GenerationKind::genA ? "Gen A" : "Gen B"; }

// A table "T" with one I32 column "n" holding 1..rows.
void writeNumbers(const std::string& path, SMF_GenerationKind generation, int rows, int interval) {
  SMF_Writer writer(generation);
  writer.open(path);
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {{"Format", SMF_Value::ofText("M")}});
  table.connect(writer, "T", 0, interval);
  SMF_I32 n(table, "n");
  for (int i = 1; i <= rows; ++i) {
    n.set(i);
    table.append();
  }
  writer.close();
}

int64_t valueOf(SMF_ReaderTable& table) { return table.getI64(0); }

TEST(SmfFile, ReopeningAReaderLeavesBoundTablesSafe) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SCOPED_TRACE(nameOf(g));
    writeNumbers(dir.file("a.fsi"), g, 3000, 100);
    writeNumbers(dir.file("b.fsi"), g, 5, 0);
    SMF_Reader reader;
    reader.open(dir.file("a.fsi"));
    SMF_ReaderTable old;
    old.connect(reader, "T");
    old.next();
    EXPECT_EQ(valueOf(old), 1);
    reader.open(dir.file("b.fsi"));
    SMF_ReaderTable fresh;
    fresh.connect(reader, "T");
    EXPECT_EQ(fresh.getRowCount(), 5);
    fresh.next();
    EXPECT_EQ(valueOf(fresh), 1);
    // The first file's table raises now, or answers from what it already holds of its own file;
    // it never reads freed memory or the other file.
    bool raised = false;
    int64_t value = 0;
    try {
      old.seek(2500);
      value = valueOf(old);
    } catch (const XPK_Exception&) {
      raised = true;
    }
    EXPECT_TRUE(raised || value == 2500) << value;
  }
}

TEST(SmfFile, EmptyFiles) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SMF_Writer writer(g);
    writer.open(dir.file("e.fsi"));
    writer.close();
    SMF_Reader reader;
    if (g == SMF_GenerationKind::genA) {
      expectDatabaseError([&] { reader.open(dir.file("e.fsi")); }, "The database file is empty", "Runtime");
    } else {
      reader.open(dir.file("e.fsi"));
      EXPECT_TRUE(reader.getTableNames().empty());
      EXPECT_TRUE(reader.isGenB());
    }
  }
}

TEST(SmfFile, TablesListedInOrderAndLookedUpExactly) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SCOPED_TRACE(nameOf(g));
    SMF_Writer writer(g);
    writer.setCompressed(true);
    writer.open(dir.file("t.fsi"));
    SMF_WriterTable a, b, empty;
    a.addField(kSmfTypeString, "s", {});
    b.addField(kSmfTypeI64, "v", {});
    empty.addField(kSmfTypeDate, "d", {});
    a.connect(writer, "Alpha", 0, 10);
    b.connect(writer, "Beta", 0, 0);
    empty.connect(writer, "Empty", 0, 10);
    expectDatabaseError([&] { a.addField(kSmfTypeI32, "late", {}); }, "Cannot add a field to a connected table", "Runtime");
    SMF_String s(a, "s");
    s.set("x");
    a.append();
    b.append();
    b.append();
    writer.close();
    SMF_Reader reader;
    reader.open(dir.file("t.fsi"));
    EXPECT_EQ(reader.getTableNames(), (std::vector<std::string>{"Alpha", "Beta", "Empty"}));
    EXPECT_EQ(reader.isCompressed(), g == SMF_GenerationKind::genB);
    SMF_ReaderTable alpha, beta, lower, none;
    alpha.connect(reader, "Alpha");
    beta.connect(reader, "Beta");
    none.connect(reader, "Empty");
    EXPECT_EQ(alpha.getRowCount(), 1);
    EXPECT_EQ(beta.getRowCount(), 2);
    EXPECT_EQ(none.getRowCount(), 0);
    // Table names are exact; column names are not.
    XPK_Exception e = catchError([&] { lower.connect(reader, "alpha"); });
    EXPECT_STREQ(e.getType(), "DatabaseError");
    EXPECT_STREQ(e.findString("table"), "alpha");
    EXPECT_EQ(alpha.getFieldIndex("S"), 0);
    alpha.next();
    SMF_Value v;
    alpha.getValue(v, 0);
    EXPECT_EQ(v.text, "x");
  }
}

// A table object may end before its writer closes (a scanner writes a table and drops it):
// its rows and the tables after it stay in the file.
TEST(SmfFile, TablesDroppedBeforeTheWriterClosesStayInTheFile) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SCOPED_TRACE(nameOf(g));
    SMF_Writer writer(g);
    writer.open(dir.file("t.fsi"));
    SMF_WriterTable first;
    first.addField(kSmfTypeI32, "n", {});
    first.connect(writer, "First", 0, 0);
    {
      SMF_WriterTable dropped;
      dropped.addField(kSmfTypeI32, "n", {});
      dropped.connect(writer, "Dropped", 0, 0);
      SMF_I32 n(dropped, "n");
      for (int i = 1; i <= 3; ++i) {
        n.set(i);
        dropped.append();
      }
      {
        // Dropped while it is the last table, so the next one links from its header.
        SMF_WriterTable last;
        last.addField(kSmfTypeI32, "n", {});
        last.connect(writer, "Middle", 0, 0);
        last.append();
      }
    }
    SMF_WriterTable after;
    after.addField(kSmfTypeI32, "n", {});
    after.connect(writer, "After", 0, 0);
    after.append();
    after.append();
    writer.close();
    SMF_Reader reader;
    reader.open(dir.file("t.fsi"));
    EXPECT_EQ(reader.getTableNames(), (std::vector<std::string>{"First", "Dropped", "Middle", "After"}));
    SMF_ReaderTable dropped, middle, tail;
    dropped.connect(reader, "Dropped");
    middle.connect(reader, "Middle");
    tail.connect(reader, "After");
    EXPECT_EQ(dropped.getRowCount(), 3);
    EXPECT_EQ(middle.getRowCount(), 1);
    EXPECT_EQ(tail.getRowCount(), 2);
    for (int64_t i = 1; i <= 3; ++i) {
      dropped.next();
      EXPECT_EQ(valueOf(dropped), i);
    }
  }
}

TEST(SmfFile, SeekAndReadPastTheEnd) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    for (int interval : {0, 7}) {
      SCOPED_TRACE(std::string(nameOf(g)) + " interval " + std::to_string(interval));
      writeNumbers(dir.file("n.fsi"), g, 100, interval);
      SMF_Reader reader;
      reader.open(dir.file("n.fsi"));
      SMF_ReaderTable table;
      table.connect(reader, "T");
      table.seek(100);
      EXPECT_EQ(valueOf(table), 100);
      // The agent's reader also takes the row after the last: the cursor stands past the end.
      const int64_t lastSeekable = XPK_IsServer() ? 100 : 101;
      if (!XPK_IsServer()) {
        table.seek(101);
        EXPECT_EQ(table.getRowNumber(), 0);
        EXPECT_EQ(valueOf(table), 0);
        EXPECT_FALSE(table.more());
      }
      expectDatabaseError([&] { table.seek(lastSeekable + 1); }, "Seek past end of table", "Runtime");
      expectDatabaseError([&] { table.seek(-1); }, "Seek past end of table", "Runtime");
      // Backwards (rewinding without restart points), forwards, and the same row again.
      for (int64_t row : {50, 3, 99, 99, 1, 2, 64, 0, 42}) {
        table.seek(row);
        EXPECT_EQ(table.getRowNumber(), row);
        if (row > 0) { EXPECT_EQ(valueOf(table), row); }
      }
      table.seek(100);
      EXPECT_TRUE(table.more());
      table.next();
      EXPECT_FALSE(table.more());
      // Past the end: the server keeps the last row's number, the agent's reader numbers it 0.
      EXPECT_EQ(table.getRowNumber(), XPK_IsServer() ? 100 : 0);
      EXPECT_EQ(valueOf(table), 0);  // the row past the end reads cleared
      table.next();
      EXPECT_EQ(valueOf(table), 0);
      // Reached again after the end, the last row reads as it did before.
      table.seek(100);
      EXPECT_EQ(valueOf(table), 100);
      table.next();
      table.seek(99);
      table.next();
      EXPECT_EQ(valueOf(table), 100);
      table.top();
      table.next();
      EXPECT_EQ(valueOf(table), 1);
    }
  }
}

// Rewrites number `code` of the Gen A header block at `offset` (scrambled by its position and
// the block's key) in a file's bytes.
void patchGenANumber(std::vector<uint8_t>& bytes, int64_t offset, int code, int32_t value) {
  SMF_IMemoryStream in(bytes);
  SMF_HeaderReader header(in);
  header.read(offset);
  const uint32_t key = static_cast<uint32_t>(header.key());
  for (size_t p = static_cast<size_t>(offset); p + 5 <= bytes.size(); p += 5) {
    const int entry = bytes[p] ^ static_cast<uint8_t>(p & 0xFF);
    ASSERT_LT(entry, 200) << "code " << code << " not among the numbers";
    if (entry != code) continue;
    const uint32_t v = static_cast<uint32_t>(value) ^ key;
    for (int i = 0; i < 4; ++i) bytes[p + 1 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return;
  }
  FAIL() << "header block ends early";
}

// A Gen A table that names a restart interval but has no restart stream: its columns still
// restart at every interval, so every row must read back right, sequentially and by seek.
TEST(SmfFile, GenARestartIntervalWithoutRestartStream) {
  qvtest::TempDir dir;
  const std::string path = dir.file("n.fsi");
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path);
  SMF_WriterTable out;
  out.addField(kSmfTypeI32, "n", {{"Format", SMF_Value::ofText("M")}});
  out.addField(kSmfTypeString, "s", {{"Format", SMF_Value::ofText("D")}});
  out.connect(writer, "T", 0, 7);
  SMF_I32 n(out, "n");
  SMF_String text(out, "s");
  for (int i = 1; i <= 60; ++i) {
    n.set(i % 3 == 0 ? 5 : i);
    text.set(i % 2 == 0 ? "even" : "odd");
    out.append();
  }
  writer.close();
  std::vector<uint8_t> bytes;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  SMF_IMemoryStream probe(bytes);
  SMF_HeaderReader file(probe);
  file.read(0);
  const int64_t tableAt = file.getNumber(kSmfFileFirstTableCode);
  patchGenANumber(bytes, tableAt, kSmfTableRestartStreamCode, -1);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  SMF_Reader reader;
  reader.open(path);
  SMF_ReaderTable table;
  table.connect(reader, "T");
  auto expectRow = [&](int i) {
    EXPECT_EQ(table.getI64(0), i % 3 == 0 ? 5 : i) << "row " << i;
    SMF_Value v;
    table.getValue(v, 1);
    EXPECT_EQ(v.text, i % 2 == 0 ? "even" : "odd") << "row " << i;
  };
  for (int i = 1; i <= 60; ++i) {
    table.next();
    expectRow(i);
  }
  for (int row : {30, 8, 59, 1, 15}) {
    table.seek(row);
    expectRow(row);
  }
}

TEST(SmfFile, ShadowColumnsReadTheSourceValue) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SCOPED_TRACE(nameOf(g));
    writeNumbers(dir.file("n.fsi"), g, 20, 10);
    SMF_Reader reader;
    reader.open(dir.file("n.fsi"));
    SMF_ReaderTable table;
    table.connect(reader, "T");
    table.addShadowField("Copy", "N");
    table.addShadowField("Copy", "missing");  // exists already: nothing happens
    const SMF_Tags fixed = {{"Transform", SMF_Value::ofText("Fixed")}, {"Fixed", SMF_Value::ofInt(7)}};
    table.addShadowField("Seven", "n", &fixed);
    XPK_Exception e = catchError([&] { table.addShadowField("X", "nothing"); });
    EXPECT_STREQ(e.findString("field"), "X");
    ASSERT_EQ(table.getFieldCount(), 3);
    for (int64_t r = 1; r <= 20; ++r) {
      table.next();
      SMF_Value a, b, c;
      table.getValue(a, 0);
      table.getValue(b, 1);
      table.getValue(c, 2);
      EXPECT_EQ(a.integer, r);
      EXPECT_EQ(b.integer, r);
      EXPECT_EQ(c.integer, 7);
    }
  }
}

TEST(SmfFile, NonReversedTreesReadBackInWrittenOrder) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    SCOPED_TRACE(nameOf(g));
    {
      SMF_Writer writer(g);
      writer.open(dir.file("tree.fsi"));
      SMF_WriterTable table;
      table.addField(kSmfTypeTree, "p", {{"R", SMF_Value::ofText("F")}, {"S", SMF_Value::ofText("\\")}});
      table.addField(kSmfTypeFlag, "f", {{"SN", SMF_Value::ofText("R;H;S")}, {"Format", SMF_Value::ofText("D")}});
      table.addField(kSmfTypeDateTime, "m", {{"Format", SMF_Value::ofText("D")}});
      table.connect(writer, "T", 0, 10);
      table.row().field(0).assignUTF8("root.mid.leaf");
      table.row().field(1).assignUTF8("H,S");
      table.row().field(2).assignUTF8("2006-06-19 11:47:22");
      table.append();
      writer.close();
    }
    SMF_Reader reader;
    reader.open(dir.file("tree.fsi"));
    SMF_ReaderTable table;
    table.connect(reader, "T");
    table.next();
    auto& tree = static_cast<SMF_TreeField&>(table.row().field(0));
    tree.fetch();
    ASSERT_EQ(tree.count(), 3);
    EXPECT_EQ(tree.component(0), "root");
    EXPECT_EQ(tree.component(2), "leaf");
    SMF_Value v;
    table.getValue(v, 0);
    EXPECT_EQ(SMF_ValueRepr(v), "['leaf', 'mid', 'root']");
    table.getValue(v, 1);
    EXPECT_EQ(v.text, "H,S");
    table.getValue(v, 2);
    EXPECT_EQ(v.text, "2006-06-19 11:47:22");
    SMF_Tags options;
    EXPECT_EQ(table.getProperty(options, 1), 1);
    EXPECT_EQ(SMF_TagsRepr(options), "{'shortdecode': ['R', 'H', 'S']}");
    expectDatabaseError([&] { table.getProperty(options, 3); }, "Field index out of range");
  }
}

TEST(SmfFile, ReadingStopsWhenTheProcessStops) {
  qvtest::TempDir dir;
  for (auto g : kGenerations) {
    writeNumbers(dir.file("n.fsi"), g, 40000, 100);
    SMF_Reader reader;
    reader.open(dir.file("n.fsi"));
    SMF_ReaderTable table;
    table.connect(reader, "T");
    table.next();  // row 1 passes the first look
    XPK_RunShutdownFunctions();
    for (int i = 1; i < 32003; ++i) table.next();
    EXPECT_EQ(valueOf(table), 32003);
    EXPECT_STREQ(catchError([&] { table.next(); }).getType(), "SystemExit");
    XPK_Testing_ResetProcessState();
  }
}

TEST(SmfFile, GenAAppendStopsWhenTheProcessStops) {
  qvtest::TempDir dir;
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(dir.file("a.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {});
  table.connect(writer, "T", 0, 10);
  for (int i = 0; i < 10; ++i) table.append();
  XPK_RunShutdownFunctions();
  EXPECT_STREQ(catchError([&] { table.append(); }).getType(), "SystemExit");
  XPK_Testing_ResetProcessState();
  writer.close();
}

TEST(SmfFile, WriterStates) {
  qvtest::TempDir dir;
  SMF_WriterTable loose;
  expectDatabaseError([&] { loose.append(); }, "Append called before table has been connected to a database", "Runtime");
  SMF_Writer writer(SMF_GenerationKind::genB);
  expectDatabaseError([&] { writer.close(); }, "Database writer has not been opened", "Runtime");
  writer.open(dir.file("w.fsi"));
  expectDatabaseError([&] { writer.open(dir.file("w.fsi")); }, "Database writer is already open", "Runtime");
  std::vector<std::unique_ptr<SMF_WriterTable>> tables;
  for (int i = 0; i < kSmfMaxTables; ++i) {
    tables.push_back(std::make_unique<SMF_WriterTable>());
    tables.back()->connect(writer, "t" + std::to_string(i), 0, 10);
  }
  SMF_WriterTable extra;
  expectDatabaseError([&] { extra.connect(writer, "extra", 0, 10); }, "writer.MaxTables exceded", "Runtime");
  writer.close();
  SMF_Reader reader;
  reader.open(dir.file("w.fsi"));
  EXPECT_EQ(reader.getTableNames().size(), static_cast<size_t>(kSmfMaxTables));
}

TEST(SmfFile, GenBHeadersMustFitTheHeaderStream) {
  qvtest::TempDir dir;
  SMF_Writer writer(SMF_GenerationKind::genB);
  writer.open(dir.file("big.fsi"));
  const std::string longTag(60000, 't');
  std::vector<std::unique_ptr<SMF_WriterTable>> tables;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto table = std::make_unique<SMF_WriterTable>();
    for (int c = 0; c < 4; ++c) table->addField(kSmfTypeString, "c" + std::to_string(c), {{"Note", SMF_Value::ofText(longTag)}});
    try {
      table->connect(writer, "t" + std::to_string(i), 0, 10);
      tables.push_back(std::move(table));
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "DatabaseError");
      EXPECT_STREQ(e.getShow(), "The table headers do not fit in the header stream");
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  for (auto& table : tables) table->append();
  writer.close();  // the tables already defined still close
  SMF_Reader reader;
  reader.open(dir.file("big.fsi"));
  EXPECT_EQ(reader.getTableNames().size(), tables.size());
}

// An output stream that stands far into a file without holding its bytes.
class FarStream : public SMF_OStream {
 public:
  explicit FarStream(int64_t start) : m_position(start), m_start(start) {}
  void write(const void*, size_t n) override { m_position += static_cast<int64_t>(n); }
  int64_t tell() const override { return m_position; }
  void seek(int64_t position) override { m_position = position < m_start ? m_start : position; }
  const char* fileName() const override { return "far.fsi"; }

 private:
  int64_t m_position;
  int64_t m_start;
};

TEST(SmfFile, GenAOffsetsBeyond32BitsRaise) {
  FarStream far(0x7FFFFF00);
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.openStream(far);
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {});
  expectDatabaseError([&] { table.connect(writer, "T", 0, 10); }, "The database file is too large for its format", "Runtime");
}


// An encoder that stores the Tree decoder's key for the I32 column it writes, as a damaged or
// forged file would.
class MislabelledEncoder : public SMF_FieldEncoder {
 public:
  MislabelledEncoder() : SMF_FieldEncoder("ISAD") {}
  void encodeValue(SMF_Field&) override {}
};

// A stored file names each column's decoder apart from its type; a decoder of another kind
// would write into a field object it does not know (a Tree decoder on an I32 column). Both
// readers refuse the pair as corruption before a row is decoded.
TEST(SmfFile, ADecoderOfAnotherKindIsCorruption) {
  static const bool registered = [] {
    SMF_FieldEncoderFactory::registerClass("SMF_Mislabelled_DZDE",
                                           [] { return std::unique_ptr<SMF_FieldEncoder>(new MislabelledEncoder); });
    return true;
  }();
  (void)registered;
  for (SMF_GenerationKind generation : kGenerations) {
    SCOPED_TRACE(nameOf(generation));
    SMF_OMemoryStream out;
    SMF_Writer writer(generation);
    writer.openStream(out);
    SMF_WriterTable table;
    table.addField(kSmfTypeI32, "n", {{"Format", SMF_Value::ofText("Z")}});
    table.connect(writer, "T", 0, 10);
    table.append();
    writer.close();
    const std::vector<uint8_t> bytes = out.bytes();
    SMF_IMemoryStream in(bytes.data(), bytes.size(), "t.fsi");
    SMF_Reader reader;
    reader.openStream(in);
    SMF_ReaderTable read;
    expectDatabaseError([&] { read.connect(reader, "T"); }, "Record reader has detected illegal data", "Corruption");
  }
}

// Rows of three columns for the seek and integer tests: the values row `i` holds.
int32_t numberAt(int i) { return i % 7 == 0 ? 5 : i; }
int64_t largeAt(int i) { return i % 5 == 0 ? -int64_t{i} : int64_t{i} * 1000000007; }
std::string wordAt(int i) { return "w" + std::to_string(i % 13); }

void writeThreeColumns(const std::string& path, SMF_GenerationKind generation, int rows, int interval,
                       const char* numberFormat) {
  SMF_Writer writer(generation);
  writer.open(path);
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {{"Format", SMF_Value::ofText(numberFormat)}});
  table.addField(kSmfTypeString, "s", {{"Format", SMF_Value::ofText("D")}});
  table.addField(kSmfTypeI64, "big", {{"Format", SMF_Value::ofText("M")}});
  table.connect(writer, "T", 0, interval);
  SMF_I32 n(table, "n");
  SMF_String s(table, "s");
  SMF_I64 big(table, "big");
  for (int i = 1; i <= rows; ++i) {
    n.set(numberAt(i));
    s.set(wordAt(i).c_str());
    big.set(largeAt(i));
    table.append();
  }
  writer.close();
}

// Seeks land on the row asked for whatever the cursor stood on: ahead in the same restart
// interval, on its first or last row, behind, in another stretch of restart points (more than
// 256 intervals), with every column or one decoded.
TEST(SmfFile, SeeksReadTheRowTheyName) {
  constexpr int kRows = 3000;
  qvtest::TempDir dir;
  for (SMF_GenerationKind generation : kGenerations) {
    SCOPED_TRACE(nameOf(generation));
    const std::string path = dir.file(std::string("seeks") + (generation == SMF_GenerationKind::genA ? "A" : "B") + ".fsi");
    writeThreeColumns(path, generation, kRows, 10, "M");
    SMF_Reader reader;
    reader.open(path);
    std::vector<int> targets = {25, 26, 29, 30, 31, 39, 40, 41, 41, 35, 2999, 3000, 1, 2, 11, 10, 2561, 2570, 2571, 2560, 5};
    uint32_t state = 12345;
    for (int k = 0; k < 400; ++k) {
      state = state * 1103515245u + 12345u;
      const int r = 1 + static_cast<int>((state >> 8) % kRows);
      targets.push_back(r);
      targets.push_back(std::min(kRows, r + 1 + static_cast<int>(state % 9)));
    }
    for (bool partial : {false, true}) {
      SCOPED_TRACE(partial ? "one column" : "every column");
      SMF_ReaderTable table;
      table.connect(reader, "T");
      if (partial) table.decodeOnly({2});
      for (int r : targets) {
        table.seek(r);
        ASSERT_EQ(table.getRowNumber(), r);
        ASSERT_EQ(table.getI64(2), largeAt(r)) << "row " << r;
        if (partial) continue;
        ASSERT_EQ(table.getI64(0), numberAt(r)) << "row " << r;
        SMF_Value v;
        table.getValue(v, 1);
        ASSERT_EQ(v.text, wordAt(r)) << "row " << r;
      }
      // The walk goes on from the last seek.
      table.seek(100);
      table.next();
      EXPECT_EQ(table.getI64(2), largeAt(101));
    }
  }
}

// A row object handed over keeps the values of its row while the table reads on into another;
// shown again it answers for its row, and put back the table goes on from where it stood.
TEST(SmfFile, KeptRowsKeepTheirValuesWhileTheTableReadsOn) {
  qvtest::TempDir dir;
  for (SMF_GenerationKind generation : kGenerations) {
    SCOPED_TRACE(nameOf(generation));
    const std::string path = dir.file(std::string("kept") + (generation == SMF_GenerationKind::genA ? "A" : "B") + ".fsi");
    writeThreeColumns(path, generation, 300, 10, "M");
    SMF_Reader reader;
    reader.open(path);
    SMF_ReaderTable table;
    table.connect(reader, "T");
    auto expectRow = [&](int r) {
      ASSERT_EQ(table.getRowNumber(), r);
      EXPECT_EQ(table.getI64(0), numberAt(r));
      SMF_Value v;
      table.getValue(v, 1);
      EXPECT_EQ(v.text, wordAt(r));
      EXPECT_EQ(table.getI64(2), largeAt(r));
    };
    table.seek(57);
    std::shared_ptr<SMF_RecordData> kept57 = table.keepRow(nullptr);
    // The object in hand has not read row 57: a seek there reads it again.
    table.seek(57);
    expectRow(57);
    std::shared_ptr<SMF_RecordData> again57 = table.keepRow(nullptr);
    table.next();
    table.next();
    std::shared_ptr<SMF_RecordData> kept59 = table.keepRow(nullptr);
    table.seek(201);
    expectRow(201);
    table.exchangeRow(kept57);
    expectRow(57);
    table.exchangeRow(kept57);
    expectRow(201);
    table.exchangeRow(again57);
    expectRow(57);
    table.exchangeRow(again57);
    table.exchangeRow(kept59);
    expectRow(59);
    table.exchangeRow(kept59);
    // A kept object given back as the spare is filled by the rows read next.
    std::shared_ptr<SMF_RecordData> kept201 = table.keepRow(std::move(kept59));
    table.next();
    expectRow(202);
    table.exchangeRow(kept201);
    expectRow(201);
    table.exchangeRow(kept201);
    table.next();
    expectRow(203);
  }
}

// Integers read a range at a time are those the rows hold, for ranges that start and end inside
// restart intervals or on their edges, for varint and other codecs; they are appended.
TEST(SmfFile, IntegerRangesReadWhatTheRowsHold) {
  constexpr int kRows = 700;
  qvtest::TempDir dir;
  for (const char* format : {"M", "R", "XD"}) {
    for (int interval : {10, 64}) {
      SCOPED_TRACE(std::string("format ") + format + " interval " + std::to_string(interval));
      const std::string path = dir.file(std::string("ints") + format + std::to_string(interval) + ".fsi");
      writeThreeColumns(path, SMF_GenerationKind::genB, kRows, interval, format);
      SMF_Reader reader;
      reader.open(path);
      SMF_ReaderTable table;
      table.connect(reader, "T");
      const std::pair<int, int> ranges[] = {{1, kRows}, {5, 23}, {10, 1}, {11, 30}, {64, 65}, {kRows - 3, 4}, {300, 0}};
      for (const auto& [first, count] : ranges) {
        for (int column : {0, 2}) {
          std::vector<int64_t> out = {-42};
          ASSERT_TRUE(table.readIntegers(column, first, count, out));
          ASSERT_EQ(out.size(), static_cast<size_t>(count) + 1);
          EXPECT_EQ(out[0], -42);
          for (int k = 0; k < count; ++k) {
            const int row = first + k;
            ASSERT_EQ(out[static_cast<size_t>(k) + 1], column == 0 ? numberAt(row) : largeAt(row)) << "row " << row;
          }
        }
      }
      std::vector<int64_t> out;
      EXPECT_FALSE(table.readIntegers(0, kRows, 2, out));  // past the end
      EXPECT_FALSE(table.readIntegers(1, 1, 2, out));      // not an integer column
      // The rows read as before.
      table.seek(333);
      EXPECT_EQ(table.getI64(0), numberAt(333));
      EXPECT_EQ(table.getI64(2), largeAt(333));
    }
  }
}

// Integers of every encoded length, up to ten bytes, read back as written, one at a time and a
// range at a time.
TEST(SmfFile, IntegersOfEveryLengthReadBack) {
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int bits = 0; bits < 63; ++bits) {
    const int64_t v = int64_t{1} << bits;
    for (int64_t x : {v - 1, v, v + 1, v + v / 3}) {
      values.push_back(x);
      values.push_back(-x);
    }
  }
  qvtest::TempDir dir;
  for (SMF_GenerationKind generation : kGenerations) {
    SCOPED_TRACE(nameOf(generation));
    const std::string path = dir.file(std::string("lengths") + (generation == SMF_GenerationKind::genA ? "A" : "B") + ".fsi");
    {
      SMF_Writer writer(generation);
      writer.open(path);
      SMF_WriterTable table;
      table.addField(kSmfTypeI64, "v", {{"Format", SMF_Value::ofText("M")}});
      table.connect(writer, "T", 0, 64);
      SMF_I64 v(table, "v");
      for (int64_t x : values) {
        v.set(x);
        table.append();
      }
      writer.close();
    }
    SMF_Reader reader;
    reader.open(path);
    SMF_ReaderTable table;
    table.connect(reader, "T");
    for (size_t i = 0; i < values.size(); ++i) {
      table.next();
      ASSERT_EQ(table.getI64(0), values[i]) << "row " << i + 1;
    }
    if (generation == SMF_GenerationKind::genB) {
      std::vector<int64_t> out;
      ASSERT_TRUE(table.readIntegers(0, 1, static_cast<int64_t>(values.size()), out));
      EXPECT_EQ(out, values);
    }
  }
}

}  // namespace
