// tests/src/ipw/ipw_webdavs_test.cpp — "ipw.webdavs" against apache2 with mod_dav and dav_fs (each
// method, properties, locks seen by a second object), a Python sink for POST, and multistatus
// replies by their cases.
#include <dirent.h>
#include <sys/stat.h>

#include "netkit/web/nk_webdav.h"
#include "src/ipw/ipw_webdavs.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Takes the port as its first argument and the output file as its second. It reads exactly
// Content-Length bytes, and the reply goes out only after they are written, so a test may read the
// file as soon as its POST has returned.
const char kPostSink[] = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        open(sys.argv[2], 'wb').write(self.rfile.read(n))
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

//! apache2 in the foreground, ended with its worker processes: the parent, given SIGTERM, stops its
//! children itself; any left after that are ended by their pids.
class Apache {
 public:
  ~Apache() { stop(); }
  void start(const std::vector<std::string>& argv, const std::string& output) {
    // The pointers refer into the caller's strings, which outlive the spawn call. The closing null
    // is what ends the argument list for posix_spawn.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in order: stdout creates and empties the file, and stderr then opens the
    // same file by name without O_CREAT, so these two must not be swapped.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_APPEND, 0600);
    // posix_spawn returns an error number rather than setting errno. With m_pid at -1, waitForPort
    // gives up at once and stop does nothing.
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  bool waitForPort(int port) {
    // 200 tries 50 ms apart give the server about 10 seconds to listen.
    for (int i = 0; i < 200 && m_pid > 0; ++i) {
      if (ipwtest::PortOpen(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (m_pid <= 0) return;
    // The workers have to be listed before the signal. Once the parent is gone they get a new
    // parent, and their stat entries no longer lead back to m_pid.
    std::vector<pid_t> children = childrenOf(m_pid);
    kill(m_pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // Polls for about 15 seconds (300 times 50 ms). With WNOHANG, waitpid returns 0 while the
    // parent still runs and its pid once it has been reaped.
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    // Children the parent did not take with it now belong to init, or to the test's runner where
    // it adopts orphans (tests/support/qv_launch.py).
    for (pid_t c : children)
      if (const pid_t adopter = parentOf(c); adopter == 1 || adopter == getppid()) kill(c, SIGKILL);
    // Makes a second stop harmless, such as the destructor's after an explicit call.
    m_pid = -1;
  }

 private:
  static pid_t parentOf(pid_t pid) {
    std::string stat = ipwtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. For "812 (apache2) S 640", close is 12, the text from 14 on is "S
    // 640", and the result is 640.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
  }
  static std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Only the all-digit entries of /proc are processes. The check also keeps std::stol from
      // throwing on names such as "self".
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      // Finds direct children only, not grandchildren. A process that vanishes during the scan has
      // no stat text left, so its parent reads as -1 and it is passed over.
      if (parentOf(pid) == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
  }
  pid_t m_pid = -1;
};

struct DavWorld {
  // Declared before apache and so destroyed after it: the server is stopped while its
  // configuration, lock and share folders still exist.
  qvtest::TempDir tmp;
  int port = 0;
  Apache apache;
  bool ready = false;
  // The reason SetUp gives when it skips; startDav fills it on each path that leaves ready false.
  std::string why;
  std::string dav() const { return tmp.file("dav"); }
};
DavWorld* g_dav = nullptr;

void startDav(DavWorld& w) {
  // Root is needed because the configuration has the server switch its workers to www-data.
  if (access("/usr/sbin/apache2", X_OK) != 0 || geteuid() != 0) {
    w.why = "apache2 is missing or the test does not run as root";
    return;
  }
  const std::string d = w.tmp.path();
  // The server's workers run as www-data: the folder is passable, the share writable.
  ipwtest::Shell("chmod 711 '" + d + "' && mkdir -p '" + d + "/dav' '" + d + "/lock' '" + d + "/run' && chmod 777 '" + d + "/dav' '" + d +
                 "/lock' && printf 'hello dav\\n' > '" + d + "/dav/a.txt' && chmod 666 '" + d + "/dav/a.txt'");
  w.port = ipwtest::FreePort();
  const std::string m = "/usr/lib/apache2/modules/";
  // The stream is a temporary, closed at the end of this statement, so the whole configuration is
  // on disk before the server starts. The lock database lies outside the share and therefore never
  // shows up in a listing.
  std::ofstream(d + "/httpd.conf") << "ServerRoot " << d << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << w.port << "\nPidFile " << d
                                   << "/run/httpd.pid\nDefaultRuntimeDir " << d << "/run\nMutex file:" << d << "/run default\nErrorLog "
                                   << d << "/error.log\nLogLevel warn\nUser www-data\nGroup www-data\n"
                                   << "LoadModule mpm_event_module " << m << "mod_mpm_event.so\n"
                                   << "LoadModule authz_core_module " << m << "mod_authz_core.so\n"
                                   << "LoadModule dav_module " << m << "mod_dav.so\n"
                                   << "LoadModule dav_fs_module " << m << "mod_dav_fs.so\n"
                                   << "LoadModule dav_lock_module " << m << "mod_dav_lock.so\n"
                                   << "DocumentRoot " << d << "/dav\nDavLockDB " << d << "/lock/DavLock\n<Directory " << d
                                   << "/dav>\n  Dav On\n  Require all granted\n</Directory>\n";
  // -DFOREGROUND keeps the server from detaching, so the spawned pid remains that of the parent
  // process, which stop relies on.
  w.apache.start({"/usr/sbin/apache2", "-DFOREGROUND", "-d", d, "-f", d + "/httpd.conf"}, d + "/apache.out");
  if (!w.apache.waitForPort(w.port)) {
    w.why = "apache2 did not start: " + ipwtest::ReadFile(d + "/error.log") + ipwtest::ReadFile(d + "/apache.out");
    return;
  }
  w.ready = true;
}

class IpwWebDavs : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one server and one share folder, and what one test
  // leaves there is seen by the next. IPW_Install goes into the module list ahead of
  // IPW_WebDAVS_Register.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_WebDAVS_Register);
    EPA_Program_Start(modules.data(), modules.size());
    g_dav = new DavWorld();
    if (XPK_IsServer()) startDav(*g_dav);
  }
  static void TearDownTestSuite() {
    // Ends the server through Apache's destructor before the program itself is stopped.
    delete g_dav;
    g_dav = nullptr;
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    // A skip in SetUp keeps the test body from running, so the tests can use the port and the
    // share without checking again.
    if (!g_dav->ready) GTEST_SKIP() << g_dav->why;
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(g_dav->port); }
  // Gives each script a new object w and the server's address b. The address has no trailing
  // slash, so paths appended to it begin with one.
  static std::string script(const std::string& body) { return "import ipw.webdavs\nw = ipw.webdavs.create()\nb = '" + base() + "'\n" + body; }
};

// Uses no fixture, since only the member table is examined and no server has to run.
TEST(IpwWebDavsTable, MembersInOrder) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kWebDAVSDescription);
  // 70 getters and 49 setters make 119, the number of places from 22 to 140; places 0 to 21 hold
  // the other 22 members. Adding or moving a member shifts the indexes below.
  ASSERT_EQ(t.members.size(), 141u);
  EXPECT_EQ(t.getters.size(), 70u);
  EXPECT_EQ(t.setters.size(), 49u);
  const std::pair<size_t, const char*> at[] = {{0, "seteventhandler"}, {1, "AddCookie"}, {17, "PostToResource"}, {18, "PutResource"}, {21, "UnLockResource"},
                                               {22, "GetLastErrorCode"}, {23, "GetAccept"}, {24, "SetAccept"}, {25, "GetAuthScheme"},
                                               {55, "GetIdle"}, {56, "GetLocalFile"}, {136, "GetTransferredDataLimit"},
                                               {137, "SetTransferredDataLimit"}, {138, "GetTransferredHeaders"}, {139, "GetUser"},
                                               {140, "SetUser"}};
  for (const auto& [index, name] : at) EXPECT_EQ(t.members[index].name, name) << index;
  for (const IPW_Member& m : t.members) {
    if (m.name == "PostToResource") { EXPECT_EQ(m.format, "ssi"); }
    if (m.name == "SetPropertyOperation") { EXPECT_EQ(m.format, "ii"); }
  }
}

TEST_F(IpwWebDavs, EachMethod) {
  const std::string d = g_dav->dav();
  const std::string src = g_dav->tmp.file("up.txt");
  std::ofstream(src) << "uploaded by the client\n";
  // The repeated calls are deliberate: creating a folder that exists and deleting a file already
  // gone must each give 801 after a first 0. The copy names its target by path and the move by
  // full address, so both forms are covered.
  std::string out = ipwtest::RunOk(script(
      "w.LocalFile = '" + src + "'\nprint 'put', w.PutResource(b + '/up.txt')\nw.LocalFile = ''\n"
      "print 'get', w.GetResource(b + '/a.txt'), w.TransferredData[1]\n"
      "print 'mkcol', w.MakeDirectory(b + '/dir'), w.MakeDirectory(b + '/dir')\n"
      "print 'copy', w.CopyResource(b + '/a.txt', '/dir/copy.txt')\n"
      "print 'move', w.MoveResource(b + '/dir/copy.txt', b + '/moved.txt')\n"
      "print 'list', w.ListDirectory(b + '/')\ni = 0\nwhile i < w.ResourceCount:\n    print w.GetResourceURI(i), w.GetResourceContentLength(i)\n    i = i + 1\n"
      "print 'delete', w.DeleteResource(b + '/moved.txt'), w.DeleteResource(b + '/moved.txt')\n"));
  EXPECT_NE(out.find("put 0\n"), std::string::npos) << out;
  // The first newline is the file's own, the second comes from print.
  EXPECT_NE(out.find("get 0 hello dav\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mkcol 0 801\n"), std::string::npos) << out;
  EXPECT_NE(out.find("copy 0\nmove 0\nlist 0\n"), std::string::npos) << out;
  // "hello dav" is 9 characters and its newline makes 10. The upload below is 22 characters plus a
  // newline, hence 23.
  EXPECT_NE(out.find("/a.txt 10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/up.txt 23\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/moved.txt 10\n"), std::string::npos) << out;
  // A folder reports no content length, so only the space that print puts between its values
  // follows the name.
  EXPECT_NE(out.find("/dir/ \n"), std::string::npos) << out;
  EXPECT_NE(out.find("delete 0 801\n"), std::string::npos) << out;
  EXPECT_EQ(ipwtest::ReadFile(d + "/up.txt"), "uploaded by the client\n");
  EXPECT_EQ(access((d + "/moved.txt").c_str(), F_OK), -1);
  struct stat st {};
  EXPECT_EQ(::stat((d + "/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(IpwWebDavs, PropertiesRoundTrip) {
  // The second object r has set nothing itself, so the value it prints must have come from the
  // server. It asks by namespace URI instead of the prefix Z, and the "&" shows that escaping is
  // undone on the way back.
  EXPECT_EQ(ipwtest::RunOk(script("w.AddNamespace('Z', 'urn:qv')\nw.SetProperty('Z:color', 'red & blue')\n"
                                  "print w.PatchProperties(b + '/a.txt'), w.GetPropertyStatus(0)\n"
                                  "r = ipw.webdavs.create()\nr.PropertyCount = 1\nr.SetPropertyName(0, 'color')\n"
                                  "r.SetPropertyNamespaceURI(0, 'urn:qv')\nprint r.FindProperties(b + '/a.txt'), r.GetProperty('color')\n"
                                  "print r.FindPropertyNames(b + '/a.txt')\n")),
            "0 HTTP/1.1 200 OK\n0 red & blue\n0\n");
}

TEST_F(IpwWebDavs, LockRefusesAnotherObject) {
  // The object o does not hold w's lock token, so its write is answered with 423 and reported as
  // 801. The unlock at the end also frees a.txt for the suite's other tests.
  EXPECT_EQ(ipwtest::RunOk(script("w.LockOwner = 'qvtest'\nw.LockTimeout = 60\nprint w.LockResource(b + '/a.txt')\n"
                                  "if w.LockTokens:\n    print 'token'\n"
                                  "o = ipw.webdavs.create()\nprint o.PutResource(b + '/a.txt'), o.StatusLine\n"
                                  "w.LocalFile = ''\nprint w.UnLockResource(b + '/a.txt'), repr(w.LockTokens)\n")),
            "0\ntoken\n801 HTTP/1.1 423 Locked\n0 ''\n");
}

TEST_F(IpwWebDavs, PostTakesTheBytesGiven) {
  int port = ipwtest::FreePort();
  std::ofstream(g_dav->tmp.file("sink.py")) << kPostSink;
  ipwtest::Peer sink({"/usr/bin/python3", g_dav->tmp.file("sink.py"), std::to_string(port), g_dav->tmp.file("posted")});
  ASSERT_TRUE(sink.waitForPort(port));
  // The third argument is the number of bytes to send, so 2 of 'abc' leaves "ab" in the sink's
  // file. The two later calls fail on argument count and type; the message counts arguments from
  // 0, so index 2 is the third.
  EXPECT_EQ(ipwtest::RunOk("import ipw.webdavs\nw = ipw.webdavs.create()\nprint w.PostToResource('http://127.0.0.1:" + std::to_string(port) +
                           "/x', 'abc', 2)\n"
                           "try:\n    w.PostToResource('u', 'abc')\nexcept TypeError, e:\n    print msg(e)\n"
                           "try:\n    w.PostToResource('u', 'abc', 'x')\nexcept TypeError, e:\n    print msg(e)\n"),
            "0\nposttoresource requires 3 arguments, 2 given\nIndex 2 requires IntType arguments, StringType given\n");
  EXPECT_EQ(ipwtest::ReadFile(g_dav->tmp.file("posted")), "ab");
}

TEST(IpwWebDavsParse, Multistatus) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    size_t resources, properties;
  };
  const std::string ms = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  // A response without an href is dropped as long as another has one, but if none has, the reply
  // is refused with 802. A multistatus with no responses at all is valid and empty. The doctype
  // case differs from that one only by its declaration, which alone turns 0 into 802.
  const Case cases[] = {
      {"two responses", ms + "<D:response><D:href>/a</D:href><D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop>"
                             "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response><D:href>/b/</D:href></D:response>"
                             "</D:multistatus>",
       0, 2, 1},
      {"no hrefs", ms + "<D:response><D:propstat/></D:response></D:multistatus>", 802, 0, 0},
      {"one without href", ms + "<D:response/><D:response><D:href>/x</D:href></D:response></D:multistatus>", 0, 1, 0},
      {"empty", ms + "</D:multistatus>", 0, 0, 0},
      {"not multistatus", "<a/>", 802, 0, 0},
      {"malformed", ms + "<D:response>", 401, 0, 0},
      {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + ms + "</D:multistatus>", 802, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New vectors for each case, so the counts cannot carry over from the one before.
    std::vector<netkit::DavResource> r;
    std::vector<netkit::DavProperty> p;
    EXPECT_EQ(netkit::davParseMultistatus(c.text, r, p), c.code);
    EXPECT_EQ(r.size(), c.resources);
    EXPECT_EQ(p.size(), c.properties);
  }
}

}  // namespace
