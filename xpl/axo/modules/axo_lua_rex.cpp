// xpl/axo/modules/axo_lua_rex.cpp — the Lua library "rex": PCRE patterns for Lua code of the bridge.
//
// A compiled pattern is a full userdata with the metatable "pcre_regex_handle" (which is also
// its __index and holds the methods match, exec and gmatch). Patterns pass the preprocessor, so
// the option "N" inverts match and exec; UTF-8 mode is always on; every match runs under the
// match limits of axo_re.h, and a PCRE failure other than "no match" is a Lua error. Locale
// character tables are built under a per-thread locale (plat::ThreadCtypeLocale), never by
// changing the process locale.
#include <lua5.2/lua.hpp>
#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/platform/plat_locale.h"

namespace {
// Registry name of the metatable: AXO_Lua_OpenRex creates it, newPCRE attaches it and
// luaL_checkudata compares against it, so all three must use this one constant.
constexpr const char kHandle[] = "pcre_regex_handle";

// Lives inside the Lua userdata block, zeroed with memset and never constructed, so its members
// must stay plain data. The pointers are owned and released by rexGc. Each run of the pattern
// overwrites the one vector.
struct RexPattern {
  pcre* compiled;
  pcre_extra* study;        //!< pcre_study's block, may be null
  int* vector;              //!< (captures + 1) × 3 integers, malloc'd
  int captures;
  // Null selects PCRE's built-in tables. The compiled pattern keeps this pointer, so the tables
  // must live as long as it does.
  const unsigned char* tables;
  unsigned char inverted;
  // A copy of the study block's fields, which still point into `study`; that block may not be
  // freed before the last match.
  pcre_extra limits;        //!< study data (if any) plus the match limits
};

// Raises a Lua error for any other argument, so callers use the result without a null test.
RexPattern* checkPattern(lua_State* L) { return static_cast<RexPattern*>(luaL_checkudata(L, 1, kHandle)); }

// Also copes with a half-built pattern, since null members are skipped. Clearing the pointers
// makes a second call harmless.
int rexGc(lua_State* L) {
  RexPattern* p = checkPattern(L);
  if (p->compiled != nullptr) pcre_free(p->compiled);
  if (p->study != nullptr) pcre_free_study(p->study);
  if (p->tables != nullptr) pcre_free(const_cast<unsigned char*>(p->tables));
  std::free(p->vector);
  p->compiled = nullptr;
  p->study = nullptr;
  p->tables = nullptr;
  p->vector = nullptr;
  return 0;
}

int rexToString(lua_State* L) {
  lua_pushfstring(L, "%s (%p)", "pcre_regex", lua_touserdata(L, 1));
  return 1;
}

// Arguments are pattern, optional PCRE flags and optional locale name. The userdata exists before
// any PCRE block is made, so an error on the way leaves the blocks to rexGc.
int newPCRE(lua_State* L) {
  size_t length = 0;
  const char* source = luaL_checklstring(L, 1, &length);
  int flags = lua_isnoneornil(L, 2) ? 0 : static_cast<int>(luaL_checknumber(L, 2));
  flags |= PCRE_UTF8;
  const char* localeName = lua_gettop(L) > 2 && !lua_isnil(L, 3) ? luaL_checkstring(L, 3) : nullptr;

  std::string cleaned;
  unsigned char inverted = 0;
  AXO_Lua_Protect(L, AXO_LuaErrorKind::message, [&] {
    AXO_Object out;
    // The pattern ends at its first zero byte, as pcre_compile will read a C string too.
    preprocessPattern(std::string_view(source, std::strlen(source)), out, inverted);
    cleaned = out.cString();
    return 0;
  });

  RexPattern* p = static_cast<RexPattern*>(lua_newuserdata(L, sizeof(RexPattern)));
  // Must come before the metatable is set: from then on the collector may hand this block to
  // rexGc, which would free garbage pointers.
  std::memset(p, 0, sizeof *p);
  luaL_setmetatable(L, kHandle);
  p->inverted = inverted;
  if (localeName != nullptr) {
    plat::ThreadCtypeLocale locale(localeName);
    if (!locale.isActive()) return luaL_error(L, "cannot set locale");
    // Builds from the character classes of the locale in force, hence inside the scope of
    // `locale`.
    p->tables = pcre_maketables();
  }
  const char* error = nullptr;
  int offset = 0;
  p->compiled = pcre_compile(cleaned.c_str(), flags, &error, &offset, p->tables);
  if (p->compiled == nullptr) {
    char buffer[256];
    // PCRE counts from 0 and Lua from 1, so offset 4 is reported as 5. It refers to the
    // preprocessed pattern, not the caller's text.
    std::snprintf(buffer, sizeof buffer, "%s (pattern offset: %d)", error, offset + 1);
    return luaL_error(L, "%s", buffer);
  }
  p->study = pcre_study(p->compiled, 0, &error);
  // A null study block alone only means there was nothing worth storing; the error text tells a
  // real failure.
  if (error != nullptr) return luaL_error(L, "%s", error);
  if (p->study != nullptr) p->limits = *p->study;
  // Has to follow the copy above, which would overwrite the limits.
  AXO_RE_ApplyLimits(p->limits);
  pcre_fullinfo(p->compiled, p->study, PCRE_INFO_CAPTURECOUNT, &p->captures);
  // PCRE returns offset pairs in the first two thirds and uses the last third as workspace. Two
  // captures need 9 integers, 6 of them for the whole match and both groups.
  p->vector = static_cast<int*>(std::malloc(sizeof(int) * 3 * static_cast<size_t>(p->captures + 1)));
  if (p->vector == nullptr) return luaL_error(L, "malloc failed");
  return 1;
}

// Answers a table from name to bit value, to be combined for the flags arguments. NOTBOL, NOTEOL
// and NOTEMPTY are meant for matching, not for newPCRE.
int flagsPCRE(lua_State* L) {
  static const struct {
    const char* name;
    int value;
  } kFlags[] = {{"CASELESS", PCRE_CASELESS},   {"MULTILINE", PCRE_MULTILINE},     {"DOTALL", PCRE_DOTALL},
                {"EXTENDED", PCRE_EXTENDED},   {"ANCHORED", PCRE_ANCHORED},       {"DOLLAR_ENDONLY", PCRE_DOLLAR_ENDONLY},
                {"EXTRA", PCRE_EXTRA},         {"NOTBOL", PCRE_NOTBOL},           {"NOTEOL", PCRE_NOTEOL},
                {"UNGREEDY", PCRE_UNGREEDY},   {"NOTEMPTY", PCRE_NOTEMPTY},       {"UTF8", PCRE_UTF8},
                {"NO_AUTO_CAPTURE", PCRE_NO_AUTO_CAPTURE}, {"NO_UTF8_CHECK", PCRE_NO_UTF8_CHECK}};
  lua_createtable(L, 0, 14);
  for (const auto& f : kFlags) {
    lua_pushnumber(L, f.value);
    lua_setfield(L, -2, f.name);
  }
  return 1;
}

int versionPCRE(lua_State* L) {
  lua_pushstring(L, pcre_version());
  return 1;
}

// Runs pcre_exec: the count, or -1 for no match; any other failure is a Lua error.
int runExec(lua_State* L, RexPattern* p, const char* subject, size_t length, int start, int flags) {
  // Both are null once rexGc has run, which a script can call as a method because the metatable is
  // its own __index.
  if (p->compiled == nullptr || p->vector == nullptr) return luaL_error(L, "pattern was not compiled");
  if (length > static_cast<size_t>(INT32_MAX)) return luaL_error(L, "subject too long");
  int rc = pcre_exec(p->compiled, &p->limits, subject, static_cast<int>(length), start, flags, p->vector,
                     3 * (p->captures + 1));
  if (rc == PCRE_ERROR_NOMATCH) return -1;
  if (rc < 0) return luaL_error(L, "PCRE error %d while matching", rc);
  return rc;
}

// Turns a Lua position into a byte offset from 0; negative positions count from the end. For
// length 5: 1 gives 0, 6 gives 5, -2 gives 3, -9 gives 0, and 7 or more gives 6, which
// matchGeneric takes as no match.
int startOffset(lua_State* L, int index, size_t length) {
  lua_Number position = lua_isnoneornil(L, index) ? 1 : luaL_checknumber(L, index);
  lua_Number len = static_cast<lua_Number>(length);
  if (position > 0) return position - 1 > len ? static_cast<int>(length) + 1 : static_cast<int>(position - 1);
  if (position == 0) return 0;
  lua_Number from = len + position;
  return from < 0 ? 0 : static_cast<int>(from);
}

// Leaves one table on the stack. A group that took no part becomes false, not nil, so the array
// has no holes; an empty group is "".
void pushMatchCaptures(lua_State* L, RexPattern* p, const char* subject) {
  lua_createtable(L, p->captures, 0);
  for (int i = 1; i <= p->captures; ++i) {
    int begin = p->vector[2 * i];
    if (begin >= 0)
      lua_pushlstring(L, subject + begin, static_cast<size_t>(p->vector[2 * i + 1] - begin));
    else
      lua_pushboolean(L, 0);
    lua_rawseti(L, -2, i);
  }
  int names = 0, entrySize = 0;
  unsigned char* table = nullptr;
  pcre_fullinfo(p->compiled, p->study, PCRE_INFO_NAMECOUNT, &names);
  if (names <= 0) return;
  pcre_fullinfo(p->compiled, p->study, PCRE_INFO_NAMEENTRYSIZE, &entrySize);
  pcre_fullinfo(p->compiled, p->study, PCRE_INFO_NAMETABLE, &table);
  for (int n = 0; n < names; ++n, table += entrySize) {
    // Each name entry starts with the group number, high byte first, followed by the
    // zero-terminated name: bytes 1 and 4 mean group 260.
    int group = (table[0] << 8) | table[1];
    if (group < 1 || group > p->captures) continue;
    lua_pushstring(L, reinterpret_cast<const char*>(table + 2));
    // Copies the numbered slot, so the loop over the groups must have run first.
    lua_rawgeti(L, -2, group);
    lua_rawset(L, -3);
  }
}

// Group i takes slots 2i-1 and 2i, as first and last position counted from 1. Offsets 3 and 5
// become 4 and 5; an unset group gives false twice.
void pushExecCaptures(lua_State* L, RexPattern* p) {
  lua_createtable(L, 2 * p->captures, 0);
  for (int i = 1; i <= p->captures; ++i) {
    int begin = p->vector[2 * i];
    if (begin >= 0) {
      lua_pushnumber(L, begin + 1);
      lua_rawseti(L, -2, 2 * i - 1);
      lua_pushnumber(L, p->vector[2 * i + 1]);
      lua_rawseti(L, -2, 2 * i);
    } else {
      lua_pushboolean(L, 0);
      lua_rawseti(L, -2, 2 * i - 1);
      lua_pushboolean(L, 0);
      lua_rawseti(L, -2, 2 * i);
    }
  }
}

// Answers start, end and a capture table, or nothing without a match. An inverted pattern swaps
// the outcomes: a match answers nothing, a miss answers 0, the subject's length and an empty
// table.
int matchGeneric(lua_State* L, bool captureTexts) {
  RexPattern* p = checkPattern(L);
  size_t length = 0;
  const char* subject = luaL_checklstring(L, 2, &length);
  int flags = lua_isnoneornil(L, 4) ? 0 : static_cast<int>(luaL_checknumber(L, 4));
  int start = startOffset(L, 3, length);
  int rc = start > static_cast<int>(length) ? -1 : runExec(L, p, subject, length, start, flags);
  if (p->inverted) {
    if (rc >= 0) return 0;
    lua_pushnumber(L, 0);
    lua_pushnumber(L, static_cast<lua_Number>(std::strlen(subject)));
    lua_newtable(L);
    return 3;
  }
  if (rc < 0) return 0;
  // PCRE's end offset is exclusive, which equals Lua's inclusive last position: "ell" in "hello"
  // has offsets 1 and 4 and answers 2 and 4.
  lua_pushnumber(L, p->vector[0] + 1);
  lua_pushnumber(L, p->vector[1]);
  if (captureTexts)
    pushMatchCaptures(L, p, subject);
  else
    pushExecCaptures(L, p);
  return 3;
}

int rexMatch(lua_State* L) { return matchGeneric(L, true); }
int rexExec(lua_State* L) { return matchGeneric(L, false); }

// Calls the function with each match's text and capture table until it returns a true value, the
// limit is reached (0 or less means none) or matches run out. Answers the number of calls.
int rexGmatch(lua_State* L) {
  RexPattern* p = checkPattern(L);
  size_t length = 0;
  const char* subject = luaL_checklstring(L, 2, &length);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  lua_Number limit = lua_isnoneornil(L, 4) ? 0 : luaL_checknumber(L, 4);
  int flags = lua_isnoneornil(L, 5) ? 0 : static_cast<int>(luaL_checknumber(L, 5));
  int offset = 0;
  int count = 0;
  // An offset equal to the length is still tried, since a pattern may match empty at the end.
  while ((limit <= 0 || count < limit) && offset <= static_cast<int>(length)) {
    // The whole subject is passed with an offset, so lookbehind and anchors see the text before
    // it.
    if (runExec(L, p, subject, length, offset, flags) < 0) break;
    ++count;
    // Copied now because the callback may run the same pattern and overwrite the vector.
    int begin = p->vector[0], end = p->vector[1];
    lua_pushvalue(L, 3);
    lua_pushlstring(L, subject + begin, static_cast<size_t>(end - begin));
    pushMatchCaptures(L, p, subject);
    lua_call(L, 2, 1);
    bool stop = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    if (stop) break;
    // Without this step the same empty match would repeat forever. With x* on "axb" the matches
    // start at offsets 0, 1, 2 and 3, giving a count of 4.
    if (end == begin) {
      // An empty match moves on by one character (all bytes of a UTF-8 sequence).
      if (end >= static_cast<int>(length)) break;
      ++end;
      while (end < static_cast<int>(length) && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) ++end;
    }
    offset = end;
  }
  lua_pushnumber(L, count);
  return 1;
}
}  // namespace

// The metatable stays in the registry after the pop; only the function table is returned.
int AXO_Lua_OpenRex(lua_State* L) {
  luaL_checkversion(L);
  luaL_newmetatable(L, kHandle);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  static const luaL_Reg kMethods[] = {{"exec", rexExec},   {"match", rexMatch},       {"gmatch", rexGmatch},
                                      {"__gc", rexGc},     {"__tostring", rexToString}, {nullptr, nullptr}};
  luaL_setfuncs(L, kMethods, 0);
  lua_pop(L, 1);
  static const luaL_Reg kFunctions[] = {
      {"newPCRE", newPCRE}, {"flagsPCRE", flagsPCRE}, {"versionPCRE", versionPCRE}, {nullptr, nullptr}};
  luaL_newlib(L, kFunctions);
  return 1;
}
