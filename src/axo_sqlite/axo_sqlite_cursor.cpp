// src/axo_sqlite/axo_sqlite_cursor.cpp — the cursor: prepare, bind, step, fetch, result sets.
#include "src/axo_sqlite/axo_sqlite_cursor.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "src/axo_sqlite/axo_sqlite_connection.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kAxoSqliteCursorSource[] = "axo_sqlite_cursor";
// Each error has two templates naming the same key, sqlite_exec_errormsg. raiseSqlError passes
// both to XPK_EditionText, so a change to the wording or the key in one has to be made in the
// other as well.
constexpr const char kAxoSqliteExecuteError[] = "Error during execute: $sqlite_exec_errormsg";
constexpr const char kAxoSqliteExecuteErrorLater[] = "Error during execute: %(sqlite_exec_errormsg)s";
constexpr const char kAxoSqlitePrepareError[] = "Error during prepare: $sqlite_exec_errormsg";
constexpr const char kAxoSqlitePrepareErrorLater[] = "Error during prepare: %(sqlite_exec_errormsg)s";
constexpr const char kAxoSqliteFetchError[] = "Error trying to fetch the next row: $sqlite_exec_errormsg";
constexpr const char kAxoSqliteFetchErrorLater[] = "Error trying to fetch the next row: %(sqlite_exec_errormsg)s";

//! Storage class names of a value without a declared column type (1 .. 5, then anything else).
const char* axoSqliteClassName(int storageClass) {
  // Used where SQLite knows no declared type, which is the case for an expression: the column of
  // "select count(*) from t" is described as INTEGER from the value itself.
  switch (storageClass) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
    default: return "UNKNOWN";
  }
}

//! The text SQLite gives for the failure `rc` of `statement` (an empty statement has none).
std::string axoSqliteStepMessage(sqlite3* db, sqlite3_stmt* statement, int rc) {
  // step() answers SQLITE_MISUSE for a null statement without calling SQLite, so the handle's
  // message would belong to some earlier call. The text is therefore taken from the code alone.
  if (statement == nullptr) return sqlite3_errstr(rc);
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? message : sqlite3_errstr(rc);
}

// An absent keyword counts as off, and so does one that converts to 0.
bool axoSqliteFlag(const AXO_Dictionary& keywords, const char* name) {
  AXO_Object value = keywords.get(name);
  return !value.isEmpty() && value.toInt() != 0;
}

//! Per-statement names of the dictionary keys its parameters bind from: ":name" binds "name";
//! parameters of other forms ("?", "@x", "$x") have an empty key and stay NULL.
std::vector<AXO_Object> axoSqliteParameterKeys(sqlite3_stmt* statement) {
  // SQLite numbers parameters from 1 and the vector from 0, so parameter i has its key at i - 1.
  // The count is the largest parameter number, not the number of placeholders: "?3" alone gives 3
  // entries, all with empty keys.
  int count = sqlite3_bind_parameter_count(statement);
  std::vector<AXO_Object> keys(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    if (name != nullptr && name[0] == ':') AXO_String_Set(keys[static_cast<size_t>(i - 1)], name + 1);
  }
  return keys;
}
}  // namespace

// ---- Construction and reset -----------------------------------------------------------------------

AXO_Sqlite_Cursor::AXO_Sqlite_Cursor(const AXO_Object& connection)
    : AXO_ModuleType(kAxoSqliteCursorType), m_connection(connection) {
  // The numbers are the case labels of callMethod, so the two lists have to change together.
  registerMethod("execute", 0);
  registerMethod("executemany", 1);
  registerMethod("close", 2);
  registerMethod("nextset", 3);
  registerMethod("fetchone", 4);
  registerMethod("fetchmany", 5);
  registerMethod("fetchall", 6);
  // Default batch size of fetchmany. reset() leaves it alone, so a value set by the script
  // survives the next execute, while description, metadata and rowcount go back to the values set
  // here.
  m_attributes.setInt("arraysize", 1);
  AXO_Object none(AXO_None());
  m_attributes.set("description", none);
  m_attributes.set("metadata", none);
  m_attributes.setInt("rowcount", -1);
}

