// tests/src/ipw/ipw_smtp_test.cpp — the mail senders against an aiosmtpd sink on loopback
// (STARTTLS and implicit TLS with a test CA, AUTH), with Python's email package reading what
// arrived; queues, injection, and servers that answer badly.
#include <sys/stat.h>

#include "src/ipw/ipw_mailers.h"
#include "tests/src/ipw/ipw_mail_support.h"

namespace {

class IpwSmtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both resets come before the module list is built and started, so state left by another suite
    // in the same process does not reach this one.
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_FileMailer_Register);
    modules.push_back(IPW_HTMLMailer_Register);
    modules.push_back(IPW_HTMLMailerS_Register);
    modules.push_back(IPW_SMTP_Register);
    modules.push_back(IPW_SMTPS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    // The program is stopped before its life cycle state is reset, the reverse of the order in
    // SetUpTestSuite.
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  // The import runs in a separate interpreter with its error output dropped, so a missing package
  // gives an empty string instead of "1\n" and the test skips rather than fails. openssl is asked
  // for as well because these tests make certificates.
  bool havePeers() {
    return ipwtest::HaveProgram("/usr/bin/python3") && ipwtest::Shell("/usr/bin/python3 -c 'import aiosmtpd; print(1)' 2>/dev/null") == "1\n" &&
           ipwtest::HaveProgram("openssl");
  }
};

// Runs the reader script on one stored message and returns its findings as text, such as
// "subject=..." or "part=... md5=...". Tests search this text and so do not depend on how the
// message was encoded or folded.
std::string readBack(const qvtest::TempDir& tmp, const std::string& path) { return mailtest::Python(tmp, mailtest::kReadMessage, path); }

// md5sum prints 32 hex digits and then the file name, so the first 32 characters are the sum. The
// path goes between single quotes in a shell line and must not hold one itself.
std::string md5Of(const std::string& path) {
  std::string out = ipwtest::Shell("md5sum '" + path + "'");
  return out.substr(0, 32);
}

// sinkMode chooses how the server does TLS. startMode and auth are written as numbers into the
// script's SSLStartMode and AuthMechanism, so a case must pair a sink mode with a start mode that
// can work with it.
struct RoadCase {
  const char* name;
  const char* module;
  const char* sinkMode;
  int startMode;
  int auth;
};

// The road: MailServer, From, SendTo, Subject, MessageText; Send answers 0 over each TLS start
// and each AUTH mechanism, and Python reads the subject and the recipient.
TEST_F(IpwSmtp, SendOverTlsWithAuth) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  const RoadCase cases[] = {
      {"STARTTLS demanded, PLAIN", "ipw.smtps", "starttls", 2, 2},
      {"STARTTLS when offered, LOGIN", "ipw.smtps", "starttls", 0, 3},
      {"STARTTLS, CRAM-MD5", "ipw.smtps", "starttls", 2, 1},
      {"implicit TLS, best mechanism", "ipw.smtps", "implicit", 1, 0},
      {"HTML mailer over STARTTLS", "ipw.htmlmailers", "starttls", 2, 2},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sink, so message 1 and envelope 1 below belong to this case and not
    // to an earlier one.
    mailtest::SmtpSink sink(tmp, c.sinkMode, tmp.path());
    ASSERT_TRUE(sink.ready());
    // Two levels of escapes are at work: \n ends a line of the script, while \\n reaches Python as
    // an escape inside a string literal. On a failure the script also prints LastReply, so the
    // failed comparison shows what the server answered.
    std::string script = std::string("import ") + c.module + "\nm = " + c.module + ".create()\n" +
                         "m.Config('SSLCAFile=" + tmp.file("ca.pem") + "')\n"
                         "m.MailServer = '127.0.0.1'\nm.MailPort = " + std::to_string(sink.port()) + "\n"
                         "m.SSLStartMode = " + std::to_string(c.startMode) + "\nm.AuthMechanism = " + std::to_string(c.auth) + "\n"
                         "m.User = 'mailer'\nm.Password = 's3cret'\n"
                         "m.From = 'Sender <sender@qv.test>'\nm.SendTo = 'Ann <ann@qv.test>, bob@qv.test'\n"
                         "m.Subject = 'Grüße'\nm.MessageText = 'Hello there.\\n'\n"
                         "rc = m.Send()\nprint rc, m.LastErrorCode\n"
                         "if rc:\n    print m.LastReply\n";
    EXPECT_EQ(ipwtest::RunOk(script), "0 0\n");
    std::string facts = readBack(tmp, sink.messagePath(1));
    EXPECT_NE(facts.find("subject=Grüße\n"), std::string::npos) << facts;
    // The display name "Ann" was part of SendTo, but the reader's line holds bare addresses, so
    // the expected text differs from the value set above.
    EXPECT_NE(facts.find("to=ann@qv.test, bob@qv.test\n"), std::string::npos) << facts;
    EXPECT_NE(facts.find("text='Hello there.\\n'"), std::string::npos) << facts;
    // The envelope lists the sender first and then one recipient per line. The single SendTo value
    // with two addresses must therefore have become two recipients.
    EXPECT_EQ(sink.envelope(1), "sender@qv.test\nann@qv.test\nbob@qv.test\n");
  }
}

