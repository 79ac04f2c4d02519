// xpl/epa/epa_stringheap.h — EPA_StringHeap: many short texts out of fixed-size blocks.
// Blocks are never freed before the heap; recycling moves every used block to the free list, so
// a heap that is filled and recycled over and over stops allocating.
#pragma once
#include <cstdint>

struct EPA_StringHeapNode {
  EPA_StringHeapNode* next = nullptr;
  char* block = nullptr;  //!< owned; null until first needed
};

class EPA_StringHeap {
 public:
  explicit EPA_StringHeap(uint32_t blockSize);
  ~EPA_StringHeap();
  EPA_StringHeap(const EPA_StringHeap&) = delete;
  EPA_StringHeap& operator=(const EPA_StringHeap&) = delete;

  //! n bytes of the current block; a fresh block when n is not below the remainder. More than
  //! the block size is an AssertionError.
  char* allocate(uint32_t n);
  //! A copy of `text` with its terminator; null is an AssertionError.
  char* copyString(const char* text);
  //! Makes a fresh current block (from the free list when it has one).
  void nextBlock();
  //! Every used block moves to the free list; remainder and total become 0.
  void recycle();

  uint32_t blockSize() const { return m_blockSize; }
  uint32_t remainder() const { return m_remainder; }
  uint32_t total() const { return m_total; }
  //! The first block of the used list (most recent first).
  const EPA_StringHeapNode* usedList() const { return m_used; }

 private:
  EPA_StringHeapNode* m_used = nullptr;  //!< most recent first; the head owns the current block
  EPA_StringHeapNode* m_free = nullptr;  //!< kept for reuse
  uint32_t m_blockSize;                  //!< bytes per block
  char* m_cursor = nullptr;              //!< next free byte of the current block
  uint32_t m_remainder = 0;              //!< bytes after the cursor
  uint32_t m_total = 0;                  //!< bytes handed out since construction or recycling
};