// The body runs before the members are destroyed, so the statements are finalized while
// m_connection still holds the connection.
AXO_Sqlite_Cursor::~AXO_Sqlite_Cursor() { finalizeAll(); }

sqlite3* AXO_Sqlite_Cursor::requireHandle() const {
  // The cast is unchecked: the constructor has to be given an AXO_Sqlite_Connection. A closed
  // connection raises here, which is why the public methods call this before they touch a
  // statement.
  return static_cast<AXO_Sqlite_Connection*>(m_connection.get())->requireHandle();
}

void AXO_Sqlite_Cursor::finalizeAll() noexcept {
  for (int32_t slot = 0; slot < kAxoSqliteStatementSlots; ++slot) {
    if (m_statements[slot] != nullptr) sqlite3_finalize(m_statements[slot]);
    // Clearing the slot makes a second call do nothing. The error paths depend on that, since
    // raiseBusy and raiseSqlError reset the cursor and the catch block they pass through resets it
    // again.
    m_statements[slot] = nullptr;
    m_firstStep[slot] = 0;
    m_descriptions[slot].reset();
  }
}

// Brings the cursor back to its state before any execute. Finalizing also gives up the locks of a
// half-read query, so it runs before each new execute and on each failure during one.
void AXO_Sqlite_Cursor::reset() {
  finalizeAll();
  m_results.reset();
  m_current = -1;
  AXO_Object none(AXO_None());
  m_attributes.set("description", none);
  m_attributes.set("metadata", none);
  m_attributes.setInt("rowcount", -1);
}

bool AXO_Sqlite_Cursor::makeCurrent(int32_t index) {
  // Moving on gives up the unread rows of the current result set; there is no way back to it. The
  // upper bound guards the slot array, because the index is otherwise checked against the length
  // of m_results.
  if (m_current >= 0 && m_current < kAxoSqliteStatementSlots && m_statements[m_current] != nullptr) {
    sqlite3_finalize(m_statements[m_current]);
    m_statements[m_current] = nullptr;
  }
  // Stepping past the last result set clears the whole cursor, so a further nextset finds an empty
  // m_results and ends here again.
  if (m_results.isEmpty() || index < 0 || index >= AXO_List_Size(m_results)) {
    reset();
    return false;
  }
  AXO_Object record;
  AXO_List_GetItem(m_results, index, record);
  AXO_Dictionary fields(record);
  m_attributes.set("rowcount", fields.get("rowcount"));
  m_attributes.set("description", fields.get("description"));
  // metadata is the whole record of the statement, the same one execute put into its result list,
  // while rowcount and description are single fields copied out of it.
  m_attributes.set("metadata", record);
  m_current = index;
  return true;
}

// ---- Errors -------------------------------------------------------------------------------------

void AXO_Sqlite_Cursor::raiseSqlError(int line, const char* serverTemplate, const char* laterTemplate,
                                      const char* message) {
  // Traced before the reset: finalizing may replace the handle's message.
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("sqlite_exec_errormsg", message);
  XPK_Exception error(kAxoSqliteCursorSource, line, "RuntimeError", "sqlite_exec_errormsg",
                      XPK_EditionText(serverTemplate, laterTemplate));
  reset();
  throw error;
}

void AXO_Sqlite_Cursor::raiseBusy(int line) {
  // The reset comes first so that this cursor holds no lock when the script sees the error and
  // perhaps tries again.
  reset();
  AXO_Raise(kAxoSqliteCursorSource, line, "RuntimeError", "", "Could not execute query. Database is busy!", nullptr);
}

