// xpl/axo/object/axo_none.cpp — None, True and False.
#include "xpl/axo/object/axo_none.h"

#include "xpl/axo/object/axo_int.h"
#include "xpl/xpk/xpk_edition.h"

namespace {
// Compares an integer against a truth value: any nonzero integer equals True.
bool isInt(const AXO_Object& v) { return v.is(kAxoIntType); }
}  // namespace

// Built on the first call, which the language makes thread-safe for a local static. The object is
// never deleted, so it outlives static destruction at exit.
AXO_Type* AXO_None() {
  static AXO_NoneType* const value = new AXO_NoneType;
  return value;
}
// Makes no edition check itself; AXO_Object_SetTrue does that, so holders should be filled through
// it.
AXO_Type* AXO_True() {
  static AXO_TrueType* const value = new AXO_TrueType;
  return value;
}
AXO_Type* AXO_False() {
  static AXO_FalseType* const value = new AXO_FalseType;
  return value;
}

void AXO_Object_SetNone(AXO_Object& holder) { holder = AXO_None(); }
// Outside the server the holder gets a plain integer, so type tests against kAxoTrueType do not
// match there.
void AXO_Object_SetTrue(AXO_Object& holder) {
  if (XPK_IsServer())
    holder = AXO_True();
  else
    AXO_Int_Set64(holder, 1);
}
void AXO_Object_SetFalse(AXO_Object& holder) {
  if (XPK_IsServer())
    holder = AXO_False();
  else
    AXO_Int_Set64(holder, 0);
}
// Goes through the two setters so that the edition rule stays in one place.
void AXO_Object_SetBool(AXO_Object& holder, bool value) {
  if (value)
    AXO_Object_SetTrue(holder);
  else
    AXO_Object_SetFalse(holder);
}

// ---- None ---------------------------------------------------------------------------------------

int32_t AXO_NoneType::__cmp__(const AXO_Object& other) { return other.is(kAxoNoneType) ? 0 : 1; }
// Answers the shared object itself, so a copy keeps its identity.
void AXO_NoneType::__copy__(AXO_Object& result) { result = this; }
// Writes null only when both conditions hold; a JSON sink outside the server still gets None.
void AXO_NoneType::repr(AXO_TextSink& out, AXO_StackList&) {
  out.write(out.json() && XPK_IsServer() ? "null" : "None");
}
void AXO_NoneType::str(AXO_TextSink& out, AXO_StackList& stack) { repr(out, stack); }
// The tag byte is the whole record. None, True and False use 9, 10 and 11, so changing one changes
// the saved form.
void AXO_NoneType::save(std::string& out) { out.push_back(9); }

// ---- True ---------------------------------------------------------------------------------------

int32_t AXO_TrueType::__cmp__(const AXO_Object& other) {
  if (other.is(kAxoTrueType)) return 0;
  // The type test comes first, so __int__ is asked of integers only: 5 equals True, but the string
  // "5" does not.
  if (isInt(other) && other->__int__() != 0) return 0;
  // Means unequal, not greater: no branch answers -1, so the result gives no order.
  return 1;
}
void AXO_TrueType::__copy__(AXO_Object& result) { result = this; }
void AXO_TrueType::repr(AXO_TextSink& out, AXO_StackList&) {
  // The numeric flag is tested before the JSON flag.
  if (out.flag(AXO_TextSink::kFlagNumeric))
    out.put('1');
  else
    out.write(out.json() ? "true" : "True");
}
void AXO_TrueType::str(AXO_TextSink& out, AXO_StackList& stack) { repr(out, stack); }
void AXO_TrueType::save(std::string& out) { out.push_back(10); }

// ---- False --------------------------------------------------------------------------------------

int32_t AXO_FalseType::__cmp__(const AXO_Object& other) {
  if (other.is(kAxoFalseType)) return 0;
  // The mirror of True's rule: only the integer 0 matches.
  if (isInt(other) && other->__int__() == 0) return 0;
  return 1;
}
void AXO_FalseType::__copy__(AXO_Object& result) { result = this; }
void AXO_FalseType::repr(AXO_TextSink& out, AXO_StackList&) {
  // With both flags set the digit wins, as for True.
  if (out.flag(AXO_TextSink::kFlagNumeric))
    out.put('0');
  else
    out.write(out.json() ? "false" : "False");
}
void AXO_FalseType::str(AXO_TextSink& out, AXO_StackList& stack) { repr(out, stack); }
void AXO_FalseType::save(std::string& out) { out.push_back(11); }
