// xpl/platform/plat_lcid.cpp — the LCID table and GetLocaleInfo on glibc locales.
#include "xpl/platform/plat_lcid.h"

#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_localeformat.h"

namespace plat {
namespace {

// One row of kInfo: the code pages and names of a language, found by infoOf through its 16-bit id.
// An id without a row is unknown to ansiCodePageOf and localeInfo, even if glibc has the locale.
struct LcidInfo {
  uint16_t lcid;
  uint16_t ansi, oem, mac, ebcdic;
  const char* abbrevLang;   //!< LOCALE_SABBREVLANGNAME
  const char* englishLang;  //!< LOCALE_SENGLANGUAGE
};
// Locale names come from plat_localeformat's table; this one adds what glibc does not know.
constexpr LcidInfo kInfo[] = {
    {0x0409, 1252, 437, 10000, 37, "ENU", "English"},     {0x0809, 1252, 850, 10000, 20285, "ENG", "English"},
    {0x0c09, 1252, 850, 10000, 500, "ENA", "English"},    {0x1009, 1252, 850, 10000, 37, "ENC", "English"},
    {0x0407, 1252, 850, 10000, 20273, "DEU", "German"},   {0x0807, 1252, 850, 10000, 20273, "DES", "German"},
    {0x0c07, 1252, 850, 10000, 20273, "DEA", "German"},   {0x040c, 1252, 850, 10000, 20297, "FRA", "French"},
    {0x080c, 1252, 850, 10000, 500, "FRB", "French"},     {0x0c0c, 1252, 850, 10000, 500, "FRC", "French"},
    {0x100c, 1252, 850, 10000, 500, "FRS", "French"},     {0x0410, 1252, 850, 10000, 20280, "ITA", "Italian"},
    {0x0c0a, 1252, 850, 10000, 20284, "ESN", "Spanish"},  {0x080a, 1252, 850, 10000, 20284, "ESM", "Spanish"},
    {0x0413, 1252, 850, 10000, 500, "NLD", "Dutch"},      {0x0813, 1252, 850, 10000, 500, "NLB", "Dutch"},
    {0x0416, 1252, 850, 10000, 500, "PTB", "Portuguese"}, {0x0816, 1252, 850, 10000, 500, "PTG", "Portuguese"},
    {0x041d, 1252, 850, 10000, 20278, "SVE", "Swedish"},  {0x0406, 1252, 850, 10000, 20277, "DAN", "Danish"},
    {0x0414, 1252, 850, 10000, 20277, "NOR", "Norwegian (Bokmal)"},
    {0x040b, 1252, 850, 10000, 20278, "FIN", "Finnish"},  {0x0415, 1250, 852, 10029, 870, "PLK", "Polish"},
    {0x0405, 1250, 852, 10029, 870, "CSY", "Czech"},      {0x040e, 1250, 852, 10029, 870, "HUN", "Hungarian"},
    {0x0419, 1251, 866, 10007, 20880, "RUS", "Russian"},  {0x041f, 1254, 857, 10081, 20905, "TRK", "Turkish"},
    {0x0408, 1253, 737, 10006, 875, "ELL", "Greek"},      {0x0411, 932, 932, 10001, 20290, "JPN", "Japanese"},
    {0x0412, 949, 949, 10003, 20833, "KOR", "Korean"},    {0x0804, 936, 936, 10008, 500, "CHS", "Chinese"},
    {0x0404, 950, 950, 10002, 500, "CHT", "Chinese"},
};

// Pairs a key name, written without a LOCALE_ prefix, with the number that localeInfo switches on.
// A key added here also needs a case or range there, or asking for it fails.
struct KeyConstant {
  const char* name;
  uint32_t value;
};
// ORDER: the Windows LCTYPE values.
constexpr KeyConstant kKeys[] = {
    {"ILANGUAGE", 0x1}, {"SLANGUAGE", 0x2}, {"SENGLANGUAGE", 0x1001}, {"SABBREVLANGNAME", 0x3},
    {"SNATIVELANGNAME", 0x4}, {"ICOUNTRY", 0x5}, {"SCOUNTRY", 0x6}, {"SENGCOUNTRY", 0x1002},
    {"SABBREVCTRYNAME", 0x7}, {"SNATIVECTRYNAME", 0x8}, {"IDEFAULTLANGUAGE", 0x9}, {"IDEFAULTCOUNTRY", 0xA},
    {"IDEFAULTCODEPAGE", 0xB}, {"IDEFAULTANSICODEPAGE", 0x1004}, {"IDEFAULTMACCODEPAGE", 0x1011},
    {"SLIST", 0xC}, {"IMEASURE", 0xD}, {"SDECIMAL", 0xE}, {"STHOUSAND", 0xF}, {"SGROUPING", 0x10},
    {"IDIGITS", 0x11}, {"ILZERO", 0x12}, {"INEGNUMBER", 0x1010}, {"SNATIVEDIGITS", 0x13},
    {"SCURRENCY", 0x14}, {"SINTLSYMBOL", 0x15}, {"SMONDECIMALSEP", 0x16}, {"SMONTHOUSANDSEP", 0x17},
    {"SMONGROUPING", 0x18}, {"ICURRDIGITS", 0x19}, {"IINTLCURRDIGITS", 0x1A}, {"ICURRENCY", 0x1B},
    {"INEGCURR", 0x1C}, {"SDATE", 0x1D}, {"STIME", 0x1E}, {"SSHORTDATE", 0x1F}, {"SLONGDATE", 0x20},
    {"STIMEFORMAT", 0x1003}, {"IDATE", 0x21}, {"ILDATE", 0x22}, {"ITIME", 0x23}, {"ITIMEMARKPOSN", 0x1005},
    {"ICENTURY", 0x24}, {"ITLZERO", 0x25}, {"IDAYLZERO", 0x26}, {"IMONLZERO", 0x27}, {"S1159", 0x28},
    {"S2359", 0x29}, {"ICALENDARTYPE", 0x1009}, {"IOPTIONALCALENDAR", 0x100B}, {"IFIRSTDAYOFWEEK", 0x100C},
    {"IFIRSTWEEKOFYEAR", 0x100D}, {"SDAYNAME1", 0x2A}, {"SDAYNAME2", 0x2B}, {"SDAYNAME3", 0x2C},
    {"SDAYNAME4", 0x2D}, {"SDAYNAME5", 0x2E}, {"SDAYNAME6", 0x2F}, {"SDAYNAME7", 0x30},
    {"SABBREVDAYNAME1", 0x31}, {"SABBREVDAYNAME2", 0x32}, {"SABBREVDAYNAME3", 0x33}, {"SABBREVDAYNAME4", 0x34},
    {"SABBREVDAYNAME5", 0x35}, {"SABBREVDAYNAME6", 0x36}, {"SABBREVDAYNAME7", 0x37}, {"SMONTHNAME1", 0x38},
    {"SMONTHNAME2", 0x39}, {"SMONTHNAME3", 0x3A}, {"SMONTHNAME4", 0x3B}, {"SMONTHNAME5", 0x3C},
    {"SMONTHNAME6", 0x3D}, {"SMONTHNAME7", 0x3E}, {"SMONTHNAME8", 0x3F}, {"SMONTHNAME9", 0x40},
    {"SMONTHNAME10", 0x41}, {"SMONTHNAME11", 0x42}, {"SMONTHNAME12", 0x43}, {"SMONTHNAME13", 0x100E},
    {"SABBREVMONTHNAME1", 0x44}, {"SABBREVMONTHNAME2", 0x45}, {"SABBREVMONTHNAME3", 0x46},
    {"SABBREVMONTHNAME4", 0x47}, {"SABBREVMONTHNAME5", 0x48}, {"SABBREVMONTHNAME6", 0x49},
    {"SABBREVMONTHNAME7", 0x4A}, {"SABBREVMONTHNAME8", 0x4B}, {"SABBREVMONTHNAME9", 0x4C},
    {"SABBREVMONTHNAME10", 0x4D}, {"SABBREVMONTHNAME11", 0x4E}, {"SABBREVMONTHNAME12", 0x4F},
    {"SABBREVMONTHNAME13", 0x100F}, {"SPOSITIVESIGN", 0x50}, {"SNEGATIVESIGN", 0x51}, {"IPOSSIGNPOSN", 0x52},
    {"INEGSIGNPOSN", 0x53}, {"IPOSSYMPRECEDES", 0x54}, {"IPOSSEPBYSPACE", 0x55}, {"INEGSYMPRECEDES", 0x56},
    {"INEGSEPBYSPACE", 0x57}, {"FONTSIGNATURE", 0x58}, {"SISO639LANGNAME", 0x59}, {"SISO3166CTRYNAME", 0x5A},
    {"IDEFAULTEBCDICCODEPAGE", 0x1012}, {"IPAPERSIZE", 0x100A}, {"SENGCURRNAME", 0x1007},
    {"SNATIVECURRNAME", 0x1008}, {"SYEARMONTH", 0x1006}, {"SSORTNAME", 0x1013}, {"IDIGITSUBSTITUTION", 0x1014},
};

// English and native names of a currency, found by its three-letter ISO code. The native names are
// UTF-8.
struct CurrencyName {
  const char* iso;
  const char* english;
  const char* native;
};
// A currency missing from this list is no error: localeInfo then answers with the ISO code itself.
constexpr CurrencyName kCurrencies[] = {
    {"USD", "US Dollar", "US Dollar"}, {"EUR", "Euro", "Euro"}, {"GBP", "UK Pound Sterling", "Pound Sterling"},
    {"AUD", "Australian Dollar", "Australian Dollar"}, {"CAD", "Canadian Dollar", "Canadian Dollar"},
    {"CHF", "Swiss Franc", "Schweizer Franken"}, {"MXN", "Mexican Peso", "Peso"}, {"BRL", "Real", "Real"},
    {"SEK", "Swedish Krona", "Svensk krona"}, {"DKK", "Danish Krone", "Dansk krone"},
    {"NOK", "Norwegian Krone", "Norsk krone"}, {"PLN", "Polish Zloty", "Złoty"}, {"CZK", "Czech Koruna", "Koruna Česká"},
    {"HUF", "Hungarian Forint", "forint"}, {"RUB", "Russian Ruble", "рубль"}, {"TRY", "Turkish Lira", "Türk Lirası"},
    {"JPY", "Japanese Yen", "円"}, {"KRW", "Korean Won", "원"}, {"CNY", "PRC Renminbi", "人民币"},
    {"TWD", "New Taiwan Dollar", "新台幣"},
};

const LcidInfo* infoOf(uint32_t lcid) {
  // Only the low 16 bits, the language id, are compared, so a sort order in the upper bits is
  // ignored: 0x00010407 finds the row of 0x0407.
  for (const LcidInfo& e : kInfo)
    if (e.lcid == (lcid & 0xffff)) return &e;
  return nullptr;
}

//! The user's locale name from the environment, as glibc reads it for `category`.
std::string environmentLocale(const char* categoryVar) {
  // LC_ALL overrides the category's own variable, and LANG is the last resort. A variable that is
  // set but empty counts as unset, and "C" is the answer when none of them has a value.
  for (const char* var : {"LC_ALL", categoryVar, "LANG"}) {
    auto v = getEnv(var);
    if (v && !v->empty()) return *v;
  }
  return "C";
}

// Loaded locales are kept: building one costs far more than keeping it.
locale_t localeOf(uint32_t lcid) {
  static std::mutex lock;
  // The map is allocated and never deleted, so handles stay valid even while static objects are
  // destroyed at exit. Callers share these handles and must not free them.
  static auto* cache = new std::map<uint32_t, locale_t>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache->find(lcid);
  if (it != cache->end()) return it->second;
  const char* name = lcidLocaleName(lcid);
  // Built under the lock, so two threads cannot create the same locale twice. A failure is not
  // stored, so the next request tries again.
  locale_t loc = name != nullptr ? newlocale(LC_ALL_MASK, name, nullptr) : nullptr;
  if (loc != nullptr) (*cache)[lcid] = loc;
  return loc;
}

uint32_t effectiveLcid(uint32_t lcid) {
  lcid &= 0xffff;
  // Only 0 stands for the user's own locale. Another id passes through unchanged, and infoOf then
  // decides whether it is known. If the environment names no listed locale, US English is used.
  if (lcid == 0) {
    lcid = lcidOfLocaleName(environmentLocale("LC_CTYPE"));
    if (lcid == 0) lcid = kLcidEnglishUs;
  }
  return lcid;
}

std::string langinfo(nl_item item, locale_t loc) {
  const char* v = nl_langinfo_l(item, loc);
  return v != nullptr ? v : "";
}
// For items that glibc stores as one byte, such as digit counts and sign positions. The byte is
// read as unsigned so that it never comes out negative.
int langbyte(nl_item item, locale_t loc) {
  const char* v = nl_langinfo_l(item, loc);
  return v != nullptr ? static_cast<unsigned char>(*v) : CHAR_MAX;
}
int langint(nl_item item, locale_t loc) {
  // LC_PAPER, LC_MEASUREMENT and the week fields hand out integers through the pointer.
  union {
    const char* p;
    intptr_t i;
  } u;
  // The pointer value itself is the number. It must not be dereferenced, as langbyte does with its
  // own items.
  u.p = nl_langinfo_l(item, loc);
  return static_cast<int>(u.i);
}

//! glibc's grouping bytes (the last one repeats, CHAR_MAX stops) in Windows form ("3;0").
std::string windowsGrouping(const std::string& g) {
  std::vector<int> sizes;
  bool stops = false;
  for (unsigned char c : g) {
    if (c == 0) break;
    if (c == CHAR_MAX) {
      stops = true;
      break;
    }
    sizes.push_back(c);
  }
  // No sizes at all, or a stop mark as the first byte, means that digits are not grouped, which
  // Windows writes as "0".
  if (sizes.empty()) return "0";
  // In glibc the last size repeats by itself, so an equal pair at the end says the same thing
  // twice. Sizes 3,3 shrink to 3 and give "3;0"; 3,2 stay and give "3;2;0".
  if (!stops && sizes.size() >= 2 && sizes.back() == sizes[sizes.size() - 2]) sizes.pop_back();
  std::string out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ';';
    out += std::to_string(sizes[i]);
  }
  // On Windows the closing ";0" means that the last size repeats. It is left off after a stop
  // mark, so 3 followed by CHAR_MAX gives plain "3".
  if (!stops) out += ";0";
  return out;
}

//! Windows' positive and negative currency formats from the C library's three settings.
int positiveCurrency(int precedes, int space) { return (precedes ? 0 : 1) + (space ? 2 : 0); }
// The tables are indexed by the C sign position: 0 parentheses, 1 sign before everything, 2 after
// everything, 3 just before the symbol, 4 just after it. A symbol that follows with a space and
// position 1 gives kAfterSpace[1] = 8, the form "-1.1 $".
int negativeCurrency(int precedes, int space, int signPosition) {
  static const int kBefore[5] = {0, 1, 3, 1, 2}, kAfter[5] = {4, 5, 7, 6, 7};
  static const int kBeforeSpace[5] = {14, 9, 11, 9, 12}, kAfterSpace[5] = {15, 8, 10, 13, 10};
  // Positions outside 0 to 4, as for a locale that leaves the value unspecified, would index past
  // the tables; they are treated as a leading sign.
  if (signPosition < 0 || signPosition > 4) signPosition = 1;
  if (precedes) return space ? kBeforeSpace[signPosition] : kBefore[signPosition];
  return space ? kAfterSpace[signPosition] : kAfter[signPosition];
}

// Date and time pictures --------------------------------------------------------------------

void quoteLiteral(std::string& out, char c) {
  // A bare letter in a picture is a field, so a literal T has to be written as 'T'. A quote mark
  // is doubled inside its own quotes, and other bytes, those of multibyte characters included,
  // pass through as they are.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'') {
    out += '\'';
    out += c == '\'' ? std::string("''") : std::string(1, c);
    out += '\'';
  } else {
    out += c;
  }
}

