// xpl/platform/plat_file.cpp — files opened by a C runtime mode; stream siblings without links.
#include "xpl/platform/plat_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace plat {

namespace {

// open(2) takes the process's umask out of this, so with a umask of 022 a new file gets 0644.
constexpr mode_t kNewFileMode = 0666;  // before the umask, as the C runtime creates files

struct ParsedMode {
  int flags = 0;
  const char* stdioMode = nullptr;  // the fdopen mode of the same meaning
  bool replaces = false;            // 'w': the content is replaced
};

// Everything after the first letter may come in any order, so "rb+" and "r+b" both give O_RDWR and
// "r+". One unknown letter refuses the whole mode, and `out` is not touched until the suffix has
// passed.
bool parseMode(const char* mode, ParsedMode& out) {
  if (mode == nullptr || mode[0] == 0) return false;
  bool plus = false;
  for (const char* p = mode + 1; *p != 0; ++p) {
    if (*p == '+') plus = true;
    else if (*p != 'b' && *p != 't') return false;
  }
  switch (mode[0]) {
    case 'r':
      out.flags = plus ? O_RDWR : O_RDONLY;
      out.stdioMode = plus ? "r+" : "r";
      break;
    case 'w':
      out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      out.stdioMode = plus ? "w+" : "w";
      out.replaces = true;
      break;
    case 'a':
      out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      out.stdioMode = plus ? "a+" : "a";
      break;
    default:
      return false;
  }
  // Keeps the descriptor from being inherited by a program this process starts with exec.
  out.flags |= O_CLOEXEC;
  return true;
}

// The temporary name stays in the folder of `path`, because rename(2) cannot move a file to
// another file system. It adds 17 bytes, ".~tmp" and twelve hex digits, and these count towards
// the folder entry's name limit.
std::string tempSiblingName(const std::string& path) {
  unsigned char raw[6] = {};
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Uniqueness matters more than randomness here: O_EXCL catches a clash.
    const auto now = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&raw)) ^ static_cast<uint64_t>(getpid());
    std::memcpy(raw, &now, sizeof raw);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = path + ".~tmp";
  for (unsigned char c : raw) {
    // The high half goes first: the byte 0xA7 becomes "a7".
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: may not use buf
  return text != nullptr ? text : "Unknown error";
}

bool isStreamPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The search starts after the last slash, so a colon in a folder name does not count: "a:b/c" is
  // no stream. Neither are ":s" and "x:", where the base or the stream name is empty.
  const size_t colon = path.find(':', start);
  return colon != std::string::npos && colon > start && colon + 1 < path.size();
}

namespace {
void platFillIdentity(const struct stat& st, FileIdentity& out) {
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  // The seconds are widened to 64 bits before the multiplication, so it is not done in a narrower
  // time_t.
  out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

int fileIdentityOf(const std::string& path, FileIdentity& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  platFillIdentity(st, out);
  return 0;
}

int resolvedPath(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result itself, hence the free below once it is
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  out = resolved;
  std::free(resolved);
  return 0;
}

File::~File() {
  if (m_file != nullptr) close();
}

// The member initialisers have made this object empty by now, so the assignment finds nothing to
// close.
File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (m_file != nullptr) close();
    // Nulling the source leaves one object to close the FILE.
    m_file = std::exchange(other.m_file, nullptr);
    m_owned = std::exchange(other.m_owned, false);
    m_tempPath = std::move(other.m_tempPath);
    m_finalPath = std::move(other.m_finalPath);
    // A moved-from string has no guaranteed content. A leftover path here would make a later
    // close() of `other` rename or unlink a file that is not its own.
    other.m_tempPath.clear();
    other.m_finalPath.clear();
  }
  return *this;
}

void File::reset() {
  m_file = nullptr;
  m_owned = false;
  m_tempPath.clear();
  m_finalPath.clear();
}

