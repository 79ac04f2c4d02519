// xpl/platform/plat_fs.cpp — listings, folders, renames, copies, deletes, times, streams,
// volumes and GUIDs on Linux (see plat_fs.h for the Windows mapping).
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_findrecord.h"

namespace plat {

// Reads errno at the moment of the call, so it must directly follow the failed system call. Where
// another call runs in between, callers save errno first and use the two-argument form.
SysError sysErrorFromErrno(const char* api) { return sysErrorFromErrno(api, errno); }

SysError sysErrorFromErrno(const char* api, int err) {
  SysError e;
  e.api = api;
  e.code = winErrorFromErrno(err);
  if (e.code == 0) e.code = kErrorInvalidParameter;  // a failure always carries a code
  return e;
}

namespace {

constexpr uint32_t kErrorDirectory = 267;  // ERROR_DIRECTORY: not a folder where one is needed
constexpr size_t kDentsBufferBytes = 32 * 1024;
constexpr int64_t kNsPerSecond = 1000000000;
// Seconds from 1601-01-01 (the start of Windows file times) to 1970-01-01.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

//! Owns one file descriptor.
class Fd {
 public:
  // A negative descriptor means empty, so the result of a failed open can be wrapped directly and
  // then tested with get().
  explicit Fd(int fd = -1) : m_fd(fd) {}
  // A `return errno` in a function that holds an Fd takes its value before this destructor runs,
  // so the close here cannot change the error returned.
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Leaves `other` at -1, so the descriptor has one owner and is closed once.
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  int get() const { return m_fd; }
  // Gives up ownership without closing. copyOneFile needs this to call close itself and see its
  // result.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The nanoseconds count forward from tv_sec also before 1970: half a second before the epoch is
// tv_sec -1 and tv_nsec 500000000, which gives -500000000.
int64_t nsOf(const struct statx_timestamp& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// One UTF-8 code point at `pos`; an invalid byte stands for itself (U+DC80..U+DCFF) so that it
// matches only the same byte.
uint32_t decodeCodePoint(std::string_view s, size_t pos, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  size_t need = 0;
  uint32_t cp = 0;
  // The lead byte tells how many continuation bytes follow and holds the top bits of the code
  // point. For C3 A9, need is 1 and cp starts as 0x03; the loop below then makes (0x03 << 6) |
  // 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    len = 1;
    // A stray continuation byte or a byte from 0xF8 up. The result lies in the surrogate range,
    // which the check at the end refuses for decoded sequences, so it cannot equal a real
    // character.
    return 0xDC00 + b0;
  }
  // pos + need is the index of the last byte of the sequence. A sequence cut off by the end of the
  // name consumes one byte, and the caller resumes at the next.
  if (pos + need >= s.size()) {
    len = 1;
    return 0xDC00 + b0;
  }
  for (size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xDC00 + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMinOfLength[4] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values above Unicode's range and encoded surrogates. C0 AF, for
  // instance, would decode to 0x2F, a second spelling of '/'; it is below the minimum 0x80 for one
  // continuation byte, so C0 stands for itself.
  if (cp < kMinOfLength[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    len = 1;
    return 0xDC00 + b0;
  }
  len = need + 1;
  return cp;
}

locale_t utf8Locale() {
  // Created once, at the first call, and kept for the life of the process. Naming the locale keeps
  // case folding independent of the user's settings. It is null when the system lacks C.UTF-8;
  // foldCase then folds ASCII letters alone.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

uint32_t foldCase(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp >= 0xDC80 && cp <= 0xDCFF) return cp;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  // Maps one code point to one code point, so matches that need a change of length, such as "ß"
  // with "SS", are not made.
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// Calls visit(name, d_type) for every raw entry of the open folder; false from visit stops.
// Returns 0 or the errno of a failed read.
template <typename Visit>
int forEachRawEntry(int dirFd, Visit&& visit) {
  // The records are read in place through a dirent64 pointer, hence the alignment. The buffer is
  // reused by the next read, so the name passed to visit is valid during that call alone. Reading
  // starts at the descriptor's current position.
  alignas(8) char buffer[kDentsBufferBytes];
  for (;;) {
    ssize_t got = ::getdents64(dirFd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    // Records vary in length; d_reclen leads to the next one. It is added before the checks so
    // that `continue` also moves on.
    for (ssize_t offset = 0; offset < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + offset);
      offset += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // A stop asked for by visit returns 0 just like the end of the folder; a caller that must
      // tell them apart has to remember it itself.
      if (!visit(name, d->d_type)) return 0;
    }
  }
}

// True when `name` is the stream sibling "F:S" of a file F present in the folder.
bool isStreamSibling(int dirFd, std::string_view name) {
  // Splits at the last colon, so "a:b:c" is looked up as a stream of "a:b". A name with nothing
  // before or after that colon is an ordinary entry.
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return false;
  std::string base(name.substr(0, colon));
  struct stat st;
  // A colon alone does not make a stream: "12:30.txt" stays an ordinary file unless a non-folder
  // named "12" exists beside it. A link counts as the base by itself, whatever it points to.
  return ::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

void fillEntry(const struct statx& stx, std::string_view name, DirEntry& e) {
  e.name = name;
  e.mode = stx.stx_mode;
  e.size = stx.stx_size;
  e.isSymlink = S_ISLNK(stx.stx_mode);
  e.times.modifiedNs = nsOf(stx.stx_mtime);
  e.times.accessedNs = nsOf(stx.stx_atime);
  // stx_mask says which fields were really filled; a file system without birth times leaves the
  // bit clear, and the earlier of the modify and change times takes its place.
  if (stx.stx_mask & STATX_BTIME) {
    e.times.createdNs = nsOf(stx.stx_btime);
    e.times.hasBirthTime = true;
  } else {
    e.times.createdNs = std::min(nsOf(stx.stx_mtime), nsOf(stx.stx_ctime));
    e.times.hasBirthTime = false;
  }
  uint32_t attrs = 0;
  if (S_ISDIR(stx.stx_mode)) attrs |= kAttrDirectory;
  else attrs |= kAttrArchive;
  // Read-only means no write bit for owner, group or others: mode 0444 gives it, 0644 does not,
  // whoever is asking. Links are left out because their own mode says nothing about access.
  if (!e.isSymlink && (stx.stx_mode & 0222) == 0) attrs |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.') attrs |= kAttrHidden;
  if (e.isSymlink) attrs |= kAttrReparsePoint;
  // The mask tells whether the kernel reports this attribute at all; without it, a clear bit would
  // carry no information.
  e.isMountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (e.isMountRoot) attrs |= kAttrReparsePoint;
  if (stx.stx_attributes & STATX_ATTR_COMPRESSED) attrs |= kAttrCompressed;
  if (stx.stx_attributes & STATX_ATTR_ENCRYPTED) attrs |= kAttrEncrypted;
  // stx_blocks counts units of 512 bytes, whatever the block size of the file system. A file of
  // 1048576 bytes with 8 blocks has 4096 allocated and is marked sparse.
  if (S_ISREG(stx.stx_mode) && stx.stx_blocks * 512 < stx.stx_size) attrs |= kAttrSparse;
  e.attributes = attrs;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Stats `name` relative to `dirFd` (the entry itself); a link to a folder counts as a folder.
bool statEntry(int dirFd, const char* name, std::string_view shownName, DirEntry& e, int& err) {
  struct statx stx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) {
    err = errno;
    return false;
  }
  fillEntry(stx, shownName, e);
  if (e.isSymlink) {
    struct statx target;
    // Flag 0 follows the link. When it dangles or loops the call fails, and the entry remains a
    // plain link with the archive bit. For a folder link the attributes change, while mode, size
    // and times stay those of the link itself.
    if (::statx(dirFd, name, 0, STATX_TYPE, &target) == 0 && S_ISDIR(target.stx_mode))
      e.attributes = (e.attributes & ~kAttrArchive) | kAttrDirectory;
  }
  return true;
}

// Windows tells a missing file (2) from a missing folder above it (3); ENOENT covers both.
SysError notFoundAware(const char* api, const std::string& path, int err) {
  // For "/a/b/c.txt" the parent "/a/b" is tested: if it cannot be stat'ed the answer is path not
  // found, else the usual code for ENOENT. Without a slash, or with the root as parent, there is
  // no parent worth testing. Other errors pass through unchanged.
  if (err == ENOENT) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      if (::stat(path.substr(0, slash).c_str(), &st) != 0) return SysError{api, kErrorPathNotFound};
    }
  }
  return sysErrorFromErrno(api, err);
}

// Splits at the last slash: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", "a" gives "." and
// "a". A trailing slash leaves `base` empty, which listStreams takes as having no streams.
std::string parentOf(const std::string& path, std::string& base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    base = path;
    return ".";
  }
  base = path.substr(slash + 1);
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the data of open `in` to open `out`; 0 or an errno.
int copyData(int in, int out) {
  bool useRange = true;
  std::vector<char> buffer;
  for (;;) {
    if (useRange) {
      // The null offsets make the call use and advance both file positions. That lets the read and
      // write loop below take over mid-file, exactly where the range copy stopped.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // These errors mean that this pair of files or this kernel cannot do a range copy, so plain
      // reads take over. Others, such as a full disk, end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      useRange = false;
      buffer.resize(256 * 1024);
    }
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered; the rest is offered again before the next read
    // overwrites the buffer.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// The temporary name lies in the target's own folder, so the final rename stays within one file
// system. Six random bytes make twelve hex digits; with ".~qv" the name grows by 16 bytes.
std::string copyTempName(const std::string& target) {
  uint8_t g[16];
  newGuidBytes(g);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".~qv%02x%02x%02x%02x%02x%02x", g[0], g[1], g[2], g[3], g[4], g[5]);
  return target + suffix;
}

// Copies one file's data, mode and times to `to` (replacing it) through a temporary sibling;
// 0 or an errno.
int copyOneFile(const std::string& from, const std::string& to, bool noReplace) {
  // Opening follows a link, so copying a link copies the data of the file it points to.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EACCES;  // CopyFile refuses a folder with access denied
  std::string temp = copyTempName(to);
  // O_EXCL makes sure the temporary file is new, and mode 0600 keeps others from reading the data
  // before the source's mode is set. A failure here returns at once, without the unlink at the
  // end, because nothing was created.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return errno;
  int err = copyData(in.get(), out.get());
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0) {
    // The times are set after the data, since each write would move the modify time again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) err = errno;
  }
  // Closed by hand because some file systems report a failed write no earlier than at close. It
  // comes before the rename so that such a failure leaves the target as it was; release() keeps
  // the destructor from closing a second time.
  if (err == 0 && ::close(out.release()) != 0) err = errno;
  if (err == 0) {
    if (noReplace) {
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        struct stat existing;
        // Without RENAME_NOREPLACE on the target's file system: check, then rename.
        if (err == EINVAL) err = ::lstat(to.c_str(), &existing) == 0 ? EEXIST
                                 : ::rename(temp.c_str(), to.c_str()) == 0 ? 0 : errno;
      }
    } else if (::rename(temp.c_str(), to.c_str()) != 0) {
      err = errno;
    }
  }
  // Reached only once the temporary file exists, so whatever step failed, none is left behind
  // under its odd name, and the original error is still returned.
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths, wildcards and times
// ---------------------------------------------------------------------------------------------

std::string joinPath(const std::vector<std::string>& parts, long count) {
  // A negative count takes all parts, and one larger than the list is cut to its size.
  size_t n = count < 0 ? parts.size() : std::min(parts.size(), static_cast<size_t>(count));
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string_view part = parts[i];
    if (i > 0) {
      out += '/';
      // Drops one slash on either side of a joint, so {"/", "a/", "/b"} becomes "/a/b". Further
      // slashes in a part are kept.
      if (!part.empty() && part.front() == '/') part.remove_prefix(1);
    }
    if (!part.empty() && part.back() == '/') part.remove_suffix(1);
    out += part;
  }
  // The root alone loses its only separator above; it stays the root.
  if (out.empty() && n > 0 && !parts[0].empty() && parts[0][0] == '/') out = "/";
  return out;
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  // starP is the pattern position after the last '*' met, and starN the place in the name up to
  // which that star currently reaches.
  size_t p = 0, n = 0, starP = kNone, starN = 0;
  // Greedy match with one backtrack point: linear in practice, never exponential.
  while (n < name.size()) {
    if (p < pattern.size()) {
      size_t pLen, nLen;
      uint32_t pc = decodeCodePoint(pattern, p, pLen);
      if (pc == '*') {
        starP = p + pLen;
        starN = n;
        // A star first matches nothing; it grows below when the rest fails to match.
        p += pLen;
        continue;
      }
      uint32_t nc = decodeCodePoint(name, n, nLen);
      // '?' takes one whole code point, or one invalid byte, not one byte of a longer character.
      if (pc == '?' || foldCase(pc) == foldCase(nc)) {
        p += pLen;
        n += nLen;
        continue;
      }
    }
    if (starP == kNone) return false;
    size_t len;
    decodeCodePoint(name, starN, len);
    // Lets the star take one more code point and retries from there. With "*.txt" and "a.b.txt"
    // the star grows to "a", "a." and "a.b", after which ".txt" matches to the end.
    starN += len;
    n = starN;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // What is left of the pattern after its trailing stars must be empty. So an empty pattern
  // matches just an empty name, and "*.*" needs a dot in the name.
  return p == pattern.size();
}

void splitPattern(std::string_view path, std::string& folder, std::string& pattern) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    folder = ".";
    pattern = std::string(path);
    return;
  }
  folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  pattern = std::string(path.substr(slash + 1));
}

void localTimeTuple(int64_t ns, int out[6]) {
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ns belongs
  // to second -1, not to second 0.
  localTimeTupleFromSeconds(ns / kNsPerSecond - ((ns % kNsPerSecond) < 0 ? 1 : 0), out);
}

void localTimeTupleFromSeconds(int64_t seconds, int out[6]) {
  // Six zeros are the answer for a time that cannot be converted; the early returns below rely on
  // this.
  for (int i = 0; i < 6; ++i) out[i] = 0;
  if (seconds < -kSecondsFrom1601To1970) return;  // before the Windows epoch: not convertible
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return;
  long year = static_cast<long>(tm.tm_year) + 1900;
  out[0] = static_cast<int>(std::min(year, 9999L));
  out[1] = tm.tm_mon + 1;
  out[2] = tm.tm_mday;
  out[3] = tm.tm_hour;
  out[4] = tm.tm_min;
  out[5] = tm.tm_sec;
}

namespace {
constexpr int64_t kDayCacheLast = 253402300799LL;  // 9999-12-31 23:59:59 UTC
}  // namespace

void LocalTimeCache::tuple(int64_t seconds, int out[6]) {
  if (seconds < -kSecondsFrom1601To1970) {
    localTimeTupleFromSeconds(seconds, out);
    return;
  }
  // The offset of the whole UTC day first: file times spread over years meet a new hour at
  // nearly every time, and two localtime_r per hour cost more than the file's statx.
  if (seconds > kDayCacheLast) {  // beyond the years a record holds: hour by hour, as before
    // Where the offset changes within the hour, no single value fits, and the full conversion is
    // done instead.
    const int32_t offset = hourOffset(seconds);
    if (offset == kMixedHour) localTimeTupleFromSeconds(seconds, out);
    else civil(seconds, offset, out);
    return;
  }
  // Rounds down also before 1970: second -1 and second -86400 are both in day -1, second -86401 is
  // in day -2.
  const int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int32_t offset = m_days->offset(day);
  // A day on which the offset changes, such as a switch to summer time, is resolved by hour; an
  // hour that contains the change goes to localtime_r below.
  if (offset == LocalTimeDays::kMixed) offset = hourOffset(seconds);
  if (offset == kMixedHour) {
    localTimeTupleFromSeconds(seconds, out);
    return;
  }
  civil(seconds, offset, out);
}

int32_t LocalTimeDays::offset(int64_t day) {
  constexpr uint64_t kDayBias = uint64_t{1} << 21, kOffsetBias = uint64_t{1} << 19, kOffsetMask = (uint64_t{1} << 20) - 1;
  constexpr uint64_t kMixedField = kOffsetMask;
  // The bias keeps the key positive. The earliest day that tuple asks for, 1601-01-01, is day
  // -134774 and gets key 1962378, so a filled slot cannot be 0, the mark of an empty one.
  const uint64_t key = static_cast<uint64_t>(day + static_cast<int64_t>(kDayBias));
  // Days whose keys leave the same remainder share a slot, and the newer one overwrites the older.
  // Day and offset travel in one atomic word, so a reader cannot pair one day with another's
  // offset, even with relaxed ordering.
  std::atomic<uint64_t>& slot = m_slots[key % kSlots];
  uint64_t word = slot.load(std::memory_order_relaxed);
  if (word == 0 || (word >> 20) != key) {
    // Another thread may do the same meanwhile: both store the same word.
    struct tm tm;
    bool same = true;
    long offset = 0;
    // Samples the day at 0:00 UTC, at three-hour steps up to 21:00, and at its last second. One
    // differing or failing sample marks the whole day as mixed.
    for (int k = 0; k <= 8 && same; ++k) {
      const time_t t = static_cast<time_t>(day * 86400 + (k < 8 ? k * 10800 : 86399));
      if (::localtime_r(&t, &tm) == nullptr) same = false;
      else if (k == 0) offset = tm.tm_gmtoff;
      else same = tm.tm_gmtoff == offset;
    }
    // The bias of 524288 makes negative offsets storable in 20 bits: 3600 becomes 527888 and
    // -18000 becomes 506288. Accepted offsets reach 610687 at most, so they cannot collide with
    // the mixed mark, which is all ones.
    const uint64_t field = same && offset > -86400 && offset < 86400 ? static_cast<uint64_t>(offset + static_cast<long>(kOffsetBias))
                                                                     : kMixedField;
    word = key << 20 | field;
    slot.store(word, std::memory_order_relaxed);
  }
  const uint64_t field = word & kOffsetMask;
  return field == kMixedField ? kMixed : static_cast<int32_t>(static_cast<int64_t>(field) - static_cast<int64_t>(kOffsetBias));
}

int32_t LocalTimeCache::hourOffset(int64_t seconds) {
  const int64_t hour = seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
  // The cast comes before the remainder, so a negative hour also gives a valid index.
  Slot& slot = m_slots[static_cast<uint64_t>(hour) % kSlots];
  if (slot.hour != hour) {
    slot.hour = hour;
    // Set first, so a failed conversion or a change of offset within the hour is remembered as
    // mixed and not computed again while the slot keeps this hour.
    slot.offset = kMixedHour;
    time_t first = static_cast<time_t>(hour * 3600), last = static_cast<time_t>(hour * 3600 + 3599);
    struct tm a, b;
    if (::localtime_r(&first, &a) != nullptr && ::localtime_r(&last, &b) != nullptr && a.tm_gmtoff == b.tm_gmtoff &&
        a.tm_gmtoff > -86400 && a.tm_gmtoff < 86400)
      slot.offset = static_cast<int32_t>(a.tm_gmtoff);
  }
  return slot.offset;
}

void LocalTimeCache::civil(int64_t seconds, int32_t offset, int out[6]) {
  // Days to the civil date (proleptic Gregorian), as in H. Hinnant's days_from_civil inverse.
  const int64_t local = seconds + offset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  // As the day was rounded down, this lies in 0..86399 also for times before 1970.
  const int64_t secondOfDay = local - days * 86400;
  out[3] = static_cast<int>(secondOfDay / 3600);
  out[4] = static_cast<int>(secondOfDay / 60 % 60);
  out[5] = static_cast<int>(secondOfDay % 60);
  // The entries of a folder mostly share their days: the date of the last day asked is kept.
  if (days == m_lastDay) {
    out[0] = m_lastDate[0];
    out[1] = m_lastDate[1];
    out[2] = m_lastDate[2];
    return;
  }
  // Kept because `days` is shifted next, while the cached date is looked up by the unshifted
  // number.
  const int64_t dayNumber = days;
  // Moves the origin to 0000-03-01, so that the leap day falls at the end of the counted year. Day
  // 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year,
  // which comes out below as 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months counted from March: 0 is March, 11 is February. For day 306 this is 10, hence January.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next civil year:
  // 369 + 1600 + 1 = 1970.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  if (year > INT_MAX - 1900) {  // beyond struct tm: what localtime_r refuses
    localTimeTupleFromSeconds(seconds, out);
    return;
  }
  out[0] = static_cast<int>(std::min<int64_t>(year, 9999));
  out[1] = static_cast<int>(month);
  out[2] = static_cast<int>(day);
  // The date is remembered with its year already cut to 9999, so a later hit returns the same
  // values as this call.
  m_lastDay = dayNumber;
  m_lastDate[0] = out[0];
  m_lastDate[1] = out[1];
  m_lastDate[2] = out[2];
}

bool timeFromLocalTuple(const int tuple[6], int64_t& ns) {
  static constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = tuple[0], month = tuple[1], day = tuple[2];
  // The ranges of a Windows SYSTEMTIME.
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table gives February 29 days and this line corrects ordinary years: 2024-02-29 passes,
  // 2023-02-29 is refused. The check must come before mktime, which would silently turn 31 April
  // into 1 May.
  int monthDays = (month == 2 && !leap) ? 28 : kDaysInMonth[month - 1];
  if (day > monthDays || tuple[3] < 0 || tuple[3] > 23 || tuple[4] < 0 || tuple[4] > 59 || tuple[5] < 0 ||
      tuple[5] > 59)
    return false;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = tuple[3];
  tm.tm_min = tuple[4];
  tm.tm_sec = tuple[5];
  // Lets mktime decide from the time zone rules whether summer time applies on that date.
  tm.tm_isdst = -1;
  // -1 is also the valid result for one second before 1970 UTC, so errno is cleared here and
  // tested along with it.
  errno = 0;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  ns = static_cast<int64_t>(t) * kNsPerSecond;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------

SysError listFolder(const std::string& folder, std::string_view pattern,
                    const std::function<bool(const DirEntry&)>& visit) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return sysErrorFromErrno("FindFirstFile");
  DirEntry entry;
  int err = forEachRawEntry(dir.get(), [&](const char* name, unsigned char) {
    std::string_view shown(name);
    // The name is tested before any stat, so entries that do not match cost no system call.
    if (!wildcardMatch(pattern, shown)) return true;
    // Streams are kept as sibling files, so they are hidden from listings. Looking for the colon
    // first spares ordinary names the extra stat.
    if (shown.find(':') != std::string_view::npos && isStreamSibling(dir.get(), shown)) return true;
    // One object serves all entries; the reset keeps values of the previous one out, and a visitor
    // must copy what it wants to keep.
    entry = DirEntry();
    int statErr = 0;
    if (!statEntry(dir.get(), name, shown, entry, statErr)) return true;  // vanished meanwhile
    return visit(entry);
  });
  // A read error can come after some entries were already visited, so a failure does not mean that
  // the visitor saw nothing.
  if (err != 0) return sysErrorFromErrno("FindNextFile", err);
  return {};
}

// Names come back without the folder, in the order the file system gives them. Errors are not
// reported: a folder that cannot be opened gives an empty list.
std::vector<ListedFile> listFiles(const std::string& pathWithPattern) {
  std::string folder, pattern;
  splitPattern(pathWithPattern, folder, pattern);
  std::vector<ListedFile> out;
  listFolder(folder, pattern, [&](const DirEntry& e) {
    if (!e.isFolder()) out.push_back({std::string(e.name), e.size, e.times.modifiedNs});
    return true;
  });
  return out;
}

// Links to folders are stat'ed as folders by statEntry. As in listFiles, the order is the file
// system's and an error just shortens the list.
std::vector<std::string> listFolders(const std::string& pathWithPattern) {
  std::string folder, pattern;
  splitPattern(pathWithPattern, folder, pattern);
  std::vector<std::string> out;
  listFolder(folder, pattern, [&](const DirEntry& e) {
    if (e.isFolder()) out.emplace_back(e.name);
    return true;
  });
  return out;
}

std::optional<std::string> readLinkTarget(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink neither terminates the text nor reports truncation. A completely filled buffer may
    // hold a cut target, so it is doubled and read again; a shorter result is known to be whole.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 1 << 16) return std::nullopt;  // no real link target is this long
    buffer.resize(buffer.size() * 2);
  }
}

SysError statPath(const std::string& path, DirEntry& out) {
  std::string base;
  // Just the last part is needed, for the hidden attribute; the parent returned is ignored.
  parentOf(path, base);
  out = DirEntry();
  int err = 0;
  if (!statEntry(AT_FDCWD, path.c_str(), std::string_view(), out, err))
    return sysErrorFromErrno("GetFileAttributes", err);
  // The hidden attribute follows the name, which statEntry did not see.
  if (!base.empty() && base[0] == '.') out.attributes |= kAttrHidden;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Alternate data streams
// ---------------------------------------------------------------------------------------------

std::vector<std::string> listStreams(const std::string& path) {
  std::vector<std::string> out;
  struct stat st;
  // A missing entry also gives an empty list. Callers that rename or delete a file must therefore
  // list its streams beforehand.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return out;
  std::string base;
  std::string parent = parentOf(path, base);
  if (base.empty()) return out;
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return out;
  // Streams are found by name, so the parent folder is read through to its end, whatever number of
  // streams the file has.
  forEachRawEntry(dir.get(), [&](const char* name, unsigned char) {
    std::string_view n(name);
    // "base:S" with S free of ':' (a further ':' makes it a stream of another sibling).
    if (n.size() > base.size() + 1 && n.compare(0, base.size(), base) == 0 && n[base.size()] == ':' &&
        n.find(':', base.size() + 1) == std::string_view::npos)
      out.emplace_back(n.substr(base.size()));
    return true;
  });
  // copyFile searches this list with binary_search and depends on the order. Elements keep their
  // leading colon: for "/a/f" the sibling "f:info" is listed as ":info", so path + element is the
  // stream's path.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------------------------

SysError createNewFile(const std::string& path) {
  // O_EXCL makes an existing entry an error, a dangling link included, and leaves it unchanged.
  // The file starts out accessible to its owner alone.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysErrorFromErrno("CreateFile");
  ::close(fd);
  return {};
}

SysError makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return notFoundAware("CreateDirectory", path, errno);
  return {};
}

SysError makeFolders(const std::vector<std::string>& parts, const std::function<void(const std::string&)>& onCreate,
                     std::string* failedPath) {
  std::string whole = joinPath(parts);
  if (::mkdir(whole.c_str(), 0777) == 0 || errno == EEXIST) return {};
  // Walks down from the first part: {"/a", "b", "c"} tries "/a", "/a/b" and "/a/b/c". Levels that
  // exist are passed over. After a failure the folders made so far remain.
  for (size_t level = 1; level <= parts.size(); ++level) {
    std::string partial = joinPath(parts, static_cast<long>(level));
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) == 0) {
      if (onCreate) onCreate(partial);
      continue;
    }
    if (errno == EEXIST) continue;
    if (failedPath) *failedPath = partial;
    return notFoundAware("CreateDirectory", partial, errno);
  }
  return {};
}

