// xpl/axo/modules/axo_lua_value.cpp — marshalling between script values and Lua, and error translation.
#include "xpl/axo/modules/axo_lua_value.h"

#include <lua5.2/lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Converts values in both directions between the script runtime and Lua, and carries errors across
// that border. Pushing turns script containers into tagged tables, callables into C closures, and
// other objects into wrapper userdata that own a reference; reading back uses the "axotype" tag or
// the wrapper to restore the kind. A failed Lua call goes through AXO_Lua_RaiseError, which
// rebuilds a script exception from a table or text, or else raises an interpreter error with the
// Lua source line. AXO_Lua_InstallMarshalling must run on a state before values are pushed, as it
// registers the metatables and the none table.
constexpr const char kAxoLuaValueSource[] = "axo_lua_value";
constexpr const char kTooDeep[] = "Marshalling error. Have recursed too many times. Aborting.";
constexpr const char kCoerce[] = "Could not coerce Lua return value to AXO type!";
constexpr const char kBadKey[] = "Cannot marshal Lua table: Key for element is not a string or a number";
constexpr const char kNoneKey[] = "axotype_none_value";  // registry copy of `none`
constexpr const char kMetaNone[] = "axotype_none";
constexpr const char kMetaDict[] = "axotype_dict";
constexpr const char kMetaList[] = "axotype_list";
constexpr const char kMetaTuple[] = "axotype_tuple";
constexpr const char kMetaFunction[] = "axotype_function";
constexpr const char kMetaClass[] = "axotype_class";
// Script containers nested deeper than this are refused on the way into Lua.
constexpr int kPushMaxDepth = 500;

[[noreturn]] void raiseRuntime(int line, const char* text) {
  AXO_Raise(kAxoLuaValueSource, line, "RuntimeError", "", text, nullptr);
}

// lua_checkstack reports failure by its result instead of raising, so a full stack becomes a
// script exception and C++ destructors still run.
void needStack(lua_State* L, int extra) {
  if (!lua_checkstack(L, extra)) raiseRuntime(__LINE__, kTooDeep);
}

// ---- Metamethods ------------------------------------------------------------------------------

AXO_Type** classCell(lua_State* L) {
  void* cell = luaL_testudata(L, 1, kMetaClass);
  if (cell == nullptr) luaL_error(L, "not a wrapped script value");
  return static_cast<AXO_Type**>(cell);
}

int AXO_Lua_ClassGc(lua_State* L) {
  AXO_Type** cell = static_cast<AXO_Type**>(luaL_testudata(L, 1, kMetaClass));
  if (cell != nullptr && *cell != nullptr) {
    // The cell is emptied before the release, so if dropping the last reference runs code that
    // reaches this userdata, it finds null and not a dying object.
    AXO_Type* held = *cell;
    *cell = nullptr;
    held->decRef();
  }
  return 0;
}

void keyText(lua_State* L, int index, AXO_Object& out) {
  int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) throw XPK_AssertException(kAxoLuaValueSource, __LINE__);
  lua_pushvalue(L, index);  // lua_tolstring would turn a number key into a string in place
  AXO_String_Set(out, lua_tostring(L, -1));
  lua_pop(L, 1);
}

int AXO_Lua_ClassIndex(lua_State* L) {
  AXO_Type** cell = classCell(L);
  if (*cell == nullptr) return luaL_error(L, "AXO_Object == 0");
  return AXO_Lua_Protect(L, AXO_LuaErrorKind::message, [&] {
    AXO_Object target(*cell), name, result;
    keyText(L, 2, name);
    target->__getattr__(result, name, 0);
    AXO_Lua_PushObject(L, result);
    return 1;
  });
}

int AXO_Lua_ClassNewIndex(lua_State* L) {
  AXO_Type** cell = classCell(L);
  if (*cell == nullptr) return luaL_error(L, "AXO_Object == 0");
  return AXO_Lua_Protect(L, AXO_LuaErrorKind::message, [&] {
    AXO_Object target(*cell), name, value, cycles;
    AXO_Lua_ToObject(L, value, 3, cycles, 0);
    keyText(L, 2, name);
    target->__setattr__(name, value);
    return 0;
  });
}

