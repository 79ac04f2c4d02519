// tests/src/ipw/ipw_ipinfo_test.cpp — "ipw.ipinfo": member table and script surface, adapters
// against "ip -j address", services against getent.
#include <nlohmann/json.hpp>

#include "netkit/nk_ipinfo.h"
#include "src/ipw/ipw_ipinfo.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Compares what scripts see through the wrapper with answers fixed in advance or taken from the
// system itself. One test pins member positions and scripted behaviour; the other builds the
// expected adapter listing from JSON and compares it with the script's printout as a single
// string, so order and formatting count as much as values.
class IpwIPInfo : public ipwtest::WrapperTest<IPW_IPInfo::registerLifecycle> {
};

TEST_F(IpwIPInfo, MemberTableAndScriptSurface) {
  QV_REQUIRE_SERVER();
  // Positions are pinned as well as names: nine entries (0 to 8) come before GetLastErrorCode, and
  // 9 + 41 getters + 7 setters makes 57.
  const IPW_MemberTable& t = IPW_MembersOf(kIPInfoDescription);
  ASSERT_EQ(t.members.size(), 57u);
  EXPECT_EQ(t.members[8].name, "ResolveName");
  EXPECT_EQ(t.members[9].name, "GetLastErrorCode");
  EXPECT_EQ(t.members[56].name, "SetServiceProtocol");
  EXPECT_EQ(t.getters.size(), 41u);
  EXPECT_EQ(t.setters.size(), 7u);
  // 4294967318 is 2^32 + 22, so the port wraps to 22 and the service name becomes ssh.
  // AdapterCount assigned as an attribute reads back 99, while the same name assigned as an item
  // raises.
  EXPECT_EQ(ipwtest::RunOk("import ipw.ipinfo\ni = ipw.ipinfo.create()\n"
                    "try:\n    i.GetMAC()\nexcept TypeError, e:\n    print msg(e)\n"
                    "print i.DHCPRenew(), i.LastErrorCode, i.GetLastErrorCode()\n"
                    "i.AdapterCount = 99\nprint i.AdapterCount\n"
                    "try:\n    i['AdapterCount'] = 1\nexcept RuntimeError, e:\n    print msg(e)\n"
                    "print i.ResolveName('127.0.0.1')\n"
                    "i.ServiceName = 'http'\nprint i.ServicePort, i.ServiceProtocol\n"
                    "i.ServicePort = 4294967318\nprint i.ServiceName, i.ServicePort\n"),
            "getmac requires 1 arguments, 0 given\n"
            "703 703 703\n"
            "99\n"
            "Property 'AdapterCount' not found, or is read only.\n"
            "127.0.0.1\n"
            "80 tcp\n"
            "ssh 22\n");
}

TEST_F(IpwIPInfo, AdaptersAsIpSeesThem) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("ip")) GTEST_SKIP() << "ip is missing";
  // With exceptions switched off, unparsable output gives a discarded value, which the is_array
  // check turns into an ordinary test failure.
  nlohmann::json links = nlohmann::json::parse(ipwtest::Shell("ip -j address show"), nullptr, false);
  ASSERT_TRUE(links.is_array());
  std::string script = "import ipw.ipinfo\ni = ipw.ipinfo.create()\nprint i.AdapterCount\n"
                       "for k in range(0, i.AdapterCount):\n"
                       "    i.AdapterIndex = k\n"
                       "    print i.AdapterName + '|' + i.AdapterIPAddress + '|' + i.AdapterPhysicalAddress + '|' + str(i.AdapterDeviceIndex)\n";
  std::string ours = ipwtest::RunOk(script);
  std::string expected = std::to_string(links.size()) + "\n";
  for (const auto& link : links) {
    std::string v4;
    for (const auto& a : link.value("addr_info", nlohmann::json::array()))
      if (a.value("family", "") == "inet" && v4.empty()) v4 = a.value("local", "");
    std::string mac = link.value("address", "");
    // The wrapper is expected to report an empty address for a link of this type, whatever ip
    // prints.
    if (link.value("link_type", "") == "none") mac.clear();
    expected += link.value("ifname", "") + "|" + v4 + "|" + mac + "|" + std::to_string(link.value("ifindex", 0)) + "\n";
  }
  // Adapter order: getifaddrs lists them by index, as ip does.
  EXPECT_EQ(ours, expected);
}

}  // namespace
