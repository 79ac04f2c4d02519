// tests/xpl/axo/modules/axo_linebuffer_test.cpp — line buffers and their comma splitting; the splitting
// is checked against Python's csv module on lines where both agree (quotes kept here).
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_linebuffer.h"

using namespace axotest;

namespace {
// The arguments go to the constructor as a tuple. With none given, the buffer gets its default
// limit, 1048576 bytes as the maximum test below shows.
AXO_Object Create(std::initializer_list<AXO_Object> args = {}) {
  AXO_Object b;
  AXO_LineBuffer_Create(b, T(args), AXO_Dictionary());
  return b;
}
void Append(const AXO_Object& b, const std::string& text) { Call(b, "append", {S(text)}); }
}  // namespace

TEST(AxoLineBuffer, LinesWaitForTheirEnd) {
  AXO_Object b = Create();
  Append(b, "ab");
  // None means no line has ended yet. It must differ from "", which is the answer for a finished
  // empty line.
  EXPECT_TRUE(Call(b, "getline").is(kAxoNoneType));
  // CR LF in one buffer counts as one end: "ab" and "c" join to "abc", and "d" is left waiting for
  // its own end.
  Append(b, "c\r\nd");
  EXPECT_EQ(Str(Call(b, "getline")), "abc");
  EXPECT_EQ(Str(Call(b, "getbuffer")), "d");
  // The second read gives the same text because getbuffer does not consume what it returns. Reset
  // is what empties the buffer.
  EXPECT_EQ(Str(Call(b, "getbuffer")), "d");
  Call(b, "reset");
  EXPECT_EQ(Str(Call(b, "getbuffer")), "");
  // A CR that is the last buffered character ends its line at once.
  Append(b, "a\r");
  EXPECT_EQ(Str(Call(b, "getline")), "a");
  // The CR was already used up as a line end, so the late LF ends a second, empty line. "a\r" and
  // "\nb" appended separately give "a", "" and "b", while "a\r\nb" in one piece would give "a" and
  // "b".
  Append(b, "\nb");
  EXPECT_EQ(Str(Call(b, "getline")), "");
  EXPECT_EQ(Str(Call(b, "getbuffer")), "b");

  struct Case {
    std::vector<std::string> pieces;
    const char* lines;
    const char* rest;
  } cases[] = {
      {{"x\n\ny\n"}, "['x', '', 'y']", ""},
      {{"a\rb\r\n"}, "['a', 'b']", ""},
      {{"p", "q", "r", "\r\n", "s"}, "['pqr']", "s"},
      {{""}, "[]", ""},
  };
  for (const Case& c : cases) {
    AXO_Object lb = Create();
    for (const std::string& p : c.pieces) Append(lb, p);
    EXPECT_EQ(Repr(Call(lb, "getlines")), c.lines);
    EXPECT_EQ(Str(Call(lb, "getbuffer")), c.rest);
  }
}

TEST(AxoLineBuffer, MaximumRefusesWithoutKeeping) {
  AXO_Object b = Create();
  // The limit is inclusive: 1048575 bytes plus one make exactly 1048576 and fit, and the next byte
  // is refused.
  Append(b, std::string(1048575, 'a'));
  Append(b, "b");
  EXPECT_RAISES(Append(b, "c"), "RuntimeError", "XML Block buffer maximum size exceeded!");
  EXPECT_EQ(Str(Call(b, "getbuffer")).size(), 1048576u);  // the refused text was not kept
  EXPECT_TRUE(Call(b, "getline").is(kAxoNoneType));
  Call(b, "reset");
  Append(b, "ok\n");
  EXPECT_EQ(Str(Call(b, "getline")), "ok");

  // The line end counts towards the limit. "ab\n" holds 3 of the 4 bytes, so adding "cd" would
  // make 5 and is refused, although the text alone would come to 4.
  AXO_Object small = Create({I(4)});
  Append(small, "ab\n");
  EXPECT_RAISES(Append(small, "cd"), "RuntimeError", "XML Block buffer maximum size exceeded!");
  EXPECT_EQ(Str(Call(small, "getline")), "ab");
  Append(small, "cd");  // taking the line made room

  // A limit of 0 means no limit, so 3145728 bytes, three times the default, go in.
  AXO_Object unlimited = Create({I(0)});
  Append(unlimited, std::string(3 << 20, 'z'));
  EXPECT_EQ(Str(Call(unlimited, "getbuffer")).size(), 3u << 20);
  EXPECT_EQ(Catch([&] { Call(unlimited, "append", {}); }).type, "AssertionError");
}

TEST(AxoLineBuffer, SplitCsvKeepsQuotedStretches) {
  // Either kind of quote protects a comma, and the other kind inside it is plain text: 'x,"y'
  // stays one field. Quotes and blanks are kept, a trailing comma adds an empty field, and an
  // empty line gives one empty field.
  struct Case {
    const char* line;
    const char* fields;
  } cases[] = {
      {"a,\"b,c\",'d'", "('a', '\"b,c\"', \"'d'\")"},
      {"", "('')"},
      {"a,", "('a', '')"},
      {"'x,\"y',z", "('\\'x,\"y\\'', 'z')"},
      {" a , b ", "(' a ', ' b ')"},
  };
  for (const Case& c : cases) {
    AXO_Object b = Create();
    Append(b, std::string(c.line) + "\n");
    EXPECT_EQ(Repr(Call(b, "splitcsvline")), c.fields) << c.line;
  }
  // With no finished line waiting the answer is None, unlike the one-field tuple of an empty line.
  EXPECT_TRUE(Call(Create(), "splitcsvline").is(kAxoNoneType));
}

TEST(AxoLineBuffer, SplitCsvAgreesWithPythonOnFieldBoundaries) {
  // Python removes the quotes; where quoting covers whole fields, removing ours gives the same.
  const std::vector<std::string> lines = {"a,b,c", "1,\"x,y\",3", "\"\",,\"q\"", "plain text,\"a,b,c\",end", ",,"};
  std::string program = "import csv,sys\nfor row in csv.reader(sys.stdin):\n print(\"|\".join(row))\n";
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  // Input and program both sit inside shell single quotes, so neither may contain a single quote.
  // That is why these lines use double quotes alone.
  const std::string out = qvtest::runOracle("printf '%s' '" + input + "' | /usr/bin/python3 -c '" + program + "'");
  std::istringstream expect(out);
  for (const std::string& l : lines) {
    AXO_LineBuffer b(0);
    b.append(l.data(), l.size());
    std::vector<std::string> fields;
    AXO_LineBuffer::splitCsv(l, fields);
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string f = fields[i];
      // The size check keeps a field of one quote character from counting as both its opening and
      // closing quote. A field "" becomes empty, as Python reads it.
      if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
      joined += (i ? "|" : "") + f;
    }
    std::string py;
    // Python prints one row per input line, so expected and own results are paired purely by
    // order.
    std::getline(expect, py);
    EXPECT_EQ(joined, py) << l;
  }
}
