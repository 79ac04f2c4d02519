// xpl/axo/object/axo_string.cpp — strings: layout, slots, the two repr syntaxes, script methods and
// language translation.
#include "xpl/axo/object/axo_string.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_secret.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_text_internal.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kAxoStringSource[] = "axo_string";
constexpr const char kMarkerUtf8[] = "\xF4\x8F\xBF\xBA";  // U+10FFFA

std::atomic<AXO_StringExpandFunction> g_expand{nullptr};
std::atomic<AXO_StringSubstituteFunction> g_substitute{nullptr};
std::atomic<const AXO_TranslationHooks*> g_translation{nullptr};

// Method numbers, in the order scripts see them.
enum StringMethod : int32_t {
  kSplit, kFloat, kInteger, kUpper, kFind, kLower, kLstrip, kRstrip, kStrip, kMatch, kReplace,
  kSubstitute, kSecret, kIsTriquote, kStringMethodCount
};
constexpr const char* kMethodNames[kStringMethodCount] = {
    "split", "float", "integer", "upper", "find", "lower", "lstrip", "rstrip", "strip",
    "match", "replace", "substitute", "secret", "is_triquote"};
constexpr auto kMethodLengths = [] {
  std::array<size_t, kStringMethodCount> lengths{};
  for (int32_t m = 0; m < kStringMethodCount; ++m) lengths[m] = std::char_traits<char>::length(kMethodNames[m]);
  return lengths;
}();

[[noreturn]] void raiseConversion() { AXO_Raise(kAxoStringSource, __LINE__, "UnicodeError", "", "Conversion Failue", nullptr); }
[[noreturn]] void raiseStringIndex() { AXO_Raise(kAxoStringSource, __LINE__, "IndexError", "", "string index out of range", nullptr); }

// Text bytes (with the terminator) of the short-string block classes kept for reuse.
constexpr const size_t (&kShortTextBytes)[AXO_IntCells::kStringClasses] = AXO_ValueBlocks::kTextBytes;
static_assert(AXO_IntCells::kShortTextBlock == 0 && AXO_IntCells::kTextBlock == 1, "a string's class is its block class");
static_assert(AXO_ValueBlocks::kTextBlock - AXO_ValueBlocks::kShortTextBlock == 1, "the value blocks of both classes follow");
int shortClass(size_t length) {
  if (length < kShortTextBytes[0]) return 0;
  if (length < kShortTextBytes[1]) return 1;
  return -1;
}

void setString(AXO_Object& holder, std::string_view text) { holder.holdNew(AXO_StringType::create(text)); }

std::string toCase(std::u32string_view points, bool upper) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) AXO_AppendUtf8(out, upper ? AXO_ToUpperCodePoint(c) : AXO_ToLowerCodePoint(c));
  return out;
}

std::string lowerText(std::string_view text) {
  std::u32string u;
  if (!AXO_Utf8ToUtf32(text, u)) raiseConversion();
  return toCase(u, false);
}

bool hasAsciiLetter(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

bool hasNonAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Clamps slice bounds the way lists and strings share: negative bounds count from the end.
void clampSlice(int64_t count, int64_t& begin, int64_t& end) {
  if (begin < 0) begin += count;
  if (begin < 0) begin = 0;
  if (end < 0) end += count;
  if (end > count) end = count;
}
}  // namespace

// ---- Layout -------------------------------------------------------------------------------------

AXO_StringType::AXO_StringType(size_t length) : AXO_Type(kAxoStringType), m_length(static_cast<uint32_t>(length)) {}
static_assert(kAxoMaxStringBytes <= UINT32_MAX, "a string's length fits its 32-bit field");
static_assert(sizeof(AXO_StringType) <= 48, "a string of up to 7 bytes fits a 56-byte block");

// In line for both: a split or replace makes its pieces this way, one short text after another.
inline AXO_StringType* AXO_StringType::makeText(size_t length, char*& text) {
  // A short text takes its class's whole block, so any block of the class can serve it again.
  const int sizeClass = shortClass(length);
  void* memory = sizeClass < 0 ? nullptr : AXO_IntCells::takeBlock(sizeClass);
  if (memory == nullptr) [[unlikely]]
    memory = textMemory(length, sizeClass);
  char* inlineText = static_cast<char*>(memory) + sizeof(AXO_StringType);
  inlineText[length] = 0;
  text = inlineText;
  return ::new (memory) AXO_StringType(length);
}

void* AXO_StringType::textMemory(size_t length, int sizeClass) {
  if (length > kAxoMaxStringBytes) throw XPK_MemoryException(kAxoStringSource, __LINE__);
  if (sizeClass >= 0 && AXO_ValueBlocks::kUsed) return AXO_ValueBlocks::take(AXO_ValueBlocks::kShortTextBlock + sizeClass);
  return operator new(sizeof(AXO_StringType), TextTag{}, sizeClass < 0 ? length + 1 : kShortTextBytes[sizeClass]);
}

