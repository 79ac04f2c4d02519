// tests/xpl/smf/smf_reader_later_test.cpp — the agent's reader over scan files of older layouts:
// virtual tables, renamed, added and shadow columns, titles, recycled rows and the cursor's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"

using smftest::catchError;
using smftest::expectDatabaseError;

namespace {

struct RdLaterColumn {
  int type;
  const char* name;
};

// Gen A tables as older agents wrote them: "Path" of a NetWare scan (CreatedBy, ArchivedBy),
// "File" of an NTFS scan (ModifiedBy, no Space), "Entity" without FullName, "Rights" without
// Virtual, and "Numbers" of 10 rows. No Entity table in the second file.
void rdLaterWriteOldScan(const std::string& path, bool withEntity) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path);
  auto table = [&](const char* name, std::vector<RdLaterColumn> columns, int rows, auto fill) {
    auto t = std::make_unique<SMF_WriterTable>();
    for (const auto& c : columns) t->addField(c.type, c.name, {{"Format", SMF_Value::ofText(c.type == kSmfTypeString ? "S" : c.type == kSmfTypeI64 ? "" : "M")}});
    t->connect(writer, name, 0, 4);
    for (int r = 1; r <= rows; ++r) {
      fill(*t, r);
      t->append();
    }
    return t;
  };
  auto path_ = table("Path", {{kSmfTypeI32, "Number"}, {kSmfTypeI32, "Parent"}, {kSmfTypeString, "Name"},
                              {kSmfTypeI32, "CreatedBy"}, {kSmfTypeI32, "ArchivedBy"}},
                     3, [](SMF_WriterTable& t, int r) {
                       t.assignI64(0, r);
                       t.assignI64(1, r - 1);
                       t.assignObject(2, SMF_Value::ofText("dir" + std::to_string(r)));
                       t.assignI64(3, 10 + r);
                       t.assignI64(4, 20 + r);
                     });
  auto file = table("File", {{kSmfTypeI32, "PathNumber"}, {kSmfTypeString, "Name"}, {kSmfTypeI64, "Size"}, {kSmfTypeI32, "ModifiedBy"}},
                    3, [](SMF_WriterTable& t, int r) {
                      t.assignI64(0, r);
                      t.assignObject(1, SMF_Value::ofText("f" + std::to_string(r) + ".txt"));
                      t.assignI64(2, int64_t{1} << (30 + r));
                      t.assignI64(3, 30 + r);
                    });
  auto rights = table("Rights", {{kSmfTypeI32, "PathNumber"}}, 1, [](SMF_WriterTable& t, int) { t.assignI64(0, 1); });
  auto numbers = table("Numbers", {{kSmfTypeI32, "n"}, {kSmfTypeString, "s"}}, 10, [](SMF_WriterTable& t, int r) {
    t.assignI64(0, r * 10);
    t.assignObject(1, SMF_Value::ofText("row" + std::to_string(r)));
  });
  std::unique_ptr<SMF_WriterTable> entity;
  if (withEntity)
    entity = table("Entity", {{kSmfTypeI32, "Number"}, {kSmfTypeString, "SID"}}, 2, [](SMF_WriterTable& t, int r) {
      t.assignI64(0, r);
      t.assignObject(1, SMF_Value::ofText("S-1-22-1-" + std::to_string(r)));
    });
  writer.close();
}

std::string rdLaterText(SMF_ReaderTable& table, const char* column) {
  SMF_Value v;
  table.getValue(v, table.getFieldIndex(column));
  return v.isText() ? v.text : SMF_ValueRepr(v);
}

int64_t rdLaterInt(SMF_ReaderTable& table, const char* column) { return table.getI64(table.getFieldIndex(column)); }

std::string rdLaterTag(SMF_ReaderTable& table, const char* column, const char* key) {
  const SMF_Value* v = SMF_FindTag(table.schema().getField(table.getFieldIndex(column)).tags(), key);
  return v == nullptr ? "<absent>" : SMF_ValueRepr(*v);
}

