// tests/src/ipw/ipw_pop_test.cpp — "ipw.pops" against dovecot started by the test, with
// Python's poplib and email package as the oracle: STAT, UIDL, LIST, fields, TOP, LocalFile,
// deletions committed only by Disconnect, each login and TLS start.
#include <sys/stat.h>

#include "src/ipw/ipw_pops.h"
#include "tests/src/ipw/ipw_mail_support.h"

namespace {

// The program is started once for the suite and shared by its tests, so state in the interpreter
// outlives a test. Each test therefore makes its own dovecot, its own temporary directory and its
// own pops object, and none may count on what another left behind.
class IpwPop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both resets come before the start, so that a suite run earlier in this process does not hand
    // its state to this one. The registrars go in as one list: the script host's modules first,
    // then IPW_Install, then the module under test.
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_POPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  // Tests skip instead of failing when a peer is missing: dovecot is the server, Python both seeds
  // the mailbox and acts as oracle, and openssl is there for the certificates dovecot is started
  // with.
  bool havePeers() { return mailtest::Dovecot::available() && ipwtest::HaveProgram("/usr/bin/python3") && ipwtest::HaveProgram("openssl"); }
};

//! Appends `count` messages to the user's INBOX through imaplib.
const char* kSeed = R"PY(
import sys, imaplib, time
from email.message import EmailMessage
port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
i = imaplib.IMAP4('127.0.0.1', port)
i.login(user, password)
for n in range(1, count + 1):
    m = EmailMessage()
    m['Subject'] = 'Grüße %d' % n
    m['From'] = 'Sender %d <s%d@qv.test>' % (n, n)
    m['To'] = 'Ann <ann@qv.test>, dan@qv.test'
    m['Cc'] = 'carl@qv.test'
    m['Date'] = 'Tue, 15 Dec 2026 21:%02d:00 +0000' % n
    m.set_content(''.join('line %d of message %d\n' % (k, n) for k in range(1, 6)))
    i.append('INBOX', None, imaplib.Time2Internaldate(time.time()), m.as_bytes())
i.logout()
print('seeded')
)PY";

//! What poplib and the email package see: the oracle's side of each comparison.
const char* kPopOracle = R"PY(
import sys, poplib, email
from email import policy
port = int(sys.argv[1])
p = poplib.POP3('127.0.0.1', port)
p.user('ann'); p.pass_('pw1')
count, total = p.stat()
print('count=%d total=%d' % (count, total))
for line in p.uidl()[1]:
    n, uid = line.decode().split()
    print('uid %s %s' % (n, uid))
for line in p.list()[1]:
    n, size = line.decode().split()
    print('size %s %s' % (n, size))
m = email.message_from_bytes(b'\r\n'.join(p.retr(2)[1]), policy=policy.default)
for h in ('Subject', 'From', 'To', 'Cc'):
    print('%s=%s' % (h.lower(), str(m[h])))
top = p.top(2, 2)[1]
print('top=' + repr(b'\n'.join(top[top.index(b'') + 1:]).decode()))
p.quit()
)PY";

// Fills the mailbox over IMAP, because POP3 has no command to store a message. Standard error is
// merged into the result, so success is exactly "seeded\n", and a Python traceback shows up in the
// caller's failed assertion.
std::string seed(const qvtest::TempDir& tmp, const mailtest::Dovecot& d, int count) {
  mailtest::WriteText(tmp.file("seed.py"), kSeed);
  return ipwtest::Shell("/usr/bin/python3 '" + tmp.file("seed.py") + "' " + std::to_string(d.imap) + " ann pw1 " + std::to_string(count) +
                        " 2>&1");
}

// Opens a POP3 session of its own and returns the message count as text, for example "3\n". Being
// a separate session, it sees what earlier sessions committed and not what they had merely marked
// for deletion.
std::string popStat(const mailtest::Dovecot& d) {
  return ipwtest::Shell("/usr/bin/python3 -c \"import poplib; p = poplib.POP3('127.0.0.1', " + std::to_string(d.pop3) +
                        "); p.user('ann'); p.pass_('pw1'); print(p.stat()[0]); p.quit()\"");
}

// implicitPort picks dovecot's pop3s port over its pop3 port; startMode and auth go unchanged into
// SSLStartMode and AuthMechanism. The two must agree: the case on the implicit port uses mode 1,
// the three on the plain port use 3, 2 and 0.
struct LoginCase {
  const char* name;
  bool implicitPort;
  int startMode;
  int auth;
};

