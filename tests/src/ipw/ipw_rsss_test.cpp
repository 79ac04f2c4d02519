// tests/src/ipw/ipw_rsss_test.cpp — "ipw.rsss": feeds read as feedparser reads them, feeds written
// that feedparser and xmllint accept, a feed put to a Python sink, OPML lists, and refused
// documents.
#include "netkit/web/nk_rss.h"
#include "src/ipw/ipw_rsss.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// The first item carries a guid that is no permalink, a dc:creator and an enclosure; the second
// has none of these, so the tests see both present and absent fields. Its title must be read with
// the entity resolved, as "Old files & more".
const char kFeed20[] = R"XML(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel>
<title>Storage news</title>
<link>http://feeds.test/</link>
<description>What the scans found</description>
<language>en</language>
<item><title>Largest files</title><link>http://feeds.test/1</link><guid isPermaLink="false">id-1</guid>
<dc:creator>Ann</dc:creator><enclosure url="http://feeds.test/1.csv" length="123" type="text/csv"/></item>
<item><title>Old files &amp; more</title><link>http://feeds.test/2</link><description>Ages</description></item>
</channel>
</rss>
)XML";

// In RSS 1.0 the items stand beside the channel under the root, not inside it as in the feed
// above, so a reader that looks only within the channel would find none.
const char kFeed10[] = R"XML(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/">
<channel rdf:about="http://feeds.test/"><title>RDF feed</title><link>http://feeds.test/</link><description>d</description></channel>
<item rdf:about="http://feeds.test/a"><title>First</title><link>http://feeds.test/a</link></item>
</rdf:RDF>
)XML";

// One outline is nested in another. The list is read flat in document order: 0 is Storage, 1 is
// News, 2 is Other, which gives the count of 3 expected below.
const char kOpml[] = R"XML(<?xml version="1.0"?>
<opml version="2.0"><head><title>Subscriptions</title></head><body>
<outline text="Storage" ><outline text="News" type="rss" xmlUrl="http://feeds.test/rss"/></outline>
<outline text="Other" type="rss" xmlUrl="http://other.test/rss"/>
</body></opml>
)XML";

// The body is stored before the 201 goes out, so the file is there once Put has its answer. The
// length is taken from Content-Length; a request without that header would leave an empty file.
const char kPutSink[] = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_PUT(self):
        n = int(self.headers.get('Content-Length') or 0)
        open(sys.argv[2], 'wb').write(self.rfile.read(n))
        self.send_response(201); self.send_header('Content-Length', '0'); self.end_headers()
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

// One program start serves the suite, with the resets first so that an earlier suite's state does
// not carry over. The server requirement sits in SetUp, so tests on this fixture need not repeat
// it.
class IpwRsss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_RSSS_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override { QV_REQUIRE_SERVER(); }
};

bool haveFeedparser() { return std::system("/usr/bin/python3 -c 'import feedparser' 2>/dev/null") == 0; }

// Prints the feed's title, the number of entries, then "title | author" for each. Python's print
// puts a blank on both sides of the bar, so an entry without an author ends in "| " with the blank
// kept, and expected texts must keep it too.
std::string feedparserSays(const std::string& file) {
  return ipwtest::Shell("/usr/bin/python3 -c \"import feedparser,sys\nd=feedparser.parse(sys.argv[1])\nprint(d.feed.get('title',''))\n"
                        "print(len(d.entries))\nfor e in d.entries: print(e.get('title',''), '|', e.get('author',''))\" '" + file + "'");
}

