// fsi/fsi_connect.cpp — connecting a reader table and running its Lua schema script.
//
// Per connection the table gets a Lua state of its own (restricted library set) holding the
// caller's "options", the prelude, the schema script resolved through the caller's api_call and
// the closure "table". The state and the closure live only while the connection runs; what the
// script changed (names, tags, added fields, the logical row, the selection) stays with the table.
#include <string>

#include "fsi/fsi_readertable.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Binds a reader table to a name and lets a Lua schema script reshape it before any row is read.
// connect prepares a fresh Lua state, and bindTable then picks an index, a physical table or the
// script's own vtable function. While the script's functions run, their calls go through the
// prelude helpers to the closure and on to callOperation, which edits the schema or the row. The
// script's adjust function must run before the schema is committed and the row rebuilt;
// vtable_record fills that rebuilt row, and the column selection comes last.
constexpr const char* kFsiConnectSource = "fsi_connect";
}  // namespace

// Each helper passes its own name on as the first argument: setFieldName('a', 'b') becomes
// table('setFieldName', 'a', 'b'). The names must match the strings compared in callOperation. The
// literals join into one text, so each line but the last needs its line break.
const char kFsiSchemaPrelude[] =
    "function toboolean(v) return v == true or (type(v) == 'number' and v ~= 0) or v == 'true' end\n"
    "function hasField(...) return table('hasField', ...) end\n"
    "function setFieldName(...) return table('setFieldName', ...) end\n"
    "function setFieldStyle(...) return table('setFieldStyle', ...) end\n"
    "function setFieldTags(...) return table('setFieldTags', ...) end\n"
    "function getFieldTags(...) return table('getFieldTags', ...) end\n"
    "function addFieldDefault(...) return table('addFieldDefault', ...) end\n"
    "function addFieldShadow(...) return table('addFieldShadow', ...) end\n"
    "function fieldSetAXO(...) return table('fieldSetAXO', ...) end";

namespace {
void fsiLuaCompile(AXO_Lua& lua, const std::string& text) {
  AXO_Tuple args;
  args.appendString(text.c_str());
  AXO_Object ignored;
  lua.compile(ignored, args);
}

void fsiLuaGet(AXO_Lua& lua, const char* name, AXO_Object& result) {
  AXO_Tuple args;
  args.appendString(name);
  lua.getglobal(result, args);
}

void fsiLuaSet(AXO_Lua& lua, const char* name, const AXO_Object& value) {
  AXO_Tuple args;
  args.appendString(name);
  args.append(value);
  AXO_Object ignored;
  lua.setglobal(ignored, args);
}

//! A global the schema script defined as a function (other values of the name are ignored).
bool fsiIsFunction(const AXO_Object& value) { return value.is(kAxoLuaFunctionType); }

//! Calls a global function of the schema state with the options.
void fsiCallScript(AXO_Lua& lua, const char* name, const AXO_Object& options) {
  AXO_Object ignored;
  AXO_Lua::callWithArgs(&lua, ignored, name, &options);
}

[[noreturn]] void fsiRaiseNoLua() {
  throw XPK_Exception(kFsiConnectSource, __LINE__, "TypeError", "",
                      "A Lua state is required: pass lua= an axo.lua object");
}

// The comparison is exact, so "I64" is accepted and "i64" gives -1, which addFieldDefault turns
// into an error.
int fsiColumnType(const std::string& name) {
  if (name == "String") return kSmfTypeString;
  if (name == "I32") return kSmfTypeI32;
  if (name == "I64") return kSmfTypeI64;
  if (name == "Tree") return kSmfTypeTree;
  if (name == "Flag") return kSmfTypeFlag;
  if (name == "DateTime") return kSmfTypeDateTime;
  return -1;
}
}  // namespace

// ---- Closure ------------------------------------------------------------------------------------

FSI_ReaderTable_Closure::FSI_ReaderTable_Closure(FSI_ReaderTable& table) : AXO_Type(kAxoCodeType), m_table(&table) {}

// A script may keep the closure beyond the connection, so a detached one raises an error instead
// of using the table. The whole tuple is handed on, so an operation's own arguments begin at index
// 1.
void FSI_ReaderTable_Closure::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (m_table == nullptr)
    throw XPK_Exception(kFsiConnectSource, __LINE__, "RuntimeError", "", "The table of this schema script is closed");
  AXO_Tuple_CheckArgs(args, "s|oooo", "table");
  m_table->callOperation(result, AXO_Object_AsString(args.get(0)), args);
}

