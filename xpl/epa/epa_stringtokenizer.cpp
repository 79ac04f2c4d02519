// xpl/epa/epa_stringtokenizer.cpp — token scanning.
#include "xpl/epa/epa_stringtokenizer.h"

#include <cstring>

#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Cuts a UTF-8 text into tokens, with m_cursor as the sole record of progress. take finds the next
// token's range and steps over one delimiter, so "a//b" gives "a", "" and "b"; nextNonEmptyToken
// also skips runs around the token and gives "a" and "b".
constexpr const char kEpaStringtokenizerSource[] = "epa_stringtokenizer";
}

EPA_StringTokenizer::EPA_StringTokenizer(const EPA_String& text, uint32_t delimiter) : m_text(text) {
  EPA_EncodeUtf8Char(m_delimiter, delimiter);
  m_delimiterBytes = std::strlen(m_delimiter);
}

EPA_StringTokenizer::EPA_StringTokenizer(const uint32_t* text) {
  EPA_Unicode unicode;
  unicode.setUtf32(text);
  m_text = EPA_String(unicode.getUtf8(), unicode.length());
  m_delimiter[0] = '/';
  m_delimiterBytes = 1;
}

void EPA_StringTokenizer::setString(const EPA_String& text) {
  m_text = text;
  m_cursor = 0;
}

bool EPA_StringTokenizer::atDelimiter(size_t position) const {
  // The length test comes first so that memcmp stays inside the text. An empty delimiter matches
  // nowhere, which also keeps the skipping loops from standing still.
  return m_delimiterBytes > 0 && position + m_delimiterBytes <= static_cast<size_t>(m_text.length()) &&
         std::memcmp(m_text.cString() + position, m_delimiter, m_delimiterBytes) == 0;
}

bool EPA_StringTokenizer::take(int line, size_t* start, size_t* end) {
  if (m_cursor < 0)
    throw XPK_Exception(kEpaStringtokenizerSource, line, "RuntimeError", "", "EPA_StringTokenizer::nextToken called with no more tokens");
  size_t length = static_cast<size_t>(m_text.length());
  size_t p = static_cast<size_t>(m_cursor);
  *start = p;
  while (p < length && !atDelimiter(p)) ++p;
  *end = p;
  // The cursor may now equal the length: "a/" still has an empty token to give after "a". Without
  // a delimiter the token reached the end, and -1 marks exhaustion.
  if (p < length) m_cursor = static_cast<long>(p + m_delimiterBytes);
  else m_cursor = -1;
  return true;
}

void EPA_StringTokenizer::nextToken(EPA_String& out) {
  size_t start, end;
  take(31, &start, &end);
  out = EPA_String(m_text.cString() + start, static_cast<int>(end - start));
}

void EPA_StringTokenizer::nextToken(EPA_Unicode& out) {
  size_t start, end;
  take(63, &start, &end);
  out.setUtf8(m_text.cString() + start, static_cast<int>(end - start));
  out.getUtf32();
}

void EPA_StringTokenizer::nextNonEmptyToken(EPA_String& out) {
  size_t length = static_cast<size_t>(m_text.length());
  if (m_cursor >= 0) {
    size_t p = static_cast<size_t>(m_cursor);
    while (atDelimiter(p)) p += m_delimiterBytes;
    // When nothing but delimiters remained, the -1 makes take throw.
    m_cursor = p < length ? static_cast<long>(p) : -1;
  }
  size_t start, end;
  take(31, &start, &end);
  out = EPA_String(m_text.cString() + start, static_cast<int>(end - start));
  // Skipping ahead here lets hasMoreTokens answer false after the last non-empty token: in "a//"
  // the cursor goes from 2 to 3, the length, and becomes -1.
  if (m_cursor >= 0) {
    size_t p = static_cast<size_t>(m_cursor);
    while (atDelimiter(p)) p += m_delimiterBytes;
    m_cursor = p < length ? static_cast<long>(p) : -1;
  }
}

EPA_String EPA_StringTokenizer::rest() {
  if (m_cursor < 0) return EPA_String();
  size_t p = static_cast<size_t>(m_cursor);
  while (atDelimiter(p)) p += m_delimiterBytes;
  // The rest counts as consumed. Delimiters inside it are kept: "//b/c" gives "b/c".
  m_cursor = -1;
  return EPA_String(m_text.cString() + p, static_cast<int>(static_cast<size_t>(m_text.length()) - p));
}
