// tests/netkit/nk_textencoder_test.cpp — the text encoder against Python's base64 and urllib.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netkit/nk_textencoder.h"
#include "tests/support/qv_oracle.h"

namespace {

// Inputs chosen to cover every padding length, every byte value, zeros and high bytes.
std::vector<std::string> sampleInputs() {
  // Lengths 0 to 6 walk through the base64 paddings twice: "f" needs two '=' signs, "fo" one and
  // "foo" none. The input that starts with a zero byte passes its length, because a plain literal
  // would end at that zero.
  std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "a b&c=d/e?f%g+h~i",
                                     std::string("\0\x01\xff\xfe", 4), "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                     "-_.~!*'();:@&=+$,/?#[]"};
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  inputs.push_back(all);
  return inputs;
}

// One python3 run for all inputs: each line is "<base64> <url>" of one input given in hex.
std::vector<std::pair<std::string, std::string>> pythonEncodings(const std::vector<std::string>& inputs) {
  std::string hexList;
  // Hex digits need no quoting in the shell or in Python, so any byte gets through. The empty
  // input becomes '', which fromhex turns into no bytes, and Python accepts the trailing comma.
  for (const std::string& s : inputs) hexList += "'" + qvtest::hexOf(s) + "',";
  std::string script =
      "import base64,urllib.parse\n"
      "for h in [" + hexList + "]:\n"
      "  b=bytes.fromhex(h)\n"
      "  print(base64.b64encode(b).decode(), urllib.parse.quote_plus(b, safe=''))\n";
  std::string out = qvtest::runOracle("/usr/bin/python3 -c \"" + script + "\"");
  std::vector<std::pair<std::string, std::string>> result;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    size_t space = line.find(' ');
    // The first space is the only one: base64 has none and quote_plus writes a space as '+'. The
    // empty input prints a lone space, which gives two empty halves.
    result.emplace_back(line.substr(0, space), line.substr(space + 1));
    pos = eol + 1;
  }
  return result;
}

// Runs one operation: sets the input property, calls the method and reads the output property. A
// failure comes back as text such as "<error 202>", so a caller can compare it like any other
// result; rc receives the method's own code when asked for.
std::string run(NetCode_Handle h, int format, int in, int method, int out, const std::string& data, int* rc = nullptr) {
  NetCode_Set(h, netkit::TextEncoder::kFileName, 0, "", 0);
  NetCode_Set(h, netkit::TextEncoder::kFormat, 0, nullptr, format);
  NetCode_Set(h, in, 0, data.data(), static_cast<int>(data.size()));
  int code = NetCode_Do(h, method, 0, nullptr);
  if (rc != nullptr) *rc = code;
  // Get uses length for two things: the size of the data when it returns a pointer, and the number
  // or code when it returns null.
  int length = 0;
  const char* text = NetCode_Get(h, out, 0, &length);
  if (text == nullptr) return "<error " + std::to_string(length) + ">";
  return std::string(text, static_cast<size_t>(length));
}

// Each test gets its own handle, but all calls within a test share it. Settings and output
// therefore persist from one encode or decode to the next.
class TextEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_handle = NetCode_Create(nullptr, nullptr); }
  void TearDown() override { NetCode_Destroy(m_handle); }
  std::string encode(int format, const std::string& data) {
    return run(m_handle, format, netkit::TextEncoder::kDecodedData, netkit::TextEncoder::kMethodEncode,
               netkit::TextEncoder::kEncodedData, data);
  }
  std::string decode(int format, const std::string& text, int* rc = nullptr) {
    return run(m_handle, format, netkit::TextEncoder::kEncodedData, netkit::TextEncoder::kMethodDecode,
               netkit::TextEncoder::kDecodedData, text, rc);
  }
  NetCode_Handle m_handle = nullptr;
};

TEST_F(TextEncoderTest, EncodingsEqualPythonAndDecodeBack) {
  std::vector<std::string> inputs = sampleInputs();
  auto expected = pythonEncodings(inputs);
  // The loop indexes expected by the position in inputs, so a short answer from Python has to stop
  // the test here.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + qvtest::hexOf(inputs[i]));
    EXPECT_EQ(encode(netkit::TextEncoder::kFormatBase64, inputs[i]), expected[i].first);
    EXPECT_EQ(encode(netkit::TextEncoder::kFormatUrl, inputs[i]), expected[i].second);
    // Decoding starts from Python's text and not from the encoder's own output, so an error made
    // the same way in both directions cannot cancel itself out.
    EXPECT_EQ(decode(netkit::TextEncoder::kFormatBase64, expected[i].first), inputs[i]);
    EXPECT_EQ(decode(netkit::TextEncoder::kFormatUrl, expected[i].second), inputs[i]);
  }
}

// Incomplete or invalid escapes stay in the text as they are. A valid mix such as "%41%42+%2B"
// becomes "AB +", which is compared as hex 4142202b.
TEST_F(TextEncoderTest, UrlDecodingMatchesPythonOnOddInput) {
  const std::vector<std::string> inputs = {"a%2", "%zz", "100%", "%41%42+%2B", "%e2%82%AC", "a+b%20c"};
  std::string list;
  for (const std::string& s : inputs) list += "'" + s + "',";
  // unquote_to_bytes leaves '+' alone, so it is replaced first. Doing that after unquoting would
  // also turn the plus from %2B into a space.
  std::string out = qvtest::runOracle(
      "/usr/bin/python3 -c \"import urllib.parse\nfor s in [" + list +
      "]: print(urllib.parse.unquote_to_bytes(s.replace('+',' ')).hex())\"");
  size_t pos = 0;
  for (const std::string& s : inputs) {
    size_t eol = out.find('\n', pos);
    EXPECT_EQ(qvtest::hexOf(decode(netkit::TextEncoder::kFormatUrl, s)), out.substr(pos, eol - pos)) << s;
    pos = eol + 1;
  }
}

