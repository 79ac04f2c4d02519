// tests/xpl/axo/builtins/axo_builtin_read_test.cpp — reading a builtin: one value per builtin made
// once and answered again while nothing holds it, a new one while something does, and neither
// keeps the interpreter alive or differs from the other in a call.
#include <gtest/gtest.h>

#include <memory>

#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_interpreter.h"

namespace {
using axotest::S;

AXO_Object read(const AXO_Object& builtins, const char* name) {
  AXO_Object value;
  builtins->__getattr__(value, S(name), 0);
  return value;
}

int64_t callLen(const AXO_Object& adapter, const char* text) {
  AXO_Tuple args = axotest::T({S(text)});
  AXO_Object result;
  adapter->__call__(result, args, AXO_Dictionary());
  return result.toInt();
}

TEST(AxoBuiltinRead, ADroppedReadIsAnsweredAgainAHeldOneIsNot) {
  AXO_Interpreter interp;
  const AXO_Object& b = interp.builtins();
  const AXO_Type* first = read(b, "len").get();  // dropped at once, as by a call
  AXO_Object again = read(b, "len");
  EXPECT_EQ(again.get(), first) << "a read nothing holds was made again";
  AXO_Object other = read(b, "len");  // `again` still holds the kept one
  EXPECT_NE(other.get(), again.get());
  ASSERT_TRUE(other.is(kAxoCallAdapterType));
  ASSERT_TRUE(again.is(kAxoCallAdapterType));
  // Both are what a read answered before: a callable adapter of the builtin's number.
  EXPECT_EQ(static_cast<AXO_CallAdapter*>(again.get())->method(), 2);
  EXPECT_EQ(static_cast<AXO_CallAdapter*>(other.get())->method(), 2);
  EXPECT_TRUE(static_cast<AXO_CallAdapter*>(again.get())->ownsTarget());
  EXPECT_EQ(callLen(again, "abc"), 3);
  EXPECT_EQ(callLen(other, "abcd"), 4);
  // Each builtin has its own.
  AXO_Object str = read(b, "str");
  EXPECT_NE(str.get(), again.get());
  EXPECT_EQ(static_cast<AXO_CallAdapter*>(str.get())->method(), 11);
}

TEST(AxoBuiltinRead, AKeptReadHoldsNoInterpreterAndOutlivesIt) {
  auto interp = std::make_unique<AXO_Interpreter>();
  const AXO_Object& b = interp->builtins();
  const int32_t before = b->refCount();
  AXO_Object kept = read(b, "len");
  EXPECT_EQ(b->refCount(), before) << "the kept value refers to the module (a cycle through its table)";
  AXO_Object held = read(b, "len");  // a new one, as before: it holds the module
  EXPECT_EQ(b->refCount(), before + 1);
  held.reset();
  interp.reset();
  EXPECT_EQ(callLen(kept, "abcde"), 5);
  AXO_Object copy;
  kept->__copy__(copy);
  EXPECT_EQ(copy.get(), kept.get());
}

TEST(AxoBuiltinRead, AReadStoredBackIsTheModulesOwnEntry) {
  AXO_Interpreter interp;
  const AXO_Object& b = interp.builtins();
  for (bool keptOne : {true, false}) {
    SCOPED_TRACE(keptOne ? "the kept read" : "a new read");
    AXO_Object value = read(b, "len");
    AXO_Object extra;
    if (!keptOne) {
      extra = value;
      value = read(b, "len");
    }
    b->__setattr__(S("mylen"), value);
    AXO_Object stored = static_cast<AXO_ModuleType*>(b.get())->attributes().get("mylen");
    ASSERT_TRUE(stored.is(kAxoCallAdapterType));
    const auto* entry = static_cast<AXO_CallAdapter*>(stored.get());
    EXPECT_EQ(entry->target(), b.get());
    EXPECT_FALSE(entry->ownsTarget());
    EXPECT_EQ(entry->method(), 2);
    // Read by its new name it is a builtin read like any other.
    AXO_Object x = read(b, "mylen"), y = read(b, "mylen");
    EXPECT_NE(x.get(), y.get());
    EXPECT_EQ(callLen(y, "ab"), 2);
  }
}

}  // namespace
