// xpl/epa/epa_unicode_convert.cpp — the six converters and the file-name byte mapping.
#include "xpl/epa/epa_unicode.h"

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Converts text between UTF-8, UTF-16 and UTF-32 and maps file-name bytes to text and back. The
// helpers in the namespace read one character or write its UTF-8 form; the public loops decide
// what to do with surrogates, check the room and move the cursors. Each loop works on local copies
// of the cursors, checks the room before it writes a character, and stores both copies back on the
// way out whatever the result. A caller can therefore enlarge the target, or supply more source,
// and go on from the same cursors. No state is kept between calls.
constexpr uint32_t kReplacement = '?';
constexpr uint32_t kSurrogateFirst = 0xD800, kSurrogateLast = 0xDFFF;
constexpr uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;
constexpr uint32_t kEscapeFirst = 0xDC80, kEscapeLast = 0xDCFF;

// Continuation bytes after each lead byte: 0x00-0xBF none, then 1, 2, 3, 4, 5.
inline int trailingBytes(unsigned char lead) {
  // A stray continuation byte (0x80-0xBF) answers 0 here as well and is turned down later by the
  // legality test. Leads from 0xF8 up answer 4 or 5, giving lengths of 5 and 6 that
  // EPA_IsLegalUtf8 refuses.
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// Indexed by the number of trailing bytes. readUtf8 adds up whole bytes without masking off their
// marker bits, and one subtraction removes all the markers at once: C3 A9 gives (0xC3 << 6) + 0xA9
// = 0x3169, less 0x3080 is U+00E9.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};

inline bool isSurrogate(uint32_t c) { return c >= kSurrogateFirst && c <= kSurrogateLast; }

// Reads one UTF-8 character: result code, the code point in *out and the bytes used in *used.
inline int readUtf8(const unsigned char* s, const unsigned char* end, uint32_t* out, int* used) {
  int extra = trailingBytes(*s);
  // Must come before the legality test, which reads all extra + 1 bytes and knows nothing of the
  // end. A sequence cut off by the end is thus reported as exhausted even if the bytes present are
  // already wrong.
  if (extra >= end - s) return kEpaConvSourceExhausted;
  if (!EPA_IsLegalUtf8(s, extra + 1)) return kEpaConvIllegal;
  uint32_t c = 0;
  for (int i = 0; i <= extra; ++i) c = (c << 6) + s[i];
  *out = c - kOffsets[extra];
  *used = extra + 1;
  return kEpaConvOk;
}

// Bytes of the UTF-8 form the converters write: 1, 2, 3, 4, or 1 ('?') at and above 0x200000.
inline int utf8Length(uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c < 0x200000) return 4;
  return 1;
}

// Does not check the room: the caller compares n with what is left first. n has to match the
// value, as utf8Length gives it; U+20AC with n = 3 becomes E2 82 AC.
inline void writeUtf8(char*& d, uint32_t c, int n) {
  auto* p = reinterpret_cast<unsigned char*>(d);
  switch (n) {
    // Values from 0x200000 up also arrive with n = 1, so they must become '?' here instead of
    // being cut to their low byte.
    case 1: p[0] = static_cast<unsigned char>(c < 0x200000 ? c : kReplacement); break;
    case 2:
      p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      break;
    case 3:
      p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      break;
    default:
      p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      break;
  }
  d += n;
}

