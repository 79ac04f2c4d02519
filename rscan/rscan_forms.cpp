// rscan/rscan_forms.cpp — the main window, the three dialogs and the name table.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <QDialog>
#include <QKeyEvent>
#include <QScreen>
#include <unordered_map>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "xpl/platform/plat_lcid.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Four windows are built at fixed pixel positions, and the widgets scripts may reach are entered
// in a table from script name to object, kind and component name. RScan_CreateForms fills this
// set, the lookups read it, and RScan_DestroyForms empties it. Clicks go out through
// RScan_GuardedDispatch and ticks through timerTick, so a script's exception does not reach Qt.
// The main window has to be built first, since the dialogs take it as their parent. The pointers
// do not own by themselves: Qt's parent links and RScan_DestroyForms decide when widgets die.
struct FormSet {
  QWidget* form1 = nullptr;
  QDialog* progress = nullptr;
  QDialog* log = nullptr;
  QDialog* ipaddress = nullptr;
  std::unordered_map<std::string, RScan_Control> controls;
};
FormSet g_forms;

// The product picture: a plain band, drawn here (no picture file to ship).
void formsAdd(const char* name, QObject* object, RScan_Kind kind, const char* component = nullptr) {
  // Entering a name a second time replaces the earlier entry. The component name differs from the
  // script name where one is given: "Timer1_Function" stands for the component "Timer1Method".
  g_forms.controls[name] = RScan_Control{object, kind, component != nullptr ? component : name};
}

template <class W>
W* place(QWidget* parent, const char* objectName, int x, int y, int w, int h) {
  // The parent owns the widget and deletes it. The position counts from the parent's top left
  // corner, not the window's.
  W* widget = new W(parent);
  widget->setObjectName(objectName);
  widget->setGeometry(x, y, w, h);
  return widget;
}

QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h, bool wrap = false) {
  QLabel* l = place<QLabel>(parent, name, x, y, w, h);
  l->setText(QString::fromUtf8(text));
  l->setWordWrap(wrap);
  // As the form's labels draw: from the top left of their box.
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

QPushButton* button(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
  QPushButton* b = place<QPushButton>(parent, name, x, y, w, h);
  b->setText(QString::fromUtf8(text));
  return b;
}

// A one-column tree used as a flat list. Sorting stays on, so a row added later moves to its
// alphabetical place and its index says nothing about the order of insertion. The two rscan
// properties are only stored on the widget here.
QTreeWidget* listView(QWidget* parent, const char* name, int x, int y, int w, int h) {
  QTreeWidget* v = place<QTreeWidget>(parent, name, x, y, w, h);
  v->setHeaderHidden(true);
  v->setRootIsDecorated(false);
  v->setColumnCount(1);
  v->setSortingEnabled(true);
  v->sortByColumn(0, Qt::AscendingOrder);
  v->setEditTriggers(QAbstractItemView::NoEditTriggers);
  v->setProperty("rscanCheckboxes", true);
  v->setProperty("rscanMultiSelect", false);
  return v;
}

QProgressBar* bar(QWidget* parent, const char* name, int x, int y, int w, int h, bool vertical = false) {
  QProgressBar* p = place<QProgressBar>(parent, name, x, y, w, h);
  // Values are percentages.
  p->setRange(0, 100);
  p->setTextVisible(false);
  if (vertical) p->setOrientation(Qt::Vertical);
  return p;
}

void applyFont(QWidget* form) {
  RScan_Font choice;
  choice.face = u"MS Sans Serif";
  // The face is set beforehand because this call replaces it only for code pages that bring their
  // own. Code page 932 puts MS UI Gothic in front of the family list; 1252 leaves the face as it
  // was, and the list starts with Liberation Sans.
  SelectFontForCodePage(choice, plat::ansiCodePageOf(plat::systemDefaultLcid()));
  QFont font = form->font();
  // The forms' geometry was laid out for MS Sans Serif at 8 points on a 96 dpi screen: lines 13
  // pixels high, about 5 pixels a character. Debian has no such font; Liberation Sans (Arial's
  // metrics) at a 10 pixel em has the same line height and width, whatever the screen's dpi.
  // The code page's own face comes first.
  QStringList families;
  if (choice.face != u"MS Sans Serif") families << QString::fromStdU16String(choice.face);
  families << QStringLiteral("Liberation Sans") << QStringLiteral("Arimo") << QStringLiteral("DejaVu Sans Condensed");
  font.setFamilies(families);
  font.setPixelSize(10);
  // Child widgets inherit this font, so one call per window is enough.
  form->setFont(font);
  form->setProperty("rscanCharset", choice.charset);
  form->setProperty("rscanFace", QString::fromStdU16String(choice.face));
}

void onClick(QPushButton* b, const char* sender) {
  // The name is copied into a string held by the connection. Some callers pass the c_str() of a
  // loop variable that is long gone when the click comes.
  std::string text(sender);
  QObject::connect(b, &QPushButton::clicked, b, [text] { RScan_GuardedDispatch(text); });
}

// Shared by both timers. Script exceptions are reported and others dropped, so the next tick still
// gets its turn.
void timerTick(const std::string& module) {
  // A failing module would otherwise stack a box per tick behind an open one.
  if (qtui::reportBoxOpen()) return;
  try {
    RunScriptFunction(module);
  } catch (const XPK_Exception& e) {
    XPK_Exception::report(e);
  } catch (...) {
  }
}

// Closing the main window ends the program, whatever dialog is still open; Enter presses the
// button the script made the default.
class MainWindowFilter : public QObject {
 public:
  // Installed on the main window alone, so it sees key presses meant for the window itself or left
  // unhandled by the focused child. A multi-line box that takes Enter as a new line therefore
  // keeps it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched == g_forms.form1) {
      // Quitting is explicit because RScan_CreateForms turns off Qt's own quit on the last closed
      // window. Returning false lets the close go ahead as usual.
      QCoreApplication::quit();
      return false;
    }
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // The first visible and enabled button with the mark wins. click() emits the same signal
        // as the mouse, so the script gets the button's ordinary event; with no match the key goes
        // on to the window.
        for (QPushButton* b : g_forms.form1->findChildren<QPushButton*>())
          if (b->property("rscanDefault").toBool() && b->isVisible() && b->isEnabled()) {
            b->click();
            return true;
          }
      }
    }
    return false;
  }
};

