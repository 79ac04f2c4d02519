// xpl/smf/smf_blockstream.cpp — block stream encoders of both generations and the decoder.
#include "xpl/smf/smf_blockstream.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "xpl/smf/smf_blockpipeline.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kSmfBlockstreamSource = "smf_blockstream";
constexpr const char* kIllegalBlock = "Block decoder has detected illegal data";
constexpr size_t kMaxVarintBytes = 5;
}  // namespace

// ==== Encoder ===================================================================================

int& SMF_ThreadLz4Level() {
  static thread_local int level = kSmfLz4Level;
  return level;
}

SMF_EncoderStream::~SMF_EncoderStream() {
  // Blocks of an unclosed stream may still wait to be written: they must not note this table.
  if (m_pipeline) m_pipeline->forget(&m_table);
}

void SMF_EncoderStream::open(bool zlibMode, int blockSize, SMF_OStream& stream) {
  XPK_ASSERT(kSmfBlockstreamSource, m_header == nullptr);
  m_generation = SMF_GenerationKind::genB;
  m_zlib = zlibMode;
  m_lz4Level = SMF_ThreadLz4Level();
  m_blockSize = std::max(blockSize, kSmfServerMinBlockBytes);
  m_file = &stream;
  if (auto* pipeline = dynamic_cast<SMF_BlockPipeline*>(&stream)) m_pipeline = pipeline->shared_from_this();
  // The blocks grow as bytes arrive (ensureCurrent) and the previous block exists once the first
  // is full: the streams of small tables stay small (a path-level index opens 46 streams per
  // folder level, restart streams with 64 KiB blocks among them).
  m_current.assign(1, 0);
  m_previous.clear();
  m_currentStart = 0;
  m_previousStart = -1;
  m_blockCount = 1;
  m_table.clear();
  m_table.reserve(16);
  m_header = std::make_unique<SMF_HeaderWriter>(stream, SMF_GenerationKind::genB);
  m_header->addNumber(kSmfStreamFlagsCode, zlibMode ? kSmfStreamFlagZlib : kSmfStreamFlagLz4);
  m_header->addNumber64(kSmfStreamLength64Code, 0);
  m_header->addNumber(kSmfStreamBlockSizeCode, static_cast<int32_t>(m_blockSize));
  m_header->addNumber(kSmfStreamBlockCountCode, 0);
  m_header->addNumber64(kSmfStreamTable64Code, 0);
  m_header->commit();
}

void SMF_EncoderStream::openGenA(int blockSize, int flags, SMF_OStream& stream) {
  XPK_ASSERT(kSmfBlockstreamSource, m_header == nullptr && blockSize > 0);
  m_generation = SMF_GenerationKind::genA;
  m_flags = flags;
  m_blockSize = blockSize;
  m_file = &stream;
  m_current.assign(static_cast<size_t>(m_blockSize) + 1, 0);
  m_blockCount = 0;
  m_table.clear();
  m_table.reserve(32);
  m_header = std::make_unique<SMF_HeaderWriter>(stream, SMF_GenerationKind::genA);
  m_header->addNumber(kSmfStreamFlagsCode, flags);
  m_header->addNumber(kSmfStreamLength32Code, 0);
  m_header->addNumber(kSmfStreamBlockSizeCode, blockSize);
  m_header->addNumber(kSmfStreamBlockCountCode, 0);
  m_header->addNumber(kSmfStreamTable32Code, -1);
  m_header->commit();
  SMF_CheckGenAOffset(stream, m_header->getOffset());
}

void SMF_EncoderStream::markStart() {
  XPK_ASSERT(kSmfBlockstreamSource, m_generation == SMF_GenerationKind::genA && m_header != nullptr && !m_started);
  SMF_CheckGenAOffset(*m_file, m_file->tell() + m_blockSize);
  m_started = true;
  m_table.assign(1, m_file->tell());
  m_blockCount = 1;
  m_file->write(m_current.data(), static_cast<size_t>(m_blockSize));
}

void SMF_EncoderStream::write(const void* bytes, size_t n) {
  XPK_ASSERT(kSmfBlockstreamSource, isOpen());
  if (m_generation == SMF_GenerationKind::genB) {
    writeGenB(static_cast<const uint8_t*>(bytes), n);
  } else {
    writeGenA(static_cast<const uint8_t*>(bytes), n);
  }
  m_length = std::max(m_length, m_position);
}

