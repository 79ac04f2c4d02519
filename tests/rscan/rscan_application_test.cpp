// tests/rscan/rscan_application_test.cpp — the forms, application() and the event routing,
// on Qt's offscreen platform.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// The QApplication is built on the first call and is never deleted. QApplication holds on to argc
// and argv for as long as it lives, so both are static here rather than locals that would vanish
// on return.
QApplication* rsApp() {
  static int argc = 1;
  static char name[] = "rscan_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

void rsDefine(const char* name, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  AXO_Module::registerModule(name, AXO_Object(new AXO_ModuleSource(name, "rscan_test.axs", 1, lines)));
}

std::string rsGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<none>";
  std::string out;
  AXO_Object_ToString(v, out, false);
  return out;
}

// Stores an empty list instead of deleting the name, because the recording modules append to it
// with list_append and a test with no events expects to read "[]".
void rsClear(const char* name) {
  AXO_Object empty;
  AXO_List_New(empty);
  AXO_Globals::set(name, empty);
}

// Each call has its own interpreter, so scripts of one test hand values on through globals only.
// An exception becomes a non-fatal failure that carries the script's text, and the test goes on.
void rsRun(const std::string& text) {
  try {
    AXO_Interpreter interpreter;
    interpreter.runSource(text, "case.axs");
  } catch (const XPK_Exception& e) {
    ADD_FAILURE() << e.getType() << ": " << e.describe() << "\n" << text;
  }
}

//! Runs a script and answers the type of the exception it raised ("" when none).
std::string rsRaises(const std::string& text) {
  try {
    AXO_Interpreter interpreter;
    interpreter.runSource(text, "case.axs");
  } catch (const XPK_Exception& e) {
    return e.getType();
  }
  return "";
}

template <class T>
T* rsWidget(const char* name) {
  // Looks up the script name, not the Qt object name. The answer is null both for an unknown name
  // and for a control of another class, and most callers dereference it at once, so T must match
  // the control.
  const RScan_Control* c = FindControlByName(name);
  return c == nullptr ? nullptr : qobject_cast<T*>(c->object);
}

// Runs the event loop by hand for at least this many milliseconds. The limit of 10 bounds each
// pass, so the elapsed time is looked at often even while events keep coming.
void rsPump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Gives each test freshly created forms whose events run small recording modules: "dispatch"
// appends the sender to the global list senders, and "timer_status" appends to ticks. Tests act on
// widgets or run scripts, then read those globals back.
class RScanForms : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_EDITION(remote_scanner);
    try {
      // The work sits in a function of its own so that a script exception anywhere in it is
      // reported with its type and description.
      setUpForms();
    } catch (const XPK_Exception& e) {
      FAIL() << e.getType() << ": " << e.describe();
    }
  }
  void setUpForms() {
    rsApp();
    // Native modules are started once per process, however many tests run; the static's
    // initializer guards that. State that changes from test to test is reset separately below.
    static bool started = [] {
      const std::vector<EPA_LifeCycleRegistrar> modules = RegisterNativeModules();
      EPA_Program_Start(modules.data(), modules.size());
      return true;
    }();
    (void)started;
    AXO_Builtin_SetApplicationCommand(RScan_ApplicationCommand);
    // With the provider on, boxes are answered from a queue or by their default button and are
    // recorded. Tests that need a real window on screen turn it off themselves.
    qtui::setAnswerProvider(true);
    qtui::setLoopState(qtui::LoopState::before);
    XPK_Testing_ResetProcessState();
    // Must be registered before the forms are created, since creation already sends 'Initial'
    // through it. For that sender it also reads and writes a label of the progress window, which
    // InitialRunsBeforeTheDialogsExist checks afterwards.
    rsDefine("dispatch", "global_execute('list_append', 'senders', event['sender'])\n"
                         "if event['sender'] == 'Initial':\n"
                         "    global_set('initial_sees', application('GetText', 'ProgressForm_L1'))\n"
                         "    application('SetText', 'ProgressForm_L1', 'too early')\n");
    rsDefine("timer_status", "global_execute('list_append', 'ticks', 1)\n");
    rsClear("senders");
    RScan_CreateForms();
    m_ready = true;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early. Without this check, forms that were
    // never created would be destroyed.
    if (!m_ready) return;
    // The forms go first, while the application command and the answer provider are still
    // installed; only then are those taken away and the process state reset.
    RScan_DestroyForms();
    qtui::setAnswerProvider(false);
    AXO_Builtin_SetApplicationCommand(nullptr);
    XPK_Testing_ResetProcessState();
  }
  // Set only once RScan_CreateForms has returned.
  bool m_ready = false;
};