// Builds the main window from top to bottom: a header 64 pixels high, the body with its stacked
// pages from 65 to 305, and the button row from 308 to 360. The window has no parent, so
// RScan_DestroyForms must delete it, and everything made below hangs from it.
void buildForm1() {
  QWidget* f = new QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                       Qt::WindowCloseButtonHint);
  f->setObjectName("Form1");
  f->setAttribute(Qt::WA_QuitOnClose, true);
  // The centring at the end subtracts 248 and 180, half of this size; change them together.
  f->setFixedSize(496, 360);
  f->setWindowTitle(QString::fromUtf8(kRScanTitle));
  applyFont(f);
  // Set before any script runs, because the key filter, the dialogs and RScan_Form all reach the
  // window through it.
  g_forms.form1 = f;
  formsAdd("Form1", f, RScan_Kind::form);

  QFrame* above = place<QFrame>(f, "Panel_Above", 0, 0, 496, 64);
  // A child widget does not paint its palette's window colour unless told to; without this the
  // white set below would not show.
  above->setAutoFillBackground(true);
  QPalette white = above->palette();
  white.setColor(QPalette::Window, Qt::white);
  above->setPalette(white);
  QLabel* topHeader = label(above, "TopHeader", "TopHeader", 16, 8, 329, 13);
  QLabel* topTagline = label(above, "TopTagline", "TopTagline", 40, 28, 345, 25, true);
  QLabel* image = label(above, "Image1", "", 406, 0, 90, 64);
  image->setStyleSheet("background-color: #2a6f97;");
  // Covers the picture's place: both end at x 496, and the box, made later, lies on top once it is
  // shown. Its labels and bars count their positions from the box.
  QGroupBox* box = place<QGroupBox>(above, "TopProgressBox", 391, 0, 105, 62);
  box->setTitle(" Progress ");
  box->hide();
  QLabel* scanL = label(box, "TopScan_L1", "Scan", 12, 20, 34, 13);
  QLabel* uploadL = label(box, "TopUpload_L1", "Upload", 12, 36, 34, 13);
  // Replaces the top left alignment label() has set, so that both captions end next to their bars.
  scanL->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  uploadL->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QProgressBar* scanP = bar(box, "TopScan_P1", 52, 20, 45, 13);
  QProgressBar* uploadP = bar(box, "TopUpload_P1", 52, 36, 45, 13);
  QProgressBar* topBar = bar(above, "TopProgressBar", 40, 44, 325, 12);
  topBar->setValue(100);
  topBar->hide();
  // A hidden field that holds the name of the module Timer1 runs. It is entered in the table as
  // "Timer1_Function", so changing its text changes what the timer does.
  QLineEdit* timerMethod = place<QLineEdit>(above, "Timer1Method", 200, 16, 49, 21);
  timerMethod->setText("Timer1Method");
  timerMethod->hide();

  QFrame* body = place<QFrame>(f, "Panel_Body", 0, 65, 493, 240);
  // Moved over the header (the failure page), the body paints its own background.
  body->setAutoFillBackground(true);
  QStackedWidget* pages = place<QStackedWidget>(body, "PageControl1", 0, 0, 493, 240);
  formsAdd("Panel_Body", body, RScan_Kind::panel);
  formsAdd("PageControl1", pages, RScan_Kind::pages);
  formsAdd("TopHeader", topHeader, RScan_Kind::label);
  formsAdd("TopTagline", topTagline, RScan_Kind::label);
  formsAdd("TopProgressBar", topBar, RScan_Kind::progress);
  formsAdd("TopProgressBox", box, RScan_Kind::group);
  formsAdd("TopScan_L1", scanL, RScan_Kind::label);
  formsAdd("TopScan_P1", scanP, RScan_Kind::progress);
  formsAdd("TopUpload_L1", uploadL, RScan_Kind::label);
  formsAdd("TopUpload_P1", uploadP, RScan_Kind::progress);
  formsAdd("Timer1_Function", timerMethod, RScan_Kind::edit, "Timer1Method");

  // Makes one page and enters it without its first letter: the component "ZStatus" is "Status" to
  // scripts. The stack takes over ownership, and page indexes follow the order of these calls,
  // from 0 for "ZEditBoxes" to 5 for "ZWelcome".
  auto page = [&](const char* component) {
    QWidget* p = new QWidget;
    p->setObjectName(component);
    pages->addWidget(p);
    formsAdd(component + 1, p, RScan_Kind::page, component);
    return p;
  };
  // Takes the script name from the object name in the same way, so "ZEditBoxes_E1" becomes
  // "EditBoxes_E1". A widget passed here needs that leading letter, or its script name loses a
  // real one.
  auto add = [&](QWidget* w, RScan_Kind kind) {
    const std::string component = w->objectName().toStdString();
    formsAdd(component.c_str() + 1, w, kind, component.c_str());
  };

  QWidget* edit = page("ZEditBoxes");
  add(label(edit, "ZEditBoxes_L1", "Name", 8, 4, 100, 13), RScan_Kind::label);
  add(label(edit, "ZEditBoxes_L2", "Shares", 128, 4, 100, 13), RScan_Kind::label);
  add(place<QLineEdit>(edit, "ZEditBoxes_E1", 8, 20, 113, 21), RScan_Kind::edit);
  add(place<QLineEdit>(edit, "ZEditBoxes_E2", 128, 20, 97, 21), RScan_Kind::edit);
  const int checkTops[3] = {48, 100, 152};
  for (int i = 0; i < 3; ++i) {
    const std::string c = "ZEditBoxes_C" + std::to_string(i + 1), m = "ZEditBoxes_M" + std::to_string(i + 1);
    // The box carries no caption; the label beside it does that work, because a check box does not
    // wrap its text. Rows are 52 pixels apart and labels 39 high, which leaves 13 between them.
    add(place<QCheckBox>(edit, c.c_str(), 10, checkTops[i], 17, 17), RScan_Kind::check);
    add(label(edit, m.c_str(), m.c_str(), 32, checkTops[i], 193, 39, true), RScan_Kind::label);
  }
  add(listView(edit, "ZEditBoxes_ListView1", 240, 0, 253, 230), RScan_Kind::listview);
  QPlainTextEdit* e3 = place<QPlainTextEdit>(edit, "ZEditBoxes_E3", 8, 208, 113, 21);
  add(e3, RScan_Kind::memo);
  // This button is not in the name table, so scripts get its click as "ManualAdd" but cannot look
  // it up.
  onClick(button(edit, "Button6", "Manual Add ->", 128, 208, 97, 21), "ManualAdd");

  QWidget* list = page("ZListView");
  add(listView(list, "ZListView_ListView1", 0, 0, 493, 240), RScan_Kind::listview);

  QWidget* remote = page("ZRemoteScan");
  // Radio buttons with the same parent exclude one another, so these two form a group apart from
  // those on the install page.
  add(place<QRadioButton>(remote, "ZRemoteScan_R1", 34, 4, 400, 17), RScan_Kind::radio);
  add(place<QRadioButton>(remote, "ZRemoteScan_R2", 34, 100, 400, 17), RScan_Kind::radio);
  add(label(remote, "ZRemoteScan_M1", "ZRemoteScan_M1", 72, 52, 400, 41, true), RScan_Kind::label);
  add(label(remote, "ZRemoteScan_M2", "ZRemoteScan_M2", 72, 124, 400, 41, true), RScan_Kind::label);
  add(place<QComboBox>(remote, "ZRemoteScan_CB1", 70, 24, 331, 21), RScan_Kind::combo);
  onClick(button(remote, "Button7", "&Details", 408, 24, 63, 21), "DetailsButton");
  label(remote, "Label1", "Tallyfern Server Address", 56, 172, 200, 13);
  add(place<QLineEdit>(remote, "ZRemoteScan_E1", 70, 192, 331, 21), RScan_Kind::edit);

  QWidget* status = page("ZStatus");
  for (int i = 0; i < 6; ++i) {
    const std::string n = "ZStatus_L" + std::to_string(i + 1);
    // Lines stand 16 pixels apart: the first at 8, the sixth at 88 and ending at 101, clear of the
    // memo at 108.
    add(label(status, n.c_str(), n.c_str(), 8, 8 + 16 * i, 473, 13), RScan_Kind::label);
  }
  QPlainTextEdit* statusMemo = place<QPlainTextEdit>(status, "ZStatus_M1", 8, 108, 473, 121);
  // Read-only concerns the user's typing; the program can still set the text.
  statusMemo->setReadOnly(true);
  add(statusMemo, RScan_Kind::memo);

  QWidget* install = page("ZInstallType");
  for (int i = 0; i < 3; ++i) {
    const std::string n = "ZInstallType_R" + std::to_string(i + 1);
    // The tops are 4, 60 and 116, each 20 pixels above its description.
    add(place<QRadioButton>(install, n.c_str(), 34, 4 + 56 * i, 400, 17), RScan_Kind::radio);
  }
  for (int i = 0; i < 4; ++i) {
    const std::string n = "ZInstallType_M" + std::to_string(i + 1);
    // One description more than there are radio buttons: the fourth stands at 192, below the check
    // box at 172, which takes the place a fourth radio button would have.
    add(label(install, n.c_str(), n.c_str(), 72, 24 + 56 * i, 400, 33, true), RScan_Kind::label);
  }
  QCheckBox* c4 = place<QCheckBox>(install, "ZInstallType_C4", 36, 172, 425, 17);
  c4->hide();
  add(c4, RScan_Kind::check);

  QWidget* welcome = page("ZWelcome");
  add(label(welcome, "ZWelcome_L1", "ZWelcome_L1", 8, 8, 473, 13), RScan_Kind::label);
  QPlainTextEdit* welcomeMemo = place<QPlainTextEdit>(welcome, "ZWelcome_M1", 8, 28, 473, 201);
  welcomeMemo->setReadOnly(true);
  add(welcomeMemo, RScan_Kind::memo);
  pages->setCurrentIndex(0);

  QFrame* below = place<QFrame>(f, "Panel_Below", 0, 308, 495, 52);
  QFrame* bevel = place<QFrame>(below, "Bevel1", 0, 0, 495, 2);
  bevel->setFrameShape(QFrame::HLine);
  // Counted from the right: Button1 stands at 397 and Button5 at 10.
  const int lefts[5] = {397, 295, 206, 109, 10};
  for (int i = 0; i < 5; ++i) {
    const std::string n = "Button" + std::to_string(i + 1);
    QPushButton* b = button(below, n.c_str(), n.c_str(), lefts[i], 17, 87, 25);
    b->setAutoDefault(false);
    // Button3 to Button5 start hidden; only the first two show until something reveals the others.
    if (i >= 2) b->hide();
    onClick(b, n.c_str());
    formsAdd(n.c_str(), b, RScan_Kind::button);
  }

  QFileDialog* save = new QFileDialog(f, "Save As...");
  save->setObjectName("SaveDialog1");
  save->setOption(QFileDialog::DontUseNativeDialog);
  save->setAcceptMode(QFileDialog::AcceptSave);
  formsAdd("SaveDialog1", save, RScan_Kind::savedialog);
  QFileDialog* folder = new QFileDialog(f);
  folder->setObjectName("abfBrowseFolderDlg1");
  folder->setOption(QFileDialog::DontUseNativeDialog);
  // Comes before ShowDirsOnly, which has an effect only in directory mode.
  folder->setFileMode(QFileDialog::Directory);
  folder->setOption(QFileDialog::ShowDirsOnly);
  folder->setDirectory("/");
  formsAdd("BrowseFolder1", folder, RScan_Kind::folderbrowser, "abfBrowseFolderDlg1");
  // The two components no script name reaches: the scan-file association (registered by the
  // entry, RScan_RegisterFileAssociation) and Qt's folder chooser, which may create folders.
  QObject* association = new QObject(f);
  association->setObjectName("abfFileAssociation1");
  association->setProperty("extension", QString::fromUtf8(kRScanAssociationExtension));
  association->setProperty("description", QString::fromUtf8(kRScanAssociationDescription));
  association->setProperty("writable", true);
  QFileDialog* selectDir = new QFileDialog(f);
  selectDir->setObjectName("abfSelectDirDlg1");
  selectDir->setOption(QFileDialog::DontUseNativeDialog);
  selectDir->setFileMode(QFileDialog::Directory);
  selectDir->setOption(QFileDialog::ShowDirsOnly);
  selectDir->setOption(QFileDialog::ReadOnly, false);
  // A plain object with no window of its own; it gives a lookup of "AddToFavorites1" something to
  // find.
  QObject* favorites = new QObject(f);
  favorites->setObjectName("abfAddToFavoritesDlg1");
  formsAdd("AddToFavorites1", favorites, RScan_Kind::favorites, "abfAddToFavoritesDlg1");

  QTimer* timer1 = new QTimer(f);
  timer1->setObjectName("Timer1");
  timer1->setInterval(50);
  // The field is read again on each tick, so a new module name takes effect at the next one.
  // Timer1 is not started here, unlike Timer2 below.
  QObject::connect(timer1, &QTimer::timeout, timer1, [timerMethod] { timerTick(timerMethod->text().toStdString()); });
  formsAdd("Timer1", timer1, RScan_Kind::timer);
  QTimer* timer2 = new QTimer(f);
  timer2->setObjectName("Timer2");
  timer2->setInterval(100);
  // Runs a fixed module ten times a second, whatever Timer1 is doing.
  QObject::connect(timer2, &QTimer::timeout, timer2, [] { timerTick("timer_status"); });
  timer2->start();

  // Centred on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    f->move(screen->availableGeometry().center() - QPoint(248, 180));
  // Sent when the main window's controls are in the table but the three dialogs are not yet built,
  // so a lookup of "ProgressForm" or "LogForm" finds nothing at this point. The guarded call lets
  // building go on when the script fails.
  RScan_GuardedDispatch("Initial");
}

