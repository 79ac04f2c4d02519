// xpl/axo/object/axo_format.cpp — the "%" and "$" template engines.
#include "xpl/axo/object/axo_format.h"

#include "xpl/axo/object/axo_text_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_localeformat.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
// Builds text from templates in two ways: "%" directives filled from a dictionary, a sequence or
// one value, and "$" names looked up by key. Both engines walk the template as code points and
// collect UTF-8 in a local string, which reaches result only at the end, so an error leaves result
// as it was. A "%" directive takes its value first, then flags, width and precision, then a code
// letter that picks the rendering and padding. AXO_StringFormat_Install hands both engines to the
// string code as hooks.
constexpr const char kAxoFormatSource[] = "axo_format";
constexpr uint32_t kErrorInvalidParameter = 87;
// These three are private-use code points placed inside a text; the character after a marker gives
// its kind.
constexpr char32_t kEscapeMarker = 0x10FFF0;
constexpr char32_t kHighlightOpen = 0x10FFF2;
constexpr char32_t kHighlightClose = 0x10FFF3;

void appendUtf8(std::string& out, char32_t c) { AXO_AppendUtf8(out, c); }

[[noreturn]] void valueError(const char* message) {
  AXO_Raise(kAxoFormatSource, __LINE__, "ValueError", "", message, nullptr);
}

AXO_Object stringKey(std::u32string_view name) {
  std::string text;
  for (char32_t c : name) appendUtf8(text, c);
  AXO_Object key;
  AXO_String_Set(key, text);
  return key;
}

// Private-use forms mapped back and highlight markers dropped (s, r, S).
std::string cleanMarkers(const std::string& text) {
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.decodePrivateUse();
  u.removeMarkers();
  return u.getUtf8();
}

std::u32string decodedCodePoints(const std::string& text) {
  // Unlike cleanMarkers, this keeps the markers, since htmlForm turns them into markup. The copy
  // stops at the first zero code point.
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.decodePrivateUse();
  const uint32_t* p = u.getUtf32();
  std::u32string out;
  if (p != nullptr)
    for (; *p != 0; ++p) out.push_back(static_cast<char32_t>(*p));
  return out;
}

