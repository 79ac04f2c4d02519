// tests/xpl/axo/lang/axo_globals_test.cpp — the global store: the operation table, copies, queues,
// the lock table, timestamps, gc, the platform globals and concurrent updates.
#include <cmath>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_literal_standin.h"
#include "xpl/axo/builtins/axo_timeout.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_edition.h"

using namespace axotest;

namespace {

// The first item names the operation and the rest are its arguments, in one tuple as a script's
// call gives them. The result starts empty and stays so when the operation returns nothing, which
// the tests tell apart from None.
AXO_Object Exec(AXO_GlobalsImpl& g, std::initializer_list<AXO_Object> args) {
  AXO_Tuple t = T(args);
  AXO_Object r;
  g.execute(t, r);
  return r;
}
// The expected messages here are the unfilled templates, chosen by edition, not the texts a user
// sees with the values in place.
const char* kWrongType() {
  return XPK_EditionText("Require a '$need' but given a '$have'", "Require a '%(need)s' but given a '%(have)s'");
}
const char* kAssert() { return XPK_EditionText("Assertion Error $src_file $src_line", "The assertion has failed"); }
const char* kKeyError() { return XPK_EditionText("$key", "%(key)s"); }
// An empty object is no value at all, while a script's None prints as "None"; the marker keeps the
// two apart.
std::string ReprOrEmpty(const AXO_Object& v) { return v.isEmpty() ? "<none>" : Repr(v); }
// Reads without raising for a missing name. A stored string prints with its quotes, so no stored
// string can be mistaken for the marker.
std::string Stored(AXO_GlobalsImpl& g, const char* name) {
  AXO_Object v;
  return g.getIfExists(S(name), v) ? Repr(v) : "<absent>";
}

// A missing counter counts from zero, so the first inc gives 1 and the first dec gives -1, and
// both store their result. Other values go through their own addition: a float stays a float and a
// dictionary raises.
TEST(AxoGlobals, CountersIncDecAndIncLessThan) {
  AXO_GlobalsImpl g;
  EXPECT_EQ(ReprOrEmpty(Exec(g, {S("inc"), S("a")})), "1");
  EXPECT_EQ(ReprOrEmpty(Exec(g, {S("inc"), S("a")})), "2");
  EXPECT_EQ(ReprOrEmpty(Exec(g, {S("dec"), S("b")})), "-1");
  EXPECT_EQ(Stored(g, "a"), "2");
  g.set(S("f"), F(1.5));
  EXPECT_EQ(Exec(g, {S("inc"), S("f")})->typeName(), kAxoFloatType);  // through the value's own +
  Exec(g, {S("dict_set"), S("d"), S("k"), I(1)});
  EXPECT_RAISES(Exec(g, {S("inc"), S("d")}), "TypeError", "__add__ is not supported");

  // Returns early because the rest of the test uses the operation only the server has; here it
  // must give no result and create no global.
  if (!XPK_IsServer()) {
    EXPECT_TRUE(Exec(g, {S("inc_less_than"), S("n"), S("lim")}).isEmpty());  // not offered
    EXPECT_EQ(Stored(g, "n"), "<absent>");
    return;
  }
  // With neither name stored the answer is 0 and nothing is created. Then 4 is below 5, so n
  // becomes 5 and the answer is 1; after that 5 is not below 5, so the answer is 0 and n stays. A
  // value that is not a number raises.
  EXPECT_EQ(Repr(Exec(g, {S("inc_less_than"), S("n"), S("lim")})), "0");
  EXPECT_EQ(Stored(g, "n"), "<absent>");
  g.set(S("n"), I(4));
  g.set(S("lim"), I(5));
  EXPECT_EQ(Repr(Exec(g, {S("inc_less_than"), S("n"), S("lim")})), "1");
  EXPECT_EQ(Stored(g, "n"), "5");
  EXPECT_EQ(Repr(Exec(g, {S("inc_less_than"), S("n"), S("lim")})), "0");
  EXPECT_RAISES(Exec(g, {S("inc_less_than"), S("d"), S("lim")}), "AssertionError", kAssert());
}

TEST(AxoGlobals, ListOperations) {
  AXO_GlobalsImpl g;
  EXPECT_EQ(Repr(Exec(g, {S("list_remove"), S("l"), I(1)})), "0");
  EXPECT_EQ(Stored(g, "l"), "[]");  // left an empty list behind
  EXPECT_TRUE(Exec(g, {S("list_append"), S("l"), I(1)}).isEmpty());
  Exec(g, {S("list_append"), S("l"), S("two")});
  Exec(g, {S("list_append"), S("l"), I(1)});
  EXPECT_EQ(Repr(Exec(g, {S("list_remove"), S("l"), I(1)})), "1");  // the first equal one only
  EXPECT_EQ(Stored(g, "l"), "['two', 1]");
  // Leaving out the value fails at different places: remove hands an empty object to the
  // comparison, append to the step that prepares a value for storing. Hence two error classes for
  // the same mistake.
  EXPECT_RAISES(Exec(g, {S("list_remove"), S("l")}), "DevelopmentError", "Null objects pased to compare function");
  EXPECT_RAISES(Exec(g, {S("list_append"), S("l")}), "RuntimeError", "Null object passed to AXO_Object_Strip");
  g.set(S("i"), I(3));
  EXPECT_RAISES(Exec(g, {S("list_append"), S("i"), I(1)}), "TypeError", kWrongType());

  // Three outcomes to keep apart: no result when the dictionary or its key is missing, 1 when a
  // value was removed, 0 when the list is there but does not hold the value.
  EXPECT_TRUE(Exec(g, {S("dict_list_remove"), S("dl"), S("k"), I(1)}).isEmpty());
  EXPECT_EQ(Stored(g, "dl"), "<absent>");  // created nothing
  Exec(g, {S("dict_list_append"), S("dl"), S("k"), I(1)});
  Exec(g, {S("dict_list_append"), S("dl"), S("k"), I(2)});
  EXPECT_EQ(Stored(g, "dl"), "{'k': [1, 2]}");
  EXPECT_TRUE(Exec(g, {S("dict_list_remove"), S("dl"), S("other"), I(1)}).isEmpty());
  EXPECT_EQ(Repr(Exec(g, {S("dict_list_remove"), S("dl"), S("k"), I(1)})), "1");
  EXPECT_EQ(Repr(Exec(g, {S("dict_list_remove"), S("dl"), S("k"), I(9)})), "0");
  EXPECT_EQ(Stored(g, "dl"), "{'k': [2]}");
}

TEST(AxoGlobals, DictOperations) {
  AXO_GlobalsImpl g;
  EXPECT_EQ(Repr(Exec(g, {S("dict_get"), S("d"), S("k"), I(7)})), "7");
  EXPECT_EQ(Repr(Exec(g, {S("dict_keys"), S("d")})), "[]");
  Exec(g, {S("dict_set"), S("d"), S("k"), I(1)});
  Exec(g, {S("dict_set"), S("d"), S("j"), S("v")});
  EXPECT_EQ(Repr(Exec(g, {S("dict_get"), S("d"), S("k"), I(7)})), "1");
  // Only the length is compared, 10 characters either way round, because the order of the keys is
  // not something the test relies on.
  EXPECT_EQ(Repr(Exec(g, {S("dict_keys"), S("d")})).size(), std::string("['k', 'j']").size());
  // The first delete answers 1; deleting the same key again, or from a global that does not exist,
  // gives no result and raises nothing.
  EXPECT_EQ(Repr(Exec(g, {S("dict_del"), S("d"), S("k")})), "1");
  EXPECT_TRUE(Exec(g, {S("dict_del"), S("d"), S("k")}).isEmpty());
  EXPECT_TRUE(Exec(g, {S("dict_del"), S("nothing"), S("k")}).isEmpty());
  EXPECT_EQ(Stored(g, "d"), "{'j': 'v'}");
  g.set(S("i"), I(3));
  EXPECT_RAISES(Exec(g, {S("dict_set"), S("i"), S("k"), I(1)}), "TypeError", kWrongType());

  if (XPK_IsServer()) {
    // A missing dictionary and key are created with the value itself, and the next call adds to
    // it: 5, then 5 + 6 = 11.
    Exec(g, {S("dict_item_add"), S("sum"), S("k"), I(5)});
    Exec(g, {S("dict_item_add"), S("sum"), S("k"), I(6)});
    EXPECT_EQ(Stored(g, "sum"), "{'k': 11}");
    EXPECT_TRUE(Exec(g, {S("set_if_exists"), S("gone"), I(1)}).isEmpty());
    EXPECT_EQ(Stored(g, "gone"), "<absent>");
    Exec(g, {S("set_if_exists"), S("i"), I(4)});
    EXPECT_EQ(Stored(g, "i"), "4");
  } else {
    // The later revision treats this name as an unknown operation: no error, and nothing stored.
    Exec(g, {S("dict_item_add"), S("sum"), S("k"), I(5)});
    EXPECT_EQ(Stored(g, "sum"), "<absent>");
  }
}

TEST(AxoGlobals, BulkSetAndUnknownOperations) {
  AXO_GlobalsImpl g;
  // A pair may be a list or a tuple; one of each is stored.
  AXO_List pairs = L({L({S("a"), I(1)}).getObject(), T({S("b"), S("x")}).getObject()});
  EXPECT_TRUE(Exec(g, {S("bulk_set"), pairs.getObject()}).isEmpty());
  EXPECT_EQ(Stored(g, "a"), "1");
  EXPECT_EQ(Stored(g, "b"), "'x'");
  AXO_List bad = L({L({S("c"), I(3)}).getObject(), L({S("d")}).getObject(), L({S("e"), I(5)}).getObject()});
  EXPECT_RAISES(Exec(g, {S("bulk_set"), bad.getObject()}), "RuntimeError", "Null object passed to AXO_Object_Strip");
  EXPECT_EQ(Stored(g, "c"), "3");  // pairs before the failing one stay
  EXPECT_EQ(Stored(g, "e"), "<absent>");
  // A pair with no items fails on reading its name, an index error. The one-item pair above gets
  // past its name and fails only when its missing value is to be stored.
  AXO_List empty = L({L({}).getObject()});
  EXPECT_RAISES(Exec(g, {S("bulk_set"), empty.getObject()}), "IndexError", "list index out of range");

  // An unknown operation is ignored even when its arguments name an existing global: the count and
  // the value of a stay as they were.
  int32_t before = g.count();
  EXPECT_TRUE(Exec(g, {S("no_such_operation"), S("a"), I(1)}).isEmpty());
  EXPECT_EQ(g.count(), before);
  EXPECT_EQ(Stored(g, "a"), "1");
}

TEST(AxoGlobals, ValuesAreCopiedInAndOut) {
  AXO_GlobalsImpl g;
  AXO_List mine = L({I(1)});
  g.set(S("l"), mine.getObject());
  mine.append(I(2));  // the caller's list changes, the stored one does not
  EXPECT_EQ(Stored(g, "l"), "[1]");
  AXO_Object out;
  g.get(S("l"), out);
  AXO_List(out).append(I(3));
  EXPECT_EQ(Stored(g, "l"), "[1]");
  EXPECT_RAISES(g.get(S("missing"), out), "KeyError", kKeyError());
  AXO_Object fallback = I(9), r;
  g.getDefault(S("missing"), fallback, r);
  // Compares the objects themselves: a fallback is handed back uncopied, unlike a stored value, so
  // a caller that changes the result changes its own default.
  EXPECT_EQ(r.get(), fallback.get());  // the default itself
  AXO_Object removed;
  g.remove(removed, S("l"));
  EXPECT_EQ(Repr(removed), "[1]");
  // The variable still holds the list from the first removal, so finding it empty shows that
  // removing a missing name clears the result.
  g.remove(removed, S("l"));
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_RAISES(g.set(S("x"), AXO_Object()), "RuntimeError", "Null object passed to AXO_Object_Strip");
}

TEST(AxoGlobals, LaterRevisionStripsWhatItCannotCarry) {
  QV_REQUIRE_LATER();
  AXO_GlobalsImpl g;
  g.set(S("l"), L({I(1), None(), S("a")}).getObject());
  EXPECT_EQ(Stored(g, "l"), "[1, 'a']");
  // A list simply loses its None, but a tuple is refused whole instead of being stored with fewer
  // items.
  EXPECT_RAISES(g.set(S("t"), T({I(1), None()}).getObject()), "RuntimeError",
                "Tuple contains value that would be removed by ObjectStrip");
}

// The source is a plain function without arguments, so the time it reports has to live in a global
// the test can move.
int64_t g_fakeSeconds = 0;
int64_t fakeSeconds() { return g_fakeSeconds; }

TEST(AxoGlobals, TimestampsAreUniqueWithinASecondAndRestartEachSecond) {
  g_fakeSeconds = 1700000000;
  AXO_GlobalsImpl::setSecondsSource(fakeSeconds);
  AXO_GlobalsImpl g;
  int64_t a = Exec(g, {S("timestamp")})->__int__();
  int64_t b = Exec(g, {S("timestamp")})->__int__();
  // A timestamp is the second times 1000000000 plus a count within that second: the first call
  // gives the round number, the next one more, and a new second starts again from zero.
  EXPECT_EQ(a, 1700000000LL * 1000000000LL);
  EXPECT_EQ(b, a + 1);
  g_fakeSeconds = 1700000001;
  int64_t c = g.timestamp();
  EXPECT_EQ(c % 1000000000, 0);
  EXPECT_EQ(c, 1700000001LL * 1000000000LL);
  // The source is set for the class, not for this one store, so leaving the fake in place would
  // freeze the clock for later tests.
  AXO_GlobalsImpl::setSecondsSource(nullptr);
}

TEST(AxoGlobals, QueuesKeepOrderAndTheirBound) {
  AXO_GlobalsImpl g;
  AXO_Object r;
  // Popping a queue that was never made gives None and does not create it, as the KeyError from
  // qsize shows. A queue emptied by pops stays and has size 0.
  g.qpop(S("q"), r);
  EXPECT_EQ(Repr(r), "None");
  EXPECT_RAISES(g.qsize(S("q")), "KeyError", kKeyError());
  for (int i = 1; i <= 3; ++i) g.qpush(S("q"), I(i));
  EXPECT_EQ(g.qsize(S("q")), 3);
  g.qpop(S("q"), r);
  EXPECT_EQ(Repr(r), "1");
  g.qpop(S("q"), r);
  g.qpop(S("q"), r);
  EXPECT_EQ(Repr(r), "3");
  g.qpop(S("q"), r);
  EXPECT_EQ(Repr(r), "None");
  EXPECT_EQ(g.qsize(S("q")), 0);

  // A queue a script stored with a fourth element is bounded by it.
  AXO_Object entries;
  AXO_Dict_New(entries);
  // The fourth element is a bound of 2. Pushing '1', '2' and '3' drops the oldest to make room, so
  // the size is 2 and the first pop gives '2'.
  g.set(S("b"), T({entries, I(0), I(0), I(2)}).getObject());
  for (int i = 1; i <= 3; ++i) g.qpush(S("b"), S(std::to_string(i)));
  EXPECT_EQ(g.qsize(S("b")), 2);
  g.qpop(S("b"), r);
  EXPECT_EQ(Repr(r), "'2'");

  // The second element must be a number; a string there is caught by an assertion at the next
  // push, not when the tuple is stored.
  g.set(S("bad"), T({entries, S("x"), I(0)}).getObject());
  EXPECT_RAISES(g.qpush(S("bad"), I(1)), "AssertionError", kAssert());

  for (int i = 1; i <= 3; ++i) g.qpush(S("all"), I(i));
  g.qpopAll(S("all"), r);
  EXPECT_EQ(Repr(r), "[1, 2, 3]");
  EXPECT_EQ(g.qsize(S("all")), 0);
  g.qpopAll(S("never"), r);
  EXPECT_EQ(Repr(r), "[]");
}

// Taking a free lock gives a dictionary, its record; a held one gives None without waiting. The
// table is itself a global, "__locks", so it counts among the store's names.
TEST(AxoGlobals, TryLockTable) {
  AXO_GlobalsImpl g;
  AXO_Object r;
  g.tryLock(S("job"), r);
  EXPECT_TRUE(r.is(kAxoDictType));
  g.tryLock(S("job"), r);
  EXPECT_EQ(Repr(r), "None");
  g.tryLock(S("other"), r);
  EXPECT_TRUE(r.is(kAxoDictType));  // names are independent
  g.unlock(S("job"));
  g.unlock(S("never"));  // no error
  g.tryLock(S("job"), r);
  EXPECT_TRUE(r.is(kAxoDictType));
  g.getLock(S("free"), r);
  EXPECT_TRUE(r.isEmpty());
  AXO_Object record = S("held by report");
  // Unlike set, this keeps the caller's object itself and not a copy, which the pointer comparison
  // below shows.
  g.setLock(S("free"), record);
  g.getLock(S("free"), r);
  EXPECT_EQ(r.get(), record.get());
  EXPECT_TRUE(g.exists(S("__locks")));
}

TEST(AxoGlobals, EightThreadsIncrementingOneGlobalLoseNothing) {
  AXO_GlobalsImpl g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each thread has its own argument tuple and result, so the store is the only thing shared.
      // 8 times 100000 increments must give exactly 800000; one lost update would show as a
      // smaller number.
      AXO_Tuple inc = T({S("inc"), S("count")});
      AXO_Object r;
      for (int i = 0; i < 100000; ++i) g.execute(inc, r);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Stored(g, "count"), "800000");
}

