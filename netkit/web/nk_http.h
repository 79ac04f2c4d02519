// netkit/web/nk_http.h — HTTP and HTTPS, the web client components, on libcurl.
//
// One curl handle per component, reused from request to request (connections, DNS and TLS
// sessions stay warm). Get, Head, Post, Put and Delete take the URL (empty: the URL property);
// HTTPMethod replaces the verb. The request headers come from their properties and from
// OtherHeaders, whose every line must be "Name: value" (badValue otherwise, so no text can add
// a header or a request of its own). The reply: StatusLine, ParsedHeader* and
// TransferredHeaders of the last response, the body in TransferredData or, with LocalFile set,
// in that file: written to a temporary file beside it and renamed only once the transfer is
// whole and the status below 300, so a failed download leaves the old file (or none).
//
// TransferredDataLimit bounds the body in memory; 0 means 256 MiB. A longer body keeps its first
// bytes and answers tooLarge. A status of 400 or more answers httpStatus, the body kept.
// Redirects (FollowRedirects: 0 never, 1 always, 2 same scheme) stay on http and https, at most
// 10 hops, and credentials go to the first host only. Timeout (seconds, 0 none) bounds the
// connect and any stall of the transfer. Interrupt (lock-free) ends the transfer from another
// thread. AuthScheme: 0 Basic, 1 Digest, 3 none, 4 NTLM, 5 Negotiate (2 sends nothing).
// Cookies: those added or received (Set-Cookie, kept by curl's cookie engine) are sent with the
// next request; CookieCount = 0 forgets them.
//
// HTTPS verifies the server as the transport does (system CAs plus Config("SSLCAFile=..."), the
// host name or address), or accepts exactly SSLAcceptServerCertEncoded; the client certificate
// comes from SSLCertStore (types as nk_transport.h) chosen by SSLCertSubject.
// SSLServerCertEncoded answers the server's certificate as PEM. ProxySSL: 0 automatic,
// 1 always (TLS to the proxy), 2 never, 3 tunnel.
// FirewallType (0 none, 1 tunnel, 2 SOCKS4, 3 SOCKS5, 10 SOCKS4a) goes through FirewallHost
// before the proxy, if any.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_HTTP_METHODS(M)            \
  M(2, AddCookie, "tt", false, false) \
  M(3, Config, "t", true, false)      \
  M(4, Delete, "t", false, false)     \
  M(5, DoEvents, "", false, false)    \
  M(6, Get, "t", false, false)        \
  M(7, Head, "t", false, false)       \
  M(8, Interrupt, "", false, true)    \
  M(9, Post, "t", false, false)       \
  M(10, Put, "t", false, false)       \
  M(11, ResetHeaders, "", false, false)

// The request and reply properties both components share, from a first id on.
#define NK_HTTP_COMMON_A(P)                 \
  P(1, Accept, text, RW, 0)                 \
  P(2, AllowHTTPCompression, integer, RW, 0) \
  P(3, AttachedFile, text, RW, 0)           \
  P(4, AuthScheme, integer, RW, 0)          \
  P(5, Connected, integer, RW, 0)           \
  P(6, ContentType, text, RW, 0)            \
  P(7, CookieCount, integer, RW, 0)         \
  P(8, CookieDomain, text, R, 1)            \
  P(9, CookieExpiration, text, R, 1)        \
  P(10, CookieName, text, RW, 1)            \
  P(11, CookiePath, text, R, 1)             \
  P(12, CookieSecure, integer, R, 1)        \
  P(13, CookieValue, text, RW, 1)           \
  P(14, FirewallAutoDetect, integer, RW, 0) \
  P(15, FirewallType, integer, RW, 0)       \
  P(16, FirewallHost, text, RW, 0)          \
  P(17, FirewallPassword, text, RW, 0)      \
  P(18, FirewallPort, integer, RW, 0)       \
  P(19, FirewallUser, text, RW, 0)          \
  P(20, FollowRedirects, integer, RW, 0)    \
  P(21, From, text, RW, 0)                  \
  P(22, HTTPMethod, text, RW, 0)            \
  P(23, Idle, integer, R, 0)                \
  P(24, IfModifiedSince, text, RW, 0)       \
  P(25, LocalFile, text, RW, 0)             \
  P(26, LocalHost, text, RW, 0)             \
  P(27, OtherHeaders, text, RW, 0)          \
  P(28, ParsedHeaderCount, integer, R, 0)   \
  P(29, ParsedHeaderField, text, R, 1)      \
  P(30, ParsedHeaderValue, text, R, 1)      \
  P(31, Password, text, RW, 0)              \
  P(32, PostData, bytes, RW, 0)             \
  P(33, Pragma, text, RW, 0)                \
  P(34, ProxyAuthScheme, integer, RW, 0)    \
  P(35, ProxyAutoDetect, integer, RW, 0)    \
  P(36, ProxyPassword, text, RW, 0)         \
  P(37, ProxyPort, integer, RW, 0)          \
  P(38, ProxyServer, text, RW, 0)

