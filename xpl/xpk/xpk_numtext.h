// xpl/xpk/xpk_numtext.h — numbers to text and back.
// Every formatter takes the size of its buffer and never writes past it.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t kXpkDoubleChars = 32;   //!< buffer of XPK_FormatDouble
inline constexpr size_t kXpkInt64Chars = 24;    //!< room for any 64-bit decimal text

//! Formats into `buffer` (at most size - 1 characters and a terminator); the length the whole
//! text needed, or -1 for a bad format.
int XPK_Sprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

//! Optional "-", leading "0"s skipped, decimal digits up to the first other character; wraps
//! without an overflow check; no digits give 0. Null reads as 0.
int32_t XPK_ParseInt32(const char* text);
int64_t XPK_ParseInt64(const char* text);

//! The script text of a float: "%.17f" when that text reads back to the same value, with ".0"
//! appended when there is neither "." nor "e"; otherwise (too long for 31 characters, or digits
//! lost, as for 1e-18) the shortest exponent form that reads back ("1e20", "1.234e-16"). The
//! infinities are "1e9999" and "-1e9999", NaN is "nan"; the literal reader reads all of them back.
void XPK_FormatDouble(double value, char (&buffer)[kXpkDoubleChars]);

//! Fixed-point text with `decimals` digits after the point (clamped to 0..340).
void XPK_FormatFixed(int decimals, char* buffer, size_t size, double value);

//! Decimal text; the smallest value of each width included.
void XPK_FormatInt64(char* buffer, size_t size, int64_t value);
void XPK_FormatInt32(char* buffer, size_t size, int32_t value);
