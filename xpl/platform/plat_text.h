// xpl/platform/plat_text.h — code pages, case mapping and collation of the user's locale.
//
// Windows mapping: the process code page (CP_ACP) is UTF-8 (65001); MultiByteToWideChar and
// WideCharToMultiByte for any other code page go through iconv between that code page and UTF-8;
// LCMapString's case mapping is towupper_l / towlower_l per code point and CompareString is
// wcscoll_l (wchar_t is UTF-32 here), both in the user's locale taken from LC_ALL / LC_CTYPE /
// LANG. A user locale that is missing or not UTF-8 is replaced by C.UTF-8, so case mapping
// always knows every code point.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr uint32_t kCodePageAnsi = 0;     //!< CP_ACP: the process code page
inline constexpr uint32_t kCodePageOem = 1;      //!< CP_OEMCP: also the process code page here
inline constexpr uint32_t kCodePageUtf8 = 65001;

//! The process code page: always UTF-8.
inline uint32_t processCodePage() { return kCodePageUtf8; }

//! True when `codePage` stands for UTF-8 (CP_ACP, CP_OEMCP or 65001).
inline bool isUtf8CodePage(uint32_t codePage) {
  return codePage == kCodePageAnsi || codePage == kCodePageOem || codePage == kCodePageUtf8;
}

//! The iconv name of a Windows code page ("CP1252", "ISO-8859-1", ...), or null when unknown.
const char* codePageCharset(uint32_t codePage);

//! Converts `n` bytes in `codePage` to UTF-8 into `out`. False (errno set: EINVAL for an unknown
//! code page, EILSEQ for bytes the code page does not define) leaves `out` unspecified.
bool codePageToUtf8(uint32_t codePage, const char* text, size_t n, std::string& out);

//! Converts `n` bytes of UTF-8 into `codePage`; characters the code page lacks become '?'.
//! False (errno set) for an unknown code page.
bool utf8ToCodePage(uint32_t codePage, const char* text, size_t n, std::string& out);

//! The upper- and lower-case forms of a code point in the user's locale (itself when none).
uint32_t upperCase(uint32_t codePoint);
uint32_t lowerCase(uint32_t codePoint);

//! Compares two zero-terminated UTF-32 texts by the user's locale: -1, 0 or 1. Without
//! `caseSensitive` both are compared in lower case.
int compareText(const uint32_t* a, const uint32_t* b, bool caseSensitive);

//! The name of the locale the case mapping and comparison use ("C.UTF-8" when the user's is unusable).
std::string userLocaleName();

}  // namespace plat
