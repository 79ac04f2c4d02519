// tests/xpl/smf/smf_recordencoder_test.cpp — Gen A tables through the record encoder, read back
// from the file's own header blocks and streams; the field factory; header text limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/smf/smf_test_util.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_recordencoder.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Reads the file in binary mode, so no line ending is translated and the bytes can be compared
// exactly. A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> recEncFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

//! One Gen A table as the file holds it: its header numbers, options, and its streams' content.
struct RecEncTable {
  int64_t offset = -1;
  // Header numbers by code. The tests below rely on 101 and 102 as the two parts of the row count,
  // 103 as the column count, 104 and 105 as the offsets of the data and restart streams, 106 as
  // the offset of the next table, 107 as the restart interval, and 130 as -1 when the table has no
  // columns.
  std::map<int, int32_t> numbers;
  SMF_TextDict options;
  // Size and count of the whole blocks, as the decoder stream reports them. They can exceed the
  // stored content: an empty table still has one block while data stays empty.
  int64_t dataBlockSize = 0;
  int64_t dataBlocks = 0;
  std::vector<uint8_t> data;
  // Positions in the data stream, one for each restart point. Row 0 is listed too, once the table
  // has a row.
  std::vector<uint32_t> restarts;
};

struct RecEncFile {
  // Offset of the first table header, or -1 for none. It must equal tables[0].offset when there
  // are tables.
  int32_t firstTable = -1;
  std::vector<RecEncTable> tables;
};

//! The bytes a Gen A stream holds, as its writer stored them (readers go by whole blocks).
int64_t recEncStreamLength(SMF_IStream& in, int64_t headerAt) {
  // Reads the stream's own header at headerAt, apart from the SMF_DecoderStream that reads the
  // content. Without this stored length the filler at the end of the last block would count as
  // data.
  SMF_HeaderReader header(in);
  header.read(headerAt);
  return header.getNumber(kSmfStreamLength32Code);
}

// Rebuilds the table list from raw bytes without SMF_Reader, so a mistake shared by writer and
// reader cannot hide. The file header at offset 0 gives the first table, each table's number 106
// gives the next, and -1 ends the chain. Tables come out in chain order.
RecEncFile recEncRead(const std::vector<uint8_t>& bytes) {
  RecEncFile out;
  SMF_IMemoryStream in(bytes);
  SMF_HeaderReader file(in);
  file.read(0);
  out.firstTable = file.getNumber(kSmfFileFirstTableCode);
  // There is no step expression here: the offset moves on at the end of the body, from the header
  // just read.
  for (int64_t at = out.firstTable; at != -1;) {
    RecEncTable t;
    t.offset = at;
    SMF_HeaderReader header(in);
    header.read(at);
    for (int code : {100, 101, 102, 103, 104, 105, 106, 107, 130}) t.numbers[code] = header.getNumber(code);
    header.readDict(kSmfTableOptionsChainCode, t.options);
    SMF_DecoderStream data(in);
    data.open(t.numbers[104]);
    t.dataBlockSize = data.getBlockSize();
    t.dataBlocks = data.getBlockCount();
    t.data.resize(static_cast<size_t>(recEncStreamLength(in, t.numbers[104])));
    // An empty stream is skipped, since the vector then has no buffer to read into.
    if (!t.data.empty()) data.readExactly(t.data.data(), t.data.size());
    // A table written without a restart interval stores -1 here instead of an offset, and opening
    // a stream there would make no sense.
    if (t.numbers[105] != -1) {
      SMF_DecoderStream restarts(in);
      restarts.open(t.numbers[105]);
      std::vector<uint8_t> raw(static_cast<size_t>(recEncStreamLength(in, t.numbers[105])));
      if (!raw.empty()) restarts.readExactly(raw.data(), raw.size());
      // Each entry is a 32-bit little-endian number. The bound i + 4 keeps the read inside the
      // buffer even if the length is not a multiple of four.
      for (size_t i = 0; i + 4 <= raw.size(); i += 4) t.restarts.push_back(SMF_GetLE32(raw.data() + i));
    }
    // The next offset must be taken before the move below, which leaves the map in t without a
    // dependable content.
    at = t.numbers[106];
    out.tables.push_back(std::move(t));
  }
  return out;
}

