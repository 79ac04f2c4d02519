// tests/agent/duv_agent_tray_test.cpp — the tray's logic behind a fake backend, the
// "axo.ui" module, and the tray scripts (menu, choices, status update) on the agent's real
// module list; the opener is a shell script that records what it was asked to open, the primary
// server the Python fake of tests/agent/fake_primary.py started on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/duv_agent.h"
#include "agent/duv_tray.h"
#include "tests/agent/agent_fake_primary.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_threadpool.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

extern char** environ;

namespace {

// A file that does not exist reads as an empty string. opened() relies on this while the opener
// has not written anything yet.
std::string trayRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the file is written and closed before the next statement runs.
void trayWrite(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls until the condition holds or the time is up. The condition may be called many times, so
// one with side effects has to keep its partial results, as the scan case does with its messages.
bool trayEventually(const std::function<bool()>& done, double seconds = 30) {
  // The steady clock does not jump when the system time is changed, so the limit stays a real
  // duration.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, for a condition that became true during the last sleep.
  return done();
}

// Builds a script value from its literal text, which keeps options, drives and schedules readable
// in the tables below.
AXO_Object trayLiteral(const std::string& text) {
  AXO_Object v;
  AXO_Object_FromText(text, v, false, false);
  return v;
}

std::string trayRepr(const AXO_Object& v) {
  // An empty object has nothing to print, and calling through it would be invalid.
  if (v.isEmpty()) return "<empty>";
  AXO_TextSink sink(false);
  v->writeRepr(sink);
  return sink.text();
}

std::string trayGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  return trayRepr(v);
}

//! The menu tree in one line: "---" a separator, "[n] caption" a command, ">caption{...}" a submenu.
std::string renderMenu(const std::vector<TrayMenuItem>& menu) {
  std::string out;
  for (const TrayMenuItem& item : menu) {
    if (!out.empty()) out += "|";
    switch (item.kind) {
      case TrayMenuItem::Kind::separator: out += "---"; break;
      case TrayMenuItem::Kind::submenu: out += ">" + item.caption + "{" + renderMenu(item.children) + "}"; break;
      case TrayMenuItem::Kind::text:
        // Command 0 marks text that cannot be chosen and is shown without a number. Custom items
        // carry 1026 plus their own number, so item 3 prints as "[1029]".
        out += item.command != 0 ? "[" + std::to_string(item.command) + "] " + item.caption : item.caption;
        break;
    }
  }
  return out;
}

//! A windowing layer of its own: runs the scripted clicks on the caller's thread, records the
//! menus it was shown and answers the command of the caption it is told to choose.
class FakeTray final : public TrayBackend {
 public:
  // Set to false to play a machine without a screen.
  bool hasDisplay = true;
  // Carried out in order once the window is up. The last action has to lead to quit(), otherwise
  // run() does not return.
  std::vector<std::function<void()>> inLoop;
  // A caption that is not in the menu, or that belongs to plain text, counts as choosing nothing.
  std::string choose;  // caption to choose in the next menu
  // Atomic, because run() can be on another thread than the test that reads the count.
  std::atomic<int> runs{0};
  int firstIcon = 0;
  std::string firstTip;
  // Guards the three vectors below. A script job on another thread may set the tip while the
  // test's thread is in the window loop.
  std::mutex lock;
  std::vector<std::string> menus, tips;
  std::vector<int> icons;

