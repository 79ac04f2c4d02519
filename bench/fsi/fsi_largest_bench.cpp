// bench/fsi/fsi_largest_bench.cpp — the largest files report against sqlite3 on the same rows,
// and the path-name index build against a plain decode of the "Path" table.
//
// Synthesises a Gen A scan of 1M files in 100k folders, writes the same file rows (name, folder,
// size, space, owner) into an SQLite table without an index, then, best of five runs each,
// interleaved:
//   file_largest N=200  the report end to end (null database callable), whole tree, with the
//                       filter "Size >= 1mb", and for the largest top-level folder alone
//   sqlite3             the sqlite3 program's own ".timer" for ORDER BY size DESC LIMIT 200 with
//                       the same three selections (the same rows, no index; and with an index on
//                       size), and the whole processes of fsi_run and sqlite3 with that index
//   path decode         SMF_ReaderTable over "Path": Number, Parent, Name, Owner
//   path-name build     FSI_PathNameHelper::openOrBuild with the cache removed first
// Targets: the report faster than sqlite3; the build at most 2x the decode.
//   fsi_largest_bench [FILES] [--keep PATH] [--gen-b] [--paths-only] [--base-fsi-run PATH]
// --gen-b writes the scan in the column-oriented generation (the agent writes Gen A);
// --base-fsi-run times a second fsi_run (an earlier build) in the same rounds as the whole
// processes, and prints both against sqlite3.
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
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_reader.h"
#include "fsi/fsi_registry.h"
#include "bench/fsi/fsi_bench_scan.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {


std::string lbRun(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw XPK_Exception("bench", __LINE__, "IOError", "", "cannot run a peer");
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    throw XPK_Exception("bench", __LINE__, "RuntimeError", "", "a peer failed");
  }
  return out;
}

AXO_Object lbLua() {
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

//! A database callable that keeps the INSERT's rows and drops the rest.
class LbSink final : public AXO_Type {
 public:
  LbSink() : AXO_Type(kAxoCodeType) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) override {
    if (args.size() == 2 && args.get(1).is(kAxoListType)) rows = args.get(1);
    AXO_Object_SetNone(result);
  }
  void __copy__(AXO_Object& result) override { result = this; }
  AXO_Object rows;
};

//! The report's values, largest first.
std::vector<int64_t> lbLargest(const AXO_Object& scanSource, const AXO_Object& lua, const AXO_Object& folder,
                               const char* filter) {
  auto* sink = new LbSink;
  AXO_Object holder(sink);
  AXO_Object source;
  AXO_Dict_New(source);
  AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_Dictionary(scanSource).get("fsi"));
  AXO_Object paths, entry;
  AXO_List_New(paths, 2);
  AXO_Dict_New(entry);
  AXO_Dict_SetItem(entry, AXO_String_New("name"), folder);
  AXO_List_Append(paths, entry);
  AXO_Dict_SetItem(source, AXO_String_New("paths"), paths);
  AXO_Object options;
  AXO_Dict_New(options);
  AXO_Object count;
  AXO_Int_Set(count, 200);
  AXO_Dict_SetItem(options, AXO_String_New("count"), count);
  AXO_Dict_SetItem(options, AXO_String_New("filter"), AXO_String_New(filter));
  AXO_Tuple args;
  args.appendString("report");
  args.append(holder);
  args.append(source);
  args.append(options);
  AXO_Dictionary keywords;
  keywords.set("lua", lua);
  AXO_Object result;
  FSI_RunNative(*FSI_FindNative("fsi_report.storage.file_largest"), result, args, keywords);
  std::vector<int64_t> values;
  for (int32_t i = 0; i < AXO_List_Size(sink->rows); ++i) values.push_back(AXO_Tuple(AXO_List(sink->rows).get(i)).get(1).toInt());
  return values;
}

