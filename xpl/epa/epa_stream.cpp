// xpl/epa/epa_stream.cpp — line and exact reading, copytofile, output helpers, buffered reader.
#include "xpl/epa/epa_stream.h"

#include <algorithm>
#include <cstring>

#include "xpl/epa/epa_filestream.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Reads lines and exact byte counts from a stream that supplies read and eof, copies input to a
// file and turns values into text for output. Line reading fetches blocks into a member buffer and
// leaves there what follows the line, so readBytes and copyToFile use up those bytes before asking
// the stream, and takeBuffered hands them out. The end of input is remembered once seen, which is
// what isTrue and further line reads go by. A separate reader at the end wraps another input
// stream with its own buffer and end flag.
constexpr const char* kEpaStreamSource = "epa_istream";
constexpr char kCR = 13;
constexpr char kLF = 10;
}  // namespace

void EPA_RaiseStreamError(const char* source, int line, const char* type, const char* text) {
  XPK_Trace trace;
  throw XPK_Exception(source, line, type, "", text);
}

// ---- Input base ---------------------------------------------------------------------------------

EPA_IStream::EPA_IStream() : m_buffer(new char[kReadBufferBytes]) {}
EPA_IStream::~EPA_IStream() = default;

// After a seek the stream's end has to be found again: a line read there must not stop at once.
void EPA_IStream::discardBuffer() {
  m_readPos = m_endPos = 0;
  m_eofSeen = false;
}

// Reads from the stream itself and does not look at bytes held in m_buffer. An empty read is an
// error only where it means the end; otherwise the loop asks again.
void EPA_IStream::readFully(void* buffer, size_t n) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    size_t got = 0;
    read(out + done, n - done, &got);
    if (got == 0 && isEofOnEmptyRead()) EPA_RaiseStreamError(kEpaStreamSource, __LINE__, "IOError", "stream eof");
    done += got;
  }
}

void EPA_IStream::readBytes(size_t n, std::string& out) {
  out.resize(n);
  // Bytes a line read fetched ahead come first. With 10 held and n = 25, 10 are copied from the
  // buffer and 15 read from the stream.
  const size_t fromBuffer = std::min(n, bufferedBytes());
  std::memcpy(out.data(), m_buffer.get() + m_readPos, fromBuffer);
  m_readPos += fromBuffer;
  size_t done = fromBuffer;
  // Straight into the target: nothing past n is taken from the stream.
  while (done < n) {
    size_t got = 0;
    read(out.data() + done, n - done, &got);
    if (got == 0) {
      if (isEofOnEmptyRead()) {
        // The caller keeps the bytes that did arrive, without the unfilled tail.
        out.resize(done);
        EPA_RaiseStreamError(kEpaStreamSource, __LINE__, "IOError", "stream eof");
      }
      continue;
    }
    done += got;
  }
}

void EPA_IStream::readLine(std::string& line) { readLineLimited(line, EPA_LineOptions{}); }

// Refills the empty read buffer; false at the end of input (eof-seen then set).
bool EPA_IStream::fillBuffer(int* loops, const EPA_LineOptions& options) {
  for (;;) {
    // The end is sticky: once seen, the stream is not asked again until discardBuffer clears the
    // flag.
    if (m_eofSeen) return false;
    if (eof()) {
      m_eofSeen = true;
      return false;
    }
    ++*loops;
    // The counter belongs to the caller and runs over the whole line, empty reads included. With
    // maxLoops = 2 two reads are made, and the third attempt raises before it reads.
    if (options.maxLoops != 0 && *loops > options.maxLoops)
      EPA_RaiseStreamError(kEpaStreamSource, __LINE__, "IOLineLoopsError", "loops > maxloops");
    size_t got = 0;
    read(m_buffer.get(), kReadBufferBytes, &got);
    if (got > 0) {
      m_readPos = 0;
      m_endPos = got;
      return true;
    }
    if (isEofOnEmptyRead()) {
      m_eofSeen = true;
      return false;
    }
  }
}

void EPA_IStream::readLineLimited(std::string& line, const EPA_LineOptions& options) {
  m_buffered = true;
  line.clear();
  // A negative limit selects the stream's default; 0 means no limit here, leaving only
  // kMaxLineBytes.
  const int64_t maxLength = options.maxLength < 0 ? defaultMaxLineLength() : options.maxLength;
  int loops = 0;
  for (;;) {
    // At the end of input the unfinished line stays in `line` and is returned as a normal one
    // unless assertOnEof is set.
    if (m_readPos == m_endPos && !fillBuffer(&loops, options)) break;
    const char* base = m_buffer.get();
    const char* start = base + m_readPos;
    const char* end = base + m_endPos;
    const char* lf = static_cast<const char*>(std::memchr(start, kLF, end - start));
    const char* stop = lf != nullptr ? lf : end;
    // Copy runs between CRs; the length check counts stored bytes only.
    const char* p = start;
    // A CR is dropped wherever it stands, not just before the LF.
    while (p < stop) {
      const char* cr = static_cast<const char*>(std::memchr(p, kCR, stop - p));
      const char* runEnd = cr != nullptr ? cr : stop;
      size_t run = runEnd - p;
      if (maxLength != 0 && static_cast<int64_t>(line.size() + run) > maxLength) {
        // Store up to the limit; the byte that overflows stays unconsumed.
        const size_t room = static_cast<size_t>(maxLength) - line.size();
        line.append(p, room);
        m_readPos = (p + room) - base;
        EPA_RaiseStreamError(kEpaStreamSource, __LINE__, "IOLineLengthError", "readline > maxlength");
      }
      if (line.size() + run > kMaxLineBytes) throw XPK_AssertException("epa_stringbuffer", __LINE__);
      line.append(p, run);
      p = runEnd;
      if (cr != nullptr) ++p;
    }
    if (lf != nullptr) {
      m_readPos = (lf + 1) - base;
      return;
    }
    // No LF in this block: all of it is used up, and the line goes on in the next one.
    m_readPos = m_endPos;
  }
  if (options.assertOnEof)
    EPA_RaiseStreamError(kEpaStreamSource, __LINE__, "IOReachedEOFError", "Reached EOF without seeing the CRLF");
}

