// xpl/smf/smf_codec.h — column codecs: the encoder and decoder bases, chunked output and the
// registries that create a codec from its four-letter key.
//
// Key: family letter 'A' + type code, method (S plain, D dictionary, M signed varint, R run
// length, F file name), revision ('A' oldest), role (E encoder, D decoder). An encoder writes the
// key of its decoder into the column header. Keys are stored in files: never change one.
//
// Restart points: every `interval` rows the encoder calls restart() (its state returns to that of
// a new encoder) and logs the data stream position; a reader seeks there and calls reset(). So
// each segment decodes from its first byte with a fresh decoder.
//
// Chunked output (C = 32, or 1024 for file names): records are packed back to back into C-byte
// chunks; a chunk's place is taken (C provisional bytes) when its first byte is needed and its
// final bytes are written over it later; readers read whole chunks, in the order they ask for
// them. A record longer than the rest of a chunk continues in the next one, whatever its length.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_field.h"

class SMF_RecordMeta;

inline constexpr int kSmfColumnTypeCode = 131;
inline constexpr int kSmfColumnNameCode = 220;
inline constexpr int kSmfColumnTagsChainCode = 132;   //!< Gen A
inline constexpr int kSmfColumnTitleCode = 222;       //!< Gen A title; Gen B tags text
inline constexpr int kSmfColumnTitleNameCode = 135;   //!< Gen A (older files): title as a built-in name code
inline constexpr int kSmfColumnOptionsCode = 223;     //!< Gen B
inline constexpr int kSmfColumnDecoderCode = 221;
inline constexpr int kSmfColumnNext32Code = 130;      //!< Gen A
inline constexpr int kSmfColumnNext64Code = 70;       //!< Gen B
inline constexpr int kSmfColumnData64Code = 72;
inline constexpr int kSmfColumnRestart64Code = 74;
inline constexpr int kSmfColumnRows64Code = 76;
inline constexpr int kSmfColumnIntervalCode = 136;
inline constexpr int kSmfMinRestartInterval = 10;
inline constexpr int kSmfRestartBlockBytes = 65536;   //!< server restart streams
inline constexpr int kSmfChunkBytes = 32;
inline constexpr int kSmfFileNameChunkBytes = 1024;
inline constexpr int kSmfEncoderRegistrySize = 32;
inline constexpr int kSmfDecoderRegistrySize = 64;

//! Encoder side of chunked output.
class SMF_ChunkWriter {
 public:
  explicit SMF_ChunkWriter(size_t chunkBytes) : m_chunk(chunkBytes), m_buffer(2 * chunkBytes, 0), m_cursor(chunkBytes) {}
  //! Before the first byte of every record.
  void beginRecord(SMF_EncoderStream& stream);
  void put(SMF_EncoderStream& stream, uint8_t byte) {
    if (m_cursor >= m_chunk && (m_cursor == m_chunk || m_cursor == 2 * m_chunk)) makeRoom(stream);
    m_buffer[m_cursor++] = byte;
  }
  void putBytes(SMF_EncoderStream& stream, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) put(stream, bytes[i]);
  }
  //! At a restart point: writes the pending chunks and forgets them.
  void flush(SMF_EncoderStream& stream);
  //! Index of the next byte in the buffer, and a byte already put (valid until the next record).
  size_t cursor() const { return m_cursor; }
  uint8_t& at(size_t index) { return m_buffer[index]; }

 private:
  void makeRoom(SMF_EncoderStream& stream);
  void writeAt(SMF_EncoderStream& stream, int64_t at, const uint8_t* bytes);

  size_t m_chunk;
  std::vector<uint8_t> m_buffer;  //!< one chunk and one chunk of spill-over
  size_t m_cursor;                //!< next byte; m_chunk: at the end (nothing pending)
  int64_t m_chunkAt = -1;         //!< stream position of the chunk in the buffer; -1: none
  int64_t m_nextAt = -1;          //!< position reserved for the following chunk; -1: none
};

