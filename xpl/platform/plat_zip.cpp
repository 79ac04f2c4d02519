// xpl/platform/plat_zip.cpp — the zip archive kit over minizip.
#include "xpl/platform/plat_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_text.h"

namespace plat {

struct ZipMemoryBlock {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  size_t pos = 0;
  bool overflow = false;
};

struct ZipHandle {
  enum Kind { kReading, kCreating } kind = kReading;
  unzFile unz = nullptr;
  zipFile zip = nullptr;
  bool hasPassword = false;
  std::string password;
  std::string baseDir;
  std::vector<ZPOS64_T> offsets;      // of each entry's central record, in order
  std::vector<char> name;             // the name of the entry last read
  std::vector<char> extra;            // its central extra field
  std::vector<char> chunk;            // data moved in pieces
  std::unique_ptr<ZipMemoryBlock> memory;
  bool finished = false;
};

namespace {
constexpr size_t kZipChunk = 256 * 1024;
constexpr size_t kZipMaxName = 0xFFFF;
std::atomic<uint32_t> g_zipLast{0};
std::atomic<uint64_t> g_zipMaxEntry{kZipDefaultMaxEntryBytes};

uint32_t zipFail(uint32_t code) {
  if (code != kZipOk) g_zipLast.store(code, std::memory_order_relaxed);
  return code;
}

uint32_t zipFromUnz(int rc) {
  switch (rc) {
    case UNZ_OK: return kZipOk;
    case UNZ_END_OF_LIST_OF_FILE: return kZipNotFound;
    case UNZ_ERRNO: return kZipRead;
    case UNZ_PARAMERROR: return kZipArgs;
    case UNZ_BADZIPFILE: return kZipCorrupt;
    case UNZ_INTERNALERROR: return kZipFlate;
    case UNZ_CRCERROR: return kZipCorrupt;
    default: return kZipCorrupt;
  }
}

uint32_t zipFromZip(int rc) {
  switch (rc) {
    case ZIP_OK: return kZipOk;
    case ZIP_ERRNO: return kZipWrite;
    case ZIP_PARAMERROR: return kZipArgs;
    case ZIP_BADZIPFILE: return kZipCorrupt;
    case ZIP_INTERNALERROR: return kZipFlate;
    default: return kZipWrite;
  }
}

// ---- Memory archives ---------------------------------------------------------------------------

voidpf ZCALLBACK zipMemOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK zipMemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<ZipMemoryBlock*>(stream);
  const size_t n = m->pos >= m->size ? 0 : std::min<size_t>(size, m->size - m->pos);
  std::memcpy(buf, m->data.get() + m->pos, n);
  m->pos += n;
  return static_cast<uLong>(n);
}
uLong ZCALLBACK zipMemWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* m = static_cast<ZipMemoryBlock*>(stream);
  if (m->pos > m->capacity || size > m->capacity - m->pos) {
    m->overflow = true;
    return 0;
  }
  std::memcpy(m->data.get() + m->pos, buf, size);
  m->pos += size;
  m->size = std::max(m->size, m->pos);
  return size;
}
ZPOS64_T ZCALLBACK zipMemTell(voidpf, voidpf stream) { return static_cast<ZipMemoryBlock*>(stream)->pos; }
long ZCALLBACK zipMemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<ZipMemoryBlock*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : origin == ZLIB_FILEFUNC_SEEK_END ? m->size : 0;
  if (offset > m->capacity || base + offset > m->capacity) return -1;
  m->pos = static_cast<size_t>(base + offset);
  return 0;
}
int ZCALLBACK zipMemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK zipMemError(voidpf, voidpf stream) { return static_cast<ZipMemoryBlock*>(stream)->overflow ? 1 : 0; }

// ---- Names, times and attributes ---------------------------------------------------------------

