// xpl/smf/smf_blockstream.h — block streams: logical byte streams cut into fixed-size blocks.
//
// A stream is described by a stream header (a header block) and a block table:
//
//   CODE    Gen A (agent writer)               Gen B (server writer)
//   10      flags 0                            flags 1 zlib / 2 LZ4 (every block)
//   11      length (32-bit)                    -
//   62,63   -                                  length (64-bit pair)
//   12      block size                         block size
//   13      block count                        block count
//   14      block table offset (-1 until close)  -
//   64,65   -                                  block table offset (64-bit pair)
//
// A reader takes a stream as Gen B when code 62 is present. Block table: one file offset per
// block, little-endian (Gen A 4 bytes, Gen B 8 bytes). Raw blocks (flags 0) are block-size bytes
// at their offset; compressed blocks are a 4-byte little-endian length n and n bytes of a zlib
// stream or an LZ4 block that inflates to the block's bytes up to the stream length. Gen A
// readers compute the length as block size x block count: the tail of the last block is filler.
//
// Strings inside a stream are an unsigned base-128 varint length (low group first) and the
// bytes: "abc" is 03 61 62 63, a length of 300 is AC 02.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xpl/smf/smf_header.h"
#include "xpl/smf/smf_io.h"

class SMF_BlockPipeline;

inline constexpr int kSmfStreamFlagsCode = 10;
inline constexpr int kSmfStreamLength32Code = 11;
inline constexpr int kSmfStreamBlockSizeCode = 12;
inline constexpr int kSmfStreamBlockCountCode = 13;
inline constexpr int kSmfStreamTable32Code = 14;
inline constexpr int kSmfStreamLength64Code = 62;
inline constexpr int kSmfStreamTable64Code = 64;

inline constexpr int kSmfStreamFlagZlib = 1;
inline constexpr int kSmfStreamFlagLz4 = 2;
inline constexpr int kSmfZlibLevel = 9;
inline constexpr int kSmfLz4Level = 14;

//! The LZ4 level of the Gen B streams the calling thread opens from now on (default
//! kSmfLz4Level); 0 picks LZ4's fast compressor. Readers see the same format either way: caches
//! rebuilt on demand trade size for build time, scan files keep the default.
int& SMF_ThreadLz4Level();

//! Sets the calling thread's LZ4 level for its life and restores the previous one.
class SMF_Lz4LevelScope {
 public:
  explicit SMF_Lz4LevelScope(int level) : m_saved(SMF_ThreadLz4Level()) { SMF_ThreadLz4Level() = level; }
  ~SMF_Lz4LevelScope() { SMF_ThreadLz4Level() = m_saved; }
  SMF_Lz4LevelScope(const SMF_Lz4LevelScope&) = delete;
  SMF_Lz4LevelScope& operator=(const SMF_Lz4LevelScope&) = delete;

 private:
  int m_saved;
};
//! The server's smallest block; smaller requests are raised to it.
inline constexpr int kSmfServerMinBlockBytes = 4096;
//! Largest block a reader accepts (the biggest writer block is the 1 MiB header stream).
inline constexpr int64_t kSmfMaxBlockBytes = 16 * 1024 * 1024;
//! Longest stream string a reader accepts.
inline constexpr uint32_t kSmfMaxStreamString = 0x3FFFFFFF;
//! Filler of the unused tail of a Gen A stream: byte j = low 8 bits of (j + A) * length * M.
inline constexpr uint32_t kSmfFillerAddend = 0x2545F491u;
inline constexpr uint32_t kSmfFillerMultiplier = 0x01000193u;

