// xpl/axo/object/axo_float.cpp — floats.
#include "xpl/axo/object/axo_float.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xpl/axo/object/axo_int.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"

namespace {
// Implements arithmetic, comparison, hashing, conversion and text forms over one immutable double.
// The arithmetic operators read their operand through AXO_Object_AsDouble and put the result in a
// new object. Text comes in two kinds: AXO_Float_Text gives a form that reads back to the same
// value, for saving and SQL, and AXO_Float_PrintText gives the form that str shows.
constexpr const char kAxoFloatSource[] = "axo_float";

double otherDouble(const AXO_Object& other) {
  // An empty operand counts as 0.0, so adding it changes nothing and dividing by it raises "Divide
  // by Zero".
  if (other.isEmpty()) return 0.0;
  double y;
  AXO_Object_AsDouble(other, y);
  return y;
}

}  // namespace

bool AXO_Float_ToInt64(double value, int64_t& out) {
  out = 0;
  double t = std::trunc(value);
  // The bounds are 2^63 and -2^63, both exact doubles: the upper one is excluded and the lower one
  // allowed. The test must come before the cast, which is undefined for a value out of range.
  if (std::isnan(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

std::string AXO_Float_Text(double value) {
  char buf[kXpkDoubleChars];
  if (!XPK_IsServer() && std::isfinite(value)) {
    // The later revision's six decimals, as long as they hold the value; the saved form stores
    // this text, so a value it would change gets the exact form instead.
    char six[400];
    std::snprintf(six, sizeof six, "%f", value);
    // 0.5 gives "0.500000", which reads back equal and is returned; 0.0000001 gives "0.000000",
    // which does not, and falls through to the exact form.
    if (std::strtod(six, nullptr) == value) return six;
  }
  XPK_FormatDouble(value, buf);
  return buf;
}

void AXO_Float_Set(AXO_Object& holder, double value) { holder.holdNew(new AXO_FloatType(value)); }

void AXO_Object_AsDouble(const AXO_Object& holder, double& out) {
  if (holder.isEmpty()) AXO_RaiseNullObject("AXO_Object_AsDouble");
  if (holder.is(kAxoFloatType)) {
    out = static_cast<AXO_FloatType*>(holder.get())->value();
    return;
  }
  AXO_Object f;
  holder->__float__(f);
  XPK_ASSERT(kAxoFloatSource, f.is(kAxoFloatType));
  out = static_cast<AXO_FloatType*>(f.get())->value();
}

void AXO_FloatType::__add__(AXO_Object& result, const AXO_Object& other) {
  AXO_Float_Set(result, m_value + otherDouble(other));
}
void AXO_FloatType::__sub__(AXO_Object& result, const AXO_Object& other) {
  AXO_Float_Set(result, m_value - otherDouble(other));
}
void AXO_FloatType::__mul__(AXO_Object& result, const AXO_Object& other) {
  AXO_Float_Set(result, m_value * otherDouble(other));
}
void AXO_FloatType::__div__(AXO_Object& result, const AXO_Object& other) {
  double y = otherDouble(other);
  if (y == 0) AXO_Raise(kAxoFloatSource, __LINE__, "NumericError", "", "Divide by Zero", nullptr);
  AXO_Float_Set(result, m_value / y);
}

int32_t AXO_FloatType::__cmp__(const AXO_Object& other) {
  double y;
  // A value that is neither float nor int, empty included, makes this float compare as the greater
  // one.
  if (other.is(kAxoFloatType))
    y = static_cast<AXO_FloatType*>(other.get())->m_value;
  else if (other.is(kAxoIntType))
    y = static_cast<double>(AXO_Object_GetInt64(other));
  else
    return 1;
  if (y == m_value) return 0;
  if (y < m_value) return 1;
  return -1;
}

int64_t AXO_FloatType::__int__() {
  int64_t v;
  if (AXO_Float_ToInt64(m_value, v)) return v;
  if (std::isnan(m_value))
    AXO_Raise(kAxoFloatSource, __LINE__, "ValueError", "", "cannot convert float NaN to integer", nullptr);
  throw XPK_Exception("", 0, "SafeIntArithmeticOverflow", "", kAxoOverflowText);
}

uint32_t AXO_FloatType::__hash__() {
  int64_t t;
  if (!AXO_Float_ToInt64(m_value, t)) {
    // NaN, infinities and huge magnitudes: the bits of the double stand in for the integer part.
    uint64_t bits;
    std::memcpy(&bits, &m_value, sizeof bits);
    return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
  }
  uint32_t h = static_cast<uint32_t>(static_cast<uint64_t>(t));
  double u = static_cast<double>(h);
  int64_t frac;
  // 2.5 hashes to 2 + 5000000 = 5000002. For -1.0, h is 0xFFFFFFFF and the difference is -2^32,
  // whose scaled product has zero low 32 bits, so a whole number hashes to the low bits of its
  // integer part. When the product leaves the 64-bit range, frac is 0.
  AXO_Float_ToInt64((m_value - u) * 10000000.0, frac);
  return h + static_cast<uint32_t>(static_cast<uint64_t>(frac));
}

std::string AXO_Float_PrintText(double value) {
  if (XPK_IsServer()) return AXO_Float_Text(value);
  char six[400];  // "%f" of the largest double is 316 characters
  std::snprintf(six, sizeof six, "%f", value);
  return six;
}

void AXO_FloatType::repr(AXO_TextSink& out, AXO_StackList&) {
  out.write(out.flag(AXO_TextSink::kFlagExactFloats) ? AXO_Float_Text(m_value) : AXO_Float_PrintText(m_value));
}
void AXO_FloatType::__reprsql__(AXO_TextSink& out) { out.write(AXO_Float_Text(m_value)); }
void AXO_FloatType::str(AXO_TextSink& out, AXO_StackList&) { out.write(AXO_Float_PrintText(m_value)); }

void AXO_FloatType::save(std::string& out) {
  std::string text = AXO_Float_Text(m_value);
  // One byte 8, then the text length in two bytes, high byte first, then the text: "0.500000" is
  // saved as 8, 0, 8 and its eight characters.
  out.push_back(8);
  out.push_back(static_cast<char>((text.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out += text;
}
