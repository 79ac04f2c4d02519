// tests/rscan/natives/rscan_natives_test.cpp — application()'s network, system and NetWare
// methods: fixtures for the neighbourhood and the NetWare client, a loopback smbd with rpcclient
// and smbclient as oracles, trash-list, findmnt, python's os.statvfs and util-linux flock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "nwsim/nwsim.h"
#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_desktop.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// What one script run left behind. The three exception fields stay empty when nothing was raised,
// so the tests check type against "" first and print message when that fails.
struct RnOutcome {
  std::string out;      // str() of the global "out" the script sets
  std::string type;     // the exception's type, "" when none
  std::string message;  // its expanded message
  std::string resource; // its traced "resource"
};

// Runs a script and turns either ending into plain strings: a raised XPK_Exception is caught and
// taken apart, and the global "out" is read afterwards in both cases. A script that fails halfway
// can therefore still report what it had set.
RnOutcome rnRun(const std::string& text) {
  RnOutcome o;
  // Preset so that a script which never sets "out" gives "<unset>" and not the value of the run
  // before it.
  AXO_Globals::set("out", AXO_String_New("<unset>"));
  try {
    // Scoped to the try block, so the interpreter is gone before the result is read. The sentinel
    // tests count on a script's objects being released by the time this function returns.
    AXO_Interpreter interpreter;
    interpreter.runSource(text, "case.axs");
  } catch (const XPK_Exception& e) {
    o.type = e.getType();
    char buffer[4096];
    e.getMessage(buffer, sizeof buffer);
    o.message = buffer;
    if (const char* r = e.findString("resource")) o.resource = r;
  }
  AXO_Object v;
  if (AXO_Globals::getIfExists("out", v)) {
    // A string is taken as it is, so it compares without quotes. Other values go through the
    // object's own text form, where strings inside a list appear quoted and with doubled
    // backslashes.
    if (v.is(kAxoStringType))
      o.out = AXO_Object_AsString(v);
    else
      AXO_Object_ToString(v, o.out, false);
  }
  return o;
}

// Registers a script module under a name that application() can call back, such as the per-entry
// module of WNetEnum. Registering the same name again is how a loop over cases swaps the body.
void rnDefine(const char* name, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "rscan_natives_test.axs", 1, lines)));
}

void rnWrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Looks at the entry itself and does not follow a symbolic link, so a dangling link still counts
// as existing. The error_code form does not throw; a path that cannot be examined reads as absent.
bool rnExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Strips the end only; leading blanks stay. Command output ends in a newline that would otherwise
// break the comparisons.
std::string rnTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

