// src/axo_sqlite/axo_sqlite_connection.cpp — connections of "axo.sqlite": open and close, the busy
// handler, the sandbox authorizer, the SQL functions and collations, script functions and
// storeresultset.
#include "src/axo_sqlite/axo_sqlite_connection.h"

#include <pcre.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "src/axo_sqlite/axo_sqlite.h"
#include "src/axo_sqlite/axo_sqlite_cursor.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kAxoSqliteConnectionSource[] = "axo_sqlite_connection";

//! A busy wait longer than this registers a shutdown timeout, so a process stop ends it.
constexpr int64_t kAxoSqliteStoppableWaitMs = 2000;
//! The semaphore's maximum count.
constexpr int64_t kAxoSqliteBusySemaphoreMax = 1000;
//! The sandbox refuses these authorizer actions: 0, PRAGMA and ATTACH (VACUUM attaches too).
constexpr int kAxoSqliteDeniedActions[] = {0, SQLITE_PRAGMA, SQLITE_ATTACH};
//! Level of the "dev" record a refusal writes.
constexpr int32_t kAxoSqliteDenyLogLevel = 10;

std::atomic<AXO_SqliteBusyWait> g_axoSqliteBusyWait{nullptr};

//! What SQLite says about the last failure `rc` on `db`: the handle's message when it belongs to
//! that failure, else the generic text of the code.
std::string axoSqliteMessage(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == (rc & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

//! The text of the exception being handled (call inside a catch block).
std::string axoSqliteCurrentMessage() {
  try {
    throw;
  } catch (const XPK_Exception& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "script function failed";
  }
}

// ---- Values between SQLite and scripts ------------------------------------------------------------

//! The script value of an SQL argument; false for a BLOB (left out of the arguments).
bool axoSqliteArgument(sqlite3_value* value, AXO_Object& out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: AXO_Int_Set64(out, sqlite3_value_int64(value)); return true;
    case SQLITE_FLOAT: AXO_Float_Set(out, sqlite3_value_double(value)); return true;
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      AXO_String_SetN(out, text != nullptr ? text : "", static_cast<size_t>(sqlite3_value_bytes(value)));
      return true;
    }
    case SQLITE_NULL: AXO_Object_SetNone(out); return true;
    default: return false;
  }
}

