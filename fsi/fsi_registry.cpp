// fsi/fsi_registry.cpp — the registry of report natives and their shared call frame.
#include "fsi/fsi_registry.h"

#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Keeps the table of report natives and runs them through one shared call frame.
// FSI_Registry_RegisterLifecycle registers an entry for each table row and one more for the reader
// module; on start, registerNativeCall offers the entry's function to scripts. For a native that
// function is a bridge, which hands its table row to FSI_RunNative. The frame checks the
// arguments, opens what the row asks for and passes a filled FSI_ReportCall to the row's body,
// which can write through the send methods. Bridge and row belong together by position alone.
constexpr const char* kFsiRegistrySource = "fsi_registry";
constexpr char kFsiReaderModule[] = "fsi.reader";

using Kind = FSI_NativeKind;

//! "fsi_helper.path_levels": opens or builds the path-level index for the options and their
//! "filter"; answers nothing and writes no row.
void fsiPathLevelsBody(FSI_ReportCall& call) {
  AXO_Object options = call.options;
  // The frame does not insist on options for a helper, so anything but a dictionary is replaced by
  // a new one. Only the local holder changes; call.options stays as it was.
  if (options.isEmpty() || !options.is(kAxoDictType)) AXO_Dict_New(options);
  FSI_PathLevelHelper helper(*call.reader);
  helper.openOrBuild(options, call.filter);
}

// The closing nullptr in these lists is what ends the loop of step 6; without it the loop would
// run past the array.
constexpr const char* kFsiFileLargestCreates[] = {kFsiFileLargestCreate, nullptr};
constexpr const char* kFsiGroupByPcreCreates[] = {kFsiGroupByPcreCreate, nullptr};
constexpr const char* kFsiGroupByPcreDateCreates[] = {kFsiGroupByPcreDateCreate, nullptr};
constexpr const char* kFsiFileAgesCreates[] = {kFsiFileAgesCreate, nullptr};
// Sent in this order: the main table, its offsets, its preview.
constexpr const char* kFsiFileSearchCreates[] = {kFsiFileSearchCreate, kFsiSearchOffsetsCreate, kFsiFileSearchPreviewCreate, nullptr};
constexpr const char* kFsiDaclSearchCreates[] = {kFsiDaclSearchCreate, kFsiSearchOffsetsCreate, kFsiDaclSearchPreviewCreate, nullptr};

// ORDER NATIVES: the table, the bridge functions below and the lifecycle entries follow one order.
constexpr FSI_NativeEntry kFsiNatives[] = {
    {"fsi_report.storage.dacl_search", "dacl_search", 2, Kind::tableReport, nullptr, kFsiDaclSearchCreates, true, FSI_DaclSearch_Body},
    {"fsi_report.storage.file_ages", "storage.file_ages.call", 3, Kind::tableReport, "File", kFsiFileAgesCreates, true, FSI_FileAges_Body},
    {"fsi_report.storage.file_duplicated", "file_duplicated", 9, Kind::tableReport, "File", nullptr, false, FSI_FileDuplicated_Body},
    {"fsi_report.storage.file_largest", "file_largest", 9, Kind::tableReport, "File", kFsiFileLargestCreates, true, FSI_FileLargest_Body},
    {"fsi_report.storage.file_search", "file_search", 9, Kind::tableReport, "File", kFsiFileSearchCreates, true, FSI_FileSearch_Body},
    {"fsi_report.storage.group_by_pcre", "storage.group_by_pcre.call", 11, Kind::tableReport, "File", kFsiGroupByPcreCreates, true, FSI_GroupByPcre_Body},
    {"fsi_report.storage.group_by_pcre_date", "storage.file_by_pcre.call", 8, Kind::tableReport, "File", kFsiGroupByPcreDateCreates, true, FSI_GroupByPcreDate_Body},
    {"fsi_report.storage.iterate", "iterate", 3, Kind::tableReport, nullptr, nullptr, false, FSI_Iterate_Body},
    {"fsi_report.storage.path_index", "path_index", 1, Kind::indexReport, nullptr, nullptr, false, nullptr},
    {"fsi_report.storage.path_largest", "path_largest", 4, Kind::tableReport, "Path", nullptr, true, nullptr},
    {"fsi_report.storage.path_names", "path_names", 4, Kind::tableReport, "Path", nullptr, true, nullptr},
    {"fsi_report.storage.path_search", "path_search", 5, Kind::tableReport, "Path", nullptr, true, nullptr},
    {"fsi_report.storage.path_summary", "storage.path_summary", 13, Kind::indexReport, nullptr, nullptr, false, nullptr},
    {"fsi_report.storage.spacemap", "storage.spacemap.call", 63, Kind::tableReport, "Path", nullptr, true, nullptr},
    {"fsi_report.storage.tree_summary", "storage.tree_summary", 19, Kind::indexReport, nullptr, nullptr, false, nullptr},
    {"fsi_helper.entity", "helper.entity.call", 1, Kind::helper, nullptr, nullptr, false, FSI_EntityIndex_Body},
    {"fsi_helper.path_levels", "helper.path_levels.call", 1, Kind::helper, nullptr, nullptr, false, fsiPathLevelsBody},
    {"fsi_helper.path_names", "helper.path_names.call", 1, Kind::helper, nullptr, nullptr, false, FSI_PathNameIndex_Body},
};
// The bridges and the registration loop follow this count, so a new row gets both without further
// code; the number in the assertion has to be changed by hand.
constexpr size_t kFsiNativeCount = std::size(kFsiNatives);
static_assert(kFsiNativeCount == 18, "fifteen reports and three helpers");

