// xpl/epa/epa_socketstream.cpp — queued socket output, file and base64 bodies, socket input.
#include "xpl/epa/epa_socketstream.h"

#include <algorithm>
#include <cstring>

#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Queues output for a socket in chunks and sends the queue in gathered form, with direct paths for
// files and decoded base64 bodies. A write copies its bytes into chunks from takeChunk and flush
// hands them to the socket, after which recycleQueue makes the chunks available again. Paths that
// bypass the queue or end a body flush first, so bytes leave in the order they were written.
void EPA_ISocketStream::seek(int64_t) {
  EPA_RaiseStreamError("epa_isocketstream", __LINE__, "RuntimeError", "seekp is not supported on socket streams");
}

EPA_OSocketStream::~EPA_OSocketStream() = default;  // pending bytes are dropped, never sent

void EPA_OSocketStream::seek(int64_t) {
  EPA_RaiseStreamError("epa_osocketstream", __LINE__, "RuntimeError", "seekp is not supported on socket streams");
}

// Ownership stays with m_store for the stream's life; m_queue and m_free hold plain pointers. They
// survive growth of m_store because only the unique_ptrs move, not the blocks.
EPA_OSocketStream::Chunk* EPA_OSocketStream::takeChunk() {
  if (m_free.empty()) {
    m_store.push_back(std::make_unique<Chunk>());
    return m_store.back().get();
  }
  Chunk* chunk = m_free.back();
  m_free.pop_back();
  return chunk;
}

void EPA_OSocketStream::recycleQueue() {
  m_free.insert(m_free.end(), m_queue.begin(), m_queue.end());
  m_queue.clear();
  m_pending = 0;
}

void EPA_OSocketStream::write(const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  m_written += static_cast<int64_t>(count);
  m_pending += static_cast<int64_t>(count);
  // Every write starts a new chunk, even when the last one has room. 10000 bytes become chunks of
  // 4088, 4088 and 1824; with auto-flush on, 10000 pending exceeds 8192 and all three are sent.
  while (count > 0) {
    Chunk* chunk = takeChunk();
    chunk->size = static_cast<uint32_t>(std::min(count, kChunkDataBytes));
    std::memcpy(chunk->data, p, chunk->size);
    m_queue.push_back(chunk);
    p += chunk->size;
    count -= chunk->size;
  }
  if (m_autoFlush && m_pending > kAutoFlushBytes) flush();
}

void EPA_OSocketStream::flush() {
  if (m_queue.empty()) return;
  std::vector<plat::IoSlice> slices;
  slices.reserve(m_queue.size());
  // The slices point into the chunks, so these may be recycled only after the send has returned.
  // When it throws, recycleQueue is not reached and queue and m_pending stay.
  for (const Chunk* chunk : m_queue) slices.push_back({chunk->data, chunk->size});
  m_socket.sendGathered(slices.data(), slices.size());
  recycleQueue();
}

void EPA_OSocketStream::reset() {
  recycleQueue();
  m_written = 0;
}

void EPA_OSocketStream::insert(const void* bytes, size_t count) { m_socket.send(bytes, count); }

void EPA_OSocketStream::takePending(std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(m_pending));
  for (const Chunk* chunk : m_queue) out.append(chunk->data, chunk->size);
  recycleQueue();
}

std::vector<size_t> EPA_OSocketStream::chunkSizes() const {
  std::vector<size_t> sizes;
  for (const Chunk* chunk : m_queue) sizes.push_back(chunk->size);
  return sizes;
}

void EPA_OSocketStream::sendFile(EPA_IFileStream& file) {
  if (!file.isOpen()) EPA_RaiseStreamError("epa_osocketstream", __LINE__, "RuntimeError", "Object is not an file instance");
  file.seekFrom(0, 2);
  const int64_t size = file.tell();
  file.seekFrom(0, 0);
  // Queued bytes, such as headers, must go out before the file, which does not pass through the
  // queue.
  flush();
  setAutoFlush(true);
  const int64_t sent = m_socket.sendFile(file.descriptor(), 0, size, kFilePieceBytes);
  m_written += sent;
  flush();
}

void EPA_OSocketStream::sendBase64(std::string_view text, const std::vector<std::pair<std::string, std::string>>& headers,
                                   bool writeContentLength) {
  // A CR or LF would let a value start a header or a body of its own.
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      XPK_Trace trace;
      XPK_Trace::addString("header", name.c_str());
      throw XPK_Exception("epa_osocketstream", __LINE__, "RuntimeError", "header",
                          XPK_EditionText("CR or LF in header '$header'", "CR or LF in header '%(header)s'"));
    }
  }
  // Decoding comes before the first header is queued, so invalid base64 leaves nothing of this
  // body in the queue.
  NetCode codec;
  EPA_StringBuffer decoded;
  const int count = codec.decodeInto(NetCode::kFormatBase64, text.data(), static_cast<int>(text.size()), decoded);
  if (count < 0) EPA_RaiseStreamError("epa_osocketstream", __LINE__, "ValueError", "invalid base64 data");
  for (const auto& [name, value] : headers) {
    writeText(name);
    writeText(": ");
    writeText(value);
    writeText("\r\n");
  }
  if (writeContentLength) {
    writeText("Content-Length: ");
    writeInt64(count);
    writeText("\r\n\r\n");
  }
  flush();
  setAutoFlush(true);
  // A body above 8192 bytes is already sent by this write, and the flush after it then finds an
  // empty queue; a smaller one needs that flush.
  write(decoded.data(), static_cast<size_t>(count));
  flush();
}
