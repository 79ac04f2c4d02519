// tests/src/ipw/ipw_ping_test.cpp — "ipw.ping": member table and script surface, echo replies
// from 127.0.0.1 and ::1, a timeout inside a network namespace of its own whose loopback ignores
// echo requests, and the wake-on-LAN magic packet at a local socket.
#include <sched.h>

#include <cstring>

#include "netkit/nk_ping.h"
#include "src/ipw/ipw_ping.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Exercises the ping component at two levels: through scripts, and in one test through its C
// functions directly. Scripts cover the member table, argument errors, echo replies from loopback
// and the wake-on-LAN packet, which a local UDP socket receives. The timeout test forks a child
// that enters its own network namespace and reports through a pipe. Tests that need ICMP sockets
// or namespaces skip themselves where the system refuses these.
class IpwPing : public ::testing::Test {
 protected:
  // Starts one program for all tests of the suite, with the ping registrar appended after the
  // script host's modules and the common wrapper module.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_Ping_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

//! Whether this process may open an ICMP socket at all (datagram or raw).
bool canPing() {
  // On Linux the datagram kind is open to groups within ping_group_range, while the raw kind needs
  // CAP_NET_RAW; either will do. Only IPv4 is probed here.
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(IpwPing, MemberTableAndScriptSurface) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kPingDescription);
  // Six callable names come before the properties, then 12 getters and 7 setters: 6 + 12 + 7 = 25.
  // The assertion also guards the indexing below.
  ASSERT_EQ(t.members.size(), 25u);
  const std::vector<std::string> first = {"seteventhandler", "Config", "DoEvents", "Interrupt", "PingHost", "WakeOnLAN",
                                          "GetLastErrorCode", "GetActive", "SetActive", "GetIdle"};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(t.members[i].name, first[i]) << i;
  EXPECT_EQ(t.getters.size(), 12u);
  EXPECT_EQ(t.setters.size(), 7u);
  // The .invalid domain is reserved and does not resolve, so the ping gives 310 without needing a
  // network, and LastErrorCode keeps it. The rest of that line pins the defaults for timeout and
  // time to live. The malformed hardware address and a time to live of 0 both give 105, and Config
  // with a bare name reads the setting, here 9.
  EXPECT_EQ(ipwtest::RunOk("import ipw.ping\n"
                    "try:\n    ipw.ping.create(1)\nexcept TypeError, e:\n    print msg(e)\n"
                    "p = ipw.ping.create()\n"
                    "try:\n    p.WakeOnLAN('h')\nexcept TypeError, e:\n    print msg(e)\n"
                    "print p.PingHost('no.such.host.invalid'), p.LastErrorCode, p.Idle, p.Timeout, p.TimeToLive\n"
                    "print p.WakeOnLAN('127.0.0.1', 'zz'), p.SetTimeToLive(0), p.Config('WakeOnLANPort')\n"),
            "create requires 0 arguments, 1 given\n"
            "wakeonlan requires 2 arguments, 1 given\n"
            "310 310 1 10 64\n"
            "105 105 9\n");
}

TEST_F(IpwPing, EchoFromLoopbackWithSource) {
  QV_REQUIRE_SERVER();
  if (!canPing()) GTEST_SKIP() << "no ICMP socket: ping_group_range excludes us and CAP_NET_RAW is missing";
  // RequestId grows by one with each ping on the same object, so the second line expects 2 even
  // though the source address and packet size changed in between.
  EXPECT_EQ(ipwtest::RunOk("import ipw.ping\np = ipw.ping.create()\np.Timeout = 5\n"
                    "print p.PingHost('127.0.0.1'), p.ResponseSource, p.RequestId\n"
                    "p.LocalHost = '127.0.0.1'\np.PacketSize = 1000\n"
                    "print p.PingHost('127.0.0.1'), p.ResponseSource, p.RequestId\n"),
            "0 127.0.0.1 1\n0 127.0.0.1 2\n");
  // ::1 where the machine has IPv6 on loopback (ping -6 is the oracle).
  if (std::system("ping -6 -c 1 -W 2 ::1 >/dev/null 2>&1") == 0) {
    EXPECT_EQ(ipwtest::RunOk("import ipw.ping\np = ipw.ping.create()\np.Timeout = 5\np.LocalHost = '::1'\n"
                      "print p.PingHost('::1'), p.ResponseSource\n"),
              "0 ::1\n");
  }
}

