// xpl/axo/lang/axo_tokenizer.cpp — scanning script and JSON text into tokens.
#include "xpl/axo/lang/axo_tokenizer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns text into tokens one line at a time, as script or JSON, and supplies the lines of a
// module's source. After setLine loads a line, nextToken picks a scan routine by mode, which
// leaves the token's code in m_tokenType and its contents in m_text. Values must be fetched with
// getName, getString or getNumber before the next nextToken clears m_text. Throughout, m_pos is
// the first unread character and m_tokenStart the start of the current token. AXO_ProgramLoader
// overrides nextLine so that a triple-quoted literal can run on over the following source lines.
const char kAxoTokenizerSource[] = "axo_tokenizer.cpp";

// Since '|' and '~' count as letters here, they become part of names and never reach the operator
// switch of scanScript. The parameter is unsigned because isalpha is undefined for negative
// values.
bool isIdentStart(unsigned char c) { return std::isalpha(c) != 0 || c == '_' || c == '|' || c == '~'; }
bool isIdentChar(unsigned char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void AXO_Tokenizer::setLine(std::string_view text) {
  m_line.assign(text.data(), text.size());
  m_pos = 0;
  m_tokenStart = 0;
  // Clearing m_started is what makes the next script scan measure the indent; until then m_indent
  // still holds the previous line's value.
  m_started = false;
  m_tokenType = axotok::eol;
}

void AXO_Tokenizer::getRemainder(std::string& text) const {
  if (!m_started)
    text = m_line;
  else
    text = m_line.substr(m_pos < m_line.size() ? m_pos : m_line.size());
}

// m_started stays true, so the token is read again without measuring the indent a second time.
void AXO_Tokenizer::back() { m_pos = m_tokenStart; }

void AXO_Tokenizer::describePosition(std::string& line, std::string& marker) {
  line = m_line;
  // m_pos already lies behind the current token: once "ab" is read from "ab = 1" it is 2, so the
  // marker is two blanks and a question mark.
  size_t n = m_started ? (m_pos < m_line.size() ? m_pos : m_line.size()) : 0;
  marker.assign(n, ' ');
  marker += '?';
}

void AXO_Tokenizer::getName(AXO_Object& holder) { AXO_String_Set(holder, std::string_view(m_text)); }

void AXO_Tokenizer::getString(AXO_Object& holder) {
  AXO_StringType* s = AXO_StringType::create(m_text);
  if (m_long) s->setTriquote(true);
  holder = s;
}

void AXO_Tokenizer::getNumber(AXO_Object& holder, bool negate) {
  if (m_integer) {
    int64_t v = 0;
    auto r = std::from_chars(m_text.data(), m_text.data() + m_text.size(), v);
    // Digits beyond the int64 range set ec, and a leftover character would leave ptr short of the
    // end. The sign is applied only afterwards, so 9223372036854775808 is refused even with negate
    // set.
    if (r.ec != std::errc() || r.ptr != m_text.data() + m_text.size()) raiseSyntaxError();
    AXO_Int_Set64(holder, negate ? -v : v);
    return;
  }
  std::string t = m_text;
  // strtod does not know 'd' as an exponent letter, so 1d3 is rewritten to 1e3 and gives 1000.
  for (char& c : t)
    if (c == 'd' || c == 'D') c = 'e';
  double v = std::strtod(t.c_str(), nullptr);
  AXO_Float_Set(holder, negate ? -v : v);
}

void AXO_Tokenizer::raiseSimple(const char* className, const char* templ, const char* laterTempl,
                                std::initializer_list<AXO_ErrorValue> values) {
  raise(templ, laterTempl, className, values);
}

void AXO_Tokenizer::illegalCharacter(unsigned char c) {
  // A byte above 127 is only a piece of a UTF-8 sequence and cannot be shown alone, so its number
  // is reported instead, for example 233 for 0xE9.
  if (c > 127) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceNumber(c, "char");
    raiseSimple("SyntaxError", "chr( $char) is an illegal character", "chr( %(char)i) is an illegal character");
  }
  char text[2] = {static_cast<char>(c), 0};
  raiseSimple("SyntaxError", "$char is an illegal character", "%(char)s is an illegal character",
              {AXO_ErrorValue::ofText("char", text)});
}

