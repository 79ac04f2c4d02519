// tests/xpl/axo/modules/axo_lua_test.cpp — the bridge: library sets, chunks, calls, errors, allocator.
#include <lua5.2/lua.hpp>

#include <cstring>
#include <filesystem>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/modules/axo_lua_test_support.h"
#include "xpl/axo/object/axo_none.h"

using namespace axotest;

TEST(AxoLua, LibrarySets) {
  // The probe reports names in its own list order, so the results compare as plain text. "pack" is
  // missing from both sets because Lua 5.2 has it as table.pack.
  const char* probe =
      "local names = {'package', 'io', 'os', 'lfs', 'debug', 'sqlite3', 'rex', 'bpack', 'bunpack', 'kwargs',"
      " 'axosplit', 'none', 'pack', 'table', 'string', 'math', 'coroutine', 'bit32'}\n"
      "local out = {} for _, n in ipairs(names) do if _G[n] ~= nil then out[#out + 1] = n end end\n"
      "return table.concat(out, ' ')";
  EXPECT_EQ(Str(Execute(NewLua(false), probe)),
            "debug sqlite3 rex bpack bunpack kwargs axosplit none table string math coroutine bit32");
  // The full set differs from the restricted one by package, io, os and lfs, the libraries that
  // reach files and the system.
  EXPECT_EQ(Str(Execute(NewLua(true), probe)),
            "package io os lfs debug sqlite3 rex bpack bunpack kwargs axosplit none table string math coroutine bit32");
  EXPECT_FALSE(Str(Execute(NewLua(true), "return lfs.currentdir()")).empty());

  AXO_Object created;
  // Scripts get the restricted set unless they pass a true value.
  AXO_Lua_Create(created, T({}), AXO_Dictionary());
  EXPECT_EQ(Str(Execute(created, "return type(io)")), "nil");
  AXO_Lua_Create(created, T({I(1)}), AXO_Dictionary());
  EXPECT_EQ(Str(Execute(created, "return type(io)")), "table");
  if (XPK_IsServer()) {  // the later revision's parser checks counts only
    EXPECT_EQ(Catch([&] { AXO_Lua_Create(created, T({S("x")}), AXO_Dictionary()); }).type, "TypeError");
  }
}

TEST(AxoLua, ExecuteCompileGlobals) {
  AXO_Object lua = NewLua();
  EXPECT_EQ(Repr(Execute(lua, "return 1 + 1")), "2");
  EXPECT_EQ(Repr(Execute(lua, "x = 5")), "None");
  // Compile also runs the chunk: x was 5 from the chunk before and reads 1 afterwards.
  Compile(lua, "x = 1");
  EXPECT_EQ(Repr(GetGlobal(lua, "x")), "1");
  EXPECT_EQ(Repr(GetGlobal(lua, "missing")), "None");
  AXO_Object item;
  // A number used as key becomes a text name, so the value stored under 5 is found under "5".
  lua->__setitem__(I(5), S("five"));
  lua->__getitem__(item, S("5"));
  EXPECT_EQ(Str(item), "five");

  AXO_Object v1, v2;
  lua->callMethod(v1, AXO_Lua::kVersion, T({}), AXO_Dictionary());
  lua->callMethod(v2, AXO_Lua::kVersion, T({}), AXO_Dictionary());
  // Both calls must return the same object, not just equal dictionaries, so the version data is
  // built once and kept.
  EXPECT_EQ(v1.get(), v2.get());
  EXPECT_EQ(AXO_Dictionary(v1).get("version_number").toInt(), 502);
  EXPECT_EQ(Str(AXO_Dictionary(v1).get("version")), "Lua 5.2");
  EXPECT_EQ(Str(AXO_Dictionary(v1).get("copyright")), LUA_COPYRIGHT);
  EXPECT_EQ(Call(lua, "compile", {S("y = 2")}).toInt(), 0);
  EXPECT_EQ(Call(lua, "getglobal", {S("y")}).toInt(), 2);
}

