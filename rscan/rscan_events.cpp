// rscan/rscan_events.cpp — form events and timer ticks into script modules.
#include "rscan/rscan.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

#include <atomic>
#include <cstdio>

namespace {
// Form events and timer ticks reach the scripts here, each call in an interpreter of its own.
// Events share the one module "dispatch", which tells them apart by the sender in its global
// `event`, while a tick runs the module it names.
std::atomic<uint64_t> g_eventCount{0};
}  // namespace

uint64_t RScan_EventCount() { return g_eventCount.load(); }

void DispatchFormEvent(const std::string& sender, const std::string* extra) {
  // Counted before the script runs, so an event whose script throws is included.
  g_eventCount.fetch_add(1);
  AXO_Dictionary event;
  event.set("sender", AXO_String_New(sender));
  // The key is absent without an extra, but present for an empty one.
  if (extra != nullptr) event.set("extra", AXO_String_New(*extra));
  AXO_Interpreter interpreter;
  interpreter.setGlobal("event", event.getObject());
  interpreter.runModule("dispatch");
}

void RScan_GuardedDispatch(const std::string& sender) {
  // A slot must not let anything through to Qt's event loop.
  try {
    DispatchFormEvent(sender);
  } catch (const XPK_Exception& e) {
    XPK_Exception::report(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tfrscan: %s: %s\n", sender.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "tfrscan: %s: unknown exception\n", sender.c_str());
  }
}

void RunScriptFunction(const std::string& module) {
  // Ticks can still arrive once the runtime has stopped; exceptions are left to the caller.
  if (!XPK_IsRunning()) return;
  AXO_Interpreter interpreter;
  interpreter.runModule(module.c_str());
}