int AXO_Lua_FunctionGc(lua_State* L) {
  AXO_Type** cell = static_cast<AXO_Type**>(luaL_testudata(L, 1, kMetaFunction));
  // An empty cell is an error here, while AXO_Lua_ClassGc accepts it: pushValue makes function
  // cells for non-null callables only, but wraps a null pointer as a class cell.
  if (cell == nullptr || *cell == nullptr) return luaL_error(L, "AXO_Function == 0");
  AXO_Type* held = *cell;
  *cell = nullptr;
  held->decRef();
  return 0;
}

bool metaKind(lua_State* L, int index, const char* kind) {
  if (!lua_getmetatable(L, index)) return false;
  lua_getfield(L, -1, "axotype");
  // The type test comes first because lua_tostring would change a number in place; the comparison
  // comes before the pop because the text belongs to the string on the stack.
  const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  bool same = text != nullptr && std::strcmp(text, kind) == 0;
  lua_pop(L, 2);
  return same;
}

// Runs when Lua calls a script callable; upvalue 1 is the cell that holds it. Arguments become a
// tuple, except a table marked by kwargs: f(1, kwargs{b=2}, 3) passes (1, 3) and the keywords {b:
// 2}. With several marked tables the last one counts.
int AXO_Lua_CallObject(lua_State* L) {
  AXO_Type** cell = static_cast<AXO_Type**>(lua_touserdata(L, lua_upvalueindex(1)));
  if (cell == nullptr || *cell == nullptr) return luaL_error(L, "AXO_Function == 0");
  return AXO_Lua_Protect(L, AXO_LuaErrorKind::scriptValue, [&] {
    AXO_Object callable(*cell);
    int count = lua_gettop(L);
    AXO_Tuple args;
    AXO_Object keywordValue;
    for (int i = 1; i <= count; ++i) {
      AXO_Object value, cycles;
      bool marked = lua_istable(L, i) && metaKind(L, i, "kwargs");
      // tableToObject does not know the "kwargs" tag, so the keys choose the form: string keys, or
      // no keys, give the dictionary needed below.
      AXO_Lua_ToObject(L, value, i, cycles, 0);
      if (marked)
        keywordValue = value;
      else
        args.append(value);
    }
    AXO_Dictionary keywords = keywordValue.isEmpty() ? AXO_Dictionary() : AXO_Dictionary(keywordValue);
    AXO_Object result;
    callable->callUntrusted(result, args, keywords);
    AXO_Lua_PushObject(L, result);
    return 1;
  });
}

int AXO_Lua_Kwargs(lua_State* L) {
  // A plain array needs no destructor, so lua_error can leave the function without leaking the
  // text.
  char buffer[2048];
  int count = lua_gettop(L);
  if (count != 1) {
    std::snprintf(buffer, sizeof buffer, "kwargs expects exactly 1 argument (received %d)", count);
    lua_pushstring(L, buffer);
    return lua_error(L);
  }
  if (!lua_istable(L, 1)) {
    std::snprintf(buffer, sizeof buffer, "Argument to kwargs not a table (type %d).", lua_type(L, 1));
    lua_pushstring(L, buffer);
    return lua_error(L);
  }
  // A metatable may be shared (every table made from a script dictionary has "axotype_dict"):
  // the marked table gets its own copy, so no other table becomes keyword arguments.
  lua_newtable(L);
  if (lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      // The stack is now the copy at 2, the old metatable at 3, a key at 4 and its value at 5.
      // Duplicating the key under the value lets lua_rawset consume one pair into the copy, at -5,
      // and leaves the key that lua_next needs.
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, -5);
    }
    lua_pop(L, 1);
  }
  lua_pushliteral(L, "kwargs");
  lua_setfield(L, -2, "axotype");
  lua_setmetatable(L, 1);
  lua_settop(L, 1);
  return 1;
}

