// tests/xpl/platform/fuzz/plat_zip_fuzz.cpp — the zip archive kit over crafted archives: listing,
// finding, inflating every entry (with and without a password) and rewriting the archive. Nothing
// may crash, leak or allocate beyond the entry cap; a rewrite that fails leaves the bytes as they
// were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_zip.h"

namespace {
std::string fuzzZipSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
int faultsSeen = 0;  // its address names this process's folder
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    plat::zipSetMaxEntryBytes(1 << 20);
    std::string d = (std::filesystem::temp_directory_path() / ("qv-zip-fuzz-" + std::to_string(reinterpret_cast<uintptr_t>(&faultsSeen)))).string();
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("qv-zip-fuzz-" + std::to_string(reinterpret_cast<uintptr_t>(&faultsSeen))), ec);
    });
    return d;
  }();
  QvFuzzFaultGuard faults;
  if (size < 1) return 0;
  const std::string archive = dir + "/in.zip";
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  plat::ZipHandle* h = nullptr;
  if (plat::zipOpen(archive, (data[0] & 1) ? "pw" : nullptr, h) == plat::kZipOk) {
    int count = 0;
    plat::zipEntryCount(h, count);
    std::vector<char> buffer(1 << 20);
    for (int i = 0; i < count && i < 64; ++i) {
      plat::ZipEntryInfo info;
      if (plat::zipGetEntry(h, i, info) != plat::kZipOk) continue;
      size_t produced = 0;
      plat::zipUnzipToMemory(h, i, buffer.data(), buffer.size(), produced);
      if ((data[0] & 2) != 0) plat::zipUnzipToFile(h, i, dir + "/out.bin");
    }
    int index = -1;
    plat::ZipEntryInfo found;
    plat::zipFindEntry(h, "A", true, index, found);
    plat::zipClose(h);
  }
  if ((data[0] & 4) != 0 && plat::zipRewrite(archive, "a", nullptr) != plat::kZipOk && fuzzZipSlurp(archive) != bytes) std::abort();
  return 0;
}