// In a network namespace of its own (a child process), loopback up and echo requests ignored:
// the ping answers timedOut after Timeout. Nothing of the machine's network is changed.
TEST_F(IpwPing, TimeoutInANamespaceThatIgnoresEchoRequests) {
  QV_REQUIRE_SERVER();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // unshare changes the network of the calling process, so it happens in a child and the test
  // process keeps its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // Creating a network namespace needs a privilege that root has; other users get it by creating
    // a user namespace in the same call.
    int flags = CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    // The report is the only protocol between the two processes: text beginning with "skip"
    // explains why the test could not run, otherwise it is the code and the elapsed milliseconds,
    // such as "303 1002".
    std::string report = "skip unshare refused";
    if (unshare(flags) == 0) {
      report = "skip setup failed";
      int lo = std::system("ip link set lo up >/dev/null 2>&1");
      FILE* f = std::fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");
      bool ignoring = f != nullptr && std::fputs("1", f) >= 0;
      // fputs only fills a buffer, so a refused write may first show when fclose flushes it. Both
      // results must be good before the ping is tried.
      if (f != nullptr) ignoring = std::fclose(f) == 0 && ignoring;
      if (lo == 0 && ignoring) {
        netkit::Handle h = Ping_Create(nullptr, nullptr);
        // A timeout of one second, well below the default of 10, keeps the test short and makes
        // the two cases distinguishable.
        Ping_Set(h, Ping_Ids::kTimeout, 0, 1, 0);
        char host[] = "127.0.0.1";
        void* values[2] = {host, nullptr};
        int lengths[2] = {0, 0};
        auto start = std::chrono::steady_clock::now();
        int rc = Ping_Do(h, Ping_Ids::kPingHost, 1, values, lengths);
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        Ping_Destroy(h);
        report = std::to_string(rc) + " " + std::to_string(ms);
      }
    }
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    // Leaves without running exit handlers or flushing stdio buffers inherited from the test
    // process, and keeps the child from going on with the remaining tests.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the pipe.
  close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (report.rfind("skip", 0) == 0) GTEST_SKIP() << report;
  int rc = 0;
  long ms = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %ld", &rc, &ms), 2) << report;
  EXPECT_EQ(rc, 303);
  // The lower bound allows a little slack under one second. The upper one tolerates a busy machine
  // yet stays below the default of 10 seconds, so it also shows that the timeout set was used.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 6000);
}

TEST_F(IpwPing, WakeOnLanReachesALocalSocket) {
  QV_REQUIRE_SERVER();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the script.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // If no packet arrives, recv returns -1 after five seconds and the length check fails instead of
  // the test hanging.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string port = std::to_string(ntohs(a.sin_port));
  // Config with a value answers that value. The second address has only five bytes and gives 105.
  EXPECT_EQ(ipwtest::RunOk("import ipw.ping\np = ipw.ping.create()\nprint p.Config('WakeOnLANPort=" + port +
                    "')\nprint p.WakeOnLAN('127.0.0.1', '00:11:22:aa:BB:cc'), p.WakeOnLAN('127.0.0.1', '00-11-22-33-44')\n"),
            port + "\n0 105\n");
  unsigned char got[200];
  ssize_t n = recv(fd, got, sizeof got, 0);
  close(fd);
  // Six bytes of 0xff and sixteen copies of the six-byte address: 6 + 16 * 6 = 102. The buffer is
  // larger, so a longer packet would be noticed too.
  ASSERT_EQ(n, 102);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], 0xff);
  const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  // Copy r starts at 6 + 6 * r, so the last one covers bytes 96 to 101. The comparison also shows
  // that upper and lower case digits are read alike.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(std::memcmp(got + 6 + 6 * r, mac, 6), 0) << r;
}

}  // namespace
