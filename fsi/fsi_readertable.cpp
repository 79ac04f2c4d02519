// fsi/fsi_readertable.cpp — reader tables: value accessors, headers and records.
#include "fsi/fsi_readertable.h"

#include <cstring>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_pathname.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Turns the fields of a scan table into script values, following the tags that link a field to
// another table or index. getProperty describes a field as an accessor tuple, compile turns the
// tuple into a native form, and evaluate applies that form to the table's current row. get_header
// does the first two steps for the selected fields and must run before get_record;
// resolveForeignKey takes a single accessor and compiles it on first use. Linked tables and index
// helpers are opened when first needed and shared between accessors, so their row position carries
// no meaning from one read to the next.
constexpr const char* kFsiReaderTableSource = "fsi_readertable";

// Ties an FShow name of the path-level index to the mode that computes it; bytes marks the values
// that get the "bytes" style.
struct FsiLevelShow {
  const char* show;
  int32_t mode;
  bool bytes;
};
constexpr FsiLevelShow kFsiLevelShows[] = {
    {"Size", kFsiModeLevelSize, true},           {"Space", kFsiModeLevelSpace, true},
    {"Files", kFsiModeLevelFiles, false},        {"Depth", kFsiModeLevelDepth, false},
    {"TreeSize", kFsiModeLevelTreeSize, true},   {"TreeSpace", kFsiModeLevelTreeSpace, true},
    {"TreeFiles", kFsiModeLevelTreeFiles, false}, {"LastCreated", kFsiModeLevelLastCreated, false},
    {"LastModified", kFsiModeLevelLastModified, false}, {"LastAccessed", kFsiModeLevelLastAccessed, false},
};

// A missing tag reads as empty text, so getProperty treats an absent FTable and an empty one
// alike, as a field of its own table.
std::string fsiTagText(const SMF_FieldMeta& meta, const char* key) {
  const SMF_Value* v = SMF_FindTag(meta.tags(), key);
  if (v == nullptr) return std::string();
  return SMF_ValueText(*v);
}

//! "String", "I32", "I64", "DateTime", "Flag", "Tree"; any other code: SystemError.
const char* fsiTypeName(int code) {
  switch (code) {
    case kSmfTypeString:
    case kSmfTypeString2: return "String";
    case kSmfTypeI32: return "I32";
    case kSmfTypeI64: return "I64";
    case kSmfTypeDate:
    case kSmfTypeDateTime: return "DateTime";
    case kSmfTypeFlag: return "Flag";
    case kSmfTypeTree: return "Tree";
    default:
      throw XPK_Exception(kFsiReaderTableSource, __LINE__, "SystemError", "", "Invalid database field type");
  }
}

[[noreturn]] void fsiRaiseNotProperty(const std::string& field, const std::string& table) {
  // The trace names are the ones listed in the throw and used as $field and $table in the message,
  // so they have to be renamed together.
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("field", field.c_str());
  XPK_ThreadGlobal::traceString("table", table.c_str());
  XPK_ThreadGlobal::traceString("type", kSmfErrorRuntime);
  throw XPK_Exception(kFsiReaderTableSource, __LINE__, "DatabaseError", "field,table,type",
                      "$field is not a property on $table objects.");
}

}  // namespace

//! The native form of an accessor tuple.
struct FSI_ReaderTable::Compiled {
  int32_t mode = 0;
  // Column of this table that holds the value itself or the key that leads to it.
  int field = 0;
  // Position in m_foreign, or -1 for the modes that use no slot.
  int slot = -1;
  int column = -1;       //!< modes 2, 3: column in the foreign table; 5: in the path table
  int rootColumn = -1;   //!< mode 5: column in the root table, -1 for None
  std::string property;  //!< mode 4
  // The answer for key 0, which stands for no linked row.
  AXO_Object defaultValue;
  AXO_Object tuple;      //!< the accessor it was compiled from (kept alive for the by-tuple map)
  std::unordered_map<int64_t, AXO_Object> cache;  //!< mode 2
  int64_t lastKey = 0;   //!< modes 5, 300, 301: the key last read (0: none)
  // Belongs to lastKey and has no meaning while that is 0.
  AXO_Object lastValue;
};

