// xpl/platform/plat_host.cpp — host facts and thread facilities on Linux.
#include "xpl/platform/plat_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <vector>

#include <pwd.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_volume.h"

namespace plat {
namespace {

// Files we parse are small; a line longer than this is not one we want.
constexpr size_t kMaxLineBytes = 64 * 1024;
// Bounds the line loops in memoryStatus and lanGroup, so an input that never reaches its end
// cannot hold the caller forever.
constexpr int kMaxLines = 100000;

// The whole line is consumed before it is cut, so the next call starts on the next line and not in
// the dropped tail. False means that nothing more could be read.
bool readLine(std::ifstream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
  return true;
}

// Each longer form puts the high bits in the lead byte and six bits in each byte after it. U+20AC
// takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

//! UTF-8 to wide characters (UTF-32); a byte that starts no valid sequence stands for itself
//! (its Latin-1 code point), as the process code page's lenient reading does.
std::wstring wideOf(const std::string& text) {
  std::wstring out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte gives the length and its own payload bits. C0 and C1 are left out because they
    // could only begin overlong forms, and F5 and up would pass U+10FFFF. For C3 A9 cp starts as 3
    // and the loop below makes it (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    // The length test comes before any continuation byte is read, so a sequence cut off at the end
    // of the text never reads past it.
    bool ok = len == 1 ? c < 0x80 : i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF, which have well-formed bytes
    // but are not valid UTF-8. E0 80 80 decodes to 0 here and is turned down.
    if (ok && len > 1 && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    // Only the lead byte is consumed after a failure, so the bytes behind it are examined again
    // and a valid character among them is still found.
    if (!ok) {
      cp = c;
      len = 1;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

}  // namespace

bool computerName(std::string& out) {
  // One byte more than gethostname is told about, and all zero, so the name ends in a null even if
  // the call fills its whole share.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  out = name;
  size_t dot = out.find('.');
  if (dot != std::string::npos) out.resize(dot);
  return !out.empty();
}

TimeZoneInfo timeZoneInfo(int64_t atSeconds) {
  // tzset and the globals it fills are shared by the process: one reader at a time.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  ::tzset();
  time_t at = static_cast<time_t>(atSeconds);
  struct tm tm;
  ::localtime_r(&at, &tm);
  TimeZoneInfo out;
  out.standardName = ::tzname[0] != nullptr ? ::tzname[0] : "";
  out.daylightName = ::tzname[1] != nullptr ? ::tzname[1] : "";
  out.biasSeconds = static_cast<int64_t>(::timezone);
  out.hasDaylight = ::daylight != 0;
  return out;
}

std::string effectiveUserName() {
  uid_t uid = ::geteuid();
  // The strings in pw point into this buffer, so it must live until pw_name has been copied into
  // the result. ERANGE means it was too small: it doubles from 16 KiB up to 1 MiB, and then the
  // number is used instead.
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr) return pw.pw_name;
    if (rc != ERANGE || buffer.size() >= 1024 * 1024) break;
    buffer.resize(buffer.size() * 2);
  }
  return std::to_string(uid);
}

std::string connectionUser(const std::string& server) {
  std::string local;
  // The comparison with the computer name is exact, case included. If the name cannot be read, a
  // server that is not empty is treated as remote.
  if (server.empty() || (computerName(local) && server == local)) return effectiveUserName();
  std::string user = smbSettings().user;
  return user.empty() ? effectiveUserName() : user;
}

bool memoryStatus(MemoryStatus& out, const std::string& meminfoPath) {
  std::ifstream in(meminfoPath);
  if (!in) return false;
  bool haveTotal = false, haveAvailable = false;
  // Kept aside because MemFree is wanted only if no MemAvailable line turns up anywhere in the
  // file, which is known after the loop.
  uint64_t freeKb = 0;
  std::string line;
  for (int lines = 0; lines < kMaxLines && readLine(in, line); ++lines) {
    unsigned long long kb = 0;
    // The blank in the pattern matches any run of white space, so the column padding does not
    // matter. The figures are in KiB, hence the 1024.
    if (std::sscanf(line.c_str(), "MemTotal: %llu", &kb) == 1) out.totalBytes = kb * 1024, haveTotal = true;
    else if (std::sscanf(line.c_str(), "MemAvailable: %llu", &kb) == 1) out.availableBytes = kb * 1024, haveAvailable = true;
    else if (std::sscanf(line.c_str(), "MemFree: %llu", &kb) == 1) freeKb = kb;
  }
  // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure then.
  if (!haveAvailable) out.availableBytes = freeKb * 1024;
  return haveTotal;
}

bool lanGroup(std::string& out, const std::string& smbConfPath) {
  std::ifstream in(smbConfPath);
  if (!in) return false;
  std::string line, section;
  // Set before parsing, so a readable file without the key still gives an answer. The loop does
  // not stop at a match: a later workgroup line in a global section replaces an earlier one.
  out = "WORKGROUP";  // Samba's own default
  for (int lines = 0; lines < kMaxLines && readLine(in, line); ++lines) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#' || line[b] == ';') continue;
    if (line[b] == '[') {
      size_t e = line.find(']', b);
      // Without a closing bracket the rest of the line is the name. It is lowered in case, as the
      // keys are, so [Global] and [global] are the same section.
      section = line.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    if (section != "global") continue;
    size_t eq = line.find('=', b);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(b, eq - b);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "workgroup") continue;
    std::string value = line.substr(eq + 1);
    size_t vb = value.find_first_not_of(" \t");
    size_t ve = value.find_last_not_of(" \t\r");
    out = vb == std::string::npos ? std::string() : value.substr(vb, ve - vb + 1);
  }
  return true;
}

std::vector<std::string> localDriveRoots(const std::string& mountinfoPath, const std::string& sysBlockDir) {
  std::vector<std::string> roots;
  std::vector<MountEntry> table;
  if (!readMountTable(table, mountinfoPath)) return roots;
  // The entries are filtered in table order, and an unreadable table gives an empty list, the same
  // answer as having no volumes.
  for (const MountEntry& m : table)
    if (isVolumeMount(m, sysBlockDir)) roots.push_back(m.mountPoint);
  return roots;
}

int64_t performanceCounter() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The sum counts nanoseconds because kPerformanceFrequency is 10^9: 2 s and 5 ns give
  // 2000000005. A different frequency would need tv_nsec scaled to match.
  return static_cast<int64_t>(ts.tv_sec) * kPerformanceFrequency + ts.tv_nsec;
}

