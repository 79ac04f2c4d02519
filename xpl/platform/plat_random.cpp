// xpl/platform/plat_random.cpp — getrandom with its fallbacks.
#include "xpl/platform/plat_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace plat {

// Fills buffers with random bytes and draws bounded integers from them. The sources are tried in
// turn, each continuing at the offset where the previous one stopped, so bytes already obtained
// are kept and the buffer is always filled. The last source shares an atomic counter, which makes
// concurrent calls start from different counts.
void randomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::getrandom(p + have, size - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (have < size) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && have < size) {
      ssize_t n = ::read(fd, p + have, size - have);
      if (n > 0) have += static_cast<size_t>(n);
      else if (!(n < 0 && errno == EINTR)) break;
    }
    if (fd >= 0) ::close(fd);
  }
  if (have < size) {
    static std::atomic<uint64_t> counter{0};
    uint64_t v = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::getpid()) << 32 ^
                 static_cast<uint64_t>(std::time(nullptr));
    for (; have < size; ++have) {
      // Takes the eight bytes of v from the lowest up, then steps v to a new value.
      p[have] = static_cast<unsigned char>(v >> ((have % 8) * 8));
      if (have % 8 == 7) v = v * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
}

uint32_t randomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  // Reject the top partial range so every residue is equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  // For bound 10 the limit is 4294967290, so the six highest values are drawn again.
  for (;;) {
    uint32_t v;
    randomBytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

}  // namespace plat