// ---- Construction -------------------------------------------------------------------------------

FSI_ReaderTable::FSI_ReaderTable(FSI_Reader& reader) : m_reader(reader) {}

// The helpers and tables released here were all built over m_reader, so this table must be
// destroyed while the reader is still open.
FSI_ReaderTable::~FSI_ReaderTable() {
  m_pathNames.reset();
  m_pathLevels.reset();
  m_compiledByTuple.clear();
  m_compiled.clear();
  m_foreign.clear();
  m_rootTable.reset();
  m_pathTable.reset();
}

void FSI_ReaderTable::raiseError(const char* type, const char* message) const {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("type", type);
  throw XPK_Exception(kFsiReaderTableSource, __LINE__, "DatabaseError", "type", message);
}

void FSI_ReaderTable::selectField(int index) {
  // Tested before the push, so a full selection stays as it was. Selecting a field after
  // get_header makes the selection longer than the compiled list, and get_record refuses until the
  // header is taken again.
  if (static_cast<int>(m_selected.size()) >= kFsiMaxSelected) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("table", getName().c_str());
    XPK_ThreadGlobal::traceString("type", kSmfErrorRuntime);
    throw XPK_Exception(kFsiReaderTableSource, __LINE__, "DatabaseError", "table,type", "Too many selected fields");
  }
  m_selected.push_back(index);
}

// ---- Foreign tables -----------------------------------------------------------------------------

int FSI_ReaderTable::foreignSlot(const std::string& name) {
  // Accessor tuples store the slot number, so tables are appended and never reordered. A name
  // already present is answered before the limit is checked, so the limit applies to new tables.
  for (size_t i = 0; i < m_foreign.size(); ++i)
    if (m_foreign[i].name == name) return static_cast<int>(i);
  XPK_ASSERT(kFsiReaderTableSource, m_foreign.size() < static_cast<size_t>(kFsiForeignSlots));
  auto table = std::make_unique<FSI_ReaderTable>(m_reader);
  table->open(name, true);
  // An empty table has no row 1 to stand on.
  if (table->getRowCount() > 0) table->seek(1);
  // The slot is added only after open and seek have succeeded, so a failure leaves no half-open
  // table behind.
  m_foreign.push_back(Foreign{std::move(table), name});
  return static_cast<int>(m_foreign.size() - 1);
}

void FSI_ReaderTable::openPathTables() {
  if (!m_pathTable) {
    auto table = std::make_unique<FSI_ReaderTable>(m_reader);
    table->open("Path", true);
    if (table->getRowCount() > 0) table->seek(1);
    // Remembers which row numbering the table uses: evaluate reads folder n from row n or from row
    // n-1 depending on this flag.
    m_pathTableIndexServed = table->isIndexServed();
    m_pathTable = std::move(table);
  }
  // "Root" is optional; without it the accessor gets None as its root column and the base folder
  // is answered from elsewhere.
  if (!m_rootTable && m_reader.hasTable("Root")) {
    auto table = std::make_unique<FSI_ReaderTable>(m_reader);
    table->open("Root", true);
    if (table->getRowCount() > 0) table->seek(1);
    m_rootTable = std::move(table);
  }
}

FSI_PathLevelHelper& FSI_ReaderTable::pathLevels() {
  if (!m_pathLevels) {
    auto helper = std::make_unique<FSI_PathLevelHelper>(m_reader);
    // The helper is opened with an empty dictionary, so the options of a report call have no
    // influence on the level values shown in fields.
    AXO_Object options;
    AXO_Dict_New(options);
    helper->open(options);
    m_pathLevels = std::move(helper);
  }
  return *m_pathLevels;
}

FSI_PathNameHelper& FSI_ReaderTable::pathNames() {
  if (!m_pathNames) {
    auto helper = std::make_unique<FSI_PathNameHelper>(m_reader);
    helper->openOrBuild();
    // Stored only once it is open or built; after an exception the member stays null and the next
    // call tries again.
    m_pathNames = std::move(helper);
  }
  return *m_pathNames;
}

