// src/duv/duv_ntfs_walk.cpp — the NTFS scanner's folder walk and scan entry.
//
// The walk lists each folder once, by fd from its parent's fd (getdents64 into one reused
// buffer, one statx per entry): files are written as they are met, subfolders are kept in
// listing order and visited after, so numbering is depth first in order of discovery and all of
// a folder's files come before any of its subfolders. The levels are an explicit stack.
// On a local root a pool of threads (four, or QV_SCAN_THREADS) lists the
// folders and reads their entries ahead in that same order (DUV_WalkReadAhead); the walk alone
// decides and writes, so the rows are the same whatever the pool's size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/duv/duv_storagescan.h"
#include "src/duv/duv_ntfs_dacl.h"
#include "src/duv/duv_ntfs_entity.h"
#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_office.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_iterator.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_dirlist.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_threadpriority.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

constexpr const char* kDuvWalkSource = "duv_ntfs_walk";
constexpr size_t kDuvWalkMaxLevels = 256;        // levels below and including the root
constexpr size_t kDuvWalkFilerPathLimit = 228;   // with the 32 the filer adds, 260
constexpr size_t kDuvWalkDecodeMax = 2048;
constexpr uint32_t kDuvWalkAttrReparse = 0x400;

constexpr int kDuvWalkPublishEvery = 32;       // files between looks at "scan_file_name"/"scan_skip"
constexpr int kDuvWalkKelvoRoundMs = 500;      // between rounds of the final queue drain
constexpr int kDuvWalkPauseSliceMs = 50;       // how soon a stop ends a pause

//! Sleeps `ms` milliseconds, or less once shutdown has begun.
void duvWalkPause(int ms) {
  for (int waited = 0; waited < ms && XPK_IsRunning(); waited += kDuvWalkPauseSliceMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kDuvWalkPauseSliceMs));
}

void duvWalkText(const char* raw, size_t size, std::string& out) {
  out.resize(size * 3 + 4);
  char* dst = out.data();
  EPA_FileNameToUtf8(raw, raw + size, dst, out.data() + out.size());
  out.resize(static_cast<size_t>(dst - out.data()));
}

//! A folder of a listing: a folder, or a link to one (a reparse point the walk passes over unless
//! told to enter it).
bool duvWalkIsFolder(const plat::FindRecord& r) {
  return (r.attributes & 0x10) != 0 && ((r.mode & 0170000) == 0040000 || (r.mode & 0170000) == 0120000);
}

bool duvWalkIsLink(const plat::FindRecord& r) { return (r.mode & 0170000) == 0120000; }

//! `from` (another thread's record of the entry `name`) into `to`: the name from the listing the
//! walk holds, so that of the other thread's lines only the facts move to this core.
void duvWalkTake(plat::FindRecord& to, const plat::FindRecord& from, const char* name) {
  static_assert(sizeof(plat::FindRecord) == sizeof(std::string) + 88, "every field of a record is taken");
  to.name.assign(name);
  to.attributes = from.attributes;
  to.size = from.size;
  to.allocatedBytes = from.allocatedBytes;
  to.created = from.created;
  to.modified = from.modified;
  to.accessed = from.accessed;
  to.mode = from.mode;
  to.uid = from.uid;
  to.gid = from.gid;
  to.xattrs = from.xattrs;
  to.fromDosAttrib = from.fromDosAttrib;
}

bool duvWalkGone(const plat::SysError& e) {
  return e.code == plat::kErrorFileNotFound || e.code == plat::kErrorPathNotFound;
}

std::string duvWalkSysText(const plat::SysError& e) {
  return std::string(e.api) + ": " + plat::decodeWinError(e.code);
}

constexpr int kDuvWalkMaxThreads = 64;
constexpr int kDuvWalkDefaultThreads = 11;

//! Threads that read entries ahead of the walk besides the one that lists folders ahead (which
//! reads too while it waits): -1 for none at all. By default one thread for every core the
//! process may run on (its affinity: taskset, a cpuset) but the walk's, at most eleven: folders
//! are listed side by side, so each thread added lists and reads more of the tree (on eight idle
//! cores duv_scan_bench's 1M tree takes 1.45 s with four threads, 0.97 s with seven; on two, the
//! lister alone beside the walk takes two thirds of the walk alone's time). Beyond eleven the
//! walk, which writes every row, bounds the time: on sixteen cores the file server's tree took
//! the same wall with eleven as with fifteen and a fortieth less CPU, with five a quarter more
//! wall. Every thread added costs CPU (the threads hand entries and listings to one another),
//! so a core the process may not use gets none. QV_SCAN_THREADS
//! sets the number of threads besides the walk (0: the walk alone; 1: the lister alone).
int duvWalkReaders() {
  if (const std::optional<std::string> setting = plat::getEnv("QV_SCAN_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(setting->c_str(), &end, 10);
    if (end != setting->c_str() && *end == '\0' && n >= 0 && n <= kDuvWalkMaxThreads) return static_cast<int>(n) - 1;
  }
  const int cores = plat::schedulableCores();
  return std::max(std::min(cores - 1, kDuvWalkDefaultThreads) - 1, -1);  // one core: the walk alone
}

}  // namespace

//! Folder listings and their entries' records, read ahead of the walk on a pool of threads: one
//! publishes the folders in the walk's own order (depth first, subfolders in listing order), the
//! others read the published entries (statx, and of the extended attributes what the options ask)
//! in that order, each on a folder of its own while one is left past the walk's (threads on one
//! folder share its handle and pass its slots back and forth), and list the folders the lister comes to next
//! (a few before any entry, more when no entry is left), so folders are listed side by side while
//! the lister only hands their listings on in order. The walk takes each folder's records in
//! listing order and writes every row itself, so the rows are what a walk alone writes. It never
//! waits on another thread and never spins: an entry another thread still holds (that thread may
//! have lost its core), when no other is left to read, or a folder the lister has not reached, it
//! reads itself. A window of folders bounds what is held ahead, a budget what is listed ahead of
//! the lister. Threads wake one another one at a time, once the lock is let go.
class DUV_WalkReadAhead {
 public:
  //! What the walk reads of a slot lies in its first three cache lines (the state, the record's
  //! facts, the identity, the times); the names after. A slot has lines of its own: the threads
  //! that write neighbouring slots do not take its lines from one another.
  struct alignas(64) Slot {
    // The job's id times four plus kTaken or kReady; any other id: free. A job used again has a
    // new id, so the lister need not touch every slot (and take its line from the last reader).
    std::atomic<uint64_t> state{0};
    bool missing = false;
    bool prepared = false;
    plat::FindRecord record;
    plat::FindIdentity identity;
    DUV_FileRowValues values;  // a file's row values, worked out by the thread that read it
  };
  struct Job {
    uint64_t id = 0, parent = 0;
    size_t depth = 0;
    std::string name;       // the folder's own name in its parent
    std::string prefix;     // its path, ending with "/"
    const plat::DirHandle* dir = nullptr;  // its listing's, open until the job is used again
    int fd = -1;                           // what the threads read by
    int listing = -1;
    plat::SysError error;   // of its listing
    bool whole = true;      // false: too many entries to hold, the walk lists it itself
    std::string names;
    std::vector<uint32_t> offsets;
    std::deque<Slot> slots;  // grows without moving what a thread may be reading
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<int> active{0};
    std::atomic<bool> dropped{false};  // the walk is done with it: threads leave it
    const char* entry(size_t i) const { return names.data() + offsets[i]; }
  };

  static constexpr uint64_t kNone = ~0ULL;  //!< the id of a folder the walk listed itself

