// xpl/platform/plat_dirlist.cpp — openat + getdents64 listings.
#include "xpl/platform/plat_dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace plat {

namespace {
constexpr size_t kDirListBuffer = 65536;

struct DirListEntry {  // the kernel's linux_dirent64
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};
}  // namespace

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

SysError DirHandle::open(const std::string& path, bool followLink) {
  close();
  m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  return m_fd < 0 ? sysErrorFromErrno("FindFirstFile") : SysError{};
}

SysError DirHandle::openAt(const DirHandle& parent, const char* name, bool followLink) {
  close();
  m_fd = ::openat(parent.m_fd, name, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  return m_fd < 0 ? sysErrorFromErrno("FindFirstFile") : SysError{};
}

SysError DirHandle::openWithin(const DirHandle& parent, const char* name) {
  close();
  // One call where openat2 is known (Linux 5.6 on); else a statx first, as before it.
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, parent.m_fd, name, &how, sizeof how);
    if (fd >= 0) {
      m_fd = static_cast<int>(fd);
      return SysError{};
    }
    if (errno != ENOSYS) return sysErrorFromErrno("FindFirstFile");
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  struct statx stx;
  if (::statx(parent.m_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0 &&
      (stx.stx_attributes & stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    errno = EXDEV;
    return sysErrorFromErrno("FindFirstFile");
  }
  return openAt(parent, name);
}

SysError DirHandle::duplicate(const DirHandle& other) {
  close();
  m_fd = ::fcntl(other.m_fd, F_DUPFD_CLOEXEC, 0);
  return m_fd < 0 ? sysErrorFromErrno("DuplicateHandle") : SysError{};
}

void DirHandle::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

SysError RegularFile::open(const std::string& path) {
  close();
  m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) return sysErrorFromErrno("CreateFile");
  struct stat st;
  if (::fstat(m_fd, &st) != 0) {
    const SysError e = sysErrorFromErrno("GetFileInformationByHandle");
    close();
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    close();
    return SysError{"CreateFile", kErrorAccessDenied};
  }
  m_size = static_cast<uint64_t>(st.st_size);
  return SysError{};
}

SysError RegularFile::read(char* into, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(m_fd, into + done, n - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sysErrorFromErrno("ReadFile");
    }
    if (got == 0) return SysError{"ReadFile", kErrorHandleEof};  // shrank meanwhile
    done += static_cast<size_t>(got);
  }
  return SysError{};
}

void RegularFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_size = 0;
}

SysError listFolder(const DirHandle& dir, std::string& buffer,
                    void (*each)(void* context, const char* name, int isFolderHint), void* context) {
  if (buffer.size() < kDirListBuffer) buffer.resize(kDirListBuffer);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErrorFromErrno("FindNextFile");
    }
    if (n == 0) return SysError{};
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const DirListEntry*>(buffer.data() + at);
      at += e->reclen;
      const char* name = e->name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const int hint = e->type == DT_DIR ? 1 : (e->type == DT_UNKNOWN ? -1 : 0);
      each(context, name, hint);
    }
  }
}

}  // namespace plat
