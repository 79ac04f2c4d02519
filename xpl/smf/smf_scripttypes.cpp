// xpl/smf/smf_scripttypes.cpp — the reader, writer and cursor script types.
#include "xpl/smf/smf_scripttypes.h"

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Gives scripts access to table files through three kinds of object: a reader whose tables are
// stepped row by row, a writer whose tables take whole rows as lists, and a cursor that combines
// one reader, one table and one filter. Each constructor registers method names under numbers, and
// callMethod switches on those numbers, checks the arguments and passes the call to the native
// object. Table objects keep the object they came from as their owner. The lifecycle function at
// the end offers the three create functions and installs the string hook that answers from a
// script's "api" variable.
const char* const kSmfScripttypesSource = "smf_scripttypes.cpp";

AXO_Object text(const std::string& s) { return AXO_Object(AXO_StringType::create(s)); }

AXO_Object integer(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

[[noreturn]] void raiseRestricted() {
  throw XPK_Exception(kSmfScripttypesSource, __LINE__, "SecurityException", "", "Access to this table is restricted");
}

void requireConnected(const SMF_ReaderTable& table) {
  if (!table.isConnected()) table.raiseError(kSmfErrorRuntime, "Not connected");
}

//! (table dictionary with "size" and "zero", list of column dictionaries "type", "name", "tags").
void schemaOf(SMF_ReaderTable& table, AXO_Object& result) {
  requireConnected(table);
  SMF_RecordMeta& schema = table.schema();
  // The result has the layout that defineTable reads, so the schema of a reader table can be
  // passed to a writer's table method unchanged.
  AXO_Dictionary info;
  info.setInt("size", schema.blockSize());
  info.setInt("zero", schema.restartInterval());
  AXO_List columns;
  for (int i = 0; i < schema.getFieldCount(); ++i) {
    const SMF_FieldMeta& meta = schema.getField(i);
    AXO_Dictionary column;
    column.setInt("type", meta.getType());
    column.setString("name", meta.getName().c_str());
    AXO_Object tags;
    SMF_TagsToObject(meta.tags(), tags);
    column.set("tags", tags);
    columns.append(column.getObject());
  }
  AXO_Tuple out;
  out.append(info.getObject());
  out.append(columns.getObject());
  result = out.getObject();
}

void namesOf(const std::vector<std::string>& names, AXO_Object& result) {
  AXO_List list;
  for (const std::string& n : names) list.append(text(n));
  result = list.getObject();
}

void columnNames(SMF_ReaderTable& table, AXO_Object& result) {
  std::vector<std::string> names;
  for (int i = 0; i < table.getFieldCount(); ++i) names.push_back(table.schema().getFieldName(i));
  namesOf(names, result);
}

//! The value object's script value of column `index` of the current row.
void valueOf(SMF_ReaderTable& table, int index, AXO_Object& result) {
  SMF_Value v;
  // Shared by get and record, while a cursor with a header reads through getValue instead; a
  // change to how values reach scripts has to cover both ways.
  table.getString(index, v);
  SMF_ValueToObject(v, result);
}

// Names starting with "_" are left out when the cursor picks the columns itself. A script still
// gets such a column by naming it in header.
bool hidden(const std::string& name) { return !name.empty() && name[0] == '_'; }
}  // namespace

bool SMF_IsRestrictedTable(const std::string& tableName) { return tableName == "File" || tableName == "Path"; }

// ---- smf.reader ------------------------------------------------------------------------------

SMF_ReaderType::SMF_ReaderType(bool restricted)
    : AXO_ModuleType(kSmfReaderTypeName), m_restricted(restricted), m_reader(std::make_shared<SMF_Reader>()) {
  // Each number must match its case in callMethod.
  registerMethod("open", 0);
  registerMethod("close", 1);
  registerMethod("tables", 2);
  registerMethod("table", 3);
  registerMethod("options", 4);
  registerMethod("end", 5);
}