  bool available() override { return hasDisplay; }
  // Blocks like a real window loop: it reports ready, plays the scripted clicks and then waits for
  // quit().
  void run(int icon, const std::string& tip, void (*ready)()) override {
    ++runs;
    firstIcon = icon;
    firstTip = tip;
    // Called before the clicks, so that the tray already counts its window as up when they arrive.
    ready();
    for (auto& action : inLoop) action();
    while (!m_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void setIcon(int icon, const std::string&) override {
    std::lock_guard<std::mutex> hold(lock);
    icons.push_back(icon);
  }
  void setTip(const std::string& tip) override {
    std::lock_guard<std::mutex> hold(lock);
    tips.push_back(tip);
  }
  // Records the menu as text and answers at once, where a real menu would wait for the user.
  int showMenu(const std::vector<TrayMenuItem>& menu) override {
    std::lock_guard<std::mutex> hold(lock);
    menus.push_back(renderMenu(menu));
    return commandOf(menu, choose);
  }
  void quit() override { m_quit.store(true); }

 private:
  // Searches depth first. Plain text has command 0, so a match on it gives the same answer as no
  // match at all.
  static int commandOf(const std::vector<TrayMenuItem>& menu, const std::string& caption) {
    for (const TrayMenuItem& item : menu) {
      if (item.kind == TrayMenuItem::Kind::text && item.caption == caption) return item.command;
      // 0 from a submenu means not found there, and the search goes on with the next item.
      if (int c = commandOf(item.children, caption)) return c;
    }
    return 0;
  }
  // Set from whichever thread closes the tray and not cleared again, so an object of this class
  // serves for one run.
  std::atomic<bool> m_quit{false};
};

struct Box {
  std::string text, title;
};
// The presenter is a plain function pointer and cannot carry an object, so the recorded boxes have
// to be global.
std::mutex g_boxLock;
std::vector<Box> g_boxes;
// Returns straight away, so that a command which shows a box does not wait for a click.
int recordBox(const std::string& text, const std::string& title, bool) {
  std::lock_guard<std::mutex> hold(g_boxLock);
  g_boxes.push_back({text, title});
  return 1;
}

// Unlike a suite that shares its modules, this fixture starts and stops the module list for each
// case. Cases may therefore replace compiled entries, fill globals and even shut the agent down.
class AgentTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_EDITION(agent);
    m_before = plat::currentDirectory();
    ASSERT_TRUE(plat::changeDirectory(m_dir.path()));
    // Clears what an earlier case left, a finished shutdown included, before the modules start
    // again.
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    // The tip and the backend belong to the tray and not to the module list, so they need a reset
    // of their own.
    AgentTray::reset();
    EPA_FileSystem::setStartFolder(m_dir.path());
    AXO_Builtin_SetBaseFolder(m_dir.path());
    AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    EPA_Program_StartGateClosed(modules.data(), modules.size());
    // Comes after the start because AXO_Globals is itself one of the modules on the list.
    AXO_Globals::set("platform", AXO_String_New("linux"));
    // The opener records each target on a line of its own.
    m_opened = m_dir.file("opened.txt");
    const std::string opener = m_dir.file("opener.sh");
    // ">>" appends, so several openings in one case are kept in order. The path stands in single
    // quotes in the script and must not contain one.
    trayWrite(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_opened + "'\n");
    ::chmod(opener.c_str(), 0755);
    // Makes the agent call this script where it would otherwise open a browser or a viewer.
    plat::setEnv(kAgentOpenerVariable, opener);
    // Set last, so that a set-up that was skipped or broke off leaves nothing for TearDown to
    // undo.
    m_started = true;
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed set-up too, and then the agent was not
    // started.
    if (!m_started) return;
    plat::setEnv(kAgentOpenerVariable, std::nullopt);
    AgentTray::setBackend(nullptr);
    // The modules were started with the gate closed, and a case that did not call startup() has
    // not opened it yet. It is opened here so that held threads can run to their end during the
    // stop.
    EPA_LifeCycleControl::releaseThreads(false);
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    AXO_Builtin_SetApplicationCommand(nullptr);
    AXO_SetMessageBoxPresenter(nullptr);
    plat::changeDirectory(m_before);
  }
  //! The agent's start-up with `options` as its options (a literal).
  void startup(const std::string& options) {
    // Sets the options directly, without the command line step, and runs the real start-up entry
    // over them. The literal therefore has to hold the keys that the case needs.
    AXO_ScriptOutcome out = script("global_set('options', " + options + ")\nimport system.startup\n");
    ASSERT_EQ(out.errorClass, "") << out.errorText << " line " << out.errorLine;
    // The threads are let go only after the start-up script has finished, so they find its globals
    // in place.
    EPA_LifeCycleControl::releaseThreads(false);
  }
  static AXO_ScriptOutcome script(const std::string& text) {
    AXO_ScriptOutcome out;
    // Prepares the module system before the interpreter runs. The job thread in the window case
    // does the same.
    AXO_Module::prepare();
    AXO_Interpreter interp;
    AXO_RunScript(interp, text, "main.axo", out);
    return out;
  }
  //! Replaces a compiled entry with `source` (one line per item) for this test's run.
  static void replaceEntry(const char* name, const std::vector<std::string>& lines) {
    // Registering under an existing name puts this source in place of the compiled entry for later
    // imports. The AXO_Object takes over the new source object.
    AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "tray_test.axs", 1, lines)));
  }
  //! The menu the real scripts build, as the tray shows it.
  std::string menuShown(const std::shared_ptr<FakeTray>& tray) {
    // No window loop is needed: a right click builds the menu and hands it to the backend
    // directly. `choose` is empty in the cases that use this helper, so showing the menu runs no
    // command.
    AgentTray::setBackend(tray);
    AgentTray::rightClick();
    std::lock_guard<std::mutex> hold(tray->lock);
    // The last menu is returned, since one tray object may be shown several menus in a case.
    return tray->menus.empty() ? "<no menu>" : tray->menus.back();
  }
  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    // Reads the file anew on each call, which lets the polling conditions see new lines.
    std::istringstream in(trayRead(m_opened));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  qvtest::TempDir m_dir;
  std::string m_before, m_opened;
  bool m_started = false;
};

// ---- 1. Icons, animation, menu items ------------------------------------------------------------

TEST(TrayLogic, IconTableAndAnimation) {
  // 1.1 The table: frame 0 shows only 163, 103, 106 and 107; frame 3's last busy icon is 162.
  struct IconCase {
    int frame, activity, icon;
  } icons[] = {{0, 0, 163}, {0, 1, 103}, {0, 4, 106}, {0, 5, 107}, {1, 0, 164}, {3, 0, 166},
               {3, 15, 162}, {2, 1, 133}, {4, 0, 0},   {0, 16, 0},  {-1, 1, 0}};
  // The expected busy icons follow 103 + 15 * frame + activity - 1, so frame 3 with activity 15
  // gives 103 + 45 + 14 = 162. The idle icons are 163 + frame. Frame 4, frame -1 and activity 16
  // lie outside the table and give 0.
  for (const IconCase& c : icons) EXPECT_EQ(Tray_IconFor(c.frame, c.activity), c.icon) << c.frame << "/" << c.activity;
  // 1.2 Activities 0, 1, 1, 0, 0 after the start (busy flag set): the frame moves on each busy
  // tick and one tick after, then the icon stays.
  TrayAnimation a;
  const int activity[] = {0, 1, 1, 0, 0};
  // The frames run 1, 2, 3 and back to 0. The fourth tick is idle but still moves, which brings
  // the icon to rest on 163. The final 0 is no icon number but means that nothing has to change.
  const int want[] = {164, 133, 148, 163, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.tick(activity[i]), want[i]) << "tick " << i;
  // 1.3 The bits: requests in progress give 1, totals that moved since the last tick give 4.
  TrayAnimation b;
  // The first argument is the number of requests in progress, the other two are totals. Totals are
  // compared with those of the previous call, so the order of these lines matters: 10 counts as
  // movement once and then no longer.
  EXPECT_EQ(b.activity(0, 0, 0), 0);
  EXPECT_EQ(b.activity(2, 0, 0), 1);
  EXPECT_EQ(b.activity(0, 10, 0), 4);
  // One request in progress and a second total that moved from 0 to 5 set both bits, 1 + 4 = 5.
  EXPECT_EQ(b.activity(1, 10, 5), 5);
  EXPECT_EQ(b.activity(0, 10, 5), 0);
}