TEST(AxoGlobals, GcRebuildsValuesAndBreaksSharing) {
  AXO_GlobalsImpl g;
  g.set(S("n"), I(42));
  // Both kinds of quote, a newline and a backslash: the characters a value must escape to survive
  // being written as text and read back.
  g.set(S("s"), S("it's \"q\"\n\\"));
  g.set(S("l"), L({I(1), F(2.5), None(), T({S("a"), I(-3)}).getObject()}).getObject());
  Exec(g, {S("dict_set"), S("d"), I(7), L({}).getObject()});
  // Taken from the store and not written out, because the later revision drops the None when the
  // list is set.
  const std::string listBefore = Stored(g, "l");
  int32_t count = g.count();
  EXPECT_TRUE(Exec(g, {S("gc")}).isEmpty());
  EXPECT_EQ(g.count(), count);
  EXPECT_EQ(Stored(g, "s"), Repr(S("it's \"q\"\n\\")));
  EXPECT_EQ(Stored(g, "l"), listBefore);
  EXPECT_EQ(Stored(g, "d"), "{7: []}");
  EXPECT_EQ(Stored(g, "n"), "42");
}

TEST(AxoGlobals, GcOfAStoreHoldingAnUnreadableValueKeepsEveryGlobal) {
  // The store reads back with the interpreter's literal reader once any interpreter has started;
  // start it here so the outcome does not depend on which tests ran before.
  AXO_Interpreter_Start();
  AXO_GlobalsImpl g;
  g.set(S("a"), I(1));
  g.set(S("b"), L({S("x")}).getObject());
  AXO_Object timeout;
  AXO_Timeout_New(timeout);
  g.setLock(S("native"), timeout);  // stored as given: its text does not read back
  EXPECT_RAISES(Exec(g, {S("gc")}), "AXOSyntaxException", XPK_EditionText("$decode\n$position", "%(decode)s\n%(position)s"));
  EXPECT_EQ(Stored(g, "a"), "1");
  EXPECT_EQ(Stored(g, "b"), "['x']");
  AXO_Object r;
  g.getLock(S("native"), r);
  // The very same object is still there, so the failed gc did not swap in a partly rebuilt store.
  EXPECT_EQ(r.get(), timeout.get());
  // Takes the unreadable record away, so that the next gc can fail only because of the NaN.
  g.unlock(S("native"));

  // A value that cannot be shown to read back is refused the same way: a NaN reads back as a
  // NaN, but never equals one. (Every other float now reads back exactly.)
  g.set(S("tiny"), F(std::nan("")));
  EXPECT_RAISES(Exec(g, {S("gc")}), "RuntimeError", "The global store does not read back from its text; it was kept");
  AXO_Object tiny;
  g.get(S("tiny"), tiny);
  // Starts at 0 so that a failed conversion could not pass for a NaN.
  double d = 0;
  AXO_Object_AsDouble(tiny, d);
  EXPECT_TRUE(std::isnan(d));
  g.set(S("tiny"), F(1e-30));
  Exec(g, {S("gc")});  // once cut to zero by its text, now kept
  g.get(S("tiny"), tiny);
  AXO_Object_AsDouble(tiny, d);
  EXPECT_EQ(d, 1e-30);
  EXPECT_EQ(Stored(g, "a"), "1");
  Exec(g, {S("inc"), S("a")});  // still usable
  EXPECT_EQ(Stored(g, "a"), "2");
}