// The result starts as none, and only hasField and getFieldTags replace it. A method name that
// matches no branch does nothing and returns none.
void FSI_ReaderTable::callOperation(AXO_Object& result, const std::string& method, const AXO_Tuple& args) {
  AXO_Object_SetNone(result);
  auto text = [&](int i) {
    AXO_Object v = args.get(i);
    return v.isEmpty() ? std::string() : AXO_Object_AsString(v);
  };
  if (method == "hasField") {
    // Exact comparison, unlike every other operation.
    const std::string name = text(1);
    bool found = false;
    for (int i = 0; i < getFieldCount() && !found; ++i) found = schema().getFieldName(i) == name;
    AXO_Object_SetBool(result, found);
  } else if (method == "setFieldName") {
    // A negative index means the table has no such field; the rename is then skipped, so one
    // script can serve tables with differing fields.
    const int index = schema().getFieldIndex(text(1), false);
    if (index >= 0) schema().renameField(index, text(2));
  } else if (method == "setFieldStyle") {
    SMF_FieldMeta* meta = schema().findField(text(1));
    if (meta != nullptr) meta->setTag("style", SMF_Value::ofText(text(2)));
  } else if (method == "setFieldTags") {
    SMF_FieldMeta* meta = schema().findField(text(1));
    AXO_Object tags = args.get(2);
    if (meta != nullptr && tags.is(kAxoDictType)) {
      SMF_Tags converted;
      SMF_TagsFromObject(tags, converted);
      // Tags are set one at a time, so those the dictionary does not mention are left alone.
      for (const auto& entry : converted) meta->setTag(entry.first, entry.second);
    }
  } else if (method == "getFieldTags") {
    SMF_FieldMeta* meta = schema().findField(text(1));
    if (meta != nullptr) SMF_TagsToObject(meta->getTags(), result);
  } else if (method == "addFieldDefault") {
    const std::string name = text(1);
    // A field that already exists keeps its type and values, which lets a script ask for a default
    // without checking first.
    if (schema().findField(name) != nullptr) return;
    const int type = fsiColumnType(text(2));
    if (type < 0) throw XPK_Exception(kFsiConnectSource, __LINE__, "DevelopmentError", "", "Unsupported column type");
    SMF_Value initial;
    AXO_Object value = args.get(3);
    if (!value.isEmpty()) SMF_ValueFromObject(value, initial);
    SMF_Tags tags;
    // AXODefault carries any given value, while Default is added only for an integer in an I32
    // column. An I32 column with value 5 gets both tags, a String column with 'x' only AXODefault.
    if (!initial.isNone()) {
      tags.emplace_back("AXODefault", initial);
      if (type == kSmfTypeI32 && initial.isInt()) tags.emplace_back("Default", initial);
    }
    addField(type, name, tags);
    if (schema().findField(name) == nullptr) raiseError(kSmfErrorRuntime, "Unable to add the shadow field");
  } else if (method == "addFieldShadow") {
    AXO_Object tags = args.get(3);
    if (tags.is(kAxoDictType)) {
      SMF_Tags converted;
      SMF_TagsFromObject(tags, converted);
      addShadowField(text(1), text(2), &converted);
    } else {
      addShadowField(text(1), text(2));
    }
  } else if (method == "fieldSetAXO") {
    // The script gives the value first and the integer second, the reverse of the assignObject
    // call. An empty value is passed on as a default-constructed SMF_Value.
    AXO_Object value = args.get(1);
    SMF_Value converted;
    if (!value.isEmpty()) SMF_ValueFromObject(value, converted);
    assignObject(static_cast<int>(args.get(2).toInt()), converted);
  }
}

// ---- Connection ---------------------------------------------------------------------------------

void FSI_ReaderTable::open(const std::string& name, bool substitute) {
  // An empty dictionary still counts as options without a "view" key, so connect may ask the
  // caller for the column list.
  AXO_Object options;
  AXO_Dict_New(options);
  connect(name, options, substitute);
}

// Tries three sources in a fixed order and stops at the first that fits: a substitute index, a
// physical table, then the script's vtable function. A physical table therefore wins over a vtable
// function for the same name.
void FSI_ReaderTable::bindTable(const std::string& name, bool substitute, AXO_Lua& schemaLua, const AXO_Object& options) {
  FSI_IndexHelper* index = nullptr;
  // Only Path and Entity have a substitute. If the reader returns no index for them, the search
  // goes on with the physical table.
  if (substitute && name == "Path") index = m_reader.getPathNameIndex();
  else if (substitute && name == "Entity") index = m_reader.getUserIndex();
  if (index != nullptr) {
    SMF_ReaderTable::connect(index->indexReader(), index->servedTable());
    m_indexServed = true;
    return;
  }
  if (m_reader.hasTable(name)) {
    SMF_ReaderTable::connect(m_reader, name);
    return;
  }
  AXO_Object vtable;
  fsiLuaGet(schemaLua, "vtable", vtable);
  // Checked before connectLogical, so a name without a vtable function raises the error while the
  // table is still unbound.
  if (!fsiIsFunction(vtable)) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("table", name.c_str());
    raiseError(kSmfErrorRuntime, "No physical or logical table named $table");
  }
  // The logical table must be connected first, because vtable adds its fields through the closure.
  // The flag later tells connect to look for vtable_record.
  connectLogical(m_reader, name);
  m_logicalTable = true;
  fsiCallScript(schemaLua, "vtable", options);
}

