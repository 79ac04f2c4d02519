// tests/src/ipw/ipw_mime_test.cpp — "ipw.mime" beside Python's email package: a Python multipart
// decodes part for part, ours parses in Python, file names from a message never steer a write,
// and broken structures give a code.
#include <dirent.h>

#include "src/ipw/ipw_mime.h"
#include "tests/src/ipw/ipw_mail_support.h"

namespace {

// Feeds the mime component through scripts and checks the results against Python's email package,
// in both directions. One test lets Python build a message that a script decodes; another encodes
// in a script and lets Python parse the file. The third writes damaged messages and pins the code
// and part count printed for each. Binary content is compared by MD5 digest, and messages travel
// between the two sides as files in a temporary folder. The tests share one started program.
class IpwMime : public ::testing::Test {
 protected:
  // Runs once for the suite. Both resets come before the start, and the two wrapper registrars are
  // appended after the script host's own modules, so the start sees one complete list.
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_MIME_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  // The program is stopped first and the life cycle reset afterwards, which lets a later suite in
  // the same process register its own modules.
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

// Reading by redirection keeps the path out of md5sum's output, so the first 32 characters are the
// hex digest. The path goes into single quotes and must not contain one itself.
std::string mimeMd5(const std::string& path) { return ipwtest::Shell("md5sum < '" + path + "'").substr(0, 32); }

TEST_F(IpwMime, PythonMultipartDecodesPartForPart) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  // Python prints one line per part: type, file name, digest. In memory its text parts end lines
  // with LF, but the SMTP policy writes CRLF to the file, so the script converts text to CRLF
  // before hashing. The octet-stream part is hashed as it is.
  std::string facts = mailtest::Python(tmp,
                                       "import sys, hashlib\nfrom email.message import EmailMessage\nfrom email import policy\n"
                                       "m = EmailMessage()\nm['Subject'] = 'Grüße'\nm.set_content('plain seven bit\\n')\n"
                                       "m.add_attachment('Grüße aus Köln\\n' * 20, subtype='plain', cte='quoted-printable', filename='köln.txt')\n"
                                       "data = bytes(range(256)) * 64\n"
                                       "m.add_attachment(data, maintype='application', subtype='octet-stream', filename='../../x')\n"
                                       "open(sys.argv[1], 'wb').write(m.as_bytes(policy=policy.SMTP))\n"
                                       "for p in m.iter_parts():\n"
                                       "    d = p.get_payload(decode=True)\n"
                                       "    if p.get_content_maintype() == 'text': d = d.replace(b'\\n', b'\\r\\n')\n"
                                       "    print(p.get_content_type(), p.get_filename() or '', hashlib.md5(d).hexdigest())\n",
                                       tmp.file("in.eml"));
  // DecodeFromFile stands first in the print because PartCount and ContentType describe the
  // decoded message. Each part is then written to a path the test chose (part0, part1, part2), not
  // to the name the message carries.
  std::string script = "import ipw.mime\nm = ipw.mime.create()\nm.Config('MessageFile=" + tmp.file("in.eml") +
                       "')\nprint m.DecodeFromFile(), m.PartCount, m.ContentType\n"
                       "for k in range(0, m.PartCount):\n"
                       "    print m.GetPartContentType(k), m.GetPartFilename(k), m.SetPartDecodedFile(k, '" + tmp.file("part") +
                       "' + str(k))\n";
  std::string ours = ipwtest::RunOk(script);
  std::istringstream want(facts);
  // Code 0, three parts (the body and two attachments), then the type of the whole message.
  std::string expected = "0 3 multipart/mixed\n";
  std::vector<std::string> md5s;
  // The text after the last space is the digest; the rest is what the script should print,
  // followed by the code 0 of SetPartDecodedFile. A part without a file name gives "text/plain
  // <md5>" with two spaces, hence "text/plain  0", which matches a script printing an empty name.
  for (std::string line; std::getline(want, line);) {
    size_t last = line.rfind(' ');
    expected += line.substr(0, last) + " 0\n";
    md5s.push_back(line.substr(last + 1));
  }
  EXPECT_EQ(ours, expected) << facts;
  // Must stop the test on a wrong count, since the loop below indexes md5s up to 2.
  ASSERT_EQ(md5s.size(), 3u) << facts;
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(mimeMd5(tmp.file("part" + std::to_string(k))), md5s[k]) << k;
  // filename="../../x" wrote nothing: no file named x anywhere near.
  EXPECT_NE(::access(tmp.file("x").c_str(), F_OK), 0);
  // The same relative name is tried from the temporary folder, one and two levels up, and then
  // from the working directory of the test process.
  EXPECT_NE(::access((tmp.path() + "/../x").c_str(), F_OK), 0);
  EXPECT_NE(::access((tmp.path() + "/../../x").c_str(), F_OK), 0);
  EXPECT_NE(::access("../../x", F_OK), 0);
  // A message given as a string (with its byte length) decodes the same way.
  std::string text =
      "Content-Type: multipart/mixed; boundary=\\\"b\\\"\\r\\n\\r\\n--b\\r\\nContent-Type: text/plain\\r\\n\\r\\none\\r\\n"
      "--b\\r\\nContent-Disposition: attachment; filename=\\\"../../x\\\"\\r\\nContent-Transfer-Encoding: base64\\r\\n\\r\\n"
      "dHdv\\r\\n--b--\\r\\n";
  // The text still holds script escapes, so its size is larger than what the script passes. A
  // backslash and the character after it count as one byte: \r\n is four characters here but two
  // bytes. The comma expression skips the escaped character; longer escapes such as \x41 would be
  // miscounted.
  size_t bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) bytes += text[i] == '\\' ? (i += 1, 1) : 1;
  // The line break before a boundary belongs to the boundary, so the first part is "one" with
  // length 3. The base64 text dHdv decodes to "two". The file name comes back unchanged as data.
  EXPECT_EQ(ipwtest::RunOk("import ipw.mime\nm = ipw.mime.create()\ndata = '" + text + "'\nprint m.SetMessage(data, " +
                           std::to_string(bytes) + "), m.DecodeFromString(), m.PartCount, m.GetPartFilename(1), "
                           "m.GetPartDecodedString(0), m.GetPartDecodedString(1)\n"),
            "0 0 2 ../../x [0, \"one\", 3] [0, \"two\", 3]\n");
  EXPECT_NE(::access("../../x", F_OK), 0);
}

