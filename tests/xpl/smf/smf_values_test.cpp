// tests/xpl/smf/smf_values_test.cpp — what String values show (masks against Python's hashlib and
// base64, Fixed, the API hook), column lookup by name in the user's locale, and the generic
// operations of the typed handles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/smf/smf_test_util.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"

namespace {

// The rule written once more, independently, over Python's own SHA-1 and Base64.
constexpr const char* kSmfValuesMaskOracle = R"PY(
import base64, hashlib, sys
def h8(b):
    return base64.b64encode(hashlib.sha1(b).digest()).decode().replace('/', '-')[:8]
def mask(t, file_name):
    stem, ext = t, None
    if file_name and b'.' in t:
        k = t.rindex(b'.')
        stem, ext = t[:k], t[k + 1:]
    s = stem.decode('utf-8')
    out = ''
    if len(s) > 0: out += s[0]
    if len(s) > 2: out += '_' + h8(stem) + '_'
    if len(s) > 1: out += s[-1]
    if ext is not None:
        e = ext.decode('utf-8')
        out += '.' + (e if len(e) <= 16 else e[:16] + '__' + h8(ext[16:]))
    return out.encode('utf-8')
for arg in sys.argv[1:]:
    kind, text = arg.split(':')
    sys.stdout.write(mask(bytes.fromhex(text), kind == 'F').hex() + '\n')
)PY";

// The oracle prints each mask as hex, so UTF-8 text passes through its output unchanged. hexBytes
// skips characters that are not hex digits, and an empty line gives an empty string; "612e" gives
// "a.".
std::string smfValuesFromHex(const std::string& hex) {
  std::string out;
  for (uint8_t b : smftest::hexBytes(hex)) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SmfStringMask, MatchesPythonHashlibAndBase64) {
  // Lengths count characters, not bytes: "äöü" is six bytes but three characters, so it gets a
  // digest between its first and last one. A stem of two, as in "ab.txt", has none and comes out
  // unchanged. The 20-letter extension keeps its first 16 letters, then "__" and a digest of
  // "qrst".
  struct Case {
    const char* text;
    bool fileName;
  } cases[] = {
      {"a.txt", true},  {"ab.txt", true},   {"report.txt", true}, {"abc", true},  {".profile", true},
      {"x.abcdefghijklmnopqrst", true},     {"größenbericht.doc", true},          {"äöü", true},
      {"日本語のファイル名.テキスト", true}, {"x.y.z", false},     {"x.y.z", true}, {"", true},
      {"a", false},     {"report.txt", false}, {"dir/with/slash/and_more", false},
      {"name.extensionwithmorethan16ä", true},
  };
  // The script travels as hex because it holds quotes and newlines that would clash with the
  // shell's double quotes and Python's single ones.
  std::string command = std::string(QV_PYTHON) + " -c \"exec(bytes.fromhex('" + qvtest::hexOf(kSmfValuesMaskOracle) + "').decode())\"";
  // Hex contains neither a space nor a colon, so each case stays one shell word and splits into
  // exactly two parts. The empty name still yields the argument "F:" and thus its own output line.
  for (const Case& c : cases) command += std::string(" ") + (c.fileName ? "F:" : "P:") + qvtest::hexOf(c.text);
  const std::string oracle = qvtest::runOracle(command);
  std::vector<std::string> want;
  // Every line must end in a newline, the last one too, since the next starts at end + 1. An empty
  // mask has end equal to at and still adds an entry, which keeps want in step with cases.
  for (size_t at = 0; at < oracle.size();) {
    const size_t end = oracle.find('\n', at);
    want.push_back(smfValuesFromHex(oracle.substr(at, end - at)));
    at = end + 1;
  }
  // Stops here on a mismatch, because the loop below indexes want by case number.
  ASSERT_EQ(want.size(), std::size(cases));
  EPA_StringDigest digest;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    std::string got;
    SMF_MaskName(cases[i].text, cases[i].fileName, digest, got);
    EXPECT_EQ(got, want[i]);
  }
  // The examples of the rule, spelled out.
  std::string got;
  SMF_MaskName("a.txt", true, digest, got);
  EXPECT_EQ(got, "a.txt");
  // The last dot is at position 0, so the stem is empty and adds nothing; "profile" has 7
  // characters, within the 16 that are kept.
  SMF_MaskName(".profile", true, digest, got);
  EXPECT_EQ(got, ".profile");
  SMF_MaskName("report.txt", true, digest, got);
  // The mask is "r_", eight digest characters at positions 2 to 9, then "_t" and the extension,
  // hence the offset 10 below.
  EXPECT_EQ(got.substr(0, 2), "r_");
  EXPECT_EQ(got.substr(10), "_t.txt");
  EXPECT_EQ(got.find('/'), std::string::npos);
}

