// tests/xpl/axo/modules/axo_lua_value_test.cpp — values, callables and errors crossing into and out of Lua.
#include <lua5.2/lua.hpp>

#include "tests/xpl/axo/modules/axo_lua_test_support.h"

using namespace axotest;

// Runs small Lua chunks through a bridge and checks what comes out by repr, type or object
// identity. Script values enter as globals through SetGlobal, and results leave through Execute,
// GetGlobal or the bridge's call. The tests cover tables and numbers, containers that remember
// their kind, cycles and nesting depth, callables in both directions, keyword tables and
// exceptions. Each test builds its own bridge, so globals never leak from one test to another.
TEST(AxoLuaValue, LuaValuesBecomeScriptValues) {
  AXO_Object lua = NewLua();
  // Two cases show what a conversion drops: the sparse table with keys 1 and 5 becomes a
  // two-element list with the gap closed, and the string with an embedded NUL is cut at the NUL.
  struct Case {
    const char* chunk;
    const char* repr;
  } cases[] = {
      {"return {1, 2, 3}", "[1, 2, 3]"},
      {"return {[1]='a', [5]='b'}", "['a', 'b']"},
      {"return {}", "{}"},
      {"return 3.0", "3"},
      {"return 'a\\0b'", "'a'"},
      {"return nil", "None"},
      {"return none", "None"},
      {"return {{1}, {2, {3}}}", "[[1], [2, [3]]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Repr(Execute(lua, c.chunk)), c.repr) << c.chunk;
  // Lua 5.2 has one number type, so the value decides: 3.0 has no fraction and becomes an integer,
  // while 2.5 becomes a float.
  EXPECT_TRUE(Execute(lua, "return 3.0").is(kAxoIntType));
  AXO_Object half = Execute(lua, "return 2.5");
  ASSERT_TRUE(half.is(kAxoFloatType));
  double value = 0;
  AXO_Object_AsDouble(half, value);
  EXPECT_EQ(value, 2.5);

  // One string key is enough to make the whole table a dictionary. The number key must come back
  // as the integer 1, not as the text '1', or the last lookup would miss.
  AXO_Object mixed = Execute(lua, "return {x = 1, [1] = 2}");
  ASSERT_TRUE(mixed.is(kAxoDictType));
  AXO_Dictionary d(mixed);
  EXPECT_EQ(d.size(), 2);
  EXPECT_EQ(d.get("x").toInt(), 1);
  EXPECT_EQ(d.get(I(1)).toInt(), 2);
}

TEST(AxoLuaValue, ScriptContainersKeepTheirKind) {
  AXO_Object lua = NewLua();
  SetGlobal(lua, "t", T({I(1), S("two")}).getObject());
  // The tuple has two elements, so #t + 1 is 3 and the 9 lands at the end. The table changed by
  // Lua must still come back as a tuple.
  AXO_Object back = Execute(lua, "t[#t + 1] = 9 return t");
  EXPECT_TRUE(back.is(kAxoTupleType));
  EXPECT_EQ(Repr(back), "(1, 'two', 9)");

  // Key 1 alone would make a table built in Lua a list, so this only passes if the table remembers
  // that it came from a dictionary. The empty list below is the reverse case, as a plain empty Lua
  // table becomes a dictionary.
  AXO_Dictionary numbered;
  numbered.set(I(1), S("only numbers"));
  SetGlobal(lua, "d", numbered.getObject());
  EXPECT_TRUE(GetGlobal(lua, "d").is(kAxoDictType));  // a dictionary stays one
  SetGlobal(lua, "l", L({}).getObject());
  EXPECT_TRUE(GetGlobal(lua, "l").is(kAxoListType));  // an empty list stays one

  // Integers above 2^53 arrive rounded, as Lua numbers are doubles.
  SetGlobal(lua, "big", I((int64_t(1) << 53) + 1));
  // 2^53 + 1 has no double of its own and rounds to 2^53, so the comparison holds. The and/or
  // turns Lua's boolean into an integer for toInt.
  EXPECT_EQ(Execute(lua, "return big == 2^53 and 1 or 0").toInt(), 1);
}

TEST(AxoLuaValue, SelfCycleAndDepthLimit) {
  AXO_Object lua = NewLua();
  AXO_Object cyclic = Execute(lua, "local t = {} t.me = t return t");
  ASSERT_TRUE(cyclic.is(kAxoDictType));
  // Pointer equality shows that the inner reference is the very dictionary being returned, not a
  // copy of it.
  EXPECT_EQ(AXO_Dictionary(cyclic).get("me").get(), cyclic.get());
  cyclic.clear();  // break the cycle so the test does not leak

  // nest(n) builds n tables in all, the top one and n - 1 below it, so nest(501) ends at level 500
  // and nest(502) goes one level too deep.
  Compile(lua,
          "function nest(n) local t = {} local top = t for i = 1, n - 1 do t[1] = {} t = t[1] end return top end");
  // The list for call starts with the function name. The 1 after it is not passed on, so nest
  // receives levels as its n.
  auto depthOf = [&](int levels) {
    AXO_Object result;
    AsLua(lua)->call(result, T({S("nest"), I(1), I(levels)}));
    return result;
  };
  EXPECT_TRUE(depthOf(501).is(kAxoListType));  // levels 0 .. 500
  EXPECT_RAISES(depthOf(502), "RuntimeError", "Marshalling error. Have recursed too many times. Aborting.");
  EXPECT_RAISES(Execute(lua, "return {[true] = 1}"), "RuntimeError",
                "Cannot marshal Lua table: Key for element is not a string or a number");
  EXPECT_RAISES(Execute(lua, "return coroutine.create(print)"), "RuntimeError",
                "Could not coerce Lua return value to AXO type!");
}

TEST(AxoLuaValue, CyclicScriptValueIsRefused) {
  AXO_Object lua = NewLua();
  // On the way into Lua a cycle is not recognised as such: the list is followed into itself until
  // the depth limit stops it. The other direction keeps a self-reference.
  AXO_List list;
  list.append(I(1));
  list.append(list.getObject());
  EXPECT_RAISES(SetGlobal(lua, "c", list.getObject()), "RuntimeError",
                "Marshalling error. Have recursed too many times. Aborting.");
  // The list holds a reference to itself, so it has to be emptied by hand to be released.
  list.getObject().clear();
  // The failure comes while many nested tables are being built, and all of them must be off the
  // Lua stack afterwards, or later calls on this bridge would start from a shifted stack.
  EXPECT_EQ(lua_gettop(AsLua(lua)->state()), 0);
}

TEST(AxoLuaValue, CallablesCrossBothWays) {
  AXO_Object lua = NewLua();
  std::vector<std::string> calls;
  // Records each call as the repr of the arguments, a space and the repr of the keywords, which is
  // the form compared below.
  AXO_Object f = Callable([&](AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
    calls.push_back(Repr(args.getObject()) + " " + Repr(keywords.getObject()));
    result = I(args.size());
  });
  SetGlobal(lua, "f", f);
  EXPECT_EQ(GetGlobal(lua, "f").get(), f.get());  // the same object comes back

  Execute(lua, "f(1, kwargs{a = 2})");
  // With two kwargs tables the later one replaces the earlier, so a is gone and only b remains.
  // Neither takes up a position, which leaves 5 as the sole argument.
  Execute(lua, "f(kwargs{a = 1}, 5, kwargs{b = 2})");
  Execute(lua, "f({a = 1}, {7})");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "(1) {'a': 2}");
  EXPECT_EQ(calls[1], "(5) {'b': 2}");
  EXPECT_EQ(calls[2], "({'a': 1}, [7]) {}");

  // A Lua function handed to a script: keywords are ignored, the first result answers.
  AXO_Object add = Execute(lua, "return function(a, b) return a + b, 'second' end");
  ASSERT_TRUE(add.is(kAxoLuaFunctionType));
  AXO_Dictionary keywords;
  keywords.set("ignored", I(1));
  AXO_Object sum;
  // 2 + 3 gives 5, and the second result 'second' is dropped.
  add->__call__(sum, T({I(2), I(3)}), keywords);
  EXPECT_EQ(Repr(sum), "5");
  // Native Lua functions become callables too.
  AXO_Object type = Execute(lua, "return type");
  AXO_Object typeName;
  type->__call__(typeName, T({S("x")}), AXO_Dictionary());
  EXPECT_EQ(Str(typeName), "string");
}

TEST(AxoLuaValue, LuaFunctionKeepsItsBridgeAlive) {
  AXO_Object fn;
  {
    // The only bridge handle ends with this block, so the function value itself has to keep the
    // Lua state and its captured n = 40 alive for the call below.
    AXO_Object lua = NewLua();
    fn = Execute(lua, "local n = 40 return function(x) return n + x end");
  }
  AXO_Object answer;
  fn->__call__(answer, T({I(2)}), AXO_Dictionary());
  EXPECT_EQ(answer.toInt(), 42);
}

TEST(AxoLuaValue, KwargsMarkDoesNotRetagOtherTables) {
  AXO_Object lua = NewLua();
  std::vector<std::string> calls;
  SetGlobal(lua, "f", Callable([&](AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
              calls.push_back(Repr(args.getObject()) + " " + Repr(keywords.getObject()));
              AXO_Object_SetNone(result);
            }));
  AXO_Dictionary one, two;
  one.set("a", I(1));
  two.set("b", I(2));
  SetGlobal(lua, "one", one.getObject());
  SetGlobal(lua, "two", two.getObject());
  // Both globals started as dictionaries. If the keyword mark sat on something the two tables
  // share, the second call would see two as keywords and record "() {'b': 2}".
  Execute(lua, "f(kwargs(one)) f(two)");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "() {'a': 1}");
  EXPECT_EQ(calls[1], "({'b': 2}) {}");
  EXPECT_EQ(Str(Execute(lua, "return getmetatable(two).axotype")), "dict");
}