TEST_F(IpwMime, OursParsesInPython) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  qvtest::TempDir tmp;
  ipwtest::Shell("head -c 100000 /dev/urandom > '" + tmp.file("blob") + "'");
  // The lengths are UTF-8 byte counts: "plain text" and its newline make 11, and t makes 11 + 2 +
  // 8 = 21 because ü and ß take two bytes each. Part 0 sets no encoding and is expected as 7bit;
  // values 1 and 2 are expected as quoted-printable and base64.
  std::string script =
      "import ipw.mime\nm = ipw.mime.create()\nm.ContentType = 'multipart/mixed'\nm.MessageHeaderCount = 1\n"
      "m.SetMessageHeaderField(0, 'Subject')\nm.SetMessageHeaderValue(0, 'made here')\nm.PartCount = 3\n"
      "t = 'first line\\n.\\nGrüße\\n'\nm.SetPartDecodedString(0, 'plain text\\n', 11)\nm.SetPartContentType(0, 'text/plain')\n"
      "m.SetPartDecodedString(1, t, 21)\nm.SetPartContentType(1, 'text/plain')\nm.SetPartContentTypeAttr(1, 'charset=\"utf-8\"')\n"
      "m.SetPartEncoding(1, 1)\nm.SetPartContentType(2, 'application/octet-stream')\nm.SetPartEncoding(2, 2)\n"
      "m.SetPartDecodedFile(2, '" + tmp.file("blob") + "')\nm.SetPartFilename(2, 'Grüße.bin')\n"
      "m.Config('MessageFile=" + tmp.file("out.eml") + "')\nprint m.EncodeToFile(), m.EncodeToString()\n";
  EXPECT_EQ(ipwtest::RunOk(script), "0 0\n");
  // An empty defects list shows that Python's parser had nothing to object to in the structure.
  // Text is compared literally, including the line with a lone dot, and the random blob by digest.
  std::string facts = mailtest::Python(tmp,
                                       "import sys, hashlib, email\nfrom email import policy\n"
                                       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
                                       "print(m['Subject'], m.get_content_type(), len(list(m.iter_parts())), m.defects)\n"
                                       "for p in m.iter_parts():\n"
                                       "    d = p.get_payload(decode=True)\n"
                                       "    print(p.get_content_type(), p['Content-Transfer-Encoding'], p.get_filename(), "
                                       "repr(d.decode()) if p.get_content_maintype() == 'text' else hashlib.md5(d).hexdigest())\n",
                                       tmp.file("out.eml"));
  EXPECT_EQ(facts, "made here multipart/mixed 3 []\ntext/plain 7bit None 'plain text\\n'\n"
                   "text/plain quoted-printable None 'first line\\n.\\nGrüße\\n'\n"
                   "application/octet-stream base64 Grüße.bin " + mimeMd5(tmp.file("blob")) + "\n");
}

struct BrokenMimeCase {
  const char* name;
  // The raw message with real CR and LF characters, since it goes straight to a file and not
  // through a script literal.
  std::string message;
  // What the script prints: the decode code, then PartCount.
  const char* output;
};

TEST_F(IpwMime, BrokenMimeIsACode) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir tmp;
  std::string deep;
  // Each round declares a multipart and opens its boundary, so the next round's header lies inside
  // it: b1 within b0, b2 within b1, down to b59. None is closed.
  for (int i = 0; i < 60; ++i) deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  // The long header line has 9 + 70000 = 70009 bytes against 65536 in 64 KiB. A missing closing
  // boundary is no error: the part that was begun still counts, which gives "0 1".
  const BrokenMimeCase cases[] = {
      {"nested past the limit", deep, "808 0\n"},
      {"a header line over 64 KiB", "Subject: " + std::string(70000, 'x') + "\r\n\r\nbody", "808 0\n"},
      {"no closing boundary", "Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n\r\ncut", "0 1\n"},
  };
  // The file is overwritten for each case and the script creates a new object, so no decoded state
  // carries over.
  for (const BrokenMimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::WriteText(tmp.file("broken.eml"), c.message);
    EXPECT_EQ(ipwtest::RunOk("import ipw.mime\nm = ipw.mime.create()\nm.Config('MessageFile=" + tmp.file("broken.eml") +
                             "')\nprint m.DecodeFromFile(), m.PartCount\n"),
              c.output);
  }
}

}  // namespace