  DUV_WalkReadAhead(const std::string& root, int readers, const plat::FindNeeds& needs) : m_needs(needs) {
    m_rootPath = root;
    m_freeListings.reserve(kListings);
    for (size_t i = kListings; i-- > 0;) m_freeListings.push_back(static_cast<int>(i));
    m_closing.reserve(16);
    m_threads.emplace_back([this] { list(); });
    for (int i = 0; i < readers; ++i) m_threads.emplace_back([this] { read(); });
  }
  DUV_WalkReadAhead(const DUV_WalkReadAhead&) = delete;
  DUV_WalkReadAhead& operator=(const DUV_WalkReadAhead&) = delete;
  ~DUV_WalkReadAhead() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_forLister.notify_all();
    m_forReaders.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

  //! The read-ahead of the folder `name` of the folder read ahead as `parent` (0 and "" for the
  //! root), `depth` levels down; nullptr when there is none. Folders met before it in the
  //! lister's order that the walk passed over are dropped.
  Job* find(uint64_t parent, const std::string& name, size_t depth) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool wake = false;
    Job* found = nullptr;
    for (;;) {
      while (m_head == m_tail && !m_listed) {
        // The lister may wait for the room just made: it must hear of it before the walk waits.
        if (wake) m_forLister.notify_one();
        wake = false;
        waitFor(lock, m_forWalk, m_walkWaits);
      }
      if (m_head == m_tail) break;
      Job& j = *m_ring[m_head % kWindow];
      // Deeper: below a folder the walk passed over. Beside it, earlier: one it passed over.
      const bool passedOver = j.depth > depth || (j.depth == depth && j.parent == parent && j.name != name);
      if (j.depth == depth && j.parent == parent && j.name == name) {
        found = &j;
        break;
      }
      if (!passedOver) break;
      wake |= dropHead();
    }
    lock.unlock();
    if (wake) m_forLister.notify_one();
    return found;
  }

  //! The walk is done with `job`, the oldest it holds.
  void release(Job& job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool wake = m_head != m_tail && m_ring[m_head % kWindow].get() == &job && dropHead();
    lock.unlock();
    if (wake) m_forLister.notify_one();
  }

  //! The record of entry `i` of `job`.
  Slot& take(Job& job, size_t i) {
    Slot& slot = job.slots[i];
    if (i + 1 < job.count) {
      // The next entry's lines were written on a reader's core: they move here while this one's
      // row is written, not when the walk comes to them.
      const char* next = reinterpret_cast<const char*>(&job.slots[i + 1]);
      for (size_t at = 0; at < sizeof(Slot); at += 64) __builtin_prefetch(next + at);
    }
    // Mostly read already: a load, not an exchange, leaves the reader's core its copy of the line.
    const uint64_t ready = job.id << 2 | kReady;
    uint64_t state = slot.state.load(std::memory_order_acquire);
    if (state == ready) return slot;
    if ((state >> 2) != job.id &&
        slot.state.compare_exchange_strong(state, job.id << 2 | kTaken, std::memory_order_acquire)) {
      readEntry(job, i, slot, m_path, m_needs, *m_walkClock);
      return slot;
    }
    for (; state != ready; state = slot.state.load(std::memory_order_acquire)) {
      // Another thread has it: meanwhile an entry further on is read here, if one is left.
      const size_t j = job.next.fetch_add(1, std::memory_order_relaxed);
      if (j < job.count) {
        Slot& later = job.slots[j];
        if (claim(job, later)) {
          readEntry(job, j, later, m_path, m_needs, *m_walkClock);
          later.state.store(ready, std::memory_order_release);
        }
        continue;
      }
      if (readLater()) continue;
      // Nothing else left: the entry is read here too rather than waited for. The thread that
      // holds it may have lost its core, and a wait would only burn this one.
      readEntry(job, i, m_own, m_path, m_needs, *m_walkClock);
      return m_own;
    }
    return slot;
  }

 private:
  static constexpr uint64_t kTaken = 1, kReady = 2;

  //! Takes `slot` of `job` for this thread, unless another thread has it or has read it.
  static bool claim(const Job& job, Slot& slot) {
    uint64_t state = slot.state.load(std::memory_order_relaxed);
    return (state >> 2) != job.id &&
           slot.state.compare_exchange_strong(state, job.id << 2 | kTaken, std::memory_order_acquire);
  }
  static constexpr size_t kWindow = 64;           // folders listed ahead of the walk
  static constexpr size_t kWindowEntries = 16384; // and their entries, unless one folder has more
  static constexpr size_t kJobEntriesMax = 8192;  // a larger folder the walk lists as it goes
  static constexpr size_t kListerReads = 8;       // entries the lister reads between looks at the window
  static constexpr size_t kWakeNext = 16;         // entries left in a folder that wake one more reader
  static constexpr size_t kQueueMax = 256;        // folders queued to be listed ahead of the lister
  static constexpr size_t kEarlyFolders = 64;     // listed ahead of the lister and held
  static constexpr size_t kEarlyFirst = 8;        // of them, listed before any entry is read
  static constexpr size_t kEarlyEntries = 32768;  // and their entries

  //! One entry of a folder after the walk's, if one is left unread; called by the walk only (it
  //! alone moves the head, so the jobs up to the tail stay).
  bool readLater() {
    const uint64_t tail = m_tail.load(std::memory_order_acquire);
    for (uint64_t k = std::max(m_head + 1, m_laterFrom); k < tail; ++k) {
      Job& j = *m_ring[k % kWindow];
      const size_t n = j.next.fetch_add(1, std::memory_order_relaxed);
      if (n >= j.count) {
        m_laterFrom = k + 1;
        continue;
      }
      Slot& slot = j.slots[n];
      if (claim(j, slot)) {
        readEntry(j, n, slot, m_path, m_needs, *m_walkClock);
        slot.state.store(j.id << 2 | kReady, std::memory_order_release);
      }
      return true;
    }
    return false;
  }

  static void readEntry(const Job& j, size_t i, Slot& into, std::string& path, const plat::FindNeeds& needs,
                        plat::LocalTimeCache& clock) {
    const char* entry = j.entry(i);
    const char* fullPath = "";
    if (plat::findRecordNeedsFullPath()) {  // a kernel without attribute calls by folder fd
      path.assign(j.prefix);
      path += entry;
      fullPath = path.c_str();
    }
    into.missing = static_cast<bool>(plat::findRecordAt(j.fd, entry, &into.identity, fullPath, into.record, needs));
    into.prepared = !into.missing && !duvWalkIsFolder(into.record);
    if (into.prepared) DUV_StorageScan_NTFS::File::prepare(into.record, into.values, clock);
  }

  //! Readers on it finish the entry they hold and leave; the walk does not wait for them (one that
  //! lost its core would hold it up): the lister does, before it lists into the job again.
  //! Answers whether the lister waits for room (it is woken once the lock is let go: a thread
  //! woken while it is held only waits for it again).
  bool dropHead() {
    Job& j = *m_ring[m_head % kWindow];
    j.dropped.store(true);
    m_heldEntries -= j.count;
    ++m_head;
    return m_listerWaits != 0;
  }

  static void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int& waits) {
    ++waits;
    cv.wait(lock);
    --waits;
  }

  // ---- the listings ----
  //! One folder's listing, made by whichever thread comes to it first: the lister, when its turn
  //! comes in the walk's order, or a reader with nothing to read, ahead of the lister (queued
  //! folders, the lister's next on top). The lister publishes every listing itself, in order, so
  //! who listed a folder does not change what the walk gets. A listing's handle opens its
  //! subfolders: it stays while the lister is in the folder or a subfolder still waits for it.
  struct Listing {
    enum : uint8_t { kFree, kQueued, kListing, kListed };
    uint8_t state = kFree;
    uint32_t generation = 0;  // of this use: a queue entry of an earlier use is stale
    bool early = false;       // listed by a reader, counted in the early budget until published
    bool published = false;
    bool pinned = false;      // on the lister's stack
    bool inJob = false;       // a job of the window reads by its handle
    int parent = -1;          // whose handle opens it, while queued or being listed
    size_t index = 0;         // which subfolder of the parent it is
    size_t depth = 0;
    int holds = 0;            // its subfolders queued or being listed by its handle
    size_t counted = 0;       // its entries in the early budget
    std::string name;         // in its parent
    std::string path;         // ends with "/"
    plat::DirHandle dir;
    plat::SysError error;
    bool whole = true;
    std::string names;
    std::vector<uint32_t> offsets;
    std::vector<std::string> folders;  // its subfolders in listing order: the first folderCount
    size_t folderCount = 0;
    std::vector<int> queued;  // the listing of each of the first subfolders while queued or listed ahead, else -1
  };

  struct QueueEntry {
    int listing = -1;
    uint32_t generation = 0;
  };

  static void onListed(void* context, const char* name, int hint) {
    Listing& l = *static_cast<Listing*>(context);
    if (l.offsets.size() < kJobEntriesMax) {
      l.offsets.push_back(static_cast<uint32_t>(l.names.size()));
      l.names.append(name, std::strlen(name) + 1);
    } else {
      l.whole = false;  // its subfolders are still listed: the order ahead stays the walk's
    }
    // Mount roots are left to the walk (it enters them only when told to): their listing ahead
    // fails (openWithin), with no statx here for every folder.
    if (hint == 1 || (hint == -1 && !plat::isFileAt(l.dir.fd(), name))) {
      if (l.folderCount == l.folders.size()) l.folders.emplace_back();
      l.folders[l.folderCount++].assign(name);
    }
  }

  //! Lists `l` by its parent's handle (the root by its path); no lock held.
  static void listInto(Listing& l, const plat::DirHandle* parent, std::string& buffer) {
    l.names.clear();
    l.offsets.clear();
    l.folderCount = 0;
    l.whole = true;
    l.error = parent == nullptr ? l.dir.open(l.path) : l.dir.openWithin(*parent, l.name.c_str());
    if (!l.error) l.error = plat::listFolder(l.dir, buffer, &DUV_WalkReadAhead::onListed, &l);
    if (!l.whole) {
      l.names.clear();
      l.offsets.clear();
    }
  }

  // With the lock held: the pool of listings, their queue and their handles. A handle freed goes
  // to `closing`, which its thread empties once it has let the lock go.
  // Never more than kListings are in use: kQueueMax queued, kEarlyFolders listed ahead, one per
  // level of the lister's stack, one per job of the window and the one it lists. -1 if none is free (not reached).
  int newListing(int parent, size_t index, size_t depth) {
    if (m_freeListings.empty()) return -1;
    const int i = m_freeListings.back();
    m_freeListings.pop_back();
    Listing& l = m_listings[static_cast<size_t>(i)];
    ++l.generation;
    l.state = Listing::kQueued;
    l.early = l.published = l.pinned = l.inJob = false;
    l.parent = parent;
    l.index = index;
    l.depth = depth;
    l.holds = 0;
    l.folderCount = 0;
    l.queued.clear();
    if (parent >= 0) ++m_listings[static_cast<size_t>(parent)].holds;
    return i;
  }

  void freeListing(int i, std::vector<plat::DirHandle>& closing) {
    Listing& l = m_listings[static_cast<size_t>(i)];
    if (l.dir.isOpen()) closing.push_back(std::move(l.dir));
    l.state = Listing::kFree;
    m_freeListings.push_back(i);
  }

  //! Frees `i` once nothing needs its handle any more.
  void settle(int i, std::vector<plat::DirHandle>& closing) {
    Listing& l = m_listings[static_cast<size_t>(i)];
    if (l.state == Listing::kListed && l.published && !l.pinned && !l.inJob && l.holds == 0) freeListing(i, closing);
  }

  //! `i` no longer needs its parent's handle.
  void leaveParent(int i, std::vector<plat::DirHandle>& closing) {
    Listing& l = m_listings[static_cast<size_t>(i)];
    const int p = l.parent;
    l.parent = -1;
    if (p < 0) return;
    --m_listings[static_cast<size_t>(p)].holds;
    settle(p, closing);
  }

  //! A queued folder no one lists ahead after all (the queue overflowed): the lister lists it
  //! itself when it comes to it.
  void unqueue(int i, std::vector<plat::DirHandle>& closing) {
    Listing& l = m_listings[static_cast<size_t>(i)];
    m_listings[static_cast<size_t>(l.parent)].queued[l.index] = -1;
    leaveParent(i, closing);
    freeListing(i, closing);
  }

  //! `i` is listed: its subfolders are queued, the first on top (the lister lists them next in
  //! that order), as many as the queue holds. Answers whom to wake once the lock is let go.
  enum : int { kWakeReader = 1, kWakeLister = 2 };
  int listed(int i, std::vector<plat::DirHandle>& closing) {
    int wake = 0;
    Listing& l = m_listings[static_cast<size_t>(i)];
    l.state = Listing::kListed;
    leaveParent(i, closing);
    if (l.early) {
      l.counted = l.offsets.size();
      m_earlyEntries += l.counted;
    }
    if (l.dir.isOpen() && l.depth < kDuvWalkMaxLevels && l.folderCount != 0) {
      const size_t n = std::min(l.folderCount, kQueueMax);
      l.queued.assign(n, -1);
      for (size_t k = n; k-- > 0;) {
        if (m_queueCount == kQueueMax) {  // the oldest, the lister's last, goes
          const QueueEntry& old = m_queue[m_queueBottom];
          m_queueBottom = (m_queueBottom + 1) % kQueueMax;
          --m_queueCount;
          if (queuedStill(old)) unqueue(old.listing, closing);
        }
        const int c = newListing(i, k, l.depth + 1);
        if (c < 0) break;
        Listing& child = m_listings[static_cast<size_t>(c)];
        child.name.assign(l.folders[k]);
        child.path.assign(l.path);
        child.path += child.name;
        child.path += '/';
        l.queued[k] = c;
        m_queue[(m_queueBottom + m_queueCount) % kQueueMax] = QueueEntry{c, child.generation};
        ++m_queueCount;
      }
      if (m_readerWaits != 0) wake |= kWakeReader;
    }
    if (m_listerWaits != 0) wake |= kWakeLister;
    return wake;
  }

  void wakeUp(int wake) {
    if (wake & kWakeReader) m_forReaders.notify_one();
    if (wake & kWakeLister) m_forLister.notify_one();
  }

  bool queuedStill(const QueueEntry& e) const {
    const Listing& l = m_listings[static_cast<size_t>(e.listing)];
    return l.state == Listing::kQueued && l.generation == e.generation;
  }

  //! A reader with no entry to read lists the queued folder the lister comes to first, while the
  //! early listings stay within their budget: where folders' blocks are not cached, their reads
  //! overlap instead of holding up the lister one after another. Called and returning with the
  //! lock held.
  bool listEarly(std::unique_lock<std::mutex>& lock, std::string& buffer, std::vector<plat::DirHandle>& closing) {
    if (m_earlyFolders >= kEarlyFolders || m_earlyEntries >= kEarlyEntries) return false;
    int i = -1;
    while (m_queueCount != 0 && i < 0) {
      const QueueEntry& top = m_queue[(m_queueBottom + m_queueCount - 1) % kQueueMax];
      --m_queueCount;
      if (queuedStill(top)) i = top.listing;
    }
    if (i < 0) return false;
    Listing& l = m_listings[static_cast<size_t>(i)];
    l.state = Listing::kListing;
    l.early = true;
    ++m_earlyFolders;
    const plat::DirHandle& parent = m_listings[static_cast<size_t>(l.parent)].dir;  // held: it stays
    const bool more = m_queueCount != 0 && m_readerWaits != 0;  // one more reader, and so on
    lock.unlock();
    if (more) m_forReaders.notify_one();
    listInto(l, &parent, buffer);
    lock.lock();
    const int wake = listed(i, closing);
    lock.unlock();
    wakeUp(wake);
    closing.clear();
    lock.lock();
    return true;
  }

  //! Publishes subfolder `index` of the lister's folder `parent` (the root: -1) as the next job
  //! of the window: its listing ahead if a reader made one, else the lister lists it now. Answers
  //! the listing, or -1 once stopped.
  int publish(int parent, size_t index, uint64_t parentId, size_t depth) {
    std::unique_ptr<Job>* place = nullptr;
    int i = -1;
    bool listHere = false;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // While the window is full the lister reads entries too, a few at a time: the walk may
      // empty the window meanwhile, and then it waits for the lister.
      while (!m_stop && (m_tail - m_head >= kWindow || (m_heldEntries >= kWindowEntries && m_tail != m_head)))
        if (!readSome(lock, m_listerFrom, m_listerPath, *m_listerClock, kListerReads)) waitFor(lock, m_forLister, m_listerWaits);
      if (m_stop) return -1;
      place = &m_ring[m_tail % kWindow];
      if (parent < 0) {
        if ((i = newListing(-1, 0, depth)) < 0) return -1;
        Listing& root = m_listings[static_cast<size_t>(i)];
        root.name.clear();
        root.path.assign(m_rootPath);
      } else {
        Listing& p = m_listings[static_cast<size_t>(parent)];
        i = index < p.queued.size() ? p.queued[index] : -1;
        if (i < 0) {
          if ((i = newListing(parent, index, depth)) < 0) return -1;
          Listing& l = m_listings[static_cast<size_t>(i)];
          l.name.assign(p.folders[index]);
          l.path.assign(p.path);
          l.path += l.name;
          l.path += '/';
        }
      }
      Listing& l = m_listings[static_cast<size_t>(i)];
      if (l.state == Listing::kQueued) {
        l.state = Listing::kListing;  // its queue entry goes stale
        listHere = true;
      }
      // A reader is listing it: the lister reads entries meanwhile.
      while (!m_stop && l.state == Listing::kListing && !listHere)
        if (!readSome(lock, m_listerFrom, m_listerPath, *m_listerClock, kListerReads)) waitFor(lock, m_forLister, m_listerWaits);
      if (m_stop) return -1;
    }
    Listing& l = m_listings[static_cast<size_t>(i)];
    if (listHere) {
      listInto(l, parent < 0 ? nullptr : &m_listings[static_cast<size_t>(parent)].dir, m_listing);
      std::unique_lock<std::mutex> lock(m_mutex);
      const int wake = listed(i, m_closing);
      lock.unlock();
      wakeUp(wake);
    }
    if (!*place) *place = std::make_unique<Job>();
    Job& j = **place;  // out of the window: readers that were on it leave, no one else comes
    while (j.active.load() != 0) std::this_thread::yield();
    if (j.listing >= 0) {  // its listing's handle may go now
      std::lock_guard<std::mutex> lock(m_mutex);
      m_listings[static_cast<size_t>(j.listing)].inJob = false;
      settle(j.listing, m_closing);
    }
    m_closing.clear();
    j.listing = -1;
    j.dir = nullptr;
    j.fd = -1;
    j.id = ++m_lastId;
    j.parent = parentId;
    j.depth = depth;
    j.name.assign(l.name);
    j.prefix.assign(l.path);
    j.names.swap(l.names);  // the buffers go back and forth between listings and jobs
    j.offsets.swap(l.offsets);
    j.dropped.store(false);
    j.whole = l.whole;
    j.error = l.error;
    // The threads read by the listing's handle: it stays until the job is used again.
    if (!j.error) {
      j.dir = &l.dir;
      j.fd = l.dir.fd();
      j.listing = i;
    }
    if (!j.whole || j.error) {
      j.names.clear();
      j.offsets.clear();
    }
    const size_t n = j.offsets.size();
    // What one large folder needed is not kept for the small ones after it.
    if (j.slots.size() > kJobEntriesMax / 8 && j.slots.size() > 2 * n) j.slots.resize(n);
    while (j.slots.size() < n) j.slots.emplace_back();
    j.count = n;
    j.next.store(0, std::memory_order_relaxed);
    bool wakeWalk = false, wakeReader = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const bool early = l.early;
      if (early) {
        l.early = false;
        --m_earlyFolders;
        m_earlyEntries -= l.counted;
      }
      l.published = true;
      l.pinned = true;
      l.inJob = j.listing >= 0;
      m_heldEntries += n;
      ++m_tail;
      wakeWalk = m_walkWaits != 0;
      // Entries to read, or room to list one more folder ahead.
      wakeReader = m_readerWaits != 0 && (n != 0 || (early && m_queueCount != 0));
    }
    if (wakeWalk) m_forWalk.notify_one();
    if (wakeReader) m_forReaders.notify_one();
    return i;
  }

  struct ListLevel {
    int listing = -1;
    uint64_t id = 0;
    size_t next = 0;
  };

  void list() {
    std::vector<ListLevel> stack;
    stack.reserve(kDuvWalkMaxLevels);
    {
      const int root = publish(-1, 0, 0, 1);
      if (root >= 0) stack.push_back(ListLevel{root, m_lastId, 0});
    }
    while (!stack.empty()) {
      ListLevel& level = stack.back();
      const Listing& l = m_listings[static_cast<size_t>(level.listing)];
      if (level.next >= l.folderCount || !l.dir.isOpen() || stack.size() >= kDuvWalkMaxLevels) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_listings[static_cast<size_t>(level.listing)].pinned = false;
          settle(level.listing, m_closing);
        }
        m_closing.clear();
        stack.pop_back();
        continue;
      }
      const size_t index = level.next++;
      const int child = publish(level.listing, index, level.id, stack.size() + 1);
      if (child < 0) break;
      stack.push_back(ListLevel{child, m_lastId, 0});
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listed = true;
    m_forWalk.notify_all();
  }

  // ---- the readers ----
  //! Reads entries of the oldest job that has some left; false when none has. Called and
  //! returning with the lock held.
  bool readSome(std::unique_lock<std::mutex>& lock, uint64_t& from, std::string& path, plat::LocalTimeCache& clock,
                size_t most = SIZE_MAX) {
    if (from < m_head) from = m_head;
    Job* job = nullptr;
    for (; from < m_tail; ++from) {
      Job& j = *m_ring[from % kWindow];
      if (!j.dropped.load() && j.next.load(std::memory_order_relaxed) < j.count) {
        job = &j;
        break;
      }
    }
    if (job == nullptr) return false;
    // A folder no other thread reads comes first, past the walk's own: threads that share one
    // folder's handle contend for its file's count in the kernel and pass its slots' lines back
    // and forth. Only when every folder ahead has a reader do two share one.
    for (uint64_t k = std::max(from, m_head + 1); k < m_tail; ++k) {
      Job& j = *m_ring[k % kWindow];
      if (j.active.load(std::memory_order_relaxed) == 0 && !j.dropped.load(std::memory_order_relaxed) &&
          j.next.load(std::memory_order_relaxed) < j.count) {
        job = &j;
        break;
      }
    }
    job->active.fetch_add(1);
    // Readers are woken one at a time: each wakes the next while work is left for two.
    const bool more = m_readerWaits != 0 && (job->count - std::min(job->count, job->next.load()) > kWakeNext ||
                                             from + 1 < m_tail.load(std::memory_order_relaxed));
    lock.unlock();
    if (more) m_forReaders.notify_one();
    for (size_t i, done = 0; done < most && !job->dropped.load(std::memory_order_relaxed) &&
                             (i = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;
         ++done) {
      Slot& slot = job->slots[i];
      if (!claim(*job, slot)) continue;
      readEntry(*job, i, slot, path, m_needs, clock);
      slot.state.store(job->id << 2 | kReady, std::memory_order_release);
    }
    job->active.fetch_sub(1);
    lock.lock();
    return true;
  }

  void read() {
    // Woken by the lister or the walk, a reader does not take their core: they hand out the work.
    (void)plat::setCurrentThreadBatch();
    std::string path, listing;
    std::vector<plat::DirHandle> closing;
    const auto clock = std::make_unique<plat::LocalTimeCache>(&m_days);
    uint64_t from = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A few folders listed ahead of the lister come before any entry: without them the lister
    // lists every folder itself, one after another, while the readers read entries.
    while (!m_stop)
      if (!(m_earlyFolders < kEarlyFirst && listEarly(lock, listing, closing)) && !readSome(lock, from, path, *clock) &&
          !listEarly(lock, listing, closing))
        waitFor(lock, m_forReaders, m_readerWaits);
  }

  const plat::FindNeeds m_needs;  // what each entry's record reads
  plat::LocalTimeDays m_days;     // the zone's offsets, shared by the threads' clocks
  std::string m_rootPath;
  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::condition_variable m_forWalk, m_forLister, m_forReaders;
  int m_walkWaits = 0, m_listerWaits = 0, m_readerWaits = 0;  // who waits: no wake-up call for no one
  std::unique_ptr<Job> m_ring[kWindow];
  uint64_t m_head = 0;                // of the window: the walk holds it and alone moves it
  std::atomic<uint64_t> m_tail{0};    // moved by the lister under the lock
  uint64_t m_laterFrom = 0;           // the walk's: jobs before it are read out
  size_t m_heldEntries = 0;
  static constexpr size_t kListings = kQueueMax + kEarlyFolders + kDuvWalkMaxLevels + kWindow + 8;
  std::unique_ptr<Listing[]> m_listings{new Listing[kListings]};  // reused: the free ones in m_freeListings
  std::vector<int> m_freeListings;
  QueueEntry m_queue[kQueueMax];      // folders to list ahead of the lister, the next on top
  size_t m_queueBottom = 0, m_queueCount = 0;
  size_t m_earlyFolders = 0, m_earlyEntries = 0;  // listed ahead and not yet published
  bool m_listed = false, m_stop = false;
  uint64_t m_lastId = 0;
  // the lister's own
  std::string m_listing;
  uint64_t m_listerFrom = 0;
  std::string m_listerPath;
  std::unique_ptr<plat::LocalTimeCache> m_listerClock = std::make_unique<plat::LocalTimeCache>(&m_days);
  std::vector<plat::DirHandle> m_closing;
  // the walk's own
  Slot m_own;
  std::string m_path;
  std::unique_ptr<plat::LocalTimeCache> m_walkClock = std::make_unique<plat::LocalTimeCache>(&m_days);
};

