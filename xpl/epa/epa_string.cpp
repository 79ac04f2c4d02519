// xpl/epa/epa_string.cpp — counted string bodies and the string module's registration.
#include "xpl/epa/epa_string.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_wildmatch.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char kEpaStringSource[] = "epa_string";
// Ignores the lifecycle calls it receives: bodies are allocated on demand and counted one by one,
// so there is no module-wide state to set up.
void stringModule(bool, const char*, EPA_LifeCycleFunction) {}
}  // namespace

void EPA_String_Register() { EPA_LifeCycle_Register(stringModule, nullptr, "EPA_String", "EPA_String"); }

// Digits come out lowest first into a scratch array and are then copied in reverse: -120 has
// magnitude 120, yields '0', '2', '1', and ends as "-120" with length 4.
int EPA_FormatInt64(int64_t value, char* out) {
  char digits[24];
  int n = 0;
  // Work on the unsigned magnitude so the smallest value has a form too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Runs at least once, so 0 gives "0" and not an empty text.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int length = 0;
  if (value < 0) out[length++] = '-';
  while (n > 0) out[length++] = digits[--n];
  out[length] = 0;
  return length;
}

// Unsigned arithmetic keeps the wrap-around well defined: "-12ab" gives -12, "4294967297" gives 1,
// and null, "" or "+5" give 0.
int32_t EPA_ParseInt32(const char* text) {
  if (text == nullptr) return 0;
  bool negative = *text == '-';
  if (negative) ++text;
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
  return static_cast<int32_t>(negative ? 0 - value : value);
}

// The new body already counts 1 for the handle that takes it over; create and assign overwrite
// that count because their holder is not a handle.
EPA_StringData* EPA_String::makeBody(const char* text, int n) {
  if (n < 0 || n > 0x3fffffff) throw XPK_AssertException(kEpaStringSource, __LINE__);
  // Header, text and terminator share one block: with the text at offset 8, a 5-byte text takes 8
  // + 5 + 1 = 14 bytes.
  void* memory = ::operator new(offsetof(EPA_StringData, text) + static_cast<size_t>(n) + 1, std::nothrow);
  if (memory == nullptr) throw XPK_MemoryException(kEpaStringSource, __LINE__);
  auto* body = static_cast<EPA_StringData*>(memory);
  body->length = n;
  new (&body->refs) std::atomic<int32_t>(1);
  if (n > 0) std::memcpy(body->text, text, static_cast<size_t>(n));
  body->text[n] = 0;
  return body;
}

void EPA_String::release(EPA_StringData* body) {
  // The thread whose decrement finds 1 held the last reference and frees the body; acquire-release
  // order makes other threads' earlier uses finish before that.
  if (body != nullptr && body->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block is raw memory with the atomic built in place, so the atomic is ended by hand
    // before the block goes back.
    body->refs.~atomic();
    ::operator delete(body);
  }
}

EPA_String::EPA_String(const char* text)
    : m_body(makeBody(text != nullptr ? text : "", text != nullptr ? static_cast<int>(std::strlen(text)) : 0)) {}

EPA_String::EPA_String(const char* text, int n) : m_body(makeBody(text, text != nullptr ? n : 0)) {}

EPA_String::EPA_String(const EPA_String& other) : m_body(other.m_body) {
  // Relaxed order is enough here: `other` holds a count of its own, so the body cannot go away
  // during the increment.
  if (m_body != nullptr) m_body->refs.fetch_add(1, std::memory_order_relaxed);
}

EPA_String::~EPA_String() { clear(); }

void EPA_String::clear() {
  EPA_StringData* body = m_body;
  m_body = nullptr;
  release(body);
}

EPA_String& EPA_String::operator=(const EPA_String& other) {
  // Count the other body first: it may be our own.
  if (other.m_body != nullptr) other.m_body->refs.fetch_add(1, std::memory_order_relaxed);
  EPA_StringData* old = m_body;
  m_body = other.m_body;
  release(old);
  return *this;
}

