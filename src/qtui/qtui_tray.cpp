// src/qtui/qtui_tray.cpp — the agent's tray on Qt 6 Widgets.
#include "src/qtui/qtui_tray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <map>
#include <mutex>

#include "src/qtui/qtui.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"

namespace qtui {
namespace {
// Shows a tray icon through Qt and lets other threads retitle or end it. The run method builds the
// application, pictures, tray and timers on its own stack, publishes pointers to the first and
// third under m_lock, then blocks in the event loop. The other methods test those pointers under
// the same lock, so calls before or after the loop do no harm. Clicks and timer ticks go to the
// base class's handlers, and showMenu gives back the command number of the chosen entry.
constexpr int kTrayIconPixels = 22;
constexpr int kTrayGeometryPollMs = 200;
// 150 polls 200 ms apart give up after about 30 seconds.
constexpr int kTrayGeometryPolls = 150;
constexpr int kTrayFirstIcon = 102;
constexpr int kTrayLastIcon = 166;
constexpr int kTrayLogInfo = 6;

QColor activityColour(int activity) {
  switch (activity) {
    case kTrayActivityRequests: return QColor(40, 110, 230);                           // web
    case kTrayActivitySockets: return QColor(30, 170, 60);                             // network
    case kTrayActivityRequests | kTrayActivitySockets: return QColor(0, 180, 190);     // both
    default: return QColor(230, 140, 20);
  }
}

// Recurses into submenus. QMenu::addMenu makes the parent own the submenu, so the whole tree goes
// with the menu on showMenu's stack.
void addMenuItems(QMenu& menu, const std::vector<TrayMenuItem>& items) {
  for (const TrayMenuItem& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        menu.addSeparator();
        break;
      case TrayMenuItem::Kind::submenu: {
        QMenu* sub = menu.addMenu(QString::fromStdString(item.caption));
        addMenuItems(*sub, item.children);
        break;
      }
      case TrayMenuItem::Kind::text: {
        // Qt's menus put what follows a tab in the shortcut column: right-aligned, as wanted.
        QAction* action = menu.addAction(QString::fromStdString(item.caption));
        action->setData(item.command);
        break;
      }
    }
  }
}

class QtTrayBackend final : public TrayBackend {
 public:
  bool available() override { return plat::hasDisplay(); }

