// agent/duv_tray.h — the interactive agent's tray: icon table and animation tick, the pop-up
// menu built from the scripts' item list, the commands a choice runs, the tool tip, and the
// script module "axo.ui" (`AXO_UserInterface`).
//
// Linux mapping: the hidden window with its message loop is a `TrayBackend` (xpl/ui/ui_tray.h;
// the Qt one lives in src/qtui; a build without Qt has none, and the tray then behaves as with
// "quiet"). The backend runs on the process's first thread, calls `AgentTray::tick` every 500 ms
// and the click entry points (handed over as its `TrayEvents`), and shows the menu tree. Icons 102 to 166 keep their identifiers; the backend
// draws them. The shell's "open" verb is the opener command (`xdg-open`, or the program named by
// QV_AGENT_OPENER), started with the target as its one argument, never through a shell; a
// failure to start is ignored.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/ui/ui_tray.h"

inline constexpr char kTrayInitialTip[] = "No tool tip\nenabled...";
inline constexpr char kAgentOpenerVariable[] = "QV_AGENT_OPENER";
inline constexpr size_t kTrayTipKeptChars = 32;   //!< set_tooltip keeps this many characters
inline constexpr size_t kTrayTipShownChars = 63;  //!< the icon shows at most this many
inline constexpr int kTrayCommandBase = 1026;     //!< "custom" item n is command 1026 + n
inline constexpr int kTrayCommandLast = 1281;     //!< choices 0 to 255
inline constexpr int kTrayMenuMaxDepth = 16;      //!< deeper submenus are left out

//! The icon of animation `frame` (0..3) for `activity` (0..15): 163 + frame when idle, else
//! 103 + 15 * frame + activity - 1; out of range: 0.
int Tray_IconFor(int frame, int activity);

//! The frame and settle rule: the icon moves while there is activity and settles on the idle
//! icon one tick after it ends.
struct TrayAnimation {
  int frame = 0;          //!< 0..3
  bool wasBusy = true;    //!< the previous tick showed activity
  int64_t lastReceived = 0, lastSent = 0;  //!< socket byte totals seen at the previous tick

  //! The activity bits for the current facts; remembers the totals when they moved.
  int activity(int64_t requestsInProgress, int64_t received, int64_t sent);
  //! Advances for `activity`; answers the icon to show now, or 0 when the icon stays.
  int tick(int activity);
};

//! Appends the items of the script list `items` to `menu`: "seperator", "submenu" (recursive),
//! "string" (command 0), "custom" (command 1026 + "number"); an item that is no dictionary, of
//! an unknown type or missing a key it needs is left out, a submenu without a list is empty.
void buildPopupMenu(std::vector<TrayMenuItem>& menu, int& position, const AXO_Object& items, int depth = 0);

struct AgentTray {
  //! The backend the program offers (null: none; the tray then runs as with "quiet"); it gets
  //! the tray's tick and click entries.
  static void setBackend(std::shared_ptr<TrayBackend> backend);
  static std::shared_ptr<TrayBackend> backend();

  //! Runs the tray on this thread until it is closed (TrayUiThread). "quiet", a service, no
  //! backend or no display: opens the start gate and waits until the process is stopped.
  static void run();
  //! The 500 ms timer.
  static void tick();
  //! Left button: runs `screen.wintray.leftclick`.
  static void leftClick();
  //! Right button (trayRightClick): runs `screen.wintray.makemenu`, shows its menu and runs
  //! `screen.wintray.custom` with the choice.
  static void rightClick();
  //! Runs `screen.wintray.custom` with `choice` = command - 1026 for commands 1026..1281;
  //! answers whether it ran.
  static bool runCommand(int command);
  //! The shutdown function: ends the tray's loop (closeTrayWindow).
  static void close();

  //! The tip: at most 32 characters kept (whole UTF-8 characters), shared under a lock.
  static void setTip(const std::string& text);
  static std::string tip();
  //! The text the icon shows: the tip cut at 63 characters.
  static std::string shownTip();
  //! The animation state (tests drive it with their own activity).
  static TrayAnimation& animation();
  //! Back to the initial values (tip, frame, busy flag).
  static void reset();
};

//! The URL `browse_local` opens: an address the web server listens on (the bind address when it
//! is a specific one, IPv6 in brackets; "127.0.0.1" for an empty bind or "0.0.0.0", "[::1]" for
//! "::"; for "*" the first entry of `addresses` cut at "/", else 127.0.0.1), ":" + socket unless
//! it is "80", then "/fastlogin".
std::string Tray_LocalUrl(const std::string& bind, const std::string& socket, const std::vector<std::string>& addresses);

//! Opens `target` with the opener command; failures are ignored.
void Tray_Open(const std::string& target);

// ---- axo.ui --------------------------------------------------------------------------------------

inline constexpr char kAxoUserInterfaceType[] = "axo.ui";

class AXO_UserInterface final : public AXO_ModuleType {
 public:
  AXO_UserInterface() : AXO_ModuleType(kAxoUserInterfaceType) {}
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;

  //! Creates the object and registers "axo.ui" at start; drops it at stop.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers "AXO_UserInterface" after "AXO_Module".
  static void registerLifecycle();
};
