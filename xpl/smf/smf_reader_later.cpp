// xpl/smf/smf_reader_later.cpp — the agent revision's reader table: virtual tables and the
// schema adjustments that make every scan file look like one of the current layout.
//
// Scan files of older agents lack the "Entity" and Office property tables, name their owner
// columns differently and lack some columns. The agent's reader serves a missing "Entity",
// "FileSI", "FileDSI" or "FileUDP" as a virtual table (a built-in schema, one row, no stream),
// and adjusts the stored "Path", "Entity", "Rights" and "File" tables once per connect:
//   renamed  column: keeps its position and decoder under the new name and title;
//   added    column: its own value object, never decoded: its initial or "Default" value;
//   shadow   column: a second name over another column's value object (it takes the base's
//            index, and the base's type, so typed handles and value objects always agree).
// The link tags ("FTable", "FKey", "FShow", "FMode", "Default", "Display") are metadata for
// readers that join and present tables; this reader only sets them.
#include "xpl/smf/smf_reader.h"

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kSmfReaderLaterSource = "smf_reader_later";
constexpr int64_t kSmfReaderLaterDefaultBlockBytes = 4096;

struct SmfReaderLaterColumn {
  const char* name;
  int type;
  const char* title;  //!< null: the name
};

const SmfReaderLaterColumn kSmfEntityColumns[] = {
    {"Number", kSmfTypeI32, nullptr}, {"Name", kSmfTypeTree, "Name"}, {"Type", kSmfTypeString, "Type"},
    {"SID", kSmfTypeString, "SID"},   {"FullName", kSmfTypeString, "Full Name"},
};

const SmfReaderLaterColumn kSmfFileSIColumns[] = {
    {"Number", kSmfTypeI32, nullptr},           {"PathNumber", kSmfTypeI32, nullptr},
    {"FileNumber", kSmfTypeI64, nullptr},       {"Type", kSmfTypeString, nullptr},
    {"Title", kSmfTypeString, nullptr},         {"Subject", kSmfTypeString, nullptr},
    {"Author", kSmfTypeString, nullptr},        {"Keywords", kSmfTypeString, nullptr},
    {"Comments", kSmfTypeString, nullptr},      {"Template", kSmfTypeString, nullptr},
    {"Last_Saved_By", kSmfTypeString, nullptr}, {"Revision_Number", kSmfTypeString, nullptr},
    {"Total_Editing_Time", kSmfTypeI32, nullptr}, {"Last_Printed", kSmfTypeDateTime, nullptr},
    {"Date_Created", kSmfTypeDateTime, nullptr}, {"Date_Last_Saved", kSmfTypeDateTime, nullptr},
    {"Pages", kSmfTypeI32, nullptr},            {"Word_Count", kSmfTypeI32, nullptr},
    {"Character_Count", kSmfTypeI32, nullptr},  {"Application_Name", kSmfTypeString, nullptr},
    {"Document_Security", kSmfTypeString, nullptr},
};

const SmfReaderLaterColumn kSmfFileDSIColumns[] = {
    {"Number", kSmfTypeI32, nullptr},       {"PathNumber", kSmfTypeI32, nullptr},
    {"FileNumber", kSmfTypeI64, nullptr},   {"Category", kSmfTypeString, nullptr},
    {"Presentation_Format", kSmfTypeString, nullptr}, {"Byte_Count", kSmfTypeI32, nullptr},
    {"Lines", kSmfTypeI32, nullptr},        {"Paragraphs", kSmfTypeI32, nullptr},
    {"Slides", kSmfTypeI32, nullptr},       {"Notes", kSmfTypeI32, nullptr},
    {"Hidden_Count", kSmfTypeI32, nullptr}, {"Multimedia_Clips", kSmfTypeI32, nullptr},
    {"Scale", kSmfTypeI32, nullptr},        {"Manager", kSmfTypeString, nullptr},
    {"Company", kSmfTypeString, nullptr},   {"Links_Dirty", kSmfTypeI32, nullptr},
};

const SmfReaderLaterColumn kSmfFileUDPColumns[] = {
    {"Number", kSmfTypeI32, nullptr}, {"Name", kSmfTypeString, nullptr}, {"Value", kSmfTypeString, nullptr},
    {"PathNumber", kSmfTypeI32, nullptr}, {"FileNumber", kSmfTypeI64, nullptr},
};

