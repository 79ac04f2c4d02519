// xpl/platform/plat_volume.h — volumes as the Windows volume calls present them.
//
// Windows mapping:
//   GetVolumeInformationW → the mount that holds the path (statx mount id in
//     /proc/self/mountinfo, the longest mount point above the path on kernels without it):
//     file-system name = the mountinfo type ("ext4"); label and UUID from libblkid (probing the
//     mount source when it is a device we may read, else its /dev/disk/by-label and by-uuid
//     links); serial = the low 32 bits of the UUID's hex digits (the last eight: a FAT "ABCD-1234"
//     gives ABCD1234, an NTFS "0123456789ABCDEF" gives 89ABCDEF as Windows shows them), else the
//     low 32 bits of statvfs f_fsid; maximum name length = f_namemax; the feature bits below.
//   GetDiskFreeSpaceExW → statvfs: total f_blocks, free f_bfree, free to the caller f_bavail,
//     each times f_frsize.
//   GetVolumeNameForVolumeMountPointW → "\\?\Volume{<UUID>}\" for a path that is a mount point
//     (ERROR_NOT_A_REPARSE_POINT otherwise). Bind mounts of one file system share it. A file
//     system without a UUID is named by its device number: "\\?\Volume{<major, 8 hex>-0000-0000-
//     0000-<minor, 12 hex>}\" (each tmpfs instance has a device of its own).
//   FindFirstVolumeMountPointW / FindNextVolumeMountPointW → the mounts whose parent mount is
//     the given mount point's and that are volumes (isVolumeMount), as names relative to it
//     ending with "/". Other mounts (proc, sysfs, devtmpfs, tmpfs, ...) are mount points that
//     are not volumes, as a folder mounted on Windows that holds no volume.
//
// Feature bits (FILE_* of GetVolumeInformation), from the file-system type and the mount:
//   bit  0 0x00000001 case-sensitive search   all but vfat, msdos, exfat, iso9660, udf, cifs, smb3
//   bit  1 0x00000002 case-preserved names    all but msdos
//   bit  2 0x00000004 Unicode on disk         all (names are bytes, shown as UTF-8)
//   bit  3 0x00000008 persistent ACLs         POSIX ACLs answer on the mount point
//                                             (getxattr "system.posix_acl_access" is not EOPNOTSUPP)
//   bit  4 0x00000010 file compression        btrfs
//   bit  5 0x00000020 volume quotas           a quota mount option (quota, usrquota, grpquota,
//                                             prjquota, uquota, gquota, pquota, usrjquota=...)
//   bit  6 0x00000040 sparse files            all but vfat, msdos, exfat, iso9660, squashfs, udf
//   bit  7 0x00000080 reparse points          symbolic links: all but vfat, msdos, exfat
//   bit  8 0x00000100 remote storage          never
//   bit 15 0x00008000 volume is compressed    squashfs, or btrfs mounted with compress options
//   bit 16 0x00010000 object IDs              never
//   bit 17 0x00020000 encryption              ext4, f2fs, ubifs (fscrypt file systems)
//   bit 18 0x00040000 named streams           where ':' may stand in a name: all but vfat,
//                                             msdos, exfat, ntfs3 (streams are "F:S" siblings)
//   bit 19 0x00080000 read-only volume        statvfs ST_RDONLY
// Nothing here throws except std::bad_alloc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/platform/plat_syserror.h"