int AXO_Lua_Split(lua_State* L) {
  char buffer[2048];
  int count = lua_gettop(L);
  if (count != 2) {
    std::snprintf(buffer, sizeof buffer, "axosplit expects exactly 2 string arguments (received %d)", count);
    lua_pushstring(L, buffer);
    return lua_error(L);
  }
  for (int i = 1; i <= 2; ++i) {
    if (lua_type(L, i) != LUA_TSTRING) {
      std::snprintf(buffer, sizeof buffer,
                    i == 1 ? "First argument to axosplit not a string (type %d)."
                           : "Second argument to axosplit not a string (type %d).",
                    lua_type(L, i));
      lua_pushstring(L, buffer);
      return lua_error(L);
    }
  }
  return AXO_Lua_Protect(L, AXO_LuaErrorKind::scriptValue, [&] {
    AXO_Object text, separator, pieces;
    AXO_String_Set(text, lua_tostring(L, 1));
    AXO_String_Set(separator, lua_tostring(L, 2));
    AXO_Tuple args;
    args.append(separator);
    AXO_Dictionary keywords;
    text->callMethod(pieces, 0, args, keywords);
    AXO_List list(pieces);
    lua_createtable(L, list.size(), 0);
    for (int32_t i = 0; i < list.size(); ++i) {
      lua_pushstring(L, list.get(i).cString());
      lua_rawseti(L, -2, i + 1);
    }
    return 1;
  });
}

// ---- Push ---------------------------------------------------------------------------------------

struct PushPath {
  // Holds the containers now open, outermost first, not the ones already finished. A list that
  // appears twice side by side is therefore pushed as two tables, while one inside itself is
  // refused.
  std::vector<AXO_Type*> containers;
};

void pushValue(lua_State* L, AXO_Type* value, PushPath& path);

// Callers pop the entry when the container is complete. The 501st nested level raises, and so does
// a cycle at its first repeat. On a raise the entries stay, and AXO_Lua_PushObject then discards
// the whole path.
void enterContainer(PushPath& path, AXO_Type* value) {
  if (path.containers.size() >= static_cast<size_t>(kPushMaxDepth) ||
      std::find(path.containers.begin(), path.containers.end(), value) != path.containers.end())
    raiseRuntime(__LINE__, kTooDeep);
  path.containers.push_back(value);
}

void pushWrapped(lua_State* L, AXO_Type* value, const char* meta) {
  // The order matters: allocation can raise, so the reference is taken after it, and the cell is
  // null when the metatable brings in the __gc handler. The collector thus sees either null or a
  // counted pointer.
  AXO_Type** cell = static_cast<AXO_Type**>(lua_newuserdata(L, sizeof(AXO_Type*)));
  *cell = nullptr;
  luaL_setmetatable(L, meta);
  if (value != nullptr) {
    value->incRef();
    *cell = value;
  }
}

void pushKey(lua_State* L, AXO_Type* key, PushPath& path) {
  pushValue(L, key, path);
  // Lua raises its own error for a NaN key in lua_rawset, so it is caught here as a script
  // exception. None makes a usable key, because it is pushed as a table and not as nil.
  if (lua_type(L, -1) == LUA_TNUMBER && std::isnan(lua_tonumber(L, -1)))
    raiseRuntime(__LINE__, "Marshalling error. A NaN cannot be a Lua table key.");
}

void pushValue(lua_State* L, AXO_Type* value, PushPath& path) {
  needStack(L, 4);
  const char* type = value != nullptr ? value->typeName() : nullptr;
  if (type == kAxoStringType) {
    lua_pushstring(L, value->cString());
  } else if (type == kAxoIntType) {
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<AXO_IntType*>(value)->value()));
  } else if (type == kAxoFloatType) {
    double d = 0;
    AXO_Object_AsDouble(AXO_Object(value), d);
    lua_pushnumber(L, d);
  } else if (type == kAxoNoneType) {
    // The one shared table is pushed, so x == none holds in Lua. A nil would instead make table
    // entries vanish.
    lua_getfield(L, LUA_REGISTRYINDEX, kNoneKey);
  } else if (type == kAxoTrueType || type == kAxoFalseType) {
    lua_pushboolean(L, type == kAxoTrueType);
  } else if (type == kAxoDictType) {
    AXO_DictType* dict = static_cast<AXO_DictType*>(value);
    enterContainer(path, value);
    lua_createtable(L, 0, dict->count());
    luaL_setmetatable(L, kMetaDict);
    for (int32_t slot = 0; slot < dict->capacity(); ++slot) {
      AXO_Type* key = dict->keyAt(slot);
      if (key == nullptr) continue;
      pushKey(L, key, path);
      pushValue(L, dict->valueAt(slot), path);
      lua_rawset(L, -3);
    }
    path.containers.pop_back();
  } else if (type == kAxoListType || type == kAxoTupleType) {
    bool list = type == kAxoListType;
    int32_t count = list ? static_cast<AXO_ListType*>(value)->count() : static_cast<AXO_TupleType*>(value)->count();
    enterContainer(path, value);
    lua_createtable(L, count, 0);
    luaL_setmetatable(L, list ? kMetaList : kMetaTuple);
    for (int32_t i = 0; i < count; ++i) {
      AXO_Type* item = list ? static_cast<AXO_ListType*>(value)->itemAt(i) : static_cast<AXO_TupleType*>(value)->itemAt(i);
      if (item == nullptr) item = AXO_None();  // an empty tuple slot
      pushValue(L, item, path);
      lua_rawseti(L, -2, i + 1);
    }
    path.containers.pop_back();
  } else if (type == kAxoCodeType || type == kAxoCallAdapterType || type == kAxoBridgeType) {
    // The cell is the closure's single upvalue, where AXO_Lua_ToObject looks to give the original
    // callable back.
    pushWrapped(L, value, kMetaFunction);
    lua_pushcclosure(L, AXO_Lua_CallObject, 1);
  } else {
    // Other types end here, and so does a null pointer, which makes a wrapper with an empty cell.
    pushWrapped(L, value, kMetaClass);
  }
}