TEST_F(AgentTrayTest, MenuItemsBecomeATreeAndOddItemsAreLeftOut) {
  struct Case {
    const char* items;
    const char* tree;
  } cases[] = {
      {"[{'type': 'string', 'caption': 'Name'}, {'type': 'seperator'}, {'type': 'custom', 'number': 3, 'caption': 'Three'}]",
       "Name|---|[1029] Three"},
      {"[{'type': 'submenu', 'caption': 'Sub', 'submenu': [{'type': 'custom', 'number': 0, 'caption': 'Zero'}, "
       "{'type': 'submenu', 'caption': 'Deeper', 'submenu': [{'type': 'string', 'caption': 'x\\ty'}]}]}]",
       ">Sub{[1026] Zero|>Deeper{x\ty}}"},
      // Unknown type, not a dictionary, missing caption or number, numbers outside 0..255, a
      // submenu whose list is missing or no list.
      {"[{'type': 'button', 'caption': 'B'}, 'text', 7, {'caption': 'no type'}, {'type': 'string'}, "
       "{'type': 'custom', 'caption': 'no number'}, {'type': 'custom', 'number': 256, 'caption': 'big'}, "
       "{'type': 'custom', 'number': -1, 'caption': 'neg'}, {'type': 'custom', 'number': '3', 'caption': 'text'}, "
       "{'type': 'submenu', 'caption': 'Empty'}, {'type': 'submenu', 'caption': 'Odd', 'submenu': 5}, "
       "{'type': 'custom', 'number': 255, 'caption': 'last'}]",
       ">Empty{}|>Odd{}|[1281] last"},
      {"{'type': 'string', 'caption': 'a dictionary, not a list'}", ""},
      {"({'type': 'seperator'},)", "---"},
  };
  for (const Case& c : cases) {
    std::vector<TrayMenuItem> menu;
    int position = 0;
    // A rejected item is dropped alone and its neighbours stay. Numbers 0 to 255 become commands
    // 1026 to 1281, so 256, -1 and the string '3' are left out. A submenu without a usable list
    // stays as an empty one, and a tuple serves as well as a list. The type is spelled 'seperator'
    // in the scripts and has to match exactly.
    buildPopupMenu(menu, position, trayLiteral(c.items));
    EXPECT_EQ(renderMenu(menu), c.tree) << c.items;
    // `position` counts the entries added at this level. The items inside a submenu do not count,
    // so the second row gives 1.
    EXPECT_EQ(position, static_cast<int>(menu.size()));
  }
}

// ---- 2. The tip and axo.ui ------------------------------------------------------------------

TEST_F(AgentTrayTest, TooltipKeepsThirtyTwoCharactersAndStartupSetsTheName) {
  // The text a tray has before the start-up script gives it the agent's name.
  EXPECT_EQ(AgentTray::tip(), "No tool tip\nenabled...");
  startup("{'primary': '127.0.0.1:1', 'quiet': 0}");
  EXPECT_EQ(AgentTray::tip(), "Tallyfern Agent");
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
      {"short", "short"},
      // Characters, not bytes: 33 two-byte characters keep 32 of them whole.
      {"ééééééééééééééééééééééééééééééééé", "éééééééééééééééééééééééééééééééé"},
      {"", ""},
  };
  // The text is pasted between single quotes into the script, so a row must not contain a quote or
  // a line break.
  for (const Case& c : cases) {
    AXO_ScriptOutcome out = script(std::string("import axo.ui\naxo.ui.instance().set_tooltip('") + c.text + "')\n");
    EXPECT_EQ(out.errorClass, "") << out.errorText;
    // The first row has 40 digits, of which the first 32 stay. An empty tip is accepted and does
    // not bring back the default.
    EXPECT_EQ(AgentTray::tip(), c.kept);
  }
  // A tip that is no string is its printed form.
  EXPECT_EQ(script("import axo.ui\naxo.ui.instance().set_tooltip(12345)\n").errorClass, "");
  EXPECT_EQ(AgentTray::tip(), "12345");
}

TEST_F(AgentTrayTest, QuietNoDisplayOrNoBackendRunUntilStopped) {
  // Three separate reasons not to open a window. In all three run() must neither return early nor
  // start the backend.
  struct Case {
    const char* label;
    int quiet;
    bool backend, display;
  } cases[] = {{"quiet", 1, true, true}, {"no display", 0, true, false}, {"no backend", 0, false, true}};
  for (const Case& c : cases) {
    // The fixture's own SetUp serves the first round. Later rounds need a fresh start, because the
    // stop at the end of a round has shut the process state down.
    if (!m_started) SetUp();
    // Created even in the round without a backend, so that the check for no window can be written
    // the same way.
    auto tray = std::make_shared<FakeTray>();
    tray->hasDisplay = c.display;
    AgentTray::setBackend(c.backend ? tray : nullptr);
    AXO_Globals::set("options", trayLiteral("{'quiet': " + std::to_string(c.quiet) + "}"));
    std::atomic<bool> done{false};
    // run() blocks until the stop, so it gets a thread of its own.
    std::thread runner([&] {
      // A plain std::thread needs this record before it calls into the agent. The job thread in
      // the window case creates one as well.
      XPK_ThreadGlobal record(false, nullptr);
      AgentTray::run();
      done.store(true);
    });
    // Past one tick of the wait's one-second timer: the run goes on until the stop, and the stop
    // ends it at once, not at the next tick (about 0.9 s later).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(done.load()) << c.label << ": runs until stopped";
    const auto stopped = std::chrono::steady_clock::now();
    // Plays the stop of the agent. The waiting run() has to be woken by it.
    XPK_RunShutdownFunctions();
    EXPECT_TRUE(trayEventually([&] { return done.load(); }, 20)) << c.label;
    // The stop comes about 1.1 s into the wait, so the next timer tick is some 0.9 s away. Ending
    // within 0.6 s shows that the stop itself woke the thread.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 0.6) << c.label;
    // The thread uses `done`, the tray and the running modules, so it has to end before TearDown
    // takes them away.
    runner.join();
    EXPECT_EQ(tray->runs.load(), 0) << c.label << ": no window";
    TearDown();
    // TearDown does not clear the flag. Clearing it here makes the next round call SetUp and keeps
    // the fixture from tearing down twice after the last one.
    m_started = false;
  }
}