SysError removeFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A folder that is already gone counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return sysErrorFromErrno("GetFileAttributes");
  }
  // lstat does not follow links, so a link to a folder is refused here and its target stays.
  if (!S_ISDIR(st.st_mode)) return SysError{"RemoveDirectory", kErrorDirectory};
  (void)clearStoredAttributes(path, kAttrReadOnly | kAttrHidden | kAttrSystem);
  // rmdir takes an empty folder only. The stored attributes were cleared before it, and they stay
  // cleared when it fails.
  if (::rmdir(path.c_str()) != 0) return sysErrorFromErrno("RemoveDirectory");
  return {};
}

// An existing target is replaced in one step. Unlike renamePath this has no copy fallback, so both
// paths must be on the same file system.
SysError replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysErrorFromErrno("MoveFileEx");
  return SysError{};
}

SysError renamePath(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return sysErrorFromErrno("MoveFile");
  bool isFolder = S_ISDIR(st.st_mode);
  // Listed before the rename, because listStreams finds nothing once `from` is gone.
  std::vector<std::string> streams = isFolder ? std::vector<std::string>() : listStreams(from);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL) {
      // A file system without RENAME_NOREPLACE: check, then rename (not atomic there).
      struct stat target;
      if (::lstat(to.c_str(), &target) == 0) return SysError{"MoveFile", kErrorAlreadyExists};
      if (::rename(from.c_str(), to.c_str()) != 0) return sysErrorFromErrno("MoveFile");
    } else if (err == EXDEV && !isFolder) {
      if (S_ISLNK(st.st_mode)) {
        // A link is made anew with the same text, not copied through to its target's data. A
        // relative target is then resolved from the new place.
        auto target = readLinkTarget(from);
        if (!target) return sysErrorFromErrno("MoveFile");
        if (::symlink(target->c_str(), to.c_str()) != 0) return sysErrorFromErrno("MoveFile");
      } else {
        int copyErr = copyOneFile(from, to, true);
        if (copyErr != 0) return sysErrorFromErrno("MoveFile", copyErr);
      }
      for (const auto& s : streams) copyOneFile(from + s, to + s, false);
      // The source goes last, after its copy is complete. If it cannot be removed, the copy and
      // its streams are taken away again, so the file does not end up in both places; the error is
      // saved first because those unlinks may change errno.
      if (::unlink(from.c_str()) != 0) {
        int unlinkErr = errno;
        ::unlink(to.c_str());
        for (const auto& s : streams) ::unlink((to + s).c_str());
        return sysErrorFromErrno("MoveFile", unlinkErr);
      }
      for (const auto& s : streams) ::unlink((from + s).c_str());
      return {};
    } else {
      // A folder that would cross file systems ends here too: the copy above is for files and
      // links.
      return sysErrorFromErrno("MoveFile", err);
    }
  }
  for (const auto& s : streams) ::rename((from + s).c_str(), (to + s).c_str());
  return {};
}