TEST_F(RScanForms, EveryNameOfTheTableFindsItsControl) {
  const std::vector<std::string> expected = {
      "Application", "Form1", "Panel_Body", "PageControl1", "TopHeader", "TopTagline", "TopProgressBar",
      "TopProgressBox", "TopScan_L1", "TopScan_P1", "TopUpload_L1", "TopUpload_P1", "Button1", "Button2",
      "Button3", "Button4", "Button5", "SaveDialog1", "Timer1", "BrowseFolder1", "AddToFavorites1",
      "Timer1_Function", "EditBoxes", "ListView", "RemoteScan", "Status", "InstallType", "EditBoxes_E1",
      "EditBoxes_E2", "EditBoxes_E3", "EditBoxes_L1", "EditBoxes_L2", "EditBoxes_C1", "EditBoxes_C2",
      "EditBoxes_C3", "EditBoxes_M1", "EditBoxes_M2", "EditBoxes_M3", "EditBoxes_ListView1",
      "ListView_ListView1", "RemoteScan_R1", "RemoteScan_R2", "RemoteScan_M1", "RemoteScan_M2",
      "RemoteScan_E1", "RemoteScan_CB1", "Status_L1", "Status_L2", "Status_L3", "Status_L4", "Status_L5",
      "Status_L6", "Status_M1", "Welcome", "Welcome_L1", "Welcome_M1", "InstallType_R1", "InstallType_R2",
      "InstallType_R3", "InstallType_M1", "InstallType_M2", "InstallType_M3", "InstallType_M4",
      "InstallType_C4", "ProgressForm", "ProgressForm_L1", "ProgressForm_L2", "ProgressForm_Cancel", "P01",
      "P02", "P03", "P04", "P05", "P06", "P07", "P08", "P09", "P10", "P11", "P12", "P13", "P14", "P15", "P16",
      "P17", "P18", "P19", "P20", "LogForm", "LogForm_M1", "IPAddressForm", "IPAddressForm_C1"};
  // Pins the table of this test itself: a name dropped here and in the program together would
  // still pass the comparison below.
  ASSERT_EQ(expected.size(), 92u);
  // Comparing vectors checks the order of the names as well as their presence.
  EXPECT_EQ(RScan_ControlNames(), expected);
  for (const std::string& name : expected) EXPECT_NE(FindControlByName(name), nullptr) << name;
  // Near misses that must stay unknown: components that exist but have no script name (Button6 and
  // Button7 are clicked further down through findChild), a different letter case, an object name
  // with its Z, a number past P20 and one without its leading zero.
  for (const char* hidden : {"Button6", "Button7", "Label1", "Image1", "Bevel1", "Panel_Above", "Panel_Below", "Timer2",
                             "button1", "ZStatus_M1", "P21", "P1"})
    EXPECT_EQ(FindControlByName(hidden), nullptr) << hidden;
  // Object names are the component names.
  EXPECT_EQ(FindControlByName("Welcome_M1")->object->objectName().toStdString(), "ZWelcome_M1");
  // A script name need not resemble the object name: IPAddressForm_C1 is ComboBox1 on its form.
  EXPECT_EQ(FindControlByName("IPAddressForm_C1")->object->objectName().toStdString(), "ComboBox1");
  rsRun("global_set('n1', application('Command', 'Timer1_Function', 'GetName'))\n");
  EXPECT_EQ(rsGlobal("n1"), "'Timer1Method'");
}

