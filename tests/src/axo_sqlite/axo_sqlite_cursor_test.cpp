// tests/src/axo_sqlite/axo_sqlite_cursor_test.cpp — what cursors and storeresultset write, read
// back by the sqlite3 shell and by python's sqlite3, and the transaction state they leave.
#include <sqlite3.h>

#include <string>

#include "src/axo_sqlite/axo_sqlite_connection.h"
#include "tests/src/axo_sqlite/axo_sqlite_test_support.h"
#include "tests/xpl/axo/axo_test_support.h"

using namespace axotest;

namespace sqlitetest_cursor {

AXO_Object SqliteColumn(const char* name, const char* type) {
  AXO_Dictionary column;
  column.set("name", S(name));
  column.set("type", S(type));
  return column.getObject();
}

std::string SqliteFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const XPK_Exception& e) {
    return std::string(e.getType()) + ": " + e.describe();
  }
  return "";
}

class AxoSqliteCursor : public sqlitetest::ProgramTest {
 protected:
  void SetUp() override {
    AXO_Object module;
    AXO_Sqlite_Create(module, AXO_Tuple(), AXO_Dictionary());
    db = dir.file("report.db");
    connection = Call(module, "connect", {S(db)});
  }
  bool inTransaction() const {
    return sqlite3_get_autocommit(static_cast<AXO_Sqlite_Connection*>(connection.get())->handle()) == 0;
  }
  qvtest::TempDir dir;
  std::string db;
  AXO_Object connection;
};

}  // namespace sqlitetest_cursor

using namespace sqlitetest_cursor;

// 1.1 The table storeresultset makes, as the sqlite3 shell sees it: names quoted (inner quotes
// doubled), the types as given, every row; the answer is the connection's total change count,
// the earlier insert included (it once counted this call's rows only).
TEST_F(AxoSqliteCursor, StoredResultSetAsTheShellSeesIt) {
  AXO_Object cursor = Call(connection, "cursor");
  Call(cursor, "execute", {S("create table earlier(x)")});
  Call(cursor, "execute", {S("insert into earlier values (1)")});
  AXO_List columns = L({SqliteColumn("path", "TEXT"), SqliteColumn("size \"b\"", "INTEGER"), SqliteColumn("ratio", "REAL")});
  AXO_List rows;
  for (int i = 0; i < 250; ++i) rows.append(L({S("/srv/é/" + std::to_string(i)), I(i), F(i / 4.0)}).getObject());
  AXO_Object stored = Call(connection, "storeresultset", {L({columns.getObject(), rows.getObject()}).getObject(), S("files \"x\"")});
  EXPECT_EQ(stored.toInt(), 251);
  EXPECT_FALSE(inTransaction());
  Call(connection, "close");
  // The shell writes a quoted table name's statement with "IF NOT EXISTS".
  EXPECT_EQ(sqlitetest::Sqlite3Cli(db, ".schema"),
            "CREATE TABLE earlier(x);\n"
            "CREATE TABLE IF NOT EXISTS \"files \"\"x\"\"\" (\"path\" TEXT, \"size \"\"b\"\"\" INTEGER, \"ratio\" REAL);\n");
  EXPECT_EQ(sqlitetest::Sqlite3Cli(db, "select count(*), sum(\"size \"\"b\"\"\"), sum(ratio), max(path) from \"files \"\"x\"\"\""),
            "250|31125|7781.25|/srv/é/99\n");
}

// 1.2 A one-item result set creates the table, then raises IndexError with no transaction open;
// a bad row after "BEGIN;" rolls back and leaves none open either.
TEST_F(AxoSqliteCursor, FailedStoresLeaveNoTransactionOpen) {
  AXO_List columns = L({SqliteColumn("a", "INTEGER")});
  EXPECT_EQ(SqliteFailure([&] { Call(connection, "storeresultset", {L({columns.getObject()}).getObject(), S("one")}); }),
            "IndexError: list index out of range");
  EXPECT_FALSE(inTransaction());
  AXO_List rows = L({L({I(1)}).getObject(), L({I(2), I(3)}).getObject()});
  EXPECT_EQ(SqliteFailure([&] {
              Call(connection, "storeresultset", {L({columns.getObject(), rows.getObject()}).getObject(), S("two")});
            }),
            "RuntimeError: Incorrect number of parameters in list! Expected 1, got 2.");
  EXPECT_FALSE(inTransaction());
  Call(connection, "close");
  EXPECT_EQ(sqlitetest::Sqlite3Cli(db, "select name from sqlite_master order by name; select count(*) from two"),
            "one\ntwo\n0\n");
}