// The oracle runs once and its output serves all four logins. That holds because no session here
// deletes anything, so count, UIDs and sizes stay the same from case to case.
TEST_F(IpwPop, AgreesWithPoplibOverEachLogin) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::Dovecot dovecot(tmp, tmp.path());
  ASSERT_TRUE(dovecot.ready()) << dovecot.log();
  ASSERT_EQ(seed(tmp, dovecot, 3), "seeded\n");
  mailtest::WriteText(tmp.file("oracle.py"), kPopOracle);
  std::string want = ipwtest::Shell("/usr/bin/python3 '" + tmp.file("oracle.py") + "' " + std::to_string(dovecot.pop3) + " 2>&1");
  // The eight characters include the blank after the 3, so a count of 30 would not pass. Stopping
  // here also protects the inserts below, which need "subject=" and "top=" to be present in the
  // oracle's output.
  ASSERT_EQ(want.substr(0, 8), "count=3 ") << want;
  const LoginCase cases[] = {
      {"plain, USER and PASS", false, 3, 0},
      {"STLS demanded, APOP", false, 2, 1},
      {"STLS when offered, AUTH PLAIN", false, 0, 2},
      {"implicit TLS, USER and PASS", true, 1, 0},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script =
        "import ipw.pops\np = ipw.pops.create()\np.Config('SSLCAFile=" + tmp.file("ca.pem") +
        "')\np.MailServer = '127.0.0.1'\np.MailPort = " + std::to_string(c.implicitPort ? dovecot.pop3s : dovecot.pop3) +
        "\np.SSLStartMode = " + std::to_string(c.startMode) + "\np.AuthMechanism = " + std::to_string(c.auth) +
        "\np.User = 'ann'\np.Password = 'pw1'\nrc = p.Connect()\nif rc:\n    print rc, p.LastReply\n"
        "print 'count=%s total=%s' % (p.MessageCount, p.TotalSize)\n"
        "p.ListMessageUIDs()\nfor n in range(1, p.MessageCount + 1):\n    p.MessageNumber = n\n    print 'uid %s %s' % (n, p.MessageUID)\n"
        "p.ListMessageSizes()\nfor n in range(1, p.MessageCount + 1):\n    p.MessageNumber = n\n    print 'size %s %s' % (n, p.MessageSize)\n"
        "p.MessageNumber = 2\nprint p.Retrieve()\n"
        "print 'subject=' + p.MessageSubject\nprint 'from=' + p.MessageFrom\nprint 'to=' + p.MessageTo\nprint 'cc=' + p.MessageCc\n"
        "p.MaxLines = 2\nprint p.Retrieve()\nprint 'top=' + repr(p.MessageText.replace('\\r\\n', '\\n').rstrip('\\n'))\n"
        "print p.MessageRecipientCount, p.GetMessageRecipientAddress(1), p.GetMessageRecipientType(2)\n"
        "print p.Disconnect(), p.Connected\n";
    std::string got = ipwtest::RunOk(script);
    // Ours prints the two Retrieve codes and the recipients; take them out for the comparison.
    std::string expected = want;
    size_t subject = expected.find("subject=");
    expected.insert(subject, "0\n");
    // Searched in the string that already holds the first insert, so the position is right without
    // adding the two characters put in before "subject=".
    size_t top = expected.find("top=");
    expected.insert(top, "0\n");
    // Two addresses in To and one in Cc make 3 recipients. Indexes start at 0, so address 1 is
    // Dan, and recipient 2 is Carl from Cc, whose type prints as 1. The last line is Disconnect's
    // code followed by Connected.
    expected += "3 dan@qv.test 1\n0 0\n";
    EXPECT_EQ(got, expected);
  }
}

// Delete and Disconnect remove the message; Delete and dropping the object keep it (no QUIT is
// sent at destruction, so nothing marked is committed).
TEST_F(IpwPop, OnlyDisconnectCommitsDeletions) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::Dovecot dovecot(tmp, tmp.path());
  ASSERT_TRUE(dovecot.ready()) << dovecot.log();
  ASSERT_EQ(seed(tmp, dovecot, 3), "seeded\n");
  // The shared opening prints Connect's code, which is why each expected output below starts with
  // "0\n" before the codes of its own calls.
  std::string open = "import ipw.pops\np = ipw.pops.create()\np.MailServer = '127.0.0.1'\np.MailPort = " +
                     std::to_string(dovecot.pop3) + "\np.SSLStartMode = 3\np.User = 'ann'\np.Password = 'pw1'\nprint p.Connect()\n";
  // The three sessions work on one mailbox in turn, so their order matters: the count stays 3,
  // stays 3, and drops to 2 only after the last. Delete answers 0 here too, although the message
  // survives.
  EXPECT_EQ(ipwtest::RunOk(open + "p.MessageNumber = 1\nprint p.Delete()\np = None\n"), "0\n0\n");
  EXPECT_EQ(popStat(dovecot), "3\n");
  // Reset takes the mark back, so the proper Disconnect that follows has nothing to commit.
  EXPECT_EQ(ipwtest::RunOk(open + "p.MessageNumber = 1\nprint p.Delete(), p.Reset()\nprint p.Disconnect()\n"), "0\n0 0\n0\n");
  EXPECT_EQ(popStat(dovecot), "3\n");
  EXPECT_EQ(ipwtest::RunOk(open + "p.MessageNumber = 1\nprint p.Delete()\nprint p.Disconnect()\n"), "0\n0\n0\n");
  EXPECT_EQ(popStat(dovecot), "2\n");
}