// Missing padding and line breaks are accepted. Refused are a foreign character, a lone last
// character, whose 6 bits cannot fill a byte, data after the padding, and padding that is only
// half there.
TEST_F(TextEncoderTest, MalformedBase64IsRefusedWithACode) {
  struct Case {
    const char* text;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"Zm9v", true, "foo"},       {"Zm9vYg==", true, "foob"}, {"Zm9vYg", true, "foob"},
      {"Zm9v\r\nYmFy", true, "foobar"}, {"Zm9v!", false, ""},   {"Z", false, ""},
      {"Zm9vY===", false, ""},     {"Zg==Zg==", false, ""},    {"Zg=", false, ""},
  };
  for (const Case& c : cases) {
    int rc = -1;
    std::string got = decode(netkit::TextEncoder::kFormatBase64, c.text, &rc);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(got, c.decoded) << c.text;
    } else {
      EXPECT_EQ(rc, static_cast<int>(netkit::ResultKind::malformedInput)) << c.text;
      // After a failed decode the output property yields the error and not the result of the case
      // before it.
      EXPECT_EQ(got, "<error 202>") << c.text;
    }
  }
}

TEST_F(TextEncoderTest, OutputIsZeroTerminatedAndKeepsZeros) {
  std::string data("a\0b", 3);
  std::string text = encode(netkit::TextEncoder::kFormatBase64, data);
  int length = 0;
  const char* raw = NetCode_Get(m_handle, netkit::TextEncoder::kEncodedData, 0, &length);
  ASSERT_NE(raw, nullptr);
  // The terminator lies just past the reported length and is not counted in it.
  EXPECT_EQ(raw[length], 0);
  EXPECT_EQ(decode(netkit::TextEncoder::kFormatBase64, text), data);
}

TEST(ComponentModel, PropertiesAndMethodsByNumberAndName) {
  netkit::TextEncoder encoder(nullptr, nullptr);
  EXPECT_EQ(encoder.propertyId("encodeddata"), netkit::TextEncoder::kEncodedData);
  EXPECT_EQ(encoder.propertyId("Format"), netkit::TextEncoder::kFormat);
  EXPECT_EQ(encoder.propertyId("nothing"), -1);
  EXPECT_EQ(encoder.methodId("ENCODE"), netkit::TextEncoder::kMethodEncode);
  EXPECT_STREQ(encoder.propertyName(1), "DecodedData");
  EXPECT_STREQ(encoder.methodName(3), "Decode");
  // From here the calls fail on purpose, each with its own code: unknown property, unsupported
  // format, unknown method, wrong argument count.
  EXPECT_EQ(encoder.set(99, 0, "", 0), static_cast<int>(netkit::ResultKind::unknownProperty));
  EXPECT_STREQ(encoder.lastResultText(), "Unknown property");
  EXPECT_EQ(encoder.set(netkit::TextEncoder::kFormat, 0, nullptr, 2), static_cast<int>(netkit::ResultKind::unsupportedFormat));
  EXPECT_EQ(encoder.invoke(42, 0, nullptr), static_cast<int>(netkit::ResultKind::unknownMethod));
  EXPECT_EQ(encoder.invoke(netkit::TextEncoder::kMethodEncode, 1, nullptr),
            static_cast<int>(netkit::ResultKind::badArgumentCount));
  int length = 0;
  // A numeric property returns null and puts its value in length. The value is still base64, so
  // the refused format 2 above was not stored.
  EXPECT_EQ(encoder.get(netkit::TextEncoder::kFormat, 0, &length), nullptr);
  EXPECT_EQ(length, netkit::TextEncoder::kFormatBase64);
  EXPECT_EQ(encoder.get(netkit::TextEncoder::kDecodedData, 1, &length), nullptr);
  EXPECT_EQ(length, static_cast<int>(netkit::ResultKind::badIndex));
}

TEST(ComponentModel, EventsReachTheSink) {
  struct Log {
    std::vector<int> events;
  } log;
  // The lambda captures nothing, so that it can serve as a plain function pointer; it reaches the
  // log through owner.
  auto sink = [](void* owner, int event, int, void**, int*) {
    static_cast<Log*>(owner)->events.push_back(event);
    return 0;
  };
  netkit::TextEncoder encoder(sink, &log);
  encoder.set(netkit::TextEncoder::kEncodedData, 0, "!!", 2);
  encoder.invoke(netkit::TextEncoder::kMethodDecode, 0, nullptr);
  encoder.set(netkit::TextEncoder::kDecodedData, 0, "x", 1);
  encoder.invoke(netkit::TextEncoder::kMethodEncode, 0, nullptr);
  // The whole list is compared, so an extra event, for example from one of the set calls, would
  // fail the test too.
  EXPECT_EQ(log.events, (std::vector<int>{1, 2}));
}

}  // namespace
