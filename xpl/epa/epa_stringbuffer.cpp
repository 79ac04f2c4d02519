// xpl/epa/epa_stringbuffer.cpp — buffer growth, cursors, XML escaping and unescaping.
//
// Growth (all in bytes; the new capacity is computed from what is needed):
//   putChar / endWrite: cursor offset = capacity        -> capacity * 3 / 2 + 32
//   write (n at offset u): u + n >= capacity             -> (u + n) * 3 / 2 + 32
//   append (n to a text of length l): l + n + 1 >= cap.  -> (l + n) * 3 / 2 + 1
//   assign (text of length l): l + 1 >= capacity         -> l * 3 / 2 + 1
// Sizes are computed in 64 bits, so a request beyond the limit is refused, never wrapped.
#include "xpl/epa/epa_stringbuffer.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "netkit/nk_textencoder.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char kEpaStringbufferSource[] = "epa_stringbuffer";
constexpr const char kDataSource[] = "epa_stringbufferdata";
constexpr int kMaxReferenceChars = 32;

// Checks the size in 64 bits before it is narrowed to the 32-bit capacity. The block comes back
// uninitialised, so the caller has to store the terminator.
char* allocateBlock(uint64_t n) {
  if (n > EPA_StringBuffer::kMaxCapacity) throw XPK_AssertException(kDataSource, 101);
  auto* block = static_cast<char*>(::operator new(static_cast<size_t>(n), std::nothrow));
  if (block == nullptr) throw XPK_MemoryException(kDataSource, __LINE__);
  return block;
}

// Tells which bytes the escaper writes as decimal references. Bytes from 128 up are not among
// them, so multi-byte UTF-8 sequences pass through unchanged.
bool needsXmlReference(unsigned char c) {
  return (c >= 1 && c <= 31) || c == '*' || c == ',' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\' ||
         c == '|' || c == '~';
}
}  // namespace

EPA_StringBuffer::EPA_StringBuffer(int capacity) {
  // A request for zero or a negative capacity becomes 1, which leaves room for the terminator of
  // the empty text.
  uint64_t n = capacity < 1 ? 1 : static_cast<uint64_t>(capacity);
  m_text = allocateBlock(n);
  m_capacity = static_cast<uint32_t>(n);
  m_text[0] = 0;
}

EPA_StringBuffer::EPA_StringBuffer(const char* text) {
  if (text == nullptr) throw XPK_AssertException(kEpaStringbufferSource, 173);
  size_t n = std::strlen(text);
  m_text = allocateBlock(n + 1);
  m_capacity = static_cast<uint32_t>(n + 1);
  std::memcpy(m_text, text, n + 1);
}

EPA_StringBuffer::EPA_StringBuffer(const EPA_String& text) : EPA_StringBuffer(text.cString()) {}

// Copies the text up to its first zero byte, not the block: the copy's capacity is the text length
// + 1, however large the source's is.
EPA_StringBuffer::EPA_StringBuffer(const EPA_StringBuffer& other) : EPA_StringBuffer(other.cString()) {}

EPA_StringBuffer::~EPA_StringBuffer() { ::operator delete(m_text); }

void EPA_StringBuffer::grow(uint64_t n, char** cursor) {
  if (n > kMaxCapacity) throw XPK_AssertException(kDataSource, 120);
  // The block never shrinks; a request that already fits leaves the block and the cursors into it
  // untouched.
  if (n <= m_capacity) return;
  // Allocated before any member changes, so a failure leaves the buffer as it was.
  char* block = allocateBlock(n);
  // Copies the full old capacity, not the text length, because bytes written through a cursor may
  // not have a terminator yet.
  std::memcpy(block, m_text, m_capacity);
  // Keeps the cursor's offset while the old block still exists. Only this one cursor is moved;
  // other pointers into the old block are stale after growth.
  if (cursor != nullptr && *cursor != nullptr) *cursor = block + (*cursor - m_text);
  ::operator delete(m_text);
  m_text = block;
  m_capacity = static_cast<uint32_t>(n);
}

void EPA_StringBuffer::reserve(int n) {
  if (n < 0) throw XPK_AssertException(kEpaStringbufferSource, 398);
  // No cursor is passed on, so a caller holding one has to fetch it again after a reserve that
  // grows the block.
  grow(static_cast<uint64_t>(n), nullptr);
}

