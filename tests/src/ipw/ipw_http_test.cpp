// tests/src/ipw/ipw_http_test.cpp — "ipw.http" and "ipw.https" against nginx (static files, basic
// auth, gzip, ranges, TLS with a CA of the test's own, client certificates), a Python handler
// (echo, cookies, redirects, digest, stalls, broken replies), tinyproxy and microsocks. One set
// of servers per suite, all on loopback, ended by pid.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "netkit/web/nk_http.h"
#include "src/ipw/ipw_http.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Replies carry a Content-Length because HTTP/1.1 keeps the connection open, and the request body
// is read before the path is looked at, so leftover bytes can't be taken for the next request.
// /echo lists a fixed set of headers in a fixed order, leaving out those that did not arrive.
// /digest recomputes the MD5 response from the user, realm and password written here. /stall
// promises 100000 bytes, sends 1000 and sleeps 60 seconds. /badstatus and /badchunk write raw
// bytes to the socket and then close it.
const char kHttpHandler[] = R"PY(
import hashlib, http.server, socketserver, sys, time, urllib.parse

NONCE = 'qvnonce42'
def md5(s): return hashlib.md5(s.encode()).hexdigest()

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD': self.wfile.write(body)
    def any(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        p = u.path
        if p == '/echo':
            out = self.command + '\n'
            for k in ('cookie', 'x-qv', 'content-type', 'authorization', 'via', 'referer'):
                if self.headers.get(k) is not None: out += k + ': ' + self.headers.get(k) + '\n'
            self.reply(200, out.encode() + b'\n' + body)
        elif p == '/binary': self.reply(200, b'ab\x00c')
        elif p == '/setcookie': self.reply(200, b'set', [('Set-Cookie', 'sid=abc123; Path=/')])
        elif p == '/redirect': self.reply(302, b'moved', [('Location', q['to'][0])])
        elif p.startswith('/loop/'): self.reply(302, b'again', [('Location', '/loop/%d' % (int(p[6:]) + 1))])
        elif p == '/missing': self.reply(404, b'no such thing here')
        elif p == '/digest':
            a = self.headers.get('Authorization') or ''
            ok = False
            if a.startswith('Digest '):
                f = dict(x.strip().split('=', 1) for x in a[7:].split(','))
                f = {k: v.strip('"') for k, v in f.items()}
                ha1 = md5('qv:qvrealm:secret'); ha2 = md5(self.command + ':' + f.get('uri', ''))
                want = md5(':'.join([ha1, NONCE, f.get('nc', ''), f.get('cnonce', ''), f.get('qop', ''), ha2]))
                ok = f.get('username') == 'qv' and f.get('response') == want
            if ok: self.reply(200, b'digest ok')
            else: self.reply(401, b'who?', [('WWW-Authenticate', 'Digest realm="qvrealm", nonce="%s", qop="auth"' % NONCE)])
        elif p == '/stall':
            self.send_response(200); self.send_header('Content-Length', '100000'); self.end_headers()
            self.wfile.write(b'x' * 1000); self.wfile.flush(); time.sleep(60)
        elif p == '/badstatus':
            self.wfile.write(b'HTTX/1.1 abc\r\nfoo\r\n\r\n'); self.wfile.flush(); self.close_connection = True
        elif p == '/badchunk':
            self.wfile.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n')
            self.wfile.flush(); self.close_connection = True
        else: self.reply(404, b'?')
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = any

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

// Members are destroyed in reverse order, so the four peers go before tmp, the directory that
// holds their configuration, certificates and logs. Keep tmp first.
struct HttpWorld {
  qvtest::TempDir tmp;
  // Zero until startWorld has picked the ports.
  int http = 0, https = 0, mtls = 0, py = 0, proxy = 0, socks = 0;
  ipwtest::Peer nginx, handler, tinyproxy, microsocks;
  // Turns true as the last step of startWorld. Until then the tests of the fixture skip, with why
  // as their message.
  bool ready = false;
  std::string why;
};
// One world for the whole suite, made in SetUpTestSuite and deleted in TearDownTestSuite. It is
// null outside that span, so local() and dir() may be used from test bodies but not from static
// initialisers.
HttpWorld* g_world = nullptr;

// Runs command inside dir and returns what it printed. The directory is put in single quotes, so a
// path with a single quote in it would break the command line; if the cd fails, the && keeps the
// command from running elsewhere.
std::string sh(const std::string& dir, const std::string& command) {
  return ipwtest::Shell("cd '" + dir + "' && " + command + " 2>&1");
}

// Binary mode writes the bytes unchanged. The stream closes on return, so a process started
// afterwards finds the file complete.
void writeText(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

// The order matters: certificates, password file and served files come first, then the ports, then
// the configuration that names both, and the processes last. An early return leaves ready false
// and the reason in why.
void startWorld(HttpWorld& w) {
  const std::string d = w.tmp.path();
  // Tested before any of the slow work, so a machine without nginx skips the suite without making
  // keys or 100 MiB of noise.
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    w.why = "nginx is missing";
    return;
  }
  // A CA of the test's own, a server certificate for 127.0.0.1 and a client certificate in a
  // PKCS#12 store.
  writeText(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  sh(d, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=QvTestCA && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key -out client.csr "
        "-subj /CN=qvclient && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
        "openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout pass:p12pass && "
        "printf 'qv:%s\\n' \"$(openssl passwd -apr1 secret)\" > htpasswd");
  // The parent directory comes before its child. logs has to exist before nginx starts, since its
  // error log and its temporary paths lie in there.
  mkdir((d + "/www").c_str(), 0755);
  mkdir((d + "/www/private").c_str(), 0755);
  mkdir((d + "/logs").c_str(), 0755);
  // 17 bytes with the newline. The cases on Content-Length and on bytes 6 to 9 ("from") depend on
  // this exact text.
  writeText(d + "/www/hello.txt", "hello from nginx\n");
  writeText(d + "/www/private/secret.txt", "the secret\n");
  {
    std::string text;
    // 20000 nearly equal lines, so gzip has something to shrink and the decoder gets more than a
    // trivial input.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    writeText(d + "/www/big.txt", text);
  }
  // 100 MiB of noise.
  sh(d, "head -c 104857600 /dev/urandom > www/noise.bin && head -c 1048576 /dev/urandom > www/mib.bin");
  // Picked before any configuration is written, because nginx.conf, tinyproxy.conf and the command
  // lines below carry the numbers.
  w.http = ipwtest::FreePort();
  w.https = ipwtest::FreePort();
  w.mtls = ipwtest::FreePort();
  w.py = ipwtest::FreePort();
  w.proxy = ipwtest::FreePort();
  w.socks = ipwtest::FreePort();
  std::string temps;
  // Gives lines such as "  proxy_temp_path <d>/logs/proxy;". They move the working directories of
  // nginx into the test's own directory, so it needs no write access to the system's default
  // places.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    temps += std::string("  ") + t + "_temp_path " + d + "/logs/" + t + ";\n";
  // Shared by both TLS servers below; they differ in whether they ask for a client certificate.
  std::string tls = "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n";
  // Three servers over one document root: plain HTTP with gzip and a password on /private/, TLS,
  // and TLS that demands a client certificate signed by the test's CA. The "user root;" line
  // appears just when the test runs as root, so that the workers keep the right to read the
  // temporary directory. The types block makes .txt text/plain, which gzip_types lists, while .bin
  // files go out uncompressed.
  writeText(d + "/nginx.conf",
            std::string(geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" + temps +
                "  types { text/plain txt; application/octet-stream bin; }\n  default_type application/octet-stream;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(w.http) + ";\n    root " + d + "/www;\n"
                "    gzip on;\n    gzip_types text/plain;\n    gzip_min_length 1;\n"
                "    location /private/ { auth_basic \"qv\"; auth_basic_user_file " + d + "/htpasswd; }\n  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(w.https) + " ssl;\n" + tls + "    root " + d + "/www;\n  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(w.mtls) + " ssl;\n" + tls +
                "    ssl_client_certificate " + d + "/ca.pem;\n    ssl_verify_client on;\n    root " + d + "/www;\n  }\n}\n");
  // "daemon off;" keeps nginx in the foreground as the process that was started; otherwise it
  // would fork away and the known pid would no longer be the server's.
  w.nginx.start({"/usr/sbin/nginx", "-p", d, "-e", d + "/logs/error.log", "-c", d + "/nginx.conf", "-g", "daemon off;"},
                d + "/logs/nginx.out");
  writeText(d + "/handler.py", kHttpHandler);
  // The handler reads its port from its first argument.
  w.handler.start({"/usr/bin/python3", d + "/handler.py", std::to_string(w.py)});
  writeText(d + "/tinyproxy.conf", "Port " + std::to_string(w.proxy) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                   "MaxClients 10\nLogLevel Info\nLogFile \"" + d + "/logs/tinyproxy.log\"\n");
  // Both programs are optional. If one is missing its peer is not started, and
  // ThroughProxyAndFirewall sees that from the pid and skips, while the rest of the suite still
  // runs.
  if (ipwtest::HaveProgram("tinyproxy")) w.tinyproxy.start({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"});
  if (ipwtest::HaveProgram("microsocks")) w.microsocks.start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(w.socks)});
  // A start only launches the process, so requests have to wait until the ports answer. On failure
  // the error log of nginx becomes part of the skip message, since the directory is gone by the
  // time someone reads it.
  if (!w.nginx.waitForPort(w.http) || !w.nginx.waitForPort(w.https) || !w.handler.waitForPort(w.py)) {
    w.why = "nginx or the handler did not start: " + ipwtest::ReadFile(d + "/logs/error.log");
    return;
  }
  w.ready = true;
}

class IpwHttp : public ::testing::Test {
 protected:
  // Both resets clear state that an earlier suite in the same process may have left. The script
  // host's modules go into the list first, then IPW_Install, then the two modules under test, and
  // the program starts with the complete list. The world is created even when no servers are
  // started, so SetUp can read ready without a null check.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_HTTP_Register);
    modules.push_back(IPW_HTTPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
    g_world = new HttpWorld();
    if (XPK_IsServer()) startWorld(*g_world);
  }
  static void TearDownTestSuite() {
    // The servers end before the program stops.
    delete g_world;
    g_world = nullptr;
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  // A skip in SetUp also keeps the test body from running, so bodies can rely on running servers
  // and valid ports.
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!g_world->ready) GTEST_SKIP() << g_world->why;
  }
  // Plain HTTP only; the TLS tests build their https URLs themselves.
  static std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  static std::string dir() { return g_world->tmp.path(); }
};

// The result is what the script printed, so the expected strings below include the newline that
// each print adds.
std::string run(const std::string& script) { return ipwtest::RunOk(script); }

// script and expected are std::string because the ports and the directory are known only at run
// time.
struct HttpCase {
  const char* name;
  std::string script;
  std::string expected;
};

// EXPECT lets the remaining cases run after a failure, and the trace names the case that failed.
void runTable(const std::vector<HttpCase>& cases) {
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.script), c.expected);
  }
}

