// tests/xpl/axo/builtins/axo_pyxparser_test.cpp — the PYX scanner, checked against `xmlstarlet pyx` on
// the same documents and on its own error cases.
#include <fstream>
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_pyxparser.h"
#include "xpl/epa/epa_stringstream.h"

using namespace axotest;

namespace {
// Turns a document string into a vector of PYX items that the tests can compare as one joined
// string. An item's first character gives its kind: '(' opens a tag, 'A' is an attribute, '-' is
// text and ')' closes a tag. For the comparison with xmlstarlet both sides are first brought to
// one form: Normalise works on the parser's items, Xmlstarlet on the tool's output lines. The
// remaining tests use fixed expectations for the grouping per next() call, the errors and the
// builtin's list.
std::vector<std::string> Items(const std::string& doc, bool check = true) {
  EPA_IStringStream input(doc.data(), static_cast<int32_t>(doc.size()));
  AXO_Object all;
  AXO_PYX_ParseAll(input, check, all);
  std::vector<std::string> out;
  for (int32_t i = 0; i < AXO_List_Size(all); ++i) {
    std::string s;
    AXO_List_GetString(all, i, s);
    out.push_back(s);
  }
  return out;
}
// Ends each item with a bar: "(a" and ")a" become "(a|)a|", and an empty list gives an empty
// string.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += i + "|";
  return out;
}
//! Merges adjacent text items and escapes them as xmlstarlet prints them.
std::vector<std::string> Normalise(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    if (item.rfind("?xml ", 0) == 0) continue;  // xmlstarlet does not print the declaration
    if (item.empty() || item[0] != '-') {
      out.push_back(item);
      continue;
    }
    std::string text;
    // xmlstarlet's output is read line by line, so a real newline inside text must become
    // backslash and n here. Doubling the backslash keeps a literal backslash followed by n
    // distinct from that.
    for (char c : item.substr(1)) {
      if (c == '\n') text += "\\n";
      else if (c == '\t') text += "\\t";
      else if (c == '\\') text += "\\\\";
      else text.push_back(c);
    }
    // The leading '-' was already taken off, so "-a" followed by "-b" gives "-ab".
    if (!out.empty() && out.back()[0] == '-') out.back() += text;
    else out.push_back("-" + text);
  }
  return out;
}
std::vector<std::string> Xmlstarlet(const std::string& path) {
  std::istringstream lines(qvtest::runOracle("xmlstarlet pyx '" + path + "'"));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    // A dropped line leaves out.back() as it was, so text before and after a comment still merges
    // into one item.
    if (line.empty() || line[0] == 'C' || line[0] == 'D') continue;  // comments, doctype: skipped here
    // The mark must change before the merge test below. In the first document the blank text on
    // both sides of the CDATA section then ends up in the same item as its content.
    if (line[0] == '[') line[0] = '-';              // CDATA is text here
    if (line[0] == '-' && !out.empty() && out.back()[0] == '-') out.back() += line.substr(1);
    else out.push_back(line);
  }
  return out;
}
bool HaveXmlstarlet() { return std::system("command -v xmlstarlet >/dev/null 2>&1") == 0; }
}  // namespace

TEST(AxoPyx, ItemsMatchXmlstarlet) {
  if (!HaveXmlstarlet()) GTEST_SKIP() << "xmlstarlet is not installed (scripts/install-deps.sh)";
  const std::vector<std::string> docs = {
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<root a=\"x&lt;y\" b='\"q\"'>\n  <item id=\"1\">one &amp; two</item>\n"
      "  <?pi data?>\n  <e/><f  k = \"v\" />\n  <![CDATA[raw <b>\nline2]]>\n  <t>&#x41;&quot;&apos;&gt;\ttab</t>\n</root>\n",
      "\xEF\xBB\xBF<a><b x='1' y=\"2\"\n   z=\"3\">text\nmore</b><c/></a>",
      "<!DOCTYPE note>\n<note>\n<to>T</to>\n<from>F</from>\n<body>multi\n\nline\n</body>\n</note>\n",
      "<a>&#x4a;&#x4B;<!-- inner\ncomment --><b>back\\slash</b></a>\n",
  };
  qvtest::TempDir dir;
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string p = dir.file("doc" + std::to_string(i) + ".xml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // xmlstarlet opens it. Binary mode keeps the bytes equal to those Items parses.
    std::ofstream(p, std::ios::binary) << docs[i];
    EXPECT_EQ(Joined(Normalise(Items(docs[i]))), Joined(Xmlstarlet(p))) << docs[i];
  }
}

