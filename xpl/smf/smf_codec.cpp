// xpl/smf/smf_codec.cpp — codec bases, column headers, restart points and the registries.
#include "xpl/smf/smf_codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_record.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Encodes column values to bytes and decodes them again. An encoder is chosen by column type and
// Format tag, writes a column header, then takes the rows in order. For Gen B it also stores, in a
// second stream, the data offset at which each run of m_interval rows begins, and finish() must
// follow the last row to close both streams. A decoder reads that header, opens the streams on the
// first decode and uses those offsets to reach a row without decoding the column from its start.
// Gen A columns share one data stream without such offsets, so their values come back in order.
constexpr const char* kSmfCodecSource = "smf_codec";
}

// ==== Varints ===================================================================================

size_t SMF_EncodeSignedVarint(int64_t value, uint8_t* out) {
  // Negating after the cast to unsigned keeps INT64_MIN well defined; its magnitude 2^63 takes ten
  // bytes, the most `out` must hold.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t used = 0;
  // The last byte carries six value bits, because bit 0x40 is the sign, so the loop runs down to
  // 64 and not 128. For example -5 is 45, while 100 is E4 00 and -100 is E4 40.
  while (magnitude >= 64) {
    out[used++] = static_cast<uint8_t>(0x80 | (magnitude & 0x7F));
    magnitude >>= 7;
  }
  out[used++] = static_cast<uint8_t>(magnitude | (value < 0 ? 0x40 : 0));
  return used;
}