// The two components of the main form no script name reaches: the ".kvd" association and Qt's
// folder chooser, which lists folders only and lets the user make new ones.
TEST_F(RScanForms, TheAssociationAndTheFolderChooserAreOnTheForm) {
  QWidget* form = RScan_Form("Form1");
  ASSERT_NE(form, nullptr);
  // Found through the form's children, because FindControlByName answers null for these names, as
  // the loop at the end confirms.
  QObject* association = form->findChild<QObject*>("abfFileAssociation1");
  ASSERT_NE(association, nullptr);
  EXPECT_EQ(association->property("extension").toString().toStdString(), ".kvd");
  EXPECT_EQ(association->property("description").toString().toStdString(), "Tallyfern Scan");
  QFileDialog* chooser = form->findChild<QFileDialog*>("abfSelectDirDlg1");
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_FALSE(chooser->testOption(QFileDialog::ReadOnly));
  for (const char* name : {"abfFileAssociation1", "abfSelectDirDlg1", "FileAssociation1", "SelectDirDlg1"})
    EXPECT_EQ(FindControlByName(name), nullptr) << name;
}

// While 'Initial' runs, the progress window's label cannot be reached: GetText answers an empty
// string and SetText is dropped. The label still reading "L1" afterwards shows that 'too early'
// was not kept and applied later.
TEST_F(RScanForms, InitialRunsBeforeTheDialogsExist) {
  EXPECT_EQ(rsGlobal("senders"), "['Initial']");
  EXPECT_EQ(rsGlobal("initial_sees"), "''");
  EXPECT_EQ(rsWidget<QLabel>("ProgressForm_L1")->text().toStdString(), "L1");
}

TEST_F(RScanForms, SetTextByClass) {
  auto* b3 = rsWidget<QPushButton>("Button3");
  rsRun("application('SetText', 'Button3', '')\n");
  // isHidden is asked rather than isVisible because the form itself is not shown, so isVisible
  // would be false for the button in either state.
  EXPECT_TRUE(b3->isHidden());
  // A non-empty text undoes both states at once: the button hidden by the empty text shows again,
  // and the Enabled '0' just before it is overridden.
  rsRun("application('Enabled', 'Button3', '0')\napplication('SetText', 'Button3', '< Bac&k')\n");
  EXPECT_FALSE(b3->isHidden());
  EXPECT_TRUE(b3->isEnabled());
  EXPECT_EQ(b3->text().toStdString(), "< Bac&k");
  rsRun("application('Visible', 'Button3', 0)\n");
  EXPECT_TRUE(b3->isHidden());

  struct Case {
    const char* value;
    int position;
  };
  // Each value is pasted into the script as source, so 57 arrives as a number and '45.7' as a
  // string. Fractions are cut off (45.7 gives 45), results are held between 0 and 100 (-5 gives 0,
  // 9999 gives 100), and text that is no number gives 0.
  for (const Case& c : {Case{"57", 57}, Case{"'45.7'", 45}, Case{"''", 0}, Case{"'-5'", 0}, Case{"'9999'", 100},
                        Case{"'abc'", 0}}) {
    rsRun(std::string("application('SetText', 'TopScan_P1', ") + c.value + ")\n");
    EXPECT_EQ(rsWidget<QProgressBar>("TopScan_P1")->value(), c.position) << c.value;
  }
  rsRun("application('SetText', 'Status_M1', 'one\\ntwo\\n')\nglobal_set('memo', application('GetText', 'Status_M1'))\n");
  // Two newlines make three blocks, the last one empty. Reading the text back turns each newline
  // into a carriage return and newline pair, the trailing one included.
  EXPECT_EQ(rsWidget<QPlainTextEdit>("Status_M1")->document()->blockCount(), 3);
  EXPECT_EQ(rsGlobal("memo"), "'one\\r\\ntwo\\r\\n'");
  // UTF-8 goes straight to the control.
  rsRun("application('SetText', 'Form1', 'Scan \\xc3\\xa9\\xe5\\xae\\x8b')\n");
  // The five bytes after "Scan " must become two characters; read one byte at a time they would
  // give five.
  EXPECT_EQ(RScan_Form("Form1")->windowTitle(), QString::fromUtf8("Scan \xc3\xa9\xe5\xae\x8b"));
  rsRun("application('SetText', 'Status_L1', '')\n");
  EXPECT_TRUE(rsWidget<QLabel>("Status_L1")->isHidden());
}

