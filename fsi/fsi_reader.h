// fsi/fsi_reader.h — FSI_Reader: the report engine's handle on one open scan file.
//
// It is the table-file reader plus what every report, helper and table needs of its caller: the
// source dictionary (shared, not copied: keys the caller adds later are visible), the caller's Lua
// value (held whatever its type; only an "AXO_Lua" answers getLua), and the two indexes that stand
// in for the raw "Entity" and "Path" tables, created on first use and owned from then on.
//
// Ownership: reader tables and filters built over a reader borrow it; the reader outlives them.
#pragma once
#include <memory>
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_reader.h"

//! An index cached beside the scan file that serves one table in place of the scan's own: the
//! user index serves "Entity", the path-name index "Path" (its rows follow the folder numbers).
class FSI_IndexHelper {
 public:
  virtual ~FSI_IndexHelper() = default;
  //! The reader of the index's data stream and the name of the table that serves.
  virtual SMF_Reader& indexReader() = 0;
  virtual const char* servedTable() const = 0;
};

class FSI_Reader : public SMF_Reader {
 public:
  //! Takes `parameters` (a dictionary, shared) and the Lua value, then opens the file named by
  //! the parameters' "fsi" (absent: the empty name). Open errors propagate; nothing is kept.
  FSI_Reader(const AXO_Object& parameters, const AXO_Object& lua);
  ~FSI_Reader() override;

  //! The held value when it is a Lua bridge, else null.
  AXO_Lua* getLua() override;
  const AXO_Dictionary& parameters() const { return m_parameters; }
  const AXO_Object& luaValue() const { return m_lua; }

  //! The user index (serves "Entity") and the path-name index (serves "Path"), created and opened
  //! or built on first call; null only when a test has installed no maker (the tables are then
  //! read from the scan itself).
  FSI_IndexHelper* getUserIndex();
  FSI_IndexHelper* getPathNameIndex();

 private:
  AXO_Dictionary m_parameters;
  AXO_Object m_lua;
  std::unique_ptr<FSI_IndexHelper> m_userIndex;
  std::unique_ptr<FSI_IndexHelper> m_pathNameIndex;
  bool m_userIndexTried = false;
  bool m_pathNameIndexTried = false;
};

//! Makers of the two indexes (FSI_EntityHelper_Make and FSI_PathNameHelper_Make by default); null
//! reads the scan's own tables.
using FSI_IndexMaker = std::unique_ptr<FSI_IndexHelper> (*)(FSI_Reader& reader);
void FSI_Reader_SetIndexMakers(FSI_IndexMaker userIndex, FSI_IndexMaker pathNameIndex);
