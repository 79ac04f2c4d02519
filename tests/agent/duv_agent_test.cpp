// tests/agent/duv_agent_test.cpp — the agent's entry on its real module list: the
// names from the installation folder, the registration, every compiled entry, the command line
// and "tfagent.cfg", the application commands and share filter, the status pulse and the web
// server's start decision.
#include <gtest/gtest.h>

#include "xpl/epa/epa_socket.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/duv_agent.h"
#include "src/duv/duv_storagescan.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_tokenstream.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Options are compared through this printed form, so one text comparison covers strings, numbers
// and nested lists alike. The value is dereferenced without a check, so pass an object that has
// been set.
std::string agentRepr(const AXO_Object& v) {
  AXO_TextSink sink(false);
  v->writeRepr(sink);
  return sink.text();
}

// `type` and `text` are filled from a caught exception, `options` when the call succeeds. An empty
// `type` therefore means success.
struct AgentOutcome {
  std::string type, text, options;
};

//! system.commandline over the words as the entry quotes them.
AgentOutcome agentCommandLine(std::vector<const char*> argv) {
  // The entry expects the program's own path as word 0, as main() receives it. The vector was
  // passed by value, so the caller's table row keeps its words.
  argv.insert(argv.begin(), "/opt/agent/tfagent");
  AgentOutcome out;
  AXO_Object gone;
  // Drops the options of the call before, so that what is read back below was put there by this
  // command line.
  AXO_Globals::require().remove(gone, AXO_String_New("options"));
  try {
    // The words go through the same quoting step as in the entry. The parsed result is not
    // returned but left in the "options" global, which is why it is fetched from there afterwards.
    setAgentSystemData(Agent_QuoteArguments(static_cast<int>(argv.size()), argv.data()));
    AXO_Object options;
    AXO_Globals::get("options", options);
    out.options = agentRepr(options);
  } catch (const XPK_Exception& e) {
    // A refused command line arrives as an exception. It is turned into data here so that table
    // rows can expect errors as well as values.
    out.type = e.getType();
    out.text = e.describe();
  }
  return out;
}

std::string agentOption(const AgentOutcome& o, const std::string& key) {
  // The options' repr is sorted: find "'key': value" up to the next ", '" or the end.
  const std::string at = "'" + key + "': ";
  // The opening quote belongs to the search text, so "scan" does not match inside "'dontscan': ".
  const size_t p = o.options.find(at);
  if (p == std::string::npos) return "<none>";
  const size_t from = p + at.size();
  size_t end = o.options.find(", '", from);
  // The last entry has no follower. Stepping back one character drops the closing brace of the
  // dictionary.
  if (end == std::string::npos) end = o.options.size() - 1;
  return o.options.substr(from, end - from);
}

// The module list is started once for the whole suite, so its cases share the globals, the thread
// pool, the environment and the current directory. A case that depends on a global or a queue has
// to put it into a known state first, and one that changes the environment should put it back.
class AgentEntry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A plain pointer, because the folder has to live exactly from the suite's set-up to its
    // tear-down and not until the static objects are destroyed.
    s_dir = new qvtest::TempDir;
    s_before = plat::currentDirectory();
    // The current directory and the start folder set below both point at the temporary folder, so
    // relative names and start-folder names lead to the same place.
    ASSERT_TRUE(plat::changeDirectory(s_dir->path()));
    // Other suites in the same test program may have started or stopped modules, so both states
    // are cleared before the list is started.
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    EPA_FileSystem::setStartFolder(s_dir->path());
    // Connects the script function application() to the agent's handler. Without it the cases on
    // application commands would not reach the agent's code.
    AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
    AXO_ThreadPool::setFailureRecorder(diagnosticsExceptionsCallback);
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    EPA_Program_StartGateClosed(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    // The program stops first, while the hooks its threads may use are still in place. The resets
    // and the clearing of the hooks follow.
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    AXO_Builtin_SetApplicationCommand(nullptr);
    Agent_SetShareLister(nullptr);
    // Leaves the temporary folder before the object that owns it is deleted.
    plat::changeDirectory(s_before);
    delete s_dir;
  }
  void SetUp() override {
    QV_REQUIRE_EDITION(agent);
    // A configuration file written by one case must not feed the command line of the next.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(s_dir->file("tfagent.cfg"));
  }
  // Binary mode keeps the bytes as given, which the case with invalid text needs. The temporary
  // stream closes at the end of the statement, so the file is complete when the agent reads it.
  static void writeConfig(const std::string& text) { std::ofstream(s_dir->file("tfagent.cfg"), std::ios::binary) << text; }
  // Runs the text in an interpreter of its own. Script variables are gone afterwards, while values
  // in AXO_Globals stay for the next call. A script error comes back in `errorClass` and
  // `errorText`, so callers have to look at them.
  static AXO_ScriptOutcome script(const char* text) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    AXO_RunScript(interp, text, "main.axo", out);
    return out;
  }
  static qvtest::TempDir* s_dir;
  static std::string s_before;
};
qvtest::TempDir* AgentEntry::s_dir = nullptr;
std::string AgentEntry::s_before;

