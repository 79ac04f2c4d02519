// tests/src/ipw/ipw_imap_test.cpp — "ipw.imaps" against dovecot started by the test, with
// Python's imaplib and email package as the oracle, group by group: logins and TLS starts,
// mailboxes, fetches, flags, search, copy and move, append, ACLs; and servers that answer badly.
#include "src/ipw/ipw_imaps.h"
#include "tests/src/ipw/ipw_mail_support.h"

namespace {

// The suite shares the started program but no mail server. Tests create, move and expunge, so each
// that needs dovecot makes its own Server and starts from the same three messages.
class IpwImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_IMAPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  // Python serves as the oracle and also seeds the mailbox; openssl is needed for the
  // certificates.
  bool havePeers() { return mailtest::Dovecot::available() && ipwtest::HaveProgram("/usr/bin/python3") && ipwtest::HaveProgram("openssl"); }

  //! Dovecot with ann's INBOX holding two plain messages and a multipart one.
  struct Server {
    // Declared before dovecot and so destroyed after it: the server's files outlive the server.
    qvtest::TempDir tmp;
    bool ok = false;
    // A pointer because dovecot can start only once the certificates exist. It stays null if
    // making them failed, which is why the tests check it before they ask for the log.
    std::unique_ptr<mailtest::Dovecot> dovecot;
    Server() {
      ok = mailtest::MakeCertificates(tmp.path());
      if (!ok) return;
      dovecot = std::make_unique<mailtest::Dovecot>(tmp, tmp.path());
      // ready() has to come first, since python() logs in to the server. Python's error output is
      // captured too, so a traceback makes the comparison with "seeded" fail.
      ok = dovecot->ready() && python(kSeed) == "seeded\n";
    }
    // Runs code with i as an imaplib connection logged in as ann, and returns all it printed.
    // dovecot must not be null. The code has to leave no block open, because the logout line
    // follows it without indentation. Each call overwrites imap.py.
    std::string python(const std::string& code) {
      mailtest::WriteText(tmp.file("imap.py"), "import sys, imaplib, email, hashlib\nfrom email import policy\n"
                                               "i = imaplib.IMAP4('127.0.0.1', " + std::to_string(dovecot->imap) +
                                                   ")\ni.login('ann', 'pw1')\n" + code + "\ni.logout()\n");
      return ipwtest::Shell("/usr/bin/python3 '" + tmp.file("imap.py") + "' 2>&1");
    }
    // Returns the start of a script that leaves m connected. It prints only when Connect fails, so
    // expected outputs begin with the test's own lines. Mode 1 is TLS from the first byte and
    // takes the imaps port; modes 2 (STARTTLS) and 3 (plain) share the imap port.
    std::string open(int startMode = 3) const {
      int port = startMode == 1 ? dovecot->imaps : dovecot->imap;
      return "import ipw.imaps\nm = ipw.imaps.create()\nm.Config('SSLCAFile=" + tmp.file("ca.pem") +
             "')\nm.MailServer = '127.0.0.1'\nm.MailPort = " + std::to_string(port) + "\nm.SSLStartMode = " +
             std::to_string(startMode) + "\nm.User = 'ann'\nm.Password = 'pw1'\nrc = m.Connect()\nif rc:\n    print 'connect', rc, m.LastReply\n";
    }
    // Appended in order to an empty INBOX, the messages get the numbers 1 to 3. The third is
    // multipart/mixed: an alternative of plain text (part 1.1) and HTML (1.2), then an attachment
    // (2) of 256 * 40 = 10240 bytes that covers every byte value. The umlauts force encoded
    // headers and an encoded file name.
    static constexpr const char* kSeed = R"PY(
import time
from email.message import EmailMessage
for n in (1, 2):
    m = EmailMessage()
    m['Subject'] = 'Grüße %d' % n
    m['From'] = 'Sender %d <s%d@qv.test>' % (n, n)
    m['To'] = 'Ann <ann@qv.test>'
    m['Cc'] = 'carl@qv.test'
    m['Message-ID'] = '<m%d@qv.test>' % n
    m.set_content('body of message %d\n' % n)
    i.append('INBOX', None, imaplib.Time2Internaldate(time.time()), m.as_bytes())
m = EmailMessage()
m['Subject'] = 'Quota report'
m['From'] = 'reports@qv.test'
m['To'] = 'ann@qv.test'
m.set_content('see the attachment\n')
m.add_alternative('<p>see the attachment</p>\n', subtype='html')
m.add_attachment(bytes(range(256)) * 40, maintype='application', subtype='octet-stream', filename='Grüße.bin')
i.append('INBOX', None, imaplib.Time2Internaldate(time.time()), m.as_bytes())
print('seeded')
)PY";
  };
};

