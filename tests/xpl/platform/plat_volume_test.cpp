// tests/xpl/platform/plat_volume_test.cpp — volumes against findmnt, df, stat -f, blkid and
// Python's os.statvfs; the mount table; bind mounts in a private mount namespace.
#include "xpl/platform/plat_volume.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/platform/plat_host.h"
#include "tests/xpl/platform/plat_test_util.h"

namespace {

using plattest::quote;
using plattest::run;
using plattest::writeFile;

// 1. The volume of a folder as the system's own tools see it.
TEST(PlatVolume, DetailsEqualFindmntDfStatAndBlkid) {
  qvtest::TempDir dir;
  const std::string p = quote(dir.path());
  if (run("findmnt -n -o TARGET -T " + p).empty())
    GTEST_SKIP() << "no mount holds " << dir.path() << " here (a chroot whose root is no mount point)";
  plat::VolumeDetails v;
  ASSERT_FALSE(plat::volumeDetails(dir.path(), v));
  EXPECT_EQ(v.mountPoint, run("findmnt -n -o TARGET -T " + p));
  EXPECT_EQ(v.fsType, run("findmnt -n -o FSTYPE -T " + p));
  // A bind mount's SOURCE reads "/dev/vda[/folder]": the device is the text before the folder.
  EXPECT_EQ(v.source, run("findmnt -n -o SOURCE -T " + p + " | sed 's/\\[.*//'"));
  EXPECT_EQ(std::to_string(v.totalBytes), run("df -B1 --output=size " + p + " | tail -1 | tr -d ' '"));
  // Free space moves with other writers; df's used figure is size - f_bfree.
  const int64_t total = static_cast<int64_t>(v.totalBytes);
  EXPECT_TRUE(qvtest::betweenOracleReads(
      [&] { return total - std::stoll(run("df -B1 --output=used " + p + " | tail -1 | tr -d ' '")); },
      [&] {
        plat::VolumeDetails again;
        EXPECT_FALSE(plat::volumeDetails(dir.path(), again));
        return static_cast<int64_t>(again.freeBytes);
      }));
  EXPECT_LE(v.freeBytesToCaller, v.freeBytes);
  EXPECT_EQ(std::to_string(v.maxNameLength), run("stat -f -c %l " + p));
  EXPECT_EQ(v.label, run("blkid -o value -s LABEL " + quote(v.source) + " 2>/dev/null"));
  EXPECT_EQ(v.uuid, run("blkid -o value -s UUID " + quote(v.source) + " 2>/dev/null"));
  const std::string fsid =
      run("/usr/bin/python3 -c \"import os,sys; print(os.statvfs(sys.argv[1]).f_fsid & 0xffffffff)\" " + p);
  uint32_t serial = 0;
  if (!plat::serialOfUuid(v.uuid, serial)) serial = static_cast<uint32_t>(std::stoul(fsid));
  EXPECT_EQ(v.serial, serial);
  const bool readOnly = run("findmnt -n -o OPTIONS -T " + p).rfind("ro", 0) == 0;
  EXPECT_EQ((v.flags & plat::kFsReadOnlyVolume) != 0, readOnly);
  // The name is the UUID's, else the device number's (stat -f cannot tell; stat can).
  if (v.uuid.empty()) {
    char expected[96];
    std::snprintf(expected, sizeof expected, "\\\\?\\Volume{%08x-0000-0000-0000-%012x}\\",
                  static_cast<unsigned>(std::stoul(run("stat -c %Hd " + p))), static_cast<unsigned>(std::stoul(run("stat -c %Ld " + p))));
    EXPECT_EQ(v.volumeName, expected);
  } else {
    EXPECT_EQ(v.volumeName, "\\\\?\\Volume{" + v.uuid + "}\\");
  }
  // Only a mount point has a volume name of its own.
  std::string name;
  EXPECT_FALSE(plat::volumeNameForMountPoint(v.mountPoint, name));
  EXPECT_EQ(name, v.volumeName);
  plat::SysError e = plat::volumeNameForMountPoint(dir.path(), name);
  if (v.mountPoint != dir.path()) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, plat::kErrorNotAReparsePoint);
  }
  e = plat::volumeDetails(dir.file("missing"), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.code, 2u);
}

