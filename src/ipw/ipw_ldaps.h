// src/ipw/ipw_ldaps.h — "ipw.ldaps": the directory client as a plain wrapper (95 members). No
// event reaches a script: Search keeps the entries and shows the first, DoEvents the next.
#pragma once
#include "netkit/nk_ldaps.h"
#include "src/ipw/ipw_wrapper.h"

// Declares the typed event records of the directory client, the component class that receives them
// and the wrapper that scripts create. LDAPS::dispatchEvent fills a record on its stack and passes
// it by reference to a virtual Fire method, where a subclass can step in. IPW_LDAPS overrides none
// of them, so its events take the default answers. The records are built by position, so the order
// of their fields must match the initializers in dispatchEvent.
inline constexpr char kIpwLDAPSType[] = "IPW_LDAPS";

// The text pointers in these records are borrowed from the caller's slots, and the record frees
// nothing. dispatchEvent replaces a null text with an empty one, so handlers it calls can read the
// texts without a null check.
struct LDAPSConnectedEvent { int StatusCode; const char* Description; int reserved; };
// Unlike its neighbours, this record begins with a text, so StatusCode comes from slot 1 and not
// from slot 0.
struct LDAPSConnectionStatusEvent { const char* ConnectionEvent; int StatusCode; const char* Description; int reserved; };
struct LDAPSDisconnectedEvent { int StatusCode; const char* Description; int reserved; };
struct LDAPSErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct LDAPSExtendedResponseEvent {
  int MessageId; const char* DN; int ResultCode; const char* Description; const char* ResponseName;
  // lenResponseValue comes from the lengths array and is 0 when the caller passes none.
  const char* ResponseValue; int lenResponseValue; int reserved;
};
struct LDAPSResultEvent { int MessageId; const char* DN; int ResultCode; const char* Description; int reserved; };
struct LDAPSSearchCompleteEvent { int MessageId; const char* DN; int ResultCode; const char* Description; int reserved; };
// CancelSearch is the one field here that is read again after the handler returns, so a handler
// sets it in the record to have it reported back.
struct LDAPSSearchPageEvent { int MessageId; const char* DN; int ResultCode; const char* Description; int CancelSearch; int reserved; };
struct LDAPSSearchResultEvent { int MessageId; const char* DN; int reserved; };
struct LDAPSSearchResultReferenceEvent { int MessageId; const char* LdapUrl; int reserved; };
struct LDAPSSSLServerAuthenticationEvent {
  // Accept arrives with the caller's proposal and is read again after the handler returns.
  const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* Status; int Accept;
  int lenCertEncoded; int reserved;
};
struct LDAPSSSLStatusEvent { const char* Message; int reserved; };

class LDAPS : public IPW_Component {
 public:
  explicit LDAPS(const netkit::Library& library = kLDAPSLibrary) : IPW_Component(library) {}
  // The defaults return 0 and leave the record alone, so a subclass overrides only the events it
  // needs.
  virtual int FireConnected(LDAPSConnectedEvent&) { return 0; }
  virtual int FireConnectionStatus(LDAPSConnectionStatusEvent&) { return 0; }
  virtual int FireDisconnected(LDAPSDisconnectedEvent&) { return 0; }
  virtual int FireError(LDAPSErrorEvent&) { return 0; }
  virtual int FireExtendedResponse(LDAPSExtendedResponseEvent&) { return 0; }
  virtual int FireResult(LDAPSResultEvent&) { return 0; }
  virtual int FireSearchComplete(LDAPSSearchCompleteEvent&) { return 0; }
  virtual int FireSearchPage(LDAPSSearchPageEvent&) { return 0; }
  virtual int FireSearchResult(LDAPSSearchResultEvent&) { return 0; }
  virtual int FireSearchResultReference(LDAPSSearchResultReferenceEvent&) { return 0; }
  // As the default does not touch Accept, the value the caller proposed is the one written back to
  // it.
  virtual int FireSSLServerAuthentication(LDAPSSSLServerAuthenticationEvent&) { return 0; }
  virtual int FireSSLStatus(LDAPSSSLStatusEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_LDAPS : public IPW_Plain<LDAPS> {
 public:
  // The library passes through IPW_Plain along with the type name, so a caller can supply another
  // library than the default.
  explicit IPW_LDAPS(const netkit::Library& library = kLDAPSLibrary) : IPW_Plain<LDAPS>(kIpwLDAPSType, library) {}
};

void IPW_LDAPS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_LDAPS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_LDAPS_Register();
