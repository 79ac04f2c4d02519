// xpl/smf/smf_blockpipeline.cpp — Gen B blocks compressed on worker threads, written in order.
#include "xpl/smf/smf_blockpipeline.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "xpl/platform/plat_threadpriority.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kSmfPipelineSource = "smf_blockstream";
// The ring lets the writing thread run this far ahead of the oldest block, so that a worker the
// system holds off for a while (a loaded machine) does not stop it at once: 16 slots with two
// workers, and at most 512 KiB of blocks waiting (a slot is reused, never freed, until the stop).
constexpr int kSlotsPerWorker = 4;
constexpr int kSpareSlots = 8;
constexpr size_t kMaxWaitingBytes = 512 * 1024;
}  // namespace

int SMF_DefaultCompressors() {
  // Two keep up with a writer that spends half of its time compressing with LZ4 HC; more only
  // wait (the writing thread bounds the rate). A core is left for the writing thread. The cores
  // are those the thread may run on (taskset, a cpuset), not the machine's.
  const int cores = plat::schedulableCores();
  return std::clamp(cores - 1, 0, 2);
}

int& SMF_ThreadCompressors() {
  static thread_local int count = SMF_DefaultCompressors();
  return count;
}

// ==== Compressor ================================================================================

//! One thread's compressor states, made once and reset for every block (zlib's compress2 and
//! LZ4's one-call compressors allocate theirs for each call; the output is the same).
class SMF_BlockPipeline::Compressor {
 public:
  Compressor() = default;
  ~Compressor() {
    if (m_zlibReady) deflateEnd(&m_zlib);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  //! Compresses into out[4...] (sized by the caller); false when the compressor failed.
  bool compress(const uint8_t* in, size_t m, bool zlib, int lz4Level, std::vector<uint8_t>& out, size_t& packed) {
    // An empty block's buffer may have no storage; the compressors want an address all the same.
    static const uint8_t kNothing = 0;
    if (m == 0) in = &kNothing;
    try {
      if (zlib) return deflateBlock(in, m, out, packed);
      const int capacity = static_cast<int>(out.size() - 4);
      const char* from = reinterpret_cast<const char*>(in);
      char* to = reinterpret_cast<char*>(out.data() + 4);
      int rc;
      if (lz4Level > 0) {
        if (!m_hc) m_hc = std::make_unique<LZ4_streamHC_t>();
        rc = LZ4_compress_HC_extStateHC(m_hc.get(), from, to, static_cast<int>(m), capacity, lz4Level);
      } else {
        if (!m_fast) m_fast = std::make_unique<LZ4_stream_t>();
        rc = LZ4_compress_fast_extState(m_fast.get(), from, to, static_cast<int>(m), capacity, 1);
      }
      if (rc <= 0) return false;
      packed = static_cast<size_t>(rc);
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // a state that could not be allocated
    }
  }

 private:
  bool deflateBlock(const uint8_t* in, size_t m, std::vector<uint8_t>& out, size_t& packed) {
    if (!m_zlibReady) {
      m_zlib = {};
      if (deflateInit(&m_zlib, kSmfZlibLevel) != Z_OK) return false;
      m_zlibReady = true;
    } else if (deflateReset(&m_zlib) != Z_OK) {
      return false;
    }
    // compress2's one call for a block below 4 GiB.
    m_zlib.next_in = const_cast<Bytef*>(in);
    m_zlib.avail_in = static_cast<uInt>(m);
    m_zlib.next_out = out.data() + 4;
    m_zlib.avail_out = static_cast<uInt>(out.size() - 4);
    if (deflate(&m_zlib, Z_FINISH) != Z_STREAM_END) return false;
    packed = static_cast<size_t>(m_zlib.total_out);
    return true;
  }

  z_stream m_zlib{};
  bool m_zlibReady = false;
  std::unique_ptr<LZ4_streamHC_t> m_hc;
  std::unique_ptr<LZ4_stream_t> m_fast;
};

// ==== Pipeline ==================================================================================

SMF_BlockPipeline::SMF_BlockPipeline(SMF_OStream& target, int workers)
    : m_target(&target), m_workerCount(std::max(workers, 0)) {
  m_slots.resize(static_cast<size_t>(m_workerCount * kSlotsPerWorker + kSpareSlots));
}

SMF_BlockPipeline::~SMF_BlockPipeline() { stop(); }

void SMF_BlockPipeline::checkUsable() const {
  // Stopped: the target may be gone (the writer that owned it was destroyed).
  XPK_ASSERT(kSmfPipelineSource, m_target != nullptr);
  if (m_failure) std::rethrow_exception(m_failure);
}

void SMF_BlockPipeline::write(const void* bytes, size_t n) {
  drain();
  m_target->write(bytes, n);
}

int64_t SMF_BlockPipeline::tell() const {
  const_cast<SMF_BlockPipeline*>(this)->drain();
  return m_target->tell();
}

void SMF_BlockPipeline::seek(int64_t position) {
  drain();
  m_target->seek(position);
}

void SMF_BlockPipeline::startWorkers() {
  m_started = true;
  try {
    for (int i = 0; i < m_workerCount; ++i) m_threads.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: those started work, and the writing thread compresses the rest.
  }
}

void SMF_BlockPipeline::work() {
  Compressor compressor;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_work.wait(lock, [this] { return m_stopping || m_claimed < m_submitted; });
    if (m_stopping) return;
    Slot& s = slot(m_claimed++);
    lock.unlock();
    const bool ok = compressor.compress(s.input.data(), s.input.size(), s.zlib, s.lz4Level, s.output, s.packed);
    lock.lock();
    s.failed = !ok;
    s.done = true;
    if (m_waiting) m_done.notify_one();
  }
}