void EPA_StringBuffer::assign(const char* text, uint32_t length) {
  // Length 10 at capacity 8: 11 >= 8, so the block grows to 10 * 3 / 2 + 1 = 16 bytes.
  if (uint64_t(length) + 1 >= m_capacity) {
    // The text may live in this buffer: copy it out of the old block before it goes.
    if (text >= m_text && text < m_text + m_capacity) {
      std::vector<char> copy(text, text + length);
      grow(uint64_t(length) * 3 / 2 + 1, nullptr);
      std::memcpy(m_text, copy.data(), length);
      m_text[length] = 0;
      return;
    }
    grow(uint64_t(length) * 3 / 2 + 1, nullptr);
  }
  // The source may be a part of this buffer's own text, so the two ranges can overlap.
  std::memmove(m_text, text, length);
  m_text[length] = 0;
}

// Finds the end by scanning for the zero byte on each call, so many small appends to a long text
// cost more than writing through one cursor. Text length 5 plus 5 bytes at capacity 11 grows to 10
// * 3 / 2 + 1 = 16.
void EPA_StringBuffer::appendBytes(const char* bytes, uint32_t n) {
  uint32_t l = static_cast<uint32_t>(textLength());
  if (uint64_t(l) + n + 1 >= m_capacity) {
    // Bytes from this same block are copied out first, since grow frees the block they lie in.
    // This is what lets a buffer be appended to itself.
    if (bytes >= m_text && bytes < m_text + m_capacity) {
      std::vector<char> copy(bytes, bytes + n);
      grow((uint64_t(l) + n) * 3 / 2 + 1, nullptr);
      std::memcpy(m_text + l, copy.data(), n);
      m_text[l + n] = 0;
      return;
    }
    grow((uint64_t(l) + n) * 3 / 2 + 1, nullptr);
  }
  std::memmove(m_text + l, bytes, n);
  m_text[l + n] = 0;
}

EPA_StringBuffer& EPA_StringBuffer::operator=(const char* text) {
  if (text == nullptr) throw XPK_AssertException(kEpaStringbufferSource, 325);
  assign(text, static_cast<uint32_t>(std::strlen(text)));
  return *this;
}

EPA_StringBuffer& EPA_StringBuffer::operator=(const EPA_String& text) {
  // Measured up to the first zero byte and not by length(), because the buffer's text could not
  // reach past a zero anyway.
  assign(text.cString(), static_cast<uint32_t>(std::strlen(text.cString())));
  return *this;
}

EPA_StringBuffer& EPA_StringBuffer::operator=(const EPA_StringBuffer& other) {
  // `other` may be any other buffer, and its text is copied without its spare capacity.
  if (this != &other) assign(other.cString(), static_cast<uint32_t>(other.textLength()));
  return *this;
}

void EPA_StringBuffer::append(const char* text) {
  if (text == nullptr) throw XPK_AssertException(kEpaStringbufferSource, 266);
  appendBytes(text, static_cast<uint32_t>(std::strlen(text)));
}

void EPA_StringBuffer::append(const EPA_String& text) {
  appendBytes(text.cString(), static_cast<uint32_t>(std::strlen(text.cString())));
}

void EPA_StringBuffer::append(const EPA_StringBuffer& other) {
  appendBytes(other.cString(), static_cast<uint32_t>(other.textLength()));
}

void EPA_StringBuffer::append(const char* bytes, int n) {
  if (bytes == nullptr || n < 0) throw XPK_AssertException(kEpaStringbufferSource, __LINE__);
  appendBytes(bytes, static_cast<uint32_t>(n));
}

// The original wrote past the capacity when the caller had not reserved; this one grows.
void EPA_StringBuffer::appendInt(int32_t value) {
  char digits[24];
  int n = EPA_FormatInt64(value, digits);
  appendBytes(digits, static_cast<uint32_t>(n));
}

void EPA_StringBuffer::setInt64(int64_t value) {
  char digits[24];
  int n = EPA_FormatInt64(value, digits);
  assign(digits, static_cast<uint32_t>(n));
}