// Answers the first value stored under the key. A missing key gives a marker text instead of an
// empty one, so a failed comparison shows whether the option was absent or merely empty.
std::string recEncOption(const RecEncTable& t, const std::string& key) {
  for (const auto& [k, v] : t.options)
    if (k == key) return v;
  return "<absent>";
}

// A String codec that counts its restarts: key "AYAE", chosen by the Format letter "Y".
std::vector<int64_t> g_recEncRestartRows;

// Writes exactly one byte per value, so a position in the data stream equals a row number and the
// restart entries can be checked by eye. Each restart between rows also notes how many values had
// been seen. The notes go into a global because the factory creates the encoder and the test holds
// no pointer to it.
class RecEncCountingEncoder : public SMF_FieldEncoder {
 public:
  RecEncCountingEncoder() : SMF_FieldEncoder("AYAD") {}
  void restart() override {
    // Restarts that arrive while finish() runs are left out, so the list holds just those made
    // between rows.
    if (!m_finishing) g_recEncRestartRows.push_back(m_seen);
  }
  void encodeValue(SMF_Field&) override {
    // The field's value is ignored. The byte is the running count cut to eight bits, so row 249
    // writes 249 and row 256 would write 0 again.
    const uint8_t b = static_cast<uint8_t>(m_seen++);
    data().write(&b, 1);
  }
  void finish() override {
    // The flag must be set before the base class finishes, or a restart made in there would be
    // noted as a row's.
    m_finishing = true;
    SMF_FieldEncoder::finish();
  }

 private:
  int64_t m_seen = 0;
  bool m_finishing = false;
};

void recEncRegisterCounter() {
  // The function-local static makes the registration happen once per process, however often a test
  // calls this.
  static const bool once = [] {
    SMF_FieldEncoderFactory::registerClass("RecEncCounting_AYAE", [] { return std::unique_ptr<SMF_FieldEncoder>(new RecEncCountingEncoder); });
    return true;
  }();
  (void)once;
}

// Each test gets its own temporary directory, so the short file names cannot meet between tests.
class SmfRecordEncoder : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir.file(name); }
  qvtest::TempDir dir;
};

TEST_F(SmfRecordEncoder, NoOptionsGiveSmallBlocksAndNoRestartStream) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("a.fsi"));
  SMF_RecordMeta schema("Plain");
  schema.addField(kSmfTypeI32, "n", {});
  SMF_RecordData row(schema);
  SMF_RecordEncoder* encoder = nullptr;
  // The schema goes to the writer directly, without SMF_WriterTable, so no BlockSize or ZeroCount
  // option is filled in. That is why the option list is empty at the end, while a table connected
  // through SMF_WriterTable stores both.
  writer.addTable(encoder, schema);
  ASSERT_NE(encoder, nullptr);
  for (int i = 0; i < 40; ++i) {
    row.field(0).assignI64(i);
    encoder->append(row);
  }
  EXPECT_EQ(encoder->getRowCount(), 40);
  writer.close();
  RecEncFile file = recEncRead(recEncFileBytes(path("a.fsi")));
  ASSERT_EQ(file.tables.size(), 1u);
  const RecEncTable& t = file.tables[0];
  // 64 is the block size used when none is asked for. With no interval there is also no restart
  // stream, hence -1 at 105 and 0 at 107.
  EXPECT_EQ(t.dataBlockSize, 64);
  EXPECT_EQ(t.numbers.at(105), -1);
  EXPECT_EQ(t.numbers.at(107), 0);
  EXPECT_EQ(t.numbers.at(101), 40);
  EXPECT_EQ(t.numbers.at(102), 0);
  EXPECT_EQ(t.numbers.at(103), 1);
  EXPECT_TRUE(t.restarts.empty());
  EXPECT_TRUE(t.options.empty());
}

