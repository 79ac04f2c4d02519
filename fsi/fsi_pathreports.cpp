// fsi/fsi_pathreports.cpp — the folder reports over the path-level index: path_summary,
// tree_summary, path_index (index only) and path_largest, path_search, path_names (the
// index-served Path table).
//
// Row convention of the index-served Path table: row n is folder n, so the folders below folder p
// (its PathIndex) are rows p+1 .. p+TreePaths; the folder itself is never one of them.
#include <cstdint>
#include <string>

#include "fsi/fsi_listlargest.h"
#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Answers folder reports by taking the entries of call.paths in order and placing a path-level
// cursor on the folder that an entry names. The path text, the folder numbers and the totals are
// then read from that cursor, so locate has to come first and a second locate changes what the
// later calls return. path_largest, path_search and path_names also walk call.table over the rows
// below the folder and test them with a filter bound to that table. Results leave as batches of
// tuples whose order must match the placeholders of the insert, except for path_index, which hands
// a list back through the Lua state. An entry's ipath is its position counted from 1.
constexpr const char* kFsiPathReportsSource = "fsi_pathreports";
// A batch is sent once it holds more than this many rows.
constexpr int32_t kFsiPrBatchRows = 10000;

AXO_Object fsiPrInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

// An absent or None "paths" counts as no entries, so the report loops simply do not run.
int32_t fsiPrEntries(const AXO_Object& paths) {
  if (paths.isEmpty() || paths.is(kAxoNoneType)) return 0;
  return paths->__len__();
}

//! The "name" of entry i of "paths" (the entry must be a dictionary).
AXO_Object fsiPrEntryName(const AXO_Object& paths, int32_t i) {
  AXO_Object key, entry;
  AXO_Int_Set(key, i);
  paths->__getitem__(entry, key);
  return AXO_Dictionary(entry).get("name");
}

AXO_Object fsiPrNewList() {
  AXO_Object list;
  AXO_List_New(list, 16);
  return list;
}

//! Totals of the located folder; a folder the index does not place gives the full row with
//! zeros and the time text of 0, so every row fits the statement.
void fsiPrAppendTotals(FSI_PathLevelHelper& levels, AXO_Tuple& row) {
  // Level 0 and row 0 together mark a folder that was not placed; one of them being 0 is still a
  // valid position.
  if (levels.cursorLevel() != 0 || levels.cursorRow() != 0) {
    levels.appendTreeTotals(row);
    return;
  }
  // The filler has the shape of real totals: three integers, three time texts and, with digests,
  // one empty text. That makes 6 or 7 values, and with path and ipath the 8 or 9 placeholders of
  // the path_summary insert.
  std::string zero;
  FSI_TimeText(0, zero);
  for (int i = 0; i < 3; ++i) row.appendInt(0);
  for (int i = 0; i < 3; ++i) row.appendString(zero.c_str());
  if (levels.digests()) row.appendString("");
}

//! The statements of path_summary and tree_summary, with and without the digest column.
struct FsiPrStatements {
  const char* create;
  const char* insert;
};
constexpr FsiPrStatements kFsiPathSummarySql[2] = {
    {"create table if not exists $table (cache, ipath, path, size, space, files, lastcreated, lastmodified, lastaccessed)",
     "insert into $table (cache, size, space, files, lastcreated, lastmodified, lastaccessed, path, ipath) values ($cache,?,?,?,?,?,?,?,?)"},
    {"create table if not exists $table (cache, ipath, path, size, space, files, lastcreated, lastmodified, lastaccessed, digest)",
     "insert into $table (cache, size, space, files, lastcreated, lastmodified, lastaccessed, digest, path, ipath) values ($cache,?,?,?,?,?,?,?,?,?)"},
};
// Here the totals are preceded by the child's name, so the rows from listChildTotals must start
// with it.
constexpr FsiPrStatements kFsiTreeSummarySql[2] = {
    {"create table if not exists $table (cache, path, name, size, space, files, lastcreated, lastmodified, lastaccessed, ipath)",
     "insert into $table (cache, name, size, space, files, lastcreated, lastmodified, lastaccessed, path, ipath) values ($cache,?,?,?,?,?,?,?,?,?)"},
    {"create table if not exists $table (cache, path, name, size, space, files, lastcreated, lastmodified, lastaccessed, digest, ipath)",
     "insert into $table (cache, name, size, space, files, lastcreated, lastmodified, lastaccessed, digest, path, ipath) values ($cache,?,?,?,?,?,?,?,?,?,?)"},
};

