// tests/src/axo_nt/axo_nt_ads_test.cpp — the directory modules against a slapd of the test's own
// on loopback (an account schema like the usual directory's, a test CA), with ldapsearch as the
// oracle: binds (StartTLS, ldaps, anonymous, refused without TLS), value types, containers,
// members, bad paths and the name translator.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "src/axo_nt/axo_nt_ads.h"
#include "src/axo_nt/axo_nt_com.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_slapd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_ads.h"
#include "tests/support/qv_kdc.h"
#include "xpl/platform/plat_env.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string adsFixture() {
  std::string ldif =
      "dn: cn=Configuration,dc=example,dc=test\nobjectClass: container\ncn: Configuration\n\n"
      "dn: cn=Partitions,cn=Configuration,dc=example,dc=test\nobjectClass: container\ncn: Partitions\n\n"
      "dn: cn=EXAMPLE,cn=Partitions,cn=Configuration,dc=example,dc=test\nobjectClass: crossRef\ncn: EXAMPLE\n"
      "nETBIOSName: EXAMPLE\nnCName: dc=example,dc=test\n\n"
      "dn: ou=people,dc=example,dc=test\nobjectClass: organizationalUnit\nou: people\ndescription: the staff\n\n"
      "dn: cn=Ann One,ou=people,dc=example,dc=test\nobjectClass: user\ncn: Ann One\nsn: One\nuid: ann\n"
      "sAMAccountName: ann\nuserPrincipalName: ann@example.test\ndisplayName: Ann One (Sales)\n"
      "objectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAUAQAAA==\nobjectGUID:: AAECAwQFBgcICQoLDA0ODw==\n"
      "userAccountControl: 512\npwdLastSet: 133000000000000000\nwhenCreated: 20240102030405Z\n"
      "isCriticalSystemObject: FALSE\nnTSecurityDescriptor:: AQAEgAAAAAA=\nqvNote:: AAGr/w==\n"
      "mail: ann@example.test\nmail: a.one@example.test\nuserPassword: ann-secret\n\n"
      "dn: cn=Bob Two,ou=people,dc=example,dc=test\nobjectClass: user\ncn: Bob Two\nsn: Two\n"
      "sAMAccountName: bob\nobjectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAUQQAAA==\nuserPassword: bob-secret\n\n"
      "dn: cn=Cid Three,ou=people,dc=example,dc=test\nobjectClass: user\ncn: Cid Three\nsn: Three\n"
      "sAMAccountName: cid\n\n"
      "dn: ou=groups,dc=example,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n"
      "dn: cn=Staff,ou=groups,dc=example,dc=test\nobjectClass: group\ncn: Staff\nsAMAccountName: staff\n"
      "member: cn=Ann One,ou=people,dc=example,dc=test\nmember: cn=Bob Two,ou=people,dc=example,dc=test\n\n"
      "dn: ou=many,dc=example,dc=test\nobjectClass: organizationalUnit\nou: many\n\n";
  // More children than one page holds.
  for (int i = 0; i < 1203; ++i)
    ldif += "dn: cn=item" + std::to_string(i) + ",ou=many,dc=example,dc=test\nobjectClass: container\ncn: item" +
            std::to_string(i) + "\n\n";
  return ldif;
}

const std::string kAdsPrologue =
    "import axo.nt.ads\nimport axo.nt.ads_containerenum\nimport axo.nt.ads_membersenum\n"
    "import axo.nt.ads_listtosid\nimport axo.nt.ads_listtooctetstring\nimport axo.ads.nametranslator\n"
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

struct ScriptResult {
  bool failed;
  std::string output, error;
};

ScriptResult adsRun(const std::string& script) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, kAdsPrologue + script, "ads_test.axo", outcome);
  }
  std::string out;
  for (size_t i = 0; i < outcome.output.size(); ++i)
    if (!(outcome.output[i] == '\r' && i + 1 < outcome.output.size() && outcome.output[i + 1] == '\n')) out += outcome.output[i];
  return {outcome.failed, out, outcome.errorClass + ": " + outcome.errorText + " line " + std::to_string(outcome.errorLine)};
}

std::string adsOk(const std::string& script) {
  ScriptResult r = adsRun(script);
  EXPECT_FALSE(r.failed) << r.error;
  return r.output;
}

