// tests/xpl/xpk/xpk_memory_test.cpp — pools, thread caches and the allocation operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Runs `fn` on a new thread that has a record of its own, as every thread of the system has.
void onWorker(const std::function<void()>& fn) {
  std::thread t([&] {
    auto record = std::make_unique<XPK_ThreadGlobal>(false, nullptr);
    // Start from empty caches: the thread's own start-up may have used the pools.
    XPK_Memory_ReleaseThreadCache(true);
    fn();
    XPK_Memory_ReleaseThreadCache(true);
  });
  t.join();
}

bool aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

TEST(MemoryClasses, SmallestFittingClass) {
  struct Case {
    size_t size;
    int cls;
  } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {24, 2}, {25, 3}, {32, 3}, {33, 4},
               {64, 4}, {65, 5}, {129, 6}, {257, 7}, {513, 8}, {1025, 9}, {2048, 9}, {2049, -1}};
  for (const auto& c : cases) EXPECT_EQ(XPK_Memory_ClassFor(c.size), c.cls) << c.size;
  // Every size against the definition: the smallest class whose cells hold it.
  for (size_t size = 0; size <= 2048; ++size) {
    int smallest = 0;
    while (XPK_Memory_ClassSize(smallest) < size) ++smallest;
    ASSERT_EQ(XPK_Memory_ClassFor(size), smallest) << size;
  }
  EXPECT_EQ(XPK_Memory_CellsPerChunk(1), 13094u);
  EXPECT_EQ(XPK_Memory_CellsPerChunk(9), 127u);
}

TEST(MemoryPools, WorkerBlocksComeFromTheirClassAndAreAligned) {
  ASSERT_TRUE(XPK_Memory_PoolsReady());
  onWorker([] {
    std::vector<void*> blocks;
    for (size_t size : {size_t{0}, size_t{8}, size_t{16}, size_t{24}, size_t{32}, size_t{64}, size_t{128},
                        size_t{256}, size_t{512}, size_t{1024}, size_t{2048}, size_t{2049}, size_t{100000}}) {
      void* b = XPK_Memory_New(size);
      EXPECT_EQ(XPK_Memory_BlockClass(b), XPK_Memory_ClassFor(size)) << size;
      EXPECT_TRUE(aligned16(b)) << size;
      std::memset(b, 0xAB, size);
      blocks.push_back(b);
    }
    for (void* b : blocks) XPK_Memory_Delete(b);
  });
}

TEST(MemoryPools, MainThreadNeverTouchesAPool) {
  XPK_ThreadGlobal* main = XPK_ThreadGlobal::current();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->isMainThread());
  const int64_t cached = main->poolCachedBytes;
  for (size_t size : {size_t{0}, size_t{16}, size_t{2048}}) {
    void* b = XPK_Memory_New(size);
    EXPECT_EQ(XPK_Memory_BlockClass(b), -1);
    EXPECT_TRUE(aligned16(b));
    XPK_Memory_Delete(b);
  }
  EXPECT_EQ(main->poolCachedBytes, cached);
  for (int c = 0; c < kXpkPoolClasses; ++c) EXPECT_EQ(main->poolRefill[c], 0u);
}

// Lua grows its strings and tables through the resize: a heap block keeps its bytes and its
// prefix across it (16-byte aligned blocks of XPK_Memory_New, 8 bytes past a boundary for those
// of XPK_Memory_NewAlign8); a pooled block or a size that belongs in a pool is refused with the
// block left alone.
TEST(MemoryPools, ResizeGrowsHeapBlocksAndRefusesPooledOnes) {
  const struct {
    const char* name;
    void* (*alloc)(size_t);
    uintptr_t offset;  // heap block address mod 16
  } kinds[] = {{"New", XPK_Memory_New, 0}, {"NewAlign8", XPK_Memory_NewAlign8, 8}};
  for (const auto& kind : kinds) {
    auto check = [&](bool worker) {
      char* b = static_cast<char*>(kind.alloc(3000));
      ASSERT_EQ(XPK_Memory_BlockClass(b), -1) << kind.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, kind.offset) << kind.name;
      for (int i = 0; i < 3000; ++i) b[i] = static_cast<char>(i * 7);
      char* r = static_cast<char*>(XPK_Memory_Resize(b, 1 << 20));
      ASSERT_NE(r, nullptr) << kind.name;
      EXPECT_EQ(XPK_Memory_BlockClass(r), -1) << kind.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, kind.offset) << kind.name;
      for (int i = 0; i < 3000; ++i) ASSERT_EQ(r[i], static_cast<char>(i * 7)) << kind.name << " " << i;
      // Down to a pool size: refused on a worker (the pool takes it), done on the main thread.
      void* small = XPK_Memory_Resize(r, 100);
      EXPECT_EQ(small == nullptr, worker) << kind.name;
      if (small != nullptr) { EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, kind.offset) << kind.name; }
      XPK_Memory_Delete(small != nullptr ? small : r);
      EXPECT_EQ(XPK_Memory_Resize(nullptr, 10), nullptr);
    };
    check(false);
    onWorker([&] {
      check(true);
      void* pooled = kind.alloc(64);
      ASSERT_GE(XPK_Memory_BlockClass(pooled), 0) << kind.name;
      EXPECT_TRUE(aligned16(pooled)) << kind.name;
      EXPECT_EQ(XPK_Memory_Resize(pooled, 1 << 16), nullptr) << kind.name;
      XPK_Memory_Delete(pooled);
    });
  }
  // Small heap blocks of the main thread, of every size class, go back to the heap whole.
  for (size_t size = 0; size <= 2100; size += 7) {
    auto* b = static_cast<unsigned char*>(XPK_Memory_NewAlign8(size));
    ASSERT_EQ(XPK_Memory_BlockClass(b), -1) << size;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 8u) << size;
    std::memset(b, 0x5A, size);
    XPK_Memory_Delete(b);
  }
}

