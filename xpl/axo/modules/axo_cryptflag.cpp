// xpl/axo/modules/axo_cryptflag.cpp — the process-wide crypt flag.
#include "xpl/axo/modules/axo_cryptflag.h"

#include <atomic>

namespace {
std::atomic<bool> g_axoCryptEnabled{true};
}  // namespace

bool AXO_CryptEnabled() { return g_axoCryptEnabled.load(); }
void AXO_SetCryptEnabled(bool on) { g_axoCryptEnabled.store(on); }
