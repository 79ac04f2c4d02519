// xpl/xpk/xpk_memory.h — memory pools of small fixed-size cells, the global allocation
// operators and the per-thread pool caches.
//
// Ten size classes (8 .. 2048 bytes). A thread other than the main thread takes cells from its own
// free list of the class (no lock); an empty list is refilled from the class's pool under the pool
// lock in growing batches (32, 128, 512, 2048, 8192, 8192, ...). A free pushes the cell on the
// freeing thread's list, so cells migrate to the threads that free them; the lists go back to the
// pools when a thread returns its caches.
//
// Every block handed out carries one pointer-sized header word just before it: the owning chunk
// for a pooled cell, 0 for a heap block. Blocks are 16-byte aligned either way (XPK_Memory_NewAlign8:
// 8-byte aligned heap blocks).
//
// The server routes the global operator new/delete through the pools; the agent and the remote
// scanner use the heap for them and reach the pools only through XPK_Memory_Alloc and friends.
// Built with QV_SANITIZE the global operators are left to the sanitizer (the heap); the explicit
// pool calls still use the pools.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t kXpkPoolLargest = 2048;          //!< larger requests use the heap
inline constexpr size_t kXpkChunkCellBytes = 0x3ff00;    //!< cell count = this / (cell size + 4)
inline constexpr uint32_t kXpkRefillFirst = 32;
inline constexpr uint32_t kXpkRefillMax = 8192;
//! A thread whose free lists hold more than this returns them all to the pools at its next free.
inline constexpr int64_t kXpkThreadCacheLimit = 48ll * 1024 * 1024;
//! Agent and remote scanner: an unforced cache return happens only from this many cached bytes.
inline constexpr int64_t kXpkLaterReleaseThreshold = 10ll * 1024 * 1024;

//! Cell size of class `index` (0..9).
size_t XPK_Memory_ClassSize(int index);
//! The smallest class whose cells hold `size` bytes, or -1 above 2048.
int XPK_Memory_ClassFor(size_t size);
//! Cells per chunk of class `index`.
uint32_t XPK_Memory_CellsPerChunk(int index);

//! Creates the ten pools and marks them ready (idempotent). Called by XPK_InitProcess.
void XPK_Memory_CreatePools();
//! Marks the pools released (frees do nothing from then on) and frees every chunk. Called when the
//! main thread's record ends.
void XPK_Memory_DestroyPools();
class XPK_ThreadGlobal;
//! Returns `record`'s free lists to the pools and resets its refill counts (nothing else).
void XPK_Memory_ReturnCaches(XPK_ThreadGlobal* record);

//! True between creation and destruction.
bool XPK_Memory_PoolsReady();

//! Hands the calling thread's free lists back to the pools and resets its refill counts. In the
//! agent and the remote scanner an unforced call returns them only when at least 10 MiB are
//! cached. Every call, in every edition, runs the thread's release callbacks (what a job or
//! request left behind on its thread, such as an impersonation, ends with it).
void XPK_Memory_ReleaseThreadCache(bool force = true);

// ---- The allocation paths -------------------------------------------------------------------

//! What the server's operator new does: pooled for a fitting size on a non-main thread with a
//! record once the pools are ready, the heap otherwise. Raises XPK_MemoryException when the heap
//! fails.
void* XPK_Memory_New(size_t size);
//! As XPK_Memory_New for callers that need no more than 8-byte alignment (Lua's objects): a heap
//! block carries only its header word in front (8 bytes instead of 16), which keeps many small
//! blocks in the C library's next smaller size. Freed and resized like any other block.
void* XPK_Memory_NewAlign8(size_t size);
//! What operator delete does (null and frees after release do nothing).
void XPK_Memory_Delete(void* block);
//! Resizes a heap block of XPK_Memory_New to `size` bytes, in place where the C library can,
//! when XPK_Memory_New would take a block of that size from the heap as well. Null (the block
//! unchanged) for a pooled block, for a size that belongs in a pool, or when the heap fails.
void* XPK_Memory_Resize(void* block, size_t size);
//! A heap block with the zero header word.
void* XPK_Memory_HeapAlloc(size_t size);

//! Explicit pool use (both editions): count × size bytes from the smallest fitting class when the
//! product is at most 2048 and the calling thread has a record, otherwise from the heap. Raises
//! "MemoryAllocError" when the heap fails or the product overflows.
void XPK_Memory_Alloc(void** out, size_t count, size_t size);
//! Returns a block of XPK_Memory_Alloc (or of operator new); null is ignored.
void XPK_Memory_Free(void* block);

//! Global allocations (operator new) made by the calling thread so far; 0 in the sanitizer
//! build, whose operators are the sanitizer's.
uint64_t XPK_Memory_ThreadNewCount();

// One fixed-size pair per class.
void* XPK_Memory_Alloc8();
void* XPK_Memory_Alloc16();
void* XPK_Memory_Alloc24();
void* XPK_Memory_Alloc32();
void* XPK_Memory_Alloc64();
void* XPK_Memory_Alloc128();
void* XPK_Memory_Alloc256();
void* XPK_Memory_Alloc512();
void* XPK_Memory_Alloc1024();
void* XPK_Memory_Alloc2048();
void XPK_Memory_Free8(void* block);
void XPK_Memory_Free16(void* block);
void XPK_Memory_Free24(void* block);
void XPK_Memory_Free32(void* block);
void XPK_Memory_Free64(void* block);
void XPK_Memory_Free128(void* block);
void XPK_Memory_Free256(void* block);
void XPK_Memory_Free512(void* block);
void XPK_Memory_Free1024(void* block);
void XPK_Memory_Free2048(void* block);

// ---- Inspection (diagnostics and tests) -------------------------------------------------------

//! The class of a pooled block, or -1 for a heap block.
int XPK_Memory_BlockClass(const void* block);
//! Cells on `record`'s free list of class `index`.
uint32_t XPK_Memory_ListLength(const XPK_ThreadGlobal* record, int index);
//! True when the global operators of this build route through the pools in the server.
bool XPK_Memory_OperatorsPooled();

struct XPK_MemoryPoolStats {
  int chunks = 0;           //!< chunks in the pool's list
  int64_t handedOut = 0;    //!< cells out of their chunks (in thread caches or in use)
  int64_t freeInChunks = 0; //!< cells on the chunks' own free lists
};
//! The state of class `index`'s pool (taken under its lock).
XPK_MemoryPoolStats XPK_Memory_PoolStats(int index);

//! Test support: `hook` runs inside the heap path of the allocator (where the allocator counts as
//! busy) at every heap allocation; null removes it.
void XPK_Testing_SetAllocatorFaultHook(void (*hook)());
