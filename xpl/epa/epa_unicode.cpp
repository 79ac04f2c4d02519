// xpl/epa/epa_unicode.cpp — EPA_Unicode: in-place conversion, sanitize, file-name mapping, case.
//
// Two blocks: the current text and the former one. A conversion or setter writes into the former
// block (growing it when needed) and then swaps, so the text it read from, and any pointer a
// caller still holds into it, stays valid until the next change; once both blocks are large
// enough a conversion allocates nothing.
#include "xpl/epa/epa_unicode.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_text.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kEpaUnicodeSource[] = "epa_unicode";
// Read when an object is default-constructed; a later change leaves the flags of existing objects
// as they are.
std::atomic<uint32_t> g_defaultFlags{0};

[[noreturn]] void raiseUnicode(int line, const char* serverShow) {
  throw XPK_Exception(kEpaUnicodeSource, line, "UnicodeError", "", XPK_EditionText(serverShow, "Illegal Unicode"));
}

// The later revision leaves through raiseUnicode, so the number is traced only for the others. The
// traced name, the name list and $cr in the message must stay the same word.
[[noreturn]] void raiseUnicodeCr(int line, int cr) {
  if (XPK_IsLaterRevision()) raiseUnicode(line, "");
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(cr, "cr");
  throw XPK_Exception(kEpaUnicodeSource, line, "UnicodeError", "cr", "Illegal Unicode 2 - $cr");
}

[[noreturn]] void raiseUnicodeValue(int line, const char* value) {
  if (XPK_IsLaterRevision()) raiseUnicode(line, "");
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("value", value);
  throw XPK_Exception(kEpaUnicodeSource, line, "UnicodeError", "value", "Illegal Unicode 6A ($value)");
}

// A failed Windows text service: the system's Win32 error form with the errno behind it.
[[noreturn]] void raiseWin32(int line, const char* api, int err) {
  // The callers pass errno, or EILSEQ for illegal text, and the message shows the Windows code
  // derived from it.
  uint32_t code = plat::winErrorFromErrno(err);
  std::string decode = plat::decodeWinError(code);
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("api", api);
  XPK_ThreadGlobal::traceNumber(code, "errno");
  XPK_ThreadGlobal::traceString("decode", decode.c_str());
  throw XPK_Exception(kEpaUnicodeSource, line, "RuntimeError", "api,errno,decode",
                      XPK_EditionText("$api ($errno) $decode", "%(api)s [Errno %(errno)s] %(decode)s"));
}

constexpr char kEpaUnicodeHexUpper[] = "0123456789ABCDEF";

// The file-name mapping: characters and their private-use code points.
struct PrivateUse {
  uint32_t character;
  uint32_t privateUse;
  // The condition is position, not character class: in "a.." only the second dot is encoded,
  // because only it is the last code point.
  bool encodeLastOnly;  //!< space and dot are encoded only at the end of a name
  bool decodeOnly;
};
// The table is searched in both directions, so a character and a code point may each appear once.
// 0xF02A has no entry and therefore passes through decoding unchanged.
constexpr PrivateUse kPrivateUse[] = {
    {'"', 0xF020, false, false},  {'*', 0xF021, false, false}, {'/', 0xF022, false, false},
    {'<', 0xF023, false, false},  {'>', 0xF024, false, false}, {'?', 0xF025, false, false},
    {'\\', 0xF026, false, false}, {'|', 0xF027, false, false}, {' ', 0xF028, true, false},
    {'.', 0xF029, true, false},   {':', 0xF02B, false, true},  {',', 0xF02C, false, true},
    {';', 0xF02D, false, true},   {'~', 0xF02E, false, true},
};
}  // namespace

uint32_t EPA_Unicode_DefaultFlags() { return g_defaultFlags.load(std::memory_order_relaxed); }
void EPA_Unicode_SetDefaultFlags(uint32_t flags) { g_defaultFlags.store(flags, std::memory_order_relaxed); }

// ---- Storage ---------------------------------------------------------------------------------

EPA_Unicode::EPA_Unicode() : m_flags(EPA_Unicode_DefaultFlags()) {}
EPA_Unicode::EPA_Unicode(uint32_t flags) : m_flags(flags) {}