// The reader allows a trailing comma in every kind of bracket and stops after the first complete
// value, so "1 2" gives 1. A tuple of one item prints without its comma.
TEST(AxoGlobals, LiteralReaderCases) {
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {
      {"(1,)", "(1)"},        {"()", "()"},           {"[1,2,]", "[1, 2]"},     {"{'a':1,}", "{'a': 1}"},
      {"1 2", "1"},           {"-5", "-5"},           {"'a\\'b'", "\"a'b\""},   {"None", "None"},
      {"\"x\\n\\0011\"", "'x\\n\\0011'"},
  };
  for (const Case& c : cases) {
    AXO_Object v;
    AXO_LiteralStandin_Read(c.text, v);
    EXPECT_EQ(Repr(v), c.repr) << c.text;
  }
  AXO_Object truth;
  AXO_LiteralStandin_Read("[True, False]", truth);
  EXPECT_EQ(AXO_List(truth).get(0).toInt(), 1);
  EXPECT_EQ(AXO_List(truth).get(1).toInt(), 0);
  // Compares with the type of a value made by AXO_Object_SetFalse, so False must come back as that
  // type and not merely as something equal to 0.
  EXPECT_EQ(AXO_List(truth).get(1)->typeName(), [] { AXO_Object f; AXO_Object_SetFalse(f); return f.typeName(); }());
  // The edition's template: the later revision's names its values "%(name)s".
  const char* show = XPK_EditionText("$decode\n$position", "%(decode)s\n%(position)s");
  for (const char* bad : {"{'a':}", "-'a'", "[1 2]", "'open", "<Timeout>", "", "[[[["}) {
    AXO_Object v;
    EXPECT_RAISES(AXO_LiteralStandin_Read(bad, v), "AXOSyntaxException", show);
  }
  // Nesting this deep must be refused with the same exception as a short unclosed list; recursion
  // without a bound would run out of stack instead.
  std::string deep(100000, '[');
  AXO_Object v;
  EXPECT_RAISES(AXO_LiteralStandin_Read(deep, v), "AXOSyntaxException", show);
}

