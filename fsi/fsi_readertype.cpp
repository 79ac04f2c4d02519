// fsi/fsi_readertype.cpp — the script types "fsi.reader" and "fsi.reader.table".
#include "fsi/fsi_readertype.h"

#include <cstring>
#include <iterator>
#include <string>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// A name's position here is its method number: registration and attribute lookup both hand out the
// index, and callMethod switches on it. Reordering or inserting a name without renumbering the
// cases would run the wrong method.
constexpr const char* kFsiReaderMethodNames[] = {"open", "close", "tables", "table"};
// The same index rule holds here: "seek" stands at 3 and runs case 3. "pump" at 5 shares its case
// with "record_as_list" at 0.
constexpr const char* kFsiReaderTableMethodNames[] = {"record_as_list", "record_as_dict", "get_header", "seek", "next", "pump"};

//! Methods handed to a script keep their object alive (the attribute table's do not).
template <size_t N>
bool fsiRtBoundMethod(AXO_Type* self, AXO_Object& result, const AXO_Object& name, const char* const (&names)[N]) {
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(N); ++i)
    if (std::strcmp(text, names[i]) == 0) {
      // The bound adapter carries only the index, so a script asking a table for "next" gets a
      // callable that arrives in callMethod as method 4.
      AXO_CallAdapter_NewBound(self, result, i, false);
      return true;
    }
  return false;
}

AXO_Object fsiRtNewList() {
  AXO_Object list;
  AXO_List_New(list, 8);
  return list;
}
}  // namespace

// ---- fsi.reader ---------------------------------------------------------------------------------

FSI_ReaderType::FSI_ReaderType(const AXO_Object& source, const AXO_Object& lua)
    : AXO_ModuleType(kFsiReaderTypeName), m_reader(std::make_unique<FSI_Reader>(source, lua)) {}

void FSI_ReaderType::initialize() {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kFsiReaderMethodNames)); ++i) registerMethod(kFsiReaderMethodNames[i], i);
}

void FSI_ReaderType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  // Names outside the list fall through to the module type, which gets the caller's depth
  // unchanged.
  if (!fsiRtBoundMethod(this, result, name, kFsiReaderMethodNames)) AXO_ModuleType::__getattr__(result, name, depth);
}

void FSI_ReaderType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  switch (method) {
    case 0:
      AXO_Tuple_CheckArgs(args, "s|o", "open");
      m_reader->open(AXO_Object_AsString(args.get(0)));
      AXO_Object_SetNone(result);
      return;
    case 1:
      AXO_Tuple_CheckArgs(args, "s", "close");
      m_reader->close();
      AXO_Object_SetNone(result);
      return;
    case 2: {
      AXO_Object list = fsiRtNewList();
      for (const std::string& name : m_reader->getTableNames()) AXO_List_AppendString(list, name.c_str());
      result = list;
      return;
    }
    case 3: {
      AXO_Tuple_CheckArgs(args, "s", "table");
      // The call's keyword arguments become the options dictionary the schema script functions
      // receive. A call without any may give an empty holder, and connect needs a dictionary, so a
      // new one takes its place.
      AXO_Object options = keywords.getObject();
      if (options.isEmpty()) AXO_Dict_New(options);
      auto* type = new FSI_ReaderTableType(AXO_Object(this));
      // The holder takes the new object before connect can throw, and `type` stays usable below
      // only while the holder lives.
      AXO_Object table(type);
      table.initialize();
      // Passing true lets "Path" and "Entity" be served from an index. The result is set only
      // after connect returns, so a failed connection hands no half-connected table to the script.
      type->table().connect(AXO_Object_AsString(args.get(0)), options, true);
      result = table;
      return;
    }
    default:
      AXO_RaiseNotSupported("FSI_ReaderType method");
  }
}

// ---- fsi.reader.table ---------------------------------------------------------------------------

FSI_ReaderTableType::FSI_ReaderTableType(const AXO_Object& owner)
    : AXO_ModuleType(kFsiReaderTableTypeName),
      m_owner(owner),
      m_table(std::make_unique<FSI_ReaderTable>(static_cast<FSI_ReaderType*>(owner.get())->reader())) {}

void FSI_ReaderTableType::initialize() {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kFsiReaderTableMethodNames)); ++i)
    registerMethod(kFsiReaderTableMethodNames[i], i);
}

void FSI_ReaderTableType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (!fsiRtBoundMethod(this, result, name, kFsiReaderTableMethodNames)) AXO_ModuleType::__getattr__(result, name, depth);
}

void FSI_ReaderTableType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  FSI_ReaderTable& t = *m_table;
  switch (method) {
    case 0:
    case 5: {
      AXO_Object batch = keywords.get("batch");
      // Without "batch" the answer is one flat record of the current row and the cursor stays put;
      // the script moves it with "next". With "batch" the answer is a list of records and the
      // cursor advances.
      if (batch.isEmpty()) {
        AXO_Object record = fsiRtNewList();
        t.get_record(record);
        result = record;
        return;
      }
      int64_t n = 0;
      // A batch value of another type leaves n at 0 and gives an empty list.
      if (batch.is(kAxoIntType)) n = AXO_Object_GetInt64(batch);
      AXO_Object records = fsiRtNewList();
      // With batch 3 and two rows left, two records come back and n ends at 1. A negative batch
      // never counts down to 0, so it reads through to the last row.
      while (t.more() && n != 0) {
        AXO_Object record = fsiRtNewList();
        t.get_record(record);
        AXO_List_Append(records, record);
        // Advancing after the append leaves the cursor on the first unread row, where the next
        // batch resumes.
        t.next();
        --n;
      }
      result = records;
      return;
    }
    case 1: {
      AXO_Object record;
      AXO_Dict_New(record);
      // get_record picks its output form from the container, so passing a dictionary is what
      // yields values by key.
      t.get_record(record);
      result = record;
      return;
    }
    case 2: {
      AXO_Object header = fsiRtNewList();
      // Besides returning the properties, this builds the accessors of the selected fields, which
      // get_record evaluates for each row.
      t.get_header(header);
      result = header;
      return;
    }
    case 3: {
      int64_t row = 0;
      // A missing, empty or None argument leaves row at 0, so a bare "seek" rewinds to the first
      // row.
      if (args.size() > 0 && !args.get(0).isEmpty() && !args.get(0).is(kAxoNoneType)) AXO_Object_AsInt64(args.get(0), row);
      t.seek(row);  // beyond the last row: "Seek past end of table"
      AXO_Object_SetNone(result);
      return;
    }
    case 4:
      t.next();
      AXO_Object_SetNone(result);
      return;
    default:
      AXO_RaiseNotSupported("FSI_ReaderTableType method");
  }
}

// Missing arguments become empty holders, and keywords are ignored. The result is set only once
// the reader is constructed and its methods are registered.
void FSI_ReaderType_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object source = args.size() > 0 ? args.get(0) : AXO_Object();
  PyDict_SafeCast(source);
  AXO_Object lua = args.size() > 1 ? args.get(1) : AXO_Object();
  AXO_Object reader(new FSI_ReaderType(source, lua));
  reader.initialize();
  result = reader;
}