TEST_F(AgentTrayTest, MissingQuietOptionRaisesTheKeyError) {
  // These options replace the defaults completely, so 'quiet' is really missing and not 0.
  AXO_Globals::set("options", trayLiteral("{}"));
  auto tray = std::make_shared<FakeTray>();
  AgentTray::setBackend(tray);
  try {
    AgentTray::run();
    ADD_FAILURE() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "KeyError");
  }
  // The option is read before the window is opened, so the error leaves no window behind.
  EXPECT_EQ(tray->runs.load(), 0);
}

// The window: a custom item's number reaches the custom entry as "choice"; a text item runs
// nothing; the tip set while the window is up reaches the backend; the close ends the run.
TEST_F(AgentTrayTest, WindowRunsClicksAndChoices) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 0, 'socket': 80, 'bind': '127.0.0.1'}");
  // Replaces the real menu with three items of known captions and numbers. This has to happen
  // before the first right click.
  replaceEntry("screen.wintray.makemenu",
               {"menu = [{'type': 'string', 'caption': 'Words'}, {'type': 'custom', 'number': 3, 'caption': 'Three'}, "
                "{'type': 'custom', 'number': 255, 'caption': 'Last'}]"});
  // Collects the choices in a global, because every click runs the script anew and its own
  // variables are lost.
  replaceEntry("screen.wintray.custom", {"global_set('seen', global_get('seen', []) + [choice])"});
  auto tray = std::make_shared<FakeTray>();
  AgentTray::setBackend(tray);
  // run() plays these on this thread, so the references to the local tray stay valid. "Words" and
  // "Nothing" both come back as command 0 and must not reach the custom entry.
  tray->inLoop = {
      [&] { tray->choose = "Three"; AgentTray::rightClick(); },
      [&] { tray->choose = "Words"; AgentTray::rightClick(); },
      [&] { tray->choose = "Last"; AgentTray::rightClick(); },
      [&] { tray->choose = "Nothing"; AgentTray::rightClick(); },
      [&] { AgentTray::leftClick(); },
      [&] {
        // Sets the tip from another thread, as a job of the pool would while the window is open.
        std::thread other([] {
          XPK_ThreadGlobal record(false, nullptr);
          AXO_Module::prepare();
          AXO_ScriptOutcome out;
          AXO_Interpreter interp;
          AXO_RunScript(interp, "import axo.ui\naxo.ui.instance().set_tooltip('from a job')\n", "job.axo", out);
        });
        // Joined before the next action, so that the tip has been recorded when the window closes.
        other.join();
      },
      [&] { AgentTray::close(); },
  };
  AgentTray::run();
  EXPECT_EQ(tray->runs.load(), 1);
  // The idle icon of frame 0, the same number as in the icon table.
  EXPECT_EQ(tray->firstIcon, 163);
  EXPECT_EQ(tray->firstTip, "Tallyfern Agent");
  // 1029 and 1281 come back to the script as 3 and 255, since 1026 is taken off again.
  EXPECT_EQ(trayGlobal("seen"), "[3, 255]");
  // Four right clicks showed four menus, although two of them led to no command.
  ASSERT_EQ(tray->menus.size(), 4u);
  EXPECT_EQ(tray->menus[0], "Words|[1029] Three|[1281] Last");
  // The agent's name went to run() as its first tip and is not repeated here, so the list holds
  // just the one set by the job.
  ASSERT_EQ(tray->tips.size(), 1u);
  EXPECT_EQ(tray->tips[0], "from a job");
  // The left click opened the agent's own pages (port 80 is left out).
  EXPECT_TRUE(trayEventually([&] { return !opened().empty(); }, 20));
  EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1/fastlogin"});
  // A window that closed ends the process as a stop does.
  EXPECT_FALSE(XPK_IsRunning());
}

TEST_F(AgentTrayTest, ScriptFailureInTheMenuShowsWhatWasBuilt) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  // The variable is set before the error is raised. The tray takes whatever `menu` holds when the
  // script ends, even if it ends in a failure.
  replaceEntry("screen.wintray.makemenu", {"menu = [{'type': 'string', 'caption': 'Before'}]", "raise ValueError, 'boom'"});
  auto tray = std::make_shared<FakeTray>();
  EXPECT_EQ(menuShown(tray), "Before");
  replaceEntry("screen.wintray.leftclick", {"raise ValueError, 'boom'"});
  AgentTray::leftClick();  // reported, not raised
}

// ---- 3. browse_local --------------------------------------------------------------------------