TEST(SmfStringMask, ColumnsShowTheirTransform) {
  SMF_Record table;
  table.addField(kSmfTypeString, "f", {{"Transform", SMF_Value::ofText("FileName")}});
  table.addField(kSmfTypeString, "p", {{"Transform", SMF_Value::ofText("PathName")}});
  table.addField(kSmfTypeString, "x", {{"Transform", SMF_Value::ofText("Fixed")}, {"Fixed", SMF_Value::ofText("[hidden]")}});
  table.addField(kSmfTypeString, "a", {{"API", SMF_Value::ofText("k")}});
  table.addField(kSmfTypeString, "m", {{"API", SMF_Value::ofText("k")}, {"Transform", SMF_Value::ofText("FileName")}});
  // All five columns hold the same text, so any difference in what they show comes from their tags
  // alone.
  for (int i = 0; i < 5; ++i) table.row().field(i).assignUTF8("report.txt");
  EPA_StringDigest digest;
  std::string file, path;
  SMF_MaskName("report.txt", true, digest, file);
  // As a path the dot is not special: the digest covers all of "report.txt" and the mask ends in
  // "_t", without ".txt".
  SMF_MaskName("report.txt", false, digest, path);
  SMF_Value v;
  table.getString(0, v);
  EXPECT_EQ(v.text, file);
  table.getString(1, v);
  EXPECT_EQ(v.text, path);
  table.getString(2, v);
  EXPECT_EQ(v.text, "[hidden]");
  // Without a script context there is no "api": the column reads as if it had no API object,
  // so a masked one stays masked.
  table.getString(3, v);
  EXPECT_EQ(v.text, "report.txt");
  table.getString(4, v);
  EXPECT_EQ(v.text, file);
}

// The server compares column names as Unicode text without regard to case in the user's
// locale; the agent's revision takes only ASCII letters so. The locale is the process's, read
// once, so the check runs in a child started under de_DE.UTF-8.
TEST(SmfFieldLookup, DISABLED_LocaleChild) {
  SMF_RecordMeta schema("T");
  schema.addField(kSmfTypeString, "ärger", {});
  schema.addField(kSmfTypeString, "Size", {});
  EXPECT_EQ(schema.getFieldIndex("SIZE", false), 1);
  EXPECT_EQ(schema.getFieldIndex("ÄRGER", false), XPK_IsServer() ? 0 : -1);
  EXPECT_EQ(schema.getFieldIndex("ÄRGER", false), XPK_IsServer() ? 0 : -1);  // cached
  // One letter more than the column name: a column that is only a prefix of the requested name
  // must not match.
  EXPECT_EQ(schema.getFieldIndex("ärgern", false), -1);
}

