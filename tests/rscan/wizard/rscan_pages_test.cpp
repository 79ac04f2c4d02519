// tests/rscan/wizard/rscan_pages_test.cpp — the wizard's pages driven by clicks on Qt's offscreen
// platform: the first page, Back, the main page and package editing, the new-package pages with
// their searches (network fixture, simulated NetWare client), the failure page and the progress
// window. Saved files are read back with python's xml.etree.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <optional>
#include <QGuiApplication>
#include <QWindow>
#include <QStyleOptionButton>
#include <QStyle>
#include <QScreen>
#include <QPixmap>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "nwsim/nwsim.h"
#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_osversion.h"
#include "xpl/xpk/xpk_threadglobal.h"

#ifndef QV_WIZARD_TEST_DIR
#error "QV_WIZARD_TEST_DIR names the folder of the test's helpers"
#endif

namespace {
QApplication* wzApp() {
  static int argc = 1;
  static char name[] = "rscan_pages_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

void wzPump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <class Pred>
bool wzWaitFor(Pred pred, int seconds = 30) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < seconds * 1000) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return pred();
}

//! Runs a script; answers "" or the exception's type and message.
std::string wzRun(const std::string& text) {
  try {
    AXO_Interpreter interpreter;
    interpreter.runSource(text, "case.axs");
  } catch (const XPK_Exception& e) {
    return std::string(e.getType()) + ": " + e.describe();
  }
  return "";
}

//! A global's text: a string as it is, anything else in its text form; "<none>" when absent.
std::string wzGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  if (v.is(kAxoStringType)) return AXO_Object_AsString(v);
  std::string out;
  AXO_Object_ToString(v, out, false);
  return out;
}

void wzDefine(const char* name, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "rscan_pages_test.axs", 1, lines)));
}

void wzWrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

template <class T>
T* wzWidget(const char* name) {
  const RScan_Control* c = FindControlByName(name);
  return c == nullptr ? nullptr : qobject_cast<T*>(c->object);
}

//! A package of a revision 3 file.
std::string wzPackage(const std::string& name, const std::string& os, const std::vector<std::string>& targets,
                      const std::string& devices, const std::string& selected = "0") {
  std::string s = "  <package name=\"" + name + "\" selected=\"" + selected + "\">\n    <os>" + os + "</os>\n    <ds>" +
                  (os == "Windows" ? "WinNT" : "NDS") + "</ds>\n";
  if (os == "Windows") s += "    <users>1</users>\n    <links>0</links>\n    <streams>0</streams>\n    <msdoc>0</msdoc>\n";
  std::istringstream in(devices);
  for (std::string d; std::getline(in, d, ';');) s += "    <device>" + d + "</device>\n";
  s += "    <target><![CDATA[\n";
  for (const std::string& t : targets) s += t + "\n";
  return s + "    ]]></target>\n  </package>\n";
}

std::string wzConfig(const std::string& packages, const std::string& server = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<scanConfiguration content=\"scanpackages\" revision=\"3\">\n"
         "  <serverAddress>" + server + "</serverAddress>\n" + packages + "</scanConfiguration>";
}

// A Windows 9x workstation for the OS texts ("Windows 98", "Windows 95", ...).
class Wz9xKit : public XPK_OSVersionKit {
 public:
  Wz9xKit(uint32_t minor, uint32_t build) : m_minor(minor), m_build(build) {}
  bool getVersion(XPK_OSVersionInfo& out, bool) override {
    out = XPK_OSVersionInfo();
    out.platform = XPK_OSPlatform::windows9x;
    out.major = 4;
    out.minor = m_minor;
    out.build = m_build;
    return true;
  }

 private:
  uint32_t m_minor, m_build;
};

constexpr char kWzNetwork[] =
    "provider\tMicrosoft Windows Network\n"
    "provider\tNetWare Services\n"
    "workgroup\tMicrosoft Windows Network\tQVGROUP\n"
    "workgroup\tMicrosoft Windows Network\tOTHERS\n"
    "server\tQVGROUP\t\\\\FS1\tfile server\n"
    "server\tQVGROUP\t\\\\FS2\n"
    "server\tOTHERS\t\\\\PC9\n";

std::string wzNwServer(const std::string& name, const std::string& tree, const std::string& dn, const std::string& objects,
                       const std::string& trees, const std::string& extra = "") {
  return "{\"server\": {\"name\": \"" + name + "\", \"tree\": \"" + tree + "____________\", \"dn\": \"" + dn +
         "\"},\n \"objects\": [" + objects + "],\n \"volumes\": [{\"name\": \"SYS\", \"number\": 0}],\n \"trees\": [" + trees +
         "]" + extra + "}\n";
}

std::string wzObject(int id, const std::string& name, const std::string& cls) {
  return "{\"id\": " + std::to_string(id) + ", \"name\": \"" + name + "\", \"classes\": [\"" + cls + "\"]}";
}

class RScanWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_EDITION(remote_scanner);
    wzApp();
    static bool started = [] {
      const std::vector<EPA_LifeCycleRegistrar> modules = RegisterNativeModules();
      EPA_Program_Start(modules.data(), modules.size());
      return true;
    }();
    (void)started;
    AXO_Builtin_SetApplicationCommand(RScan_ApplicationCommand);
    qtui::setAnswerProvider(true);
    qtui::setLoopState(qtui::LoopState::before);
    XPK_Testing_ResetProcessState();
    plat::setEnv("QV_NET_FIXTURE", std::nullopt);
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
    plat::setEnv("NWSIM_FIXTURES", std::nullopt);
    // The cases' target names are no computers: the SMB client looks them up on this machine
    // alone, never at a DNS server or by broadcast, which may answer late or not at all.
    std::ofstream(dir.file("smb.conf")) << "[global]\n  name resolve order = lmhosts\n";
    plat::SmbSettings smb = plat::smbSettings();
    smb.configFile = dir.file("smb.conf");
    plat::setSmbSettings(smb);
    // A fresh store: nothing of an earlier case's run survives.
    ASSERT_EQ(wzRun("for name in global_get():\n    global_delete(name)\n"), "");
    std::error_code ec;
    std::filesystem::remove(dir.file("tfrscan.xml"), ec);
    boxes_.clear();
    m_forms = false;
    m_previous = plat::currentDirectory();
    ASSERT_TRUE(plat::changeDirectory(dir.path()));
    AXO_Builtin_SetBaseFolder(dir.path());
  }
  void TearDown() override {
    // Boxes no check took (an unexpected "Internal Exception" above all) help read a failure.
    for (const std::string& b : boxes()) std::fprintf(stderr, "box left: %s\n", b.c_str());
    if (m_forms) {
      // A search still under way ends before the forms go.
      wzWaitFor([] { return wzGlobal("cancel_pending") == "<none>" && wzGlobal("progress_timer_event") == "<none>"; }, 30);
      RScan_DestroyForms();
    }
    qtui::setLoopState(qtui::LoopState::before);
    qtui::setAnswerProvider(false);
    OSVersion_SetKit(nullptr);
    m_kit.reset();
    plat::setEnv("QV_NET_FIXTURE", std::nullopt);
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
    if (!m_previous.empty()) plat::changeDirectory(m_previous);
    XPK_Testing_ResetProcessState();
  }

  //! The start-up scripts on `config` (none: no file), then the forms and their "Initial".
  void start(const std::string& config) {
    if (!config.empty()) wzWrite(dir.file("tfrscan.xml"), config);
    for (const char* module : {"system.commandline", "system.startup"}) {
      try {
        AXO_Interpreter interpreter;
        interpreter.runModule(module);
      } catch (const XPK_Exception& e) {
        ADD_FAILURE() << module << ": " << e.getType() << ": " << e.describe();
      }
    }
    qtui::setLoopState(qtui::LoopState::running);
    RScan_CreateForms();
    m_forms = true;
    wzPump(30);
  }

  std::string page() {
    QStackedWidget* pages = wzWidget<QStackedWidget>("PageControl1");
    if (pages == nullptr || pages->currentWidget() == nullptr) return "";
    std::string name = pages->currentWidget()->objectName().toStdString();
    return name.size() > 1 && name[0] == 'Z' ? name.substr(1) : name;
  }
  bool waitPage(const std::string& want, int seconds = 30) {
    return wzWaitFor([&] { return page() == want; }, seconds);
  }

  QPushButton* button(const char* name) {
    QWidget* holder = std::string(name) == "ProgressForm_Cancel" ? RScan_Form("ProgressForm") : RScan_Form("Form1");
    // The page buttons' component names.
    if (std::string(name) == "ProgressForm_Cancel") name = "Button1";
    if (std::string(name) == "DetailsButton") name = "Button7";
    if (std::string(name) == "ManualAdd") name = "Button6";
    return holder == nullptr ? nullptr : holder->findChild<QPushButton*>(name);
  }
  //! A real click: the button must be there, shown and enabled.
  void click(const char* name) {
    QPushButton* b = button(name);
    ASSERT_NE(b, nullptr) << name;
    ASSERT_TRUE(b->isVisibleTo(b->window())) << name << " is hidden";
    ASSERT_TRUE(b->isEnabled()) << name << " is disabled";
    QTest::mouseClick(b, Qt::LeftButton);
    wzPump(20);
  }
  void clickRadio(const char* name) {
    QRadioButton* r = wzWidget<QRadioButton>(name);
    ASSERT_NE(r, nullptr);
    r->setChecked(true);
  }
  void type(const char* name, const std::string& text) {
    if (QLineEdit* e = wzWidget<QLineEdit>(name)) {
      e->setText(QString::fromStdString(text));
      return;
    }
    QPlainTextEdit* m = wzWidget<QPlainTextEdit>(name);
    ASSERT_NE(m, nullptr) << name;
    m->setPlainText(QString::fromStdString(text));
  }
  std::string text(const char* name) {
    if (QLineEdit* e = wzWidget<QLineEdit>(name)) return e->text().toStdString();
    if (QPlainTextEdit* m = wzWidget<QPlainTextEdit>(name)) return m->toPlainText().toStdString();
    if (QLabel* l = wzWidget<QLabel>(name)) return l->text().toStdString();
    return "";
  }
  std::vector<std::string> items(const char* list, bool onlyChecked = false) {
    std::vector<std::string> out;
    QTreeWidget* view = wzWidget<QTreeWidget>(list);
    if (view == nullptr) return out;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = view->topLevelItem(i);
      if (onlyChecked && it->checkState(0) != Qt::Checked) continue;
      std::string row = it->text(0).toStdString();
      for (int c = 1; c < it->columnCount(); ++c) row += "|" + it->text(c).toStdString();
      out.push_back(row);
    }
    return out;
  }
  //! The user's tick on a list item.
  void check(const char* list, const std::string& caption, bool on) {
    QTreeWidget* view = wzWidget<QTreeWidget>(list);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < view->topLevelItemCount(); ++i)
      if (view->topLevelItem(i)->text(0).toStdString() == caption) {
        view->topLevelItem(i)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        return;
      }
    ADD_FAILURE() << caption << " is not in " << list;
  }
  std::vector<std::string> comboItems() {
    std::vector<std::string> out;
    QComboBox* c = wzWidget<QComboBox>("RemoteScan_CB1");
    for (int i = 0; c != nullptr && i < c->count(); ++i) out.push_back(c->itemText(i).toStdString());
    return out;
  }
  void choose(int index) {
    QComboBox* c = wzWidget<QComboBox>("RemoteScan_CB1");
    ASSERT_NE(c, nullptr);
    c->setCurrentIndex(index);
  }
  //! The boxes shown since the last call, as "caption: text".
  std::vector<std::string> boxes() {
    std::vector<std::string> out;
    for (const qtui::BoxRecord& r : qtui::takeRecords()) out.push_back(r.caption + ": " + r.text);
    return out;
  }
  //! tfrscan.xml as python's xml.etree reads it.
  std::string saved() {
    return qvtest::runOracle("/usr/bin/python3 " QV_WIZARD_TEST_DIR "/read_config.py " + dir.file("tfrscan.xml"));
  }
  bool visible(const char* name) {
    QWidget* w = wzWidget<QWidget>(name);
    return w != nullptr && w->isVisibleTo(w->window());
  }
  //! Holds the "worker" queue until `release()`, so a search waits behind it.
  void holdWorkerQueue() {
    wzDefine("wizard_test_hold",
             "global_set('hold_running', 1)\n"
             "while global_get('hold', 0):\n"
             "    timeout().sleep(20)\n"
             "global_delete('hold_running')\n");
    ASSERT_EQ(wzRun("global_set('hold', 1)\nimport axo.threadpool\naxo.threadpool.instance.schedule('worker', 'wizard_test_hold', {})\n"), "");
    ASSERT_TRUE(wzWaitFor([] { return wzGlobal("hold_running") == "1"; }));
  }
  void release() { wzRun("global_set('hold', 0)\n"); }
  //! The fixture network, with `extra` records; a file of its own each time (the provider is
  //! read again only when the setting names another file).
  void useNetwork(const std::string& extra = "") {
    static int count = 0;
    const std::string path = dir.file("net" + std::to_string(++count) + ".txt");
    wzWrite(path, std::string(kWzNetwork) + extra);
    plat::setEnv("QV_NET_FIXTURE", path);
  }
  void useNetWare() {
    const std::string folder = dir.file("nw");
    std::filesystem::create_directories(folder);
    // ACME_TREE: servers at the top organisation, in a unit and in a country's organisation.
    wzWrite(folder + "/FS1.json",
            wzNwServer("FS1", "ACME_TREE", "FS1.ACME",
                       wzObject(1, "ACME", "Organization") + "," + wzObject(2, "SALES.ACME", "Organizational Unit") + "," +
                           wzObject(3, "FS1.ACME", "NCP Server") + "," + wzObject(4, "FS2.SALES.ACME", "NCP Server") + "," +
                           wzObject(5, "UK", "Country") + "," + wzObject(6, "BRIT.UK", "Organization") + "," +
                           wzObject(7, "FS3.BRIT.UK", "NCP Server") + "," + wzObject(8, "ANNA.ACME", "User"),
                       "\"ACME_TREE\", \"other_tree\""));
    wzWrite(folder + "/OT1.json", wzNwServer("OT1", "OTHER_TREE", "OT1.OTHER", wzObject(1, "OTHER", "Organization") + "," +
                                                                                  wzObject(2, "OT1.OTHER", "NCP Server"),
                                             "\"OTHER_TREE\"",
                                             // The tree's directory answers its context once with a failure.
                                             ", \"faults\": [{\"call\": \"NWDSGetContext\", \"match\": \"3\", \"result\": -1, \"times\": 1}]"));
    NWSim_SetFixtureFolder(folder.c_str());
    NWSim_SetPrimaryServer("FS1");
    // The simulated client finds a tree by the servers it has reached: OT1 once.
    ASSERT_EQ(wzRun("application('NetWare', 'ServerConnection').open('OT1')\n"), "");
  }

  //! The failure page's body, moved to the top, hides the header band: none of the product
  //! picture's colour and none of the header's white shows where the body lies.
  bool headerCovered() {
    QWidget* form = RScan_Form("Form1");
    QWidget* body = wzWidget<QWidget>("Panel_Body");
    if (form == nullptr || body == nullptr) return false;
    wzPump(50);
    EXPECT_EQ(body->y(), 0);
    const QImage image = form->grab().toImage();
    const QColor back = body->palette().color(QPalette::Window);
    int foreign = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 400; x < 490; ++x) {
        const QColor c = image.pixelColor(x, y);
        // The memo below y 28 has a white base of its own.
        if (c == QColor(0x2a, 0x6f, 0x97) || (y < 28 && c == QColor(Qt::white) && back != QColor(Qt::white))) ++foreign;
      }
    EXPECT_EQ(foreign, 0) << "pixels of the header band show through the body";
    return foreign == 0;
  }

  //! Gathers the boxes shown into boxes_ (for waiting on a box a search job leads to).
  void takeInto() {
    for (const std::string& b : boxes()) boxes_.push_back(b);
  }

  //! The OS texts of a Windows 9x workstation until the case ends.
  void useKit(uint32_t minor, uint32_t build) {
    OSVersion_SetKit(nullptr);
    m_kit = std::make_unique<Wz9xKit>(minor, build);
    OSVersion_SetKit(m_kit.get());
  }

  qvtest::TempDir dir;
  std::unique_ptr<Wz9xKit> m_kit;
  std::vector<std::string> boxes_;
  bool m_forms = false;
  std::string m_previous;
};

