// xpl/xpk/xpk_memory.cpp — memory pools, per-thread caches and the global allocation operators.
#include "xpl/xpk/xpk_memory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "xpl/platform/plat_fault.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr size_t kClassSizes[kXpkPoolClasses] = {8, 16, 24, 32, 64, 128, 256, 512, 1024, 2048};
constexpr size_t kHeader = sizeof(void*);
constexpr size_t kAlign = 16;
// Heap blocks: the header sits in the second word of a 16-byte prefix, so the block stays aligned.
constexpr size_t kHeapPrefix = 16;
// Heap blocks of XPK_Memory_NewAlign8: the header word alone in front. Such a block lies 8 bytes
// past a 16-byte boundary, every other block on one, so the address tells the prefix.
constexpr size_t kHeapPrefix8 = 8;

struct Chunk {
  Chunk* next;
  void* freeHead;      // first free cell (its payload address) of this chunk
  int32_t handedOut;   // cells taken out of the chunk
  int32_t classIndex;
  uint32_t cellSize;
  uint32_t stride;     // header word plus cell, rounded up so every payload stays 16-aligned
  uint32_t cellCount;
  uint32_t carved;     // cells [0, carved) have their header; the rest were never handed out
  uint8_t untouched;   // cleared whenever a cell is taken
};

// The first header word lies 8 bytes before a 16-byte boundary.
constexpr size_t kCellsOffset = ((sizeof(Chunk) + kHeader + kAlign - 1) / kAlign) * kAlign - kHeader;

struct Pool {
  std::mutex lock;
  Chunk* head = nullptr;
  uint32_t cellSize = 0;
  uint32_t stride = 0;
  uint32_t cellCount = 0;
  int classIndex = 0;
};

// Created once and never destroyed: frees may still arrive from static destructors at exit.
alignas(Pool) unsigned char g_poolStorage[kXpkPoolClasses][sizeof(Pool)];
Pool* g_pools[kXpkPoolClasses] = {};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_released{false};
std::atomic<bool> g_operatorsPooled{false};

// Classes 0..3 step by 8 bytes, 4..9 by powers of two (33..64 -> 4, ..., 1025..2048 -> 9); no loop
// on the allocation path. `size` is at most 2048.
inline int classForPooled(size_t size) {
  if (size <= 32) return size <= 8 ? 0 : static_cast<int>((size + 7) / 8) - 1;
  return 62 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
}

inline void*& nextOf(void* cell) { return *static_cast<void**>(cell); }
// The header word holds the chunk's address with the class index in its low four bits (chunks
// are 16-aligned), so a free needs nothing but the word next to the block.
inline uintptr_t& headerOf(void* cell) { return *reinterpret_cast<uintptr_t*>(static_cast<char*>(cell) - kHeader); }
inline Chunk* chunkOf(void* cell) { return reinterpret_cast<Chunk*>(headerOf(cell) & ~uintptr_t{15}); }
inline int classOf(void* cell) { return static_cast<int>(headerOf(cell) & 15); }

[[noreturn]] void raiseMemory(const char* source, int line) { throw XPK_MemoryException(source, line); }

Chunk* grow(Pool& p) {
  const size_t bytes = kCellsOffset + static_cast<size_t>(p.cellCount) * p.stride;
  void* raw = std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign);
  if (raw == nullptr) raiseMemory("xpk_memory", __LINE__);
  auto* c = static_cast<Chunk*>(raw);
  c->next = nullptr;
  c->handedOut = 0;
  c->classIndex = p.classIndex;
  c->cellSize = p.cellSize;
  c->stride = p.stride;
  c->cellCount = p.cellCount;
  c->untouched = 1;
  // Cells are carved in address order as they are first taken, so a new chunk's pages are
  // only touched when its cells are used.
  c->carved = 0;
  c->freeHead = nullptr;
  Chunk** at = &p.head;
  while (*at != nullptr) at = &(*at)->next;
  *at = c;
  return c;
}