TEST_F(RScanForms, UnknownMethodsNamesAndCommandsDoNothing) {
  rsRun("global_set('r1', str(application('NoSuchMethod', 'Button1', 'x')))\n"
        "global_set('r2', str(application('SetText', 'NoSuchControl', 'x')))\n"
        "global_set('r3', str(application('Command', 'Button1', 'NoSuchCommand')))\n"
        "global_set('r4', application('GetText', 'NoSuchControl'))\n"
        "global_set('r5', str(application(5, 'Button1')))\n");
  EXPECT_EQ(rsGlobal("r1"), "'None'");
  EXPECT_EQ(rsGlobal("r2"), "'None'");
  EXPECT_EQ(rsGlobal("r3"), "'None'");
  // GetText is the exception among the unknown cases: it answers an empty string, while the others
  // answer None.
  EXPECT_EQ(rsGlobal("r4"), "''");
  EXPECT_EQ(rsGlobal("r5"), "'None'");
  EXPECT_EQ(rsWidget<QPushButton>("Button1")->text().toStdString(), "Button1");
}

TEST_F(RScanForms, BadArgumentsRaise) {
  struct Case {
    const char* script;
    const char* type;
  };
  // A missing argument gives IndexError and a dictionary without 'items' gives KeyError. In the
  // last case the first row is valid and the second is the number 5, so the TypeError arises on a
  // list that is only partly bad.
  for (const Case& c : {Case{"application('SetText', 'Button1')", "IndexError"},
                        Case{"application('MessageBox', 'text', 'caption')", "IndexError"},
                        Case{"application('SetItems', 'ListView_ListView1', {'columns': []})", "KeyError"},
                        Case{"application('Command', 'Button1')", "IndexError"},
                        Case{"application('SetItems', 'ListView_ListView1', {'columns': [], 'items': [('a', ['1']), 5]})",
                             "TypeError"}})
    EXPECT_EQ(rsRaises(std::string(c.script) + "\n"), c.type) << c.script;
  // The malformed rows left the view as it was, and it still works.
  rsRun("application('SetItems', 'ListView_ListView1', {'items': ['x']})\n"
        "global_set('after', application('GetItems', 'ListView_ListView1'))\n"
        "application('Command', 'Timer1', 'Interval', '-50')\n");
  EXPECT_EQ(rsGlobal("after"), "['x']");
  // The negative interval '-50' is stored as 0.
  EXPECT_EQ(rsWidget<QTimer>("Timer1")->interval(), 0);
}

TEST_F(RScanForms, ListViewItemsColumnsAndSelect) {
  auto* view = rsWidget<QTreeWidget>("ListView_ListView1");
  // The first call sets three columns and one row, the second two columns and two rows. A count of
  // 2 and the absence of 'x' prove that SetItems replaces the old content instead of adding to it.
  rsRun("application('SetItems', 'ListView_ListView1', {'columns': [{'caption': 'A'}, {'caption': 'B'}, {'caption': 'C'}], "
        "'items': [('x', ['1', '2'])]})\n"
        "application('SetItems', 'ListView_ListView1', {'columns': [{'caption': 'Name'}, {'caption': 'Size', 'width': 9}], "
        "'items': [('beta', ['2']), ('alpha', ['1'])]})\n"
        "global_set('items', application('GetItems', 'ListView_ListView1'))\n");
  EXPECT_EQ(view->columnCount(), 2);
  EXPECT_EQ(view->headerItem()->text(1).toStdString(), "Size");
  EXPECT_EQ(rsGlobal("items"), "['alpha', 'beta']");  // sorted by text
  // The second column has to move with its row when sorting: '1' was given with alpha, which came
  // second in the input and is now first.
  EXPECT_EQ(view->topLevelItem(0)->text(1).toStdString(), "1");

  // This call has no 'columns', which hides the header. Selecting a, c and the unknown zz gives a
  // and c; inverting leaves b; with MultiSelect off, selecting c drops b.
  rsRun("application('SetItems', 'ListView_ListView1', {'items': ['c', 'a', 'b']})\n"
        "application('Command', 'ListView_ListView1', 'MultiSelect', '1')\n"
        "application('Command', 'ListView_ListView1', 'Select', ['a', 'c', 'zz'])\n"
        "global_set('sel1', application('Command', 'ListView_ListView1', 'Selected'))\n"
        "application('Command', 'ListView_ListView1', 'InvertAll')\n"
        "global_set('sel2', application('Command', 'ListView_ListView1', 'Selected'))\n"
        "application('Command', 'ListView_ListView1', 'MultiSelect', 0)\n"
        "application('Command', 'ListView_ListView1', 'Select', 'c')\n"
        "global_set('sel3', application('Command', 'ListView_ListView1', 'Selected'))\n");
  EXPECT_TRUE(view->isHeaderHidden());
  EXPECT_EQ(rsGlobal("sel1"), "['a', 'c']");
  EXPECT_EQ(rsGlobal("sel2"), "['b']");
  EXPECT_EQ(rsGlobal("sel3"), "['c']");

  rsRun("application('SetItems', 'RemoteScan_CB1', ['one', 'two'])\n"
        "global_set('ix', application('Command', 'RemoteScan_CB1', 'GetItemIndex'))\n"
        "application('Command', 'RemoteScan_CB1', 'SetItemIndex', '1')\n"
        "global_set('cb', application('GetText', 'RemoteScan_CB1'))\n");
  // Filling the combo box already selects its first entry, so the index is 0 before any
  // SetItemIndex.
  EXPECT_EQ(rsGlobal("ix"), "0");
  EXPECT_EQ(rsGlobal("cb"), "'two'");
}

