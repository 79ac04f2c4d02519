// src/axo_sqlite/axo_sqlite.h — the script module "axo.sqlite": SQLite for the server's scripts in
// the manner of PEP 249 (module object, connections, cursors).
//
//   import axo.sqlite
//   sqlite = axo.sqlite.create()
//   db = sqlite.connect("report.db")      # AXO_Sqlite_Connection (axo_sqlite_connection.h)
//   cur = db.cursor()                     # AXO_Sqlite_Cursor (axo_sqlite_cursor.h)
//   cur.execute("select ?", 1)
//
// The module object's attribute table is what scripts see: "connect" (method 0), the PEP 249
// texts, and "busytimeout" / "busypolltime", which every connection opened from this object reads
// at each busy wait, so a script's change takes effect at the next wait.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoSqliteType[] = "AXO_Sqlite";

//! Defaults of the busy attributes, in milliseconds.
inline constexpr int64_t kAxoSqliteBusyTimeoutMs = 900000;
inline constexpr int64_t kAxoSqliteBusyPollMs = 5000;

class AXO_Sqlite final : public AXO_ModuleType {
 public:
  AXO_Sqlite();

  //! The attribute as a 64-bit integer; raises when it is missing or not a number.
  int64_t busyTimeoutMs() const;
  int64_t busyPollMs() const;

  //! 0 connect.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_Sqlite>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
};

//! The module function create (format "|i" under "bridge"; the integer is ignored): a new module
//! object.
void AXO_Sqlite_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Lifecycle init function: at start offers "create" under "axo.sqlite"; nothing at stop.
void AXO_Sqlite_LifeCycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! The registrar for a program's list: the module "AXO_Sqlite", depending on "AXO_Globals".
void AXO_Sqlite_Register();

// ---- Busy waits ---------------------------------------------------------------------------------

//! Waits while the database is locked by another connection. `waitMs` is the wait of this call,
//! `attempt` the number of earlier calls for the same busy event. Answers false when the wait was
//! cut short by a process stop.
using AXO_SqliteBusyWait = bool (*)(int64_t waitMs, int attempt);

//! Replaces the real wait (null restores it). Test support: a recording wait that returns at once
//! shows the back-off without spending it.
void AXO_Sqlite_SetBusyWait(AXO_SqliteBusyWait wait);

//! The real wait: a semaphore waited on for `waitMs`; a wait above 2000 ms on a thread with a
//! passport registers a shutdown timeout, so a process stop ends it at once. False after a stop.
bool AXO_Sqlite_WaitBusy(int64_t waitMs, int attempt);

//! The wait of call `attempt` and the time spent by the calls before it, for poll time `pollMs`:
//! 50 ms for attempt 0, min(50 × attempt, pollMs) after; the spent time is the sum of the waits of
//! attempts 1 .. attempt (computed in closed form: a busy event can see many calls).
int64_t AXO_Sqlite_BusyWaitMs(int attempt, int64_t pollMs);
int64_t AXO_Sqlite_BusySpentMs(int attempt, int64_t pollMs);
