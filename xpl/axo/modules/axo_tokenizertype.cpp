// xpl/axo/modules/axo_tokenizertype.cpp — the script type "axo.tokenizer".
#include "xpl/axo/modules/axo_tokenizertype.h"

#include <cstring>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

// Gives scripts a tokenizer object that steps through one line of text. A script gets it from
// "create" in "axo.tokenizer", looks up a method by name through __getattr__, and the bound
// adapter carries that method's number to callMethod. All calls on one object share the position
// in m_tokenizer, so assign comes first and each later result depends on the calls before it.
AXO_TokenizerType::AXO_TokenizerType() : AXO_ModuleType(kAxoTokenizerType), m_tokenizer(AXO_Tokenizer::Mode::script) {}

void AXO_TokenizerType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  // Bound adapters keep the tokenizer alive while a script holds one of its methods.
  static constexpr struct {
    const char* name;
    // "token" and "tokens" share one number, so both read the current token without moving.
    int32_t method;
  } kMethods[] = {{"assign", kAssign}, {"next", kNext}, {"back", kBack}, {"token", kToken}, {"tokens", kToken}};
  const char* text = name.cString();
  // An unmatched name leaves result as the caller passed it.
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
}

void AXO_TokenizerType::currentToken(AXO_Object& result) {
  switch (m_tokenizer.tokenType()) {
    case axotok::name:
      m_tokenizer.getName(result);
      break;
    case axotok::string:
      m_tokenizer.getString(result);
      break;
    case axotok::number:
      m_tokenizer.getNumber(result, false);
      break;
    // Any other type, end of line included, yields its display text rather than a parsed value.
    default:
      AXO_String_Set(result, AXO_TokenDisplay(m_tokenizer.tokenType()));
      break;
  }
}

void AXO_TokenizerType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case kAssign:
      AXO_Tuple_CheckArgs(args, "s", "assign");
      m_tokenizer.setLine(args.get(0).cString());
      // Steps onto the first token at once: after assign, token returns the first token, while
      // next returns the second.
      m_tokenizer.nextToken();
      AXO_Object_SetNone(result);
      break;
    case kNext:
      m_tokenizer.nextToken();
      currentToken(result);
      break;
    case kBack:
      m_tokenizer.back();
      AXO_Object_SetNone(result);
      break;
    case kToken:
      currentToken(result);
      break;
    default:
      break;
  }
}

// False at the end of the line and for type 0, so a script can loop while the object is true.
bool AXO_TokenizerType::__nonzero__() { return m_tokenizer.tokenType() != axotok::eol && m_tokenizer.tokenType() != 0; }

void AXO_Tokenizer_Create(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) { result = new AXO_TokenizerType(); }

void AXO_TokenizerType_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.tokenizer", "create", AXO_Tokenizer_Create);
}

void AXO_TokenizerType_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_TokenizerType_Register, nullptr, nullptr); }
