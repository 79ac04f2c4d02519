// tests/src/ipw/ipw_dns_test.cpp — "ipw.dns": the member table and script surface, answers of a
// named of our own on loopback against dig, and replies that lie (another id, compression
// loops, counts beyond the message) from a fake server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "netkit/nk_dns.h"
#include "src/ipw/ipw_dns.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Checks the DNS client from the script side against two kinds of server on loopback. A real named
// serves a small zone, and dig asks it the same questions, so its answers are the expected text. A
// small UDP thread plays the second server and turns the received query into a chosen reply, which
// lets malformed messages match the query in id and question. Both servers live in objects whose
// lifetime bounds the process or thread behind them, and the scripts get the port as text.
class IpwDns : public ::testing::Test {
 protected:
  // The module's registrar is added to those of the script host, and the program is started once
  // for the suite after the resets.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_DNS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(IpwDns, MemberTableAndScriptSurface) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kDNSDescription);
  // Six methods, 22 getters and 9 setters make 37. Index 6, GetLastErrorCode, is thus the first
  // getter and index 36 the last setter.
  ASSERT_EQ(t.members.size(), 37u);
  const std::vector<std::string> first = {"seteventhandler", "Config", "DoEvents", "GetFieldValue", "Interrupt",
                                          "Query", "GetLastErrorCode", "GetDNSPort", "SetDNSPort"};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(t.members[i].name, first[i]) << i;
  EXPECT_EQ(t.members[36].name, "SetTimeout");
  EXPECT_EQ(t.getters.size(), 22u);
  EXPECT_EQ(t.setters.size(), 9u);
  // RecordCount has no setter: the assignment leaves a plain 5 on the object that hides the
  // getter, while GetRecordCount() still answers 0 and the item form raises. Record source 3 is
  // refused with 105, which LastErrorCode repeats. Asking for record 0 before a query raises
  // instead of returning a code.
  EXPECT_EQ(ipwtest::RunOk("import ipw.dns\n"
                   "try:\n    ipw.dns.create(1)\nexcept TypeError, e:\n    print msg(e)\n"
                   "d = ipw.dns.create()\n"
                   "try:\n    d.Query()\nexcept TypeError, e:\n    print msg(e)\n"
                   "try:\n    print d.RecordDomain\nexcept TypeError, e:\n    print msg(e)\n"
                   "try:\n    d.GetFieldValue('a', 1)\nexcept TypeError, e:\n    print msg(e)\n"
                   "try:\n    d.RecordFieldIndex = 1\nexcept TypeError, e:\n    print msg(e)\n"
                   "d.RecordCount = 5\nprint d.RecordCount, d.GetRecordCount()\n"
                   "try:\n    d['RecordCount'] = 5\nexcept RuntimeError, e:\n    print msg(e)\n"
                   "print d.DNSPort, d.Recursive, d.QueryType, d.SetRecordSource(3), d.LastErrorCode\n"
                   "try:\n    d.GetRecordData(0)\nexcept AssertionError, e:\n    print 'AssertionError'\n"),
            "create requires 0 arguments, 1 given\n"
            "query requires 1 arguments, 0 given\n"
            "getrecorddomain requires 1 arguments, 0 given\n"
            "Index 0 requires IntType arguments, StringType given\n"
            "setrecordfieldindex requires 2 arguments, 1 given\n"
            "5 0\n"
            "Property 'RecordCount' not found, or is read only.\n"
            "53 1 1 105 105\n"
            "AssertionError\n");
}

