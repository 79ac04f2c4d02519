// netkit/nk_ipdaemons.cpp — the TLS daemon: contexts, handshakes and the TLS byte layer.
#include "netkit/nk_ipdaemons.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace netkit {

namespace {
using S = IPDaemonS_Ids;
constexpr size_t kMaxStore = size_t{1} << 22;

int rcOf(ResultKind kind) { return static_cast<int>(kind); }
void* valueOf(intptr_t v) { return reinterpret_cast<void*>(v); }

//! The handshake goes on whatever the chain; the result is read afterwards and reported.
int keepGoing(int, X509_STORE_CTX*) { return 1; }

std::string tlsError(const char* what) {
  unsigned long e = ERR_get_error();
  char buffer[256] = {};
  if (e != 0) ERR_error_string_n(e, buffer, sizeof buffer);
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + buffer : std::string());
}
}  // namespace

IPDaemonSComponent::IPDaemonSComponent(EventSink sink, void* owner) : IPDaemonComponent(sink, owner) {
  m_tls.certStoreType = kStorePemFile;
  m_tls.certSubject = "*";
}

IPDaemonSComponent::~IPDaemonSComponent() {
  // The thread uses the sessions and the context: it ends first.
  stopThread();
  forEachConnection([](Connection& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
  });
  if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
}

const PropertyInfo* IPDaemonSComponent::properties(int* count) const {
  *count = kIPDaemonSDescription.propertyCount;
  return kIPDaemonSProperties;
}

const MethodInfo* IPDaemonSComponent::methods(int* count) const {
  *count = kIPDaemonSDescription.methodCount;
  return kIPDaemonSMethods;
}

int IPDaemonSComponent::prepareContext() {
  if (m_startMode == 3) return 0;
  if (m_startMode == 2) return result(ResultKind::badValue, "SSLStartMode 2 (explicit) is not offered by the daemon");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return result(ResultKind::tlsFailed, tlsError("Cannot make a TLS context").c_str());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  std::string detail;
  int code = useCertificateStore(ctx, m_tls, detail);
  if (code != 0) {
    SSL_CTX_free(ctx);
    return result(code, detail.c_str());
  }
  if (m_authenticateClients) {
    if (!m_caFile.empty() && SSL_CTX_load_verify_locations(ctx, m_caFile.c_str(), nullptr) != 1) {
      SSL_CTX_free(ctx);
      return result(ResultKind::certificateLoad, tlsError(("Cannot read " + m_caFile).c_str()).c_str());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, keepGoing);
  }
  m_certDer = certificateDer(SSL_CTX_get0_certificate(ctx));
  if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
  m_ctx = ctx;
  return 0;
}

int IPDaemonSComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string bytes = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : std::string();
  switch (info.id) {
    case S::kListening:
      if (length != 0) {
        int code = prepareContext();
        if (code != 0) return code;
      }
      return IPDaemonComponent::setProperty(info, index, value, length);
    case S::kSSLAuthenticateClients: m_authenticateClients = length != 0; return 0;
    case S::kSSLCertEncoded:
      // A certificate given with its key in PEM serves as the store.
      if (bytes.size() > kMaxStore) return rcOf(ResultKind::badValue);
      m_tls.certStore = bytes;
      m_tls.certStoreType = kStorePemBlob;
      return 0;
    case S::kSSLCertStore:
      if (bytes.size() > kMaxStore) return rcOf(ResultKind::badValue);
      m_tls.certStore = bytes;
      return 0;
    case S::kSSLCertStorePassword: m_tls.certStorePassword = bytes; return 0;
    case S::kSSLCertStoreType:
      if (length != kStorePkcs12File && length != kStorePkcs12Blob && length != kStorePemFile && length != kStorePemBlob)
        return rcOf(ResultKind::badValue);
      m_tls.certStoreType = length;
      return 0;
    case S::kSSLCertSubject: m_tls.certSubject = bytes; return 0;
    case S::kSSLStartMode:
      if (length < 0 || length > 3) return rcOf(ResultKind::badValue);
      m_startMode = length;
      return 0;
    default: return IPDaemonComponent::setProperty(info, index, value, length);
  }
}

