// bench/src/axo_sqlite/axo_sqlite_bench.cpp — "axo.sqlite" beside python's sqlite3, in one run.
//
//   axo_sqlite_bench [rows]     (default 1000000)
//
// 1. rows × 8 columns by executemany in one transaction into a WAL file, and the same rows by
//    storeresultset; python's executemany of the same rows into a WAL file of its own.
// 2. SELECT count(*) ... WHERE x REGEXP ? over the rows' paths: our regexp (PCRE, caseless)
//    beside python's create_function("regexp") over re.search with re.IGNORECASE.
// Building the rows is not timed on either side. Every run checks its row count and match count
// against the others, so a fast wrong answer fails.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "src/axo_sqlite/axo_sqlite.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Matches paths with a directory named archive or tmp and the ending .bak or .tmp. The text is
// also passed to Python inside single quotes on a shell command line, so it must not contain a
// single quote.
constexpr const char kBenchPattern[] = "/(archive|tmp)/.*\\.(bak|tmp)$";

// The row generator, written the same way in the python half below.
const char* const kBenchDirs[] = {"srv", "data", "home", "projects", "alpha", "beta", "archive", "tmp", "users", "docs"};
// The sizes of both tables are repeated as % 10 and % 6 in benchPath, and their contents in the
// Python script. A change to one has to be made in all of them, or the match counts part.
const char* const kBenchExt[] = {".pdf", ".docx", ".tmp", ".log", ".jpg", ".bak"};

// Builds a path of two to six directories that depends on i alone, so both halves get the same
// rows. For i = 2 it is "/alpha/tmp/srv/projects/file2.tmp", which the pattern matches; for i = 5
// it is "/beta/users/file5.bak", which has the ending but not the directory.
std::string benchPath(int64_t i) {
  std::string p;
  for (int d = 0; d < 2 + static_cast<int>(i % 5); ++d) {
    p += '/';
    p += kBenchDirs[(i * 7 + d * 3) % 10];
  }
  return p + "/file" + std::to_string(i) + kBenchExt[(i * 13) % 6];
}

// Runs as the argument of python3 -c inside single quotes, so the script may only use double
// quotes. isolation_level=None keeps the sqlite3 module from opening transactions itself, which
// leaves BEGIN and COMMIT in charge. SQLite turns "path regexp ?" into regexp(pattern, path),
// hence the parameter order (p, s). The final print must keep its six fields in the order benchRun
// scans them.
const char* const kBenchPython = R"PY(
import re, sqlite3, sys, time
n, db, pattern = int(sys.argv[1]), sys.argv[2], sys.argv[3]
dirs = ["srv", "data", "home", "projects", "alpha", "beta", "archive", "tmp", "users", "docs"]
ext = [".pdf", ".docx", ".tmp", ".log", ".jpg", ".bak"]
def path(i):
    return "".join("/" + dirs[(i * 7 + d * 3) % 10] for d in range(2 + i % 5)) + "/file%d" % i + ext[(i * 13) % 6]
rows = [(i, i * 4096, i / 3.0, path(i), "S-1-5-21-%d" % (i % 977), i % 7, i * 0.25, "note %d" % (i % 100)) for i in range(n)]
c = sqlite3.connect(db, isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("create table f(id integer, size integer, ratio real, path text, owner text, kind integer, weight real, note text)")
t = time.perf_counter()
c.execute("BEGIN")
c.executemany("insert into f values (?, ?, ?, ?, ?, ?, ?, ?)", rows)
c.execute("COMMIT")
insert = time.perf_counter() - t
def regexp(p, s):
    return 1 if re.search(p, s, re.IGNORECASE) else 0
c.create_function("regexp", 2, regexp)
t = time.perf_counter()
matched = c.execute("select count(*) from f where path regexp ?", (pattern,)).fetchone()[0]
search = time.perf_counter() - t
count = c.execute("select count(*) from f").fetchone()[0]
print(insert, search, count, matched, sqlite3.sqlite_version, sys.version.split()[0])
)PY";

double benchSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Looks the method up by name and calls it with positional arguments and an empty keyword
// dictionary, as a script call would. The lookup falls within the timed spans, but happens once
// per call and not per row.
AXO_Object benchCall(const AXO_Object& target, const char* name, std::initializer_list<AXO_Object> args) {
  AXO_Object method, result;
  target->__getattr__(method, AXO_String_New(name), 0);
  AXO_Tuple tuple;
  for (const AXO_Object& a : args) tuple.append(a);
  method->__call__(result, tuple, AXO_Dictionary());
  return result;
}

AXO_Object benchInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
AXO_Object benchFloat(double v) {
  AXO_Object o;
  AXO_Float_Set(o, v);
  return o;
}

// Runs a query and answers the first column of its first row as an integer. An empty param means
// the statement has no placeholder; otherwise the value is passed as it is, not wrapped in a
// tuple. The query must yield a row, which count(*) does even on an empty table.
int64_t benchCount(const AXO_Object& cursor, const char* sql, const AXO_Object& param = AXO_Object()) {
  AXO_Object method, result;
  cursor->__getattr__(method, AXO_String_New("execute"), 0);
  AXO_Tuple args;
  args.append(AXO_String_New(sql));
  if (!param.isEmpty()) args.append(param);
  method->__call__(result, args, AXO_Dictionary());
  AXO_Object row = benchCall(cursor, "fetchone", {});
  return AXO_Object(static_cast<AXO_TupleType*>(row.get())->itemAt(0)).toInt();
}

