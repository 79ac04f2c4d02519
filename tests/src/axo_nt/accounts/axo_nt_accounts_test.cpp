// tests/src/axo_nt/accounts/axo_nt_accounts_test.cpp — the account resolver, impersonation and processes,
// and the SID and octet-string helpers, against the machine's own tools: getent and id for
// accounts, stat for file owners. The "Nss" tests run in their own ctest entry with nss_wrapper
// and pam_wrapper preloaded (pam_matrix over the password file its CMakeLists.txt writes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/axo_nt/axo_nt_ads.h"
#include "src/axo_nt/axo_nt_com.h"
#include "src/axo_nt/axo_nt_impersonate.h"
#include "src/axo_nt/axo_nt_resolver.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_impersonate.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

const std::string kAcctPrologue =
    "import axo.nt.resolver\n"
    "import axo.nt.impersonate\n"
    "import axo.nt.ads_listtosid\n"
    "import axo.nt.ads_listtooctetstring\n"
    "def msg(e):\n"
    "    return str(e).substitute(e.strings, exact=1).substitute(e.numbers, exact=1)\n";

std::string acctUnixLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string acctRun(const std::string& script) {
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, kAcctPrologue + script, "acct_test.axo", outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText << " line " << outcome.errorLine;
  return acctUnixLines(outcome.output);
}

std::string acctTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

//! Expected script output written with single quotes: the script prints strings in double ones.
std::string acctQ(std::string s) {
  for (char& c : s)
    if (c == '\'') c = '"';
  return s;
}

std::string acctUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string acctHost() {
  std::string name;
  EXPECT_TRUE(plat::computerName(name));
  return acctUpper(name);
}

//! The script list form of names: ['a', 'b'].
std::string acctList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

class AxoNtAccounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
    // The enumerator's placeholder first, as the server registers it: the resolver replaces it.
    for (EPA_LifeCycleRegistrar r : {AXO_COM_ENUMVariant_Register, AXO_NT_ADS_Register, AXO_NT_IMPERSONATE_Register,
                                     AXO_NT_Resolver_Register})
      modules.push_back(r);
    EPA_Program_Start(modules.data(), modules.size());
    // pam_wrapper serves this process only: every program it is preloaded into leaves a folder
    // of its own in /tmp, and the oracles need nss_wrapper alone.
    if (const char* nss = std::getenv("QV_NSS_WRAPPER_LIBRARY")) {
      plat::setEnv("LD_PRELOAD", std::string(nss));
    }
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
  }
};

TEST_F(AxoNtAccounts, TheResolverNameBindsTheResolverNotThePlaceholder) {
  QV_REQUIRE_SERVER();
  EXPECT_EQ(acctRun("print axo.nt.resolver.create()\n"), "<AXO_NT_Resolver>\n");
}

TEST_F(AxoNtAccounts, SidBytesAndOctetStrings) {
  QV_REQUIRE_SERVER();
  const std::string out = acctRun(
      "f = axo.nt.ads_listtosid.get\n"
      "print f([1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0])\n"
      "print f((1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0))\n"
      "full = [1, 15, 0, 0, 0, 0, 0, 5]\n"
      "for k in range(0, 60):\n"
      "    full.append(255)\n"
      "long = [1, 16]\n"
      "for k in range(0, 66):\n"
      "    long.append(0)\n"
      "print f(full)\n"
      "over = full + [0]\n"
      "for bad in [over, [], [1], [2, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0], long, [1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0], [1, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 9], [1, 1, 0, 0, 0, 0, 0, 5, 256, 0, 0, 0], [1, 1, 0, 0, 0, 0, 0, 5, -1, 0, 0, 0]]:\n"
      "    try:\n"
      "        print f(bad)\n"
      "    except Exception, e:\n"
      "        print len(bad), msg(e)\n"
      "g = axo.nt.ads_listtooctetstring.get\n"
      "print g([1, 171, 255])\n"
      "print '[' + g([]) + ']'\n"
      "print g((0, 15, 16, 127))\n");
  EXPECT_EQ(out,
            "S-1-5-32-544\nS-1-1-0\nS-1-5" + std::string([] {
              std::string s;
              for (int i = 0; i < 15; ++i) s += "-4294967295";
              return s;
            }()) +
                "\n69 Failed to convert SID to StringSID\n0 Failed to convert SID to StringSID\n"
                "1 Failed to convert SID to StringSID\n12 Failed to convert SID to StringSID\n"
                "68 Failed to convert SID to StringSID\n12 Failed to convert SID to StringSID\n"
                "13 Failed to convert SID to StringSID\n12 Failed to convert SID to StringSID\n"
                "12 Failed to convert SID to StringSID\n01ABFF\n[]\n000F107F\n");
}