//! One pass over "File" reading "Size": the floor of any report over every file.
int64_t lbDecodeSizes(FSI_Reader& reader) {
  int64_t sum = 0;
  SMF_ReaderTable files;
  files.connect(reader, "File");
  const int size = files.getFieldIndex("Size");
  for (files.top(), files.next(); files.getCursor() <= files.getRowCount(); files.next()) {
    int64_t v = 0;
    files.row().field(size).asI64(files.schema().getField(size), v);
    sum += v;
  }
  return sum;
}

int64_t lbDecodePaths(FSI_Reader& reader) {
  int64_t sum = 0;
  SMF_ReaderTable paths;
  paths.connect(reader, "Path");
  const int number = paths.getFieldIndex("Number"), parent = paths.getFieldIndex("Parent"), name = paths.getFieldIndex("Name"),
            owner = paths.getFieldIndex("Owner");
  for (paths.top(), paths.next(); paths.getCursor() <= paths.getRowCount(); paths.next()) {
    int64_t v = 0;
    for (int column : {number, parent, owner}) {
      paths.row().field(column).asI64(paths.schema().getField(column), v);
      sum += v;
    }
    sum += static_cast<int64_t>(static_cast<SMF_StringField&>(paths.row().field(name)).text().size());
  }
  return sum;
}

