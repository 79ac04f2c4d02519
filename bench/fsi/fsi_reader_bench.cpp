// bench/fsi/fsi_reader_bench.cpp — reader-table records against a raw read of the same columns.
//
// Synthesises a scan of 1M files in 100k folders with 500 owners (Gen A, the scanner's tables),
// then reads every File row three ways, best of three runs each:
//   raw values   SMF_ReaderTable::next and the eight stored columns as values
//   raw dicts    the same, each row put into a new dictionary (the container work get_record does)
//   get_record   FSI_ReaderTable with the reference File schema: Owner through the owner table
//                (mode 2, cached per owner) and Path through the folder table (mode 5, last key)
// and prints rows/s and the ratios. Target: get_record at most twice the raw read.
//   fsi_reader_bench [FILES] [--keep PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fsi/fsi_reader.h"
#include "fsi/fsi_readertable.h"
#include "bench/fsi/fsi_bench_scan.h"
#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_program.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {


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
  const std::string scanPath = keep.empty() ? (std::filesystem::temp_directory_path() / "fsi_reader_bench.fsi").string() : keep;
  try {
    fsibench::setApplicationVersion();
    auto start = std::chrono::steady_clock::now();
    if (keep.empty() || !std::filesystem::exists(scanPath)) {
      FSI_SynthScan scan;
      fsibench::benchBuildScan(scan, files);
      FSI_SynthWrite(scan, scanPath, SMF_GenerationKind::genA);
    }
    std::printf("scan: %lld files, %.2f MB, written in %.1f s\n", static_cast<long long>(files),
                std::filesystem::file_size(scanPath) / 1e6, fsibench::benchSeconds(start));

    AXO_Object lua;
    AXO_Lua::create(lua, true);
    const std::string root = QV_SOURCE_DIR "/apps/server/fsi";
    {
      AXO_Tuple set;
      set.appendString("fsi_script_root");
      set.appendString(root.c_str());
      AXO_Object ignored;
      static_cast<AXO_Lua*>(lua.get())->setglobal(ignored, set);
      AXO_Tuple chunk;
      chunk.appendString(fsibench::benchReadFile(root + "/api_call.lua").c_str());
      static_cast<AXO_Lua*>(lua.get())->compile(ignored, chunk);
    }
    AXO_Object source;
    AXO_Dict_New(source);
    AXO_Dict_SetItem(source, AXO_String_New("fsi"), AXO_String_New(scanPath));

    const char* const stored[] = {"Name", "PathNumber", "Size", "Space", "Modified", "Created", "Accessed", "ModifiedBy"};
    double best[3] = {1e30, 1e30, 1e30};
    int64_t checksum[3] = {0, 0, 0};
    for (int round = 0; round < 3; ++round) {
      // Raw values and raw dictionaries: the stored columns, no lookups.
      for (int mode = 0; mode < 2; ++mode) {
        FSI_Reader reader(source, lua);
        SMF_ReaderTable table;
        table.connect(reader, "File");
        int indexes[8];
        AXO_Object keys[8];
        for (int i = 0; i < 8; ++i) {
          indexes[i] = table.getFieldIndex(stored[i]);
          keys[i] = AXO_String_New(stored[i]);
        }
        start = std::chrono::steady_clock::now();
        int64_t rows = 0;
        SMF_Value value;
        AXO_Object object;
        for (table.top(), table.next(); table.getCursor() <= table.getRowCount(); table.next(), ++rows) {
          if (mode == 0) {
            for (int i = 0; i < 8; ++i) table.getValue(value, indexes[i]);
            checksum[0] += value.integer;
          } else {
            AXO_Object dict;
            AXO_Dict_New(dict);
            for (int i = 0; i < 8; ++i) {
              table.getValue(value, indexes[i]);
              SMF_ValueToObject(value, object);
              dict->__setitem__(keys[i], object);
            }
            checksum[1] += object.toInt();
          }
        }
        best[mode] = std::min(best[mode], fsibench::benchSeconds(start));
        if (rows != files) throw XPK_Exception("bench", __LINE__, "AssertionError", "", "row count differs");
      }
      // get_record with the reference schema.
      FSI_Reader reader(source, lua);
      FSI_ReaderTable table(reader);
      table.open("File", true);
      AXO_Object header;
      AXO_List_New(header, 8);
      table.get_header(header);
      start = std::chrono::steady_clock::now();
      int64_t rows = 0;
      const AXO_Object ownerKey = AXO_String_New("Owner");
      for (table.top(), table.next(); table.getCursor() <= table.getRowCount(); table.next(), ++rows) {
        AXO_Object dict;
        AXO_Dict_New(dict);
        table.get_record(dict);
        AXO_Object owner;
        AXO_Dict_Find(dict, ownerKey, owner);
        checksum[2] += owner.isEmpty() ? 0 : 1;
      }
      best[2] = std::min(best[2], fsibench::benchSeconds(start));
      if (rows != files || checksum[2] != files * (round + 1))
        throw XPK_Exception("bench", __LINE__, "AssertionError", "", "get_record missed owners");
    }
    const char* names[3] = {"raw values", "raw dicts", "get_record"};
    for (int i = 0; i < 3; ++i)
      std::printf("%-11s %8.3f s  %10.0f rows/s\n", names[i], best[i], static_cast<double>(files) / best[i]);
    std::printf("get_record / raw values: %.2fx   get_record / raw dicts: %.2fx   (target <= 2.00x)\n",
                best[2] / best[0], best[2] / best[1]);
  } catch (const XPK_Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.getType(), e.describe().c_str());
    status = 1;
  }
  if (keep.empty()) std::filesystem::remove(scanPath);
  EPA_Program_Stop();
  return status;
}
