// tests/src/ipw/ipw_serverxmpp_test.cpp — the XMPP server: handshake, framing, routing and methods
// over a recording component, then slixmpp clients talking through the real server, whose
// protocol conversation is a small application module run by the queue "xmppserver".
#include <mutex>
#include <string>
#include <vector>

#include "netkit/nk_mock.h"
#include "src/ipw/ipw_serverxmpp.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "tests/src/ipw/ipw_xmpp_app_fixture.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_exception.h"


namespace {

using ipwtest::argsOf;
using ipwtest::num;
using ipwtest::str;

// Guards g_xmppJobs. The recorder and the taker both hold it for their whole body, so a job posted
// during a take lands either in that batch or in the next one.
std::mutex g_xmppJobLock;
std::vector<AXO_Object> g_xmppJobs;

void recordXmppJob(const AXO_Object& job) {
  std::lock_guard<std::mutex> guard(g_xmppJobLock);
  g_xmppJobs.push_back(job);
}

// Hands over the recorded jobs in posting order and empties the list, so each call returns what
// came since the previous one. Tests also call it just to throw away the jobs their set-up caused.
std::vector<AXO_Dictionary> takeXmppJobs() {
  std::lock_guard<std::mutex> guard(g_xmppJobLock);
  std::vector<AXO_Dictionary> out;
  for (const AXO_Object& j : g_xmppJobs) out.emplace_back(j);
  g_xmppJobs.clear();
  return out;
}

// A missing key becomes "<absent>", which keeps it apart from a key that holds an empty text. The
// error job without a logical id is recognised that way.
std::string field(const AXO_Dictionary& d, const char* key) {
  AXO_Object v = d.get(key);
  if (v.isEmpty()) return "<absent>";
  return AXO_Object_AsString(v);
}

// Checks every 10 ms and once more after the last sleep, so a condition that turns true at the
// very end still counts. The limit counts the sleeps only: 30000 means 3000 rounds, and a
// condition that runs a script each time makes the wait longer.
template <typename F>
bool waitFor(F cond, int ms = 30000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The bridge below is a plain function with nowhere to keep an object, so the server it returns
// lives here. One XmppMockServer can therefore be reached by scripts at a time.
AXO_Object g_mockServer;
void mockServerBridge(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) { result = g_mockServer; }

//! A server over the recording component, reached by scripts through qvtest.xmppsrv.get().
class XmppMockServer {
 public:
  // Registering the bridge makes the server importable by scripts, and the global is what the
  // bridge hands out. Clearing the mock comes last, so sends() and disconnects() do not see calls
  // made while the server was being set up.
  XmppMockServer() : m_holder(new IPW_ServerXMPP(kIPDaemonMockLibrary)) {
    m_holder.initialize();
    AXO_Module::registerModule("qvtest.xmppsrv", AXO_Object(new AXO_ModuleBridge("get", mockServerBridge)));
    g_mockServer = m_holder;
    mock()->clearCalls();
  }
  // The global holds a second reference; without dropping it the server would outlive this object
  // and stay reachable through the registered module.
  ~XmppMockServer() { g_mockServer.reset(); }
  IPW_ServerXMPP* server() { return static_cast<IPW_ServerXMPP*>(m_holder.get()); }
  netkit::MockComponent* mock() { return netkit::mockOf(server()->handle()); }

  // An event is two parallel arrays. Integers travel inside the pointer itself with length 0, and
  // texts as a pointer with their byte count, so "OK" has length 2 in the third place. The
  // component's id for the connection is the physical one; the server gives out its own logical
  // id.
  void connect(int physical) {
    std::vector<void*> values = {reinterpret_cast<void*>(intptr_t{physical}), nullptr, const_cast<char*>("OK")};
    std::vector<int> lengths = {0, 0, 2};
    mock()->fireEvent(1, values, lengths);
  }
  // The length goes along with the text, so the size of the string decides how much arrives, not a
  // terminating zero.
  void data(int physical, const std::string& text) {
    std::vector<void*> values = {reinterpret_cast<void*>(intptr_t{physical}), const_cast<char*>(text.c_str()), nullptr};
    std::vector<int> lengths = {0, static_cast<int>(text.size()), 0};
    mock()->fireEvent(3, values, lengths);
  }
  void disconnect(int physical) {
    std::vector<void*> values = {reinterpret_cast<void*>(intptr_t{physical}), nullptr, const_cast<char*>("gone")};
    std::vector<int> lengths = {0, 0, 4};
    mock()->fireEvent(4, values, lengths);
  }
  //! The bytes sent per physical id, one entry per send.
  std::vector<std::pair<int, std::string>> sends() {
    // A send is recorded as setting kDataToSend with the physical id as index. A message sent in
    // chunks gives several entries, in the order they were sent.
    std::vector<std::pair<int, std::string>> out;
    for (const netkit::MockCall& c : mock()->calls())
      if (c.op == "set" && c.id == IPDaemon_Ids::kDataToSend && !c.values.empty()) out.emplace_back(c.index, c.values[0].bytes);
    return out;
  }
  // The disconnect action carries the physical id as its first value, so the count is for one
  // connection and leaves the others out.
  int disconnects(int physical) {
    int n = 0;
    for (const netkit::MockCall& c : mock()->calls())
      if (c.op == "do" && c.id == IPDaemon_Ids::kDisconnect && !c.values.empty() && c.values[0].integer == physical) ++n;
    return n;
  }
  // Calls a method by number, past the interpreter, so that a test gets the result as an object.
  // Here 5 with a logical id answers the connection's record, and 15 without arguments answers the
  // chunk size.
  AXO_Object call(int32_t method, AXO_Tuple args) {
    AXO_Object result;
    server()->callMethod(result, method, args, AXO_Dictionary());
    return result;
  }

 private:
  AXO_Object m_holder;
};

// The stream element is opened and never closed, as a stream lasts as long as its connection. Job
// data is compared with this text exactly, so its quotes and attribute order matter.
const char kHeader[] = "<stream:stream to='localhost' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

// Jobs are recorded instead of run, so nothing advances s['jobsserviced'] by itself. A test that
// wants direct routing has to set the count through a script.
class IpwServerXmpp : public ipwtest::ProgramTest {
 protected:
  void SetUp() override {
    IPW_XMPPServerCore::setJobPoster(recordXmppJob);
    takeXmppJobs();
  }
  void TearDown() override { IPW_XMPPServerCore::setJobPoster(nullptr); }
};

// mode is the record's streammode after the input, 1 once the header was accepted and 0 before
// that; refused says whether the server must have dropped the connection.
struct HandshakeCase {
  const char* name;
  std::string input;
  std::vector<std::string> jobs;  //!< "event|data|stanza" after the connected job
  int mode;
  bool refused;
};

TEST_F(IpwServerXmpp, HandshakeCases) {
  QV_REQUIRE_SERVER();
  const std::string header = kHeader;
  // The XML declaration is cut off, so the streamstart data begins at the header. When a stanza
  // follows in the same data, streamstart carries header and stanza together, and the stanza then
  // gets a job of its own. Blanks, text without markup and an unfinished declaration are neither
  // answered nor refused, while a complete foreign element is an error and ends the connection.
  const std::vector<HandshakeCase> cases = {
      {"declaration then header", "<?xml version='1.0'?>" + header, {"streamstart|" + header + "|<absent>"}, 1, false},
      {"greeting", "<hello/>", {"error|<hello/>|<absent>"}, 0, true},
      {"text before any markup", "hello", {}, 0, false},
      {"blanks only", "   \r\n", {}, 0, false},
      {"unterminated declaration", "<?xml version='1.0'", {}, 0, false},
      {"keep-alive", " ", {}, 0, false},
      {"pipelined first stanza", header + "<presence/>",
       {"streamstart|" + header + "<presence/>|<absent>", "stanza|<presence/>|<presence/>"}, 1, false},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts numbering afresh, so physical id 7 is logical id 1000
    // every time.
    XmppMockServer s;
    s.connect(7);
    std::vector<AXO_Dictionary> jobs = takeXmppJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(field(jobs[0], "event"), "connected");
    EXPECT_EQ(field(jobs[0], "logical_id"), "1000");
    EXPECT_EQ(field(jobs[0], "server"), "ipw.serverxmpp");
    s.data(7, c.input);
    std::vector<std::string> seen;
    for (const AXO_Dictionary& j : takeXmppJobs()) {
      seen.push_back(field(j, "event") + "|" + field(j, "data") + "|" + field(j, "stanza"));
      EXPECT_EQ(field(j, "logical_id"), "1000");
    }
    EXPECT_EQ(seen, c.jobs);
    AXO_Dictionary info(s.call(5, argsOf({num(1000)})));
    EXPECT_EQ(field(info, "streammode"), std::to_string(c.mode));
    // The connected job counts as one and each handshake job adds one: the pipelined case ends at
    // 1 + 2 = 3, the greeting, whose error job belongs to the connection, at 2.
    EXPECT_EQ(field(info, "jobsqueued"), std::to_string(1 + c.jobs.size()));
    EXPECT_EQ(s.disconnects(7), c.refused ? 1 : 0);
  }
}

//! Runs a script that sets up connection records of the global "srv" through item access.
std::string Script(const std::string& body) { return ipwtest::RunOk("import qvtest.xmppsrv\ns = qvtest.xmppsrv.get()\n" + body); }

//! Records: 1000 alice (sender), 1001 bob at Home, 1002 bob at work, 1003 not yet authenticated.
void MakeUsers(XmppMockServer& s) {
  // Physical ids 1 to 4 become logical ids 1000 to 1003 in order of connecting, so a physical id
  // is the logical one less 999. The header brings each connection into stream mode 1, where
  // stanzas are taken.
  for (int p = 1; p <= 4; ++p) {
    s.connect(p);
    s.data(p, kHeader);
  }
  // Item access works on the connection named by tls['logical_id'], so rec sets that first. Making
  // jobsserviced equal to jobsqueued says that the scripts have caught up; while the two differ,
  // messages go to the queue instead of straight to the recipient. Record 1003 gets no user and so
  // counts as not logged in.
  Script("s.domain('localhost')\n"
         "def rec(id, user, res, avail):\n"
         "    tls['logical_id'] = id\n"
         "    s['jobsserviced'] = s['jobsqueued']\n"
         "    if user != '':\n"
         "        s['username'] = user\n"
         "        s['resource'] = res\n"
         "        s['jabberid'] = user + '@localhost/' + res\n"
         "        s['availability'] = avail\n"
         "        s.adduserconnection(user, id)\n"
         "rec(1000, 'alice', 'desk', 1)\n"
         "rec(1001, 'bob', 'Home', 1)\n"
         "rec(1002, 'bob', 'work', 1)\n"
         "rec(1003, '', '', 0)\n");
  // The connects and headers above have posted jobs and may have made calls on the component; both
  // are dropped so that a test counts its own alone.
  takeXmppJobs();
  s.mock()->clearCalls();
}

// routedTo is compared in order, so a message to several connections must go out in the order they
// were added to the user. With posted false and no receivers, the stanza must vanish without a
// trace.
struct RouteCase {
  const char* name;
  int from;
  std::string stanza;
  std::vector<int> routedTo;  //!< physical ids
  bool posted;                //!< a "stanza" job instead
};

TEST_F(IpwServerXmpp, RoutingCases) {
  QV_REQUIRE_SERVER();
  // User and resource are matched without regard to case: HOME finds Home, and BOB without a
  // resource reaches both of bob's connections, physical 2 and 3. A foreign domain, a sender who
  // has not logged in and a stanza other than a message are left to the scripts. An unknown user
  // of the own domain is neither sent to nor posted.
  const std::vector<RouteCase> cases = {
      {"resource HOME", 1, "<message to='bob@localhost/HOME' type='chat'><body>hi</body></message>", {2}, false},
      {"no resource", 1, "<message to='BOB@localhost' type='chat'><body>hi</body></message>", {2, 3}, false},
      {"other domain", 1, "<message to='bob@elsewhere' type='chat'><body>hi</body></message>", {}, true},
      {"unauthenticated sender", 4, "<message to='bob@localhost' type='chat'><body>hi</body></message>", {}, true},
      {"unknown user", 1, "<message to='carol@localhost' type='chat'><body>hi</body></message>", {}, false},
      {"not a message", 1, "<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>", {}, true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    XmppMockServer s;
    MakeUsers(s);
    s.data(c.from, c.stanza);
    std::vector<int> to;
    for (auto& [id, bytes] : s.sends()) {
      to.push_back(id);
      // The stanzas carry no sender; the server adds it from the sending connection's record. One
      // fixed text is enough since alice sends in each case that is routed.
      EXPECT_NE(bytes.find("from=\"alice@localhost/desk\""), std::string::npos) << bytes;
    }
    EXPECT_EQ(to, c.routedTo);
    std::vector<AXO_Dictionary> jobs = takeXmppJobs();
    EXPECT_EQ(jobs.size(), c.posted ? 1u : 0u);
    if (c.posted && !jobs.empty()) {
      EXPECT_EQ(field(jobs[0], "stanza"), c.stanza);
    }
  }
}

TEST_F(IpwServerXmpp, APendingJobSendsTheMessageToTheQueue) {
  QV_REQUIRE_SERVER();
  XmppMockServer s;
  MakeUsers(s);
  const std::string message = "<message to='bob@localhost/Home' type='chat'><body>one</body></message>";
  // A presence goes to the scripts; the message behind it must not overtake it.
  s.data(1, "<presence/>" + message);
  std::vector<AXO_Dictionary> jobs = takeXmppJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(field(jobs[0], "stanza"), "<presence/>");
  EXPECT_EQ(field(jobs[1], "stanza"), message);
  EXPECT_TRUE(s.sends().empty());
  // Once the scripts have caught up, the next message is routed at once.
  Script("tls['logical_id'] = 1000\ns['jobsserviced'] = s['jobsqueued']\n");
  s.data(1, message);
  EXPECT_EQ(s.sends().size(), 1u);
  EXPECT_TRUE(takeXmppJobs().empty());
}

//! Python's ElementTree reads a routed text: root tag, to, from, type, body.
std::string ParsedByPython(const std::string& xml, const qvtest::TempDir& dir) {
  // Written in binary so that the bytes reach the parser unchanged; the temporary stream is closed
  // at the end of the statement, before Python opens the file.
  std::ofstream(dir.file("in.xml"), std::ios::binary) << xml;
  return ipwtest::Shell("/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E\n"
                        "r = E.parse(sys.argv[1]).getroot()\n"
                        "b = r.find('body')\n"
                        "print(repr([r.tag, r.get('to'), r.get('from'), r.get('type'), r.get('id'), "
                        "None if b is None else b.text]))\" " + dir.file("in.xml"));
}

TEST_F(IpwServerXmpp, RoutedAndErrorTextsEscapeWhatTheyCarry) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  XmppMockServer s;
  MakeUsers(s);
  // The server parses the stanza and writes it anew, so entities arrive resolved and must be
  // escaped again. The type becomes a"b<c, and since the new text puts attributes in double
  // quotes, a raw quote would end the value early.
  s.data(1, "<message to='bob@localhost/Home' type='a&quot;b&lt;c'><body>x &lt; y &amp; z</body></message>");
  std::vector<std::pair<int, std::string>> sent = s.sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParsedByPython(sent[0].second, dir),
            "['message', 'bob@localhost/Home', 'alice@localhost/desk', 'a\"b<c', None, 'x < y & z']\n");
  // The iq error reply escapes the id, the domain and the recipient.
  s.mock()->clearCalls();
  // The reply goes to the current connection, hence the logical id first. Both the domain and the
  // id hold a double quote, and the id also closes a tag, so unescaped text would either fail to
  // parse or come back as different attributes.
  Script("s.domain('local\"host')\ntls['logical_id'] = 1000\ns.sendnotimplemented('q\"1><x')\n");
  sent = s.sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParsedByPython(sent[0].second, dir), "['iq', 'alice@localhost/desk', 'local\"host', 'error', 'q\"1><x', None]\n");
}