struct ImapLoginCase {
  const char* name;
  int startMode;
  int auth;
};

TEST_F(IpwImap, LoginsAndSelectAgreeWithImaplib) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  Server s;
  ASSERT_TRUE(s.ok) << (s.dovecot ? s.dovecot->log() : "");
  // Two lines, the message count and the UIDVALIDITY, inserted whole into the expected output
  // below. Reading them from the server avoids a fixed UIDVALIDITY, which differs from run to run.
  std::string want = s.python("typ, d = i.select('INBOX', readonly=True)\nprint(int(d[0]))\n"
                              "print(i.response('UIDVALIDITY')[1][0].decode())\n");
  const ImapLoginCase cases[] = {{"plain, LOGIN", 3, 0}, {"STARTTLS demanded, AUTHENTICATE PLAIN", 2, 1}, {"implicit TLS, LOGIN", 1, 0}};
  for (const ImapLoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = s.open(c.startMode) + "m.AuthMechanism = " + std::to_string(c.auth) + "\n";
    // AuthMechanism is read at Connect: connect again with it set.
    script += "m.Disconnect()\nprint m.Connect()\nm.Mailbox = 'INBOX'\nprint m.ExamineMailbox()\nprint m.MessageCount\nprint m.UIDValidity\n"
              "print m.Disconnect(), m.Connected\n";
    // In order: Connect, ExamineMailbox, the two lines from imaplib, then Disconnect with
    // Connected back at 0.
    EXPECT_EQ(ipwtest::RunOk(script), "0\n0\n" + want + "0 0\n");
  }
  // A wrong password is a code, and so is demanding STARTTLS from a server that has it off.
  EXPECT_EQ(ipwtest::RunOk(ipwtest::Replace(s.open(3), "'pw1'", "'nope'") + "print m.LastErrorCode, m.Connected\n"),
            "connect 806 A2 NO [AUTHENTICATIONFAILED] Authentication failed.\n806 0\n");
}

TEST_F(IpwImap, MailboxesAgreeWithImaplib) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  Server s;
  ASSERT_TRUE(s.ok) << (s.dovecot ? s.dovecot->log() : "");
  // 'Grüße & more' needs the modified UTF-7 of IMAP twice, for the umlauts and for the ampersand,
  // which is itself the escape character. After the rename the Mailbox property holds the new
  // name.
  std::string script = s.open() +
                       "for name in ['Archive', 'Archive.2026', 'Grüße & more']:\n    m.Mailbox = name\n    print m.CreateMailbox()\n"
                       "m.Mailbox = 'Archive'\nprint m.SubscribeMailbox()\n"
                       "m.Mailbox = 'Archive.2026'\nprint m.RenameMailbox('Archive.Old'), m.Mailbox\n"
                       "m.Mailbox = '*'\nprint m.ListMailboxes()\n"
                       "for k in range(0, m.MailboxListCount):\n    print m.GetMailboxListName(k), m.GetMailboxListSeparator(k)\n"
                       "print m.ListSubscribedMailboxes(), m.MailboxListCount, m.GetMailboxListName(0)\n"
                       "m.Mailbox = 'Missing'\nprint m.DeleteMailbox(), m.LastReply[:5]\n";
  std::string ours = ipwtest::RunOk(script);
  // utf7() turns "&-" into a plain ampersand. Any other run is base64 of UTF-16BE with ',' in
  // place of '/' and its padding cut off, so both are restored before decoding.
  std::string theirs = s.python(
      "import re, base64\n"
      "def utf7(n):\n"
      "    return re.sub(r'&([^-]*)-', lambda m: '&' if not m.group(1) else base64.b64decode(m.group(1).replace(',', '/') + "
      "'=' * (-len(m.group(1)) % 4)).decode('utf-16-be'), n)\n"
      "for line in i.list()[1]:\n    flags, rest = line.decode().split(') ', 1)\n    sep, name = rest.split(' ', 1)\n"
      "    print('LIST', utf7(name.strip('\"')), sep.strip('\"'))\n"
      "print('LSUB', [l.decode().rsplit(' ', 1)[1].strip('\"') for l in i.lsub()[1]])\n");
  // Ours printed the names in UTF-8; imaplib shows the server's modified UTF-7, decoded here.
  std::string names;
  std::istringstream in(theirs);
  // Keeps the LIST lines, in the server's order, as "name separator", the form the script prints.
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 5, "LIST ") == 0) names += line.substr(5) + "\n";
  // The tag A11 depends on the number of commands: three for Connect, then three creates,
  // subscribe, rename, list and lsub make ten, and the delete is the eleventh. A command added to
  // the script shifts it.
  EXPECT_EQ(ours, "0\n0\n0\n0\n0 Archive.Old\n0\n" + names + "0 1 Archive\n801 A11 N\n") << theirs;
  EXPECT_NE(theirs.find("LSUB ['Archive']"), std::string::npos) << theirs;
}