// Next code point of UTF-8 text; bytes that do not decode stand for themselves.
uint32_t zipNextCodePoint(const std::string& s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool zipNamesEqual(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (lowerCase(zipNextCodePoint(a, i)) != lowerCase(zipNextCodePoint(b, j))) return false;
  return i == a.size() && j == b.size();
}

bool zipIsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void zipDosTuple(uLong dosDate, int out[6]) {
  const unsigned date = static_cast<unsigned>(dosDate >> 16), time = static_cast<unsigned>(dosDate & 0xFFFF);
  const int t[6] = {static_cast<int>(1980 + (date >> 9)), static_cast<int>((date >> 5) & 15), static_cast<int>(date & 31),
                    static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 63), static_cast<int>((time & 31) * 2)};
  const bool valid = t[1] >= 1 && t[1] <= 12 && t[2] >= 1 && t[3] < 24 && t[4] < 60 && t[5] < 60;
  for (int k = 0; k < 6; ++k) out[k] = valid ? t[k] : 0;
}

uint16_t zipLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t zipLe32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t zipLe64(const unsigned char* p) { return zipLe32(p) | static_cast<uint64_t>(zipLe32(p + 4)) << 32; }

// FILETIME (100 ns since 1601) to a local tuple; out of range gives zeros.
void zipFileTimeTuple(uint64_t ft, int out[6]) {
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  const int64_t seconds = ft >= kEpoch ? static_cast<int64_t>((ft - kEpoch) / 10000000) : -static_cast<int64_t>((kEpoch - ft) / 10000000);
  localTimeTupleFromSeconds(seconds, out);
}

// Times from the extra fields; false for each kind of time not found there.
void zipTimesOf(const unsigned char* extra, size_t n, uLong dosDate, ZipEntryInfo& e) {
  bool have = false;
  size_t at = 0;
  int utModified[6] = {}, utAccessed[6] = {}, utCreated[6] = {};
  int utFlags = 0;
  while (at + 4 <= n) {
    const uint16_t tag = zipLe16(extra + at), size = zipLe16(extra + at + 2);
    const unsigned char* body = extra + at + 4;
    if (at + 4 + size > n) break;
    if (tag == 0x000a && size >= 32) {
      // Reserved 4 bytes, then attributes: tag 1 holds modified, accessed and created.
      size_t a = 4;
      while (a + 4 <= size) {
        const uint16_t t = zipLe16(body + a), s = zipLe16(body + a + 2);
        if (a + 4 + s > size) break;
        if (t == 1 && s >= 24) {
          zipFileTimeTuple(zipLe64(body + a + 4), e.modified);
          zipFileTimeTuple(zipLe64(body + a + 12), e.accessed);
          zipFileTimeTuple(zipLe64(body + a + 20), e.created);
          have = true;
        }
        a += 4 + s;
      }
    } else if (tag == 0x5455 && size >= 1) {
      const int flags = body[0];
      size_t a = 1;
      int* targets[3] = {utModified, utAccessed, utCreated};
      for (int k = 0; k < 3; ++k) {
        if ((flags & (1 << k)) == 0) continue;
        if (a + 4 > size) break;
        localTimeTupleFromSeconds(static_cast<int32_t>(zipLe32(body + a)), targets[k]);
        utFlags |= 1 << k;
        a += 4;
      }
    }
    at += 4 + size;
  }
  if (have) return;
  int dos[6];
  zipDosTuple(dosDate, dos);
  const int* modified = (utFlags & 1) ? utModified : dos;
  std::memcpy(e.modified, modified, sizeof e.modified);
  std::memcpy(e.accessed, (utFlags & 2) ? utAccessed : modified, sizeof e.accessed);
  std::memcpy(e.created, (utFlags & 4) ? utCreated : modified, sizeof e.created);
}

uint32_t zipAttributesOf(const unz_file_info64& fi) {
  const uint32_t mode = static_cast<uint32_t>(fi.external_fa >> 16);
  if ((fi.version >> 8) == 3 && mode != 0) {
    uint32_t a = 0;
    if (S_ISDIR(mode)) a |= 0x10;
    if ((mode & 0222) == 0) a |= 0x01;
    if (S_ISREG(mode)) a |= 0x20;
    return a;
  }
  return static_cast<uint32_t>(fi.external_fa & 0xFF);
}

uLong zipDosDateOf(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (1 << 21) | (1 << 16);  // 1980-01-01
  if (tm.tm_year > 207) tm.tm_year = 207;
  return static_cast<uLong>(tm.tm_year - 80) << 25 | static_cast<uLong>(tm.tm_mon + 1) << 21 | static_cast<uLong>(tm.tm_mday) << 16 |
         static_cast<uLong>(tm.tm_hour) << 11 | static_cast<uLong>(tm.tm_min) << 5 | static_cast<uLong>(tm.tm_sec / 2);
}

