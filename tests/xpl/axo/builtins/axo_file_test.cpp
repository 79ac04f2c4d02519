// tests/xpl/axo/builtins/axo_file_test.cpp — file objects of the builtin open, checked against files
// written here and against Python's hashlib, base64 and zlib.
#include <fstream>
#include <sstream>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_file.h"

using namespace axotest;

namespace {
// Binary mode keeps "\r\n" and 0 bytes exactly as given. The stream closes on return, so a file
// opened next sees all the bytes, and an existing file is replaced.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}
// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Errors of the builtin pass through to the caller, so tests that expect a failed open wrap this
// in Catch.
AXO_Object Open(const std::string& path, const std::string& mode = "r", AXO_Dictionary keywords = AXO_Dictionary()) {
  AXO_Object f;
  AXO_Builtin_open(f, T({S(path), S(mode)}), keywords);
  return f;
}
AXO_Dictionary Kw(std::initializer_list<std::pair<const char*, int64_t>> items) {
  AXO_Dictionary d;
  for (const auto& [k, v] : items) d.setInt(k, v);
  return d;
}
// The program stands between single quotes in the shell, so it must not contain one. Python
// strings in it use double quotes, and a needed single quote is spelled \x27.
std::string Py(const std::string& program) {
  return qvtest::runOracle("/usr/bin/python3 -c '" + program + "'");
}
// Python's print ends its output with a newline, which must go before the text is compared or used
// as base64.
std::string TrimFileText(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
std::string Lines(const AXO_Object& f) { return Repr(Call(f, "readlines")); }
}  // namespace

TEST(AxoFile, ByteOrderMarkIsSkippedOnlyInTextModeRt) {
  qvtest::TempDir dir;
  const std::string p = dir.file("bom.txt");
  WriteFile(p, "\xEF\xBB\xBF" "a\nb\n");
  EXPECT_EQ(Str(Call(Open(p, "rt"), "readline")), "a");
  EXPECT_EQ(Str(Call(Open(p, "tr"), "readline")), "a");
  EXPECT_EQ(Str(Call(Open(p, "r"), "readline")), "\xEF\xBB\xBF" "a");
  WriteFile(p, "ab");  // shorter than a mark: read again from the start
  EXPECT_EQ(Str(Call(Open(p, "rt"), "readline")), "ab");
}

TEST(AxoFile, ReadlineLongLinesLineEndsAndEnd) {
  qvtest::TempDir dir;
  const std::string p = dir.file("lines.txt");
  // The first line is far longer than the second, whose 4095 characters and newline fill exactly
  // 4096 bytes, a likely edge for chunked reading. The last line has no newline at all.
  const std::string longLine(10000, 'x');
  WriteFile(p, longLine + "\n" + std::string(4095, 'y') + "\nlast");
  AXO_Object f = Open(p);
  EXPECT_EQ(Str(Call(f, "readline")), longLine);
  EXPECT_EQ(Str(Call(f, "readline")), std::string(4095, 'y'));
  EXPECT_EQ(Str(Call(f, "readline")), "last");
  // The file turns false once its last line is read, and further reads give an empty string
  // without raising. A blank line also reads as empty in mode "r", so the text alone does not
  // prove the end.
  EXPECT_FALSE(f->__nonzero__());
  EXPECT_EQ(Str(Call(f, "readline")), "");
  EXPECT_EQ(Lines(f), "[]");

  // Mode "r" drops "\r\n" or "\n", while "rb" drops only the "\n" and keeps the "\r" before it. A
  // lone "\r" ends no line in either mode, so "c\rd" stays whole. The final newline adds no extra
  // empty item.
  struct Case {
    const char* mode;
    const char* lines;
  } cases[] = {
      {"r", "['a', 'b', 'c\\rd', '']"},
      {"rb", "['a\\r', 'b', 'c\\rd\\r', '\\r']"},
  };
  WriteFile(p, "a\r\nb\nc\rd\r\n\r\n");
  for (const Case& c : cases) EXPECT_EQ(Lines(Open(p, c.mode)), c.lines) << c.mode;
  WriteFile(p, "");
  EXPECT_EQ(Lines(Open(p)), "[]");
}

TEST(AxoFile, WriteTextReprAndUtf16) {
  qvtest::TempDir dir;
  const std::string p = dir.file("w.txt");
  {
    // An integer is written as its decimal text, so 12 becomes the two bytes "12".
    AXO_Object f = Open(p, "wb");
    Call(f, "write", {I(12)});
    Call(f, "write", {S("ab")});
    if (XPK_IsServer()) Call(f, "write", {S("\xC3\xA9")}, Kw({{"utf16", 1}}));
    Call(f, "close");
  }
  // The size 6 is passed because the last byte is 0 and would otherwise be lost: U+00E9 is stored
  // low byte first as E9 00. The utf16 keyword on one write leaves the earlier writes as they
  // were.
  EXPECT_EQ(ReadFile(p), XPK_IsServer() ? std::string("12ab\xE9\x00", 6) : std::string("12ab"));
  if (!XPK_IsServer()) return;
  {
    // Given to open, utf16 holds for writes that do not name it. U+1F600 splits into D83D and
    // DE00, stored as 3D D8 00 DE, and no byte order mark is put in front.
    AXO_Object f = Open(p, "wb", Kw({{"utf16", 1}}));
    Call(f, "write", {S("a\xF0\x9F\x98\x80")});  // a surrogate pair
    Call(f, "close");
  }
  EXPECT_EQ(qvtest::hexOf(ReadFile(p)), "61003dd800de");
}

TEST(AxoFile, ClosedFileAndOpenErrors) {
  qvtest::TempDir dir;
  AXO_Object f = Open(dir.file("new.txt"), "w");
  Call(f, "close");
  // Using a closed file is a ValueError, whereas failures of the file system below are IOErrors.
  EXPECT_RAISES(Call(f, "readline"), "ValueError", "I/O operation on closed file");
  EXPECT_FALSE(f->__nonzero__());
  Raised r = Catch([&] { Open(dir.file("missing.txt")); });
  EXPECT_EQ(r.type, "IOError");
  EXPECT_EQ(r.text, "[Errno 2] No such file or directory: '" + dir.file("missing.txt") + "'");
  r = Catch([&] { Open(dir.path(), "w"); });
  EXPECT_EQ(r.type, "IOError");
  EXPECT_NE(r.text.find("Is a directory"), std::string::npos) << r.text;
}

TEST(AxoFile, ReadStopsAtNulAndRead32) {
  qvtest::TempDir dir;
  const std::string p = dir.file("b.bin");
  WriteFile(p, std::string("a\0b12345\x01\x02\x03\x04", 12));
  AXO_Object f = Open(p, "rb");
  // The read consumes all 8 bytes, "a", the 0 byte and "b12345", but returns only what precedes
  // the 0. The position is therefore at 01 02 03 04, which read_U32 takes as little-endian
  // 0x04030201, and nothing is left for the last read.
  EXPECT_EQ(Repr(Call(f, "read", {I(8)})), "'a'");
  EXPECT_EQ(Call(f, "read_U32").toInt(), 0x04030201);
  EXPECT_EQ(Catch([&] { Call(f, "read", {I(1)}); }).type, "IOError");
}

TEST(AxoFile, DigestsMatchPython) {
  qvtest::TempDir dir;
  const std::string p = dir.file("d.bin");
  std::string bytes;
  // The largest product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  WriteFile(p, bytes);
  // The letter case is part of the check: md5 is expected in upper case and sha1 in lower case.
  const std::string py = "import hashlib;d=open(\"" + p + "\",\"rb\").read();print(hashlib.md5(d).hexdigest().upper());print(hashlib.sha1(d).hexdigest())";
  std::istringstream expect(Py(py));
  std::string md5, sha1;
  expect >> md5 >> sha1;
  AXO_Object f = Open(p, "rb");
  EXPECT_EQ(Str(Call(f, "md5")), md5);
  EXPECT_EQ(Str(Call(f, "readline")), "");  // left at the end
  // The file is at its end here, so sha1 must go back to the start by itself to cover all the
  // bytes.
  if (XPK_IsServer()) { EXPECT_EQ(Str(Call(f, "sha1")), sha1); }
  // 10485761 is 10 * 1024 * 1024 + 1, one byte above the limit.
  WriteFile(p, std::string(10485761, 'z'));
  AXO_Object big = Open(p, "rb");
  Raised r = Catch([&] { Call(big, "md5"); });
  EXPECT_EQ(r.type, "IOError");
  EXPECT_EQ(r.text, "[Errno 1] in memory file operation on file > 10MB: '" + p + "'");
  if (XPK_IsServer()) { EXPECT_EQ(Catch([&] { Call(big, "sha1"); }).type, "IOError"); }
}

TEST(AxoFile, Base64TransferMatchesPython) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const std::string p = dir.file("abc");
  WriteFile(p, "abcdefgh");
  AXO_Object f = Open(p, "rb");
  // Three bytes from the start, "abc", give "YWJj" and leave the position at 3. The next read
  // therefore returns "d", and the call without arguments encodes the rest, "efgh".
  EXPECT_EQ(Str(Call(f, "load_base64", {I(0), I(3)})), "YWJj");
  EXPECT_EQ(Str(Call(f, "read", {I(1)})), "d");
  EXPECT_EQ(Str(Call(f, "load_base64")), TrimFileText(Py("import base64;print(base64.b64encode(b\"efgh\").decode())")));
  EXPECT_TRUE(Call(f, "load_base64").is(kAxoNoneType) || Catch([&] { Call(f, "load_base64"); }).type == "IOError");

