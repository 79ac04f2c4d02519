// src/ipw/ipw_certmgr.h — "ipw.certmgr": the certificate manager as a plain wrapper (59
// members). No event reaches a script.
#pragma once
#include "netkit/nk_certmgr.h"
#include "src/ipw/ipw_wrapper.h"

// Defines the event records, the component that receives them and its script wrapper. An event
// enters through dispatchEvent, is packed into a record and goes by reference to one Fire method.
// The default methods answer 0, so an event has no effect unless a subclass overrides its method.
inline constexpr char kIpwCertMgrType[] = "IPW_CertMgr";

// The pointers are borrowed from the library's values, so a handler must copy any text it wants to
// keep. lenCertEncoded gives the length of CertEncoded.
struct CertMgrCertChainEvent { const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* CertSerialNumber; int TrustStatus; int TrustInfo; int lenCertEncoded; int reserved; };
struct CertMgrCertListEvent { const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* CertSerialNumber; int HasPrivateKey; int lenCertEncoded; int reserved; };
struct CertMgrErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct CertMgrKeyListEvent { const char* KeyContainer; int KeyType; const char* AlgId; int KeyLen; int reserved; };
struct CertMgrStoreListEvent { const char* CertStore; int reserved; };

class CertMgr : public IPW_Component {
 public:
  explicit CertMgr(const netkit::Library& library = kCertMgrLibrary) : IPW_Component(library) {}
  virtual int FireCertChain(CertMgrCertChainEvent&) { return 0; }
  virtual int FireCertList(CertMgrCertListEvent&) { return 0; }
  virtual int FireError(CertMgrErrorEvent&) { return 0; }
  virtual int FireKeyList(CertMgrKeyListEvent&) { return 0; }
  virtual int FireStoreList(CertMgrStoreListEvent&) { return 0; }
  // Kinds 1 to 5 follow the order of the Fire methods above; any other kind answers 0.
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_CertMgr : public IPW_Plain<CertMgr> {
 public:
  explicit IPW_CertMgr(const netkit::Library& library = kCertMgrLibrary) : IPW_Plain<CertMgr>(kIpwCertMgrType, library) {}
};

void IPW_CertMgr_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_CertMgr_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_CertMgr_Register();
