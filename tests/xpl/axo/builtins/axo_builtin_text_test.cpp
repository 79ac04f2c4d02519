// tests/xpl/axo/builtins/axo_builtin_text_test.cpp — the text builtins against Python's hashlib, base64,
// urllib.parse and an XML escape table on the same inputs, and their edge cases.
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_text.h"
#include "xpl/epa/epa_metaphone.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_unicode.h"

using namespace axotest;

namespace {

AXO_Object Invoke(AXO_BridgeFunction fn, std::initializer_list<AXO_Object> args) {
  AXO_Object r;
  AXO_Tuple t = T(args);
  fn(r, t, AXO_Dictionary());
  return r;
}
std::string RunText(AXO_BridgeFunction fn, std::initializer_list<AXO_Object> args) { return Str(Invoke(fn, args)); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

const std::vector<std::string> kInputs = {
    "", "abc", "Hello, World!", "The quick brown fox jumps over the lazy dog", "\xc3\xbcml\xc3\xa4ut \xc3\x9f \xe2\x82\xac",
    "a b&c=d/e?f~g_h.i-j", "<tag attr=\"v\">'x' & y</tag>", std::string(1000, 'x') + "!",
};

}  // namespace

TEST(BuiltinText, DigestsAndCodingsMatchPython) {
  QV_REQUIRE_SERVER();
  std::string hexArgs;
  for (const std::string& s : kInputs) hexArgs += " '" + qvtest::hexOf(s) + "'";
  // One line per input: md5 upper, sha1, base64, quote_plus, XML escape.
  std::string script =
      "import sys,hashlib,base64,urllib.parse\n"
      // The runtime also writes references for the characters that are special in paths and lists.
      "E={'\"':'&quot;', \"'\":'&apos;', '&':'&amp;', '<':'&lt;', '>':'&gt;'}\n"
      "E.update({c:'&#%d;'%ord(c) for c in '*,/:;?\\\\|~'})\n"
      "E.update({chr(i):'&#%d;'%i for i in range(1,32)})\n"
      "for h in sys.argv[1:]:\n"
      "  b=bytes.fromhex(h); s=b.decode()\n"
      "  print(hashlib.md5(b).hexdigest().upper(), hashlib.sha1(b).hexdigest(), base64.b64encode(b).decode(),"
      " urllib.parse.quote_plus(b, safe=''), ''.join(E.get(c,c) for c in s).encode().hex(), sep='\\t')\n";
  std::vector<std::string> lines = Lines(qvtest::runOracle("/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\"" + hexArgs));
  ASSERT_EQ(lines.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    const std::string& s = kInputs[i];
    std::vector<std::string> want;
    std::istringstream fields(lines[i]);
    std::string f;
    while (std::getline(fields, f, '\t')) want.push_back(f);
    while (want.size() < 5) want.push_back("");  // empty trailing fields
    SCOPED_TRACE("input " + std::to_string(i));
    EXPECT_EQ(RunText(AXO_Builtin_md5, {S(s)}), want[0]);
    EXPECT_EQ(RunText(AXO_Builtin_sha1, {S(s)}), want[1]);
    EXPECT_EQ(RunText(AXO_Builtin_base64_encode, {S(s)}), want[2]);
    EXPECT_EQ(RunText(AXO_Builtin_url_encode, {S(s)}), want[3]);
    EXPECT_EQ(qvtest::hexOf(RunText(AXO_Builtin_xep, {S(s)})), want[4]);
    // The decoders turn the peer's encodings back into the input.
    EXPECT_EQ(RunText(AXO_Builtin_base64_decode, {S(want[2])}), s);
    EXPECT_EQ(RunText(AXO_Builtin_url_decode, {S(want[3])}), s);
    EXPECT_EQ(RunText(AXO_Builtin_xdp, {S(RunText(AXO_Builtin_xep, {S(s)}))}), s);
  }
}

TEST(BuiltinText, DigestsMatchMd5sumAndSha1sum) {
  QV_REQUIRE_SERVER();
  std::string s = "storage usage report\n";
  std::string md5 = qvtest::runOracle("printf 'storage usage report\\n' | md5sum").substr(0, 32);
  std::string sha1 = qvtest::runOracle("printf 'storage usage report\\n' | sha1sum").substr(0, 40);
  for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RunText(AXO_Builtin_md5, {S(s)}), md5);
  EXPECT_EQ(RunText(AXO_Builtin_sha1, {S(s)}), sha1);
  // sha1 reads up to the first zero byte, md5 the whole text.
  std::string withZero("ab\0cd", 5);
  EXPECT_EQ(RunText(AXO_Builtin_sha1, {S(withZero)}), RunText(AXO_Builtin_sha1, {S("ab")}));
  EXPECT_NE(RunText(AXO_Builtin_md5, {S(withZero)}), RunText(AXO_Builtin_md5, {S("ab")}));
}

