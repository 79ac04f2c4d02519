// tests/src/ipw/ipw_syslog_test.cpp — "ipw.syslog": its member table, what the library is handed,
// packets seen by a Python UDP sink and filed by rsyslogd, and receiving with Active.
#include <regex>

#include "netkit/nk_syslog.h"
#include "src/ipw/ipw_syslog.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Starts the script host once with ipw.syslog registered. The tests then approach the component
// from several sides: scripts run in that host, a direct method call on an object backed by a mock
// library, outside programs that receive its packets, and the library's own functions used as
// sender and receiver.
class IpwSysLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_SysLog_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

// A failed script is reported with its error and line, but the check doesn't stop the test, so the
// caller still compares whatever output there was.
std::string runOk(const std::string& script) {
  AXO_ScriptOutcome outcome = ipwtest::RunScript(script);
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  return ipwtest::Lines(outcome.output);
}

// The position in the table is the number that callMethod expects, so looking it up by name keeps
// the test independent of the order. Returns -1 if the name is absent.
int syslogMemberIndex(const IPW_MemberTable& t, const std::string& name) {
  for (size_t i = 0; i < t.members.size(); ++i)
    if (t.members[i].name == name) return static_cast<int>(i);
  return -1;
}

TEST_F(IpwSysLog, MemberTable) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kSysLogDescription);
  const std::vector<std::string> names = {"seteventhandler", "Config", "DoEvents", "SendPacket", "GetLastErrorCode",
                                          "GetActive", "SetActive", "GetLocalHost", "SetLocalHost", "GetLocalPort",
                                          "SetLocalPort", "GetRemoteHost", "SetRemoteHost", "GetRemotePort", "SetRemotePort"};
  // Sizes must match before the loop indexes both lists. The 15 names are four plain methods, six
  // getters and five setters; LastErrorCode has no setter.
  ASSERT_EQ(t.members.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.members[i].name, names[i]) << i;
  EXPECT_EQ(t.getters.size(), 6u);
  EXPECT_EQ(t.setters.size(), 5u);
}

TEST_F(IpwSysLog, ScriptSurfaceAndWhatTheLibrarySees) {
  QV_REQUIRE_SERVER();
  // Wrong argument counts and types raise TypeError, while bad values come back as codes. Facility
  // 24 and severity 8 each lie one past the syslog ranges 0 to 23 and 0 to 7 and give 501. A valid
  // packet without a RemoteHost gives 310. Local port 0 lets the system choose, so after Active
  // the script checks only that LocalPort is above 0. RemotePort starts at 514, and setting it to
  // 0 gives 105.
  EXPECT_EQ(runOk("import ipw.syslog\n"
                  "try:\n    ipw.syslog.create(1)\nexcept TypeError, e:\n    print msg(e)\n"
                  "s = ipw.syslog.create()\n"
                  "try:\n    s.SendPacket('a', 6, 'x')\nexcept TypeError, e:\n    print msg(e)\n"
                  "s.LocalHost = '127.0.0.1'\ns.LocalPort = 0\ns.Active = 1\nprint s.Active, s.LastErrorCode\nif s.LocalPort > 0:\n    print 'bound'\n"
                  "print s.SendPacket(24, 1, 'x'), s.SendPacket(1, 8, 'x'), s.LastErrorCode\n"
                  "print s.SendPacket(1, 6, 'x'), s.GetLastErrorCode()\n"
                  "print s.RemotePort, s.SetRemotePort(0), repr(s.Config('x=1'))\n"),
            "create requires 0 arguments, 1 given\n"
            "Index 0 requires IntType arguments, StringType given\n"
            "1 0\nbound\n"
            "501 501 501\n"
            "310 310\n"
            "514 105 ''\n");

  // The holder keeps the object alive for the rest of the test; s is only a typed pointer to it
  // and must not outlive the holder.
  AXO_Object holder(new IPW_SysLog(kSysLogMockLibrary));
  auto* s = static_cast<IPW_SysLog*>(holder.get());
  netkit::MockComponent* mock = netkit::mockOf(s->handle());
  ASSERT_NE(mock, nullptr);
  // Drops whatever was recorded while the object was set up, so that the count below covers
  // SendPacket alone.
  mock->clearCalls();
  AXO_Object result;
  // Calls by table index with script-style arguments, so the conversion from script values to the
  // library's is tested along with the call.
  s->callMethod(result, syslogMemberIndex(s->memberTable(), "SendPacket"),
                ipwtest::argsOf({ipwtest::num(1), ipwtest::num(6), ipwtest::str("hello")}), AXO_Dictionary());
  ASSERT_EQ(mock->calls().size(), 1u);
  const netkit::MockCall& call = mock->calls()[0];
  EXPECT_EQ(call.op, "do");
  EXPECT_EQ(call.id, SysLog_Ids::kSendPacket);
  ASSERT_EQ(call.values.size(), 3u);
  EXPECT_EQ(call.values[0].integer, 1);
  EXPECT_EQ(call.values[1].integer, 6);
  EXPECT_EQ(call.values[2].bytes, "hello");
}