bool AXO_Tokenizer::isAssignNext() {
  size_t p = m_started ? m_pos : 0;
  while (p < m_line.size() && (m_line[p] == ' ' || m_line[p] == '\t')) ++p;
  return p < m_line.size() && m_line[p] == '=';
}

void AXO_Tokenizer::nextToken() {
  // The string scanners append to m_text, so it must be empty before any of them starts; an
  // end-of-line token therefore has empty text.
  m_text.clear();
  if (m_mode == Mode::json)
    scanJson();
  else if (m_mode == Mode::later || (m_mode == Mode::script && XPK_IsLaterRevision()))
    scanLater();
  else
    scanScript();
}

void AXO_Tokenizer::continueOnNextLine() { nextLine(); }

void AXO_Tokenizer::scanScript() {
  if (!m_started) {
    m_started = true;
    size_t p = 0;
    while (p < m_line.size() && (m_line[p] == ' ' || m_line[p] == '\t')) {
      if (m_line[p] == '\t')
        raiseSimple("InterpreterException", "Tabs are not allowed in the source.\n$decode",
                    "Tabs are not allowed in the source.\n%(decode)s",
                    {AXO_ErrorValue::ofText("decode", m_line.c_str())});
      ++p;
    }
    m_pos = p;
    if (p >= m_line.size()) {
      m_indent = 0;
      m_tokenStart = m_pos;
      m_tokenType = axotok::eol;
      return;
    }
    // Comment lines are measured as well, because '#' is tested only further down. A line of
    // nothing but spaces has already returned with indent 0.
    if (p % 4 != 0)
      raiseSimple("InterpreterException", "Indent must be a multiple of 4 spaces.\n$decode",
                  "Indent must be a multiple of 4 spaces.\n%(decode)s",
                  {AXO_ErrorValue::ofText("decode", m_line.c_str())});
    // The indent is one byte wide; deeper text cannot be stored.
    if (p > 252)
      raiseSimple("InterpreterException", "Indent is too deep.\n$decode", "Indent is too deep.\n%(decode)s",
                  {AXO_ErrorValue::ofText("decode", m_line.c_str())});
    // 252 is the largest multiple of 4 that fits in a byte; 256 would wrap to 0 and read as top
    // level.
    m_indent = static_cast<uint8_t>(p);
  }
  while (m_pos < m_line.size() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t')) ++m_pos;
  m_tokenStart = m_pos;
  if (m_pos >= m_line.size() || m_line[m_pos] == '#') {
    // Jumping to the end makes every further nextToken on this line return eol again.
    if (m_pos < m_line.size()) m_pos = m_line.size();
    m_tokenType = axotok::eol;
    return;
  }
  unsigned char c = static_cast<unsigned char>(m_line[m_pos]);
  if (c == '"' || c == '\'') {
    scanString(static_cast<char>(c), false);
    return;
  }
  if (isIdentStart(c)) {
    size_t b = m_pos;
    while (m_pos < m_line.size() && isIdentChar(static_cast<unsigned char>(m_line[m_pos]))) ++m_pos;
    m_text.assign(m_line, b, m_pos - b);
    uint8_t kw = AXO_TokenKeyword(m_text.data(), m_text.size());
    m_tokenType = kw != 0 ? kw : static_cast<uint8_t>(axotok::name);
    return;
  }
  if (isDigit(c)) {
    scanNumber();
    return;
  }
  ++m_pos;
  // At the end of the line the lookahead is 0, which matches no second operator character.
  char next = m_pos < m_line.size() ? m_line[m_pos] : 0;
  uint8_t code = 0;
  switch (c) {
    case '=': code = next == '=' ? axotok::eq : axotok::assign; break;
    case '<':
      code = next == '=' ? axotok::le : next == '>' ? axotok::ne : axotok::lt;
      break;
    case '>': code = next == '=' ? axotok::ge : axotok::gt; break;
    case '!':
      if (next != '=') illegalCharacter(c);
      code = axotok::ne;
      break;
    case '%': code = axotok::percent; break;
    case '(': code = axotok::lparen; break;
    case ')': code = axotok::rparen; break;
    case '*': code = axotok::star; break;
    case '+': code = axotok::plus; break;
    case ',': code = axotok::comma; break;
    case '-': code = axotok::minus; break;
    case '.': code = axotok::dot; break;
    case '/': code = axotok::slash; break;
    case ':': code = axotok::colon; break;
    case '@': code = axotok::at; break;
    case '[': code = axotok::lbracket; break;
    case ']': code = axotok::rbracket; break;
    case '{': code = axotok::lbrace; break;
    case '}': code = axotok::rbrace; break;
    default: --m_pos; illegalCharacter(c);
  }
  // These four codes have two-character spellings, and the switch has consumed only the first.
  // Both "<>" and "!=" give ne, so one test covers them.
  if (code == axotok::eq || code == axotok::le || code == axotok::ge || (code == axotok::ne)) ++m_pos;
  m_text = AXO_TokenDisplayServer(code);
  m_tokenType = code;
}

void AXO_Tokenizer::scanNumber() {
  size_t b = m_pos;
  bool integer = true;
  auto digits = [&] {
    while (m_pos < m_line.size() && isDigit(static_cast<unsigned char>(m_line[m_pos]))) ++m_pos;
  };
  digits();
  // The point makes the literal a float even when no digit follows, so "1." is one number token. A
  // literal cannot start with a point, as callers come here only on a digit.
  if (m_pos < m_line.size() && m_line[m_pos] == '.') {
    integer = false;
    ++m_pos;
    digits();
  }
  // strchr also finds the terminating zero of its list, so a zero byte in the line has to be
  // excluded separately.
  if (m_pos < m_line.size() && std::strchr("eEdD", m_line[m_pos]) != nullptr && m_line[m_pos] != 0) {
    size_t save = m_pos;
    ++m_pos;
    if (m_pos < m_line.size() && (m_line[m_pos] == '+' || m_line[m_pos] == '-')) ++m_pos;
    // An exponent needs at least one digit after the optional sign: "2d-3" is one float, while
    // "12em" gives the number 12 and then the name "em".
    if (m_pos < m_line.size() && isDigit(static_cast<unsigned char>(m_line[m_pos]))) {
      integer = false;
      digits();
    } else {
      m_pos = save;  // not an exponent: the letter starts the next token
    }
  }
  m_text.assign(m_line, b, m_pos - b);
  // The suffix is skipped but kept out of m_text, otherwise the full-length check in getNumber
  // would fail for "5L".
  if (m_mode != Mode::json && m_pos < m_line.size() && (m_line[m_pos] == 'L' || m_line[m_pos] == 'l')) ++m_pos;
  m_integer = integer;
  m_tokenType = axotok::number;
}

void AXO_Tokenizer::appendCodePoint(uint32_t cp) {
  // The zeroed buffer ends the encoded bytes with a terminator, which the append below relies on.
  char buf[8] = {};
  EPA_EncodeUtf8Char(buf, cp);
  m_text += buf;
}

// Takes exactly four digits and moves pos past them, so a surrogate pair can be read by two calls
// in a row. The end of the line counts as a bad digit.
uint32_t AXO_Tokenizer::readHex4(size_t& pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = pos < m_line.size() ? hexValue(static_cast<unsigned char>(m_line[pos])) : -1;
    if (h < 0) raiseSimple("SyntaxError", "Illegal character in unicode escape", nullptr);
    v = v * 16 + static_cast<uint32_t>(h);
    ++pos;
  }
  return v;
}