int AXO_Sqlite_Cursor::step(int32_t slot) {
  sqlite3_stmt* statement = m_statements[slot];
  if (statement == nullptr) return SQLITE_MISUSE;  // an empty statement (white space or a comment)
  // Script functions and collations run inside sqlite3_step. While the flag is set, callMethod
  // refuses calls on this cursor, which keeps m_statements[slot] alive until the step returns.
  m_stepping = true;
  int rc = sqlite3_step(statement);
  m_stepping = false;
  auto* connection = static_cast<AXO_Sqlite_Connection*>(m_connection.get());
  // Tested before the caller looks at rc, because a failed callback shows up there only as a
  // general SQL error or an interrupt. The script gets its own exception instead of that code.
  if (connection->hasKeptException()) {
    // A callback raised: release the statements (and their locks), then let the script see it.
    reset();
    connection->raiseKept();
  }
  return rc;
}

// ---- Binding ------------------------------------------------------------------------------------

void AXO_Sqlite_Cursor::bindValue(sqlite3_stmt* statement, int index, const AXO_Object& value, bool marshalled) {
  // Strings, integers, floats and None bind directly. Any other type goes once through the
  // script's __marshalfunc, and the result is bound with marshalled set, so a converter that
  // returns another unsupported type ends in the error below instead of recursing without end.
  int rc;
  if (value.is(kAxoStringType)) {
    const auto* s = static_cast<const AXO_StringType*>(value.get());
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may go away before the step. The
    // byte length is passed along, so a zero byte inside the string does not cut it short.
    rc = sqlite3_bind_text64(statement, index, s->text(), s->byteLength(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (value.is(kAxoIntType)) {
    rc = sqlite3_bind_int64(statement, index, static_cast<const AXO_IntType*>(value.get())->value());
  } else if (value.is(kAxoFloatType)) {
    rc = sqlite3_bind_double(statement, index, static_cast<const AXO_FloatType*>(value.get())->value());
  } else if (value.is(kAxoNoneType)) {
    rc = sqlite3_bind_null(statement, index);
  } else {
    AXO_Object marshal = marshalled ? AXO_Object() : m_attributes.get("__marshalfunc");
    if (marshal.isEmpty())
      AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "param_type",
                "Cannot bind parameter of type '$param_type' to sqlite parameter",
                "Cannot bind parameter of type '%(param_type)s' to sqlite parameter",
                {AXO_ErrorValue::ofText("param_type", value.typeName())});
    AXO_Object converted;
    AXO_Object_Call(marshal, converted, value);
    return bindValue(statement, index, converted, true);
  }
  if (rc != SQLITE_OK) {
    // Copied at once, because the handle's message buffer may change with the next SQLite call.
    std::string message = sqlite3_errmsg(sqlite3_db_handle(statement));
    AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "sqlite3_errmsg", "Failed to bind parameter: $sqlite3_errmsg",
              "Failed to bind parameter: %(sqlite3_errmsg)s", {AXO_ErrorValue::ofText("sqlite3_errmsg", message.c_str())});
  }
}

// Looks up each ":name" parameter under the name without its colon, so ":id" takes values["id"]. A
// missing key binds NULL and raises nothing. A name used twice in one statement is a single
// parameter for SQLite and is bound once.
void AXO_Sqlite_Cursor::bindNamed(sqlite3_stmt* statement, const AXO_Object& values) {
  AXO_Dictionary dict(values);
  int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    if (name == nullptr || name[0] != ':') continue;
    AXO_Object value = dict.get(name + 1);
    if (value.isEmpty())
      sqlite3_bind_null(statement, i);
    else
      bindValue(statement, i, value, false);
  }
}

// Takes values from params starting at next and answers where the following statement has to go
// on. With two statements of 2 and 1 parameters and three values, the first call binds items 0 and
// 1 and returns 2, and the second binds item 2 and returns 3.
int32_t AXO_Sqlite_Cursor::bindPositional(sqlite3_stmt* statement, const AXO_Tuple& params, int32_t next) {
  int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    // Past the last value the parameter has nothing to bind: the unknown-type error, no type.
    AXO_Object value = next < params.size() ? params.get(next) : AXO_Object();
    ++next;
    if (value.isEmpty())
      AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "param_type",
                "Cannot bind parameter of type '$param_type' to sqlite parameter",
                "Cannot bind parameter of type '%(param_type)s' to sqlite parameter",
                {AXO_ErrorValue::ofText("param_type", nullptr)});
    bindValue(statement, i, value, false);
  }
  return next;
}

