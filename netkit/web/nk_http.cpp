// netkit/web/nk_http.cpp — the web client on libcurl.
#include "netkit/web/nk_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "netkit/nk_transport.h"

namespace netkit {

// The types the client state holds live outside the unnamed namespace: State is a member of
// an exported class.
namespace http_client_types {
// Every property either component may have, addressed by name.
enum class HttpField : int {
  // The first value is 0 and stands for "no such property". Slots of State::fields that match no
  // name keep it, and setProperty and getProperty send it to their default branch.
  unknown, Accept, AllowHTTPCompression, AttachedFile, AuthScheme, Connected, ContentType, CookieCount, CookieDomain,
  CookieExpiration, CookieName, CookiePath, CookieSecure, CookieValue, FirewallAutoDetect, FirewallType, FirewallHost,
  FirewallPassword, FirewallPort, FirewallUser, FollowRedirects, From, HTTPMethod, Idle, IfModifiedSince, LocalFile,
  LocalHost, OtherHeaders, ParsedHeaderCount, ParsedHeaderField, ParsedHeaderValue, Password, PostData, Pragma,
  ProxyAuthScheme, ProxyAutoDetect, ProxyPassword, ProxyPort, ProxyServer, ProxySSL, ProxyUser, Range, Referer,
  SSLAcceptServerCertEncoded, SSLCertEncoded, SSLCertStore, SSLCertStorePassword, SSLCertStoreType, SSLCertSubject,
  SSLServerCertEncoded, StatusLine, Timeout, TransferredData, TransferredDataLimit, TransferredHeaders, URL, URLPath,
  URLPort, URLScheme, URLServer, User,
};

// Serves two lists in State: cookies set by the script, where just name and value get filled in,
// and cookies read back from curl, where the other members are filled as well.
struct HttpCookie {
  std::string name, value, domain, path, expiration;
  bool secure = false;
};

// One parsed reply header. The field keeps the spelling the server sent, and the value is trimmed,
// with folded continuation lines joined by one space.
struct HttpHeader {
  std::string field, value;
};
}  // namespace http_client_types
using http_client_types::HttpCookie;
using http_client_types::HttpField;
using http_client_types::HttpHeader;

namespace {

// Pairs the text of a property name with its enum value, so that the property tables of the
// component descriptions can be matched by name and not by number.
struct HttpFieldName {
  const char* name;
  HttpField field;
};
// The macro makes both halves from one token, so text and enum value cannot drift apart. A new
// property needs an entry in the enum and one here; with the enum entry alone the name would still
// resolve to unknown.
#define NK_HTTP_FIELD(name) {#name, HttpField::name},
constexpr HttpFieldName kHttpFieldNames[] = {
    NK_HTTP_FIELD(Accept) NK_HTTP_FIELD(AllowHTTPCompression) NK_HTTP_FIELD(AttachedFile) NK_HTTP_FIELD(AuthScheme)
    NK_HTTP_FIELD(Connected) NK_HTTP_FIELD(ContentType) NK_HTTP_FIELD(CookieCount) NK_HTTP_FIELD(CookieDomain)
    NK_HTTP_FIELD(CookieExpiration) NK_HTTP_FIELD(CookieName) NK_HTTP_FIELD(CookiePath) NK_HTTP_FIELD(CookieSecure)
    NK_HTTP_FIELD(CookieValue) NK_HTTP_FIELD(FirewallAutoDetect) NK_HTTP_FIELD(FirewallType) NK_HTTP_FIELD(FirewallHost)
    NK_HTTP_FIELD(FirewallPassword) NK_HTTP_FIELD(FirewallPort) NK_HTTP_FIELD(FirewallUser) NK_HTTP_FIELD(FollowRedirects)
    NK_HTTP_FIELD(From) NK_HTTP_FIELD(HTTPMethod) NK_HTTP_FIELD(Idle) NK_HTTP_FIELD(IfModifiedSince) NK_HTTP_FIELD(LocalFile)
    NK_HTTP_FIELD(LocalHost) NK_HTTP_FIELD(OtherHeaders) NK_HTTP_FIELD(ParsedHeaderCount) NK_HTTP_FIELD(ParsedHeaderField)
    NK_HTTP_FIELD(ParsedHeaderValue) NK_HTTP_FIELD(Password) NK_HTTP_FIELD(PostData) NK_HTTP_FIELD(Pragma)
    NK_HTTP_FIELD(ProxyAuthScheme) NK_HTTP_FIELD(ProxyAutoDetect) NK_HTTP_FIELD(ProxyPassword) NK_HTTP_FIELD(ProxyPort)
    NK_HTTP_FIELD(ProxyServer) NK_HTTP_FIELD(ProxySSL) NK_HTTP_FIELD(ProxyUser) NK_HTTP_FIELD(Range) NK_HTTP_FIELD(Referer)
    NK_HTTP_FIELD(SSLAcceptServerCertEncoded) NK_HTTP_FIELD(SSLCertEncoded) NK_HTTP_FIELD(SSLCertStore)
    NK_HTTP_FIELD(SSLCertStorePassword) NK_HTTP_FIELD(SSLCertStoreType) NK_HTTP_FIELD(SSLCertSubject)
    NK_HTTP_FIELD(SSLServerCertEncoded) NK_HTTP_FIELD(StatusLine) NK_HTTP_FIELD(Timeout) NK_HTTP_FIELD(TransferredData)
    NK_HTTP_FIELD(TransferredDataLimit) NK_HTTP_FIELD(TransferredHeaders) NK_HTTP_FIELD(URL) NK_HTTP_FIELD(URLPath)
    NK_HTTP_FIELD(URLPort) NK_HTTP_FIELD(URLScheme) NK_HTTP_FIELD(URLServer) NK_HTTP_FIELD(User)};
#undef NK_HTTP_FIELD

// Linear search with an exact, case-sensitive match. The constructor runs it for the properties of
// the description and stores the results by id, so later property access is an array lookup
// without string compares.
HttpField httpFieldOf(const char* name) {
  for (const HttpFieldName& f : kHttpFieldNames)
    if (std::strcmp(f.name, name) == 0) return f.field;
  // A name with no entry is not an error here: the property then reads as unknownProperty and
  // refuses writes as readOnlyProperty.
  return HttpField::unknown;
}

int httpCode(ResultKind k) { return static_cast<int>(k); }

// Accepts printable ASCII other than the separators listed, the form HTTP gives to header names
// and methods. The range test must stay first: strchr also finds the terminating zero, so a zero
// byte would otherwise count as a separator match and not as out of range.
bool httpIsTokenChar(unsigned char c) {
  return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Writes the certificate as PEM into a memory BIO and returns a copy of the text. The caller keeps
// ownership of cert.
std::string httpPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer handed out belongs to the BIO, so the text has to be copied before BIO_free. A
  // length of zero or less gives an empty string.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// Returns the binary DER form, which allows two certificates to be compared byte by byte whatever
// text form they came in. An encoding failure gives "".
std::string httpDer(X509* cert) {
  // With a null target i2d_X509 just reports the size; the second call below does the writing.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets this separate
  // variable and not the string's own data pointer.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// Strips spaces and tabs at both ends, and CR and LF at the end, which is where curl leaves them
// on a header line. Text of blanks alone gives "", since the second loop stops where the first one
// ended.
std::string httpTrim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

}  // namespace

// Splits header text into lines without their line ends and checks each one. Both LF and CRLF end
// a line and blank lines are skipped. "A: 1\r\nB: 2" gives "A: 1" and "B: 2". The first bad line
// returns false, with the lines accepted before it still in the vector, so callers must look at
// the result first.
bool httpSplitHeaderLines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  size_t at = 0;
  // The comparison admits at == size, so text ending in a line feed gets one more round with an
  // empty line, which is skipped. The last line sets at to size + 1, and that ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A line needs a colon with at least one character before it. A folded continuation line is
    // refused as well, either here or by the name check, because a blank is not a token character.
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t k = 0; k < colon; ++k)
      if (!httpIsTokenChar(static_cast<unsigned char>(line[k]))) return false;
    // Control characters other than tab are refused in the value. A lone CR inside the line falls
    // under this, so a value cannot carry a line break of its own into the request. Bytes from 128
    // up pass.
    for (size_t k = colon + 1; k < line.size(); ++k) {
      auto c = static_cast<unsigned char>(line[k]);
      if ((c < 32 && c != '\t') || c == 127) return false;
    }
    lines.push_back(line);
  }
  return true;
}

