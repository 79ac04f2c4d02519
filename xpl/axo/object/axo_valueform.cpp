// xpl/axo/object/axo_valueform.cpp — object functions, the literal reader, the '~' and saved forms.
#include "xpl/axo/object/axo_valueform.h"

#include "xpl/axo/object/axo_text_internal.h"

#include <zlib.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>
#include <cstring>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char kAxoValueformSource[] = "axo_valueform";

// Process-wide limit, read by decodeTilde. Relaxed access is enough because the number stands
// alone and orders no other data.
std::atomic<size_t> g_maxInflated{kAxoDefaultMaxInflatedBytes};
// Each thread has its own value, starting at 0, so setting it on one thread is not seen by
// another.
thread_local uint32_t t_locale = 0;

void appendUtf8(std::string& out, char32_t c) { AXO_AppendUtf8(out, c); }

// Returns 0 to 15, or -1 for a character that is no hex digit. Callers must test for a negative
// result before they combine digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Succeeds only if the whole text is one number. 'd' is taken as an exponent mark too, so "1d3"
// becomes "1e3" and reads as 1000.
bool parseDouble(std::string_view text, double& out) {
  std::string t(text);
  for (char& c : t)
    if (c == 'd' || c == 'D') c = 'e';
  const char* first = t.data();
  if (!t.empty() && t[0] == '+') ++first;  // from_chars refuses a leading '+'
  if (t == "nan") {  // the text a NaN is written as
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  auto r = std::from_chars(first, t.data() + t.size(), out);
  // from_chars leaves out unset in this case, so the value has to come from strtod: "1e999" gives
  // infinity and "1e-999" gives zero.
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) {
    // Beyond the range of a double: an infinity (how infinities are written) or, for a tiny
    // magnitude, zero, as the C library reads them.
    out = std::strtod(t.c_str(), nullptr);
    return true;
  }
  // The pointer test refuses trailing characters: "1.5x" parses up to the 'x' and so fails.
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// ---- Literal scanner ----------------------------------------------------------------------------
// A self-contained scanner for the tokens of literal syntax (strings, numbers, None/True/False
// and the brackets), following the language's lexical rules for those tokens.

enum class Tok { end, string, number, minus, none, truth, falsity, lparen, rparen, lbracket, rbracket, lbrace,
                 rbrace, comma, colon, other };

// Works with one token of lookahead. The constructor scans nothing, so next() must run once before
// tok is looked at, and each later next() may overwrite the value fields, so they must be used
// before it. The scanner keeps a view only: the text must outlive it.
class LiteralScanner {
 public:
  LiteralScanner(std::string_view text, size_t pos, bool json) : m_text(text), m_pos(pos), m_json(json) {}

  Tok tok = Tok::end;
  std::string text;        // string literal value
  bool longLiteral = false;
  bool isInteger = false;  // number without fraction or exponent
  // Carries no sign, because '-' is a token of its own. Being unsigned, it can hold 2^63, which is
  // needed for the smallest int64.
  uint64_t magnitude = 0;  // integer literal value
  bool tooLarge = false;   // integer literal beyond 2^64 - 1
  std::string numberText;  // number literal text
  // Used to quote the token in errors, and by AXO_Object_ParseLiteral to report where the value's
  // trailing text begins.
  size_t start = 0;        // where the current token began

  size_t position() const { return m_pos; }

  void next() {
    skipBlanks();
    start = m_pos;
    if (m_pos >= m_text.size()) {
      tok = Tok::end;
      return;
    }
    char c = m_text[m_pos];
    // In JSON mode a single quote opens no string; it falls through the switch and ends as an
    // illegal character.
    if (c == '"' || (c == '\'' && !m_json)) return scanString(c);
    if (c >= '0' && c <= '9') return scanNumber();
    if (isLetter(c)) return scanWord();
    ++m_pos;
    switch (c) {
      case '-': tok = Tok::minus; return;
      // JSON has no tuples, so there a parenthesis is a token that parseValue refuses.
      case '(': tok = m_json ? Tok::other : Tok::lparen; return;
      case ')': tok = m_json ? Tok::other : Tok::rparen; return;
      case '[': tok = Tok::lbracket; return;
      case ']': tok = Tok::rbracket; return;
      case '{': tok = Tok::lbrace; return;
      case '}': tok = Tok::rbrace; return;
      case ',': tok = Tok::comma; return;
      case ':': tok = Tok::colon; return;
      default: break;
    }
    // Operators of the language are tokens too, just not literals.
    if (std::strchr("=<>%*+./@!", c) != nullptr) {
      // parseValue rejects this token as a value, but it may follow one: for "5 + x" the '+' is
      // only lookahead, and the caller gets 5 with position 2.
      tok = Tok::other;
      return;
    }
    --m_pos;
    illegalCharacter(static_cast<unsigned char>(c));
  }

  // Quotes at most 40 bytes of the current token, and nothing when tok is end. That is why the
  // scan functions set tok before they call this. For "[1 2]" the message names '2' at offset 3 of
  // 5; offsets count from the start of the whole text, not from where scanning began.
  [[noreturn]] void syntaxError(const char* what) const {
    std::string decode = what;
    if (tok != Tok::end && start < m_text.size()) {
      size_t n = std::min<size_t>(m_pos > start ? m_pos - start : 1, 40);
      decode += " '";
      decode.append(m_text.substr(start, n));
      decode += "'";
    }
    std::string position = "at offset " + std::to_string(start) + " of " + std::to_string(m_text.size());
    AXO_Raise(kAxoValueformSource, __LINE__, "AXOSyntaxException", "decode,position", "$decode\n$position",
              "%(decode)s\n%(position)s",
              {AXO_ErrorValue::ofText("decode", decode.c_str()), AXO_ErrorValue::ofText("position", position.c_str())});
  }

 private:
  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

  void skipBlanks() {
    // Line ends count as blanks: a printed long literal or a wrapped text spans lines.
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++m_pos;
    }
  }

  [[noreturn]] void illegalCharacter(unsigned char c) const {
    // A byte above 127 is only a piece of a UTF-8 sequence and is not printable alone, so its
    // number is reported instead.
    if (c > 127) {
      AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "char", "chr( $char) is an illegal character",
                "chr( %(char)i) is an illegal character", {AXO_ErrorValue::ofNumber("char", c)});
    }
    char text[2] = {static_cast<char>(c), 0};
    AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "char", "$char is an illegal character",
              "%(char)s is an illegal character", {AXO_ErrorValue::ofText("char", text)});
  }

  [[noreturn]] void illegalEscape(char c) const {
    char text[3] = {'\\', c, 0};
    AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "escape", "Illegal escape $escape", "Illegal escape %(escape)s",
              {AXO_ErrorValue::ofText("escape", text)});
  }

  [[noreturn]] static void simpleSyntax(const char* message) {
    AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "", message, nullptr);
  }

  // The whole word is read before it is compared, so "None1" is one unknown word and not None
  // followed by 1. The constants of one mode are unknown words in the other.
  void scanWord() {
    size_t b = m_pos;
    while (m_pos < m_text.size() && (isLetter(m_text[m_pos]) || (m_text[m_pos] >= '0' && m_text[m_pos] <= '9'))) ++m_pos;
    std::string_view w = m_text.substr(b, m_pos - b);
    if (m_json) {
      tok = w == "null" ? Tok::none : w == "true" ? Tok::truth : w == "false" ? Tok::falsity : Tok::other;
    } else {
      tok = w == "None" ? Tok::none : w == "True" ? Tok::truth : w == "False" ? Tok::falsity : Tok::other;
      // Passed on as a number, so that makeNumber hands it to parseDouble, which knows this text.
      if (w == "nan") {  // how a NaN float is written
        tok = Tok::number;
        isInteger = false;
        numberText.assign(w);
      }
    }
  }

  // Reads an unsigned number; a sign is handled in parseValue. Leading zeros have no special
  // meaning: "010" is ten.
  void scanNumber() {
    size_t b = m_pos;
    isInteger = true;
    tooLarge = false;
    magnitude = 0;
    // Returns how many digits were passed. Only the exponent checks the count, so "1." is accepted
    // while "1e" is an error.
    auto digits = [&] {
      size_t d = m_pos;
      while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
      return m_pos - d;
    };
    digits();
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
      isInteger = false;
      ++m_pos;
      digits();
    }
    // strchr also finds the terminator of its list, so a 0 byte in the text must be excluded
    // separately.
    if (m_pos < m_text.size() && std::strchr("eEdD", m_text[m_pos]) != nullptr && m_text[m_pos] != 0) {
      isInteger = false;
      ++m_pos;
      if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
      if (digits() == 0) {
        tok = Tok::number;
        syntaxError("malformed number");
      }
    }
    // Taken before the 'L' suffix is skipped, because parseDouble and the digit loop below accept
    // no suffix.
    numberText.assign(m_text.substr(b, m_pos - b));
    if (!m_json && m_pos < m_text.size() && (m_text[m_pos] == 'L' || m_text[m_pos] == 'l')) ++m_pos;
    if (isInteger) {
      for (char c : numberText) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With magnitude 1844674407370955161, a next digit
        // 5 gives exactly 2^64 - 1 and passes; for 6 the quotient drops to 1844674407370955160 and
        // the literal is marked too large. Going on would wrap around silently.
        if (magnitude > (UINT64_MAX - d) / 10) {
          tooLarge = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
    }
    tok = Tok::number;
  }

  // Needs exactly four hex digits at m_pos and moves past them only once all are valid.
  uint32_t hex4() {
    if (m_pos + 4 > m_text.size()) simpleSyntax("Illegal character in unicode escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(m_text[m_pos + i]);
      if (d < 0) simpleSyntax("Illegal character in unicode escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    m_pos += 4;
    return v;
  }

  void unicodeEscape() {
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) simpleSyntax("Invalid Unicode");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (m_pos + 2 > m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u')
        simpleSyntax("Invalid Unicode");
      m_pos += 2;
      uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) simpleSyntax("Invalid Unicode");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp == 0) simpleSyntax("\\u0000 is not allowed");
    appendUtf8(text, cp);
  }

  // Starts at the opening quote and leaves m_pos just after the closing one, with the unescaped
  // value in text.
  void scanString(char quote) {
    text.clear();
    longLiteral = false;
    ++m_pos;
    // Three quotes in a row open a long literal. Two quotes followed by anything else fall through
    // to the loop, which closes at once and gives an empty string.
    if (!m_json && m_pos + 1 < m_text.size() && m_text[m_pos] == quote && m_text[m_pos + 1] == quote) {
      longLiteral = true;
      m_pos += 2;
    }
    for (;;) {
      if (m_pos >= m_text.size()) {
        tok = Tok::string;
        syntaxError("end of text inside a string literal");
      }
      char c = m_text[m_pos];
      if (c == quote) {
        if (!longLiteral) {
          ++m_pos;
          break;
        }
        // Inside a long literal one or two quotes are plain content. The first three in a row
        // close it, so a quote of that kind right before the end must be escaped.
        if (m_pos + 2 < m_text.size() && m_text[m_pos + 1] == quote && m_text[m_pos + 2] == quote) {
          m_pos += 3;
          break;
        }
        text.push_back(c);
        ++m_pos;
        continue;
      }
      // A long literal keeps its raw line breaks; a short one must write them as escapes.
      if (c == '\n' && !longLiteral) {
        tok = Tok::string;
        syntaxError("end of line inside a string literal");
      }
      if (c != '\\') {
        text.push_back(c);
        ++m_pos;
        continue;
      }
      if (m_pos + 1 >= m_text.size()) {
        tok = Tok::string;
        syntaxError("end of text inside a string literal");
      }
      char e = m_text[m_pos + 1];
      // Backslash and letter are both passed here, so the cases below find their first digit at
      // m_pos.
      m_pos += 2;
      // In this switch, continue goes on with the next character of the string, while break leads
      // to the rarer escapes further down.
      switch (e) {
        case '\\': case '"': case '\'': text.push_back(e); continue;
        case 'n':
          if (longLiteral) simpleSyntax("Cannot have \\ n in  strings");
          text.push_back('\n');
          continue;
        case 'r':
          if (longLiteral) simpleSyntax("Cannot have \\ r in  strings");
          text.push_back('\r');
          continue;
        case 't': text.push_back('\t'); continue;
        case 'u': unicodeEscape(); continue;
        default: break;
      }
      if (m_json) {
        // The JSON writer escapes '/', backspace and form feed as well.
        if (e == '/') { text.push_back('/'); continue; }
        if (e == 'b') { text.push_back('\b'); continue; }
        if (e == 'f') { text.push_back('\f'); continue; }
        // Does not return, so the octal, hex and letter escapes below exist only outside JSON.
        illegalEscape(e);
      }
      // An octal escape has exactly three digits and must fit one byte, hence a first digit of at
      // most 3: \101 is 64 + 0 + 1 = 65, and \377 is the largest. 8 and 9 come here too, to be
      // reported as malformed octal.
      if (e >= '0' && e <= '9') {
        if (e > '7' || m_pos + 2 > m_text.size()) {
          tok = Tok::string;
          syntaxError("malformed octal escape");
        }
        char d2 = m_text[m_pos], d3 = m_text[m_pos + 1];
        if (d2 < '0' || d2 > '7' || d3 < '0' || d3 > '7' || e > '3') {
          tok = Tok::string;
          syntaxError("malformed octal escape");
        }
        text.push_back(static_cast<char>((e - '0') * 64 + (d2 - '0') * 8 + (d3 - '0')));
        m_pos += 2;
        continue;
      }
      if (e == 'x') {
        int h1 = m_pos < m_text.size() ? hexDigit(m_text[m_pos]) : -1;
        int h2 = m_pos + 1 < m_text.size() ? hexDigit(m_text[m_pos + 1]) : -1;
        if (h1 < 0 || h2 < 0) {
          tok = Tok::string;
          syntaxError("malformed hex escape");
        }
        text.push_back(static_cast<char>(h1 * 16 + h2));
        m_pos += 2;
        continue;
      }
      // These three escapes each turn into one code point from Unicode's last private use plane,
      // which ordinary text does not assign a character to.
      if (e == 's') { appendUtf8(text, 0x10FFF1); continue; }
      if (e == '{') { appendUtf8(text, 0x10FFF9); continue; }
      if (e == '[') { appendUtf8(text, 0x10FFFA); continue; }
      illegalEscape(e);
    }
    tok = Tok::string;
  }

  std::string_view m_text;
  size_t m_pos;
  bool m_json;
};