TEST_F(AxoNtAccounts, LookupSidOfWellKnownAndUnixAccounts) {
  QV_REQUIRE_SERVER();
  const std::string rootName = acctTrim(qvtest::runOracle("getent passwd 0 | cut -d: -f1"));
  const std::string rootGroup = acctTrim(qvtest::runOracle("getent group 0 | cut -d: -f1"));
  const std::string out = acctRun(
      "r = axo.nt.resolver.create()\n"
      "print r.lookupsid('S-1-5-32-544')\n"
      "print r.lookupsid('S-1-1-0')\n"
      "print r.lookupsid('S-1-5-32')\n"
      "print r.lookupsid('S-1-22-1-0')\n"
      "print r.lookupsid('s-1-22-2-0')\n"
      "print r.lookupsid('S-1-5-21-1-2-3-500', no_exception=0)\n"
      "print r.lookupsid('S-1-22-1-0', machine='no where', no_exception=1)\n"
      "for sid, machine in [('S-1-5-21-1-2-3-500', ''), ('S-1-22-1-0', 'no where')]:\n"
      "    try:\n"
      "        r.lookupsid(sid, machine=machine)\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0]\n"
      "big = ''\n"
      "for k in range(0, 500):\n"
      "    big = big + '9999999999'\n"
      "for bad in ['', 'S-1', 'S-2-5-32', 'S-1-5-x', 'X-1-5-32-544', 'S-1-5-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1', 'S-1-5-\\xff', 'S-1-5-32-544-' + big]:\n"
      "    try:\n"
      "        r.lookupsid(bad, no_exception=1)\n"
      "        print 'accepted', bad\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0]\n");
  const std::string host = acctHost();
  std::string expected = "('BUILTIN', 'Administrators', 'Alias')\n('', 'Everyone', 'Group')\n"
                         "('BUILTIN', 'BUILTIN', 'Domain')\n('" + host + "', '" + rootName + "', 'User')\n('" + host +
                         "', '" + rootGroup + "', 'Group')\n()\n()\nLookupAccountSid\nLookupAccountSid\n";
  for (int i = 0; i < 8; ++i) expected += "ConvertStringSidToSid\n";
  EXPECT_EQ(out, acctQ(expected));
}

TEST_F(AxoNtAccounts, LookupNameAnswersTheSidOrNothing) {
  QV_REQUIRE_SERVER();
  const std::string rootName = acctTrim(qvtest::runOracle("getent passwd 0 | cut -d: -f1"));
  const std::string host = acctHost();
  const std::string out = acctRun(
      "r = axo.nt.resolver.create()\n"
      "print r.lookupname('" + rootName + "')\n"
      "print r.lookupname('" + host + "\\\\" + rootName + "')\n"
      "print r.lookupname('Administrators')\n"
      "print r.lookupname('Everyone')\n"
      "print r.lookupname('no_such_account_qv')\n"
      "print r.lookupname('OTHERDOMAIN\\\\" + rootName + "')\n"
      "print r.lookupname('')\n"
      "try:\n"
      "    r.lookupname('root', machine='no where')\n"
      "except Exception, e:\n"
      "    print msg(e).split(' ')[0]\n");
  EXPECT_EQ(out, acctQ("('" + host + "', 'S-1-22-1-0', 'User')\n('" + host + "', 'S-1-22-1-0', 'User')\n"
                 "('BUILTIN', 'S-1-5-32-544', 'Alias')\n('', 'S-1-1-0', 'Group')\n()\n()\n()\nLookupAccountSid\n"));
}

TEST_F(AxoNtAccounts, GroupMembersFailuresNameTheirCause) {
  QV_REQUIRE_SERVER();
  const std::string out = acctRun(
      "r = axo.nt.resolver.create()\n"
      "for group, server in [('no_such_group_qv', ''), ('root', '\\\\\\\\no where')]:\n"
      "    try:\n"
      "        print r.resolveglobalgroupmembers(group, server=server)\n"
      "    except Exception, e:\n"
      "        print msg(e)\n"
      "    try:\n"
      "        print r.resolvelocalgroupmembers(group, server=server)\n"
      "    except Exception, e:\n"
      "        print msg(e)\n");
  EXPECT_EQ(out, "The global group name could not be found\nThe local group name could not be found\n"
                 "The computer name is invalid\nThe computer name is invalid\n");
}

