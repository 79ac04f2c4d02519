// tests/xpl/platform/plat_host_test.cpp — the computer name, the time-zone values and the
// connection user, against hostname, id and Python's time module.
#include "xpl/platform/plat_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/xpl/platform/plat_test_util.h"
#include "xpl/platform/plat_smb.h"

namespace {

using plattest::run;

// Under nss_wrapper the host name is NSS_WRAPPER_HOSTNAME, a dotted one.
TEST(PlatHost, ComputerNameIsTheHostNameToItsFirstDot) {
  std::string name;
  ASSERT_TRUE(plat::computerName(name));
  EXPECT_EQ(name, run("hostname | cut -d. -f1"));
  EXPECT_EQ(name.find('.'), std::string::npos);
  if (const char* wrapped = std::getenv("NSS_WRAPPER_HOSTNAME")) {
    std::string full = wrapped;
    EXPECT_EQ(name, full.substr(0, full.find('.')));
  }
}

TEST(PlatHost, TimeZoneValuesAreTheRuntimes) {
  constexpr int64_t kAt = 1596785405;  // 2020-08-07 07:30:05 UTC
  const char* saved = std::getenv("TZ");
  std::string keep = saved != nullptr ? saved : "";
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT", "Asia/Kolkata"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    plat::TimeZoneInfo info = plat::timeZoneInfo(kAt);
    // The C library's own globals after tzset and a conversion of the same time, read through
    // ctypes (the values follow the rules in force at that time).
    std::string expected = run("TZ='" + std::string(tz) + "' /usr/bin/python3 -c \"import ctypes; c = ctypes.CDLL(None); c.tzset(); "
                               "t = ctypes.c_long(" + std::to_string(kAt) + "); tm = ctypes.create_string_buffer(64); "
                               "c.localtime_r(ctypes.byref(t), tm); "
                               "n = (ctypes.c_char_p * 2).in_dll(c, 'tzname'); "
                               "print(n[0].decode(), n[1].decode(), ctypes.c_long.in_dll(c, 'timezone').value, "
                               "ctypes.c_int.in_dll(c, 'daylight').value)\"");
    EXPECT_EQ(info.standardName + " " + info.daylightName + " " + std::to_string(info.biasSeconds) + " " +
                  (info.hasDaylight ? "1" : "0"),
              expected);
  }
  if (saved != nullptr) ::setenv("TZ", keep.c_str(), 1);
  else ::unsetenv("TZ");
  plat::timeZoneInfo(kAt);
}

TEST(PlatHost, ConnectionUser) {
  EXPECT_EQ(plat::effectiveUserName(), run("id -un"));
  std::string host;
  ASSERT_TRUE(plat::computerName(host));
  EXPECT_EQ(plat::connectionUser(""), plat::effectiveUserName());
  EXPECT_EQ(plat::connectionUser(host), plat::effectiveUserName());
  EXPECT_EQ(plat::connectionUser("fs1"), plat::effectiveUserName());
  plat::SmbSettings s;
  s.user = "scanner";
  plat::setSmbSettings(s);
  EXPECT_EQ(plat::connectionUser("fs1"), "scanner");
  EXPECT_EQ(plat::connectionUser(host), plat::effectiveUserName());
  plat::setSmbSettings(plat::SmbSettings());
}

}  // namespace
