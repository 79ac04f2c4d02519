// tests/src/ipw/ipw_tftp_test.cpp — "ipw.tftp" against tftpd-hpa (files compared with cmp, tftp-hpa
// as a second client) and a Python UDP fake (silence, a stranger's packets, short packets,
// duplicate ACKs); the packet codec by its cases.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "netkit/nk_tftp.h"
#include "src/ipw/ipw_tftp.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Drives the "ipw.tftp" script object end to end, and the packet decoder on its own. The suite
// starts the program once; the transfer tests then build a script with client(), run it through
// RunOk and compare the printed text. Real transfers go to a daemon held by TftpServer and are
// checked by comparing files. Protocol faults come from the Python script below, which takes a
// port, a mode and a path where it notes what it saw. The decoder test uses neither the program
// nor a server.
const char kTftpFake[] = R"PY(
import socket, sys
port, mode, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', port))
seen = 0
def note(text):
    open(out, 'w').write(text)
while True:
    data, client = s.recvfrom(2000)
    seen += 1
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('127.0.0.1', 0)); a.settimeout(5)
    if mode == 'silent':
        note(str(seen)); continue
    if mode == 'short':
        a.sendto(b'\x00\x03', client); continue
    if mode == 'stranger':
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(('127.0.0.1', 0)); b.settimeout(5)
        a.sendto(b'\x00\x03\x00\x01' + b'A' * 512, client)
        a.recvfrom(100)
        b.sendto(b'\x00\x03\x00\x02junk', client)
        err = b.recvfrom(100)[0]
        a.sendto(b'\x00\x03\x00\x02tail', client)
        a.recvfrom(100)
        note(err[:4].hex() + ' ' + err[4:].rstrip(b'\x00').decode())
    if mode == 'dupack':
        a.sendto(b'\x00\x04\x00\x00', client)
        a.sendto(b'\x00\x04\x00\x00', client)
        first = a.recvfrom(2000)[0]
        a.settimeout(1.5)
        more = 0
        try:
            while True:
                a.recvfrom(2000); more += 1
        except socket.timeout:
            pass
        a.sendto(b'\x00\x04\x00\x01', client)
        note('%d %s' % (more, first[4:].decode()))
)PY";

class IpwTftp : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one started program, while RunScript gives each
  // script an interpreter of its own. Both resets come before the start so that it begins from
  // cleared state.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_TFTP_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override { QV_REQUIRE_SERVER(); }
};

std::string client(int port, const std::string& body) {
  return "import ipw.tftp\nt = ipw.tftp.create()\nt.TFTPServer = '127.0.0.1'\nt.TFTPPort = " + std::to_string(port) + "\n" + body;
}

//! tftpd-hpa serving `root` on a free loopback port (it must run as root to enter its folder).
class TftpServer {
 public:
  // Leaves m_ready false, with no process started, when the daemon cannot be executed or the test
  // is not root; callers must look at ready() before using the port.
  explicit TftpServer(const std::string& root) : m_port(ipwtest::FreePort()) {
    if (access("/usr/sbin/in.tftpd", X_OK) != 0 || geteuid() != 0) return;
    // --secure makes `root` the daemon's root directory, so remote names such as 'small.bin' are
    // relative to it. --create is what lets PutFile make files that do not exist yet.
    m_peer.start({"/usr/sbin/in.tftpd", "--foreground", "--listen", "--address", "127.0.0.1:" + std::to_string(m_port), "--secure",
                  "--create", "--user", "root", root});
    // UDP: give it a moment to bind, then check it answers.
    for (int i = 0; i < 100 && !m_ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Peer::waitForPort connects over TCP and cannot see a UDP socket, so the socket list is
      // searched instead. The blank after the port keeps a longer port number from matching.
      // Without ss, grep counts empty input, prints 0, and the caller skips.
      m_ready = ipwtest::Shell("ss -Hulnp 2>/dev/null | grep -c '127.0.0.1:" + std::to_string(m_port) + " '") != "0\n";
    }
  }
  bool ready() const { return m_ready; }
  int port() const { return m_port; }

 private:
  int m_port;
  // Its destructor ends the daemon. A TftpServer declared after the TempDir is destroyed before
  // it, so the daemon is gone before the folder object is.
  ipwtest::Peer m_peer;
  bool m_ready = false;
};

