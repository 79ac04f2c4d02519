// tools/fsi/fsi_sqlitesink.cpp — the SQLite and null database callables of the test bed.
#include "tools/fsi/fsi_sqlitesink.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns script calls into SQLite statements, or in the null sink merely counts them. A call is
// sorted by the number and type of its arguments; the SQL then has its placeholders replaced, is
// prepared once, and is bound and stepped once per row. The bound values are written alongside as
// JSON, and that line joins the log only when the whole call has succeeded. The cache number and
// the last ipath set are kept between calls and feed the named marks.
constexpr const char* kFsiSinkSource = "fsi_sqlitesink";
constexpr char kFsiSinkTypeName[] = "FSI_SqliteSink";
constexpr char kFsiNullSinkTypeName[] = "FSI_NullSink";
// The colon belongs to the name: SQLite reports a parameter's name with its prefix, and the row
// binder compares whole strings.
constexpr char kFsiCacheMark[] = ":fsi_cache";
constexpr char kFsiIpathMark[] = ":fsi_ipath";

// The search resumes behind the inserted text, so a replacement containing the search text is not
// expanded again. `from` must not be empty, as an empty text is found at every position.
void fsiSinkReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

void fsiSinkJsonText(std::string& out, const std::string& text) {
  out.push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

//! Binds one script value; logs it as JSON.
void fsiSinkBind(sqlite3_stmt* statement, int position, const AXO_Object& value, std::string& log) {
  if (value.isEmpty() || value.is(kAxoNoneType)) {
    sqlite3_bind_null(statement, position);
    log += "null";
  } else if (value.is(kAxoIntType) || value.is(kAxoTrueType) || value.is(kAxoFalseType)) {
    const int64_t n = value.toInt();
    sqlite3_bind_int64(statement, position, n);
    log += std::to_string(n);
  } else if (value.is(kAxoFloatType)) {
    AXO_Object ignored;
    const double d = static_cast<AXO_FloatType*>(value.get())->value();
    sqlite3_bind_double(statement, position, d);
    char buffer[40];
    // Seventeen significant digits are enough to read back the same double: 0.1 is logged as
    // 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    log += buffer;
  } else {
    // Texts as they are; any other value in its text form.
    std::string text = value.is(kAxoStringType) ? std::string(value.cString()) : AXO_Object_AsString(value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `text` is gone before the statement is
    // stepped.
    sqlite3_bind_text(statement, position, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    fsiSinkJsonText(log, text);
  }
}

// Finalizes the statement on each way out of run(), including exceptions raised while rows are
// bound.
struct FsiStatement {
  sqlite3_stmt* handle = nullptr;
  ~FsiStatement() {
    if (handle != nullptr) sqlite3_finalize(handle);
  }
};
}  // namespace

// The table name is pasted into SQL text, so quotes, blanks and dots are refused: "t1" passes,
// "1t" and an empty name do not.
bool FSI_IsIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

FSI_SqliteSink::FSI_SqliteSink(const std::string& path, const std::string& table, int64_t cache)
    : AXO_Type(kFsiSinkTypeName), m_table(table), m_cache(cache) {
  if (!FSI_IsIdentifier(table)) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("table", table.c_str());
    throw XPK_Exception(kFsiSinkSource, __LINE__, "ValueError", "table",
                        "Result table name '$table' is not an identifier");
  }
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message. The text is copied
    // before the close frees it, and the close is needed here because a constructor that throws
    // never reaches its destructor.
    std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    raise(message.c_str());
  }
  // Seven named columns plus field1 to field32, 39 in all. A database that already has the tables
  // keeps them and their rows.
  std::string details = "create table if not exists details (name, size, date, owner, path, hash, ipath";
  for (int i = 1; i <= kFsiDetailsFieldColumns; ++i) details += ", field" + std::to_string(i);
  details += ")";
  for (const std::string& sql : {std::string("create table if not exists about (cache, object)"), details}) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      sqlite3_close(m_db);
      m_db = nullptr;
      raise(message.c_str());
    }
  }
  // Until a "set" call changes it, "$ipath__c" binds null.
  AXO_Object_SetNone(m_ipath);
}

FSI_SqliteSink::~FSI_SqliteSink() {
  if (m_db != nullptr) sqlite3_close(m_db);
}

void FSI_SqliteSink::raise(const char* what) const {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("errormsg", what);
  throw XPK_Exception(kFsiSinkSource, __LINE__, "DatabaseError", "errormsg", "SQLite: $errormsg");
}

void FSI_SqliteSink::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object_SetNone(result);
  // Counted ahead of the argument check, so a refused call counts too.
  ++m_calls;
  AXO_Tuple_CheckArgs(args, "s|oo", "FSI_SqliteSink");
  const std::string first = args.get(0).cString();
  if (first == "set" && args.size() == 3) {
    if (std::string(args.get(1).cString()) == "ipath") m_ipath = args.get(2);
    return;
  }
  if (args.size() == 1) return run(first, AXO_Object(), false, false);
  AXO_Object second = args.get(1);
  // Only a list means a batch; a tuple goes to the single run, where its items are spread over the
  // marks.
  if (second.is(kAxoListType)) return run(first, second, true, false);
  return run(first, second, false, true);
}

