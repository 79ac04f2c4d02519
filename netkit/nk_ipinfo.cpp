// netkit/nk_ipinfo.cpp — adapters, routes, DNS settings, ARP, resolver and services.
#include "netkit/nk_ipinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

namespace netkit {

namespace {
using II = IPInfo_Ids;
int infoCode(ResultKind kind) { return static_cast<int>(kind); }

std::string infoJoin(const std::vector<std::string>& items, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) out += (out.empty() ? "" : " ") + items[i];
  return out;
}

int infoReadFlag(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v != 0 ? 1 : 0;
}

//! A lease time as ctime writes it, in local time, without the line end; "" for none.
std::string infoTime(int64_t seconds) {
  if (seconds <= 0) return {};
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  char text[64] = "";
  if (::localtime_r(&t, &local) == nullptr || ::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) return {};
  return text;
}

std::string infoAddress(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  if (a->sa_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}
}  // namespace

const PropertyInfo* IPInfoComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kIPInfoProperties / sizeof kIPInfoProperties[0]);
  return kIPInfoProperties;
}

const MethodInfo* IPInfoComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kIPInfoMethods / sizeof kIPInfoMethods[0]);
  return kIPInfoMethods;
}

const void* IPInfoComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

void IPInfoComponent::refresh() {
  m_adapters.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      IPInfoAdapter* ad = nullptr;
      for (IPInfoAdapter& x : m_adapters)
        if (x.name == a->ifa_name) ad = &x;
      if (ad == nullptr) {
        m_adapters.emplace_back();
        ad = &m_adapters.back();
        ad->name = a->ifa_name;
        ad->deviceIndex = static_cast<int>(if_nametoindex(a->ifa_name));
        ad->type = (a->ifa_flags & IFF_LOOPBACK) ? "Loopback" : "Other";
      }
      if (a->ifa_addr == nullptr) continue;
      int family = a->ifa_addr->sa_family;
      if (family == AF_INET) {
        ad->ipv4.push_back(infoAddress(a->ifa_addr));
        ad->masks.push_back(a->ifa_netmask != nullptr ? infoAddress(a->ifa_netmask) : "");
      } else if (family == AF_INET6) {
        ad->ipv6.push_back(infoAddress(a->ifa_addr));
        if (ad->zoneId == 0) ad->zoneId = static_cast<int>(reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_scope_id);
      } else if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::string mac;
        char part[4];
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
          std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", ll->sll_addr[i]);
          mac += part;
        }
        ad->mac = mac;
        if (ll->sll_hatype == ARPHRD_ETHER) ad->type = "Ethernet";
        else if (ll->sll_hatype == ARPHRD_LOOPBACK) ad->type = "Loopback";
      }
    }
    freeifaddrs(list);
  }
  // Default routes by adapter.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    in >> iface >> dest >> gw;
    if (dest != "00000000") continue;
    unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
    in_addr addr{};
    addr.s_addr = static_cast<in_addr_t>(g);  // the file holds it in network order already
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    for (IPInfoAdapter& x : m_adapters)
      if (x.name == iface && x.gateway.empty()) x.gateway = text;
  }
  m_nameservers.clear();
  m_domain.clear();
  std::ifstream resolv("/etc/resolv.conf");
  while (std::getline(resolv, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "nameserver" && !value.empty()) m_nameservers.push_back(value);
    if ((key == "domain" || (key == "search" && m_domain.empty())) && !value.empty()) m_domain = value;
  }
}

int IPInfoComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case II::kAdapterIndex:
      if (length < 0 || static_cast<size_t>(length) >= m_adapters.size()) return infoCode(ResultKind::badIndex);
      m_index = length;
      return 0;
    case II::kPendingRequests: m_pending = length; return 0;
    case II::kServiceProtocol: m_serviceProtocol = text; return 0;
    case II::kHostName: {
      m_hostName = text;
      m_hostAddress.clear();
      m_otherAddresses.clear();
      addrinfo hints{}, *list = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_CANONNAME;
      if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return result(ResultKind::noSuchHost);
      std::vector<std::string> all;
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        std::string s = infoAddress(a->ai_addr);
        bool seen = false;
        for (const std::string& x : all) seen = seen || x == s;
        if (!seen) all.push_back(s);
      }
      m_hostAliases = list->ai_canonname != nullptr && text != list->ai_canonname ? list->ai_canonname : "";
      freeaddrinfo(list);
      m_hostAddress = all.empty() ? "" : all[0];
      m_otherAddresses = infoJoin(all, 1);
      return 0;
    }
    case II::kHostAddress: {
      m_hostAddress = text;
      m_hostName.clear();
      addrinfo hints{}, *list = nullptr;
      hints.ai_flags = AI_NUMERICHOST;
      if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return result(ResultKind::badValue);
      char name[NI_MAXHOST];
      int rc = getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
      freeaddrinfo(list);
      if (rc != 0) return result(ResultKind::noSuchHost);
      m_hostName = name;
      return 0;
    }
    case II::kServiceName: {
      m_serviceName = text;
      servent entry{}, *found = nullptr;
      char buf[4096];
      if (getservbyname_r(text.c_str(), m_serviceProtocol.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
        m_servicePort = 0;
        m_serviceAliases.clear();
        return result(ResultKind::noSuchHost);
      }
      m_servicePort = ntohs(static_cast<uint16_t>(found->s_port));
      std::vector<std::string> aliases;
      for (char** a = found->s_aliases; a != nullptr && *a != nullptr; ++a) aliases.push_back(*a);
      m_serviceAliases = infoJoin(aliases, 0);
      return 0;
    }
    case II::kServicePort: {
      if (length < 0 || length > 65535) return infoCode(ResultKind::badValue);
      m_servicePort = length;
      servent entry{}, *found = nullptr;
      char buf[4096];
      if (getservbyport_r(htons(static_cast<uint16_t>(length)), m_serviceProtocol.c_str(), &entry, buf, sizeof buf, &found) != 0 ||
          found == nullptr) {
        m_serviceName.clear();
        return result(ResultKind::noSuchHost);
      }
      m_serviceName = found->s_name;
      return 0;
    }
    default: return infoCode(ResultKind::readOnlyProperty);
  }
}