int FSI_ReaderTable::requireShow(FSI_ReaderTable& table, const std::string& show, const std::string& tableName) {
  // The lookup is asked not to raise, so that a missing column is reported with both the property
  // and the table name.
  const int index = table.schema().getFieldIndex(show, false);
  if (index < 0) fsiRaiseNotProperty(show, tableName);
  return index;
}

// ---- Building accessors -------------------------------------------------------------------------

void FSI_ReaderTable::getProperty(AXO_Object& accessor, AXO_Object& properties, int index) {
  if (index < 0 || index >= getFieldCount()) raiseError(kSmfErrorRuntime, "Field index out of range");
  const SMF_FieldMeta& meta = schema().getField(index);
  const std::string ftable = fsiTagText(meta, "FTable");
  const std::string fmode = fsiTagText(meta, "FMode");
  const std::string fshow = fsiTagText(meta, "FShow");
  // The layout is mode, field index, the items of that mode, then the default value. A lookup in
  // slot 0, column 2 begins (mode, index, 0, 2). compile reads these by position, so the two
  // functions must change together.
  AXO_Tuple tuple;
  AXO_Dictionary props;
  props.setString("name", meta.getName().c_str());
  // The field whose tags and type describe the value: this field itself, unless a linked column
  // takes over below.
  const SMF_FieldMeta* supplier = &meta;

  // The table name is tested before FMode, so a field linked to one of the path tables is handled
  // as such whatever its FMode says.
  if (ftable == "PathName" || ftable == "PathLevel") {
    int32_t mode = -1;
    bool bytes = false;
    if (ftable == "PathName") {
      if (fshow == "Path") mode = kFsiModePathNamePath;
      else if (fshow == "UNC") mode = kFsiModePathNameUnc;
    } else {
      for (const auto& level : kFsiLevelShows)
        if (fshow == level.show) {
          mode = level.mode;
          bytes = level.bytes;
        }
    }
    // A value the index does not offer has no defined meaning: refuse it by name.
    if (mode < 0) fsiRaiseNotProperty(fshow, ftable);
    tuple.appendInt(mode);
    tuple.appendInt(index);
    if (ftable == "PathName") {
      props.setString("type", "String");
      props.setString("style", "pathname");
      // Opened now although no value is needed yet, so that a failing index shows up while the
      // header is made and not in the middle of the rows.
      pathNames();
    } else {
      props.setString("type", "I64");
      if (bytes) props.setString("style", "bytes");
      pathLevels();
    }
  } else if (ftable == "Path") {
    tuple.appendInt(kFsiModePath);
    tuple.appendInt(index);
    openPathTables();
    const int column = requireShow(*m_pathTable, fshow, ftable);
    tuple.appendInt(column);
    if (m_rootTable) {
      // The root column is searched by name because its position in "Root" may differ from the one
      // in "Path".
      const int root = m_rootTable->schema().getFieldIndex(fshow, false);
      AXO_Object rootColumn;
      if (root >= 0) AXO_Int_Set(rootColumn, root);
      else AXO_Object_SetNone(rootColumn);
      tuple.append(rootColumn);
    } else {
      tuple.append(AXO_Object(AXO_None()));
    }
    // Type and style come from the "Path" column, also for the base folder whose value may be read
    // from "Root".
    supplier = &m_pathTable->schema().getField(column);
  } else if (fmode == "1:1") {
    tuple.appendInt(kFsiModeOneToOne);
    tuple.appendInt(index);
    const int slot = foreignSlot(ftable);
    tuple.appendInt(slot);
    const int column = requireShow(slotTable(slot), fshow, ftable);
    tuple.appendInt(column);
    supplier = &slotTable(slot).schema().getField(column);
  } else if (fmode == "UDP") {
    tuple.appendInt(kFsiModeProperty);
    tuple.appendInt(index);
    tuple.appendInt(foreignSlot(ftable));
    // FShow is here the name of a property to look for in the rows, not a column, so it is stored
    // as text and not checked against the schema.
    tuple.appendString(fshow.c_str());
    props.setString("type", "String");
    props.setString("label", meta.getName().c_str());
  } else if (!ftable.empty()) {
    tuple.appendInt(kFsiModeLookup);
    tuple.appendInt(index);
    const int slot = foreignSlot(ftable);
    tuple.appendInt(slot);
    // A missing FShow in a lookup table is the same fault as in the others: name it.
    const int column = requireShow(slotTable(slot), fshow, ftable);
    tuple.appendInt(column);
    AXO_Object cache;
    AXO_Dict_New(cache);
    tuple.append(cache);
    supplier = &slotTable(slot).schema().getField(column);
  } else {
    tuple.appendInt(kFsiModeOwn);
    tuple.appendInt(index);
  }

  // A style set by a branch above wins over the supplier's tag; without either, the properties
  // have no "style" key.
  if (!props.hasKey(AXO_String_New("style"))) {
    const SMF_Value* style = SMF_FindTag(supplier->tags(), "style");
    if (style != nullptr) {
      AXO_Object value;
      SMF_ValueToObject(*style, value);
      props.set("style", value);
    }
  }
  // The path-name and path-level branches have set a type already, because their own field holds a
  // key and its stored type would describe the wrong value.
  if (!props.hasKey(AXO_String_New("type"))) props.setString("type", fsiTypeName(supplier->getType()));
  const std::string type = AXO_Object_AsString(props.get("type"));
  AXO_Object defaultValue;
  // Numbers default to 0, trees to an empty list, and texts, dates and flags to an empty text.
  if (type == "I32" || type == "I64") AXO_Int_Set(defaultValue, 0);
  else if (type == "Tree") AXO_List_New(defaultValue, 0);
  else AXO_String_Set(defaultValue, "");
  // Appended last in every mode, so compile finds it at the end whatever the length of the tuple.
  tuple.append(defaultValue);
  accessor = tuple.getObject();
  properties = props.getObject();
}

