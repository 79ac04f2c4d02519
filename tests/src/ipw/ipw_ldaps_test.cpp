// tests/src/ipw/ipw_ldaps_test.cpp — "ipw.ldaps": the member table, then scripts against a slapd
// of the test's own on loopback, with ldapsearch and ldapwhoami as the oracles.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "netkit/nk_ldaps.h"
#include "src/ipw/ipw_ldaps.h"
#include "tests/src/ipw/ipw_test_support.h"
#include "tests/support/qv_slapd.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Checks the LDAP wrapper at three levels: its member table, the single library call behind a
// member as a mock records it, and scripts run against a real directory server. In the live tests
// OpenLDAP's command line tools usually supply the expected answer, so the results do not rest on
// hand-written lists alone. One server, filled with the entries below, is shared by the whole
// IpwLdaps suite, so a test that changes the directory must put it back. The client certificate
// test starts its own server because it needs a different option.
const char kPeople[] =
    "dn: ou=people,dc=example,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: uid=u1,ou=people,dc=example,dc=test\nobjectClass: user\nuid: u1\nsAMAccountName: ann\nuserAccountControl: 5\ncn: Ann One\nsn: Delta\n"
    "userPassword: pw-one\nmail: ann@example.test\nmail: a1@example.test\n\n"
    "dn: uid=u2,ou=people,dc=example,dc=test\nobjectClass: user\nuid: u2\nsAMAccountName: bob\nuserAccountControl: 3\ncn: Bob Two\nsn: Alpha\n\n"
    "dn: uid=u3,ou=people,dc=example,dc=test\nobjectClass: user\nuid: u3\nsAMAccountName: cid\nuserAccountControl: 1\ncn: Cid Three\nsn: Echo\n\n"
    "dn: uid=u4,ou=people,dc=example,dc=test\nobjectClass: user\nuid: u4\nsAMAccountName: dee\nuserAccountControl: 4\ncn: Dee Four\nsn: Charlie\n\n"
    "dn: uid=u5,ou=people,dc=example,dc=test\nobjectClass: user\nuid: u5\nsAMAccountName: eve\nuserAccountControl: 2\ncn: Eve Five\nsn: Bravo\n\n"
    "dn: ou=groups,dc=example,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n"
    "dn: ou=elsewhere,dc=example,dc=test\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n"
    "ref: ldap://other.example.test/ou=elsewhere,dc=example,dc=test\n";

class IpwLdaps : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. A server that could not start is not an error here;
  // SetUp looks at ok() and skips each test with the reason.
  static void SetUpTestSuite() {
    ipwtest::StartProgramWith({IPW_LDAPS_Register});
    qvtest::SlapdOptions options;
    options.ldif = kPeople;
    s_server = new qvtest::SlapdServer(options);
  }
  // Takes things down in reverse: the server, then the program, then the life cycle state, so that
  // another suite in the same process can start the program again.
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!s_server->ok()) GTEST_SKIP() << s_server->skipReason();
  }
  //! A script with the client `l` made and pointed at the plain port.
  static std::string Run(const std::string& body) {
    // The body runs after these settings, so a case can override any of them; the TLS cases change
    // ServerPort this way. Lines in the body must end with a newline of their own.
    return ipwtest::RunOk("import ipw.ldaps\nl = ipw.ldaps.create()\nl.ServerName = '127.0.0.1'\nl.ServerPort = " +
                          std::to_string(s_server->port()) + "\nl.Timeout = 30\n" + body);
  }
  //! The DNs of ldapsearch's output, in its order.
  static std::vector<std::string> Dns(const std::string& ldif) {
    // Takes what follows "dn: " on lines that begin with it, so "dn: uid=u1,ou=people" gives
    // "uid=u1,ou=people". Continuation lines are not joined: a DN long enough for ldapsearch to
    // fold would come back cut.
    std::vector<std::string> out;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("dn: ", 0) == 0) out.push_back(line.substr(4));
    return out;
  }
  // Drops blank lines, since ldapsearch puts one after each entry and the scripts do not.
  static std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  static qvtest::SlapdServer* s_server;
};
qvtest::SlapdServer* IpwLdaps::s_server = nullptr;

// Expects the caller to have set `f`. After Search, DN already names the first entry, so the loop
// prints before it calls DoEvents, and a non-zero answer from DoEvents ends it. Result code 4,
// size limit exceeded, still delivers entries, so these are listed as well. A search that finds
// nothing would print one line all the same.
const std::string kListAll =
    "r = l.Search(f)\n"
    "print 'code', r, l.ResultCode\n"
    "if r == 0 or l.ResultCode == 4:\n"
    "    while 1:\n"
    "        print 'dn: ' + l.DN\n"
    "        if l.DoEvents() != 0:\n"
    "            break\n";

