// netkit/nk_transport.cpp — sockets, firewalls, TLS and the line buffer.
#include "netkit/nk_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "netkit/nk_component.h"

namespace netkit {

namespace {
// Transport methods return plain int: 0 for success, otherwise a ResultKind cast to int. These two
// are named because callers of waitFor tell a timeout and an interruption apart from other
// failures.
constexpr int kCodeTimedOut = static_cast<int>(ResultKind::timedOut);
constexpr int kCodeInterrupted = static_cast<int>(ResultKind::interrupted);
// Upper bound in bytes for the proxy's answer to CONNECT. At this size the read loop stops, and an
// answer still lacking its blank line is then refused.
constexpr size_t kMaxProxyReply = 8192;

// Milliseconds from the monotonic clock, so a change of the wall clock cannot stretch or cut a
// running deadline. For example 5 s and 250000000 ns give 5250. Only differences between two calls
// have a meaning.
int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int toCode(ResultKind k) { return static_cast<int>(k); }

// Encodes three bytes into four digits, padding the rest with '='. "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==". The casts to unsigned char matter: a plain char above 127 could be
// negative, and its sign bits would overwrite the neighbouring bytes in v.
std::string base64(const std::string& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // One or two bytes are left over. They fill the top of the 24 bits and the low bits stay zero,
  // so a single 0x4D yields the digits 19 and 16, "TQ", followed by two '='.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends the oldest entry of OpenSSL's per-thread error queue to the text, then empties the
// queue. A leftover entry would otherwise show up in the message of a later failure, or mislead
// SSL_get_error.
std::string sslErrorText(const char* what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Accepts PEM or DER: PEM is tried first and the raw bytes are taken as DER if that fails. Returns
// nullptr for empty or unreadable input; otherwise the caller owns the X509 and must free it.
X509* parseCertificate(const std::string& certificate) {
  if (certificate.empty()) return nullptr;
  BIO* bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certificate.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    ERR_clear_error();
  }
  return cert;
}

// The memory BIO owns the bytes that data points to, so they are copied into the string before
// BIO_free.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Asks i2d_X509 for the length first, then encodes into a string of that size. The second call
// moves p past the written bytes, which is why a separate pointer is passed. Returns an empty
// string if the certificate cannot be encoded.
std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// One-line form of the subject, such as "/C=US/O=Example/CN=client", cut to fit the buffer of 512
// bytes including its terminator.
std::string subjectOf(X509* cert) {
  char buffer[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
  return buffer;
}

// "*" takes any certificate. Anything else is a case-sensitive substring test on the one-line
// subject, so "CN=client" matches "/O=Example/CN=client" and also "/O=Example/CN=client2".
bool subjectMatches(X509* cert, const std::string& wanted) {
  if (wanted == "*") return true;
  return subjectOf(cert).find(wanted) != std::string::npos;
}

// Reads the file in binary mode, since PKCS#12 data contains zero bytes. The ok flag reports
// whether the file could be opened, which lets the caller tell a missing file from an empty one.
std::string readFile(const std::string& name, bool* ok) {
  *ok = false;
  std::string out;
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  // Certificate stores are small; a bound keeps a wrong file name from filling memory.
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < (size_t{1} << 22)) out.append(buffer, n);
  std::fclose(f);
  *ok = true;
  return out;
}

//! Loads the client certificate and key chosen by the options into the context.
int loadClientCertificate(SSL_CTX* ctx, const TlsOptions& options, std::string& detail) {
  // certStore holds either a file name or the store's own bytes, depending on certStoreType. After
  // this step store contains the bytes in both cases, so the parsing below need not care.
  std::string store = options.certStore;
  bool fromFile = options.certStoreType == kStorePkcs12File || options.certStoreType == kStorePemFile;
  if (fromFile) {
    bool ok = false;
    store = readFile(options.certStore, &ok);
    if (!ok) {
      detail = "Cannot read certificate store " + options.certStore;
      return toCode(ResultKind::certificateLoad);
    }
  }
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // A PKCS#12 store delivers key, certificate and chain in one call. The subject has no part in
  // the choice here; it is tested further down, after parsing.
  if (options.certStoreType == kStorePkcs12File || options.certStoreType == kStorePkcs12Blob) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(store.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(store.size()));
    if (p12 == nullptr || PKCS12_parse(p12, options.certStorePassword.c_str(), &key, &cert, &chain) != 1) {
      if (p12 != nullptr) PKCS12_free(p12);
      detail = sslErrorText("Cannot read the PKCS#12 store");
      return toCode(ResultKind::certificateLoad);
    }
    PKCS12_free(p12);
  } else if (options.certStoreType == kStorePemFile || options.certStoreType == kStorePemBlob) {
    BIO* bio = BIO_new_mem_buf(store.data(), static_cast<int>(store.size()));
    // The first certificate whose subject matches; the key may come before or after it.
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // Ownership of the first match passes to cert. The others are freed at once, but the loop
      // still runs to the end of the store.
      if (cert == nullptr && subjectMatches(c, options.certSubject)) cert = c;
      else X509_free(c);
    }
    // Reaching the end of a PEM store leaves a "no start line" entry in the error queue, which is
    // normal here and must not surface in a later message.
    ERR_clear_error();
    BIO_free(bio);
    // The first pass used up the BIO, so a second one starts again at the top. That is how a key
    // standing before the certificate is found.
    bio = BIO_new_mem_buf(store.data(), static_cast<int>(store.size()));
    // With no callback given, OpenSSL takes the last argument as a zero-terminated passphrase. It
    // is used only if the key is encrypted.
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(options.certStorePassword.c_str()));
    BIO_free(bio);
    ERR_clear_error();
  } else {
    detail = "Unsupported certificate store type";
    return toCode(ResultKind::certificateLoad);
  }
  int code = 0;
  // Catches a store lacking a key or certificate and, for PKCS#12, one whose certificate has a
  // different subject. The PEM branch has already filtered by subject.
  if (cert == nullptr || key == nullptr || !subjectMatches(cert, options.certSubject)) {
    detail = "No certificate matching '" + options.certSubject + "' with a key in the store";
    code = toCode(ResultKind::certificateLoad);
  } else if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1) {
    detail = sslErrorText("The certificate and key do not fit");
    code = toCode(ResultKind::certificateLoad);
  }
  // The context took its own references to certificate and key, so the local ones are released on
  // success and on failure alike.
  if (cert != nullptr) X509_free(cert);
  if (key != nullptr) EVP_PKEY_free(key);
  if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  return code;
}
}  // namespace