TEST(MemoryPools, RefillsGrowFourfoldUpTo8192) {
  onWorker([] {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    const int c = 0;
    // Reserved up front, so that the vectors themselves stay out of the class under test.
    std::vector<void*> blocks;
    blocks.reserve(20000);
    // Allocating until the list runs dry shows each batch size in the cached bytes.
    std::vector<int64_t> batches;
    batches.reserve(6);
    for (int refill = 0; refill < 6; ++refill) {
      blocks.push_back(XPK_Memory_New(8));
      batches.push_back(XPK_Memory_ListLength(t, c) + 1);
      while (t->poolHead[c] != nullptr) blocks.push_back(XPK_Memory_New(8));
    }
    EXPECT_EQ(batches, (std::vector<int64_t>{32, 128, 512, 2048, 8192, 8192}));
    EXPECT_EQ(t->poolRefill[c], 8192u);  // stays there: batches no longer grow
    for (void* b : blocks) XPK_Memory_Delete(b);
    EXPECT_EQ(XPK_Memory_ListLength(t, c), blocks.size());
  });
}

TEST(MemoryPools, The33rdAllocationRefillsWith128) {
  onWorker([] {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    std::vector<void*> blocks;
    blocks.reserve(40);
    for (int i = 0; i < 32; ++i) blocks.push_back(XPK_Memory_New(64));
    EXPECT_EQ(t->poolHead[4], nullptr);
    EXPECT_EQ(t->poolRefill[4], 128u);
    const int64_t before = t->poolCachedBytes;
    blocks.push_back(XPK_Memory_New(64));
    EXPECT_EQ(t->poolCachedBytes - before, 127 * 64);
    EXPECT_EQ(t->poolRefill[4], 512u);
    for (void* b : blocks) XPK_Memory_Delete(b);
  });
}

TEST(MemoryPools, CrossThreadFreeIsReusedByTheFreeingThread) {
  void* block = nullptr;
  onWorker([&] { block = XPK_Memory_New(200); });
  // The first worker has returned its cache; the block itself is still out.
  onWorker([&] {
    XPK_Memory_Delete(block);
    EXPECT_EQ(XPK_ThreadGlobal::current()->poolHead[6], block);
    EXPECT_EQ(XPK_Memory_New(256), block);
    XPK_Memory_Delete(block);
  });
}

TEST(MemoryPools, FreeOnAThreadWithoutRecordGoesBackToItsChunk) {
  void* block = nullptr;
  onWorker([&] { block = XPK_Memory_New(1000); });
  const int64_t out = XPK_Memory_PoolStats(8).handedOut;
  std::thread([&] { XPK_Memory_Delete(block); }).join();
  EXPECT_EQ(XPK_Memory_PoolStats(8).handedOut, out - 1);
}

TEST(MemoryPools, EmptyChunksOtherThanTheFirstAreFreed) {
  onWorker([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) blocks.push_back(XPK_Memory_New(2048));  // 127 cells a chunk
    EXPECT_GE(XPK_Memory_PoolStats(9).chunks, 3);
    for (void* b : blocks) XPK_Memory_Delete(b);
    XPK_Memory_ReleaseThreadCache(true);
    XPK_MemoryPoolStats s = XPK_Memory_PoolStats(9);
    EXPECT_EQ(s.chunks, 1);
    EXPECT_EQ(s.handedOut, 0);
    EXPECT_EQ(s.freeInChunks, 127);
  });
}