  // save_base64 writes what Python decodes; with zlib, the length-prefixed form.
  const std::string payload = TrimFileText(Py("import base64;print(base64.b64encode(bytes(range(256))*3).decode())"));
  const std::string zpayload = TrimFileText(Py(
      "import base64,zlib,struct;d=b\"hello \"*500;print(base64.b64encode(b\"\\0\"+struct.pack(\"<I\",len(d))+zlib.compress(d)).decode())"));
  const std::string out = dir.file("out.bin");
  {
    AXO_Object w = Open(out, "wb");
    // Both calls write to the same open file one after the other, so it ends up with 768 raw bytes
    // followed by the 3000 inflated ones.
    Call(w, "save_base64", {S(payload)});
    Call(w, "save_base64", {S(zpayload)}, Kw({{"zlib", 1}}));
    Call(w, "close");
  }
  std::string expect;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 256; ++i) expect.push_back(static_cast<char>(i));
  for (int i = 0; i < 500; ++i) expect += "hello ";
  EXPECT_EQ(ReadFile(out), expect);
  AXO_Object r = Open(out, "rb");
  // 768 bytes are exactly 256 groups of three, so the base64 has no padding and equals the first
  // payload. The 0 bytes among them do not cut the result short, as they would in a plain read.
  EXPECT_EQ(Str(Call(r, "read", {I(768)}, Kw({{"as_base64", 1}}))), payload);
}