// Both blocks are allocated by spare with plain operator new, so they must go back through
// operator delete.
EPA_Unicode::~EPA_Unicode() {
  ::operator delete(m_text.data);
  ::operator delete(m_previous.data);
}

// Only the current text is copied, through the assignment; the other object's former block is not
// carried over.
EPA_Unicode::EPA_Unicode(const EPA_Unicode& other) : m_codePage(other.m_codePage), m_flags(other.m_flags) {
  *this = other;
}

EPA_Unicode& EPA_Unicode::operator=(const EPA_Unicode& other) {
  if (this == &other) return *this;
  m_codePage = other.m_codePage;
  m_flags = other.m_flags;
  // An empty source only resets form and length. Both blocks stay allocated for the next setter,
  // and a getter sees the empty form and builds a proper terminated text first.
  if (other.m_form == EPA_UnicodeForm::empty) {
    m_form = EPA_UnicodeForm::empty;
    m_length = 0;
    return *this;
  }
  // m_length counts units of the current form, so copying needs the unit size: 2 for UTF-16, 4 for
  // UTF-32, 1 for UTF-8 and multibyte.
  size_t unit = other.m_form == EPA_UnicodeForm::utf16 ? 2 : other.m_form == EPA_UnicodeForm::utf32 ? 4 : 1;
  setUnits(other.m_form, other.m_text.data, static_cast<size_t>(other.m_length), unit);
  return *this;
}

// Hands out the former block with room for at least `bytes` and leaves the current text alone.
// Nothing becomes visible until commit, so a conversion that fails after this call still has its
// source text. Any pointer into the former block is dead from here on. A request for 100 bytes
// that does not fit allocates 100 + 50 + 16 = 166.
void* EPA_Unicode::spare(size_t bytes) {
  if (m_previous.bytes < bytes) {
    // Grow by half again so appends and slowly growing names do not reallocate each time.
    // The spare's old content is dead, so nothing is copied. Blocks come from operator new, so
    // the server's pools serve them.
    size_t want = bytes + bytes / 2 + 16;
    // The new block is obtained before the old one is deleted, so running out of memory throws
    // with both blocks still intact.
    void* block = ::operator new(want, std::nothrow);
    if (block == nullptr) throw XPK_MemoryException(kEpaUnicodeSource, __LINE__);
    ::operator delete(m_previous.data);
    m_previous.data = static_cast<unsigned char*>(block);
    m_previous.bytes = want;
  }
  return m_previous.data;
}

// The caller must have written the text and its terminator into the spare block already. `length`
// is in units of `form`, without the terminator.
void EPA_Unicode::commit(EPA_UnicodeForm form, int length) {
  std::swap(m_text, m_previous);
  m_form = form;
  m_length = length;
}

// Common end of the plain setters. `text` may point into the current block, since spare replaces
// only the other one.
void EPA_Unicode::setUnits(EPA_UnicodeForm form, const void* text, size_t units, size_t unitBytes) {
  // The limit keeps the unit count well inside int, the type in which commit stores it.
  if (units > 0x3fffffff) throw XPK_AssertException(kEpaUnicodeSource, __LINE__);
  auto* to = static_cast<unsigned char*>(spare((units + 1) * unitBytes));
  // With zero units the pointer may be null, as when setUtf16 is given null, so it must not reach
  // memmove.
  if (units > 0) std::memmove(to, text, units * unitBytes);
  // The terminator is one full unit wide. The conversions rely on it: they read length + 1 units
  // and so carry it over into the new form.
  std::memset(to + units * unitBytes, 0, unitBytes);
  commit(form, static_cast<int>(units));
}

void EPA_Unicode::makeEmptyUtf8() { setUnits(EPA_UnicodeForm::utf8, "", 0, 1); }

// ---- Setters ---------------------------------------------------------------------------------

