// src/duv/duv_ntfs_kelvo.cpp — the directory databases of the kelvo option: queued per folder,
// read once they have waited the option delay, stored as compressed Base64 in `KELVO` slices.
//
// A row holds Path (the folder's number), Bytes (the length of the whole encoded text) and
// Chunk (one slice of at most 65536 characters); a file gives as many rows as slices. The bytes
// are not interpreted. A file is read whole, so its size is bounded first: above 64 MiB it
// gives an Error row instead (the 32-bit size it was once read by would have wrapped).
#include <cstring>
#include <ctime>

#include "src/duv/duv_office.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/platform/plat_dirlist.h"
#include "xpl/platform/plat_smb.h"

namespace {

constexpr uint64_t kDuvKelvoMaxBytes = 64ull << 20;
constexpr size_t kDuvKelvoSliceChars = 65536;

}  // namespace

bool DUV_StorageScan_NTFS::File::kelvoFits(const std::string& path, uint64_t size) {
  if (size <= kDuvKelvoMaxBytes) return true;
  m_options.writeError("KELVO", path, "The directory database holds " + std::to_string(size) + " bytes, more than 64 MiB");
  return false;
}

bool DUV_StorageScan_NTFS::File::readLocalKelvo(const std::string& path, EPA_String& text) {
  plat::RegularFile file;
  if (file.open(path)) return false;  // most folders have none
  const uint64_t size = file.size();
  if (!kelvoFits(path, size)) return false;
  EPA_StringBuffer bytes(static_cast<int>(size) + 1);
  if (file.read(bytes.data(), static_cast<size_t>(size))) return false;
  file.close();
  bytes.toCompressedBase64(text, static_cast<int>(size));
  return true;
}

bool DUV_StorageScan_NTFS::File::readSmbKelvo(const std::string& path, EPA_String& text) {
  plat::SysError error;
  plat::SmbContext* smb = plat::SmbContext::forThread(error);
  if (smb == nullptr) return false;
  plat::SmbFile file;
  if (smb->open(path, file)) return false;
  const uint64_t size = file.size();
  if (!kelvoFits(path, size)) return false;
  const bool read = !file.readAll(m_bytes, static_cast<size_t>(size)) && m_bytes.size() == size;  // not shrunk meanwhile
  file.close();
  if (read) {
    EPA_StringBuffer bytes(static_cast<int>(size) + 1);
    if (size != 0) std::memcpy(bytes.data(), m_bytes.data(), static_cast<size_t>(size));
    bytes.toCompressedBase64(text, static_cast<int>(size));
  }
  // A large database's buffer is not kept for the rest of the scan.
  if (m_bytes.capacity() > (1u << 20)) std::string().swap(m_bytes);
  return read;
}

void DUV_StorageScan_NTFS::File::queueKelvo(int32_t folder, const std::string& path) {
  m_kelvoQueue.push_back(KelvoEntry{static_cast<int64_t>(std::time(nullptr)), folder, path});
}

void DUV_StorageScan_NTFS::File::processKelvoQueue() {
  while (!m_kelvoQueue.empty()) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (m_kelvoQueue.front().queued + m_options.delay > now) return;  // not yet due
    const KelvoEntry entry = std::move(m_kelvoQueue.front());
    m_kelvoQueue.pop_front();
    EPA_String text;
    if (m_options.isSmb ? !readSmbKelvo(entry.path, text) : !readLocalKelvo(entry.path, text)) continue;
    const size_t length = static_cast<size_t>(text.length());
    for (size_t at = 0; at < length; at += kDuvKelvoSliceChars) {
      const size_t n = length - at < kDuvKelvoSliceChars ? length - at : kDuvKelvoSliceChars;
      m_text.assign(text.cString() + at, n);
      kelvoPath.set(entry.folder);
      kelvoBytes.set(static_cast<int32_t>(length));
      kelvoChunk.set(m_text.c_str());
      kelvoTable.append();
    }
  }
}
