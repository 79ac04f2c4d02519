// xpl/platform/plat_zip.h — the zip archive kit: ZIP archives read and written over minizip.
//
// Windows mapping: the kit of the Windows design (XZip/XUnzip style handles and ZRESULT codes)
// → minizip with 64-bit I/O (zlib_filefunc64_def): files through minizip's own 64-bit stdio
// layer, archives in memory through a fixed-size block of ours. minizip's results map to the
// kit's codes (UNZ_BADZIPFILE and CRC errors → 0x700, I/O errors → 0x800 or 0x400, a parameter
// error → 0x10000, an internal error → 0x5000000); a CRC or inflate failure of an encrypted
// entry is a wrong password (0x1000). Paths and names are UTF-8 (the kit's UTF-16 on Windows);
// names that are not ASCII are flagged UTF-8 (bit 11) when written, and names read without the
// flag are code page 437. PKWARE encryption and the rewrite's output are our own code: minizip's
// cipher as built here does not interoperate, and its copy path moves raw data byte by byte.
//
// Entries carry Windows attributes: read from the DOS byte, or from the Unix mode when the
// archive was made on Unix (folder 0x10, no write bit 0x01, regular file 0x20); written as both.
// Times come from the NTFS extra (0x000a), else the extended-timestamp extra (0x5455), else the
// DOS date; written as the DOS date and an extended timestamp. Passwords are PKWARE's.
//
// Bounds: an entry is inflated only up to its declared size, and only when that is at most the
// entry cap (256 MiB unless set); what is produced must equal what was declared. An unzipped
// file and a rewritten archive go to a temporary file beside their target first and are renamed
// over it when complete: a failure leaves the target as it was. Rewriting an archive (one entry
// added, replaced or removed) copies the kept entries raw, without recompressing them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

//! Kit result codes.
inline constexpr uint32_t kZipOk = 0;
inline constexpr uint32_t kZipLastFailure = 1;  //!< stands for the last failed call's code
inline constexpr uint32_t kZipNoFile = 0x200;
inline constexpr uint32_t kZipNoAlloc = 0x300;
inline constexpr uint32_t kZipWrite = 0x400;
inline constexpr uint32_t kZipNotFound = 0x500;
inline constexpr uint32_t kZipCorrupt = 0x700;
inline constexpr uint32_t kZipRead = 0x800;
inline constexpr uint32_t kZipPassword = 0x1000;
inline constexpr uint32_t kZipArgs = 0x10000;
inline constexpr uint32_t kZipNotMemory = 0x20000;
inline constexpr uint32_t kZipMemSize = 0x30000;
inline constexpr uint32_t kZipEnded = 0x50000;
inline constexpr uint32_t kZipMixed = 0x80000;
inline constexpr uint32_t kZipFlate = 0x5000000;

//! Default cap of one entry's uncompressed size.
inline constexpr uint64_t kZipDefaultMaxEntryBytes = uint64_t{256} << 20;

//! The text of a code ("unknown zip result code" for others); 1 gives the last failure's text.
const char* zipResultText(uint32_t code);
//! The code of the last failed kit call in the process (0 before any).
uint32_t zipLastResult();

//! The entry cap (process-wide).
uint64_t zipMaxEntryBytes();
void zipSetMaxEntryBytes(uint64_t bytes);

//! One entry as the kit describes it.
struct ZipEntryInfo {
  int index = -1;
  std::string name;
  uint32_t attributes = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  int accessed[6] = {};  //!< local time (year .. second), six zeros when not convertible
  int modified[6] = {};
  int created[6] = {};
  bool encrypted = false;
};

//! An archive opened for reading or being created; a call on a handle of the other kind fails
//! with 0x80000.
struct ZipHandle;

//! Every call answers its code; a non-zero one becomes the last failure.
uint32_t zipOpen(const std::string& path, const char* password, ZipHandle*& out);
uint32_t zipEntryCount(ZipHandle* h, int& count);
uint32_t zipGetEntry(ZipHandle* h, int index, ZipEntryInfo& out);
//! index -1 and 0x500 when no entry has that name.
uint32_t zipFindEntry(ZipHandle* h, const std::string& name, bool ignoreCase, int& index, ZipEntryInfo& out);
//! Relative targets start at the base folder.
uint32_t zipSetBaseDir(ZipHandle* h, const std::string& folder);
uint32_t zipUnzipToFile(ZipHandle* h, int index, const std::string& target);
//! Inflates into `buffer` of `size` bytes; `produced` is the entry's byte count.
uint32_t zipUnzipToMemory(ZipHandle* h, int index, void* buffer, size_t size, size_t& produced);

uint32_t zipCreate(const std::string& path, const char* password, ZipHandle*& out);
//! An archive in a block of `capacity` bytes; writing beyond it fails with 0x30000.
uint32_t zipCreateInMemory(size_t capacity, const char* password, ZipHandle*& out);
uint32_t zipAddFile(ZipHandle* h, const std::string& name, const std::string& sourcePath);
uint32_t zipAddMemory(ZipHandle* h, const std::string& name, const void* bytes, size_t n);
uint32_t zipAddFolder(ZipHandle* h, const std::string& name);
//! The bytes of a finished in-memory archive (valid until the handle is closed).
uint32_t zipGetMemory(ZipHandle* h, const void*& bytes, size_t& n);
//! Finishes an archive being created (writes its central directory) or closes one being read,
//! then frees the handle; null is no error.
uint32_t zipClose(ZipHandle* h);

//! Rewrites `archive` without the entries named `entryName` (compared without regard to case)
//! and, with `file`, adds that file under `entryName`. The archive is replaced only when the
//! whole new archive is written and synced. Missing archive or file: 0x200.
uint32_t zipRewrite(const std::string& archive, const std::string& entryName, const std::string* file);

}  // namespace plat