TEST_F(SmfRecordEncoder, RestartPointsEveryIntervalRows) {
  recEncRegisterCounter();
  // The list is a global and would still hold the rows of an earlier run in the same process.
  g_recEncRestartRows.clear();
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("r.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeString, "s", {{"Format", SMF_Value::ofText("Y")}});
  // Block size 0 asks for the default and is stored as the size really used, "64". The interval of
  // 100 is stored as given, under ZeroCount.
  table.connect(writer, "Counted", 0, 100);
  for (int i = 0; i < 250; ++i) table.append();
  // The encoder's restart() is called before rows 100 and 200 but not before row 0, although the
  // stream in the file lists position 0 as well. 250 rows therefore give two calls and three
  // entries.
  EXPECT_EQ(g_recEncRestartRows, (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(table.getRowCount(), 250);
  writer.close();
  // The count must survive the close, so a caller can still ask for it once the file is finished.
  EXPECT_EQ(table.getRowCount(), 250);
  RecEncFile file = recEncRead(recEncFileBytes(path("r.fsi")));
  ASSERT_EQ(file.tables.size(), 1u);
  const RecEncTable& t = file.tables[0];
  // One byte per row: the entries are the data positions of rows 0, 100 and 200.
  EXPECT_EQ(t.restarts, (std::vector<uint32_t>{0, 100, 200}));
  EXPECT_EQ(t.numbers.at(107), 100);
  EXPECT_NE(t.numbers.at(105), -1);
  EXPECT_EQ(t.data.size(), 250u);
  EXPECT_EQ(recEncOption(t, "BlockSize"), "64");
  EXPECT_EQ(recEncOption(t, "ZeroCount"), "100");
}

TEST_F(SmfRecordEncoder, OptionsAreIntegersInTheSchemaAndChooseTheStreams) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("o.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeI64, "v", {});
  table.connect(writer, "Sized", 4096, 7);
  const SMF_Value* block = SMF_FindTag(table.schema().getTags(), "BlockSize");
  const SMF_Value* zero = SMF_FindTag(table.schema().getTags(), "ZeroCount");
  ASSERT_TRUE(block != nullptr && zero != nullptr);
  // In the schema the options are integers, while the file's header holds them as texts, as "64"
  // and "100" show in the test before this one.
  EXPECT_TRUE(block->isInt() && block->integer == 4096);
  EXPECT_TRUE(zero->isInt() && zero->integer == 7);
  for (int i = 0; i < 15; ++i) {
    table.row().field(0).assignI64(i * 1000);
    table.append();
  }
  writer.close();
  const RecEncTable t = recEncRead(recEncFileBytes(path("o.fsi"))).tables.at(0);
  EXPECT_EQ(t.dataBlockSize, 4096);
  EXPECT_EQ(t.restarts.size(), 3u);  // rows 0, 7 and 14
  // And the reader finds every row again through the restart points.
  SMF_Reader reader;
  reader.open(path("o.fsi"));
  SMF_ReaderTable back;
  back.connect(reader, "Sized");
  EXPECT_EQ(back.getRowCount(), 15);
  // seek counts from 1, so row 15 holds i = 14 and the value 14000, and row 8 holds i = 7 and
  // 7000. Both rows are restart points themselves, which checks that the value right at such a
  // point decodes without the rows before it.
  back.seek(15);
  EXPECT_EQ(back.getI64(0), 14000);
  back.seek(8);
  EXPECT_EQ(back.getI64(0), 7000);
}

TEST_F(SmfRecordEncoder, EmptyTableHasHeadersAndOneFillerBlock) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("e.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeString, "a", {});
  table.addField(kSmfTypeDate, "b", {});
  table.connect(writer, "Empty", 0, 10);
  // The second table has neither columns nor rows and no interval, the smallest table that can be
  // connected.
  SMF_WriterTable bare;
  bare.connect(writer, "NoColumns", 0, 0);
  writer.close();
  RecEncFile file = recEncRead(recEncFileBytes(path("e.fsi")));
  ASSERT_EQ(file.tables.size(), 2u);
  const RecEncTable& t = file.tables[0];
  EXPECT_EQ(t.numbers.at(101), 0);
  EXPECT_EQ(t.numbers.at(102), 0);
  EXPECT_EQ(t.numbers.at(103), 2);
  // With columns present the header holds a real offset at 130, even though no row was written.
  // The table without columns has -1 there.
  EXPECT_NE(t.numbers.at(130), -1);
  EXPECT_EQ(t.dataBlocks, 1);
  EXPECT_TRUE(t.data.empty());
  // An interval of 10 is set, yet with no row there is no restart point, not even for row 0.
  EXPECT_TRUE(t.restarts.empty());
  EXPECT_EQ(file.tables[1].numbers.at(130), -1);
  EXPECT_EQ(file.tables[1].numbers.at(103), 0);
}

TEST_F(SmfRecordEncoder, RowCountsBeyond31BitsSplitAcrossTwoNumbers) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("big.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {});
  table.connect(writer, "Big", 0, 0);
  ASSERT_NE(table.recordEncoder(), nullptr);
  // Sets the counter directly, since appending more than two billion rows would take far too long.
  table.recordEncoder()->presetRowCountForTesting((int64_t{1} << 31) + 5);
  EXPECT_EQ(table.getRowCount(), (int64_t{1} << 31) + 5);
  writer.close();
  const RecEncTable t = recEncRead(recEncFileBytes(path("big.fsi"))).tables.at(0);
  // Header numbers are signed 32-bit, so the count is split at bit 31: 2^31 + 5 = 1 * 2^31 + 5,
  // which stores 5 in 101 and 1 in 102.
  EXPECT_EQ(t.numbers.at(101), 5);
  EXPECT_EQ(t.numbers.at(102), 1);
}

TEST_F(SmfRecordEncoder, LevelIsKeptAndChangesNoByte) {
  // Writes the same 300 rows with the given options and reads the table back from the closed file,
  // so two calls differ in nothing but their options.
  auto write = [&](const char* name, const SMF_Tags& options) {
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(path(name));
    SMF_RecordMeta schema("L", options);
    schema.addField(kSmfTypeString, "s", {});
    schema.addField(kSmfTypeI64, "v", {});
    SMF_RecordData row(schema);
    SMF_RecordEncoder* encoder = nullptr;
    writer.addTable(encoder, schema);
    for (int i = 0; i < 300; ++i) {
      row.field(0).assignUTF8(i % 3 == 0 ? "same" : "other");
      row.field(1).assignI64(int64_t{i} * 7919);
      encoder->append(row);
    }
    writer.close();
    return recEncRead(recEncFileBytes(path(name))).tables.at(0);
  };
  const RecEncTable plain = write("p.fsi", {{"ZeroCount", SMF_Value::ofInt(50)}});
  const RecEncTable level = write("l.fsi", {{"ZeroCount", SMF_Value::ofInt(50)}, {"Level", SMF_Value::ofText("9")}});
  EXPECT_EQ(recEncOption(level, "Level"), "9");
  EXPECT_EQ(recEncOption(plain, "Level"), "<absent>");
  // The streams are compared, not the whole files: the header of one file holds an extra Level
  // option, so the files cannot be equal byte for byte.
  EXPECT_EQ(level.data, plain.data);
  EXPECT_EQ(level.restarts, plain.restarts);
  EXPECT_EQ(level.dataBlockSize, plain.dataBlockSize);

  // Not a string: the type error, at open.
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("bad.fsi"));
  SMF_RecordMeta schema("Bad", {{"Level", SMF_Value::ofInt(9)}});
  SMF_RecordEncoder* encoder = nullptr;
  // Level has to be a text. The integer is refused while the table is being added, the encoder
  // pointer stays null, and no table enters the file, so the reader later calls the file empty.
  XPK_Exception e = smftest::catchError([&] { writer.addTable(encoder, schema); });
  EXPECT_STREQ(e.getType(), "TypeError");
  EXPECT_NE(e.describe().find("Require a "), std::string::npos) << e.describe();
  EXPECT_EQ(encoder, nullptr);
  writer.close();
  SMF_Reader reader;
  smftest::expectDatabaseError([&] { reader.open(path("bad.fsi")); }, "The database file is empty", "Runtime");
}

TEST_F(SmfRecordEncoder, ShutdownRefusesOnlyRestartPointsAndLeavesNoStrayEntry) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("s.fsi"));
  SMF_WriterTable table;
  table.addField(kSmfTypeI32, "n", {});
  // With an interval of 10, rows 0 and 10 are the restart points in this test. Row 0 is written
  // before the shutdown and row 10 is the one refused.
  table.connect(writer, "T", 0, 10);
  for (int i = 0; i < 5; ++i) {
    table.row().field(0).assignI64(i);
    table.append();
  }
  // The shutdown starts in the middle of an interval, so rows 5 to 9 can still be appended.
  XPK_RunShutdownFunctions();
  for (int i = 5; i < 10; ++i) {  // not restart points: written
    table.row().field(0).assignI64(i);
    table.append();
  }
  table.row().field(0).assignI64(10);
  XPK_Exception e = smftest::catchError([&] { table.append(); });
  EXPECT_STREQ(e.getType(), "SystemExit");
  EXPECT_STREQ(e.getShow(), "");
  // The refused append must not count its row. A second try meets the same restart point and is
  // refused again, which shows that the first one left no half-made state.
  EXPECT_EQ(table.getRowCount(), 10);
  EXPECT_STREQ(smftest::catchError([&] { table.append(); }).getType(), "SystemExit");
  EXPECT_EQ(table.getRowCount(), 10);
  // The shutdown state belongs to the process, so it is reset before the writer closes and before
  // other tests run.
  XPK_Testing_ResetProcessState();
  writer.close();

  const RecEncTable t = recEncRead(recEncFileBytes(path("s.fsi"))).tables.at(0);
  EXPECT_EQ(t.numbers.at(101), 10);
  // The position of row 10 must not be in the stream: an entry without rows behind it would send a
  // reader past the data.
  EXPECT_EQ(t.restarts, (std::vector<uint32_t>{0}));
  SMF_Reader reader;
  reader.open(path("s.fsi"));
  SMF_ReaderTable back;
  back.connect(reader, "T");
  ASSERT_EQ(back.getRowCount(), 10);
  back.seek(10);
  EXPECT_EQ(back.getI64(0), 9);

  // Without a restart interval there is no point to refuse at.
  SMF_Writer other(SMF_GenerationKind::genA);
  other.open(path("s2.fsi"));
  SMF_WriterTable free;
  free.addField(kSmfTypeI32, "n", {});
  free.connect(other, "T", 0, 0);
  XPK_RunShutdownFunctions();
  // With interval 0 no row is a restart point, so all three appends pass although the shutdown is
  // under way.
  for (int i = 0; i < 3; ++i) free.append();
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(free.getRowCount(), 3);
  other.close();
}

