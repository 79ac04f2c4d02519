// xpl/smf/smf_io.h — the byte streams under the table file.
//
// SMF_OStream / SMF_IStream are the seekable byte streams that header blocks and block streams
// are written to and read from: files (C stdio) and memory buffers. A stream carries one slot for
// an attached block stream: while it is set, header writers and readers created on the stream go
// through that block stream instead (the Gen B header stream). Block streams themselves are
// streams too, so a header block can lie in one.
//
// Positions are 64-bit. Input streams know their size, so everything read from a file can be
// bounded by it before it drives an allocation or a seek.
#pragma once
#include <mutex>
#include <exception>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/platform/plat_file.h"

class SMF_OStream {
 public:
  virtual ~SMF_OStream() = default;
  //! Writes n bytes at the position and advances it. Failure raises "IOError".
  virtual void write(const void* bytes, size_t n) = 0;
  virtual int64_t tell() const = 0;
  //! Moves the position (0 up to the end; writes past the end extend the stream).
  virtual void seek(int64_t position) = 0;
  //! The name of the file, for error values ("" for memory).
  virtual const char* fileName() const { return ""; }

  //! The block stream header writers write through (borrowed), or null.
  SMF_OStream* attachedBlockStream() const { return m_attached; }
  void setAttachedBlockStream(SMF_OStream* stream) { m_attached = stream; }

 private:
  SMF_OStream* m_attached = nullptr;
};

class SMF_IStream {
 public:
  virtual ~SMF_IStream() = default;
  //! Reads up to n bytes at the position; answers the count (0 at the end).
  virtual size_t read(void* buffer, size_t n) = 0;
  //! Moves the position; 0 <= position <= size(), else a corruption error.
  virtual void seek(int64_t position) = 0;
  virtual int64_t tell() const = 0;
  //! Total bytes readable from position 0.
  virtual int64_t size() const = 0;
  virtual const char* fileName() const { return ""; }

  //! Reads exactly n bytes; a short read raises "DatabaseError" (Corruption) with `message`.
  void readFully(void* buffer, size_t n, const char* message);

  //! The block stream header readers read through (borrowed), or null.
  SMF_IStream* attachedBlockStream() const { return m_attached; }
  void setAttachedBlockStream(SMF_IStream* stream) { m_attached = stream; }

 private:
  SMF_IStream* m_attached = nullptr;
};

//! Passes everything to another stream and keeps the first failure of a write or seek. Once a
//! write failed, the writers above no longer match what reached the file (a block counted but
//! not written), so nothing may be written on: the writer's close asks here first. Failures may
//! come from a compressor thread; the first is kept under a lock.
class SMF_OFailureLatch : public SMF_OStream {
 public:
  //! Passes to `target` (borrowed) from now on, with no failure kept.
  void attach(SMF_OStream* target);
  void write(const void* bytes, size_t n) override;
  int64_t tell() const override { return m_target->tell(); }
  void seek(int64_t position) override;
  const char* fileName() const override { return m_target->fileName(); }
  //! The first failure, or null.
  std::exception_ptr failure() const;

 private:
  void keep(std::exception_ptr failure);

  SMF_OStream* m_target = nullptr;
  std::atomic<bool> m_failed{false};
  mutable std::mutex m_lock;
  std::exception_ptr m_failure;
};

//! A growable buffer in memory.
class SMF_OMemoryStream : public SMF_OStream {
 public:
  void write(const void* bytes, size_t n) override;
  int64_t tell() const override { return m_position; }
  void seek(int64_t position) override;
  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  std::vector<uint8_t>& bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
  int64_t m_position = 0;
};

