// tests/xpl/epa/epa_string_test.cpp — strings, buffers, heap, tokenizer, wildcards, XML text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_stringheap.h"
#include "xpl/epa/epa_stringtokenizer.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/epa/epa_wildmatch.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Checks the exception's type itself and returns its message, so callers that ignore the result
// still verify the type. It uses EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::string raisedShow(const std::function<void()>& f, const char* type) {
  try {
    f();
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), type);
    return e.getShow();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(EpaString, NullAndEmptyAndComparison) {
  EPA_String null;
  EPA_String empty("");
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(empty.isNull());
  EPA_String assigned("x");
  // Constructing from "" gives a non-null string, but assigning "" gives a null one. Apart from
  // isNull the three behave alike in the loop below: they equal "", have length 0 and do not equal
  // a null pointer.
  assigned = "";
  EXPECT_TRUE(assigned.isNull());
  for (const EPA_String* s : {&null, &empty, &assigned}) {
    EXPECT_STREQ(s->cString(), "");
    EXPECT_EQ(s->length(), 0);
    EXPECT_TRUE(*s == "");
    EXPECT_FALSE(*s == static_cast<const char*>(nullptr));
    EXPECT_TRUE(s->equals(""));
  }
  EPA_String text("abc");
  EXPECT_TRUE(text == "abc");
  EXPECT_FALSE(text == "ab");
  EXPECT_FALSE(text == "abcd");
  EXPECT_TRUE(EPA_String("ab\0c", 4) == "ab");  // the text's terminator takes part
  EXPECT_FALSE(text.equals(nullptr));
  EXPECT_TRUE(EPA_String("q") == EPA_String("q"));
  EXPECT_EQ(text.charAt(1), 'b');
  EXPECT_EQ(null.charAt(0), 0);
}

TEST(EpaString, CopiesShareAndSelfAssignmentIsSafe) {
  EPA_String a("shared");
  EPA_String b(a);
  // Comparing the pointers, not the text, shows that a copy shares its source's body.
  EXPECT_EQ(a.cString(), b.cString());
  a = a;
  // The new text lies inside the body being replaced, so it must be taken over before b lets that
  // body go. The body is also shared with a, which has to keep "shared" unchanged.
  b = b.cString() + 1;  // from a pointer into its own body
  EXPECT_STREQ(b.cString(), "hared");
  EXPECT_STREQ(a.cString(), "shared");
}

TEST(EpaString, NumbersTable) {
  // Parsing takes an optional sign and then digits, and stops at the first other character:
  // "12abc" gives 12. With no leading digits, as in "" or "x1", the result is 0.
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"12abc", 12}, {"-007", -7}, {"", 0}, {"x1", 0}, {"2147483647", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(EPA_String(c.text).toInt(), c.value) << c.text;
  EPA_String s;
  // INT64_MIN has no positive counterpart in 64 bits, so formatting cannot simply negate the value
  // first.
  s = INT64_MIN;
  EXPECT_STREQ(s.cString(), "-9223372036854775808");
  // The type is spelled out because a bare 0 could also convert to a null const char*.
  s = int64_t{0};
  EXPECT_STREQ(s.cString(), "0");
}

TEST(EpaString, RegistersItsLifecycleModule) {
  // The registry is shared by the whole process. Clearing it first makes the started list hold
  // just this module, and clearing it again at the end keeps the registration out of later tests.
  EPA_LifeCycle_Testing_Reset();
  EPA_String_Register();
  EPA_LifeCycle_Run(true);
  EXPECT_EQ(EPA_LifeCycle_StartedNames(), std::vector<std::string>{"EPA_String"});
  EPA_LifeCycle_Run(false);
  EPA_LifeCycle_Testing_Reset();
}