TEST(SmfFieldLookup, LocaleAwareOnTheServerOnly) {
  // Uses this process's pid, because /proc/self would resolve to the readlink process itself.
  const std::string self = qvtest::runOracle("readlink /proc/" + std::to_string(getpid()) + "/exe");
  // Drops the newline that readlink prints, which would otherwise end up inside the quoted path.
  // LC_ALL overrides any other locale setting inherited from the environment.
  const std::string command = "LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 '" + self.substr(0, self.size() - 1) +
                              "' --gtest_also_run_disabled_tests --gtest_filter=SmfFieldLookup.DISABLED_LocaleChild"
                              " --gtest_brief=1 2>&1";
  std::string out;
  try {
    out = qvtest::runOracle(command);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_NE(out.find("PASSED"), std::string::npos) << out;
}

TEST(SmfHandles, GenericOperations) {
  qvtest::TempDir dir;
  SMF_Writer writer(SMF_GenerationKind::genA);
  writer.open(dir.file("h.fsi"));
  SMF_WriterTable table;
  // Constructing a handle on the table adds its column, so the declaration order fixes the
  // indexes: Name 0, Size 1, Count 2.
  SMF_String name(table, "Name", "Full Name", "S");
  SMF_I64 size(table, "Size", nullptr, "M");
  SMF_I32 count(table, "Count", "", "M");
  EXPECT_EQ(table.schema().getField(0).getTitle(), "Full Name");
  // A null title and an empty one both fall back to the column name.
  EXPECT_EQ(table.schema().getField(1).getTitle(), "Size");
  EXPECT_EQ(table.schema().getField(2).getTitle(), "Count");
  EXPECT_EQ(SMF_ValueRepr(*SMF_FindTag(table.schema().getField(1).tags(), "Format")), "'M'");
  name.setTag("Note", SMF_Value::ofText("kept"));
  table.connect(writer, "T", 0, 0);

  name.assignUTF8("plain");
  EXPECT_EQ(name.get(), "plain");
  name.assignAnsi("caf\xC3\xA9");
  EXPECT_EQ(name.get(), "caf\xC3\xA9");
  name.assignUnicode(u"\u65e5\u672c");
  EXPECT_EQ(name.get(), "\xE6\x97\xA5\xE6\x9C\xAC");
  name.assignUTF8(nullptr);
  EXPECT_EQ(name.get(), "");
  // Parsing takes the sign, reads the digits as decimal despite the leading zeros (octal would
  // give -34), and stops at the "x".
  count.assignUTF8("-0042x");
  EXPECT_EQ(count.get(), -42);
  count.asObject(SMF_Value::ofInt(7));
  EXPECT_EQ(count.get(), 7);
  // 2^40 does not fit in 32 bits, so a value cut short on the way to the file would show up below.
  size.asObject(SMF_Value::ofInt(int64_t{1} << 40));
  name.asObject(SMF_Value::ofText("object"));
  // Only the values set last go into the row: "object", 2^40 and 7.
  table.append();
  writer.close();

  SMF_Reader reader;
  reader.open(dir.file("h.fsi"));
  SMF_ReaderTable back;
  back.connect(reader, "T");
  {
    // The title is stored in the column header (the scan-file reader shows it).
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(dir.file("h.fsi").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // c is an int so that a 0xFF byte is not mistaken for EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    SMF_IMemoryStream in(bytes);
    SMF_HeaderReader header(in);
    header.read(0);
    // Each step takes its position from the header read just before, so these reads cannot be
    // reordered.
    header.read(header.getNumber(106));
    header.read(header.getNumber(130));
    EXPECT_EQ(header.getString(220), "Name");
    EXPECT_EQ(header.getString(222), "Full Name");
  }
  EXPECT_EQ(SMF_ValueRepr(*SMF_FindTag(back.schema().getField(0).tags(), "Note")), "'kept'");
  // The single appended row is number 1.
  back.seek(1);
  EXPECT_EQ(back.getI64(1), int64_t{1} << 40);
  EXPECT_EQ(back.getI64(2), 7);
  SMF_Value v;
  back.getValue(v, 0);
  EXPECT_EQ(v.text, "object");

  // A script-set "Default" of the wrong kind is a clear error, not an assertion.
  XPK_Exception e = smftest::catchError([&] { count.setTag("Default", SMF_Value::ofText("5")); });
  EXPECT_STREQ(e.getType(), "TypeError");

  // A default-constructed handle belongs to no table, and each operation below must raise the same
  // error instead of reaching for a row.
  SMF_String loose;
  for (auto op : std::vector<std::function<void()>>{[&] { loose.assignUTF8("x"); }, [&] { loose.assignAnsi("x"); },
                                                    [&] { loose.assignUnicode(u"x"); }, [&] { loose.asObject(SMF_Value::ofText("x")); },
                                                    [&] { loose.setTag("k", SMF_Value::ofInt(1)); }})
    smftest::expectDatabaseError(op, "Field is not connected to a table");
}

}  // namespace