// ---- The first page, Back and the state machine ------------------------------------------------

TEST_F(RScanWizard, FirstPageFollowsThePackages) {
  struct Case {
    const char* what;
    std::string config;  // empty: no file
    const char* page;
    const char* queued;
  } cases[] = {
      {"no file", "", "InstallType", "<none>"},
      {"packages, none selected", wzConfig(wzPackage("A", "Windows", {"PC1"}, "C$") + wzPackage("B", "NetWare", {"FS9"}, "SYS")),
       "RemoteScan", "<none>"},
      // A NetWare target the simulated client does not know: its scan fails at once.
      {"a selected package", wzConfig(wzPackage("A", "Windows", {"PC1"}, "C$") + wzPackage("B", "NetWare", {"NOSUCH", "NOSUCH2"}, "SYS", "1")),
       "Status", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (m_forms) {
      TearDown();
      SetUp();
    }
    start(c.config);
    EXPECT_EQ(page(), c.page);
    EXPECT_EQ(wzGlobal("scans_queued"), c.queued);
    EXPECT_FALSE(visible("Button3")) << "no Back on the first page";
    if (std::string(c.queued) != "<none>") {
      EXPECT_TRUE(wzWaitFor([] { return wzGlobal("active_packages").find("'B': 0") != std::string::npos ||
                                        wzGlobal("scans_pending") == "0"; }, 60));
    }
  }
}

TEST_F(RScanWizard, BackReturnsAndSkipsExcludedPages) {
  start(wzConfig(wzPackage("A", "Windows", {"PC1"}, "C$")));
  ASSERT_EQ(page(), "RemoteScan");
  clickRadio("RemoteScan_R2");
  click("Button2");
  ASSERT_EQ(page(), "InstallType");
  EXPECT_TRUE(visible("Button3"));
  EXPECT_EQ(wzGlobal("back_states"), "['select_action', 'agent_platform']");
  click("Button3");
  EXPECT_EQ(page(), "RemoteScan");
  EXPECT_FALSE(visible("Button3")) << "Back hidden again on the first page";
  EXPECT_TRUE(wzWidget<QRadioButton>("RemoteScan_R2")->isChecked()) << "the last choice is kept";
  EXPECT_EQ(wzGlobal("back_states"), "['select_action']");

  // Back over a page listed in back_exclude: from the group page straight to the main page.
  useNetwork();
  ASSERT_EQ(wzRun("global_set('back_exclude', ['agent_platform'])\n"), "");
  clickRadio("RemoteScan_R2");
  click("Button2");
  ASSERT_EQ(page(), "InstallType");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(wzGlobal("back_states"), "['select_action', 'agent_platform', 'agent_group']");
  click("Button3");
  EXPECT_EQ(page(), "RemoteScan");
  EXPECT_EQ(wzGlobal("back_states"), "['select_action']");
}

TEST_F(RScanWizard, AFailingPageShowsInternalExceptionAndLaterEventsWork) {
  start(wzConfig(wzPackage("A", "Windows", {"PC1"}, "C$")));
  click("DetailsButton");
  ASSERT_EQ(page(), "EditBoxes");
  boxes();
  // The configuration file cannot be written: a folder stands in its place.
  std::filesystem::remove(dir.file("tfrscan.xml"));
  std::filesystem::create_directory(dir.file("tfrscan.xml"));
  type("EditBoxes_E1", "Renamed");
  click("Button2");
  std::vector<std::string> shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Internal Exception: IOError", 0), 0u) << shown[0];
  EXPECT_EQ(page(), "EditBoxes") << "the page stays";
  EXPECT_EQ(wzGlobal("current_state"), "edit_package");
  EXPECT_NE(wzGlobal("packages").find("'Renamed'"), std::string::npos) << "the globals keep the change";
  click("Button1");  // Cancel
  EXPECT_EQ(page(), "RemoteScan");
  EXPECT_TRUE(boxes().empty());
}

TEST_F(RScanWizard, UnsupportedWorkstation) {
  struct Case {
    uint32_t minor, build;
    const char* os;
  } cases[] = {{10, 1998, "Windows 98"}, {10, 2222, "Windows 98 Second Edition"}, {0, 950, "Windows 95"},
               {90, 3000, "Windows Millenium Edition"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    if (m_forms) {
      TearDown();
      SetUp();
    }
    useKit(c.minor, c.build);
    ASSERT_EQ(wzRun("global_set('os_text', hostos('version'))\n"), "");
    ASSERT_EQ(wzGlobal("os_text").rfind(std::string(c.os) + ",", 0), 0u) << wzGlobal("os_text");
    start("");
    std::vector<std::string> shown = boxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], "Unsupported Workstation: The scanning program must be run on Windows NT or Windows 95/98 with the "
                        "Novell Client to operate.");
    EXPECT_TRUE(RScan_ExitRequested());
    EXPECT_EQ(wzGlobal("_windows_ok"), "0");
    EXPECT_EQ(wzGlobal("_netware_ok"), "0");
  }
}

