// fsi/fsi_readertype.h — the script types "fsi.reader" and "fsi.reader.table": scripts read a scan
// with the reports' reader, logical fields, foreign keys, index substitution and schema scripts.
//
// A table object holds a counted reference to the reader object that made it, so dropping the
// reader while a table is still in use keeps the file open until the last table goes.
#pragma once
#include <memory>

#include "fsi/fsi_reader.h"
#include "fsi/fsi_readertable.h"
#include "xpl/axo/lang/axo_moduletype.h"

inline constexpr char kFsiReaderTypeName[] = "fsi.reader";
inline constexpr char kFsiReaderTableTypeName[] = "fsi.reader.table";

class FSI_ReaderType final : public AXO_ModuleType {
 public:
  FSI_ReaderType(const AXO_Object& source, const AXO_Object& lua);
  void initialize() override;
  //! 0 "open", 1 "close", 2 "tables", 3 "table".
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void __copy__(AXO_Object& result) override { result = this; }
  FSI_Reader& reader() { return *m_reader; }

 private:
  std::unique_ptr<FSI_Reader> m_reader;
};

class FSI_ReaderTableType final : public AXO_ModuleType {
 public:
  //! `owner` is the "fsi.reader" object whose reader the table reads.
  explicit FSI_ReaderTableType(const AXO_Object& owner);
  void initialize() override;
  //! 0 "record_as_list", 1 "record_as_dict", 2 "get_header", 3 "seek", 4 "next", 5 "pump".
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void __copy__(AXO_Object& result) override { result = this; }
  FSI_ReaderTable& table() { return *m_table; }

 private:
  AXO_Object m_owner;                      //!< declared before the table, which it outlives
  std::unique_ptr<FSI_ReaderTable> m_table;
};

//! The module function "create" of "fsi.reader": (source dictionary, Lua value).
void FSI_ReaderType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