TEST(MemoryPools, AFreeingThreadsCacheStaysBounded) {
  std::vector<void*> blocks;
  const size_t count = static_cast<size_t>(kXpkThreadCacheLimit / 2048) + 100;
  onWorker([&] {
    for (size_t i = 0; i < count; ++i) blocks.push_back(XPK_Memory_New(2048));
  });
  onWorker([&] {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    int64_t most = 0;
    for (void* b : blocks) {
      XPK_Memory_Delete(b);
      most = std::max(most, t->poolCachedBytes);
    }
    EXPECT_LE(most, kXpkThreadCacheLimit);
  });
  EXPECT_EQ(XPK_Memory_PoolStats(9).handedOut, 0);
}

TEST(MemoryPools, ExplicitAllocationUsesTheProductOfCountAndSize) {
  onWorker([] {
    void* b = nullptr;
    XPK_Memory_Alloc(&b, 4, 8);
    EXPECT_EQ(XPK_Memory_BlockClass(b), 3);
    XPK_Memory_Free(b);
    XPK_Memory_Alloc(&b, 1, 2049);
    EXPECT_EQ(XPK_Memory_BlockClass(b), -1);
    XPK_Memory_Free(b);
    void* f = XPK_Memory_Alloc16();
    EXPECT_EQ(XPK_Memory_BlockClass(f), 1);
    XPK_Memory_Free16(f);
    try {
      XPK_Memory_Alloc(&b, SIZE_MAX / 2, 4);
      FAIL() << "no error";
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "MemoryAllocError");
    }
  });
}

int g_released = 0;
void countRelease(void*) { ++g_released; }

TEST(MemoryPools, LaterRevisionKeepsSmallCachesUnlessForced) {
  QV_REQUIRE_LATER();
  onWorker([] {
    XPK_ThreadGlobal* t = XPK_ThreadGlobal::current();
    XPK_Memory_Free32(XPK_Memory_Alloc32());
    const int64_t cached = t->poolCachedBytes;
    ASSERT_GT(cached, 0);
    g_released = 0;
    ASSERT_TRUE(t->addReleaseCallback(countRelease, nullptr));
    XPK_Memory_ReleaseThreadCache(false);
    EXPECT_EQ(t->poolCachedBytes, cached);
    EXPECT_EQ(g_released, 1);
    XPK_Memory_ReleaseThreadCache(true);
    EXPECT_EQ(t->poolCachedBytes, 0);
  });
}

// At process end the pools go before the statics and before threads that outlive the stop: a
// block still held must stay readable, and its free does nothing.
TEST(MemoryPools, BlocksStillHeldSurviveTheDestructionOfThePools) {
  ASSERT_TRUE(XPK_Memory_PoolsReady());
  std::vector<void*> held;
  onWorker([&] {
    for (size_t size : {size_t{24}, size_t{512}, size_t{2048}}) {
      void* b = XPK_Memory_New(size);
      std::memset(b, 0x5A, size);
      held.push_back(b);
    }
  });
  XPK_Memory_DestroyPools();
  EXPECT_FALSE(XPK_Memory_PoolsReady());
  const size_t sizes[] = {24, 512, 2048};
  for (size_t i = 0; i < held.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(held[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizes[i], [](unsigned char c) { return c == 0x5A; })) << sizes[i];
    XPK_Memory_Delete(held[i]);
  }
  // The rest of the program goes on with pools again; the kept chunks serve it.
  XPK_Memory_CreatePools();
  ASSERT_TRUE(XPK_Memory_PoolsReady());
  onWorker([] {
    void* b = XPK_Memory_New(24);
    EXPECT_EQ(XPK_Memory_BlockClass(b), XPK_Memory_ClassFor(24));
    XPK_Memory_Delete(b);
  });
}

TEST(MemoryOperators, ServerOperatorsPoolWorkerBlocks) {
  onWorker([] {
    auto* p = new char[100];
    auto* q = new int(7);
    // The agent, the remote scanner and the sanitizer build keep the heap for the operators.
    if (XPK_Memory_OperatorsPooled()) {
      EXPECT_EQ(XPK_Memory_BlockClass(p), 5);
      EXPECT_EQ(XPK_Memory_BlockClass(q), 0);
      EXPECT_TRUE(aligned16(p));
    }
    delete[] p;
    delete q;
  });
#ifndef QV_SANITIZE
  EXPECT_EQ(XPK_Memory_OperatorsPooled(), XPK_IsServer());
#endif
}

}  // namespace