//! A script's quoted text literal.
std::string rnQ(const std::string& s) {
  // Backslash and single quote get a backslash in front, so a path such as it's becomes 'it\'s' in
  // the script. Other characters are copied unchanged, which means a newline in the text would end
  // the literal early.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

//! Starts `argv` (a holder such as `flock FILE sleep 60`) and answers its pid.
pid_t rnStart(const std::vector<std::string>& argv) {
  // A failed fork gives -1, which is returned as it is and which rnStop ignores.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // one group to end, the holder's command with it
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the null pointer to find the end of the list. The pointers refer to the strings
    // in argv, which stay alive until the child is replaced.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Kills the whole group and reaps its leader. The guard matters because the pid is negated: 0
// would signal the test's own process group, and -1 would turn into process 1. Other group members
// are not waited for here, so callers poll until the lock is really free.
void rnStop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Polls every 20 ms until the predicate holds or the time is up. The steady clock keeps the limit
// right when the system time is changed, and the last call after the deadline catches a condition
// that came true during the final sleep.
template <class Pred>
bool rnWaitFor(Pred pred, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Base of the fixtures here. It starts the native modules once for the process and then puts the
// shared state back before each test: environment variables, dialog answers, loop state and the
// NetWare simulator. Derived fixtures call this SetUp first and add their own environment on top.
class RScanNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_EDITION(remote_scanner);
    // A function-local static runs its initialiser once, so the life cycle is started by the first
    // test that gets here and not again for the later ones.
    static bool started = [] {
      const std::vector<EPA_LifeCycleRegistrar> modules = RegisterNativeModules();
      EPA_Program_Start(modules.data(), modules.size());
      return true;
    }();
    (void)started;
    AXO_Builtin_SetApplicationCommand(RScan_ApplicationCommand);
    // Lets dialogs be answered from the code: EraseAsksFirst queues its reply with pushAnswer, and
    // no person has to click.
    qtui::setAnswerProvider(true);
    qtui::setLoopState(qtui::LoopState::before);
    XPK_Testing_ResetProcessState();
    // Cleared before the test as well as after it, so a value from the caller's shell cannot steer
    // a test that expects the real system.
    plat::setEnv("QV_NET_FIXTURE", std::nullopt);
    plat::setEnv(kRScanMountInfoVariable, std::nullopt);
    NWSim_Reset();
    // The empty folder name leaves the simulator without fixtures, which is the state that
    // NWCallsInitWithoutAClientIsZero expects. RScanNetWare names its own folder after this.
    NWSim_SetFixtureFolder("");
    plat::setEnv("NWSIM_FIXTURES", std::nullopt);
  }
  void TearDown() override {
    plat::setEnv("QV_NET_FIXTURE", std::nullopt);
    plat::setEnv(kRScanMountInfoVariable, std::nullopt);
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
  }
  // A member, so each test gets its own folder, and it is still there while TearDown runs.
  qvtest::TempDir dir;
};

// ---- The neighbourhood on a fixture ------------------------------------------------------------

constexpr char kRnNetFixture[] =
    "# the test network\n"
    "provider\tMicrosoft Windows Network\n"
    "provider\tNetWare Services\n"
    "workgroup\tMicrosoft Windows Network\tQVGROUP\n"
    "server\tQVGROUP\t\\\\FS1\tfile server\n"
    "server\tQVGROUP\t\\\\FS2\n"
    "server\tQVGROUP\t\\\\FS3\n"
    "server\tQVGROUP\t\\\\FS4\n"
    "share\t\\\\FS1\tdata\t0\tC:\\srv\\data\tthe data\n"
    "share\t\\\\FS1\tC$\t0x80000000\tC:\\\n"
    "share\t\\\\FS1\tADMIN$\t0x80000000\tC:\\windows\n"
    "share\t\\\\FS1\tIPC$\t0x80000003\n"
    "share\t\\\\FS1\tprinter\t1\n"
    "share\t\\\\FS2\tdata\t0\tC:\\x\n"
    "error\tconnect\t\\\\FS2\\data\t1326\n"
    "error\tenum\t\\\\FS4\t53\n";

// Serves the network above through QV_NET_FIXTURE. FS1 has five shares of different kinds, FS2
// refuses its only share with 1326, FS3 has no shares and FS4 fails with 53 when its shares are
// enumerated.
class RScanNetFixture : public RScanNatives {
 protected:
  void SetUp() override {
    RScanNatives::SetUp();
    // A skip in the base SetUp returns from that function only, so each derived SetUp has to stop
    // by itself.
    if (IsSkipped()) return;
    // A file of its own per test: the provider is re-read when the setting names another file.
    const std::string path = dir.file("net.txt");
    rnWrite(path, kRnNetFixture);
    plat::setEnv("QV_NET_FIXTURE", path);
  }
};

// Walks the tree one level at a time, handing each returned entry back to WNetEnum as the
// container to open. The provider is found by its first 17 characters, the length of "Microsoft
// Windows".
TEST_F(RScanNetFixture, RootProviderWorkgroupServers) {
  RnOutcome o = rnRun(
      "roots = application('WNetEnum')\n"
      "for r in roots:\n"
      "    if r['RemoteName'][:17] == 'Microsoft Windows':\n"
      "        windows = r\n"
      "groups = application('WNetEnum', windows)\n"
      "servers = application('WNetEnum', groups[0])\n"
      "names = []\n"
      "for s in servers:\n"
      "    names.append(s['RemoteName'])\n"
      "global_set('out', [len(roots), windows['DisplayType'], windows['Usage'], windows['Provider'], len(groups), "
      "groups[0]['RemoteName'], groups[0]['DisplayType'], names, servers[0]['DisplayType'], servers[0]['Comment'], "
      "servers[1].has_key('Comment'), servers[0]['Scope']])\n");
  ASSERT_EQ(o.type, "") << o.message;
  // Eight backslashes in this literal are four in the list's text, which in turn stand for the two
  // of \\FS1. The 0 near the end is has_key for FS2, whose record has no comment field.
  EXPECT_EQ(o.out,
            "[2, 6, 2, 'Microsoft Windows Network', 1, 'QVGROUP', 1, ['\\\\\\\\FS1', '\\\\\\\\FS2', '\\\\\\\\FS3', "
            "'\\\\\\\\FS4'], 2, 'file server', 0, 2]");
}

// Of FS1's five shares only "data" has type 0. The others carry 1, 0x80000000 or 0x80000003 and
// must not appear, so the list has one entry.
TEST_F(RScanNetFixture, ServerSharesAreTheVisibleDiskShares) {
  RnOutcome o = rnRun(
      "shares = application('WNetEnum', {'RemoteName': '\\\\\\\\FS1'})\n"
      "global_set('out', [len(shares), shares[0]['RemoteName'], shares[0]['Type'], shares[0]['DisplayType'], shares[0]['Usage']])\n");
  ASSERT_EQ(o.type, "") << o.message;
  EXPECT_EQ(o.out, "[1, '\\\\\\\\FS1\\\\data', 1, 3, 1]");
}

TEST_F(RScanNetFixture, PerEntryModuleStopsAtTheThirdEntry) {
  // Called once for each entry, with the entry in the global "entry". It answers 0 to go on and 1
  // to stop, which it does at its third call.
  rnDefine("rn_count",
           "n = global_get('rn_seen') + 1\n"
           "global_set('rn_seen', n)\n"
           "global_set('rn_names', global_get('rn_names') + [entry['RemoteName']])\n"
           "if n == 3:\n"
           "    return 1\n"
           "return 0\n");
  RnOutcome o = rnRun(
      "global_set('rn_seen', 0)\n"
      "global_set('rn_names', [])\n"
      "servers = application('WNetEnum', {'RemoteName': 'QVGROUP', 'DisplayType': 1}, 'rn_count')\n"
      "names = []\n"
      "for s in servers:\n"
      "    names.append(s['RemoteName'])\n"
      "same = 0\n"
      "if global_get('rn_names') == names:\n"
      "    same = 1\n"
      "global_set('out', [len(servers), global_get('rn_seen'), same])\n");
  ASSERT_EQ(o.type, "") << o.message;
  // The entry at which the module stopped is still part of the result: three servers come back,
  // the module saw the same three names in the same order, and FS4 was not reached.
  EXPECT_EQ(o.out, "[3, 3, 1]");
}

TEST_F(RScanNetFixture, PerEntryModuleMustAnswerAnInteger) {
  // A returned string or None fails the integer cast with TypeError. A body that ends without a
  // return gives RuntimeError instead, so the two situations stay distinguishable.
  struct Case {
    const char* body;
    const char* type;  // the integer cast's errors
  } cases[] = {{"return 'stop'\n", "TypeError"}, {"return None\n", "TypeError"}, {"x = 1\n", "RuntimeError"}};
  for (const Case& c : cases) {
    rnDefine("rn_bad", c.body);
    RnOutcome o = rnRun("application('WNetEnum', {'RemoteName': 'QVGROUP'}, 'rn_bad')\n");
    EXPECT_EQ(o.type, c.type) << c.body << o.message;
  }
}

TEST_F(RScanNetFixture, EnumerationFailureRaisesTheErrnoTextWithTheResource) {
  // FS4's "error enum" record supplies the 53. The exception also carries the name that was being
  // enumerated, with its two backslashes, as "resource".
  RnOutcome o = rnRun("application('WNetEnum', {'RemoteName': '\\\\\\\\FS4'})\n");
  EXPECT_EQ(o.type, "RuntimeError");
  EXPECT_EQ(o.message, "[Errno 53] The network path was not found.");
  EXPECT_EQ(o.resource, "\\\\FS4");
  // The dictionary's fields are checked for their kind too: a number as RemoteName and a string as
  // Scope are both TypeErrors.
  RnOutcome wrongKind = rnRun("application('WNetEnum', {'RemoteName': 5})\n");
  EXPECT_EQ(wrongKind.type, "TypeError") << wrongKind.message;
  RnOutcome wrongNumber = rnRun("application('WNetEnum', {'Scope': 'x'})\n");
  EXPECT_EQ(wrongNumber.type, "TypeError") << wrongNumber.message;
}

TEST_F(RScanNetFixture, NetShareEnumFiltersAtEachLevel) {
  // The default level and level 1 give names, level 502 gives pairs of name and path, and another
  // level gives an empty list. The level may be a number or its text. An unknown server also gives
  // an empty list and no exception.
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"application('NetShareEnum', '\\\\\\\\FS1')", "['data', 'C$']"},
      {"application('NetShareEnum', '\\\\\\\\FS1', 1)", "['data', 'C$']"},
      {"application('NetShareEnum', '\\\\\\\\FS1', '502')", "[('data', '/srv/data'), ('C$', '/')]"},
      {"application('NetShareEnum', '\\\\\\\\FS1', 2)", "[]"},
      {"application('NetShareEnum', '\\\\\\\\NOSUCH')", "[]"},
  };
  for (const Case& c : cases) {
    RnOutcome o = rnRun(std::string("global_set('out', ") + c.call + ")\n");
    ASSERT_EQ(o.type, "") << c.call << ": " << o.message;
    EXPECT_EQ(o.out, c.want) << c.call;
  }
}

TEST_F(RScanNetFixture, ConnectionsAndResourceInformation) {
  // Four outcomes of connecting: a share that works, a missing share on a known server (67), a
  // share that has an error record (1326) and a server the fixture does not know (53).
  struct Case {
    const char* remote;
    const char* message;  // "" : connects
  } cases[] = {
      {"\\\\\\\\FS1\\\\data", ""},
      {"\\\\\\\\FS1\\\\missing", "[Errno 67] The network name cannot be found."},
      {"\\\\\\\\FS2\\\\data", "[Errno 1326] The user name or password is incorrect."},
      {"\\\\\\\\FS9\\\\x", "[Errno 53] The network path was not found."},
  };
  for (const Case& c : cases) {
    RnOutcome o = rnRun(std::string("application('NetAddConnection', '") + c.remote + "')\n");
    EXPECT_EQ(o.message, c.message) << c.remote;
    // An exception type is expected only where a message is, so the successful case must leave
    // both empty.
    EXPECT_EQ(o.type, *c.message ? "RuntimeError" : "") << c.remote;
  }
  RnOutcome known = rnRun("global_set('out', application('NetGetResourceInformation', '\\\\\\\\FS1\\\\data')['provider'])\n");
  EXPECT_EQ(known.out, "Microsoft Windows Network") << known.message;
  // For an unknown resource the call answers an empty dictionary, where NetAddConnection raises
  // for the same server. Scripts test the length.
  RnOutcome unknown = rnRun("global_set('out', len(application('NetGetResourceInformation', '\\\\\\\\FS9\\\\data')))\n");
  EXPECT_EQ(unknown.type, "");
  EXPECT_EQ(unknown.out, "0");
}