uint32_t nextBatch(uint32_t& refill) {
  if (refill == 0) {
    refill = 128;
    return kXpkRefillFirst;
  }
  uint32_t n = refill;
  if (refill <= 4095) refill *= 4;
  return n;
}

// Refills t's list of class c and takes its first cell (under the pool lock).
void* refill(Pool& p, XPK_ThreadGlobal* t, int c) {
  plat::AllocatorScope inside;
  std::lock_guard<std::mutex> guard(p.lock);
  uint32_t n = nextBatch(t->poolRefill[c]);
  t->poolCachedBytes += static_cast<int64_t>(n) * p.cellSize;
  void* list = nullptr;
  void** tail = &list;
  Chunk* chunk = p.head;
  uint32_t taken = 0;
  while (taken < n) {
    if (chunk == nullptr) chunk = grow(p);
    while (taken < n && (chunk->freeHead != nullptr || chunk->carved < chunk->cellCount)) {
      void* cell = chunk->freeHead;
      if (cell != nullptr) {
        chunk->freeHead = nextOf(cell);
      } else {
        cell = reinterpret_cast<char*>(chunk) + kCellsOffset + kHeader + static_cast<size_t>(chunk->carved) * chunk->stride;
        headerOf(cell) = reinterpret_cast<uintptr_t>(chunk) | static_cast<uintptr_t>(chunk->classIndex);
        ++chunk->carved;
      }
      ++chunk->handedOut;
      chunk->untouched = 0;
      *tail = cell;
      tail = &nextOf(cell);
      ++taken;
    }
    if (taken < n) chunk = chunk->next;
  }
  *tail = nullptr;
  void* cell = list;
  t->poolHead[c] = nextOf(cell);
  t->poolCachedBytes -= p.cellSize;
  return cell;
}

// Puts one cell back on its chunk (caller holds the pool lock).
inline void returnToChunk(void* cell) {
  Chunk* chunk = chunkOf(cell);
  --chunk->handedOut;
  nextOf(cell) = chunk->freeHead;
  chunk->freeHead = cell;
}

void freeEmptyChunks(Pool& p) {
  if (p.head == nullptr) return;
  Chunk** at = &p.head->next;
  while (*at != nullptr) {
    Chunk* c = *at;
    if (c->handedOut == 0) {
      *at = c->next;
      std::free(c);
    } else {
      at = &c->next;
    }
  }
}

void releaseList(Pool& p, XPK_ThreadGlobal* t, int c) {
  plat::AllocatorScope inside;
  std::lock_guard<std::mutex> guard(p.lock);
  void* cell = t->poolHead[c];
  while (cell != nullptr) {
    void* next = nextOf(cell);
    t->poolCachedBytes -= p.cellSize;
    returnToChunk(cell);
    cell = next;
  }
  t->poolHead[c] = nullptr;
  freeEmptyChunks(p);
}

void returnCaches(XPK_ThreadGlobal* t) {
  if (t == nullptr || !g_ready.load(std::memory_order_acquire)) return;
  for (int c = 0; c < kXpkPoolClasses; ++c) {
    if (t->poolHead[c] != nullptr) releaseList(*g_pools[c], t, c);
    t->poolRefill[c] = 0;
  }
}

inline void* poolAllocate(int c, XPK_ThreadGlobal* t) {
  void* cell = t->poolHead[c];
  if (cell != nullptr) {
    t->poolHead[c] = nextOf(cell);
    t->poolCachedBytes -= static_cast<int64_t>(kClassSizes[c]);
    return cell;
  }
  return refill(*g_pools[c], t, c);
}