//! Reads a byte range owned by the caller (borrowed for the stream's life).
class SMF_IMemoryStream : public SMF_IStream {
 public:
  SMF_IMemoryStream(const uint8_t* data, size_t size, const char* name = "") : m_data(data), m_size(size), m_name(name) {}
  explicit SMF_IMemoryStream(const std::vector<uint8_t>& data, const char* name = "")
      : SMF_IMemoryStream(data.data(), data.size(), name) {}
  size_t read(void* buffer, size_t n) override;
  void seek(int64_t position) override;
  int64_t tell() const override { return m_position; }
  int64_t size() const override { return static_cast<int64_t>(m_size); }
  const char* fileName() const override { return m_name.c_str(); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  std::string m_name;
  int64_t m_position = 0;
};

//! An output file ("wb"); failures raise "IOError". Writes to a disk file gather in one buffer
//! that covers a contiguous range of the file; a seek only moves the position, and the buffer goes
//! to the file when a write falls outside its range, when it is full and at close (the Gen A
//! writer places each small block and then reserves the next one: two seeks and two writes per
//! block that would otherwise each reach the system). Disk files go through plat::File: a stream
//! name ("x.fsi:~FD...") opens without following a link and is written to a temporary sibling
//! that close renames over the stream, so a stream left unclosed (a failed write) keeps its old
//! content. In the agent editions, while the in-memory file mode is set when it opens, the file
//! is an in-memory one (epa_inmemoryfile.h).
class SMF_OFileStream : public SMF_OStream {
 public:
  SMF_OFileStream() = default;
  ~SMF_OFileStream() override;
  SMF_OFileStream(const SMF_OFileStream&) = delete;
  SMF_OFileStream& operator=(const SMF_OFileStream&) = delete;
  //! Creates or truncates the file.
  void open(const std::string& path);
  void close();
  void write(const void* bytes, size_t n) override;
  int64_t tell() const override { return m_position; }
  void seek(int64_t position) override;
  const char* fileName() const override { return m_path.c_str(); }
  bool isInMemory() const { return m_memory != nullptr; }

  //! Bytes gathered before they go to the file.
  static constexpr size_t kBufferBytes = 64 * 1024;

 private:
  //! Writes the buffered range to the file.
  void flushBuffer();

  plat::File m_file;
  std::unique_ptr<EPA_OFileStream_Memory> m_memory;
  std::string m_path;
  int64_t m_position = 0;
  std::unique_ptr<uint8_t[]> m_buffer;  //!< kBufferBytes, allocated at the first write
  int64_t m_bufferStart = 0;            //!< file offset of m_buffer[0]
  size_t m_bufferUsed = 0;              //!< bytes [m_bufferStart, + used) are pending
  int64_t m_filePosition = 0;           //!< where the stdio file stands
};

//! An input file ("rb", through plat::File: a stream name never follows a link); its size is
//! taken at open. In the agent editions, while the in-memory file
//! mode is set when it opens, it reads an in-memory file.
class SMF_IFileStream : public SMF_IStream {
 public:
  SMF_IFileStream() = default;
  ~SMF_IFileStream() override;
  SMF_IFileStream(const SMF_IFileStream&) = delete;
  SMF_IFileStream& operator=(const SMF_IFileStream&) = delete;
  void open(const std::string& path);
  void close();
  size_t read(void* buffer, size_t n) override;
  void seek(int64_t position) override;
  int64_t tell() const override { return m_position; }
  int64_t size() const override { return m_size; }
  const char* fileName() const override { return m_path.c_str(); }
  bool isInMemory() const { return m_memory != nullptr; }

 private:
  plat::File m_file;
  std::unique_ptr<EPA_IFileStream_Memory> m_memory;
  std::string m_path;
  int64_t m_position = 0;
  int64_t m_size = 0;
};

// ---- Little- and big-endian accessors ----------------------------------------------------------
inline void SMF_PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void SMF_PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t SMF_GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t SMF_GetLE64(const uint8_t* p) {
  return uint64_t(SMF_GetLE32(p)) | uint64_t(SMF_GetLE32(p + 4)) << 32;
}
inline void SMF_PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t SMF_GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