// m_pos is at the character after the backslash.
void AXO_Tokenizer::scanEscape(bool json, bool longLiteral) {
  // A backslash as the last character of a line is an error even in a long literal; it does not
  // join lines.
  if (m_pos >= m_line.size()) raiseSyntaxError();
  char e = m_line[m_pos++];
  auto illegal = [&] {
    char text[3] = {'\\', e, 0};
    raiseSimple("SyntaxError", "Illegal escape $escape", "Illegal escape %(escape)s", {AXO_ErrorValue::ofText("escape", text)});
  };
  switch (e) {
    case '\\': case '"': case '\'': m_text += e; return;
    case '/':
      if (!json) illegal();
      m_text += e;
      return;
    case 'n':
      if (longLiteral) raiseSimple("SyntaxError", "Cannot have \\ n in  strings", nullptr);
      m_text += '\n';
      return;
    case 'r':
      if (longLiteral) raiseSimple("SyntaxError", "Cannot have \\ r in  strings", nullptr);
      m_text += '\r';
      return;
    case 't': m_text += '\t'; return;
    case 'u': {
      uint32_t cp = readHex4(m_pos);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (m_pos + 1 >= m_line.size() || m_line[m_pos] != '\\' || m_line[m_pos + 1] != 'u')
          raiseSimple("SyntaxError", "Invalid Unicode", nullptr);
        m_pos += 2;
        uint32_t low = readHex4(m_pos);
        if (low < 0xDC00 || low > 0xDFFF) raiseSimple("SyntaxError", "Invalid Unicode", nullptr);
        // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        raiseSimple("SyntaxError", "Invalid Unicode", nullptr);
      }
      if (cp == 0) raiseSimple("SyntaxError", "\\u0000 is not allowed", nullptr);
      appendCodePoint(cp);
      return;
    }
    default: break;
  }
  // Everything below exists only in script text; JSON stops here.
  if (json) illegal();
  if (isDigit(static_cast<unsigned char>(e))) {
    // An octal escape has exactly three digits, the first already in e; 8 and 9 are refused here
    // too.
    if (e > '7' || m_pos + 1 >= m_line.size() + 0 || m_pos + 2 > m_line.size()) raiseSyntaxError();
    char d2 = m_line[m_pos], d3 = m_line[m_pos + 1];
    if (d2 < '0' || d2 > '7' || d3 < '0' || d3 > '7') raiseSyntaxError();
    m_pos += 2;
    // "\101" gives 64 + 0 + 1 = 65, the letter A.
    m_text += static_cast<char>(((e - '0') << 6) | ((d2 - '0') << 3) | (d3 - '0'));
    return;
  }
  switch (e) {
    case 'x': {
      int h1 = m_pos < m_line.size() ? hexValue(static_cast<unsigned char>(m_line[m_pos])) : -1;
      int h2 = m_pos + 1 < m_line.size() ? hexValue(static_cast<unsigned char>(m_line[m_pos + 1])) : -1;
      if (h1 < 0 || h2 < 0) raiseSyntaxError();
      m_pos += 2;
      // The byte is appended as it is, without UTF-8 encoding, so a character above 127 needs one
      // \x escape for each of its bytes.
      m_text += static_cast<char>(h1 * 16 + h2);
      return;
    }
    case 'p': {
      if (m_pos >= m_line.size()) raiseSyntaxError();
      // One character (a whole UTF-8 sequence) becomes its file-name substitute.
      size_t b = m_pos;
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop stops at the next lead
      // byte or ASCII character.
      ++m_pos;
      while (m_pos < m_line.size() && (static_cast<unsigned char>(m_line[m_pos]) & 0xC0) == 0x80) ++m_pos;
      EPA_Unicode u;
      std::string one = m_line.substr(b, m_pos - b);
      u.setUtf8(one.c_str());
      u.encodePrivateUse();
      m_text += u.getUtf8();
      return;
    }
    case 's': appendCodePoint(0x10FFF1); return;
    case '{': appendCodePoint(0x10FFF9); return;
    case '[': appendCodePoint(0x10FFFA); return;
    default: illegal();
  }
}