// The members are set only at the very end, so any failure leaves the object closed, whatever it
// held before.
int File::open(const std::string& path, const char* mode) {
  if (m_file != nullptr) close();
  ParsedMode parsed;
  if (!parseMode(mode, parsed)) return EINVAL;
  const bool stream = isStreamPath(path);
  int flags = parsed.flags;
  std::string openPath = path;
  if (stream) {
    flags |= O_NOFOLLOW;
    if (parsed.replaces) {
      // The stream itself must not be a link either: a replacing rename would otherwise only
      // replace the link, but a link there means someone else planted it.
      struct stat st;
      // For 'w' the descriptor is opened on the temporary name, so O_NOFOLLOW checks that name and
      // not `path`; the stream needs this check of its own.
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
      openPath = tempSiblingName(path);
      // With O_CREAT this fails with EEXIST if the temporary name is taken, even by a link,
      // instead of truncating what is there.
      flags |= O_EXCL;
    }
  }
  const int fd = ::open(openPath.c_str(), flags, kNewFileMode);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Linux lets a folder open for reading; the C runtime refuses it, and so do we.
    ::close(fd);
    return EISDIR;
  }
  if (stream) {
    // O_NOFOLLOW refuses a link; a FIFO or device planted at the path is refused as well.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      // Only a temporary file made by this call is removed; when the names are equal the file
      // belongs to the caller.
      if (openPath != path) ::unlink(openPath.c_str());
      return err;
    }
  }
  std::FILE* file = ::fdopen(fd, parsed.stdioMode);
  if (file == nullptr) {
    // Saved first, since close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    if (openPath != path) ::unlink(openPath.c_str());
    return err;
  }
  m_file = file;
  m_owned = true;
  // A non-empty m_tempPath is what tells close() to rename and discard() to unlink.
  if (openPath != path) {
    m_tempPath = openPath;
    m_finalPath = path;
  }
  return 0;
}

void File::adopt(std::FILE* file) {
  if (m_file != nullptr) close();
  m_file = file;
  m_owned = false;
}

int File::read(void* buffer, size_t size, size_t* count) {
  *count = std::fread(buffer, 1, size, m_file);
  // A short count alone may just be the end of the file; the error indicator tells the two apart.
  if (*count < size && std::ferror(m_file)) return errno != 0 ? errno : EIO;
  return 0;
}

int File::readAt(int64_t offset, void* buffer, size_t size, size_t* count) {
  *count = 0;
  if (offset < 0) return EINVAL;
  const int fd = ::fileno(m_file);
  auto* out = static_cast<char*>(buffer);
  while (*count < size) {
    // pread may return less than asked, so each round continues behind the bytes already read:
    // after 60 of 100 bytes it asks for 40 at offset + 60.
    const ssize_t got = ::pread(fd, out + *count, size - *count, static_cast<off_t>(offset) + static_cast<off_t>(*count));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    *count += static_cast<size_t>(got);
  }
  return 0;
}

int File::write(const void* bytes, size_t count) {
  if (count == 0) return 0;
  // Cleared so that a failed fwrite that sets no errno is reported as EIO and not as some older
  // error.
  errno = 0;
  const size_t written = std::fwrite(bytes, 1, count, m_file);
  if (written != count) return errno != 0 ? errno : EIO;
  return 0;
}

int File::seek(int64_t offset, int origin) {
  // Any origin other than 1 or 2 counts from the start.
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  if (::fseeko(m_file, static_cast<off_t>(offset), whence) != 0) return errno;
  return 0;
}

int64_t File::tell(int* err) {
  const off_t pos = ::ftello(m_file);
  if (pos < 0) *err = errno;
  return static_cast<int64_t>(pos);
}

int File::flush() { return std::fflush(m_file) == 0 ? 0 : errno; }

bool File::atEof() const { return std::feof(m_file) != 0; }
bool File::hasError() const { return std::ferror(m_file) != 0; }

int File::descriptor() const { return m_file == nullptr ? -1 : ::fileno(m_file); }

void File::discard() {
  if (m_file == nullptr) return;
  if (m_owned) {
    std::fclose(m_file);
    if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
  }
  reset();
}

int File::tryLockExclusive() {
  if (m_file == nullptr) return EBADF;
  if (::flock(::fileno(m_file), LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
}

int File::unlockFile() {
  if (m_file == nullptr) return EBADF;
  return ::flock(::fileno(m_file), LOCK_UN) == 0 ? 0 : errno;
}

int File::identity(FileIdentity& out) const {
  if (m_file == nullptr) return EBADF;
  struct stat st;
  // Bytes still in the stdio buffer are not in this size; flush() first when it must include them.
  if (::fstat(::fileno(m_file), &st) != 0) return errno;
  platFillIdentity(st, out);
  return 0;
}

int File::close() {
  if (m_file == nullptr) return 0;
  if (!m_owned) {
    reset();
    return 0;
  }
  // fclose writes out the buffered bytes, so a full disk may show up only here. The rename must
  // come after it and only on success; otherwise an incomplete file would replace the stream.
  int err = std::fclose(m_file) == 0 ? 0 : errno;
  if (!m_tempPath.empty()) {
    if (err == 0 && ::rename(m_tempPath.c_str(), m_finalPath.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(m_tempPath.c_str());
  }
  // The FILE is gone even when fclose failed, so the object is emptied either way and a second
  // close() returns 0.
  reset();
  return err;
}

}  // namespace plat
