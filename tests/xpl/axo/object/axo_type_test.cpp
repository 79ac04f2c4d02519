// tests/xpl/axo/object/axo_type_test.cpp — the base type: holder counting, default operations in both
// editions, typed casts and the cycle stack.
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_core.h"

using namespace axotest;

namespace {

// Checks the contract of the base value type through Bare, a subclass that overrides nothing, so
// that what a test sees is the default operation itself. A global environment starts the object
// model before the tests run and stops it after them. The tests go from holder counting through
// the default operations, many of which depend on what XPK_IsServer() answers, to the typed casts
// and the cycle stack. Failures are seen by running a lambda under Catch, which answers a record
// with the exception's type, its message template (show) and the filled-in message (text).
class ObjectModelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { AXO_ObjectModel_Start(); }
  void TearDown() override { AXO_ObjectModel_Stop(); }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it. The
// variable exists only to make the registration run during static initialization, before the tests
// start.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ObjectModelEnvironment);

// One named array gives every Bare with the default name the same address for its type name, which
// matters because type tests compare that pointer and not the characters.
inline constexpr char kBareType[] = "BareType";

// A value that overrides nothing, counting its destructions.
class Bare : public AXO_Type {
 public:
  // The counter is optional and must outlive the value, since the destructor writes through the
  // pointer. A null name is allowed and makes a nameless type.
  explicit Bare(int* destroyed = nullptr, const char* name = kBareType) : AXO_Type(name), m_destroyed(destroyed) {}
  ~Bare() override {
    if (m_destroyed != nullptr) ++*m_destroyed;
  }