AXO_StringType* AXO_StringType::create(const char* text, size_t length) {
  XPK_ASSERT(kAxoStringSource, text != nullptr || length == 0);
  char* inlineText;
  AXO_StringType* s = makeText(length, inlineText);
  AXO_CopyText(inlineText, text, length);
  return s;
}

AXO_StringType* AXO_StringType::createUninitialized(size_t length, char*& text) { return makeText(length, text); }

AXO_StringType* AXO_StringType::createPiece(std::string_view text, bool plain) {
  char* inlineText;
  AXO_StringType* s = makeText(text.size(), inlineText);
  AXO_CopyText(inlineText, text.data(), text.size());
  if (plain) s->setScanned(true, false);
  return s;
}

namespace {
constexpr uint64_t kPowersOf10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();
}  // namespace

AXO_StringType* AXO_StringType::createDecimal(int64_t value) {
  // Counted first, so that the digits go straight into the string's own block, two at a time.
  const bool negative = value < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t digits = 1;
  while (digits < std::size(kPowersOf10) && u >= kPowersOf10[digits]) ++digits;
  char* out;
  AXO_StringType* s = makeText(digits + (negative ? 1 : 0), out);
  s->setScanned(true, false);
  if (negative) *out++ = '-';
  char* end = out + digits;
  while (u >= 100) {
    const size_t pair = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    end -= 2;
    end[0] = kDigitPairs[pair];
    end[1] = kDigitPairs[pair + 1];
  }
  if (u >= 10) {
    end[-2] = kDigitPairs[static_cast<size_t>(u) * 2];
    end[-1] = kDigitPairs[static_cast<size_t>(u) * 2 + 1];
  } else {
    end[-1] = static_cast<char>('0' + u);
  }
  return s;
}

void AXO_StringType::operator delete(AXO_StringType* p, std::destroying_delete_t) {
  const int sizeClass = shortClass(p->m_length);
  p->~AXO_StringType();
  if (sizeClass >= 0 && AXO_IntCells::keepBlock(sizeClass, p)) return;
  if (sizeClass >= 0 && AXO_ValueBlocks::kUsed)
    AXO_ValueBlocks::give(AXO_ValueBlocks::kShortTextBlock + sizeClass, p);
  else
    ::operator delete(p);
}

AXO_StringType::~AXO_StringType() {
  CodePointBlock* b = m_unicode.load(std::memory_order_acquire);
  if (b != nullptr) ::operator delete(b);
}

std::u32string_view AXO_StringType::codePoints() {
  CodePointBlock* b = m_unicode.load(std::memory_order_acquire);
  if (b == nullptr) {
    // Counted first, then decoded straight into the cache: one block of 4 bytes a code point.
    size_t count = 0;
    if (!AXO_Utf8Count(view(), count)) raiseConversion();
    void* memory = ::operator new(sizeof(CodePointBlock) + count * sizeof(char32_t));
    auto* fresh = static_cast<CodePointBlock*>(memory);
    fresh->count = static_cast<int32_t>(count);
    AXO_Utf8ToUtf32Into(view(), fresh->points);
    fresh->points[count] = 0;
    // Two threads may build it at once; the first published copy wins, the other is dropped.
    CodePointBlock* expected = nullptr;
    if (m_unicode.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      b = fresh;
    } else {
      ::operator delete(fresh);
      b = expected;
    }
  }
  return {b->points, static_cast<size_t>(b->count)};
}

// ---- Slots --------------------------------------------------------------------------------------

void AXO_StringType::__add__(AXO_Object& result, const AXO_Object& other) {
  // The tail is the other value's text as AXO_Object_AsString gives it (a string up to its first
  // zero byte); strings and integers are read in place, other values through their str form.
  std::string_view tail;
  std::string formed;
  char digits[24];
  if (other.isEmpty()) {
  } else if (other.is(kAxoStringType)) {
    tail = static_cast<AXO_StringType*>(other.get())->cView();
  } else if (other.is(kAxoIntType)) {
    int64_t v = static_cast<AXO_IntType*>(other.get())->value();
    tail = std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  } else {
    formed = AXO_Object_AsString(other);
    tail = formed;
  }
  if (tail.size() > kAxoMaxStringBytes - m_length) throw XPK_MemoryException(kAxoStringSource, __LINE__);
  char* out;
  AXO_StringType* joined = makeText(m_length + tail.size(), out);
  AXO_CopyText(out, text(), m_length);
  AXO_CopyText(out + m_length, tail.data(), tail.size());
  result.holdNew(joined);
}

