// tests/src/ipw/ipw_ipinfo_dhcp_test.cpp — "ipw.ipinfo"'s DHCP state: lease file fixtures of
// dhclient and systemd-networkd read back (times against Python's time.ctime), and release and
// renewal through dhclient and through systemd-networkd (run by the test in a mount namespace of
// its own, with a D-Bus system bus of its own for networkctl) against dnsmasq on a veth pair
// between two network namespaces the test makes (and deletes), with dnsmasq's lease database and
// log, networkd's lease file and networkctl as the oracles.
#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "netkit/nk_dhcp.h"
#include "src/ipw/ipw_ipinfo.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "tests/support/qv_serverprocess.h"

namespace {

std::string dhcpCtime(int64_t seconds) {
  return ipwtest::Shell("/usr/bin/python3 -c 'import time; print(time.ctime(" + std::to_string(seconds) + "), end=\"\")'");
}

//! dhclient's UTC time form of `seconds`.
std::string dhcpLeaseTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm u {};
  gmtime_r(&t, &u);
  char text[64];
  strftime(text, sizeof text, "%w %Y/%m/%d %H:%M:%S", &u);
  return text;
}

class IpwIPInfoDhcp : public ipwtest::WrapperTest<IPW_IPInfo::registerLifecycle> {
 protected:
  //! The script lines that pick the adapter `name` as the current one of `i`.
  static std::string pick(const std::string& name) {
    return "for k in range(0, i.AdapterCount):\n"
           "    i.AdapterIndex = k\n"
           "    if i.AdapterName == '" + name + "':\n"
           "        break\n";
  }
};

TEST(NkDhcpLeases, TheLastBlockOfTheAdapterAndNetworkdsForm) {
  const std::string text =
      "default-duid \"\\000\\001\";\n"
      "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n  option dhcp-lease-time 600;\n"
      "  option dhcp-server-identifier 10.0.0.1;\n  expire 2 2026/12/15 10:00:00;\n}\n"
      "lease {\n  interface \"eth1\";\n  fixed-address 10.1.0.5;\n  expire epoch 1900000000;\n}\n"
      "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.6;\n  option dhcp-lease-time 3600;\n"
      "  option dhcp-server-identifier 10.0.0.2;\n  renew 2 2026/12/15 10:30:00;\n  expire 2 2026/12/15 11:00:00;\n}\n";
  netkit::DhcpLease l;
  ASSERT_TRUE(netkit::parseDhclientLeases(text, "eth0", l));
  EXPECT_EQ(l.address, "10.0.0.6");
  EXPECT_EQ(l.server, "10.0.0.2");
  EXPECT_EQ(l.expires, 1797332400);  // 2026-12-15 11:00:00 UTC
  EXPECT_EQ(l.obtained, 1797332400 - 3600);
  ASSERT_TRUE(netkit::parseDhclientLeases(text, "eth1", l));
  EXPECT_EQ(l.expires, 1900000000);
  EXPECT_EQ(l.obtained, 0);
  EXPECT_FALSE(netkit::parseDhclientLeases(text, "eth2", l));
  EXPECT_FALSE(netkit::parseDhclientLeases("lease {\n  interface \"eth0\";\n", "eth0", l));  // cut short
  ASSERT_TRUE(netkit::parseNetworkdLease("# This is private data. Do not parse.\nADDRESS=192.168.5.9\n"
                                         "SERVER_ADDRESS=192.168.5.1\nLIFETIME=7200\n", 1000, l));
  EXPECT_EQ(l.address, "192.168.5.9");
  EXPECT_EQ(l.server, "192.168.5.1");
  EXPECT_EQ(l.obtained, 1000);
  EXPECT_EQ(l.expires, 8200);
  EXPECT_FALSE(netkit::parseNetworkdLease("LIFETIME=7200\n", 1000, l));
}