// named with one zone on a free loopback port; dig is the oracle.
class NamedPeer {
 public:
  // Writes the zone and the configuration, starts the server and waits until it answers. A failure
  // along the way does not throw; it leaves ready() false for the test to assert on.
  NamedPeer() : m_port(ipwtest::FreePort()) {
    const std::string dir = m_dir.path();
    std::string big;
    // A single TXT string holds at most 255 bytes, so the 600 bytes are split into three strings
    // of 200. The client gives their text as 600 letters, and the printed record as 608: the
    // letters, six quotes and two spaces.
    for (int i = 0; i < 3; ++i) big += " \"" + std::string(200, static_cast<char>('a' + i)) + "\"";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before named reads it.
    std::ofstream(dir + "/example.test.zone")
        << "$TTL 300\n"
        << "@ IN SOA ns1.example.test. hostmaster.example.test. 2026121501 3600 600 86400 60\n"
        << "@ IN NS ns1\nns1 IN A 127.0.0.1\n"
        << "www IN A 192.0.2.10\nwww IN A 192.0.2.11\nwww IN AAAA 2001:db8::10\n"
        << "@ IN MX 10 mail\n@ IN MX 20 mail2\nmail IN A 192.0.2.25\n"
        << "_sip._tcp IN SRV 0 5 5060 sip\nsip IN A 192.0.2.30\n"
        << "alias IN CNAME www\n"
        << "big IN TXT" << big << "\n"
        << "quote 60 IN TXT \"say \\\"hi\\\"\" \"tab\\009x\"\n";
    // The paths named here lie in the temporary folder and the server listens on loopback alone.
    // Recursion is off, so answers come from this zone and not from the network.
    std::ofstream(dir + "/named.conf")
        << "options {\n  directory \"" << dir << "\";\n  pid-file \"" << dir << "/named.pid\";\n"
        << "  session-keyfile \"" << dir << "/session.key\";\n  managed-keys-directory \"" << dir << "\";\n"
        << "  listen-on port " << m_port << " { 127.0.0.1; };\n  listen-on-v6 { none; };\n"
        << "  recursion no;\n  dnssec-validation no;\n};\ncontrols { };\n"
        << "zone \"example.test\" { type primary; file \"" << dir << "/example.test.zone\"; };\n";
    // With -g named stays in the foreground, so the pid belongs to the server itself, and it logs
    // to standard error.
    m_peer.start({"/usr/sbin/named", "-g", "-c", dir + "/named.conf"}, dir + "/named.out");
    m_ready = m_peer.pid() > 0 && m_peer.waitForPort(m_port);
    // named listens before its zone is loaded: ready once the zone answers (a loaded machine can
    // take seconds).
    const std::string probe = "dig +short +norec +time=1 +tries=1 -p " + std::to_string(m_port) + " @127.0.0.1 example.test SOA";
    bool answered = false;
    // The probe is skipped when the port never opened. Otherwise up to 100 rounds with 200 ms
    // between them allow 20 seconds, plus the time dig takes.
    for (int i = 0; m_ready && i < 100 && !(answered = !ipwtest::Shell(probe).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_ready = m_ready && answered;
  }
  int port() const { return m_port; }
  bool ready() const { return m_ready; }
  std::string log() const { return ipwtest::ReadFile(m_dir.path() + "/named.out"); }

 private:
  // Declared before m_peer and so destroyed after it: the folder outlives the object that runs the
  // server in it.
  qvtest::TempDir m_dir;
  int m_port;
  ipwtest::Peer m_peer;
  bool m_ready = false;
};

TEST_F(IpwDns, AnswersOfNamedAgreeWithDig) {
  QV_REQUIRE_SERVER();
  if (access("/usr/sbin/named", X_OK) != 0 || !ipwtest::HaveProgram("dig")) GTEST_SKIP() << "named or dig is missing";
  NamedPeer named;
  ASSERT_TRUE(named.ready()) << named.log();
  const std::string port = std::to_string(named.port());
  // show prints a code just when the query fails, so a good run prints the record texts alone and
  // can be compared with dig's short output line by line. GetRecordData returns a list whose item
  // 1 is the text.
  const std::string head = "import ipw.dns\nd = ipw.dns.create()\nd.DNSServer = '127.0.0.1'\nd.DNSPort = " + port +
                           "\nd.Timeout = 10\n"
                           "def show(name, qtype):\n"
                           "    d.QueryType = qtype\n"
                           "    rc = d.Query(name)\n"
                           "    if rc != 0:\n        print 'rc', rc\n"
                           "    for i in range(0, d.RecordCount):\n"
                           "        print d.GetRecordData(i)[1]\n";
  // type goes to the client and digType to dig; the two must name the same record type.
  struct Case {
    const char* name;
    int type;
    const char* digType;
  };
  // The alias query covers an answer with two record types, the CNAME and the addresses behind it.
  // big and quote cover long text and escaped characters.
  const Case cases[] = {{"www.example.test", 1, "A"},          {"www.example.test", 28, "AAAA"},
                        {"example.test", 15, "MX"},            {"_sip._tcp.example.test", 33, "SRV"},
                        {"example.test", 6, "SOA"},            {"alias.example.test", 1, "A"},
                        {"big.example.test", 16, "TXT"},       {"quote.example.test", 16, "TXT"},
                        {"example.test", 2, "NS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.digType);
    std::string expected = ipwtest::Shell("dig +short +norec -p " + port + " @127.0.0.1 " + c.name + " " + c.digType);
    // Without this, an empty answer from dig would match an empty one from the client.
    ASSERT_FALSE(expected.empty());
    std::string ours = ipwtest::RunOk(head + "show('" + c.name + "', " + std::to_string(c.type) + ")\n");
    // Record order within a set may differ between two answers: compare as sorted lines.
    auto sorted = [](const std::string& text) {
      // Copies the text line by line, so a missing or doubled record still makes a difference
      // after sorting.
      std::vector<std::string> lines;
      std::stringstream in(text);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted(ours), sorted(expected));
  }

  // Fields per type, the domain and TTL, the type name; the TXT over 512 bytes came whole (TCP).
  EXPECT_EQ(ipwtest::RunOk(head +
                   "d.QueryType = 15\nd.Query('example.test')\n"
                   "print d.RecordCount, d.GetRecordDomain(0), d.GetRecordTypeName(0), d.GetRecordType(0), d.GetRecordTTL(0)\n"
                   "p = [d.GetFieldValue(0, 'preference'), d.GetFieldValue(1, 'preference')]\np.sort()\nprint d.GetRecordFieldCount(0), p\n"
                   "d.QueryType = 33\nd.Query('_sip._tcp.example.test')\n"
                   "print d.GetFieldValue(0, 'priority'), d.GetFieldValue(0, 'weight'), d.GetFieldValue(0, 'port'), d.GetFieldValue(0, 'target')\n"
                   "print d.SetRecordFieldIndex(0, 2), d.GetRecordFieldIndex(0), d.GetRecordFieldName(0), d.GetRecordFieldValue(0)\n"
                   "d.QueryType = 6\nd.Query('example.test')\n"
                   "print d.GetFieldValue(0, 'serial'), d.GetFieldValue(0, 'rname'), d.GetFieldValue(0, 'minimum')\n"
                   "d.QueryType = 16\nd.Query('big.example.test')\nprint len(d.GetFieldValue(0, 'txt')), d.GetRecordData(0)[2]\n"
                   "d.QueryType = 1\nd.Query('nope.example.test')\n"
                   "print d.StatusCode, d.Status, d.RecordCount\n"
                   "d.RecordSource = 1\nprint d.RecordCount, d.GetRecordTypeName(0)\n"
                   "d.RecordSource = 0\nd.RequestId = 4242\nd.Query('www.example.test')\n"
                   "print d.RequestId, d.Status, d.RecordCount\n"),
            "2 example.test MX 15 300\n"
            "2 [\"10\", \"20\"]\n"
            "0 5 5060 sip.example.test.\n"
            "0 2 port [0, \"5060\", 4]\n"
            "2026121501 hostmaster.example.test. 60\n"
            "600 608\n"
            "3 NXDOMAIN 0\n"
            "1 SOA\n"
            "4242 NOERROR 2\n");
}

// A fake server: answers each query with what make() builds from it.
class FakeDns {
 public:
  // The socket is ready and its port known before the thread starts, so a query sent right after
  // construction waits in the socket's buffer. make runs on that thread and should do no more than
  // read what it captured.
  explicit FakeDns(std::function<std::string(const std::string&)> make) : m_make(std::move(make)) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one, and getsockname reads it back.
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // 100000 microseconds: recvfrom returns at least ten times a second when idle, so the loop
    // sees m_stop soon.
    timeval tv{0, 100000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    m_thread = std::thread([this] {
      char buf[2048];
      while (!m_stop) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A timeout also ends here and leads back to the test of m_stop.
        if (n <= 0) continue;
        std::string reply = m_make(std::string(buf, static_cast<size_t>(n)));
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread is joined before the socket is closed; otherwise it could still use a descriptor
  // that has been given to something else.
  ~FakeDns() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  int port() const { return m_port; }

 private:
  std::function<std::string(const std::string&)> m_make;
  int m_fd = -1;
  int m_port = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

//! The query's header as a reply with the counts given, then the question and `tail`.
std::string replyTo(const std::string& query, int answers, const std::string& tail, int idDelta = 0) {
  // The copy keeps the id and the question. The query must hold the 12-byte header and end with
  // its question, since header bytes are overwritten in place and tail is put directly behind.
  std::string r = query;
  // The casts keep a byte such as 0xc0 from turning negative and filling the upper bits of the id.
  // idDelta moves the id away from the one the client waits for.
  int id = ((static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1])) + idDelta;
  r[0] = static_cast<char>(id >> 8);
  r[1] = static_cast<char>(id);
  // 0x81 marks a response with recursion desired; 0x80 below it says recursion is available and
  // leaves the response code at 0.
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80);
  // Network order, high byte first: 40000 is 0x9c40 and goes out as 0x9c, 0x40.
  r[6] = static_cast<char>(answers >> 8);
  r[7] = static_cast<char>(answers);
  return r + tail;
}

TEST_F(IpwDns, LyingRepliesAreCodesNotCrashes) {
  QV_REQUIRE_SERVER();
  // The explicit length is needed because the literal contains zero bytes. Its 16 bytes are a name
  // pointer to offset 12, where the question starts, type A, class IN, a TTL of 60, the length 4
  // and the address 192.0.2.1.
  const std::string aRecord = std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x01", 16);
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> make;
    const char* expected;
  };
  // A reply with the wrong id is passed over, so that case ends in a timeout, 303, and not in the
  // 202 of the broken messages. The record count must be 0 after a failure, so no half-read
  // records stay visible.
  const Case cases[] = {
      {"a sound reply", [&](const std::string& q) { return replyTo(q, 1, aRecord); }, "0 1 192.0.2.1\n"},
      {"another id only: timeout", [&](const std::string& q) { return replyTo(q, 1, aRecord, 1); }, "303 0\n"},
      {"a compression loop", [](const std::string& q) {
         // The answer's name points at itself.
         size_t at = q.size();
         // The tail starts where the query ends, so the pointer holds that very offset. The query
         // for x.test has 12 + 8 + 4 = 24 bytes, which gives 0xc0, 0x18.
         std::string self = {static_cast<char>(0xc0 | (at >> 8)), static_cast<char>(at & 0xff)};
         return replyTo(q, 1, self + std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04", 14));
       }, "202 0\n"},
      {"a count beyond the message", [&](const std::string& q) { return replyTo(q, 40000, aRecord); }, "202 0\n"},
      {"rdata longer than the message", [](const std::string& q) {
         // The record claims 65535 bytes of data and the message ends after one.
         return replyTo(q, 1, std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\xff\xff\x01", 13));
       }, "202 0\n"},
      {"an A record of 3 bytes", [](const std::string& q) {
         // Here the length field agrees with the data, so a bounds check alone would pass it; an A
         // record has to have four bytes.
         return replyTo(q, 1, std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x03\x01\x02\x03", 15));
       }, "202 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case; it is stopped at the end of the round, before the next one
    // starts.
    FakeDns fake(c.make);
    // The timeout of one second keeps the case without a usable answer short. On failure the
    // script leaves out the record text, as there is no record to read.
    EXPECT_EQ(ipwtest::RunOk("import ipw.dns\nd = ipw.dns.create()\nd.DNSServer = '127.0.0.1'\nd.DNSPort = " +
                     std::to_string(fake.port()) +
                     "\nd.Timeout = 1\nrc = d.Query('x.test')\nif rc == 0:\n    print rc, d.RecordCount, d.GetRecordData(0)[1]\n"
                     "else:\n    print rc, d.RecordCount\n"),
              c.expected);
  }
}

}  // namespace
