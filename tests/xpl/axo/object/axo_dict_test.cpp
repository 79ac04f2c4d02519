// tests/xpl/axo/object/axo_dict_test.cpp — dictionaries: growth ladder, methods, ordered text forms,
// comparison, clear.
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/epa/epa_string.h"

using namespace axotest;

namespace {

// 1.x Growth follows the ladder and its threshold.
TEST(AxoDict, GrowthThresholds) {
  AXO_Dictionary d;
  EXPECT_EQ(d.dict()->capacity(), 7);
  for (int i = 1; i <= 7; ++i) d.set(I(i * 1000), I(i));
  EXPECT_EQ(d.dict()->capacity(), 7);  // the 7th store keeps 7: every slot can be live
  AXO_Object r;
  d.dict()->find(r, I(123456));  // an absent key walks all seven probes
  EXPECT_TRUE(r.isEmpty());
  d.set(I(8000), I(8));
  EXPECT_EQ(d.dict()->capacity(), 31);
  for (int i = 9; i <= 23; ++i) d.set(I(i * 1000), I(i));
  EXPECT_EQ(d.dict()->capacity(), 31);
  d.set(I(1000), I(-1));  // a store that only replaces also grows once over the threshold
  EXPECT_EQ(d.dict()->capacity(), 61);
  EXPECT_EQ(d.size(), 23);
  for (int i = 2; i <= 23; ++i) EXPECT_EQ(d.get(I(i * 1000))->__int__(), i);
  EXPECT_EQ(d.get(I(1000))->__int__(), -1);
}

TEST(AxoDict, LargeTableKeepsEveryEntry) {
  // Capacities past 65537 are where a wrapping probe product would stop visiting every slot.
  AXO_Dictionary d;
  const int n = 150000;
  for (int i = 0; i < n; ++i) d.set(I(i), I(i));
  EXPECT_EQ(d.size(), n);
  EXPECT_GE(d.dict()->capacity(), 200003);
  for (int i = 0; i < n; i += 7) ASSERT_EQ(d.get(I(i))->__int__(), i);
  for (int i = 0; i < n; i += 2) d.remove(I(i));
  EXPECT_EQ(d.size(), n / 2);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(d.get(I(i)).isEmpty(), i % 2 == 0);
}

// Where every key lands, against the placement worked out with plain remainders: probe j of hash
// h in capacity c visits (h mod c + (h mod (c - 2) + 1) × j) mod c, a store grows the table first
// once count > (c / 3) × 2 + 2, and growth moves the keys in the order of their old slots. Key
// order (keys(), the text forms, iteration) is this slot order, so it must never move.
std::vector<int32_t> ModelSlots(const std::vector<uint32_t>& hashes, int32_t& capacity) {
  size_t step = 0;
  std::vector<int32_t> table(static_cast<size_t>(kAxoDictCapacities[0]), -1);
  auto place = [](std::vector<int32_t>& t, uint32_t h, int32_t key) {
    const uint64_t c = t.size();
    for (uint64_t j = 0; j < c; ++j) {
      const uint64_t at = (h % c + (h % (c - 2) + 1) * j) % c;
      if (t[at] < 0) {
        t[at] = key;
        return;
      }
    }
    FAIL() << "no free slot";
  };
  int32_t count = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    const int32_t c = static_cast<int32_t>(table.size());
    if (count > (c / 3) * 2 + 2) {
      std::vector<int32_t> grown(static_cast<size_t>(kAxoDictCapacities[++step]), -1);
      for (int32_t key : table)
        if (key >= 0) place(grown, hashes[static_cast<size_t>(key)], key);
      table.swap(grown);
    }
    place(table, hashes[i], static_cast<int32_t>(i));
    ++count;
  }
  capacity = static_cast<int32_t>(table.size());
  return table;
}