TEST(AxoPyx, ConstructsOnePerCall) {
  const std::string doc = "<a x=\"1\"/><b>t</b>";
  EPA_IStringStream input(doc.data(), static_cast<int32_t>(doc.size()));
  AXO_PYXParser parser(input, true);
  std::vector<std::string> calls;
  for (;;) {
    AXO_Object part;
    parser.next(part);
    // An empty part marks the end of input. The self-closing tag yields three items from a single
    // call, while <b>t</b> takes three calls.
    if (part.isEmpty()) break;
    calls.push_back(Repr(part));
  }
  EXPECT_EQ(Joined(calls), "['(a', 'Ax 1', ')a']|['(b']|['-t']|[')b']|");
}

TEST(AxoPyx, EntitiesAndErrors) {
  // Hex references are decoded (0x41 is 'A', 0x4a is 'J'), while the named entity &nbsp; passes
  // through unchanged, all within one text item.
  EXPECT_EQ(Joined(Items("<a>&#x41;&nbsp;&#x4a;</a>")), "(a|-A&nbsp;J|)a|");
  // The show field holds the message template with its placeholders unfilled; the check on r.text
  // further down covers the filled-in values.
  struct Case {
    std::string doc;
    bool check;
    const char* type;
    const char* show;
  } cases[] = {
      {"<a>&#65;</a>", true, "PYXParserError", "Unsupported Entity Encoding"},
      {"<a>&#xZ1;</a>", true, "PYXParserError", "Expecting Hex Digit"},
      {"<a>&#x4</a>", true, "PYXParserError", "Expecting Hex Digit"},
      {"<a></b>", true, "PYXParserError",
       XPK_EditionText("Parsing Error; Expecting '$expecting', Found '$found'",
                       "Parsing Error; Expecting '%(expecting)s', Found '%(found)s'")},
      {"text<a/>", true, "PYXParserError", "Data is not allowed outside tags"},
      {"<a>\n<b>\n", true, "PYXParserError", "All tags not closed in XML document"},
      {"<a><!-- open\n", true, "PYXParser", "Unexpected EOF in comment"},
      {"<a><![CDATA[x\n", true, "PYXParser", "Unexpected EOF in CDATA"},
      {"<!DOCTYPE x\n", true, "PYXParser", "Unexpected EOF in doctype"},
      {"<a><!ELEMENT x></a>", true, "PYXParserError", "Unknown directive"},
      {"<a x\n", true, "RuntimeError", "Expecting property=value"},
      {"<a x=1>", true, "RuntimeError", "Expecting quote on property"},
      {"<a x=\"1\n2\">", true, "RuntimeError", "Expecting multiple line property values are not supported"},
      {"<a\n", true, "PYXParser", "Unexpected EOF in Tag Data"},
  };
  for (const Case& c : cases) EXPECT_RAISES(Items(c.doc, c.check), c.type, c.show);
  Raised r = Catch([] { Items("<a></b>"); });
  EXPECT_NE(r.text.find("Expecting 'a', Found 'b'"), std::string::npos) << r.text;
  // Without checking, mismatches and outside text pass; text on the last line is delivered.
  EXPECT_EQ(Joined(Items("x<a></b>tail", false)), "-x|(a|)b|-tail|");
}

// Unlike next(), the builtin does not group items per construct. Line breaks between tags inside
// the root arrive as text items of their own.
TEST(AxoPyx, BuiltinAnswersOneFlatList) {
  AXO_Object result;
  AXO_Builtin_pyxparser(result, T({S("<r>\n<i n='1'/>\n</r>")}), AXO_Dictionary());
  EXPECT_EQ(Repr(result), "['(r', '-\\n', '(i', 'An 1', ')i', '-\\n', ')r']");
}