std::vector<std::string> adsValuesOf(const std::string& ldif, const std::string& attribute) {
  std::vector<std::string> out;
  std::istringstream in(ldif);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(attribute + ": ", 0) == 0) out.push_back(line.substr(attribute.size() + 2));
  return out;
}

std::vector<std::string> adsLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

//! The program start of both suites: the script host with the directory and COM modules.
void StartAdsProgram() {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  for (EPA_LifeCycleRegistrar r : {AXO_ADS_NameTranslator_Register, AXO_COM_Register, AXO_COM_ENUMVariant_Register,
                                   AXO_NT_ADS_Register})
    modules.push_back(r);
  EPA_Program_Start(modules.data(), modules.size());
}

void StopAdsProgram() {
  EPA_Program_Stop();
  XPK_Testing_ResetProcessState();
  EPA_LifeCycle_Testing_Reset();
}

class AxoNtAds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartAdsProgram();
    // A password bind tries Kerberos first where the server offers GSSAPI (slapd does, with
    // Cyrus SASL's GSSAPI module installed): a realm of the test's own without a KDC and without
    // DNS look-ups keeps that attempt on this machine (the machine's krb5.conf may name any).
    s_krb = new qvtest::TempDir();
    std::ofstream(s_krb->file("krb5.conf")) << "[libdefaults]\n  default_realm = QV.NOWHERE\n  dns_lookup_kdc = false\n"
                                               "  dns_lookup_realm = false\n  rdns = false\n"
                                               "[realms]\n  QV.NOWHERE = {\n    kdc = 127.0.0.1:1\n  }\n";
    s_savedKrb5 = plat::getEnv("KRB5_CONFIG");
    plat::setEnv("KRB5_CONFIG", s_krb->file("krb5.conf"));
    qvtest::SlapdOptions options;
    options.ldif = adsFixture();
    s_server = new qvtest::SlapdServer(options);
    qvtest::SlapdOptions plain;
    plain.ldif = adsFixture().substr(0, 2000);
    plain.ldif = plain.ldif.substr(0, plain.ldif.rfind("\n\ndn: ") + 2);
    plain.tls = false;
    plain.debugLevel = 256;
    s_plain = new qvtest::SlapdServer(plain);
    if (s_server->ok()) plat::setEnv("LDAPTLS_CACERT", s_server->caFile());
  }
  static void TearDownTestSuite() {
    plat::setEnv("LDAPTLS_CACERT", std::nullopt);
    delete s_server;
    delete s_plain;
    s_server = s_plain = nullptr;
    plat::setEnv("KRB5_CONFIG", s_savedKrb5);
    delete s_krb;
    s_krb = nullptr;
    StopAdsProgram();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!s_server->ok()) GTEST_SKIP() << s_server->skipReason();
  }
  static std::string path(const std::string& dn, int port = 0) {
    return "LDAP://127.0.0.1:" + std::to_string(port != 0 ? port : s_server->port()) + (dn.empty() ? "" : "/" + dn);
  }
  static qvtest::SlapdServer* s_server;
  static qvtest::SlapdServer* s_plain;
  static qvtest::TempDir* s_krb;
  static std::optional<std::string> s_savedKrb5;
};
qvtest::SlapdServer* AxoNtAds::s_server = nullptr;
qvtest::SlapdServer* AxoNtAds::s_plain = nullptr;
qvtest::TempDir* AxoNtAds::s_krb = nullptr;
std::optional<std::string> AxoNtAds::s_savedKrb5;

const char kAnn[] = "cn=Ann One,ou=people,dc=example,dc=test";

