// xpl/platform/plat_volume.cpp — mounts, volume facts and volume names on Linux.
#include "xpl/platform/plat_volume.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <string_view>

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_error.h"

namespace plat {
namespace {

// readMountTable skips a longer line and carries on with the next, whereas reaching kVolMaxLines
// ends the reading and keeps what was gathered so far.
constexpr size_t kVolMaxLineBytes = 64 * 1024;
constexpr long kVolMaxLines = 100000;

// Undoes the octal escapes the kernel writes for blanks and backslashes in mountinfo, which would
// otherwise break the split at spaces. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The first
// digit stops at 3 so the value fits in a byte; any other backslash is copied as it is.
std::string volUnescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Splits one mountinfo line: id, parent, major:minor, root, mount point, options, optional fields,
// "-", type, source, super options. The split comes before the unescaping, so an escaped space
// stays inside its field. On false, m is untouched.
bool volParseLine(const std::string& line, MountEntry& m) {
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  size_t dash = 0;
  // The number of optional fields varies and may be zero, so the separator is searched for from
  // index 6 and the later fields are addressed relative to it.
  for (size_t i = 6; i < fields.size(); ++i)
    if (fields[i] == "-") {
      dash = i;
      break;
    }
  // dash == 0 means no separator was found. The type and source after it are required; super
  // options may be absent and then stay empty.
  if (fields.size() < 6 || dash == 0 || dash + 2 >= fields.size()) return false;
  unsigned long long id = 0, parent = 0;
  unsigned major = 0, minor = 0;
  if (std::sscanf(std::string(fields[0]).c_str(), "%llu", &id) != 1 ||
      std::sscanf(std::string(fields[1]).c_str(), "%llu", &parent) != 1 ||
      std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) != 2)
    return false;
  m.id = id;
  m.parentId = parent;
  m.major = major;
  m.minor = minor;
  m.root = volUnescape(fields[3]);
  m.mountPoint = volUnescape(fields[4]);
  m.options = std::string(fields[5]);
  m.fsType = volUnescape(fields[dash + 1]);
  m.source = volUnescape(fields[dash + 2]);
  m.superOptions = dash + 3 < fields.size() ? std::string(fields[dash + 3]) : std::string();
  return true;
}

// A path that can't be resolved, such as one that doesn't exist, comes back as given, so callers
// compare text in that case.
std::string volRealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

//! The mount holding `path`: by statx mount id, else the longest mount point above it.
bool volFindMount(const std::string& path, const std::vector<MountEntry>& table, MountEntry& out) {
  struct statx stx;
  // A kernel that doesn't know STATX_MNT_ID can succeed and leave the bit out of stx_mask, so the
  // returned mask is checked before the id is used.
  bool haveId = ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID) != 0;
  if (haveId) {
    for (const MountEntry& m : table)
      if (m.id == stx.stx_mnt_id) {
        out = m;
        return true;
      }
  }
  std::string real = volRealPath(path);
  size_t best = 0;
  bool found = false;
  for (const MountEntry& m : table) {
    const std::string& mp = m.mountPoint;
    // The character after the prefix must be a slash: "/mnt/data" is above "/mnt/data/x" but not
    // above "/mnt/database". "/" is let through separately because it already ends in the slash.
    bool above = real.compare(0, mp.size(), mp) == 0 && (real.size() == mp.size() || mp == "/" || real[mp.size()] == '/');
    if (!above || mp.size() < best) continue;
    best = mp.size();
    out = m;  // later lines of equal length are the mounts on top
    found = true;
  }
  return found;
}

//! The mount whose mount point is exactly `path` (the topmost when mounts are stacked).
bool volMountAt(const std::string& path, const std::vector<MountEntry>& table, MountEntry& out) {
  // Mount points in the table are absolute and without a trailing slash, so the path is brought to
  // that form before the exact comparison.
  std::string real = volRealPath(path);
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  bool found = false;
  // The loop runs to the end on purpose: a later match overwrites an earlier one.
  for (const MountEntry& m : table)
    if (m.mountPoint == real) {
      out = m;
      found = true;
    }
  return found;
}

