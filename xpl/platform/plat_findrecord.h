// xpl/platform/plat_findrecord.h — the Windows find record of one directory entry, as a scan's
// record writers take it, and the Samba DOS attributes it is built from.
//
// Attributes of a local entry: the "user.DOSATTRIB" extended attribute that smbd writes (with
// "store dos attributes") comes first; the folder, reparse, compressed, encrypted and sparse bits
// are what the file system says in any case. Without a readable DOSATTRIB the bits are derived:
//   R  0x1     no write bit for anyone, or the immutable flag (chattr +i)
//   H  0x2     the name begins with "."
//   S  0x4     a fifo, a socket or a device
//   A  0x20    every entry that is not a folder
//   Sp 0x200   a regular file with fewer bytes allocated than its size
//   Re 0x400   a symbolic link, or a folder that is the root of another mount
//   D  0x10    a folder, and a symbolic link whose target is a folder (then with Re; its mode
//              stays the link's); a dangling or looping link is no folder
//   C  0x800   the statx compressed attribute
//   O  0x1000  only from DOSATTRIB (Linux keeps no offline state)
//   Ni 0x2000  the no-dump flag (chattr +d)
//   E  0x4000  the statx encrypted attribute
// Creation time: the statx birth time, else the DOSATTRIB create time, else min(mtime, ctime).
// An SMB entry takes its attributes and times from the server's listing.
//
// DOSATTRIB values (Samba's xattr_DOSATTRIB): a NUL-terminated hex text ("0x20"; empty in what
// current smbd writes), then optionally the NDR part: version (2, at the next even offset), level
// (2, equal to it), and at the next multiple of four the level's structure: level 1 attrib@0,
// create time@24; level 2 attrib@4, create time@28; level 3 valid flags@0, attrib@4, create
// time@28; level 4 valid flags@0, attrib@4, create time@16; level 5 valid flags@0, attrib@4,
// create time@8. Valid flags: 0x1 attrib, 0x10 create time. Times are NT times (100 ns since
// 1601). A readable NDR part wins over the text.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/platform/plat_syserror.h"