TEST(TrayLogic, LocalUrls) {
  struct Case {
    const char* bind;
    const char* socket;
    // Entries have the form address/prefix length. The part from the slash on must not reach the
    // URL.
    std::vector<std::string> addresses;
    const char* url;
  } cases[] = {
      {"127.0.0.1", "3031", {}, "http://127.0.0.1:3031/fastlogin"},
      {"127.0.0.1", "80", {}, "http://127.0.0.1/fastlogin"},
      {"10.1.2.3", "3031", {"192.168.1.5/24"}, "http://10.1.2.3:3031/fastlogin"},
      {"", "3031", {"192.168.1.5/24"}, "http://127.0.0.1:3031/fastlogin"},
      {"0.0.0.0", "3031", {}, "http://127.0.0.1:3031/fastlogin"},
      {"*", "3031", {"192.168.1.5/24", "10.0.0.1/8"}, "http://192.168.1.5:3031/fastlogin"},
      {"*", "3031", {}, "http://127.0.0.1:3031/fastlogin"},
      {"::1", "3031", {}, "http://[::1]:3031/fastlogin"},
      {"[::1]", "8080", {}, "http://[::1]:8080/fastlogin"},
      {"fe80::1", "80", {}, "http://[fe80::1]/fastlogin"},
      {"::", "3031", {}, "http://[::1]:3031/fastlogin"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tray_LocalUrl(c.bind, c.socket, c.addresses), c.url) << c.bind;
}

TEST_F(AgentTrayTest, BrowseLocalAndPrimaryOpenThroughTheOpener) {
  startup("{'primary': '127.0.0.1:8765', 'quiet': 1, 'socket': 3100, 'bind': '*'}");
  // Set after the start-up, so that the test's addresses are the ones in force when the browser
  // call reads them. The bind address is '*', so the first entry is used.
  AXO_Globals::set("ipaddress_list", trayLiteral("['192.0.2.7/24', '198.51.100.1/24']"));
  EXPECT_EQ(script("import axo.ui\nui = axo.ui.instance()\nui.browse_local()\n").errorClass, "");
  // Waits for the first line before opening the second target. The openers are separate processes
  // and could otherwise write in either order.
  ASSERT_TRUE(trayEventually([&] { return opened().size() == 1; }, 20));
  EXPECT_EQ(script("import axo.ui\naxo.ui.instance().browse_primary()\n").errorClass, "");
  ASSERT_TRUE(trayEventually([&] { return opened().size() == 2; }, 20));
  // A primary that is not "http://" opens nothing.
  AXO_Globals::set("options", trayLiteral("{'primary': 'ftp://x', 'quiet': 1}"));
  EXPECT_EQ(script("import axo.ui\naxo.ui.instance().browse_primary()\n").errorClass, "");
  // There is nothing to wait for when nothing should happen, so a fixed pause gives a wrongly
  // started opener time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(opened(), (std::vector<std::string>{"http://192.0.2.7:3100/fastlogin", "http://127.0.0.1:8765"}));
}

TEST_F(AgentTrayTest, ViewMessagesWritesTheFileOrRaises) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  // Entries that are no strings are written in their printed form, one entry to a line.
  EXPECT_EQ(script("import axo.ui\naxo.ui.instance().view_messages('log.txt', ['one', 2, 'three'])\n").errorClass, "");
  EXPECT_EQ(trayRead(m_dir.file("log.txt")), "one\n2\nthree\n");
  ASSERT_TRUE(trayEventually([&] { return opened().size() == 1; }, 20));
  // The script gave a relative name. The file lands in the agent's folder, and the opener gets its
  // full path.
  EXPECT_EQ(opened()[0], m_dir.file("log.txt"));
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"view_messages('" "/nonexistent-folder-of-the-tray-test/x.txt', ['a'])", "IOError"},
      {"view_messages('x.txt', 'not a list')", "TypeError"},
      {"view_messages('x.txt')", "TypeError"},
  };
  // A folder that does not exist, a second argument that is no list and a missing argument each
  // raise an error in the script.
  for (const Case& c : cases)
    EXPECT_EQ(script(std::string("import axo.ui\naxo.ui.instance().") + c.call + "\n").errorClass, c.error) << c.call;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Still the one opening from above: a call that fails opens nothing.
  EXPECT_EQ(opened().size(), 1u);
}

// ---- 4. The menu scripts ----------------------------------------------------------------------

TEST_F(AgentTrayTest, OneShotMenuHoldsTheScanAndShutdownOnly) {
  // The 'scan' option turns the agent into a one-shot run, so the menu has no entries for the
  // primary server, the schedule or the drives.
  startup("{'primary': '127.0.0.1:1', 'quiet': 1, 'scan': '/nothing-here/'}");
  auto tray = std::make_shared<FakeTray>();
  // No scan values have been set yet, so their part of the menu is missing altogether instead of
  // showing empty lines.
  EXPECT_EQ(menuShown(tray), "Tallyfern Agent|v" QV_AGENT_VERSION "|---|[1026] Shutdown Agent");
  // These globals stand in for a scan at work. The menu shows counts with thousands separators, so
  // 1234567 becomes 1,234,567, and puts a tab between label and value.
  AXO_ScriptOutcome out = script(
      "global_set('scan_disk_name', '/data/')\nglobal_set('scan_path_name', '/data/sub/')\n"
      "global_set('scan_file_name', 'a.txt')\nglobal_set('scan_path_counter', 1234)\n"
      "global_set('scan_file_counter', 1234567)\nglobal_set('scan_user_counter', 3)\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(menuShown(tray), "Tallyfern Agent|v" QV_AGENT_VERSION
                             "|---|Disk:\t/data/|Path:\t/data/sub/|File:\ta.txt|---|Paths:\t1,234|Files:\t1,234,567|"
                             "Users:\t3|---|[1026] Shutdown Agent");
}