TEST_F(AxoNtAds, BindsTakeTlsOrAnonymousAndNeverSendAPasswordInTheClear) {
  struct Case {
    const char* name;
    std::string call;
    std::string expected;
  };
  const std::string ann = path(kAnn);
  const std::vector<Case> cases = {
      {"anonymous", "axo.nt.ads.get('" + ann + "')", "Ann One"},
      {"a user without a password reads anonymously", "axo.nt.ads.get('" + ann + "', username='EXAMPLE\\\\ann')", "Ann One"},
      {"options without credentials change nothing", "axo.nt.ads.get('" + ann + "', options=2)", "Ann One"},
      {"StartTLS, NT4 user", "axo.nt.ads.get('" + ann + "', username='EXAMPLE\\\\ann', password='ann-secret')", "Ann One"},
      {"StartTLS, DN user", "axo.nt.ads.get('" + ann + "', username='" + kAnn + "', password='ann-secret')", "Ann One"},
      {"StartTLS, UPN user", "axo.nt.ads.get('" + ann + "', username='ann@example.test', password='ann-secret')", "Ann One"},
      {"ldaps", "axo.nt.ads.get('" + path(kAnn, s_server->tlsPort()) + "', username='bob', password='bob-secret', options=3)",
       "Ann One"},
      {"wrong password", "axo.nt.ads.get('" + ann + "', username='EXAMPLE\\\\ann', password='nope')",
       "ADsOpenObject [Errno -2147023570] Invalid credentials"},
      {"unknown user", "axo.nt.ads.get('" + ann + "', username='EXAMPLE\\\\zed', password='nope')",
       "ADsOpenObject [Errno -2147023570] The user name or password is incorrect."},
      {"empty password", "axo.nt.ads.get('" + ann + "', username='EXAMPLE\\\\ann', password='')",
       "ADsOpenObject [Errno -2147023570] An empty password is no credential."},
      {"no such object", "axo.nt.ads.get('" + path("cn=Nobody,dc=example,dc=test") + "')",
       "ADsGetObject [Errno -2147016656] No such object"},
  };
  for (const Case& c : cases) {
    const std::string out = adsOk("try:\n    o = " + c.call + "\n    print o['cn']\nexcept RuntimeError, e:\n    print msg(e)\n");
    EXPECT_EQ(out, c.expected + "\n") << c.name;
  }
}

TEST_F(AxoNtAds, APasswordIsRefusedWhereTlsCannotBeHad) {
  if (!s_plain->ok()) GTEST_SKIP() << s_plain->skipReason();
  const std::string ann = path(kAnn, s_plain->port());
  const std::string out = adsOk(
      "try:\n    axo.nt.ads.get('" + ann + "', username='" + kAnn + "', password='ann-secret')\n"
      "except RuntimeError, e:\n    print msg(e)\n"
      "print axo.nt.ads.get('" + ann + "')['cn']\n");
  EXPECT_EQ(out,
            "ADsOpenObject [Errno -2147016659] The session cannot be protected by TLS, so the password is not sent.\n"
            "Ann One\n");
  // The server saw the StartTLS request and the anonymous read, never a bind with the password.
  const std::string log = s_plain->slapdLog();
  EXPECT_NE(log.find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos) << log;
  EXPECT_NE(log.find("SRCH base=\"cn=Ann One"), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"cn=Ann One"), std::string::npos) << log;
}