void SMF_ReaderType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0:
      AXO_Tuple_CheckArgs(args, "s|o", "open");
      // Tables bound to the file opened before keep reading it: a new file gets a new reader.
      if (m_reader->isOpen()) m_reader = std::make_shared<SMF_Reader>();
      m_reader->open(args.get(0).cString());
      AXO_Object_SetNone(result);
      return;
    case 1:
      AXO_Tuple_CheckArgs(args, "", "close");
      m_reader->close();
      AXO_Object_SetNone(result);
      return;
    case 2:
      AXO_Tuple_CheckArgs(args, "", "tables");
      namesOf(m_reader->getTableNames(), result);
      return;
    case 3: {
      AXO_Tuple_CheckArgs(args, "s", "table");
      result = AXO_Object(new SMF_ReaderTableType(AXO_Object(this), args.get(0).cString()));
      return;
    }
    case 4: {
      AXO_Dictionary out;
      AXO_Object flag;
      AXO_Object_SetBool(flag, m_reader->isCompressed());
      out.set("compressed", flag);
      result = out.getObject();
      return;
    }
    case 5:
      // Where the file's structures end: a longer file carries bytes that belong to no table.
      AXO_Tuple_CheckArgs(args, "", "end");
      AXO_Int_Set64(result, m_reader->getContentEnd());
      return;
    default: AXO_ModuleType::callMethod(result, method, args, AXO_Dictionary());
  }
}

// ---- smf.reader.table ------------------------------------------------------------------------

SMF_ReaderTableType::SMF_ReaderTableType(const AXO_Object& owner, const std::string& name)
    : AXO_ModuleType(kSmfReaderTableTypeName), m_owner(owner), m_reader(static_cast<SMF_ReaderType*>(owner.get())->reader()) {
  auto* reader = static_cast<SMF_ReaderType*>(owner.get());
  // Settled once at connect: the flag holds for the life of this object, since it never changes
  // tables.
  m_restricted = reader->isRestricted() && SMF_IsRestrictedTable(name);
  // The position in this list is the method number used in callMethod, and the loop's 11 has to
  // follow the length of the list.
  static const char* const kMethods[] = {"get", "header", "more", "next", "record", "seek", "top", "schema", "fields", "rows", "check"};
  for (int32_t i = 0; i < 11; ++i) registerMethod(kMethods[i], i);
  m_table.connect(*m_reader, name);
  for (int i = 0; i < m_table.getFieldCount(); ++i) m_fields.set(text(m_table.schema().getFieldName(i)), integer(i));
}

// Stands before the calls that hand out values, get and record; rows, schema and moving the cursor
// stay open for a restricted table.
void SMF_ReaderTableType::refuseRestricted() const {
  if (m_restricted) raiseRestricted();
}