void zipPut16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void zipPut32(std::string& out, uint32_t v) {
  zipPut16(out, v & 0xFFFF);
  zipPut16(out, v >> 16);
}

uint32_t zipUnixTime(int64_t seconds) { return seconds < 0 ? 0 : seconds > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds); }

// Leaves the extra field without its zip64 record (minizip writes its own).
std::string zipWithoutZip64(const char* extra, size_t n) {
  std::string out;
  size_t at = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(extra);
  while (at + 4 <= n) {
    const uint16_t tag = zipLe16(p + at), size = zipLe16(p + at + 2);
    if (at + 4 + size > n) break;
    if (tag != 0x0001) out.append(extra + at, 4 + size);
    at += 4 + size;
  }
  return out;
}

// ---- Reading -----------------------------------------------------------------------------------

uint32_t zipCheck(ZipHandle* h, ZipHandle::Kind kind) {
  if (h == nullptr) return kZipArgs;
  if (h->kind != kind) return kZipMixed;
  if (kind == ZipHandle::kCreating && h->finished) return kZipEnded;
  return kZipOk;
}

// Positions the reader on entry `index` and reads its central record.
uint32_t zipSeekEntry(ZipHandle* h, int index, unz_file_info64& fi) {
  if (index < 0 || static_cast<size_t>(index) >= h->offsets.size()) return kZipArgs;
  int rc = unzSetOffset64(h->unz, h->offsets[static_cast<size_t>(index)]);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  rc = unzGetCurrentFileInfo64(h->unz, &fi, h->name.data(), static_cast<uLong>(h->name.size() - 1), h->extra.data(),
                               static_cast<uLong>(h->extra.size()), nullptr, 0);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  h->name[std::min<size_t>(fi.size_filename, h->name.size() - 1)] = 0;
  return kZipOk;
}

void zipInfoOf(ZipHandle* h, int index, const unz_file_info64& fi, ZipEntryInfo& e) {
  e.index = index;
  e.name.assign(h->name.data(), std::min<size_t>(fi.size_filename, h->name.size() - 1));
  e.attributes = zipAttributesOf(fi);
  if (!e.name.empty() && e.name.back() == '/') e.attributes |= 0x10;
  e.compressedSize = fi.compressed_size;
  e.uncompressedSize = fi.uncompressed_size;
  e.encrypted = (fi.flag & 1) != 0;
  zipTimesOf(reinterpret_cast<const unsigned char*>(h->extra.data()), std::min<size_t>(fi.size_file_extra, h->extra.size()),
             fi.dosDate, e);
}

template <typename Sink>
uint32_t zipInflate(ZipHandle* h, int index, Sink&& sink) {
  unz_file_info64 fi{};
  uint32_t code = zipSeekEntry(h, index, fi);
  if (code != kZipOk) return code;
  const uint64_t declared = fi.uncompressed_size;
  if (declared > g_zipMaxEntry.load(std::memory_order_relaxed)) return kZipNoAlloc;
  const bool encrypted = (fi.flag & 1) != 0;
  if (encrypted && !h->hasPassword) return kZipPassword;
  int rc = unzOpenCurrentFile3(h->unz, nullptr, nullptr, 0, encrypted ? h->password.c_str() : nullptr);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  const uint32_t bad = encrypted ? kZipPassword : kZipCorrupt;
  uint64_t produced = 0;
  code = kZipOk;
  for (;;) {
    rc = unzReadCurrentFile(h->unz, h->chunk.data(), static_cast<unsigned>(h->chunk.size()));
    if (rc < 0) {
      code = rc == UNZ_ERRNO ? kZipRead : bad;
      break;
    }
    if (rc == 0) break;
    produced += static_cast<uint64_t>(rc);
    if (produced > declared) {
      code = kZipCorrupt;
      break;
    }
    code = sink(h->chunk.data(), static_cast<size_t>(rc));
    if (code != kZipOk) break;
  }
  rc = unzCloseCurrentFile(h->unz);
  if (code == kZipOk && rc != UNZ_OK) code = rc == UNZ_CRCERROR ? bad : zipFromUnz(rc);
  if (code == kZipOk && produced != declared) code = bad;
  return code;
}