// Needs the main window to exist, as it becomes the parent. The title bar gets no close button,
// and the dialog stays hidden until something shows it.
QDialog* dialog(const char* name, const char* caption, int w, int h) {
  QDialog* d = new QDialog(g_forms.form1, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  d->setObjectName(name);
  d->setWindowTitle(caption);
  d->setFixedSize(w, h);
  applyFont(d);
  return d;
}

void buildProgressForm() {
  QDialog* d = dialog("ProgressForm", "Please Wait...", 336, 94);
  g_forms.progress = d;
  formsAdd("ProgressForm", d, RScan_Kind::form);
  QLabel* l1 = label(d, "L1", "L1", 19, 12, 297, 13);
  QLabel* l2 = label(d, "L2", "L2", 19, 36, 297, 13);
  // Component names such as "L1" and "Button1" occur in more than one window, so the dialogs'
  // script names carry the form's name to keep the table's keys apart.
  formsAdd("ProgressForm_L1", l1, RScan_Kind::label, "L1");
  formsAdd("ProgressForm_L2", l2, RScan_Kind::label, "L2");
  QPushButton* cancel = button(d, "Button1", "&Cancel", 251, 64, 75, 25);
  cancel->setAutoDefault(false);
  formsAdd("ProgressForm_Cancel", cancel, RScan_Kind::button, "Button1");
  QObject::connect(cancel, &QPushButton::clicked, cancel, [l1, l2, cancel] {
    // The user sees the reaction before the script, which may take its time.
    l1->setText("Operation has been cancelled at your request");
    l2->setText("It may take some time to action this request...");
    l1->show();
    l2->show();
    // Stops a second click from sending the event again. Nothing in this handler enables the
    // button afterwards.
    cancel->setEnabled(false);
    // repaint() draws at once; an ordinary update would wait for the event loop, which is held up
    // until the script returns.
    l1->repaint();
    l2->repaint();
    RScan_GuardedDispatch("ProgressForm_Cancel");
  });
  for (int n = 1; n <= 20; ++n) {
    // Builds names with two digits: n = 7 gives "P07" at x 80, and n = 20 gives "P20" at 236,
    // ending at 245, just short of the Cancel button at 251.
    char name[4] = {'P', char('0' + n / 10), char('0' + n % 10), 0};
    formsAdd(name, bar(d, name, 8 + 12 * (n - 1), 64, 9, 25, true), RScan_Kind::progress);
  }
}

void buildLogForm() {
  QDialog* d = dialog("LogForm", "Install Log", 496, 543);
  g_forms.log = d;
  formsAdd("LogForm", d, RScan_Kind::form);
  QPlainTextEdit* memo = place<QPlainTextEdit>(d, "M1", 0, 0, 496, 502);
  formsAdd("LogForm_M1", memo, RScan_Kind::memo, "M1");
  QFrame* panel = place<QFrame>(d, "Panel1", 0, 502, 496, 41);
  QPushButton* close = button(panel, "Button1", "&Close", 8, 12, 75, 25);
  close->setDefault(true);
  // Only hides the window, so the log text is kept for the next showing. No script hears of this
  // click.
  QObject::connect(close, &QPushButton::clicked, d, [d] { d->hide(); });
}

void buildIpAddressForm() {
  QDialog* d = dialog("IPAddressForm", "IP Address Selection", 336, 94);
  g_forms.ipaddress = d;
  formsAdd("IPAddressForm", d, RScan_Kind::form);
  label(d, "Label2",
        "The server is running on a machine with multiple addresses.  Please select the address the agents will use "
        "to communicate with the server.  When you press OK setup will attempt to communicate with the server to "
        "verify the address.",
        8, 4, 317, 53, true);
  formsAdd("IPAddressForm_C1", place<QComboBox>(d, "ComboBox1", 4, 68, 233, 21), RScan_Kind::combo, "ComboBox1");
  QPushButton* ok = button(d, "Button1", "&OK", 251, 68, 75, 21);
  ok->setDefault(true);
  // The click only sends the event; nothing here hides the dialog.
  onClick(ok, "IPAddressForm_OK");
}
}  // namespace

