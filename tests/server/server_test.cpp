// tests/server/server_test.cpp — the server's names and switches, its registration list, the
// start-up module with its packages and crypt marker, and the run's exit code.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/server_main.h"
#include "server/server_modules.h"
#include "server/server_startup.h"
#include "server/server_state.h"
#include "src/axo_sqlite/axo_sqlite.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_cryptflag.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_tokenizertype.h"
#include "xpl/axo/modules/axo_versioninfo.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "src/axo_oem/oem_pellucor.h"
#include "src/axo_zip/axo_zip.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_msgqueue.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Checks the name and switch functions directly, then the start-up inside one started program, and
// last whole server runs in child processes. The start-up tests write small scripts, pack them
// with the helper program and call the start-up again in a fresh working folder. The scripts
// report back by setting globals, which the tests read as text. Server_State(), the globals, the
// crypt flag and the current directory belong to the whole process, so the fixture puts them back
// to known values before each test.
void serverTestWrite(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string serverTestGlobalText(const char* name) {
  AXO_Object value;
  if (!AXO_Globals::getIfExists(name, value) || value.isEmpty() || value.is(kAxoNoneType)) return "<none>";
  return AXO_Object_AsString(value);
}

//! Runs a registered module on a fresh interpreter.
void serverTestRun(const char* module) {
  AXO_Interpreter interpreter;
  interpreter.runModule(module);
}

//! Writes a package with the test helper program (arguments after the output path).
void serverTestPack(const std::string& out, const std::string& arguments) {
  // The output path is quoted here, but the arguments reach the shell as given, so callers quote
  // their own paths. A failed ASSERT leaves only this helper; the calling test goes on.
  const std::string command = std::string(QV_SERVER_PACK) + " '" + out + "' " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Package order depends on modification times, so tests set them rather than wait between writes:
// 3600 dates a file one hour back.
void serverTestSetTime(const std::string& path, int secondsAgo) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

// ---- Names and switches ---------------------------------------------------------------------

TEST(ServerNames, FolderAndTildeRules) {
  // The folder rule adds " Server" to the folder's name and puts underscores for spaces in the
  // service name, so a folder "Quorvane Server" gives "Quorvane Server Server". The '~' rule takes
  // the text between '~' and '.' and adds nothing: "~Test Box.exe" gives "Test Box" and
  // "Test_Box".
  struct Case {
    const char* exe;
    const char* service;
    const char* display;
  } cases[] = {
      {"/opt/Quorvane 5/bin/qvserver", "Quorvane_5_Server", "Quorvane 5 Server"},
      {"/opt/Quorvane Server/qvserver", "Quorvane_Server_Server", "Quorvane Server Server"},
      {"/opt/tools/qvserver~Test Box.exe", "Test_Box", "Test Box"},
      {"/opt/tools/qvserver", "Quorvane_Server", "Quorvane Server"},
      // The product folder with no separator after it, and a '~' without a '.': the defaults.
      {"/opt/Quorvane 5", "Quorvane_Server", "Quorvane Server"},
      {"/opt/tools/qvserver~Box", "Quorvane_Server", "Quorvane Server"},
      // The folder rule comes first.
      {"/opt/Quorvane X/qvserver~Other.exe", "Quorvane_X_Server", "Quorvane X Server"},
  };
  for (const Case& c : cases) {
    std::string service, display;
    Server_DeriveNames(c.exe, service, display);
    EXPECT_EQ(service, c.service) << c.exe;
    EXPECT_EQ(display, c.display) << c.exe;
  }
  // The folder name here is 309 characters long, which is too long for a service name, so the
  // default is used instead of a shortened one.
  std::string service, display;
  Server_DeriveNames("/opt/Quorvane " + std::string(300, 'x') + "/qvserver", service, display);
  EXPECT_EQ(service, kServerDefaultServiceName);
}

TEST(ServerNames, SwitchValuesEndAtTheNextSpace) {
  const char* argv[] = {"qvserver", "--install", "--username", "svc_user", "--password", "p w"};
  // Joining starts after the program name and drops the borders between arguments. "p w" was one
  // argument, but in the line its space looks like any other, so the password read back is "p".
  const std::string line = Server_JoinArguments(6, argv);
  EXPECT_EQ(line, "--install --username svc_user --password p w");
  EXPECT_EQ(Server_SwitchValue(line, "--username"), "svc_user");
  EXPECT_EQ(Server_SwitchValue(line, "--password"), "p");
  EXPECT_EQ(Server_SwitchValue(line, "--quiet"), "");
  EXPECT_TRUE(Server_HasSwitch(line, "--install"));
  EXPECT_FALSE(Server_HasSwitch(line, "--Install"));
  // A switch at the very end has no value and gives the same empty text as a switch that is
  // absent; Server_HasSwitch is what tells the two apart.
  EXPECT_EQ(Server_SwitchValue("--username", "--username"), "");
}

TEST(ServerNames, TheRefusalNamesThisProgramAndTheService) {
  EXPECT_EQ(Server_RefusalTitle(), "The Quorvane Server cannot be run from the command line.");
  const std::string text = Server_RefusalText("Quorvane_Server", "/opt/q/qvserver");
  EXPECT_NE(text.find("start and stop the 'Quorvane_Server' service"), std::string::npos);
  EXPECT_NE(text.find("run '/opt/q/qvserver --remove'"), std::string::npos);
}

TEST(ServerNames, ExeRelativePathsJoinWithASlash) {
  // Everything after the last slash of the program's path is replaced. The ".." stays in the
  // result unresolved, a path without a slash leaves the relative name as it is, and a program in
  // the root keeps the leading slash.
  EXPECT_EQ(makeExeRelativePathFor("/opt/q/bin/qvserver", kServerStartupSource), "/opt/q/bin/../axo/startup.py");
  EXPECT_EQ(makeExeRelativePathFor("qvserver", "x.dat"), "x.dat");
  EXPECT_EQ(makeExeRelativePathFor("/qvserver", "x.dat"), "/x.dat");
}

// ---- The registration list and the start-up module ----------------------------------------------

class ServerStartup : public ::testing::Test {
 protected:
  // The program is started once for the whole suite. Its start-up module runs as part of that
  // start, so the command line must already name boot.py; otherwise it would look for packages or
  // the start-up source in whatever folder is current.
  static void SetUpTestSuite() {
    s_dir = new qvtest::TempDir;
    s_before = plat::currentDirectory();
    serverTestWrite(s_dir->file("boot.py"), "class startup_custom:\nglobal_set('booted', 1)\n");
    Server_State().commandLine = "--custom " + s_dir->file("boot.py");
    const std::vector<EPA_LifeCycleRegistrar> modules = Server_Modules();
    EPA_Program_StartGateClosed(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    plat::changeDirectory(s_before);
    delete s_dir;
  }
  // Tests share one started program, so what an earlier start-up left behind has to be undone
  // here. Nothing in this method clears the module registry, so modules from earlier tests may
  // still be found; a test should check what its own module set.
  void SetUp() override {
    work = std::make_unique<qvtest::TempDir>();
    ASSERT_TRUE(plat::changeDirectory(work->path()));
    Server_State().commandLine.clear();
    Server_State().isCustom = false;
    AXO_SetCryptEnabled(true);
    for (const char* name : {"startup_type", "who", "__resource_names", "__resource_values", "__resource_hashes"}) {
      AXO_Object gone;
      AXO_Globals::require().remove(gone, AXO_String_New(name));
    }
  }
  // Leaves the test's folder before the fixture, and the work object with it, is destroyed.
  void TearDown() override { plat::changeDirectory(s_before); }

  // Calls the start-up's own init function directly, so a test can repeat the start-up without
  // restarting the other modules.
  static void start() { runInterpreterStartup(true, nullptr, nullptr); }

  static qvtest::TempDir* s_dir;
  static std::string s_before;
  std::unique_ptr<qvtest::TempDir> work;
};
qvtest::TempDir* ServerStartup::s_dir = nullptr;
std::string ServerStartup::s_before;

TEST_F(ServerStartup, StartOrderKeepsTheFixedRowsAndTheStartUpModuleLast) {
  QV_REQUIRE_SERVER();
  const std::vector<EPA_LifeCycleInit> inits = EPA_LifeCycle_StartedInits();
  const std::vector<std::string> names = EPA_LifeCycle_StartedNames();
  // An init that is not in the list gets the position inits.size(). Checks against the size
  // therefore prove that a module was started, while a "greater than" check alone would also pass
  // for a missing one.
  auto position = [&](EPA_LifeCycleInit init) { return std::find(inits.begin(), inits.end(), init) - inits.begin(); };
  const auto globals = std::find(names.begin(), names.end(), "AXO_Globals") - names.begin();
  ASSERT_LT(globals, static_cast<long>(names.size()));
  EXPECT_GT(position(AXO_Lua_Register), globals);
  EXPECT_LT(position(AXO_Lua_Register), static_cast<long>(inits.size()));
  const auto sqlite = std::find(names.begin(), names.end(), "AXO_Sqlite") - names.begin();
  EXPECT_GT(sqlite, globals);
  EXPECT_LT(sqlite, static_cast<long>(names.size()));
  EXPECT_EQ(inits.back(), runInterpreterStartup);
  // The start-up module loaded the custom file.
  AXO_Object node;
  AXO_Module_Registry()->findModule("startup_custom", node);
  EXPECT_FALSE(node.isEmpty());
}

TEST_F(ServerStartup, NativeModulesStartInTheirRowsAndRegisterTheirNames) {
  QV_REQUIRE_SERVER();
  const std::vector<EPA_LifeCycleInit> inits = EPA_LifeCycle_StartedInits();
  auto position = [&](EPA_LifeCycleInit init) { return std::find(inits.begin(), inits.end(), init) - inits.begin(); };
  // Rows 10, 11 and 12 in order; the zip and storage appliance modules after the fixed rows.
  EXPECT_LT(position(AXO_TokenizerType_Register), position(AXO_VersionInfo_Register));
  // The + 1 asks for direct neighbours: a module placed between these two rows fails the test,
  // while the plain "less than" checks allow others in between.
  EXPECT_EQ(position(AXO_VersionInfo_Register) + 1, position(AXO_XMLBlock_Register));
  EXPECT_LT(position(AXO_XMLBlock_Register), position(AXO_Zip_Register));
  EXPECT_EQ(position(AXO_Zip_Register) + 1, position(OEM_Pellucor_Register));
  // This bound also covers the rows before it. Each check above puts one module before the next,
  // so if the last is inside the list, all five are.
  EXPECT_LT(position(OEM_Pellucor_Register), static_cast<long>(inits.size()));
  for (const char* name : {"axo.versioninfo", "axo.xmlblock", "axo.unzip", "axo.zip", "axo.ziputils", "oem.pellucor"}) {
    AXO_Object node;
    AXO_Module_Registry()->findModule(name, node);
    EXPECT_FALSE(node.isEmpty()) << name;
  }
}

TEST_F(ServerStartup, TheListCarriesEveryModuleOfTheScriptHost) {
  // Compares registrar functions in the list itself, so it needs no started program. Only presence
  // is checked, not order.
  const std::vector<EPA_LifeCycleRegistrar> server = Server_Modules();
  for (EPA_LifeCycleRegistrar r : AXO_ScriptHost_Modules())
    EXPECT_NE(std::find(server.begin(), server.end(), r), server.end()) << "a script host module is missing";
  EXPECT_NE(std::find(server.begin(), server.end(), AXO_Sqlite_Register), server.end());
}

TEST_F(ServerStartup, TheResolverNameBindsTheResolverNotTheEnumeratorPlaceholder) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome outcome;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter, "import axo.nt.resolver\nprint axo.nt.resolver.create()\n", "resolver.axo", outcome);
  }
  EXPECT_FALSE(outcome.failed) << outcome.errorText;
  // The expected text is 17 characters long. Only the start of the output is compared, so whatever
  // print puts after it does not matter.
  EXPECT_EQ(outcome.output.substr(0, 17), "<AXO_NT_Resolver>");
}