// Pins the order as well as the names: 6 methods, then 10 getters and 8 setters make the 24
// entries. LastErrorCode and Idle have no setter, which explains the difference of two. GetFile is
// a method despite its prefix and is not counted as a getter.
TEST_F(IpwTftp, MembersInOrder) {
  const IPW_MemberTable& t = IPW_MembersOf(kTFTPDescription);
  const std::vector<std::string> names = {
      "seteventhandler", "Config",        "DoEvents",          "GetFile",        "Interrupt",      "PutFile",
      "GetLastErrorCode", "GetIdle",      "GetLocalFile",      "SetLocalFile",   "GetLocalHost",   "SetLocalHost",
      "GetMaxRetransmits", "SetMaxRetransmits", "GetRemoteFile", "SetRemoteFile", "GetRetransmitTimeout",
      "SetRetransmitTimeout", "GetTFTPPort", "SetTFTPPort",    "GetTFTPServer",  "SetTFTPServer",  "GetTimeout",
      "SetTimeout"};
  // Must stop the test on a mismatch, because the loop below indexes t.members by the length of
  // `names`.
  ASSERT_EQ(t.members.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.members[i].name, names[i]) << i;
  EXPECT_EQ(t.getters.size(), 10u);
  EXPECT_EQ(t.setters.size(), 8u);
}

// The large numbers check narrowing to 32 bits: 4294967365 is 2^32 + 69 and reads back as 69,
// 4294967301 is 2^32 + 5 and reads back as 5. Assigning t.Idle succeeds but only hides the
// property, so t.Idle prints 7 while GetIdle() still gives 1; the item form t['Idle'] raises
// instead. The refused BlockSize=7 prints an empty string, hence the two blanks before 105.
TEST_F(IpwTftp, ScriptSurface) {
  EXPECT_EQ(ipwtest::RunOk("import ipw.tftp\nt = ipw.tftp.create()\n"
                           "try:\n    t.GetFile(1)\nexcept TypeError, e:\n    print msg(e)\n"
                           "try:\n    print t.File\nexcept RuntimeError, e:\n    print msg(e)\n"
                           "print t.SetTFTPPort(4294967365), t.TFTPPort, t.SetTimeout(4294967301), t.Timeout\n"
                           "t.TFTPServer = 'h.test'\nprint t.GetTFTPServer(), t.Idle, t.MaxRetransmits, t.RetransmitTimeout\n"
                           "t.Idle = 7\nprint t.Idle, t.GetIdle()\n"
                           "try:\n    t['Idle'] = 1\nexcept RuntimeError, e:\n    print msg(e)\n"
                           "print t.Config('BlockSize'), t.Config('BlockSize=1428'), t.Config('BlockSize=7'), t.LastErrorCode\n"
                           "print t.GetFile(), t.GetLastErrorCode(), t.LastErrorCode\n"),
            "getfile requires 0 arguments, 1 given\n"
            "Property 'File' not found, or is write only.\n"
            "0 69 0 5\n"
            "h.test 1 5 5\n"
            "7 1\n"
            "Property 'Idle' not found, or is read only.\n"
            "512 1428  105\n"
            "105 105 105\n");
}