// settings holds whole script lines, each ending in \n, which are placed after the common ones and
// can replace values set there.
struct RefusalCase {
  const char* name;
  const char* sinkMode;
  const char* settings;
  int code;
};

// What a refused TLS start or login gives: the code, and nothing delivered.
TEST_F(IpwSmtp, RefusalsGiveTheirCodes) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  // The last case relies on that order: the script first names the test CA, then its own SSLCAFile
  // line replaces it, so the server's certificate no longer has a known issuer.
  const RefusalCase cases[] = {
      {"SSLStartMode 2 without STARTTLS", "plain", "m.SSLStartMode = 2\n", 805},
      {"a wrong password", "starttls", "m.SSLStartMode = 2\nm.User = 'mailer'\nm.Password = 'wrong'\n", 806},
      {"a certificate of an untrusted CA", "implicit", "m.SSLStartMode = 1\nm.Config('SSLCAFile=')\n", 307},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::SmtpSink sink(tmp, c.sinkMode, tmp.path());
    ASSERT_TRUE(sink.ready());
    std::string script = "import ipw.smtps\nm = ipw.smtps.create()\nm.Config('SSLCAFile=" + tmp.file("ca.pem") +
                         "')\nm.MailServer = '127.0.0.1'\nm.MailPort = " + std::to_string(sink.port()) +
                         "\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nm.MessageText = 'x'\n" + c.settings +
                         "print m.Send(), m.LastErrorCode\n";
    // Send's result and LastErrorCode must agree, so the first case expects "805 805\n".
    std::string want = std::to_string(c.code) + " " + std::to_string(c.code) + "\n";
    EXPECT_EQ(ipwtest::RunOk(script), want);
    // A sink that received no message gives an empty string here, which shows that the refusal
    // came before any mail was handed over.
    EXPECT_EQ(sink.message(1), "");
  }
}

