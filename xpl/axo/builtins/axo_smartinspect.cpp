// xpl/axo/builtins/axo_smartinspect.cpp — the shared inspection client's holder.
#include "xpl/axo/builtins/axo_smartinspect.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"

namespace {
// Keeps one lazily made client object for the whole process, with a single mutex guarding both its
// creation and its release. The factory must be installed before the first "get".
constexpr const char kAxoSmartInspectSource[] = "axo_smartinspect";
std::atomic<AXO_SmartInspectFactory> g_smartInspectFactory{nullptr};
std::mutex g_smartInspectLock;
// The holder itself is never deleted, just emptied, so no static destructor touches it at exit.
AXO_Object* g_smartInspect = nullptr;  // made on first use, dropped at exit
bool g_smartInspectAtExit = false;
}  // namespace

void AXO_SmartInspect_SetFactory(AXO_SmartInspectFactory factory) { g_smartInspectFactory.store(factory); }

void AXO_SmartInspect_Release() {
  // The object is moved out under the lock and dropped after it, so its cleanup does not run while
  // the mutex is held.
  AXO_Object old;
  {
    std::lock_guard<std::mutex> guard(g_smartInspectLock);
    if (g_smartInspect != nullptr) old = std::move(*g_smartInspect);
  }
  old.reset();
}

void AXO_Builtin_smart_inspect(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|", "smart_inspect");
  if (!args.get(0)->equalsCString("get")) {
    result = AXO_None();
    return;
  }
  // Held across the factory call, so two threads cannot both make a client; the factory must not
  // ask for smart_inspect("get") itself, as the mutex is not recursive.
  std::lock_guard<std::mutex> guard(g_smartInspectLock);
  if (g_smartInspect == nullptr) g_smartInspect = new AXO_Object();
  if (g_smartInspect->isEmpty()) {
    AXO_SmartInspectFactory factory = g_smartInspectFactory.load();
    if (factory == nullptr)
      AXO_Raise(kAxoSmartInspectSource, __LINE__, "RuntimeError", "", "smart_inspect is not available in this build", nullptr);
    AXO_Object made;
    factory(made);
    *g_smartInspect = made;
    if (!g_smartInspectAtExit) {
      g_smartInspectAtExit = true;
      std::atexit(AXO_SmartInspect_Release);
    }
  }
  result = *g_smartInspect;
}