// Combines the scanned number with the sign seen before it. Integers must fit int64; they are
// never turned into floats when too large.
void makeNumber(LiteralScanner& s, bool negate, AXO_Object& out) {
  if (s.isInteger) {
    // The negative side reaches one further: 9223372036854775808 is accepted only after a '-'.
    if (s.tooLarge || s.magnitude > (negate ? uint64_t{1} << 63 : uint64_t{INT64_MAX}))
      s.syntaxError("integer literal out of range");
    // Negating while still unsigned avoids signed overflow for 2^63, which turns into INT64_MIN in
    // the cast.
    int64_t v = negate ? static_cast<int64_t>(0 - s.magnitude) : static_cast<int64_t>(s.magnitude);
    AXO_Int_Set64(out, v);
    return;
  }
  double d = 0;
  if (!parseDouble(s.numberText, d)) s.syntaxError("malformed number");
  AXO_Float_Set(out, negate ? -d : d);
}

void parseValue(LiteralScanner& s, AXO_Object& out, int depth) {
  // The recursion uses the call stack, so the depth has to be bounded. The outermost value has
  // depth 0.
  if (depth > kAxoMaxLiteralDepth) s.syntaxError("nesting too deep at");
  // On entry s.tok is the first token of the value; on return it is the token after it. The
  // container loops below rely on that when they look for a separator right after a nested call.
  switch (s.tok) {
    case Tok::string: {
      AXO_String_SetN(out, s.text.data(), s.text.size());
      if (s.longLiteral) PyString_SafeCast(out)->setTriquote(true);
      break;
    }
    case Tok::number: makeNumber(s, false, out); break;
    case Tok::minus:
      s.next();
      // Exactly one '-' is allowed, directly before a number: "--5" is refused.
      if (s.tok != Tok::number) s.syntaxError("a number must follow '-', not");
      makeNumber(s, true, out);
      break;
    case Tok::none: AXO_Object_SetNone(out); break;
    case Tok::truth: AXO_Object_SetTrue(out); break;
    case Tok::falsity: AXO_Object_SetFalse(out); break;
    case Tok::lparen:
    case Tok::lbracket: {
      // Parentheses always make a tuple, never a mere grouping: "(1)" is a tuple with one item.
      bool tuple = s.tok == Tok::lparen;
      Tok close = tuple ? Tok::rparen : Tok::rbracket;
      AXO_Object container;
      if (tuple)
        AXO_Tuple_New(container);
      else
        AXO_List_New(container, 3);
      s.next();
      for (;;) {
        // Tested before each item, which admits an empty container and also a trailing comma:
        // "[1,]" has one item. "[,]" fails in the nested call.
        if (s.tok == close) break;
        if (s.tok == Tok::end) s.syntaxError("end of text inside a container");
        AXO_Object item;
        parseValue(s, item, depth + 1);
        if (tuple)
          PyTuple_SafeCast(container)->append(item.get());
        else
          PyList_SafeCast(container)->append(item.get());
        if (s.tok == Tok::comma) {
          s.next();
          continue;
        }
        if (s.tok == close) break;
        s.syntaxError("expected ',' or a closing bracket, not");
      }
      // The container is handed over only when complete, so an error halfway leaves out untouched.
      out = std::move(container);
      break;
    }
    case Tok::lbrace: {
      AXO_Object dict;
      AXO_Dict_New(dict);
      s.next();
      for (;;) {
        if (s.tok == Tok::rbrace) break;
        if (s.tok == Tok::end) s.syntaxError("end of text inside a dictionary");
        AXO_Object key;
        parseValue(s, key, depth + 1);
        if (s.tok != Tok::colon) s.syntaxError("expected ':', not");
        s.next();
        // Caught here to give a clearer message than the nested call would.
        if (s.tok == Tok::end || s.tok == Tok::rbrace || s.tok == Tok::comma) s.syntaxError("missing dictionary value at");
        AXO_Object value;
        parseValue(s, value, depth + 1);
        AXO_Dict_SetItem(dict, key, value);
        if (s.tok == Tok::comma) {
          s.next();
          continue;
        }
        if (s.tok == Tok::rbrace) break;
        s.syntaxError("expected ',' or '}', not");
      }
      out = std::move(dict);
      break;
    }
    case Tok::end: s.syntaxError("a value is missing at the end of the text");
    default: s.syntaxError("not a literal:");
  }
  // Steps past the last token of the value, for a container its closing bracket.
  s.next();
}

