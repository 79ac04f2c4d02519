// tests/xpl/axo/modules/axo_lua_sqlite3_test.cpp — the Lua library "sqlite3" against the sqlite3 tool.
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/modules/axo_lua_test_support.h"

using namespace axotest;

// One prepared statement is bound and stepped three times with no reset in between, so bind has to
// make a finished statement ready again.
TEST(AxoLuaSqlite3, ScriptCreatesAFileTheCommandLineToolReads) {
  qvtest::TempDir dir;
  std::string path = dir.path() + "/made.db";
  AXO_Object lua = NewLua();
  // The path goes in as a Lua global, so it needs no quoting inside the chunk.
  SetGlobal(lua, "path", S(path));
  AXO_Object answer = Execute(lua,
      "local db = assert(sqlite3.open(path))\n"
      "db:exec('create table t (id integer primary key, name text, size real)')\n"
      "local st = db:prepare('insert into t (name, size) values (?, ?)')\n"
      "for i, name in ipairs({'alpha', 'beta', \"it's\"}) do st:bind(name, i * 1.5) st:step() end\n"
      "local last = db:last_insert_rowid()\n"
      "db:exec(\"update t set size = 0 where name = 'beta'\")\n"
      "local changed = db:changes()\n"
      "local names = {} for row in db:nrows('select name from t order by id') do names[#names + 1] = row.name end\n"
      "local count for row in db:rows('select count(*) from t') do count = row[1] end\n"
      "st:close() db:close()\n"
      "return {last, changed, table.concat(names, '|'), count}");
  // The values are the third row's id, the one row changed by the update, the names in id order
  // and the row count.
  EXPECT_EQ(Repr(answer), "[3, 1, \"alpha|beta|it's\", 3]");
  // A separate process reads the file after the script closed it, so the rows must really be on
  // disk. The real column turns the integer 0 into 0.0.
  EXPECT_EQ(qvtest::runOracle("sqlite3 -separator , " + path + " 'select id, name, size from t order by id'"),
            "1,alpha,1.5\n2,beta,0.0\n3,it's,4.5\n");
}

TEST(AxoLuaSqlite3, ErrorsAndMemoryDatabases) {
  AXO_Object lua = NewLua();
  // A failing exec raises an error with the prefix "sqlite3: ", while errmsg gives the bare text.
  std::string message = Str(Execute(lua,
      "local db = sqlite3.open_memory() db:exec('create table a (x)')\n"
      "local ok, e = pcall(db.exec, db, 'insert into nothere values (1)') return e .. '|' .. db:errmsg()"));
  EXPECT_EQ(message, "sqlite3: no such table: nothere|no such table: nothere");
  // A failed open returns nil and a message instead of raising, which is why the first test wraps
  // open in assert.
  EXPECT_EQ(Str(Execute(lua, "local db, e = sqlite3.open('/nonexistent/dir/x.db') return tostring(db) .. ': ' .. e")),
            "nil: unable to open database file");
  // Using a closed database raises a Lua error that pcall can catch.
  EXPECT_NE(Str(Execute(lua, "local db = sqlite3.open_memory() db:close() return select(2, pcall(db.exec, db, 'select 1'))"))
                .find("closed"),
            std::string::npos);
  // A statement outlives its database's close and its last reference safely.
  EXPECT_EQ(Repr(Execute(lua, "local db = sqlite3.open_memory() local st = db:prepare('select 42') db:close() db = nil"
                              " collectgarbage() st:step() return st:get_values()[1]")),
            "42");
}
