// tests/src/ipw/ipw_ipport_test.cpp — the TCP client wrappers against real peers: a socat echo,
// openssl s_server with a CA made here, tinyproxy (CONNECT) and microsocks (SOCKS5); events
// through the recording mock.
#include "netkit/nk_mock.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"

namespace {

// Runs scripts that connect to small servers on loopback and compares their complete printed
// output with a fixed text. A typical test picks a free port, starts the peer, waits until the
// port answers, replaces the $ placeholders in the script with the real ports and paths, and only
// then runs it; without the wait a script could meet a refused connection instead of the case
// under test. The last test needs no network: it builds the wrapper on a mock library and fires
// the events itself.
class IpwIPPort : public ipwtest::ProgramTest {};

// Both checks are EXPECTs, so a script that raises half way still shows the output it had produced
// next to the error and its line. The script's error must be absent even when the text matches.
void expectScript(const std::string& script, const std::string& expected) {
  AXO_ScriptOutcome outcome = ipwtest::RunScript(script);
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  EXPECT_EQ(ipwtest::Lines(outcome.output), expected);
}

// Lua handler that prints its event's field names once. pairs() gives no fixed order, so the names
// are sorted before they are joined, and the global `seen` keeps later DataIn events from adding
// lines to the expected output. The names show that the table carries the text's length but not
// the text.
const char kDataInHandler[] =
    "function d(k, t)\n"
    "  local ks = {} for n in pairs(t) do ks[#ks + 1] = n end table.sort(ks)\n"
    "  if not seen then print(k .. ' ' .. table.concat(ks, ',') .. ' ' .. t.EOL .. ' ' .. t.lenText .. ' ' .. t.reserved) end\n"
    "  seen = true\n"
    "  return {event_return = 5}\n"
    "end\n";

TEST_F(IpwIPPort, LinesAndBytesThroughAnEcho) {
  QV_REQUIRE_SERVER();
  ipwtest::Echo echo;
  ASSERT_TRUE(echo.ready()) << "socat did not start";
  // BytesSent is 12 because SendLine('hello') adds a two-byte line end (7 bytes, the lenText the
  // handler prints) and Send is told to take 5 bytes of its argument, 'abc' and its line end. With
  // MaxLineLength=4 the eight letters come back in two reads: 'abcd' with LastErrorCode 305, then
  // 'efgh'. After Disconnect, SendLine answers 301.
  std::string script =
      "import ipw.ipport\np = ipw.ipport.create()\n"
      "print p.seteventhandler('', '''" + std::string(kDataInHandler) + "''')\n"
      "print p.seteventhandler('DataIn', 'd')\n"
      "print p.Connect('127.0.0.1', $PORT), p.Connected, p.RemotePort\n"
      "print p.SendLine('hello'), p.GetLine()\n"
      "print p.Send('abc\\r\\nxyz', 5), p.GetLine()\n"
      "print p.BytesSent, p.LocalHost\n"
      "print p.Config('MaxLineLength=4'), p.SendLine('abcdefgh'), p.GetLine(), p.LastErrorCode, p.GetLine()\n"
      "print p.Disconnect(), p.Connected, p.SendLine('x')\n";
  expectScript(ipwtest::Replace(script, "$PORT", std::to_string(echo.port())),
               "0\nNone\n"
               "0 1 " + std::to_string(echo.port()) + "\n"
               "DataIn EOL,lenText,reserved 1 7 0\n"
               "0 hello\n"
               "0 abc\n"
               "12 127.0.0.1\n"
               "4 0 abcd 305 efgh\n"
               "0 0 301\n");
}

TEST_F(IpwIPPort, TimeoutsClosedPeersAndRefusals) {
  QV_REQUIRE_SERVER();
  ipwtest::Echo echo;
  ASSERT_TRUE(echo.ready());
  int partialPort = ipwtest::FreePort();
  // Sends seven characters without a line end and closes. The fork option makes socat serve each
  // connection in a child and go on listening, so a single connection does not use up the peer.
  ipwtest::Peer partial({"socat", "TCP-LISTEN:" + std::to_string(partialPort) + ",bind=127.0.0.1,reuseaddr,fork", "SYSTEM:printf partial"});
  ASSERT_TRUE(partial.waitForPort(partialPort));
  // Nothing is started on this port, so connecting to it is refused, which the script expects as
  // 302.
  int closedPort = ipwtest::FreePort();
  // The echo has nothing to send back, so GetLine raises after the one-second Timeout with 303,
  // and the connection can still be closed normally. Text left over when the peer closes is
  // returned as a line ('partial'); the next GetLine raises with 304 and Connected drops to 0. The
  // last line covers a refused port (302), a name under the reserved .invalid domain (310) and a
  // port above 65535 (105).
  std::string script =
      "import ipw.ipport\n"
      "p = ipw.ipport.create()\np.Timeout = 1\n"
      "print p.Connect('127.0.0.1', $ECHO)\n"
      "try:\n    p.GetLine()\nexcept AssertionError, e:\n    print 'no line', p.LastErrorCode\n"
      "print p.Disconnect()\n"
      "q = ipw.ipport.create()\n"
      "print q.Connect('127.0.0.1', $PARTIAL), q.GetLine()\n"
      "try:\n    q.GetLine()\nexcept AssertionError, e:\n    print 'closed', q.LastErrorCode, q.Connected\n"
      "r = ipw.ipport.create()\n"
      "print r.Connect('127.0.0.1', $CLOSED), r.Connect('no.such.host.invalid', 1), r.Connect('127.0.0.1', 70000)\n";
  script = ipwtest::Replace(script, "$ECHO", std::to_string(echo.port()));
  script = ipwtest::Replace(script, "$PARTIAL", std::to_string(partialPort));
  script = ipwtest::Replace(script, "$CLOSED", std::to_string(closedPort));
  expectScript(script, "0\nno line 303\n0\n0 partial\nclosed 304 0\n302 310 105\n");
}

TEST_F(IpwIPPort, ThroughTinyproxyAndMicrosocks) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("tinyproxy") || !ipwtest::HaveProgram("microsocks")) GTEST_SKIP() << "tinyproxy or microsocks missing";
  ipwtest::Echo echo;
  ASSERT_TRUE(echo.ready());
  qvtest::TempDir dir;
  int httpPort = ipwtest::FreePort();
  {
    // The inner block closes the stream, and so flushes the file, before tinyproxy is started and
    // reads it.
    std::ofstream conf(dir.file("tinyproxy.conf"));
    conf << "Port " << httpPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n";
  }
  // The -d option keeps tinyproxy in the foreground, so the process started here is the one that
  // serves.
  ipwtest::Peer tinyproxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
  int socksPort = ipwtest::FreePort();
  ipwtest::Peer microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)});
  ASSERT_TRUE(tinyproxy.waitForPort(httpPort)) << "tinyproxy did not start";
  ASSERT_TRUE(microsocks.waitForPort(socksPort)) << "microsocks did not start";
  // Types 1 and 3 reach the same echo through the HTTP proxy and the SOCKS5 proxy. The final
  // attempt speaks SOCKS5 to the HTTP proxy's port: it has to end with 303 and no connection
  // instead of hanging, and Timeout = 2 keeps that wait short.
  std::string script =
      "import ipw.ipport\n"
      "for kind, port in [(1, $HTTP), (3, $SOCKS)]:\n"
      "    p = ipw.ipport.create()\n"
      "    p.FirewallType = kind\n    p.FirewallHost = '127.0.0.1'\n    p.FirewallPort = port\n"
      "    print kind, p.Connect('127.0.0.1', $ECHO), p.SendLine('via ' + str(kind)), p.GetLine()\n"
      "    p.Disconnect()\n"
      "p = ipw.ipport.create()\np.Timeout = 2\np.FirewallType = 3\np.FirewallHost = '127.0.0.1'\np.FirewallPort = $HTTP\n"
      "print p.Connect('127.0.0.1', $ECHO), p.Connected\n";
  script = ipwtest::Replace(script, "$HTTP", std::to_string(httpPort));
  script = ipwtest::Replace(script, "$SOCKS", std::to_string(socksPort));
  script = ipwtest::Replace(script, "$ECHO", std::to_string(echo.port()));
  expectScript(script, "1 0 0 via 1\n3 0 0 via 3\n303 0\n");
}