#define NK_HTTP_PROPERTIES(P)              \
  NK_HTTP_COMMON_A(P)                      \
  P(39, ProxyUser, text, RW, 0)            \
  P(40, Range, text, RW, 0)                \
  P(41, Referer, text, RW, 0)              \
  P(42, StatusLine, text, R, 0)            \
  P(43, Timeout, integer, RW, 0)           \
  P(44, TransferredData, bytes, R, 0)      \
  P(45, TransferredDataLimit, int64, RW, 0) \
  P(46, TransferredHeaders, text, R, 0)    \
  P(47, URL, text, RW, 0)                  \
  P(48, URLPath, text, RW, 0)              \
  P(49, URLPort, integer, RW, 0)           \
  P(50, URLScheme, text, RW, 0)            \
  P(51, URLServer, text, RW, 0)            \
  P(52, User, text, RW, 0)

#define NK_HTTPS_PROPERTIES(P)                   \
  NK_HTTP_COMMON_A(P)                            \
  P(39, ProxySSL, integer, RW, 0)                \
  P(40, ProxyUser, text, RW, 0)                  \
  P(41, Range, text, RW, 0)                      \
  P(42, Referer, text, RW, 0)                    \
  P(43, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(44, SSLCertEncoded, bytes, RW, 0)            \
  P(45, SSLCertStore, bytes, RW, 0)              \
  P(46, SSLCertStorePassword, text, RW, 0)       \
  P(47, SSLCertStoreType, integer, RW, 0)        \
  P(48, SSLCertSubject, text, RW, 0)             \
  P(49, SSLServerCertEncoded, bytes, R, 0)       \
  P(50, StatusLine, text, R, 0)                  \
  P(51, Timeout, integer, RW, 0)                 \
  P(52, TransferredData, bytes, R, 0)            \
  P(53, TransferredDataLimit, int64, RW, 0)      \
  P(54, TransferredHeaders, text, R, 0)          \
  P(55, URL, text, RW, 0)                        \
  P(56, URLPath, text, RW, 0)                    \
  P(57, URLPort, integer, RW, 0)                 \
  P(58, URLScheme, text, RW, 0)                  \
  P(59, URLServer, text, RW, 0)                  \
  P(60, User, text, RW, 0)

#define NK_HTTP_EVENTS(E) \
  E(1, Connected)         \
  E(2, ConnectionStatus)  \
  E(3, Disconnected)      \
  E(4, EndTransfer)       \
  E(5, Error)             \
  E(6, Header)            \
  E(7, Log)               \
  E(8, Redirect)          \
  E(9, SetCookie)         \
  E(10, StartTransfer)    \
  E(11, Transfer)

#define NK_HTTPS_EVENTS(E) \
  NK_HTTP_EVENTS(E)        \
  E(12, SSLServerAuthentication) \
  E(13, SSLStatus)

NK_DESCRIPTION(HTTP, NK_HTTP_METHODS, NK_HTTP_PROPERTIES, NK_HTTP_EVENTS)
NK_DESCRIPTION(HTTPS, NK_HTTP_METHODS, NK_HTTPS_PROPERTIES, NK_HTTPS_EVENTS)

namespace netkit {

//! curl_global_init / curl_global_cleanup; the host calls them once, at start and at stop.
void httpGlobalInit();
void httpGlobalCleanup();

//! The in-memory body limit when TransferredDataLimit is 0.
inline constexpr int64_t kHttpDefaultDataLimit = int64_t{256} << 20;
//! Reply headers beyond this many bytes end the transfer (protocolError).
inline constexpr size_t kHttpMaxHeaderBytes = size_t{1} << 20;

//! Checks OtherHeaders: every non-empty line "Name: value" with a token name and no control
//! bytes; answers the header lines, or false.
bool httpSplitHeaderLines(const std::string& text, std::vector<std::string>& lines);

//! The web client; `tls` adds the certificate properties. Properties are addressed by name, so
//! one implementation serves every description that uses these names.
class HttpClient : public Component {
 public:
  HttpClient(EventSink sink, void* owner, const ComponentDescription& description);
  ~HttpClient() override;

  const char* className() const override { return m_description.name; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

  struct State;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

  //! One request as Get does it; with `body` that body is sent (with `verb` as the method), and
  //! `headers` ("Name: value") go out after the properties' own. `fromFile` sends LocalFile.
  int perform(const char* verb, const std::string& url, const std::string* body = nullptr,
              const std::vector<std::string>* headers = nullptr, bool fromFile = false);
  const std::string& replyBody() const;
  long replyStatus() const;
  const std::string& url() const;
  const void* answer(const std::string& text, int* length);
  //! The property's name when this client does not know it (for the components built on it).
  bool knowsProperty(const PropertyInfo& info) const;

 private:

  const ComponentDescription& m_description;
  State* m_state;
  ByteValue m_answer;
};

class HttpPlainClient final : public HttpClient {
 public:
  HttpPlainClient(EventSink sink, void* owner) : HttpClient(sink, owner, kHTTPDescription) {}
};
class HttpsClient final : public HttpClient {
 public:
  HttpsClient(EventSink sink, void* owner) : HttpClient(sink, owner, kHTTPSDescription) {}
};

}  // namespace netkit

NK_DECLARE_FLAT(HTTP)
NK_DECLARE_MOCK(HTTP)
NK_DECLARE_FLAT(HTTPS)
NK_DECLARE_MOCK(HTTPS)
