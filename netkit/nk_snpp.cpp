// netkit/nk_snpp.cpp — the SNPP client.
#include "netkit/nk_snpp.h"

#include <cstring>
#include <new>

namespace netkit {

namespace {
using SN = SNPPS_Ids;
int snppCode(ResultKind k) { return static_cast<int>(k); }
}  // namespace

const PropertyInfo* SNPPSComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kSNPPSProperties / sizeof kSNPPSProperties[0]);
  return kSNPPSProperties;
}
const MethodInfo* SNPPSComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kSNPPSMethods / sizeof kSNPPSMethods[0]);
  return kSNPPSMethods;
}

// The returned pointer belongs to m_answer, not to the caller, and every text or bytes property
// shares that one buffer. The next such read replaces its content, so a caller must be done with
// one answer before asking for another.
const void* SNPPSComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Records the code and text as the last result first, then fires Error with both, and hands the
// code back so that callers can write "return fail(...)". In the event arrays a number travels in
// the pointer slot itself with length 0, while text carries its byte count.
int SNPPSComponent::fail(int code, const std::string& detail) {
  result(code, detail.c_str());
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(code)), const_cast<char*>(detail.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(detail.size()), 0};
  fire(SN::kEventError, 2, values, lengths);
  return code;
}

// Reads exactly one line per reply and sets *code only on success. A failed read or a line that is
// no reply closes the connection, which callers notice through isOpen and then skip any further
// commands.
int SNPPSComponent::readReply(int* code) {
  std::string line, detail;
  if (int rc = m_conn.readLine(line, detail); rc != 0) {
    m_conn.close();
    // The peer closing while a reply is due counts as badReply; other read errors keep their own
    // code.
    return fail(rc == snppCode(ResultKind::connectionClosed) ? snppCode(ResultKind::badReply) : rc, detail);
  }
  // The first trail value is the direction: 1 for a received line here, 0 for a sent line in
  // command.
  void* values[3] = {reinterpret_cast<void*>(intptr_t{1}), line.data(), nullptr};
  int lengths[3] = {0, static_cast<int>(line.size()), 0};
  fire(SN::kEventPITrail, 2, values, lengths);
  // Stored before the check, so LastReply also shows a line that is then refused as malformed.
  m_lastReply = line;
  // Three leading digits are required and what follows them is not looked at: "250 OK" gives 250,
  // "25" fails on its length. The casts matter because isdigit is undefined for negative char
  // values.
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) || !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2]))) {
    m_conn.close();
    return fail(snppCode(ResultKind::badReply), "Not an SNPP reply: " + line.substr(0, 80));
  }
  *code = std::atoi(line.substr(0, 3).c_str());
  return 0;
}

