// tests/xpl/epa/epa_unicode_test.cpp — converters, EPA_Unicode forms, sanitize, file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Takes ints because a value such as 0xC3 does not fit a signed char and would be a narrowing
// error in a list of chars.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Besides the result code a case checks where the source cursor stopped, which is what a caller
// needs to go on or to report the bad place.
struct Utf8Result {
  int rc;
  size_t consumed;
  std::vector<uint32_t> out;
};

// The converter takes both cursors by reference and moves them, so the bytes read and the values
// written come from how far s and d have travelled. The output is cut to the written part before
// it is compared.
Utf8Result utf8To32(const std::string& in, bool lenient, size_t room = 64) {
  std::vector<uint32_t> out(room);
  const char* s = in.data();
  uint32_t* d = out.data();
  int rc = EPA_Utf8ToUtf32(s, in.data() + in.size(), d, out.data() + room, lenient);
  out.resize(static_cast<size_t>(d - out.data()));
  return {rc, static_cast<size_t>(s - in.data()), out};
}

TEST(UnicodeConverters, Utf8ToUtf32Table) {
  // On an error the cursor stays at the start of the bad sequence and what came before is kept: 41
  // C3 gives one value and consumed 1. A sequence cut off by the end of the input is exhausted,
  // not illegal, so a caller could supply more bytes. Lenient mode turns an encoded surrogate into
  // '?'.
  struct Case {
    std::string in;
    bool lenient;
    int rc;
    size_t consumed;
    std::vector<uint32_t> out;
  } cases[] = {
      {"A\xc3\xa9", false, kEpaConvOk, 3, {0x41, 0xE9}},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), false, kEpaConvOk, 4, {0x1F600}},
      {bytes({0xC3, 0x28}), false, kEpaConvIllegal, 0, {}},            // bad continuation
      {bytes({0x41, 0xC3}), false, kEpaConvSourceExhausted, 1, {0x41}},  // truncated
      {bytes({0xE2, 0x82}), false, kEpaConvSourceExhausted, 0, {}},
      {bytes({0xC0, 0xAF}), false, kEpaConvIllegal, 0, {}},            // overlong '/'
      {bytes({0xE0, 0x80, 0xAF}), false, kEpaConvIllegal, 0, {}},      // overlong
      {bytes({0xF0, 0x80, 0x80, 0xAF}), false, kEpaConvIllegal, 0, {}},  // overlong
      {bytes({0xF4, 0x90, 0x80, 0x80}), false, kEpaConvIllegal, 0, {}},  // above U+10FFFF
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}), false, kEpaConvIllegal, 0, {}},  // five bytes
      {bytes({0x80}), false, kEpaConvIllegal, 0, {}},                  // lone continuation
      {bytes({0xED, 0xA0, 0x80}), false, kEpaConvIllegal, 0, {}},      // encoded surrogate
      {bytes({0xED, 0xA0, 0x80}), true, kEpaConvOk, 3, {'?'}},
  };
  for (const Case& c : cases) {
    // Shows the input as hex in a failure message, since many of these inputs are not printable
    // text.
    SCOPED_TRACE(qvtest::hexOf(c.in));
    Utf8Result r = utf8To32(c.in, c.lenient);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.out, c.out);
  }
  unsigned char surrogate[3] = {0xED, 0xA0, 0x80};
  // The form check accepts an encoded surrogate that the strict conversion above refuses, so
  // passing this check does not mean that a strict conversion will succeed.
  EXPECT_TRUE(EPA_IsLegalUtf8(surrogate, 3));
}

TEST(UnicodeConverters, TargetExhaustionLeavesCursorAtCharacter) {
  std::string in = bytes({0x41, 0xF0, 0x9F, 0x98, 0x80});
  std::vector<char16_t> out(2);
  const char* s = in.data();
  char16_t* d = out.data();
  // The letter takes the first unit. Neither half of the pair is written to the second, and the
  // source stays before the four-byte sequence, so the conversion can be resumed with a new
  // buffer.
  EXPECT_EQ(EPA_Utf8ToUtf16(s, in.data() + in.size(), d, out.data() + 2, false), kEpaConvTargetExhausted);
  EXPECT_EQ(s - in.data(), 1);  // the pair needs two units, only one was left
  EXPECT_EQ(d - out.data(), 1);
}