std::string groupThrees(const std::string& digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in where the digits still to come are a multiple of three: "1234567" has 6 left
    // at i = 1 and 3 left at i = 4, giving "1,234,567". The caller must take off a sign first, or
    // "-123456" would become "-,123,456".
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The part of a directive between its value and its code letter. A width of 0 pads nothing, and a
// precision that is not written stays 0, so "%f" passes 0 where C's printf would use six.
struct Directive {
  bool longForm = false, grouping = false, left = false, zero = false;
  int width = 0, precision = 0;
  bool hasPrecision = false;
};

// Numbers: right-aligned by default; the zero fill goes after a leading sign.
void padNumber(std::string& out, const std::string& text, const Directive& d) {
  size_t len = text.size();
  size_t w = static_cast<size_t>(d.width);
  if (len >= w) {
    out += text;
  } else if (d.left) {
    out += text;
    out.append(w - len, ' ');
  } else if (d.zero) {
    // "-42" in a width of 6 becomes "-00042": the sign is written first, then three zeros, then
    // the digits. The d.left branch is tested earlier, so the "-" flag cancels the zero fill.
    size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    out.append(text, 0, sign);
    out.append(w - len, '0');
    out.append(text, sign, std::string::npos);
  } else {
    out.append(w - len, ' ');
    out += text;
  }
}

// Texts: left-aligned by default; `plainBytes` is the length compared with the width.
void padText(std::string& out, const std::string& shown, size_t plainBytes, const Directive& d) {
  size_t w = static_cast<size_t>(d.width);
  size_t fill = plainBytes < w ? w - plainBytes : 0;
  // For texts the "-" flag puts the fill in front and so right-aligns, the opposite of padNumber.
  // plainBytes is kept apart from shown because markup must not use up the width: a "<" is shown
  // as four bytes but counts as 1, so a width of 3 still adds two spaces.
  if (d.left) out.append(fill, ' ');
  out += shown;
  if (!d.left) out.append(fill, ' ');
}

std::string groupedInteger(int64_t v, bool grouping) {
  char buf[32];
  XPK_FormatInt64(buf, sizeof buf, v);
  if (!grouping) return buf;
  std::string s = buf;
  if (s[0] == '-') return "-" + groupThrees(s.substr(1));
  return groupThrees(s);
}

std::string htmlForm(const std::u32string& cps, const Directive& d, bool server) {
  std::string out;
  // In the server the "," flag asks for a wbr tag before ordinary ASCII characters other than
  // letters and digits, so "a.b" may break before the point. The "-" flag turns this off and also
  // selects the strike form for escaped stretches.
  bool wbr = server && d.grouping && !d.left;
  size_t i = 0;
  while (i < cps.size()) {
    char32_t c = cps[i];
    if (c == kEscapeMarker) {
      if (i + 1 >= cps.size()) break;
      char32_t kind = cps[i + 1];
      // The kind digit tells how many code points after it belong to the escaped stretch. With
      // another kind only the marker and the kind are dropped, and what follows is handled as
      // normal text. The loop over k also stops at the end of the text, so a short stretch still
      // gets its closing tags.
      size_t count = kind == '2' ? 2 : kind == '4' ? 4 : kind == '8' ? 8 : 0;
      i += 2;
      if (count == 0) continue;
      out += d.left ? "<strike>" : "<b>[</b><i><font color=\"red\">";
      for (size_t k = 0; k < count && i < cps.size(); ++k, ++i) appendUtf8(out, cps[i]);
      out += d.left ? "</strike>" : "</font></i><b>]</b>";
      continue;
    }
    if (server && (c == kHighlightOpen || c == kHighlightClose)) {
      if (i + 1 >= cps.size()) break;
      char32_t kind = cps[i + 1];
      i += 2;
      if (kind == 'C' || kind == 'V') {
        if (c == kHighlightOpen)
          out += kind == 'C' ? "<span class=\"ctag\">" : "<span class=\"vtag\">";
        else
          out += "</span>";
      }
      continue;
    }
    if (wbr && c < 128 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      out += "<wbr />";
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      appendUtf8(out, c);
    ++i;
  }
  return out;
}

uint32_t threadLocale() { return AXO_GetThreadLocale() & 0xffff; }

std::string eightDecimals(double v) {
  // Enough for the largest double: a sign, 309 digits, a point, eight decimals and the NUL come to
  // 320 bytes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}

[[noreturn]] void localeFailure(const char* api) {
  XPK_ThrowWin32Error(kErrorInvalidParameter, api);
  std::abort();  // not reached: the code is not 0
}

// index counts code points of the template, not bytes of templText.
[[noreturn]] void unknownCode(size_t index, std::string_view templText) {
  std::string control(templText);
  if (XPK_IsServer()) {
    AXO_Raise(kAxoFormatSource, __LINE__, "ValueError", "index,control", "unknown format code at position $index in $control",
              nullptr,
              {AXO_ErrorValue::ofNumber("index", static_cast<int64_t>(index)),
               AXO_ErrorValue::ofText("control", control.c_str())});
  }
  // The later revision's "%(index)s" takes a text.
  std::string indexText = std::to_string(index);
  AXO_Raise(kAxoFormatSource, __LINE__, "ValueError", "index,control", "unknown format code at position %(index)s in %(control)s",
            nullptr,
            {AXO_ErrorValue::ofText("index", indexText.c_str()), AXO_ErrorValue::ofText("control", control.c_str())});
}

void expandHook(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values) {
  AXO_String_Expand(result, templ, values);
}
void substituteHook(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values, bool exact) {
  AXO_String_Substitute(result, templ, values, exact);
}

}  // namespace

void AXO_String_Expand(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values) {
  if (!templ.is(kAxoStringType))
    AXO_Raise(kAxoFormatSource, __LINE__, "RuntimeError", "", "Must pass a string to expand", nullptr);
  XPK_ASSERT(kAxoFormatSource, !values.isEmpty());
  AXO_StringType* s = PyString_SafeCast(templ);
  AXO_String_ExpandCodes(result, s->view(), s->codePoints(), values);
}

void AXO_String_ExpandCodes(AXO_Object& result, std::string_view templText, std::u32string_view t,
                            const AXO_Object& values) {
  XPK_ASSERT(kAxoFormatSource, !values.isEmpty());
  const bool server = XPK_IsServer();
  // The type of values decides how a directive finds its value: a dictionary needs "%(name)", a
  // list or tuple is read in order through counter, and anything else can be used once. Nothing is
  // checked after the loop, so surplus list items are ignored.
  enum class Mode { byName, byPosition, single } mode = Mode::single;
  if (values.is(kAxoDictType))
    mode = Mode::byName;
  else if (values.is(kAxoListType) || values.is(kAxoTupleType))
    mode = Mode::byPosition;
  int64_t counter = 0;
  bool singleUsed = false;
  std::string out;
  out.reserve(t.size() + 16);
  size_t i = 0;
  while (i < t.size()) {
    char32_t c = t[i];
    if (c != '%') {
      appendUtf8(out, c);
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    ++i;
    // The value first.
    AXO_Object value;
    if (i < t.size() && t[i] == '(') {
      if (mode != Mode::byName) valueError("attempt to do dict lookup on non dict param");
      size_t close = t.find(U')', i + 1);
      if (close == std::u32string_view::npos) valueError("missing the ) on string replacement with dict");
      AXO_Object key = stringKey(t.substr(i + 1, close - i - 1));
      values->__getitem__(value, key);
      // When the lookup leaves value empty, the name itself stands in, so "%(city)s" prints
      // "city". The test for running out of values below therefore does not fire for a dictionary.
      if (value.isEmpty()) value = key;
      i = close + 1;
    } else if (mode == Mode::byName) {
      valueError("attempt to do indexed lookup in dict param");
    } else if (mode == Mode::byPosition) {
      AXO_Object index;
      AXO_Int_Set64(index, counter++);
      values->__getitem__(value, index);
    } else {
      if (singleUsed) valueError("string replacement requires multiple list param");
      singleUsed = true;
      value = values;
    }
    if (value.isEmpty()) valueError("ran out of string params");

    // Then the flags, in their fixed order.
    Directive d;
    // Each flag is tried once, in this order: "%,-08.2f" sets grouping, left, zero, width 8 and
    // precision 2, while in "%-,f" the "," is taken as the code letter and raises. Outside the
    // server "!" ends up as the code letter in the same way.
    if (server && i < t.size() && t[i] == '!') d.longForm = true, ++i;
    if (i < t.size() && t[i] == ',') d.grouping = true, ++i;
    if (i < t.size() && t[i] == '-') d.left = true, ++i;
    if (i < t.size() && t[i] == '0') d.zero = true, ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Clamped after each digit, so a long run of digits cannot grow past the limit.
      d.width = std::min(d.width * 10 + static_cast<int>(t[i] - '0'), kAxoFormatMaxWidth);
      ++i;
    }
    if (i < t.size() && t[i] == '.') {
      d.hasPrecision = true;
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        d.precision = std::min(d.precision * 10 + static_cast<int>(t[i] - '0'), kAxoFormatMaxPrecision);
        ++i;
      }
    }
    if (i >= t.size()) unknownCode(i, templText);
    char32_t code = t[i];
    size_t codeIndex = i;
    ++i;
    switch (code) {
      case 'i': padNumber(out, groupedInteger(value->__int__(), d.grouping), d); break;
      case 'x': {
        char buf[16];
        // Only the low 32 bits are shown: -1 prints "ffffffff" and 4294967301 prints "5".
        std::snprintf(buf, sizeof buf, "%x", static_cast<uint32_t>(value->__int__()));
        padNumber(out, d.grouping ? groupThrees(buf) : std::string(buf), d);
        break;
      }
      case 'f': {
        double v = 0;
        AXO_Object_AsDouble(value, v);
        char buf[400];
        XPK_FormatFixed(d.precision, buf, sizeof buf, v);
        std::string text = buf;
        if (d.grouping) {
          size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
          size_t dot = text.find('.');
          std::string intPart = text.substr(sign, (dot == std::string::npos ? text.size() : dot) - sign);
          // Groups only when the integer part is all digits, so a text such as "inf" is left
          // alone. "-1234.50" splits into the sign, "1234" and ".50" and becomes "-1,234.50".
          // Padding follows, so the commas count towards the width.
          if (intPart.find_first_not_of("0123456789") == std::string::npos)
            text = text.substr(0, sign) + groupThrees(intPart) + (dot == std::string::npos ? "" : text.substr(dot));
        }
        padNumber(out, text, d);
        break;
      }
      case 'F':
      case 'C': {
        if (!server) unknownCode(codeIndex, templText);
        double v = 0;
        AXO_Object_AsDouble(value, v);
        std::string text;
        if (code == 'F') {
          if (!plat::formatNumber(threadLocale(), eightDecimals(v), text)) localeFailure("GetNumberFormat");
        } else {
          if (!plat::formatCurrency(threadLocale(), std::stod(eightDecimals(v)), text)) localeFailure("GetCurrencyFormat");
        }
        // Appended without padNumber or padText, so width and fill have no effect here; the same
        // goes for the codes I, D, T and S.
        out += text;
        break;
      }
      case 'I': {
        char buf[32];
        XPK_FormatInt64(buf, sizeof buf, value->__int__());
        std::string text;
        if (!plat::formatNumber(threadLocale(), buf, text)) localeFailure("GetNumberFormat");
        std::string sep = plat::decimalSeparator(threadLocale());
        // The platform's number form can bring decimals with it. Cutting at the first byte of the
        // separator leaves the grouped integer: "1,234.00" becomes "1,234" where the separator is
        // ".".
        size_t cut = text.find(sep.substr(0, 1));
        if (cut != std::string::npos) text.resize(cut);
        out += text;
        break;
      }
      case 'D':
      case 'T': {
        int64_t when = AXO_Object_ToTime(value);
        // A time of 0 prints nothing, and so does a date or time the platform cannot convert;
        // number and currency failures raise instead.
        if (when == 0) break;
        std::string text;
        if (code == 'D') {
          bool longForm = server ? d.longForm : true;
          if (!plat::formatDate(threadLocale(), when, longForm, text)) break;  // unconvertible: nothing
        } else {
          if (!plat::formatTime(threadLocale(), when, text)) break;
        }
        out += text;
        break;
      }
      case 's':
      case 'r': {
        if (code == 'r' && !server) unknownCode(codeIndex, templText);
        std::string text;
        if (code == 's')
          AXO_Object_AsString(value, text);
        else
          AXO_Object_ToString(value, text, false);
        std::string clean = cleanMarkers(text);
        padText(out, clean, clean.size(), d);
        break;
      }
      case 'S': {
        // The process code page is UTF-8: the multi-byte form is the cleaned text itself.
        std::string text;
        AXO_Object_AsString(value, text);
        out += cleanMarkers(text);
        break;
      }
      case 'h': {
        std::string text;
        AXO_Object_AsString(value, text);
        std::u32string cps = decodedCodePoints(text);
        std::string plain;
        for (char32_t cp : cps) appendUtf8(plain, cp);
        padText(out, htmlForm(cps, d, server), plain.size(), d);
        break;
      }
      case 'q': {
        std::string text;
        AXO_Object_AsString(value, text);
        std::string shown;
        for (char b : text) {
          // Only the double quote is replaced, and the width is compared with the length before
          // replacement.
          if (b == '"')
            shown += "&quot;";
          else
            shown.push_back(b);
        }
        padText(out, shown, text.size(), d);
        break;
      }
      default: unknownCode(codeIndex, templText);
    }
  }
  AXO_String_Set(result, out);
}

void AXO_String_Substitute(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values, bool exact) {
  if (!templ.is(kAxoStringType))
    AXO_Raise(kAxoFormatSource, __LINE__, "RuntimeError", "", "Must pass a string to substitute", nullptr);
  XPK_ASSERT(kAxoFormatSource, !values.isEmpty());
  AXO_String_SubstituteNames(result, PyString_SafeCast(templ)->codePoints(), values, exact);
}

void AXO_String_SubstituteNames(AXO_Object& result, std::u32string_view t, const AXO_Object& values, bool exact) {
  XPK_ASSERT(kAxoFormatSource, !values.isEmpty());
  std::string out;
  out.reserve(t.size() + 16);
  size_t i = 0;
  while (i < t.size()) {
    char32_t c = t[i];
    if (c != '$') {
      appendUtf8(out, c);
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::u32string_view name;
    if (i + 1 < t.size() && t[i + 1] == '{') {
      size_t close = t.find(U'}', i + 2);
      if (close == std::u32string_view::npos) valueError("missing the } on string substitute");
      name = t.substr(i + 2, close - i - 2);
      i = close + 1;
    } else {
      size_t b = i + 1, e = b;
      while (e < t.size() && ((t[e] >= 'a' && t[e] <= 'z') || (t[e] >= 'A' && t[e] <= 'Z') ||
                              (t[e] >= '0' && t[e] <= '9') || t[e] == '_'))
        ++e;
      name = t.substr(b, e - b);
      i = e;
    }
    AXO_Object key = stringKey(name);
    AXO_Object value;
    values->__getitem__(value, key);
    if (value.isEmpty()) {
      // A name whose lookup leaves value empty is written back. With exact, "$who" stays as it is
      // and "${who}" loses its braces to become "$who"; without exact both give "who".
      if (exact) out.push_back('$');
      out += key.cString();
      continue;
    }
    std::string text;
    AXO_Object_AsString(value, text);
    EPA_Unicode u;
    u.setUtf8(text.c_str(), static_cast<int>(text.size()));
    // Only the private-use forms are mapped back; markers stay in the text, unlike the "s" code
    // above, which removes them.
    u.decodePrivateUse();
    out += u.getUtf8();
  }
  AXO_String_Set(result, out);
}

void AXO_StringFormat_Install() { AXO_String_SetExpanders(expandHook, substituteHook); }
