// xpl/axo/object/axo_secret.h — secret values: a text that never shows when printed, logged or saved.
//
// str is "---secret---", repr an empty quoted text (so a printed structure reads back with an
// empty string in its place), save refuses. Native code reads the clear text with cString;
// scripts only through the "string" attribute, and only as trusted code.
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"

class AXO_SecretType final : public AXO_Type {
 public:
  //! Keeps the value's clear text (its cString).
  explicit AXO_SecretType(const AXO_Object& source);

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __copy__(AXO_Object& result) override { result = this; }
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  uint32_t __hash__() override;
  //! Code points of the text; invalid UTF-8 raises UnicodeError "Conversion Failue".
  int32_t __len__() override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  const char* cString() override { return m_text.c_str(); }

 private:
  std::string m_text;  //!< UTF-8 clear text
};
