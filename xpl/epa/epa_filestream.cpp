// xpl/epa/epa_filestream.cpp — file streams: opening with the mark probe, reads, seeks, errors.
#include "xpl/epa/epa_filestream.h"

#include <cerrno>

#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Reads and writes files through plat::File, whose calls return error numbers that the methods
// here turn into IOError in one shared function. A stream either owns its file or has adopted a
// stdio file, which it only forgets. Input also has a read-ahead buffer in its base class, which
// must be dropped whenever the file position is moved and allowed for when it is reported. Opening
// for input may consume a UTF-8 mark before the first read. Output has no such buffer here and
// passes each write straight on.
constexpr const char* kInSource = "epa_ifilestream";
constexpr const char* kOutSource = "epa_ofilestream";
constexpr size_t kMarkBytes = 3;
constexpr unsigned char kUtf8Mark[kMarkBytes] = {0xEF, 0xBB, 0xBF};
}  // namespace

// The values are stored in the trace before the throw because the message refers to them by name:
// errno, decode and name fill "[Errno 2] ...: 'a.txt'" for error 2 on a.txt.
void EPA_RaiseFileError(const char* source, int line, int err, const std::string& name) {
  XPK_Trace trace;
  XPK_Trace::addNumber("errno", err);
  // The later revision's "%(errno)s" expands texts only: carry the number as text as well.
  if (!XPK_IsServer()) XPK_Trace::addString("errno", std::to_string(err).c_str());
  XPK_Trace::addString("name", name.c_str());
  XPK_Trace::addString("decode", plat::errnoText(err).c_str());
  throw XPK_Exception(source, line, "IOError", "errno,decode",
                      XPK_EditionText("[Errno $errno] $decode: '$name'", "[Errno %(errno)s] %(decode)s: '%(name)s'"));
}

// ---- Input --------------------------------------------------------------------------------------

EPA_IFileStream::EPA_IFileStream(const std::string& name, const EPA_FileOptions& options)
    : m_name(name), m_options(options) {
  doOpen();
}

EPA_IFileStream::EPA_IFileStream(std::FILE* file) { m_file.adopt(file); }

// A virtual call in a destructor stays in this class, so this close() runs even for a derived
// stream, and its IOError must not escape.
EPA_IFileStream::~EPA_IFileStream() {
  try {
    close();
  } catch (const XPK_Exception&) {
    // A destructor cannot report; the data was only read.
  }
}

// Opens m_name with m_options, for the constructor and both open methods. The buffer is dropped
// first, or bytes read ahead from the previous file would be served as the start of the new one.
bool EPA_IFileStream::doOpen() {
  if (m_file.isOpen()) m_file.close();
  discardBuffer();
  const int err = m_file.open(m_name, m_options.mode.empty() ? "rb" : m_options.mode.c_str());
  if (err != 0) {
    if (m_options.nothrow == 1) return false;
    EPA_RaiseFileError(kInSource, __LINE__, err, m_name);
  }
  if (!m_options.binary) {
    // The probe stops at the first line end, so a short first line is simply read again.
    unsigned char probe[kMarkBytes];
    // Reads directly from the file, not through the stream's buffer, so nothing of the probe is
    // left behind there. A read error or the end of the file merely ends the probe.
    size_t got = 0;
    while (got < kMarkBytes) {
      size_t one = 0;
      if (m_file.read(probe + got, 1, &one) != 0 || one == 0) break;
      ++got;
      if (probe[got - 1] == '\n') break;
    }
    const bool mark = got == kMarkBytes && probe[0] == kUtf8Mark[0] && probe[1] == kUtf8Mark[1] && probe[2] == kUtf8Mark[2];
    // A complete mark stays consumed, so reading starts at byte 3. Anything else is rewound:
    // "a\nb" stops with got = 2 and starts again at 0. An empty file has nothing to rewind.
    if (got > 0 && !mark) {
      const int seekErr = m_file.seek(0, 0);
      if (seekErr != 0) EPA_RaiseFileError(kInSource, __LINE__, seekErr, m_name);
    }
  }
  return true;
}

// Closing an owned file resets the options, so reopening an open stream this way uses "rb" with
// the mark probe. A stream that was not open keeps the options it had.
bool EPA_IFileStream::open(const std::string& name) {
  close();
  m_name = name;
  return doOpen();
}

// The new options are stored after close(), which would otherwise reset them.
bool EPA_IFileStream::openWithOptions(const std::string& name, const EPA_FileOptions& options) {
  close();
  m_name = name;
  m_options = options;
  return doOpen();
}

void EPA_IFileStream::close() {
  if (!m_file.isOpen() || !m_file.owns()) {
    if (m_file.isOpen()) m_file.close();  // forgets an adopted file, never closes it
    return;
  }
  // The name is copied because it is cleared before the error is raised; a failed close still
  // resets name, options and buffer.
  const std::string name = m_name;
  const int err = m_file.close();
  m_name.clear();
  m_options = EPA_FileOptions{};
  discardBuffer();
  if (err != 0) EPA_RaiseFileError(kInSource, __LINE__, err, name);
}