inline void poolFree(void* cell) {
  const int c = classOf(cell);
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  if (t == nullptr) {
    // No cache to join: straight back to the chunk.
    Pool& p = *g_pools[c];
    plat::AllocatorScope inside;
    std::lock_guard<std::mutex> guard(p.lock);
    returnToChunk(cell);
    return;
  }
  nextOf(cell) = t->poolHead[c];
  t->poolHead[c] = cell;
  t->poolCachedBytes += static_cast<int64_t>(kClassSizes[c]);
  // A thread that only frees (a consumer of another thread's blocks) would hoard without limit.
  if (t->poolCachedBytes > kXpkThreadCacheLimit) returnCaches(t);
}

std::atomic<void (*)()> g_allocatorFaultHook{nullptr};

void* heapAllocate(size_t size, size_t prefix = kHeapPrefix) {
  if (size > SIZE_MAX - prefix) return nullptr;
  plat::AllocatorScope inside;
  if (auto hook = g_allocatorFaultHook.load(std::memory_order_relaxed)) hook();
  auto* raw = static_cast<char*>(std::malloc(size + prefix));
  if (raw == nullptr) return nullptr;
  *reinterpret_cast<void**>(raw + prefix - kHeader) = nullptr;
  return raw + prefix;
}

// The prefix in front of a heap block (see kHeapPrefix8).
inline size_t heapPrefixOf(const void* block) {
  return (reinterpret_cast<uintptr_t>(block) & (kAlign - 1)) != 0 ? kHeapPrefix8 : kHeapPrefix;
}

inline void deleteBlock(void* block) {
  if (block == nullptr || g_released.load(std::memory_order_relaxed)) return;
  void* header = *reinterpret_cast<void**>(static_cast<char*>(block) - kHeader);
  if (header == nullptr) {
    plat::AllocatorScope inside;
    std::free(static_cast<char*>(block) - heapPrefixOf(block));
    return;
  }
  poolFree(block);
}

inline bool pooledThread(XPK_ThreadGlobal* t) { return t != nullptr && !t->isMainThread(); }

void* fixedAlloc(int c) {
  void* out = nullptr;
  XPK_Memory_Alloc(&out, 1, kClassSizes[c]);
  return out;
}

}  // namespace

void XPK_Testing_SetAllocatorFaultHook(void (*hook)()) { g_allocatorFaultHook.store(hook); }

size_t XPK_Memory_ClassSize(int index) { return kClassSizes[index]; }

int XPK_Memory_ClassFor(size_t size) { return size > kXpkPoolLargest ? -1 : classForPooled(size); }

uint32_t XPK_Memory_CellsPerChunk(int index) {
  return static_cast<uint32_t>(kXpkChunkCellBytes / (kClassSizes[index] + 4));
}

void XPK_Memory_CreatePools() {
  if (g_ready.load()) return;
  for (int c = 0; c < kXpkPoolClasses; ++c) {
    if (g_pools[c] == nullptr) {
      Pool* p = new (g_poolStorage[c]) Pool;
      p->cellSize = static_cast<uint32_t>(kClassSizes[c]);
      p->stride = static_cast<uint32_t>(((kClassSizes[c] + kHeader + kAlign - 1) / kAlign) * kAlign);
      p->cellCount = XPK_Memory_CellsPerChunk(c);
      p->classIndex = c;
      g_pools[c] = p;
    }
  }
  g_released.store(false);
#ifndef QV_SANITIZE
  g_operatorsPooled.store(XPK_IsServer());
#endif
  g_ready.store(true, std::memory_order_release);
}

void XPK_Memory_DestroyPools() {
  if (!g_ready.load()) return;
  g_operatorsPooled.store(false);
  g_released.store(true);
  g_ready.store(false);
  for (Pool* p : g_pools) {
    if (p == nullptr) continue;
    std::lock_guard<std::mutex> guard(p->lock);
    // A chunk with cells still handed out stays: a static destroyed later, or a thread not yet
    // ended, may still read an object in it (chunks are large enough to be unmapped when freed).
    // The process is ending and frees are ignored from here, so it goes with the process.
    Chunk** at = &p->head;
    while (*at != nullptr) {
      Chunk* c = *at;
      if (c->handedOut == 0) {
        *at = c->next;
        std::free(c);
      } else {
        at = &c->next;
      }
    }
  }
}

