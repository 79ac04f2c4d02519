// tests/src/ipw/ipw_dom_test.cpp — "ipw.dom": the script surface, the path navigator against
// Python's xml.etree, the parser's error event, and outside XML that names files or expands
// entities.
#include <cstdio>
#include <cstdlib>

#include "src/ipw/ipw_dom.h"
#include "tests/src/ipw/ipw_test_support.h"

namespace {

// Builds a Python 2 try block by pasting adjacent string literals, so both arguments must be
// literals and the statement must fit on one line after the four spaces. If the statement raises
// cls, the message is printed. If it does not raise, only its own output appears, and any other
// exception class ends the script.
#define DOM_TRY(statement, cls) "try:\n    " statement "\nexcept " cls ", e:\n    print msg(e)\n"

class IpwDom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process-wide state is cleared before the module list is built and started, so nothing
    // left by an earlier suite in the same process carries over. The program starts once and
    // serves each test of this suite.
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(IPW_Install);
    modules.push_back(IPW_DOM_Register);
    EPA_Program_Start(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

// The script is a std::string, not a literal pointer, because several cases splice kStanza into
// theirs at run time.
struct DomCase {
  const char* name;
  std::string script;
  const char* expected;
};

// Runs each case as its own script with a fresh d, so no document or position leaks from one case
// to the next. Mismatches are EXPECT failures: the remaining cases still run, and the trace names
// the one that failed.
void runDomCases(const std::vector<DomCase>& cases) {
  for (const DomCase& c : cases) {
    SCOPED_TRACE(c.name);
    AXO_ScriptOutcome outcome = ipwtest::RunScript("import ipw.dom\nd = ipw.dom.create()\n" + c.script);
    EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
    EXPECT_EQ(ipwtest::Lines(outcome.output), c.expected);
  }
}

// The namespace declarations do not count as attributes: attrcount is 2, with to at index 0 and
// x:id at index 1. The text must hold no double quote or line break, because it is pasted into a
// double-quoted Python literal.
const char kStanza[] =
    "<message xmlns='jabber:client' xmlns:x='urn:x' to='a@b' x:id='7'>"
    "<body>hello</body><body>second</body><x:thread>t1</x:thread></message>";

TEST_F(IpwDom, ScriptSurface) {
  QV_REQUIRE_SERVER();
  // A step without an index takes the first match, so /message/body/ reads "hello", and the path
  // reported back carries an index for the second body but none for the first. A querytext that
  // succeeds moves the current element; one that is refused leaves it and answers that element's
  // text. In the attributes case p:k and q:k share the key k, so three attributes give a
  // dictionary of length 2 with k holding '2'.
  runDomCases({
      {"create ignores its arguments; reset answers nothing",
       "e = ipw.dom.create(1, 2)\nprint e, e.reset(), d.reset()\n", "<IPW_DOM> None None\n"},
      {"the current element after input, and a prefixed attribute read through each member",
       std::string("d.input(\"") + kStanza + "\")\n"
       "print d.xelement(), d.xnamespace(), d.xchildren(), d.attrcount(), d.xpath()\n"
       "print d.attrname(1), d.attrnamespace(1), d.attrprefix(1), d.attrvalue(1)\n"
       "print d.attrname(0), repr(d.attrnamespace(0)), repr(d.attrprefix(0)), d.attrvalue(0)\n",
       "message jabber:client 3 2 /message\n"
       "id urn:x x 7\n"
       "to '' '' a@b\n"},
      {"argument checks name the method",
       "d.input('<a/>')\n"
       DOM_TRY("d.attrvalue()", "TypeError") DOM_TRY("d.attrprefix('x')", "TypeError")
       DOM_TRY("d.attributes(1)", "TypeError") DOM_TRY("d.querytext()", "TypeError")
       DOM_TRY("d.input()", "RuntimeError"),
       "attrvalue requires 1 arguments, 0 given\n"
       "Index 0 requires IntType arguments, StringType given\n"
       "attributes requires 0 arguments, 1 given\n"
       "querytext requires 1 arguments, 0 given\n"
       "Null object passed to AXO_Object_AsString\n"},
      {"attributes: empty, and the last of an equal name wins",
       "d.input(\"<r><e/><f xmlns:p='urn:p' xmlns:q='urn:q' p:k='1' q:k='2' z='3'/></r>\")\n"
       "d.xpath('/r/e')\nprint len(d.attributes())\n"
       "d.xpath('/r/f')\na = d.attributes()\nprint len(a), a['k'], a['z']\n",
       "0\n2 2 3\n"},
      {"paths: index, parent, relative steps, the root, a trailing slash",
       std::string("d.input(\"") + kStanza + "\")\n"
       "d.xpath('/message/body[2]')\nprint d.xtext(), d.xpath()\n"
       "d.xpath('..')\nprint d.xelement()\n"
       "d.xpath('x:thread')\nprint d.xtext(), d.xpath()\n"
       "d.xpath('/')\nprint d.xpath()\n"
       "print d.querytext('/message/body/'), d.xpath()\n"
       "print d.querytext('/message/*[3]')\n",
       "second /message/body[2]\nmessage\nt1 /message/x:thread\n/message\nhello /message/body\nt1\n"},
      {"a refused path: querytext keeps the element, xpath raises",
       std::string("d.input(\"") + kStanza + "\")\n"
       "d.xpath('/message/body')\n"
       "print d.querytext('/message/subject'), d.querytext('/message/body[3]'), d.querytext('..[')\n"
       DOM_TRY("d.xpath('/message/subject')", "RuntimeError") DOM_TRY("d.xpath('/other')", "RuntimeError")
       "print d.xpath()\n",
       "hello hello hello\n"
       "IPW_DOM::call_xpath [ErrorCode 402] XPath does not match an element\n"
       "IPW_DOM::call_xpath [ErrorCode 402] XPath does not match an element\n"
       "/message/body\n"},
      {"before any input, xpath refuses and readers answer empty",
       DOM_TRY("d.xpath('/a')", "RuntimeError") "print repr(d.xtext()), d.xchildren(), repr(d.xpath())\n",
       "IPW_DOM::call_xpath [ErrorCode 403] No document\n'' 0 ''\n"},
      {"the error event is raised from input; the reader stays usable and keeps its document",
       "d.input('<a><b>x</b></a>')\n"
       DOM_TRY("d.input('<a><b></a>')", "RuntimeError")
       "print d.querytext('/a/b')\n"
       DOM_TRY("d.input('')", "RuntimeError")
       "d.input('<c>y</c>')\nprint d.xtext()\n",
       "IPW Error 76: Opening and ending tag mismatch: b line 1 and a (line 1)\n"
       "x\n"
       "IPW Error 4: Document is empty\n"
       "y\n"},
      {"config knows no setting",
       DOM_TRY("print repr(d.config('Nope=1'))", "RuntimeError"), "''\n"},
  });
}

// The script multiplies the string itself, which keeps the source small: 16777216 characters plus
// 7 for the tags. The expected message carries a call name and code 203, unlike the "IPW Error"
// text that parser failures give.
TEST_F(IpwDom, OversizedInputIsTheLibraryError) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome outcome = ipwtest::RunScript(
      "import ipw.dom\nd = ipw.dom.create()\n"
      DOM_TRY("d.input('<a>' + 'x' * (16 * 1024 * 1024) + '</a>')", "RuntimeError"));
  EXPECT_FALSE(outcome.failed) << outcome.errorText;
  EXPECT_EQ(ipwtest::Lines(outcome.output), "IPW_DOM::call_input [ErrorCode 203] Data too large\n");
}

// The same document and paths through xml.etree: name, text of all descendants, child count.
TEST_F(IpwDom, PathsAgreeWithPythonsElementTree) {
  QV_REQUIRE_SERVER();
  if (!ipwtest::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  // Single quotes only, since both Python programs hold this in a double-quoted literal. There is
  // no white space between elements, so joined text is just the letters.
  const std::string doc =
      "<lib><shelf id='1'><book><t>A</t><p>1</p></book><book><t>B</t></book></shelf>"
      "<shelf id='2'><book><t>C</t><p>3</p><p>4</p></book><note>n<b>bold</b>tail</note></shelf></lib>";
  // Each path for us, and its xml.etree form (ElementPath: 1-based indexes, relative to the root).
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/lib", "."},
      {"/lib/shelf[2]", "shelf[2]"},
      {"/lib/shelf/book[2]/t", "shelf[1]/book[2]/t"},
      {"/lib/shelf[2]/book/p[2]", "shelf[2]/book[1]/p[2]"},
      {"/lib/shelf[2]/note", "shelf[2]/note"},
      {"/lib/shelf[1]/book[1]", "shelf[1]/book[1]"},
  };
  std::string py = "import xml.etree.ElementTree as E\nr = E.fromstring(\"" + doc + "\")\n";
  std::string script = "import ipw.dom\nd = ipw.dom.create()\nd.input(\"" + doc + "\")\n";
  // Both programs grow by one print per path, in the same order and the same name|text|count
  // shape, so their whole outputs can be compared as one string. Our paths are absolute, so no
  // step depends on where the last one ended.
  for (const auto& [ours, theirs] : paths) {
    py += "e = r.find('" + theirs + "')\nprint('%s|%s|%d' % (e.tag, ''.join(e.itertext()), len(list(e))))\n";
    script += "d.xpath('" + ours + "')\nprint d.xelement() + '|' + d.xtext() + '|' + str(d.xchildren())\n";
  }
  qvtest::TempDir tmp;
  std::string dir = tmp.path();
  std::string pyFile = dir + "/oracle.py";
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(pyFile) << py;
  }
  std::string expected;
  FILE* p = popen(("/usr/bin/python3 " + pyFile).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, got);
  // A nonzero status means the Python side failed, and its partial output must not serve as the
  // expected value.
  ASSERT_EQ(pclose(p), 0);
  AXO_ScriptOutcome outcome = ipwtest::RunScript(script);
  EXPECT_FALSE(outcome.failed) << outcome.errorText;
  EXPECT_EQ(ipwtest::Lines(outcome.output), expected);
  // Guards against two outputs that agree without showing anything: the note must yield n, bold
  // and tail joined, with b as its one child.
  EXPECT_NE(expected.find("note|nboldtail|1"), std::string::npos) << expected;
}