// A SOCKS4/4a server of a few lines: it answers the request, then greets with what it was asked
// ("ok <address> <host>") and echoes.
const char kSocks4Server[] = R"PY(
import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(5)
def until_zero(c):
    out = b""
    while True:
        b = c.recv(1)
        if not b or b == b"\0":
            return out
        out += b
def serve(c):
    head = b""
    while len(head) < 8:
        more = c.recv(8 - len(head))
        if not more:
            return
        head += more
    until_zero(c)
    ip = socket.inet_ntoa(head[4:8])
    host = until_zero(c) if ip.startswith("0.0.0.") else b""
    c.sendall(b"\0Z" + head[2:8])
    c.sendall(b"ok " + ip.encode() + b" " + host + b"\r\n")
    while True:
        d = c.recv(4096)
        if not d:
            return
        c.sendall(d)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

TEST_F(IpwIPPort, ThroughSocks4And4a) {
  QV_REQUIRE_SERVER();
  int port = ipwtest::FreePort();
  // A connection that closes before sending the eight-byte request head just ends its own thread,
  // so it does not disturb the server for the connections that follow.
  ipwtest::Peer socks({"/usr/bin/python3", "-c", kSocks4Server, std::to_string(port)});
  ASSERT_TRUE(socks.waitForPort(port));
  std::string script =
      "import ipw.ipport\n"
      "for kind, host in [(2, '127.0.0.1'), (2, 'localhost'), (10, 'localhost')]:\n"
      "    p = ipw.ipport.create()\n"
      "    p.FirewallType = kind\n    p.FirewallHost = '127.0.0.1'\n    p.FirewallPort = $PORT\n"
      "    print kind, p.Connect(host, 7), p.GetLine(), p.SendLine('x'), p.GetLine()\n"
      "    p.Disconnect()\n";
  expectScript(ipwtest::Replace(script, "$PORT", std::to_string(port)),
               "2 0 ok 127.0.0.1  0 x\n2 0 ok 127.0.0.1  0 x\n10 0 ok 0.0.0.1 localhost 0 x\n");
}

