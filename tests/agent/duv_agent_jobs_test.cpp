// tests/agent/duv_agent_jobs_test.cpp — the agent's own work on its real module list:
// start-up, pattern lists, the clock, scans and uploads, statistics and the schedule, server
// calls, and the socket, file-system and named-lock script types, against a fake primary server
// (tests/agent/fake_primary.py, python3) started on loopback and ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/duv_agent.h"
#include "tests/agent/agent_fake_primary.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/builtins/axo_sockettype.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Runs the agent's script modules inside the test process and checks what they send, store in
// globals and leave on disk. The fixture starts the program once for the suite and runs the
// start-up script before the first case, so the cases share one temporary folder, one thread pool
// and one set of globals. A case therefore sets the options it needs, clears globals an earlier
// case may have left, and then runs a script text or a job entry. FakePrimary plays the server: it
// hands out prepared replies and keeps each request in a file, which the cases compare down to the
// line ends. Work done by pool threads is awaited by polling.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string jobsRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void jobsWrite(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls every 20 ms because the awaited effect comes from another thread or process. The condition
// is tested once more after the deadline, so a slow last sleep, or a time of zero, still gets a
// true answer.
bool jobsEventually(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

using agenttest::FakePrimary;

// The text ends with the blank line that closes the HTTP head, so a case appends the body
// directly. A client reading line by line passes three lines before the body.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Comparing the repr text keeps types apart: the number 1 gives 1, while the string gives '1' with
// its quotes.
std::string jobsRepr(const AXO_Object& v) {
  if (v.isEmpty()) return "<empty>";
  AXO_TextSink sink(false);
  v->writeRepr(sink);
  return sink.text();
}

// Lets a case write a script value as text: "{}" becomes a dictionary, "['a']" a list and "0" a
// number. jobsRepr goes the other way.
AXO_Object jobsLiteral(const std::string& text) {
  AXO_Object v;
  AXO_Object_FromText(text, v, false, false);
  return v;
}

std::string jobsGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  return jobsRepr(v);
}

// The existence test comes first so that clearing a name which was never set does nothing. The
// removed value is handed to a local and dropped with it.
void jobsRemove(const char* name) {
  AXO_Object gone;
  if (AXO_Globals::exists(name)) AXO_Globals::require().remove(gone, AXO_String_New(name));
}

// Holds the one running agent that the cases share. Its state is static because gtest makes a new
// fixture object for each case, while the program, the folder and the start-up outcome must
// outlast them.
class AgentJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new qvtest::TempDir;
    s_before = plat::currentDirectory();
    // The working folder becomes the temporary one before the program starts. Left scan files are
    // looked for there, and bad/ is made below it, so nothing is written where the tests were
    // launched.
    ASSERT_TRUE(plat::changeDirectory(s_dir->path()));
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    EPA_FileSystem::setStartFolder(s_dir->path());
    AXO_Builtin_SetBaseFolder(s_dir->path());
    AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
    AXO_ThreadPool::setFailureRecorder(diagnosticsExceptionsCallback);
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    // The program starts with its gate closed, and the platform global is set between this call
    // and releaseThreads. Keep that order, or script work could look for the platform before it
    // exists.
    EPA_Program_StartGateClosed(modules.data(), modules.size());
    // What the entry sets before it runs the start-up.
    AXO_Globals::set("platform", AXO_String_New("linux"));
    EPA_LifeCycleControl::releaseThreads(false);
  }
  static void TearDownTestSuite() {
    // The program stops before its state is reset and before the folder goes, since workers may
    // still use both. The process also returns to its former working folder before the temporary
    // one is deleted.
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    AXO_Builtin_SetApplicationCommand(nullptr);
    plat::changeDirectory(s_before);
    delete s_dir;
  }
  void SetUp() override {
    QV_REQUIRE_EDITION(agent);
    // Stands before the start-up, so the edition check comes before any agent script is run.
    if (!s_started) {
      // Left by an earlier run: two scan files that cannot be read and a file that is no scan.
      jobsWrite(s_dir->file("left1.FSI"), "not a scan");
      jobsWrite(s_dir->file("left2.fsi"), "not a scan either");
      jobsWrite(s_dir->file("notes.txt"), "kept");
      // The address names port 1 on loopback, where a server is not expected, so the start-up must
      // manage without one. The outcome is stored, and the first case below examines it.
      s_startup = script("global_set('options', {'primary': '127.0.0.1:1', 'quiet': 1, 'throttle': 500})\n"
                         "import system.startup\n");
      // The pool's own 32-second ticks would reach whichever server a case sets up: the
      // cases run the clock themselves.
      AXO_ThreadPool::instance()->setQueue("clock", 1, 0);
      s_started = true;
    }
  }
  // Each call has its own interpreter, so script variables vanish afterwards and only globals
  // carry over to the next call. Errors are returned in the outcome, not thrown, and printed lines
  // end in CR LF, which is why expected outputs end with "\r\n".
  static AXO_ScriptOutcome script(const std::string& text) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    AXO_RunScript(interp, text, "main.axo", out);
    return out;
  }
  //! Runs an entry as the pool runs a job, on this thread; answers the error text ("" when none).
  static std::string job(const char* entry, const std::string& params, AXO_Object* state = nullptr) {
    try {
      AXO_Module::prepare();
      AXO_Interpreter interpreter;
      // Without a state, or with an empty one, the entry gets a fresh dictionary, as on a queue's
      // first job.
      AXO_Object st = state != nullptr && !state->isEmpty() ? *state : jobsLiteral("{}");
      interpreter.setGlobal("state", st);
      AXO_Object p = jobsLiteral(params);
      const AXO_Object& ns = interpreter.globals();
      ns->__setattr__(AXO_String_New("params"), p);
      interpreter.runModule(entry);
      // Reached only when the entry ran through: after an exception the caller's state stays as it
      // was before the job.
      if (state != nullptr) {
        // A copy, as the pool keeps it: the interpreter's values are cleared with it.
        AXO_Object final;
        interpreter.globals()->__getattr__(final, AXO_String_New("state"), 0);
        AXO_Object_Copy(final, *state);
      }
      return "";
    } catch (const XPK_Exception& e) {
      // The error is returned as text, so a comparison with "" prints the cause when a job fails.
      return std::string(e.getType()) + ": " + e.describe();
    }
  }
  // Replaces the whole dictionary, so an option from an earlier case, such as a proxy, does not
  // leak into the next one.
  static void setOptions(const std::string& text) { AXO_Globals::set("options", jobsLiteral(text)); }
  //! A scan file of a small tree, made by the scanner itself.
  static std::string makeScan(const std::string& folderName) {
    const std::string root = s_dir->file("trees/" + folderName);
    std::filesystem::create_directories(root + "/sub");
    jobsWrite(root + "/sub/a.txt", "abc");
    jobsWrite(root + "/b.bin", std::string(5000, 'b'));
    std::filesystem::create_directories(s_dir->file("scans"));
    // The scan prints the path of the file it wrote, and that line is what this helper returns
    // once its line end is cut off. The tree holds one file in a subfolder and one of 5000 bytes
    // at the top.
    AXO_ScriptOutcome out = script("from cpp.scanner import Scanner\nprint Scanner().scan('" + s_dir->file("scans/") +
                                   "', 'NTFS', '" + root + "/', {'users': 1, 'singlefsi': 1})\n");
    EXPECT_EQ(out.errorClass, "") << out.errorText;
    std::string path = out.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
  }
  // print ends its line with CR LF, so cutting at the CR leaves the bare name as it appears in the
  // request headers.
  static std::string machine() {
    std::string name = script("print hostos('name')\n").output;
    return name.substr(0, name.find('\r'));
  }
  static qvtest::TempDir* s_dir;
  static std::string s_before;
  // Set by the first case to run, whichever that is under a test filter, so that the start-up
  // happens once.
  static bool s_started;
  static AXO_ScriptOutcome s_startup;
};
qvtest::TempDir* AgentJobs::s_dir = nullptr;
std::string AgentJobs::s_before;
bool AgentJobs::s_started = false;
AXO_ScriptOutcome AgentJobs::s_startup;

