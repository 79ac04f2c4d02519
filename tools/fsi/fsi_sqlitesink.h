// tools/fsi/fsi_sqlitesink.h — the test bed's database callables: SQLite and a null sink.
//
// The report natives hand their rows to a callable that the calling scripts supply. On the
// server that is built on "axo.sqlite"; the test bed talks to SQLite directly through this one,
// with the same contract every such callable must keep:
//   (sql)                    run one statement
//   (sql, rows)              run one parameterised statement per tuple of the list, in one
//                            transaction (all rows or none)
//   (sql, value)             run it once with one bound value
//   ("set", name, value)     a variable for later placeholders
// Placeholders: "$table" and "${table}" become the caller's table name, which must be an
// identifier ([A-Za-z_][A-Za-z0-9_]*); "$cache" and "$ipath__c" are bound as values, never
// pasted into the text. "about" (cache, object) and "details" exist from the start.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/axo/object/axo_type.h"

struct sqlite3;

inline constexpr int kFsiDetailsFieldColumns = 32;

//! True when `name` is a plain identifier ([A-Za-z_][A-Za-z0-9_]*).
bool FSI_IsIdentifier(const std::string& name);

class FSI_SqliteSink final : public AXO_Type {
 public:
  //! Opens or creates the database; a table name that is not an identifier raises ValueError and
  //! opens nothing. SQLite failures raise DatabaseError with SQLite's message.
  FSI_SqliteSink(const std::string& path, const std::string& table, int64_t cache);
  ~FSI_SqliteSink() override;

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! Assignment keeps the same sink.
  void __copy__(AXO_Object& result) override { result = this; }

  //! One JSON line per statement run: {"sql": text with "?" marks, "rows": [[values...]...]}, the
  //! values in mark order, so another SQLite can replay the calls.
  const std::vector<std::string>& log() const { return m_log; }
  int64_t callCount() const { return m_calls; }

 private:
  void run(const std::string& sql, const AXO_Object& rows, bool isBatch, bool hasValue);
  [[noreturn]] void raise(const char* what) const;

  sqlite3* m_db = nullptr;
  std::string m_table;
  int64_t m_cache;
  AXO_Object m_ipath;
  std::vector<std::string> m_log;
  int64_t m_calls = 0;
};

//! Accepts the four call forms and keeps nothing: the engine's share of a run without SQLite.
class FSI_NullSink final : public AXO_Type {
 public:
  FSI_NullSink();
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __copy__(AXO_Object& result) override { result = this; }
  int64_t callCount() const { return m_calls; }
  int64_t rowCount() const { return m_rows; }

 private:
  int64_t m_calls = 0;
  int64_t m_rows = 0;
};
