// src/axo_sqlite/axo_sqlite_connection.h — one open SQLite database of "axo.sqlite", with what the
// module adds to plain SQLite: the busy handler, the sandbox authorizer, the SQL functions
// `regexp` and `get`, the collations `tree` and `closure`, and script-defined functions.
//
// Exceptions and SQLite. SQLite is C: no C++ exception may unwind through it. Every callback
// catches whatever the script or the runtime raises, keeps the first such exception on the
// connection (keepException) and reports an SQL error (functions) or interrupts the statement
// (collations, which cannot report one). The cursor that stepped the statement then finalizes its
// statements, so no lock stays held, and raises the kept exception unchanged (raiseKept).
//
// Lifetime: a cursor holds its connection; the connection holds its module object and the
// script functions' dictionaries. The handle lives from connect until a successful close, or
// until the connection goes (sqlite3_close_v2, which also works with statements still open).
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"

struct sqlite3;
struct real_pcre;
struct pcre_extra;

inline constexpr char kAxoSqliteConnectionType[] = "AXO_Sqlite_Connection";

//! Bytes of the buffer the `regexp` error texts are formatted into.
inline constexpr size_t kAxoSqliteMessageBytes = 2048;

class AXO_Sqlite_Connection final : public AXO_ModuleType {
 public:
  //! Opens (or creates) `fileName` read-write and answers the connection in `result`. Failure:
  //! RuntimeError "Failed to connect/open database '$databasename': $errormsg"; the half-open
  //! handle is closed.
  static void open(AXO_Object& result, const AXO_Object& module, const char* fileName);
  ~AXO_Sqlite_Connection() override;

  //! The handle, null once closed.
  sqlite3* handle() const { return m_db; }
  //! The handle; closed: RuntimeError "An operation was attempted on a closed database handle!".
  sqlite3* requireHandle() const;
  const AXO_Object& module() const { return m_module; }

  //! Installs the sandbox authorizer when `keywords` holds "sandbox" with a nonzero integer,
  //! removes it otherwise (the handle is touched only when the state changes: setting an
  //! authorizer expires every prepared statement).
  void applySandbox(const AXO_Dictionary& keywords);

  //! Keeps the current exception (call inside a catch block); the first one kept wins until
  //! raiseKept takes it. Never raises.
  void keepCurrentException() noexcept;
  bool hasKeptException() const { return m_kept != nullptr; }
  //! Rethrows the kept exception unchanged and forgets it.
  [[noreturn]] void raiseKept();

  //! 0 close, 1 commit, 2 rollback, 3 cursor, 4 storeresultset, 5 createfunction.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_Sqlite_Connection>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  // ---- Callback bodies (called from the SQLite callbacks; they may raise) ----
  //! The `regexp` answer: 1 match, 0 none (inverted by the pattern's "N" option); an error text
  //! in `error` (answer -1) for a pattern that does not compile or a match that fails.
  int matchRegexp(const char* pattern, size_t patternBytes, const char* subject, size_t subjectBytes,
                  const char*& error);

 private:
  AXO_Sqlite_Connection(const AXO_Object& module, sqlite3* db);

  void close(AXO_Object& result);
  void createFunction(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void storeResultSet(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  void freePattern();

  AXO_Object m_module;                 //!< the AXO_Sqlite this connection was opened from
  sqlite3* m_db;                       //!< null once closed
  std::string m_patternText;           //!< text of the cached `regexp` pattern
  real_pcre* m_pattern = nullptr;      //!< compiled form of m_patternText, null when none
  pcre_extra* m_patternExtra = nullptr;  //!< the match limits of "axo.re"
  unsigned char m_negate = 0;          //!< the cached pattern's "N" option
  bool m_sandboxed = false;            //!< the sandbox authorizer is installed
  AXO_Dictionary m_functions;          //!< name -> {"scalar"} or {"step", "final"}
  std::exception_ptr m_kept;           //!< raised inside a callback, not yet rethrown
  char m_message[kAxoSqliteMessageBytes];  //!< `regexp` error texts
};