// Reads the globals as the start-up left them. It relies on running before the cases that replace
// the options or change the counters, which the order of declaration gives.
TEST_F(AgentJobs, StartupMakesQueuesWorkersGlobalsAndSendsLeftScanFiles) {
  ASSERT_EQ(s_startup.errorClass, "") << s_startup.errorText << " line " << s_startup.errorLine;
  // Dictionary keys come in no promised order, so the script sorts them first. print shows list
  // items in double quotes, while the repr used for globals shows single ones.
  EXPECT_EQ(script("import axo.threadpool\nk = axo.threadpool.instance.jobs().keys()\nk.sort()\nprint k\n").output,
            "[\"clock\", \"scan\", \"screen\", \"upload\"]\r\n");
  EXPECT_EQ(AXO_ThreadPool::instance()->workerCount(), 4);
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"agent_mode", "1"}, {"scan_delay", "100"}, {"comms_success", "0"}, {"comms_failure", "0"},
      {"watch_enabled", "0"}, {"colors", "[]"}, {"platform", "'linux'"},
      {"session_storage", "{'pd': 'memory', 'sd': 'memory', 'ud': 'memory', 'vd': 'memory'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(jobsGlobal(c.name), c.want) << c.name;
  EXPECT_NE(jobsGlobal("options").find("'primary': 'http://127.0.0.1:1'"), std::string::npos) << jobsGlobal("options");
  // The text is still a template here: %(length),i and %(started)s must be stored unfilled,
  // because their values are known only when an outage ends.
  EXPECT_EQ(script("print len(global_get('tabs')), global_get('imonitor_decodes')['comms_gained']['text']\n").output,
            "4 Communications with the primary server have been regained.\nThe outage lasted for %(length),i minutes from "
            "%(started)s.\r\n");
  // Both left scan files were queued; neither reads as a scan, so both moved to bad/ and the
  // other file stayed.
  ASSERT_TRUE(jobsEventually([&] {
    return std::filesystem::exists(s_dir->file("bad/left1.FSI")) && std::filesystem::exists(s_dir->file("bad/left2.fsi"));
  }));
  EXPECT_TRUE(std::filesystem::exists(s_dir->file("notes.txt")));
  // One left file ends in .FSI and the other in .fsi, so both spellings must be picked up by the
  // sweep.
  EXPECT_FALSE(std::filesystem::exists(s_dir->file("left1.FSI")));
  EXPECT_NE(jobsGlobal("diagnostics_exceptions").find("cannot be read and was moved to"), std::string::npos);
}

// Patterns are separated by ";" and "~" marks exclusions, which win over inclusions. With
// "/h*;~;/home/" the name /home/ matches the first pattern but is excluded again, giving 0, while
// /hx/ matches only the first and gives 1. An empty list includes nothing, letters match in either
// case, and "?" stands for one character, so "?$" takes C$ but not AB$.
TEST_F(AgentJobs, PatternLists) {
  struct Case {
    const char* patterns;
    const char* name;
    int included;
  } cases[] = {
      {"*", "/home/", 1},           {"", "/home/", 0},
      {"/h*;~;/home/", "/home/", 0}, {"/h*;~;/home/", "/hx/", 1},
      {"~;*", "/home/", 0},          {"*;~/tmp/;/var/", "/tmp/", 0},
      {"/DATA/", "/data/", 1},       {"?$", "C$", 1},
      {"?$", "AB$", 0},              {"a;b;~b", "b", 0},
  };
  for (const Case& c : cases) {
    AXO_ScriptOutcome out =
        script(std::string("import server_comms\nprint server_comms.included('") + c.patterns + "', '" + c.name + "')\n");
    EXPECT_EQ(out.output, std::to_string(c.included) + "\r\n") << c.patterns << " " << c.name << out.errorText;
  }
}

// One upload against one scripted server. The replies are given in request order: redirect, one or
// more accepts, then the transfer.
struct UploadCase {
  const char* label;
  std::vector<std::string> replies;
  bool viaProxy;
  int requests;            // requests the server saw
  // True where the source must still exist afterwards. It goes away only in the cases whose
  // transfer was answered with success.
  bool fileKept;
  // True where the path must be waiting in upload_todo for another try. A cancel or an id of 0
  // keeps the file but does not list it.
  bool onTodo;
  std::vector<std::string> acceptIds;  // transfer_id of each accept
};

// Walks the upload through its three requests: redirect, accept until the server says begin, and
// transfer. The cases vary the answers and then check the request count, the exact bytes, the fate
// of the file and the retry list.
TEST_F(AgentJobs, UploadProtocolBytesAndOutcomes) {
  const std::string scan = makeScan("tree");
  ASSERT_FALSE(scan.empty());
  // The key is read back from the scan file itself, since it is part of each request line compared
  // below.
  AXO_ScriptOutcome k = script("from cpp.scanner import Scanner\nprint Scanner().open('" + scan + "')['key']\n");
  const std::string key = k.output.substr(0, k.output.find('\r'));
  ASSERT_FALSE(key.empty()) << k.errorText;
  const std::string body = jobsRead(scan);
  // After a "*" the accept and transfer requests are expected at the same server, so one fake
  // server can see the whole exchange.
  const std::string redirectStar = std::string(kOk) + "*\r\n";
  auto accept = [](const char* literal) { return std::string(kOk) + literal + "\r\n"; };
  // In "pause" the first accept carries transfer_id 0 and is answered with id 7 and a wait of one
  // second. The second accept carries 7 and is answered with (9, 'begin'), so the transfer goes
  // out with 9: four requests in all. The id for each next step is always the one from the latest
  // reply.
  const std::vector<UploadCase> cases = {
      {"begin", {redirectStar, accept("(7, 'begin')"), kOk}, false, 3, false, false, {"0"}},
      {"proxy", {redirectStar, accept("[8, 'begin']"), kOk}, true, 3, false, false, {"0"}},
      {"pause", {redirectStar, accept("(7, 'pause', 1)"), accept("(9, 'begin')"), kOk}, false, 4, false, false, {"0", "7"}},
      {"unknown word asks again", {redirectStar, accept("(3, 'later')"), accept("(4, 'begin')"), kOk}, false, 4, false, false, {"0", "3"}},
      {"id 0 begins nothing", {redirectStar, accept("(0, 'begin')")}, false, 2, true, false, {"0"}},
      {"cancel", {redirectStar, accept("(5, 'cancel')")}, false, 2, true, false, {"0"}},
      {"retry", {redirectStar, accept("(5, 'retry')")}, false, 2, true, true, {"0"}},
      {"500 on redirect", {"HTTP/1.0 500 Internal Server Error\r\n\r\n"}, false, 1, true, true, {}},
      {"accept without a literal", {redirectStar, accept("__import__('os')")}, false, 2, true, true, {"0"}},
      {"accept of one item", {redirectStar, accept("(5,)")}, false, 2, true, true, {"0"}},
      {"accept cut off", {redirectStar, "CLOSE"}, false, 2, true, true, {"0"}},
      {"500 on transfer", {redirectStar, accept("(7, 'begin')"), "HTTP/1.0 500 Oops\r\n\r\n"}, false, 3, true, true, {"0"}},
  };
  const std::string name = machine();
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakePrimary primary(c.replies);
    // A second server that must stay untouched. In the proxy case the options name it as the
    // primary, so a request that bypassed the proxy would be counted here.
    FakePrimary unused({kOk});
    // Works on a copy because a completed upload removes its source, while the scan is needed
    // again by the next case.
    const std::string source = s_dir->file("upload.fsi");
    std::filesystem::copy_file(scan, source, std::filesystem::copy_options::overwrite_existing);
    // Cleared for each case, so that an entry or a failure left by the previous one cannot satisfy
    // the checks below.
    jobsRemove("upload_todo");
    AXO_Globals::set("comms_failure", jobsLiteral("0"));
    // Through a proxy the primary itself is never reached.
    const std::string primaryUrl = "http://" + (c.viaProxy ? unused.address() : primary.address());
    setOptions("{'primary': '" + primaryUrl + "', 'proxy': '" + (c.viaProxy ? "http://" + primary.address() : "") + "'}");
    const auto t0 = std::chrono::steady_clock::now();
    // The job must end without an error text even when the server refuses or cuts the exchange
    // off. The outcome shows in the globals and on disk.
    EXPECT_EQ(job("scanner.upload", "{'source': '" + source + "'}"), "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(primary.count(), c.requests);
    EXPECT_EQ(unused.count(), 0);
    EXPECT_EQ(std::filesystem::exists(source), c.fileKept);
    EXPECT_EQ(jobsGlobal("upload_todo"), c.onTodo ? "['" + source + "']" : "<none>");
    // The progress value must be gone after each outcome, including the transfer that the server
    // answered with 500.
    EXPECT_EQ(jobsGlobal("transfer_percent"), "<none>");
    // "retry" is an answer, not a failure of the exchange.
    EXPECT_EQ(jobsGlobal("comms_failure") != "0", c.onTodo && std::string(c.label) != "retry");
    const std::string prefix = c.viaProxy ? primaryUrl : "";
    const std::string common = "Host: " + primaryUrl.substr(7) + "\r\nX-DUV-Name: " + name +
                               "\r\nX-DUV-Service: \r\nX-DUV-Platform: linux\r\n";
    EXPECT_EQ(primary.request(1), "PUT " + prefix + "/incoming/redirect?key=" + key + " HTTP/1.0\r\n" + common +
                                      "Content-Length: 0\r\n\r\n");
    // Request 1 is the redirect, so accept number i, counted from 0, is request i + 2.
    for (size_t i = 0; i < c.acceptIds.size(); ++i)
      EXPECT_EQ(primary.request(static_cast<int>(i) + 2), "PUT " + prefix + "/incoming/accept?key=" + key +
                                                              "&transfer_id=" + c.acceptIds[i] + " HTTP/1.0\r\n" + common +
                                                              "Content-Length: 0\r\n\r\n");
    if (std::string(c.label) == "pause") { EXPECT_GE(seconds, 1.0); }
    // These are the cases in which the file's bytes were sent: the ones that removed the file, and
    // the one whose transfer was answered with 500.
    if (!c.fileKept || std::string(c.label) == "500 on transfer") {
      // The transfer is the last request, and the reply before it names its id. With 3 requests
      // that is replies[1]; from "(7, 'begin')" the text after the bracket up to the comma gives
      // 7. The proxy case answers with a list, hence the second search for "[".
      const std::string last = c.replies[c.requests - 2];
      const std::string id = last.substr(last.find('(') != std::string::npos ? last.find('(') + 1 : last.find('[') + 1);
      // The length line and the blank line after it end in a bare LF here, unlike the other
      // headers, because the file is sent by writefile, which writes its own header.
      const std::string want = "PUT " + prefix + "/incoming/transfer?key=" + key + "&transfer_id=" +
                               id.substr(0, id.find(',')) + " HTTP/1.0\r\n" + common + "Content-Length: " +
                               std::to_string(body.size()) + "\n\n";
      const std::string got = primary.request(c.requests);
      EXPECT_EQ(got.substr(0, want.size()), want);
      // The size is compared first: string::compare throws when its start lies past the end, which
      // a truncated request would cause.
      EXPECT_TRUE(got.size() == want.size() + body.size() && got.compare(want.size(), std::string::npos, body) == 0)
          << "the body is the scan file's bytes (" << got.size() - want.size() << " of " << body.size() << ")";
    }
  }
}

