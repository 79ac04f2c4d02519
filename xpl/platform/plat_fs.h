// xpl/platform/plat_fs.h — the file system as the Windows design expects it: listings, folders,
// renames, copies, deletes, file times, alternate data streams, volumes and GUIDs.
//
// Windows mapping:
//   FindFirstFile/FindNextFile → openat(O_DIRECTORY) + getdents64 + statx relative to the
//     directory fd; names are matched again by the case-blind wildcard matcher ('*', '?').
//   Alternate data stream S of file F → the sibling file named literally "F:S". Listings hide a
//     stream sibling whose base file exists; rename, copy and erase of F carry its streams.
//   A symbolic link is a reparse point; a folder that is the root of a mount is a mount point.
//   CreateDirectory/RemoveDirectory → mkdir/rmdir; MoveFile → renameat2(RENAME_NOREPLACE), files
//     across devices by copy and unlink; CopyFile → a copy to a temporary sibling renamed over the
//     target (mode and times kept); DeleteFile → unlink; a shell shortcut → a symbolic link.
//   SetFileTime → utimensat; the creation time cannot be set on Linux and is ignored.
//   GetVolumeInformation → the statx mount id looked up in /proc/self/mountinfo;
//     GetDiskFreeSpaceEx → statvfs (of a share "//server/share/...": its SMB context's answer).
//   CoCreateGuid → getrandom (version 4 GUIDs).
//
// Names are bytes: the layer neither decodes nor cleans them; the caller turns them into text.
// Times are nanoseconds since 1970 (UTC). Every failure is a SysError naming the Windows
// operation; nothing here throws except std::bad_alloc.
#pragma once
#include <climits>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/platform/plat_syserror.h"

namespace plat {

// ---------------------------------------------------------------------------------------------
// Paths, wildcards and times
// ---------------------------------------------------------------------------------------------

//! Joins the first `count` parts (all when count is -1) with '/': every part after the first
//! loses one leading '/', every part loses one trailing '/', so no separator is doubled
//! ({"/", "data", "/x"} gives "/data/x").
std::string joinPath(const std::vector<std::string>& parts, long count = -1);

//! True when `name` matches `pattern`: '*' any run, '?' one character (a UTF-8 code point),
//! letters in either case. Bytes that are not valid UTF-8 match only themselves.
bool wildcardMatch(std::string_view pattern, std::string_view name);

//! Splits "folder/pattern" at the last '/'. A path without '/' lists the current folder.
void splitPattern(std::string_view path, std::string& folder, std::string& pattern);

//! Local broken-down time (year, month 1-12, day, hour, minute, second) of `ns`; years above
//! 9999 become 9999; when the time cannot be converted all six are 0.
void localTimeTuple(int64_t ns, int out[6]);

//! The same for whole seconds since 1970 (file times reach far beyond what nanoseconds hold).
void localTimeTupleFromSeconds(int64_t seconds, int out[6]);

//! The UTC offsets of whole UTC days, worked out once per day and shared by the threads of one
//! run (each day is one word: no lock). Every third hour and the day's last second are asked:
//! no zone changes its offset and back within three hours, so one offset at all of them holds
//! for the whole day.
class LocalTimeDays {
 public:
  static constexpr int32_t kMixed = INT32_MIN;  //!< a day with a transition
  //! The offset (seconds east of UTC) of the UTC day `day` (seconds / 86400, floor), from 1601
  //! to 9999, or kMixed.
  int32_t offset(int64_t day);

 private:
  static constexpr int kSlots = 4096;  //!< eleven years of days
  std::atomic<uint64_t> m_slots[kSlots] = {};  //!< (day + 2^21) << 20 | (offset + 2^19); 0: empty
};

//! localTimeTupleFromSeconds for a long run of times (a scan's file times), with the same
//! results: the UTC offset is looked up once per UTC day (LocalTimeDays; a day with a transition:
//! once per hour) and kept, so a time costs some arithmetic instead of a localtime_r (measured:
//! see duv_scan_bench). An hour whose two ends have different offsets (a transition inside it) is
//! converted time by time. The zone is the one in force when a day is first met, so keep one
//! cache per run, not per process; the threads of a run each keep their own cache over one
//! shared `days`.
class LocalTimeCache {
 public:
  explicit LocalTimeCache(LocalTimeDays* days = nullptr) : m_days(days != nullptr ? days : &m_ownDays) {}
  LocalTimeCache(const LocalTimeCache&) = delete;
  LocalTimeCache& operator=(const LocalTimeCache&) = delete;
  void tuple(int64_t seconds, int out[6]);

