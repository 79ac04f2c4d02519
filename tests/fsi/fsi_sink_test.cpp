// tests/fsi/fsi_sink_test.cpp — the test bed's SQLite callable against the sqlite3 tool and Python.
#include <filesystem>

#include "tests/fsi/fsi_test_support.h"
#include "tools/fsi/fsi_sqlitesink.h"

using namespace fsitest;

namespace {

void fsiSinkCall(const AXO_Object& sink, std::initializer_list<AXO_Object> items) {
  AXO_Tuple args;
  for (const auto& item : items) args.append(item);
  AXO_Object ignored;
  sink->__call__(ignored, args, AXO_Dictionary());
}

AXO_Object fsiSinkRows(std::initializer_list<std::initializer_list<AXO_Object>> rows) {
  AXO_Object list = NewList();
  for (const auto& row : rows) {
    AXO_Tuple t;
    for (const auto& v : row) t.append(v);
    AXO_List_Append(list, t.getObject());
  }
  return list;
}

// 1. The four call forms write what the log says: replaying the log with Python's sqlite3 into
//    a second database gives the same `sqlite3 .dump`. "$cache" and "$ipath__c" are bound values.
TEST(FsiSink, LoggedCallsReplayToTheSameDump) {
  qvtest::TempDir dir;
  const std::string db = dir.file("sink.sqlite");
  auto* sink = new FSI_SqliteSink(db, "largest", 42);
  AXO_Object holder(sink);
  fsiSinkCall(holder, {Str("create table $table (cache, ipath, value, path, name)")});
  fsiSinkCall(holder, {Str("create table ${table}_offsets (cache, entry, first, last)")});
  fsiSinkCall(holder, {Str("set"), Str("ipath"), Int(3)});
  fsiSinkCall(holder, {Str("insert into $table (cache, ipath, value, path, name) values ($cache, $ipath__c, ?, ?, ?)"),
                       fsiSinkRows({{Int(5), Str("\\a"), Str("x.txt")}, {Int(7), Str("\\a\\b"), Str("it's \"q\"")},
                                    {Int(9223372036854775807LL), Str("caf\xc3\xa9"), AXO_Object(AXO_None())}})});
  fsiSinkCall(holder, {Str("insert into ${table}_offsets (cache, entry, first, last) values ($cache, ?, ?, ?)"),
                       fsiSinkRows({{Int(1), Int(1), Int(10)}})});
  fsiSinkCall(holder, {Str(kFsiAboutStatement), Str("{'header': [], 'count': 3}")});
  ASSERT_EQ(sink->log().size(), 5u);  // the "set" call runs no statement

  // Replay: the first two statements are the CREATEs; every line holds its rows in mark order.
  const std::string logPath = dir.file("calls.jsonl");
  {
    FILE* out = std::fopen(logPath.c_str(), "wb");
    for (const auto& line : sink->log()) std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
  const std::string replay = dir.file("replay.sqlite");
  std::string details = "create table details (name, size, date, owner, path, hash, ipath";
  for (int i = 1; i <= kFsiDetailsFieldColumns; ++i) details += ", field" + std::to_string(i);
  details += ")";
  qvtest::runOracle(std::string(QV_PYTHON) + " -c \"import json, sqlite3, sys\n"
                    "db = sqlite3.connect(sys.argv[1])\n"
                    "db.execute('create table about (cache, object)')\n"
                    "db.execute(sys.argv[3])\n"
                    "for line in open(sys.argv[2], encoding='utf-8'):\n"
                    "    call = json.loads(line)\n"
                    "    for row in call['rows']:\n"
                    "        db.execute(call['sql'], row)\n"
                    "db.commit()\n\" '" + replay + "' '" + logPath + "' '" + details + "'");
  const std::string dumpA = qvtest::runOracle(std::string(QV_SQLITE3) + " '" + db + "' .dump");
  const std::string dumpB = qvtest::runOracle(std::string(QV_SQLITE3) + " '" + replay + "' .dump");
  EXPECT_EQ(dumpA, dumpB);
  // The rows the tool shows are the ones sent, with the cache and the ipath variable bound.
  const std::string rows = qvtest::runOracle(std::string(QV_SQLITE3) + " -separator '|' '" + db +
                                             "' 'select cache, ipath, value, path, name from largest order by value'");
  EXPECT_EQ(rows, "42|3|5|\\a|x.txt\n42|3|7|\\a\\b|it's \"q\"\n42|3|9223372036854775807|caf\xc3\xa9|\n");
  EXPECT_EQ(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + db + "' 'select cache, object from about'"),
            "42|{'header': [], 'count': 3}\n");
}

// 2. The result table name is checked before anything is opened; a failing batch leaves no row.
TEST(FsiSink, TableNamesAreIdentifiersAndBatchesAreAllOrNothing) {
  qvtest::TempDir dir;
  for (const char* bad : {"x;drop", "", "1abc", "a b", "t\"", "a-b"}) {
    SCOPED_TRACE(bad);
    XPK_Exception e = Raised([&] { FSI_SqliteSink sink(dir.file("bad.sqlite"), bad, 1); });
    EXPECT_STREQ(e.getType(), "ValueError");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.sqlite")));
  for (const char* good : {"t", "_x", "Largest_2"}) EXPECT_TRUE(FSI_IsIdentifier(good)) << good;

  auto* sink = new FSI_SqliteSink(dir.file("t.sqlite"), "t", 1);
  AXO_Object holder(sink);
  fsiSinkCall(holder, {Str("create table $table (cache, v unique)")});
  // The third row breaks the unique constraint: the whole batch is rolled back.
  XPK_Exception e = Raised([&] {
    fsiSinkCall(holder, {Str("insert into $table values ($cache, ?)"), fsiSinkRows({{Int(1)}, {Int(2)}, {Int(1)}})});
  });
  EXPECT_STREQ(e.getType(), "DatabaseError");
  EXPECT_EQ(qvtest::runOracle(std::string(QV_SQLITE3) + " '" + dir.file("t.sqlite") + "' 'select count(*) from t'"), "0\n");
  // A row with fewer values than marks is refused, not bound with leftovers.
  e = Raised([&] { fsiSinkCall(holder, {Str("insert into $table values ($cache, ?)"), fsiSinkRows({{}})}); });
  EXPECT_STREQ(e.getType(), "DatabaseError");
}

}  // namespace