// at pins single names to their index, so a member inserted or removed in the middle shifts a
// later entry and shows up even if the totals were adjusted.
struct TableCase {
  const netkit::Library* library;
  size_t members, getters, setters;
  std::vector<std::pair<size_t, std::string>> at;  //!< member index -> name
};

TEST(IpwHttpTable, MembersInOrder) {
  QV_REQUIRE_SERVER();
  // The counts hang together: 105 members less 53 getters and 41 setters leave 11, and 120 less 61
  // and 48 leave 11 too. These are the entries 0 to 10 in front of GetLastErrorCode. The last
  // pinned index of each row, 104 and 119, is the end of its table.
  const TableCase cases[] = {
      {&kHTTPLibrary, 105, 53, 41,
       {{0, "seteventhandler"}, {1, "AddCookie"}, {5, "Get"}, {10, "ResetHeaders"}, {11, "GetLastErrorCode"}, {12, "GetAccept"},
        {13, "SetAccept"}, {104, "SetUser"}}},
      {&kHTTPSLibrary, 120, 61, 48,
       {{0, "seteventhandler"}, {10, "ResetHeaders"}, {11, "GetLastErrorCode"}, {12, "GetAccept"}, {14, "GetAllowHTTPCompression"},
        {26, "GetCookieDomain"}, {27, "GetCookieExpiration"}, {28, "GetCookieName"}, {29, "SetCookieName"}, {80, "GetProxySSL"},
        {81, "SetProxySSL"}, {88, "GetSSLAcceptServerCertEncoded"}, {100, "GetSSLServerCertEncoded"}, {101, "GetStatusLine"},
        {118, "GetUser"}, {119, "SetUser"}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.library->description->name);
    const IPW_MemberTable& t = IPW_MembersOf(*c.library->description);
    // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter table.
    ASSERT_EQ(t.members.size(), c.members);
    EXPECT_EQ(t.getters.size(), c.getters);
    EXPECT_EQ(t.setters.size(), c.setters);
    for (const auto& [index, name] : c.at) EXPECT_EQ(t.members[index].name, name) << index;
    // The formats follow the kinds: data setters take the bytes and their length.
    for (const IPW_Member& m : t.members) {
      // 's' stands for a string argument and 'i' for an integer, in call order. Data setters are
      // therefore "si", indexed getters "i" and an indexed setter "is". This is why the script
      // test below gets "requires 2 arguments, 1 given" when it assigns PostData as a plain
      // attribute.
      if (m.name == "SetPostData" || m.name == "SetSSLCertStore") EXPECT_EQ(m.format, "si") << m.name;
      if (m.name == "GetCookieName" || m.name == "GetParsedHeaderValue") EXPECT_EQ(m.format, "i") << m.name;
      if (m.name == "SetCookieValue") EXPECT_EQ(m.format, "is") << m.name;
    }
  }
}

// None of these scripts reaches a server: they stop at the argument checks or just set and read
// properties.
TEST_F(IpwHttp, ScriptSurface) {
  // 4294967301 is 2^32 + 5. The data limit keeps all 64 bits, while the timeout keeps the low 32
  // and reads back as 5. In the second case a refused value returns 105 and leaves the earlier one
  // in place, as with 'no colon' and 'GET /x'. Config answers an unknown option with an empty
  // string and sets LastErrorCode to 316, hence the two spaces in the expected line. In the third
  // case replacing URLPath keeps the query, and an https URL without a port reads as 443.
  runTable({
      {"argument checks and the 64-bit limit",
       "import ipw.http\nh = ipw.http.create()\n"
       "try:\n    h.Get()\nexcept TypeError, e:\n    print msg(e)\n"
       "try:\n    h.Get(1)\nexcept TypeError, e:\n    print msg(e)\n"
       "try:\n    h.PostData = 'abc'\nexcept TypeError, e:\n    print msg(e)\n"
       "try:\n    print h.CookieName\nexcept TypeError, e:\n    print msg(e)\n"
       "print h.SetTransferredDataLimit(4294967301), h.GetTransferredDataLimit(), h.TransferredDataLimit\n"
       "print h.SetTimeout(4294967301), h.Timeout\n",
       "get requires 1 arguments, 0 given\n"
       "Index 0 requires StringType arguments, IntType given\n"
       "setpostdata requires 2 arguments, 1 given\n"
       "getcookiename requires 1 arguments, 0 given\n"
       "0 4294967301 4294967301\n"
       "0 5\n"},
      {"read-only names shadow by attribute, refuse by item",
       "import ipw.https\nh = ipw.https.create()\n"
       "h.StatusLine = 'mine'\nprint h.StatusLine, repr(h.GetStatusLine())\n"
       "try:\n    h['StatusLine'] = 'x'\nexcept RuntimeError, e:\n    print msg(e)\n"
       "print h.Config('SSLCAFile=/nowhere/ca.pem'), h.Config('Bogus=1'), h.LastErrorCode\n"
       "print h.SetSSLCertStore('abcdef', 3), h.GetSSLCertStore()\n"
       "print h.SetOtherHeaders('X-A: 1\\r\\nX-B: 2'), h.SetOtherHeaders('X-A: 1\\r\\nno colon'), h.OtherHeaders\n"
       "print h.SetHTTPMethod('PATCH'), h.SetHTTPMethod('GET /x'), h.HTTPMethod\n",
       "mine ''\n"
       "Property 'StatusLine' not found, or is read only.\n"
       "/nowhere/ca.pem  316\n"
       "0 [0, \"abc\", 3]\n"
       "0 105 X-A: 1\nX-B: 2\n"
       "0 105 PATCH\n"},
      {"URL parts",
       "import ipw.http\nh = ipw.http.create()\nh.URL = 'http://example.test:8081/a/b?c=d'\n"
       "print h.URLScheme, h.URLServer, h.URLPort, h.URLPath\n"
       "h.URLPort = 9000\nh.URLPath = '/z'\nprint h.URL\n"
       "h.URL = 'https://example.test/'\nprint h.URLPort\n",
       "http example.test 8081 /a/b\n"
       "http://example.test:9000/z?c=d\n"
       "443\n"},
  });
}

TEST_F(IpwHttp, VerbsReachTheServer) {
  const std::string echo = local(g_world->py) + "/echo";
  struct Verb {
    const char* call;
    const char* method;  // HTTPMethod, or ''
    const char* expected;
  };
  // The expected text is what /echo saw: method, the headers it knows, an empty line, the body.
  // Every script sets PostData and ContentType, so the Get and Delete rows also prove that neither
  // is sent with those verbs. The PATCH row shows HTTPMethod replacing the verb while the body
  // still goes out, and Head leaves the data empty.
  const Verb verbs[] = {
      {"Get", "", "GET\n\n"},
      {"Post", "", "POST\ncontent-type: text/plain\n\npayload"},
      {"Put", "", "PUT\ncontent-type: text/plain\n\npayload"},
      {"Delete", "", "DELETE\n\n"},
      {"Post", "PATCH", "PATCH\ncontent-type: text/plain\n\npayload"},
      {"Head", "", ""},
  };
  for (const Verb& v : verbs) {
    SCOPED_TRACE(std::string(v.call) + " " + v.method);
    // The 7 is the length of 'payload'. HTTPMethod is assigned in each row, and the empty string
    // leaves the method to the verb called.
    EXPECT_EQ(run(std::string("import ipw.http\nh = ipw.http.create()\nh.SetPostData('payload', 7)\nh.ContentType = 'text/plain'\n"
                              "h.HTTPMethod = '") + v.method + "'\nprint h." + v.call + "('" + echo +
                  "'), h.StatusLine\nd = h.TransferredData\nprint d[1]\n"),
              std::string("0 HTTP/1.1 200 OK\n") + v.expected + "\n");
  }
}

// The table shows which statuses count as success: 206 and 304 return 0, while 401 and 404 return
// 801 and still leave status line and body readable.
TEST_F(IpwHttp, RepliesAsTheServerSentThem) {
  const std::string py = local(g_world->py), ng = local(g_world->http);
  // Get('') repeats the request to the URL of the call before, which lets the authentication and
  // If-Modified-Since cases change one property and try again. The first case prints "ab" with
  // length 4, because the printed text ends at the zero byte while the count covers all of ab\0c.
  // The digest case makes one Get, so the 401 challenge and the second request both happen inside
  // it. The last case accepts any positive code, provided LastErrorCode is positive as well.
  runTable({
      {"bytes with a zero byte", "import ipw.http\nh = ipw.http.create()\nprint h.Get('" + py + "/binary'), h.TransferredData\n",
       "0 [0, \"ab\", 4]\n"},
      {"an error status keeps its body and answers a code",
       "import ipw.http\nh = ipw.http.create()\nprint h.Get('" + py + "/missing'), h.StatusLine, h.TransferredData[1]\n",
       "801 HTTP/1.1 404 Not Found no such thing here\n"},
      {"parsed headers of the reply",
       "import ipw.http\nh = ipw.http.create()\nh.Get('" + ng + "/hello.txt')\nn = h.ParsedHeaderCount\ni = 0\n"
       "while i < n:\n    if h.GetParsedHeaderField(i) == 'Content-Length':\n        print h.GetParsedHeaderValue(i)\n    i = i + 1\n",
       "17\n"},
      {"basic authentication at nginx",
       "import ipw.http\nh = ipw.http.create()\nprint h.Get('" + ng + "/private/secret.txt'), h.StatusLine\n"
       "h.User = 'qv'\nh.Password = 'wrong'\nprint h.Get(''), h.StatusLine\n"
       "h.Password = 'secret'\nprint h.Get(''), h.TransferredData[1]\n",
       "801 HTTP/1.1 401 Unauthorized\n801 HTTP/1.1 401 Unauthorized\n0 the secret\n\n"},
      {"digest authentication",
       "import ipw.http\nh = ipw.http.create()\nh.User = 'qv'\nh.Password = 'secret'\nh.AuthScheme = 1\n"
       "print h.Get('" + py + "/digest'), h.StatusLine, h.TransferredData[1]\n",
       "0 HTTP/1.1 200 OK digest ok\n"},
      {"a range answers 206 with those bytes",
       "import ipw.http\nh = ipw.http.create()\nh.Range = 'bytes=6-9'\nprint h.Get('" + ng + "/hello.txt'), h.StatusLine, h.TransferredData\n",
       "0 HTTP/1.1 206 Partial Content [0, \"from\", 4]\n"},
      {"If-Modified-Since answers 304",
       "import ipw.http\nh = ipw.http.create()\nh.Get('" + ng + "/hello.txt')\ni = 0\n"
       "while i < h.ParsedHeaderCount:\n    if h.GetParsedHeaderField(i) == 'Last-Modified':\n        stamp = h.GetParsedHeaderValue(i)\n    i = i + 1\n"
       "h.IfModifiedSince = stamp\nprint h.Get(''), h.StatusLine, h.TransferredData\n",
       "0 HTTP/1.1 304 Not Modified [0, \"\", 0]\n"},
      {"other headers go out line by line",
       "import ipw.http\nh = ipw.http.create()\nh.OtherHeaders = 'X-Qv: one\\r\\nReferer: http://r.test/'\n"
       "print h.Get('" + py + "/echo'), h.TransferredData[1]\n",
       "0 GET\nx-qv: one\nreferer: http://r.test/\n\n\n"},
      {"a malformed status line and broken chunks are codes",
       "import ipw.http\nh = ipw.http.create()\nh.Timeout = 5\n"
       "for u in ['" + py + "/badstatus', '" + py + "/badchunk']:\n"
       "    if h.Get(u) > 0:\n        if h.LastErrorCode > 0:\n            print 'refused'\n",
       "refused\nrefused\n"},
  });
}

TEST_F(IpwHttp, CompressedBodyIsTheFile) {
  // The body goes to LocalFile, so the output holds just the result code and the headers.
  std::string out = run("import ipw.http\nh = ipw.http.create()\nh.AllowHTTPCompression = 1\nh.LocalFile = '" + dir() +
                        "/big.copy'\nprint h.Get('" + local(g_world->http) + "/big.txt')\nprint h.TransferredHeaders\n");
  EXPECT_EQ(out.substr(0, 2), "0\n");
  // Without this check the test would also pass if nginx had sent the file uncompressed.
  EXPECT_NE(out.find("Content-Encoding: gzip"), std::string::npos) << out;
  EXPECT_EQ(ipwtest::ReadFile(dir() + "/big.copy"), ipwtest::ReadFile(dir() + "/www/big.txt"));
}

// With LocalFile set the body bypasses TransferredData, whose length stays 0. cmp compares the two
// 100 MiB files without loading them into the test, and the copy is removed at once to free the
// space.
TEST_F(IpwHttp, LargeDownloadIntoLocalFileIsTheSource) {
  EXPECT_EQ(run("import ipw.http\nh = ipw.http.create()\nh.LocalFile = '" + dir() + "/noise.copy'\nprint h.Get('" +
                local(g_world->http) + "/noise.bin'), h.TransferredData[2]\n"),
            "0 0\n");
  EXPECT_EQ(ipwtest::Shell("cmp '" + dir() + "/noise.copy' '" + dir() + "/www/noise.bin' && echo same"), "same\n");
  std::remove((dir() + "/noise.copy").c_str());
}

// /stall sends 1000 of its 100000 bytes and goes quiet, so the transfer breaks off after data has
// arrived. The old file may be replaced only by a complete body.
TEST_F(IpwHttp, FailedDownloadKeepsTheOldFile) {
  const std::string target = dir() + "/kept.txt";
  writeText(target, "old contents");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("import ipw.http\nh = ipw.http.create()\nh.Timeout = 2\nh.LocalFile = '" + target + "'\nprint h.Get('" +
                local(g_world->py) + "/stall')\n"),
            "303\n");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The handler sleeps for 60 seconds, so ending below 30 means that the client's 2 second timeout
  // ended the wait and not the server.
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(ipwtest::ReadFile(target), "old contents");
  // No partly written file may stay behind. grep -c prints 0 when nothing matches, which gives the
  // test a line to compare.
  EXPECT_EQ(ipwtest::Shell("ls '" + dir() + "' | grep -c part"), "0\n");
  // A 404 leaves it too.
  EXPECT_EQ(run("import ipw.http\nh = ipw.http.create()\nh.LocalFile = '" + target + "'\nprint h.Get('" + local(g_world->http) +
                "/none.txt')\n"),
            "801\n");
  EXPECT_EQ(ipwtest::ReadFile(target), "old contents");
}

