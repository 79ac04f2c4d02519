// xpl/platform/plat_cfb.cpp — compound-file reader and property set parser (layouts in
// plat_cfb.h).
#include "xpl/platform/plat_cfb.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plat {

namespace {

constexpr const char* kCfbApi = "StgOpenStorage";
constexpr uint32_t kCfbInvalidData = 13;
constexpr size_t kCfbHeaderBytes = 512;
constexpr size_t kCfbDirEntryBytes = 128;
constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kCfbFreeSect = 0xFFFFFFFF;
// Sector numbers above this are markers, not places in the file. The loops that collect FAT
// sectors test against it before they use a number as an offset.
constexpr uint32_t kCfbMaxRegSect = 0xFFFFFFFA;
constexpr uint32_t kCfbNoStream = 0xFFFFFFFF;
constexpr uint32_t kCfbMiniSectorBytes = 64;
constexpr size_t kCfbHeaderDifat = 109;
// This bounds what a looping or huge directory chain can make load() allocate. readChain() also
// compares its size argument with this very value to recognise a caller that does not know the
// length, so the two uses must change together.
constexpr size_t kCfbMaxDirectoryBytes = 64 * 1024 * 1024;
constexpr uint32_t kCfbCodePageUtf16 = 1200;

const uint8_t kCfbSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

uint16_t cfbLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift because a byte of 0x80 or more shifted by 24 would
// reach the sign bit of an int.
uint32_t cfbLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t cfbLe64(const uint8_t* p) { return cfbLe32(p) | static_cast<uint64_t>(cfbLe32(p + 4)) << 32; }
const uint8_t* cfbBytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The first three fields are laid out little-endian and the last eight bytes in order, so the
// result can be compared byte for byte with an identifier in a stream. A d1 of 0xF29F85E0 becomes
// E0 85 9F F2.
FormatId cfbFormat(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  FormatId f{};
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(d1 >> (8 * i));
  f[4] = static_cast<uint8_t>(d2);
  f[5] = static_cast<uint8_t>(d2 >> 8);
  f[6] = static_cast<uint8_t>(d3);
  f[7] = static_cast<uint8_t>(d3 >> 8);
  for (size_t i = 0; i < 8; ++i) f[8 + i] = d4[i];
  return f;
}

// Code points are not checked here; the callers replace surrogates first and cannot exceed
// 0x10FFFF. U+20AC takes the three-byte branch and gives E2 82 AC.
void cfbAppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

//! UTF-16LE units to UTF-8, ending at the first NUL; a lone surrogate becomes U+FFFD.
std::string cfbUtf16(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = cfbLe16(p + 2 * i);
    if (u == 0) break;
    // The test on i + 1 keeps the look at the second unit inside the text. The pair D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its partner
    // consumes only itself, so the next unit is still decoded on its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t low = cfbLe16(p + 2 * i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cfbAppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    cfbAppendUtf8(out, u);
  }
  return out;
}

//! Code-page bytes to UTF-8 through iconv, ending at the first NUL; what does not convert is
//! U+FFFD.
std::string cfbCodePageText(const uint8_t* p, size_t size, uint16_t codePage) {
  // UTF-16 must branch off before the byte search for a NUL, since every ASCII character in it has
  // a zero byte. An odd last byte is dropped by the division.
  if (codePage == kCfbCodePageUtf16) return cfbUtf16(p, size / 2);
  const void* nul = std::memchr(p, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
  std::string from;
  if (codePage == 65001) from = "UTF-8";
  else if (codePage == 0 || codePage == 0xFFFF) from = "CP1252";  // no code page: the Western one
  else from = "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  // A code page iconv does not know is read as the Western one instead of losing the text.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP1252");
  std::string out;
  // Without any converter, ASCII still passes and every other byte becomes U+FFFD.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (size_t i = 0; i < size; ++i) cfbAppendUtf8(out, p[i] < 0x80 ? p[i] : 0xFFFD);
    return out;
  }
  char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
  size_t inLeft = size;
  char buffer[1024];
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // E2BIG only means the buffer is full: what was converted has been appended, and the next
    // round goes on from where iconv left the input pointer.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or cut sequence: one byte becomes U+FFFD, the conversion goes on after it.
      cfbAppendUtf8(out, 0xFFFD);
      // Dropping one byte at each failure guarantees that the loop ends.
      ++in;
      --inLeft;
      // This puts the converter back in its initial state, so a broken sequence does not affect
      // the bytes after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

