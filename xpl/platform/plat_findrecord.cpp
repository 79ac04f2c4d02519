// xpl/platform/plat_findrecord.cpp — find records from statx, user.DOSATTRIB and SMB listings.
#include "xpl/platform/plat_findrecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xpl/platform/plat_smb.h"

namespace plat {

namespace {

constexpr uint64_t kFindNtTicksPerSecond = 10000000ULL;
constexpr uint64_t kFindNtEpochSeconds = 11644473600ULL;  // 1601-01-01 to 1970-01-01
constexpr uint32_t kFindValidAttrib = 0x1;
constexpr uint32_t kFindValidCreateTime = 0x10;
constexpr size_t kFindDosAttribMax = 256;  // the largest blob smbd writes is well below
constexpr const char* kFindDosAttribName = "user.DOSATTRIB";
constexpr size_t kFindDosAttribNameLen = 14;
constexpr const char* kFindDosStreamPrefix = "user.DosStream.";
constexpr size_t kFindDosStreamPrefixLen = 15;
constexpr const char* kFindDosStreamSuffix = ":$DATA";
constexpr size_t kFindDosStreamSuffixLen = 6;
constexpr size_t kFindXattrListMax = 1024;       // names of one entry; longer lists count as "any"
constexpr size_t kFindStreamListMax = 65536;     // the kernel's own cap on a name list

// Attributes relative to the folder's fd (Linux 6.13 on): no path walk per entry, which on a
// deep tree cost more than the statx itself. Older kernels answer ENOSYS once and the full path
// is used from then on.
constexpr long kFindSysGetXattrAt = 464;   // x86-64 and the generic table alike
constexpr long kFindSysListXattrAt = 465;
std::atomic<bool> findXattrAtMissing{false};
std::atomic<bool> findXattrAtPresent{false};  // a call by fd has been answered

struct FindXattrArgs {  // the kernel's struct xattr_args
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

ssize_t findListXattr(int dirFd, const char* relative, const char* fullPath, char* list, size_t size) {
  if (!findXattrAtMissing.load(std::memory_order_relaxed)) {
    const long n = ::syscall(kFindSysListXattrAt, dirFd, relative, AT_SYMLINK_NOFOLLOW, list, size);
    if (n >= 0 || errno != ENOSYS) {
      if (!findXattrAtPresent.load(std::memory_order_relaxed)) findXattrAtPresent.store(true, std::memory_order_relaxed);
      return n;
    }
    findXattrAtMissing.store(true, std::memory_order_relaxed);
  }
  return ::llistxattr(fullPath, list, size);
}

ssize_t findGetXattr(int dirFd, const char* relative, const char* fullPath, const char* name, void* value,
                     size_t size) {
  if (!findXattrAtMissing.load(std::memory_order_relaxed)) {
    FindXattrArgs args{reinterpret_cast<uint64_t>(value), static_cast<uint32_t>(size), 0};
    const long n = ::syscall(kFindSysGetXattrAt, dirFd, relative, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
    if (n >= 0 || errno != ENOSYS) {
      if (!findXattrAtPresent.load(std::memory_order_relaxed)) findXattrAtPresent.store(true, std::memory_order_relaxed);
      return n;
    }
    findXattrAtMissing.store(true, std::memory_order_relaxed);
  }
  return ::lgetxattr(fullPath, name, value, size);
}

uint16_t findLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t findLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t findLe64(const uint8_t* p) { return findLe32(p) | (static_cast<uint64_t>(findLe32(p + 4)) << 32); }

FindTime findTimeOf(const struct statx_timestamp& ts) { return FindTime{ts.tv_sec, ts.tv_nsec}; }

bool findEarlier(const FindTime& a, const FindTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

//! The old form: "0x" and hex digits, NUL-terminated (or ending the value).
bool findParseHexText(const uint8_t* data, size_t size, DosAttrib& out) {
  if (size < 3 || data[0] != '0' || (data[1] != 'x' && data[1] != 'X')) return false;
  uint64_t value = 0;
  size_t i = 2, digits = 0;
  for (; i < size; ++i, ++digits) {
    const char c = static_cast<char>(data[i]);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0 || digits >= 8) return false;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  if (digits == 0) return false;
  out = DosAttrib{};
  out.attributes = static_cast<uint32_t>(value);
  out.hasAttributes = true;
  return true;
}

}  // namespace

bool findRecordNeedsFullPath() { return !findXattrAtPresent.load(std::memory_order_relaxed); }

bool findTimeFromNt(uint64_t ntTime, FindTime& out) {
  if (ntTime == 0) return false;
  const uint64_t seconds = ntTime / kFindNtTicksPerSecond;
  out.seconds = static_cast<int64_t>(seconds) - static_cast<int64_t>(kFindNtEpochSeconds);
  out.nanos = static_cast<uint32_t>((ntTime % kFindNtTicksPerSecond) * 100);
  return true;
}

namespace {

//! Where a parsed value keeps its attributes: in the NDR part at `attribAt`, or in the text.
struct DosAttribLayout {
  bool ndr = false;
  size_t attribAt = 0;  //!< byte offset of the 32-bit attributes (NDR part only)
};

bool findParseDosAttrib(const uint8_t* data, size_t size, DosAttrib& out, DosAttribLayout* layout) {
  if (data == nullptr || size == 0) return false;
  const void* nul = std::memchr(data, 0, size);
  const size_t textEnd = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
  DosAttrib fromText;
  const bool textOk = textEnd > 0 && findParseHexText(data, textEnd, fromText);
  // The NDR part after the text: version and level (2 each, at an even offset), the level's
  // structure at the next multiple of four.
  if (nul != nullptr) {
    const size_t pos = (textEnd + 2) & ~static_cast<size_t>(1);
    if (pos + 4 <= size) {
      const uint16_t version = findLe16(data + pos);
      const size_t base = (pos + 4 + 3) & ~static_cast<size_t>(3);
      size_t need = 0, attribAt = 0, createAt = 0;
      bool hasValid = false, known = findLe16(data + pos + 2) == version;
      switch (version) {
        case 1: need = 40; attribAt = 0; createAt = 24; break;
        case 2: need = 52; attribAt = 4; createAt = 28; break;
        case 3: need = 44; attribAt = 4; createAt = 28; hasValid = true; break;
        case 4: need = 24; attribAt = 4; createAt = 16; hasValid = true; break;
        case 5: need = 16; attribAt = 4; createAt = 8; hasValid = true; break;
        default: known = false; break;
      }
      if (known && base <= size && size - base >= need) {
        const uint8_t* p = data + base;
        const uint32_t valid = hasValid ? findLe32(p) : (kFindValidAttrib | kFindValidCreateTime);
        DosAttrib parsed;
        if (valid & kFindValidAttrib) {
          parsed.attributes = findLe32(p + attribAt);
          parsed.hasAttributes = true;
        }
        if (valid & kFindValidCreateTime) parsed.hasCreateTime = findTimeFromNt(findLe64(p + createAt), parsed.created);
        out = parsed;
        if (layout != nullptr) *layout = DosAttribLayout{true, base + attribAt};
        return true;
      }
    }
  }
  if (!textOk) return false;
  out = fromText;
  if (layout != nullptr) *layout = DosAttribLayout{};
  return true;
}

}  // namespace

bool parseDosAttrib(const uint8_t* data, size_t size, DosAttrib& out) { return findParseDosAttrib(data, size, out, nullptr); }

bool readDosAttrib(const std::string& path, DosAttrib& out) {
  uint8_t blob[kFindDosAttribMax];
  const ssize_t n = ::lgetxattr(path.c_str(), kFindDosAttribName, blob, sizeof blob);
  return n > 0 && parseDosAttrib(blob, static_cast<size_t>(n), out);
}

SysError clearStoredAttributes(const std::string& path, uint32_t bits) {
  uint8_t blob[kFindDosAttribMax];
  const ssize_t n = ::lgetxattr(path.c_str(), kFindDosAttribName, blob, sizeof blob);
  if (n < 0) return errno == ENODATA || errno == ENOTSUP ? SysError{} : sysErrorFromErrno("GetFileAttributes");
  DosAttrib dos;
  DosAttribLayout where;
  if (!findParseDosAttrib(blob, static_cast<size_t>(n), dos, &where) || !dos.hasAttributes || (dos.attributes & bits) == 0)
    return SysError{};
  const uint32_t kept = dos.attributes & ~bits;
  size_t size = static_cast<size_t>(n);
  char text[16];
  const void* value = blob;
  if (where.ndr) {
    // The same value with its attributes changed: level, create time and the rest stay as smbd
    // wrote them (and the NDR part is what smbd reads, so the text before it is left too).
    for (int i = 0; i < 4; ++i) blob[where.attribAt + i] = static_cast<uint8_t>(kept >> (8 * i));
  } else {
    // The old text form, as smbd writes it ("0x%x" and its terminator).
    size = static_cast<size_t>(std::snprintf(text, sizeof text, "0x%x", kept)) + 1;
    value = text;
  }
  if (::lsetxattr(path.c_str(), kFindDosAttribName, value, size, XATTR_REPLACE) != 0) return sysErrorFromErrno("SetFileAttributes");
  return SysError{};
}

SysError findRecordOf(const std::string& path, FindRecord& out) {
  size_t slash = path.find_last_of('/');
  const char* name = slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
  return findRecordAt(AT_FDCWD, path.c_str(), name, path.c_str(), out, nullptr);
}

bool FindVolumes::lacksXattrs(uint64_t device) const {
  const int n = std::min(m_count.load(std::memory_order_acquire), kKept);
  for (int i = 0; i < n; ++i)
    if (m_devices[i].load(std::memory_order_relaxed) == device + 1) return true;
  return false;
}

void FindVolumes::noteNoXattrs(uint64_t device) {
  if (lacksXattrs(device)) return;
  const int i = m_count.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kKept) return;  // full: those file systems are asked per entry, as before
  m_devices[i].store(device + 1, std::memory_order_release);
}

SysError findRecordAt(int dirFd, const char* name, FindIdentity* identity, const char* fullPath, FindRecord& out) {
  const char* last = std::strrchr(name, '/');
  return findRecordAt(dirFd, name, last ? last + 1 : name, fullPath, out, identity);
}

SysError findRecordAt(int dirFd, const char* name, FindIdentity* identity, const char* fullPath, FindRecord& out,
                      const FindNeeds& needs) {
  const char* last = std::strrchr(name, '/');
  return findRecordAt(dirFd, name, last ? last + 1 : name, fullPath, out, identity, needs);
}

SysError findRecordAt(int dirFd, const char* relative, const char* name, const char* fullPath, FindRecord& out,
                      FindIdentity* identity, const FindNeeds& needs) {
  struct statx stx;
  if (::statx(dirFd, relative, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return sysErrorFromErrno("FindFirstFile");
  out.name.assign(name);  // a record reused per entry keeps its buffer
  if (identity != nullptr) {
    identity->device = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
    identity->inode = stx.stx_ino;
    identity->mountRoot = (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  out.size = stx.stx_size;
  out.mode = stx.stx_mode;
  out.allocatedBytes = static_cast<int64_t>(stx.stx_blocks * 512);
  out.modified = findTimeOf(stx.stx_mtime);
  out.accessed = findTimeOf(stx.stx_atime);

  const bool link = S_ISLNK(stx.stx_mode);
  // A link to a folder is a folder that is a reparse point (a junction, a folder link): telling it
  // from a file link takes a second statx, following it, for links only. A dangling or looping
  // link stays a file. Its identity is the target's, so that a link followed back up is known.
  bool linkToFolder = false;
  if (link) {
    struct statx target;
    if (::statx(dirFd, relative, 0, STATX_TYPE | STATX_INO, &target) == 0 && S_ISDIR(target.stx_mode)) {
      linkToFolder = true;
      if (identity != nullptr) {
        identity->device = (static_cast<uint64_t>(target.stx_dev_major) << 32) | target.stx_dev_minor;
        identity->inode = target.stx_ino;
      }
    }
  }
  const bool folder = S_ISDIR(stx.stx_mode) || linkToFolder;
  const uint64_t attrs = stx.stx_attributes & stx.stx_attributes_mask;
  // What only the file system knows; DOSATTRIB does not override it.
  uint32_t fsBits = 0;
  if (folder) fsBits |= 0x10;
  if (link || (attrs & STATX_ATTR_MOUNT_ROOT)) fsBits |= 0x400;
  if (attrs & STATX_ATTR_COMPRESSED) fsBits |= 0x800;
  if (attrs & STATX_ATTR_ENCRYPTED) fsBits |= 0x4000;
  if (S_ISREG(stx.stx_mode) && stx.stx_blocks * 512 < stx.stx_size) fsBits |= 0x200;

  out.uid = stx.stx_uid;
  out.gid = stx.stx_gid;
  const uint64_t device = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  uint8_t need = folder ? needs.folders : needs.files;
  const bool none = need != 0 && needs.volumes != nullptr && needs.volumes->lacksXattrs(device);
  if (none) need = 0;
  // The kernel keeps "user." attributes off anything but files and folders (a link, a fifo, a
  // device: reading one is ENODATA on every file system), so DOSATTRIB alone is not asked there.
  if (need == kFindNeedDosAttrib && !S_ISREG(stx.stx_mode) && !S_ISDIR(stx.stx_mode)) need = 0;
  bool dosPresent = false;
  out.xattrs = 0;
  DosAttrib dos;
  bool haveDos = false;
  uint8_t blob[kFindDosAttribMax];
  char names[kFindXattrListMax];
  ssize_t listed = -1;
  if ((need & kFindNeedNames) != 0) {
    listed = findListXattr(dirFd, relative, fullPath, names, sizeof names);
  } else if ((need & kFindNeedDosAttrib) != 0) {
    // Its size first: the kernel then neither allocates nor copies a buffer, and most entries have
    // none (one with a value takes a second call, as the list and the value took before).
    listed = findGetXattr(dirFd, relative, fullPath, kFindDosAttribName, nullptr, 0);
    if (listed > 0) listed = findGetXattr(dirFd, relative, fullPath, kFindDosAttribName, blob, sizeof blob);
  }
  if (need == 0) {
    // A file system that keeps none has none; what was not asked for is not known.
    if (!none) out.xattrs = kFindXattrStreams | kFindXattrOther;
  } else if ((need & kFindNeedNames) == 0) {
    // DOSATTRIB alone, by its name.
    out.xattrs = kFindXattrStreams | kFindXattrOther;
    if (listed > 0) {
      haveDos = parseDosAttrib(blob, static_cast<size_t>(listed), dos);
    } else if (listed < 0 && errno == ENOTSUP) {
      out.xattrs = 0;
      if (needs.volumes != nullptr) needs.volumes->noteNoXattrs(device);
    }
  } else if (listed < 0) {
    if (errno != ENOTSUP) {
      // A long list (or a failure): assume anything may be there.
      dosPresent = true;
      out.xattrs = kFindXattrStreams | kFindXattrOther;
    } else if (needs.volumes != nullptr) {
      needs.volumes->noteNoXattrs(device);
    }
  } else {
    for (ssize_t at = 0; at < listed;) {
      const char* attrName = names + at;
      const size_t len = strnlen(attrName, static_cast<size_t>(listed - at));
      at += static_cast<ssize_t>(len) + 1;
      if (len == kFindDosAttribNameLen && std::memcmp(attrName, kFindDosAttribName, len) == 0) dosPresent = true;
      else if (len > kFindDosStreamPrefixLen && std::memcmp(attrName, kFindDosStreamPrefix, kFindDosStreamPrefixLen) == 0)
        out.xattrs |= kFindXattrStreams;
      else out.xattrs |= kFindXattrOther;
    }
  }

  if (dosPresent) {
    const ssize_t n = findGetXattr(dirFd, relative, fullPath, kFindDosAttribName, blob, sizeof blob);
    if (n > 0) haveDos = parseDosAttrib(blob, static_cast<size_t>(n), dos);
  }

  if (haveDos && dos.hasAttributes) {
    // Samba keeps the folder bit in the value; the derived bits it cannot know are added.
    out.attributes = (dos.attributes & ~0x10u & ~0x400u) | fsBits;
    out.fromDosAttrib = true;
  } else {
    uint32_t bits = fsBits;
    if (!folder) bits |= 0x20;
    if ((!link && (stx.stx_mode & 0222) == 0) || (attrs & STATX_ATTR_IMMUTABLE)) bits |= 0x1;
    if (!out.name.empty() && out.name[0] == '.') bits |= 0x2;
    if (S_ISFIFO(stx.stx_mode) || S_ISSOCK(stx.stx_mode) || S_ISCHR(stx.stx_mode) || S_ISBLK(stx.stx_mode))
      bits |= 0x4;
    if (attrs & STATX_ATTR_NODUMP) bits |= 0x2000;
    out.attributes = bits;
    out.fromDosAttrib = false;
  }

  if (stx.stx_mask & STATX_BTIME) out.created = findTimeOf(stx.stx_btime);
  else if (haveDos && dos.hasCreateTime) out.created = dos.created;
  else {
    const FindTime m = findTimeOf(stx.stx_mtime), c = findTimeOf(stx.stx_ctime);
    out.created = findEarlier(m, c) ? m : c;
  }
  return SysError{};
}

void listDosStreams(const char* fullPath, void (*each)(void* context, const std::string& name, uint64_t size),
                    void* context) {
  ssize_t size = ::llistxattr(fullPath, nullptr, 0);
  if (size <= 0) return;
  std::string names(std::min(static_cast<size_t>(size), kFindStreamListMax), '\0');
  size = ::llistxattr(fullPath, names.data(), names.size());
  if (size <= 0) return;  // grown or gone since
  std::string stream;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* attrName = names.data() + at;
    const size_t len = strnlen(attrName, static_cast<size_t>(size) - at);
    at += len + 1;
    if (len <= kFindDosStreamPrefixLen || std::memcmp(attrName, kFindDosStreamPrefix, kFindDosStreamPrefixLen) != 0)
      continue;
    stream.assign(attrName + kFindDosStreamPrefixLen, len - kFindDosStreamPrefixLen);
    if (stream.size() > kFindDosStreamSuffixLen &&
        stream.compare(stream.size() - kFindDosStreamSuffixLen, kFindDosStreamSuffixLen, kFindDosStreamSuffix) == 0)
      stream.resize(stream.size() - kFindDosStreamSuffixLen);
    else if (stream.find(':') != std::string::npos)
      continue;  // a stream of another type (smbd stores only data streams)
    const std::string full(attrName, len);
    const ssize_t valueSize = ::lgetxattr(fullPath, full.c_str(), nullptr, 0);
    if (valueSize < 0) continue;  // removed meanwhile
    // streams_xattr stores one zero byte after the stream's bytes.
    each(context, stream, valueSize > 0 ? static_cast<uint64_t>(valueSize - 1) : 0);
  }
}

bool isFileAt(int dirFd, const char* name) {
  struct statx stx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
  return !S_ISDIR(stx.stx_mode);
}

bool isMountRootAt(int dirFd, const char* name) {
  struct statx stx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
  return (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

void findRecordFromSmb(const SmbStat& entry, FindRecord& out) {
  auto fromNs = [](int64_t ns) {
    FindTime t;
    t.seconds = ns / 1000000000 - ((ns % 1000000000) < 0 ? 1 : 0);
    t.nanos = static_cast<uint32_t>(ns - t.seconds * 1000000000);
    return t;
  };
  out.name = entry.name;
  out.attributes = entry.attributes | (entry.isDirectory ? 0x10u : 0u);
  out.size = entry.size;
  out.allocatedBytes = -1;
  out.mode = 0;
  out.uid = out.gid = 0;
  out.xattrs = kFindXattrOther;
  out.modified = fromNs(entry.modifiedNs);
  out.accessed = fromNs(entry.accessedNs);
  out.created = fromNs(entry.createdNs != 0 ? entry.createdNs : std::min(entry.modifiedNs, entry.changedNs));
  out.fromDosAttrib = false;
}

}  // namespace plat
