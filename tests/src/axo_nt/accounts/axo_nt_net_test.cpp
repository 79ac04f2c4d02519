// tests/src/axo_nt/accounts/axo_nt_net_test.cpp — "axo.nt.net" against a loopback smbd: a
// server's disk shares equal what `smbclient -L` lists, less printers and IPC$.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "src/axo_nt/axo_nt_net.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string netRun(const std::string& script) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter,
                  "import axo.nt.net\n"
                  "def msg(e):\n"
                  "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n" +
                      script,
                  "net_test.axo", outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  std::string out;
  for (size_t i = 0; i < outcome.output.size(); ++i)
    if (!(outcome.output[i] == '\r' && i + 1 < outcome.output.size() && outcome.output[i + 1] == '\n')) out += outcome.output[i];
  return out;
}

class AxoNtNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    modules.push_back(AXO_NT_Net_Register);
    EPA_Program_Start(modules.data(), modules.size());
    share = new qvtest::TempDir();
    spool = new qvtest::TempDir();
    smbd = new qvtest::SmbServer(share->path(), "data",
                                 "  comment = The data share\n"
                                 "[docs]\n  path = " + share->path() + "\n  comment = Documents\n"
                                 "[queue]\n  path = " + spool->path() + "\n  printable = yes\n  printing = bsd\n"
                                 "  print command = true\n");
  }
  static void TearDownTestSuite() {
    plat::SmbContext::releaseThread();
    delete smbd;
    delete share;
    delete spool;
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
  void SetUp() override {
    if (!smbd->ok()) GTEST_SKIP() << "no loopback smbd: " << smbd->skipReason();
    plat::SmbSettings s;
    s.user = smbd->user();
    s.password = smbd->password();
    s.port = smbd->port();
    s.configFile = smbd->clientConfig();
    s.timeoutMs = 10000;
    plat::setSmbSettings(s);
  }
  void TearDown() override {
    plat::SmbContext::releaseThread();
    plat::setSmbSettings(plat::SmbSettings());
  }
  static qvtest::TempDir* share;
  static qvtest::TempDir* spool;
  static qvtest::SmbServer* smbd;
};
qvtest::TempDir* AxoNtNet::share = nullptr;
qvtest::TempDir* AxoNtNet::spool = nullptr;
qvtest::SmbServer* AxoNtNet::smbd = nullptr;

TEST_F(AxoNtNet, TheRootIsOneNetworkAndItsWorkgroupsNeedNetBios) {
  QV_REQUIRE_SERVER();
  const std::string out = netRun(
      "n = axo.nt.net.create()\n"
      "top = n.netenum()\n"
      "print len(top), top[0]['DisplayType'], top[0]['Usage'], top[0]['Scope'], top[0]['RemoteName'], top[0]['Provider']\n"
      "again = n.netenum({})\n"
      "print len(again), again[0]['RemoteName']\n"
      "for r in [top[0], {'DisplayType': 1, 'RemoteName': 'NOSUCHGROUP'}, {'DisplayType': 3, 'RemoteName': '\\\\\\\\h\\\\s'}, {'RemoteName': '\\\\\\\\bad/host'}]:\n"
      "    try:\n"
      "        n.netenum(r)\n"
      "        print 'listed', r['RemoteName']\n"
      "    except Exception, e:\n"
      "        print msg(e)\n");
  const std::string tail =
      " is not accessible. You might not have permission to use this network resource. Contact the administrator of "
      "this server to find out if you have permissions.\n";
  EXPECT_EQ(out, "1 6 2 2 Microsoft Windows Network Microsoft Windows Network\n1 Microsoft Windows Network\nMicrosoft Windows Network" + tail +
                     "NOSUCHGROUP" + tail + "\\\\h\\s" + tail + "\\\\bad/host" + tail);
}

TEST_F(AxoNtNet, AServerListsItsDiskSharesAsSmbclientDoes) {
  QV_REQUIRE_SERVER();
  // The oracle: smbclient's parseable listing, disk shares without IPC$ (smbclient shows it as IPC).
  const std::string listing = qvtest::runOracle(
      "smbclient -g -N -L 127.0.0.1 -p " + std::to_string(smbd->port()) + " -s " + smbd->clientConfig() + " -U '" +
      smbd->user() + "%" + smbd->password() + "' 2>/dev/null || true");
  std::vector<std::string> expected;
  bool printer = false;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Printer|", 0) == 0) printer = true;
    if (line.rfind("Disk|", 0) != 0) continue;
    const size_t bar = line.find('|', 5);
    const std::string name = line.substr(5, bar - 5);
    const std::string comment = bar == std::string::npos ? "" : line.substr(bar + 1);
    expected.push_back("\\\\127.0.0.1\\" + name + "|" + comment);
  }
  ASSERT_FALSE(expected.empty()) << listing;
  EXPECT_TRUE(printer) << "the printer share is there to be left out: " << listing;
  std::sort(expected.begin(), expected.end());
  std::string want;
  for (const std::string& e : expected) want += e + "\n";
  const std::string out = netRun(
      "n = axo.nt.net.create()\n"
      "got = []\n"
      "for r in n.netenum({'DisplayType': 2, 'RemoteName': '\\\\\\\\127.0.0.1'}):\n"
      "    if r['DisplayType'] != 3 or r['Type'] != 1 or r['Usage'] != 1:\n"
      "        print 'kind', r\n"
      "    got.append(r['RemoteName'] + '|' + r.get('Comment', ''))\n"
      "got.sort()\n"
      "for g in got:\n"
      "    print g\n");
  EXPECT_EQ(out, want);
}

}  // namespace