TEST(BuiltinText, CodingEdgeCases) {
  QV_REQUIRE_SERVER();
  // Missing argument reads as "".
  EXPECT_EQ(RunText(AXO_Builtin_base64_encode, {}), "");
  EXPECT_EQ(RunText(AXO_Builtin_url_decode, {}), "");
  // Decoded bytes are cut at their first zero byte ("AB\0CD").
  EXPECT_EQ(RunText(AXO_Builtin_base64_decode, {S("QUIAQ0Q=")}), "AB");
  // Malformed Base64 gives no data.
  EXPECT_EQ(RunText(AXO_Builtin_base64_decode, {S("Q")}), "");
  // Non-string arguments are coded by their str form.
  EXPECT_EQ(RunText(AXO_Builtin_base64_encode, {I(42)}), "NDI=");
}

TEST(BuiltinText, UudecodeAgainstBinascii) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* text;
    const char* base64;  //!< what binascii decodes to the same bytes
  } cases[] = {
      {"QUJD", "QUJD"}, {"QUI=", "QUI="}, {"QQ==", "QQ=="}, {" \tSGVsbG8sIFdvcmxkIQ==\r\n", "SGVsbG8sIFdvcmxkIQ=="},
      {"YWJjZGVm\nZ2g=", "YWJjZGVm"}, {"Zm9vYmFy", "Zm9vYmFy"},
  };
  std::string hexArgs;
  for (const Case& c : cases) hexArgs += std::string(" ") + c.base64;
  std::vector<std::string> want = Lines(qvtest::runOracle(
      "/usr/bin/python3 -c 'import sys,binascii\nfor a in sys.argv[1:]: print(binascii.a2b_base64(a).hex())'" + hexArgs));
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(qvtest::hexOf(RunText(AXO_Builtin_uudecode, {S(cases[i].text)})), want[i]) << cases[i].text;
  }
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_uudecode, {S("QUJD"), I(1)})), "[65, 66, 67]");
  // One character of value a gives (a * 4) | 4: 'Q' is 16.
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_uudecode, {S("Q"), I(0)})), "[68]");
  // Three characters give two bytes, two give one.
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_uudecode, {S("QUJ"), I(0)})), "[65, 66]");
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_uudecode, {S("QU"), I(0)})), "[65]");
  // The list keeps zero bytes, the string stops at them.
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_uudecode, {S("AEE="), I(0)})), "[0, 65]");
  EXPECT_EQ(RunText(AXO_Builtin_uudecode, {S("AEE=")}), "");
  EXPECT_EQ(RunText(AXO_Builtin_uudecode, {S("")}), "");
}

TEST(BuiltinText, RsaAgainstPythonPow) {
  QV_REQUIRE_SERVER();
  const char* base = "1f2e3d4c5b6a79887766554433221100ffeeddccbbaa";
  const char* modulus = "c3a5f1e2d4b6a8907f6e5d4c3b2a19080706050403020100fedcba9876543211";
  const char* exponent = "10001";
  std::string want = qvtest::runOracle(std::string("/usr/bin/python3 -c 'print(\"%0256x\" % pow(0x") + base + ", 0x" +
                                       exponent + ", 0x" + modulus + "))'");
  want.pop_back();
  std::string eh = RunText(AXO_Builtin_rsa, {S("eh"), S(base), S(modulus), S(exponent)});
  EXPECT_EQ(eh.size(), 256u);
  EXPECT_EQ(eh, want);
  std::string dh = RunText(AXO_Builtin_rsa, {S("dh"), S(base), S(modulus), S(exponent)});
  EXPECT_EQ(dh, want.substr(want.find_first_not_of('0')));
  EXPECT_EQ(RunText(AXO_Builtin_rsa, {S("dh"), S("1"), S(modulus), S(exponent)}), "1");
  EXPECT_EQ(RunText(AXO_Builtin_rsa, {S("eh"), S("1"), S(modulus), S(exponent)}), std::string(255, '0') + "1");
  for (const char* mode : {"e", "d", "", "EH"})
    EXPECT_EQ(Repr(Invoke(AXO_Builtin_rsa, {S(mode), S(base), S(modulus), S(exponent)})), "None") << mode;
  EXPECT_RAISES(Invoke(AXO_Builtin_rsa, {S("eh"), S(base), S(modulus)}), "TypeError",
                "$name requires $requires arguments, $given given");
}