TEST_F(IpwTftp, GetAndPutPassCmp) {
  qvtest::TempDir tmp;
  const std::string root = tmp.file("root");
  mkdir(root.c_str(), 0755);
  TftpServer server(root);
  if (!server.ready()) GTEST_SKIP() << "in.tftpd is missing or the test does not run as root";
  // The sizes pick the edge cases at 512 bytes a block. 100000 bytes are 195 full blocks and a
  // last one of 160; 41943040 bytes are 81920 full blocks, past the 65535 a 16-bit block number
  // can hold; 1024 bytes are exactly two blocks, so the end must be marked by an empty third one.
  ipwtest::Shell("head -c 100000 /dev/urandom > '" + root + "/small.bin'; head -c 41943040 /dev/urandom > '" + root +
                 "/wrap.bin'; head -c 1024 /dev/urandom > '" + tmp.file("even.bin") + "'");
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
    std::string a, b;  // files that must be equal
  };
  const std::string local = tmp.path();
  const Case cases[] = {
      {"get", client(server.port(), "t.RemoteFile = 'small.bin'\nt.LocalFile = '" + local + "/small.got'\nprint t.GetFile()\n"), "0\n",
       root + "/small.bin", local + "/small.got"},
      {"get with a block size", client(server.port(), "t.Config('BlockSize=1428')\nt.RemoteFile = 'small.bin'\nt.LocalFile = '" + local +
                                                         "/small.1428'\nprint t.GetFile()\n"),
       "0\n", root + "/small.bin", local + "/small.1428"},
      {"40 MiB: the block numbers wrap", client(server.port(), "t.RemoteFile = 'wrap.bin'\nt.LocalFile = '" + local +
                                                                  "/wrap.got'\nprint t.GetFile()\n"),
       "0\n", root + "/wrap.bin", local + "/wrap.got"},
      {"put a multiple of the block size", client(server.port(), "t.RemoteFile = 'even.put'\nt.LocalFile = '" + local +
                                                                    "/even.bin'\nprint t.PutFile()\n"),
       "0\n", local + "/even.bin", root + "/even.put"},
      {"put with a block size", client(server.port(), "t.Config('BlockSize=4096')\nt.RemoteFile = 'small.put'\nt.LocalFile = '" + root +
                                                         "/small.bin'\nprint t.PutFile()\n"),
       "0\n", root + "/small.bin", root + "/small.put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipwtest::RunOk(c.script), c.expected);
    // cmp is silent on equal files, so "same" is the whole output. A difference or a missing file
    // stops the echo and fails the comparison.
    EXPECT_EQ(ipwtest::Shell("cmp '" + c.a + "' '" + c.b + "' && echo same"), "same\n");
  }
  // tftp-hpa fetches what we put.
  if (ipwtest::HaveProgram("tftp")) {
    // Relies on the case above that left even.put in the server's root. Binary mode keeps the
    // client from translating line ends, which would change random bytes.
    EXPECT_EQ(ipwtest::Shell("cd '" + local + "' && tftp -m binary 127.0.0.1 " + std::to_string(server.port()) +
                             " -c get even.put even.back && cmp even.back even.bin && echo same"),
              "same\n");
  }
  // A missing file: the server's own text, and no local file left behind.
  EXPECT_EQ(ipwtest::RunOk(client(server.port(), "t.RemoteFile = 'none.bin'\nt.LocalFile = '" + local +
                                                      "/none.got'\nprint t.GetFile(), t.Config('ServerError')\n")),
            "801 File not found\n");
  EXPECT_EQ(ipwtest::Shell("ls '" + local + "' | grep -c 'none'"), "0\n");
}

