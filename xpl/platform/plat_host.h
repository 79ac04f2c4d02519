// xpl/platform/plat_host.h — what the script builtins ask about the host: its name, memory,
// LAN group, drives, the performance counter, local-time formatting, thread priority and the
// debugger output.
//
// Windows mapping:
//   GetComputerNameW → gethostname up to the first "."; _tzset → tzset; WNetGetUser → the
//   effective user, or the SMB user for another server; GlobalMemoryStatusEx → /proc/meminfo (MemTotal and
//   MemAvailable); NetWkstaGetInfo level 100 (wki100_langroup) → the "workgroup" of Samba's
//   [global] section; GetLogicalDriveStrings + GetDriveType(DRIVE_FIXED) → the mount points of
//   /proc/self/mountinfo that are volumes (plat::isVolumeMount: the device is a block device,
//   /sys/dev/block/<major>:<minor>), in mountinfo order; GetDiskFreeSpaceEx → statvfs (through plat::freeSpace);
//   QueryPerformanceCounter/Frequency → CLOCK_MONOTONIC in nanoseconds;
//   SetThreadPriority → setpriority(PRIO_PROCESS, tid) on the calling thread;
//   OutputDebugString → a line to stderr and syslog.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

//! The host name up to its first "." (the NetBIOS-like short name Windows answers); false when
//! it cannot be read.
bool computerName(std::string& out);

//! The time-zone values the C runtime holds after tzset and the local-time conversion of
//! `atSeconds` (glibc fills them from the zone's rules in force then): tzname[0] and tzname[1],
//! `timezone` (seconds, UTC minus local standard time) and `daylight`.
struct TimeZoneInfo {
  std::string standardName;
  std::string daylightName;
  int64_t biasSeconds = 0;
  bool hasDaylight = false;
};
TimeZoneInfo timeZoneInfo(int64_t atSeconds);

//! The name of the effective user (getpwuid_r of geteuid); the decimal uid when it has no entry.
std::string effectiveUserName();

//! WNetGetUser: the user a connection to `server` runs as. The local computer (an empty name or
//! the computer name) is the effective user; another server is reached over SMB with the user of
//! the SMB settings (plat_smb.h), or the effective user when they name none.
std::string connectionUser(const std::string& server);

struct MemoryStatus {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};
//! Physical memory from `meminfoPath`; false when the file or its MemTotal line is missing.
bool memoryStatus(MemoryStatus& out, const std::string& meminfoPath = "/proc/meminfo");

//! The workgroup of the Samba configuration ("WORKGROUP" when the file names none); false when
//! there is no configuration to ask.
bool lanGroup(std::string& out, const std::string& smbConfPath = "/etc/samba/smb.conf");

//! The mount points of the volumes (plat::isVolumeMount), in the order the system lists them.
//! `mountinfoPath` and `sysBlockDir` are for tests.
std::vector<std::string> localDriveRoots(const std::string& mountinfoPath = "/proc/self/mountinfo",
                                         const std::string& sysBlockDir = "/sys/dev/block");

//! Nanoseconds of a steady counter, and its ticks per second.
int64_t performanceCounter();
inline constexpr int64_t kPerformanceFrequency = 1000000000;

//! `seconds` since 1970 as local time in the strftime `format` (UTF-8), through the wide form
//! with a buffer of `maxChars` characters. False when the time cannot be converted; a result
//! that does not fit gives "".
bool formatLocalTime(int64_t seconds, const std::string& format, std::string& out, size_t maxChars = 128);

//! The Windows thread priorities a script may ask for.
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
//! Sets the calling thread's nice value for a Windows priority (lowest 19, below normal 10,
//! normal 0, above normal -5). False when the system refuses (a priority the process may not
//! take); the thread's priority is then unchanged.
bool setThreadPriority(int windowsPriority);
//! The calling thread's nice value.
int threadNice();

//! Writes `text` as debugger output: stderr and syslog (never blocks on a user).
void debugOutput(const std::string& text);

}  // namespace plat