void AXO_StringType::__mul__(AXO_Object& result, const AXO_Object& other) {
  int64_t n = other.isEmpty() ? 0 : other->__int__();
  if (n <= 0 || m_length == 0) {
    setString(result, {});
    return;
  }
  if (static_cast<uint64_t>(n) > kAxoMaxStringBytes / m_length)
    AXO_Raise(kAxoStringSource, __LINE__, "RuntimeError", "", "String repetition result is too large", nullptr);
  std::string out;
  out.reserve(m_length * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.append(text(), m_length);
  setString(result, out);
}

int32_t AXO_StringType::__cmp__(const AXO_Object& other) {
  if (!other.is(kAxoStringType)) return 1;
  int c = view().compare(static_cast<AXO_StringType*>(other.get())->view());  // unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t AXO_StringType::collate(const AXO_Object& other) {
  if (other.is(kAxoStringType))
    return AXO_CompareLocale(view(), static_cast<AXO_StringType*>(other.get())->view(), !XPK_IsServer());
  std::string text = other.isEmpty() ? std::string() : AXO_Object_AsString(other);
  return AXO_CompareLocale(view(), text, !XPK_IsServer());
}

uint32_t AXO_String_Hash(std::string_view text) {
  uint32_t h = 5381;
  for (char c : text) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

int32_t AXO_StringType::__len__() {
  // The length alone needs no copy: count, and leave the cache to indexing and slicing.
  if (CodePointBlock* b = m_unicode.load(std::memory_order_acquire)) return b->count;
  size_t count = 0;
  if (!AXO_Utf8Count(view(), count)) raiseConversion();
  return static_cast<int32_t>(count);
}

void AXO_StringType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  XPK_ASSERT(kAxoStringSource, key.is(kAxoIntType));
  std::u32string_view points = codePoints();
  int64_t count = static_cast<int64_t>(points.size());
  int64_t index = AXO_Object_GetInt64(key);
  if (index < 0) index += count;
  if (index < 0 || index >= count) raiseStringIndex();
  std::string one;
  AXO_AppendUtf8(one, points[static_cast<size_t>(index)]);
  setString(result, one);
}

void AXO_StringType::__getslice__(AXO_Object& result, const AXO_Object& begin, const AXO_Object& end) {
  std::u32string_view points = codePoints();
  int64_t count = static_cast<int64_t>(points.size());
  int64_t b = begin.isEmpty() ? 0 : begin->__int__();
  int64_t e = end.isEmpty() ? count : end->__int__();
  clampSlice(count, b, e);
  if (b >= e || b >= count) {
    setString(result, {});
    return;
  }
  setString(result, AXO_Utf32ToUtf8(points.substr(static_cast<size_t>(b), static_cast<size_t>(e - b))));
}

int64_t AXO_StringType::__int__() {
  const char* p = text();
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  while (*p == '0') ++p;
  uint64_t value = 0;  // wraps like the original accumulation, without signed overflow
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

void AXO_StringType::__float__(AXO_Object& result) {
  // strtod reads "." as the decimal point in the C locale the library keeps; 0.0 when nothing
  // converts.
  AXO_Float_Set(result, std::strtod(text(), nullptr));
}

bool AXO_StringType::equalsCString(const char* other) { return other != nullptr && std::strcmp(text(), other) == 0; }

void AXO_StringType::save(std::string& out) {
  out.push_back(6);
  uint32_t n = static_cast<uint32_t>(m_length + 1);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(text(), m_length);
  out.push_back(0);
}

// ---- Text forms ---------------------------------------------------------------------------------

void AXO_StringType::repr(AXO_TextSink& out, AXO_StackList&) {
  bool server = XPK_IsServer();
  if (server && out.json()) {
    static const char kHex[] = "0123456789abcdef";
    out.put('"');
    for (char32_t c : codePoints()) {
      switch (c) {
        case '\b': out.write("\\b"); break;
        case '\t': out.write("\\t"); break;
        case '\n': out.write("\\n"); break;
        case '\f': out.write("\\f"); break;
        case '\r': out.write("\\r"); break;
        case '"': out.write("\\\""); break;
        case '/': out.write("\\/"); break;
        case '\\': out.write("\\\\"); break;
        default:
          if (c < 32) {
            out.write("\\u00");
            out.put(kHex[(c >> 4) & 0xf]);
            out.put(kHex[c & 0xf]);
          } else {
            AXO_AppendUtf8(out.text(), c);
          }
      }
    }
    out.put('"');
    return;
  }
  bool triple = server && isTriquote();
  char quote = '\'';
  if (triple || (view().find('\'') != std::string_view::npos && view().find('"') == std::string_view::npos)) quote = '"';
  int quoteCount = triple && !out.flag(AXO_TextSink::kFlagSingleTriquote) ? 3 : 1;
  for (int i = 0; i < quoteCount; ++i) out.put(quote);
  for (size_t i = 0; i < m_length; ++i) {
    unsigned char b = static_cast<unsigned char>(text()[i]);
    // Bytes written as they are go out a run at a time.
    if (b >= 16 && b != static_cast<unsigned char>(quote) && b != '\\') {
      size_t end = i + 1;
      while (end < m_length) {
        const unsigned char c = static_cast<unsigned char>(text()[end]);
        if (c < 16 || c == static_cast<unsigned char>(quote) || c == '\\') break;
        ++end;
      }
      out.write(std::string_view(text() + i, end - i));
      i = end - 1;
      continue;
    }
    if (b == static_cast<unsigned char>(quote)) {
      out.put('\\');
      out.put(quote);
    } else if (b == '\\') {
      out.write("\\\\");
    } else if (b == '\n') {
      if (triple)
        out.put('\n');
      else
        out.write("\\n");
    } else if (b == '\r') {
      out.write("\\r");
    } else if (b == '\t') {
      out.write("\\t");
    } else if (b < 16) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\0%02o", b);
      out.write(esc);
    } else {
      out.put(static_cast<char>(b));
    }
  }
  for (int i = 0; i < quoteCount; ++i) out.put(quote);
}

void AXO_StringType::str(AXO_TextSink& out, AXO_StackList& stack) {
  bool item = !stack.isEmpty() || out.depth > 0;  // printed as an item of a container
  if (item) out.put('"');
  out.write(view());
  if (item) out.put('"');
}

void AXO_StringType::__reprsql__(AXO_TextSink& out) {
  const bool outer = out.depth == 0;
  if (outer) out.put('\'');
  out.put('"');
  for (size_t i = 0; i < m_length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text()[i]);
    switch (c) {
      case '"': out.write("\\x22"); break;
      case '\'': out.write("\\x27"); break;
      case '\n': out.write("\\n"); break;
      case '\r': out.write("\\r"); break;
      case '\t': out.write("\\t"); break;
      case '\\': out.write("\\\\"); break;
      default:
        if (c < 16) {
          char octal[8];
          std::snprintf(octal, sizeof octal, "\\0%02o", c);
          out.write(octal);
        } else {
          out.put(static_cast<char>(c));
        }
    }
  }
  out.put('"');
  if (outer) out.put('\'');
}