TEST_F(RScanWizard, Windows98WithTheNetWareClientOffersNetWareOnly) {
  useKit(10, 1998);
  useNetWare();
  start("");
  ASSERT_EQ(page(), "InstallType");
  EXPECT_FALSE(wzWidget<QRadioButton>("InstallType_R1")->isEnabled());
  EXPECT_TRUE(wzWidget<QRadioButton>("InstallType_R2")->isEnabled());
  // Next with the disabled Windows choice keeps the page and searches nothing.
  click("Button2");
  wzPump(300);
  EXPECT_EQ(page(), "InstallType");
  EXPECT_TRUE(boxes().empty());
  clickRadio("InstallType_R2");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"ACME_TREE", "OTHER_TREE"}));
}

// ---- The main page, the package list and editing -----------------------------------------------


TEST_F(RScanWizard, MainPageListsPackagesAndMultiplePackages) {
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("PC" + std::to_string(i));
  start(wzConfig(wzPackage("One", "Windows", {"PC1"}, "?$") + wzPackage("Many", "Windows", many, "*") +
                 wzPackage("Two", "NetWare", {"FS1", "FS2"}, "SYS;VOL1")));
  ASSERT_EQ(page(), "RemoteScan");
  EXPECT_EQ(comboItems(), (std::vector<std::string>{"One - 1 Target", "Many - 1,200 Targets", "Two - 2 Targets", "[Multiple Packages]"}));
  EXPECT_TRUE(wzWidget<QRadioButton>("RemoteScan_R1")->isChecked());
  EXPECT_EQ(wzWidget<QRadioButton>("RemoteScan_R1")->text().toStdString(), "&Run Scan Package");
  boxes();
  choose(3);
  click("DetailsButton");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Action not supported: Sorry, you cannot view the details of multiple packages."}));
  EXPECT_EQ(page(), "RemoteScan");
  click("Button2");
  ASSERT_EQ(page(), "ListView");
  // The list view sorts by name.
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"Many|1200|All Shares", "One|1|Admin Shares", "Two|2|SYS VOL1"}));
  // Nothing checked: refused.
  click("Button2");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Error: You need to select one or more packages"}));
  EXPECT_EQ(page(), "ListView");
  // An active package is not queued again.
  ASSERT_EQ(wzRun("global_execute('dict_set', 'active_packages', 'One', 1)\n"), "");
  check("ListView_ListView1", "One", true);
  check("ListView_ListView1", "Two", true);
  click("Button2");
  EXPECT_EQ(page(), "Status");
  EXPECT_EQ(wzGlobal("scans_queued"), "2") << "only Two's targets";
  // Queued, so made active; its scans fail at once, so its closing job may have ended it already.
  EXPECT_NE(wzGlobal("active_packages").find("'Two': "), std::string::npos);
  // Its jobs end before the next case wipes the store (a late one would count in that case).
  EXPECT_TRUE(wzWaitFor([] { return wzGlobal("active_packages").find("'Two': 0") != std::string::npos; }, 60));
}

TEST_F(RScanWizard, RunningAPackageFromTheMainPage) {
  struct Case {
    bool active;
    const char* queued;
  } cases[] = {{false, "1"}, {true, "<none>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active ? "active" : "idle");
    if (m_forms) {
      TearDown();
      SetUp();
    }
    // A NetWare target the simulated client does not know: its scan ends at once.
    start(wzConfig(wzPackage("Net", "NetWare", {"NOSUCH"}, "SYS")));
    if (c.active) {
      ASSERT_EQ(wzRun("global_execute('dict_set', 'active_packages', 'Net', 1)\n"), "");
    }
    click("Button2");
    EXPECT_EQ(page(), "Status");
    EXPECT_EQ(wzGlobal("main_action"), "scan");
    EXPECT_EQ(wzGlobal("scans_queued"), c.queued);
    ASSERT_TRUE(wzWaitFor([] { return wzGlobal("scans_pending") == "0" || wzGlobal("scans_pending") == "<none>"; }, 60));
    // The package's closing job runs after its scan: it ends before the next case wipes the store.
    if (!c.active) {
      ASSERT_TRUE(wzWaitFor([] { return wzGlobal("active_packages").find("'Net': 0") != std::string::npos; }, 60));
    }
  }
}

TEST_F(RScanWizard, AddressIsSavedBeforeTheAboutBox) {
  start(wzConfig(wzPackage("A", "Windows", {"PC1"}, "C$"), "old:80"));
  ASSERT_EQ(page(), "RemoteScan");
  EXPECT_EQ(text("RemoteScan_E1"), "old:80");
  type("RemoteScan_E1", "<10.1.2.3:8080>");
  boxes();
  click("Button5");
  std::vector<std::string> shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("About Tallyfern Remote Scan: Version 3.4.6\n\n", 0), 0u) << shown[0];
  EXPECT_NE(saved().find("server=10.1.2.3:8080\n"), std::string::npos) << saved();
  EXPECT_NE(wzGlobal("settings").find("'serveraddress': '10.1.2.3:8080'"), std::string::npos);
}

TEST_F(RScanWizard, EditingAPackage) {
  start(wzConfig(wzPackage("Office", "Windows", {"PC1", "PC2", "PC3"}, "C$;D$") + wzPackage("Other", "NetWare", {"FS1"}, "SYS")));
  choose(0);
  click("DetailsButton");
  ASSERT_EQ(page(), "EditBoxes");
  EXPECT_EQ(text("EditBoxes_E1"), "Office");
  EXPECT_EQ(text("EditBoxes_E2"), "C$;D$");
  EXPECT_EQ(items("EditBoxes_ListView1", true), (std::vector<std::string>{"PC1", "PC2", "PC3"}));
  EXPECT_TRUE(wzWidget<QCheckBox>("EditBoxes_C1")->isChecked()) << "users 1";
  EXPECT_FALSE(wzWidget<QCheckBox>("EditBoxes_C2")->isChecked());
  EXPECT_TRUE(visible("EditBoxes_M3"));
  // Typed names: each once, upper-cased, checked; the memo keeps its text.
  type("EditBoxes_E3", "pc4; pc5,PC4\n\n pc1 \tpc6");
  click("ManualAdd");
  EXPECT_EQ(items("EditBoxes_ListView1", true), (std::vector<std::string>{"PC1", "PC2", "PC3", "PC4", "PC5", "PC6"}));
  EXPECT_EQ(text("EditBoxes_E3"), "pc4; pc5,PC4\n\n pc1 \tpc6");
  check("EditBoxes_ListView1", "PC2", false);
  type("EditBoxes_E2", "C$, E$ F$");
  wzWidget<QCheckBox>("EditBoxes_C3")->setChecked(true);
  click("Button2");
  EXPECT_EQ(page(), "RemoteScan") << "saved, back through start";
  EXPECT_EQ(saved(), "root=scanConfiguration revision=3\nserver=\n"
                     "package=Office|0|Windows|WinNT|1|0|1|C$;E$;F$|PC1;PC3;PC4;PC5;PC6\n"
                     "package=Other|0|NetWare|NDS||||SYS|FS1\n");
  // A NetWare package shows no Windows options.
  choose(1);
  click("DetailsButton");
  EXPECT_FALSE(visible("EditBoxes_C1"));
  EXPECT_FALSE(visible("EditBoxes_M2"));
}

