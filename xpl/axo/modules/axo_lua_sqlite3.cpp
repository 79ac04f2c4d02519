// xpl/axo/modules/axo_lua_sqlite3.cpp — the Lua library "sqlite3": a small binding over SQLite.
//
//   sqlite3.open(filename)        -> db, or nil and the error text
//   sqlite3.open_memory()         -> db
//   db:exec(sql)                  -> 0; an SQL error is a Lua error
//   db:prepare(sql)               -> stmt (a Lua error when it does not compile)
//   db:rows(sql) / db:nrows(sql)  -> iterators as the statement's, over a new statement
//   db:errmsg() db:changes() db:last_insert_rowid() db:close()
//   stmt:bind(v1, v2, ...)        -> stmt; nil/none, booleans, numbers (integers when whole), strings
//   stmt:step()                   -> true for a row, false when done; errors are Lua errors
//   stmt:get_values()             -> the current row as an array
//   stmt:rows() / stmt:nrows()    -> iterators of rows as arrays / as tables by column name
//   stmt:reset() stmt:close()
// A statement keeps its database alive (its user value); db:close closes lazily
// (sqlite3_close_v2), so statements that are still open stay valid until collected.
#include <lua5.2/lua.hpp>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>

#include "xpl/axo/modules/axo_lua.h"
#include "xpl/platform/plat_dl.h"

