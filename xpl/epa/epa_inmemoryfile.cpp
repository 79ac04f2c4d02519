// xpl/epa/epa_inmemoryfile.cpp — the in-memory file table, chunked copies, memory file streams.
#include "xpl/epa/epa_inmemoryfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Keeps named files in memory in one fixed table of slots and lets file streams write and read
// them. Opening an output stream puts a new, locked file in the table; opening an input stream
// locks one that is already there. The stream then holds a shared pointer and its own position,
// while the file holds the bytes and the size. The table lock guards the slots and the locked
// flags, and the flag reserves the bytes for one stream. A stream gives the flag back on close,
// reopen or destruction; until then the name stays locked.
constexpr const char* kEpaInMemoryFileSource = "epa_inmemoryfile";
constexpr const char* kEpaMemoryOStreamSource = "epa_ofilestream_memory";
constexpr const char* kEpaMemoryIStreamSource = "epa_ifilestream_memory";
constexpr int kEpaMemoryErrLocked = 2;
constexpr int kEpaMemoryErrNotFound = 1;
constexpr int kEpaMemoryErrTooLarge = 27;  // EFBIG, whose text the message carries

// A null slot is free. Only create fills slots, after removing the name under the same lock, so a
// name has at most one slot.
struct EPA_InMemoryFileTable {
  XPK_Lock lock;
  std::shared_ptr<EPA_InMemoryFile> slots[EPA_InMemoryFile::kSlotCount];

  //! Empties the slots of `name` and answers true, or answers false and changes nothing when one
  //! of them is locked. The caller holds the lock.
  bool removeLocked(const std::string& name) {
    for (const auto& slot : slots)
      if (slot && slot->getName() == name && slot->isLocked()) return false;
    for (auto& slot : slots)
      if (slot && slot->getName() == name) slot.reset();
    return true;
  }
  void releaseAll() {
    XPK_Locker hold(lock);
    // Locked files leave the table too; a stream still holding one keeps it alive through its
    // shared pointer.
    for (auto& slot : slots) slot.reset();
  }
};

EPA_InMemoryFileTable& memoryFileTable() {
  static EPA_InMemoryFileTable table;
  return table;
}

void memoryFileModule(bool start, const char*, EPA_LifeCycleFunction) {
  // At start the table is empty anyway; at stop every file goes with its last reference.
  memoryFileTable().releaseAll();
  (void)start;
}
}  // namespace

std::atomic<bool> EPA_InMemoryFile::s_memoryMode{false};

EPA_InMemoryFile::EPA_InMemoryFile(std::string name) : m_name(std::move(name)) {}

EPA_InMemoryFile::~EPA_InMemoryFile() = default;

void EPA_InMemoryFile::raise(int line, int err, const char* decode, const std::string& name) {
  XPK_Trace trace;
  XPK_Trace::addNumber("errno", err);
  if (!XPK_IsServer()) XPK_Trace::addString("errno", std::to_string(err).c_str());
  XPK_Trace::addString("decode", decode);
  XPK_Trace::addString("name", name.c_str());
  throw XPK_Exception(kEpaInMemoryFileSource, line, "IOError", "errno,decode,name",
                      XPK_EditionText("[Errno $errno] $decode: '$name'", "[Errno %(errno)s] %(decode)s: '%(name)s'"));
}

void EPA_InMemoryFile::registerLifecycle() {
  EPA_LifeCycle_Register(memoryFileModule, nullptr, "EPA_InMemoryFile", "EPA_InMemoryFile");
}

void EPA_InMemoryFile::remove(const std::string& name) {
  EPA_InMemoryFileTable& table = memoryFileTable();
  XPK_Locker hold(table.lock);
  if (!table.removeLocked(name)) raise(__LINE__, kEpaMemoryErrLocked, "File locked", name);
}

bool EPA_InMemoryFile::exists(const std::string& name) {
  EPA_InMemoryFileTable& table = memoryFileTable();
  XPK_Locker hold(table.lock);
  for (auto& slot : table.slots)
    if (slot && slot->m_name == name) return true;
  return false;
}

// The flag is tested and set under one hold of the lock, so of two threads opening the same name
// one gets the file and the other "File locked".
std::shared_ptr<EPA_InMemoryFile> EPA_InMemoryFile::openRead(const std::string& name) {
  EPA_InMemoryFileTable& table = memoryFileTable();
  XPK_Locker hold(table.lock);
  for (auto& slot : table.slots) {
    if (!slot || slot->m_name != name) continue;
    if (slot->m_locked) raise(__LINE__, kEpaMemoryErrLocked, "File locked", name);
    slot->m_locked = true;
    return slot;
  }
  raise(__LINE__, kEpaMemoryErrNotFound, "File not found", name);
}

