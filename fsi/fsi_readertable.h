// fsi/fsi_readertable.h — FSI_ReaderTable: a row cursor over one table of a scan file whose fields
// resolve through value accessors, and the table connection with its Lua schema script.
//
// Value accessor: a tuple (mode, field index, ..., default). Modes:
//   0        the field's own value                                (mode, i, default)
//   2        foreign key into table FTable, column FShow, cached  (mode, i, slot, column, cache, default)
//   3        the same, FMode "1:1", not cached                    (mode, i, slot, column, default)
//   4        FMode "UDP": property FShow of the foreign rows      (mode, i, slot, name, default)
//   5        FTable "Path": the folder's column                    (mode, i, path column, root column|None, default)
//   100-212  FTable "PathLevel" by FShow: the folder the field's value names (number or path),
//            located in the path-level index          (mode, i, default)
//   300/301  FTable "PathName" (FShow Path/UNC): the folder's path text in the path-name index
//                                                          (mode, i, default)
// A key of 0 gives the default. Row convention of the index-served Path table: row n is folder n,
// row 1 the base, and the folders below folder p are rows p+1 .. p+TreePaths. A scan's own Path
// table stores folder n on row n-1 (folder 1, the point above the first folder, has no row);
// key 1 (the base) reads row 1 of the scan's "Root" table when it has one, else the default.
//
// Every accessor is built once per table (get_header) and compiled into a native form that
// get_record evaluates per row without parsing the tuple again.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsi/fsi_reader.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/smf/smf_reader.h"

inline constexpr int kFsiForeignSlots = 32;
inline constexpr int kFsiMaxSelected = 256;
//! Mode 2 keeps at most this many keys; a full cache starts over (owners number in the hundreds,
//! a lookup keyed by folder would otherwise grow with the scan).
inline constexpr size_t kFsiLookupCacheMaxKeys = 65536;

enum FSI_AccessMode : int32_t {
  kFsiModeOwn = 0,
  kFsiModeLookup = 2,
  kFsiModeOneToOne = 3,
  kFsiModeProperty = 4,
  kFsiModePath = 5,
  kFsiModeLevelSize = 100,
  kFsiModeLevelSpace = 101,
  kFsiModeLevelFiles = 102,
  kFsiModeLevelDepth = 150,
  kFsiModeLevelTreeSize = 200,
  kFsiModeLevelTreeSpace = 201,
  kFsiModeLevelTreeFiles = 202,
  kFsiModeLevelLastCreated = 210,
  kFsiModeLevelLastModified = 211,
  kFsiModeLevelLastAccessed = 212,
  kFsiModePathNamePath = 300,
  kFsiModePathNameUnc = 301,
};

class FSI_PathLevelHelper;
class FSI_PathNameHelper;

class FSI_ReaderTable : public SMF_ReaderTable {
 public:
  //! Unconnected: empty accessors, empty slots, no selection.
  explicit FSI_ReaderTable(FSI_Reader& reader);
  ~FSI_ReaderTable() override;

  // ---- Connection (schema scripts) ----
  //! Connects to `name` (a scan table, an index-served "Path"/"Entity" when `substitute`, or a
  //! logical table of the schema script) and runs the script resolved for it. `options` is a
  //! dictionary the script functions receive. No usable Lua state: TypeError.
  void connect(const std::string& name, const AXO_Object& options, bool substitute);
  //! connect with a new empty options dictionary.
  void open(const std::string& name, bool substitute);

  // ---- Accessors ----
  using SMF_ReaderTable::getProperty;
  //! Builds the accessor tuple and the properties dictionary of field `index`, opening the
  //! foreign tables it needs.
  void getProperty(AXO_Object& accessor, AXO_Object& properties, int index) override;
  //! The value the accessor describes for the current row.
  void resolveForeignKey(AXO_Object& result, const AXO_Object& accessor) override;
  //! DatabaseError with the type value; unlike the base, no file name.
  [[noreturn]] void raiseError(const char* type, const char* message) const override;