TEST_F(RScanForms, CommandsOfPagesChecksTimersAndPanels) {
  auto* pages = rsWidget<QStackedWidget>("PageControl1");
  rsRun("application('Command', 'PageControl1', 'ActivePage', 'Status')\n");
  EXPECT_EQ(pages->currentWidget()->objectName().toStdString(), "ZStatus");
  // Button1 is a known control but not a page, so the current page stays.
  rsRun("application('Command', 'PageControl1', 'ActivePage', 'Button1')\n");
  EXPECT_EQ(pages->currentWidget()->objectName().toStdString(), "ZStatus");
  rsRun("application('Command', 'EditBoxes_C1', 'Check')\n"
        "global_set('c1', application('Command', 'EditBoxes_C1', 'Checked'))\n"
        "application('Command', 'EditBoxes_C1', 'Clear')\n"
        "global_set('c2', application('Command', 'EditBoxes_C1', 'Checked'))\n"
        "application('Command', 'Timer1', 'Interval', '250')\n"
        "application('Command', 'Panel_Body', 'Height', '100')\n"
        "application('Command', 'LogForm_M1', 'Append', 'line')\n");
  EXPECT_EQ(rsGlobal("c1"), "1");
  EXPECT_EQ(rsGlobal("c2"), "0");
  EXPECT_EQ(rsWidget<QTimer>("Timer1")->interval(), 250);
  EXPECT_EQ(rsWidget<QWidget>("Panel_Body")->height(), 100);
  EXPECT_EQ(rsWidget<QPlainTextEdit>("LogForm_M1")->toPlainText().toStdString(), "line");
}

TEST_F(RScanForms, MessageBoxStylesAndAnswers) {
  struct Case {
    const char* styles;
    const char* queued;  // null: the default button
    const char* result;
  };
  // DEFBUTTON picks by position: with yesno, number 2 is No, and with CANCELTRYCONTINUE, number 3
  // is Continue. Style names match in either letter case, an empty list gives a plain OK box, and
  // a queued answer wins over the default button.
  for (const Case& c : {Case{"['MBOK', 'ICONSTOP']", nullptr, "OK"}, Case{"['yesno', 'DEFBUTTON2']", nullptr, "No"},
                        Case{"['YESNOCANCEL']", "Cancel", "Cancel"}, Case{"[]", nullptr, "OK"},
                        Case{"['CANCELTRYCONTINUE', 'DEFBUTTON3']", nullptr, "Continue"}}) {
    if (c.queued != nullptr) qtui::pushAnswer(c.queued);
    rsRun(std::string("global_set('mb', application('MessageBox', 'text', 'cap', ") + c.styles + "))\n");
    EXPECT_EQ(rsGlobal("mb"), std::string("'") + c.result + "'") << c.styles;
  }
  EXPECT_EQ(qtui::takeRecords().size(), 5u);
  EXPECT_EQ(RScan_StyleValue("ICONWARNING"), 0x30u);
  // The values are the Win32 MB_ flags: 0x10 for the stop icon, 0x4000 for help and 0x40000 for
  // topmost, which combine to 0x44010.
  EXPECT_EQ(RScan_StyleValue("ICONSTOP") | RScan_StyleValue("HELP") | RScan_StyleValue("TOPMOST"), 0x44010u);
  EXPECT_EQ(RScan_StyleValue("MBOK"), 0u);
}

