// xpl/axo/lang/axo_tokenizer_later.cpp — the scanner of the agent's and remote scanner's revision.
//
// It is more forgiving about layout than the server's (tabs advance to the next even column, any
// indent width is accepted, "//" starts a comment) and poorer in literals: raw strings, no long
// literals and no Unicode or marker escapes.
#include <cctype>
#include <cstring>

#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Scans one script line for the later revision, working on the same members as the other scan
// routines of AXO_Tokenizer. nextToken clears m_text and calls scanLater, whose first call on a
// line measures the indent before it reads a token. Strings go through scanLaterString, which
// hands each backslash to scanLaterEscape unless the literal is raw. Numbers and error raising are
// shared with the other dialects. A name here starts with a letter or an underscore only.
bool isLaterIdentStart(unsigned char c) { return std::isalpha(c) != 0 || c == '_'; }
bool isLaterIdentChar(unsigned char c) { return isLaterIdentStart(c) || (c >= '0' && c <= '9'); }
// The -1 also serves the callers as the mark for a digit missing at the end of the line.
int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void AXO_Tokenizer::scanLater() {
  if (!m_started) {
    m_started = true;
    size_t p = 0, column = 0;
    while (p < m_line.size() && (m_line[p] == ' ' || m_line[p] == '\t')) {
      // A tab at column 0 or 1 leads to column 2, and one at column 2 leads to 4.
      column = m_line[p] == '\t' ? (column + 2) & ~static_cast<size_t>(1) : column + 1;
      ++p;
    }
    m_pos = p;
    // Tested before the depth check, so a comment line may be indented to any depth and still
    // reports indent 0.
    bool blank = p >= m_line.size() || m_line[p] == '#' ||
                 (m_line[p] == '/' && p + 1 < m_line.size() && m_line[p + 1] == '/');
    if (blank) {
      m_indent = 0;
      m_tokenStart = m_pos;
      m_pos = m_line.size();
      m_tokenType = axotok::eol;
      return;
    }
    // The indent is one byte wide; deeper text cannot be stored.
    if (column > 254)
      raiseSimple("InterpreterException", "Indent is too deep.\n$decode", "Indent is too deep.\n%(decode)s",
                  {AXO_ErrorValue::ofText("decode", m_line.c_str())});
    // Columns are stored, not characters: 127 tabs give 254 and pass, 128 give 256 and are
    // refused.
    m_indent = static_cast<uint8_t>(column);
  }
  while (m_pos < m_line.size() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t')) ++m_pos;
  m_tokenStart = m_pos;
  // Catches comments behind a token, as in "x = 1 // note". Two adjacent slashes therefore never
  // arrive as two slash tokens.
  if (m_pos >= m_line.size() || m_line[m_pos] == '#' ||
      (m_line[m_pos] == '/' && m_pos + 1 < m_line.size() && m_line[m_pos + 1] == '/')) {
    m_pos = m_line.size();
    m_tokenType = axotok::eol;
    return;
  }
  unsigned char c = static_cast<unsigned char>(m_line[m_pos]);
  // Must come before the name test, which would otherwise take the prefix as a name of its own and
  // leave the quote for the next token.
  if ((c == 'r' || c == 'R') && m_pos + 1 < m_line.size() && (m_line[m_pos + 1] == '\'' || m_line[m_pos + 1] == '"')) {
    ++m_pos;
    scanLaterString(m_line[m_pos], true);
    return;
  }
  if (c == '"' || c == '\'') {
    scanLaterString(static_cast<char>(c), false);
    return;
  }
  if (isLaterIdentStart(c)) {
    size_t b = m_pos;
    while (m_pos < m_line.size() && isLaterIdentChar(static_cast<unsigned char>(m_line[m_pos]))) ++m_pos;
    m_text.assign(m_line, b, m_pos - b);
    uint8_t kw = AXO_TokenKeywordLater(m_text.data(), m_text.size());
    m_tokenType = kw != 0 ? kw : static_cast<uint8_t>(axotok::name);
    return;
  }
  if (c >= '0' && c <= '9') {
    scanNumber();
    return;
  }
  ++m_pos;
  char next = m_pos < m_line.size() ? m_line[m_pos] : 0;
  uint8_t code = 0;
  switch (c) {
    case '=': code = next == '=' ? axotok::eq : axotok::assign; break;
    case '<': code = next == '=' ? axotok::le : next == '>' ? axotok::ne : axotok::lt; break;
    case '>': code = next == '=' ? axotok::ge : axotok::gt; break;
    case '!':
      if (next != '=') {
        // Steps back so that m_pos is on the offending character when the exception is raised.
        --m_pos;
        illegalCharacter(c);
      }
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
    case '[': code = axotok::lbracket; break;
    case ']': code = axotok::rbracket; break;
    case '{': code = axotok::lbrace; break;
    case '}': code = axotok::rbrace; break;
    // Characters such as '@', '|' and '~' have no case in this dialect and end here.
    default: --m_pos; illegalCharacter(c);
  }
  // The second character of "==", "<=", ">=", "!=" or "<>" is still unread at this point.
  if (code == axotok::eq || code == axotok::le || code == axotok::ge || code == axotok::ne) ++m_pos;
  m_text = AXO_TokenDisplayLater(code);
  m_tokenType = code;
}

// m_pos is at the opening quote.
void AXO_Tokenizer::scanLaterString(char quote, bool raw) {
  ++m_pos;
  for (;;) {
    if (m_pos >= m_line.size()) raiseSyntaxError();  // no literal spans lines here
    char ch = m_line[m_pos];
    if (ch == quote) {
      ++m_pos;
      break;
    }
    // In a raw literal the backslash is ordinary content, so r"a\n" has three characters. It
    // cannot protect a quote either: the next matching quote always ends the literal.
    if (ch == '\\' && !raw) {
      ++m_pos;
      scanLaterEscape();
      continue;
    }
    m_text += ch;
    ++m_pos;
  }
  // getString reads this flag, and scanString may have left it set if the mode was changed in
  // between.
  m_long = false;
  m_tokenType = axotok::string;
}

// m_pos is at the character after the backslash.
void AXO_Tokenizer::scanLaterEscape() {
  if (m_pos >= m_line.size()) raiseSyntaxError();
  char e = m_line[m_pos++];
  switch (e) {
    case '\\': case '"': case '\'': m_text += e; return;
    case 'n': m_text += '\n'; return;
    case 'r': m_text += '\r'; return;
    case 't': m_text += '\t'; return;
    case 'x': {
      int h1 = m_pos < m_line.size() ? hexDigit(static_cast<unsigned char>(m_line[m_pos])) : -1;
      int h2 = m_pos + 1 < m_line.size() ? hexDigit(static_cast<unsigned char>(m_line[m_pos + 1])) : -1;
      // Both digits are required: "\x41" gives 4 * 16 + 1 = 65, while "\x4" followed by the
      // closing quote raises.
      if (h1 < 0 || h2 < 0) raiseSyntaxError();
      m_pos += 2;
      m_text += static_cast<char>(h1 * 16 + h2);
      return;
    }
    default: break;
  }
  if (e >= '0' && e <= '7') {
    // Two more characters must exist before they are read; m_pos + 2 equal to the size is still
    // within the line.
    if (m_pos + 2 > m_line.size()) raiseSyntaxError();
    char d2 = m_line[m_pos], d3 = m_line[m_pos + 1];
    if (d2 < '0' || d2 > '7' || d3 < '0' || d3 > '7') raiseSyntaxError();
    m_pos += 2;
    m_text += static_cast<char>(((e - '0') << 6) | ((d2 - '0') << 3) | (d3 - '0'));
    return;
  }
  if (e >= '8' && e <= '9') raiseSyntaxError();
  char text[3] = {'\\', e, 0};
  raiseSimple("SyntaxError", "Illegal escape $escape", "Illegal escape %(escape)s", {AXO_ErrorValue::ofText("escape", text)});
}