TEST(UnicodeConverters, Utf16Table) {
  // A high surrogate followed by something else is illegal, but at the very end of the input it is
  // exhausted, because its low half could still follow. Lenient mode copies the lone surrogate
  // through as 0xD800, unlike the UTF-8 direction, which gives '?'.
  struct Case {
    std::u16string in;
    bool lenient;
    int rc;
    std::vector<uint32_t> out;
  } cases[] = {
      {u"a\U0001F600b", false, kEpaConvOk, {'a', 0x1F600, 'b'}},
      {std::u16string{0xD800, 0x0041}, false, kEpaConvIllegal, {}},
      {std::u16string{0xD800, 0x0041}, true, kEpaConvOk, {0xD800, 0x41}},
      {std::u16string{0xDC00}, false, kEpaConvIllegal, {}},
      {std::u16string{0x41, 0xD83D}, false, kEpaConvSourceExhausted, {0x41}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out(8);
    const char16_t* s = c.in.data();
    uint32_t* d = out.data();
    EXPECT_EQ(EPA_Utf16ToUtf32(s, c.in.data() + c.in.size(), d, out.data() + 8, c.lenient), c.rc);
    out.resize(static_cast<size_t>(d - out.data()));
    EXPECT_EQ(out, c.out);
  }
}

TEST(UnicodeConverters, Utf32ToUtf8AndUtf16Table) {
  // The two targets have separate expectations because they differ above U+10FFFF: 0x110000 still
  // fits the four-byte UTF-8 pattern and is written as F4 90 80 80 even in strict mode, while
  // UTF-16 has no form for it. 0x200000 needs more than 21 bits, so UTF-8 gives '?' and still
  // reports success.
  struct Case {
    uint32_t in;
    bool lenient;
    int rc8;
    std::string utf8;
    int rc16;
    std::u16string utf16;
  } cases[] = {
      {0x41, false, kEpaConvOk, "A", kEpaConvOk, u"A"},
      {0x7FF, false, kEpaConvOk, bytes({0xDF, 0xBF}), kEpaConvOk, u"\u07FF"},
      {0xFFFF, false, kEpaConvOk, bytes({0xEF, 0xBF, 0xBF}), kEpaConvOk, u"\uFFFF"},
      {0x10FFFF, false, kEpaConvOk, bytes({0xF4, 0x8F, 0xBF, 0xBF}), kEpaConvOk, u"\U0010FFFF"},
      {0x110000, false, kEpaConvOk, bytes({0xF4, 0x90, 0x80, 0x80}), kEpaConvIllegal, u""},
      {0x110000, true, kEpaConvOk, bytes({0xF4, 0x90, 0x80, 0x80}), kEpaConvOk, u"?"},
      {0x200000, false, kEpaConvOk, "?", kEpaConvIllegal, u""},
      {0xD800, false, kEpaConvIllegal, "", kEpaConvIllegal, u""},
      {0xD800, true, kEpaConvOk, bytes({0xED, 0xA0, 0x80}), kEpaConvOk, u"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out8[8];
    const uint32_t* s = &c.in;
    char* d = out8;
    EXPECT_EQ(EPA_Utf32ToUtf8(s, &c.in + 1, d, out8 + 8, c.lenient), c.rc8);
    // The text is built from the distance d has moved, as the converter's output is not taken to
    // end in a zero.
    EXPECT_EQ(std::string(out8, static_cast<size_t>(d - out8)), c.utf8);
    char16_t out16[4];
    // The first conversion moved the cursor, so it is set back to the value before the second one.
    s = &c.in;
    char16_t* d16 = out16;
    EXPECT_EQ(EPA_Utf32ToUtf16(s, &c.in + 1, d16, out16 + 4, c.lenient), c.rc16);
    EXPECT_EQ(std::u16string(out16, static_cast<size_t>(d16 - out16)), c.utf16);
  }
}

TEST(UnicodeConverters, StrictUtf32ToUtf16SkipsLargeValuesAndReportsAtEnd) {
  uint32_t in[] = {'a', 0x110000, 'b'};
  char16_t out[4];
  const uint32_t* s = in;
  char16_t* d = out;
  // A value that is too large does not stop the strict conversion: 'b' after it is still written,
  // and just the result code tells that something was left out.
  EXPECT_EQ(EPA_Utf32ToUtf16(s, in + 3, d, out + 4, false), kEpaConvIllegal);
  EXPECT_EQ(std::u16string(out, static_cast<size_t>(d - out)), u"ab");
}

TEST(UnicodeConverters, EncodeUtf8Char) {
  char buffer[8];
  // The result is compared as a C string, so this function, unlike the converters with cursors,
  // has to end its output with a zero.
  EPA_EncodeUtf8Char(buffer, 65);
  EXPECT_STREQ(buffer, "A");
  try {
    EPA_EncodeUtf8Char(buffer, 0xD800);
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "UnicodeError");
    // The server's text carries a number for the place of the failure, the client's does not.
    EXPECT_STREQ(e.getShow(), XPK_IsServer() ? "Illegal Unicode 1" : "Illegal Unicode");
  }
}

// Round trips through EPA_Unicode of texts Python also encodes: all forms agree with Python.
TEST(EpaUnicode, RoundTripsAgreeWithPython) {
  // The texts cover the empty string and sequences of one, two, three and four bytes, the last of
  // which need a surrogate pair in UTF-16.
  const std::vector<std::string> texts = {"", "plain.txt", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 smile",
                                          "\xe4\xb8\xad\xe6\x96\x87\xf0\x90\x8d\x88"};
  std::string list;
  // Passing hex digits keeps the texts clear of any quoting trouble in the shell and in Python.
  for (const std::string& t : texts) list += "'" + qvtest::hexOf(t) + "',";
  std::string out = qvtest::runOracle("/usr/bin/python3 -c \"\nfor h in [" + list +
                                      "]:\n  s=bytes.fromhex(h).decode()\n  print(s.encode('utf-16-le').hex(), "
                                      "s.encode('utf-32-le').hex())\"");
  size_t pos = 0;
  for (const std::string& text : texts) {
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    // Each line holds the UTF-16 and the UTF-32 hex with a space between. For the empty text the
    // line is a single space, and both parts come out empty.
    std::string hex16 = line.substr(0, line.find(' ')), hex32 = line.substr(line.find(' ') + 1);
    EPA_Unicode u;
    u.setUtf8(text.c_str());
    const char16_t* utf16 = u.getUtf16();
    // length() counts units of the form the object has now, so it is read after getUtf16 and
    // multiplied by 2, and below after getUtf32 and multiplied by 4. The little-endian encodings
    // are used because they add no byte order mark.
    EXPECT_EQ(qvtest::hexOf(std::string(reinterpret_cast<const char*>(utf16), u.length() * 2u)), hex16) << text;
    const uint32_t* utf32 = u.getUtf32();
    EXPECT_EQ(qvtest::hexOf(std::string(reinterpret_cast<const char*>(utf32), u.length() * 4u)), hex32) << text;
    EXPECT_EQ(std::string(u.getUtf8()), text);
    // A getter changes the form of the object itself, so the last one called decides what form()
    // returns.
    EXPECT_EQ(u.form(), EPA_UnicodeForm::utf8);
  }
}

TEST(EpaUnicode, EmptyBecomesEmptyUtf8AndPointersSurviveOneChange) {
  EPA_Unicode u;
  EXPECT_EQ(u.form(), EPA_UnicodeForm::empty);
  // An object that was never set gives an empty string, not a null pointer.
  EXPECT_STREQ(u.getUtf8(), "");
  u.setUtf8("abc");
  const char* old = u.getUtf8();
  // The source lies inside the buffer being replaced, so that buffer has to stay valid until the
  // new text has been copied.
  u.setUtf8(old + 1);  // set from a pointer into its own text
  EXPECT_STREQ(u.getUtf8(), "bc");
  EXPECT_STREQ(old, "abc");  // the former text stays until the next change
  EXPECT_EQ(u.length(), 2);
}

TEST(EpaUnicode, StrictIllegalUtf8RaisesSanitizedValueOrConvertsWithFlag) {
  std::string bad = bytes({0x41, 0xFF, 0x42});
  EPA_Unicode strict(0u);
  // Setting the text does not check it; the bad byte is found when getUtf32 has to convert.
  strict.setUtf8(bad.c_str());
  try {
    strict.getUtf32();
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "UnicodeError");
    if (XPK_IsServer()) {
      EXPECT_STREQ(e.getShow(), "Illegal Unicode 6A ($value)");
      // The byte FF becomes the introducer U+10FFF0, the digit 2 for two hex digits, and FF; the
      // final B is the original letter. The literal is split because a hex escape would otherwise
      // take in the digits after it.
      EXPECT_STREQ(e.findString("value"), "A\xf4\x8f\xbf\xb0" "2FFB");
    } else {
      EXPECT_STREQ(e.getShow(), "Illegal Unicode");
    }
  }
  EXPECT_EQ(strict.form(), EPA_UnicodeForm::utf8);  // a failed conversion keeps the old form
  EPA_Unicode lenient(kEpaUnicodeFlagSanitize);
  lenient.setUtf8(bad.c_str());
  const uint32_t* text = lenient.getUtf32();
  // With the flag the same escaped text is returned as the result instead of being carried by an
  // exception: three input bytes become six values.
  EXPECT_EQ(std::vector<uint32_t>(text, text + lenient.length()),
            (std::vector<uint32_t>{'A', 0x10FFF0, '2', 'F', 'F', 'B'}));
}

