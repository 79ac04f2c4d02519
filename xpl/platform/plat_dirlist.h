// xpl/platform/plat_dirlist.h — folder listings by directory fd, for walks over large trees:
// each folder is opened from its parent's fd (no path resolution per level) and read by
// getdents64 into a caller's buffer reused for every folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/platform/plat_syserror.h"

namespace plat {

//! An open folder; closed by its destructor.
class DirHandle {
 public:
  DirHandle() = default;
  ~DirHandle() { close(); }
  DirHandle(DirHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  //! Opens the folder `path` ("FindFirstFile" with the errno's code on failure); with
  //! `followLink` false a link at `path` is refused.
  SysError open(const std::string& path, bool followLink = true);
  //! Opens the folder `name` of the folder `parent`, not following a link unless `followLink`
  //! (a folder link a walk was told to enter).
  SysError openAt(const DirHandle& parent, const char* name, bool followLink = false);
  //! openAt (no link followed) that does not cross into another mount: the root of one (a mount
  //! point, a bind mount) is not opened ("FindFirstFile" with EXDEV's code).
  SysError openWithin(const DirHandle& parent, const char* name);
  //! Another handle of the folder `other` holds (open until either is closed; one listing
  //! position between them).
  SysError duplicate(const DirHandle& other);
  void close();
  bool isOpen() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

//! A regular file open for reading whole, by a walk that must not hang on what it meets: a link,
//! a fifo, a device or a folder at the path is refused (the open never blocks). Closed by its
//! destructor.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile() { close(); }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  //! Opens `path` ("CreateFile" with the errno's code; a non-regular file gives
  //! ERROR_ACCESS_DENIED) and takes its size.
  SysError open(const std::string& path);
  //! Bytes the file held at its opening.
  uint64_t size() const { return m_size; }
  //! Reads exactly `n` bytes from the start into `into` ("ReadFile" on a failure or a file that
  //! shrank meanwhile).
  SysError read(char* into, size_t n);
  void close();

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

//! Calls `each(context, name, isFolderHint)` for every entry of `dir` but "." and "..", in
//! listing order. `buffer` holds the raw listing and is reused (it grows once to 64 KiB).
//! `isFolderHint` is the listing's own type: 1 folder, 0 not, -1 unknown (ask statx).
SysError listFolder(const DirHandle& dir, std::string& buffer,
                    void (*each)(void* context, const char* name, int isFolderHint), void* context);

}  // namespace plat