TEST(AxoLuaValue, KwargsAndAxosplitErrors) {
  AXO_Object lua = NewLua();
  EXPECT_EQ(Repr(Execute(lua, "return axosplit('a,b', ',')")), "['a', 'b']");
  // pcall answers false and the message, and select(2, ...) keeps the message. The type numbers
  // are Lua's own: 3 is a number, 4 a string, 5 a table. A number is refused here even though Lua
  // often converts one to a string.
  struct Case {
    const char* chunk;
    const char* message;
  } cases[] = {
      {"return select(2, pcall(axosplit, 'a'))", "axosplit expects exactly 2 string arguments (received 1)"},
      {"return select(2, pcall(axosplit, {}, ','))", "First argument to axosplit not a string (type 5)."},
      {"return select(2, pcall(axosplit, 'a', 1))", "Second argument to axosplit not a string (type 3)."},
      {"return select(2, pcall(kwargs))", "kwargs expects exactly 1 argument (received 0)"},
      {"return select(2, pcall(kwargs, 'x'))", "Argument to kwargs not a table (type 4)."},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(Execute(lua, c.chunk)), c.message) << c.chunk;
}

TEST(AxoLuaValue, ScriptExceptionRoundTripsThroughLua) {
  AXO_Object lua = NewLua();
  SetGlobal(lua, "fail", Callable([](AXO_Object&, const AXO_Tuple&, const AXO_Dictionary&) {
              XPK_Trace t;
              XPK_ThreadGlobal::traceString("detail", "the detail");
              XPK_ThreadGlobal::traceNumber(17, "code");
              throw XPK_Exception("some_source", 99, "ValueError", "", "Bad value: $detail");
            }));
  // viaLua lets the error pass through a Lua frame back to C++, while caught stops it with pcall
  // and returns the error value itself.
  Compile(lua, "function viaLua() return fail() end\n"
               "function caught() local ok, e = pcall(fail) return e end");
  try {
    AXO_Object result;
    AsLua(lua)->call(result, T({S("viaLua"), I(1)}));
    FAIL() << "no exception";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "ValueError");
    // The text comes back as the unexpanded template, with its value for $detail carried
    // separately, so both survive the trip through Lua.
    EXPECT_STREQ(e.getShow(), "Bad value: $detail");
    EXPECT_STREQ(e.findString("detail"), "the detail");
    int64_t code = 0;
    EXPECT_TRUE(e.findNumber("code", &code));
    EXPECT_EQ(code, 17);
    EXPECT_EQ(e.getLine(), 99);
    EXPECT_STREQ(e.getFile(), "some_source");
  }
  AXO_Object text;
  AsLua(lua)->call(text, T({S("caught"), I(1)}));
  // What pcall catches is not a plain message: its text starts like a dictionary.
  EXPECT_EQ(Str(text).substr(0, 1), "{");

  // error{...} with a table describes an exception of any type.
  Compile(lua, "function tableError() error({__type = 'KeyError', __show = 'missing', __line = 3}) end");
  Raised r = Catch([&] {
    AXO_Object result;
    AsLua(lua)->call(result, T({S("tableError"), I(1)}));
  });
  EXPECT_EQ(r.type, "KeyError");
  EXPECT_EQ(r.show, "missing");
}

TEST(AxoLuaValue, WrappedValuesExposeAttributes) {
  AXO_Object lua = NewLua();
  AXO_Object q;
  AXO_Quad64_New(q);
  SetGlobal(lua, "q", q);
  EXPECT_EQ(Str(Execute(lua, "return type(q)")), "userdata");
  // The value crosses as userdata that refers to the original, so reading the global back gives
  // the same object and not a converted copy.
  EXPECT_EQ(GetGlobal(lua, "q").get(), q.get());
  // Reading an attribute the value does not have is a Lua error carrying the message.
  AXO_Object message = Execute(lua, "local ok, e = pcall(function() return q.nothing end) return e");
  EXPECT_FALSE(Str(message).empty());
  // A forged table with the wrapper's metatable reaches no value.
  EXPECT_EQ(Repr(Execute(lua, "return setmetatable({}, getmetatable(q))")), "None");
  // Calling __index directly with a plain table must end as a Lua error that pcall can catch,
  // since the table has no value behind it.
  EXPECT_FALSE(Str(Execute(lua, "return select(2, pcall(getmetatable(q).__index, {}, 'x'))")).empty());
}