// 2. The mount table: escapes, parents, options; lines that do not parse are left out.
TEST(PlatVolume, MountTableLines) {
  qvtest::TempDir dir;
  writeFile(dir.file("mountinfo"),
            "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
            "40 27 0:41 /sub /mnt/with\\040space rw,nosuid shared:5 - tmpfs tmp\\134fs rw,size=4k\n"
            "garbage line\n"
            "41 27 8:1 / /data ro - xfs /dev/sdb1 ro,usrquota\n");
  std::vector<plat::MountEntry> table;
  ASSERT_TRUE(plat::readMountTable(table, dir.file("mountinfo")));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].id, 40u);
  EXPECT_EQ(table[1].parentId, 27u);
  EXPECT_EQ(table[1].major, 0u);
  EXPECT_EQ(table[1].minor, 41u);
  EXPECT_EQ(table[1].root, "/sub");
  EXPECT_EQ(table[1].mountPoint, "/mnt/with space");
  EXPECT_EQ(table[1].source, "tmp\\fs");
  EXPECT_EQ(table[1].options, "rw,nosuid");
  EXPECT_EQ(table[2].superOptions, "ro,usrquota");
  EXPECT_TRUE(plat::volumeFeatureFlags(table[2], false, true) & plat::kFsVolumeQuotas);
  EXPECT_FALSE(plat::readMountTable(table, dir.file("missing")));
}

// 2b. One test tells a volume from a mount that is none, for the drive list and for the mounts
//     nested on a volume alike: a block device's file system (a loop device too) is a volume;
//     proc, sysfs, devtmpfs, devpts, tmpfs and cgroup mounts are not, nor a device the system
//     does not list. A bind mount of a volume is a volume (the scans count it once by its name).
TEST(PlatVolume, VolumesAreTheBlockDeviceMounts) {
  qvtest::TempDir dir;
  writeFile(dir.file("mountinfo"),
            "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
            "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
            "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
            "27 24 0:25 / /dev/pts rw,relatime - devpts devpts rw,mode=600\n"
            "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            "29 28 0:26 / /run rw,nosuid - tmpfs tmpfs rw,size=4k\n"
            "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
            "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
            "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
            "50 28 7:3 / /srv/vol rw,relatime - ext4 /dev/loop3 rw\n"
            "51 28 8:1 / /data rw,relatime - xfs /dev/sdb1 rw\n"
            "52 29 8:17 / /run/media/usb rw,relatime - vfat /dev/sdb2 rw\n"
            "53 28 254:0 /home /srv/bind rw,relatime - ext4 /dev/vda rw\n"
            "54 28 0:40 / /srv/chroot/proc rw,relatime - proc proc rw\n");
  const std::string sys = dir.file("block");
  ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
  for (const char* device : {"254:0", "7:3", "8:17"}) writeFile(sys + "/" + device, "");  // 8:1 is not listed
  std::vector<plat::MountEntry> table;
  ASSERT_TRUE(plat::readMountTable(table, dir.file("mountinfo")));
  ASSERT_EQ(table.size(), 14u);
  std::vector<std::string> volumes;
  for (const plat::MountEntry& m : table)
    if (plat::isVolumeMount(m, sys)) volumes.push_back(m.mountPoint);
  const std::vector<std::string> expected = {"/", "/srv/vol", "/run/media/usb", "/srv/bind"};
  EXPECT_EQ(volumes, expected);
  EXPECT_EQ(plat::localDriveRoots(dir.file("mountinfo"), sys), expected);
  // Below "/": its volumes only (the one on /run lies on a mount that is none).
  std::vector<std::string> nested;
  ASSERT_FALSE(plat::nestedMountPoints("/", nested, dir.file("mountinfo"), sys));
  EXPECT_EQ(nested, (std::vector<std::string>{"srv/vol/", "srv/bind/"}));
  // A mount that is none has no volumes below it either way.
  ASSERT_FALSE(plat::nestedMountPoints("/sys", nested, dir.file("mountinfo"), sys));
  EXPECT_TRUE(nested.empty());
}

