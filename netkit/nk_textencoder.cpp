// netkit/nk_textencoder.cpp — Base64 and URL coding behind the component interface.
#include "netkit/nk_textencoder.h"

#include <new>

namespace netkit {

namespace {
// Converts bytes to Base64 or URL-encoded text and back, as a component and through plain handle
// functions. Callers store data with a property set, run Encode or Decode through callMethod(),
// and read the other property. m_decoded and m_encoded are the two ends of the conversion, and
// each has an error code that getProperty() reports in place of data after a failed conversion.
// The NetCode functions check for a null handle and forward to the component. A separate helper
// escapes text for XML.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexUpper[] = "0123456789ABCDEF";
// The three markers are negative so that they cannot collide with the sextet values 0 to 63 in the
// same table.
constexpr signed char kNotBase64 = -1;
constexpr signed char kBlank = -2;
constexpr signed char kPad = -3;

// Events the encoder sends: 1 error (code, text), 2 progress (percent).
constexpr int kEventError = 1;
constexpr int kEventProgress = 2;

// Maps each byte value to its sextet or a marker, so the decoder classifies a character with one
// lookup. The constructor is constexpr, so the table is built at compile time.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value() {
    // Must come first: the later assignments overwrite the entries of the characters that are
    // known.
    for (int i = 0; i < 256; ++i) value[i] = kNotBase64;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    value[static_cast<unsigned char>(' ')] = kBlank;
    value[static_cast<unsigned char>('\t')] = kBlank;
    value[static_cast<unsigned char>('\r')] = kBlank;
    value[static_cast<unsigned char>('\n')] = kBlank;
    value[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr Base64Table kBase64Values;

// Answers -1 for a character that is no hex digit; both letter cases are accepted.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Explicit ranges keep the result independent of the locale, which isalnum() would not.
bool keptByUrl(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

constexpr PropertyInfo kProperties[] = {
    {TextEncoder::kDecodedData, "DecodedData", ValueKind::bytes, false},
    {TextEncoder::kEncodedData, "EncodedData", ValueKind::text, false},
    {TextEncoder::kFileName, "FileName", ValueKind::text, false},
    {TextEncoder::kFormat, "Format", ValueKind::integer, false},
};
constexpr MethodInfo kMethods[] = {
    {TextEncoder::kMethodDecode, "Decode", 0},
    {TextEncoder::kMethodEncode, "Encode", 0},
    {TextEncoder::kMethodReset, "Reset", 0},
};
}  // namespace

const PropertyInfo* TextEncoder::properties(int* count) const {
  *count = static_cast<int>(sizeof kProperties / sizeof kProperties[0]);
  return kProperties;
}

const MethodInfo* TextEncoder::methods(int* count) const {
  *count = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);
  return kMethods;
}

void TextEncoder::encodeBase64(const void* data, size_t n, ByteValue& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  // Each started group of three bytes takes four characters: for n = 4, (4 + 2) / 3 * 4 = 8. The
  // writes below fill exactly this size.
  char* to = out.resize((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four sextets: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *to++ = kBase64Alphabet[v >> 18];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = kBase64Alphabet[(v >> 6) & 63];
    *to++ = kBase64Alphabet[v & 63];
  }
  // One byte left: its 8 bits fill one sextet and 2 bits of the next, the rest being zero. "M"
  // becomes "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *to++ = kBase64Alphabet[v >> 18];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = '=';
    *to++ = '=';
  } else if (n - i == 2) {
    // Two bytes left give three sextets, the last one with two zero bits: "Ma" becomes "TWE=".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *to++ = kBase64Alphabet[v >> 18];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = kBase64Alphabet[(v >> 6) & 63];
    *to++ = '=';
  }
}

bool TextEncoder::decodeBase64(const char* text, size_t n, ByteValue& out) {
  // An upper bound, trimmed at the end. The extra 3 covers a final group without padding, since n
  // / 4 rounds down: 7 characters reserve 6 bytes and decode to at most 5.
  char* to = out.resize(n / 4 * 3 + 3);
  char* start = to;
  uint32_t group = 0;
  int have = 0;  // sextets in the group
  int pads = 0;
  for (size_t i = 0; i < n; ++i) {
    signed char v = kBase64Values.value[static_cast<unsigned char>(text[i])];
    if (v == kBlank) continue;
    // Padding is only counted here; whether the count fits is decided after the loop, because
    // blanks may stand between the signs.
    if (v == kPad) {
      ++pads;
      continue;
    }
    // Data after padding, or a character outside the alphabet.
    if (v == kNotBase64 || pads > 0) {
      out.clear();
      return false;
    }
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      *to++ = static_cast<char>(group >> 16);
      *to++ = static_cast<char>(group >> 8);
      *to++ = static_cast<char>(group);
      group = 0;
      have = 0;
    }
  }
  // A final group of 2 or 3 sextets carries 1 or 2 bytes; padding, when given, must complete it.
  bool ok = true;
  // A lone sextet holds 6 bits, less than a byte. "TWFu=" fails because nothing is left to pad,
  // "TQ=" because 2 + 1 is not 4, while "TQ" without padding is accepted.
  if (have == 1) ok = false;
  else if (have == 0) ok = pads == 0;
  else if (pads != 0 && have + pads != 4) ok = false;
  if (!ok) {
    out.clear();
    return false;
  }
  // The unused low bits are shifted away: "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 = 77,
  // which is "M".
  if (have == 2) {
    *to++ = static_cast<char>(group >> 4);
  } else if (have == 3) {
    *to++ = static_cast<char>(group >> 10);
    *to++ = static_cast<char>(group >> 2);
  }
  out.resize(static_cast<size_t>(to - start));
  return true;
}

void TextEncoder::encodeUrl(const void* data, size_t n, ByteValue& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t length = 0;
  // A first pass measures the result so that the buffer is sized once; its cases must match those
  // of the writing loop. "a b&" counts 1 + 1 + 1 + 3 = 6 for "a+b%26".
  for (size_t i = 0; i < n; ++i) length += (keptByUrl(in[i]) || in[i] == ' ') ? 1 : 3;
  char* to = out.resize(length);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (keptByUrl(c)) {
      *to++ = static_cast<char>(c);
    } else if (c == ' ') {
      *to++ = '+';
    } else {
      *to++ = '%';
      *to++ = kHexUpper[c >> 4];
      *to++ = kHexUpper[c & 15];
    }
  }
}