// ---- '~' form -----------------------------------------------------------------------------------

void encodeTilde(const std::string& repr, std::string& out, bool tilde) {
  // Block layout before Base64: a 0 byte, four bytes of text length with the lowest first, then
  // the zlib stream. The length counts the terminating 0, so "[1]" is stored with length 4.
  size_t n = repr.size();
  // Keeps n + 1 within the four-byte length field.
  XPK_ASSERT(kAxoValueformSource, n < UINT32_MAX - 1);
  uLong sourceLen = static_cast<uLong>(n + 1);
  // The largest size the compressed data can take, so compress2 cannot run out of room.
  uLongf bound = compressBound(sourceLen);
  std::string block(5 + bound, '\0');
  uLongf destLen = bound;
  int rc = compress2(reinterpret_cast<Bytef*>(&block[5]), &destLen, reinterpret_cast<const Bytef*>(repr.c_str()),
                     sourceLen, 9);
  XPK_ASSERT(kAxoValueformSource, rc == Z_OK);
  uint32_t stored = static_cast<uint32_t>(n + 1);
  block[0] = 0;
  for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<char>((stored >> (8 * i)) & 0xff);
  // Uses the size actually produced; the rest of the block is unused room from the bound.
  size_t total = destLen + 5;
  XPK_ASSERT(kAxoValueformSource, total <= netkit::TextEncoder::kMaxDataBytes);
  NetCode coder;
  coder.clearProperty6();
  coder.setFormat(NetCode::kFormatBase64);
  coder.setDecodedData(block.data(), static_cast<int>(total));
  // The encoding call itself is the argument, so XPK_ASSERT must evaluate it in every build. The
  // same holds for the other calls made inside it.
  XPK_ASSERT(kAxoValueformSource, coder.encode() == 0);
  int length = 0;
  const char* text = nullptr;
  XPK_ASSERT(kAxoValueformSource, coder.getEncodedData(&length, &text) == 0 && text != nullptr && length >= 0);
  std::string result;
  result.reserve(static_cast<size_t>(length) + 1);
  if (tilde) result.push_back('~');
  result.append(text, static_cast<size_t>(length));
  out = std::move(result);
}

