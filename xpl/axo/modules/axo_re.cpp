// xpl/axo/modules/axo_re.cpp — the pattern preprocessor, AXO_RE and the function compile of "axo.re".
#include "xpl/axo/modules/axo_re.h"

#include <pcre.h>

#include <cstring>
#include <string>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns a script's pattern and option keywords into a compiled PCRE object and runs searches with
// it. AXO_RE_Compile builds an AXO_RE, whose constructor strips the option groups from the
// pattern, compiles the rest and stores any error instead of throwing; the caller then checks
// isCompiled(). Script calls reach the object through __getattr__, which binds a method number,
// and callMethod, which dispatches on that number to search or findall. Both run through
// execChecked, so a non-match stays apart from a failure, and callMethod reduces unexpected
// failures to one message.
constexpr const char kAxoReSource[] = "axo_re";
constexpr const char kUnexpected[] = "An unexpected error occured whilst evaluating regular expression";

// Offsets of findall: 1024 integers, two thirds of which PCRE uses for pairs.
constexpr int kFindallVector = 1024;

// Strict check: stray continuation bytes, truncated sequences, overlong forms, surrogates and
// values above U+10FFFF all fail. An empty text is valid.
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and all its continuation bytes must fit: "\xE2\x82" has 2 bytes left and needs
    // 2 after the lead, so 2 <= 2 rejects it before the loop reads past the end.
    if (n - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Catches overlong forms the lead byte alone does not show: E0 80 80 decodes to 0, which is
    // below 0x800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

struct OptionName {
  const char* keyword;
  int value;
};
// The values are PCRE's own option bits, so they can be joined with OR: PCRE_CASELESS and
// PCRE_MULTILINE together give 0x3.
constexpr OptionName kOptions[] = {
    {"PCRE_ANCHORED", 0x10},          {"PCRE_AUTO_CALLOUT", 0x4000}, {"PCRE_CASELESS", 0x1},
    {"PCRE_DOLLAR_ENDONLY", 0x20},    {"PCRE_DOTALL", 0x4},          {"PCRE_EXTENDED", 0x8},
    {"PCRE_EXTRA", 0x40},             {"PCRE_FIRSTLINE", 0x40000},   {"PCRE_MULTILINE", 0x2},
    {"PCRE_NO_AUTO_CAPTURE", 0x1000}, {"PCRE_UNGREEDY", 0x200},      {"PCRE_NO_UTF8_CHECK", 0x2000},
};

// The message has no placeholder for the code; PCRE's number goes only into the trace, as
// "pcre_error".
[[noreturn]] void raiseMatchError(int code) {
  XPK_Trace t;
  XPK_ThreadGlobal::traceNumber(code, "pcre_error");
  throw XPK_Exception(kAxoReSource, __LINE__, "RuntimeError", "", kUnexpected);
}

//! Runs pcre_exec; answers the count, -1 for no match, raises for any other failure.
int execChecked(const real_pcre* code, const pcre_extra* extra, const char* text, size_t length, int* vector,
                int vectorSize) {
  // pcre_exec takes the length as an int, so a longer text must be refused before the cast below.
  if (length > static_cast<size_t>(INT32_MAX)) raiseMatchError(PCRE_ERROR_BADLENGTH);
  int rc = pcre_exec(code, extra, text, static_cast<int>(length), 0, 0, vector, vectorSize);
  // Zero is also a match: PCRE returns it when the vector is too small for all the pairs. Callers
  // must test for >= 0, not > 0.
  if (rc >= 0) return rc;
  if (rc == PCRE_ERROR_NOMATCH) return -1;
  raiseMatchError(rc);
}
}  // namespace

// ---- Preprocessor -----------------------------------------------------------------------------

void preprocessPattern(std::string_view pattern, AXO_Object& result, unsigned char& inverted) {
  // Set first, so that a pattern without a marker can return early with its text unchanged.
  AXO_String_Set(result, pattern);
  inverted = 0;
  if (!isValidUtf8(pattern))
    AXO_Raise(kAxoReSource, __LINE__, "UnicodeError", "", "Conversion Failue", nullptr);
  const std::string_view marker(kAxoREOptionMarker, 4);
  size_t at = pattern.find(marker);
  if (at == std::string_view::npos) return;
  std::string out(pattern.substr(0, at));
  // Each round takes the piece between one marker and the next: the text up to '}' is the option,
  // the rest is pattern. A marker followed by "N}abc" sets `inverted` and keeps "abc". Options
  // other than "N" are dropped without effect, and a piece with no '}' adds nothing to the
  // pattern.
  while (at != std::string_view::npos) {
    size_t begin = at + marker.size();
    size_t next = pattern.find(marker, begin);
    std::string_view piece = pattern.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    size_t close = piece.find('}');
    std::string_view option = piece.substr(0, close);
    if (option == "N") inverted = 1;
    if (close != std::string_view::npos) out.append(piece.substr(close + 1));
    at = next;
  }
  AXO_String_Set(result, std::string_view(out));
}

// PCRE ignores the two limit fields unless their flag bits are set. The bits are ORed in so that a
// flag already set by pcre_study survives.
void AXO_RE_ApplyLimits(pcre_extra& extra) {
  extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = kAxoREMatchLimit;
  extra.match_limit_recursion = kAxoREMatchLimitRecursion;
}

// ---- AXO_RE -----------------------------------------------------------------------------------

AXO_RE::AXO_RE(const AXO_Object& pattern, int options) : AXO_Type(kAxoREType), m_pattern(pattern) {
  const char* text = pattern.cString();
  AXO_Object cleaned;
  preprocessPattern(text, cleaned, m_inverted);
  int offset = 0;
  m_compiled = pcre_compile(cleaned.cString(), options | PCRE_UTF8, &m_errorText, &offset, nullptr);
  // The offset counts bytes in the cleaned pattern, so after an option group was removed it does
  // not line up with the text the script passed.
  m_errorOffset = offset;
  if (m_compiled != nullptr) {
    m_extra = new pcre_extra();
    std::memset(m_extra, 0, sizeof *m_extra);
    AXO_RE_ApplyLimits(*m_extra);
  }
}