TEST_F(IpwImap, FetchesAgreeWithImaplib) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  Server s;
  ASSERT_TRUE(s.ok) << (s.dovecot ? s.dovecot->log() : "");
  std::string file = s.tmp.file("part.bin");
  // After the fetch of '1:3' the single-message properties describe the last one, message 3, so
  // its parts are listed there. Part 2 goes to LocalFile and leaves MessageText empty; part 1.2
  // comes back as text. '1;x' is refused with 803 before anything is sent. The tags prove it:
  // three for Connect, one for the select and six for the fetches, so message 99 gets A11.
  std::string script =
      s.open() + "m.Mailbox = 'INBOX'\nm.SelectMailbox()\nm.MessageSet = '1:3'\nprint m.FetchMessageInfo(), m.MessageInfoCount\n"
                 "for k in range(0, m.MessageInfoCount):\n    print m.GetMessageInfoSubject(k), m.GetMessageInfoFrom(k), m.GetMessageInfoSize(k)\n"
                 "print m.MessageContentType, m.MessagePartCount\n"
                 "for k in range(0, m.MessagePartCount):\n"
                 "    print m.GetMessagePartId(k), m.GetMessagePartContentType(k), m.GetMessagePartContentEncoding(k), "
                 "m.GetMessagePartFileName(k), m.GetMessagePartMultipartMode(k)\n"
                 "m.MessageSet = '1'\nm.FetchMessageInfo()\nprint m.MessageSubject, m.MessageFrom, m.MessageId\n"
                 "print m.MessageRecipientCount, m.GetMessageRecipientAddress(1), m.GetMessageRecipientType(1)\n"
                 "print m.FetchMessageHeaders(), m.MessageHeaderCount, m.GetMessageHeaderField(0)\n"
                 "print m.FetchMessageText(), repr(m.MessageText)\n"
                 "m.MessageSet = '3'\nm.AutoDecodeParts = 1\nm.LocalFile = '" + file + "'\nprint m.FetchMessagePart('2'), repr(m.MessageText)\n"
                 "m.LocalFile = ''\nprint m.FetchMessagePart('1.2'), repr(m.MessageText)\n"
                 "print m.FetchMessagePart('1;x')\nm.MessageSet = '99'\nprint m.FetchMessageText(), m.LastReply[:7]\n";
  std::string ours = ipwtest::RunOk(script);
  // Prints the same lines from the server's raw messages, decoded by Python's email package.
  // BODY.PEEK reads without setting the Seen flag. The decoded attachment goes to a file beside
  // the script for the byte comparison.
  std::string theirs = s.python(
      "i.select('INBOX')\nprint(0, 3)\n"
      "for n in (1, 2, 3):\n"
      "    d = i.fetch(str(n), '(RFC822.SIZE BODY.PEEK[])')[1][0]\n"
      "    size = int(d[0].decode().split('RFC822.SIZE ')[1].split()[0])\n"
      "    msg = email.message_from_bytes(d[1], policy=policy.default)\n"
      "    print(msg['Subject'], msg['From'], size)\n"
      "    if n == 3:\n"
      "        leaves = [p for p in msg.walk() if not p.is_multipart()]\n"
      "        print(msg.get_content_type(), len(leaves))\n"
      "        ids = ['1.1', '1.2', '2']\n"
      "        for k, p in enumerate(leaves):\n"
      "            print(ids[k] if k < 2 else '2', p.get_content_type(), p['Content-Transfer-Encoding'], p.get_filename() or '', "
      "'alternative' if k < 2 else 'mixed')\n"
      "        open(sys.argv[0] + '.want', 'wb').write(leaves[2].get_payload(decode=True))\n"
      "        html = leaves[1].get_payload(decode=True).decode()\n"
      "    if n == 1:\n"
      "        first = msg\n"
      "print(first['Subject'], first['From'], first['Message-ID'])\n"
      "print(2, 'carl@qv.test', 1)\n"
      "print(0, len(first.keys()), first.keys()[0])\n"
      "print(0, repr(first.get_payload()))\n"
      "print(0, repr(''))\nprint(0, repr(html))\nprint(803)\nprint(801, 'A11 BAD')\n");
  EXPECT_EQ(ours, theirs);
  std::string got = ipwtest::ReadFile(file), want = ipwtest::ReadFile(s.tmp.file("imap.py.want"));
  EXPECT_EQ(got.size(), 10240u);
  // EXPECT_TRUE instead of EXPECT_EQ keeps 10 KiB of binary data out of a failure message.
  EXPECT_TRUE(got == want);
}