//! Decoder side of chunked output.
class SMF_ChunkReader {
 public:
  explicit SMF_ChunkReader(size_t chunkBytes)
      : m_buffer(chunkBytes), m_at(m_buffer.data() + chunkBytes), m_end(m_buffer.data() + chunkBytes) {}
  SMF_ChunkReader(const SMF_ChunkReader&) = delete;
  SMF_ChunkReader& operator=(const SMF_ChunkReader&) = delete;
  uint8_t get(SMF_DecoderStream& stream) {
    if (m_at == m_end) refill(stream);
    return *m_at++;
  }
  //! Bytes that can be read without a refill, from `bytes()` on; `advance` passes over them.
  size_t available() const { return static_cast<size_t>(m_end - m_at); }
  const uint8_t* bytes() const { return m_at; }
  void advance(size_t n) { m_at += n; }
  //! Passes over n bytes, as n calls of get would.
  void skip(SMF_DecoderStream& stream, size_t n) {
    while (n > 0) {
      if (m_at == m_end) refill(stream);
      const size_t k = std::min(n, static_cast<size_t>(m_end - m_at));
      m_at += k;
      n -= k;
    }
  }
  void reset() { m_at = m_end; }

 private:
  void refill(SMF_DecoderStream& stream) {
    stream.readExactly(m_buffer.data(), m_buffer.size());
    m_at = m_buffer.data();
  }

  // The bytes by pointer: a codec asks for them one at a time.
  std::vector<uint8_t> m_buffer;
  const uint8_t* m_at;
  const uint8_t* m_end;
};

class SMF_FieldEncoder {
 public:
  explicit SMF_FieldEncoder(const char* decoderKey);
  virtual ~SMF_FieldEncoder();
  SMF_FieldEncoder(const SMF_FieldEncoder&) = delete;
  SMF_FieldEncoder& operator=(const SMF_FieldEncoder&) = delete;

  // ORDER SLOTS
  //! Gen B: restart, close both streams, store the row count and update the column header.
  //! Gen A: restart (flushes pending chunks) and update the column header.
  virtual void finish();
  virtual void restart() {}
  virtual void encodeValue(SMF_Field& field) = 0;
  //! Gen B column header with the column's own data and restart streams (see smf_codec.cpp).
  virtual void writeFieldHeader(SMF_OStream& file, const SMF_RecordMeta& table, const SMF_FieldMeta& meta);
  //! At every restart interval (Gen B): restart and log the data position; then encodeValue.
  virtual void encode(SMF_Field& field);

  //! Gen A column header on the table's shared data stream: numbers 131, 220, 132 (tag chain),
  //! 221, 222, 130 = -1; commit; then `previous` (the table header or the previous column header)
  //! gets 130 = this header's offset and is updated.
  void writeFieldHeaderGenA(SMF_OStream& file, SMF_EncoderStream& sharedData, const SMF_FieldMeta& meta,
                            const SMF_TextDict& tagTexts, SMF_HeaderWriter& previous);
  //! Uses `data` (borrowed) as the data stream, without restart logging (Gen A tables restart
  //! their columns themselves).
  void setDataStream(SMF_EncoderStream* data) { m_data = data; }
  const std::string& decoderKey() const { return m_decoderKey; }
  void setOptions(const SMF_Value& options) { m_options = options; }
  SMF_HeaderWriter* header() const { return m_header.get(); }
  int64_t rowsWritten() const { return m_rows; }
  int restartInterval() const { return m_interval; }

 protected:
  SMF_EncoderStream& data();
  [[noreturn]] void raiseNegative(int line) const;

  std::string m_decoderKey;
  SMF_Value m_options;                            //!< written under 223 when present
  SMF_EncoderStream* m_data = nullptr;            //!< borrowed or m_ownData
  std::unique_ptr<SMF_EncoderStream> m_ownData;   //!< Gen B
  std::unique_ptr<SMF_EncoderStream> m_restarts;  //!< Gen B
  std::unique_ptr<SMF_HeaderWriter> m_header;
  int64_t m_rows = 0;
  int m_interval = 0;  //!< 0: no restart logging
};

class SMF_FieldDecoder {
 public:
  SMF_FieldDecoder() = default;
  virtual ~SMF_FieldDecoder();
  SMF_FieldDecoder(const SMF_FieldDecoder&) = delete;
  SMF_FieldDecoder& operator=(const SMF_FieldDecoder&) = delete;