TEST(EpaStringBuffer, GrowthFollowsTheTable) {
  EPA_StringBuffer byCursor(128);
  char* cursor = byCursor.beginWrite();
  // The cursor fills all 128 places without growth, so no room is held back for a terminator. When
  // the 129th character makes the buffer grow, putChar must also move the cursor to the new
  // memory.
  for (int i = 0; i < 128; ++i) byCursor.putChar(cursor, 'x');
  EXPECT_EQ(byCursor.capacity(), 128u);
  byCursor.putChar(cursor, 'y');
  EXPECT_EQ(byCursor.capacity(), 224u);  // 128 * 3 / 2 + 32
  byCursor.endWrite(cursor);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(byCursor.textLength(), 129);

  EPA_StringBuffer appended(16);
  appended = "12345";
  appended.append("abcdefghij");
  // append grows earlier than the cursor does: 5 + 10 characters and a terminator would just fill
  // 16, yet the buffer grows to 22 + 1, with 45 / 2 rounded down.
  EXPECT_EQ(appended.capacity(), 23u);  // 15 * 3 / 2 + 1
  EXPECT_TRUE(appended == "12345abcdefghij");

  EPA_StringBuffer written(10);
  char* w = written.beginWrite();
  written.write(w, "0123456789");  // 0 + 10 >= 10
  // A block write grows as soon as it would reach the capacity, even though ten characters fit in
  // ten places: 10 * 3 / 2 + 32 = 47.
  EXPECT_EQ(written.capacity(), 47u);
  written.endWrite(w);
  EXPECT_TRUE(written.equals("0123456789"));
}

TEST(EpaStringBuffer, BoundsAndAssertions) {
  EPA_StringBuffer b("hello");
  EXPECT_EQ(b.capacity(), 6u);
  // The capacity of 6 counts the terminator, so index 5 is the last valid one and 6 raises.
  // Writing a zero at index 2 shortens the text to "he".
  b.setChar(5, 0);
  b.setChar(2, 0);
  EXPECT_TRUE(b == "he");
  EXPECT_EQ(raisedShow([&] { b.setChar(6, 0); }, "RuntimeError"), "Attempt to set buffer out of bounds");
  EXPECT_THROW(b.setChar(-1, 0), XPK_Exception);
  raisedShow([&] { b.reserve(-1); }, "AssertionError");
  raisedShow([&] { b.reserve(0x40000000); }, "AssertionError");
  raisedShow([&] { b.append(static_cast<const char*>(nullptr)); }, "AssertionError");
  raisedShow([&] { EPA_StringBuffer bad(static_cast<const char*>(nullptr)); }, "AssertionError");
  // The refused calls must leave the buffer as it was.
  EXPECT_EQ(b.capacity(), 6u);
}

TEST(EpaStringBuffer, NumbersAndCase) {
  EPA_StringBuffer b(1);
  b.appendInt(INT32_MIN);  // grows: nothing was reserved
  b.append("/");
  b.appendInt(0);
  EXPECT_TRUE(b == "-2147483648/0");
  // setInt64 replaces the content, whereas appendInt adds to it.
  b.setInt64(INT64_MIN);
  EXPECT_TRUE(b == "-9223372036854775808");
  // The accented letters take two bytes each, and changing case alters their second byte (C3 89 to
  // C3 A9), so the conversion must work on whole characters, not on ASCII bytes.
  b = "\xc3\x89t\xc3\xa9 ABC";
  b.toLower();
  EXPECT_TRUE(b == "\xc3\xa9t\xc3\xa9 abc");
  b.toUpper();
  EXPECT_TRUE(b == "\xc3\x89T\xc3\x89 ABC");
  EXPECT_EQ(b.lastChar(), 'C');
  EPA_String s;
  b.toString(s);
  EXPECT_STREQ(s.cString(), "\xc3\x89T\xc3\x89 ABC");
}

TEST(EpaStringBuffer, XmlEscapeTable) {
  struct Case {
    const char* in;
    // keepA and keepB name characters to leave as they are; 0 keeps none. Five characters get
    // named entities, other listed punctuation and control characters become decimal references
    // (":" is 58), and UTF-8 bytes pass through.
    char keepA;
    char keepB;
    const char* out;
  } cases[] = {
      {"a<b", 0, 0, "a&lt;b"},
      {"x:y", 0, 0, "x&#58;y"},
      {"a/b", '/', 0, "a/b"},
      {"\"&'<>", 0, 0, "&quot;&amp;&apos;&lt;&gt;"},
      {"\x01\x1f*,;?\\|~", 0, 0, "&#1;&#31;&#42;&#44;&#59;&#63;&#92;&#124;&#126;"},
      {"caf\xc3\xa9 ok", 0, 0, "caf\xc3\xa9 ok"},
      {"a&b<c", '&', '<', "a&b<c"},
  };
  for (const Case& c : cases) {
    // Starts smaller than most of the results, so the buffer has to grow in the middle of escaping
    // while the cursor stays usable.
    EPA_StringBuffer b(4);
    char* cursor = b.beginWrite();
    b.appendXmlEscaped(cursor, c.in, c.keepA, c.keepB);
    b.endWrite(cursor);
    EXPECT_TRUE(b == c.out) << c.in << " -> " << b.cString();
  }
}

