// xpl/epa/epa_string.h — EPA_String: an immutable, counted UTF-8 text that is cheap to copy.
//
// A handle is one pointer to a shared body or null; null reads as the empty text everywhere.
// A body is never changed after construction: every assignment points the handle at another
// body. Counts change only atomically, so handles to one body may be copied and released on
// several threads. The text is stored in the same allocation as its body.
#pragma once
#include <atomic>
#include <cstdint>

class EPA_StringBuffer;

struct EPA_StringData {
  int32_t length;                //!< bytes without the terminator
  std::atomic<int32_t> refs;     //!< handles sharing the body
  char text[1];                  //!< length + 1 bytes, zero-terminated (allocated in place)

  // Building a body before any handle shares it. The text lives in the body's own allocation, so
  // giving it another text makes a new block: the holder is pointed at it.
  //! Stores a new zeroed body (count 0, length 0, the empty text) in `holder`.
  static void create(EPA_StringData*& holder);
  //! Makes `holder`'s body hold the first `length` bytes of `text` and a terminating zero, keeping
  //! its count. A shared body (count above 1) or a negative length: AssertionError.
  static void assign(EPA_StringData*& holder, const char* text, int length);
  //! Frees a body that no handle shares (count 0 or 1).
  static void destroy(EPA_StringData* body);
};

class EPA_String {
 public:
  EPA_String() = default;
  //! Always a new body holding a copy, also for ""; null reads as "".
  EPA_String(const char* text);  // NOLINT: texts convert implicitly, as the callers expect
  //! A copy of `n` bytes (zeros inside are kept; the text reads up to the first).
  EPA_String(const char* text, int n);
  EPA_String(const EPA_String& other);
  EPA_String(EPA_String&& other) noexcept : m_body(other.m_body) { other.m_body = nullptr; }
  ~EPA_String();

  EPA_String& operator=(const EPA_String& other);
  EPA_String& operator=(EPA_String&& other) noexcept;
  //! "" (or null) leaves the handle null; otherwise a new body.
  EPA_String& operator=(const char* text);
  EPA_String& operator=(const EPA_StringBuffer& buffer);
  //! The decimal text of a signed 64-bit value.
  EPA_String& operator=(int64_t value);
  EPA_String& operator=(int value) { return *this = static_cast<int64_t>(value); }

  const char* cString() const { return m_body != nullptr ? m_body->text : ""; }
  int length() const { return m_body != nullptr ? m_body->length : 0; }
  bool isNull() const { return m_body == nullptr; }
  //! Optional '-', leading zeros skipped, stops at the first non-digit; never fails.
  int toInt() const;
  //! Byte equality; false for null; a null string equals only "".
  bool equals(const char* text) const;
  //! True when `text` matches this string read as a wildcard pattern.
  bool wildmatch(const char* text) const;
  //! Releases the body.
  void clear();
  //! The byte at `index`; 0 for a null string or an index outside the text.
  char charAt(int index) const;
  bool operator==(const EPA_String& other) const;
  bool operator!=(const EPA_String& other) const { return !(*this == other); }

 private:
  friend struct EPA_StringData;
  static EPA_StringData* makeBody(const char* text, int n);
  static void release(EPA_StringData* body);

  EPA_StringData* m_body = nullptr;
};

//! False for a null `text`; "" equals a null or empty string; otherwise equal bytes and length.
bool operator==(const EPA_String& string, const char* text);
inline bool operator!=(const EPA_String& string, const char* text) { return !(string == text); }

//! Registers the "EPA_String" lifecycle module (no dependencies, nothing to start).
void EPA_String_Register();

// Decimal helpers of the text types.
//! Writes the decimal form of `value` with a terminator into `out` (at least 21 bytes); answers the length.
int EPA_FormatInt64(int64_t value, char* out);
//! Optional '-', leading zeros skipped, digits up to the first non-digit; 32-bit wrap-around.
int32_t EPA_ParseInt32(const char* text);
