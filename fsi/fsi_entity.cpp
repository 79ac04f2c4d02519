// fsi/fsi_entity.cpp — the user index: built from the scan's "Entity" table and the caller's
// GetImageEntitySchema / GetImageEntity.
#include "fsi/fsi_entity.h"

#include <utility>
#include <vector>

#include "fsi/fsi_indexcache.h"
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_progress.h"
#include "fsi/fsi_readertable.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Turns the scan's entities into a cached table of display texts that the caller's Lua script
// supplies. The factory makes a helper and opens it at once; opening either loads a cached table
// through openData or has build write one. build asks the script once for the columns, then once
// per entity for the texts. The reader and its connected table are held together and replaced
// together.
constexpr const char* kFsiEntitySource = "fsi_entity";
constexpr int kFsiEntityBlockBytes = 16384;
constexpr int kFsiEntityRestartRows = 8;

//! Item `i` of a list or tuple answer; anything else is the list cast's TypeError.
AXO_Object fsiEntityItem(const AXO_Object& sequence, int32_t i) {
  if (sequence.is(kAxoTupleType)) return AXO_Object(static_cast<AXO_TupleType*>(sequence.get())->itemAt(i));
  return AXO_Object(PyList_SafeCast(sequence)->itemAt(i));
}

// Accepts the same two sequence kinds as fsiEntityItem, so a loop bounded by this count can index
// with that function.
int32_t fsiEntityCount(const AXO_Object& sequence) {
  if (sequence.is(kAxoTupleType)) return static_cast<AXO_TupleType*>(sequence.get())->count();
  return PyList_SafeCast(sequence)->count();
}

//! The dictionary's value under `key`; absent: the dictionary's KeyError.
AXO_Object fsiEntityRequire(const AXO_Object& dict, const char* key) {
  AXO_Object value;
  AXO_Dict_GetItem(dict, AXO_String_New(key), value);
  return value;
}
}  // namespace

// indexReader() and table() dereference pointers that only openData sets, so the helper is opened
// before it is handed out.
std::unique_ptr<FSI_IndexHelper> FSI_EntityHelper_Make(FSI_Reader& reader) {
  auto helper = std::make_unique<FSI_EntityHelper>(reader);
  helper->openOrBuild();
  return helper;
}

FSI_EntityHelper::FSI_EntityHelper(FSI_Reader& reader) : m_reader(reader) {
  XPK_ASSERT(kFsiEntitySource, reader.getLua() != nullptr);
  m_hideUsers = FSI_OptionPresent(reader, "hide_users");
}

FSI_EntityHelper::~FSI_EntityHelper() {
  // The table is connected to the reader in m_data, so it has to go first.
  m_table.reset();
  m_data.reset();
}

void FSI_EntityHelper::openOrBuild() {
  // The suffix keeps the two kinds of index under separate names, so an index with real owner
  // numbers in its records' making is not served when users are hidden.
  FSI_IndexCacheLayout layout{kFsiEntityHeaderPrefix, kFsiEntityDataPrefix, kFsiEntityVersion,
                              m_hideUsers ? "~H1" : "", FSI_CacheBaseParts(m_reader)};
  FSI_OpenOrBuildIndex(
      m_reader, layout, [this](const std::string& data) { openData(data); },
      [this](const std::string& data, const std::string& lockName) { build(data, lockName); });
}

void FSI_EntityHelper::openData(const std::string& dataName) {
  m_table.reset();
  m_data.reset();
  // Both objects are prepared in locals and moved into the members last. If opening or connecting
  // throws, the members stay null instead of holding a half-opened pair.
  auto data = std::make_unique<SMF_Reader>();
  data->open(dataName);
  auto table = std::make_unique<SMF_ReaderTable>();
  table->connect(*data, "Entity");
  // The columns come from the script's schema, which need not include "Name", so the lookup is
  // made as an optional one.
  m_nameColumn = table->schema().getFieldIndex("Name", false);
  // Rows are numbered from 1; an empty table has no row to stand on.
  if (table->getRowCount() > 0) table->seek(1);
  m_data = std::move(data);
  m_table = std::move(table);
}