// Sends one line and compares the reply code with lowest and highest, both inclusive. The line
// comes without its CR LF, and callers have to check it for line breaks beforehand. A reply
// outside the range gives serverError but leaves the connection open, whereas a failed send or
// read closes it.
int SNPPSComponent::command(const std::string& line, int lowest, int highest) {
  if (!m_conn.isOpen()) return fail(snppCode(ResultKind::notConnected), "Not connected");
  void* values[3] = {reinterpret_cast<void*>(intptr_t{0}), const_cast<char*>(line.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(line.size()), 0};
  fire(SN::kEventPITrail, 2, values, lengths);
  std::string detail;
  if (int rc = m_conn.send(line + "\r\n", detail); rc != 0) {
    m_conn.close();
    return fail(rc, detail);
  }
  int code = 0;
  if (int rc = readReply(&code); rc != 0) return rc;
  if (code < lowest || code > highest) return fail(snppCode(ResultKind::serverError), m_lastReply);
  return 0;
}

int SNPPSComponent::connect() {
  if (m_conn.isOpen()) return fail(snppCode(ResultKind::alreadyConnected), "Already connected");
  if (m_server.empty()) return fail(snppCode(ResultKind::resolveFailed), "No ServerName");
  std::string detail;
  if (int rc = m_conn.connect(m_server, m_port, m_options, detail); rc != 0) return fail(rc, detail);
  // The handshake has to come before the greeting is read, because with implicit TLS the server's
  // first line already arrives encrypted.
  if (m_startMode != 3) {
    if (int rc = m_conn.startTls(m_server, m_tlsOptions, detail); rc != 0) {
      m_conn.close();
      return fail(rc, detail);
    }
  }
  int code = 0;
  if (int rc = readReply(&code); rc != 0) return rc;
  // Only 220 opens the session. A greeting such as "421 busy" closes it again and stays readable
  // in LastReply.
  if (code != 220) {
    m_conn.close();
    return fail(snppCode(ResultKind::serverError), m_lastReply);
  }
  return result(ResultKind::ok);
}

int SNPPSComponent::quit() {
  if (m_conn.isOpen()) {
    // QUIT's own reply would replace the one the user cares about, so LastReply is put back. A
    // refused QUIT does not stop the close below.
    std::string keep = m_lastReply;
    command("QUIT", 200, 299);
    m_lastReply = keep;
  }
  m_conn.close();
  return 0;
}

int SNPPSComponent::send() {
  if (m_pagerId.empty()) return fail(snppCode(ResultKind::noRecipients), "No PagerId");
  if (mail::hasLineBreak(m_pagerId) || mail::hasLineBreak(m_callerId))
    return fail(snppCode(ResultKind::badCharacter), "CR, LF or NUL in PagerId or CallerId");
  // The message may span lines, so unlike the two ids it is checked for NUL alone.
  if (m_message.find('\0') != std::string::npos) return fail(snppCode(ResultKind::badCharacter), "NUL in the message");
  // Must be taken before connect, since it decides at the end whether this call closes the session
  // or leaves it to the user.
  bool opened = !m_conn.isOpen();
  if (opened)
    if (int rc = connect(); rc != 0) return rc;
  int rc = command("PAGE " + m_pagerId);
  if (rc == 0) {
    if (m_message.find_first_of("\r\n") == std::string::npos) {
      rc = command("MESS " + m_message);
    } else {
      // A 3xx reply is the go-ahead for the text. With any other code the text is not sent.
      rc = command("DATA", 300, 399);
      if (rc == 0) {
        std::string detail;
        // Line ends are made CR LF first, so that dotStuff works on uniform lines.
        std::string data = mail::dotStuff(mail::toCrlf(m_message));
        if (int s = m_conn.send(data, detail); s != 0) {
          m_conn.close();
          return fail(s, detail);
        }
        int code = 0;
        // The text is no command line, so its reply is read directly and the 2xx check is made
        // here.
        rc = readReply(&code);
        if (rc == 0 && (code < 200 || code > 299)) rc = fail(snppCode(ResultKind::serverError), m_lastReply);
      }
    }
  }
  if (rc == 0 && !m_callerId.empty()) rc = command("CALL " + m_callerId);
  if (rc == 0) rc = command("SEND", 200, 299);
  // RESE drops the half-entered page so that a kept session can start a new one. It would
  // overwrite the outcome, so reply, code and text are saved and restored: after "550 Invalid
  // pager" to PAGE, LastReply still shows that line, not the answer to RESE.
  if (rc != 0 && m_conn.isOpen()) {
    std::string keep = m_lastReply;
    int code = rc;
    std::string detail = lastResultText();
    command("RESE");
    m_lastReply = keep;
    result(code, detail.c_str());
  }
  if (opened) quit();
  return rc == 0 ? result(ResultKind::ok) : rc;
}

// Integer properties arrive in length, text and bytes in value with length as the byte count. A
// null value or length 0 gives empty text, which clears a text property.
int SNPPSComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case SN::kCallerId: m_callerId = text; return 0;
    case SN::kCommand:
      if (mail::hasLineBreak(text)) return fail(snppCode(ResultKind::badCharacter), "A command is one line: CR, LF or NUL refused");
      // Codes up to 399 pass, so a 3xx reply that asks for more input is no error here. The
      // command needs an open connection and does not open one.
      return command(text, 200, 399);
    // Setting it to nonzero while connected does nothing and answers 0, unlike Connect, which
    // fails with alreadyConnected.
    case SN::kConnected: return length != 0 ? (m_conn.isOpen() ? 0 : connect()) : quit();
    case SN::kFirewallAutoDetect: m_options.firewallAutoDetect = length != 0; return 0;
    case SN::kFirewallType: m_options.firewallType = length; return 0;
    case SN::kFirewallHost: m_options.firewallHost = text; return 0;
    case SN::kFirewallPassword: m_options.firewallPassword = text; return 0;
    case SN::kFirewallPort: m_options.firewallPort = length; return 0;
    case SN::kFirewallUser: m_options.firewallUser = text; return 0;
    case SN::kLocalHost: m_options.localHost = text; return 0;
    case SN::kMessage: m_message = text; return 0;
    case SN::kPagerId: m_pagerId = text; return 0;
    case SN::kServerName: m_server = text; return 0;
    case SN::kServerPort:
      if (length < 1 || length > 65535) return snppCode(ResultKind::badValue);
      m_port = length;
      return 0;
    case SN::kSSLAcceptServerCertEncoded: m_tlsOptions.pinned = text; return 0;
    case SN::kSSLCertEncoded: m_certClient = text; return 0;
    case SN::kSSLCertStore: m_tlsOptions.certStore = text; return 0;
    case SN::kSSLCertStorePassword: m_tlsOptions.certStorePassword = text; return 0;
    case SN::kSSLCertStoreType: m_tlsOptions.certStoreType = length; return 0;
    case SN::kSSLCertSubject: m_tlsOptions.certSubject = text; return 0;
    case SN::kSSLStartMode:
      if (length < 0 || length > 3 || length == 2) return snppCode(ResultKind::badValue);  // no STARTTLS in SNPP
      m_startMode = length;
      return 0;
    case SN::kTimeout:
      if (length < 0) return snppCode(ResultKind::badValue);
      m_options.timeoutSec = length;
      // Stored twice: m_options serves the next connect, m_conn the connection that may already be
      // open.
      m_conn.timeoutSec = length;
      return 0;
    default: return snppCode(ResultKind::readOnlyProperty);
  }
}