TEST_F(RScanNetFixture, NetShareGetPathOnTheFixture) {
  RnOutcome o = rnRun("global_set('out', application('Win32', 'NetShareGetPath', '\\\\\\\\FS1', 'data'))\n");
  EXPECT_EQ(o.out, "/srv/data") << o.message;
  // A missing share gives 2310 here, not the 67 that connecting to a missing share gives.
  RnOutcome missing = rnRun("application('Win32', 'NetShareGetPath', '\\\\\\\\FS1', 'nothing')\n");
  EXPECT_EQ(missing.message, "[Errno 2310] This shared resource does not exist.");
}

TEST_F(RScanNatives, BadFixtureLinesAreNamed) {
  // Each case is a record of a different kind with one thing wrong: an unknown keyword, a server
  // name without its leading backslashes, a type that is no number, an unknown operation, or a
  // missing field.
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"printer\tx", "unknown record"},
      {"server\tQVGROUP\tFS1", "expected \"server"},
      {"share\t\\\\FS1\tdata\tzero", "expected \"share"},
      {"error\tdelete\t\\\\FS1\t5", "expected \"error"},
      {"provider", "expected \"provider"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case a new file name, so the provider reads the new file and does
    // not keep the previous one.
    const std::string path = dir.file("bad" + std::to_string(n++) + ".txt");
    rnWrite(path, std::string("provider\tMicrosoft Windows Network\n") + c.line + "\n");
    plat::setEnv("QV_NET_FIXTURE", path);
    RnOutcome o = rnRun("application('WNetEnum')\n");
    EXPECT_EQ(o.type, "RuntimeError") << c.line;
    // A good provider record comes first, so the message must name the second line. That shows
    // lines are counted and the bad one is singled out.
    EXPECT_NE(o.message.find(path + ": line 2: "), std::string::npos) << o.message;
    EXPECT_NE(o.message.find(c.why), std::string::npos) << o.message;
  }
  // 2000 characters in one field exceed the limit of 1024 bytes. The field is refused with its
  // position and is not cut short.
  const std::string longPath = dir.file("long.txt");
  rnWrite(longPath, "provider\t" + std::string(2000, 'x') + "\n");
  plat::setEnv("QV_NET_FIXTURE", longPath);
  EXPECT_NE(rnRun("application('WNetEnum')\n").message.find("line 1: a field longer than 1024 bytes"), std::string::npos);
}

// ---- Samba ------------------------------------------------------------------------------------------

//! smbclient -g lines "Disk|name|comment" as (type, name).
std::set<std::pair<std::string, std::string>> rnSmbclientShares(const std::string& text) {
  // "Disk|data|comment" becomes ("Disk", "data"). Lines with fewer than two bars are skipped, so
  // other output of the tool does no harm. A set is used because the order of the listing carries
  // no meaning.
  std::set<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find('|');
    const size_t b = a == std::string::npos ? a : line.find('|', a + 1);
    if (b == std::string::npos) continue;
    out.emplace(line.substr(0, a), line.substr(a + 1, b - a - 1));
  }
  return out;
}

//! rpcclient netshareenumall's "netname:" / "path:" pairs.
std::map<std::string, std::string> rnRpcclientPaths(const std::string& text) {
  // The tool prints each share as a block of indented lines. The name is remembered until a path
  // line follows and then becomes the key: "netname: data" and later "path: C:\srv" give data ->
  // C:\srv.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = rnTrim(line.substr(first));
    if (line.rfind("netname:", 0) == 0) name = rnTrim(line.substr(line.find_first_not_of(" \t", 8)));
    if (line.rfind("path:", 0) == 0 && !name.empty()) {
      // A path line with nothing after the colon is kept as an empty path, so the share still
      // counts as listed.
      const size_t v = line.find_first_not_of(" \t", 5);
      out[name] = v == std::string::npos ? "" : line.substr(v);
    }
  }
  return out;
}

// Runs the same network methods against a real smbd on the loopback address, with Samba's own
// tools as the second opinion. The server lives as long as one test, and QV_SMB_USER and
// QV_SMB_PASSWORD tell our side how to log in.
class RScanSamba : public RScanNatives {
 protected:
  void SetUp() override {
    RScanNatives::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("hidden"));
    // The printer share needs a spool folder that exists.
    std::filesystem::create_directories(dir.file("spool"));
    ::chmod(dir.file("spool").c_str(), 01777);
    // Added to the server's configuration so that the listing holds shares of different kinds:
    // three names ending in "$", one of them exporting the root folder, and a printable share.
    const std::string extra = "\n[hidden$]\n  path = " + dir.file("hidden") + "\n" +
                              "\n[C$]\n  path = /\n  read only = yes\n" +
                              "\n[ADMIN$]\n  path = " + dir.file("hidden") + "\n" +
                              "\n[printer]\n  path = " + dir.file("spool") + "\n  printable = yes\n";
    server = std::make_unique<qvtest::SmbServer>(dir.file("data"), "data", extra);
    // When the server cannot run here the test is skipped, not failed. GoogleTest calls TearDown
    // all the same.
    if (!server->ok()) GTEST_SKIP() << server->skipReason();
    if (!server->descriptorsReachable()) GTEST_SKIP() << "libnetapi dials the standard port: needs a network namespace";
    plat::setEnv("QV_SMB_USER", server->user());
    plat::setEnv("QV_SMB_PASSWORD", server->password());
    // The same user, password and client configuration in the form that the command-line tools
    // take, so both sides log in alike.
    auth = "-U " + server->user() + "%" + server->password() + " -s " + server->clientConfig();
  }
  void TearDown() override {
    // The thread's SMB context goes first, while the server it may be connected to is still
    // running. The server goes before the base class clears the rest.
    plat::SmbContext::releaseThread();
    plat::setEnv("QV_SMB_USER", std::nullopt);
    plat::setEnv("QV_SMB_PASSWORD", std::nullopt);
    server.reset();
    RScanNatives::TearDown();
  }
  std::unique_ptr<qvtest::SmbServer> server;
  std::string auth;
};

