// fsi/fsi_iterate.cpp — the iterate report: hands the rows of one table under named folders to a
// caller's Lua script ("before", "during" per passing row, "after"); the script writes what it
// wants through the database callable and "after" gives the answer.
//
// The two record readers the script reaches as globals point at this call's table. They share a
// validity flag the report clears when it ends (also by an error) and the globals are set to nil,
// so a script that kept one gets a RuntimeError instead of reading a freed table.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsi/fsi_filerows.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kFsiIterateSource = "fsi_iterate";

void fsiLuaSetGlobal(AXO_Lua& lua, const char* name, const AXO_Object& value) {
  AXO_Tuple args;
  args.appendString(name);
  args.append(value);
  AXO_Object ignored;
  lua.setglobal(ignored, args);
}

AXO_Object fsiLuaGetGlobal(AXO_Lua& lua, const char* name) {
  AXO_Tuple args;
  args.appendString(name);
  AXO_Object out;
  lua.getglobal(out, args);
  return out;
}

//! Clears the readers' flag and the two globals when the report ends, however it ends.
struct FsiReaderGlobals {
  AXO_Lua& lua;
  std::shared_ptr<bool> valid = std::make_shared<bool>(true);
  bool set = false;
  ~FsiReaderGlobals() {
    *valid = false;
    if (!set) return;
    try {
      AXO_Tuple chunk;
      chunk.appendString("get_record_as_dict = nil\nget_record_as_list = nil\n");
      AXO_Object ignored;
      lua.compile(ignored, chunk);
    } catch (const XPK_Exception&) {
      // The flag already guards the readers; an unwinding report keeps its own error.
    }
  }
};

struct FsiIterateOptions {
  std::string table = "File";
  std::string field = "Name";
  std::vector<std::string> fields;
  int64_t maxrows = -1;
  bool subdirs = true;
};

FsiIterateOptions fsiIterateOptions(const AXO_Object& options) {
  FsiIterateOptions out;
  AXO_Dictionary dict(options);
  AXO_Object v = dict.get("fields");
  if (!v.isEmpty() && v.is(kAxoListType)) {
    for (int32_t i = 0; i < AXO_List_Size(v); ++i) {
      std::string name;
      AXO_List_GetString(v, i, name);
      out.fields.push_back(name);
    }
  } else if (!v.isEmpty() && !v.is(kAxoNoneType)) {
    out.fields.push_back(AXO_Object_AsString(v));
  }
  v = dict.get("table");
  if (!v.isEmpty() && !v.is(kAxoNoneType)) out.table = AXO_Object_AsString(v);
  v = dict.get("field");
  if (!v.isEmpty() && !v.is(kAxoNoneType)) out.field = AXO_Object_AsString(v);
  out.maxrows = FSI_IntOption(options, "maxrows", -1);
  out.subdirs = FSI_IntOption(options, "subdirs", 1) != 0;
  return out;
}
}  // namespace

FSI_ReaderTable_GetRecordAsDict::FSI_ReaderTable_GetRecordAsDict(FSI_ReaderTable& table, std::shared_ptr<bool> valid)
    : AXO_Type(kAxoCodeType), m_table(table), m_valid(std::move(valid)) {}

void FSI_ReaderTable_GetRecordAsDict::__call__(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  if (!*m_valid)
    throw XPK_Exception(kFsiIterateSource, __LINE__, "RuntimeError", "", "The record reader's report has ended");
  AXO_Dict_New(result);
  m_table.get_record(result);
}

FSI_ReaderTable_GetRecordAsList::FSI_ReaderTable_GetRecordAsList(FSI_ReaderTable& table, std::shared_ptr<bool> valid)
    : AXO_Type(kAxoCodeType), m_table(table), m_valid(std::move(valid)) {}

void FSI_ReaderTable_GetRecordAsList::__call__(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  if (!*m_valid)
    throw XPK_Exception(kFsiIterateSource, __LINE__, "RuntimeError", "", "The record reader's report has ended");
  AXO_List_New(result, 3);
  m_table.get_record(result);
}