struct DUV_StorageScan_NTFS::Walk {
  //! (device, inode) of a folder entered.
  struct IdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  //! What a folder's DACL depends on when nothing but its inode describes it.
  struct DaclKey {
    uint64_t device;
    uint32_t mode, uid, gid;
    bool operator==(const DaclKey&) const = default;
  };
  struct DaclKeyHash {
    size_t operator()(const DaclKey& k) const noexcept {
      return std::hash<uint64_t>()(k.device * 0x9E3779B97F4A7C15ULL ^ (uint64_t(k.mode) << 40) ^
                                   (uint64_t(k.uid) << 20) ^ k.gid);
    }
  };
  struct Dacl {
    bool have;
    std::string text;
    AXO_Object entries;
  };

  struct Level {
    plat::DirHandle dir;
    int32_t number = 0;
    size_t pathLength = 0;                   //!< of the path buffer at this folder (ends with "/")
    std::vector<plat::FindRecord> folders;   //!< subfolders in listing order (kept, reused)
    std::vector<plat::FindIdentity> ids;
    size_t folderCount = 0, nextFolder = 0;
    std::string dacl;                        //!< text of this folder's DACL ("" for the root's children)
    DUV_WalkReadAhead::Job* ahead = nullptr; //!< its read-ahead, until listed
    uint64_t aheadId = DUV_WalkReadAhead::kNone;
  };

