// xpl/epa/epa_socketstream.h — input and output streams over a socket connection.
//
// EPA_OSocketStream queues written bytes in chunks of at most 4088 data bytes taken from recycled
// 4096-byte blocks, and sends them on flush in gathered sends straight from the chunks (no copy of
// the whole queue). With auto-flush on, a write that leaves more than 8192 bytes pending sends
// them. Totals are 64-bit. A failed send leaves the queue as it was.
//
// EPA_ISocketStream never reaches eof: its end is a read that delivers nothing. Lines read from a
// socket are limited to 64 KiB unless the caller sets a limit, so a peer cannot grow a line
// without bound.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xpl/epa/epa_socket.h"
#include "xpl/epa/epa_stream.h"

class EPA_IFileStream;

class EPA_ISocketStream : public EPA_IStream {
 public:
  static constexpr int64_t kDefaultMaxLineBytes = 64 * 1024;

  explicit EPA_ISocketStream(const EPA_Socket& socket) : m_socket(socket) {}

  bool eof() override { return false; }
  bool isEofOnEmptyRead() override { return m_eofOnEmptyRead; }
  void read(void* buffer, size_t size, size_t* count) override { m_socket.receive(buffer, size, count); }
  //! RuntimeError "seekp is not supported on socket streams".
  void seek(int64_t position) override;
  int64_t tell() override { return m_readCount; }
  int64_t defaultMaxLineLength() const override { return kDefaultMaxLineBytes; }
  void setEofOnEmptyRead(bool on) { m_eofOnEmptyRead = on; }
  EPA_Socket& socket() { return m_socket; }

 private:
  EPA_Socket m_socket;
  int64_t m_readCount = 0;  //!< never advanced: what tell answers
  bool m_eofOnEmptyRead = true;
};

class EPA_OSocketStream : public EPA_OStream {
 public:
  static constexpr size_t kChunkBlockBytes = 4096;
  static constexpr size_t kChunkHeaderBytes = 8;
  static constexpr size_t kChunkDataBytes = kChunkBlockBytes - kChunkHeaderBytes;  // 4088
  static constexpr int64_t kAutoFlushBytes = 8192;
  static constexpr size_t kFilePieceBytes = 256 * 1024;  //!< reads when sendfile cannot be used

  explicit EPA_OSocketStream(const EPA_Socket& socket) : m_socket(socket) {}
  ~EPA_OSocketStream() override;

  void setAutoFlush(bool on) override { m_autoFlush = m_autoFlush || on; }
  //! Sends everything queued; an empty queue sends nothing.
  void flush() override;
  //! Discards the queue; both totals 0.
  void reset() override;
  //! Ends the connection gracefully.
  void shutdown() override { m_socket.shutdown(); }
  //! RuntimeError "seekp is not supported on socket streams".
  void seek(int64_t position) override;
  int64_t tell() override { return m_written; }
  void write(const void* bytes, size_t count) override;

  //! Sends at once, ahead of the queue and without counting.
  void insert(const void* bytes, size_t count);
  //! Sends the whole of `file` (whatever its position): flush, auto-flush on, the kernel's
  //! sendfile from the start, flush.
  void sendFile(EPA_IFileStream& file);
  //! Queues "name: value" CR LF per header (RuntimeError for a CR or LF in either), decodes the
  //! base64 `text` (ValueError when it is not base64), with `writeContentLength` queues
  //! "Content-Length: N" and an empty line, then sends the data.
  void sendBase64(std::string_view text, const std::vector<std::pair<std::string, std::string>>& headers,
                  bool writeContentLength);
  //! Moves the pending bytes into `out` and empties the queue without sending.
  void takePending(std::string& out);

  int64_t pending() const { return m_pending; }
  //! Chunks in the queue and the data size of each (for the queueing tests).
  std::vector<size_t> chunkSizes() const;
  EPA_Socket& socket() { return m_socket; }

 private:
  struct Chunk {
    uint32_t size;  //!< data bytes, at most kChunkDataBytes
    uint32_t spare;
    char data[kChunkDataBytes];
  };
  static_assert(sizeof(Chunk) == kChunkBlockBytes, "a chunk fills its block");

  Chunk* takeChunk();
  void recycleQueue();

  EPA_Socket m_socket;
  int64_t m_written = 0;   //!< bytes since construction or reset, queued ones included
  int64_t m_pending = 0;   //!< queued, not yet sent
  std::vector<Chunk*> m_queue;                 //!< in writing order
  std::vector<std::unique_ptr<Chunk>> m_store;  //!< every block; m_free indexes the unused ones
  std::vector<Chunk*> m_free;
  bool m_autoFlush = false;
};