void convertPicture(const std::string& form, const std::string& ampm, const std::string& dateForm, std::string& out,
                    int depth) {
  // The result is appended to out, which is not cleared, so the nested calls below write straight
  // into the same picture. "%d.%m.%Y" becomes "dd.MM.yyyy".
  for (size_t i = 0; i < form.size(); ++i) {
    char c = form[i];
    // A percent sign at the very end has no letter to go with it and is kept as a literal.
    if (c != '%' || i + 1 >= form.size()) {
      quoteLiteral(out, c);
      continue;
    }
    char f = form[++i];
    bool noPad = false;
    // Of these flags only '-' changes the result, by choosing the field without a leading zero:
    // "%-d" gives "d" and "%d" gives "dd". The others are skipped, so "%Ey" reads as "%y".
    if ((f == '-' || f == '_' || f == '0' || f == 'E' || f == 'O') && i + 1 < form.size()) {
      noPad = f == '-';
      f = form[++i];
    }
    switch (f) {
      case 'Y': out += "yyyy"; break;
      case 'y': out += "yy"; break;
      case 'C': out += "yy"; break;
      case 'm': out += noPad ? "M" : "MM"; break;
      case 'd': out += noPad ? "d" : "dd"; break;
      case 'e': out += "d"; break;
      case 'b': case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'H': out += noPad ? "H" : "HH"; break;
      case 'k': out += "H"; break;
      case 'I': out += noPad ? "h" : "hh"; break;
      case 'l': out += "h"; break;
      case 'M': out += "mm"; break;
      case 'S': out += "ss"; break;
      case 'p': case 'P': out += "tt"; break;
      case 'T': out += "HH:mm:ss"; break;
      case 'R': out += "HH:mm"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case 'r':
        // The nested call gets an empty AM/PM form, so a form that itself contains %r falls back
        // to the fixed text instead of recursing without end. The depth limit guards %r and %x
        // together.
        if (depth < 2 && !ampm.empty()) convertPicture(ampm, "", dateForm, out, depth + 1);
        else out += "hh:mm:ss tt";
        break;
      case 'x':
        // Without a date form %x adds nothing. The form is passed on as empty here too, so it
        // cannot expand itself.
        if (depth < 2 && !dateForm.empty()) convertPicture(dateForm, ampm, "", out, depth + 1);
        break;
      case 'n': case 't': out += ' '; break;
      case '%': out += '%'; break;
      default: break;  // zones, week numbers and the like have no picture letter
    }
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

//! The first character of a picture that is not a field letter or a quote (a separator).
std::string separatorOf(const std::string& picture, const char* fields) {
  // Quoted text is skipped because it is a literal, not a separator. "dd.MM.yyyy" with the fields
  // "dMy" gives ".", and a picture made of fields alone gives an empty string.
  bool quoted = false;
  for (size_t i = 0; i < picture.size(); ++i) {
    char c = picture[i];
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted || std::strchr(fields, c) != nullptr) continue;
    // A separator may be a multibyte character.
    size_t n = 1;
    // The lead byte tells how many bytes the UTF-8 character has, so the separator is returned
    // whole.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0xF0) n = 4;
    else if (u >= 0xE0) n = 3;
    else if (u >= 0xC0) n = 2;
    return picture.substr(i, n);
  }
  return "";
}

//! 0 month-day-year, 1 day-month-year, 2 year-month-day, by the first field of the picture.
int dateOrder(const std::string& picture) {
  // "MM/dd/yyyy" gives 0, "dd.MM.yyyy" gives 1 and "yyyy-MM-dd" gives 2. A picture without any of
  // these letters counts as month first.
  for (char c : picture) {
    if (c == 'M') return 0;
    if (c == 'd') return 1;
    if (c == 'y') return 2;
  }
  return 0;
}

//! The long date: the date and time form with its time fields dropped, names in full.
std::string longDateOf(const std::string& dateTimeForm, const std::string& dateForm) {
  // Collects the strftime form that remains; it becomes a picture only at the end. "%a %d %b %Y %T
  // %Z" leaves "%A %d %B %Y" and trailing blanks, which turn into "dddd dd MMMM yyyy".
  std::string kept;
  for (size_t i = 0; i < dateTimeForm.size(); ++i) {
    char c = dateTimeForm[i];
    if (c == '%' && i + 1 < dateTimeForm.size()) {
      char f = dateTimeForm[i + 1];
      if (std::strchr("HIMSprTRZzklP", f) != nullptr) {
        ++i;
        // The literal that follows a time field belongs to it (時, 分, 秒, ':').
        while (i + 1 < dateTimeForm.size() && dateTimeForm[i + 1] != '%' && dateTimeForm[i + 1] != ' ') ++i;
        continue;
      }
      kept += c;
      // Short weekday and month names are replaced by their full forms, as a long date wants them.
      kept += f == 'a' ? 'A' : f == 'b' ? 'B' : f;
      ++i;
      continue;
    }
    kept += c;
  }
  std::string picture;
  // Trimmed before the conversion and again after it, because dropped time fields leave their
  // blanks behind at either end.
  convertPicture(trimmed(kept), "", dateForm, picture, 0);
  return trimmed(picture);
}

//! The year-month form: the short date without its day field.
std::string yearMonthOf(const std::string& dateForm) {
  std::string picture;
  convertPicture(dateForm, "", "", picture, 0);
  // Pictures that start with the day or the month get one fixed form; only year-first pictures are
  // cut down below.
  if (dateOrder(picture) != 2) return "MMMM yyyy";
  size_t d = picture.find('d');
  if (d == std::string::npos) return picture;
  size_t e = d;
  while (e < picture.size() && picture[e] == 'd') ++e;
  // Drop the field with the separator that follows it.
  if (e < picture.size()) {
    // The separator may take several bytes. In "yyyy年MM月dd日" the three bytes of 日 go together with
    // "dd".
    size_t n = 1;
    auto u = static_cast<unsigned char>(picture[e]);
    if (u >= 0xE0) n = 3;
    else if (u >= 0xC0) n = 2;
    e += n;
  }
  picture.erase(d, e - d);
  size_t mm = picture.find("MM");
  // Takes one M away, so the month loses its leading zero: "yyyy年MM月" ends as "yyyy年M月".
  if (mm != std::string::npos) picture.erase(mm, 1);
  return picture;
}

}  // namespace