//! The value at `at` of a section of `size` bytes; false when it runs past the section.
bool cfbValue(const uint8_t* s, size_t size, size_t at, uint16_t codePage, PropertyValue& v) {
  // The first test must come before the subtraction, which would wrap for an offset past the end.
  // The same pattern guards the other offsets taken from the data.
  if (at > size || size - at < 4) return false;
  v = PropertyValue();
  // The type field takes four bytes, of which the low two are used; the value starts after all
  // four.
  v.type = cfbLe16(s + at);
  const uint8_t* p = s + at + 4;
  const size_t left = size - at - 4;
  switch (v.type) {
    case kVtI2:
    case kVtBool:
      if (left < 2) return false;
      // The sign is extended, so code page 65001 arrives here as -535; parsePropertySet() casts it
      // back to 16 bits to recover it.
      v.integer = static_cast<int16_t>(cfbLe16(p));
      return true;
    case kVtI4:
      if (left < 4) return false;
      v.integer = static_cast<int32_t>(cfbLe32(p));
      return true;
    case kVtR4: {
      if (left < 4) return false;
      uint32_t bits = cfbLe32(p);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      v.real = f;
      return true;
    }
    case kVtR8: {
      if (left < 8) return false;
      uint64_t bits = cfbLe64(p);
      std::memcpy(&v.real, &bits, sizeof v.real);
      return true;
    }
    case kVtBstr:
    case kVtLpstr: {
      if (left < 4) return false;
      uint32_t bytes = cfbLe32(p);
      if (codePage == kCfbCodePageUtf16) {
        // Under UTF-16 the size counts characters of two bytes.
        if (bytes > (left - 4) / 2) return false;
        // The check before it keeps the doubled size within the section, so the 32-bit product
        // cannot wrap.
        bytes *= 2;
      }
      if (bytes > left - 4) return false;
      v.text = cfbCodePageText(p + 4, bytes, codePage);
      return true;
    }
    case kVtLpwstr: {
      if (left < 4) return false;
      uint32_t chars = cfbLe32(p);
      if (chars > (left - 4) / 2) return false;
      v.text = cfbUtf16(p + 4, chars);
      return true;
    }
    case kVtFiletime:
      if (left < 8) return false;
      v.filetime = cfbLe64(p);
      return true;
    // An unsupported type still counts as success, because a false here would make
    // parsePropertySet() reject the whole set.
    default:
      return true;  // kept as a type without a value
  }
}

}  // namespace

FormatId summaryInformationFormat() {
  return cfbFormat(0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9});
}
FormatId docSummaryInformationFormat() {
  return cfbFormat(0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE});
}
FormatId userDefinedPropertiesFormat() {
  return cfbFormat(0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE});
}

// The first match wins when an id occurs twice. The pointer refers into `properties`, so it is
// valid only while that vector is unchanged; null means no such id.
const Property* PropertySection::find(uint32_t id) const {
  for (const Property& p : properties)
    if (p.id == id) return &p;
  return nullptr;
}

