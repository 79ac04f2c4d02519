// tests/src/axo_nt/domain/axo_nt_domain_test.cpp — a domain's accounts through winbind, against
// a Samba AD domain controller the program provisions once (tests/support/qv_addc.h): the
// platform's account calls, the resolver's lookupsid and lookupname and a scan's owner registry,
// compared with what
// wbinfo (the same winbindd) and samba-tool (the domain's own database, no winbind) report.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/axo_nt/axo_nt_resolver.h"
#include "tests/src/axo_nt/axo_nt_resolver_run.h"
#include "src/duv/duv_ntfs_entity.h"
#include "src/duv/duv_ntfs_info.h"
#include "tests/support/qv_addc.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_sid.h"
#include "xpl/platform/plat_syserror.h"
#include "xpl/platform/plat_winbind.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

constexpr char kRealm[] = "TEST.QV";
constexpr char kFlat[] = "TESTQV";
// A domain no winbind knows.
constexpr char kStrangerSid[] = "S-1-5-21-1-2-3-1001";

std::string domTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string domLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

//! Single quotes for the shell.
std::string domQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct WbinfoSid {
  std::string domain, name;
  int use = 0;
};

//! `wbinfo -s SID`: "DOMAIN\name N".
WbinfoSid wbinfoSidToName(const std::string& sid) {
  const std::string line = domTrim(qvtest::runOracle("/usr/bin/wbinfo -s " + domQuote(sid)));
  WbinfoSid out;
  const size_t space = line.rfind(' '), slash = line.find('\\');
  if (space == std::string::npos || slash == std::string::npos || slash > space) return out;
  out.domain = line.substr(0, slash);
  out.name = line.substr(slash + 1, space - slash - 1);
  out.use = std::stoi(line.substr(space + 1));
  return out;
}

//! `wbinfo -n NAME`: "SID SID_USER (1)" → the SID.
std::string wbinfoNameToSid(const std::string& name) {
  const std::string line = qvtest::runOracle("/usr/bin/wbinfo -n " + domQuote(name));
  return line.substr(0, line.find(' '));
}

//! Attributes of an object, as `samba-tool user|group show` reads them from sam.ldb.
std::map<std::string, std::string> samAttributes(const qvtest::DomainController& dc, const std::string& kind,
                                                 const std::string& object) {
  std::istringstream out(qvtest::runOracle("/usr/bin/samba-tool " + kind + " show " + domQuote(object) + " -H " +
                                           domQuote(dc.samDatabase()) +
                                           " --attributes=objectSid,sAMAccountName 2>/dev/null"));
  std::map<std::string, std::string> found;
  std::string line;
  while (std::getline(out, line)) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) found[line.substr(0, colon)] = domTrim(line.substr(colon + 2));
  }
  return found;
}

