// tests/netkit/nk_mail_test.cpp — the mail codec beside Python's email package: encoded words,
// RFC 2231 parameters, quoted-printable, Base64, addresses, dates, multipart trees, and what
// broken input gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netkit/nk_mail.h"
#include "tests/support/qv_test.h"

namespace {

namespace mail = netkit::mail;

// Holds the codec against the system's Python in both directions: a script reads what we encode,
// and our decoders read what Python writes. python() stores the script in the test's folder and
// runs it through mailShell, while mailWrite and mailRead carry the data through files. Tests that
// compare with Python skip when it is missing; the last three, on broken input, file names and
// header lines, need only the codec. mailShell answers an empty string when the command cannot be
// started, which then fails the comparison.
std::string mailShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}
void mailWrite(const std::string& path, const std::string& data) {
  // The stream closes when the function returns, so the file is complete before a command reads
  // it.
  std::ofstream out(path, std::ios::binary);
  out << data;
}
// A file that cannot be opened gives an empty string, which is why callers assert that the result
// is not empty.
std::string mailRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool havePython() { return mailShell("/usr/bin/python3 -c 'import email; print(1)' 2>/dev/null") == "1\n"; }

//! Runs Python with the argument files; answers its standard output.
std::string python(const qvtest::TempDir& tmp, const std::string& code, const std::vector<std::string>& args = {}) {
  // Each call overwrites t.py, so a folder serves one script at a time.
  mailWrite(tmp.file("t.py"), code);
  std::string cmd = "/usr/bin/python3 '" + tmp.file("t.py") + "'";
  // Arguments are wrapped in single quotes, so spaces are fine but a path must not contain a
  // single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  // Standard error is merged in, so a Python traceback appears in the text that a failed check
  // prints.
  return mailShell(cmd + " 2>&1");
}

// The texts cover plain ASCII, multi-byte characters, a text too long for one encoded word, spaces
// that must be kept, and text that merely looks like an encoded word.
const char* const kTexts[] = {"plain ascii", "Grüße aus Köln", "日本語の件名はとても長くなることがありますので折り返しが必要です",
                              "emoji 😀 and € signs", "  spaces  kept  ", "=?not-a-word?="};

TEST(NkMail, EncodedWordsBothWays) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // Ours, read by Python.
  std::string ours;
  // Each result has to stay on one line, because the script decodes line by line and the loop
  // below pairs the lines with kTexts by position.
  for (const char* t : kTexts) ours += mail::encodeWords(t) + "\n";
  mailWrite(tmp.file("ours"), ours);
  std::string read = python(tmp,
                            "import sys, email.header\n"
                            "for line in open(sys.argv[1], encoding='ascii', errors='replace').read().splitlines():\n"
                            "    print(str(email.header.make_header(email.header.decode_header(line))))\n",
                            {tmp.file("ours")});
  std::string want;
  for (const char* t : kTexts) want += std::string(t) + "\n";
  // Python drops the white space around words it decodes; compare texts that have none.
  std::istringstream lines(read);
  std::string line;
  size_t k = 0;
  while (std::getline(lines, line) && k < std::size(kTexts)) {
    std::string t = kTexts[k++];
    if (t.front() != ' ') { EXPECT_EQ(line, t); }
  }
  // The loop stops early if Python printed too few lines; this check catches that and shows the
  // output.
  EXPECT_EQ(k, std::size(kTexts)) << read;
  for (const char* t : kTexts) {
    std::string e = mail::encodeWords(t);
    std::istringstream words(e);
    // RFC 2047 limits an encoded word to 75 characters, so a long text has to be split into
    // several words separated by white space.
    for (std::string word; words >> word;) EXPECT_LE(word.size(), 75u) << e;
    // Our own reader must restore the text exactly, including the leading and double spaces that
    // the Python comparison leaves out.
    EXPECT_EQ(mail::decodeWords(e), t);
  }
  // Python's, read by us: B and Q words, UTF-8 and ISO-8859-1.
  std::string theirs = python(tmp,
                              "import email.header\n"
                              "for t in ['Grüße aus Köln', 'Ünïcödé with a very long tail that Python must fold into more words', 'x']:\n"
                              "    print(email.header.Header(t, 'utf-8').encode(maxlinelen=1000))\n"
                              "    print(email.header.Header(t if t != 'Ünïcödé with a very long tail that Python must fold into more words' else 'Äpfel', 'iso-8859-1').encode())\n");
  std::istringstream in(theirs);
  // Two lines per text, UTF-8 first and ISO-8859-1 second, in the order the script prints them.
  std::vector<std::string> want2 = {"Grüße aus Köln", "Grüße aus Köln", "Ünïcödé with a very long tail that Python must fold into more words",
                                    "Äpfel", "x", "x"};
  for (const std::string& w : want2) {
    ASSERT_TRUE(std::getline(in, line)) << theirs;
    EXPECT_EQ(mail::decodeWords(line), w) << line;
  }
}

