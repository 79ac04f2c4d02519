// tests/xpl/smf/smf_decodeonly_test.cpp — a Gen A table read for few columns: the chosen columns
// read as a whole decode reads them, row by row and after seeks, for every codec beside them; a
// seek passes over the rows before its target and reads the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_value.h"
#include "xpl/smf/smf_writer.h"

namespace {

constexpr int kRows = 1500;

//! One column per Gen A codec, values with runs, repeats and new dictionary entries, restart
//! points every 64 rows.
void writeEveryCodec(const std::string& path) {
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(path);
  SMF_WriterTable t;
  SMF_I32 plain(t, "i32plain", "", "");
  SMF_I32 dict(t, "i32dict", "", "XD");
  SMF_I32 runs(t, "i32runs", "", "R");
  SMF_I64 size(t, "size", "", "M");
  SMF_String file(t, "file", "", "F");
  SMF_String words(t, "words", "", "D");
  SMF_String text(t, "text", "", "Q");
  t.addField(kSmfTypeDate, "date", {{"Format", SMF_Value::ofText("D")}});
  t.addField(kSmfTypeDate, "date4", {{"Format", SMF_Value::ofText("")}});
  t.addField(kSmfTypeDateTime, "stamp", {{"Format", SMF_Value::ofText("D")}});
  t.addField(kSmfTypeFlag, "flags", {{"Format", SMF_Value::ofText("D")}});
  t.addField(kSmfTypeFlag, "flags4", {{"Format", SMF_Value::ofText("")}});
  SMF_Date date(t, "date"), date4(t, "date4");
  SMF_DateTime stamp(t, "stamp");
  SMF_Flag flags(t, "flags"), flags4(t, "flags4");
  for (const char* name : {"A", "B", "C"}) {
    flags.defineFlag(name, name);
    flags4.defineFlag(name, name);
  }
  t.connect(writer, "T", 0, 64);
  for (int i = 1; i <= kRows; ++i) {
    plain.set(i * 7);
    dict.set(i % 200 < 150 ? i % 5 : i);
    runs.set(i / 9);
    size.set(i % 3 == 0 ? (int64_t{1} << 33) + i : -i);
    const std::string fileName =
        i % 4 == 0 ? "name" + std::to_string(i) : "f" + std::to_string(i) + (i % 3 ? ".doc" : ".x" + std::to_string(i % 300));
    file.set(fileName.c_str());
    words.set((i % 7 == 0 ? "w" + std::to_string(i) : "w" + std::to_string(i % 3)).c_str());
    text.set(std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)).c_str());
    date.set(1 + i % 28, 1 + i / 200 % 12, 1990 + i / 500);
    date4.set(1 + i % 27, 1 + i % 12, 2000 + i % 30);
    stamp.setDate(1 + i / 50 % 28, 1 + i % 12, 2020);
    stamp.setTime(i % 24, i / 3 % 60, i % 60);
    flags.set(0, i % 2 == 0);
    flags.set(1, i / 30 % 2 == 0);
    flags4.set(2, i % 5 == 0);
    t.append();
  }
  writer.close();
}

std::string cell(SMF_ReaderTable& t, int column) {
  SMF_Value v;
  t.getString(column, v);
  return v.isList() ? SMF_ValueRepr(v) : SMF_ValueText(v);
}

TEST(SmfDecodeOnly, ChosenColumnsReadAsAWholeDecodeReadsThem) {
  qvtest::TempDir dir;
  const std::string path = dir.file("codecs.fsi");
  writeEveryCodec(path);
  SMF_Reader reader;
  reader.open(path);
  SMF_ReaderTable whole;
  whole.connect(reader, "T");
  const int columns = whole.getFieldCount();
  ASSERT_EQ(columns, 12);
  std::vector<std::vector<std::string>> want(kRows + 1);
  for (int r = 1; r <= kRows; ++r) {
    whole.next();
    for (int c = 0; c < columns; ++c) want[static_cast<size_t>(r)].push_back(cell(whole, c));
  }
  // Each column alone, and two of them, with every other codec passed over.
  std::vector<std::vector<int>> choices;
  for (int c = 0; c < columns; ++c) choices.push_back({c});
  choices.push_back({3, 9});
  for (const std::vector<int>& chosen : choices) {
    SMF_ReaderTable t;
    t.connect(reader, "T");
    t.decodeOnly(chosen);
    for (int r = 1; r <= kRows; ++r) {
      t.next();
      for (int c : chosen) ASSERT_EQ(cell(t, c), want[static_cast<size_t>(r)][static_cast<size_t>(c)]) << "row " << r << " column " << c;
    }
    for (int r : {700, 65, 64, 1499, 2, 1000}) {
      t.seek(r);
      for (int c : chosen) ASSERT_EQ(cell(t, c), want[static_cast<size_t>(r)][static_cast<size_t>(c)]) << "seek " << r << " column " << c;
    }
    // Every column again: the row in hand reads whole at once, and so do the next ones.
    t.decodeOnly({});
    for (int c = 0; c < columns; ++c) ASSERT_EQ(cell(t, c), want[1000][static_cast<size_t>(c)]) << "column " << c;
    t.next();
    for (int c = 0; c < columns; ++c) ASSERT_EQ(cell(t, c), want[1001][static_cast<size_t>(c)]) << "column " << c;
  }
  // Seeks pass over the rows before their target: every column of the target reads whole.
  SMF_ReaderTable t;
  t.connect(reader, "T");
  for (int r : {1200, 3, 63, 64, 65, 1500, 900, 901, 1}) {
    t.seek(r);
    for (int c = 0; c < columns; ++c) ASSERT_EQ(cell(t, c), want[static_cast<size_t>(r)][static_cast<size_t>(c)]) << "seek " << r << " column " << c;
  }
}

}  // namespace