void AXO_StringType::dump(AXO_TextSink& out, int) {
  out.write("(s\n-");
  for (size_t i = 0; i < m_length; ++i) {
    out.put(text()[i]);
    if (text()[i] == '\n') out.put('-');
  }
  out.write("\n)s\n");
}

// ---- Translation --------------------------------------------------------------------------------

void AXO_StringType::translate(AXO_Object& result, AXO_StackList&) {
  std::string_view text = view();
  size_t at = text.find(kMarkerUtf8);
  if (at == std::string_view::npos) {
    result = this;  // nothing to translate; strings are immutable, so the value itself serves
    return;
  }
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  XPK_Locker lock(thread != nullptr ? thread->getLock() : nullptr);  // null: the process-wide lock
  const AXO_TranslationHooks* hooks = g_translation.load();
  const size_t markerBytes = sizeof kMarkerUtf8 - 1;

  std::string out(text.substr(0, at));
  size_t pieceStart = at + markerBytes;
  while (true) {
    size_t next = text.find(kMarkerUtf8, pieceStart);
    std::string_view piece = text.substr(pieceStart);
    if (next != std::string_view::npos) piece.remove_suffix(text.size() - next);
    size_t close = piece.find(']');
    std::string_view marked = close == std::string_view::npos ? piece : piece.substr(0, close);
    std::string_view follow = close == std::string_view::npos ? std::string_view() : piece.substr(close + 1);
    size_t comma = marked.find(',');
    std::string id = lowerText(marked.substr(0, comma));
    std::string fallback = comma == std::string_view::npos ? std::string() : std::string(marked.substr(comma + 1));
    if (fallback.empty()) fallback = id;

    AXO_Object translation;
    if (hooks != nullptr && hooks->lookup != nullptr) hooks->lookup(id.c_str(), translation);
    if (translation.isEmpty() || translation.is(kAxoNoneType)) {
      if (hooks != nullptr && hooks->recordMissing != nullptr && hasAsciiLetter(fallback) && !hasNonAscii(fallback) &&
          !hasNonAscii(id))
        hooks->recordMissing(id.c_str(), fallback.c_str());
      out += fallback;
    } else {
      out += PyString_SafeCast(translation)->view();
    }
    out += follow;
    if (next == std::string_view::npos) break;
    pieceStart = next + markerBytes;
  }
  setString(result, out);
}

void AXO_StringType::__format__(AXO_Object& result, const AXO_Object& other) {
  AXO_StringExpandFunction expand = g_expand.load();
  if (expand == nullptr) AXO_Raise(kAxoStringSource, __LINE__, "RuntimeError", "", "String expansion is not available", nullptr);
  AXO_Object templ;
  translateValue(templ);
  expand(result, templ, other);
}

// ---- Script methods -----------------------------------------------------------------------------