bool formatLocalTime(int64_t seconds, const std::string& format, std::string& out, size_t maxChars) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return false;
  std::wstring wideFormat = wideOf(format);
  // The size includes the terminating null, so 128 leaves room for 127 characters. Zero is raised
  // to one to give wcsftime a valid buffer.
  std::wstring buffer(maxChars == 0 ? 1 : maxChars, L'\0');
  // wcsftime answers 0 when the result does not fit, and also when it is truly empty. Both end as
  // an empty string with a true return.
  size_t n = std::wcsftime(buffer.data(), buffer.size(), wideFormat.c_str(), &tm);
  out.clear();
  for (size_t i = 0; i < n; ++i) appendUtf8(out, static_cast<uint32_t>(buffer[i]));
  return true;
}

bool setThreadPriority(int windowsPriority) {
  int nice;
  switch (windowsPriority) {
    case kThreadPriorityLowest: nice = 19; break;
    case kThreadPriorityBelowNormal: nice = 10; break;
    case kThreadPriorityNormal: nice = 0; break;
    case kThreadPriorityAboveNormal: nice = -5; break;
    // Other values are refused before any system call, so the thread keeps its nice value.
    default: return false;
  }
  // On Linux a nice value belongs to the thread, addressed by its thread id.
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

int threadNice() {
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority may return -1 as a real nice value. With errno cleared first, a -1 that leaves it
  // at 0 is a value and not an error.
  errno = 0;
  return ::getpriority(PRIO_PROCESS, tid);
}

void debugOutput(const std::string& text) { systemLog(LOG_INFO, text); }

}  // namespace plat