TEST(AxoLua, ErrorsLeaveTheStateUsable) {
  AXO_Object lua = NewLua();
  // NamedText reads one named value out of the exception. EXPECT_RAISES below compares the
  // unfilled template, whose placeholder style depends on the edition.
  std::string message = NamedText([&] { Execute(lua, "return +"); }, "message");
  EXPECT_NE(message.find("unexpected symbol"), std::string::npos) << message;
  EXPECT_RAISES(Execute(lua, "return +"), "LuaInterpreterException",
                XPK_EditionText("$message [$lualine: $luacode]", "%(message)s [%(lualine)s: %(luacode)s]"));
  for (int i = 0; i < 300; ++i) {
    Raised r = Catch([&] { Execute(lua, "error('boom')"); });
    ASSERT_EQ(r.type, "LuaInterpreterException");
  }
  EXPECT_NE(NamedText([&] { Execute(lua, "error('boom')"); }, "message").find("boom"), std::string::npos);
  // The stack must be empty after more than 300 failures. An error path that left even one value
  // behind would show here as a growing stack.
  EXPECT_EQ(lua_gettop(AsLua(lua)->state()), 0);
  EXPECT_EQ(Repr(Execute(lua, "return 40 + 2")), "42");
  EXPECT_RAISES(Compile(lua, "syntax error here"), "LuaInterpreterException",
                XPK_EditionText("$message [$lualine: $luacode]", "%(message)s [%(lualine)s: %(luacode)s]"));
}

TEST(AxoLua, ChunkSourcesAreKeptByGuid) {
  AXO_Object lua = NewLua();
  std::string message = NamedText([&] { Execute(lua, "local a = 1\nerror('here')"); }, "message");
  // Lua names the chunk [string "GUID"]:line:
  size_t open = message.find("[string \"");
  ASSERT_NE(open, std::string::npos) << message;
  // The opening text [string " is 9 characters long, and a GUID in its usual form with dashes has
  // 36.
  std::string guid = message.substr(open + 9, 36);
  EXPECT_EQ(guid.size(), 36u);
  AXO_Object code;
  // The thread's code dictionary maps the chunk's GUID to its source, so a name found in an error
  // message leads back to the text that failed.
  AXO_Lua_ThreadCode(code);
  EXPECT_EQ(Str(AXO_Dictionary(code).get(guid.c_str())), "local a = 1\nerror('here')");
}

TEST(AxoLua, CallResultCounts) {
  AXO_Object lua = NewLua();
  Compile(lua, "function two(a) return a, a * 2 end");
  // The arguments are the function's name, the number of results wanted and then the values passed
  // to Lua.
  auto call = [&](std::initializer_list<AXO_Object> args) {
    AXO_Object result;
    AsLua(lua)->call(result, T(args));
    return Repr(result);
  };
  // For an argument of 4 the function returns 4 and 8. A count of 1 gives the bare first value, 0
  // an empty tuple and 3 a tuple filled up with None, while -1 keeps whatever came back.
  EXPECT_EQ(call({S("two"), I(1), I(4)}), "4");
  EXPECT_EQ(call({S("two"), I(0), I(4)}), "()");
  EXPECT_EQ(call({S("two"), I(3), I(4)}), "(4, 8, None)");
  EXPECT_EQ(call({S("two"), I(-1), I(4)}), "(4, 8)");
  // An unknown function is a RuntimeError with the name under "func". An error raised inside an
  // existing function is reported under "function" and "args" instead.
  Raised missing = Catch([&] { call({S("nothere"), I(1)}); });
  EXPECT_EQ(missing.type, "RuntimeError");
  EXPECT_EQ(NamedText([&] { call({S("nothere"), I(1)}); }, "func"), "nothere");
  // Failures name the function and its arguments.
  Compile(lua, "function bad() error('no') end");
  EXPECT_EQ(NamedText([&] { call({S("bad"), I(1), I(7)}); }, "function"), "bad");
  // The reported arguments are the whole tuple as passed, including the name and the result count.
  EXPECT_EQ(NamedText([&] { call({S("bad"), I(1), I(7)}); }, "args"), "('bad', 1, 7)");

  AXO_Object one;
  AXO_Object seven = I(7);
  // This shortcut takes one value and returns the first result alone: 7 out of 7 and 14.
  AXO_Lua::callWithArgs(AsLua(lua), one, "two", &seven);
  EXPECT_EQ(Repr(one), "7");
}