void EPA_Unicode::setMultiByte(const char* text) {
  // Null gives an empty text. The bytes are stored unconverted, and the code page that counts is
  // the one set when they are converted later.
  setUnits(EPA_UnicodeForm::multiByte, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0, 1);
}
void EPA_Unicode::setAnsiString(const char* text) {
  // The object's own page is put back at the end, so that later multibyte text is again read and
  // written with it. The stored text is UTF-16 by then and no longer depends on a page.
  const uint32_t page = m_codePage;
  m_codePage = plat::kCodePageAnsi;
  setMultiByte(text);
  getUtf16();  // converted now, while the ANSI code page applies
  m_codePage = page;
}
void EPA_Unicode::setUtf8(const char* text) {
  setUnits(EPA_UnicodeForm::utf8, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0, 1);
}
void EPA_Unicode::setUtf8(const char* text, int n) {
  // A zero or negative n gives an empty text. The source needs no terminator, because setUnits
  // adds one.
  setUnits(EPA_UnicodeForm::utf8, text, n > 0 ? static_cast<size_t>(n) : 0, 1);
}
void EPA_Unicode::setUtf16(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  setUnits(EPA_UnicodeForm::utf16, text, n, 2);
}
void EPA_Unicode::setUtf16(const char16_t* text, int n) {
  // n counts 16-bit units, so a surrogate pair counts as two.
  setUnits(EPA_UnicodeForm::utf16, text, n > 0 ? static_cast<size_t>(n) : 0, 2);
}
void EPA_Unicode::setUtf32(const uint32_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  setUnits(EPA_UnicodeForm::utf32, text, n, 4);
}
void EPA_Unicode::setUtf32(const uint32_t* text, int n) {
  setUnits(EPA_UnicodeForm::utf32, text, n > 0 ? static_cast<size_t>(n) : 0, 4);
}
// Leaves a one-unit UTF-32 text. Appending another EPA_Unicode to it raises until it is converted;
// the two overloads that take plain text convert it themselves.
void EPA_Unicode::setEscapeMarker() {
  uint32_t marker = kEpaUnicodeEscapeMarker;
  setUnits(EPA_UnicodeForm::utf32, &marker, 1, 4);
}

void EPA_Unicode::setFileName(const char* bytes, int n) {
  size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  // Each byte gives at most one unit; a four-byte character gives two.
  auto* to = static_cast<char16_t*>(spare((count + 1) * 2));
  const char* s = bytes;
  char16_t* d = to;
  // The target end passed here is `to + count`, which keeps the last unit of the block free for
  // the terminator. The call advances d, and the distance from `to` is the length.
  EPA_FileNameToUtf16(s, bytes + count, d, to + count);
  *d = 0;
  commit(EPA_UnicodeForm::utf16, static_cast<int>(d - to));
}

void EPA_Unicode::getFileName(std::string& out) {
  const char16_t* text = getUtf16();
  // m_length may be read only after getUtf16, which can change it. Three bytes per unit are
  // enough: a single unit needs at most three, and a surrogate pair needs four for its two units.
  out.resize(static_cast<size_t>(m_length) * 3);
  const char16_t* s = text;
  char* d = out.data();
  int rc = EPA_Utf16ToFileName(s, text + m_length, d, out.data() + out.size());
  if (rc != kEpaConvOk) {
    // The caller's string is emptied before the exception, so no half-converted name is left in
    // it.
    out.clear();
    raiseUnicodeCr(__LINE__, rc);
  }
  out.resize(static_cast<size_t>(d - out.data()));
}

// ---- Conversions -----------------------------------------------------------------------------