  void run(int icon, const std::string& tip, void (*ready)()) override {
    // The flag is not cleared in this class, so a quit that came first makes run return without
    // calling ready.
    if (m_quit.load()) return;
    // QApplication keeps argc and argv for its life and takes out the switches it reads, so
    // each run fills them anew.
    static int qtArgc = 1;
    static char qtName[] = "tfagent";
    static char qtPlatformSwitch[] = "-platform";
    static char qtPlatforms[] = "xcb;wayland;offscreen";
    static char* qtArgv[4];
    qtArgv[0] = qtName;
    qtArgv[1] = qtPlatformSwitch;
    qtArgv[2] = qtPlatforms;
    qtArgv[3] = nullptr;
    // A -platform switch would override QT_QPA_PLATFORM, so with the variable set the count of 1
    // hides the switch from Qt.
    qtArgc = plat::getEnv("QT_QPA_PLATFORM") ? 1 : 3;
    QApplication app(qtArgc, qtArgv);
    // Otherwise closing a message box, the last open window, would end the loop and the tray with
    // it.
    app.setQuitOnLastWindowClosed(false);
    for (int id = kTrayFirstIcon; id <= kTrayLastIcon; ++id) {
      QImage image = trayIconImage(id, kTrayIconPixels);
      if (!image.isNull()) m_icons[id] = QIcon(QPixmap::fromImage(image));
    }
    QSystemTrayIcon tray(m_icons[icon]);
    tray.setToolTip(QString::fromStdString(tip));
    QObject::connect(&tray, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) onLeftClick();
      else if (reason == QSystemTrayIcon::Context) onRightClick();
    });
    QTimer timer;
    timer.setInterval(kTrayTimerMs);
    QObject::connect(&timer, &QTimer::timeout, [this] { onTick(); });
    int polls = 0;
    QTimer geometry;
    geometry.setInterval(kTrayGeometryPollMs);
    QObject::connect(&geometry, &QTimer::timeout, [&] {
      const QRect r = tray.geometry();
      // Stops at the first real rectangle or at the poll limit; in the latter case the line logged
      // may show 0x0.
      if ((r.width() > 0 && r.height() > 0) || ++polls >= kTrayGeometryPolls) {
        geometry.stop();
        plat::systemLog(kTrayLogInfo, "tfagent: the tray icon is at " + std::to_string(r.x()) + "," +
                                          std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                                          std::to_string(r.height()));
      }
    });
    installPresenters();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_app = &app;
      m_tray = &tray;
    }
    tray.show();
    timer.start();
    geometry.start();
    // Set before ready, so work that ready starts on other threads can already queue calls for
    // this thread.
    setLoopState(LoopState::running);
    ready();
    // A quit during ready is caught here; a later one finds m_app set and its queued event ends
    // the loop.
    if (!m_quit.load()) app.exec();
    setLoopState(LoopState::after);
    {
      // Cleared while both objects still exist; the lock waits for a setter that is using them.
      std::lock_guard<std::mutex> hold(m_lock);
      m_app = nullptr;
      m_tray = nullptr;
    }
    timer.stop();
    tray.hide();
    // The pixmaps must be gone before the QApplication, which dies when run returns, while this
    // member lives on.
    m_icons.clear();
  }

  void setIcon(int icon, const std::string& tip) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_tray == nullptr) return;
    auto found = m_icons.find(icon);
    if (found != m_icons.end()) m_tray->setIcon(found->second);
    m_tray->setToolTip(QString::fromStdString(tip));
  }

  void setTip(const std::string& tip) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_app == nullptr) return;
    QString text = QString::fromStdString(tip);
    // The lambda runs later, from the event loop, after this lock is released, so its own lock
    // does not deadlock. It tests m_tray again because run may have ended meanwhile.
    QMetaObject::invokeMethod(
        m_app,
        [this, text] {
          std::lock_guard<std::mutex> inner(m_lock);
          if (m_tray != nullptr) m_tray->setToolTip(text);
        },
        Qt::QueuedConnection);
  }

  int showMenu(const std::vector<TrayMenuItem>& items) override {
    QMenu menu;
    addMenuItems(menu, items);
    menu.activateWindow();
    QAction* chosen = menu.exec(QCursor::pos());
    // A dismissed menu gives 0, as does an action without data.
    return chosen != nullptr ? chosen->data().toInt() : 0;
  }

  void quit() override {
    // Stored before m_app is read: if run has not published it yet, run sees the flag before
    // entering its loop.
    m_quit.store(true);
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_app != nullptr) QMetaObject::invokeMethod(m_app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }

 private:
  std::atomic<bool> m_quit{false};
  std::mutex m_lock;  // m_app and m_tray, set while run's loop exists
  QApplication* m_app = nullptr;
  QSystemTrayIcon* m_tray = nullptr;
  std::map<int, QIcon> m_icons;  // the tray's thread only
};
}  // namespace

QImage trayIconImage(int icon, int size) {
  if (icon < kTrayFirstIcon || icon > kTrayLastIcon || size <= 0) return QImage();
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF disk(1, 1, size - 2, size - 2);
  painter.setPen(QPen(QColor(40, 40, 40), 1));
  painter.setBrush(QColor(200, 200, 200));
  painter.drawEllipse(disk);
  if (icon == kTrayClassIcon) {
    painter.setBrush(QColor(40, 110, 230));
    // At size 22 the disk is 20 wide and loses 5.5 on each side, leaving a dot 9 wide.
    painter.drawEllipse(disk.adjusted(size / 4.0, size / 4.0, -size / 4.0, -size / 4.0));
    return image;
  }
  int frame = 0, activity = 0;
  // 163 to 166 are the four idle frames. 103 to 162 hold four frames of 15 activities: 120 gives
  // frame 17 / 15 = 1 and activity 17 % 15 + 1 = 3.
  if (icon >= 163) {
    frame = icon - 163;
  } else {
    frame = (icon - 103) / 15;
    activity = (icon - 103) % 15 + 1;
  }
  // A quarter that turns with the frame; idle quarters are grey, busy ones take the activity's
  // colour, so an animating icon is seen to move and to show what moves it.
  painter.setPen(Qt::NoPen);
  painter.setBrush(activity == 0 ? QColor(120, 120, 120) : activityColour(activity));
  // Qt counts sixteenths of a degree counterclockwise from three o'clock. Frame 0 fills 90 to 180
  // degrees, frame 1 fills 0 to 90, so the quarter turns clockwise.
  painter.drawPie(disk, (90 - frame * 90) * 16, 90 * 16);
  return image;
}

std::shared_ptr<TrayBackend> makeTrayBackend() { return std::make_shared<QtTrayBackend>(); }

}  // namespace qtui
