// xpl/platform/plat_pages.h — zero-filled memory straight from the kernel.
#pragma once
#include <cstddef>

namespace plat {
//! `bytes` of fresh zero pages (a private anonymous mapping): nothing is cleared or touched until
//! used, whatever the C library's heap holds. Null when the mapping fails.
void* mapZeroedPages(size_t bytes);
//! Returns a block of mapZeroedPages of that size.
void unmapPages(void* block, size_t bytes);
//! From now on every thread allocates from the process's one heap, which grows in large steps,
//! not from a heap of its own grown a page at a time (a call and a page fault per page). For
//! short programs whose work runs on one thread besides the main one; call it before that
//! thread starts.
void shareOneHeap();
}  // namespace plat
