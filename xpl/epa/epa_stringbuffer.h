// xpl/epa/epa_stringbuffer.h — EPA_StringBuffer: a growable byte buffer filled through cursors.
//
// The buffer keeps no length: its text ends at the first zero byte. A write cursor is a plain
// pointer into the block, owned by the caller; operations that grow the block move the cursor
// to the same offset. Growth is about half again each time (see the table in the .cpp), so
// filling through a cursor is amortised linear. Capacity is at least 1, at most 0x3fffffff.
#pragma once
#include <cstdint>

class EPA_String;

class EPA_StringBuffer {
 public:
  static constexpr uint32_t kMaxCapacity = 0x3fffffff;

  //! Empty text with the given capacity (at least 1).
  explicit EPA_StringBuffer(int capacity = 1);
  //! A copy of the text, capacity its length + 1; null is an AssertionError.
  explicit EPA_StringBuffer(const char* text);
  explicit EPA_StringBuffer(const EPA_String& text);
  EPA_StringBuffer(const EPA_StringBuffer& other);
  ~EPA_StringBuffer();

  EPA_StringBuffer& operator=(const char* text);
  EPA_StringBuffer& operator=(const EPA_String& text);
  EPA_StringBuffer& operator=(const EPA_StringBuffer& other);
  void append(const char* text);
  void append(const EPA_String& text);
  void append(const EPA_StringBuffer& other);
  //! Appends `n` bytes (no zero among them).
  void append(const char* bytes, int n);
  //! Appends the decimal text of a 32-bit value (grows when needed).
  void appendInt(int32_t value);
  //! Replaces the text by the decimal text of a 64-bit value.
  void setInt64(int64_t value);
  //! Stores a byte below the capacity (a zero cuts the text); beyond it is a RuntimeError.
  void setChar(int index, char byte);
  //! Ensures a capacity of at least n; n < 0 is an AssertionError.
  void reserve(int n);

  //! A cursor at the start of the block (writing through it replaces the text).
  char* beginWrite() { return m_text; }
  //! A cursor at the end of the current text (writing through it appends).
  char* endCursor() { return m_text + textLength(); }
  void putChar(char*& cursor, char byte);
  void write(char*& cursor, const char* text);
  void write(char*& cursor, const char* bytes, int n);
  //! Stores the terminator at the cursor (growing when it is at the capacity); clears the cursor.
  void endWrite(char*& cursor);

  const char* cString() const { return m_text; }
  char* data() { return m_text; }
  int textLength() const;
  uint32_t capacity() const { return m_capacity; }
  char charAt(int index) const { return m_text[index]; }
  //! The last byte of the text; 0 when empty.
  char lastChar() const;
  bool equals(const char* text) const;
  bool operator==(const char* text) const { return equals(text); }
  void toString(EPA_String& out) const;

  //! Case mapping through EPA_Unicode in the user's locale; UTF-8 in and out.
  void toLower();
  void toUpper();

  //! Writes `text` XML-escaped at the cursor; bytes equal to `keepA` or `keepB` stay as they are.
  void appendXmlEscaped(char*& cursor, const char* text, char keepA = 0, char keepB = 0);
  //! Writes `text` with entities and decimal character references resolved at the cursor.
  void appendXmlUnescaped(char*& cursor, const char* text);

  //! Agent: a zero byte, n as little-endian 32 bits and the level-9 zlib form of the first n
  //! bytes, as standard Base64 (no line breaks) into `out`.
  void toCompressedBase64(EPA_String& out, int n) const;

 private:
  //! The new block of `n` bytes receives the old capacity's bytes; the cursor, when given, moves.
  void grow(uint64_t n, char** cursor);
  void assign(const char* text, uint32_t length);
  void appendBytes(const char* bytes, uint32_t n);

  uint32_t m_capacity = 0;  //!< bytes of m_text; at least 1
  char* m_text = nullptr;   //!< owned block, text zero-terminated
};
