// xpl/smf/smf_extent.cpp — where a table file's content ends: the furthest byte that one of its
// structures takes. A file received from elsewhere that is longer than that carries bytes no
// table owns (an upload with something appended).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_codec.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"

namespace {
constexpr const char* kSmfExtentSource = "smf_extent";
constexpr const char* kExtentIllegalData = "Record reader has detected illegal data";
//! Block table entries read at a time.
constexpr int64_t kEntriesPerRead = 8192;

class Extent {
 public:
  explicit Extent(SMF_IStream& file) : m_file(file), m_size(file.size()) {}

  int64_t end() const { return m_end; }

  void note(int64_t end) { m_end = std::max(m_end, end); }

  //! Reads the header block at `at` and notes its end.
  void header(SMF_HeaderReader& reader, int64_t at) {
    reader.read(at);
    note(reader.end());
  }

  //! A dictionary chain from the item under `code` of `owner`.
  void chain(const SMF_HeaderReader& owner, int code) {
    SMF_HeaderReader item(m_file);
    int64_t at = owner.getNumber(code);
    int64_t previous = -1;
    while (at != -1) {
      if (at <= previous) corrupt(__LINE__);
      header(item, at);
      previous = at;
      at = item.getNumber(kSmfDictChainNextCode);
    }
  }

  //! The block stream whose header is at `at`: its header, its block table and its blocks.
  void stream(int64_t at) {
    SMF_HeaderReader h(m_file);
    header(h, at);
    const int32_t flags = h.getNumber(kSmfStreamFlagsCode);
    const int64_t blockSize = h.getNumber(kSmfStreamBlockSizeCode);
    const int64_t count = h.getNumber(kSmfStreamBlockCountCode);
    const bool genB = h.hasCode(kSmfStreamLength64Code);
    const int64_t tableAt = genB ? h.getNumber64(kSmfStreamTable64Code) : h.getNumber(kSmfStreamTable32Code);
    const int64_t entryBytes = genB ? 8 : 4;
    if (flags < 0 || flags > kSmfStreamFlagLz4 || blockSize <= 0 || blockSize > kSmfMaxBlockBytes || count < 0)
      corrupt(__LINE__);
    if (tableAt < 0 || tableAt > m_size || count > (m_size - tableAt) / entryBytes) corrupt(__LINE__);
    note(tableAt + count * entryBytes);
    m_entries.resize(static_cast<size_t>(std::min(count, kEntriesPerRead) * entryBytes));
    uint8_t* entries = m_entries.data();
    for (int64_t first = 0; first < count; first += kEntriesPerRead) {
      const int64_t n = std::min(kEntriesPerRead, count - first);
      m_file.seek(tableAt + first * entryBytes);
      m_file.readFully(entries, static_cast<size_t>(n * entryBytes), kExtentIllegalData);
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* e = entries + i * entryBytes;
        const int64_t block = genB ? static_cast<int64_t>(SMF_GetLE64(e)) : static_cast<int64_t>(SMF_GetLE32(e));
        if (flags == 0) {
          if (block < 0 || block > m_size - blockSize) corrupt(__LINE__);
          note(block + blockSize);
          continue;
        }
        // A compressed block: its 4-byte length, then that many bytes.
        if (block < 0 || block > m_size - 4) corrupt(__LINE__);
        uint8_t length[4];
        m_file.seek(block);
        m_file.readFully(length, 4, kExtentIllegalData);
        const int64_t packed = SMF_GetLE32(length);
        if (packed > m_size - block - 4) corrupt(__LINE__);
        note(block + 4 + packed);
      }
    }
  }

  [[noreturn]] void corrupt(int line) const {
    SMF_RaiseDatabaseError(kSmfExtentSource, line, kSmfErrorCorruption, m_file.fileName(), kExtentIllegalData);
  }

 private:
  SMF_IStream& m_file;
  int64_t m_size;
  int64_t m_end = 0;
  std::vector<uint8_t> m_entries;
};

//! Header readers see the file itself while it lives (Gen B attaches the header stream).
class Detached {
 public:
  explicit Detached(SMF_IStream& file) : m_file(file), m_saved(file.attachedBlockStream()) { file.setAttachedBlockStream(nullptr); }
  ~Detached() { m_file.setAttachedBlockStream(m_saved); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  SMF_IStream& m_file;
  SMF_IStream* m_saved;
};
}  // namespace

int64_t SMF_Reader::getContentEnd() {
  if (m_in == nullptr)
    SMF_RaiseDatabaseError(kSmfExtentSource, __LINE__, kSmfErrorRuntime, m_fileName.c_str(), "The database is not open");
  Detached detached(*m_in);
  Extent extent(*m_in);
  SMF_HeaderReader file(*m_in);
  extent.header(file, 0);
  if (m_genB) {
    // Every other header lies inside the header stream, whose blocks and table the writer
    // writes after every column's.
    extent.stream(file.getNumber64(kSmfFileHeaderStreamCode));
    return extent.end();
  }
  SMF_HeaderReader table(*m_in);
  SMF_HeaderReader column(*m_in);
  int64_t at = file.getNumber(kSmfFileFirstTableCode);
  int64_t previous = 0;
  while (at != -1 && at != 0) {
    if (at <= previous) extent.corrupt(__LINE__);
    extent.header(table, at);
    extent.chain(table, kSmfTableOptionsChainCode);
    for (int code : {kSmfTableDataStreamCode, kSmfTableRestartStreamCode}) {
      const int64_t streamAt = table.getNumber(code);
      if (streamAt != -1) extent.stream(streamAt);
    }
    const int32_t count = table.getNumber(kSmfTableColumnCountCode);
    int64_t columnAt = table.getNumber(kSmfColumnNext32Code);
    int64_t columnPrevious = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (columnAt <= columnPrevious) extent.corrupt(__LINE__);
      extent.header(column, columnAt);
      extent.chain(column, kSmfColumnTagsChainCode);
      columnPrevious = columnAt;
      columnAt = column.getNumber(kSmfColumnNext32Code);
    }
    previous = at;
    at = table.getNumber(kSmfFileFirstTableCode);
  }
  return extent.end();
}
