// netkit/nk_ipport.h — the TCP client components IPPort and IPPortS (the same client over TLS).
//
// A client connects (Connect, or Connected = 1 with RemoteHost/RemotePort), sends bytes, lines
// and files, and reads. Reading happens only inside calls, on the caller's thread: DoEvents takes
// what has arrived, GetLine waits up to Timeout for a whole line. Every chunk read from the
// connection raises DataIn (its bytes, lenText, EOL = 1 when the chunk ends with the EOL bytes)
// and then stays in the line buffer, where it waits for GetLine; nothing is lost when no handler
// looks at it (with SingleLineMode = 1 only chunks that hold an EOL raise it). The buffer stops
// taking data at 16 MiB until GetLine drains it.
//
// GetLine answers a line without its EOL. A line longer than the line limit (2048 bytes;
// Config("MaxLineLength=<n>") changes it) comes in parts of that many bytes, each leaving lineTooLong as the last error. When the peer closes in the
// middle of a line, the part that arrived is the last line; the next GetLine answers null with
// connectionClosed. Timeout: null with timedOut.
//
// IPPortS: SSLStartMode 0 (automatic) and 1 (implicit) start TLS at connect, 2 (explicit) waits
// for StartSSL, 3 uses none. Config("SSLCAFile=<file>") adds trusted CAs. The server-certificate
// event (7) carries the certificate, its subject, issuer, the check's verdict and the accept
// flag; a sink that sets the flag to 1 accepts a certificate the check refused. Certificates
// read as PEM text, so no zero byte of DER cuts them.
#pragma once
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_transport.h"

// ORDER IPPORT: the order below is the script members' order; ids are stable.
#define NK_IPPORT_METHODS_BASE(M) \
  M(2, Config, "t", true, false)  \
  M(3, Connect, "ti", false, false) \
  M(4, Disconnect, "", false, false) \
  M(5, DoEvents, "", false, false)  \
  M(6, GetLine, "", true, false)    \
  M(7, Interrupt, "", false, true)  \
  M(8, Send, "b", false, false)     \
  M(9, SendFile, "t", false, false) \
  M(10, SendLine, "t", false, false)
#define NK_IPPORT_METHODS(M) NK_IPPORT_METHODS_BASE(M)
#define NK_IPPORTS_METHODS(M) NK_IPPORT_METHODS_BASE(M) M(11, StartSSL, "", false, false)

#define NK_IPPORT_PROPERTIES_BASE(P)     \
  P(1, AcceptData, integer, RW, 0)       \
  P(2, BytesSent, integer, R, 0)         \
  P(3, Connected, integer, RW, 0)        \
  P(4, DataToSend, bytes, W, 0)          \
  P(5, EOL, bytes, RW, 0)                \
  P(6, FirewallAutoDetect, integer, RW, 0) \
  P(7, FirewallType, integer, RW, 0)     \
  P(8, FirewallHost, text, RW, 0)        \
  P(9, FirewallPassword, text, RW, 0)    \
  P(10, FirewallPort, integer, RW, 0)    \
  P(11, FirewallUser, text, RW, 0)       \
  P(12, KeepAlive, integer, RW, 0)       \
  P(13, Linger, integer, RW, 0)          \
  P(14, LocalHost, text, RW, 0)          \
  P(15, LocalPort, integer, RW, 0)       \
  P(17, RemoteHost, text, RW, 0)         \
  P(18, RemotePort, integer, RW, 0)      \
  P(19, SingleLineMode, integer, RW, 0)
#define NK_IPPORT_PROPERTIES_TLS(P)              \
  P(20, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(21, SSLCertEncoded, bytes, RW, 0)            \
  P(22, SSLCertStore, bytes, RW, 0)              \
  P(23, SSLCertStorePassword, text, RW, 0)       \
  P(24, SSLCertStoreType, integer, RW, 0)        \
  P(25, SSLCertSubject, text, RW, 0)             \
  P(26, SSLServerCertEncoded, bytes, R, 0)       \
  P(27, SSLStartMode, integer, RW, 0)
#define NK_IPPORT_PROPERTIES(P) NK_IPPORT_PROPERTIES_BASE(P) P(28, Timeout, integer, RW, 0)
#define NK_IPPORTS_PROPERTIES(P) NK_IPPORT_PROPERTIES_BASE(P) NK_IPPORT_PROPERTIES_TLS(P) P(28, Timeout, integer, RW, 0)

#define NK_IPPORT_EVENTS(E) \
  E(1, Connected)           \
  E(2, ConnectionStatus)    \
  E(3, DataIn)              \
  E(4, Disconnected)        \
  E(5, Error)               \
  E(6, ReadyToSend)
#define NK_IPPORTS_EVENTS(E) NK_IPPORT_EVENTS(E) E(7, SSLServerAuthentication) E(8, SSLStatus)

NK_DESCRIPTION(IPPort, NK_IPPORT_METHODS, NK_IPPORT_PROPERTIES, NK_IPPORT_EVENTS)
NK_DESCRIPTION(IPPortS, NK_IPPORTS_METHODS, NK_IPPORTS_PROPERTIES, NK_IPPORTS_EVENTS)

namespace netkit {

class IPPortComponent : public Component {
 public:
  static constexpr size_t kBufferCap = size_t{16} << 20;
  static constexpr int kMaxLineCap = 1 << 24;
  static constexpr size_t kMaxEol = 64;

  IPPortComponent(EventSink sink, void* owner, bool tls);
  ~IPPortComponent() override;

  const char* className() const override { return m_tls ? "IPPortS" : "IPPort"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int connectTo(const std::string& host, int port);
  int disconnect(int status, const char* description);
  int startTls();
  int sendBytes(const char* data, size_t n);
  //! Reads once (waiting up to timeoutMs) into the buffer and raises DataIn; 0 or a code.
  int pump(int timeoutMs);
  int getLine(void** values, int n);
  const void* answer(const std::string& text, int* length);
  int fail(int code, const std::string& detail);

  bool m_tls;
  Transport m_transport;
  ConnectOptions m_options;
  TlsOptions m_tlsOptions;
  std::string m_remoteHost;
  int m_remotePort = 0;
  std::string m_eol = "\r\n";
  int m_maxLine = 2048;
  int m_singleLineMode = 0;
  int m_acceptData = 1;
  int m_startMode = 0;
  int64_t m_bytesSent = 0;
  std::string m_certEncoded;
  bool m_closedByPeer = false;
  LineBuffer m_buffer;
  ByteValue m_answer;
  std::string m_line;
};

class IPPortPlain final : public IPPortComponent {
 public:
  IPPortPlain(EventSink sink, void* owner) : IPPortComponent(sink, owner, false) {}
};
class IPPortTls final : public IPPortComponent {
 public:
  IPPortTls(EventSink sink, void* owner) : IPPortComponent(sink, owner, true) {}
};

}  // namespace netkit

NK_DECLARE_FLAT(IPPort)
NK_DECLARE_FLAT(IPPortS)
