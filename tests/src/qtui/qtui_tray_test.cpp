// tests/src/qtui/qtui_tray_test.cpp — the Qt tray backend on Qt's offscreen platform: the icons
// it draws, its loop's start and end from other threads, the menu it builds and the command it
// answers; and the box records written to the file QV_UI_RECORD_FILE names (read back with
// nlohmann::json).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "src/qtui/qtui.h"
#include "agent/duv_tray.h"
#include "src/qtui/qtui_tray.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/platform/plat_env.h"

namespace {

std::atomic<int> g_readyCalls{0};
void countReady() { g_readyCalls.fetch_add(1); }

class QtTray : public ::testing::Test {
 protected:
  void SetUp() override { plat::setEnv("QT_QPA_PLATFORM", std::string("offscreen")); }
};

// 1. Every icon is drawn at the asked size, the ones ever shown differ from each other, and the busy ones
// carry their activity's colour; numbers outside 102..166 give no picture.
TEST_F(QtTray, IconsAreDistinctAndColouredByActivity) {
  static int argc = 1;
  static char name[] = "qtui_tray_test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  for (int id = 102; id <= 166; ++id) {
    QImage image = qtui::trayIconImage(id, 22);
    ASSERT_FALSE(image.isNull()) << id;
    EXPECT_EQ(image.width(), 22);
  }
  // Frames 0..3 of the four activities shown (0, 1, 4, 5) and the class icon are all different.
  const QImage classIcon = qtui::trayIconImage(102, 22);
  std::set<std::string> shown = {std::string(reinterpret_cast<const char*>(classIcon.constBits()), classIcon.sizeInBytes())};
  for (int frame = 0; frame < 4; ++frame)
    for (int activity : {0, 1, 4, 5}) {
      QImage image = qtui::trayIconImage(Tray_IconFor(frame, activity), 22);
      shown.insert(std::string(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
    }
  EXPECT_EQ(shown.size(), 17u);
  struct Case {
    int icon;
    QRgb colour;
  } cases[] = {{103, qRgb(40, 110, 230)}, {106, qRgb(30, 170, 60)}, {107, qRgb(0, 180, 190)}, {163, qRgb(120, 120, 120)}};
  for (const Case& c : cases) {
    // Frame 0's quarter is the upper left one.
    const QImage image = qtui::trayIconImage(c.icon, 22).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(image.pixel(6, 6) & 0xFFFFFF, c.colour & 0xFFFFFF) << c.icon;
  }
  for (int id : {0, 101, 167}) EXPECT_TRUE(qtui::trayIconImage(id, 22).isNull()) << id;
}

// 2. The loop: a quit asked before it makes the next run return at once; a run ends on a quit
// from another thread, takes a tip from there meanwhile, and its menu answers the chosen command.
std::shared_ptr<TrayBackend> g_tray;
std::vector<TrayMenuItem> g_menu;
int g_answer = -1;
std::string g_structure;
std::thread g_other;

std::string describeMenu(const QMenu& menu) {
  std::string out;
  for (QAction* action : menu.actions()) {
    if (!out.empty()) out += "|";
    if (action->isSeparator()) out += "---";
    else if (action->menu() != nullptr) out += ">" + action->text().toStdString() + "{" + describeMenu(*action->menu()) + "}";
    else out += action->text().toStdString() + "=" + std::to_string(action->data().toInt());
  }
  return out;
}

void inLoop() {
  countReady();
  QTimer::singleShot(0, [] {
    QTimer::singleShot(300, [] {
      auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (shown == nullptr) return;
      g_structure = describeMenu(*shown);
      for (QAction* action : shown->actions())
        if (action->text() == "Shutdown Agent") shown->setActiveAction(action);
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(shown, &press);
    });
    g_answer = g_tray->showMenu(g_menu);
    g_other = std::thread([] {
      g_tray->setTip("from another thread");
      g_tray->quit();
    });
  });
}

TEST_F(QtTray, LoopEndsOnQuitAndMenuAnswersTheCommand) {
  {
    std::shared_ptr<TrayBackend> early = qtui::makeTrayBackend();
    EXPECT_TRUE(early->available());
    early->quit();
    g_readyCalls = 0;
    early->run(163, "tip", countReady);
    EXPECT_EQ(g_readyCalls.load(), 0);
  }
  g_tray = qtui::makeTrayBackend();
  g_menu.resize(5);
  g_menu[0].caption = "Name";
  g_menu[1].kind = TrayMenuItem::Kind::separator;
  g_menu[2].caption = "Paths:\t1,234";
  g_menu[3].kind = TrayMenuItem::Kind::submenu;
  g_menu[3].caption = "Scan Drive";
  g_menu[3].children.resize(1);
  g_menu[3].children[0].caption = "/data/";
  g_menu[3].children[0].command = 1126;
  g_menu[4].caption = "Shutdown Agent";
  g_menu[4].command = 1026;
  g_readyCalls = 0;
  const auto started = std::chrono::steady_clock::now();
  g_tray->run(163, "first", inLoop);
  if (g_other.joinable()) g_other.join();
  EXPECT_EQ(g_readyCalls.load(), 1);
  EXPECT_EQ(g_answer, 1026);
  EXPECT_EQ(g_structure, "Name=0|---|Paths:\t1,234=0|>Scan Drive{/data/=1126}|Shutdown Agent=1026");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // After the loop a tip or a quit does nothing.
  g_tray->setTip("late");
  g_tray->quit();
  g_tray.reset();
}

// 3. With QV_UI_RECORD_FILE every box is answered at once and written as one JSON line.
TEST(QtUiRecord, BoxesGoToTheRecordFile) {
  qvtest::TempDir dir;
  const std::string file = dir.file("boxes.jsonl");
  plat::setEnv(qtui::kRecordFileVariable, file);
  qtui::installPresenters();
  AXO_MessageBoxPresenter presenter = AXO_GetMessageBoxPresenter();
  ASSERT_NE(presenter, nullptr);
  EXPECT_EQ(presenter("There were no changes detected.\n\n\"quoted\" \\ \t", "The schedule was downloaded successfully.", false), 1);
  std::string answer;
  EXPECT_TRUE(qtui::provideAnswer("report", "text", "Caption", "OK", answer));
  EXPECT_EQ(answer, "OK");
  std::ifstream in(file);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "messagebox");
  EXPECT_EQ(lines[0]["caption"], "The schedule was downloaded successfully.");
  EXPECT_EQ(lines[0]["text"], "There were no changes detected.\n\n\"quoted\" \\ \t");
  EXPECT_EQ(lines[0]["answer"], "OK");
  EXPECT_EQ(lines[1]["kind"], "report");
  plat::setEnv(qtui::kRecordFileVariable, std::nullopt);
  qtui::setAnswerProvider(false);
}

}  // namespace