void SMF_ReaderTableType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "o", "");
      refuseRestricted();
      AXO_Object column = args.get(0);
      int64_t index = 0;
      if (column.is(kAxoIntType)) {
        index = AXO_Object_GetInt64(column);
      } else {
        AXO_Object found;
        AXO_Dict_GetItem(m_fields.getObject(), column, found);
        index = AXO_Object_GetInt64(found);
      }
      // Guards the cast below: 4294967296 would otherwise become 0 and read the first column. The
      // column count is not tested here.
      if (index < 0 || index > INT32_MAX) m_table.raiseError(kSmfErrorRuntime, "Field index not in valid range");
      valueOf(m_table, static_cast<int>(index), result);
      return;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "s", "");
      AXO_Object_SetNone(result);
      return;
    case 2:
      AXO_Tuple_CheckArgs(args, "", "more");
      AXO_Object_SetBool(result, m_table.getCursor() <= m_table.getRowCount());
      return;
    case 3:
      AXO_Tuple_CheckArgs(args, "", "next");
      m_table.next();
      AXO_Object_SetNone(result);
      return;
    case 4: {
      AXO_Tuple_CheckArgs(args, "", "record");
      refuseRestricted();
      AXO_List list;
      for (int i = 0; i < m_table.getFieldCount(); ++i) {
        AXO_Object v;
        valueOf(m_table, i, v);
        list.append(v);
      }
      result = list.getObject();
      return;
    }
    case 5:
      AXO_Tuple_CheckArgs(args, "i", "seek");
      // A move is made of two calls, here and in top: the position is set, then next steps onto
      // the row.
      m_table.seek(AXO_Object_GetInt64(args.get(0)));
      m_table.next();
      AXO_Object_SetNone(result);
      return;
    case 6:
      AXO_Tuple_CheckArgs(args, "", "top");
      m_table.top();
      m_table.next();
      AXO_Object_SetNone(result);
      return;
    case 7:
      AXO_Tuple_CheckArgs(args, "", "schema");
      schemaOf(m_table, result);
      return;
    case 8:
      AXO_Tuple_CheckArgs(args, "", "fields");
      // Handed out through AXO_Object_Copy, because get depends on m_fields staying in line with
      // the schema.
      AXO_Object_Copy(m_fields.getObject(), result);
      return;
    case 9:
      AXO_Tuple_CheckArgs(args, "", "rows");
      AXO_Int_Set64(result, m_table.getRowCount());
      return;
    case 10: {
      // Decodes every value of every row (no value is handed out, so a restricted table may be
      // checked too); the decoder's error is raised. The cursor ends on the first row, as after top.
      AXO_Tuple_CheckArgs(args, "", "check");
      SMF_Value value;
      m_table.top();
      // A decoding error leaves the loop with the cursor on the failing row. An empty table skips
      // the loop and passes.
      for (int64_t row = 1; row <= m_table.getRowCount(); ++row) {
        m_table.next();
        for (int i = 0; i < m_table.getFieldCount(); ++i) m_table.getValue(value, i);
      }
      m_table.top();
      m_table.next();
      AXO_Object_SetNone(result);
      return;
    }
    default: AXO_ModuleType::callMethod(result, method, args, AXO_Dictionary());
  }
}

// ---- smf.writer ------------------------------------------------------------------------------

SMF_WriterType::SMF_WriterType() : AXO_ModuleType(kSmfWriterTypeName), m_writer(SMF_GenerationKind::genB) {
  registerMethod("open", 0);
  registerMethod("close", 1);
  registerMethod("table", 2);
  registerMethod("options", 3);
}

namespace {
void requireInt(const AXO_Object& value) {
  if (!value.is(kAxoIntType)) throw XPK_Exception(kSmfScripttypesSource, __LINE__, "AssertionError", "", "The value must be an integer");
}

void requireString(const AXO_Object& value) {
  if (!value.is(kAxoStringType)) AXO_RaiseWrongType("StringType", value.typeName() != nullptr ? value.typeName() : "None");
}

//! Adds the described columns and options to `table` (see the writer's table method).
void defineTable(SMF_WriterTable& table, const AXO_Object& schema, int& blockSize, int& restartInterval) {
  // Expects the tuple that schemaOf builds: the table's dictionary first, the column list second.
  // Columns are added in list order, which the value lists given to append have to follow.
  AXO_Object columns;
  AXO_Tuple_GetItem(schema, 1, columns);
  AXO_ListType* list = PyList_SafeCast(columns);
  for (int32_t i = 0; i < list->count(); ++i) {
    AXO_Object column(list->itemAt(i));
    AXO_Object type, name, tags;
    AXO_Dict_GetItem(column, text("type"), type);
    requireInt(type);
    AXO_Dict_GetItem(column, text("name"), name);
    requireString(name);
    AXO_Dict_GetItem(column, text("tags"), tags);
    SMF_Tags columnTags;
    SMF_TagsFromObject(tags, columnTags);
    table.addField(static_cast<int>(AXO_Object_GetInt64(type)), name.cString(), columnTags);
  }
  AXO_Object info, size, zero;
  AXO_Tuple_GetItem(schema, 0, info);
  AXO_Dict_GetItem(info, text("size"), size);
  AXO_Dict_GetItem(info, text("zero"), zero);
  requireInt(size);
  requireInt(zero);
  AXO_Object options;
  AXO_Dict_Find(info, text("tags"), options);
  if (!options.isEmpty()) {
    AXO_DictType* d = PyDict_SafeCast(options);
    // Walks the dictionary's raw slots, where a null key marks an unused one.
    for (int32_t slot = 0; slot < d->capacity(); ++slot) {
      if (d->keyAt(slot) == nullptr) continue;
      AXO_Object key(d->keyAt(slot)), value(d->valueAt(slot));
      requireString(key);
      requireString(value);
      table.setOption(key.cString(), value.cString());
    }
  }
  // Read as 64 bits so the limits see the real value: a size of 5000000000 becomes 1073741824,
  // while a bare cast to int would give 705032704. Negative sizes become 0.
  const int64_t s = AXO_Object_GetInt64(size);
  const int64_t z = AXO_Object_GetInt64(zero);
  // Out-of-range sizes would wrap; the writer raises small ones to its minimum.
  blockSize = s < 0 ? 0 : (s > (int64_t{1} << 30) ? (1 << 30) : static_cast<int>(s));
  // The same for the interval: 3000000000 becomes 2147483647 and -5 becomes 0.
  restartInterval = z < 0 ? 0 : (z > INT32_MAX ? INT32_MAX : static_cast<int>(z));
}
}  // namespace

