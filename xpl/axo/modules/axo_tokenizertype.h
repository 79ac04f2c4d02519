// xpl/axo/modules/axo_tokenizertype.h — "axo.tokenizer": scripts scan their own text with the language's
// tokenizer (script mode). Methods: assign(text) loads a line and scans its first token, next()
// scans on and answers the token, back() steps back to the start of the current token,
// token()/tokens() answer it. A tokenizer is true while its current token is not the line's end.
#pragma once
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoTokenizerType[] = "axo.tokenizer";

class AXO_TokenizerType final : public AXO_ModuleType {
 public:
  enum Method : int32_t { kAssign = 0, kNext = 1, kBack = 2, kToken = 3 };

  AXO_TokenizerType();
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  bool __nonzero__() override;
  //! The method names answer bound adapters; other names are absent.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  //! The same value (a tokenizer has one position).
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  //! An identifier as a string, a literal as its value, any other token as its display text.
  void currentToken(AXO_Object& result);

  AXO_Tokenizer m_tokenizer;
};

//! "create" of "axo.tokenizer": a new empty tokenizer.
void AXO_Tokenizer_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init function: offers "create" under "axo.tokenizer"; nothing at stop.
void AXO_TokenizerType_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_TokenizerType_Register with the lifecycle registry.
void AXO_TokenizerType_RegisterLifecycle();