// 1.3 executemany in one transaction into a WAL file: python reads back every value as written.
TEST_F(AxoSqliteCursor, ExecutemanyRowsReadBackByPython) {
  AXO_Object cursor = Call(connection, "cursor");
  Call(cursor, "execute", {S("PRAGMA journal_mode=WAL")});
  Call(cursor, "execute", {S("create table r(i integer, f real, s text, n)")});
  AXO_List rows;
  for (int i = 0; i < 1000; ++i)
    rows.append(T({I(int64_t{1} << 40 | i), F(i + 0.125), S("naïve \"" + std::to_string(i) + "\""), None()}).getObject());
  Call(cursor, "execute", {S("BEGIN;")});
  AXO_Object result = Call(cursor, "executemany", {S("insert into r values (?, ?, ?, ?)"), rows.getObject()});
  Call(cursor, "execute", {S("COMMIT;")});
  EXPECT_EQ(Repr(AXO_Dictionary(AXO_Object(static_cast<AXO_ListType*>(result.get())->itemAt(0))).get("rowcount")), "1000");
  EXPECT_EQ(sqlitetest::Python("import sqlite3\n"
                               "rows = sqlite3.connect('" + db + "').execute('select * from r order by i').fetchall()\n"
                               "ok = all(r == (2**40 | k, k + 0.125, 'naïve \"%d\"' % k, None) for k, r in enumerate(rows))\n"
                               "print(len(rows), ok)"),
            "1000 True\n");
}

// 1.4 "rowcount" is the connection's total change count after each statement (execute and
// executemany alike; -1 for a statement that gives a row), the number Python's sqlite3 answers
// as total_changes for the same statements on its own connection. It was once each call's own
// count.
TEST_F(AxoSqliteCursor, RowcountIsTheConnectionsTotalChanges) {
  AXO_Object cursor = Call(connection, "cursor");
  auto rowcount = [&](const AXO_Object& result, int32_t set) {
    return AXO_Dictionary(AXO_Object(static_cast<AXO_ListType*>(result.get())->itemAt(set))).get("rowcount").toInt();
  };
  auto attribute = [&] {
    AXO_Object value;
    cursor->__getattr__(value, S("rowcount"), 0);
    return value.toInt();
  };
  std::string ours;
  Call(cursor, "execute", {S("create table t(a)")});
  ours += std::to_string(attribute()) + " ";
  AXO_Object two = Call(cursor, "execute", {S("insert into t values (1); insert into t values (2), (3)")});
  ours += std::to_string(rowcount(two, 0)) + " " + std::to_string(rowcount(two, 1)) + " ";
  AXO_Object many = Call(cursor, "executemany", {S("insert into t values (?)"), L({T({I(4)}).getObject(), T({I(5)}).getObject()}).getObject()});
  ours += std::to_string(rowcount(many, 0)) + " ";
  Call(cursor, "execute", {S("update t set a = a + 1 where a > 3")});
  ours += std::to_string(attribute()) + " ";
  AXO_Object select = Call(cursor, "execute", {S("select a from t")});
  ours += std::to_string(rowcount(select, 0));
  const std::string peer = sqlitetest::Python(
      "import sqlite3\n"
      "c = sqlite3.connect(':memory:')\n"
      "out = []\n"
      "for sql in ('create table t(a)', 'insert into t values (1)', 'insert into t values (2), (3)'):\n"
      "    c.execute(sql); out.append(c.total_changes)\n"
      "c.executemany('insert into t values (?)', [(4,), (5,)]); out.append(c.total_changes)\n"
      "c.execute('update t set a = a + 1 where a > 3'); out.append(c.total_changes)\n"
      "print(' '.join(map(str, out)) + ' -1', end='')\n");
  EXPECT_EQ(ours, peer);
  EXPECT_EQ(ours, "0 1 3 5 7 -1");
}
