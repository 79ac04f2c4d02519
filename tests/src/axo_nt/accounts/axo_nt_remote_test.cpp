// tests/src/axo_nt/accounts/axo_nt_remote_test.cpp — "axo.nt.resolver" naming another computer:
// a loopback smbd with accounts of its own (its passdb: this user, a disabled "daemon", a local
// group), asked over SMB/LSA; the oracles are Samba's own passdb tools (pdbedit, net sam).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/axo_nt/axo_nt_ads.h"
#include "src/axo_nt/axo_nt_com.h"
#include "src/axo_nt/axo_nt_resolver.h"
#include "tests/src/axo_nt/axo_nt_resolver_run.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_serverprocess.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string remoteRun(const std::string& script) { return axoNtResolverRun(script, "remote_test.axo"); }

std::string remoteTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AxoNtRemoteAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    for (EPA_LifeCycleRegistrar r : {AXO_COM_ENUMVariant_Register, AXO_NT_ADS_Register, AXO_NT_Resolver_Register})
      modules.push_back(r);
    EPA_Program_Start(modules.data(), modules.size());
    share = new qvtest::TempDir();
    smbd = new qvtest::SmbServer(share->path(), "data");
    if (!smbd->ok() || !smbd->descriptorsReachable()) return;
    // The server's own accounts, in its passdb only: a second, disabled user ("daemon" exists
    // on every Debian system) and a local group holding this user.
    const std::string conf = smbd->serverConfig();
    const std::string log = share->path() + "/setup.log";
    const std::string pw = qvtest::RandomPassword();
    ready = qvtest::RunProgram({"/usr/bin/smbpasswd", "-c", conf, "-a", "-s", "daemon"}, pw + "\n" + pw + "\n", log) == 0 &&
            qvtest::RunProgram({"/usr/bin/smbpasswd", "-c", conf, "-d", "daemon"}, "", log) == 0 &&
            qvtest::RunProgram({"/usr/bin/net", "-s", conf, "groupmap", "add", "ntgroup=qvlocal", "unixgroup=root", "type=local"},
                               "", log) == 0 &&
            qvtest::RunProgram({"/usr/bin/net", "-s", conf, "sam", "addmem", "qvlocal", smbd->user()}, "", log) == 0;
  }
  static void TearDownTestSuite() {
    plat::SmbContext::releaseThread();
    delete smbd;
    delete share;
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override {
    QV_REQUIRE_SERVER();
    if (!smbd->ok()) GTEST_SKIP() << "no loopback smbd: " << smbd->skipReason();
    if (!smbd->descriptorsReachable()) GTEST_SKIP() << "libnetapi dials the standard port: needs a network namespace";
    ASSERT_TRUE(ready) << "the server's accounts could not be made";
    plat::setEnv("QV_SMB_USER", smbd->user());
    plat::setEnv("QV_SMB_PASSWORD", smbd->password());
  }
  void TearDown() override {
    plat::setEnv("QV_SMB_USER", std::nullopt);
    plat::setEnv("QV_SMB_PASSWORD", std::nullopt);
  }
  //! The SID the server's passdb gives `user` (pdbedit's "User SID:").
  static std::string passdbSid(const std::string& user) {
    return remoteTrim(qvtest::runOracle("pdbedit -s " + smbd->serverConfig() + " -L -v " + user +
                                        " 2>/dev/null | awk '/^User SID:/ { print $3 }'"));
  }
  static qvtest::TempDir* share;
  static qvtest::SmbServer* smbd;
  static bool ready;
};
qvtest::TempDir* AxoNtRemoteAccounts::share = nullptr;
qvtest::SmbServer* AxoNtRemoteAccounts::smbd = nullptr;
bool AxoNtRemoteAccounts::ready = false;

TEST_F(AxoNtRemoteAccounts, SidsAndNamesOfAnotherComputer) {
  const std::string user = smbd->user();
  const std::string userSid = passdbSid(user);
  const std::string daemonSid = passdbSid("daemon");
  ASSERT_EQ(userSid.rfind("S-1-5-21-", 0), 0u) << userSid;
  const std::string domainSid = userSid.substr(0, userSid.rfind('-'));
  const std::string out = remoteRun(
      "m = '127.0.0.1'\n"
      "print r.lookupsid('" + userSid + "', machine=m)\n"
      "print r.lookupsid('" + daemonSid + "', machine='\\\\\\\\' + m)\n"
      "print r.lookupsid('" + daemonSid + "', machine=m, detect_disabled_accounts=1)\n"
      "print r.lookupsid('" + userSid + "', machine=m, detect_disabled_accounts=1)\n"
      "print r.lookupsid('S-1-5-32-544', machine=m)\n"
      "print r.lookupsid('" + domainSid + "-4242', machine=m, no_exception=1)\n"
      "try:\n"
      "    r.lookupsid('" + domainSid + "-4242', machine=m)\n"
      "except Exception, e:\n"
      "    print msg(e)\n"
      "print r.lookupname('" + user + "', machine=m)\n"
      "print r.lookupname('QVTEST\\\\daemon', machine=m)\n"
      "print r.lookupname('qvlocal', machine=m)[0], r.lookupname('qvlocal', machine=m)[2]\n"
      "print r.lookupname('no_such_account_qv', machine=m)\n"
      "print r.lookupname('bad;name', machine=m)\n");
  EXPECT_EQ(out, "('QVTEST', '" + user + "', 'User')\n"
                 "('QVTEST', 'daemon', 'User')\n"
                 "('QVTEST', 'daemon', 'Disabled')\n"
                 "('QVTEST', '" + user + "', 'User')\n"
                 "('BUILTIN', 'Administrators', 'Alias')\n"
                 "()\n"
                 "LookupAccountSid (1332) No mapping between account names and security IDs was done.\n"
                 "('QVTEST', '" + userSid + "', 'User')\n"
                 "('QVTEST', '" + daemonSid + "', 'User')\n"
                 "QVTEST Alias\n"
                 "()\n"
                 "()\n");
}

TEST_F(AxoNtRemoteAccounts, GroupMembersOfAnotherComputer) {
  const std::string userSid = passdbSid(smbd->user());
  // The oracle: the members the server's passdb holds for the group.
  const std::string listed = qvtest::runOracle("net -s " + smbd->serverConfig() + " sam listmem qvlocal 2>/dev/null");
  ASSERT_NE(listed.find("\\" + smbd->user()), std::string::npos) << listed;
  const std::string out = remoteRun(
      "print r.resolvelocalgroupmembers('qvlocal', server='\\\\\\\\127.0.0.1')\n"
      "for call in [r.resolvelocalgroupmembers, r.resolveglobalgroupmembers]:\n"
      "    try:\n"
      "        print call('no_such_group_qv', server='127.0.0.1')\n"
      "    except Exception, e:\n"
      "        print msg(e)\n");
  EXPECT_EQ(out, "['" + userSid + "']\nThe local group name could not be found\nThe global group name could not be found\n");
}

TEST_F(AxoNtRemoteAccounts, TheServersRefusalIsTheLookupsFailure) {
  plat::setEnv("QV_SMB_PASSWORD", smbd->password() + "x");
  const std::string out = remoteRun(
      "for call in [r.lookupsid, r.lookupname]:\n"
      "    try:\n"
      "        print call('S-1-5-32-544', machine='127.0.0.1')\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0], msg(e).split(' ')[1]\n");
  EXPECT_EQ(out, "LookupAccountSid (1326)\nLookupAccountSid (1326)\n");
}

}  // namespace
