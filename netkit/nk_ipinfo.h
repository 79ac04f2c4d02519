// netkit/nk_ipinfo.h — IPInfo: adapters from getifaddrs, the default route per adapter from
// /proc/net/route, DNS settings from /etc/resolv.conf, the ARP table from /proc/net/arp, and the
// resolver and the services database. AdapterIndex (0 .. AdapterCount - 1) picks the adapter the
// Adapter* properties describe. Setting HostName resolves HostAddress (and OtherAddresses),
// setting HostAddress resolves HostName; setting ServiceName (with ServiceProtocol, "tcp" by
// default) gives ServicePort and ServiceAliases, setting ServicePort gives ServiceName. The DHCP
// state is the adapter's lease as its DHCP client keeps it (nk_dhcp.h): AdapterDHCPEnabled 1
// while a client holds a lease for one of the adapter's addresses, AdapterDHCPServer its server,
// AdapterLeaseObtained and AdapterLeaseExpires local times as ctime writes them ("Wed Dec 16
// 09:10:05 2026"; empty when the client keeps none); DHCPRelease and DHCPRenew go through the
// client that holds the lease and return when it shows the lease let go or renewed (at most 15 s
// for systemd-networkd and NetworkManager, which apply them after their tools return; serverError
// (801) when it does not), and answer dhcpNotEnabled (703) for an adapter no client holds one for. Config "LeaseFiles=<files>" names lease files read before the standard places. Lists are
// space-separated.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_dhcp.h"
#include "netkit/nk_mock.h"

#define NK_IPINFO_METHODS(M)          \
  M(1, Config, "t", true, false)      \
  M(2, DHCPRelease, "", false, false) \
  M(3, DHCPRenew, "", false, false)   \
  M(4, DoEvents, "", false, false)    \
  M(5, GetMAC, "t", true, false)      \
  M(6, Reset, "", false, false)       \
  M(7, ResolveAddress, "t", true, false) \
  M(8, ResolveName, "t", true, false)

#define NK_IPINFO_PROPERTIES(P)                 \
  P(1, AdapterCount, integer, R, 0)             \
  P(2, AdapterDescription, text, R, 0)          \
  P(3, AdapterDeviceIndex, integer, R, 0)       \
  P(4, AdapterDHCPEnabled, integer, R, 0)       \
  P(5, AdapterDHCPServer, text, R, 0)           \
  P(6, AdapterDNSServers, text, R, 0)           \
  P(7, AdapterGateway, text, R, 0)              \
  P(8, AdapterIndex, integer, RW, 0)            \
  P(9, AdapterIPAddress, text, R, 0)            \
  P(10, AdapterIPv6Address, text, R, 0)         \
  P(11, AdapterLeaseExpires, text, R, 0)        \
  P(12, AdapterLeaseObtained, text, R, 0)       \
  P(13, AdapterName, text, R, 0)                \
  P(14, AdapterOtherIPAddresses, text, R, 0)    \
  P(15, AdapterPhysicalAddress, text, R, 0)     \
  P(16, AdapterPrimaryWINSServer, text, R, 0)   \
  P(17, AdapterSecondaryWINSServer, text, R, 0) \
  P(18, AdapterSubnetMask, text, R, 0)          \
  P(19, AdapterType, text, R, 0)                \
  P(20, AdapterUsesWINS, integer, R, 0)         \
  P(21, AdapterZoneId, integer, R, 0)           \
  P(22, ARPProxy, integer, R, 0)                \
  P(23, DHCPScope, text, R, 0)                  \
  P(24, DNSEnabled, integer, R, 0)              \
  P(25, DNSServer, text, R, 0)                  \
  P(26, DomainName, text, R, 0)                 \
  P(27, HostAddress, text, RW, 0)               \
  P(28, HostAliases, text, R, 0)                \
  P(29, HostName, text, RW, 0)                  \
  P(30, LocalHost, text, R, 0)                  \
  P(31, NodeType, text, R, 0)                   \
  P(32, OtherAddresses, text, R, 0)             \
  P(33, OtherDNSServers, text, R, 0)            \
  P(34, PendingRequests, integer, RW, 0)        \
  P(35, RequestId, integer, R, 0)               \
  P(36, RoutingEnabled, integer, R, 0)          \
  P(37, ServiceAliases, text, R, 0)             \
  P(38, ServiceName, text, RW, 0)               \
  P(39, ServicePort, integer, RW, 0)            \
  P(40, ServiceProtocol, text, RW, 0)

#define NK_IPINFO_EVENTS(E) \
  E(1, Error)               \
  E(2, RequestComplete)

NK_DESCRIPTION(IPInfo, NK_IPINFO_METHODS, NK_IPINFO_PROPERTIES, NK_IPINFO_EVENTS)

namespace netkit {

struct IPInfoAdapter {
  std::string name;
  int deviceIndex = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> masks;
  std::vector<std::string> ipv6;
  int zoneId = 0;
  std::string mac;
  std::string type;
  std::string gateway;
};

class IPInfoComponent final : public Component {
 public:
  IPInfoComponent(EventSink sink, void* owner) : Component(sink, owner) { refresh(); }
  const char* className() const override { return "IPInfo"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  void refresh();
  const void* answer(const std::string& text, int* length);
  //! The lease a DHCP client holds for adapter `a`; false for a static one.
  bool lease(const IPInfoAdapter& a, DhcpLease& out) const;
  int dhcpAction(bool renew);
  //! Waits until the client that holds `adapter`'s lease shows the action done.
  DhcpOutcome dhcpSettle(const std::string& adapter, const std::string& client, bool renew, const std::string& heldFile,
                         const DhcpStamp& before);

  std::vector<IPInfoAdapter> m_adapters;
  std::vector<std::string> m_nameservers;
  std::string m_domain;
  int m_index = 0;
  std::string m_hostName, m_hostAddress, m_otherAddresses, m_hostAliases;
  std::string m_serviceName, m_serviceProtocol = "tcp", m_serviceAliases;
  int m_servicePort = 0;
  int m_pending = 0;
  ByteValue m_answer;
  std::vector<std::string> m_leaseFiles;
  std::map<std::string, DhcpLease> m_released;  //!< adapter -> the lease this component released
};

}  // namespace netkit

NK_DECLARE_FLAT(IPInfo)
NK_DECLARE_MOCK(IPInfo)
