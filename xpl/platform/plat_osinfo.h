// xpl/platform/plat_osinfo.h — the running system (in place of the Windows version kit).
// uname gives the kernel and the processor, /etc/os-release the distribution.
#pragma once
#include <string>

namespace plat {

struct OsInfo {
  std::string kernelRelease;  //!< uname release, e.g. "6.1.0-18-amd64"
  std::string machine;        //!< uname machine, e.g. "x86_64"
  std::string prettyName;     //!< PRETTY_NAME of os-release, "" when absent
};

//! False when uname fails.
bool osInfo(OsInfo& out, const std::string& osReleasePath = "/etc/os-release");

}  // namespace plat