// Reads one UTF-16 character. Lenient: unpaired surrogates pass as their own value.
inline int readUtf16(const char16_t* s, const char16_t* end, bool lenient, uint32_t* out, int* used) {
  uint32_t c = *s;
  if (c >= kHighFirst && c <= kHighLast) {
    // Applies in lenient mode too: a high surrogate in last place may have its partner in the next
    // piece of source, so it is not passed on alone.
    if (s + 1 >= end) return kEpaConvSourceExhausted;
    uint32_t low = s[1];
    // Ten bits come from each half: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = U+1F600.
    if (low >= kLowFirst && low <= kLowLast) {
      *out = ((c - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
      *used = 2;
      return kEpaConvOk;
    }
    // In lenient mode the high surrogate goes out alone with one unit used, and the unit after it
    // is read afresh as a character of its own.
    if (!lenient) return kEpaConvIllegal;
  } else if (c >= kLowFirst && c <= kLowLast && !lenient) {
    return kEpaConvIllegal;
  }
  *out = c;
  *used = 1;
  return kEpaConvOk;
}

// One clean UTF-8 character for file names: legal and not an encoded surrogate.
inline bool readCleanUtf8(const unsigned char* s, const unsigned char* end, uint32_t* out, int* used) {
  // ASCII is accepted before anything else, so a byte for which this answers false is at least
  // 0x80. The callers rely on that to keep 0xDC00 + byte within U+DC80..U+DCFF.
  if (*s < 0x80) {
    *out = *s;
    *used = 1;
    return true;
  }
  // A truncated sequence counts as not clean, since a file name has no later piece. On false, *out
  // and *used may already be set from an encoded surrogate, so callers must overwrite both.
  return readUtf8(s, end, out, used) == kEpaConvOk && !isSurrogate(*out);
}
}  // namespace

// Works from the last byte back to the lead, each case falling through to the next shorter one.
// The caller guarantees that `length` bytes can be read and that the length belongs to the lead
// byte.
bool EPA_IsLegalUtf8(const unsigned char* bytes, int length) {
  if (length > 4 || length < 1) return false;
  unsigned char a;
  const unsigned char* p = bytes + length;
  switch (length) {
    case 4:
      if ((a = *--p) < 0x80 || a > 0xBF) return false;
      [[fallthrough]];
    case 3:
      if ((a = *--p) < 0x80 || a > 0xBF) return false;
      [[fallthrough]];
    case 2:
      if ((a = *--p) > 0xBF) return false;
      // The lead narrows the range of the second byte. After E0 a value below A0, and after F0 one
      // below 90, would be an overlong form: E0 80 AF would spell '/' in three bytes.
      switch (*bytes) {
        case 0xE0: if (a < 0xA0) return false; break;
        case 0xF0: if (a < 0x90) return false; break;
        case 0xF4: if (a > 0x8F) return false; break;
        default: if (a < 0x80) return false; break;
      }
      [[fallthrough]];
    case 1:
      // Refuses continuation bytes as leads, and also C0 and C1, which could only start overlong
      // forms of ASCII.
      if (*bytes >= 0x80 && *bytes < 0xC2) return false;
      break;
  }
  return *bytes <= 0xF4;
}

int EPA_Utf8ToUtf16(const char*& src, const char* srcEnd, char16_t*& dst, char16_t* dstEnd, bool lenient) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* end = reinterpret_cast<const unsigned char*>(srcEnd);
  char16_t* d = dst;
  int rc = kEpaConvOk;
  while (s < end) {
    // ASCII runs are the common case of file names.
    if (*s < 0x80) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = *s++;
      continue;
    }
    uint32_t c;
    int used;
    if ((rc = readUtf8(s, end, &c, &used)) != kEpaConvOk) break;
    // An encoded surrogate passes the legality test, so it has to be caught here; otherwise it
    // would end up as an unpaired unit in the UTF-16 text.
    if (isSurrogate(c)) {
      if (!lenient) { rc = kEpaConvIllegal; break; }
      c = kReplacement;
    }
    if (c > 0xFFFF) {
      if (dstEnd - d < 2) { rc = kEpaConvTargetExhausted; break; }
      // The 20 bits left are split in two: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give
      // D83D and lower ten 0x200 give DE00. Room for both units was checked first, so a pair is
      // never cut in half.
      c -= 0x10000;
      *d++ = static_cast<char16_t>(kHighFirst + (c >> 10));
      *d++ = static_cast<char16_t>(kLowFirst + (c & 0x3FF));
    } else {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char16_t>(c);
    }
    s += used;
  }
  src = reinterpret_cast<const char*>(s);
  dst = d;
  return rc;
}

int EPA_Utf8ToUtf32(const char*& src, const char* srcEnd, uint32_t*& dst, uint32_t* dstEnd, bool lenient) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* end = reinterpret_cast<const unsigned char*>(srcEnd);
  uint32_t* d = dst;
  int rc = kEpaConvOk;
  while (s < end) {
    // Each character takes exactly one unit, so the room is checked before decoding. With a full
    // target the answer is target exhausted even if the next bytes are illegal.
    if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
    if (*s < 0x80) {
      *d++ = *s++;
      continue;
    }
    uint32_t c;
    int used;
    if ((rc = readUtf8(s, end, &c, &used)) != kEpaConvOk) break;
    if (isSurrogate(c)) {
      if (!lenient) { rc = kEpaConvIllegal; break; }
      c = kReplacement;
    }
    *d++ = c;
    s += used;
  }
  src = reinterpret_cast<const char*>(s);
  dst = d;
  return rc;
}

