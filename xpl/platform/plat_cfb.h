// xpl/platform/plat_cfb.h — the property sets of a compound file (".doc", ".xls", ".ppt"): our
// stand-in for IPropertySetStorage over a structured storage file.
//
// Compound file (little-endian throughout). Header, 512 bytes:
//   OFFSET  SIZE  MEANING
//        0     8  signature D0 CF 11 E0 A1 B1 1A E1
//       26     2  major version: 3 (512-byte sectors) or 4 (4096-byte sectors)
//       28     2  byte order FE FF
//       30     2  sector shift (9 or 12, matching the version)
//       32     2  mini sector shift (6)
//       44     4  number of FAT sectors
//       48     4  first directory sector
//       56     4  mini stream cutoff (4096)
//       60     4  first mini FAT sector; 64: number of mini FAT sectors
//       68     4  first DIFAT sector; 72: number of DIFAT sectors
//       76   436  the first 109 FAT sector numbers (DIFAT)
// Sector n starts at (n + 1) << shift. A chain follows the FAT from its first sector to
// ENDOFCHAIN (0xFFFFFFFE). Directory entries (128 bytes): UTF-16 name (64) and its byte length
// with the NUL (2) at 64, type (1) at 66 (1 storage, 2 stream, 5 root), left, right and child
// ids (4 each) at 68, 72, 76, first sector at 116 and size at 120 (8; version 3 uses the low 4).
// A stream below the cutoff lives in the mini stream (the root entry's chain) in 64-byte mini
// sectors chained by the mini FAT.
// Only the root storage's "\005SummaryInformation" and "\005DocumentSummaryInformation" streams
// are read (an embedded object's own sets in sub-storages are not the document's).
//
// Property set stream: byte order FE FF (2), version (2), system id (4), CLSID (16), number of
// sections (4), then per section its FMTID (16) and offset (4). Section: size (4), number of
// properties (4), then (id, offset) pairs, offsets from the section's start. A value: type (2),
// padding (2), then the value. The user-defined properties are the second section of the
// document summary stream. Property 0 is the dictionary (count, then id, length and name per
// entry; names in UTF-16 and 4-aligned under code page 1200), property 1 the code page (VT_I2).
// VT_LPSTR (and VT_BSTR, stored alike) texts are converted from the section's code page with
// iconv; bytes that do not convert become U+FFFD.
//
// Every length, sector number, chain and count is checked against the file and the stream:
// chains that loop or leave the file, counts beyond the bytes that could hold them and streams
// above kMaxPropertyStreamBytes make the file or the set unreadable, never an oversized
// allocation.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/platform/plat_syserror.h"

namespace plat {

//! Bounds a property set stream (and so every allocation made for one).
inline constexpr size_t kMaxPropertyStreamBytes = 4 * 1024 * 1024;
//! Bounds the properties of one section.
inline constexpr uint32_t kMaxSectionProperties = 4096;

using FormatId = std::array<uint8_t, 16>;  //!< binary order (Data1..Data3 little-endian)

//! {F29F85E0-4FF9-1068-AB91-08002B27B3D9}
FormatId summaryInformationFormat();
//! {D5CDD502-2E9C-101B-9397-08002B2CF9AE}
FormatId docSummaryInformationFormat();
//! {D5CDD505-2E9C-101B-9397-08002B2CF9AE}
FormatId userDefinedPropertiesFormat();

// Variant types.
inline constexpr uint16_t kVtEmpty = 0, kVtI2 = 2, kVtI4 = 3, kVtR4 = 4, kVtR8 = 5, kVtBstr = 8, kVtBool = 11,
                          kVtLpstr = 30, kVtLpwstr = 31, kVtFiletime = 64;
inline constexpr uint16_t kVtArray = 0x2000, kVtByRef = 0x4000, kVtVector = 0x1000;

//! One property value (PROPVARIANT). Types not listed above keep only `type`.
struct PropertyValue {
  uint16_t type = kVtEmpty;
  int64_t integer = 0;   //!< VT_I2, VT_I4 (sign-extended), VT_BOOL (the 16-bit value)
  double real = 0;       //!< VT_R4 (widened), VT_R8
  std::string text;      //!< VT_BSTR, VT_LPSTR, VT_LPWSTR: UTF-8, without the terminator
  uint64_t filetime = 0; //!< VT_FILETIME: 100 ns since 1601
};

struct Property {
  uint32_t id = 0;
  std::string name;      //!< from the section's dictionary (UTF-8), "" when it has none
  PropertyValue value;
};

struct PropertySection {
  FormatId format{};
  uint16_t codePage = 0;         //!< 0 when the section names none
  std::vector<Property> properties;  //!< in stored order, without the dictionary and code page
  //! The property of `id`, or null.
  const Property* find(uint32_t id) const;
};

//! Bytes read at an offset from a file that is not a local descriptor (a file of an SMB share).
class RandomReader {
 public:
  //! Exactly `size` bytes from `offset` into `out`; false on any failure or short read.
  virtual bool readAt(uint64_t offset, size_t size, void* out) = 0;

 protected:
  ~RandomReader() = default;
};

class CompoundFile {
 public:
  //! Reads the header, the FAT and the directory of the file at `path`. A file that is not a
  //! compound file, or whose structures are damaged, fails with ERROR_INVALID_DATA (13) under
  //! "StgOpenStorage"; file errors carry the errno's code.
  SysError open(const std::string& path);
  //! The property set of `format` ("IPropertySetStorage::Open"); false when the file has none or
  //! it cannot be read.
  bool openSet(const FormatId& format, PropertySection& out) const;
  //! True once a property stream that is there could not be read (a damaged or crafted file).
  bool isDamaged() const { return m_damaged; }
  //! True when the last open left the file's access time unchanged (O_NOATIME was allowed).
  bool accessKept() const { return m_accessKept; }

  //! Test and fuzz entry: the same over a file's bytes held in memory.
  SysError openBytes(std::string bytes);
  //! The same over a file of `size` bytes that `reader` reads (an SMB file, read as far as the
  //! sets need, not whole). The reader stays valid until the next open or the object's end.
  SysError openReader(RandomReader& reader, uint64_t size);

 private:
  SysError load();
  bool readStream(const std::string& name, std::string& out, bool& present) const;
  bool readChain(uint32_t first, uint64_t size, std::string& out) const;
  bool readMiniChain(uint32_t first, uint64_t size, std::string& out) const;
  bool readAt(uint64_t offset, size_t size, void* out) const;

  std::string m_bytes;                 //!< the file, when opened from memory
  int m_fd = -1;
  RandomReader* m_reader = nullptr;    //!< the file, when opened through a reader
  bool m_accessKept = true;
  uint64_t m_fileSize = 0;
  uint32_t m_sectorShift = 9;
  uint32_t m_miniCutoff = 4096;
  std::vector<uint32_t> m_fat;
  std::vector<uint32_t> m_miniFat;
  std::string m_directory;             //!< the directory stream
  std::vector<uint32_t> m_miniSectors; //!< the mini stream's sectors, in order
  uint64_t m_miniStreamSize = 0;
  mutable bool m_damaged = false;

 public:
  CompoundFile() = default;
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;
};

enum class PropertySetStatus { kFound, kAbsent, kMalformed };

//! Parses a property set stream; the section of `format` goes to `out`.
PropertySetStatus parsePropertySet(const std::string& stream, const FormatId& format, PropertySection& out);

}  // namespace plat