//! udev's \xNN escapes in /dev/disk link names.
std::string volUdevUnescape(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // "\x20" becomes a space. Both digits are checked first, so std::stoi always has a number to
    // parse and can't throw.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

//! The name of the link in `folder` that resolves to `device`, or "".
std::string volLinkTo(const char* folder, const std::string& device) {
  // A folder that can't be opened, for instance because no volume has a label, gives the same
  // empty result as a folder without a match.
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return {};
  std::string found;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string(folder) + "/" + e->d_name;
    if (volRealPath(link) == device) {
      found = volUdevUnescape(e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// libblkid is loaded at the first probe: linked, its eagerly bound relocations cost every program's
// start. Without it the udev links below still name the volume.
#define QV_BLKID_FUNCTIONS(X) \
  X(blkid_new_probe_from_filename) X(blkid_probe_enable_superblocks) X(blkid_probe_set_superblocks_flags) \
  X(blkid_do_safeprobe) X(blkid_probe_lookup_value) X(blkid_free_probe)

// Holds one pointer per function in QV_BLKID_FUNCTIONS, typed from the blkid header by decltype. A
// function added to that list gets its member here and its binding in blkidLoad together.
struct BlkidApi {
#define QV_BLKID_MEMBER(name) decltype(&::name) name = nullptr;
  QV_BLKID_FUNCTIONS(QV_BLKID_MEMBER)
#undef QV_BLKID_MEMBER
};

const BlkidApi* blkidLoad() {
  // Static because the returned pointer outlives this call. Callers get it only if the library
  // reports itself complete, so they need not check single functions.
  static BlkidApi api;
  dl::Library blkid("libblkid.so.1");
#define QV_BLKID_BIND(name) blkid.bind(api.name, #name);
  QV_BLKID_FUNCTIONS(QV_BLKID_BIND)
#undef QV_BLKID_BIND
  return blkid.isComplete() ? &api : nullptr;
}

const BlkidApi* blkidApi() {
  // The static's initialisation runs once even when threads race for it. A failed load is
  // remembered as null too and isn't tried again.
  static const BlkidApi* const api = blkidLoad();
  return api;
}

void volProbeIds(const std::string& source, std::string& uuid, std::string& label) {
  uuid.clear();
  label.clear();
  // Sources such as "tmpfs" or a network share are not device paths; both results stay empty for
  // them.
  if (source.compare(0, 5, "/dev/") != 0) return;
  const BlkidApi* blkid = blkidApi();
  // The probe is null when the library didn't load or the device couldn't be opened. Both cases
  // fall through to the udev links.
  if (blkid_probe probe = blkid != nullptr ? blkid->blkid_new_probe_from_filename(source.c_str()) : nullptr) {
    blkid->blkid_probe_enable_superblocks(probe, 1);
    blkid->blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // Only 0 means one unambiguous result; nothing found, conflicting signatures and errors all
    // return something else.
    if (blkid->blkid_do_safeprobe(probe) == 0) {
      const char* value = nullptr;
      size_t length = 0;
      // The value points into memory owned by the probe, so it is copied into the string before
      // blkid_free_probe.
      if (blkid->blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value != nullptr) uuid = value;
      if (blkid->blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value != nullptr) label = value;
    }
    blkid->blkid_free_probe(probe);
    // One of the two is enough: a volume with a UUID and no label ends here with an empty label.
    // If the probe found neither, the links are tried.
    if (!uuid.empty() || !label.empty()) return;
  }
  // Without the right to read the device, udev's links still name it.
  std::string device = volRealPath(source);
  uuid = volLinkTo("/dev/disk/by-uuid", device);
  label = volLinkTo("/dev/disk/by-label", device);
}

// Builds a Windows-style volume name. Without a UUID the device numbers fill a GUID-shaped pattern
// in hexadecimal: major 8, minor 1 gives {00000008-0000-0000-0000-000000000001}. Such a name lasts
// only as long as the device keeps its numbers.
std::string volNameOf(const std::string& uuid, uint32_t major, uint32_t minor) {
  char text[96];
  if (!uuid.empty()) return "\\\\?\\Volume{" + uuid + "}\\";
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-0000-0000-0000-%012x}\\", major, minor);
  return text;
}

// Compares whole comma-separated items, so "quota" does not match "noquota". With prefix set, an
// item need only begin with a name, which is how "compress" matches "compress=zstd".
bool volHasOption(const std::string& options, std::initializer_list<const char*> names, bool prefix) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string opt = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (const char* n : names) {
      size_t len = std::strlen(n);
      if (prefix ? opt.compare(0, len, n) == 0 : opt == n) return true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

bool volTypeIn(const std::string& type, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (type == t) return true;
  return false;
}

}  // namespace

// Returns false only when the file can't be opened. Lines that are too long or don't parse are
// dropped silently, so true doesn't promise a full table. Previous contents of out are cleared in
// either case.
bool readMountTable(std::vector<MountEntry>& out, const std::string& mountinfoPath) {
  out.clear();
  std::ifstream in(mountinfoPath);
  if (!in) return false;
  std::string line;
  for (long n = 0; n < kVolMaxLines && std::getline(in, line); ++n) {
    if (line.size() > kVolMaxLineBytes) continue;
    MountEntry m;
    if (volParseLine(line, m)) out.push_back(std::move(m));
  }
  return true;
}

// Takes the last eight hexadecimal digits, ignoring dashes: "1234-ABCD" gives 0x1234ABCD, and a
// UUID ending in "0123456789ab" gives 0x456789AB. The cut also keeps the number within 32 bits.
// Without any digit it returns false and leaves serial alone.
bool serialOfUuid(const std::string& uuid, uint32_t& serial) {
  std::string hex;
  for (char c : uuid)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  if (hex.empty()) return false;
  if (hex.size() > 8) hex = hex.substr(hex.size() - 8);
  serial = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
  return true;
}

std::string formatVolumeSerial(uint32_t serial) {
  char text[16];
  // The width pads with leading spaces, not zeros: 0x1A2B becomes four spaces and "1A2B".
  std::snprintf(text, sizeof text, "%8X", serial);
  return text;
}

// Several capabilities are granted by exclusion, so a file system type not named here counts as
// case-sensitive and as having sparse files, reparse points and named streams. Compression and
// encryption are instead granted only to the types listed.
uint32_t volumeFeatureFlags(const MountEntry& mount, bool posixAcls, bool readOnly) {
  const std::string& t = mount.fsType;
  // Mount options and superblock options are searched as one list, because file systems report
  // settings such as quotas and compression among the latter.
  const std::string options = mount.options + "," + mount.superOptions;
  uint32_t flags = kFsUnicodeOnDisk;
  if (!volTypeIn(t, {"vfat", "msdos", "exfat", "iso9660", "udf", "cifs", "smb3"})) flags |= kFsCaseSensitiveSearch;
  if (t != "msdos") flags |= kFsCasePreservedNames;
  if (posixAcls) flags |= kFsPersistentAcls;
  if (t == "btrfs") flags |= kFsFileCompression;
  // The plain quota options must match exactly. The journalled ones carry a file name after the
  // equals sign, as in "usrjquota=aquota.user", so they are matched by prefix.
  if (volHasOption(options, {"quota", "usrquota", "grpquota", "prjquota", "uquota", "gquota", "pquota", "uqnoenforce",
                             "gqnoenforce", "pqnoenforce"},
                   false) ||
      volHasOption(options, {"usrjquota=", "grpjquota="}, true))
    flags |= kFsVolumeQuotas;
  if (!volTypeIn(t, {"vfat", "msdos", "exfat", "iso9660", "squashfs", "udf"})) flags |= kFsSparseFiles;
  if (!volTypeIn(t, {"vfat", "msdos", "exfat"})) flags |= kFsReparsePoints;
  // squashfs counts as compressed regardless of options, btrfs only when mounted with a
  // compression option.
  if (t == "squashfs" || (t == "btrfs" && volHasOption(options, {"compress", "compress-force"}, true)))
    flags |= kFsVolumeIsCompressed;
  if (volTypeIn(t, {"ext4", "f2fs", "ubifs"})) flags |= kFsEncryption;
  if (!volTypeIn(t, {"vfat", "msdos", "exfat", "ntfs3"})) flags |= kFsNamedStreams;
  if (readOnly) flags |= kFsReadOnlyVolume;
  return flags;
}

namespace {
// Atomic so the probe can be installed while other threads query volumes; null means none is
// installed.
std::atomic<ForeignVolumeProbe> g_foreignVolumeProbe{nullptr};
}  // namespace

void setForeignVolumeProbe(ForeignVolumeProbe probe) { g_foreignVolumeProbe.store(probe); }

bool foreignVolumeDetails(const std::string& path, VolumeDetails& out) {
  ForeignVolumeProbe probe = g_foreignVolumeProbe.load();
  if (probe == nullptr) return false;
  // The probe fills a local copy, so out keeps its contents when the probe declines the path.
  VolumeDetails foreign;
  if (!probe(path, foreign)) return false;
  out = foreign;
  return true;
}

SysError volumeDetails(const std::string& path, VolumeDetails& out) {
  // The foreign probe goes first; when it answers, neither statvfs nor the mount table is
  // consulted.
  if (foreignVolumeDetails(path, out)) return {};
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return sysErrorFromErrno("GetVolumeInformation");
  std::vector<MountEntry> table;
  MountEntry mount;
  if (!readMountTable(table) || !volFindMount(path, table, mount)) return SysError{"GetVolumeInformation", kErrorNotSupported};
  // Resets fields a reused object may still hold. It comes after the last failing step, so an
  // error leaves out unchanged.
  out = VolumeDetails();
  out.mountPoint = mount.mountPoint;
  out.fsType = mount.fsType;
  out.source = mount.source;
  out.major = mount.major;
  out.minor = mount.minor;
  volProbeIds(mount.source, out.uuid, out.label);
  // Without hexadecimal digits in the UUID, the low 32 bits of the file system id serve as the
  // serial.
  if (!serialOfUuid(out.uuid, out.serial)) out.serial = static_cast<uint32_t>(vfs.f_fsid);
  out.maxNameLength = static_cast<uint32_t>(vfs.f_namemax);
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  out.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  out.freeBytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  // f_bavail leaves out the blocks reserved for privileged users, so this can be smaller than
  // freeBytes.
  out.freeBytesToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  // ENODATA: the file system keeps POSIX ACLs and this path has none; EOPNOTSUPP: it keeps none.
  errno = 0;
  // A size of 0 asks only for the attribute's length, so no buffer is needed.
  bool acls = ::getxattr(mount.mountPoint.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ENODATA;
  out.flags = volumeFeatureFlags(mount, acls, (vfs.f_flag & ST_RDONLY) != 0);
  out.volumeName = volNameOf(out.uuid, mount.major, mount.minor);
  return {};
}

SysError volumeNameForMountPoint(const std::string& path, std::string& out) {
  std::vector<MountEntry> table;
  MountEntry mount;
  if (!readMountTable(table)) return SysError{"GetVolumeNameForVolumeMountPoint", kErrorNotSupported};
  // The path has to be a mount point itself; a folder somewhere inside a volume gets this error.
  if (!volMountAt(path, table, mount)) return SysError{"GetVolumeNameForVolumeMountPoint", kErrorNotAReparsePoint};
  std::string uuid, label;
  volProbeIds(mount.source, uuid, label);
  out = volNameOf(uuid, mount.major, mount.minor);
  return {};
}

bool isVolumeMount(const MountEntry& mount, const std::string& sysBlockDir) {
  // Pseudo and memory file systems have anonymous devices (major 0) that /sys/dev/block lacks.
  if (mount.major == 0) return false;
  // sysfs names each block device by its numbers, for example "8:1" for major 8, minor 1.
  const std::string device = sysBlockDir + "/" + std::to_string(mount.major) + ":" + std::to_string(mount.minor);
  struct stat st;
  return ::stat(device.c_str(), &st) == 0;
}

SysError nestedMountPoints(const std::string& path, std::vector<std::string>& out, const std::string& mountinfoPath,
                           const std::string& sysBlockDir) {
  out.clear();
  std::vector<MountEntry> table;
  MountEntry mount;
  if (!readMountTable(table, mountinfoPath)) return SysError{"FindFirstVolumeMountPoint", kErrorNotSupported};
  if (!volMountAt(path, table, mount)) return SysError{"FindFirstVolumeMountPoint", kErrorNotAReparsePoint};
  // The trailing slash keeps "/mnt" from matching "/mnt2", and the root already has it.
  std::string base = mount.mountPoint == "/" ? "/" : mount.mountPoint + "/";
  for (const MountEntry& m : table) {
    // Only direct children count; a mount inside a nested mount has that one as its parent. The id
    // check drops an entry that names itself as parent.
    if (m.parentId != mount.id || m.id == mount.id || !isVolumeMount(m, sysBlockDir)) continue;
    if (m.mountPoint.compare(0, base.size(), base) != 0 || m.mountPoint.size() <= base.size()) continue;
    // Results are relative to the volume and end in a slash: "/mnt/usb/disk" below "/mnt" becomes
    // "usb/disk/".
    out.push_back(m.mountPoint.substr(base.size()) + "/");
  }
  return {};
}

}  // namespace plat
