// tests/support/qv_fuzz.h — what every fuzz program over our layers shares.
//
// The programs keep the fault translation of production (a fault becomes an exception that the
// code under test may catch, as the server would), but a translated fault is still a finding: the
// guard around each input aborts the program when one happened, so libFuzzer reports the input.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "xpl/xpk/xpk_win32.h"

struct QvFuzzFaultGuard {
  uint64_t before = XPK_FaultsTranslated();
  ~QvFuzzFaultGuard() {
    if (XPK_FaultsTranslated() != before) {
      std::fprintf(stderr, "fuzz: a fault was translated into an exception while running this input\n");
      std::abort();
    }
  }
};

//! Makes a new temporary folder the working folder for the rest of the program, and removes it
//! at exit: inputs that write files by relative names (a script's open('x', 'w')) write there,
//! never into the folder the fuzzer was started from. Call once, from the first input.
inline void QvFuzzUseOwnWorkFolder() {
  static std::string folder;
  if (!folder.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "qvfuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
    std::perror("fuzz: no working folder of its own");
    std::abort();
  }
  folder = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
}