TEST_F(RScanWizard, SavingRefusalsAndOverwrite) {
  const std::string two = wzConfig(wzPackage("Alpha", "Windows", {"PC1"}, "C$") + wzPackage("Beta", "Windows", {"PC2"}, "D$") +
                                   wzPackage("Gamma", "Windows", {"PC3"}, "E$"));
  start(two);
  choose(2);
  click("DetailsButton");
  type("EditBoxes_E1", " \t ");
  click("Button2");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Empty package name: To save the package you must give it a name.\n\nEnter a name in "
                                               "the \"Package Name\" field and click Save to continue."}));
  EXPECT_EQ(page(), "EditBoxes");
  const std::string question =
      "Overwrite Confirmation: You have entered the same name as an existing package.\n\nDo you want to overwrite the existing "
      "package with this one?";
  struct Case {
    const char* answer;
    const char* page;
    std::string file;
  } cases[] = {
      {"No", "EditBoxes", saved()},
      // Gamma takes Alpha's place under the new name; no two packages share it.
      {"Yes", "RemoteScan", "root=scanConfiguration revision=3\nserver=\npackage=ALPHA|0|Windows|WinNT|1|0|0|E$|PC3\n"
                            "package=Beta|0|Windows|WinNT|1|0|0|D$|PC2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    type("EditBoxes_E1", "ALPHA");
    qtui::pushAnswer(c.answer);
    click("Button2");
    EXPECT_EQ(boxes(), (std::vector<std::string>{question}));
    EXPECT_EQ(page(), c.page);
    EXPECT_EQ(saved(), c.file);
  }
  EXPECT_EQ(comboItems(), (std::vector<std::string>{"ALPHA - 1 Target", "Beta - 1 Target", "[Multiple Packages]"}));
  EXPECT_EQ(wzWidget<QComboBox>("RemoteScan_CB1")->currentIndex(), 0) << "the saved package is chosen";
}

TEST_F(RScanWizard, DeletingTheLastPackageLeadsToThePlatformPage) {
  start(wzConfig(wzPackage("Only", "Windows", {"PC1"}, "C$")));
  click("DetailsButton");
  ASSERT_EQ(page(), "EditBoxes");
  boxes();
  qtui::pushAnswer("No");
  click("Button5");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Confirm Package Delete: Are you sure you want to delete this package?"}));
  EXPECT_EQ(page(), "EditBoxes");
  EXPECT_NE(saved().find("package=Only"), std::string::npos);
  qtui::pushAnswer("Yes");
  click("Button5");
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(page(), "InstallType");
  EXPECT_EQ(saved(), "root=scanConfiguration revision=3\nserver=\n");
  EXPECT_EQ(wzGlobal("packages"), "[]");
}

// ---- New packages: Windows networks ------------------------------------------------------------

TEST_F(RScanWizard, ProposedNameFollowsTheChosenNetworks) {
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> computers;
    const char* name;
  } cases[] = {
      {{"QVGROUP"}, {"FS1", "FS2"}, "QVGROUP"},
      {{"QVGROUP", "OTHERS"}, {"FS1", "FS2", "PC9"}, "No Name"},
      {{}, {}, "No Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (m_forms) {
      TearDown();
      SetUp();
    }
    useNetwork();
    start("");
    click("Button2");
    ASSERT_TRUE(waitPage("ListView"));
    for (const std::string& g : c.groups) check("ListView_ListView1", g, true);
    click("Button2");
    ASSERT_TRUE(waitPage("EditBoxes"));
    EXPECT_EQ(items("EditBoxes_ListView1"), c.computers);
    EXPECT_EQ(text("EditBoxes_E1"), c.name);
  }
}

TEST_F(RScanWizard, WindowsPackageFromTheNetwork) {
  useNetwork();
  start("");
  ASSERT_EQ(page(), "InstallType");
  EXPECT_TRUE(wzWidget<QRadioButton>("InstallType_R1")->isChecked());
  EXPECT_EQ(wzWidget<QRadioButton>("InstallType_R1")->text().toStdString(), "Windows Computers");
  EXPECT_FALSE(visible("InstallType_R3"));
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(text("TopHeader"), "Available Networks");
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"OTHERS", "QVGROUP"}));
  EXPECT_TRUE(items("ListView_ListView1", true).empty());
  EXPECT_EQ(wzGlobal("windows_networks_counter"), "2");
  EXPECT_FALSE(wzWidget<QWidget>("ProgressForm")->isVisible());
  check("ListView_ListView1", "QVGROUP", true);
  check("ListView_ListView1", "OTHERS", true);
  click("Button2");
  ASSERT_TRUE(waitPage("EditBoxes"));
  EXPECT_EQ(wzGlobal("windows_servers_counter"), "3");
  EXPECT_EQ(text("EditBoxes_E2"), "?$");
  EXPECT_EQ(text("EditBoxes_L2"), "Shares");
  EXPECT_TRUE(visible("EditBoxes_C2"));
  EXPECT_FALSE(wzWidget<QCheckBox>("EditBoxes_C1")->isChecked());
  EXPECT_EQ(text("EditBoxes_M1"), "Collect file and path ownership details.");
  // The name typed is kept across visits: back to the groups, nothing checked, straight on
  // with the computers of the last search.
  type("EditBoxes_E1", "Kept");
  click("Button3");
  ASSERT_EQ(page(), "ListView");
  click("Button2");
  ASSERT_EQ(page(), "EditBoxes");
  EXPECT_EQ(items("EditBoxes_ListView1"), (std::vector<std::string>{"FS1", "FS2", "PC9"}));
  EXPECT_EQ(text("EditBoxes_E1"), "Kept");
  // Save refusals, then the package.
  click("Button2");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Error: You need to select one or more servers to scan"}));
  click("Button5");  // Select All
  click("Button4");  // Invert
  EXPECT_TRUE(items("EditBoxes_ListView1", true).empty());
  click("Button5");
  type("EditBoxes_E1", "  ");
  click("Button2");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(page(), "EditBoxes");
  type("EditBoxes_E1", " Lab ");
  wzWidget<QCheckBox>("EditBoxes_C2")->setChecked(true);
  click("Button2");
  EXPECT_EQ(page(), "RemoteScan");
  EXPECT_EQ(wzGlobal("package_name"), "Lab");
  EXPECT_EQ(saved(), "root=scanConfiguration revision=3\nserver=\npackage=Lab|0|Windows|WinNT|0|1|0|?$|FS1;FS2;PC9\n");
  EXPECT_EQ(comboItems(), (std::vector<std::string>{"Lab - 3 Targets", "[Multiple Packages]"}));
}

