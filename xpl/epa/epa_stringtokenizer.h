// xpl/epa/epa_stringtokenizer.h — splits a text at one delimiter character.
// The text is kept as UTF-8 and the delimiter as its UTF-8 form: in valid UTF-8, splitting at the
// bytes of a code point is splitting at that code point, so one byte scan serves both the
// server's code-point delimiters and the later revision's byte delimiters.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/epa/epa_string.h"

class EPA_Unicode;

class EPA_StringTokenizer {
 public:
  //! Over `text`, splitting at the code point `delimiter`.
  EPA_StringTokenizer(const EPA_String& text, uint32_t delimiter);
  //! Over a zero-terminated UTF-32 text, splitting at '/'.
  explicit EPA_StringTokenizer(const uint32_t* text);

  //! The next token; once the token that reached the end has been given, RuntimeError
  //! "EPA_StringTokenizer::nextToken called with no more tokens".
  void nextToken(EPA_String& out);
  //! The same, as UTF-32.
  void nextToken(EPA_Unicode& out);
  //! Skips runs of delimiters around the token; the same error when only delimiters remain.
  void nextNonEmptyToken(EPA_String& out);
  //! Skips delimiters at the cursor and answers the rest ("" when exhausted).
  EPA_String rest();
  //! Restarts on another text (same delimiter).
  void setString(const EPA_String& text);
  bool hasMoreTokens() const { return m_cursor >= 0; }

 private:
  //! The next token's [start, end); advances the cursor.
  bool take(int line, size_t* start, size_t* end);
  bool atDelimiter(size_t position) const;

  EPA_String m_text;
  long m_cursor = 0;            //!< byte offset of the next unread byte; -1 once exhausted
  char m_delimiter[8] = {};     //!< UTF-8 form of the delimiter
  size_t m_delimiterBytes = 0;
};