bool zipWriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A temporary file beside `target`; -1 when none can be made.
int zipTempBeside(const std::string& target, std::string& tempPath) {
  tempPath = target + ".~zipXXXXXX";
  return ::mkstemp(tempPath.data());
}

bool zipSyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// ---- Writing -----------------------------------------------------------------------------------

struct ZipNewEntry {
  uint32_t mode = 0100644;
  int64_t modified = 0;
  int64_t accessed = 0;
  bool folder = false;
};

uint32_t zipOpenEntry(zipFile zf, const std::string& name, const ZipNewEntry& n, const char* password, uLong crc, uint64_t size) {
  if (name.empty() || name.size() > kZipMaxName) return kZipArgs;
  zip_fileinfo zfi{};
  zfi.dosDate = zipDosDateOf(static_cast<time_t>(n.modified));
  uint32_t dos = n.folder ? 0x10 : 0x20;
  if ((n.mode & 0222) == 0) dos |= 0x01;
  zfi.external_fa = static_cast<uLong>(n.mode) << 16 | dos;
  std::string local, central;
  zipPut16(local, 0x5455);
  zipPut16(local, 9);
  local.push_back(3);
  zipPut32(local, zipUnixTime(n.modified));
  zipPut32(local, zipUnixTime(n.accessed));
  zipPut16(central, 0x5455);
  zipPut16(central, 5);
  central.push_back(3);
  zipPut32(central, zipUnixTime(n.modified));
  const uLong flagBase = zipIsAscii(name) ? 0 : 0x800;
  const int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &zfi, local.data(), static_cast<uInt>(local.size()), central.data(),
                                         static_cast<uInt>(central.size()), nullptr, n.folder ? 0 : Z_DEFLATED,
                                         n.folder ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                         n.folder ? nullptr : password, crc, (3 << 8) | 45, flagBase,
                                         size >= 0xFFFFFFFFULL ? 1 : 0);
  return zipFromZip(rc);
}

uint32_t zipAddFileTo(zipFile zf, const std::string& name, const std::string& source, const char* password, std::vector<char>& chunk) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kZipNoFile;
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kZipNoFile;
  uLong crc = 0;
  uint32_t code = kZipOk;
  if (password != nullptr) {
    // The encryption header's check byte is taken from the CRC: one pass to know it.
    crc = crc32(0, nullptr, 0);
    for (;;) {
      const ssize_t r = ::read(fd, chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) code = kZipRead;
      if (r <= 0) break;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(r));
    }
    if (code == kZipOk && ::lseek(fd, 0, SEEK_SET) != 0) code = kZipRead;
  }
  ZipNewEntry n;
  n.mode = st.st_mode;
  n.modified = st.st_mtim.tv_sec;
  n.accessed = st.st_atim.tv_sec;
  if (code == kZipOk) code = zipOpenEntry(zf, name, n, password, crc, static_cast<uint64_t>(st.st_size));
  if (code == kZipOk) {
    for (;;) {
      const ssize_t r = ::read(fd, chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) code = kZipRead;
      if (r <= 0) break;
      const int rc = zipWriteInFileInZip(zf, chunk.data(), static_cast<unsigned>(r));
      if (rc != ZIP_OK) {
        code = zipFromZip(rc);
        break;
      }
    }
    const int rc = zipCloseFileInZip(zf);
    if (code == kZipOk) code = zipFromZip(rc);
  }
  ::close(fd);
  return code;
}

ZipHandle* zipNewHandle(ZipHandle::Kind kind) {
  auto* h = new (std::nothrow) ZipHandle;
  if (h == nullptr) return nullptr;
  h->kind = kind;
  h->chunk.resize(kZipChunk);
  if (kind == ZipHandle::kReading) {
    h->name.resize(kZipMaxName + 2);
    h->extra.resize(0x10000);
  }
  return h;
}
}  // namespace

// ---- Codes -------------------------------------------------------------------------------------