TEST_F(RScanWizard, NewPackageNamedLikeAnotherReplacesItInPlace) {
  useNetwork();
  start(wzConfig(wzPackage("First", "Windows", {"PC1"}, "C$") + wzPackage("lab", "NetWare", {"FS7"}, "SYS") +
                 wzPackage("Last", "Windows", {"PC3"}, "C$")));
  clickRadio("RemoteScan_R2");
  click("Button2");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  check("ListView_ListView1", "QVGROUP", true);
  click("Button2");
  ASSERT_TRUE(waitPage("EditBoxes"));
  check("EditBoxes_ListView1", "FS2", true);
  type("EditBoxes_E1", "LAB");
  qtui::pushAnswer("Yes");
  click("Button2");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Overwrite Confirmation: You have entered the same name as an existing package.\n\n"
                                               "Do you want to overwrite the existing package with this one?"}));
  EXPECT_EQ(page(), "RemoteScan");
  EXPECT_EQ(saved(), "root=scanConfiguration revision=3\nserver=\npackage=First|0|Windows|WinNT|1|0|0|C$|PC1\n"
                     "package=LAB|0|Windows|WinNT|0|0|0|?$|FS2\npackage=Last|0|Windows|WinNT|1|0|0|C$|PC3\n");
  EXPECT_EQ(wzGlobal("package_index"), "1");
}

TEST_F(RScanWizard, NetworkSearchFailures) {
  // The networks cannot be listed: the failure page, with Back to retry.
  useNetwork("error\tenum\tMicrosoft Windows Network\t1222\n");
  ASSERT_EQ(wzRun("global_set('smb_password', 'hunter2')\nglobal_set('_certificates', 'certs')\n"
                  "global_set('zz_options', {'proxy_credentials': 'user:pw', 'depth': 3})\n"),
            "");
  start("");
  click("Button2");
  ASSERT_TRUE(waitPage("Welcome"));
  const std::string memo = text("Welcome_M1");
  EXPECT_EQ(memo.rfind("A problem has prevented the install from completing successfully.", 0), 0u);
  EXPECT_NE(memo.find("mail the information to support@example.invalid. \n\nRuntimeError\n[Errno 1222] "), std::string::npos) << memo;
  EXPECT_NE(memo.find("This additional information may help technical support resolve the issue:"), std::string::npos);
  EXPECT_NE(memo.find("\nerrno=1222\n"), std::string::npos) << memo;
  EXPECT_EQ(memo.find("hunter2"), std::string::npos) << "secrets are masked";
  EXPECT_EQ(memo.find("user:pw"), std::string::npos);
  EXPECT_NE(memo.find("\nsmb_password: ********\n\n"), std::string::npos);
  EXPECT_EQ(memo.find("_certificates"), std::string::npos);
  // The globals in sorted order.
  const size_t a = memo.find("\n_netware_ok: 0\n\n"), b = memo.find("\nback_states: "), c = memo.find("\nsettings: "),
               d = memo.find("\nzz_options: ");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c < d) << memo;
  EXPECT_EQ(text("Welcome_L1"), "Unexpected Install Problem");
  QWidget* body = wzWidget<QWidget>("Panel_Body");
  EXPECT_EQ(body->y(), 0);
  EXPECT_EQ(body->height(), 305);
  EXPECT_FALSE(button("Button2")->isEnabled());
  click("Button3");
  EXPECT_EQ(page(), "InstallType");
  EXPECT_EQ(body->y(), 65);
  EXPECT_EQ(body->height(), 240);

  // The computers of one network cannot be listed: its text in a box, the group page stays.
  TearDown();
  SetUp();
  useNetwork("error\tenum\tQVGROUP\t53\n");
  start("");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  check("ListView_ListView1", "QVGROUP", true);
  click("Button2");
  // The state alone reads the same before the search job has run: the box is waited for too.
  ASSERT_TRUE(wzWaitFor([this] {
    takeInto();
    return !boxes_.empty() && wzGlobal("progress_timer_event") == "<none>" && wzGlobal("current_state") == "agent_group" &&
           !wzWidget<QWidget>("ProgressForm")->isVisible();
  }));
  wzPump(200);
  takeInto();
  const std::vector<std::string> shown = boxes_;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Error: ", 0), 0u);
  EXPECT_NE(shown[0].find("53"), std::string::npos) << shown[0];
  EXPECT_EQ(page(), "ListView");

  // No networks at all: a box, the platform page stays.
  TearDown();
  SetUp();
  wzWrite(dir.file("empty.txt"), "provider\tNetWare Services\n");
  plat::setEnv("QV_NET_FIXTURE", dir.file("empty.txt"));
  start("");
  click("Button2");
  ASSERT_TRUE(wzWaitFor([this] {
    takeInto();
    return !boxes_.empty();
  }));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Error: Unable to locate any Windows Networks"}));
  EXPECT_EQ(page(), "InstallType");
}

// ---- New packages: NetWare ---------------------------------------------------------------------

TEST_F(RScanWizard, NetWareTreesServersAndCaches) {
  useNetWare();
  start("");
  clickRadio("InstallType_R2");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"ACME_TREE", "OTHER_TREE"}));
  EXPECT_EQ(wzGlobal("agent_platform"), "netware");
  const int treeScans = NWSim_CallCount("NWDSScanForAvailableTrees");
  // A second visit reuses the trees.
  click("Button3");
  ASSERT_EQ(page(), "InstallType");
  EXPECT_TRUE(wzWidget<QRadioButton>("InstallType_R2")->isChecked());
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(NWSim_CallCount("NWDSScanForAvailableTrees"), treeScans);
  check("ListView_ListView1", "ACME_TREE", true);
  click("Button2");
  ASSERT_TRUE(waitPage("EditBoxes"));
  // The walk: the top's organisation and country, the unit below, the country's organisation.
  std::vector<std::string> servers = items("EditBoxes_ListView1");
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"FS1", "FS2", "FS3"}));
  EXPECT_EQ(text("EditBoxes_E1"), "ACME_TREE");
  EXPECT_EQ(text("EditBoxes_E2"), "*");
  EXPECT_EQ(wzWidget<QLabel>("EditBoxes_L2")->text().toStdString(), "Volumes");
  EXPECT_FALSE(visible("EditBoxes_C1"));
  const int listings = NWSim_CallCount("NWDSListByClassAndName");
  EXPECT_GT(listings, 0);
  // The same tree again: its cached servers, no walk.
  click("Button3");
  ASSERT_EQ(page(), "ListView");
  check("ListView_ListView1", "ACME_TREE", true);
  click("Button2");
  ASSERT_TRUE(waitPage("EditBoxes"));
  EXPECT_EQ(NWSim_CallCount("NWDSListByClassAndName"), listings);
  EXPECT_EQ(items("EditBoxes_ListView1").size(), 3u);
  click("Button5");
  click("Button2");
  EXPECT_EQ(page(), "RemoteScan");
  const std::string file = saved();
  EXPECT_NE(file.find("package=ACME_TREE|0|NetWare|NDS||||*|"), std::string::npos) << file;
}