// ---- To script values ---------------------------------------------------------------------------

struct TableEntry {
  AXO_Object key;
  AXO_Object value;
  bool isNumber;
  double number;
  std::string text;
};

// Converts a table once per outer call: its address is the key in cycles, so a table reached twice
// gives the same object. A tag in the metatable fixes the result's kind, otherwise the keys
// decide. index must be absolute, because lua_next pushes above it.
void tableToObject(lua_State* L, AXO_Object& result, int index, AXO_Object& cycles, int depth) {
  AXO_Object address;
  AXO_Int_Set64(address, static_cast<int64_t>(reinterpret_cast<intptr_t>(lua_topointer(L, index))));
  if (cycles.isEmpty()) AXO_Dict_New(cycles);
  AXO_Dictionary seen(cycles);
  AXO_Object known = seen.get(address);
  if (!known.isEmpty()) {
    result = known;
    return;
  }
  enum class Kind { none, dict, list, tuple } wanted = Kind::none;
  if (lua_getmetatable(L, index)) {
    lua_getfield(L, -1, "axotype");
    const char* kind = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    bool isNone = std::strcmp(kind, "none") == 0;
    bool isClass = std::strcmp(kind, "class") == 0;
    if (std::strcmp(kind, "dict") == 0) wanted = Kind::dict;
    if (std::strcmp(kind, "list") == 0) wanted = Kind::list;
    if (std::strcmp(kind, "tuple") == 0) wanted = Kind::tuple;
    lua_pop(L, 2);
    // A table given a wrapper's metatable holds no script value: it is None.
    if (isNone || isClass) {
      AXO_Object_SetNone(result);
      return;
    }
  }
  AXO_Dictionary dict;
  // Registered before the elements are read, so a table that contains itself ends the recursion by
  // finding this dictionary. The last line of the function replaces the entry when the result is a
  // list or tuple.
  seen.set(address, dict.getObject());
  std::vector<TableEntry> entries;
  bool anyNumber = false, anyString = false;
  needStack(L, 4);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    int keyType = lua_type(L, -2);
    if (keyType != LUA_TNUMBER && keyType != LUA_TSTRING) {
      lua_pop(L, 2);
      raiseRuntime(__LINE__, kBadKey);
    }
    TableEntry entry;
    entry.isNumber = keyType == LUA_TNUMBER;
    entry.number = entry.isNumber ? lua_tonumber(L, -2) : 0;
    // Only string keys go through lua_tostring: converting a number key in place would confuse the
    // next lua_next.
    if (!entry.isNumber) entry.text = lua_tostring(L, -2);
    anyNumber |= entry.isNumber;
    anyString |= !entry.isNumber;
    AXO_Lua_ToObject(L, entry.key, lua_gettop(L) - 1, cycles, depth + 1);
    AXO_Lua_ToObject(L, entry.value, lua_gettop(L), cycles, depth + 1);
    dict.set(entry.key, entry.value);
    entries.push_back(std::move(entry));
    lua_pop(L, 1);
  }
  // {10, 20} becomes a list; {a=1}, the mixed {1, a=2} and the empty table become dictionaries.
  if (wanted == Kind::none) wanted = anyNumber && !anyString ? Kind::list : Kind::dict;
  if (wanted == Kind::dict) {
    result = dict.getObject();
    return;
  }
  // Sorted keys close up gaps in the numbering; numbers sort before texts.
  std::stable_sort(entries.begin(), entries.end(), [](const TableEntry& a, const TableEntry& b) {
    // lua_next gives no fixed order, so the sort defines it: keys 2, "b", 1, "a" are put in the
    // order 1, 2, "a", "b".
    if (a.isNumber != b.isNumber) return a.isNumber;
    return a.isNumber ? a.number < b.number : a.text < b.text;
  });
  if (wanted == Kind::list) {
    AXO_List list;
    for (const TableEntry& e : entries) list.append(e.value);
    result = list.getObject();
  } else {
    AXO_Tuple tuple;
    for (const TableEntry& e : entries) tuple.append(e.value);
    result = tuple.getObject();
  }
  seen.set(address, result);
}