// The HTML mailer: text and HTML as alternatives, an image related by Content-ID (one given,
// one found by ParseHTML), an attachment byte for byte, BCc only in the envelope, and a line
// holding only "." kept.
TEST_F(IpwSmtp, HtmlImagesAttachmentsAndBcc) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::SmtpSink sink(tmp, "plain", tmp.path());
  ASSERT_TRUE(sink.ready());
  // The contents are random, so an equal MD5 later means that the bytes survived encoding and
  // transport. They are no real images either, so the image/gif expected for chart.gif, whose type
  // the script never sets, cannot come from the contents.
  ipwtest::Shell("head -c 300000 /dev/urandom > '" + tmp.file("data.bin") + "'; head -c 2000 /dev/urandom > '" +
                 tmp.file("logo.png") + "'; head -c 1500 /dev/urandom > '" + tmp.file("chart.gif") + "'");
  // The HTML names its two images differently: logo1 by a Content-ID that the script sets itself,
  // chart.gif by its local path. ImageCount is set to 1 before entry 0 is filled. The slice [-8:]
  // cuts the attachment's path to "data.bin", which has 8 characters.
  std::string script =
      "import ipw.htmlmailer\nm = ipw.htmlmailer.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
      std::to_string(sink.port()) +
      "\nm.From = 'a@qv.test'\nm.SendTo = 'to@qv.test'\nm.Cc = 'Carl <cc@qv.test>'\nm.BCc = 'hidden@qv.test'\n"
      "m.Subject = 'Report'\nm.MessageText = 'first\\n.\\nlast\\n'\n"
      "m.MessageHTML = '<p>Usage</p><img src=\"cid:logo1\"><img src=\"" + tmp.file("chart.gif") + "\">'\n"
      "m.ImageCount = 1\nm.SetImageFile(0, '" + tmp.file("logo.png") + "')\nm.SetImageId(0, 'logo1')\n"
      "m.SetImageType(0, 'image/png')\n"
      "m.AddAttachment('" + tmp.file("data.bin") + "')\nprint m.AttachmentCount, m.GetAttachmentFile(0)[-8:]\n"
      "print m.Send(), m.LastErrorCode\n";
  EXPECT_EQ(ipwtest::RunOk(script), "1 data.bin\n0 0\n");
  std::string facts = readBack(tmp, sink.messagePath(1));
  EXPECT_NE(facts.find("multipart=multipart/mixed"), std::string::npos) << facts;
  EXPECT_NE(facts.find("multipart=multipart/alternative"), std::string::npos) << facts;
  EXPECT_NE(facts.find("multipart=multipart/related"), std::string::npos) << facts;
  // In SMTP a line holding only a dot ends the message, so "last" arrives only if the sender
  // doubled that dot and the server took the extra one away.
  EXPECT_NE(facts.find("text='first\\n.\\nlast\\n'"), std::string::npos) << facts;
  EXPECT_NE(facts.find("part=application/octet-stream md5=" + md5Of(tmp.file("data.bin")) + " name=data.bin"), std::string::npos)
      << facts;
  EXPECT_NE(facts.find("part=image/png md5=" + md5Of(tmp.file("logo.png")) + " name=logo.png cid=logo1"), std::string::npos)
      << facts;
  // ParseHTML gave the GIF a Content-ID and the HTML refers to it.
  size_t gif = facts.find("part=image/gif md5=" + md5Of(tmp.file("chart.gif")) + " name=chart.gif cid=");
  // This must stop the test: with gif at npos the next search would also give npos, and npos + 4
  // wraps around to 3, so the ID would be cut from an unrelated place.
  ASSERT_NE(gif, std::string::npos) << facts;
  // The search starts at the GIF's own line because the logo has a "cid=" too. The value is then
  // cut at the end of that line.
  std::string cid = facts.substr(facts.find("cid=", gif) + 4);
  cid = cid.substr(0, cid.find('\n'));
  // The script wrote a file path into this src, so finding the generated ID there shows that the
  // HTML was rewritten to match the image part.
  EXPECT_NE(facts.find("src=\"cid:" + cid + "\""), std::string::npos) << facts;
  EXPECT_NE(facts.find("cc=cc@qv.test"), std::string::npos);
  // The reader's text must not mention the blind recipient at all, while the envelope below must
  // list it last; otherwise the copy would be either revealed or not delivered.
  EXPECT_EQ(facts.find("hidden"), std::string::npos) << facts;
  EXPECT_EQ(sink.envelope(1), "a@qv.test\nto@qv.test\ncc@qv.test\nhidden@qv.test\n");
}

