// xpl/axo/modules/axo_pcregroup.cpp — AXO_PcreGroup (see the header).
#include "xpl/axo/modules/axo_pcregroup.h"

#include <pcre.h>

#include "xpl/axo/modules/axo_re.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Compiles a PCRE pattern once, then runs it on many texts to pull out one piece of each.
// compile() must come before group(): it builds the code, the study data, the block holding the
// match limits and the capture count, and group() reads them without changing them. Failures
// inside PCRE become RuntimeError; a plain non-match is only a false answer.
constexpr const char* kAxoPcreGroupSource = "axo_pcregroup";
constexpr int kAxoPcreGroupOffsets = 1024;
}  // namespace

AXO_PcreGroup::~AXO_PcreGroup() {
  // m_extra is a plain copy of the struct, so deleting it leaves the study data it points to for
  // pcre_free_study.
  delete m_extra;
  if (m_study != nullptr) pcre_free_study(m_study);
  if (m_compiled != nullptr) pcre_free(m_compiled);
}

void AXO_PcreGroup::compile(const std::string& pattern) {
  const char* error = nullptr;
  int offset = 0;
  m_compiled = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
  if (m_compiled == nullptr) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("errmsg", error != nullptr ? error : "");
    throw XPK_Exception(kAxoPcreGroupSource, __LINE__, "RuntimeError", "errmsg", 
                        XPK_EditionText("Error compiling regular expression: $errmsg",
                                        "Error compiling regular expression: %(errmsg)s"));
  }
  const char* studyError = nullptr;
  m_study = pcre_study(m_compiled, 0, &studyError);
  // The block is needed even when pcre_study returns null, because it carries the limits. The copy
  // is shallow, so m_study must live as long as m_extra, and the limits go in after it because the
  // copy overwrites every field.
  m_extra = new pcre_extra{};
  if (m_study != nullptr) *m_extra = *m_study;
  AXO_RE_ApplyLimits(*m_extra);
  pcre_fullinfo(m_compiled, m_study, PCRE_INFO_CAPTURECOUNT, &m_captures);
}

// `out` is a view into `text`, so the caller's buffer must outlive it; on false it is left as it
// was.
bool AXO_PcreGroup::group(const char* text, size_t length, std::string_view& out) const {
  int offsets[kAxoPcreGroupOffsets];
  const int rc = pcre_exec(m_compiled, m_extra, text, static_cast<int>(length), 0, 0, offsets, kAxoPcreGroupOffsets);
  if (rc == PCRE_ERROR_NOMATCH) return false;
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("limit", rc == PCRE_ERROR_MATCHLIMIT ? "match limit" : "recursion limit");
    throw XPK_Exception(kAxoPcreGroupSource, __LINE__, "RuntimeError", "limit",
                        XPK_EditionText("The regular expression reached its $limit",
                                        "The regular expression reached its %(limit)s"));
  }
  if (rc < 0) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceNumber(rc, "code");
    throw XPK_Exception(kAxoPcreGroupSource, __LINE__, "RuntimeError", "code", 
                        XPK_EditionText("Regular expression match failed ($code)", "Regular expression match failed (%(code)i)"));
  }
  // No group: the whole match. rc 1 with a group means group 1 did not take part.
  const int index = m_captures == 0 ? 0 : 1;
  // With (a)|(b) on "b", rc is 3 but offsets[2] is -1, so the answer is false.
  if (index == 1 && (rc < 2 || offsets[2] < 0)) return false;
  // With id=(\d+) on "id=42", the pair for group 1 is 3 and 5, which gives "42".
  out = std::string_view(text + offsets[2 * index], static_cast<size_t>(offsets[2 * index + 1] - offsets[2 * index]));
  return true;
}