// The service name is the display name with its blanks turned into underscores, and both get
// "Agent" appended: the folder "Tallyfern 3" gives "Tallyfern 3 Agent" and "Tallyfern_3_Agent".
// The second row shows that the folder need not be the one directly above the program. Paths that
// yield no usable folder fall back to the default names.
TEST(AgentNames, FromTheInstallationFolder) {
  struct Case {
    const char* exe;
    const char* service;
    const char* display;
  } cases[] = {
      {"/opt/Tallyfern 3/tfagent", "Tallyfern_3_Agent", "Tallyfern 3 Agent"},
      {"/d/Tallyfern Agent 5/bin/tfagent", "Tallyfern_Agent_5_Agent", "Tallyfern Agent 5 Agent"},
      {"/opt/tallyfern/tfagent", "Tallyfern_Agent", "Tallyfern Agent"},
      {"/opt/Tallyfern 3", "Tallyfern_Agent", "Tallyfern Agent"},  // no separator after the folder
  };
  for (const Case& c : cases) {
    std::string service, display;
    Agent_DeriveNames(c.exe, service, display);
    EXPECT_EQ(service, c.service) << c.exe;
    EXPECT_EQ(display, c.display) << c.exe;
  }
  std::string service, display;
  // The folder name has 310 characters here, 10 for "Tallyfern " and 300 for the filler.
  Agent_DeriveNames("/opt/Tallyfern " + std::string(300, 'x') + "/tfagent", service, display);
  EXPECT_EQ(service, kAgentDefaultServiceName);  // too long: refused
}

