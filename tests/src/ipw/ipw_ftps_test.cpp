// tests/src/ipw/ipw_ftps_test.cpp — "ipw.ftps" against vsftpd with TLS on control and data
// (require_ssl_reuse), files compared with cmp and listings with the folder; the listing parser
// and the passive reply by their cases.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "netkit/nk_ftps.h"
#include "src/ipw/ipw_ftps.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// A plain FTP server of its own: its PASV reply names an address that is not its own, its
// listing holds odd lines; in mode "badreply" it answers the login with no code at all.
const char kFtpFake[] = R"PY(
import socket, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', port)); s.listen(5)
def serve(c, f):
    def say(t): f.write(t.encode() + b'\r\n'); f.flush()
    say('220 fake')
    data = None
    for line in f:
        cmd = line.decode().strip().split(' ')[0].upper()
        if cmd == 'USER':
            if mode == 'badreply': say('welcome, no code'); continue
            say('230 in')
        elif cmd == 'FEAT': say('211 none')
        elif cmd == 'TYPE': say('200 ok')
        elif cmd == 'EPSV': say('500 no')
        elif cmd == 'PASV':
            data = socket.socket(); data.bind(('127.0.0.1', 0)); data.listen(1)
            p = data.getsockname()[1]
            say('227 Entering Passive Mode (10,255,255,1,%d,%d)' % (p // 256, p % 256))
        elif cmd == 'LIST':
            say('150 here')
            d, _ = data.accept()
            d.sendall(b'total 3\r\n-rw-r--r-- 1 o g 42 Jan  1  2020 good.txt\r\n\x00\xff garbage line\r\n'
                      b'drwxr-xr-x 2 o g 4096 Feb 2 10:00 folder\r\n-rw-r--r-- 1 o g 7 Mar 3 2021 no end')
            d.close(); say('226 done')
        elif cmd == 'QUIT': say('221 bye'); break
        else: say('502 what')
while True:
    c, _ = s.accept(); f = c.makefile('rwb')
    # The test's port probe connects and goes at once: its reset must not end the server.
    try:
        serve(c, f)
    except OSError:
        pass
    try:
        c.close()
    except OSError:
        pass
)PY";

// Holds the suite's server and its files. Members are destroyed in reverse order, so the vsftpd
// peer goes before the temporary folder it works in. ready stays false until the server listens,
// and why then gives the text each skipped test shows.
struct FtpWorld {
  qvtest::TempDir tmp;
  int port = 0;
  ipwtest::Peer vsftpd;
  bool ready = false;
  std::string why;
  std::string root() const { return tmp.file("root"); }
};
// Owned by the suite: created in SetUpTestSuite, deleted and cleared in TearDownTestSuite. The
// fixture's helpers dereference it unchecked, so they may be called only between those two.
FtpWorld* g_ftp = nullptr;

// Every early return leaves ready false and sets why, so a machine that cannot run vsftpd skips
// the tests and does not fail them.
void startFtp(FtpWorld& w) {
  if (access("/usr/sbin/vsftpd", X_OK) != 0 || geteuid() != 0) {
    w.why = "vsftpd is missing or the test does not run as root";
    return;
  }
  const std::string d = w.tmp.path();
  // The anonymous root must not be writable; uploads go to pub.
  ipwtest::Shell("cd '" + d + "' && mkdir -p root/pub root/sub empty && chmod 755 root empty && chmod 777 root/pub && "
                 "head -c 300000 /dev/urandom > root/data.bin && printf 'hello\\n' > root/a.txt && truncate -s 5G root/sparse.bin && "
                 "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem -days 2 "
                 "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
  w.port = ipwtest::FreePort();
  // Derives a range of 21 data ports from the control port. For example, 45123 gives 45123 % 20000
  // = 5123, so the range is 25123 to 25143. The highest possible end is 40019, within the valid
  // port range.
  int pasv = 20000 + (w.port % 20000);
  // background=NO keeps vsftpd in the foreground, so the process that is started is the server
  // itself. port_enable is on because the listing test also runs in active mode. TLS is forced for
  // both login and data, so a client that leaves either one plain fails here.
  std::ofstream(d + "/vsftpd.conf") << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << w.port
                                    << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                                       "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                                       "anon_umask=022\nanon_root=" << d << "/root\nno_anon_password=YES\nftp_username=ftp\n"
                                    << "secure_chroot_dir=" << d << "/empty\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                                    << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv + 20
                                    << "\nport_enable=YES\nssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                                       "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nrsa_cert_file=" << d
                                    << "/cert.pem\nrsa_private_key_file=" << d
                                    << "/key.pem\nxferlog_enable=NO\nsyslog_enable=NO\nvsftpd_log_file=" << d << "/vsftpd.log\n";
  w.vsftpd.start({"/usr/sbin/vsftpd", d + "/vsftpd.conf"}, d + "/vsftpd.out");
  // Waiting for the port keeps the first test from connecting before the server listens. If it
  // never does, the server's own output goes into the skip text.
  if (!w.vsftpd.waitForPort(w.port)) {
    w.why = "vsftpd did not start: " + ipwtest::ReadFile(d + "/vsftpd.out");
    return;
  }
  w.ready = true;
}

class IpwFtps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_FTPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
    g_ftp = new FtpWorld();
    // The world object is created even when the server is not started, so g_ftp is valid for SetUp
    // and the teardown in either case.
    if (XPK_IsServer()) startFtp(*g_ftp);
  }
  static void TearDownTestSuite() {
    // The FTP server and its folder go first, while the program under test is still running; only
    // then is the program stopped and its life cycle reset.
    delete g_ftp;
    g_ftp = nullptr;
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    // Skipping in SetUp keeps the test body from running, so the bodies may rely on a listening
    // server.
    if (!g_ftp->ready) GTEST_SKIP() << g_ftp->why;
  }
  //! A script logged on over explicit TLS, the test's certificate trusted.
  static std::string session(const std::string& body, const std::string& before = "") {
    // Settings in before, such as Passive, take effect ahead of the logon; body runs after it. A
    // successful logon prints nothing, so callers can compare the output exactly, and a failed one
    // prints its code and the last reply. Both pieces must end with a newline, because more lines
    // are appended directly after them.
    return "import ipw.ftps\nf = ipw.ftps.create()\nf.RemoteHost = '127.0.0.1'\nf.RemotePort = " + std::to_string(g_ftp->port) +
           "\nf.SSLStartMode = 2\nf.Config('SSLCAFile=" + g_ftp->tmp.file("cert.pem") + "')\n" + before +
           "rc = f.Logon()\nif rc:\n    print 'logon', rc, f.LastReply\n" + body + "f.Logoff()\n";
  }
  // root() is the folder the server shows to clients, while local() names files beside it that are
  // out of the server's view.
  static std::string root() { return g_ftp->root(); }
  static std::string local(const std::string& name) { return g_ftp->tmp.file(name); }
};

