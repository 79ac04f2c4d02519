// tests/fsi/fsi_readertype_test.cpp — the script types "fsi.reader" and "fsi.reader.table".
#include "fsi/fsi_readertype.h"
#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {

//! A method of a script object by name, called with `args` and `keywords`.
AXO_Object fsiRtCall(const AXO_Object& target, const char* method, std::initializer_list<AXO_Object> items = {},
                     const AXO_Dictionary& keywords = AXO_Dictionary()) {
  AXO_Object bound;
  target->__getattr__(bound, Str(method), 0);
  AXO_Tuple args;
  for (const auto& item : items) args.append(item);
  AXO_Object result;
  bound->__call__(result, args, keywords);
  return result;
}

AXO_Object fsiRtReader(const std::string& scan) {
  AXO_Object lua = ReferenceLua();
  LuaSet(lua, "options", NewDict());
  AXO_Tuple args;
  args.append(SourceFor(scan));
  args.append(lua);
  AXO_Object reader;
  FSI_ReaderType_Create(reader, args, AXO_Dictionary());
  return reader;
}

AXO_Dictionary fsiRtBatch(int64_t n) {
  AXO_Dictionary k;
  k.set("batch", Int(n));
  return k;
}

}  // namespace

// Records one at a time and in batches; pump without a batch does not move; the end of the table.
TEST(FsiReaderType, PumpSeekAndNext) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  AXO_Object reader = fsiRtReader(scan);
  AXO_Object table = fsiRtCall(reader, "table", {Str("Path")});
  AXO_Object header = fsiRtCall(table, "get_header");
  ASSERT_GT(header->__len__(), 0);
  fsiRtCall(table, "seek", {Int(1)});
  const std::string first = Repr(fsiRtCall(table, "pump"));
  EXPECT_EQ(Repr(fsiRtCall(table, "pump")), first);  // twice: the same record
  EXPECT_EQ(Repr(fsiRtCall(table, "record_as_list")), first);
  EXPECT_EQ(Repr(fsiRtCall(table, "record_as_dict")).front(), '{');
  // batch 2 reads rows 1 and 2 and leaves the cursor on row 3.
  AXO_Object two = fsiRtCall(table, "pump", {}, fsiRtBatch(2));
  ASSERT_EQ(two->__len__(), 2);
  AXO_Object item;
  two->__getitem__(item, Int(0));
  EXPECT_EQ(Repr(item), first);
  fsiRtCall(table, "next");
  AXO_Object row4 = fsiRtCall(table, "pump");
  fsiRtCall(table, "seek", {Int(4)});
  EXPECT_EQ(Repr(fsiRtCall(table, "pump")), Repr(row4));
  // The last row: batch 2 gives one record; then every remaining one (none), 0 gives none.
  AXO_Object paths;
  AXO_Tuple countArgs;
  FSI_ReaderTable& t = static_cast<FSI_ReaderTableType*>(table.get())->table();
  const int64_t rows = t.getRowCount();
  fsiRtCall(table, "seek", {Int(rows)});
  EXPECT_EQ(fsiRtCall(table, "pump", {}, fsiRtBatch(2))->__len__(), 1);
  EXPECT_EQ(fsiRtCall(table, "pump", {}, fsiRtBatch(-1))->__len__(), 0);
  fsiRtCall(table, "seek", {Int(rows - 2)});
  EXPECT_EQ(fsiRtCall(table, "pump", {}, fsiRtBatch(0))->__len__(), 0);
  EXPECT_EQ(fsiRtCall(table, "pump", {}, fsiRtBatch(-1))->__len__(), 3);
  // Seeking past the end, arguments, unknown tables.
  EXPECT_NE(MessageOf(Raised([&] { fsiRtCall(table, "seek", {Int(rows + 1)}); })).find("Seek past end of table"), std::string::npos);
  EXPECT_STREQ(Raised([&] { fsiRtCall(reader, "close"); }).getType(), "TypeError");
  EXPECT_EQ(MessageOf(Raised([&] { fsiRtCall(reader, "table", {Str("Nothing")}); })), "No physical or logical table named Nothing");
  AXO_Object names = fsiRtCall(reader, "tables");
  EXPECT_NE(Repr(names).find("'File'"), std::string::npos);
}

// A table keeps its reader: dropping the reader object first leaves the table readable.
TEST(FsiReaderType, TableOutlivesItsReader) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  AXO_Object table;
  std::string expected;
  {
    AXO_Object reader = fsiRtReader(scan);
    table = fsiRtCall(reader, "table", {Str("File")});
    fsiRtCall(table, "get_header");
    fsiRtCall(table, "seek", {Int(1)});
    expected = Repr(fsiRtCall(table, "pump"));
  }
  fsiRtCall(table, "seek", {Int(1)});
  EXPECT_EQ(Repr(fsiRtCall(table, "pump", {}, fsiRtBatch(1))), "[" + expected + "]");
  // close with any text closes the file; tables then lists nothing.
  AXO_Object reader = fsiRtReader(scan);
  fsiRtCall(reader, "close", {Str("x")});
  EXPECT_EQ(Repr(fsiRtCall(reader, "tables")), "[]");
}