const char* zipResultText(uint32_t code) {
  if (code == kZipLastFailure) code = g_zipLast.load(std::memory_order_relaxed);
  switch (code) {
    case 0: return "Success";
    case 0x100: return "Culdn't duplicate handle";
    case 0x200: return "Couldn't create/open file";
    case 0x300: return "Failed to allocate memory";
    case 0x400: return "Error writing to file";
    case 0x500: return "File not found in the zipfile";
    case 0x600: return "Still more data to unzip";
    case 0x700: return "Zipfile is corrupt or not a zipfile";
    case 0x800: return "Error reading file";
    case 0x1000: return "Correct password required";
    case 0x10000: return "Caller: faulty arguments";
    case 0x20000: return "Caller: can only get memory of a memory zipfile";
    case 0x30000: return "Caller: not enough space allocated for memory zipfile";
    case 0x40000: return "Caller: there was a previous error";
    case 0x50000: return "Caller: additions to the zip have already been ended";
    case 0x60000: return "Zip-bug: the anticipated size turned out wrong";
    case 0x70000: return "Caller: the file had already been partially unzipped";
    case 0x80000: return "Caller: mixing creation and opening of zip";
    case 0x1000000: return "Zip-bug: internal initialisation not completed";
    case 0x2000000: return "Zip-bug: trying to seek the unseekable";
    case 0x4000000: return "Zip-bug: tried to change mind, but not allowed";
    case 0x5000000: return "Zip-bug: an internal error during flation";
    default: return "unknown zip result code";
  }
}

uint32_t zipLastResult() { return g_zipLast.load(std::memory_order_relaxed); }
uint64_t zipMaxEntryBytes() { return g_zipMaxEntry.load(std::memory_order_relaxed); }
void zipSetMaxEntryBytes(uint64_t bytes) { g_zipMaxEntry.store(bytes, std::memory_order_relaxed); }

// ---- Reading -----------------------------------------------------------------------------------

uint32_t zipOpen(const std::string& path, const char* password, ZipHandle*& out) {
  out = nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return zipFail(kZipNoFile);
  std::unique_ptr<ZipHandle> h(zipNewHandle(ZipHandle::kReading));
  if (!h) return zipFail(kZipNoAlloc);
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  h->unz = unzOpen2_64(path.c_str(), &io);
  if (h->unz == nullptr) return zipFail(kZipCorrupt);
  if (password != nullptr) {
    h->hasPassword = true;
    h->password = password;
  }
  // Each entry's place, so entries are reached by index; the list grows only with real records.
  int rc = unzGoToFirstFile(h->unz);
  while (rc == UNZ_OK) {
    h->offsets.push_back(unzGetOffset64(h->unz));
    rc = unzGoToNextFile(h->unz);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    unzClose(h->unz);
    return zipFail(zipFromUnz(rc));
  }
  out = h.release();
  return kZipOk;
}

uint32_t zipEntryCount(ZipHandle* h, int& count) {
  count = 0;
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  count = static_cast<int>(std::min<size_t>(h->offsets.size(), 0x7FFFFFFF));
  return kZipOk;
}

uint32_t zipGetEntry(ZipHandle* h, int index, ZipEntryInfo& out) {
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  unz_file_info64 fi{};
  if (uint32_t code = zipSeekEntry(h, index, fi)) return zipFail(code);
  zipInfoOf(h, index, fi, out);
  return kZipOk;
}

uint32_t zipFindEntry(ZipHandle* h, const std::string& name, bool ignoreCase, int& index, ZipEntryInfo& out) {
  index = -1;
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  for (size_t i = 0; i < h->offsets.size(); ++i) {
    unz_file_info64 fi{};
    if (uint32_t code = zipSeekEntry(h, static_cast<int>(i), fi)) return zipFail(code);
    const std::string entry(h->name.data(), std::min<size_t>(fi.size_filename, h->name.size() - 1));
    if (zipNamesEqual(entry, name, ignoreCase)) {
      index = static_cast<int>(i);
      zipInfoOf(h, index, fi, out);
      return kZipOk;
    }
  }
  return zipFail(kZipNotFound);
}

uint32_t zipSetBaseDir(ZipHandle* h, const std::string& folder) {
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  h->baseDir = folder;
  return kZipOk;
}