//! Sets the SQL result from a script value: text (copied), double, integer, NULL; any other type
//! gives NULL. Text beyond the handle's length limit is SQLite's "too big" error.
void axoSqliteSetResult(sqlite3_context* context, const AXO_Object& value) {
  if (value.is(kAxoStringType)) {
    const auto* s = static_cast<const AXO_StringType*>(value.get());
    sqlite3* db = sqlite3_context_db_handle(context);
    if (s->byteLength() > static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)))
      return sqlite3_result_error_toobig(context);
    return sqlite3_result_text64(context, s->text(), s->byteLength(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (value.is(kAxoFloatType)) return sqlite3_result_double(context, static_cast<const AXO_FloatType*>(value.get())->value());
  if (value.is(kAxoIntType)) return sqlite3_result_int64(context, static_cast<const AXO_IntType*>(value.get())->value());
  sqlite3_result_null(context);
}

//! Inside a catch block of a function callback: keeps the exception on the connection and turns
//! it into the statement's SQL error.
void axoSqliteFailFunction(sqlite3_context* context, AXO_Sqlite_Connection* connection) {
  std::string message = axoSqliteCurrentMessage();
  if (connection != nullptr) connection->keepCurrentException();
  sqlite3_result_error(context, message.c_str(), -1);
}

// ---- Busy handler -------------------------------------------------------------------------------

int axoSqliteBusyHandler(void* data, int attempt) {
  auto* connection = static_cast<AXO_Sqlite_Connection*>(data);
  try {
    if (!XPK_IsRunning()) return 0;
    const auto* module = static_cast<const AXO_Sqlite*>(connection->module().get());
    int64_t pollMs = module->busyPollMs();
    int64_t timeoutMs = module->busyTimeoutMs();
    int64_t waitMs = AXO_Sqlite_BusyWaitMs(attempt, pollMs);
    if (AXO_Sqlite_BusySpentMs(attempt, pollMs) > timeoutMs) return 0;
    AXO_SqliteBusyWait wait = g_axoSqliteBusyWait.load(std::memory_order_acquire);
    if (wait == nullptr) wait = AXO_Sqlite_WaitBusy;
    wait(waitMs, attempt);
    return XPK_IsRunning() ? 1 : 0;
  } catch (...) {
    connection->keepCurrentException();
    return 0;
  }
}

// ---- Sandbox authorizer -------------------------------------------------------------------------

int axoSqliteAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
  for (int denied : kAxoSqliteDeniedActions) {
    if (action != denied) continue;
    try {
      if (AXO_Logger::beginRecord("dev", kAxoSqliteDenyLogLevel, kAxoSqliteConnectionSource, __LINE__)) {
        AXO_Tuple args = AXO_Logger::openMessage("Denying operation: %i");
        args.appendInt(action);
        AXO_Logger::emit(args);
      }
    } catch (...) {
      // The refusal stands even when its record cannot be written.
    }
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// ---- SQL functions get and regexp ---------------------------------------------------------------

void axoSqliteGet(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* connection = static_cast<AXO_Sqlite_Connection*>(sqlite3_user_data(context));
  if (argc != 1) return sqlite3_result_null(context);
  try {
    AXO_Object function;
    if (AXO_Frame* frame = AXO_Frame::current()) frame->lookupName(function, AXO_String_New("__get__"));
    if (function.isEmpty()) return sqlite3_result_error(context, "No __get__ function found", -1);
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
    AXO_Object key, answer;
    axoSqliteArgument(argv[0], key);
    AXO_Object_Call(function, answer, key);
    if (answer.is(kAxoStringType)) return axoSqliteSetResult(context, answer);
    sqlite3_result_text(context, "", 0, SQLITE_STATIC);
  } catch (...) {
    axoSqliteFailFunction(context, connection);
  }
}

void axoSqliteRegexp(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* connection = static_cast<AXO_Sqlite_Connection*>(sqlite3_user_data(context));
  if (connection == nullptr) return sqlite3_result_error(context, "'this' pointer null!", -1);
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(context);
  try {
    const char* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    size_t patternBytes = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
    const char* subject = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    size_t subjectBytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
    if (pattern == nullptr || subject == nullptr) return sqlite3_result_error_nomem(context);
    const char* error = nullptr;
    int answer = connection->matchRegexp(pattern, patternBytes, subject, subjectBytes, error);
    if (answer < 0) return sqlite3_result_error(context, error, -1);
    sqlite3_result_int(context, answer);
  } catch (...) {
    axoSqliteFailFunction(context, connection);
  }
}

// ---- Collations ---------------------------------------------------------------------------------

//! UTF-16 of a stored text with '/' and ' ' exchanged. Bytes that are not UTF-8 (file names)
//! map to U+DC80..U+DCFF instead of failing: a collation cannot report an error.
void axoSqliteTreeKey(const void* text, int bytes, std::u16string& out) {
  out.resize(static_cast<size_t>(bytes) + 1);
  const char* src = static_cast<const char*>(text);
  char16_t* dst = out.data();
  EPA_FileNameToUtf16(src, src + bytes, dst, out.data() + out.size());
  out.resize(static_cast<size_t>(dst - out.data()));
  for (char16_t& unit : out) {
    if (unit == u'/') unit = u' ';
    else if (unit == u' ') unit = u'/';
  }
}

int axoSqliteTreeCollation(void* data, int leftBytes, const void* left, int rightBytes, const void* right) {
  auto* connection = static_cast<AXO_Sqlite_Connection*>(data);
  try {
    thread_local std::u16string leftKey, rightKey;
    axoSqliteTreeKey(left, leftBytes, leftKey);
    axoSqliteTreeKey(right, rightBytes, rightKey);
    EPA_Unicode a, b;
    a.setUtf16(leftKey.c_str(), static_cast<int>(leftKey.size()));
    b.setUtf16(rightKey.c_str(), static_cast<int>(rightKey.size()));
    return a.compare(b, false);
  } catch (...) {
    connection->keepCurrentException();
    sqlite3_interrupt(connection->handle());
    return 0;
  }
}

int axoSqliteClosureCollation(void* data, int leftBytes, const void* left, int rightBytes, const void* right) {
  auto* connection = static_cast<AXO_Sqlite_Connection*>(data);
  // Once the script's comparison failed, the statement is being interrupted: do not call it again
  // for every remaining pair.
  if (connection->hasKeptException()) return 0;
  try {
    AXO_Object tls;
    if (AXO_Frame* frame = AXO_Frame::current()) frame->lookupName(tls, AXO_String_New("tls"));
    if (!tls.is(kAxoDictType))
      AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "",
                "The collation closure needs the thread's tls dictionary", nullptr);
    AXO_Object compare, a, b, answer;
    AXO_Dict_GetItem(tls, AXO_String_New("sql_collate"), compare);
    AXO_String_SetN(a, static_cast<const char*>(left), static_cast<size_t>(leftBytes));
    AXO_String_SetN(b, static_cast<const char*>(right), static_cast<size_t>(rightBytes));
    AXO_Object_Call(compare, answer, a, b);
    int64_t order = answer.toInt();
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  } catch (...) {
    connection->keepCurrentException();
    sqlite3_interrupt(connection->handle());
    return 0;
  }
}

// ---- Script functions ---------------------------------------------------------------------------

//! What SQLite holds for one script function: the connection (to keep exceptions) and the
//! function's dictionary. Freed by SQLite through axoSqliteFreeFunction when the function is
//! replaced or the handle closes.
struct AXO_SqliteFunctionData {
  AXO_Sqlite_Connection* connection;
  AXO_Object functions;  //!< {"scalar"} or {"step", "final"}
};

void axoSqliteFreeFunction(void* data) { delete static_cast<AXO_SqliteFunctionData*>(data); }

void axoSqliteCallScript(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* data = static_cast<AXO_SqliteFunctionData*>(sqlite3_user_data(context));
  try {
    AXO_Dictionary functions(data->functions);
    AXO_Object callable = functions.get("scalar");
    bool scalar = !callable.isEmpty();
    if (!scalar) callable = functions.get("step");
    AXO_Object holder(new AXO_TupleType(argc > 0 ? argc : 1));
    auto* tuple = static_cast<AXO_TupleType*>(holder.get());
    for (int i = 0; i < argc; ++i) {
      AXO_Object value;
      if (axoSqliteArgument(argv[i], value)) tuple->append(value.get());
    }
    AXO_Object answer;
    callable->__call__(answer, AXO_Tuple(holder), AXO_Dictionary());
    if (scalar) axoSqliteSetResult(context, answer);
  } catch (...) {
    axoSqliteFailFunction(context, data->connection);
  }
}

void axoSqliteCallFinal(sqlite3_context* context) {
  auto* data = static_cast<AXO_SqliteFunctionData*>(sqlite3_user_data(context));
  try {
    AXO_Object finalFn = AXO_Dictionary(data->functions).get("final");
    if (!finalFn.is(kAxoCodeType)) return sqlite3_result_error(context, "failed!", -1);
    AXO_Object answer;
    finalFn->__call__(answer, AXO_Tuple(), AXO_Dictionary());
    axoSqliteSetResult(context, answer);
  } catch (...) {
    axoSqliteFailFunction(context, data->connection);
  }
}

// ---- Result sets --------------------------------------------------------------------------------

//! Item `index` of a list or tuple; past the end IndexError as the container raises it.
AXO_Object axoSqliteItem(const AXO_Object& container, int32_t index) {
  AXO_Object item;
  if (container.is(kAxoTupleType))
    AXO_Tuple_GetItem(container, index, item);
  else
    AXO_List_GetItem(container, index, item);
  return item;
}

//! An SQL identifier in double quotes, inner quotes doubled: any name stays one name.
void axoSqliteQuoteName(std::string& out, const std::string& name) {
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool axoSqliteIsWordChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

//! A column type is words (letters, digits, '_', single spaces between them) and an optional
//! "(n)" or "(n,m)" of signed integers, or nothing at all. Anything else could carry SQL.
bool axoSqliteIsTypeText(std::string_view type) {
  size_t i = 0;
  const size_t n = type.size();
  if (n == 0) return true;
  for (;;) {
    if (i >= n || !axoSqliteIsWordChar(type[i], true)) return false;
    while (i < n && axoSqliteIsWordChar(type[i], false)) ++i;
    if (i < n && type[i] == ' ' && i + 1 < n && axoSqliteIsWordChar(type[i + 1], true)) {
      ++i;
      continue;
    }
    break;
  }
  if (i == n) return true;
  if (type[i] == ' ') ++i;
  if (i >= n || type[i] != '(') return false;
  ++i;
  for (int number = 0; number < 2; ++number) {
    while (i < n && type[i] == ' ') ++i;
    if (i < n && (type[i] == '+' || type[i] == '-')) ++i;
    size_t digits = i;
    while (i < n && type[i] >= '0' && type[i] <= '9') ++i;
    if (i == digits) return false;
    while (i < n && type[i] == ' ') ++i;
    if (i < n && type[i] == ',' && number == 0) {
      ++i;
      continue;
    }
    break;
  }
  return i + 1 == n && type[i] == ')';
}
}  // namespace

// ---- Busy wait ----------------------------------------------------------------------------------

void AXO_Sqlite_SetBusyWait(AXO_SqliteBusyWait wait) { g_axoSqliteBusyWait.store(wait, std::memory_order_release); }

bool AXO_Sqlite_WaitBusy(int64_t waitMs, int) {
  XPK_Semaphore semaphore(kAxoSqliteBusySemaphoreMax);
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (waitMs > kAxoSqliteStoppableWaitMs && passport != nullptr && !passport->hasShutdownHandler()) {
    EPA_ThreadPassport current;
    EPA_ShutdownTimeout guard(current, semaphore);
    semaphore.waitFor(waitMs);
  } else {
    semaphore.waitFor(waitMs);
  }
  return XPK_IsRunning();
}

// ---- Open and close -----------------------------------------------------------------------------

AXO_Sqlite_Connection::AXO_Sqlite_Connection(const AXO_Object& module, sqlite3* db)
    : AXO_ModuleType(kAxoSqliteConnectionType), m_module(module), m_db(db) {
  m_message[0] = 0;
  registerMethod("close", 0);
  registerMethod("commit", 1);
  registerMethod("rollback", 2);
  registerMethod("cursor", 3);
  registerMethod("storeresultset", 4);
  registerMethod("createfunction", 5);
}

void AXO_Sqlite_Connection::open(AXO_Object& result, const AXO_Object& module, const char* fileName) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(fileName, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);  // the half-open handle
    AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "databasename,errormsg",
              "Failed to connect/open database '$databasename': $errormsg",
              "Failed to connect/open database '%(databasename)s': %(errormsg)s",
              {AXO_ErrorValue::ofText("databasename", fileName), AXO_ErrorValue::ofText("errormsg", message.c_str())});
  }
  // Held before anything can raise: the destructor closes the handle.
  AXO_Object holder(new AXO_Sqlite_Connection(module, db));
  auto* connection = static_cast<AXO_Sqlite_Connection*>(holder.get());
  void* self = connection;
  rc = sqlite3_busy_handler(db, axoSqliteBusyHandler, self);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db, "get", 1, SQLITE_ANY, self, axoSqliteGet, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db, "regexp", 2, SQLITE_UTF8, self, axoSqliteRegexp, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation(db, "tree", SQLITE_UTF8, self, axoSqliteTreeCollation);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation(db, "closure", SQLITE_UTF8, self, axoSqliteClosureCollation);
  if (rc != SQLITE_OK) {
    std::string message = axoSqliteMessage(db, rc);
    AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "databasename,errormsg",
              "Failed to connect/open database '$databasename': $errormsg",
              "Failed to connect/open database '%(databasename)s': %(errormsg)s",
              {AXO_ErrorValue::ofText("databasename", fileName), AXO_ErrorValue::ofText("errormsg", message.c_str())});
  }
  result = holder;
}