TEST(EpaUnicode, SanitizeTable) {
  const std::string introducer = "\xf4\x8f\xbf\xb0";
  // One bad byte changes how the whole text is treated: in 41 C3 A9 FF the valid two-byte
  // character is escaped byte by byte as well, and just the ASCII letter stays. Text without a bad
  // byte is unchanged unless it holds a character from the escape range itself, which could
  // otherwise be mistaken for an escape.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"clean \xc3\xa9", "clean \xc3\xa9"},
      {bytes({0x41, 0xFF, 0x42}), "A" + introducer + "2FFB"},
      {bytes({0x41, 0xC3, 0xA9, 0xFF}), "A" + introducer + "2C3" + introducer + "2A9" + introducer + "2FF"},
      {bytes({0xF4, 0x8F, 0xBF, 0xB5}),  // clean, but U+10FFF5 is in the escape range
       introducer + "2F4" + introducer + "28F" + introducer + "2BF" + introducer + "2B5"},
      {bytes({0x61, 0xC3}), "a" + introducer + "2C3"},  // truncated sequence
  };
  for (const Case& c : cases) {
    EPA_Unicode u;
    u.setUtf8(c.in.c_str());
    u.sanitize();
    EXPECT_EQ(std::string(u.getUtf8()), c.out) << qvtest::hexOf(c.in);
  }
  EPA_Unicode wide;
  const char16_t units[] = {0x41, 0xD800, 0x42, 0};
  wide.setUtf16(units);
  wide.sanitize();
  // A UTF-16 unit is escaped with the digit 4 and four hex digits, so D800 becomes 4D800, and the
  // B after it is ordinary text.
  EXPECT_EQ(std::string(wide.getUtf8()), "A" + introducer + "4D800B");
  EPA_Unicode utf32;
  utf32.setEscapeMarker();
  // An object marked by setEscapeMarker has no text that could be sanitized, so the call raises.
  EXPECT_THROW(utf32.sanitize(), XPK_Exception);
}

