// Value forms: repr read back by the literal reader, the '~' text form, the saved form, and the
// object functions (call, copy, strip, compare).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_secret.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_stringbuffer.h"

using namespace axotest;

namespace {

// Takes values through their text and saved forms and back, then checks the functions that work on
// whole objects. Small helpers build values or wrap one direction of a conversion, and
// RoundTripValues supplies the sample shared by the literal, tilde and saved-form tests. A round
// trip through text is judged by ExpectSameValue, which compares type and repr; one through the
// saved form by type, equality and equal bytes. Other tests feed damaged input and expect a
// particular exception, and several expectations depend on the edition.
AXO_Object D(std::initializer_list<std::pair<AXO_Object, AXO_Object>> entries) {
  AXO_Dictionary d;
  for (const auto& e : entries) d.set(e.first, e.second);
  return d.getObject();
}
AXO_Object Secret(const char* text) { return AXO_Object(new AXO_SecretType(S(text))); }
AXO_Object TriquoteString(const char* text) {
  AXO_Object s = S(text);
  // Marks the string in place through the checked cast, so the holder returned below carries the
  // flag.
  PyString_SafeCast(s)->setTriquote(true);
  return s;
}

// The false passed on means that decoding is not forced: only a text that starts with '~' is taken
// as the encoded form.
AXO_Object Parse(std::string_view text, bool json = false) {
  AXO_Object out;
  AXO_Object_FromText(text, out, false, json);
  return out;
}

std::string Saved(const AXO_Object& v) {
  std::string out;
  AXO_Object_Save(out, v);
  return out;
}

// The first flag asks for the encoded form and the second for the leading '~'; TildeFormRoundTrips
// clears the second to get the bare text.
std::string Tilde(const AXO_Object& v) {
  std::string out;
  AXO_Object_ToString(v, out, true, true);
  return out;
}

// Tells whether a value can be saved. It walks containers recursively, because one secret at any
// depth makes the whole save raise. There is no guard against cycles, so the value must not
// contain itself.
bool SavedFormAllowed(const AXO_Object& v) {
  if (v.is(kAxoSecretType)) return false;
  if (!v.is(kAxoListType) && !v.is(kAxoTupleType) && !v.is(kAxoDictType)) return true;
  bool ok = true;
  AXO_Iterator it(v, false);
  while (it.position() < it.end()) {
    // next() has to come before item(), and it also moves the position that ends the loop.
    it.next();
    ok = ok && SavedFormAllowed(it.item());
  }
  return ok;
}

// Values whose text form reads back as the same text. The agent writes floats with six decimals,
// so only floats exact at that precision are used there.
std::vector<AXO_Object> RoundTripValues() {
  // The edges matter here. INT64_MIN without its sign is 9223372036854775808, one more than an
  // int64 can hold, so the reader must take the sign into account. The control characters are
  // built with an explicit length of 5.
  std::vector<AXO_Object> v = {
      I(0), I(5), I(-7), I(99), I(100), I(-100), I(INT64_MAX), I(INT64_MIN), I(1234567890123LL),
      F(2.5), F(-0.125), F(0.0), F(1024.75),
      S(""), S("plain"), S("it's"), S("say \"hi\""), S("both ' and \""), S("back\\slash"),
      S("tab\tline\nret\r"), S(std::string("\x01\x02\x0f\x10\x1f", 5)), S("Grüße ✓ 𝄞 日本"),
      None(),
      T({}).getObject(), T({I(1)}).getObject(), T({I(1), S("a"), None()}).getObject(),
      L({}).getObject(), L({I(1), L({I(2), L({I(3)}).getObject()}).getObject()}).getObject(),
      D({}), D({{S("a"), I(1)}, {S("b"), L({F(1.5), S("x")}).getObject()}}),
      D({{I(3), T({I(1), I(2)}).getObject()}, {S("nested"), D({{S("deep"), D({{S("er"), None()}})}})}}),
  };
  if (XPK_IsServer()) {
    AXO_Object t, f;
    AXO_Object_SetTrue(t);
    AXO_Object_SetFalse(f);
    for (AXO_Object x : {t, f, F(0.1), F(-123456.789), F(1e300), F(-2.5e-3), TriquoteString("multi\nline ' text")})
      v.push_back(x);
  }
  return v;
}

void ExpectSameValue(const AXO_Object& got, const AXO_Object& want, const std::string& label) {
  // A failed ASSERT leaves only this helper, not the calling test, so a loop over many values goes
  // on to the next one.
  ASSERT_FALSE(got.isEmpty()) << label;
  // This compares the addresses of the type names, in line with how type tests work.
  EXPECT_EQ(got.typeName(), want.typeName()) << label;
  EXPECT_EQ(Repr(got), Repr(want)) << label;
}

}  // namespace