// Seven bits per byte, low group first, up to ten bytes for a 64-bit value; 128 becomes 80 01 and
// zero still writes one byte.
size_t SMF_EncodeUnsignedVarint(uint64_t value, uint8_t* out) {
  size_t used = 0;
  while (value >= 0x80) {
    out[used++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[used++] = static_cast<uint8_t>(value);
  return used;
}

// ==== Chunked output ============================================================================

void SMF_ChunkWriter::writeAt(SMF_EncoderStream& stream, int64_t at, const uint8_t* bytes) {
  const int64_t back = stream.tell();
  stream.seek(at);
  stream.write(bytes, m_chunk);
  stream.seek(back);
}

// Called before each record. While the cursor is inside the first chunk there is nothing to do;
// otherwise that chunk is full and its final bytes replace the placeholder written when its place
// was reserved.
void SMF_ChunkWriter::beginRecord(SMF_EncoderStream& stream) {
  if (m_cursor < m_chunk) return;
  if (m_chunkAt >= 0) writeAt(stream, m_chunkAt, m_buffer.data());
  if (m_cursor > m_chunk) {
    // The last record ran into the second half of the buffer, so makeRoom must already have
    // reserved a place for it. Those bytes move down and that place becomes the current chunk:
    // with chunks of 256 and a cursor of 300, 44 bytes move and the cursor becomes 44.
    XPK_ASSERT(kSmfCodecSource, m_nextAt >= 0);
    const size_t spilled = m_cursor - m_chunk;
    std::memmove(m_buffer.data(), m_buffer.data() + m_chunk, spilled);
    m_chunkAt = m_nextAt;
    m_nextAt = -1;
    m_cursor = spilled;
  } else {
    // Nothing spilled, so a new chunk is reserved at the stream's end. The bytes written here only
    // hold the place; writeAt puts the real ones there later.
    m_chunkAt = stream.tell();
    stream.write(m_buffer.data(), m_chunk);
    m_cursor = 0;
  }
}

// Reserves a place for the second half of the buffer when a record outgrows the first. A chunk
// must already have been reserved by beginRecord, since its offset is used when the buffer is
// full.
void SMF_ChunkWriter::makeRoom(SMF_EncoderStream& stream) {
  if (m_cursor == 2 * m_chunk) {
    // A record longer than the spill room: the first chunk is final, the second moves up.
    writeAt(stream, m_chunkAt, m_buffer.data());
    std::memmove(m_buffer.data(), m_buffer.data() + m_chunk, m_chunk);
    m_chunkAt = m_nextAt;
    m_nextAt = -1;
    m_cursor = m_chunk;
  }
  m_nextAt = stream.tell();
  stream.write(m_buffer.data() + m_chunk, m_chunk);
}

void SMF_ChunkWriter::flush(SMF_EncoderStream& stream) {
  if (m_chunkAt >= 0) writeAt(stream, m_chunkAt, m_buffer.data());
  if (m_cursor > m_chunk) {
    XPK_ASSERT(kSmfCodecSource, m_nextAt >= 0);
    // The second half may still hold bytes of earlier records, so the part past the cursor is
    // cleared before it is written.
    std::memset(m_buffer.data() + m_cursor, 0, 2 * m_chunk - m_cursor);
    writeAt(stream, m_nextAt, m_buffer.data() + m_chunk);
  }
  m_chunkAt = m_nextAt = -1;
  // A cursor at m_chunk with no chunk reserved makes the next beginRecord skip the write-back and
  // reserve a fresh chunk.
  m_cursor = m_chunk;
}

// ==== Encoder base ==============================================================================

SMF_FieldEncoder::SMF_FieldEncoder(const char* decoderKey) : m_decoderKey(decoderKey) {
  if (m_decoderKey.size() != 4)
    SMF_RaiseDatabaseError(kSmfCodecSource, __LINE__, kSmfErrorCorruption, "", "Illegal field decoder key");
}

SMF_FieldEncoder::~SMF_FieldEncoder() = default;

SMF_EncoderStream& SMF_FieldEncoder::data() {
  XPK_ASSERT(kSmfCodecSource, m_data != nullptr);
  return *m_data;
}

void SMF_FieldEncoder::raiseNegative(int line) const {
  SMF_RaiseDatabaseError(kSmfCodecSource, line, kSmfErrorRuntime, m_data != nullptr ? m_data->fileName() : "",
                         "The encoder does not support negative numbers");
}

// Builds the Gen B column header. Both streams are opened before commit() because the header
// stores the offsets of their own headers; the row count stays 0 until finish() supplies it. A
// nonzero compression mode picks zlib, zero picks LZ4.
void SMF_FieldEncoder::writeFieldHeader(SMF_OStream& file, const SMF_RecordMeta& table, const SMF_FieldMeta& meta) {
  m_header = std::make_unique<SMF_HeaderWriter>(file, SMF_GenerationKind::genB);
  m_header->addNumber64(kSmfColumnNext64Code, 0);
  m_header->addNumber(kSmfColumnTypeCode, meta.getType());
  m_header->addNumber64(kSmfColumnRows64Code, 0);
  m_header->addString(kSmfColumnNameCode, meta.getName());
  m_header->addString(kSmfColumnTitleCode, SMF_TagsRepr(meta.storedTags()));
  if (!m_options.isNone()) m_header->addString(kSmfColumnOptionsCode, SMF_ValueRepr(m_options));
  m_header->addString(kSmfColumnDecoderCode, m_decoderKey);
  m_ownData = std::make_unique<SMF_EncoderStream>();
  m_ownData->open(table.compressionMode() != 0, table.blockSize(), file);
  m_data = m_ownData.get();
  m_header->addNumber64(kSmfColumnData64Code, m_ownData->getHeaderOffset());
  m_restarts = std::make_unique<SMF_EncoderStream>();
  m_restarts->open(table.compressionMode() != 0, kSmfRestartBlockBytes, file);
  m_interval = std::max(table.restartInterval(), kSmfMinRestartInterval);
  m_header->addNumber64(kSmfColumnRestart64Code, m_restarts->getHeaderOffset());
  m_header->addNumber(kSmfColumnIntervalCode, m_interval);
  m_header->commit();
}

// Here m_ownData and m_restarts stay null, which is how encode() and finish() know to write no
// restart entries and to leave the shared stream open.
void SMF_FieldEncoder::writeFieldHeaderGenA(SMF_OStream& file, SMF_EncoderStream& sharedData,
                                            const SMF_FieldMeta& meta, const SMF_TextDict& tagTexts,
                                            SMF_HeaderWriter& previous) {
  m_data = &sharedData;
  m_header = std::make_unique<SMF_HeaderWriter>(file, SMF_GenerationKind::genA);
  m_header->addNumber(kSmfColumnTypeCode, meta.getType());
  m_header->addString(kSmfColumnNameCode, meta.getName());
  m_header->addDictChain(kSmfColumnTagsChainCode, tagTexts);
  m_header->addString(kSmfColumnDecoderCode, m_decoderKey);
  m_header->addString(kSmfColumnTitleCode, meta.getTitle());
  m_header->addNumber(kSmfColumnNext32Code, -1);
  m_header->commit();
  // The offset must be checked before the cast below, which would cut a larger one down to 32
  // bits. The previous column's header is then rewritten to point at this one, whose own link
  // stays -1 until a further column follows.
  SMF_CheckGenAOffset(file, m_header->getOffset());
  previous.addNumber(kSmfColumnNext32Code, static_cast<int32_t>(m_header->getOffset()));
  previous.update();
}

void SMF_FieldEncoder::encode(SMF_Field& field) {
  // Rows 0, m_interval, 2 * m_interval and so on each add one 8-byte little-endian offset.
  // restart() comes before tell() so that the offset lies after anything restart() writes.
  if (m_restarts != nullptr && m_rows % m_interval == 0) {
    restart();
    uint8_t entry[8];
    SMF_PutLE64(entry, static_cast<uint64_t>(data().tell()));
    m_restarts->write(entry, sizeof entry);
  }
  encodeValue(field);
  ++m_rows;
}

void SMF_FieldEncoder::finish() {
  // Runs before the data stream is closed, because restart() may still have bytes to write to it.
  restart();
  if (m_restarts != nullptr) {
    m_ownData->close();
    m_restarts->close();
    m_header->addNumber64(kSmfColumnRows64Code, m_rows);
  }
  if (m_header != nullptr) m_header->update();
}

// ==== Decoder base ==============================================================================

SMF_FieldDecoder::~SMF_FieldDecoder() = default;

void SMF_FieldDecoder::noData() const { throw XPK_AssertException(kSmfCodecSource, __LINE__); }

void SMF_FieldDecoder::corrupt(int line, const char* message) const {
  SMF_RaiseDatabaseError(kSmfCodecSource, line, kSmfErrorCorruption, m_data != nullptr ? m_data->fileName() : "", message);
}

void SMF_FieldDecoder::readHeader(SMF_IStream& file, const SMF_HeaderReader& header) {
  m_file = &file;
  m_rows = header.getNumber64(kSmfColumnRows64Code);
  m_dataHeader = header.getNumber64(kSmfColumnData64Code);
  m_restartHeader = header.getNumber64(kSmfColumnRestart64Code);
  m_interval = header.getNumber(kSmfColumnIntervalCode);
  // decode() divides by the interval, so zero or a negative value is refused here.
  if (m_interval < 1) SMF_RaiseDatabaseError(kSmfCodecSource, __LINE__, kSmfErrorCorruption, file.fileName(), "The database has a corrupt header");
  if (header.hasCode(kSmfColumnOptionsCode)) m_optionsText = header.getString(kSmfColumnOptionsCode);
  m_ownStreams = true;
}

// Rows count from 1, while m_position is the zero-based index of the next row to decode. Row 0 or
// below only rewinds the state and leaves `field` untouched.
void SMF_FieldDecoder::decode(int64_t row, SMF_Field& field) {
  // The next row inside the restart interval in hand (a column read in row order).
  if (row - 1 == m_position && m_position < m_intervalEnd) {
    decodeValue(field);
    ++m_position;
    return;
  }
  if (!m_ownStreams) {
    // Gen A: the table positions the shared stream; values come in order.
    decodeValue(field);
    return;
  }
  if (!m_streamsOpen) {
    m_ownData = std::make_unique<SMF_DecoderStream>(*m_file);
    m_ownData->open(m_dataHeader);
    m_restarts = std::make_unique<SMF_DecoderStream>(*m_file);
    m_restarts->open(m_restartHeader);
    m_data = m_ownData.get();
    m_streamsOpen = true;
  }
  if (row <= 0) {
    m_position = 0;
    m_restartBlock = -1;
    m_intervalEnd = 0;
    return;
  }
  const int64_t target = row - 1;
  const int64_t block = target / m_interval;
  // A new interval, or a step backwards within the current one, has to begin again at a restart
  // point. With an interval of 1000, row 2501 gives target 2500 and block 2: the offset is read at
  // byte 16, m_position becomes 2000, and 500 rows are decoded and overwritten before the wanted
  // one.
  if (block != m_restartBlock || target < m_position) {
    if (block * 8 + 8 > m_restarts->getLength()) corrupt(__LINE__, "Block decoder has detected illegal data");
    uint8_t entry[8];
    m_restarts->seek(block * 8);
    m_restarts->readExactly(entry, 8);
    const uint64_t at = SMF_GetLE64(entry);
    // Compared as unsigned, since an offset with its top bit set would be negative after the cast
    // and pass a signed check.
    if (at > static_cast<uint64_t>(m_data->getLength())) corrupt(__LINE__, "Block decoder has detected illegal data");
    m_data->seek(static_cast<int64_t>(at));
    reset();
    m_position = block * m_interval;
    m_restartBlock = block;
    m_intervalEnd = (block + 1) * m_interval;
  }
  while (m_position < target) {
    decodeValue(field);
    ++m_position;
  }
  decodeValue(field);
  ++m_position;
}

// With an interval of 1000, ten rows from row 998 go as one decode, a run of two up to row 1000,
// then a decode of row 1001 and a run of six.
void SMF_FieldDecoder::decodeIntegers(int64_t row, int64_t count, SMF_Field& field, int64_t* out) {
  int64_t done = 0;
  while (done < count) {
    // One row through decode finds the restart point; the rest of its interval follows in a run.
    decode(row + done, field);
    out[done++] = field.typeCode() == kSmfTypeI64 ? static_cast<SMF_I64Field&>(field).raw()
                                                  : static_cast<SMF_I32Field&>(field).raw();
    if (!m_ownStreams) continue;
    const int64_t run = std::min(count - done, m_intervalEnd - m_position);
    // Either all rows are done or the interval has just ended; in the second case the next
    // decode() moves to the following restart point.
    if (run <= 0) continue;
    decodeIntegerRun(field, run, out + done);
    m_position += run;
    done += run;
  }
}

// Leaves m_position alone; the caller advances it by the whole run and keeps the run inside one
// interval.
void SMF_FieldDecoder::decodeIntegerRun(SMF_Field& field, int64_t count, int64_t* out) {
  const bool wide = field.typeCode() == kSmfTypeI64;
  for (int64_t i = 0; i < count; ++i) {
    decodeValue(field);
    out[i] = wide ? static_cast<SMF_I64Field&>(field).raw() : static_cast<SMF_I32Field&>(field).raw();
  }
}

// ==== Registries ================================================================================

namespace {
struct EncoderEntry {
  std::string key;
  SMF_FieldEncoderCreate create;
};
struct DecoderEntry {
  std::string key;
  SMF_FieldDecoderCreate create;
};
std::vector<EncoderEntry>& encoders() {
  static std::vector<EncoderEntry> table;
  return table;
}
std::vector<DecoderEntry>& decoders() {
  static std::vector<DecoderEntry> table;
  return table;
}
// The registry key is what follows the last underscore of the class name, so a name ending in
// "_ASAD" registers as "ASAD".
std::string keyOf(const char* className) {
  const char* underscore = std::strrchr(className, '_');
  XPK_ASSERT(kSmfCodecSource, underscore != nullptr);
  return underscore + 1;
}
// Threads arriving during the first registration wait for it. The tables have no lock of their
// own, so nothing may be registered once lookups have begun.
void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, SMF_RegisterCodecs);
}
}  // namespace