TEST(EpaUnicode, FailuresNameTheConversion) {
  EPA_Unicode u(0u);
  // A low surrogate with no high one before it cannot be converted in strict mode.
  const char16_t lone[] = {0x41, 0xDC01, 0};
  u.setUtf16(lone);
  try {
    u.getUtf8();
    FAIL();
  } catch (const XPK_Exception& e) {
    // getShow returns the text with its placeholder still in it; the value for $cr is fetched from
    // the exception by name.
    EXPECT_STREQ(e.getShow(), XPK_IsServer() ? "Illegal Unicode 2 - $cr" : "Illegal Unicode");
    if (XPK_IsServer()) {
      int64_t cr = 0;
      EXPECT_TRUE(e.findNumber("cr", &cr));
      EXPECT_EQ(cr, kEpaConvIllegal);
    }
  }
  u.setEscapeMarker();
  EPA_Unicode other;
  other.setUtf8("x");
  try {
    u.append(other);
    FAIL();
  } catch (const XPK_Exception& e) {
    // The type is compared letter by letter, so this spelling has to match the one that is raised.
    EXPECT_STREQ(e.getType(), "NotImplemetedError");
  }
}

TEST(EpaUnicode, AppendConvertsToTheObjectsForm) {
  EPA_Unicode u, tail;
  u.setUtf8("ab");
  tail.setUtf8("\xc3\xa9");
  // Leaves tail in UTF-32 while u is in UTF-8, so the append has to convert the argument and not
  // just join the bytes.
  tail.getUtf32();
  u.append(tail);
  EXPECT_STREQ(u.getUtf8(), "ab\xc3\xa9");
  u.append(u"\U0001F600");
  // Appending UTF-16 text moves the whole object to that form, including the UTF-8 text it already
  // held.
  EXPECT_EQ(u.form(), EPA_UnicodeForm::utf16);
  EXPECT_EQ(std::u16string(u.getUtf16()), u"ab\u00e9\U0001F600");
  u.append("!");
  EXPECT_STREQ(u.getUtf8(), "ab\xc3\xa9\xf0\x9f\x98\x80!");
}