void SMF_WriterType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0:
      AXO_Tuple_CheckArgs(args, "s", "open");
      m_writer.open(args.get(0).cString());
      AXO_Object_SetNone(result);
      return;
    case 1:
      AXO_Tuple_CheckArgs(args, "", "close");
      m_writer.close();
      AXO_Object_SetNone(result);
      return;
    case 2: {
      AXO_Tuple_CheckArgs(args, "so", "table");
      auto table = std::make_unique<SMF_WriterTable>();
      int blockSize = 0, interval = 0;
      // Columns and options have to be in place before connect, which sets the table up in the
      // writer. If either step raises, the table isn't added to m_tables.
      defineTable(*table, args.get(1), blockSize, interval);
      table->connect(m_writer, args.get(0).cString(), blockSize, interval);
      // The writer object owns the table; the script object gets a plain reference plus this
      // object as owner. Growing the vector moves just the pointers, so the table's address stays
      // valid.
      m_tables.push_back(std::move(table));
      result = AXO_Object(new SMF_WriterTableType(AXO_Object(this), *m_tables.back()));
      return;
    }
    case 3: {
      AXO_Tuple_CheckArgs(args, "o", "options");
      AXO_Object compressed;
      AXO_Dict_Find(args.get(0), text("compressed"), compressed);
      // A missing "compressed" counts as false, so an empty dictionary turns compression off.
      m_writer.setCompressed(!compressed.isEmpty() && compressed.toInt() != 0);
      AXO_Object_SetNone(result);
      return;
    }
    default: AXO_ModuleType::callMethod(result, method, args, AXO_Dictionary());
  }
}

// ---- smf.writer.record -----------------------------------------------------------------------

SMF_WriterTableType::SMF_WriterTableType(const AXO_Object& owner, SMF_WriterTable& table)
    : AXO_ModuleType(kSmfWriterTableTypeName), m_owner(owner), m_table(&table) {
  registerMethod("append", 0);
}

void SMF_WriterTableType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0) {
    AXO_ModuleType::callMethod(result, method, args, AXO_Dictionary());
    return;
  }
  AXO_Tuple_CheckArgs(args, "o", "append");
  // After close the table's streams are finished: appending would write past them.
  if (!static_cast<SMF_WriterType*>(m_owner.get())->writer().isOpen()) m_table->raiseError(kSmfErrorRuntime, "Not connected");
  AXO_Object values = args.get(0);
  AXO_ListType* list = PyList_SafeCast(values);
  if (!m_table->isConnected()) m_table->raiseError(kSmfErrorRuntime, "Not connected");
  const int n = m_table->getFieldCount();
  // Checked before any value is assigned. A longer list passes and its extra items are ignored:
  // with 3 columns, 4 items write the first 3 and 2 items raise.
  if (list->count() < n)
    throw XPK_Exception(kSmfScripttypesSource, __LINE__, "IndexError", "", "list index out of range");
  for (int i = 0; i < n; ++i) {
    SMF_Value v;
    SMF_ValueFromObject(AXO_Object(list->itemAt(i)), v);
    m_table->assignObject(i, v);
  }
  // The row is encoded after all values are converted. If one fails, no row is written, but the
  // columns before it already hold the new values until the next append overwrites them.
  m_table->append();
  AXO_Object_SetNone(result);
}