TEST_F(AgentEntry, TheListRegistersEveryModuleAndEntry) {
  // The names come in start order, so a position in this list stands for the moment a module
  // started.
  const std::vector<std::string> started = EPA_LifeCycle_StartedNames();
  // Gives the position of a name, or the size of the list when the name is absent. "Less than
  // size" below therefore means started, and "equal to size" means not on the list.
  auto at = [&](const char* name) {
    return std::find(started.begin(), started.end(), name) - started.begin();
  };
  for (const char* name : {"EPA_ThreadManager", "EPA_Pulse", "EPA_FileSystem", "EPA_InMemoryFile", "EPA_NamedLock",
                           "AXO_Module", "AXO_Globals", "AXO_ThreadPool", "agent_main", "common_graph"})
    EXPECT_LT(at(name), static_cast<long>(started.size())) << name << " did not start";
  EXPECT_EQ(started.back(), "AXO_ThreadPool");  // it depends on "*"
  EXPECT_LT(at("agent_main"), at("agent_startup"));
  EXPECT_LT(at("agent_startup"), at("common_format"));
  EXPECT_LT(at("common_tree"), at("common_graph"));
  // This module has to be missing. The imports of "help" and "help.shared.menu" at the end of the
  // case fail for the same names.
  EXPECT_EQ(at("agent_help"), static_cast<long>(started.size()));

  // Every entry of the eleven files imports; placeholders return or define nothing.
  const char* entries[] = {
      "clock.event", "clock.event.daily", "clock.event.hourly", "clock.event.quarterly", "task.autoscan",
      "task.process_schedule", "task.download_config", "thread.download_config", "scanner.scan", "scanner.upload",
      "menu.localdrives", "menu.status", "menu.schedule", "menu.capture", "web.initial", "web.initial.setup",
      "web.session", "web.error", "system.session", "system.page", "web.tags", "date_formaing", "common.utils",
      "run_diagnostics.edecode", "diagnostics.errors", "shared.session.cleanup", "threads.session_cleanup",
      "system.skin_default", "system.skins", "system.skin_links", "system.skin_tabs", "system.skins.navigate",
      "system.skins.publicaccess", "skins.gadgets", "tools.system", "system.rfilter", "dtools", "chart", "chart.edit",
      "chart.links", "grid", "grid.edit", "grid.edit_submit", "grid.link_sort", "grid.link_window", "grid.export_csv",
      "grid.export_excel", "tree", "tree.post", "format.strings", "format.numbers", "format.dates", "format.flags",
      "format.trees", "shared.paused.info", "shared.about", "shared.help", "shared.guide", "shared.views",
      "shared.views_list", "shared.views_edit", "shared.views_post", "system.install", "system.startup",
      "drive_config", "server_comms", "scanner.startup", "screen.setup", "screen.update", "screen.wintray.leftclick",
      "screen.wintray.makemenu", "screen.wintray.custom", "screen.netware.keypress", "screen.netware.shutdown",
      "system.version"};
  for (const char* entry : entries) {
    // An import runs the entry's top-level code, so this loop has lasting effects.
    // "system.startup" for one leaves messages in "imonitor_queue", which the status pulse case
    // has to clear.
    AXO_ScriptOutcome out = script((std::string("import ") + entry + "\n").c_str());
    EXPECT_EQ(out.errorClass, "") << entry << ": " << out.errorText;
  }
  AXO_ScriptOutcome version = script("import system.version\nprint system.version.ui_application, system.version.ui_version\n");
  // A script's print puts one blank between its values and ends the line with "\r\n", so the
  // expected text is the application name, a blank and the version.
  EXPECT_EQ(version.output, std::string("Tallyfern Agent ") + QV_AGENT_VERSION + "\r\n");
  for (const char* never : {"help", "help.shared.menu"}) {
    AXO_ScriptOutcome out = script((std::string("import ") + never + "\n").c_str());
    EXPECT_EQ(out.errorClass, "ImportError") << never;
  }
}

TEST_F(AgentEntry, StreamsEndAtTheirCountAndLoadWithoutStoredHashes) {
  // "x = 7" on line 10 and "print x" on line 11: 8 tokens with the line ends.
  auto stream = [](bool withHash) {
    AXO_TokenStreamWriter w;
    w.beginLine(10, 0);
    w.name("x", withHash);
    w.code(101);
    w.integer(7);
    w.endLine();
    w.beginLine(11, 0);
    w.code(70);
    w.name("x", withHash);
    w.endLine();
    return w;
  };
  const AXO_TokenStreamWriter hashed = stream(true), unhashed = stream(false);
  ASSERT_EQ(hashed.tokenCount(), 7u);
  // Shows that the flag really changes the stream. With equal bytes the comparison of the two
  // interpreters below would prove nothing.
  ASSERT_NE(hashed.bytes(), unhashed.bytes());  // the stored hashes differ: 0 in the second
  // Two interpreters, so that the lines of one stream are not appended to those of the other.
  AXO_Interpreter a, b;
  // The load returns the index of the first line it added. Line counts are therefore taken as a
  // difference from it, and single lines are addressed relative to it.
  const int32_t first = AXO_TokenStream_Load(a, "agent_test.cxx", reinterpret_cast<const uint8_t*>(hashed.bytes().data()),
                                             hashed.bytes().size(), hashed.tokenCount());
  AXO_TokenStream_Load(b, "agent_test.cxx", reinterpret_cast<const uint8_t*>(unhashed.bytes().data()),
                       unhashed.bytes().size(), unhashed.tokenCount());
  // Both lines load whole, then the end-of-input line numbered one past the last.
  ASSERT_EQ(a.lineCount() - first, 3);
  EXPECT_EQ(a.lineNumber(first + 1), 11);
  EXPECT_EQ(a.lineNumber(first + 2), 12);
  EXPECT_EQ(a.lineIndent(first + 2), 0);
  EXPECT_EQ(a.tokenCode(a.lineFirstToken(first + 2)), 2);
  // A stored hash of 0 loads and runs like the computed one.
  ASSERT_EQ(b.lineCount(), a.lineCount());
  // `first` was returned for the other interpreter. It fits here too, because both were new before
  // loading and their line counts were just found equal.
  EXPECT_EQ(std::string(static_cast<AXO_Type*>(b.tokenValue(b.lineFirstToken(first)))->cString()), "x");
  // A count that stops inside the second line loads the first line only.
  AXO_Interpreter c;
  const int32_t cf = AXO_TokenStream_Load(c, "agent_test.cxx", reinterpret_cast<const uint8_t*>(hashed.bytes().data()),
                                          hashed.bytes().size(), 4);
  EXPECT_EQ(c.lineCount() - cf, 2);
  EXPECT_EQ(c.lineNumber(cf + 1), 11);
}