// Changes the font only for a code page in the table and leaves it untouched otherwise, so the
// caller must fill in its defaults first. For 1251 it sets charset 204 and keeps the caller's
// face; for 949 it replaces both.
void SelectFontForCodePage(RScan_Font& font, uint32_t codePage) {
  struct Row {
    uint32_t codePage;
    int charset;
    const char16_t* face;
  };
  // A null face means that the row sets the charset alone.
  static const Row kRows[] = {
      {932, 128, u"MS UI Gothic"}, {936, 134, u"\u5B8B\u4F53"}, {949, 129, u"\uAD74\uB9BC"},
      {950, 136, u"\u65B0\u7D30\u660E\u9AD4"}, {1250, 238, nullptr}, {1251, 204, nullptr}, {1252, 0, nullptr},
      {1253, 161, nullptr}, {1254, 162, nullptr}, {1255, 177, nullptr}, {1256, 178, nullptr}, {1257, 186, nullptr},
  };
  for (const Row& row : kRows) {
    if (row.codePage != codePage) continue;
    font.charset = row.charset;
    // Qt holds UTF-16 names: no round trip through an ANSI code page.
    if (row.face != nullptr) font.face = row.face;
    return;
  }
}

void RScan_CreateForms() {
  qtui::installPresenters();
  QApplication::setApplicationName(QString::fromUtf8(kRScanTitle));
  if (QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->setApplicationDisplayName(QString());
    // Otherwise hiding the last visible window, for instance between two dialogs, could end the
    // program. The loop now ends through an explicit quit, as in the key filter or
    // RScan_RequestExit.
    app->setQuitOnLastWindowClosed(false);
    formsAdd("Application", app, RScan_Kind::application);
  }
  // Must come first: the dialogs built after it use the main window as their parent.
  buildForm1();
  buildProgressForm();
  buildLogForm();
  buildIpAddressForm();
  // Static, so it outlives the window it watches, and a later call installs the same object again.
  static MainWindowFilter filter;
  g_forms.form1->installEventFilter(&filter);
}