bool localeInfoConstant(std::string_view name, uint32_t& out) {
  for (const KeyConstant& k : kKeys)
    if (name == k.name) {
      out = k.value;
      return true;
    }
  return false;
}

int localeInfoKeyCount() { return static_cast<int>(sizeof kKeys / sizeof kKeys[0]); }

uint32_t lcidOfLocaleName(std::string_view name) {
  // Compare the language_TERRITORY part only: codeset and modifier do not change the LCID.
  size_t cut = name.find_first_of(".@");
  // "de_DE.UTF-8" and "de_DE@euro" both become "de_DE". Without a mark cut is npos and the whole
  // name is taken.
  std::string_view base = name.substr(0, cut);
  // C and POSIX name no language, so they give 0, and systemDefaultLcid and effectiveLcid then
  // turn to US English. "C.UTF-8" ends here as well, since its codeset is already cut off.
  if (base.empty() || base == "C" || base == "POSIX") return 0;
  for (const LcidInfo& e : kInfo) {
    const char* full = lcidLocaleName(e.lcid);
    if (full == nullptr) continue;
    std::string_view f(full);
    // The table's own name loses its codeset in the same way; otherwise the two sides would never
    // be equal.
    if (f.substr(0, f.find('.')) == base) return e.lcid;
  }
  return 0;
}

