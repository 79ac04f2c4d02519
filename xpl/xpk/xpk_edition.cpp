// xpl/xpk/xpk_edition.cpp — the process-wide edition.
#include "xpl/xpk/xpk_edition.h"

#include <atomic>
#include <cstring>

#include "xpl/xpk/xpk_exception.h"

namespace xpk_edition_state {
// Holds the edition of the process, which is server until set and can be frozen by the first
// XPK_SetEdition or by fix().
std::atomic<unsigned char> edition{static_cast<unsigned char>(XPK_EditionKind::server)};
std::atomic<bool> fixed{false};
void fix() { fixed.store(true, std::memory_order_release); }
}  // namespace xpk_edition_state

namespace {
std::atomic<unsigned char>& g_edition = xpk_edition_state::edition;
std::atomic<bool>& g_fixed = xpk_edition_state::fixed;
}  // namespace

// Once fixed, repeating the same edition does nothing and a different one raises. The value is
// stored before the flag's release, so a thread that sees the flag set also sees the edition.
void XPK_SetEdition(XPK_EditionKind edition) {
  if (g_fixed.load(std::memory_order_acquire)) {
    if (g_edition.load() == static_cast<unsigned char>(edition)) return;
    throw XPK_AssertException("xpk_edition", __LINE__);
  }
  g_edition.store(static_cast<unsigned char>(edition));
  g_fixed.store(true, std::memory_order_release);
}

const char* XPK_EditionName(XPK_EditionKind edition) {
  switch (edition) {
    case XPK_EditionKind::server: return "server";
    case XPK_EditionKind::agent: return "agent";
    case XPK_EditionKind::remote_scanner: return "remote_scanner";
  }
  return "server";
}

// Compares with XPK_EditionName, so both directions share one set of names. Case matters, and on
// false *out is left unchanged.
bool XPK_ParseEdition(const char* text, XPK_EditionKind* out) {
  if (text == nullptr) return false;
  for (auto e : {XPK_EditionKind::server, XPK_EditionKind::agent, XPK_EditionKind::remote_scanner}) {
    if (std::strcmp(text, XPK_EditionName(e)) == 0) {
      *out = e;
      return true;
    }
  }
  return false;
}
