// netkit/web/nk_soap.h — SOAPS, the SOAP 1.1 client on the web client.
//
// BuildPacket writes the envelope into SOAPPacket: the namespaces added, SOAPHeader inside
// Header, and in Body the element Method in MethodURI (prefix "m") with one child per parameter
// (a name without a prefix gets "m:"; values escaped unless ValueFormat is 1, XML). SendPacket
// posts SOAPPacket to URL as text/xml with SOAPAction (ActionURI, else MethodURI#Method) and
// leaves the reply in SOAPPacket. EvalPacket reads it: a Fault fills FaultCode, FaultString and
// FaultActor and answers serverRefused; otherwise the response element's children become the
// parameters and the first one's value is ReturnValue. A reply with a DOCTYPE is refused
// (protocolError): no DTD, no entity, no network access is ever taken from a reply. XPath and
// the X* and Attr* properties walk the reply as netkit's XML reader does. SendRequest is
// BuildPacket, SendPacket and EvalPacket.
#pragma once
#include <string>
#include <vector>

#include "netkit/nk_textencoder.h"
#include "netkit/web/nk_http.h"

#define NK_SOAPS_METHODS(M)             \
  M(2, AddCookie, "tt", false, false)   \
  M(3, AddNamespace, "tt", false, false) \
  M(4, AddParam, "tt", false, false)    \
  M(5, Attr, "t", true, false)          \
  M(6, BuildPacket, "", false, false)   \
  M(7, Config, "t", true, false)        \
  M(8, DoEvents, "", false, false)      \
  M(9, EvalPacket, "", false, false)    \
  M(10, Interrupt, "", false, true)     \
  M(11, Reset, "", false, false)        \
  M(12, SendPacket, "", false, false)   \
  M(13, SendRequest, "", false, false)  \
  M(14, Value, "t", true, false)

#define NK_SOAPS_PROPERTIES(P)                   \
  P(1, Accept, text, RW, 0)                      \
  P(2, ActionURI, text, RW, 0)                   \
  P(3, AuthScheme, integer, RW, 0)               \
  P(4, Connected, integer, RW, 0)                \
  P(5, ContentType, text, RW, 0)                 \
  P(6, CookieCount, integer, RW, 0)              \
  P(7, CookieDomain, text, R, 1)                 \
  P(8, CookieExpiration, text, R, 1)             \
  P(9, CookieName, text, RW, 1)                  \
  P(10, CookiePath, text, R, 1)                  \
  P(11, CookieSecure, integer, R, 1)             \
  P(12, CookieValue, text, RW, 1)                \
  P(13, FaultActor, text, R, 0)                  \
  P(14, FaultCode, text, R, 0)                   \
  P(15, FaultString, text, R, 0)                 \
  P(16, FirewallAutoDetect, integer, RW, 0)      \
  P(17, FirewallType, integer, RW, 0)            \
  P(18, FirewallHost, text, RW, 0)               \
  P(19, FirewallPassword, text, RW, 0)           \
  P(20, FirewallPort, integer, RW, 0)            \
  P(21, FirewallUser, text, RW, 0)               \
  P(22, FollowRedirects, integer, RW, 0)         \
  P(23, Idle, integer, R, 0)                     \
  P(24, IfModifiedSince, text, RW, 0)            \
  P(25, LocalFile, text, RW, 0)                  \
  P(26, LocalHost, text, RW, 0)                  \
  P(27, Method, text, RW, 0)                     \
  P(28, MethodURI, text, RW, 0)                  \
  P(29, NamespaceCount, integer, RW, 0)          \
  P(30, NamespacePrefix, text, RW, 1)            \
  P(31, NamespaceURI, text, RW, 1)               \
  P(32, OtherHeaders, text, RW, 0)               \
  P(33, ParamCount, integer, RW, 0)              \
  P(34, ParamAttrs, text, RW, 1)                 \
  P(35, ParamName, text, RW, 1)                  \
  P(36, ParamValue, text, RW, 1)                 \
  P(37, ParsedHeaderCount, integer, R, 0)        \
  P(38, ParsedHeaderField, text, R, 1)           \
  P(39, ParsedHeaderValue, text, R, 1)           \
  P(40, Password, text, RW, 0)                   \
  P(41, Pragma, text, RW, 0)                     \
  P(42, ProxyAuthScheme, integer, RW, 0)         \
  P(43, ProxyAutoDetect, integer, RW, 0)         \
  P(44, ProxyPassword, text, RW, 0)              \
  P(45, ProxyPort, integer, RW, 0)               \
  P(46, ProxyServer, text, RW, 0)                \
  P(47, ProxySSL, integer, RW, 0)                \
  P(48, ProxyUser, text, RW, 0)                  \
  P(49, Referer, text, RW, 0)                    \
  P(50, ReturnValue, text, R, 0)                 \
  P(51, SOAPEncoding, text, RW, 0)               \
  P(52, SOAPHeader, text, RW, 0)                 \
  P(53, SOAPPacket, text, RW, 0)                 \
  P(54, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(55, SSLCertEncoded, bytes, RW, 0)            \
  P(56, SSLCertStore, bytes, RW, 0)              \
  P(57, SSLCertStorePassword, text, RW, 0)       \
  P(58, SSLCertStoreType, integer, RW, 0)        \
  P(59, SSLCertSubject, text, RW, 0)             \
  P(60, SSLServerCertEncoded, bytes, R, 0)       \
  P(61, StatusLine, text, R, 0)                  \
  P(62, Timeout, integer, RW, 0)                 \
  P(63, TransferredData, bytes, R, 0)            \
  P(64, TransferredDataLimit, int64, RW, 0)      \
  P(65, TransferredHeaders, text, R, 0)          \
  P(66, URL, text, RW, 0)                        \
  P(67, User, text, RW, 0)                       \
  P(68, ValueFormat, integer, RW, 0)             \
  P(69, AttrCount, integer, R, 0)                \
  P(70, AttrName, text, R, 1)                    \
  P(71, AttrNamespace, text, R, 1)               \
  P(72, AttrPrefix, text, R, 1)                  \
  P(73, AttrValue, text, R, 1)                   \
  P(74, XChildren, integer, R, 0)                \
  P(75, XElement, text, R, 0)                    \
  P(76, XNamespace, text, R, 0)                  \
  P(77, XParent, text, R, 0)                     \
  P(78, XPath, text, RW, 0)                      \
  P(79, XPrefix, text, R, 0)                     \
  P(80, XText, text, R, 0)

#define NK_SOAPS_EVENTS(E) \
  NK_HTTP_EVENTS(E)        \
  E(12, SSLServerAuthentication) \
  E(13, SSLStatus)

NK_DESCRIPTION(SOAPS, NK_SOAPS_METHODS, NK_SOAPS_PROPERTIES, NK_SOAPS_EVENTS)

namespace netkit {

//! True when the document declares a DOCTYPE (a reply that may carry entities).
bool xmlHasDoctype(const std::string& text);

class SoapClient final : public HttpClient {
 public:
  SoapClient(EventSink sink, void* owner);
  ~SoapClient() override;

  struct Soap;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int buildPacket();
  int sendPacket();
  int evalPacket();
  Soap* m_soap;
};

}  // namespace netkit

NK_DECLARE_FLAT(SOAPS)
NK_DECLARE_MOCK(SOAPS)