TEST_F(AgentEntry, CommandLineTable) {
  struct Case {
    // The words after the program name, which agentCommandLine puts in front.
    std::vector<const char*> argv;
    const char* key;
    const char* value;  //!< the option's repr, or the error's text when `error`
    // Left out in rows that expect success. When it is set, `key` is not looked at and `value` is
    // part of the error's text.
    const char* error = nullptr;
  } cases[] = {
      // Defaults: the primary and the web server stay on this machine.
      {{}, "primary", "'127.0.0.1:80'"},
      {{}, "bind", "'127.0.0.1'"},
      {{}, "socket", "3031"},
      {{}, "delay", "30"},
      {{}, "ofamode", "'auto'"},
      // Aliases and case: switches compare without case, values keep theirs.
      {{"-P", "Host.Example:81"}, "primary", "'Host.Example:81'"},
      {{"-x", "proxy:8080"}, "proxy", "'proxy:8080'"},
      {{"-B", "10.0.0.1"}, "bind", "'10.0.0.1'"},
      {{"-s", "*"}, "scan", "'*'"},
      {{"--scannw", "VOL1"}, "scan", "'VOL1'"},
      {{"-d", "/tmp/skip"}, "dontscan", "'/tmp/skip'"},
      {{"-q"}, "quiet", "1"},
      {{"-u", "-l", "-n"}, "users", "1"},
      {{"--SOCKET", "0"}, "socket", "0"},
      {{"--servers", "a;b"}, "servers", "'a;b'"},
      {{"--filer_paths", "*"}, "filer_paths", "'*'"},
      {{"--unknown", "--delay", "0"}, "delay", "0"},
      // Ranges.
      {{"--delay", "600"}, "delay", "600"},
      {{"--levels", "3"}, "levels", "3"},
      {{"--throttle", "1000"}, "throttle", "1000"},
      {{"--delay", "601"}, "", "The \"--delay 601\" must be between 0 and 600", "CommandLineError"},
      {{"--levels", "4"}, "", "The \"--levels 4\" must be between 0 and 3", "CommandLineError"},
      {{"--throttle", "1001"}, "", "The \"--throttle 1001\" must be between 0 and 1000", "CommandLineError"},
      // A candidate starting with "-" counts as missing, and so does the end of the line.
      {{"--delay", "-5"}, "", "The \"--delay number\" option requires the number of seconds", "CommandLineError"},
      {{"--socket"}, "", "The \"--socket number\" option requires the socket number", "CommandLineError"},
      {{"-p", "--quiet"}, "", "The \"--primary server:socket\" option requires the address", "CommandLineError"},
      {{"--scan"}, "", "The \"--uploads number\" option requires the number of uploads", "CommandLineError"},
      {{"--servers"}, "", "The \"--windows S1;S2;...\" option requires the list", "CommandLineError"},
      // Words with blanks and quotes come back whole.
      {{"--dontscan", "/srv/my share/x"}, "dontscan", "'/srv/my share/x'"},
      {{"--dontscan", "tab\there"}, "dontscan", "'tab\\there'"},
      {{"--bind", "a\"b"}, "bind", "'a\"b'"},
      {{"--primary", ""}, "primary", "''"},
  };
  // The rows do not depend on each other, since agentCommandLine removes the old options before it
  // parses.
  for (const Case& c : cases) {
    AgentOutcome out = agentCommandLine(c.argv);
    std::string words;
    for (const char* w : c.argv) words += std::string(" [") + w + "]";
    if (c.error != nullptr) {
      EXPECT_EQ(out.type, c.error) << words;
      // The expected message has to occur in the description but need not be the whole of it.
      EXPECT_NE(out.text.find(c.value), std::string::npos) << words << ": " << out.text;
    } else {
      ASSERT_EQ(out.type, "") << words << ": " << out.text;
      // Comparing printed forms checks the type as well: "--socket 0" has to give the number 0 and
      // not the string '0'.
      EXPECT_EQ(agentOption(out, c.key), c.value) << words << " in " << out.options;
    }
  }
  // Words that do not start with "-" are accepted as candidates and then fail in the conversion,
  // so they raise ValueError instead of the CommandLineError used for missing or out-of-range
  // values.
  for (const char* word : {"soon", "12x", "3.5"}) {
    AgentOutcome bad = agentCommandLine({"--delay", word});
    EXPECT_EQ(bad.type, "ValueError") << word;  // the conversion error
  }
}