int32_t AXO_StringType::methodNumber(const AXO_Object& name, int32_t guess) {
  if (!XPK_IsServer() || name.isEmpty()) return -1;
  // A string name compares as its equalsCString would (the text up to its first zero byte),
  // without a virtual call or a strcmp per method: a method name of n bytes needs n bytes of
  // text and a zero after them. The names differ, so at most one matches: the guess first.
  auto* named = name.is(kAxoStringType) ? static_cast<AXO_StringType*>(name.get()) : nullptr;
  const char* text = named != nullptr ? named->text() : nullptr;
  const size_t bytes = named != nullptr ? named->byteLength() : 0;
  auto same = [&](int32_t m) {
    const size_t n = kMethodLengths[m];
    if (text == nullptr) return name->equalsCString(kMethodNames[m]);
    if (n > bytes || text[n] != 0) return false;
    // Names are a few bytes: compared in line, not through a library call.
    for (size_t i = 0; i < n; ++i)
      if (text[i] != kMethodNames[m][i]) return false;
    return true;
  };
  if (guess >= 0 && guess < kStringMethodCount && same(guess)) return guess;
  for (int32_t m = 0; m < kStringMethodCount; ++m)
    if (same(m)) return m;
  return -1;
}

void AXO_StringType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const int32_t m = methodNumber(name, -1);
  if (m >= 0) {
    AXO_CallAdapter_NewBound(this, result, m, false);
    return;
  }
  AXO_Type::__getattr__(result, name, depth);
}

namespace {
bool isStripByte(unsigned char b, std::string_view set, bool defaultSet) {
  if (defaultSet) return b == ' ' || b == '\t' || b == '\r' || b == '\n';
  return set.find(static_cast<char>(b)) != std::string_view::npos;
}

bool isAscii(std::string_view s) {
  // Eight bytes a step: no byte has its high bit set. The last step reads the last eight bytes
  // (some again), a short text two overlapping halves: no byte at a time.
  const char* p = s.data();
  size_t n = s.size();
  uint64_t seen = 0;
  if (n >= 8) {
    uint64_t word;
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&word, p, 8);
      seen |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    seen |= word;
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    seen = first | last;
  } else {
    for (; n > 0; ++p, --n) seen |= static_cast<unsigned char>(*p);
  }
  return (seen & 0x8080808080808080ull) == 0;
}

// Pieces a split sizes its list for at once; more grow it as appends do.
constexpr size_t kSplitMaxReserve = 1 << 20;

// A piece of the text as a new string: code points are encoded back, ASCII bytes taken as they are.
// `plain`: the text is ASCII without zero bytes, and so is the piece (marked as scanned).
void setPiece(AXO_Object& piece, std::u32string_view points, bool) { setString(piece, AXO_Utf32ToUtf8(points)); }
void setPiece(AXO_Object& piece, std::string_view bytes, bool plain) {
  piece.holdNew(AXO_StringType::createPiece(bytes, plain));
}

// Splits at every character of the separator set. ASCII texts are walked as bytes, which are
// their code points; anything else goes through the UTF-32 copies (and raises on bad UTF-8).
// Argument `index` when it is a string, borrowed from the caller's tuple (which holds it for the
// call): no count traffic. Anything else goes through PyString_SafeCast and its errors.
AXO_StringType* stringArgument(const AXO_Tuple& args, int32_t index) {
  AXO_Type* item = index < args.size() ? args.tuple()->itemAt(index) : nullptr;
  if (item != nullptr && item->typeName() == kAxoStringType) return static_cast<AXO_StringType*>(item);
  return PyString_SafeCast(args.get(index));
}