TEST_F(IpwServerXmpp, LongMessagesGoOutInChunks) {
  QV_REQUIRE_SERVER();
  XmppMockServer s;
  MakeUsers(s);
  const std::string head = "<message to=\"bob@localhost/Home\" from=\"alice@localhost/desk\" type=\"chat\"><body>";
  const std::string tail = "</body></message>";
  // Sized for the text as it goes out, not as it comes in: the head holds the added sender and
  // double quotes. Head, body and tail make 40000 bytes, which is two chunks of 16384 and a rest
  // of 40000 - 32768 = 7232.
  std::string body(40000 - head.size() - tail.size(), 'b');
  s.data(1, "<message to='bob@localhost/Home' type='chat'><body>" + body + "</body></message>");
  std::vector<size_t> sizes;
  std::string joined;
  for (auto& [id, bytes] : s.sends()) {
    sizes.push_back(bytes.size());
    joined += bytes;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  // Joining the chunks must give back the whole text, so no byte is lost or doubled where it was
  // cut.
  EXPECT_EQ(joined, head + body + tail);
  // A size below 1 is refused and the old one kept.
  for (int bad : {0, -5}) {
    AXO_ScriptOutcome out = ipwtest::RunScript("import qvtest.xmppsrv\ns = qvtest.xmppsrv.get()\ns.chunksize(" + std::to_string(bad) + ")\n");
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.errorClass, "ValueError");
  }
  EXPECT_EQ(s.call(15, argsOf({})).toInt(), 16384);
}