// Two separate points: a key with reserved characters must not break the request line, and a file
// that cannot be read as a scan must be set aside without contacting the server.
TEST_F(AgentJobs, UploadKeysAreEscapedAndUnreadableFilesMoveToBad) {
  const std::string scan = makeScan("k y&z%w#");
  AXO_ScriptOutcome k = script("from cpp.scanner import Scanner\nprint Scanner().open('" + scan + "')['key']\n");
  const std::string key = k.output.substr(0, k.output.find('\r'));
  // Guards the case itself: if the key held no blank, the escaping checks below would prove
  // nothing.
  ASSERT_NE(key.find(' '), std::string::npos) << key;
  FakePrimary primary({std::string(kOk) + "*\r\n", std::string(kOk) + "(1, 'cancel')\r\n"});
  setOptions("{'primary': '" + primary.address() + "'}");
  EXPECT_EQ(job("scanner.upload", "{'source': '" + scan + "'}"), "");
  ASSERT_GE(primary.count(), 1);
  const std::string line = primary.request(1).substr(0, primary.request(1).find('\r'));
  // The folder name appears in the key in capitals, so "k y&z%w#" must arrive as K%20Y%26Z%25W%23.
  // An unescaped & would start a new parameter and an unescaped # would end the query.
  EXPECT_NE(line.find("K%20Y%26Z%25W%23"), std::string::npos) << line;
  // "PUT " takes four characters, so the search begins at the target. The first blank from there
  // must also be the last one, the one before HTTP/1.0.
  EXPECT_EQ(line.find(' ', 4), line.rfind(' ')) << line;  // no blank inside the target

  const std::string broken = s_dir->file("broken.fsi");
  // Three letters and 100 zero bytes make 103 bytes, the size expected in bad/ after the move.
  jobsWrite(broken, std::string("SMF") + std::string(100, '\0'));
  FakePrimary never({kOk});
  setOptions("{'primary': '" + never.address() + "'}");
  EXPECT_EQ(job("scanner.upload", "{'source': '" + broken + "'}"), "");
  EXPECT_EQ(never.count(), 0);
  EXPECT_FALSE(std::filesystem::exists(broken));
  EXPECT_EQ(jobsRead(s_dir->file("bad/broken.fsi")).size(), 103u);
}

// A scan that failed goes to bad/ itself; one an earlier version left in the working folder (closed,
// with its rows and failure rows but no end record) is found by the sweep and never sent.
TEST_F(AgentJobs, AFailedScanIsNeverUploaded) {
  const std::string root = s_dir->file("trees/failing");
  std::filesystem::create_directories(root + "/sub");
  jobsWrite(root + "/sub/a.txt", "abc");
  std::filesystem::create_directories(s_dir->file("failing"));
  // With the scan_skip global set, this scan must raise, which the script turns into the word the
  // next check expects. What matters afterwards is where the unfinished file went.
  AXO_ScriptOutcome out = script("from cpp.scanner import Scanner\nglobal_set('scan_skip', 1)\ntry:\n    Scanner().scan('" +
                                 s_dir->file("failing/") + "', 'NTFS', '" + root +
                                 "/', {'singlefsi': 1})\nexcept Exception, e:\n    print 'raised'\n");
  EXPECT_EQ(out.output, "raised\r\n") << out.errorText;
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(s_dir->file("failing")))
    EXPECT_TRUE(e.is_directory()) << e.path() << ": a failed scan's file left for the sweep";
  // The output folder itself may hold nothing but folders by now; the one failed scan file must
  // lie in its bad/ subfolder.
  for (const auto& e : std::filesystem::directory_iterator(s_dir->file("failing/bad"))) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // As the earlier version left it: under its final name in the working folder.
  const std::string left = s_dir->file("left_FAILED_20200101000000.fsi");
  std::filesystem::rename(aside[0], left);
  FakePrimary never({kOk});
  setOptions("{'primary': '" + never.address() + "'}");
  // Emptied first, so the reason found at the end was recorded by this upload and not by an
  // earlier case.
  jobsRemove("diagnostics_exceptions");
  EXPECT_EQ(job("scanner.upload", "{'source': '" + left + "'}"), "");
  EXPECT_EQ(never.count(), 0);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(s_dir->file("bad/left_FAILED_20200101000000.fsi")));
  EXPECT_NE(jobsGlobal("diagnostics_exceptions").find("holds no end record and was moved to"), std::string::npos)
      << jobsGlobal("diagnostics_exceptions");
  // The scan ran outside a scan job: its progress globals go as the job's end removes them.
  for (const char* name : {"scan_disk_name", "scan_path_name", "scan_file_name", "scan_path_counter", "scan_file_counter",
                           "scan_file_total", "scan_user_counter", "scan_user_lookup", "scan_user_id"})
    jobsRemove(name);
}

// Covers the wait between two accepts, first through the function that computes it and then
// through the times at which real requests arrive.
TEST_F(AgentJobs, AcceptWaitsAreBounded) {
  // What the upload sleeps before its next accept, in milliseconds.
  struct Case {
    const char* reply;
    const char* wait;
  } cases[] = {
      {"(7, 'pause', 12)", "12000"},   {"(7, 'pause', 3600)", "3600000"}, {"(7, 'pause', 3601)", "3600000"},
      {"(7, 'pause', 999999)", "3600000"}, {"(7, 'pause', 2147483647)", "3600000"}, {"(7, 'pause')", "1000"},
      {"(7, 'pause', 0)", "1000"},     {"(7, 'pause', -5)", "1000"},      {"(7, 'pause', '60')", "1000"},
      {"(7, 'later')", "1000"},        {"(7, 'later', 60)", "1000"},      {"[7, 'pause', 5]", "5000"},
  };
  // The third item counts only with the word 'pause': 12 gives 12000 ms and 3601 is held at
  // 3600000, so a huge number cannot park the upload or overflow when multiplied. A missing, zero,
  // negative or text value gives the minimum of 1000, as does another word, even one followed by
  // 60.
  for (const Case& c : cases) {
    AXO_ScriptOutcome out = script(std::string("import server_comms\nprint server_comms.accept_wait(") + c.reply + ")\n");
    EXPECT_EQ(out.output, std::string(c.wait) + "\r\n") << c.reply << out.errorText;
  }
  // Undecided replies are asked again no sooner than a second later.
  const std::string scan = makeScan("paced");
  FakePrimary primary({std::string(kOk) + "*\r\n", std::string(kOk) + "(3, 'later')\r\n", std::string(kOk) + "(3, 'maybe')\r\n",
                       std::string(kOk) + "(3, 'cancel')\r\n"});
  setOptions("{'primary': '" + primary.address() + "'}");
  EXPECT_EQ(job("scanner.upload", "{'source': '" + scan + "'}"), "");
  // One redirect and three accepts; the cancel ends the exchange, so no transfer follows.
  ASSERT_EQ(primary.count(), 4);
  std::vector<std::filesystem::file_time_type> at;
  // Requests 2 to 4 are the accepts. The time at which the server wrote each record file serves as
  // its arrival time.
  for (int n = 2; n <= 4; ++n) at.push_back(std::filesystem::last_write_time(primary.recordFile(n)));
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(at[i] - at[i - 1]).count(), 0.95) << "accept " << i + 1;
  EXPECT_TRUE(std::filesystem::exists(scan));  // cancelled: kept
}

