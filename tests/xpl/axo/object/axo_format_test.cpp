// The "%" and "$" template engines, against Python's % where the conversions are shared and
// against glibc's locale data (through Python's locale module) for the locale forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/object/axo_valueform.h"

using namespace axotest;

namespace {

// The expanders and the thread locale outlive a single test, so each test installs the engines
// first and TearDown removes them and resets the locale, also after a failed assertion.
class AxoFormat : public ::testing::Test {
 protected:
  void SetUp() override { AXO_StringFormat_Install(); }
  void TearDown() override {
    AXO_String_SetExpanders(nullptr, nullptr);
    AXO_SetThreadLocale(0);
  }
};

std::string Expand(const char* templ, const AXO_Object& values) {
  AXO_Object result;
  S(templ)->__format__(result, values);
  return Str(result);
}

// Through the string method where the edition has script methods on strings, else the engine.
std::string Substitute(const char* templ, const AXO_Object& values, bool exact = false) {
  if (XPK_IsServer()) {
    AXO_Dictionary keywords;
    // The keyword is passed only when asked for, so the other calls exercise the method's default.
    if (exact) keywords.set("exact", I(1));
    return Str(Call(S(templ), "substitute", {values}, keywords));
  }
  AXO_Object result;
  AXO_String_Substitute(result, S(templ), values, exact);
  return Str(result);
}

AXO_Object D(std::initializer_list<std::pair<const char*, AXO_Object>> entries) {
  AXO_Dictionary d;
  for (const auto& e : entries) d.set(e.first, e.second);
  return d.getObject();
}

// The script travels as hexadecimal digits, so its quotes, newlines and percent signs need no
// shell quoting; Python decodes and executes it.
std::string Python(const std::string& script) {
  return qvtest::runOracle("/usr/bin/python3 -c \"exec(bytes.fromhex('" + qvtest::hexOf(script) + "').decode())\"");
}

const std::string kMarkerEscape = "\xf4\x8f\xbf\xb0";   // U+10FFF0
const std::string kHighlightOpen = "\xf4\x8f\xbf\xb2";  // U+10FFF2
const std::string kHighlightClose = "\xf4\x8f\xbf\xb3"; // U+10FFF3

}  // namespace

// All cases go into one Python script that is run once; its output has one line per case, in table
// order, and is then matched line by line.
TEST_F(AxoFormat, SharedConversionsEqualPythons) {
  struct Case {
    const char* ours;
    // Text pads the opposite way: our "%6s" fills on the right, which Python spells "%-6s".
    // Numbers use the same sign in both.
    const char* python;  // the same directive in Python's spelling
    AXO_Object value;
    // Python source text, so strings carry their own quotes and "1e10/3" is computed there. "()"
    // marks the case that takes no value.
    const char* pyValue;
  } cases[] = {
      {"%i", "%i", I(42), "42"}, {"%5i", "%5i", I(42), "42"}, {"%05i", "%05i", I(42), "42"},
      {"%-5i|", "%-5i|", I(42), "42"}, {"%05i", "%05i", I(-42), "-42"}, {"%i", "%i", I(INT64_MIN), "-9223372036854775808"},
      {"%8i", "%8i", I(-1234), "-1234"}, {"%x", "%x", I(255), "255"}, {"%8x", "%8x", I(48879), "48879"},
      {"%08x", "%08x", I(3054), "3054"}, {"%.2f", "%.2f", F(3.14159), "3.14159"}, {"%.0f", "%.0f", F(2.7), "2.7"},
      {"%10.3f", "%10.3f", F(-2.71828), "-2.71828"}, {"%010.1f", "%010.1f", F(-9.87), "-9.87"},
      {"%-9.4f|", "%-9.4f|", F(1.5), "1.5"}, {"%.6f", "%.6f", F(1e10 / 3), "1e10/3"},
      {"%s", "%s", S("text ü"), "'text ü'"}, {"%-6s", "%6s", S("ab"), "'ab'"}, {"%6s|", "%-6s|", S("ab"), "'ab'"},
      {"100%%", "100%%", I(0), "()"},
  };
  std::string script = "import sys\nout=[]\n";
  // The trailing comma makes a one-item tuple, as in '%i' % (42,). Without it "(())" is the empty
  // tuple, which "100%%" needs because it consumes nothing.
  for (const Case& c : cases)
    script += std::string("out.append(") + "'" + c.python + "' % (" + c.pyValue + (std::strcmp(c.pyValue, "()") == 0 ? "" : ",") + "))\n";
  script += "sys.stdout.write('\\n'.join(out))\n";
  std::string python = Python(script);
  size_t start = 0;
  for (const Case& c : cases) {
    // The last line has no newline after it, so the search gives npos and the rest of the output
    // is taken; start then wraps to 0, but the loop has ended.
    size_t end = python.find('\n', start);
    std::string want = python.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end + 1;
    AXO_Object values = std::strcmp(c.ours, "100%%") == 0 ? T({}).getObject() : T({c.value}).getObject();
    EXPECT_EQ(Expand(c.ours, values), want) << c.ours;
  }
  // Grouping against Python's ',' format specifier.
  std::string grouped = Python(
      "import sys\nsys.stdout.write('|'.join([format(1234567,','),format(-1234,','),format(12345.678,',.2f'),"
      "format(-1234567.891,',.1f'),format(999,',')]))\n");
  EXPECT_EQ(Expand("%,i|%,i|%,.2f|%,.1f|%,i", T({I(1234567), I(-1234), F(12345.678), F(-1234567.891), I(999)}).getObject()),
            grouped);
}

