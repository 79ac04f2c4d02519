// tests/src/axo_sqlite/axo_sqlite_connection_test.cpp — connections against real peers: a Python
// process holding the database's lock (busy waits, a process stop), the logger's "dev" records of
// the sandbox, exceptions raised inside collations, damaged files, SQLite's length limit.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/axo_sqlite/axo_sqlite_connection.h"
#include "tests/src/axo_sqlite/axo_sqlite_test_support.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/epa/epa_threadmanager.h"

using namespace axotest;

// Fixtures and helpers live outside an anonymous namespace: gtest's test classes derive from them.
namespace sqlitetest_connection {

// ---- Peers and helpers ----------------------------------------------------------------------------

//! A python3 process that takes BEGIN EXCLUSIVE on a database and holds it until `holdSeconds`
//! pass or release() closes its standard input.
class SqlitePythonHolder {
 public:
  SqlitePythonHolder(const std::string& db, double holdSeconds) : m_marker(db + ".locked") {
    std::filesystem::remove(m_marker);
    const std::string program =
        "import select, sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "open(sys.argv[2], 'w').close()\n"
        "select.select([sys.stdin], [], [], float(sys.argv[3]))\n"
        "c.execute('COMMIT')\n";
    std::string command = "/usr/bin/python3 -c " + sqlitetest::ShellQuote(program) + " " + sqlitetest::ShellQuote(db) + " " +
                          sqlitetest::ShellQuote(m_marker) + " " + std::to_string(holdSeconds);
    m_pipe = popen(command.c_str(), "w");
    if (m_pipe == nullptr) throw std::runtime_error("cannot start python3");
    for (int i = 0; i < 1000 && !std::filesystem::exists(m_marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(m_marker)) throw std::runtime_error("python3 did not take the lock");
  }
  ~SqlitePythonHolder() { release(); }
  //! Lets go of the lock and waits for the process to end.
  void release() {
    if (m_pipe != nullptr) pclose(m_pipe);
    m_pipe = nullptr;
  }

 private:
  std::string m_marker;
  FILE* m_pipe = nullptr;
};

AXO_Object SqliteModule() {
  AXO_Object module;
  AXO_Sqlite_Create(module, AXO_Tuple(), AXO_Dictionary());
  return module;
}

AXO_Object SqliteKeywords(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Dictionary keywords;
  for (const auto& [name, value] : items) keywords.set(name, value);
  return keywords.getObject();
}

//! The message of what `body` raised ("" when nothing was raised).
std::string SqliteRaised(const std::function<void()>& body) {
  try {
    body();
  } catch (const XPK_Exception& e) {
    return e.describe();
  }
  return "";
}

void SqliteCreateTable(const std::string& db) {
  AXO_Object cursor = Call(Call(SqliteModule(), "connect", {S(db)}), "cursor");
  Call(cursor, "execute", {S("create table t(x)")});
}

// One wait recorder for the injected busy wait.
std::mutex g_sqliteWaitLock;
std::vector<int64_t> g_sqliteWaits;
AXO_Object g_sqliteWaitModule;     // when set, its busytimeout drops to 0 at the third wait
bool g_sqliteWaitForReal = false;  // spend the wait instead of returning at once

bool SqliteRecordingWait(int64_t waitMs, int attempt) {
  {
    std::lock_guard<std::mutex> guard(g_sqliteWaitLock);
    g_sqliteWaits.push_back(waitMs);
  }
  if (attempt == 2 && !g_sqliteWaitModule.isEmpty()) g_sqliteWaitModule->__setattr__(S("busytimeout"), I(0));
  return g_sqliteWaitForReal ? AXO_Sqlite_WaitBusy(waitMs, attempt) : true;
}

std::vector<int64_t> SqliteTakeWaits() {
  std::lock_guard<std::mutex> guard(g_sqliteWaitLock);
  std::vector<int64_t> waits;
  waits.swap(g_sqliteWaits);
  return waits;
}

class AxoSqliteConnection : public sqlitetest::ProgramTest {
 protected:
  void SetUp() override {
    SqliteTakeWaits();
    g_sqliteWaitModule.reset();
    g_sqliteWaitForReal = false;
  }
  void TearDown() override {
    sqlitetest::ProgramTest::TearDown();
    g_sqliteWaitModule.reset();
  }
  qvtest::TempDir dir;
};

}  // namespace sqlitetest_connection

using namespace sqlitetest_connection;

// ---- 1. Busy waits ------------------------------------------------------------------------------

// 1.1 While python holds the lock: the poll time caps the waits and the time-out ends them; a
// busytimeout changed during a wait is seen at the next one; once python lets go the insert runs.
TEST_F(AxoSqliteConnection, BusyWaitsBackOffUntilTheHolderLetsGo) {
  const std::string db = dir.file("busy.db");
  SqliteCreateTable(db);
  SqlitePythonHolder holder(db, 1.0);
  AXO_Sqlite_SetBusyWait(SqliteRecordingWait);

  struct Case {
    int64_t pollMs, timeoutMs;
    bool dropTimeout;
    std::vector<int64_t> waits;
  } cases[] = {
      // Spent before attempt n: 50 + 100 (n - 1); attempt 11 has spent 1050 > 1000.
      {100, 1000, false, {50, 50, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
      {5000, 900000, true, {50, 50, 100}},
      {30, 200, false, {50, 30, 30, 30, 30, 30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollMs);
    AXO_Object module = SqliteModule();
    module->__setattr__(S("busypolltime"), I(c.pollMs));
    module->__setattr__(S("busytimeout"), I(c.timeoutMs));
    g_sqliteWaitModule = c.dropTimeout ? module : AXO_Object();
    AXO_Object cursor = Call(Call(module, "connect", {S(db)}), "cursor");
    EXPECT_EQ(SqliteRaised([&] { Call(cursor, "execute", {S("insert into t values (1)")}); }),
              "Could not execute query. Database is busy!");
    EXPECT_EQ(SqliteTakeWaits(), c.waits);
  }

  // The defaults, waited for real: 50, 50, 100, 150, ... until the holder commits.
  g_sqliteWaitModule.reset();
  g_sqliteWaitForReal = true;
  AXO_Object cursor = Call(Call(SqliteModule(), "connect", {S(db)}), "cursor");
  Call(cursor, "execute", {S("insert into t values (2)")});
  std::vector<int64_t> waits = SqliteTakeWaits();
  ASSERT_GE(waits.size(), 4u);
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], i == 0 ? 50 : std::min<int64_t>(50 * i, 5000)) << i;
  holder.release();
  EXPECT_EQ(sqlitetest::Python("import sqlite3; print(sqlite3.connect('" + db + "').execute('select * from t').fetchall())"),
            "[(2,)]\n");
}

// 1.2 The arithmetic behind the waits, with the poll time of the defaults and a small one.
TEST(AxoSqliteBusyArithmetic, WaitsAndSpentTime) {
  const int64_t defaults[] = {50, 50, 100, 150, 200};
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(AXO_Sqlite_BusyWaitMs(attempt, 5000), defaults[attempt]);
  EXPECT_EQ(AXO_Sqlite_BusyWaitMs(1000, 5000), 5000);
  int64_t spent = 0;
  for (int attempt = 1; attempt < 400; ++attempt) {
    spent += AXO_Sqlite_BusyWaitMs(attempt, 5000);
    ASSERT_EQ(AXO_Sqlite_BusySpentMs(attempt, 5000), spent) << attempt;
  }
  EXPECT_EQ(AXO_Sqlite_BusySpentMs(3, 120), 50 + 100 + 120);
  EXPECT_EQ(AXO_Sqlite_BusySpentMs(0, 5000), 0);
  // With the defaults the handler gives up after about 15 minutes.
  int attempt = 1;
  while (AXO_Sqlite_BusySpentMs(attempt, 5000) <= 900000) ++attempt;
  EXPECT_NEAR(AXO_Sqlite_BusySpentMs(attempt - 1, 5000), 900000, 5000);
}

// ---- 2. A process stop ends a long wait --------------------------------------------------------

namespace {
struct SqliteStopRun {
  std::string db;
  std::atomic<bool> waiting{false};
  std::string message;
  std::chrono::steady_clock::time_point raisedAt;
};
SqliteStopRun* g_sqliteStopRun = nullptr;

bool SqliteLongWait(int64_t, int attempt) {
  g_sqliteStopRun->waiting = true;
  return AXO_Sqlite_WaitBusy(30000, attempt);
}

void SqliteStopWork(EPA_ThreadPassportImpl*, void* argument) {
  auto* run = static_cast<SqliteStopRun*>(argument);
  run->message = SqliteRaised([&] {
    AXO_Object cursor = Call(Call(SqliteModule(), "connect", {S(run->db)}), "cursor");
    Call(cursor, "execute", {S("insert into t values (1)")});
  });
  run->raisedAt = std::chrono::steady_clock::now();
}

void SqliteStopThread(EPA_ThreadPassportImpl* passport) {
  EPA_RunManagedThread(passport, "sqlite_busy_%i", SqliteStopWork, passport->startArgument());
}
}  // namespace

// 2.1 A wait of 30 s on a managed thread: the stop releases it at once and the statement fails
// with the busy error.
TEST(AxoSqliteStop, AStopEndsALongBusyWait) {
  qvtest::TempDir dir;
  SqliteStopRun run;
  run.db = dir.file("stop.db");
  SqliteCreateTable(run.db);
  SqlitePythonHolder holder(run.db, 60);
  sqlitetest::StartProgram();
  g_sqliteStopRun = &run;
  AXO_Sqlite_SetBusyWait(SqliteLongWait);
  EPA_ThreadManager::startThread(SqliteStopThread, &run);
  for (int i = 0; i < 500 && !run.waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(run.waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the semaphore wait
  auto stopAt = std::chrono::steady_clock::now();
  sqlitetest::StopProgram();
  AXO_Sqlite_SetBusyWait(nullptr);
  EPA_LifeCycle_Testing_Reset();
  EXPECT_EQ(run.message, "Could not execute query. Database is busy!");
  // The wait was 30 s: a second is a wake under any load (a loaded sanitizer run took over 100 ms).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(run.raisedAt - stopAt).count(), 1000);
}

// ---- 3. Sandbox records -------------------------------------------------------------------------

namespace {
std::vector<AXO_Object> g_sqliteLogJobs;
bool SqliteLogPost(const char*, const AXO_Object& job) {
  g_sqliteLogJobs.push_back(job);
  return true;
}
}  // namespace

// 3.1 Each refusal writes "Denying operation: %i" with its action code under "dev" at level 10;
// statements run without the sandbox write nothing.
TEST_F(AxoSqliteConnection, SandboxRefusalsAreLoggedUnderDev) {
  AXO_Logger_SetQueuePost(SqliteLogPost);
  AXO_Logger::pulse();
  g_sqliteLogJobs.clear();
  AXO_Object cursor = Call(Call(SqliteModule(), "connect", {S(dir.file("sandbox.db"))}), "cursor");
  AXO_Dictionary sandbox(SqliteKeywords({{"sandbox", I(1)}}));
  EXPECT_EQ(SqliteRaised([&] { Call(cursor, "execute", {S("PRAGMA user_version")}, sandbox); }),
            "Error during prepare: not authorized");
  EXPECT_EQ(SqliteRaised([&] { Call(cursor, "execute", {S("ATTACH ':memory:' AS m")}, sandbox); }),
            "Error during prepare: not authorized");
  Call(cursor, "execute", {S("PRAGMA user_version")});
  AXO_Logger::pulse();
  AXO_Logger_SetQueuePost(nullptr);
  std::vector<std::string> records;
  for (const AXO_Object& job : g_sqliteLogJobs) {
    AXO_Object events = AXO_Dictionary(job).get("logevents");
    for (int32_t i = 0; i < AXO_List_Size(events); ++i) {
      AXO_Object record;
      AXO_List_GetItem(events, i, record);
      AXO_Dictionary fields(record);
      records.push_back(Str(fields.get("name")) + " " + Str(fields.get("levelno")) + " " + Str(fields.get("msg")) + " " +
                        Repr(fields.get("args")));
    }
  }
  EXPECT_EQ(records, (std::vector<std::string>{"dev 10 Denying operation: %i (19)", "dev 10 Denying operation: %i (24)"}));
}

// ---- 4. Exceptions inside collations ------------------------------------------------------------

// 4.1 On a thread with a passport (its "tls"): `closure` without "sql_collate" raises the lookup's
// KeyError, a failing comparison raises the script's own class; either way the statement is
// released, so another connection writes at once (a time-out of 0 would fail it at the first
// busy wait).
TEST_F(AxoSqliteConnection, ClosureExceptionsReachTheScriptAndReleaseTheLock) {
  QV_REQUIRE_SERVER();
  const std::string db = dir.file("closure.db");
  AXO_Sqlite_SetBusyWait(SqliteRecordingWait);
  const std::string script = sqlitetest::Expand(
      "import axo.sqlite\n"
      "s = axo.sqlite.create()\n"
      "s.busytimeout = 0\n"
      "c = s.connect('$DB').cursor()\n"
      "c.execute('create table t(x)')\n"
      "c.executemany('insert into t values (?)', [['b'], ['a'], ['c']])\n"
      "other = s.connect('$DB').cursor()\n"
      "try:\n"
      "    c.fetchall('select x from t order by x collate closure')\n"
      "except KeyError, e:\n"
      "    print 'KeyError', e.strings['key']\n"
      "other.execute('insert into t values (?)', 'd')\n"
      "def fails(a, b):\n"
      "    raise OrderError, 'cannot order'\n"
      "tls['sql_collate'] = fails\n"
      "try:\n"
      "    c.fetchall('select x from t order by x collate closure')\n"
      "except OrderError, e:\n"
      "    print 'OrderError', e\n"
      "other.execute('insert into t values (?)', 'e')\n"
      "def backwards(a, b):\n"
      "    if a < b:\n"
      "        return 1\n"
      "    if a > b:\n"
      "        return -1\n"
      "    return 0\n"
      "tls['sql_collate'] = backwards\n"
      "print c.fetchall('select x from t order by x collate closure')\n",
      {{"$DB", db}});
  AXO_ScriptOutcome outcome;
  std::thread worker([&] {
    EPA_ThreadPassportImpl passport(nullptr, 5);
    XPK_ThreadGlobal record(false, &passport);
    outcome = sqlitetest::RunScript(script);
  });
  worker.join();
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  EXPECT_EQ(sqlitetest::UnixLines(outcome.output),
            "KeyError sql_collate\nOrderError cannot order\n[(\"e\"), (\"d\"), (\"c\"), (\"b\"), (\"a\")]\n");
  EXPECT_TRUE(SqliteTakeWaits().empty());
}

// ---- 5. Damaged files and limits ----------------------------------------------------------------

// 5.1 A file that is not a database and a truncated one: RuntimeError with SQLite's message, and
// no lock stays behind.
TEST_F(AxoSqliteConnection, DamagedFilesRaiseSqlitesMessage) {
  const std::string junk = dir.file("junk.db");
  {
    std::ofstream out(junk, std::ios::binary);
    for (int i = 0; i < 200; ++i) out << "this is not an SQLite database; ";
  }
  const std::string cut = dir.file("cut.db");
  AXO_Object module = SqliteModule();
  {
    AXO_Object cursor = Call(Call(module, "connect", {S(cut)}), "cursor");
    Call(cursor, "execute", {S("create table t(x)")});
    AXO_List rows;
    for (int i = 0; i < 2000; ++i) rows.append(L({S(std::string(200, 'x'))}).getObject());
    Call(cursor, "execute", {S("BEGIN;")});
    Call(cursor, "executemany", {S("insert into t values (?)"), rows.getObject()});
    Call(cursor, "execute", {S("COMMIT;")});
  }
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);

  AXO_Object junkCursor = Call(Call(module, "connect", {S(junk)}), "cursor");
  EXPECT_EQ(SqliteRaised([&] { Call(junkCursor, "execute", {S("select * from sqlite_master")}); }),
            "Error during prepare: file is not a database");
  AXO_Object cutCursor = Call(Call(module, "connect", {S(cut)}), "cursor");
  std::string message = SqliteRaised([&] { Call(cutCursor, "fetchall", {S("select count(*), max(length(x)) from t")}); });
  EXPECT_NE(message.find("database disk image is malformed"), std::string::npos) << message;
  // SQLite's locks are POSIX locks on the bytes from 0x40000000: python can take them all only
  // when no connection of this process holds one.
  EXPECT_EQ(sqlitetest::Python("import fcntl, os\n"
                               "for name in ['" + junk + "', '" + cut + "']:\n"
                               "    fd = os.open(name, os.O_RDWR)\n"
                               "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 512, 0x40000000, 0)\n"
                               "print('free')"),
            "free\n");
}

// 5.2 Text longer than the handle's length limit, bound or answered by a script function.
TEST_F(AxoSqliteConnection, OverLongTextIsSqlitesTooBigError) {
  AXO_Object connection = Call(SqliteModule(), "connect", {S(dir.file("long.db"))});
  sqlite3_limit(static_cast<AXO_Sqlite_Connection*>(connection.get())->handle(), SQLITE_LIMIT_LENGTH, 100);
  AXO_Object cursor = Call(connection, "cursor");
  const std::string longText(200, 'x');
  EXPECT_EQ(SqliteRaised([&] { Call(cursor, "execute", {S("select ?"), S(longText)}); }),
            "Failed to bind parameter: string or blob too big");
  Call(cursor, "execute", {S("select ?"), S(std::string(100, 'y'))});
  EXPECT_EQ(Repr(Call(cursor, "fetchall")), "[('" + std::string(100, 'y') + "')]");
}

// 5.3 The module reports the library it runs on, the one python's sqlite3 uses too.
TEST_F(AxoSqliteConnection, LibversionIsTheLibraryInUse) {
  AXO_Object module = SqliteModule();
  AXO_Object version;
  module->__getattr__(version, S("libversion"), 0);
  EXPECT_EQ(Str(version), sqlite3_libversion());
  EXPECT_EQ(sqlitetest::Python("import sqlite3; print(sqlite3.sqlite_version)"), Str(version) + "\n");
}