bool XPK_Memory_PoolsReady() { return g_ready.load(std::memory_order_acquire); }

void XPK_Memory_ReleaseThreadCache(bool force) {
  XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
  if (t == nullptr) return;
  if (XPK_IsLaterRevision()) {
    if (force || t->poolCachedBytes >= kXpkLaterReleaseThreshold) returnCaches(t);
    t->runReleaseCallbacks();
    return;
  }
  returnCaches(t);
  t->runReleaseCallbacks();
}

void XPK_Memory_ReturnCaches(XPK_ThreadGlobal* record) { returnCaches(record); }

void* XPK_Memory_New(size_t size) {
  if (size <= kXpkPoolLargest && g_ready.load(std::memory_order_acquire)) {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    if (pooledThread(t)) return poolAllocate(classForPooled(size), t);
  }
  void* block = heapAllocate(size);
  if (block == nullptr) raiseMemory("epa_lifecyclecontrol", __LINE__);
  return block;
}

void* XPK_Memory_NewAlign8(size_t size) {
  if (size <= kXpkPoolLargest && g_ready.load(std::memory_order_acquire)) {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    if (pooledThread(t)) return poolAllocate(classForPooled(size), t);
  }
  void* block = heapAllocate(size, kHeapPrefix8);
  if (block == nullptr) raiseMemory("epa_lifecyclecontrol", __LINE__);
  return block;
}

void XPK_Memory_Delete(void* block) { deleteBlock(block); }

void* XPK_Memory_Resize(void* block, size_t size) {
  if (block == nullptr || size == 0 || size > SIZE_MAX - kHeapPrefix || g_released.load(std::memory_order_relaxed))
    return nullptr;
  if (*reinterpret_cast<void**>(static_cast<char*>(block) - kHeader) != nullptr) return nullptr;  // pooled
  if (size <= kXpkPoolLargest && g_ready.load(std::memory_order_acquire) && pooledThread(XPK_ThreadGlobal::current()))
    return nullptr;
  plat::AllocatorScope inside;
  if (auto hook = g_allocatorFaultHook.load(std::memory_order_relaxed)) hook();
  // The zero header word sits in the prefix, which realloc keeps; so does the prefix's size,
  // since realloc answers 16-byte aligned blocks as malloc does.
  const size_t prefix = heapPrefixOf(block);
  if (size > SIZE_MAX - prefix) return nullptr;
  auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - prefix, size + prefix));
  return raw != nullptr ? raw + prefix : nullptr;
}

void* XPK_Memory_HeapAlloc(size_t size) {
  void* block = heapAllocate(size);
  if (block == nullptr) raiseMemory("xpk_memory", __LINE__);
  return block;
}

void XPK_Memory_Alloc(void** out, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) raiseMemory("xpk_memory", __LINE__);
  const size_t bytes = count * size;
  if (bytes <= kXpkPoolLargest && g_ready.load(std::memory_order_acquire)) {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    if (t != nullptr) {
      *out = poolAllocate(classForPooled(bytes), t);
      return;
    }
  }
  *out = XPK_Memory_HeapAlloc(bytes);
}

void XPK_Memory_Free(void* block) { deleteBlock(block); }

