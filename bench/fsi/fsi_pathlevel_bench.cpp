// bench/fsi/fsi_pathlevel_bench.cpp — the path-level index build against a plain decode of the
// same tables, warm locates, and the cached local-time conversion against mktime.
//
// Synthesises a Gen A scan of 1M files in 100k folders (the scanner's tables), then, best of
// five runs each (three for the local time):
//   decode       SMF_ReaderTable over "Path" and "File": the columns the build reads, dates as
//                their integer form (three local-time conversions per file)
//   build        FSI_PathLevelHelper::openOrBuild with the header removed first, for the filters
//                "", "Size >= 1mb" and "exec ext('dat')" (a Lua term, one call per file)
//   locate       locatePath of folder paths on a warm helper
//   local time   plat::secondsOfLocalTime against mktime over the same fields, answers compared
// Targets: build (empty filter) at most 1.5x the decode; the cached conversion at least 20x mktime.
//   fsi_pathlevel_bench [FILES] [--keep PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_reader.h"
#include "bench/fsi/fsi_bench_scan.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_time.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {



AXO_Object benchLua() {
  AXO_Object lua;
  AXO_Lua::create(lua, true);
  const std::string root = QV_SOURCE_DIR "/apps/server/fsi";
  AXO_Object ignored;
  AXO_Tuple set;
  set.appendString("fsi_script_root");
  set.appendString(root.c_str());
  static_cast<AXO_Lua*>(lua.get())->setglobal(ignored, set);
  AXO_Tuple chunk;
  chunk.appendString(fsibench::benchReadFile(root + "/api_call.lua").c_str());
  static_cast<AXO_Lua*>(lua.get())->compile(ignored, chunk);
  AXO_Object options;
  AXO_Dict_New(options);
  AXO_Tuple setOptions;
  setOptions.appendString("options");
  setOptions.append(options);
  static_cast<AXO_Lua*>(lua.get())->setglobal(ignored, setOptions);
  return lua;
}

