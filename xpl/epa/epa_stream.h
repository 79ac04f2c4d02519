// xpl/epa/epa_stream.h — input and output stream bases, the buffered line reader.
//
// EPA_IStream owns an 8096-byte read buffer and gives every input stream the same line reading
// (with limits against hostile peers), exact-count reading, readlines and copytofile; concrete
// streams (files, sockets, memory) supply eof, isEofOnEmptyRead, read, seek and tell. EPA_OStream
// is the output base; concrete streams supply seek, tell and write.
//
// Read buffer invariant: the bytes in [m_readPos, m_endPos) were delivered by the stream and are
// not yet consumed. Buffered mode (set by the first line read) means those bytes decide the end of
// input: the stream is at its end when eof-seen is set and the buffer is empty; outside buffered
// mode the stream's own eof decides.
//
// These are the native streams. The script face (calling a stream, "readlines"/"copytofile"
// attributes, keyword options) is a thin layer over them added with the script module registry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

//! Limits of one line read. A length limit of -1 takes the stream's default (none for files and
//! strings, 64 KiB for sockets), 0 means no limit.
struct EPA_LineOptions {
  int64_t maxLength = -1;    //!< bytes; -1 the stream's default, 0 none
  int64_t maxLoops = 0;      //!< read calls for one line; 0 none
  bool assertOnEof = false;  //!< end of input before LF raises IOReachedEOFError
};

class EPA_IStream {
 public:
  static constexpr size_t kReadBufferBytes = 8096;
  static constexpr size_t kMaxLineBytes = 0x3fffffff;       //!< line buffer growth limit
  static constexpr size_t kCopyPieceBytes = 131072;         //!< copytofile piece size

  EPA_IStream();
  virtual ~EPA_IStream();
  EPA_IStream(const EPA_IStream&) = delete;
  EPA_IStream& operator=(const EPA_IStream&) = delete;

  // Primitive operations of the concrete stream.
  virtual bool eof() = 0;
  //! Whether a read that delivers nothing means the end of input.
  virtual bool isEofOnEmptyRead() = 0;
  virtual void read(void* buffer, size_t size, size_t* count) = 0;
  virtual void seek(int64_t position) = 0;
  virtual int64_t tell() = 0;
  //! The line length limit used when the caller sets none (0: no limit).
  virtual int64_t defaultMaxLineLength() const { return 0; }

  //! Calls read until n bytes arrived, bypassing the read buffer. An empty read on a stream
  //! whose empty read means its end raises IOError "stream eof".
  void readFully(void* buffer, size_t n);
  //! Exactly n bytes into `out` (replaced), first from the read buffer. IOError "stream eof" when
  //! the input ends first; the bytes consumed stay consumed.
  void readBytes(size_t n, std::string& out);
  //! One line (CR dropped, LF not stored) with the default limits.
  void readLine(std::string& line);
  //! One line under `options`; raises IOLineLengthError "readline > maxlength", IOLineLoopsError
  //! "loops > maxloops" or IOReachedEOFError "Reached EOF without seeing the CRLF".
  void readLineLimited(std::string& line, const EPA_LineOptions& options);
  //! Every line until the end of input (a final LF gives a last empty line).
  void readLines(std::vector<std::string>& lines, const EPA_LineOptions& options);
  //! Copies what is buffered, then up to `limit` further bytes into a new file at `path` ("wb").
  //! Answers the bytes written.
  int64_t copyToFile(const std::string& path, int64_t limit);
  //! The truth test: true while the stream is not at its end.
  bool isTrue();
  //! Bytes delivered by the stream and not yet consumed.
  size_t bufferedBytes() const { return m_endPos - m_readPos; }
  //! Moves the bytes delivered and not yet consumed into `out` (replaced): whoever reads the
  //! stream's source directly from here on starts with them.
  void takeBuffered(std::string& out);

 protected:
  //! Drops what is buffered (after a seek of the concrete stream).
  void discardBuffer();

 private:
  bool fillBuffer(int* loops, const EPA_LineOptions& options);

  std::unique_ptr<char[]> m_buffer;
  size_t m_readPos = 0;
  size_t m_endPos = 0;
  bool m_eofSeen = false;
  bool m_buffered = false;
};

class EPA_OStream {
 public:
  EPA_OStream() = default;
  virtual ~EPA_OStream();
  EPA_OStream(const EPA_OStream&) = delete;
  EPA_OStream& operator=(const EPA_OStream&) = delete;

  // These four do nothing in the base.
  virtual void setAutoFlush(bool on) { (void)on; }
  virtual void flush() {}
  virtual void reset() {}
  virtual void shutdown() {}
  virtual void seek(int64_t position) = 0;
  virtual int64_t tell() = 0;
  virtual void write(const void* bytes, size_t count) = 0;

  //! Writes a NUL-terminated text's bytes; null writes nothing.
  void writeString(const char* text);
  void writeText(std::string_view text) { write(text.data(), text.size()); }
  void writeData(const void* bytes, size_t count) { write(bytes, count); }
  //! Decimal text of a 32-bit / 64-bit integer, "true"/"false", one character.
  void writeInt(int32_t value);
  void writeInt64(int64_t value);
  void writeBool(bool value);
  void writeChar(char c) { write(&c, 1); }

  //! Text goes out converted from UTF-8 to the process code page. The process code page is
  //! UTF-8 on Linux, so the flag changes nothing but is kept for the callers that set it.
  void setConvertFlag(bool on) { m_convert = on; }
  bool convertFlag() const { return m_convert; }

 private:
  bool m_convert = false;
};

//! A line reader over any input stream with its own buffer (module and script sources).
class EPA_IBufferedStream {
 public:
  explicit EPA_IBufferedStream(EPA_IStream& input, size_t bufferBytes = EPA_IStream::kReadBufferBytes);
  //! One line (CR dropped, LF ends it); the empty text at the end of input.
  void readLine(std::string& line);
  //! Exactly n bytes through the buffer; IOError "stream eof" at the end of input.
  void read(size_t n, std::string& out);
  //! True when the input ended and the buffer is empty.
  bool eof();

 private:
  bool fill();

  EPA_IStream& m_input;
  std::vector<char> m_buffer;
  size_t m_readPos = 0;
  size_t m_endPos = 0;
  bool m_ended = false;
};

//! Raises an exception of `type` with a fixed text and no fields (helper of the stream files).
[[noreturn]] void EPA_RaiseStreamError(const char* source, int line, const char* type, const char* text);