//! Writes one block stream. Gen B (server): compressed blocks placed wherever the file is when
//! they leave a two-block window, so bytes of the last two blocks may still be rewritten; opened
//! on a block pipeline (smf_blockpipeline.h), the stream hands those blocks over to be compressed
//! off the writing thread. Gen A (agent): raw blocks at places reserved as the stream grows. The
//! encoder is itself an output stream (header blocks of Gen B lie in one).
class SMF_EncoderStream : public SMF_OStream {
 public:
  SMF_EncoderStream() = default;
  ~SMF_EncoderStream() override;
  SMF_EncoderStream(const SMF_EncoderStream&) = delete;
  SMF_EncoderStream& operator=(const SMF_EncoderStream&) = delete;

  //! Gen B: `zlibMode` picks zlib (else LZ4 HC); commits the stream header on `stream` (through
  //! the block stream attached to it now, if any). Blocks go to `stream` itself, through its
  //! compressors when it is a block pipeline.
  void open(bool zlibMode, int blockSize, SMF_OStream& stream);
  //! Gen A: commits the stream header; call markStart where the first block goes.
  void openGenA(int blockSize, int flags, SMF_OStream& stream);
  //! Gen A: reserves the first block at the file's position.
  void markStart();

  //! Writes at the write position. Gen B raises "String length is larger than 2x block" when the
  //! bytes do not lie within the previous block, the current one and the one after it.
  void write(const void* bytes, size_t n) override;
  //! Varint length, then the bytes.
  void writeString(const std::string& text);
  int64_t tell() const override { return m_position; }
  //! Sets the write position (0 up to the length).
  void seek(int64_t position) override;
  const char* fileName() const override { return m_file != nullptr ? m_file->fileName() : ""; }
  int64_t getHeaderOffset() const { return m_header ? m_header->getOffset() : -1; }
  int64_t getLength() const { return m_length; }
  int64_t getBlockCount() const { return m_blockCount; }
  //! True while the byte at `position` can still be rewritten (Gen B: inside the two open
  //! blocks; Gen A: always).
  bool canRewrite(int64_t position) const {
    if (m_generation == SMF_GenerationKind::genA) return position >= 0;
    return position >= (m_previousStart >= 0 ? m_previousStart : m_currentStart);
  }
  //! Flushes every block, writes the block table at the file's position and updates the header.
  void close();
  bool isOpen() const { return m_header != nullptr && !m_closed; }

 private:
  void writeGenB(const uint8_t* bytes, size_t n);
  void writeGenA(const uint8_t* bytes, size_t n);
  //! Copies the part of [p, p + n) inside the block starting at `start`; answers the count.
  size_t place(std::vector<uint8_t>& block, int64_t start, int64_t p, const uint8_t* bytes, size_t n);
  void flushBlock(int64_t start, const uint8_t* data, size_t m);
  //! Gen B: grows the current block so that bytes up to stream position `end` fit.
  void ensureCurrent(int64_t end);

  SMF_GenerationKind m_generation = SMF_GenerationKind::genB;
  int m_lz4Level = kSmfLz4Level;             //!< Gen B LZ4: the level taken at open
  bool m_zlib = true;                        //!< Gen B: zlib, else LZ4 HC
  int m_flags = 0;                           //!< Gen A: flags written (0)
  int64_t m_blockSize = 0;
  SMF_OStream* m_file = nullptr;             //!< where blocks go (borrowed)
  std::unique_ptr<SMF_HeaderWriter> m_header;
  bool m_closed = false;
  bool m_started = false;                    //!< Gen A: markStart done
  std::vector<uint8_t> m_current;            //!< block size + 1 bytes
  std::vector<uint8_t> m_previous;           //!< Gen B only
  int64_t m_currentStart = 0;
  int64_t m_previousStart = -1;              //!< -1: no previous block yet
  int64_t m_position = 0;                    //!< where the next byte goes
  int64_t m_length = 0;                      //!< highest position ever written
  int64_t m_blockCount = 0;
  std::vector<int64_t> m_table;              //!< file offset of every block placed so far
  std::vector<uint8_t> m_scratch;            //!< compressed output, sized by the codec's bound
  std::shared_ptr<SMF_BlockPipeline> m_pipeline;  //!< Gen B on a pipeline: m_file, kept while blocks may wait
};