void SMF_EncoderStream::writeString(const std::string& text) {
  uint8_t varint[kMaxVarintBytes + 5];
  size_t used = 0;
  uint64_t n = text.size();
  while (n >= 0x80) {
    varint[used++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  varint[used++] = static_cast<uint8_t>(n);
  write(varint, used);
  write(text.data(), text.size());
}

void SMF_EncoderStream::seek(int64_t position) {
  XPK_ASSERT(kSmfBlockstreamSource, position >= 0 && position <= m_length);
  m_position = position;
}

void SMF_EncoderStream::ensureCurrent(int64_t end) {
  // Bytes up to `end` (clamped to the block) fit; the +1 keeps the block's spare byte. Growth
  // doubles, so a block fills with O(log) reallocations.
  const int64_t used = std::clamp<int64_t>(end - m_currentStart, 0, m_blockSize);
  const size_t need = static_cast<size_t>(used) + 1;
  if (m_current.size() >= need) return;
  const size_t full = static_cast<size_t>(m_blockSize) + 1;
  m_current.resize(std::min(full, std::max(need, m_current.size() * 2)), 0);
}

size_t SMF_EncoderStream::place(std::vector<uint8_t>& block, int64_t start, int64_t p, const uint8_t* bytes,
                                size_t n) {
  const int64_t from = std::max(p, start);
  const int64_t to = std::min(p + static_cast<int64_t>(n), start + m_blockSize);
  if (from >= to) return 0;
  std::memcpy(block.data() + (from - start), bytes + (from - p), static_cast<size_t>(to - from));
  return static_cast<size_t>(to - from);
}

void SMF_EncoderStream::writeGenB(const uint8_t* bytes, size_t n) {
  const int64_t p = m_position;
  const int64_t windowStart = m_previousStart >= 0 ? m_previousStart : m_currentStart;
  // Check the whole window first so that a refused write leaves the stream as it was.
  if (p < windowStart || p + static_cast<int64_t>(n) > m_currentStart + 2 * m_blockSize)
    SMF_RaisePlainDatabaseError(kSmfBlockstreamSource, __LINE__, "String length is larger than 2x block");
  size_t placed = 0;
  const int64_t end = p + static_cast<int64_t>(n);
  if (m_previousStart >= 0) placed += place(m_previous, m_previousStart, p, bytes, n);
  ensureCurrent(end);
  placed += place(m_current, m_currentStart, p, bytes, n);
  if (placed < n) {
    if (m_previousStart >= 0) flushBlock(m_previousStart, m_previous.data(), static_cast<size_t>(m_blockSize));
    std::swap(m_previous, m_current);
    m_previousStart = m_currentStart;
    m_currentStart += m_blockSize;
    std::fill(m_current.begin(), m_current.end(), 0);
    ensureCurrent(end);
    ++m_blockCount;
    placed += place(m_current, m_currentStart, p, bytes, n);
  }
  XPK_ASSERT(kSmfBlockstreamSource, placed == n);
  m_position = p + static_cast<int64_t>(n);
}

void SMF_EncoderStream::writeGenA(const uint8_t* bytes, size_t n) {
  if (!m_started) markStart();
  while (n > 0) {
    const int64_t index = m_position / m_blockSize;
    const int64_t offset = m_position % m_blockSize;
    const int64_t last = m_blockCount - 1;
    XPK_ASSERT(kSmfBlockstreamSource, index <= last);
    if (index < last) {
      // A block already in place in the file: write straight there.
      const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), m_blockSize - offset));
      const int64_t back = m_file->tell();
      m_file->seek(m_table[static_cast<size_t>(index)] + offset);
      m_file->write(bytes, k);
      m_file->seek(back);
      bytes += k;
      n -= k;
      m_position += static_cast<int64_t>(k);
      continue;
    }
    if (offset + static_cast<int64_t>(n) < m_blockSize) {
      std::memcpy(m_current.data() + offset, bytes, n);
      m_position += static_cast<int64_t>(n);
      return;
    }
    const size_t k = static_cast<size_t>(m_blockSize - offset);
    std::memcpy(m_current.data() + offset, bytes, k);
    bytes += k;
    n -= k;
    m_position += static_cast<int64_t>(k);
    // The full block goes to its place; a copy of it reserves the next block's place.
    const int64_t next = m_file->tell();
    SMF_CheckGenAOffset(*m_file, next + m_blockSize);
    SMF_CheckGenAOffset(*m_file, m_position + m_blockSize);
    m_file->seek(m_table[static_cast<size_t>(index)]);
    m_file->write(m_current.data(), static_cast<size_t>(m_blockSize));
    m_file->seek(next);
    m_file->write(m_current.data(), static_cast<size_t>(m_blockSize));
    m_table.push_back(next);
    ++m_blockCount;
  }
}

