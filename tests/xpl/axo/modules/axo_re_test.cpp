// tests/xpl/axo/modules/axo_re_test.cpp — the pattern preprocessor and compiled patterns.
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_re.h"

using namespace axotest;

namespace {
// Checks the two stages a pattern passes through: preprocessPattern strips the option groups and
// reports whether the result is inverted, then the compiled pattern answers search and findall.
// The helpers below compile a pattern and call those methods as a script would. The marker that
// opens an option group is kept as a std::string so that it can be joined with literals.
const std::string kMarker = kAxoREOptionMarker;

AXO_Object Compile(const std::string& pattern, AXO_Dictionary keywords = AXO_Dictionary()) {
  AXO_Object re;
  AXO_RE_Compile(re, T({S(pattern)}), keywords);
  return re;
}
int64_t Search(const AXO_Object& re, const std::string& text) { return Call(re, "search", {S(text)}).toInt(); }
std::string Findall(const AXO_Object& re, const std::string& text) { return Repr(Call(re, "findall", {S(text)})); }
}  // namespace

TEST(AxoRe, PreprocessorRemovesOptionGroups) {
  // A group runs from the marker to the next brace or, without one, to the end of the pattern.
  // Each N flips the inversion, so NN gives 0 again, and other letters such as x have no effect.
  struct Case {
    std::string pattern, cleaned;
    int inverted;
  } cases[] = {
      {"abc", "abc", 0},
      {"ab" + kMarker + "N}c", "abc", 1},
      {"a" + kMarker + "x}b", "ab", 0},
      {"a" + kMarker + "N", "a", 1},
      {kMarker + "NN}x" + kMarker + "}y", "xy", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    AXO_Object out;
    // Starts at a value that is neither 0 nor 1, so a call that leaves the flag unset fails the
    // comparison.
    unsigned char inverted = 9;
    preprocessPattern(c.pattern, out, inverted);
    EXPECT_EQ(Str(out), c.cleaned) << c.pattern;
    EXPECT_EQ(inverted, c.inverted) << c.pattern;
  }
  AXO_Object out;
  unsigned char inverted;
  // The byte 0xff never occurs in UTF-8, so the text cannot be converted.
  EXPECT_RAISES(preprocessPattern("a\xff", out, inverted), "UnicodeError", "Conversion Failue");
}

TEST(AxoRe, SearchWithAndWithoutInversion) {
  AXO_Object plain = Compile("abc");
  EXPECT_EQ(Search(plain, "xabcx"), 1);
  EXPECT_EQ(Search(plain, "xyz"), 0);
  AXO_Object inverted = Compile("ab" + kMarker + "N}c");
  EXPECT_EQ(Search(inverted, "xabcx"), 0);
  EXPECT_EQ(Search(inverted, "xyz"), 1);
  EXPECT_TRUE(Call(plain, "search", {S("abc")}).is(kAxoIntType));  // an integer, not True
}

TEST(AxoRe, KeywordPresenceSwitchesAnOption) {
  AXO_Dictionary keywords;
  // Being present is what counts: the value 0 still switches caseless matching on, and the unknown
  // keyword beside it is accepted without an error.
  keywords.set("PCRE_CASELESS", I(0));
  keywords.set("SOMETHING_ELSE", I(1));
  EXPECT_EQ(Search(Compile("abc", keywords), "xABCx"), 1);
  EXPECT_EQ(Search(Compile("abc"), "xABCx"), 0);
}

TEST(AxoRe, FindallAnswersTheGroupsOfTheFirstMatch) {
  // The whole match comes first, then the groups. An unset group before a set one is filled with
  // '', while an unset group at the end is left out, as in the next case.
  EXPECT_EQ(Findall(Compile("(a)?(b)"), "xb"), "['b', '', 'b']");
  EXPECT_EQ(Findall(Compile("(a)(b)?"), "xa"), "['a', 'a']");
  EXPECT_EQ(Findall(Compile("(a)(b)?"), "xyz"), "None");
  EXPECT_EQ(Findall(Compile("(\\d+)-(\\d+)"), "tel 12-345 and 6-7"), "['12-345', '12', '345']");
}

TEST(AxoRe, CompileErrorCarriesPcreValues) {
  try {
    Compile("(ab");
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "RuntimeError");
    EXPECT_STREQ(e.findString("pcre_errormsg"), "missing )");
    int64_t offset = -1;
    EXPECT_TRUE(e.findNumber("pcre_erroroffset", &offset));
    // The pattern is three characters long, so offset 3 is its end, where the closing bracket was
    // still awaited.
    EXPECT_EQ(offset, 3);
  }
}

TEST(AxoRe, NonStringPatternIsATypeError) {
  AXO_Object re;
  Raised r = Catch([&] { AXO_RE_Compile(re, T({I(5)}), AXO_Dictionary()); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.type, "TypeError");
}

TEST(AxoRe, MatcherFailuresRaiseEvenWhenInverted) {
  const char* unexpected = "An unexpected error occured whilst evaluating regular expression";
  // A subject that is not UTF-8, and a pattern that backtracks past the match limit.
  for (const std::string& pattern : {std::string("abc"), "abc" + kMarker + "N}"}) {
    // A failed match must not be taken for "not found", because inversion would turn that into a
    // hit.
    AXO_Object re = Compile(pattern);
    EXPECT_RAISES(Search(re, "ab\xff"), "RuntimeError", unexpected);
    EXPECT_RAISES(Findall(re, "ab\xff"), "RuntimeError", unexpected);
  }
  // Forty letters can be split into runs in 2^39 ways, and the final b makes each of them fail, so
  // the matcher gives up at its limit.
  AXO_Object slow = Compile("(a+)+$");
  std::string subject(40, 'a');
  subject += "b";
  EXPECT_RAISES(Search(slow, subject), "RuntimeError", unexpected);
  AXO_Object slowInverted = Compile("(a+)+$" + kMarker + "N}");
  EXPECT_RAISES(Search(slowInverted, subject), "RuntimeError", unexpected);
}