// The same prefix rule as Dns, which leaves out the 'code' and 'page' lines that the scripts print
// in between.
std::vector<std::string> DnsOfScript(const std::string& out) {
  std::vector<std::string> dns;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
  return dns;
}

// Uses no fixture because it only reads the description. The counts fit together: 17 entries (0 to
// 16) come before GetLastErrorCode, and 17 + 43 getters + 35 setters is 95.
TEST(IpwLdapsTable, MembersInTheComponentsOrder) {
  const IPW_MemberTable& t = IPW_MembersOf(kLDAPSDescription);
  ASSERT_EQ(t.members.size(), 95u);
  EXPECT_EQ(t.getters.size(), 43u);
  EXPECT_EQ(t.setters.size(), 35u);
  const std::vector<std::string> first = {"seteventhandler", "Abandon", "Add", "Attr", "Bind", "Compare", "Config",
                                          "CopyToDN", "Delete", "DoEvents", "ExtendedRequest", "Interrupt", "Modify",
                                          "ModifyRDN", "MoveToDN", "Search", "Unbind", "GetLastErrorCode",
                                          "GetAcceptData", "SetAcceptData", "GetAttrCount", "SetAttrCount"};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(t.members[i].name, first[i]) << i;
  EXPECT_EQ(t.members[10].format, "ssi");
  EXPECT_EQ(t.members[94].name, "SetTimeout");
}

// callMethod takes a position, not a name, so the cases below look theirs up here. An unknown name
// gives -1, which the caller passes on unchecked; a new case must use a name that is in the table.
int LdapsMember(const IPW_MemberTable& t, const std::string& name) {
  for (size_t i = 0; i < t.members.size(); ++i)
    if (t.members[i].name == name) return static_cast<int>(i);
  return -1;
}