TEST_F(RScanSamba, NetShareEnumEqualsRpcclientFiltered) {
  const auto types = rnSmbclientShares(qvtest::runOracle("smbclient -g -L 127.0.0.1 " + auth + " 2>/dev/null"));
  const auto paths = rnRpcclientPaths(qvtest::runOracle("rpcclient " + auth + " 127.0.0.1 -c 'netshareenumall 2' 2>/dev/null"));
  // Without these two checks a tool that failed and printed nothing would leave an empty
  // expectation, and the comparison would say little.
  ASSERT_FALSE(types.empty());
  ASSERT_FALSE(paths.empty());
  // The filter over the oracle's types: Samba marks no disk share special (its "$" shares are
  // plain disk shares, as a user's hidden share on Windows), so every disk share is listed and
  // the printer and IPC$ are not.
  std::set<std::string> want;
  std::set<std::pair<std::string, std::string>> wantPaths;
  for (const auto& [type, name] : types) {
    if (type != "Disk") continue;
    want.insert(name);
    // rpcclient shows Windows-style paths, so they are rewritten as ours should be: C:\tmp\data
    // loses "C:" and becomes /tmp/data, and a bare C: becomes /. A share missing from its list
    // gets "?", which cannot match a real path.
    std::string p = paths.count(name) ? paths.at(name) : "?";
    if (p.size() >= 2 && p[1] == ':') p = p.substr(2);
    for (char& ch : p)
      if (ch == '\\') ch = '/';
    wantPaths.emplace(name, p.empty() ? "/" : p);
  }
  EXPECT_TRUE(types.count({"Printer", "printer"}) && types.count({"IPC", "IPC$"}));
  // The script joins the names with "|" and the sets are compared in C++, which leaves the order
  // of the server's answer out of it.
  RnOutcome one = rnRun(
      "text = ''\n"
      "for n in application('NetShareEnum', '\\\\\\\\127.0.0.1'):\n"
      "    text = text + n + '|'\n"
      "global_set('out', text)\n");
  ASSERT_EQ(one.type, "") << one.message;
  std::set<std::string> got;
  std::istringstream names(one.out);
  for (std::string n; std::getline(names, n, '|');) got.insert(n);
  EXPECT_EQ(got, want);
  RnOutcome two = rnRun(
      "text = ''\n"
      "for p in application('NetShareEnum', '\\\\\\\\127.0.0.1', 502):\n"
      "    text = text + p[0] + '=' + p[1] + '|'\n"
      "global_set('out', text)\n");
  ASSERT_EQ(two.type, "") << two.message;
  std::set<std::pair<std::string, std::string>> gotPaths;
  std::istringstream pairs(two.out);
  // Splits each item at its first "=", so a path that contains one stays whole; a share name with
  // "=" would be cut wrongly.
  for (std::string p; std::getline(pairs, p, '|');) gotPaths.emplace(p.substr(0, p.find('=')), p.substr(p.find('=') + 1));
  EXPECT_EQ(gotPaths, wantPaths);
  RnOutcome path = rnRun("global_set('out', application('Win32', 'NetShareGetPath', '\\\\\\\\127.0.0.1', 'data'))\n");
  EXPECT_EQ(path.out, dir.file("data")) << path.message;
}

TEST_F(RScanSamba, NeighbourhoodRootAndAServersShares) {
  const auto types = rnSmbclientShares(qvtest::runOracle("smbclient -g -L 127.0.0.1 " + auth + " 2>/dev/null"));
  std::set<std::string> want;  // the neighbourhood shows disk shares, not the "$" ones
  // Compare NetShareEnum above, which does list the "$" disk shares. Here they are left out, as
  // are the printer and IPC$.
  for (const auto& [type, name] : types)
    if (type == "Disk" && name.back() != '$') want.insert("\\\\127.0.0.1\\" + name);
  RnOutcome o = rnRun(
      "root = application('WNetEnum')\n"
      "text = root[0]['RemoteName'] + '|'\n"
      "for s in application('WNetEnum', {'RemoteName': '\\\\\\\\127.0.0.1'}):\n"
      "    text = text + s['RemoteName'] + '|'\n"
      "global_set('out', str(len(root)) + '|' + text)\n");
  ASSERT_EQ(o.type, "") << o.message;
  // The server lists in its own order: compared as sets.
  std::set<std::string> got, expected = want;
  // The script puts the number of roots and the root's name in front of the share names, so those
  // two strings join the expected set.
  expected.insert("1");
  expected.insert("Microsoft Windows Network");
  std::istringstream parts(o.out);
  for (std::string p; std::getline(parts, p, '|');) got.insert(p);
  EXPECT_EQ(got, expected) << o.out;
}

TEST_F(RScanSamba, MissingShareAndWrongPasswordGiveTheirErrnoTexts) {
  RnOutcome ok = rnRun("application('NetAddConnection', '\\\\\\\\127.0.0.1\\\\data')\n");
  // Establishes that the right login works, so the failures that follow come from the share, the
  // address or the password and not from the setup.
  EXPECT_EQ(ok.type, "") << ok.message;
  RnOutcome missing = rnRun("application('NetAddConnection', '\\\\\\\\127.0.0.1\\\\nothing')\n");
  EXPECT_EQ(missing.message, "[Errno 67] The network name cannot be found.");
  // Nothing listens on 127.0.0.2 in the test's network.
  RnOutcome unreachable = rnRun("application('NetAddConnection', '\\\\\\\\127.0.0.2\\\\data')\n");
  EXPECT_EQ(unreachable.message, "[Errno 53] The network path was not found.");
  RnOutcome path = rnRun("application('Win32', 'NetShareGetPath', '\\\\\\\\127.0.0.1', 'nothing')\n");
  // Samba answers a missing share with WERR_INVALID_NAME.
  EXPECT_EQ(path.message, "[Errno 123] The filename, directory name, or volume label syntax is incorrect.");
  RnOutcome info = rnRun("global_set('out', application('NetGetResourceInformation', '\\\\\\\\127.0.0.1\\\\data')['provider'])\n");
  EXPECT_EQ(info.out, "Microsoft Windows Network") << info.message;
  plat::setEnv("QV_SMB_USER", server->user());
  // Putting "not" in front makes a password that certainly differs from the right one, while the
  // user stays the same.
  plat::setEnv("QV_SMB_PASSWORD", "not" + server->password());
  RnOutcome wrong = rnRun("application('NetAddConnection', '\\\\\\\\127.0.0.1\\\\data')\n");
  EXPECT_EQ(wrong.type, "RuntimeError");
  // libsmbclient reports the logon failure as EACCES.
  EXPECT_EQ(wrong.message, "[Errno 5] Permission denied");
  // With the wrong password the information call again gives an empty dictionary, although
  // connecting raised an error.
  RnOutcome none = rnRun("global_set('out', len(application('NetGetResourceInformation', '\\\\\\\\127.0.0.1\\\\data')))\n");
  EXPECT_EQ(none.type, "");
  EXPECT_EQ(none.out, "0");
  // The right credentials again, from a Samba credentials file this time.
  const std::string credentials = dir.file("credentials");
  rnWrite(credentials, "username = " + server->user() + "\npassword = " + server->password() + "\n");
  // The variable with the user is removed so that the login can only come from the file.
  plat::setEnv("QV_SMB_USER", std::nullopt);
  plat::setEnv("QV_SMB_CREDENTIALS", credentials);
  RnOutcome fromFile = rnRun("application('NetAddConnection', '\\\\\\\\127.0.0.1\\\\data')\n");
  EXPECT_EQ(fromFile.type, "") << fromFile.message;
  // TearDown clears only the user and the password variables, so this one is removed here before
  // later tests run.
  plat::setEnv("QV_SMB_CREDENTIALS", std::nullopt);
}

// ---- Win32: sentinels and mutexes ------------------------------------------------------------------

TEST_F(RScanNatives, SentinelExcludesASecondHolderAndIsGoneAfterRelease) {
  const std::string path = dir.file("scan.lock");
  // Both objects belong to one process and the second must still be refused, so the lock is held
  // by the open file and not by the process as a whole.
  RnOutcome o = rnRun(
      "a = application('Win32', 'NativeFile')\n"
      "a.open_sentinel(" + rnQ(path) + ")\n"
      "b = application('Win32', 'NativeFile')\n"
      "try:\n"
      "    b.open_sentinel(" + rnQ(path) + ")\n"
      "    global_set('out', 'taken twice')\n"
      "except LockError, e:\n"
      "    global_set('out', str(e))\n");
  EXPECT_EQ(o.type, "") << o.message;
  EXPECT_EQ(o.out, "Unable to lock sentinel file");
  // The objects died with the script: the file with them.
  EXPECT_FALSE(rnExists(path));
  // The name can be used again at once, and this holder's file disappears with its script as well.
  RnOutcome again = rnRun(
      "c = application('Win32', 'NativeFile')\n"
      "c.open_sentinel(" + rnQ(path) + ")\n"
      "global_set('out', 'held')\n");
  EXPECT_EQ(again.out, "held") << again.message;
  EXPECT_FALSE(rnExists(path));
}