void FSI_Iterate_Body(FSI_ReportCall& call) {
  AXO_Lua& lua = *static_cast<AXO_Lua*>(call.lua.asType(kAxoLuaType));
  // 1. The script sees the options and may change them; the changed ones are read back.
  fsiLuaSetGlobal(lua, "options", call.options);
  AXO_Object script;
  AXO_Dict_GetItem(call.options, AXO_String_New("script"), script);  // missing: KeyError
  {
    AXO_Tuple chunk;
    chunk.append(AXO_String_New(AXO_Object_AsString(script)));
    AXO_Object ignored;
    lua.compile(ignored, chunk);
  }
  AXO_Object options = fsiLuaGetGlobal(lua, "options");
  PyDict_SafeCast(options);
  // 2. before(0, db).
  const AXO_Object zero = FSI_Int64Object(0);
  {
    AXO_Object ignored;
    AXO_Lua::callWithArgs(&lua, ignored, "before", &zero, &call.db);
  }
  // 3, 4. The table, when the scan has it ("Path" and "Entity" are served by the indexes).
  const FsiIterateOptions o = fsiIterateOptions(options);
  AXO_Object header;
  AXO_List_New(header, 8);
  FsiReaderGlobals globals{lua};
  if (call.reader->hasTable(o.table) || o.table == "Path" || o.table == "Entity") {
    call.table = std::make_unique<FSI_ReaderTable>(*call.reader);
    FSI_ReaderTable& table = *call.table;
    table.open(o.table, true);
    AXO_Object filterValue = AXO_Dictionary(options).get("filter");
    const std::string filterText =
        filterValue.isEmpty() || filterValue.is(kAxoNoneType) ? std::string() : AXO_Object_AsString(filterValue);
    FSI_RecordFilter filter(*call.reader, table);
    filter.prepare(filterText, options);
    const bool runFilter = filter.count() > 0;
    FSI_FieldValue field(table, o.field);
    std::vector<FSI_FieldValue> fields;
    fields.reserve(o.fields.size());
    for (const std::string& name : o.fields) fields.emplace_back(table, name);
    table.get_header(header);
    fsiLuaSetGlobal(lua, "get_record_as_dict", AXO_Object(new FSI_ReaderTable_GetRecordAsDict(table, globals.valid)));
    fsiLuaSetGlobal(lua, "get_record_as_list", AXO_Object(new FSI_ReaderTable_GetRecordAsList(table, globals.valid)));
    globals.set = true;
    AXO_Object during = fsiLuaGetGlobal(lua, "during");
    if (!during.isEmpty() && !during.is(kAxoNoneType)) {
      int64_t calls = 0;
      const bool capped = o.maxrows > 0;
      // One passing row: during(db, value, values, ipath), or during(db, value) without folders.
      auto visit = [&](int64_t first, int64_t rows, const AXO_Object* ipath) {
        if (rows <= 0) return true;
        table.seek(first);
        for (int64_t r = 0; r < rows; ++r) {
          if (r > 0) table.next();
          bool match = true;
          if (runFilter) filter.match(match);
          if (!match) continue;
          AXO_Tuple args;
          args.appendString("during");
          args.appendInt(1);
          args.append(call.db);
          AXO_Object value;
          field.get(value);
          args.append(value);
          if (ipath != nullptr) {
            AXO_Object values;
            AXO_List_New(values, static_cast<int32_t>(fields.size()) + 1);
            for (FSI_FieldValue& f : fields) {
              AXO_Object v;
              f.get(v);
              AXO_List_Append(values, v);
            }
            args.append(values);
            args.append(*ipath);
          }
          AXO_Object ignored;
          lua.call(ignored, args);
          if (capped && ++calls >= o.maxrows) return false;
        }
        return true;
      };
      const bool isFile = o.table == "File", isPath = o.table == "Path";
      const bool isDacl = o.table == "PathDACL" || o.table == "Rights";
      if (isFile || isPath || isDacl) {
        FSI_PathLevelHelper levels(*call.reader);
        if (isFile) levels.openOrBuild(options, filterText);
        else levels.open(options);
        int64_t ipath = 0;
        const int32_t entries = FSI_PathEntries(call.paths);
        for (int32_t i = 0; i < entries; ++i) {
          AXO_Object key, entry;
          AXO_Int_Set(key, i);
          call.paths->__getitem__(entry, key);
          // A folder that does not exist is skipped over "Path" (and takes no ipath).
          if (!levels.locate(AXO_Dictionary(entry).get("name"), !isPath)) continue;
          const AXO_Object ipathValue = FSI_Int64Object(++ipath);
          std::pair<int64_t, int64_t> range;
          if (isFile) {
            range = o.subdirs ? levels.treeFileRange() : levels.fileRange();
          } else if (isDacl) {
            range = o.subdirs ? levels.treeDaclRange() : levels.daclRange();
          } else {
            // Path row n is folder n: the folders below are the TreePaths rows after the folder's
            // own; without subfolders, the folder itself.
            const auto numbers = levels.pathNumbers();
            range = o.subdirs ? std::make_pair(numbers.first + 1, numbers.second) : std::make_pair(numbers.first, int64_t{1});
          }
          if (!visit(range.first, range.second, &ipathValue)) break;
        }
      } else {
        visit(1, table.getRowCount(), nullptr);
      }
    }
  }
  // 5. after(0, db, header) answers the report.
  AXO_Object answer;
  AXO_Lua::callWithArgs(&lua, answer, "after", &zero, &call.db, &header);
  call.result = answer.isEmpty() ? AXO_Object() : answer;
  if (call.result.isEmpty()) AXO_Object_SetNone(call.result);
}