TEST(AxoValueForm, ReprReadsBack) {
  for (const AXO_Object& v : RoundTripValues()) {
    std::string text = Repr(v);
    ExpectSameValue(Parse(text), v, text);
  }
}

TEST(AxoValueForm, JsonReprReadsBack) {
  QV_REQUIRE_SERVER();  // the JSON writer is the server's
  // The text mixes a slash, quotes, a control character and a non-ASCII letter, which a JSON
  // writer has to escape or pass through correctly.
  AXO_Object v = D({{S("name"), S("a/b \"q\" \x01 é")}, {S("list"), L({I(-3), F(2.5), None()}).getObject()}});
  std::string json = Repr(v, true);
  AXO_Object back = Parse(json, true);
  EXPECT_EQ(Repr(back, true), json);
  // With the JSON flag the reader takes these lower-case words as the None, True and False values.
  EXPECT_TRUE(Parse("null", true).is(kAxoNoneType));
  EXPECT_TRUE(Parse("true", true).is(kAxoTrueType));
  EXPECT_TRUE(Parse("false", true).is(kAxoFalseType));
}

TEST(AxoValueForm, SecretsReadBackAsEmptyStrings) {
  AXO_Object v = L({S("user"), Secret("hunter2")}).getObject();
  std::string text = Repr(v);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  ExpectSameValue(Parse(text), L({S("user"), S("")}).getObject(), text);
  if (XPK_IsServer()) {
    std::string tilde = Tilde(v);
    ExpectSameValue(Parse(tilde), L({S("user"), S("")}).getObject(), tilde);
  }
  // One secret inside a list is enough to refuse the whole save, and the message is the one the
  // base type gives for save.
  EXPECT_RAISES(Saved(v), "TypeError", "save is not supported");
}

TEST(AxoValueForm, TildeFormRoundTrips) {
  QV_REQUIRE_SERVER();
  for (const AXO_Object& v : RoundTripValues()) {
    std::string tilde = Tilde(v);
    ASSERT_EQ(tilde[0], '~');
    ExpectSameValue(Parse(tilde), v, Repr(v));
    // Without the '~' the caller forces the decoding.
    std::string bare;
    AXO_Object_ToString(v, bare, true, false);
    EXPECT_EQ("~" + bare, tilde);
    AXO_Object back;
    AXO_Object_FromText(bare, back, true, false);
    ExpectSameValue(back, v, Repr(v));
  }
}