AXO_Sqlite_Connection::~AXO_Sqlite_Connection() {
  // v2: a handle with statements still open becomes a zombie and closes with the last of them.
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
  freePattern();
}

sqlite3* AXO_Sqlite_Connection::requireHandle() const {
  if (m_db == nullptr)
    AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "",
              "An operation was attempted on a closed database handle!", nullptr);
  return m_db;
}

void AXO_Sqlite_Connection::close(AXO_Object& result) {
  if (m_db == nullptr || sqlite3_close(m_db) != SQLITE_OK) return AXO_Int_Set(result, 0);
  m_db = nullptr;
  AXO_Int_Set(result, 1);
}

void AXO_Sqlite_Connection::applySandbox(const AXO_Dictionary& keywords) {
  AXO_Object flag = keywords.get("sandbox");
  bool on = !flag.isEmpty() && flag.toInt() != 0;
  if (on == m_sandboxed) return;
  sqlite3_set_authorizer(requireHandle(), on ? axoSqliteAuthorizer : nullptr, on ? this : nullptr);
  m_sandboxed = on;
}

void AXO_Sqlite_Connection::keepCurrentException() noexcept {
  if (m_kept == nullptr) m_kept = std::current_exception();
}

void AXO_Sqlite_Connection::raiseKept() {
  std::exception_ptr kept = m_kept;
  m_kept = nullptr;
  std::rethrow_exception(kept);
}