void SMF_FieldEncoderFactory::registerClass(const char* className, SMF_FieldEncoderCreate create) {
  XPK_ASSERT(kSmfCodecSource, encoders().size() < kSmfEncoderRegistrySize);
  encoders().push_back({keyOf(className), create});
}

void SMF_FieldDecoderFactory::registerClass(const char* className, SMF_FieldDecoderCreate create) {
  XPK_ASSERT(kSmfCodecSource, decoders().size() < kSmfDecoderRegistrySize);
  decoders().push_back({keyOf(className), create});
}

// Tries each letter of the Format tag (at most 24) in order, then S, and for each letter revisions
// D down to A. Type 0 with Format "R" tries ARDE, ARCE, ARBE, ARAE, then ASDE to ASAE; among equal
// keys the first registered wins.
std::unique_ptr<SMF_FieldEncoder> SMF_FieldEncoderFactory::create(const SMF_FieldMeta& meta) {
  ensureRegistered();
  std::string methods;
  if (const SMF_Value* format = SMF_FindTag(meta.tags(), "Format")) methods = format->cString().substr(0, 24);
  methods += 'S';
  std::string key = "????";
  key[0] = static_cast<char>('A' + meta.getType());
  key[3] = 'E';
  for (char method : methods) {
    key[1] = method;
    for (char revision = 'D'; revision >= 'A'; --revision) {
      key[2] = revision;
      for (const auto& entry : encoders())
        if (entry.key == key) return entry.create();
    }
  }
  key[1] = 'S';
  key[2] = 'A';
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("key", key.c_str());
  throw XPK_Exception(kSmfCodecSource, __LINE__, "SystemError", "key",
                      XPK_EditionText("There is no field encoder available for $key",
                                      "There is no field encoder available for %(key)s"));
}

// A key's first letter is the type, counted from 'A'. The two string types count as one, so a
// decoder for either fits both.
bool SMF_DecoderFitsType(const std::string& key, int type) {
  if (key.empty()) return false;
  auto kind = [](int t) { return t == kSmfTypeString2 ? int{kSmfTypeString} : t; };
  return kind(key[0] - 'A') == kind(type);
}

std::unique_ptr<SMF_FieldDecoder> SMF_FieldDecoderFactory::create(const std::string& requested) {
  ensureRegistered();
  // Columns stored with key KSAD are read by the decoder registered as ASAD.
  const std::string key = requested == "KSAD" ? std::string("ASAD") : requested;
  for (const auto& entry : decoders())
    if (entry.key == key) return entry.create();
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("key", key.c_str());
  throw XPK_Exception(kSmfCodecSource, __LINE__, "SystemError", "key",
                      XPK_EditionText("There is no field decoder available for $key",
                                      "There is no field decoder available for %(key)s"));
}