TEST(NkDhcpLeases, TheReleaseMessageCarriesWhatTheServerMatches) {
  netkit::DhcpLease l;
  ASSERT_TRUE(netkit::parseNetworkdLease("ADDRESS=10.0.0.7\nSERVER_ADDRESS=10.0.0.1\nCLIENTID=ff00a1\n", 0, l));
  EXPECT_EQ(l.clientId, "ff00a1");
  l.adapter = "eth0";
  l.hardware = "02:11:22:33:44:55";
  const std::string m = netkit::dhcpReleaseMessage(l, 0x01020304);
  ASSERT_EQ(m.size(), 236u + 4 + 3 + 6 + 5 + 1);
  EXPECT_EQ(m.substr(0, 8), std::string("\x01\x01\x06\x00\x01\x02\x03\x04", 8));  // request, Ethernet, xid
  EXPECT_EQ(m.substr(12, 4), std::string("\x0a\x00\x00\x07", 4));                    // ciaddr
  EXPECT_EQ(m.substr(28, 6), std::string("\x02\x11\x22\x33\x44\x55", 6));          // chaddr
  EXPECT_EQ(m.substr(236), std::string("\x63\x82\x53\x63\x35\x01\x07\x36\x04\x0a\x00\x00\x01\x3d\x03\xff\x00\xa1\xff", 19));
  // What a lease file or adapter may hold that makes no message.
  std::string longMac = "02";
  for (int i = 0; i < 16; ++i) longMac += ":02";
  const struct {
    const char *address, *server, *hardware, *clientId;
  } bad[] = {{"", "10.0.0.1", "02:11:22:33:44:55", ""},        {"10.0.0.7", "", "02:11:22:33:44:55", ""},
             {"10.0.0.7", "10.0.0.1", "02:11:2", ""},          {"10.0.0.7", "10.0.0.1", "02:11:zz:33:44:55", ""},
             {"10.0.0.7", "10.0.0.1", "0211:22", ""},          {"10.0.0.7", "10.0.0.1", longMac.c_str(), ""},
             {"10.0.0.7", "10.0.0.1", "02:11:22:33:44:55", "f"}, {"fe80::1", "10.0.0.1", "02:11:22:33:44:55", ""}};
  for (const auto& b : bad) {
    netkit::DhcpLease x;
    x.address = b.address;
    x.server = b.server;
    x.hardware = b.hardware;
    x.clientId = b.clientId;
    EXPECT_EQ(netkit::dhcpReleaseMessage(x, 1), "") << b.address << " " << b.server << " " << b.hardware << " " << b.clientId;
  }
  // A client identifier longer than an option holds is not kept from the file.
  ASSERT_TRUE(netkit::parseNetworkdLease("ADDRESS=10.0.0.7\nCLIENTID=" + std::string(512, 'a') + "\n", 0, l));
  EXPECT_EQ(l.clientId, "");
}

TEST_F(IpwIPInfoDhcp, LeaseFixturesGiveTheStateOfTheirAdapter) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t expires = now + 3000;
  const std::string held = dir.file("held.leases");
  std::ofstream(held) << "lease {\n  interface \"lo\";\n  fixed-address 127.0.0.1;\n  option dhcp-lease-time 3600;\n"
                         "  option dhcp-server-identifier 127.0.0.9;\n  expire " << dhcpLeaseTime(expires) << ";\n}\n";
  const std::string stale = dir.file("stale.leases");
  std::ofstream(stale) << "lease {\n  interface \"lo\";\n  fixed-address 127.0.0.1;\n  expire " << dhcpLeaseTime(now - 10)
                       << ";\n}\n";
  const std::string other = dir.file("other.leases");
  std::ofstream(other) << "lease {\n  interface \"lo\";\n  fixed-address 127.0.0.77;\n  expire epoch " << expires << ";\n}\n";
  const std::string networkd = dir.file("networkd.lease");
  std::ofstream(networkd) << "ADDRESS=127.0.0.1\nSERVER_ADDRESS=127.0.0.8\nLIFETIME=600\n";
  const struct timespec times[2] = {{now - 100, 0}, {now - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, networkd.c_str(), times, 0), 0);
  const std::string out = ipwtest::RunOk(
      "import ipw.ipinfo\ni = ipw.ipinfo.create()\n" + pick("lo") +
      "print i.AdapterName, i.AdapterDHCPEnabled, repr(i.AdapterDHCPServer), repr(i.AdapterLeaseExpires)\n"
      "print i.Config('LeaseFiles=" + held + "')\n"
      "print i.AdapterDHCPEnabled, i.AdapterDHCPServer\n"
      "print i.AdapterLeaseObtained\nprint i.AdapterLeaseExpires\n"
      "for f in ['" + stale + "', '" + other + "']:\n"
      "    i.Config('LeaseFiles=' + f)\n"
      "    print i.AdapterDHCPEnabled, repr(i.AdapterLeaseExpires)\n"
      "i.Config('LeaseFiles=" + stale + " " + networkd + "')\n"
      "print i.AdapterDHCPEnabled, i.AdapterDHCPServer\nprint i.AdapterLeaseObtained\nprint i.AdapterLeaseExpires\n"
      "print i.Config('LeaseFiles')\n"
      "print i.Config('Nonsense=1'), i.LastErrorCode\n");
  EXPECT_EQ(out, "lo 0 '' ''\n" + held + "\n1 127.0.0.9\n" + dhcpCtime(expires - 3600) + "\n" + dhcpCtime(expires) +
                     "\n0 ''\n0 ''\n1 127.0.0.8\n" + dhcpCtime(now - 100) + "\n" + dhcpCtime(now - 100 + 600) + "\n" + stale +
                     " " + networkd + "\n 316\n");
}

