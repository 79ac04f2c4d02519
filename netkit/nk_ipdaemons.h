// netkit/nk_ipdaemons.h — IPDaemonS, the TCP daemon whose connections run over TLS (OpenSSL 3).
//
// Everything of IPDaemon holds; the TLS settings come on top. The server's certificate and key
// come from SSLCertStore as SSLCertStoreType says (the store kinds of nk_transport.h: PEM or
// PKCS#12, file or blob), chosen by SSLCertSubject; they are loaded when listening starts, and
// SSLCertEncoded then reads the certificate's DER bytes.
//
// SSLStartMode: 1 (implicit, and 0, automatic) starts TLS at once on every accepted connection;
// 3 is plain TCP; 2 (explicit, a later upgrade) is not offered and refuses to listen. The
// handshake runs on the event thread without blocking it; Connected is raised once it is done.
// SSLAuthenticateClients asks each client for a certificate, checked against the CAs of the
// configuration setting "SSLCAFile=<PEM file>"; SSLClientAuthentication then reports it with
// the accept flag set when the chain verified (or 0), and a connection whose flag is 0 after the
// event is closed without further events. A client without a certificate is refused then.
// SSLStatus reports each finished handshake ("TLSv1.3 TLS_AES_256_GCM_SHA384").
#pragma once
#include <string>

#include "netkit/nk_ipdaemon.h"

#define NK_IPDAEMONS_PROPERTIES(P)             \
  NK_IPDAEMON_PROPERTIES(P)                    \
  P(24, SSLAuthenticateClients, integer, RW, 0) \
  P(25, SSLCertEncoded, bytes, RW, 0)          \
  P(26, SSLCertStore, bytes, RW, 0)            \
  P(27, SSLCertStorePassword, text, RW, 0)     \
  P(28, SSLCertStoreType, integer, RW, 0)      \
  P(29, SSLCertSubject, text, RW, 0)           \
  P(30, SSLStartMode, integer, RW, 0)

#define NK_IPDAEMONS_EVENTS(E) NK_IPDAEMON_EVENTS(E) E(7, SSLClientAuthentication) E(8, SSLStatus)

NK_DESCRIPTION(IPDaemonS, NK_IPDAEMON_METHODS, NK_IPDAEMONS_PROPERTIES, NK_IPDAEMONS_EVENTS)

namespace netkit {

class IPDaemonSComponent final : public IPDaemonComponent {
 public:
  IPDaemonSComponent(EventSink sink, void* owner);
  ~IPDaemonSComponent() override;

  const char* className() const override { return "IPDaemonS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

  bool beginConnection(Connection& c) override;
  int continueHandshake(Connection& c) override;
  bool acceptConnection(int id) override;
  ssize_t ioRecv(Connection& c, char* to, size_t n) override;
  ssize_t ioSend(Connection& c, const char* from, size_t n) override;
  bool ioPending(Connection& c) override;
  void endConnection(Connection& c) override;

 private:
  //! Makes the context from the settings; a result code.
  int prepareContext();

  SSL_CTX* m_ctx = nullptr;
  bool m_authenticateClients = false;
  int m_startMode = 1;
  TlsOptions m_tls;        //!< certStore, its type, password and subject
  std::string m_caFile;    //!< "SSLCAFile": trusted issuers of client certificates
  std::string m_certDer;   //!< the loaded certificate
  ByteValue m_bytes;
};

}  // namespace netkit

NK_DECLARE_FLAT(IPDaemonS)