void* XPK_Memory_Alloc8() { return fixedAlloc(0); }
void* XPK_Memory_Alloc16() { return fixedAlloc(1); }
void* XPK_Memory_Alloc24() { return fixedAlloc(2); }
void* XPK_Memory_Alloc32() { return fixedAlloc(3); }
void* XPK_Memory_Alloc64() { return fixedAlloc(4); }
void* XPK_Memory_Alloc128() { return fixedAlloc(5); }
void* XPK_Memory_Alloc256() { return fixedAlloc(6); }
void* XPK_Memory_Alloc512() { return fixedAlloc(7); }
void* XPK_Memory_Alloc1024() { return fixedAlloc(8); }
void* XPK_Memory_Alloc2048() { return fixedAlloc(9); }
void XPK_Memory_Free8(void* block) { deleteBlock(block); }
void XPK_Memory_Free16(void* block) { deleteBlock(block); }
void XPK_Memory_Free24(void* block) { deleteBlock(block); }
void XPK_Memory_Free32(void* block) { deleteBlock(block); }
void XPK_Memory_Free64(void* block) { deleteBlock(block); }
void XPK_Memory_Free128(void* block) { deleteBlock(block); }
void XPK_Memory_Free256(void* block) { deleteBlock(block); }
void XPK_Memory_Free512(void* block) { deleteBlock(block); }
void XPK_Memory_Free1024(void* block) { deleteBlock(block); }
void XPK_Memory_Free2048(void* block) { deleteBlock(block); }

int XPK_Memory_BlockClass(const void* block) {
  if (block == nullptr) return -1;
  const uintptr_t h = *reinterpret_cast<const uintptr_t*>(static_cast<const char*>(block) - kHeader);
  return h == 0 ? -1 : static_cast<int>(h & 15);
}

uint32_t XPK_Memory_ListLength(const XPK_ThreadGlobal* record, int index) {
  uint32_t n = 0;
  for (void* cell = record->poolHead[index]; cell != nullptr; cell = nextOf(cell)) ++n;
  return n;
}

bool XPK_Memory_OperatorsPooled() { return g_operatorsPooled.load(std::memory_order_relaxed); }

XPK_MemoryPoolStats XPK_Memory_PoolStats(int index) {
  XPK_MemoryPoolStats s;
  Pool* p = g_pools[index];
  if (p == nullptr) return s;
  std::lock_guard<std::mutex> guard(p->lock);
  for (Chunk* c = p->head; c != nullptr; c = c->next) {
    ++s.chunks;
    s.handedOut += c->handedOut;
    for (void* cell = c->freeHead; cell != nullptr; cell = nextOf(cell)) ++s.freeInChunks;
    s.freeInChunks += c->cellCount - c->carved;
  }
  return s;
}

// ---- Global allocation operators -----------------------------------------------------------------
// The sanitizer build keeps its own operators so that it can see every heap block.
namespace {
// Counts the calling thread's global allocations, so benchmarks can prove a loop allocates nothing.
thread_local uint64_t t_newCalls = 0;
}  // namespace

uint64_t XPK_Memory_ThreadNewCount() { return t_newCalls; }

#ifndef QV_SANITIZE
namespace {
inline void* operatorNew(size_t size) {
  ++t_newCalls;
  if (g_operatorsPooled.load(std::memory_order_relaxed)) {
    // The pooled path in line: no call and no second look at the size for the common case.
    if (size <= kXpkPoolLargest && g_ready.load(std::memory_order_acquire)) {
      XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
      if (pooledThread(t)) return poolAllocate(classForPooled(size), t);
    }
  }
  void* block = heapAllocate(size);
  if (block == nullptr) raiseMemory("epa_lifecyclecontrol", __LINE__);
  return block;
}
inline void* operatorNewNothrow(size_t size) noexcept {
  try {
    return operatorNew(size);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

void* operator new(size_t size) { return operatorNew(size); }
void* operator new[](size_t size) { return operatorNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return operatorNewNothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operatorNewNothrow(size); }
void operator delete(void* block) noexcept { deleteBlock(block); }
void operator delete[](void* block) noexcept { deleteBlock(block); }
void operator delete(void* block, size_t) noexcept { deleteBlock(block); }
void operator delete[](void* block, size_t) noexcept { deleteBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { deleteBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { deleteBlock(block); }
#endif
