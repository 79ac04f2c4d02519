// bench/fsi/fsi_bench_scan.h — what the report benchmarks share: the synthesised 1M-file scan
// (folders in walk order a few levels deep, log-normal sizes, 500 owners), a stopwatch and a file
// reader. Each benchmark builds the same scan from the same seed, so their figures compare.
#pragma once
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fsi/fsi_synth.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_int.h"

namespace fsibench {

inline double benchSeconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline FSI_SynthTime benchTime(std::mt19937_64& rng) {
  FSI_SynthTime t;
  t.year = 2005 + static_cast<int>(rng() % 20);
  t.month = 1 + static_cast<int>(rng() % 12);
  t.day = 1 + static_cast<int>(rng() % 28);
  t.hour = static_cast<int>(rng() % 24);
  t.minute = static_cast<int>(rng() % 60);
  t.second = static_cast<int>(rng() % 60);
  return t;
}

//! 100k folders in walk order (a few levels deep), files spread over them, log-normal sizes.
inline void benchBuildScan(FSI_SynthScan& scan, int64_t fileCount) {
  std::mt19937_64 rng(31);
  std::lognormal_distribution<double> sizes(9.0, 2.5);
  const int32_t folderCount = static_cast<int32_t>(fileCount / 10);
  const int owners = 500;
  for (int i = 2; i <= owners + 1; ++i)
    scan.entities.push_back({i, {"SYNTH", "user" + std::to_string(i)}, "SidTypeUser", "S-1-22-1-" + std::to_string(1000 + i), ""});
  // Folder n's parent: the nearest earlier folder one level up (levels cycle 1..6).
  std::vector<int32_t> lastAtDepth(8, 1);
  std::vector<std::string> pathAtDepth(8, "");
  for (int32_t n = 2; n < folderCount + 2; ++n) {
    const int depth = 1 + static_cast<int>(rng() % 6);
    const int d = (depth > 1 && lastAtDepth[depth - 1] == 1) ? 1 : depth;
    FSI_SynthFolder folder;
    folder.number = n;
    folder.parent = lastAtDepth[d - 1];
    folder.name = "dir" + std::to_string(n);
    folder.path = pathAtDepth[d - 1] + "\\" + folder.name;
    folder.owner = 2 + static_cast<int32_t>(rng() % owners);
    folder.created = benchTime(rng);
    lastAtDepth[d] = n;
    pathAtDepth[d] = folder.path;
    for (int deeper = d + 1; deeper < 8; ++deeper) lastAtDepth[deeper] = 1;
    scan.folders.push_back(std::move(folder));
  }
  for (int64_t i = 0; i < fileCount; ++i) {
    FSI_SynthFile file;
    file.pathNumber = 2 + static_cast<int32_t>(i * folderCount / fileCount);
    file.name = "f" + std::to_string(i) + ".dat";
    file.size = static_cast<int64_t>(sizes(rng));
    file.space = (file.size + 4095) / 4096 * 4096;
    file.modified = benchTime(rng);
    file.created = benchTime(rng);
    file.accessed = benchTime(rng);
    file.owner = 2 + static_cast<int32_t>(rng() % owners);
    scan.files.push_back(std::move(file));
  }
}

inline std::string benchReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

//! The application version the index caches carry in their names (as the server's application
//! sets it before its first report).
inline void setApplicationVersion() {
  AXO_Object major, minor;
  AXO_Int_Set(major, 3);
  AXO_Int_Set(minor, 2);
  AXO_Globals::set("__version_major", major);
  AXO_Globals::set("__version_minor", minor);
}

}  // namespace fsibench