TEST_F(AxoFormat, ValueSelectionAndErrors) {
  AXO_Object two = L({S("a"), S("b")}).getObject();
  EXPECT_EQ(Expand("%s and %s", two), "a and b");
  EXPECT_RAISES(Expand("%s and %s", L({S("a")}).getObject()), "ValueError", "ran out of string params");
  // A single value that is no list can serve one directive only; the second one raises.
  EXPECT_RAISES(Expand("%s and %s", S("a")), "ValueError", "string replacement requires multiple list param");
  // A key that is absent is no error: its name takes the place of the value.
  EXPECT_EQ(Expand("%(user)s", D({{"other", I(1)}})), "user");
  EXPECT_EQ(Expand("%(user)s is %(age)i", D({{"user", S("ann")}, {"age", I(7)}})), "ann is 7");
  EXPECT_RAISES(Expand("%s", D({})), "ValueError", "attempt to do indexed lookup in dict param");
  EXPECT_RAISES(Expand("%(x)s", two), "ValueError", "attempt to do dict lookup on non dict param");
  EXPECT_RAISES(Expand("%(x", D({})), "ValueError", "missing the ) on string replacement with dict");
  ::axotest::Raised r = Catch([] { Expand("%k", I(1)); });
  EXPECT_EQ(r.type, "ValueError");
  EXPECT_EQ(r.show, XPK_IsServer() ? "unknown format code at position $index in $control"
                                   : "unknown format code at position %(index)s in %(control)s");
  // Positions count from 0 and point at the code letter, so "%k" reports 1. When the template ends
  // after the "%", as in "ab%", the position is the template's length, 3.
  EXPECT_EQ(r.text, "unknown format code at position 1 in %k");
  EXPECT_EQ(Catch([] { Expand("ab%", I(1)); }).text, "unknown format code at position 3 in ab%");
  // Widths and precisions from a template are capped.
  EXPECT_EQ(Expand("%999999999i", I(1)).size(), static_cast<size_t>(kAxoFormatMaxWidth));
  EXPECT_LT(Expand("%.999999f", F(1.0)).size(), 100u);
  AXO_Object result;
  EXPECT_RAISES(AXO_String_Expand(result, I(1), I(1)), "RuntimeError", "Must pass a string to expand");
  EXPECT_RAISES(AXO_String_Substitute(result, I(1), I(1), false), "RuntimeError", "Must pass a string to substitute");
}

TEST_F(AxoFormat, TextCodes) {
  // Text is left-aligned by default and "-" moves it to the right, the reverse of numbers.
  EXPECT_EQ(Expand("%5s|", S("ab")), "ab   |");
  EXPECT_EQ(Expand("%-5s|", S("ab")), "   ab|");
  EXPECT_EQ(Expand("%q", S("say \"x\" <b>")), "say &quot;x&quot; <b>");
  // The width counts characters before escaping: the one quote gets five blanks to reach 6,
  // although it is written as the six characters of &quot;.
  EXPECT_EQ(Expand("%6q|", S("\"")), "&quot;     |");
  EXPECT_EQ(Expand("%h", S("a<b & c>")), "a&lt;b &amp; c&gt;");
  EXPECT_EQ(Expand("%S", S("plain")), "plain");
  // A zero date and a None time both give empty text.
  EXPECT_EQ(Expand("%D", I(0)), "");
  EXPECT_EQ(Expand("%T", None()), "");
  // Markers: highlights dropped from s, rendered by h.
  std::string marked = "x" + kHighlightOpen + "Cname" + kHighlightClose + "C!";
  // The letter after each marker belongs to it, so both "C"s vanish with the markers; on the
  // server h turns the same pair into the "ctag" span.
  EXPECT_EQ(Expand("%s", S(marked)), "xname!");
  std::string escaped = "bad" + kMarkerEscape + "2ff.";
  if (XPK_IsServer()) {
    EXPECT_EQ(Expand("%,h", S("a.b")), "a<wbr />.b");
    EXPECT_EQ(Expand("%h", S(marked)), "x<span class=\"ctag\">name</span>!");
    // The list is wrapped in a tuple because a bare list would be taken as the list of values,
    // leaving "a" as the argument.
    EXPECT_EQ(Expand("%r", T({L({S("a")}).getObject()}).getObject()), "['a']");
  } else {
    // This edition accepts the "," flag on h but adds no break before the dot, and it knows none
    // of the three codes below.
    EXPECT_EQ(Expand("%,h", S("a.b")), "a.b");
    for (const char* code : {"%C", "%F", "%r"}) EXPECT_EQ(Catch([&] { Expand(code, F(1.0)); }).type, "ValueError") << code;
  }
  // The escape marker and the digit behind it disappear; the "ff" that follows is set in red
  // between bold brackets, or struck through with the "-" flag.
  EXPECT_EQ(Expand("%h", S(escaped)), "bad<b>[</b><i><font color=\"red\">ff</font></i><b>]</b>.");
  EXPECT_EQ(Expand("%-h", S(escaped)), "bad<strike>ff</strike>.");
}