// cmp is silent on equal files, so equality gives exactly "same\n"; on a difference the echo is
// not reached.
std::string same(const std::string& a, const std::string& b) { return ipwtest::Shell("cmp '" + a + "' '" + b + "' && echo same"); }

TEST(IpwFtpsTable, MembersInOrder) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kFTPSDescription);
  // The counts fit together: 41 getters and 29 setters make 70 accessors, which fill indexes 17 to
  // 86 after the 17 entries at 0 to 16.
  ASSERT_EQ(t.members.size(), 87u);
  EXPECT_EQ(t.getters.size(), 41u);
  EXPECT_EQ(t.setters.size(), 29u);
  // Pins the ends of each stretch of the table, so an inserted or moved member shifts at least one
  // checked name. SetCommand stands with no getter before it, which agrees with Command being
  // write only in the script test.
  const std::pair<size_t, const char*> at[] = {{0, "seteventhandler"}, {1, "Abort"}, {15, "StoreUnique"}, {16, "Upload"},
                                               {17, "GetLastErrorCode"}, {18, "GetAccount"}, {19, "SetAccount"}, {20, "SetCommand"},
                                               {21, "GetConnected"}, {85, "GetUser"}, {86, "SetUser"}};
  for (const auto& [index, name] : at) EXPECT_EQ(t.members[index].name, name) << index;
  for (const IPW_Member& m : t.members)
    if (m.name == "GetDirListFileSize") EXPECT_EQ(m.format, "i");
}