// mib.bin has 1048576 bytes. A limit of 2000000 lets it through whole; a limit of 1000 yields code
// 203 and keeps exactly the first 1000 bytes.
TEST_F(IpwHttp, DataLimitAndItsCode) {
  runTable({
      {"below the limit", "import ipw.http\nh = ipw.http.create()\nh.TransferredDataLimit = 2000000\nprint h.Get('" +
                              local(g_world->http) + "/mib.bin'), h.TransferredData[2]\n",
       "0 1048576\n"},
      {"over it: the first bytes and a code", "import ipw.http\nh = ipw.http.create()\nh.TransferredDataLimit = 1000\nprint h.Get('" +
                                                  local(g_world->http) + "/mib.bin'), h.TransferredData[2]\n",
       "203 1000\n"},
  });
}

// The cookie from Set-Cookie and the one from AddCookie share a list and go out in one header, in
// the order they were added. Setting CookieCount to 0 empties that list, so the last echo shows no
// cookie line.
TEST_F(IpwHttp, CookiesGoBack) {
  const std::string py = local(g_world->py);
  EXPECT_EQ(run("import ipw.http\nh = ipw.http.create()\nprint h.Get('" + py + "/setcookie'), h.CookieCount, h.GetCookieName(0), "
                "h.GetCookieValue(0), h.GetCookiePath(0)\n"
                "h.AddCookie('lang', 'en')\nprint h.Get('" + py + "/echo'), h.TransferredData[1]\n"
                "h.CookieCount = 0\nprint h.Get('" + py + "/echo'), h.TransferredData[1]\n"),
            "0 1 sid abc123 /\n"
            "0 GET\ncookie: sid=abc123; lang=en\n\n\n"
            "0 GET\n\n\n");
}