TEST(NkMail, ParametersWithContinuationsAndCharsets) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // The script prints the line breaks inside a header as a backslash and an n, so each header
  // takes up exactly one output line.
  std::string out = python(tmp,
                           "from email.message import EmailMessage\n"
                           "for name in ['Grüße €.txt', 'a' * 150 + 'ü.bin', 'plain name.txt', 'quote\"d.txt']:\n"
                           "    m = EmailMessage()\n"
                           "    m.add_header('Content-Disposition', 'attachment', filename=name)\n"
                           "    print(m.as_string().split('\\n\\n')[0].replace('\\n', '\\\\n'))\n");
  std::vector<std::string> names = {"Grüße €.txt", std::string(150, 'a') + "ü.bin", "plain name.txt", "quote\"d.txt"};
  std::istringstream in(out);
  std::string line;
  for (const std::string& name : names) {
    ASSERT_TRUE(std::getline(in, line)) << out;
    std::string header;
    // Turns backslash-n back into CR LF to restore the folded header. A backslash before another
    // character, such as an escaped quote, is copied as it is.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        header += "\r\n";
        ++i;
      } else {
        header += line[i];
      }
    }
    std::vector<mail::Header> headers;
    size_t body = 0;
    // The first CR LF ends the last header line and the second forms the empty line that closes
    // the header block.
    ASSERT_TRUE(mail::parseHeaders(header + "\r\n\r\n", headers, &body));
    // The lower-case name must find Python's "Content-Disposition", so the lookup has to ignore
    // case.
    const mail::Header* cd = mail::findHeader(headers, "content-disposition");
    ASSERT_NE(cd, nullptr) << header;
    std::vector<mail::Parameter> params;
    // The return value is the part before the first semicolon; the parameters go into params with
    // continuations joined and charsets decoded, so the 150-character name comes back whole.
    EXPECT_EQ(mail::parseParameters(cd->value, params), "attachment");
    EXPECT_EQ(mail::parameterOf(params, "filename"), name) << header;
  }
  // Ours, read by Python.
  std::string ours = "Content-Disposition: attachment" + mail::formatParameter("filename", "Grüße €.txt") + "\r\n\r\n";
  mailWrite(tmp.file("h.eml"), ours);
  EXPECT_EQ(python(tmp, "import sys, email\nfrom email import policy\n"
                        "print(email.message_from_binary_file(open(sys.argv[1],'rb'), policy=policy.default).get_filename())\n",
                   {tmp.file("h.eml")}),
            "Grüße €.txt\n");
}