//! Reads a block stream of either generation with random access. Everything the header and the
//! block table say is checked against the file before it is used: a bad value raises
//! "DatabaseError" (Corruption).
class SMF_DecoderStream : public SMF_IStream {
 public:
  //! Blocks are read from `stream`; the stream header through the block stream attached to it.
  explicit SMF_DecoderStream(SMF_IStream& stream) : m_file(stream) {}
  SMF_DecoderStream(const SMF_DecoderStream&) = delete;
  SMF_DecoderStream& operator=(const SMF_DecoderStream&) = delete;

  //! Reads the stream header at `offset` and loads the block table.
  void open(int64_t offset);
  //! 0 <= position < length, else AssertionError.
  void seek(int64_t position) override;
  //! seek(), and the reads from there are expected to go about as far as `end`: a raw block's
  //! next window covers that stretch instead of the usual first window.
  void seekExpecting(int64_t position, int64_t end) {
    seek(position);
    m_expectedEnd = end;
  }
  //! Copies up to n bytes (fewer at the end of the stream).
  size_t read(void* buffer, size_t n) override;
  //! Copies exactly n bytes; reading past the end raises "DatabaseError" (Corruption).
  void readExactly(void* buffer, size_t n) {
    // In line when the bytes are in hand: codecs read their chunks this way.
    if (n != 0 && m_loaded >= 0 && m_position >= m_loadedStart && static_cast<int64_t>(n) <= m_loadedData - m_position) {
      std::memcpy(buffer, m_block.get() + (m_position - m_loadedStart), n);
      m_position += static_cast<int64_t>(n);
      return;
    }
    readExactlyAcross(buffer, n);
  }
  //! Varint length, then the bytes.
  void readString(std::string& out);
  //! Passes over what readString reads, with the same checks.
  void skipString();
  int64_t tell() const override { return m_position; }
  int64_t size() const override { return m_length; }
  int64_t getLength() const { return m_length; }
  int64_t getBlockCount() const { return static_cast<int64_t>(m_table.size()); }
  int64_t getBlockSize() const { return m_blockSize; }
  bool isGenB() const { return m_genB; }
  int getFlags() const { return m_flags; }
  const char* fileName() const override { return m_file.fileName(); }
  //! One byte; past the end raises like readExactly.
  uint8_t readByte() {
    if (m_loaded >= 0 && m_position >= m_loadedStart && m_position < m_loadedData) {
      return m_block[static_cast<size_t>(m_position++ - m_loadedStart)];
    }
    uint8_t b;
    readExactly(&b, 1);
    return b;
  }

 private:
  [[noreturn]] void corrupt(int line) const;
  void loadBlock(int64_t index);
  void readExactlyAcross(void* buffer, size_t n);
  //! A string's varint length, checked against the bytes left.
  uint32_t readStringLength();

  SMF_IStream& m_file;
  int m_flags = 0;
  int64_t m_blockSize = 0;
  int64_t m_length = 0;
  bool m_genB = false;
  std::vector<int64_t> m_table;
  // Not zero-filled: a block is allocated when first loaded and every load writes it whole, so
  // opening a stream (a directory, each column) costs no page faults for its block size.
  std::unique_ptr<uint8_t[]> m_block;
  int64_t m_blockCapacity = 0;
  int64_t m_loaded = -1;        //!< index of the block in m_block; -1: none
  int64_t m_loadedStart = 0;
  int64_t m_loadedData = 0;     //!< end of the bytes held in m_block; zeros follow up to m_loadedEnd
  int64_t m_loadedEnd = 0;      //!< logical end of the loaded bytes
  int64_t m_windowSize = 0;     //!< raw blocks: bytes asked for by the last window read
  int64_t m_windowEnd = -1;     //!< raw blocks: where it ended
  int64_t m_expectedEnd = -1;   //!< raw blocks: end of the stretch the next window is for; -1: none
  int64_t m_position = 0;
};