// ---- TLS ----------------------------------------------------------------------------------------

class TlsPeer {
 public:
  // Makes a CA and a server certificate signed by it in `dir`, then starts s_server with them. It
  // throws nothing on failure: the outcome is kept in m_made, so callers must check ready() before
  // they connect.
  explicit TlsPeer(const qvtest::TempDir& dir) : m_dir(dir) {
    std::string d = dir.path();
    std::string q = " >/dev/null 2>&1";
    m_made = std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=QvTestCA" + q +
                          " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=qvtest-server" + q +
                          " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                          " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf" + q)
                             .c_str()) == 0;
    m_port = ipwtest::FreePort();
    if (m_made) {
      // With -rev the server sends each line back reversed, so 'abc' returns as 'cba'. That proves
      // the data passed through the TLS server, which a plain echo would not show as clearly.
      m_server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port), "-cert", d + "/srv.pem", "-key",
                      d + "/srv.key", "-quiet", "-rev"});
      m_made = m_server.waitForPort(m_port);
    }
  }
  bool ready() const { return m_made; }
  int port() const { return m_port; }

 private:
  const qvtest::TempDir& m_dir;
  int m_port;
  bool m_made = false;
  ipwtest::Peer m_server;
};

TEST_F(IpwIPPort, TlsVerifiesByDefaultAndAcceptsTheConfiguredTrust) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  TlsPeer peer(dir);
  ASSERT_TRUE(peer.ready()) << "openssl could not make the test CA or start s_server";
  // This is the independent copy that the script's last line, the certificate as the client
  // reports it, must equal.
  std::string pem = ipwtest::Shell("openssl x509 -in " + dir.file("srv.pem") + " -outform PEM");
  ASSERT_FALSE(pem.empty());
  std::string script =
      "import ipw.ipports\n"
      "a = ipw.ipports.create()\n"
      "print 'untrusted', a.Connect('127.0.0.1', $PORT), a.LastErrorCode, a.Connected\n"
      "b = ipw.ipports.create()\n"
      "print b.Config('SSLCAFile=$DIR/ca.pem')\n"
      "print 'ca file', b.Connect('127.0.0.1', $PORT), b.SendLine('abc'), b.GetLine()\n"
      "cert = b.GetSSLServerCertEncoded()\n"
      "print cert[0], cert[2] - len(cert[1])\n"
      "b.Disconnect()\n"
      "c = ipw.ipports.create()\n"
      "c.Config('SSLCAFile=$DIR/ca.pem')\n"
      "print 'wrong host', c.Connect('localhost', $PORT)\n"
      "d = ipw.ipports.create()\n"
      "pinned = cert[1]\n"
      "print d.SetSSLAcceptServerCertEncoded(pinned, len(pinned)), len(d.GetSSLAcceptServerCertEncoded()[1]) - len(pinned)\n"
      "print 'pinned', d.Connect('127.0.0.1', $PORT), d.SendLine('xyz'), d.GetLine()\n"
      "d.Disconnect()\n"
      "e = ipw.ipports.create()\n"
      "e.SSLStartMode = 2\n"
      "e.Config('SSLCAFile=$DIR/ca.pem')\n"
      "print 'explicit', e.Connect('127.0.0.1', $PORT), e.StartSSL(), e.SendLine('ok'), e.GetLine()\n"
      "print cert[1]\n";
  script = ipwtest::Replace(script, "$PORT", std::to_string(peer.port()));
  script = ipwtest::Replace(script, "$DIR", dir.path());
  expectScript(script,
               "untrusted 307 307 0\n" + dir.file("ca.pem") + "\nca file 0 0 cba\n0 0\nwrong host 307\n0 0\npinned 0 0 zyx\nexplicit 0 0 0 ko\n" + pem + "\n");
}