TEST_F(AgentTrayTest, MenuWithoutAndWithASchedule) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  // The trailing slash belongs to the drive names, since schedules and menu captions use them in
  // that form.
  const std::string a = m_dir.file("a") + "/", b = m_dir.file("b") + "/";
  // Replaces the drives found at start-up with two known ones, so that the expected menu does not
  // depend on the machine.
  AXO_Globals::set("drives", trayLiteral("['" + a + "', '" + b + "']"));
  auto tray = std::make_shared<FakeTray>();
  const std::string head = "Tallyfern Agent|v" QV_AGENT_VERSION "|---|";
  const std::string middle = "|[1028] http://127.0.0.1:1|---|[1027] View Message Log|---|[1026] Shutdown Agent";
  // Drive items use numbers from 100 on, so the first has the command 1026 + 100 = 1126.
  const std::string drives = "|---|>Scan Drive{[1126] " + a + "|[1127] " + b + "}";
  // 4.1 Before any schedule: unavailable, no schedule submenu.
  EXPECT_EQ(menuShown(tray), head + "[1029] Primary Server is UNAVAILABLE" + middle + drives);
  // 4.2 A schedule: a record selecting no drive and one for another machine are left out.
  const std::string machine = script("print hostos('name')\n").output.substr(0, script("print hostos('name')\n").output.find('\r'));
  // With a hash and a schedule in place the first line of the menu changes from UNAVAILABLE to OK.
  AXO_Globals::set("schedule_hash_linux", AXO_String_New("h1"));
  // The schedule is a list of columns, a list of records and a dictionary. Day 0 is Sunday, so [0,
  // 3] prints as "Sun, Wed", and seven days print as "Everyday". The third record names no known
  // drive, the fourth another machine, and the last has text where the list of days belongs, so
  // those three do not appear.
  AXO_Globals::set("agent_schedule",
                   trayLiteral("[[{'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}, {'name': 'Volumes'}], ["
                               "['02:00', [0, 3], '*', '" + a + "'], "
                               "['03:00', [0, 1, 2, 3, 4, 5, 6], '" + machine + "', '*'], "
                               "['04:00', [1], '*', '/elsewhere/'], "
                               "['05:00', [2], 'not-" + machine + "', '*'], "
                               "['06:00', 'Sun', '*', '*']], {}]"));
  // 1029 appears twice on purpose: the status line and "Reload From Primary" are the same choice
  // 3.
  EXPECT_EQ(menuShown(tray), head + "[1029] Primary Server is OK" + middle +
                                 "|---|>Automatic Schedule{At 02:00 on Sun, Wed|---|At 03:00 Everyday|---|[1029] Reload From "
                                 "Primary}" + drives);
  // The drives are stored as they were shown. A later choice is looked up in this list, so its
  // number keeps its meaning even if the drives change meanwhile.
  EXPECT_EQ(trayGlobal("tray_drives"), "['" + a + "', '" + b + "']");
  // 4.3 At most 156 drives are offered: their commands end at 1281, the last a choice can name.
  std::string many = "[";
  for (int i = 0; i < 160; ++i) many += (i ? ", '/m" : "'/m") + std::to_string(i) + "/'";
  AXO_Globals::set("drives", trayLiteral(many + "]"));
  // The limit follows from the numbers: choices end at 255 and drives begin at 100, which leaves
  // 156 places. The last is /m155/ with 1026 + 255 = 1281.
  const std::string shown = menuShown(tray);
  EXPECT_NE(shown.find("|[1281] /m155/}"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("/m156/"), std::string::npos);
  // The stored list is cut in the same way, so it matches the items shown.
  EXPECT_EQ(script("print len(global_get('tray_drives'))\n").output, "156\r\n");
}

// ---- 5. The choices ---------------------------------------------------------------------------

TEST_F(AgentTrayTest, ChoiceShutdownAndScanDrive) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  std::filesystem::create_directories(m_dir.file("a"));
  std::filesystem::create_directories(m_dir.file("b/sub"));
  // Gives the scan of the second drive a file to find.
  trayWrite(m_dir.file("b/sub/f.txt"), "data");
  const std::string a = m_dir.file("a") + "/", b = m_dir.file("b") + "/";
  AXO_Globals::set("drives", trayLiteral("['" + a + "', '" + b + "']"));
  auto tray = std::make_shared<FakeTray>();
  // Called for its effect: building the menu stores the drive list that the choices from 100 on
  // refer to.
  menuShown(tray);
  AXO_Object gone;
  // Throws away the messages of the start-up, so that those read below come from the scan.
  AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), gone);
  // 5.1 Past the kept list, or out of range: nothing is queued.
  EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase + 102));
  EXPECT_FALSE(AgentTray::runCommand(kTrayCommandBase + 256));
  EXPECT_FALSE(AgentTray::runCommand(kTrayCommandBase - 1));
  // 5.2 Item 101 scans the second drive it showed.
  EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase + 101));
  std::string messages;
  // Popping empties the queue, so the texts are gathered over the polls. A message taken in an
  // earlier round would otherwise be lost for the checks below.
  ASSERT_TRUE(trayEventually([&] {
    AXO_Object popped;
    AXO_Globals::qpopAll(AXO_String_New("imonitor_queue"), popped);
    messages += trayRepr(popped);
    return messages.find("scan_") != std::string::npos;
  }, 60)) << messages;
  EXPECT_NE(messages.find("'" + b + "'"), std::string::npos) << messages;
  // The first drive must not appear, which shows that one chosen drive is scanned and not the
  // whole list.
  EXPECT_EQ(messages.find("'" + a + "'"), std::string::npos) << messages;
  // 5.3 Choice 0 shuts the agent down.
  EXPECT_TRUE(XPK_IsRunning());
  EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase));
  // The command returns before the shutdown has taken effect, so the state is polled.
  EXPECT_TRUE(trayEventually([] { return !XPK_IsRunning(); }, 20));
}

