// xpl/platform/plat_random.h — random numbers from the kernel's pool.
//
// The builtins that scripts use for choices and session tokens draw from here rather than from
// a time-seeded library generator, whose output a peer could reproduce.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

//! Fills `out` with `size` random bytes: getrandom, then /dev/urandom; with neither, a mix of
//! a counter, the process id and the clock (distinct, not unpredictable).
void randomBytes(void* out, size_t size);

//! A uniformly distributed value below `bound` (bound 0 answers 0); no modulo bias.
uint32_t randomBelow(uint32_t bound);

}  // namespace plat