// Needs no connection. Reading a write-only property raises, and assigning SSLCertEncoded reaches
// a setter that wants two arguments, so the error names the setter. The last line shows values
// refused by code, not by exception: the line break in the file name and the non-numeric '12x'
// each give 105, and a logon with no host set gives 310. The doubled backslashes reach Python as
// escapes, so the name holds a real CR and LF.
TEST_F(IpwFtps, ScriptSurface) {
  EXPECT_EQ(ipwtest::RunOk("import ipw.ftps\nf = ipw.ftps.create()\n"
                           "try:\n    print f.Command\nexcept RuntimeError, e:\n    print msg(e)\n"
                           "try:\n    f.GetDirListFileName()\nexcept TypeError, e:\n    print msg(e)\n"
                           "try:\n    f.SSLCertEncoded = 'x'\nexcept TypeError, e:\n    print msg(e)\n"
                           "print f.GetDirListFileSize(4294967296), f.DirListCount, f.Passive, f.RemotePort, f.SSLStartMode\n"
                           "print f.SetRemoteFile('a\\r\\nDELE b'), f.SetStartByte('12x'), f.Logon()\n"),
            "Property 'Command' not found, or is write only.\n"
            "getdirlistfilename requires 1 arguments, 0 given\n"
            "setsslcertencoded requires 2 arguments, 1 given\n"
            "0 0 1 21 0\n"
            "105 105 310\n");
}

// With no CA file set, the self-signed certificate makes the first logon answer 307 and leaves
// Connected at 0. The refused certificate can still be read from that object; handing its parts to
// a second object lets that one log on to the same server.
TEST_F(IpwFtps, UntrustedServerIsRefused) {
  EXPECT_EQ(ipwtest::RunOk("import ipw.ftps\nf = ipw.ftps.create()\nf.RemoteHost = '127.0.0.1'\nf.RemotePort = " +
                           std::to_string(g_ftp->port) + "\nprint f.Logon(), f.Connected\n"
                           "c = f.SSLServerCertEncoded\ng = ipw.ftps.create()\ng.RemoteHost = '127.0.0.1'\ng.RemotePort = " +
                           std::to_string(g_ftp->port) + "\ng.SetSSLAcceptServerCertEncoded(c[1], c[2])\nprint g.Logon(), g.Connected\n"),
            "307 0\n0 1\n");
}

TEST_F(IpwFtps, ListingIsTheFolder) {
  // Both modes must give the same listing: with 1 the client opens the data connection, with 0 the
  // server connects back to the client.
  for (const char* passive : {"1", "0"}) {
    SCOPED_TRACE(std::string("Passive ") + passive);
    std::string out = ipwtest::RunOk(session("print f.ListDirectoryLong()\ni = 0\nwhile i < f.DirListCount:\n"
                                             "    print f.GetDirListFileName(i), f.GetDirListFileSize(i), f.GetDirListIsDir(i)\n"
                                             "    i = i + 1\n"
                                             "print f.ListDirectory(), f.DirListCount\n",
                                             std::string("f.Passive = ") + passive + "\n"));
    // Expected lines come from the folder itself, for example "a.txt 6 0" and "data.bin 300000 0".
    // Directories are written with a fixed size of 4096. The last line is "0 5" for the five
    // entries, which also shows that the second listing replaces the first; adding to it would
    // give 10.
    std::string expected = "0\n" +
                           ipwtest::Shell("cd '" + root() + "' && for n in $(ls); do if [ -d $n ]; then echo \"$n 4096 1\"; else echo \"$n $(stat -c %s $n) 0\"; fi; done") +
                           "0 " + ipwtest::Shell("ls '" + root() + "' | wc -l | tr -d ' '");
    EXPECT_EQ(out, expected);
  }
  // 5 * 1073741824 is 5368709120, so a size kept in 32 bits would fail here. A missing file
  // answers 0 from FileExists without raising.
  EXPECT_EQ(ipwtest::RunOk(session("f.RemoteFile = 'sparse.bin'\nprint f.FileSize, f.GetFileSize(), f.FileExists\n"
                                   "f.RemoteFile = 'none.bin'\nprint f.FileExists\n")),
            "5368709120 5368709120 1\n0\n");
}