// Verify and Expand give codes and LastReply; SEND, SOML and SAML are refused by aiosmtpd with
// its code; Command runs one line; the connection of Connect stays for several messages.
TEST_F(IpwSmtp, CommandsAndAKeptConnection) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::SmtpSink sink(tmp, "plain", tmp.path());
  ASSERT_TRUE(sink.ready());
  // Verify and Expand run before Connect. Assigning to Command sends the line at once, so
  // LastReply can be read straight after it. SetCommand is used for the two-line value because it
  // returns the code that the script prints.
  std::string script =
      "import ipw.smtp\nm = ipw.smtp.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " + std::to_string(sink.port()) +
      "\nprint m.Verify('ann@qv.test'), m.LastReply[:3]\n"
      "print m.Expand('staff'), m.LastErrorCode, m.LastReply[:3]\n"
      "print m.Connect(), m.Connected\n"
      "m.Command = 'NOOP'\nprint m.LastReply[:3]\n"
      "print m.SetCommand('NOOP\\r\\nQUIT'), m.Connected\n"
      "m.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nm.MessageText = 'one'\nprint m.Send()\n"
      "m.MessageText = 'two'\nprint m.Send()\n"
      "print m.SendToTerminalOnly(), m.LastReply[:3]\n"
      "print m.Disconnect(), m.Connected\n";
  // Each printed line answers one statement in order. "803 1" is the two-line command: it is
  // refused and the connection is still up, so its QUIT did not take effect. The two single zeros
  // are the Sends over that connection, and "0 0" is Disconnect followed by Connected.
  EXPECT_EQ(ipwtest::RunOk(script), "0 252\n801 801 502\n0 1\n250\n803 1\n0\n0\n801 500\n0 0\n");
  // The closing quote is left out of the searched text because the body was set without a line
  // end, and mail data arrives with one.
  EXPECT_NE(readBack(tmp, sink.messagePath(1)).find("text='one"), std::string::npos);
  EXPECT_NE(readBack(tmp, sink.messagePath(2)).find("text='two"), std::string::npos);
}

// settings replaces or adds to a sender and recipient that would work by themselves, so a refusal
// can only be due to the value under test.
struct InjectionCase {
  const char* name;
  const char* settings;
};

// CR, LF or NUL in a one-line value would inject commands: refused, nothing sent.
TEST_F(IpwSmtp, InjectedLinesSendNothing) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::SmtpSink sink(tmp, "plain", tmp.path());
  ASSERT_TRUE(sink.ready());
  // The cases differ in how they break out. The sender uses a bare LF, the first other-headers
  // case uses an empty line that would end the header block, and the next has a line without a
  // colon. The last has no line break at all: it closes the address itself and adds a parameter
  // behind it.
  const InjectionCase cases[] = {
      {"recipient", "m.SendTo = 'b@qv.test>\\r\\nRCPT TO:<evil@qv.test'\n"},
      {"sender", "m.From = 'a@qv.test>\\nRCPT TO:<evil@qv.test'\n"},
      {"subject", "m.Subject = 'x\\r\\nBcc: evil@qv.test'\n"},
      {"recipient entry", "m.MessageRecipientCount = 1\nm.SetMessageRecipientAddress(0, 'c@qv.test\\r\\nRSET')\n"},
      {"other headers", "m.OtherHeaders = 'X-Tag: 1\\r\\n\\r\\nBody: injected'\n"},
      {"other headers without a name", "m.OtherHeaders = 'X-Tag: 1\\r\\nnot a header'\n"},
      {"parameters behind an address", "m.SendTo = 'b@qv.test> NOTIFY=NEVER'\n"},
  };
  for (const InjectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "import ipw.smtp\nm = ipw.smtp.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                         std::to_string(sink.port()) + "\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\n" + c.settings +
                         "print m.Send(), m.LastErrorCode, m.Connected\n";
    // The third value is Connected, which must be 0 after the refused Send.
    EXPECT_EQ(ipwtest::RunOk(script), "803 803 0\n");
  }
  // The sink is shared by all the cases, so this one check after the loop covers each of them.
  EXPECT_EQ(sink.message(1), "");
  // A value with its lines well formed is sent.
  EXPECT_EQ(ipwtest::RunOk("import ipw.smtp\nm = ipw.smtp.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                           std::to_string(sink.port()) +
                           "\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nm.OtherHeaders = 'X-Tag: 1\\r\\nX-Long: a\\r\\n b'\n"
                           "print m.Send()\n"),
            "0\n");
  // A line that starts with a space continues the header above it, so "a\r\n b" is one folded
  // value and not an injected line. The raw message is searched because a parser might join the
  // two parts.
  EXPECT_NE(sink.message(1).find("X-Long: a\r\n b\r\n"), std::string::npos) << sink.message(1);
}