// Makes the file-local loader callable from outside, for a context that the caller owns. Returns 0
// or the certificateLoad code with the reason in detail.
int useCertificateStore(SSL_CTX* ctx, const TlsOptions& options, std::string& detail) {
  return loadClientCertificate(ctx, options, detail);
}

// Uses a throwaway context to run the same loading, subject and key checks as a TLS connection,
// then writes the chosen pair out as PEM. certificate and key are assigned only on success.
int clientCertificatePem(const TlsOptions& options, std::string& certificate, std::string& key, std::string& detail) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    detail = sslErrorText("Cannot make a TLS context");
    return toCode(ResultKind::certificateLoad);
  }
  int code = loadClientCertificate(ctx, options, detail);
  if (code == 0) {
    BIO* c = BIO_new(BIO_s_mem());
    BIO* k = BIO_new(BIO_s_mem());
    // Both get0 calls return borrowed pointers that belong to the context. They must not be freed
    // here and are gone after SSL_CTX_free.
    X509* cert = SSL_CTX_get0_certificate(ctx);
    EVP_PKEY* pkey = SSL_CTX_get0_privatekey(ctx);
    // No cipher is passed for the key, so it is written unencrypted even if the store was
    // protected by a password.
    if (c == nullptr || k == nullptr || cert == nullptr || pkey == nullptr || PEM_write_bio_X509(c, cert) != 1 ||
        PEM_write_bio_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      detail = sslErrorText("Cannot write the client certificate");
      code = toCode(ResultKind::certificateLoad);
    } else {
      char* data = nullptr;
      long n = BIO_get_mem_data(c, &data);
      certificate.assign(data, static_cast<size_t>(n));
      n = BIO_get_mem_data(k, &data);
      key.assign(data, static_cast<size_t>(n));
    }
    BIO_free(c);
    BIO_free(k);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return code;
}

// Unlike the file-local helpers they wrap, these accessors accept nullptr and return an empty
// string for it.
std::string certificateDer(X509* cert) { return cert != nullptr ? derOf(cert) : std::string(); }
std::string certificateSubject(X509* cert) { return cert != nullptr ? subjectOf(cert) : std::string(); }
std::string certificateIssuer(X509* cert) {
  if (cert == nullptr) return {};
  char buffer[512];
  X509_NAME_oneline(X509_get_issuer_name(cert), buffer, sizeof buffer);
  return buffer;
}

// ---- Line buffer ------------------------------------------------------------------------------

void LineBuffer::append(const char* data, size_t n) {
  // Consumed bytes are dropped only once they make up at least half of the string. With 100 bytes
  // stored and 60 consumed, 40 are moved down. So an erase never moves more bytes than were
  // consumed, and taking many short lines does not shift the rest each time.
  if (m_start > 0 && m_start * 2 >= m_data.size()) {
    m_data.erase(0, m_start);
    m_start = 0;
  }
  m_data.append(data, n);
}