 private:
  int32_t hourOffset(int64_t seconds);
  void civil(int64_t seconds, int32_t offset, int out[6]);

  static constexpr int kSlots = 256;
  static constexpr int32_t kMixedHour = INT32_MIN;  //!< offset of an hour with a transition
  struct Slot {
    int64_t hour = INT64_MIN;  //!< seconds / 3600 (floor); INT64_MIN: empty
    int32_t offset = 0;        //!< seconds east of UTC, or kMixedHour
  };
  Slot m_slots[kSlots];
  LocalTimeDays m_ownDays;
  LocalTimeDays* m_days;
  int64_t m_lastDay = INT64_MIN;  //!< local days since 1970 of the last date worked out
  int m_lastDate[3] = {};         //!< its year (at most 9999), month and day
};

//! Nanoseconds of the local time (year, month, day, hour, minute, second); false when the
//! fields do not form a time.
bool timeFromLocalTuple(const int tuple[6], int64_t& ns);

// ---------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------

//! Windows attribute bits, derived from the Linux file.
inline constexpr uint32_t kAttrReadOnly = 0x1;       //!< no write bit for anyone
inline constexpr uint32_t kAttrHidden = 0x2;         //!< name begins with '.'
inline constexpr uint32_t kAttrSystem = 0x4;         //!< only as Samba stores it (user.DOSATTRIB)
inline constexpr uint32_t kAttrDirectory = 0x10;     //!< a folder (a link to a folder too)
inline constexpr uint32_t kAttrArchive = 0x20;       //!< every file that is not a folder
inline constexpr uint32_t kAttrSparse = 0x200;       //!< allocated less than its size
inline constexpr uint32_t kAttrReparsePoint = 0x400; //!< a symbolic link or a mount root
inline constexpr uint32_t kAttrCompressed = 0x800;   //!< statx compressed attribute
inline constexpr uint32_t kAttrOffline = 0x1000;     //!< never derived on Linux (no HSM state)
inline constexpr uint32_t kAttrEncrypted = 0x4000;   //!< statx encrypted attribute

//! File times in nanoseconds since 1970 (UTC).
struct FileTimes {
  int64_t createdNs = 0;   //!< birth time where the file system has it, else min(mtime, ctime)
  int64_t modifiedNs = 0;  //!< last write
  int64_t accessedNs = 0;  //!< last access
  bool hasBirthTime = false;  //!< createdNs is the file system's birth time
};

//! One listed entry. `name` is only valid during the visit call.
struct DirEntry {
  std::string_view name;      //!< name without folder, raw bytes
  uint32_t attributes = 0;    //!< kAttr* bits
  uint64_t size = 0;          //!< bytes (the link itself for a symbolic link)
  FileTimes times;            //!< of the entry itself (a link's own times)
  uint32_t mode = 0;          //!< st_mode of the entry itself
  bool isFolder() const { return (attributes & kAttrDirectory) != 0; }
  bool isReparsePoint() const { return (attributes & kAttrReparsePoint) != 0; }
  bool isSymlink = false;     //!< the entry is a symbolic link
  bool isMountRoot = false;   //!< a folder that is the root of another mount
};

//! Visits every entry of `folder` whose name matches `pattern` (wildcardMatch), except "." and
//! "..", and except stream siblings ("F:S" while F exists in the folder). Stops early when
//! `visit` returns false. A folder that cannot be opened fails with "FindFirstFile". Entries that
//! vanish between the read and the statx are skipped.
SysError listFolder(const std::string& folder, std::string_view pattern,
                    const std::function<bool(const DirEntry&)>& visit);

//! A listed file with owned name, for the list-returning forms below.
struct ListedFile {
  std::string name;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
};

//! Files (not folders) matching "folder/pattern", in directory order; empty when nothing
//! matches or the folder cannot be read.
std::vector<ListedFile> listFiles(const std::string& pathWithPattern);

//! Names of the folders (links to folders included) matching "folder/pattern".
std::vector<std::string> listFolders(const std::string& pathWithPattern);

//! Target text of the symbolic link `path`; nothing when it is not a link.
std::optional<std::string> readLinkTarget(const std::string& path);

//! Details of one path (the entry itself, not a link's target); "GetFileAttributes" on failure.
SysError statPath(const std::string& path, DirEntry& out);

// ---------------------------------------------------------------------------------------------
// Alternate data streams
// ---------------------------------------------------------------------------------------------

//! Names (each beginning with ':') of the streams of file `path`, sorted; empty for a folder, a
//! missing file, or a file without streams.
std::vector<std::string> listStreams(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------------------------

//! Creates one folder ("CreateDirectory"; an existing one fails with 183).
SysError makeFolder(const std::string& path);

//! Creates the empty file `path` only if nothing exists there (O_CREAT | O_EXCL, mode 0600, a
//! symbolic link is not followed): "CreateFile", 183 when the name is taken.
SysError createNewFile(const std::string& path);

//! Creates the folder of the joined `parts` and the missing folders above it. When the whole
//! path can be created or already exists, nothing else happens and `onCreate` is not called.
//! Otherwise each level is created in turn, parent first; `onCreate` (when set) is called with
//! each folder actually created. On failure ("CreateDirectory") `failedPath` holds the level
//! that failed. `onCreate` may throw; nothing is held open across the call.
SysError makeFolders(const std::vector<std::string>& parts,
                     const std::function<void(const std::string&)>& onCreate,
                     std::string* failedPath = nullptr);

//! Removes an empty folder. A missing folder or path is no error; a failure to read the folder
//! is "GetFileAttributes", a failure to remove it "RemoveDirectory". The read-only, hidden and
//! system attributes Samba stored for the folder (user.DOSATTRIB) are cleared first, as Windows
//! clears them before it removes a folder, so a folder that stays (not empty) keeps the rest of
//! its stored value without them; a failure to write them is not reported (the removal's is).
//! Attributes derived from the mode and name neither guard the folder nor change.
SysError removeFolder(const std::string& path);

//! Moves or renames a file or folder with its streams, never replacing an existing target
//! (183). Files move across devices by copy and delete; folders fail with 17 there. "MoveFile".
SysError renamePath(const std::string& from, const std::string& to);
//! rename(2) of a file over `to`, which it replaces in one step (MoveFileEx with
//! MOVEFILE_REPLACE_EXISTING): a reader sees the old file or the new one, never a part.
SysError replaceFile(const std::string& from, const std::string& to);

//! Copies file `from` to `to`, replacing the target and its streams, keeping mode, access and
//! write times, and copying the source's streams. "CopyFile".
SysError copyFile(const std::string& from, const std::string& to);

//! Deletes file `path` and its streams. `deleted` tells whether the file was removed. With
//! `strict`, a failure other than file-not-found is returned as "DeleteFile"; otherwise every
//! failure only leaves `deleted` false.
SysError eraseFile(const std::string& path, bool strict, bool& deleted);

//! Writes the shortcut `linkPath` pointing to `target` as a symbolic link, replacing an
//! existing shortcut ("ipPersistFile->Save").
SysError makeShortcut(const std::string& linkPath, const std::string& target);

//! Sets the access and write times given (UTC nanoseconds); others stay unchanged. A missing
//! path fails ("SetFileTime"); a folder is left unchanged, as the Windows open for writing
//! attributes cannot open one. The creation time cannot be set on Linux and is not asked for.
SysError setFileTimes(const std::string& path, std::optional<int64_t> accessedNs,
                      std::optional<int64_t> modifiedNs);

// ---------------------------------------------------------------------------------------------
// Volumes and identifiers
// ---------------------------------------------------------------------------------------------

struct VolumeInfo {
  std::string fsType;      //!< file-system type as mountinfo names it ("ext4", "tmpfs", ...)
  std::string mountPoint;  //!< where the volume is mounted
  std::string source;      //!< the mount source ("/dev/vda", "tmpfs", ...)
  uint64_t serial = 0;     //!< statvfs f_fsid
  uint32_t maxNameLength = 0;  //!< statvfs f_namemax
};

//! The volume holding `path` ("GetVolumeInformation").
SysError volumeInfo(const std::string& path, VolumeInfo& out);

struct FreeSpace {
  uint64_t freeBytesToCaller = 0;  //!< f_bavail * f_frsize
  uint64_t totalBytes = 0;         //!< f_blocks * f_frsize
  uint64_t freeBytes = 0;          //!< f_bfree * f_frsize
};

//! Space figures of the volume holding `path` ("GetDiskFreeSpaceEx").
SysError freeSpace(const std::string& path, FreeSpace& out);

//! A new random (version 4) GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string newGuid();

//! The 16 bytes of a new random version 4 GUID in Windows order (Data1..Data3 little-endian).
void newGuidBytes(uint8_t out[16]);

}  // namespace plat