void SMF_BlockPipeline::compressHere(std::unique_lock<std::mutex>& lock) {
  Slot& s = slot(m_claimed++);
  lock.unlock();
  bool ok = false;
  try {
    if (!m_own) m_own = std::make_unique<Compressor>();
    ok = m_own->compress(s.input.data(), s.input.size(), s.zlib, s.lz4Level, s.output, s.packed);
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  s.failed = !ok;
  s.done = true;
}

void SMF_BlockPipeline::writeOldest(std::unique_lock<std::mutex>& lock) {
  Slot& s = slot(m_written);
  if (s.failed) {
    // What the compressor's check on the writing thread raised.
    m_failure = std::make_exception_ptr(XPK_AssertException(kSmfPipelineSource, __LINE__));
    std::rethrow_exception(m_failure);
  }
  lock.unlock();
  int64_t at = -1;
  try {
    at = m_target->tell();
    SMF_PutLE32(s.output.data(), static_cast<uint32_t>(s.packed));
    m_target->write(s.output.data(), s.packed + 4);
  } catch (...) {
    lock.lock();
    m_failure = std::current_exception();
    throw;
  }
  lock.lock();
  if (s.table != nullptr) (*s.table)[s.index] = at;
  s.table = nullptr;
  s.done = false;
  m_waitingBytes -= s.input.size();
  ++m_written;
}

void SMF_BlockPipeline::advance(std::unique_lock<std::mutex>& lock) {
  if (slot(m_written).done) {
    writeOldest(lock);
  } else if (m_claimed < m_submitted) {
    // Every worker is busy (or none could be started): better than waiting.
    compressHere(lock);
  } else {
    m_waiting = true;
    m_done.wait(lock);
    m_waiting = false;
  }
}

void SMF_BlockPipeline::submit(std::vector<int64_t>* table, size_t index, const uint8_t* data, size_t m, bool zlib,
                               int lz4Level) {
  std::unique_lock<std::mutex> lock(m_mutex);
  checkUsable();
  if (!m_started) startWorkers();
  while (m_written < m_submitted && slot(m_written).done) writeOldest(lock);
  while (m_submitted - m_written == m_slots.size() || (m_submitted > m_written && m_waitingBytes + m > kMaxWaitingBytes))
    advance(lock);
  // Nobody else sees this slot until it is counted as handed over.
  Slot& s = slot(m_submitted);
  lock.unlock();
  const size_t bound = zlib ? static_cast<size_t>(compressBound(static_cast<uLong>(m)))
                            : static_cast<size_t>(LZ4_compressBound(static_cast<int>(m)));
  if (s.output.size() < bound + 4) s.output.resize(bound + 4);
  s.input.assign(data, data + m);
  s.table = table;
  s.index = index;
  s.zlib = zlib;
  s.lz4Level = lz4Level;
  s.done = false;
  s.failed = false;
  lock.lock();
  ++m_submitted;
  m_waitingBytes += m;
  if (m_threads.empty()) {
    compressHere(lock);
    writeOldest(lock);
    return;
  }
  lock.unlock();
  m_work.notify_one();
}

void SMF_BlockPipeline::drain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  checkUsable();
  while (m_written < m_submitted) advance(lock);
}

void SMF_BlockPipeline::forget(const std::vector<int64_t>* table) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Slot& s : m_slots)
    if (s.table == table) s.table = nullptr;
}

void SMF_BlockPipeline::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_target = nullptr;
  m_written = m_claimed = m_submitted;
  m_waitingBytes = 0;
  m_slots.clear();
  m_slots.shrink_to_fit();
  m_own.reset();
}