TEST_F(ServerStartup, PackagesLoadOldestFirstWithTheirResources) {
  QV_REQUIRE_SERVER();
  // A double underscore in a class name becomes a dot in the module name: who__am is run below as
  // "who.am". A single one stays, as in startup_custom.
  serverTestWrite(work->file("old.py"), "class who__am:\nglobal_set('who', 'old')\nclass only__old:\nglobal_set('x', 1)\n");
  serverTestWrite(work->file("new.py"), "class who__am:\nglobal_set('who', 'new')\n");
  // The file names sort against the times on purpose. By name a_new.dat would load first and
  // b_old.dat would win with 'old'; by time b_old.dat, dated an hour back, loads first and 'new'
  // wins.
  serverTestPack(work->file("b_old.dat"), "'" + work->file("old.py") + "' --resource logo h1 AAAA --resource css h2 BBBB");
  serverTestPack(work->file("a_new.dat"), "'" + work->file("new.py") + "'");
  serverTestSetTime(work->file("b_old.dat"), 3600);
  try {
    start();
  } catch (const XPK_Exception& e) {
    FAIL() << e.getType() << ": " << e.describe();
  }
  EXPECT_EQ(serverTestGlobalText("startup_type"), "dat");
  serverTestRun("who.am");
  // By time, not by name: the newer package registered later and wins.
  EXPECT_EQ(serverTestGlobalText("who"), "new");
  // The names keep the order of the package's rows, while values and hashes are dictionaries keyed
  // by name. The newer package has an empty resources table, and loading it afterwards leaves
  // these globals as they were.
  EXPECT_EQ(serverTestGlobalText("__resource_names"), "[\"logo\", \"css\"]");
  EXPECT_EQ(serverTestGlobalText("__resource_values"), "{\"css\": \"BBBB\", \"logo\": \"AAAA\"}");
  EXPECT_EQ(serverTestGlobalText("__resource_hashes"), "{\"css\": \"h2\", \"logo\": \"h1\"}");
  EXPECT_FALSE(Server_State().isCustom);
}