// Runs a whole scan job: the scan itself, the upload it queues and the message it leaves for the
// monitor, followed by the same job on a device that cannot be scanned.
TEST_F(AgentJobs, ScanJobScansQueuesTheUploadAndReportsSuccess) {
  const std::string root = s_dir->file("trees/scanned");
  std::filesystem::create_directories(root + "/d");
  jobsWrite(root + "/d/x", "x");
  FakePrimary primary({std::string(kOk) + "*\r\n", std::string(kOk) + "(2, 'begin')\r\n", kOk});
  setOptions("{'primary': '" + primary.address() + "', 'singlefsi': 1}");
  AXO_Object gone;
  // Empties the queue first, so the messages read later come from this scan and not from earlier
  // cases.
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), gone);
  // The entry runs on this thread and returns once the scan is done. The upload it queued runs on
  // another thread, which is why the three requests are awaited next.
  EXPECT_EQ(job("scanner.scan", "{'device': '" + root + "/', 'options': {'users': 1}, 'platform': 'NTFS'}"), "");
  // The upload job runs on the pool's workers and sends the file.
  ASSERT_TRUE(jobsEventually([&] { return primary.count() == 3; }, 60)) << primary.count() << jobsGlobal("diagnostics_exceptions") << jobsGlobal("upload_todo");
  EXPECT_NE(primary.request(3).find("Content-Length: "), std::string::npos);
  AXO_Object messages;
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), messages);
  EXPECT_NE(jobsRepr(messages).find("'class': 'scan_success'"), std::string::npos) << jobsRepr(messages);
  EXPECT_EQ(jobsGlobal("scan_file_counter"), "<none>");  // the progress globals are gone

  // A device that cannot be scanned (no NetWare server of that name): a failure message, no upload.
  FakePrimary none({kOk});
  setOptions("{'primary': '" + none.address() + "', 'singlefsi': 1}");
  EXPECT_EQ(job("scanner.scan", "{'device': 'NO_SUCH_SERVER/NO_VOLUME:', 'options': {}, 'platform': 'NWFS'}"), "");
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), messages);
  EXPECT_NE(jobsRepr(messages).find("'class': 'scan_failure'"), std::string::npos) << jobsRepr(messages);
  // That no upload happens can only be seen by waiting: a wrongly queued job gets 300 ms to reach
  // the server before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(none.count(), 0);
}

// Names the fields of a schedule record by position: the first item of a record is its time, the
// second its days, and so on.
const char kColumns[] = "[{'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}, {'name': 'Volumes'}, {'name': 'Options'}]";

// Answers a statistics request. The hash tells the agent which schedule is current, and the
// optional header with the value 0 forbids scanning.
std::string statsReply(const std::string& hash, bool noScan) {
  return std::string("HTTP/1.0 200 OK\r\n") + (noScan ? "X-DUV-Scan: 0\r\n" : "") + "\r\n{'schedule_hash': '" + hash + "'}\r\n";
}

// Builds the schedule body in the order it is read: columns, information, number of records, then
// the records. The count is a separate argument so that a case can announce more records than it
// sends.
std::string scheduleReply(const std::string& hash, int count, const std::vector<std::string>& records) {
  std::string out = std::string(kOk) + kColumns + "\r\n{'hash_md5': '" + hash + "', 'expires': 10, 'elapsed': 2}\r\n" +
                    std::to_string(count) + "\r\n";
  for (const std::string& r : records) out += r + "\r\n";
  return out;
}

// Follows one agent through successive quarters, with a new fake server for each block. The blocks
// depend on each other: the hash and schedule stored by the second are what the later ones expect
// to find unchanged.
TEST_F(AgentJobs, StatisticsRequestAndScheduleDownload) {
  const std::string name = machine();
  // Runs the entry as a job and then calls its dispatch function for 03:17. The two error texts
  // are joined, so an empty result means that neither step failed.
  auto quarter = [&](FakePrimary& p) {
    setOptions("{'primary': 'http://" + p.address() + "'}");
    return job("clock.event.quarterly", "{}") +
           script("import clock.event.quarterly\nclock.event.quarterly.dispatch({}, maketime(), '03:17')\n").errorText;
  };
  // With no schedule and no hash stored, the next permitted download must count as the first one,
  // which the onload parameter shows.
  jobsRemove("agent_schedule");
  jobsRemove("schedule_hash_linux");
  jobsRemove("onload_flag");
  AXO_Globals::set("disable_scanning", jobsLiteral("0"));
  {
    // Scanning forbidden: two tabs, no schedule check.
    FakePrimary p({statsReply("h1", true)});
    EXPECT_EQ(quarter(p), "");
    EXPECT_EQ(p.count(), 1);
    // The header with the value 0 sets disable_scanning to 1 and cuts the tabs from four to two.
    EXPECT_EQ(script("print len(global_get('tabs')), global_get('disable_scanning')\n").output, "2 1\r\n");
    // The request's exact line ends: LF everywhere but after Host.
    const std::string r = p.request(1);
    const std::string head = "GET /statistics/upload HTTP/1.0\nHost: " + p.address() + "\r\nX-DUV-Name: " + name +
                             "\nX-DUV-Service: \nX-DUV-Platform: linux\nX-DUV-Version: ~\n";
    EXPECT_EQ(r.substr(0, head.size()), head);
    // The disks are the block-device file systems mounted; a container or chroot may show none.
    const bool disks = !qvtest::runOracle("findmnt -rn -o MAJ:MIN | while read m; do [ -e /sys/dev/block/$m ] && echo $m; done; true").empty();
    // The headers must appear in exactly this order, since each search starts at the place where
    // the previous one matched.
    const char* lines[] = {"\nX-DUV-Statistics: Disk Memory LocalTime AgentUptime AgentVersion ScanRuntime ScanCurrent ScanSpeedFPS\n",
                           disks ? "\nX-DUV-Disk: [(" : "\nX-DUV-Disk: []\n", "\nX-DUV-Memory: (", "\nX-DUV-LocalTime: (", "\nX-DUV-AgentUptime: ",
                           "\nX-DUV-AgentVersion: '", "\nX-DUV-ScanRuntime: 0\n", "\nX-DUV-ScanCurrent: ('', '', '",
                           "\nX-DUV-ScanSpeedFPS: "};
    size_t at = 0;
    for (const char* l : lines) {
      const size_t found = r.find(l, at);
      EXPECT_NE(found, std::string::npos) << l << " in " << r;
      // The position is not moved past the match: a pattern may end with the LF that the next one
      // begins with, and skipping it would miss that neighbour.
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.substr(r.size() - 2), "\n\n");
    // The search starts just after the first CR LF, the one behind Host.
    EXPECT_EQ(r.find('\r', r.find("\r\n") + 2), std::string::npos) << "one CR only, after Host";
  }
  const std::string record = "['03:15', [0, 1, 2, 3, 4, 5, 6], '*', '/*', {}]";
  {
    // A new hash: the schedule comes, first with "onload=1"; a second quarter with the same hash
    // downloads nothing.
    FakePrimary p({statsReply("h1", false), scheduleReply("h1", 1, {record}), statsReply("h1", false)});
    EXPECT_EQ(quarter(p), "");
    ASSERT_EQ(p.count(), 2);
    // A reply without the header lifts the earlier ban again: all four tabs are back and
    // disable_scanning is 0.
    EXPECT_EQ(script("print len(global_get('tabs')), global_get('disable_scanning')\n").output, "4 0\r\n");
    const std::string get = p.request(2);
    // Unlike the statistics request, this one uses CR LF throughout. The domain is asked from the
    // script side and cut at its CR, so the expected line fits whatever machine runs the test.
    EXPECT_EQ(get.substr(0, get.find("\r\n")), "GET /configuration/agents?os=linux&name=" + name + "&domain=" +
                                                     script("print hostos('domain')\n").output.substr(0, script("print hostos('domain')\n").output.find('\r')) +
                                                     "&onload=1 HTTP/1.0");
    EXPECT_NE(get.find("\r\nX-DUV-Platform: linux\r\n\r\n"), std::string::npos);
    EXPECT_EQ(jobsGlobal("schedule_hash_linux"), "'h1'");
    // Of the information line only the hash is kept; 'expires' and 'elapsed' must not be stored
    // with the schedule.
    EXPECT_EQ(jobsGlobal("agent_schedule"), std::string("[") + kColumns + ", [" + record + "], {'hash_md5': 'h1'}]");
    EXPECT_EQ(quarter(p), "");
    // Two requests came from the first quarter and one from the second: the statistics alone,
    // because the hash h1 matched the stored one.
    EXPECT_EQ(p.count(), 3);
  }
  {
    // A changed hash whose reply lacks a record line: the old schedule stays, and "onload" is no
    // longer sent.
    FakePrimary p({statsReply("h2", false), scheduleReply("h2", 2, {record})});
    // The reply announces two records and holds one. The quarter absorbs that failure and reports
    // no error, so it shows only in the hash, which must stay h1 and not become h2.
    EXPECT_EQ(quarter(p), "");
    ASSERT_EQ(p.count(), 2);
    EXPECT_EQ(p.request(2).find("onload"), std::string::npos);
    EXPECT_EQ(jobsGlobal("schedule_hash_linux"), "'h1'");
  }
  {
    // Columns that are plain texts: refused at the download with the reason, the old schedule
    // stays (the page and the schedule test read columns by name).
    std::string plain = scheduleReply("h3", 1, {record});
    plain.replace(plain.find(kColumns), std::strlen(kColumns), "['time', 'days', 'servers', 'volumes', 'options']");
    FakePrimary p({plain});
    setOptions("{'primary': 'http://" + p.address() + "'}");
    // Calls the download directly, so the ValueError reaches the script and its text can be
    // compared. The message must name the first offending column.
    AXO_ScriptOutcome out = script("import task.download_config\ntry:\n    task.download_config.main()\n"
                                   "except ValueError, e:\n    print str(e)\n");
    EXPECT_EQ(out.errorClass, "") << out.errorText;
    EXPECT_EQ(out.output, "The schedule reply has a column that is no dictionary with a name: 'time'\r\n");
    EXPECT_EQ(jobsGlobal("schedule_hash_linux"), "'h1'");
    EXPECT_EQ(jobsGlobal("agent_schedule"), std::string("[") + kColumns + ", [" + record + "], {'hash_md5': 'h1'}]");
  }
  {
    // A reply that is no literal and a refused connection: the failure bookkeeping.
    AXO_Globals::set("comms_failure", jobsLiteral("0"));
    // The body is a call expression, not a literal, so it must be refused without being evaluated.
    FakePrimary p({std::string(kOk) + "open('x')\r\n"});
    EXPECT_EQ(quarter(p), "");
    EXPECT_NE(jobsGlobal("comms_failure"), "0");
    EXPECT_EQ(jobsGlobal("schedule_hash_linux"), "'h1'");
  }
}