  DUV_StorageScan_NTFS& scanner;
  DUV_StorageScan_NTFS_Info& info;
  DUV_StorageScan_NTFS::File* files = nullptr;
  std::vector<std::unique_ptr<Level>> levels;
  plat::FindVolumes volumes;                 //!< file systems without extended attributes met
  plat::FindNeeds needs;                     //!< what an entry's record reads, by the options
  std::unique_ptr<DUV_WalkReadAhead> ahead;  //!< local roots; after the levels: it stops first
  size_t depth = 0;
  std::string listing;                       //!< the one getdents64 buffer
  std::string text;                          //!< reused text of a name or path
  std::string base;                          //!< reused base name of a stream sibling
  plat::FindRecord record;
  const DUV_FileRowValues* fileValues = nullptr;  //!< of `record`, when the read-ahead made them
  plat::FindRecord streamRecord;             //!< reused record of a Samba stream
  std::string streamPath;
  int32_t streamOf = 0;
  int publishCountdown = 0;                  //!< files until the next look at the globals
  plat::FindIdentity identity;
  std::unordered_map<DaclKey, Dacl, DaclKeyHash> derivedDacls;
  bool errorWritten = false;                 //!< the last DACL read wrote an Error row
  plat::SmbContext* smb = nullptr;           //!< the thread's SMB context, for an SMB root
  std::vector<plat::SmbStat> smbEntries;     //!< one SMB listing, reused
  bool smbKelvoListed = false;               //!< the last SMB listing held a ".kelvo" file
  std::vector<std::string> smbStreamNames;   //!< the files of one SMB listing (streams option)
  std::vector<std::vector<plat::SmbStream>> smbStreams;  //!< their streams, in the same order
  std::unordered_set<std::pair<uint64_t, uint64_t>, IdHash> entered;
  AXO_Object fileNameKey = AXO_String_New("scan_file_name");
  AXO_Object skipKey = AXO_String_New("scan_skip");
  AXO_Object wanted;