void AXO_Tokenizer::scanString(char quote, bool json) {
  // Two quotes not followed by a third are an empty ordinary string. JSON has no long form.
  bool longLiteral = !json && m_pos + 2 < m_line.size() && m_line[m_pos + 1] == quote && m_line[m_pos + 2] == quote;
  m_pos += longLiteral ? 3 : 1;
  for (;;) {
    if (m_pos >= m_line.size()) {
      if (!longLiteral) raiseSyntaxError();
      // On return m_line is the new line and m_pos is 0, while m_text keeps what was gathered so
      // far. The loop then tests the length again, which handles empty lines.
      continueOnNextLine();  // the loader appends the next line; others raise
      continue;
    }
    char c = m_line[m_pos];
    if (c == '\\') {
      ++m_pos;
      scanEscape(json, longLiteral);
      continue;
    }
    if (c == quote) {
      if (!longLiteral) {
        ++m_pos;
        break;
      }
      // One or two quotes inside a long literal are ordinary content and fall through to the
      // append.
      if (m_pos + 2 < m_line.size() + 0 && m_line[m_pos + 1] == quote && m_line[m_pos + 2] == quote) {
        m_pos += 3;
        break;
      }
    }
    m_text += c;
    ++m_pos;
  }
  m_long = longLiteral;
  m_tokenType = axotok::string;
}