TEST(AxoValueForm, TildeFormDecodesWithBase64AndPythonZlib) {
  QV_REQUIRE_SERVER();
  for (const AXO_Object& v : {I(5), D({{S("k"), L({S("Grüße"), F(2.5), T({I(-1)}).getObject()}).getObject()}})}) {
    std::string tilde = Tilde(v);
    std::string repr = Repr(v);
    // Undoes the block with Python alone: byte 0 must be 0, the next four hold a little-endian
    // length, and the rest is a zlib stream. The length counts the closing zero byte, which is cut
    // off before the text is compared with the repr.
    std::string script =
        "import sys,zlib,struct\n"
        "b=sys.stdin.buffer.read()\n"
        "assert b[0]==0\n"
        "n=struct.unpack('<I',b[1:5])[0]\n"
        "t=zlib.decompress(b[5:])\n"
        "assert n==len(t) and t[-1]==0\n"
        "sys.stdout.buffer.write(t[:-1])\n";
    // The script travels as hex because its quotes and line breaks would not survive the nested
    // shell quoting. substr(1) drops the '~', which is not a Base64 character.
    std::string out = qvtest::runOracle("printf %s '" + tilde.substr(1) +
                                        "' | base64 -d | /usr/bin/python3 -c \"exec(bytes.fromhex('" + qvtest::hexOf(script) +
                                        "').decode())\"");
    EXPECT_EQ(out, repr);
  }
  // The integer 5: block 0, length 2, then zlib of '5' and 0 (Python's level 9 gives the same stream).
  std::string want = qvtest::runOracle(
      "/usr/bin/python3 -c \"import zlib,base64,sys;sys.stdout.write(base64.b64encode(b'\\x00\\x02\\x00\\x00\\x00'+zlib.compress(b'5\\x00',9)).decode())\"");
  EXPECT_EQ(Tilde(I(5)), "~" + want);
}

TEST(AxoValueForm, BrokenTildeTextsRaiseClearly) {
  QV_REQUIRE_SERVER();
  // Wraps a hand-made block in sound Base64 and a '~', so that the error can come only from the
  // block. The size is passed along because the block contains zero bytes.
  auto encode = [](const std::string& block) {
    NetCode coder;
    EPA_StringBuffer out;
    EXPECT_TRUE(coder.encodeInto(NetCode::kFormatBase64, block.data(), static_cast<int>(block.size()), out));
    return std::string("~") + out.cString();
  };
  std::string good = Tilde(L({S("a"), I(1)}).getObject());
  // Not Base64, too short, truncated Base64, stream shorter or longer than announced.
  EXPECT_RAISES(Parse("~***"), "AssertionError", "Assertion Error $src_file $src_line");  // server template
  // Four bytes are one short of the head, which needs the first byte and a four-byte length.
  EXPECT_RAISES(Parse(encode(std::string("\0\1\0\0", 4))), "AssertionError", "Assertion Error $src_file $src_line");
  EXPECT_RAISES(Parse(good.substr(0, good.size() / 2)), "AssertionError", "Assertion Error $src_file $src_line");
  std::string block = std::string("\0\x09\0\0\0", 5);  // announces 9 bytes
  // The stream inflates to 4 bytes, "[1]" and a zero. The announced 9 is therefore too many and
  // the announced 2 below too few, and both must be refused.
  std::string stream = qvtest::runOracle(
      "/usr/bin/python3 -c \"import zlib,sys;sys.stdout.buffer.write(zlib.compress(b'[1]\\x00',9))\"");
  EXPECT_RAISES(Parse(encode(block + stream)), "AssertionError", "Assertion Error $src_file $src_line");
  std::string shortLen = std::string("\0\x02\0\0\0", 5);  // announces fewer than the stream holds
  EXPECT_RAISES(Parse(encode(shortLen + stream)), "AssertionError", "Assertion Error $src_file $src_line");
  // A length beyond the cap is refused before anything is allocated.
  std::string huge = std::string("\0\xff\xff\xff\xff", 5) + stream;
  // The length must count as unsigned: four ff bytes are 4294967295, where a signed reading would
  // give -1 and slip under the limit.
  EXPECT_RAISES(Parse(encode(huge)), "ValueError", "Encoded value inflates to $size bytes, more than the limit of $limit");
  size_t old = AXO_GetMaxInflatedBytes();
  // The good text needs 9 bytes, the 8 characters of ['a', 1] and a zero, so a limit of 4 refuses
  // a text that is otherwise valid.
  AXO_SetMaxInflatedBytes(4);
  EXPECT_RAISES(Parse(good), "ValueError", "Encoded value inflates to $size bytes, more than the limit of $limit");
  // The limit is shared state; it has to be put back before the next parse and before other tests
  // run.
  AXO_SetMaxInflatedBytes(old);
  EXPECT_EQ(Repr(Parse(good)), "['a', 1]");
}