namespace plat {

inline constexpr uint32_t kFsCaseSensitiveSearch = 0x00000001;
inline constexpr uint32_t kFsCasePreservedNames = 0x00000002;
inline constexpr uint32_t kFsUnicodeOnDisk = 0x00000004;
inline constexpr uint32_t kFsPersistentAcls = 0x00000008;
inline constexpr uint32_t kFsFileCompression = 0x00000010;
inline constexpr uint32_t kFsVolumeQuotas = 0x00000020;
inline constexpr uint32_t kFsSparseFiles = 0x00000040;
inline constexpr uint32_t kFsReparsePoints = 0x00000080;
inline constexpr uint32_t kFsRemoteStorage = 0x00000100;
inline constexpr uint32_t kFsVolumeIsCompressed = 0x00008000;
inline constexpr uint32_t kFsObjectIds = 0x00010000;
inline constexpr uint32_t kFsEncryption = 0x00020000;
inline constexpr uint32_t kFsNamedStreams = 0x00040000;
inline constexpr uint32_t kFsReadOnlyVolume = 0x00080000;

inline constexpr uint32_t kErrorNotAReparsePoint = 4390;

//! One line of /proc/self/mountinfo.
struct MountEntry {
  uint64_t id = 0;
  uint64_t parentId = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;          //!< the folder of the file system mounted here
  std::string mountPoint;
  std::string options;       //!< per-mount options
  std::string fsType;
  std::string source;
  std::string superOptions;  //!< file-system options
};

//! The mount table, in the order the system lists it; false when it cannot be read. Lines that
//! do not parse are skipped.
bool readMountTable(std::vector<MountEntry>& out, const std::string& mountinfoPath = "/proc/self/mountinfo");

//! Whether a mount is a volume: a local block-device file system, its device listed in
//! `sysBlockDir` (a loop device counts; proc, sysfs, devtmpfs, tmpfs, cgroup and the like do
//! not). The one test of the drive list (localDriveRoots) and of the scans' nested mount points.
bool isVolumeMount(const MountEntry& mount, const std::string& sysBlockDir = "/sys/dev/block");

struct VolumeDetails {
  std::string mountPoint;     //!< the mount holding the path
  std::string fsType;         //!< file-system name
  std::string source;         //!< mount source
  std::string label;          //!< "" when none
  std::string uuid;           //!< "" when none
  uint32_t serial = 0;
  uint32_t flags = 0;         //!< kFs* bits
  uint32_t maxNameLength = 0;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;         //!< f_bfree
  uint64_t freeBytesToCaller = 0; //!< f_bavail
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string volumeName;     //!< "\\?\Volume{...}\"
};

//! The volume holding `path` ("GetVolumeInformation"). A path the foreign-volume probe claims
//! is answered by the probe alone.
SysError volumeDetails(const std::string& path, VolumeDetails& out);

//! Answers true and fills `out` for a path on a volume that a client library outside the local
//! file systems serves (the NetWare client's volumes call themselves "OS2"), false otherwise.
using ForeignVolumeProbe = bool (*)(const std::string& path, VolumeDetails& out);
//! Installs the probe (null: none, the default). The scanners install theirs at start-up.
void setForeignVolumeProbe(ForeignVolumeProbe probe);
//! The probe's answer alone (false without a probe): a caller that would otherwise take another
//! way for the path (a share over SMB) asks this first.
bool foreignVolumeDetails(const std::string& path, VolumeDetails& out);

//! The volume name of the mount point `path` ("GetVolumeNameForVolumeMountPoint"); a path that
//! is no mount point fails with kErrorNotAReparsePoint.
SysError volumeNameForMountPoint(const std::string& path, std::string& out);

//! The volumes mounted directly on the mount at `path`, relative to it, each ending with "/"
//! ("FindFirstVolumeMountPoint"; mounts that are no volumes are left out); a path that is no
//! mount point fails as above. `mountinfoPath` and `sysBlockDir` are for tests.
SysError nestedMountPoints(const std::string& path, std::vector<std::string>& out,
                           const std::string& mountinfoPath = "/proc/self/mountinfo",
                           const std::string& sysBlockDir = "/sys/dev/block");

//! The serial as the system shows it: "%8X".
std::string formatVolumeSerial(uint32_t serial);

//! The serial of a UUID text (see the header comment); false when it holds no hex digits.
bool serialOfUuid(const std::string& uuid, uint32_t& serial);

//! The feature bits of a mount (the ACL probe and ST_RDONLY come from the caller).
uint32_t volumeFeatureFlags(const MountEntry& mount, bool posixAcls, bool readOnly);

}  // namespace plat
