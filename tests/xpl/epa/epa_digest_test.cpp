// tests/xpl/epa/epa_digest_test.cpp — digests against md5sum/sha1sum, the phonetic key, NetCode,
// value stacks, and modular exponentiation against Python's pow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/epa/epa_bignum.h"
#include "xpl/epa/epa_metaphone.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_vstack.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// The lengths 55, 56 and 64 sit on the padding edges of MD5 and SHA-1, which append one 0x80 byte
// and an 8-byte length and work in 64-byte blocks. 55 + 1 + 8 is exactly one block, 56 needs a
// second one, and 64 fills a block so that the padding takes a whole further one.
std::vector<std::string> digestInputs() {
  // The explicit length 8 keeps the zero byte inside the string; without it the constructor would
  // stop at "bin".
  std::vector<std::string> inputs = {"", "a", "abc", "message digest", std::string(55, 'x'), std::string(56, 'y'),
                                     std::string(64, 'z'), std::string("bin\0ary\xff", 8)};
  std::string big;
  // The step 7 is odd, so the low byte runs through all 256 values. 100000 is no multiple of 64,
  // so the last block is partial.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i * 7 + 3));
  inputs.push_back(big);
  return inputs;
}

TEST(StringDigest, EqualsMd5sumAndSha1sum) {
  qvtest::TempDir dir;
  // One digest object serves all inputs, so state left over from one input would spoil the next.
  EPA_StringDigest digest;
  int index = 0;
  for (const std::string& input : digestInputs()) {
    std::string path = dir.file("in" + std::to_string(index++));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    // Both tools print the digest before the file name, so the first 32 or 40 characters are the
    // hex form of 16 or 20 bytes.
    std::string md5 = qvtest::runOracle("md5sum " + path).substr(0, 32);
    std::string sha1 = qvtest::runOracle("sha1sum " + path).substr(0, 40);
    EPA_String hex;
    digest.md5Hex(EPA_String(input.data(), static_cast<int>(input.size())), hex);
    // md5Hex writes upper case digits while sha1Hex writes lower case, so just the MD5 reference
    // is converted.
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(hex.cString()), upper) << "length " << input.size();
    digest.sha1Hex(input.data(), static_cast<int>(input.size()), hex);
    EXPECT_EQ(std::string(hex.cString()), sha1) << "length " << input.size();
    // Streaming MD5 in uneven pieces gives the same digest.
    unsigned char whole[16], pieces[16];
    digest.md5(input.data(), input.size(), whole);
    digest.md5Init();
    // 37 does not divide 64, so pieces straddle block boundaries: 64 bytes arrive as 37 and 27.
    // The empty input makes no update call, which takes md5Final straight after md5Init.
    for (size_t at = 0; at < input.size(); at += 37) digest.md5Update(input.data() + at, std::min<size_t>(37, input.size() - at));
    digest.md5Final(pieces);
    EXPECT_EQ(std::memcmp(whole, pieces, 16), 0);
  }
}