// ---- Evaluating accessors -----------------------------------------------------------------------

namespace {
//! The value of column `index` of the table's current row as a script value. Integers and plain
//! texts take the direct path; everything else (dates, flags, trees, transformed columns) goes
//! through the column's own text form.
void fsiColumnValue(SMF_ReaderTable& table, int index, AXO_Object& out) {
  SMF_RecordData& row = table.row();
  // Checked against the current record's field count before the schema or the field is touched.
  if (index < 0 || index >= row.getFieldCount()) table.raiseError(kSmfErrorRuntime, "Field index not in valid range");
  const SMF_FieldMeta& meta = table.schema().getField(index);
  SMF_Field& field = row.field(index);
  // The direct path returns the stored value as it is, so it is closed to columns with a transform
  // or an attached object. Without this test a column that masks names would show them in full.
  if (meta.transform() == SMF_TransformKind::none && meta.apiObject().isNone()) {
    switch (field.typeCode()) {
      case kSmfTypeI32: AXO_Int_Set64(out, static_cast<SMF_I32Field&>(field).value()); return;
      case kSmfTypeI64: AXO_Int_Set64(out, static_cast<SMF_I64Field&>(field).value()); return;
      case kSmfTypeString: {
        const std::string& text = static_cast<SMF_StringField&>(field).text();
        AXO_String_SetN(out, text.data(), text.size());
        return;
      }
      default: break;
    }
  }
  SMF_Value value;
  table.getValue(value, index);
  SMF_ValueToObject(value, out);
}

int64_t fsiKeyOf(SMF_ReaderTable& table, int index) {
  SMF_RecordData& row = table.row();
  if (index < 0 || index >= row.getFieldCount()) table.raiseError(kSmfErrorRuntime, "Field index not in valid range");
  // Stays 0 unless the field supplies a number, and evaluate reads 0 as no linked row.
  int64_t key = 0;
  row.field(index).asI64(table.schema().getField(index), key);
  return key;
}
}  // namespace

void FSI_ReaderTable::readForeign(FSI_ReaderTable& table, int64_t row, int column, AXO_Object& result) {
  // Shared foreign tables are repositioned for every read: the value is always that of `row`.
  if (table.getRowNumber() != row) table.seek(row);
  fsiColumnValue(table, column, result);
}