void SMF_EncoderStream::flushBlock(int64_t start, const uint8_t* data, size_t m) {
  const size_t index = static_cast<size_t>(start / m_blockSize);
  if (m_table.size() <= index) {
    if (m_table.capacity() <= index) m_table.reserve(m_table.capacity() * 2);
    m_table.resize(index + 1, 0);
  }
  if (m_pipeline) {
    // The entry is set when the block is written, after the blocks handed over before it.
    m_pipeline->submit(&m_table, index, data, m, m_zlib, m_lz4Level);
    return;
  }
  m_table[index] = m_file->tell();
  size_t packed = 0;
  if (m_zlib) {
    uLongf capacity = compressBound(static_cast<uLong>(m));
    if (m_scratch.size() < capacity + 4) m_scratch.resize(capacity + 4);
    int rc = compress2(m_scratch.data() + 4, &capacity, data, static_cast<uLong>(m), kSmfZlibLevel);
    XPK_ASSERT(kSmfBlockstreamSource, rc == Z_OK);
    packed = capacity;
  } else {
    const int capacity = LZ4_compressBound(static_cast<int>(m));
    if (m_scratch.size() < static_cast<size_t>(capacity) + 4) m_scratch.resize(static_cast<size_t>(capacity) + 4);
    const char* from = reinterpret_cast<const char*>(data);
    char* to = reinterpret_cast<char*>(m_scratch.data() + 4);
    int rc = m_lz4Level > 0 ? LZ4_compress_HC(from, to, static_cast<int>(m), capacity, m_lz4Level)
                            : LZ4_compress_default(from, to, static_cast<int>(m), capacity);
    XPK_ASSERT(kSmfBlockstreamSource, rc > 0);
    packed = static_cast<size_t>(rc);
  }
  SMF_PutLE32(m_scratch.data(), static_cast<uint32_t>(packed));
  m_file->write(m_scratch.data(), packed + 4);
}

void SMF_EncoderStream::close() {
  XPK_ASSERT(kSmfBlockstreamSource, isOpen());
  m_position = m_length;
  if (m_generation == SMF_GenerationKind::genB) {
    if (m_previousStart >= 0) flushBlock(m_previousStart, m_previous.data(), static_cast<size_t>(m_blockSize));
    flushBlock(m_currentStart, m_current.data(), static_cast<size_t>(m_length - m_currentStart));
    // Every entry of the table is known once its blocks are in the file.
    if (m_pipeline) m_pipeline->drain();
    const int64_t tableAt = m_file->tell();
    std::vector<uint8_t> table(static_cast<size_t>(m_blockCount) * 8);
    for (int64_t i = 0; i < m_blockCount; ++i) SMF_PutLE64(table.data() + i * 8, static_cast<uint64_t>(m_table[i]));
    m_file->write(table.data(), table.size());
    m_header->addNumber64(kSmfStreamLength64Code, m_length);
    m_header->addNumber(kSmfStreamBlockCountCode, static_cast<int32_t>(m_blockCount));
    m_header->addNumber64(kSmfStreamTable64Code, tableAt);
    m_header->update();
  } else {
    if (!m_started) markStart();
    const int64_t index = m_length / m_blockSize;
    const int64_t offset = m_length % m_blockSize;
    const int64_t tableAt = m_file->tell();
    const uint32_t length32 = static_cast<uint32_t>(m_length);
    for (int64_t j = offset; j < m_blockSize; ++j)
      m_current[static_cast<size_t>(j)] =
          static_cast<uint8_t>((static_cast<uint32_t>(j) + kSmfFillerAddend) * length32 * kSmfFillerMultiplier);
    m_file->seek(m_table[static_cast<size_t>(index)]);
    m_file->write(m_current.data(), static_cast<size_t>(m_blockSize));
    m_file->seek(tableAt);
    SMF_CheckGenAOffset(*m_file, tableAt + m_blockCount * 4);
    std::vector<uint8_t> table(static_cast<size_t>(m_blockCount) * 4);
    for (int64_t i = 0; i < m_blockCount; ++i) SMF_PutLE32(table.data() + i * 4, static_cast<uint32_t>(m_table[i]));
    m_file->write(table.data(), table.size());
    m_header->addNumber(kSmfStreamLength32Code, static_cast<int32_t>(m_length));
    m_header->addNumber(kSmfStreamBlockCountCode, static_cast<int32_t>(m_blockCount));
    m_header->addNumber(kSmfStreamTable32Code, static_cast<int32_t>(tableAt));
    m_header->update();
  }
  m_closed = true;
}