void EPA_StringBuffer::setChar(int index, char byte) {
  if (index < 0 || static_cast<uint32_t>(index) >= m_capacity)
    throw XPK_Exception(kEpaStringbufferSource, 199, "RuntimeError", "", "Attempt to set buffer out of bounds");
  m_text[index] = byte;
}

void EPA_StringBuffer::putChar(char*& cursor, char byte) {
  // At capacity 1 with the cursor at offset 1, the block grows to 1 * 3 / 2 + 32 = 33 bytes and
  // the cursor moves to offset 1 of the new block. No terminator is stored here; endWrite does
  // that.
  if (static_cast<uint32_t>(cursor - m_text) >= m_capacity) grow(uint64_t(m_capacity) * 3 / 2 + 32, &cursor);
  *cursor++ = byte;
}

void EPA_StringBuffer::write(char*& cursor, const char* text) { write(cursor, text, static_cast<int>(std::strlen(text))); }

void EPA_StringBuffer::write(char*& cursor, const char* bytes, int n) {
  if (n <= 0) return;
  uint64_t offset = static_cast<uint64_t>(cursor - m_text);
  // Growing on equality too leaves at least one byte free behind the written ones. Offset 10 plus
  // 6 bytes at capacity 16 grows to 16 * 3 / 2 + 32 = 56.
  if (offset + static_cast<uint64_t>(n) >= m_capacity) {
    if (bytes >= m_text && bytes < m_text + m_capacity) {
      std::vector<char> copy(bytes, bytes + n);
      grow((offset + static_cast<uint64_t>(n)) * 3 / 2 + 32, &cursor);
      // grow has already moved the cursor into the new block, so it can be the target directly.
      std::memcpy(cursor, copy.data(), static_cast<size_t>(n));
      cursor += n;
      return;
    }
    grow((offset + static_cast<uint64_t>(n)) * 3 / 2 + 32, &cursor);
  }
  std::memmove(cursor, bytes, static_cast<size_t>(n));
  cursor += n;
}

// Ends a run of cursor writes. The zero goes where the cursor stands, so three bytes written from
// beginWrite leave a three-byte text even if the old one was longer.
void EPA_StringBuffer::endWrite(char*& cursor) {
  if (static_cast<uint32_t>(cursor - m_text) >= m_capacity) grow(uint64_t(m_capacity) * 3 / 2 + 32, &cursor);
  *cursor = 0;
  cursor = nullptr;
}

// The scan stops at the capacity, because a block being filled through a cursor may hold no zero
// byte yet.
int EPA_StringBuffer::textLength() const { return static_cast<int>(strnlen(m_text, m_capacity)); }

char EPA_StringBuffer::lastChar() const {
  int n = textLength();
  return n > 0 ? m_text[n - 1] : 0;
}

bool EPA_StringBuffer::equals(const char* text) const { return text != nullptr && std::strcmp(m_text, text) == 0; }

void EPA_StringBuffer::toString(EPA_String& out) const { out = *this; }

void EPA_StringBuffer::toLower() {
  EPA_Unicode text;
  text.setUtf8(m_text);
  // Case mapping can change the number of UTF-8 bytes, so the result comes back through
  // assignment, which may replace the block and leave earlier cursors stale.
  text.toLower();
  *this = text.getUtf8();
}

void EPA_StringBuffer::toUpper() {
  EPA_Unicode text;
  text.setUtf8(m_text);
  text.toUpper();
  *this = text.getUtf8();
}

// "a<b:c" becomes "a&lt;b&#58;c", or "a&lt;b:c" when ':' is kept. `text` must lie outside this
// buffer, since growth frees the block while p still reads the source.
void EPA_StringBuffer::appendXmlEscaped(char*& cursor, const char* text, char keepA, char keepB) {
  for (const char* p = text; *p != 0; ++p) {
    char c = *p;
    // Tested first, so a kept character bypasses both the entities and the references. A keep
    // value of 0 means none.
    if ((keepA != 0 && c == keepA) || (keepB != 0 && c == keepB)) {
      putChar(cursor, c);
      continue;
    }
    switch (c) {
      // Each `continue` goes on with the outer loop, so a character written as an entity skips the
      // reference test below.
      case '"': write(cursor, "&quot;", 6); continue;
      case '&': write(cursor, "&amp;", 5); continue;
      case '\'': write(cursor, "&apos;", 6); continue;
      case '<': write(cursor, "&lt;", 4); continue;
      case '>': write(cursor, "&gt;", 4); continue;
      default: break;
    }
    if (needsXmlReference(static_cast<unsigned char>(c))) {
      char digits[24];
      int n = EPA_FormatInt64(static_cast<unsigned char>(c), digits);
      write(cursor, "&#", 2);
      write(cursor, digits, n);
      putChar(cursor, ';');
    } else {
      putChar(cursor, c);
    }
  }
}

