// tests/src/ipw/ipw_traceroute_test.cpp — "ipw.traceroute": member table and script surface, and
// a trace to loopback against "traceroute -n".
#include "netkit/nk_traceroute.h"
#include "src/ipw/ipw_traceroute.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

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
  ASSERT_EQ(t.members.size(), 23u);
  EXPECT_EQ(t.members[4].name, "TraceTo");
  EXPECT_EQ(t.members[5].name, "GetLastErrorCode");
  EXPECT_EQ(t.members[22].name, "SetTimeout");
  EXPECT_EQ(t.getters.size(), 12u);
  EXPECT_EQ(t.setters.size(), 6u);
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
    FILE* p = popen("traceroute -n -q 1 -w 2 127.0.0.1 2>/dev/null | tail -n +2", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) theirs += buf;
    pclose(p);
    EXPECT_EQ(theirs.rfind(" 1  127.0.0.1", 0), 0u) << theirs;
  }
}

}  // namespace
