// agent/duv_tray.cpp — the tray's logic over a TrayBackend, the first thread's hand-over and
// the script module "axo.ui".
#include "agent/duv_tray.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "agent/duv_agent.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/platform/plat_desktop.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_msgqueue.h"
#include "xpl/platform/plat_process.h"
#include "xpl/web/web_server.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

// ---- Icons and animation ----------------------------------------------------------------------

namespace {
// Drives a tray icon and its menu through a TrayBackend and lets scripts reach the tray.
// AgentTray::run lends its loop to the process's first thread when that thread serves in
// Agent_ServeFirstThread, and otherwise runs it on the calling thread. The backend calls back into
// tick and the click entries; a click runs a script module on a new interpreter, and a right click
// turns the script's "menu" list into entries whose chosen command goes to runCommand. Tip,
// backend pointer and window flag share one lock, which must not be held while the backend is
// called.
constexpr int kTrayFrames = 4;
constexpr int kTrayActivities = 16;
constexpr int kTrayFirstIdleIcon = 163;
constexpr int kTrayFirstBusyIcon = 103;
constexpr int kTrayWaitTimerMs = 1000;
}  // namespace

int Tray_IconFor(int frame, int activity) {
  // Icon 0 doubles as the "no icon" answer, so a caller can pass on any frame and activity without
  // checking the ranges first.
  if (frame < 0 || frame >= kTrayFrames || activity < 0 || activity >= kTrayActivities) return 0;
  if (activity == 0) return kTrayFirstIdleIcon + frame;
  // Each frame has 15 busy icons, as activity 0 uses the idle row. Frame 2 with activity 5 gives
  // 103 + 15 * 2 + 4 = 137; the last busy icon is 103 + 45 + 14 = 162, right below the first idle
  // one.
  return kTrayFirstBusyIcon + (kTrayActivities - 1) * frame + activity - 1;
}

int TrayAnimation::activity(int64_t requestsInProgress, int64_t received, int64_t sent) {
  int bits = requestsInProgress > 0 ? kTrayActivityRequests : 0;
  // Compares for a difference, not for growth, so a total that falls also counts as traffic. Both
  // totals are stored together, and a quiet call leaves them as they are.
  if (received != lastReceived || sent != lastSent) {
    lastReceived = received;
    lastSent = sent;
    bits |= kTrayActivitySockets;
  }
  return bits;
}

int TrayAnimation::tick(int activityBits) {
  const bool busy = activityBits != 0;
  // An idle tick after a busy one still goes on, to swap the busy icon for an idle one; from the
  // second idle tick on the answer is 0. As wasBusy starts out true, the first tick of a fresh
  // state answers an icon even without activity: frame 1, icon 164.
  if (!busy && !wasBusy) return 0;
  frame = (frame + 1) % kTrayFrames;
  wasBusy = busy;
  // The mask keeps the low four bits, so the activity stays within the table's 0 to 15.
  return Tray_IconFor(frame, activityBits & (kTrayActivities - 1));
}

// ---- Menu items -------------------------------------------------------------------------------

namespace {
// Answers false for a missing key and leaves `out` alone; a value that is there is converted to
// text, whatever its type.
bool trayItemText(const AXO_Object& item, const char* key, std::string& out) {
  AXO_Object value;
  AXO_Dict_Find(item, AXO_String_New(key), value);
  if (value.isEmpty()) return false;
  AXO_Object_AsString(value, out);
  return true;
}

// Unlike trayItemText this converts nothing: a "number" that is not an integer object counts as
// missing, and the caller drops the item.
bool trayItemNumber(const AXO_Object& item, int64_t& out) {
  AXO_Object value;
  AXO_Dict_Find(item, AXO_String_New("number"), value);
  if (value.isEmpty() || !value.is(kAxoIntType)) return false;
  AXO_Object_AsInt64(value, out);
  return true;
}

// Appends to `out` without clearing it. A value that is neither list nor tuple adds nothing, which
// is how a submenu with an unusable "submenu" value ends up empty.
void trayItemsOf(const AXO_Object& list, std::vector<AXO_Object>& out) {
  if (list.is(kAxoListType)) {
    const int32_t n = AXO_List_Size(list);
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item;
      AXO_List_GetItem(list, i, item);
      out.push_back(item);
    }
  } else if (list.is(kAxoTupleType)) {
    int32_t n = 0;
    AXO_Tuple_Size(list, n);
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item;
      AXO_Tuple_GetItem(list, i, item);
      out.push_back(item);
    }
  }
}
}  // namespace