// A Python UDP sink writes the first datagram it gets to a file.
TEST_F(IpwSysLog, PacketAsAPythonSinkSeesIt) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  std::string out = tmp.file("packet");
  std::string ready = tmp.file("ready");
  // The sink binds before it writes its port to the ready file. A packet sent once the port is
  // known therefore waits in the socket even if recv has not been reached yet.
  ipwtest::Peer sink({"/usr/bin/python3", "-c",
                      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('127.0.0.1',0))\n"
                      "open(sys.argv[2],'w').write(str(s.getsockname()[1]))\n"
                      "d=s.recv(70000)\nopen(sys.argv[1],'wb').write(d)\n",
                      out, ready});
  std::string port;
  // Waits up to about ten seconds; an empty result means the sink has not written its port yet.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = ipwtest::ReadFile(ready);
  }
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(runOk("import ipw.syslog\ns = ipw.syslog.create()\ns.RemoteHost = '127.0.0.1'\ns.RemotePort = " + port +
                  "\nprint s.SendPacket(1, 6, 'x')\n"),
            "0\n");
  std::string packet;
  for (int i = 0; i < 200 && packet.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    packet = ipwtest::ReadFile(out);
  }
  // The number in angle brackets is facility times 8 plus severity, here 1 * 8 + 6 = 14. The day
  // may be padded with a space, and the host name is matched loosely because it depends on the
  // machine.
  EXPECT_TRUE(std::regex_match(packet, std::regex(R"(<14>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \S+ x)")))
      << packet;
}