 private:
  int* m_destroyed;
};

// 1.x Holder counting.
TEST(AxoHolder, CountsAndFreesAtZero) {
  int destroyed = 0;
  auto* raw = new Bare(&destroyed);
  // A new value has no owner and counts zero; the first holder below takes it to 1.
  EXPECT_EQ(raw->refCount(), 0);
  {
    AXO_Object a(raw);
    EXPECT_EQ(raw->refCount(), 1);
    AXO_Object b = a;
    EXPECT_EQ(raw->refCount(), 2);
    a = a;  // self-assignment keeps the value and the count
    EXPECT_EQ(raw->refCount(), 2);
    // b already holds this value, so the assignment gives up one reference and takes one, and the
    // count stays at 2.
    b = raw;
    EXPECT_EQ(raw->refCount(), 2);
    // A move hands b's reference to c: b ends empty and the count does not change.
    AXO_Object c(std::move(b));
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(raw->refCount(), 2);
    c.reset();
    // Only a is left now. It drops the last reference when the scope closes, which frees the
    // value; raw must not be read after that, so the last check uses the outside counter.
    EXPECT_EQ(raw->refCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(AxoHolder, EmptyHolderAnswers) {
  AXO_Object empty;
  // An empty holder gives neutral answers (0, empty text, null type name, false) where it has no
  // value to ask.
  EXPECT_EQ(empty.toInt(), 0);
  EXPECT_EQ(empty.toInt32(), 0);
  EXPECT_STREQ(empty.cString(), "");
  EXPECT_EQ(empty.typeName(), nullptr);
  EXPECT_FALSE(empty.is(kAxoIntType));
  empty.initialize();  // nothing happens
  empty.clear();
}

TEST(AxoHolder, ToIntTruncatesTo32Bits) {
  // 0x100000005 is 2 to the power 32 plus 5, so its low 32 bits alone are 5.
  AXO_Object big = I(0x100000005LL);
  EXPECT_EQ(big.toInt(), 0x100000005LL);
  EXPECT_EQ(big.toInt32(), 5);
}

TEST(AxoHolder, TypeTestIsByPointerNotText) {
  static const char otherIntName[] = "IntType";  // same text, another pointer
  AXO_Object fake(new Bare(nullptr, otherIntName));
  EXPECT_FALSE(fake.is(kAxoIntType));
  EXPECT_TRUE(I(3).is(kAxoIntType));
  // On a match asType answers the held pointer itself, and on a mismatch null; it does not raise
  // as the SafeCast functions do.
  EXPECT_EQ(I(3).asType(kAxoIntType), I(3).get());
  EXPECT_EQ(fake.asType(kAxoIntType), nullptr);
}

// 2.x Default operations of the server table.
struct DefaultCase {
  // Used only to label a failed check, so that the message names the table row.
  const char* slot;
  std::function<void(AXO_Type*)> call;
  const char* type;
  // Compared with the message template before its names are filled in, so "$type" stands in the
  // expected text literally.
  const char* show;
};

// Builds the table of operations that must raise on a Bare value. The first list holds for both
// editions; the flag then adds either the server's own exceptions or further TypeErrors.
// Operations listed only in the second branch, such as __cmp__, __copy__ and __nonzero__, have an
// answer on the server, which ServerIdentityCompareCopyTruthAndRepr checks.
std::vector<DefaultCase> raisingDefaults(bool server) {
  AXO_Object r;
  AXO_Tuple args;
  AXO_Dictionary kw;
  const char* te = "TypeError";
  // The lambdas capture nothing and declare their own result holders, so the cases stay valid
  // after this function returns.
  std::vector<DefaultCase> cases = {
      {"__add__", [](AXO_Type* v) { AXO_Object r; v->__add__(r, I(1)); }, te, "__add__ is not supported"},
      {"__delattr__", [](AXO_Type* v) { v->__delattr__(S("x")); }, te, "__delattr__ is not supported"},
      {"__delitem__", [](AXO_Type* v) { v->__delitem__(I(1)); }, te, "__delitem__ is not supported"},
      {"__dir__", [](AXO_Type* v) { AXO_Object r; v->__dir__(r); }, te, "__dir__ is not supported"},
      {"__div__", [](AXO_Type* v) { AXO_Object r; v->__div__(r, I(1)); }, te, "__div__ is not supported"},
      {"__float__", [](AXO_Type* v) { AXO_Object r; v->__float__(r); }, te, "__float__ is not supported"},
      {"__getname__", [](AXO_Type* v) { AXO_Object r; v->__getname__(r); }, te, "__getname__ is not supported"},
      {"__getslice__", [](AXO_Type* v) { AXO_Object r; v->__getslice__(r, I(0), I(1)); }, te,
       "__getslice__ is not supported"},
      {"__hash__", [](AXO_Type* v) { v->__hash__(); }, te, "__hash__ is not supported"},
      {"__import__", [](AXO_Type* v) { v->__import__(None()); }, te, "__import__ is not supported"},
      {"__int__", [](AXO_Type* v) { v->__int__(); }, te, "__int__ is not supported"},
      {"__len__", [](AXO_Type* v) { v->__len__(); }, te, "__len__ is not supported"},
      {"__format__", [](AXO_Type* v) { AXO_Object r; v->__format__(r, I(1)); }, te, "__format__ is not supported"},
      {"__mul__", [](AXO_Type* v) { AXO_Object r; v->__mul__(r, I(1)); }, te, "__mul__ is not supported"},
      {"__setattr__", [](AXO_Type* v) { v->__setattr__(S("x"), I(1)); }, te, "__setattr__ is not supported"},
      {"__setitem__", [](AXO_Type* v) { v->__setitem__(I(1), I(1)); }, te, "__setitem__ is not supported"},
      {"__setname__", [](AXO_Type* v) { v->__setname__(S("x")); }, te, "__setname__ is not supported"},
      {"__sub__", [](AXO_Type* v) { AXO_Object r; v->__sub__(r, I(1)); }, te, "__sub__ is not supported"},
      {"save", [](AXO_Type* v) { std::string s; v->save(s); }, te, "save is not supported"},
  };
  if (server) {
    cases.push_back({"__call__", [](AXO_Type* v) { AXO_Object r; v->__call__(r, AXO_Tuple(), AXO_Dictionary()); },
                     "ObjectNotCallableException", "The $type is not callable"});
    cases.push_back({"callUntrusted",
                     [](AXO_Type* v) { AXO_Object r; v->callUntrusted(r, AXO_Tuple(), AXO_Dictionary()); },
                     "ObjectNotCallableException", "The $type is not callable"});
    cases.push_back({"__getattr__", [](AXO_Type* v) { AXO_Object r; v->__getattr__(r, S("x"), 0); },
                     "AttributeNotFoundException", "The $type does not have an attribute named $name"});
    cases.push_back({"__getitem__", [](AXO_Type* v) { AXO_Object r; v->__getitem__(r, I(1)); },
                     "ItemNotFoundException", "The $type does not have an key $key"});
  } else {
    cases.push_back({"__call__", [](AXO_Type* v) { AXO_Object r; v->__call__(r, AXO_Tuple(), AXO_Dictionary()); }, te,
                     "__call__ is not supported"});
    cases.push_back({"__cmp__", [](AXO_Type* v) { v->__cmp__(I(1)); }, te, "__cmp__ is not supported"});
    // The expected message names __cmp__, not collate: a default collate fails with the wording of
    // the comparison.
    cases.push_back({"collate", [](AXO_Type* v) { v->collate(I(1)); }, te, "__cmp__ is not supported"});
    cases.push_back({"__copy__", [](AXO_Type* v) { AXO_Object r; v->__copy__(r); }, te, "__copy__ is not supported"});
    cases.push_back({"__getattr__", [](AXO_Type* v) { AXO_Object r; v->__getattr__(r, S("x"), 0); }, te,
                     "__getattr__ is not supported"});
    cases.push_back({"__getitem__", [](AXO_Type* v) { AXO_Object r; v->__getitem__(r, I(1)); }, te,
                     "__getitem__ is not supported"});
    cases.push_back({"__nonzero__", [](AXO_Type* v) { v->__nonzero__(); }, te, "__nonzero__ is not supported"});
    cases.push_back({"__reprsql__", [](AXO_Type* v) { AXO_TextSink s; v->__reprsql__(s); }, te,
                     "__reprsql__ is not supported"});
    cases.push_back({"printRedirect", [](AXO_Type* v) { v->printRedirect(S("x")); }, te,
                     "print redirect is not supported"});
  }
  return cases;
}

TEST(AxoDefaults, RaisingOperationsOfEachEdition) {
  // This holder keeps the one shared value alive through the whole table; the cases get only the
  // raw pointer.
  AXO_Object value(new Bare);
  for (const DefaultCase& c : raisingDefaults(XPK_IsServer())) {
    Raised r = Catch([&] { c.call(value.get()); });
    EXPECT_TRUE(r.raised) << c.slot;
    EXPECT_EQ(r.type, c.type) << c.slot;
    EXPECT_EQ(r.show, c.show) << c.slot;
  }
}

TEST(AxoDefaults, QuietOperationsOfBothEditions) {
  AXO_Object value(new Bare);
  AXO_Object result;
  AXO_Tuple args;
  AXO_Dictionary kw;
  value->callMethod(result, 0, args, kw);
  EXPECT_TRUE(result.isEmpty());
  EXPECT_FALSE(value->reservedQuery(nullptr, nullptr, nullptr, nullptr));
  value->initialize();
  // The temporary stack lives until the end of the statement, which is long enough for the call.
  // The default translation is the value itself, not a copy.
  value->translate(result, *std::make_unique<AXO_StackList>());
  EXPECT_EQ(result.get(), value.get());
  // translate left the value in result. Without this reset the next check could not tell whether
  // __enter__ leaves its result empty.
  result.reset();
  value->__enter__(result);
  EXPECT_TRUE(result.isEmpty());
  value->__exit__();
  EXPECT_FALSE(value->stopRequested(nullptr));
  EXPECT_STREQ(value->cString(), "");
  value->clear();
  // The type name is not the value's text: the comparison fails even though str prints that name
  // below.
  EXPECT_FALSE(value->equalsCString("BareType"));
  value->getModuleName(result);
  EXPECT_TRUE(result.isEmpty());
  EXPECT_FALSE(value->getFlag());
  AXO_TextSink s;
  value->str(s, *std::make_unique<AXO_StackList>());
  EXPECT_EQ(s.text(), "BareType");
}

TEST(AxoDefaults, ServerIdentityCompareCopyTruthAndRepr) {
  QV_REQUIRE_SERVER();
  AXO_Object a(new Bare), b(new Bare);
  // The default comparison can only tell the same object (0) from another one (1). Two different
  // values each compare as greater than the other, so the answer is no order to sort by.
  EXPECT_EQ(a->__cmp__(a), 0);
  EXPECT_EQ(a->__cmp__(b), 1);  // never -1
  EXPECT_EQ(b->__cmp__(a), 1);
  EXPECT_EQ(a->collate(b), 1);
  AXO_Object copy;
  a->__copy__(copy);
  // The default copy neither raises nor copies; a caller has to test the result for empty.
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_TRUE(a->__nonzero__());
  EXPECT_EQ(Repr(a), "<BareType>");
  EXPECT_EQ(Str(a), "BareType");
}

TEST(AxoDefaults, NamelessTypePrintsUnknownAndNone) {
  // The second nullptr is the type name, which both str and repr have to cope with.
  AXO_Object nameless(new Bare(nullptr, nullptr));
  EXPECT_EQ(Str(nameless), "None");
  if (XPK_IsServer())
    EXPECT_EQ(Repr(nameless), "<UnknownType>");
  else
    EXPECT_EQ(Repr(nameless), "None");  // the later repr writes the str form
}

TEST(AxoDefaults, LaterReprWritesStrAndDumpWritesTypeName) {
  QV_REQUIRE_LATER();
  AXO_Object v(new Bare);
  EXPECT_EQ(Repr(v), "BareType");
  AXO_TextSink s;
  v->dump(s, 0);
  EXPECT_EQ(s.text(), "(k\n-BareType\n)k\n");
}

TEST(AxoDefaults, ServerMessagesNameTheTypeAndTheKey) {
  QV_REQUIRE_SERVER();
  AXO_Object r;
  AXO_Tuple args;
  AXO_Dictionary kw;
  // These checks read the filled-in text, where $type, $name and $key have been replaced, while
  // the table of raising operations checks the templates. An integer gives the base type's
  // messages for all three operations.
  EXPECT_EQ(Catch([&] { I(7)->__call__(r, args, kw); }).text, "The IntType is not callable");
  EXPECT_EQ(Catch([&] { I(7)->__getattr__(r, S("x"), 0); }).text, "The IntType does not have an attribute named x");
  EXPECT_EQ(Catch([&] { I(7)->__getitem__(r, I(1)); }).text, "The IntType does not have an key 1");
}

// 3.x Typed casts.
TEST(AxoCasts, EmptyAndWrongTypes) {
  struct Case {
    const char* function;
    std::function<void(const AXO_Object&)> cast;
    const char* need;
  };
  // Each lambda drops the answer of its cast, so the four functions fit one signature whatever
  // they return.
  std::vector<Case> cases = {
      {"PyTuple_SafeCast", [](const AXO_Object& v) { PyTuple_SafeCast(v); }, "TupleType"},
      {"PyDict_SafeCast", [](const AXO_Object& v) { PyDict_SafeCast(v); }, "DictType"},
      {"PyList_SafeCast", [](const AXO_Object& v) { PyList_SafeCast(v); }, "ListType"},
      {"PyString_SafeCast", [](const AXO_Object& v) { PyString_SafeCast(v); }, "StringType"},
  };
  for (const Case& c : cases) {
    // An empty holder is told apart from a wrong type: it raises RuntimeError naming the cast
    // function, not TypeError.
    Raised empty = Catch([&] { c.cast(AXO_Object()); });
    EXPECT_EQ(empty.type, "RuntimeError");
    EXPECT_EQ(empty.show, std::string("Null object passed to ") + c.function);
    // An integer is none of the four wanted types, so one wrong value serves every row.
    Raised wrong = Catch([&] { c.cast(I(1)); });
    EXPECT_EQ(wrong.type, "TypeError");
    EXPECT_EQ(wrong.text, std::string("Require a '") + c.need + "' but given a 'IntType'") << c.function;
    // Only the placeholder syntax of the template differs between the editions; the filled-in text
    // checked above is the same in both.
    EXPECT_EQ(wrong.show, XPK_IsServer() ? "Require a '$need' but given a '$have'"
                                         : "Require a '%(need)s' but given a '%(have)s'");
  }
  AXO_Object t = T({I(1)}).getObject();
  EXPECT_EQ(PyTuple_SafeCast(t), t.get());
}

// 4.x Cycle stack.
TEST(AxoStackList, ThirtyTwoPushesThenOverflow) {
  // Held by pointer so that the stack can be destroyed in the middle of the test and its
  // references counted afterwards.
  auto stack = std::make_unique<AXO_StackList>();
  AXO_Object v = S("x");
  // The same value may be pushed repeatedly, and each push takes its own reference: one from v and
  // 32 from the stack make 33.
  for (int i = 0; i < kAxoStackListEntries; ++i) stack->push(v.get());
  EXPECT_EQ(v->refCount(), 1 + kAxoStackListEntries);
  Raised r = Catch([&] { stack->push(v.get()); });
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_EQ(r.show, XPK_IsServer() ? "Maximum stack depth exceded" : "Statement too complex, break into multiple lines");
  EXPECT_RAISES(stack->push(nullptr), "RuntimeError", "Attempt to push a null object");
  stack.reset();
  // Back to v's own reference. This also shows that the refused push kept none, since the count
  // would otherwise be 2.
  EXPECT_EQ(v->refCount(), 1);
  AXO_StackList empty;
  EXPECT_RAISES(empty.pop(), "RuntimeError", "Attempt to pop on an empty stack");
}

TEST(AxoStackList, NestedTuplesPrintTo32Levels) {
  QV_REQUIRE_SERVER();
  // depth counts the empty innermost tuple, so nest(1) is () and nest(3) is ((())).
  auto nest = [](int depth) {
    AXO_Object inner = T({}).getObject();
    for (int i = 1; i < depth; ++i) inner = T({inner}).getObject();
    return inner;
  };
  std::string expected = std::string(32, '(') + std::string(32, ')');
  // Each open tuple takes one entry of the cycle stack while it is printed, so 32 levels just fit
  // and the 33rd raises the overflow error.
  EXPECT_EQ(Repr(nest(32)), expected);
  EXPECT_RAISES(Repr(nest(33)), "RuntimeError", "Maximum stack depth exceded");
}

}  // namespace
