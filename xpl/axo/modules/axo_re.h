// xpl/axo/modules/axo_re.h — the pattern preprocessor and compiled patterns of the module "axo.re".
//
// Patterns are PCRE patterns in UTF-8. Before PCRE sees one, the preprocessor removes the option
// groups (marker U+10FFF9, option text, '}') and reports "N", which inverts a match. Matching
// always runs under a match limit and a recursion limit, so a pathological pattern ends with an
// error instead of running for hours or exhausting the stack; only PCRE's "no match" is a
// non-match, every other failure (bad UTF-8 subject, limit reached) raises.
#pragma once
#include <cstdint>
#include <string_view>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"

struct real_pcre;
struct pcre_extra;

inline constexpr char kAxoREType[] = "AXO_RE";

//! UTF-8 bytes of the option marker U+10FFF9.
inline constexpr char kAxoREOptionMarker[] = "\xF4\x8F\xBF\xB9";
//! Backtracking steps and nested calls one match may take.
inline constexpr unsigned long kAxoREMatchLimit = 5000000;
inline constexpr unsigned long kAxoREMatchLimitRecursion = 4000;

//! The holder receives a new string of `pattern` without its option groups; `inverted` is 1
//! when a group's text was exactly "N". Invalid UTF-8: UnicodeError "Conversion Failue".
void preprocessPattern(std::string_view pattern, AXO_Object& result, unsigned char& inverted);

//! Fills `extra` (zeroed or from pcre_study) with the match limits above.
void AXO_RE_ApplyLimits(pcre_extra& extra);

class AXO_RE final : public AXO_Type {
 public:
  //! Keeps `pattern`, preprocesses its text and compiles it with `options` (PCRE_UTF8 added).
  AXO_RE(const AXO_Object& pattern, int options);
  ~AXO_RE() override;

  bool isCompiled() const { return m_compiled != nullptr; }
  bool isInverted() const { return m_inverted != 0; }
  const char* errorText() const { return m_errorText; }
  int32_t errorOffset() const { return m_errorOffset; }

  //! 1 when the text matches (or, inverted, does not), else 0.
  bool search(const char* text, size_t length) const;
  //! The whole match and the groups of the first match, or None.
  void findall(AXO_Object& result, const char* text, size_t length) const;
  //! RuntimeError "Failed to compile expression: ..." with the named values.
  [[noreturn]] void raiseCompileError() const;

  //! 0 search, 1 findall.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! "search" and "findall" answer bound call adapters.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

 private:
  AXO_Object m_pattern;
  const char* m_errorText = nullptr;  //!< PCRE's static text
  int32_t m_errorOffset = 0;
  real_pcre* m_compiled = nullptr;
  pcre_extra* m_extra = nullptr;      //!< our own block: the limits only
  unsigned char m_inverted = 0;
};

//! The script function compile (format "o" under "compile"; keywords switch options on).
//! A pattern that is not a string: TypeError.
void AXO_RE_Compile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Lifecycle init function: offers the bridge "compile" under "axo.re" (axo_modulehook.h);
//! nothing for stop.
void AXO_RE_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_RE_Register with the lifecycle registry (no dependencies).
void AXO_RE_RegisterLifecycle();
