// xpl/xpk/xpk_crashdump.cpp — dump file naming, marker files and writing.
#include "xpl/xpk/xpk_crashdump.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "xpl/platform/plat_fault.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Names a crash dump, reads from marker files how much it may hold, and writes it. The constructor
// fixes folder, prefix and path; write then scans the working folder for markers, prunes old dumps
// with the same prefix and hands over to the platform writer. Text is built in fixed buffers with
// bounded formatting, as this must work during a fault. The folder setting is a plain buffer
// without a lock, so it has to be set before a dump object is made.
constexpr const char kMarkerPrefix[] = "dbghelp_dump=";
constexpr const char kMarkerSuffix[] = ".txt";
constexpr const char kDumpSuffix[] = ".dmp";

char g_dumpFolder[1024] = {};
std::atomic<int> g_dumpsKept{kXpkDumpsKeptDefault};
// Keeps names apart when one thread makes two dumps within the same second.
std::atomic<uint32_t> g_dumpSequence{0};

// Folds ASCII letters only. The final comparison demands that both texts end together, so "ALL"
// matches "all" but "allx" does not.
bool equalsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

struct MarkerScan {
  const char* folder;
  uint32_t type;
};

// Called per marker. "dbghelp_dump=all.txt" loses its last extension and the text after '=' is
// "all", giving 0x26; if the file is not private, the mask 0x6 is removed and 0x20 remains.
void addMarker(const char* name, void* arg) {
  auto* scan = static_cast<MarkerScan*>(arg);
  char text[256];
  std::snprintf(text, sizeof text, "%s", name);
  if (char* dot = std::strrchr(text, '.')) *dot = 0;
  const char* eq = std::strchr(text, '=');
  const char* kind = eq != nullptr ? eq + 1 : "";
  uint32_t bits = equalsNoCase(kind, "all") ? kXpkDumpAll : static_cast<uint32_t>(XPK_ParseInt32(kind));
  // Anyone who can create a file in the working folder must not switch on copies of raw memory.
  if (!plat::isPrivateFile(scan->folder, name)) bits &= ~kXpkDumpSensitive;
  scan->type |= bits;
}
}  // namespace

void XPK_CrashDump::setFolder(const char* folder) {
  std::snprintf(g_dumpFolder, sizeof g_dumpFolder, "%s", folder != nullptr ? folder : "");
}

void XPK_CrashDump::setMaxKept(int count) { g_dumpsKept.store(count < 1 ? 1 : count); }
int XPK_CrashDump::maxKept() { return g_dumpsKept.load(); }

// "/opt/x/server.bin" gives the folder "/opt/x" and the prefix "server_". An executable directly
// in "/" keeps that slash as its folder, and a name such as ".tool" keeps its leading dot rather
// than becoming empty.
XPK_CrashDump::XPK_CrashDump() {
  char exe[1024];
  plat::executablePathInto(exe, sizeof exe);
  char* slash = std::strrchr(exe, '/');
  const char* base = slash != nullptr ? slash + 1 : exe;
  if (g_dumpFolder[0] != 0)
    std::snprintf(m_folder, sizeof m_folder, "%s", g_dumpFolder);
  else if (slash != nullptr)
    std::snprintf(m_folder, sizeof m_folder, "%.*s", static_cast<int>(slash == exe ? 1 : slash - exe), exe);
  else
    std::snprintf(m_folder, sizeof m_folder, ".");
  // Without its extension: only a dot inside the file name counts.
  char name[256];
  std::snprintf(name, sizeof name, "%.200s", base);
  char* dot = std::strrchr(name, '.');
  if (dot != nullptr && dot != name) *dot = 0;
  std::snprintf(m_prefix, sizeof m_prefix, "%.200s_", name);
  // Keeps the low 32 bits as a signed number, so the stamp turns negative in 2038.
  const long stamp = static_cast<int32_t>(static_cast<uint32_t>(plat::unixTime()));
  const unsigned sequence = g_dumpSequence.fetch_add(1) + 1;
  std::snprintf(m_path, sizeof m_path, "%.800s/%.210s%ld_%lld_%lld_%u%s", m_folder, m_prefix, stamp,
                static_cast<long long>(plat::processId()), static_cast<long long>(plat::currentThreadId()), sequence,
                kDumpSuffix);
}

uint32_t XPK_CrashDump::dumpTypeIn(const char* folder) {
  MarkerScan scan{folder, 0};
  plat::listMatching(folder, kMarkerPrefix, kMarkerSuffix, addMarker, &scan);
  return scan.type;
}

// Accepts null pointers, and then writes code 0 with empty fault details. Without a signal record,
// the details are rebuilt from the exception's address and, if at least two parameters are given,
// its access kind and data address.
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
  plat::pruneOldest(m_folder, m_prefix, kDumpSuffix, g_dumpsKept.load());
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  return plat::writeCrashDump(m_path, type, *info, pointers != nullptr ? pointers->code : 0,
                              t != nullptr ? t->getName() : "");
}