SysError copyFile(const std::string& from, const std::string& to) {
  int err = copyOneFile(from, to, false);
  if (err == EISDIR) err = EACCES;  // a folder in the target's place
  if (err != 0) return sysErrorFromErrno("CopyFile", err);
  // The target is replaced whole: its own streams go, the source's come along.
  std::vector<std::string> sourceStreams = listStreams(from);
  // With source streams ":a" and ":b" and target streams ":b" and ":c", ":c" is removed here; the
  // loop below then adds ":a" and replaces ":b".
  for (const auto& s : listStreams(to))
    if (!std::binary_search(sourceStreams.begin(), sourceStreams.end(), s)) ::unlink((to + s).c_str());
  for (const auto& s : sourceStreams) {
    int streamErr = copyOneFile(from + s, to + s, false);
    if (streamErr != 0) return sysErrorFromErrno("CopyFile", streamErr);
  }
  return {};
}

SysError eraseFile(const std::string& path, bool strict, bool& deleted) {
  deleted = false;
  // Listed before the unlink, while the file can still be found.
  std::vector<std::string> streams = listStreams(path);
  if (::unlink(path.c_str()) != 0) {
    int err = errno == EISDIR ? EACCES : errno;  // DeleteFile of a folder is access denied
    SysError e = notFoundAware("DeleteFile", path, err);
    // A missing file is success even when strict; a missing folder above it is not. Without
    // strict, failures are reported as success, and `deleted` alone tells whether the file was
    // removed.
    if (strict && e.code != kErrorFileNotFound) return e;
    return {};
  }
  deleted = true;
  for (const auto& s : streams) ::unlink((path + s).c_str());
  return {};
}