// Decodes a '~' text (without its '~') into the repr text it carries.
std::string decodeTilde(std::string_view encoded) {
  XPK_ASSERT(kAxoValueformSource, encoded.size() <= netkit::TextEncoder::kMaxDataBytes);
  NetCode coder;
  coder.clearProperty6();
  coder.setFormat(NetCode::kFormatBase64);
  coder.setEncodedData(encoded.data(), static_cast<int>(encoded.size()));
  XPK_ASSERT(kAxoValueformSource, coder.decode() == 0);
  int count = 0;
  const char* bytes = nullptr;
  XPK_ASSERT(kAxoValueformSource, coder.getDecodedData(&count, &bytes) == 0 && bytes != nullptr);
  // Five header bytes and at least one byte of stream.
  XPK_ASSERT(kAxoValueformSource, count >= 6);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  // Each byte is widened before its shift; as an int, a large top byte shifted by 24 would
  // overflow.
  size_t stored = static_cast<size_t>(b[1]) | static_cast<size_t>(b[2]) << 8 | static_cast<size_t>(b[3]) << 16 |
                  static_cast<size_t>(b[4]) << 24;
  XPK_ASSERT(kAxoValueformSource, stored >= 1);
  // Checked before the buffer is allocated, since the length is only what the input claims, and
  // four bytes can claim almost 4 GiB.
  size_t cap = AXO_GetMaxInflatedBytes();
  if (stored > cap) {
    AXO_Raise(kAxoValueformSource, __LINE__, "ValueError", "size,limit",
              "Encoded value inflates to $size bytes, more than the limit of $limit",
              "Encoded value inflates to %(size)i bytes, more than the limit of %(limit)i",
              {AXO_ErrorValue::ofNumber("size", static_cast<int64_t>(stored)),
               AXO_ErrorValue::ofNumber("limit", static_cast<int64_t>(cap))});
  }
  // Copy the stream out first: the encoder's data belongs to it only until its next call.
  std::string stream(bytes + 5, static_cast<size_t>(count) - 5);
  std::string text(stored + 1, '\0');
  // Tells zlib how much it may write. A stream that inflates to more than announced fails instead
  // of running past the buffer.
  uLongf produced = static_cast<uLongf>(stored);
  int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &produced, reinterpret_cast<const Bytef*>(stream.data()),
                      static_cast<uLong>(stream.size()));
  // The stream must hold exactly the announced text and its terminating 0 byte.
  XPK_ASSERT(kAxoValueformSource, rc == Z_OK && produced == stored && text[stored - 1] == 0);
  // Drops the terminator and, if the text has an earlier 0 byte, everything from there on.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// ---- Saved form ---------------------------------------------------------------------------------