TEST(EpaUnicode, HashIsDjb2OfSignedBytes) {
  EPA_Unicode u;
  // With no text the hash is the start value, 5381.
  EXPECT_EQ(u.hash(), 5381u);
  u.setUtf8("a");
  // Each byte multiplies the hash by 33 and is then added: 5381 * 33 = 177573, and 97 for 'a'
  // makes 177670.
  EXPECT_EQ(u.hash(), 177670u);
  u.setUtf8("\xc3\xa9");  // signed bytes -61, -87
  // Byte C3 counts as -61 and not as 195, and the sum wraps in 32 bits. Reading the bytes as
  // unsigned would give other hashes for text outside ASCII.
  EXPECT_EQ(u.hash(), (5381u * 33u + uint32_t(-61)) * 33u + uint32_t(-87));
}

TEST(EpaUnicode, CaseMappingAndComparison) {
  EPA_Unicode u;
  // The literals are split after 9f because the letter e that follows is a hex digit and would be
  // read as part of the escape.
  u.setUtf8("Stra\xc3\x9f" "e \xc3\xa9t\xc3\xa9 \xce\xb1\xce\xb2");
  u.toUpper();
  EXPECT_EQ(u.form(), EPA_UnicodeForm::utf16);
  // The mapping goes character by character, so the sharp s, which has no single capital here,
  // stays as it is and does not become SS.
  EXPECT_STREQ(u.getUtf8(), "STRA\xc3\x9f" "E \xc3\x89T\xc3\x89 \xce\x91\xce\x92");
  u.toLower();
  EXPECT_STREQ(u.getUtf8(), "stra\xc3\x9f" "e \xc3\xa9t\xc3\xa9 \xce\xb1\xce\xb2");
  EPA_Unicode a, b;
  a.setUtf8("\xc3\x89t\xc3\xa9");
  b.setUtf8("\xc3\xa9T\xc3\x89");
  // The second argument asks for a comparison that respects case: these two differ just in case,
  // so they are equal with false and unequal with true.
  EXPECT_EQ(a.compare(b, false), 0);
  EXPECT_NE(a.compare(b, true), 0);
  a.setUtf8("apple");
  b.setUtf8("banana");
  EXPECT_EQ(a.compare(b, true), -1);
  EXPECT_EQ(b.compare(a, true), 1);
}