  //! For each selected field: builds its accessor (kept under the field's name) and puts its
  //! properties into `container`: appended to a list, stored under the field's key in a
  //! dictionary; any other container is left as it is. Empty holder: AssertionError.
  void get_header(const AXO_Object& container);
  //! The selected fields' values of the current row, appended to a list or tuple or stored in a
  //! dictionary; other containers: RuntimeError "Unsupported type passed to FSI_ReaderTable::get_record()".
  void get_record(const AXO_Object& container);

  // ---- Selection ----
  //! Appends field `index`; more than 256: DatabaseError "Too many selected fields".
  void selectField(int index);
  int selectedCount() const { return static_cast<int>(m_selected.size()); }
  int selectedField(int position) const { return m_selected[static_cast<size_t>(position)]; }
  const AXO_Dictionary& accessors() const { return m_accessors; }
  FSI_Reader& reader() const { return m_reader; }
  //! True when the table was bound to an index in place of the scan's own table.
  bool isIndexServed() const { return m_indexServed; }

  // ---- Schema operations of the closure ("table" in a schema script) ----
  //! Runs one closure operation; unknown methods answer None.
  void callOperation(AXO_Object& result, const std::string& method, const AXO_Tuple& args);

 private:
  struct Compiled;
  struct Foreign {
    std::unique_ptr<FSI_ReaderTable> table;
    std::string name;
  };

  //! The slot of `name`, opening the table in the first empty slot; all 32 taken: AssertionError.
  int foreignSlot(const std::string& name);
  FSI_ReaderTable& slotTable(int slot) { return *m_foreign[static_cast<size_t>(slot)].table; }
  void openPathTables();
  //! The index in `table` of field `show`, or DatabaseError "$field is not a property on $table objects.".
  int requireShow(FSI_ReaderTable& table, const std::string& show, const std::string& tableName);
  const Compiled& compiledFor(const AXO_Object& accessor);
  void compile(Compiled& out, const AXO_Object& accessor);
  void evaluate(Compiled& accessor, AXO_Object& result);
  //! The value of column `column` of `table`'s row `row` (seeking when needed).
  void readForeign(FSI_ReaderTable& table, int64_t row, int column, AXO_Object& result);
  void bindTable(const std::string& name, bool substitute, class AXO_Lua& schemaLua, const AXO_Object& options);

  //! The path-level index the modes 100-212 read, opened at the first such field.
  FSI_PathLevelHelper& pathLevels();
  //! The path-name index the modes 300/301 read, opened at the first such field.
  FSI_PathNameHelper& pathNames();

  FSI_Reader& m_reader;
  std::unique_ptr<FSI_PathLevelHelper> m_pathLevels;
  std::unique_ptr<FSI_PathNameHelper> m_pathNames;
  AXO_Dictionary m_accessors;                     //!< field name -> accessor tuple
  std::unique_ptr<FSI_ReaderTable> m_pathTable;   //!< "Path", opened on first need
  std::unique_ptr<FSI_ReaderTable> m_rootTable;   //!< "Root", with the path table when the scan has one
  bool m_pathTableIndexServed = false;
  std::vector<Foreign> m_foreign;                 //!< up to 32 foreign tables, in the order met
  AXO_Dictionary m_outputNames;                   //!< field name -> dictionary key (a cache)
  std::vector<int> m_selected;                    //!< field indices get_header/get_record return
  std::vector<std::unique_ptr<Compiled>> m_compiled;  //!< by selected position, after get_header
  std::unordered_map<const AXO_Type*, std::unique_ptr<Compiled>> m_compiledByTuple;
  std::vector<AXO_Object> m_keys;                 //!< dictionary keys by selected position
  bool m_indexServed = false;
  bool m_logicalTable = false;
};

//! The closure a schema script reaches as "table": a "CodeType" value (Lua calls it as a
//! function) that borrows one table for the length of its connection.
class FSI_ReaderTable_Closure final : public AXO_Type {
 public:
  explicit FSI_ReaderTable_Closure(FSI_ReaderTable& table);
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! After the connection: later calls raise RuntimeError instead of reaching a freed table.
  void detach() { m_table = nullptr; }

 private:
  FSI_ReaderTable* m_table;
};

//! The nine-line prelude compiled into every table's Lua state before its schema script.
extern const char kFsiSchemaPrelude[];