constexpr unsigned char kSignature[4] = {'A', 'X', 'B', 0x1A};

// Reads a signature, a version and a reserved word, then values that each start with a tag byte.
// Numbers are big-endian. Like the literal scanner it keeps one tag of lookahead, and it only
// views the data, which must outlive it.
class SavedReader {
 public:
  explicit SavedReader(std::string_view data) : m_data(data) {}

  // Returns the bytes consumed, including the tag read after the value: 4 + 4 + 4 of header, tag 9
  // and end tag 1 make 14. The result stays empty if the end tag comes first or reading stops at
  // an unknown version.
  size_t load(AXO_Object& result) {
    for (unsigned char want : kSignature) XPK_ASSERT(kAxoValueformSource, byte() == want);
    m_version = be32();
    be32();  // reserved
    m_tag = byte();
    value(result, 0);
    return m_pos;
  }

 private:
  [[noreturn]] static void invalidToken() {
    AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "", "The expression contains an invalid token", nullptr);
  }
  [[noreturn]] static void endOfData() { AXO_Raise(kAxoValueformSource, __LINE__, "IOError", "", "stream eof", nullptr); }

  size_t remaining() const { return m_data.size() - m_pos; }
  unsigned char byte() {
    if (m_pos >= m_data.size()) endOfData();
    return static_cast<unsigned char>(m_data[m_pos++]);
  }
  uint64_t bigEndian(int bytes) {
    // Checked for the whole number up front, so a short input never yields a partial value.
    if (remaining() < static_cast<size_t>(bytes)) endOfData();
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(m_data[m_pos++]);
    return v;
  }
  uint32_t be32() { return static_cast<uint32_t>(bigEndian(4)); }
  std::string_view take(size_t n) {
    if (n > remaining()) endOfData();  // every count is checked before anything is built
    // A view into the input without a copy; the caller must use it while the data is alive.
    std::string_view v = m_data.substr(m_pos, n);
    m_pos += n;
    return v;
  }

  // On entry m_tag is the value's tag; on return it is the tag after the value.
  void value(AXO_Object& out, int depth) {
    // Once stopped, nothing more is read and every level returns with its output empty.
    if (m_stopped) return;
    if (depth > kAxoMaxLiteralDepth)
      AXO_Raise(kAxoValueformSource, __LINE__, "SyntaxError", "", "The expression is nested too deeply", nullptr);
    switch (m_tag) {
      case 6: {
        std::string_view text;
        // Version 2 has a four-byte length and cuts the text at its first 0 byte; version 1 has a
        // two-byte length and keeps the text whole.
        if (m_version == 2) {
          text = take(be32());
          size_t zero = text.find('\0');
          if (zero != std::string_view::npos) text = text.substr(0, zero);
        } else if (m_version == 1) {
          text = take(static_cast<size_t>(bigEndian(2)));
        } else {
          // Without a known version the width of the length is unknown, so reading cannot go on.
          // Only strings depend on the version; a value without strings loads under any. The
          // partly built containers are dropped on the way out.
          m_stopped = true;
          return;
        }
        AXO_String_SetN(out, text.data(), text.size());
        break;
      }
      // The bits are taken as two's complement: eight 0xFF bytes give -1.
      case 7: AXO_Int_Set64(out, static_cast<int64_t>(bigEndian(8))); break;
      case 8: {
        // Floats are stored as text with a two-byte length in every version, and parsed by the
        // same function as literals.
        std::string_view text = take(static_cast<size_t>(bigEndian(2)));
        double d = 0;
        if (!parseDouble(text, d)) invalidToken();
        AXO_Float_Set(out, d);
        break;
      }
      case 9: AXO_Object_SetNone(out); break;
      case 10: AXO_Object_SetTrue(out); break;
      case 11: AXO_Object_SetFalse(out); break;
      case 30:
      case 34: {
        // Remembered now because m_tag is overwritten by the items. Tag 30 closes with 31, and 34
        // with 35.
        bool tuple = m_tag == 30;
        unsigned char close = tuple ? 31 : 35;
        AXO_Object container;
        if (tuple)
          AXO_Tuple_New(container);
        else
          AXO_List_New(container, 3);
        m_tag = byte();
        for (;;) {
          if (m_tag == close) break;
          AXO_Object item;
          value(item, depth + 1);
          // Must come before the empty test: a stopped read also leaves the item empty, but it
          // must end quietly instead of raising.
          if (m_stopped) return;
          // Empty here means the end tag came where an item was expected.
          if (item.isEmpty()) invalidToken();
          if (tuple)
            PyTuple_SafeCast(container)->append(item.get());
          else
            PyList_SafeCast(container)->append(item.get());
          // 38 separates items. As the loop tests for the closing tag first, one right before the
          // end is accepted.
          if (m_tag == 38) {
            m_tag = byte();
            continue;
          }
          if (m_tag == close) break;
          invalidToken();
        }
        out = std::move(container);
        break;
      }
      case 32: {
        AXO_Object dict;
        AXO_Dict_New(dict);
        m_tag = byte();
        for (;;) {
          if (m_tag == 33) break;
          AXO_Object key;
          value(key, depth + 1);
          if (m_stopped) return;
          // 37 must stand between a key and its value.
          if (key.isEmpty() || m_tag != 37) invalidToken();
          m_tag = byte();
          AXO_Object item;
          value(item, depth + 1);
          if (m_stopped) return;
          if (item.isEmpty()) invalidToken();
          AXO_Dict_SetItem(dict, key, item);
          if (m_tag == 38) {
            m_tag = byte();
            continue;
          }
          if (m_tag == 33) break;
          invalidToken();
        }
        out = std::move(dict);
        break;
      }
      // Returns without reading on, as no byte need follow the end tag.
      case 1: return;  // the end where a value was expected: no value
      default: invalidToken();
    }
    // Reads the lookahead tag, so even a single outermost value needs one more byte after it, or
    // the read fails as end of data.
    m_tag = byte();
  }

  std::string_view m_data;
  size_t m_pos = 0;
  uint32_t m_version = 0;
  unsigned char m_tag = 0;
  bool m_stopped = false;
};