TEST_F(ServerStartup, EqualTimesGoByName) {
  QV_REQUIRE_SERVER();
  serverTestWrite(work->file("one.py"), "class who__am:\nglobal_set('who', 'one')\n");
  serverTestWrite(work->file("two.py"), "class who__am:\nglobal_set('who', 'two')\n");
  serverTestPack(work->file("p1.dat"), "'" + work->file("one.py") + "'");
  serverTestPack(work->file("p2.dat"), "'" + work->file("two.py") + "'");
  // Packing twice in a row would normally give two different times and test the time rule again.
  // Copying the first file's time makes them exactly equal, so p2.dat comes after p1.dat by name
  // and its module wins.
  const auto t = std::filesystem::last_write_time(work->file("p1.dat"));
  std::filesystem::last_write_time(work->file("p2.dat"), t);
  start();
  serverTestRun("who.am");
  EXPECT_EQ(serverTestGlobalText("who"), "two");
}

TEST_F(ServerStartup, PackageTablesAndFieldsAreRequired) {
  QV_REQUIRE_SERVER();
  serverTestWrite(work->file("m.py"), "class pk__m:\nglobal_set('who', 'm')\n");
  struct Case {
    const char* arguments;
    const char* error;  //!< null: loads
  } cases[] = {
      // No resources table: the reader's table error.
      {"--no-resources", "DatabaseError"},
      // A modules table without "source": raised at its first row.
      {"--no-source-field", "DatabaseError"},
      // A resources table without rows still loads the modules and creates no resource global.
      {"", nullptr},
  };
  // Each round goes one of two ways: a start that returns must be a row with a null error, and a
  // start that throws must be a row naming that error's type. Both failing rows expect the same
  // type, so the test does not tell a missing table from a missing field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::filesystem::remove(work->file("p.dat"));
    serverTestPack(work->file("p.dat"), std::string(c.arguments) + " '" + work->file("m.py") + "'");
    try {
      start();
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(serverTestGlobalText("__resource_names"), "<none>");
      serverTestRun("pk.m");
      EXPECT_EQ(serverTestGlobalText("who"), "m");
    } catch (const XPK_Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.getType() << ": " << e.describe();
      EXPECT_STREQ(e.getType(), c.error) << e.describe();
    }
  }
}

