// xpl/platform/plat_pages.h — zero-filled memory straight from the kernel.
#pragma once
#include <cstddef>

namespace plat {
//! `bytes` of fresh zero pages (a private anonymous mapping): nothing is cleared or touched until
//! used, whatever the C library's heap holds. Null when the mapping fails.
void* mapZeroedPages(size_t bytes);
//! Returns a block of mapZeroedPages of that size.
void unmapPages(void* block, size_t bytes);
}  // namespace plat