[[noreturn]] void raiseInterpreterError(std::initializer_list<AXO_LuaNamedText> named, const char* message) {
  XPK_Trace t;
  for (const AXO_LuaNamedText& n : named) XPK_ThreadGlobal::traceString(n.name, n.text != nullptr ? n.text : "");
  AXO_Lua_TraceErrorTexts(message);
  throw XPK_Exception(kAxoLuaValueSource, __LINE__, "LuaInterpreterException", "",
                      XPK_EditionText("$message [$lualine: $luacode]", "%(message)s [%(lualine)s: %(luacode)s]"));
}
}  // namespace

// ---- Installing ---------------------------------------------------------------------------------

void AXO_Lua_InstallMarshalling(lua_State* L) {
  luaL_newmetatable(L, kMetaNone);
  lua_pushliteral(L, "none");
  lua_setfield(L, -2, "axotype");
  // One table is stored both in the registry and as the global none. Pushing uses the registry
  // copy, so a script that assigns to the global does not change what None becomes.
  lua_newtable(L);
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kNoneKey);
  lua_setglobal(L, "none");
  lua_pop(L, 1);

  // The tags add no behaviour to the tables but let them return as the same kind: an empty list
  // comes back as a list, where an untagged empty table would become a dictionary.
  const char* plain[][2] = {{kMetaDict, "dict"}, {kMetaList, "list"}, {kMetaTuple, "tuple"}};
  for (auto& p : plain) {
    luaL_newmetatable(L, p[0]);
    lua_pushstring(L, p[1]);
    lua_setfield(L, -2, "axotype");
    lua_pop(L, 1);
  }
  luaL_newmetatable(L, kMetaFunction);
  lua_pushcfunction(L, AXO_Lua_FunctionGc);
  lua_setfield(L, -2, "__gc");
  lua_pushliteral(L, "code");
  lua_setfield(L, -2, "axotype");
  lua_pop(L, 1);

  luaL_newmetatable(L, kMetaClass);
  lua_pushcfunction(L, AXO_Lua_ClassGc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, AXO_Lua_ClassIndex);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, AXO_Lua_ClassNewIndex);
  lua_setfield(L, -2, "__newindex");
  lua_pushliteral(L, "class");
  lua_setfield(L, -2, "axotype");
  lua_pop(L, 1);
}

void AXO_Lua_InstallHelpers(lua_State* L) {
  lua_pushcfunction(L, AXO_Lua_Kwargs);
  lua_setglobal(L, "kwargs");
  lua_pushcfunction(L, AXO_Lua_Split);
  lua_setglobal(L, "axosplit");
}

// ---- Push / To --------------------------------------------------------------------------------

void AXO_Lua_PushObject(lua_State* L, const AXO_Object& value) {
  // On success exactly one value is added. On a script exception, half-built tables are removed,
  // so the caller finds the stack as it was.
  int top = lua_gettop(L);
  PushPath path;
  try {
    pushValue(L, value.get(), path);
  } catch (const XPK_Exception&) {
    lua_settop(L, top);
    throw;
  }
}