TEST_F(IpwServerXmpp, MethodsAndTheirErrors) {
  QV_REQUIRE_SERVER();
  XmppMockServer s;
  // The domain is checked before anything else happens, so a server without one refuses to listen
  // even when an address is given.
  EXPECT_EQ(Script("try:\n    s.listening(1, 'localhost')\nexcept RuntimeError, e:\n    print msg(e)\n"),
            "No domain configured for this XMPP server!\n");
  EXPECT_EQ(Script("print repr(s.connectionids()), repr(s.connectioninfo(5))\n"), "[] None\n");
  EXPECT_EQ(Script("s.domain('localhost')\ns.listening(1)\nprint s.listening()\n"), "1\n");
  // Names are kept in lower case, so 'ALICE' with the same id is a duplicate of 'Alice' and
  // raises, with the lower-case name in the message. The list returned for a user is a copy:
  // appending 5 to it changes nothing in the server, and an unknown user gives an empty list.
  EXPECT_EQ(Script("s.adduserconnection('Alice', 1000)\n"
                   "try:\n    s.adduserconnection('ALICE', 1000)\nexcept RuntimeError, e:\n    print msg(e)\n"
                   "print repr(s.getuserconnections('aLiCe')), repr(s.getuserconnections('nobody'))\n"
                   "s.getuserconnections('alice').append(5)\n"
                   "print repr(s.getuserconnections('alice'))\n"),
            "User 'alice is already associated with connection id 1000\n[1000] []\n[1000]\n");
  // Item access without a current connection reads None and writes nothing.
  EXPECT_EQ(Script("tls['logical_id'] = None\ns['jobsserviced'] = 3\nprint repr(s['jobsserviced'])\n"), "None\n");
  EXPECT_TRUE(ipwtest::RunScript("import qvtest.xmppsrv\ns = qvtest.xmppsrv.get()\nprint s['']\n").failed);
  // The first connection this server sees, so its logical id is 1000 whatever the physical id is.
  // The checks below all refer to that record.
  s.connect(9);
  takeXmppJobs();
  // connectioninfo answers a copy: changing it leaves the record alone.
  EXPECT_EQ(Script("i = s.connectioninfo(1000)\ni['username'] = 'x'\ntls['logical_id'] = 1000\nprint repr(s['username'])\n"),
            "''\n");
  // Deleting an id that does not exist is no error and leaves the other records in place.
  EXPECT_EQ(Script("s.deleteconnection(4242)\nprint repr(s.connectionids())\n"), "[1000]\n");
  // With a second argument the call switches logging for the connection and answers the new state;
  // with the id alone it answers the present one. That makes 1, 1 and 0.
  EXPECT_EQ(Script("print s.logconnection(1000, 1), s.logconnection(1000), s.logconnection(1000, 0)\n"), "1 1 0\n");
  // The component's error event: a job without a logical id, nothing counted.
  std::vector<void*> values = {reinterpret_cast<void*>(intptr_t{312}), const_cast<char*>("cannot listen")};
  std::vector<int> lengths = {0, 13};
  s.mock()->fireEvent(5, values, lengths);
  std::vector<AXO_Dictionary> jobs = takeXmppJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(field(jobs[0], "event") + " " + field(jobs[0], "errorcode") + " " + field(jobs[0], "logical_id"), "error 312 <absent>");
  EXPECT_EQ(Script("tls['logical_id'] = 1000\nprint s['jobsqueued']\n"), "1\n");
  // A closed connection posts its record's copy; the record waits for deleteconnection.
  s.disconnect(9);
  jobs = takeXmppJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(field(jobs[0], "event"), "disconnected");
  EXPECT_EQ(field(AXO_Dictionary(jobs[0].get("details")), "logical_id"), "1000");
  EXPECT_EQ(Script("print repr(s.connectionids())\ns.deleteconnection(1000)\nprint repr(s.connectionids())\n"), "[1000]\n[]\n");
}