void AXO_Tokenizer::scanJson() {
  m_started = true;
  // Line breaks count as blanks because a whole multi-line JSON text may be loaded as one line.
  while (m_pos < m_line.size() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t' || m_line[m_pos] == '\n' ||
                                   m_line[m_pos] == '\r'))
    ++m_pos;
  m_tokenStart = m_pos;
  if (m_pos >= m_line.size()) {
    m_tokenType = axotok::eol;
    return;
  }
  unsigned char c = static_cast<unsigned char>(m_line[m_pos]);
  if (c == '"') {
    scanString('"', true);
    return;
  }
  if (std::isalpha(c) != 0) {
    size_t b = m_pos;
    while (m_pos < m_line.size() && std::isalpha(static_cast<unsigned char>(m_line[m_pos])) != 0) ++m_pos;
    m_text.assign(m_line, b, m_pos - b);
    // The comparison is case-sensitive, and an unknown word becomes a name token instead of
    // raising, so the consumer has to reject it.
    m_tokenType = m_text == "null" ? axotok::none : m_text == "true" ? axotok::trueValue
                                                  : m_text == "false" ? axotok::falseValue : axotok::name;
    return;
  }
  if (isDigit(c)) {
    scanNumber();
    return;
  }
  uint8_t code = 0;
  switch (c) {
    case ',': code = axotok::comma; break;
    case ':': code = axotok::colon; break;
    case '[': code = axotok::lbracket; break;
    case ']': code = axotok::rbracket; break;
    case '{': code = axotok::lbrace; break;
    case '}': code = axotok::rbrace; break;
    case '-': code = axotok::minus; break;
    default: illegalCharacter(c);
  }
  // Moving on only after the switch leaves m_pos on an illegal character when the default case
  // raises.
  ++m_pos;
  m_text = AXO_TokenDisplay(code);
  m_tokenType = code;
}

// ---- Loader --------------------------------------------------------------------------------------

bool AXO_ProgramLoader::readLine() {
  if (m_offset >= m_source.size()) return false;
  size_t end = m_source.find('\n', m_offset);
  if (end == std::string_view::npos) end = m_source.size();
  std::string_view line = m_source.substr(m_offset, end - m_offset);
  // Skips the newline as well. For a last line without one, the offset ends up one past the size,
  // which the first test treats as the end.
  m_offset = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++m_counter;
  // The counter test matters when the text starts with empty lines: m_collected is still empty
  // then, yet the second line needs its newline.
  if (!m_collected.empty() || m_counter > 1) m_collected += '\n';
  size_t p = 0;
  for (; p < line.size() && (line[p] == ' ' || line[p] == '\t'); ++p) m_collected += line[p] == '\t' ? "  " : " ";
  m_collected.append(line.substr(p));
  // The scanner gets the line with its tabs intact; only the collected copy has them widened, so
  // scanScript can still refuse them.
  setLine(line);
  return true;
}

void AXO_ProgramLoader::nextLine() {
  uint8_t indent = m_indent;
  if (!readLine()) AXO_Raise(kAxoTokenizerSource, __LINE__, "RuntimeError", "", "Read past EOF", nullptr);
  // readLine went through setLine, which cleared the flag; left false, the next nextToken would
  // measure an indent in the middle of a statement.
  m_started = true;  // scanning continues inside the current token
  m_pos = 0;
  m_indent = indent;
}

void AXO_ProgramLoader::getSourceLocation(std::string& file, int32_t& lineNumber, int32_t) {
  file = m_fileName;
  // For a literal spread over several lines this is the last line read, not the one where it
  // began.
  lineNumber = m_counter;
}
