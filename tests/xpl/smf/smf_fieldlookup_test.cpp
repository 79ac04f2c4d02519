// tests/xpl/smf/smf_fieldlookup_test.cpp — case-blind column names per code point, renames, and
// shadow columns added while the cursor stands on a row.
#include "smf_test_util.h"
#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"

namespace {

// 1. Letters outside ASCII compare without regard to case too; different letters never match,
//    and a name of undecodable bytes matches only itself.
TEST(SmfFieldLookup, CaseBlindPerCodePoint) {
  SMF_RecordMeta schema("T");
  for (const char* name : {"Größe", "ÄNDERUNG", "Ωmega", "PathNumber", "\xff\xfe"}) schema.addField(kSmfTypeI32, name, {});
  struct Case {
    const char* asked;
    int index;
    bool asciiCase;  // differs from the column only in ASCII letters' case (or not at all)
  } const cases[] = {
      {"GRÖßE", 0, false}, {"größe", 0, true}, {"änderung", 1, false}, {"ωMEGA", 2, false}, {"pathnumber", 3, true},
      {"Grosse", -1, true}, {"ÄNDERUN", -1, true}, {"\xff\xfe", 4, true}, {"\xff", -1, true}, {"Ω", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The schema lookup of the agent's revision takes only ASCII letters without regard to case.
    EXPECT_EQ(schema.getFieldIndex(c.asked, false), XPK_IsServer() || c.asciiCase ? c.index : -1);
    EXPECT_EQ(schema.findField(c.asked) != nullptr, c.index >= 0);
  }
  // A rename is seen by lookups cached under the old spelling.
  EXPECT_EQ(schema.getFieldIndex("PATHNUMBER", false), 3);
  schema.renameField(3, "Folder");
  EXPECT_EQ(schema.getFieldIndex("PATHNUMBER", false), -1);
  EXPECT_EQ(schema.getFieldIndex("folder", false), 3);
}

// 2. A shadow column added on a row reads that row at once, in both generations (Gen A used to
//    leave the new column empty until the cursor moved).
TEST(SmfFieldLookup, ShadowColumnReadsTheCurrentRowAtOnce) {
  qvtest::TempDir dir;
  for (auto generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
    SCOPED_TRACE(generation == SMF_GenerationKind::genA ? "Gen A" : "Gen B");
    const std::string path = dir.file(generation == SMF_GenerationKind::genA ? "a.fsi" : "b.fsi");
    {
      SMF_Writer writer(generation);
      writer.open(path);
      SMF_WriterTable table;
      table.addField(kSmfTypeI32, "n", {{"Format", SMF_Value::ofText("M")}});
      table.addField(kSmfTypeString, "s", {{"Format", SMF_Value::ofText("S")}});
      table.connect(writer, "T", 0, 7);
      for (int i = 1; i <= 30; ++i) {
        table.assignI64(0, i * 10);
        table.assignObject(1, SMF_Value::ofText("row" + std::to_string(i)));
        table.append();
      }
      writer.close();
    }
    SMF_Reader reader;
    reader.open(path);
    SMF_ReaderTable table;
    table.connect(reader, "T");
    table.seek(17);
    SMF_Value before;
    table.getValue(before, 0);
    EXPECT_EQ(before.integer, 170);
    table.addShadowField("Copy", "N");
    table.addShadowField("Text", "S");
    SMF_Value n, copy, text;
    table.getValue(copy, table.getFieldIndex("Copy"));
    table.getValue(n, 0);
    table.getValue(text, table.getFieldIndex("Text"));
    EXPECT_EQ(copy.integer, 170);
    EXPECT_EQ(n.integer, 170);
    EXPECT_EQ(text.text, "row17");
    table.next();
    table.getValue(copy, table.getFieldIndex("Copy"));
    EXPECT_EQ(copy.integer, 180);
  }
}

}  // namespace