TEST_F(IpwIPPort, ClientCertificatesFromPemAndPkcs12ChosenBySubject) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  std::string d = dir.path();
  std::string q = " >/dev/null 2>&1";
  // The client's certificate is stored twice: as a PEM file holding the certificate followed by
  // its key, and as a PKCS#12 file protected by a password. Both come from the CA that the server
  // is given below.
  ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=QvTestCA" + q +
                         " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=qvtest-server" + q +
                         " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf" +
                         " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf" + q +
                         " && openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=qvclient" + q +
                         " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.crt -days 2" + q +
                         " && cat cli.crt cli.key > cli.pem" +
                         " && openssl pkcs12 -export -in cli.crt -inkey cli.key -out cli.p12 -passout pass:secret" + q)
                            .c_str()),
            0);
  int port = ipwtest::FreePort();
  // -Verify with a capital V makes a client certificate mandatory. The protocol is held at TLS 1.2
  // because in 1.3 a client can finish its handshake before the server rejects a missing
  // certificate; with 1.2 the refusal falls inside the handshake, so Connect itself returns 306.
  ipwtest::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", d + "/srv.pem", "-key",
                        d + "/srv.key", "-CAfile", d + "/ca.pem", "-Verify", "1", "-tls1_2", "-quiet", "-rev"});
  ASSERT_TRUE(server.waitForPort(port));
  // Kind 6 is used with the PEM file and kind 2 with the PKCS#12 file; kind 0 leaves the store
  // unset. A wrong password and a subject that matches nothing both give 314, unlike the 306 of a
  // client that offers no certificate.
  std::string script =
      "import ipw.ipports\n"
      "def attempt(kind, store, password, subject):\n"
      "    p = ipw.ipports.create()\n"
      "    p.Config('SSLCAFile=$DIR/ca.pem')\n"
      "    if kind:\n"
      "        p.SSLCertStoreType = kind\n"
      "        p.SetSSLCertStore(store, len(store))\n"
      "        p.SSLCertStorePassword = password\n"
      "        p.SSLCertSubject = subject\n"
      "    rc = p.Connect('127.0.0.1', $PORT)\n"
      "    if rc == 0:\n"
      "        p.SendLine('abc')\n"
      "        print rc, p.GetLine()\n"
      "    else:\n"
      "        print rc\n"
      "    p.Disconnect()\n"
      "attempt(0, '', '', '')\n"
      "attempt(6, '$DIR/cli.pem', '', 'CN=qvclient')\n"
      "attempt(2, '$DIR/cli.p12', 'secret', '*')\n"
      "attempt(2, '$DIR/cli.p12', 'wrong', '*')\n"
      "attempt(6, '$DIR/cli.pem', '', 'CN=nobody')\n";
  script = ipwtest::Replace(script, "$PORT", std::to_string(port));
  script = ipwtest::Replace(script, "$DIR", d);
  expectScript(script, "306\n0 cba\n0 cba\n314\n314\n");
}