  Walk(DUV_StorageScan_NTFS& s, DUV_StorageScan_NTFS_Info& i) : scanner(s), info(i) {
    AXO_List_New(wanted);
    AXO_List_Append(wanted, AXO_String_New("dacl"));
    // Every entry's stored DOS attributes are read (where the file system keeps extended
    // attributes at all); the names of the attributes only where an option looks at them: a
    // file's streams (streams), a stored descriptor for an owner (users) or a folder's DACL.
    needs.files = plat::kFindNeedDosAttrib | (info.streams || info.users ? plat::kFindNeedNames : 0);
    needs.folders = plat::kFindNeedDosAttrib | (info.dacls || info.users ? plat::kFindNeedNames : 0);
    needs.volumes = &volumes;
  }

  Level& push() {
    if (levels.size() <= depth) levels.push_back(std::make_unique<Level>());
    Level& l = *levels[depth++];
    l.folderCount = l.nextFolder = 0;
    l.dacl.clear();
    l.ahead = nullptr;
    l.aheadId = DUV_WalkReadAhead::kNone;
    return l;
  }

  //! The entries of the local folder on top of the stack, in listing order: files are written at
  //! once, subfolders kept. A folder read ahead comes from its read-ahead, any other is listed
  //! here.
  plat::SysError listLocal(Level& level) {
    if (level.ahead != nullptr) {
      DUV_WalkReadAhead::Job& job = *level.ahead;
      level.ahead = nullptr;
      if (!job.error && job.whole) {
        listAhead(level, job);
        // A handle of its own for the walk's stays in it, for its subfolders' sake only.
        if (level.folderCount != 0) (void)level.dir.duplicate(*job.dir);
        ahead->release(job);
        return plat::SysError{};
      }
      const bool failed = static_cast<bool>(job.error);
      ahead->release(job);  // a failure may have passed: the walk's own listing tells
      if (failed) level.aheadId = DUV_WalkReadAhead::kNone;
    }
    return plat::listFolder(level.dir, listing, &Walk::each, this);
  }