// Makes one pass and does not read its own output again: "&amp;lt;" gives "&lt;", not "<". As with
// escaping, `text` must lie outside this buffer.
void EPA_StringBuffer::appendXmlUnescaped(char*& cursor, const char* text) {
  static const struct {
    const char* entity;
    int length;
    char character;
  } kEntities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}};
  const char* p = text;
  while (*p != 0) {
    if (*p != '&') {
      putChar(cursor, *p++);
      continue;
    }
    bool matched = false;
    for (const auto& entry : kEntities) {
      if (std::strncmp(p, entry.entity, static_cast<size_t>(entry.length)) == 0) {
        putChar(cursor, entry.character);
        p += entry.length;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // An '&' that starts neither a listed entity nor a reference is copied as it is, so "&foo;"
    // comes out unchanged.
    if (p[1] != '#') {
      putChar(cursor, *p++);
      continue;
    }
    // A decimal reference: at most 32 characters before its ';'.
    const char* start = p + 2;
    int count = 0;
    while (start[count] != 0 && start[count] != ';' && count < kMaxReferenceChars) ++count;
    if (start[count] != ';') throw XPK_Exception(kEpaStringbufferSource, 139, "RuntimeError", "", "Malformed character reference");
    // Read as the decimal reader does (optional '-', digits up to the first other character),
    // but a value beyond the last code point, or one that overflows, is refused.
    const char* digit = start;
    bool negative = *digit == '-';
    if (negative) ++digit;
    uint32_t value = 0;
    bool tooLarge = false;
    for (; digit < start + count && *digit >= '0' && *digit <= '9'; ++digit) {
      value = value * 10 + static_cast<uint32_t>(*digit - '0');
      // Checked after every digit: the value before the next step is at most 1114111, so times ten
      // plus nine still fits in 32 bits.
      if (value > 0x10FFFF) {
        tooLarge = true;
        break;
      }
    }
    // Without leading digits the value stays 0, so "&#;" and "&#x41;" are refused like "&#0;",
    // while "&#65x;" gives 'A'.
    if (negative || tooLarge || value < 1) throw XPK_Exception(kEpaStringbufferSource, 148, "RuntimeError", "", "Illegal value");
    char utf8[8];
    EPA_EncodeUtf8Char(utf8, value);
    write(cursor, utf8);
    p = start + count + 1;
  }
}

void EPA_StringBuffer::toCompressedBase64(EPA_String& out, int n) const {
  // n is checked against the capacity, not the text length, so the packed bytes may include zeros
  // and whatever follows them.
  if (n < 0 || static_cast<uint32_t>(n) > m_capacity) throw XPK_AssertException(kEpaStringbufferSource, __LINE__);
  // Data that does not compress comes out slightly larger than n, so the output gets ample room:
  // 217 bytes for n = 100.
  uLongf room = static_cast<uLongf>(n) * 2 + 17;
  std::vector<unsigned char> block(5 + room);
  block[0] = 0;
  // Stores n lowest byte first: 300 becomes 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (8 * i));
  // compress2 replaces `room` with the size it really produced, so the encoding below takes the 5
  // header bytes plus that many and no unused space.
  if (compress2(block.data() + 5, &room, reinterpret_cast<const Bytef*>(m_text), static_cast<uLong>(n), 9) != Z_OK)
    throw XPK_AssertException(kEpaStringbufferSource, 623);
  netkit::ByteValue text;
  netkit::TextEncoder::encodeBase64(block.data(), 5 + room, text);
  out = EPA_String(text.data(), static_cast<int>(text.size()));
}
