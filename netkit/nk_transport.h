// netkit/nk_transport.h — one TCP connection of a component: connect with a time-out through an
// optional firewall (HTTP CONNECT, SOCKS4, SOCKS4a, SOCKS5), socket options, TLS (OpenSSL 3),
// and the line buffer that GetLine and line-mode events read from.
//
// Every wait polls the socket together with an eventfd that interrupt() signals, so another
// thread can cut a blocking connect, send or read short without taking the component's lock.
// TLS verifies by default: the system's CAs (plus a CA file when one is configured) and the
// host name or IP address the caller connected to. A pinned certificate (DER or PEM) is accepted
// when the peer presents exactly it, whatever its chain.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct ssl_session_st SSL_SESSION;

namespace netkit {

//! Firewall types (FirewallType).
enum FirewallKind : int { kFirewallNone = 0, kFirewallTunnel = 1, kFirewallSocks4 = 2, kFirewallSocks5 = 3, kFirewallSocks4a = 10 };
//! Client certificate stores (SSLCertStoreType).
enum CertStoreKind : int { kStorePkcs12File = 2, kStorePkcs12Blob = 3, kStorePemFile = 6, kStorePemBlob = 7 };

struct ConnectOptions {
  int timeoutSec = 60;  //!< 0: wait without limit
  std::string localHost;
  int localPort = 0;
  bool keepAlive = false;
  bool linger = true;   //!< false: close at once, dropping unsent data (SO_LINGER 0)
  int firewallType = kFirewallNone;
  bool firewallAutoDetect = false;
  std::string firewallHost;
  int firewallPort = 0;
  std::string firewallUser;
  std::string firewallPassword;
};

struct TlsOptions {
  std::string caFile;          //!< extra trusted CAs (PEM)
  std::string pinned;          //!< the one certificate to accept, DER or PEM; empty: none
  std::string certStore;       //!< file name or blob, per certStoreType
  int certStoreType = kStorePemFile;
  std::string certStorePassword;
  std::string certSubject;     //!< the client certificate to present ("*" any); empty: none
};

//! Bounded byte buffer with line extraction. Lines end at the EOL bytes; with the default CR LF
//! a bare LF ends a line too (its CR, if any, is not part of the line).
class LineBuffer {
 public:
  void append(const char* data, size_t n);
  size_t size() const { return m_data.size() - m_start; }
  const char* data() const { return m_data.data() + m_start; }
  void consume(size_t n);
  void clear() { m_data.clear(); m_start = 0; }
  //! Takes one line (without its EOL) into `out`. At most `maxLine` bytes: a longer line gives
  //! its first `maxLine` bytes and `*overlong` true. False when no full line is there.
  bool takeLine(const std::string& eol, size_t maxLine, std::string& out, bool* overlong);

 private:
  std::string m_data;
  size_t m_start = 0;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  //! Connects to host:port (directly or through the firewall). Answers a result code; `detail`
  //! gets a readable text on failure.
  int connect(const std::string& host, int port, const ConnectOptions& options, std::string& detail);
  //! TLS on the open connection, checking the server as the header says. `host` is the name or
  //! address connected to.
  int startTls(const std::string& host, const TlsOptions& options, int timeoutSec, std::string& detail);
  //! Writes every byte (waiting up to `timeoutSec` for room).
  int sendAll(const void* data, size_t n, int timeoutSec, std::string& detail);
  //! Reads what is there, waiting up to `timeoutMs` (-1: no limit). Answers the byte count (> 0),
  //! or 0 with `*code` set: 0 nothing yet (timeout), or a failure/closed code.
  size_t receive(char* buffer, size_t capacity, int timeoutMs, int* code);
  //! True when a read would not block (data, TLS bytes pending, or the peer closed).
  bool readable(int timeoutMs);
  void close();
  //! Lock-free: wakes the current wait, which answers `interrupted`.
  void interrupt();

  bool isOpen() const { return m_fd >= 0; }
  bool isTls() const { return m_ssl != nullptr; }
  std::string localAddress() const;
  int localPort() const;
  //! The server's certificate in PEM ("" without TLS).
  const std::string& peerCertificatePem() const { return m_peerPem; }
  //! The next startTls offers the TLS session of `other` for resumption (an FTP data
  //! connection whose server wants the control connection's session).
  void resumeSessionOf(const Transport& other);
  //! Ends a connection that only sent: TLS close_notify, the write side shut, then what the
  //! peer still sends (TLS session tickets) read and dropped until it closes or `timeoutMs`
  //! passes, so no unread byte turns the close into a reset that loses the data's end.
  void closeAfterSending(int timeoutMs);
  //! Takes over a connected socket (an accepted data connection); closes what was open.
  void adopt(int fd);
  //! Gives the connected socket (not yet in TLS) to the caller, who closes it; the transport is
  //! closed after. -1 when none is open.
  int release();
  //! The peer's numeric address ("" when not connected).
  std::string peerAddress() const;

 private:
  int connectDirect(const std::string& host, int port, const ConnectOptions& options, int timeoutMs, std::string& detail);
  int firewallHandshake(const std::string& host, int port, const ConnectOptions& options, int timeoutMs, std::string& detail);
  //! Waits for the socket to become readable (events POLLIN) or writable (POLLOUT): 0 ready,
  //! else a code (timedOut, interrupted).
  int waitFor(short events, int timeoutMs);
  int readExact(char* to, size_t n, int timeoutMs, std::string& detail);

  int m_fd = -1;
  int m_wake = -1;   //!< eventfd interrupt() signals
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  SSL_SESSION* m_resume = nullptr;
  std::string m_peerPem;
};

//! Puts the certificate and key the options choose (store, type, password, subject) into `ctx`;
//! the TLS daemon uses it for its own certificate. Answers a result code.
int useCertificateStore(SSL_CTX* ctx, const TlsOptions& options, std::string& detail);
//! DER bytes, subject and issuer lines of a certificate ("" for null).
std::string certificateDer(X509* cert);
std::string certificateSubject(X509* cert);
std::string certificateIssuer(X509* cert);
//! Prepares a client context as startTls does (TLS 1.2 at least, the system's CAs and the CA
//! file, the client certificate the options choose), for engines that make their own
//! connections. Answers a result code; `detail` tells why.
int prepareTlsContext(SSL_CTX* ctx, const TlsOptions& options, std::string& detail);

//! The client certificate and key the options choose, as PEM texts (the key unencrypted), for
//! engines on a TLS library of their own. Answers a result code; `detail` tells why.
int clientCertificatePem(const TlsOptions& options, std::string& certificate, std::string& key, std::string& detail);

//! PEM text of a certificate given as DER or PEM; "" when it is neither.
std::string certificateToPem(const std::string& certificate);
//! DER bytes of a certificate given as DER or PEM; "" when it is neither.
std::string certificateToDer(const std::string& certificate);

}  // namespace netkit