// Runs one script per fault against a fresh fake and checks three things: the printed result, the
// time taken and what the fake noted. An empty `noted` means that the mode writes no note.
TEST_F(IpwTftp, AgainstAFakeServer) {
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  {
    std::ofstream(tmp.file("fake.py")) << kTftpFake;
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // script reads it. Its 8 bytes fit in one short block, so a single ACK of block 1 completes
    // the upload.
    std::ofstream(tmp.file("up.txt")) << "uploaded";
  }
  struct Case {
    const char* mode;
    std::string body;
    std::string expected;
    std::string noted;  // what the fake wrote down
    double minSeconds, maxSeconds;
  };
  const std::string local = tmp.path();
  // "silent" expects 3 packets: the first request and the two repeats allowed by MaxRetransmits.
  // "stranger" expects opcode 5, code 5 to be sent to the second socket while the transfer goes on
  // with the first. "dupack" sets a 5 s retransmit timeout, longer than the fake's 1.5 s listening
  // window, so a second DATA packet seen there could only be an answer to the repeated ACK; the 0
  // in its note says none came.
  const Case cases[] = {
      {"silent", "t.MaxRetransmits = 2\nt.RetransmitTimeout = 1\nt.RemoteFile = 'x'\nt.LocalFile = '" + local + "/x'\nprint t.GetFile()\n",
       "303\n", "3", 1.5, 20},
      {"short", "t.RemoteFile = 'x'\nt.LocalFile = '" + local + "/x'\nprint t.GetFile()\n", "802\n", "", 0, 20},
      {"stranger", "t.RemoteFile = 'x'\nt.LocalFile = '" + local + "/got'\nprint t.GetFile()\n", "0\n", "00050005 Unknown transfer ID", 0,
       20},
      {"dupack", "t.RetransmitTimeout = 5\nt.RemoteFile = 'x'\nt.LocalFile = '" + local + "/up.txt'\nprint t.PutFile()\n", "0\n",
       "0 uploaded", 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int port = ipwtest::FreePort();
    std::string noted = tmp.file(std::string(c.mode) + ".noted");
    // Lives for one pass of the loop, so each mode has its own process, port and note file.
    ipwtest::Peer fake({"/usr/bin/python3", tmp.file("fake.py"), std::to_string(port), c.mode, noted});
    for (int i = 0; i < 100 && ipwtest::Shell("ss -Hulnp 2>/dev/null | grep -c '127.0.0.1:" + std::to_string(port) + " '") == "0\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ipwtest::RunOk(client(port, c.body)), c.expected);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    // The fake may write its note after the script has already returned, for example once the last
    // ACK reaches it, so the file is polled for about 5 s before it is judged.
    for (int i = 0; i < 100 && !c.noted.empty() && ipwtest::ReadFile(noted) != c.noted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!c.noted.empty()) { EXPECT_EQ(ipwtest::ReadFile(noted), c.noted); }
  }
  // Only the "stranger" case writes this file. The full 512-byte block followed directly by "tail"
  // shows that the other socket's "junk" was not stored.
  EXPECT_EQ(ipwtest::ReadFile(tmp.file("got")), std::string(512, 'A') + "tail");
}

TEST(IpwTftpPacket, Decoding) {
  struct Case {
    std::string bytes;
    bool ok;
    int opcode;
    unsigned block;
    std::string text;
    size_t options, data;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. "\000" is
  // spelled with three digits before a number because an octal escape takes up to three: "\01428"
  // would be read as "\014" and "28".
  const Case cases[] = {
      {""s, false, 0, 0, "", 0, 0},
      {"\0\3\0"s, false, 0, 0, "", 0, 0},
      {"\0\3\0\1abc"s, true, 3, 1, "", 0, 3},
      {"\0\3\xff\xff"s, true, 3, 65535, "", 0, 0},
      {"\0\4\0\7"s, true, 4, 7, "", 0, 0},
      {"\0\4\0\7x"s, false, 4, 7, "", 0, 0},
      {"\0\5\0\1File not found\0"s, true, 5, 0, "File not found", 0, 0},
      {"\0\5\0\2no end"s, true, 5, 0, "no end", 0, 0},
      {"\0\1file\0octet\0blksize\0001428\0"s, true, 1, 0, "file", 1, 0},
      {"\0\1file\0octet\0blksize\0"s, false, 1, 0, "", 0, 0},
      {"\0\1file"s, false, 1, 0, "", 0, 0},
      {"\0\6BLKSIZE\0001024\0tsize\0009\0"s, true, 6, 0, "", 2, 0},
      {"\0\11\0\0"s, false, 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    netkit::TftpPacket p;
    bool ok = netkit::tftpDecode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), p);
    EXPECT_EQ(ok, c.ok) << c.bytes.size();
    // Fields are compared only for packets that were expected to decode and did; in rejected rows
    // the remaining columns are not checked.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(p.opcode, c.opcode);
    EXPECT_EQ(p.block, c.block);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.options.size(), c.options);
    EXPECT_EQ(p.dataLength, c.data);
  }
  netkit::TftpPacket p;
  std::string oack = "\0\6BLKSIZE\0001024\0"s;
  ASSERT_TRUE(netkit::tftpDecode(reinterpret_cast<const uint8_t*>(oack.data()), oack.size(), p));
  // Option names come out in lower case whatever the sender used, so code that looks them up can
  // compare against one spelling.
  EXPECT_EQ(p.options[0].first, "blksize");
  std::string many = "\0\6"s;
  // Twenty well-formed pairs, 82 bytes with the opcode, must be refused as a whole.
  for (int i = 0; i < 20; ++i) many += "o\0v\0"s;
  EXPECT_FALSE(netkit::tftpDecode(reinterpret_cast<const uint8_t*>(many.data()), many.size(), p));
}

}  // namespace