//! The rows of a table of a scan file, each column's value as text.
std::vector<std::map<std::string, std::string>> domTableRows(const std::string& file, const std::string& table) {
  SMF_Reader reader;
  reader.open(file);
  SMF_ReaderTable t;
  t.connect(reader, table);
  std::vector<std::map<std::string, std::string>> rows;
  for (int64_t i = 0; i < t.getRowCount(); ++i) {
    t.next();
    std::map<std::string, std::string> row;
    for (int c = 0; c < t.getFieldCount(); ++c) {
      SMF_Value v;
      t.getString(c, v);
      row[t.schema().getFieldName(c)] = v.isList() ? SMF_ValueRepr(v) : SMF_ValueText(v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string domRun(const std::string& script) { return axoNtResolverRun(script, "domain_test.axo"); }

void domStartResolver() {
  EPA_LifeCycle_Testing_Reset();
  XPK_Testing_ResetProcessState();
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(AXO_NT_Resolver_Register);
  EPA_Program_Start(modules.data(), modules.size());
}

void domStopResolver() {
  EPA_Program_Stop();
  XPK_Testing_ResetProcessState();
  EPA_LifeCycle_Testing_Reset();
}

class DomainAccounts : public ::testing::Test {
 protected:
  // Provisioning takes most of the program's time: once, for every case.
  static void SetUpTestSuite() {
    s_dc = std::make_unique<qvtest::DomainController>(kRealm, kFlat);
    domStartResolver();
  }
  static void TearDownTestSuite() {
    domStopResolver();
    s_dc.reset();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!s_dc->ok()) GTEST_SKIP() << s_dc->skipReason();
  }
  static const qvtest::DomainController& dc() { return *s_dc; }
  static std::string sidOf(const std::string& rid) { return s_dc->domainSid() + "-" + rid; }

  static std::unique_ptr<qvtest::DomainController> s_dc;
};
std::unique_ptr<qvtest::DomainController> DomainAccounts::s_dc;

TEST_F(DomainAccounts, TheDomainsOwnDatabaseNamesTheSidsWinbindResolves) {
  // The oracles agree with each other before either is used: samba-tool reads sam.ldb, wbinfo
  // asks winbindd.
  EXPECT_EQ(samAttributes(dc(), "user", "Administrator")["objectSid"], sidOf("500"));
  EXPECT_EQ(samAttributes(dc(), "group", "Domain Users")["objectSid"], sidOf("513"));
  EXPECT_EQ(wbinfoNameToSid(std::string(kFlat) + "\\Administrator"), sidOf("500"));
  EXPECT_EQ(wbinfoNameToSid(std::string(kFlat) + "\\Domain Users"), sidOf("513"));
}

TEST_F(DomainAccounts, DomainSidsResolveAsWinbindAnswers) {
  struct Case {
    std::string rid;
    plat::SidUseKind use;
    const char* samKind;    // samba-tool's object kind
    const char* samObject;  // its name there
  };
  const std::vector<Case> cases = {
      {"500", plat::SidUseKind::kUser, "user", "Administrator"},
      {"501", plat::SidUseKind::kUser, "user", "Guest"},
      {"512", plat::SidUseKind::kGroup, "group", "Domain Admins"},
      {"513", plat::SidUseKind::kGroup, "group", "Domain Users"},
      {"502", plat::SidUseKind::kUser, "user", "krbtgt"},
  };
  for (const Case& c : cases) {
    const std::string text = sidOf(c.rid);
    plat::Sid sid;
    ASSERT_TRUE(plat::parseSidText(text, sid)) << text;
    EXPECT_TRUE(plat::isDomainSid(sid)) << text;
    plat::AccountName account;
    ASSERT_TRUE(plat::lookupAccountSid(sid, account)) << text;
    const WbinfoSid expected = wbinfoSidToName(text);
    EXPECT_EQ(account.domain, expected.domain) << text;
    EXPECT_EQ(account.name, expected.name) << text;
    EXPECT_EQ(static_cast<int>(account.use), expected.use) << text;
    EXPECT_EQ(account.use, c.use) << text;
    EXPECT_TRUE(account.domainAccount) << text;
    EXPECT_EQ(account.domain, kFlat) << text;
    // The same account in the domain's database (winbind may spell the name in lower case).
    std::map<std::string, std::string> sam = samAttributes(dc(), c.samKind, c.samObject);
    EXPECT_EQ(domLower(sam["objectSid"]), domLower(text)) << c.samObject;
    EXPECT_EQ(domLower(sam["sAMAccountName"]), domLower(account.name)) << text;
  }
}

TEST_F(DomainAccounts, NamesResolveToTheDomainsSids) {
  struct Case {
    std::string name;
    std::string rid;
    plat::SidUseKind use;
  };
  const std::string flat = kFlat;
  const std::vector<Case> cases = {
      {flat + "\\Administrator", "500", plat::SidUseKind::kUser},
      {domLower(flat) + "\\administrator", "500", plat::SidUseKind::kUser},
      {flat + "\\Domain Users", "513", plat::SidUseKind::kGroup},
      // No local account of these names: the domain's, as Windows looks there after the local ones.
      {"Domain Admins", "512", plat::SidUseKind::kGroup},
      {"krbtgt", "502", plat::SidUseKind::kUser},
  };
  for (const Case& c : cases) {
    plat::Sid sid;
    plat::AccountName account;
    ASSERT_TRUE(plat::lookupAccountName(c.name, sid, account)) << c.name;
    EXPECT_EQ(plat::sidToText(sid), sidOf(c.rid)) << c.name;
    EXPECT_EQ(plat::sidToText(sid), wbinfoNameToSid(c.name)) << c.name;
    EXPECT_EQ(account.use, c.use) << c.name;
    EXPECT_EQ(account.domain, kFlat) << c.name;
    EXPECT_TRUE(account.domainAccount) << c.name;
  }
  // A name of the domain that the domain does not hold.
  plat::Sid sid;
  plat::AccountName account;
  EXPECT_FALSE(plat::lookupAccountName(flat + "\\nosuchuser", sid, account));
  EXPECT_EQ(plat::winbindLookupName(flat, "nosuchuser", sid, account), plat::kErrorNoneMapped);
}

TEST_F(DomainAccounts, UnknownSidsAreNotMapped) {
  for (const std::string& text : {sidOf("9999"), std::string(kStrangerSid)}) {
    plat::Sid sid;
    ASSERT_TRUE(plat::parseSidText(text, sid));
    plat::AccountName account;
    EXPECT_FALSE(plat::lookupAccountSid(sid, account)) << text;
    EXPECT_EQ(plat::winbindLookupSid(sid, account), plat::kErrorNoneMapped) << text;
    // wbinfo knows neither.
    EXPECT_THROW(qvtest::runOracle("/usr/bin/wbinfo -s " + text + " >/dev/null 2>&1"), std::runtime_error) << text;
  }
  // Only domain SIDs go to winbind.
  plat::Sid builtin;
  ASSERT_TRUE(plat::parseSidText("S-1-5-32-544", builtin));
  plat::AccountName account;
  EXPECT_EQ(plat::winbindLookupSid(builtin, account), plat::kErrorInvalidSid);
}

TEST_F(DomainAccounts, SidsMapToTheIdsWinbindGives) {
  struct Case {
    std::string rid;
    bool isGroup;
  };
  for (const Case& c : std::vector<Case>{{"500", false}, {"513", true}, {"512", true}}) {
    const std::string text = sidOf(c.rid);
    plat::Sid sid;
    ASSERT_TRUE(plat::parseSidText(text, sid));
    bool isGroup = !c.isGroup;
    uint32_t id = 0xFFFFFFFF;
    ASSERT_TRUE(plat::resolveAccountSid(sid, isGroup, id)) << text;
    EXPECT_EQ(isGroup, c.isGroup) << text;
    const std::string oracle = domTrim(qvtest::runOracle(std::string("/usr/bin/wbinfo ") + (c.isGroup ? "-Y " : "-S ") + text));
    EXPECT_EQ(std::to_string(id), oracle) << text;
  }
  plat::Sid stranger;
  ASSERT_TRUE(plat::parseSidText(kStrangerSid, stranger));
  bool isGroup = false;
  uint32_t id = 0;
  EXPECT_FALSE(plat::resolveAccountSid(stranger, isGroup, id));
}

TEST_F(DomainAccounts, TheResolverAnswersDomainAccounts) {
  const WbinfoSid admin = wbinfoSidToName(sidOf("500"));
  const WbinfoSid users = wbinfoSidToName(sidOf("513"));
  const std::string out = domRun(
      "print r.lookupsid('" + sidOf("500") + "')\n"
      "print r.lookupsid('" + sidOf("513") + "')\n"
      "print r.lookupsid('" + sidOf("500") + "', detect_disabled_accounts=1)\n"
      "print r.lookupname('" + std::string(kFlat) + "\\\\Administrator')\n"
      "print r.lookupname('" + std::string(kFlat) + "\\\\Domain Users')\n"
      "print r.lookupname('" + std::string(kFlat) + "\\\\nosuchuser')\n"
      "print r.lookupsid('" + sidOf("9999") + "', no_exception=1)\n"
      "for sid in ['" + sidOf("9999") + "', '" + kStrangerSid + "']:\n"
      "    try:\n"
      "        r.lookupsid(sid)\n"
      "        print 'resolved', sid\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0], e.numbers['errno']\n");
  const std::string adminTuple = "('" + admin.domain + "', '" + admin.name + "', 'User')\n";
  EXPECT_EQ(out, adminTuple + "('" + users.domain + "', '" + users.name + "', 'Group')\n" + adminTuple +
                     "('" + std::string(kFlat) + "', '" + sidOf("500") + "', 'User')\n"
                     "('" + std::string(kFlat) + "', '" + sidOf("513") + "', 'Group')\n"
                     "()\n()\nLookupAccountSid 1332\nLookupAccountSid 1332\n");
}

// A scan's owner registry names a domain's owners by their domain accounts; their details are
// not this computer's (a local user of the same name must not lend its record).
TEST_F(DomainAccounts, AScanRecordsDomainOwnersAsTheirAccounts) {
  XPK_Trace trace;
  qvtest::TempDir dir;
  DUV_StorageScan_NTFS_Info info;
  info.resolveTarget(dir.path());
  info.readOptions(AXO_Object());
  const std::string file = dir.file("scan.fsi");
  auto writer = std::make_unique<SMF_Writer>(SMF_GenerationKind::genA);
  writer->open(file);
  auto entity = std::make_unique<DUV_StorageScan_NTFS::Entity>(info, *writer);
  entity->createTables();
  int32_t admin = 0, users = 0, again = 0, stranger = 0;
  entity->lookupSid(sidOf("500"), admin);
  entity->lookupSid(sidOf("513"), users);
  entity->lookupSid(sidOf("500"), again);
  entity->lookupSid(kStrangerSid, stranger);
  EXPECT_EQ(admin, 2);
  EXPECT_EQ(users, 3);
  EXPECT_EQ(again, 2);
  EXPECT_EQ(stranger, 4);
  writer->close();
  entity.reset();
  writer.reset();
  const WbinfoSid adminName = wbinfoSidToName(sidOf("500"));
  const WbinfoSid usersName = wbinfoSidToName(sidOf("513"));
  const auto rows = domTableRows(file, "Entity");
  ASSERT_EQ(rows.size(), 4u);
  auto row = [&](size_t i, const char* column) { return rows[i].at(column); };
  EXPECT_EQ(row(1, "SID"), sidOf("500"));
  EXPECT_EQ(row(1, "Name"), "['" + adminName.domain + "', '" + adminName.name + "']");
  EXPECT_EQ(row(1, "Type"), "SidTypeUser");
  EXPECT_EQ(row(1, "FullName"), adminName.name);
  EXPECT_EQ(row(1, "HomePath"), "");
  EXPECT_EQ(row(1, "LoginDisabled"), "0");
  EXPECT_EQ(row(2, "Name"), "['" + usersName.domain + "', '" + usersName.name + "']");
  EXPECT_EQ(row(2, "Type"), "SidTypeGroup");
  EXPECT_EQ(row(3, "Name"), std::string("['") + kStrangerSid + "']");
  EXPECT_EQ(row(3, "Type"), "SidTypeError");
}

// Run last in the suite's order, but it leaves the controller running again for any case after.
TEST_F(DomainAccounts, WinbindStoppedAnswersNoneMappedAndRecovers) {
  plat::Sid admin;
  ASSERT_TRUE(plat::parseSidText(sidOf("500"), admin));
  plat::AccountName account;
  ASSERT_TRUE(plat::lookupAccountSid(admin, account));
  s_dc->stop();
  // The library's connection to winbindd is gone with it.
  EXPECT_EQ(plat::winbindLookupSid(admin, account), plat::kErrorNoneMapped);
  EXPECT_FALSE(plat::lookupAccountSid(admin, account));
  plat::Sid sid;
  EXPECT_FALSE(plat::lookupAccountName(std::string(kFlat) + "\\Administrator", sid, account));
  bool isGroup = false;
  uint32_t id = 0;
  EXPECT_EQ(plat::winbindSidToId(admin, isGroup, id), plat::kErrorNoneMapped);
  EXPECT_EQ(domRun("try:\n"
                   "    r.lookupsid('" + sidOf("500") + "')\n"
                   "except Exception, e:\n"
                   "    print msg(e).split(' ')[0], e.numbers['errno']\n"
                   "print r.lookupsid('" + sidOf("500") + "', no_exception=1)\n"),
            "LookupAccountSid 1332\n()\n");
  ASSERT_TRUE(s_dc->restart()) << s_dc->skipReason();
  EXPECT_TRUE(plat::lookupAccountSid(admin, account));
  EXPECT_EQ(account.name, wbinfoSidToName(sidOf("500")).name);
}

// No winbindd at all (an empty /run/samba of the program's own): domain SIDs are not mapped.
class NoWinbind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_why = ::geteuid() == 0 ? qvtest::PrivateSambaRuntime() : "an empty /run/samba of its own needs root";
    domStartResolver();
  }
  static void TearDownTestSuite() { domStopResolver(); }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!s_why.empty()) GTEST_SKIP() << s_why;
  }
  static std::string s_why;
};
std::string NoWinbind::s_why;

TEST_F(NoWinbind, DomainAccountsAreNotMapped) {
  plat::Sid sid;
  ASSERT_TRUE(plat::parseSidText(kStrangerSid, sid));
  plat::AccountName account;
  EXPECT_EQ(plat::winbindLookupSid(sid, account), plat::kErrorNoneMapped);
  EXPECT_FALSE(plat::lookupAccountSid(sid, account));
  plat::Sid found;
  EXPECT_EQ(plat::winbindLookupName(kFlat, "Administrator", found, account), plat::kErrorNoneMapped);
  EXPECT_FALSE(plat::lookupAccountName(std::string(kFlat) + "\\Administrator", found, account));
  EXPECT_EQ(domRun("try:\n"
                   "    r.lookupsid('" + std::string(kStrangerSid) + "')\n"
                   "except Exception, e:\n"
                   "    print msg(e)\n"
                   "print r.lookupname('" + std::string(kFlat) + "\\\\Administrator')\n"),
            "LookupAccountSid (1332) No mapping between account names and security IDs was done.\n()\n");
}

}  // namespace
