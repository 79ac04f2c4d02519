// tests/fsi/fuzz/fuzz_fsi_filter.cpp — report filter texts over a small scan whose File table has
// every kind of foreign field (one-to-one owner, document property, path-level totals, compared
// size, the folder's path). A filter text is the caller's input: any text must compile and run
// or raise an exception, never crash, loop or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "fsi/fsi_reader.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_registry.h"
#include "tests/support/qv_fuzz.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Compiles arbitrary text as a record filter and matches it against each row of a small File
// table. The Lua layer here supplies the schema whose shadow fields lead to other tables, and it
// answers the entity requests. The first input starts the modules, writes the scan and opens the
// table; later inputs reuse all of it. The table's cursor is thus shared between inputs, and each
// run has to rewind it first.
const char kFuzzLayer[] =
    "local file = [[function adjust(options)\n"
    "  addFieldShadow('Owner', 'ModifiedBy', { FTable = 'Entity', FMode = '1:1', FShow = 'Name' })\n"
    "  addFieldShadow('Path', 'PathNumber', { FTable = 'Path', FShow = 'Path' })\n"
    "  addFieldShadow('Project', 'UDP', { FTable = 'FileUDP', FMode = 'UDP', FShow = 'Project' })\n"
    "  addFieldShadow('FolderSize', 'PathNumber', { FTable = 'PathLevel', FShow = 'Size' })\n"
    "  addFieldShadow('FolderDepth', 'PathNumber', { FTable = 'PathLevel', FShow = 'Depth' })\n"
    "  addFieldShadow('Bytes', 'Size', { FMode = 'Compare' })\n"
    "end]]\n"
    "function api_call(command, a, b)\n"
    "  if command == 'ResolveTableScript' then if a == 'Schemas/FSI/File' then return file end return '' end\n"
    "  if command == 'ListMyColumns' then return {} end\n"
    "  if command == 'GetImageEntitySchema' then return { { name = 'Name' } } end\n"
    "  if command == 'GetImageEntity' then return { Name = 'user' .. tostring(b.Number) } end\n"
    "  error('no such script')\n"
    "end\n";

// The reader is declared before the table built on it, so destruction in reverse order would drop
// the table first.
struct FuzzScan {
  std::string path;
  AXO_Object lua;
  std::unique_ptr<FSI_Reader> reader;
  std::unique_ptr<FSI_ReaderTable> files;
};

FuzzScan& fuzzScan() {
  // The static runs this set-up once, and the object is never deleted, so references to it stay
  // valid until the process ends.
  static FuzzScan* scan = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    new XPK_ThreadGlobal(true, nullptr);
    EPA_LifeCycle_Testing_Reset();
    AXO_Globals::registerLifecycle();
    EPA_LifeCycle_Register(AXO_Module_LifeCycle, nullptr, "AXO_Module");
    AXO_Lua_RegisterLifecycle();
    FSI_Registry_RegisterLifecycle();
    EPA_LifeCycle_Run(true);
    AXO_Object one;
    AXO_Int_Set(one, 1);
    AXO_Globals::set("__version_major", one);
    AXO_Globals::set("__version_minor", one);
    auto* out = new FuzzScan;
    // The random suffix gives processes running side by side their own folders.
    const auto folder = std::filesystem::temp_directory_path() / ("fuzz_fsi_filter_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    out->path = (folder / "scan.fsi").string();
    FSI_SynthScan synth;
    const char* names[] = {"docs", "a", "b", "Docs", "c"};
    // Folders get the numbers 2 to 6, so these parents form two chains: docs, a, b and Docs, c.
    // The two top folders share parent 1 and differ only in case.
    const int parents[] = {1, 2, 3, 1, 5};
    for (int i = 0; i < 5; ++i) {
      FSI_SynthFolder f;
      f.number = i + 2;
      f.parent = parents[i];
      f.name = names[i];
      f.path = "\\" + f.name;
      // Owners alternate between 2 and 3, the two numbers given to the entities below.
      f.owner = 2 + i % 2;
      synth.folders.push_back(f);
    }
    for (int i = 0; i < 12; ++i) {
      FSI_SynthFile f;
      // Two files go to each number from 1 to 6. Number 1 is not among the folders added above.
      f.pathNumber = 1 + i / 2;
      f.name = "f" + std::to_string(i) + ".txt";
      // Sizes grow eightfold from 1 to 2^33 (8589934592) for the last file, which no longer fits
      // 32 bits, so the shift has to be done on an int64_t.
      f.size = int64_t{1} << (i * 3);
      f.space = f.size;
      // Owners run through 1, 2 and 3, and 1 has no entry in the entities added here.
      f.owner = 1 + i % 3;
      synth.files.push_back(f);
    }
    for (int i = 2; i <= 3; ++i) synth.entities.push_back({i, {"FUZZ", "user" + std::to_string(i)}, "SidTypeUser", "S-1-22-1-" + std::to_string(i), ""});
    synth.properties.push_back({2, "Project", "apollo"});
    // The Lua layer defines a field for Project only, so this property has no shadow field of its
    // own.
    synth.properties.push_back({2, "Client", "zeus"});
    synth.properties.push_back({5, "Project", "zeus"});
    FSI_SynthWrite(synth, out->path, SMF_GenerationKind::genB);
    AXO_Lua::create(out->lua, false);
    AXO_Tuple chunk;
    chunk.appendString(kFuzzLayer);
    AXO_Object ignored;
    // The layer has to be in place before the File table is opened, because its api_call supplies
    // that table's schema script.
    static_cast<AXO_Lua*>(out->lua.get())->compile(ignored, chunk);
    AXO_Object source;
    AXO_Dict_New(source);
    AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_String_New(out->path));
    out->reader = std::make_unique<FSI_Reader>(source, out->lua);
    out->files = std::make_unique<FSI_ReaderTable>(*out->reader);
    out->files->open("File", true);
    return out;
  }();
  return *scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fetched before the fault guard is created, so the one-time set-up runs outside the guard's
  // lifetime.
  FuzzScan& scan = fuzzScan();
  QvFuzzFaultGuard faults;
  // The length cap bounds the work for one input, since the filter is run over all rows.
  if (size > 512) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  // An XPK_Exception from compiling or matching is an accepted outcome. Any other exception type
  // is not caught and ends the run.
  try {
    FSI_RecordFilter filter(*scan.reader, *scan.files);
    AXO_Object options;
    AXO_Dict_New(options);
    filter.prepare(text, options);
    // The previous input may have left the cursor on the last row or, after an exception,
    // somewhere in the middle.
    scan.files->top();
    for (int64_t row = 1; row <= scan.files->getRowCount(); ++row) {
      // match() takes no row argument and works on the table's current row, so the cursor must
      // move first.
      scan.files->next();
      bool match = false;
      filter.match(match);
    }
  } catch (const XPK_Exception&) {
  }
  return 0;
}
