// netkit/nk_ipport.cpp — the TCP client components.
#include "netkit/nk_ipport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace netkit {

namespace {
using P = IPPortS_Ids;  // the TLS twin's ids include every plain id

int code(ResultKind kind) { return static_cast<int>(kind); }
}  // namespace

IPPortComponent::IPPortComponent(EventSink sink, void* owner, bool tls) : Component(sink, owner), m_tls(tls) {
  if (!tls) m_startMode = 3;
}

IPPortComponent::~IPPortComponent() { m_transport.close(); }

const PropertyInfo* IPPortComponent::properties(int* count) const {
  if (m_tls) {
    *count = kIPPortSDescription.propertyCount;
    return kIPPortSProperties;
  }
  *count = kIPPortDescription.propertyCount;
  return kIPPortProperties;
}

const MethodInfo* IPPortComponent::methods(int* count) const {
  if (m_tls) {
    *count = kIPPortSDescription.methodCount;
    return kIPPortSMethods;
  }
  *count = kIPPortDescription.methodCount;
  return kIPPortMethods;
}

int IPPortComponent::fail(int failure, const std::string& detail) {
  result(failure, detail.c_str());
  int cause = failure;
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(cause)), const_cast<char*>(detail.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(detail.size()), 0};
  fire(P::kEventError, 2, values, lengths);
  return failure;
}

int IPPortComponent::startTls() {
  std::string detail;
  int rc = m_transport.startTls(m_remoteHost, m_tlsOptions, m_options.timeoutSec, detail);
  const std::string& pem = m_transport.peerCertificatePem();
  if (rc == code(ResultKind::certificateRejected) && !pem.empty()) {
    // The owner may accept what the check refused.
    std::string status = detail;
    void* values[6] = {const_cast<char*>(pem.c_str()), const_cast<char*>(""), const_cast<char*>(""),
                       const_cast<char*>(status.c_str()), reinterpret_cast<void*>(intptr_t{0}), nullptr};
    int lengths[6] = {static_cast<int>(pem.size()), 0, 0, static_cast<int>(status.size()), 0, 0};
    fire(P::kEventSSLServerAuthentication, 5, values, lengths);
    if (reinterpret_cast<intptr_t>(values[4]) != 0) {
      TlsOptions pinned = m_tlsOptions;
      pinned.pinned = pem;
      std::string d2;
      ConnectOptions again = m_options;
      std::string host = m_remoteHost;
      if (m_transport.connect(host, m_remotePort, again, d2) == 0)
        rc = m_transport.startTls(host, pinned, m_options.timeoutSec, detail);
    }
  }
  if (rc != 0) {
    m_transport.close();
    return fail(rc, detail);
  }
  const char* status = "TLS established";
  void* values[2] = {const_cast<char*>(status), nullptr};
  int lengths[2] = {static_cast<int>(std::strlen(status)), 0};
  fire(P::kEventSSLStatus, 1, values, lengths);
  return 0;
}

int IPPortComponent::connectTo(const std::string& host, int port) {
  if (m_transport.isOpen()) return fail(code(ResultKind::alreadyConnected), "Already connected");
  m_remoteHost = host;
  m_remotePort = port;
  m_buffer.clear();
  m_closedByPeer = false;
  std::string detail;
  int rc = m_transport.connect(host, port, m_options, detail);
  if (rc != 0) return fail(rc, detail);
  if (m_tls && (m_startMode == 0 || m_startMode == 1)) {
    if (int t = startTls(); t != 0) return t;
  }
  const char* ok = "OK";
  void* values[3] = {nullptr, const_cast<char*>(ok), nullptr};
  int lengths[3] = {0, 2, 0};
  fire(P::kEventConnected, 2, values, lengths);
  fire(P::kEventReadyToSend, 0, values + 2, lengths + 2);
  return 0;
}