// As the delivered program runs: no test names the primary connection, the user's setting does.
TEST_F(RScanWizard, NetWarePrimaryServerFromTheUsersSetting) {
  struct Case {
    const char* primary;  // NWSIM_PRIMARY, null: unset
    const char* page;
    const char* shows;
  };
  for (const Case& c : {Case{"FS1", "ListView", ""}, Case{nullptr, "Welcome", "NWCCGetPrimConnRef failed with return code ( 34817 )"}}) {
    SCOPED_TRACE(c.primary != nullptr ? c.primary : "unset");
    useNetWare();
    NWSim_ResetWorkstation();
    plat::setEnv("NWSIM_PRIMARY", c.primary != nullptr ? std::optional<std::string>(c.primary) : std::nullopt);
    start("");
    clickRadio("InstallType_R2");
    click("Button2");
    ASSERT_TRUE(waitPage(c.page));
    if (std::string(c.page) == "ListView") {
      EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"ACME_TREE", "OTHER_TREE"}));
    } else {
      const std::string shown = text("Welcome_M1");
      EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
      // Raised inside a native call of the search job: the job's statement as its backtrace
      // (file, function, line, statement), then the stack words of the raising calls.
      const std::string head = "resolve the issue:\n\ntfscan_main.cxx\n<module>\n";
      const size_t at = shown.find(head);
      ASSERT_NE(at, std::string::npos) << shown;
      std::istringstream lines(shown.substr(at + head.size()));
      std::string line, statement, empty, stack;
      std::getline(lines, line);
      std::getline(lines, statement);
      std::getline(lines, empty);
      std::getline(lines, stack);
      EXPECT_GT(std::atoi(line.c_str()), 0) << line;
      EXPECT_EQ(statement, "connection . open ( )");
      EXPECT_EQ(empty, "");
      EXPECT_TRUE(std::regex_match(stack, std::regex("[0-9A-F]{8,16}( [0-9A-F]{8,16}){2,31}"))) << stack;
      EXPECT_TRUE(headerCovered());
    }
    plat::setEnv("NWSIM_PRIMARY", std::nullopt);
    TearDown();
    SetUp();
  }
}

// The fixtures shipped with the simulated client, the workstation logged in to FS1: the tree
// search finds FS1's tree.
TEST_F(RScanWizard, NetWareTreesFromTheShippedFixtures) {
  NWSim_SetFixtureFolder(QV_WIZARD_TEST_DIR "/../../nwsim/fixtures");
  NWSim_SetPrimaryServer("FS1");
  start("");
  clickRadio("InstallType_R2");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView")) << text("Welcome_M1");
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"ACME_TREE"}));
}

TEST_F(RScanWizard, NetWareSearchFailuresAndEmptyResults) {
  useNetWare();
  NWSim_InjectResult("NWDSScanForAvailableTrees", -634, 1);
  start("");
  clickRadio("InstallType_R2");
  click("Button2");
  ASSERT_TRUE(waitPage("Welcome"));
  EXPECT_NE(text("Welcome_M1").find("\nNDSError\nNWDSScanForAvailableTrees returned -634\n"), std::string::npos) << text("Welcome_M1");
  click("Button3");
  ASSERT_EQ(page(), "InstallType");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  // A tree whose directory cannot be selected: the failure page.
  check("ListView_ListView1", "OTHER_TREE", true);
  click("Button2");
  ASSERT_TRUE(waitPage("Welcome"));
  EXPECT_EQ(wzGlobal("nds_servers"), "[]");
  click("Button3");
  ASSERT_EQ(page(), "ListView");
  // A tree without servers: a box, the page stays.
  NWSim_InjectResult("NWDSListByClassAndName", -601, 1000);
  check("ListView_ListView1", "OTHER_TREE", true);
  click("Button2");
  ASSERT_TRUE(wzWaitFor([this] {
    takeInto();
    return !boxes_.empty();
  }));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Error: Unable to locate any NetWare Servers under your default context"}));
  EXPECT_EQ(page(), "ListView");
}

// ---- Every page as the user sees it ---------------------------------------------------------------

//! The texts of `root` that do not fit their boxes, by Qt's font metrics: a label's text in its
//! contents (wrapped when it wraps), a button's, radio button's or check box's in the style's
//! text area, a group box's title in its width.
std::vector<std::string> wzClipped(QWidget* root) {
  std::vector<std::string> out;
  auto report = [&](QWidget* w, const QString& text, const QRect& need, const QRect& box) {
    out.push_back(w->objectName().toStdString() + " \"" + text.toStdString() + "\" needs " + std::to_string(need.width()) +
                  "x" + std::to_string(need.height()) + " in " + std::to_string(box.width()) + "x" +
                  std::to_string(box.height()));
  };
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  for (QWidget* w : all) {
    if (!w->isVisibleTo(root)) continue;
    const QFontMetrics fm(w->font());
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty()) continue;
      const QRect box = l->contentsRect();
      const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
      const QRect need = fm.boundingRect(QRect(0, 0, box.width(), 10000), flags, l->text());
      if (need.width() > box.width() || need.height() > box.height()) report(w, l->text(), need, box);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      QString text = b->text();
      text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QStringLiteral("\x01"), QStringLiteral("&"));
      if (text.isEmpty()) continue;
      QStyleOptionButton opt;
      opt.initFrom(b);
      opt.text = b->text();
      QStyle::SubElement area = QStyle::SE_PushButtonContents;
      if (qobject_cast<QRadioButton*>(w)) area = QStyle::SE_RadioButtonContents;
      if (qobject_cast<QCheckBox*>(w)) area = QStyle::SE_CheckBoxContents;
      const QRect box = b->style()->subElementRect(area, &opt, b);
      const QRect need(0, 0, fm.horizontalAdvance(text), fm.height());
      if (need.width() > box.width() || need.height() > box.height()) report(w, text, need, box);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      if (g->title().isEmpty()) continue;
      const QRect need(0, 0, fm.horizontalAdvance(g->title()), fm.height());
      if (need.width() > g->width() - 8 || need.height() > g->height()) report(w, g->title(), need, g->rect());
    }
  }
  return out;
}

class RScanScreens : public RScanWizard {
 protected:
  //! Every text of the window fits; the window is photographed into QV_RSCAN_SHOTS when that
  //! names a folder (the X server's picture of it under xcb, its own drawing offscreen).
  void shoot(const char* form, const std::string& name) {
    QWidget* w = RScan_Form(form);
    ASSERT_NE(w, nullptr) << form;
    w->show();
    w->raise();
    wzPump(150);
    for (const std::string& c : wzClipped(w)) ADD_FAILURE() << name << ": " << c;
    const std::optional<std::string> folder = plat::getEnv("QV_RSCAN_SHOTS");
    if (!folder || folder->empty()) return;
    std::filesystem::create_directories(*folder);
    QPixmap picture;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && w->windowHandle() != nullptr)
      picture = w->windowHandle()->screen()->grabWindow(w->winId());
    if (picture.isNull()) picture = w->grab();
    EXPECT_TRUE(picture.save(QString::fromStdString(*folder + "/" + name + ".png"))) << name;
  }
};

