// xpl/epa/epa_inmemoryfile.h — named files kept in memory, and the file streams over them.
//
// In the agent's in-memory file mode (no disk writes) every file the file-stream factories open,
// scan files among them, lives in one process-wide table of at most 1024 named files. A file is
// held in 1 MiB chunks taken on first write, so it grows to at most 1 GiB.
//
// Exclusive use: a file is locked from create or openRead until its stream closes or is
// destroyed; meanwhile it cannot be opened again, recreated or removed ("File locked"). Readers
// therefore see a file only once its writer has closed it. The table has one lock; a file's bytes
// are read and written without one, since the locked flag admits one user at a time.
//
// Failures are IOError "[Errno %(errno)s] %(decode)s: '%(name)s'": "File locked" and "Too many in
// memory files open" with errno 2, "File not found" with errno 1, "File too large" (errno 27) for a
// write that would cross 1 GiB (nothing of it is written).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/epa/epa_filestream.h"

class EPA_InMemoryFile {
 public:
  static constexpr int64_t kChunkBytes = 1048576;
  static constexpr int kChunkCount = 1024;
  static constexpr int64_t kMaxBytes = kChunkBytes * kChunkCount;
  static constexpr int kSlotCount = 1024;

  explicit EPA_InMemoryFile(std::string name);
  ~EPA_InMemoryFile();
  EPA_InMemoryFile(const EPA_InMemoryFile&) = delete;
  EPA_InMemoryFile& operator=(const EPA_InMemoryFile&) = delete;

  // ---- The file table (each under the table lock) -----------------------------------------------
  //! Empties every slot holding a file of that name; a locked one raises "File locked".
  static void remove(const std::string& name);
  //! Locks and answers the first file of that name: "File locked", "File not found".
  static std::shared_ptr<EPA_InMemoryFile> openRead(const std::string& name);
  //! Removes the files of that name (as remove), then a new empty locked file in the first free
  //! slot; none free: "Too many in memory files open".
  static std::shared_ptr<EPA_InMemoryFile> create(const std::string& name);
  //! Files in the table (for diagnostics and tests).
  static int fileCount();
  //! Whether the table holds a file of that name (locked or not).
  static bool exists(const std::string& name);

  //! The process-wide mode the file-stream factories read (false at start).
  static bool isMemoryMode() { return s_memoryMode.load(std::memory_order_relaxed); }
  static void setMemoryMode(bool on) { s_memoryMode.store(on, std::memory_order_relaxed); }
  //! Registers the lifecycle module "EPA_InMemoryFile": start empties the table, stop releases
  //! every file.
  static void registerLifecycle();

  // ---- One file ---------------------------------------------------------------------------------
  //! Copies up to n bytes from `position` (cut at the size); answers the count, 0 at the end.
  size_t read(int64_t& position, void* buffer, size_t n) const;
  //! Writes n bytes at `position`, taking chunks as needed; answers the new position. A write that
  //! would end beyond 1 GiB raises "File too large" and writes nothing. n = 0 does nothing.
  int64_t write(int64_t position, const void* bytes, size_t n);
  //! whence 0 from the start, 1 from `position`, 2 back from the end; clamped to [0, size].
  int64_t seek(int64_t position, int64_t offset, int whence) const;
  bool eof(int64_t position) const { return position >= size(); }
  int64_t size() const { return m_size; }
  const std::string& getName() const { return m_name; }
  //! Ends the exclusive use taken by create or openRead.
  void unlock();
  //! Whether a stream holds the file; read it under the table lock.
  bool isLocked() const { return m_locked; }

 private:
  [[noreturn]] static void raise(int line, int err, const char* decode, const std::string& name);

  std::string m_name;
  int64_t m_size = 0;            //!< highest position ever written
  bool m_locked = false;         //!< guarded by the table lock
  std::unique_ptr<uint8_t[]> m_chunks[kChunkCount];

  static std::atomic<bool> s_memoryMode;
};

//! An output file stream over an in-memory file; open creates (replaces) the file.
class EPA_OFileStream_Memory : public EPA_OFileStream {
 public:
  EPA_OFileStream_Memory() = default;
  //! Unlocks the file; it stays in the table for later readers.
  ~EPA_OFileStream_Memory() override;

  //! The mode is ignored; "File locked" or "Too many in memory files open" propagate (also with
  //! noThrow: the table refusing is not an open failure of the disk).
  bool tryOpen(const std::string& name, const char* mode, bool noThrow) override;
  void close() override;
  bool isOpen() const override { return m_file != nullptr; }
  const std::string& getName() const override { return m_name; }

  void flush() override {}
  void seek(int64_t position) override;
  void seekToEnd() override;
  int64_t tell() override;
  void write(const void* bytes, size_t count) override;

 private:
  EPA_InMemoryFile& file() const;

  std::string m_name;
  int64_t m_position = 0;
  std::shared_ptr<EPA_InMemoryFile> m_file;
};

//! An input file stream over an in-memory file; open locks it for reading.
class EPA_IFileStream_Memory : public EPA_IFileStream {
 public:
  EPA_IFileStream_Memory() = default;
  ~EPA_IFileStream_Memory() override;

  bool open(const std::string& name) override;
  //! Options do not apply to memory files.
  bool openWithOptions(const std::string& name, const EPA_FileOptions& options) override;
  void close() override;
  bool isOpen() const override { return m_file != nullptr; }
  const std::string& getName() const override { return m_name; }
  //! As the disk stream: origin 0 start, 1 current, 2 end (plus the offset); clamped to the file.
  void seekFrom(int64_t offset, int origin) override;
  //! Bytes in the open file.
  int64_t size() const;

  bool eof() override;
  bool isEofOnEmptyRead() override { return true; }
  void read(void* buffer, size_t size, size_t* count) override;
  void seek(int64_t position) override { seekFrom(position, 0); }
  int64_t tell() override;

 private:
  EPA_InMemoryFile& file() const;

  std::string m_name;
  int64_t m_position = 0;
  std::shared_ptr<EPA_InMemoryFile> m_file;
};