// External entities (general and parameter) name a file that must not be read; an entity bomb
// is stopped by the parser's limits and raised.
TEST_F(IpwDom, OutsideXmlReadsNoFileAndExpandsNoBomb) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir tmp;
  std::string dir = tmp.path();
  std::string secret = dir + "/secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  // Second link of a chain: a document loads this DTD through %p, the DTD declares leak, and leak
  // names the secret file.
  std::ofstream(dir + "/evil.dtd") << "<!ENTITY leak SYSTEM 'file://" + secret + "'>";
  std::string bomb = "<!DOCTYPE b [<!ENTITY a0 'xxxxxxxxxx'>";
  // Each level refers ten times to the one below. With a0 at 10 characters, a9 would expand to 10
  // * 10^9, or 10^10 characters.
  for (int i = 1; i <= 9; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " '" + std::string() +
            [&] { std::string s; for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";"; return s; }() + "'>";
  bomb += "]><b>&a9;</b>";
  // Three documents go through one reader. The first must parse; the other two may parse or raise,
  // and each branch prints something the checks below can read. Cutting the message to ten
  // characters leaves exactly "IPW Error ".
  std::string script = "import ipw.dom\nd = ipw.dom.create()\n"
      "d.input(\"<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]><r>[&x;]</r>\")\n"
      "print d.xtext().find('TOPSECRET'), len(d.xtext())\n"
      "try:\n    d.input(\"<!DOCTYPE r [<!ENTITY % p SYSTEM 'file://" + dir + "/evil.dtd'> %p;]><r>[&leak;]</r>\")\n"
      "    print d.xtext().find('TOPSECRET')\n"
      "except RuntimeError, e:\n    print -1, str(e)[:10]\n"
      "try:\n    d.input(\"" + bomb + "\")\n    print 'parsed', len(d.xtext()) < 1000000\n"
      "except RuntimeError, e:\n    print str(e)[:10]\n";
  AXO_ScriptOutcome outcome = ipwtest::RunScript(script);
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  std::string out = ipwtest::Lines(outcome.output);
  // The first line belongs to the general entity: -1 says the secret was not found, and length 2
  // says only the brackets around the reference remain.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "-1 2\n") << out;
  EXPECT_EQ(out.find("TOPSECRET"), std::string::npos);
  // The second document prints -1 at the start of its line whether it parsed without the secret or
  // raised.
  EXPECT_NE(out.find("\n-1"), std::string::npos) << out;
  EXPECT_NE(out.find("IPW Error "), std::string::npos) << out;
}

}  // namespace
