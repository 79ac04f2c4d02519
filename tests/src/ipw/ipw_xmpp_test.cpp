// tests/src/ipw/ipw_xmpp_test.cpp — "ipw.xmpp" against a prosody of the test's own: names and
// threads, logins with and without a resource, the presence table from roster and presence,
// jobs on the named queue, refused messages to offline buddies, in-band registration, the
// subscription script's answers, STARTTLS, and the shutdown that disconnects every client.
#include <string>
#include <thread>
#include <vector>

#include "src/ipw/ipw_xmpp.h"
#include "tests/netkit/nk_prosody.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/epa/epa_threadmanager.h"

namespace {

template <typename F>
bool eventually(F cond, int ms = 30000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string Jobs() { return ipwtest::RunOk("print repr(global_get('alice_jobs'))\n"); }

class IpwXmppClient : public ipwtest::ProgramTest {};

TEST_F(IpwXmppClient, AgainstProsody) {
  QV_REQUIRE_SERVER();
  if (!nktest::HaveProsody()) GTEST_SKIP() << "prosody missing";
  qvtest::TempDir dir;
  nktest::Prosody prosody(dir.path());
  prosody.addUser("alice", "wonderland");
  prosody.addUser("bob", "builder");
  ASSERT_TRUE(prosody.start()) << ipwtest::ReadFile(dir.file("prosody.out"));
  const std::string port = std::to_string(prosody.port());

  // alice's jobs land in "alice_jobs"; bob answers subscription requests as "bob_mode" says.
  AXO_Object names;
  AXO_Module_Registry()->loadSource("class threads__alicejobs:\n"
                                    "    e = job['event']\n"
                                    "    if e == 'messagein':\n"
                                    "        e = e + ' ' + job['from'] + ' ' + job['text']\n"
                                    "    elif e == 'presence':\n"
                                    "        e = e + ' ' + job['user'] + ' ' + str(job['availability'])\n"
                                    "    global_execute('list_append', 'alice_jobs', e + ' ' + job['jabberid'] + ' ' + job['settings'])\n",
                                    nullptr, names);
  AXO_Module_Registry()->loadSource("class xmpp__bobsub:\n"
                                    "    mode = global_get('bob_mode')\n"
                                    "    global_execute('list_append', 'bob_requests', job['from'])\n"
                                    "    if mode == 'refuse':\n"
                                    "        job['accept'] = 0\n"
                                    "    elif mode == 'remove':\n"
                                    "        del job['accept']\n",
                                    nullptr, names);
  ipwtest::RunOk("import axo.thread\nglobal_set('alice_jobs', [])\nglobal_set('bob_requests', [])\nglobal_set('bob_mode', 'accept')\n"
                 "axo.thread.queue('alicejobs').set_threads(1)\n");
  EPA_ThreadManager::openStartGate();

  std::string prologue = "import ipw.xmpp\nalice = ipw.xmpp.get('alice', module='alicejobs', settings='S')\n"
                         "bob = ipw.xmpp.get('bob', module='xmpp.bobsub')\nalice.port = " + port + "\nbob.port = " + port + "\n";
  // One object per name; the second call's settings change nothing.
  EXPECT_EQ(ipwtest::RunOk(prologue + "alice.mark = 7\nprint ipw.xmpp.get('alice', module='other').mark, repr(alice.jabberid), alice.resource\n"),
            "7 '' vorel\n");
  // A wrong password: the result code, and the full JID keeps the JID's domain and "vorel".
  EXPECT_EQ(ipwtest::RunOk(prologue + "r = alice.connect('alice@localhost', '127.0.0.1', 'wrong')\nif r == 0:\n    print 'logged in'\n"
                           "print alice.jabberid, alice.connected()\n"),
            "alice@localhost/vorel 0\n");
  // bob accepts alice's request through his script; after a new login alice's roster holds bob.
  EXPECT_EQ(ipwtest::RunOk(prologue + "bob.enableevent('subsriptionrequest')\n"
                           "print bob.connect('bob@localhost/desk', '127.0.0.1', 'builder'), bob.jabberid\n"
                           "print alice.connect('alice@localhost', '127.0.0.1', 'wonderland')\nalice.subscribe('bob@localhost')\n"),
            "0 bob@localhost/desk\n0\n");
  ASSERT_TRUE(eventually([] { return ipwtest::RunOk("print len(global_get('bob_requests'))\n") == "1\n"; }));
  // bob's answer reaches alice as a roster push after his script has run.
  ASSERT_TRUE(eventually([&] {
    return ipwtest::RunOk(prologue + "b = alice.buddylist()\nif len(b) > 0:\n    print b[0]['subscription']\nelse:\n    print -1\n") == "1\n";
  }));
  EXPECT_EQ(ipwtest::RunOk(prologue + "print repr(alice.buddylist())\n"
                           "alice.disconnect()\nfor e in ['sync', 'presence', 'messagein']:\n    alice.enableevent(e)\n"
                           "print repr(alice.enabledevents())\nalice.enabledevents()['error'] = 1\nprint alice.disableevent('error')\n"
                           "print alice.connect('alice@localhost', '127.0.0.1', 'wonderland')\n"),
            "[{'availability': -1, 'group': '', 'jabberid': 'bob@localhost', 'status': 'offline', 'subscription': 1}]\n"
            "{'messagein': 1, 'presence': 1, 'sync': 1}\n0\n0\n");
  ASSERT_TRUE(eventually([] { return Jobs().find("presence bob 1") != std::string::npos; })) << Jobs();
  EXPECT_NE(Jobs().find("'sync alice@localhost/vorel S'"), std::string::npos) << Jobs();
  EXPECT_EQ(ipwtest::RunOk(prologue + "b = alice.buddylist()[0]\nprint b['jabberid'], b['availability'], b['subscription']\n"),
            "bob@localhost 1 1\n");
  // A message from bob reaches alice's queue.
  EXPECT_EQ(ipwtest::RunOk(prologue + "print bob.sendmessage('alice@localhost', 'hello <alice>')\n"), "1\n");
  ASSERT_TRUE(eventually([] { return Jobs().find("messagein bob hello <alice>") != std::string::npos; })) << Jobs();
  // bob goes offline: alice's table knows, and her message is refused.
  ipwtest::RunOk(prologue + "bob.disconnect()\n");
  ASSERT_TRUE(eventually([] { return Jobs().find("presence bob 0") != std::string::npos; })) << Jobs();
  EXPECT_EQ(ipwtest::RunOk(prologue + "print alice.sendmessage('bob@localhost', 'x'), alice.sendmessage('nobody@localhost', 'x')\n"),
            "0 1\n");

  // In-band registration; the new account's requests to bob, refused and with "accept" removed.
  EXPECT_EQ(ipwtest::RunOk(prologue + "print bob.connect('bob@localhost/desk', '127.0.0.1', 'builder')\n"), "0\n");
  for (const char* mode : {"refuse", "remove"}) {
    SCOPED_TRACE(mode);
    std::string user = std::string("c") + mode;
    ipwtest::RunOk(std::string("global_set('bob_mode', '") + mode + "')\n");
    EXPECT_EQ(ipwtest::RunOk(prologue + "c = ipw.xmpp.get('" + user + "')\nc.port = " + port + "\n"
                             "c.register('localhost', {'username': '" + user + "', 'password': 'pw'})\n"
                             "print c.connect('" + user + "@localhost', '127.0.0.1', 'pw')\nc.subscribe('bob@localhost')\n"),
              "0\n");
    ASSERT_TRUE(eventually([&] { return ipwtest::RunOk("print repr(global_get('bob_requests'))\n").find(user) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ipwtest::RunOk(prologue + "c = ipw.xmpp.get('" + user + "')\nprint c.buddylist()[0]['subscription']\n"), "0\n");
  }

  // alice has not enabled the event: nobody answers for her, so the request is refused.
  EXPECT_EQ(ipwtest::RunOk(prologue + "c = ipw.xmpp.get('crefuse')\nc.subscribe('alice@localhost')\n"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ipwtest::RunOk(prologue + "c = ipw.xmpp.get('crefuse')\n"
                           "for b in c.buddylist():\n    if b['jabberid'] == 'alice@localhost':\n        print b['subscription']\n"),
            "0\n");

  // STARTTLS, verified against prosody's CA; without the global no TLS client is made.
  EXPECT_EQ(ipwtest::RunScript(prologue + "ipw.xmpp.get('secure', ssl=1)\n").errorClass, "KeyError");
  EXPECT_EQ(ipwtest::RunOk(prologue + "global_set('__xmpp_client_ssl', 'SSLCAFile=" + prosody.caFile() + "')\n"
                           "s = ipw.xmpp.get('secure', ssl=1, startmode=2)\ns.port = " + port + "\n"
                           "print s.connect('alice@localhost/tls', '127.0.0.1', 'wonderland'), s.connected()\n"),
            "0 1\n");

  // A new client off the main thread is refused; an existing one is found.
  std::string offMain, found;
  std::thread worker([&] {
    AXO_ScriptOutcome a = ipwtest::RunScript("import ipw.xmpp\nipw.xmpp.get('brandnew')\n");
    offMain = a.errorClass + ": " + a.errorText;
    AXO_ScriptOutcome b = ipwtest::RunScript("import ipw.xmpp\nprint ipw.xmpp.get('alice').connected()\n");
    found = b.output;
  });
  worker.join();
  EXPECT_NE(offMain.find("Attempted to create xmpp client on thread other than the main thread"), std::string::npos) << offMain;
  EXPECT_EQ(found, "1\r\n");

  // Shutdown: one function disconnects every client, and prosody sees no session left.
  EXPECT_NE(prosody.onlineUsers().find("OK: 5 c2s sessions shown"), std::string::npos) << prosody.onlineUsers();
  IPW_XMPP::shutdownClients(nullptr);
  EXPECT_EQ(ipwtest::RunOk(prologue + "print alice.connected(), bob.connected()\n"), "0 0\n");
  EXPECT_TRUE(eventually([&] { return prosody.onlineUsers().find("OK: 0 c2s sessions shown") != std::string::npos; }))
      << prosody.onlineUsers();
}

}  // namespace
