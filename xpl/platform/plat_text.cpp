// xpl/platform/plat_text.cpp — iconv code pages and the user's locale for case and collation.
#include "xpl/platform/plat_text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "xpl/platform/plat_env.h"

namespace plat {

namespace {
// Pairs a Windows code page number with the name iconv_open takes for it. codePageCharset searches
// the table from the top, so the first entry for a number wins.
struct CodePageName {
  uint32_t codePage;
  const char* charset;
};

// The code pages Windows programs name, and their iconv names.
constexpr CodePageName kCodePages[] = {
    {kCodePageAnsi, "UTF-8"}, {kCodePageOem, "UTF-8"},   {kCodePageUtf8, "UTF-8"},  {437, "CP437"},
    {850, "CP850"},           {852, "CP852"},            {866, "CP866"},            {874, "CP874"},
    {932, "CP932"},           {936, "GBK"},              {949, "CP949"},            {950, "BIG5"},
    {1200, "UTF-16LE"},       {1201, "UTF-16BE"},        {1250, "CP1250"},          {1251, "CP1251"},
    {1252, "CP1252"},         {1253, "CP1253"},          {1254, "CP1254"},          {1255, "CP1255"},
    {1256, "CP1256"},         {1257, "CP1257"},          {1258, "CP1258"},          {20127, "ASCII"},
    {20866, "KOI8-R"},        {21866, "KOI8-U"},         {28591, "ISO-8859-1"},     {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},    {28594, "ISO-8859-4"},     {28595, "ISO-8859-5"},     {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},    {28598, "ISO-8859-8"},     {28599, "ISO-8859-9"},     {28605, "ISO-8859-15"},
    {65000, "UTF-7"},
};

// One iconv run; `replaceUnknown` writes '?' for an input character the target lacks and
// skips it (the input is UTF-8 then, so the skip is one UTF-8 character).
bool runIconv(const char* from, const char* to, const char* text, size_t n, std::string& out, bool replaceUnknown) {
  // iconv_open takes the target first, the reverse of this function's own parameter order.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EINVAL;
    return false;
  }
  out.clear();
  char chunk[1024];
  char* in = const_cast<char*>(text);
  size_t inLeft = n;
  bool ok = true;
  while (inLeft > 0) {
    char* to_ = chunk;
    size_t outLeft = sizeof chunk;
    size_t rc = iconv(cd, &in, &inLeft, &to_, &outLeft);
    // Appended before the result is examined, because iconv may have written valid output before
    // it stopped on an error.
    out.append(chunk, static_cast<size_t>(to_ - chunk));
    if (rc != static_cast<size_t>(-1)) continue;
    // A full chunk is no failure. Its bytes are already in `out`, and iconv has advanced `in` and
    // `inLeft`, so the next round goes on from there.
    if (errno == E2BIG) continue;
    if ((errno == EILSEQ || errno == EINVAL) && replaceUnknown) {
      out.push_back('?');
      // Counts the lead byte and then its continuation bytes (10xxxxxx). The euro sign, E2 82 AC,
      // has no place in ISO-8859-1: `skip` grows from 1 to 3 and the character becomes a single
      // '?', not three.
      size_t skip = 1;
      while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
      in += skip;
      inLeft -= skip;
      continue;
    }
    ok = false;
    break;
  }
  // A stateful target such as UTF-7 can still hold back output once the input is used up, and this
  // call brings it out. After a failure it is skipped, and `out` keeps what was converted before
  // the bad input.
  if (ok) {
    char* to_ = chunk;
    size_t outLeft = sizeof chunk;
    iconv(cd, nullptr, nullptr, &to_, &outLeft);  // shift back to the initial state
    out.append(chunk, static_cast<size_t>(to_ - chunk));
  }
  // Saved because iconv_close may change errno.
  int saved = errno;
  iconv_close(cd);
  // An incomplete sequence at the end of the input is reported as EILSEQ, which keeps EINVAL for a
  // code page that cannot be converted at all.
  if (!ok) errno = saved == EINVAL ? EILSEQ : saved;
  return ok;
}

struct UserLocale {
  locale_t locale = nullptr;
  std::string name;

  UserLocale() {
    // This is the order in which POSIX looks up the character type locale; a variable that is set
    // but empty counts as unset.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      auto value = getEnv(var);
      if (value && !value->empty()) {
        name = *value;
        break;
      }
    }
    if (!name.empty() && name != "C" && name != "POSIX") {
      locale = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
      // A locale with another character set is given up: LANG=de_DE.ISO-8859-1 ends in the C.UTF-8
      // fallback below.
      if (locale != nullptr && std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") != 0) {
        freelocale(locale);
        locale = nullptr;
      }
    }
    if (locale == nullptr) {
      // The name is replaced too, so userLocaleName reports the locale in use and not the one
      // asked for.
      name = "C.UTF-8";
      locale = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    }
  }
};

// Built on first use, which C++ makes safe between threads, and kept until the process ends. Later
// changes to the environment variables have no effect.
const UserLocale& userLocale() {
  static const UserLocale instance;
  return instance;
}
}  // namespace

const char* codePageCharset(uint32_t codePage) {
  for (const CodePageName& entry : kCodePages)
    if (entry.codePage == codePage) return entry.charset;
  return nullptr;
}

bool codePageToUtf8(uint32_t codePage, const char* text, size_t n, std::string& out) {
  const char* charset = codePageCharset(codePage);
  if (charset == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Strict in this direction: a byte that the code page does not define fails the call instead of
  // turning into '?'.
  return runIconv(charset, "UTF-8", text, n, out, false);
}

bool utf8ToCodePage(uint32_t codePage, const char* text, size_t n, std::string& out) {
  const char* charset = codePageCharset(codePage);
  if (charset == nullptr) {
    errno = EINVAL;
    return false;
  }
  return runIconv("UTF-8", charset, text, n, out, true);
}

uint32_t upperCase(uint32_t codePoint) {
  // ASCII is handled without the locale, so 'i' gives 'I' even under Turkish rules, where the
  // locale's own answer would be a dotted capital.
  if (codePoint < 0x80) return (codePoint >= 'a' && codePoint <= 'z') ? codePoint - 32 : codePoint;
  // Values beyond Unicode come back unchanged and never reach the C library.
  if (codePoint > 0x10FFFF) return codePoint;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(codePoint), userLocale().locale));
}

uint32_t lowerCase(uint32_t codePoint) {
  if (codePoint < 0x80) return (codePoint >= 'A' && codePoint <= 'Z') ? codePoint + 32 : codePoint;
  if (codePoint > 0x10FFFF) return codePoint;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(codePoint), userLocale().locale));
}

// Both arrays must end in a zero code point, as no lengths are passed. Without `caseSensitive`
// each side is folded through lowerCase before the locale's collation order is applied.
int compareText(const uint32_t* a, const uint32_t* b, bool caseSensitive) {
  static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wchar_t holds a code point");
  std::vector<wchar_t> left, right;
  for (const uint32_t* p = a; *p != 0; ++p) left.push_back(static_cast<wchar_t>(caseSensitive ? *p : lowerCase(*p)));
  for (const uint32_t* p = b; *p != 0; ++p) right.push_back(static_cast<wchar_t>(caseSensitive ? *p : lowerCase(*p)));
  left.push_back(0);
  right.push_back(0);
  int rc = wcscoll_l(left.data(), right.data(), userLocale().locale);
  // wcscoll_l promises only a sign, so the result is reduced to -1, 0 or 1.
  return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

std::string userLocaleName() { return userLocale().name; }

}  // namespace plat