// ---- Events through the mock --------------------------------------------------------------------

TEST_F(IpwIPPort, EventAnswersAndLoggedHandlerFailures) {
  QV_REQUIRE_SERVER();
  // The holder owns the wrapper; `p` and `mock` are plain pointers that are valid only while it
  // lives.
  AXO_Object holder(new IPW_IPPort(kIPPortMockLibrary));
  auto* p = static_cast<IPW_IPPort*>(holder.get());
  netkit::MockComponent* mock = netkit::mockOf(p->handle());
  ASSERT_NE(mock, nullptr);
  // Event values travel as untyped pointers with a parallel list of lengths. Text is passed by
  // address with its length; an integer is cast into the pointer slot itself and given length 0.
  auto fire = [&](int kind, std::vector<void*> values, std::vector<int> lengths) { return mock->fireEvent(kind, values, lengths); };
  std::vector<void*> dataIn = {const_cast<char*>("abc"), reinterpret_cast<void*>(intptr_t{1})};
  // No handler: 0 and no Lua state.
  EXPECT_EQ(fire(3, dataIn, {3, 0}), 0);
  EXPECT_FALSE(p->hasLua());

  AXO_Tuple source;
  source.appendString("");
  // The first call hands over the Lua source that defines the functions. The later calls through
  // `bind` attach an event name to one of those functions by name.
  source.appendString(
      "function five(k, t) return {event_return = 5, StatusCode = 7} end\n"
      "function plain(k, t) return 'text' end\n"
      "function broken(k, t) error('handler failed') end\n");
  AXO_Object result;
  p->seteventhandler(source, result);
  auto bind = [&](const char* event, const char* handler) {
    AXO_Tuple args;
    args.appendString(event);
    args.appendString(handler);
    AXO_Object r;
    p->seteventhandler(args, r);
  };
  bind("DataIn", "five");
  bind("Connected", "plain");
  bind("Error", "broken");
  bind("datain", "broken");  // another key: never called
  // The event_return field of the handler's table becomes the result of the event. A handler that
  // returns something other than a table, such as `plain`, gives 0, as does one that raises.
  EXPECT_EQ(fire(3, dataIn, {3, 0}), 5);
  EXPECT_EQ(fire(1, {nullptr, const_cast<char*>("OK")}, {0, 2}), 0);

  AXO_Object logger = AXO_Logger::instance();
  ASSERT_FALSE(logger.isEmpty());
  // Throws away records queued earlier, so the count below covers just the two failing events.
  static_cast<AXO_Logger*>(logger.get())->takePending();
  EXPECT_EQ(fire(5, {reinterpret_cast<void*>(intptr_t{9}), const_cast<char*>("x")}, {0, 1}), 0);
  EXPECT_EQ(fire(5, {reinterpret_cast<void*>(intptr_t{9}), const_cast<char*>("x")}, {0, 1}), 0);
  AXO_Object pending = static_cast<AXO_Logger*>(logger.get())->takePending();
  ASSERT_FALSE(pending.isEmpty());
  AXO_List records(pending);
  ASSERT_EQ(records.size(), 2);  // once per failing event, and the handler ran again
  std::string text;
  AXO_Object_AsString(records.get(0), text);
  // The message is matched with its %s marks still in place, because the record keeps the format
  // and its arguments apart; the class and event names are looked for in the arguments.
  EXPECT_NE(text.find("\"msg\": \"Exception caught during IPW Event Handler: Class %s Method: %s (File: %s Line: %s)\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("\"args\": (\"IPPort\", \"FireError\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"levelno\": 40"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"dev\""), std::string::npos) << text;
}

}  // namespace
