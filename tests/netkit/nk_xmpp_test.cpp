// tests/netkit/nk_xmpp_test.cpp — the XMPP client: SCRAM-SHA-1 against Python's hashlib and hmac,
// the stanza reader over bad input, and logins, roster, presence, subscriptions, messages,
// STARTTLS and in-band registration against a prosody of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netkit/nk_xmpp.h"
#include "tests/netkit/nk_prosody.h"
#include "tests/support/qv_test.h"

namespace {

// The server's nonce is only the part it appends to the client's, and salt is already in base64,
// as it stands in the server's message.
struct ScramCase {
  std::string user, password, nonce, serverNonce, salt;
  int iterations;
};

//! Python computes the client-final message and the server signature from the same inputs.
std::string PythonScram(const ScramCase& c, const std::string& clientFirstBare, const std::string& serverFirst) {
  // The three values go through a file, one per line, so the password needs no shell quoting. The
  // stream is a temporary that closes at the end of its statement, before Python opens the file.
  qvtest::TempDir dir;
  std::ofstream(dir.file("in.txt")) << c.password << "\n" << clientFirstBare << "\n" << serverFirst << "\n";
  // Splitting each field at its first '=' only keeps the padding of a salt such as "c2FsdA==". The
  // output is two lines: the client-final message, then the server signature with its "v=".
  return nktest::Shell(
      "/usr/bin/python3 -c \"import base64, hashlib, hmac, sys\n"
      "pw, cfb, sf = open(sys.argv[1]).read().split('\\n')[:3]\n"
      "f = dict(kv.split('=', 1) for kv in sf.split(','))\n"
      "sp = hashlib.pbkdf2_hmac('sha1', pw.encode(), base64.b64decode(f['s']), int(f['i']))\n"
      "ck = hmac.new(sp, b'Client Key', 'sha1').digest()\n"
      "wp = 'c=biws,r=' + f['r']\n"
      "am = (cfb + ',' + sf + ',' + wp).encode()\n"
      "sig = hmac.new(hashlib.sha1(ck).digest(), am, 'sha1').digest()\n"
      "proof = bytes(a ^ b for a, b in zip(ck, sig))\n"
      "sv = hmac.new(hmac.new(sp, b'Server Key', 'sha1').digest(), am, 'sha1').digest()\n"
      "print(wp + ',p=' + base64.b64encode(proof).decode())\n"
      "print('v=' + base64.b64encode(sv).decode())\" " + dir.file("in.txt"));
}

// The cases include a user name with ',' and '=', which are separators in SCRAM itself, a password
// with a space and a non-ASCII letter, an empty password, and a single iteration.
TEST(NetkitXmpp, ScramSha1AgreesWithPython) {
  const std::vector<ScramCase> cases = {
      {"user", "pencil", "fyko+d2lbbFgONRv9qkxdawL", "3rfcNHYJY1ZVvWVs7j", "QSXCR+Q6sek8bf92", 4096},
      {"a,b=c", "p\xc3\xa4ss word", "abc", "def", "c2FsdA==", 1},
      {"alice", "", "n0nce", "more", "AAECAwQFBgcICQ==", 100},
  };
  for (const ScramCase& c : cases) {
    netkit::ScramSha1 s;
    s.user = c.user;
    s.password = c.password;
    s.nonce = c.nonce;
    std::string first = s.clientFirst();
    EXPECT_EQ(first.substr(0, 3), "n,,");
    // For the third case this gives "r=n0ncemore,s=AAECAwQFBgcICQ==,i=100".
    std::string serverFirst = "r=" + c.nonce + c.serverNonce + ",s=" + c.salt + ",i=" + std::to_string(c.iterations);
    std::string final = s.clientFinal(serverFirst);
    std::string python = PythonScram(c, s.clientFirstBare, serverFirst);
    // If Python printed nothing, find returns npos, adding 1 wraps to 0, and the empty text cannot
    // equal a message that ends in a newline.
    EXPECT_EQ(final + "\n", python.substr(0, python.find('\n') + 1)) << c.user;
    std::string v = python.substr(python.find('\n') + 1);
    EXPECT_TRUE(s.verifyServer(v.substr(0, v.size() - 1))) << c.user;
    EXPECT_FALSE(s.verifyServer("v=AAAA")) << c.user;
  }
  // Server messages that must not be answered.
  netkit::ScramSha1 s;
  s.user = "u";
  s.password = "p";
  s.nonce = "abc";
  s.clientFirst();
  // An empty reply means refusal. In order: a nonce that does not begin with the client's, one to
  // which the server added nothing, a salt that is not base64, zero iterations, an excessive
  // count, and an empty message.
  for (const char* bad : {"r=xyz,s=c2FsdA==,i=1", "r=abc,s=c2FsdA==,i=1", "r=abcd,s=***,i=1", "r=abcd,s=c2FsdA==,i=0",
                          "r=abcd,s=c2FsdA==,i=99999999", ""})
    EXPECT_EQ(s.clientFinal(bad), "") << bad;
}

// Both results are checked for each input: how many stanzas can be taken, and whether the reader
// ends with an error.
struct ReaderCase {
  std::string input;
  int stanzas;
  bool broken;
};

TEST(NetkitXmpp, StanzaReaderCases) {
  const std::string head = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  // Refused are a mismatched end tag, a document type with an entity, a repeated attribute and a
  // stanza with 2 MiB of text (2 << 20 characters). The last case closes the stream element, which
  // is a normal end and not an error.
  const std::vector<ReaderCase> cases = {
      {head + "<message><body>a</body></message><presence/>", 2, false},
      {head + "<message><body>a</b></message>", 0, true},
      {"<!DOCTYPE x [<!ENTITY a 'aaaa'>]>" + head + "<message>&a;</message>", 0, true},
      {head + "<message a='1' a='2'/>", 0, true},
      {head + "<iq>" + std::string(2 << 20, 'x') + "</iq>", 0, true},
      {head + "<a>" + std::string(70 * 3, ' ') + "</a></stream:stream>", 1, false},
  };
  for (const ReaderCase& c : cases) {
    netkit::StanzaReader reader;
    // In small pieces, as the network hands them over.
    for (size_t at = 0; at < c.input.size(); at += 7) reader.feed(c.input.data() + at, std::min<size_t>(7, c.input.size() - at));
    // Stanzas are taken only after all the input has been fed, so the reader has to queue them.
    int n = 0;
    netkit::XmlElement e;
    while (reader.take(e)) ++n;
    EXPECT_EQ(n, c.stanzas) << c.input.substr(0, 80);
    EXPECT_EQ(!reader.error().empty(), c.broken) << c.input.substr(0, 120);
  }
  std::string deep = head;
  // None of the 70 elements is closed, so the depth has to be noticed while they open and not when
  // a stanza is complete.
  for (int i = 0; i < 70; ++i) deep += "<a>";
  netkit::StanzaReader reader;
  reader.feed(deep.data(), deep.size());
  EXPECT_EQ(reader.error(), "stanza too deep");
}

//! A client over the flat interface, with the events it saw.
class Client {
 public:
  // The sink receives this as its owner, so the object has to stay at its address as long as the
  // handle lives. The handle is created in the body, when the lock and the event list already
  // exist.
  explicit Client(bool tls) : m_tls(tls) { m_h = tls ? XMPPS_Create(sink, this) : XMPP_Create(sink, this); }
  // The handle goes first, while the lock and the list that the sink uses are still alive.
  ~Client() {
    if (m_tls) XMPPS_Destroy(m_h);
    else XMPP_Destroy(m_h);
  }
  int set(int id, intptr_t v, int len = 0) { return m_tls ? XMPPS_Set(m_h, id, 0, v, len) : XMPP_Set(m_h, id, 0, v, len); }
  intptr_t get(int id, int index = 0) { return m_tls ? XMPPS_Get(m_h, id, index, nullptr) : XMPP_Get(m_h, id, index, nullptr); }
  // The strings are taken by value, so their buffers are writable and last until Do returns.
  int call(int id, std::vector<std::string> args, std::vector<intptr_t> numbers = {}) {
    std::vector<void*> v;
    std::vector<int> l;
    for (std::string& a : args) {
      v.push_back(a.data());
      l.push_back(static_cast<int>(a.size()));
    }
    for (intptr_t n : numbers) {
      v.insert(v.begin(), reinterpret_cast<void*>(n));
      l.insert(l.begin(), 0);
    }
    // The count is taken before the extra null entry is added, so that entry is not an argument.
    // It keeps both arrays non-empty for a call without arguments.
    int n = static_cast<int>(v.size());
    v.push_back(nullptr);
    l.push_back(0);
    return m_tls ? XMPPS_Do(m_h, id, n, v.data(), l.data()) : XMPP_Do(m_h, id, n, v.data(), l.data());
  }
  int login(int port, const std::string& user, const std::string& password, const std::string& resource = "r") {
    set(XMPP_Ids::kServer, reinterpret_cast<intptr_t>("127.0.0.1"));
    set(XMPP_Ids::kPort, port);
    set(XMPP_Ids::kResource, reinterpret_cast<intptr_t>(resource.c_str()));
    return call(XMPP_Ids::kConnect, {user + "@localhost", password});
  }
  // Returns a copy made under the lock, so a caller can walk through it while the sink adds more.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  // Looks every 20 ms, so the default makes 1000 rounds, about 20 seconds. It searches the whole
  // history and removes nothing, so an event that came before the call counts as well.
  bool waitFor(const std::string& prefix, int ms = 20000) {
    for (int i = 0; i < ms / 20; ++i) {
      for (const std::string& e : events())
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The test writes this while the sink may be reading it, hence the atomic.
  std::atomic<int> acceptSubscriptions{1};
  const char* lastError() { return m_tls ? XMPPS_GetLastError(m_h) : XMPP_GetLastError(m_h); }

 private:
  static int sink(void* owner, int event, int count, void** values, int* lengths) {
    auto* c = static_cast<Client*>(owner);
    auto text = [&](int k) { return k < count && values[k] != nullptr ? std::string(static_cast<const char*>(values[k]), lengths[k]) : std::string(); };
    // For a numeric parameter the pointer slot holds the number itself.
    auto number = [&](int k) { return std::to_string(k < count ? reinterpret_cast<intptr_t>(values[k]) : 0); };
    // These two events are looked up separately for each interface; the others are compared with
    // the XMPP_Ids values for both.
    int subscription = c->m_tls ? int{XMPPS_Ids::kEventSubscriptionRequest} : int{XMPP_Ids::kEventSubscriptionRequest};
    int sync = c->m_tls ? int{XMPPS_Ids::kEventSync} : int{XMPP_Ids::kEventSync};
    std::string e;
    if (event == XMPP_Ids::kEventMessageIn) e = "message " + text(1) + "@" + text(2) + " " + text(7);
    else if (event == XMPP_Ids::kEventPresence) e = "presence " + text(0) + " " + number(3);
    else if (event == XMPP_Ids::kEventBuddyUpdate) e = "buddy " + number(0);
    else if (event == sync) e = "sync";
    else if (event == subscription) {
      e = "subscribe " + text(0);
      // The answer goes back through the event's own parameter, 1 to accept and 0 to refuse, so it
      // has to be written before the sink returns.
      values[2] = reinterpret_cast<void*>(static_cast<intptr_t>(c->acceptSubscriptions.load()));
    } else if (event == XMPP_Ids::kEventDisconnected) e = "disconnected";
    else return 0;
    std::lock_guard<std::mutex> g(c->m_lock);
    c->m_events.push_back(e);
    return 0;
  }
  bool m_tls;
  netkit::Handle m_h = nullptr;
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

TEST(NetkitXmpp, AgainstProsody) {
  QV_REQUIRE_SERVER();
  if (!nktest::HaveProsody()) GTEST_SKIP() << "prosody missing";
  qvtest::TempDir dir;
  nktest::Prosody prosody(dir.path());
  prosody.addUser("alice", "wonderland");
  prosody.addUser("bob", "builder");
  ASSERT_TRUE(prosody.start()) << nktest::Shell("cat " + dir.file("prosody.out") + " " + dir.file("prosody.log"));

  Client alice(false), bob(false), eve(false);
  EXPECT_NE(eve.login(prosody.port(), "alice", "wrong"), 0);
  ASSERT_EQ(alice.login(prosody.port(), "alice", "wonderland"), 0) << alice.lastError();
  ASSERT_EQ(bob.login(prosody.port(), "bob", "builder"), 0) << bob.lastError();
  EXPECT_EQ(alice.get(XMPP_Ids::kConnected), 1);
  EXPECT_EQ(alice.call(XMPP_Ids::kRetrieveRoster, {}), 0);
  EXPECT_TRUE(alice.waitFor("sync"));
  // The count means something only after the sync event, when the roster has arrived; a new
  // account has an empty one.
  EXPECT_EQ(alice.get(XMPP_Ids::kBuddyCount), 0);

  // A subscription request that bob accepts, then presence and the roster entry at alice.
  EXPECT_EQ(alice.call(XMPP_Ids::kSubscribeTo, {"bob@localhost"}), 0);
  EXPECT_TRUE(bob.waitFor("subscribe alice"));
  // This depends on bob's sink having accepted the request. The final 1 means available; the same
  // event ends in 0 when a contact leaves.
  EXPECT_TRUE(alice.waitFor("presence bob 1"));
  EXPECT_EQ(alice.get(XMPP_Ids::kBuddyCount), 1);
  // The roster counts from 1, so the only entry is at index 1.
  EXPECT_STREQ(reinterpret_cast<const char*>(alice.get(XMPP_Ids::kBuddyId, 1)), "bob@localhost");

  // The characters '<', '&' and '>' have to be escaped in the stanza and arrive at bob as they
  // were typed.
  alice.set(XMPP_Ids::kMessageText, reinterpret_cast<intptr_t>("hi <&> bob"));
  alice.set(XMPP_Ids::kMessageType, 1);
  EXPECT_EQ(alice.call(XMPP_Ids::kSendMessage, {"bob@localhost"}), 0);
  EXPECT_TRUE(bob.waitFor("message alice@localhost hi <&> bob"));

  // In-band registration, then the new account logs in; bob refuses its subscription.
  Client carol(false);
  carol.set(XMPP_Ids::kRegistrationFieldCount, 2);
  EXPECT_EQ(carol.call(XMPP_Ids::kSetRegistrationField, {"username", "carol"}), 0);
  EXPECT_EQ(carol.call(XMPP_Ids::kSetRegistrationField, {"password", "secret"}), 0);
  // A field name becomes an element name in the request, so one with a space and "/>" is refused.
  // The two fields set before it stay usable for the registration below.
  EXPECT_NE(carol.call(XMPP_Ids::kSetRegistrationField, {"user name/>", "x"}), 0);
  carol.set(XMPP_Ids::kServer, reinterpret_cast<intptr_t>("127.0.0.1"));
  carol.set(XMPP_Ids::kPort, prosody.port());
  EXPECT_EQ(carol.call(XMPP_Ids::kRegister, {"localhost"}), 0) << carol.lastError();
  ASSERT_EQ(carol.login(prosody.port(), "carol", "secret"), 0) << carol.lastError();
  // This has to change before carol's request is sent, because the sink reads it when the request
  // arrives.
  bob.acceptSubscriptions = 0;
  EXPECT_EQ(carol.call(XMPP_Ids::kSubscribeTo, {"bob@localhost"}), 0);
  EXPECT_TRUE(bob.waitFor("subscribe carol"));
  // Nothing marks the absence of an event, so the check waits out its full time, here 2 seconds,
  // after bob is known to have handled the request.
  EXPECT_FALSE(carol.waitFor("presence bob 1", 2000));

  // STARTTLS: verified against prosody's CA; a client that trusts another CA refuses the server.
  for (bool trusted : {true, false}) {
    Client tls(true);
    tls.set(XMPPS_Ids::kSSLStartMode, 2);
    std::string ca = "SSLCAFile=" + (trusted ? prosody.caFile() : dir.file("other.pem"));
    if (!trusted)
      nktest::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir.file("other.key") +
                    " -out " + dir.file("other.pem") + " -days 2 -subj '/CN=Other' 2>/dev/null");
    tls.call(XMPPS_Ids::kConfig, {ca});
    // alice is still logged in with the resource "r"; a different resource keeps this second
    // session from clashing with hers.
    int rc = tls.login(prosody.port(), "alice", "wonderland", "secure");
    if (trusted) {
      EXPECT_EQ(rc, 0) << tls.lastError();
    } else {
      // The exact code matters: a login that failed for another reason, such as the password, must
      // not pass as a refused certificate.
      EXPECT_EQ(rc, static_cast<int>(netkit::ResultKind::certificateRejected)) << tls.lastError();
    }
    tls.call(XMPPS_Ids::kDisconnect, {});
  }

  // bob follows alice too, and sees her go.
  EXPECT_EQ(bob.call(XMPP_Ids::kSubscribeTo, {"alice@localhost"}), 0);
  EXPECT_TRUE(alice.waitFor("subscribe bob"));
  // bob has to see alice as available before she disconnects, or the last check would not show a
  // change.
  EXPECT_TRUE(bob.waitFor("presence alice 1"));
  alice.call(XMPP_Ids::kDisconnect, {});
  EXPECT_EQ(alice.get(XMPP_Ids::kConnected), 0);
  EXPECT_TRUE(alice.waitFor("disconnected"));
  EXPECT_TRUE(bob.waitFor("presence alice 0"));
}

}  // namespace
