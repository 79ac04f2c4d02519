// xpl/platform/plat_osinfo.cpp — uname and os-release.
#include "xpl/platform/plat_osinfo.h"

#include <fstream>

#include <sys/utsname.h>

namespace plat {

// Fills the uname fields first, so an unreadable os-release still gives true with an empty name;
// the scan stops at the first PRETTY_NAME within 200 lines, cuts its value to 256 bytes, then
// strips one matching pair of quotes.
bool osInfo(OsInfo& out, const std::string& osReleasePath) {
  struct utsname u;
  if (::uname(&u) != 0) return false;
  out.kernelRelease = u.release;
  out.machine = u.machine;
  out.prettyName.clear();
  std::ifstream in(osReleasePath);
  std::string line;
  size_t lines = 0;
  while (lines++ < 200 && std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12, 256);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out.prettyName = v;
    break;
  }
  return true;
}

}  // namespace plat