// Queue writes one file per message (0600, envelope first); ProcessQueue sends and deletes, and
// refuses a folder others may write to.
TEST_F(IpwSmtp, QueueAndProcessQueue) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::SmtpSink sink(tmp, "plain", tmp.path());
  ASSERT_TRUE(sink.ready());
  std::string queue = tmp.file("queue");
  ASSERT_EQ(::mkdir(queue.c_str(), 0700), 0);
  // The script prints the last four characters of the path first and then the whole path, so the
  // output has a fixed beginning followed by the name the test needs.
  std::string script = "import ipw.filemailer\nm = ipw.filemailer.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                       std::to_string(sink.port()) +
                       "\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nm.BCc = 'c@qv.test'\nm.Subject = 'queued'\n"
                       "m.MessageText = 'later'\np = m.Queue('" + queue + "')\nprint p[-4:]\nprint p\n";
  std::string out = ipwtest::RunOk(script);
  ASSERT_EQ(out.substr(0, 5), ".eml\n");
  // Skips the 5 characters of ".eml\n" and drops the final line end: the output is 5 + path + 1
  // characters long, so the path has size - 6.
  std::string path = out.substr(5, out.size() - 6);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 67 is the length of the three envelope lines: 21 for the sender and 23 for each of the two
  // receivers, line ends included. The BCc address is kept here because the file is all that a
  // later run has to go by.
  EXPECT_EQ(ipwtest::ReadFile(path).substr(0, 67), "X-Sender: a@qv.test\r\nX-Receiver: b@qv.test\r\nX-Receiver: c@qv.test\r\n");

  // Only the server and its port are set. Sender and recipients have to come from the queued file.
  std::string process = "import ipw.filemailer\nm = ipw.filemailer.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                        std::to_string(sink.port()) + "\nprint m.ProcessQueue('" + queue + "')\n";
  // chmod is used since, unlike the mode given to mkdir, it is not reduced by the umask. The
  // refusal must leave the file in place and send nothing, so that the same file can go out once
  // the folder is private again.
  ASSERT_EQ(::chmod(queue.c_str(), 0777), 0);
  EXPECT_EQ(ipwtest::RunOk(process), "807\n");
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(sink.message(1), "");
  ASSERT_EQ(::chmod(queue.c_str(), 0700), 0);
  EXPECT_EQ(ipwtest::RunOk(process), "0\n");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_NE(readBack(tmp, sink.messagePath(1)).find("subject=queued"), std::string::npos);
  EXPECT_EQ(sink.envelope(1), "a@qv.test\nb@qv.test\nc@qv.test\n");
  // The raw message is searched, so this covers the X-Receiver lines too: they serve for the
  // envelope and must be taken off before sending.
  EXPECT_EQ(sink.message(1).find("c@qv.test"), std::string::npos);
}

// The first entry of replies is sent as the greeting without waiting. Each later one follows a
// read from the client, and after the last the server closes the connection.
struct BadServerCase {
  const char* name;
  const char* replies;  //!< what the fake server writes after each line it reads (Python literal)
  int code;
};

// Servers that answer badly: cut multi-line replies, lines past 64 KiB, no reply code.
TEST_F(IpwSmtp, BadRepliesAreCodes) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // In the third case the line is 70000 bytes and more, above the limit of 65536, and a good "220
  // ok" follows it, so the code must come from the length alone. In the last, "250-" announces a
  // further line that never comes.
  const BadServerCase cases[] = {
      {"greeting cut in its middle", "[b'220-hello\\r\\n220-more\\r\\n']", 802},
      {"not a reply", "[b'hello there\\r\\n']", 802},
      {"a line over 64 KiB", "[b'220-' + b'x' * 70000 + b'\\r\\n220 ok\\r\\n']", 305},
      {"EHLO answered and then nothing", "[b'220 ok\\r\\n', b'250-qv\\r\\n']", 802},
  };
  for (const BadServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = ipwtest::FreePort();
    // The server handles one connection and ends. It writes its "up" file only after listen, so
    // once that text can be read a client can connect.
    std::string code = std::string("import socket, sys\nreplies = ") + c.replies +
                       "\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen(1)\nopen(sys.argv[2], 'w').write('up')\nc, _ = s.accept()\n"
                       "c.sendall(replies[0])\nfor r in replies[1:]:\n    c.recv(1000)\n    c.sendall(r)\n"
                       "c.close()\n";
    mailtest::WriteText(tmp.file("bad.py"), code);
    // The port is part of the name, so the file of an earlier case on another port does not end
    // the wait too soon.
    std::string up = tmp.file("up-" + std::to_string(port));
    ipwtest::Peer server({"/usr/bin/python3", tmp.file("bad.py"), std::to_string(port), up});
    // Waits at most 200 times 25 ms, about 5 seconds. If the server never comes up the loop simply
    // ends, and the comparison of codes below reports it.
    for (int i = 0; i < 200 && ipwtest::ReadFile(up).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string script = "import ipw.smtp\nm = ipw.smtp.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                         std::to_string(port) +
                         "\nm.Timeout = 10\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nprint m.Send(), m.Connected\n";
    EXPECT_EQ(ipwtest::RunOk(script), std::to_string(c.code) + " 0\n");
  }
}

}  // namespace

