// xpl/axo/modules/axo_pcregroup.h — a compiled PCRE pattern that answers the text of its first
// capturing group (the whole match when it has none), for reports that group values by it.
//
// Compiled with options 0 (bytes, no UTF-8 check), studied, and run under axo.re's match limits
// so that a pattern that backtracks without end stops with an error instead of holding a thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct real_pcre;
struct pcre_extra;

class AXO_PcreGroup {
 public:
  AXO_PcreGroup() = default;
  ~AXO_PcreGroup();
  AXO_PcreGroup(const AXO_PcreGroup&) = delete;
  AXO_PcreGroup& operator=(const AXO_PcreGroup&) = delete;

  //! Compiles `pattern`; a bad one raises RuntimeError "Error compiling regular expression: $errmsg".
  void compile(const std::string& pattern);
  //! True and the group's text on a match; false when the pattern does not match or its first
  //! group took no part in the match. A match limit reached: RuntimeError naming the limit.
  bool group(const char* text, size_t length, std::string_view& out) const;

 private:
  real_pcre* m_compiled = nullptr;
  pcre_extra* m_study = nullptr;   //!< pcre_study's block, null when it had nothing to add
  pcre_extra* m_extra = nullptr;   //!< the study data (copied) plus the limits
  int m_captures = 0;
};
