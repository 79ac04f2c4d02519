// tests/xpl/axo/builtins/axo_builtin_values_test.cpp — the encoded repr/eval form against Python's zlib
// and base64, and the random builtins' spread.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_values.h"

namespace {
using axotest::I;
using axotest::S;

// The script crosses the shell as hex digits, so its quotes, backslashes and line breaks need no
// escaping inside the double-quoted argument. Python turns the digits back into text and runs it.
std::string python(const std::string& script) {
  return qvtest::runOracle("/usr/bin/python3 -c \"exec(bytes.fromhex('" + qvtest::hexOf(script) + "').decode())\"");
}

AXO_Dictionary keyword(const char* name, int64_t value) {
  AXO_Dictionary k;
  k.setInt(name, value);
  return k;
}

TEST(AxoBuiltinValues, EncodedReprIsZlibBehindBase64) {
  QV_REQUIRE_SERVER();
  // The nested value puts a non-ASCII string, a tuple and None through the encoder, not just plain
  // ASCII text.
  AXO_Object value = axotest::L({I(1), S("two \xc3\xa9"), axotest::T({I(3), axotest::None()}).getObject()}).getObject();
  AXO_Object plain, encoded;
  AXO_Builtin_repr(plain, axotest::T({value}), AXO_Dictionary());
  AXO_Builtin_repr(encoded, axotest::T({value}), keyword("zlib", 1));
  std::string text = axotest::Str(encoded);
  ASSERT_FALSE(text.empty());
  // The zlib keyword yields the bare base64 text. The '~' mark is a separate way to tell eval that
  // its input is encoded.
  EXPECT_NE(text[0], '~');
  // Python reads the block: a zero byte, the little-endian length of the text and its 0 byte,
  // then the zlib stream of both.
  std::string decoded = python(
      "import base64, zlib, struct, sys\n"
      "b = base64.b64decode('" + text + "')\n"
      "n = struct.unpack('<I', b[1:5])[0]\n"
      "t = zlib.decompress(b[5:])\n"
      "assert b[0] == 0 and n == len(t) and t.endswith(b'\\0'), (b[:5], len(t))\n"
      "sys.stdout.buffer.write(t[:-1])\n");
  // The script has already dropped the closing 0 byte, which the length counts but the plain repr
  // lacks.
  EXPECT_EQ(decoded, axotest::Str(plain));
}

TEST(AxoBuiltinValues, EvalReadsPythonsEncodedForm) {
  QV_REQUIRE_SERVER();
  const std::string literal = "{'k': [1, 2.5, None], 'u': 'x'}";
  // The literal is pasted between double quotes, so it may hold single quotes only. Its 31
  // characters plus the 0 byte make the packed length 32.
  std::string encoded = python(
      "import base64, zlib, struct, sys\n"
      "t = b\"" + literal + "\" + b'\\0'\n"
      "sys.stdout.write(base64.b64encode(b'\\0' + struct.pack('<I', len(t)) + zlib.compress(t, 6)).decode())\n");
  AXO_Object forced, tilde, direct;
  AXO_Builtin_eval(forced, axotest::T({S(encoded)}), keyword("zlib", 1));
  AXO_Builtin_eval(tilde, axotest::T({S("~" + encoded)}), AXO_Dictionary());
  AXO_Builtin_eval(direct, axotest::T({S(literal)}), AXO_Dictionary());
  EXPECT_EQ(axotest::Repr(forced), axotest::Repr(direct));
  EXPECT_EQ(axotest::Repr(tilde), axotest::Repr(direct));
  // A keyword whose value is 0 is off: the same text is not decoded.
  EXPECT_ANY_THROW(AXO_Builtin_eval(forced, axotest::T({S(encoded)}), keyword("zlib", 0)));
}

TEST(AxoBuiltinValues, RandomTokensAreDigitsAndVary) {
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    AXO_Object t;
    AXO_Builtin_rtoken8(t, AXO_Tuple(), AXO_Dictionary());
    std::string s = axotest::Str(t);
    // Eight characters are required even for a small number, so leading zeros must be kept.
    ASSERT_EQ(s.size(), 8u);
    for (char c : s) ASSERT_TRUE(c >= '0' && c <= '9') << s;
    tokens.insert(s);
  }
  // More than 45 distinct tokens out of 50 tolerates up to four repeats, so a rare chance
  // collision cannot fail the test.
  EXPECT_GT(tokens.size(), 45u);
}
}  // namespace
