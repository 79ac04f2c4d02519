// xpl/platform/plat_pages.cpp — zero-filled memory straight from the kernel.
#include "xpl/platform/plat_pages.h"

#include <malloc.h>
#include <sys/mman.h>

namespace plat {

// Wraps anonymous mappings so that null is the one failure value: zero bytes and MAP_FAILED both
// give it, and unmapPages ignores it.
void* mapZeroedPages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmapPages(void* block, size_t bytes) {
  if (block != nullptr && bytes != 0) ::munmap(block, bytes);
}

void shareOneHeap() { mallopt(M_ARENA_MAX, 1); }

}  // namespace plat