// Finds the section whose identifier equals `format`, then reads its table of (id, offset) pairs
// twice: once for the code page, once for everything else. kAbsent means a readable header without
// that section, kMalformed a count, offset or value that does not fit. `out` is written only with
// kFound.
PropertySetStatus parsePropertySet(const std::string& stream, const FormatId& format, PropertySection& out) {
  const uint8_t* d = cfbBytes(stream);
  const size_t size = stream.size();
  if (size < 28 || cfbLe16(d) != 0xFFFE) return PropertySetStatus::kMalformed;
  const uint32_t sections = cfbLe32(d + 24);
  // The header takes 28 bytes and each section entry 20, an identifier and an offset, so two
  // sections need at least 68 bytes.
  if (sections == 0 || sections > 2 || size - 28 < 20ull * sections) return PropertySetStatus::kMalformed;
  for (uint32_t k = 0; k < sections; ++k) {
    const uint8_t* entry = d + 28 + 20 * k;
    if (std::memcmp(entry, format.data(), 16) != 0) continue;
    const uint32_t offset = cfbLe32(entry + 16);
    if (offset > size || size - offset < 8) return PropertySetStatus::kMalformed;
    const uint8_t* s = d + offset;
    // The section's size counts from its own start, including the eight bytes of size and count.
    // Property offsets are relative to that start too, so they are checked against this size and
    // not the stream's.
    const size_t sectionSize = cfbLe32(s);
    if (sectionSize < 8 || sectionSize > size - offset) return PropertySetStatus::kMalformed;
    const uint32_t count = cfbLe32(s + 4);
    // Each table entry takes eight bytes: a section of 48 bytes can list at most (48 - 8) / 8 = 5
    // properties. Dividing the room avoids multiplying a count that comes from the data.
    if (count > kMaxSectionProperties || count > (sectionSize - 8) / 8) return PropertySetStatus::kMalformed;
    PropertySection section;
    section.format = format;
    // The code page first: the texts and the dictionary depend on it.
    for (uint32_t i = 0; i < count; ++i) {
      if (cfbLe32(s + 8 + 8 * i) != 1) continue;
      PropertyValue v;
      // A code page that cannot be read, or has another type, is not an error; the section keeps
      // its default.
      if (cfbValue(s, sectionSize, cfbLe32(s + 12 + 8 * i), 0, v) && v.type == kVtI2)
        section.codePage = static_cast<uint16_t>(v.integer);
    }
    std::vector<std::pair<uint32_t, std::string>> dictionary;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = cfbLe32(s + 8 + 8 * i);
      const size_t at = cfbLe32(s + 12 + 8 * i);
      if (id == 0) {
        // The dictionary: count, then (id, length, name) entries.
        if (at > sectionSize || sectionSize - at < 4) return PropertySetStatus::kMalformed;
        const uint32_t names = cfbLe32(s + at);
        if (names > kMaxSectionProperties || names > (sectionSize - at - 4) / 8) return PropertySetStatus::kMalformed;
        size_t pos = at + 4;
        for (uint32_t n = 0; n < names; ++n) {
          if (sectionSize - pos < 8) return PropertySetStatus::kMalformed;
          const uint32_t nameId = cfbLe32(s + pos);
          uint64_t length = cfbLe32(s + pos + 4);
          pos += 8;
          if (section.codePage == kCfbCodePageUtf16) length *= 2;
          if (length > sectionSize - pos) return PropertySetStatus::kMalformed;
          dictionary.emplace_back(nameId, cfbCodePageText(s + pos, static_cast<size_t>(length), section.codePage));
          pos += static_cast<size_t>(length);
          if (section.codePage == kCfbCodePageUtf16) pos = (pos + 3) & ~static_cast<size_t>(3);
        }
        continue;
      }
      // The code page was taken in the first pass and is not listed among the properties.
      if (id == 1) continue;
      Property p;
      p.id = id;
      // One value that runs past the section makes the whole set malformed; nothing read so far is
      // handed out.
      if (!cfbValue(s, sectionSize, at, section.codePage, p.value)) return PropertySetStatus::kMalformed;
      section.properties.push_back(std::move(p));
    }
    // Names are joined only now because the dictionary may stand after the properties it names.
    // The first name given for an id wins, and names without a property are dropped.
    for (Property& p : section.properties)
      for (const auto& [nameId, name] : dictionary)
        if (nameId == p.id) {
          p.name = name;
          break;
        }
    out = std::move(section);
    return PropertySetStatus::kFound;
  }
  return PropertySetStatus::kAbsent;
}