// ---- smf.cursor ------------------------------------------------------------------------------

SMF_CursorType::SMF_CursorType(bool restricted)
    : AXO_ModuleType(kSmfCursorTypeName), m_restricted(restricted) {
  // Creates reader, table and filter before any method can run, so the methods use these pointers
  // without a null test.
  reset();
  static const char* const kMethods[] = {"open", "connect", "schema", "filter", "range", "header", "tellp", "record"};
  for (int32_t i = 0; i < 8; ++i) registerMethod(kMethods[i], i);
}

void SMF_CursorType::reset() {
  // The filter refers to the table and the reader, and the table reads through the reader, so they
  // go in that order before the new reader replaces the old one.
  m_filter.reset();
  m_table.reset();
  m_reader = std::make_unique<SMF_Reader>();
  m_table = std::make_unique<SMF_ReaderTable>();
  m_filter = std::make_unique<SMF_RecordFilter>(*m_table, m_reader.get());
  m_filterActive = false;
  m_hasHeader = false;
  m_headerIndex.clear();
  m_headerNames.clear();
  m_rangeStart = m_rangeCount = 0;
  m_started = true;
}

void SMF_CursorType::refuseRestricted() const {
  if (m_restricted && m_table->isConnected() && SMF_IsRestrictedTable(m_table->getName()))
    raiseRestricted();
}