void lbRemoveStreams(const std::string& scanPath, const char* prefix) {
  const std::string start = std::filesystem::path(scanPath).filename().string() + prefix;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(scanPath).parent_path()))
    if (entry.path().filename().string().rfind(start, 0) == 0) std::filesystem::remove(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal record(true, nullptr);
  int64_t files = 1000000;
  std::string keep, baseFsiRun;
  bool genB = false, pathsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (arg == "--gen-b") genB = true;
    else if (arg == "--paths-only") pathsOnly = true;
    else if (arg == "--base-fsi-run" && i + 1 < argc) baseFsiRun = argv[++i];
    else files = std::atoll(argv[i]);
  }
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(FSI_Registry_RegisterLifecycle);
  EPA_Program_Start(modules.data(), modules.size());
  int status = 0;
  const std::string scanPath =
      keep.empty() ? (std::filesystem::temp_directory_path() / "fsi_largest_bench.fsi").string() : keep;
  const std::string dbPath = scanPath + ".sqlite", csvPath = scanPath + ".csv";
  try {
    fsibench::setApplicationVersion();
    auto start = std::chrono::steady_clock::now();
    FSI_SynthScan scan;
    fsibench::benchBuildScan(scan, files);
    if (keep.empty() || !std::filesystem::exists(scanPath))
      FSI_SynthWrite(scan, scanPath, genB ? SMF_GenerationKind::genB : SMF_GenerationKind::genA);
    std::printf("scan: %s, %lld files, %zu folders, %.2f MB, written in %.1f s\n", genB ? "Gen B" : "Gen A", static_cast<long long>(files),
                scan.folders.size(), std::filesystem::file_size(scanPath) / 1e6, fsibench::benchSeconds(start));

    AXO_Object lua = lbLua();
    AXO_Object source;
    AXO_Dict_New(source);
    AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_String_New(scanPath));

    if (!pathsOnly) {
    // The largest top-level folder, and the folder range of its subtree for SQL.
    int64_t subFolder = 0, subFirst = 0, subLast = 0, subFiles = 0;
    {
      FSI_Reader reader(source, lua);
      FSI_PathLevelHelper levels(reader);
      AXO_Object options;
      AXO_Dict_New(options);
      levels.open(options);
      for (const auto& folder : scan.folders) {
        if (folder.parent != 1) continue;
        levels.locateNumber(folder.number);
        const int64_t tree = levels.value(kFsiColTreeFiles);
        if (tree > subFiles) {
          subFiles = tree;
          subFolder = folder.number;
          subFirst = folder.number;
          subLast = folder.number + levels.value(kFsiColTreePaths);
        }
      }
    }

    // The same rows for sqlite3, without an index.
    std::remove(dbPath.c_str());
    {
      std::ofstream csv(csvPath, std::ios::binary);
      for (const auto& f : scan.files)
        csv << f.name << ',' << f.pathNumber << ',' << f.size << ',' << f.space << ',' << f.owner << '\n';
    }
    lbRun("sqlite3 '" + dbPath + "' 'create table files (name text, path_number integer, size integer, space integer, owner integer)' "
          "'.mode csv' '.import " + csvPath + " files'");
    // The same rows with an index on size: SQLite answers the largest from the index.
    const std::string ixPath = dbPath + ".ix";
    std::remove(ixPath.c_str());
    lbRun("cp '" + dbPath + "' '" + ixPath + "' && sqlite3 '" + ixPath + "' 'create index ix_size on files (size)' 'analyze'");
    const std::string version = lbRun("sqlite3 --version");

    struct Selection {
      const char* label;
      AXO_Object folder;
      const char* filter;
      std::string where;
    };
    AXO_Object one, sub;
    AXO_Int_Set(one, 1);
    AXO_Int_Set64(sub, subFolder);
    const Selection selections[] = {
        {"whole tree", one, "", ""},
        {"Size >= 1mb", one, "Size >= 1mb", "where size >= 1048576"},
        {"one subfolder", sub, "", "where path_number between " + std::to_string(subFirst) + " and " + std::to_string(subLast)},
    };
    double bestReport[3] = {1e30, 1e30, 1e30}, bestSql[3] = {1e30, 1e30, 1e30}, bestIx[3] = {1e30, 1e30, 1e30}, bestSizes = 1e30;
    double bestReportProcess = 1e30, bestIxProcess = 1e30, bestBaseProcess = 1e30;
    int64_t sizeSum = 0;
    for (int s = 0; s < 3; ++s) {
      // The answers agree before anything is timed.
      std::vector<int64_t> ours = lbLargest(source, lua, selections[s].folder, selections[s].filter);
      const std::string sql = "select name, path_number, size, space, owner from files " + selections[s].where +
                              " order by size desc limit 200";
      const std::string theirs = lbRun("sqlite3 '" + dbPath + "' 'select size from (" + sql + ")'");
      std::string oursText;
      for (int64_t v : ours) oursText += std::to_string(v) + "\n";
      if (oursText != theirs) throw XPK_Exception("bench", __LINE__, "AssertionError", "", "the report and sqlite3 disagree");
    }
    for (int round = 0; round < 5; ++round) {
      {
        FSI_Reader reader(source, lua);
        start = std::chrono::steady_clock::now();
        sizeSum += lbDecodeSizes(reader);
        bestSizes = std::min(bestSizes, fsibench::benchSeconds(start));
      }
      for (int s = 0; s < 3; ++s) {
        start = std::chrono::steady_clock::now();
        lbLargest(source, lua, selections[s].folder, selections[s].filter);
        bestReport[s] = std::min(bestReport[s], fsibench::benchSeconds(start));
        const std::string sql = "select name, path_number, size, space, owner from files " + selections[s].where +
                                " order by size desc limit 200";
        const std::string timed = lbRun("printf '.timer on\\n" + sql + ";\\n' | sqlite3 '" + dbPath + "' | grep '^Run Time'");
        const size_t at = timed.find("real ");
        if (at == std::string::npos) throw XPK_Exception("bench", __LINE__, "RuntimeError", "", "no sqlite3 timer");
        bestSql[s] = std::min(bestSql[s], std::atof(timed.c_str() + at + 5));
        const std::string timedIx = lbRun("printf '.timer on\\n" + sql + ";\\n' | sqlite3 '" + ixPath + "' | grep '^Run Time'");
        const size_t atIx = timedIx.find("real ");
        if (atIx == std::string::npos) throw XPK_Exception("bench", __LINE__, "RuntimeError", "", "no sqlite3 timer");
        bestIx[s] = std::min(bestIx[s], std::atof(timedIx.c_str() + atIx + 5));
      }
      // Whole processes, the way a caller waits for them: fsi_run against the sqlite3 program.
      const std::string reportArgs = " --null-sink --scripts '" QV_SOURCE_DIR "/apps/server/fsi' "
                                     "fsi_report.storage.file_largest report \"{'fsi': '" + scanPath +
                                     "', 'paths': [{'name': 1}]}\" \"{'count': 200}\" >/dev/null";
      // Four of each a round, alternating: best of twenty on a busy machine.
      for (int k = 0; k < 4; ++k) {
        start = std::chrono::steady_clock::now();
        lbRun("'" QV_BINARY_DIR "/tools/fsi_run'" + reportArgs);
        bestReportProcess = std::min(bestReportProcess, fsibench::benchSeconds(start));
        if (!baseFsiRun.empty()) {
          start = std::chrono::steady_clock::now();
          lbRun("'" + baseFsiRun + "'" + reportArgs);
          bestBaseProcess = std::min(bestBaseProcess, fsibench::benchSeconds(start));
        }
        start = std::chrono::steady_clock::now();
        lbRun("sqlite3 '" + ixPath + "' 'select name, path_number, size, space, owner from files order by size desc limit 200' >/dev/null");
        bestIxProcess = std::min(bestIxProcess, fsibench::benchSeconds(start));
      }
    }
    std::printf("peer: sqlite3 %s", version.c_str());
    std::printf("File decode (Size) %-14s %8.3f s   (checksum %lld)\n", "", bestSizes, static_cast<long long>(sizeSum % 1000));
    for (int s = 0; s < 3; ++s)
      std::printf("file_largest N=200 %-14s %8.3f s   sqlite3 %8.3f s   %.2fx sqlite3's time  (target < 1)   "
                  "sqlite3+index %8.3f s   %.2fx\n",
                  selections[s].label, bestReport[s], bestSql[s], bestReport[s] / bestSql[s], bestIx[s], bestReport[s] / bestIx[s]);
    std::printf("whole processes, whole tree: fsi_run %8.3f s   sqlite3+index %8.3f s   %.2fx  (target <= 2)\n",
                bestReportProcess, bestIxProcess, bestReportProcess / bestIxProcess);
    if (!baseFsiRun.empty())
      std::printf("whole processes, whole tree: base fsi_run %8.3f s   %.2fx sqlite3+index   %.2fx this fsi_run\n",
                  bestBaseProcess, bestBaseProcess / bestIxProcess, bestBaseProcess / bestReportProcess);

    }

    // The path-name index build against a plain decode of "Path".
    double bestDecode = 1e30, bestBuild = 1e30;
    int64_t checksum = 0;
    for (int round = 0; round < 5; ++round) {
      {
        FSI_Reader reader(source, lua);
        start = std::chrono::steady_clock::now();
        checksum += lbDecodePaths(reader);
        bestDecode = std::min(bestDecode, fsibench::benchSeconds(start));
      }
      FSI_Reader reader(source, lua);
      FSI_PathNameHelper helper(reader);
      lbRemoveStreams(scanPath, ":~PS");
      lbRemoveStreams(scanPath, ":~PD");
      start = std::chrono::steady_clock::now();
      helper.openOrBuild();
      bestBuild = std::min(bestBuild, fsibench::benchSeconds(start));
      if (helper.table().getRowCount() != static_cast<int64_t>(scan.folders.size()) + 1)
        throw XPK_Exception("bench", __LINE__, "AssertionError", "", "the index misses folders");
    }
    std::printf("path decode       %8.3f s  %10.0f folders/s  (checksum %lld)\n", bestDecode, scan.folders.size() / bestDecode,
                static_cast<long long>(checksum % 1000));
    std::printf("path-name build   %8.3f s  %10.0f folders/s  %.2fx decode  (target <= 2x)\n", bestBuild,
                scan.folders.size() / bestBuild, bestBuild / bestDecode);
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  std::remove(csvPath.c_str());
  std::remove(dbPath.c_str());
  std::remove((dbPath + ".ix").c_str());
  if (keep.empty()) lbRemoveStreams(scanPath, "");
  EPA_Program_Stop();
  return status;
}