// DatabaseError (Runtime) naming the table, with the file name.
[[noreturn]] void smfReaderLaterRaiseTable(int line, const std::string& table, const std::string& fileName, const char* message) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("table", table.c_str());
  XPK_ThreadGlobal::traceString("type", kSmfErrorRuntime);
  XPK_ThreadGlobal::traceString("filename", fileName.c_str());
  throw XPK_Exception(kSmfReaderLaterSource, line, "DatabaseError", "table,type,filename", message);
}

SMF_Tags smfReaderLaterLinkTags(const char* show) {
  return {{"FTable", SMF_Value::ofText("Entity")}, {"FKey", SMF_Value::ofText("Number")}, {"FShow", SMF_Value::ofText(show)}};
}
}  // namespace

// ==== Connect and release =======================================================================

void SMF_ReaderTable::release() {
  for (int i = 0; i < schema().getFieldCount(); ++i) schema().getField(i).decoder.reset();
  m_decoders.clear();
  m_decoded.clear();
  m_data.reset();
  m_restarts.reset();
  m_restartPoints.clear();
  m_restartStretchRead.clear();
  resetSchema();
  m_reader = nullptr;
  m_genB = false;
  m_rows = 0;
  m_cursor = 0;
  m_interval = 0;
  m_storedColumns = 0;
  m_logical = false;
  m_virtual = false;
}

void SMF_ReaderTable::connect(SMF_Reader& reader, const AXO_Object& tableName) {
  std::string name;
  if (!tableName.isEmpty()) AXO_String_GetText(tableName, name);
  connect(reader, name);
}

void SMF_ReaderTable::connectLater(SMF_Reader& reader, const std::string& tableName) {
  XPK_ASSERT(kSmfReaderLaterSource, reader.isOpen());
  release();
  m_reader = &reader;
  m_genB = reader.isGenB();
  try {
    if (!reader.hasTable(tableName))
      smfReaderLaterRaiseTable(__LINE__, tableName, reader.getFileName(), "Database does not have a table named %(table)s");
    if (reader.findTable(tableName) == -1) {
      buildVirtual(tableName);
    } else {
      readSchema(tableName);
      adjustLaterSchema();
      schema().commit();
      row().clear();
    }
  } catch (...) {
    release();
    throw;
  }
  m_cursor = 0;
}

void SMF_ReaderTable::buildVirtual(const std::string& tableName) {
  const SmfReaderLaterColumn* columns = nullptr;
  size_t count = 0;
  // Exact names only: "entity" passes hasTable but names no virtual table.
  if (tableName == "Entity") {
    columns = kSmfEntityColumns;
    count = std::size(kSmfEntityColumns);
  } else if (tableName == "FileSI") {
    columns = kSmfFileSIColumns;
    count = std::size(kSmfFileSIColumns);
  } else if (tableName == "FileDSI") {
    columns = kSmfFileDSIColumns;
    count = std::size(kSmfFileDSIColumns);
  } else if (tableName == "FileUDP") {
    columns = kSmfFileUDPColumns;
    count = std::size(kSmfFileUDPColumns);
  } else {
    smfReaderLaterRaiseTable(__LINE__, tableName, m_reader->getFileName(), "Database does not have a virtual table named %(table)s");
  }
  schema().setName(tableName);
  schema().setFileName(m_reader->getFileName());
  for (size_t i = 0; i < count; ++i) {
    SMF_Tags tags;
    if (columns[i].type == kSmfTypeTree) tags = {{"R", SMF_Value::ofText("T")}, {"S", SMF_Value::ofText(".")}};
    addField(columns[i].type, columns[i].name, tags, columns[i].title != nullptr ? columns[i].title : "");
  }
  m_virtual = true;
  m_rows = 1;
  m_storedColumns = 0;
  schema().commit();
  SMF_RecordData& values = row();
  values.clear();
  if (tableName == "Entity") {
    static_cast<SMF_I32Field&>(values.field(0)).raw() = 1;
    values.field(1).assignObject(SMF_Value::ofList({SMF_Value::ofText("NULL")}));
    values.field(2).assignUTF8("Special");
    values.field(3).assignUTF8("S-0");
    values.field(4).assignUTF8("");
  }
}

