// xpl/axo/object/axo_text_internal.h — the object model's text helpers.
//
// Strict UTF-8 <-> UTF-32 for the strings' code-point cache (a string with invalid UTF-8 must
// raise, not be repaired), case mapping per code point in the user's locale (plat_text), the
// server's wildcard matcher (EPA_WildMatchUtf32), and the comparison the strings sort and
// compare by: case-folded code points, lower case before upper case at the first difference.
#pragma once
#ifndef QV_AXO_INTERNAL
#error "axo_text_internal.h is internal to xpl/axo"
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

//! Strict UTF-8 to UTF-32 (no overlong forms, surrogates or values above U+10FFFF); false on
//! invalid input.
bool AXO_Utf8ToUtf32(std::string_view text, std::u32string& out);
//! The number of code points of `text` by the same rules, without building a copy.
bool AXO_Utf8Count(std::string_view text, size_t& count);
//! Decodes into `out`, which has room for every code point (AXO_Utf8Count).
bool AXO_Utf8ToUtf32Into(std::string_view text, char32_t* out);
//! Appends one code point as UTF-8.
void AXO_AppendUtf8(std::string& out, char32_t codePoint);
std::string AXO_Utf32ToUtf8(std::u32string_view text);

char32_t AXO_ToUpperCodePoint(char32_t c);
char32_t AXO_ToLowerCodePoint(char32_t c);

//! -1, 0 or 1. Invalid UTF-8 falls back to byte order.
int AXO_CompareLocale(std::string_view a, std::string_view b, bool ignoreCase);

//! Whole-text wildcard match: '*' any run, '?' one code point, other pattern code points match
//! their upper- or lower-case forms (the two patterns given in both cases, same length).
bool AXO_WildMatchUtf32(std::u32string_view text, std::u32string_view upperPattern,
                        std::u32string_view lowerPattern);

//! Into a new string's block: a few bytes are moved in line (words that may overlap each other,
//! never past the source), more through the library.
[[gnu::always_inline]] inline void AXO_CopyText(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t first, last;
    std::memcpy(&first, from, 8);
    std::memcpy(&last, from + n - 8, 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + n - 8, &last, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, from, 4);
    std::memcpy(&last, from + n - 4, 4);
    std::memcpy(to, &first, 4);
    std::memcpy(to + n - 4, &last, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}
