// src/axo_sqlite/axo_sqlite_cursor.h — the cursor of "axo.sqlite": runs the statements of one SQL
// text on its connection, binds parameters and fetches rows as script values.
//
// State. After `execute` the cursor holds up to ten prepared statements (one slot each, in text
// order), a result list with one record per statement, and the index of the current set:
//
//   reset ──execute──▶ set 0 current ──nextset──▶ set k current ──nextset past the end──▶ reset
//                          │  fetch: rows of the current statement; its last row finalizes it
//                          └─ any error, `close`, a new execute: reset (every slot finalized)
//
// Every statement's first step runs during `execute`, so a write takes effect before any fetch
// and a SELECT's first row is waiting. A record holds "sql" (its text), "__first_step" (the
// first step's result until a fetch consumes it), "rowcount" (-1 for a row, else the connection's
// total change count, sqlite3_total_changes, right after the step) and "description" (None for no
// row, else one 7-tuple per column).
//
// Invariant: a slot is non-null exactly while its statement is prepared and not finalized; any
// raise from execute or fetch leaves every slot null, so no statement keeps a lock.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"

struct sqlite3;
struct sqlite3_stmt;

inline constexpr char kAxoSqliteCursorType[] = "AXO_Sqlite_Cursor";

//! Statements one `execute` text may hold; more raise (nothing is executed).
inline constexpr int kAxoSqliteStatementSlots = 10;

class AXO_Sqlite_Cursor final : public AXO_ModuleType {
 public:
  //! A new cursor of `connection` (an AXO_Sqlite_Connection).
  explicit AXO_Sqlite_Cursor(const AXO_Object& connection);
  ~AXO_Sqlite_Cursor() override;

  //! Runs the statements of `text` with `params` (a tuple; empty for none); the result list.
  void execute(AXO_Object& result, const char* text, const AXO_Tuple& params, const AXO_Dictionary& keywords);
  //! Runs one statement per row of `rows` (a list); the result list, or None for no rows.
  void executeMany(AXO_Object& result, const char* text, const AXO_Object& rows, const AXO_Dictionary& keywords);

  //! 0 execute, 1 executemany, 2 close, 3 nextset, 4 fetchone, 5 fetchmany, 6 fetchall.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_Sqlite_Cursor>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  struct FetchOptions {
    bool stringOnly = false;
    bool useLists = false;
  };

  sqlite3* requireHandle() const;
  void reset();
  //! Finalizes every slot (no reset of the attributes).
  void finalizeAll() noexcept;
  bool makeCurrent(int32_t index);
  //! Steps `slot`; raises the connection's kept exception (after reset) when a callback left one.
  int step(int32_t slot);
  //! Resets the cursor and raises `templ` with the handle's message under "sqlite_exec_errormsg".
  [[noreturn]] void raiseSqlError(int line, const char* serverTemplate, const char* laterTemplate, const char* message);
  [[noreturn]] void raiseBusy(int line);

  void bindValue(sqlite3_stmt* statement, int index, const AXO_Object& value, bool marshalled);
  void bindNamed(sqlite3_stmt* statement, const AXO_Object& values);
  //! Binds the parameters of `statement` from `params`, starting at item `next`; answers the next
  //! item.
  int32_t bindPositional(sqlite3_stmt* statement, const AXO_Tuple& params, int32_t next);

  //! The next row of the current set into `result` (None at the end); false at the end.
  bool fetchRow(AXO_Object& result, const FetchOptions& options);
  void fetchOne(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void fetchMany(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void fetchAll(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

  AXO_Object m_connection;  //!< the AXO_Sqlite_Connection (counted)
  AXO_Object m_results;     //!< list of result records, or empty (None to scripts)
  int32_t m_current = -1;   //!< index of the current set, -1 for none
  sqlite3_stmt* m_statements[kAxoSqliteStatementSlots] = {};
  int m_firstStep[kAxoSqliteStatementSlots] = {};     //!< first step's result not yet fetched, 0 none
  AXO_Object m_descriptions[kAxoSqliteStatementSlots];  //!< each set's description tuple (or empty)
  bool m_stepping = false;  //!< inside sqlite3_step: callbacks may not use this cursor
};