TEST_F(SmfRecordEncoder, TablesChainNewestLastInTheFile) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path("c.fsi"));
  SMF_WriterTable first, second;
  first.addField(kSmfTypeI32, "a", {});
  second.addField(kSmfTypeString, "b", {});
  first.connect(writer, "First", 0, 5);
  second.connect(writer, "Second", 0, 5);
  for (int i = 0; i < 12; ++i) {  // interleaved
    // Appending in turn makes both tables open at once, so each has to keep its rows apart from
    // the other's.
    first.row().field(0).assignI64(i);
    first.append();
    second.row().field(0).assignUTF8(std::to_string(i).c_str());
    second.append();
  }
  writer.close();
  RecEncFile file = recEncRead(recEncFileBytes(path("c.fsi")));
  ASSERT_EQ(file.tables.size(), 2u);
  EXPECT_EQ(file.firstTable, file.tables[0].offset);
  // Each table's number 106 holds the offset of the one connected after it, and the last one holds
  // -1.
  EXPECT_EQ(file.tables[0].numbers.at(106), file.tables[1].offset);
  EXPECT_EQ(file.tables[1].numbers.at(106), -1);
  SMF_Reader reader;
  reader.open(path("c.fsi"));
  EXPECT_EQ(reader.getTableNames(), (std::vector<std::string>{"First", "Second"}));
  SMF_ReaderTable b;
  b.connect(reader, "Second");
  b.seek(12);
  SMF_Value v;
  b.getValue(v, 0);
  EXPECT_EQ(v.text, "11");
}