TEST_F(AxoFormat, DollarSubstitution) {
  // The key with a blank in it can be reached only through the braced form.
  AXO_Object values = D({{"name", S("value")}, {"a b", S("spaced")}, {"n", I(3)}});
  EXPECT_EQ(Substitute("$name!", values), "value!");
  EXPECT_EQ(Substitute("$missing", values), "missing");
  // With exact, a missing name keeps its dollar but loses its braces: "${gone}" becomes "$gone".
  // Without it the name alone is left.
  EXPECT_EQ(Substitute("$missing ${gone}", values, true), "$missing $gone");
  EXPECT_EQ(Substitute("$$ and $n", values), "$ and 3");
  EXPECT_EQ(Substitute("${a b}", values), "spaced");
  EXPECT_EQ(Substitute("${name}s", values), "values");
  // A lone dollar at the end is dropped and an unclosed brace raises, whereas
  // AXO_Exception_ExpandNative leaves both as written.
  EXPECT_EQ(Substitute("cost $", values), "cost ");
  EXPECT_RAISES(Substitute("${open", values), "ValueError", "missing the } on string substitute");
}

TEST_F(AxoFormat, LocaleFormsMatchGlibc) {
  // A fixed zone keeps the date oracle and our conversion on the same local time.
  setenv("TZ", "Europe/Berlin", 1);
  // The C library takes up the changed TZ for local time only through this call.
  tzset();
  const int64_t when = 1233671160;  // 2009-02-03 15:26:00 in Berlin
  struct Locale {
    uint32_t lcid;
    const char* name;
  } locales[] = {{0x0409, "en_US.UTF-8"}, {0x0407, "de_DE.UTF-8"}};
  for (const Locale& l : locales) {
    // Builds eight fields joined by "|". Their order is fixed: the directives below follow it, and
    // the agent's branch picks fields by index.
    std::string script = std::string("import locale,time,sys\nlocale.setlocale(locale.LC_ALL,'") + l.name +
                         "')\nt=time.localtime(" + std::to_string(when) +
                         ")\nsys.stdout.write('|'.join([locale.format_string('%.2f',1234567.891,grouping=True),"
                         "locale.format_string('%.2f',-0.5,grouping=True),locale.currency(1234567.891,grouping=True),"
                         "locale.currency(-42.25,grouping=True),locale.format_string('%d',-9876543,grouping=True),"
                         "time.strftime('%x',t),time.strftime('%A, %x',t),time.strftime('%X',t)]))\n";
    std::string want = qvtest::runOracle("TZ=Europe/Berlin /usr/bin/python3 -c \"exec(bytes.fromhex('" + qvtest::hexOf(script) +
                                         "').decode())\"");
    AXO_SetThreadLocale(l.lcid);
    std::string ours;
    if (XPK_IsServer()) {
      // One directive per oracle field: "%D" is the short date and "%!D" the long one with the
      // weekday.
      ours = Expand("%F|%F|%C|%C|%I|%D|%!D|%T",
                    T({F(1234567.891), F(-0.5), F(1234567.891), F(-42.25), I(-9876543), I(when), I(when), I(when)})
                        .getObject());
      EXPECT_EQ(ours, want) << l.name;
    } else {
      // The agent knows I, D (always long) and T.
      ours = Expand("%I|%D|%T", T({I(-9876543), I(when), I(when)}).getObject());
      std::vector<std::string> parts;
      size_t s = 0;
      // Cuts the oracle's line at each "|"; the piece after the last one is added behind the loop.
      // Field 4 is the grouped integer, 6 the long date and 7 the time.
      for (size_t e; (e = want.find('|', s)) != std::string::npos; s = e + 1) parts.push_back(want.substr(s, e - s));
      parts.push_back(want.substr(s));
      EXPECT_EQ(ours, parts[4] + "|" + parts[6] + "|" + parts[7]) << l.name;
    }
  }
  // A failed EXPECT does not leave the test, so the zone is also put back after a mismatch; the
  // second tzset makes the library drop Berlin.
  unsetenv("TZ");
  tzset();
}