const void* IPInfoComponent::getProperty(const PropertyInfo& info, int, int* length) {
  static const IPInfoAdapter kNone;
  const IPInfoAdapter& a = static_cast<size_t>(m_index) < m_adapters.size() ? m_adapters[static_cast<size_t>(m_index)] : kNone;
  auto text = [&](const std::string& t) { return answer(t, length); };
  auto number = [&](int v) -> const void* {
    *length = v;
    return nullptr;
  };
  switch (info.id) {
    case II::kAdapterCount: return number(static_cast<int>(m_adapters.size()));
    case II::kAdapterDescription: return text(a.name);
    case II::kAdapterDeviceIndex: return number(a.deviceIndex);
    case II::kAdapterDHCPEnabled: {
      DhcpLease l;
      return number(lease(a, l) ? 1 : 0);
    }
    case II::kAdapterDHCPServer: {
      DhcpLease l;
      return text(lease(a, l) ? l.server : std::string());
    }
    case II::kAdapterLeaseObtained:
    case II::kAdapterLeaseExpires: {
      DhcpLease l;
      if (!lease(a, l)) return text(std::string());
      return text(infoTime(info.id == II::kAdapterLeaseObtained ? l.obtained : l.expires));
    }
    case II::kAdapterDNSServers: return text(infoJoin(m_nameservers, 0));
    case II::kAdapterGateway: return text(a.gateway);
    case II::kAdapterIndex: return number(m_index);
    case II::kAdapterIPAddress: return text(a.ipv4.empty() ? "" : a.ipv4[0]);
    case II::kAdapterIPv6Address: return text(a.ipv6.empty() ? "" : a.ipv6[0]);
    case II::kAdapterName: return text(a.name);
    case II::kAdapterOtherIPAddresses: return text(infoJoin(a.ipv4, 1));
    case II::kAdapterPhysicalAddress: return text(a.mac);
    case II::kAdapterSubnetMask: return text(a.masks.empty() ? "" : a.masks[0]);
    case II::kAdapterType: return text(a.type);
    case II::kAdapterUsesWINS: return number(0);
    case II::kAdapterZoneId: return number(a.zoneId);
    case II::kARPProxy: return number(infoReadFlag("/proc/sys/net/ipv4/conf/all/proxy_arp"));
    case II::kDNSEnabled: return number(m_nameservers.empty() ? 0 : 1);
    case II::kDNSServer: return text(m_nameservers.empty() ? "" : m_nameservers[0]);
    case II::kDomainName: return text(m_domain);
    case II::kHostAddress: return text(m_hostAddress);
    case II::kHostAliases: return text(m_hostAliases);
    case II::kHostName: return text(m_hostName);
    case II::kLocalHost: {
      char name[256] = "";
      ::gethostname(name, sizeof name - 1);
      return text(name);
    }
    case II::kOtherAddresses: return text(m_otherAddresses);
    case II::kOtherDNSServers: return text(infoJoin(m_nameservers, 1));
    case II::kPendingRequests: return number(m_pending);
    case II::kRequestId: return number(0);
    case II::kRoutingEnabled: return number(infoReadFlag("/proc/sys/net/ipv4/ip_forward"));
    case II::kServiceAliases: return text(m_serviceAliases);
    case II::kServiceName: return text(m_serviceName);
    case II::kServicePort: return number(m_servicePort);
    case II::kServiceProtocol: return text(m_serviceProtocol);
    default: return text(std::string());  // DHCP, WINS and node settings this system does not keep
  }
}

bool IPInfoComponent::lease(const IPInfoAdapter& a, DhcpLease& out) const {
  if (a.name.empty()) return false;
  return findDhcpLease(a.name, a.deviceIndex, a.ipv4, m_leaseFiles, static_cast<int64_t>(::time(nullptr)), out);
}