TEST_F(IpwHttp, Redirects) {
  const std::string py = local(g_world->py);
  const std::string otherHost = "http://localhost:" + std::to_string(g_world->py) + "/echo";
  // A redirect that is not followed is a success with status 302. /loop/0 leads to /loop/1, then
  // /loop/2 and so on, so the client's own limit has to end it; that and a redirect to ftp both
  // give 812.
  runTable({
      {"not followed", "import ipw.http\nh = ipw.http.create()\nprint h.Get('" + py + "/redirect?to=/echo'), h.StatusLine\n",
       "0 HTTP/1.1 302 Found\n"},
      {"followed", "import ipw.http\nh = ipw.http.create()\nh.FollowRedirects = 1\nprint h.Get('" + py +
                       "/redirect?to=/echo'), h.StatusLine, h.TransferredData[1]\n",
       "0 HTTP/1.1 200 OK GET\n\n\n"},
      {"endless", "import ipw.http\nh = ipw.http.create()\nh.FollowRedirects = 1\nprint h.Get('" + py + "/loop/0')\n", "812\n"},
      {"to another scheme", "import ipw.http\nh = ipw.http.create()\nh.FollowRedirects = 1\nprint h.Get('" + py +
                                "/redirect?to=ftp://127.0.0.1/x')\n",
       "812\n"},
      {"credentials stay with the first host",
       "import ipw.http\nh = ipw.http.create()\nh.FollowRedirects = 1\nh.User = 'qv'\nh.Password = 'secret'\nprint h.Get('" + py +
           "/redirect?to=" + otherHost + "'), h.TransferredData[1]\n",
       "0 GET\n\n\n"},
  });
}