void AXO_Lua_ToObject(lua_State* L, AXO_Object& result, int index, AXO_Object& cycles, int depth) {
  if (depth >= kAxoLuaMaxDepth) raiseRuntime(__LINE__, kTooDeep);
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TLIGHTUSERDATA:
    case LUA_TTHREAD:
      raiseRuntime(__LINE__, kCoerce);
    case LUA_TSTRING:
      AXO_String_Set(result, lua_tostring(L, index));
      return;
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, index);
      int64_t whole = 0;
      // Lua 5.2 has one number type, so whole values are taken as integers: 3 gives the int 3, and
      // 2.5 stays a float. A script float 3.0 that passes through Lua therefore returns as an int.
      if (AXO_Float_ToInt64(x, whole) && static_cast<double>(whole) == x)
        AXO_Int_Set64(result, whole);
      else
        AXO_Float_Set(result, x);
      return;
    }
    case LUA_TBOOLEAN:
      AXO_Object_SetBool(result, lua_toboolean(L, index) != 0);
      return;
    case LUA_TNIL:
      AXO_Object_SetNone(result);
      return;
    case LUA_TUSERDATA: {
      AXO_Type** cell = static_cast<AXO_Type**>(luaL_testudata(L, index, kMetaClass));
      if (cell != nullptr)
        result = *cell;  // an empty wrapper gives an empty answer, as it was pushed
      else
        AXO_Object_SetNone(result);
      return;
    }
    case LUA_TFUNCTION: {
      needStack(L, 2);
      // A script callable that returns from Lua is unwrapped instead of wrapped twice. Both the
      // cell's metatable and the C function must match; the cell pointer outlives the pop because
      // the closure still holds the userdata.
      if (lua_getupvalue(L, index, 1) != nullptr) {
        AXO_Type** cell = static_cast<AXO_Type**>(luaL_testudata(L, -1, kMetaFunction));
        lua_pop(L, 1);
        if (cell != nullptr && lua_tocfunction(L, index) == AXO_Lua_CallObject) {
          result = *cell;
          return;
        }
      }
      if (lua_iscfunction(L, index)) {
        // A C function is kept by its address and needs no registry entry, hence reference 0,
        // which the destructor reads as nothing to release.
        result = new AXO_LuaFunction(L, 0, lua_tocfunction(L, index));
        return;
      }
      lua_pushvalue(L, index);
      // luaL_ref pops what it stores, so a copy was pushed. The registry entry keeps the function
      // from being collected until the destructor releases it.
      int reference = luaL_ref(L, LUA_REGISTRYINDEX);
      result = new AXO_LuaFunction(L, reference, nullptr);
      return;
    }
    case LUA_TTABLE:
      tableToObject(L, result, index, cycles, depth);
      return;
    default:
      raiseRuntime(__LINE__, kCoerce);
  }
}

void AXO_Lua_ToObjectTop(lua_State* L, AXO_Object& result, AXO_Object& cycles, int depth) {
  // On an empty stack, -1 would name no value. lua_absindex turns 0 into the slot after the top,
  // whose type LUA_TNONE raises the coercion error.
  AXO_Lua_ToObject(L, result, lua_gettop(L) == 0 ? 0 : -1, cycles, depth);
}

// ---- Errors -------------------------------------------------------------------------------------

void AXO_Lua_ExceptionText(const XPK_Exception& exception, std::string& out) {
  AXO_Object value;
  if (exception.scriptObject() != nullptr)
    value = static_cast<AXO_Type*>(exception.scriptObject());
  else
    AXO_Exception_BuildDictionary(exception, value);
  // The details dictionary is what reads back on the other side.
  if (value.is(kAxoExceptionType)) value = PyException_SafeCast(value)->details();
  AXO_Object_ToExactString(value, out);
}

bool AXO_Lua_ValueFromText(const char* text, AXO_Object& result) {
  if (text == nullptr) return false;
  AXO_Object value;
  try {
    AXO_Object_FromText(text, value, false, false);
  } catch (const XPK_Exception&) {
    return false;  // not a value's text: the error stays a Lua message
  }
  if (value.isEmpty()) return false;
  result = value;
  return true;
}

namespace {
// Lua names a chunk loaded from text as [string "<chunk name>"] and puts ":<line>:" after it.
bool luaLocation(const char* message, std::string& chunk, long& line) {
  const char* open = std::strstr(message, "[string \"");
  if (open == nullptr) return false;
  const char* nameStart = open + 9;
  const char* close = std::strstr(nameStart, "\"]:");
  if (close == nullptr) return false;
  const char* digits = close + 3;
  char* end = nullptr;
  line = std::strtol(digits, &end, 10);
  if (end == digits || *end != ':' || line <= 0) return false;
  chunk.assign(nameStart, close);
  return true;
}

// Line `line` (from 1) of `text`, without its line end.
std::string sourceLine(const char* text, long line) {
  const char* p = text;
  for (long i = 1; i < line && p != nullptr; ++i) {
    p = std::strchr(p, '\n');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return {};
  const char* e = p;
  while (*e != 0 && *e != '\n' && *e != '\r') ++e;
  return std::string(p, e);
}

int luaToStringProtected(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);
  return 1;
}
}  // namespace