// ---- Strip (agent and remote scanner) -----------------------------------------------------------

void stripValue(const AXO_Object& value, AXO_Object& result, AXO_StackList& stack) {
  // An empty result tells the caller that the value is not carried over; each kind of container
  // reacts to it in its own way below.
  result.reset();
  if (value.is(kAxoStringType) || value.is(kAxoIntType)) {
    result = value;
    return;
  }
  if (value.is(kAxoFloatType)) {
    AXO_Object_Copy(value, result);
    return;
  }
  bool list = value.is(kAxoListType), dict = value.is(kAxoDictType), tuple = value.is(kAxoTupleType);
  if (!list && !dict && !tuple) return;  // not carried over
  AXO_StackScope scope(stack, value.get());  // bounds the depth, also for containers holding themselves
  AXO_Object out;
  if (list) AXO_List_New(out, 3);
  if (dict) AXO_Dict_New(out);
  if (tuple) AXO_Tuple_New(out);
  AXO_Iterator it(value, false);
  while (it.position() < it.end()) {
    it.next();
    AXO_Object item;
    stripValue(it.item(), item, stack);
    if (tuple) {
      // A list or dictionary can simply lose an entry, but dropping one from a tuple would shift
      // the positions of the others, so this raises.
      if (item.isEmpty())
        AXO_Raise(kAxoValueformSource, __LINE__, "RuntimeError", "", "Tuple contains value that would be removed by ObjectStrip",
                  nullptr);
      PyTuple_SafeCast(out)->append(item.get());
    } else if (list) {
      if (!item.isEmpty()) PyList_SafeCast(out)->append(item.get());
    } else {
      // The iterator's item is the dictionary value; the key is fetched and stripped separately,
      // and the pair is kept only if both remain.
      AXO_Object key, strippedKey;
      it.getKey(key);
      stripValue(key, strippedKey, stack);
      if (!item.isEmpty() && !strippedKey.isEmpty()) AXO_Dict_SetItem(out, strippedKey, item);
    }
  }
  result = std::move(out);
}

}  // namespace