  // ORDER SLOTS
  virtual void reset() {}
  //! Gen B: rows (76), data stream (72), restart stream (74), interval (136, at least 1), options
  //! text (223) when present. Streams open on the first decode.
  virtual void readHeader(SMF_IStream& file, const SMF_HeaderReader& header);
  //! Gen A: the table's shared data stream (borrowed) becomes the data stream.
  virtual void setStream(SMF_DecoderStream* data) { m_data = data; }
  virtual void decodeValue(SMF_Field& field) = 0;
  //! Gen B: decodes row `row` (from 1) into `field`, seeking to a restart point when the row is
  //! not the next one; row 0 only rewinds.
  virtual void decode(int64_t row, SMF_Field& field);
  //! Gen A: passes over the row's value, leaving the decoder as decodeValue would (the next value
  //! decodes the same) and checking the bytes as it does; `field` may keep what it held. Codecs
  //! whose values cost little decode them into `field`.
  virtual void skipValue(SMF_Field& field) { decodeValue(field); }
  //! Gen B: the integers of `count` rows from `row` on (an I32 or I64 column) into `out`, as that
  //! many calls of decode would give them; `field` is left undefined.
  void decodeIntegers(int64_t row, int64_t count, SMF_Field& field, int64_t* out);

  int64_t rows() const { return m_rows; }
  const std::string& optionsText() const { return m_optionsText; }

 protected:
  //! The data stream; none: AssertionError. In line: the codecs ask for it per byte.
  SMF_DecoderStream& data() {
    if (m_data == nullptr) noData();
    return *m_data;
  }
  //! The next `count` values of the restart interval in hand, as integers in row order.
  virtual void decodeIntegerRun(SMF_Field& field, int64_t count, int64_t* out);
  [[noreturn]] void noData() const;
  [[noreturn]] void corrupt(int line, const char* message) const;

  SMF_IStream* m_file = nullptr;
  bool m_ownStreams = false;
  bool m_streamsOpen = false;
  int64_t m_restartBlock = -1;
  int64_t m_position = 0;
  int64_t m_intervalEnd = 0;  //!< Gen B: first row of the next restart interval (0: none in hand)
  int64_t m_rows = 0;
  int64_t m_dataHeader = 0;
  int64_t m_restartHeader = 0;
  int64_t m_interval = 0;
  SMF_DecoderStream* m_data = nullptr;
  std::unique_ptr<SMF_DecoderStream> m_ownData;
  std::unique_ptr<SMF_DecoderStream> m_restarts;
  std::string m_optionsText;
};

using SMF_FieldEncoderCreate = std::unique_ptr<SMF_FieldEncoder> (*)();
using SMF_FieldDecoderCreate = std::unique_ptr<SMF_FieldDecoder> (*)();

class SMF_FieldEncoderFactory {
 public:
  //! The encoder for the column: method letters from the "Format" tag (first 24), then 'S';
  //! revisions 'D' down to 'A'. None: SystemError "There is no field encoder available for $key".
  static std::unique_ptr<SMF_FieldEncoder> create(const SMF_FieldMeta& meta);
  //! The class name must contain '_'; the key is the text after the last one.
  static void registerClass(const char* className, SMF_FieldEncoderCreate create);
};

class SMF_FieldDecoderFactory {
 public:
  //! "KSAD" reads as "ASAD". None: SystemError "There is no field decoder available for $key".
  static std::unique_ptr<SMF_FieldDecoder> create(const std::string& key);
  static void registerClass(const char* className, SMF_FieldDecoderCreate create);
};

//! True when the decoder named by key (its first letter is 'A' + the type code it decodes) fills
//! the field object a column of this type gets; the two string kinds are one. A stored file is
//! trusted for neither, so the reader checks the pair before it decodes a value.
bool SMF_DecoderFitsType(const std::string& key, int type);

//! Registers every codec class of this library (idempotent; the factories call it).
void SMF_RegisterCodecs();
//! The Date, Time, DateTime, Flag and Tree codecs (called by SMF_RegisterCodecs).
void SMF_RegisterCalendarCodecs();

//! Signed varint of the integer codecs: 300 is AC 02, -1 is 41, -300 is AC 42. Answers the bytes
//! used (at most 10).
size_t SMF_EncodeSignedVarint(int64_t value, uint8_t* out);
//! Unsigned varint (as stream string lengths): 300 is AC 02.
size_t SMF_EncodeUnsignedVarint(uint64_t value, uint8_t* out);
