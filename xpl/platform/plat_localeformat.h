// xpl/platform/plat_localeformat.h — the locale forms of numbers, money, dates and times.
//
// Windows mapping: GetNumberFormatW, GetCurrencyFormatW, GetDateFormatW and GetTimeFormatW with
// the locale's own settings. A Windows language identifier (LCID, low 16 bits) maps to a glibc
// locale name; 0 means the user's default locale from LC_ALL / LC_* / LANG (C.UTF-8 when that is
// missing). The settings come from newlocale + nl_langinfo_l; money goes through strfmon_l.
// glibc keeps no count of number decimals (LOCALE_IDIGITS), so the number form uses 2, which is
// the Windows value for every locale of the table.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

//! The glibc locale name ("de_DE.UTF-8") of a language identifier, or null when unknown.
const char* lcidLocaleName(uint32_t lcid);

//! `plainNumber` ("-1234.56789012", '.' decimal point) in the locale's number form: grouped
//! integer part, the locale's decimal separator, 2 decimals rounded half away from zero. False
//! for text that is not a plain number or a locale that cannot be loaded.
bool formatNumber(uint32_t lcid, const std::string& plainNumber, std::string& out);
//! The locale's decimal separator ("." when unknown).
std::string decimalSeparator(uint32_t lcid);
//! `value` in the locale's currency form (symbol, separators, sign position).
bool formatCurrency(uint32_t lcid, double value, std::string& out);
//! The local date of `seconds` since 1970: the locale's short date, or with `longForm` the
//! weekday name followed by it. False when the time cannot be converted.
bool formatDate(uint32_t lcid, int64_t seconds, bool longForm, std::string& out);
//! The local time of day of `seconds` in the locale's time form.
bool formatTime(uint32_t lcid, int64_t seconds, std::string& out);

}  // namespace plat