EPA_String& EPA_String::operator=(EPA_String&& other) noexcept {
  // Without this test a self-move would null the handle and then release the text it was meant to
  // keep.
  if (this != &other) {
    EPA_StringData* old = m_body;
    m_body = other.m_body;
    other.m_body = nullptr;
    release(old);
  }
  return *this;
}

EPA_String& EPA_String::operator=(const char* text) {
  // Build first: the text may live in our own body.
  EPA_StringData* body = (text == nullptr || *text == 0) ? nullptr : makeBody(text, static_cast<int>(std::strlen(text)));
  EPA_StringData* old = m_body;
  m_body = body;
  release(old);
  return *this;
}

EPA_String& EPA_String::operator=(const EPA_StringBuffer& buffer) {
  // Unlike assignment from "", an empty buffer gives a real zero-length body, so isNull() is false
  // afterwards.
  EPA_StringData* body = makeBody(buffer.cString(), buffer.textLength());
  EPA_StringData* old = m_body;
  m_body = body;
  release(old);
  return *this;
}

EPA_String& EPA_String::operator=(int64_t value) {
  char digits[24];
  int n = EPA_FormatInt64(value, digits);
  EPA_StringData* body = makeBody(digits, n);
  EPA_StringData* old = m_body;
  m_body = body;
  release(old);
  return *this;
}

int EPA_String::toInt() const { return EPA_ParseInt32(cString()); }

bool EPA_String::equals(const char* text) const {
  if (text == nullptr) return false;
  return std::strcmp(cString(), text) == 0;
}

// This string is the pattern and `text` the subject; a null subject is matched as the empty text.
bool EPA_String::wildmatch(const char* text) const { return EPA_WildMatch(cString(), text != nullptr ? text : ""); }

char EPA_String::charAt(int index) const {
  if (m_body == nullptr || index < 0 || index >= m_body->length) return 0;
  return m_body->text[index];
}

bool EPA_String::operator==(const EPA_String& other) const {
  // Comparing one byte past the length takes in both terminators. Zero bytes inside count as well,
  // and a null handle equals a zero-length body.
  return length() == other.length() && std::memcmp(cString(), other.cString(), static_cast<size_t>(length()) + 1) == 0;
}

bool operator==(const EPA_String& string, const char* text) {
  if (text == nullptr) return false;
  // The bound on n keeps the comparison inside the body. A body "ab", zero, "c" equals "ab", while
  // "abc" does not, as 'c' meets the terminator.
  size_t n = std::strlen(text);
  // The text's terminator takes part, so a string holding a zero byte matches its first part;
  // a longer text can never match (the string's terminator comes first).
  return n <= static_cast<size_t>(string.length()) && std::memcmp(string.cString(), text, n + 1) == 0;
}

// ---- Bodies under construction ----------------------------------------------------------------

void EPA_StringData::create(EPA_StringData*& holder) {
  holder = EPA_String::makeBody("", 0);
  // No handle shares the body yet, so the 1 set by makeBody is taken back.
  holder->refs.store(0, std::memory_order_relaxed);
}

void EPA_StringData::assign(EPA_StringData*& holder, const char* text, int length) {
  if (holder == nullptr || length < 0 || (text == nullptr && length > 0)) throw XPK_AssertException(kEpaStringSource, __LINE__);
  const int32_t count = holder->refs.load(std::memory_order_relaxed);
  if (count > 1) throw XPK_AssertException(kEpaStringSource, __LINE__);
  // The copy is made before the old body is freed, so `text` may point into it, and a failed
  // allocation leaves `holder` as it was.
  EPA_StringData* body = EPA_String::makeBody(text, length);
  body->refs.store(count, std::memory_order_relaxed);
  destroy(holder);
  holder = body;
}

void EPA_StringData::destroy(EPA_StringData* body) {
  if (body == nullptr) return;
  if (body->refs.load(std::memory_order_relaxed) > 1) throw XPK_AssertException(kEpaStringSource, __LINE__);
  body->refs.~atomic();
  ::operator delete(body);
}