TEST(AxoDict, SlotsFollowTheProbeSequence) {
  struct Case {
    const char* what;
    int64_t first;   // integer keys first, first + stride, ...; 0 stride: string keys "k0", "k1", ...
    int64_t stride;
    int32_t count;
  };
  const Case cases[] = {
      {"one table of the first capacity", 0, 1, 7},
      {"strings over a few growths", 0, 0, 3000},
      {"hashes just below 2^32", 4294967295LL, -1, 200},
      {"negative keys", -1, -7919, 500},
      {"spread hashes past capacity 65537", 12345, 2654435761LL, 140000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AXO_Dictionary d;
    std::vector<AXO_Object> keys;
    std::vector<uint32_t> hashes;
    for (int32_t i = 0; i < c.count; ++i) {
      AXO_Object key = c.stride == 0 ? S("k" + std::to_string(i)) : I(c.first + c.stride * i);
      hashes.push_back(key->__hash__());
      d.set(key, I(i));
      keys.push_back(key);
    }
    int32_t capacity = 0;
    const std::vector<int32_t> expected = ModelSlots(hashes, capacity);
    ASSERT_EQ(d.dict()->capacity(), capacity);
    int32_t wrong = 0;
    for (int32_t s = 0; s < capacity; ++s) {
      AXO_Type* k = d.dict()->keyAt(s);
      const int32_t want = expected[static_cast<size_t>(s)];
      if (want < 0 ? k != nullptr : k != keys[static_cast<size_t>(want)].get()) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    for (int32_t i = 0; i < c.count; i += 97) EXPECT_EQ(d.get(keys[static_cast<size_t>(i)])->__int__(), i);
  }
}

TEST(AxoDict, DeleteMissingAndDeletedSlotReuse) {
  AXO_Dictionary d;
  d.set(S("a"), I(1));
  d.remove(S("zz"));  // ignored
  EXPECT_EQ(d.size(), 1);
  d.remove(S("a"));
  EXPECT_EQ(d.size(), 0);
  EXPECT_TRUE(d.get(S("a")).isEmpty());
  d.set(S("a"), I(2));
  EXPECT_EQ(d.get(S("a"))->__int__(), 2);
  EXPECT_RAISES(d.set(S("a"), AXO_Object()), "RuntimeError", "Null objects passed to AXO_DictType::__setitem__");
  EXPECT_RAISES(d.set(AXO_Object(), I(1)), "RuntimeError", "Null objects passed to AXO_DictType::__setitem__");
}

// A store of a new key takes the first empty or deleted slot of its probe, past live keys of
// other types, however many deletes came before; a replaced key keeps its slot.
TEST(AxoDict, StoresTakeTheFirstFreeSlotOfTheirProbe) {
  AXO_Dictionary d;
  for (int32_t i = 0; i < 300; ++i) d.set(i % 3 == 0 ? I(i) : S("k" + std::to_string(i)), I(i));
  for (int32_t i = 0; i < 300; i += 2) d.remove(i % 3 == 0 ? I(i) : S("k" + std::to_string(i)));
  const int32_t c = d.dict()->capacity();
  for (int32_t i = 0; i < 60; ++i) {
    AXO_Object key = S("n" + std::to_string(i));
    const uint32_t h = key->__hash__();
    int64_t want = -1;
    for (uint64_t j = 0; j < static_cast<uint64_t>(c) && want < 0; ++j) {
      const uint64_t at = (h % static_cast<uint64_t>(c) + (h % static_cast<uint64_t>(c - 2) + 1) * j) % static_cast<uint64_t>(c);
      if (d.dict()->keyAt(static_cast<int32_t>(at)) == nullptr) want = static_cast<int64_t>(at);
    }
    d.set(key, I(i));
    ASSERT_EQ(d.dict()->capacity(), c);
    EXPECT_EQ(d.dict()->keyAt(static_cast<int32_t>(want)), key.get()) << i;
  }
  AXO_Object again = S("k1");
  int32_t slot = -1;
  for (int32_t s = 0; s < c; ++s)
    if (d.dict()->keyAt(s) != nullptr && d.dict()->keyAt(s)->__cmp__(again) == 0) slot = s;
  ASSERT_GE(slot, 0);
  d.set(again, I(-1));
  EXPECT_EQ(d.dict()->valueAt(slot)->__int__(), -1);
  EXPECT_EQ(d.size(), 150 + 60);
}

// 2.x Script methods and attribute access.
TEST(AxoDict, MethodsOfBothEditions) {
  AXO_Dictionary d;
  d.set(S("keys"), I(9));
  d.set(S("x"), I(1));
  AXO_Object holder = d.getObject();
  AXO_Object r;
  // The method wins over an entry of the same name; other names read items.
  holder->__getattr__(r, S("keys"), 0);
  EXPECT_TRUE(r.is(kAxoCallAdapterType));
  holder->__getattr__(r, S("x"), 0);
  EXPECT_EQ(r->__int__(), 1);
  holder->__getattr__(r, S("missing"), 0);
  EXPECT_TRUE(r.isEmpty());
  holder->__setattr__(S("y"), I(5));
  EXPECT_EQ(d.get(S("y"))->__int__(), 5);

  EXPECT_TRUE(Call(holder, "get", {S("nope")}).is(kAxoNoneType));
  EXPECT_EQ(Call(holder, "get", {S("nope"), I(5)})->__int__(), 5);
  EXPECT_EQ(Call(holder, "get", {S("x"), I(5)})->__int__(), 1);
  EXPECT_EQ(Call(holder, "has_key", {S("x")})->__int__(), 1);
  EXPECT_EQ(Call(holder, "has_key", {S("X")})->__int__(), 0);
  EXPECT_EQ(Call(holder, "getset", {S("n"), I(1)})->__int__(), 1);
  EXPECT_EQ(Call(holder, "getset", {S("n"), I(2)})->__int__(), 1);
  EXPECT_RAISES(Call(holder, "getset", {S("m")}), "RuntimeError", "Null objects passed to AXO_DictType::__setitem__");
  AXO_Object missing;
  holder->__getitem__(missing, S("zzz"));
  EXPECT_TRUE(missing.isEmpty());
}

TEST(AxoDict, KeysInSlotOrderAndSorted) {
  AXO_Dictionary d;
  for (const char* k : {"m", "b", "x", "a"}) d.set(S(k), I(1));
  AXO_Object holder = d.getObject();
  // Slot order: the order of the key slots, whatever the insertion order.
  std::string slotOrder;
  for (int32_t i = 0; i < d.dict()->capacity(); ++i)
    if (AXO_Type* k = d.dict()->keyAt(i)) slotOrder += k->cString();
  EXPECT_EQ(Str(Call(holder, "keys")), "[\"" + std::string(1, slotOrder[0]) + "\", \"" + slotOrder[1] + "\", \"" +
                                            slotOrder[2] + "\", \"" + slotOrder[3] + "\"]");
  if (XPK_IsServer()) {
    EXPECT_EQ(Repr(Call(holder, "keys", {S("A")})), "['a', 'b', 'm', 'x']");
    EXPECT_EQ(Repr(Call(holder, "keys", {S("D")})), "['x', 'm', 'b', 'a']");
    EXPECT_EQ(Repr(Call(holder, "keys", {S("a")})), Repr(Call(holder, "keys")));
  }
}

TEST(AxoDict, CaseInsensitiveMethods) {
  QV_REQUIRE_SERVER();
  AXO_Dictionary d;
  d.set(S("Name"), I(1));
  AXO_Object holder = d.getObject();
  EXPECT_EQ(Call(holder, "get_nocase", {S("NAME")})->__int__(), 1);
  EXPECT_TRUE(Call(holder, "get_nocase", {S("other")}).isEmpty());
  EXPECT_EQ(Call(holder, "get_nocase", {S("other"), I(3)})->__int__(), 3);
  EXPECT_EQ(Call(holder, "has_key_nocase", {S("name")})->__int__(), 1);
  EXPECT_EQ(Call(holder, "has_key_nocase", {S("nam")})->__int__(), 0);
  EXPECT_EQ(Call(holder, "getset_nocase", {S("NEW"), I(4)})->__int__(), 4);
  EXPECT_EQ(d.get(S("NEW"))->__int__(), 4);
  EXPECT_EQ(Call(holder, "get_nocase", {S("\xc3\x89t\xc3\xa9")}).isEmpty(), true);
  d.set(S("\xc3\xa9T\xc3\x89"), I(6));  // éTÉ
  EXPECT_EQ(Call(holder, "get_nocase", {S("\xc3\x89t\xc3\xa9")})->__int__(), 6);
  EXPECT_RAISES(Call(holder, "get_nocase", {I(1)}), "TypeError", "Require a '$need' but given a '$have'");
  d.set(I(5), I(5));
  Raised r = Catch([&] { Call(holder, "has_key_nocase", {S("zzz")}); });
  EXPECT_EQ(r.text, "Require a 'StringType' but given a 'IntType'");
}

TEST(AxoDict, LaterRevisionMethods) {
  QV_REQUIRE_LATER();
  AXO_Dictionary d;
  AXO_Object holder = d.getObject();
  EXPECT_TRUE(Call(holder, "protected", {I(1)}).isEmpty());
  EXPECT_EQ(Call(holder, "getset", {S("k"), I(2)})->__int__(), 2);
  AXO_Object r;
  holder->__getattr__(r, S("get_nocase"), 0);
  EXPECT_TRUE(r.isEmpty());  // not a method there: an item read
}

// 3.x Text forms, comparison, hash, copy, save.
TEST(AxoDict, TextFormsInKeyOrder) {
  AXO_Dictionary d;
  d.set(I(3), I(4));
  d.set(I(1), I(2));
  AXO_Object holder = d.getObject();
  EXPECT_EQ(Repr(holder), "{1: 2, 3: 4}");
  EXPECT_EQ(Str(holder), "{1: 2, 3: 4}");
  if (XPK_IsServer()) {
    EXPECT_EQ(Repr(holder, true), "{1:2,3:4}");
    AXO_TextSink s(true);
    holder->writeStr(s);
    EXPECT_EQ(s.text(), "{1: 2, 3: 4}");
  }
  AXO_Dictionary strings;
  strings.set(S("b"), S("x"));
  strings.set(S("a"), S("it's"));
  EXPECT_EQ(Repr(strings.getObject()), "{'a': \"it's\", 'b': 'x'}");
  EXPECT_EQ(Str(strings.getObject()), "{\"a\": \"it's\", \"b\": \"x\"}");
  EXPECT_EQ(Repr(AXO_Dictionary().getObject()), "{}");
}

TEST(AxoDict, SelfContainingDictionary) {
  QV_REQUIRE_SERVER();
  AXO_Dictionary d;
  d.set(S("me"), d.getObject());
  EXPECT_EQ(Repr(d.getObject()), "{'me': {...}}");
  AXO_Object tr;
  EXPECT_RAISES(d.dict()->translateValue(tr), "RuntimeError", "Cannot call translate on circular structures");
  d.dict()->clear();
}

TEST(AxoDict, EqualityHashCopyAndSave) {
  AXO_Dictionary a, b;
  for (int i = 0; i < 20; ++i) a.set(I(i), S(std::to_string(i)));
  for (int i = 19; i >= 0; --i) b.set(I(i), S(std::to_string(i)));
  EXPECT_EQ(a.dict()->__cmp__(b.getObject()), 0);
  EXPECT_EQ(a.dict()->__hash__(), b.dict()->__hash__());
  b.set(I(5), S("five"));
  EXPECT_NE(a.dict()->__cmp__(b.getObject()), 0);
  b.remove(I(5));
  EXPECT_EQ(a.dict()->__cmp__(b.getObject()), 1);  // counts differ
  EXPECT_EQ(a.dict()->__cmp__(L({}).getObject()), 1);

  AXO_Object copy;
  a.dict()->__copy__(copy);
  EXPECT_NE(copy.get(), a.dict());
  EXPECT_EQ(a.dict()->__cmp__(copy), 0);

  AXO_Dictionary one;
  one.set(S("ab"), I(1));
  std::string saved;
  one.dict()->save(saved);
  EXPECT_EQ(saved, std::string("\x20\x06\0\0\0\x03" "ab\0" "\x25\x07\0\0\0\0\0\0\0\x01\x21", 20));
}

TEST(AxoDict, NativeAccessors) {
  AXO_Dictionary d;
  d.set(S("n"), I(0x100000002LL));
  d.set(S("s"), S("text"));
  AXO_Object h = d.getObject();
  int64_t v64;
  int32_t v32;
  std::string text;
  bool has;
  AXO_Dict_GetInt64(h, S("n"), v64);
  EXPECT_EQ(v64, 0x100000002LL);
  AXO_Dict_GetInt(h, S("n"), v32);
  EXPECT_EQ(v32, 2);
  AXO_Dict_GetString(h, S("s"), text);
  EXPECT_EQ(text, "text");
  AXO_Dict_GetInt64Default(h, S("zz"), v64, 77);
  EXPECT_EQ(v64, 77);
  AXO_Dict_GetStringDefault(h, S("zz"), text, "dflt");
  EXPECT_EQ(text, "dflt");
  AXO_Dict_HasKey(h, S("s"), has);
  EXPECT_TRUE(has);
  AXO_Object r;
  Raised missing = Catch([&] { AXO_Dict_GetItem(h, S("gone"), r); });
  EXPECT_EQ(missing.type, "KeyError");
  EXPECT_EQ(missing.text, "gone");
  AXO_Dict_Keys(h, r);
  EXPECT_EQ(AXO_List_Size(r), 2);
  AXO_Dict_DelItem(h, S("n"));
  AXO_Dict_HasKey(h, S("n"), has);
  EXPECT_FALSE(has);
}

// The text-key stores: a text or EPA_String key, and a holder, a text, a 32-bit or a 64-bit
// integer as the value; an empty holder is refused and changes nothing.
TEST(AxoDict, TextKeyStores) {
  AXO_Dictionary d;
  const EPA_String name("e");
  d.set("a", S("held"));
  d.set(name, I(5));
  d.set("b", "text");
  d.set(EPA_String("c"), "more");
  d.set("i32", int32_t{-7});
  d.set(EPA_String("j32"), int32_t{2147483647});
  d.set("i64", int64_t{0x100000002LL});
  d.set(EPA_String("j64"), int64_t{-0x100000002LL});
  EXPECT_EQ(Repr(d.getObject()),
            "{'a': 'held', 'b': 'text', 'c': 'more', 'e': 5, 'i32': -7, 'i64': 4294967298L, 'j32': 2147483647, "
            "'j64': -4294967298L}");
  EXPECT_TRUE(d.get("i32").is(kAxoIntType));
  for (const char* key : {"a", "new"}) {
    SCOPED_TRACE(key);
    EXPECT_RAISES(d.set(key, AXO_Object()), "RuntimeError", "Null object passed to AXO_Dict_SetItem");
    EXPECT_RAISES(d.set(EPA_String(key), AXO_Object()), "RuntimeError", "Null object passed to AXO_Dict_SetItem");
  }
  EXPECT_EQ(d.size(), 8);
  EXPECT_EQ(Str(d.get("a")), "held");
}

// slotOf, however it answers (the hinted key object, an equal key at the hint, a key known to be
// absent, a probe), answers as find: a slot holding an equal key whose value find reads, -1 only
// where find finds nothing, -2 only for a key that is no string or a cleared table. Every hint
// of every table is tried, with the stored key object and with an equal new string.
TEST(AxoDict, SlotOfAnswersAsFind) {
  struct Case {
    const char* what;
    void (*fill)(AXO_Dictionary& d);
  };
  static const char* const kNames[] = {"n", "fib", "len", "str", "x1", "xq", "a!", "aa", "__code__", "zz", "y"};
  const Case cases[] = {
      {"empty", [](AXO_Dictionary&) {}},
      {"a few names", [](AXO_Dictionary& d) {
         d.set(S("n"), I(1));
         d.set(S("fib"), I(2));
       }},
      {"many names, grown", [](AXO_Dictionary& d) {
         for (int i = 0; i < 90; ++i) d.set(S("v" + std::to_string(i)), I(i));
         d.set(S("len"), I(3));
       }},
      {"names stored and deleted", [](AXO_Dictionary& d) {
         d.set(S("fib"), I(1));
         d.set(S("str"), I(2));
         d.remove(S("fib"));
         d.remove(S("str"));
         d.set(S("y"), I(3));
       }},
      {"a key that is no string", [](AXO_Dictionary& d) {
         d.set(S("n"), I(1));
         d.set(I(5), I(2));
         d.set(S("len"), I(3));
       }},
      {"a key that is no string, deleted", [](AXO_Dictionary& d) {
         d.set(I(5), I(2));
         d.remove(I(5));
         d.set(S("str"), I(3));
       }},
      {"emptied for reuse", [](AXO_Dictionary& d) {
         d.set(S("fib"), I(1));
         d.set(I(7), I(1));
         ASSERT_TRUE(d.dict()->emptyForReuse());
         d.set(S("n"), I(2));
       }},
      {"filled as new", [](AXO_Dictionary& d) {
         AXO_Object k0 = S("n"), k1 = S("__code__");
         AXO_Type* keys[] = {k0.get(), k1.get()};
         uint8_t at[2];
         ASSERT_TRUE(AXO_DictType::newTableSlots(keys, 2, at));
         AXO_Type* values[] = {I(1).release(), I(2).release()};
         d.dict()->fillNew(keys, values, at, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AXO_Dictionary d;
    c.fill(d);
    AXO_DictType* t = d.dict();
    bool otherKeys = false;
    for (int32_t i = 0; i < t->capacity(); ++i) otherKeys |= t->keyAt(i) != nullptr && !AXO_Object(t->keyAt(i)).is(kAxoStringType);
    for (const char* name : kNames) {
      SCOPED_TRACE(name);
      AXO_Object fresh = S(name);
      AXO_Object found;
      t->find(found, fresh);
      // The stored key object itself, where there is one.
      AXO_Object stored;
      for (int32_t i = 0; i < t->capacity(); ++i)
        if (t->keyAt(i) != nullptr && AXO_Object(t->keyAt(i)).is(kAxoStringType) && Str(AXO_Object(t->keyAt(i))) == name)
          stored = AXO_Object(t->keyAt(i));
      for (const AXO_Object& key : {fresh, stored}) {
        if (key.isEmpty()) continue;
        for (int32_t hint = -1; hint <= t->capacity(); ++hint) {
          const int32_t slot = t->slotOf(key.get(), hint);
          if (slot >= 0) {
            ASSERT_LT(slot, t->capacity());
            ASSERT_FALSE(found.isEmpty()) << hint;
            EXPECT_EQ(Str(AXO_Object(t->keyAt(slot))), name) << hint;
            EXPECT_EQ(t->valueAt(slot), found.get()) << hint;
          } else if (slot == -1) {
            EXPECT_TRUE(found.isEmpty()) << hint;
          } else {
            EXPECT_EQ(slot, -2) << hint;
            EXPECT_TRUE(otherKeys) << hint;
          }
        }
      }
    }
  }
  // A cleared table: only find can tell (and it refuses).
  AXO_Dictionary d;
  d.set(S("n"), I(1));
  AXO_Object holder = d.getObject();
  d.dict()->clear();
  for (int32_t hint = -1; hint <= 7; ++hint) EXPECT_EQ(d.dict()->slotOf(S("fib").get(), hint), -2);
  EXPECT_EQ(d.dict()->slotOf(I(1).get(), 0), -2);
}

TEST(AxoDict, ClearedDictionaryRefusesUse) {
  AXO_Dictionary d;
  d.set(S("a"), L({I(1)}).getObject());
  AXO_Object holder = d.getObject();
  d.dict()->clear();
  const char* cleared = "Dict is being accessed after clear() has been called.";
  AXO_Object r;
  EXPECT_RAISES(d.get(S("a")), "RuntimeError", cleared);
  EXPECT_RAISES(d.set(S("a"), I(1)), "RuntimeError", cleared);
  EXPECT_RAISES(d.remove(S("a")), "RuntimeError", cleared);
  EXPECT_RAISES(d.dict()->__cmp__(holder), "RuntimeError", cleared);
  EXPECT_RAISES(d.dict()->__copy__(r), "RuntimeError", cleared);
  EXPECT_RAISES(d.dict()->__hash__(), "RuntimeError", cleared);
  EXPECT_RAISES(Repr(holder), "RuntimeError", cleared);
  EXPECT_RAISES(Str(holder), "RuntimeError", cleared);
  EXPECT_RAISES({ std::string s; d.dict()->save(s); }, "RuntimeError", cleared);
  EXPECT_RAISES(Call(holder, "get", {S("a")}), "RuntimeError", cleared);
  EXPECT_EQ(d.dict()->__len__(), 1);  // the count as it was
}

}  // namespace