int EPA_Utf16ToUtf8(const char16_t*& src, const char16_t* srcEnd, char*& dst, char* dstEnd, bool lenient) {
  const char16_t* s = src;
  char* d = dst;
  int rc = kEpaConvOk;
  while (s < srcEnd) {
    if (*s < 0x80) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char>(*s++);
      continue;
    }
    uint32_t c;
    int used;
    // In lenient mode an unpaired surrogate is written in its three-byte form, not as '?': DC80
    // becomes ED B2 80.
    if ((rc = readUtf16(s, srcEnd, lenient, &c, &used)) != kEpaConvOk) break;
    int n = utf8Length(c);
    if (dstEnd - d < n) { rc = kEpaConvTargetExhausted; break; }
    writeUtf8(d, c, n);
    s += used;
  }
  src = s;
  dst = d;
  return rc;
}

int EPA_Utf16ToUtf32(const char16_t*& src, const char16_t* srcEnd, uint32_t*& dst, uint32_t* dstEnd, bool lenient) {
  const char16_t* s = src;
  uint32_t* d = dst;
  int rc = kEpaConvOk;
  while (s < srcEnd) {
    if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
    uint32_t c;
    int used;
    if ((rc = readUtf16(s, srcEnd, lenient, &c, &used)) != kEpaConvOk) break;
    *d++ = c;
    s += used;
  }
  src = s;
  dst = d;
  return rc;
}

int EPA_Utf32ToUtf8(const uint32_t*& src, const uint32_t* srcEnd, char*& dst, char* dstEnd, bool lenient) {
  const uint32_t* s = src;
  char* d = dst;
  int rc = kEpaConvOk;
  for (; s < srcEnd; ++s) {
    uint32_t c = *s;
    // Lenient mode keeps the surrogate's value and writes three bytes, whereas EPA_Utf32ToUtf16
    // puts '?' in its place.
    if (isSurrogate(c) && !lenient) { rc = kEpaConvIllegal; break; }
    int n = utf8Length(c);
    if (dstEnd - d < n) { rc = kEpaConvTargetExhausted; break; }
    writeUtf8(d, c, n);
  }
  src = s;
  dst = d;
  return rc;
}

int EPA_Utf32ToUtf16(const uint32_t*& src, const uint32_t* srcEnd, char16_t*& dst, char16_t* dstEnd, bool lenient) {
  const uint32_t* s = src;
  char16_t* d = dst;
  int rc = kEpaConvOk;
  bool skipped = false;
  for (; s < srcEnd; ++s) {
    uint32_t c = *s;
    if (c <= 0xFFFF) {
      if (isSurrogate(c)) {
        if (!lenient) { rc = kEpaConvIllegal; break; }
        c = kReplacement;
      }
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char16_t>(c);
    } else if (c <= 0x10FFFF) {
      if (dstEnd - d < 2) { rc = kEpaConvTargetExhausted; break; }
      c -= 0x10000;
      *d++ = static_cast<char16_t>(kHighFirst + (c >> 10));
      *d++ = static_cast<char16_t>(kLowFirst + (c & 0x3FF));
    } else if (lenient) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char16_t>(kReplacement);
    } else {
      skipped = true;  // strict: dropped, reported once the rest is converted
    }
  }
  src = s;
  dst = d;
  // A stop inside the loop keeps its own code; the skipped values are reported only when the whole
  // source was consumed.
  if (rc == kEpaConvOk && skipped) rc = kEpaConvIllegal;
  return rc;
}

void EPA_EncodeUtf8Char(char* buffer, uint32_t codePoint) {
  uint32_t units[2] = {codePoint, 0};
  const uint32_t* s = units;
  char* d = buffer;
  // Both units are converted, so the second one supplies the terminating zero byte. At most 4 + 1
  // bytes are written, well within the 8.
  if (EPA_Utf32ToUtf8(s, units + 2, d, buffer + 8, false) != kEpaConvOk) {
    buffer[0] = 0;
    throw XPK_Exception("epa_unicode", __LINE__, "UnicodeError", "",
                        XPK_EditionText("Illegal Unicode 1", "Illegal Unicode"));
  }
}

// ---- File names ------------------------------------------------------------------------------