AXO_RE::~AXO_RE() {
  if (m_compiled != nullptr) pcre_free(m_compiled);
  delete m_extra;
}

void AXO_RE::raiseCompileError() const {
  XPK_Trace t;
  XPK_ThreadGlobal::traceString("pcre_errormsg", m_errorText != nullptr ? m_errorText : "");
  XPK_ThreadGlobal::traceNumber(m_errorOffset, "pcre_erroroffset");
  throw XPK_Exception(kAxoReSource, __LINE__, "RuntimeError", "",
                      XPK_EditionText("Failed to compile expression: $pcre_errormsg (offset $pcre_erroroffset)",
                                      "Failed to compile expression: %(pcre_errormsg)s (offset %(pcre_erroroffset)i)"));
}

bool AXO_RE::search(const char* text, size_t length) const {
  if (m_compiled == nullptr) raiseCompileError();
  // Only whether there was a match matters, so no room is given for offsets. PCRE uses the vector
  // in thirds, so 2 integers hold no pair and a match answers 0.
  int vector[2];
  bool matched = execChecked(m_compiled, m_extra, text, length, vector, 2) >= 0;
  // An inverted pattern swaps the answer: a match gives false and a non-match gives true. Errors
  // have already been raised by then, so they are never inverted.
  return matched != (m_inverted != 0);
}

// Inversion plays no part here; a non-match gives None for an inverted pattern too.
void AXO_RE::findall(AXO_Object& result, const char* text, size_t length) const {
  if (m_compiled == nullptr) raiseCompileError();
  int vector[kFindallVector];
  int rc = execChecked(m_compiled, m_extra, text, length, vector, kFindallVector);
  if (rc < 0) {
    AXO_Object_SetNone(result);
    return;
  }
  if (rc == 0)
    AXO_Raise(kAxoReSource, __LINE__, "RuntimeError", "", "Number of matches exceeded internal limit (512)", nullptr);
  AXO_List list;
  // rc is one more than the highest group that took part, so later groups are missing from the
  // list while earlier unused ones are empty strings. With (a)|(b), "a" gives ["a", "a"] and "b"
  // gives ["b", "", "b"].
  for (int pair = 0; pair < rc; ++pair) {
    AXO_Object piece;
    int begin = vector[2 * pair];
    int end = vector[2 * pair + 1];
    if (begin < 0)
      AXO_String_Set(piece, std::string_view());
    else
      AXO_String_SetN(piece, text + begin, static_cast<size_t>(end - begin));
    list.append(piece);
  }
  result = list.getObject();
}

void AXO_RE::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0 && method != 1) AXO_RaiseNotSupported("AXO_RE method");
  AXO_Tuple_CheckArgs(args, "s", method == 0 ? "search" : "findall");
  // Stays outside the try block, where the handlers would replace the compile error's text with
  // the general message.
  if (m_compiled == nullptr) raiseCompileError();
  AXO_Object subject = args.get(0);
  // The length comes from strlen below, so matching ends at the first zero byte of the subject.
  const char* text = subject.cString();
  try {
    if (method == 0)
      AXO_Int_Set(result, search(text, std::strlen(text)) ? 1 : 0);
    else
      findall(result, text, std::strlen(text));
  } catch (const XPK_Exception& e) {
    // Two errors pass unchanged: findall's overflow of its internal limit, and those from
    // raiseMatchError, which already carry the general message. Any other is replaced by a new
    // RuntimeError with that message.
    if (std::strcmp(e.getType(), "RuntimeError") == 0 && std::strstr(e.getShow(), "internal limit") != nullptr) throw;
    if (std::strcmp(e.getShow(), kUnexpected) == 0) throw;
    AXO_Raise(kAxoReSource, __LINE__, "RuntimeError", "", kUnexpected, nullptr);
  } catch (const std::exception&) {
    AXO_Raise(kAxoReSource, __LINE__, "RuntimeError", "", kUnexpected, nullptr);
  }
}

// The numbers bound here must agree with those callMethod tests: 0 for search, 1 for findall.
// Other names go to the base type.
void AXO_RE::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  if (std::strcmp(text, "search") == 0) return AXO_CallAdapter_NewBound(this, result, 0, false);
  if (std::strcmp(text, "findall") == 0) return AXO_CallAdapter_NewBound(this, result, 1, false);
  AXO_Type::__getattr__(result, name, depth);
}

// ---- Module function --------------------------------------------------------------------------

void AXO_RE_Compile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "o", "compile");
  AXO_Object pattern = args.get(0);
  if (!pattern.is(kAxoStringType)) AXO_RaiseWrongType(kAxoStringType, pattern.typeName() ? pattern.typeName() : "");
  int options = PCRE_UTF8;
  // Only the presence of a keyword is tested, not its value, and unknown keywords are ignored.
  for (const OptionName& o : kOptions)
    if (keywords.hasKey(AXO_Object(AXO_StringType::create(o.keyword)))) options |= o.value;
  AXO_Object re(new AXO_RE(pattern, options));
  if (!static_cast<AXO_RE*>(re.get())->isCompiled()) static_cast<AXO_RE*>(re.get())->raiseCompileError();
  // Assigned only after the compile check, so a bad pattern leaves the caller's holder untouched.
  result = re;
}

void AXO_RE_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.re", "compile", AXO_RE_Compile);
}

void AXO_RE_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_RE_Register, nullptr, nullptr); }
