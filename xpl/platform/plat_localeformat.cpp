// xpl/platform/plat_localeformat.cpp — locale forms through glibc locales.
#include "xpl/platform/plat_localeformat.h"

#include <langinfo.h>
#include <locale.h>
#include <monetary.h>
#include <time.h>

#include <cstring>
#include <climits>
#include <map>
#include <vector>
#include <mutex>

namespace plat {
namespace {

// Turns numbers, money, dates and times into text by handing a glibc locale handle to the C
// library's locale-taking calls. The public formatters first get that handle from one
// mutex-guarded cache, which finds the glibc name in the identifier table. Money, dates and times
// are then written by the library itself, while numbers are rounded and grouped here on their
// decimal text, so no binary floating point touches them. An identifier outside the table is
// formatted as C.UTF-8 instead of failing.
struct LcidName {
  uint16_t lcid;
  const char* name;
};
// The languages the products ship translations for, and their neighbours.
constexpr LcidName kLcids[] = {
    {0x0409, "en_US.UTF-8"}, {0x0809, "en_GB.UTF-8"}, {0x0c09, "en_AU.UTF-8"}, {0x1009, "en_CA.UTF-8"},
    {0x0407, "de_DE.UTF-8"}, {0x0807, "de_CH.UTF-8"}, {0x0c07, "de_AT.UTF-8"}, {0x040c, "fr_FR.UTF-8"},
    {0x080c, "fr_BE.UTF-8"}, {0x0c0c, "fr_CA.UTF-8"}, {0x100c, "fr_CH.UTF-8"}, {0x0410, "it_IT.UTF-8"},
    {0x0c0a, "es_ES.UTF-8"}, {0x080a, "es_MX.UTF-8"}, {0x0413, "nl_NL.UTF-8"}, {0x0813, "nl_BE.UTF-8"},
    {0x0416, "pt_BR.UTF-8"}, {0x0816, "pt_PT.UTF-8"}, {0x041d, "sv_SE.UTF-8"}, {0x0406, "da_DK.UTF-8"},
    {0x0414, "nb_NO.UTF-8"}, {0x040b, "fi_FI.UTF-8"}, {0x0415, "pl_PL.UTF-8"}, {0x0405, "cs_CZ.UTF-8"},
    {0x040e, "hu_HU.UTF-8"}, {0x0419, "ru_RU.UTF-8"}, {0x041f, "tr_TR.UTF-8"}, {0x0408, "el_GR.UTF-8"},
    {0x0411, "ja_JP.UTF-8"}, {0x0412, "ko_KR.UTF-8"}, {0x0804, "zh_CN.UTF-8"}, {0x0404, "zh_TW.UTF-8"},
};

// Locales are loaded once and kept: a locale_t is cheap to keep and costly to build.
locale_t localeFor(uint32_t lcid) {
  // The map is allocated once and never destroyed, so handles stay valid even while static objects
  // are torn down. Callers share these handles and must not free them.
  static std::mutex lock;
  static std::map<uint32_t, locale_t>* cache = new std::map<uint32_t, locale_t>();
  // Higher bits, such as a sort order, are dropped, so 0x10407 shares the entry of 0x0407.
  uint32_t key = lcid & 0xffff;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  locale_t loc = nullptr;
  if (key == 0) {
    // The empty name makes newlocale read the environment. The result is cached under key 0, so
    // later changes to LANG or LC_* go unnoticed.
    loc = newlocale(LC_ALL_MASK, "", nullptr);
  } else if (const char* name = lcidLocaleName(key)) {
    loc = newlocale(LC_ALL_MASK, name, nullptr);
  }
  // Reached for an unknown identifier and for a locale not installed on this machine. The fallback
  // is cached under the requested key; a total failure is not, so the next call tries again.
  if (loc == nullptr) loc = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  if (loc != nullptr) (*cache)[key] = loc;
  return loc;
}

// Cuts groups from the right, then joins them in reverse. Each grouping byte is a group size, the
// last one repeats, and CHAR_MAX leaves the remaining digits whole. With sizes 3 then 2, "1234567"
// gives the parts 567, 34, 12 and the result "12,34,567".
std::string groupDigits(const std::string& digits, const std::string& separator, const char* grouping) {
  if (grouping == nullptr || *grouping == 0 || *grouping == CHAR_MAX || separator.empty()) return digits;
  std::string out;
  size_t end = digits.size();
  const char* g = grouping;
  size_t size = static_cast<unsigned char>(*g);
  std::string reversedGroups;
  std::vector<std::string> parts;
  while (end > 0) {
    if (size == 0 || size == static_cast<unsigned char>(CHAR_MAX)) {
      parts.push_back(digits.substr(0, end));
      break;
    }
    size_t take = std::min(size, end);
    parts.push_back(digits.substr(end - take, take));
    end -= take;
    if (g[1] != 0) {
      ++g;
      size = static_cast<unsigned char>(*g);
    }
  }
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i > 0) out += separator;
  }
  return out;
}

