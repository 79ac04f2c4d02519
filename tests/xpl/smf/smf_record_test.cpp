// tests/xpl/smf/smf_record_test.cpp — schemas, rows, values and handles.
#include "xpl/smf/smf_record.h"

#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_edition.h"

using smftest::expectDatabaseError;

namespace {

// A record that reports itself as a writer. The Handles test needs it because connecting a handle
// to a missing column creates the column on a writer, while on a plain SMF_Record the handle just
// stays unbound.
class WriterRecord : public SMF_Record {
 public:
  bool isWriter() const override { return true; }
};

// 1.x Column limits per edition.
TEST(SmfRecord, ColumnLimits) {
  SMF_RecordMeta schema("T");
  // The loop fills the schema exactly to the limit, so the next addField is the first one refused:
  // the 129th column on the server, the 257th elsewhere.
  const int limit = XPK_IsServer() ? 128 : 256;
  for (int i = 0; i < limit; ++i) schema.addField(kSmfTypeI32, "c" + std::to_string(i), {});
  expectDatabaseError([&] { schema.addField(kSmfTypeI32, "over", {}); },
                      XPK_IsServer() ? "Too many fields" : "A table cannot have more than 256 fields", "Runtime");
}

// 1.2 Lookup ignores case; a miss raises with the field and table names.
TEST(SmfRecord, FieldLookup) {
  SMF_Record record("Files");
  record.addField(kSmfTypeString, "PathNumber", {});
  record.addField(kSmfTypeI64, "Size", {});
  EXPECT_EQ(record.getFieldIndex("size"), 1);
  // The same lookup is made twice on purpose: a repeated search for a name must give the same
  // index as the first.
  EXPECT_EQ(record.getFieldIndex("size"), 1);
  EXPECT_FALSE(record.hasField("Owner"));
  XPK_Exception e = smftest::catchError([&] { record.getFieldIndex("Owner"); });
  EXPECT_STREQ(e.getType(), "DatabaseError");
  EXPECT_EQ(e.describe(), "Owner is not a property on Files objects.");
  if (!XPK_IsServer()) {
    ASSERT_NE(e.findString("html_help"), nullptr);
    // The column was added as PathNumber but the help text lists it as Path, so the names shown
    // there are not the raw column names.
    EXPECT_STREQ(e.findString("html_help"),
                 "<p><b>Owner</b> is not a field in the <b>Files</b> table.</p><p>Supported fields include Path, Size.</p>");
  }
  // Two columns take the indexes 0 and 1, so 2 is the first one out of range.
  expectDatabaseError([&] { record.schema().getField(2); }, "Field index out of range", "Runtime");
}

// 2.x Values, defaults and row access.
TEST(SmfRecord, ValuesAndDefaults) {
  SMF_Record record("T");
  // This has to come before the first addField: the same call succeeds further down, once the
  // record has columns.
  expectDatabaseError([&] { record.clearValues(); }, "Not connected", "Runtime");
  // The four columns cover the sources of a starting value: an integer Default, no tag at all (0),
  // a text under AXODefault, and a Fixed transform.
  record.addField(kSmfTypeI32, "A", {{"Default", SMF_Value::ofInt(5)}});
  record.addField(kSmfTypeI64, "B", {});
  record.addField(kSmfTypeString, "C", {{"AXODefault", SMF_Value::ofText("none")}});
  record.addField(kSmfTypeI32, "F", {{"Transform", SMF_Value::ofText("Fixed")}, {"Fixed", SMF_Value::ofInt(7)}});
  EXPECT_EQ(record.row().rowNumber(), 0);
  record.clearValues();
  EXPECT_EQ(record.getI64(0), 5);
  EXPECT_EQ(record.getI64(1), 0);
  SMF_Value text;
  record.getString(2, text);
  EXPECT_EQ(text, SMF_Value::ofText("none"));
  // Text put into an integer column is read as a sign and digits up to the first other character,
  // so "-0042x" gives -42. Text without leading digits, such as "abc", gives 0.
  record.row().field(0).assignUTF8("-0042x");
  EXPECT_EQ(record.getI64(0), -42);
  record.row().field(0).assignUTF8("abc");
  EXPECT_EQ(record.getI64(0), 0);
  // 2^40 does not fit in 32 bits, so this fails if the I64 column is narrowed anywhere on the way.
  record.assignI64(1, int64_t{1} << 40);
  EXPECT_EQ(record.getI64(1), int64_t{1} << 40);
  record.assignI64(3, 99);
  EXPECT_EQ(record.getI64(3), 7);  // Fixed answers the fixed value whatever is stored
  expectDatabaseError([&] { record.getString(4, text); }, "Field index not in valid range", "Runtime");
  // Unlike assignUTF8, assignObject does not parse: a text value for an I32 column is an assertion
  // failure.
  EXPECT_STREQ(smftest::catchError([&] { record.assignObject(0, SMF_Value::ofText("x")); }).getType(), "AssertionError");
  int y, mo, d, h, mi, se;
  EXPECT_STREQ(smftest::catchError([&] { record.row().field(0).asYMDHMS(y, mo, d, h, mi, se); }).getType(), "RuntimeError");
}

// 2.2 Rows count from 1 as they are appended.
TEST(SmfRecord, AppendNumbersRows) {
  SMF_Record record("T");
  record.addField(kSmfTypeI32, "A", {});
  // The same row object is appended three times. Appending stamps the row with its number, so
  // afterwards it carries 3, the count the schema also keeps.
  for (int i = 0; i < 3; ++i) record.schema().appendRow(record.row());
  EXPECT_EQ(record.row().rowNumber(), 3);
  EXPECT_EQ(record.schema().rowsAppended(), 3);
}

// 3.x Handles.
TEST(SmfRecord, Handles) {
  SMF_Record reader("T");
  reader.addField(kSmfTypeString2, "Name", {});
  reader.addField(kSmfTypeI32, "Count", {});
  SMF_String name(reader, "NAME");
  ASSERT_TRUE(name.isBound());
  name.set("x.txt");
  EXPECT_EQ(name.get(), "x.txt");
  // On a reader a missing column is no error while binding. The handle stays unbound and the error
  // comes at the first get().
  SMF_I32 missing(reader, "Nope");
  EXPECT_FALSE(missing.isBound());
  expectDatabaseError([&] { missing.get(); }, "Field is not connected to a table");
  // A column that exists with another type is refused at once, in the constructor, so a handle
  // cannot be bound to the wrong width.
  XPK_Exception e = smftest::catchError([&] { SMF_I64 wrong(reader, "Count"); });
  EXPECT_STREQ(e.getType(), "DatabaseError");
  EXPECT_EQ(e.describe(), "Incorrect field type, expecting I64, actual I32");

  WriterRecord writer;
  SMF_I32 size;
  // The writer has no columns yet, so connect adds an I32 column named Size and stores the third
  // argument as its Format tag.
  size.connect(writer, "Size", "R");
  ASSERT_TRUE(size.isBound());
  size.set(12);
  EXPECT_EQ(size.get(), 12);
  const SMF_Value* format = SMF_FindTag(writer.schema().getField(0).tags(), "Format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->text, "R");
  // A generic handle has no type of its own, so there is nothing to create a column from.
  SMF_FieldHandle generic;
  expectDatabaseError([&] { generic.connect(writer, "G", "S"); }, "Cannot use generic fields to create a table", "Runtime");
}

// 3.2 Descriptions name the type.
TEST(SmfRecord, Describe) {
  SMF_FieldMeta time(kSmfTypeTime, "T", {{"Format", SMF_Value::ofText("S")}});
  const SMF_Tags described = time.describe();
  EXPECT_EQ(*SMF_FindTag(described, "type"), SMF_Value::ofText("Time"));
  EXPECT_EQ(*SMF_FindTag(described, "name"), SMF_Value::ofText("T"));
  EXPECT_STREQ(SMF_TypeName(kSmfTypeString2), "String");
  // The constructor accepts the unknown type code 42; the error is raised when describe() has to
  // name it.
  SMF_FieldMeta bad(42, "X", {});
  EXPECT_STREQ(smftest::catchError([&] { bad.describe(); }).getType(), "SystemError");
}

}  // namespace