TEST_F(IpwImap, FlagsSearchCopyMoveAppendAgreeWithImaplib) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  Server s;
  ASSERT_TRUE(s.ok) << (s.dovecot ? s.dovecot->log() : "");
  // Message 2 gets Seen and Answered, then loses Answered. Message 1 is copied and later expunged,
  // and 3 is moved, so the old message 2 becomes number 1 and the appended one number 2. The
  // values '\\Seen) (x' and '1 (BODY[])' would smuggle extra syntax into a command; both return
  // 803.
  std::string script =
      s.open() + "m.Mailbox = 'Archive'\nm.CreateMailbox()\nm.Mailbox = 'INBOX'\nm.SelectMailbox()\n"
                 "m.MessageSet = '1'\nprint m.AddMessageFlags('\\\\Flagged')\n"
                 "print m.SearchMailbox('FLAGGED'), m.MessageSet\n"
                 "m.MessageSet = '2'\nm.MessageFlags = '\\\\Seen \\\\Answered'\nprint m.ResetMessageFlags()\n"
                 "m.MessageFlags = '\\\\Answered'\nprint m.UnsetMessageFlags()\n"
                 "print m.AddMessageFlags('\\\\Seen) (x')\n"
                 "m.MessageSet = '1'\nm.Mailbox = 'Archive'\nprint m.CopyToMailbox()\n"
                 "m.MessageSet = '3'\nprint m.MoveToMailbox()\n"
                 "m.MessageSet = '1'\nprint m.DeleteFromMailbox(), m.ExpungeMailbox()\n"
                 "m.MessageSet = '1 (BODY[])'\nprint m.FetchMessageInfo()\n"
                 "m.Mailbox = 'INBOX'\nm.MessageFlags = '\\\\Draft'\nm.MessageText = 'Subject: appended\\r\\nFrom: a@qv.test\\r\\n\\r\\nnew\\r\\n'\n"
                 "print m.AppendToMailbox()\nm.SelectMailbox()\nprint m.MessageCount\n"
                 "print m.SearchMailbox('SUBJECT \"appended\"'), m.MessageSet\n"
                 "m.SortCriteria = 'SUBJECT'\nprint m.SearchMailbox('ALL'), m.MessageSet\n";
  // "0 2,1" is the sorted search: "appended" (2) comes before "Grüße 2" (1). A search replaces
  // MessageSet with its result.
  EXPECT_EQ(ipwtest::RunOk(script), "0\n0 1\n0\n0\n803\n0\n0\n0 0\n803\n0\n2\n0 2\n0 2,1\n");
  std::string theirs = s.python(
      "i.select('INBOX')\nprint([i.fetch(str(n), '(FLAGS)')[1][0].decode().split('FLAGS ')[1] for n in (1, 2)])\n"
      "print(i.select('Archive')[1][0].decode())\n"
      "print(sorted(email.message_from_bytes(i.fetch(str(n), '(BODY.PEEK[HEADER])')[1][0][1])['Subject'] for n in (1, 2)))\n");
  // The second closing bracket after each flag list ends the FETCH reply, as the split keeps
  // everything after "FLAGS ". The subject is in its encoded form because the email package is
  // used here without the policy that decodes headers.
  EXPECT_EQ(theirs, "['(\\\\Seen))', '(\\\\Draft))']\n2\n['=?utf-8?q?Gr=C3=BC=C3=9Fe?= 1', 'Quota report']\n")
      << theirs;
}

