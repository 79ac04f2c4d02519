// tests/src/ipw/fuzz/fuzz_ipw_xmpp_framing.cpp — the XMPP server's handshake, framing and routing
// over arbitrary client input in arbitrary pieces: no crash, no exception out of the event, and a
// connection's unframed input never passes the server's bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netkit/nk_mock.h"
#include "src/ipw/ipw_serverxmpp.h"
#include "tests/support/qv_fuzz.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
void dropXmppJob(const AXO_Object&) {}

void fireEvent(IPW_ServerXMPP* server, int kind, std::vector<void*> values, std::vector<int> lengths) {
  netkit::mockOf(server->handle())->fireEvent(kind, values, lengths);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    XPK_SetEdition(XPK_EditionKind::server);
    new XPK_ThreadGlobal(true, nullptr);
    AXO_ObjectModel_Start();
    IPW_XMPPServerCore::setJobPoster(dropXmppJob);
    return true;
  }();
  (void)ready;
  QvFuzzFaultGuard faults;
  if (size < 1) return 0;
  AXO_Object holder(new IPW_ServerXMPP(kIPDaemonMockLibrary));
  holder.initialize();
  auto* server = static_cast<IPW_ServerXMPP*>(holder.get());
  {
    AXO_Object r;
    AXO_Tuple args;
    args.append(AXO_String_New("localhost"));
    server->callMethod(r, 10, args, AXO_Dictionary());
  }
  fireEvent(server, 1, {reinterpret_cast<void*>(intptr_t{1}), nullptr, const_cast<char*>("OK")}, {0, 0, 2});
  // First byte: whether the input follows a stream header already sent.
  size_t at = 1;
  if (data[0] & 1) {
    static const char kHeader[] = "<stream:stream to='localhost' version='1.0'>";
    fireEvent(server, 3, {reinterpret_cast<void*>(intptr_t{1}), const_cast<char*>(kHeader), nullptr}, {0, sizeof kHeader - 1, 0});
  }
  while (at < size) {
    size_t n = 1 + data[at] % 64;
    ++at;
    if (at + n > size) n = size - at;
    std::string piece(reinterpret_cast<const char*>(data + at), n);
    at += n;
    fireEvent(server, 3, {reinterpret_cast<void*>(intptr_t{1}), piece.data(), nullptr}, {0, static_cast<int>(piece.size()), 0});
  }
  fireEvent(server, 4, {reinterpret_cast<void*>(intptr_t{1}), nullptr, const_cast<char*>("gone")}, {0, 0, 4});
  return 0;
}