void FSI_ReaderTable::connect(const std::string& name, const AXO_Object& options, bool substitute) {
  // Two Lua states are in play: the caller's supplies "options" and api_call, while the schema
  // script runs in the new one.
  AXO_Lua* caller = m_reader.getLua();
  if (caller == nullptr) fsiRaiseNoLua();
  AXO_Object stateHolder;
  AXO_Lua::create(stateHolder, false);
  AXO_Lua& state = *static_cast<AXO_Lua*>(stateHolder.get());
  AXO_Object callerOptions;
  fsiLuaGet(*caller, "options", callerOptions);
  // This global comes from the caller's state and is separate from the options parameter, which
  // the script's functions receive as their argument.
  if (!callerOptions.isEmpty()) fsiLuaSet(state, "options", callerOptions);
  // The helpers look up "table" only when called, so they can be loaded before the closure is set.
  // The script's vtable, adjust and vtable_record functions are all called after that.
  fsiLuaCompile(state, kFsiSchemaPrelude);

  AXO_Object script, command, argument;
  AXO_String_Set(command, "ResolveTableScript");
  // The table name completes the path: "File" asks for Schemas/FSI/File.
  AXO_String_Set(argument, std::string("Schemas/FSI/") + name);
  AXO_Lua::callWithArgs(caller, script, "api_call", &command, &argument);
  // A table needs no script; without one, a physical table keeps its own schema, while a logical
  // name fails in bindTable.
  if (!script.isEmpty() && !script.is(kAxoNoneType)) fsiLuaCompile(state, AXO_Object_AsString(script));

  // The closure borrows this table; it is detached when the connection ends, however it ends, so
  // a schema script that kept it cannot reach a freed table.
  auto* closure = new FSI_ReaderTable_Closure(*this);
  // Declared before detach and so destroyed after it: the closure is still held when the guard's
  // destructor calls into it, also when an exception leaves this function.
  AXO_Object closureHolder(closure);
  struct Detach {
    FSI_ReaderTable_Closure* closure;
    ~Detach() { closure->detach(); }
  } detach{closure};
  fsiLuaSet(state, "table", closureHolder);

  bindTable(name, substitute, state, options);

  AXO_Object adjust;
  fsiLuaGet(state, "adjust", adjust);
  // adjust runs after binding, so it finds the real fields, and before the commit, so its renames
  // and additions reach the rebuilt row.
  if (fsiIsFunction(adjust)) fsiCallScript(state, "adjust", options);

  // The row has to be rebuilt from the committed schema and cleared before vtable_record writes
  // into it; clearing later would wipe what the script filled in.
  schema().commit();
  rebuildRow();
  clearValues();

  if (m_logicalTable) {
    AXO_Object fill;
    fsiLuaGet(state, "vtable_record", fill);
    if (fsiIsFunction(fill)) {
      // The single logical row is declared before the script fills it.
      setLogicalRowCount(1);
      fsiCallScript(state, "vtable_record", options);
    }
  }

  AXO_Object columns;
  fsiLuaGet(state, "columns", columns);
  // A "columns" global set by the script takes precedence. Otherwise the caller is asked for a
  // list, unless the options hold "view"; in that case columns stays empty and no field is
  // selected here.
  if (columns.isEmpty() || columns.is(kAxoNoneType)) {
    columns.reset();
    bool hasView = false;
    if (options.is(kAxoDictType)) AXO_Dict_HasKey(options, AXO_String_New("view"), hasView);
    if (!hasView) {
      AXO_Object fsi, tableName;
      AXO_String_Set(command, "ListMyColumns");
      AXO_String_Set(fsi, "FSI");
      AXO_String_Set(tableName, name);
      AXO_Lua::callWithArgs(caller, columns, "api_call", &command, &fsi, &tableName);
    }
  }
  // The column list is a list (or tuple) of names; anything else selects nothing.
  int32_t count = 0;
  if (columns.is(kAxoListType)) count = static_cast<AXO_ListType*>(columns.get())->count();
  else if (columns.is(kAxoTupleType)) count = static_cast<AXO_TupleType*>(columns.get())->count();
  for (int32_t position = 0; position < count; ++position) {
    AXO_Type* raw = columns.is(kAxoListType) ? static_cast<AXO_ListType*>(columns.get())->itemAt(position)
                                             : static_cast<AXO_TupleType*>(columns.get())->itemAt(position);
    if (raw == nullptr) continue;
    const std::string wanted = AXO_Object_AsString(AXO_Object(raw));
    for (int i = 0; i < getFieldCount(); ++i) {
      // The comparison is exact and uses the names as they stand after the script's renames.
      // Fields are selected in the order of the list, and a name without a field is passed over.
      if (schema().getFieldName(i) == wanted) {
        selectField(i);
        break;
      }
    }
  }
}