// Gives each of its tests a fresh process store. TearDown also runs after a failed assertion, so a
// later test that needs no store to exist still finds none.
class ProcessStore : public ::testing::Test {
 protected:
  void SetUp() override { AXO_Globals::lifecycle(true, nullptr, nullptr); }
  void TearDown() override { AXO_Globals::lifecycle(false, nullptr, nullptr); }
};

TEST_F(ProcessStore, PlatformGlobalsAreSetAtStart) {
  AXO_GlobalsImpl& g = AXO_Globals::require();
  if (!XPK_IsServer()) {
    EXPECT_EQ(g.count(), 0);
    return;
  }
  EXPECT_EQ(Stored(g, "platform"), "'linux'");
  EXPECT_EQ(Stored(g, "_debug"), "0");
  EXPECT_EQ(Stored(g, "_call_frequency"), "1000000000");
  AXO_Object name;
  AXO_Globals::get("__program_name", name);
  // The name is the path of the running executable, read here from /proc, so this check needs
  // Linux.
  EXPECT_EQ(Str(name), std::filesystem::read_symlink("/proc/self/exe").string());
  AXO_Object args;
  AXO_Globals::get("__program_args", args);
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  AXO_List expected;
  // Starts at 1: the program's own name is not among its arguments.
  for (size_t i = 1; i < argv.size(); ++i) expected.append(S(argv[i]));
  EXPECT_EQ(Repr(args), Repr(expected.getObject()));
  AXO_Object keys;
  g.keys(keys);
  std::vector<std::string> names;
  for (int32_t i = 0; i < AXO_List(keys).size(); ++i) names.push_back(Str(AXO_List(keys).get(i)));
  // Sorted because the store promises no order for its names; the list and the count together show
  // that nothing else is set at start.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"__program_args", "__program_name", "_call_frequency", "_debug", "platform"}));
  EXPECT_EQ(g.count(), 5);
}