TEST_F(IpwServerXmpp, BadInputNeverEscapes) {
  QV_REQUIRE_SERVER();
  XmppMockServer s;
  MakeUsers(s);
  // Malformed XML in a routable message: the DOM refuses it, nothing is sent or posted.
  s.data(1, "<message to='bob@localhost' type='chat'><body><b></body></message>");
  EXPECT_TRUE(s.sends().empty());
  // Data after the stream is closed, and data of an unknown connection, are dropped.
  Script("tls['logical_id'] = 1000\ns['streammode'] = 2\n");
  s.data(1, "<presence/>");
  s.data(99, "<presence/>");
  EXPECT_TRUE(takeXmppJobs().empty());
  // A stanza that never ends: at the limit an error job, and the connection is dropped.
  std::string piece(1 << 20, 'a');
  s.data(2, "<message to='x'><body>");
  for (int i = 0; i < 4; ++i) s.data(2, piece);
  std::vector<AXO_Dictionary> jobs = takeXmppJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(field(jobs[0], "event"), "error");
  EXPECT_EQ(field(jobs[0], "logical_id"), "1001");
  EXPECT_EQ(s.disconnects(2), 1);
}

// The number of parts is part of the result, so a caller has to look at the size before it takes a
// part by index.
struct SplitCase {
  std::string jid;
  std::vector<std::string> parts;
};