TEST_F(IpwFtps, TransfersAreByteEqual) {
  const std::string got = local("data.got"), up = root() + "/pub/data.up";
  // The first download must find no local file, since an existing target is refused with 813 while
  // Overwrite is off. The script then meets that refusal on purpose and repeats the transfer with
  // Overwrite on, first for downloads and then for uploads.
  std::remove(got.c_str());
  EXPECT_EQ(ipwtest::RunOk(session("f.RemoteFile = 'data.bin'\nf.LocalFile = '" + got + "'\nprint f.Download()\n"
                                   "print f.Download()\nf.Overwrite = 1\nprint f.Download()\n"
                                   "f.Overwrite = 0\nf.RemoteFile = 'pub/data.up'\nprint f.Upload(), f.Upload()\n"
                                   "f.Overwrite = 1\nprint f.Upload()\n")),
            "0\n813\n0\n0 813\n0\n");
  EXPECT_EQ(same(got, root() + "/data.bin"), "same\n");
  EXPECT_EQ(same(up, root() + "/data.bin"), "same\n");
  // Resume both ways: the first 1000 bytes are there already.
  const std::string part = local("data.part");
  // The partial upload is created by root, so it needs mode 666 before the server's anonymous user
  // can write to it.
  ipwtest::Shell("head -c 1000 '" + root() + "/data.bin' > '" + part + "' && head -c 1000 '" + root() + "/data.bin' > '" + root() +
                 "/pub/resume.up' && chmod 666 '" + root() + "/pub/resume.up'");
  // Both targets already exist and Overwrite is off, so a resume must not be answered with 813.
  // StartByte is set once, before the download, and is meant to serve the upload too. Each
  // direction moves the remaining 299000 bytes.
  EXPECT_EQ(ipwtest::RunOk(session("f.RemoteFile = 'data.bin'\nf.LocalFile = '" + part + "'\nf.StartByte = '1000'\nprint f.Download()\n"
                                   "f.RemoteFile = 'pub/resume.up'\nf.LocalFile = '" + root() + "/data.bin'\nprint f.Upload()\n")),
            "0\n0\n");
  EXPECT_EQ(same(part, root() + "/data.bin"), "same\n");
  EXPECT_EQ(same(root() + "/pub/resume.up", root() + "/data.bin"), "same\n");
}