void EPA_IStream::readLines(std::vector<std::string>& lines, const EPA_LineOptions& options) {
  // Input is tested after each line, so there is at least one entry, even for empty input. "a\nb"
  // gives "a" and "b"; "a\nb\n" gives a third, empty line, because the end is only noticed by the
  // read after the last LF.
  do {
    lines.emplace_back();
    readLineLimited(lines.back(), options);
  } while (isTrue());
}

void EPA_IStream::takeBuffered(std::string& out) {
  out.assign(m_buffer.get() + m_readPos, bufferedBytes());
  m_readPos = m_endPos = 0;
  // From here isTrue asks the stream's eof again instead of the buffer.
  m_buffered = false;
}

bool EPA_IStream::isTrue() {
  // True while bytes are held or the end has not been met yet, so a true answer does not promise
  // another byte.
  if (m_buffered) return !(m_eofSeen && m_readPos == m_endPos);
  return !eof();
}

int64_t EPA_IStream::copyToFile(const std::string& path, int64_t limit) {
  EPA_OFileStream file;
  file.open(path, "wb");
  int64_t written = 0;
  if (m_buffered) {
    const size_t held = bufferedBytes();
    // Held bytes have already left the stream and precede whatever it delivers next, so they are
    // written first.
    file.write(m_buffer.get() + m_readPos, held);
    m_readPos = m_endPos = 0;
    m_buffered = false;
    limit -= static_cast<int64_t>(held);
    written += static_cast<int64_t>(held);
  }
  if (limit > 0) {
    std::unique_ptr<char[]> scratch(new char[kCopyPieceBytes + 1]);
    // A process stop ends the copy without an error; the returned count tells how much was
    // written.
    while (!eof() && limit > 0 && XPK_IsRunning()) {
      size_t got = 0;
      read(scratch.get(), static_cast<size_t>(std::min<int64_t>(limit, kCopyPieceBytes)), &got);
      if (got == 0) {
        if (isEofOnEmptyRead()) break;
        continue;
      }
      file.write(scratch.get(), got);
      limit -= static_cast<int64_t>(got);
      written += static_cast<int64_t>(got);
    }
  }
  file.close();
  return written;
}

// ---- Output base --------------------------------------------------------------------------------

EPA_OStream::~EPA_OStream() = default;

void EPA_OStream::writeString(const char* text) {
  if (text != nullptr) write(text, std::strlen(text));
}

void EPA_OStream::writeInt(int32_t value) { writeInt64(value); }

void EPA_OStream::writeInt64(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters plus the terminator.
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  write(buf, static_cast<size_t>(n));
}

void EPA_OStream::writeBool(bool value) { writeText(value ? "true" : "false"); }

// ---- Buffered line reader -----------------------------------------------------------------------

EPA_IBufferedStream::EPA_IBufferedStream(EPA_IStream& input, size_t bufferBytes)
    : m_input(input), m_buffer(std::max<size_t>(bufferBytes, 16)) {}

bool EPA_IBufferedStream::fill() {
  for (;;) {
    // m_ended is never cleared, so an input that has ended once is not read again through this
    // reader.
    if (m_ended) return false;
    if (m_input.eof()) {
      m_ended = true;
      return false;
    }
    size_t got = 0;
    m_input.read(m_buffer.data(), m_buffer.size(), &got);
    if (got > 0) {
      m_readPos = 0;
      m_endPos = got;
      return true;
    }
    if (m_input.isEofOnEmptyRead()) {
      m_ended = true;
      return false;
    }
  }
}

void EPA_IBufferedStream::readLine(std::string& line) {
  line.clear();
  for (;;) {
    // The end of input returns what was collected, possibly nothing, so an empty line and the end
    // look alike; eof tells them apart.
    if (m_readPos == m_endPos && !fill()) return;
    while (m_readPos < m_endPos) {
      const char c = m_buffer[m_readPos++];
      if (c == kLF) return;
      if (c == kCR) continue;
      if (line.size() >= EPA_IStream::kMaxLineBytes) throw XPK_AssertException("epa_stringbuffer", __LINE__);
      line.push_back(c);
    }
  }
}

void EPA_IBufferedStream::read(size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    // On a premature end, `out` still holds the bytes taken so far.
    if (m_readPos == m_endPos && !fill()) EPA_RaiseStreamError("epa_ibufferedstream", __LINE__, "IOError", "stream eof");
    const size_t take = std::min(n - out.size(), m_endPos - m_readPos);
    out.append(m_buffer.data() + m_readPos, take);
    m_readPos += take;
  }
}

// Held bytes count first: the input may be at its end while this buffer still has data to deliver.
bool EPA_IBufferedStream::eof() { return m_readPos == m_endPos && (m_ended || m_input.eof()); }
