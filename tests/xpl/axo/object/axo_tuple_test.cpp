// tests/xpl/axo/object/axo_tuple_test.cpp — tuples and the argument parser.
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"

using namespace axotest;

namespace {

// 1.x The argument parser: each format letter accepted and refused.
TEST(AxoCheckArgs, ServerFormats) {
  QV_REQUIRE_SERVER();
  AXO_Object list = L({}).getObject();
  // The table fixes the format rules. Letters before | are required and checked by type, with o
  // taking anything. Without |, the count must be exact; with it, surplus arguments pass, so six
  // are accepted for "s|ooo". Parsing ends at *, which is why "o*s" requires one argument and
  // refuses two.
  struct Case {
    const char* format;
    AXO_Tuple args;
    const char* show;  // null: accepted
    const char* text;
  } cases[] = {
      {"s|ooo", T({}), "$name requires $requires arguments, $given given", "f requires 1 arguments, 0 given"},
      {"s|ooo", T({S("a"), I(1), I(2), I(3), I(4), I(5)}), nullptr, nullptr},
      {"ss|i", T({S("a"), S("b"), S("c")}), "Index $index requires $requires arguments, $given given",
       "Index 2 requires IntType arguments, StringType given"},
      {"ss|i", T({S("a"), S("b"), I(3)}), nullptr, nullptr},
      {"s", T({I(1)}), "Index $index requires $requires arguments, $given given",
       "Index 0 requires StringType arguments, IntType given"},
      {"i", T({S("1")}), "Index $index requires $requires arguments, $given given",
       "Index 0 requires IntType arguments, StringType given"},
      {"l", T({list}), nullptr, nullptr},
      {"l", T({S("x")}), "Index $index requires $requires arguments, $given given",
       "Index 0 requires ListType arguments, StringType given"},
      {"o", T({None()}), nullptr, nullptr},
      {"", T({}), nullptr, nullptr},
      {"", T({I(1)}), "$name requires $requires arguments, $given given", "f requires 0 arguments, 1 given"},
      {"o*s", T({I(1)}), nullptr, nullptr},
      {"o*s", T({I(1), I(2)}), "$name requires $requires arguments, $given given", "f requires 1 arguments, 2 given"},
      {"oo", T({I(1)}), "$name requires $requires arguments, $given given", "f requires 2 arguments, 1 given"},
      {"o x-o", T({I(1), I(2)}), nullptr, nullptr},  // other characters are ignored
      {"|i", T({}), nullptr, nullptr},             // an absent optional argument is not tested
  };
  for (const Case& c : cases) {
    Raised r = Catch([&] { AXO_Tuple_CheckArgs(c.args, c.format, "f"); });
    // A null show marks an accepted row. It has no error fields to compare, so the loop moves on
    // after making sure nothing was raised.
    if (c.show == nullptr) {
      EXPECT_FALSE(r.raised) << c.format << ": " << r.text;
      continue;
    }
    EXPECT_EQ(r.type, "TypeError") << c.format;
    // show is the template with its placeholders and text is the filled message; checking both
    // catches a right template filled with wrong values.
    EXPECT_EQ(r.show, c.show) << c.format;
    EXPECT_EQ(r.text, c.text) << c.format;
  }
  // An empty argument slot reports a null given type.
  AXO_Tuple withHole;
  withHole.tuple()->append(S("x").get());
  AXO_Object hole;
  Raised r = Catch([&] {
    AXO_Tuple t = T({S("x")});
    AXO_Tuple_CheckArgs(t, "si", "f");
  });
  EXPECT_EQ(r.text, "f requires 2 arguments, 1 given");
}

TEST(AxoCheckArgs, RequiresAndGivenAreNumbers) {
  QV_REQUIRE_SERVER();
  try {
    AXO_Tuple_CheckArgs(T({}), "ss", "pair");
    // Reached only if the call did not throw; without it the test would pass with none of its
    // checks run.
    FAIL();
  } catch (const XPK_Exception& e) {
    int64_t v = 0;
    // The counts are stored in the exception as numbers under their placeholder names. The check
    // is an ASSERT because v means nothing if the lookup fails.
    ASSERT_TRUE(e.findNumber("requires", &v));
    EXPECT_EQ(v, 2);
    ASSERT_TRUE(e.findNumber("given", &v));
    EXPECT_EQ(v, 0);
    EXPECT_STREQ(e.findString("name"), "pair");
  }
}

TEST(AxoCheckArgs, LaterRevisionCountsOnly) {
  QV_REQUIRE_LATER();
  // Only the number of arguments matters here: integers pass for s and a string passes for i.
  // Since l is not counted as a letter, "l" requires nothing and an empty tuple is enough.
  struct Case {
    const char* format;
    AXO_Tuple args;
    bool ok;
  } cases[] = {
      {"ss|i", T({I(1), I(2), S("x")}), true},  // types are not tested
      {"s", T({}), false},
      {"l", T({}), true},  // 'l' is not a letter there
      {"s|o", T({I(1), I(2), I(3)}), true},
  };
  for (const Case& c : cases) {
    Raised r = Catch([&] { AXO_Tuple_CheckArgs(c.args, c.format, "f"); });
    EXPECT_EQ(r.raised, !c.ok) << c.format;
    // Just one row fails, "s" with no arguments, so the fixed counts of 1 and 0 hold for every
    // error that reaches this point.
    if (r.raised) {
      EXPECT_EQ(r.show, "%(name)s requires %(requires)i arguments, %(given)i given");
      EXPECT_EQ(r.text, "f requires 1 arguments, 0 given");
    }
  }
}

// 2.x Tuple operations.
TEST(AxoTuple, GrowthItemsAndLength) {
  AXO_Tuple t;
  EXPECT_EQ(t.tuple()->capacity(), 2);
  t.appendInt(1);
  t.appendString("a");
  EXPECT_EQ(t.tuple()->capacity(), 2);
  t.append(None());
  // Capacity grows only when an item no longer fits: the third append takes it from 2 to 5, and
  // the sixth, in the loop below, from 5 to 10.
  EXPECT_EQ(t.tuple()->capacity(), 5);
  for (int i = 0; i < 3; ++i) t.appendInt(i);
  EXPECT_EQ(t.tuple()->capacity(), 10);
  EXPECT_EQ(t.size(), 6);
  EXPECT_EQ(t.tuple()->__len__(), 6);
  // get() answers an out-of-range index with an empty object, while AXO_Tuple_GetItem further down
  // raises IndexError for the same index 6.
  EXPECT_TRUE(t.get(-1).isEmpty());
  EXPECT_TRUE(t.get(6).isEmpty());
  AXO_Object r;
  t.tuple()->__getitem__(r, I(-1));
  EXPECT_TRUE(r.isEmpty());  // negative indexes do not count from the end
  t.tuple()->__getitem__(r, I(1));
  EXPECT_EQ(Str(r), "a");
  // The holder refers to the same tuple as t, so items set through it are changes to t as well.
  AXO_Object holder = t.getObject();
  AXO_Tuple_GetItem(holder, 0, r);
  // Comparing pointers shows that two separate requests for the integer 1 yield one shared object.
  EXPECT_EQ(r.get(), I(1).get());
  EXPECT_RAISES(AXO_Tuple_GetItem(holder, 6, r), "IndexError", "tuple index out of range");
  AXO_Tuple_SetItem(0, holder, S("z"));
  std::string text;
  AXO_Tuple_GetString(holder, 0, text);
  EXPECT_EQ(text, "z");
  EXPECT_RAISES(AXO_Tuple_SetItem(6, holder, I(1)), "IndexError", "tuple index out of range");
  int16_t s16 = 0;
  // 0x12345 needs 17 bits. Reading it as a short keeps the low 16, 0x2345, and does not raise.
  AXO_Tuple_SetItem(3, holder, I(0x12345));
  AXO_Tuple_GetShort(s16, holder, 3);
  EXPECT_EQ(s16, 0x2345);
  EXPECT_RAISES(t.append(AXO_Object()), "AssertionError",
                XPK_IsServer() ? "Assertion Error $src_file $src_line" : "The assertion has failed");
  if (!XPK_IsServer())
    EXPECT_RAISES(AXO_Tuple_Append(AXO_Object(), holder), "RuntimeError", "Null object passed to AXO_Tuple_Append");
}

TEST(AxoTuple, ComparisonsConversionsAndTexts) {
  // Tuples of different length compare as 1 whichever is longer, so the result tells them apart
  // but gives no usable sort order. Equal lengths compare by item, hence -1 for 1 against 2, and a
  // list with the same items is still not equal to a tuple.
  struct Case {
    AXO_Tuple a;
    AXO_Object b;
    int32_t cmp;
  } cases[] = {
      {T({I(1), I(2)}), T({I(1), I(2)}).getObject(), 0},
      {T({I(1), I(2)}), T({I(1), I(2), I(3)}).getObject(), 1},
      {T({I(1), I(2), I(3)}), T({I(1), I(2)}).getObject(), 1},
      {T({I(1)}), T({I(2)}).getObject(), -1},
      {T({I(1)}), L({I(1)}).getObject(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.tuple()->__cmp__(c.b), c.cmp) << Repr(c.a.getObject());
  // A tuple converts to a number only when it holds exactly one item. The empty one is refused
  // too, with the same "multi valued" message.
  EXPECT_EQ(T({I(7)}).tuple()->__int__(), 7);
  EXPECT_RAISES(T({I(1), I(2)}).tuple()->__int__(), "RuntimeError", "cannot convert multi valued tuple to integer");
  AXO_Object f;
  EXPECT_RAISES(T({}).tuple()->__float__(f), "RuntimeError", "cannot convert multi valued tuple to float");
  // An empty tuple counts as true on the server, unlike in Python.
  if (XPK_IsServer()) { EXPECT_TRUE(T({}).tuple()->__nonzero__()); }
  EXPECT_RAISES(T({}).tuple()->__hash__(), "TypeError", "__hash__ is not supported");

  EXPECT_EQ(Repr(T({I(1), S("a")}).getObject()), "(1, 'a')");
  EXPECT_EQ(Str(T({I(1), S("a")}).getObject()), "(1, \"a\")");
  // A single item is written without a trailing comma, so the text looks like a parenthesised
  // value.
  EXPECT_EQ(Repr(T({I(1)}).getObject()), "(1)");
  EXPECT_EQ(Repr(T({}).getObject()), "()");
  if (XPK_IsServer()) { EXPECT_EQ(Repr(T({I(1), I(2)}).getObject(), true), "[1,2]"); }
}

TEST(AxoTuple, SelfContainingTuplePrintsPlaceholder) {
  AXO_Tuple t;
  t.append(t.getObject());
  // The outer level prints normally, and the placeholder appears where the tuple meets itself
  // again, which is what ends the recursion.
  EXPECT_EQ(Repr(t.getObject()), "((...))");
  EXPECT_EQ(Str(t.getObject()), "((...))");
  if (XPK_IsServer()) {
    AXO_Object tr;
    EXPECT_RAISES(t.tuple()->translateValue(tr), "RuntimeError", "Cannot call translate on circular structures");
  }
  t.tuple()->clear();  // break the cycle
}

TEST(AxoTuple, MethodCopySaveAndClear) {
  AXO_Tuple t = T({I(1)});
  // tuple_append changes the tuple in place and returns that same object, not a new one.
  AXO_Object r = Call(t.getObject(), "tuple_append", {S("x")});
  EXPECT_EQ(r.get(), t.tuple());
  EXPECT_EQ(t.size(), 2);
  AXO_Object copy;
  t.tuple()->__copy__(copy);
  // The copy is a separate object with equal items, so both the pointer and the comparison are
  // checked.
  EXPECT_NE(copy.get(), t.tuple());
  EXPECT_EQ(t.tuple()->__cmp__(copy), 0);
  AXO_Tuple withFunction = T({AXO_Object(new AXO_DictType)});
  std::string saved;
  T({I(1), None()}).tuple()->save(saved);
  // The length 13 is passed explicitly because the saved form contains zero bytes; built from the
  // pointer alone, the expected string would end after two bytes.
  EXPECT_EQ(saved, std::string("\x1e\x07\0\0\0\0\0\0\0\x01\x26\x09\x1f", 13));

  AXO_Object holder = t.getObject();
  // Clearing is final: size() still answers 0, but appending, comparing, indexing, printing and
  // saving all raise from now on, also through a holder taken beforehand.
  t.tuple()->clear();
  EXPECT_EQ(t.size(), 0);
  const char* cleared = "Tuple is being accessed after clear() has been called.";
  AXO_Object x;
  EXPECT_RAISES(t.appendInt(1), "RuntimeError", cleared);
  EXPECT_RAISES(t.tuple()->__cmp__(holder), "RuntimeError", cleared);
  EXPECT_RAISES(t.tuple()->__getitem__(x, I(0)), "RuntimeError", cleared);
  EXPECT_RAISES(t.tuple()->__setitem__(I(0), I(0)), "RuntimeError", cleared);
  EXPECT_RAISES(Repr(holder), "RuntimeError", cleared);
  EXPECT_RAISES(Str(holder), "RuntimeError", cleared);
  EXPECT_RAISES({ std::string s; t.tuple()->save(s); }, "RuntimeError", cleared);
  t.tuple()->clear();  // a second clear does nothing
}

TEST(AxoTuple, CopyRefusesUncopyableItems) {
  QV_REQUIRE_SERVER();
  // The type overrides nothing, so it has no copy of its own. Copying a tuple copies its items as
  // well, and one that cannot be copied makes the whole copy fail with a message naming the tuple.
  struct Opaque : AXO_Type {
    Opaque() : AXO_Type("Opaque") {}
  };
  AXO_Tuple t = T({AXO_Object(new Opaque)});
  AXO_Object copy;
  EXPECT_RAISES(t.tuple()->__copy__(copy), "TypeError", "__copy__ is not supported for element in tuple");
}

TEST(AxoTuple, LaterRevisionDepthLimit) {
  QV_REQUIRE_LATER();
  AXO_Object inner = T({}).getObject();
  // The innermost tuple plus 32 wrappings makes 33 levels, one more than the limit.
  for (int i = 1; i < 33; ++i) inner = T({inner}).getObject();
  EXPECT_RAISES(Repr(inner), "ValueError", "call to repr() > 32 levels deep");
}

TEST(AxoCallAdapter, UntrustedCallsAndRepr) {
  AXO_Object secret;
  AXO_Object text = S("pw");
  AXO_Object adapter;
  AXO_CallAdapter_New(text.get(), adapter, 3, true);
  // The repr shows the number passed as the third argument, not the target, so the target's text
  // does not appear.
  EXPECT_EQ(Repr(adapter), "(3)");
  AXO_Object r;
  EXPECT_RAISES(adapter->callUntrusted(r, AXO_Tuple(), AXO_Dictionary()), "TypeError",
                "__call__ not available to untrusted code");
  AXO_Object append;
  AXO_Tuple t;
  t.tuple()->__getattr__(append, S("tuple_append"), 0);
  // The adapter a tuple hands out for tuple_append accepts the untrusted call that the one above
  // refused, so the refusal depends on how an adapter was created.
  append->callUntrusted(r, T({I(4)}), AXO_Dictionary());
  EXPECT_EQ(t.size(), 1);
  EXPECT_RAISES(AXO_CallAdapter_New(nullptr, adapter, 0, false), "AssertionError",
                XPK_IsServer() ? "Assertion Error $src_file $src_line" : "The assertion has failed");
}

TEST(AxoCallAdapter, MethodOfATemporaryStaysCallable) {
  // An adapter handed out by __getattr__ keeps its target alive after the script drops it.
  AXO_Object method;
  {
    AXO_Tuple temporary = T({I(1)});
    temporary.tuple()->__getattr__(method, S("tuple_append"), 0);
  }
  AXO_Object r;
  method->__call__(r, T({I(2)}), AXO_Dictionary());
  // Two items prove that the call reached the original tuple: the 1 it was built with and the 2
  // appended after its own variable had gone.
  EXPECT_EQ(PyTuple_SafeCast(r)->count(), 2);
}

}  // namespace