void buildPopupMenu(std::vector<TrayMenuItem>& menu, int& position, const AXO_Object& items, int depth) {
  std::vector<AXO_Object> list;
  trayItemsOf(items, list);
  for (const AXO_Object& item : list) {
    // Every `continue` in this loop comes before the push at its end, so a rejected item leaves
    // neither a half-filled entry nor a gap in `position`.
    if (!item.is(kAxoDictType)) continue;
    std::string type;
    if (!trayItemText(item, "type", type)) continue;
    TrayMenuItem entry;
    if (type == "seperator") {
      entry.kind = TrayMenuItem::Kind::separator;
    } else if (type == "submenu") {
      if (!trayItemText(item, "caption", entry.caption)) continue;
      entry.kind = TrayMenuItem::Kind::submenu;
      AXO_Object children;
      AXO_Dict_Find(item, AXO_String_New("submenu"), children);
      // The top level is depth 0, so children are built down to depth 15. A submenu found at depth
      // 15 is still listed, but without its children, which also bounds the recursion for a list
      // that contains itself.
      if (!children.isEmpty() && depth + 1 < kTrayMenuMaxDepth) {
        // Each level counts its own positions; the caller's count grows by one for the submenu
        // entry, however many children it has.
        int childPosition = 0;
        buildPopupMenu(entry.children, childPosition, children, depth + 1);
      }
    } else if (type == "string") {
      // No command is set for such an entry; only "custom" items get one from the range runCommand
      // accepts.
      if (!trayItemText(item, "caption", entry.caption)) continue;
    } else if (type == "custom") {
      int64_t number = 0;
      if (!trayItemText(item, "caption", entry.caption) || !trayItemNumber(item, number)) continue;
      // A number past the commands' range would be a choice the custom entry never sees.
      if (number < 0 || number > kTrayCommandLast - kTrayCommandBase) continue;
      // Number 7 becomes command 1033; runCommand subtracts the base again, so the script sees
      // `choice` 7.
      entry.command = kTrayCommandBase + static_cast<int>(number);
    } else {
      continue;
    }
    menu.push_back(std::move(entry));
    ++position;
  }
}

// ---- Tray state -------------------------------------------------------------------------------

namespace {
struct TrayState {
  std::mutex lock;  // backend pointer, tip, window flag
  std::shared_ptr<TrayBackend> backend;
  std::string tip = kTrayInitialTip;
  // True while the backend's loop runs; setTip passes a new text to the backend only then.
  bool windowUp = false;
  // Keeps a repeated run from registering trayCloseShutdown again; reset clears it.
  bool shutdownAdded = false;
  TrayAnimation animation;  // the tray's thread only
};

// The state is built at the first call, so it can be used from any thread and at any point of the
// program's start.
TrayState& trayState() {
  static TrayState state;
  return state;
}

//! The first `limit` characters of UTF-8 `text` (a broken sequence counts its bytes singly).
std::string trayCut(const std::string& text, size_t limit) {
  size_t chars = 0, at = 0;
  while (at < text.size() && chars < limit) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte's top bits tell the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 14, so three. A stray continuation byte matches none of them and counts as one.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text must not be read past it. In the check that
    // follows, a wrong continuation byte also sets the length to 1, which ends that loop.
    if (at + length > text.size()) length = 1;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) length = 1;
    at += length;
    ++chars;
  }
  return text.substr(0, at);
}

void trayReport(const XPK_Exception& e) {
  // The interpreter's report: a box where the program has one, else stderr and syslog.
  XPK_Exception::report(e);
}

//! Runs `entry` on a new interpreter (with "choice" when not negative); a failure is reported.
void trayRunEntry(const char* entry, int choice, std::vector<TrayMenuItem>* menu) {
  // Two nested handlers: the inner one lets a menu script that failed halfway still deliver its
  // items, the outer one reports all other script errors, so that an XPK_Exception does not travel
  // into the backend that called the click entry.
  try {
    AXO_Module::prepare();
    AXO_Interpreter interpreter;
    // Without a choice the global is not set at all, so the left-click and menu scripts run
    // without a `choice`.
    if (choice >= 0) {
      AXO_Object value;
      AXO_Int_Set(value, choice);
      interpreter.setGlobal("choice", value);
    }
    try {
      interpreter.runModule(entry);
    } catch (const XPK_Exception& e) {
      // The items made before the failure are still shown.
      if (menu == nullptr) throw;
      trayReport(e);
    }
    if (menu != nullptr) {
      AXO_Object items;
      interpreter.globals()->__getattr__(items, AXO_String_New("menu"), 0);
      int position = 0;
      // A script that left no "menu" value yields an empty menu, not an error.
      if (!items.isEmpty()) buildPopupMenu(*menu, position, items);
    }
  } catch (const XPK_Exception& e) {
    trayReport(e);
  }
}

