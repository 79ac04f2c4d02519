// xpl/axo/object/axo_text_internal.cpp — the object model's text helpers.
#include "xpl/axo/object/axo_text_internal.h"

#include <cstdint>
#include <cstring>

#include "xpl/epa/epa_wildmatch.h"
#include "xpl/platform/plat_text.h"

namespace {
// The one strict decoder; `emit` receives each code point.
template <typename Emit>
bool axoDecodeUtf8(std::string_view text, Emit emit) {
  // Each code point goes to `emit` as soon as its own bytes pass, so a false return can follow a
  // partly delivered text; callers must not use that output as the whole.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      emit(static_cast<char32_t>(b));
      ++p;
      continue;
    }
    int extra;
    char32_t c;
    char32_t minimum;
    if ((b & 0xe0) == 0xc0) {
      // The lead byte gives the count of following bytes, its own payload bits and the smallest
      // value that length may carry. C3 A9: c starts as 3, then (3 << 6) | 0x29 = 0xE9.
      extra = 1, c = b & 0x1f, minimum = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2, c = b & 0x0f, minimum = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3, c = b & 0x07, minimum = 0x10000;
    } else {
      // A continuation byte (80 to BF) with no lead before it, or F8 to FF.
      return false;
    }
    // `end - p` counts the lead byte too, so a three-byte character with two bytes left (2 <= 2)
    // is refused before p[2] would be read past the text.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3f);
    }
    // `minimum` refuses overlong forms: C0 80 decodes to 0, below 0x80.
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    emit(c);
    p += extra + 1;
  }
  return true;
}
}  // namespace

bool AXO_Utf8ToUtf32(std::string_view text, std::u32string& out) {
  out.clear();
  // A code point takes at least one byte, so the byte count is enough room for the whole result.
  out.reserve(text.size());
  return axoDecodeUtf8(text, [&](char32_t c) { out.push_back(c); });
}

bool AXO_Utf8Count(std::string_view text, size_t& count) {
  // A run of ASCII is one code point a byte: counted eight bytes a step up to the first other
  // byte, where the decoder takes over (an ASCII byte always starts a character).
  size_t n = 0;
  while (text.size() - n >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + n, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    n += 8;
  }
  // The start offset is taken before decoding begins, so the lambda can go on counting in `n`.
  // Eight ASCII bytes and C3 A9: n is 8 after the loop and 9 at the end.
  const bool ok = axoDecodeUtf8(text.substr(n), [&](char32_t) { ++n; });
  count = n;
  return ok;
}

bool AXO_Utf8ToUtf32Into(std::string_view text, char32_t* out) {
  // Writes no terminator and checks no bound.
  return axoDecodeUtf8(text, [&](char32_t c) { *out++ = c; });
}

// U+20AC takes the third branch: E2, 82, AC.
void AXO_AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string AXO_Utf32ToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AXO_AppendUtf8(out, c);
  return out;
}

char32_t AXO_ToUpperCodePoint(char32_t c) { return static_cast<char32_t>(plat::upperCase(c)); }

char32_t AXO_ToLowerCodePoint(char32_t c) { return static_cast<char32_t>(plat::lowerCase(c)); }

namespace {
bool axoIsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
char axoLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

int AXO_CompareLocale(std::string_view a, std::string_view b, bool ignoreCase) {
  if (axoIsAscii(a) && axoIsAscii(b)) {
    // One code point a byte (most keys and names): the same order without converting them.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    int caseOrder = 0;
    for (size_t i = 0; i < n; ++i) {
      const char fa = axoLowerAscii(a[i]), fb = axoLowerAscii(b[i]);
      if (fa != fb) return static_cast<unsigned char>(fa) < static_cast<unsigned char>(fb) ? -1 : 1;
      // Only the first case difference is kept: "aB" against "Ab" gives -1 from the first letter,
      // and the second does not change it.
      if (caseOrder == 0 && a[i] != b[i]) caseOrder = a[i] == fa ? -1 : 1;
    }
    // Length outranks case: "A" against "ab" is -1, although the upper-case A alone would have
    // sorted later.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return ignoreCase ? 0 : caseOrder;
  }
  std::u32string ua, ub;
  if (!AXO_Utf8ToUtf32(a, ua) || !AXO_Utf8ToUtf32(b, ub)) {
    // One invalid side is enough to compare both as bytes; `ignoreCase` has no effect here.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  size_t n = ua.size() < ub.size() ? ua.size() : ub.size();
  int caseOrder = 0;  // first case difference: lower case sorts first
  for (size_t i = 0; i < n; ++i) {
    char32_t fa = AXO_ToLowerCodePoint(ua[i]);
    char32_t fb = AXO_ToLowerCodePoint(ub[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (caseOrder == 0 && ua[i] != ub[i]) caseOrder = ua[i] == fa ? -1 : 1;
  }
  if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
  return ignoreCase ? 0 : caseOrder;
}

bool AXO_WildMatchUtf32(std::u32string_view text, std::u32string_view upper, std::u32string_view lower) {
  // The matcher reads zero-terminated texts.
  std::basic_string<uint32_t> t(text.begin(), text.end()), u(upper.begin(), upper.end()), l(lower.begin(), lower.end());
  // The matcher takes the upper pattern, the lower pattern, then the text, unlike this function's
  // own order.
  return EPA_WildMatchUtf32(u.c_str(), l.c_str(), t.c_str());
}