void EPA_Unicode::multiByteToUtf16() {
  if (plat::isUtf8CodePage(m_codePage)) {
    // The process code page is UTF-8; MB_ERR_INVALID_CHARS refuses what is not.
    const char* text = reinterpret_cast<const char*>(m_text.data);
    // UTF-8 never needs more UTF-16 units than it has bytes: up to three bytes give one unit and
    // four bytes give two. One pass with length + 1 units is therefore enough.
    auto* to = static_cast<char16_t*>(spare((static_cast<size_t>(m_length) + 1) * 2));
    const char* s = text;
    char16_t* d = to;
    if (EPA_Utf8ToUtf16(s, text + m_length + 1, d, to + m_length + 1, false) != kEpaConvOk)
      raiseWin32(__LINE__, "MultiByteToWideChar", EILSEQ);
    // The terminator was converted along with the text and d stands behind it, hence the minus
    // one. The other conversions commit in the same way.
    commit(EPA_UnicodeForm::utf16, static_cast<int>(d - to) - 1);
    return;
  }
  std::string utf8;
  // Other code pages take two steps, first to UTF-8 in a separate string and then to UTF-16. The
  // current text stays untouched until the commit.
  if (!plat::codePageToUtf8(m_codePage, reinterpret_cast<const char*>(m_text.data), static_cast<size_t>(m_length), utf8))
    raiseWin32(__LINE__, "MultiByteToWideChar", errno);
  auto* to = static_cast<char16_t*>(spare((utf8.size() + 1) * 2));
  const char* s = utf8.c_str();
  char16_t* d = to;
  if (EPA_Utf8ToUtf16(s, s + utf8.size() + 1, d, to + utf8.size() + 1, true) != kEpaConvOk)
    raiseWin32(__LINE__, "MultiByteToWideChar", EILSEQ);
  commit(EPA_UnicodeForm::utf16, static_cast<int>(d - to) - 1);
}

void EPA_Unicode::toUtf16() {
  // Any flag that is set, not one particular bit, makes the conversion lenient.
  bool lenient = m_flags != 0;
  size_t n = static_cast<size_t>(m_length);
  switch (m_form) {
    // An empty object first becomes a terminated UTF-8 text of length 0. The case below then
    // converts just the terminator, so getUtf16 has a real string to return.
    case EPA_UnicodeForm::empty: makeEmptyUtf8(); [[fallthrough]];
    case EPA_UnicodeForm::utf8:
      // Each round starts again from the unchanged source with more room: for n = 10 the target
      // has 11, 21, 31, 41 and then 51 units.
      for (size_t i = 1; i <= 5; ++i) {
        size_t room = i * n + 1;
        auto* to = static_cast<char16_t*>(spare(room * 2));
        const char* s = reinterpret_cast<const char*>(m_text.data);
        char16_t* d = to;
        int rc = EPA_Utf8ToUtf16(s, s + n + 1, d, to + room, lenient);
        if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf16, static_cast<int>(d - to) - 1);
        // More room cannot cure illegal text, so other results end the loop at once. The break
        // leaves only the loop, and the raise that follows does not return, so the next case is
        // never entered.
        if (rc != kEpaConvTargetExhausted) break;
      }
      raiseUnicode(__LINE__, "Illegal Unicode 4");
    case EPA_UnicodeForm::utf32:
      for (size_t i = 1; i <= 5; ++i) {
        size_t room = i * n + 1;
        auto* to = static_cast<char16_t*>(spare(room * 2));
        auto* s = reinterpret_cast<const uint32_t*>(m_text.data);
        char16_t* d = to;
        int rc = EPA_Utf32ToUtf16(s, s + n + 1, d, to + room, lenient);
        if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf16, static_cast<int>(d - to) - 1);
        if (rc != kEpaConvTargetExhausted) break;
      }
      raiseUnicode(__LINE__, "Illegal Unicode 5");
    case EPA_UnicodeForm::multiByte: multiByteToUtf16(); return;
    case EPA_UnicodeForm::utf16: return;
  }
}