TEST_F(AgentTrayTest, StatusUpdateAndMessageLogOldestFirst) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  // 5.4 screen.update through the pool: 55 messages keep the last 50; the other values become
  // "ui_" globals.
  std::string list = "[";
  // With the entry of unknown class added below, the list has 56 messages. Keeping 50 drops the
  // six oldest, m0 to m5.
  for (int i = 0; i < 55; ++i)
    list += (i ? ", " : "") + std::string("{'class': 'startup_progress', 'time': 0, 'message': 'm") + std::to_string(i) + "'}";
  list += ", {'class': 'no_such_class', 'time': 0, 'x': 1}]";
  AXO_Object params = trayLiteral("{'values': {'imonitor': " + list + ", 'active_scans': 2}}");
  AXO_Object gone;
  // The start-up may have filled the history already, which would shift the counts below.
  AXO_Globals::qpopAll(AXO_String_New("imonitor_history"), gone);
  // The update runs as a job on a pool thread, so its result has to be waited for.
  AXO_ThreadPool::schedule("screen", "screen.update", params);
  ASSERT_TRUE(trayEventually([] { return trayGlobal("ui_active_scans") == "2"; }, 30));
  // The difference h[2] - h[1] is the number of messages held. The messages themselves go into the
  // history, so no "ui_imonitor" global may exist, unlike "ui_active_scans".
  AXO_ScriptOutcome n = script("h = global_get('imonitor_history')\nprint h[2] - h[1], h[3], global_get('ui_imonitor', 'gone')\n");
  EXPECT_EQ(n.output, "50 50 gone\r\n") << n.errorText;
  // 5.5 Choice 1: the history oldest first, each message decoded and followed by an empty line.
  EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase + 1));
  std::string want;
  // Starts at 6 because m0 to m5 were dropped. These 49 messages and the one of unknown class make
  // up the 50.
  for (int i = 6; i < 55; ++i) want += "m" + std::to_string(i) + "\n\n";
  // The log is written before the command returns and can be read at once. Only the opener has to
  // be waited for.
  const std::string text = trayRead(m_dir.file("tfagent.txt"));
  EXPECT_EQ(text.substr(0, want.size()), want);
  // A message of a class without a text of its own is not lost: it is written after the others
  // with its class name in it.
  EXPECT_NE(text.find("'no_such_class'", want.size()), std::string::npos) << text;
  ASSERT_TRUE(trayEventually([&] { return opened().size() == 1; }, 20));
  EXPECT_EQ(opened()[0], m_dir.file("tfagent.txt"));
  // 5.6 Choice 2 opens the primary server.
  EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase + 2));
  ASSERT_TRUE(trayEventually([&] { return opened().size() == 2; }, 20));
  EXPECT_EQ(opened()[1], "http://127.0.0.1:1");
}

TEST_F(AgentTrayTest, ReloadFromPrimaryReportsInABox) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  // Boxes are shown where there is a display: Qt's offscreen platform counts as one.
  const std::optional<std::string> qpa = plat::getEnv("QT_QPA_PLATFORM");
  plat::setEnv("QT_QPA_PLATFORM", std::string("offscreen"));
  AXO_SetMessageBoxPresenter(recordBox);
  const std::string columns = "[{'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}, {'name': 'Volumes'}]";
  // The reply has the columns, the dictionary with the hash, a line with 1 and one record, each on
  // its own line after the HTTP header.
  const std::string schedule = "HTTP/1.0 200 OK\r\n\r\n" + columns + "\r\n{'hash_md5': 'h9'}\r\n1\r\n['01:00', [1], '*', '*']\r\n";
  struct Case {
    const char* label;
    std::vector<std::string> replies;  // empty: nobody listens
    const char* title;
    // A pattern, because the response time and the wording of a socket error differ from run to
    // run.
    const char* text;  // a regular expression
  } cases[] = {
      {"changes", {schedule}, "The schedule was downloaded successfully.",
       "The updated schedule has been saved\\.\n\nThe primary server responded in [0-9]+\\.[0-9][0-9] seconds\\."},
      {"same", {schedule}, "The schedule was downloaded successfully.",
       "There were no changes detected\\.\n\nThe primary server responded in [0-9]+\\.[0-9][0-9] seconds\\."},
      {"socket", {}, "The primary server was not able to be contacted.", "  \\( .+ \\) "},
      {"other", {"HTTP/1.0 200 OK\r\n\r\n[1]\r\n5\r\n"}, "An error has prevented the schedule from downloading.",
       "  \\( .+ \\) "},
  };
  // The order of the rows matters. The second sends the same schedule again and gets "no changes"
  // because the first stored its hash.
  for (const Case& c : cases) {
    std::unique_ptr<agenttest::FakePrimary> primary;
    // Port 1 on loopback, where nobody listens, serves for the row that expects a failed
    // connection.
    std::string address = "http://127.0.0.1:1";
    if (!c.replies.empty()) {
      primary = std::make_unique<agenttest::FakePrimary>(c.replies);
      address = "http://" + primary->address();
    }
    AXO_Globals::set("options", trayLiteral("{'primary': '" + address + "', 'quiet': 1, 'proxy': ''}"));
    {
      // The inner block releases the lock before the command runs. recordBox takes the same mutex,
      // so holding it any longer would block the command for good.
      std::lock_guard<std::mutex> hold(g_boxLock);
      g_boxes.clear();
    }
    EXPECT_TRUE(AgentTray::runCommand(kTrayCommandBase + 3));
    std::lock_guard<std::mutex> hold(g_boxLock);
    // The box has been recorded by the time the command returns, so no waiting is needed. One box
    // per reload is expected, after failures as well.
    ASSERT_EQ(g_boxes.size(), 1u) << c.label;
    EXPECT_EQ(g_boxes[0].title, c.title) << c.label << ": " << g_boxes[0].text;
    EXPECT_TRUE(std::regex_match(g_boxes[0].text, std::regex(c.text))) << c.label << ": " << g_boxes[0].text;
  }
  // The two failed downloads came last, so this also shows that a failure leaves the stored hash
  // alone.
  EXPECT_EQ(trayGlobal("schedule_hash_linux"), "'h9'");
  plat::setEnv("QT_QPA_PLATFORM", qpa);
}