// ---- execute ------------------------------------------------------------------------------------

void AXO_Sqlite_Cursor::execute(AXO_Object& result, const char* text, const AXO_Tuple& params,
                                const AXO_Dictionary& keywords) {
  // Runs in two passes: the first prepares and binds every statement of the text, the second steps
  // each one once. A syntax error in the last statement is therefore found before the first has
  // run, and a statement cannot use a table that an earlier one in the same text creates.
  sqlite3* db = requireHandle();
  reset();
  AXO_List results;
  // m_results and the answer are the same list. The records appended in the first pass are
  // completed in the second, and fetchRow still changes them after the script has received the
  // list.
  m_results = results.getObject();
  auto* connection = static_cast<AXO_Sqlite_Connection*>(m_connection.get());
  try {
    connection->applySandbox(keywords);
    // A dictionary as first parameter switches to binding by name for all statements of the text;
    // they share that dictionary, and any further parameters are not looked at.
    const bool named = params.size() > 0 && params.get(0).is(kAxoDictType);
    AXO_Object namedValues = named ? params.get(0) : AXO_Object();
    int32_t nextParam = 0;
    int32_t count = 0;
    const char* cursor = text;
    for (;;) {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db, cursor, -1, &statement, &tail);
      if (connection->hasKeptException()) {  // raised by the busy handler
        // The statement is not in a slot yet, so the reset in the catch block would not release
        // it.
        sqlite3_finalize(statement);
        connection->raiseKept();
      }
      // Reading the schema waits for locks like a step: giving up is the same busy error.
      if (rc == SQLITE_BUSY) raiseBusy(__LINE__);
      if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        raiseSqlError(__LINE__, kAxoSqlitePrepareError, kAxoSqlitePrepareErrorLater, message.c_str());
      }
      // From here the cursor owns the statement, and a failure while binding releases it through
      // reset(). White space or a comment gives a null statement, which still takes a slot so that
      // slots and records keep the same index.
      m_statements[count++] = statement;
      AXO_Dictionary record;
      AXO_Object sql;
      // tail points just behind the statement. For "select 1;select 2" the first record gets the 9
      // characters "select 1;" and the next round starts at "select 2".
      AXO_String_SetN(sql, cursor, static_cast<size_t>(tail - cursor));
      record.set("sql", sql);
      results.append(record.getObject());
      if (statement != nullptr) {
        if (named)
          bindNamed(statement, namedValues);
        else if (params.size() > 0)
          nextParam = bindPositional(statement, params, nextParam);
      }
      cursor = tail;
      // Checked before the slot limit, so a text that ends exactly with the last free slot is
      // accepted.
      if (*cursor == 0) break;
      // Text past the last slot would otherwise never run, silently.
      if (count == kAxoSqliteStatementSlots)
        raiseSqlError(__LINE__, kAxoSqlitePrepareError, kAxoSqlitePrepareErrorLater,
                      "at most 10 statements can be executed at a time");
    }

    for (int32_t slot = 0; slot < count; ++slot) {
      sqlite3_stmt* statement = m_statements[slot];
      int rc = step(slot);
      if (rc == SQLITE_BUSY) raiseBusy(__LINE__);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::string message = axoSqliteStepMessage(db, statement, rc);
        raiseSqlError(__LINE__, kAxoSqliteExecuteError, kAxoSqliteExecuteErrorLater, message.c_str());
      }
      AXO_Object record;
      AXO_List_GetItem(m_results, slot, record);
      AXO_Dictionary fields(record);
      fields.setInt("__first_step", rc);
      // Remembers that this step has already been made. SQLITE_ROW and SQLITE_DONE are both
      // nonzero, so 0 is free to mean that fetchRow has to step for itself.
      m_firstStep[slot] = rc;
      // The connection's total, not this statement's: scripts written for this system read it so.
      fields.setInt("rowcount", rc == SQLITE_ROW ? -1 : sqlite3_total_changes64(db));
      if (rc == SQLITE_DONE) {
        fields.set("description", AXO_Object(AXO_None()));
        continue;
      }
      // The statement now stands on its first row and stays there until fetchRow reads it, so the
      // column types can be taken from real values.
      int columns = sqlite3_column_count(statement);
      AXO_Object description(new AXO_TupleType(columns > 0 ? columns : 1));
      for (int column = 0; column < columns; ++column) {
        AXO_Tuple entry;
        entry.appendString(sqlite3_column_name(statement, column));
        const char* declared = sqlite3_column_decltype(statement, column);
        entry.appendString(declared != nullptr ? declared : axoSqliteClassName(sqlite3_column_type(statement, column)));
        // Fills each entry up to seven items: name, type and five times None.
        for (int i = 0; i < 5; ++i) entry.appendPointer(AXO_None());
        static_cast<AXO_TupleType*>(description.get())->append(entry.getObject().get());
      }
      fields.set("description", description);
      m_descriptions[slot] = description;
    }
    // reset() left m_current at -1, so this selects the first result set without finalizing
    // anything.
    makeCurrent(0);
  } catch (...) {
    reset();
    throw;
  }
  result = results.getObject();
}

