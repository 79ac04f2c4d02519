// xpl/smf/smf_io.cpp — file and memory streams.
#include "xpl/smf/smf_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kSmfIoSource = "smf_io";

[[noreturn]] void raiseIo(int line, const char* operation, const std::string& path, int err) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("operation", operation);
  XPK_ThreadGlobal::traceString("filename", path.c_str());
  XPK_ThreadGlobal::traceString("decode", std::strerror(err));
  throw XPK_Exception(kSmfIoSource, line, "IOError", "operation,filename,decode",
                      XPK_EditionText("$operation '$filename': $decode", "%(operation)s '%(filename)s': %(decode)s"));
}
}  // namespace

void SMF_IStream::readFully(void* buffer, size_t n, const char* message) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    size_t got = read(out, n);
    if (got == 0) SMF_RaiseDatabaseError(kSmfIoSource, __LINE__, kSmfErrorCorruption, fileName(), message);
    out += got;
    n -= got;
  }
}

// ---- Memory ------------------------------------------------------------------------------------
void SMF_OMemoryStream::write(const void* bytes, size_t n) {
  size_t end = static_cast<size_t>(m_position) + n;
  if (end > m_bytes.size()) m_bytes.resize(end);
  if (n > 0) std::memcpy(m_bytes.data() + m_position, bytes, n);
  m_position = static_cast<int64_t>(end);
}

void SMF_OMemoryStream::seek(int64_t position) {
  XPK_ASSERT(kSmfIoSource, position >= 0);
  if (static_cast<size_t>(position) > m_bytes.size()) m_bytes.resize(static_cast<size_t>(position));
  m_position = position;
}

size_t SMF_IMemoryStream::read(void* buffer, size_t n) {
  size_t left = m_size - static_cast<size_t>(m_position);
  if (n > left) n = left;
  if (n > 0) std::memcpy(buffer, m_data + m_position, n);
  m_position += static_cast<int64_t>(n);
  return n;
}

void SMF_IMemoryStream::seek(int64_t position) {
  if (position < 0 || position > size())
    SMF_RaiseDatabaseError(kSmfIoSource, __LINE__, kSmfErrorCorruption, fileName(), "Seek outside the database file");
  m_position = position;
}

// ---- Failure latch -----------------------------------------------------------------------------

void SMF_OFailureLatch::attach(SMF_OStream* target) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_target = target;
  m_failure = nullptr;
  m_failed.store(false);
}

void SMF_OFailureLatch::keep(std::exception_ptr failure) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_failure == nullptr) m_failure = std::move(failure);
  m_failed.store(true);
}

std::exception_ptr SMF_OFailureLatch::failure() const {
  if (!m_failed.load()) return nullptr;
  std::lock_guard<std::mutex> hold(m_lock);
  return m_failure;
}

void SMF_OFailureLatch::write(const void* bytes, size_t n) {
  try {
    m_target->write(bytes, n);
  } catch (...) {
    keep(std::current_exception());
    throw;
  }
}

void SMF_OFailureLatch::seek(int64_t position) {
  try {
    m_target->seek(position);
  } catch (...) {
    keep(std::current_exception());
    throw;
  }
}

// ---- Files -------------------------------------------------------------------------------------
namespace {
bool smfUsesMemoryFiles() { return !XPK_IsServer() && EPA_InMemoryFile::isMemoryMode(); }
}  // namespace

SMF_OFileStream::~SMF_OFileStream() {
  // Not closed: the write did not finish. A replaced stream keeps what it held before.
  m_file.discard();
}

void SMF_OFileStream::open(const std::string& path) {
  close();
  m_path = path;
  m_position = 0;
  m_bufferStart = 0;
  m_bufferUsed = 0;
  m_filePosition = 0;
  if (smfUsesMemoryFiles()) {
    auto memory = std::make_unique<EPA_OFileStream_Memory>();
    memory->open(path, "wb");
    m_memory = std::move(memory);
    return;
  }
  const int err = m_file.open(path, "wb");
  if (err != 0) raiseIo(__LINE__, "open", path, err);
}

void SMF_OFileStream::close() {
  if (m_memory != nullptr) {
    m_memory->close();
    m_memory.reset();
    return;
  }
  if (!m_file.isOpen()) return;
  flushBuffer();
  const int err = m_file.close();
  if (err != 0) raiseIo(__LINE__, "close", m_path, err);
}

void SMF_OFileStream::flushBuffer() {
  if (m_bufferUsed == 0) return;
  if (m_filePosition != m_bufferStart) {
    const int err = m_file.seek(m_bufferStart, 0);
    if (err != 0) raiseIo(__LINE__, "seek", m_path, err);
  }
  const size_t n = m_bufferUsed;
  // Pending bytes are gone either way: a failed write must not be repeated at the next flush.
  m_bufferUsed = 0;
  const int err = m_file.write(m_buffer.get(), n);
  if (err != 0) raiseIo(__LINE__, "write", m_path, err);
  m_filePosition = m_bufferStart + static_cast<int64_t>(n);
}

