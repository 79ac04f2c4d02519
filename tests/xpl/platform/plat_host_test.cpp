// tests/xpl/platform/plat_host_test.cpp — the computer name, the time-zone values, the
// connection user and the interface addresses, against hostname, id, Python's time module and
// getifaddrs.
#include "xpl/platform/plat_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/xpl/platform/plat_test_util.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_socket.h"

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

// The IPv4 entries of getifaddrs in its order, the prefix as the netmask's leading one bits.
std::vector<std::string> getifaddrsIPv4() {
  std::vector<std::string> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (const ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    int bits = 0;
    if (ifa->ifa_netmask != nullptr) {
      const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
      while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
    }
    list.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  freeifaddrs(all);
  return list;
}

TEST(PlatHost, InterfaceAddressesAreGetifaddrsIPv4Entries) {
  // Addresses may come and go between the two reads: a few tries for one quiet moment.
  std::vector<std::string> expected, got;
  for (int attempt = 0; attempt < 5; ++attempt) {
    expected = getifaddrsIPv4();
    std::vector<plat::InterfaceAddress> found;
    ASSERT_EQ(plat::listInterfaceAddresses(found), 0);
    got.clear();
    for (const auto& entry : found) got.push_back(entry.address + "/" + std::to_string(entry.prefixLength));
    if (got == expected) break;
  }
  EXPECT_EQ(got, expected);
  // Loopback is listed whenever it has its address (a bare network namespace leaves it down).
  if (run("ip -4 -o addr show dev lo 2>/dev/null").find("127.0.0.1/8") != std::string::npos) {
    EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1/8"), got.end());
  }
  // Appended to what the list held.
  std::vector<plat::InterfaceAddress> kept(1);
  kept[0].address = "kept";
  ASSERT_EQ(plat::listInterfaceAddresses(kept), 0);
  ASSERT_EQ(kept.size(), got.size() + 1);
  EXPECT_EQ(kept[0].address, "kept");
}

}  // namespace