namespace {

// Its address is handed over as the owner of the callback, so it must live longer than the handle
// that reports to it.
struct Trail {
  std::vector<std::string> lines;
};
// Keeps only the trail events, whose text is the second parameter. The string is built from
// pointer and length, so it does not rely on a closing NUL. Other events are ignored and also
// answered with 0.
int collectTrail(void* owner, int event, int count, void** values, int* lengths) {
  if (event == SMTPS_Ids::kEventPITrail && count >= 2)
    static_cast<Trail*>(owner)->lines.emplace_back(static_cast<const char*>(values[1]), static_cast<size_t>(lengths[1]));
  return 0;
}

// The trail shows every command, but never the password, in clear or in Base64, whatever the
// mechanism.
TEST_F(IpwSmtp, TrailsMaskPasswords) {
  QV_REQUIRE_SERVER();
  if (!havePeers()) GTEST_SKIP() << "python3-aiosmtpd or openssl is missing";
  qvtest::TempDir tmp;
  ASSERT_TRUE(mailtest::MakeCertificates(tmp.path()));
  mailtest::SmtpSink sink(tmp, "starttls", tmp.path());
  ASSERT_TRUE(sink.ready());
  // The numbers are those of AuthMechanism: in the cases of SendOverTlsWithAuth 1 stands for
  // CRAM-MD5, 2 for PLAIN and 3 for LOGIN. Each gets a new handle and an empty trail.
  for (int mechanism : {1, 2, 3}) {
    SCOPED_TRACE(mechanism);
    Trail trail;
    netkit::Handle h = SMTPS_Create(collectTrail, &trail);
    // Passes the text as an address in an integer. For the literals below the std::string is a
    // temporary that ends with the statement, so the pointer is good only during the call.
    auto text = [&](int id, const std::string& v) { return SMTPS_Set(h, id, 0, reinterpret_cast<intptr_t>(v.c_str()), 0); };
    std::string ca = "SSLCAFile=" + tmp.file("ca.pem");
    // The array takes non-const pointers, which is why the setting is kept in a named string whose
    // data() can be passed.
    void* config[2] = {ca.data(), nullptr};
    int lengths[2] = {0, 0};
    SMTPS_Do(h, SMTPS_Ids::kConfig, 1, config, lengths);
    text(SMTPS_Ids::kMailServer, "127.0.0.1");
    SMTPS_Set(h, SMTPS_Ids::kMailPort, 0, sink.port(), 0);
    SMTPS_Set(h, SMTPS_Ids::kSSLStartMode, 0, 2, 0);
    SMTPS_Set(h, SMTPS_Ids::kAuthMechanism, 0, mechanism, 0);
    text(SMTPS_Ids::kUser, "mailer");
    text(SMTPS_Ids::kPassword, "s3cret");
    text(SMTPS_Ids::kFrom, "a@qv.test");
    text(SMTPS_Ids::kSendTo, "b@qv.test");
    text(SMTPS_Ids::kMessageText, "x");
    void* none[1] = {nullptr};
    int zero[1] = {0};
    EXPECT_EQ(SMTPS_Do(h, SMTPS_Ids::kSend, 0, none, zero), 0);
    // The handle goes before the lines are joined, so no event can add to the trail while it is
    // read or after it is gone.
    SMTPS_Destroy(h);
    std::string all;
    for (const std::string& l : trail.lines) all += l + "\n";
    // These two checks show that the trail was recorded and reaches past the login. Without them
    // an empty trail would pass the search for secrets.
    EXPECT_NE(all.find("AUTH "), std::string::npos) << all;
    EXPECT_NE(all.find("RCPT TO:<b@qv.test>"), std::string::npos) << all;
    for (const char* secret : {"s3cret", "czNjcmV0", "AG7jdToogdMcW0LcZZR="}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

}  // namespace

namespace {

// A server that offers DSN (or not) and logs every line it gets: the recipients' options go
// behind their RCPT only when it is offered.
const char* kDsnServer = R"PY(
import socket, sys
port, log, dsn = int(sys.argv[1]), sys.argv[2], sys.argv[3] == '1'
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(1)
open(sys.argv[4], 'w').write('up')
c, _ = s.accept()
f = c.makefile('rb')
out = open(log, 'w')
c.sendall(b'220 dsn test\r\n')
data = False
for raw in f:
    line = raw.decode().rstrip('\r\n')
    if data:
        if line == '.':
            data = False
            c.sendall(b'250 queued\r\n')
        continue
    out.write(line + '\n'); out.flush()
    verb = line.split(' ')[0].upper()
    if verb == 'EHLO':
        c.sendall(b'250-dsn test\r\n250 DSN\r\n' if dsn else b'250 dsn test\r\n')
    elif verb == 'DATA':
        data = True
        c.sendall(b'354 go\r\n')
    elif verb == 'QUIT':
        c.sendall(b'221 bye\r\n')
        break
    else:
        c.sendall(b'250 ok\r\n')
)PY";

// rcpt is the complete line the server should log for the second recipient, with or without the
// options.
struct DsnCase {
  const char* name;
  bool offered;
  const char* rcpt;
};

TEST_F(IpwSmtp, RecipientOptionsGoWithDsn) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  mailtest::WriteText(tmp.file("dsn.py"), kDsnServer);
  const DsnCase cases[] = {{"offered", true, "RCPT TO:<c@qv.test> NOTIFY=SUCCESS,FAILURE\n"},
                           {"not offered", false, "RCPT TO:<c@qv.test>\n"}};
  for (const DsnCase& c : cases) {
    SCOPED_TRACE(c.name);
    int port = ipwtest::FreePort();
    // The flag is part of both names, dsn-1 and dsn-0, so the second case does not read the log or
    // the ready file of the first.
    std::string log = tmp.file(std::string("dsn-") + (c.offered ? "1" : "0")), up = log + ".up";
    // The order of the arguments is fixed by the script's sys.argv: port, log, DSN flag, ready
    // file.
    ipwtest::Peer server({"/usr/bin/python3", tmp.file("dsn.py"), std::to_string(port), log, c.offered ? "1" : "0", up});
    for (int i = 0; i < 200 && ipwtest::ReadFile(up).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(ipwtest::RunOk("import ipw.smtp\nm = ipw.smtp.create()\nm.MailServer = '127.0.0.1'\nm.MailPort = " +
                             std::to_string(port) +
                             "\nm.From = 'a@qv.test'\nm.SendTo = 'b@qv.test'\nm.MessageRecipientCount = 1\n"
                             "m.SetMessageRecipientAddress(0, 'c@qv.test')\nm.SetMessageRecipientType(0, 2)\n"
                             "m.SetMessageRecipientOptions(0, 'NOTIFY=SUCCESS,FAILURE')\nm.MessageText = 'x'\nprint m.Send()\n"),
              "0\n");
    std::string seen;
    // The log is written by another process and may lag behind the script, so it is read again
    // until QUIT, the last command, appears. After 100 rounds of 20 ms, about 2 seconds, the check
    // uses what is there.
    for (int i = 0; i < 100 && seen.find("QUIT") == std::string::npos; ++i) {
      seen = ipwtest::ReadFile(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lines are searched as one block, so their order counts and nothing may stand between
    // them. The server does not log the message body, so only commands appear here.
    EXPECT_NE(seen.find("MAIL FROM:<a@qv.test>\nRCPT TO:<b@qv.test>\n" + std::string(c.rcpt) + "DATA\n"), std::string::npos) << seen;
  }
}

}  // namespace