TEST_F(AxoNtAds, EachSyntaxComesAsItsType) {
  const std::string oracle = s_server->ldapsearch("-b '" + std::string(kAnn) + "' -s base '*' +");
  struct Case {
    const char* attribute;
    std::string print;  // the script expression
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sAMAccountName (string)", "o.Get('sAMAccountName')", adsValuesOf(oracle, "sAMAccountName")[0]},
      {"userAccountControl (integer)", "o.Get('userAccountControl') + 1",
       std::to_string(std::stoi(adsValuesOf(oracle, "userAccountControl")[0]) + 1)},
      {"pwdLastSet (large integer)", "o.Get('pwdLastSet')", adsValuesOf(oracle, "pwdLastSet")[0]},
      {"isCriticalSystemObject (boolean)", "o.Get('isCriticalSystemObject')", "False"},
      {"objectSid (octets)", "axo.nt.ads_listtosid.get(o.Get('objectSid'))", "S-1-5-21-1-2-3-1104"},
      {"qvNote (octets)", "axo.nt.ads_listtooctetstring.get(o.Get('qvNote'))", "0001ABFF"},
      {"mail (two values)", "o.Get('mail')", "[\"" + adsValuesOf(oracle, "mail")[0] + "\", \"" + adsValuesOf(oracle, "mail")[1] + "\"]"},
      {"GetEx of one value", "o.GetEx('sn')", "[\"" + adsValuesOf(oracle, "sn")[0] + "\"]"},
      {"entryDN (operational, DN)", "o.Get('entryDN')", adsValuesOf(oracle, "entryDN")[0]},
      {"whenCreated (time)", "o.Get('whenCreated')[0:8]", "1/2/2024"},
      {"Name", "o['Name']", "cn=Ann One"},
      {"Class", "o['Class']", "user"},
      {"Parent", "o['Parent']", path("ou=people,dc=example,dc=test")},
      {"ADsPath", "o['ADsPath']", path(kAnn)},
      {"GUID", "o['GUID']", "000102030405060708090a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    const std::string out = adsOk("o = axo.nt.ads.get('" + path(kAnn) + "')\nprint " + c.print + "\n");
    EXPECT_EQ(out, c.expected + "\n") << c.attribute;
  }
  EXPECT_EQ(adsOk("o = axo.nt.ads.get('" + path(kAnn) + "')\n"
                  "for name in ['nTSecurityDescriptor', 'facsimileTelephoneNumber']:\n"
                  "    try:\n        o.Get(name)\n    except RuntimeError, e:\n        print msg(e)\n"),
            "Cannot marhsal ADSTYPE_NT_SECURITY_DESCRIPTOR\n"
            "Get [Errno -2147463155] The directory property cannot be found in the cache.\n");
}

TEST_F(AxoNtAds, PutAndSetInfoChangeTheEntry) {
  const std::string call = "axo.nt.ads.get('" + path("cn=Cid Three,ou=people,dc=example,dc=test") +
                           "', username='EXAMPLE\\\\ann', password='ann-secret')";
  // The fixture's access rules let only the manager write: the server's refusal comes back.
  EXPECT_EQ(adsOk("o = " + call + "\no.Put('description', 'changed')\n"
                  "try:\n    o.SetInfo()\nexcept RuntimeError, e:\n    print msg(e).split(' ')[0:3]\n"),
            "[\"SetInfo\", \"[Errno\", \"-2147016552]\"]\n");
  const std::string admin = "axo.nt.ads.get('" + path("cn=Cid Three,ou=people,dc=example,dc=test") + "', username='" +
                            qvtest::SlapdServer::adminDn() + "', password='" + s_server->adminPassword() + "')";
  EXPECT_EQ(adsOk("o = " + admin + "\no.Put('description', 'changed')\no.PutEx(3, 'mail', 'c1@example.test')\n"
                  "o.SetInfo()\nprint o.Get('description')\n"
                  "o.Put('description', 'v' * 3000000)\no.SetInfo()\no.GetInfo()\nprint len(o.Get('description'))\n"
                  "o.Put('description', 'changed')\no.SetInfo()\n"),
            "changed\n3000000\n");
  const std::string oracle = s_server->ldapsearch("-b 'cn=Cid Three,ou=people,dc=example,dc=test' -s base description mail");
  EXPECT_EQ(adsValuesOf(oracle, "description"), std::vector<std::string>{"changed"});
  EXPECT_EQ(adsValuesOf(oracle, "mail"), (std::vector<std::string>{"c1@example.test"}));
}

TEST_F(AxoNtAds, ContainersListTheirChildrenAsLdapsearchOneLevel) {
  for (const char* ou : {"ou=people,dc=example,dc=test", "ou=many,dc=example,dc=test", "cn=Ann One,ou=people,dc=example,dc=test"}) {
    const std::string out = adsOk("o = axo.nt.ads.get('" + path(ou) +
                                  "')\nfor c in axo.nt.ads_containerenum.get(o).All():\n    print c['ADsPath']\n");
    std::vector<std::string> expected;
    for (const std::string& dn : adsValuesOf(s_server->ldapsearch("-s one -E pr=500/noprompt -b '" + std::string(ou) + "' 1.1"), "dn"))
      expected.push_back(path(dn));
    std::vector<std::string> got = adsLines(out);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << ou;
    if (std::string(ou).find("many") != std::string::npos) { EXPECT_EQ(got.size(), 1203u); }
  }
  EXPECT_EQ(adsOk("print axo.nt.ads_containerenum.get(5), axo.nt.ads_membersenum.get('x')\n"), "None None\n");
}

TEST_F(AxoNtAds, MembersAreTheGroupsMemberValues) {
  const std::string out = adsOk("g = axo.nt.ads.get('" + path("cn=Staff,ou=groups,dc=example,dc=test") +
                                "')\nfor m in axo.nt.ads_membersenum.get(g).All():\n    print m.Get('sAMAccountName'), m['ADsPath']\n"
                                "try:\n    axo.nt.ads_membersenum.get(axo.nt.ads.get('" + path(kAnn) + "'))\n"
                                "except RuntimeError, e:\n    print msg(e)\n");
  std::vector<std::string> expected;
  const std::string oracle = s_server->ldapsearch("-b 'cn=Staff,ou=groups,dc=example,dc=test' -s base member");
  for (const std::string& dn : adsValuesOf(oracle, "member")) {
    const std::string sam = adsValuesOf(s_server->ldapsearch("-b '" + dn + "' -s base sAMAccountName"), "sAMAccountName")[0];
    expected.push_back(sam + " " + path(dn));
  }
  expected.push_back("QueryInterface [Errno -2147467262] No such interface supported");
  EXPECT_EQ(adsLines(out), expected);
}

TEST_F(AxoNtAds, BadPathsAreRefusedWithTheirCode) {
  const std::vector<std::string> paths = {
      "ldap://127.0.0.1/dc=example,dc=test", "LDAP:/dc=example,dc=test", "WinNT://host/user", "LDAP://",
      "LDAP://127.0.0.1:99999/dc=example,dc=test", "LDAP://127.0.0.1:12a/dc=x", "LDAP://ho st/dc=example,dc=test",
      "LDAP://127.0.0.1/dc=example,=test", "LDAP://127.0.0.1/\\xff\\xfe=\\x01", std::string("LDAP://") + std::string(70000, 'a'),
  };
  for (const std::string& p : paths) {
    std::string literal;
    for (char c : p) literal += c == '\'' ? std::string("\\'") : std::string(1, c);
    const std::string out = adsOk("try:\n    axo.nt.ads.get('" + literal + "')\nexcept RuntimeError, e:\n    print msg(e)\n");
    EXPECT_EQ(out, "ADsGetObject [Errno -2147463168] An invalid directory pathname was passed.\n") << p.substr(0, 80);
  }
}

TEST_F(AxoNtAds, TheTranslatorRoundTripsEveryFormTheEntryHolds) {
  const std::string server = "127.0.0.1:" + std::to_string(s_server->port());
  const std::string oracle = s_server->ldapsearch("-b '" + std::string(kAnn) + "' -s base sAMAccountName userPrincipalName displayName");
  const std::string netbios = adsValuesOf(s_server->ldapsearch("-b dc=example,dc=test '(objectClass=crossRef)' nETBIOSName"), "nETBIOSName")[0];
  const std::string out = adsOk(
      "t = axo.ads.nametranslator.create('SERVER', '" + server + "')\n"
      "for kind in ['1779', 'CANONICAL', 'NT4', 'DISPLAY', 'GUID', 'USER_PRINCIPAL_NAME', 'CANONICAL_EX', 'SID_OR_SID_HISTORY_NAME']:\n"
      "    name = t.translate('" + std::string(kAnn) + "', '1779', kind)\n"
      "    back = t.translate(name, kind, '1779')\n"
      "    again = t.translate(name, 'UNKNOWN', '1779')\n"
      "    print kind + '|' + name.replace('\\n', '<nl>') + '|' + back + '|' + again\n");
  const std::string dn = kAnn;
  const std::vector<std::string> expected = {
      "1779|" + dn + "|" + dn + "|" + dn,
      "CANONICAL|example.test/people/Ann One|" + dn + "|" + dn,
      "NT4|" + netbios + "\\" + adsValuesOf(oracle, "sAMAccountName")[0] + "|" + dn + "|" + dn,
      "DISPLAY|" + adsValuesOf(oracle, "displayName")[0] + "|" + dn + "|" + dn,
      "GUID|{03020100-0504-0706-0809-0a0b0c0d0e0f}|" + dn + "|" + dn,
      "USER_PRINCIPAL_NAME|" + adsValuesOf(oracle, "userPrincipalName")[0] + "|" + dn + "|" + dn,
      "CANONICAL_EX|example.test/people<nl>Ann One|" + dn + "|" + dn,
      "SID_OR_SID_HISTORY_NAME|S-1-5-21-1-2-3-1104|" + dn + "|" + dn,
  };
  EXPECT_EQ(adsLines(out), expected);
}

TEST_F(AxoNtAds, TheTranslatorsFailuresNameTheirStep) {
  const std::string server = "127.0.0.1:" + std::to_string(s_server->port());
  struct Case {
    const char* name;
    std::string script, expected;
  };
  const std::string make = "t = axo.ads.nametranslator.create('SERVER', '" + server + "')\n";
  const std::vector<Case> cases = {
      {"lower-case type", make + "t.translate('EXAMPLE\\\\ann', 'nt4', '1779')", "Invalid name type: nt4"},
      {"bad init type", "axo.ads.nametranslator.create('dns', '" + server + "')", "Invalid name translator path type: dns"},
      {"unsupported type", make + "t.translate('EXAMPLE\\\\ann', 'NT4', 'DOMAIN_SIMPLE')",
       "IID_IADsNameTranslate->Get [Errno -2147467263] Not implemented"},
      {"unknown name", make + "t.translate('EXAMPLE\\\\nobody', 'NT4', '1779')",
       "IID_IADsNameTranslate->Set [Errno -2147016426] Name translation: Could not find the name or insufficient right to see name."},
      {"unknown domain", make + "t.translate('OTHER\\\\ann', 'NT4', '1779')",
       "IID_IADsNameTranslate->Set [Errno -2147016426] Name translation: Could not find the name or insufficient right to see name."},
      {"no display name", make + "t.translate('EXAMPLE\\\\cid', 'NT4', 'DISPLAY')",
       "IID_IADsNameTranslate->Get [Errno -2147016424] Name translation: Input name found, but not the associated output format."},
      {"InitEx, wrong password", "axo.ads.nametranslator.create('SERVER', '" + server +
                                     "', username='ann', domain='EXAMPLE', password='nope')",
       "IID_IADsNameTranslate->InitEx [Errno -2147023570] Invalid credentials"},
      {"InitEx", "t = axo.ads.nametranslator.create('SERVER', '" + server +
                     "', username='ann', domain='EXAMPLE', password='ann-secret')\nprint t.translate('EXAMPLE\\\\bob', 'NT4', '1779')",
       "cn=Bob Two,ou=people,dc=example,dc=test"},
      {"methods", make + "print t.listtosid([1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0]), t.listtooctetstring([1, 171, 255])",
       "S-1-5-32-544 01ABFF"},
  };
  for (const Case& c : cases) {
    const std::string out = adsOk("try:\n" + [&] {
      std::string indented;
      std::istringstream in(c.script);
      std::string line;
      while (std::getline(in, line)) indented += "    " + line + "\n";
      return indented;
    }() + "except RuntimeError, e:\n    print msg(e)\n");
    EXPECT_EQ(out, c.expected + "\n") << c.name;
  }
}

//! ADsGetObject with the thread's own credentials against a slapd of a realm the test makes:
//! its Kerberos ticket by SASL/GSSAPI once kinit has run, anonymous before.
class AxoNtAdsKerberos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartAdsProgram();
    s_realm = new qvtest::KdcRealm();
    if (!s_realm->ok()) return;
    const std::string keytab = s_realm->file("ldap.keytab");
    if (!s_realm->addPrincipal("ann", "ann-kerberos") || !s_realm->addService("ldap/localhost", keytab)) {
      s_why = "the principals could not be made: " + s_realm->log();
      return;
    }
    // slapd finds its key through the environment it starts with.
    plat::setEnv("KRB5_KTNAME", keytab);
    qvtest::SlapdOptions options;
    options.ldif = adsFixture().substr(0, adsFixture().find("dn: ou=many"));
    options.tls = false;
    options.debugLevel = 256;
    options.extraConfig = std::string("sasl-host localhost\nsasl-realm ") + qvtest::KdcRealm::realm() +
                          "\nauthz-regexp \"uid=([^,]*),(cn=qv.test,)?cn=gssapi,cn=auth\" "
                          "\"ldap:///dc=example,dc=test??sub?(sAMAccountName=$1)\"\n";
    s_server = new qvtest::SlapdServer(options);
    plat::setEnv("KRB5_KTNAME", std::nullopt);
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_realm;
    s_server = nullptr;
    s_realm = nullptr;
    StopAdsProgram();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!s_realm->ok()) GTEST_SKIP() << s_realm->skipReason();
    ASSERT_TRUE(s_why.empty()) << s_why;
    if (!s_server->ok()) GTEST_SKIP() << s_server->skipReason();
  }
  static qvtest::KdcRealm* s_realm;
  static qvtest::SlapdServer* s_server;
  static std::string s_why;
};
qvtest::KdcRealm* AxoNtAdsKerberos::s_realm = nullptr;
qvtest::SlapdServer* AxoNtAdsKerberos::s_server = nullptr;
std::string AxoNtAdsKerberos::s_why;