void FSI_ReaderTable::compile(Compiled& out, const AXO_Object& accessor) {
  AXO_TupleType* t = PyTuple_SafeCast(accessor);
  const int32_t n = t->count();
  // Positions past the end give an empty object, so a short tuple does not lead to a read outside
  // it.
  auto item = [&](int32_t i) { return AXO_Object(i < n ? t->itemAt(i) : nullptr); };
  out.tuple = accessor;
  out.mode = static_cast<int32_t>(item(0).toInt());
  out.field = static_cast<int>(item(1).toInt());
  out.defaultValue = item(n - 1);
  switch (out.mode) {
    case kFsiModeLookup:
    case kFsiModeOneToOne:
      out.slot = static_cast<int>(item(2).toInt());
      out.column = static_cast<int>(item(3).toInt());
      break;
    case kFsiModeProperty:
      out.slot = static_cast<int>(item(2).toInt());
      out.property = AXO_Object_AsString(item(3));
      break;
    case kFsiModePath: {
      out.column = static_cast<int>(item(2).toInt());
      AXO_Object root = item(3);
      // Both None and a missing item become -1, which evaluate takes as no root column.
      out.rootColumn = root.isEmpty() || root.is(kAxoNoneType) ? -1 : static_cast<int>(root.toInt());
      break;
    }
    default: break;
  }
  // Slot numbers count within this table's own list. Modes without a slot keep -1 and pass the
  // test.
  if (out.slot >= static_cast<int>(m_foreign.size())) raiseError(kSmfErrorDevelopment, "Foreign table slot out of range");
}

const FSI_ReaderTable::Compiled& FSI_ReaderTable::compiledFor(const AXO_Object& accessor) {
  AXO_TupleType* t = PyTuple_SafeCast(accessor);
  // The map is keyed by the tuple's address, not its content. The compiled form holds the tuple,
  // so the address cannot be reused by another accessor while the entry exists.
  auto hit = m_compiledByTuple.find(t);
  if (hit != m_compiledByTuple.end()) return *hit->second;
  auto compiled = std::make_unique<Compiled>();
  compile(*compiled, accessor);
  // The reference stays valid after the move and after later insertions, because the map owns a
  // pointer and the object itself does not move. An accessor that fails to compile leaves no
  // entry.
  Compiled& ref = *compiled;
  m_compiledByTuple.emplace(t, std::move(compiled));
  return ref;
}