// ---- Settings -----------------------------------------------------------------------------------

size_t AXO_GetMaxInflatedBytes() { return g_maxInflated.load(std::memory_order_relaxed); }
// Affects later decodes; one that has already read the limit goes on with the old value.
void AXO_SetMaxInflatedBytes(size_t bytes) { g_maxInflated.store(bytes, std::memory_order_relaxed); }

uint32_t AXO_GetThreadLocale() { return t_locale; }
void AXO_SetThreadLocale(uint32_t lcid) { t_locale = lcid; }

// ---- Object functions ---------------------------------------------------------------------------

void AXO_Object_Call(const AXO_Object& callable, AXO_Object& result, const AXO_Object& a1, const AXO_Object& a2,
                     const AXO_Object& a3, const AXO_Object& a4) {
  if (callable.isEmpty())
    AXO_Raise(kAxoValueformSource, __LINE__, "RuntimeError", "", "Null callable passed to AXO_Object_Call", nullptr);
  // Empty arguments are skipped, not passed as None, so the ones after them move forward: with
  // only a2 set, the callable gets it as its first argument.
  AXO_Tuple args;
  for (const AXO_Object* a : {&a1, &a2, &a3, &a4})
    if (!a->isEmpty()) args.append(*a);
  AXO_Dictionary keywords;
  result.reset();
  callable->__call__(result, args, keywords);
}

