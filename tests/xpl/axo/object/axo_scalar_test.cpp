// tests/xpl/axo/object/axo_scalar_test.cpp — None, True, False, integers, Quad64 and floats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_valueform.h"

using namespace axotest;

namespace {

// Built through the setter, so the result follows the revision: a truth value of its own in the
// server, the integer 1 in the later one.
AXO_Object TrueV() {
  AXO_Object o;
  AXO_Object_SetTrue(o);
  return o;
}
AXO_Object FalseV() {
  AXO_Object o;
  AXO_Object_SetFalse(o);
  return o;
}

// Calls the value's own save into an empty string, so a test can compare the type byte and
// whatever follows it byte for byte.
std::string SavedScalar(const AXO_Object& v) {
  std::string out;
  v->save(out);
  return out;
}

// Sets both flags explicitly, even to false, so the expected texts don't depend on what a new sink
// starts with.
std::string ReprFlags(const AXO_Object& v, bool numeric, bool json) {
  AXO_TextSink s;
  s.setFlag(AXO_TextSink::kFlagNumeric, numeric);
  s.setFlag(AXO_TextSink::kFlagJson, json);
  v->writeRepr(s);
  return s.text();
}

// 1.x None, True and False (server).
TEST(AxoTruth, ComparisonsHashesAndTexts) {
  QV_REQUIRE_SERVER();
  // cmp tells equal from unequal here and gives no order: False against True is 1, not -1. True
  // equals the integer 2 because integers are compared by truth, yet it differs from the float
  // 1.0. An empty right side is unequal.
  struct Case {
    AXO_Object left, right;
    int32_t cmp;
  } cases[] = {
      {None(), None(), 0},       {None(), AXO_Object(), 1}, {None(), I(0), 1},        {TrueV(), TrueV(), 0},
      {TrueV(), I(2), 0},        {TrueV(), I(0), 1},        {TrueV(), F(1.0), 1},     {FalseV(), I(0), 0},
      {FalseV(), FalseV(), 0},   {FalseV(), I(1), 1},       {FalseV(), TrueV(), 1},   {TrueV(), AXO_Object(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left->__cmp__(c.right), c.cmp) << Repr(c.left) << " vs " << (c.right ? Repr(c.right) : "empty");
    // For these values collate has to agree with __cmp__, row by row.
    EXPECT_EQ(c.left->collate(c.right), c.cmp);
  }
  for (const AXO_Object& v : {None(), TrueV(), FalseV()}) {
    // The three values share hash 0, so only __cmp__ tells them apart in a hashed lookup.
    EXPECT_EQ(v->__hash__(), 0u);
    AXO_Object copy;
    v->__copy__(copy);
    // A copy is the same object, not an equal one, so the pointers are compared.
    EXPECT_EQ(copy.get(), v.get());
  }
  EXPECT_FALSE(None()->__nonzero__());
  EXPECT_TRUE(TrueV()->__nonzero__());
  EXPECT_FALSE(FalseV()->__nonzero__());
  EXPECT_EQ(TrueV()->__int__(), 1);
  EXPECT_EQ(FalseV()->__int__(), 0);
  EXPECT_RAISES(None()->__int__(), "TypeError", "__int__ is not supported");
  EXPECT_RAISES({ AXO_Object r; None()->__add__(r, I(1)); }, "TypeError", "__add__ is not supported");

  // The numeric flag wins over JSON for truth values: True with both set prints "1", not "true".
  // None has no numeric form and stays "None" under that flag.
  struct TextCase {
    AXO_Object value;
    bool numeric, json;
    const char* text;
  } texts[] = {
      {TrueV(), false, false, "True"}, {TrueV(), false, true, "true"},   {TrueV(), true, false, "1"},
      {TrueV(), true, true, "1"},      {FalseV(), false, false, "False"}, {FalseV(), false, true, "false"},
      {FalseV(), true, false, "0"},    {None(), false, false, "None"},   {None(), false, true, "null"},
      {None(), true, false, "None"},
  };
  for (const TextCase& t : texts) EXPECT_EQ(ReprFlags(t.value, t.numeric, t.json), t.text);
  // Each of these saves as its type byte alone, 9, 10 or 11, with no payload after it.
  EXPECT_EQ(SavedScalar(None()), std::string(1, 9));
  EXPECT_EQ(SavedScalar(TrueV()), std::string(1, 10));
  EXPECT_EQ(SavedScalar(FalseV()), std::string(1, 11));
}

// The shared values keep no count: holders leave it as it is, and releases beyond the holders
// ever taken do not free them. A value of its own is counted as before.
TEST(AxoTruth, SharedValuesAreNeverFreed) {
  struct Case {
    AXO_Object value;
    bool shared;
    const char* name;
  } cases[] = {
      {None(), true, "None"}, {TrueV(), true, "True"}, {FalseV(), true, "False"}, {I(-99), true, "-99"},
      {I(0), true, "0"},      {I(99), true, "99"},     {I(100), false, "100"},    {I(-100), false, "-100"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AXO_Type* v = c.value.get();
    // The starting count of a shared value isn't fixed by the test, so later checks compare with
    // this reading instead of a literal number.
    const int32_t before = v->refCount();
    const std::string text = Repr(c.value);
    EXPECT_GE(before, 1);
    {
      // The vector makes exactly 100 copies of the holder. A counted value such as 100 must rise
      // by 100 and fall back when the block ends, while a shared one must not move.
      std::vector<AXO_Object> holders(100, c.value);
      EXPECT_EQ(v->refCount(), c.shared ? before : before + 100);
    }
    EXPECT_EQ(v->refCount(), before);
    // The unmatched releases below would free a counted cell while c.value still points to it, so
    // only shared values go on.
    if (!c.shared) continue;
    // adopt takes the pointer over without counting it, so each reset is a release with no
    // matching take.
    for (int i = 0; i < 1000; ++i) AXO_Object::adopt(v).reset();  // releases never taken
    EXPECT_EQ(v->refCount(), before);
    EXPECT_EQ(Repr(c.value), text);  // still the live shared value
  }
}

// Here True and False are plain integers with no type of their own, and None ignores the JSON
// flag: it prints "None" where the server prints "null". Its SQL form is the separate text "Null".
TEST(AxoTruth, LaterRevisionUsesIntegersAndPlainNone) {
  QV_REQUIRE_LATER();
  EXPECT_TRUE(TrueV().is(kAxoIntType));
  EXPECT_EQ(TrueV()->__int__(), 1);
  EXPECT_TRUE(FalseV().is(kAxoIntType));
  EXPECT_EQ(ReprFlags(None(), false, true), "None");
  AXO_TextSink sql;
  None()->__reprsql__(sql);
  EXPECT_EQ(sql.text(), "Null");
}

// 2.x Integers.
TEST(AxoInt, SmallIntegersAreShared) {
  EXPECT_EQ(I(5).get(), I(5).get());
  EXPECT_EQ(I(-99).get(), I(-99).get());
  EXPECT_EQ(I(99).get(), I(99).get());
  // 99 and -99 are the ends of the shared range, so 100 and -100 get a cell per call. Different
  // pointers prove this only while both temporaries are alive, since a freed cell's address could
  // be used again.
  EXPECT_NE(I(100).get(), I(100).get());
  EXPECT_NE(I(-100).get(), I(-100).get());
  AXO_Object sum;
  I(2)->__add__(sum, I(3));
  // Results of arithmetic also come from the shared cells: 2 + 3 yields the very object that I(5)
  // returns.
  EXPECT_EQ(sum.get(), I(5).get());
}

// The shared integers hold their values from the start, and holders taken and dropped leave
// their counts as they are; a value outside them is a cell of its own.
TEST(AxoInt, SharedIntegersKeepValuesAndCounts) {
  // Both ends are included, so every shared integer is checked for its type, value and count.
  for (int64_t v = kAxoSmallIntMin; v <= kAxoSmallIntMax; ++v) {
    AXO_Object a;
    AXO_Int_Set64(a, v);
    ASSERT_TRUE(a.is(kAxoIntType)) << v;
    EXPECT_EQ(a->__int__(), v);
    // Read while a already holds the value. Neither the copy b nor c, which is set separately to
    // the same number, may change it, during the block or after.
    const int32_t count = a->refCount();
    {
      AXO_Object b(a);
      AXO_Object c;
      AXO_Int_Set64(c, v);
      EXPECT_EQ(c.get(), a.get()) << v;
    }
    EXPECT_EQ(a->refCount(), count) << v;
  }
  // The nearest values on either side of the shared range, then the extremes of the type. Here a
  // is the only holder, so a count of 1 shows a private cell. The braced list needs one common
  // element type, so the two constants must stay int64_t.
  for (int64_t v : {kAxoSmallIntMin - 1, kAxoSmallIntMax + 1, INT64_MIN, INT64_MAX}) {
    AXO_Object a;
    AXO_Int_Set64(a, v);
    EXPECT_EQ(a->__int__(), v);
    EXPECT_EQ(a->refCount(), 1) << v;
  }
}

// Runs one operator with an integer on the left. The right side stays an object so that floats and
// empty values can be passed as well. An exception from the operator passes through to the caller,
// and an op outside the five leaves r empty, which AXO_Object_GetInt64 refuses.
int64_t Arith(char op, int64_t a, const AXO_Object& b) {
  AXO_Object r;
  AXO_Object left = I(a);
  switch (op) {
    case '+': left->__add__(r, b); break;
    case '-': left->__sub__(r, b); break;
    case '*': left->__mul__(r, b); break;
    case '/': left->__div__(r, b); break;
    // The percent operator is __format__, the slot that strings would use for text formatting; for
    // integers it gives the remainder.
    case '%': left->__format__(r, b); break;
  }
  EXPECT_TRUE(r.is(kAxoIntType));
  return AXO_Object_GetInt64(r);
}

TEST(AxoInt, CheckedArithmeticOfTheServer) {
  QV_REQUIRE_SERVER();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The rows sit on the edges of the range. 2^62 * 2 is one past the maximum, but -2^62 * 2 is
  // exactly the minimum and fits. 0 - kMin overflows while -1 - kMin is kMax. Division truncates
  // toward zero, so -7 / 2 is -3 with remainder -1. A float operand is truncated first (1 + 1.9 is
  // 2) and an empty one counts as 0.
  struct Case {
    char op;
    int64_t a;
    AXO_Object b;
    int64_t result;
    const char* raises;  // exception type, or null
  } cases[] = {
      {'*', int64_t(1) << 62, I(2), 0, "SafeIntArithmeticOverflow"},
      {'*', -(int64_t(1) << 62), I(2), kMin, nullptr},
      {'*', kMin, I(-1), 0, "SafeIntArithmeticOverflow"},
      {'*', 3037000500LL, I(3037000500LL), 0, "SafeIntArithmeticOverflow"},
      {'*', -3, I(7), -21, nullptr},
      {'+', kMax, I(1), 0, "SafeIntArithmeticOverflow"},
      {'+', kMin, I(-1), 0, "SafeIntArithmeticOverflow"},
      {'+', kMax, I(-1), kMax - 1, nullptr},
      {'-', kMin, I(1), 0, "SafeIntArithmeticOverflow"},
      {'-', 0, I(kMin), 0, "SafeIntArithmeticOverflow"},
      {'-', -1, I(kMin), kMax, nullptr},
      {'/', 7, I(0), 0, "SafeIntDivideByZero"},
      {'/', 0, I(0), 0, "SafeIntDivideByZero"},
      {'/', -7, I(2), -3, nullptr},
      {'/', kMin, I(-1), 0, "SafeIntArithmeticOverflow"},
      {'/', 0, I(5), 0, nullptr},
      {'%', 7, I(0), 0, "NumericError"},
      {'%', -7, I(2), -1, nullptr},
      {'%', kMin, I(-1), 0, nullptr},
      {'+', 1, F(1.9), 2, nullptr},
      {'+', 1, AXO_Object(), 1, nullptr},
  };
  for (const Case& c : cases) {
    // Catch turns an exception into a record, so one raising row doesn't end the loop. In raising
    // rows the result column is only a filler and is not compared.
    Raised r = Catch([&] {
      int64_t got = Arith(c.op, c.a, c.b);
      if (c.raises == nullptr) { EXPECT_EQ(got, c.result) << c.a << c.op; }
    });
    if (c.raises != nullptr) {
      EXPECT_EQ(r.type, c.raises) << c.a << c.op;
      // Both checked-arithmetic failures have an empty message.
      EXPECT_EQ(r.show, std::string(c.raises) == "NumericError" ? "Divide by Zero" : "");
    } else {
      EXPECT_FALSE(r.raised) << c.a << c.op << " raised " << r.type;
    }
  }
}

// Overflow wraps in two's complement: kMax + 1 and 2^62 * 2 both land on kMin, and kMin / -1 stays
// kMin. Division by zero still raises, as NumericError rather than the server's
// SafeIntDivideByZero.
TEST(AxoInt, LaterRevisionWrapsAndNeverTraps) {
  QV_REQUIRE_LATER();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Arith('*', int64_t(1) << 62, I(2)), kMin);
  EXPECT_EQ(Arith('+', std::numeric_limits<int64_t>::max(), I(1)), kMin);
  EXPECT_EQ(Arith('/', kMin, I(-1)), kMin);
  EXPECT_EQ(Arith('%', kMin, I(-1)), 0);
  EXPECT_RAISES(Arith('/', 7, I(0)), "NumericError", "Divide by Zero");
}

TEST(AxoInt, ComparisonsIncludingFloatEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  // The float is truncated to an integer before comparing, so 1 equals 1.5 and -1 equals -1.9.
  // Floats beyond the 64-bit range are decided by their sign: 1e19 is above the maximum, -1e300
  // below 0. -2^63 is exact as a double and compares equal to the minimum. NaN, strings and empty
  // values give 1.
  struct Case {
    int64_t x;
    AXO_Object other;
    int32_t cmp;
  } cases[] = {
      {1, I(1), 0},     {2, I(1), 1},          {1, I(2), -1},   {1, F(1.5), 0},
      {1, F(-0.5), 1},  {-1, F(-1.9), 0},      {5, S("5"), 1},  {5, AXO_Object(), 1},
      {5, F(NAN), 1},   {5, F(inf), -1},       {5, F(-inf), 1}, {std::numeric_limits<int64_t>::max(), F(1e19), -1},
      {std::numeric_limits<int64_t>::min(), F(-9223372036854775808.0), 0},
      {0, F(-1e300), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(I(c.x)->__cmp__(c.other), c.cmp) << c.x;
}

TEST(AxoInt, TextFormsHashSaveAndAccessors) {
  // repr adds an L outside -2147483647 to 2147483647, so -2147483648 gets one although it would
  // fit in 32 bits. JSON and str never show the suffix in these rows.
  struct Case {
    int64_t v;
    const char* repr;
    const char* json;
    const char* str;
  } cases[] = {
      {5, "5", "5", "5"},
      {-7, "-7", "-7", "-7"},
      {2147483647, "2147483647", "2147483647", "2147483647"},
      {-2147483647, "-2147483647", "-2147483647", "-2147483647"},
      {-2147483648LL, "-2147483648L", "-2147483648", "-2147483648"},
      {3000000000LL, "3000000000L", "3000000000", "3000000000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808L", "-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Repr(I(c.v)), c.repr);
    EXPECT_EQ(Repr(I(c.v), true), c.json);
    EXPECT_EQ(Str(I(c.v)), c.str);
  }
  // Hash values computed independently (Python) from the two-halves mix.
  struct HashCase {
    int64_t v;
    uint32_t h;
  } hashes[] = {{0, 979818528u}, {1, 2860939598u}, {-1, 981937769u}, {3000000000LL, 3040040416u},
                {std::numeric_limits<int64_t>::min(), 885689182u}};
  for (const HashCase& h : hashes) EXPECT_EQ(I(h.v)->__hash__(), h.h) << h.v;
  // Type byte 7, then the value as eight bytes of two's complement, highest byte first. The length
  // 9 is passed because the literal contains zero bytes that would otherwise end it.
  EXPECT_EQ(SavedScalar(I(1)), std::string("\x07\0\0\0\0\0\0\0\x01", 9));
  EXPECT_EQ(SavedScalar(I(-2)), std::string("\x07\xff\xff\xff\xff\xff\xff\xff\xfe", 9));

  // AXO_Object_GetInt keeps the low 32 bits without a range check: 0x100000007 becomes 7.
  EXPECT_EQ(AXO_Object_GetInt(I(0x100000007LL)), 7);
  // The Get accessors convert nothing: an empty value or a float raises, and only the message
  // differs between the revisions.
  EXPECT_RAISES(AXO_Object_GetInt64(AXO_Object()), "AssertionError",
                XPK_IsServer() ? "Assertion Error $src_file $src_line" : "The assertion has failed");
  EXPECT_RAISES(AXO_Object_GetInt64(F(1.0)), "AssertionError",
                XPK_IsServer() ? "Assertion Error $src_file $src_line" : "The assertion has failed");
  // Starts at 9 so that the 0 below can only have been written by the call. The As accessors are
  // lenient: empty reads as 0 and -2.7 truncates to -2.
  int64_t v64 = 9;
  AXO_Object_AsInt64(AXO_Object(), v64);
  EXPECT_EQ(v64, 0);
  AXO_Object_AsInt64(F(-2.7), v64);
  EXPECT_EQ(v64, -2);
  int32_t v32 = 0;
  AXO_Object_AsInt(I(12), v32);
  EXPECT_EQ(v32, 12);
  // 3000000000 is above the 32-bit maximum of 2147483647, and the later revision raises instead of
  // cutting it down.
  if (!XPK_IsServer()) {
    Raised r = Catch([&] { AXO_Object_AsInt(I(3000000000LL), v32); });
    EXPECT_EQ(r.type, "AssertionError");
  }
  AXO_Object f;
  I(3)->__float__(f);
  EXPECT_TRUE(f.is(kAxoFloatType));
  EXPECT_FALSE(I(0)->__nonzero__());
  EXPECT_TRUE(I(-3)->__nonzero__());
}

TEST(AxoQuad64, FreshCountersAndNoOperations) {
  AXO_Object q;
  AXO_Quad64_New(q);
  ASSERT_TRUE(q.is(kAxoQuad64Type));
  // The cast is unchecked, so the type assertion above must come first.
  auto* quad = static_cast<AXO_Quad64Type*>(q.get());
  for (int64_t v : quad->values) EXPECT_EQ(v, 0);
  quad->values[2] = 42;
  // Read again through q to show that the write went into the object itself and not into a copy.
  EXPECT_EQ(static_cast<AXO_Quad64Type*>(q.get())->values[2], 42);
  EXPECT_RAISES({ AXO_Object r; q->__add__(r, I(1)); }, "TypeError", "__add__ is not supported");
}

// 3.x Floats.
TEST(AxoFloat, ArithmeticAndDivision) {
  // One output object serves the whole test, each successful operation replacing its value. The
  // left operand picks the result type: 1.5 + 1 is the float 2.5, but 1 + 1.5 is an integer.
  AXO_Object r;
  F(1.5)->__add__(r, I(1));
  ASSERT_TRUE(r.is(kAxoFloatType));
  EXPECT_EQ(static_cast<AXO_FloatType*>(r.get())->value(), 2.5);
  I(1)->__add__(r, F(1.5));
  EXPECT_TRUE(r.is(kAxoIntType));
  F(3.0)->__mul__(r, F(0.5));
  EXPECT_EQ(static_cast<AXO_FloatType*>(r.get())->value(), 1.5);
  F(3.0)->__sub__(r, I(5));
  EXPECT_EQ(static_cast<AXO_FloatType*>(r.get())->value(), -2.0);
  // A zero divisor raises for floats too, whether it is an integer or a float, instead of giving
  // an infinity.
  EXPECT_RAISES(F(1.0)->__div__(r, I(0)), "NumericError", "Divide by Zero");
  EXPECT_RAISES(F(1.0)->__div__(r, F(0.0)), "NumericError", "Divide by Zero");
  // The right operand is first converted with __float__, so the error for a list names __float__
  // and not __add__.
  EXPECT_RAISES(F(1.0)->__add__(r, L({}).getObject()), "TypeError", "__float__ is not supported");
  EXPECT_RAISES({ AXO_Object m; F(1.0)->__format__(m, I(2)); }, "TypeError", "__format__ is not supported");
}

TEST(AxoFloat, ComparisonAndConversionEdges) {
  // Here the right side is taken as a float, so 1.5 against the integer 1 is 1, although the
  // integer 1 against 1.5 is 0: swapping the operands does not just flip the sign. NaN on the
  // right gives -1, even against another NaN, so it never equals itself.
  struct Case {
    double x;
    AXO_Object other;
    int32_t cmp;
  } cases[] = {{1.5, I(1), 1}, {1.0, I(1), 0}, {0.5, F(0.75), -1}, {2.0, F(1.0), 1},
               {NAN, F(NAN), -1}, {1.0, F(NAN), -1}, {1.0, S("1"), 1}, {1.0, AXO_Object(), 1}};
  for (const Case& c : cases) EXPECT_EQ(F(c.x)->__cmp__(c.other), c.cmp) << c.x;
  EXPECT_EQ(F(-1.9)->__int__(), -1);
  EXPECT_EQ(F(1e18)->__int__(), 1000000000000000000LL);
  // NaN has an error of its own, while infinities raise the same overflow as finite values outside
  // 64 bits, such as 1e19.
  EXPECT_RAISES(F(NAN)->__int__(), "ValueError", "cannot convert float NaN to integer");
  EXPECT_RAISES(F(1e19)->__int__(), "SafeIntArithmeticOverflow", "");
  EXPECT_RAISES(F(-INFINITY)->__int__(), "SafeIntArithmeticOverflow", "");
  EXPECT_TRUE(F(NAN)->__nonzero__());
  EXPECT_FALSE(F(0.0)->__nonzero__());
  // Hashing defined everywhere, equal for equal values.
  EXPECT_EQ(F(NAN)->__hash__(), F(NAN)->__hash__());
  EXPECT_EQ(F(1e300)->__hash__(), F(1e300)->__hash__());
  EXPECT_EQ(F(2.5)->__hash__(), F(2.5)->__hash__());
  // A whole float such as 3.0 hashes to its number, unlike the integers, whose two halves are
  // mixed: the integer 0 gives 979818528.
  EXPECT_EQ(F(3.0)->__hash__(), 3u);
}

TEST(AxoFloat, TextForms) {
  if (XPK_IsServer()) {
    // Fixed text with 17 decimals is used where it keeps the value. 1.234e-16 would shrink to
    // 0.00000000000000012 that way, so it switches to an exponent, as does the large 1e20.
    struct Case {
      double v;
      const char* text;
    } cases[] = {{1.5, "1.50000000000000000"},
                 {0.1, "0.10000000000000001"},
                 {3.0, "3.00000000000000000"},
                 {-0.5, "-0.50000000000000000"},
                 {1e20, "1e20"},
                 {-2.5e-300, "-2.5e-300"},  // the fixed text would read back as 0
                 {1e-18, "1e-18"},
                 {1.234e-16, "1.234e-16"}};
    for (const Case& c : cases) {
      EXPECT_EQ(Repr(F(c.v)), c.text);
      EXPECT_EQ(Str(F(c.v)), c.text);
    }
    // Type byte 8, a zero byte, the text length 0x13 = 19, then the text. The text is a separate
    // literal because a digit directly after \x13 would be read as part of the escape.
    EXPECT_EQ(SavedScalar(F(2.5)), std::string("\x08\x00\x13", 3) + "2.50000000000000000");
  } else {
    // Printing gives six decimals, whatever they lose; the saved form and the SQL literal keep
    // every digit.
    struct Case {
      double v;
      const char* printed;
      const char* exact;
    } cases[] = {{1.5, "1.500000", "1.500000"},
                 {-0.25, "-0.250000", "-0.250000"},
                 {std::sqrt(2.0), "1.414214", "1.41421356237309515"},
                 {1.0 / 3.0, "0.333333", "0.33333333333333331"},
                 {1e-7, "0.000000", "0.00000010000000000"},
                 {-2.5e-300, "-0.000000", "-2.5e-300"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.exact);
      EXPECT_EQ(Repr(F(c.v)), c.printed);
      EXPECT_EQ(Str(F(c.v)), c.printed);
      AXO_TextSink sql;
      F(c.v)->__reprsql__(sql);
      EXPECT_EQ(sql.text(), c.exact);
      // The length byte follows the exact text, not the printed one: 8 for "1.500000". These texts
      // are far shorter than 128 characters, so the cast to char keeps the number.
      EXPECT_EQ(SavedScalar(F(c.v)), std::string("\x08\x00", 2) + static_cast<char>(std::strlen(c.exact)) + c.exact);
    }
  }
}

// Floats are saved and stored as their text, so the exact text must give the value back: the
// text, then the literal reader and the saved form, then equal; Python's float() reads the same
// texts. In the server repr prints that text; the later revision prints six decimals.
TEST(AxoFloat, TextReadsBackToTheSameValue) {
  // Includes the smallest subnormal, the largest finite double, negative zero and fractions with
  // no finite binary form.
  const double values[] = {1e-18, 1.234e-16, 5e-324, 1.7976931348623157e308, 0.1, 1.0 / 3.0, -2.5e-300,
                           123456789.125, -0.0, 1e13, 2.0 / 3.0 * 1e-5};
  std::string pyArgs;
  std::vector<std::string> texts;
  for (double v : values) {
    std::string text = AXO_Float_Text(v);
    if (XPK_IsServer()) {
      EXPECT_EQ(Repr(F(v)), text);
    }
    texts.push_back(text);
    // Each text brings its own leading space, so the collected string can be appended to the
    // command as separate arguments.
    pyArgs += " " + text;
    AXO_Object back;
    AXO_Object_FromText(text, back, false, false);
    ASSERT_TRUE(back.is(kAxoFloatType)) << text;
    EXPECT_EQ(static_cast<AXO_FloatType*>(back.get())->value(), v) << text;
    std::string saved;
    AXO_Object_Save(saved, F(v));
    AXO_Object loaded;
    AXO_Object_Load(saved, loaded);
    ASSERT_TRUE(loaded.is(kAxoFloatType)) << text;
    EXPECT_EQ(static_cast<AXO_FloatType*>(loaded.get())->value(), v) << text;
  }
  // Python reads each of our texts as the double that "%.17g" (always exact) names.
  std::string exact;
  // Goes through the values in the same order as the loop above, because the script pairs argument
  // i of the first half with argument i of the second.
  for (double v : values) {
    char r[64];
    std::snprintf(r, sizeof r, " %.17g", v);
    exact += r;
  }
  // The script receives 22 arguments, splits them at n = 11 and prints how many pairs are equal,
  // then n, so success reads "11 11". Texts that begin with a minus are not taken as options,
  // since Python stops reading options after -c and its script.
  std::string python = qvtest::runOracle(
      "/usr/bin/python3 -c 'import sys\na = sys.argv[1:]\nn = len(a) // 2\n"
      "print(sum(float(x) == float(y) for x, y in zip(a[:n], a[n:])), n)'" + pyArgs + exact);
  EXPECT_EQ(python, std::to_string(std::size(values)) + " " + std::to_string(std::size(values)) + "\n") << pyArgs;

  // Infinities and NaN read back too (the literal reader and the saved form).
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    if (!XPK_IsServer()) break;  // the later revision prints them as "inf" and "nan"
    std::string text = Repr(F(v));
    AXO_Object back, loaded;
    AXO_Object_FromText(text, back, false, false);
    std::string saved;
    AXO_Object_Save(saved, F(v));
    AXO_Object_Load(saved, loaded);
    for (const AXO_Object& o : {back, loaded}) {
      ASSERT_TRUE(o.is(kAxoFloatType)) << text;
      double d = static_cast<AXO_FloatType*>(o.get())->value();
      // NaN is unequal to itself, so it needs isnan where the infinities can use ==.
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(d)) << text;
      } else {
        EXPECT_EQ(d, v) << text;
      }
    }
    EXPECT_EQ(Repr(back), text);
    // Inside a container, as the store and the saved form meet them.
    AXO_Object list, listBack;
    AXO_List_New(list, 3);
    AXO_List_Append(list, F(v));
    AXO_Object_FromText(Repr(list), listBack, false, false);
    // Compared as text, because two NaN floats don't compare equal.
    EXPECT_EQ(Repr(listBack), Repr(list));
  }
  if (XPK_IsServer()) {
    // 1e9999 lies beyond the range of a double, so reading it as a number gives infinity without a
    // special word.
    EXPECT_EQ(Repr(F(std::numeric_limits<double>::infinity())), "1e9999");
    EXPECT_EQ(Repr(F(-std::numeric_limits<double>::infinity())), "-1e9999");
    EXPECT_EQ(Repr(F(std::numeric_limits<double>::quiet_NaN())), "nan");
    EXPECT_EQ(Repr(F(5e-324)), "5e-324");
  } else {
    // 0.100000 reads back as the same double as 0.1, so nothing longer is needed; six decimals of
    // 1/3 would not.
    EXPECT_EQ(AXO_Float_Text(0.1), "0.100000");  // six decimals where they hold the value
    EXPECT_EQ(AXO_Float_Text(1.0 / 3.0), "0.33333333333333331");
    std::string saved;
    AXO_Object_Save(saved, F(std::numeric_limits<double>::infinity()));
    AXO_Object loaded;
    AXO_Object_Load(saved, loaded);
    ASSERT_TRUE(loaded.is(kAxoFloatType));
    EXPECT_EQ(static_cast<AXO_FloatType*>(loaded.get())->value(), std::numeric_limits<double>::infinity());
  }
}

}  // namespace

// Freed integers wait in the installed cache for the next ones, and only there: a cache of
// another thread is never installed, and once the scope ends integers come from the heap again.
TEST(AxoInt, CellCacheServesOnlyItsThreadAndScope) {
  AXO_IntCells cells;
  {
    AXO_IntCellsScope scope(cells);
    // The later rounds can draw on cells freed by the earlier ones, and the value check shows that
    // a reused cell carries its new number.
    for (int round = 0; round < 3; ++round) {
      std::vector<AXO_Object> held;
      // These values lie outside the shared range, so each one needs a cell.
      for (int64_t v = 1000; v < 1300; ++v) held.push_back(I(v));
      for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].toInt(), 1000 + static_cast<int64_t>(i));
      held.clear();
      EXPECT_GT(cells.count(), 0);  // kept up to the cache's bound, the rest went to the heap
    }
    const int kept = cells.count();
    AXO_Object reused = I(123456);
    // One new integer takes exactly one cell from the cache.
    EXPECT_EQ(cells.count(), kept - 1);
    EXPECT_EQ(reused.toInt(), 123456);
  }
  // Read only after the block: reused is destroyed before scope, so its cell has gone back to the
  // cache by now.
  const int after = cells.count();
  { AXO_Object outside = I(777777); }
  EXPECT_EQ(cells.count(), after);  // no scope: the heap

  std::thread([&] {
    AXO_IntCellsScope scope(cells);  // not this thread's cache: not installed
    { AXO_Object v = I(888888); }
    AXO_IntCells own;
    AXO_IntCellsScope mine(own);
    { AXO_Object v = I(999999); }
    // own starts empty, so 999999 can't come from it, but its cell is kept there when the value is
    // dropped.
    EXPECT_EQ(own.count(), 1);
  }).join();
  // The join above makes this read free of races; 888888 must have left the other thread's cache
  // as it was.
  EXPECT_EQ(cells.count(), after);
}