//! The record filter over the report's table, prepared from the call's filter text.
struct FsiPrFilter {
  FSI_RecordFilter filter;
  bool run;
  explicit FsiPrFilter(FSI_ReportCall& call) : filter(*call.reader, *call.table) {
    filter.prepare(call.filter, call.options);
    // With a count of 0 the filter is never run and matches() accepts every row.
    run = filter.count() > 0;
  }
  // Tests the row the table currently stands on, so the caller must seek or step the table first.
  bool matches() {
    if (!run) return true;
    bool match = true;
    filter.match(match);
    return match;
  }
};

//! A field's value on the current row through its accessor.
class FsiPrField {
 public:
  // The accessor holds slots and columns of this one table and must not be used with another.
  // Keeping it as a member lets the table find its compiled form again on later rows.
  FsiPrField(FSI_ReaderTable& table, int index) : m_table(table) {
    AXO_Object properties;
    table.getProperty(m_accessor, properties, index);
  }
  void get(AXO_Object& out) { m_table.resolveForeignKey(out, m_accessor); }

 private:
  FSI_ReaderTable& m_table;
  AXO_Object m_accessor;
};

//! "count" of path_largest, checked on all 64 bits.
int64_t fsiPrCount(const AXO_Object& options) {
  // An absent or None "count" leaves the default of 200. The range is tested before the caller
  // narrows to 32 bits; narrowed first, 4294967297 would turn into 1 and pass.
  AXO_Object value = AXO_Dictionary(options).get("count");
  int64_t count = 200;
  if (!value.isEmpty() && !value.is(kAxoNoneType)) AXO_Object_AsInt64(value, count);
  if (count < 1 || count > kFsiFileLargestMaxCount) {
    // Callers catch this by its class, AssertionError; the trace keeps the count and the range.
    XPK_Trace trace;
    XPK_ThreadGlobal::traceNumber(count, "count");
    XPK_ThreadGlobal::traceString("reason", "count must lie between 1 and 100000");
    throw XPK_AssertException(kFsiPathReportsSource, __LINE__);
  }
  return count;
}

//! Shared body of path_summary and tree_summary.
void fsiPrSummary(FSI_ReportCall& call, const FsiPrStatements (&sql)[2], bool children) {
  FSI_PathLevelHelper levels(*call.reader);
  levels.openOrBuild(call.options, call.filter);
  // The index decides whether its totals carry the digest; the statements follow it so that rows
  // and statement always agree.
  const FsiPrStatements& statements = sql[levels.digests() ? 1 : 0];
  // Sent before the entries are looked at, so the table exists even when no row follows.
  call.sendStatement(statements.create);
  const int32_t entries = fsiPrEntries(call.paths);
  AXO_Object rows = fsiPrNewList();
  int32_t pending = 0;
  std::string path;
  path.reserve(128);
  AXO_Object childRows;
  for (int32_t i = 0; i < entries; ++i) {
    levels.locate(fsiPrEntryName(call.paths, i), true);
    const AXO_Object ipath = fsiPrInt(i + 1);
    if (!children) {
      levels.pathText(path, false);
      AXO_Tuple row;
      fsiPrAppendTotals(levels, row);
      row.appendString(path.c_str());
      row.append(ipath);
      AXO_List_Append(rows, row.getObject());
      ++pending;
    } else {
      levels.pathText(path, true);
      // The parent's path and ipath are made once and shared by all its child rows.
      const AXO_Object pathText = AXO_String_New(path);
      childRows = fsiPrNewList();
      levels.listChildTotals(childRows);
      const int32_t n = AXO_List_Size(childRows);
      for (int32_t c = 0; c < n; ++c) {
        // The child's tuple already holds name and totals; path and ipath fill the last two
        // placeholders.
        AXO_Tuple row(AXO_List(childRows).get(c));
        row.append(pathText);
        row.append(ipath);
        AXO_List_Append(rows, row.getObject());
      }
      pending += n;
    }
    // The size is checked between entries, not between children, so a batch can exceed the limit:
    // 9,990 waiting rows plus 500 children go out as one batch of 10,490. Exactly 10,000 rows keep
    // waiting. A new list is started so that the next rows do not follow ones already sent.
    if (pending > kFsiPrBatchRows) {
      call.sendBatch(statements.insert, rows);
      rows = fsiPrNewList();
      pending = 0;
    }
  }
  // Sends what the last check left over; with nothing pending no insert is issued.
  if (pending > 0) call.sendBatch(statements.insert, rows);
}
}  // namespace