// A server call gives back the reply's headers as a dictionary with lower-case names, so X-Answer
// comes back as x-answer. Its argument values are sent as their repr, without the X-DUV headers
// that uploads carry.
TEST_F(AgentJobs, ServerCallsSendTheirHeadersAndNeverRaise) {
  FakePrimary p({"HTTP/1.0 200 OK\r\nX-Answer: yes\r\n\r\n"});
  setOptions("{'primary': '" + p.address() + "'}");
  AXO_ScriptOutcome out = script("import server_comms\nprint server_comms.server_rpc('imonitor_queue', {'x-duv-args': {'class': 'a'}})\n");
  EXPECT_EQ(out.output, "{\"x-answer\": \"yes\"}\r\n") << out.errorText;
  EXPECT_EQ(p.request(1), "GET /server_rpc/imonitor_queue HTTP/1.0\r\nHost: " + p.address() +
                              "\r\nx-duv-args: {'class': 'a'}\r\n\r\n");
  int closed = 0;
  {
    FakePrimary gone({kOk});
    // The server is started only to obtain a port and is ended with this block, so connections to
    // that port are refused afterwards.
    closed = gone.port;
  }
  // A refused connection and a missing address must both give an empty dictionary, not an error
  // the calling script would have to catch.
  for (const std::string& primary : {std::string("127.0.0.1:") + std::to_string(closed), std::string("")}) {
    setOptions("{'primary': '" + primary + "'}");
    out = script("import server_comms\nprint server_comms.server_rpc('imonitor_queue', {'a': 1})\n");
    EXPECT_EQ(out.output, "{}\r\n") << primary << out.errorText;
  }
}

// Calls the clock entry several times on one state dictionary, as a queue would, and counts the
// statistics requests to see which ticks did any work.
TEST_F(AgentJobs, ClockRunsEachQuarterOnceAndADayChangeStartsAgain) {
  FakePrimary p({statsReply("h1", true)});
  setOptions("{'primary': '" + p.address() + "'}");
  AXO_Globals::set("agent_mode", jobsLiteral("1"));
  // Passed by address to job, which copies the changed state back, so that the next tick knows
  // which slots have run.
  AXO_Object state = jobsLiteral("{}");
  jobsRemove("upload_todo");
  // The ticks below must share one quarter hour: none starts in the last 20 s of one.
  while (std::time(nullptr) % 900 > 880) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The first tick: a new day, this quarter's work (one statistics request).
  EXPECT_EQ(job("clock.event", "{}", &state), "");
  EXPECT_EQ(p.count(), 1);
  // Another tick inside the same quarter does nothing.
  EXPECT_EQ(job("clock.event", "{}", &state), "");
  EXPECT_EQ(p.count(), 1);
  // The slot is this quarter hour of local time.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char slot[16];
  // The minute is rounded down to its quarter: at 10:37 it is 37 - 7 = 30, giving the slot 10:30.
  std::snprintf(slot, sizeof slot, "%02d:%02d", local.tm_hour, local.tm_min - local.tm_min % 15);
  const std::string slots = jobsRepr(state);
  EXPECT_NE(slots.find(std::string("'time_slots': {'") + slot + "': 1}"), std::string::npos) << slots;
  // A day change empties the slots, so the same quarter runs again.
  AXO_Dict_SetItem(state, AXO_String_New("current_day"), jobsLiteral("99"));
  EXPECT_EQ(job("clock.event", "{}", &state), "");
  // The statistics request was repeated although the quarter had already run, which shows that the
  // slots were emptied.
  EXPECT_EQ(p.count(), 2) << (p.count() > 2 ? p.request(2).substr(0, 120) + p.request(3).substr(0, 120) : "");
  // One-shot mode: the clock does nothing.
  AXO_Globals::set("agent_mode", jobsLiteral("0"));
  // The day is made stale once more, so that only the mode can keep this tick from working.
  AXO_Dict_SetItem(state, AXO_String_New("current_day"), jobsLiteral("98"));
  EXPECT_EQ(job("clock.event", "{}", &state), "");
  EXPECT_EQ(p.count(), 2);
  // Restored because the global outlives this case and the clock does nothing without it.
  AXO_Globals::set("agent_mode", jobsLiteral("1"));
}