// What each member hands the library, over the recording mock.
class IpwLdapsMock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ipwtest::StartProgramWith({IPW_LDAPS_Register});
  }
  static void TearDownTestSuite() {
    ipwtest::StopProgram();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(IpwLdapsMock, MembersPassTheirArgumentsAsTheLibraryTakesThem) {
  QV_REQUIRE_SERVER();
  AXO_Object holder(new IPW_LDAPS(kLDAPSMockLibrary));
  auto* l = static_cast<IPW_LDAPS*>(holder.get());
  netkit::MockComponent* mock = netkit::mockOf(l->handle());
  ASSERT_NE(mock, nullptr);
  // Describes the one library call expected from a member. `bytes` and `integers` are compared
  // from the first value on and just as far as they are filled in, so an empty list checks nothing
  // about the values.
  struct Case {
    const char* member;
    AXO_Tuple args;
    const char* op;
    int id, index;
    std::vector<std::string> bytes;    // the text or bytes of each value, in order
    std::vector<int64_t> integers;     // or their integers
  };
  // The lengths and widths are the point of these cases. 'abcdef' with length 3 must reach the
  // library as 'abc', and 'xyz' with length 2 as 'xy'. 4294967303 is 2^32 + 7 and arrives as 7.
  // For indexed members the first argument becomes the call's index: SetAttrModOp(3, 2) is index
  // 3, value 2.
  const std::vector<Case> cases = {
      {"ExtendedRequest", ipwtest::argsOf({ipwtest::str("1.3.6.1.4.1.4203.1.11.3"), ipwtest::str("abcdef"), ipwtest::num(3)}),
       "do", LDAPS_Ids::kExtendedRequest, 0, {"1.3.6.1.4.1.4203.1.11.3", "abc"}, {}},
      {"SetAttrModOp", ipwtest::argsOf({ipwtest::num(3), ipwtest::num(2)}), "set", LDAPS_Ids::kAttrModOp, 3, {}, {2}},
      {"SetAttrValue", ipwtest::argsOf({ipwtest::num(1), ipwtest::str("xyz"), ipwtest::num(2)}), "set", LDAPS_Ids::kAttrValue, 1,
       {"xy"}, {}},
      {"GetReferenceURL", ipwtest::argsOf({ipwtest::num(0)}), "get", LDAPS_Ids::kReferenceURL, 0, {}, {}},
      {"Abandon", ipwtest::argsOf({ipwtest::num(4294967303LL)}), "do", LDAPS_Ids::kAbandon, 0, {}, {7}},
      {"Search", ipwtest::argsOf({ipwtest::str("(cn=*)")}), "do", LDAPS_Ids::kSearch, 0, {"(cn=*)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Empties the record so that calls()[0] belongs to this case and the size check proves that
    // the member made exactly one library call.
    mock->clearCalls();
    AXO_Object result;
    try {
      l->callMethod(result, LdapsMember(l->memberTable(), c.member), c.args, AXO_Dictionary());
    } catch (const XPK_Exception& e) {
      // The mock answers a text getter with no text, which raises; the call is what counts here.
      EXPECT_STREQ(c.op, "get") << e.describe();
    }
    ASSERT_EQ(mock->calls().size(), 1u);
    const netkit::MockCall& call = mock->calls()[0];
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.index, c.index);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_LT(i, call.values.size());
      EXPECT_EQ(call.values[i].bytes, c.bytes[i]) << i;
    }
    for (size_t i = 0; i < c.integers.size(); ++i) {
      ASSERT_LT(i, call.values.size());
      EXPECT_EQ(call.values[i].integer, c.integers[i]) << i;
    }
  }
}

// A server that takes the connection and never answers: the bind ends at Timeout.
TEST_F(IpwLdapsMock, ASilentServerEndsAtTimeout) {
  QV_REQUIRE_SERVER();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one, and getsockname below reads it back.
  // The socket listens but never accepts: the kernel completes the TCP connection on its own, so
  // the client connects and then waits for a bind answer that never comes.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto start = std::chrono::steady_clock::now();
  const std::string out = ipwtest::RunOk("import ipw.ldaps\nl = ipw.ldaps.create()\nl.ServerName = '127.0.0.1'\nl.ServerPort = " +
                                         std::to_string(ntohs(a.sin_port)) + "\nl.Timeout = 1\nprint l.Bind(), l.LastErrorCode\n");
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(out, "303 303\n");
  // The lower limit shows that the client really waited, with some slack below the one-second
  // Timeout. The upper limit is generous, to allow for a slow machine while still catching a bind
  // that ignores the setting.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(IpwLdaps, ArgumentAndPropertyErrorsOfTheScriptSurface) {
  // ReferenceURL needs an index, so reading it as a property fails with the getter's own argument
  // message. An item assignment to a read-only name raises, while an attribute assignment is kept
  // and read back. GetAttrValue(0) raises until AttrCount = 1 makes room for that index. Encoded
  // and attribute values come back as a list of code, text and length, for example [0, "abc", 3].
  EXPECT_EQ(Run("try:\n    l.ExtendedRequest('1.2', 'x')\nexcept TypeError, e:\n    print msg(e)\n"
                "try:\n    l.SetAttrType('x', 1)\nexcept TypeError, e:\n    print msg(e)\n"
                "try:\n    print l.ReferenceURL\nexcept TypeError, e:\n    print msg(e)\n"
                "try:\n    l['SSLServerCertEncoded'] = 'x'\nexcept RuntimeError, e:\n    print msg(e)\n"
                "print l.SSLServerCertEncoded, l.GetSSLServerCertEncoded()\n"
                "l.SSLServerCertEncoded = 'kept'\nprint l.SSLServerCertEncoded\n"
                "try:\n    l.GetAttrValue(0)\nexcept AssertionError, e:\n    print 'AssertionError'\nl.AttrCount = 1\nl.SetAttrValue(0, 'abc', 3)\nprint l.GetAttrValue(0)\n"
                "try:\n    l.Attr('missing')\nexcept AssertionError, e:\n    print 'AssertionError'\n"
                "print l.Idle, l.Connected, l.DeleteOldRDN\n"),
            "extendedrequest requires 3 arguments, 2 given\n"
            "Index 0 requires IntType arguments, StringType given\n"
            "getreferenceurl requires 1 arguments, 0 given\n"
            "Property 'SSLServerCertEncoded' not found, or is read only.\n"
            "[0, \"\", 0] [0, \"\", 0]\n"
            "kept\n"
            "AssertionError\n[0, \"abc\", 3]\n"
            "AssertionError\n"
            "1 0 1\n");
}

TEST_F(IpwLdaps, BindCodesAgreeWithLdapwhoami) {
  struct Case {
    std::string dn, password;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {qvtest::SlapdServer::adminDn(), s_server->adminPassword()},
      {"uid=u1,ou=people,dc=example,dc=test", "pw-one"},
      {"uid=u1,ou=people,dc=example,dc=test", "wrong"},
      {"uid=nobody,ou=people,dc=example,dc=test", "pw"},
      {"not a dn", "pw"},
  };
  for (const Case& c : cases) {
    // Pointing LDAPCONF and LDAPRC at /dev/null keeps the machine's and the user's client settings
    // out of the reference run. The DN and password are placed inside single quotes in both the
    // shell command and the script, so a case must not contain one.
    std::string command = "LDAPCONF=/dev/null LDAPRC=/dev/null /usr/bin/ldapwhoami -x -H " + s_server->uri();
    if (!c.dn.empty()) command += " -D '" + c.dn + "' -w '" + c.password + "'";
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // ldapwhoami exits with the LDAP result code, so its status can be compared directly with
    // ResultCode. A run killed by a signal becomes -1, which matches no case.
    const int oracle = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string out = Run("l.DN = '" + c.dn + "'\nl.Password = '" + c.password +
                                "'\nr = l.Bind()\nprint l.ResultCode, r, l.LastErrorCode\n");
    // A failed bind answers the component's code and leaves it as the last error.
    const std::string code = oracle == 0 ? "0" : "801";
    // The output has three fields: ResultCode, the return value of Bind and LastErrorCode. For a
    // result code of 49 it reads "49 801 801": the text before the first space is checked against
    // ldapwhoami, the next field against 801 and the last field against 801 again. The space kept
    // after the second field stops a longer number from matching.
    EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(oracle)) << c.dn << " / " << c.password;
    EXPECT_EQ(out.substr(out.find(' ') + 1, code.size() + 1), code + " ") << out;
    if (oracle != 0) { EXPECT_EQ(out.substr(out.rfind(' ') + 1), "801\n"); }
  }
}