// Sets up curl's process-wide state and belongs before the first HttpClient is built. curl counts
// these calls, so each one needs its own httpGlobalCleanup, after the last handle is gone.
void httpGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void httpGlobalCleanup() { curl_global_cleanup(); }

// Holds the request settings, the reply and the curl handles of one client. The address of this
// object is what curl's callbacks receive, so it must stay in place for as long as a transfer
// runs.
struct HttpClient::State {
  // May be null when curl_easy_init fails; perform checks for that. Options set on it stay from
  // one request to the next, which is why perform begins by resetting those it uses.
  CURL* curl = nullptr;
  // Holds the cookie store, apart from the easy handle, so that the cookies survive when Connected
  // = 0 replaces the handle.
  CURLSH* share = nullptr;
  std::vector<HttpField> fields;  // by property id
  // Set by the constructor when the description has an SSLCertStore property. It decides whether
  // https is accepted and whether the TLS options are set.
  bool tls = false;

  // Request.
  std::string accept, attachedFile, contentType, from, httpMethod, ifModifiedSince, localFile, localHost;
  std::string otherHeaders, password, pragma, range, referer, url, user;
  // Raw bytes with a length, so the body may contain zero bytes. A body passed to perform and a
  // readable file named for sending both take its place.
  ByteValue postData;
  // The timeout is in seconds; 0 turns off both the stall check and the connect limit that perform
  // sets.
  int allowCompression = 0, authScheme = 0, followRedirects = 0, timeout = 60;
  int firewallAutoDetect = 0, firewallType = 0, firewallPort = 0;
  std::string firewallHost, firewallUser, firewallPassword;
  int proxyAuthScheme = 0, proxyAutoDetect = 0, proxyPort = 80, proxySSL = 0;
  std::string proxyServer, proxyUser, proxyPassword;
  // The limit as the script set it. 0 means that the built-in default applies; perform turns it
  // into cap.
  int64_t dataLimit = 0;
  std::vector<HttpCookie> cookies;  // added by the script
  // TLS.
  TlsOptions tlsOptions;
  // The bytes stay as the script gave them and are parsed when a TLS connection is set up. If both
  // are filled, certStore wins over certEncoded.
  ByteValue acceptCert, certEncoded, certStore;
  // Taken during the handshake before any verdict on the certificate, so it can be read after a
  // refused connection too. perform empties it at the start.
  std::string serverCertPem;
  // The host of the URL without IPv6 brackets, kept for httpVerifyPeer, which runs deep inside the
  // handshake and sees no URL.
  std::string verifyHost;

  // Reply.
  std::string statusLine, headersText;
  std::vector<HttpHeader> headers;
  std::string data;
  // The callbacks can tell curl no more than "stop", which comes back as one general write error.
  // These flags keep the reason, so perform can report the right result.
  bool overLimit = false, headerOverflow = false;
  // The largest body kept in memory for the current request, never above INT_MAX because property
  // lengths are int. A body written to a file is not measured against it.
  int64_t cap = 0;
  std::FILE* out = nullptr;
  // Non-empty while a partial file may exist on disk. perform either renames that file to
  // LocalFile or removes it, and then clears the name.
  std::string tempName;
  // 0 until the first body chunk or the end of the transfer. httpOnBody uses the 0 as its sign
  // that the body's destination is still to be chosen.
  long status = 0;
  bool bodyToFile = false;
  bool replyToFile = true;  // false when LocalFile is what is sent
  // When this is set, httpOnRead sends from the file; otherwise it sends inLeft bytes starting at
  // inData.
  std::FILE* in = nullptr;
  int64_t inLeft = 0;
  // Points into the caller's body or into postData without owning it, so neither may change while
  // the transfer runs.
  const char* inData = nullptr;

  // Atomic because Interrupt has to come from another thread: the one that started the request is
  // held inside curl_easy_perform.
  std::atomic<bool> interrupt{false};
  bool stalled = false;
  // The time of the last progress and the byte counts seen then. The counts start at -1, which no
  // real count equals, so the first progress call registers as movement.
  int64_t lastMoved = 0, lastDown = -1, lastUp = -1;
  std::atomic<bool> busy{false};
  std::vector<HttpCookie> received;  // curl's cookie engine, read after each request
  // curl writes here during a transfer, so the buffer has to live as long as the handle uses it.
  // An empty string makes perform fall back to curl's general text for the error code.
  char errorBuffer[CURL_ERROR_SIZE] = "";
};

namespace {
using HttpState = HttpClient::State;

// Called by curl once for each header line. It keeps the raw text for TransferredHeaders and the
// split form for the ParsedHeader properties. A return value other than n makes curl end the
// transfer.
size_t httpOnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<HttpState*>(user);
  size_t n = size * count;
  // Checked before the line is stored, so the kept text does not grow past the limit. The flag
  // lets perform name the cause.
  if (s->headersText.size() + n > kHttpMaxHeaderBytes) {
    s->headerOverflow = true;
    return 0;
  }
  std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after a redirect or a 100 Continue): only the last one is kept.
    s->headers.clear();
    s->headersText.clear();
    s->statusLine = httpTrim(line);
  } else {
    std::string t = httpTrim(line);
    if (!t.empty()) {
      // A line that starts with a blank continues the header before it. "X: a" followed by "  b"
      // gives the value "a b". With no header to continue, the line is parsed like an ordinary
      // one.
      if ((line[0] == ' ' || line[0] == '\t') && !s->headers.empty()) {
        s->headers.back().value += " " + t;
      } else {
        size_t colon = t.find(':');
        if (colon != std::string::npos) s->headers.push_back({t.substr(0, colon), httpTrim(t.substr(colon + 1))});
      }
    }
  }
  // The untrimmed line is appended, after the clearing above, so the text begins with the status
  // line of the last response.
  s->headersText += line;
  return n;
}

// Called by curl for each piece of the body. It sends the piece to a temporary file or to memory
// and returns the number of bytes taken; fewer than n ends the transfer with a write error.
size_t httpOnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<HttpState*>(user);
  size_t n = size * count;
  // The destination is chosen once, at the first piece. Only a 2xx reply goes to LocalFile: the
  // body of a 404, for example, stays in memory for TransferredData and leaves an existing file
  // alone.
  if (s->status == 0) {
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
    s->bodyToFile = s->replyToFile && !s->localFile.empty() && s->status >= 200 && s->status < 300;
  }
  if (s->bodyToFile) {
    if (s->out == nullptr) {
      // The temporary file sits beside the target, so the rename at the end stays within one file
      // system and replaces the target in one step. Readers of LocalFile do not see a half-written
      // body. mkstemp fills in the six X characters in place.
      s->tempName = s->localFile + ".partXXXXXX";
      int fd = mkstemp(s->tempName.data());
      if (fd < 0) {
        // No file was made, so the name is cleared to keep perform from removing something else.
        s->tempName.clear();
        return 0;
      }
      s->out = fdopen(fd, "wb");
      if (s->out == nullptr) {
        ::close(fd);
        // Here the file does exist. Its name is kept, and perform removes it.
        return 0;
      }
    }
    // With an element size of 1 the result counts bytes. A short write, on a full disk for
    // example, is therefore what stops curl.
    return std::fwrite(data, 1, n, s->out);
  }
  int64_t room = s->cap - static_cast<int64_t>(s->data.size());
  // With a cap of 100 and 80 bytes held, a piece of 50 adds 20 bytes and stops. The script can
  // then still read the first 100 bytes along with the tooLarge result.
  if (static_cast<int64_t>(n) > room) {
    s->data.append(data, static_cast<size_t>(room > 0 ? room : 0));
    s->overLimit = true;
    return 0;
  }
  if (s->data.empty()) {
    // Reserving the announced length once spares repeated copying as the string grows. The length
    // comes from the server, so it is cut to the cap; when it is unknown, curl reports -1 and
    // nothing is reserved.
    curl_off_t expected = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected > 0) s->data.reserve(static_cast<size_t>(std::min<int64_t>(expected, s->cap)));
  }
  s->data.append(data, n);
  return n;
}