class SmfReaderLater : public ::testing::Test {
 protected:
  void SetUp() override {
    rdLaterWriteOldScan(dir.file("old.fsi"), false);
    rdLaterWriteOldScan(dir.file("entity.fsi"), true);
    reader.open(dir.file("old.fsi"));
  }
  qvtest::TempDir dir;
  SMF_Reader reader;
  void titlesCase();
};

// 1. The server reads only what the file holds.
TEST_F(SmfReaderLater, ServerServesNoVirtualTables) {
  QV_REQUIRE_SERVER();
  EXPECT_FALSE(reader.hasTable("Entity"));
  SMF_ReaderTable table;
  expectDatabaseError([&] { table.connect(reader, "Entity"); }, "Unable to determine internal table location $table", "Runtime");
  table.connect(reader, "Path");
  EXPECT_EQ(table.getFieldCount(), 5);
  EXPECT_FALSE(table.hasField("Owner"));
}

// 2. A missing Entity table is served as one built-in row; the name of a virtual table is exact
//    although hasTable answers for any case; a table object connects again and again.
TEST_F(SmfReaderLater, VirtualEntityTable) {
  QV_REQUIRE_LATER();
  for (const char* name : {"entity", "ENTITY", "Entity", "filesi", "FileDSI", "fileudp"}) EXPECT_TRUE(reader.hasTable(name)) << name;
  EXPECT_FALSE(reader.hasTable("Nothing"));
  EXPECT_FALSE(reader.hasTable("path"));
  SMF_ReaderTable table;
  XPK_Exception e = catchError([&] { table.connect(reader, "Nothing"); });
  char message[128];
  e.getMessage(message, sizeof message);
  EXPECT_STREQ(message, "Database does not have a table named Nothing");
  EXPECT_STREQ(e.findString("type"), "Runtime");
  EXPECT_STREQ(e.findString("table"), "Nothing");
  EXPECT_EQ(std::string(e.findString("filename")), dir.file("old.fsi"));
  EXPECT_FALSE(table.isConnected());
  e = catchError([&] { table.connect(reader, "entity"); });
  e.getMessage(message, sizeof message);
  EXPECT_STREQ(message, "Database does not have a virtual table named entity");
  EXPECT_STREQ(e.findString("table"), "entity");
  EXPECT_FALSE(table.isConnected());

  e = catchError([&] { table.connect(reader, AXO_Object()); });  // an empty holder: the empty name
  e.getMessage(message, sizeof message);
  EXPECT_STREQ(message, "Database does not have a table named ");
  EXPECT_FALSE(table.isConnected());
  table.connect(reader, "Path");  // connected, then connected again to another table
  table.connect(reader, AXO_String_New("Entity"));
  ASSERT_TRUE(table.isVirtual());
  EXPECT_EQ(table.getRowCount(), 1);
  ASSERT_EQ(table.getFieldCount(), 5);
  const char* names[] = {"Number", "Name", "Type", "SID", "FullName"};
  const char* titles[] = {"Number", "Name", "Type", "SID", "Full Name"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(table.schema().getFieldName(i), names[i]);
    EXPECT_EQ(table.schema().getField(i).getTitle(), titles[i]);
  }
  EXPECT_EQ(rdLaterTag(table, "Name", "R"), "'T'");
  EXPECT_EQ(rdLaterTag(table, "Name", "S"), "'.'");
  int rows = 0;
  for (table.top(), table.next(); table.more(); table.next()) {
    ++rows;
    EXPECT_EQ(rdLaterInt(table, "Number"), 1);
    EXPECT_EQ(rdLaterText(table, "Name"), "['NULL']");
    EXPECT_EQ(rdLaterText(table, "Type"), "Special");
    EXPECT_EQ(rdLaterText(table, "SID"), "S-0");
    EXPECT_EQ(rdLaterText(table, "FullName"), "");
  }
  EXPECT_EQ(rows, 1);
  // The one row keeps its values past the end; a seek only moves the cursor.
  EXPECT_EQ(rdLaterText(table, "SID"), "S-0");
  table.seek(7);
  EXPECT_EQ(table.getCursor(), 7);
  EXPECT_EQ(table.getBlockCount(), 0);
  EXPECT_EQ(table.getLength(), 0);
  EXPECT_EQ(table.getBlockSize(), 4096);
  EXPECT_EQ(table.getZeroCount(), 0);

  const struct {
    const char* name;
    int columns;
  } others[] = {{"FileSI", 21}, {"FileDSI", 16}, {"FileUDP", 5}};
  for (const auto& other : others) {
    table.connect(reader, other.name);
    EXPECT_EQ(table.getFieldCount(), other.columns) << other.name;
    EXPECT_EQ(rdLaterInt(table, "Number"), 0);
    EXPECT_EQ(rdLaterInt(table, "FileNumber"), 0);
  }
  EXPECT_EQ(rdLaterText(table, "Value"), "");
}