TEST_F(RScanForms, ShownBoxHelpDoesNotCloseIt) {
  qtui::setAnswerProvider(false);
  std::vector<std::string> seen;
  // The script call further down blocks until its box closes, so the clicks are scheduled before
  // it and run inside the box's own event loop.
  QTimer::singleShot(200, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QDialog*>(w);
      if (box == nullptr || !box->isVisible() || box->windowTitle() != "cap") continue;
      seen.push_back("icon:" + std::to_string(box->findChild<QLabel*>("icon") != nullptr));
      box->findChild<QPushButton*>("Help")->click();
      // Looks again 100 ms after Help was clicked, when a box that Help closes would be gone, and
      // then clicks Retry so that the waiting script call returns. The captured list outlives the
      // timer because the test is still inside that call.
      QTimer::singleShot(100, [box, &seen] {
        seen.push_back(box->isVisible() ? "open" : "closed");
        box->findChild<QPushButton*>("Retry")->click();
      });
    }
  });
  rsRun("global_set('mb', application('MessageBox', 'text', 'cap', ['RETRYCANCEL', 'HELP', 'ICONWARNING']))\n");
  EXPECT_EQ(rsGlobal("mb"), "'Retry'");
  EXPECT_EQ(seen, (std::vector<std::string>{"icon:1", "open"}));
}

TEST_F(RScanForms, EachButtonReachesDispatch) {
  // Drops the 'Initial' entry left by the set-up, so the list holds clicks only.
  rsClear("senders");
  for (const char* b : {"Button1", "Button2", "Button3", "Button4", "Button5"}) rsWidget<QPushButton>(b)->click();
  // Button6 and Button7 report as 'ManualAdd' and 'DetailsButton', not by their component names.
  // The address form has a Button1 of its own, so it is looked up on that form and reports as
  // 'IPAddressForm_OK'.
  RScan_Form("Form1")->findChild<QPushButton*>("Button6")->click();
  RScan_Form("Form1")->findChild<QPushButton*>("Button7")->click();
  RScan_Form("IPAddressForm")->findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(rsGlobal("senders"),
            "['Button1', 'Button2', 'Button3', 'Button4', 'Button5', 'ManualAdd', 'DetailsButton', 'IPAddressForm_OK']");
}