// Only advances the start offset, limited to what is unread, so a too large n empties the buffer
// instead of running past it. Pointers from data() may be invalid afterwards.
void LineBuffer::consume(size_t n) {
  m_start += n < size() ? n : size();
  if (m_start == m_data.size()) clear();
}

// Takes one line without its terminator, or a piece of maxLine bytes with overlong set if no line
// end lies within that limit. Returns false, leaving the buffer as it is, when more data is
// needed. With maxLine 4, "abcd\r\n" gives the line "abcd", while "abcdefgh" gives "abcd" as an
// overlong piece and keeps "efgh".
bool LineBuffer::takeLine(const std::string& eol, size_t maxLine, std::string& out, bool* overlong) {
  *overlong = false;
  const char* begin = data();
  size_t n = size();
  std::string_view view(begin, n);
  size_t at = std::string_view::npos, skip = 0;
  if (!eol.empty()) {
    at = view.find(eol);
    skip = eol.size();
    // With CRLF as the terminator a lone LF ends a line too. In "a\nb\r\n" the CRLF is at 3 and
    // the LF at 1, so "a" is taken and one byte skipped. In "a\r\n" the LF at 2 comes after the
    // CRLF at 1, so both bytes are skipped.
    if (eol == "\r\n") {
      size_t lf = view.find('\n');
      if (lf != std::string_view::npos && (at == std::string_view::npos || lf < at)) {
        at = lf;
        skip = 1;
      }
    }
  }
  if (at != std::string_view::npos && at <= maxLine) {
    // The copy has to come before consume(), which may clear the storage that begin points into.
    out.assign(begin, at);
    consume(at + skip);
    return true;
  }
  if (maxLine > 0 && n >= maxLine) {
    out.assign(begin, maxLine);
    consume(maxLine);
    *overlong = true;
    return true;
  }
  return false;
}

// ---- Transport --------------------------------------------------------------------------------