TEST_F(AgentEntry, TheConfigurationFileIsOneLiteralAndNeverRuns) {
  writeConfig("{'socket': 4000, 'primary': 'file:1',\n 'extra': [1, (2, 'x')]}");
  AgentOutcome fromFile = agentCommandLine({});
  EXPECT_EQ(agentOption(fromFile, "socket"), "4000");
  // Searched in the whole text, because agentOption would stop at the ", '" inside the tuple and
  // return "[1, (2".
  EXPECT_NE(fromFile.options.find("'extra': [1, (2, 'x')]"), std::string::npos) << fromFile.options;
  // The file with 4000 is still in place, so 5 shows that the command line is applied over the
  // file and not the other way round.
  EXPECT_EQ(agentOption(agentCommandLine({"--socket", "5"}), "socket"), "5");  // the line wins

  // This file can appear only if the first text below is carried out as a command.
  const std::string marker = s_dir->file("ran");
  // The five texts are a call that would start a shell command, a call that would set a global, a
  // literal that is no dictionary, a dictionary cut off in the middle, and bytes that are no valid
  // text.
  for (const std::string& text : {"__import__('os').system('touch " + marker + "')", std::string("global_set('ran', 1)"),
                                  std::string("[1, 2]"), std::string("{'socket': "), std::string("\xff\xfe{")}) {
    writeConfig(text);
    AgentOutcome out = agentCommandLine({});
    ASSERT_EQ(out.type, "") << text << ": " << out.text;
    // A file that cannot be used is passed over without an error, and the options keep their
    // defaults, here 3031 for the socket.
    EXPECT_EQ(agentOption(out, "socket"), "3031") << text;
    EXPECT_FALSE(std::filesystem::exists(marker)) << text;
    EXPECT_FALSE(AXO_Globals::exists("ran")) << text;
  }
}