// Gives close the signature XPK_AddShutdownFunction asks for; the argument is unused.
void trayCloseShutdown(void*) { AgentTray::close(); }

// Handed to the backend's run as its ready callback, so the threads held at the start gate may go
// on once the backend calls it.
void trayReady() { EPA_LifeCycleControl::releaseThreads(false); }

// ---- The first thread's hand-over --------------------------------------------------------------

struct FirstThread {
  // Guards all the fields below; `changed` signals both directions, new work to the first thread
  // and finished work back to the caller.
  std::mutex lock;
  std::condition_variable changed;
  bool serving = false;
  bool entryDone = false;
  // Borrowed, not owned: it points at the caller's function, which stays alive because the caller
  // blocks until workDone is set.
  const std::function<void()>* work = nullptr;
  bool workDone = false;
};

FirstThread& firstThread() {
  static FirstThread state;
  return state;
}

//! Runs `work` on the first thread when it serves, else here.
void runOnFirstThread(const std::function<void()>& work) {
  FirstThread& f = firstThread();
  {
    std::unique_lock<std::mutex> hold(f.lock);
    // One piece of work at a time: while another is pending, or once the first thread is leaving,
    // the work runs on the calling thread instead of queueing.
    if (f.serving && !f.entryDone && f.work == nullptr) {
      f.work = &work;
      f.workDone = false;
      f.changed.notify_all();
      f.changed.wait(hold, [&] { return f.workDone; });
      // Clearing the pointer frees the slot. Until then workDone keeps the first thread from
      // running the same work twice.
      f.work = nullptr;
      return;
    }
  }
  // Reached with the lock released, so the work may itself use the hand-over.
  work();
}
}  // namespace

// Sleeps until there is work or the entry is done, runs the work, and returns after
// Agent_FirstThreadEntryDone was called.
void Agent_ServeFirstThread() {
  FirstThread& f = firstThread();
  std::unique_lock<std::mutex> hold(f.lock);
  f.serving = true;
  for (;;) {
    f.changed.wait(hold, [&] { return f.entryDone || (f.work != nullptr && !f.workDone); });
    // Work is looked at before entryDone: if both are set, leaving first would strand the caller
    // that waits for workDone.
    if (f.work != nullptr && !f.workDone) {
      const std::function<void()>* work = f.work;
      // The work can last as long as the whole tray loop. With the lock held,
      // Agent_FirstThreadEntryDone and other callers of runOnFirstThread would block all that
      // time.
      hold.unlock();
      {
        // Scripts run here (the menu, the clicks): they need a thread record of their own.
        XPK_ThreadGlobal record(false, nullptr);
        // Whatever the work throws ends here; otherwise workDone would never be set and the
        // waiting caller would hang.
        try {
          (*work)();
        } catch (...) {
        }
      }
      hold.lock();
      f.workDone = true;
      f.changed.notify_all();
      continue;
    }
    if (f.entryDone) break;
  }
  // Still under the lock, so a later runOnFirstThread sees that nobody serves and runs its work
  // itself.
  f.serving = false;
}

// The flag is not taken back: from here on runOnFirstThread runs new work on its caller's thread.
void Agent_FirstThreadEntryDone() {
  FirstThread& f = firstThread();
  std::lock_guard<std::mutex> hold(f.lock);
  f.entryDone = true;
  f.changed.notify_all();
}

namespace {
std::atomic<int64_t> g_stopWaiter{0};  //!< the thread in Agent_WaitUntilStopped, 0 for none

//! A stop ends the wait at once, not at the next timer tick (a one-shot scan ends with it).
void wakeStopWaiter(void*) {
  plat::ThreadMessage quit;
  quit.message = plat::kMessageQuit;
  // An id of 0 means that no thread waits, and nothing is posted.
  if (const int64_t id = g_stopWaiter.load()) (void)plat::MessageQueue::postToThread(id, quit);
}
}  // namespace