Transport::Transport() { m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// The saved session and the wake descriptor outlive close(), so that one object can connect
// repeatedly. They are released only here.
Transport::~Transport() {
  close();
  if (m_resume != nullptr) SSL_SESSION_free(m_resume);
  if (m_wake >= 0) ::close(m_wake);
}

// Adds one to the eventfd counter, which makes the poll in waitFor return. Several calls before
// the next wait merge into one interruption, as a single read resets the counter. With no wait
// running, the signal stays pending until the next waitFor or connect().
void Transport::interrupt() {
  uint64_t one = 1;
  if (m_wake >= 0) (void)!write(m_wake, &one, sizeof one);
}

// May be called in any state, also twice. The order matters: SSL_shutdown still writes its
// close_notify to the socket, so the descriptor is closed last. The peer's own close_notify is not
// awaited.
void Transport::close() {
  if (m_ssl != nullptr) {
    SSL_shutdown(m_ssl);
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  if (m_ctx != nullptr) {
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_peerPem.clear();
  ERR_clear_error();
}

// Waits until the socket is ready, the time is up or interrupt() was called. A negative timeoutMs
// waits without limit. Returning 0 does not promise success: an error or hang-up also ends the
// poll, and the caller's next socket call reports it.
int Transport::waitFor(short events, int timeoutMs) {
  pollfd fds[2] = {{m_fd, events, 0}, {m_wake, POLLIN, 0}};
  int64_t deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
  for (;;) {
    // Computed anew in each round, so signals do not extend the wait. With 5000 ms and a signal
    // after 2000 ms, the second poll gets 3000.
    int left = deadline < 0 ? -1 : static_cast<int>(deadline - monotonicMs());
    if (deadline >= 0 && left < 0) left = 0;
    int n = poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return toCode(ResultKind::connectFailed);
    // Tested before the timeout and the socket, so an interruption wins if several happen
    // together. Reading the counter resets it, and one interrupt() ends one wait.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!read(m_wake, &v, sizeof v);
      return kCodeInterrupted;
    }
    if (n == 0) return kCodeTimedOut;
    return 0;
  }
}

// Tries the resolved addresses in order until one connects, and leaves the non-blocking socket in
// m_fd. timeoutMs counts for each address anew: three silent addresses with 10000 ms can take 30
// seconds, plus the name lookup. detail is filled before the first attempt and stays set on
// success, so go by the returned code.
int Transport::connectDirect(const std::string& host, int port, const ConnectOptions& options, int timeoutMs,
                             std::string& detail) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    detail = "Cannot resolve " + host + ": " + gai_strerror(rc);
    return toCode(ResultKind::resolveFailed);
  }
  int code = toCode(ResultKind::connectFailed);
  detail = "Cannot connect to " + host + ":" + service;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // The local address is looked up in the family of the current remote address, because a socket
    // cannot bind to the other family. An empty localHost with AI_PASSIVE means the wildcard
    // address, and port 0 lets the system choose one.
    if (!options.localHost.empty() || options.localPort != 0) {
      addrinfo* local = nullptr;
      addrinfo lh{};
      lh.ai_family = ai->ai_family;
      lh.ai_socktype = SOCK_STREAM;
      lh.ai_flags = AI_PASSIVE;
      std::string lp = std::to_string(options.localPort);
      if (getaddrinfo(options.localHost.empty() ? nullptr : options.localHost.c_str(), lp.c_str(), &lh, &local) != 0 ||
          local == nullptr || bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
        if (local != nullptr) freeaddrinfo(local);
        ::close(fd);
        detail = "Cannot bind the local address " + options.localHost + ":" + lp;
        code = toCode(ResultKind::connectFailed);
        continue;
      }
      freeaddrinfo(local);
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (options.keepAlive) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    // Linger switched on with a time of zero makes close() reset the connection and discard unsent
    // data, instead of finishing the transfer in the background.
    if (!options.linger) {
      linger off{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    // Set before connecting because waitFor polls m_fd. Each failure path below has to put it back
    // to -1, or the object would count as connected.
    m_fd = fd;
    // EINPROGRESS is the normal result for a non-blocking socket; the outcome is collected after
    // the wait.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      detail += std::string(": ") + std::strerror(errno);
      ::close(fd);
      m_fd = -1;
      continue;
    }
    int wait = waitFor(POLLOUT, timeoutMs);
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable as well. Only SO_ERROR tells a connection from,
    // say, a refusal.
    if (wait == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (wait == 0 && err == 0) {
      freeaddrinfo(list);
      return 0;
    }
    if (wait != 0) {
      code = wait;
      detail = wait == kCodeTimedOut ? "Connect timed out" : "Connect interrupted";
    } else {
      detail += std::string(": ") + std::strerror(err);
    }
    ::close(fd);
    m_fd = -1;
    // A timeout or refusal moves on to the next address, but an interruption ends the whole
    // attempt.
    if (wait == kCodeInterrupted) break;
  }
  freeaddrinfo(list);
  return code;
}

// Reads n bytes and not one more, so whatever follows the firewall's answer stays in the socket
// for the real protocol. The timeout applies to each wait, not to the sum. A connection that
// closes early yields proxyFailed.
int Transport::readExact(char* to, size_t n, int timeoutMs, std::string& detail) {
  size_t got = 0;
  while (got < n) {
    int wait = waitFor(POLLIN, timeoutMs);
    if (wait != 0) {
      detail = "No answer from the firewall";
      return wait;
    }
    ssize_t r = ::recv(m_fd, to + got, n - got, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) {
      detail = "The firewall closed the connection";
      return toCode(ResultKind::proxyFailed);
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

// Talks to the firewall over the already connected m_fd until it has opened the way to host and
// port. On return 0 its answer has been read completely, and the next byte belongs to the target.
// On failure the socket is left open; connect() closes it.
int Transport::firewallHandshake(const std::string& host, int port, const ConnectOptions& options, int timeoutMs,
                                 std::string& detail) {
  auto sendRaw = [&](const std::string& bytes) -> int {
    std::string d;
    // sendAll takes seconds, so milliseconds are rounded up: 1500 becomes 2. Rounding down could
    // turn a short limit into 0, which means no limit there and is passed on purpose for a
    // negative timeoutMs.
    return sendAll(bytes.data(), bytes.size(), timeoutMs < 0 ? 0 : (timeoutMs + 999) / 1000, d);
  };
  const int refused = toCode(ResultKind::proxyFailed);
  if (options.firewallType == kFirewallTunnel) {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 443 become
    // "[::1]:443".
    std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!options.firewallUser.empty())
      request += "Proxy-Authorization: Basic " + base64(options.firewallUser + ":" + options.firewallPassword) + "\r\n";
    request += "\r\n";
    if (int code = sendRaw(request); code != 0) return code;
    // Byte by byte up to the blank line: nothing of the tunnel's data may be read here.
    std::string reply;
    while (reply.size() < kMaxProxyReply && reply.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (int code = readExact(&c, 1, timeoutMs, detail); code != 0) return code;
      reply += c;
    }
    // Twelve characters is the length of "HTTP/1.1 200", the shortest answer with a complete
    // status. A reply cut off at kMaxProxyReply has no blank line and fails here too.
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0 || reply.find("\r\n\r\n") == std::string::npos) {
      detail = "The proxy's answer is not HTTP";
      return refused;
    }
    size_t sp = reply.find(' ');
    // The status starts after the first space: in "HTTP/1.1 200 OK" the space is at 8 and the
    // comparison at 9. Only 200 counts as an open tunnel.
    if (sp == std::string::npos || reply.compare(sp + 1, 3, "200") != 0) {
      detail = "The proxy refused: " + reply.substr(0, reply.find("\r\n"));
      return refused;
    }
    return 0;
  }
  if (options.firewallType == kFirewallSocks4 || options.firewallType == kFirewallSocks4a) {
    std::string request;
    // Protocol version 4, then command 1 for connect, then the port with its high byte first: 443
    // is sent as 0x01 0xBB.
    request += '\x04';
    request += '\x01';
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    in_addr address{};
    bool literal = inet_pton(AF_INET, host.c_str(), &address) == 1;
    // Plain SOCKS4 can carry only an IPv4 address, so the name is resolved on this side. SOCKS4a
    // leaves that to the firewall.
    if (!literal && options.firewallType == kFirewallSocks4) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* list = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        detail = "Cannot resolve " + host + " for SOCKS4";
        return toCode(ResultKind::resolveFailed);
      }
      address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
      freeaddrinfo(list);
      literal = true;
    }
    if (literal) request.append(reinterpret_cast<const char*>(&address), 4);
    else request.append("\0\0\0\x01", 4);
    request += options.firewallUser;
    request += '\0';
    if (!literal) {
      request += host;
      request += '\0';
    }
    if (int code = sendRaw(request); code != 0) return code;
    char reply[8];
    if (int code = readExact(reply, 8, timeoutMs, detail); code != 0) return code;
    // 90 is the SOCKS4 code for a granted request. The remaining bytes of the eight are read only
    // to clear them from the stream.
    if (reply[1] != 90) {
      detail = "SOCKS4 request refused (" + std::to_string(static_cast<unsigned char>(reply[1])) + ")";
      return refused;
    }
    return 0;
  }
  if (options.firewallType == kFirewallSocks5) {
    bool auth = !options.firewallUser.empty();
    // Version 5, the number of methods offered, then the methods: 0 for no login and 2 for user
    // and password. The second is offered only if a user is set.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (int code = sendRaw(hello); code != 0) return code;
    char choice[2];
    if (int code = readExact(choice, 2, timeoutMs, detail); code != 0) return code;
    // The server must pick something that was offered, so method 2 is refused when no user is
    // configured.
    if (choice[0] != 5 || (choice[1] != 0 && !(auth && choice[1] == 2))) {
      detail = "The SOCKS5 server accepts none of our methods";
      return refused;
    }
    if (choice[1] == 2) {
      // Each length travels in a single byte, so 256 would be sent as 0 and the server would
      // misread the rest.
      if (options.firewallUser.size() > 255 || options.firewallPassword.size() > 255) {
        detail = "SOCKS5 user or password longer than 255 bytes";
        return refused;
      }
      std::string login;
      login += '\x01';
      login += static_cast<char>(options.firewallUser.size());
      login += options.firewallUser;
      login += static_cast<char>(options.firewallPassword.size());
      login += options.firewallPassword;
      if (int code = sendRaw(login); code != 0) return code;
      char status[2];
      if (int code = readExact(status, 2, timeoutMs, detail); code != 0) return code;
      if (status[1] != 0) {
        detail = "SOCKS5 login refused";
        return refused;
      }
    }
    if (host.size() > 255) {
      detail = "Host name too long for SOCKS5";
      return refused;
    }
    // Version 5, connect, a reserved zero and address type 3, a name preceded by its length.
    // Address literals are sent as text in the same form, so no lookup happens on this side.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    if (int code = sendRaw(request); code != 0) return code;
    char head[4];
    if (int code = readExact(head, 4, timeoutMs, detail); code != 0) return code;
    if (head[0] != 5 || head[1] != 0) {
      detail = "SOCKS5 connect refused (" + std::to_string(static_cast<unsigned char>(head[1])) + ")";
      return refused;
    }
    // The answer repeats a bound address whose length depends on its type: 4 bytes for IPv4, 16
    // for IPv6, and for a name the count given in its first byte.
    size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (head[3] == 3) {
      char n;
      if (int code = readExact(&n, 1, timeoutMs, detail); code != 0) return code;
      rest = static_cast<unsigned char>(n);
    } else if (rest == 0) {
      detail = "SOCKS5 answer with an unknown address type";
      return refused;
    }
    char skip[260];
    // The bound address is of no use here but must be read, with its two port bytes, or it would
    // appear as the target's first data. The largest case is 255 + 2 = 257 bytes, which fits into
    // skip.
    return readExact(skip, rest + 2, timeoutMs, detail);
  }
  detail = "Unknown firewall type " + std::to_string(options.firewallType);
  return toCode(ResultKind::badValue);
}

// Opens the connection directly or through a firewall; TLS is a separate step with startTls. A
// connected object is refused rather than reconnected, so close() must come first.
int Transport::connect(const std::string& host, int port, const ConnectOptions& options, std::string& detail) {
  if (m_fd >= 0) {
    detail = "Already connected";
    return toCode(ResultKind::alreadyConnected);
  }
  if (port <= 0 || port > 65535) {
    detail = "Port out of range";
    return toCode(ResultKind::badValue);
  }
  // Discard a wake-up meant for an earlier operation.
  uint64_t stale;
  (void)!read(m_wake, &stale, sizeof stale);
  int timeoutMs = options.timeoutSec > 0 ? options.timeoutSec * 1000 : -1;
  // A copy, so that settings found in the environment do not change the caller's options.
  ConnectOptions effective = options;
  if (effective.firewallType == kFirewallNone && effective.firewallAutoDetect) {
    // The standard proxy settings of the environment name an HTTP tunnel.
    const char* proxy = std::getenv("https_proxy");
    if (proxy == nullptr) proxy = std::getenv("http_proxy");
    if (proxy != nullptr) {
      std::string p = proxy;
      size_t scheme = p.find("://");
      if (scheme != std::string::npos) p = p.substr(scheme + 3);
      size_t colon = p.rfind(':');
      if (colon != std::string::npos) {
        effective.firewallType = kFirewallTunnel;
        effective.firewallHost = p.substr(0, colon);
        effective.firewallPort = std::atoi(p.c_str() + colon + 1);
      }
    }
  }
  if (effective.firewallType == kFirewallNone) return connectDirect(host, port, effective, timeoutMs, detail);
  if (effective.firewallHost.empty() || effective.firewallPort <= 0) {
    detail = "Firewall host or port not set";
    return toCode(ResultKind::proxyFailed);
  }
  int code = connectDirect(effective.firewallHost, effective.firewallPort, effective, timeoutMs, detail);
  // Failing to reach the firewall is reported as proxyFailed, so that it is not taken for a
  // failure of the target. Timeout, interruption and lookup errors keep their own codes.
  if (code != 0) return code == toCode(ResultKind::connectFailed) ? toCode(ResultKind::proxyFailed) : code;
  code = firewallHandshake(host, port, effective, timeoutMs, detail);
  if (code != 0) close();
  return code;
}

// Turns the connected socket into a TLS session and then judges the server's certificate. Call it
// after connect() or adopt(). Failures while preparing the context return with the socket still
// open; from the handshake onwards a failure closes it.
int Transport::startTls(const std::string& host, const TlsOptions& options, int timeoutSec, std::string& detail) {
  if (m_fd < 0) {
    detail = "Not connected";
    return toCode(ResultKind::notConnected);
  }
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ctx == nullptr) {
    detail = sslErrorText("Cannot create a TLS context");
    return toCode(ResultKind::tlsFailed);
  }
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(m_ctx);
  if (!options.caFile.empty() && SSL_CTX_load_verify_locations(m_ctx, options.caFile.c_str(), nullptr) != 1) {
    detail = sslErrorText(("Cannot read the CA file " + options.caFile).c_str());
    return toCode(ResultKind::certificateLoad);
  }
  if (!options.certSubject.empty()) {
    if (int code = loadClientCertificate(m_ctx, options, detail); code != 0) return code;
  }
  m_ssl = SSL_new(m_ctx);
  SSL_set_fd(m_ssl, m_fd);
  // A session stored by resumeSessionOf is offered once. SSL_set_session takes its own reference,
  // so ours is released and a later connection starts without it.
  if (m_resume != nullptr) {
    SSL_set_session(m_ssl, m_resume);
    SSL_SESSION_free(m_resume);
    m_resume = nullptr;
  }
  in6_addr ip6;
  in_addr ip4;
  bool isAddress = inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  // An address literal is compared with the certificate's IP entries and gets no server name
  // extension, which is defined for host names only.
  if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(m_ssl, host.c_str());
    SSL_set1_host(m_ssl, host.c_str());
  }
  // The chain and the name are checked after the handshake, where a pinned certificate may
  // stand in for them.
  SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
  int timeoutMs = timeoutSec > 0 ? timeoutSec * 1000 : -1;
  for (;;) {
    int r = SSL_connect(m_ssl);
    if (r == 1) break;
    int e = SSL_get_error(m_ssl, r);
    // 0 means try again, a positive value is a code from waitFor, and -1 marks a real TLS error.
    // timeoutMs restarts with each wait, so it limits silence rather than the whole handshake.
    int wait = e == SSL_ERROR_WANT_READ ? waitFor(POLLIN, timeoutMs) : e == SSL_ERROR_WANT_WRITE ? waitFor(POLLOUT, timeoutMs) : -1;
    if (wait == 0) continue;
    detail = wait > 0 ? "TLS handshake timed out" : sslErrorText("TLS handshake failed");
    close();
    return wait > 0 ? wait : toCode(ResultKind::tlsFailed);
  }
  X509* peer = SSL_get1_peer_certificate(m_ssl);
  if (peer == nullptr) {
    detail = "The server presented no certificate";
    close();
    return toCode(ResultKind::certificateRejected);
  }
  m_peerPem = pemOf(peer);
  bool accepted = false;
  if (!options.pinned.empty()) {
    // Both sides are compared as DER, so the pinned certificate may be given as PEM or DER. One
    // that cannot be parsed gives an empty string and never matches, leaving the decision to the
    // normal verification.
    std::string pinnedDer = certificateToDer(options.pinned);
    accepted = !pinnedDer.empty() && pinnedDer == derOf(peer);
  }
  // OpenSSL records the result of the chain and name checks even with SSL_VERIFY_NONE, which
  // merely keeps the handshake from stopping on it.
  long verify = SSL_get_verify_result(m_ssl);
  X509_free(peer);
  if (!accepted && verify != X509_V_OK) {
    detail = std::string("Server certificate rejected: ") + X509_verify_cert_error_string(verify);
    // close() clears m_peerPem. Saving it keeps the rejected certificate at hand after the
    // failure, so that it can still be examined.
    std::string keep = m_peerPem;
    close();
    m_peerPem = keep;
    return toCode(ResultKind::certificateRejected);
  }
  return 0;
}