TEST_F(AgentEntry, ApplicationCommands) {
  struct Case {
    const char* script;
    const char* output;
  } cases[] = {
      {"print application('locale', 'other')\n", "None\r\n"},
      {"print application('nosuch')\n", "None\r\n"},
      {"print application('filesystem_mode')\n", "disk\r\n"},
      {"application('filesystem_mode', 'memory')\nprint application('filesystem_mode')\n", "memory\r\n"},
      {"application('filesystem_mode', 'tape')\nprint application('filesystem_mode')\n", "memory\r\n"},
      {"application('filesystem_mode', 'disk')\nprint application('filesystem_mode')\n", "disk\r\n"},
  };
  // The rows have to run in this order. The file system mode outlives the script that sets it, so
  // the row with 'tape' still finds "memory" from the row before, and the last row puts "disk"
  // back.
  for (const Case& c : cases) EXPECT_EQ(script(c.script).output, c.output) << c.script;
  // Checks on the C++ side that the mode is back at disk, since the cases that follow share the
  // process.
  EXPECT_FALSE(EPA_InMemoryFile::isMemoryMode());

  // The variable is changed between two calls in the same process, so the second answer also shows
  // that the language is not remembered from the first.
  plat::setEnv("LANG", std::string("de_DE.UTF-8"));
  EXPECT_EQ(script("print application('locale', 'getsystemlanguage')\n").output, "1031\r\n");
  plat::setEnv("LANG", std::string("C"));
  EXPECT_EQ(script("print application('locale', 'getsystemlanguage')\n").output, "1033\r\n");
}

TEST_F(AgentEntry, NetShareEnumKeepsDiskAndDriveShares) {
  const std::string list = s_dir->file("shares.txt");
  // Kept are plain disk shares (type 0) and special disk shares (0x80000000, written once in
  // decimal as 2147483648) named by one drive letter and "$". ADMIN$ and XY$ have the right type
  // but not such a name, while E$ has the name but not the type. Lines that cannot be read are
  // skipped without spoiling the others.
  std::ofstream(list) << "# name, type, path\n"
                         "C$\t0x80000000\t/\n"
                         "D$\t2147483648\t/d\n"
                         "data\t0\t/srv/data\n"
                         "IPC$\t0x80000003\t\n"
                         "ADMIN$\t0x80000000\t/\n"
                         "print\t1\t/var/spool\n"
                         "XY$\t0x80000000\t/xy\n"
                         "E$\t0x80000001\t/e\n"
                         "broken line\n"
                         "bad\tnot-a-number\t/x\n";
  plat::setEnv("QV_AGENT_SHARE_LIST", list);
  EXPECT_EQ(script("print repr(application('NetShareEnum', ''))\n").output, "['C$', 'D$', 'data']\r\n");
  // The third argument picks the form of the answer: without it plain names, with 502 pairs of
  // name and path, and with 2 an empty list.
  EXPECT_EQ(script("print repr(application('NetShareEnum', '', 502))\n").output,
            "[('C$', '/'), ('D$', '/d'), ('data', '/srv/data')]\r\n");
  EXPECT_EQ(script("print repr(application('NetShareEnum', '', 2))\n").output, "[]\r\n");
  // The server argument may be empty but not missing.
  EXPECT_EQ(script("application('NetShareEnum')\n").errorClass, "IndexError");
  // The list takes the place of the network provider, so it has to be unset before the provider
  // can be tested.
  plat::setEnv("QV_AGENT_SHARE_LIST", std::nullopt);
  // Without a list the platform's network provider answers (here its fixture), paths in the
  // server's own form; its failures keep their codes.
  const std::string net = s_dir->file("net.txt");
  std::ofstream(net) << "provider\tMicrosoft Windows Network\nworkgroup\tMicrosoft Windows Network\tWG\n"
                        "server\tWG\t\\\\PC9\n"
                        "share\t\\\\PC9\tdata\t0\tC:\\srv\\data\n"
                        "share\t\\\\PC9\tIPC$\t0x80000003\n";
  plat::setEnv("QV_NET_FIXTURE", net);
  // The backslashes are halved twice, by C++ and by the script: eight here are four in the script
  // and two in the server name \\PC9. The IPC$ share of the fixture is filtered out as before.
  EXPECT_EQ(script("print repr(application('NetShareEnum', '\\\\\\\\PC9', 502))\n").output, "[('data', 'C:\\\\srv\\\\data')]\r\n");
  AXO_ScriptOutcome none = script("application('NetShareEnum', '\\\\\\\\PC8')\n");
  // PC8 is not in the fixture, so the provider fails, and its error number 53 has to survive into
  // the script's error text.
  EXPECT_NE(none.errorText.find("NetShareEnum [Errno 53]"), std::string::npos) << none.errorText;
  plat::setEnv("QV_NET_FIXTURE", std::nullopt);
}