// Positions are part of what is checked, so adding or moving a member breaks this test on purpose.
// The sizes agree with the positions: 187 less 91 getters and 79 setters leaves 17, the number of
// entries from 0 up to WriteFile at 16.
TEST(IpwRsssTable, MembersInOrder) {
  QV_REQUIRE_SERVER();
  const IPW_MemberTable& t = IPW_MembersOf(kRSSSDescription);
  ASSERT_EQ(t.members.size(), 187u);
  EXPECT_EQ(t.getters.size(), 91u);
  EXPECT_EQ(t.setters.size(), 79u);
  const std::pair<size_t, const char*> at[] = {{0, "seteventhandler"}, {2, "AddItem"}, {16, "WriteFile"}, {17, "GetLastErrorCode"},
                                               {18, "GetAccept"}, {186, "SetUser"}};
  for (const auto& [index, name] : at) EXPECT_EQ(t.members[index].name, name) << index;
  for (const IPW_Member& m : t.members)
    if (m.name == "SetItemGuidIsPermaLink") EXPECT_EQ(m.format, "ii");
}

TEST_F(IpwRsss, FieldsAreTheFile) {
  if (!haveFeedparser()) GTEST_SKIP() << "python3-feedparser is missing";
  qvtest::TempDir tmp;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the script opens it.
  std::ofstream(tmp.file("feed.xml")) << kFeed20;
  // The script prints in the form of feedparserSays, with ReadFile's 0 in front. The author comes
  // through GetProperty with an indexed path, and the second item, which has no dc:creator, must
  // give an empty text as feedparser does.
  std::string ours = ipwtest::RunOk("import ipw.rsss\nr = ipw.rsss.create()\nprint r.ReadFile('" + tmp.file("feed.xml") +
                                    "')\nprint r.ChannelTitle\nprint r.ItemCount\ni = 0\nwhile i < r.ItemCount:\n"
                                    "    print r.GetItemTitle(i), '|', r.GetProperty('item[' + str(i) + ']/dc:creator')\n    i = i + 1\n");
  EXPECT_EQ(ours, "0\n" + feedparserSays(tmp.file("feed.xml")));
  // Version "2.0" reads back as RSSVersion 3, the false permalink attribute as 0, and the one
  // namespace declared on the root is found at index 0.
  EXPECT_EQ(ipwtest::RunOk("import ipw.rsss\nr = ipw.rsss.create()\nr.ReadFile('" + tmp.file("feed.xml") + "')\n"
                           "print r.RSSVersion, r.ChannelLanguage, r.GetItemGuid(0), r.GetItemGuidIsPermaLink(0), r.GetItemEnclosureLength(0)\n"
                           "print r.NamespaceCount, r.GetNamespacePrefix(0), r.GetNamespaceURI(0)\n"),
            "3 en id-1 0 123\n1 dc http://purl.org/dc/elements/1.1/\n");
}