// ---- executemany --------------------------------------------------------------------------------

void AXO_Sqlite_Cursor::executeMany(AXO_Object& result, const char* text, const AXO_Object& rows,
                                    const AXO_Dictionary& keywords) {
  sqlite3* db = requireHandle();
  reset();
  auto* connection = static_cast<AXO_Sqlite_Connection*>(m_connection.get());
  connection->applySandbox(keywords);
  AXO_List rowList(rows);
  const int32_t rowCount = rowList.size();
  // With no rows the text is not even prepared, so an SQL error in it goes unnoticed. The sandbox
  // setting has been applied by then.
  if (rowCount == 0) return AXO_Object_SetNone(result);
  AXO_ListType* list = rowList.list();
  AXO_Dictionary record;
  try {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text, -1, &statement, &tail);
    if (connection->hasKeptException()) {
      sqlite3_finalize(statement);
      connection->raiseKept();
    }
    if (rc == SQLITE_BUSY) raiseBusy(__LINE__);
    if (rc != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_finalize(statement);
      raiseSqlError(__LINE__, kAxoSqlitePrepareError, kAxoSqlitePrepareErrorLater, message.c_str());
    }
    // Stored before the checks that follow, so that the catch block can finalize it when one of
    // them raises.
    m_statements[0] = statement;
    // SQLite stops right behind the first semicolon, so anything after it counts as a second
    // statement, even a single trailing blank.
    if (*tail != 0)
      AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "", "executemany can only process one statement at a time!",
                nullptr);
    if (statement == nullptr)
      raiseSqlError(__LINE__, kAxoSqliteExecuteError, kAxoSqliteExecuteErrorLater, sqlite3_errstr(SQLITE_MISUSE));
    const int parameters = sqlite3_bind_parameter_count(statement);
    // Dictionary rows look their keys up by objects made once per statement, not once per row.
    std::vector<AXO_Object> keys;
    bool haveKeys = false;
    for (int32_t rowIdx = 0; rowIdx < rowCount; ++rowIdx) {
      AXO_Object row(list->itemAt(rowIdx));
      if (row.is(kAxoDictType)) {
        auto* dict = static_cast<AXO_DictType*>(row.get());
        // Built when the first dictionary row turns up, which may be later than row 0, since
        // dictionaries and sequences can be mixed in one call.
        if (!haveKeys) {
          keys = axoSqliteParameterKeys(statement);
          haveKeys = true;
        }
        for (int i = 1; i <= parameters; ++i) {
          const AXO_Object& key = keys[static_cast<size_t>(i - 1)];
          if (key.isEmpty()) {
            // The NULL has to be bound explicitly here and for a missing key below: sqlite3_reset
            // keeps bindings, so otherwise the value of the previous row would be written again.
            sqlite3_bind_null(statement, i);
            continue;
          }
          AXO_Object value;
          dict->find(value, key);
          if (value.isEmpty())
            sqlite3_bind_null(statement, i);
          else
            bindValue(statement, i, value, false);
        }
      } else {
        // Lists and tuples bind their items in place; any other row is iterated into values.
        AXO_Object items;
        int32_t size;
        if (row.is(kAxoListType)) {
          size = static_cast<AXO_ListType*>(row.get())->count();
        } else if (row.is(kAxoTupleType)) {
          size = static_cast<AXO_TupleType*>(row.get())->count();
        } else {
          AXO_Tuple collected;
          AXO_Iterator it(row, false);
          while (it.position() < it.end()) {
            it.next();
            collected.append(it.item());
          }
          items = collected.getObject();
          size = collected.size();
        }
        // Unlike a dictionary row, which may lack keys, a sequence has to match exactly: 3
        // parameters with a row of 2 raise "Expected 3, got 2".
        if (size != parameters)
          AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "bind_expected,bind_actual",
                    "Incorrect number of parameters in list! Expected $bind_expected, got $bind_actual.",
                    "Incorrect number of parameters in list! Expected %(bind_expected)i, got %(bind_actual)i.",
                    {AXO_ErrorValue::ofNumber("bind_expected", parameters), AXO_ErrorValue::ofNumber("bind_actual", size)});
        // items is filled only for rows that had to be iterated. Either way source is a list or a
        // tuple, which the casts below rely on.
        const AXO_Object& source = items.isEmpty() ? row : items;
        for (int i = 0; i < size; ++i) {
          AXO_Type* item = source.is(kAxoListType) ? static_cast<AXO_ListType*>(source.get())->itemAt(i)
                                                   : static_cast<AXO_TupleType*>(source.get())->itemAt(i);
          bindValue(statement, i + 1, AXO_Object(item), false);
        }
      }
      rc = step(0);
      if (rc == SQLITE_BUSY) raiseBusy(__LINE__);
      // It is the row that is refused, not the kind of statement: an insert with a returning
      // clause fails here, while a select that finds nothing ends in SQLITE_DONE and passes.
      if (rc == SQLITE_ROW)
        AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "", "executemany can only execute DML statements!", nullptr);
      if (rc != SQLITE_DONE) {
        std::string message = axoSqliteStepMessage(db, statement, rc);
        raiseSqlError(__LINE__, kAxoSqliteExecuteError, kAxoSqliteExecuteErrorLater, message.c_str());
      }
      // SQLite refuses to bind to a statement that has been stepped and not reset, so without this
      // the second row would fail.
      sqlite3_reset(statement);
    }
    AXO_Object sql;
    AXO_String_SetN(sql, text, static_cast<size_t>(tail - text));
    record.set("sql", sql);
    // Counts every change since the connection was opened: after 3 earlier changes, inserting 2
    // rows here gives 5.
    record.setInt("rowcount", sqlite3_total_changes64(db));
  } catch (...) {
    // This releases the statement but rolls nothing back. Outside a transaction each row was
    // committed by its own step, so when the third row fails the first two stay in the database.
    reset();
    throw;
  }
  // Has to come before m_results is set, because reset() clears it. Afterwards no statement is
  // current, so a fetch finds no row.
  reset();
  AXO_List results;
  results.append(record.getObject());
  m_results = results.getObject();
  result = m_results;
}

