// xpl/platform/plat_desktop.h — the workstation utilities of the remote scanner: sentinel files,
// named mutexes, the shell's open and erase, starting a command line, the file system and free
// space of a root, the universal name of a path.
//
// Windows mapping:
// - A sentinel file (CreateFile, no sharing, delete on close) → open + flock(LOCK_EX|LOCK_NB).
//   The lock is advisory: it excludes other sentinel holders, not every program. After the lock
//   the path must still name the locked inode (else another holder removed it in between and we
//   try again); on release the file is unlinked while still locked, when it is still ours.
// - A named mutex (CreateMutex) → a lock file "tfrscan-mutex-<name>" in $XDG_RUNTIME_DIR (else
//   /tmp), locked with flock. "%" and "/" of the name and a leading "." are %-escaped, so a name
//   never leaves the folder.
// - ShellExecute "open" → `xdg-open target`; WinExec → the command line split by the
//   CommandLineToArgvW rules and spawned, never through a shell. Both are reaped in the
//   background.
// - SHFileOperation delete with allow-undo → the FreeDesktop trash: the home trash
//   ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) for files on its file system, else
//   "$topdir/.Trash-$uid"; an "info/NAME.trashinfo" (Path %-encoded, DeletionDate) is written
//   exclusively before the rename into "files/NAME".
// - GetVolumeInformation's file system name → the type of the mount that is the longest prefix
//   of the resolved path in mountinfo (path injectable); GetDiskFreeSpaceEx's total free bytes →
//   statvfs f_bfree * f_frsize.
// - WNetGetUniversalName → a path on a cifs/smb3 mount becomes "\\server\share\rest"; other
//   paths answer ERROR_NOT_CONNECTED (2250).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

//! A held sentinel file; released (unlinked, closed) by its destructor.
class SentinelFile {
 public:
  SentinelFile() = default;
  ~SentinelFile();
  SentinelFile(const SentinelFile&) = delete;
  SentinelFile& operator=(const SentinelFile&) = delete;
  //! Takes `path` (created when missing); false when another holder has it or it cannot be
  //! opened. A held file is released first.
  bool open(const std::string& path);
  void release();
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  std::string m_path;
  uint64_t m_dev = 0, m_ino = 0;
};

//! The lock file of mutex `name`; "" for a name whose file name would be longer than 255 bytes.
std::string mutexFilePath(const std::string& name);
//! 1 when nobody holds the mutex `name` (it is taken and let go at once), 0 when someone does,
//! -1 when its file cannot be made (errno set).
int probeMutex(const std::string& name);

//! Starts `argv` detached (reaped in the background); 0 or the errno of the start.
int startDetached(const std::vector<std::string>& argv);

//! Moves `path` to the FreeDesktop trash; 0 or the errno.
int moveToTrash(const std::string& path);
//! The home trash folder.
std::string homeTrashFolder();

//! The type of the mount holding `path` ("ext4", "cifs", ...); false when it does not resolve.
bool fileSystemType(const std::string& path, std::string& fsType, const std::string& mountinfo = "/proc/self/mountinfo");
//! Free bytes of the volume (f_bfree * f_frsize); -1 on failure.
int64_t freeBytes(const std::string& path);

//! The UNC name of `path` on an SMB mount; 0, 2250 for a path on no SMB mount, 234 when the
//! name would not fit `maxBytes`, or the Windows code of a failure.
uint32_t universalName(const std::string& path, std::string& out, size_t maxBytes,
                       const std::string& mountinfo = "/proc/self/mountinfo");


}  // namespace plat