const void* IPDaemonSComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  auto bytes = [&](const std::string& v) {
    m_bytes.assign(v.data(), v.size());
    *length = static_cast<int>(m_bytes.size());
    return static_cast<const void*>(m_bytes.data());
  };
  switch (info.id) {
    case S::kSSLAuthenticateClients: *length = m_authenticateClients; return nullptr;
    case S::kSSLCertEncoded: return bytes(m_certDer);
    case S::kSSLCertStore: return bytes(m_tls.certStore);
    case S::kSSLCertStorePassword: return bytes(m_tls.certStorePassword);
    case S::kSSLCertStoreType: *length = m_tls.certStoreType; return nullptr;
    case S::kSSLCertSubject: return bytes(m_tls.certSubject);
    case S::kSSLStartMode: *length = m_startMode; return nullptr;
    default: return IPDaemonComponent::getProperty(info, index, length);
  }
}

int IPDaemonSComponent::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  if (info.id == S::kConfig && n > 0 && values[0] != nullptr) {
    std::string setting = static_cast<const char*>(values[0]);
    size_t eq = setting.find('=');
    std::string name = setting.substr(0, eq);
    if (name == "SSLCAFile") {
      if (eq != std::string::npos) m_caFile = setting.substr(eq + 1);
      answerText(values, n, m_caFile.c_str(), m_caFile.size());
      return 0;
    }
  }
  return IPDaemonComponent::callTyped(info, n, values, lengths);
}

bool IPDaemonSComponent::beginConnection(Connection& c) {
  if (m_ctx == nullptr) return true;  // SSLStartMode 3: plain
  c.ssl = SSL_new(m_ctx);
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
    ::shutdown(c.fd, SHUT_RDWR);  // refused at once; the read that follows drops it
    return false;
  }
  SSL_set_accept_state(c.ssl);
  return false;
}

int IPDaemonSComponent::continueHandshake(Connection& c) {
  if (c.ssl == nullptr) return -1;
  int r = SSL_do_handshake(c.ssl);
  if (r == 1) return 1;
  int e = SSL_get_error(c.ssl, r);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool IPDaemonSComponent::acceptConnection(int id) {
  std::string status, der, subject, issuer, verdict;
  bool tls = false;
  int accept = 0;
  withConnection(id, [&](Connection& c) {
    if (c.ssl == nullptr) return;
    tls = true;
    status = std::string(SSL_get_version(c.ssl)) + " " + SSL_get_cipher_name(c.ssl);
    X509* peer = SSL_get1_peer_certificate(c.ssl);
    long verified = SSL_get_verify_result(c.ssl);
    der = certificateDer(peer);
    subject = certificateSubject(peer);
    issuer = certificateIssuer(peer);
    verdict = peer == nullptr ? "no certificate" : X509_verify_cert_error_string(verified);
    accept = peer != nullptr && verified == X509_V_OK ? 1 : 0;
    if (peer != nullptr) X509_free(peer);
  });
  if (!tls) return true;
  {
    void* values[3] = {valueOf(id), status.data(), nullptr};
    int lengths[3] = {0, static_cast<int>(status.size()), 0};
    fire(S::kEventSSLStatus, 2, values, lengths);
  }
  if (!m_authenticateClients) return true;
  void* values[7] = {valueOf(id), der.data(), subject.data(), issuer.data(), verdict.data(), valueOf(accept), nullptr};
  int lengths[7] = {0, static_cast<int>(der.size()), static_cast<int>(subject.size()), static_cast<int>(issuer.size()),
                    static_cast<int>(verdict.size()), 0, 0};
  fire(S::kEventSSLClientAuthentication, 6, values, lengths);
  return reinterpret_cast<intptr_t>(values[5]) != 0;
}

ssize_t IPDaemonSComponent::ioRecv(Connection& c, char* to, size_t n) {
  if (c.ssl == nullptr) return IPDaemonComponent::ioRecv(c, to, n);
  size_t got = 0;
  while (got < n) {
    int r = SSL_read(c.ssl, to + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(c.ssl, r);
    ERR_clear_error();
    if (got > 0) break;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

ssize_t IPDaemonSComponent::ioSend(Connection& c, const char* from, size_t n) {
  if (c.ssl == nullptr) return IPDaemonComponent::ioSend(c, from, n);
  int r = SSL_write(c.ssl, from, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return r;
  int e = SSL_get_error(c.ssl, r);
  ERR_clear_error();
  errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

bool IPDaemonSComponent::ioPending(Connection& c) { return c.ssl != nullptr && SSL_pending(c.ssl) > 0; }

void IPDaemonSComponent::endConnection(Connection& c) {
  if (c.ssl == nullptr) return;
  if (!c.handshaking) SSL_shutdown(c.ssl);  // close_notify, without waiting for the answer
  ERR_clear_error();
  SSL_free(c.ssl);
  c.ssl = nullptr;
}

}  // namespace netkit

NK_DEFINE_FLAT(IPDaemonS, netkit::IPDaemonSComponent)
