// tests/xpl/smf/smf_test_util.h — shared checks of the table-file tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xpl/xpk/xpk_exception.h"

namespace smftest {

//! Runs `fn` and answers the exception it raised; fails the test when it raised none.
inline XPK_Exception catchError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const XPK_Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception raised";
  return XPK_Exception("test", 0, "None", "", "");
}

//! Expects "DatabaseError" with the message and, when given, the type value.
inline void expectDatabaseError(const std::function<void()>& fn, const std::string& message,
                                const char* type = nullptr) {
  XPK_Exception e = catchError(fn);
  EXPECT_STREQ(e.getType(), "DatabaseError");
  EXPECT_EQ(std::string(e.getShow()), message);
  if (type != nullptr) {
    const char* got = e.findString("type");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, type);
  }
}

//! Runs `fn`; passes when it returns or raises XPK_Exception (corrupt input must never crash).
inline bool survives(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const XPK_Exception& e) {
    return false;
  }
}

inline std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

//! Deterministic test content.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Runs of repeated bytes keep the blocks compressible.
    out[i] = static_cast<uint8_t>((i % 7 < 3) ? (x & 0xFF) : (i / 64));
  }
  return out;
}

}  // namespace smftest
