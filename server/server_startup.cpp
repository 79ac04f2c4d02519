// server/server_startup.cpp — the start-up module and the script packages.
#include "server/server_startup.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "server/server_state.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_cryptflag.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/platform/plat_fault.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_process.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_record.h"
#include "xpl/xpk/xpk_osversion.h"

namespace {
// Brings the application's scripts into the interpreter as the last step of module start. The
// lifecycle function publishes the system descriptions and the caller's folder first, so loaded
// code can read them, and then takes one of three paths: a custom file, the packages of the
// working folder, or the source file beside the executable. Packages are collected, sorted and
// then loaded one by one into the module registry and the resource globals. The custom path sets
// isCustom, which later makes runServerStartup choose its script.
constexpr char kServerCustomSwitch[] = "--custom";
constexpr int kServerStartupLogInfo = 6;
constexpr int kServerStartupLogWarning = 4;

void serverStartupSetText(const char* name, const std::string& text) {
  AXO_Object value;
  AXO_String_Set(value, text);
  AXO_Globals::set(name, value);
}

void serverStartupReadCryptMarker() {
  plat::DirEntry entry;
  // No marker leaves the encryption setting as it is and logs nothing.
  if (plat::statPath(kServerCryptMarker, entry).failed()) return;
  if (plat::isPrivateFile(".", kServerCryptMarker)) {
    AXO_SetCryptEnabled(false);
    plat::systemLog(kServerStartupLogInfo, std::string("qvserver: ") + kServerCryptMarker + " found: encryption of secrets is off");
  } else {
    plat::systemLog(kServerStartupLogWarning, std::string("qvserver: ") + kServerCryptMarker +
                                           " ignored: it must be a file owned by the server's user that no one else may write");
  }
}

struct ServerPackage {
  // Holds the modification time as local time parts, compared from left to right; packages with
  // equal parts fall back to their names.
  std::array<int, 6> time;
  std::string name;
};

// Each table lives in its own block, so it and its field objects are gone before the reader
// closes. The fields are bound once and give the values of the current row, which is why next
// comes before every read, including the first.
void serverStartupLoadPackage(const std::string& name) {
  SMF_Reader reader;
  reader.open(name);
  {
    SMF_ReaderTable modules;
    modules.connect(reader, "modules");
    SMF_String source(modules, "source");
    AXO_ModuleImpl* registry = AXO_Module_Registry();
    for (int64_t row = 0; row < modules.getRowCount(); ++row) {
      modules.next();
      AXO_Object description;
      // The row's text is turned into an object and must prove to be a dictionary before the
      // registry receives it as a module description.
      AXO_Object_FromText(source.get(), description, false, false);
      PyDict_SafeCast(description);
      registry->registerInternal(description);
    }
  }
  {
    SMF_ReaderTable resources;
    resources.connect(reader, "resources");
    SMF_String nameField(resources, "name"), hash(resources, "hash"), base(resources, "base");
    // The resource name ties the three globals together: it is the item in the list and the key in
    // both dictionaries.
    const AXO_Object names = AXO_String_New("__resource_names"), values = AXO_String_New("__resource_values"),
                     hashes = AXO_String_New("__resource_hashes");
    for (int64_t row = 0; row < resources.getRowCount(); ++row) {
      resources.next();
      AXO_Object key = AXO_String_New(nameField.get()), baseText = AXO_String_New(base.get()), hashText = AXO_String_New(hash.get());
      AXO_Globals::listAppend(names, key);
      AXO_Globals::dictSet(values, key, baseText);
      AXO_Globals::dictSet(hashes, key, hashText);
    }
  }
  reader.close();
}
}  // namespace

// For "/opt/q/bin/qvserver" and "../axo/startup.py" the result is "/opt/q/bin/../axo/startup.py";
// the ".." is left for the file system to resolve.
std::string makeExeRelativePathFor(const std::string& exePath, const std::string& relative) {
  const size_t slash = exePath.rfind('/');
  if (slash == std::string::npos) return relative;
  return exePath.substr(0, slash + 1) + relative;
}

std::string makeExeRelativePath(const std::string& relative) {
  std::string exe = plat::executablePath();
  // A path over 511 bytes counts as unknown, and the relative path is then returned unchanged.
  if (exe.size() > 511) exe.clear();
  return makeExeRelativePathFor(exe, relative);
}

void runInterpreterStartup(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  serverStartupSetText("osversion_emulated", OSVersion_DescribeEmulated());
  serverStartupSetText("osversion_underlying", OSVersion_DescribeUnderlying());
  // Scripts resolve the relative paths they are given (environment, arguments) against it.
  serverStartupSetText("caller_folder", Server_State().callerFolder);
  ServerState& state = Server_State();
  const size_t custom = state.commandLine.find(kServerCustomSwitch);
  if (custom != std::string::npos) {
    // sizeof counts the terminating zero, which stands in for the separator: "--custom a.py" gives
    // 8 + 1 = 9, and the text from 9 is "a.py". Everything to the end of the line belongs to the
    // file name, so spaces in it survive and other switches must come before it.
    const size_t from = custom + sizeof kServerCustomSwitch;  // the switch and one separator
    std::string file = from < state.commandLine.size() ? state.commandLine.substr(from) : std::string();
    // The file is named from where qvserver was started; the process works in its own folder now.
    if (!file.empty() && file[0] != '/' && !state.callerFolder.empty()) file = state.callerFolder + "/" + file;
    AXO_Object names;
    AXO_Module_Registry()->loadSource({}, file.c_str(), names);
    state.isCustom = true;
    return;
  }
  // Decided before any package or start-up source is loaded. A custom run has already returned and
  // never reads the marker.
  serverStartupReadCryptMarker();
  std::vector<ServerPackage> packages;
  for (const plat::ListedFile& f : plat::listFiles("*.dat")) {
    ServerPackage p;
    int tuple[6];
    plat::localTimeTuple(f.modifiedNs, tuple);
    std::copy(tuple, tuple + 6, p.time.begin());
    p.name = f.name;
    packages.push_back(std::move(p));
  }
  if (packages.empty()) {
    serverStartupSetText("startup_type", "py");
    AXO_Object names;
    const std::string source = makeExeRelativePath(kServerStartupSource);
    AXO_Module_Registry()->loadSource({}, source.c_str(), names);
    return;
  }
  serverStartupSetText("startup_type", "dat");
  // Sorted because registration follows this order and should not depend on how the folder happens
  // to be listed.
  std::sort(packages.begin(), packages.end(),
            [](const ServerPackage& a, const ServerPackage& b) { return std::tie(a.time, a.name) < std::tie(b.time, b.name); });
  for (const ServerPackage& p : packages) serverStartupLoadPackage(p.name);
}

void Server_Startup_RegisterLifecycle() { EPA_LifeCycle_Register(runInterpreterStartup, "*", nullptr); }