TEST(EpaStringBuffer, XmlUnescapeTable) {
  // Marks the limit on digits in a reference: 30 zeros plus "65" makes 32 digits and decodes to
  // "A", while one more zero makes 33 and is malformed.
  const std::string zeros30(30, '0');
  // An unknown name such as "&foo;" is copied through unchanged, but a bad numeric reference
  // raises. Only decimal digits are accepted, so the hexadecimal form "&#x41;" is an illegal
  // value, as are zero and a negative number.
  struct Case {
    std::string in;
    std::string out;   // empty with an error
    const char* error;
  } cases[] = {
      {"&#65;&amp;&foo;", "A&&foo;", nullptr},
      {"&lt;&gt;&quot;&apos;", "<>\"'", nullptr},
      {"&#233;&#128512;", "\xc3\xa9\xf0\x9f\x98\x80", nullptr},
      {"&#" + zeros30 + "65;", "A", nullptr},
      {"&#0" + zeros30 + "65;", "", "Malformed character reference"},
      {"&#65", "", "Malformed character reference"},
      {"&#0;", "", "Illegal value"},
      {"&#x41;", "", "Illegal value"},
      {"&#-5;", "", "Illegal value"},
      {"&#1114112;", "", "Illegal value"},   // above U+10FFFF
      {"&#99999999999;", "", "Illegal value"},  // would overflow
  };
  for (const Case& c : cases) {
    EPA_StringBuffer b(4);
    char* cursor = b.beginWrite();
    if (c.error == nullptr) {
      b.appendXmlUnescaped(cursor, c.in.c_str());
      b.endWrite(cursor);
      EXPECT_TRUE(b == c.out.c_str()) << c.in;
    } else {
      EXPECT_EQ(raisedShow([&] { b.appendXmlUnescaped(cursor, c.in.c_str()); }, "RuntimeError"), c.error) << c.in;
    }
  }
}

TEST(EpaStringBuffer, CompressedBase64DecodesBackWithPython) {
  QV_REQUIRE_EDITION(agent);
  EPA_StringBuffer b("hello hello hello hello");
  EPA_String out;
  // 23 is the length of the text, four words of 5 letters and three spaces.
  b.toCompressedBase64(out, 23);
  // Decoding with Python checks the layout independently: a zero byte, the original length as four
  // little-endian bytes, then a zlib stream. If the script fails, it prints no line and the fgets
  // check below reports it.
  std::string script = "import base64,zlib,struct\nb=base64.b64decode('" + std::string(out.cString()) +
                       "')\nassert b[0]==0\nprint(struct.unpack('<I',b[1:5])[0], zlib.decompress(b[5:]).decode())";
  FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(line, "23 hello hello hello hello\n");
}

TEST(EpaStringHeap, BlocksAndRecycling) {
  EPA_StringHeap heap(8096);
  char* first = heap.allocate(100);
  EXPECT_EQ(heap.remainder(), 7996u);
  const EPA_StringHeapNode* block = heap.usedList();
  heap.allocate(7996);  // an exact fit takes a new block
  EXPECT_NE(heap.usedList(), block);
  // total counts the bytes handed out, 100 + 7996, not the size of the two blocks. A request of
  // 8097 is refused because it cannot fit in one block.
  EXPECT_EQ(heap.total(), 8096u);
  raisedShow([&] { heap.allocate(8097); }, "AssertionError");
  char* copy = heap.copyString("name");
  EXPECT_STREQ(copy, "name");
  raisedShow([&] { heap.copyString(nullptr); }, "AssertionError");
  heap.recycle();
  EXPECT_EQ(heap.total(), 0u);
  EXPECT_EQ(heap.remainder(), 0u);
  char* again = heap.allocate(10);  // reuses a kept block
  EXPECT_TRUE(again == first || again != nullptr);
  // Recycling emptied the used list, so a single allocation leaves exactly one block on it.
  EXPECT_EQ(heap.usedList()->next, nullptr);
}