TEST(NkMail, QuotedPrintableAndBase64BesidePython) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  std::string data;
  // 7919 is odd, so each run of 256 steps yields every byte value once in a scattered order; i = 1
  // gives 239, for example.
  for (int i = 0; i < 4000; ++i) data += static_cast<char>((i * 7919) % 256);
  // These lines are the delicate ones for quoted-printable: a space before a line end, a lone dot,
  // a line starting with "From ", and 200 characters that need soft breaks.
  data += "\r\nline with trailing space \r\n.\r\nFrom here\r\n" + std::string(200, 'x') + "\r\n";
  mailWrite(tmp.file("data"), data);
  mailWrite(tmp.file("qp"), mail::encodeQuotedPrintable(data));
  mailWrite(tmp.file("b64"), mail::encodeBase64Lines(data));
  // Prints one truth value each for the two round trips and the two limits of 76 characters per
  // line, then writes Python's own quoted-printable for the opposite direction.
  EXPECT_EQ(python(tmp,
                   "import sys, quopri, base64\nd = open(sys.argv[1],'rb').read()\n"
                   "qp = open(sys.argv[2],'rb').read()\nb = open(sys.argv[3],'rb').read()\n"
                   "print(quopri.decodestring(qp) == d, base64.b64decode(b) == d,\n"
                   "      max(len(l) for l in qp.split(b'\\r\\n')) <= 76, max(len(l) for l in b.split(b'\\r\\n')) <= 76)\n"
                   "open(sys.argv[4],'wb').write(quopri.encodestring(d))\n",
                   {tmp.file("data"), tmp.file("qp"), tmp.file("b64"), tmp.file("pyqp")}),
            "True True True True\n");
  std::string theirs = mailRead(tmp.file("pyqp"));
  ASSERT_FALSE(theirs.empty());
  std::string back = mail::decodeQuotedPrintable(theirs);
  // Python writes bare LF line ends: compare with the data's CR LF as that.
  std::string want = data;
  // The search restarts at the front after each replacement, so even \r\r\n shrinks to one \n.
  // Both sides go through the same reduction, which keeps the comparison fair.
  for (size_t at; (at = want.find("\r\n")) != std::string::npos;) want.replace(at, 2, "\n");
  std::string got = back;
  for (size_t at; (at = got.find("\r\n")) != std::string::npos;) got.replace(at, 2, "\n");
  EXPECT_EQ(got.size(), want.size());
  // Compared as a truth value, so a failure does not print kilobytes of binary data; the sizes are
  // reported just above.
  EXPECT_TRUE(got == want);
  std::string decoded;
  EXPECT_TRUE(mail::decodeBase64(mail::encodeBase64Lines(data), decoded));
  EXPECT_TRUE(decoded == data);
  // The strict decoder refuses a character outside the Base64 alphabet instead of skipping it.
  EXPECT_FALSE(mail::decodeBase64("ab$d", decoded));
}

struct AddressCase {
  const char* text;
  const char* want;  //!< "name|address;" per address
};

TEST(NkMail, AddressListsAsPythonReadsThem) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // The quoted comma must not split an address, the encoded word must come out decoded, and a
  // trailing comment is dropped rather than taken as the name.
  const AddressCase cases[] = {
      {"ann@x.test", "|ann@x.test;"},
      {"Ann Lee <ann@x.test>, bob@y.test", "Ann Lee|ann@x.test;|bob@y.test;"},
      {"\"Lee, Ann\" <ann@x.test>", "Lee, Ann|ann@x.test;"},
      {"=?UTF-8?B?R3LDvMOfZQ==?= <g@x.test>", "Grüße|g@x.test;"},
      {"bob@y.test (Bob)", "|bob@y.test;"},
  };
  std::string lines;
  for (const auto& c : cases) lines += std::string(c.text) + "\n";
  mailWrite(tmp.file("a"), lines);
  std::string py = python(tmp,
                          "import sys\nfrom email.utils import getaddresses\nfrom email.header import decode_header, make_header\n"
                          "for l in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
                          "    print(''.join('%s|%s;' % (str(make_header(decode_header(n))), a) for n, a in getaddresses([l])))\n",
                          {tmp.file("a")});
  std::istringstream in(py);
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(in, line)) << py;
    std::string ours;
    for (const auto& a : mail::parseAddresses(c.text)) ours += a.name + "|" + a.address + ";";
    EXPECT_EQ(ours, c.want) << c.text;
    if (std::string(c.text).find('(') == std::string::npos) { EXPECT_EQ(line, c.want) << c.text; }
  }
  // What we format, Python reads back.
  std::string formatted = mail::formatAddress({"Lee, Ann", "ann@x.test"}) + ", " + mail::formatAddress({"Grüße", "g@x.test"});
  mailWrite(tmp.file("f"), formatted);
  EXPECT_EQ(python(tmp,
                   "import sys\nfrom email.utils import getaddresses\nfrom email.header import decode_header, make_header\n"
                   "print(';'.join('%s|%s' % (str(make_header(decode_header(n))), a) for n, a in "
                   "getaddresses([open(sys.argv[1], encoding='utf-8').read()])))\n",
                   {tmp.file("f")}),
            "Lee, Ann|ann@x.test;Grüße|g@x.test\n");
}