int IPPortComponent::disconnect(int status, const char* description) {
  if (!m_transport.isOpen()) return 0;
  m_transport.close();
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(status)), const_cast<char*>(description), nullptr};
  int lengths[3] = {0, static_cast<int>(std::strlen(description)), 0};
  fire(P::kEventDisconnected, 2, values, lengths);
  return 0;
}

int IPPortComponent::sendBytes(const char* data, size_t n) {
  if (!m_transport.isOpen()) return fail(code(ResultKind::notConnected), "Not connected");
  std::string detail;
  int rc = m_transport.sendAll(data, n, m_options.timeoutSec, detail);
  if (rc != 0) return fail(rc, detail);
  m_bytesSent += static_cast<int64_t>(n);
  return 0;
}

int IPPortComponent::pump(int timeoutMs) {
  if (!m_transport.isOpen()) return code(ResultKind::notConnected);
  if (m_buffer.size() >= kBufferCap || !m_acceptData) return 0;
  char chunk[16384];
  int rc = 0;
  size_t got = m_transport.receive(chunk, sizeof chunk, timeoutMs, &rc);
  if (got == 0) {
    if (rc == code(ResultKind::connectionClosed) || rc == code(ResultKind::tlsFailed)) {
      m_closedByPeer = true;
      disconnect(rc, rc == code(ResultKind::tlsFailed) ? "TLS failure" : "Connection closed by the peer");
    }
    return rc;
  }
  m_buffer.append(chunk, got);
  bool endsLine = !m_eol.empty() && got >= m_eol.size() && std::memcmp(chunk + got - m_eol.size(), m_eol.data(), m_eol.size()) == 0;
  bool hasLine = !m_eol.empty() && std::string_view(chunk, got).find(m_eol) != std::string_view::npos;
  if (m_singleLineMode == 0 || hasLine) {
    void* values[4] = {chunk, reinterpret_cast<void*>(static_cast<intptr_t>(endsLine ? 1 : 0)), nullptr, nullptr};
    int lengths[4] = {static_cast<int>(got), 0, 0, 0};
    fire(P::kEventDataIn, 2, values, lengths);
  }
  return 0;
}