void EPA_Unicode::toUtf8() {
  bool lenient = m_flags != 0;
  // Multibyte text reaches UTF-8 by way of UTF-16, because the code page is applied in
  // multiByteToUtf16. The length is read afterwards, since it then counts UTF-16 units.
  if (m_form == EPA_UnicodeForm::multiByte) toUtf16();
  size_t n = static_cast<size_t>(m_length);
  switch (m_form) {
    case EPA_UnicodeForm::empty: makeEmptyUtf8(); return;
    case EPA_UnicodeForm::utf16: {
      int rc = kEpaConvTargetExhausted;
      // Starts at two bytes per unit. Ten units that need three bytes each take 31 bytes with the
      // terminator: the first round offers 21 and fails, the second offers 31 and succeeds.
      for (size_t i = 2; i <= 5; ++i) {
        size_t room = i * n + 1;
        auto* to = static_cast<char*>(spare(room));
        auto* s = reinterpret_cast<const char16_t*>(m_text.data);
        char* d = to;
        rc = EPA_Utf16ToUtf8(s, s + n + 1, d, to + room, lenient);
        if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf8, static_cast<int>(d - to) - 1);
        if (rc != kEpaConvTargetExhausted) break;
      }
      raiseUnicodeCr(__LINE__, rc);
    }
    case EPA_UnicodeForm::utf32:
      // A code point can take four bytes, so ten of them may need 41 bytes, which the third round
      // (i = 4) provides.
      for (size_t i = 2; i <= 5; ++i) {
        size_t room = i * n + 1;
        auto* to = static_cast<char*>(spare(room));
        auto* s = reinterpret_cast<const uint32_t*>(m_text.data);
        char* d = to;
        int rc = EPA_Utf32ToUtf8(s, s + n + 1, d, to + room, lenient);
        if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf8, static_cast<int>(d - to) - 1);
        if (rc != kEpaConvTargetExhausted) break;
      }
      raiseUnicode(__LINE__, "Illegal Unicode 3");
    // Reached by text that is UTF-8 already; multibyte text became UTF-16 above.
    default: return;
  }
}

void EPA_Unicode::toUtf32() {
  bool lenient = m_flags != 0;
  if (m_form == EPA_UnicodeForm::multiByte) toUtf16();
  if (m_form == EPA_UnicodeForm::empty) makeEmptyUtf8();
  size_t n = static_cast<size_t>(m_length);
  if (m_form == EPA_UnicodeForm::utf8) {
    int rc = kEpaConvTargetExhausted;
    // The loop goes on only while the target was too small. Illegal text, or five rounds without
    // success, leads to the sanitizing below.
    for (size_t i = 1; i <= 5 && rc == kEpaConvTargetExhausted; ++i) {
      size_t room = i * n + 1;
      auto* to = static_cast<uint32_t*>(spare(room * 4));
      const char* s = reinterpret_cast<const char*>(m_text.data);
      uint32_t* d = to;
      rc = EPA_Utf8ToUtf32(s, s + n + 1, d, to + room, lenient);
      if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf32, static_cast<int>(d - to) - 1);
    }
    // Illegal UTF-8: the sanitized text is either taken or reported.
    EPA_Unicode copy(m_flags);
    // Working on a copy keeps this object's text as it was when the exception is raised.
    copy.setUtf8(reinterpret_cast<const char*>(m_text.data), m_length);
    copy.sanitize();
    // Without the sanitize flag the text is refused, and the exception carries the sanitized form
    // as its value.
    if ((m_flags & kEpaUnicodeFlagSanitize) == 0) raiseUnicodeValue(__LINE__, copy.getUtf8());
    const uint32_t* clean = copy.getUtf32();
    // length() counts code points only because getUtf32 ran on the line before. The units are
    // copied, since `copy` and its blocks end with this block.
    setUnits(EPA_UnicodeForm::utf32, clean, static_cast<size_t>(copy.length()), 4);
    return;
  }
  if (m_form == EPA_UnicodeForm::utf16) {
    for (size_t i = 1; i <= 5; ++i) {
      size_t room = i * n + 1;
      auto* to = static_cast<uint32_t*>(spare(room * 4));
      auto* s = reinterpret_cast<const char16_t*>(m_text.data);
      uint32_t* d = to;
      int rc = EPA_Utf16ToUtf32(s, s + n + 1, d, to + room, lenient);
      if (rc == kEpaConvOk) return commit(EPA_UnicodeForm::utf32, static_cast<int>(d - to) - 1);
      if (rc != kEpaConvTargetExhausted) break;
    }
    raiseUnicode(__LINE__, "Illegal Unicode 7");
  }
}