void Agent_WaitUntilStopped() {
  plat::MessageQueue& queue = plat::MessageQueue::current();
  // The id is stored before the shutdown function is registered, so that function finds a thread
  // to wake as soon as it can be called.
  g_stopWaiter.store(queue.threadId());
  XPK_AddShutdownFunction(wakeStopWaiter, nullptr);  // a program waits here once
  // The timer wakes the queue once a second even without messages, so the running flag is checked
  // again and the thread's cached memory is given back regularly.
  queue.setTimer(kTrayWaitTimerMs);
  while (XPK_IsRunning()) {
    plat::ThreadMessage message;
    if (queue.get(message) <= 0) break;
    XPK_Memory_ReturnCaches(XPK_ThreadGlobal::current());
  }
  // Cleared before the queue is dropped, so a stop that comes later posts nothing to this thread.
  g_stopWaiter.store(0);
  plat::MessageQueue::forgetCurrent();
}

// ---- AgentTray --------------------------------------------------------------------------------

void AgentTray::setBackend(std::shared_ptr<TrayBackend> backend) {
  // The events are set before the pointer is published, so nobody can get a backend from here that
  // lacks its tick and click entries.
  if (backend != nullptr) backend->setEvents({&AgentTray::tick, &AgentTray::leftClick, &AgentTray::rightClick});
  std::lock_guard<std::mutex> hold(trayState().lock);
  trayState().backend = std::move(backend);
}

// Answers a shared pointer, so the caller can use the backend without the lock and keeps it alive
// even if setBackend replaces it meanwhile.
std::shared_ptr<TrayBackend> AgentTray::backend() {
  std::lock_guard<std::mutex> hold(trayState().lock);
  return trayState().backend;
}

// Blocks for the life of the tray. Each way out releases the start gate first, as other threads
// may be waiting for it.
void AgentTray::run() {
  TrayState& s = trayState();
  int64_t quiet = 0;
  AXO_Object options;
  AXO_Globals::get("options", options);
  AXO_Dict_GetInt64(options, AXO_String_New("quiet"), quiet);
  std::shared_ptr<TrayBackend> tray = backend();
  if (quiet != 0 || AXO_ServiceMode() || tray == nullptr || !tray->available()) {
    // Must come before the wait, which lasts until the program stops; the waiting threads would
    // otherwise not start.
    EPA_LifeCycleControl::releaseThreads(false);
    Agent_WaitUntilStopped();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.shutdownAdded) {
      XPK_AddShutdownFunction(trayCloseShutdown, nullptr);
      s.shutdownAdded = true;
    }
  }
  // Checked after the shutdown function was added, so a stop that came in the meantime is noticed
  // before a window is opened.
  if (!XPK_IsRunning()) {
    // Stopped before the window came: nothing to show.
    EPA_LifeCycleControl::releaseThreads(false);
    return;
  }
  s.animation = TrayAnimation{};
  // Starting from the current totals keeps traffic from before the tray from showing as activity
  // at the first tick.
  s.animation.lastReceived = EPA_Socket::getBytesReceived();
  s.animation.lastSent = EPA_Socket::getBytesSent();
  // Captures by reference, which holds because runOnFirstThread returns only after the loop has
  // run. The lock is taken just around the flag: tray->run blocks, and shownTip takes the same
  // non-recursive mutex.
  const std::function<void()> loop = [&] {
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.windowUp = true;
    }
    tray->run(Tray_IconFor(0, 0), shownTip(), trayReady);
    std::lock_guard<std::mutex> hold(s.lock);
    s.windowUp = false;
  };
  runOnFirstThread(loop);
  // The gate opens even when the loop ended before the icon came up.
  EPA_LifeCycleControl::releaseThreads(false);
  // A window closed by the session ends the program as a stop does.
  if (XPK_IsRunning()) XPK_RunShutdownFunctions();
}

// Called by the backend's timer. An answer of 0 from the animation means the shown icon is still
// right, so an idle tray costs no backend call.
void AgentTray::tick() {
  TrayState& s = trayState();
  const int activity =
      s.animation.activity(WebServer::requestsInProgress(), EPA_Socket::getBytesReceived(), EPA_Socket::getBytesSent());
  const int icon = s.animation.tick(activity);
  if (icon == 0) return;
  if (std::shared_ptr<TrayBackend> tray = backend()) tray->setIcon(icon, shownTip());
}

