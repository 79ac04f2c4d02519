// src/qtui/qtui_tray.h — the agent's tray on Qt 6 Widgets.
//
// `QSystemTrayIcon` (on X11 the XEmbed tray protocol when no StatusNotifier host is on the
// session bus), a 500 ms `QTimer` that runs the tray's tick entry, `QMenu` for the pop-up menu
// (command as each action's data), the icons 102 to 166 drawn with `QPainter` at start. The
// QApplication lives only inside `run`, on the thread that calls it; the message-box presenters
// are installed while it runs. Without QT_QPA_PLATFORM the platforms "xcb;wayland;offscreen" are
// tried in turn, so a display that cannot be reached gives an icon-less run instead of an abort.
// Once the icon has been placed its geometry is logged: "tfagent: the tray icon is at X,Y WxH".
#pragma once
#include <memory>

#include <QImage>

#include "xpl/ui/ui_tray.h"

namespace qtui {

//! A new Qt tray backend.
std::shared_ptr<TrayBackend> makeTrayBackend();
//! The picture of tray icon `icon` (102..166) at `size` pixels, as the backend draws it; empty
//! for another number. Needs a QGuiApplication.
QImage trayIconImage(int icon, int size);

}  // namespace qtui