TEST(IpwSplitJid, Cases) {
  // The text is cut at each "@" and "/". A user and domain without a resource still give three
  // parts, the last one empty, while a bare domain gives one and an empty text gives one empty
  // part. Extra separators give a fourth part. A user part of 127 characters passes, and one of
  // 128 throws.
  const std::vector<SplitCase> cases = {
      {"user@domain/res", {"user", "domain", "res"}},
      {"user@domain", {"user", "domain", ""}},
      {"domain", {"domain"}},
      {"", {""}},
      {"a/b@c/d", {"a", "b", "c", "d"}},
      {"u@d/r/x", {"u", "d", "r", "x"}},
      {std::string(127, 'u') + "@d", {std::string(127, 'u'), "d", ""}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(IPW_SplitJid(c.jid), c.parts) << c.jid;
  EXPECT_THROW(IPW_SplitJid(std::string(128, 'u') + "@d"), XPK_Exception);
}

struct LogCase {
  std::string text;
  std::string logged;
};

// Login data must not reach the log. An element that has no end yet is blanked to the end of the
// text, since its payload may come in pieces, while <authors> is kept because the whole tag name
// has to match. Long texts are cut: 3000 characters become 2044 and "...", 2047 in all.
TEST(IpwXmppTrafficLog, SaslPayloadsAreRedacted) {
  const std::vector<LogCase> cases = {
      {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHNlY3JldA==</auth>",
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>[redacted]</auth>"},
      {"<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1iaXdz</response><presence/>",
       "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>[redacted]</response><presence/>"},
      {"<auth mechanism='PLAIN'>AGFsaWNl", "<auth mechanism='PLAIN'>[redacted]"},
      {"<authors>kept</authors>", "<authors>kept</authors>"},
      {"<message><body>hi</body></message>", "<message><body>hi</body></message>"},
      {std::string(3000, 'x'), std::string(2044, 'x') + "..."},
  };
  for (const LogCase& c : cases) EXPECT_EQ(IPW_XMPPServerCore::logForm(c.text), c.logged);
}

// ---- Real clients ----


//! Two clients: alice sends `count` messages to bob once the file `go` exists; bob prints what
//! he got. Args: port count go tls(0/1) cafile.
const char kClients[] = R"(import asyncio, os, ssl, sys, time
import slixmpp
port, count, go, tls, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == '1', sys.argv[5]

class C(slixmpp.ClientXMPP):
    def __init__(self, jid, pw):
        super().__init__(jid, pw)
        self['feature_mechanisms'].unencrypted_plain = True
        self.bodies = []
        self.froms = set()
        self.ready = False
        self.add_event_handler('session_start', self.start)
        self.add_event_handler('message', self.got)
        if tls:
            self.ssl_context = ssl.create_default_context(cafile=cafile)
            self.ssl_context.check_hostname = False
    async def start(self, event):
        self.send_presence()
        self.ready = True
    def got(self, m):
        self.bodies.append(m['body'])
        self.froms.add(str(m['from']))

async def main():
    alice, bob = C('alice@localhost/desk', 'wonderland'), C('bob@localhost/home', 'builder')
    for c in (alice, bob):
        c.connect(('127.0.0.1', port), use_ssl=tls, disable_starttls=True, force_starttls=False)
    t0 = time.time()
    while not (alice.ready and bob.ready) and time.time() - t0 < 60:
        await asyncio.sleep(0.05)
    print('ready', alice.ready and bob.ready, flush=True)
    while not os.path.exists(go) and time.time() - t0 < 60:
        await asyncio.sleep(0.05)
    for i in range(count):
        alice.send_message(mto='bob@localhost', mbody='m%d <&>' % i, mtype='chat')
    while len(bob.bodies) < count and time.time() - t0 < 90:
        await asyncio.sleep(0.05)
    print('got', len(bob.bodies), bob.bodies == ['m%d <&>' % i for i in range(count)], sorted(bob.froms), flush=True)
    for c in (alice, bob):
        c.disconnect()
    await asyncio.sleep(0.5)

asyncio.get_event_loop().run_until_complete(main())
)";

// Here jobs really run: the application module answers the clients' logins and presences from the
// queue, and the tests watch it through the globals it keeps.
class IpwServerXmppClients : public ipwtest::ProgramTest {
 protected:
  void SetUp() override {
    // Takes away any recorder, so that jobs go to the queue instead of into a test's list.
    IPW_XMPPServerCore::setJobPoster(nullptr);
    AXO_Object names;
    AXO_Module_Registry()->loadSource(kXmppAppModule, nullptr, names);
    // A PLAIN login sends base64 of a zero byte, the user, another zero byte and the password. The
    // table is keyed by that encoded text, so the application can look up what the client sends
    // without decoding it.
    std::string users = ipwtest::Shell(
        "/usr/bin/python3 -c \"import base64; print(base64.b64encode(b'\\0alice\\0wonderland').decode(), "
        "base64.b64encode(b'\\0bob\\0builder').decode())\"");
    // The two texts come on one line with a blank between them. The second still has the newline
    // of print at its end, which would spoil the key, so the next line cuts it off.
    std::string a = users.substr(0, users.find(' ')), b = users.substr(users.find(' ') + 1);
    b = b.substr(0, b.find('\n'));
    // The globals are made before the queue gets its thread, so a worker does not meet a missing
    // table or counter.
    ipwtest::RunOk("import axo.thread\n"
                   "global_set('xmpp_users', {'" + a + "': 'alice', '" + b + "': 'bob'})\n"
                   "global_set('xmpp_available', 0)\nglobal_set('xmpp_message_jobs', 0)\nglobal_set('xmpp_events', [])\n"
                   "axo.thread.queue('xmppserver').set_threads(1)\n");
    // One worker: the application module counts serviced jobs with a read and a store of
    // s['jobsserviced'], and two workers running jobs of one connection at once could lose an
    // increment; every later message of that connection would then go through the jobs. The
    // test's own scripts still use the server object beside the worker.
    EPA_ThreadManager::openStartGate();
  }

  // Answers -1 for a global that does not exist, so a counter that was never made is not taken for
  // one standing at 0.
  static int64_t Global(const char* name) {
    AXO_Object v;
    if (!AXO_Globals::getIfExists(name, v)) return -1;
    return AXO_Object_GetInt64(v);
  }
};

TEST_F(IpwServerXmppClients, TwoSlixmppClientsTalkThroughThePlainServer) {
  QV_REQUIRE_SERVER();
  // A failed import prints ImportError or ModuleNotFoundError, and both contain "Error"; a
  // successful one prints nothing.
  if (!ipwtest::HaveProgram("/usr/bin/python3") || ipwtest::Shell("/usr/bin/python3 -c 'import slixmpp' 2>&1").find("Error") != std::string::npos)
    GTEST_SKIP() << "python3-slixmpp missing";
  qvtest::TempDir dir;
  std::ofstream(dir.file("clients.py")) << kClients;
  int port = ipwtest::FreePort();
  // Domain, address and port are set before listening(1), which needs the domain and opens the
  // port. listening() without an argument only reports the state.
  EXPECT_EQ(ipwtest::RunOk("import ipw.serverxmpp\ns = ipw.serverxmpp.get()\ns.domain('localhost')\ns.listenaddr('127.0.0.1')\n"
                           "s.localport(" + std::to_string(port) + ")\ns.listening(1)\nprint s.listening()\n"),
            "1\n");
  const int count = 50;
  ipwtest::Peer clients({"/usr/bin/python3", dir.file("clients.py"), std::to_string(port), std::to_string(count), dir.file("go"), "0", ""},
                        dir.file("out.txt"));
  // Both users must be available before the clients get the go file. Sent earlier, a message could
  // find login or presence jobs still pending and would go through the scripts, which the counter
  // below does not allow.
  ASSERT_TRUE(waitFor([] { return Global("xmpp_available") == 2; }, 60000)) << ipwtest::ReadFile(dir.file("out.txt"));
  std::ofstream(dir.file("go")) << "go";
  ASSERT_TRUE(waitFor([&] { return ipwtest::ReadFile(dir.file("out.txt")).find("got") != std::string::npos; }, 90000));
  // The first True says that both sessions started. The second says that all 50 bodies arrived in
  // the order sent with their "<&>" intact, and the list shows one sender, alice's full address.
  EXPECT_EQ(ipwtest::ReadFile(dir.file("out.txt")),
            "ready True\ngot " + std::to_string(count) + " True ['alice@localhost/desk']\n");
  // Every message went through the native path, none through the scripts.
  EXPECT_EQ(Global("xmpp_message_jobs"), 0);
  // Closed connections keep their records until the application deletes them, so an empty list
  // means that the disconnect jobs have run. Only then is the listener shut down.
  ASSERT_TRUE(waitFor([] { return ipwtest::RunOk("import ipw.serverxmpp\nprint len(ipw.serverxmpp.get().connectionids())\n") == "0\n"; }));
  IPW_ServerXMPP::shutdownListener(nullptr);
  EXPECT_TRUE(waitFor([&] { return !ipwtest::PortOpen(port); }));
}

}  // namespace

namespace {

//! A test CA, a server certificate for localhost and a client certificate, made by openssl.
void MakePki(const qvtest::TempDir& dir) {
  // Leaves ca.pem, srv_store.pem with the server's certificate followed by its key, a client
  // certificate signed by the CA, and a self-signed one that is not. The steps are chained, so if
  // one fails the later files are missing, and the test fails where it uses them.
  std::string d = dir.path();
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  ipwtest::Shell("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null"
                 " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.txt"
                 " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj '/CN=localhost' 2>/dev/null"
                 " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.txt 2>/dev/null"
                 " && cat srv.pem srv.key > srv_store.pem"
                 " && openssl req" + ec + "-keyout cli.key -out cli.csr -subj '/CN=alice' 2>/dev/null"
                 " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 2>/dev/null"
                 " && openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2 -subj '/CN=rogue' 2>/dev/null");
}

// get() returns the process's one TLS server, so settings made in one script still hold in the
// next, and a test can configure it over several calls.
std::string TlsServer(const std::string& body) {
  return ipwtest::RunOk("import ipw.serverxmppssl\ns = ipw.serverxmppssl.get()\n" + body);
}

// Shares the application module, the users and the single worker of the plain-server tests. The
// clean-up sets the global and the domain before listening(0), because listening checks both and
// would raise without them.
class IpwServerXmppTls : public IpwServerXmppClients {
 protected:
  // The server is one per process: each case leaves it closed.
  void TearDown() override { TlsServer("global_set('__xmpp_server_ssl', '')\ns.domain('localhost')\ns.listening(0)\ns.setsslauthenticateclients(0)\n"); }
};

TEST_F(IpwServerXmppTls, SettingsGlobalAndCertificate) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  MakePki(dir);
  // The global is read on every call: without it KeyError, after the domain check.
  AXO_ScriptOutcome out = ipwtest::RunScript("import ipw.serverxmppssl\ns = ipw.serverxmppssl.get()\ns.listening()\n");
  EXPECT_EQ(out.errorClass, "RuntimeError");
  out = ipwtest::RunScript("import ipw.serverxmppssl\ns = ipw.serverxmppssl.get()\ns.domain('localhost')\ns.listening()\n");
  EXPECT_EQ(out.errorClass, "KeyError");
  EXPECT_EQ(TlsServer("global_set('__xmpp_server_ssl', '')\nprint s.listening(), s.getsslstartmode()\n"), "0 1\n");
  int port = ipwtest::FreePort();
  // The store is given as a path with its length, and each setter answers 0. The third value of
  // getsslcertencoded must equal the size of the same certificate in DER form as openssl writes
  // it, so it is the chosen certificate that is loaded.
  EXPECT_EQ(TlsServer("print s.setsslcertstoretype(6), s.setsslcertstore('" + dir.file("srv_store.pem") + "', " +
                      std::to_string(dir.file("srv_store.pem").size()) + "), s.setsslcertsubject('*')\n"
                      "s.listenaddr('127.0.0.1')\ns.localport(" + std::to_string(port) + ")\ns.listening(1)\n"
                      "c = s.getsslcertencoded()\nprint c[0], c[2]\n"),
            "0 0 0\n0 " + ipwtest::Shell("openssl x509 -in " + dir.file("srv.pem") + " -outform der | wc -c | tr -d ' \\n'") + "\n");
  // The certificate s_client sees, verified against the test CA, and the stream after it.
  std::string seen = ipwtest::Shell("(printf \"<stream:stream to='localhost' xmlns:stream='http://etherx.jabber.org/streams'>\"; sleep 2) | "
                                    "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                    " -CAfile " + dir.file("ca.pem") + " -verify_hostname localhost 2>&1");
  EXPECT_NE(seen.find("subject=CN = localhost"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;
  // The header was sent inside TLS, so a streamstart event shows that decrypted data reached the
  // application and not just that the handshake ended well.
  ASSERT_TRUE(waitFor([] { return ipwtest::RunOk("print repr(global_get('xmpp_events'))\n").find("'streamstart'") != std::string::npos; }));
}

TEST_F(IpwServerXmppTls, ClientCertificatesAreCheckedByTheComponent) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  MakePki(dir);
  int port = ipwtest::FreePort();
  // The CA for checking clients comes in through the global, and client authentication is switched
  // on before listening(1), so the first connection already meets both.
  TlsServer("global_set('__xmpp_server_ssl', 'SSLCAFile=" + dir.file("ca.pem") + "')\ns.domain('localhost')\n"
            "s.setsslcertstoretype(6)\ns.setsslcertstore('" + dir.file("srv_store.pem") + "', " +
            std::to_string(dir.file("srv_store.pem").size()) + ")\ns.setsslauthenticateclients(1)\n"
            "s.listenaddr('127.0.0.1')\ns.localport(" + std::to_string(port) + ")\ns.listening(1)\n");
  struct Case {
    const char* name;
    std::string options;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"signed by the CA", " -cert " + dir.file("cli.pem") + " -key " + dir.file("cli.key"), true},
      {"self-signed", " -cert " + dir.file("rogue.pem") + " -key " + dir.file("rogue.key"), false},
      {"none", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case; otherwise the accepted client's 'connected' would still be there when
    // a refused one is judged.
    ipwtest::RunOk("global_set('xmpp_events', [])\n");
    ipwtest::Shell("(printf \"<stream:stream to='localhost' xmlns:stream='http://etherx.jabber.org/streams'>\"; sleep 2) | "
                   "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + dir.file("ca.pem") +
                   c.options + " >/dev/null 2>&1");
    std::string events;
    // An accepted client is followed until its disconnect is recorded, so no late event of this
    // case falls into the next one after the list was emptied.
    waitFor([&] {
      events = ipwtest::RunOk("print repr(global_get('xmpp_events'))\n");
      return !c.accepted || events.find("disconnected") != std::string::npos;
    }, c.accepted ? 30000 : 1500);
    // One comparison covers both directions: 'connected' has to appear for the signed certificate
    // and must not appear for the self-signed one or for none. A client that fails the check never
    // becomes a connection for the scripts.
    EXPECT_EQ(events.find("'connected'") != std::string::npos, c.accepted) << events;
  }
}

TEST_F(IpwServerXmppTls, TwoSlixmppClientsOverTlsLeaveOnlyTlsRecords) {
  QV_REQUIRE_SERVER();
  if (ipwtest::Shell("/usr/bin/python3 -c 'import slixmpp' 2>&1").find("Error") != std::string::npos)
    GTEST_SKIP() << "python3-slixmpp missing";
  qvtest::TempDir dir;
  MakePki(dir);
  std::ofstream(dir.file("clients.py")) << kClients;
  int port = ipwtest::FreePort();
  TlsServer("global_set('__xmpp_server_ssl', '')\ns.domain('localhost')\ns.setsslcertstoretype(6)\n"
            "s.setsslcertstore('" + dir.file("srv_store.pem") + "', " + std::to_string(dir.file("srv_store.pem").size()) + ")\n"
            "s.listenaddr('127.0.0.1')\ns.localport(" + std::to_string(port) + ")\ns.listening(1)\n");
  // Every record from here on lands in the global "log_records" as "logger|message".
  AXO_Object names;
  // Serves the queue "logger" in place of a real log writer. It keeps the message as it was given,
  // before any arguments are filled in, and the count at the end relies on that.
  AXO_Module_Registry()->loadSource("class threads__logger:\n"
                                    "    for r in job['logevents']:\n"
                                    "        global_execute('list_append', 'log_records', r['name'] + '|' + r['msg'])\n",
                                    nullptr, names);
  // The list has to exist before the queue gets a thread, since the worker appends to it by name.
  ipwtest::RunOk("import axo.thread\nglobal_set('log_records', [])\naxo.thread.queue('logger').set_threads(1)\n");
  // Takes and drops what is already waiting, so records of the set-up above are not counted with
  // those of the two clients.
  if (!AXO_Logger::instance().isEmpty()) static_cast<AXO_Logger*>(AXO_Logger::instance().get())->takePending();
  const int count = 20;
  ipwtest::Peer clients({"/usr/bin/python3", dir.file("clients.py"), std::to_string(port), std::to_string(count), dir.file("go"), "1",
                         dir.file("ca.pem")},
                        dir.file("out.txt"));
  ASSERT_TRUE(waitFor([] { return Global("xmpp_available") == 2; }, 60000)) << ipwtest::ReadFile(dir.file("out.txt"));
  // The clients are the first two connections, ids 1000 and 1001. Traffic logging is turned on for
  // both before any message is sent, and the final check still accepts records of the logger "ssl"
  // alone.
  TlsServer("tls['logical_id'] = 1000\nprint s.logconnection(1000, 1), s.logconnection(1001, 1)\n");
  std::ofstream(dir.file("go")) << "go";
  ASSERT_TRUE(waitFor([&] { return ipwtest::ReadFile(dir.file("out.txt")).find("got") != std::string::npos; }, 90000));
  EXPECT_EQ(ipwtest::ReadFile(dir.file("out.txt")), "ready True\ngot " + std::to_string(count) + " True ['alice@localhost/desk']\n");
  EXPECT_EQ(Global("xmpp_message_jobs"), 0);
  ASSERT_TRUE(waitFor([] { return TlsServer("print len(s.connectionids())\n") == "0\n"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the logger hands records on each second
  // Records the pulse handed on are in "log_records"; those still waiting are in the logger.
  std::vector<std::string> texts;
  AXO_Object records;
  AXO_Globals::get("log_records", records);
  AXO_List list(records);
  for (int32_t i = 0; i < list.size(); ++i) texts.push_back(AXO_Object_AsString(list.get(i)));
  AXO_Object logger = AXO_Logger::instance();
  ASSERT_FALSE(logger.isEmpty());
  // What the pulse has not handed on yet is fetched directly and put in the same "name|message"
  // form, so a record is found whichever side of the pulse it was on.
  AXO_Object pending = static_cast<AXO_Logger*>(logger.get())->takePending();
  if (!pending.isEmpty()) {
    AXO_List waiting(pending);
    for (int32_t i = 0; i < waiting.size(); ++i) {
      AXO_Dictionary r(waiting.get(i));
      texts.push_back(AXO_Object_AsString(r.get("name")) + "|" + AXO_Object_AsString(r.get("msg")));
    }
  }
  int ssl = 0;
  for (const std::string& text : texts) {
    EXPECT_EQ(text.substr(0, 4), "ssl|") << text;
    // The message is the unfilled pattern, the same for both clients, so an exact comparison
    // counts them; a match adds 1 and anything else 0.
    ssl += text == "ssl|XMPPS Server Connection %s: %s";
  }
  EXPECT_EQ(ssl, 2);  // one per finished handshake
  IPW_ServerXMPPSSL::shutdownListener(nullptr);
  EXPECT_TRUE(waitFor([&] { return !ipwtest::PortOpen(port); }));
}

}  // namespace
