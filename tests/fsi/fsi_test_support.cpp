// tests/fsi/fsi_test_support.cpp — shared set-up of the report engine's tests.
#include "tests/fsi/fsi_test_support.h"

#include <filesystem>
#include <mutex>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/epa/epa_lifecycle.h"

namespace fsitest {

// Starts the modules the report tests need and builds their fixtures: Lua states, generated
// manifests, scans and source dictionaries. Registration has to come before the start run, and the
// version globals are set after it. A test usually takes a manifest folder, turns it into a scan
// with ScanOf, wraps the path with SourceFor and hands that to a reader together with a Lua state.
// Manifests and scans are kept on disk and shared between tests, so a test must not change them.
void ModulesEnvironment::SetUp() {
  EPA_LifeCycle_Testing_Reset();
  AXO_Globals::registerLifecycle();
  EPA_LifeCycle_Register(AXO_Module_LifeCycle, nullptr, "AXO_Module");
  AXO_Lua_RegisterLifecycle();
  FSI_Registry_RegisterLifecycle();
  EPA_LifeCycle_Run(true);
  // The server's version globals, which the index caches carry in their names.
  AXO_Globals::set("__version_major", Int(3));
  AXO_Globals::set("__version_minor", Int(2));
}

void ModulesEnvironment::TearDown() {
  EPA_LifeCycle_Run(false);
  EPA_LifeCycle_Testing_Reset();
}

AXO_Object NewLua(bool full) {
  AXO_Object bridge;
  AXO_Lua::create(bridge, full);
  return bridge;
}

// The cast is unchecked, so `lua` must hold an AXO_Lua, such as one from NewLua. The same holds
// for LuaSet.
void LuaCompile(const AXO_Object& lua, const std::string& chunk) {
  AXO_Tuple args;
  args.appendString(chunk.c_str());
  AXO_Object ignored;
  static_cast<AXO_Lua*>(lua.get())->compile(ignored, args);
}

void LuaSet(const AXO_Object& lua, const char* name, const AXO_Object& value) {
  AXO_Tuple args;
  args.appendString(name);
  args.append(value);
  AXO_Object ignored;
  static_cast<AXO_Lua*>(lua.get())->setglobal(ignored, args);
}

AXO_Object ReferenceLua() {
  AXO_Object lua = NewLua(true);
  const std::string root = std::string(QV_SOURCE_DIR) + "/apps/server/fsi";
  // Set before the chunk is compiled, so that the global is already there if the chunk reads it
  // while loading.
  LuaSet(lua, "fsi_script_root", Str(root));
  LuaCompile(lua, qvtest::runOracle("cat '" + root + "/api_call.lua'"));
  return lua;
}

AXO_Object ScriptedLua(const std::map<std::string, std::string>& scripts,
                       const std::map<std::string, std::string>& columns) {
  AXO_Object lua = NewLua(false);
  std::string chunk = "local scripts = {}\nlocal columns = {}\n";
  int n = 0;
  for (const auto& entry : scripts) {
    const std::string key = "s" + std::to_string(n++);
    // Each schema source goes in as a global (s0, s1, ...) and the chunk refers to it by name, so
    // quotes and brackets in the source need no escaping. Column lists are pasted as they are,
    // because they are already Lua literals.
    LuaSet(lua, key.c_str(), Str(entry.second));
    chunk += "scripts['Schemas/FSI/" + entry.first + "'] = " + key + "\n";
  }
  for (const auto& entry : columns) chunk += "columns['" + entry.first + "'] = " + entry.second + "\n";
  // The global `calls` records each command in order, so a test can look at it afterwards. An
  // unlisted table gets an empty script or an empty column list, while an unknown command raises
  // an error.
  chunk +=
      "calls = {}\n"
      "function api_call(command, a, b)\n"
      "  calls[#calls + 1] = command\n"
      "  if command == 'ResolveTableScript' then return scripts[a] or '' end\n"
      "  if command == 'ListMyColumns' then return columns[b] or {} end\n"
      "  error('unexpected api_call ' .. tostring(command))\n"
      "end\n";
  LuaCompile(lua, chunk);
  return lua;
}

namespace {
// `kind` is both the generator's option and the folder name, so each kind has its own folder under
// the shared root.
std::string fsiTestMakeManifest(const char* kind, const char* extra) {
  static qvtest::TempDir root;  // one folder for the run, removed at exit
  const std::string out = root.file(kind);
  qvtest::runOracle(std::string(QV_PYTHON) + " " + QV_SOURCE_DIR + "/tests/fsi/gen_manifest.py --out '" + out +
                    "' --kind " + kind + " " + extra + " > /dev/null");
  return out;
}
}  // namespace

const std::string& SmallManifest() {
  // The static runs the generator on the first call only, and the fixed seed keeps the tree the
  // same from run to run.
  static const std::string path = fsiTestMakeManifest("small", "--seed 31");
  return path;
}

const std::string& LargeManifest() {
  static const std::string path = fsiTestMakeManifest("large", "--files 20000 --seed 7");
  return path;
}

std::string ScanOf(const std::string& manifest, SMF_GenerationKind generation, bool withRoot) {
  // The name encodes both choices: generation B with a root gives "/br.fsi". Every option that
  // changes the scan must show in the name, or the existence check below would return a scan made
  // with other options.
  const std::string path = manifest + (generation == SMF_GenerationKind::genA ? "/a" : "/b") + (withRoot ? "r" : "") + ".fsi";
  if (!std::filesystem::exists(path)) {
    FSI_SynthScan scan;
    scan.withRoot = withRoot;
    FSI_SynthReadCsv(manifest, scan);
    FSI_SynthWrite(scan, path, generation);
  }
  return path;
}

AXO_Object SourceFor(const std::string& scan) {
  AXO_Object source = NewDict();
  SetItem(source, "fsi", Str(scan));
  return source;
}

}  // namespace fsitest

// The modules start once for the whole program.
static ::testing::Environment* const kFsiTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new fsitest::ModulesEnvironment);