TEST_F(IpwLdaps, SearchScopesLimitsPagingAndSortAgreeWithLdapsearch) {
  struct Case {
    std::string settings, ldapsearchArgs;
  };
  const std::string people = "ou=people,dc=example,dc=test";
  // The sort cases need data whose order is visible. Descending userAccountControl runs 5, 4, 3,
  // 2, 1, which is u1, u4, u2, u5, u3 and differs from the order in which the entries were loaded.
  const std::vector<Case> cases = {
      {"l.SearchScope = 0\n", "-s base -b " + people + " '(objectClass=*)' dn"},
      {"l.SearchScope = 1\n", "-s one -b " + people + " '(objectClass=*)' dn"},
      {"l.SearchScope = 2\n", "-s sub -b " + people + " '(objectClass=*)' dn"},
      {"l.SearchScope = 1\nl.SortAttributes = 'sAMAccountName'\n", "-s one -E sss=sAMAccountName -b " + people + " '(objectClass=*)' dn"},
      {"l.SearchScope = 1\nl.SortAttributes = '-userAccountControl'\n", "-s one -E sss=-userAccountControl -b " + people + " '(objectClass=*)' dn"},
      {"l.SearchScope = 2\nl.SearchSizeLimit = 2\n", "-z 2 -s sub -b " + people + " '(objectClass=*)' dn"},
  };
  for (const Case& c : cases) {
    std::string oracle;
    try {
      oracle = s_server->ldapsearch(c.ldapsearchArgs);
    } catch (const std::exception& e) {
      oracle = e.what();  // -z 2 exits 4: the DNs are read below all the same
    }
    (void)oracle;
    const std::string printed = ipwtest::Shell("LDAPCONF=/dev/null LDAPRC=/dev/null /usr/bin/ldapsearch -x -LLL -H " +
                                               s_server->uri() + " " + c.ldapsearchArgs + " 2>/dev/null");
    const std::string out = Run("l.DN = '" + people + "'\n" + c.settings + "f = '(objectClass=*)'\n" + kListAll);
    std::vector<std::string> expected = Dns(printed);
    std::vector<std::string> got = DnsOfScript(out);
    // A server may return unsorted entries in any order, so both sides are sorted before they are
    // compared. The sort cases must keep their order, as it is what they test. The choice is made
    // by searching the settings text, so a new case that checks order needs "Sort" in its
    // settings.
    if (c.settings.find("Sort") == std::string::npos && c.settings.find("SizeLimit") == std::string::npos) {
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
    }
    // Without this, two empty lists would compare equal and the case would pass without having
    // searched anything.
    EXPECT_FALSE(expected.empty()) << c.ldapsearchArgs;
    EXPECT_EQ(got, expected) << c.settings << out << printed;
    if (c.settings.find("SizeLimit") != std::string::npos) {
      EXPECT_NE(out.find("code 801 4\n"), std::string::npos) << out;
    }
  }
}