void SMF_CursorType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {
      AXO_Tuple_CheckArgs(args, "o", "open");
      AXO_Object name = args.get(0);
      // Tested before reset, so a wrong argument leaves the cursor as it was. If opening fails
      // after that, the cursor has already lost its earlier file.
      requireString(name);
      // The table and filter read through the reader's stream: a new file starts over.
      reset();
      m_reader->open(name.cString());
      namesOf(m_reader->getTableNames(), result);
      return;
    }
    case 1: {
      AXO_Tuple_CheckArgs(args, "s", "connect");
      // The compiled filter holds the columns of the table it was compiled on: conditions bound
      // to another table's column positions would read values of the wrong type. Connecting
      // starts over with an empty filter.
      m_filter = std::make_unique<SMF_RecordFilter>(*m_table, m_reader.get());
      m_filterActive = false;
      m_hasHeader = false;
      m_headerIndex.clear();
      m_headerNames.clear();
      // The table object stays the same, so the new filter's reference to it holds. The range
      // bounds are not touched: range has to be called after connect to fit them to this table.
      m_table->connect(*m_reader, args.get(0).cString());
      columnNames(*m_table, result);
      return;
    }
    case 2:
      AXO_Tuple_CheckArgs(args, "", "schema");
      schemaOf(*m_table, result);
      return;
    case 3: {
      AXO_Tuple_CheckArgs(args, "s|o", "filter");
      // Options go in first, because compile reads them and nested filters are created with them.
      if (args.size() > 1) m_filter->setOptions(AXO_Dictionary(args.get(1)));
      AXO_Object statement = args.get(0);
      // An empty statement sets options and nothing else, so it works without a connected table
      // and leaves an earlier filter active.
      if (*statement.cString() != '\0') {
        // Filtering would tell about a restricted table's values through the rows that pass.
        refuseRestricted();
        requireConnected(*m_table);
        bool notCacheable = false;
        // Steps are added to those of earlier calls on the same connection; connect starts again
        // with an empty filter.
        m_filter->compile(statement.cString(), notCacheable, nullptr);
        m_filterActive = true;
      }
      AXO_Dict_New(result);
      return;
    }
    case 4: {
      AXO_Tuple_CheckArgs(args, "|ii", "range");
      requireConnected(*m_table);
      if (args.size() == 0) {
        // The end is exclusive and row numbers start at 1: 5 rows give start 1, count 5 and end 6.
        m_rangeStart = 1;
        m_rangeCount = m_table->getRowCount();
        m_table->top();
        m_table->next();
      } else {
        // range(3, 2) gives end 5, so rows 3 and 4 are inside; without a count the range is empty.
        m_rangeStart = AXO_Object_GetInt64(args.get(0));
        m_rangeCount = args.size() > 1 ? AXO_Object_GetInt64(args.get(1)) : 0;
        m_table->seek(m_rangeStart);
      }
      // The first truth test must take the row the cursor is on instead of stepping past it.
      m_started = false;
      AXO_Object_SetNone(result);
      return;
    }
    case 5: {
      AXO_Tuple_CheckArgs(args, "|o", "header");
      requireConnected(*m_table);
      // Index, name and description lists are filled together by add, and record pairs the first
      // two by position, so they have to be cleared together.
      m_headerIndex.clear();
      m_headerNames.clear();
      m_headerRows = AXO_List();
      SMF_RecordMeta& schema = m_table->schema();
      auto add = [&](int index) {
        const SMF_FieldMeta& meta = schema.getField(index);
        AXO_Object row;
        SMF_TagsToObject(meta.describe(), row);
        m_headerIndex.push_back(index);
        m_headerRows.append(row);
        m_headerNames.push_back(meta.getName());
      };
      if (args.size() == 0) {
        for (int i = 0; i < schema.getFieldCount(); ++i)
          if (!hidden(schema.getFieldName(i))) add(i);
      } else {
        AXO_Object names = args.get(0);
        const int32_t n = names->__len__();
        for (int32_t i = 0; i < n; ++i) {
          AXO_Object item;
          names->__getitem__(item, integer(i));
          requireString(item);
          const SMF_FieldMeta* meta = schema.findField(item.cString());
          // Unknown names are skipped without an error, so the result can be shorter than the
          // request.
          if (meta == nullptr) continue;
          add(schema.getFieldIndex(meta->getName(), true));
        }
      }
      // Set even when no column was found; record then returns an empty row rather than falling
      // back to the table's columns.
      m_hasHeader = true;
      AXO_Object_Copy(m_headerRows.getObject(), result);
      return;
    }
    case 6:
      requireConnected(*m_table);
      if (!m_table->hasRow()) m_table->raiseError(kSmfErrorRuntime, "Not connected");
      AXO_Int_Set64(result, m_table->getRowNumber());
      return;
    case 7: {
      AXO_Tuple_CheckArgs(args, "|i", "record");
      requireConnected(*m_table);
      refuseRestricted();
      const bool asDict = args.size() > 0 && AXO_Object_GetInt64(args.get(0)) != 0;
      AXO_Dictionary dict;
      AXO_List list;
      auto put = [&](const std::string& name, const AXO_Object& value) {
        if (asDict) dict.set(text(name), value);
        else list.append(value);
      };
      // With a header, its columns come in its order, repeats included, though a dictionary keeps
      // one entry for a repeated name. Without one, the table's visible columns are used.
      if (m_hasHeader) {
        for (size_t i = 0; i < m_headerIndex.size(); ++i) {
          SMF_Value v;
          m_table->getValue(v, m_headerIndex[i]);
          AXO_Object o;
          SMF_ValueToObject(v, o);
          put(m_headerNames[i], o);
        }
      } else {
        for (int i = 0; i < m_table->getFieldCount(); ++i) {
          const std::string& name = m_table->schema().getFieldName(i);
          if (hidden(name)) continue;
          AXO_Object o;
          valueOf(*m_table, i, o);
          put(name, o);
        }
      }
      result = asDict ? dict.getObject() : list.getObject();
      return;
    }
    default: AXO_ModuleType::callMethod(result, method, args, AXO_Dictionary());
  }
}