const char* EPA_Unicode::getMultiByte() {
  if (m_form == EPA_UnicodeForm::empty) setUnits(EPA_UnicodeForm::multiByte, "", 0, 1);
  if (m_form == EPA_UnicodeForm::multiByte) return reinterpret_cast<const char*>(m_text.data);
  if (plat::isUtf8CodePage(m_codePage)) {
    // The process code page is UTF-8: the multibyte text is the UTF-8 text, through UTF-16.
    toUtf16();
    toUtf8();
    // The bytes are identical in both forms, so changing the label is enough, and m_length already
    // counts bytes.
    m_form = EPA_UnicodeForm::multiByte;
    return reinterpret_cast<const char*>(m_text.data);
  }
  toUtf16();
  toUtf8();
  std::string bytes;
  // The result is built in a separate string; if the code page cannot take the text, the object is
  // left in UTF-8 form.
  if (!plat::utf8ToCodePage(m_codePage, reinterpret_cast<const char*>(m_text.data), static_cast<size_t>(m_length), bytes))
    raiseWin32(__LINE__, "WideCharToMultiByte", errno);
  setUnits(EPA_UnicodeForm::multiByte, bytes.data(), bytes.size(), 1);
  return reinterpret_cast<const char*>(m_text.data);
}

// The getters convert the object itself, so length() changes its unit with them. A pointer from
// getUtf8 survives one following getUtf16, but a getUtf32 after that writes into the block it
// points to.
const char* EPA_Unicode::getUtf8() {
  if (m_form != EPA_UnicodeForm::utf8) toUtf8();
  return reinterpret_cast<const char*>(m_text.data);
}

const char16_t* EPA_Unicode::getUtf16() {
  if (m_form != EPA_UnicodeForm::utf16) toUtf16();
  return reinterpret_cast<const char16_t*>(m_text.data);
}

const uint32_t* EPA_Unicode::getUtf32() {
  if (m_form != EPA_UnicodeForm::utf32) toUtf32();
  return reinterpret_cast<const uint32_t*>(m_text.data);
}

// ---- Append ----------------------------------------------------------------------------------

void EPA_Unicode::append(const EPA_Unicode& other) {
  if (m_form == EPA_UnicodeForm::utf32)
    throw XPK_Exception(kEpaUnicodeSource, __LINE__, "NotImplemetedError", "", "Append in UTF32 not implemented yet...");
  // Only UTF-8 and UTF-16 targets take the tail; an empty or multibyte one is returned unchanged.
  // The overloads below convert their object first for this reason.
  if (m_form != EPA_UnicodeForm::utf8 && m_form != EPA_UnicodeForm::utf16) return;
  // The copy is brought to the target's form, so `other` keeps its own, and an object can be
  // appended to itself.
  EPA_Unicode tail(other);
  size_t unit = m_form == EPA_UnicodeForm::utf8 ? 1 : 2;
  const void* text = m_form == EPA_UnicodeForm::utf8 ? static_cast<const void*>(tail.getUtf8())
                                                     : static_cast<const void*>(tail.getUtf16());
  // tail.length() is valid here because the tail is already in the target's form. "ab" and "cde"
  // give 5, and the block gets 6 units.
  size_t total = static_cast<size_t>(m_length) + static_cast<size_t>(tail.length());
  auto* to = static_cast<unsigned char*>(spare((total + 1) * unit));
  std::memcpy(to, m_text.data, static_cast<size_t>(m_length) * unit);
  // One unit more than the tail's length is copied, which brings the terminator along.
  std::memcpy(to + static_cast<size_t>(m_length) * unit, text, (static_cast<size_t>(tail.length()) + 1) * unit);
  commit(m_form, static_cast<int>(total));
}

void EPA_Unicode::append(const char16_t* text) {
  EPA_Unicode tail(m_flags);
  // The text is copied before this object is converted, so it may point into this object's own
  // text.
  tail.setUtf16(text);
  toUtf16();
  append(tail);
}

void EPA_Unicode::append(const char* text) {
  EPA_Unicode tail(m_flags);
  tail.setUtf8(text);
  toUtf8();
  append(tail);
}

// ---- Hash, case, compare ---------------------------------------------------------------------

uint32_t EPA_Unicode::hash() {
  uint32_t h = 5381;
  // Bytes from 0x80 up are added as negative numbers, on platforms with unsigned char too: 0xE9
  // adds -23, modulo 2^32. The text "a" gives 5381 * 33 + 97 = 177670. Hashing stops at the first
  // zero byte.
  for (const char* p = getUtf8(); *p != 0; ++p) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return h;
}