// Runs both halves and answers the exit status: 0 if all counts agree, 1 if they differ or Python
// gave no figures. The folder must already exist, since both databases are created in it.
int benchRun(int64_t rowCount, const std::string& folder) {
  // Rows as a script builds them: a list of 8-item tuples.
  AXO_List rows;
  // These values repeat the formulas of the rows list in the Python script, column by column. With
  // i = 1000 the owner ends in 23 (1000 % 977), the kind is 6 and the note is "note 0".
  for (int64_t i = 0; i < rowCount; ++i) {
    AXO_Tuple row;
    row.append(benchInt(i));
    row.append(benchInt(i * 4096));
    row.append(benchFloat(static_cast<double>(i) / 3.0));
    row.append(AXO_String_New(benchPath(i)));
    row.append(AXO_String_New("S-1-5-21-" + std::to_string(i % 977)));
    row.append(benchInt(i % 7));
    row.append(benchFloat(static_cast<double>(i) * 0.25));
    row.append(AXO_String_New("note " + std::to_string(i % 100)));
    rows.append(row.getObject());
  }
  AXO_Object module;
  AXO_Sqlite_Create(module, AXO_Tuple(), AXO_Dictionary());
  const std::string ours = folder + "/ours.db";
  AXO_Object connection = benchCall(module, "connect", {AXO_String_New(ours)});
  AXO_Object cursor = benchCall(connection, "cursor", {});
  benchCall(cursor, "execute", {AXO_String_New("PRAGMA journal_mode=WAL")});
  benchCall(cursor, "execute",
            {AXO_String_New("create table f(id integer, size integer, ratio real, path text, owner text, kind integer, "
                            "weight real, note text)")});
  auto start = std::chrono::steady_clock::now();
  // The transaction is opened and closed by hand inside the timed span, as in the Python script,
  // so both figures include the cost of the commit.
  benchCall(cursor, "execute", {AXO_String_New("BEGIN;")});
  benchCall(cursor, "executemany", {AXO_String_New("insert into f values (?, ?, ?, ?, ?, ?, ?, ?)"), rows.getObject()});
  benchCall(cursor, "execute", {AXO_String_New("COMMIT;")});
  double executemany = benchSeconds(start);

  // storeresultset: the same rows behind a column list.
  static const char* const kColumns[][2] = {{"id", "integer"}, {"size", "integer"}, {"ratio", "real"},   {"path", "text"},
                                            {"owner", "text"}, {"kind", "integer"},  {"weight", "real"}, {"note", "text"}};
  AXO_List columns;
  for (const auto& c : kColumns) {
    AXO_Dictionary column;
    column.set("name", AXO_String_New(c[0]));
    column.set("type", AXO_String_New(c[1]));
    columns.append(column.getObject());
  }
  // A result set is a list of two parts: the column descriptions first, then the rows. The row
  // list is the one executemany was given.
  AXO_List resultSet;
  resultSet.append(columns.getObject());
  resultSet.append(rows.getObject());
  start = std::chrono::steady_clock::now();
  // Writes to a second table, "g", in the same database, so the counts and the search on "f" are
  // unaffected. The returned number is checked against rowCount at the end.
  int64_t stored = benchCall(connection, "storeresultset", {resultSet.getObject(), AXO_String_New("g")}).toInt();
  double store = benchSeconds(start);

  start = std::chrono::steady_clock::now();
  // The time covers the execute and the fetch of the single count row, the same span the Python
  // script measures.
  int64_t matched = benchCount(cursor, "select count(*) from f where path regexp ?", AXO_String_New(kBenchPattern));
  double search = benchSeconds(start);
  int64_t inserted = benchCount(cursor, "select count(*) from f");

  // Python in the same run, on a file of its own.
  const std::string command = "/usr/bin/python3 -c '" + std::string(kBenchPython) + "' " + std::to_string(rowCount) + " " +
                              folder + "/python.db '" + kBenchPattern + "'";
  // popen starts a shell, so a missing python3 still yields a valid pipe. That case shows up below
  // as fewer than six scanned fields.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::fprintf(stderr, "cannot run python3\n"), 1;
  double pyInsert = 0, pySearch = 0;
  long long pyCount = 0, pyMatched = 0;
  // The %31s conversions leave room for the terminating zero in these 32-byte buffers.
  char sqliteVersion[32] = {}, pythonVersion[32] = {};
  int fields = std::fscanf(pipe, "%lf %lf %lld %lld %31s %31s", &pyInsert, &pySearch, &pyCount, &pyMatched, sqliteVersion,
                           pythonVersion);
  // Waits for Python to end, so it has finished with its database before main removes the folder.
  pclose(pipe);
  if (fields != 6) return std::fprintf(stderr, "python3 gave no figures\n"), 1;

  std::printf("rows %lld, SQLite %s (ours %s), Python %s\n", static_cast<long long>(rowCount), sqliteVersion,
              sqlite3_libversion(), pythonVersion);
  std::printf("executemany, 8 columns, one transaction, WAL: ours %.3f s, python %.3f s, ratio %.2f (goal <= 1.5)\n",
              executemany, pyInsert, executemany / pyInsert);
  std::printf("storeresultset, same rows:                     ours %.3f s, python executemany %.3f s, ratio %.2f (goal <= 1.5)\n",
              store, pyInsert, store / pyInsert);
  // This ratio is the other way round from the two above: Python's time over ours, so higher is
  // better here and lower is better there.
  std::printf("WHERE path REGEXP ?, %lld matches:          ours %.3f s, python %.3f s, python/ours %.2f (goal >= 2)\n",
              static_cast<long long>(matched), search, pySearch, pySearch / search);
  // Checked after printing, so the figures are still shown when the results disagree. The matches
  // are compared between the two sides only, as no expected number is computed.
  if (inserted != rowCount || stored != rowCount || pyCount != rowCount || matched != pyMatched) {
    std::fprintf(stderr, "results differ: ours %lld rows, %lld stored, %lld matches; python %lld rows, %lld matches\n",
                 static_cast<long long>(inserted), static_cast<long long>(stored), static_cast<long long>(matched), pyCount,
                 pyMatched);
    return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int64_t rowCount = argc > 1 ? std::atoll(argv[1]) : 1000000;
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  // The clock's tick count in the name keeps the folders of separate runs apart.
  std::string folder = (std::filesystem::temp_directory_path() / ("axo_sqlite_bench_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))).string();
  std::filesystem::create_directories(folder);
  // Starts as failure, so an exception caught below leaves a non-zero exit status.
  int rc = 1;
  try {
    rc = benchRun(rowCount, folder);
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
  }
  // Reached after an XPK_Exception as well. The cursor and connection handles are locals of
  // benchRun and have been released by this point.
  std::filesystem::remove_all(folder);
  return rc;
}