//! Local time of 2026-03-<day> at hh:mm, as the script clock reads a warp.
int64_t jobsLocal(int day, int hour, int minute) {
  // tm counts years from 1900 and months from 0, so the 2 below is March.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 10;
  // A negative value lets mktime find out whether summer time applies on that day, so the hour
  // comes out as given in any time zone.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

TEST_F(AgentJobs, ClockUnderAWarpedThreadClockRunsTheDayHourAndQuarter) {
  // The pool job warps its own thread's clock, then runs the clock on its queue's state, as the
  // clock queue's job does.
  std::vector<std::string> lines = {"tls['timewarp'] = warp", "import clock.event", "clock.event.run(state)",
                                    "global_set('warped_slots', state['time_slots'].keys())",
                                    "global_execute('list_append', 'warped_done', warp)"};
  // The module's last line appends its warp to warped_done after the clock has run, so the length
  // of that list is the number of finished ticks.
  AXO_Module::registerModule("warped.tick", AXO_Object(new AXO_ModuleSource("warped.tick", "warped.axs", 1, lines)));
  AXO_ThreadPool::instance()->setQueue("warped", 1, 1);
  FakePrimary p({statsReply("h1", true)});
  setOptions("{'primary': '" + p.address() + "'}");
  AXO_Globals::set("agent_mode", jobsLiteral("1"));
  // Must be gone before the first tick, because the loop compares the list's length with its own
  // counter.
  jobsRemove("warped_done");
  struct Case {
    const char* label;
    int day, hour, minute;
    bool newDay;     // the day's work ran (the memory sessions were emptied)
    bool quarter;    // a statistics request went out
    bool hourly;     // the waiting uploads were queued again
    const char* slot;
  } cases[] = {
      {"first tick: day, quarter and hour", 10, 10, 0, true, true, true, "10:00"},
      {"same quarter", 10, 10, 7, false, false, false, "10:00"},
      {"next quarter", 10, 10, 15, false, true, false, "10:15"},
      {"next hour", 10, 11, 0, false, true, true, "11:00"},
      {"next day, same hour", 11, 11, 0, true, true, true, "11:00"},
      {"next day's quarter", 11, 23, 45, false, true, false, "23:45"},
  };
  int done = 0;
  // The cases are one continuous story on the queue's kept state and cannot be reordered. 10:07
  // does nothing because 10:00 has run, and 11:00 on the next day runs in full because the change
  // of day emptied the slots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int before = p.count();
    // Filled again before each tick: it becomes {} only when the day's work runs and keeps its
    // entry otherwise.
    AXO_Globals::set("session_pd", jobsLiteral("{'user': 1}"));
    // Not a scan file: when its upload runs again it moves to bad/.
    const std::string waiting = s_dir->file(std::string("waiting") + std::to_string(done) + ".fsi");
    jobsWrite(waiting, "not a scan");
    AXO_Globals::set("upload_todo", jobsLiteral("['" + waiting + "']"));
    const int64_t warp = jobsLocal(c.day, c.hour, c.minute);
    // The warp travels as a job parameter and is applied on the worker's own thread, so this
    // thread and the other queues keep the real time.
    AXO_ThreadPool::schedule("warped", "warped.tick", jobsLiteral("{'warp': " + std::to_string(warp) + "}"));
    ++done;
    ASSERT_TRUE(jobsEventually([&] { return script("print len(global_get('warped_done', []))\n").output == std::to_string(done) + "\r\n"; }, 60))
        << jobsGlobal("diagnostics_exceptions");
    EXPECT_EQ(jobsGlobal("session_pd"), c.newDay ? "{}" : "{'user': 1}");
    // The server is shared by all the ticks, so only the growth since the start of this one
    // counts.
    EXPECT_EQ(p.count() - before, c.quarter ? 1 : 0);
    if (c.hourly) {
      EXPECT_EQ(jobsGlobal("upload_todo"), "<none>");
      // The counter has already been raised for this tick, hence done - 1 for the name of the file
      // made above.
      const std::string moved = s_dir->file("bad/waiting" + std::to_string(done - 1) + ".fsi");
      EXPECT_TRUE(jobsEventually([&] { return std::filesystem::exists(moved); })) << moved;
    } else {
      // Without the hourly work the list must be untouched. The file is then deleted by hand so
      // that it does not remain in the working folder, where left scan files are looked for.
      EXPECT_EQ(jobsGlobal("upload_todo"), "['" + waiting + "']");
      std::filesystem::remove(waiting);
    }
    EXPECT_NE(jobsGlobal("warped_slots").find(std::string("'") + c.slot + "'"), std::string::npos) << jobsGlobal("warped_slots");
  }
  jobsRemove("upload_todo");
}

TEST_F(AgentJobs, SocketOpenWriteReadlineAndRefusals) {
  // The last line has no line end, so the reader must still deliver "b" when the connection
  // closes.
  FakePrimary p({"HTTP/1.0 200 OK\r\n\r\na\r\nb"});
  AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + p.address() + "/ignored/path')\n"
                                 "s.write(5)\ns.write('5')\ns.write((1, 2))\ns.write('\\n\\n')\ns.flush()\n"
                                 "s.readline()\ns.readline()\nprint s.readline(), s.readline(), len(s.readline()), s.read()\n"
                                 "if not s:\n    print 'ended'\ns.close()\n");
  EXPECT_EQ(out.errorClass, "") << out.errorText;
  // The first two readline calls take the status line and the blank line. After "b" the stream is
  // at its end: readline gives an empty text, read gives None, and the socket tests as false.
  EXPECT_EQ(out.output, "a b 0 None\r\nended\r\n");
  // The number and the text both arrive as 5, the tuple as its printed form. The path given to
  // open appears nowhere in the request.
  EXPECT_EQ(p.request(1), "55(1, 2)\n\n");
  struct Case {
    const char* target;
    const char* type;
    const char* text;
  } cases[] = {
      {"https://127.0.0.1:1", "RuntimeError", "https"},
      {"https://127.0.0.1", "RuntimeError", "https"},
      {"ftp://127.0.0.1", "RuntimeError", "Need to specify protocol or socket number to webserver"},
      {"http://127.0.0.1:0", "RuntimeError", "port"},
      {"http://127.0.0.1:99999", "RuntimeError", "port"},
      {"http://:80", "RuntimeError", "host"},
  };
  // Each bad target must be refused by open itself. Ports 0 and 99999 lie outside the range 1 to
  // 65535, and the last target has no host.
  for (const Case& c : cases) {
    AXO_ScriptOutcome r = script(std::string("s = opensocket()\ns.open('") + c.target + "')\n");
    EXPECT_EQ(r.errorClass, c.type) << c.target;
    EXPECT_NE(r.errorText.find(c.text), std::string::npos) << c.target << ": " << r.errorText;
  }
  // Default ports, as the address parser answers them.
  struct Port {
    const char* target;
    int port;
  } ports[] = {{"http://h", 80}, {"smtp://h", 25}, {"http://h:3031", 3031}, {"http://h:3031/x", 3031}};
  // Only parses the address, without connecting. Without a port the protocol decides, and a given
  // port ends at the slash.
  for (const Port& c : ports) {
    std::string host;
    int port = 0;
    AXO_SocketType::parseTarget(c.target, host, port);
    EXPECT_EQ(host, "h");
    EXPECT_EQ(port, c.port) << c.target;
  }
}

TEST_F(AgentJobs, WritefileLengthsAndProgressAre64Bit) {
  struct Percent {
    int64_t sent, size, want;
  } percents[] = {{0, 100, 0},
                  {99, 100, 99},
                  {21474837, 42949674, 50},  // sent * 100 passed 2^31 here
                  {int64_t{3} << 30, int64_t{5} << 30, 60},
                  {0, 0, 0}};
  // In the third row 21474837 * 100 is 2147483700, just above the largest signed 32-bit number,
  // and divided by 42949674 gives exactly 50. A size of 0 must give 0 and not a division by zero.
  for (const Percent& c : percents) EXPECT_EQ(AXO_SocketType::percentOf(c.sent, c.size), c.want) << c.sent << " " << c.size;
  // An empty file: the length 0, no body, no progress value.
  FakePrimary p({kOk});
  jobsWrite(s_dir->file("empty.bin"), "");
  AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + p.address() + "')\ns.writefile('" +
                                 s_dir->file("empty.bin") + "', 'sent_percent')\nprint global_get('sent_percent', 'none')\n");
  // The word is the default passed to global_get, so it shows that the progress global does not
  // exist.
  EXPECT_EQ(out.output, "none\r\n") << out.errorText;
  // The script may finish before the server has written its record file, so the file is awaited.
  ASSERT_TRUE(jobsEventually([&] { return p.count() == 1; }));
  EXPECT_EQ(p.request(1), "Content-Length: 0\n\n");
  // A sparse file of 5 GiB: its whole length in the header (the server stops reading after it).
  const std::string big = s_dir->file("sparse.bin");
  {
    std::ofstream f(big, std::ios::binary);
    // Seeking to 5 GiB less one byte and writing a single byte gives the full length of 5368709120
    // while using hardly any disk space.
    f.seekp((int64_t{5} << 30) - 1);
    f.put('x');
  }
  FakePrimary head({"HEADONLY"});
  out = script("s = opensocket()\ns.open('http://" + head.address() + "')\ns.writefile('" + big + "', 'sent_percent')\n");
  ASSERT_TRUE(jobsEventually([&] { return head.count() == 1; }));
  EXPECT_EQ(head.request(1), "Content-Length: 5368709120\n\n");
  EXPECT_NE(out.errorClass, "");  // the connection went away during the body
  std::filesystem::remove(big);
}

// A server that trickles its reply a byte a second meets every per-read timeout; the deadline of
// the whole exchange ends it, named as such. A transfer's deadline grows with its file.
TEST_F(AgentJobs, ExchangesEndByTheirDeadlineHoweverTheServerPacesItsBytes) {
  // The two rows differ only in the file sent. The exchange is given one second in both, but 65536
  // bytes stretch the deadline to three.
  struct Case {
    const char* name;
    size_t fileBytes;  // sent with writefile first; 0 for none
    int exchange;      // seconds given to open
    int wantSeconds;   // the deadline the error names
  } cases[] = {
      {"a small request", 0, 1, 1},
      {"a transfer of 64 KiB", 65536, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrimary p({"TRICKLE"});
    std::string send = "s.write('GET / HTTP/1.0\\r\\n\\r\\n')\ns.flush()\n";
    if (c.fileBytes > 0) {
      jobsWrite(s_dir->file("body.bin"), std::string(c.fileBytes, 'b'));
      send = "s.writefile('" + s_dir->file("body.bin") + "')\n";
    }
    const auto start = std::chrono::steady_clock::now();
    // The two values of 5 leave the single reads more time than the server's one second between
    // bytes, so only the last argument can end the exchange. The script's endless loop finishes by
    // that error alone.
    AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + p.address() + "', 5, 5, " +
                                   std::to_string(c.exchange) + ")\n" + send +
                                   "while 1:\n    s.readline()\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(out.errorClass, "WSAETIMEDOUT") << out.errorText;
    EXPECT_NE(out.errorText.find("The exchange with the server did not end within " + std::to_string(c.wantSeconds) +
                                 " seconds"),
              std::string::npos)
        << out.errorText;
    // The 0.2 s below allows for timer differences and the 2 s above for starting the script; a
    // per-read timeout of 5 s would fall outside both windows.
    EXPECT_GE(seconds, c.wantSeconds - 0.2);
    EXPECT_LT(seconds, c.wantSeconds + 2.0);
  }
  // Without the argument the exchange has the default deadline, and a quick one passes.
  FakePrimary quick({std::string(kOk) + "done\n"});
  // Three readline calls pass the status, the content type and the blank line; the fourth gives
  // the body.
  AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + quick.address() +
                                 "')\ns.write('GET / HTTP/1.0\\r\\n\\r\\n')\ns.flush()\nfor i in range(0, 3):\n    s.readline()\n"
                                 "print s.readline()\n");
  EXPECT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(out.output, "done\r\n");
}