TEST(PlatVolume, SerialsAndFeatureBits) {
  struct SerialCase {
    const char* uuid;
    bool ok;
    uint32_t serial;
    const char* text;
  };
  for (const SerialCase& c : {SerialCase{"ABCD-1234", true, 0xABCD1234, "ABCD1234"},
                              SerialCase{"0123456789ABCDEF", true, 0x89ABCDEF, "89ABCDEF"},
                              SerialCase{"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true, 0xd3cca427, "D3CCA427"},
                              SerialCase{"12", true, 0x12, "      12"}, SerialCase{"", false, 0, ""},
                              SerialCase{"--", false, 0, ""}}) {
    uint32_t serial = 0;
    EXPECT_EQ(plat::serialOfUuid(c.uuid, serial), c.ok) << c.uuid;
    if (!c.ok) continue;
    EXPECT_EQ(serial, c.serial) << c.uuid;
    EXPECT_EQ(plat::formatVolumeSerial(serial), c.text);
  }
  struct FlagCase {
    const char* type;
    const char* superOptions;
    bool acls, readOnly;
    uint32_t set, clear;
  };
  using namespace plat;
  for (const FlagCase& c : {
           FlagCase{"ext4", "rw", true, false,
                    kFsCaseSensitiveSearch | kFsCasePreservedNames | kFsUnicodeOnDisk | kFsPersistentAcls | kFsSparseFiles |
                        kFsReparsePoints | kFsEncryption | kFsNamedStreams,
                    kFsReadOnlyVolume | kFsFileCompression | kFsVolumeQuotas | kFsRemoteStorage | kFsObjectIds},
           FlagCase{"vfat", "rw", false, true, kFsCasePreservedNames | kFsReadOnlyVolume,
                    kFsCaseSensitiveSearch | kFsNamedStreams | kFsReparsePoints | kFsSparseFiles | kFsPersistentAcls},
           FlagCase{"btrfs", "rw,compress=zstd:3", true, false, kFsFileCompression | kFsVolumeIsCompressed, kFsEncryption},
           FlagCase{"squashfs", "ro", false, true, kFsVolumeIsCompressed | kFsReadOnlyVolume, kFsSparseFiles},
           FlagCase{"msdos", "rw", false, false, 0, kFsCasePreservedNames},
       }) {
    MountEntry m;
    m.fsType = c.type;
    m.superOptions = c.superOptions;
    const uint32_t flags = volumeFeatureFlags(m, c.acls, c.readOnly);
    EXPECT_EQ(flags & c.set, c.set) << c.type;
    EXPECT_EQ(flags & c.clear, 0u) << c.type;
  }
}

// 3. A bind mount shares the volume name of what it binds; a volume below a mount is nested, a
//    tmpfs there is a mount but no volume. Runs in a child with a private mount namespace, so
//    nothing is seen outside the test.
TEST(PlatVolume, BindMountSharesTheVolumeName) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root (a private mount namespace)";
  qvtest::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string report;
    auto finish = [&](int code) {
      (void)!::write(pipeFds[1], report.data(), report.size());
      ::_exit(code);
    };
    report = qvtest::privateMountNamespace();
    if (!report.empty()) finish(77);
    auto refused = [&](const char* what) {
      report = std::string("mounting ") + what + " failed: " + std::strerror(errno);
      finish(77);
    };
    if (::mount("qvtmp", a.c_str(), "tmpfs", 0, "size=1m") != 0) refused("a tmpfs");
    std::string sub = a + "/sub", inner = a + "/sub/inner";
    ::mkdir(sub.c_str(), 0700);
    ::mkdir(inner.c_str(), 0700);
    if (::mount(sub.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0) refused("a bind mount");
    if (::mount("qvtmp2", inner.c_str(), "tmpfs", 0, "size=1m") != 0) refused("a nested tmpfs");
    const std::string vol = a + "/vol";
    ::mkdir(vol.c_str(), 0700);
    report = qvtest::mountExt4Volume(dir.file("vol.img"), vol, 16);
    if (!report.empty()) finish(77);
    std::string na, nb, ninner;
    std::vector<std::string> nested;
    plat::VolumeDetails da;
    if (plat::volumeNameForMountPoint(a, na) || plat::volumeNameForMountPoint(b, nb) ||
        plat::volumeNameForMountPoint(inner, ninner) || plat::nestedMountPoints(a, nested) || plat::volumeDetails(b, da))
      finish(2);
    report = na + "\n" + nb + "\n" + ninner + "\n" + da.fsType + "\n" + da.volumeName + "\n";
    for (const std::string& n : nested) report += n + ";";
    finish(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  std::vector<std::string> lines;
  std::string line;
  for (char c : report) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], lines[1]);  // the bind mount shares its file system's name
  EXPECT_NE(lines[0], lines[2]);  // another tmpfs is another volume
  EXPECT_EQ(lines[3], "tmpfs");
  EXPECT_EQ(lines[4], lines[0]);
  EXPECT_EQ(lines[5], "vol/;");  // the ext4 volume; the tmpfs at sub/inner is none
}

}  // namespace
