// xpl/axo/lang/axo_modulehook.cpp — offers of native module functions, kept until a registrar exists.
#include "xpl/axo/lang/axo_modulehook.h"

#include <mutex>
#include <vector>

namespace {
// Holds the caller's string pointers without copying the text, so both strings must outlive the
// list, as literals do.
struct Offer {
  const char* module;
  const char* name;
  AXO_BridgeFunction function;
};
std::mutex g_lock;
AXO_ScriptModuleRegistrar g_registrar = nullptr;
// Built on first use, so an offer made during another file's static initialisation still finds a
// constructed list.
std::vector<Offer>& offers() {
  static std::vector<Offer> list;
  return list;
}
}  // namespace

void AXO_SetScriptModuleRegistrar(AXO_ScriptModuleRegistrar registrar) {
  std::vector<Offer> pending;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_registrar = registrar;
    // Copies and keeps the list, so a registrar installed after a removal receives every offer
    // again.
    if (registrar != nullptr) pending = offers();
  }
  // Runs unlocked, because a registrar that itself made an offer would otherwise deadlock on
  // g_lock.
  for (const Offer& o : pending) registrar(o.module, o.name, o.function);
}

void AXO_OfferScriptFunction(const char* dottedName, const char* functionName, AXO_BridgeFunction function) {
  AXO_ScriptModuleRegistrar registrar;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The function pointer alone decides: offering the same function under a second name is
    // dropped too.
    for (const Offer& o : offers())
      if (o.function == function) return;  // a second start offers nothing new
    offers().push_back({dottedName, functionName, function});
    // Read under the same lock as the append, so a registrar being installed gets this offer
    // either from its copied list or from the call below, not both.
    registrar = g_registrar;
  }
  if (registrar != nullptr) registrar(dottedName, functionName, function);
}