void FSI_PathSummary_Body(FSI_ReportCall& call) { fsiPrSummary(call, kFsiPathSummarySql, false); }

void FSI_TreeSummary_Body(FSI_ReportCall& call) { fsiPrSummary(call, kFsiTreeSummarySql, true); }

// Issues no SQL: the answer is a list of (path, details text, ipath) stored in the Lua state under
// "results", and it is stored even when empty.
void FSI_PathIndex_Body(FSI_ReportCall& call) {
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  std::string mode = "pathrange";
  AXO_Object modeValue = AXO_Dictionary(call.options).get("mode");
  if (!modeValue.isEmpty() && !modeValue.is(kAxoNoneType)) mode = AXO_Object_AsString(modeValue);
  AXO_Object results = fsiPrNewList();
  const int32_t entries = fsiPrEntries(call.paths);
  std::string path;
  path.reserve(128);
  for (int32_t i = 0; i < entries; ++i) {
    levels.locate(fsiPrEntryName(call.paths, i), true);
    levels.pathText(path, false);
    // In another mode the folder is still located and its path read, but nothing is added to the
    // results.
    if (mode != "pathrange") continue;
    const auto numbers = levels.pathNumbers();
    // The folders below folder p begin at row p+1; no folder (0, 0) stays 0.
    const int64_t start = numbers.first > 0 ? numbers.first + 1 : 0;
    AXO_Object details;
    AXO_Dict_New(details);
    AXO_Dict_SetItem(details, AXO_String_New("pathStart"), fsiPrInt(start));
    AXO_Dict_SetItem(details, AXO_String_New("pathCount"), fsiPrInt(numbers.second));
    std::string text;
    AXO_Object_ToString(details, text);
    AXO_Tuple answer;
    answer.appendString(path.c_str());
    answer.appendString(text.c_str());
    answer.append(fsiPrInt(i + 1));
    AXO_List_Append(results, answer.getObject());
  }
  AXO_Object key = AXO_String_New("results");
  call.lua->__setitem__(key, results);
}

// Keeps one ranking across all entries, so "count" limits the whole report and not the single
// folder. A folder lying below two listed entries is considered once for each.
void FSI_PathLargest_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& table = *call.table;
  FsiPrFilter filter(call);
  const int32_t count = static_cast<int32_t>(fsiPrCount(call.options));
  AXO_Object field = AXO_Dictionary(call.options).get("field");
  const std::string fieldName = field.isEmpty() || field.is(kAxoNoneType) ? std::string("size") : AXO_Object_AsString(field);
  FsiPrField rank(table, table.getFieldIndex(fieldName));
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  FSI_ListLargest largest(count);
  const AXO_Object pathKey = AXO_String_New("Path");
  const int32_t entries = fsiPrEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    levels.locate(fsiPrEntryName(call.paths, i), true);
    const auto [p, below] = levels.pathNumbers();
    if (below <= 0) continue;
    const AXO_Object ipath = fsiPrInt(i + 1);
    // One seek, then single steps: with p = 4 and below = 3 this seeks row 5 and steps to 6 and 7.
    // Stepping at the top of the loop avoids moving past the last row.
    table.seek(p + 1);
    for (int64_t r = 0; r < below; ++r) {
      if (r > 0) table.next();
      if (!filter.matches()) continue;
      AXO_Object valueObject;
      rank.get(valueObject);
      const int64_t value = AXO_Object_GetInt64(valueObject);  // not an integer: AssertionError
      // Rows under the threshold are dropped before the costly record is built; a value equal to
      // it goes on.
      if (value < largest.threshold()) continue;
      AXO_Object record;
      AXO_Dict_New(record);
      // get_record needs the accessors that get_header built for the current selection, so the
      // header must have been taken before this report runs.
      table.get_record(record);
      std::string details;
      AXO_Object_ToString(record, details);
      AXO_Object path;
      AXO_Dict_GetItem(record, pathKey, path);  // no "Path": the dictionary's KeyError
      AXO_Tuple entry;
      // The tuple order value, path, details, ipath is the column order of the insert below.
      entry.append(fsiPrInt(value));
      entry.append(path);
      entry.appendString(details.c_str());
      entry.append(ipath);
      largest.append(entry.getObject());
      largest.trim();
    }
  }
  largest.finish();
  AXO_Object rows;
  AXO_List_New(rows, largest.size() + 1);
  for (int32_t i = 0; i < largest.size(); ++i) AXO_List_Append(rows, largest.get(i));
  call.sendBatch("insert into $table (cache, value, path, details, ipath) values ($cache,?,?,?,?)", rows);
  AXO_Dict_SetItem(call.about, AXO_String_New("header"), call.header);
}

