// xpl/axo/object/axo_secret.cpp — secret values.
#include "xpl/axo/object/axo_secret.h"

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_text_internal.h"

namespace {
// Holds a private copy of a text and keeps it out of printed forms, while native callers read it
// through cString. For scripts, __getattr__ binds the name "string" to method 0, and callMethod
// answers that number with the clear text.
constexpr const char kAxoSecretSource[] = "axo_secret";
}

AXO_SecretType::AXO_SecretType(const AXO_Object& source) : AXO_Type(kAxoSecretType), m_text(source.cString()) {}

// Any number other than 0 leaves result untouched; arguments are ignored.
void AXO_SecretType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple&, const AXO_Dictionary&) {
  if (method == 0) AXO_String_Set(result, std::string_view(m_text));
}

void AXO_SecretType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!name.isEmpty() && name->equalsCString("string")) {
    // The last argument is true here, where string methods pass false.
    AXO_CallAdapter_NewBound(this, result, 0, true);
    return;
  }
  AXO_Type::__getattr__(result, name, depth);
}

uint32_t AXO_SecretType::__hash__() { return AXO_String_Hash(m_text); }

int32_t AXO_SecretType::__len__() {
  // Counts code points, not bytes, decoding afresh on each call: a two-byte é counts as 1.
  std::u32string points;
  if (!AXO_Utf8ToUtf32(m_text, points))
    AXO_Raise(kAxoSecretSource, __LINE__, "UnicodeError", "", "Conversion Failue", nullptr);
  return static_cast<int32_t>(points.size());
}

void AXO_SecretType::repr(AXO_TextSink& out, AXO_StackList&) { out.write(out.json() ? "\"\"" : "''"); }
void AXO_SecretType::str(AXO_TextSink& out, AXO_StackList&) { out.write("---secret---"); }