// Sends all n bytes, over TLS if it is active, and waits whenever the socket is full. timeoutSec
// applies to each wait, 0 or less meaning no limit. After an error some of the data may already be
// on its way, so the call cannot simply be repeated.
int Transport::sendAll(const void* data, size_t n, int timeoutSec, std::string& detail) {
  const char* p = static_cast<const char*>(data);
  int timeoutMs = timeoutSec > 0 ? timeoutSec * 1000 : -1;
  while (n > 0) {
    if (m_fd < 0) {
      detail = "Not connected";
      return toCode(ResultKind::notConnected);
    }
    ssize_t r;
    if (m_ssl != nullptr) {
      // SSL_write takes an int, so larger buffers go out in pieces of at most 1 GiB.
      int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      int w = SSL_write(m_ssl, p, chunk);
      if (w <= 0) {
        int e = SSL_get_error(m_ssl, w);
        // TLS may need to read before it can go on writing, so the wait follows what OpenSSL asks
        // for. p and n stay unchanged for the retry, because OpenSSL expects the same data again.
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
          detail = sslErrorText("TLS write failed");
          return toCode(ResultKind::sendFailed);
        }
        if (int wait = waitFor(events, timeoutMs); wait != 0) return wait;
        continue;
      }
      r = w;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which would end the process by default.
      r = ::send(m_fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (int wait = waitFor(POLLOUT, timeoutMs); wait != 0) return wait;
        continue;
      }
      if (r < 0) {
        detail = std::string("Send failed: ") + std::strerror(errno);
        return toCode(ResultKind::sendFailed);
      }
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

bool Transport::readable(int timeoutMs) {
  if (m_fd < 0) return false;
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll would not see
  // them and could wait although data is there.
  if (m_ssl != nullptr && SSL_pending(m_ssl) > 0) return true;
  return waitFor(POLLIN, timeoutMs) == 0;
}

// Returns as soon as any bytes are there. A result of 0 with code 0 means the time ran out; 0 with
// another code means closed, interrupted or failed. capacity must be above 0, since recv returns 0
// for an empty buffer and that is taken as the end of the stream.
size_t Transport::receive(char* buffer, size_t capacity, int timeoutMs, int* code) {
  *code = 0;
  if (m_fd < 0) {
    *code = toCode(ResultKind::notConnected);
    return 0;
  }
  // The deadline covers the whole call, even if TLS consumes several records without yielding
  // data. Reading is tried before waiting, so timeoutMs 0 fetches what is already there.
  int64_t deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
  for (;;) {
    ssize_t r;
    short want = POLLIN;
    if (m_ssl != nullptr) {
      int chunk = capacity > (1u << 30) ? (1 << 30) : static_cast<int>(capacity);
      int n = SSL_read(m_ssl, buffer, chunk);
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(m_ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        *code = toCode(ResultKind::connectionClosed);
        return 0;
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // A peer that drops the connection without close_notify reads as closed.
        *code = (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) && ERR_peek_error() == 0 ? toCode(ResultKind::connectionClosed)
                                                                                         : toCode(ResultKind::tlsFailed);
        ERR_clear_error();
        return 0;
      }
      // TLS may have to send something before it can deliver data; waiting for input would then
      // stall both sides.
      want = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      r = -1;
      errno = EAGAIN;
    } else {
      r = ::recv(m_fd, buffer, capacity, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        *code = toCode(ResultKind::connectionClosed);
        return 0;
      }
      if (errno != EAGAIN && errno != EINTR) {
        *code = toCode(ResultKind::connectionClosed);
        return 0;
      }
    }
    int left = deadline < 0 ? -1 : static_cast<int>(deadline - monotonicMs());
    if (deadline >= 0 && left <= 0) return 0;
    int wait = waitFor(want, left);
    if (wait == kCodeTimedOut) return 0;
    if (wait != 0) {
      *code = wait;
      return 0;
    }
  }
}

// Address of this end as text, without the port. Empty if not connected or if the system cannot
// tell.
std::string Transport::localAddress() const {
  if (m_fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  return text;
}

int Transport::localPort() const {
  if (m_fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The port is stored in network byte order, hence ntohs.
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Keeps the other connection's TLS session for the next startTls on this object. get1 takes a
// reference of its own, so the other transport may close before it is used. If the other has no
// TLS, any session stored earlier is dropped.
void Transport::resumeSessionOf(const Transport& other) {
  if (m_resume != nullptr) SSL_SESSION_free(m_resume);
  m_resume = other.m_ssl != nullptr ? SSL_get1_session(other.m_ssl) : nullptr;
}

// Ends the sending side first and then reads until the peer closes or timeoutMs is over. Closing
// with unread input makes TCP send a reset, which can destroy data the peer has not read yet.
// Unlike in the other methods, a negative timeout means no waiting here.
void Transport::closeAfterSending(int timeoutMs) {
  if (m_fd < 0) return;
  if (m_ssl != nullptr) SSL_shutdown(m_ssl);
  ::shutdown(m_fd, SHUT_WR);
  int64_t deadline = monotonicMs() + timeoutMs;
  char sink[4096];
  for (;;) {
    int left = static_cast<int>(deadline - monotonicMs());
    if (left <= 0) break;
    // Polls the socket alone rather than through waitFor, so interrupt() does not cut this phase
    // short.
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(m_fd, sink, sizeof sink, 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
  }
  // Freed here so that close() does not call SSL_shutdown again: the write side is shut, and the
  // peer's TLS records were thrown away unread by the loop above.
  if (m_ssl != nullptr) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  close();
}

// Hands the socket to the caller, who must close it from now on; returns -1 if there was none.
// With TLS active, close() still sends a close_notify over it before the TLS state is freed.
int Transport::release() {
  const int fd = m_fd;
  // Cleared before close(), which would otherwise close the descriptor being handed out. Freeing
  // the SSL object does not close it either, as SSL_set_fd leaves ownership with the caller.
  m_fd = -1;
  close();
  if (fd >= 0) {
    // The caller's library waits in blocking calls of its own.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

// Takes ownership of a connected socket and drops the current connection. Non-blocking mode is
// required: receive() and sendAll() try first and wait on EAGAIN, so a blocking socket would
// ignore timeouts and interrupt().
void Transport::adopt(int fd) {
  close();
  m_fd = fd;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Address of the other end as text. Behind a firewall this is the firewall, since the socket is
// connected to it. Empty if not connected or for a family other than IPv4 and IPv6.
std::string Transport::peerAddress() const {
  if (m_fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  return text;
}

// Gives a context owned by the caller the same minimum version, trust sources and client
// certificate as startTls uses. It sets no verify mode and no host name, and on failure the
// context remains the caller's to free.
int prepareTlsContext(SSL_CTX* ctx, const TlsOptions& options, std::string& detail) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!options.caFile.empty() && SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
    detail = sslErrorText(("Cannot read the CA file " + options.caFile).c_str());
    return toCode(ResultKind::certificateLoad);
  }
  if (!options.certSubject.empty()) return loadClientCertificate(ctx, options, detail);
  return 0;
}

// Converts PEM or DER to PEM. Input that cannot be parsed gives an empty string, so callers can
// use this as a test as well.
std::string certificateToPem(const std::string& certificate) {
  X509* cert = parseCertificate(certificate);
  if (cert == nullptr) return {};
  std::string out = pemOf(cert);
  X509_free(cert);
  return out;
}

// DER counterpart, which startTls uses to compare a pinned certificate byte by byte with the
// server's.
std::string certificateToDer(const std::string& certificate) {
  X509* cert = parseCertificate(certificate);
  if (cert == nullptr) return {};
  std::string out = derOf(cert);
  X509_free(cert);
  return out;
}

}  // namespace netkit