int EPA_FileNameToUtf16(const char*& src, const char* srcEnd, char16_t*& dst, char16_t* dstEnd) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* end = reinterpret_cast<const unsigned char*>(srcEnd);
  char16_t* d = dst;
  int rc = kEpaConvOk;
  while (s < end) {
    uint32_t c;
    int used;
    if (!readCleanUtf8(s, end, &c, &used)) {
      // Only this one byte is escaped and reading resumes at the next. The name bytes ED B2 80, an
      // encoded surrogate, thus become DCED DCB2 DC80 and cannot be confused with the escape of a
      // single byte 80.
      c = 0xDC00 + *s;
      used = 1;
    }
    if (c > 0xFFFF) {
      // A name of n bytes needs at most n units: an escaped byte takes one, and a pair stands for
      // four bytes.
      if (dstEnd - d < 2) { rc = kEpaConvTargetExhausted; break; }
      c -= 0x10000;
      *d++ = static_cast<char16_t>(kHighFirst + (c >> 10));
      *d++ = static_cast<char16_t>(kLowFirst + (c & 0x3FF));
    } else {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char16_t>(c);
    }
    s += used;
  }
  src = reinterpret_cast<const char*>(s);
  dst = d;
  return rc;
}

int EPA_Utf16ToFileName(const char16_t*& src, const char16_t* srcEnd, char*& dst, char* dstEnd) {
  const char16_t* s = src;
  char* d = dst;
  int rc = kEpaConvOk;
  while (s < srcEnd) {
    uint32_t c;
    int used;
    // Read leniently so that escapes, which are lone low surrogates, come through as values.
    // EPA_FileNameToUtf16 writes no high surrogate without its partner, so none of its escapes can
    // be taken for the second half of a pair.
    if ((rc = readUtf16(s, srcEnd, true, &c, &used)) != kEpaConvOk) break;
    if (c >= kEscapeFirst && c <= kEscapeLast) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char>(c - 0xDC00);
    } else if (isSurrogate(c)) {
      rc = kEpaConvIllegal;
      break;
    } else {
      int n = utf8Length(c);
      if (dstEnd - d < n) { rc = kEpaConvTargetExhausted; break; }
      writeUtf8(d, c, n);
    }
    s += used;
  }
  src = s;
  dst = d;
  return rc;
}

int EPA_FileNameToUtf8(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* end = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = dst;
  int rc = kEpaConvOk;
  while (s < end) {
    // Runs of ASCII, most of most names, are copied as they are.
    if (*s < 0x80) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char>(*s++);
      continue;
    }
    uint32_t c;
    int used;
    if (readCleanUtf8(s, end, &c, &used)) {
      if (dstEnd - d < used) { rc = kEpaConvTargetExhausted; break; }
      for (int i = 0; i < used; ++i) *d++ = static_cast<char>(s[i]);
    } else {
      // One undecodable byte grows to three, FF becoming ED B3 BF, so a target of three times the
      // name's length is enough for any name.
      if (dstEnd - d < 3) { rc = kEpaConvTargetExhausted; break; }
      writeUtf8(d, 0xDC00u + *s, 3);
      used = 1;
    }
    s += used;
  }
  src = reinterpret_cast<const char*>(s);
  dst = d;
  return rc;
}

int EPA_Utf8ToFileName(const char*& src, const char* srcEnd, char*& dst, char* dstEnd) {
  auto* s = reinterpret_cast<const unsigned char*>(src);
  auto* end = reinterpret_cast<const unsigned char*>(srcEnd);
  char* d = dst;
  int rc = kEpaConvOk;
  while (s < end) {
    uint32_t c = *s;
    int used = 1;
    // The input here is text, not raw name bytes, so malformed UTF-8 stops the conversion instead
    // of being escaped.
    if (c >= 0x80 && (rc = readUtf8(s, end, &c, &used)) != kEpaConvOk) break;
    // Three bytes are consumed and one is written: ED B2 80 gives back the byte 80. This test must
    // precede the general surrogate test, whose range includes the escapes.
    if (c >= kEscapeFirst && c <= kEscapeLast) {
      if (d >= dstEnd) { rc = kEpaConvTargetExhausted; break; }
      *d++ = static_cast<char>(c - 0xDC00);
    } else if (isSurrogate(c)) {
      rc = kEpaConvIllegal;
      break;
    } else {
      if (dstEnd - d < used) { rc = kEpaConvTargetExhausted; break; }
      for (int i = 0; i < used; ++i) *d++ = static_cast<char>(s[i]);
    }
    s += used;
  }
  src = reinterpret_cast<const char*>(s);
  dst = d;
  return rc;
}