// ==== Decoder ===================================================================================

void SMF_DecoderStream::corrupt(int line) const {
  SMF_RaiseDatabaseError(kSmfBlockstreamSource, line, kSmfErrorCorruption, m_file.fileName(), kIllegalBlock);
}

void SMF_DecoderStream::open(int64_t offset) {
  SMF_HeaderReader header(m_file);
  header.read(offset);
  m_flags = header.getNumber(kSmfStreamFlagsCode);
  m_blockSize = header.getNumber(kSmfStreamBlockSizeCode);
  const int64_t count = header.getNumber(kSmfStreamBlockCountCode);
  m_genB = header.hasCode(kSmfStreamLength64Code);
  const int64_t fileSize = m_file.size();
  if (m_flags < 0 || m_flags > kSmfStreamFlagLz4) corrupt(__LINE__);
  if (m_blockSize <= 0 || m_blockSize > kSmfMaxBlockBytes) corrupt(__LINE__);
  // A raw block lies whole in the file, so the file bounds its size.
  if (m_flags == 0 && m_blockSize > fileSize) corrupt(__LINE__);
  if (count < 1) corrupt(__LINE__);
  int64_t tableAt;
  int64_t entryBytes;
  if (m_genB) {
    m_length = header.getNumber64(kSmfStreamLength64Code);
    tableAt = header.getNumber64(kSmfStreamTable64Code);
    entryBytes = 8;
  } else {
    m_length = m_blockSize * count;
    tableAt = header.getNumber(kSmfStreamTable32Code);
    entryBytes = 4;
  }
  if (tableAt < 0 || tableAt > fileSize || count * entryBytes > fileSize - tableAt) corrupt(__LINE__);
  if (m_length < 0 || m_length > m_blockSize * count) corrupt(__LINE__);
  std::vector<uint8_t> raw(static_cast<size_t>(count * entryBytes));
  m_file.seek(tableAt);
  m_file.readFully(raw.data(), raw.size(), kIllegalBlock);
  m_table.resize(static_cast<size_t>(count));
  const int64_t minBytes = m_flags == 0 ? m_blockSize : 4;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t at = m_genB ? static_cast<int64_t>(SMF_GetLE64(raw.data() + i * 8))
                              : static_cast<int64_t>(SMF_GetLE32(raw.data() + i * 4));
    if (at < 0 || at > fileSize - minBytes) corrupt(__LINE__);
    m_table[static_cast<size_t>(i)] = at;
  }
  m_loaded = -1;
  m_windowEnd = -1;
  m_position = 0;
}

namespace {
// Raw windows start on these boundaries inside their block.
constexpr int64_t kRawWindowAlign = 4096;
// Compressed bytes are needed only while their block inflates, so one buffer per thread serves
// every stream it reads (each stream's own would be pages touched for nothing); a block larger
// than this gets a buffer of its own.
constexpr size_t kSharedInflateBytes = size_t{1} << 20;
thread_local std::unique_ptr<uint8_t[]> t_inflateBytes;
thread_local size_t t_inflateCapacity = 0;
constexpr int64_t kRawFirstWindow = 16384;
// A window sized by an expected stretch is never smaller than this.
constexpr int64_t kRawLeastWindow = 1024;
}  // namespace