TEST_F(ServerStartup, APackageThatIsNoDictionaryRowIsRefused) {
  QV_REQUIRE_SERVER();
  // A corrupt package file: the reader's error, nothing run.
  serverTestWrite(work->file("bad.dat"), "not a table file at all");
  EXPECT_THROW(start(), XPK_Exception);
}

TEST_F(ServerStartup, WithoutPackagesTheStartUpSourceBesideTheProgramIsLoaded) {
  QV_REQUIRE_SERVER();
  try {
    start();
    // A test build may have the source in place; then it loaded.
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "IOError");
    EXPECT_NE(e.describe().find(makeExeRelativePath(kServerStartupSource)), std::string::npos) << e.describe();
  }
  // Holds in both outcomes: the type is already set when the source turns out to be missing.
  EXPECT_EQ(serverTestGlobalText("startup_type"), "py");
}

TEST_F(ServerStartup, CustomTakesTheWholeRestOfTheLineAndSkipsTheRest) {
  QV_REQUIRE_SERVER();
  serverTestWrite(work->file("my file.py"), "class startup_custom:\nglobal_set('who', 'custom')\n");
  serverTestWrite(work->file(kServerCryptMarker), "");
  ::chmod(work->file(kServerCryptMarker).c_str(), 0600);
  serverTestWrite(work->file("x.py"), "class who__am:\nglobal_set('who', 'package')\n");
  serverTestPack(work->file("p.dat"), "'" + work->file("x.py") + "'");
  // The path contains a space, so it only works because --custom reads to the end of the line,
  // unlike Server_SwitchValue. Another switch after it would become part of the file name.
  Server_State().commandLine = "--quiet --custom " + work->file("my file.py");
  start();
  EXPECT_TRUE(Server_State().isCustom);
  // The folder also holds a marker with mode 0600, which would turn crypt off in a normal start,
  // and a package, which would set startup_type. Neither has an effect here, which shows that both
  // steps were skipped.
  EXPECT_TRUE(AXO_CryptEnabled());
  EXPECT_EQ(serverTestGlobalText("startup_type"), "<none>");
  serverTestRun("startup_custom");
  EXPECT_EQ(serverTestGlobalText("who"), "custom");
}

