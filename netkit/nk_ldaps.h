// netkit/nk_ldaps.h — LDAPS, the directory client over libldap: plain LDAP, ldaps or StartTLS,
// simple binds, searches with scope, alias handling, limits, paged results and sorting, the
// changes of entries, compare, extended requests, abandon and referrals.
//
// The connection is ServerName:ServerPort (389), opened by Bind or by the first operation
// (anonymous then), directly or through the firewall FirewallType names (the transport's: HTTP
// CONNECT, SOCKS4, SOCKS4a, SOCKS5; libldap then talks over the tunnel's socket). A client
// certificate (SSLCertStore of SSLCertStoreType with SSLCertStorePassword, or SSLCertEncoded;
// SSLCertSubject picks one, the first by default) is presented in the TLS handshake; libldap's
// TLS library reads it from PEM files in a private folder that lives only while the TLS context
// is made. A tunnel or certificate failure answers proxyFailed (308) or certificateLoad (314)
// before anything is sent to the server. SSLStartMode: 0 automatic (ldaps on port 636, plain elsewhere), 1 implicit
// (ldaps), 2 explicit (StartTLS before anything else), 3 none. The server's certificate must
// chain to the trust anchors (the system's, or the PEM file of Config("SSLCAFile=path")) and
// name the host, unless SSLAcceptServerCertEncoded holds exactly the certificate it presents.
// SSLServerCertEncoded answers that certificate as PEM.
//
// The entry of an operation is DN; its attributes are the array AttrCount / AttrType(i) /
// AttrValue(i) / AttrModOp(i) (0 add, 1 delete, 2 replace; Modify groups neighbours of one type
// and operation), one value per element. Search(filter) searches from DN with SearchScope (0
// base, 1 one level, 2 subtree), SearchDerefAliases (0..3), SearchSizeLimit, SearchTimeLimit,
// SearchReturnValues (0: types only), the attributes AttrType names when AttrCount is not 0,
// SortAttributes ("cn -sn": a server-side sort, '-' descending) and PageSize (a page per call:
// Search again with the same base, scope and filter for the next page; the page cookie ends when
// the server has sent the last one). The entries are kept and the first is shown in DN and the
// attribute array; DoEvents shows the next (noData once none is left; Idle reads 1 then).
//
// Methods answer 0, the transport's codes, ldapFailed for a request libldap cannot build, or
// ldapResult when the server answered an error; ResultCode, ResultDescription (the server's
// text) and ResultDN (the matched DN) hold the server's answer, Compare's true and false (6, 5)
// among them. Referrals are not followed: their URLs are ReferenceCount / ReferenceURL(i), as
// are a search's continuation references. ExtendedRequest(oid, value) leaves the response name
// in AttrType(0) and its value in AttrValue(0). Nothing read from the server exceeds 64 MiB per
// message or per search.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_LDAPS_METHODS(M)             \
  M(1, Abandon, "i", false, false)      \
  M(2, Add, "", false, false)           \
  M(3, Attr, "t", true, false)          \
  M(4, Bind, "", false, false)          \
  M(5, Compare, "", false, false)       \
  M(6, Config, "t", true, false)        \
  M(7, CopyToDN, "t", false, false)     \
  M(8, Delete, "", false, false)        \
  M(9, DoEvents, "", false, false)      \
  M(10, ExtendedRequest, "tb", false, false) \
  M(11, Interrupt, "", false, true)     \
  M(12, Modify, "", false, false)       \
  M(13, ModifyRDN, "t", false, false)   \
  M(14, MoveToDN, "t", false, false)    \
  M(15, Search, "t", false, false)      \
  M(16, Unbind, "", false, false)