void SMF_OFileStream::write(const void* bytes, size_t n) {
  if (m_memory != nullptr) {
    m_memory->write(bytes, n);
    m_position += static_cast<int64_t>(n);
    return;
  }
  XPK_ASSERT(kSmfIoSource, m_file.isOpen());
  if (n == 0) return;
  // The buffer takes a write that starts inside or right after its range and ends within its
  // capacity. A write wholly before the range goes straight to the file and the buffer stays (the
  // Gen A encoders patch a chunk's header a few blocks back just after the buffer restarted at the
  // end); anything else sends the pending bytes first, so overlapping bytes reach the file in
  // the order they were written.
  const int64_t end = m_position + static_cast<int64_t>(n);
  const int64_t pendingEnd = m_bufferStart + static_cast<int64_t>(m_bufferUsed);
  const bool fits = m_bufferUsed == 0 || (m_position >= m_bufferStart && m_position <= pendingEnd &&
                                          end <= m_bufferStart + static_cast<int64_t>(kBufferBytes));
  const bool before = m_bufferUsed != 0 && end <= m_bufferStart;
  if (!fits && !before) flushBuffer();
  if (before || n >= kBufferBytes) {
    if (m_filePosition != m_position) {
      const int err = m_file.seek(m_position, 0);
      if (err != 0) raiseIo(__LINE__, "seek", m_path, err);
    }
    const int err = m_file.write(bytes, n);
    if (err != 0) raiseIo(__LINE__, "write", m_path, err);
    m_position += static_cast<int64_t>(n);
    m_filePosition = m_position;
    return;
  }
  if (m_buffer == nullptr) m_buffer = std::make_unique<uint8_t[]>(kBufferBytes);
  if (m_bufferUsed == 0) m_bufferStart = m_position;
  const auto at = static_cast<size_t>(m_position - m_bufferStart);
  std::memcpy(m_buffer.get() + at, bytes, n);
  m_bufferUsed = std::max(m_bufferUsed, at + n);
  m_position += static_cast<int64_t>(n);
}

void SMF_OFileStream::seek(int64_t position) {
  if (m_memory != nullptr) {
    XPK_ASSERT(kSmfIoSource, position >= 0);
    // A memory file's seeks stop at its end; a seek beyond it extends it as a disk file would.
    m_memory->seekToEnd();
    static const uint8_t kZeros[4096] = {};
    for (int64_t end = m_memory->tell(); end < position;) {
      const auto step = static_cast<size_t>(std::min<int64_t>(position - end, sizeof kZeros));
      m_memory->write(kZeros, step);
      end += static_cast<int64_t>(step);
    }
    m_memory->seek(position);
    m_position = position;
    return;
  }
  XPK_ASSERT(kSmfIoSource, m_file.isOpen() && position >= 0);
  // Only the position moves; the next write that leaves the buffered range sends it to the file.
  m_position = position;
}

SMF_IFileStream::~SMF_IFileStream() { m_file.discard(); }

void SMF_IFileStream::open(const std::string& path) {
  close();
  m_path = path;
  m_position = 0;
  if (smfUsesMemoryFiles()) {
    auto memory = std::make_unique<EPA_IFileStream_Memory>();
    memory->open(path);
    m_size = memory->size();
    m_memory = std::move(memory);
    return;
  }
  int err = m_file.open(path, "rb");
  if (err != 0) raiseIo(__LINE__, "open", path, err);
  if ((err = m_file.seek(0, 2)) != 0) raiseIo(__LINE__, "seek", path, err);
  const int64_t end = m_file.tell(&err);
  if (end < 0) raiseIo(__LINE__, "seek", path, err);
  if ((err = m_file.seek(0, 0)) != 0) raiseIo(__LINE__, "seek", path, err);
  m_size = end;
}

void SMF_IFileStream::close() {
  if (m_memory != nullptr) {
    m_memory->close();
    m_memory.reset();
  }
  m_file.discard();
}

size_t SMF_IFileStream::read(void* buffer, size_t n) {
  if (m_memory != nullptr) {
    size_t got = 0;
    if (n > 0) m_memory->read(buffer, n, &got);
    m_position += static_cast<int64_t>(got);
    return got;
  }
  XPK_ASSERT(kSmfIoSource, m_file.isOpen());
  // Positioned reads: a seek costs no system call, and a reader moving between the streams of
  // one file (a table's data and restart points) reads each range with one call.
  size_t got = 0;
  const int err = m_file.readAt(m_position, buffer, n, &got);
  if (err != 0) raiseIo(__LINE__, "read", m_path, err);
  m_position += static_cast<int64_t>(got);
  return got;
}

void SMF_IFileStream::seek(int64_t position) {
  XPK_ASSERT(kSmfIoSource, m_file.isOpen() || m_memory != nullptr);
  if (position < 0 || position > m_size)
    SMF_RaiseDatabaseError(kSmfIoSource, __LINE__, kSmfErrorCorruption, fileName(), "Seek outside the database file");
  if (m_memory != nullptr) m_memory->seek(position);
  m_position = position;
}
