// src/ipw/ipw_ldaps.cpp — the directory client module's function, registration and event
// records.
#include "src/ipw/ipw_ldaps.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Maps a numeric event kind to its typed record and virtual Fire method, and offers the wrapper's
// create function to scripts at start. The record fields are read by slot position, so the order
// of the indexes in a case is the contract with the caller. After the Fire call, two kinds copy a
// field back into the slots, because there the handler may change a decision.
int LDAPS::dispatchEvent(int kind, int count, void** values, int* lengths) {
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  // A caller may pass no lengths at all; the length then reads as 0 even if the text is present.
  auto n = [&](int k) { return k < count && lengths != nullptr ? lengths[k] : 0; };
  switch (kind) {
    case 1: { LDAPSConnectedEvent e{i(0), t(1), 0}; return FireConnected(e); }
    case 2: { LDAPSConnectionStatusEvent e{t(0), i(1), t(2), 0}; return FireConnectionStatus(e); }
    case 3: { LDAPSDisconnectedEvent e{i(0), t(1), 0}; return FireDisconnected(e); }
    case 4: { LDAPSErrorEvent e{i(0), t(1), 0}; return FireError(e); }
    // n(5) is the length that belongs to the text in slot 5, so the two indexes must change
    // together.
    case 5: { LDAPSExtendedResponseEvent e{i(0), t(1), i(2), t(3), t(4), t(5), n(5), 0}; return FireExtendedResponse(e); }
    case 6: { LDAPSResultEvent e{i(0), t(1), i(2), t(3), 0}; return FireResult(e); }
    case 7: { LDAPSSearchCompleteEvent e{i(0), t(1), i(2), t(3), 0}; return FireSearchComplete(e); }
    case 8: {
      LDAPSSearchPageEvent e{i(0), t(1), i(2), t(3), i(4), 0};
      int answer = FireSearchPage(e);
      // Reports the handler's CancelSearch to the caller through the slot it came from. With count
      // 5, slot 4 is rewritten; with count 4, CancelSearch began as 0 and a change to it is
      // dropped.
      if (count > 4) values[4] = reinterpret_cast<void*>(static_cast<intptr_t>(e.CancelSearch));
      return answer;
    }
    case 9: { LDAPSSearchResultEvent e{i(0), t(1), 0}; return FireSearchResult(e); }
    case 10: { LDAPSSearchResultReferenceEvent e{i(0), t(1), 0}; return FireSearchResultReference(e); }
    case 11: {
      // The certificate is in slot 0 here, so its length is n(0).
      LDAPSSSLServerAuthenticationEvent e{t(0), t(1), t(2), t(3), i(4), n(0), 0};
      int answer = FireSSLServerAuthentication(e);
      // Accept returns to the caller through slot 4, apart from answer, which is the return value
      // of the Fire method.
      if (count > 4) values[4] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
      return answer;
    }
    case 12: { LDAPSSSLStatusEvent e{t(0), 0}; return FireSSLStatus(e); }
    default: return 0;
  }
}

void IPW_LDAPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_LDAPS();
}

void IPW_LDAPS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ldaps", "create", IPW_LDAPS_Create);
}

void IPW_LDAPS_Register() { EPA_LifeCycle_Register(IPW_LDAPS_Lifecycle, nullptr, nullptr); }