#define NK_LDAPS_PROPERTIES(P)                   \
  P(1, AcceptData, integer, RW, 0)               \
  P(2, AttrCount, integer, RW, 0)                \
  P(3, AttrType, text, RW, 1)                    \
  P(4, AttrModOp, integer, RW, 1)                \
  P(5, AttrValue, bytes, RW, 1)                  \
  P(6, Connected, integer, RW, 0)                \
  P(7, DeleteOldRDN, integer, RW, 0)             \
  P(8, DN, text, RW, 0)                          \
  P(9, FirewallAutoDetect, integer, RW, 0)       \
  P(10, FirewallType, integer, RW, 0)            \
  P(11, FirewallHost, text, RW, 0)               \
  P(12, FirewallPassword, text, RW, 0)           \
  P(13, FirewallPort, integer, RW, 0)            \
  P(14, FirewallUser, text, RW, 0)               \
  P(15, Idle, integer, R, 0)                     \
  P(16, LDAPVersion, integer, RW, 0)             \
  P(17, LocalHost, text, RW, 0)                  \
  P(18, MessageId, integer, RW, 0)               \
  P(19, PageSize, integer, RW, 0)                \
  P(20, Password, text, RW, 0)                   \
  P(21, ReferenceCount, integer, R, 0)           \
  P(22, ReferenceURL, text, R, 1)                \
  P(23, ResultCode, integer, R, 0)               \
  P(24, ResultDescription, text, R, 0)           \
  P(25, ResultDN, text, R, 0)                    \
  P(26, SearchDerefAliases, integer, RW, 0)      \
  P(27, SearchReturnValues, integer, RW, 0)      \
  P(28, SearchScope, integer, RW, 0)             \
  P(29, SearchSizeLimit, integer, RW, 0)         \
  P(30, SearchTimeLimit, integer, RW, 0)         \
  P(31, ServerName, text, RW, 0)                 \
  P(32, ServerPort, integer, RW, 0)              \
  P(33, SortAttributes, text, RW, 0)             \
  P(34, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(35, SSLCertEncoded, bytes, RW, 0)            \
  P(36, SSLCertStore, bytes, RW, 0)              \
  P(37, SSLCertStorePassword, text, RW, 0)       \
  P(38, SSLCertStoreType, integer, RW, 0)        \
  P(39, SSLCertSubject, text, RW, 0)             \
  P(40, SSLServerCertEncoded, bytes, R, 0)       \
  P(41, SSLStartMode, integer, RW, 0)            \
  P(42, Timeout, integer, RW, 0)

// Connected: StatusCode, Description. ConnectionStatus: ConnectionEvent, StatusCode,
// Description. Disconnected: StatusCode, Description. Error: ErrorCode, Description.
// ExtendedResponse: MessageId, DN, ResultCode, Description, ResponseName, ResponseValue.
// Result: MessageId, DN, ResultCode, Description. SearchComplete: MessageId, DN, ResultCode,
// Description. SearchPage: MessageId, DN, ResultCode, Description, CancelSearch (read back).
// SearchResult: MessageId, DN. SearchResultReference: MessageId, LdapUrl.
// SSLServerAuthentication: CertEncoded, CertSubject, CertIssuer, Status, Accept (read back).
// SSLStatus: Message.
#define NK_LDAPS_EVENTS(E)        \
  E(1, Connected)                 \
  E(2, ConnectionStatus)          \
  E(3, Disconnected)              \
  E(4, Error)                     \
  E(5, ExtendedResponse)          \
  E(6, Result)                    \
  E(7, SearchComplete)            \
  E(8, SearchPage)                \
  E(9, SearchResult)              \
  E(10, SearchResultReference)    \
  E(11, SSLServerAuthentication)  \
  E(12, SSLStatus)

NK_DESCRIPTION(LDAPS, NK_LDAPS_METHODS, NK_LDAPS_PROPERTIES, NK_LDAPS_EVENTS)

namespace netkit {

struct LdapAttr {
  std::string type;
  std::string value;
  int modOp = 0;
};
struct LdapEntry {
  std::string dn;
  std::vector<LdapAttr> attrs;
};

//! The limit on one message and on a search's kept entries.
inline constexpr size_t kLdapMaxIncoming = 64u << 20;

class LDAPSComponent final : public Component {
 public:
  LDAPSComponent(EventSink sink, void* owner);
  ~LDAPSComponent() override;
  const char* className() const override { return "LDAPS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int connect();
  //! A connected handle (TLS started as the mode asks) or the libldap code; `verify` checks the
  //! server's certificate.
  int open(const std::string& url, bool verify, void** out);
  void disconnect();
  int checkServerCertificate();
  int bind();
  //! Waits for the answer of `msgid` (Timeout, Interrupt); `*out` the message (all of a search).
  int await(int msgid, bool all, void** out);
  //! After a request went out (`rc` its send result): the wait for its whole reply into `message`.
  int awaitReply(int rc, int msgid, void** message);
  //! A request whose reply is only a result: the wait, the result taken, the event fired for `subject`.
  int finishRequest(int rc, int msgid, const std::string& subject);
  //! ResultCode and friends from a result message (freed); answers 0 or ldapResult.
  int takeResult(void* message, bool compare = false, std::string* responseName = nullptr,
                 std::string* responseValue = nullptr);
  int search(const std::string& filter);
  int add(const std::string& dn, const std::vector<LdapAttr>& attrs);
  int modify();
  int rename(const std::string& newRdn, const std::string* newSuperior);
  int copyTo(const std::string& newDn);
  int compare();
  int extended(const std::string& oid, const std::string& value);
  int abandon(int msgid);
  int config(const std::string& setting, std::string& out);
  int libraryFailure(int code);
  void show(size_t index);
  int fireResult(int event, const char* dn);
  const void* answer(const std::string& text, int* length);
  bool wantsClientCertificate() const;
  struct TlsOptions clientTlsOptions() const;

  void* m_ld = nullptr;  //!< the LDAP handle while connected
  bool m_tls = false;
  std::string m_peerPem;
  std::string m_openDiagnostic;
  int m_openCode = 0;  //!< a failure of the tunnel or the client certificate, before libldap's
  std::string m_server;
  int m_port = 389;
  int m_startMode = 0;
  std::string m_caFile;
  std::string m_acceptCert;
  std::string m_clientCert, m_certStore, m_certStorePassword, m_certSubject;
  int m_certStoreType = 0;
  std::string m_dn, m_password, m_localHost;
  std::string m_firewallHost, m_firewallUser, m_firewallPassword;
  int m_firewallType = 0, m_firewallPort = 0, m_firewallAutoDetect = 0;
  int m_acceptData = 1;
  int m_version = 3;
  int m_messageId = 0;
  int m_pageSize = 0;
  int m_deleteOldRdn = 1;
  int m_deref = 0, m_returnValues = 1, m_scope = 2, m_sizeLimit = 0, m_timeLimit = 0;
  std::string m_sortAttributes;
  int m_timeout = 60;
  std::vector<LdapAttr> m_attrs;
  std::vector<std::string> m_references;
  int m_resultCode = 0;
  std::string m_resultDescription, m_resultDn;
  std::vector<LdapEntry> m_entries;  //!< a search's entries; m_current is shown
  size_t m_current = 0;
  std::string m_pageCookie, m_pageKey;  //!< the paged search's cookie and what it belongs to
  std::atomic<bool> m_interrupt{false};
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(LDAPS)
NK_DECLARE_MOCK(LDAPS)
