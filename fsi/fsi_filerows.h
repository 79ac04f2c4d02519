// fsi/fsi_filerows.h — pieces the reports over the File and permission rows of named folders share:
// a column handle that reads any stored type, the folder entries of "paths", and integer values.
#pragma once
#include <cstdint>
#include <string>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_readertable.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/smf/smf_record.h"

//! A handle bound by name to a stored column of whatever type; reading an unbound one raises
//! "Field is not connected to a table" at first use, as the stored-column reads do.
class FSI_StoredColumn : public SMF_FieldHandle {
 public:
  FSI_StoredColumn(SMF_Record& table, const std::string& name) : m_record(table) { connect(table, name); }
  int64_t i64() {
    SMF_Field& field = value();
    int64_t out = 0;
    field.asI64(m_record.schema().getField(m_index), out);
    return out;
  }
  void ymd(int& year, int& month, int& day) {
    int hour = 0, minute = 0, second = 0;
    value().asYMDHMS(year, month, day, hour, minute, second);
  }
  void object(SMF_Value& out) { asString(out); }

 private:
  SMF_Record& m_record;
};

//! A reader-table field read through its value accessor (logical and foreign-key fields too).
class FSI_FieldValue {
 public:
  FSI_FieldValue(FSI_ReaderTable& table, const std::string& name) : m_table(table) {
    AXO_Object properties;
    table.getProperty(m_accessor, properties, table.getFieldIndex(name));
  }
  void get(AXO_Object& out) { m_table.resolveForeignKey(out, m_accessor); }

 private:
  FSI_ReaderTable& m_table;
  AXO_Object m_accessor;
};

inline int32_t FSI_PathEntries(const AXO_Object& paths) {
  if (paths.isEmpty() || paths.is(kAxoNoneType)) return 0;
  return paths->__len__();
}

//! Locates entry `i` of "paths" (its "name"); a missing folder raises PathNotFoundException.
inline void FSI_LocatePathEntry(FSI_PathLevelHelper& levels, const AXO_Object& paths, int32_t i) {
  AXO_Object key, entry;
  AXO_Int_Set(key, i);
  paths->__getitem__(entry, key);
  levels.locate(AXO_Dictionary(entry).get("name"), true);
}

inline AXO_Object FSI_Int64Object(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

//! An integer option ("__int__" of its value), or `fallback` when absent or None.
inline int64_t FSI_IntOption(const AXO_Object& options, const char* key, int64_t fallback) {
  AXO_Object value = AXO_Dictionary(options).get(key);
  if (value.isEmpty() || value.is(kAxoNoneType)) return fallback;
  int64_t out = fallback;
  AXO_Object_AsInt64(value, out);
  return out;
}