// ---- regexp -------------------------------------------------------------------------------------

void AXO_Sqlite_Connection::freePattern() {
  if (m_patternExtra != nullptr) pcre_free_study(m_patternExtra);
  if (m_pattern != nullptr) pcre_free(m_pattern);
  m_patternExtra = nullptr;
  m_pattern = nullptr;
  m_patternText.clear();
  m_negate = 0;
}

int AXO_Sqlite_Connection::matchRegexp(const char* pattern, size_t patternBytes, const char* subject,
                                       size_t subjectBytes, const char*& error) {
  std::string_view patternText(pattern, patternBytes);
  if (m_pattern == nullptr || patternText != m_patternText) {
    freePattern();
    AXO_Object cleaned;
    unsigned char negate = 0;
    const char* compileError = nullptr;
    int offset = 0;
    std::string preprocessError;
    try {
      preprocessPattern(patternText, cleaned, negate);
    } catch (const XPK_Exception& e) {
      preprocessError = e.describe();
      compileError = preprocessError.c_str();
    }
    real_pcre* compiled = nullptr;
    if (compileError == nullptr)
      compiled = pcre_compile(cleaned.cString(), PCRE_CASELESS | PCRE_UTF8, &compileError, &offset, nullptr);
    if (compiled == nullptr) {
      std::snprintf(m_message, sizeof m_message, "Error compiling regular expression: %s - %s (position %d) in pattern",
                    pattern, compileError != nullptr ? compileError : "", offset);
      error = m_message;
      return -1;
    }
    // Studied for speed; the limits are those of "axo.re", so a runaway pattern ends with an error.
    const char* studyError = nullptr;
    pcre_extra* extra = pcre_study(compiled, 0, &studyError);
    if (extra == nullptr) {
      extra = static_cast<pcre_extra*>(pcre_malloc(sizeof(pcre_extra)));
      if (extra == nullptr) {
        pcre_free(compiled);
        throw XPK_MemoryException(kAxoSqliteConnectionSource, __LINE__);
      }
      std::memset(extra, 0, sizeof *extra);
    }
    AXO_RE_ApplyLimits(*extra);
    m_pattern = compiled;
    m_patternExtra = extra;
    m_patternText.assign(patternText);
    m_negate = negate;
  }
  int rc = pcre_exec(m_pattern, m_patternExtra, subject, static_cast<int>(subjectBytes), 0, 0, nullptr, 0);
  if (rc == PCRE_ERROR_BADUTF8 || rc == PCRE_ERROR_BADUTF8_OFFSET) {
    // Undecodable file-name bytes: match the sanitised text rather than failing the query.
    EPA_Unicode clean;
    clean.setUtf8(subject, static_cast<int>(subjectBytes));
    clean.sanitize();
    const char* text = clean.getUtf8();
    rc = pcre_exec(m_pattern, m_patternExtra, text, static_cast<int>(std::strlen(text)), 0, 0, nullptr, 0);
  }
  if (rc >= 0) return m_negate != 0 ? 0 : 1;
  if (rc == PCRE_ERROR_NOMATCH) return m_negate != 0 ? 1 : 0;
  error = "Error executing regular expression";
  return -1;
}