uint32_t zipUnzipToFile(ZipHandle* h, int index, const std::string& target) {
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  if (target.empty()) return zipFail(kZipArgs);
  std::string path = target;
  if (target[0] != '/' && !h->baseDir.empty()) path = h->baseDir + (h->baseDir.back() == '/' ? "" : "/") + target;
  std::string temp;
  const int fd = zipTempBeside(path, temp);
  if (fd < 0) return zipFail(kZipNoFile);
  uint32_t code = zipInflate(h, index, [&](const char* p, size_t n) { return zipWriteAll(fd, p, n) ? kZipOk : kZipWrite; });
  if (code == kZipOk && ::fchmod(fd, 0644) != 0) code = kZipWrite;
  if (::close(fd) != 0 && code == kZipOk) code = kZipWrite;
  if (code == kZipOk && ::rename(temp.c_str(), path.c_str()) != 0) code = kZipWrite;
  if (code != kZipOk) ::unlink(temp.c_str());
  return zipFail(code);
}

uint32_t zipUnzipToMemory(ZipHandle* h, int index, void* buffer, size_t size, size_t& produced) {
  produced = 0;
  if (uint32_t code = zipCheck(h, ZipHandle::kReading)) return zipFail(code);
  char* out = static_cast<char*>(buffer);
  const uint32_t code = zipInflate(h, index, [&](const char* p, size_t n) {
    if (n > size - produced) return kZipMemSize;
    std::memcpy(out + produced, p, n);
    produced += n;
    return kZipOk;
  });
  return zipFail(code);
}

// ---- Writing -----------------------------------------------------------------------------------

uint32_t zipCreate(const std::string& path, const char* password, ZipHandle*& out) {
  out = nullptr;
  std::unique_ptr<ZipHandle> h(zipNewHandle(ZipHandle::kCreating));
  if (!h) return zipFail(kZipNoAlloc);
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  h->zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (h->zip == nullptr) return zipFail(kZipNoFile);
  if (password != nullptr) {
    h->hasPassword = true;
    h->password = password;
  }
  out = h.release();
  return kZipOk;
}

uint32_t zipCreateInMemory(size_t capacity, const char* password, ZipHandle*& out) {
  out = nullptr;
  std::unique_ptr<ZipHandle> h(zipNewHandle(ZipHandle::kCreating));
  if (!h) return zipFail(kZipNoAlloc);
  h->memory = std::make_unique<ZipMemoryBlock>();
  h->memory->data.reset(new (std::nothrow) char[capacity == 0 ? 1 : capacity]);
  if (!h->memory->data) return zipFail(kZipNoAlloc);
  h->memory->capacity = capacity;
  zlib_filefunc64_def io{zipMemOpen, zipMemRead, zipMemWrite, zipMemTell, zipMemSeek, zipMemClose, zipMemError, h->memory.get()};
  h->zip = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
  if (h->zip == nullptr) return zipFail(kZipMemSize);
  if (password != nullptr) {
    h->hasPassword = true;
    h->password = password;
  }
  out = h.release();
  return kZipOk;
}

namespace {
uint32_t zipWriteFailure(ZipHandle* h, uint32_t code) {
  return h->memory && h->memory->overflow ? kZipMemSize : code;
}
}  // namespace

uint32_t zipAddFile(ZipHandle* h, const std::string& name, const std::string& sourcePath) {
  if (uint32_t code = zipCheck(h, ZipHandle::kCreating)) return zipFail(code);
  const uint32_t code = zipAddFileTo(h->zip, name, sourcePath, h->hasPassword ? h->password.c_str() : nullptr, h->chunk);
  return zipFail(code == kZipOk ? code : zipWriteFailure(h, code));
}

uint32_t zipAddMemory(ZipHandle* h, const std::string& name, const void* bytes, size_t n) {
  if (uint32_t code = zipCheck(h, ZipHandle::kCreating)) return zipFail(code);
  const char* password = h->hasPassword ? h->password.c_str() : nullptr;
  uLong crc = 0;
  if (password != nullptr) {
    crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < n; at += 1u << 30)
      crc = crc32(crc, static_cast<const Bytef*>(bytes) + at, static_cast<uInt>(std::min<size_t>(n - at, 1u << 30)));
  }
  ZipNewEntry e;
  e.modified = e.accessed = ::time(nullptr);
  uint32_t code = zipOpenEntry(h->zip, name, e, password, crc, n);
  const bool opened = code == kZipOk;
  for (size_t at = 0; code == kZipOk && at < n; at += 1u << 30)
    code = zipFromZip(zipWriteInFileInZip(h->zip, static_cast<const char*>(bytes) + at, static_cast<unsigned>(std::min<size_t>(n - at, 1u << 30))));
  if (opened) {
    const int rc = zipCloseFileInZip(h->zip);
    if (code == kZipOk) code = zipFromZip(rc);
  }
  return zipFail(code == kZipOk ? code : zipWriteFailure(h, code));
}