SysError makeShortcut(const std::string& linkPath, const std::string& target) {
  // symlink refuses an existing name, so the link is made under a temporary one and renamed over
  // the old shortcut. The target is stored as given and need not exist.
  std::string temp = copyTempName(linkPath);
  if (::symlink(target.c_str(), temp.c_str()) != 0) return sysErrorFromErrno("ipPersistFile->Save");
  if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return sysErrorFromErrno("ipPersistFile->Save", err == EISDIR ? EACCES : err);
  }
  return {};
}

SysError setFileTimes(const std::string& path, std::optional<int64_t> accessedNs, std::optional<int64_t> modifiedNs) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sysErrorFromErrno("SetFileTime");
  // Folders are accepted and left unchanged. stat follows links, as does the utimensat below, so
  // both concern the same file.
  if (S_ISDIR(st.st_mode)) return {};
  auto toTimespec = [](std::optional<int64_t> ns) {
    struct timespec ts;
    if (!ns) {
      ts.tv_sec = 0;
      // Tells utimensat to leave this time as it is.
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    int64_t sec = *ns / kNsPerSecond, rem = *ns % kNsPerSecond;
    // tv_nsec must lie in 0..999999999. For -1 ns, sec is 0 and rem -1; they become second -1 and
    // 999999999 nanoseconds.
    if (rem < 0) {
      rem += kNsPerSecond;
      --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem);
    return ts;
  };
  struct timespec times[2] = {toTimespec(accessedNs), toTimespec(modifiedNs)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return sysErrorFromErrno("SetFileTime");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Volumes and identifiers
// ---------------------------------------------------------------------------------------------

SysError volumeInfo(const std::string& path, VolumeInfo& out) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0) return sysErrorFromErrno("GetVolumeInformation");
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return sysErrorFromErrno("GetVolumeInformation");
  // Cleared once both calls have succeeded; errors before this leave `out` untouched, while later
  // ones leave the serial and name length filled in.
  out = VolumeInfo();
  out.serial = vfs.f_fsid;
  out.maxNameLength = static_cast<uint32_t>(vfs.f_namemax);
  std::vector<MountEntry> table;
  if (!readMountTable(table)) return SysError{"GetVolumeInformation", kErrorNotSupported};
  // Without a mount id (kernels before 5.8) the longest mount point above the path wins.
  bool haveId = (stx.stx_mask & STATX_MNT_ID) != 0;
  char resolved[PATH_MAX];
  // Mount points are compared as text, so links and ".." in the path are resolved first. When that
  // fails, the path is used as given.
  std::string real = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  size_t bestLength = 0;
  bool found = false;
  for (const MountEntry& m : table) {
    if (haveId) {
      if (m.id != stx.stx_mnt_id) continue;
    } else {
      const std::string& mp = m.mountPoint;
      // The character after the prefix must be a slash, else "/mnt/a" would count as above
      // "/mnt/ab". The root is a case of its own because it already ends with one.
      bool above = real.compare(0, mp.size(), mp) == 0 &&
                   (real.size() == mp.size() || mp == "/" || real[mp.size()] == '/');
      // Equal lengths are let through, so of two mounts on the same point the later one in the
      // table wins.
      if (!above || mp.size() < bestLength) continue;
      bestLength = mp.size();
    }
    out.fsType = m.fsType;
    out.mountPoint = m.mountPoint;
    out.source = m.source;
    found = true;
    // A mount id settles the matter at once; a match by prefix has to see the whole table for a
    // longer one.
    if (haveId) break;
  }
  if (!found) return SysError{"GetVolumeInformation", kErrorNotSupported};
  return {};
}

