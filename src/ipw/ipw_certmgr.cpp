// src/ipw/ipw_certmgr.cpp — the certificate manager module's function, registration and events.
#include "src/ipw/ipw_certmgr.h"

#include "xpl/axo/lang/axo_modulehook.h"

// Turns the library's raw event values into typed records for the virtual Fire methods, and offers
// "create" to scripts through a lifecycle callback that IPW_CertMgr_Register installs.
int CertMgr::dispatchEvent(int kind, int count, void** values, int* lengths) {
  // A slot holds either a number in the pointer's own bits or a pointer to text. Slots past
  // `count` read as 0 or "", so a short event is harmless to read.
  auto i = [&](int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  auto t = [&](int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; };
  // Length of value 0, the encoded certificate in kinds 1 and 2.
  int len0 = lengths != nullptr && count > 0 ? lengths[0] : 0;
  switch (kind) {
    case 1: { CertMgrCertChainEvent e{t(0), t(1), t(2), t(3), i(4), i(5), len0, 0}; return FireCertChain(e); }
    case 2: { CertMgrCertListEvent e{t(0), t(1), t(2), t(3), i(4), len0, 0}; return FireCertList(e); }
    case 3: { CertMgrErrorEvent e{i(0), t(1), 0}; return FireError(e); }
    case 4: { CertMgrKeyListEvent e{t(0), i(1), t(2), i(3), 0}; return FireKeyList(e); }
    case 5: { CertMgrStoreListEvent e{t(0), 0}; return FireStoreList(e); }
    default: return 0;
  }
}

void IPW_CertMgr_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_CertMgr();
}

void IPW_CertMgr_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.certmgr", "create", IPW_CertMgr_Create);
}

void IPW_CertMgr_Register() { EPA_LifeCycle_Register(IPW_CertMgr_Lifecycle, nullptr, nullptr); }