// LocalFile gets the whole message through a temporary file: a failed retrieval leaves an
// existing file as it was and makes no new one.
TEST_F(IpwPop, LocalFileIsWholeOrUntouched) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::Dovecot dovecot(tmp, tmp.path());
  ASSERT_TRUE(dovecot.ready()) << dovecot.log();
  ASSERT_EQ(seed(tmp, dovecot, 2), "seeded\n");
  std::string file = tmp.file("message.eml");
  // Three retrievals follow each other: message 1 into the file, message 9 of a mailbox with two,
  // and message 2 into a directory that does not exist. The first leaves MessageText empty because
  // the text went to the file, yet the header fields are still filled.
  std::string script = "import ipw.pops\np = ipw.pops.create()\np.MailServer = '127.0.0.1'\np.MailPort = " +
                       std::to_string(dovecot.pop3) + "\np.SSLStartMode = 3\np.User = 'ann'\np.Password = 'pw1'\nprint p.Connect()\n"
                       "p.LocalFile = '" + file + "'\np.MessageNumber = 1\nprint p.Retrieve(), repr(p.MessageText), p.MessageSubject\n"
                       "p.MessageNumber = 9\nprint p.Retrieve(), p.LastReply[:4]\n"
                       "p.LocalFile = '" + tmp.file("missing/dir/m.eml") + "'\np.MessageNumber = 2\nprint p.Retrieve()\n"
                       "print p.LocalizeDate('Tue, 15 Dec 2026 21:00:00 +0000')\nprint repr(p.LocalizeDate('never'))\n";
  // Python converts the same instant to the machine's own time zone, so the expected date follows
  // wherever the test runs instead of being fixed to one offset.
  std::string local = ipwtest::Shell(
      "/usr/bin/python3 -c \"from email.utils import parsedate_to_datetime, format_datetime; "
      "print(format_datetime(parsedate_to_datetime('Tue, 15 Dec 2026 21:00:00 +0000').astimezone()))\"");
  EXPECT_EQ(ipwtest::RunOk(script), "0\n0 '' Grüße 1\n801 -ERR\n315\n" + local + "''\n");
  std::string oracle = ipwtest::Shell("/usr/bin/python3 -c \"import poplib,sys; p = poplib.POP3('127.0.0.1', " + std::to_string(dovecot.pop3) +
                                      "); p.user('ann'); p.pass_('pw1'); sys.stdout.buffer.write(b''.join(l + b'\\r\\n' for l in "
                                      "p.retr(1)[1])); p.quit()\"");
  // The oracle ends every line with CR LF, so the file must match byte for byte. The comparison
  // comes after message 9 failed with 801 while LocalFile still named this file, so it also shows
  // that the failure left the file alone.
  EXPECT_EQ(ipwtest::ReadFile(file), oracle);
  EXPECT_NE(::access(tmp.file("missing").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask covers the group and other bits: 0600 gives 0 and passes, while 0644 gives 044 and
  // fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// replies is a Python list literal pasted into the server script. Its first element is sent as the
// greeting, each later one after something has been received; code is what Connect must return.
struct BadPopCase {
  const char* name;
  const char* replies;
  int code;
};

// Servers that answer badly: a greeting cut short, no status, a listing without its end.
TEST_F(IpwPop, BadRepliesAreCodes) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  const BadPopCase cases[] = {
      {"nothing said", "[b'']", 802},
      {"not a status", "[b'220 smtp here\\r\\n']", 802},
      {"a line over 64 KiB", "[b'+OK ' + b'x' * 70000 + b'\\r\\n']", 305},
      {"CAPA without its end", "[b'+OK hi\\r\\n', b'+OK\\r\\nUSER\\r\\n']", 802},
  };
  for (const BadPopCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = ipwtest::FreePort();
    // The server accepts a single connection and writes its marker file only after listen, so a
    // marker with content means that the port is ready. Closing after the last reply is what cuts
    // the unfinished answers short.
    std::string code = std::string("import socket, sys\nreplies = ") + c.replies +
                       "\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen(1)\nopen(sys.argv[2], 'w').write('up')\nc, _ = s.accept()\n"
                       "c.sendall(replies[0])\nfor r in replies[1:]:\n    c.recv(1000)\n    c.sendall(r)\n"
                       "c.close()\n";
    mailtest::WriteText(tmp.file("bad.py"), code);
    std::string up = tmp.file(std::string("up-") + std::to_string(port));
    ipwtest::Peer server({"/usr/bin/python3", tmp.file("bad.py"), std::to_string(port), up});
    // Waits up to 200 times 25 ms, five seconds, on the marker file. Probing the port instead
    // would use up the one connection the server accepts. The port in the marker's name keeps a
    // case from taking an earlier case's marker for its own.
    for (int i = 0; i < 200 && ipwtest::ReadFile(up).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string script = "import ipw.pops\np = ipw.pops.create()\np.MailServer = '127.0.0.1'\np.MailPort = " +
                         std::to_string(port) + "\np.Timeout = 10\np.User = 'ann'\np.Password = 'pw1'\nprint p.Connect(), p.Connected\n";
    EXPECT_EQ(ipwtest::RunOk(script), std::to_string(c.code) + " 0\n");
  }
}

}  // namespace
