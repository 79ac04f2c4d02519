// netkit/web/nk_webdav.h — WebDAVS, the WebDAV client (RFC 4918) on the web client.
//
// ListDirectory (PROPFIND, Depth 1), FindProperties (PROPFIND of the properties listed, or all)
// and FindPropertyNames read a multistatus reply into Resource* (one per response with an href;
// responses without one are skipped, and a reply with responses but no href answers
// protocolError) and Property* (with each property's status). PatchProperties sends PROPPATCH
// for the properties whose PropertyOperation is 1 (set) or 2 (remove). MakeDirectory (MKCOL),
// DeleteResource, CopyResource and MoveResource (Destination as given, or on the source's
// server for a path), GetResource (to LocalFile or TransferredData), PutResource (LocalFile),
// PostToResource (the bytes given). LockResource (LockScope "exclusive" or "shared", LockType
// "write", LockOwner, LockTimeout seconds) leaves the token in LockTokens, which every later
// request sends in its If header; UnLockResource releases it. Depth: 0 unspecified, 1 "0",
// 2 "1", 3 "infinity". Replies with a DOCTYPE are refused. A status of 400 or more (423 for a
// locked resource) answers httpStatus, as the web client does.
#pragma once
#include <string>
#include <vector>

#include "netkit/web/nk_http.h"

#define NK_WEBDAVS_METHODS(M)                 \
  M(2, AddCookie, "tt", false, false)         \
  M(3, AddNamespace, "tt", false, false)      \
  M(4, Config, "t", true, false)              \
  M(5, CopyResource, "tt", false, false)      \
  M(6, DeleteResource, "t", false, false)     \
  M(7, DoEvents, "", false, false)            \
  M(8, FindProperties, "t", false, false)     \
  M(9, FindPropertyNames, "t", false, false)  \
  M(10, GetProperty, "t", true, false)        \
  M(11, GetResource, "t", false, false)       \
  M(12, Interrupt, "", false, true)           \
  M(13, ListDirectory, "t", false, false)     \
  M(14, LockResource, "t", false, false)      \
  M(15, MakeDirectory, "t", false, false)     \
  M(16, MoveResource, "tt", false, false)     \
  M(17, PatchProperties, "t", false, false)   \
  M(18, PostToResource, "tb", false, false)   \
  M(19, PutResource, "t", false, false)       \
  M(20, Reset, "", false, false)              \
  M(22, SetProperty, "tt", false, false)      \
  M(24, UnLockResource, "t", false, false)

