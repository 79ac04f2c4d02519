// tests/xpl/axo/object/axo_laterforms_test.cpp — the later revision's SQL-literal forms, debug
// dumps, dictionary key marking and the small native makers.
#include <regex>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_unicode.h"

using namespace axotest;

namespace {

// Parses a literal, so nested test data can be written as one string.
AXO_Object Lit(const char* text) {
  AXO_Object v;
  AXO_Object_FromText(text, v, false, false);
  return v;
}

std::string Sql(const AXO_Object& v) {
  std::string out;
  AXO_Object_ToStringSQL(v, out);
  return out;
}

std::string Dump(const AXO_Object& v, size_t capacity = kAxoDumpBytes) {
  std::string out;
  AXO_Object_Dump(v, out, capacity);
  return out;
}

TEST(AxoLaterForms, SqlLiteralsOfEachType) {
  struct Case {
    AXO_Object value;
    // Strings and containers stand in single quotes with double-quoted strings inside; numbers and
    // None stay bare. Both kinds of quote inside a string become \x27 and \x22, so neither can end
    // the literal early. Bytes 0x01 and 0x0f turn into three octal digits, 0x10 passes unchanged,
    // and dictionary entries come out in key order.
    const char* sql;
  } cases[] = {
      {S("plain"), "'\"plain\"'"},
      {S("it's \"q\""), "'\"it\\x27s \\x22q\\x22\"'"},
      {S("a\nb\rc\td\\e"), "'\"a\\nb\\rc\\td\\\\e\"'"},
      {S(std::string("x\x01y\x0fz\x10", 6)), "'\"x\\001y\\017z\x10\"'"},
      {Lit("(1, 'a')"), "'(1, \"a\")'"},
      {Lit("[1, \"it's\", None]"), "'[1, \"it\\x27s\", Null]'"},
      {Lit("{'b': [2], 'a': 'x'}"), "'{\"a\": \"x\", \"b\": [2]}'"},
      {Lit("[]"), "'[]'"},
      {I(42), "42"},
      {None(), "Null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sql(c.value), c.sql) << Repr(c.value);
  // Beyond 16 levels: ValueError.
  AXO_Object deep = Lit("[1]");
  // "[1]" is one level and sixteen wrappings make 17, one more than allowed.
  for (int i = 0; i < 16; ++i) {
    AXO_List outer;
    outer.append(deep);
    deep = outer.getObject();
  }
  EXPECT_RAISES(Sql(deep), "ValueError", "call to repr() > 16 levels deep");
  EXPECT_RAISES(Sql(AXO_Object()), "RuntimeError", "Null object passed to AXO_Object_ToStringSQL");
}

TEST(AxoLaterForms, DebugDumps) {
  EXPECT_EQ(Dump(S("a\nb")), "(s\n-a\n-b\n)s\n");
  // For an integer the dump names only the type, not the value, whereas a string is written out,
  // one "-" line for each line of text.
  EXPECT_EQ(Dump(I(5)), "(k\n-IntType\n)k\n");
  EXPECT_EQ(Dump(Lit("[1, 'x']")), "(l\n(e\n(k\n-IntType\n)k\n)e\n(e\n(s\n-x\n)s\n)e\n)l\n");
  // The "password" entry is left out altogether, key and value; only "k" appears.
  EXPECT_EQ(Dump(Lit("{'password': 'p', 'k': 1}")), "(d\nAid 1\n(e\n(k\n(s\n-k\n)s\n)k\n(v\n(k\n-IntType\n)k\n)v\n)e\n)d\n");
  // A dictionary met twice is written once; the second time by its id.
  AXO_Object inner = Lit("{}");
  AXO_List both;
  both.append(inner);
  both.append(inner);
  EXPECT_EQ(Dump(both.getObject()), "(l\n(e\n(d\nAid 1\n)d\n)e\n(e\n(d\nAid 1\nAstatus duplicated\n)d\n)e\n)l\n");
  // A long list: budget 16 at depth 0, so 17 items and a status line.
  AXO_List many;
  for (int i = 0; i < 30; ++i) many.append(I(i));
  std::string text = Dump(many.getObject());
  // rfind with position 0 tests only the start of the text, so the status line must come before
  // the items.
  EXPECT_EQ(text.rfind("(l\nAstatus too many\n", 0), 0u);
  size_t items = 0;
  for (size_t at = text.find("(e\n"); at != std::string::npos; at = text.find("(e\n", at + 1)) ++items;
  EXPECT_EQ(items, 17u);
  // Too deep and too little room.
  AXO_Object nested = Lit("[]");
  for (int i = 0; i < 10; ++i) {
    AXO_List outer;
    outer.append(nested);
    nested = outer.getObject();
  }
  EXPECT_NE(Dump(nested).find("Astatus too deep\n)l\n"), std::string::npos);
  // With room for just 100 bytes the dictionary is still opened, numbered and closed, but its
  // entry gives way to the status line.
  EXPECT_EQ(Dump(Lit("{1: 2}"), 100), "(d\nAid 1\nAstatus too long\n)d\n");
}

TEST(AxoLaterForms, MarkedKeysComeFirstInTheDump) {
  AXO_Object d = Lit("{'a': 1, 'b': 2, 'c': 3}");
  AXO_DictType* dict = PyDict_SafeCast(d);
  AXO_Object r;
  // Marking depends on a stamp shared by the calls: a key found under a new stamp gets a higher
  // age than those marked before. The first mark here gives 129.
  AXO_Dict_AdvanceMarkStamp();
  dict->findMarked(r, S("c"));
  EXPECT_EQ(Repr(r), "3");
  std::string text = Dump(d);
  EXPECT_EQ(text.find("(e\n(k\nAa 129\n(s\n-c\n"), text.find("(e\n")) << text;  // c first
  // The same stamp keeps the age; a new one raises it.
  dict->findMarked(r, S("a"));
  AXO_Dict_AdvanceMarkStamp();
  dict->findMarked(r, S("b"));
  text = Dump(d);
  // "a" was marked under the same stamp as "c" and also has 129; "b" came after the advance, has
  // 130 and is listed ahead of both.
  EXPECT_LT(text.find("Aa 130\n(s\n-b"), text.find("Aa 129\n(s\n-"));
  // At 255 every flag is halved and the age starts again at 128.
  for (int i = 0; i < 125; ++i) {
    AXO_Dict_AdvanceMarkStamp();
    dict->findMarked(r, S("b"));
  }
  text = Dump(d);
  EXPECT_NE(text.find("Aa 128\n(s\n-b"), std::string::npos) << text;
  EXPECT_NE(text.find("Aa 64\n(s\n-"), std::string::npos) << text;
}

TEST(AxoLaterForms, NativeMakers) {
  AXO_Object list;
  // The 3 is room, not length: after two appends the list holds two items.
  AXO_List_New(list, 3);
  AXO_List_AppendString(list, "one");
  AXO_List_AppendEpaString(list, EPA_String("two"));
  EXPECT_EQ(Repr(list), "['one', 'two']");
  AXO_Object s;
  AXO_String_SetFromAnsi(s, "caf\xC3\xA9");  // the process code page is UTF-8
  EXPECT_EQ(Str(s), "caf\xC3\xA9");
  AXO_String_SetNewGuid(s);
  // Uppercase digits in groups of 8-4-4-4-12, without braces around them.
  EXPECT_TRUE(std::regex_match(Str(s), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(PyInt_SafeCast(I(7))->__int__(), 7);
  EXPECT_RAISES(PyInt_SafeCast(AXO_Object()), "RuntimeError", "Null object passed to PyInt_SafeCast");
  auto wrong = Catch([] { PyInt_SafeCast(S("x")); });
  EXPECT_EQ(wrong.type, "TypeError");
  EPA_Unicode u;
  u.setAnsiString("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(u.form(), EPA_UnicodeForm::utf16);
  // The length counts UTF-16 units, not bytes: the five UTF-8 bytes hold three characters.
  EXPECT_EQ(u.length(), 3);
}

}  // namespace
