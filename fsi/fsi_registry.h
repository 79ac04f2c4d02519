// fsi/fsi_registry.h — the report natives: their registry entries and the call frame they share.
//
// Each of the eighteen natives (fifteen reports, three index helpers) is one lifecycle entry whose
// init function, registerNativeCall, offers it as the function "call" of its dotted module; a
// nineteenth entry offers "create" of "fsi.reader". Every report runs the same frame:
//
//   1  check the arguments ("s|ooo", the message name)
//   2  "version": answer the version, touch nothing else
//   3  source and options must be dictionaries, "lua" a Lua state     } checked before anything
//   4  open the reader over the source and the Lua value              } is sent or created, so a
//   5  "paths" from the source, "filter" from the options             } refused call creates nothing
//   6  CREATE statements through the database callable
//   7  the reader table (File or Path) with index substitution, and its header
//   8  the record filter (with the filter issue)
//   9  the body: rows gathered and sent in batches
//  10  the about row (the ten reports that send one)
//  11  release in reverse order of construction (also when a step raises)
//
// A native whose body this build does not have raises "$name is not available in this build"
// after step 5: the checks and the open still report bad input first, and nothing is created.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "fsi/fsi_reader.h"
#include "fsi/fsi_readertable.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"

struct FSI_ReportCall;
using FSI_ReportBody = void (*)(FSI_ReportCall& call);

enum class FSI_NativeKind : uint8_t {
  tableReport,  //!< reads one table of the scan (steps 6-10)
  indexReport,  //!< reads only the path-level index (no table, no filter)
  helper,       //!< builds or opens one index; writes nothing through the callable
};

struct FSI_NativeEntry {
  const char* dottedName;    //!< module under which scripts find the native
  const char* messageName;   //!< what the argument check names in its errors
  int version;               //!< the answer to "version"
  FSI_NativeKind kind;
  const char* tableName;     //!< tableReport: the table read ("File", "Path", ...)
  const char* const* creates;  //!< CREATE statements sent at step 6, null-terminated (null: none)
  bool sendsAbout;           //!< ends with the about row
  FSI_ReportBody body;       //!< null: not available in this build
};

//! What one report call holds while it runs. Members are destroyed in reverse order: the table
//! before the reader it reads.
struct FSI_ReportCall {
  const FSI_NativeEntry& entry;
  AXO_Object command;
  AXO_Object db;        //!< the database callable (borrowed from the arguments)
  AXO_Object source;    //!< dictionary
  AXO_Object options;   //!< dictionary
  AXO_Object lua;       //!< an AXO_Lua
  AXO_Object dcursor;   //!< keyword "dcursor", or empty
  AXO_Object paths;     //!< the source's "paths", or empty
  std::string filter;   //!< the options' "filter", "" when absent
  AXO_Object about;     //!< the body's about dictionary (a new empty one to start with)
  AXO_Object header;    //!< the table's header list (tableReport)
  AXO_Object result;    //!< what the native answers (None unless the body sets it)
  std::unique_ptr<FSI_Reader> reader;
  std::unique_ptr<FSI_ReaderTable> table;

  explicit FSI_ReportCall(const FSI_NativeEntry& nativeSpec) : entry(nativeSpec) {}

  // The database-callable protocol; errors of the callable propagate unchanged.
  //! (sql): a statement without bound values.
  void sendStatement(const char* sql) const;
  //! (sql, rows): one parameterised statement per tuple of `rows` (a list).
  void sendBatch(const char* sql, const AXO_Object& rows) const;
  //! (sql, value).
  void sendSingle(const char* sql, const AXO_Object& value) const;
  //! ("set", name, value): a variable for later placeholders ("ipath" -> "$ipath__c").
  void sendSet(const char* name, const AXO_Object& value) const;
};

//! The about statement of the ten reports that end with one.
inline constexpr char kFsiAboutStatement[] = "insert into about (cache, object) values ($cache, ?)";

//! The eighteen natives in registry order, then the count.
const FSI_NativeEntry* FSI_NativeEntrys(size_t& count);
//! The entry of a dotted name, or null.
const FSI_NativeEntry* FSI_FindNative(const char* dottedName);

//! Runs the frame above for `entry`. The result holder receives the version or what the body
//! answers; it stays empty otherwise.
void FSI_RunNative(const FSI_NativeEntry& entry, AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! The lifecycle init function of every entry: on start offers `function` (a bridge function) as
//! "call" of `dottedName` ("create" for "fsi.reader"); on stop nothing.
void registerNativeCall(bool start, const char* dottedName, EPA_LifeCycleFunction function);
//! Registers the nineteen entries with the lifecycle registry (no dependencies, no names).
void FSI_Registry_RegisterLifecycle();
