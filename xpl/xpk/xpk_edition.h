// xpl/xpk/xpk_edition.h — the process-wide edition.
// The server carries one revision of the common library, the agent and the remote scanner a later
// one; both come from this code base. The edition is set once, before any module starts, and is
// fixed for the life of the process: code that differs asks it.
#pragma once
#include <atomic>

enum class XPK_EditionKind : unsigned char { server, agent, remote_scanner };

//! Sets the process edition. Allowed once, before the first query; setting the same edition
//! again is harmless, a different one after it is fixed raises XPK_AssertException.
void XPK_SetEdition(XPK_EditionKind edition);

namespace xpk_edition_state {
extern std::atomic<unsigned char> edition;
extern std::atomic<bool> fixed;
void fix();
}  // namespace xpk_edition_state

//! The process edition (server until set). The first query fixes it. In line: the interpreter
//! asks it at every statement and call.
inline XPK_EditionKind XPK_Edition() {
  if (!xpk_edition_state::fixed.load(std::memory_order_acquire)) xpk_edition_state::fix();
  return static_cast<XPK_EditionKind>(xpk_edition_state::edition.load(std::memory_order_relaxed));
}

//! True in the server edition.
inline bool XPK_IsServer() { return XPK_Edition() == XPK_EditionKind::server; }

//! True in the agent and the remote scanner, which share the later library revision.
inline bool XPK_IsLaterRevision() { return XPK_Edition() != XPK_EditionKind::server; }

//! The edition's name: "server", "agent" or "remote_scanner".
const char* XPK_EditionName(XPK_EditionKind edition);

//! Parses an edition name; false when the text names none.
bool XPK_ParseEdition(const char* text, XPK_EditionKind* out);

//! Picks the server's or the later revision's text (message templates differ in placeholder
//! syntax: "$name" in the server, "%(name)s" in the agent and the remote scanner).
inline const char* XPK_EditionText(const char* serverText, const char* laterText) {
  return XPK_IsServer() ? serverText : laterText;
}
