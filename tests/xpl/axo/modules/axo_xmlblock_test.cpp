// tests/xpl/axo/modules/axo_xmlblock_test.cpp — XML blocks: stanzas cut off a stream fed in pieces,
// checked against Python's expat on where top-level elements begin and that each cut parses alone.
#include <fstream>
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_xmlblock.h"

using namespace axotest;

namespace {
// Builds a block through the native create function, with the arguments as a positional tuple and
// an empty keyword dictionary. The one argument used below is the maximum buffer size, so
// NewBlock({I(10)}) takes ten bytes and NewBlock() has the default limit.
AXO_Object NewBlock(std::initializer_list<AXO_Object> args = {}) {
  AXO_Object b;
  AXO_XMLBlock_Create(b, T(args), AXO_Dictionary());
  return b;
}
// Goes through the script method, so a refused append reaches the test as a raised exception.
void Feed(const AXO_Object& b, const std::string& text) { Call(b, "append", {S(text)}); }
// The stanza's text, or "None".
std::string Next(const AXO_Object& b) {
  // One call cuts at most one stanza. "None" can stand for the None object because a stanza's text
  // begins with '<', so the two cannot be confused.
  AXO_Object r = Call(b, "getstanza");
  return r.is(kAxoNoneType) ? "None" : Str(r);
}
}  // namespace

TEST(AxoXmlBlock, StanzasAsTheyComplete) {
  struct Case {
    // Runs parallel to results: results[i] is what getstanza gives after pieces[i], so both lists
    // need the same length.
    std::vector<std::string> pieces;  // getstanza after each piece
    std::vector<std::string> results;
    // What getbuffer still holds after the last getstanza. Since only one stanza is taken per
    // piece, "<a/><b>1</b>" gives "<a/>" and leaves "<b>1</b>".
    const char* rest;
  } cases[] = {
      {{"<a x='1'/>"}, {"<a x='1'/>"}, ""},
      {{"<a><b/>", "</a>"}, {"None", "<a><b/></a>"}, ""},
      {{"<?xml version='1.0'?>\n<a></a>"}, {"<a></a>"}, ""},
      // Nested elements of the same name are counted.
      {{"<a><a></a></a>"}, {"<a><a></a></a>"}, ""},
      {{"<a><a>", "</a>", "</a>"}, {"None", "None", "<a><a></a></a>"}, ""},
      // CDATA, comments and quoted values do not end the element.
      {{"<a><![CDATA[</a>]]></a>"}, {"<a><![CDATA[</a>]]></a>"}, ""},
      {{"<a><![CDA", "TA[</a>]", "]></a>"}, {"None", "None", "<a><![CDATA[</a>]]></a>"}, ""},
      {{"<a><!-- </a> --></a>"}, {"<a><!-- </a> --></a>"}, ""},
      {{"<a t='x>/'>", "<b/></a>"}, {"None", "<a t='x>/'><b/></a>"}, ""},
      {{"<a t=\"/\"/>"}, {"<a t=\"/\"/>"}, ""},
      // A longer name that starts with the stanza's is another element.
      {{"<a><ab></ab></a>"}, {"<a><ab></ab></a>"}, ""},
      {{"<a></ab></a>"}, {"<a></ab></a>"}, ""},
      // The end tag split at every place.
      {{"<msg>hi<", "/", "ms", "g", ">"}, {"None", "None", "None", "None", "<msg>hi</msg>"}, ""},
      {{"<", "m", "sg", " to='x'", ">", "</msg>"}, {"None", "None", "None", "None", "None", "<msg to='x'></msg>"}, ""},
      // Two stanzas in one piece; the second stays until asked for.
      {{"<a/><b>1</b>"}, {"<a/>"}, "<b>1</b>"},
      {{"  <!-- c --> <a/>tail"}, {"<a/>"}, "tail"},
      // A stray end tag before a stanza is dropped with it.
      {{"</stream><a/>"}, {"<a/>"}, ""},
      {{"", "text only"}, {"None", "None"}, "text only"},
      {{"<a>incomplete"}, {"None"}, "<a>incomplete"},
  };
  for (const Case& c : cases) {
    // A new block for each case, because unfinished text such as "<a>incomplete" would otherwise
    // run into the next case.
    AXO_Object b = NewBlock();
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      Feed(b, c.pieces[i]);
      // Kept only for the failure message, which then shows all the text fed so far.
      joined += c.pieces[i];
      EXPECT_EQ(Next(b), c.results[i]) << joined;
    }
    EXPECT_EQ(Str(Call(b, "getbuffer")), c.rest) << joined;
  }
}