uint32_t zipAddFolder(ZipHandle* h, const std::string& name) {
  if (uint32_t code = zipCheck(h, ZipHandle::kCreating)) return zipFail(code);
  std::string folder = name;
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  ZipNewEntry e;
  e.mode = 040755;
  e.folder = true;
  e.modified = e.accessed = ::time(nullptr);
  uint32_t code = zipOpenEntry(h->zip, folder, e, nullptr, 0, 0);
  if (code == kZipOk) code = zipFromZip(zipCloseFileInZip(h->zip));
  return zipFail(code == kZipOk ? code : zipWriteFailure(h, code));
}

uint32_t zipGetMemory(ZipHandle* h, const void*& bytes, size_t& n) {
  bytes = nullptr;
  n = 0;
  if (h == nullptr) return zipFail(kZipArgs);
  if (h->kind != ZipHandle::kCreating) return zipFail(kZipMixed);
  if (!h->memory) return zipFail(kZipNotMemory);
  if (!h->finished) {
    const int rc = ::zipClose(h->zip, nullptr);
    h->zip = nullptr;
    h->finished = true;
    if (rc != ZIP_OK) return zipFail(zipWriteFailure(h, zipFromZip(rc)));
  }
  bytes = h->memory->data.get();
  n = h->memory->size;
  return kZipOk;
}

uint32_t zipClose(ZipHandle* h) {
  if (h == nullptr) return kZipOk;
  uint32_t code = kZipOk;
  if (h->unz != nullptr) code = zipFromUnz(unzClose(h->unz));
  if (h->zip != nullptr) {
    const int rc = ::zipClose(h->zip, nullptr);
    if (rc != ZIP_OK) code = zipWriteFailure(h, zipFromZip(rc));
  }
  delete h;
  return zipFail(code);
}

// ---- Rewriting ---------------------------------------------------------------------------------

