// xpl/platform/plat_dirlist.h — folder listings by directory fd, for walks over large trees:
// each folder is opened from its parent's fd (no path resolution per level) and read by
// getdents64 into a caller's buffer reused for every folder.
#pragma once
#include <cstddef>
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

  //! Opens the folder `path` ("FindFirstFile" with the errno's code on failure).
  SysError open(const std::string& path);
  //! Opens the folder `name` of the folder `parent`, not following a link.
  SysError openAt(const DirHandle& parent, const char* name);
  void close();
  bool isOpen() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

//! Calls `each(context, name, isFolderHint)` for every entry of `dir` but "." and "..", in
//! listing order. `buffer` holds the raw listing and is reused (it grows once to 64 KiB).
//! `isFolderHint` is the listing's own type: 1 folder, 0 not, -1 unknown (ask statx).
SysError listFolder(const DirHandle& dir, std::string& buffer,
                    void (*each)(void* context, const char* name, int isFolderHint), void* context);

}  // namespace plat