// The traced code falls back step by step: the source line if the thread's sources have the chunk,
// else the chunk name, else "no code". A blank source line counts as not found. The three names
// are traced in each case, since the message template uses them.
void AXO_Lua_TraceErrorTexts(const char* message) {
  XPK_ThreadGlobal::traceString("message", message != nullptr ? message : "Lua error without a message");
  std::string chunk;
  long line = 0;
  std::string lineText = "no line";
  std::string code = "no code";
  if (message != nullptr && luaLocation(message, chunk, line)) {
    lineText = std::to_string(line);
    code = "chunk " + chunk;
    AXO_Object sources;
    AXO_Lua_ThreadCode(sources);
    AXO_Object source = sources.is(kAxoDictType) ? AXO_Dictionary(sources).get(chunk.c_str()) : AXO_Object();
    if (source.is(kAxoStringType)) {
      std::string text = sourceLine(source.cString(), line);
      if (!text.empty()) code = text;
    }
  }
  XPK_ThreadGlobal::traceString("lualine", lineText.c_str());
  XPK_ThreadGlobal::traceString("luacode", code.c_str());
}

bool AXO_Lua_ErrorValueText(lua_State* L, std::string& out) {
  const int type = lua_type(L, -1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    // The copy keeps lua_tostring from changing a number error value in place; the value itself
    // stays on the stack for the caller to pop.
    lua_pushvalue(L, -1);
    out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return true;
  }
  // An error object: its __tostring, run protected, since it may raise itself.
  if (type != LUA_TNONE && luaL_getmetafield(L, -1, "__tostring")) {
    lua_pop(L, 1);
    if (lua_checkstack(L, 3)) {
      lua_pushcfunction(L, luaToStringProtected);
      lua_pushvalue(L, -2);
      if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
        out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return true;
      }
      lua_pop(L, 1);
      out = std::string("(error object is a ") + lua_typename(L, type) + " value whose __tostring failed)";
      return true;
    }
  }
  out = std::string("(error object is a ") + lua_typename(L, type) + " value)";
  return true;
}

void AXO_Lua_RaiseFromValue(const AXO_Object& value) {
  AXO_Object type;
  if (value.is(kAxoDictType)) type = AXO_Dictionary(value).get("__type");
  // A dictionary with a string under "__type" is the details of a script exception and is thrown
  // as such; other values become an interpreter error with their text.
  if (!type.is(kAxoStringType)) {
    std::string text;
    if (!value.isEmpty()) AXO_Object_AsString(value, text);
    raiseInterpreterError({}, value.isEmpty() ? nullptr : text.c_str());
  }
  throw AXO_Exception_ToNative(value);
}

void AXO_Lua_RaiseError(lua_State* L, int status, std::initializer_list<AXO_LuaNamedText> named, bool tableRule) {
  // A C++ build of Lua stops foreign exceptions in lua_pcall and reports a status outside its own
  // codes. The top slot then holds no Lua error message, so it is dropped unread.
  if (status != LUA_ERRRUN && status != LUA_ERRSYNTAX && status != LUA_ERRMEM && status != LUA_ERRERR &&
      status != LUA_ERRGCMM) {
    lua_pop(L, 1);
    raiseInterpreterError(named, "A native exception was stopped by a Lua protected call");
  }
  if (tableRule && lua_istable(L, -1)) {
    AXO_Object value, cycles;
    try {
      AXO_Lua_ToObjectTop(L, value, cycles, 0);
    } catch (...) {
      lua_pop(L, 1);
      throw;
    }
    lua_pop(L, 1);
    AXO_Lua_RaiseFromValue(value);
  }
  std::string text;
  const bool hasText = AXO_Lua_ErrorValueText(L, text);
  lua_pop(L, 1);
  // Script exceptions cross Lua as the text of their dictionary, so a brace is a cheap sign worth
  // a parse. Text that does not parse, or has no string "__type", goes on as an ordinary message.
  if (hasText && !text.empty() && text[0] == '{') {
    AXO_Object value;
    if (AXO_Lua_ValueFromText(text.c_str(), value) && value.is(kAxoDictType) &&
        AXO_Dictionary(value).get("__type").is(kAxoStringType))
      AXO_Lua_RaiseFromValue(value);
  }
  raiseInterpreterError(named, hasText ? text.c_str() : nullptr);
}

