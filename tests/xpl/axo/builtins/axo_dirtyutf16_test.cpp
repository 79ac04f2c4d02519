// tests/xpl/axo/builtins/axo_dirtyutf16_test.cpp — dirty UTF-16 values: the ELF hash (against
// Python), lone surrogates, the byte-wise compare, str, and a file whose name holds byte 0xFF
// listed, opened and renamed through its dirty value.
#include <filesystem>
#include <fstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/object/axo_dirtyutf16.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/xpk/xpk_edition.h"

using namespace axotest;

namespace {

AXO_Object dirtyOf(const std::u16string& units) {
  AXO_Object v;
  AXO_DirtyUTF16_Create(v, units.c_str());
  return v;
}

AXO_DirtyUTF16* asDirty(const AXO_Object& v) { return static_cast<AXO_DirtyUTF16*>(v.get()); }

TEST(DirtyUTF16, TheHashIsTheElfHashOverUnits) {
  const char* python =
      "/usr/bin/python3 -c \"\n"
      "def elf(units):\n"
      "    h = 0\n"
      "    for u in units:\n"
      "        h = ((h << 4) + u) & 0xFFFFFFFF\n"
      "        g = h & 0xF0000000\n"
      "        if g: h ^= g >> 24\n"
      "        h &= ~g & 0xFFFFFFFF\n"
      "    return h\n"
      "for t in ['', 'a', 'scan.fsi', 'x' * 40]:\n"
      "    print(elf([ord(c) for c in t]))\n"
      "print(elf([0x41, 0xD800, 0x42]))\n"
      "\"";
  std::istringstream expected(qvtest::runOracle(python));
  for (const std::u16string& text : {std::u16string(), std::u16string(u"a"), std::u16string(u"scan.fsi"),
                                     std::u16string(40, u'x'), std::u16string{0x41, 0xD800, 0x42}}) {
    uint32_t want = 0;
    expected >> want;
    EXPECT_EQ(asDirty(dirtyOf(text))->hash(), want);
    EXPECT_EQ(dirtyOf(text)->__hash__(), want);
  }
}

TEST(DirtyUTF16, ALoneSurrogateSurvivesAndStrShowsTheEscape) {
  const std::u16string units{u'a', 0xD800, u'b'};
  AXO_Object v = dirtyOf(units);
  EXPECT_EQ(std::u16string(asDirty(v)->text()), units);
  EXPECT_EQ(asDirty(v)->length(), 3);
  AXO_Object copy;
  AXO_Object_Copy(v, copy);
  EXPECT_EQ(copy.get(), v.get());  // immutable: the copy is the value
  EXPECT_EQ(v->__cmp__(dirtyOf(units)), 0);
  // The sanitising escape: the marker U+10FFF0, then '4' and the surrogate's four digits.
  EXPECT_EQ(Str(v), "a\xF4\x8F\xBF\xB0" "4D800b");
  EXPECT_EQ(Repr(L({v}).getObject()).find("\"a"), 1u);  // quoted as an item of a container
}

TEST(DirtyUTF16, CompareGoesByStoredBytesNotCodePoints) {
  struct Case {
    std::u16string a, b;
    int32_t want;
  } cases[] = {
      {{0x0141}, {0x0241}, -1},      // only the high byte differs
      {{0x0142}, {0x0241}, 1},       // the low byte comes first: 0x42 > 0x41
      {{u'a', u'b'}, {u'a'}, 1},     // the shorter one's terminator is smaller
      {{u'a'}, {u'a', u'b'}, -1},
      {{u'x', 0xDC80}, {u'x', 0xDC80}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dirtyOf(c.a)->__cmp__(dirtyOf(c.b)), c.want);
  EXPECT_RAISES(dirtyOf(u"a")->__cmp__(S("a")), "ValueError", "Unable to perform a string compare");
}

TEST(DirtyUTF16, FileNameBytesComeBackUnchanged) {
  const std::string bytes = std::string("caf\xc3\xa9-") + "\xff\x80" + "x";
  AXO_Object v;
  AXO_DirtyUTF16_FromFileName(v, bytes);
  EXPECT_EQ(asDirty(v)->text()[4], u'-');
  EXPECT_EQ(asDirty(v)->text()[3], char16_t{0xE9});      // clean UTF-8 decoded
  EXPECT_EQ(asDirty(v)->text()[5], char16_t{0xDCFF});    // each other byte as U+DC00 + b
  EXPECT_EQ(asDirty(v)->fileName(), bytes);
  std::string out;
  AXO_PathToUnicode(out, v);
  EXPECT_EQ(out, bytes);
  // One join rule for strings and dirty values alike.
  AXO_PathToUnicode(out, L({S("/tmp/"), v}).getObject());
  EXPECT_EQ(out, "/tmp/" + bytes);
  EXPECT_FALSE(AXO_FileName_IsClean(bytes));
  EXPECT_TRUE(AXO_FileName_IsClean("caf\xc3\xa9"));
}

TEST(DirtyUTF16, AByteFfNameIsListedOpenedAndRenamed) {
  QV_REQUIRE_LATER();
  qvtest::TempDir dir;
  const std::string name = std::string("report\xff.txt");
  std::ofstream(dir.file(name), std::ios::binary) << "contents";
  AXO_Object listing;
  Raised listed_ = Catch([&] { AXO_Builtin_fs(listing, T({S("ls_files"), S(dir.path() + "/*")}), AXO_Dictionary()); });
  ASSERT_FALSE(listed_.raised) << listed_.type << ": " << listed_.text;
  ASSERT_EQ(listing->__len__(), 1);
  AXO_Object entry, listed;
  listing->__getitem__(entry, I(0));  // the (name, size, time) tuple
  entry->__getitem__(listed, I(0));
  ASSERT_TRUE(listed.is(kAxoDirtyUTF16Type)) << Repr(entry);
  EXPECT_EQ(asDirty(listed)->fileName(), name);

  AXO_Object file, text;
  Raised opened = Catch([&] {
    AXO_Builtin_open_later(file, T({L({S(dir.path()), listed}).getObject()}), AXO_Dictionary());
    text = Call(file, "read", {I(8)});
    Call(file, "close");
  });
  ASSERT_FALSE(opened.raised) << opened.type << ": " << opened.text;
  EXPECT_EQ(Str(text), "contents");

  AXO_Object none;
  Raised renamed = Catch([&] {
    AXO_Builtin_fs(none, T({S("rename"), L({S(dir.path()), listed}).getObject(), S(dir.file("plain.txt"))}), AXO_Dictionary());
  });
  ASSERT_FALSE(renamed.raised) << renamed.type << ": " << renamed.text;
  EXPECT_FALSE(std::filesystem::exists(dir.file(name)));
  EXPECT_TRUE(std::filesystem::exists(dir.file("plain.txt")));
}

}  // namespace
