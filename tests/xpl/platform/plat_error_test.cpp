// tests/xpl/platform/plat_error_test.cpp — errno ↔ Windows error codes, environment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"

namespace {

// Checks the translation between errno and Windows error codes in both directions, the texts for
// the codes, and the environment functions under threads. Codes without a Windows match travel as
// 0x20000000 plus the errno, so decoding can subtract the base and still give the C library's
// message.
TEST(PlatError, ErrnoMapsToTheWindowsCodeOfTheSameMeaning) {
  // EACCES and EPERM share code 5, so the way back cannot tell them apart. On Linux EIO is 5 and
  // becomes 0x20000005.
  const struct {
    int err;
    uint32_t code;
  } cases[] = {{0, 0},          {ENOENT, 2},  {ENOTDIR, 3},       {EACCES, 5},   {EPERM, 5},
               {EBADF, 6},      {ENOMEM, 8},  {EBUSY, 32},        {ETXTBSY, 32}, {EEXIST, 183},
               {ENOTEMPTY, 145}, {EXDEV, 17}, {ENOSPC, 112},      {EINVAL, 87},  {ENAMETOOLONG, 206},
               {EOPNOTSUPP, 50}, {EIO, 0x20000000u + EIO}, {ELOOP, 0x20000000u + ELOOP}};
  for (const auto& c : cases) EXPECT_EQ(plat::winErrorFromErrno(c.err), c.code) << c.err;
}

TEST(PlatError, DecodeIsTheCLibraryMessage) {
  EXPECT_EQ(plat::decodeWinError(2), std::strerror(ENOENT));
  EXPECT_EQ(plat::decodeWinError(5), std::strerror(EACCES));
  EXPECT_EQ(plat::decodeWinError(0x20000000u + EIO), std::strerror(EIO));
  EXPECT_EQ(plat::decodeWinError(999999), "FormatMessage Failed");
  // ERROR_NOT_SUPPORTED has its own text.
  EXPECT_EQ(plat::decodeWinError(50), std::strerror(EOPNOTSUPP));
  EXPECT_EQ(plat::errnoFromWinError(183), EEXIST);
  // The last error lives in errno: setting 2 stores ENOENT, and reading maps that back to 2.
  plat::setLastWinError(2);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat::lastWinError(), 2u);
}

TEST(PlatError, ServiceCodesHaveTheSystemsTexts) {
  EXPECT_EQ(plat::decodeWinError(1060), "The specified service does not exist as an installed service.");
  EXPECT_EQ(plat::decodeWinError(1062), "The service has not been started.");
  EXPECT_EQ(plat::decodeWinError(1722), "The RPC server is unavailable.");
  EXPECT_EQ(plat::decodeWinError(1074), "FormatMessage Failed");
}

TEST(PlatEnv, SetGetAndRemoveUnderConcurrentUse) {
  EXPECT_FALSE(plat::setEnv("", std::string("x")));
  EXPECT_FALSE(plat::setEnv("A=B", std::string("x")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::string name = "QV_ENV_TEST_" + std::to_string(t);
      // Each thread owns its variable name, so it must read back exactly what it just wrote,
      // whatever the other threads change in the shared environment meanwhile.
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(plat::setEnv(name, std::to_string(i)));
        ASSERT_EQ(plat::getEnv(name).value_or(""), std::to_string(i));
      }
      ASSERT_TRUE(plat::setEnv(name, std::nullopt));
      ASSERT_FALSE(plat::getEnv(name).has_value());
    });
  for (auto& t : threads) t.join();
}

}  // namespace