SysError freeSpace(const std::string& path, FreeSpace& out) {
  if (isSmbPath(path)) {
    // A share's space is the server's answer: "//server/share" is no local path.
    SysError error;
    SmbContext* smb = SmbContext::forThread(error);
    // The server's code is kept, but the call is renamed, so callers see the same API name for
    // local and SMB paths.
    if (smb == nullptr) return SysError{"GetDiskFreeSpaceEx", error.code};
    SmbSpace space;
    if (SysError e = smb->space(path, space)) return SysError{"GetDiskFreeSpaceEx", e.code};
    out.freeBytesToCaller = space.freeBytesToCaller;
    out.totalBytes = space.totalBytes;
    out.freeBytes = space.freeBytes;
    return {};
  }
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return sysErrorFromErrno("GetDiskFreeSpaceEx");
  // statvfs counts blocks in f_frsize units; f_bsize steps in when that is 0. With 4096, an
  // f_bavail of 1000 is 4096000 bytes. f_bavail leaves out blocks reserved for root, which f_bfree
  // includes, hence the two free values.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  out.freeBytesToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  out.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  out.freeBytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return {};
}

void newGuidBytes(uint8_t out[16]) {
  size_t have = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from what it has.
  while (have < 16) {
    ssize_t n = ::getrandom(out + have, 16 - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // getrandom is missing: the kernel's pool through its device.
    Fd dev(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    // The device must deliver all missing bytes in one read; otherwise they are filled from the
    // mix below.
    if (dev.get() < 0 || ::read(dev.get(), out + have, 16 - have) != static_cast<ssize_t>(16 - have)) {
      // No randomness at all: still distinct within the process.
      static uint64_t counter = 0;
      uint64_t v = ++counter ^ static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(std::time(nullptr));
      // Spreads the eight bytes of v over the missing places, starting again at the lowest byte
      // from index 8.
      for (size_t i = have; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> ((i % 8) * 8));
    }
    have = 16;
  }
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);  // version 4 (high nibble of Data3)
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string newGuid() {
  uint8_t g[16];
  newGuidBytes(g);
  // The first three fields are read low byte first, as Windows lays out a GUID: bytes 01 02 03 04
  // print as 04030201. The cast keeps a high g[3] from being shifted into the sign bit of an int.
  uint32_t data1 = g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24;
  unsigned data2 = g[4] | g[5] << 8;
  // g[7] is the high byte here, so the version that newGuidBytes puts in it shows as the first
  // digit of the third group.
  unsigned data3 = g[6] | g[7] << 8;
  // The text is 36 characters, upper case and without braces, so 40 leaves room for the
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, g[8], g[9],
                g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

}  // namespace plat
