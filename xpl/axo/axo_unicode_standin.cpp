// xpl/axo/axo_unicode_standin.cpp — interim text helpers (see the header: to be replaced by
// EPA_Unicode).
#include "xpl/axo/axo_unicode_standin.h"

#include <cstdint>

// Converts text between UTF-8 and UTF-32 and builds caseless comparison and wildcard matching on
// single code points. The decoder is strict and returns false at the first malformed sequence,
// leaving in the output what it had decoded so far. The case functions map one code point to one,
// covering ASCII, Latin-1, Latin Extended-A and the basic Greek and Cyrillic letters, and return
// others unchanged. The functions share no state.
bool AXO_Utf8ToUtf32(std::string_view text, std::u32string& out) {
  out.clear();
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    int extra;
    char32_t c;
    char32_t minimum;
    if ((b & 0xe0) == 0xc0) {
      extra = 1, c = b & 0x1f, minimum = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2, c = b & 0x0f, minimum = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3, c = b & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes, checked before p[i] is read. With E2 82 at the end of
    // the text, extra is 2 and 2 bytes are left, so it fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3f);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xd800, a
    // surrogate, and is refused too.
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    out.push_back(c);
    p += extra + 1;
  }
  return true;
}

void AXO_AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    // For 0x20ac the three bytes are E2, 82 and AC.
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

char32_t AXO_ToUpperCodePoint(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if ((c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 32;
  if (c == 0xff) return 0x178;
  if (c >= 0x100 && c <= 0x17f) {
    // Latin Extended-A alternates upper/lower, with the 0x139-0x148 and 0x179-0x17e runs offset.
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    // These have no partner next to them in the block, so the parity rule would turn them into
    // another letter.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f) return c;
    // In the shifted runs capitals are odd, so 0x13a gives 0x139; elsewhere they are even, and
    // 0x101 gives 0x100.
    if (shifted) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2) return c - 32;
  // Final sigma shares its capital with 0x3c3, and subtracting 32 would give the unassigned 0x3a2.
  // Lowering 0x3a3 gives 0x3c3, so this letter does not survive a round trip.
  if (c == 0x3c2) return 0x3a3;
  if (c >= 0x430 && c <= 0x44f) return c - 32;
  if (c >= 0x450 && c <= 0x45f) return c - 80;
  return c;
}

char32_t AXO_ToLowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;
  if (c == 0x178) return 0xff;
  if (c >= 0x100 && c <= 0x17f) {
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f) return c;
    if (shifted) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  return c;
}

int AXO_CompareLocale(std::string_view a, std::string_view b, bool ignoreCase) {
  std::u32string ua, ub;
  if (!AXO_Utf8ToUtf32(a, ua) || !AXO_Utf8ToUtf32(b, ub)) {
    // Malformed text on either side falls back to byte order, where ignoreCase has no effect.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  size_t n = ua.size() < ub.size() ? ua.size() : ub.size();
  int caseOrder = 0;  // first case difference: lower case sorts first
  for (size_t i = 0; i < n; ++i) {
    char32_t fa = AXO_ToLowerCodePoint(ua[i]);
    char32_t fb = AXO_ToLowerCodePoint(ub[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
    // Only remembered here, since a later letter or the length outranks case: "Ab" sorts before
    // "abc", but "ab" before "Ab".
    if (caseOrder == 0 && ua[i] != ub[i]) caseOrder = ua[i] == fa ? -1 : 1;
  }
  if (ua.size() != ub.size()) return ua.size() < ub.size() ? -1 : 1;
  return ignoreCase ? 0 : caseOrder;
}

// Both pattern forms must have the same length and line up, because p indexes both; text may be in
// either case.
bool AXO_WildMatchUtf32(std::u32string_view text, std::u32string_view upper, std::u32string_view lower) {
  // Iterative matcher with one back-tracking point per '*': linear in practice, never recursive.
  size_t t = 0, p = 0;
  size_t starP = std::u32string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < upper.size() && upper[p] == U'*') {
      starP = p++;
      starT = t;
      continue;
    }
    if (p < upper.size() && (upper[p] == U'?' || text[t] == upper[p] || text[t] == lower[p])) {
      ++t;
      ++p;
      continue;
    }
    if (starP == std::u32string_view::npos) return false;
    // The last star takes one more character and matching resumes behind it. For "aab" against
    // "*ab", the first try fails at the second a, and the retry from there succeeds.
    p = starP + 1;
    t = ++starT;
  }
  while (p < upper.size() && upper[p] == U'*') ++p;
  return p == upper.size();
}