TEST_F(RScanForms, EnterPressesTheDefaultButton) {
  rsClear("senders");
  // sendEvent delivers before it returns and does not take ownership, so the event can live on the
  // stack and the senders can be read right after. No default button is set yet, hence the empty
  // list.
  QKeyEvent none(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(RScan_Form("Form1"), &none);
  EXPECT_EQ(rsGlobal("senders"), "[]");
  RScan_Form("Form1")->show();
  rsRun("application('Command', 'Button2', 'SetDefault')\n");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(RScan_Form("Form1"), &enter);
  EXPECT_EQ(rsGlobal("senders"), "['Button2']");
  RScan_Form("Form1")->hide();
}

TEST_F(RScanForms, CancelShowsItsTextsBeforeTheScriptRuns) {
  // Replaces the recording module with one that reads both labels while the click is being
  // handled, so the texts it stores must have been set before the script was started.
  rsDefine("dispatch", "global_set('during', [application('GetText', 'ProgressForm_L1'), "
                       "application('GetText', 'ProgressForm_L2')])\n");
  auto* cancel = rsWidget<QPushButton>("ProgressForm_Cancel");
  cancel->click();
  EXPECT_EQ(rsGlobal("during"),
            "['Operation has been cancelled at your request', 'It may take some time to action this request...']");
  EXPECT_FALSE(cancel->isEnabled());
}

TEST_F(RScanForms, TimersTickAndStopWithTheRunningFlag) {
  rsClear("ticks");
  qtui::setLoopState(qtui::LoopState::running);
  rsPump(2000);
  AXO_Object ticks;
  AXO_Globals::getIfExists("ticks", ticks);
  // A global that was not found leaves the object empty; it counts as 0 ticks, so the check below
  // fails cleanly instead of reading through an empty object.
  const int32_t n = ticks.isEmpty() ? 0 : ticks->__len__();
  EXPECT_GE(n, 8);   // 100 ms: about 20 in two seconds, fewer on a loaded machine
  EXPECT_LE(n, 25);
  // Running the shutdown functions clears the running flag, as the next line checks. The lists are
  // emptied after that, so any later entry would have to come from a timer still at work.
  XPK_RunShutdownFunctions();
  ASSERT_FALSE(XPK_IsRunning());
  rsClear("ticks");
  rsClear("senders");
  rsPump(500);
  EXPECT_EQ(rsGlobal("ticks"), "[]");
  // The click still reaches "dispatch" (whose statements then end at once, as every script's do
  // once the process is stopping).
  const uint64_t before = RScan_EventCount();
  rsWidget<QPushButton>("Button2")->click();
  // The event counter is used instead of the senders list because the script stops before it can
  // append anything.
  EXPECT_EQ(RScan_EventCount(), before + 1);
}

TEST_F(RScanForms, Timer1DesignTextReportsOneBoxAtATime) {
  qtui::setAnswerProvider(false);
  rsDefine("timer_status", "x = 1\n");
  int boxes = 0, most = 0;
  QTimer watcher;
  // Looks at all top-level windows every 10 ms. The "seen" property makes a box count once however
  // often it is met, while most keeps the highest number open at the same moment.
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
        ++open;
        if (!box->property("seen").toBool()) {
          box->setProperty("seen", true);
          ++boxes;
          EXPECT_NE(box->text().toStdString().find("Timer1Method"), std::string::npos) << box->text().toStdString();
          // Each box stays open for 300 ms, so timer ticks arriving meanwhile get the chance to
          // open a second one. Naming the box as context cancels the call if the box is destroyed
          // first.
          QTimer::singleShot(300, box, [box] { box->done(0); });
        }
      }
    most = std::max(most, open);
  });
  watcher.start(10);
  qtui::setLoopState(qtui::LoopState::running);
  rsRun("application('Enabled', 'Timer1', '1')\n");
  rsPump(1500);
  rsRun("application('Enabled', 'Timer1', '0')\n");
  // Longer than the 300 ms a box lives, so the last one is closed before the watcher stops.
  rsPump(500);
  watcher.stop();
  EXPECT_GE(boxes, 2);
  EXPECT_EQ(most, 1);
}

TEST_F(RScanForms, WorkersKeepTheirOrderAndAfterTheLoopReturnAtOnce) {
  qtui::setLoopState(qtui::LoopState::running);
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w, &done] {
      // Each worker makes its own thread record before it runs a script.
      XPK_ThreadGlobal record(false, nullptr);
      std::ostringstream script;
      script << "for i in range(0, 25):\n"
                "    application('Command', 'LogForm_M1', 'Append', '" << w << " ' + str(i))\n";
      rsRun(script.str());
      done.fetch_add(1);
    });
  }
  QElapsedTimer t;
  // The workers' calls are served by this thread's event loop. Joining at once would leave both
  // sides waiting, so events are pumped until all four have counted themselves done, for 60
  // seconds at most.
  t.start();
  while (done.load() < 4 && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  for (auto& th : workers) th.join();
  const QStringList lines = rsWidget<QPlainTextEdit>("LogForm_M1")->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 100);
  // Four workers with 25 lines each make 100. Lines of different workers may mix, but each
  // worker's own numbers must rise by one: "2 7" is accepted only when next[2] is 7.
  int next[4] = {0, 0, 0, 0};
  for (const QString& line : lines) {
    const int w = line.section(' ', 0, 0).toInt(), i = line.section(' ', 1, 1).toInt();
    EXPECT_EQ(i, next[w]++) << line.toStdString();
  }
  // A script error on the worker's call comes back to the worker.
  std::string raised;
  std::thread failing([&] {
    XPK_ThreadGlobal record(false, nullptr);
    raised = rsRaises("application('SetText', 'Button1')\n");
  });
  t.restart();
  while (raised.empty() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  failing.join();
  EXPECT_EQ(raised, "IndexError");

  // From this state on, the call returns without touching the button, which is why its text is
  // still "Button1" at the end.
  qtui::setLoopState(qtui::LoopState::after);
  std::thread late([] {
    XPK_ThreadGlobal record(false, nullptr);
    rsRun("application('SetText', 'Button1', 'late')\n");
  });
  late.join();  // nothing serves the queue here: a blocking call would never return
  EXPECT_EQ(rsWidget<QPushButton>("Button1")->text().toStdString(), "Button1");
}