// `maxItem`: the call's second argument, borrowed (null: none).
template <typename View>
void splitPoints(AXO_ListType* list, AXO_StringType* self, View points, View separators, AXO_Type* maxItem) {
  // Bytes are walked only for an ASCII text, whose scan is known by now.
  bool plain = false;
  if constexpr (std::is_same_v<View, std::string_view>) plain = self->cView().size() == self->byteLength();
  if (separators.empty()) {
    list->reserve(static_cast<int32_t>(std::min<size_t>(points.size(), kSplitMaxReserve)));
    for (size_t i = 0; i < points.size(); ++i) {
      AXO_Object piece;
      setPiece(piece, points.substr(i, 1), plain);
      list->appendReserved(std::move(piece));
    }
    return;
  }
  int32_t maximum = -1;
  if (maxItem != nullptr) {
    AXO_Object maxArg(maxItem);
    AXO_Object_AsInt(maxArg, maximum);
  }
  if (maximum == 0) {
    list->append(self);
    return;
  }
  auto isSeparator = [&separators](auto c) {
    return separators.size() == 1 ? c == separators[0] : separators.find(c) != View::npos;
  };
  if (maximum < 0 && separators.size() == 1) {
    // The first separators are noted as they are counted, so the pieces are made without a
    // second walk over them.
    constexpr size_t kNoted = 16;
    size_t noted[kNoted];
    size_t found = 0;
    const auto separator = separators[0];
    if constexpr (std::is_same_v<View, std::string_view>) {
      // Bytes: the library's scan finds each separator.
      const char* const begin = points.data();
      const char* const end = begin + points.size();
      for (const char* p = begin;
           (p = static_cast<const char*>(std::memchr(p, separator, static_cast<size_t>(end - p)))) != nullptr; ++p) {
        if (found < kNoted) noted[found] = static_cast<size_t>(p - begin);
        ++found;
      }
    } else {
      for (size_t i = 0; i < points.size(); ++i) {
        if (points[i] != separator) continue;
        if (found < kNoted) noted[found] = i;
        ++found;
      }
    }
    list->reserve(static_cast<int32_t>(std::min<size_t>(found + 1, kSplitMaxReserve)));
    size_t start = 0;
    for (size_t k = 0; k < found && k < kNoted; ++k) {
      AXO_Object piece;
      setPiece(piece, points.substr(start, noted[k] - start), plain);
      list->appendReserved(std::move(piece));
      start = noted[k] + 1;
    }
    if (found > kNoted) {
      for (size_t i = start; i < points.size(); ++i) {
        if (points[i] != separator) continue;
        AXO_Object piece;
        setPiece(piece, points.substr(start, i - start), plain);
        list->appendReserved(std::move(piece));
        start = i + 1;
      }
    }
    AXO_Object last;
    setPiece(last, points.substr(start), plain);
    list->appendReserved(std::move(last));
    return;
  }
  size_t count = 1;  // the array takes every piece at once
  if (separators.size() == 1)
    count += static_cast<size_t>(std::count(points.begin(), points.end(), separators[0]));
  else
    for (auto c : points) count += separators.find(c) != View::npos ? 1 : 0;
  if (maximum > 0 && count > static_cast<size_t>(maximum) + 1) count = static_cast<size_t>(maximum) + 1;
  list->reserve(static_cast<int32_t>(std::min<size_t>(count, kSplitMaxReserve)));
  size_t start = 0;
  int32_t pieces = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!isSeparator(points[i])) continue;
    AXO_Object piece;
    setPiece(piece, points.substr(start, i - start), plain);
    list->appendReserved(std::move(piece));
    start = i + 1;
    if (maximum > 0 && ++pieces == maximum) {
      if (start < points.size()) {
        AXO_Object rest;
        setPiece(rest, points.substr(start), plain);
        list->appendReserved(std::move(rest));
      }
      return;
    }
  }
  AXO_Object last;
  setPiece(last, points.substr(start), plain);
  list->appendReserved(std::move(last));
}

// `separator()` answers the separator string (raising for another value) where one is given;
// `maxItem` as splitPoints takes it.
template <typename Separator>
void splitText(AXO_Object& result, AXO_StringType* self, bool hasSeparator, Separator separator, AXO_Type* maxItem) {
  result.holdNew(new AXO_ListType(0));  // sized once the pieces are counted
  auto* list = static_cast<AXO_ListType*>(result.get());
  if (self->byteLength() == 0) return;
  if (self->isAsciiText()) {  // its code points cannot fail, so the separator is checked first
    AXO_StringType* sep = hasSeparator ? separator() : nullptr;
    if (sep == nullptr || sep->isAsciiText()) {
      splitPoints<std::string_view>(list, self, self->view(), sep == nullptr ? std::string_view(" ") : sep->view(),
                                    maxItem);
      return;
    }
  }
  std::u32string_view points = self->codePoints();
  std::u32string separators = U" ";
  if (hasSeparator) separators = std::u32string(separator()->codePoints());
  splitPoints<std::u32string_view>(list, self, points, separators, maxItem);
}

void splitText(AXO_Object& result, AXO_StringType* self, const AXO_Tuple& args) {
  const bool hasSeparator = args.size() > 0 && args.tuple()->itemAt(0) != nullptr;
  splitText(result, self, hasSeparator, [&args] { return stringArgument(args, 0); },
            args.size() > 1 ? args.tuple()->itemAt(1) : nullptr);
}

// std::string_view::find for a needle of at least one byte: the library's scan for its first
// byte, the rest of a short needle compared in line rather than through a library call.
size_t findBytes(std::string_view text, std::string_view what) {
  const size_t n = what.size();
  if (n > text.size()) return std::string_view::npos;
  const char* const begin = text.data();
  const char* p = begin;
  const char* const last = begin + (text.size() - n);  // the last place a match can start
  const char* const rest = what.data() + 1;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, what[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return std::string_view::npos;
    bool same = true;
    if (n <= 16) {
      for (size_t i = 1; i < n && same; ++i) same = p[i] == rest[i - 1];
    } else {
      same = std::memcmp(p + 1, rest, n - 1) == 0;
    }
    if (same) return static_cast<size_t>(p - begin);
    ++p;
  }
  return std::string_view::npos;
}

int64_t findText(AXO_StringType* self, AXO_StringType* needle) {
  if (needle->byteLength() == 0 || self->byteLength() == 0) return -1;
  if (self->isAsciiText() && needle->isAsciiText()) {
    // Bytes are code points here: the same index without the UTF-32 copies.
    size_t at = findBytes(self->view(), needle->view());
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
  }
  std::u32string_view hay = self->codePoints();
  std::u32string_view what = needle->codePoints();
  size_t at = hay.find(what);
  return at == std::u32string_view::npos ? -1 : static_cast<int64_t>(at);
}