void AXO_Object_Strip(const AXO_Object& value, AXO_Object& result) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_Strip");
  // On the server the value is copied and nothing is filtered out.
  if (XPK_IsServer()) {
    AXO_Object_Copy(value, result);
    return;
  }
  AXO_StackList stack;
  // stripValue starts by clearing its result, so a separate object is needed in case value and
  // result are the same.
  AXO_Object out;
  stripValue(value, out, stack);
  result = std::move(out);
}

void AXO_Object__str__(const AXO_Object& value, std::string& out) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object__str__");
  AXO_TextSink sink;
  value->writeStr(sink);
  // Appends to what out already holds, while the other text functions here replace it.
  out += sink.text();
}

void AXO_Object_ToString(const AXO_Object& value, std::string& out, bool encode, bool tilde) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_ToString");
  std::string repr;
  AXO_Object_ToString(value, repr, false);
  // Outside the server the encode request is ignored and the plain text is returned; tilde then
  // has no effect.
  if (!encode || !XPK_IsServer()) {
    out = std::move(repr);
    return;
  }
  encodeTilde(repr, out, tilde);
}

void AXO_Text_Encode(const std::string& text, std::string& out, bool tilde) { encodeTilde(text, out, tilde); }

void AXO_Object_ToStringSQL(const AXO_Object& value, std::string& out) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_ToStringSQL");
  AXO_TextSink sink;
  value->__reprsql__(sink);
  out = std::move(sink.text());
}

void AXO_Object_Dump(const AXO_Object& value, std::string& out, size_t capacity) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_Dump");
  // The sink holds only a pointer to this list, so it must live until dump has returned.
  std::vector<const AXO_Type*> visited;
  AXO_TextSink sink;
  sink.dumpVisited = &visited;
  sink.dumpCapacity = capacity;
  value->dump(sink, 0);
  out = std::move(sink.text());
}

void AXO_Object_ToString(const AXO_Object& value, EPA_StringBuffer& out, bool encode, bool tilde) {
  std::string text;
  AXO_Object_ToString(value, text, encode, tilde);
  // Handed over as a C string, without its length.
  out = text.c_str();
}

// Reads one value from pos on and leaves the rest to the caller. pos is changed only on success.
// The token after the value is scanned as well, so a character that can start no token, such as
// ';', raises even though the value itself was complete.
void AXO_Object_ParseLiteral(std::string_view text, size_t& pos, AXO_Object& result, bool json) {
  LiteralScanner scanner(text, pos, json);
  scanner.next();
  result.reset();
  AXO_Object value;
  parseValue(scanner, value, 0);
  result = std::move(value);
  pos = scanner.start;  // the token after the value was scanned as lookahead
}

void AXO_Object_FromText(std::string_view text, AXO_Object& result, bool forceDecode, bool json) {
  // Only the server decodes. Elsewhere a leading '~' reaches the scanner, which refuses it as an
  // illegal character.
  if (XPK_IsServer() && ((!text.empty() && text[0] == '~') || forceDecode)) {
    if (!text.empty() && text[0] == '~') text.remove_prefix(1);
    // Must stay alive during the parse, since the scanner only views it.
    std::string decoded = decodeTilde(text);
    size_t pos = 0;
    AXO_Object_ParseLiteral(decoded, pos, result, json);
    return;
  }
  // The end position is not passed on; a caller that needs to know what follows the value uses
  // AXO_Object_ParseLiteral.
  size_t pos = 0;
  AXO_Object_ParseLiteral(text, pos, result, json);
}

void AXO_Object_FromText(const char* text, AXO_Object& result, bool forceDecode, bool json) {
  XPK_ASSERT(kAxoValueformSource, text != nullptr);
  AXO_Object_FromText(std::string_view(text), result, forceDecode, json);
}

void AXO_Object_Save(std::string& out, const AXO_Object& value) {
  if (value.isEmpty()) AXO_RaiseNullObject("AXO_Object_Save");
  // Built apart and appended at the end, so out is unchanged if saving the value raises.
  std::string bytes(reinterpret_cast<const char*>(kSignature), 4);
  // Version 2 and the reserved word 0, highest byte first as SavedReader expects.
  for (uint32_t word : {2u, 0u})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((word >> shift) & 0xff));
  value->save(bytes);
  // The end tag. The reader always fetches one tag after the value, so it may not be left out.
  bytes.push_back(1);
  out += bytes;
}

// Data may continue after the value: the returned count is the offset at which the next saved
// value would start.
size_t AXO_Object_Load(std::string_view data, AXO_Object& result) {
  result.reset();
  AXO_Object value;
  SavedReader reader(data);
  size_t used = reader.load(value);
  result = std::move(value);
  return used;
}