// ---- Under nss_wrapper and pam_wrapper -------------------------------------------------------

std::vector<std::string> acctGetentMembers(const std::string& group) {
  // The oracle: getent's member list, then the users whose primary group it is.
  const std::string line = acctTrim(qvtest::runOracle("getent group " + group));
  const std::string gid = line.substr(line.find(':', line.find(':') + 1) + 1, std::string::npos);
  const std::string gidText = gid.substr(0, gid.find(':'));
  std::vector<std::string> members;
  std::string list = line.substr(line.rfind(':') + 1);
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t comma = list.find(',', start);
    members.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string primary = qvtest::runOracle("getent passwd | awk -F: '$4 == " + gidText + " { print $1 }'");
  for (size_t start = 0; start < primary.size();) {
    size_t nl = primary.find('\n', start);
    std::string name = primary.substr(start, nl - start);
    if (std::find(members.begin(), members.end(), name) == members.end()) members.push_back(name);
    start = nl + 1;
  }
  return members;
}

TEST_F(AxoNtAccounts, NssGroupMembersEqualGetent) {
  QV_REQUIRE_SERVER();
  for (const char* group : {"staff", "users", "lockers", "Administrators"}) {
    SCOPED_TRACE(group);
    const std::vector<std::string> names = acctGetentMembers(group);
    std::vector<std::string> sids;
    for (const std::string& n : names) {
      const std::string uid = acctTrim(qvtest::runOracle("getent passwd " + n + " | cut -d: -f3 || true"));
      if (!uid.empty()) sids.push_back("S-1-22-1-" + uid);
    }
    const std::string out = acctRun("r = axo.nt.resolver.create()\nprint r.resolveglobalgroupmembers('" + std::string(group) +
                                    "')\nprint r.resolvelocalgroupmembers('" + group + "')\n");
    EXPECT_EQ(out, acctList(names) + "\n" + acctList(sids) + "\n");
  }
}

TEST_F(AxoNtAccounts, NssDisabledAccountsAndTheHostDomain) {
  QV_REQUIRE_SERVER();
  const std::string out = acctRun(
      "r = axo.nt.resolver.create()\n"
      "for sid in ['S-1-22-1-1001', 'S-1-22-1-1003', 'S-1-22-1-1004']:\n"
      "    print r.lookupsid(sid), r.lookupsid(sid, detect_disabled_accounts=1)[2]\n");
  EXPECT_EQ(out, acctQ("('QVHOST', 'alice', 'User') User\n('QVHOST', 'carol', 'User') Disabled\n"
                       "('QVHOST', 'dave', 'User') Disabled\n"));
}