TEST_F(SmfRecordEncoder, WriterStatesOfTheEncoder) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  SMF_RecordMeta schema("T");
  SMF_RecordEncoder* encoder = nullptr;
  // Adding a table needs an open writer. The failed call must leave the caller's encoder pointer
  // null.
  smftest::expectDatabaseError([&] { writer.addTable(encoder, schema); }, "Database writer has not been opened", "Runtime");
  EXPECT_EQ(encoder, nullptr);
  SMF_WriterTable loose;
  smftest::expectDatabaseError([&] { loose.append(); }, "Append called before table has been connected to a database", "Runtime");
  // A table that goes before the close still leaves a complete file.
  writer.open(path("w.fsi"));
  {
    // The table object is destroyed before writer.close(), so the nine rows must not depend on it
    // living on. With an interval of 4 they also cross two restart points, at rows 4 and 8.
    SMF_WriterTable gone;
    gone.addField(kSmfTypeI32, "n", {});
    gone.connect(writer, "Gone", 0, 4);
    for (int i = 0; i < 9; ++i) gone.append();
  }
  writer.close();
  SMF_Reader reader;
  reader.open(path("w.fsi"));
  SMF_ReaderTable back;
  back.connect(reader, "Gone");
  EXPECT_EQ(back.getRowCount(), 9);
}