void AgentTray::leftClick() { trayRunEntry("screen.wintray.leftclick", -1, nullptr); }

void AgentTray::rightClick() {
  std::vector<TrayMenuItem> menu;
  // A failing script is reported, and the items it had already made are shown all the same.
  trayRunEntry("screen.wintray.makemenu", -1, &menu);
  std::shared_ptr<TrayBackend> tray = backend();
  if (tray == nullptr) return;
  // A result outside the command range, such as that of an entry without a command, is turned down
  // by runCommand and no script runs.
  runCommand(tray->showMenu(menu));
}

bool AgentTray::runCommand(int command) {
  // Commands 1026 to 1281 map to choices 0 to 255, the same bounds buildPopupMenu applies to
  // "number".
  if (command < kTrayCommandBase || command > kTrayCommandLast) return false;
  trayRunEntry("screen.wintray.custom", command - kTrayCommandBase, nullptr);
  return true;
}

void AgentTray::close() {
  if (std::shared_ptr<TrayBackend> tray = backend()) tray->quit();
}

void AgentTray::setTip(const std::string& text) {
  TrayState& s = trayState();
  std::shared_ptr<TrayBackend> tray;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.tip = trayCut(text, kTrayTipKeptChars);
    // The pointer is only copied under the lock; the call follows after the release, because
    // shownTip locks the same mutex again. Without a window the text is just kept, and run hands
    // it over later.
    if (s.windowUp) tray = s.backend;
  }
  if (tray != nullptr) tray->setTip(shownTip());
}

std::string AgentTray::tip() {
  std::lock_guard<std::mutex> hold(trayState().lock);
  return trayState().tip;
}

// setTip keeps 32 characters and the initial tip has 22, so the limit of 63 leaves both whole.
std::string AgentTray::shownTip() { return trayCut(tip(), kTrayTipShownChars); }

// Hands out the live object without the lock, so it must not be touched while the tray's thread is
// ticking.
TrayAnimation& AgentTray::animation() { return trayState().animation; }

// The backend stays set. As shutdownAdded is cleared too, the next run registers the shutdown
// function again.
void AgentTray::reset() {
  TrayState& s = trayState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.tip = kTrayInitialTip;
  s.animation = TrayAnimation{};
  s.windowUp = false;
  s.shutdownAdded = false;
}

// ---- Addresses and the opener -----------------------------------------------------------------

std::string Tray_LocalUrl(const std::string& bind, const std::string& socket, const std::vector<std::string>& addresses) {
  std::string host = bind;
  // The wildcard is resolved first and its result goes through the checks below, so an IPv6 entry
  // still gets its brackets and an empty list ends at 127.0.0.1.
  if (host == "*") {
    host = addresses.empty() ? std::string() : addresses.front().substr(0, addresses.front().find('/'));
  }
  if (host == "::" || host == "[::]") {
    host = "[::1]";
  } else if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos && host[0] != '[') {
    // A bare IPv6 address needs brackets in a URL, or its colons could not be told from the one
    // before the port.
    host = "[" + host + "]";
  }
  std::string url = "http://" + host;
  if (socket != "80") url += ":" + socket;
  return url + "/fastlogin";
}

void Tray_Open(const std::string& target) {
  std::string opener = plat::getEnv(kAgentOpenerVariable).value_or("");
  // A variable that is set but empty counts as unset.
  if (opener.empty()) opener = "xdg-open";
  plat::startDetached({opener, target});
}

// ---- axo.ui -----------------------------------------------------------------------------------