// 3. A stored Entity table is read as stored, with FullName added; Rights gains Virtual.
TEST_F(SmfReaderLater, StoredEntityAndRightsGainTheirNewColumns) {
  QV_REQUIRE_LATER();
  SMF_Reader withEntity;
  withEntity.open(dir.file("entity.fsi"));
  SMF_ReaderTable table;
  table.connect(withEntity, "Entity");
  EXPECT_FALSE(table.isVirtual());
  EXPECT_EQ(table.getRowCount(), 2);
  table.seek(2);
  EXPECT_EQ(rdLaterText(table, "SID"), "S-1-22-1-2");
  EXPECT_EQ(rdLaterText(table, "FullName"), "");
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("FullName")).getTitle(), "Full Name");
  table.connect(withEntity, "Rights");
  table.next();
  EXPECT_EQ(rdLaterInt(table, "PathNumber"), 1);
  EXPECT_EQ(rdLaterInt(table, "Virtual"), 0);
}

// 4. A NetWare Path table: CreatedBy and ArchivedBy become Owner and Archiver; OwnerName reads
//    the owner; Number and Parent are untitled.
TEST_F(SmfReaderLater, NetWarePathTakesTheCurrentNames) {
  QV_REQUIRE_LATER();
  SMF_ReaderTable table;
  table.connect(reader, "Path");
  EXPECT_FALSE(table.hasField("CreatedBy"));
  EXPECT_FALSE(table.hasField("ArchivedBy"));
  EXPECT_EQ(table.getFieldIndex("Owner"), 3);
  EXPECT_EQ(table.getFieldIndex("Archiver"), 4);
  EXPECT_EQ(table.schema().getField(3).getTitle(), "Owner");
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("OwnerName")).getTitle(), "Owner Name");
  EXPECT_EQ(rdLaterTag(table, "OwnerName", "FShow"), "'FullName'");
  EXPECT_EQ(rdLaterTag(table, "OwnerName", "FTable"), "'Entity'");
  EXPECT_EQ(table.schema().getField(0).getTitle(), "");
  EXPECT_EQ(table.schema().getField(1).getTitle(), "");
  EXPECT_EQ(table.schema().getField(2).getTitle(), "Name");
  for (int r = 1; r <= 3; ++r) {
    table.next();
    EXPECT_EQ(rdLaterInt(table, "Owner"), 10 + r);
    EXPECT_EQ(rdLaterInt(table, "OwnerName"), 10 + r);
    EXPECT_EQ(rdLaterInt(table, "Archiver"), 20 + r);
  }
}

