// xpl/xpk/xpk_crashdump.cpp — dump file naming, marker files and writing.
#include "xpl/xpk/xpk_crashdump.h"

#include <cstdio>
#include <cstring>

#include "xpl/platform/plat_fault.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kMarkerPrefix[] = "dbghelp_dump=";
constexpr const char kMarkerSuffix[] = ".txt";

bool equalsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

void addMarker(const char* name, void* arg) {
  auto* type = static_cast<uint32_t*>(arg);
  char text[256];
  std::snprintf(text, sizeof text, "%s", name);
  if (char* dot = std::strrchr(text, '.')) *dot = 0;
  const char* eq = std::strchr(text, '=');
  const char* kind = eq != nullptr ? eq + 1 : "";
  if (equalsNoCase(kind, "all"))
    *type |= kXpkDumpAll;
  else
    *type |= static_cast<uint32_t>(XPK_ParseInt32(kind));
}
}  // namespace

XPK_CrashDump::XPK_CrashDump() {
  char exe[1024];
  plat::executablePathInto(exe, sizeof exe);
  // Without its extension: only a dot inside the file name counts.
  char* slash = std::strrchr(exe, '/');
  char* dot = std::strrchr(slash != nullptr ? slash : exe, '.');
  if (dot != nullptr && dot != slash + 1) *dot = 0;
  const long stamp = static_cast<int32_t>(static_cast<uint32_t>(plat::unixTime()));
  std::snprintf(m_path, sizeof m_path, "%s_%ld.dmp", exe, stamp);
}

uint32_t XPK_CrashDump::dumpTypeIn(const char* folder) {
  uint32_t type = 0;
  plat::listMatching(folder, kMarkerPrefix, kMarkerSuffix, addMarker, &type);
  return type;
}

bool XPK_CrashDump::write(const XPK_ExceptionPointers* pointers) {
  const uint32_t type = dumpTypeIn(".");
  plat::FaultInfo synthetic;
  const plat::FaultInfo* info = pointers != nullptr ? pointers->fault : nullptr;
  if (info == nullptr) {
    if (pointers != nullptr) {
      synthetic.pc = pointers->address;
      if (pointers->parameterCount >= 2) {
        synthetic.write = pointers->parameters[0] != 0;
        synthetic.address = pointers->parameters[1];
      }
    }
    info = &synthetic;
  }
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  return plat::writeCrashDump(m_path, type, *info, pointers != nullptr ? pointers->code : 0,
                              t != nullptr ? t->getName() : "");
}
