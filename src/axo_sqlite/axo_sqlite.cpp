// src/axo_sqlite/axo_sqlite.cpp — the module object of "axo.sqlite", its registration and the
// busy-wait arithmetic.
#include "src/axo_sqlite/axo_sqlite.h"

#include <sqlite3.h>

#include "src/axo_sqlite/axo_sqlite_connection.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
constexpr const char kAxoSqliteSource[] = "axo_sqlite";
constexpr int64_t kAxoSqliteBusyStepMs = 50;

int64_t axoSqliteAttributeInt(const AXO_Dictionary& attributes, const char* name) {
  AXO_Object value = attributes.get(name);
  if (value.isEmpty())
    AXO_Raise(kAxoSqliteSource, __LINE__, "AttributeError", "name", "The module object has no attribute '$name'",
              "The module object has no attribute '%(name)s'", {AXO_ErrorValue::ofText("name", name)});
  return value.toInt();
}
}  // namespace

// ---- Module object ------------------------------------------------------------------------------

AXO_Sqlite::AXO_Sqlite() : AXO_ModuleType(kAxoSqliteType) {
  registerMethod("connect", 0);
  m_attributes.setString("apilevel", "2.0");
  m_attributes.setString("threadsafety", "1");
  m_attributes.setString("paramstyle", "qmark,named");
  m_attributes.setString("libversion", sqlite3_libversion());
  m_attributes.setInt("busytimeout", kAxoSqliteBusyTimeoutMs);
  m_attributes.setInt("busypolltime", kAxoSqliteBusyPollMs);
}

int64_t AXO_Sqlite::busyTimeoutMs() const { return axoSqliteAttributeInt(m_attributes, "busytimeout"); }
int64_t AXO_Sqlite::busyPollMs() const { return axoSqliteAttributeInt(m_attributes, "busypolltime"); }

void AXO_Sqlite::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0) AXO_RaiseNotSupported("AXO_Sqlite method");
  AXO_Tuple_CheckArgs(args, "s", "connect");
  AXO_Object name = args.get(0);
  AXO_Sqlite_Connection::open(result, AXO_Object(this), name.cString());
}

void AXO_Sqlite_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "bridge");
  result = new AXO_Sqlite();
}

void AXO_Sqlite_LifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.sqlite", "create", AXO_Sqlite_Create);
}

void AXO_Sqlite_Register() { EPA_LifeCycle_Register(AXO_Sqlite_LifeCycle, "AXO_Globals", "AXO_Sqlite"); }

// ---- Busy-wait arithmetic -----------------------------------------------------------------------

int64_t AXO_Sqlite_BusyWaitMs(int attempt, int64_t pollMs) {
  if (attempt <= 0) return kAxoSqliteBusyStepMs;
  if (pollMs < 0) pollMs = 0;
  int64_t rising = kAxoSqliteBusyStepMs * attempt;
  return rising < pollMs ? rising : pollMs;
}

int64_t AXO_Sqlite_BusySpentMs(int attempt, int64_t pollMs) {
  if (attempt <= 0) return 0;
  if (pollMs < 0) pollMs = 0;
  // Attempts 1..k still rise (50 × i <= poll), the rest wait the poll time each.
  int64_t k = pollMs / kAxoSqliteBusyStepMs;
  int64_t n = attempt;
  int64_t rising = n < k ? n : k;
  return kAxoSqliteBusyStepMs * rising * (rising + 1) / 2 + (n - rising) * pollMs;
}