// ---- Fetching -----------------------------------------------------------------------------------

bool AXO_Sqlite_Cursor::fetchRow(AXO_Object& result, const FetchOptions& options) {
  // None is the answer whenever no row follows, which is how fetchone reports the end to the
  // script.
  AXO_Object_SetNone(result);
  if (m_current < 0 || m_current >= kAxoSqliteStatementSlots || m_statements[m_current] == nullptr) return false;
  sqlite3_stmt* statement = m_statements[m_current];
  // For a query with two rows, the first fetch uses the row execute already stepped to, the second
  // steps to row two, and the third gets SQLITE_DONE and finalizes the statement. Later fetches
  // find the slot null and stop above.
  int rc = m_firstStep[m_current];
  if (rc != 0) {
    // The first step ran in execute; its record shows it until now.
    m_firstStep[m_current] = 0;
    AXO_Object record;
    AXO_List_GetItem(m_results, m_current, record);
    record->__delitem__(AXO_String_New("__first_step"));
  } else {
    rc = step(m_current);
  }
  if (rc == SQLITE_DONE) {
    // Finalizing at the end matters: another sqlite3_step after SQLITE_DONE would start the query
    // again and deliver the first row a second time.
    sqlite3_finalize(statement);
    m_statements[m_current] = nullptr;
    return false;
  }
  if (rc == SQLITE_BUSY) raiseBusy(__LINE__);
  if (rc != SQLITE_ROW) {
    std::string message = axoSqliteStepMessage(sqlite3_db_handle(statement), statement, rc);
    raiseSqlError(__LINE__, kAxoSqliteFetchError, kAxoSqliteFetchErrorLater, message.c_str());
  }

  const int columns = sqlite3_column_count(statement);
  AXO_Object row;
  if (options.useLists)
    AXO_List_New(row, columns > 0 ? columns : 1);
  else
    row = new AXO_TupleType(columns > 0 ? columns : 1);
  const AXO_Object& description = m_descriptions[m_current];
  auto* descriptionTuple = description.is(kAxoTupleType) ? static_cast<AXO_TupleType*>(description.get()) : nullptr;
  for (int column = 0; column < columns; ++column) {
    AXO_Object value;
    // Read before any column value, since the sqlite3_column functions may convert the value and
    // its reported type is undefined after that.
    int storageClass = sqlite3_column_type(statement, column);
    switch (storageClass) {
      case SQLITE_INTEGER: {
        int64_t number = sqlite3_column_int64(statement, column);
        if (options.stringOnly) {
          char text[kXpkInt64Chars];
          XPK_FormatInt64(text, sizeof text, number);
          AXO_String_Set(value, text);
        } else {
          AXO_Int_Set64(value, number);
        }
        break;
      }
      case SQLITE_FLOAT: {
        double number = sqlite3_column_double(statement, column);
        if (options.stringOnly) {
          char text[kXpkDoubleChars];
          XPK_FormatDouble(number, text);
          AXO_String_Set(value, text);
        } else {
          AXO_Float_Set(value, number);
        }
        break;
      }
      case SQLITE_TEXT: {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // The length is asked for after sqlite3_column_text, because a conversion done there can
        // change it. Taking it from SQLite also keeps zero bytes inside the text.
        AXO_String_SetN(value, text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, column)));
        break;
      }
      case SQLITE_BLOB:
        // One BLOB ends the whole cursor, including result sets not yet reached, and the rows
        // fetchmany or fetchall had collected so far are lost to the caller.
        reset();
        AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "", "BLOB values are not supported!", nullptr);
      case SQLITE_NULL: AXO_Object_SetNone(value); break;
      default: AXO_String_Set(value, "<unknown data type>"); break;
    }
    // A column without a declared type shows the storage class of the last value fetched.
    if (descriptionTuple != nullptr && column < descriptionTuple->count() &&
        sqlite3_column_decltype(statement, column) == nullptr) {
      AXO_Object entry(descriptionTuple->itemAt(column));
      if (entry.is(kAxoTupleType)) {
        const char* name = axoSqliteClassName(storageClass);
        AXO_Type* current = static_cast<AXO_TupleType*>(entry.get())->itemAt(1);
        // Compared first so that a new string is made only when the class differs. If an
        // undeclared column yields 1 and then 'a', its entry changes from INTEGER to TEXT with the
        // second row.
        if (current == nullptr || !current->equalsCString(name)) AXO_Tuple_SetItem(1, entry, AXO_String_New(name));
      }
    }
    if (options.useLists)
      static_cast<AXO_ListType*>(row.get())->append(value.get());
    else
      static_cast<AXO_TupleType*>(row.get())->append(value.get());
  }
  result = row;
  return true;
}