TEST(EpaUnicode, PrivateUseMapping) {
  // A dot or a space is replaced just at the end of the name: in "a?b." the last dot becomes F029,
  // while the one inside "a.b" stays. A colon is left alone, and so is the control character 0x10,
  // though 0x01 and 0x1F are mapped.
  struct Case {
    std::u32string name;
    std::u32string encoded;
  } cases[] = {
      {U"a?b.", U"a\uF025b\uF029"},
      {U"a.b", U"a.b"},
      {U"x:y ", U"x:y\uF028"},
      {U"<*|\\/\">", U"\uF023\uF021\uF027\uF026\uF022\uF020\uF024"},
      {U"\x01\x10\x1f", U"\uF001\x10\uF01F"},
  };
  for (const Case& c : cases) {
    EPA_Unicode u;
    // setUtf32 gets no length, so it needs the terminating zero that c_str provides. The cast
    // joins two types of the same size.
    u.setUtf32(reinterpret_cast<const uint32_t*>(c.name.c_str()));
    u.encodePrivateUse();
    const uint32_t* text = u.getUtf32();
    EXPECT_EQ(std::u32string(reinterpret_cast<const char32_t*>(text), u.length()), c.encoded);
    // Decoding the same object must give back the original name, so the mapping loses nothing for
    // these cases.
    u.decodePrivateUse();
    text = u.getUtf32();
    EXPECT_EQ(std::u32string(reinterpret_cast<const char32_t*>(text), u.length()), c.name);
  }
  EPA_Unicode decodeOnly;
  const uint32_t forms[] = {0xF02B, 0xF02C, 0xF02D, 0xF02E, 0xF021, 0};
  decodeOnly.setUtf32(forms);
  // Passing '*' leaves U+F021 as it is, although the call without arguments above turns it back
  // into '*'. The first four values decode to a colon, comma, semicolon and tilde; encoding does
  // not produce the one for the colon by default.
  decodeOnly.decodePrivateUse('*', 0);
  EXPECT_EQ(std::u32string(reinterpret_cast<const char32_t*>(decodeOnly.getUtf32())), U":,;~\uF021");
}

TEST(EpaUnicode, RemoveMarkers) {
  const uint32_t text[] = {'a', 0x10FFF2, 'x', 'b', 0x10FFF3, 'y', 'c', 0};
  EPA_Unicode u;
  u.setUtf32(text);
  // Each marker is removed together with the one character after it: 0x10FFF2 takes the x and
  // 0x10FFF3 takes the y, which leaves abc.
  u.removeMarkers();
  EXPECT_STREQ(u.getUtf8(), "abc");
}

TEST(EpaUnicode, CodePagesThroughIconv) {
  EPA_Unicode u;
  // The code page says how the bytes of a multi-byte text are to be read, so it is set before the
  // text.
  u.setCodePage(1252);
  u.setMultiByte("caf\xe9 \x80");  // é and the euro sign in Windows-1252
  EXPECT_STREQ(u.getUtf8(), "caf\xc3\xa9 \xe2\x82\xac");
  u.setUtf8("\xc3\xa9\xe4\xb8\xad");  // é, then a character 1252 lacks
  // The character missing from the code page is replaced by '?' and no error is raised, so this
  // direction can lose text without notice.
  EXPECT_STREQ(u.getMultiByte(), "\xe9?");
  EPA_Unicode utf8;
  utf8.setMultiByte("caf\xc3\xa9");  // the process code page is UTF-8
  EXPECT_STREQ(utf8.getUtf8(), "caf\xc3\xa9");
  utf8.setMultiByte("\xff");
  try {
    // The invalid byte was accepted when it was set and is found by the conversion, which raises
    // RuntimeError with the name of the Windows call as its "api" value.
    utf8.getUtf16();
    FAIL();
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "RuntimeError");
    EXPECT_STREQ(e.findString("api"), "MultiByteToWideChar");
  }
}