// The descriptor is owned by this object; a reader given to openReader() is not, and is left
// alone.
CompoundFile::~CompoundFile() {
  if (m_fd >= 0) ::close(m_fd);
}

SysError CompoundFile::open(const std::string& path) {
  if (m_fd >= 0) ::close(m_fd);
  m_bytes.clear();
  m_reader = nullptr;
  // Reading a document must not change its access time: O_NOATIME where the owner or CAP_FOWNER
  // allows it; elsewhere the caller puts the time back (accessKept() says which).
  m_accessKept = true;
  // O_NONBLOCK and regular files only: a fifo or device named like a document (or a link to
  // one) must not stop a scan in its open or read.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK);
  // EPERM is how open() refuses O_NOATIME to a caller who is neither owner nor privileged, so only
  // that error is worth a second try. Others, such as a missing file, go straight to the caller.
  if (m_fd < 0 && errno == EPERM) {
    m_accessKept = false;
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (m_fd < 0) return sysErrorFromErrno(kCfbApi);
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return sysErrorFromErrno(kCfbApi);
  if (!S_ISREG(st.st_mode)) {
    ::close(m_fd);
    // Without this the destructor or the next open would close the same descriptor number again,
    // which may by then belong to another file.
    m_fd = -1;
    return SysError{kCfbApi, kErrorAccessDenied};
  }
  m_fileSize = static_cast<uint64_t>(st.st_size);
  return load();
}

SysError CompoundFile::openBytes(std::string bytes) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_reader = nullptr;
  m_bytes = std::move(bytes);
  m_fileSize = m_bytes.size();
  return load();
}

SysError CompoundFile::openReader(RandomReader& reader, uint64_t size) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_bytes.clear();
  m_accessKept = true;
  // Only the address is kept: the reader must outlive every read made through this object until
  // another source is opened.
  m_reader = &reader;
  m_fileSize = size;
  return load();
}