// 5. An NTFS File table: ModifiedBy is the owner; Space shadows Size; Accessed, Created, LinksTo
//    and the property links SI, DSI, UDP are added, the links reading 1 in every row.
TEST_F(SmfReaderLater, NtfsFileGainsLinksAndShadows) {
  QV_REQUIRE_LATER();
  SMF_ReaderTable table;
  table.connect(reader, "File");
  EXPECT_FALSE(table.hasField("ModifiedBy"));
  EXPECT_EQ(table.getFieldIndex("Owner"), 3);
  const char* added[] = {"Space", "Accessed", "Created", "LinksTo", "OwnerName", "SI", "DSI", "UDP"};
  for (const char* name : added) EXPECT_TRUE(table.hasField(name)) << name;
  EXPECT_FALSE(table.hasField("Modifier"));
  EXPECT_FALSE(table.hasField("ModifierName"));
  EXPECT_EQ(rdLaterTag(table, "Size", "Display"), "'1'");
  EXPECT_EQ(rdLaterTag(table, "Space", "Display"), "'1'");
  EXPECT_EQ(rdLaterTag(table, "SI", "Default"), "1");
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("LinksTo")).getTitle(), "Links To");
  for (const char* untitled : {"SI", "DSI", "UDP", "PathNumber"})
    EXPECT_EQ(table.schema().getField(table.getFieldIndex(untitled)).getTitle(), "") << untitled;
  for (int r = 1; r <= 3; ++r) {
    table.next();
    EXPECT_EQ(rdLaterInt(table, "Size"), int64_t{1} << (30 + r));
    EXPECT_EQ(rdLaterInt(table, "Space"), int64_t{1} << (30 + r));
    EXPECT_EQ(rdLaterInt(table, "Owner"), 30 + r);
    EXPECT_EQ(rdLaterInt(table, "OwnerName"), 30 + r);
    for (const char* link : {"SI", "DSI", "UDP"}) EXPECT_EQ(rdLaterInt(table, link), 1) << link;
    EXPECT_EQ(rdLaterText(table, "LinksTo"), "");
  }
  // A shadow column added on a row reads that row at once; the other columns keep their values.
  table.seek(2);
  table.addShadowField("Copy", "Owner");
  EXPECT_EQ(rdLaterInt(table, "Copy"), 32);
  EXPECT_EQ(rdLaterInt(table, "Owner"), 32);
  EXPECT_EQ(rdLaterInt(table, "Space"), int64_t{1} << 32);
  EXPECT_EQ(rdLaterInt(table, "SI"), 1);
  table.next();
  EXPECT_EQ(rdLaterInt(table, "Copy"), 33);
  // Only the scan tables are adjusted.
  SMF_Reader withEntity;
  withEntity.open(dir.file("entity.fsi"));
  table.connect(withEntity, "Numbers");
  EXPECT_FALSE(table.hasField("Owner"));
}

// 5.1 A File table whose Size is stored as text: its shadow Space takes the stored type, so a
//     typed handle refuses it instead of reading a text value object as a number.
TEST_F(SmfReaderLater, ShadowsTakeTheTypeOfTheirBase) {
  QV_REQUIRE_LATER();
  const std::string path = dir.file("odd.fsi");
  {
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(path);
    SMF_WriterTable t;
    t.addField(kSmfTypeString, "Size", {{"Format", SMF_Value::ofText("S")}});
    t.addField(kSmfTypeString, "Owner", {{"Format", SMF_Value::ofText("S")}});
    t.connect(writer, "File", 0, 0);
    t.assignObject(0, SMF_Value::ofText("big"));
    t.assignObject(1, SMF_Value::ofText("someone"));
    t.append();
    writer.close();
  }
  SMF_Reader odd;
  odd.open(path);
  SMF_ReaderTable table;
  table.connect(odd, "File");
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("Space")).getType(), kSmfTypeString);
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("OwnerName")).getType(), kSmfTypeString);
  table.next();
  EXPECT_EQ(rdLaterText(table, "Space"), "big");
  EXPECT_EQ(rdLaterText(table, "OwnerName"), "someone");
  XPK_Exception e = catchError([&] { SMF_I64 space(table, "Space"); });
  EXPECT_STREQ(e.getType(), "DatabaseError");
}

// 6. Titles of older files: a built-in name code (135) first, then the stored title (222), else
//    the name. The writer stores 222; the code is written into a copied column header here.
TEST_F(SmfReaderLater, TitlesFromNameCodesStoredTitlesOrNames) {
  QV_REQUIRE_LATER();
  try {
    titlesCase();
  } catch (const XPK_Exception& e) {
    ADD_FAILURE() << e.getType() << ": " << e.getShow();
  }
}