TEST_F(AxoNtAccounts, NssLogonUserDescribesTheTokenAsIdDoes) {
  QV_REQUIRE_SERVER();
  std::string groups;
  const std::string ids = acctTrim(qvtest::runOracle("id -G alice"));
  for (size_t start = 0; start <= ids.size();) {
    size_t sp = ids.find(' ', start);
    groups += "'S-1-22-2-" + ids.substr(start, sp - start) + "', ";
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  const std::string uid = acctTrim(qvtest::runOracle("id -u alice"));
  const std::string gid = acctTrim(qvtest::runOracle("id -g alice"));
  const std::string out = acctRun(
      "r = axo.nt.resolver.create()\n"
      "for name in ['alice', '.\\\\alice', 'QVHOST\\\\alice', 'alice@qvhost.example.test']:\n"
      "    t = r.logonuser(name, 'wonderland')\n"
      "    s = t['sso']\n"
      "    print s['user'], s['owner'], s['pgroup'], s['groups'], t.get('profile')\n"
      "for name, password in [('alice', 'wrong'), ('alice', ''), ('nobody_qv', 'x'), ('OTHER\\\\alice', 'wonderland'), ('alice@elsewhere.test', 'wonderland'), ('bob', 'wonderland')]:\n"
      "    try:\n"
      "        r.logonuser(name, password)\n"
      "        print 'accepted', name\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0]\n");
  const std::string line = "S-1-22-1-" + uid + " S-1-22-1-" + uid + " S-1-22-2-" + gid + " [" + groups +
                           "'S-1-1-0', 'S-1-5-11'] None\n";
  EXPECT_EQ(out, acctQ(line + line + line + line) + "LogonUser\nLogonUser\nLogonUser\nLogonUser\nLogonUser\nLogonUser\n");
}

TEST_F(AxoNtAccounts, NssLogonAndImpersonateOrder) {
  QV_REQUIRE_SERVER();
  const std::string out = acctRun(
      "i = axo.nt.impersonate.create()\n"
      "print i.revert(), i.logoff()\n"
      "try:\n"
      "    i.impersonate()\n"
      "except Exception, e:\n"
      "    print msg(e)\n"
      "try:\n"
      "    i.logon('alice', 'wrong')\n"
      "except Exception, e:\n"
      "    print msg(e).split(' ')[0]\n"
      "print i.logon('alice', 'wonderland')\n"
      "print i.logoff(), i.logoff()\n");
  EXPECT_EQ(out, "0 0\nMust be logged on before you can impersonate!\nLogonUser\n1\n1 0\n");
}

std::string acctOwner(const std::string& path) { return acctTrim(qvtest::runOracle("stat -c %u " + path)); }

//! The owner of a file the calling thread makes (its program runs as the thread's identity;
//! a shell would drop an effective uid that differs from the real one).
std::string acctMadeBy(const std::string& path) {
  int64_t pid = 0;
  EXPECT_EQ(plat::spawnProgram({"/usr/bin/touch", path}, "", pid), 0);
  EXPECT_TRUE(plat::waitProgram(pid, [] { return false; }));
  return acctOwner(path);
}

bool acctRoot() { return acctTrim(qvtest::runOracle("id -u")) == "0"; }

//! Calls a method of the object with string arguments.
void acctCall(AXO_NT_IMPERSONATE* imp, int32_t method, std::initializer_list<const char*> texts, AXO_Object& result) {
  AXO_Tuple args;
  for (const char* t : texts) args.appendString(t);
  imp->callMethod(result, method, args, AXO_Dictionary());
}

TEST_F(AxoNtAccounts, NssImpersonationActsOnTheCallingThreadOnly) {
  QV_REQUIRE_SERVER();
  if (!acctRoot()) GTEST_SKIP() << "taking another identity needs root";
  qvtest::TempDir dir;
  qvtest::runOracle("chmod 777 " + dir.path());
  std::atomic<bool> impersonating{false}, otherDone{false};
  std::string threadOut;
  std::thread worker([&] {
    XPK_ThreadGlobal record(false, nullptr);
    threadOut = acctRun(
        "i = axo.nt.impersonate.create()\n"
        "i.logon('alice', 'wonderland')\n"
        "print i.impersonate()\n"
        "i.createprocess('/usr/bin/touch " + dir.file("mine") + "')\n"
        "print i.revert()\n"
        "i.createprocess('/usr/bin/touch " + dir.file("reverted") + "')\n"
        "i.impersonate()\n"
        "i.createprocess('/usr/bin/touch " + dir.file("again") + "')\n");
    // The object went with the script and returned the thread to its account.
    EXPECT_FALSE(plat::threadImpersonating());
    qvtest::runOracle("touch " + dir.file("after"));
  });
  worker.join();
  // Meanwhile, another thread holding its own object.
  AXO_Object holder(new AXO_NT_IMPERSONATE());
  auto* imp = static_cast<AXO_NT_IMPERSONATE*>(holder.get());
  AXO_Object result;
  std::thread other([&] {
    XPK_ThreadGlobal record(false, nullptr);
    acctCall(imp, 0, {"bob", "builder"}, result);
    acctCall(imp, 1, {}, result);
    impersonating = true;
    while (!otherDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    acctCall(imp, 2, {}, result);
  });
  while (!impersonating) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  qvtest::runOracle("touch " + dir.file("theirs"));
  otherDone = true;
  other.join();
  EXPECT_EQ(threadOut, "1\n1\n");
  EXPECT_EQ(acctOwner(dir.file("mine")), "1001");
  EXPECT_EQ(acctOwner(dir.file("reverted")), "0");
  EXPECT_EQ(acctOwner(dir.file("again")), "1001");
  EXPECT_EQ(acctOwner(dir.file("after")), "0");
  EXPECT_EQ(acctOwner(dir.file("theirs")), "0");
}

TEST_F(AxoNtAccounts, NssTheJobEndRevertsAndRevertElsewhereRaises) {
  QV_REQUIRE_SERVER();
  if (!acctRoot()) GTEST_SKIP() << "taking another identity needs root";
  qvtest::TempDir dir;
  qvtest::runOracle("chmod 777 " + dir.path());
  AXO_Object holder(new AXO_NT_IMPERSONATE());
  auto* imp = static_cast<AXO_NT_IMPERSONATE*>(holder.get());
  AXO_Object result;
  std::thread worker([&] {
    XPK_ThreadGlobal record(false, nullptr);
    acctCall(imp, 0, {"alice", "wonderland"}, result);
    acctCall(imp, 1, {}, result);
    EXPECT_TRUE(plat::threadImpersonating());
    // Another thread cannot revert this thread's identity.
    std::thread second([&] {
      XPK_ThreadGlobal record2(false, nullptr);
      AXO_Object r;
      EXPECT_ANY_THROW(acctCall(imp, 2, {}, r));
    });
    second.join();
    EXPECT_TRUE(plat::threadImpersonating());
    EXPECT_EQ(acctMadeBy(dir.file("during")), "1001");
    // A job that failed leaves the impersonation behind: its end takes it back.
    XPK_Memory_ReleaseThreadCache(true);
    EXPECT_FALSE(plat::threadImpersonating());
    EXPECT_EQ(acctMadeBy(dir.file("ended")), "0");
    acctCall(imp, 2, {}, result);
    EXPECT_EQ(result.toInt(), 1);
    // The next job's impersonation is watched again.
    acctCall(imp, 1, {}, result);
    XPK_Memory_ReleaseThreadCache(true);
    EXPECT_FALSE(plat::threadImpersonating());
  });
  worker.join();
  EXPECT_FALSE(plat::threadImpersonating());
}

// ---- Programs ----------------------------------------------------------------------------------

TEST_F(AxoNtAccounts, ShellExecuteStartsProgramsAndNamesFailures) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const std::string out = acctRun(
      "i = axo.nt.impersonate.create()\n"
      "print i.shellexecute('/usr/bin/touch', '" + dir.path() + "', 'made \"with space\"')\n"
      "for f, d in [('" + dir.file("missing") + "', '" + dir.path() + "'), ('missing_here', '" + dir.path() + "'), ('/usr/bin/touch', '" + dir.file("nodir") + "'), ('', '')]:\n"
      "    try:\n"
      "        i.shellexecute(f, d)\n"
      "    except Exception, e:\n"
      "        print msg(e)\n");
  EXPECT_EQ(out, "42\nThe specified file was not found.\nThe specified file was not found.\n"
                 "The specified path was not found.\nThe specified file was not found.\n");
  // The program runs on its own: wait for its files.
  for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("with space")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(dir.file("made")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("with space")));
}