bool SMF_CursorType::matchesHere() {
  // A filter can be active without steps, for example after a statement that holds just a "def".
  // The rest repeats what match does for a row, so the length total starts at 0 here as well.
  if (m_filter->count() == 0) return true;
  SMF_FilterLengthTotal() = 0;
  bool result = false;
  m_filter->run(result, 0);
  return result;
}

// A truth test moves the cursor, so a script loops with the cursor as its condition; testing twice
// for one row skips a row. After true, record reads the row it stopped on.
bool SMF_CursorType::__nonzero__() {
  if (m_started) m_table->next();
  else m_started = true;
  if (!m_table->isConnected() || !m_table->hasRow()) m_table->raiseError(kSmfErrorRuntime, "Not connected");
  const int64_t end = m_rangeStart + m_rangeCount;
  if (m_table->getRowNumber() >= end) return false;
  if (!m_filterActive) return m_table->getCursor() <= m_table->getRowCount();
  for (;;) {
    // Tested before the filter runs, so conditions are not evaluated past the last row.
    if (m_table->getCursor() > m_table->getRowCount()) return false;
    // The scan stops at the end of the range as well, so a pass never reads rows beyond it.
    if (m_table->getRowNumber() >= end) return false;
    if (matchesHere()) return true;
    m_table->next();
  }
}

// ---- Module functions ------------------------------------------------------------------------

void SMF_ReaderType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // The restriction is off unless the first argument is given and not zero.
  const bool restricted = args.size() > 0 && args.get(0).toInt() != 0;
  result = AXO_Object(new SMF_ReaderType(restricted));
}

void SMF_WriterType_Create(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  result = AXO_Object(new SMF_WriterType());
}

void SMF_CursorType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  const bool restricted = args.size() > 0 && args.get(0).toInt() != 0;
  result = AXO_Object(new SMF_CursorType(restricted));
}

// Answers a string lookup from the running script: finds the variable "api", takes the entry for
// the key and calls it with the handler itself and the text. False means there is no script frame,
// no such variable or None in it, and `result` is untouched.
bool SMF_ScriptApiHook(const SMF_Value& api, const std::string& value, SMF_Value& result) {
  AXO_Frame* frame = AXO_Frame::current();
  if (frame == nullptr) return false;
  AXO_Object name = text("api");
  AXO_Object handler;
  frame->lookupName(handler, name, true);
  if (handler.isEmpty() || handler.is(kAxoNoneType)) return false;
  AXO_Object key, item, out;
  SMF_ValueToObject(api, key);
  handler->__getitem__(item, key);
  if (item.isEmpty()) {
    // A native lookup answers nothing for a missing key; the script sees the KeyError.
    const std::string shown = AXO_Object_AsString(key);
    AXO_Raise(kSmfScripttypesSource, __LINE__, "KeyError", "key", "$key", "%(key)s", {AXO_ErrorValue::ofText("key", shown.c_str())});
  }
  AXO_Object_Call(item, out, handler, text(value));
  SMF_ValueFromObject(out, result);
  return true;
}

void SMF_ScriptTypes_Register(bool start, const char*, EPA_LifeCycleFunction) {
  // Called for both start and stop. The hook is taken out again at stop; the create functions are
  // offered at start and not withdrawn here.
  SMF_SetStringApiHook(start ? SMF_ScriptApiHook : nullptr);
  if (!start) return;
  AXO_OfferScriptFunction("smf.reader", "create", SMF_ReaderType_Create);
  AXO_OfferScriptFunction("smf.writer", "create", SMF_WriterType_Create);
  AXO_OfferScriptFunction("smf.cursor", "create", SMF_CursorType_Create);
}

void SMF_ScriptTypes_RegisterLifecycle() { EPA_LifeCycle_Register(SMF_ScriptTypes_Register, nullptr, nullptr); }