TEST(NkMail, DatesAndMessageIds) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  long long when = 1797370233;  // a time in 2026
  std::string ours = mail::formatDate(when);
  mailWrite(tmp.file("d"), ours);
  std::string py = python(tmp,
                          "import sys\nfrom email.utils import parsedate_to_datetime, formatdate\n"
                          "print(int(parsedate_to_datetime(open(sys.argv[1]).read()).timestamp()))\n"
                          "print(formatdate(1797370233))\nprint(formatdate(1797370233, localtime=True))\n",
                          {tmp.file("d")});
  std::istringstream in(py);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << py;
  EXPECT_EQ(line, std::to_string(when)) << ours;
  // Python wrote the same instant once in UTC and once with the local offset; both must parse to
  // the same number of seconds.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(std::getline(in, line)) << py;
    long long parsed = 0;
    EXPECT_TRUE(mail::parseDate(line, &parsed)) << line;
    EXPECT_EQ(parsed, when) << line;
  }
  long long parsed = 0;
  // The weekday and seconds are left out and the zone is a name. Only acceptance is checked here,
  // not the resulting time.
  EXPECT_TRUE(mail::parseDate("15 Dec 2026 21:30 EST", &parsed));
  EXPECT_FALSE(mail::parseDate("yesterday", &parsed));
  // Two calls with the same host must differ, so the part before the @ cannot depend on the host
  // alone.
  std::string a = mail::makeMessageId("qv.test"), b = mail::makeMessageId("qv.test");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.front(), '<');
  // "@qv.test>" is 9 characters long, so this compares exactly the end of the id.
  EXPECT_EQ(a.substr(a.size() - 9), "@qv.test>");
}