// Counts the rows below each entry and groups the matching ones into runs of neighbouring rows.
// With p = 10 and below = 6, matches on rows 11, 12 and 15 give total 6, filtered 3 and the runs
// (11, 2) and (15, 1).
void FSI_PathSearch_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& table = *call.table;
  FsiPrFilter filter(call);
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  const int32_t entries = fsiPrEntries(call.paths);
  std::string path;
  path.reserve(128);
  for (int32_t i = 0; i < entries; ++i) {
    levels.locate(fsiPrEntryName(call.paths, i), true);
    levels.pathText(path, true);
    const auto [p, below] = levels.pathNumbers();
    int64_t total = 0, filtered = 0, runStart = 0, runLength = 0;
    AXO_Object runs = fsiPrNewList();
    // Resetting the length to 0 marks that no run is open; the next match then records a new
    // start.
    auto closeRun = [&] {
      AXO_Tuple run;
      run.append(fsiPrInt(runStart));
      run.append(fsiPrInt(runLength));
      AXO_List_Append(runs, run.getObject());
      runStart = 0;
      runLength = 0;
    };
    if (below > 0) {
      table.seek(p + 1);
      for (int64_t r = 0; r < below; ++r) {
        if (r > 0) table.next();
        ++total;
        if (!filter.matches()) {
          if (runLength > 0) closeRun();
          continue;
        }
        ++filtered;
        if (runLength == 0) runStart = table.getRowNumber();
        ++runLength;
      }
    }
    AXO_Tuple row;
    row.appendString(path.c_str());
    row.append(fsiPrInt(total));
    row.append(fsiPrInt(filtered));
    row.append(fsiPrInt(i + 1));
    AXO_Object one = fsiPrNewList();
    AXO_List_Append(one, row.getObject());
    call.sendBatch("insert into $table (cache, path, totalcount, filteredcount, ipath) values ($cache,?,?,?,?)", one);
    // A run that reaches the last row meets no failing row to close it, so it is closed here.
    if (runLength > 0) closeRun();
    call.sendBatch("insert into ${table}_offsets (cache, offset, count) values ($cache,?,?)", runs);
  }
}

// Lists the topmost matching folders below each entry: once a folder matches, its subtree is
// passed over.
void FSI_PathNames_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& table = *call.table;
  FsiPrFilter filter(call);
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  FsiPrField pathField(table, table.getFieldIndex("Path"));
  const int32_t entries = fsiPrEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    if (!levels.locate(fsiPrEntryName(call.paths, i), false)) continue;
    const auto [p, below] = levels.pathNumbers();
    if (p <= 0) continue;
    const AXO_Object ipath = fsiPrInt(i + 1);
    AXO_Object rows = fsiPrNewList();
    // Rows p+1 .. p+below; a listed folder r skips its own subtree, rows r+1 .. r+TreePaths(r).
    const int64_t last = p + below;
    int64_t r = p + 1;
    while (r <= last) {
      if (table.getRowNumber() != r) table.seek(r);
      if (!filter.matches()) {
        ++r;
        continue;
      }
      AXO_Object text;
      pathField.get(text);
      AXO_Tuple row;
      row.append(ipath);
      row.append(text);
      AXO_List_Append(rows, row.getObject());
      // This moves the shared cursor away from the entry, which is harmless because p and below
      // were copied beforehand.
      levels.locateNumber(r);
      // With p = 4 and below = 6 the rows are 5 to 10; if row 5 matches and has 2 folders below,
      // the next row tested is 8. A failing folder advances by one instead, so its subfolders
      // still get their turn.
      r += levels.pathNumbers().second + 1;
    }
    call.sendBatch("insert into $table (cache, ipath, path) values ($cache,?,?)", rows);
  }
}