// A node is a list of tag, attributes and content. An element without content gets [''],
// declarations and comments leave no node, entities are decoded, and CDATA is taken as it stands.
// Several top-level elements give several nodes.
TEST_F(AgentJobs, XmlTreeOfAReply) {
  struct Case {
    const char* xml;
    const char* tree;
  } cases[] = {
      {"<?xml version='1.0'?>\n<!-- only these -->\n", "[]"},
      {"<a x=\"1\" y='&lt;2&gt;'>some &amp; text</a>\n", "[['a', {'x': '1', 'y': '<2>'}, ['some & text']]]"},
      {"<a><b/><c>t</c></a>", "[['a', {}, [['b', {}, ['']], ['c', {}, ['t']]]]]"},
      {"<a k='v'/><b></b>", "[['a', {'k': 'v'}, ['']], ['b', {}, ['']]]"},
      {"<r><![CDATA[x<y]]></r>", "[['r', {}, ['x<y']]]"},
  };
  for (const Case& c : cases) {
    // The reply is the bare XML without an HTTP head, because xmltree parses from where the stream
    // stands.
    FakePrimary p({std::string(c.xml)});
    AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + p.address() + "')\ns.write('x\\n\\n')\ns.flush()\n"
                                   "print repr(s.xmltree())\n");
    EXPECT_EQ(out.errorClass, "") << c.xml << out.errorText;
    EXPECT_EQ(out.output, std::string(c.tree) + "\r\n") << c.xml;
  }
  struct Bad {
    const char* xml;
    const char* type;
    const char* text;
  } bad[] = {
      {"<a x=1>", "RuntimeError", "Expecting quote on property"},
      {"<a x>", "RuntimeError", "Expecting property=value"},
      {"<a x='1>\n", "RuntimeError", "Expecting multiple line property values are not supported"},
      {"<!-- open", "XMLParser", "Unexpected EOF in comment"},
      {"<a>text", "XMLParser", "Unexpected EOF in Tag Data"},
  };
  // Faults in a property are reported as RuntimeError, while input that ends too early is reported
  // as XMLParser. Scripts can tell the two apart by class, so the class is checked as well as the
  // text.
  for (const Bad& c : bad) {
    FakePrimary p({std::string(c.xml)});
    AXO_ScriptOutcome out = script("s = opensocket()\ns.open('http://" + p.address() + "')\ns.write('x\\n\\n')\ns.flush()\n"
                                   "print repr(s.xmltree())\n");
    EXPECT_EQ(out.errorClass, c.type) << c.xml;
    EXPECT_NE(out.errorText.find(c.text), std::string::npos) << c.xml << ": " << out.errorText;
  }
}

// Builds one folder with files and subfolders mixed, so that listfiles must pass over the folders
// and listpaths over the files.
TEST_F(AgentJobs, FileSystemListingsAndOperations) {
  const std::string dir = s_dir->file("listing");
  std::filesystem::create_directories(dir + "/empty");
  std::filesystem::create_directories(dir + "/full/sub1");
  std::filesystem::create_directories(dir + "/full/sub2");
  jobsWrite(dir + "/full/a.FSI", "12345");
  jobsWrite(dir + "/full/b.fsi", "1");
  jobsWrite(dir + "/full/c.txt", "");
  // Puts the folder into the variable d and appends any error to the output, so a case can expect
  // printed lines followed by an exception in one string.
  auto run = [&](const std::string& text) {
    AXO_ScriptOutcome out = script("d = '" + dir + "'\n" + text);
    return out.errorClass.empty() ? out.output : out.output + out.errorClass + ": " + out.errorText;
  };
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"f = listfiles(d + '/empty')\nif not f:\n    print 'false'\nprint f.name\n", "false\r\nValueError: name called past end of directory scan"},
      {"f = listfiles(d + '/full', '*.FSI')\nnames = []\nwhile f:\n    names.append(f.fname)\n    f.next()\nnames.sort()\nprint names\n",
       "[\"a.FSI\", \"b.fsi\"]\r\n"},
      {"f = listpaths(d + '/full')\nnames = []\nwhile f:\n    names.append(f.fname)\n    f.next()\nnames.sort()\nprint names\n",
       "[\"sub1\", \"sub2\"]\r\n"},
      {"f = listfiles(d + '/full', 'a*')\nprint f.name, f.size, f.getName(), f.getName(1)\n", "@/full/a.FSI 5 a.FSI @/full/a.FSI\r\n"},
      {"fs = filesystem()\nprint fs.getPathName('x', 'y'), fs.exists(d + '/full/c.txt'), fs.exists(d + '/none')\n", "%x/y/ 1 0\r\n"},
      {"fs = filesystem()\nm = fs.mkdir(d, 'n1', 'n2')\nprint m, fs.rmdir(m), fs.exists(m)\n", "@/n1/n2/ 1 0\r\n"},
      {"fs = filesystem()\nprint fs.rename(d + '/full/c.txt', d + '/full/c2.txt'), fs.unlink(d + '/full/c2.txt'), fs.exists(d + '/full/c2.txt')\n",
       "1 1 0\r\n"},
      {"if filesystem().getFreeSpace() > 0:\n    print 'space'\n", "space\r\n"},
  };
  // "@" stands for the listing folder, "%" for the working folder.
  for (const Case& c : cases) {
    std::string want = c.want;
    // Replaces until no mark is left, which ends only because the folder's own path contains
    // neither "@" nor "%".
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
    for (size_t at; (at = want.find('%')) != std::string::npos;) want.replace(at, 1, s_dir->path() + "/");
    EXPECT_EQ(run(c.script), want) << c.script;
  }
  // In memory mode a script's file is a memory file, and the service answers for it alike.
  EPA_InMemoryFile::setMemoryMode(true);
  {
    // The scope destroys the stream before the script looks for the file.
    std::unique_ptr<EPA_OFileStream> f(EPA_OFileStream::create());
    f->open(dir + "/m.txt", "wb");
    f->writeText("x");
    f->close();
  }
  const std::string mem = "fs = filesystem()\nprint fs.exists(d + '/m.txt'), checkfile(d + '/m.txt'), fs.unlink(d + '/m.txt'), "
                          "fs.exists(d + '/m.txt')\n";
  EXPECT_EQ(run(mem), "1 1 1 0\r\n");
  // Switched back because the mode would also apply to files of the later cases. The next check
  // then looks on the real disk, where nothing may have been written.
  EPA_InMemoryFile::setMemoryMode(false);
  EXPECT_FALSE(std::filesystem::exists(dir + "/m.txt"));
}