// A bridge function receives only the result and the arguments and can't be told its row, so the
// row number is built into the function: fsiNativeBridge<3> always runs file_largest.
template <size_t N>
void fsiNativeBridge(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  FSI_RunNative(kFsiNatives[N], result, args, keywords);
}

template <size_t... N>
constexpr auto fsiMakeBridges(std::index_sequence<N...>) {
  // The sequence 0 to 17 expands to one function address each, in order, which makes
  // kFsiBridges[i] the bridge of kFsiNatives[i].
  return std::array<AXO_BridgeFunction, sizeof...(N)>{&fsiNativeBridge<N>...};
}
constexpr auto kFsiBridges = fsiMakeBridges(std::make_index_sequence<kFsiNativeCount>{});

// Scripts do find "create" in the reader module, but every call ends in this error.
void fsiReaderCreate(AXO_Object&, const AXO_Tuple&, const AXO_Dictionary&) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("name", kFsiReaderModule);
  throw XPK_Exception(kFsiRegistrySource, __LINE__, "RuntimeError", "name", "$name is not available in this build");
}

// Must never return: FSI_RunNative goes on to call entry.body, which is null in the case that
// leads here.
[[noreturn]] void fsiRaiseNotAvailable(const FSI_NativeEntry& entry) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("name", entry.dottedName);
  throw XPK_Exception(kFsiRegistrySource, __LINE__, "RuntimeError", "name", "$name is not available in this build");
}

//! A dictionary argument: the object model's cast errors for anything else.
AXO_Object fsiDictionaryArgument(const AXO_Tuple& args, int32_t index) {
  AXO_Object value = args.get(index);
  PyDict_SafeCast(value);
  return value;
}
}  // namespace

// ---- The database-callable protocol -------------------------------------------------------------

void FSI_ReportCall::sendStatement(const char* sql) const {
  // What the callable answers is dropped, here and in the other send methods, so a body learns of
  // a failure only by an error raised from the call.
  AXO_Object ignored;
  AXO_Object_Call(db, ignored, AXO_String_New(sql));
}

void FSI_ReportCall::sendBatch(const char* sql, const AXO_Object& rows) const {
  AXO_Object ignored;
  AXO_Object_Call(db, ignored, AXO_String_New(sql), rows);
}

// Makes the same kind of call as sendBatch. Only the shape of the second argument differs, a list
// of tuples there and one value here, and neither method checks it.
void FSI_ReportCall::sendSingle(const char* sql, const AXO_Object& value) const {
  AXO_Object ignored;
  AXO_Object_Call(db, ignored, AXO_String_New(sql), value);
}

// The word "set" stands where the other methods pass their SQL: a name "ipath" with the value 5
// becomes db("set", "ipath", 5).
void FSI_ReportCall::sendSet(const char* name, const AXO_Object& value) const {
  AXO_Object ignored;
  AXO_Object_Call(db, ignored, AXO_String_New("set"), AXO_String_New(name), value);
}

// ---- Registry -----------------------------------------------------------------------------------

const FSI_NativeEntry* FSI_NativeEntrys(size_t& count) {
  count = kFsiNativeCount;
  return kFsiNatives;
}

// Compares the full name, case included; dottedName must not be null. The answer points into the
// static table, so it stays valid and must not be freed.
const FSI_NativeEntry* FSI_FindNative(const char* dottedName) {
  for (const auto& entry : kFsiNatives)
    if (std::strcmp(entry.dottedName, dottedName) == 0) return &entry;
  return nullptr;
}

