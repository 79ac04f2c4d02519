// xpl/epa/epa_stringheap.cpp — block lists of the string heap.
#include "xpl/epa/epa_stringheap.h"

#include <cstring>

#include "xpl/xpk/xpk_exception.h"

namespace {
// Hands out byte ranges by moving a cursor through equal-sized blocks, for texts that are dropped
// together. allocate turns to nextBlock when the current block runs short, which takes a node from
// the free list or makes one and puts it at the head of the used list. recycle moves the nodes
// back, after which earlier pointers refer to memory that will be handed out again.
constexpr const char kEpaStringheapSource[] = "epa_stringheap";

void freeList(EPA_StringHeapNode* node) {
  while (node != nullptr) {
    EPA_StringHeapNode* next = node->next;
    delete[] node->block;
    delete node;
    node = next;
  }
}
}  // namespace

EPA_StringHeap::EPA_StringHeap(uint32_t blockSize) : m_blockSize(blockSize) {}

EPA_StringHeap::~EPA_StringHeap() {
  freeList(m_used);
  freeList(m_free);
}

void EPA_StringHeap::nextBlock() {
  EPA_StringHeapNode* node = m_free;
  if (node != nullptr) {
    if (node->block == nullptr) node->block = new char[m_blockSize];
    m_free = node->next;
  } else {
    node = new EPA_StringHeapNode;
    try {
      // The node is in no list yet, so the destructor would not find it if this throws.
      node->block = new char[m_blockSize];
    } catch (...) {
      delete node;
      throw;
    }
  }
  node->next = m_used;
  m_used = node;
  m_cursor = node->block;
  m_remainder = m_blockSize;
}

char* EPA_StringHeap::allocate(uint32_t n) {
  // An exact fit moves on too.
  if (n >= m_remainder) {
    // Checked before nextBlock, so an oversized request leaves the heap unchanged.
    if (n > m_blockSize) throw XPK_AssertException(kEpaStringheapSource, 57);
    nextBlock();
    if (n > m_remainder) throw XPK_AssertException(kEpaStringheapSource, 61);
  }
  char* out = m_cursor;
  m_total += n;
  m_cursor += n;
  m_remainder -= n;
  return out;
}

char* EPA_StringHeap::copyString(const char* text) {
  if (text == nullptr) throw XPK_AssertException(kEpaStringheapSource, 71);
  size_t n = std::strlen(text) + 1;
  // Compared as size_t, before the cast to 32 bits could cut off a huge length.
  if (n > m_blockSize) throw XPK_AssertException(kEpaStringheapSource, 57);
  char* out = allocate(static_cast<uint32_t>(n));
  std::memcpy(out, text, n);
  return out;
}

void EPA_StringHeap::recycle() {
  while (m_used != nullptr) {
    EPA_StringHeapNode* node = m_used;
    m_used = node->next;
    node->next = m_free;
    m_free = node;
  }
  m_cursor = nullptr;
  m_remainder = 0;
  m_total = 0;
}