TEST(AxoFile, ZlibBlocksAreBoundedAndChecked) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  // Block layout: the zlib stream, then the inflated length little-endian.
  auto makeBlock = [&](const std::string& name, const std::string& dataExpr, const std::string& lengthExpr) {
    // Both expressions are Python source, and the length expression can use d. Thus "len(d)"
    // declares the true size, while a plain number can declare a false one.
    const std::string p = dir.file(name);
    Py("import zlib,struct;d=" + dataExpr + ";z=zlib.compress(d);open(\"" + p +
       "\",\"wb\").write(z+struct.pack(\"<I\"," + lengthExpr + "));print(len(z))");
    return p;
  };
  // The count given to read covers the zlib stream only, so the 4 bytes of the trailing length are
  // taken off.
  auto zsize = [&](const std::string& p) { return static_cast<int64_t>(ReadFile(p).size()) - 4; };
  const std::string good = makeBlock("good", "b\"abc\"*1000", "len(d)");
  std::string abc;
  for (int i = 0; i < 1000; ++i) abc += "abc";
  EXPECT_EQ(Str(Call(Open(good, "rb"), "read", {I(zsize(good))}, Kw({{"is_zlib", 1}}))), abc);
  // A bomb: 64 MiB of zeros in a few kilobytes, declared honestly or as a small length.
  const std::string bomb = makeBlock("bomb", "bytes(64<<20)", "len(d)");
  EXPECT_EQ(Catch([&] { Call(Open(bomb, "rb"), "read", {I(zsize(bomb))}, Kw({{"is_zlib", 1}})); }).type, "AssertionError");
  // The declared 1000 looks harmless, so the refusal has to come from the 64 MiB that the stream
  // really holds.
  const std::string liar = makeBlock("liar", "bytes(64<<20)", "1000");
  EXPECT_EQ(Catch([&] { Call(Open(liar, "rb"), "read", {I(zsize(liar))}, Kw({{"is_zlib", 1}})); }).type, "AssertionError");
  // The opposite lie: 1000 bytes are declared but only 100 come out, and that is refused too.
  const std::string shortLie = makeBlock("short", "b\"x\"*100", "1000");
  EXPECT_EQ(Catch([&] { Call(Open(shortLie, "rb"), "read", {I(zsize(shortLie))}, Kw({{"is_zlib", 1}})); }).type, "AssertionError");
  // The count, 50 * 1024 * 1024, is far larger than the file, yet the error is an AssertionError
  // and not the IOError of a read past the end.
  EXPECT_EQ(Catch([&] { Call(Open(good, "rb"), "read", {I(52428800)}, Kw({{"is_zlib", 1}})); }).type, "AssertionError");
  // The limit is a setting.
  AXO_File_SetInflateLimit(2000);
  // This block inflates to 3000 bytes and was accepted above, so only the lowered limit of 2000
  // can refuse it.
  EXPECT_EQ(Catch([&] { Call(Open(good, "rb"), "read", {I(zsize(good))}, Kw({{"is_zlib", 1}})); }).type, "AssertionError");
  // The limit is not tied to one file object, so it must be put back or later reads would still be
  // held to 2000.
  AXO_File_SetInflateLimit(kAxoFileDefaultInflateLimit);
  // readeval over a zlib block.
  const std::string lit = makeBlock("lit", "b\"[1, \\x27two\\x27, {\\x27k\\x27: 3}]\"", "len(d)");
  AXO_Object v = Call(Open(lit, "rb"), "readeval", {I(zsize(lit))}, Kw({{"is_zlib", 1}}));
  EXPECT_EQ(Repr(v), "[1, 'two', {'k': 3}]");
}