// Integers come back in *length with a null pointer, text through answer. For a property that
// cannot be read, *length holds the error code instead.
const void* SNPPSComponent::getProperty(const PropertyInfo& info, int, int* length) {
  auto integer = [&](int v) -> const void* {
    *length = v;
    return nullptr;
  };
  switch (info.id) {
    case SN::kCallerId: return answer(m_callerId, length);
    case SN::kConnected: return integer(m_conn.isOpen() ? 1 : 0);
    case SN::kFirewallAutoDetect: return integer(m_options.firewallAutoDetect ? 1 : 0);
    case SN::kFirewallType: return integer(m_options.firewallType);
    case SN::kFirewallHost: return answer(m_options.firewallHost, length);
    case SN::kFirewallPassword: return answer(m_options.firewallPassword, length);
    case SN::kFirewallPort: return integer(m_options.firewallPort);
    case SN::kFirewallUser: return answer(m_options.firewallUser, length);
    case SN::kIdle: return integer(1);
    case SN::kLastReply: return answer(m_lastReply, length);
    case SN::kLocalHost: return answer(m_options.localHost, length);
    case SN::kMessage: return answer(m_message, length);
    case SN::kPagerId: return answer(m_pagerId, length);
    case SN::kServerName: return answer(m_server, length);
    case SN::kServerPort: return integer(m_port);
    case SN::kSSLAcceptServerCertEncoded: return answer(m_tlsOptions.pinned.empty() ? "" : certificateToPem(m_tlsOptions.pinned), length);
    case SN::kSSLCertEncoded: return answer(m_certClient, length);
    case SN::kSSLCertStore: return answer(m_tlsOptions.certStore, length);
    case SN::kSSLCertStorePassword: return answer(m_tlsOptions.certStorePassword, length);
    case SN::kSSLCertStoreType: return integer(m_tlsOptions.certStoreType);
    case SN::kSSLCertSubject: return answer(m_tlsOptions.certSubject, length);
    case SN::kSSLServerCertEncoded: return answer(m_conn.peerCertificatePem(), length);
    case SN::kSSLStartMode: return integer(m_startMode);
    case SN::kTimeout: return integer(m_options.timeoutSec);
    default: *length = snppCode(ResultKind::writeOnlyProperty); return nullptr;
  }
}

// Every method of this class runs through callTyped.
int SNPPSComponent::callMethod(const MethodInfo&, int, const char* const*) { return snppCode(ResultKind::unknownMethod); }

int SNPPSComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case SN::kConfig: {
      std::string setting = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      size_t eq = setting.find('=');
      // Only the first "=" splits, so a path may contain more of them. "SSLCAFile" alone reads the
      // value, "SSLCAFile=ca.pem" sets it and answers the new one, "SSLCAFile=" clears it.
      std::string key = setting.substr(0, eq);
      if (key == "SSLCAFile") {
        if (eq != std::string::npos) m_tlsOptions.caFile = setting.substr(eq + 1);
        answerText(values, n, m_tlsOptions.caFile.data(), m_tlsOptions.caFile.size());
        return result(ResultKind::ok);
      }
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
    }
    case SN::kConnect: return connect();
    // Sets ok after quit, so Disconnect succeeds even when nothing was open or QUIT was refused.
    case SN::kDisconnect: quit(); return result(ResultKind::ok);
    case SN::kDoEvents: return result(ResultKind::ok);
    case SN::kInterrupt: m_conn.interrupt(); return 0;
    // On failure, command has already recorded the code through fail, and lastResult returns it.
    case SN::kReset: return command("RESE") == 0 ? result(ResultKind::ok) : lastResult();
    case SN::kSend: return send();
    default: return snppCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(SNPPS, netkit::SNPPSComponent)
NK_DEFINE_MOCK(SNPPS)