void registerNativeCall(bool start, const char* dottedName, EPA_LifeCycleFunction function) {
  if (!start) return;
  const bool isReaderModule = std::strcmp(dottedName, kFsiReaderModule) == 0;
  // The lifecycle registry carries the bridge under its own function type. It has to be cast back
  // to the type it was defined with before anyone calls it, as a call through the other type would
  // be undefined.
  AXO_OfferScriptFunction(dottedName, isReaderModule ? "create" : "call", reinterpret_cast<AXO_BridgeFunction>(function));
}

void FSI_Registry_RegisterLifecycle() {
  // Natives without a body are registered too, so scripts find them, can ask for their version and
  // otherwise get the "not available" error.
  for (size_t i = 0; i < kFsiNativeCount; ++i)
    EPA_LifeCycle_Register(registerNativeCall, nullptr, nullptr, kFsiNatives[i].dottedName,
                           reinterpret_cast<EPA_LifeCycleFunction>(kFsiBridges[i]));
  EPA_LifeCycle_Register(registerNativeCall, nullptr, nullptr, kFsiReaderModule,
                         reinterpret_cast<EPA_LifeCycleFunction>(&fsiReaderCreate));
}

// ---- The frame ----------------------------------------------------------------------------------

void FSI_RunNative(const FSI_NativeEntry& entry, AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // 1, 2: the arguments; "version" reads and sends nothing else (exact comparison).
  AXO_Tuple_CheckArgs(args, "s|ooo", entry.messageName);
  AXO_Object command = args.get(0);
  // The argument format requires only the first argument, so "version" can be asked without a
  // database, a source or a Lua state.
  if (std::strcmp(command.cString(), "version") == 0) {
    AXO_Int_Set(result, entry.version);
    return;
  }
  FSI_ReportCall call(entry);
  call.command = command;
  call.db = args.get(1);
  // 3: everything the call needs is checked before anything is sent or created.
  call.source = fsiDictionaryArgument(args, 2);
  // A report's options must pass the dictionary cast. A helper's are taken as they come, and when
  // they are missing call.options stays empty and the filter is not looked up.
  if (entry.kind != Kind::helper) call.options = fsiDictionaryArgument(args, 3);
  else if (!args.get(3).isEmpty()) call.options = args.get(3);
  call.lua = keywords.get("lua");
  if (call.lua.asType(kAxoLuaType) == nullptr)
    throw XPK_Exception(kFsiRegistrySource, __LINE__, "TypeError", "",
                        "A Lua state is required: pass lua= an axo.lua object");
  call.dcursor = keywords.get("dcursor");
  // 4: the reader opens the scan file named by "fsi".
  call.reader = std::make_unique<FSI_Reader>(call.source, call.lua);
  // 5: the folders and the filter.
  call.paths = AXO_Dictionary(call.source).get("paths");
  if (call.options) {
    AXO_Object filter = AXO_Dictionary(call.options).get("filter");
    // A None filter is treated like a missing one and leaves the text "".
    if (!filter.isEmpty() && !filter.is(kAxoNoneType)) call.filter = AXO_Object_AsString(filter);
  }
  // Has to stay ahead of step 6, or a native without a body would leave empty tables behind before
  // it raises.
  if (entry.body == nullptr) fsiRaiseNotAvailable(entry);
  AXO_Dict_New(call.about);
  // 6: the CREATE statements.
  if (entry.kind != Kind::helper && entry.creates != nullptr)
    for (const char* const* sql = entry.creates; *sql != nullptr; ++sql) call.sendStatement(*sql);
  // 7: the table, with index substitution, and its header.
  if (entry.kind == Kind::tableReport && entry.tableName != nullptr) {
    // dacl_search and iterate are table reports without a table name: for them call.table and
    // call.header stay empty, and their bodies can't count on either. No record filter is built
    // here for any report; the frame only passes on the text in call.filter.
    call.table = std::make_unique<FSI_ReaderTable>(*call.reader);
    call.table->open(entry.tableName, true);
    AXO_List_New(call.header, 8);
    call.table->get_header(call.header);
  }
  // 9: the body; 10: the about row.
  entry.body(call);
  if (entry.sendsAbout) {
    AXO_Object text;
    std::string repr;
    // Turned into text only now, so that it holds whatever the body put into call.about. The
    // dictionary goes out as one string for the statement's single placeholder; if the body
    // raises, no about row is sent.
    AXO_Object_ToString(call.about, repr);
    AXO_String_Set(text, repr);
    call.sendSingle(kFsiAboutStatement, text);
  }
  if (!call.result.isEmpty()) result = call.result;
  // 11: call's members go in reverse order: table, reader, then the dictionaries.
}
