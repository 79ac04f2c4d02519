// tests/xpl/platform/fuzz/plat_dataprotect_fuzz.cpp — outside input to data protection: blobs
// as given (must fail cleanly unless they are ours), valid blobs with bytes changed by the input
// (must fail whenever a byte changed), and round trips of the input as data. The first input
// byte picks the form. Keys live in a folder of the run's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "xpl/platform/plat_dataprotect.h"
#include "xpl/platform/plat_env.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string& keyFolder() {
  static std::string folder;
  return folder;
}

void removeKeyFolder() { std::filesystem::remove_all(keyFolder()); }

std::vector<uint8_t>& validBlob() {
  static std::vector<uint8_t> blob;
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/qv-dp-fuzz-XXXXXX";
  check(::mkdtemp(folder) != nullptr);
  keyFolder() = folder;
  std::atexit(removeKeyFolder);
  plat::setEnv(plat::kDataProtectUserFolderVariable, std::string(folder) + "/user");
  plat::setEnv(plat::kDataProtectMachineFolderVariable, std::string(folder) + "/machine");
  static const char kText[] = "a protected text";
  check(plat::protectData(plat::ProtectScope::user, kText, sizeof kText, validBlob()));
  std::vector<uint8_t> machine;
  check(plat::protectData(plat::ProtectScope::machine, kText, sizeof kText, machine));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t form = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  std::vector<uint8_t> out;
  if (form == 0) {
    plat::unprotectData(rest, n, out);
  } else if (form == 1) {
    std::vector<uint8_t> changed = validBlob();
    bool differs = false;
    for (size_t i = 0; i < n && i < changed.size(); ++i) {
      changed[i] ^= rest[i];
      differs = differs || rest[i] != 0;
    }
    const bool opened = plat::unprotectData(changed.data(), changed.size(), out);
    check(opened != differs);
  } else {
    std::vector<uint8_t> blob;
    const plat::ProtectScope scope = (data[0] & 4) != 0 ? plat::ProtectScope::machine : plat::ProtectScope::user;
    check(plat::protectData(scope, rest, n, blob));
    check(plat::unprotectData(blob.data(), blob.size(), out));
    check(out == std::vector<uint8_t>(rest, rest + n));
  }
  return 0;
}
