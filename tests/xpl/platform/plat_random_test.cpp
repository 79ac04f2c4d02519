// tests/xpl/platform/plat_random_test.cpp — kernel random numbers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "xpl/platform/plat_random.h"

// Two independent 32-byte draws match with probability 2^-256, so equality means the buffers were
// not filled with fresh bytes.
TEST(PlatRandom, BytesDifferBetweenDraws) {
  std::array<unsigned char, 32> a{}, b{};
  plat::randomBytes(a.data(), a.size());
  plat::randomBytes(b.data(), b.size());
  EXPECT_NE(std::memcmp(a.data(), b.data(), a.size()), 0);
}

TEST(PlatRandom, BelowStaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(plat::randomBelow(0), 0u);
  EXPECT_EQ(plat::randomBelow(1), 0u);
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = plat::randomBelow(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  // 2000 / 7 is about 286 per value, so 150 leaves ample room for chance.
  for (int n : seen) EXPECT_GT(n, 150);  // ~286 each; a broken draw lands far below
}