void SmfReaderLater::titlesCase() {
  const std::string path = dir.file("titles.fsi");
  {
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(path);
    SMF_WriterTable t;
    t.addField(kSmfTypeI32, "a", {{"Format", SMF_Value::ofText("M")}}, "Stored Title");
    t.addField(kSmfTypeI32, "b", {{"Format", SMF_Value::ofText("M")}});
    t.connect(writer, "T", 0, 0);
    t.assignI64(0, 5);
    t.assignI64(1, 6);
    t.append();
    writer.close();
  }
  // Read the bytes, append new headers for both columns (a: code 0x1F0F003, b: no title) and
  // link the table to them by patching its first-column number.
  std::vector<uint8_t> bytes;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  {
    SMF_Reader plain;
    plain.open(path);
    SMF_ReaderTable t;
    t.connect(plain, "T");
    EXPECT_EQ(t.schema().getField(0).getTitle(), "Stored Title");
    EXPECT_EQ(t.schema().getField(1).getTitle(), "b");
  }
  SMF_IMemoryStream probe(bytes);
  SMF_HeaderReader file(probe), tableHeader(probe), column(probe);
  file.read(0);
  const int64_t tableAt = file.getNumber(kSmfFileFirstTableCode);
  tableHeader.read(tableAt);
  column.read(tableHeader.getNumber(kSmfColumnNext32Code));
  const std::string key = column.getString(kSmfColumnDecoderCode);
  SMF_OMemoryStream out;
  out.write(bytes.data(), bytes.size());
  // Column headers follow one another forwards: a first, then b, then a's link to b.
  const int64_t firstAt = out.tell();
  SMF_HeaderWriter first(out, SMF_GenerationKind::genA);
  first.addNumber(kSmfColumnTypeCode, kSmfTypeI32);
  first.addString(kSmfColumnNameCode, "a");
  first.addString(kSmfColumnDecoderCode, key);
  first.addString(kSmfColumnTitleCode, "Stored Title");
  first.addNumber(kSmfColumnTitleNameCode, 0x1F0F003);
  first.addNumber(kSmfColumnTagsChainCode, -1);
  first.addNumber(kSmfColumnNext32Code, -1);
  first.commit();
  const int64_t secondAt = out.tell();
  {
    SMF_HeaderWriter second(out, SMF_GenerationKind::genA);
    second.addNumber(kSmfColumnTypeCode, kSmfTypeI32);
    second.addString(kSmfColumnNameCode, "b");
    second.addString(kSmfColumnDecoderCode, key);
    second.addNumber(kSmfColumnTagsChainCode, -1);
    second.addNumber(kSmfColumnNext32Code, -1);
    second.commit();
  }
  first.addNumber(kSmfColumnNext32Code, static_cast<int32_t>(secondAt));
  first.update();
  bytes = out.bytes();
  // Patch number 130 of the table header: entries of 5 bytes, code ^ position, value ^ key.
  const uint32_t scramble = static_cast<uint32_t>(tableHeader.key());
  bool patched = false;
  for (size_t p = static_cast<size_t>(tableAt); p + 5 <= bytes.size() && !patched; p += 5) {
    const int code = bytes[p] ^ static_cast<uint8_t>(p & 0xFF);
    ASSERT_LT(code, 200);
    if (code != kSmfColumnNext32Code) continue;
    const uint32_t v = static_cast<uint32_t>(firstAt) ^ scramble;
    for (int i = 0; i < 4; ++i) bytes[p + 1 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    patched = true;
  }
  ASSERT_TRUE(patched);
  SMF_IMemoryStream in(bytes, "titles.fsi");
  SMF_Reader patchedReader;
  patchedReader.openStream(in);
  SMF_ReaderTable t;
  t.connect(patchedReader, "T");
  EXPECT_EQ(t.schema().getField(0).getTitle(), "Paths");
  EXPECT_EQ(t.schema().getField(1).getTitle(), "b");
  t.next();
  EXPECT_EQ(t.getI64(0), 5);
  EXPECT_EQ(t.getI64(1), 6);
}

// 7. "schema_file" names property columns shown on File: each a shadow of its link column.
class SmfReaderLaterSchemaFile : public SmfReaderLater {
 protected:
  void SetUp() override {
    SmfReaderLater::SetUp();
    AXO_Globals::lifecycle(true, nullptr, nullptr);
  }
  void TearDown() override { AXO_Globals::lifecycle(false, nullptr, nullptr); }
  void setSchemaFile(const char* literal) {
    AXO_Object value;
    AXO_Object_FromText(literal, value, false, false);
    AXO_Globals::set("schema_file", value);
  }
};

TEST_F(SmfReaderLaterSchemaFile, ShadowsFromTheGlobal) {
  QV_REQUIRE_LATER();
  const char* forms[] = {
      "{'Author': {'table': 'SI', 'field': 'Author'}, 'Company': {'table': 'DSI', 'field': 'Company'},"
      " 'Project': {'table': 'UDP', 'field': 'Project'}, 'Odd': {'table': 'XX', 'field': 'x'}, 'Name': {'table': 'SI', 'field': 'y'}}",
      "[('Author', {'table': 'SI', 'field': 'Author'}), ('Author', {'table': 'DSI', 'field': 'Other'}),"
      " ('Company', {'table': 'DSI', 'field': 'Company'}), ('Project', {'table': 'UDP', 'field': 'Project'})]",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    setSchemaFile(form);
    SMF_ReaderTable table;
    table.connect(reader, "File");
    const int before = table.getFieldCount();
    EXPECT_EQ(rdLaterTag(table, "Author", "FMode"), "'1:1'");
    EXPECT_EQ(rdLaterTag(table, "Author", "FTable"), "'FileSI'");
    EXPECT_EQ(rdLaterTag(table, "Author", "FShow"), "'Author'");
    EXPECT_EQ(rdLaterTag(table, "Author", "FKey"), "'Author'");
    EXPECT_EQ(table.schema().getField(table.getFieldIndex("Author")).getType(), kSmfTypeI32);
    EXPECT_EQ(rdLaterTag(table, "Company", "FTable"), "'FileDSI'");
    EXPECT_EQ(rdLaterTag(table, "Project", "FMode"), "'UDP'");
    EXPECT_EQ(rdLaterTag(table, "Project", "FTable"), "'FileUDP'");
    EXPECT_FALSE(table.hasField("Odd"));
    EXPECT_EQ(table.schema().getField(table.getFieldIndex("Name")).getType(), kSmfTypeString);
    table.next();
    EXPECT_EQ(rdLaterInt(table, "Author"), 1);
    EXPECT_EQ(rdLaterInt(table, "Project"), 1);
    // A second connect adds the same columns once.
    table.connect(reader, "File");
    EXPECT_EQ(table.getFieldCount(), before);
  }
}

TEST_F(SmfReaderLaterSchemaFile, MalformedItemsFailTheConnectCleanly) {
  QV_REQUIRE_LATER();
  const struct {
    const char* literal;
    const char* type;
  } cases[] = {
      {"{'Author': {'field': 'Author'}}", "KeyError"},
      {"{'Author': {'table': 'SI'}}", "KeyError"},
      {"[('Author',)]", "IndexError"},
      {"[7]", "TypeError"},
      {"{'Author': 5}", "TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    setSchemaFile(c.literal);
    SMF_ReaderTable table;
    XPK_Exception e = catchError([&] { table.connect(reader, "File"); });
    EXPECT_STREQ(e.getType(), c.type) << e.getShow();
    EXPECT_FALSE(table.isConnected());
    expectDatabaseError([&] { table.next(); }, "Not connected", "Runtime");
    // The other tables do not read the global.
    table.connect(reader, "Path");
    EXPECT_TRUE(table.isConnected());
  }
}

// 8. The cursor's end: seek to the row after the last stands past the end; beyond raises.
TEST_F(SmfReaderLater, SeekToTheEndAndBeyond) {
  QV_REQUIRE_LATER();
  SMF_ReaderTable table;
  for (const char* op : {"getBlockSize", "getZeroCount", "getBlockCount", "getLength"}) {
    SCOPED_TRACE(op);
    expectDatabaseError(
        [&] {
          if (op[3] == 'B' && op[8] == 'S') table.getBlockSize();
          else if (op[3] == 'Z') table.getZeroCount();
          else if (op[8] == 'C') table.getBlockCount();
          else table.getLength();
        },
        "Not connected", "Runtime");
  }
  table.connect(reader, "Numbers");
  EXPECT_EQ(table.getRowCount(), 10);
  EXPECT_GE(table.getBlockCount(), 1);
  EXPECT_GT(table.getLength(), 0);
  table.seek(10);
  EXPECT_EQ(rdLaterInt(table, "n"), 100);
  table.seek(11);
  EXPECT_EQ(table.getRowNumber(), 0);
  EXPECT_EQ(rdLaterInt(table, "n"), 0);
  EXPECT_EQ(rdLaterText(table, "s"), "");
  EXPECT_FALSE(table.more());
  expectDatabaseError([&] { table.seek(12); }, "Seek past end of table", "Runtime");
  expectDatabaseError([&] { table.seek(-1); }, "Seek past end of table", "Runtime");
  table.seek(4);
  EXPECT_EQ(rdLaterInt(table, "n"), 40);
  EXPECT_EQ(rdLaterText(table, "s"), "row4");
  // A reading loop: next first, then more.
  int rows = 0;
  for (table.top(), table.next(); table.more(); table.next()) ++rows;
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(table.getRowNumber(), 0);
}

// 9. A row object a caller holds keeps its values while the table moves on (rows are recycled
//    from the schema's pool only once nothing else holds them).
TEST_F(SmfReaderLater, HeldRowsKeepTheirValues) {
  QV_REQUIRE_LATER();
  SMF_ReaderTable table;
  table.connect(reader, "Numbers");
  std::vector<std::shared_ptr<SMF_RecordData>> held;
  for (int r = 1; r <= 10; ++r) {
    table.next();
    if (r % 3 == 0) held.push_back(table.shareRow());
  }
  table.seek(11);
  table.seek(2);
  table.top();
  ASSERT_EQ(held.size(), 3u);
  for (size_t i = 0; i < held.size(); ++i) {
    const int r = 3 * static_cast<int>(i + 1);
    EXPECT_EQ(held[i]->rowNumber(), r);
    EXPECT_EQ(static_cast<SMF_I32Field&>(held[i]->field(0)).value(), r * 10);
    EXPECT_EQ(static_cast<SMF_StringField&>(held[i]->field(1)).text(), "row" + std::to_string(r));
  }
  // Released rows are reused: reading on does not build a row object per row.
  const SMF_RecordData* first = &table.row();
  held.clear();
  for (int r = 1; r <= 10; ++r) {
    table.next();
    std::shared_ptr<SMF_RecordData> brief = table.shareRow();
    EXPECT_EQ(static_cast<SMF_I32Field&>(brief->field(0)).value(), r * 10);
  }
  int distinct = 0;
  std::vector<const SMF_RecordData*> seen{first};
  for (int r = 1; r <= 10; ++r) {
    table.seek(r);
    std::shared_ptr<SMF_RecordData> brief = table.shareRow();
    if (std::find(seen.begin(), seen.end(), brief.get()) == seen.end()) {
      seen.push_back(brief.get());
      ++distinct;
    }
  }
  EXPECT_LE(distinct, 2);
}

// 10. Row counts keep 64 bits (number 101 + number 102 * 2^31).
TEST_F(SmfReaderLater, RowCountsKeepSixtyFourBits) {
  const std::string path = dir.file("big.fsi");
  const int64_t rows = (int64_t{1} << 32) + 7;
  {
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(path);
    SMF_WriterTable t;
    t.addField(kSmfTypeI32, "n", {});
    t.connect(writer, "Big", 0, 0);
    t.recordEncoder()->presetRowCountForTesting(rows);
    writer.close();
  }
  SMF_Reader big;
  big.open(path);
  SMF_ReaderTable table;
  table.connect(big, "Big");
  EXPECT_EQ(table.getRowCount(), rows);
  EXPECT_TRUE(table.more());
}

}  // namespace