// The Schedule page's "Check Schedule" downloads as the tray's reload does: a refused primary is
// the contact message, not a backtrace; a record that is no dictionary is passed over.
TEST_F(AgentTrayTest, TheSchedulePagesCheckDownloadsAndDrawsTheRecords) {
  startup("{'primary': '127.0.0.1:1', 'quiet': 1}");
  const std::string columns = "[{'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}, {'name': 'Volumes'}]";
  const std::string schedule =
      "HTTP/1.0 200 OK\r\n\r\n" + columns + "\r\n{'hash_md5': 'p1'}\r\n1\r\n['02:00', [1], '*', '*']\r\n";
  struct Case {
    const char* label;
    std::vector<std::string> replies;  // empty: nobody listens
    const char* message;               // a regular expression
  } cases[] = {
      {"changes", {schedule},
       "The schedule was downloaded successfully\\.  The updated schedule has been saved\\.  The primary server "
       "responded in [0-9]+\\.[0-9][0-9] seconds\\."},
      {"same", {schedule}, "The schedule was downloaded successfully\\.  There were no changes detected\\..*"},
      {"refused", {}, "Sorry, the primary server was not able to be contacted\\.  \\( .*WSAECONNREFUSED.* \\) "},
  };
  // As with the tray's reload, the second row depends on the hash stored by the first.
  for (const Case& c : cases) {
    std::unique_ptr<agenttest::FakePrimary> primary;
    std::string address = "http://127.0.0.1:1";
    if (!c.replies.empty()) {
      primary = std::make_unique<agenttest::FakePrimary>(c.replies);
      address = "http://" + primary->address();
    }
    AXO_Globals::set("options", trayLiteral("{'primary': '" + address + "', 'quiet': 1, 'proxy': ''}"));
    // refresh() gets a minimal page state. It leaves its message in the session and names the page
    // to show next in 'chainto', and both are printed for the checks.
    AXO_ScriptOutcome out = script(
        "import menu.schedule\nstate = {'session': {'pd': {}}}\nmenu.schedule.refresh(state)\n"
        "print state['session']['pd']['schedule_message']\nprint state['chainto']\n");
    ASSERT_EQ(out.errorClass, "") << c.label << ": " << out.errorText;
    // The first printed line is the message, the second the page name.
    const std::string message = out.output.substr(0, out.output.find("\r\n"));
    EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << c.label << ": " << message;
    EXPECT_NE(out.output.find("\r\nmenu.schedule\r\n"), std::string::npos) << c.label;
  }
  // The refused attempt came last and has not touched the hash.
  EXPECT_EQ(trayGlobal("schedule_hash_linux"), "'p1'");
  // The page draws the downloaded form: records in column order, a broken record left out.
  AXO_Globals::set("drives", trayLiteral("['/srv/b', '/srv/a', '/home']"));
  // Volumes now comes first, so the page has to find its values by column name and not by a fixed
  // position. The first record is the number 5 and cannot be drawn.
  AXO_Globals::set("agent_schedule",
                   trayLiteral("[[{'name': 'Volumes'}, {'name': 'Time'}, {'name': 'Days'}, {'name': 'Servers'}], "
                               "[5, ['/srv/*', '03:15', [0, 3], '*'], ['/home', '04:00', [6], 'nomachine*']], {}]"));
  AXO_ScriptOutcome page = script("import menu.schedule\nmenu.schedule.draw({'options': {'images_url': '/i/'}, 'media': 'print'}, None, None)\n");
  ASSERT_EQ(page.errorClass, "") << page.errorText;
  const std::string& html = page.output;
  // The records keep their place in the list as their number. The broken one leaves a gap, and the
  // headings go on with 2 and 3.
  EXPECT_EQ(html.find("<b>1.</b>"), std::string::npos) << html;
  const size_t second = html.find("<b>2.</b>"), third = html.find("<b>3.</b>");
  ASSERT_NE(second, std::string::npos) << html;
  ASSERT_NE(third, std::string::npos) << html;
  // Cuts the page at the headings, so that a value found in one record cannot satisfy a check on
  // the other.
  const std::string two = html.substr(second, third - second), three = html.substr(third);
  EXPECT_NE(two.find("<td>When</td><td>03:15"), std::string::npos) << two;
  EXPECT_NE(two.find("<td>Targets</td><td>/srv/a <b>|</b> /srv/b</td>"), std::string::npos) << two;
  // /home is a known drive, but the record is meant for machines matching "nomachine*", so no
  // target is left.
  EXPECT_NE(three.find("<td>Targets</td><td></td>"), std::string::npos) << three;
  // Sunday and Wednesday checked in the second record, Saturday alone in the third.
  auto checks = [](const std::string& block) {
    std::string out;
    // The letter before ".gif" tells a checked box (y) from an empty one (n). Collected in page
    // order they give one letter per day, Sunday first.
    for (size_t at = block.find(".gif"); at != std::string::npos; at = block.find(".gif", at + 1))
      out += block[at - 1];
    return out;
  };
  // The y at positions 0 and 3 matches the days [0, 3] of the record. The single y at position 6
  // below matches [6].
  EXPECT_EQ(checks(two), "ynnynnn") << two;
  EXPECT_EQ(checks(three), "nnnnnny") << three;
}

}  // namespace