int IPInfoComponent::dhcpAction(bool renew) {
  if (static_cast<size_t>(m_index) >= m_adapters.size()) return result(ResultKind::badIndex);
  const IPInfoAdapter adapter = m_adapters[static_cast<size_t>(m_index)];
  DhcpLease held;
  const bool holds = lease(adapter, held);
  held.hardware = adapter.mac;
  DhcpLease& released = m_released[adapter.name];
  const std::string client = holds ? held.client : released.client;
  const DhcpStamp before = holds ? dhcpStamp(held.leaseFile) : DhcpStamp{};
  DhcpOutcome outcome;
  if (!renew) {
    outcome = holds ? dhcpRelease(held, released)
                    : DhcpOutcome{infoCode(ResultKind::dhcpNotEnabled), resultText(infoCode(ResultKind::dhcpNotEnabled))};
  } else {
    outcome = dhcpRenew(holds ? &held : nullptr, adapter.name, released);
  }
  if (outcome.code == 0 && dhcpAppliesLater(client))
    outcome = dhcpSettle(adapter.name, client, renew, holds ? held.leaseFile : std::string(), before);
  if (renew && outcome.code == 0) released = DhcpLease{};
  // The adapter's addresses changed with the lease.
  const int index = m_index;
  refresh();
  m_index = static_cast<size_t>(index) < m_adapters.size() ? index : 0;
  if (outcome.code == 0) return result(ResultKind::ok);
  return result(outcome.code, outcome.text.c_str());
}

DhcpOutcome IPInfoComponent::dhcpSettle(const std::string& adapter, const std::string& client, bool renew,
                                        const std::string& heldFile, const DhcpStamp& before) {
  constexpr int kSettleSteps = 150;  // of 100 ms: the server's answer on a working network comes long before
  for (int step = 0; step < kSettleSteps; ++step) {
    refresh();
    DhcpLease now;
    bool has = false;
    for (const IPInfoAdapter& a : m_adapters)
      if (a.name == adapter) has = lease(a, now);
    if (dhcpSettled(client, renew, heldFile, before, has ? &now : nullptr)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (renew) return {infoCode(ResultKind::serverError), "No DHCP server answered the renewal"};
  return {infoCode(ResultKind::serverError), client + " still holds the lease"};
}

int IPInfoComponent::callMethod(const MethodInfo&, int, const char* const*) { return infoCode(ResultKind::unknownMethod); }

int IPInfoComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  std::string arg = info.argCount > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
  auto answerWith = [&](const std::string& t, ResultKind code) {
    answerText(values, n, t.data(), t.size());
    return result(code);
  };
  switch (info.id) {
    case II::kConfig: {
      // "LeaseFiles=<files>" sets, "LeaseFiles" reads; no other setting exists.
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (name != "LeaseFiles") {
        answerText(values, n, "", 0);
        return result(ResultKind::badConfig, ("Unknown setting " + name).c_str());
      }
      if (eq != std::string::npos) {
        m_leaseFiles.clear();
        std::istringstream in(arg.substr(eq + 1));
        for (std::string f; in >> f && m_leaseFiles.size() < 64;) m_leaseFiles.push_back(f);
      }
      return answerWith(infoJoin(m_leaseFiles, 0), ResultKind::ok);
    }
    case II::kDHCPRelease: return dhcpAction(false);
    case II::kDHCPRenew: return dhcpAction(true);
    case II::kDoEvents: return 0;
    case II::kReset:
      m_index = 0;
      m_hostName.clear();
      m_hostAddress.clear();
      m_otherAddresses.clear();
      m_hostAliases.clear();
      m_serviceName.clear();
      m_serviceAliases.clear();
      m_serviceProtocol = "tcp";
      m_servicePort = 0;
      m_pending = 0;
      refresh();
      return result(ResultKind::ok);
    case II::kResolveName: {
      addrinfo hints{}, *list = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      if (getaddrinfo(arg.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return answerWith("", ResultKind::noSuchHost);
      std::string address = infoAddress(list->ai_addr);
      freeaddrinfo(list);
      return answerWith(address, ResultKind::ok);
    }
    case II::kResolveAddress: {
      addrinfo hints{}, *list = nullptr;
      hints.ai_flags = AI_NUMERICHOST;
      if (getaddrinfo(arg.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return answerWith("", ResultKind::badValue);
      char name[NI_MAXHOST];
      int rc = getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
      freeaddrinfo(list);
      return rc == 0 ? answerWith(name, ResultKind::ok) : answerWith("", ResultKind::noSuchHost);
    }
    case II::kGetMAC: {
      // Our own adapters first, then the ARP table.
      for (const IPInfoAdapter& a : m_adapters)
        for (const std::string& ip : a.ipv4)
          if (ip == arg) return answerWith(a.mac, ResultKind::ok);
      std::ifstream arp("/proc/net/arp");
      std::string line;
      std::getline(arp, line);
      while (std::getline(arp, line)) {
        std::istringstream in(line);
        std::string ip, hw, flags, mac;
        in >> ip >> hw >> flags >> mac;
        if (ip == arg && mac != "00:00:00:00:00:00") return answerWith(mac, ResultKind::ok);
      }
      return answerWith("", ResultKind::noSuchHost);
    }
    default: return infoCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(IPInfo, netkit::IPInfoComponent)
NK_DEFINE_MOCK(IPInfo)