int IPPortComponent::getLine(void** values, int n) {
  int timeoutMs = m_options.timeoutSec > 0 ? m_options.timeoutSec * 1000 : -1;
  size_t maxLine = static_cast<size_t>(m_maxLine);
  for (;;) {
    bool overlong = false;
    if (m_buffer.takeLine(m_eol, maxLine, m_line, &overlong)) {
      answerText(values, n, m_line.data(), m_line.size());
      return overlong ? result(ResultKind::lineTooLong) : 0;
    }
    if (!m_transport.isOpen()) {
      if (m_buffer.size() > 0) {
        // The peer closed in the middle of a line: what arrived is the last line.
        m_line.assign(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        answerText(values, n, m_line.data(), m_line.size());
        return 0;
      }
      return m_closedByPeer ? result(ResultKind::connectionClosed) : result(ResultKind::notConnected);
    }
    size_t before = m_buffer.size();
    int rc = pump(timeoutMs);
    if (rc != 0 && rc != code(ResultKind::connectionClosed) && rc != code(ResultKind::tlsFailed)) return fail(rc, resultText(rc));
    if (rc == 0 && m_buffer.size() == before) return fail(code(ResultKind::timedOut), "No line within Timeout");
  }
}

int IPPortComponent::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  switch (info.id) {
    case P::kInterrupt:
      m_transport.interrupt();
      return 0;
    case P::kConfig: {
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      size_t eq = setting.find('=');
      std::string name = setting.substr(0, eq);
      if (name == "MaxLineLength") {
        if (eq != std::string::npos) {
          long v = std::strtol(setting.c_str() + eq + 1, nullptr, 10);
          if (v < 1 || v > kMaxLineCap) {
            answerText(values, n, "", 0);
            return result(ResultKind::badValue);
          }
          m_maxLine = static_cast<int>(v);
        }
        std::string text = std::to_string(m_maxLine);
        answerText(values, n, text.data(), text.size());
        return 0;
      }
      if (name != "SSLCAFile" || !m_tls) {
        answerText(values, n, "", 0);
        return result(ResultKind::badConfig, ("Unknown setting " + name).c_str());
      }
      if (eq != std::string::npos) m_tlsOptions.caFile = setting.substr(eq + 1);
      answerText(values, n, m_tlsOptions.caFile.data(), m_tlsOptions.caFile.size());
      return 0;
    }
    case P::kConnect:
      return connectTo(values[0] != nullptr ? static_cast<const char*>(values[0]) : "",
                       static_cast<int>(reinterpret_cast<intptr_t>(values[1])));
    case P::kDisconnect:
      return disconnect(0, "");
    case P::kDoEvents: {
      int rc = 0;
      // Everything that is there now, without waiting for more.
      while (rc == 0 && m_transport.isOpen() && m_acceptData && m_buffer.size() < kBufferCap && m_transport.readable(0))
        rc = pump(0);
      return rc == code(ResultKind::connectionClosed) ? 0 : rc;
    }
    case P::kGetLine:
      return getLine(values, n);
    case P::kSend:
      return sendBytes(static_cast<const char*>(values[0]), static_cast<size_t>(lengths[0]));
    case P::kSendLine: {
      const char* text = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      std::string line = text;
      line += m_eol;
      return sendBytes(line.data(), line.size());
    }
    case P::kSendFile: {
      const char* name = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      FILE* f = std::fopen(name, "rb");
      if (f == nullptr) return fail(code(ResultKind::fileFailed), std::string("Cannot open ") + name);
      char chunk[65536];
      size_t got;
      int rc = 0;
      while (rc == 0 && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) rc = sendBytes(chunk, got);
      std::fclose(f);
      return rc;
    }
    case P::kStartSSL:
      if (!m_transport.isOpen()) return fail(code(ResultKind::notConnected), "Not connected");
      if (m_transport.isTls()) return 0;
      return startTls();
    default:
      return code(ResultKind::unknownMethod);
  }
}

int IPPortComponent::callMethod(const MethodInfo&, int, const char* const*) { return code(ResultKind::unknownMethod); }

int IPPortComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  const char* text = static_cast<const char*>(value);
  std::string bytes = value != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string();
  switch (info.id) {
    case P::kAcceptData: m_acceptData = length != 0; return 0;
    case P::kConnected:
      if (length != 0) return m_transport.isOpen() ? 0 : connectTo(m_remoteHost, m_remotePort);
      return disconnect(0, "");
    case P::kDataToSend: return sendBytes(text, static_cast<size_t>(length));
    case P::kEOL:
      if (bytes.size() > kMaxEol) return code(ResultKind::badValue);
      m_eol = bytes;
      return 0;
    case P::kFirewallAutoDetect: m_options.firewallAutoDetect = length != 0; return 0;
    case P::kFirewallType:
      if (length != kFirewallNone && length != kFirewallTunnel && length != kFirewallSocks4 && length != kFirewallSocks5 &&
          length != kFirewallSocks4a)
        return code(ResultKind::badValue);
      m_options.firewallType = length;
      return 0;
    case P::kFirewallHost: m_options.firewallHost = bytes; return 0;
    case P::kFirewallPassword: m_options.firewallPassword = bytes; return 0;
    case P::kFirewallPort:
      if (length < 0 || length > 65535) return code(ResultKind::badValue);
      m_options.firewallPort = length;
      return 0;
    case P::kFirewallUser: m_options.firewallUser = bytes; return 0;
    case P::kKeepAlive: m_options.keepAlive = length != 0; return 0;
    case P::kLinger: m_options.linger = length != 0; return 0;
    case P::kLocalHost: m_options.localHost = bytes; return 0;
    case P::kLocalPort:
      if (length < 0 || length > 65535) return code(ResultKind::badValue);
      m_options.localPort = length;
      return 0;
    case P::kRemoteHost: m_remoteHost = bytes; return 0;
    case P::kRemotePort:
      if (length < 0 || length > 65535) return code(ResultKind::badValue);
      m_remotePort = length;
      return 0;
    case P::kSingleLineMode: m_singleLineMode = length != 0; return 0;
    case P::kSSLAcceptServerCertEncoded:
      if (!bytes.empty() && certificateToDer(bytes).empty()) return code(ResultKind::badValue);
      m_tlsOptions.pinned = bytes;
      return 0;
    case P::kSSLCertEncoded: m_certEncoded = bytes; return 0;
    case P::kSSLCertStore: m_tlsOptions.certStore = bytes; return 0;
    case P::kSSLCertStorePassword: m_tlsOptions.certStorePassword = bytes; return 0;
    case P::kSSLCertStoreType: m_tlsOptions.certStoreType = length; return 0;
    case P::kSSLCertSubject: m_tlsOptions.certSubject = bytes; return 0;
    case P::kSSLStartMode:
      if (length < 0 || length > 3) return code(ResultKind::badValue);
      m_startMode = length;
      return 0;
    case P::kTimeout:
      if (length < 0) return code(ResultKind::badValue);
      m_options.timeoutSec = length;
      return 0;
    default: return code(ResultKind::unknownProperty);
  }
}