std::string stripText(std::string_view text, const AXO_Object& setArg, bool left, bool right) {
  std::string set;
  bool defaultSet = setArg.isEmpty();
  if (!defaultSet) set = PyString_SafeCast(setArg)->view();
  size_t b = 0, e = text.size();
  if (left)
    while (b < e && isStripByte(static_cast<unsigned char>(text[b]), set, defaultSet)) ++b;
  if (right)
    while (e > b && isStripByte(static_cast<unsigned char>(text[e - 1]), set, defaultSet)) --e;
  return std::string(text.substr(b, e - b));
}

// Exactly `count` arguments, all strings: what a format of as many "s" accepts in either
// edition, so the full check only runs when it may have something to say.
bool allStrings(const AXO_Tuple& args, int32_t count) {
  if (args.size() != count) return false;
  for (int32_t i = 0; i < count; ++i) {
    const AXO_Type* item = args.tuple()->itemAt(i);
    if (item == nullptr || item->typeName() != kAxoStringType) return false;
  }
  return true;
}

// An argument's text as AXO_Object_AsString gives it: a string up to its first zero byte, read in
// place; any other value's str form, kept in `storage`.
std::string_view argumentText(const AXO_Tuple& args, int32_t index, std::string& storage) {
  AXO_Type* item = args.tuple()->itemAt(index);
  if (item != nullptr && item->typeName() == kAxoStringType) return static_cast<AXO_StringType*>(item)->cView();
  storage = AXO_Object_AsString(args.get(index));
  return storage;
}

// Left to right, each match replaced and skipped. An empty search text gives the text unchanged:
// the walk could never advance past it. The result is measured first and written in place.
void replaceText(AXO_Object& result, std::string_view text, std::string_view search, std::string_view replacement) {
  if (search.empty()) {
    setString(result, text);
    return;
  }
  // The first matches are noted as they are counted, so the writing walk searches again only
  // past them.
  constexpr size_t kNoted = 16;
  size_t noted[kNoted];
  size_t matches = 0;
  for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size())) {
    if (matches < kNoted) noted[matches] = at;
    ++matches;
  }
  if (matches == 0) {
    setString(result, text);
    return;
  }
  const size_t length = text.size() - matches * search.size() + matches * replacement.size();
  char* out;
  AXO_StringType* fresh = AXO_StringType::createUninitialized(length, out);
  AXO_Object made;
  made.holdNew(fresh);
  size_t from = 0;
  size_t at = noted[0];
  for (size_t i = 0; i < matches; ++i) {
    if (i > 0) at = i < kNoted ? noted[i] : text.find(search, at + search.size());
    AXO_CopyText(out, text.data() + from, at - from);
    out += at - from;
    AXO_CopyText(out, replacement.data(), replacement.size());
    out += replacement.size();
    from = at + search.size();
  }
  AXO_CopyText(out, text.data() + from, text.size() - from);
  result = std::move(made);
}
}  // namespace

uint8_t AXO_StringType::scanText() {
  const std::string_view bytes = view();
  const bool zeroByte = std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
  setScanned(isAscii(bytes), zeroByte);
  return m_scan.load(std::memory_order_relaxed);
}

bool AXO_StringType::callDirect(AXO_Object& result, int32_t method, const AXO_Object* args, int32_t count) {
  // Only arguments every edition's check accepts (strings where the format says "s"); the
  // steps are callMethod's for them.
  auto text = [&](int32_t i) -> AXO_StringType* {
    AXO_Type* item = args[i].get();
    return item != nullptr && item->typeName() == kAxoStringType ? static_cast<AXO_StringType*>(item) : nullptr;
  };
  switch (method) {
    case kFind: {
      AXO_StringType* needle = count == 1 ? text(0) : nullptr;
      if (needle == nullptr) return false;
      AXO_Int_Set64(result, findText(this, needle));
      return true;
    }
    case kReplace: {
      AXO_StringType* search = count == 2 ? text(0) : nullptr;
      AXO_StringType* replacement = search != nullptr ? text(1) : nullptr;
      if (replacement == nullptr) return false;
      // As argumentText reads them: up to the first zero byte.
      replaceText(result, view(), search->cView(), replacement->cView());
      // Only scans already made are read: an ASCII text without zero bytes keeps both with an
      // ASCII replacement (the fresh result is not shared yet).
      constexpr uint8_t kPlain = kScanDone | kScanAscii;
      if ((m_scan.load(std::memory_order_relaxed) & (kPlain | kScanZeroByte)) == kPlain &&
          (replacement->m_scan.load(std::memory_order_relaxed) & kScanAscii) != 0)
        static_cast<AXO_StringType*>(result.get())->setScanned(true, false);
      return true;
    }
    case kSplit: {
      if (count > 1) return false;
      AXO_StringType* sep = count == 1 ? text(0) : nullptr;
      if (count == 1 && sep == nullptr) return false;
      splitText(result, this, sep != nullptr, [sep] { return sep; }, nullptr);
      return true;
    }
    default:
      return false;
  }
}

