// xpl/ui/ui_tray.h — the tray's interface between the agent and a windowing layer: the agent
// fills it in (the menu tree, the tip, the icon number, the answers to the timer and the clicks),
// the windowing layer (src/qtui) draws it. Header only, beneath both, so that neither reaches
// into the other: the agent hands its entry points over as `TrayEvents`.
#pragma once
#include <string>
#include <vector>

inline constexpr int kTrayClassIcon = 102;  //!< the program's own icon; 103..166 are the animation's
inline constexpr int kTrayTimerMs = 500;
inline constexpr int kTrayActivityRequests = 1;  //!< the web server serves a request
inline constexpr int kTrayActivitySockets = 4;   //!< socket totals moved since the last tick

//! One entry of the pop-up menu.
struct TrayMenuItem {
  enum class Kind { separator, submenu, text };
  Kind kind = Kind::text;
  std::string caption;  //!< "\t" splits a label from its right-aligned value
  int command = 0;      //!< 0: choosing it does nothing
  std::vector<TrayMenuItem> children;
};

//! The entries a backend calls while it runs: the timer every kTrayTimerMs and the two clicks.
//! A null entry does nothing.
struct TrayEvents {
  void (*tick)() = nullptr;
  void (*leftClick)() = nullptr;
  void (*rightClick)() = nullptr;
};

//! What the tray needs of a windowing layer. `run` and `showMenu` are called on the thread that
//! runs the tray; `setTip` and `quit` from any thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  //! Whether there is a display to show the icon on.
  virtual bool available() = 0;
  //! Shows the icon `icon` with `tip`, calls the tick entry every kTrayTimerMs and the click
  //! entries until `quit`; `ready` runs once the icon is up.
  virtual void run(int icon, const std::string& tip, void (*ready)()) = 0;
  //! On the tray's thread, from a tick: the new icon with the current tip.
  virtual void setIcon(int icon, const std::string& tip) = 0;
  //! From any thread: the new tip, applied on the tray's thread.
  virtual void setTip(const std::string& tip) = 0;
  //! Shows the menu at the cursor and answers the chosen command (0: none).
  virtual int showMenu(const std::vector<TrayMenuItem>& menu) = 0;
  //! Ends `run` (from any thread; before `run` it makes the next run return at once).
  virtual void quit() = 0;

  //! The entries `run` calls; set before `run`.
  void setEvents(const TrayEvents& events) { m_events = events; }

 protected:
  void onTick() const {
    if (m_events.tick != nullptr) m_events.tick();
  }
  void onLeftClick() const {
    if (m_events.leftClick != nullptr) m_events.leftClick();
  }
  void onRightClick() const {
    if (m_events.rightClick != nullptr) m_events.rightClick();
  }

 private:
  TrayEvents m_events;
};