// A Python-made multipart (text, QP, Base64, nested alternative): every leaf decodes as Python
// decodes it.
TEST(NkMail, MultipartTreePartForPart) {
  if (!havePython()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // The message is a mixed multipart holding an alternative of plain and HTML text, then 76800
  // bytes of binary data and a text attachment, which makes four leaves. The script stores it with
  // CR LF line ends and prints type and MD5 of each leaf in walking order.
  std::string py = python(tmp,
                          "import sys, hashlib, os\nfrom email.message import EmailMessage\nfrom email import policy\n"
                          "m = EmailMessage()\nm['Subject'] = 'Grüße'\nm['From'] = 'a@x.test'\n"
                          "m.set_content('plain text\\n')\n"
                          "m.add_alternative('<p>Grüße €</p>\\n', subtype='html', cte='quoted-printable')\n"
                          "data = bytes(range(256)) * 300\n"
                          "m.add_attachment(data, maintype='application', subtype='octet-stream', filename='b.bin')\n"
                          "m.add_attachment('ünïcode attachment\\n' * 50, subtype='plain', cte='quoted-printable', filename='q.txt')\n"
                          "open(sys.argv[1], 'wb').write(m.as_bytes(policy=policy.SMTP))\n"
                          "import email\nm = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                          "for p in m.walk():\n"
                          "    if not p.is_multipart():\n"
                          "        d = p.get_payload(decode=True)\n"
                          "        if p.get_content_maintype() == 'text': d = d.replace(b'\\r\\n', b'\\n')\n"
                          "        print(p.get_content_type(), hashlib.md5(d).hexdigest())\n",
                          {tmp.file("m.eml")});
  std::string message = mailRead(tmp.file("m.eml"));
  ASSERT_FALSE(message.empty()) << py;
  std::vector<mail::Entity> all;
  std::string reason;
  ASSERT_TRUE(mail::parseEntities(message, all, &reason)) << reason;
  std::string ours;
  // leafEntities answers indexes into all, and their order must match Python's walk because the
  // lines are compared by position.
  for (int k : mail::leafEntities(all)) {
    std::string body = mail::decodeBody(message, all[static_cast<size_t>(k)]);
    // Python's reader hands text back with LF line ends: compare text in that form.
    if (all[static_cast<size_t>(k)].contentType.compare(0, 5, "text/") == 0)
      for (size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
    mailWrite(tmp.file("part"), body);
    // The first 32 characters of md5sum's output are the digest; the file name mark after them is
    // cut off.
    ours += all[static_cast<size_t>(k)].contentType + " " + mailShell("md5sum < '" + tmp.file("part") + "'").substr(0, 32) + "\n";
  }
  EXPECT_EQ(ours, py);
  // Entity 0 is the message itself, so its headers are the top-level ones.
  const mail::Header* subject = mail::findHeader(all[0].headers, "Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(mail::decodeWords(subject->value), "Grüße");
  // Leaves 0 and 1 are the plain and HTML texts, which makes the binary attachment leaf 2.
  EXPECT_EQ(mail::entityFileName(all[static_cast<size_t>(mail::leafEntities(all)[2])]), "b.bin");
}

// Where parses is false, parseEntities must refuse the message and give a reason; where it is
// true, the damage is tolerated and the leaves must still be decodable without a crash.
struct BrokenCase {
  const char* name;
  std::string message;
  bool parses;
};

TEST(NkMail, BrokenInputIsAnAnswerNotACrash) {
  std::string deep;
  // Each round opens a multipart inside the part begun by the round before, giving 100 nested
  // levels. The 5000 parts built below sit side by side, so depth and number are tested
  // separately.
  for (int i = 0; i < 100; ++i) deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  std::string many = "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n";
  for (int i = 0; i < 5000; ++i) many += "--x\r\n\r\nbody\r\n";
  const BrokenCase cases[] = {
      {"a header line past 64 KiB", "Subject: " + std::string(70000, 'x') + "\r\n\r\nbody", false},
      {"parts nested past the limit", deep, false},
      {"more parts than the limit", many, false},
      {"no closing boundary", "Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n\r\ncut short", true},
      {"multipart without a boundary", "Content-Type: multipart/mixed\r\n\r\nbody", true},
      {"no empty line", "Subject: x\r\nnot a header line", true},
      {"nothing at all", "", true},
      {"Base64 with junk", "Content-Transfer-Encoding: base64\r\n\r\n!!!!", true},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mail::Entity> all;
    std::string reason;
    EXPECT_EQ(mail::parseEntities(c.message, all, &reason), c.parses) << reason;
    if (c.parses) {
      // The decoded bytes are ignored, since returning at all is the test; this includes the
      // Base64 body made only of junk.
      for (int k : mail::leafEntities(all)) (void)mail::decodeBody(c.message, all[static_cast<size_t>(k)]);
    } else {
      EXPECT_FALSE(reason.empty());
    }
  }
}

struct SafeNameCase {
  const char* given;
  const char* safe;
};

TEST(NkMail, FileNamesFromMessagesCannotSteerWrites) {
  // Only the last piece of a path survives, with backslashes counting as separators too, and
  // leading dots and control characters are dropped. ".." leaves nothing, so a caller must expect
  // an empty name. The "nul" literal is split because \x01 would otherwise take the following "b"
  // as another hex digit.
  const SafeNameCase cases[] = {{"../../x", "x"}, {"/etc/passwd", "passwd"}, {"..", ""}, {"a\\..\\b.txt", "b.txt"},
                                {".hidden", "hidden"}, {"ok name.pdf", "ok name.pdf"}, {"nul\x01" "byte", "nulbyte"}};
  for (const auto& c : cases) EXPECT_EQ(mail::safeFileName(c.given), c.safe) << c.given;
}

TEST(NkMail, HeaderLinesAndFolding) {
  std::string detail;
  // " continued" has no colon but is accepted, because its leading space makes it part of X-B.
  EXPECT_TRUE(mail::checkHeaderLines("X-A: 1\r\nX-B: 2\r\n continued\r\n", detail));
  // An empty line would end the header block and turn what follows into body text, so it is
  // refused.
  EXPECT_FALSE(mail::checkHeaderLines("X-A: 1\r\n\r\nbody", detail));
  EXPECT_FALSE(mail::checkHeaderLines("no colon here", detail));
  // The explicit length 7 keeps the zero byte in the string; without it the text would be a valid
  // header.
  EXPECT_FALSE(mail::checkHeaderLines(std::string("X-A: 1\0", 7), detail));
  EXPECT_FALSE(mail::checkHeaderLines("X-A: 1\rRCPT TO:<x>", detail));
  // Unfolded, this line would have 120 characters, so a break is needed, and the space after the
  // comma is the place for it.
  std::string long_ = mail::foldHeader("To", std::string(50, 'a') + "@x.test, " + std::string(50, 'b') + "@x.test");
  EXPECT_NE(long_.find("\r\n "), std::string::npos) << long_;
  std::vector<mail::Header> headers;
  size_t body = 0;
  ASSERT_TRUE(mail::parseHeaders(long_ + "\r\n", headers, &body));
  // Unfolding must leave exactly one space after the comma, so the value equals the one that was
  // folded.
  EXPECT_EQ(headers[0].value, std::string(50, 'a') + "@x.test, " + std::string(50, 'b') + "@x.test");
  // A line that starts with a dot gets one more, so "..two" becomes "...two". The unfinished last
  // line is given its CR LF before the closing dot line.
  EXPECT_EQ(mail::dotStuff(".one\r\n..two\r\nthree"), "..one\r\n...two\r\nthree\r\n.\r\n");
}

}  // namespace