TEST_F(AxoNtAccounts, CreateProcessWaitsForTheProgram) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const std::string out = acctRun(
      "i = axo.nt.impersonate.create()\n"
      "print i.createprocess('/bin/sh -c \"sleep 1; echo done > " + dir.file("x") + "\"')\n"

      "for line in ['', 'no_such_program_qv', '/no/such/program']:\n"
      "    try:\n"
      "        i.createprocess(line)\n"
      "    except Exception, e:\n"
      "        print msg(e).split(' ')[0]\n");
  EXPECT_EQ(out, "None\nCreateProcess\nCreateProcess\nCreateProcess\n");
  // Written a second after the start: only a wait that lasted until the end finds it.
  EXPECT_EQ(acctTrim(qvtest::runOracle("cat " + dir.file("x"))), "done");
}

TEST(PlatCommandLine, SplitsAsCommandLineToArgvW) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\b", {"p", "a\\b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\"", {"p", ""}},
      {"p\\\" x", {"p\\ x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::splitCommandLine(c.line), c.args) << c.line;
}

TEST(PlatProgramWait, AStopEndsTheWaitAndTheProgram) {
  // SIGTERM ignored: the kill 5 s after the stop ends it.
  int64_t pid = 0;
  ASSERT_EQ(plat::spawnProgram({"/bin/sh", "-c", "trap '' TERM; exec sleep 60"}, "", pid), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plat::waitProgram(pid, [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::seconds(30));
  // Reaped: the pid is no child of ours any more.
  EXPECT_NE(acctTrim(qvtest::runOracle("ps -o stat= -p " + std::to_string(pid) + " || true")).rfind("Z", 0), 0u);
  // A program that takes SIGTERM ends at once.
  ASSERT_EQ(plat::spawnProgram({"sleep", "60"}, "", pid), 0);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_FALSE(plat::waitProgram(pid, [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(4));
  ASSERT_EQ(plat::spawnProgram({"true"}, "", pid), 0);
  EXPECT_TRUE(plat::waitProgram(pid, [] { return false; }));
}

}  // namespace
