// tests/src/ipw/fuzz/fuzz_ipw_console_decode.cpp — the console's key decoder over arbitrary
// terminal input in arbitrary pieces, with escape tails set from the input: no crash, and what
// stays pending never grows past the console's bound; the pieces also arrive as the daemon's data
// events do, as buffers of their exact length without a terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/ipw/ipw_consoletelnet.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
void dropJob(const AXO_Object&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IPW_ConsoleTelnet* console = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    IPW_ConsoleTelnet::setJobPoster(dropJob);
    auto* c = new IPW_ConsoleTelnet();
    c->incRef();  // kept for the whole run
    IPDaemonConnectedEvent connected{2, 0, "", 0};
    c->FireConnected(connected);  // connection 2 gets its pending input
    return c;
  }();
  QvFuzzFaultGuard faults;
  if (size < 2) return 0;
  // First byte: how many escape tails follow (each: a length byte and its bytes).
  size_t at = 1;
  AXO_Dictionary escapes(console->terminalTables(AXO_String_New("ansi")).get("escapes"));
  for (int k = 0; k < data[0] % 4 && at < size; ++k) {
    size_t n = 1 + data[at++] % 4;
    if (at + n > size) break;
    escapes.set(AXO_String_New(std::string_view(reinterpret_cast<const char*>(data + at), n)), AXO_String_New("key"));
    at += n;
  }
  std::string pending;
  while (at < size) {
    size_t n = 1 + data[at] % 9;
    ++at;
    if (at + n > size) n = size - at;
    pending.append(reinterpret_cast<const char*>(data + at), n);
    at += n;
    try {
      pending = console->decode(1, pending);
    } catch (const XPK_Exception&) {
    }
    if (pending.size() > size) std::abort();
    // The same piece as the daemon hands it over: exactly its length of bytes, not terminated.
    char* piece = static_cast<char*>(std::malloc(n));
    if (piece == nullptr) break;
    std::memcpy(piece, data + at - n, n);
    IPDaemonDataInEvent event{2, piece, 0, static_cast<int>(n), 0};
    console->FireDataIn(event);
    std::free(piece);
  }
  return 0;
}