// Works on the row this table currently stands on. The compiled form is not const because several
// modes keep their last or cached values in it.
void FSI_ReaderTable::evaluate(Compiled& a, AXO_Object& result) {
  switch (a.mode) {
    case kFsiModeOwn: return fsiColumnValue(*this, a.field, result);
    case kFsiModeLookup: {
      const int64_t key = fsiKeyOf(*this, a.field);
      if (key == 0) {
        result = a.defaultValue;
        return;
      }
      // The key is a row number in the linked table, so rows sharing a key are answered without
      // moving that table.
      auto hit = a.cache.find(key);
      if (hit != a.cache.end()) {
        result = hit->second;
        return;
      }
      readForeign(slotTable(a.slot), key, a.column, result);
      // At the limit the whole cache is dropped, which bounds its size without tracking age. The
      // value just read is stored afterwards and so survives the clearing.
      if (a.cache.size() >= kFsiLookupCacheMaxKeys) a.cache.clear();
      a.cache.emplace(key, result);
      return;
    }
    case kFsiModeOneToOne: {
      const int64_t key = fsiKeyOf(*this, a.field);
      if (key == 0) {
        result = a.defaultValue;
        return;
      }
      // Nothing is remembered here: the linked table is read anew for each evaluation.
      return readForeign(slotTable(a.slot), key, a.column, result);
    }
    case kFsiModeProperty: {
      const int64_t key = fsiKeyOf(*this, a.field);
      // Set first, so that every early return below, including the one for a property that is not
      // found, yields an empty text.
      AXO_String_Set(result, "");
      if (key == 0) return;
      FSI_ReaderTable& table = slotTable(a.slot);
      // The search reads columns 0, 3 and 4, so a table with fewer than five cannot answer.
      if (table.getFieldCount() < 5) return;
      table.seek(key);
      // The walk starts on the row numbered key and goes on while column 0 still holds that key.
      // For key 7 with rows 7 to 9, a name found in column 3 of row 8 returns column 4 of row 8;
      // if none fits, row 10 with another key ends it. The row number test stops the walk at the
      // end of the table.
      while (table.getRowNumber() != 0 && table.getRowNumber() <= table.getRowCount()) {
        if (fsiKeyOf(table, 0) != key) break;
        AXO_Object name;
        fsiColumnValue(table, 3, name);
        if (AXO_Object_AsString(name) == a.property) {
          fsiColumnValue(table, 4, result);
          return;
        }
        table.next();
      }
      return;
    }
    case kFsiModePath: {
      const int64_t key = fsiKeyOf(*this, a.field);
      if (key == 0) {
        result = a.defaultValue;
        return;
      }
      // Consecutive files share their folder: the last key answers them all.
      if (key == a.lastKey) {
        result = a.lastValue;
        return;
      }
      // The base folder needs its own branch: in the scan's own table the rule of row n-1 would
      // lead to row 0. "Root" is preferred, then row 1 of the index, then the default value.
      if (key == 1) {
        // The base folder: row 1 of the scan's Root table when it has one and the column.
        if (m_rootTable && a.rootColumn >= 0 && m_rootTable->getRowCount() >= 1) {
          readForeign(*m_rootTable, 1, a.rootColumn, result);
        } else if (m_pathTableIndexServed) {
          readForeign(*m_pathTable, 1, a.column, result);
        } else {
          result = a.defaultValue;
        }
      } else {
        // Index-served: row n is folder n; the scan's own table holds folder n on row n-1.
        readForeign(*m_pathTable, m_pathTableIndexServed ? key : key - 1, a.column, result);
      }
      // Recorded only after the read has succeeded, so an exception does not leave the new key
      // paired with the old value.
      a.lastKey = key;
      a.lastValue = result;
      return;
    }
    case kFsiModePathNamePath:
    case kFsiModePathNameUnc: {
      const int64_t key = fsiKeyOf(*this, a.field);
      if (key == 0) {
        result = a.defaultValue;
        return;
      }
      // Both modes return the same path text, and the index is asked again only when the folder
      // changes from one row to the next.
      if (key != a.lastKey) {
        const std::string& path = pathNames().pathOf(key);
        AXO_String_SetN(a.lastValue, path.data(), path.size());
        a.lastKey = key;
      }
      result = a.lastValue;
      return;
    }
    case kFsiModeLevelSize:
    case kFsiModeLevelSpace:
    case kFsiModeLevelFiles:
    case kFsiModeLevelDepth:
    case kFsiModeLevelTreeSize:
    case kFsiModeLevelTreeSpace:
    case kFsiModeLevelTreeFiles:
    case kFsiModeLevelLastCreated:
    case kFsiModeLevelLastModified:
    case kFsiModeLevelLastAccessed: {
      AXO_Object key;
      fsiColumnValue(*this, a.field, key);
      FSI_PathLevelHelper& levels = pathLevels();
      // The helper is shared by all level fields of this table, so its cursor is placed again for
      // each value before anything is read from it.
      levels.locate(key, false);
      const bool none = levels.cursorLevel() == 0 && levels.cursorRow() == 0;
      int64_t number = 0;
      std::string text;
      switch (a.mode) {
        case kFsiModeLevelSize: number = levels.pathSize(); break;
        case kFsiModeLevelSpace: number = levels.pathSpace(); break;
        case kFsiModeLevelFiles: number = levels.value(kFsiColPathFiles); break;
        case kFsiModeLevelDepth: number = none ? 0 : levels.cursorLevel(); break;
        case kFsiModeLevelTreeSize: number = levels.treeSize(); break;
        case kFsiModeLevelTreeSpace: number = levels.treeSpace(); break;
        case kFsiModeLevelTreeFiles: number = levels.value(kFsiColTreeFiles); break;
        case kFsiModeLevelLastCreated: FSI_TimeText(levels.value(kFsiColTreeMaxCreated), text); break;
        case kFsiModeLevelLastModified: FSI_TimeText(levels.value(kFsiColTreeMaxModified), text); break;
        // The outer case labels admit ten modes and nine are named here, so this default can only
        // be the last-accessed time. A level mode added above needs its own case, or it would be
        // answered with this time.
        default: FSI_TimeText(levels.value(kFsiColTreeMaxAccessed), text); break;
      }
      // Relies on the numeric order of the modes: the three time modes must be the highest of the
      // level modes, since anything from LastCreated up is returned as text.
      if (a.mode >= kFsiModeLevelLastCreated) AXO_String_Set(result, text);
      else AXO_Int_Set64(result, number);
      return;
    }
    default: {
      XPK_Trace trace;
      XPK_ThreadGlobal::traceNumber(a.mode, "mode");
      throw XPK_Exception(kFsiReaderTableSource, __LINE__, "DevelopmentError", "mode",
                          "Bad foreign key type #$mode in FSI_ReaderTable");
    }
  }
}