namespace {
uint32_t zipCopyRaw(unzFile from, zipFile to, const unz_file_info64& fi, const std::string& name, const std::vector<char>& centralExtra,
                    const std::string& comment, std::vector<char>& chunk, std::vector<char>& localExtra) {
  // A data descriptor is not carried over (the sizes go into the local header); an encrypted
  // entry whose check byte was taken from its time could then not be decrypted any more.
  if ((fi.flag & 1) != 0 && (fi.flag & 8) != 0) return kZipPassword;
  int method = 0, level = 0;
  int rc = unzOpenCurrentFile3(from, &method, &level, 1, nullptr);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  const int localSize = unzGetLocalExtrafield(from, localExtra.data(), static_cast<unsigned>(localExtra.size()));
  const std::string local = zipWithoutZip64(localExtra.data(), localSize > 0 ? static_cast<size_t>(localSize) : 0);
  const std::string central = zipWithoutZip64(centralExtra.data(), std::min<size_t>(fi.size_file_extra, centralExtra.size()));
  zip_fileinfo zfi{};
  zfi.dosDate = fi.dosDate;
  zfi.internal_fa = fi.internal_fa;
  zfi.external_fa = fi.external_fa;
  const bool big = fi.uncompressed_size >= 0xFFFFFFFFULL || fi.compressed_size >= 0xFFFFFFFFULL;
  rc = zipOpenNewFileInZip4_64(to, name.c_str(), &zfi, local.data(), static_cast<uInt>(local.size()), central.data(),
                               static_cast<uInt>(central.size()), comment.empty() ? nullptr : comment.c_str(), method,
                               Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, fi.version,
                               fi.flag & ~static_cast<uLong>(8), big ? 1 : 0);
  uint32_t code = zipFromZip(rc);
  const bool opened = code == kZipOk;
  uint64_t copied = 0;
  while (code == kZipOk) {
    rc = unzReadCurrentFile(from, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (rc < 0) {
      code = rc == UNZ_ERRNO ? kZipRead : kZipCorrupt;
      break;
    }
    if (rc == 0) break;
    copied += static_cast<uint64_t>(rc);
    rc = zipWriteInFileInZip(to, chunk.data(), static_cast<unsigned>(rc));
    if (rc != ZIP_OK) code = zipFromZip(rc);
  }
  if (code == kZipOk && copied != fi.compressed_size) code = kZipCorrupt;
  if (opened) {
    const int closed = zipCloseFileInZipRaw64(to, fi.uncompressed_size, fi.crc);
    if (code == kZipOk) code = zipFromZip(closed);
  }
  unzCloseCurrentFile(from);
  return code;
}
}  // namespace

uint32_t zipRewrite(const std::string& archive, const std::string& entryName, const std::string* file) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return zipFail(kZipNoFile);
  struct stat fileSt {};
  if (file != nullptr && (::stat(file->c_str(), &fileSt) != 0 || !S_ISREG(fileSt.st_mode))) return zipFail(kZipNoFile);
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  unzFile from = unzOpen2_64(archive.c_str(), &io);
  if (from == nullptr) return zipFail(kZipRead);
  std::string temp;
  const int fd = zipTempBeside(archive, temp);
  if (fd < 0) {
    unzClose(from);
    return zipFail(kZipWrite);
  }
  const bool modeKept = ::fchmod(fd, st.st_mode & 07777) == 0;
  ::close(fd);
  zipFile to = modeKept ? zipOpen2_64(temp.c_str(), APPEND_STATUS_CREATE, nullptr, &io) : nullptr;
  uint32_t code = to == nullptr ? kZipWrite : kZipOk;

  std::vector<char> chunk(kZipChunk), name(kZipMaxName + 2), extra(0x10000), localExtra(0x10000), comment(0x10000);
  unz_global_info64 gi{};
  std::string globalComment;
  if (code == kZipOk && unzGetGlobalInfo64(from, &gi) == UNZ_OK && gi.size_comment > 0) {
    const int n = unzGetGlobalComment(from, comment.data(), static_cast<uLong>(comment.size()));
    if (n > 0) globalComment.assign(comment.data(), static_cast<size_t>(n));
  }
  int rc = code == kZipOk ? unzGoToFirstFile(from) : UNZ_END_OF_LIST_OF_FILE;
  while (code == kZipOk && rc == UNZ_OK) {
    unz_file_info64 fi{};
    rc = unzGetCurrentFileInfo64(from, &fi, name.data(), static_cast<uLong>(name.size() - 1), extra.data(),
                                 static_cast<uLong>(extra.size()), comment.data(), static_cast<uLong>(comment.size() - 1));
    if (rc != UNZ_OK) {
      code = zipFromUnz(rc);
      break;
    }
    const std::string entry(name.data(), std::min<size_t>(fi.size_filename, name.size() - 1));
    if (!zipNamesEqual(entry, entryName, true)) {
      const std::string entryComment(comment.data(), std::min<size_t>(fi.size_file_comment, comment.size() - 1));
      code = zipCopyRaw(from, to, fi, entry, extra, entryComment, chunk, localExtra);
    }
    if (code == kZipOk) rc = unzGoToNextFile(from);
  }
  if (code == kZipOk && rc != UNZ_END_OF_LIST_OF_FILE) code = zipFromUnz(rc);
  if (code == kZipOk && file != nullptr) code = zipAddFileTo(to, entryName, *file, nullptr, chunk);
  if (to != nullptr) {
    const int closed = ::zipClose(to, globalComment.empty() ? nullptr : globalComment.c_str());
    if (code == kZipOk && closed != ZIP_OK) code = kZipWrite;
  }
  unzClose(from);
  if (code == kZipOk && !zipSyncFile(temp)) code = kZipWrite;
  if (code == kZipOk && ::rename(temp.c_str(), archive.c_str()) != 0) code = kZipWrite;
  if (code != kZipOk) ::unlink(temp.c_str());
  return zipFail(code);
}

}  // namespace plat