TEST_F(IpwImap, AclsAgreeWithImaplib) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "dovecot, /usr/bin/python3 or openssl is missing";
  Server s;
  ASSERT_TRUE(s.ok) << (s.dovecot ? s.dovecot->log() : "");
  std::string script = s.open() + "m.Mailbox = 'INBOX'\nprint m.SetMailboxACL('bob', 'lr')\nprint m.GetMailboxACL()\n"
                                  "print m.LastReply.split('\\r\\n')[0]\n";
  std::string ours = ipwtest::RunOk(script);
  std::string theirs = s.python("print(i.getacl('INBOX')[1][0].decode())\n");
  // imaplib returns the text after "* ACL ", so adding that prefix gives the first line of
  // LastReply.
  EXPECT_EQ(ours, "0\n0\n* ACL " + theirs);
  EXPECT_NE(theirs.find("bob lr"), std::string::npos) << theirs;
  // Empty rights are a valid argument and return 0.
  EXPECT_EQ(ipwtest::RunOk(s.open() + "m.Mailbox = 'INBOX'\nprint m.DeleteMailboxACL('bob')\nprint m.SetMailboxACL('x', '')\n"),
            "0\n0\n");
  EXPECT_EQ(s.python("print(i.getacl('INBOX')[1][0].decode())\n").find("bob"), std::string::npos);
}

// replies holds Python source, a bytes expression pasted into the server script, and not the bytes
// themselves.
struct BadImapCase {
  const char* name;
  const char* replies;
  int code;
};

// Servers that answer badly: literals past their count, broken structures, lines over 64 KiB.
TEST_F(IpwImap, BadResponsesAreCodes) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // The greeting and the answers to A1, A2 and A3, which is all that Connect asks for. The bad
  // reply is therefore the answer to A4, the fetch.
  const char* login = "b'* OK hi\\r\\n', b'* CAPABILITY IMAP4rev1\\r\\nA1 OK\\r\\n', b'A2 OK in\\r\\n', b'* CAPABILITY IMAP4rev1\\r\\nA3 OK\\r\\n'";
  // Broken or cut-off structure gives 802, a line over the limit 305, and a literal too large to
  // accept 203, which is decided from the announced size since no data follows.
  const BadImapCase cases[] = {
      {"a literal past what is sent", "b'* 1 FETCH (BODY[TEXT] {100}\\r\\nshort'", 802},
      {"a list never closed", "b'* 1 FETCH (FLAGS (\\\\Seen)\\r\\nA4 OK\\r\\n'", 802},
      {"a line over 64 KiB", "b'* 1 FETCH (FLAGS (' + b'x' * 70000 + b'))\\r\\nA4 OK\\r\\n'", 305},
      {"a literal above the limit", "b'* 1 FETCH (BODY[TEXT] {99999999999}\\r\\n'", 203},
      {"nesting too deep", "b'* 1 FETCH (BODYSTRUCTURE ' + b'(' * 500 + b')' * 500 + b')\\r\\nA4 OK\\r\\n'", 802},
  };
  for (const BadImapCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = ipwtest::FreePort();
    // Sends the greeting on connection, then one reply for each command received, and closes. The
    // close is what cuts the 100 byte literal off after "short". The 'up' file is written once the
    // socket listens.
    std::string code = std::string("import socket, sys\nreplies = [") + login + ", " + c.replies +
                       "]\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen(1)\nopen(sys.argv[2], 'w').write('up')\nc, _ = s.accept()\n"
                       "c.sendall(replies[0])\nfor r in replies[1:]:\n    c.recv(100000)\n    c.sendall(r)\n"
                       "c.close()\n";
    mailtest::WriteText(tmp.file("bad.py"), code);
    // Named after the port, so that a file from an earlier case does not pass for this server's
    // signal.
    std::string up = tmp.file("up-" + std::to_string(port));
    ipwtest::Peer server({"/usr/bin/python3", tmp.file("bad.py"), std::to_string(port), up});
    // Waits up to 200 * 25 ms = 5 seconds. It watches the file and not the port, because the
    // server accepts a single connection and a probe would use it up.
    for (int i = 0; i < 200 && ipwtest::ReadFile(up).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string script = "import ipw.imaps\nm = ipw.imaps.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " + std::to_string(port) +
                         "\nm.SSLStartMode = 3\nm.Timeout = 10\nm.User = 'ann'\nm.Password = 'pw1'\nprint m.Connect()\n"
                         "m.MessageSet = '1'\nprint m.FetchMessageInfo(), m.Connected\n";
    // Connected is 0 in every case: after a reply that can't be parsed the position in the stream
    // is unknown, so the connection can't be used further.
    EXPECT_EQ(ipwtest::RunOk(script), "0\n" + std::to_string(c.code) + " 0\n");
  }
}

}  // namespace