//! Two network namespaces joined by a veth pair: dnsmasq serves DHCP on the server side, the
//! test thread enters the client side. Everything is undone by the destructor.
class DhcpNetwork {
 public:
  explicit DhcpNetwork(const qvtest::TempDir& dir, bool dhclient = true) : m_dir(dir) {
    if (::geteuid() != 0) {
      m_skip = "network namespaces need root";
      return;
    }
    for (const char* tool : {"/usr/bin/ip", "/bin/ip", "/usr/sbin/ip", "/sbin/ip"})
      if (m_ip.empty() && ::access(tool, X_OK) == 0) m_ip = tool;
    if (m_ip.empty() || ::access("/usr/sbin/dnsmasq", X_OK) != 0 || (dhclient && ::access("/sbin/dhclient", X_OK) != 0)) {
      m_skip = "ip, dnsmasq (dnsmasq-base) or dhclient (isc-dhcp-client) is missing";
      return;
    }
    const std::string id = std::to_string(::getpid() % 100000);
    m_server = "qv70s" + id;
    m_client = "qv70c" + id;
    adapter = "qvd" + id + "b";
    const std::string peer = "qvd" + id + "a";
    const std::string log = dir.file("setup.log");
    auto ip = [&](std::vector<std::string> args) {
      args.insert(args.begin(), m_ip);
      return qvtest::RunProgram(args, "", log) == 0;
    };
    m_made = ip({"netns", "add", m_server});
    m_madeClient = m_made && ip({"netns", "add", m_client});
    const bool ok = m_madeClient && ip({"link", "add", peer, "type", "veth", "peer", "name", adapter}) &&
                    ip({"link", "set", peer, "netns", m_server}) && ip({"link", "set", adapter, "netns", m_client}) &&
                    ip({"-n", m_server, "addr", "add", "10.70.0.1/24", "dev", peer}) &&
                    ip({"-n", m_server, "link", "set", peer, "up"}) && ip({"-n", m_client, "link", "set", adapter, "up"}) &&
                    ip({"-n", m_client, "link", "set", "lo", "up"});
    if (!ok) {
      m_skip = "the namespaces or the veth pair could not be made: " + ipwtest::ReadFile(log);
      return;
    }
    leases = dir.file("dnsmasq.leases");
    m_dnsmasq.start({m_ip, "netns", "exec", m_server, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                     "--no-resolv", "--port=0", "--interface=" + peer, "--bind-interfaces",
                     "--dhcp-range=10.70.0.50,10.70.0.60,1h", "--dhcp-leasefile=" + leases, "--pid-file=" + dir.file("dnsmasq.pid"),
                     "--log-dhcp", "--log-facility=" + dir.file("dnsmasq.log")});
    m_saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + m_client).c_str(), O_RDONLY | O_CLOEXEC);
    m_entered = m_saved >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!m_entered) m_skip = "cannot enter the client namespace";
  }
  ~DhcpNetwork() {
    // The dhclients (the test's and those the component started) name this test's folder.
    qvtest::StopProcessesNaming(m_dir.path(), std::chrono::seconds(10));
    m_dnsmasq.stop();
    if (m_entered) ::setns(m_saved, CLONE_NEWNET);
    if (m_saved >= 0) ::close(m_saved);
    const std::string log = m_dir.file("setup.log");
    if (m_madeClient) qvtest::RunProgram({m_ip, "netns", "del", m_client}, "", log);
    if (m_made) qvtest::RunProgram({m_ip, "netns", "del", m_server}, "", log);
  }
  const std::string& skip() const { return m_skip; }
  void stopServer() { m_dnsmasq.stop(); }
  std::string adapter, leases;

 private:
  const qvtest::TempDir& m_dir;
  std::string m_skip, m_ip, m_server, m_client;
  bool m_made = false, m_madeClient = false, m_entered = false;
  int m_saved = -1;
  ipwtest::Peer m_dnsmasq;
};