TEST_F(ProcessStore, StaticInterfaceWorksOnTheProcessStore) {
  AXO_Globals::set("__rc", I(3));
  EXPECT_TRUE(AXO_Globals::exists("__rc"));
  AXO_Object r;
  AXO_Globals::get("__rc", r);
  EXPECT_EQ(Repr(r), "3");
  AXO_Globals::listAppend(S("names"), S("a"));
  AXO_Globals::dictSet(S("map"), S("k"), I(1));
  AXO_Globals::get("names", r);
  EXPECT_EQ(Repr(r), "['a']");
  AXO_Globals::get("map", r);
  EXPECT_EQ(Repr(r), "{'k': 1}");
  AXO_Globals::tryLock(S("l"), r);
  EXPECT_TRUE(r.is(kAxoDictType));
  AXO_Globals::tryLock(S("l"), r);
  EXPECT_EQ(Repr(r), "None");
}

TEST(ProcessStoreLifecycle, TheModuleCreatesAndDeletesTheStore) {
  // Clears modules registered earlier, so the list of started names can hold this one alone; the
  // reset at the end does the same for later tests.
  EPA_LifeCycle_Testing_Reset();
  AXO_Globals::registerLifecycle();
  EPA_LifeCycle_Run(true);
  EXPECT_EQ(EPA_LifeCycle_StartedNames(), (std::vector<std::string>{"AXO_Globals"}));
  ASSERT_NE(AXO_Globals::instance(), nullptr);
  AXO_Globals::set("x", I(1));
  EPA_LifeCycle_Run(false);
  EXPECT_EQ(AXO_Globals::instance(), nullptr);
  EPA_LifeCycle_Testing_Reset();
}

TEST(ProcessStoreMissing, StaticInterfaceRaisesWithoutAStore) {
  // Checked first because a store left by another test would make the read below raise a KeyError
  // for the missing name instead of the assertion.
  ASSERT_EQ(AXO_Globals::instance(), nullptr);
  AXO_Object r;
  EXPECT_RAISES(AXO_Globals::get("x", r), "AssertionError", kAssert());
}

}  // namespace