// ---- Script functions ---------------------------------------------------------------------------

void AXO_Sqlite_Connection::createFunction(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "si", "createfunction");
  sqlite3* db = requireHandle();
  AXO_Object name = args.get(0);
  int argumentCount = args.get(1).toInt32();
  AXO_Dictionary functions;
  m_functions.set(name, functions.getObject());
  AXO_Object scalar = keywords.get("scalar");
  AXO_Object stepFn = keywords.get("step");
  AXO_Object finalFn = keywords.get("final");
  if (!scalar.isEmpty()) {
    if (!stepFn.isEmpty() || !finalFn.isEmpty())
      AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "userfunc",
                "You cannot supply a step or final function if you supply a scalar function: $userfunc",
                "You cannot supply a step or final function if you supply a scalar function: %(userfunc)s",
                {AXO_ErrorValue::ofText("userfunc", name.cString())});
    functions.set("scalar", scalar);
  } else {
    if (stepFn.isEmpty() || finalFn.isEmpty())
      AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "userfunc",
                "If no scalar function is supplied then both a step and a final function must be supplied: $userfunc",
                "If no scalar function is supplied then both a step and a final function must be supplied: %(userfunc)s",
                {AXO_ErrorValue::ofText("userfunc", name.cString())});
    functions.set("step", stepFn);
    functions.set("final", finalFn);
  }
  // SQLite owns the data from here: it frees it when the function is replaced, when the handle
  // closes, and also when the registration fails.
  auto* data = new AXO_SqliteFunctionData{this, functions.getObject()};
  int rc = scalar.isEmpty()
               ? sqlite3_create_function_v2(db, name.cString(), argumentCount, SQLITE_UTF8, data, nullptr,
                                            axoSqliteCallScript, axoSqliteCallFinal, axoSqliteFreeFunction)
               : sqlite3_create_function_v2(db, name.cString(), argumentCount, SQLITE_UTF8, data, axoSqliteCallScript,
                                            nullptr, nullptr, axoSqliteFreeFunction);
  if (rc != SQLITE_OK) {
    std::string message = axoSqliteMessage(db, rc);
    AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "sqlmsg", "Failed to create user defined function: $sqlmsg",
              "Failed to create user defined function: %(sqlmsg)s", {AXO_ErrorValue::ofText("sqlmsg", message.c_str())});
  }
  AXO_Object_SetNone(result);
}

