// tests/xpl/platform/fuzz/plat_textform_fuzz.cpp — readers of text the server gets from outside
// its own code: testparm's share sections, command lines split the Windows way and binary SIDs.
// Nothing may crash or read out of bounds; a binary SID that parses writes a text that parses
// back to the same SID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_fuzz.h"
#include "xpl/platform/plat_impersonate.h"
#include "xpl/platform/plat_sid.h"
#include "xpl/platform/plat_smb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvFuzzFaultGuard faults;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::vector<std::pair<std::string, std::string>> paths;
      plat::parseTestparmPaths(text, paths);
      for (const auto& [name, path] : paths)
        if (path.size() > text.size() || name.size() > text.size()) std::abort();
      break;
    }
    case 1: {
      const std::vector<std::string> args = plat::splitCommandLine(text);
      size_t total = 0;
      for (const std::string& a : args) total += a.size();
      if (total > text.size()) std::abort();
      break;
    }
    default: {
      plat::Sid sid;
      size_t used = 0;
      if (plat::parseSidBinary(data + 1, size - 1, sid, used)) {
        plat::Sid back;
        if (used > size - 1 || !plat::parseSidText(plat::sidToText(sid), back) || !(back == sid)) std::abort();
      }
      break;
    }
  }
  return 0;
}
