// tests/xpl/axo/object/axo_list_test.cpp — lists: growth, indexing, slicing, methods, sorting (also with
// inconsistent comparisons), clear.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"

using namespace axotest;

namespace {

AXO_Object Slice(const AXO_Object& l, int64_t b, int64_t e) {
  AXO_Object r;
  l->__getslice__(r, I(b), I(e));
  return r;
}

TEST(AxoList, GrowthLadder) {
  AXO_List l;
  EXPECT_EQ(l.list()->capacity(), 3);
  for (int i = 0; i < 3; ++i) l.append(I(i));
  EXPECT_EQ(l.list()->capacity(), 3);
  l.append(I(3));
  EXPECT_EQ(l.list()->capacity(), 7);
  for (int i = 4; i < 8; ++i) l.append(I(i));
  EXPECT_EQ(l.list()->capacity(), 13);
  AXO_Object zero;
  AXO_List_New(zero, 0);
  for (int expected : {2, 5, 10, 17}) {
    while (AXO_List_Size(zero) < PyList_SafeCast(zero)->capacity()) AXO_List_Append(zero, I(1));
    AXO_List_Append(zero, I(1));
    EXPECT_EQ(PyList_SafeCast(zero)->capacity(), expected);
  }
}

TEST(AxoList, IndexingAndSlicing) {
  AXO_List l = L({S("a"), S("b"), S("c"), S("d")});
  AXO_Object h = l.getObject();
  AXO_Object r;
  h->__getitem__(r, I(-1));
  EXPECT_EQ(Str(r), "d");
  h->__getitem__(r, I(4));
  EXPECT_TRUE(r.isEmpty());
  h->__getitem__(r, I(-5));
  EXPECT_TRUE(r.isEmpty());
  struct SliceCase {
    int64_t b, e;
    const char* repr;
  } slices[] = {{1, 3, "['b', 'c']"}, {-2, 4, "['c', 'd']"}, {3, 1, "[]"},     {-10, 2, "['a', 'b']"},
                {0, 99, "['a', 'b', 'c', 'd']"}, {2, -1, "['c']"}, {4, 9, "[]"}, {-1, -3, "[]"}};
  for (const SliceCase& s : slices) EXPECT_EQ(Repr(Slice(h, s.b, s.e)), s.repr) << s.b << ":" << s.e;
  EXPECT_RAISES(h->__setitem__(I(-1), I(1)), "IndexError", "list index out of range");
  EXPECT_RAISES(h->__setitem__(I(4), I(1)), "IndexError", "list index out of range");
  EXPECT_RAISES(h->__delitem__(I(-1)), "IndexError", "list index out of range");
  h->__setitem__(I(0), S("z"));
  h->__delitem__(I(1));
  EXPECT_EQ(Repr(h), "['z', 'c', 'd']");
  EXPECT_EQ(l.get(-1)->cString(), std::string("d"));
  EXPECT_TRUE(l.get(3).isEmpty());
  EXPECT_RAISES(AXO_List_GetItem(h, 3, r), "IndexError", "list index out of range");
  AXO_List_GetItem(h, -3, r);
  EXPECT_EQ(Str(r), "z");
  EXPECT_RAISES(AXO_List_Append(h, AXO_Object()), "RuntimeError", "Null object passed to AXO_List_Append");
  int64_t v;
  EXPECT_RAISES(AXO_List_GetInt64(h, 0, v), "AssertionError",
                XPK_IsServer() ? "Assertion Error $src_file $src_line" : "The assertion has failed");
}

TEST(AxoList, ComparisonConcatenationCopyHash) {
  AXO_Object a = L({I(1), I(2)}).getObject();
  AXO_Object b = L({I(1), I(2), I(3)}).getObject();
  EXPECT_EQ(a->__cmp__(b), 1);
  EXPECT_EQ(b->__cmp__(a), 1);
  EXPECT_EQ(a->__cmp__(L({I(1), I(2)}).getObject()), 0);
  EXPECT_EQ(a->__cmp__(L({I(1), I(3)}).getObject()), -1);
  EXPECT_EQ(a->__cmp__(T({I(1), I(2)}).getObject()), 1);
  AXO_Object joined;
  a->__add__(joined, b);
  EXPECT_EQ(Repr(joined), "[1, 2, 1, 2, 3]");
  Raised r = Catch([&] { a->__add__(joined, S("x")); });
  EXPECT_EQ(r.type, "TypeError");
  EXPECT_EQ(r.text, "TypeError: can only concatenate list (not \"StringType\") to list");
  EXPECT_EQ(a->__hash__(), I(1)->__hash__() + I(2)->__hash__());
  AXO_Object copy;
  a->__copy__(copy);
  EXPECT_NE(copy.get(), a.get());
  EXPECT_EQ(a->__cmp__(copy), 0);
  std::string saved;
  a->save(saved);
  EXPECT_EQ(saved, std::string("\x22\x07\0\0\0\0\0\0\0\x01\x26\x07\0\0\0\0\0\0\0\x02\x23", 21));
}

TEST(AxoList, TextForms) {
  AXO_Object l = L({I(1), S("a"), L({}).getObject()}).getObject();
  EXPECT_EQ(Repr(l), "[1, 'a', []]");
  EXPECT_EQ(Str(l), "[1, \"a\", []]");
  if (XPK_IsServer()) {
    EXPECT_EQ(Repr(l, true), "[1,\"a\",[]]");
    AXO_List self;
    self.append(self.getObject());
    EXPECT_EQ(Repr(self.getObject()), "[[...]]");
    EXPECT_EQ(Str(self.getObject()), "[[...]]");
    AXO_Object tr;
    EXPECT_RAISES(self.list()->translateValue(tr), "RuntimeError", "Cannot call translate on circular structures");
    self.list()->clear();
  } else {
    AXO_Object inner = L({}).getObject();
    for (int i = 1; i < 17; ++i) inner = L({inner}).getObject();
    EXPECT_RAISES(Repr(inner), "ValueError", "call to repr() > 16 levels deep");
  }
}

TEST(AxoList, AggregateAndSearchMethods) {
  struct Case {
    AXO_List list;
    const char* method;
    int64_t expected;
  } cases[] = {
      {L({I(0), I(5), I(3)}), "min", 3},   {L({I(0), I(0)}), "min", 0},       {L({I(-5), I(-2)}), "max", 0},
      {L({I(1), S("x"), I(2)}), "sum", 3}, {L({I(4), I(9), F(99.0)}), "max", 9}, {L({I(-4), I(2)}), "min", -4},
  };
  for (Case& c : cases) EXPECT_EQ(Call(c.list.getObject(), c.method)->__int__(), c.expected) << c.method;
  AXO_Object l = L({S("a"), I(2), S("A")}).getObject();
  EXPECT_EQ(Call(l, "index", {I(2)})->__int__(), 1);
  EXPECT_EQ(Call(l, "index", {S("A")})->__int__(), 2);
  EXPECT_EQ(Call(l, "index", {S("b")})->__int__(), -1);
  AXO_Object big = L({I(INT64_MAX), I(1)}).getObject();
  if (XPK_IsServer()) {
    EXPECT_RAISES(Call(big, "sum"), "SafeIntArithmeticOverflow", "");
    EXPECT_EQ(Str(Call(L({I(1), S("a")}).getObject(), "join", {S(",")})), "1,a");
    AXO_Object names = L({S("Alpha"), S("beta")}).getObject();
    EXPECT_EQ(Call(names, "index_nocase", {S("BETA")})->__int__(), 1);
    EXPECT_EQ(Call(names, "index_nocase", {S("gamma")})->__int__(), -1);
    EXPECT_RAISES(Call(names, "index_nocase"), "RuntimeError", "Null object passed to PyString_SafeCast");
    EXPECT_RAISES(Call(L({I(1)}).getObject(), "index_nocase", {S("x")}), "TypeError",
                  "Require a '$need' but given a '$have'");
  } else {
    EXPECT_EQ(Call(big, "sum")->__int__(), INT64_MIN);  // wraps
    AXO_Object r;
    EXPECT_RAISES(l->__getattr__(r, S("join"), 0), "TypeError", "__getattr__ is not supported");
  }
  AXO_Object appended = Call(l, "append", {I(7)});
  EXPECT_EQ(appended.get(), l.get());
  Call(l, "reverse");
  EXPECT_EQ(Repr(l), "[7, 'A', 2, 'a']");
}

std::string SortedRepr(std::initializer_list<AXO_Object> items, const char* order) {
  AXO_Object l = L(items).getObject();
  if (order == nullptr)
    Call(l, "sort");
  else
    Call(l, "sort", {S(order)});
  return Repr(l);
}

TEST(AxoList, SortOrders) {
  EXPECT_EQ(SortedRepr({I(3), I(1), I(2)}, nullptr), "[1, 2, 3]");
  EXPECT_EQ(SortedRepr({I(3), I(1), I(2)}, "D"), "[3, 2, 1]");
  EXPECT_EQ(SortedRepr({I(3), I(1), I(2)}, "d"), "[1, 2, 3]");
  EXPECT_EQ(SortedRepr({I(3), I(1), I(2)}, "x"), "[1, 2, 3]");
  EXPECT_EQ(SortedRepr({F(2.5), I(1), F(0.5)}, nullptr),
            XPK_IsServer() ? "[0.50000000000000000, 1, 2.50000000000000000]" : "[0.500000, 1, 2.500000]");
  if (XPK_IsServer()) {
    EXPECT_EQ(SortedRepr({S("b"), S("B"), S("a")}, nullptr), "['a', 'b', 'B']");
  } else {
    EXPECT_EQ(SortedRepr({S("b"), S("a")}, nullptr), "['a', 'b']");
  }
}

TEST(AxoList, SortIsStable) {
  // Records equal under the key keep their original order, in both directions.
  AXO_List records;
  for (int i = 0; i < 200; ++i) records.append(T({I(i % 5), I(i)}).getObject());
  AXO_Object keys = L({T({I(0), S("D")}).getObject()}).getObject();
  Call(records.getObject(), "isort", {keys});
  int64_t lastGroup = 99, lastSeq = -1;
  for (int i = 0; i < 200; ++i) {
    AXO_Tuple rec(records.get(i));
    int64_t group = rec.get(0)->__int__(), seq = rec.get(1)->__int__();
    if (group != lastGroup) lastSeq = -1;
    EXPECT_LE(group, lastGroup);
    EXPECT_GT(seq, lastSeq);
    lastGroup = group;
    lastSeq = seq;
  }
  // Equal integers are distinct objects above 99: their order must hold too.
  AXO_List same;
  std::vector<AXO_Type*> order;
  for (int i = 0; i < 50; ++i) {
    AXO_Object v = I(1000);
    order.push_back(v.get());
    same.append(v);
  }
  same.list()->sort(true);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(same.list()->itemAt(i), order[i]);
}

// Sorts a list of these values and checks it against a stable comparison sort: the order and the
// place of equal values (distinct objects).
void expectSortedLikeStableSort(const std::vector<int64_t>& values, bool descending, const std::string& what) {
  AXO_List list;
  std::vector<std::pair<int64_t, AXO_Type*>> expected;
  for (int64_t v : values) {
    AXO_Object item = I(v);
    list.append(item);
    expected.emplace_back(v, item.get());
  }
  std::stable_sort(expected.begin(), expected.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  list.list()->sort(descending);
  ASSERT_EQ(list.size(), static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(list.list()->itemAt(static_cast<int>(i)), expected[i].second)
        << what << (descending ? " descending " : " ") << i << " " << list.list()->itemAt(static_cast<int>(i))->__int__()
        << " " << expected[i].first;
}

TEST(AxoList, LongIntegerListsSortStablyInBothDirections) {
  // Long lists of integers take the integer sort, across signs and the 64-bit ends.
  std::mt19937_64 random(38);
  for (int size : {256, 1000, 5003}) {
    for (bool descending : {false, true}) {
      std::vector<int64_t> values;
      for (int i = 0; i < size; ++i) {
        switch (i % 5) {
          case 0: values.push_back(static_cast<int64_t>(random())); break;
          case 1: values.push_back(static_cast<int64_t>(random() % 300) - 150); break;  // many equal values
          case 2: values.push_back(i % 2 ? INT64_MIN : INT64_MAX); break;
          case 3: values.push_back(static_cast<int64_t>(random() % 1000000)); break;
          default: values.push_back(-static_cast<int64_t>(random() % 100000)); break;
        }
      }
      expectSortedLikeStableSort(values, descending, "size " + std::to_string(size));
    }
  }
}

TEST(AxoList, LongIntegerListsSortStablyWhenTheirValuesDifferInFewBytes) {
  // Spreads of one, two and three bytes: the integer sort passes only over the bits the values
  // differ in, so the number of passes (and where the result lies after the last) varies.
  std::mt19937_64 random(41);
  const struct {
    int64_t low, span;  // values low .. low + span - 1
  } ranges[] = {{0, 200}, {-100, 200}, {0, 60000}, {1000, 5000000}, {-3000000, 6000000}, {int64_t{1} << 40, 1 << 20}};
  for (const auto& range : ranges) {
    for (bool descending : {false, true}) {
      std::vector<int64_t> values;
      for (int i = 0; i < 3001; ++i)
        values.push_back(range.low + static_cast<int64_t>(random() % static_cast<uint64_t>(i % 3 ? range.span : 7)));
      expectSortedLikeStableSort(values, descending, std::to_string(range.low) + "+" + std::to_string(range.span));
    }
  }
}

TEST(AxoList, KeyedSort) {
  AXO_Object records = L({T({I(1), S("b")}).getObject(), T({I(2), S("a")}).getObject(),
                          T({I(0), S("b")}).getObject(), T({I(3), S("a")}).getObject()})
                           .getObject();
  AXO_Object keys = L({T({I(1), S("D")}).getObject(), T({I(0), S("A")}).getObject()}).getObject();
  Call(records, "isort", {keys});
  EXPECT_EQ(Repr(records), "[(0, 'b'), (1, 'b'), (2, 'a'), (3, 'a')]");
  AXO_Object bad = L({T({I(5), S("A")}).getObject()}).getObject();
  EXPECT_RAISES(Call(records, "isort", {bad}), "IndexError", "isort index out of range");
  EXPECT_RAISES(Call(records, "isort", {L({I(1)}).getObject()}), "TypeError",
                XPK_IsServer() ? "Require a '$need' but given a '$have'" : "Require a '%(need)s' but given a '%(have)s'");
  EXPECT_RAISES(Call(records, "isort", {L({T({I(0)}).getObject()}).getObject()}), "IndexError",
                "tuple index out of range");
  AXO_Object plain = L({I(3), I(1)}).getObject();
  Call(plain, "isort", {L({}).getObject()});
  EXPECT_EQ(Repr(plain), "[1, 3]");
  AXO_Object byFirst = L({T({I(2)}).getObject(), T({I(1)}).getObject()}).getObject();
  AXO_List_Sort(byFirst);
  EXPECT_EQ(Repr(byFirst), "[(1), (2)]");
  // A failed sort leaves the list as it was.
  EXPECT_EQ(Repr(records), "[(0, 'b'), (1, 'b'), (2, 'a'), (3, 'a')]");
}

TEST(AxoList, InconsistentComparisonsStayInBounds) {
  // NaN answers -1 against everything and mixed types answer 1 both ways: no order exists. The
  // sort must end, keep every item exactly once and touch nothing outside the list.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    AXO_List l;
    std::multiset<AXO_Type*> before;
    for (int i = 0; i < 300; ++i) {
      AXO_Object v;
      switch (rng() % 5) {
        case 0: v = F(NAN); break;
        case 1: v = S(std::to_string(rng() % 50)); break;
        case 2: v = None(); break;
        case 3: v = L({I(rng() % 3)}).getObject(); break;
        default: v = F(static_cast<double>(rng() % 100)); break;
      }
      before.insert(v.get());
      l.append(v);
    }
    l.list()->sort(round % 2 == 1);
    std::multiset<AXO_Type*> after;
    for (int i = 0; i < l.size(); ++i) after.insert(l.list()->itemAt(i));
    EXPECT_EQ(before, after);
  }
}

TEST(AxoList, ClearedListRefusesUse) {
  AXO_List l = L({I(1), L({I(2)}).getObject()});
  AXO_Object h = l.getObject();
  l.list()->clear();
  const char* cleared = "List is being accessed after clear() has been called.";
  AXO_Object r;
  EXPECT_EQ(l.list()->__len__(), 0);
  EXPECT_TRUE(l.get(0).isEmpty());
  std::string saved;
  l.list()->save(saved);
  EXPECT_EQ(saved, "\x22\x23");
  EXPECT_RAISES(l.append(I(1)), "RuntimeError", cleared);
  EXPECT_RAISES(h->__getitem__(r, I(0)), "RuntimeError", cleared);
  EXPECT_RAISES(Repr(h), "RuntimeError", cleared);
  EXPECT_RAISES(h->__cmp__(h), "RuntimeError", cleared);
  EXPECT_RAISES(Call(h, "sort"), "RuntimeError", cleared);
  // reset() clears the old list for every holder and starts a new one.
  AXO_List w = L({I(1)});
  AXO_Object other = w.getObject();
  w.reset();
  EXPECT_TRUE(PyList_SafeCast(other)->isCleared());
  EXPECT_EQ(w.size(), 0);
  w.append(I(2));
  EXPECT_EQ(w.size(), 1);
}

TEST(AxoList, IndexOfAnyContainer) {
  EXPECT_EQ(AXO_Object_IndexOf(L({I(4), I(5)}).getObject(), I(5)), 1);
  EXPECT_EQ(AXO_Object_IndexOf(T({I(4), I(5)}).getObject(), I(6)), -1);
  EXPECT_EQ(AXO_Object_IndexOf(I(5), I(5)), 0);  // any other value is a collection of itself
  EXPECT_FALSE(AXO_Object_Contains(None(), I(5)));
  AXO_Dictionary d;
  d.set(S("k"), I(9));
  EXPECT_TRUE(AXO_Object_Contains(d.getObject(), I(9)));
}

}  // namespace

namespace {
// Long integer lists whose values share bits the sort passes over: all equal, differing only high
// up, only in one middle digit, only in the sign, in the lowest bit, spreads that just fit one
// word with the positions and just do not. Order and the place of equal values match a stable
// comparison sort.
TEST(AxoList, LongIntegerListsSortOnTheirDifferingBits) {
  std::mt19937_64 random(91);
  struct Shape {
    const char* name;
    int64_t (*value)(std::mt19937_64&, int);
  } shapes[] = {
      {"equal", [](std::mt19937_64&, int) { return int64_t{424242}; }},
      {"high", [](std::mt19937_64& r, int) { return static_cast<int64_t>(r() % 7) << 52; }},
      {"middle", [](std::mt19937_64& r, int) { return static_cast<int64_t>((r() % 5) << 22) | 0x3f; }},
      {"sign", [](std::mt19937_64&, int i) { return i % 3 ? int64_t{-1} : int64_t{1}; }},
      {"lowest", [](std::mt19937_64&, int i) { return int64_t{1000} + (i * 7) % 2; }},
      {"wide", [](std::mt19937_64& r, int) { return static_cast<int64_t>(r()); }},
      // 3000 positions take 12 bits: a spread of 52 bits fills the word exactly, 53 does not.
      {"fits", [](std::mt19937_64& r, int) { return static_cast<int64_t>(r() & ((uint64_t{1} << 52) - 1)) - 7; }},
      {"overflows", [](std::mt19937_64& r, int) { return static_cast<int64_t>(r() & ((uint64_t{1} << 53) - 1)); }},
  };
  for (const Shape& shape : shapes) {
    for (bool descending : {false, true}) {
      std::vector<int64_t> values;
      for (int i = 0; i < 3000; ++i) values.push_back(shape.value(random, i));
      expectSortedLikeStableSort(values, descending, shape.name);
    }
  }
}
}  // namespace

namespace {
// Joining strings only writes the result at once; it must give what the item-by-item walk gives
// (a list with one value that is no string takes that walk): each item up to its first zero
// byte, the separator whole, for no item, one, empty ones and an empty separator.
TEST(AxoList, JoinOfStringsAsTheItemWalk) {
  QV_REQUIRE_SERVER();  // join is the server's
  using namespace std::string_view_literals;
  auto text = [](const AXO_Object& s) { return std::string(PyString_SafeCast(s)->view()); };
  struct Case {
    std::vector<std::string_view> items;
    std::string_view separator, joined;
  } cases[] = {
      {{}, ",", ""},
      {{"only"}, ", ", "only"},
      {{"a", "", "b"}, ",", "a,,b"},
      {{"ab", "cd"}, "", "abcd"},
      {{"a\0b"sv, "c"}, "\0,"sv, "a\0,c"sv},
      {{"p1", "p2", "p3"}, "--", "p1--p2--p3"},
  };
  for (const Case& c : cases) {
    AXO_List strings;
    for (std::string_view item : c.items) strings.append(S(std::string(item)));
    EXPECT_EQ(text(Call(strings.getObject(), "join", {S(std::string(c.separator))})), std::string(c.joined));
    // The same items after a value that is no string: the walk, whose answer starts with "7".
    AXO_List mixed;
    mixed.append(I(7));
    for (std::string_view item : c.items) mixed.append(S(std::string(item)));
    std::string expected = "7" + (c.items.empty() ? std::string() : std::string(c.separator) + std::string(c.joined));
    EXPECT_EQ(text(Call(mixed.getObject(), "join", {S(std::string(c.separator))})), expected);
  }
}
}  // namespace