// ==== Storage accessors =========================================================================

int64_t SMF_ReaderTable::tableOption(const char* key, int64_t fallback) const {
  requireConnected();
  const SMF_Value* value = SMF_FindTag(const_cast<SMF_ReaderTable*>(this)->schema().getTags(), key);
  if (value == nullptr) return fallback;
  return value->isInt() ? value->integer : SMF_ParseInt64(value->cString().c_str());
}

int64_t SMF_ReaderTable::getBlockSize() const { return tableOption("BlockSize", kSmfReaderLaterDefaultBlockBytes); }

int64_t SMF_ReaderTable::getZeroCount() const { return tableOption("ZeroCount", 0); }

int64_t SMF_ReaderTable::getBlockCount() const {
  requireConnected();
  return m_data ? m_data->getBlockCount() : 0;
}

int64_t SMF_ReaderTable::getLength() const {
  requireConnected();
  return m_data ? m_data->getLength() : 0;
}

// ==== Schema adjustments ========================================================================

namespace {
// The schema operations the adjustments are made of, over one reader table's schema.
class SmfReaderLaterSchema {
 public:
  explicit SmfReaderLaterSchema(SMF_Record& table) : m_table(table) {}

  bool has(const char* name) const { return m_table.schema().findField(name) != nullptr; }

  void rename(const char* from, const char* to) {
    SMF_FieldMeta* column = m_table.schema().findField(from);
    if (column == nullptr) return;
    const int position = m_table.schema().getFieldIndex(from, false);
    m_table.schema().renameField(position, to);
    column->setTitle(to);
  }

  //! A column of its own value object; `title` null: the name, "" : an empty title.
  SMF_FieldMeta& add(const char* name, int type, const char* title, const SMF_Tags& tags = {}) {
    SMF_FieldMeta& column = m_table.addField(type, name, tags, title != nullptr ? title : "");
    if (title != nullptr && *title == 0) column.setBlankTitle();
    return column;
  }

  //! A second name over the value object of `base`; nothing when `base` is absent.
  void shadow(const char* name, const char* base, const char* title, const SMF_Tags& tags) {
    SMF_FieldMeta* source = m_table.schema().findField(base);
    if (source == nullptr) return;
    const int index = source->getIndex();
    const int type = source->getType();
    add(name, type, title, tags);
    const int position = m_table.schema().getFieldIndex(name, false);
    if (position < 0) throw XPK_Exception(kSmfReaderLaterSource, __LINE__, "DatabaseError", "", "Unable to add the shadow field");
    m_table.schema().setFieldIndex(position, index);
  }

  void setTag(const char* name, const char* key, const char* text) {
    if (SMF_FieldMeta* column = m_table.schema().findField(name)) column->setTag(key, SMF_Value::ofText(text));
  }

  void blankTitle(const char* name) {
    if (SMF_FieldMeta* column = m_table.schema().findField(name)) column->setBlankTitle();
  }

  //! "Owner" (a link to the entity, 1 where not stored) and its name shadow "OwnerName".
  void addOwner() {
    if (!has("Owner")) {
      SMF_Tags tags = smfReaderLaterLinkTags("Name");
      // The value every row without a stored owner reads: the "[Unknown]" or the virtual entity.
      tags.emplace_back("Default", SMF_Value::ofInt(1));
      add("Owner", kSmfTypeI32, "Owner", tags);
    }
    if (!has("OwnerName")) shadow("OwnerName", "Owner", "Owner Name", smfReaderLaterLinkTags("FullName"));
  }

 private:
  SMF_Record& m_table;
};
}  // namespace