void FSI_ReaderTable::resolveForeignKey(AXO_Object& result, const AXO_Object& accessor) {
  // evaluate updates the caches inside the compiled form. The cast is valid because the object was
  // created non-const and is const only through the return type of compiledFor.
  Compiled& compiled = const_cast<Compiled&>(compiledFor(accessor));
  evaluate(compiled, result);
}

// ---- Headers and records ------------------------------------------------------------------------

void FSI_ReaderTable::get_header(const AXO_Object& container) {
  XPK_ASSERT(kFsiReaderTableSource, !container.isEmpty());
  // Starting from empty lists lets the header be taken again after the selection has changed.
  // Entry i of both lists belongs to selected field i. If a field fails midway, the compiled list
  // stays shorter than the selection and get_record refuses to run.
  m_compiled.clear();
  m_keys.clear();
  const bool isList = container.is(kAxoListType);
  const bool isDict = container.is(kAxoDictType);
  // A container that is neither a list nor a dictionary receives nothing, but the accessors are
  // still built and get_record works afterwards.
  for (int position = 0; position < selectedCount(); ++position) {
    const int index = selectedField(position);
    AXO_Object accessor, properties;
    getProperty(accessor, properties, index);
    const std::string& name = schema().getFieldName(index);
    m_accessors.set(name.c_str(), accessor);
    auto compiled = std::make_unique<Compiled>();
    compile(*compiled, accessor);
    m_compiled.push_back(std::move(compiled));
    // The key is the field's name as UTF-8 text, made once and cached.
    AXO_Object key = m_outputNames.get(name.c_str());
    if (key.isEmpty()) {
      key = AXO_String_New(name);
      m_outputNames.set(name.c_str(), key);
    }
    m_keys.push_back(key);
    // A list gets the properties in selection order. A dictionary is keyed by name, so a field
    // selected twice leaves a single entry there.
    if (isList) AXO_List_Append(container, properties);
    else if (isDict) AXO_Dict_SetItem(container, key, properties);
  }
}

void FSI_ReaderTable::get_record(const AXO_Object& container) {
  const bool isList = container.is(kAxoListType);
  const bool isTuple = container.is(kAxoTupleType);
  const bool isDict = container.is(kAxoDictType);
  if (!isList && !isTuple && !isDict)
    throw XPK_Exception(kFsiReaderTableSource, __LINE__, "RuntimeError", "",
                        "Unsupported type passed to FSI_ReaderTable::get_record()");
  // A selection that get_header has not described has no accessors: the tuple cast's error.
  if (m_compiled.size() != m_selected.size()) AXO_RaiseNullObject("PyTuple_SafeCast");
  AXO_Object value;
  for (size_t position = 0; position < m_compiled.size(); ++position) {
    // Uses the forms compiled by get_header, whose caches last from row to row until the next
    // header.
    evaluate(*m_compiled[position], value);
    // Lists and tuples are appended to and not cleared, so a container used for a second record
    // would hold both. A dictionary has its values replaced under the same names.
    if (isList) static_cast<AXO_ListType*>(container.get())->append(value.get());
    else if (isTuple) static_cast<AXO_TupleType*>(container.get())->append(value.get());
    else container->__setitem__(m_keys[position], value);
  }
}
