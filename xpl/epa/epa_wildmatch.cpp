// xpl/epa/epa_wildmatch.cpp — wildcard matching over UTF-32.
#include "xpl/epa/epa_wildmatch.h"

#include <vector>

#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_edition.h"

namespace {
// The sanitize flag: a name that is not clean UTF-8 still matches, as its escaped form.
constexpr uint32_t kMatchFlags = kEpaUnicodeFlagSanitize;

size_t length32(const uint32_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// ---- Later revision: '*', '?', '#', '[...]' with a memo of failed positions ----------------
class ExtendedMatcher {
 public:
  ExtendedMatcher(const uint32_t* pattern, const uint32_t* text)
      : m_pattern(pattern), m_text(text), m_patternLength(length32(pattern)), m_textLength(length32(text)),
        m_failed((m_patternLength + 1) * (m_textLength + 1), false) {}

  bool match(size_t pi, size_t ti) {
    while (true) {
      if (m_failed[pi * (m_textLength + 1) + ti]) return false;
      if (pi == m_patternLength) return remember(pi, ti, ti == m_textLength);
      uint32_t p = m_pattern[pi];
      if (p == '*') {
        while (pi < m_patternLength && m_pattern[pi] == '*') ++pi;
        if (pi == m_patternLength) return true;
        for (size_t t = ti; t <= m_textLength; ++t)
          if (match(pi, t)) return true;
        return remember(pi, ti, false);
      }
      if (p == '#') {
        while (pi < m_patternLength && m_pattern[pi] == '#') ++pi;
        // A run that does not cross '\\': try every end up to the next backslash.
        size_t t = ti;
        while (true) {
          if (match(pi, t)) return true;
          if (t >= m_textLength || m_text[t] == '\\') break;
          ++t;
        }
        return remember(pi, ti, false);
      }
      if (ti == m_textLength) return remember(pi, ti, false);
      if (p == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (p == '[') {
        size_t next;
        if (!matchClass(pi, m_text[ti], &next)) return remember(pi, ti, false);
        pi = next;
        ++ti;
        continue;
      }
      if (p != m_text[ti]) return remember(pi, ti, false);
      ++pi;
      ++ti;
    }
  }

 private:
  bool remember(size_t pi, size_t ti, bool result) {
    if (!result) m_failed[pi * (m_textLength + 1) + ti] = true;
    return result;
  }

  // The class at m_pattern[pi] == '['; false when c is not a member or the class is unterminated.
  bool matchClass(size_t pi, uint32_t c, size_t* next) const {
    size_t i = pi + 1;
    bool negate = false;
    if (i < m_patternLength && m_pattern[i] == '^') {
      negate = true;
      ++i;
    }
    size_t first = i;
    bool member = false;
    while (true) {
      if (i >= m_patternLength) return false;  // unterminated: never matches
      uint32_t p = m_pattern[i];
      if (p == ']' && i != first) break;
      if (i + 2 < m_patternLength && m_pattern[i + 1] == '-' && m_pattern[i + 2] != ']') {
        if (c >= p && c <= m_pattern[i + 2]) member = true;
        i += 3;
        continue;
      }
      if (p == c) member = true;
      ++i;
    }
    *next = i + 1;
    return member != negate;
  }

  const uint32_t* m_pattern;
  const uint32_t* m_text;
  size_t m_patternLength;
  size_t m_textLength;
  std::vector<bool> m_failed;  //!< (pattern, text) positions known not to match
};
}  // namespace

bool EPA_WildMatchUtf32(const uint32_t* upper, const uint32_t* lower, const uint32_t* text) {
  // Greedy with one backtrack point: the last '*' seen and the text position it covers to. This
  // accepts exactly what trying every position after a '*' recursively accepts.
  size_t pi = 0, ti = 0;
  size_t starPattern = SIZE_MAX, starText = 0;
  while (true) {
    uint32_t p = upper[pi];
    if (p == '*') {
      // Fold the run of '*' and '?': each '?' takes one character.
      while (upper[pi] == '*' || upper[pi] == '?') {
        if (upper[pi] == '?') {
          if (text[ti] == 0) return false;
          ++ti;
        }
        ++pi;
      }
      if (upper[pi] == 0) return true;
      starPattern = pi;
      starText = ti;
      continue;
    }
    if (text[ti] != 0 && p != 0 && (p == '?' || text[ti] == p || text[ti] == lower[pi])) {
      ++pi;
      ++ti;
      continue;
    }
    if (p == 0 && text[ti] == 0) return true;
    if (starPattern == SIZE_MAX || text[starText] == 0) return false;
    // Let the last '*' cover one more character and retry from there.
    ++starText;
    pi = starPattern;
    ti = starText;
  }
}

bool EPA_WildMatchExtended(const uint32_t* pattern, const uint32_t* text) {
  ExtendedMatcher matcher(pattern, text);
  return matcher.match(0, 0);
}

bool EPA_WildMatch(const char* pattern, const char* text) {
  if (XPK_IsServer()) {
    EPA_Unicode upper(kMatchFlags), lower(kMatchFlags), subject(kMatchFlags);
    // UTF-32 first: that is where a text that is not clean UTF-8 is sanitized.
    upper.setUtf8(pattern);
    upper.getUtf32();
    lower = upper;
    upper.toUpper();
    lower.toLower();
    subject.setUtf8(text);
    const uint32_t* u = upper.getUtf32();
    const uint32_t* l = lower.getUtf32();
    if (upper.length() != lower.length()) return false;
    return EPA_WildMatchUtf32(u, l, subject.getUtf32());
  }
  EPA_Unicode p(kMatchFlags), t(kMatchFlags);
  p.setUtf8(pattern);
  p.getUtf32();
  p.toUpper();
  p.decodePrivateUse('*', '?');
  t.setUtf8(text);
  t.getUtf32();
  t.toUpper();
  t.decodePrivateUse('*', '?');
  return EPA_WildMatchExtended(p.getUtf32(), t.getUtf32());
}