// The table checks the shape of the argument, the ban on taking the same lock twice in one thread,
// and that a released lock can be taken again.
TEST_F(AgentJobs, NamedLocksSerialiseAndCheckTheirArguments) {
  struct Case {
    const char* script;
    const char* type;
    const char* text;
  } cases[] = {
      {"lock('user_session')\n", "TypeError", "Require a 'ListType' but given a 'StringType'"},
      {"lock([('a', 'b')])\n", "TypeError", "tuples"},
      {"l = lock([('a', 'b', 0)])\nm = lock([('a', 'b', 0)])\n", "RuntimeError", "Recursive Named Locks are not allowed"},
      {"l = lock([('a', 'b', 0)])\nl.unlock()\nm = lock([('a', 'b', 0)])\nprint 'again'\n", "", ""},
  };
  for (const Case& c : cases) {
    // Each script has its own interpreter, whose end frees its locks, so the same names can be
    // used in the next row.
    AXO_ScriptOutcome out = script(c.script);
    EXPECT_EQ(out.errorClass, c.type) << c.script;
    EXPECT_NE(out.errorText.find(c.text), std::string::npos) << c.script << ": " << out.errorText;
  }
  // Builds 33 different locks, which must be refused as too many in one call.
  std::string many = "items = []\ni = 0\nwhile i < 33:\n    items.append(('g', str(i), 0))\n    i = i + 1\nlock(items)\n";
  EXPECT_NE(script(many).errorText.find("Too many named locks"), std::string::npos);
  // Two threads on one session: the second lock waits until the first holder is freed.
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<double> secondAt{0};
  std::thread first([&] {
    // Each new thread makes its own XPK_ThreadGlobal record before it runs a script and keeps it
    // until the script is done.
    XPK_ThreadGlobal record(false, nullptr);
    script("l = lock([('user_session', 's1', 0)])\nt = timeout()\nt.sleep(1500)\n");
  });
  // Gives the first thread time to take the lock before the second asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread second([&] {
    XPK_ThreadGlobal record(false, nullptr);
    script("l = lock([('user_session', 's1', 0)])\n");
    secondAt.store(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  });
  first.join();
  second.join();
  // The first thread holds the lock for 1.5 s from its own start, so a time well under that would
  // mean the second did not wait.
  EXPECT_GE(secondAt.load(), 1.4);  // the second got the lock only when the first holder was freed
}

//! The shares the listing answers per server: FILER1 has a volume shared twice and one without a
//! root share, WIN1 a drive share and an administrative one, DOWN cannot be listed.
uint32_t jobsShares(const std::string& server, int, std::vector<AgentShare>& out) {
  if (server == "\\\\FILER1") {
    out = {{"vol1$", 0, "c:\\vol\\vol1"}, {"vol1", 0, "c:\\vol\\vol1\\"}, {"other", 0, "c:\\vol\\vol2\\sub"}};
    return 0;
  }
  if (server == "\\\\WIN1") {
    out = {{"C$", 0x80000000u, "C:\\"}, {"data", 0, "D:\\data"}, {"ADMIN$", 0x80000000u, "C:\\Windows"}};
    return 0;
  }
  return 53;  // the network path was not found
}

// Feeds the drive configuration from three sources: folders below vdrives, folders below filers,
// and the servers option, with share lists from the function above instead of the network.
TEST_F(AgentJobs, DriveConfigurationFromFoldersSharesAndAlerts) {
  const std::string base = s_dir->path() + "/";
  std::filesystem::create_directories(base + "vdrives/vsrv/share/zeta");
  std::filesystem::create_directories(base + "vdrives/vsrv/share/alpha");
  std::filesystem::create_directories(base + "filers/FILER1");
  std::filesystem::create_directories(base + "filers/FILER2/Q1");
  Agent_SetShareLister(jobsShares);
  FakePrimary p({kOk});
  setOptions("{'primary': '" + p.address() + "', 'socket': 3031, 'servers': 'WIN1;DOWN'}");
  AXO_Object gone;
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), gone);
  // Refreshes twice with the same input, because an alert that was already raised must not be
  // raised again.
  for (int run = 0; run < 2; ++run) {
    AXO_ScriptOutcome out = script("import drive_config\ndrive_config.refresh(global_get('options'))\n");
    ASSERT_EQ(out.errorClass, "") << out.errorText;
  }
  Agent_SetShareLister(nullptr);
  // Names are turned to capitals, and the folders, made as zeta then alpha, come out sorted.
  EXPECT_EQ(jobsGlobal("vdrives"), "{'//VSRV/SHARE/': ['ALPHA', 'ZETA']}");
  // The volume's own name wins over "vol1$"; the drive share of the server passes "?$".
  EXPECT_EQ(jobsGlobal("filer_paths"), "{'//FILER1/VOL1/': 'vol1'}");
  EXPECT_EQ(jobsGlobal("window_paths"), "{'//WIN1/C$/': 'C:\\\\'}");
  AXO_Object messages;
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), messages);
  const std::string all = jobsRepr(messages);
  // One alert per key over both refreshes, each also sent to the primary.
  auto times = [&](const std::string& what) {
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  };
  // vol2 is shared only from a folder below its root, so the volume has no root share and raises
  // the first alert; DOWN, which cannot be listed, raises the second.
  EXPECT_EQ(times("'class': 'filer_novolumeaccess'"), 1) << all;
  EXPECT_EQ(times("'volume': 'vol2'"), 1) << all;
  EXPECT_EQ(times("'class': 'server_noserveraccess'"), 1) << all;
  EXPECT_EQ(times("'window': 'DOWN'"), 1) << all;
  // One request for each of the two alerts, although there were two refreshes.
  ASSERT_EQ(p.count(), 2);
  EXPECT_EQ(p.request(1).rfind("GET /server_rpc/imonitor_queue HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE((p.request(1) + p.request(2)).find("x-duv-args: {"), std::string::npos);
  // Removed because the next case refreshes in the same working folder and expects to find its own
  // server's drive only.
  std::filesystem::remove_all(base + "vdrives");
  std::filesystem::remove_all(base + "filers");
}

//! "servers" against a real smbd: its shares come through the platform's network provider with
//! their paths in the server's own form, the default patterns keep the drive share, and its
//! capacity is asked over SMB with the environment's credentials, no network search before.
TEST_F(AgentJobs, DriveConfigurationListsARealServersShares) {
  qvtest::TempDir shares;
  std::filesystem::create_directories(shares.file("data"));
  std::filesystem::create_directories(shares.file("second"));
  const std::string extra = "\n[second]\n  path = " + shares.file("second") + "\n" + "\n[C$]\n  path = /\n  read only = yes\n";
  qvtest::SmbServer server(shares.file("data"), "data", extra);
  // Both skips come before the environment is changed, so a skipped case leaves no credentials
  // behind.
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  if (!server.descriptorsReachable()) GTEST_SKIP() << "libnetapi dials the standard port: needs a network namespace";
  plat::setEnv("QV_SMB_USER", server.user());
  plat::setEnv("QV_SMB_PASSWORD", server.password());
  // The server reports a share's path in Windows form: /tmp/x becomes C:\tmp\x.
  auto windows = [](std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return "C:" + path;
  };
  // Doubles each backslash and adds quotes, as the script's own repr does, so that paths can be
  // compared inside a printed list.
  auto repr = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "'" + out + "'";
  };
  // Passes through two levels of escaping: eight backslashes here are four in the script and two
  // in the server name.
  AXO_ScriptOutcome one = script("l = application('NetShareEnum', '\\\\\\\\127.0.0.1')\nl.sort()\nprint repr(l)\n");
  EXPECT_EQ(one.errorText, "");
  EXPECT_EQ(one.output, "['C$', 'data', 'second']\r\n");
  // With 502 as third argument the call gives pairs of name and path instead of bare names.
  AXO_ScriptOutcome two = script("l = application('NetShareEnum', '\\\\\\\\127.0.0.1', 502)\nl.sort()\nprint repr(l)\n");
  EXPECT_EQ(two.errorText, "");
  EXPECT_EQ(two.output, "[('C$', 'C:\\\\'), ('data', " + repr(windows(shares.file("data"))) + "), ('second', " +
                            repr(windows(shares.file("second"))) + ")]\r\n");

  AXO_Object gone;
  AXO_Globals::require().remove(gone, AXO_String_New("window_paths"));
  setOptions("{'primary': '127.0.0.1:1', 'socket': 3031, 'servers': '127.0.0.1'}");
  AXO_ScriptOutcome out = script("import drive_config\ndrive_config.refresh(global_get('options'))\n");
  EXPECT_EQ(out.errorClass, "") << out.errorText;
  // Of the three shares only C$ fits the default pattern of one character and a dollar sign; data
  // and second are left out.
  EXPECT_EQ(jobsGlobal("window_paths"), "{'//127.0.0.1/C$/': 'C:\\\\'}");
  EXPECT_EQ(jobsGlobal("drives"), "['//127.0.0.1/C$/']");

  // A refused logon is the server's own answer, not "not supported".
  plat::setEnv("QV_SMB_PASSWORD", server.password() + "x");
  AXO_ScriptOutcome refused = script("application('NetShareEnum', '\\\\\\\\127.0.0.1')\n");
  EXPECT_NE(refused.errorText.find("NetShareEnum"), std::string::npos) << refused.errorText;
  EXPECT_EQ(refused.errorText.find("[Errno 50]"), std::string::npos) << refused.errorText;

  // Releases this thread's SMB context and unsets the credentials, so later cases do not run with
  // this server's user. The globals go too, since the server ends with this case.
  plat::SmbContext::releaseThread();
  plat::setEnv("QV_SMB_USER", std::nullopt);
  plat::setEnv("QV_SMB_PASSWORD", std::nullopt);
  AXO_Globals::require().remove(gone, AXO_String_New("drives"));
  AXO_Globals::require().remove(gone, AXO_String_New("window_paths"));
}

}  // namespace