namespace {
std::mutex g_uiInstanceLock;
AXO_Object g_uiInstance;  // the one object, from the lifecycle start to its stop
std::mutex g_uiMethodLock;  // the object's lock: its methods run one at a time

void uiInstance(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  std::lock_guard<std::mutex> hold(g_uiInstanceLock);
  // Empty before the lifecycle start and after its stop; a script asking then gets an exception
  // instead of an empty object.
  if (g_uiInstance.isEmpty())
    throw XPK_Exception("duv_tray.cpp", __LINE__, "MemoryAllocError", "", "The user interface object does not exist");
  result = g_uiInstance;
}

AXO_Object uiOptions() {
  AXO_Object options;
  AXO_Globals::getIfExists("options", options);
  return options;
}

// A missing option, or options that are no dictionary, read as empty text; for "bind" this leads
// to 127.0.0.1.
std::string uiOption(const char* key) {
  AXO_Object options = uiOptions(), value;
  if (options.is(kAxoDictType)) AXO_Dict_Find(options, AXO_String_New(key), value);
  std::string text;
  if (!value.isEmpty()) AXO_Object_AsString(value, text);
  return text;
}

void uiViewMessages(const AXO_Tuple& args) {
  if (args.size() != 2)
    throw XPK_Exception("duv_tray.cpp", __LINE__, "TypeError", "", "view_messages requires 2 arguments");
  std::string name;
  AXO_Object_AsString(args.get(0), name);
  std::vector<AXO_Object> lines;
  // The type is checked before the file is opened, so a wrong argument does not overwrite an
  // existing file.
  const AXO_Object list = args.get(1);
  if (!list.is(kAxoListType) && !list.is(kAxoTupleType))
    throw XPK_Exception("duv_tray.cpp", __LINE__, "TypeError", "", "view_messages: the lines are no list");
  trayItemsOf(list, lines);
  // Native paths: a name that is not absolute belongs to the agent's base folder.
  std::string path = name;
  if (path.empty() || path[0] != '/') path = EPA_FileSystem::getPathName("") + name;
  EPA_OFileStream out;
  out.open(path, "wt");
  for (const AXO_Object& line : lines) {
    std::string text;
    AXO_Object_AsString(line, text);
    text += '\n';
    out.write(text.data(), text.size());
  }
  // Closed before the opener starts, so that the started program finds all the lines in the file.
  out.close();
  Tray_Open(path);
}

void uiBrowseLocal() {
  std::vector<std::string> addresses;
  AXO_Object list;
  // Without this global the list stays empty, and a "*" bind then falls back to 127.0.0.1.
  if (AXO_Globals::getIfExists("ipaddress_list", list)) {
    std::vector<AXO_Object> items;
    trayItemsOf(list, items);
    for (const AXO_Object& item : items) {
      std::string text;
      AXO_Object_AsString(item, text);
      addresses.push_back(text);
    }
  }
  Tray_Open(Tray_LocalUrl(uiOption("bind"), uiOption("socket"), addresses));
}

void uiBrowsePrimary() {
  const std::string primary = uiOption("primary");
  if (primary.compare(0, 7, "http://") == 0) Tray_Open(primary);
}
}  // namespace

void AXO_UserInterface::initialize() {
  // The numbers are the case labels in callMethod; both places must change together.
  registerMethod("view_messages", 1);
  registerMethod("browse_local", 2);
  registerMethod("browse_primary", 3);
  registerMethod("set_tooltip", 4);
}

void AXO_UserInterface::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  std::lock_guard<std::mutex> hold(g_uiMethodLock);
  switch (method) {
    case 1:
      uiViewMessages(args);
      break;
    case 2:
      uiBrowseLocal();
      break;
    case 3:
      uiBrowsePrimary();
      break;
    case 4: {
      if (args.size() != 1)
        throw XPK_Exception("duv_tray.cpp", __LINE__, "TypeError", "", "set_tooltip requires 1 argument");
      std::string text;
      AXO_Object_AsString(args.get(0), text);
      AgentTray::setTip(text);
      break;
    }
    default:
      break;
  }
  // Reached by every call that did not throw: each method answers None, as does an unknown number.
  AXO_Object_SetNone(result);
}

void AXO_UserInterface::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    AXO_Object object(new AXO_UserInterface);
    // Methods are registered before the object is published, so uiInstance cannot hand out one
    // without them.
    object.initialize();
    {
      std::lock_guard<std::mutex> hold(g_uiInstanceLock);
      g_uiInstance = object;
    }
    AXO_Module::registerModule("axo.ui", AXO_Object(new AXO_ModuleBridge("instance", uiInstance)));
    return;
  }
  // Takes over the reference, so that if it is the last one the object is destroyed after
  // g_uiInstanceLock is released.
  AXO_Object gone;
  {
    std::lock_guard<std::mutex> hold(g_uiInstanceLock);
    gone = g_uiInstance;
    g_uiInstance = AXO_Object();
  }
}

void AXO_UserInterface::registerLifecycle() {
  // Tied to "AXO_Module" because the start branch of lifecycle calls AXO_Module::registerModule.
  EPA_LifeCycle_Register(&AXO_UserInterface::lifecycle, "AXO_Module", "AXO_UserInterface");
}