//! systemd-networkd as the DHCP client of the client side's `adapter`, run by the test thread in
//! a mount namespace of its own: a fresh /run (networkd's state and lease files, its .network
//! file, the D-Bus system bus socket), and a read-only sysfs of the client's network namespace
//! (networkd then waits for no udev). The component, run on the same thread, sees what networkd
//! writes where it always is; the machine's own /run is never touched. The destructor ends
//! networkd and the bus and takes the thread back to the machine's mount namespace.
class NetworkdClient {
 public:
  //! `hidden`: networkd keeps its state and lease files in a mount namespace of its own below the
  //! test's, out of the component's sight (read through /proc/<pid>/root).
  NetworkdClient(const qvtest::TempDir& dir, const std::string& adapter, bool hidden = false) : m_dir(dir) {
    const passwd* user = ::getpwnam("systemd-network");
    if (::access(kNetworkd, X_OK) != 0 || ::access("/usr/bin/networkctl", X_OK) != 0 ||
        ::access("/usr/bin/dbus-daemon", X_OK) != 0 || user == nullptr) {
      m_skip = "systemd-networkd, networkctl or its user (systemd) or dbus-daemon (dbus-daemon) is missing";
      return;
    }
    m_savedMount = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    m_savedRoot = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_savedFolder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_savedMount < 0 || m_savedRoot < 0 || m_savedFolder < 0 || ::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
      m_skip = std::string("no mount namespace of its own here: ") + std::strerror(errno);
      return;
    }
    m_entered = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      m_skip = "\"/\" is no mount point here";
      return;
    }
    const bool mounted = ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                         ::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!mounted) {
      m_skip = std::string("/run or /sys of its own cannot be mounted: ") + std::strerror(errno);
      return;
    }
    std::filesystem::create_directories("/run/systemd/network");
    std::filesystem::create_directories("/run/systemd/netif");
    std::filesystem::create_directories("/run/dbus");
    if (::chown("/run/systemd/netif", user->pw_uid, user->pw_gid) != 0) {
      m_skip = "networkd's state folder cannot be given to its user";
      return;
    }
    // IPv4 by DHCP only: no link-local or router advertisements to wait for.
    std::ofstream("/run/systemd/network/50-" + adapter + ".network")
        << "[Match]\nName=" << adapter << "\n[Network]\nDHCP=ipv4\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n";
    const std::string bus = dir.file("system-bus.conf");
    std::ofstream(bus) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>"
                          "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                          "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    m_bus = qvtest::StartServer({"/usr/bin/dbus-daemon", "--config-file=" + bus, "--nofork", "--nopidfile"}, dir.file("bus.log"));
    for (int i = 0; i < 100 && ::access("/run/dbus/system_bus_socket", F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!hidden) {
      m_networkd = qvtest::StartServer({kNetworkd}, dir.file("networkd.log"));
    } else {
      // unshare and the shell exec in place: the pid is networkd's.
      m_networkd = qvtest::StartServer({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                        "mount -t tmpfs -o mode=0755,uid=" + std::to_string(user->pw_uid) + ",gid=" +
                                            std::to_string(user->pw_gid) + " tmpfs /run/systemd/netif && exec " + kNetworkd},
                                       dir.file("networkd.log"));
    }
    index = std::to_string(::if_nametoindex(adapter.c_str()));
    leaseFile = (hidden ? "/proc/" + std::to_string(m_networkd) + "/root" : std::string()) + "/run/systemd/netif/leases/" + index;
    for (int i = 0; i < 150 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!holds()) m_failure = "networkd got no lease: " + ipwtest::ReadFile(dir.file("networkd.log"));
  }
  ~NetworkdClient() {
    if (m_networkd > 0) qvtest::StopProcessGroup(m_networkd, std::chrono::seconds(5));
    if (m_bus > 0) qvtest::StopProcessGroup(m_bus, std::chrono::seconds(5));
    if (m_entered) {
      // Entering a mount namespace puts the thread's root at that namespace's own: in a chroot,
      // the machine's "/". The root the test started in is taken back before anything else runs
      // (the network namespaces' removal and the folder's act inside it).
      const bool back = ::setns(m_savedMount, CLONE_NEWNS) == 0 && ::fchdir(m_savedRoot) == 0 && ::chroot(".") == 0 &&
                        ::fchdir(m_savedFolder) == 0;
      if (!back) {
        std::fprintf(stderr, "the DHCP test cannot return to its root and mount namespace: %s\n", std::strerror(errno));
        std::abort();
      }
    }
    if (m_savedMount >= 0) ::close(m_savedMount);
    if (m_savedRoot >= 0) ::close(m_savedRoot);
    if (m_savedFolder >= 0) ::close(m_savedFolder);
  }
  const std::string& skip() const { return m_skip; }
  //! Why networkd could not be brought to hold a lease; "" when it holds one.
  const std::string& failure() const { return m_failure; }
  bool holds() const { return ipwtest::ReadFile(leaseFile).find("\nADDRESS=") != std::string::npos; }
  //! networkd ends at once, leaving its lease file and address as they are.
  void kill() {
    if (m_networkd > 0) ::kill(m_networkd, SIGKILL);
    qvtest::StopProcessGroup(m_networkd, std::chrono::seconds(5));
  }
  std::string status(const std::string& adapter) const {
    return ipwtest::Shell("/usr/bin/networkctl status --no-pager " + adapter + " 2>&1");
  }
  std::string log() const { return ipwtest::ReadFile(m_dir.file("networkd.log")); }
  std::string index, leaseFile;

 private:
  static constexpr const char* kNetworkd = "/lib/systemd/systemd-networkd";
  const qvtest::TempDir& m_dir;
  std::string m_skip, m_failure;
  bool m_entered = false;
  int m_savedMount = -1, m_savedRoot = -1, m_savedFolder = -1;
  pid_t m_bus = -1, m_networkd = -1;
};