// Value blocks: every block handed out is a distinct, whole block of its kind, whichever thread
// takes or returns it; a thread's list stays bounded, and blocks a thread took stay usable after
// it ended. Values made on one thread and dropped on another keep their contents.
TEST(AxoInt, ValueBlocksAreDistinctAcrossThreads) {
  // Well above the limit of 2048 blocks checked for a thread's list, so returning them all has to
  // spill.
  constexpr int kBlocks = 6000;
  for (int kind = 0; kind < AXO_ValueBlocks::kKinds; ++kind) {
    const size_t bytes = AXO_ValueBlocks::blockBytes(kind);
    ASSERT_GE(bytes, kind == AXO_ValueBlocks::kIntBlock ? sizeof(AXO_IntType) : sizeof(AXO_StringType) + 8);
    std::vector<unsigned char*> blocks;
    std::thread([&] {
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(static_cast<unsigned char*>(AXO_ValueBlocks::take(kind)));
    }).join();  // the taking thread has ended: its blocks stay valid
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[static_cast<size_t>(i)]) % alignof(AXO_StringType), 0u);
      // The blocks are all filled before any is read back, so a block that overlapped another
      // would show the later fill.
      std::memset(blocks[static_cast<size_t>(i)], i & 0xff, bytes);
    }
    for (int i = 0; i < kBlocks; ++i)
      for (size_t b = 0; b < bytes; ++b) ASSERT_EQ(blocks[static_cast<size_t>(i)][b], i & 0xff) << kind << " " << i;
    std::thread([&] {
      for (unsigned char* b : blocks) AXO_ValueBlocks::give(kind, b);
      // Must be asked on the thread that gave the blocks back, since the list counted is its own.
      EXPECT_LE(AXO_ValueBlocks::threadCount(kind), 2048u);
    }).join();
    // Taken again here, the returned blocks are still distinct.
    std::vector<void*> again;
    for (int i = 0; i < kBlocks; ++i) again.push_back(AXO_ValueBlocks::take(kind));
    // Sorting brings equal pointers together, so adjacent_find would reveal a block handed out
    // twice.
    std::vector<void*> sorted = again;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (void* b : again) AXO_ValueBlocks::give(kind, b);
  }
  std::vector<AXO_Object> made;
  std::thread([&] {
    for (int64_t v = 0; v < 5000; ++v) {
      // Three entries per step, so number v sits at 3v and its two texts at 3v + 1 and 3v + 2.
      made.push_back(I(1000000 + v));
      made.push_back(S("k" + std::to_string(v)));
      made.push_back(S("longer text " + std::to_string(v)));
    }
  }).join();
  for (int64_t v = 0; v < 5000; ++v) {
    ASSERT_EQ(made[static_cast<size_t>(3 * v)].toInt(), 1000000 + v);
    ASSERT_EQ(Str(made[static_cast<size_t>(3 * v + 1)]), "k" + std::to_string(v));
    ASSERT_EQ(Str(made[static_cast<size_t>(3 * v + 2)]), "longer text " + std::to_string(v));
  }
  // The last holders go on a third thread, so the values are freed away from the one that made
  // them.
  std::thread([&] { made.clear(); }).join();
}