uint32_t systemDefaultLcid() {
  // Reads LC_MESSAGES, while effectiveLcid reads LC_CTYPE, so the two defaults can differ when a
  // user sets those variables apart. LC_ALL overrides both.
  uint32_t lcid = lcidOfLocaleName(environmentLocale("LC_MESSAGES"));
  return lcid != 0 ? lcid : kLcidEnglishUs;
}

uint32_t ansiCodePageOf(uint32_t lcid) {
  // Needs the table alone, so it also works where the glibc locale is not installed. An unknown id
  // gives 0.
  const LcidInfo* info = infoOf(effectiveLcid(lcid));
  return info != nullptr ? info->ansi : 0;
}

std::string windowsPictureOf(const std::string& strftimeForm, const std::string& ampmForm) {
  std::string out;
  // No date form is passed on, so a %x in the input leaves nothing in the picture.
  convertPicture(strftimeForm, ampmForm, "", out, 0);
  return out;
}

// Three things give false: an id without a table row, a locale that glibc cannot load, and an
// unknown lctype. In all three out is left untouched.
bool localeInfo(uint32_t lcid, uint32_t lctype, std::string& out) {
  uint32_t id = effectiveLcid(lcid);
  const LcidInfo* info = infoOf(id);
  if (info == nullptr) return false;
  locale_t loc = localeOf(id);
  if (loc == nullptr) return false;
  // The id was masked to 16 bits, so four hex digits and the null fit. US English reads "0409".
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", id);
  // Writes the number as text and returns true, so a case can answer in a single return statement.
  auto number = [&](long v) { out = std::to_string(v); return true; };
  // These pictures and names are built before the switch because several cases share them.
  // Separators, field order and the leading-zero flags are all read from the finished pictures, so
  // they agree with the formats that are returned.
  std::string shortDate = windowsPictureOf(langinfo(D_FMT, loc));
  std::string timeFormat = windowsPictureOf(langinfo(T_FMT, loc), langinfo(T_FMT_AMPM, loc));
  std::string longDate = longDateOf(langinfo(D_T_FMT, loc), langinfo(D_FMT, loc));
  std::string english = std::string(info->englishLang) + " (" + langinfo(_NL_IDENTIFICATION_TERRITORY, loc) + ")";
  std::string isoCurrency = trimmed(langinfo(INT_CURR_SYMBOL, loc));
  switch (lctype) {
    case 0x1: case 0x9: out = hex; return true;
    case 0x2: out = english; return true;
    case 0x1001: out = info->englishLang; return true;
    case 0x3: out = info->abbrevLang; return true;
    case 0x4: out = langinfo(_NL_ADDRESS_LANG_NAME, loc); return true;
    case 0x5: case 0xA: out = langinfo(_NL_TELEPHONE_INT_PREFIX, loc); return true;
    case 0x6: case 0x1002: out = langinfo(_NL_IDENTIFICATION_TERRITORY, loc); return true;
    case 0x7: out = langinfo(_NL_ADDRESS_COUNTRY_AB3, loc); return true;
    case 0x8: out = langinfo(_NL_ADDRESS_COUNTRY_NAME, loc); return true;
    case 0xB: return number(info->oem);
    case 0x1004: return number(info->ansi);
    case 0x1011: return number(info->mac);
    case 0x1012: return number(info->ebcdic);
    // Where the comma is the decimal sign, a list such as 1,5 would be ambiguous, so the separator
    // becomes a semicolon.
    case 0xC: out = langinfo(RADIXCHAR, loc) == "," ? ";" : ","; return true;
    // glibc stores 2 for US measures, which Windows reports as 1; everything else is metric, 0.
    case 0xD: return number(langbyte(_NL_MEASUREMENT_MEASUREMENT, loc) == 2 ? 1 : 0);
    case 0xE: out = langinfo(RADIXCHAR, loc); return true;
    case 0xF: out = langinfo(THOUSEP, loc); return true;
    case 0x10: out = windowsGrouping(langinfo(GROUPING, loc)); return true;
    case 0x11: return number(2);
    case 0x12: return number(1);
    case 0x1010: return number(1);
    case 0x13: out = "0123456789"; return true;
    case 0x14: out = langinfo(CURRENCY_SYMBOL, loc); return true;
    case 0x15: out = isoCurrency; return true;
    case 0x16: out = langinfo(MON_DECIMAL_POINT, loc); return true;
    case 0x17: out = langinfo(MON_THOUSANDS_SEP, loc); return true;
    case 0x18: out = windowsGrouping(langinfo(MON_GROUPING, loc)); return true;
    case 0x19: return number(langbyte(FRAC_DIGITS, loc));
    case 0x1A: return number(langbyte(INT_FRAC_DIGITS, loc));
    // Adds 1 when the symbol follows the amount and 2 when a space lies between: "1.1 €" gives 1 +
    // 2 = 3, and "$1.1" gives 0.
    case 0x1B: return number(positiveCurrency(langbyte(P_CS_PRECEDES, loc), langbyte(P_SEP_BY_SPACE, loc)));
    case 0x1C:
      return number(negativeCurrency(langbyte(N_CS_PRECEDES, loc), langbyte(N_SEP_BY_SPACE, loc),
                                     langbyte(N_SIGN_POSN, loc)));
    case 0x1D: out = separatorOf(shortDate, "dMy"); return true;
    case 0x1E: out = separatorOf(timeFormat, "hHmst"); return true;
    case 0x1F: out = shortDate; return true;
    case 0x20: out = longDate; return true;
    case 0x1003: out = timeFormat; return true;
    case 0x21: return number(dateOrder(shortDate));
    case 0x22: return number(dateOrder(longDate));
    // A capital H marks the 24-hour clock, reported as 1; a picture with only h is the 12-hour
    // clock, 0.
    case 0x23: return number(timeFormat.find('H') != std::string::npos ? 1 : 0);
    case 0x1005: {
      size_t t = timeFormat.find('t'), h = timeFormat.find_first_of("hH");
      // Answers 1 when the AM/PM mark stands before the hour, as in "tt hh:mm". A picture without
      // the mark gives 0.
      return number(t != std::string::npos && h != std::string::npos && t < h ? 1 : 0);
    }
    case 0x24: return number(shortDate.find("yyyy") != std::string::npos ? 1 : 0);
    case 0x25: return number(timeFormat.find("hh") != std::string::npos || timeFormat.find("HH") != std::string::npos ? 1 : 0);
    case 0x26: return number(shortDate.find("dd") != std::string::npos ? 1 : 0);
    case 0x27: return number(shortDate.find("MM") != std::string::npos ? 1 : 0);
    case 0x28: out = langinfo(AM_STR, loc); return true;
    case 0x29: out = langinfo(PM_STR, loc); return true;
    case 0x1009: return number(1);
    case 0x100B: return number(0);
    case 0x100C: {
      // glibc counts from the week's first day (Sunday in every table here), 1-based; Windows
      // numbers Monday 0 to Sunday 6.
      int first = langbyte(_NL_TIME_FIRST_WEEKDAY, loc);
      // Sunday is 1 in glibc: (1 - 2) % 7 is -1, plus 7 gives 6. Monday is 2 and gives 0. The
      // added 7 is needed because the remainder of a negative number is negative in C++.
      return number(((first - 2) % 7 + 7) % 7);
    }
    case 0x100D: {
      int minimal = langbyte(_NL_TIME_WEEK_1STWEEK, loc);
      // glibc gives the fewest days that the first week must have. Seven means the first full week
      // (1), four to six the first week with at least four days (2), and fewer the week that holds
      // January 1 (0).
      return number(minimal >= 7 ? 1 : minimal >= 4 ? 2 : 0);
    }
    // A thirteenth month has no name here. The key is still known, so the answer is an empty text
    // and true, not a refusal.
    case 0x100E: case 0x100F: out.clear(); return true;
    case 0x50: out = langinfo(POSITIVE_SIGN, loc); return true;
    case 0x51: out = langinfo(NEGATIVE_SIGN, loc); return true;
    case 0x52: return number(langbyte(P_SIGN_POSN, loc));
    case 0x53: return number(langbyte(N_SIGN_POSN, loc));
    case 0x54: return number(langbyte(P_CS_PRECEDES, loc));
    case 0x55: return number(langbyte(P_SEP_BY_SPACE, loc));
    case 0x56: return number(langbyte(N_CS_PRECEDES, loc));
    case 0x57: return number(langbyte(N_SEP_BY_SPACE, loc));
    case 0x58: out.clear(); return true;
    case 0x59: out = langinfo(_NL_ADDRESS_LANG_AB, loc); return true;
    case 0x5A: out = langinfo(_NL_ADDRESS_COUNTRY_AB2, loc); return true;
    // A height of 279 mm is US Letter, paper size 1 on Windows; any other height is reported as
    // A4, size 9.
    case 0x100A: return number(langint(_NL_PAPER_HEIGHT, loc) == 279 ? 1 : 9);
    // The lookup relies on isoCurrency being trimmed: C locales store the code with a separator
    // behind it, as in "USD ", which would match no row.
    case 0x1007: case 0x1008: {
      for (const CurrencyName& c : kCurrencies)
        if (isoCurrency == c.iso) {
          out = lctype == 0x1007 ? c.english : c.native;
          return true;
        }
      out = isoCurrency;
      return true;
    }
    case 0x1006: out = yearMonthOf(langinfo(D_FMT, loc)); return true;
    case 0x1013: out = "Default"; return true;
    case 0x1014: return number(1);
    default: break;
  }
  if (lctype >= 0x2A && lctype <= 0x30) {  // Monday first on Windows
    // glibc's names start with Sunday, hence the shift by one: 0x2A gives (0 + 1) % 7 = 1, Monday,
    // and 0x30 gives 7 % 7 = 0, Sunday. The day items must be consecutive numbers for this to
    // work.
    out = langinfo(static_cast<nl_item>(DAY_1 + (lctype - 0x2A + 1) % 7), loc);
    return true;
  }
  if (lctype >= 0x31 && lctype <= 0x37) {
    // The same shift for the short names, so 0x31 is Monday and 0x37 wraps around to Sunday.
    out = langinfo(static_cast<nl_item>(ABDAY_1 + (lctype - 0x31 + 1) % 7), loc);
    return true;
  }
  if (lctype >= 0x38 && lctype <= 0x43) {
    // Both sides start with January, so no shift is needed: 0x43 is MON_1 + 11, December.
    out = langinfo(static_cast<nl_item>(MON_1 + (lctype - 0x38)), loc);
    return true;
  }
  if (lctype >= 0x44 && lctype <= 0x4F) {
    // Short month names run in the same order, from 0x44 for January to 0x4F for December.
    out = langinfo(static_cast<nl_item>(ABMON_1 + (lctype - 0x44)), loc);
    return true;
  }
  return false;
}

}  // namespace plat