TEST(AxoXmlBlock, NameLimitsAndMaximum) {
  AXO_Object b = NewBlock();
  // 125 characters is the longest stanza name accepted. The start tag takes 125 + 2 characters and
  // the end tag 125 + 3, which makes the 255 expected below.
  Feed(b, "<" + std::string(125, 'n') + "></" + std::string(125, 'n') + ">");
  EXPECT_EQ(Next(b).size(), 2u * 125 + 5);
  // One character more is refused as soon as the start tag is read; no end tag is needed.
  Feed(b, "<" + std::string(126, 'n') + ">");
  EXPECT_EQ(Catch([&] { Next(b); }).type, "AssertionError");
  // Drops the refused start tag, so the calls below work on an empty buffer.
  Call(b, "reset");
  // outerxml has a lower limit than getstanza: 63 characters are refused, while 62 are accepted
  // and simply find nothing.
  EXPECT_EQ(Catch([&] { Call(b, "outerxml", {S(std::string(63, 'x'))}); }).type, "AssertionError");
  EXPECT_EQ(Str(Call(b, "outerxml", {S(std::string(62, 'x'))})), "");
  EXPECT_EQ(Catch([&] { Call(b, "append", {}); }).type, "AssertionError");

  AXO_Object small = NewBlock({I(10)});
  // Exactly the maximum is allowed; the next byte is the one that raises.
  Feed(small, "0123456789");
  EXPECT_RAISES(Feed(small, "a"), "RuntimeError", "XML Block buffer maximum size exceeded!");
  // The text is stored before the size is checked, so the byte that raised is in the buffer. That
  // is why even an empty append raises next, until reset empties the block.
  EXPECT_EQ(Str(Call(small, "getbuffer")), "0123456789a");
  EXPECT_RAISES(Feed(small, ""), "RuntimeError", "XML Block buffer maximum size exceeded!");
  Call(small, "reset");
  Feed(small, "<a/>");
  EXPECT_EQ(Next(small), "<a/>");

  // The default is 0x100000; 0 is unlimited.
  AXO_Object byDefault = NewBlock();
  // 0x100000 spaces fill the default limit exactly, and one more raises. The unlimited block below
  // takes the same total in one append.
  Feed(byDefault, std::string(0x100000, ' '));
  EXPECT_RAISES(Feed(byDefault, " "), "RuntimeError", "XML Block buffer maximum size exceeded!");
  AXO_Object unlimited = NewBlock({I(0)});
  Feed(unlimited, std::string(0x100001, ' '));
  EXPECT_EQ(Str(Call(unlimited, "getbuffer")).size(), 0x100001u);
}

TEST(AxoXmlBlock, InnerAndOuterXml) {
  struct Case {
    const char* buffer;
    const char* method;
    const char* name;
    // The empty string and None are different answers: a lone "<query" gives "" for outerxml,
    // while "<query>" without its end tag gives None.
    const char* result;  // "None" for None
    // A successful cut also discards what came before it: outerxml of query drops the leading
    // "<iq>" and leaves "</iq>". innerxml stops in front of the end tag, so that tag stays in the
    // buffer. In the rows that give "" or None the buffer is unchanged.
    const char* rest;
  } cases[] = {
      {"<iq><query><item/></query></iq>", "outerxml", "query", "<query><item/></query>", "</iq>"},
      {"<iq><query><item/></query></iq>", "innerxml", "iq", "<query><item/></query>", "</iq>"},
      {"<iq><query x='a/b'><item/></query></iq>", "innerxml", "query", "<item/>", "</query></iq>"},
      {"<iq><query/></iq>", "innerxml", "query", "", "<iq><query/></iq>"},
      {"<iq><query></query></iq>", "innerxml", "query", "None", "<iq><query></query></iq>"},
      {"<iq><queryx/></iq>", "outerxml", "query", "", "<iq><queryx/></iq>"},
      {"<iq><query>", "outerxml", "query", "None", "<iq><query>"},
      {"<iq><query", "outerxml", "query", "", "<iq><query"},
      {"<iq><query", "innerxml", "iq", "None", "<iq><query"},
      {"<iq><query attr='1'", "innerxml", "query", "", "<iq><query attr='1'"},
      {"<a/>", "outerxml", "b", "", "<a/>"},
  };
  for (const Case& c : cases) {
    AXO_Object b = NewBlock();
    Feed(b, c.buffer);
    AXO_Object r = Call(b, c.method, {S(c.name)});
    EXPECT_EQ(r.is(kAxoNoneType) ? "None" : Str(r), c.result) << c.method << " " << c.name << " in " << c.buffer;
    EXPECT_EQ(Str(Call(b, "getbuffer")), c.rest) << c.buffer;
  }
}