TEST_F(ServerStartup, TheCryptMarkerCountsOnlyWhenPrivate) {
  QV_REQUIRE_SERVER();
  serverTestWrite(work->file("x.py"), "class who__cm:\nglobal_set('who', 'x')\n");
  serverTestPack(work->file("p.dat"), "'" + work->file("x.py") + "'");
  struct Case {
    // What counts is who can write the marker, not who can read it: 0644 is accepted, while 0664
    // (group may write) and 0646 (others may write) are ignored. A link is ignored even when its
    // target would pass.
    int mode;          //!< -1: no marker, -2: a symbolic link to a private file
    bool cryptAfter;
  } cases[] = {{-1, true}, {0600, false}, {0644, false}, {0664, true}, {0646, true}, {-2, true}};
  for (const Case& c : cases) {
    // Modes are traced in decimal: a failure under 420 belongs to the 0644 row, and one under 436
    // to 0664.
    SCOPED_TRACE(c.mode);
    // Removes the link itself, not its target, so a later round never writes through an old link.
    // The file modes are set by chmod because those at creation depend on the umask.
    std::filesystem::remove(work->file(kServerCryptMarker));
    if (c.mode >= 0) {
      serverTestWrite(work->file(kServerCryptMarker), "");
      ::chmod(work->file(kServerCryptMarker).c_str(), static_cast<mode_t>(c.mode));
    } else if (c.mode == -2) {
      serverTestWrite(work->file("target.txt"), "");
      ::chmod(work->file("target.txt").c_str(), 0600);
      std::filesystem::create_symlink(work->file("target.txt"), work->file(kServerCryptMarker));
    }
    // An accepted marker in an earlier round left crypt off, which would make the next row's
    // result meaningless.
    AXO_SetCryptEnabled(true);
    start();
    EXPECT_EQ(AXO_CryptEnabled(), c.cryptAfter);
  }
}

