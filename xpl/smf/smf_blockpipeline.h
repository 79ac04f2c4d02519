// xpl/smf/smf_blockpipeline.h — Gen B blocks compressed off the writing thread.
//
// A Gen B writer puts this stream between itself and its file. A block stream on it hands every
// block that leaves its two-block window to submit: worker threads compress the blocks side by
// side, and the writing thread writes the compressed blocks to the file strictly in the order
// they were handed over, noting each block's file offset in its stream's block table as it writes
// it. The file is therefore byte for byte the one a writer compressing each block itself would
// write. Every other use of the stream (a header written or updated straight into the file, a
// block table, a tell, a seek) first waits until every block handed over is in the file.
//
// Only the writing thread touches the file and the block tables; the workers see nothing but the
// bytes of a block and their own compressor. Blocks wait in a ring of slots whose buffers are
// reused (bounded in count and in bytes), so a full ring makes the writing thread write (or
// compress) the oldest block before it hands over another. A write that fails raises on the writing thread where the block is
// written (the next block handed over, the next use of the stream, the close) and the same error
// again at every later use, so nothing after it reaches the file.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "xpl/smf/smf_io.h"

//! The default number of compressor threads of a Gen B writer: two, fewer on a machine with
//! fewer than three cores (none on one core, where the writing thread compresses itself).
int SMF_DefaultCompressors();

//! The compressor threads of the Gen B writers the calling thread opens from now on (default
//! SMF_DefaultCompressors()); 0 compresses every block on the writing thread, as a block stream
//! on a plain stream does.
int& SMF_ThreadCompressors();

//! Sets the calling thread's compressor count for its life and restores the previous one.
class SMF_CompressorsScope {
 public:
  explicit SMF_CompressorsScope(int count) : m_saved(SMF_ThreadCompressors()) { SMF_ThreadCompressors() = count; }
  ~SMF_CompressorsScope() { SMF_ThreadCompressors() = m_saved; }
  SMF_CompressorsScope(const SMF_CompressorsScope&) = delete;
  SMF_CompressorsScope& operator=(const SMF_CompressorsScope&) = delete;

 private:
  int m_saved;
};

class SMF_BlockPipeline final : public SMF_OStream, public std::enable_shared_from_this<SMF_BlockPipeline> {
 public:
  //! Blocks and everything else go to `target` (borrowed until stop); `workers` threads, started
  //! with the first block.
  SMF_BlockPipeline(SMF_OStream& target, int workers);
  ~SMF_BlockPipeline() override;
  SMF_BlockPipeline(const SMF_BlockPipeline&) = delete;
  SMF_BlockPipeline& operator=(const SMF_BlockPipeline&) = delete;

  // The stream: each waits for the blocks handed over, then goes to the target.
  void write(const void* bytes, size_t n) override;
  int64_t tell() const override;
  void seek(int64_t position) override;
  const char* fileName() const override { return m_target != nullptr ? m_target->fileName() : ""; }

  //! Hands over block `index` of the stream whose block table is `table`: `m` bytes at `data`
  //! (copied), compressed with zlib at level 9, else LZ4 at `lz4Level` (0: LZ4's fast
  //! compressor). table[index] gets the block's file offset when it is written.
  void submit(std::vector<int64_t>* table, size_t index, const uint8_t* data, size_t m, bool zlib, int lz4Level);
  //! Waits until every block handed over is in the file.
  void drain();
  //! The table goes away: blocks of its stream still waiting are written without noting them.
  void forget(const std::vector<int64_t>* table);
  //! Ends the threads and frees the buffers; blocks not yet written are dropped and the target
  //! is not used again. The destructor does it too.
  void stop();

  //! Threads started so far (for tests).
  size_t threadCount() const { return m_threads.size(); }

  class Compressor;

 private:
  struct Slot {
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;  //!< 4-byte length, then the compressed bytes
    size_t packed = 0;
    std::vector<int64_t>* table = nullptr;
    size_t index = 0;
    bool zlib = false;
    int lz4Level = 0;
    bool done = false;
    bool failed = false;
  };

  Slot& slot(uint64_t sequence) { return m_slots[static_cast<size_t>(sequence % m_slots.size())]; }
  void work();
  void startWorkers();
  //! Lock held: writes the oldest block when it is compressed, else compresses the oldest one
  //! nobody took, else waits for a worker.
  void advance(std::unique_lock<std::mutex>& lock);
  //! Lock held, oldest block compressed: writes it.
  void writeOldest(std::unique_lock<std::mutex>& lock);
  void compressHere(std::unique_lock<std::mutex>& lock);
  void checkUsable() const;

  SMF_OStream* m_target;
  int m_workerCount;
  bool m_started = false;
  std::vector<Slot> m_slots;
  uint64_t m_submitted = 0;  //!< blocks handed over
  uint64_t m_claimed = 0;    //!< blocks a compressor took
  uint64_t m_written = 0;    //!< blocks in the file
  size_t m_waitingBytes = 0; //!< bytes of the blocks handed over and not yet written
  bool m_stopping = false;
  bool m_waiting = false;    //!< the writing thread waits for a block
  std::exception_ptr m_failure;
  std::mutex m_mutex;
  std::condition_variable m_work;  //!< a block to compress, or the stop
  std::condition_variable m_done;  //!< a block compressed
  std::vector<std::thread> m_threads;
  std::unique_ptr<Compressor> m_own;  //!< the writing thread's, when it compresses
};