TEST_F(RScanForms, PicturesOfEachForm) {
  qvtest::TempDir dir;
  struct Case {
    const char* form;
    int width, height;
  };
  for (const Case& c : {Case{"Form1", 496, 360}, Case{"ProgressForm", 336, 94}, Case{"LogForm", 496, 543},
                        Case{"IPAddressForm", 336, 94}}) {
    QWidget* f = RScan_Form(c.form);
    f->show();
    rsPump(50);
    const QImage image = f->grab().toImage();
    EXPECT_EQ(image.width(), c.width) << c.form;
    EXPECT_EQ(image.height(), c.height) << c.form;
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file(std::string(c.form) + ".png")))) << c.form;
    f->hide();
  }
  for (const char* page : {"EditBoxes", "ListView", "RemoteScan", "Status", "InstallType", "Welcome"}) {
    // The form was hidden again by the loop above; grab draws a widget without it being on screen.
    rsRun(std::string("application('Command', 'PageControl1', 'ActivePage', '") + page + "')\n");
    const QImage image = RScan_Form("Form1")->grab().toImage();
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file(std::string("page_") + page + ".png"))));
  }
  // An independent reader: PIL sees the white header band (between the heading and the picture).
  const std::string script = dir.file("check.py");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before python is started.
  std::ofstream(script) << "import sys\nfrom PIL import Image\n"
                           "im = Image.open(sys.argv[1]).convert('RGB')\n"
                           "assert im.size == (496, 360), im.size\n"
                           "assert im.getpixel((380, 60)) == (255, 255, 255), im.getpixel((380, 60))\n"
                           "assert im.getpixel((380, 62)) == (255, 255, 255)\n";
  const std::string command = "/usr/bin/python3 " + script + " " + dir.file("Form1.png");
  // A failed assert makes python exit with a non-zero status, which shows up here.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(RScanFonts, CodePageTable) {
  struct Case {
    uint32_t codePage;
    int charset;
    std::u16string face;
  };
  for (const Case& c : {Case{1252, 0, u"MS Sans Serif"}, Case{936, 134, u"\u5B8B\u4F53"},
                        Case{874, 7, u"MS Sans Serif"}, Case{950, 136, u"\u65B0\u7D30\u660E\u9AD4"},
                        Case{1251, 204, u"MS Sans Serif"}}) {
    RScan_Font font;
    // A starting charset that also serves as a marker: code page 874 expects 7 and the old face
    // back, 1252 and 1251 change the charset only, and 936 and 950 change both.
    font.charset = 7;
    font.face = u"MS Sans Serif";
    SelectFontForCodePage(font, c.codePage);
    EXPECT_EQ(font.charset, c.codePage == 1252 ? 0 : c.charset) << c.codePage;
    EXPECT_TRUE(font.face == c.face) << c.codePage;
  }
}

TEST(RScanEntry, CommandLineIsQuotedAsWindowsReadsIt) {
  char a0[] = "/opt/tf rscan/tfrscan", a1[] = "-x", a2[] = "say \"hi\"", a3[] = "";
  char* argv[] = {a0, a1, a2, a3};
  // The path is quoted for its space and -x stays bare. The inner quotes of the third argument
  // each get a backslash, and the empty one becomes a pair of quotes, without which it would
  // disappear from the line.
  EXPECT_EQ(RScan_CommandLine(4, argv), "\"/opt/tf rscan/tfrscan\" -x \"say \\\"hi\\\"\" \"\"");
}
}  // namespace