namespace {
// Binds SQLite connections and prepared statements to Lua as two userdata classes whose metatables
// hold their methods. The two open functions load the shared library on demand; later calls reach
// it through one table of function pointers, so they need an earlier successful open. SQL goes
// from text to a prepared statement in newStatement, which the iterators of both classes share,
// then through stepRow to pushRow, which turns the current row into a Lua table. A null handle
// marks a closed object, and the close methods double as garbage-collection handlers.
constexpr const char kDatabase[] = "axo_sqlite3_db";
constexpr const char kStatement[] = "axo_sqlite3_stmt";

// libsqlite3 is loaded when a script first opens a database, not with every Lua state (nor at every
// program's start: its relocations are bound eagerly). Only the two opens reach it unloaded.
#define QV_LUA_SQLITE_FUNCTIONS(X) \
  X(bind_double) \
  X(bind_int) \
  X(bind_int64) \
  X(bind_null) \
  X(bind_text) \
  X(changes) \
  X(clear_bindings) \
  X(close_v2) \
  X(column_blob) \
  X(column_bytes) \
  X(column_count) \
  X(column_double) \
  X(column_int64) \
  X(column_name) \
  X(column_type) \
  X(errmsg) \
  X(errstr) \
  X(exec) \
  X(finalize) \
  X(last_insert_rowid) \
  X(open) \
  X(open_v2) \
  X(prepare_v2) \
  X(reset) \
  X(step)

struct SqliteApi {
#define QV_LUA_SQLITE_MEMBER(name) decltype(&::sqlite3_##name) name = nullptr;
  QV_LUA_SQLITE_FUNCTIONS(QV_LUA_SQLITE_MEMBER)
#undef QV_LUA_SQLITE_MEMBER
};

const SqliteApi* sqliteLoad() {
  static SqliteApi api;
  void* library = plat::loadLibrary("libsqlite3.so.0", nullptr);
  if (library == nullptr) return nullptr;
  bool complete = true;
// For the name step this looks up "sqlite3_step" and stores it in api.step. One missing symbol
// leaves complete false, and the whole library then counts as absent, so no caller meets a null
// pointer.
#define QV_LUA_SQLITE_BIND(name) \
  api.name = reinterpret_cast<decltype(api.name)>(plat::findSymbol(library, "sqlite3_" #name, nullptr)); \
  complete = complete && api.name != nullptr;
  QV_LUA_SQLITE_FUNCTIONS(QV_LUA_SQLITE_BIND)
#undef QV_LUA_SQLITE_BIND
  return complete ? &api : nullptr;
}

// The static is initialized by the first call and keeps its result, failure included: after a
// failed load, later opens report the same error without trying again.
const SqliteApi* sqliteApiOrNull() {
  static const SqliteApi* const api = sqliteLoad();
  return api;
}

//! Past an open, the library is there.
const SqliteApi& sqlite() { return *sqliteApiOrNull(); }

constexpr const char kSqliteMissing[] = "sqlite3: libsqlite3.so.0 could not be loaded";

struct Database {
  sqlite3* handle;
};
struct Statement {
  sqlite3_stmt* handle;
  sqlite3* db;
};

Database* checkDatabase(lua_State* L, int index) {
  Database* d = static_cast<Database*>(luaL_checkudata(L, index, kDatabase));
  if (d->handle == nullptr) luaL_error(L, "sqlite3: database is closed");
  return d;
}

Statement* checkStatement(lua_State* L, int index) {
  Statement* s = static_cast<Statement*>(luaL_checkudata(L, index, kStatement));
  if (s->handle == nullptr) luaL_error(L, "sqlite3: statement is closed");
  return s;
}

int raiseSql(lua_State* L, sqlite3* db) { return luaL_error(L, "sqlite3: %s", sqlite().errmsg(db)); }

int pushDatabase(lua_State* L, sqlite3* handle) {
  Database* d = static_cast<Database*>(lua_newuserdata(L, sizeof(Database)));
  d->handle = handle;
  luaL_setmetatable(L, kDatabase);
  return 1;
}

int openFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (sqliteApiOrNull() == nullptr) {
    lua_pushnil(L);
    lua_pushstring(L, kSqliteMissing);
    return 2;
  }
  sqlite3* handle = nullptr;
  int rc = sqlite().open_v2(name, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open can still hand back a connection, which must be closed. Its error text is pushed
  // first, because lua_pushstring copies it and closing frees it; without a connection the result
  // code supplies the text.
  if (rc != SQLITE_OK) {
    lua_pushnil(L);
    lua_pushstring(L, handle != nullptr ? sqlite().errmsg(handle) : sqlite().errstr(rc));
    sqlite().close_v2(handle);
    return 2;
  }
  return pushDatabase(L, handle);
}

int openMemory(lua_State* L) {
  if (sqliteApiOrNull() == nullptr) return luaL_error(L, "%s", kSqliteMissing);
  sqlite3* handle = nullptr;
  if (sqlite().open(":memory:", &handle) != SQLITE_OK) {
    sqlite().close_v2(handle);
    return luaL_error(L, "sqlite3: cannot open a memory database");
  }
  return pushDatabase(L, handle);
}

int dbExec(lua_State* L) {
  Database* d = checkDatabase(L, 1);
  const char* sql = luaL_checkstring(L, 2);
  if (sqlite().exec(d->handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return raiseSql(L, d->handle);
  lua_pushnumber(L, 0);
  return 1;
}

// Leaves the new statement on top of the stack. dbIndex must be absolute, since it is used again
// after the userdata has been pushed.
int newStatement(lua_State* L, int dbIndex, const char* sql) {
  Database* d = checkDatabase(L, dbIndex);
  Statement* s = static_cast<Statement*>(lua_newuserdata(L, sizeof(Statement)));
  // The handle is null before the metatable is set, so if compiling fails and raises, the
  // collector later finds a statement with nothing to finalize.
  s->handle = nullptr;
  s->db = d->handle;
  luaL_setmetatable(L, kStatement);
  lua_pushvalue(L, dbIndex);
  lua_setuservalue(L, -2);
  if (sqlite().prepare_v2(d->handle, sql, -1, &s->handle, nullptr) != SQLITE_OK) return raiseSql(L, d->handle);
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (s->handle == nullptr) return luaL_error(L, "sqlite3: no SQL statement");
  return 1;
}

int dbPrepare(lua_State* L) { return newStatement(L, 1, luaL_checkstring(L, 2)); }

int dbErrmsg(lua_State* L) {
  lua_pushstring(L, sqlite().errmsg(checkDatabase(L, 1)->handle));
  return 1;
}
int dbChanges(lua_State* L) {
  lua_pushnumber(L, sqlite().changes(checkDatabase(L, 1)->handle));
  return 1;
}
int dbLastInsertRowid(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(sqlite().last_insert_rowid(checkDatabase(L, 1)->handle)));
  return 1;
}
// Uses luaL_checkudata instead of checkDatabase, so closing twice, or collecting after an explicit
// close, finds a null handle and does nothing.
int dbClose(lua_State* L) {
  Database* d = static_cast<Database*>(luaL_checkudata(L, 1, kDatabase));
  if (d->handle != nullptr) sqlite().close_v2(d->handle);
  d->handle = nullptr;
  return 0;
}

int stmtBind(lua_State* L) {
  Statement* s = checkStatement(L, 1);
  int count = lua_gettop(L) - 1;
  // SQLite refuses to bind while a statement is being stepped, hence the reset first. Reset keeps
  // old bindings, so they are cleared apart; parameters without a new value are then NULL.
  sqlite().reset(s->handle);
  sqlite().clear_bindings(s->handle);
  // Parameter i sits at stack index i + 1, after the statement: bind(7, "x") gives 7 to parameter
  // 1 from index 2.
  for (int i = 1; i <= count; ++i) {
    int index = i + 1, rc;
    switch (lua_type(L, index)) {
      case LUA_TNIL: rc = sqlite().bind_null(s->handle, i); break;
      case LUA_TBOOLEAN: rc = sqlite().bind_int(s->handle, i, lua_toboolean(L, index)); break;
      case LUA_TNUMBER: {
        lua_Number x = lua_tonumber(L, index);
        // 3.0 is bound as the integer 3 and 2.5 as a double. The bound stays just under 2^63,
        // about 9.22e18, so the cast cannot overflow; infinity fails it and NaN fails the
        // equality.
        if (std::trunc(x) == x && std::fabs(x) < 9.2e18)
          rc = sqlite().bind_int64(s->handle, i, static_cast<sqlite3_int64>(x));
        else
          rc = sqlite().bind_double(s->handle, i, x);
        break;
      }
      case LUA_TSTRING: {
        size_t n = 0;
        const char* text = lua_tolstring(L, index, &n);
        // SQLITE_TRANSIENT makes SQLite copy the text, which Lua may collect once the arguments
        // leave the stack.
        rc = sqlite().bind_text(s->handle, i, text, static_cast<int>(n), SQLITE_TRANSIENT);
        break;
      }
      default: return luaL_argerror(L, index, "cannot bind this value");
    }
    if (rc != SQLITE_OK) return raiseSql(L, s->db);
  }
  lua_settop(L, 1);
  return 1;
}

// SQLITE_ROW: true; SQLITE_DONE: false; anything else: a Lua error.
bool stepRow(lua_State* L, Statement* s) {
  int rc = sqlite().step(s->handle);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite().reset(s->handle);
  raiseSql(L, s->db);
  return false;
}

int stmtStep(lua_State* L) {
  lua_pushboolean(L, stepRow(L, checkStatement(L, 1)));
  return 1;
}

void pushColumn(lua_State* L, sqlite3_stmt* st, int column) {
  switch (sqlite().column_type(st, column)) {
    case SQLITE_INTEGER: lua_pushnumber(L, static_cast<lua_Number>(sqlite().column_int64(st, column))); break;
    case SQLITE_FLOAT: lua_pushnumber(L, sqlite().column_double(st, column)); break;
    case SQLITE_NULL: lua_pushnil(L); break;
    default:
      lua_pushlstring(L, static_cast<const char*>(sqlite().column_blob(st, column)),
                      static_cast<size_t>(sqlite().column_bytes(st, column)));
  }
}

// A NULL column is stored as nil, so it leaves no entry: the row 1, NULL, 3 of columns a, b, c
// gives {a=1, c=3} by name, and slots 1 and 3 as an array. Among columns that share a name, the
// last one decides.
void pushRow(lua_State* L, sqlite3_stmt* st, bool named) {
  int columns = sqlite().column_count(st);
  lua_createtable(L, named ? 0 : columns, named ? columns : 0);
  for (int c = 0; c < columns; ++c) {
    pushColumn(L, st, c);
    if (named)
      lua_setfield(L, -2, sqlite().column_name(st, c));
    else
      lua_rawseti(L, -2, c + 1);
  }
}

int stmtValues(lua_State* L) {
  pushRow(L, checkStatement(L, 1)->handle, false);
  return 1;
}

int rowIterator(lua_State* L) {
  Statement* s = checkStatement(L, lua_upvalueindex(1));
  bool named = lua_toboolean(L, lua_upvalueindex(2)) != 0;
  // Returning no values ends a for loop. The reset lets the same statement be iterated again from
  // its first row.
  if (!stepRow(L, s)) {
    sqlite().reset(s->handle);
    return 0;
  }
  pushRow(L, s->handle, named);
  return 1;
}

// The closure holds the statement as upvalue 1, which keeps it from being collected during the
// loop; after db:rows nothing else refers to it. Reset rewinds the rows but keeps the bindings.
int iterate(lua_State* L, int stmtIndex, bool named) {
  sqlite().reset(checkStatement(L, stmtIndex)->handle);
  lua_pushvalue(L, stmtIndex);
  lua_pushboolean(L, named);
  lua_pushcclosure(L, rowIterator, 2);
  return 1;
}

int stmtRows(lua_State* L) { return iterate(L, 1, false); }
int stmtNrows(lua_State* L) { return iterate(L, 1, true); }
int dbRows(lua_State* L) {
  newStatement(L, 1, luaL_checkstring(L, 2));
  return iterate(L, lua_gettop(L), false);
}
int dbNrows(lua_State* L) {
  newStatement(L, 1, luaL_checkstring(L, 2));
  return iterate(L, lua_gettop(L), true);
}

int stmtReset(lua_State* L) {
  sqlite().reset(checkStatement(L, 1)->handle);
  return 0;
}
// Finalizing the last statement of a connection already closed by db:close lets SQLite free that
// connection.
int stmtClose(lua_State* L) {
  Statement* s = static_cast<Statement*>(luaL_checkudata(L, 1, kStatement));
  if (s->handle != nullptr) sqlite().finalize(s->handle);
  s->handle = nullptr;
  return 0;
}

// The metatable is its own __index, so db:exec finds the method in it. __gc must be present before
// objects get the metatable, because Lua 5.2 marks an object for finalization in lua_setmetatable.
void newClass(lua_State* L, const char* name, const luaL_Reg* methods, lua_CFunction gc) {
  luaL_newmetatable(L, name);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_setfuncs(L, methods, 0);
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
}
}  // namespace

int AXO_Lua_OpenSqlite3(lua_State* L) {
  static const luaL_Reg kDbMethods[] = {{"exec", dbExec},       {"prepare", dbPrepare}, {"rows", dbRows},
                                        {"nrows", dbNrows},     {"errmsg", dbErrmsg},   {"changes", dbChanges},
                                        {"last_insert_rowid", dbLastInsertRowid}, {"close", dbClose},
                                        {nullptr, nullptr}};
  static const luaL_Reg kStmtMethods[] = {{"bind", stmtBind},   {"step", stmtStep},     {"get_values", stmtValues},
                                          {"rows", stmtRows},   {"nrows", stmtNrows},   {"reset", stmtReset},
                                          {"close", stmtClose}, {nullptr, nullptr}};
  newClass(L, kDatabase, kDbMethods, dbClose);
  newClass(L, kStatement, kStmtMethods, stmtClose);
  static const luaL_Reg kFunctions[] = {{"open", openFile}, {"open_memory", openMemory}, {nullptr, nullptr}};
  luaL_newlib(L, kFunctions);
  return 1;
}