void RScan_DestroyForms() {
  // The table goes first, so no lookup can return a widget that is being deleted.
  g_forms.controls.clear();
  // The dialogs are children of the main window. Deleting that first would delete them with it and
  // leave these pointers dangling for a second delete.
  delete g_forms.progress;
  delete g_forms.log;
  delete g_forms.ipaddress;
  delete g_forms.form1;
  // Back to null pointers, so a second call does nothing and RScan_Form returns null.
  g_forms = FormSet{};
}

// Knows the four windows only and returns null for other names, or before the window is built.
// Names are case-sensitive.
QWidget* RScan_Form(const char* name) {
  const std::string n(name);
  if (n == "Form1") return g_forms.form1;
  if (n == "ProgressForm") return g_forms.progress;
  if (n == "LogForm") return g_forms.log;
  if (n == "IPAddressForm") return g_forms.ipaddress;
  return nullptr;
}

// The pointer stays good while other names are added, since the map does not move its elements,
// but not past RScan_DestroyForms.
const RScan_Control* FindControlByName(const std::string& name) {
  auto it = g_forms.controls.find(name);
  return it == g_forms.controls.end() ? nullptr : &it->second;
}

const std::vector<std::string>& RScan_ControlNames() {
  // Built on the first call and kept, so the returned reference stays valid. The list is written
  // by hand and not read from the table: it is there before the forms are, and a control newly
  // entered with formsAdd has to be added here too.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names = {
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
        "InstallType_C4", "ProgressForm", "ProgressForm_L1", "ProgressForm_L2", "ProgressForm_Cancel"};
    // Must give the same two-digit names as buildProgressForm, "P01" to "P20".
    for (int n = 1; n <= 20; ++n) names.push_back(std::string("P") + char('0' + n / 10) + char('0' + n % 10));
    names.insert(names.end(), {"LogForm", "LogForm_M1", "IPAddressForm", "IPAddressForm_C1"});
    return names;
  }();
  return kNames;
}