// ---- storeresultset -----------------------------------------------------------------------------

void AXO_Sqlite_Connection::storeResultSet(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "os", "storeresultset");
  sqlite3* db = requireHandle();
  AXO_Object resultSet = args.get(0);
  std::string table;
  AXO_String_GetText(args.get(1), table);

  AXO_Object columns = axoSqliteItem(resultSet, 0);
  std::string create = "CREATE TABLE ";
  axoSqliteQuoteName(create, table);
  create += " (";
  std::string insert = "INSERT INTO ";
  axoSqliteQuoteName(insert, table);
  insert += " VALUES (";
  AXO_List columnList(columns);
  for (int32_t i = 0; i < columnList.size(); ++i) {
    AXO_Object column = columnList.get(i);
    AXO_Object nameValue, typeValue;
    AXO_Dict_GetItem(column, AXO_String_New("name"), nameValue);
    AXO_Dict_GetItem(column, AXO_String_New("type"), typeValue);
    std::string name = AXO_Object_AsString(nameValue);
    std::string type = AXO_Object_AsString(typeValue);
    if (!axoSqliteIsTypeText(type))
      AXO_Raise(kAxoSqliteConnectionSource, __LINE__, "RuntimeError", "column,coltype",
                "Invalid type '$coltype' for column '$column'", "Invalid type '%(coltype)s' for column '%(column)s'",
                {AXO_ErrorValue::ofText("column", name.c_str()), AXO_ErrorValue::ofText("coltype", type.c_str())});
    if (i > 0) {
      create += ", ";
      insert += ", ";
    }
    axoSqliteQuoteName(create, name);
    if (!type.empty()) create += ' ' + type;
    insert += '?';
  }
  create += ");";
  insert += ");";

  AXO_Object cursorHolder(new AXO_Sqlite_Cursor(AXO_Object(this)));
  auto* cursor = static_cast<AXO_Sqlite_Cursor*>(cursorHolder.get());
  AXO_Object ignored;
  cursor->execute(ignored, create.c_str(), AXO_Tuple(), keywords);
  AXO_Object rows = axoSqliteItem(resultSet, 1);
  if (rows->__len__() == 0) return AXO_Int_Set(result, 0);

  cursor->execute(ignored, "BEGIN;", AXO_Tuple(), keywords);
  try {
    cursor->executeMany(ignored, insert.c_str(), rows, keywords);
    cursor->execute(ignored, "COMMIT;", AXO_Tuple(), keywords);
  } catch (...) {
    // The caller's exception wins; the transaction must not stay open behind it.
    try {
      cursor->execute(ignored, "ROLLBACK;", AXO_Tuple(), keywords);
    } catch (...) {
    }
    throw;
  }
  // The connection's total change count, as "rowcount" gives it.
  AXO_Int_Set64(result, sqlite3_total_changes64(db));
}

// ---- Method table -------------------------------------------------------------------------------

void AXO_Sqlite_Connection::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args,
                                       const AXO_Dictionary& keywords) {
  switch (method) {
    case 0: return close(result);
    case 1:
    case 2: return AXO_Object_SetNone(result);
    case 3: requireHandle(); result = new AXO_Sqlite_Cursor(AXO_Object(this)); return;
    case 4: return storeResultSet(result, args, keywords);
    case 5: return createFunction(result, args, keywords);
    default: AXO_RaiseNotSupported("AXO_Sqlite_Connection method");
  }
}