TEST_F(IpwLdaps, PagedSearchGivesTwoOfFivePerCall) {
  // Each Search call fetches the next page, so five users at two per page give 2, 2 and 1. DN is
  // both the search base and the name of the current entry; it is therefore set back to the base
  // after each page, and entries are counted only when it begins with 'uid='.
  const std::string out = Run(
      "l.DN = 'ou=people,dc=example,dc=test'\nl.SearchScope = 1\nl.PageSize = 2\n"
      "for page in range(0, 4):\n"
      "    r = l.Search('(uid=*)')\n"
      "    n = 0\n"
      "    while 1:\n"
      "        if l.DN[0:4] == 'uid=':\n"
      "            n = n + 1\n"
      "            print 'dn: ' + l.DN\n"
      "        if l.DoEvents() != 0:\n"
      "            break\n"
      "        \n"
      "    print 'page', page, r, n\n"
      "    l.DN = 'ou=people,dc=example,dc=test'\n");
  EXPECT_NE(out.find("page 0 0 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("page 1 0 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("page 2 0 1\n"), std::string::npos) << out;
  std::vector<std::string> got = DnsOfScript(out);
  // The script calls Search a fourth time, and nothing is asserted about that page. Cutting the
  // list to five keeps its entries out of the comparison; the min avoids padding a shorter list
  // with empty names.
  got.resize(std::min<size_t>(got.size(), 5));
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = Dns(s_server->ldapsearch("-s one -b ou=people,dc=example,dc=test '(uid=*)' dn"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(IpwLdaps, ValuesAndAttrAgreeWithLdapsearch) {
  const std::string dn = "uid=u1,ou=people,dc=example,dc=test";
  // Each value has its own index, so the two mail values print as two lines, just as ldapsearch
  // shows them. Attr joins the values with newlines; these become commas so that the result stays
  // on one final line, which is taken off before the rest is compared.
  const std::string out = Run("l.DN = '" + dn +
                              "'\nl.SearchScope = 0\nl.Search('(objectClass=*)')\nprint 'dn: ' + l.DN\n"
                              "for i in range(0, l.AttrCount):\n"
                              "    v = l.GetAttrValue(i)\n"
                              "    print l.GetAttrType(i) + ': ' + v[1]\n"
                              "print 'attr', l.Attr('mail').replace('\\n', ',')\n");
  std::vector<std::string> expected = LinesOf(s_server->ldapsearch("-s base -b " + dn + " '(objectClass=*)'"));
  std::vector<std::string> got = LinesOf(out);
  ASSERT_FALSE(got.empty());
  const std::string attrLine = got.back();
  got.pop_back();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(attrLine, "attr ann@example.test,a1@example.test");
}

TEST_F(IpwLdaps, EachChangeIsSeenByLdapsearch) {
  // Binding needs DN to hold the administrator's name, so the script sets DN to its target entry
  // only after this part has run.
  const std::string admin = std::string("l.DN = '") + qvtest::SlapdServer::adminDn() + "'\nl.Password = '" +
                            s_server->adminPassword() + "'\nprint 'bind', l.Bind()\n";
  // One entry is followed through its life. A second Add gives 68, entry already exists. Mod op 2
  // replaces the description and 0 adds a mail value. ModifyRDN and MoveToDN move DN along with
  // the entry, while CopyToDN leaves it on the source. Compare returns 0 either way, and the
  // answer is in ResultCode: 6 for true, 5 for false. Deleting twice gives 32, no such object, and
  // ResultDN names the nearest parent that exists.
  const std::string out = Run(
      admin +
      "l.DN = 'uid=n1,ou=people,dc=example,dc=test'\nl.AttrCount = 5\n"
      "l.SetAttrType(0, 'objectClass')\nl.SetAttrValue(0, 'inetOrgPerson', 13)\n"
      "l.SetAttrType(1, 'uid')\nl.SetAttrValue(1, 'n1', 2)\n"
      "l.SetAttrType(2, 'cn')\nl.SetAttrValue(2, 'New One', 7)\n"
      "l.SetAttrType(3, 'sn')\nl.SetAttrValue(3, 'Zulu', 4)\n"
      "l.SetAttrType(4, 'description')\nl.SetAttrValue(4, 'first', 5)\n"
      "print 'add', l.Add()\n"
      "print 'again', l.Add(), l.ResultCode\n"
      "l.AttrCount = 2\n"
      "l.SetAttrType(0, 'description')\nl.SetAttrModOp(0, 2)\nl.SetAttrValue(0, 'second', 6)\n"
      "l.SetAttrType(1, 'mail')\nl.SetAttrModOp(1, 0)\nl.SetAttrValue(1, 'n1@example.test', 15)\n"
      "print 'modify', l.Modify()\n"
      "print 'rdn', l.ModifyRDN('uid=n2'), l.DN\n"
      "print 'move', l.MoveToDN('ou=groups,dc=example,dc=test'), l.DN\n"
      "print 'copy', l.CopyToDN('uid=n3,ou=people,dc=example,dc=test'), l.DN\n"
      "l.AttrCount = 1\nl.SetAttrType(0, 'sn')\nl.SetAttrValue(0, 'Zulu', 4)\n"
      "print 'compare', l.Compare(), l.ResultCode\n"
      "l.SetAttrValue(0, 'Yankee', 6)\n"
      "print 'compare', l.Compare(), l.ResultCode\n"
      "l.DN = 'uid=n2,ou=groups,dc=example,dc=test'\n"
      "print 'delete', l.Delete()\n"
      "print 'gone', l.Delete(), l.ResultCode, l.ResultDN\n");
  EXPECT_EQ(out,
            "bind 0\nadd 0\nagain 801 68\nmodify 0\n"
            "rdn 0 uid=n2,ou=people,dc=example,dc=test\n"
            "move 0 uid=n2,ou=groups,dc=example,dc=test\n"
            "copy 0 uid=n2,ou=groups,dc=example,dc=test\n"
            "compare 0 6\ncompare 0 5\ndelete 0\n"
            "gone 801 32 ou=groups,dc=example,dc=test\n");
  // The copy holds the moved entry's values under its own name; the original is gone.
  const std::string copy = s_server->ldapsearch("-b uid=n3,ou=people,dc=example,dc=test -s base uid description mail sn");
  std::vector<std::string> copied = LinesOf(copy);
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"description: second", "dn: uid=n3,ou=people,dc=example,dc=test",
                                               "mail: n1@example.test", "sn: Zulu", "uid: n3"}));
  EXPECT_EQ(Dns(s_server->ldapsearch("-b dc=example,dc=test '(|(uid=n1)(uid=n2))' dn")).size(), 0u);
  // Removes the copy from the shared server. Left in place it would be a sixth uid entry, and the
  // paging test would then see 2 on its third page instead of 1. The checks above are EXPECTs, so
  // a failed one does not skip this step.
  Run(admin + "l.DN = 'uid=n3,ou=people,dc=example,dc=test'\nl.Delete()\n");
}

TEST_F(IpwLdaps, WhoAmIAgreesWithLdapwhoami) {
  const std::string oracle = ipwtest::Shell("LDAPCONF=/dev/null LDAPRC=/dev/null /usr/bin/ldapwhoami -x -H " +
                                            s_server->uri() + " -D uid=u1,ou=people,dc=example,dc=test -w pw-one");
  // The reply to the "who am I" request is read from attribute value 0. The tool's output already
  // ends with a newline, as the printed line does, so it goes into the expected text unchanged. A
  // request name the server does not know gives 801 with result code 2, protocol error.
  const std::string out = Run(
      "l.DN = 'uid=u1,ou=people,dc=example,dc=test'\nl.Password = 'pw-one'\nl.Bind()\n"
      "print l.ExtendedRequest('1.3.6.1.4.1.4203.1.11.3', '', 0)\nprint l.GetAttrValue(0)[1]\n"
      "print l.ExtendedRequest('1.2.3.4.5', 'x', 1), l.ResultCode\n");
  EXPECT_EQ(out, "0\n" + oracle + "801 2\n");
}

TEST_F(IpwLdaps, ReferralsAreReportedNotFollowed) {
  // The same referral entry is met in two ways. Below the search base it is a continuation beside
  // a successful search, counted in ReferenceCount. As the base itself it ends the search with
  // result code 10 and 801, and the URL is still available. Abandon answers 0 even for message ids
  // that were never used.
  const std::string out = Run(
      "l.DN = 'dc=example,dc=test'\nl.SearchScope = 1\nl.Search('(ou=*)')\n"
      "print l.ReferenceCount, l.GetReferenceURL(0)\n"
      "l.DN = 'ou=elsewhere,dc=example,dc=test'\nl.SearchScope = 0\n"
      "print l.Search('(objectClass=*)'), l.ResultCode, l.ReferenceCount, l.GetReferenceURL(0)\n"
      "print l.Abandon(4242), l.Abandon(4294967303)\n");
  EXPECT_EQ(out,
            "1 ldap://other.example.test/ou=elsewhere,dc=example,dc=test??base\n"
            "801 10 1 ldap://other.example.test/ou=elsewhere,dc=example,dc=test??base\n"
            "0 0\n");
}

TEST_F(IpwLdaps, LdapsAndStartTlsTrustOnlyTheirAnchors) {
  const std::string pem = ipwtest::ReadFile(s_server->serverCertFile());
  const std::string tlsPort = std::to_string(s_server->tlsPort());
  const std::string plainPort = std::to_string(s_server->port());
  struct Case {
    std::string name, settings, expected;
  };
  // Both TLS modes are tried with and without trust. In the last case the CA file alone would be
  // enough, yet accepting a different certificate must still give 307: once set, the accepted
  // certificate decides. That other certificate is made by changing letters in the real one.
  const std::vector<Case> cases = {
      {"ldaps with the CA", "l.ServerPort = " + tlsPort + "\nl.SSLStartMode = 1\nl.Config('SSLCAFile=" + s_server->caFile() + "')\n", "0"},
      {"StartTLS with the CA", "l.SSLStartMode = 2\nl.Config('SSLCAFile=" + s_server->caFile() + "')\n", "0"},
      {"ldaps, the certificate accepted", "l.ServerPort = " + tlsPort + "\nl.SSLStartMode = 1\nl.SetSSLAcceptServerCertEncoded(c, len(c))\n", "0"},
      {"ldaps without trust", "l.ServerPort = " + tlsPort + "\nl.SSLStartMode = 1\n", "307"},
      {"StartTLS without trust", "l.SSLStartMode = 2\n", "307"},
      {"ldaps, another certificate accepted", "l.ServerPort = " + tlsPort + "\nl.SSLStartMode = 1\nl.Config('SSLCAFile=" +
           s_server->caFile() + "')\nd = c.replace('A', 'B')\nl.SetSSLAcceptServerCertEncoded(d, len(d))\n", "307"},
  };
  for (const Case& c : cases) {
    // `c` is defined before the settings because some of them use it. The newlines of the PEM text
    // are escaped so that it fits into a one-line script literal. On success the script also
    // checks that the certificate the server presented equals the file, which gives "1 1" together
    // with Connected.
    const std::string out = Run("c = '" + ipwtest::Replace(pem, "\n", "\\n") + "'\n" + c.settings +
                                "l.DN = 'uid=u1,ou=people,dc=example,dc=test'\nl.Password = 'pw-one'\nr = l.Bind()\n"
                                "print r\nif r == 0:\n    same = 0\n    if l.GetSSLServerCertEncoded()[1] == c:\n        same = 1\n    print same, l.Connected\n");
    EXPECT_EQ(out, c.expected == "0" ? "0\n1 1\n" : c.expected + "\n") << c.name;
  }
  (void)plainPort;
}

TEST_F(IpwLdaps, BindsThroughTheFirewallKindsOfTheTransport) {
  if (!ipwtest::HaveProgram("tinyproxy") || !ipwtest::HaveProgram("microsocks")) GTEST_SKIP() << "tinyproxy or microsocks is missing";
  qvtest::TempDir dir;
  const int proxy = ipwtest::FreePort(), socks = ipwtest::FreePort();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before tinyproxy reads it. LogLevel Info records the CONNECT requests that are looked up in
  // the log below.
  std::ofstream(dir.file("tinyproxy.conf")) << "Port " << proxy << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                             << "MaxClients 10\nLogLevel Info\nLogFile \"" << dir.file("tinyproxy.log") << "\"\n";
  ipwtest::Peer tinyproxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
  ipwtest::Peer microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)});
  ASSERT_TRUE(tinyproxy.waitForPort(proxy));
  ASSERT_TRUE(microsocks.waitForPort(socks));
  const std::string tls = "l.ServerPort = " + std::to_string(s_server->tlsPort()) + "\nl.SSLStartMode = 1\nl.Config('SSLCAFile=" +
                          s_server->caFile() + "')\n";
  struct Case {
    std::string name, settings, expected;
  };
  // The last two cases put TLS inside the tunnel, once from the first byte and once after
  // StartTLS. The tunnel has to be up before the handshake starts, and the certificate check still
  // applies to the server and not to the proxy.
  const std::vector<Case> cases = {
      {"HTTP CONNECT", "l.FirewallType = 1\nl.FirewallPort = " + std::to_string(proxy) + "\n", "0 1"},
      {"SOCKS5", "l.FirewallType = 3\nl.FirewallPort = " + std::to_string(socks) + "\n", "0 1"},
      {"SOCKS4", "l.FirewallType = 2\nl.FirewallPort = " + std::to_string(socks) + "\n", "308 0"},  // microsocks speaks 5 only
      {"ldaps inside SOCKS5", tls + "l.FirewallType = 3\nl.FirewallPort = " + std::to_string(socks) + "\n", "0 1"},
      {"StartTLS inside HTTP CONNECT", "l.SSLStartMode = 2\nl.Config('SSLCAFile=" + s_server->caFile() + "')\nl.FirewallType = 1\nl.FirewallPort = " +
                                           std::to_string(proxy) + "\n", "0 1"},
  };
  for (const Case& c : cases) {
    const std::string out = Run("l.FirewallHost = '127.0.0.1'\n" + c.settings +
                                "l.DN = 'uid=u1,ou=people,dc=example,dc=test'\nl.Password = 'pw-one'\nprint l.Bind(), l.Connected\n");
    EXPECT_EQ(out, c.expected + "\n") << c.name;
  }
  // The tunnels went through the proxy, to the server's own ports.
  const std::string log = ipwtest::ReadFile(dir.file("tinyproxy.log"));
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(s_server->port())), std::string::npos) << log;
  // No firewall where the setting points: the tunnel's failure, before the server sees anything.
  microsocks.stop();
  EXPECT_EQ(Run("l.FirewallType = 3\nl.FirewallHost = '127.0.0.1'\nl.FirewallPort = " + std::to_string(socks) +
                "\nprint l.Bind(), l.Connected\n"),
            "308 0\n");
}