#define NK_WEBDAVS_PROPERTIES(P) \
  P(1, Accept, text, RW, 0) \
  P(2, AuthScheme, integer, RW, 0) \
  P(3, Connected, integer, RW, 0) \
  P(4, CookieCount, integer, RW, 0) \
  P(5, CookieDomain, text, R, 1) \
  P(6, CookieExpiration, text, R, 1) \
  P(7, CookieName, text, RW, 1) \
  P(8, CookiePath, text, R, 1) \
  P(9, CookieSecure, integer, R, 1) \
  P(10, CookieValue, text, RW, 1) \
  P(11, Depth, integer, RW, 0) \
  P(12, FirewallAutoDetect, integer, RW, 0) \
  P(13, FirewallType, integer, RW, 0) \
  P(14, FirewallHost, text, RW, 0) \
  P(15, FirewallPassword, text, RW, 0) \
  P(16, FirewallPort, integer, RW, 0) \
  P(17, FirewallUser, text, RW, 0) \
  P(18, FollowRedirects, integer, RW, 0) \
  P(19, Idle, integer, R, 0) \
  P(20, LocalFile, text, RW, 0) \
  P(21, LocalHost, text, RW, 0) \
  P(22, LockOwner, text, RW, 0) \
  P(23, LockScope, text, RW, 0) \
  P(24, LockTimeout, integer, RW, 0) \
  P(25, LockTokens, text, RW, 0) \
  P(26, LockType, text, RW, 0) \
  P(27, NamespaceCount, integer, RW, 0) \
  P(28, NamespacePrefix, text, RW, 1) \
  P(29, NamespaceURI, text, RW, 1) \
  P(30, OtherHeaders, text, RW, 0) \
  P(31, ParsedHeaderCount, integer, R, 0) \
  P(32, ParsedHeaderField, text, R, 1) \
  P(33, ParsedHeaderValue, text, R, 1) \
  P(34, Password, text, RW, 0) \
  P(35, PropertyCount, integer, RW, 0) \
  P(36, PropertyAttr, text, RW, 1) \
  P(37, PropertyName, text, RW, 1) \
  P(38, PropertyNamespaceURI, text, RW, 1) \
  P(39, PropertyOperation, integer, RW, 1) \
  P(40, PropertyStatus, text, R, 1) \
  P(41, PropertyValue, text, RW, 1) \
  P(42, ProxyAuthScheme, integer, RW, 0) \
  P(43, ProxyAutoDetect, integer, RW, 0) \
  P(44, ProxyPassword, text, RW, 0) \
  P(45, ProxyPort, integer, RW, 0) \
  P(46, ProxyServer, text, RW, 0) \
  P(47, ProxySSL, integer, RW, 0) \
  P(48, ProxyUser, text, RW, 0) \
  P(49, Referer, text, RW, 0) \
  P(50, ResourceCount, integer, R, 0) \
  P(51, ResourceContentLanguage, text, R, 1) \
  P(52, ResourceContentLength, text, R, 1) \
  P(53, ResourceContentType, text, R, 1) \
  P(54, ResourceDisplayName, text, R, 1) \
  P(55, ResourceLastModified, text, R, 1) \
  P(56, ResourceURI, text, R, 1) \
  P(57, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(58, SSLCertEncoded, bytes, RW, 0) \
  P(59, SSLCertStore, bytes, RW, 0) \
  P(60, SSLCertStorePassword, text, RW, 0) \
  P(61, SSLCertStoreType, integer, RW, 0) \
  P(62, SSLCertSubject, text, RW, 0) \
  P(63, SSLServerCertEncoded, bytes, R, 0) \
  P(64, StatusLine, text, R, 0) \
  P(65, Timeout, integer, RW, 0) \
  P(66, TransferredData, bytes, R, 0) \
  P(67, TransferredDataLimit, int64, RW, 0) \
  P(68, TransferredHeaders, text, R, 0) \
  P(69, User, text, RW, 0)

#define NK_WEBDAVS_EVENTS(E) \
  NK_HTTP_EVENTS(E)          \
  E(12, SSLServerAuthentication) \
  E(13, SSLStatus)           \
  E(14, DirList)             \
  E(15, ResourceProperties)

NK_DESCRIPTION(WebDAVS, NK_WEBDAVS_METHODS, NK_WEBDAVS_PROPERTIES, NK_WEBDAVS_EVENTS)

namespace netkit {

struct DavResource {
  std::string uri, displayName, contentLength, contentType, contentLanguage, lastModified;
  bool collection = false;
};
struct DavProperty {
  std::string name, namespaceURI, value, status, attr;
  int operation = 0;
};

//! Reads a multistatus document into resources and properties. Answers 0, malformedXml,
//! protocolError (a DOCTYPE, or responses none of which has an href) or tooLarge.
int davParseMultistatus(const std::string& text, std::vector<DavResource>& resources, std::vector<DavProperty>& properties);

class WebDavClient final : public HttpClient {
 public:
  WebDavClient(EventSink sink, void* owner);
  ~WebDavClient() override;

  struct Dav;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int request(const char* verb, const std::string& url, const std::string* body, std::vector<std::string> headers, bool fromFile = false);
  int propfind(const std::string& url, const std::string& body, const char* depth);
  Dav* m_dav;
};

}  // namespace netkit

NK_DECLARE_FLAT(WebDAVS)
NK_DECLARE_MOCK(WebDAVS)