TEST(BuiltinText, UnicodeForms) {
  QV_REQUIRE_SERVER();
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_unicode_utf8, {S(s)})), "[97, 195, 169, 226, 130, 172, 240, 159, 152, 128]");
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_unicode_utf16, {S(s)})), "[97, 233, 8364, 55357, 56832]");
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_unicode_utf32, {S(s)})), "[97, 233, 8364, 128512]");
  EXPECT_EQ(RunText(AXO_Builtin_unicode_native, {S(s)}), s);
  EXPECT_EQ(RunText(AXO_Builtin_unicode_sanitize, {S(s)}), s);
  // Illegal UTF-8 is escaped by sanitize, and a strict conversion refuses it.
  std::string bad = "x\xff";
  std::string cleaned = RunText(AXO_Builtin_unicode_sanitize, {S(bad)});
  EXPECT_NE(cleaned, bad);
  EXPECT_EQ(cleaned.substr(0, 1), "x");
  EXPECT_TRUE(Catch([&] { Invoke(AXO_Builtin_unicode_utf16, {S(bad)}); }).raised);
}

TEST(BuiltinText, FlagsPrivateUseAndMatching) {
  QV_REQUIRE_SERVER();
  uint32_t saved = EPA_Unicode_DefaultFlags();
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_unicode_flags, {I(1)})), "None");
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_unicode_flags, {})), "1");
  EPA_Unicode_SetDefaultFlags(saved);

  // uep maps the characters file names cannot hold; udp brings them back.
  std::string name = "a*b?c:d";
  std::string encoded = RunText(AXO_Builtin_uep, {S(name)});
  EXPECT_NE(encoded, name);
  EXPECT_EQ(encoded.find('*'), std::string::npos);
  EXPECT_EQ(RunText(AXO_Builtin_udp, {S(encoded)}), name);
  EXPECT_EQ(Repr(Invoke(AXO_Builtin_udp, {I(7)})), "7");

  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {{"Report.TXT", "*.txt", true}, {"report.txt", "r?port.*", true}, {"report", "*.txt", false},
               {"", "*", true}, {"abc", "a?", false}, {"\xc3\x84rger", "\xc3\xa4*", true}};
  for (const Case& c : cases)
    EXPECT_EQ(Repr(Invoke(AXO_Builtin_wildmatch, {S(c.text), S(c.pattern)})), c.match ? "True" : "False")
        << c.text << " " << c.pattern;

  // The phonetic key is the runtime's, through the builtin.
  EPA_String key;
  EPA_Metaphone(EPA_String("Thompson"), key);
  EXPECT_EQ(RunText(AXO_Builtin_metaphone, {S("Thompson")}), key.cString());
  EXPECT_FALSE(std::string(key.cString()).empty());
}

TEST(BuiltinText, XmlKeepsTheGivenCharacters) {
  QV_REQUIRE_SERVER();
  EXPECT_EQ(RunText(AXO_Builtin_xep, {S("<a & 'b'>")}), "&lt;a &amp; &apos;b&apos;&gt;");
  EXPECT_EQ(RunText(AXO_Builtin_xep, {S("<a & 'b'>"), S("<<"), S("'")}), "<a &amp; 'b'&gt;");
  EXPECT_EQ(RunText(AXO_Builtin_xdp, {S("&lt;&#65;&gt;&amp;&quot;")}), "<A>&\"");
  EXPECT_EQ(RunText(AXO_Builtin_xdp, {I(5)}), "5");
  EXPECT_RAISES(Invoke(AXO_Builtin_xep, {I(5)}), "TypeError", "Index $index requires $requires arguments, $given given");
}