void EPA_IFileStream::requireOpen() const {
  if (!m_file.isOpen()) EPA_RaiseStreamError(kInSource, __LINE__, "RuntimeError", "File stream is not open for reading");
}

bool EPA_IFileStream::eof() { return !m_file.isOpen() || m_file.atEof(); }

void EPA_IFileStream::read(void* buffer, size_t size, size_t* count) {
  requireOpen();
  // Reading at the end is an error with number 0, not an empty result, so callers test eof()
  // first.
  if (m_file.atEof()) EPA_RaiseFileError(kInSource, __LINE__, 0, m_name);
  const int err = m_file.read(buffer, size, count);
  if (err != 0) EPA_RaiseFileError(kInSource, __LINE__, err, m_name);
}

void EPA_IFileStream::seekFrom(int64_t offset, int origin) {
  requireOpen();
  const int err = m_file.seek(offset, origin);
  if (err != 0) EPA_RaiseFileError(kInSource, __LINE__, err, m_name);
  // Dropped only after the seek succeeded; a failed one leaves the buffered bytes in place.
  discardBuffer();
}

int64_t EPA_IFileStream::tell() {
  requireOpen();
  int err = 0;
  const int64_t pos = m_file.tell(&err);
  if (pos < 0) EPA_RaiseFileError(kInSource, __LINE__, err, m_name);
  // The file is ahead of the reader by the bytes still buffered: file position 4096 with 4000
  // unread gives 96.
  return pos - static_cast<int64_t>(bufferedBytes());
}

// ---- Output -------------------------------------------------------------------------------------

EPA_OFileStream::EPA_OFileStream(std::FILE* file) { m_file.adopt(file); }

EPA_OFileStream::~EPA_OFileStream() {
  // The error number is dropped here; a caller that must know whether the last bytes were written
  // calls close() itself.
  if (m_file.isOpen()) m_file.close();  // an adopted file is only forgotten
}

bool EPA_OFileStream::tryOpen(const std::string& name, const char* mode, bool noThrow) {
  // The previous file is closed first: replacing it silently would leak it and lose its tail.
  if (m_file.isOpen()) {
    // A named file goes through close(), which raises on failure even when noThrow is set: that
    // flag covers only the new open.
    if (!m_name.empty()) close();
    else m_file.close();
  }
  // Stored before opening so that the error can show it; it stays after a failed open too.
  m_name = name;
  const int err = m_file.open(name, mode);
  if (err == 0) return true;
  if (noThrow) return false;
  EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

void EPA_OFileStream::attach(std::FILE* file) {
  if (m_file.isOpen()) m_file.close();
  // With no name, a later close() does nothing and the adopted file stays attached.
  m_name.clear();
  m_file.adopt(file);
}

void EPA_OFileStream::close() {
  if (m_name.empty()) return;
  if (!m_file.isOpen()) return;
  const int err = m_file.close();
  if (err != 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

void EPA_OFileStream::requireOpen() const {
  if (!m_file.isOpen()) EPA_RaiseStreamError(kOutSource, __LINE__, "RuntimeError", "File stream is not open for writing");
}

void EPA_OFileStream::write(const void* bytes, size_t count) {
  requireOpen();
  const int err = m_file.write(bytes, count);
  if (err != 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

void EPA_OFileStream::flush() {
  // Flushing a closed stream is quietly ignored, while writing or seeking one raises.
  if (!m_file.isOpen()) return;
  const int err = m_file.flush();
  if (err != 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

void EPA_OFileStream::seek(int64_t position) {
  requireOpen();
  const int err = m_file.seek(position, 0);
  if (err != 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

void EPA_OFileStream::seekToEnd() {
  requireOpen();
  const int err = m_file.seek(0, 2);
  if (err != 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
}

int64_t EPA_OFileStream::tell() {
  if (!m_file.isOpen()) return 0;
  int err = 0;
  const int64_t pos = m_file.tell(&err);
  if (pos < 0) EPA_RaiseFileError(kOutSource, __LINE__, err, m_name);
  return pos;
}

// ---- Factories ----------------------------------------------------------------------------------

// The kind is fixed when the stream is made: switching the mode later leaves it as it is.
EPA_IFileStream* EPA_IFileStream::create() {
  // The server is ruled out first, so memory mode matters only on the agent.
  if (!XPK_IsServer() && EPA_InMemoryFile::isMemoryMode()) return new EPA_IFileStream_Memory;
  return new EPA_IFileStream;
}

EPA_OFileStream* EPA_OFileStream::create() {
  if (!XPK_IsServer() && EPA_InMemoryFile::isMemoryMode()) return new EPA_OFileStream_Memory;
  return new EPA_OFileStream;
}