void AXO_Lua_PushCurrentException(lua_State* L, AXO_LuaErrorKind kind) {
  std::string text;
  try {
    // Rethrows the exception being handled, so this function must be called from a catch block;
    // without one, throw ends the program.
    throw;
  } catch (const XPK_Exception& e) {
    try {
      if (kind == AXO_LuaErrorKind::scriptValue) {
        AXO_Lua_ExceptionText(e, text);
      } else {
        text = e.describe();
        if (text.size() > 1023) text.resize(1023);
      }
    } catch (const XPK_Exception&) {
      text = e.describe();
    }
  } catch (const std::bad_alloc&) {
    text = "not enough memory";
  } catch (const std::exception& e) {
    text = e.what();
  }
  // The value is only pushed. Raising here with lua_error could jump past the destructor of text,
  // so AXO_Lua_Throw does that apart.
  lua_pushlstring(L, text.data(), text.size());
}

void AXO_Lua_Throw(lua_State* L) {
  lua_error(L);
  throw XPK_AssertException(kAxoLuaValueSource, __LINE__);  // lua_error never returns
}

// ---- AXO_LuaFunction ----------------------------------------------------------------------------

AXO_Type* AXO_Lua_StateOwner(lua_State* L) {
  // The cast requires a state whose allocator was given an AXO_LuaMemory, or null, as its user
  // pointer.
  void* memory = nullptr;
  lua_getallocf(L, &memory);
  return memory != nullptr ? static_cast<AXO_LuaMemory*>(memory)->owner : nullptr;
}

// One of reference and native is in use: a C function has reference 0, a Lua function a null
// native.
AXO_LuaFunction::AXO_LuaFunction(lua_State* L, int32_t reference, AXO_LuaNative native)
    : AXO_Type(kAxoLuaFunctionType), m_state(L), m_reference(reference), m_native(native), m_owner(AXO_Lua_StateOwner(L)) {}

AXO_LuaFunction::~AXO_LuaFunction() {
  // The owner is held, so the state is open; without an owner the state's life is unknown.
  if (m_reference != 0 && !m_owner.isEmpty()) luaL_unref(m_state, LUA_REGISTRYINDEX, m_reference);
}

namespace {
struct ValueStackRestore {
  lua_State* L;
  int top;
  // Runs on normal return and on exceptions alike, so a failed push or conversion leaves the
  // caller's stack height unchanged.
  ~ValueStackRestore() { lua_settop(L, top); }
};
}  // namespace

void AXO_LuaFunction::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  lua_State* L = m_state;
  ValueStackRestore restore{L, lua_gettop(L)};
  int count = args.size();
  if (!lua_checkstack(L, count + 2)) raiseRuntime(__LINE__, kTooDeep);
  if (m_native != nullptr)
    lua_pushcfunction(L, m_native);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_reference);
  // The function must lie below its arguments for lua_pcall. Arguments are converted one by one,
  // so a list passed twice arrives as two tables.
  for (int32_t i = 0; i < count; ++i) AXO_Lua_PushObject(L, AXO_Object(args.tuple()->itemAt(i)));
  callLua(result, count);
}

// Expects the function and count arguments on the stack, which lua_pcall replaces with one value:
// a missing result is nil and gives None, extra results are dropped.
void AXO_LuaFunction::callLua(AXO_Object& result, int count) {
  lua_State* L = m_state;
  if (!lua_checkstack(L, 1)) raiseRuntime(__LINE__, kTooDeep);
  int status = lua_pcall(L, count, 1, 0);
  if (status != LUA_OK) AXO_Lua_RaiseError(L, status, {}, true);
  AXO_Object cycles;
  AXO_Lua_ToObjectTop(L, result, cycles, 0);
  // Popped after conversion, since the stack is what keeps the result from being collected while
  // it is read.
  lua_pop(L, 1);
}