TEST_F(RScanScreens, EveryWizardPageFitsItsTexts) {
  useNetwork();
  start("");
  ASSERT_EQ(page(), "InstallType");
  shoot("Form1", "01-platform");
  clickRadio("InstallType_R1");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  shoot("Form1", "02-networks");
  check("ListView_ListView1", "QVGROUP", true);
  click("Button2");
  ASSERT_TRUE(waitPage("EditBoxes"));
  shoot("Form1", "03-package");
  check("EditBoxes_ListView1", "FS1", true);
  type("EditBoxes_E1", "Office");
  click("Button2");
  ASSERT_TRUE(waitPage("RemoteScan"));
  shoot("Form1", "04-main");
  // The address chooser and the log window, as the scripts show them.
  shoot("IPAddressForm", "05-address");
  RScan_Form("IPAddressForm")->hide();
  shoot("LogForm", "06-log");
  RScan_Form("LogForm")->hide();
  click("Button2");
  ASSERT_TRUE(waitPage("Status"));
  ASSERT_TRUE(wzWaitFor([] { return wzGlobal("scans_pending") == "0"; }, 60));
  wzPump(300);
  shoot("Form1", "07-status");
  // The header's progress box, shown while a scan runs: "Scan", "Upload" and its title.
  QWidget* box = wzWidget<QWidget>("TopProgressBox");
  ASSERT_NE(box, nullptr);
  box->show();
  for (const std::string& c : wzClipped(box)) ADD_FAILURE() << "progress box: " << c;
  box->hide();
  ASSERT_TRUE(wzWaitFor([] { return wzGlobal("active_packages").find("'Office': 0") != std::string::npos; }, 60));

  // The NetWare search without a primary connection: the progress window while it waits, then
  // the failure page.
  TearDown();
  SetUp();
  useNetWare();
  NWSim_ResetWorkstation();
  start("");
  clickRadio("InstallType_R2");
  holdWorkerQueue();
  click("Button2");
  ASSERT_TRUE(wzWaitFor([] { return RScan_Form("ProgressForm")->isVisible(); }));
  shoot("ProgressForm", "08-progress");
  release();
  ASSERT_TRUE(waitPage("Welcome"));
  shoot("Form1", "09-failure");
  EXPECT_TRUE(headerCovered());
  // Back, logged in to the shipped fixtures' FS1: the trees found.
  click("Button3");
  ASSERT_EQ(page(), "InstallType");
  NWSim_SetFixtureFolder(QV_WIZARD_TEST_DIR "/../../nwsim/fixtures");
  NWSim_SetPrimaryServer("FS1");
  click("Button2");
  ASSERT_TRUE(waitPage("ListView"));
  shoot("Form1", "10-trees");
}

// ---- The progress window -----------------------------------------------------------------------

TEST_F(RScanWizard, WaveWhileSearchingBlinkAfterCancel) {
  useNetwork();
  start("");
  ASSERT_EQ(page(), "InstallType");
  holdWorkerQueue();
  click("Button2");
  QWidget* progress = wzWidget<QWidget>("ProgressForm");
  ASSERT_TRUE(wzWaitFor([&] { return progress->isVisible(); }));
  EXPECT_EQ(progress->windowTitle().toStdString(), "Searching for Windows Networks...");
  EXPECT_EQ(wzWidget<QLabel>("ProgressForm_L1")->text().toStdString(), "Found: 0");
  auto bars = [] {
    std::vector<int> v;
    for (int i = 1; i <= 20; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "P%02d", i);
      v.push_back(wzWidget<QProgressBar>(name)->value());
    }
    return v;
  };
  // Each sample is the wave at some step: 100 - 5 x |index - (step - 40)|, empty below 0.
  auto waveStep = [](const std::vector<int>& v) {
    for (int step = 0; step <= 80; ++step) {
      bool all = true;
      for (int i = 0; i < 20 && all; ++i) all = v[i] == std::max(0, 100 - 5 * std::abs(i - (step - 40)));
      if (all) return step;
    }
    return -1;
  };
  std::set<int> steps;
  int offWave = 0;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 3000 && steps.size() < 5) {
    wzPump(30);
    const int s = waveStep(bars());
    if (s < 0) ++offWave;
    else steps.insert(s);
  }
  EXPECT_EQ(offWave, 0) << "every sample is a step of the wave";
  EXPECT_GE(steps.size(), 5u) << "the wave moves";
  click("ProgressForm_Cancel");
  EXPECT_EQ(wzGlobal("cancel_pending"), "1");
  std::set<int> seen;
  t.restart();
  while (t.elapsed() < 5000 && seen.size() < 2) {
    wzPump(30);
    const std::vector<int> v = bars();
    if (std::all_of(v.begin(), v.end(), [&](int x) { return x == v[0]; }) && (v[0] == 0 || v[0] == 100)) seen.insert(v[0]);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 100})) << "the bars blink";
  // The search, once it runs, stops at its first entry and reports what it found.
  release();
  ASSERT_TRUE(waitPage("ListView"));
  EXPECT_EQ(items("ListView_ListView1"), (std::vector<std::string>{"QVGROUP"}));
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(wzGlobal("cancel_pending"), "<none>");
}

// ---- Cancelling a search -----------------------------------------------------------------------

TEST_F(RScanWizard, ACancelledSearchReportsWhatItFound) {
  struct Case {
    const char* what;
    bool netware;
    const char* page;                // where the search's end leads
    std::vector<std::string> items;  // the group page's list
    std::vector<std::string> shown;  // boxes
  } cases[] = {
      // The network listing stops at its first entry.
      {"windows", false, "ListView", {"QVGROUP"}, {}},
      // The tree listing stops before its first listed tree: what it found is the tree of the
      // directory's current context (the server logged in to).
      {"netware", true, "ListView", {"ACME_TREE"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (m_forms) {
      TearDown();
      SetUp();
    }
    useNetwork();
    useNetWare();
    start("");
    if (c.netware) clickRadio("InstallType_R2");
    holdWorkerQueue();
    click("Button2");
    QWidget* progress = wzWidget<QWidget>("ProgressForm");
    ASSERT_TRUE(wzWaitFor([&] { return progress->isVisible(); }));
    click("ProgressForm_Cancel");
    EXPECT_EQ(wzGlobal("cancel_pending"), "1");
    release();
    ASSERT_TRUE(wzWaitFor([] { return wzGlobal("cancel_pending") == "<none>" && wzGlobal("progress_timer_event") == "<none>"; }));
    wzPump(100);
    EXPECT_EQ(page(), c.page);
    EXPECT_FALSE(progress->isVisible());
    if (!c.items.empty()) {
      EXPECT_EQ(items("ListView_ListView1"), c.items);
    }
    std::vector<std::string> errors;
    for (const std::string& b : boxes())
      if (b.rfind("Error: ", 0) == 0) errors.push_back(b);
    EXPECT_EQ(errors, c.shown);
  }
}

}  // namespace
