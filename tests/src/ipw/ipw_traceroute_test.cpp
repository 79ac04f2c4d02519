// tests/src/ipw/ipw_traceroute_test.cpp — "ipw.traceroute": member table and script surface, a
// trace to loopback against "traceroute -n", and a trace through a router: client, router and
// target in network namespaces of their own (children of the test), joined by veth pairs.
#include <sched.h>

#include "netkit/nk_traceroute.h"
#include "src/ipw/ipw_traceroute.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Checks the "ipw.traceroute" object's member table and script results, then compares its traces
// with those of the traceroute program. The first two tests run scripts in the program the suite
// has started. The router test forks a child that builds a small network in separate namespaces,
// calls the TraceRoute_ functions directly and sends one line of text back through a pipe. The
// parent splits that line and does the checking, so assertions stay in the test process.
class IpwTraceRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_TraceRoute_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(IpwTraceRoute, MemberTableAndScriptSurface) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kTraceRouteDescription);
  // 5 methods, 12 getters and 6 setters make 23. The indexes below pin the seams: TraceTo is the
  // last method, GetLastErrorCode the first getter and SetTimeout the last setter.
  ASSERT_EQ(t.members.size(), 23u);
  EXPECT_EQ(t.members[4].name, "TraceTo");
  EXPECT_EQ(t.members[5].name, "GetLastErrorCode");
  EXPECT_EQ(t.members[22].name, "SetTimeout");
  EXPECT_EQ(t.getters.size(), 12u);
  EXPECT_EQ(t.setters.size(), 6u);
  // The .invalid domain is reserved and never resolves, so the trace fails without depending on a
  // real host. TraceTo returns 310, LastErrorCode repeats it, and HopCount stays 0.
  EXPECT_EQ(ipwtest::RunOk("import ipw.traceroute\nr = ipw.traceroute.create()\n"
                     "try:\n    print r.HopHostName\nexcept TypeError, e:\n    print msg(e)\n"
                     "try:\n    ipw.traceroute.create(1)\nexcept TypeError, e:\n    print msg(e)\n"
                     "print r.TraceTo('no.such.host.invalid'), r.LastErrorCode, r.HopCount, r.GetHopTime(2), r.HopLimit\n"),
            "gethophostname requires 1 arguments, 0 given\n"
            "create requires 0 arguments, 1 given\n"
            "310 310 0 104 30\n");
}

TEST_F(IpwTraceRoute, LoopbackAsTracerouteSeesIt) {
  QV_REQUIRE_SERVER();
  std::string out = ipwtest::RunOk("import ipw.traceroute\nr = ipw.traceroute.create()\nr.HopTimeout = 2\n"
                             "print r.TraceTo('127.0.0.1'), r.HopCount, r.GetHopHostAddress(1)\n");
  EXPECT_EQ(out.substr(0, out.find(' ', out.find(' ') + 1)), "0 1") << out;
  EXPECT_NE(out.find(" 127.0.0.1"), std::string::npos) << out;
  if (ipwtest::HaveProgram("traceroute")) {
    std::string theirs;
    // One probe per hop and numeric output keep the lines predictable; tail drops the heading
    // line.
    FILE* p = popen("traceroute -n -q 1 -w 2 127.0.0.1 2>/dev/null | tail -n +2", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) theirs += buf;
    pclose(p);
    EXPECT_EQ(theirs.rfind(" 1  127.0.0.1", 0), 0u) << theirs;
  }
}

