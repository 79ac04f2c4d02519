// xpl/axo/modules/axo_lua_pack.cpp — the Lua library "pack" (bpack, bunpack), print to "__stdout__"
// and the text-only loaders of the base and package libraries.
//
// Layout: fields back to back, no alignment, machine byte order (little-endian on every target).
// Letters: A (32-bit length + bytes), C/c (8 bits), S/s (16), I/L/i/l (32), f (float), d/n
// (double), _ (bpack: nothing; bunpack: skips a byte). Every read is bounds-checked first.
#include <lua5.2/lua.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 fields");

namespace {
// The low 64 bits of a number truncated toward zero (modulo 2^64, no undefined conversions).
uint64_t lowBits(lua_Number x) {
  if (std::isnan(x) || std::isinf(x)) return 0;
  constexpr double kTwo64 = 18446744073709551616.0;
  double t = std::trunc(x);
  if (t > -9.2e18 && t < 9.2e18) return static_cast<uint64_t>(static_cast<int64_t>(t));
  double m = std::fmod(t, kTwo64);
  if (m < 0) m += kTwo64;
  if (m >= kTwo64) return 0;
  return static_cast<uint64_t>(m);
}

int badMode(lua_State* L, char c) {
  char text[16] = "bad mode `?'";
  text[10] = c;
  return luaL_argerror(L, 1, text);
}

template <typename T>
void addField(luaL_Buffer& b, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  luaL_addlstring(&b, bytes, sizeof(T));
}

int bpack(lua_State* L) {
  size_t formatLength = 0;
  const char* format = luaL_checklstring(L, 1, &formatLength);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int arg = 1;
  for (size_t k = 0; k < formatLength; ++k) {
    char c = format[k];
    ++arg;
    switch (c) {
      case 'A': {
        size_t n = 0;
        const char* text = luaL_checklstring(L, arg, &n);
        if (n > UINT32_MAX) return luaL_argerror(L, arg, "string too long");
        addField<uint32_t>(b, static_cast<uint32_t>(n));
        luaL_addlstring(&b, text, n);
        break;
      }
      case 'C': case 'c': addField<uint8_t>(b, static_cast<uint8_t>(lowBits(luaL_checknumber(L, arg)))); break;
      case 'S': case 's': addField<uint16_t>(b, static_cast<uint16_t>(lowBits(luaL_checknumber(L, arg)))); break;
      case 'I': case 'L': case 'i': case 'l':
        addField<uint32_t>(b, static_cast<uint32_t>(lowBits(luaL_checknumber(L, arg))));
        break;
      case 'f': addField<float>(b, static_cast<float>(luaL_checknumber(L, arg))); break;
      case 'd': case 'n': addField<double>(b, static_cast<double>(luaL_checknumber(L, arg))); break;
      case '_': break;
      default: return badMode(L, c);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

template <typename T>
T readField(const char* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

int bunpack(lua_State* L) {
  size_t length = 0, formatLength = 0;
  const char* data = luaL_checklstring(L, 1, &length);
  const char* format = luaL_checklstring(L, 2, &formatLength);
  size_t offset = 0;
  if (!lua_isnoneornil(L, 3)) {
    lua_Number start = luaL_checknumber(L, 3);
    // Below 1 reads from the first byte; never before the data.
    if (start >= 1) offset = start - 1 >= static_cast<lua_Number>(length) ? length : static_cast<size_t>(start - 1);
  }
  int pushed = 0;
  auto need = [&](size_t bytes) {
    if (offset > length || length - offset < bytes) luaL_argerror(L, 1, "input string too short");
  };
  for (size_t k = 0; k < formatLength; ++k) {
    char c = format[k];
    luaL_checkstack(L, 2, "too many results");
    switch (c) {
      case 'A': {
        need(4);
        uint32_t n = readField<uint32_t>(data, offset);
        offset += 4;
        need(n);
        lua_pushlstring(L, data + offset, n);
        offset += n;
        break;
      }
      case 'C': need(1); lua_pushnumber(L, readField<uint8_t>(data, offset)); offset += 1; break;
      case 'c': need(1); lua_pushnumber(L, readField<int8_t>(data, offset)); offset += 1; break;
      case 'S': need(2); lua_pushnumber(L, readField<uint16_t>(data, offset)); offset += 2; break;
      case 's': need(2); lua_pushnumber(L, readField<int16_t>(data, offset)); offset += 2; break;
      case 'I': case 'L': need(4); lua_pushnumber(L, readField<uint32_t>(data, offset)); offset += 4; break;
      case 'i': case 'l': need(4); lua_pushnumber(L, readField<int32_t>(data, offset)); offset += 4; break;
      case 'f': need(4); lua_pushnumber(L, readField<float>(data, offset)); offset += 4; break;
      case 'd': case 'n': need(8); lua_pushnumber(L, readField<double>(data, offset)); offset += 8; break;
      case '_': offset += 1; continue;
      default: return badMode(L, c);
    }
    ++pushed;
  }
  lua_pushnumber(L, static_cast<lua_Number>(offset + 1));
  return pushed + 1;
}

// ---- print ------------------------------------------------------------------------------------

//! "__stdout__" as a print statement of the thread's current script frame would find it.
void frameStdout(AXO_Object& result) {
  AXO_Frame* frame = AXO_Frame::current();
  if (frame == nullptr) return;
  AXO_Object key;
  AXO_String_Set(key, "__stdout__");
  frame->lookupName(result, key);
}

std::atomic<AXO_LuaStdoutLookup> g_stdoutLookup{frameStdout};

void writeTo(const AXO_Object& out, const char* text, size_t length, const char* mode) {
  AXO_Tuple args;
  AXO_Object piece;
  AXO_String_SetN(piece, text, length);
  args.append(piece);
  AXO_Dictionary keywords;
  keywords.setString("mode", mode);
  AXO_Object answer;
  out->__call__(answer, args, keywords);
}

int luaPrintToStdout(lua_State* L) {
  return AXO_Lua_Protect(L, AXO_LuaErrorKind::scriptValue, [&] {
    int count = lua_gettop(L);
    AXO_Object out;
    if (AXO_LuaStdoutLookup lookup = g_stdoutLookup.load()) lookup(out);
    luaL_checkstack(L, 3, nullptr);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= count; ++i) {
      lua_pushvalue(L, -1);
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      if (text == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
      if (!out.isEmpty()) {
        if (i > 1) writeTo(out, "\t", 1, "separator");
        writeTo(out, text, std::strlen(text), "value");
      }
      lua_pop(L, 1);
    }
    if (!out.isEmpty()) writeTo(out, "\r\n", 2, "eol");
    return 0;
  });
}
}  // namespace

void AXO_Lua_SetStdoutLookup(AXO_LuaStdoutLookup lookup) { g_stdoutLookup.store(lookup != nullptr ? lookup : frameStdout); }

int AXO_Lua_OpenPack(lua_State* L) {
  lua_pushcfunction(L, bpack);
  lua_setglobal(L, "bpack");
  lua_pushcfunction(L, bunpack);
  lua_setglobal(L, "bunpack");
  return 0;
}

// ---- Text-only loaders -----------------------------------------------------------------------------
// Lua does not verify bytecode: a crafted binary chunk writes wherever it likes. Every loader a
// script reaches takes text chunks only, whatever mode it asks for.
namespace {
constexpr char kTextOnly[] = "t";

//! Calls the base library's loader (upvalue 1) with the arguments as given but the mode, at
//! `modeAt`, "t"; an env argument after it, even nil, is passed on as given.
int callTextOnly(lua_State* L, int modeAt) {
  const int given = lua_gettop(L);
  if (given < modeAt) lua_settop(L, modeAt);
  lua_pushstring(L, kTextOnly);
  lua_replace(L, modeAt);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, given < modeAt ? modeAt : given, LUA_MULTRET);
  return lua_gettop(L);
}

//! load and loadstring (chunk [, name [, mode [, env]]]).
int loadTextOnly(lua_State* L) { return callTextOnly(L, 3); }

//! loadfile (name [, mode [, env]]).
int loadfileTextOnly(lua_State* L) { return callTextOnly(L, 2); }

//! dofile ([name]): loads the text chunk and runs it, answering its results.
int dofileTextOnly(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, kTextOnly) != LUA_OK) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

//! The Lua searcher of require (package table as upvalue 1): package.searchpath over package.path,
//! then the file as a text chunk.
int searchTextOnly(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "searchpath");
  lua_pushvalue(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (!lua_isstring(L, -1)) return luaL_error(L, "'package.path' must be a string");
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // the searched names, for require's message
  lua_pop(L, 1);
  const char* file = lua_tostring(L, -1);
  if (luaL_loadfilex(L, file, kTextOnly) != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  lua_pushstring(L, file);
  return 2;
}

//! Replaces the base table's (top of the stack) function `name` by `wrapper` over it.
void wrapLoader(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}
}  // namespace

int AXO_Lua_OpenBase(lua_State* L) {
  luaopen_base(L);
  lua_pushcfunction(L, luaPrintToStdout);
  lua_setfield(L, -2, "print");
  wrapLoader(L, "load", loadTextOnly);
  wrapLoader(L, "loadstring", loadTextOnly);
  wrapLoader(L, "loadfile", loadfileTextOnly);
  lua_pushcfunction(L, dofileTextOnly);
  lua_setfield(L, -2, "dofile");
  return 1;
}

int AXO_Lua_OpenPackage(lua_State* L) {
  luaopen_package(L);
  // searchers[2] is Lua's own file searcher; the preload and C searchers stay.
  lua_getfield(L, -1, "searchers");
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, searchTextOnly, 1);
    lua_rawseti(L, -2, 2);
  }
  lua_pop(L, 1);
  return 1;
}