void AXO_Sqlite_Cursor::fetchOne(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|s", "fetchone");
  requireHandle();
  // With an SQL text the call first runs it without parameters, so placeholders stay NULL. The
  // keywords serve both steps: the sandbox setting for execute, and string_only and use_lists for
  // the fetch.
  if (args.size() == 1) {
    AXO_Object ignored;
    execute(ignored, args.get(0).cString(), AXO_Tuple(), keywords);
  }
  FetchOptions options{axoSqliteFlag(keywords, "string_only"), axoSqliteFlag(keywords, "use_lists")};
  try {
    fetchRow(result, options);
  } catch (...) {
    reset();
    throw;
  }
}

void AXO_Sqlite_Cursor::fetchMany(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|i", "fetchmany");
  requireHandle();
  int64_t limit;
  if (args.size() == 1) {
    limit = args.get(0).toInt();
  } else {
    AXO_Object size;
    // Read on each call, so a script can change arraysize between two fetches.
    AXO_Dict_GetItem(m_attributes.getObject(), AXO_String_New("arraysize"), size);
    limit = size.toInt();
  }
  FetchOptions options{axoSqliteFlag(keywords, "string_only"), axoSqliteFlag(keywords, "use_lists")};
  AXO_List rows;
  try {
    // A limit of 0 or less gives an empty list and steps nothing. Fewer rows than asked for mean
    // that the result set has ended.
    for (int64_t i = 0; i < limit; ++i) {
      AXO_Object row;
      if (!fetchRow(row, options)) break;
      rows.append(row);
    }
  } catch (...) {
    reset();
    throw;
  }
  result = rows.getObject();
}