// Has no failure result: a '%' without two hex digits behind it is copied unchanged, so "100%"
// stays "100%".
void TextEncoder::decodeUrl(const char* text, size_t n, ByteValue& out) {
  // Decoding never lengthens the text, so n bytes are enough; the final resize trims the rest.
  char* to = out.resize(n);
  char* start = to;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '+') {
      *to++ = ' ';
    } else if (c == '%' && i + 2 < n && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      *to++ = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      *to++ = c;
    }
  }
  out.resize(static_cast<size_t>(to - start));
}

int TextEncoder::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  if (index != 0) return static_cast<int>(ResultKind::badIndex);
  switch (info.id) {
    case kDecodedData:
      m_decoded.assign(value, static_cast<size_t>(length));
      // Newly stored data replaces the result of a failed decode, so the old error must no longer
      // hide it from getProperty().
      m_decodedError = 0;
      break;
    case kEncodedData:
      m_encoded.assign(value, static_cast<size_t>(length));
      m_encodedError = 0;
      break;
    case kFileName: m_fileName.assign(value, static_cast<size_t>(length)); break;
    case kFormat:
      // The format arrives in length. It is only read when Encode or Decode runs, so changing it
      // converts nothing already held.
      if (length != kFormatBase64 && length != kFormatUrl) return static_cast<int>(ResultKind::unsupportedFormat);
      m_format = length;
      break;
    default: return static_cast<int>(ResultKind::unknownProperty);
  }
  return 0;
}