  void listAhead(Level& level, DUV_WalkReadAhead::Job& job) {
    std::string& path = scanner.m_path;
    for (size_t i = 0, n = job.count; i < n; ++i) {
      const char* name = job.entry(i);
      path.resize(level.pathLength);
      path += name;
      if (level.folderCount == level.folders.size()) {
        level.folders.emplace_back();
        level.ids.emplace_back();
      }
      const DUV_WalkReadAhead::Slot& slot = ahead->take(job, i);
      if (slot.missing) continue;  // vanished meanwhile
      const plat::FindRecord& r = slot.record;
      if (duvWalkIsFolder(r)) {
        duvWalkTake(level.folders[level.folderCount], r, name);
        level.ids[level.folderCount] = slot.identity;
        ++level.folderCount;
        continue;
      }
      duvWalkTake(record, r, name);
      if (isStream(job.fd, name) && !info.streams) continue;
      fileValues = slot.prepared ? &slot.values : nullptr;
      fileMet(level, name);
      fileValues = nullptr;
    }
  }

  void onEntry(const char* name, int hint) {
    Level& level = *levels[depth - 1];
    std::string& path = scanner.m_path;
    path.resize(level.pathLength);
    path += name;
    (void)hint;  // statx is asked in any case: the record needs it
    if (level.folderCount == level.folders.size()) {
      level.folders.emplace_back();
      level.ids.emplace_back();
    }
    plat::FindRecord& r = hint == 0 ? record : level.folders[level.folderCount];
    if (plat::findRecordAt(level.dir.fd(), name, &identity, path.c_str(), r, needs)) return;  // vanished meanwhile
    if (duvWalkIsFolder(r)) {
      if (&r != &level.folders[level.folderCount]) level.folders[level.folderCount] = r;
      level.ids[level.folderCount] = identity;
      ++level.folderCount;
      return;
    }
    if (&r != &record) record = r;
    if (isStream(level.dir.fd(), name) && !info.streams) return;
    fileMet(level, name);
  }

  //! A file of the folder `level` lists: `record` holds it, the path buffer its path.
  void fileMet(Level& level, const char* name) {
    std::string& path = scanner.m_path;
    // The name shown and the skip request are looked at every 32nd file (the first one too):
    // the global store's lock per file cost more than the file's statx.
    if (publishCountdown-- == 0) {
      publishCountdown = kDuvWalkPublishEvery - 1;
      duvWalkText(record.name.data(), record.name.size(), text);
      AXO_Globals::set(fileNameKey, AXO_String_New(text));
      if (AXO_Globals::exists(skipKey)) {
        AXO_Object removed;
        AXO_Globals::require().remove(removed, skipKey);
        throw XPK_Exception(kDuvWalkSource, __LINE__, "ScanSkipError", "", "");
      }
    }
    if (info.kelvo && std::strcmp(name, ".kelvo") == 0) return;  // read with its folder's queue
    files->write(record, level.number, path, fileValues);
    if (info.streams && (record.xattrs & plat::kFindXattrStreams) && (record.mode & 0170000) == 0100000) {
      streamOf = level.number;
      plat::listDosStreams(path.c_str(), &Walk::eachStream, this);
    }
  }

  //! A Samba stream of the file just written: a record of its own named "F:S", as the stream
  //! siblings are.
  void onStream(const std::string& stream, uint64_t size) {
    streamRecord = record;
    streamRecord.name += ':';
    streamRecord.name += stream;
    streamRecord.size = size;
    streamRecord.allocatedBytes = -1;
    streamPath = scanner.m_path;
    streamPath += ':';
    streamPath += stream;
    files->write(streamRecord, streamOf, streamPath);
  }

  static void eachStream(void* context, const std::string& stream, uint64_t size) {
    static_cast<Walk*>(context)->onStream(stream, size);
  }