TEST(IpwLdapsClientCertificate, ASlapdThatDemandsOnePresentsItsCertificate) {
  QV_REQUIRE_SERVER();
  // Uses no fixture, so starting and stopping the program is done by hand. The inner block
  // destroys the server and the temporary directory before the program is stopped at the end.
  ipwtest::StartProgramWith({IPW_LDAPS_Register});
  {
    qvtest::SlapdOptions options;
    options.ldif = kPeople;
    options.requireClientCertificate = true;
    qvtest::SlapdServer server(options);
    // GTEST_SKIP returns from the test at once, so the teardown at the end would not run; it is
    // repeated here first.
    if (!server.ok()) {
      ipwtest::StopProgram();
      EPA_LifeCycle_Testing_Reset();
      GTEST_SKIP() << server.skipReason();
    }
    qvtest::TempDir dir;
    const std::string store = dir.file("client-store.pem");
    // The certificate comes first and its key second, in one file, which is the form that the PEM
    // store cases read.
    std::ofstream(store) << ipwtest::ReadFile(server.clientCertFile()) << ipwtest::ReadFile(server.clientKeyFile());
    // The oracle: OpenLDAP's own client with the same certificate, and without it.
    const std::string whoami = "LDAPCONF=/dev/null LDAPRC=/dev/null LDAPTLS_CACERT=" + server.caFile() +
                               " /usr/bin/ldapwhoami -x -H " + server.tlsUri() + " -D uid=u1,ou=people,dc=example,dc=test -w pw-one";
    // Shows that the server does insist on a certificate: without one, OpenLDAP's own client
    // prints nothing. The next check adds the certificate and key and gets an identity back, so a
    // failure further down points to the wrapper and not to the setup.
    EXPECT_EQ(ipwtest::Shell(whoami + " 2>/dev/null"), "");
    EXPECT_EQ(ipwtest::Shell("LDAPTLS_CERT=" + server.clientCertFile() + " LDAPTLS_KEY=" + server.clientKeyFile() + " " + whoami),
              "dn:uid=u1,ou=people,dc=example,dc=test\n");
    const std::string head = "import ipw.ldaps\nl = ipw.ldaps.create()\nl.ServerName = '127.0.0.1'\nl.ServerPort = " +
                             std::to_string(server.tlsPort()) + "\nl.Timeout = 30\nl.SSLStartMode = 1\nl.Config('SSLCAFile=" +
                             server.caFile() + "')\nl.DN = 'uid=u1,ou=people,dc=example,dc=test'\nl.Password = 'pw-one'\n";
    const std::string pem = ipwtest::Replace(ipwtest::ReadFile(store), "\n", "\\n");
    struct Case {
      std::string name, settings, expected;
    };
    // "not 0" leaves the code open: a client without a certificate must fail, but no particular
    // number is required. The subject is given here as the bare name, without a "CN=" in front. A
    // wrong subject and an unreadable store both end in 314 with no connection.
    const std::vector<Case> cases = {
        {"none", "", "not 0"},
        {"a PEM file", "l.SSLCertStoreType = 6\nl.SetSSLCertStore('" + store + "', " + std::to_string(store.size()) + ")\n", "0 1"},
        {"a PEM file, the subject named", "l.SSLCertStoreType = 6\nl.SetSSLCertStore('" + store + "', " + std::to_string(store.size()) +
                                              ")\nl.SSLCertSubject = 'qv test client'\n", "0 1"},
        {"the encoded certificate with its key", "c = '" + pem + "'\nl.SetSSLCertEncoded(c, len(c))\n", "0 1"},
        {"another subject", "l.SSLCertStoreType = 6\nl.SetSSLCertStore('" + store + "', " + std::to_string(store.size()) +
                                ")\nl.SSLCertSubject = 'someone else'\n", "314 0"},
        {"a store that cannot be read", "l.SSLCertStoreType = 6\nl.SetSSLCertStore('" + dir.file("none.pem") + "', " +
                                            std::to_string(dir.file("none.pem").size()) + ")\n", "314 0"},
    };
    for (const Case& c : cases) {
      // The expected text is written into the script, so in the "not 0" case a failed bind prints
      // exactly that. Should the bind succeed there, the script prints "0 1" instead and the
      // comparison fails.
      const std::string out = ipwtest::RunOk(head + c.settings + "r = l.Bind()\nif r <> 0 and '" + c.expected +
                                             "' == 'not 0':\n    print 'not 0'\nelse:\n    print r, l.Connected\n");
      EXPECT_EQ(out, c.expected + "\n") << c.name;
    }
    // Nothing of the certificate stays on disk.
    EXPECT_EQ(ipwtest::Shell("ls -d ${TMPDIR:-/tmp}/qv-ldap-* 2>/dev/null | wc -l"), "0\n");
  }
  ipwtest::StopProgram();
  EPA_LifeCycle_Testing_Reset();
}

}  // namespace