TEST_F(AxoNtAdsKerberos, TheThreadsTicketBindsByGssapi) {
  // Only the entry itself reads its userPassword (the harness's rule): the anonymous read misses it.
  const std::string read = "o = axo.nt.ads.get('LDAP://localhost:" + std::to_string(s_server->port()) + "/" + kAnn +
                           "')\nprint o['cn']\ntry:\n    print o.Get('userPassword')\nexcept RuntimeError, e:\n"
                           "    print 'hidden'\n";
  s_realm->kdestroy();
  EXPECT_EQ(adsOk(read), "Ann One\nhidden\n");
  EXPECT_EQ(s_server->slapdLog().find("mech=GSSAPI"), std::string::npos);
  ASSERT_TRUE(s_realm->kinit("ann", "ann-kerberos")) << s_realm->log();
  EXPECT_EQ(adsOk(read), "Ann One\n[97, 110, 110, 45, 115, 101, 99, 114, 101, 116]\n");  // "ann-secret"
  // The oracle: slapd's own log of the bind, as the mapped entry.
  const std::string log = s_server->slapdLog();
  EXPECT_NE(log.find("mech=GSSAPI"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_NE(log.find("dn=\"cn=ann one,ou=people,dc=example,dc=test\""), std::string::npos);
  s_realm->kdestroy();
}

TEST_F(AxoNtAdsKerberos, AUserAndPasswordLogOnWithKerberos) {
  // No ticket of the thread's own, and no TLS on this server: a simple bind would be refused.
  s_realm->kdestroy();
  const std::string ann = "LDAP://localhost:" + std::to_string(s_server->port()) + "/" + kAnn;
  struct Case {
    const char* name;
    std::string user, password, options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a bare name in the default realm", "ann", "ann-kerberos", "",
       "Ann One\n[97, 110, 110, 45, 115, 101, 99, 114, 101, 116]\n"},
      {"a UPN, its realm in upper case", "ann@qv.test", "ann-kerberos", "",
       "Ann One\n[97, 110, 110, 45, 115, 101, 99, 114, 101, 116]\n"},
      {"a password the KDC refuses", "ann", "wrong", "",
       "ADsOpenObject [Errno -2147023570] The user name or password is incorrect.\n"},
      {"without secure authentication: the simple bind, which needs TLS", "ann", "ann-kerberos", ", options=32",
       "ADsOpenObject [Errno -2147016659] The session cannot be protected by TLS, so the password is not sent.\n"},
  };
  for (const Case& c : cases) {
    const size_t logBefore = s_server->slapdLog().size();
    const std::string out = adsOk("try:\n    o = axo.nt.ads.get('" + ann + "', username='" + c.user + "', password='" +
                                  c.password + "'" + c.options + ")\n    print o['cn']\n    print o.Get('userPassword')\n"
                                  "except RuntimeError, e:\n    print msg(e)\n");
    EXPECT_EQ(out, c.expected) << c.name;
    const std::string log = s_server->slapdLog().substr(logBefore);
    const bool bound = c.expected.rfind("Ann One", 0) == 0;
    // The oracle: slapd's log of a GSSAPI bind as the mapped entry, and no simple bind ever.
    EXPECT_EQ(log.find("mech=GSSAPI") != std::string::npos, bound) << c.name << "\n" << log;
    if (bound) {
      EXPECT_NE(log.find("dn=\"cn=ann one,ou=people,dc=example,dc=test\""), std::string::npos) << c.name;
    }
    EXPECT_EQ(log.find("method=128"), std::string::npos) << c.name;
  }
  // The credentials were the connection's own: the thread's cache is still empty.
  EXPECT_NE(qvtest::runOracle("klist -s; echo $?"), "0\n");
}

}  // namespace