TEST_F(IpwRsss, WrittenFeedsReadBack) {
  if (!haveFeedparser() || !ipwtest::HaveProgram("xmllint")) GTEST_SKIP() << "python3-feedparser or xmllint is missing";
  qvtest::TempDir tmp;
  int port = ipwtest::FreePort();
  std::ofstream(tmp.file("sink.py")) << kPutSink;
  ipwtest::Peer sink({"/usr/bin/python3", tmp.file("sink.py"), std::to_string(port), tmp.file("put.xml")});
  // The sink has to be listening before the script runs, because Put is tried once and its code is
  // part of the expected output.
  ASSERT_TRUE(sink.waitForPort(port));
  // Item indexes start at 0, so item[1] is "two", which is where "Ann" turns up when the file is
  // read. With three items, item[9] does not exist and answers 104. The angle brackets and the
  // ampersand go in raw, so the writer has to escape them.
  EXPECT_EQ(ipwtest::RunOk("import ipw.rsss\nr = ipw.rsss.create()\nr.ChannelTitle = 'Built <here>'\nr.ChannelLink = 'http://b.test/'\n"
                           "r.ChannelDescription = 'three items'\nr.AddNamespace('dc', 'http://purl.org/dc/elements/1.1/')\n"
                           "print r.AddItem('one', 'first & best', 'http://b.test/1'), r.AddItem('two', 'second', 'http://b.test/2'), "
                           "r.AddItem('three', 'third', 'http://b.test/3')\n"
                           "print r.SetProperty('item[1]/dc:creator', 'Ann'), r.SetProperty('item[9]/dc:creator', 'x')\n"
                           "print r.WriteFile('" + tmp.file("out.xml") + "'), r.Put('http://127.0.0.1:" + std::to_string(port) +
                           "/feed.xml')\n"),
            "0 0 0\n0 104\n0 0\n");
  EXPECT_EQ(feedparserSays(tmp.file("out.xml")), "Built <here>\n3\none | \ntwo | Ann\nthree | \n");
  // The word is echoed only if xmllint exits with 0, and xmllint prints nothing for a well-formed
  // file with --noout, so one comparison covers both its messages and its exit code.
  EXPECT_EQ(ipwtest::Shell("xmllint --noout '" + tmp.file("out.xml") + "' 2>&1 && echo clean"), "clean\n");
  // WriteFile and Put must produce the same bytes, so what the checks on the file show holds for
  // the uploaded feed too.
  EXPECT_EQ(ipwtest::ReadFile(tmp.file("put.xml")), ipwtest::ReadFile(tmp.file("out.xml")));
  // An RSS 1.0 feed written and read again.
  EXPECT_EQ(ipwtest::RunOk("import ipw.rsss\nr = ipw.rsss.create()\nr.ReadFile('" + tmp.file("out.xml") + "')\nr.RSSVersion = 4\n"
                           "r.WriteFile('" + tmp.file("rdf.xml") + "')\ns = ipw.rsss.create()\nprint s.ReadFile('" + tmp.file("rdf.xml") +
                           "'), s.RSSVersion, s.ItemCount, s.GetItemTitle(2), s.GetProperty('item[1]/dc:creator')\n"),
            "0 4 3 three Ann\n");
  EXPECT_EQ(feedparserSays(tmp.file("rdf.xml")), "Built <here>\n3\none | \ntwo | Ann\nthree | \n");
}

TEST_F(IpwRsss, OpmlAndRefusedDocuments) {
  qvtest::TempDir tmp;
  std::ofstream(tmp.file("list.opml")) << kOpml;
  std::ofstream(tmp.file("rdf.xml")) << kFeed10;
  // A document type whose entity points at a local file. ReadFile must answer 802 for it, and the
  // title below shows that nothing of this document was taken over.
  std::ofstream(tmp.file("evil.xml")) << "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                         "<rss version=\"2.0\"><channel><title>&e;</title></channel></rss>";
  // The channel is closed but the rss element is not, so the document is not well formed and
  // answers 401, a different code from the one above.
  std::ofstream(tmp.file("broken.xml")) << "<rss><channel><title>x</channel>";
  // One object goes through all the reads. The RDF feed loads first, then two documents are
  // refused, and ChannelTitle still reads "RDF feed": a failed read keeps the feed already loaded.
  // An outline index past the end gives an empty text, a missing file gives 315, and ChannelTtl
  // takes a string, so the integer raises TypeError.
  EXPECT_EQ(ipwtest::RunOk("import ipw.rsss\nr = ipw.rsss.create()\nprint r.ReadOPML('" + tmp.file("list.opml") + "'), r.OPMLAttr('title'), "
                           "r.OPMLAttr('count'), r.OPMLAttr('outline[1]/xmlUrl'), r.OPMLAttr('outline[2]/text'), repr(r.OPMLAttr('outline[7]/x'))\n"
                           "print r.ReadFile('" + tmp.file("rdf.xml") + "'), r.RSSVersion, r.ChannelTitle, r.ItemCount, r.GetItemLink(0)\n"
                           "print r.ReadFile('" + tmp.file("evil.xml") + "'), r.ReadFile('" + tmp.file("broken.xml") + "'), r.ChannelTitle\n"
                           "print r.ReadFile('" + tmp.file("none.xml") + "')\n"
                           "try:\n    r.ChannelTtl = 5\nexcept TypeError, e:\n    print msg(e)\n"),
            "0 Subscriptions 3 http://feeds.test/rss Other ''\n"
            "0 4 RDF feed 1 http://feeds.test/a\n"
            "802 401 RDF feed\n"
            "315\n"
            "Index 0 requires StringType arguments, IntType given\n");
}

}  // namespace