namespace plat {

struct SmbStat;

//! A time of a find record: seconds since 1970 and the nanoseconds within it. File systems keep
//! times far outside what nanoseconds since 1970 can hold, so the seconds are whole.
struct FindTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

struct FindRecord {
  std::string name;            //!< raw bytes, no folder
  uint32_t attributes = 0;     //!< FILE_ATTRIBUTE_* bits
  uint64_t size = 0;           //!< logical size
  int64_t allocatedBytes = -1; //!< blocks × 512; -1 when unknown (SMB listings)
  FindTime created, modified, accessed;
  uint32_t mode = 0;           //!< st_mode (0 for SMB entries)
  uint32_t uid = 0, gid = 0;   //!< the inode's owner and group (0 for SMB entries)
  uint8_t xattrs = 0;          //!< kFindXattr* bits: which extended attributes the entry has
  bool fromDosAttrib = false;  //!< the attributes came from user.DOSATTRIB
};

//! FindRecord::xattrs: Samba streams ("user.DosStream.*") may be present.
inline constexpr uint8_t kFindXattrStreams = 0x1;
//! Attributes other than DOSATTRIB and the streams may be present (a stored descriptor, an ACL):
//! what the inode says of its owner is not the last word. Set also when the list is unknown.
inline constexpr uint8_t kFindXattrOther = 0x2;

//! The Samba streams of the local entry `fullPath`: the "user.DosStream.<name>:$DATA" extended
//! attributes that smbd's streams_xattr module writes, whose value is the stream's bytes and one
//! zero byte. Calls `each(context, name, size)` with the stream's name (without ":$DATA") and
//! size. A list longer than 64 KiB is read no further than that; failures list nothing.
void listDosStreams(const char* fullPath, void (*each)(void* context, const std::string& name, uint64_t size),
                    void* context);

//! What a DOSATTRIB value says.
struct DosAttrib {
  uint32_t attributes = 0;
  bool hasAttributes = false;
  bool hasCreateTime = false;
  FindTime created;
};

//! Parses a DOSATTRIB value; false (and `out` untouched) when it is malformed.
bool parseDosAttrib(const uint8_t* data, size_t size, DosAttrib& out);

//! The DOSATTRIB value of the local entry `path` (a link itself, not followed), parsed; false when
//! the entry has none, it cannot be read, or it is malformed.
bool readDosAttrib(const std::string& path, DosAttrib& out);

//! Clears `bits` of the attributes stored in the DOSATTRIB value of the local entry `path`,
//! keeping the rest of the value (its form, level and create time), so smbd reads the change.
//! An entry without a stored value (or one that holds no attributes, or none of `bits`) is left
//! as it is: its attributes are derived from its mode and name. A value that cannot be read is
//! "GetFileAttributes", one that cannot be written "SetFileAttributes".
SysError clearStoredAttributes(const std::string& path, uint32_t bits);

//! The find record of the local entry `path` (the entry itself, a link is not followed).
//! "FindFirstFile" with the errno's code when it cannot be stat'ed. `name` is the last part.
SysError findRecordOf(const std::string& path, FindRecord& out);

//! What a reader of many entries asks of their extended attributes, by kind of entry: the
//! DOSATTRIB value (the Attributes and, without a birth time, the creation time) and the list of
//! names (FindRecord::xattrs: streams, a stored descriptor or ACL). Without the names only
//! DOSATTRIB is read, by its name (one call, also where it is present), and xattrs says "unknown"
//! (kFindXattrStreams | kFindXattrOther). `volumes`, when given, keeps the file systems that answered that
//! they keep no extended attributes: their entries are not asked again.
class FindVolumes;
inline constexpr uint8_t kFindNeedDosAttrib = 0x1;
inline constexpr uint8_t kFindNeedNames = 0x2;
struct FindNeeds {
  uint8_t files = kFindNeedDosAttrib | kFindNeedNames;
  uint8_t folders = kFindNeedDosAttrib | kFindNeedNames;
  FindVolumes* volumes = nullptr;
};

//! The file systems of one reader (a scan) that keep no extended attributes, by device; shared by
//! its threads without a lock. A few are kept; more are asked as before.
class FindVolumes {
 public:
  bool lacksXattrs(uint64_t device) const;
  void noteNoXattrs(uint64_t device);

 private:
  static constexpr int kKept = 8;
  std::atomic<uint64_t> m_devices[kKept] = {};  // device + 1; 0 is free
  std::atomic<int> m_count{0};
};

//! Who an entry is: what tells a folder met twice (a followed mount or link) from a new one.
struct FindIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool mountRoot = false;
};

//! The find record of `name` in the folder open as `dirFd` (one statx, the link itself; a link
//! takes a second one, following it, to tell a folder link); `fullPath` names the same entry for
//! its extended attributes. `identity` is filled when given: a folder link's is its target's.
SysError findRecordAt(int dirFd, const char* name, FindIdentity* identity, const char* fullPath, FindRecord& out);
//! False once the kernel has answered an attribute call by folder fd: from then on `fullPath` is
//! not read (a caller of many entries may pass "" instead of building each path).
bool findRecordNeedsFullPath();
//! The same, reading of the extended attributes only what `needs` asks.
SysError findRecordAt(int dirFd, const char* name, FindIdentity* identity, const char* fullPath, FindRecord& out,
                      const FindNeeds& needs);

//! True when `name` in the folder open as `dirFd` exists and is no folder (the link itself).
bool isFileAt(int dirFd, const char* name);

//! True when `name` in the folder open as `dirFd` is the root of a mount (one statx, no link
//! followed); false also when it cannot be stat'ed.
bool isMountRootAt(int dirFd, const char* name);

//! The find record of an SMB listing entry.
void findRecordFromSmb(const SmbStat& entry, FindRecord& out);

//! Seconds since 1970 of an NT time; false when it is 0 (no time).
bool findTimeFromNt(uint64_t ntTime, FindTime& out);

//! What findRecordOf and findRecordAt share: `relative` is resolved against `dirFd`, `name` is
//! the record's name.
SysError findRecordAt(int dirFd, const char* relative, const char* name, const char* fullPath, FindRecord& out,
                      FindIdentity* identity, const FindNeeds& needs = FindNeeds());

}  // namespace plat