TEST(AxoXmlBlock, NativeInterfaceAndInitialize) {
  AXO_XMLBlock block(0);
  // "junk" fills offsets 0 to 3 and "<a>1</a>" offsets 4 to 11, so offset 12 is the start of
  // "<b/>".
  const std::string text = "junk<a>1</a><b/>";
  block.append(text.data(), text.size());
  AXO_Object r;
  // Starting the search at 12 passes over the complete <a> stanza, and the cut then discards
  // everything before its end, leaving the buffer empty.
  block.getStanza(r, size_t{12});
  EXPECT_EQ(Str(r), "<b/>");
  EXPECT_EQ(block.buffered(), "");
  // The same text again, now without an offset: the search skips "junk" and finds <a> first.
  block.append(text.data(), text.size());
  block.getStanza(r);
  EXPECT_EQ(Str(r), "<a>1</a>");
  // Registering the methods again (a script assignment) empties the block.
  AXO_Object b = NewBlock();
  Feed(b, "<a>");
  b.initialize();
  EXPECT_EQ(Str(Call(b, "getbuffer")), "");
}

TEST(AxoXmlBlock, AgreesWithExpatOnAStreamInPieces) {
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    // The '>' inside the quoted note must not be taken for the end of the start tag.
    stream += "<message id='m" + std::to_string(i) + "' note=\"a>b\"><body>x &amp; y</body>";
    // A nested element of the stanza's own name, whose CDATA holds a false end tag. Miscounting
    // either one would cut the outer message short.
    if (i % 3 == 0) stream += "<message><![CDATA[</message>]]></message>";
    if (i % 4 == 0) stream += "<!-- </message> -->";
    stream += "</message>\n";
    if (i % 5 == 0) stream += "<presence/>";
  }
  qvtest::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir.file("stream.xml"), std::ios::binary) << stream;
  // Prints the byte offset of each element directly under the added root. Depth 2 is a top-level
  // element of our stream, and the 6 taken off is the length of "<root>". The program uses only
  // single quotes because the shell command wraps it in double quotes.
  const std::string program =
      "import sys, xml.parsers.expat\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "p = xml.parsers.expat.ParserCreate()\n"
      "depth = [0]\n"
      "def start(n, a):\n"
      "  depth[0] += 1\n"
      "  if depth[0] == 2: print(p.CurrentByteIndex - 6)\n"
      "def end(n):\n"
      "  depth[0] -= 1\n"
      "p.StartElementHandler = start\n"
      "p.EndElementHandler = end\n"
      "p.Parse(b'<root>' + data + b'</root>', True)\n";
  const std::string starts = qvtest::runOracle("/usr/bin/python3 -c \"" + program + "\" " + dir.file("stream.xml"));

  AXO_Object b = NewBlock();
  std::vector<std::string> stanzas;
  // Seven-byte pieces split tags, names, CDATA markers and comments at shifting places; substr
  // shortens the last piece by itself.
  for (size_t at = 0; at < stream.size(); at += 7) {
    Feed(b, stream.substr(at, 7));
    // Asks until None, so no complete stanza is left waiting when the next piece arrives.
    for (std::string s = Next(b); s != "None"; s = Next(b)) stanzas.push_back(s);
  }
  std::istringstream in(starts);
  size_t from = 0;
  for (const std::string& s : stanzas) {
    long start = -1;
    in >> start;
    // Searching from the end of the previous stanza matters because all the "<presence/>" texts
    // are equal; a search from the start would find the first one each time.
    const size_t found = stream.find(s, from);
    EXPECT_EQ(static_cast<long>(found), start);
    from = found + s.size();
  }
  long extra = -1;
  // Every offset must have been used up by now; one left over is a stanza the block missed.
  EXPECT_FALSE(in >> extra) << "expat saw more stanzas, next at " << extra;
  // 40 messages, plus a presence for each i divisible by 5 (0, 5, ... 35), which is 8. The nested
  // messages are not stanzas of their own.
  EXPECT_EQ(stanzas.size(), 40u + 8u);

  // Each cut parses alone.
  std::string joined;
  // A NUL cannot occur in XML, so it separates the stanzas without ambiguity. It also follows the
  // last one, which is why the script drops the final empty part.
  for (const std::string& s : stanzas) joined += s + '\0';
  std::ofstream(dir.file("stanzas.bin"), std::ios::binary) << joined;
  // The four backslashes become two in the C++ string and one after the shell's double quotes, so
  // Python splits on b'\0'. A new parser per stanza, told that the input is final, raises on an
  // incomplete one, and "ok" is then not printed.
  const std::string check =
      "import sys, xml.parsers.expat\n"
      "for s in open(sys.argv[1], 'rb').read().split(b'\\\\0')[:-1]:\n"
      "  xml.parsers.expat.ParserCreate().Parse(s, True)\n"
      "print('ok')\n";
  EXPECT_EQ(qvtest::runOracle("/usr/bin/python3 -c \"" + check + "\" " + dir.file("stanzas.bin")), "ok\n");
}