// Per code point on the UTF-16 form; unpaired surrogates (dirty file-name bytes) stay as they are.
void EPA_Unicode::mapCase(bool upper) {
  // Called for the conversion; the units are then overwritten in place, so the mapping must never
  // change the length.
  getUtf16();
  auto* text = reinterpret_cast<char16_t*>(m_text.data);
  for (int i = 0; i < m_length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < m_length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D801 DC28 gives (1 << 10) + 0x28 + 0x10000 = 0x10428. If that maps to 0x10400, the pair is
      // written back as D801 DC00.
      uint32_t full = ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u) + 0x10000;
      uint32_t mapped = upper ? plat::upperCase(full) : plat::lowerCase(full);
      // A mapping that would fit one unit is ignored, because the pair has to stay two units long.
      if (mapped > 0xFFFF && mapped <= 0x10FFFF) {
        mapped -= 0x10000;
        text[i] = static_cast<char16_t>(0xD800 + (mapped >> 10));
        text[i + 1] = static_cast<char16_t>(0xDC00 + (mapped & 0x3FF));
      }
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    uint32_t mapped = upper ? plat::upperCase(c) : plat::lowerCase(c);
    // A result that needs two units, or falls in the surrogate range, is dropped and the character
    // keeps its case.
    if (mapped <= 0xFFFF && (mapped < 0xD800 || mapped > 0xDFFF)) text[i] = static_cast<char16_t>(mapped);
  }
}

void EPA_Unicode::toUpper() { mapCase(true); }
void EPA_Unicode::toLower() { mapCase(false); }

int EPA_Unicode::compare(EPA_Unicode& other, bool caseSensitive) {
  // Both sides are compared as copies, so neither operand changes its form. The flags are set to 1
  // on the copies to make their conversion lenient.
  EPA_Unicode left(*this), right(other);
  left.m_flags = right.m_flags = 1;
  const uint32_t* a = left.getUtf32();
  const uint32_t* b = right.getUtf32();
  return plat::compareText(a, b, caseSensitive);
}

// ---- Sanitize --------------------------------------------------------------------------------

void EPA_Unicode::sanitize() {
  if (m_form == EPA_UnicodeForm::empty) return makeEmptyUtf8();
  if (m_form == EPA_UnicodeForm::multiByte) toUtf16();
  if (m_form == EPA_UnicodeForm::utf32)
    throw XPK_Exception(kEpaUnicodeSource, __LINE__, "RuntimeError", "", "Sanitize not implemented for UTF32 strings");
  char introducer[8];
  // The marker is encoded once as a terminated UTF-8 string and written before each escaped byte
  // or unit.
  EPA_EncodeUtf8Char(introducer, kEpaUnicodeEscapeMarker);
  EPA_StringBuffer out(128);
  char* cursor = out.beginWrite();
  size_t n = static_cast<size_t>(m_length);
  if (m_form == EPA_UnicodeForm::utf8) {
    const auto* text = m_text.data;
    // Clean when it converts strictly and holds no escape code point.
    bool clean = true;
    const char* s = reinterpret_cast<const char*>(text);
    const char* end = s + n;
    // Decodes one character per round into a one-unit target. Running out of target is therefore
    // the normal result while text remains, and only other errors mean illegal UTF-8.
    while (clean && s < end) {
      uint32_t unit[1];
      uint32_t* d = unit;
      int rc = EPA_Utf8ToUtf32(s, end, d, unit + 1, false);
      if (rc != kEpaConvOk && rc != kEpaConvTargetExhausted) clean = false;
      else if (d != unit && unit[0] >= 0x10FFF0 && unit[0] <= 0x10FFFD) clean = false;
    }
    if (clean) return;
    // Once the text is unclean, bytes from 0x80 up are escaped even where they form legal
    // characters. C3 A9 becomes marker, "2C3", marker, "2A9"; the leading digit is the number of
    // hex digits that follow.
    for (size_t i = 0; i < n; ++i) {
      unsigned char byte = text[i];
      if (byte < 0x80) {
        out.putChar(cursor, static_cast<char>(byte));
        continue;
      }
      out.write(cursor, introducer);
      out.putChar(cursor, '2');
      out.putChar(cursor, kEpaUnicodeHexUpper[byte >> 4]);
      out.putChar(cursor, kEpaUnicodeHexUpper[byte & 15]);
    }
  } else {
    const auto* text = reinterpret_cast<const char16_t*>(m_text.data);
    bool clean = true;
    for (size_t i = 0; clean && i < n; ++i) {
      uint32_t c = text[i];
      // A proper pair is stepped over as a whole; a surrogate left without its partner makes the
      // text unclean.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
      else if (c >= 0xD800 && c <= 0xDFFF) clean = false;
    }
    if (clean) return;
    for (size_t i = 0; i < n; ++i) {
      uint32_t c = text[i];
      // Here too the halves of proper pairs are escaped one by one. D83D becomes the marker and
      // "4D83D", its digits taken from the top four bits downwards.
      if (c >= 0xD800 && c <= 0xDFFF) {
        out.write(cursor, introducer);
        out.putChar(cursor, '4');
        for (int shift = 12; shift >= 0; shift -= 4) out.putChar(cursor, kEpaUnicodeHexUpper[(c >> shift) & 15]);
      } else {
        char utf8[8];
        EPA_EncodeUtf8Char(utf8, c);
        out.write(cursor, utf8);
      }
    }
  }
  out.endWrite(cursor);
  // The result is UTF-8 even when the source was UTF-16, whereas clean text returned earlier in
  // the form it had.
  setUtf8(out.cString(), out.textLength());
}