// Runs in a child: the client's namespace is the child's, the router and the target are its
// children parked in theirs. Answers "rc hops hop1 hop2|traceroute's lines", or "skip ...".
std::string TraceThroughARouter() {
  const int flags = CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
  // Both ids are read before unshare, since in a new user namespace without a mapping they would
  // read as the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(flags) != 0) return "skip unshare refused";
  if (flags & CLONE_NEWUSER) {
    // Root of the new user namespace, as `unshare -r` makes it.
    auto put = [](const char* file, const std::string& text) {
      FILE* f = std::fopen(file, "w");
      bool ok = f != nullptr && std::fputs(text.c_str(), f) >= 0;
      // The text is buffered, so a refusal by the kernel may show only when fclose flushes it.
      if (f != nullptr) ok = std::fclose(f) == 0 && ok;
      return ok;
    };
    // An unprivileged process may write gid_map only after setgroups is denied, so this comes
    // first.
    put("/proc/self/setgroups", "deny");
    // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of
    // one.
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return "skip no user namespace mapping";
  }
  int hold[2];
  if (pipe(hold) != 0) return "skip pipe";
  pid_t parked[2] = {-1, -1};
  for (pid_t& p : parked) {
    p = fork();
    if (p == 0) {
      // Without this the child would hold a write end itself, and its read would never see the
      // pipe close.
      close(hold[1]);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      char c;
      ssize_t ignored = read(hold[0], &c, 1);  // until the client closes the pipe
      (void)ignored;
      _exit(0);
    }
  }
  close(hold[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the children are in their namespaces
  const std::string router = std::to_string(parked[0]), target = std::to_string(parked[1]);
  const std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 netns " + router +
      " && ip addr add 10.9.1.1/24 dev v0 && ip link set v0 up && ip route add default via 10.9.1.2"
      " && nsenter -t " + router + " -n sh -c 'ip link set lo up && ip addr add 10.9.1.2/24 dev v1 && ip link set v1 up"
      " && ip link add v2 type veth peer name v3 netns " + target +
      " && ip addr add 10.9.2.1/24 dev v2 && ip link set v2 up && echo 1 > /proc/sys/net/ipv4/ip_forward"
      " && echo 0 > /proc/sys/net/ipv4/icmp_ratelimit'"
      " && nsenter -t " + target + " -n sh -c 'ip link set lo up && ip addr add 10.9.2.2/24 dev v3 && ip link set v3 up"
      " && ip route add default via 10.9.2.1 && echo 0 > /proc/sys/net/ipv4/icmp_ratelimit'";
  std::string report = "skip the namespaces could not be joined";
  if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0) {
    netkit::Handle h = TraceRoute_Create(nullptr, nullptr);
    TraceRoute_Set(h, TraceRoute_Ids::kHopTimeout, 0, 2, 0);
    char host[] = "10.9.2.2";
    void* values[2] = {host, nullptr};
    int lengths[2] = {0, 0};
    const int rc = TraceRoute_Do(h, TraceRoute_Ids::kTraceTo, 1, values, lengths);
    int n = 0;
    const int hops = static_cast<int>(TraceRoute_Get(h, TraceRoute_Ids::kHopCount, 0, &n));
    report = std::to_string(rc) + " " + std::to_string(hops);
    for (int i = 1; i <= hops && i <= 4; ++i) {
      const char* a = reinterpret_cast<const char*>(TraceRoute_Get(h, TraceRoute_Ids::kHopHostAddress, i, &n));
      report += std::string(" ") + (a != nullptr ? a : "?");
    }
    TraceRoute_Destroy(h);
    // The shell inherits this process's network namespace, so traceroute sees the same router.
    report += "|" + ipwtest::Shell("traceroute -n -q 1 -w 2 10.9.2.2 2>/dev/null | tail -n +2");
  }
  close(hold[1]);
  for (pid_t p : parked) {
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process this one may
    // signal.
    if (p <= 0) continue;
    kill(p, SIGKILL);
    // The parked children also inherited the report pipe's write end; they must be gone for the
    // parent to reach the end of its read.
    waitpid(p, nullptr, 0);
  }
  return report;
}

TEST_F(IpwTraceRoute, ThroughARouterInNamespacesAsTracerouteSeesIt) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("traceroute") || !ipwtest::HaveProgram("nsenter")) GTEST_SKIP() << "traceroute or nsenter missing";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The fork confines unshare to the child, leaving the test process in its own network. _exit
  // keeps the child out of the parent's exit handlers and remaining tests.
  if (child == 0) {
    close(fds[0]);
    const std::string report = TraceThroughARouter();
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  // The read loop ends only when no write end is open, this one included.
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  // Only a report that starts with "skip" is skipped; an empty one, from a child that died early,
  // fails the comparison below.
  if (report.rfind("skip", 0) == 0) GTEST_SKIP() << report;
  const std::string ours = report.substr(0, report.find('|'));
  const std::string theirs = report.substr(report.find('|') + 1);
  EXPECT_EQ(ours, "0 2 10.9.1.2 10.9.2.2") << theirs;
  EXPECT_EQ(theirs.rfind(" 1  10.9.1.2", 0), 0u) << theirs;
  EXPECT_NE(theirs.find("\n 2  10.9.2.2"), std::string::npos) << theirs;
}

}  // namespace