bool localTime(int64_t seconds, struct tm& out) {
  time_t t = static_cast<time_t>(seconds);
  // Where time_t is narrower than 64 bits, a value that does not survive the cast is refused
  // instead of wrapping to another date.
  if (static_cast<int64_t>(t) != seconds) return false;
  return localtime_r(&t, &out) != nullptr;
}

bool strftimeIn(locale_t loc, const char* format, const struct tm& tm, std::string& out) {
  char buffer[256];
  size_t n = strftime_l(buffer, sizeof buffer, format, &tm, loc);
  // strftime_l returns 0 when the text and its terminator exceed the buffer, but also for an empty
  // result; only an empty format makes that a success.
  if (n == 0 && format[0] != 0) return false;
  out.assign(buffer, n);
  return true;
}

}  // namespace

const char* lcidLocaleName(uint32_t lcid) {
  for (const LcidName& e : kLcids)
    if (e.lcid == (lcid & 0xffff)) return e.name;
  return nullptr;
}

std::string decimalSeparator(uint32_t lcid) {
  locale_t loc = localeFor(lcid);
  if (loc == nullptr) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  return radix != nullptr && *radix != 0 ? radix : ".";
}

bool formatNumber(uint32_t lcid, const std::string& plainNumber, std::string& out) {
  locale_t loc = localeFor(lcid);
  if (loc == nullptr) return false;
  size_t i = 0;
  bool negative = false;
  if (i < plainNumber.size() && plainNumber[i] == '-') {
    negative = true;
    ++i;
  }
  std::string intPart, fracPart;
  while (i < plainNumber.size() && plainNumber[i] >= '0' && plainNumber[i] <= '9') intPart += plainNumber[i++];
  if (i < plainNumber.size() && plainNumber[i] == '.') {
    ++i;
    while (i < plainNumber.size() && plainNumber[i] >= '0' && plainNumber[i] <= '9') fracPart += plainNumber[i++];
  }
  // Leftover text or a missing integer part is refused: "1e5", "+1" and ".5" fail, while "5."
  // passes and becomes 5 with two zero decimals.
  if (i != plainNumber.size() || intPart.empty()) return false;
  constexpr size_t kDigits = 2;
  // Round half away from zero on the decimal text, as the Windows call does.
  bool up = fracPart.size() > kDigits && fracPart[kDigits] >= '5';
  fracPart.resize(kDigits, '0');
  if (up) {
    // The carry runs over both parts as one digit string. For "999.995", 99999 becomes 00000, a
    // leading 1 is inserted, and the split gives 1000 and 00.
    std::string all = intPart + fracPart;
    size_t k = all.size();
    while (k > 0) {
      if (all[k - 1] == '9') {
        all[k - 1] = '0';
        --k;
      } else {
        ++all[k - 1];
        break;
      }
    }
    if (k == 0) all.insert(all.begin(), '1');
    intPart = all.substr(0, all.size() - kDigits);
    fracPart = all.substr(all.size() - kDigits);
  }
  while (intPart.size() > 1 && intPart[0] == '0') intPart.erase(0, 1);
  // Tested after rounding, so "-0.004" prints as zero without a minus sign.
  bool zero = intPart == "0" && fracPart.find_first_not_of('0') == std::string::npos;
  const char* thousands = nl_langinfo_l(THOUSEP, loc);
  const char* grouping = nl_langinfo_l(GROUPING, loc);
  out.clear();
  if (negative && !zero) out += '-';
  out += groupDigits(intPart, thousands != nullptr ? thousands : "", grouping);
  out += decimalSeparator(lcid);
  out += fracPart;
  return true;
}

bool formatCurrency(uint32_t lcid, double value, std::string& out) {
  locale_t loc = localeFor(lcid);
  if (loc == nullptr) return false;
  char buffer[256];
  ssize_t n = strfmon_l(buffer, sizeof buffer, loc, "%n", value);
  if (n < 0) return false;
  out.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool formatDate(uint32_t lcid, int64_t seconds, bool longForm, std::string& out) {
  locale_t loc = localeFor(lcid);
  struct tm tm;
  if (loc == nullptr || !localTime(seconds, tm)) return false;
  return strftimeIn(loc, longForm ? "%A, %x" : "%x", tm, out);
}

bool formatTime(uint32_t lcid, int64_t seconds, std::string& out) {
  locale_t loc = localeFor(lcid);
  struct tm tm;
  if (loc == nullptr || !localTime(seconds, tm)) return false;
  return strftimeIn(loc, "%X", tm, out);
}

}  // namespace plat