void SMF_ReaderTable::adjustLaterSchema() {
  SmfReaderLaterSchema adjust(*this);
  const std::string& table = schema().getName();
  if (SMF_SameTextIgnoringAsciiCase(table, "Path")) {
    if (adjust.has("ArchivedBy")) {
      adjust.rename("CreatedBy", "Owner");
      adjust.rename("ArchivedBy", "Archiver");
    }
    // Never a second "Owner": the first would hide it from every lookup by name.
    if (adjust.has("ModifiedBy") && !adjust.has("Owner")) adjust.rename("ModifiedBy", "Owner");
    adjust.addOwner();
    for (const char* name : {"Number", "Parent", "Child"}) adjust.blankTitle(name);
  } else if (SMF_SameTextIgnoringAsciiCase(table, "Entity")) {
    if (!adjust.has("FullName")) adjust.add("FullName", kSmfTypeString, "Full Name");
  } else if (SMF_SameTextIgnoringAsciiCase(table, "Rights")) {
    if (!adjust.has("Virtual")) adjust.add("Virtual", kSmfTypeI32, nullptr);
  } else if (SMF_SameTextIgnoringAsciiCase(table, "File")) {
    if (adjust.has("ModifiedBy")) {
      if (adjust.has("CreatedBy")) {
        adjust.rename("CreatedBy", "Owner");
        adjust.rename("ModifiedBy", "Modifier");
        adjust.rename("ArchivedBy", "Archiver");
      } else {
        adjust.rename("ModifiedBy", "Owner");
      }
    }
    if (!adjust.has("Space")) adjust.shadow("Space", "Size", "Space", {{"Display", SMF_Value::ofText("1")}});
    adjust.setTag("Size", "Display", "1");
    adjust.setTag("Space", "Display", "1");
    if (!adjust.has("Accessed")) adjust.add("Accessed", kSmfTypeDateTime, nullptr);
    if (!adjust.has("Created")) adjust.add("Created", kSmfTypeDateTime, nullptr);
    if (!adjust.has("LinksTo")) adjust.add("LinksTo", kSmfTypeString, "Links To");
    adjust.addOwner();
    if (adjust.has("Modifier") && !adjust.has("ModifierName"))
      adjust.shadow("ModifierName", "Modifier", "Modifier Name", smfReaderLaterLinkTags("FullName"));
    for (const char* name : {"SI", "DSI", "UDP"}) {
      if (adjust.has(name)) continue;
      adjust.add(name, kSmfTypeI32, "", {{"Default", SMF_Value::ofInt(1)}});
      if (!adjust.has(name)) throw XPK_Exception(kSmfReaderLaterSource, __LINE__, "DatabaseError", "", "Unable to add the shadow field");
    }
    addSchemaFileShadows();
    for (const char* name : {"SI", "DSI", "UDP", "PathNumber"}) adjust.blankTitle(name);
  }
}

// "schema_file": the script global naming property columns that scripts show on the File table,
// {column name: {"table": "SI" | "DSI" | "UDP", "field": property}} or a list of such pairs. Each
// becomes a shadow of the link column of its property table.
void SMF_ReaderTable::addSchemaFileShadows() {
  if (AXO_Globals::instance() == nullptr) return;
  AXO_Object items;
  if (!AXO_Globals::getIfExists("schema_file", items) || items.isEmpty()) return;
  SmfReaderLaterSchema adjust(*this);
  AXO_Iterator walk(items, false);
  const AXO_Object tableKey = AXO_String_New("table");
  const AXO_Object fieldKey = AXO_String_New("field");
  while (walk.position() < walk.end()) {
    walk.next();
    AXO_Object nameValue, descriptor;
    if (walk.kind() == AXO_Iterator::Kind::dict) {
      walk.getKey(nameValue);
      descriptor = walk.item();
    } else {
      AXO_Tuple_GetItem(walk.item(), 0, nameValue);
      AXO_Tuple_GetItem(walk.item(), 1, descriptor);
    }
    std::string name, table, field;
    AXO_String_GetText(nameValue, name);
    AXO_Dict_GetString(descriptor, tableKey, table);
    AXO_Dict_GetString(descriptor, fieldKey, field);
    if (schema().findField(name) != nullptr) continue;
    const char* base = nullptr;
    const char* linkTable = nullptr;
    const char* mode = "1:1";
    if (table == "SI") {
      base = "SI";
      linkTable = "FileSI";
    } else if (table == "DSI") {
      base = "DSI";
      linkTable = "FileDSI";
    } else if (table == "UDP") {
      base = "UDP";
      linkTable = "FileUDP";
      mode = "UDP";
    } else {
      continue;
    }
    adjust.shadow(name.c_str(), base, name.c_str(),
                  {{"FMode", SMF_Value::ofText(mode)}, {"FTable", SMF_Value::ofText(linkTable)},
                   {"FShow", SMF_Value::ofText(field)}, {"FKey", SMF_Value::ofText(field)}});
  }
}