// Removal, the search for a slot and the insertion share one hold of the lock, so no other thread
// can take the name or the slot in between. Removing first also lets a name be replaced in a full
// table: the slot just emptied is the free one found below.
std::shared_ptr<EPA_InMemoryFile> EPA_InMemoryFile::create(const std::string& name) {
  EPA_InMemoryFileTable& table = memoryFileTable();
  XPK_Locker hold(table.lock);
  if (!table.removeLocked(name)) raise(__LINE__, kEpaMemoryErrLocked, "File locked", name);
  for (auto& slot : table.slots) {
    if (slot) continue;
    auto* made = new (std::nothrow) EPA_InMemoryFile(name);
    if (made == nullptr) throw XPK_MemoryException(kEpaInMemoryFileSource, __LINE__);
    slot.reset(made);
    slot->m_locked = true;
    return slot;
  }
  raise(__LINE__, kEpaMemoryErrLocked, "Too many in memory files open", name);
}

int EPA_InMemoryFile::fileCount() {
  EPA_InMemoryFileTable& table = memoryFileTable();
  XPK_Locker hold(table.lock);
  return static_cast<int>(std::count_if(std::begin(table.slots), std::end(table.slots), [](const auto& s) { return s != nullptr; }));
}

void EPA_InMemoryFile::unlock() {
  // openRead and create test the flag under this lock, which also lets the next holder see the
  // bytes the previous one wrote.
  XPK_Locker hold(memoryFileTable().lock);
  m_locked = false;
}

size_t EPA_InMemoryFile::read(int64_t& position, void* buffer, size_t n) const {
  if (position < 0 || position >= m_size || n == 0) return 0;
  const size_t total = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), m_size - position));
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < total) {
    const int64_t at = position + static_cast<int64_t>(done);
    const auto chunk = static_cast<size_t>(at / kChunkBytes);
    const auto offset = static_cast<size_t>(at % kChunkBytes);
    // A step ends at the chunk's edge or at the end of the request. Reading 20 bytes at 1048570 in
    // a larger file copies 6 from chunk 0, then 14 from chunk 1 at offset 0.
    const size_t step = std::min(total - done, static_cast<size_t>(kChunkBytes) - offset);
    // A chunk never written inside the size (a seek past a gap is clamped) reads as zeros.
    if (m_chunks[chunk]) std::memcpy(out + done, m_chunks[chunk].get() + offset, step);
    else std::memset(out + done, 0, step);
    done += step;
  }
  position += static_cast<int64_t>(total);
  return total;
}

int64_t EPA_InMemoryFile::write(int64_t position, const void* bytes, size_t n) {
  if (n == 0) return position;
  XPK_ASSERT(kEpaInMemoryFileSource, position >= 0);
  // n is compared as unsigned first, so the cast after it cannot go negative, and subtracting from
  // the limit avoids an overflow in position + n. A write ending exactly at the limit passes.
  if (n > static_cast<uint64_t>(kMaxBytes) || position > kMaxBytes - static_cast<int64_t>(n))
    raise(__LINE__, kEpaMemoryErrTooLarge, "File too large", m_name);
  const auto* in = static_cast<const uint8_t*>(bytes);
  // Take every chunk first, so a failed allocation leaves the content as it was.
  const auto first = static_cast<size_t>(position / kChunkBytes);
  // The last byte written lies at position + n - 1. Writing 1048576 bytes from 0 needs chunk 0
  // only; without the - 1, a write ending at the limit would index chunk 1024, one past the array.
  const auto last = static_cast<size_t>((position + static_cast<int64_t>(n) - 1) / kChunkBytes);
  for (size_t c = first; c <= last; ++c) {
    if (m_chunks[c]) continue;
    // The trailing () zeroes the chunk, so bytes of it that are not written read as zeros. Chunks
    // taken before a failure stay, but reads stop at m_size, which has not changed yet.
    m_chunks[c].reset(new (std::nothrow) uint8_t[kChunkBytes]());
    if (!m_chunks[c]) throw XPK_MemoryException(kEpaInMemoryFileSource, __LINE__);
  }
  size_t done = 0;
  while (done < n) {
    const int64_t at = position + static_cast<int64_t>(done);
    const auto chunk = static_cast<size_t>(at / kChunkBytes);
    const auto offset = static_cast<size_t>(at % kChunkBytes);
    const size_t step = std::min(n - done, static_cast<size_t>(kChunkBytes) - offset);
    std::memcpy(m_chunks[chunk].get() + offset, in + done, step);
    done += step;
  }
  position += static_cast<int64_t>(n);
  // Overwriting inside the file must not shorten it: with size 100, ten bytes written at 20 answer
  // 30 and leave the size at 100.
  m_size = std::max(m_size, position);
  return position;
}