// File names are bytes: every name, clean or not, comes back to the same bytes, and the mapping
// is Python's surrogateescape.
TEST(FileNames, RoundTripToTheSameBytesAsPython) {
  // In surrogateescape a byte b that cannot be decoded becomes U+DC00 + b, so E9 becomes U+DCE9.
  // The encoded surrogate ED A0 80 is not valid UTF-8 and turns into three such values, one for
  // each byte.
  const std::vector<std::string> names = {"plain", "caf\xc3\xa9", bytes({'c', 'a', 'f', 0xE9}),  // Latin-1 é
                                          bytes({0xFF, 0xFE, '.', 't'}), bytes({0xED, 0xA0, 0x80}),
                                          bytes({0xC3}), bytes({0xF0, 0x9F, 0x98, 0x80, 0x80})};
  std::string list;
  for (const std::string& n : names) list += "'" + qvtest::hexOf(n) + "',";
  // surrogatepass lets Python write out the lone surrogates that the decoding has just produced;
  // without it the encode call would raise.
  std::string out = qvtest::runOracle(
      "/usr/bin/python3 -c \"\nfor h in [" + list +
      "]:\n  s=bytes.fromhex(h).decode('utf-8','surrogateescape')\n  print(s.encode('utf-16-le','surrogatepass').hex(), "
      "s.encode('utf-8','surrogatepass').hex())\"");
  size_t pos = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(qvtest::hexOf(name));
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    std::string hex16 = line.substr(0, line.find(' ')), hex8 = line.substr(line.find(' ') + 1);
    EPA_Unicode u;
    // The name is passed with its length, because name.data() is treated as plain bytes.
    u.setFileName(name.data(), static_cast<int>(name.size()));
    const char16_t* utf16 = u.getUtf16();
    EXPECT_EQ(qvtest::hexOf(std::string(reinterpret_cast<const char*>(utf16), u.length() * 2u)), hex16);
    std::string back;
    u.getFileName(back);
    EXPECT_EQ(back, name);
    // The dirty UTF-8 form and back.
    std::string utf8(name.size() * 3, '\0');
    const char* s = name.data();
    char* d = utf8.data();
    // Three output bytes for each input byte are enough: the worst case is a byte that becomes one
    // surrogate, as FF becomes U+DCFF, written ED B3 BF.
    ASSERT_EQ(EPA_FileNameToUtf8(s, name.data() + name.size(), d, utf8.data() + utf8.size()), kEpaConvOk);
    utf8.resize(static_cast<size_t>(d - utf8.data()));
    EXPECT_EQ(qvtest::hexOf(utf8), hex8);
    std::string again(utf8.size(), '\0');
    s = utf8.data();
    d = again.data();
    // The way back turns three bytes into one or copies them, so a buffer of the same size cannot
    // overflow.
    ASSERT_EQ(EPA_Utf8ToFileName(s, utf8.data() + utf8.size(), d, again.data() + again.size()), kEpaConvOk);
    again.resize(static_cast<size_t>(d - again.data()));
    EXPECT_EQ(again, name);
  }
}

TEST(FileNames, SurrogatesOutsideTheEscapeRangeAreRefused) {
  // 0xD800 is not one of the values from U+DC80 to U+DCFF that stand for a byte, so no file name
  // could be written for it.
  const char16_t text[] = {'a', 0xD800, 0};
  EPA_Unicode u;
  u.setUtf16(text);
  std::string out;
  EXPECT_THROW(u.getFileName(out), XPK_Exception);
}

}  // namespace