TEST(AxoValueForm, AgentHasNoTildeForm) {
  QV_REQUIRE_LATER();
  std::string out;
  // The same flags that give the encoded form on the server leave the plain repr here.
  AXO_Object_ToString(L({I(1)}).getObject(), out, true, true);
  EXPECT_EQ(out, "[1]");
  ::axotest::Raised r = Catch([] { Parse("~AAIAAAB4nDPVAgAAmwB1"); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.type, "SyntaxError");
}

TEST(AxoValueForm, LiteralReaderCases) {
  // Pairs a text with the repr of the value read from it. "1 2" gives 1 because reading stops
  // after the first value, and \101 is octal for 65, the letter A. The surrogates d834 and dd1e
  // join into the single character U+1D11E, four bytes in UTF-8.
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {
      {"(1,)", "(1)"}, {"()", "()"}, {"[1,2,]", "[1, 2]"}, {"{'a':1,}", "{'a': 1}"}, {"1 2", "1"},
      {"  -42", "-42"}, {"- 3", "-3"}, {"12L", "12"}, 
      {"'\\101'", "'A'"}, {"'\\x41\\x62'", "'Ab'"}, {"'\\u00e9'", "'\xc3\xa9'"}, {"'\\ud834\\udd1e'", "'\xf0\x9d\x84\x9e'"},
      {"\"it's\"", "\"it's\""}, {"[None, (), []]", "[None, (), []]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Repr(Parse(c.text)), c.repr) << c.text;
  // Exponents (e, E, d, D, signed) make floats.
  for (const char* text : {"1.5e2", "15E1", "1500d-1", "1.5D+2"}) {
    AXO_Object v = Parse(text);
    // Must stop the test on a mismatch, because the static_cast below is unchecked.
    ASSERT_TRUE(v.is(kAxoFloatType)) << text;
    EXPECT_EQ(static_cast<AXO_FloatType*>(v.get())->value(), 150.0) << text;
  }
  // Position after the value, for the interpreter's use.
  size_t pos = 0;
  AXO_Object v;
  AXO_Object_ParseLiteral("[1, 2] rest", pos, v, false);
  // The list takes positions 0 to 5, so 7 means that the blank after it is skipped as well and the
  // position stands on the "r".
  EXPECT_EQ(pos, 7u);
}

TEST(AxoValueForm, LiteralReaderErrors) {
  struct Case {
    const char* text;
    const char* type;
  } cases[] = {
      {"{'a':}", "AXOSyntaxException"}, {"-'a'", "AXOSyntaxException"}, {"[1 2]", "AXOSyntaxException"},
      {"(1,", "AXOSyntaxException"}, {"'open", "AXOSyntaxException"}, {"", "AXOSyntaxException"},
      {"{1 1}", "AXOSyntaxException"}, {"99999999999999999999", "AXOSyntaxException"},
      {"9223372036854775808", "AXOSyntaxException"}, {"1e", "AXOSyntaxException"}, {"'\\8'", "AXOSyntaxException"},
      {"'\\q'", "SyntaxError"}, {"'\\u12'", "SyntaxError"}, {"'\\udc00'", "SyntaxError"}, {"'\\u0000'", "SyntaxError"},
      {"$", "SyntaxError"}, {"x", "AXOSyntaxException"},
  };
  for (const Case& c : cases) {
    ::axotest::Raised r = Catch([&] { Parse(c.text); });
    EXPECT_TRUE(r.raised) << c.text;
    EXPECT_EQ(r.type, c.type) << c.text;
  }
  ::axotest::Raised r = Catch([] { Parse("{'a':}"); });
  EXPECT_EQ(r.show, XPK_IsServer() ? "$decode\n$position" : "%(decode)s\n%(position)s");
  // In {'a':} the closing brace, where a value should start, is at index 5 counted from zero.
  EXPECT_NE(r.text.find("offset 5"), std::string::npos) << r.text;
  // The same digits without the minus are refused in the table above; with it they are exactly
  // INT64_MIN and must be read.
  EXPECT_EQ(AXO_Object_GetInt64(Parse("-9223372036854775808")), INT64_MIN);
  // Nesting is bounded.
  std::string deep(kAxoMaxLiteralDepth + 2, '[');
  EXPECT_EQ(Catch([&] { Parse(deep); }).type, "AXOSyntaxException");
  // Exactly kAxoMaxLiteralDepth levels are still accepted, so the limit itself is inclusive.
  std::string ok(kAxoMaxLiteralDepth, '[');
  ok += std::string(kAxoMaxLiteralDepth, ']');
  EXPECT_TRUE(Parse(ok).is(kAxoListType));
}

TEST(AxoValueForm, SavedFormRoundTrips) {
  for (const AXO_Object& v : RoundTripValues()) {
    if (!SavedFormAllowed(v)) continue;
    std::string bytes = Saved(v);
    AXO_Object back;
    // Load answers the number of bytes it used, which must be the whole input.
    EXPECT_EQ(AXO_Object_Load(bytes, back), bytes.size());
    // The saved form keeps no long-literal flag: compare values, and the text for strings.
    ASSERT_FALSE(back.isEmpty());
    EXPECT_EQ(back.typeName(), v.typeName()) << Repr(v);
    // Equality can hold across types, as 1 equals 1.0, so it counts only together with the type
    // check above and the byte comparison below.
    EXPECT_TRUE(AXO_Object_Equal(back, v)) << Repr(v);
    EXPECT_EQ(Saved(back), bytes) << Repr(v);
  }
}

TEST(AxoValueForm, SavedFormBytes) {
  // The length 26 is explicit because the bytes contain zeros, at which a plain C string would
  // end. The first twelve bytes are the head, which the next check cuts off with substr(12).
  std::string want("AXB\x1a\0\0\0\x02\0\0\0\0\x1e\x07\0\0\0\0\0\0\0\x01\x26\x09\x1f\x01", 26);
  EXPECT_EQ(Saved(T({I(1), None()}).getObject()), want);
  std::string ab = Saved(S("ab"));
  // The count is 3 for two characters because it includes the closing zero. The literal is split
  // after \x03, since "a" and "b" are hex digits and would join the escape.
  EXPECT_EQ(ab.substr(12), std::string("\x06\0\0\0\x03" "ab\0\x01", 9));
  // Version 1 strings carry a 16-bit length.
  AXO_Object v1;
  // The count here is 2, for the two characters alone without a closing zero.
  AXO_Object_Load(std::string("AXB\x1a\0\0\0\x01\0\0\0\0\x06\0\x02xy\x01", 19), v1);
  EXPECT_EQ(Repr(v1), "'xy'");
  // Another version yields no value.
  AXO_Object v3;
  AXO_Object_Load(std::string("AXB\x1a\0\0\0\x03\0\0\0\0\x06\0\0\0\x01", 17), v3);
  // An unknown version does not raise, so a caller has to test the holder for empty.
  EXPECT_TRUE(v3.isEmpty());
}

TEST(AxoValueForm, BrokenSavedFormsRaiseClearly) {
  std::string good = Saved(D({{S("k"), L({I(1), F(2.5), S("text"), T({None()}).getObject()}).getObject()}}));
  // Every truncation raises an exception of the system (never crashes, never answers a value).
  for (size_t n = 0; n < good.size(); ++n) {
    AXO_Object v;
    ::axotest::Raised r = Catch([&] { AXO_Object_Load(std::string_view(good).substr(0, n), v); });
    EXPECT_TRUE(r.raised) << n;
  }
  // Puts a sound version 2 head before the body, so the exception comes from the body.
  auto load = [](const std::string& body) {
    AXO_Object v;
    AXO_Object_Load(std::string("AXB\x1a\0\0\0\x02\0\0\0\0", 12) + body, v);
  };
  AXO_Object sink;
  // A wrong letter in the opening mark raises, unlike an unknown version, which only leaves the
  // result empty.
  EXPECT_EQ(Catch([&] { AXO_Object_Load(std::string("AXC\x1a\0\0\0\x02\0\0\0\0\x09\x01", 14), sink); }).type,
            "AssertionError");
  // The count announces 4294967280 bytes while two are left.
  EXPECT_RAISES(load(std::string("\x06\xff\xff\xff\xf0" "ab", 7)), "IOError", "stream eof");  // count beyond the input
  EXPECT_RAISES(load("\x05\x01"), "SyntaxError", "The expression contains an invalid token");
  EXPECT_RAISES(load("\x1e\x09\x09\x1f\x01"), "SyntaxError", "The expression contains an invalid token");
  EXPECT_RAISES(load("\x20\x09\x09\x21\x01"), "SyntaxError", "The expression contains an invalid token");
  EXPECT_RAISES(load("\x20\x09\x25\x01"), "SyntaxError", "The expression contains an invalid token");
  EXPECT_RAISES(load(std::string("\x08\0\x03" "abc\x01", 7)), "SyntaxError", "The expression contains an invalid token");
  // Each of these bytes opens one more level and none is closed, so the reader has to stop on
  // depth before it reaches the end of the input.
  std::string deep(kAxoMaxLiteralDepth + 2, '\x22');
  EXPECT_RAISES(load(deep), "SyntaxError", "The expression is nested too deeply");
}

TEST(AxoValueForm, ObjectFunctions) {
  AXO_Object sum(new AXO_BridgeType([](AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
    int64_t total = 0;
    for (int32_t i = 0; i < args.size(); ++i) total += args.get(i).toInt();
    AXO_Int_Set64(result, total * 10 + args.size());
  }));
  AXO_Object result;
  AXO_Object_Call(sum, result, I(1), AXO_Object(), I(2));
  // The callable answers the sum times ten plus the number of arguments. 32 means a sum of 3 from
  // two arguments, so the empty holder was left out; counting it would give 33.
  EXPECT_EQ(result.toInt(), 32);
  EXPECT_RAISES(AXO_Object_Call(AXO_Object(), result), "RuntimeError", "Null callable passed to AXO_Object_Call");
  EXPECT_TRUE(AXO_Object_Equal(I(1), F(1.0)));
  EXPECT_RAISES(AXO_Object_Strip(AXO_Object(), result), "RuntimeError", "Null object passed to AXO_Object_Strip");
  std::string printed;
  AXO_Object__str__(L({S("a"), I(1)}).getObject(), printed);
  EXPECT_EQ(printed, Str(L({S("a"), I(1)}).getObject()));
}

TEST(AxoValueForm, StripPerEdition) {
  AXO_Object list = L({S("a"), None(), I(2), L({F(1.5), None()}).getObject()}).getObject();
  AXO_Object stripped;
  AXO_Object_Strip(list, stripped);
  // Stripping answers a new object in both editions, even on the server, where the None values
  // stay in.
  EXPECT_NE(stripped.get(), list.get());
  if (XPK_IsServer()) {
    EXPECT_EQ(Repr(stripped), Repr(list));
    return;
  }
  // None is removed from the nested list as well as from the outer one.
  EXPECT_EQ(Repr(stripped), "['a', 2, [1.500000]]");
  AXO_Object d = D({{S("keep"), I(1)}, {S("drop"), None()}});
  AXO_Object_Strip(d, stripped);
  EXPECT_EQ(Repr(stripped), "{'keep': 1}");
  // A tuple is not shortened: a None inside it raises.
  EXPECT_RAISES(AXO_Object_Strip(T({I(1), None()}).getObject(), stripped), "RuntimeError",
                "Tuple contains value that would be removed by ObjectStrip");
  AXO_Object_Strip(None(), stripped);
  // None alone strips to an empty holder, not to a None value.
  EXPECT_TRUE(stripped.isEmpty());
}