// ---- File-name mapping -----------------------------------------------------------------------

void EPA_Unicode::encodePrivateUse() {
  // In UTF-32 one code point is one unit, so each replacement fits in place and the length stays
  // the same.
  getUtf32();
  auto* text = reinterpret_cast<uint32_t*>(m_text.data);
  for (int i = 0; i < m_length; ++i) {
    uint32_t c = text[i];
    // Control characters move up by 0xF000, for example 0x05 to 0xF005. 0x10 is left out here and
    // in decodePrivateUse, so it stays as it is both ways.
    if ((c >= 0x01 && c <= 0x0F) || (c >= 0x11 && c <= 0x1F)) {
      text[i] = 0xF000 + c;
      continue;
    }
    for (const PrivateUse& entry : kPrivateUse) {
      if (entry.character != c || entry.decodeOnly) continue;
      if (entry.encodeLastOnly && i + 1 != m_length) break;
      text[i] = entry.privateUse;
      break;
    }
  }
}

// keepA and keepB name characters that must stay encoded: with '/' as one of them, 0xF022 is left
// alone. Space and dot are decoded at any position, although they are encoded only at the end.
void EPA_Unicode::decodePrivateUse(uint32_t keepA, uint32_t keepB) {
  getUtf32();
  auto* text = reinterpret_cast<uint32_t*>(m_text.data);
  for (int i = 0; i < m_length; ++i) {
    uint32_t c = text[i];
    if (c < 0xF001 || c > 0xF02E) continue;
    if ((c >= 0xF001 && c <= 0xF00F) || (c >= 0xF011 && c <= 0xF01F)) {
      text[i] = c - 0xF000;
      continue;
    }
    for (const PrivateUse& entry : kPrivateUse) {
      if (entry.privateUse != c) continue;
      if (entry.character != keepA && entry.character != keepB) text[i] = entry.character;
      break;
    }
  }
}

void EPA_Unicode::removeMarkers() {
  getUtf32();
  auto* text = reinterpret_cast<uint32_t*>(m_text.data);
  int out = 0;
  for (int i = 0; i < m_length; ++i) {
    // Drops the marker and its successor: 41 10FFF2 42 43 becomes 41 43. A marker at the very end
    // is dropped alone, because the extra step just ends the loop.
    if (text[i] == 0x10FFF2 || text[i] == 0x10FFF3) {
      ++i;  // the marker and the code point it marks
      continue;
    }
    // `out` never passes i, so no unit is overwritten before it has been read.
    text[out++] = text[i];
  }
  text[out] = 0;
  m_length = out;
}