// The single way to the bytes, whichever of the three sources is open. It gives all `size` bytes
// or false, never a short read. The range check is written as a subtraction so that a huge offset
// cannot wrap.
bool CompoundFile::readAt(uint64_t offset, size_t size, void* out) const {
  if (offset > m_fileSize || m_fileSize - offset < size) return false;
  if (m_reader != nullptr) return size == 0 || m_reader->readAt(offset, size, out);
  if (m_fd < 0) {
    std::memcpy(out, m_bytes.data() + offset, size);
    return true;
  }
  size_t done = 0;
  while (done < size) {
    // pread() takes its own offset and leaves the descriptor's position alone, so reads do not
    // depend on their order.
    ssize_t n = ::pread(m_fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file has become shorter than the size taken at open, which is a failure here
    // and not an end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Builds the tables in the order they depend on each other: the header gives the sector size, the
// DIFAT lists the FAT's sectors, the FAT lets readChain() fetch the directory and mini FAT, and
// the root entry leads to the mini stream. readStream() relies on a success here, which guarantees
// at least one directory entry.
SysError CompoundFile::load() {
  const SysError invalid{kCfbApi, kCfbInvalidData};
  m_fat.clear();
  m_miniFat.clear();
  m_directory.clear();
  m_miniSectors.clear();
  uint8_t h[kCfbHeaderBytes];
  if (!readAt(0, sizeof h, h) || std::memcmp(h, kCfbSignature, 8) != 0) return invalid;
  const uint16_t major = cfbLe16(h + 26);
  m_sectorShift = cfbLe16(h + 30);
  if (cfbLe16(h + 28) != 0xFFFE || cfbLe16(h + 32) != 6) return invalid;
  // Version 3 goes with 512-byte sectors and version 4 with 4096-byte ones; no other pairing is
  // accepted, so the shift is known to be small before it is used.
  if (!((major == 3 && m_sectorShift == 9) || (major == 4 && m_sectorShift == 12))) return invalid;
  const uint32_t sectorBytes = 1u << m_sectorShift;
  // Sectors the file can hold: every count and sector number is measured against it.
  const uint64_t fileSectors = m_fileSize / sectorBytes;
  const uint32_t fatSectors = cfbLe32(h + 44);
  const uint32_t difatSectors = cfbLe32(h + 72);
  m_miniCutoff = cfbLe32(h + 56);
  if (m_miniCutoff != 4096) return invalid;
  // A FAT sector maps sectorBytes / 4 sectors: more FAT sectors than the file needs (with a
  // little slack for writers that round up) is a crafted count, refused before any allocation.
  const uint64_t fatSectorsNeeded = fileSectors / (sectorBytes / 4) + 8;
  // A file of 1 MiB with 512-byte sectors has 2048 of them, 128 to a FAT sector, so up to 16 + 8 =
  // 24 FAT sectors pass.
  if (fatSectors == 0 || fatSectors > fileSectors || fatSectors > fatSectorsNeeded || difatSectors > fileSectors)
    return invalid;

  // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain.
  std::vector<uint32_t> fatList;
  fatList.reserve(fatSectors);
  for (size_t i = 0; i < kCfbHeaderDifat && fatList.size() < fatSectors; ++i) fatList.push_back(cfbLe32(h + 76 + 4 * i));
  uint32_t difat = cfbLe32(h + 68);
  std::vector<uint8_t> sector(sectorBytes);
  // The loop is bounded by the header's count and by the entries still wanted, so a DIFAT chain
  // that points back to itself ends too.
  for (uint32_t k = 0; k < difatSectors && fatList.size() < fatSectors; ++k) {
    if (difat > kCfbMaxRegSect || difat >= fileSectors) return invalid;
    // Sector n starts at n + 1 sectors because the header fills the first: with 512 bytes, sector
    // 2 is at 1536. The test against fileSectors is slightly loose for that reason; readAt() makes
    // the exact one.
    if (!readAt((static_cast<uint64_t>(difat) + 1) << m_sectorShift, sectorBytes, sector.data())) return invalid;
    // The last four bytes of a DIFAT sector are the number of the next one, which leaves 127
    // entries in 512 bytes.
    const uint32_t perSector = sectorBytes / 4 - 1;
    for (uint32_t i = 0; i < perSector && fatList.size() < fatSectors; ++i) fatList.push_back(cfbLe32(sector.data() + 4 * i));
    difat = cfbLe32(sector.data() + 4 * perSector);
  }
  if (fatList.size() != fatSectors) return invalid;
  m_fat.resize(static_cast<size_t>(fatSectors) * (sectorBytes / 4));
  for (size_t i = 0; i < fatList.size(); ++i) {
    if (fatList[i] > kCfbMaxRegSect || fatList[i] >= fileSectors) return invalid;
    if (!readAt((static_cast<uint64_t>(fatList[i]) + 1) << m_sectorShift, sectorBytes, sector.data())) return invalid;
    // The FAT becomes one flat array in which m_fat[s] is the sector after s. With 512-byte
    // sectors, entry 5 of the third FAT sector lands at 2 * 128 + 5 = 261.
    for (uint32_t j = 0; j < sectorBytes / 4; ++j) m_fat[i * (sectorBytes / 4) + j] = cfbLe32(sector.data() + 4 * j);
  }

  // The directory: its size is what its chain holds, bounded.
  if (!readChain(cfbLe32(h + 48), kCfbMaxDirectoryBytes, m_directory) || m_directory.size() < kCfbDirEntryBytes)
    return invalid;
  const uint8_t* root = cfbBytes(m_directory);
  // The first directory entry has to be the root storage, type 5; its child link and mini stream
  // fields are used from here on.
  if (root[66] != 5) return invalid;

  // The mini FAT and the mini stream's sectors.
  const uint32_t miniFatSectors = cfbLe32(h + 64);
  if (miniFatSectors > fileSectors) return invalid;
  if (miniFatSectors > 0) {
    std::string miniFat;
    if (!readChain(cfbLe32(h + 60), static_cast<uint64_t>(miniFatSectors) * sectorBytes, miniFat)) return invalid;
    m_miniFat.resize(miniFat.size() / 4);
    for (size_t i = 0; i < m_miniFat.size(); ++i) m_miniFat[i] = cfbLe32(cfbBytes(miniFat) + 4 * i);
  }
  // Version 3 uses only the low 32 bits of the size field.
  m_miniStreamSize = major == 3 ? cfbLe32(root + 120) : cfbLe64(root + 120);
  if (m_miniStreamSize > m_fileSize) return invalid;
  uint32_t s = cfbLe32(root + 116);
  std::vector<bool> seen(m_fat.size());
  // Rounded up to whole sectors: 1000 bytes in sectors of 512 need 2. An empty mini stream needs
  // none, and its first sector number is then not looked at.
  uint64_t needed = (m_miniStreamSize + sectorBytes - 1) / sectorBytes;
  while (m_miniSectors.size() < needed) {
    // End and free markers are larger than any index of the FAT, so this also catches a chain that
    // ends before the size is reached.
    if (s >= m_fat.size() || seen[s]) return invalid;
    seen[s] = true;
    m_miniSectors.push_back(s);
    s = m_fat[s];
  }
  return {};
}

// Follows the FAT from `first` and appends sectors until `size` bytes are held or the chain ends.
// A size of 0 succeeds without looking at `first`. After a failure `out` may hold part of the
// data.
bool CompoundFile::readChain(uint32_t first, uint64_t size, std::string& out) const {
  out.clear();
  const uint32_t sectorBytes = 1u << m_sectorShift;
  std::vector<bool> seen(m_fat.size());
  uint32_t s = first;
  // `size` bounds the bytes kept; the chain may be longer (a directory's size is unknown).
  while (s != kCfbEndOfChain && out.size() < size) {
    if (s >= m_fat.size() || seen[s]) return false;  // leaves the FAT, or loops
    seen[s] = true;
    // The last sector is cut to what is left: a stream of 5000 bytes takes nine sectors of 512 and
    // then 392 bytes.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(sectorBytes, size - out.size()));
    const size_t at = out.size();
    out.resize(at + take);
    if (!readAt((static_cast<uint64_t>(s) + 1) << m_sectorShift, take, &out[at])) return false;
    s = m_fat[s];
  }
  // A chain shorter than the stated size is a failure, except for the directory, whose caller
  // passes the bound because the real length is unknown.
  return out.size() == size || (s == kCfbEndOfChain && size == kCfbMaxDirectoryBytes);
}

// The counterpart of readChain() for small streams: links come from the mini FAT, and the data
// lies in 64-byte pieces inside the mini stream, itself scattered over ordinary sectors.
bool CompoundFile::readMiniChain(uint32_t first, uint64_t size, std::string& out) const {
  out.clear();
  const uint32_t sectorBytes = 1u << m_sectorShift;
  std::vector<bool> seen(m_miniFat.size());
  uint32_t s = first;
  while (out.size() < size) {
    if (s >= m_miniFat.size() || seen[s]) return false;
    seen[s] = true;
    const uint64_t offset = static_cast<uint64_t>(s) * kCfbMiniSectorBytes;
    if (offset + kCfbMiniSectorBytes > static_cast<uint64_t>(m_miniSectors.size()) * sectorBytes) return false;
    // Mini sector 10 is at offset 640 of the mini stream; with 512-byte sectors that is entry 1 of
    // m_miniSectors, 128 bytes in. If that entry is sector 7, the bytes are at 8 * 512 + 128 =
    // 4224. Sector sizes are multiples of 64, so a piece never straddles two sectors.
    const uint32_t sector = m_miniSectors[static_cast<size_t>(offset >> m_sectorShift)];
    const uint64_t at = ((static_cast<uint64_t>(sector) + 1) << m_sectorShift) + (offset & (sectorBytes - 1));
    const size_t take = static_cast<size_t>(std::min<uint64_t>(kCfbMiniSectorBytes, size - out.size()));
    const size_t pos = out.size();
    out.resize(pos + take);
    if (!readAt(at, take, &out[pos])) return false;
    s = m_miniFat[s];
  }
  return true;
}

// Three outcomes: true with `present` set is a stream read whole, false with `present` set one
// that cannot be read, and false without it one that does not exist. openSet() depends on the
// difference.
bool CompoundFile::readStream(const std::string& name, std::string& out, bool& present) const {
  present = false;
  const uint8_t* dir = cfbBytes(m_directory);
  const size_t entries = m_directory.size() / kCfbDirEntryBytes;
  const bool v3 = m_sectorShift == 9;
  // Walk the root storage's tree of children (left, right, child of the root only).
  std::vector<uint32_t> stack;
  std::vector<bool> seen(entries);
  stack.push_back(cfbLe32(dir + 76));
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (id == kCfbNoStream) continue;
    if (id >= entries || seen[id]) {
      present = true;  // a damaged directory tree: whatever it hides counts as unreadable
      return false;
    }
    seen[id] = true;
    const uint8_t* e = dir + static_cast<size_t>(id) * kCfbDirEntryBytes;
    // Both siblings are queued before the entry's own type is judged, since a storage or unused
    // entry can still lead to the stream. A storage's own children are not followed.
    stack.push_back(cfbLe32(e + 68));
    stack.push_back(cfbLe32(e + 72));
    const uint16_t nameBytes = cfbLe16(e + 64);
    // Only streams, type 2, qualify. The name's length is in bytes and its field holds 64, so a
    // larger value would read into the fields behind it.
    if (e[66] != 2 || nameBytes < 2 || nameBytes > 64) continue;
    if (cfbUtf16(e, nameBytes / 2) != name) continue;
    present = true;
    const uint64_t size = v3 ? cfbLe32(e + 120) : cfbLe64(e + 120);
    // Both limits are applied before any of the stream is read, so a false size cannot cause a
    // large allocation.
    if (size > kMaxPropertyStreamBytes || size > m_fileSize) return false;
    const uint32_t first = cfbLe32(e + 116);
    // The size alone decides where the data lies: 4095 bytes are in the mini stream, 4096 in
    // ordinary sectors.
    return size < m_miniCutoff ? readMiniChain(first, size, out) : readChain(first, size, out);
  }
  return false;
}

bool CompoundFile::openSet(const FormatId& format, PropertySection& out) const {
  // Every format other than the summary one is looked for in the document summary stream, which is
  // where the user-defined section is found as well.
  const bool summary = format == summaryInformationFormat();
  std::string stream;
  bool present = false;
  // The second literal is split because D is a hexadecimal digit and would be taken into the \x05
  // escape; the S of the first is not.
  if (!readStream(summary ? "\x05SummaryInformation" : "\x05" "DocumentSummaryInformation", stream, present)) {
    // A missing stream is normal and leaves the mark alone; one that exists but cannot be read
    // sets it, as a malformed set does below.
    if (present) m_damaged = true;
    return false;
  }
  const PropertySetStatus status = parsePropertySet(stream, format, out);
  if (status == PropertySetStatus::kMalformed) m_damaged = true;
  return status == PropertySetStatus::kFound;
}

}  // namespace plat