// Without a LocalFile the 1000 bytes that came before the stall stay readable after the timeout,
// beside code 303.
TEST_F(IpwHttp, StallTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("import ipw.http\nh = ipw.http.create()\nh.Timeout = 2\nprint h.Get('" + local(g_world->py) +
                "/stall'), h.TransferredData[2]\n"),
            "303 1000\n");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

TEST_F(IpwHttp, HttpsVerifiesTheServer) {
  const std::string url = "https://127.0.0.1:" + std::to_string(g_world->https) + "/hello.txt";
  const std::string d = dir();
  // Run through openssl so that the text is the bare PEM block, the form SSLServerCertEncoded is
  // compared with.
  std::string pem = ipwtest::Shell("openssl x509 -in '" + d + "/server.pem' -outform PEM");
  // h is refused with 307 until it knows the CA. g knows no CA but is given the certificate that h
  // received, and accepts the server on that alone. p comes from ipw.http, which refuses an https
  // URL with 105.
  std::string out = run("import ipw.https\nimport ipw.http\nh = ipw.https.create()\nprint h.Get('" + url + "')\n"
                        "h.Config('SSLCAFile=" + d + "/ca.pem')\nprint h.Get('" + url + "'), h.TransferredData[1]\n"
                        "c = h.SSLServerCertEncoded\nprint c[1]\n"
                        "g = ipw.https.create()\ng.SetSSLAcceptServerCertEncoded(c[1], c[2])\nprint g.Get('" + url + "')\n"
                        "p = ipw.http.create()\nprint p.Get('" + url + "')\n");
  EXPECT_EQ(out, "307\n0 hello from nginx\n\n" + pem + "\n0\n105\n");
}

