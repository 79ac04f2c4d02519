// xpl/axo/object/axo_float.h — floats (an IEEE double), immutable and never shared.
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"

class AXO_FloatType final : public AXO_Type {
 public:
  explicit AXO_FloatType(double value = 0.0) : AXO_Type(kAxoFloatType), m_value(value) {}

  double value() const { return m_value; }

  void __add__(AXO_Object& result, const AXO_Object& other) override;
  //! 0 when equal, 1 when the other is smaller, -1 otherwise (so NaN answers -1).
  int32_t __cmp__(const AXO_Object& other) override;
  void __copy__(AXO_Object& result) override { result = this; }
  void __div__(AXO_Object& result, const AXO_Object& other) override;
  void __float__(AXO_Object& result) override { result = this; }
  uint32_t __hash__() override;
  //! Truncated toward zero. NaN raises ValueError "cannot convert float NaN to integer"; a value
  //! outside the 64-bit range raises "SafeIntArithmeticOverflow".
  int64_t __int__() override;
  void __mul__(AXO_Object& result, const AXO_Object& other) override;
  bool __nonzero__() override { return m_value != 0; }
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void __sub__(AXO_Object& result, const AXO_Object& other) override;
  void save(std::string& out) override;
  //! The later revision's SQL-literal form: the number's text.
  void __reprsql__(AXO_TextSink& out) override;

 private:
  double m_value;
};

//! The holder refers to a new float.
void AXO_Float_Set(AXO_Object& holder, double value);
//! A float's value, or any other value's __float__ (whose answer must be a float, else
//! AssertionError). Empty: RuntimeError "Null object passed to AXO_Object_AsDouble".
void AXO_Object_AsDouble(const AXO_Object& holder, double& out);
//! The exact text of a float, for the forms that must read back (saved form, SQL literal):
//! "%.17f" where that text holds the value (XPK_FormatDouble), otherwise the shortest exponent
//! form that does; the later revision writes "%f" where six decimals hold the value. Every text
//! reads back to the same value with the literal reader.
std::string AXO_Float_Text(double value);
//! The text repr and str print: the exact text in the server; six decimals ("%f") in the later
//! revision, whatever they lose (sqrt(2) prints 1.414214).
std::string AXO_Float_PrintText(double value);
//! Truncates toward zero; false (and 0) for NaN or a value outside the 64-bit range.
bool AXO_Float_ToInt64(double value, int64_t& out);