  //! "F:S" beside an existing file F is F's stream S (as the file layer stores streams); it is
  //! recorded under its own name "F:S" only with the streams option.
  bool isStream(int dirFd, const char* name) {
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr || colon == name) return false;
    base.assign(name, static_cast<size_t>(colon - name));
    return plat::isFileAt(dirFd, base.c_str());
  }

  static void each(void* context, const char* name, int hint) { static_cast<Walk*>(context)->onEntry(name, hint); }

  //! An SMB folder's listing (readdirplus2: each entry comes with its facts, no call per entry):
  //! files are written at once, subfolders kept in listing order, as for a local folder.
  plat::SysError listSmb(Level& level) {
    std::string& path = scanner.m_path;
    path.resize(level.pathLength);
    smbKelvoListed = false;
    if (plat::SysError e = smb->list(path, smbEntries)) return e;
    // Streams: asked for the folder's files at once, written after each file's row.
    smbStreamNames.clear();
    if (info.streams) {
      for (const plat::SmbStat& entry : smbEntries)
        if (!entry.isDirectory && !entry.name.empty()) smbStreamNames.push_back(entry.name);
      if (smb->streams(path, smbStreamNames, smbStreams)) smbStreams.assign(smbStreamNames.size(), {});
    }
    size_t fileIndex = 0;
    for (const plat::SmbStat& entry : smbEntries) {
      // No SMB name holds a separator: one that does would name another folder of the share.
      if (entry.name.empty() || entry.name.find_first_of("/\\", 0) != std::string::npos ||
          entry.name.find('\0') != std::string::npos)
        continue;
      path.resize(level.pathLength);
      path += entry.name;
      if (entry.isDirectory) {
        if (level.folderCount == level.folders.size()) {
          level.folders.emplace_back();
          level.ids.emplace_back();
        }
        plat::findRecordFromSmb(entry, level.folders[level.folderCount]);
        level.ids[level.folderCount] = plat::FindIdentity{0, entry.inode, false};
        ++level.folderCount;
        continue;
      }
      plat::findRecordFromSmb(entry, record);
      if (entry.name == ".kelvo") smbKelvoListed = true;
      fileMet(level, entry.name.c_str());
      if (info.streams && !(info.kelvo && entry.name == ".kelvo")) {
        // The names asked for are the non-empty file names in listing order; so are these.
        while (fileIndex < smbStreamNames.size() && smbStreamNames[fileIndex] != entry.name) ++fileIndex;
        if (fileIndex < smbStreams.size()) {
          streamOf = level.number;
          for (const plat::SmbStream& stream : smbStreams[fileIndex]) onStream(stream.name, stream.size);
          ++fileIndex;
        }
      }
    }
    return plat::SysError{};
  }

  bool inDict(const AXO_Object& dict, const std::string& key) {
    if (dict.isEmpty()) return false;
    bool has = false;
    AXO_Dict_HasKey(dict, AXO_String_New(key), has);
    return has;
  }

  //! Reads a folder's DACL into `out` ("" without one); failures become Error rows.
  void readDacl(const std::string& path, std::string& out, bool& have, AXO_Object& entries,
                const plat::FindRecord& folder, const plat::FindIdentity& id) {
    // A local folder with no extended attribute but DOSATTRIB and streams has no stored
    // descriptor and no ACL: its DACL follows from its mode, owner and group alone, so it is read
    // once per such combination and volume (four path calls and the entries' script values a
    // folder before; duv_scan_bench compares the default options with nodacls).
    // (A folder link's record is the link's own, not its target's.)
    const bool derived = !info.isSmb && info.netAppPipe == nullptr && (folder.xattrs & plat::kFindXattrOther) == 0 &&
                         folder.mode != 0 && !duvWalkIsLink(folder);
    DaclKey key{id.device, folder.mode, folder.uid, folder.gid};
    if (derived) {
      auto hit = derivedDacls.find(key);
      if (hit != derivedDacls.end()) {
        have = hit->second.have;
        out = hit->second.text;
        entries = hit->second.entries;
        return;
      }
    }
    readDaclOf(path, out, have, entries);
    if (derived && !errorWritten) derivedDacls.emplace(key, Dacl{have, out, entries});
  }

  void readDaclOf(const std::string& path, std::string& out, bool& have, AXO_Object& entries) {
    have = false;
    errorWritten = false;
    out.clear();
    std::string withoutSlash = path.substr(0, path.size() - 1);
    if (info.netAppPipe != nullptr && DUV_StorageScan_NTFS::pathCharacters(withoutSlash) >= kDuvWalkFilerPathLimit) {
      info.writeError("UnableToReadNetAppPathACL", withoutSlash, "NetApp APIs Do Not Support Paths > 260");
      errorWritten = true;
      return;
    }
    AXO_Object result;
    try {
      DUV_StorageScan_NTFS::readPathSecurity(result, AXO_String_New(withoutSlash), wanted, info.netAppPipe.get(),
                                             info.server);
    } catch (const XPK_Exception& e) {
      info.writeError("PathDACL", withoutSlash, e.describe().substr(0, kDuvWalkDecodeMax));
      errorWritten = true;
      return;
    }
    AXO_Dict_Find(result, AXO_String_New("dacl"), entries);
    if (entries.isEmpty()) return;
    have = true;
    AXO_Object_ToString(entries, out);
  }

  void setPathName(const Level& level) {
    const std::string& path = scanner.m_path;
    const size_t from = topLength - 1;
    const size_t to = level.pathLength > from + 1 ? level.pathLength - 1 : from;
    duvWalkText(path.data() + from, to - from, text);
    AXO_Globals::set("scan_path_name", AXO_String_New(text));
  }

  void run(DUV_StorageScan_NTFS::Path& paths) {
    std::string& path = scanner.m_path;
    path.assign(info.root);
    topLength = path.size();
    Level& root = push();
    root.number = 1;
    root.pathLength = path.size();
    plat::SysError rootError;
    if (info.isSmb) {
      plat::SysError error;
      smb = plat::SmbContext::forThread(error);
      if (smb == nullptr) XPK_ThrowWin32Error(error.code, error.api);
      plat::SmbStat rootStat;
      if (!smb->stat(path, rootStat) && rootStat.inode != 0) entered.insert({0, rootStat.inode});
    } else if ((rootError = root.dir.open(path))) {
      --depth;
    } else {
      if (!plat::findRecordAt(root.dir.fd(), ".", &identity, path.c_str(), record))
        entered.insert({identity.device, identity.inode});
      if (const int readers = duvWalkReaders(); readers >= 0) {
        ahead = std::make_unique<DUV_WalkReadAhead>(path, readers, needs);
        lookAhead(root, 0, "");
      }
    }
    if (info.dacls && !info.isVirtual) {
      // The root's own security is read unguarded, also when the root cannot be listed: a failure
      // here (a root that is gone, an entry of an unexpected kind) ends the scan.
      AXO_Object result, entries;
      DUV_StorageScan_NTFS::readPathSecurity(result, AXO_String_New(DUV_StorageScan_NTFS::securityPath(path)), wanted,
                                             info.netAppPipe.get(), info.server);
      AXO_Dict_Find(result, AXO_String_New("dacl"), entries);
      if (!entries.isEmpty()) paths.writeDacl(1, entries);
    }
    if (rootError) info.writeError("PathList", path, duvWalkSysText(rootError));
    if (info.isVirtual) {
      --depth;  // the virtual root is no folder: its names are the top folders
      walkVirtual(paths);
      return;
    }
    walkLevels(paths);
  }

  //! The shares of a virtual drive ("vdrives"), one after another: each is a top folder of its
  //! own, numbered in turn from 2 with the parent 1, named and recorded as "//server/NAME".
  void walkVirtual(DUV_StorageScan_NTFS::Path& paths) {
    std::string& path = scanner.m_path;
    const size_t serverEnd = info.root.find('/', 2);
    const std::string server = info.root.substr(2, serverEnd - 2);
    if (info.virtualEntry.isEmpty()) return;
    AXO_Iterator names(info.virtualEntry, false);
    while (names.position() < names.end()) {
      names.next();
      if (!names.item().is(kAxoStringType)) continue;
      const std::string top = "//" + server + "/" + names.item().cString();
      path = top;
      plat::SmbStat facts;
      if (smb->stat(path, facts)) {
        record = plat::FindRecord();
        record.attributes = 0x10;
      } else {
        plat::findRecordFromSmb(facts, record);
      }
      record.name = top;
      const int32_t number = ++counterMax;
      paths.write(record, number, 1, top);
      Level& level = push();
      level.number = number;
      path += '/';
      level.pathLength = path.size();
      topLength = path.size();
      walkLevels(paths);
    }
  }

  //! The main loop, from the folder on top of the level stack until the stack is empty.
  void walkLevels(DUV_StorageScan_NTFS::Path& paths) {
    std::string& path = scanner.m_path;
    bool listing0 = depth > 0;
    while (depth > 0) {
      if (!XPK_IsRunning()) throw XPK_Exception(kDuvWalkSource, __LINE__, "SystemExit", "", "");
      Level& level = *levels[depth - 1];
      if (listing0) {
        listing0 = false;
        setPathName(level);
        path.resize(level.pathLength);
        const plat::SysError e = info.isSmb ? listSmb(level) : listLocal(level);
        if (e && !(info.isSmb && level.number != 1 && duvWalkGone(e)))
          info.writeError("PathList", path.substr(0, level.pathLength), duvWalkSysText(e));
        files->flushProgress();
        // Over SMB only a folder whose listing held one: a failed open there costs a round trip.
        if (info.kelvo && (!info.isSmb || smbKelvoListed)) {
          path.resize(level.pathLength);
          path += ".kelvo";
          files->queueKelvo(level.number, path);
          files->processKelvoQueue();
        }
      }
      if (level.nextFolder >= level.folderCount) {
        level.dir.close();
        --depth;
        continue;
      }
      const size_t index = level.nextFolder++;
      plat::FindRecord& sub = level.folders[index];
      const plat::FindIdentity& id = level.ids[index];
      ++counterMax;
      const int32_t number = counterMax;
      path.resize(level.pathLength);
      path += sub.name;
      path += '/';
      paths.write(sub, number, level.number, path);
      if (!enters(sub, id, path)) continue;
      if (depth >= kDuvWalkMaxLevels) {
        info.writeError("PathDepth", path, "The folder lies more than 256 levels below the scan root");
        continue;
      }
      std::string dacl;
      if (info.dacls) {
        bool have = false;
        AXO_Object entries;
        readDacl(path, dacl, have, entries, sub, id);
        if (have && (depth == 1 || dacl != level.dacl)) paths.writeDacl(number, entries);
      }
      Level& next = push();
      if (ahead) lookAhead(next, level.aheadId, sub.name);
      // A folder read ahead comes open: the walk takes a handle of its own once it has its
      // entries, if it has subfolders (the threads read by the job's until the lister reuses it).
      const bool opened = next.ahead != nullptr && !next.ahead->error && next.ahead->whole;
      // An SMB folder is listed when its turn comes; a failure there is reported the same way.
      if (plat::SysError e = info.isSmb || opened ? plat::SysError{}
                                                  : next.dir.openAt(level.dir, sub.name.c_str(), duvWalkIsLink(sub))) {
        // A folder removed since the listing is simply gone; any other refusal is reported.
        if (!duvWalkGone(e)) info.writeError("PathList", path, duvWalkSysText(e));
        --depth;
        continue;
      }
      entered.insert({id.device, id.inode});
      next.number = number;
      next.pathLength = path.size();
      next.dacl.swap(dacl);
      listing0 = true;
    }
  }

  //! The read-ahead of the folder just pushed, if the lister has it.
  void lookAhead(Level& level, uint64_t parent, const std::string& name) {
    level.ahead = ahead->find(parent, name, depth);
    level.aheadId = level.ahead != nullptr ? level.ahead->id : DUV_WalkReadAhead::kNone;
  }

  bool enters(const plat::FindRecord& sub, const plat::FindIdentity& id, const std::string& path) {
    if (inDict(info.duplicateMounts, path)) return false;
    const bool reparse = id.mountRoot || (sub.attributes & kDuvWalkAttrReparse) != 0;
    const bool mounted = inDict(info.mountPoints, path);
    if (reparse && !info.singlefsi) return false;
    // "junctions" lets folder links be followed; a mount that is no volume (proc, sysfs, tmpfs,
    // ...) is never in mountPoints and is not entered for it.
    if (reparse && !mounted && (!info.junctions || (id.mountRoot && !duvWalkIsLink(sub)))) return false;
    if (!reparse && mounted) return false;
    if (depth == 1) {
      if (info.dontscan && sub.name == info.dontscanName) return false;
      if (!info.snapshot && sub.name == "~snapshot") return false;
    }
    // A folder met again (a mount followed onto itself, a link a server follows) is not walked
    // twice. A server that gives no file ids cannot be checked here; the depth limit holds.
    if (info.isSmb && id.inode == 0) return true;
    return entered.find({id.device, id.inode}) == entered.end();
  }

  int32_t counterMax = 1;
  size_t topLength = 0;  //!< length of the top folder's path (ends with "/"): "scan_path_name" is below it
};