// Without a client certificate the TLS connection still comes up and nginx answers 400, so the
// code is 801 and not a TLS error. The store is given as a path with its length: "/client.p12"
// adds 11 characters to the directory.
TEST_F(IpwHttp, ClientCertificateFromPkcs12) {
  const std::string url = "https://127.0.0.1:" + std::to_string(g_world->mtls) + "/hello.txt";
  const std::string d = dir();
  EXPECT_EQ(run("import ipw.https\nh = ipw.https.create()\nh.Config('SSLCAFile=" + d + "/ca.pem')\nprint h.Get('" + url +
                "'), h.StatusLine\n"
                "h.SSLCertStoreType = 2\nh.SetSSLCertStore('" + d + "/client.p12', " + std::to_string(d.size() + 11) + ")\n"
                "h.SSLCertStorePassword = 'p12pass'\nh.SSLCertSubject = '*'\nprint h.Get('" + url + "'), h.TransferredData[1]\n"),
            "801 HTTP/1.1 400 Bad Request\n0 hello from nginx\n\n");
}

TEST_F(IpwHttp, ThroughProxyAndFirewall) {
  if (g_world->tinyproxy.pid() <= 0 || g_world->microsocks.pid() <= 0) GTEST_SKIP() << "tinyproxy or microsocks is missing";
  // startWorld does not wait for these two, so the test has to.
  ASSERT_TRUE(g_world->tinyproxy.waitForPort(g_world->proxy));
  ASSERT_TRUE(g_world->microsocks.waitForPort(g_world->socks));
  const std::string d = dir();
  const std::string https = "https://127.0.0.1:" + std::to_string(g_world->https) + "/hello.txt";
  // Four requests: plain HTTP through the proxy, https through the proxy, HTTP through the SOCKS
  // server, and one with FirewallPort moved to a free port. The last must fail; if it succeeded,
  // the firewall settings would have been bypassed by a direct connection.
  std::string out = run("import ipw.https\nimport ipw.http\nh = ipw.https.create()\nh.ProxyServer = '127.0.0.1'\nh.ProxyPort = " +
                        std::to_string(g_world->proxy) + "\nprint h.Get('" + local(g_world->py) + "/echo'), h.TransferredData[1]\n"
                        "h.Config('SSLCAFile=" + d + "/ca.pem')\nprint h.Get('" + https + "'), h.TransferredData[1]\n"
                        "s = ipw.http.create()\ns.FirewallType = 3\ns.FirewallHost = '127.0.0.1'\ns.FirewallPort = " +
                        std::to_string(g_world->socks) + "\nprint s.Get('" + local(g_world->http) + "/hello.txt'), s.TransferredData[1]\n"
                        "s.FirewallPort = " + std::to_string(ipwtest::FreePort()) + "\nif s.Get('') > 0:\n    print 'refused'\n");
  // tinyproxy adds a Via header with its version, which /echo returns. The test therefore looks
  // for parts of the output instead of comparing it whole.
  EXPECT_NE(out.find("(tinyproxy/"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 hello from nginx\n\n0 hello from nginx\n\nrefused\n"), std::string::npos) << out;
  // The log entry shows that the https request went through a CONNECT tunnel.
  EXPECT_NE(ipwtest::ReadFile(d + "/logs/tinyproxy.log").find("CONNECT"), std::string::npos);
}

// Calls the library directly, without a script, because the transfer has to block one thread while
// another interrupts it.
TEST_F(IpwHttp, InterruptEndsATransfer) {
  AXO_Object holder(new IPW_HTTP());
  auto* h = static_cast<IPW_HTTP*>(holder.get());
  const netkit::Library& lib = h->library();
  std::string url = local(g_world->py) + "/stall";
  int code = -1;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    // Each array has one slot more than the number of parameters: two for Get with its URL, one
    // for Interrupt. url lives in the test body and outlasts the thread because of the join.
    void* values[2] = {url.data(), nullptr};
    int lengths[2] = {0, 0};
    code = lib.doCall(h->handle(), HTTP_Ids::kGet, 1, values, lengths);
  });
  // Gives Get time to connect and reach the stalled body, so that the interrupt meets a running
  // transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  void* none[1] = {nullptr};
  int zero[1] = {0};
  lib.doCall(h->handle(), HTTP_Ids::kInterrupt, 0, none, zero);
  // The join has to come before code is read, since the other thread writes it.
  t.join();
  EXPECT_EQ(code, static_cast<int>(netkit::ResultKind::interrupted));
  // Far below the handler's 60 second sleep, so the interrupt ended the wait.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
}

TEST(IpwHttpHeaders, OtherHeaderLines) {
  struct Case {
    const char* text;
    bool ok;
    size_t lines;
  };
  // One bad line refuses the whole text, even after a good one. Lines may end in CRLF or a bare
  // LF, and a final line end adds no empty entry: "A: 1\r\nB: 2\r\n" gives 2. A name must not be
  // empty or contain a space; a value may contain a tab but not the control character 1.
  const Case cases[] = {
      {"", true, 0},          {"A: 1", true, 1},        {"A: 1\r\nB: 2\r\n", true, 2}, {"A: 1\nB:2", true, 2},
      {"no colon", false, 0}, {": empty", false, 0},    {"A B: 1", false, 0},          {"A: 1\r\nGET / HTTP/1.1", false, 0},
      {"A: x\x01y", false, 0}, {"A: tab\tok", true, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(netkit::httpSplitHeaderLines(c.text, lines), c.ok) << c.text;
    // The count is compared only on success; what a refused text leaves in lines is left open.
    if (c.ok) EXPECT_EQ(lines.size(), c.lines) << c.text;
  }
}

}  // namespace
