// xpl/platform/plat_file.h — files opened by a C runtime mode, as the file streams expect.
//
// Windows mapping: _wfsopen(name, mode, _SH_DENYNO) → open(2) with flags from the mode, then a
// stdio FILE over the descriptor (other processes may read and write meanwhile, as in shared
// mode). The mode letters are the C runtime's: r, w, a, each with an optional '+', and 'b'/'t'
// (ignored: Linux has no text mode).
//
// Alternate data streams: a name whose last component holds ':' after a non-empty base ("x.fsi:~US")
// is the stream sibling of platform design. Such names open with O_NOFOLLOW, so a symbolic link
// planted at the stream's path is refused (ELOOP), and a mode that replaces content ('w') writes a
// temporary sibling that close() renames over the stream: a reader never sees a half-written
// stream and a crash leaves the old one in place.
//
// Errors are errno values (the C runtime's numbers, which match Windows' CRT for the common ones).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

//! The C library's message for errno `err` ("Success" for 0).
std::string errnoText(int err);

//! True when the last component of `path` names a stream ("F:S" with F and S non-empty).
bool isStreamPath(const std::string& path);

//! What tells one file from a file that replaced it under the same name.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  //!< mtime in nanoseconds since 1970
};

//! stat(2) of `path` (links followed); 0 or the errno.
int fileIdentityOf(const std::string& path, FileIdentity& out);

//! realpath(3) of `path`; 0 or the errno (the file must exist).
int resolvedPath(const std::string& path, std::string& out);

//! The longest name one folder entry may have (NAME_MAX).
inline constexpr size_t kMaxNameBytes = 255;

//! A file open for stdio-style reading and writing. Move-only; the destructor closes (and, for a
//! pending replacing write, discards the temporary file).
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  //! Opens `path` with C runtime `mode`; 0 on success, else the errno (EINVAL for a bad mode).
  int open(const std::string& path, const char* mode);
  //! Adopts an already open stdio file without owning it (close only forgets it).
  void adopt(std::FILE* file);
  bool isOpen() const { return m_file != nullptr; }
  bool owns() const { return m_owned; }

  //! Reads up to `size` bytes into *count; 0, or the errno of a read error.
  int read(void* buffer, size_t size, size_t* count);
  //! Reads up to `size` bytes at `offset` into *count (fewer only at the end of the file) with
  //! positioned reads of the descriptor: the stdio position and buffer are neither used nor
  //! moved, so a file read this way is read this way only. 0, or the errno of a read error.
  int readAt(int64_t offset, void* buffer, size_t size, size_t* count);
  //! Writes all bytes; 0, or the errno (ENOSPC, EIO, ...).
  int write(const void* bytes, size_t count);
  //! fseek; origin 0 start, 1 current, 2 end. 0 or errno.
  int seek(int64_t offset, int origin);
  //! The position, or -1 with *err set.
  int64_t tell(int* err);
  int flush();
  //! End-of-file and error indicators of the stdio file.
  bool atEof() const;
  bool hasError() const;
  //! Closes; for a replacing stream write, renames the temporary file over the stream. 0 or errno.
  int close();
  //! Closes without committing: a replacing stream write's temporary file is removed and the
  //! stream keeps its old content. Other files just close.
  void discard();
  //! flock(LOCK_EX | LOCK_NB) on the open file: 0 when taken, EWOULDBLOCK while another open
  //! file description holds it (another process, or another open in this one), else the errno.
  //! The lock goes with close.
  int tryLockExclusive();
  //! Releases a lock taken by tryLockExclusive; 0 or the errno.
  int unlockFile();
  //! fstat(2) of the open file; 0 or the errno.
  int identity(FileIdentity& out) const;
  //! The descriptor (for sendfile), or -1.
  int descriptor() const;
  //! The stdio file (borrowed), or null.
  std::FILE* stdioFile() const { return m_file; }

 private:
  void reset();

  std::FILE* m_file = nullptr;
  bool m_owned = false;
  std::string m_tempPath;   //!< temporary sibling of a replacing stream write, "" otherwise
  std::string m_finalPath;  //!< the stream the temporary file replaces at close
};

}  // namespace plat