// Hands curl the next part of the request body; returning 0 means the end. The pointer and the
// remaining count move forward with each call, so perform has to set them up afresh for each
// request.
size_t httpOnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<HttpState*>(user);
  size_t n = size * count;
  if (s->in != nullptr) {
    size_t got = std::fread(buffer, 1, n, s->in);
    // fread returns 0 both at the end of the file and on an error. Without this test a read
    // failure would look like a body that simply ended early.
    if (got == 0 && std::ferror(s->in)) return CURL_READFUNC_ABORT;
    return got;
  }
  // With 10 bytes left and room for 4, the calls give 4, 4, 2 and then 0.
  size_t take = static_cast<size_t>(std::min<int64_t>(s->inLeft, static_cast<int64_t>(n)));
  std::memcpy(buffer, s->inData, take);
  s->inData += take;
  s->inLeft -= static_cast<int64_t>(take);
  return take;
}

// Milliseconds on the monotonic clock, which does not jump when the system time is set, so a clock
// change cannot trigger or hide a stall.
int64_t httpNowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Timeout bounds a stall: no byte in either direction for that long ends the transfer.
int httpOnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* s = static_cast<HttpState*>(user);
  // curl calls this regularly even when no data moves, so an interrupt takes effect on a silent
  // connection too, though not at once.
  if (s->interrupt.load()) return 1;
  int64_t now = httpNowMs();
  if (down != s->lastDown || up != s->lastUp) {
    s->lastDown = down;
    s->lastUp = up;
    s->lastMoved = now;
  }
  // The comparison is strict: with a timeout of 60, a pause of 60000 ms passes and 60001 ms ends
  // the transfer. A slow transfer that keeps moving is not cut off, however long it takes in
  // total.
  if (s->timeout > 0 && now - s->lastMoved > static_cast<int64_t>(s->timeout) * 1000) {
    // Returning 1 gives the same curl error as an interrupt; this flag lets perform report
    // timedOut.
    s->stalled = true;
    return 1;
  }
  return 0;
}

// Takes the place of OpenSSL's whole chain check, so it has to call X509_verify_cert itself. It
// returns 1 to accept the peer and 0 to end the handshake.
int httpVerifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* s = static_cast<HttpState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  s->serverCertPem = httpPem(leaf);
  if (!s->acceptCert.empty()) {
    std::string pinned = certificateToDer(std::string(s->acceptCert.data(), s->acceptCert.size()));
    // A byte-for-byte match with the certificate the script named accepts the peer without a chain
    // or name check. If that value yields no DER form, or another certificate, the ordinary check
    // follows.
    if (!pinned.empty() && pinned == httpDer(leaf)) return 1;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  in6_addr ip6;
  in_addr ip4;
  // Set by perform before the transfer starts.
  const std::string& host = s->verifyHost;
  if (inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // The expected host or address was placed in the parameters above, so this one call covers both
  // the chain and the name. A negative result, which means an internal error, counts as refused.
  return X509_verify_cert(store) == 1 ? 1 : 0;
}

// curl calls this with the fresh SSL_CTX before the handshake. It loads the client certificate
// settings and installs httpVerifyPeer. A return value other than CURLE_OK ends the connection
// attempt.
CURLcode httpOnSslContext(CURL*, void* ctx, void* arg) {
  auto* s = static_cast<HttpState*>(arg);
  auto* sslCtx = static_cast<SSL_CTX*>(ctx);
  // Works on a copy, so the adjustments below do not show up when the script reads the properties
  // back.
  TlsOptions options = s->tlsOptions;
  if (!s->certStore.empty()) options.certStore.assign(s->certStore.data(), s->certStore.size());
  else if (!s->certEncoded.empty()) {
    // SSLCertEncoded holds the certificate itself, so the store type is forced to the PEM blob
    // whatever SSLCertStoreType says.
    options.certStore.assign(s->certEncoded.data(), s->certEncoded.size());
    options.certStoreType = kStorePemBlob;
  }
  // A store without a subject gets "*" as its subject, and a subject without a store is dropped,
  // since there is nothing to look it up in.
  if (options.certSubject.empty() && !options.certStore.empty()) options.certSubject = "*";
  if (options.certStore.empty()) options.certSubject.clear();
  std::string detail;
  if (prepareTlsContext(sslCtx, options, detail) != 0) {
    std::snprintf(s->errorBuffer, sizeof s->errorBuffer, "%s", detail.c_str());
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_cert_verify_callback(sslCtx, httpVerifyPeer, s);
  return CURLE_OK;
}

// Translates curl's codes to the component's results. perform deals with write errors and stalls
// before calling it, because there the flags in State know more than the code does.
int httpFromCurl(CURLcode c) {
  switch (c) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST: return httpCode(ResultKind::resolveFailed);
    case CURLE_COULDNT_RESOLVE_PROXY: return httpCode(ResultKind::proxyFailed);
    case CURLE_COULDNT_CONNECT: return httpCode(ResultKind::connectFailed);
    case CURLE_OPERATION_TIMEDOUT: return httpCode(ResultKind::timedOut);
    case CURLE_ABORTED_BY_CALLBACK: return httpCode(ResultKind::interrupted);
    case CURLE_PEER_FAILED_VERIFICATION: return httpCode(ResultKind::certificateRejected);
    case CURLE_SSL_CERTPROBLEM: return httpCode(ResultKind::certificateLoad);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED: return httpCode(ResultKind::tlsFailed);
    case CURLE_TOO_MANY_REDIRECTS:
    // perform has already checked the scheme of the starting URL, so an unsupported protocol at
    // this point is taken as a redirect that led elsewhere, and is reported with the redirect
    // errors.
    case CURLE_UNSUPPORTED_PROTOCOL: return httpCode(ResultKind::tooManyRedirects);
    case CURLE_READ_ERROR: return httpCode(ResultKind::fileFailed);
    case CURLE_SEND_ERROR: return httpCode(ResultKind::sendFailed);
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return httpCode(ResultKind::connectionClosed);
    case CURLE_URL_MALFORMAT: return httpCode(ResultKind::badValue);
    default: return httpCode(ResultKind::protocolError);
  }
}

// 2 and 3 are valid property values with no counterpart in curl here. perform leaves the user name
// and password out for them.
long httpAuthMask(int scheme) {
  switch (scheme) {
    case 0: return CURLAUTH_BASIC;
    case 1: return CURLAUTH_DIGEST;
    case 4: return CURLAUTH_NTLM;
    case 5: return CURLAUTH_NEGOTIATE;
    default: return CURLAUTH_NONE;
  }
}

//! A part of a URL through CURLU ("" when the URL has none).
std::string httpUrlPart(const std::string& url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  // The flag lets schemes unknown to curl be parsed, so the URL properties can be read even when
  // perform would refuse the request.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

// Replaces one part of the URL and writes the whole back. The URL changes only if parsing, setting
// and rebuilding all succeed; otherwise it stays as it was and badValue is returned.
int httpSetUrlPart(std::string& url, CURLUPart part, const std::string& value) {
  CURLU* u = curl_url();
  std::string base = url.empty() ? "http://localhost/" : url;
  int rc = httpCode(ResultKind::badValue);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, part, value.empty() ? nullptr : value.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      url = text;
      rc = 0;
    }
    curl_free(text);
  }
  curl_url_cleanup(u);
  return rc;
}