// rsyslogd with its own configuration, imudp on a free port, files facility.severity and the
// message; nothing of the machine's syslog is touched.
TEST_F(IpwSysLog, RsyslogFilesItAsUserInfo) {
  QV_REQUIRE_SERVER();
  const char* rsyslogd = "/usr/sbin/rsyslogd";
  if (access(rsyslogd, X_OK) != 0) GTEST_SKIP() << "rsyslogd is missing";
  qvtest::TempDir tmp;
  int port = ipwtest::FreePort();
  std::string logFile = tmp.file("filed.log");
  {
    // The enclosing block closes the stream, so the configuration is fully on disk before rsyslogd
    // starts and reads it.
    std::ofstream conf(tmp.file("rsyslog.conf"));
    conf << "global(workDirectory=\"" << tmp.path() << "\")\n"
         << "module(load=\"imudp\")\n"
         << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
         << "template(name=\"fs\" type=\"string\" string=\"%syslogfacility-text%.%syslogseverity-text% %msg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << logFile << "\" template=\"fs\")\n";
  }
  // With -n the daemon stays in the foreground as the Peer's own process, and -i puts its pid file
  // in the temporary directory rather than the system's place.
  ipwtest::Peer daemon({rsyslogd, "-n", "-f", tmp.file("rsyslog.conf"), "-i", tmp.file("rsyslog.pid")},
                       tmp.file("rsyslogd.out"));
  ASSERT_GT(daemon.pid(), 0);
  std::string filed;
  // rsyslogd takes a moment to open its input: resend until something is filed.
  for (int i = 0; i < 300 && filed.find("user.info") == std::string::npos; ++i) {
    // UDP doesn't tell the sender whether anyone was listening, so a successful send proves
    // nothing and only the filed text ends the loop. More than one copy may be filed, which is why
    // the checks below search the text instead of comparing it whole.
    runOk("import ipw.syslog\ns = ipw.syslog.create()\ns.RemoteHost = '127.0.0.1'\ns.RemotePort = " +
          std::to_string(port) + "\ns.SendPacket(1, 6, 'qvtest: filed by rsyslog')\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    filed = ipwtest::ReadFile(logFile);
  }
  EXPECT_NE(filed.find("user.info"), std::string::npos) << filed << ipwtest::ReadFile(tmp.file("rsyslogd.out"));
  EXPECT_NE(filed.find("filed by rsyslog"), std::string::npos) << filed;
}

// One entry per packet in order of arrival, each with the event's 11 values as text under their
// original indexes.
struct Received {
  std::vector<std::vector<std::string>> packets;
};
// The owner is the pointer given to SysLog_Create. Other events, and events with fewer than 11
// values, are ignored so that the loop never reads past the arrays.
int collectPackets(void* owner, int event, int count, void** values, int* lengths) {
  if (event != SysLog_Ids::kEventPacketIn || count < 11) return 0;
  auto* r = static_cast<Received*>(owner);
  std::vector<std::string> fields;
  for (int k = 0; k < 11; ++k) {
    // These four slots carry an integer in the pointer itself and must not be dereferenced. The
    // others point to bytes whose count is in lengths, so the text is copied by length and not up
    // to a NUL.
    if (k == 0 || k == 2 || k == 7 || k == 10)
      fields.push_back(std::to_string(reinterpret_cast<intptr_t>(values[k])));
    else
      fields.emplace_back(static_cast<const char*>(values[k]), static_cast<size_t>(lengths[k]));
  }
  r->packets.push_back(fields);
  return 0;
}

TEST_F(IpwSysLog, ActiveReceivesOnLocalPort) {
  QV_REQUIRE_SERVER();
  Received got;
  // Received events are written into got, so it has to outlive the receiver.
  netkit::Handle receiver = SysLog_Create(collectPackets, &got);
  SysLog_Set(receiver, SysLog_Ids::kLocalHost, 0, reinterpret_cast<intptr_t>("127.0.0.1"), 0);
  // Port 0 asks the system for a free port. The real number can be read only after Active has
  // bound the socket, hence the order of the next calls.
  ASSERT_EQ(SysLog_Set(receiver, SysLog_Ids::kLocalPort, 0, 0, 0), 0);
  ASSERT_EQ(SysLog_Set(receiver, SysLog_Ids::kActive, 0, 1, 0), 0);
  int port = static_cast<int>(SysLog_Get(receiver, SysLog_Ids::kLocalPort, 0, nullptr));
  ASSERT_GT(port, 0);

  netkit::Handle sender = SysLog_Create(nullptr, nullptr);
  SysLog_Set(sender, SysLog_Ids::kRemoteHost, 0, reinterpret_cast<intptr_t>("127.0.0.1"), 0);
  SysLog_Set(sender, SysLog_Ids::kRemotePort, 0, port, 0);
  char message[] = "disk full";
  // Integers travel in the pointer slots, here facility 4 and severity 2. The message is passed
  // with length 0 and is still expected to arrive whole, so it must end in a NUL.
  void* values[4] = {reinterpret_cast<void*>(intptr_t{4}), reinterpret_cast<void*>(intptr_t{2}), message, nullptr};
  int lengths[4] = {0, 0, 0, 0};
  ASSERT_EQ(SysLog_Do(sender, SysLog_Ids::kSendPacket, 3, values, lengths), 0);
  // A raw datagram without PRI, and one with a PRI but no header.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // A plain socket sends what SendPacket would not produce, to the receiver's port on the loopback
  // address, both in network byte order.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, "plain", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(fd, "<999>odd", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  // DoEvents is called repeatedly to let the receiver take in waiting packets, for up to about two
  // seconds or until all three have arrived.
  for (int i = 0; i < 100 && got.packets.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    void* none[1] = {nullptr};
    int noLengths[1] = {0};
    EXPECT_EQ(SysLog_Do(receiver, SysLog_Ids::kDoEvents, 0, none, noLengths), 0);
  }
  // Stops here if a packet is missing, since the checks below index all three in the order they
  // were sent.
  ASSERT_EQ(got.packets.size(), 3u);
  const auto& first = got.packets[0];
  EXPECT_EQ(first[0], "4");
  EXPECT_EQ(first[1], "auth");
  EXPECT_EQ(first[2], "2");
  EXPECT_EQ(first[3], "critical");
  // A syslog timestamp such as "Jan  1 00:00:00" has 3 + 1 + 2 + 1 + 8 = 15 characters.
  EXPECT_EQ(first[4].size(), 15u);
  EXPECT_EQ(first[6], "disk full");
  EXPECT_EQ(first[7], "1");
  // Field 8 starts with the priority as it was on the wire: 4 * 8 + 2 = 34.
  EXPECT_EQ(first[8].substr(0, 4), "<34>");
  EXPECT_EQ(first[9], "127.0.0.1");
  EXPECT_EQ(got.packets[1][6], "plain");
  // Field 7 is 1 for the well-formed packet above and 0 for this one, which has no priority or
  // header; its whole text becomes the message.
  EXPECT_EQ(got.packets[1][7], "0");
  // The highest valid priority is 23 * 8 + 7 = 191, so <999> isn't taken as one and stays part of
  // the message.
  EXPECT_EQ(got.packets[2][6], "<999>odd");
  EXPECT_EQ(SysLog_Set(receiver, SysLog_Ids::kActive, 0, 0, 0), 0);
  EXPECT_EQ(SysLog_Get(receiver, SysLog_Ids::kActive, 0, nullptr), 0);
  SysLog_Destroy(sender);
  SysLog_Destroy(receiver);
}

}  // namespace