TEST_F(IpwFtps, FileCommands) {
  const std::string a = root() + "/a.txt";
  // The output is searched in pieces rather than compared whole, because the name the server picks
  // for StoreUnique is not known beforehand. The steps depend on each other: the upload creates
  // one.txt, the rename makes it two.txt and updates RemoteFile, and the change to /pub lets the
  // deletes use the bare name.
  std::string out = ipwtest::RunOk(
      session("f.Command = 'NOOP'\nprint f.LastReply\n"
              "print f.SetCommand('NOOP\\r\\nDELE a.txt')\n"
              "f.LocalFile = '" + a + "'\nf.RemoteFile = 'pub/one.txt'\nprint f.Upload(), f.Append()\n"
              "print f.RenameFile('pub/two.txt'), f.RemoteFile\n"
              "print f.MakeDirectory('pub/dir'), f.RemoveDirectory('pub/dir'), f.RemoveDirectory('pub/dir')\n"
              "f.RemotePath = '/pub'\nprint f.RemotePath\nf.RemoteFile = ''\nprint f.StoreUnique()\nu = f.RemoteFile\nprint u\n"
              "print f.DeleteFile('two.txt'), f.DeleteFile('two.txt')\n"));
  EXPECT_NE(out.find("200 NOOP ok."), std::string::npos) << out;
  EXPECT_NE(out.find("\n105\n0 0\n0 pub/two.txt\n"), std::string::npos) << out;
  // The directory is made and removed with 0 each, and the second removal answers 801 because it
  // is gone. The path reads back as /pub, and StoreUnique answers 0.
  EXPECT_NE(out.find("\n0 0 801\n/pub\n0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("0 801\n"), std::string::npos) << out;
  // a.txt is both the source of the uploads and the name in the refused command, so it must still
  // hold its text.
  EXPECT_EQ(ipwtest::ReadFile(a), "hello\n");
  EXPECT_EQ(access((root() + "/pub/two.txt").c_str(), F_OK), -1);
  // The unique name holds the upload.
  std::string unique = ipwtest::Shell("ls '" + root() + "/pub' | grep -v -e data -e resume | head -1");
  ASSERT_FALSE(unique.empty());
  // Removes the newline that ls printed; the check above guarantees there is a character to
  // remove.
  unique.pop_back();
  EXPECT_EQ(ipwtest::ReadFile(root() + "/pub/" + unique), "hello\n");
}

TEST_F(IpwFtps, PassiveAddressAndOddRepliesFromAFake) {
  qvtest::TempDir tmp;
  std::ofstream(tmp.file("fake.py")) << kFtpFake;
  struct Case {
    const char* mode;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"pasv",
       "print f.Logon(), f.ListDirectoryLong(), f.DirListCount\ni = 0\nwhile i < f.DirListCount:\n"
       "    print f.GetDirListFileName(i), f.GetDirListFileSize(i), f.GetDirListIsDir(i)\n    i = i + 1\n",
       "0 0 4\ngood.txt 42 0\nline 0 0\nfolder 4096 1\nno end 7 0\n"},
      {"badreply", "print f.Logon(), f.Connected\n", "802 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case gets its own port and process, since the mode is fixed by the fake's command line.
    int port = ipwtest::FreePort();
    ipwtest::Peer fake({"/usr/bin/python3", tmp.file("fake.py"), std::to_string(port), c.mode});
    ASSERT_TRUE(fake.waitForPort(port));
    // The fake speaks no TLS, so this start mode must work over a plain connection. The timeout is
    // set to 10 so that a reply that never comes does not hold up the test for long.
    EXPECT_EQ(ipwtest::RunOk("import ipw.ftps\nf = ipw.ftps.create()\nf.RemoteHost = '127.0.0.1'\nf.RemotePort = " + std::to_string(port) +
                             "\nf.SSLStartMode = 3\nf.Timeout = 10\n" + c.body),
              c.expected);
  }
}

TEST(IpwFtpsParse, ListLines) {
  struct Case {
    const char* line;
    bool mlsd;
    bool ok;
    const char* name;
    int64_t size;
    bool dir;
  };
  // A size that is absent or unreadable gives -1 while the line still counts. The value
  // 99999999999999999999 does so because it is above the 64-bit maximum of 9223372036854775807. A
  // link keeps only the part before the arrow, a missing group column is tolerated, and spaces
  // inside a name survive. In the fact format the name starts after the space that follows the
  // facts, and the cdir entry is refused.
  const Case cases[] = {
      {"-rw-r--r--    1 0        0        5368709120 Dec 15 21:49 sparse.bin", false, true, "sparse.bin", 5368709120LL, false},
      {"drwxr-xr-x    2 0        0            4096 Dec 15 21:49 sub", false, true, "sub", 4096, true},
      {"-rw-r--r-- 1 owner group 12 Jan  1  2020 name with spaces", false, true, "name with spaces", 12, false},
      {"lrwxrwxrwx 1 o g 7 Feb 2 10:00 link -> target", false, true, "link", 7, false},
      {"-rw-r--r-- 1 owner 12 Mar 3 2021 nogroup", false, true, "nogroup", 12, false},
      {"12-15-26  09:00PM       <DIR>          Folder", false, true, "Folder", -1, true},
      {"12-15-26  09:00PM                  345 file.txt", false, true, "file.txt", 345, false},
      {"total 12", false, false, "", -1, false},
      {"", false, false, "", -1, false},
      {"odd", false, true, "odd", -1, false},
      {"-rw-r--r-- 1 o g 99999999999999999999 Dec 1 10:00 huge", false, true, "huge", -1, false},
      {"type=file;size=123;modify=20261215210000; file name", true, true, "file name", 123, false},
      {"type=dir;modify=20261215210000; d", true, true, "d", -1, true},
      {"type=cdir; .", true, false, "", -1, false},
      {"type=file;size=x; bad", true, true, "bad", -1, false},
      {"nofacts", true, false, "", -1, false},
  };
  for (const Case& c : cases) {
    netkit::FtpDirEntry e;
    EXPECT_EQ(netkit::ftpParseListLine(c.line, c.mlsd, e), c.ok) << c.line;
    // For a refused line only the return value is checked; the contents of the entry are left
    // open.
    if (!c.ok) continue;
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.isDir, c.dir) << c.line;
  }
}

TEST(IpwFtpsParse, PassivePorts) {
  struct Case {
    const char* reply;
    bool extended;
    int port;
  };
  // The extended form carries the port as one number, and 0 and 70000 fall outside the valid
  // range. The older form splits it into two bytes: 156 * 256 + 65 is 40001, and 4 * 256 + 1 is
  // 1025. A part above 255, such as 300, or fewer than six numbers gives -1, while missing
  // parentheses are accepted there.
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||40001|)", true, 40001},
      {"229 (|||0|)", true, -1},
      {"229 (|||70000|)", true, -1},
      {"229 no parens", true, -1},
      {"227 Entering Passive Mode (10,1,2,3,156,65)", false, 156 * 256 + 65},
      {"227 Entering Passive Mode (10,1,2,3,300,65)", false, -1},
      {"227 =127,0,0,1,4,1", false, 1025},
      {"227 (1,2,3)", false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(netkit::ftpPassivePort(c.reply, c.extended), c.port) << c.reply;
}

}  // namespace