const void* IPPortComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

const void* IPPortComponent::getProperty(const PropertyInfo& info, int, int* length) {
  switch (info.id) {
    case P::kAcceptData: *length = m_acceptData; return nullptr;
    case P::kBytesSent: *length = static_cast<int>(m_bytesSent); return nullptr;
    case P::kConnected: *length = m_transport.isOpen() ? 1 : 0; return nullptr;
    case P::kEOL: return answer(m_eol, length);
    case P::kFirewallAutoDetect: *length = m_options.firewallAutoDetect; return nullptr;
    case P::kFirewallType: *length = m_options.firewallType; return nullptr;
    case P::kFirewallHost: return answer(m_options.firewallHost, length);
    case P::kFirewallPassword: return answer(m_options.firewallPassword, length);
    case P::kFirewallPort: *length = m_options.firewallPort; return nullptr;
    case P::kFirewallUser: return answer(m_options.firewallUser, length);
    case P::kKeepAlive: *length = m_options.keepAlive; return nullptr;
    case P::kLinger: *length = m_options.linger; return nullptr;
    case P::kLocalHost: return answer(m_transport.isOpen() ? m_transport.localAddress() : m_options.localHost, length);
    case P::kLocalPort: *length = m_transport.isOpen() ? m_transport.localPort() : m_options.localPort; return nullptr;
    case P::kRemoteHost: return answer(m_remoteHost, length);
    case P::kRemotePort: *length = m_remotePort; return nullptr;
    case P::kSingleLineMode: *length = m_singleLineMode; return nullptr;
    case P::kSSLAcceptServerCertEncoded: return answer(certificateToPem(m_tlsOptions.pinned), length);
    case P::kSSLCertEncoded: {
      std::string pem = certificateToPem(m_certEncoded);
      return answer(pem.empty() ? m_certEncoded : pem, length);
    }
    case P::kSSLCertStore: return answer(m_tlsOptions.certStore, length);
    case P::kSSLCertStorePassword: return answer(m_tlsOptions.certStorePassword, length);
    case P::kSSLCertStoreType: *length = m_tlsOptions.certStoreType; return nullptr;
    case P::kSSLCertSubject: return answer(m_tlsOptions.certSubject, length);
    case P::kSSLServerCertEncoded: return answer(m_transport.peerCertificatePem(), length);
    case P::kSSLStartMode: *length = m_startMode; return nullptr;
    case P::kTimeout: *length = m_options.timeoutSec; return nullptr;
    default: *length = result(ResultKind::unknownProperty); return nullptr;
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(IPPort, netkit::IPPortPlain)
NK_DEFINE_FLAT(IPPortS, netkit::IPPortTls)