TEST_F(RScanNatives, SentinelAgainstAnotherProcess) {
  const std::string path = dir.file("other.lock");
  // Held from C++ first, so that the lock is seen from outside. flock -n does not wait and exits
  // with a non-zero status when the file is taken.
  plat::SentinelFile mine;
  ASSERT_TRUE(mine.open(path));
  // util-linux flock as the other process: it cannot take the lock while we hold it.
  EXPECT_NE(::system(("flock -n " + path + " true").c_str()), 0);
  mine.release();
  EXPECT_FALSE(rnExists(path));
  // Now the roles change. With -o the lock's descriptor is closed before sleep starts, so the
  // flock process alone holds the lock.
  const pid_t holder = rnStart({"flock", "-o", path, "sleep", "60"});
  // rnStart returns before the child has taken the lock. Trying the script earlier could find the
  // file free.
  ASSERT_TRUE(rnWaitFor([&] { return ::system(("flock -n " + path + " true").c_str()) != 0; }));
  RnOutcome held = rnRun("application('Win32', 'NativeFile').open_sentinel(" + rnQ(path) + ")\n");
  EXPECT_EQ(held.type, "LockError");
  rnStop(holder);
  // The lock ends with its holder, but the kill is not waited for in every process of the group,
  // so the file is polled before the script tries it.
  ASSERT_TRUE(rnWaitFor([&] { return ::system(("flock -n " + path + " true").c_str()) == 0; }));
  RnOutcome free = rnRun("application('Win32', 'NativeFile').open_sentinel(" + rnQ(path) + ")\nglobal_set('out', 'ok')\n");
  EXPECT_EQ(free.out, "ok") << free.message;
}

// For each name the answer goes 1, 0, 1: free, held by another process, free again. The second and
// third names try to leave the runtime folder and must still map to a file directly inside it.
TEST_F(RScanNatives, CanCreateMutexSeesAHolderProcess) {
  // Points the mutex files at the temporary folder, so that locks of the real session play no
  // part.
  plat::setEnv("XDG_RUNTIME_DIR", dir.path());
  struct Case {
    const char* name;
  } cases[] = {{"tfrscan-instance"}, {"../escape/attempt"}, {".."}};
  for (const Case& c : cases) {
    const std::string file = plat::mutexFilePath(c.name);
    ASSERT_EQ(std::filesystem::path(file).parent_path().string(), dir.path()) << c.name;
    const std::string call = std::string("global_set('out', application('Win32', 'CanCreateMutex', ") + rnQ(c.name) + "))\n";
    EXPECT_EQ(rnRun(call).out, "1") << c.name;
    const pid_t holder = rnStart({"flock", "-o", file, "sleep", "60"});
    ASSERT_TRUE(rnWaitFor([&] { return ::system(("flock -n '" + file + "' true").c_str()) != 0; }));
    EXPECT_EQ(rnRun(call).out, "0") << c.name;
    rnStop(holder);
    // The holder's group may take a moment to let go after its leader is reaped.
    ASSERT_TRUE(rnWaitFor([&] { return ::system(("flock -n '" + file + "' true").c_str()) == 0; })) << c.name;
    EXPECT_EQ(rnRun(call).out, "1") << c.name;
  }
  EXPECT_FALSE(rnExists(dir.path() + "/../escape"));
  // A name that makes no file name is refused, not cut to another name.
  RnOutcome tooLong = rnRun("application('Win32', 'CanCreateMutex', " + rnQ(std::string(300, 'm')) + ")\n");
  EXPECT_EQ(tooLong.message, "[Errno 206] The filename or extension is too long.");
  plat::setEnv("XDG_RUNTIME_DIR", std::nullopt);
}

// ---- Win32: erasing to the trash ---------------------------------------------------------------

class RScanTrash : public RScanNatives {
 protected:
  void SetUp() override {
    RScanNatives::SetUp();
    if (IsSkipped()) return;
    if (::system("command -v trash-list >/dev/null") != 0) GTEST_SKIP() << "trash-cli is not installed";
    // The trash folder follows XDG_DATA_HOME, so the erased files land in the temporary folder and
    // not in the user's own trash. An unset variable is kept as an empty optional and is unset
    // again later.
    saved = plat::getEnv("XDG_DATA_HOME");
    plat::setEnv("XDG_DATA_HOME", dir.file("xdg"));
  }
  void TearDown() override {
    plat::setEnv("XDG_DATA_HOME", saved);
    RScanNatives::TearDown();
  }
  // Asks trash-cli and not our own code, so the tests also check that the trash records are
  // readable by other programs.
  std::string trashed() { return qvtest::runOracle("trash-list 2>/dev/null"); }
  std::optional<std::string> saved;
};

TEST_F(RScanTrash, EraseShowsInTrashList) {
  const std::string a = dir.file("one.txt"), b = dir.file("two words.txt");
  rnWrite(a, "1");
  rnWrite(b, "2");
  // Two files in one call, one with a space in its name, so the list must not be split at blanks.
  RnOutcome o = rnRun("application('Win32', 'ShellEraseNoConfirm', [" + rnQ(a) + ", " + rnQ(b) + "])\n");
  ASSERT_EQ(o.type, "") << o.message;
  EXPECT_FALSE(rnExists(a));
  EXPECT_FALSE(rnExists(b));
  const std::string list = trashed();
  // The blank before and the newline after pin down the whole path in trash-list's output; a
  // longer path that merely contains this one does not match.
  EXPECT_NE(list.find(" " + a + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" " + b + "\n"), std::string::npos) << list;
}

