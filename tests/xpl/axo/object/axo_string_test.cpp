// tests/xpl/axo/object/axo_string_test.cpp — strings: slots, both repr syntaxes, methods, translation,
// and secrets.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_secret.h"

using namespace axotest;

namespace {

// Builds a string, marks it triquoted through the cast (which needs S to have made a real string
// object), and writes its repr into a sink whose single-triquote flag the caller picks. Both
// switches are therefore set independently of each other.
std::string ReprTri(const char* text, bool singleTriquote) {
  AXO_Object s = S(text);
  static_cast<AXO_StringType*>(s.get())->setTriquote(true);
  AXO_TextSink out;
  out.setFlag(AXO_TextSink::kFlagSingleTriquote, singleTriquote);
  s->writeRepr(out);
  return out.text();
}

// Copies a list of strings out into plain std::string values so that a whole split result can be
// compared with one vector. Each turn uses a fresh s, so nothing from the previous item can carry
// over.
std::vector<std::string> Pieces(const AXO_Object& list) {
  std::vector<std::string> out;
  for (int i = 0; i < AXO_List_Size(list); ++i) {
    std::string s;
    AXO_List_GetString(list, i, s);
    out.push_back(s);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(AxoString, ArithmeticAndComparison) {
  AXO_Object r;
  S("ab")->__add__(r, I(5));
  EXPECT_EQ(Str(r), "ab5");
  S("ab")->__mul__(r, I(3));
  EXPECT_EQ(Str(r), "ababab");
  S("ab")->__mul__(r, I(0));
  EXPECT_EQ(Str(r), "");
  // A negative count acts like zero and gives an empty text; it does not raise.
  S("ab")->__mul__(r, I(-1));
  EXPECT_EQ(Str(r), "");
  // Two bytes times INT64_MAX / 2 is 9223372036854775806, which still fits in 64 bits. The refusal
  // therefore cannot rest on a signed overflow test alone; there has to be a size limit below
  // that.
  EXPECT_RAISES(S("ab")->__mul__(r, I(INT64_MAX / 2)), "RuntimeError", "String repetition result is too large");
  EXPECT_EQ(S("a")->__cmp__(S("b")), -1);
  EXPECT_EQ(S("b")->__cmp__(S("a")), 1);
  EXPECT_EQ(S("a")->__cmp__(S("a")), 0);
  // The first byte 0xc3 is 195 and 'z' is 122, so the result is 1. Compared as signed char, 0xc3
  // would be -61 and the order would flip.
  EXPECT_EQ(S("\xc3\xa9")->__cmp__(S("z")), 1);  // unsigned bytes
  // A string is not parsed to meet a number: "1" against 1 is unequal.
  EXPECT_EQ(S("1")->__cmp__(I(1)), 1);
  EXPECT_TRUE(S("x")->equalsCString("x"));
  EXPECT_FALSE(S("x")->equalsCString("xy"));
}

TEST(AxoString, LengthIndexSliceAndHash) {
  AXO_Object e = S("\xc3\xa9");  // é
  EXPECT_EQ(e->__len__(), 1);
  // Worked through: 5381 * 33 + 195 = 177768, then 177768 * 33 + 169 = 5866513. The hash runs over
  // bytes while __len__ counts code points, so the one character takes two steps.
  EXPECT_EQ(e->__hash__(), 5866513u);  // djb2 over both bytes (Python oracle)
  EXPECT_EQ(S("abc")->__hash__(), 193485963u);
  AXO_Object r;
  S("abc")->__getitem__(r, I(-1));
  EXPECT_EQ(Str(r), "c");
  EXPECT_RAISES(S("abc")->__getitem__(r, I(3)), "IndexError", "string index out of range");
  // A negative index has the length added once: -1 becomes 2, while -4 becomes -1 and is refused
  // rather than clamped.
  EXPECT_RAISES(S("abc")->__getitem__(r, I(-4)), "IndexError", "string index out of range");
  // Index 1 is the second code point, which covers bytes 1 and 2. Indexing by byte would cut the
  // character in half.
  S("a\xc3\xa9z")->__getitem__(r, I(1));
  EXPECT_EQ(Str(r), "\xc3\xa9");
  // Slices clamp where single indexes raise. On "wxyz", -2 becomes 2 and 99 becomes 4, giving
  // "yz"; -9 stops at 0, giving "w"; a start at or past the end, as in {3, 1} or {4, 9}, gives an
  // empty text.
  struct SliceCase {
    int64_t b, e;
    const char* text;
  } slices[] = {{-2, 99, "yz"}, {1, 3, "xy"}, {3, 1, ""}, {-9, 1, "w"}, {4, 9, ""}};
  for (const SliceCase& c : slices) {
    S("wxyz")->__getslice__(r, I(c.b), I(c.e));
    EXPECT_EQ(Str(r), c.text);
  }
  // Counting code points has to decode the bytes, and 0xff can never occur in UTF-8, so even
  // asking for the length raises.
  EXPECT_RAISES(S("\xff")->__len__(), "UnicodeError", "Conversion Failue");
}

TEST(AxoString, NumberConversions) {
  // Integer conversion takes an optional minus and the digits that follow, then stops; a leading
  // blank or plus stops it at once with 0. Too many digits wrap modulo 2^64 instead of raising:
  // 99999999999999999999 less five times 18446744073709551616 leaves 7766279631452241919.
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"12abc", 12}, {"-007", -7}, {" 5", 0}, {"+5", 0}, {"", 0}, {"99999999999999999999", 7766279631452241919LL}};
  for (const Case& c : cases) EXPECT_EQ(S(c.text)->__int__(), c.value) << c.text;
  AXO_Object f;
  // Unlike the integer conversion, the float one skips leading blanks. It also ignores the
  // trailing x, and text with no number gives 0.0.
  S("  2.5x")->__float__(f);
  EXPECT_EQ(static_cast<AXO_FloatType*>(f.get())->value(), 2.5);
  S("abc")->__float__(f);
  EXPECT_EQ(static_cast<AXO_FloatType*>(f.get())->value(), 0.0);
}

// The decimal text written in place is std::to_chars's, at every digit count and both ends.
TEST(AxoString, DecimalTextOfIntegers) {
  // INT64_MIN has to be listed by hand: the loop below makes negatives by negating positives, and
  // no positive int64_t has INT64_MIN as its negation.
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  int64_t p = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    // Each power of ten is tried with its neighbours, so 99, 100 and 101 cover the step from two
    // digits to three. At the last power 9 * p is 9 * 10^18, still under INT64_MAX, which is about
    // 9.22 * 10^18.
    for (int64_t v : {p - 1, p, p + 1, 2 * p, 9 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
    if (digits < 19) p *= 10;  // 10^18 is the last power of ten in 64 bits
  }
  for (int64_t v : values) {
    char digits[24];
    // std::to_chars writes no terminator, so the length comes from the end pointer it returns. The
    // longest value, INT64_MIN, takes 20 characters of the 24.
    const std::string_view want(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    AXO_Object s;
    s.holdNew(AXO_StringType::createDecimal(v));
    EXPECT_EQ(static_cast<AXO_StringType*>(s.get())->view(), want) << v;
    // A view says nothing about what follows it, so the terminating zero right after the last
    // digit is tested on its own for users of text() as a C string.
    EXPECT_EQ(static_cast<AXO_StringType*>(s.get())->text()[want.size()], '\0') << v;
  }
}

// Quotes are chosen by content: single by default, double when the text holds an apostrophe but no
// double quote, and single with \' when it holds both. Control bytes without a short escape come
// out as three octal digits, so 0x0f is \017, yet 0x1f and the UTF-8 bytes pass through unchanged.
TEST(AxoString, ScriptLiteralRepr) {
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {
      {"plain", "'plain'"},          {"it's", "\"it's\""},         {"both ' \"", "'both \\' \"'"},
      {"a\x01z", "'a\\001z'"},       {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"}, {"back\\slash", "'back\\\\slash'"},
      {"\x1f\xc3\xa9", "'\x1f\xc3\xa9'"}, {"\\", "'\\\\'"}, {"\x02lead", "'\\002lead'"},
      {"trail\n", "'trail\\n'"},   {"\n\\\x0f", "'\\n\\\\\\017'"}, {"", "''"},
      {"'\"'", "'\\'\"\\''"},
  };
  for (const Case& c : cases) EXPECT_EQ(Repr(S(c.text)), c.repr) << c.text;
  if (XPK_IsServer()) {
    // In triquoted form the newline stays raw and an inner double quote gets a backslash. The sink
    // flag in the next check cuts the three quotes on each side down to one.
    EXPECT_EQ(ReprTri("a\nb\"c", false), "\"\"\"a\nb\\\"c\"\"\"");
    EXPECT_EQ(ReprTri("x", true), "\"x\"");
    AXO_Object t = S("x");
    static_cast<AXO_StringType*>(t.get())->setTriquote(true);
    EXPECT_TRUE(Call(t, "is_triquote").is(kAxoTrueType));
    EXPECT_TRUE(Call(S("x"), "is_triquote").is(kAxoFalseType));
  } else {
    // Off the server the triquote mark does not change the repr: the text is quoted and escaped
    // like any other.
    EXPECT_EQ(ReprTri("a\nb", false), "'a\\nb'");
  }
}

TEST(AxoString, JsonRepr) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {{"a\x01z", "\"a\\u0001z\""}, {"q\"/\\", "\"q\\\"\\/\\\\\""}, {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
               {"\xc3\xa9", "\"\xc3\xa9\""}, {"it's", "\"it's\""}};
  for (const Case& c : cases) EXPECT_EQ(Repr(S(c.text), true), c.repr) << c.text;
}

TEST(AxoString, StrQuotesOnlyAsContainerItem) {
  EXPECT_EQ(Str(S("a'b")), "a'b");
  // The list adds quotes when its items are written, and the style follows the outer call: Str
  // gives double quotes, Repr the script's single ones.
  EXPECT_EQ(Str(L({S("a")}).getObject()), "[\"a\"]");
  EXPECT_EQ(Repr(L({S("a")}).getObject()), "['a']");
}

TEST(AxoString, SplitCases) {
  QV_REQUIRE_SERVER();
  // With no argument the text splits at each space, so two in a row leave an empty piece. A
  // separator argument is a set of characters, and an empty one splits between code points. A
  // negative limit means none. The end is the subtle part: "a," gives "a" and "", but with limit 1
  // the empty rest is dropped, and an empty text gives no pieces at all.
  struct Case {
    const char* text;
    std::vector<AXO_Object> args;
    V pieces;
  } cases[] = {
      {"a b  c", {}, {"a", "b", "", "c"}},
      {"a,b;c", {S(",;")}, {"a", "b", "c"}},
      {"abc", {S("")}, {"a", "b", "c"}},
      {"a,b,c", {S(","), I(1)}, {"a", "b,c"}},
      {"a,,b", {S(",")}, {"a", "", "b"}},
      {"a,", {S(",")}, {"a", ""}},
      {"a,", {S(","), I(1)}, {"a"}},
      {"", {S(",")}, {}},
      {"a,b", {S(","), I(-1)}, {"a", "b"}},
      {"\xc3\xa9x\xc3\xa9", {S("x")}, {"\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    AXO_Object method;
    AXO_Object s = S(c.text);
    // The method is looked up and called in two steps, with the tuple filled from the case, so
    // rows with no, one or two arguments run through the same code.
    s->__getattr__(method, S("split"), 0);
    AXO_Tuple args;
    for (const AXO_Object& a : c.args) args.append(a);
    AXO_Object r;
    method->__call__(r, args, AXO_Dictionary());
    EXPECT_EQ(Pieces(r), c.pieces) << c.text;
  }
  AXO_Object s = S("a,b");
  // Limit 0 allows no cut, so the list holds the input object itself. Comparing pointers is what
  // proves it, since an equal copy would pass a text comparison.
  AXO_Object r = Call(s, "split", {S(","), I(0)});
  ASSERT_EQ(AXO_List_Size(r), 1);
  AXO_Object only;
  AXO_List_GetItem(r, 0, only);
  EXPECT_EQ(only.get(), s.get());  // the very string
}

TEST(AxoString, OtherMethods) {
  QV_REQUIRE_SERVER();
  // The match starts inside a failed attempt: "aaa" at 0 differs in its third byte, and the search
  // has to move on by one, not by the two bytes already matched.
  EXPECT_EQ(Call(S("aaab"), "find", {S("aab")})->__int__(), 1);
  EXPECT_EQ(Call(S("aaab"), "find", {S("x")})->__int__(), -1);
  // An empty needle is reported as not found, where std::string::find would answer 0.
  EXPECT_EQ(Call(S("aaab"), "find", {S("")})->__int__(), -1);
  // The needle starts at byte 4, but the two characters before it count as one each.
  EXPECT_EQ(Call(S("\xc3\xa9\xc3\xa9x"), "find", {S("x")})->__int__(), 2);  // code points
  EXPECT_EQ(Str(Call(S(" \t\r\nab \n"), "strip")), "ab");
  EXPECT_EQ(Str(Call(S("xxaxx"), "strip", {S("x")})), "a");
  EXPECT_EQ(Str(Call(S("xxaxx"), "lstrip", {S("x")})), "axx");
  EXPECT_EQ(Str(Call(S("xxaxx"), "rstrip", {S("x")})), "xxa");
  // Matching ignores case unless told otherwise, and the pattern has to cover the whole text.
  EXPECT_EQ(Call(S("REPORT.TXT"), "match", {S("*.txt")})->__int__(), 1);
  EXPECT_EQ(Call(S("report.doc"), "match", {S("*.txt")})->__int__(), 0);
  EXPECT_EQ(Call(S("ab"), "match", {S("a?")})->__int__(), 1);
  EXPECT_EQ(Call(S("abc"), "match", {S("a?"), I(1)})->__int__(), 0);
  EXPECT_EQ(Str(Call(S("a.b.c"), "replace", {S("."), S("--")})), "a--b--c");
  // Matches do not overlap: the search resumes after the two replaced characters, so four letters
  // give two replacements, not three.
  EXPECT_EQ(Str(Call(S("aaaa"), "replace", {S("aa"), S("b")})), "bb");
  EXPECT_EQ(Str(Call(S("abc"), "replace", {S(""), S("x")})), "abc");  // empty search: unchanged
  // The sharp s has no single upper-case partner here and stays as it is, so the byte length is
  // kept. The literals are cut after \x9f because a following e or E would be read as one more hex
  // digit.
  EXPECT_EQ(Str(Call(S("Stra\xc3\x9f" "e \xc3\xa9t\xc3\xa9"), "upper")), "STRA\xc3\x9f" "E \xc3\x89T\xc3\x89");
  EXPECT_EQ(Str(Call(S("\xd0\x9f\xd0\xa0\xd0\x98"), "lower")), "\xd0\xbf\xd1\x80\xd0\xb8");
  EXPECT_EQ(Call(S("42x"), "integer")->__int__(), 42);
  EXPECT_TRUE(Call(S("1.5"), "float").is(kAxoFloatType));
  // The expected strings are message templates with their placeholders still unfilled, so one
  // template serves for different methods and counts.
  EXPECT_RAISES(Call(S("a"), "find", {I(1)}), "TypeError", "Index $index requires $requires arguments, $given given");
  EXPECT_RAISES(Call(S("a"), "replace", {S("a")}), "TypeError", "$name requires $requires arguments, $given given");
  EXPECT_RAISES(Call(S("a"), "upper", {S("a")}), "TypeError", "$name requires $requires arguments, $given given");
  EXPECT_RAISES(Call(S("a"), "nosuch"), "AttributeNotFoundException",
                "The $type does not have an attribute named $name");
  AXO_Object m;
  // Without the formatting engine (before the interpreter starts) % refuses clearly.
  AXO_String_SetExpanders(nullptr, nullptr);
  EXPECT_RAISES(S("%s")->__format__(m, I(1)), "RuntimeError", "String expansion is not available");
  // The expanders were cleared by a call that names no string, so the change outlives this test.
  // Without this line, later tests in the same process would find % refused.
  AXO_StringFormat_Install();
}

// ASCII texts take byte paths and other texts the code-point paths: both must answer alike, and
// a zero byte inside an argument ends its text as it always did.
TEST(AxoString, ByteAndCodePointPathsAgree) {
  QV_REQUIRE_SERVER();
  using namespace std::string_view_literals;
  using namespace std::string_literals;
  // view() carries its own length, so a zero byte inside a result still takes part in the
  // comparison.
  auto bytes = [](const AXO_Object& v) { return std::string(PyString_SafeCast(v)->view()); };
  auto pieceBytes = [&](const AXO_Object& list) {
    V out;
    for (int i = 0; i < AXO_List_Size(list); ++i) {
      AXO_Object item;
      AXO_List_GetItem(list, i, item);
      out.push_back(bytes(item));
    }
    return out;
  };
  // Cases are string_view with the sv suffix because a plain literal would end at its zero byte:
  // "a\0b c"sv has five characters, while built from a char pointer it would have one.
  struct SplitCase {
    std::string_view text, separators;
    V pieces;
  } splits[] = {
      {"ab c", "\xc3\xa9", {"ab c"}},                                  // ASCII text, other separator
      {"a\xc3\xa9" "b c", "\xc3\xa9 ", {"a", "b", "c"}},              // both sets of characters
      {"\xc3\xa9,x", ",", {"\xc3\xa9", "x"}},                          // ASCII separator, other text
      {"a\0b c"sv, " ", {"a\0b"s, "c"}},                                 // a zero byte is a character
  };
  for (const SplitCase& c : splits) {
    AXO_Object r = Call(S(c.text), "split", {S(c.separators)});
    EXPECT_EQ(pieceBytes(r), c.pieces) << c.text;
  }
  // Bad UTF-8 on either side raises, even when the other side is pure ASCII, so neither argument
  // may skip the check because its partner took the byte path.
  EXPECT_RAISES(Call(S("\xff a"), "split", {S(" ")}), "UnicodeError", "Conversion Failue");
  EXPECT_RAISES(Call(S("a b"), "split", {S("\xff")}), "UnicodeError", "Conversion Failue");
  // Positions are code points on both paths: "yz" begins at byte 3 of its text but is found at 2.
  // A zero byte in the text counts as one character, which puts "c" at 3.
  struct FindCase {
    std::string_view text, needle;
    int64_t at;
  } finds[] = {{"abc\xc3\xa9", "\xc3\xa9", 3}, {"abc", "\xc3\xa9", -1}, {"x\xc3\xa9yz", "yz", 2},
               {"the quick brown fox", "fox", 16}, {"aab", "b", 2}, {"a\0bc"sv, "c", 3}};
  for (const FindCase& c : finds) EXPECT_EQ(Call(S(c.text), "find", {S(c.needle)})->__int__(), c.at) << c.text;
  EXPECT_RAISES(Call(S("\xff"), "find", {S("a")}), "UnicodeError", "Conversion Failue");
  // A zero byte in the text is kept, but search and replacement end at theirs: "b\0zz" acts as "b"
  // and "c\0d" as "c", turning "ab" into "ac". In "aaa" the leftmost pair is replaced, giving "ba"
  // and not "ab".
  struct ReplaceCase {
    std::string_view text, search, replacement, result;
  } replaces[] = {
      {"abab", "ab", "xyz", "xyzxyz"},  {"abab", "b", "", "aa"},     {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},         {"a\0ba"sv, "a", "c", "c\0bc"sv}, {"ab", "b\0zz"sv, "c\0d"sv, "ac"},
      {"\xc3\xa9x\xc3\xa9", "\xc3\xa9", "e", "exe"},
  };
  for (const ReplaceCase& c : replaces)
    EXPECT_EQ(bytes(Call(S(c.text), "replace", {S(c.search), S(c.replacement)})), c.result) << c.text;
  // The two operands differ: the left one keeps its zero byte, while the right one is read only up
  // to its own, so "ab" plus "c\0d" is "abc". INT64_MIN is included because its digits cannot be
  // produced by negating it first.
  struct AddCase {
    AXO_Object left, right;
    std::string_view result;
  } adds[] = {{S("a\0b"sv), S("c"), "a\0bc"sv}, {S("ab"), S("c\0d"sv), "abc"}, {S("k"), I(INT64_MIN), "k-9223372036854775808"},
              {S("k"), I(7), "k7"}, {S(""), S(""), ""}};
  for (const AddCase& c : adds) {
    AXO_Object r;
    c.left->__add__(r, c.right);
    EXPECT_EQ(bytes(r), c.result);
  }
  AXO_Object withFloat;
  S("k")->__add__(withFloat, F(1.5));
  EXPECT_EQ(bytes(withFloat), "k" + Str(F(1.5)));
  EXPECT_EQ(Str(I(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(Str(I(INT64_MAX)), "9223372036854775807");
  // Items end at their zero byte, so the first gives just "a", but the one-byte zero separator is
  // written in full. The result is six bytes long.
  EXPECT_EQ(bytes(Call(L({S("a\0b"sv), I(-5), S("c")}).getObject(), "join", {S("\0"sv)})), "a\0-5\0c"sv);
  // Lengths count code points, ASCII runs eight bytes a step up to the first other byte.
  struct LengthCase {
    // The first non-ASCII byte is moved around the eight-byte steps: right after a full step (8 +
    // 1 = 9), inside the first one (7 + 1 + 3 = 11), at the very start (1 + 10 = 11), and as the
    // last byte of the third step's range (23 + 1 = 24).
    std::string_view text;
    int32_t length;
  } lengths[] = {{"abcdefgh\xc3\xa9", 9}, {"abcdefghijklmnop", 16}, {"abcdefg\xc3\xa9xyz", 11},
                 {"\xc3\xa9" "abcdefghij", 11}, {"abcdefghijklmnopqrstuvw\xe2\x82\xac", 24}, {"", 0}};
  for (const LengthCase& c : lengths) EXPECT_EQ(S(c.text)->__len__(), c.length) << c.text;
  EXPECT_RAISES(S("abcdefghijklmnopq\xff")->__len__(), "UnicodeError", "Conversion Failue");
  // The text ends on a lead byte whose continuation is absent, just past a full step. The decoder
  // has to notice the end instead of reading on.
  EXPECT_RAISES(S("abcdefgh\xc3")->__len__(), "UnicodeError", "Conversion Failue");
  // A method name reads up to its first zero byte.
  struct NameCase {
    // Names must match whole: "fin" is only a prefix and "findx" is longer, and both fail, while
    // "find\0x" ends at its zero byte and so equals "find".
    std::string_view name;
    bool found;
  } names[] = {{"find", true}, {"find\0x"sv, true}, {"is_triquote", true}, {"fin", false}, {"findx", false}, {"", false}};
  for (const NameCase& c : names) {
    AXO_Object m;
    if (c.found) {
      S("abc")->__getattr__(m, S(c.name), 0);
      EXPECT_TRUE(m.is(kAxoCallAdapterType)) << c.name;
    } else {
      EXPECT_RAISES(S("abc")->__getattr__(m, S(c.name), 0), "AttributeNotFoundException",
                    "The $type does not have an attribute named $name");
    }
  }
}

// Short strings', lists' and call adapters' blocks wait in the installed cell cache for the next values
// of their class, and only while the scope is installed; every reused block holds its new value.
TEST(AxoString, ShortLivedBlocksReusedThroughTheCellCache) {
  AXO_IntCells cells;
  {
    // The cache serves blocks only while this scope object lives. It is declared after cells, so
    // it goes first, and the values declared later inside the block are released before either of
    // them.
    AXO_IntCellsScope scope(cells);
    // The first round fills the cache, and the later ones draw on blocks that held other texts, so
    // comparing every value would show leftovers.
    for (int round = 0; round < 3; ++round) {
      std::vector<AXO_Object> held;
      std::vector<std::string> texts;
      for (int i = 0; i < 200; ++i) {
        // Lengths run from 1 character (i = 0) to 42 (i = 199: 39 letters and 3 digits), so the
        // texts fall into both block classes.
        texts.push_back(std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)) + std::to_string(i));
        held.push_back(S(texts.back()));
      }
      for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(PyString_SafeCast(held[i])->view(), texts[i]);
      held.clear();
      EXPECT_GT(cells.blockCount(AXO_IntCells::kShortTextBlock), 0);
      EXPECT_GT(cells.blockCount(AXO_IntCells::kTextBlock), 0);
    }
    const int shortKept = cells.blockCount(AXO_IntCells::kShortTextBlock), longerKept = cells.blockCount(AXO_IntCells::kTextBlock);
    AXO_Object tiny = S("k12");
    EXPECT_EQ(cells.blockCount(AXO_IntCells::kShortTextBlock), shortKept - 1);
    AXO_Object longer = S("the slow brown fox");
    EXPECT_EQ(cells.blockCount(AXO_IntCells::kTextBlock), longerKept - 1);
    AXO_Object large = S(std::string(300, 'x'));  // beyond the classes: the heap
    // 300 characters fit neither class, so the sum is still down by just the two blocks that tiny
    // and longer took.
    EXPECT_EQ(cells.blockCount(AXO_IntCells::kShortTextBlock) + cells.blockCount(AXO_IntCells::kTextBlock), shortKept + longerKept - 2);
    EXPECT_EQ(Str(tiny), "k12");
    EXPECT_EQ(Str(longer), "the slow brown fox");
    for (int round = 0; round < 10; ++round) {
      AXO_List dropped;
      dropped.append(S("x" + std::to_string(round)));
    }
    const int lists = cells.blockCount(AXO_IntCells::kListBlock);
    EXPECT_GT(lists, 0);
    AXO_List fresh;
    // Even an empty list takes a block as soon as it is constructed, and the size check after this
    // shows that nothing of the dropped list's item is left in it.
    EXPECT_EQ(cells.blockCount(AXO_IntCells::kListBlock), lists - 1);
    EXPECT_EQ(fresh.size(), 0);
    // A method read per call: each adapter's block serves the next one, bound to its own target
    // (string methods are the server's).
    if (XPK_IsServer()) {
      for (int round = 0; round < 100; ++round) {
        AXO_Object text = S("ab" + std::to_string(round));
        // The number always begins at index 2. An adapter still bound to an earlier target would
        // search the wrong text, for example "7" in "ab6", and answer -1.
        EXPECT_EQ(Call(text, "find", {S(std::to_string(round))})->__int__(), 2);
      }
      const int adapters = cells.blockCount(AXO_IntCells::kCallAdapterBlock);
      EXPECT_GT(adapters, 0);
      AXO_Object method;
      longer->__getattr__(method, S("split"), 0);
      // The method object keeps its adapter alive, so the count stays one lower until it is
      // released.
      EXPECT_EQ(cells.blockCount(AXO_IntCells::kCallAdapterBlock), adapters - 1);
      AXO_Object pieces;
      method->__call__(pieces, T({}), AXO_Dictionary());
      EXPECT_EQ(Pieces(pieces), (V{"the", "slow", "brown", "fox"}));
    }
  }
  // cells was declared outside the block, so its counts can still be read after the scope has
  // ended.
  const int after = cells.blockCount(AXO_IntCells::kShortTextBlock);
  { AXO_Object outside = S("abc"); }
  EXPECT_EQ(cells.blockCount(AXO_IntCells::kShortTextBlock), after);  // no scope: the heap
}

TEST(AxoString, LaterRevisionHasNoMethods) {
  QV_REQUIRE_LATER();
  AXO_Object m;
  // Here the lookup itself is unsupported, so a TypeError is raised, not the attribute error a
  // server gives for an unknown name.
  EXPECT_RAISES(S("a")->__getattr__(m, S("split"), 0), "TypeError", "__getattr__ is not supported");
  EXPECT_EQ(S("a")->collate(S("A")), 0);  // case-blind there
}

TEST(AxoString, CachesFilledFromManyThreads) {
  // Both caches are published atomically: every thread sees the same length and hash.
  for (int round = 0; round < 50; ++round) {
    // A new string each round means both caches start empty when the threads race to fill them.
    // The accented letters make the length differ from the byte count.
    AXO_Object s = S("\xc3\xa9t\xc3\xa9 shared text " + std::to_string(round));
    std::vector<std::thread> threads;
    std::vector<int32_t> lengths(8);
    std::vector<uint32_t> hashes(8);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Every thread writes only the slot of its own t, which is captured by value, so the
        // vectors need no lock. They are read after all threads have joined.
        lengths[t] = s->__len__();
        hashes[t] = s->__hash__();
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(lengths[t], lengths[0]);
      // The hash is also checked against one computed afresh from the bytes; agreement among the
      // threads alone would not catch a value that is wrong in all of them.
      EXPECT_EQ(hashes[t], AXO_String_Hash(static_cast<AXO_StringType*>(s.get())->view()));
    }
  }
}

// Translation with an installed store.
AXO_Dictionary* g_language = nullptr;
AXO_Dictionary* g_missing = nullptr;
// There is no null test on g_language, so it must point to a live dictionary before the hooks are
// installed and for as long as they are.
void lookup(const char* id, AXO_Object& out) { out = g_language->get(id); }
void record(const char* id, const char* fallback) {
  if (g_missing != nullptr) g_missing->setString(id, fallback);
}
const AXO_TranslationHooks kHooks = {lookup, record};

TEST(AxoString, TranslationOfMarkedTexts) {
  QV_REQUIRE_SERVER();
  // Both dictionaries are locals reached through globals, so the hooks and pointers have to be
  // reset before this test returns.
  AXO_Dictionary language, missing;
  g_language = &language;
  g_missing = &missing;
  AXO_String_SetTranslationHooks(&kHooks);
  const std::string marker = "\xF4\x8F\xBF\xBA";
  // A marked text runs from the marker to the closing bracket, as an id, a comma and a fallback.
  // What stands outside it, here the "!", is kept.
  AXO_Object text = S(marker + "Greeting,Hello]!");
  AXO_Object r;
  text->translateValue(r);
  EXPECT_EQ(Str(r), "Hello!");
  // The miss was recorded with its fallback under the lower-cased id: "Greeting" in the text,
  // "greeting" as the key.
  EXPECT_EQ(Str(missing.get("greeting")), "Hello");
  language.setString("greeting", "Bonjour");
  // The same object now gives the new wording, so the first translation was not stored in it.
  text->translateValue(r);
  EXPECT_EQ(Str(r), "Bonjour!");
  // Two marks in one text are handled separately. The first has no comma, so its id doubles as the
  // fallback.
  S("a " + marker + "x] b " + marker + "Y,why] c")->translateValue(r);
  EXPECT_EQ(Str(r), "a x b why c");
  AXO_Object plain = S("nothing marked");
  plain->translateValue(r);
  EXPECT_EQ(Str(r), "nothing marked");
  language.set("bad", I(1));
  EXPECT_RAISES(S(marker + "bad]")->translateValue(r), "TypeError", "Require a '$need' but given a '$have'");
  // Nested values translate item by item.
  AXO_Object nested = L({S(marker + "greeting]"), I(2)}).getObject();
  nested->translateValue(r);
  EXPECT_EQ(Repr(r), "['Bonjour', 2]");
  // The hooks come off before the pointers are nulled; in the other order a lookup in between
  // would go through a null g_language.
  AXO_String_SetTranslationHooks(nullptr);
  g_language = g_missing = nullptr;
}

// Secrets never show.
TEST(AxoSecret, MaskedEverywhere) {
  QV_REQUIRE_SERVER();
  AXO_Object secret = Call(S("pwd"), "secret");
  ASSERT_TRUE(secret.is(kAxoSecretType));
  EXPECT_EQ(Str(secret), "---secret---");
  EXPECT_EQ(Repr(secret), "''");
  EXPECT_EQ(Repr(secret, true), "\"\"");
  // Length, hash and cString() work on the real text, so code that needs the value can use it;
  // only the printed and saved forms hold it back.
  EXPECT_EQ(secret->__len__(), 3);
  EXPECT_EQ(secret->__hash__(), AXO_String_Hash("pwd"));
  EXPECT_STREQ(secret->cString(), "pwd");
  EXPECT_EQ(Repr(L({I(1), secret}).getObject()), "[1, '']");
  // Str writes the mask without the quotes that an ordinary string item gets.
  EXPECT_EQ(Str(L({secret}).getObject()), "[---secret---]");
  AXO_Dictionary d;
  d.set(S("password"), secret);
  EXPECT_EQ(Repr(d.getObject()), "{'password': ''}");
  EXPECT_EQ(Str(d.getObject()), "{\"password\": ---secret---}");
  EXPECT_RAISES({ std::string s; secret->save(s); }, "TypeError", "save is not supported");
  // An exception message built from the value shows the mask, not the text.
  AXO_Dictionary keyed;
  AXO_Object r;
  Raised missing = Catch([&] { AXO_Dict_GetItem(keyed.getObject(), secret, r); });
  EXPECT_EQ(missing.text, "---secret---");
  // An attribute name also ends up in an error message, so a secret used as a name must not be
  // spelled out there.
  Raised attr = Catch([&] { I(1)->__getattr__(r, secret, 0); });
  EXPECT_EQ(attr.text.find("pwd"), std::string::npos);
  // Trusted code reads it back; untrusted code is refused.
  AXO_Object method;
  secret->__getattr__(method, S("string"), 0);
  method->__call__(r, AXO_Tuple(), AXO_Dictionary());
  EXPECT_TRUE(r.is(kAxoStringType));
  EXPECT_EQ(Str(r), "pwd");
  EXPECT_RAISES(method->callUntrusted(r, AXO_Tuple(), AXO_Dictionary()), "TypeError",
                "__call__ not available to untrusted code");
  AXO_Object copy;
  secret->__copy__(copy);
  // Copying returns the same object, so the result is still a secret and the text is not
  // duplicated.
  EXPECT_EQ(copy.get(), secret.get());
}

// Kilobytes of a "VmRSS:"/"VmHWM:" line of /proc/self/status, -1 when absent.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind with position 0 tests only for a prefix. std::stol then skips the blanks after the key
  // and stops before the unit.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

TEST(StringLength, CountsWithoutACopyOfTheText) {
  constexpr size_t kBytes = size_t{100} << 20;
  AXO_Object text;
  {
    // The source text lives in this inner block and is freed before measuring starts; otherwise
    // its 100 MB would still count in the baseline.
    std::string ascii(kBytes, 'a');
    ascii[kBytes / 2] = 'b';
    AXO_String_Set(text, ascii);
  }
  // Peak resident memory restarts from now ("5" resets the high-water mark).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmRSS:");
  // Building the string had two 100 MB texts alive at once. A peak still more than 4 MB above the
  // current size means the reset had no effect, and that old peak would hide whatever __len__
  // adds.
  if (StatusKb("VmHWM:") > before + 4096) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  const int32_t length = text->__len__();
  const long peak = StatusKb("VmHWM:");
  EXPECT_EQ(length, static_cast<int32_t>(kBytes));
  ASSERT_GT(before, 0);
  // The string itself is one size; all of len's work must stay well below a second one.
  EXPECT_LT((peak - before) * 1024L, static_cast<long>(kBytes / 10)) << "peak grew by " << (peak - before) << " kB";
}

TEST(StringLength, InvalidTextStillRaisesAndMultiByteCountsCodePoints) {
  // The characters take 1, 2, 3 and 4 bytes, so ten bytes count as 4.
  EXPECT_EQ(S("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")->__len__(), 4);
  EXPECT_RAISES(S("ab\xc3")->__len__(), "UnicodeError", "Conversion Failue");
  // These two bytes are an overlong form of the zero character, which UTF-8 forbids although they
  // have the shape of a lead and a continuation byte.
  EXPECT_RAISES(S("\xc0\x80")->__len__(), "UnicodeError", "Conversion Failue");
}

}  // namespace

// Replacing many matches (beyond the ones noted while counting) gives what a plain left-to-right
// walk gives, for matches that touch, overlap candidates, and sit at both ends.
TEST(AxoString, ReplaceOfManyMatchesAsALeftToRightWalk) {
  QV_REQUIRE_SERVER();  // string methods are the server's
  // The reference answer uses std::string::find and resumes behind each match, so matches never
  // overlap. search must not be empty: at would then stop advancing and the loop would not end.
  auto walk = [](const std::string& text, const std::string& search, const std::string& replacement) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(search); at != std::string::npos; at = text.find(search, at + search.size())) {
      out.append(text, from, at - from);
      out += replacement;
      from = at + search.size();
    }
    return out + text.substr(from);
  };
  // The counts sit just below, at and above 16, and then go far past it.
  for (int n : {1, 15, 16, 17, 33, 200}) {
    struct Case {
      // The rows cover a result that grows, an odd run of letters where "aa" leaves one over
      // ("aaa" becomes "ba"), matches that are deleted, and a single byte replaced by a two-byte
      // character between two fixed ends.
      std::string text, search, replacement;
    } cases[] = {
        {std::string(static_cast<size_t>(n), 'a'), "a", "bc"},
        {std::string(static_cast<size_t>(n) * 2 + 1, 'a'), "aa", "b"},
        {[n] {
           std::string t;
           for (int i = 0; i < n; ++i) t += "x, " + std::to_string(i);
           return t;
         }(),
         ", ", ""},
        {"<" + std::string(static_cast<size_t>(n), '.') + ">", ".", "\xc3\xa9"},
    };
    for (const Case& c : cases) {
      const std::string expected = walk(c.text, c.search, c.replacement);
      EXPECT_EQ(Str(Call(S(c.text), "replace", {S(c.search), S(c.replacement)})), expected) << n << " " << c.search;
    }
  }
}
