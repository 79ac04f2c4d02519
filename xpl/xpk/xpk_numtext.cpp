// xpl/xpk/xpk_numtext.cpp — number text helpers.
#include "xpl/xpk/xpk_numtext.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
template <typename T, typename U>
T parseSigned(const char* text) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  while (*text == '0') ++text;
  U value = 0;  // unsigned: the wrap is defined
  while (*text >= '0' && *text <= '9') value = value * 10u + static_cast<U>(*text++ - '0');
  if (negative) value = U(0) - value;
  return static_cast<T>(value);
}

void copyBounded(char* buffer, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

template <typename U>
void formatUnsigned(char* buffer, size_t size, U magnitude, bool negative) {
  char tmp[kXpkInt64Chars];
  char* p = tmp + sizeof tmp;
  *--p = 0;
  do {
    *--p = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  copyBounded(buffer, size, p);
}

// Drops the '+' and the leading zeros of an exponent, in place.
void tidyExponent(char* text) {
  char* e = std::strchr(text, 'e');
  if (e == nullptr) return;
  char* out = e + 1;
  const char* in = e + 1;
  if (*in == '+') ++in;
  else if (*in == '-') *out++ = *in++;
  while (*in == '0' && in[1] != 0) ++in;
  std::memmove(out, in, std::strlen(in) + 1);
}
}  // namespace

int XPK_Sprintf(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (n < 0 && size > 0) buffer[0] = 0;
  return n;
}

int32_t XPK_ParseInt32(const char* text) { return parseSigned<int32_t, uint32_t>(text); }
int64_t XPK_ParseInt64(const char* text) { return parseSigned<int64_t, uint64_t>(text); }

void XPK_FormatDouble(double value, char (&buffer)[kXpkDoubleChars]) {
  // Texts that read back: a number too large for a double reads as infinity, and "nan" is a
  // word the literal reader knows.
  if (std::isnan(value)) {
    copyBounded(buffer, sizeof buffer, "nan");
    return;
  }
  if (std::isinf(value)) {
    copyBounded(buffer, sizeof buffer, value < 0 ? "-1e9999" : "1e9999");
    return;
  }
  int n = std::snprintf(buffer, sizeof buffer, "%.17f", value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer && std::strtod(buffer, nullptr) == value) {
    if (std::strchr(buffer, '.') == nullptr && static_cast<size_t>(n) + 2 < sizeof buffer) std::memcpy(buffer + n, ".0", 3);
    return;
  }
  // The fixed text is too long or drops digits (1e-18 would read back as 0): the shortest
  // exponent form that reads back to the same value.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  char* e = std::strchr(buffer, 'e');
  if (e != nullptr) {  // trailing zeros of the mantissa say nothing
    char* m = e;
    while (m > buffer && m[-1] == '0') --m;
    if (m > buffer && m[-1] == '.') --m;
    std::memmove(m, e, std::strlen(e) + 1);
  }
  tidyExponent(buffer);
}

void XPK_FormatFixed(int decimals, char* buffer, size_t size, double value) {
  if (size == 0) return;
  if (decimals == 2) {
    std::snprintf(buffer, size, "%.2f", value);
  } else if (decimals == 1) {
    std::snprintf(buffer, size, "%.1f", value);
  } else {
    if (decimals < 0) decimals = 0;
    if (decimals > 340) decimals = 340;
    char format[16];
    std::snprintf(format, sizeof format, "%%.%if", decimals);
    std::snprintf(buffer, size, format, value);
  }
}

void XPK_FormatInt64(char* buffer, size_t size, int64_t value) {
  uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  formatUnsigned(buffer, size, magnitude, value < 0);
}

void XPK_FormatInt32(char* buffer, size_t size, int32_t value) {
  uint32_t magnitude = value < 0 ? uint32_t(0) - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  formatUnsigned(buffer, size, magnitude, value < 0);
}