void FSI_SqliteSink::run(const std::string& sqlTemplate, const AXO_Object& rows, bool isBatch, bool hasValue) {
  std::string sql = sqlTemplate;
  fsiSinkReplaceAll(sql, "${table}", m_table);
  fsiSinkReplaceAll(sql, "$table", m_table);
  fsiSinkReplaceAll(sql, "$ipath__c", kFsiIpathMark);
  fsiSinkReplaceAll(sql, "$cache", kFsiCacheMark);
  FsiStatement statement;
  if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) raise(sqlite3_errmsg(m_db));
  const int marks = sqlite3_bind_parameter_count(statement.handle);
  std::string logSql = sql;
  fsiSinkReplaceAll(logSql, kFsiIpathMark, "?");
  fsiSinkReplaceAll(logSql, kFsiCacheMark, "?");
  std::string log = "{\"sql\": ";
  fsiSinkJsonText(log, logSql);
  log += ", \"rows\": [";

  // One row of values: the tuple's items go to the plain marks in order.
  auto bindRow = [&](const AXO_Object& values, bool first) {
    if (!first) log += ", ";
    log += "[";
    // Items used so far, kept apart from the mark position because the cache and ipath marks take
    // no item. With "values ($cache, ?, ?)", a cache of 5 and the row ("a", 3), mark 1 gets 5,
    // marks 2 and 3 get items 0 and 1, and the log reads [5, "a", 3].
    int32_t next = 0;
    int32_t available = 0;
    if (values.is(kAxoTupleType)) available = static_cast<AXO_TupleType*>(values.get())->count();
    else if (values.is(kAxoListType)) available = static_cast<AXO_ListType*>(values.get())->count();
    else if (!values.isEmpty()) available = 1;
    for (int position = 1; position <= marks; ++position) {
      if (position > 1) log += ", ";
      const char* name = sqlite3_bind_parameter_name(statement.handle, position);
      if (name != nullptr && std::strcmp(name, kFsiCacheMark) == 0) {
        AXO_Object cache;
        AXO_Int_Set64(cache, m_cache);
        fsiSinkBind(statement.handle, position, cache, log);
      } else if (name != nullptr && std::strcmp(name, kFsiIpathMark) == 0) {
        fsiSinkBind(statement.handle, position, m_ipath, log);
      } else {
        if (next >= available) raise("fewer values than marks in the statement");
        AXO_Object item;
        if (values.is(kAxoTupleType)) item = AXO_Object(static_cast<AXO_TupleType*>(values.get())->itemAt(next));
        else if (values.is(kAxoListType)) item = AXO_Object(static_cast<AXO_ListType*>(values.get())->itemAt(next));
        else item = values;
        ++next;
        fsiSinkBind(statement.handle, position, item, log);
      }
    }
    // `next` cannot exceed `available` here, so a difference means left-over items. Checking
    // before the step keeps a row of the wrong width from being executed.
    if (next != available) raise("more values than marks in the statement");
    log += "]";
    if (sqlite3_step(statement.handle) != SQLITE_DONE) raise(sqlite3_errmsg(m_db));
    // The reset lets the statement be bound and stepped again, but it keeps the old values, so
    // these are cleared separately.
    sqlite3_reset(statement.handle);
    sqlite3_clear_bindings(statement.handle);
  };

  if (!isBatch) {
    bindRow(hasValue ? rows : AXO_Object(), true);
  } else {
    // One transaction per batch: a failing row leaves none of the batch behind.
    if (sqlite3_exec(m_db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) raise(sqlite3_errmsg(m_db));
    try {
      AXO_ListType* list = static_cast<AXO_ListType*>(rows.get());
      for (int32_t i = 0; i < list->count(); ++i) bindRow(AXO_Object(list->itemAt(i)), i == 0);
      // The commit is inside the try so that its own failure is rolled back as well. An empty list
      // begins and commits without running the statement.
      if (sqlite3_exec(m_db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) raise(sqlite3_errmsg(m_db));
    } catch (...) {
      // The result is ignored so that the caller sees the error that caused the rollback.
      sqlite3_exec(m_db, "rollback", nullptr, nullptr, nullptr);
      throw;
    }
  }
  log += "]}";
  m_log.push_back(std::move(log));
}

// ---- Null sink ----------------------------------------------------------------------------------

FSI_NullSink::FSI_NullSink() : AXO_Type(kFsiNullSinkTypeName) {}

void FSI_NullSink::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object_SetNone(result);
  ++m_calls;
  // Rows count only when the second argument is a list; a single bound value raises the call count
  // alone.
  if (args.size() >= 2 && args.get(1).is(kAxoListType)) m_rows += static_cast<AXO_ListType*>(args.get(1).get())->count();
}