TEST_F(AgentEntry, TheStatusPulseSchedulesScreenUpdatesOnlyOnChange) {
  AXO_ThreadPool::instance()->setQueue("screen", 1, 0);  // held: the jobs only count
  // Reads how many jobs wait in the "hi" part of the "screen" queue. Nothing runs them, so the
  // number only grows, and each expectation below includes the jobs counted before it.
  auto waiting = [] {
    AXO_Object counts, screen, hi;
    AXO_ThreadPool::instance()->getJobCounts(counts);
    AXO_Dict_GetItem(counts, AXO_String_New("screen"), screen);
    AXO_Dict_GetItem(screen, AXO_String_New("hi"), hi);
    return hi.toInt();
  };
  AXO_Object gone;
  // Without this global the pulse has no new percentage to report.
  AXO_Globals::require().remove(gone, AXO_String_New("transfer_percent"));
  // Messages left by the start-up an earlier case ran.
  if (AXO_Globals::exists("imonitor_queue")) AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), gone);
  // The last percentage seen is kept in the agent's state. Starting it at 0 makes the 5 set below
  // count as a change.
  Agent_State().lastTransferPercent = 0;
  trayStatusCallback();
  EXPECT_EQ(waiting(), 0);  // nothing changed
  AXO_Object five;
  AXO_Int_Set(five, 5);
  AXO_Globals::set("transfer_percent", five);
  // 5 differs from the stored 0, so one job is scheduled and 5 is stored. The next call finds 5
  // again and schedules nothing.
  trayStatusCallback();
  EXPECT_EQ(waiting(), 1);
  trayStatusCallback();
  EXPECT_EQ(waiting(), 1);  // the same percentage again
  // A waiting message is a reason of its own for an update, although the percentage stays at 5.
  AXO_Globals::qpush(AXO_String_New("imonitor_queue"), AXO_String_New("message"));
  trayStatusCallback();
  EXPECT_EQ(waiting(), 2);
  trayStatusCallback();
  EXPECT_EQ(waiting(), 2);  // the queue was emptied
  // Neither the percentage nor the queue changes here, so the third job comes from the running
  // scan alone. The scan is ended before the check and does not stay alive for other cases.
  DUV_ScanStarted();
  trayStatusCallback();
  DUV_ScanEnded();
  EXPECT_EQ(waiting(), 3);  // a scan alive reports every second
}

TEST_F(AgentEntry, SocketZeroStartsNoWebServer) {
  // A free port: the server really listens now.
  int port = 0;
  {
    EPA_ServerSocket probe;
    // Port 0 lets the system pick a free port. The number has to be read while the socket is open,
    // and the socket closed before the agent's server can use the port.
    probe.listen(0, 1, "127.0.0.1");
    port = probe.getLocalPort();
    probe.close();
  }
  const std::string p = std::to_string(port);
  // The listen address is filled in both rows. With socket 0 it ends in ":0" and
  // `webServerStarted` stays false.
  struct Case {
    std::string options;
    bool started;
    std::string listen;
  } cases[] = {
      {"{'socket': 0, 'bind': '127.0.0.1'}", false, "http://127.0.0.1:0"},
      {"{'socket': " + p + ", 'bind': '127.0.0.1'}", true, "http://127.0.0.1:" + p},
  };
  for (const Case& c : cases) {
    AXO_Object options;
    AXO_Object_FromText(c.options.c_str(), options, false, false);
    // The start decision is read from the "options" global, so the case sets that directly and
    // needs no command line.
    AXO_Globals::set("options", options);
    startAgentWebServer();
    EXPECT_EQ(Agent_State().webServerStarted, c.started) << c.options;
    EXPECT_EQ(Agent_State().webListen, c.listen);
  }
  AXO_Object noBind;
  // The default for 'bind' comes from the command line step. Options set without that step have to
  // contain the key, otherwise the start raises an error.
  AXO_Object_FromText("{'socket': 1}", noBind, false, false);
  AXO_Globals::set("options", noBind);
  EXPECT_THROW(startAgentWebServer(), XPK_Exception);
}

}  // namespace