std::string DUV_StorageScan_NTFS::securityPath(const std::string& folderPath) {
  if (folderPath.size() > 1 && folderPath.back() == '/') return folderPath.substr(0, folderPath.size() - 1);
  return folderPath;
}

DUV_StorageScan_NTFS::DUV_StorageScan_NTFS() {
  DUV_ScanStarted();  // the agent's "active_scans", shared with the NetWare scanner
  m_path.reserve(4096);
}

DUV_StorageScan_NTFS::~DUV_StorageScan_NTFS() { DUV_ScanEnded(); }

void DUV_StorageScan_NTFS::walk(SMF_Writer& writer, DUV_StorageScan_NTFS_Info& info) {
  info.writeSystemRecords(writer);
  AXO_Globals::set("scan_disk_name", AXO_String_New(info.root));
  Entity entity(info, writer);
  entity.createTables();
  Path paths(info, writer, &entity);
  paths.createTables();
  File files(info, writer, &entity);
  files.createTables();
  Walk w(*this, info);
  w.files = &files;
  w.run(paths);
  files.flushProgress();
  // The last folders' databases wait out their delay here; a stop ends the wait.
  while (info.kelvo) {
    files.processKelvoQueue();
    if (!files.kelvoPending()) break;
    if (!XPK_IsRunning()) throw XPK_Exception(kDuvWalkSource, __LINE__, "SystemExit", "", "");
    duvWalkPause(kDuvWalkKelvoRoundMs);
    if (!XPK_IsRunning()) throw XPK_Exception(kDuvWalkSource, __LINE__, "SystemExit", "", "");
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int t[6];
  plat::localTimeTupleFromSeconds(now, t);
  char stop[64];
  std::snprintf(stop, sizeof stop, "%04i/%02i/%02i %02i:%02i:%02i", t[0], t[1], t[2], t[3], t[4], t[5]);
  info.writeImage("TStop", stop);
  info.writeImage("TElapsed", std::to_string(now - info.startTime));
}

void DUV_StorageScan_NTFS::scan(std::string& buffer, const std::string& target, const AXO_Object& options) {
  DUV_StorageScan_NTFS_Info info;
  info.prepare(buffer, options, target);
  SMF_Writer writer(SMF_GenerationKind::genA);  // a scan file is Gen A in every edition
  const std::string partial = DUV_StorageScanType::partialName(buffer);
  DUV_PartialFileGuard guard(partial, buffer);
  writer.open(partial);
  std::unique_ptr<XPK_Exception> failure;
  try {
    walk(writer, info);
  } catch (const XPK_Exception& e) {
    failure = std::make_unique<XPK_Exception>(e);
  }
  if (failure) {
    // The failure is kept in the file itself, next to what was written before it.
    try {
      const XPK_Exception& e = *failure;
      info.writeImage("xFile", e.getFile());
      info.writeImage("xLine", std::to_string(e.getLine()));
      info.writeImage("xType", e.getType());
      info.writeImage("xDecode", e.describe().substr(0, kDuvWalkDecodeMax));
      info.writeImage("xResource", target);
      std::string text;
      AXO_Object_ToString(options.isEmpty() ? AXO_Object(AXO_None()) : options, text);
      info.writeImage("xOptions", text);
      duvWalkText(m_path.data(), m_path.size(), text);
      info.writeImage("xCWD", text);
      char key[32];
      int frame = 0;
      for (int i = e.firstBackframe(); e.hasBackframe(i); i = e.nextBackframe(i), ++frame) {
        std::snprintf(key, sizeof key, "xFrame %02i", frame);
        info.writeImage(key, e.getBackframe(i));
      }
      for (int i = e.firstString(); e.hasString(i); i = e.nextString(i)) {
        const char* name = nullptr;
        const char* value = nullptr;
        e.getString(i, &name, &value);
        info.writeImage(std::string("xString ") + (name ? name : ""), value ? value : "");
      }
    } catch (const XPK_Exception&) {
      // No Image table (the failure came before the system records): the file closes without rows.
    }
  }
  DUV_EndScanFile(writer, guard, partial, buffer, failure.get());
}
