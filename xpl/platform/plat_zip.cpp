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
#include "xpl/platform/plat_random.h"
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
  std::vector<char> plain;            // decrypted data inflated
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

// Names without the UTF-8 flag are code page 437 (as the ZIP format and Python's zipfile read them).
constexpr uint16_t kZipCp437High[128] = {0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string zipEntryName(const char* raw, size_t n, uLong flag) {
  std::string name(raw, n);
  if ((flag & 0x800) != 0 || zipIsAscii(name)) return name;
  std::string out;
  out.reserve(n * 2);
  for (unsigned char c : name) {
    const uint32_t cp = c < 0x80 ? c : kZipCp437High[c - 0x80];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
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

// PKWARE's traditional cipher. minizip's own is not used: in the library as built here its check
// bytes and keys do not match what Info-ZIP and Python make and expect.
struct ZipCipher {
  const z_crc_t* table = get_crc_table();
  uint32_t keys[3] = {0x12345678, 0x23456789, 0x34567890};

  explicit ZipCipher(const char* password) {
    for (const char* p = password; *p != 0; ++p) update(static_cast<unsigned char>(*p));
  }
  uint32_t crcByte(uint32_t crc, unsigned char b) const { return static_cast<uint32_t>(table[(crc ^ b) & 0xFF]) ^ (crc >> 8); }
  void update(unsigned char c) {
    keys[0] = crcByte(keys[0], c);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = crcByte(keys[2], static_cast<unsigned char>(keys[1] >> 24));
  }
  unsigned char stream() const {
    const uint32_t t = (keys[2] | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
  }
  unsigned char encrypt(unsigned char c) {
    const unsigned char out = c ^ stream();
    update(c);
    return out;
  }
  unsigned char decrypt(unsigned char c) {
    const unsigned char out = c ^ stream();
    update(out);
    return out;
  }
};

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
  e.name = zipEntryName(h->name.data(), std::min<size_t>(fi.size_filename, h->name.size() - 1), fi.flag);
  e.attributes = zipAttributesOf(fi);
  if (!e.name.empty() && e.name.back() == '/') e.attributes |= 0x10;
  e.compressedSize = fi.compressed_size;
  e.uncompressedSize = fi.uncompressed_size;
  e.encrypted = (fi.flag & 1) != 0;
  zipTimesOf(reinterpret_cast<const unsigned char*>(h->extra.data()), std::min<size_t>(fi.size_file_extra, h->extra.size()),
             fi.dosDate, e);
}

// An encrypted entry: its raw bytes decrypted and inflated here. A wrong password shows in the
// header's check byte, or (one time in 256) in the inflate or the CRC.
template <typename Sink>
uint32_t zipInflateEncrypted(ZipHandle* h, const unz_file_info64& fi, Sink& sink) {
  int method = 0, level = 0;
  int rc = unzOpenCurrentFile3(h->unz, &method, &level, 1, nullptr);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  if (method != 0 && method != Z_DEFLATED) {
    unzCloseCurrentFile(h->unz);
    return kZipCorrupt;
  }
  if (h->plain.empty()) h->plain.resize(kZipChunk);
  ZipCipher cipher(h->password.c_str());
  const unsigned char check = (fi.flag & 8) != 0 ? static_cast<unsigned char>((fi.dosDate >> 8) & 0xFF)
                                                  : static_cast<unsigned char>((fi.crc >> 24) & 0xFF);
  z_stream zs{};
  bool inflating = false;
  uint32_t code = kZipOk;
  size_t header = 0;
  unsigned char last = 0;
  uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ended = method == 0;
  auto deliver = [&](const char* p, size_t n) {
    produced += n;
    if (produced > fi.uncompressed_size) return kZipCorrupt;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    return sink(p, n);
  };
  if (method == Z_DEFLATED) {
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) code = kZipFlate;
    inflating = code == kZipOk;
  }
  while (code == kZipOk) {
    rc = unzReadCurrentFile(h->unz, h->chunk.data(), static_cast<unsigned>(h->chunk.size()));
    if (rc < 0) {
      code = rc == UNZ_ERRNO ? kZipRead : kZipCorrupt;
      break;
    }
    if (rc == 0) break;
    auto* p = reinterpret_cast<unsigned char*>(h->chunk.data());
    size_t n = static_cast<size_t>(rc);
    for (size_t i = 0; i < n; ++i) p[i] = cipher.decrypt(p[i]);
    while (header < 12 && n > 0) {
      last = *p++;
      --n;
      if (++header == 12 && last != check) code = kZipPassword;
    }
    if (code != kZipOk || n == 0) continue;
    if (method == 0) {
      code = deliver(reinterpret_cast<const char*>(p), n);
      continue;
    }
    zs.next_in = p;
    zs.avail_in = static_cast<uInt>(n);
    while (code == kZipOk && zs.avail_in > 0 && !ended) {
      zs.next_out = reinterpret_cast<Bytef*>(h->plain.data());
      zs.avail_out = static_cast<uInt>(h->plain.size());
      const int z = inflate(&zs, Z_NO_FLUSH);
      if (z != Z_OK && z != Z_STREAM_END) code = kZipPassword;
      const size_t have = h->plain.size() - zs.avail_out;
      if (code == kZipOk && have > 0) code = deliver(h->plain.data(), have);
      if (z == Z_STREAM_END) ended = true;
      if (z == Z_BUF_ERROR) break;
    }
  }
  // Output inflate still holds when the input ran out exactly as its buffer filled.
  while (code == kZipOk && inflating && !ended && header == 12) {
    zs.next_in = nullptr;
    zs.avail_in = 0;
    zs.next_out = reinterpret_cast<Bytef*>(h->plain.data());
    zs.avail_out = static_cast<uInt>(h->plain.size());
    const int z = inflate(&zs, Z_NO_FLUSH);
    const size_t have = h->plain.size() - zs.avail_out;
    if (have > 0) code = deliver(h->plain.data(), have);
    if (z == Z_STREAM_END) ended = true;
    if (z != Z_OK || have == 0) break;
  }
  if (inflating) inflateEnd(&zs);
  unzCloseCurrentFile(h->unz);
  if (code == kZipOk && (header < 12 || !ended || produced != fi.uncompressed_size || crc != fi.crc)) code = kZipPassword;
  return code;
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
  if (encrypted) return zipInflateEncrypted(h, fi, sink);
  int rc = unzOpenCurrentFile3(h->unz, nullptr, nullptr, 0, nullptr);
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


// ---- Writing -----------------------------------------------------------------------------------

struct ZipNewEntry {
  uint32_t mode = 0100644;
  int64_t modified = 0;
  int64_t accessed = 0;
  bool folder = false;
};

// With `encrypted` the entry is written raw: the caller deflates and encrypts (ZipEntryWriter).
uint32_t zipOpenEntry(zipFile zf, const std::string& name, const ZipNewEntry& n, bool encrypted, uint64_t size) {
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
  const uLong flagBase = (zipIsAscii(name) ? 0 : 0x800) | (encrypted ? 1 : 0);
  const int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &zfi, local.data(), static_cast<uInt>(local.size()), central.data(),
                                         static_cast<uInt>(central.size()), nullptr, n.folder ? 0 : Z_DEFLATED,
                                         n.folder ? 0 : Z_DEFAULT_COMPRESSION, encrypted ? 1 : 0, -MAX_WBITS, 8,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 45, flagBase, size >= 0xFFFFFFFFULL ? 1 : 0);
  return zipFromZip(rc);
}

// One entry's data on its way into an archive. With a password the data is deflated here and
// encrypted (ZipCipher), then written raw.
class ZipEntryWriter {
 public:
  explicit ZipEntryWriter(zipFile zf) : m_zf(zf) {}
  ~ZipEntryWriter() {
    if (m_deflating) deflateEnd(&m_zs);
  }
  ZipEntryWriter(const ZipEntryWriter&) = delete;
  ZipEntryWriter& operator=(const ZipEntryWriter&) = delete;

  uint32_t open(const std::string& name, const ZipNewEntry& n, const char* password, uLong crc, uint64_t size) {
    m_encrypted = password != nullptr && !n.folder;
    uint32_t code = zipOpenEntry(m_zf, name, n, m_encrypted, size);
    if (code != kZipOk) return code;
    m_open = true;
    if (!m_encrypted) return kZipOk;
    m_cipher = std::make_unique<ZipCipher>(password);
    unsigned char header[12];
    randomBytes(header, 10);
    header[10] = static_cast<unsigned char>((crc >> 16) & 0xFF);
    header[11] = static_cast<unsigned char>((crc >> 24) & 0xFF);
    for (unsigned char& c : header) c = m_cipher->encrypt(c);
    code = zipFromZip(zipWriteInFileInZip(m_zf, header, sizeof header));
    if (code != kZipOk) return code;
    if (deflateInit2(&m_zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return kZipFlate;
    m_deflating = true;
    m_out.resize(64 * 1024);
    return kZipOk;
  }

  uint32_t write(const void* bytes, size_t n) {
    if (!m_encrypted) return zipFromZip(zipWriteInFileInZip(m_zf, bytes, static_cast<unsigned>(n)));
    m_zs.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    m_zs.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }

  uint32_t close(uint64_t size, uLong crc) {
    if (!m_open) return kZipOk;
    m_open = false;
    if (!m_encrypted) return zipFromZip(zipCloseFileInZip(m_zf));
    m_zs.next_in = nullptr;
    m_zs.avail_in = 0;
    const uint32_t code = pump(Z_FINISH);
    const int rc = zipCloseFileInZipRaw64(m_zf, size, crc);
    return code != kZipOk ? code : zipFromZip(rc);
  }

 private:
  uint32_t pump(int flush) {
    for (;;) {
      m_zs.next_out = reinterpret_cast<Bytef*>(m_out.data());
      m_zs.avail_out = static_cast<uInt>(m_out.size());
      const int rc = deflate(&m_zs, flush);
      if (rc == Z_STREAM_ERROR) return kZipFlate;
      const size_t have = m_out.size() - m_zs.avail_out;
      for (size_t i = 0; i < have; ++i) m_out[i] = static_cast<char>(m_cipher->encrypt(static_cast<unsigned char>(m_out[i])));
      if (have > 0) {
        const uint32_t code = zipFromZip(zipWriteInFileInZip(m_zf, m_out.data(), static_cast<unsigned>(have)));
        if (code != kZipOk) return code;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : m_zs.avail_out != 0) return kZipOk;
    }
  }

  zipFile m_zf;
  bool m_open = false;
  bool m_encrypted = false;
  bool m_deflating = false;
  std::unique_ptr<ZipCipher> m_cipher;
  z_stream m_zs{};
  std::vector<char> m_out;
};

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
  ZipEntryWriter writer(zf);
  if (code == kZipOk) code = writer.open(name, n, password, crc, static_cast<uint64_t>(st.st_size));
  uint64_t size = 0;
  uLong dataCrc = crc32(0, nullptr, 0);
  while (code == kZipOk) {
    const ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) code = kZipRead;
    if (r <= 0) break;
    size += static_cast<uint64_t>(r);
    dataCrc = crc32(dataCrc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(r));
    code = writer.write(chunk.data(), static_cast<size_t>(r));
  }
  // A file that changed between the passes would carry a wrong check byte.
  if (code == kZipOk && password != nullptr && dataCrc != crc) code = kZipRead;
  const uint32_t closed = writer.close(size, dataCrc);
  if (code == kZipOk) code = closed;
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
    const std::string entry = zipEntryName(h->name.data(), std::min<size_t>(fi.size_filename, h->name.size() - 1), fi.flag);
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
  if (password == nullptr) {
    crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < n; at += 1u << 30)
      crc = crc32(crc, static_cast<const Bytef*>(bytes) + at, static_cast<uInt>(std::min<size_t>(n - at, 1u << 30)));
  }
  ZipEntryWriter writer(h->zip);
  uint32_t code = writer.open(name, e, password, crc, n);
  for (size_t at = 0; code == kZipOk && at < n; at += 1u << 30)
    code = writer.write(static_cast<const char*>(bytes) + at, std::min<size_t>(n - at, 1u << 30));
  const uint32_t closed = writer.close(n, crc);
  if (code == kZipOk) code = closed;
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
  uint32_t code = zipOpenEntry(h->zip, folder, e, false, 0);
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
//
// The new archive is written here, not through minizip: kept entries are copied as raw bytes
// (copy_file_range, else pread and write), so a rewrite costs about one copy of the archive.

namespace {
class ZipRawOut {
 public:
  explicit ZipRawOut(int fd) : m_fd(fd) { m_buffer.reserve(1 << 16); }

  bool put(const void* bytes, size_t n) {
    m_pos += n;
    if (m_buffer.size() + n > (1 << 16) && !flush()) return false;
    if (n >= (1 << 16)) return zipWriteAll(m_fd, static_cast<const char*>(bytes), n);
    m_buffer.append(static_cast<const char*>(bytes), n);
    return true;
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  bool flush() {
    const bool ok = zipWriteAll(m_fd, m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok;
  }
  uint64_t pos() const { return m_pos; }

  // Copies n bytes of `source` from `offset`.
  bool copyFrom(int source, uint64_t offset, uint64_t n, std::vector<char>& chunk) {
    if (!flush()) return false;
    auto in = static_cast<off64_t>(offset);
    bool kernel = true;
    while (n > 0) {
      if (kernel) {
        const ssize_t c = ::copy_file_range(source, &in, m_fd, nullptr, static_cast<size_t>(std::min<uint64_t>(n, 1 << 30)), 0);
        if (c > 0) {
          n -= static_cast<uint64_t>(c);
          m_pos += static_cast<uint64_t>(c);
          continue;
        }
        if (c == 0) return false;  // the source ends early
        if (errno == EINTR) continue;
        kernel = false;  // not offered between these files: copy through memory
      }
      const ssize_t r = ::pread(source, chunk.data(), static_cast<size_t>(std::min<uint64_t>(n, chunk.size())), in);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || !zipWriteAll(m_fd, chunk.data(), static_cast<size_t>(r))) return false;
      in += r;
      n -= static_cast<uint64_t>(r);
      m_pos += static_cast<uint64_t>(r);
    }
    return true;
  }
  bool patch(uint64_t at, const std::string& bytes) {
    return flush() && ::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off64_t>(at)) == static_cast<ssize_t>(bytes.size());
  }

  std::string central;  //!< the central directory, built as entries are written
  uint64_t entries = 0;

 private:
  int m_fd;
  uint64_t m_pos = 0;
  std::string m_buffer;
};

struct ZipRawEntry {
  std::string name;
  uint32_t madeBy = 0, needed = 20, flag = 0, method = 0, dosDate = 0, crc = 0, internal = 0, external = 0;
  uint64_t compressed = 0, uncompressed = 0, offset = 0;
  std::string localExtra, centralExtra, comment;
};

void zipPut64(std::string& out, uint64_t v) {
  zipPut32(out, static_cast<uint32_t>(v));
  zipPut32(out, static_cast<uint32_t>(v >> 32));
}

constexpr uint64_t kZipSmallMax = 0xFFFFFFFFULL;

// The local header; with `zip64` the sizes go into a zip64 record (16 bytes after the name's
// extra header, at offset 30 + name + 4).
std::string zipLocalHeader(const ZipRawEntry& e, bool zip64) {
  std::string h;
  zipPut32(h, 0x04034b50);
  zipPut16(h, zip64 ? std::max<uint32_t>(e.needed, 45) : e.needed);
  zipPut16(h, e.flag);
  zipPut16(h, e.method);
  zipPut32(h, e.dosDate);
  zipPut32(h, e.crc);
  zipPut32(h, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.compressed));
  zipPut32(h, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(e.uncompressed));
  zipPut16(h, static_cast<uint32_t>(e.name.size()));
  zipPut16(h, static_cast<uint32_t>(e.localExtra.size() + (zip64 ? 20 : 0)));
  h += e.name;
  if (zip64) {
    zipPut16(h, 0x0001);
    zipPut16(h, 16);
    zipPut64(h, e.uncompressed);
    zipPut64(h, e.compressed);
  }
  h += e.localExtra;
  return h;
}

void zipAppendCentral(ZipRawOut& out, const ZipRawEntry& e) {
  std::string z64;
  if (e.uncompressed >= kZipSmallMax) zipPut64(z64, e.uncompressed);
  if (e.compressed >= kZipSmallMax) zipPut64(z64, e.compressed);
  if (e.offset >= kZipSmallMax) zipPut64(z64, e.offset);
  std::string& c = out.central;
  zipPut32(c, 0x02014b50);
  zipPut16(c, e.madeBy);
  zipPut16(c, z64.empty() ? e.needed : std::max<uint32_t>(e.needed, 45));
  zipPut16(c, e.flag);
  zipPut16(c, e.method);
  zipPut32(c, e.dosDate);
  zipPut32(c, e.crc);
  zipPut32(c, e.compressed >= kZipSmallMax ? 0xFFFFFFFFu : static_cast<uint32_t>(e.compressed));
  zipPut32(c, e.uncompressed >= kZipSmallMax ? 0xFFFFFFFFu : static_cast<uint32_t>(e.uncompressed));
  zipPut16(c, static_cast<uint32_t>(e.name.size()));
  zipPut16(c, static_cast<uint32_t>(e.centralExtra.size() + (z64.empty() ? 0 : 4 + z64.size())));
  zipPut16(c, static_cast<uint32_t>(e.comment.size()));
  zipPut16(c, 0);
  zipPut16(c, e.internal);
  zipPut32(c, e.external);
  zipPut32(c, e.offset >= kZipSmallMax ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
  c += e.name;
  if (!z64.empty()) {
    zipPut16(c, 0x0001);
    zipPut16(c, static_cast<uint32_t>(z64.size()));
    c += z64;
  }
  c += e.centralExtra;
  c += e.comment;
  ++out.entries;
}

bool zipFinishArchive(ZipRawOut& out, const std::string& comment) {
  const uint64_t start = out.pos(), size = out.central.size();
  if (!out.put(out.central)) return false;
  std::string end;
  if (out.entries >= 0xFFFF || start >= kZipSmallMax || size >= kZipSmallMax) {
    const uint64_t record = out.pos();
    zipPut32(end, 0x06064b50);
    zipPut64(end, 44);
    zipPut16(end, 45);
    zipPut16(end, 45);
    zipPut32(end, 0);
    zipPut32(end, 0);
    zipPut64(end, out.entries);
    zipPut64(end, out.entries);
    zipPut64(end, size);
    zipPut64(end, start);
    zipPut32(end, 0x07064b50);
    zipPut32(end, 0);
    zipPut64(end, record);
    zipPut32(end, 1);
  }
  zipPut32(end, 0x06054b50);
  zipPut32(end, 0);
  zipPut16(end, static_cast<uint32_t>(std::min<uint64_t>(out.entries, 0xFFFF)));
  zipPut16(end, static_cast<uint32_t>(std::min<uint64_t>(out.entries, 0xFFFF)));
  zipPut32(end, static_cast<uint32_t>(std::min<uint64_t>(size, kZipSmallMax)));
  zipPut32(end, static_cast<uint32_t>(std::min<uint64_t>(start, kZipSmallMax)));
  zipPut16(end, static_cast<uint32_t>(comment.size()));
  end += comment;
  return out.put(end) && out.flush();
}

// Copies the reader's current entry, raw.
uint32_t zipCopyEntry(unzFile from, int source, uint64_t sourceSize, ZipRawOut& out, const unz_file_info64& fi,
                      ZipRawEntry& e, std::vector<char>& chunk, std::vector<char>& localExtra) {
  int method = 0, level = 0;
  const int rc = unzOpenCurrentFile3(from, &method, &level, 1, nullptr);
  if (rc != UNZ_OK) return zipFromUnz(rc);
  const uint64_t data = unzGetCurrentFileZStreamPos64(from);
  const int localSize = unzGetLocalExtrafield(from, localExtra.data(), static_cast<unsigned>(localExtra.size()));
  unzCloseCurrentFile(from);
  if (data > sourceSize || fi.compressed_size > sourceSize - data) return kZipCorrupt;
  // The sizes go into the local header, so no data descriptor is needed; an encrypted entry
  // keeps its flag (its check byte was taken from its time) and so gets its descriptor.
  e.flag = static_cast<uint32_t>((fi.flag & 1) != 0 ? fi.flag : fi.flag & ~8UL) & 0xFFFF;
  e.madeBy = static_cast<uint32_t>(fi.version & 0xFFFF);
  e.needed = static_cast<uint32_t>(fi.version_needed & 0xFFFF);
  e.method = static_cast<uint32_t>(method);
  e.dosDate = static_cast<uint32_t>(fi.dosDate);
  e.crc = static_cast<uint32_t>(fi.crc);
  e.compressed = fi.compressed_size;
  e.uncompressed = fi.uncompressed_size;
  e.internal = static_cast<uint32_t>(fi.internal_fa & 0xFFFF);
  e.external = static_cast<uint32_t>(fi.external_fa);
  e.localExtra = zipWithoutZip64(localExtra.data(), localSize > 0 ? static_cast<size_t>(localSize) : 0);
  e.offset = out.pos();
  const bool zip64 = e.compressed >= kZipSmallMax || e.uncompressed >= kZipSmallMax;
  if (!out.put(zipLocalHeader(e, zip64)) || !out.copyFrom(source, data, e.compressed, chunk)) return kZipWrite;
  if ((e.flag & 8) != 0) {
    std::string d;
    zipPut32(d, 0x08074b50);
    zipPut32(d, e.crc);
    if (zip64) {
      zipPut64(d, e.compressed);
      zipPut64(d, e.uncompressed);
    } else {
      zipPut32(d, static_cast<uint32_t>(e.compressed));
      zipPut32(d, static_cast<uint32_t>(e.uncompressed));
    }
    if (!out.put(d)) return kZipWrite;
  }
  zipAppendCentral(out, e);
  return kZipOk;
}

// Adds a file, deflated, under `name`.
uint32_t zipAppendFile(ZipRawOut& out, const std::string& name, const std::string& path, std::vector<char>& chunk) {
  if (name.empty() || name.size() > kZipMaxName) return kZipArgs;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kZipNoFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kZipNoFile;
  ZipRawEntry e;
  e.name = name;
  e.madeBy = (3 << 8) | 45;
  e.flag = zipIsAscii(name) ? 0 : 0x800;
  e.method = Z_DEFLATED;
  e.dosDate = static_cast<uint32_t>(zipDosDateOf(st.st_mtim.tv_sec));
  e.external = static_cast<uint32_t>(st.st_mode) << 16 | 0x20 | ((st.st_mode & 0222) == 0 ? 0x01 : 0);
  zipPut16(e.localExtra, 0x5455);
  zipPut16(e.localExtra, 9);
  e.localExtra.push_back(3);
  zipPut32(e.localExtra, zipUnixTime(st.st_mtim.tv_sec));
  zipPut32(e.localExtra, zipUnixTime(st.st_atim.tv_sec));
  zipPut16(e.centralExtra, 0x5455);
  zipPut16(e.centralExtra, 5);
  e.centralExtra.push_back(3);
  zipPut32(e.centralExtra, zipUnixTime(st.st_mtim.tv_sec));
  const bool zip64 = static_cast<uint64_t>(st.st_size) >= kZipSmallMax / 2;  // room for growth while deflating
  e.offset = out.pos();
  uint32_t code = out.put(zipLocalHeader(e, zip64)) ? kZipOk : kZipWrite;
  z_stream zs{};
  if (code == kZipOk && deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) code = kZipFlate;
  const bool deflating = code == kZipOk;
  std::vector<char> packed(kZipChunk);
  uLong crc = crc32(0, nullptr, 0);
  bool done = false;
  while (code == kZipOk && !done) {
    const ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      code = kZipRead;
      break;
    }
    done = r == 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(r));
    e.uncompressed += static_cast<uint64_t>(r);
    zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(r);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(packed.data());
      zs.avail_out = static_cast<uInt>(packed.size());
      if (deflate(&zs, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) code = kZipFlate;
      const size_t have = packed.size() - zs.avail_out;
      e.compressed += have;
      if (code == kZipOk && have > 0 && !out.put(packed.data(), have)) code = kZipWrite;
    } while (code == kZipOk && zs.avail_out == 0);
  }
  if (deflating) deflateEnd(&zs);
  ::close(fd);
  if (code != kZipOk) return code;
  if (!zip64 && (e.compressed >= kZipSmallMax || e.uncompressed >= kZipSmallMax)) return kZipWrite;  // grew while read
  e.crc = static_cast<uint32_t>(crc);
  std::string sizes;
  zipPut32(sizes, e.crc);
  if (zip64) {
    std::string big;
    zipPut64(big, e.uncompressed);
    zipPut64(big, e.compressed);
    if (!out.patch(e.offset + 14, sizes) || !out.patch(e.offset + 30 + e.name.size() + 4, big)) return kZipWrite;
  } else {
    zipPut32(sizes, static_cast<uint32_t>(e.compressed));
    zipPut32(sizes, static_cast<uint32_t>(e.uncompressed));
    if (!out.patch(e.offset + 14, sizes)) return kZipWrite;
  }
  zipAppendCentral(out, e);
  return kZipOk;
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
  const int source = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  std::string temp;
  const int fd = source < 0 ? -1 : zipTempBeside(archive, temp);
  if (fd < 0) {
    if (source >= 0) ::close(source);
    unzClose(from);
    return zipFail(source < 0 ? kZipRead : kZipWrite);
  }
  uint32_t code = ::fchmod(fd, st.st_mode & 07777) == 0 ? kZipOk : kZipWrite;
  ZipRawOut out(fd);
  std::vector<char> chunk(kZipChunk), name(kZipMaxName + 2), extra(0x10000), localExtra(0x10000), comment(0x10000);
  unz_global_info64 gi{};
  std::string globalComment;
  if (code == kZipOk && unzGetGlobalInfo64(from, &gi) == UNZ_OK && gi.size_comment > 0) {
    const int n = unzGetGlobalComment(from, comment.data(), static_cast<uLong>(comment.size()));
    if (n > 0) globalComment.assign(comment.data(), static_cast<size_t>(n));
  }
  int rc = code == kZipOk ? unzGoToFirstFile(from) : UNZ_END_OF_LIST_OF_FILE;
  ZipRawEntry e;
  while (code == kZipOk && rc == UNZ_OK) {
    unz_file_info64 fi{};
    rc = unzGetCurrentFileInfo64(from, &fi, name.data(), static_cast<uLong>(name.size() - 1), extra.data(),
                                 static_cast<uLong>(extra.size()), comment.data(), static_cast<uLong>(comment.size() - 1));
    if (rc != UNZ_OK) {
      code = zipFromUnz(rc);
      break;
    }
    e.name.assign(name.data(), std::min<size_t>(fi.size_filename, name.size() - 1));  // written as it was
    if (!zipNamesEqual(zipEntryName(e.name.data(), e.name.size(), fi.flag), entryName, true)) {
      e.comment.assign(comment.data(), std::min<size_t>(fi.size_file_comment, comment.size() - 1));
      e.centralExtra = zipWithoutZip64(extra.data(), std::min<size_t>(fi.size_file_extra, extra.size()));
      code = zipCopyEntry(from, source, static_cast<uint64_t>(st.st_size), out, fi, e, chunk, localExtra);
    }
    if (code == kZipOk) rc = unzGoToNextFile(from);
  }
  if (code == kZipOk && rc != UNZ_END_OF_LIST_OF_FILE) code = zipFromUnz(rc);
  if (code == kZipOk && file != nullptr) code = zipAppendFile(out, entryName, *file, chunk);
  if (code == kZipOk && !zipFinishArchive(out, globalComment)) code = kZipWrite;
  unzClose(from);
  ::close(source);
  if (code == kZipOk && ::fsync(fd) != 0) code = kZipWrite;
  if (::close(fd) != 0 && code == kZipOk) code = kZipWrite;
  if (code == kZipOk && ::rename(temp.c_str(), archive.c_str()) != 0) code = kZipWrite;
  if (code != kZipOk) ::unlink(temp.c_str());
  return zipFail(code);
}

}  // namespace plat