void FSI_EntityHelper::build(const std::string& dataName, const std::string& lockName) {
  // 1, 2. The scan's own table (no index in its place) and the caller's Lua state.
  FSI_ReaderTable input(m_reader);
  input.open("Entity", false);
  const int numberIndex = input.getFieldIndex("Number");
  AXO_Lua* lua = m_reader.getLua();
  XPK_ASSERT(kFsiEntitySource, lua != nullptr);

  // 3-6. The columns: Number, the schema's, Security.
  // The cache is rebuilt whenever it is stale: LZ4's fast compressor, as the path-level index.
  SMF_Lz4LevelScope fastCompression(0);
  SMF_Writer writer;
  writer.open(dataName);
  SMF_WriterTable out;
  SMF_I32 wNumber(out, "Number", nullptr, "S");
  AXO_Object schema, command;
  AXO_String_Set(command, "GetImageEntitySchema");
  AXO_Lua::callWithArgs(lua, schema, "api_call", &command);
  // Pairs each column's key in the script's answers with its field index in the output, so the row
  // loop neither builds key objects nor looks fields up by name.
  std::vector<std::pair<AXO_Object, int>> columns;
  const int32_t items = fsiEntityCount(schema);
  for (int32_t i = 0; i < items; ++i) {
    AXO_Object item = fsiEntityItem(schema, i);
    // "name" is the one mandatory key of a schema item; "format" and "style" are fetched with get
    // and may be absent.
    AXO_Object name = fsiEntityRequire(item, "name");
    AXO_Dictionary entry(item);
    AXO_Object format = entry.get("format");
    SMF_Tags tags;
    // A missing format and an explicit None both become "S". The format is only a tag: the column
    // itself is a string whatever it says.
    SMF_SetTag(tags, "Format",
               SMF_Value::ofText(format.isEmpty() || format.is(kAxoNoneType) ? std::string("S") : AXO_Object_AsString(format)));
    AXO_Object style = entry.get("style");
    if (!style.isEmpty()) {
      SMF_Value value;
      SMF_ValueFromObject(style, value);
      SMF_SetTag(tags, "style", value);
    }
    const std::string columnName = AXO_Object_AsString(name);
    out.addField(kSmfTypeString, columnName, tags);
    // The field just added is the last one, hence count - 1. With "Number" at index 0, the first
    // schema item gets index 1.
    columns.emplace_back(AXO_String_New(columnName), out.getFieldCount() - 1);
  }
  SMF_String wSecurity(out, "Security", nullptr, "S");
  out.connect(writer, "Entity", kFsiEntityBlockBytes, kFsiEntityRestartRows);

  // 7. Progress.
  FSI_Progress progress(kFsiChannelHelper);
  progress.setMessage("progress.building_user_index", "Indexing Users - ${0}%");
  progress.setLockName(lockName);
  progress.total = input.getRowCount();

  // 8. One row per entity.
  std::vector<AXO_Object> keys;
  // The key objects are made once and shared by the records of all rows.
  for (int i = 0; i < input.getFieldCount(); ++i) keys.push_back(AXO_String_New(input.schema().getFieldName(i)));
  const AXO_Object parameters = m_reader.parameters().getObject();
  AXO_Object one;
  AXO_Int_Set(one, 1);
  AXO_String_Set(command, "GetImageEntity");
  input.top();
  for (int64_t row = 1; row <= input.getRowCount(); ++row) {
    input.next();
    int64_t number = 0;
    // The real number is taken from the stored row, not from the record, so the index keeps it
    // even when the record shows 1.
    input.row().field(numberIndex).asI64(input.schema().getField(numberIndex), number);
    AXO_Object record;
    AXO_Dict_New(record);
    for (int i = 0; i < input.getFieldCount(); ++i) {
      SMF_Value value;
      input.getValue(value, i);
      AXO_Object converted;
      SMF_ValueToObject(value, converted);
      AXO_Dict_SetItem(record, keys[static_cast<size_t>(i)], converted);
    }
    // Must follow the loop above, which would otherwise put the real number back.
    if (m_hideUsers) AXO_Dict_SetItem(record, keys[static_cast<size_t>(numberIndex)], one);
    AXO_Object answer;
    AXO_Lua::callWithArgs(lua, answer, "api_call", &command, &parameters, &record);
    AXO_Dictionary texts(answer);  // not a dictionary: the cast's TypeError
    // Empties the row object shared by all rows, so "Security", which is not set below, carries
    // nothing over.
    out.clearValues();
    wNumber.set(static_cast<int32_t>(number));
    for (const auto& column : columns) {
      // A missing key or a value that is not a string becomes an empty text rather than an error.
      AXO_Object text = texts.get(column.first);
      static_cast<SMF_StringField&>(out.row().field(column.second))
          .setText(!text.isEmpty() && text.is(kAxoStringType) ? AXO_Object_AsString(text) : std::string());
    }
    // Appended for each input row, even if the script returned no usable text: skipping one would
    // shift the later row numbers that foreign keys rely on.
    out.append();
    progress.step();
  }
  writer.close();
}