// Rebuilds the received list from curl's cookie store. It is a full copy taken after a request, so
// cookies from earlier requests that are still in the store appear again, and pointers into the
// old list become invalid.
void httpReadCookieEngine(HttpState& s) {
  s.received.clear();
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(s.curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  for (curl_slist* e = list; e != nullptr; e = e->next) {
    // Netscape form: domain, tailmatch, path, secure, expires, name, value.
    std::vector<std::string> f;
    std::string line = e->data;
    size_t at = 0;
    // Just the first six tabs split the line; the rest is the value, which may contain tabs
    // itself. A line with fewer tabs is skipped.
    for (int k = 0; k < 6; ++k) {
      size_t tab = line.find('\t', at);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    if (f.size() != 6) continue;
    f.push_back(line.substr(at));
    HttpCookie c;
    // curl marks HttpOnly cookies with this ten-character prefix on the domain, so
    // "#HttpOnly_example.org" becomes "example.org".
    c.domain = f[0].compare(0, 10, "#HttpOnly_") == 0 ? f[0].substr(10) : f[0];
    c.path = f[2];
    c.secure = f[3] == "TRUE";
    // An expiry of 0 marks a session cookie, and its expiration text stays empty.
    if (f[4] != "0") {
      time_t t = static_cast<time_t>(std::strtoll(f[4].c_str(), nullptr, 10));
      tm g{};
      gmtime_r(&t, &g);
      char text[64];
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
      c.expiration = text;
    }
    c.name = f[5];
    c.value = f[6];
    s.received.push_back(std::move(c));
  }
  // curl allocated the list for this call, and the caller has to free it. The strings were copied
  // above.
  curl_slist_free_all(list);
}

}  // namespace

// Builds the table from property id to field once, from the description. Both the plain and the
// TLS component run on this class, and the properties in the description decide which of the two
// it acts as.
HttpClient::HttpClient(EventSink sink, void* owner, const ComponentDescription& description)
    : Component(sink, owner), m_description(description), m_state(new State) {
  m_state->curl = curl_easy_init();
  // An empty file name switches on curl's cookie engine without reading a file.
  if (m_state->curl != nullptr) curl_easy_setopt(m_state->curl, CURLOPT_COOKIEFILE, "");
  // The cookies live in a share of the component's own: the store outlasts curl_easy_reset and
  // is there from the first request, with no cookie file to name.
  m_state->share = curl_share_init();
  if (m_state->share != nullptr) curl_share_setopt(m_state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  if (m_state->curl != nullptr && m_state->share != nullptr) curl_easy_setopt(m_state->curl, CURLOPT_SHARE, m_state->share);
  // The two extra slots leave room for ids that do not start at 0: 10 properties give slots 0 to
  // 11. A property whose id falls beyond that is not entered and acts as unknown.
  m_state->fields.assign(static_cast<size_t>(description.propertyCount) + 2, HttpField::unknown);
  for (int i = 0; i < description.propertyCount; ++i) {
    const PropertyInfo& p = description.properties[i];
    if (p.id >= 0 && static_cast<size_t>(p.id) < m_state->fields.size()) m_state->fields[static_cast<size_t>(p.id)] = httpFieldOf(p.name);
    if (p.id >= 0 && httpFieldOf(p.name) == HttpField::SSLCertStore) m_state->tls = true;
  }
  m_state->tlsOptions.certStoreType = kStorePemBlob;
}

HttpClient::~HttpClient() {
  // The easy handle has to go first: curl refuses to free a share that a handle still uses.
  if (m_state->curl != nullptr) curl_easy_cleanup(m_state->curl);
  if (m_state->share != nullptr) curl_share_cleanup(m_state->share);
  delete m_state;
}

const PropertyInfo* HttpClient::properties(int* count) const {
  *count = m_description.propertyCount;
  return m_description.properties;
}

const MethodInfo* HttpClient::methods(int* count) const {
  *count = m_description.methodCount;
  return m_description.methods;
}

// Keeps a copy in m_answer so that the returned pointer outlives the local string. The next text
// answer overwrites it, so the caller must use or copy the bytes before then.
const void* HttpClient::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Integer and boolean values arrive in length itself, while text and binary values arrive as a
// pointer with length as their size. Values are checked and stored here and take effect at the
// next request.
int HttpClient::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  State& s = *m_state;
  // A negative id turns into a huge number in the cast, so this one comparison covers both ends of
  // the range.
  HttpField f = static_cast<size_t>(info.id) < s.fields.size() ? s.fields[static_cast<size_t>(info.id)] : HttpField::unknown;
  // For integer properties length is the value and not a size, so no string may be built from it.
  std::string text = value != nullptr && info.kind != ValueKind::integer ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  const int ok = 0;
  const int bad = httpCode(ResultKind::badValue);
  switch (f) {
    case HttpField::Accept: s.accept = text; return ok;
    case HttpField::AllowHTTPCompression: s.allowCompression = length != 0; return ok;
    case HttpField::AttachedFile: s.attachedFile = text; return ok;
    case HttpField::AuthScheme:
      if (length < 0 || length > 5) return bad;
      s.authScheme = length;
      return ok;
    case HttpField::Connected:
      // Connections open with a request; 0 drops the kept ones with a fresh handle.
      if (length == 0) {
        // Closing the handle closes its connections. The new one has to be given the cookie engine
        // and the share again; other options need no care, as perform sets them for each request.
        curl_easy_cleanup(s.curl);
        s.curl = curl_easy_init();
        if (s.curl != nullptr) curl_easy_setopt(s.curl, CURLOPT_COOKIEFILE, "");
        if (s.curl != nullptr && s.share != nullptr) curl_easy_setopt(s.curl, CURLOPT_SHARE, s.share);
      }
      return ok;
    case HttpField::ContentType: s.contentType = text; return ok;
    case HttpField::CookieCount:
      if (length < 0 || length > 10000) return bad;
      // 0 empties both lists: the script's own cookies through the resize below, and the received
      // ones here, together with curl's store.
      if (length == 0) {
        s.received.clear();
        curl_easy_setopt(s.curl, CURLOPT_COOKIELIST, "ALL");
      }
      // Growing adds empty entries for CookieName and CookieValue to fill in by index. Entries
      // still without a name are left out of the request.
      s.cookies.resize(static_cast<size_t>(length));
      return ok;
    case HttpField::CookieName:
    case HttpField::CookieValue: {
      // The index reaches just the script's own cookies. getProperty counts further, into the
      // received ones, which cannot be changed here.
      if (index < 0 || static_cast<size_t>(index) >= s.cookies.size()) return httpCode(ResultKind::badIndex);
      // A semicolon would start a further cookie in the Cookie header, and a line break would end
      // the header.
      if (text.find_first_of(";\r\n") != std::string::npos) return bad;
      (f == HttpField::CookieName ? s.cookies[static_cast<size_t>(index)].name : s.cookies[static_cast<size_t>(index)].value) = text;
      return ok;
    }
    case HttpField::FirewallAutoDetect: s.firewallAutoDetect = length != 0; return ok;
    case HttpField::FirewallType:
      if (length != kFirewallNone && length != kFirewallTunnel && length != kFirewallSocks4 && length != kFirewallSocks5 &&
          length != kFirewallSocks4a)
        return bad;
      s.firewallType = length;
      return ok;
    case HttpField::FirewallHost: s.firewallHost = text; return ok;
    case HttpField::FirewallPassword: s.firewallPassword = text; return ok;
    case HttpField::FirewallPort:
      if (length < 0 || length > 65535) return bad;
      s.firewallPort = length;
      return ok;
    case HttpField::FirewallUser: s.firewallUser = text; return ok;
    case HttpField::FollowRedirects:
      if (length < 0 || length > 2) return bad;
      s.followRedirects = length;
      return ok;
    case HttpField::From: s.from = text; return ok;
    case HttpField::HTTPMethod:
      for (char c : text)
        if (!httpIsTokenChar(static_cast<unsigned char>(c))) return bad;
      s.httpMethod = text;
      return ok;
    case HttpField::IfModifiedSince: s.ifModifiedSince = text; return ok;
    case HttpField::LocalFile: s.localFile = text; return ok;
    case HttpField::LocalHost: s.localHost = text; return ok;
    case HttpField::OtherHeaders: {
      std::vector<std::string> lines;
      // Checking at this point tells the script about a bad line at the assignment, and the former
      // value is kept.
      if (!httpSplitHeaderLines(text, lines)) return result(ResultKind::badValue, "OtherHeaders: every line must be \"Name: value\"");
      s.otherHeaders = text;
      return ok;
    }
    case HttpField::Password: s.password = text; return ok;
    case HttpField::PostData: s.postData.assign(value, static_cast<size_t>(length)); return ok;
    case HttpField::Pragma: s.pragma = text; return ok;
    case HttpField::ProxyAuthScheme:
      if (length < 0 || length > 5) return bad;
      s.proxyAuthScheme = length;
      return ok;
    case HttpField::ProxyAutoDetect: s.proxyAutoDetect = length != 0; return ok;
    case HttpField::ProxyPassword: s.proxyPassword = text; return ok;
    case HttpField::ProxyPort:
      if (length < 0 || length > 65535) return bad;
      s.proxyPort = length;
      return ok;
    case HttpField::ProxyServer: s.proxyServer = text; return ok;
    case HttpField::ProxySSL:
      if (length < 0 || length > 3) return bad;
      s.proxySSL = length;
      return ok;
    case HttpField::ProxyUser: s.proxyUser = text; return ok;
    case HttpField::Range: s.range = text; return ok;
    case HttpField::Referer: s.referer = text; return ok;
    case HttpField::SSLAcceptServerCertEncoded: s.acceptCert.assign(value, static_cast<size_t>(length)); return ok;
    case HttpField::SSLCertEncoded: s.certEncoded.assign(value, static_cast<size_t>(length)); return ok;
    case HttpField::SSLCertStore: s.certStore.assign(value, static_cast<size_t>(length)); return ok;
    case HttpField::SSLCertStorePassword: s.tlsOptions.certStorePassword = text; return ok;
    case HttpField::SSLCertStoreType:
      if (length != kStorePkcs12File && length != kStorePkcs12Blob && length != kStorePemFile && length != kStorePemBlob) return bad;
      s.tlsOptions.certStoreType = length;
      return ok;
    case HttpField::SSLCertSubject: s.tlsOptions.certSubject = text; return ok;
    case HttpField::Timeout:
      if (length < 0) return bad;
      s.timeout = length;
      return ok;
    case HttpField::TransferredDataLimit: {
      int64_t v = 0;
      // A 64-bit limit does not fit in length, so it comes through the pointer. memcpy avoids
      // relying on the alignment of the caller's memory.
      std::memcpy(&v, value, sizeof v);
      if (v < 0) return bad;
      s.dataLimit = v;
      return ok;
    }
    case HttpField::URL: s.url = text; return ok;
    // An empty path is written as "/", so the rebuilt URL keeps a path.
    case HttpField::URLPath: return httpSetUrlPart(s.url, CURLUPART_PATH, text.empty() ? "/" : text);
    case HttpField::URLPort:
      if (length < 0 || length > 65535) return bad;
      return httpSetUrlPart(s.url, CURLUPART_PORT, length == 0 ? "" : std::to_string(length));
    case HttpField::URLScheme: return httpSetUrlPart(s.url, CURLUPART_SCHEME, text);
    case HttpField::URLServer: return httpSetUrlPart(s.url, CURLUPART_HOST, text);
    case HttpField::User: s.user = text; return ok;
    default: return httpCode(ResultKind::readOnlyProperty);
  }
}

// Numbers come back in *length with a null pointer, text through m_answer, and binary values as
// pointers straight into State, which hold until that value changes.
const void* HttpClient::getProperty(const PropertyInfo& info, int index, int* length) {
  State& s = *m_state;
  HttpField f = static_cast<size_t>(info.id) < s.fields.size() ? s.fields[static_cast<size_t>(info.id)] : HttpField::unknown;
  size_t manual = s.cookies.size();
  // Presents both cookie lists under one index, the script's first. With 2 of its own and 3
  // received, index 2 is the first received cookie and 5 is out of range.
  auto cookie = [&](int k) -> const HttpCookie* {
    if (k < 0) return nullptr;
    auto u = static_cast<size_t>(k);
    if (u < manual) return &s.cookies[u];
    if (u - manual < s.received.size()) return &s.received[u - manual];
    return nullptr;
  };
  auto header = [&](int k) -> const HttpHeader* {
    return k >= 0 && static_cast<size_t>(k) < s.headers.size() ? &s.headers[static_cast<size_t>(k)] : nullptr;
  };
  auto num = [&](int64_t v) -> const void* {
    *length = static_cast<int>(v);
    return nullptr;
  };
  // Records the error through result and still returns an empty text, so a caller that ignores
  // errors gets something it can read.
  auto badIndex = [&]() -> const void* {
    result(ResultKind::badIndex);
    return answer("", length);
  };
  switch (f) {
    case HttpField::Accept: return answer(s.accept, length);
    case HttpField::AllowHTTPCompression: return num(s.allowCompression);
    case HttpField::AttachedFile: return answer(s.attachedFile, length);
    case HttpField::AuthScheme: return num(s.authScheme);
    case HttpField::Connected: {
      curl_socket_t sock = CURL_SOCKET_BAD;
      // Asks curl for the socket of the last connection, so this shows a connection kept open
      // between requests as well as one in use.
      if (curl_easy_getinfo(s.curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK) sock = CURL_SOCKET_BAD;
      return num(sock != CURL_SOCKET_BAD ? 1 : 0);
    }
    case HttpField::ContentType: return answer(s.contentType, length);
    case HttpField::CookieCount: return num(static_cast<int64_t>(manual + s.received.size()));
    case HttpField::CookieDomain:
    case HttpField::CookieExpiration:
    case HttpField::CookieName:
    case HttpField::CookiePath:
    case HttpField::CookieValue: {
      const HttpCookie* c = cookie(index);
      if (c == nullptr) return badIndex();
      const std::string& v = f == HttpField::CookieDomain       ? c->domain
                             : f == HttpField::CookieExpiration ? c->expiration
                             : f == HttpField::CookieName       ? c->name
                             : f == HttpField::CookiePath       ? c->path
                                                                : c->value;
      return answer(v, length);
    }
    case HttpField::CookieSecure: {
      const HttpCookie* c = cookie(index);
      if (c == nullptr) {
        result(ResultKind::badIndex);
        return num(0);
      }
      return num(c->secure ? 1 : 0);
    }
    case HttpField::FirewallAutoDetect: return num(s.firewallAutoDetect);
    case HttpField::FirewallType: return num(s.firewallType);
    case HttpField::FirewallHost: return answer(s.firewallHost, length);
    case HttpField::FirewallPassword: return answer(s.firewallPassword, length);
    case HttpField::FirewallPort: return num(s.firewallPort);
    case HttpField::FirewallUser: return answer(s.firewallUser, length);
    case HttpField::FollowRedirects: return num(s.followRedirects);
    case HttpField::From: return answer(s.from, length);
    case HttpField::HTTPMethod: return answer(s.httpMethod, length);
    case HttpField::Idle: return num(s.busy.load() ? 0 : 1);
    case HttpField::IfModifiedSince: return answer(s.ifModifiedSince, length);
    case HttpField::LocalFile: return answer(s.localFile, length);
    case HttpField::LocalHost: return answer(s.localHost, length);
    case HttpField::OtherHeaders: return answer(s.otherHeaders, length);
    case HttpField::ParsedHeaderCount: return num(static_cast<int64_t>(s.headers.size()));
    case HttpField::ParsedHeaderField:
    case HttpField::ParsedHeaderValue: {
      const HttpHeader* h = header(index);
      if (h == nullptr) return badIndex();
      return answer(f == HttpField::ParsedHeaderField ? h->field : h->value, length);
    }
    case HttpField::Password: return answer(s.password, length);
    case HttpField::PostData:
      *length = static_cast<int>(s.postData.size());
      return s.postData.data();
    case HttpField::Pragma: return answer(s.pragma, length);
    case HttpField::ProxyAuthScheme: return num(s.proxyAuthScheme);
    case HttpField::ProxyAutoDetect: return num(s.proxyAutoDetect);
    case HttpField::ProxyPassword: return answer(s.proxyPassword, length);
    case HttpField::ProxyPort: return num(s.proxyPort);
    case HttpField::ProxyServer: return answer(s.proxyServer, length);
    case HttpField::ProxySSL: return num(s.proxySSL);
    case HttpField::ProxyUser: return answer(s.proxyUser, length);
    case HttpField::Range: return answer(s.range, length);
    case HttpField::Referer: return answer(s.referer, length);
    case HttpField::SSLAcceptServerCertEncoded:
      *length = static_cast<int>(s.acceptCert.size());
      return s.acceptCert.data();
    case HttpField::SSLCertEncoded:
      *length = static_cast<int>(s.certEncoded.size());
      return s.certEncoded.data();
    case HttpField::SSLCertStore:
      *length = static_cast<int>(s.certStore.size());
      return s.certStore.data();
    case HttpField::SSLCertStorePassword: return answer(s.tlsOptions.certStorePassword, length);
    case HttpField::SSLCertStoreType: return num(s.tlsOptions.certStoreType);
    case HttpField::SSLCertSubject: return answer(s.tlsOptions.certSubject, length);
    case HttpField::SSLServerCertEncoded: return answer(s.serverCertPem, length);
    case HttpField::StatusLine: return answer(s.statusLine, length);
    case HttpField::Timeout: return num(s.timeout);
    case HttpField::TransferredData:
      *length = static_cast<int>(std::min<size_t>(s.data.size(), INT_MAX));
      return s.data.c_str();
    // Returned by address because a 64-bit value does not fit in *length.
    case HttpField::TransferredDataLimit: return &s.dataLimit;
    case HttpField::TransferredHeaders: return answer(s.headersText, length);
    case HttpField::URL: return answer(s.url, length);
    case HttpField::URLPath: return answer(httpUrlPart(s.url, CURLUPART_PATH), length);
    // A URL that cannot be parsed gives an empty port text, which atoi turns into 0.
    case HttpField::URLPort: return num(std::atoi(httpUrlPart(s.url, CURLUPART_PORT).c_str()));
    case HttpField::URLScheme: return answer(httpUrlPart(s.url, CURLUPART_SCHEME), length);
    case HttpField::URLServer: return answer(httpUrlPart(s.url, CURLUPART_HOST), length);
    case HttpField::User: return answer(s.user, length);
    default:
      result(ResultKind::unknownProperty);
      return answer("", length);
  }
}

// The methods of this component are handled in callTyped, so this entry point refuses whatever it
// is given.
int HttpClient::callMethod(const MethodInfo&, int, const char* const*) { return httpCode(ResultKind::unknownMethod); }

// Handles the small commands itself and passes the HTTP verbs to perform. Get, Head, Post, Put and
// Delete take the URL as their first argument.
int HttpClient::callTyped(const MethodInfo& info, int n, void** values, int*) {
  State& s = *m_state;
  std::string name = info.name;
  // A missing or null argument reads as "". For the verbs this means that the URL already set is
  // used again.
  auto arg = [&](int k) { return k < n && values[k] != nullptr ? std::string(static_cast<const char*>(values[k])) : std::string(); };
  if (name == "Interrupt") {
    // Just sets the flag; httpOnProgress sees it at its next call. perform clears it at the start,
    // so an interrupt sent while no request runs has no effect on the next one.
    s.interrupt = true;
    return 0;
  }
  // Requests run to their end inside perform, so there are no waiting events to process.
  if (name == "DoEvents") return 0;
  if (name == "Config") {
    std::string setting = arg(0);
    size_t eq = setting.find('=');
    // Without "=" find returns npos and substr takes the whole text as the key. "SSLCAFile" thus
    // just asks for the value, "SSLCAFile=ca.pem" sets it, and both answer with the value now in
    // force.
    std::string key = setting.substr(0, eq);
    if (key == "SSLCAFile") {
      if (eq != std::string::npos) s.tlsOptions.caFile = setting.substr(eq + 1);
      answerText(values, n, s.tlsOptions.caFile.data(), s.tlsOptions.caFile.size());
      return 0;
    }
    answerText(values, n, "", 0);
    return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
  }
  if (name == "AddCookie") {
    std::string cn = arg(0), cv = arg(1);
    // The name must not be empty or hold "=", which would shift the border between name and value.
    // The value may contain "=".
    if (cn.empty() || cn.find_first_of("=;\r\n") != std::string::npos || cv.find_first_of(";\r\n") != std::string::npos)
      return httpCode(ResultKind::badValue);
    // The same ceiling as CookieCount, so neither way gets past it.
    if (s.cookies.size() >= 10000) return httpCode(ResultKind::tooLarge);
    HttpCookie c;
    c.name = cn;
    c.value = cv;
    s.cookies.push_back(std::move(c));
    return 0;
  }
  if (name == "ResetHeaders") {
    // Clears what describes a single request. The URL, credentials, proxy, firewall, timeout and
    // TLS settings stay.
    s.accept.clear(); s.attachedFile.clear(); s.contentType.clear(); s.from.clear(); s.httpMethod.clear();
    s.ifModifiedSince.clear(); s.localFile.clear(); s.otherHeaders.clear(); s.pragma.clear(); s.range.clear();
    s.referer.clear(); s.postData.clear(); s.cookies.clear(); s.received.clear();
    // Clearing the list in State is not enough: curl's store would go on sending the received
    // cookies and fill the list again after the next request.
    curl_easy_setopt(s.curl, CURLOPT_COOKIELIST, "ALL");
    return 0;
  }
  const char* verb = name == "Get" ? "GET" : name == "Head" ? "HEAD" : name == "Post" ? "POST" : name == "Put" ? "PUT"
                     : name == "Delete" ? "DELETE" : nullptr;
  if (verb == nullptr) return httpCode(ResultKind::unknownMethod);
  return perform(verb, arg(0));
}

const std::string& HttpClient::replyBody() const { return m_state->data; }
long HttpClient::replyStatus() const { return m_state->status; }
const std::string& HttpClient::url() const { return m_state->url; }
bool HttpClient::knowsProperty(const PropertyInfo& info) const {
  return static_cast<size_t>(info.id) < m_state->fields.size() && m_state->fields[static_cast<size_t>(info.id)] != HttpField::unknown;
}

// Runs one request from start to end and blocks until it is over. A body given here replaces
// AttachedFile and PostData, more adds header lines, and fromFile sends LocalFile instead of
// storing the reply in it.
int HttpClient::perform(const char* verb, const std::string& urlArg, const std::string* body, const std::vector<std::string>* more,
                        bool fromFile) {
  State& s = *m_state;
  if (s.curl == nullptr) return result(ResultKind::notSupported, "No curl handle");
  if (!urlArg.empty()) s.url = urlArg;
  if (s.url.empty()) return result(ResultKind::badValue, "No URL");
  std::string scheme = httpUrlPart(s.url, CURLUPART_SCHEME);
  // Schemes compare without regard to case, but the tests below and the redirect list use lower
  // case.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && !(scheme == "https" && s.tls)) return result(ResultKind::badValue, ("Unsupported scheme " + scheme).c_str());
  std::vector<std::string> extra;
  // The checks up to here return before the reply fields are cleared, so a request refused by them
  // leaves the previous reply readable.
  if (!httpSplitHeaderLines(s.otherHeaders, extra)) return result(ResultKind::badValue, "OtherHeaders: every line must be \"Name: value\"");

  // Reply state.
  s.statusLine.clear();
  s.headersText.clear();
  s.headers.clear();
  s.data.clear();
  // clear alone would keep the memory of a large former reply for as long as the component lives.
  s.data.shrink_to_fit();
  s.overLimit = s.headerOverflow = false;
  s.status = 0;
  s.bodyToFile = false;
  s.serverCertPem.clear();
  s.errorBuffer[0] = 0;
  s.interrupt = false;
  s.replyToFile = !fromFile;
  // The default applies when no limit was set, and a larger limit is cut to INT_MAX because
  // lengths are returned as int.
  s.cap = s.dataLimit > 0 ? std::min<int64_t>(s.dataLimit, INT_MAX) : kHttpDefaultDataLimit;
  s.verifyHost = httpUrlPart(s.url, CURLUPART_HOST);
  // The address check expects an IPv6 host without brackets: "[::1]" becomes "::1".
  if (s.verifyHost.size() > 2 && s.verifyHost.front() == '[') s.verifyHost = s.verifyHost.substr(1, s.verifyHost.size() - 2);

  CURL* c = s.curl;
  // Back to the defaults of every option a request may set. curl_easy_reset would also end the
  // cookie engine, and enabling it again at each request leaks its file list.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  for (CURLoption o : {CURLOPT_CUSTOMREQUEST, CURLOPT_RANGE, CURLOPT_REFERER, CURLOPT_COOKIE, CURLOPT_INTERFACE, CURLOPT_USERNAME,
                       CURLOPT_PASSWORD, CURLOPT_PROXY, CURLOPT_PRE_PROXY, CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD,
                       CURLOPT_ACCEPT_ENCODING})
    curl_easy_setopt(c, o, static_cast<char*>(nullptr));
  // curl keeps the pointer to the header list and not a copy. The list of the last request has
  // been freed, so the pointer must be dropped before anything else uses it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  // curl copies string options such as this one, so the temporary strings passed further down may
  // end with their statement.
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, s.tls ? "http,https" : "http");
  // Keeps curl from using signals for its timeouts, since a signal would reach the whole process
  // and its other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, httpOnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, httpOnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  // curl leaves the progress callback alone unless this is 0. Without it neither Interrupt nor the
  // stall check would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, httpOnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qvserver");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (s.timeout > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.timeout));
  s.stalled = false;
  s.lastDown = s.lastUp = -1;
  // The stall clock starts here, so the time before the first byte counts too.
  s.lastMoved = httpNowMs();
  if (s.followRedirects != 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // 2 keeps redirects on the scheme of the first URL, so https cannot turn into http. 1 allows
    // the schemes this component supports.
    std::string allowed = s.followRedirects == 2 ? scheme : (s.tls ? "http,https" : "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, allowed.c_str());
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // With 0, curl follows a 301, 302 or 303 after a POST with a GET, as browsers commonly do.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  }
  // The empty string makes curl offer the encodings it was built with and decode the reply, so the
  // size limit counts decoded bytes.
  if (s.allowCompression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // The prefix tells curl that the value is a host name or address, so it is not tried as the name
  // of a network interface.
  if (!s.localHost.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + s.localHost).c_str());
  if (!s.user.empty() && s.authScheme != 2 && s.authScheme != 3) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, httpAuthMask(s.authScheme));
  }
  if (!s.range.empty()) {
    // curl adds "bytes=" itself, so a given prefix has to go: "bytes=0-99" and "0-99" have the
    // same effect.
    std::string r = s.range.compare(0, 6, "bytes=") == 0 ? s.range.substr(6) : s.range;
    curl_easy_setopt(c, CURLOPT_RANGE, r.c_str());
  }
  if (!s.referer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, s.referer.c_str());

  // Proxy and firewall.
  std::string proxy, preProxy;
  if (!s.proxyServer.empty()) {
    proxy = std::string(s.proxySSL == 1 ? "https://" : "http://") + s.proxyServer + ":" + std::to_string(s.proxyPort);
    // Tunnels through the proxy with CONNECT even for http, where curl would otherwise send the
    // request to the proxy itself.
    if (s.proxySSL == 3) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!s.proxyUser.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, httpAuthMask(s.proxyAuthScheme));
    }
  } else if (!s.proxyAutoDetect) {
    // An empty string rules out a proxy altogether. The null set earlier would let curl take one
    // from the environment variables, which is the behaviour left in place when ProxyAutoDetect is
    // on. A firewall set below may still replace the empty value.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  if (s.firewallType != kFirewallNone && !s.firewallHost.empty()) {
    const char* kind = s.firewallType == kFirewallTunnel  ? "http://"
                       : s.firewallType == kFirewallSocks4 ? "socks4://"
                       : s.firewallType == kFirewallSocks4a ? "socks4a://"
                                                            : "socks5h://";
    // Without a port the usual one for the kind is taken: 80 for a tunnel and 1080 for SOCKS.
    int port = s.firewallPort > 0 ? s.firewallPort : (s.firewallType == kFirewallTunnel ? 80 : 1080);
    std::string fw = std::string(kind) + s.firewallHost + ":" + std::to_string(port);
    // With no proxy server of its own, the request uses the firewall as its proxy. If there is
    // one, the firewall becomes the hop in front of it.
    if (proxy.empty()) {
      proxy = fw;
      if (s.firewallType == kFirewallTunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (!s.firewallUser.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.firewallUser.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.firewallPassword.c_str());
      }
    } else {
      preProxy = fw;
    }
  }
  if (!proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!preProxy.empty()) curl_easy_setopt(c, CURLOPT_PRE_PROXY, preProxy.c_str());

  // TLS: curl's own checks are off; the context's verify callback checks chain and name.
  if (s.tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The name is checked in httpVerifyPeer instead, where a certificate named by the script can
    // also be accepted when its name does not match.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, httpOnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &s);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    if (!s.tlsOptions.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, s.tlsOptions.caFile.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, s.tlsOptions.caFile.c_str());
    }
    // A TLS session of another set of certificates must not be taken up again.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  // Cookies the script added go with the request; those received stay in curl's engine.
  std::string cookieText;
  // Joins the cookies as "a=1; b=2". They go in through CURLOPT_COOKIE, which adds to what curl's
  // engine sends and does not enter its store.
  for (const HttpCookie& k : s.cookies) {
    if (k.name.empty()) continue;
    if (!cookieText.empty()) cookieText += "; ";
    cookieText += k.name + "=" + k.value;
  }
  if (!cookieText.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookieText.c_str());

  // Headers.
  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
  bool noCr = true;
  // These values go into the request as header lines, so a CR or LF in one of them would start a
  // new line. The check comes before the list is built, so this return has nothing to free.
  for (const std::string* v : {&s.accept, &s.from, &s.ifModifiedSince, &s.pragma, &s.contentType})
    noCr = noCr && v->find_first_of("\r\n") == std::string::npos;
  if (!noCr) return result(ResultKind::badValue, "A header property holds a line break");
  if (!s.accept.empty()) addHeader("Accept: " + s.accept);
  if (!s.from.empty()) addHeader("From: " + s.from);
  if (!s.ifModifiedSince.empty()) addHeader("If-Modified-Since: " + s.ifModifiedSince);
  if (!s.pragma.empty()) addHeader("Pragma: " + s.pragma);
  bool sends = std::strcmp(verb, "POST") == 0 || std::strcmp(verb, "PUT") == 0 || body != nullptr || fromFile;
  bool typed = false;
  // A Content-Type passed in by the caller replaces the ContentType property, so the two are not
  // both sent. Header names compare without regard to case.
  if (more != nullptr)
    for (const std::string& h : *more) typed = typed || strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
  if (sends && !typed && !s.contentType.empty()) addHeader("Content-Type: " + s.contentType);
  // A header name with nothing after the colon tells curl to leave that header out. Otherwise it
  // may announce "Expect: 100-continue" for larger bodies and wait for a server that does not
  // answer it.
  if (sends) addHeader("Expect:");
  for (const std::string& h : extra) addHeader(h);
  if (more != nullptr)
    for (const std::string& h : *more) addHeader(h);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // Body to send.
  s.in = nullptr;
  s.inData = body != nullptr ? body->data() : s.postData.data();
  s.inLeft = static_cast<int64_t>(body != nullptr ? body->size() : s.postData.size());
  int64_t sendSize = s.inLeft;
  const std::string& source = fromFile ? s.localFile : s.attachedFile;
  // The order of choice is the body argument first, then the file, then PostData, which was set up
  // above as the fallback.
  if (sends && body == nullptr && !source.empty()) {
    s.in = std::fopen(source.c_str(), "rb");
    struct stat st {};
    if (s.in == nullptr || fstat(fileno(s.in), &st) != 0) {
      if (s.in != nullptr) std::fclose(s.in);
      s.in = nullptr;
      // This return lies before the transfer, so the header list has to be freed here as well.
      curl_slist_free_all(headers);
      return result(ResultKind::fileFailed, ("Cannot read " + source).c_str());
    }
    // The size is taken from the open file, so it belongs to the file that will be read even if
    // the name is given to another one meanwhile.
    sendSize = st.st_size;
  }
  // A verb curl has no mode for, "PATCH" for example. With a body it is sent in POST mode under
  // its own name, without one in GET mode.
  bool custom = std::strcmp(verb, "GET") != 0 && std::strcmp(verb, "HEAD") != 0 && std::strcmp(verb, "POST") != 0 &&
                std::strcmp(verb, "PUT") != 0 && std::strcmp(verb, "DELETE") != 0;
  if (std::strcmp(verb, "HEAD") == 0) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (std::strcmp(verb, "PUT") == 0 && (fromFile || body != nullptr)) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, httpOnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &s);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sendSize));
  } else if (std::strcmp(verb, "POST") == 0 || (custom && body != nullptr)) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, httpOnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &s);
    // No memory block is given to curl for the body, so it fetches the bytes through httpOnRead.
    // The size lets it send Content-Length; 0 makes an empty POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendSize));
  } else if (std::strcmp(verb, "PUT") == 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, httpOnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &s);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sendSize));
  } else if (std::strcmp(verb, "DELETE") == 0) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  if (custom) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb);
  // Comes last, so it outranks the names set above. It changes just the word in the request line;
  // whether a body is sent or expected still follows the verb.
  if (!s.httpMethod.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s.httpMethod.c_str());

  // Idle reads 0 between these two assignments, for another thread that asks while this one waits.
  s.busy = true;
  CURLcode rc = curl_easy_perform(c);
  s.busy = false;
  curl_slist_free_all(headers);
  if (s.in != nullptr) std::fclose(s.in);
  s.in = nullptr;
  // Read again because httpOnBody does not run for a reply without a body, which would leave the
  // status at 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.status);
  httpReadCookieEngine(s);

  bool fileOk = true;
  // Buffered data may not reach the disk until fclose, so a full disk can first show here.
  if (s.out != nullptr) fileOk = std::fclose(s.out) == 0;
  s.out = nullptr;
  bool whole = rc == CURLE_OK && fileOk;
  // Repeats the choice made in httpOnBody for replies that had no body and so did not get there.
  // HEAD is left out, or it would replace LocalFile with an empty file.
  bool toFile = s.replyToFile && !s.localFile.empty() && s.status >= 200 && s.status < 300 && std::strcmp(verb, "HEAD") != 0;
  if (whole && toFile) {
    if (s.tempName.empty()) {
      // An empty body still makes the file.
      std::FILE* f = std::fopen(s.localFile.c_str(), "wb");
      fileOk = f != nullptr && std::fclose(f) == 0;
    } else {
      // LocalFile changes only at this point, after a complete transfer, so a failed download
      // leaves the former content in place.
      fileOk = std::rename(s.tempName.c_str(), s.localFile.c_str()) == 0;
    }
    s.tempName.clear();
    if (!fileOk) return result(ResultKind::fileFailed, ("Cannot write " + s.localFile).c_str());
  }
  // Still set only when the transfer or the closing of the file failed, so the partial file is
  // removed.
  if (!s.tempName.empty()) {
    std::remove(s.tempName.c_str());
    s.tempName.clear();
  }
  // The two flags are looked at before the curl code: both cases come back as CURLE_WRITE_ERROR,
  // which says nothing about the cause.
  if (s.overLimit) return result(ResultKind::tooLarge, "The body exceeds TransferredDataLimit");
  if (s.headerOverflow) return result(ResultKind::protocolError, "The reply headers are too large");
  if (!fileOk) return result(ResultKind::fileFailed, ("Cannot write " + s.localFile).c_str());
  // Neither limit was hit, so a write error on a reply meant for the file is a failure to create
  // or write it.
  if (rc == CURLE_WRITE_ERROR && toFile) return result(ResultKind::fileFailed, ("Cannot write " + s.localFile).c_str());
  if (rc != CURLE_OK) {
    std::string detail = s.errorBuffer[0] != 0 ? s.errorBuffer : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS) detail = "Redirect refused: " + detail;
    // An interrupt and a stall share this code; without the flag set by httpOnProgress, a timeout
    // would be reported as interrupted.
    if (rc == CURLE_ABORTED_BY_CALLBACK && s.stalled) return result(ResultKind::timedOut, "No data within Timeout");
    return result(httpFromCurl(rc), detail.c_str());
  }
  // The transfer itself worked, so the headers and body of the error reply can still be read.
  // Codes from 300 to 399 count as success, for example a 304, or a redirect when FollowRedirects
  // is 0.
  if (s.status >= 400) return result(ResultKind::httpStatus, s.statusLine.c_str());
  return result(ResultKind::ok);
}

}  // namespace netkit

NK_DEFINE_FLAT(HTTP, netkit::HttpPlainClient)
NK_DEFINE_MOCK(HTTP)
NK_DEFINE_FLAT(HTTPS, netkit::HttpsClient)
NK_DEFINE_MOCK(HTTPS)