//! A file's modification time in nanoseconds (0 when it does not exist).
int64_t dhcpModified(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

//! dnsmasq's lease database ("expiry mac address name client-id" lines): the first line's expiry
//! and address, "" when it holds none.
std::pair<std::string, std::string> dhcpGranted(const std::string& leases) {
  std::istringstream in(ipwtest::ReadFile(leases));
  std::string expiry, mac, address;
  in >> expiry >> mac >> address;
  return {expiry, address};
}

size_t dhcpCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(IpwIPInfoDhcp, ReleaseAndRenewThroughNetworkdAgainstDnsmasq) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  DhcpNetwork net(dir, false);
  if (!net.skip().empty()) GTEST_SKIP() << net.skip();
  NetworkdClient networkd(dir, net.adapter);
  if (!networkd.skip().empty()) GTEST_SKIP() << networkd.skip();
  ASSERT_EQ(networkd.failure(), "") << ipwtest::ReadFile(dir.file("dnsmasq.log"));
  const std::string address = dhcpGranted(net.leases).second;
  ASSERT_EQ(address.rfind("10.70.0.", 0), 0u) << address;
  const std::string head = "import ipw.ipinfo\ni = ipw.ipinfo.create()\n" + pick(net.adapter);
  auto obtained = [&] { return dhcpCtime(dhcpModified(networkd.leaseFile) / 1000000000); };
  EXPECT_EQ(ipwtest::RunOk(head + "print i.AdapterIPAddress, i.AdapterDHCPEnabled, i.AdapterDHCPServer\nprint i.AdapterLeaseObtained\n"),
            address + " 1 10.70.0.1\n" + obtained() + "\n");

  // Renewal: the server answers a request for the same address, the lease runs from then on.
  const std::string expiry = dhcpGranted(net.leases).first;
  const size_t acks = dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPACK(");
  const int64_t written = dhcpModified(networkd.leaseFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later second for the expiry
  const std::string renewed =
      ipwtest::RunOk(head + "print i.DHCPRenew()\nprint i.AdapterIPAddress, i.AdapterDHCPEnabled\nprint i.AdapterLeaseObtained\n");
  EXPECT_EQ(renewed, "0\n" + address + " 1\n" + obtained() + "\n");
  EXPECT_GT(dhcpModified(networkd.leaseFile), written);
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPACK("), acks + 1);
  // dnsmasq pings an address it has taken back before it offers it again: seconds.
  auto settles = [&](auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  EXPECT_TRUE(settles([&] { return dhcpGranted(net.leases).first > expiry; })) << dhcpGranted(net.leases).first << " " << expiry;

  // Release: the server takes the address back, networkd lets the lease go; a second release
  // finds none, and to another component the adapter is a static one.
  EXPECT_EQ(ipwtest::RunOk(head +
                           "print i.DHCPRelease()\n"
                           "print repr(i.AdapterIPAddress), i.AdapterDHCPEnabled\n"
                           "print i.DHCPRelease(), i.LastErrorCode\n"),
            "0\n'' 0\n703 703\n");
  EXPECT_TRUE(settles([&] { return dhcpGranted(net.leases).second.empty(); })) << ipwtest::ReadFile(net.leases);
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPRELEASE(qvd"), 1u);
  EXPECT_FALSE(networkd.holds());
  EXPECT_EQ(networkd.status(net.adapter).find(address), std::string::npos) << networkd.status(net.adapter);
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRenew(), i.DHCPRelease()\n"), "703 703\n");

  // The component that released the lease renews it: networkd asks again and holds one.
  ASSERT_EQ(qvtest::RunProgram({"/usr/bin/networkctl", "up", net.adapter}, "", dir.file("networkctl.log")), 0);
  ASSERT_TRUE(settles([&] { return networkd.holds(); })) << networkd.log() << ipwtest::ReadFile(dir.file("dnsmasq.log"));
  EXPECT_EQ(ipwtest::RunOk(head +
                           "print i.DHCPRelease(), i.AdapterDHCPEnabled\n"
                           "print i.DHCPRenew()\n"
                           "print i.AdapterIPAddress, i.AdapterDHCPEnabled, i.AdapterDHCPServer\n"),
            "0 0\n0\n" + address + " 1 10.70.0.1\n");
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPRELEASE(qvd"), 2u);
  EXPECT_TRUE(settles([&] { return dhcpGranted(net.leases).second == address; })) << ipwtest::ReadFile(net.leases);
  EXPECT_NE(networkd.status(net.adapter).find(address + " (DHCP4 via 10.70.0.1)"), std::string::npos)
      << networkd.status(net.adapter);

  // Failures: a renewal no server answers, and one networkd is not there to make.
  net.stopServer();
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRenew(), i.LastErrorCode, i.GetLastErrorCode(), i.AdapterDHCPEnabled\n"), "801 801 801 1\n");
  networkd.kill();
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRenew(), i.LastErrorCode, i.GetLastErrorCode(), i.AdapterDHCPEnabled\n"), "801 801 801 1\n");
}

//! Mounts an overlay on `folder` in the test's mount namespace, its upper layer in the private
//! /run: what the test adds there is seen by the test thread only.
bool dhcpOverlay(const std::string& folder, const std::string& name) {
  const std::string upper = "/run/overlay/" + name, work = "/run/overlay/" + name + "-work";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  return ::mount("overlay", folder.c_str(), "overlay", 0, ("lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work).c_str()) == 0;
}

// NetworkManager is not installed here (its package would upgrade systemd and bring udev onto the
// machine). Its path runs against the closest real stand-in: nmcli's "device connect" and
// "device disconnect" done by systemd-networkd, the DHCP client NetworkManager's internal one is
// built like, which writes the same lease form; the lease is kept where NetworkManager keeps its
// (/var/lib/NetworkManager/internal-<connection>-<adapter>.lease), and networkd's own files are out
// of the component's sight. dnsmasq is the oracle, as for networkd.
TEST_F(IpwIPInfoDhcp, ReleaseAndRenewThroughNetworkManagersToolAgainstDnsmasq) {
  QV_REQUIRE_SERVER();
  if (::access("/usr/sbin/NetworkManager", X_OK) == 0 || ::access("/usr/bin/nmcli", X_OK) == 0)
    GTEST_SKIP() << "NetworkManager is installed here: the stand-in would hide its nmcli";
  qvtest::TempDir dir;
  DhcpNetwork net(dir, false);
  if (!net.skip().empty()) GTEST_SKIP() << net.skip();
  NetworkdClient networkd(dir, net.adapter, true);
  if (!networkd.skip().empty()) GTEST_SKIP() << networkd.skip();
  ASSERT_EQ(networkd.failure(), "") << ipwtest::ReadFile(dir.file("dnsmasq.log"));
  if (!dhcpOverlay("/usr/bin", "bin") || !dhcpOverlay("/var/lib", "lib"))
    GTEST_SKIP() << "no overlay file system for the stand-in nmcli: " << std::strerror(errno);
  std::filesystem::create_directories("/var/lib/NetworkManager");
  const std::string kept = "/var/lib/NetworkManager/internal-0f5e4d3c-" + net.adapter + ".lease";
  const std::string calls = dir.file("nmcli.calls");
  std::ofstream("/usr/bin/nmcli")
      << "#!/bin/sh\n"
         "echo \"$*\" >> " << calls << "\n"
         "[ \"$1\" = --wait ] && shift 2\n"
         "held=" << networkd.leaseFile << "\nkept=" << kept << "\n"
         "case \"$1 $2\" in\n"
         "'device connect')\n"
         "  old=$(stat -c %y.%i \"$held\" 2>/dev/null)\n"
         "  if [ -n \"$old\" ]; then /usr/bin/networkctl renew \"$3\"; else /usr/bin/networkctl up \"$3\"; fi || exit 4\n"
         "  i=0\n"
         "  while [ $i -lt 150 ]; do\n"
         "    new=$(stat -c %y.%i \"$held\" 2>/dev/null)\n"
         "    [ -n \"$new\" ] && [ \"$new\" != \"$old\" ] && grep -q '^ADDRESS=' \"$held\" && cp \"$held\" \"$kept\" && exit 0\n"
         "    sleep 0.1; i=$((i + 1))\n"
         "  done\n"
         "  exit 4 ;;\n"
         "'device disconnect')\n"
         "  /usr/bin/networkctl down \"$3\" || exit 4\n"
         "  i=0\n"
         "  while [ -e \"$held\" ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done\n"
         "  exit 0 ;;\n"
         "esac\n"
         "exit 2\n";
  ::chmod("/usr/bin/nmcli", 0755);
  std::filesystem::copy_file(networkd.leaseFile, kept);
  const std::string address = dhcpGranted(net.leases).second;
  ASSERT_EQ(address.rfind("10.70.0.", 0), 0u) << address;
  const std::string head = "import ipw.ipinfo\ni = ipw.ipinfo.create()\n" + pick(net.adapter);
  EXPECT_EQ(ipwtest::RunOk(head + "print i.AdapterIPAddress, i.AdapterDHCPEnabled, i.AdapterDHCPServer\n"),
            address + " 1 10.70.0.1\n");
  auto settles = [&](auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  const size_t acks = dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPACK(");
  // Renewal, release (the server takes the address back; NetworkManager keeps its lease file), a
  // second release that finds no lease, and the renewal of the one released.
  EXPECT_EQ(ipwtest::RunOk(head +
                           "print i.DHCPRenew()\n"
                           "print i.AdapterIPAddress, i.AdapterDHCPEnabled\n"
                           "print i.DHCPRelease()\n"
                           "print repr(i.AdapterIPAddress), i.AdapterDHCPEnabled\n"
                           "print i.DHCPRelease(), i.LastErrorCode\n"),
            "0\n" + address + " 1\n0\n'' 0\n703 703\n");
  EXPECT_TRUE(settles([&] { return dhcpGranted(net.leases).second.empty(); })) << ipwtest::ReadFile(net.leases);
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPRELEASE(qvd"), 1u);
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPACK("), acks + 1);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(ipwtest::ReadFile(calls), "--wait 30 device connect " + net.adapter + "\n--wait 30 device disconnect " + net.adapter + "\n");
  ASSERT_EQ(qvtest::RunProgram({"/usr/bin/networkctl", "up", net.adapter}, "", dir.file("networkctl.log")), 0);
  ASSERT_TRUE(settles([&] { return networkd.holds(); })) << networkd.log() << ipwtest::ReadFile(dir.file("dnsmasq.log"));
  std::filesystem::copy_file(networkd.leaseFile, kept, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRelease(), i.DHCPRenew()\nprint i.AdapterIPAddress, i.AdapterDHCPEnabled\n"),
            "0 0\n" + address + " 1\n");
  EXPECT_TRUE(settles([&] { return dhcpGranted(net.leases).second == address; })) << ipwtest::ReadFile(net.leases);
  EXPECT_EQ(dhcpCount(ipwtest::ReadFile(dir.file("dnsmasq.log")), "DHCPRELEASE(qvd"), 2u);
  // nmcli failing is the renewal's failure.
  net.stopServer();
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRenew(), i.LastErrorCode, i.GetLastErrorCode(), i.AdapterDHCPEnabled\n"), "801 801 801 1\n");
}

TEST_F(IpwIPInfoDhcp, ReleaseAndRenewThroughDhclientAgainstDnsmasq) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  DhcpNetwork net(dir);
  if (!net.skip().empty()) GTEST_SKIP() << net.skip();
  // The client's script sets the address it is given and takes it away again; it never touches
  // the machine's resolver settings.
  const std::string script = dir.file("dhclient-script");
  std::ofstream(script) << "#!/bin/sh\ncase \"$reason\" in\n"
                           "  BOUND|RENEW|REBIND|REBOOT) ip addr replace \"$new_ip_address/24\" dev \"$interface\" ;;\n"
                           "  RELEASE|EXPIRE|FAIL|STOP) [ -n \"$old_ip_address\" ] && ip addr del \"$old_ip_address/24\" dev \"$interface\" ;;\n"
                           "esac\nexit 0\n";
  ::chmod(script.c_str(), 0700);
  const std::string lf = dir.file("client.leases");
  ASSERT_EQ(qvtest::RunProgram({"/sbin/dhclient", "-1", "-sf", script, "-lf", lf, "-pf", dir.file("client.pid"), net.adapter}, "",
                               dir.file("dhclient.log")),
            0)
      << ipwtest::ReadFile(dir.file("dhclient.log")) << ipwtest::ReadFile(dir.file("dnsmasq.log"));
  auto granted = [&] {
    // dnsmasq's lease database: "expiry mac address name client-id" lines.
    std::istringstream in(ipwtest::ReadFile(net.leases));
    std::string expiry, mac, address;
    in >> expiry >> mac >> address;
    return address;
  };
  const std::string address = granted();
  ASSERT_EQ(address.rfind("10.70.0.", 0), 0u) << address;
  const std::string head = "import ipw.ipinfo\ni = ipw.ipinfo.create()\n" + pick(net.adapter);
  EXPECT_EQ(ipwtest::RunOk(head + "print i.AdapterIPAddress, i.AdapterDHCPEnabled, i.AdapterDHCPServer\n"),
            address + " 1 10.70.0.1\n");
  // One component: release, a second release finds no lease, the renewal asks again as the
  // released client did, a renewal of the held lease replaces the running client.
  EXPECT_EQ(ipwtest::RunOk(head +
                           "print i.DHCPRelease()\n"
                           "print repr(i.AdapterIPAddress), i.AdapterDHCPEnabled\n"
                           "print i.DHCPRelease(), i.LastErrorCode\n"
                           "print i.DHCPRenew()\n"
                           "print i.AdapterIPAddress, i.AdapterDHCPEnabled\n"
                           "print i.DHCPRenew()\n"
                           "print i.AdapterIPAddress, i.AdapterDHCPEnabled, i.AdapterDHCPServer\n"),
            "0\n'' 0\n703 703\n0\n" + address + " 1\n0\n" + address + " 1 10.70.0.1\n");
  // dnsmasq writes its database just after it answers.
  auto settles = [&](const std::string& want) {
    for (int i = 0; i < 100 && granted() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return granted();
  };
  EXPECT_EQ(settles(address), address);
  const std::string log = ipwtest::ReadFile(dir.file("dnsmasq.log"));
  EXPECT_NE(log.find("DHCPRELEASE(qvd"), std::string::npos);
  EXPECT_NE(log.rfind("DHCPACK(qvd"), std::string::npos);
  // One client holds the lease after the renewals.
  EXPECT_EQ(ipwtest::Shell("pgrep -c -f -- '[-]lf " + lf + "'"), "1\n");
  // Another component releases the held lease: the server takes the address back. To a third,
  // the released adapter is a static one.
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRelease()\n"), "0\n");
  EXPECT_EQ(settles(""), "");
  EXPECT_EQ(ipwtest::RunOk(head + "print i.DHCPRenew(), i.DHCPRelease(), i.AdapterDHCPEnabled\n"), "703 703 0\n");
}

}  // namespace