namespace {
// Counts the guards now alive. It returns to 0 after an error if the destructor of each frame that
// was left has run.
int g_alive = 0;
struct CountingGuard {
  CountingGuard() { ++g_alive; }
  ~CountingGuard() { --g_alive; }
};

// A native function registered with Lua that calls back into Lua unprotected.
int nativeCallsLua(lua_State* L) {
  CountingGuard guard;
  std::vector<int> heap(100, 1);  // a destructor with memory to free under the sanitizer
  lua_getglobal(L, "inner");
  // Running the destructors here needs a Lua whose errors travel as C++ exceptions. A plain
  // longjmp would pass over the guard and the vector, leaving g_alive above 0.
  lua_call(L, 0, 0);  // inner raises: the Lua error unwinds through this frame
  return 0;
}
// The message a user reads: the template with every placeholder filled.
std::string Described(const std::function<void()>& body) {
  // Exceptions of other types pass through and fail the test instead of being turned into text.
  try {
    body();
  } catch (const XPK_Exception& e) {
    return e.describe();
  }
  return "(nothing raised)";
}

TEST(AxoLua, LuaErrorUnwindsNestedNativeFrames) {
  AXO_Object lua = NewLua();
  lua_State* L = AsLua(lua)->state();
  lua_pushcfunction(L, nativeCallsLua);
  lua_setglobal(L, "native");
  // Script callable -> Lua -> native -> Lua error, and the script callable holds guards too.
  SetGlobal(lua, "scripted", Callable([&](AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
              // This guard lives in a callable that enters Lua a second time, so the error has to
              // cross from the inner Lua call through native code into the outer one.
              CountingGuard guard;
              AXO_Object fn = GetGlobal(lua, "middle");
              fn->__call__(result, AXO_Tuple(), AXO_Dictionary());
            }));
  // The path is outer, scripted, middle, native, inner. When inner fails, two guards are alive,
  // one in scripted and one in native.
  Compile(lua, "function inner() error('deep failure') end\n"
               "function middle() native() end\n"
               "function outer() scripted() end");
  g_alive = 0;
  std::string message = NamedText(
      [&] {
        AXO_Object result;
        AsLua(lua)->call(result, T({S("outer"), I(1)}));
      },
      "message");
  // The text raised at the bottom must survive both crossings and not be replaced by a general
  // message.
  EXPECT_NE(message.find("deep failure"), std::string::npos) << message;
  EXPECT_EQ(g_alive, 0);
  // The state serves both nested calls, so values left over by either one would show on this
  // stack.
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(Repr(Execute(lua, "return 'still fine'")), "'still fine'");
}

TEST(AxoLua, ErrorMessagesNameWhatHappenedAndWhere) {
  AXO_Object lua = NewLua();
  // An error value need not be text: tables and nil are described by their type, __tostring is
  // used where it exists, and a __tostring that fails itself still has to give a message.
  struct Case {
    const char* chunk;
    const char* contains;
  } cases[] = {
      {"local a = 1\nlocal b = nil + a", "local b = nil + a"},                 // runtime error: its line
      {"local x = 1\nerror('boom')", "boom"},                                  // error(text)
      {"error({})", "(error object is a table value)"},                       // an object without text
      {"error(setmetatable({}, {__tostring = function() return 'told' end}))", "told"},
      {"error(setmetatable({}, {__tostring = function() error('worse') end}))", "__tostring failed"},
      {"error(nil)", "(error object is a nil value)"},
  };
  for (const Case& c : cases) {
    const std::string text = Described([&] { Execute(lua, c.chunk); });
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.chunk << " -> " << text;
    // A "$" or "%(" left in the text would be a placeholder that was not filled, in one edition's
    // style or the other's. The chunks above contain neither, since their source lines can appear
    // in the message.
    EXPECT_EQ(text.find('$'), std::string::npos) << c.chunk << " -> " << text;
    EXPECT_EQ(text.find("%("), std::string::npos) << c.chunk << " -> " << text;
  }
  // The line of the failing statement is named as such.
  EXPECT_EQ(NamedText([&] { Execute(lua, "local a = 1\nlocal b = nil + a"); }, "lualine"), "2");
  EXPECT_EQ(Repr(Execute(lua, "return 1 + 1")), "2");  // still usable
}

TEST(AxoLua, MemoryCapRaisesLuasCatchableMemoryError) {
  // The limit is global but taken over by a state when it is created. It is set to 8 MiB just for
  // NewLua and put back at once, so later states are not affected while this one keeps its cap.
  const size_t saved = AXO_Lua_MemoryLimit();
  AXO_Lua_SetMemoryLimit(size_t{8} << 20);
  AXO_Object lua = NewLua();
  AXO_Lua_SetMemoryLimit(saved);
  // Each round keeps a new string of more than 64 bytes, so 8 MiB are used up before about 131000
  // rounds. The loop's bound of 1e9 is not reached.
  const char* grow = "local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(64) .. i end";
  // Caught inside Lua by pcall.
  EXPECT_EQ(Str(Execute(lua, std::string("local ok, e = pcall(function() ") + grow + " end) return ok and 'ok' or e")),
            "not enough memory");
  // Caught by native code (and so by a script's try) as the bridge's exception.
  Raised r = Catch([&] { Execute(lua, grow); });
  // The same failure outside pcall reaches native code as the exception used for other Lua errors,
  // so callers need no separate handling for it.
  EXPECT_EQ(r.type, "LuaInterpreterException");
  EXPECT_NE(NamedText([&] { Execute(lua, grow); }, "message").find("not enough memory"), std::string::npos);
  // Once the garbage is collected the state works on.
  EXPECT_EQ(Repr(Execute(lua, "collectgarbage() return 6 * 7")), "42");
}

// Bytecode is never verified by Lua: a crafted binary chunk corrupts memory. Every loader takes
// text only, whatever mode a chunk asks for; text keeps loading.
TEST(AxoLua, LoadersTakeTextChunksOnly) {
  // A folder of its own: the editions' test programs run side by side.
  qvtest::TempDir dir;
  // The folder does not exist yet; the chunk creates it with lfs.mkdir before writing its files.
  const std::string folder = dir.path() + "/text_only";
  // "refused" must read two kinds of failure: load and loadfile return nil and a message, while
  // dofile and require raise. It looks for "binary chunk" in the text, so a failure for another
  // reason shows as LOADED. The function passed to load hands over the bytecode as a piece and
  // then nil, which covers the reader form too.
  const char* common =
      "local bc = string.dump(function() return 7 end)\n"
      "local out = {}\n"
      "local function refused(f, ...) local ok, a, b = pcall(f, ...)\n"
      "  local text = ok and tostring(b) or tostring(a)\n"
      "  out[#out + 1] = ((not ok or a == nil) and text:find('binary chunk', 1, true)) and 'refused' or 'LOADED' end\n"
      "refused(load, bc) refused(load, bc, 'x', 'b') refused(load, bc, 'x', 'bt')\n"
      "local parts = {bc} refused(load, function() return table.remove(parts) end)\n"
      "if loadstring then refused(loadstring, bc) end\n"
      "out[#out + 1] = tostring(load('return 6 * 7')()) .. tostring(load('return 1', 'c', 't', {})())\n";
  // The file loaders exist in the full set alone, so the restricted run stops after load and
  // loadstring.
  for (bool full : {false, true}) {
    AXO_Object lua = NewLua(full);
    std::string chunk = std::string(common);
    if (full) {
      SetGlobal(lua, "folder", S(folder));
      chunk +=
          "lfs.mkdir(folder)\n"
          "local function put(name, text) local f = io.open(folder .. '/' .. name, 'wb') f:write(text) f:close()"
          " return folder .. '/' .. name end\n"
          "local b, t = put('b.luac', bc), put('t.lua', 'return 5')\n"
          "put('binmod.lua', string.dump(function() return {} end)) put('textmod.lua', 'return {n = 3}')\n"
          "refused(loadfile, b) refused(loadfile, b, 'b') refused(dofile, b)\n"
          "package.path = folder .. '/?.lua'\n"
          "refused(require, 'binmod')\n"
          "out[#out + 1] = tostring(loadfile(t)()) .. tostring(dofile(t)) .. tostring(require('textmod').n)\n";
    }
    chunk += "return table.concat(out, ' ')";
    // "421" is 42 followed by 1 from the two text chunks. "553" is 5 from loadfile, 5 from dofile
    // and 3 from the text module, so text still loads through the loaders that refused bytecode.
    EXPECT_EQ(Str(Execute(lua, chunk)), full ? "refused refused refused refused refused 421 refused refused refused refused 553"
                                             : "refused refused refused refused refused 421")
        << (full ? "full" : "restricted");
  }
}

}  // namespace