// ---- The run's exit code ----------------------------------------------------------------------

// A quit on the main thread's queue ends the loop with "__rc"; a run ended by the stop exits 0.
void serverTestRunAndQuit(const std::string& folder, bool postQuit) {
  // Both variables are set before the poster thread and the server start, so the run finds its
  // package and keeps its service state inside the test's folder.
  plat::setEnv(kXpkWorkingFolderVariable, folder);
  plat::setEnv("QV_SERVICE_STATE", folder + "/services");
  std::chrono::steady_clock::time_point stopAt{};
  std::thread poster([postQuit, &stopAt] {
    // Polls every 10 ms, up to 1000 times, so roughly ten seconds at most. If the server never
    // becomes ready, the thread ends without asking it to stop.
    for (int i = 0; i < 1000; ++i) {
      const int64_t id = Server_State().mainThreadId;
      AXO_Object rc;
      // Ready means that the main thread's id is known, the globals exist and the packaged script
      // has set "__rc". The order matters, since the globals are looked up only once their
      // instance is there. A post that fails is tried again in the next round.
      const bool ready = id != 0 && AXO_Globals::instance() != nullptr && AXO_Globals::getIfExists("__rc", rc);
      if (ready && postQuit && plat::MessageQueue::postToThread(id, plat::ThreadMessage{plat::kMessageQuit, 0, 0})) return;
      if (ready && !postQuit) {
        // Past one tick of the loop's one-second timer: the stop from this thread ends the loop
        // at once, not at the next tick (about 0.9 s later).
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Written by this thread and read by the main thread only after the join, so the two never
        // touch it at once.
        stopAt = std::chrono::steady_clock::now();
        XPK_RunShutdownFunctions();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const char* argv[] = {"qvserver", "--standalone"};
  int rc = ServerWinMain(2, argv);
  poster.join();
  // The limit lies between an immediate end and the roughly 0.9 s left until the next tick, with
  // room for a slow machine on both sides.
  if (!postQuit && std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count() > 0.6) rc = 9;
  // The death test's child exits without unwinding: its folder would outlive it.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::exit(rc);
}

TEST(ServerRun, AQuitOnTheMainQueueExitsWithRc) {
  QV_REQUIRE_SERVER();
  // In this style the child starts the test program anew and runs this test from the top, so it
  // makes its own folder and package before it reaches the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qvtest::TempDir dir;
  serverTestWrite(dir.file("s.py"), "class startup:\nglobal_set('__rc', 3)\n");
  serverTestPack(dir.file("app.dat"), "'" + dir.file("s.py") + "'");
  EXPECT_EXIT(serverTestRunAndQuit(dir.path(), true), ::testing::ExitedWithCode(3), "");
}

// A stop on another thread (a signal's, a script's) exits 0 at once: 9 when the loop waited for its
// timer's next tick.
TEST(ServerRun, AStopExitsWithZeroWhateverRcHolds) {
  QV_REQUIRE_SERVER();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qvtest::TempDir dir;
  serverTestWrite(dir.file("s.py"), "class startup:\nglobal_set('__rc', 3)\n");
  serverTestPack(dir.file("app.dat"), "'" + dir.file("s.py") + "'");
  // The script sets "__rc" to 3 just as in the test above, so an exit code of 0 shows that a stop
  // does not use it.
  EXPECT_EXIT(serverTestRunAndQuit(dir.path(), false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