void SMF_DecoderStream::loadBlock(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(m_table.size())) corrupt(__LINE__);
  const int64_t at = m_table[static_cast<size_t>(index)];
  const int64_t start = index * m_blockSize;
  const int64_t expected = std::min(m_blockSize, m_length - start);
  if (expected < 0) corrupt(__LINE__);
  m_loaded = -1;
  // Gen B knows each block's exact length, so a short stream (most header and schema streams, the
  // last block of every column) needs no buffer of the full block size.
  const int64_t needed = (m_flags != 0 && m_genB) ? expected : m_blockSize;
  if (m_blockCapacity < needed) {
    m_block = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(needed));
    m_blockCapacity = needed;
  }
  if (m_flags == 0) {
    // A raw block is read a window at a time from the position asked for: a seek costs the
    // bytes it decodes, not the whole block; reading on doubles the window up to the block.
    int64_t from = start + (std::max<int64_t>(m_position - start, 0) / kRawWindowAlign) * kRawWindowAlign;
    int64_t size;
    if (m_windowEnd == m_position || m_windowEnd == from) {
      // Reading on: the window doubles from where the last one ended.
      from = m_windowEnd;
      size = std::min(2 * m_windowSize, m_blockSize);
    } else if (m_expectedEnd > m_position) {
      // A seek that said how far it reads (a restart interval) reads that stretch, not more.
      from = m_position;
      size = std::clamp(m_expectedEnd - m_position, kRawLeastWindow, std::min(kRawFirstWindow, m_blockSize));
    } else {
      size = std::min(kRawFirstWindow, m_blockSize);
    }
    m_expectedEnd = -1;
    const int64_t to = std::min(from + size, start + expected);
    m_file.seek(at + (from - start));
    m_file.readFully(m_block.get(), static_cast<size_t>(to - from), kIllegalBlock);
    m_windowSize = size;
    m_windowEnd = to;
    m_loaded = index;
    m_loadedStart = from;
    m_loadedEnd = to;
    m_loadedData = to;
    return;
  }
  m_file.seek(at);
  uint8_t prefix[4];
  m_file.readFully(prefix, 4, kIllegalBlock);
  const int32_t n = static_cast<int32_t>(SMF_GetLE32(prefix));
  if (n < 0 || n > m_file.size() - at - 4) corrupt(__LINE__);
  // No codec makes a block longer than its bound: a larger count is damage, not a reason to
  // allocate up to the file's size.
  const int64_t bound = (m_flags & kSmfStreamFlagZlib) ? static_cast<int64_t>(compressBound(static_cast<uLong>(needed)))
                                                      : static_cast<int64_t>(LZ4_compressBound(static_cast<int>(needed)));
  if (n > bound) corrupt(__LINE__);
  std::unique_ptr<uint8_t[]> own;
  uint8_t* packed;
  if (static_cast<size_t>(n) <= kSharedInflateBytes) {
    if (t_inflateCapacity < static_cast<size_t>(n)) {
      t_inflateBytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
      t_inflateCapacity = static_cast<size_t>(n);
    }
    packed = t_inflateBytes.get();
  } else {
    own = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
    packed = own.get();
  }
  m_file.readFully(packed, static_cast<size_t>(n), kIllegalBlock);
  int64_t produced;
  if (m_flags & kSmfStreamFlagZlib) {
    uLongf capacity = static_cast<uLongf>(needed);
    if (uncompress(m_block.get(), &capacity, packed, static_cast<uLong>(n)) != Z_OK) corrupt(__LINE__);
    produced = static_cast<int64_t>(capacity);
  } else {
    int rc = LZ4_decompress_safe(reinterpret_cast<const char*>(packed), reinterpret_cast<char*>(m_block.get()),
                                 n, static_cast<int>(needed));
    if (rc < 0) corrupt(__LINE__);
    produced = rc;
  }
  // Gen B knows the exact length, so a block that inflates to another size is corrupt.
  if (m_genB && produced != expected) corrupt(__LINE__);
  // A Gen A block shorter than the block size reads as zeros to its end; those zeros are given
  // by read() as asked rather than written here (most last blocks are nearly empty).
  m_loaded = index;
  m_loadedStart = start;
  m_loadedEnd = start + expected;
  m_loadedData = start + std::min(produced, expected);
}

void SMF_DecoderStream::seek(int64_t position) {
  XPK_ASSERT(kSmfBlockstreamSource, position >= 0 && position <= m_length);
  m_position = position;
}

size_t SMF_DecoderStream::read(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n && m_position < m_length) {
    if (m_loaded < 0 || m_position < m_loadedStart || m_position >= m_loadedEnd) loadBlock(m_position / m_blockSize);
    size_t k;
    if (m_position < m_loadedData) {
      k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - done), m_loadedData - m_position));
      std::memcpy(out + done, m_block.get() + (m_position - m_loadedStart), k);
    } else {
      k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - done), m_loadedEnd - m_position));
      std::memset(out + done, 0, k);
    }
    m_position += static_cast<int64_t>(k);
    done += k;
  }
  return done;
}

void SMF_DecoderStream::readExactlyAcross(void* buffer, size_t n) {
  if (read(buffer, n) != n) corrupt(__LINE__);
}

uint32_t SMF_DecoderStream::readStringLength() {
  uint32_t length = 0;
  for (size_t i = 0;; ++i) {
    if (i == kMaxVarintBytes) corrupt(__LINE__);
    const uint8_t b = readByte();
    length |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (length > kSmfMaxStreamString || static_cast<int64_t>(length) > m_length - m_position) corrupt(__LINE__);
  return length;
}

void SMF_DecoderStream::readString(std::string& out) {
  const uint32_t length = readStringLength();
  out.resize(length);
  readExactly(out.data(), length);
}

void SMF_DecoderStream::skipString() {
  // The length lies within the stream: the bytes need no copy, only the position moves.
  m_position += readStringLength();
}