TEST(SmfFieldFactory, ValueClassPerTypeCode) {
  struct Case {
    int type;
    const char* typeName;
    // The lambdas capture nothing and so convert to plain function pointers. The dynamic_cast
    // checks the class really created, which the type name alone would not show: codes 0 and 10
    // share both the name and the class.
    bool (*is)(SMF_Field&);
  } cases[] = {
      {0, "String", [](SMF_Field& f) { return dynamic_cast<SMF_StringField*>(&f) != nullptr; }},
      {10, "String", [](SMF_Field& f) { return dynamic_cast<SMF_StringField*>(&f) != nullptr; }},
      {3, "I32", [](SMF_Field& f) { return dynamic_cast<SMF_I32Field*>(&f) != nullptr; }},
      {4, "I64", [](SMF_Field& f) { return dynamic_cast<SMF_I64Field*>(&f) != nullptr; }},
      {5, "Date", [](SMF_Field& f) { return dynamic_cast<SMF_DateField*>(&f) != nullptr; }},
      {6, "Time", [](SMF_Field& f) { return dynamic_cast<SMF_TimeField*>(&f) != nullptr; }},
      {7, "Flag", [](SMF_Field& f) { return dynamic_cast<SMF_FlagField*>(&f) != nullptr; }},
      {8, "Tree", [](SMF_Field& f) { return dynamic_cast<SMF_TreeField*>(&f) != nullptr; }},
      {9, "DateTime", [](SMF_Field& f) { return dynamic_cast<SMF_DateTimeField*>(&f) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SMF_FieldMeta meta(c.type, "x", {});
    std::unique_ptr<SMF_Field> field = SMF_FieldFactory::create(meta, nullptr);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(c.is(*field));
    EXPECT_STREQ(SMF_TypeName(field->typeCode()), c.typeName);
  }
  // SMF_FieldMeta takes these codes without complaint; the factory is where they are refused.
  for (int type : {1, 2, 11, 128}) {
    SMF_FieldMeta meta(type, "x", {});
    smftest::expectDatabaseError([&] { SMF_FieldFactory::create(meta, nullptr); }, "Invalid database field type", "Development");
  }
}

TEST(SmfGenAHeaderTexts, LongTextsAreRefusedAtConnectAndTheFileStillCloses) {
  qvtest::TempDir dir;
  // 254 characters is the longest text accepted and 255 the first refused, so the two strings sit
  // on either side of the limit.
  const std::string ok(254, 'n');
  const std::string tooLong(255, 'n');
  struct Case {
    // Serves twice: as the trace label and as the words the error message must contain. Each case
    // makes a single text too long and keeps the others short.
    const char* what;
    std::string table, column, title, option, tag;
  } cases[] = {
      {"table name", tooLong, "c", "", "v", "t"},
      {"column name", "T", tooLong, "", "v", "t"},
      {"column title", "T", "c", tooLong, "v", "t"},
      {"option value", "T", "c", "", tooLong, "t"},
      {"tag value", "T", "c", "", "v", tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("h.fsi");
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(file);
    SMF_WriterTable good;
    // This table uses the longest accepted text for its table name, column name, title, option and
    // tag together, so the limit is shown to be allowed in each place.
    good.addField(kSmfTypeString, ok, {{"Note", SMF_Value::ofText(ok)}}, ok);
    good.setOption("Opt", ok);
    good.connect(writer, ok, 0, 10);
    good.row().field(0).assignUTF8("kept");
    good.append();
    SMF_WriterTable bad;
    bad.addField(kSmfTypeString, c.column, {{"Note", SMF_Value::ofText(c.tag)}}, c.title);
    bad.setOption("Opt", c.option);
    // The error has to come at connect, before a row is taken. The table then stays unconnected
    // and leaves nothing in the file.
    XPK_Exception e = smftest::catchError([&] { bad.connect(writer, c.table, 0, 10); });
    EXPECT_STREQ(e.getType(), "DatabaseError");
    EXPECT_NE(e.describe().find(c.what), std::string::npos) << e.describe();
    EXPECT_FALSE(bad.isConnected());
    writer.close();
    SMF_Reader reader;
    reader.open(file);
    // After the refusal the file must still close properly and hold the good table with its single
    // row.
    EXPECT_EQ(reader.getTableNames(), (std::vector<std::string>{ok}));
    SMF_ReaderTable back;
    back.connect(reader, ok);
    EXPECT_EQ(back.getRowCount(), 1);
    EXPECT_EQ(back.schema().getField(0).getName(), ok);
    EXPECT_EQ(back.schema().getField(0).getTitle(), ok);
  }
}

}  // namespace

namespace {

void recEncWriteScan(const std::string& path) {
  std::srand(7);  // header keys come from rand: the same seed gives the same bytes
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path);
  SMF_WriterTable files;
  files.addField(kSmfTypeString, "Name", {});
  files.addField(kSmfTypeI64, "Size", {});
  files.connect(writer, "File", 1024, 100);
  for (int i = 0; i < 1000; ++i) {
    // Names repeat every 37 rows and sizes grow by 4096, so the content of a row follows from its
    // index alone: row index 776 has "file36.txt", since 776 = 20 * 37 + 36.
    files.row().field(0).assignUTF8(("file" + std::to_string(i % 37) + ".txt").c_str());
    files.row().field(1).assignI64(int64_t{i} * 4096);
    files.append();
  }
  writer.close();
}

class SmfInMemoryScan : public ::testing::Test {
 protected:
  // Memory mode is process-wide and must be off before the next test, even when this one stopped
  // early. An exception from the removal is dropped, so a test that left no such file does not
  // fail here.
  void TearDown() override {
    EPA_InMemoryFile::setMemoryMode(false);
    try {
      EPA_InMemoryFile::remove(dir.file("scan.fsi"));
    } catch (const XPK_Exception&) {
    }
  }
  qvtest::TempDir dir;
};

TEST_F(SmfInMemoryScan, WrittenAndReadBackWithoutTouchingTheDisk) {
  QV_REQUIRE_LATER();
  const std::string onDisk = dir.file("disk.fsi");
  // The disk copy is written first, while memory mode is still off. It is the reference for the
  // comparison further down.
  recEncWriteScan(onDisk);
  const std::string path = dir.file("scan.fsi");
  EPA_InMemoryFile::setMemoryMode(true);
  recEncWriteScan(path);
  // std::ifstream knows nothing of the memory files, so it looks at the real disk.
  EXPECT_FALSE(std::ifstream(path).good());
  SMF_Reader reader;
  reader.open(path);
  SMF_ReaderTable table;
  table.connect(reader, "File");
  ASSERT_EQ(table.getRowCount(), 1000);
  // seek counts from 1, so row 777 holds i = 776.
  table.seek(777);
  EXPECT_EQ(table.getI64(1), int64_t{776} * 4096);
  SMF_Value name;
  table.getValue(name, 0);
  EXPECT_EQ(name.text, "file" + std::to_string(776 % 37) + ".txt");
  // A second reader waits for the first to close.
  SMF_Reader second;
  XPK_Exception locked = smftest::catchError([&] { second.open(path); });
  EXPECT_STREQ(locked.getType(), "IOError");
  EXPECT_NE(locked.describe().find("File locked"), std::string::npos);
  // The first reader must be closed before the file is opened again below, because the lock
  // refuses a second opening.
  reader.close();
  // The same bytes as on disk.
  EPA_IFileStream_Memory memory;
  memory.open(path);
  std::string bytes;
  memory.readBytes(static_cast<size_t>(memory.size()), bytes);
  const std::vector<uint8_t> disk = recEncFileBytes(onDisk);
  // The two files can be equal because recEncWriteScan seeds rand the same way on each call.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), disk);
  memory.close();
  // Once the mode is off the name means the disk again.
  EPA_InMemoryFile::setMemoryMode(false);
  SMF_Reader fromDisk;
  EXPECT_STREQ(smftest::catchError([&] { fromDisk.open(path); }).getType(), "IOError");
}

// Two tables filled in turn with the default 64-byte blocks: each full block is placed and the
// next one reserved, restart blocks fill far behind the file's end. The disk file gathers these
// writes in a buffer; the memory file takes each as it comes, so its bytes are the reference.
void recEncWriteSmallBlocks(const std::string& path) {
  // Both runs need the same seed, or the header keys would differ and the byte comparison would
  // fail.
  std::srand(11);
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path);
  SMF_WriterTable files;
  files.addField(kSmfTypeString, "Name", {});
  files.addField(kSmfTypeI64, "Size", {});
  files.connect(writer, "File", 64, 10);
  SMF_WriterTable owners;
  owners.addField(kSmfTypeI32, "Owner", {});
  owners.connect(writer, "Owner", 64, 3);
  for (int i = 0; i < 6000; ++i) {
    // Names run from 1 to 90 characters, so some fit into a 64-byte block with room to spare and
    // others are longer than a whole block.
    files.row().field(0).assignUTF8(("f" + std::string(static_cast<size_t>(i % 90), 'x')).c_str());
    files.row().field(1).assignI64(int64_t{i} * 977);
    files.append();
    // The second table gets one row for every three of the first, 2000 in all, so the blocks of
    // the two fill at different rates.
    if (i % 3 == 0) {
      owners.row().field(0).assignI64(i % 41);
      owners.append();
    }
  }
  writer.close();
}

TEST_F(SmfInMemoryScan, SmallBlocksOnDiskAreTheBytesOfTheMemoryFile) {
  QV_REQUIRE_LATER();
  const std::string onDisk = dir.file("disk.fsi");
  recEncWriteSmallBlocks(onDisk);
  const std::string path = dir.file("scan.fsi");
  EPA_InMemoryFile::setMemoryMode(true);
  recEncWriteSmallBlocks(path);
  EPA_IFileStream_Memory memory;
  memory.open(path);
  std::string bytes;
  memory.readBytes(static_cast<size_t>(memory.size()), bytes);
  memory.close();
  // Memory mode is switched off here so that the reader below opens the disk file.
  EPA_InMemoryFile::setMemoryMode(false);
  const std::vector<uint8_t> disk = recEncFileBytes(onDisk);
  // Guards the test's own purpose: a file smaller than the write buffer would never show how
  // gathered writes behave once the buffer has to be emptied.
  ASSERT_GT(disk.size(), 2 * SMF_OFileStream::kBufferBytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), disk);
  SMF_Reader reader;
  reader.open(onDisk);
  SMF_ReaderTable table;
  table.connect(reader, "File");
  ASSERT_EQ(table.getRowCount(), 6000);
  table.seek(5000);
  EXPECT_EQ(table.getI64(1), int64_t{4999} * 977);
}

TEST_F(SmfInMemoryScan, TheServerAlwaysWritesTheDisk) {
  QV_REQUIRE_SERVER();
  // The server ignores the memory mode, so the same call sequence leaves a file that std::ifstream
  // can open.
  EPA_InMemoryFile::setMemoryMode(true);
  recEncWriteScan(dir.file("scan.fsi"));
  EXPECT_TRUE(std::ifstream(dir.file("scan.fsi")).good());
}

}  // namespace