void AXO_Sqlite_Cursor::fetchAll(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "|s", "fetchall");
  requireHandle();
  if (args.size() == 1) {
    AXO_Object ignored;
    execute(ignored, args.get(0).cString(), AXO_Tuple(), keywords);
  }
  FetchOptions options{axoSqliteFlag(keywords, "string_only"), axoSqliteFlag(keywords, "use_lists")};
  AXO_List rows;
  try {
    // Reads only the current result set; the rows of the next statement need a nextset first.
    for (;;) {
      AXO_Object row;
      if (!fetchRow(row, options)) break;
      rows.append(row);
    }
  } catch (...) {
    reset();
    throw;
  }
  result = rows.getObject();
}

// ---- Method table -------------------------------------------------------------------------------

void AXO_Sqlite_Cursor::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                                   const AXO_Dictionary& keywords) {
  // A script function called by this cursor's own statement must not finalize that statement
  // under SQLite's feet.
  if (m_stepping)
    AXO_Raise(kAxoSqliteCursorSource, __LINE__, "RuntimeError", "", "The cursor is busy running a statement", nullptr);
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "s|", "execute");
      AXO_Tuple params;
      // Everything behind the SQL text is a parameter: execute(sql, 1, 2) binds 1 and 2, and
      // execute(sql, dict) binds by name.
      for (int32_t i = 1; i < args.size(); ++i) params.append(args.get(i));
      AXO_Object text = args.get(0);
      return execute(result, text.cString(), params, keywords);
    }
    case 1: {
      AXO_Tuple_CheckArgs(args, "so|", "execute");
      // The local keeps the string object, and so the pointer from cString(), valid for the whole
      // call; executeMany still reads the text after the last row.
      AXO_Object text = args.get(0);
      return executeMany(result, text.cString(), args.get(1), keywords);
    }
    case 2:
      requireHandle();
      reset();
      return AXO_Object_SetNone(result);
    case 3:
      requireHandle();
      // Answers 1 when there is another result set and None when there is none. Since execute has
      // already stepped each statement once, moving on runs no SQL.
      if (makeCurrent(m_current + 1)) return AXO_Int_Set(result, 1);
      return AXO_Object_SetNone(result);
    case 4: return fetchOne(result, args, keywords);
    case 5: return fetchMany(result, args, keywords);
    case 6: return fetchAll(result, args, keywords);
    default: AXO_RaiseNotSupported("AXO_Sqlite_Cursor method");
  }
}