const void* TextEncoder::getProperty(const PropertyInfo& info, int index, int* length) {
  if (index != 0) {
    *length = result(ResultKind::badIndex);
    return nullptr;
  }
  const ByteValue* value = nullptr;
  switch (info.id) {
    case kDecodedData: value = &m_decoded; break;
    case kEncodedData: value = &m_encoded; break;
    case kFileName: value = &m_fileName; break;
    case kFormat: *length = m_format; return nullptr;
    default: *length = result(ResultKind::unknownProperty); return nullptr;
  }
  // Picks the error belonging to the requested buffer; the file name has none. A stored failure is
  // answered with null and its code, which sets it apart from data that is merely empty.
  int failure = value == &m_decoded ? m_decodedError : value == &m_encoded ? m_encodedError : 0;
  if (failure != 0) {
    *length = result(failure);
    return nullptr;
  }
  *length = static_cast<int>(value->size());
  return value->data();
}

// A known method ends in one event: an error with its code and text, or progress 100, also after
// Reset. An unknown method returns before any event.
int TextEncoder::callMethod(const MethodInfo& info, int, const char* const*) {
  int code = 0;
  switch (info.id) {
    case kMethodEncode:
      m_encodedError = 0;
      // The bound is 805306362 bytes, which Base64 turns into 1073741816 characters, just under
      // kMaxDataBytes, so the decoder accepts the size of what was encoded.
      if (m_decoded.size() > kMaxDataBytes / 4 * 3 - 3) {
        code = m_encodedError = static_cast<int>(ResultKind::tooLarge);
        m_encoded.clear();
        break;
      }
      if (m_format == kFormatBase64) encodeBase64(m_decoded.data(), m_decoded.size(), m_encoded);
      else encodeUrl(m_decoded.data(), m_decoded.size(), m_encoded);
      break;
    case kMethodDecode:
      m_decodedError = 0;
      if (m_encoded.size() > kMaxDataBytes) {
        code = m_decodedError = static_cast<int>(ResultKind::tooLarge);
        m_decoded.clear();
        break;
      }
      if (m_format == kFormatBase64) {
        // On malformed text decodeBase64() has already emptied m_decoded; storing the code makes
        // later reads of DecodedData report the reason.
        if (!decodeBase64(m_encoded.data(), m_encoded.size(), m_decoded))
          code = m_decodedError = static_cast<int>(ResultKind::malformedInput);
      } else {
        decodeUrl(m_encoded.data(), m_encoded.size(), m_decoded);
      }
      break;
    case kMethodReset:
      m_decoded.clear();
      m_encoded.clear();
      m_fileName.clear();
      m_decodedError = m_encodedError = 0;
      m_format = kFormatBase64;
      break;
    default: return static_cast<int>(ResultKind::unknownMethod);
  }
  if (code != 0) {
    const char* text = resultText(code);
    // Unlike a plain integer value, the code is passed by address, and it is a local: the sink can
    // read it only during the call.
    void* params[2] = {&code, const_cast<char*>(text)};
    fire(kEventError, 2, params, nullptr);
  } else {
    int percent = 100;
    void* params[1] = {&percent};
    fire(kEventProgress, 1, params, nullptr);
  }
  return code;
}

// Each input character is looked at once, so the ampersands that the escapes bring in are not
// escaped again. Text that already holds entities is escaped a second time.
std::string xmlEscape(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace netkit

NetCode_Handle NetCode_Create(netkit::EventSink sink, void* owner) {
  // The nothrow form turns a failed allocation into a null handle, which the functions below
  // answer with badValue or ignore.
  return new (std::nothrow) netkit::TextEncoder(sink, owner);
}

void NetCode_Destroy(NetCode_Handle handle) { delete handle; }

int NetCode_Set(NetCode_Handle handle, int property, int index, const void* value, int length) {
  if (handle == nullptr) return static_cast<int>(netkit::ResultKind::badValue);
  return handle->set(property, index, value, length);
}

const char* NetCode_Get(NetCode_Handle handle, int property, int index, int* length) {
  if (handle == nullptr) {
    // A null answer carries its code in *length, so the slot is filled whenever the caller
    // supplied one.
    if (length != nullptr) *length = static_cast<int>(netkit::ResultKind::badValue);
    return nullptr;
  }
  return static_cast<const char*>(handle->get(property, index, length));
}

int NetCode_Do(NetCode_Handle handle, int method, int argCount, const char* const* args) {
  if (handle == nullptr) return static_cast<int>(netkit::ResultKind::badValue);
  return handle->invoke(method, argCount, args);
}