TEST(AxoFile, SaveLoadAndReadeval) {
  qvtest::TempDir dir;
  const std::string p = dir.file("saved.bin");
  AXO_Dictionary d;
  d.setInt("n", 7);
  d.setString("s", "text");
  {
    AXO_Object f = Open(p, "wb");
    Call(f, "save", {d.getObject()});
    Call(f, "save", {L({I(1), S("x")}).getObject()});
    Call(f, "close");
  }
  AXO_Object f = Open(p, "rb");
  // Each load returns one saved value, in the order of the save calls. A load after the last value
  // raises IOError.
  EXPECT_EQ(Repr(Call(f, "load")), Repr(d.getObject()));
  EXPECT_EQ(Repr(Call(f, "load")), "[1, 'x']");
  EXPECT_EQ(Catch([&] { Call(f, "load"); }).type, "IOError");

  // The 13 bytes are the 8 of the tuple, a 0 byte and "junk". Evaluation stops at the 0, so the
  // junk does no harm.
  WriteFile(p, std::string("(1, 'a')\0junk", 13));
  EXPECT_EQ(Repr(Call(Open(p, "rb"), "readeval", {I(13)})), "(1, 'a')");
}

TEST(AxoFile, XmlTokens) {
  qvtest::TempDir dir;
  const std::string p = dir.file("doc.xml");
  WriteFile(p, "\xEF\xBB\xBF<a x=\"1\"><b/>t</a>\n");
  // A token's first character tells its kind: "(" a start tag, "A" an attribute with its value,
  // "-" text and ")" an end tag. An empty element such as <b/> gives both a start and an end.
  // Neither the byte order mark nor the newline after the root yields a token.
  EXPECT_EQ(Repr(Call(Open(p, "rb"), "xmltokens")), "['(a', 'Ax 1', '(b', ')b', '-t', ')a']");
  WriteFile(p, "<a></b>\n");
  EXPECT_EQ(Catch([&] { Call(Open(p, "rb"), "xmltokens"); }).type, "PYXParserError");
  // With the argument 0 the mismatched end tag is reported as written instead of raising.
  EXPECT_EQ(Repr(Call(Open(p, "rb"), "xmltokens", {I(0)})), "['(a', ')b']");
}

TEST(AxoFile, AgentOffersTheFirstElevenMethods) {
  QV_REQUIRE_LATER();
  qvtest::TempDir dir;
  const std::string p = dir.file("a.txt");
  WriteFile(p, "12");
  AXO_Object f = Open(p, "rb");
  EXPECT_EQ(Catch([&] { Call(f, "sha1"); }).raised, true);
  // The count alone, 16 * 1024 * 1024, is refused, although the file holds just two bytes.
  EXPECT_EQ(Catch([&] { Call(f, "readeval", {I(16777216)}); }).type, "AssertionError");
  // The four-argument form is accepted here, and the two bytes "12" evaluate to the integer 12.
  EXPECT_EQ(Call(f, "readeval", {I(2), I(1), I(0), I(0)}).toInt(), 12);
}