TEST_F(RScanTrash, EraseAsksFirst) {
  struct Case {
    const char* answer;
    bool erased;
  } cases[] = {{"Yes", true}, {"No", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string f = dir.file("ask" + std::to_string(n++));
    rnWrite(f, "x");
    // Discards what earlier calls recorded, so the count after the erase is that of this one
    // question.
    qtui::takeRecords();
    qtui::pushAnswer(c.answer);
    RnOutcome o = rnRun("application('Win32', 'ShellErase', [" + rnQ(f) + "])\n");
    // Answering No is not an error: the script goes on, the file stays and the trash does not list
    // it.
    ASSERT_EQ(o.type, "") << o.message;
    EXPECT_EQ(!rnExists(f), c.erased) << c.answer;
    EXPECT_EQ(qtui::takeRecords().size(), 1u);
    EXPECT_EQ(trashed().find(" " + f + "\n") != std::string::npos, c.erased) << c.answer;
  }
}

TEST_F(RScanTrash, OverfullListErasesNothingAndEmptyListDoesNothing) {
  std::string list = "[";
  std::vector<std::string> files;
  // Each name is at least 83 characters before the folder is added, so the 90 names alone exceed
  // 7400 characters and the joined list outgrows the buffer.
  for (int i = 0; i < 90; ++i) {
    files.push_back(dir.file("f" + std::to_string(i) + "-" + std::string(80, 'x')));
    rnWrite(files.back(), "x");
    list += (i ? ", " : "") + rnQ(files.back());
  }
  list += "]";
  RnOutcome o = rnRun("application('Win32', 'ShellEraseNoConfirm', " + list + ")\n");
  EXPECT_EQ(o.type, "RuntimeError");
  EXPECT_EQ(o.message, "Buffer too small");
  // The size is checked before anything is moved: all 90 files must remain, not just those that
  // did not fit.
  for (const std::string& f : files) EXPECT_TRUE(rnExists(f)) << f;
  qtui::takeRecords();
  // With nothing to erase no question is asked, even by the confirming variant.
  RnOutcome empty = rnRun("application('Win32', 'ShellErase', [])\napplication('Win32', 'ShellEraseNoConfirm', [])\n");
  EXPECT_EQ(empty.type, "") << empty.message;
  EXPECT_TRUE(qtui::takeRecords().empty());
  // An empty trash also confirms that the refused list above moved no file.
  EXPECT_EQ(rnTrim(trashed()), "");
}

// ---- Win32: volumes, names and programs -----------------------------------------------------------

TEST_F(RScanNatives, FileSystemAgreesWithFindmnt) {
  // A mix of real and kernel file systems. findmnt -T looks up the mount that holds the path, so
  // the path itself need not be a mount point.
  for (const std::string& path : {std::string("/"), dir.path(), std::string("/proc"), std::string("/dev")}) {
    std::string want;
    try {
      want = rnTrim(qvtest::runOracle("findmnt -no FSTYPE -T '" + path + "' | tail -n 1"));
    } catch (const std::exception& e) {
      // If the tool cannot be run there is nothing to compare with, so the test is skipped.
      GTEST_SKIP() << e.what();
    }
    // In a chroot the root need not be a mount point: no mount holds it.
    if (want.empty()) {
      std::printf("no mount holds %s here: not compared\n", path.c_str());
      continue;
    }
    RnOutcome o = rnRun("global_set('out', application('Win32', 'FileSystem', " + rnQ(path) + "))\n");
    EXPECT_EQ(o.out, want) << path << o.message;
  }
  // A path that does not exist raises an error naming it; it is not resolved to the mount of its
  // parent folder.
  RnOutcome missing = rnRun("application('Win32', 'FileSystem', " + rnQ(dir.file("none")) + ")\n");
  EXPECT_EQ(missing.type, "ApplicationError");
  EXPECT_EQ(missing.message, "Unable to determine filesystem for drive " + dir.file("none"));
}

TEST_F(RScanNatives, InjectedMountsGiveNwfsAndUniversalNames) {
  // The lookup raises for a path that does not exist, so the folder is made although its mount is
  // invented.
  std::filesystem::create_directories(dir.file("nw"));
  const std::string mountinfo = dir.file("mountinfo");
  // Lines in the format of /proc/self/mountinfo. A blank in a mount point is written there as
  // \040, so the third mount is "/mnt/qv share". The type OS2 is the one reported as NWFS.
  rnWrite(mountinfo, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "2 1 0:50 / " + dir.file("nw") + " rw - OS2 nw rw\n"
                     "3 1 0:51 / /mnt/qv\\040share rw - cifs //srv/share rw\n"
                     "4 1 0:52 / /mnt/deep rw - cifs //srv/" + std::string(2100, 'd') + " rw\n");
  plat::setEnv(kRScanMountInfoVariable, mountinfo);
  struct Case {
    const char* call;
    std::string want;
  } cases[] = {
      {"FileSystem', " , "NWFS"},
      {"GetUniversalName', '/mnt/qv share/dir/f.txt')", "\\\\srv\\share\\dir\\f.txt"},
      {"GetUniversalName', '/mnt/qv share')", "\\\\srv\\share"},
      {"GetUniversalName', '/home/user/f.txt')", "/home/user/f.txt"},
  };
  for (const Case& c : cases) {
    std::string call = std::string("global_set('out', application('Win32', '") + c.call;
    // This case's path is known only at run time, so its quoted argument and closing bracket are
    // added here.
    if (std::string(c.call) == "FileSystem', ") call += rnQ(dir.file("nw")) + ")";
    RnOutcome o = rnRun(call + ")\n");
    EXPECT_EQ(o.out, c.want) << c.call << o.message;
  }
  // The share's name alone has 2100 characters. The result is refused with an error and not
  // returned shortened.
  RnOutcome tooLong = rnRun("application('Win32', 'GetUniversalName', '/mnt/deep/x')\n");
  EXPECT_EQ(tooLong.message, "[Errno 234] More data is available.");
}

TEST_F(RScanNatives, FreeSpaceAgreesWithStatvfs) {
  // Other programs write meanwhile: ours is read between two of Python's reads.
  EXPECT_TRUE(qvtest::betweenOracleReads(
      [&] {
        // f_bfree counts all free blocks, including those reserved for root, which f_bavail would
        // leave out; f_frsize turns them into bytes.
        return static_cast<int64_t>(std::stoll(rnTrim(qvtest::runOracle(
            "/usr/bin/python3 -c \"import os; s = os.statvfs('" + dir.path() + "'); print(s.f_bfree * s.f_frsize)\""))));
      },
      [&] {
        RnOutcome o = rnRun("global_set('out', application('Win32', 'FreeSpace', " + rnQ(dir.path()) + "))\n");
        EXPECT_EQ(o.type, "") << o.message;
        // std::stoll throws on an empty string, so an empty result becomes -1, which no real
        // reading equals.
        return static_cast<int64_t>(std::stoll(o.out.empty() ? "-1" : o.out));
      }));
  // Failure is reported as -1 and not as an exception, unlike FileSystem on the same missing path.
  RnOutcome failed = rnRun("global_set('out', application('Win32', 'FreeSpace', " + rnQ(dir.file("none")) + "))\n");
  EXPECT_EQ(failed.out, "-1");
}

TEST_F(RScanNatives, WinExecSplitsArgumentsWithoutAShell) {
  // The name holds a blank and a semicolon. Inside the double quotes both belong to the one
  // argument.
  const std::string target = dir.file("a b;c");
  RnOutcome o = rnRun("application('Win32', 'WinExec', 'touch \"" + target + "\"')\n");
  ASSERT_EQ(o.type, "") << o.message;
  // The call does not wait for the program, so the file may appear only after the script has
  // ended.
  ASSERT_TRUE(rnWaitFor([&] { return rnExists(target); }));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Exactly one entry in the folder: cutting the argument at the blank or the semicolon would have
  // produced other names.
  EXPECT_EQ(names, std::vector<std::string>{"a b;c"});
  // A program that does not exist: nothing raised, the script goes on.
  RnOutcome missing = rnRun("application('Win32', 'WinExec', 'no-such-program-qv x')\nglobal_set('out', 'on')\n");
  EXPECT_EQ(missing.out, "on") << missing.message;
}

TEST_F(RScanNatives, ShellExecuteOpensWithXdgOpen) {
  // A stand-in xdg-open first in PATH records what it was asked to open.
  const std::string bin = dir.file("bin"), record = dir.file("opened");
  std::filesystem::create_directories(bin);
  // Writes to a .part file and renames it when complete, so the wait below cannot read a
  // half-written record. It prints one line for each argument.
  rnWrite(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".part && mv " + record + ".part " + record + "\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const std::optional<std::string> path = plat::getEnv("PATH");
  plat::setEnv("PATH", bin + ":" + path.value_or("/usr/bin:/bin"));
  const std::string target = dir.file("report one.html");
  RnOutcome o = rnRun("application('Win32', 'ShellExecute', " + rnQ(target) + ")\n");
  // Put back before the first assertion, so a failure does not leave the changed PATH to later
  // tests.
  plat::setEnv("PATH", path);
  ASSERT_EQ(o.type, "") << o.message;
  ASSERT_TRUE(rnWaitFor([&] { return rnExists(record); }));
  std::ifstream in(record);
  // One line equal to the target shows that the path came as a single argument despite its blank.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), target + "\n");
}

TEST_F(RScanNatives, FileCommands) {
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt"), sub = dir.file("sub");
  rnWrite(a, "first");
  rnWrite(b, "old");
  // The steps depend on their order, since the source is deleted after it was copied. The copy
  // replaces an existing file, and deleting a file that is not there raises nothing.
  RnOutcome o = rnRun("application('Win32', 'CopyFile', " + rnQ(a) + ", " + rnQ(b) + ")\n"
                      "application('Win32', 'CreateDirectory', " + rnQ(sub) + ")\n"
                      "application('Win32', 'DeleteFile', " + rnQ(a) + ")\n"
                      "application('Win32', 'DeleteFile', " + rnQ(dir.file("none")) + ")\n");
  ASSERT_EQ(o.type, "") << o.message;
  std::ifstream in(b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  EXPECT_FALSE(rnExists(a));
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  rnRun("application('Win32', 'RemoveDirectory', " + rnQ(sub) + ")\n");
  EXPECT_FALSE(rnExists(sub));
}

// ---- NetWare ---------------------------------------------------------------------------------------

std::string rnNwFixture(const std::string& name, const std::string& extra) {
  // Builds 130 modules, enough to need a second batch. The version comes from the index, so each
  // lookup can be checked: module 129 has 129 % 7 = 3, 129 % 3 = 0 and 129, which reads 3.0.129.
  std::string nlms;
  for (int i = 1; i <= 130; ++i) {
    nlms += std::string(i > 1 ? "," : "") + "{\"number\": " + std::to_string(1000 + i) + ", \"file\": \"M" + std::to_string(i) +
            ".NLM\", \"name\": \"module " + std::to_string(i) + "\", \"version\": [" + std::to_string(i % 7) + ", " +
            std::to_string(i % 3) + ", " + std::to_string(i) + "]}";
  }
  // The tree name is padded with underscores, while the tests expect plain ACME_TREE back. The
  // extra text goes in just before the closing brace, so it has to begin with a comma.
  return "{\"server\": {\"name\": \"" + name + "\", \"tree\": \"ACME_TREE_______________________\", \"dn\": \"" + name +
         ".ACME\"},\n"
         " \"objects\": [{\"id\": 1, \"name\": \"ACME\", \"classes\": [\"Organization\"]},\n"
         "   {\"id\": 2, \"name\": \"SALES.ACME\", \"classes\": [\"Organizational Unit\"]},\n"
         "   {\"id\": 3, \"name\": \"EMPTY.ACME\", \"classes\": [\"Organizational Unit\"]},\n"
         "   {\"id\": 4, \"name\": \"ADMIN.ACME\", \"classes\": [\"User\"]},\n"
         "   {\"id\": 5, \"name\": \"ANNA.ACME\", \"classes\": [\"User\"]},\n"
         "   {\"id\": 6, \"name\": \"BOB.SALES.ACME\", \"classes\": [\"User\"]}],\n"
         " \"volumes\": [{\"name\": \"vol1\", \"number\": 3}, {\"name\": \"SYS\", \"number\": 0},\n"
         "   {\"name\": \"_ADMIN\", \"number\": 1}, {\"name\": \"NSS_ADMIN\", \"number\": 2}],\n"
         " \"trees\": [\"ACME_TREE\", \"OTHER_TREE\"],\n"
         " \"nlms\": [" + nlms + "]" + extra + "}\n";
}

// Writes one simulated server per file, all with the same content apart from one deviation: small
// replies, a failing open, a failing authentication or no directory service. The simulator finds a
// server by its file in this folder.
class RScanNetWare : public RScanNatives {
 protected:
  void SetUp() override {
    RScanNatives::SetUp();
    if (IsSkipped()) return;
    folder = dir.file("nw");
    std::filesystem::create_directories(folder);
    rnWrite(folder + "/FS1.json", rnNwFixture("FS1", ""));
    // One value per reply forces listings into several calls, which must give the same result as
    // FS1.
    rnWrite(folder + "/PAGED.json", rnNwFixture("PAGED", ", \"limits\": {\"valuesPerReply\": 1}"));
    rnWrite(folder + "/BROKEN.json", rnNwFixture("BROKEN", ", \"faults\": [{\"call\": \"NWCCOpenConnByName\", \"result\": -1}]"));
    rnWrite(folder + "/NOAUTH.json", rnNwFixture("NOAUTH", ", \"faults\": [{\"call\": \"NWDSAuthenticateConn\", \"result\": -669}]"));
    std::string plain = rnNwFixture("NODS", "");
    // Replacing zero characters inserts the setting in front of the "tree" key and leaves the rest
    // of the text as it was.
    plain.replace(plain.find("\"tree\""), 0, "\"ds\": false, ");
    rnWrite(folder + "/NODS.json", plain);
    NWSim_SetFixtureFolder(folder.c_str());
  }
  std::string folder;
};

TEST_F(RScanNatives, NWCallsInitWithoutAClientIsZero) {
  // No fixture folder is set here, which stands for a machine without the client. The answer is 0
  // and no exception; an unknown command gives None.
  EXPECT_EQ(rnRun("global_set('out', application('NetWare', 'NWCallsInit'))\n").out, "0");
  EXPECT_EQ(rnRun("global_set('out', str(application('NetWare', 'NoSuchCommand')))\n").out, "None");
}

TEST_F(RScanNetWare, NWCallsInitAndVolumes) {
  EXPECT_EQ(rnRun("global_set('out', application('NetWare', 'NWCallsInit'))\n").out, "1");
  // The injected failure applies to one call. It is turned into the answer 0 and not raised.
  NWSim_InjectResult("NWCallsInit", 0x88FF, 1);
  EXPECT_EQ(rnRun("global_set('out', application('NetWare', 'NWCallsInit'))\n").out, "0");
  RnOutcome v = rnRun("global_set('out', application('NetWare', 'Volumes', 'fs1'))\n");
  // The server is found although its name is given in lower case. The volume names come back in
  // capitals, and the two administrative volumes are left out.
  EXPECT_EQ(v.out, "['SYS', 'VOL1']") << v.message;
  struct Case {
    const char* server;
    const char* type;
    std::string message;
  } cases[] = {
      {"broken", "APIFailure", "NWCCOpenConnByName failed with return code ( -1 )"},
      {"noauth", "APIFailure", "NWDSAuthenticateConn failed with return code ( -669 )"},
      {"nosuch", "APIFailure", "NWCCOpenConnByName failed with return code ( " + std::to_string(SERVER_UNKNOWN) + " )"},
      {"nods", "RuntimeError", "Server nods does not support NDS"},
  };
  for (const Case& c : cases) {
    RnOutcome o = rnRun(std::string("application('NetWare', 'Volumes', '") + c.server + "')\n");
    EXPECT_EQ(o.type, c.type) << c.server;
    EXPECT_EQ(o.message, c.message) << c.server;
  }
  // What the calls took is given back, also after the failures.
  EXPECT_EQ(NWSim_OpenConnections(), 0);
  EXPECT_EQ(NWSim_OpenContexts(), 0);
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

TEST_F(RScanNetWare, GetDriveStatus) {
  // Drives are numbered from A = 1, so 7 is G.
  NWSim_MapDrive(7, "FS1\\SYS:\\PUBLIC");
  struct Case {
    const char* drive;
    const char* type;
    std::string want;  // the root path, or the message
  } cases[] = {
      {"g:", "", "FS1\\SYS:\\PUBLIC"},
      {"G", "", "FS1\\SYS:\\PUBLIC"},
      {"1", "RuntimeError", "Drive Must be in Range A-Z"},
      {"", "RuntimeError", "Drive Must be in Range A-Z"},
      {"h:", "APIFailure", "NWGetDriveStatus failed with return code ( " + std::to_string(INVALID_PATH) + " )"},
  };
  for (const Case& c : cases) {
    RnOutcome o = rnRun(std::string("global_set('out', application('NetWare', 'GetDriveStatus', '") + c.drive + "'))\n");
    EXPECT_EQ(o.type, c.type) << c.drive;
    EXPECT_EQ(*c.type ? o.message : o.out, c.want) << c.drive;
  }
  // A server and volume path is recognised as NetWare without any mount entry.
  EXPECT_EQ(rnRun("global_set('out', application('Win32', 'FileSystem', 'FS1\\\\SYS:'))\n").out, "NWFS");
}

TEST_F(RScanNetWare, DirectoryServiceListings) {
  // Both servers must give identical lists, although PAGED has to be asked again for every further
  // name.
  for (const char* server : {"FS1", "PAGED"}) {
    RnOutcome o = rnRun(std::string(
        "c = application('NetWare', 'ServerConnection')\n"
        "c.open('") + server + "')\n"
        "ds = application('NetWare', 'DirectoryService')\n"
        "ds.set_tree(c.get_tree())\n"
        "c.authenticate(ds)\n"
        "ds.set_context('ACME')\n"
        "global_set('out', [c.get_tree(), ds.get_tree(), ds.get_context(), ds.list_containers('[Root]'), "
        "ds.list_containers('.ACME'), ds.list_containers('EMPTY'), ds.list_objects('User'), str(ds.read()), c.volumes()])\n");
    EXPECT_EQ(o.type, "") << server << ": " << o.message;
    // The context is ACME. '.ACME' with its leading dot is absolute, while 'EMPTY' is completed to
    // EMPTY.ACME, which has no children. The users are those directly in the context, so BOB in
    // SALES is missing.
    EXPECT_EQ(o.out, "['ACME_TREE', 'ACME_TREE', 'ACME', ['ACME'], ['SALES', 'EMPTY'], [], ['ADMIN', 'ANNA'], 'None', ['SYS', 'VOL1']]")
        << server;
  }
  // One call for FS1's two users, two for PAGED's replies of one name each.
  EXPECT_EQ(NWSim_CallCount("NWDSListByClassAndName"), 3);
  const std::string open =
      "ds = application('NetWare', 'DirectoryService')\n"
      "c = application('NetWare', 'ServerConnection')\n"
      "c.open('FS1')\n"
      "c.authenticate(ds)\n";
  // A missing entry gives an empty list, whereas the injected -634 below is raised as NDSError.
  EXPECT_EQ(rnRun(open + "global_set('out', ds.list_containers('NOWHERE.ACME'))\n").out, "[]");  // no such entry
  NWSim_InjectResult("NWDSListContainers", -634, 1);
  RnOutcome failed = rnRun(open + "ds.list_containers('ACME')\n");
  EXPECT_EQ(failed.type, "NDSError");
  EXPECT_EQ(failed.message, "NWDSListContainers returned -634 on ACME");
  NWSim_InjectResult("NWDSListByClassAndName", -634, 1);
  RnOutcome objects = rnRun(open + "ds.list_objects('User')\n");
  // Listing by class reports only the code; the container listing above also names the entry.
  EXPECT_EQ(objects.message, "NWDSListByClassAndName returned -634");
  // Buffers must be released on the failing paths too.
  EXPECT_EQ(NWSim_OpenBuffers(), 0);
}

// Checks what the connection object does with wrong arguments, and that open() without a name uses
// the primary connection.
TEST_F(RScanNetWare, ConnectionArgumentsAndPrimaryConnection) {
  struct Case {
    const char* script;
    const char* type;
    const char* message;
  } cases[] = {
      {"c.authenticate('ds')\n", "RuntimeError", "Must pass a DirectoryService object to the authenticate function"},
      {"c.list_trees(c, {})\n", "RuntimeError", "Must pass a DirectoryService object to the list_trees function"},
      {"c.authenticate()\n", "IndexError", "tuple index out of range"},
      {"c.list_trees(application('NetWare', 'DirectoryService'), {'_scanindex': 'x'})\n", "TypeError", nullptr},
      {"c.nothing\n", "AttributeError", nullptr},
  };
  for (const Case& k : cases) {
    RnOutcome o = rnRun(std::string("c = application('NetWare', 'ServerConnection')\nc.open('FS1')\n") + k.script);
    EXPECT_EQ(o.type, k.type) << k.script << o.message;
    // A null message means that only the exception's type is checked.
    if (k.message != nullptr) {
      EXPECT_EQ(o.message, k.message) << k.script;
    }
  }
  RnOutcome plain = rnRun("c = application('NetWare', 'ServerConnection')\nc.open('NODS')\nc.get_tree()\n");
  EXPECT_EQ(plain.message, "Server does not support NDS");
  // No primary server has been set yet, so the first step of open() fails. After it is set below,
  // the same script works.
  RnOutcome none = rnRun("application('NetWare', 'ServerConnection').open()\n");
  EXPECT_EQ(none.message, "NWCCGetPrimConnRef failed with return code ( " + std::to_string(INVALID_CONNECTION) + " )");
  NWSim_SetPrimaryServer("FS1");
  RnOutcome primary = rnRun("c = application('NetWare', 'ServerConnection')\nc.open()\nglobal_set('out', c.volumes())\n");
  EXPECT_EQ(primary.out, "['SYS', 'VOL1']") << primary.message;
  EXPECT_EQ(NWSim_OpenConnections(), 0);
}

TEST_F(RScanNetWare, TreePagingAndModules) {
  // Each call returns a dictionary that is passed in again to get the next tree. Its "_scanindex"
  // holds the position, 0 and then 1 here, and an empty dictionary ends the loop.
  RnOutcome trees = rnRun(
      "c = application('NetWare', 'ServerConnection')\n"
      "c.open('FS1')\n"
      "ds = application('NetWare', 'DirectoryService')\n"
      "found = []\n"
      "state = {}\n"
      "more = 1\n"
      "while more:\n"
      "    state = c.list_trees(ds, state)\n"
      "    if len(state) == 0:\n"
      "        more = 0\n"
      "    else:\n"
      "        found.append([state['name'], state['_scanindex']])\n"
      "global_set('out', found)\n");
  EXPECT_EQ(trees.out, "[['ACME_TREE', 0], ['OTHER_TREE', 1]]") << trees.type << ": " << trees.message;
  // Starts the simulator afresh for the lookups; the folder is named again afterwards, in the same
  // order as in SetUp.
  NWSim_Reset();
  NWSim_SetFixtureFolder(folder.c_str());
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {{"M1.NLM", "1.1.1"}, {"M129.NLM", "3.0.129"}, {"M130.NLM", "4.1.130"}, {"m1.nlm", "<none>"}, {"NONE.NLM", "<none>"}};
  for (const Case& c : cases) {
    RnOutcome o = rnRun(std::string(
        "c = application('NetWare', 'ServerConnection')\n"
        "c.open('FS1')\n"
        "c.loadnlm('M1')\n"
        "c.unloadnlm('M1.NLM')\n"
        "info = c.get_nlminfo('") + c.file + "')\n"
        "global_set('out', info.get('version', '<none>'))\n");
    EXPECT_EQ(o.out, c.want) << c.file << o.type << ": " << o.message;
  }
  // 130 modules come in two batches, for every lookup.
  EXPECT_EQ(NWSim_CallCount("NWGetNLMLoadedList"), 10);
  // Unloading a module that is not loaded raises the client's code, unlike looking one up, which
  // just finds nothing.
  RnOutcome unload = rnRun("c = application('NetWare', 'ServerConnection')\nc.open('FS1')\nc.unloadnlm('GONE.NLM')\n");
  EXPECT_EQ(unload.message, "NWSMUnloadNLM failed with return code ( " + std::to_string(NO_FILES_FOUND) + " )");
}

}  // namespace