//! Decodes what the build reads; answers a checksum so nothing is optimised away.
int64_t benchDecode(FSI_Reader& reader) {
  int64_t sum = 0;
  SMF_ReaderTable paths;
  paths.connect(reader, "Path");
  const int number = paths.getFieldIndex("Number"), parent = paths.getFieldIndex("Parent"), name = paths.getFieldIndex("Name");
  for (paths.top(), paths.next(); paths.getCursor() <= paths.getRowCount(); paths.next()) {
    int64_t v = 0;
    paths.row().field(number).asI64(paths.schema().getField(number), v);
    sum += v;
    paths.row().field(parent).asI64(paths.schema().getField(parent), v);
    sum += v + static_cast<int64_t>(static_cast<SMF_StringField&>(paths.row().field(name)).text().size());
  }
  SMF_ReaderTable files;
  files.connect(reader, "File");
  const char* const columns[] = {"PathNumber", "Size", "Space", "Created", "Modified", "Accessed"};
  int index[6];
  for (int i = 0; i < 6; ++i) index[i] = files.getFieldIndex(columns[i]);
  const int fileName = files.getFieldIndex("Name");
  for (files.top(), files.next(); files.getCursor() <= files.getRowCount(); files.next()) {
    for (int i = 0; i < 6; ++i) {
      int64_t v = 0;
      files.row().field(index[i]).asI64(files.schema().getField(index[i]), v);
      sum += v;
    }
    sum += static_cast<int64_t>(static_cast<SMF_StringField&>(files.row().field(fileName)).text().size());
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  int64_t files = 1000000;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
    else files = std::atoll(argv[i]);
  }
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  EPA_Program_Start(modules.data(), modules.size());
  int status = 0;
  const std::string scanPath =
      keep.empty() ? (std::filesystem::temp_directory_path() / "fsi_pathlevel_bench.fsi").string() : keep;
  try {
    fsibench::setApplicationVersion();
    auto start = std::chrono::steady_clock::now();
    FSI_SynthScan scan;
    fsibench::benchBuildScan(scan, files);
    if (keep.empty() || !std::filesystem::exists(scanPath)) FSI_SynthWrite(scan, scanPath, SMF_GenerationKind::genA);
    std::printf("scan: %lld files, %zu folders, %.2f MB, written in %.1f s\n", static_cast<long long>(files),
                scan.folders.size(), std::filesystem::file_size(scanPath) / 1e6, fsibench::benchSeconds(start));
    AXO_Object lua = benchLua();
    AXO_Object source;
    AXO_Dict_New(source);
    AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_String_New(scanPath));
    AXO_Object options;
    AXO_Dict_New(options);

    // Decode and the three builds, best of three, interleaved so that load hits them alike.
    const char* const filters[] = {"", "Size >= 1mb", "exec ext('dat')"};
    double bestDecode = 1e30, bestBuild[3] = {1e30, 1e30, 1e30};
    int64_t checksum = 0, treeFiles[3] = {0, 0, 0}, treeMatches[3] = {0, 0, 0};
    for (int round = 0; round < 5; ++round) {
      {
        FSI_Reader reader(source, lua);
        start = std::chrono::steady_clock::now();
        checksum += benchDecode(reader);
        bestDecode = std::min(bestDecode, fsibench::benchSeconds(start));
      }
      for (int step = 0; step < 3; ++step) {
        const int f = (step + round) % 3;  // each filter once first in a round
        FSI_Reader reader(source, lua);
        FSI_PathLevelHelper helper(reader);
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(scanPath).parent_path()))
          if (entry.path().filename().string().rfind(std::filesystem::path(scanPath).filename().string() + ":~FS", 0) == 0)
            std::filesystem::remove(entry.path());
        start = std::chrono::steady_clock::now();
        helper.openOrBuild(options, filters[f]);
        bestBuild[f] = std::min(bestBuild[f], fsibench::benchSeconds(start));
        helper.locateNumber(1);
        treeFiles[f] = helper.value(kFsiColTreeFiles);
        treeMatches[f] = helper.value(kFsiColTreeMatches);
      }
    }
    for (int f = 0; f < 3; ++f)
      if (treeFiles[f] != files) throw XPK_Exception("bench", __LINE__, "AssertionError", "", "the index misses files");
    if (treeMatches[2] != files || treeMatches[1] <= 0 || treeMatches[1] >= files)
      throw XPK_Exception("bench", __LINE__, "AssertionError", "", "the filters selected the wrong files");
    std::printf("decode            %8.3f s  %10.0f files/s  (checksum %lld)\n", bestDecode, files / bestDecode,
                static_cast<long long>(checksum % 1000));
    for (int f = 0; f < 3; ++f)
      std::printf("build %-17s %8.3f s  %10.0f files/s  %.2fx decode%s\n",
                  (std::string("\"") + filters[f] + "\"").c_str(), bestBuild[f], files / bestBuild[f],
                  bestBuild[f] / bestDecode, f == 0 ? "  (target <= 1.50x)" : "");

    // Warm locates: every folder's path, twice; the second pass is timed.
    {
      FSI_Reader reader(source, lua);
      FSI_PathLevelHelper helper(reader);
      helper.open(options);
      std::vector<std::string> paths;
      for (const auto& folder : scan.folders) {
        std::string path = folder.path;
        for (char& c : path)
          if (c == '\\') c = '/';
        paths.push_back(path);
      }
      int64_t found = 0;
      for (const auto& p : paths) found += helper.locatePath(p, false);
      start = std::chrono::steady_clock::now();
      for (const auto& p : paths) found += helper.locatePath(p, false);
      const double seconds = fsibench::benchSeconds(start);
      if (found != 2 * static_cast<int64_t>(paths.size())) throw XPK_Exception("bench", __LINE__, "AssertionError", "", "a folder was not found");
      std::printf("warm locates      %8.3f s  %10.0f locates/s\n", seconds, paths.size() / seconds);
    }

    // Local time: the files' three dates through both conversions.
    {
      std::vector<plat::CalendarTime> fields;
      fields.reserve(scan.files.size() * 3);
      for (const auto& f : scan.files)
        for (const FSI_SynthTime* t : {&f.created, &f.modified, &f.accessed})
          fields.push_back({t->year, t->month, t->day, t->hour, t->minute, t->second});
      std::vector<int64_t> fast(fields.size()), slow(fields.size());
      double bestFast = 1e30, bestSlow = 1e30;
      for (int round = 0; round < 3; ++round) {
        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fields.size(); ++i) plat::secondsOfLocalTime(fields[i], fast[i]);
        bestFast = std::min(bestFast, fsibench::benchSeconds(start));
        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fields.size(); ++i) plat::secondsOfLocalTimeByMktime(fields[i], slow[i]);
        bestSlow = std::min(bestSlow, fsibench::benchSeconds(start));
      }
      if (fast != slow) throw XPK_Exception("bench", __LINE__, "AssertionError", "", "the conversions differ");
      std::printf("local time cached %8.3f s  %10.0f /s\nlocal time mktime %8.3f s  %10.0f /s  cached %.1fx faster, answers equal  (target >= 20x)\n",
                  bestFast, fields.size() / bestFast, bestSlow, fields.size() / bestSlow, bestSlow / bestFast);
    }
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  if (keep.empty()) {
    const std::string prefix = std::filesystem::path(scanPath).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(scanPath).parent_path()))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path());
  }
  EPA_Program_Stop();
  return status;
}