void AXO_StringType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                                const AXO_Dictionary& keywords) {
  const char* name = method >= 0 && method < kStringMethodCount ? kMethodNames[method] : "";
  switch (method) {
    case kSplit:
      AXO_Tuple_CheckArgs(args, "|so", name);
      splitText(result, this, args);
      return;
    case kFloat:
      __float__(result);
      return;
    case kInteger:
      AXO_Int_Set64(result, __int__());
      return;
    case kUpper:
    case kLower:
      AXO_Tuple_CheckArgs(args, "", name);
      setString(result, toCase(codePoints(), method == kUpper));
      return;
    case kFind:
      if (!allStrings(args, 1)) AXO_Tuple_CheckArgs(args, "s", name);
      AXO_Int_Set64(result, findText(this, stringArgument(args, 0)));
      return;
    case kLstrip:
    case kRstrip:
    case kStrip:
      AXO_Tuple_CheckArgs(args, "|s", name);
      setString(result, stripText(view(), args.get(0), method != kRstrip, method != kLstrip));
      return;
    case kMatch: {
      AXO_Tuple_CheckArgs(args, "s|o", name);
      std::u32string_view pattern = PyString_SafeCast(args.get(0))->codePoints();
      std::u32string upper(pattern), lower(pattern);
      for (char32_t& c : upper) c = AXO_ToUpperCodePoint(c);
      for (char32_t& c : lower) c = AXO_ToLowerCodePoint(c);
      AXO_Int_Set64(result, AXO_WildMatchUtf32(codePoints(), upper, lower) ? 1 : 0);
      return;
    }
    case kReplace: {
      if (!allStrings(args, 2)) AXO_Tuple_CheckArgs(args, "ss", name);
      std::string searchText, replacementText;
      std::string_view search = argumentText(args, 0, searchText);
      std::string_view replacement = argumentText(args, 1, replacementText);
      replaceText(result, view(), search, replacement);
      return;
    }
    case kSubstitute: {
      AXO_Tuple_CheckArgs(args, "o", name);
      bool exact = false;
      AXO_Object flag = keywords.get("exact");
      if (!flag.isEmpty()) exact = flag->__int__() != 0;
      AXO_StringSubstituteFunction substitute = g_substitute.load();
      if (substitute == nullptr)
        AXO_Raise(kAxoStringSource, __LINE__, "RuntimeError", "", "String expansion is not available", nullptr);
      AXO_Object templ;
      translateValue(templ);
      substitute(result, templ, args.get(0), exact);
      return;
    }
    case kSecret:
      result = new AXO_SecretType(AXO_Object(this));
      return;
    case kIsTriquote:
      AXO_Object_SetBool(result, isTriquote());
      return;
    default:
      return;
  }
}

// ---- Native interface ---------------------------------------------------------------------------

AXO_StringType* PyString_SafeCast(const AXO_Object& holder) {
  return static_cast<AXO_StringType*>(AXO_SafeCast(holder, kAxoStringType, "PyString_SafeCast"));
}

void AXO_String_GetText(const AXO_Object& holder, std::string& out) { out.assign(PyString_SafeCast(holder)->view()); }

std::u32string_view AXO_String_GetUnicode(const AXO_Object& holder) { return PyString_SafeCast(holder)->codePoints(); }

void AXO_String_Set(AXO_Object& holder, const char* text) {
  XPK_ASSERT(kAxoStringSource, text != nullptr);
  holder.holdNew(AXO_StringType::create(text, std::strlen(text)));
}

void AXO_String_SetN(AXO_Object& holder, const char* text, size_t length) {
  XPK_ASSERT(kAxoStringSource, text != nullptr);
  holder.holdNew(AXO_StringType::create(text, length));
}

void AXO_String_Set(AXO_Object& holder, std::string_view text) { holder.holdNew(AXO_StringType::create(text)); }

void AXO_String_SetPortKey(AXO_Object& holder) { AXO_String_Set(holder, "port"); }

void AXO_String_SetFromAnsi(AXO_Object& holder, const char* text) {
  XPK_ASSERT(kAxoStringSource, text != nullptr);
  EPA_Unicode u;
  u.setAnsiString(text);
  AXO_String_Set(holder, u.getUtf8());
}

void AXO_String_SetNewGuid(AXO_Object& holder) { AXO_String_Set(holder, std::string_view(plat::newGuid())); }

void AXO_String_SetExpanders(AXO_StringExpandFunction expand, AXO_StringSubstituteFunction substitute) {
  g_expand.store(expand);
  g_substitute.store(substitute);
}

void AXO_String_SetTranslationHooks(const AXO_TranslationHooks* hooks) { g_translation.store(hooks); }

AXO_Object AXO_String_New(const char* text) {
  AXO_Object s;
  AXO_String_Set(s, text);
  return s;
}

AXO_Object AXO_String_New(std::string_view text) {
  AXO_Object s;
  AXO_String_Set(s, text);
  return s;
}
