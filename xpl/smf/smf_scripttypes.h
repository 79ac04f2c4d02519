// xpl/smf/smf_scripttypes.h — the table file as scripts see it: "smf.reader", "smf.writer",
// "smf.cursor" and the table objects they hand out.
//
// Each module offers one function, create. Table objects hold a counted reference to the object
// that made them, so the file stays open (or the writer alive) as long as a table object lives.
// A restricted reader or cursor refuses to hand out values of the tables named "File" and
// "Path": rows can be counted and walked and the schema read, but values, whole rows and filters
// (which would reveal values through the rows they select) are refused.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"

//! The "API" hook of String columns, installed while the script types are registered: the name
//! "api" is looked up as a global (then built-in) of the calling script frame, its item under the
//! column's API object is called with (api, text), and the result is the column's value. Without
//! a script frame or an "api" the column reads as if it had no API object. Exceptions of the
//! lookup or the call propagate.
bool SMF_ScriptApiHook(const SMF_Value& api, const std::string& value, SMF_Value& result);

inline constexpr char kSmfReaderTypeName[] = "smf.reader";
inline constexpr char kSmfReaderTableTypeName[] = "smf.reader.table";
inline constexpr char kSmfWriterTypeName[] = "smf.writer";
inline constexpr char kSmfWriterTableTypeName[] = "smf.writer.record";
inline constexpr char kSmfCursorTypeName[] = "smf.cursor";

//! True when a restricted reader must not hand out values of the table (exact names).
bool SMF_IsRestrictedTable(const std::string& tableName);

class SMF_ReaderType final : public AXO_ModuleType {
 public:
  explicit SMF_ReaderType(bool restricted);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! The reader of the file opened last (tables keep the reader they were bound to).
  const std::shared_ptr<SMF_Reader>& reader() const { return m_reader; }
  bool isRestricted() const { return m_restricted; }

 private:
  bool m_restricted;
  std::shared_ptr<SMF_Reader> m_reader;
};

class SMF_ReaderTableType final : public AXO_ModuleType {
 public:
  //! Binds to `name` of the reader object `owner` (an "smf.reader"). Its methods: get, header,
  //! more, next, record, seek, top, schema, fields, rows, and check (decodes every value of
  //! every row, raising the decoder's error; the cursor then stands as after top).
  SMF_ReaderTableType(const AXO_Object& owner, const std::string& name);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;

 private:
  void refuseRestricted() const;

  AXO_Object m_owner;
  std::shared_ptr<SMF_Reader> m_reader;  //!< declared before the table, which it outlives
  SMF_ReaderTable m_table;
  bool m_restricted = false;
  AXO_Dictionary m_fields;
};

class SMF_WriterType final : public AXO_ModuleType {
 public:
  SMF_WriterType();
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  SMF_Writer& writer() { return m_writer; }

 private:
  friend class SMF_WriterTableType;
  SMF_Writer m_writer;
  // The writer reaches its tables at close, so it owns them; table objects only borrow theirs.
  std::vector<std::unique_ptr<SMF_WriterTable>> m_tables;
};

class SMF_WriterTableType final : public AXO_ModuleType {
 public:
  SMF_WriterTableType(const AXO_Object& owner, SMF_WriterTable& table);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;

 private:
  AXO_Object m_owner;
  SMF_WriterTable* m_table;  //!< owned by the writer object that m_owner keeps alive
};

class SMF_CursorType final : public AXO_ModuleType {
 public:
  explicit SMF_CursorType(bool restricted = false);
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! Advances to the next matching row of the range; false when there is none.
  bool __nonzero__() override;

 private:
  void refuseRestricted() const;
  bool matchesHere();

  //! A new reader, table and empty filter (the filter and the table refer to the ones before).
  void reset();

  bool m_restricted;
  std::unique_ptr<SMF_Reader> m_reader;
  std::unique_ptr<SMF_ReaderTable> m_table;
  std::unique_ptr<SMF_RecordFilter> m_filter;
  bool m_filterActive = false;
  bool m_started = true;
  int64_t m_rangeStart = 0;
  int64_t m_rangeCount = 0;
  bool m_hasHeader = false;
  std::vector<int> m_headerIndex;
  AXO_List m_headerRows;
  std::vector<std::string> m_headerNames;
};

//! The modules' create functions: "smf.reader" (optional restricted flag), "smf.writer",
//! "smf.cursor" (optional restricted flag, as the reader's).
void SMF_ReaderType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void SMF_WriterType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void SMF_CursorType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

//! Lifecycle init function: offers the three create functions to the module registry.
void SMF_ScriptTypes_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers SMF_ScriptTypes_Register with the lifecycle registry.
void SMF_ScriptTypes_RegisterLifecycle();