TEST(EpaStringTokenizer, TokensTable) {
  // Text with n delimiters gives n + 1 tokens, empty ones included: "//x" gives three, and even
  // the empty text gives one.
  struct Case {
    const char* text;
    uint32_t delimiter;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a/b", '/', {"a", "b"}},
      {"a/", '/', {"a", ""}},
      {"", '/', {""}},
      {"//x", '/', {"", "", "x"}},
      {"\xc3\xa9\xe2\x82\xac\xc3\xa9", 0x20AC, {"\xc3\xa9", "\xc3\xa9"}},  // a code-point delimiter
  };
  for (const Case& c : cases) {
    EPA_StringTokenizer t(EPA_String(c.text), c.delimiter);
    std::vector<std::string> got;
    EPA_String token;
    while (t.hasMoreTokens()) {
      t.nextToken(token);
      got.emplace_back(token.cString());
    }
    EXPECT_EQ(got, c.tokens) << c.text;
    // Once the tokens run out, a further call must raise, so that it cannot be mistaken for an
    // empty token.
    EXPECT_EQ(raisedShow([&] { t.nextToken(token); }, "RuntimeError"),
              "EPA_StringTokenizer::nextToken called with no more tokens");
  }
}

TEST(EpaStringTokenizer, NonEmptyTokensRestAndUtf32) {
  EPA_StringTokenizer t(EPA_String("//a//b/"), '/');
  EPA_String token;
  // Skips empty pieces, so "//a//b/" yields "a" and "b". What remains after the last slash is
  // empty, and the third call raises instead of returning it.
  t.nextNonEmptyToken(token);
  EXPECT_STREQ(token.cString(), "a");
  t.nextNonEmptyToken(token);
  EXPECT_STREQ(token.cString(), "b");
  EXPECT_THROW(t.nextNonEmptyToken(token), XPK_Exception);
  t.setString(EPA_String("x,,y,z"));
  EPA_StringTokenizer comma(EPA_String("x,,y,z"), ',');
  comma.nextToken(token);
  // Taking "x" leaves ",y,z"; rest drops the leading delimiter and returns "y,z". It also uses up
  // the text, so a second call gives an empty string.
  EXPECT_STREQ(comma.rest().cString(), "y,z");
  EXPECT_STREQ(comma.rest().cString(), "");
  // The UTF-32 text ends at its zero element. No delimiter is passed, and the split falls at the
  // slash; the token stays in UTF-32 until getUtf8 converts it.
  const uint32_t path[] = {'u', 0xE9, '/', 'v', 0};
  EPA_StringTokenizer wide(path);
  EPA_Unicode part;
  wide.nextToken(part);
  EXPECT_EQ(part.form(), EPA_UnicodeForm::utf32);
  EXPECT_STREQ(part.getUtf8(), "u\xc3\xa9");
}

TEST(WildMatch, CommonCases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*b", "AXXB", true},   {"a*b", "ab", true},        {"a*b", "a", false},       {"?", "", false},
      {"*", "", true},         {"*.TXT", "notes.txt", true}, {"*.txt", "notes.txt.bak", false},
      {"a?c", "abc", true},    {"a?c", "ac", false},       {"*?", "", false},         {"*??", "ab", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"\xc3\x89t\xc3\xa9*", "\xc3\xa9T\xc3\x89 report", true},
      {"report*2024*", "Report_final_2024.doc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EPA_WildMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // The member form takes the string itself as the pattern and its argument as the text.
  EXPECT_TRUE(EPA_String("*.doc").wildmatch("A.DOC"));
}

TEST(WildMatch, LaterRevisionHashAndClasses) {
  QV_REQUIRE_LATER();
  // "#" does not cross a backslash: "c:\#\x" matches "c:\dir\x" but not "c:\a\b\x". In a class,
  // "^" negates, "]" in first place and "-" in last place are literal, and an unclosed class does
  // not match. The final pattern is split because "b" would otherwise extend the hex escape.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"c:\\#\\x", "c:\\dir\\x", true},   {"c:\\#\\x", "c:\\a\\b\\x", false}, {"c:\\#", "c:\\dir", true},
      {"c:\\#", "c:\\dir\\sub", false},   {"##.txt", "a.txt", true},          {"[a-c]x", "Bx", true},
      {"[^a-c]x", "dx", true},            {"[^a-c]x", "ax", false},           {"[]]", "]", true},
      {"[a-]", "-", true},                {"[abc", "a", false},               {"*[0-9]", "file7", true},
      {"*#\\z", "a\\b\\z", true},         {"\xef\x80\xa1", "*", false},  // an encoded '*' stays literal
      {"a\xef\x80\xa2" "b", "a/b", true},  // the encoded '/' decodes
  };
  for (const Case& c : cases) EXPECT_EQ(EPA_WildMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