TEST(StringDigest, TextFormsAndBase64) {
  EPA_StringDigest digest;
  EPA_String hex;
  // This overload differs from the one taking a pointer and a length, which hashes embedded zero
  // bytes too.
  digest.sha1Hex(EPA_String("abc\0def", 7), hex);  // up to the first zero byte
  EXPECT_STREQ(hex.cString(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  digest.md5Hex(EPA_String(), hex);  // a null string is zero bytes
  EXPECT_STREQ(hex.cString(), "D41D8CD98F00B204E9800998ECF8427E");
  EPA_StringBuffer b64(1);
  // 20 bytes are six groups of three plus two left over, hence 28 characters ending in a single
  // "=". This call also leaves the "abc" digest that the null call below reads, so the two must
  // stay in this order.
  digest.sha1Base64("abc", 3, b64);
  EXPECT_TRUE(b64 == "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  unsigned char again[20];
  digest.sha1(nullptr, 0, again);  // neither reset nor fed: the last digest again
  EPA_StringDigest::toHex(again, 20, hex);
  EXPECT_STREQ(hex.cString(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The leading zero of 0x01 is kept, and 0xab must not be sign-extended where char is signed.
  EPA_StringDigest::toHex("\x01\xab", 2, hex);
  EXPECT_STREQ(hex.cString(), "01ab");
  EPA_Sha1Context context;
  EXPECT_EQ(EPA_Sha1Reset(nullptr), kSha1Null);
  EPA_Sha1Reset(&context);
  unsigned char out[20];
  // Taking the result closes the context: further input is refused with a state error until it is
  // reset.
  EPA_Sha1Result(&context, out);
  EXPECT_EQ(EPA_Sha1Input(&context, reinterpret_cast<const unsigned char*>("x"), 1), kSha1StateError);
}

TEST(NetCodeWrapper, SequencesAndMalformedInput) {
  NetCode code;
  EPA_StringBuffer out(1);
  ASSERT_TRUE(code.encodeInto(NetCode::kFormatBase64, "ABC", 3, out));
  EXPECT_TRUE(out == "QUJD");
  // decodeInto returns the number of decoded bytes, or -1 on failure, and replaces what the buffer
  // held: four characters give three bytes.
  EXPECT_EQ(code.decodeInto(NetCode::kFormatBase64, "QUJD", 4, out), 3);
  EXPECT_TRUE(out == "ABC");
  // "!" is outside the Base64 alphabet. The failure is remembered in the object, where
  // getDecodedData reports its kind; a later encode still works.
  EXPECT_EQ(code.decodeInto(NetCode::kFormatBase64, "Q!JD", 4, out), -1);
  int length = 0;
  const char* bytes = nullptr;
  EXPECT_EQ(code.getDecodedData(&length, &bytes), static_cast<int>(netkit::ResultKind::malformedInput));
  ASSERT_TRUE(code.encodeInto(NetCode::kFormatUrl, "a b/c", 5, out));
  EXPECT_TRUE(out == "a+b%2Fc");
}

// In the keys "0" is the "th" sound and "X" the "sh" sound. Digits add nothing, so "12345" has an
// empty key, and the space in "Mc Donald" leaves no gap.
TEST(Metaphone, SoundAlikeKeys) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Thompson", "0MPSN"}, {"Knight", "NT"},      {"Wright", "RT"},    {"Xavier", "SFR"},
      {"Whistle", "WSTL"},   {"Schmidt", "SXMTT"},  {"Thomas", "0M"},    {"Philips", "FLP"},
      {"Lamb", "LM"},        {"Science", "SSNS"},   {"Achtung", "AXTNK"}, {"Signed", "SNT"},
      {"Assn", "ASN"},       {"Mc Donald", "MKTNLT"}, {"12345", ""},     {"", ""},
  };
  for (const Case& c : cases) {
    EPA_String key;
    EPA_Metaphone(EPA_String(c.name), key);
    EXPECT_STREQ(key.cString(), c.key) << c.name;
  }
  // Names that sound alike share a key.
  const char* pairs[][2] = {{"Smith", "Smyth"}, {"Philip", "Filip"}, {"Knight", "Night"}, {"Catherine", "Kathryn"}};
  for (auto& p : pairs) {
    EPA_String a, b;
    EPA_Metaphone(EPA_String(p[0]), a);
    EPA_Metaphone(EPA_String(p[1]), b);
    EXPECT_STREQ(a.cString(), b.cString()) << p[0] << " / " << p[1];
  }
  EXPECT_TRUE(EPA_IsAsciiLetter('q'));
  EXPECT_FALSE(EPA_IsAsciiLetter(0xE9));
}

// When folding is on, a pop combines the level it leaves with the one below: mode 1 adds, mode 2
// keeps the larger, mode 0 leaves the lower level as it was. With folding off the popped value is
// dropped.
TEST(ValueStacks, FoldingTable) {
  struct Case {
    int mode;
    bool fold;
    int32_t level1, level0, expected;
  } cases[] = {
      {1, true, 5, 3, 8},   // update(5) at depth 1, pop, update(3) at 0
      {1, false, 5, 3, 3},
      {2, true, 7, 4, 7},
      {0, true, 7, 4, 4},
  };
  for (const Case& c : cases) {
    EPA_VStackI32 stack;
    stack.mode = c.mode;
    stack.fold = c.fold;
    // Modes 2 and 0 set level 0 first so that the pop has a value to meet: max(4, 7) is 7. Mode 1
    // sets it last, which shows that update adds to what was folded in: 5, then 5 + 3 = 8.
    if (c.mode == 2 || c.mode == 0) {
      stack.update(c.level0);
      stack.push();
      stack.update(c.level1);
      stack.pop();
    } else {
      stack.push();
      stack.update(c.level1);
      stack.pop();
      stack.update(c.level0);
    }
    EXPECT_EQ(stack.get(), c.expected) << "mode " << c.mode << " fold " << c.fold;
  }
  EPA_VStackI32 bad;
  // The mode is a plain field, so an unknown value is noticed when the stack is used, not when it
  // is set.
  bad.mode = 7;
  EXPECT_THROW(bad.update(1), XPK_Exception);
  EXPECT_THROW(bad.pop(), XPK_Exception);
}

TEST(ValueStacks, GangPushPopFoldAcrossMembers) {
  EPA_VStackGang gang;
  EPA_VStackI32 files;
  files.mode = 1;
  files.fold = true;
  EPA_VStackI64 bytes;
  bytes.mode = 2;
  bytes.fold = true;
  EPA_VStackString names;
  gang.add(&files);
  gang.add(&bytes);
  gang.add(&names);
  EXPECT_THROW(gang.add(&files), XPK_Exception);
  // A walk: /a (2 files, largest 10), /a/b (3 files, largest 99), back up.
  gang.push();
  names.setText("a");
  files.update(2);
  bytes.update(10);
  gang.push();
  names.setText("b");
  files.update(3);
  bytes.update(99);
  EPA_StringBuffer path(1);
  // Level 0 was never given a text, so the levels "", "a" and "b", each followed by "/", read
  // "/a/b/". The form below starts at level 1 and puts the separator between names only.
  names.join(path);
  EXPECT_TRUE(path == "/a/b/");
  names.join(1, "\\", path);
  EXPECT_TRUE(path == "a\\b");
  // One pop moves all three members: files folds 2 + 3 = 5, bytes keeps max(10, 99) = 99, and
  // names drops "b".
  gang.pop();
  EXPECT_EQ(files.get(), 5);
  EXPECT_EQ(bytes.get(), 99);
  EXPECT_EQ(names.getDepth(), 1);
  gang.pop();
  EXPECT_EQ(files.get(), 5);
  names.join(path);
  EXPECT_TRUE(path == "/");
  EXPECT_THROW(gang.pop(), XPK_Exception);
  EXPECT_EQ(files.getDepth(), 0);
}

TEST(ValueStacks, GangStopsAtTheLastLevelWithoutMoving) {
  EPA_VStackGang gang;
  EPA_VStackI32 a, b;
  EPA_VStackString c;
  gang.add(&a);
  gang.add(&b);
  gang.add(&c);
  // Level 0 counts as a level, so the deepest index is one less than 512 or 256. The refused push
  // must leave the gang and its members at the same depth, or later pops would pair the wrong
  // levels.
  int last = XPK_IsServer() ? 511 : 255;
  for (int i = 0; i < last; ++i) gang.push();
  EXPECT_THROW(gang.push(), XPK_Exception);
  EXPECT_EQ(gang.getDepth(), last);
  EXPECT_EQ(a.getDepth(), last);
  EXPECT_EQ(c.getDepth(), last);
  EPA_Unicode text;
  EXPECT_THROW(c.getAt(last + 1, text), XPK_Exception);
}

TEST(ValueStacks, MembershipEndsWithEitherSide) {
  // The gang is on the heap so that it can end before a member does. A dying member takes itself
  // off the list, and a dying gang clears its members' back pointer, so neither side keeps a
  // dangling pointer.
  auto* gang = new EPA_VStackGang;
  EPA_VStackI32 kept;
  {
    EPA_VStackI32 leaving;
    gang->add(&leaving);
    gang->add(&kept);
  }
  EXPECT_EQ(gang->memberCount(), 1);
  delete gang;
  EXPECT_EQ(kept.gang(), nullptr);
  EPA_VStackGang full;
  // The gang holds plain pointers, so each stack is allocated separately; growing a vector of
  // stacks by value would move them.
  std::vector<std::unique_ptr<EPA_VStackI32>> stacks;
  for (int i = 0; i < EPA_VStackGang::kMaxMembers; ++i) {
    stacks.push_back(std::make_unique<EPA_VStackI32>());
    full.add(stacks.back().get());
  }
  EPA_VStackI32 extra;
  EXPECT_THROW(full.add(&extra), XPK_Exception);
}

// ---- Modular exponentiation --------------------------------------------------------------

std::string modExpHex(const std::string& b, const std::string& e, const std::string& m) {
  Bignum1024 base, exponent, modulus;
  // EXPECT is used because a failing ASSERT returns without a value, which does not compile in a
  // function returning a string.
  EXPECT_TRUE(Bignum1024_FromHex(b.c_str(), base));
  EXPECT_TRUE(Bignum1024_FromHex(e.c_str(), exponent));
  EXPECT_TRUE(Bignum1024_FromHex(m.c_str(), modulus));
  // The result replaces the base. 1024 bits are 256 hex digits, and the buffer has one more place
  // for the ending zero.
  Bignum1024_ModExp(base, exponent, modulus);
  char out[257];
  Bignum1024_ToHex(base, out);
  return out;
}

TEST(Bignum1024, SmallCasesAndHexInput) {
  // 2^10 = 1024, and 1024 mod 1000 = 24, which is hex 18; leading zeros fill the output to 256
  // digits.
  EXPECT_EQ(modExpHex("2", "a", "3e8"), std::string(253, '0') + "018");
  EXPECT_EQ(modExpHex("1234", "0", "ffff"), std::string(255, '0') + "1");
  EXPECT_EQ(modExpHex("ABCDEF", "1", "1000000"), modExpHex("abcdef", "1", "1000000"));
  Bignum1024 n;
  // The digits read before the bad one do not stay in the number.
  EXPECT_FALSE(Bignum1024_FromHex("12g4", n));
  char out[257];
  Bignum1024_ToHex(n, out);
  EXPECT_EQ(std::string(out), std::string(256, '0'));
  EXPECT_TRUE(Bignum1024_FromHex(("f" + std::string(256, '1')).c_str(), n));  // keeps the last 256 digits
  Bignum1024_ToHex(n, out);
  EXPECT_EQ(std::string(out), std::string(256, '1'));
}

TEST(Bignum1024, RandomInputsEqualPythonPow) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  auto randomHex = [&](int digits, bool topBit) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s.push_back(kDigits[random() % 16]);
    if (topBit) s[0] = kDigits[8 + random() % 8];
    return s;
  };
  struct Input {
    std::string b, e, m;
  };
  std::vector<Input> inputs;
  for (int i = 0; i < 8; ++i) {
    bool top = i % 2 == 0;  // every other modulus has bit 1023 set, as real RSA moduli do
    // Inputs 0 to 5 have full-length exponents, 6 and 7 short ones. Input 7 also has a 100-digit
    // modulus under a 256-digit base. The braces guarantee that the three draws happen from left
    // to right.
    inputs.push_back({randomHex(256, false), randomHex(i < 6 ? 256 : 5, false), randomHex(i == 7 ? 100 : 256, top)});
  }
  inputs.push_back({randomHex(256, true), "10001", randomHex(256, true)});  // base above the modulus
  // One Python run computes all results, a line for each input in the same order; %0256x pads them
  // as Bignum1024_ToHex does.
  std::string list;
  for (const Input& in : inputs) list += "('" + in.b + "','" + in.e + "','" + in.m + "'),";
  std::string out = qvtest::runOracle("/usr/bin/python3 -c \"\nfor b,e,m in [" + list +
                                      "]: print('%0256x' % pow(int(b,16), int(e,16), int(m,16)))\"");
  size_t pos = 0;
  for (const Input& in : inputs) {
    size_t eol = out.find('\n', pos);
    EXPECT_EQ(modExpHex(in.b, in.e, in.m), out.substr(pos, eol - pos)) << in.m;
    pos = eol + 1;
  }
}

}  // namespace