int64_t EPA_InMemoryFile::seek(int64_t position, int64_t offset, int whence) const {
  int64_t target = offset;
  if (whence == 1) target = position + offset;
  else if (whence == 2) target = m_size - offset;
  // With size 100, offset 10 gives 90 for whence 2; from position 95, whence 1 gives 105, cut to
  // 100.
  return std::clamp<int64_t>(target, 0, m_size);
}

// ==== Output stream =============================================================================

EPA_OFileStream_Memory::~EPA_OFileStream_Memory() {
  if (m_file) m_file->unlock();
}

EPA_InMemoryFile& EPA_OFileStream_Memory::file() const {
  XPK_ASSERT(kEpaMemoryOStreamSource, m_file != nullptr);
  return *m_file;
}

bool EPA_OFileStream_Memory::tryOpen(const std::string& name, const char* mode, bool noThrow) {
  (void)mode;
  (void)noThrow;
  m_name = name;
  m_position = 0;
  // The old file is given back first, since reopening the same name would otherwise meet this
  // stream's own lock. If create then raises, the stream is left closed.
  if (m_file) {
    m_file->unlock();
    m_file.reset();
  }
  m_file = EPA_InMemoryFile::create(name);
  return true;
}

void EPA_OFileStream_Memory::close() {
  if (m_file) {
    m_file->unlock();
    m_file.reset();
  }
  m_position = 0;
  m_name.clear();
}

void EPA_OFileStream_Memory::seek(int64_t position) { m_position = file().seek(m_position, position, 0); }

void EPA_OFileStream_Memory::seekToEnd() { m_position = file().size(); }

int64_t EPA_OFileStream_Memory::tell() {
  file();
  return m_position;
}

void EPA_OFileStream_Memory::write(const void* bytes, size_t count) { m_position = file().write(m_position, bytes, count); }

// ==== Input stream ==============================================================================

EPA_IFileStream_Memory::~EPA_IFileStream_Memory() {
  if (m_file) m_file->unlock();
}

EPA_InMemoryFile& EPA_IFileStream_Memory::file() const {
  XPK_ASSERT(kEpaMemoryIStreamSource, m_file != nullptr);
  return *m_file;
}

bool EPA_IFileStream_Memory::open(const std::string& name) {
  m_name = name;
  m_position = 0;
  if (m_file) {
    m_file->unlock();
    m_file.reset();
  }
  // Bytes buffered from the previous file would otherwise be handed out as the new one's.
  discardBuffer();
  m_file = EPA_InMemoryFile::openRead(name);
  return true;
}

bool EPA_IFileStream_Memory::openWithOptions(const std::string& name, const EPA_FileOptions&) { return open(name); }

void EPA_IFileStream_Memory::close() {
  if (m_file) {
    m_file->unlock();
    m_file.reset();
  }
  m_position = 0;
  m_name.clear();
  discardBuffer();
}

int64_t EPA_IFileStream_Memory::size() const { return file().size(); }

// m_position is where the file has been read to, ahead of the caller by the buffered bytes. With
// 4096 read and 4000 still buffered, the caller stands at 96, so offset 10 from origin 1 leads to
// 106. In a file of 5000 bytes, offset -10 from origin 2 is passed on as 10 and gives 4990.
void EPA_IFileStream_Memory::seekFrom(int64_t offset, int origin) {
  // A relative seek counts from what the caller has consumed, not from what was buffered.
  const int64_t from = file().seek(m_position - static_cast<int64_t>(bufferedBytes()), 0, 1);
  // The stream keeps the disk streams' meaning of origin 2 (the end plus the offset); the file's
  // own seek counts back from the end.
  m_position = origin == 2 ? file().seek(from, -offset, 2) : file().seek(from, offset, origin);
  // Dropped only now, because bufferedBytes() was needed above.
  discardBuffer();
}

bool EPA_IFileStream_Memory::eof() { return !m_file || m_file->eof(m_position); }

void EPA_IFileStream_Memory::read(void* buffer, size_t size, size_t* count) {
  const size_t got = file().read(m_position, buffer, size);
  if (count != nullptr) *count = got;
}

int64_t EPA_IFileStream_Memory::tell() { return file().seek(m_position, 0, 1) - static_cast<int64_t>(bufferedBytes()); }
