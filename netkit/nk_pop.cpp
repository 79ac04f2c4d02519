// netkit/nk_pop.cpp — the POP3 client.
#include "netkit/nk_pop.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <new>

#include "netkit/nk_textencoder.h"

namespace netkit {

namespace {
using PO = POPS_Ids;
int popCode(ResultKind k) { return static_cast<int>(k); }
std::string popUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Fills out afresh from a raw message. The single fields have their encoded words decoded and are
// empty when the header is missing.
void readMessageFields(std::string_view message, MessageFields& out) {
  out = MessageFields();
  size_t body = 0;
  mail::parseHeaders(message, out.headers, &body);
  auto value = [&](const char* name) {
    const mail::Header* h = mail::findHeader(out.headers, name);
    return h != nullptr ? mail::decodeWords(h->value) : std::string();
  };
  out.from = value("From");
  out.to = value("To");
  out.cc = value("Cc");
  out.date = value("Date");
  out.subject = value("Subject");
  out.replyTo = value("Reply-To");
  const char* lists[] = {"To", "Cc", "Bcc"};
  for (int type = 0; type < 3; ++type) {
    // The raw header value is parsed, not the decoded one, because a decoded name may contain
    // commas that would split an address. The loop index becomes the recipient type: 0 To, 1 Cc, 2
    // Bcc.
    const mail::Header* h = mail::findHeader(out.headers, lists[type]);
    if (h == nullptr) continue;
    for (const mail::Address& a : mail::parseAddresses(h->value)) out.recipients.push_back({a.address, a.name, type});
  }
}

// Answers an empty string when the date can't be parsed; LocalizeDate relies on that to report a
// bad value.
std::string localizeDate(std::string_view date) {
  long long when = 0;
  if (!mail::parseDate(date, &when)) return "";
  return mail::formatDate(when);
}

// Closes without QUIT, so deletions not yet committed are not carried out by the server.
POPSComponent::~POPSComponent() { m_conn.close(); }

const PropertyInfo* POPSComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kPOPSProperties / sizeof kPOPSProperties[0]);
  return kPOPSProperties;
}
const MethodInfo* POPSComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kPOPSMethods / sizeof kPOPSMethods[0]);
  return kPOPSMethods;
}

// Keeps a copy in m_answer so that the pointer stays good after a temporary argument is gone,
// until the next text is answered.
const void* POPSComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Raises the trail event for one protocol line. Direction is 0 for a line sent and 1 for a line
// received.
void POPSComponent::trail(int direction, const std::string& text) {
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(direction)), const_cast<char*>(text.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(text.size()), 0};
  fire(PO::kEventPITrail, 2, values, lengths);
}

// Records the result, raises the Error event and hands the code back, so a caller can report and
// leave in one statement.
int POPSComponent::fail(int code, const std::string& detail) {
  result(code, detail.c_str());
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(code)), const_cast<char*>(detail.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(detail.size()), 0};
  fire(PO::kEventError, 2, values, lengths);
  return code;
}

// Reads the one-line reply to a command. "+OK" and a bare "+" count as success, "-ERR" as a server
// error that leaves the connection open. A read failure or any other line closes the connection,
// since the two sides are then out of step.
int POPSComponent::readStatus() {
  std::string line, detail;
  if (int rc = m_conn.readLine(line, detail); rc != 0) {
    // A connection that ends where a reply is due is reported as a bad reply; other read errors
    // keep their own code.
    m_conn.close();
    return fail(rc == popCode(ResultKind::connectionClosed) ? popCode(ResultKind::badReply) : rc, detail);
  }
  trail(1, line);
  m_lastReply = line;
  // The bare "+" is the server's request to go on in AUTH, which the two-step login in connect
  // needs.
  if (line.compare(0, 3, "+OK") == 0 || line.compare(0, 1, "+") == 0) return 0;
  if (line.compare(0, 4, "-ERR") == 0) return fail(popCode(ResultKind::serverError), line);
  m_conn.close();
  return fail(popCode(ResultKind::badReply), "Not a POP3 reply: " + line.substr(0, 80));
}

// Sends one line and waits for its status reply, which is left in m_lastReply. For commands with a
// longer answer the caller must then call readMultiline, or the rest would be taken for the next
// reply.
int POPSComponent::command(const std::string& line, bool secret) {
  if (!m_conn.isOpen()) return fail(popCode(ResultKind::notConnected), "Not connected");
  // With secret set the trail shows only asterisks, for lines that are nothing but a credential;
  // other lines go through maskSecrets.
  trail(0, secret ? std::string("****") : mail::maskSecrets(line, false));
  std::string detail;
  if (int rc = m_conn.send(line + "\r\n", detail); rc != 0) {
    m_conn.close();
    return fail(rc, detail);
  }
  return readStatus();
}

// Collects the lines after a positive reply up to the one holding a single dot. Each line is
// stored with CR LF, which list relies on when it splits the text again.
int POPSComponent::readMultiline(std::string& out, size_t limit) {
  out.clear();
  std::string line, detail;
  for (;;) {
    if (int rc = m_conn.readLine(line, detail); rc != 0) {
      m_conn.close();
      return fail(rc == popCode(ResultKind::connectionClosed) ? popCode(ResultKind::badReply) : rc,
                  rc == popCode(ResultKind::connectionClosed) ? "The answer was cut short" : detail);
    }
    if (line == ".") return 0;
    std::string_view l = line;
    // The server doubles a dot at the start of a line, so "..x" becomes ".x" here. The end mark
    // was tested before this, on the line as received.
    if (!l.empty() && l[0] == '.') l.remove_prefix(1);  // dot-stuffing
    if (out.size() + l.size() + 2 > limit) {
      // The rest of the answer is still on its way and would be read as the reply to the next
      // command, so the connection can't be kept.
      m_conn.close();
      return fail(popCode(ResultKind::tooLarge), "The message exceeds the size limit");
    }
    out += l;
    out += "\r\n";
  }
}

// Takes message count and total size from the reply: "+OK 2 320" gives 2 and 320. Both members
// change only when the whole reply is valid, and the count must fit an int.
int POPSComponent::stat() {
  if (int rc = command("STAT"); rc != 0) return rc;
  long long count = 0, size = 0;
  if (std::sscanf(m_lastReply.c_str(), "+OK %lld %lld", &count, &size) != 2 || count < 0 || size < 0 || count > 0x7fffffff)
    return fail(popCode(ResultKind::badReply), "STAT: " + m_lastReply);
  m_count = static_cast<int>(count);
  m_totalSize = size;
  return 0;
}

// Opens the session in protocol order: connect, TLS at once if implicit, greeting, optional STLS,
// login, then STAT. Login comes after STLS so that the credentials go over the encrypted
// connection where there is one.
int POPSComponent::connect() {
  if (m_conn.isOpen()) return fail(popCode(ResultKind::alreadyConnected), "Already connected");
  if (m_server.empty()) return fail(popCode(ResultKind::resolveFailed), "No MailServer");
  // A line break in either value would end the command line early and start a second command.
  if (mail::hasLineBreak(m_user) || mail::hasLineBreak(m_password))
    return fail(popCode(ResultKind::badCharacter), "CR, LF or NUL in User or Password");
  // Start mode 1 means TLS from the first byte, and mode 0 picks it for port 995. With mode 0 and
  // port 0 the session starts plain on port 110.
  bool implicit = m_startMode == 1 || (m_startMode == 0 && m_port == 995);
  int port = m_port != 0 ? m_port : implicit ? 995 : 110;
  std::string detail;
  if (int rc = m_conn.connect(m_server, port, m_options, detail); rc != 0) return fail(rc, detail);
  if (implicit) {
    if (int rc = m_conn.startTls(m_server, m_tlsOptions, detail); rc != 0) {
      m_conn.close();
      return fail(rc, detail);
    }
  }
  if (int rc = readStatus(); rc != 0) {
    m_conn.close();
    return rc;
  }
  // Kept because the following commands overwrite m_lastReply, and APOP needs the timestamp from
  // the greeting.
  std::string greeting = m_lastReply;
  // Message numbers are valid for one session only, so lists from an earlier one are dropped.
  m_sizes.clear();
  m_uids.clear();
  // Mode 3 never asks for STLS, mode 2 insists on it, and mode 0 uses it when the server lists it.
  if (!implicit && m_startMode != 3) {
    bool stls = false;
    if (command("CAPA") == 0) {
      std::string caps;
      if (int rc = readMultiline(caps, 64 * 1024); rc != 0) return rc;
      stls = popUpper(caps).find("STLS") != std::string::npos;
    } else if (!m_conn.isOpen()) {
      return lastResult();
    }
    if (m_startMode == 2 && !stls) {
      disconnect(false);
      return fail(popCode(ResultKind::tlsNotOffered), "The server does not offer STLS");
    }
    if (stls) {
      if (int rc = command("STLS"); rc != 0) {
        disconnect(false);
        return rc;
      }
      // The server sends no second greeting after STLS, so the next step is the login itself.
      if (int rc = m_conn.startTls(m_server, m_tlsOptions, detail); rc != 0) {
        m_conn.close();
        return fail(rc, detail);
      }
    }
  }
  int rc = 0;
  if (m_auth == 1) {
    // The search for '>' starts at the '<', so an earlier '>' in the greeting is not taken for the
    // end of the timestamp.
    size_t lt = greeting.find('<'), gt = greeting.find('>', lt == std::string::npos ? 0 : lt);
    if (lt == std::string::npos || gt == std::string::npos) {
      disconnect(false);
      return fail(popCode(ResultKind::authFailed), "The server offers no APOP timestamp");
    }
    // APOP proves the password without sending it: the MD5 of the timestamp, angle brackets
    // included, followed by the password, is sent as 32 lowercase hex digits.
    std::string stamp = greeting.substr(lt, gt - lt + 1) + m_password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(stamp.data(), stamp.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
    rc = command("APOP " + m_user + " " + hex);
  } else if (m_auth == 2) {
    // PLAIN joins an empty authorization identity, the user and the password with NUL bytes. User
    // "u" and password "p" become the four bytes NUL u NUL p, in Base64 "AHUAcA==". The explicit
    // length keeps the NULs.
    std::string plain = std::string(1, '\0') + m_user + std::string(1, '\0') + m_password;
    ByteValue b64;
    TextEncoder::encodeBase64(plain.data(), plain.size(), b64);
    rc = command("AUTH PLAIN");
    // The credential follows on a line of its own after the server's "+", and is hidden from the
    // trail.
    if (rc == 0) rc = command(std::string(b64.data(), b64.size()), true);
  } else {
    rc = command("USER " + m_user);
    if (rc == 0) rc = command("PASS " + m_password);
  }
  if (rc != 0) {
    std::string reply = m_lastReply;
    disconnect(false);
    m_lastReply = reply;
    return m_conn.isOpen() ? rc : fail(popCode(ResultKind::authFailed), reply);
  }
  if (int s = stat(); s != 0) return s;
  return result(ResultKind::ok);
}

// With commit set, QUIT tells the server to carry out the deletions marked in this session.
// Without it the connection just closes and the marks are lost. The reply to QUIT does not change
// the answer of 0.
int POPSComponent::disconnect(bool commit) {
  if (m_conn.isOpen() && commit) {
    std::string keep = m_lastReply;
    command("QUIT");
  }
  m_conn.close();
  return 0;
}

// Fetches all sizes or all unique ids and raises one event for each entry. The old list is cleared
// only after the full answer has arrived, so a failed call leaves it as it was.
int POPSComponent::list(bool uids) {
  if (int rc = command(uids ? "UIDL" : "LIST"); rc != 0) return rc;
  std::string all;
  if (int rc = readMultiline(all, 64 * 1024 * 1024); rc != 0) return rc;
  if (uids) m_uids.clear(); else m_sizes.clear();
  size_t at = 0;
  while (at < all.size()) {
    // A line end is found each time because readMultiline ends every stored line with CR LF.
    size_t nl = all.find("\r\n", at);
    std::string line = all.substr(at, nl - at);
    at = nl + 2;
    char second[256] = "";
    int number = 0;
    // The width 255 leaves room for the terminating NUL in second. "2 320" gives number 2 and
    // "320"; lines without two parts or with a number below 1 are skipped.
    if (std::sscanf(line.c_str(), "%d %255s", &number, second) != 2 || number <= 0) continue;
    if (uids)
      m_uids.emplace_back(number, second);
    else
      m_sizes.emplace_back(number, std::atoll(second));
    void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(number)), second, nullptr};
    int lengths[3] = {0, static_cast<int>(std::strlen(second)), 0};
    fire(PO::kEventMessageList, 2, values, lengths);
  }
  return result(ResultKind::ok);
}

// Fetches message m_number and fills the message fields. They change only after the whole answer
// has been read, and the end event is likewise raised only then.
int POPSComponent::retrieve(bool headersOnly) {
  if (!m_conn.isOpen()) return fail(popCode(ResultKind::notConnected), "Not connected");
  if (m_number < 1) return fail(popCode(ResultKind::badMessageNumber), "MessageNumber starts at 1");
  std::string n = std::to_string(m_number);
  // TOP with 0 asks for the headers alone, with MaxLines for that many body lines as well; RETR
  // gets the whole message.
  int rc = headersOnly ? command("TOP " + n + " 0") : m_maxLines > 0 ? command("TOP " + n + " " + std::to_string(m_maxLines))
                                                                    : command("RETR " + n);
  if (rc != 0) return rc;
  fire(PO::kEventStartTransfer, 0, nullptr, nullptr);
  std::string message;
  if (int r = readMultiline(message, kMaxMessage); r != 0) return r;
  fire(PO::kEventEndTransfer, 0, nullptr, nullptr);
  readMessageFields(message, m_fields);
  size_t body = 0;
  std::vector<mail::Header> ignored;
  mail::parseHeaders(message, ignored, &body);
  if (headersOnly) {
    m_text.clear();
    return result(ResultKind::ok);
  }
  // With LocalFile set the message goes to the file as received, headers included whatever
  // IncludeHeaders says, and MessageText becomes empty.
  if (!m_localFile.empty()) {
    std::string detail;
    if (int w = mail::writeFileAtomically(m_localFile, message, detail); w != 0) return fail(w, detail);
    m_text.clear();
    return result(ResultKind::ok);
  }
  // Limiting the offset to the message size keeps substr from throwing when the message has no
  // body.
  m_text = m_includeHeaders != 0 ? message : message.substr(std::min(body, message.size()));
  return result(ResultKind::ok);
}

// Integers arrive in length and texts as value plus length. A value out of range returns a code
// without raising the Error event, and the old setting stays.
int POPSComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case PO::kAuthMechanism:
      if (length < 0 || length > 2) return popCode(ResultKind::badValue);
      m_auth = length;
      return 0;
    case PO::kCommand: {
      // A line break would turn the text into several commands, whose extra replies would then be
      // taken for those of later ones.
      if (mail::hasLineBreak(text)) return fail(popCode(ResultKind::badCharacter), "A command is one line: CR, LF or NUL refused");
      return command(text);
    }
    // Writing nonzero to an open connection succeeds without doing anything, unlike Connect, which
    // reports it as an error. Writing 0 ends the session with QUIT.
    case PO::kConnected: return length != 0 ? (m_conn.isOpen() ? 0 : connect()) : disconnect(true);
    case PO::kFirewallAutoDetect: m_options.firewallAutoDetect = length != 0; return 0;
    case PO::kFirewallType: m_options.firewallType = length; return 0;
    case PO::kFirewallHost: m_options.firewallHost = text; return 0;
    case PO::kFirewallPassword: m_options.firewallPassword = text; return 0;
    case PO::kFirewallPort: m_options.firewallPort = length; return 0;
    case PO::kFirewallUser: m_options.firewallUser = text; return 0;
    case PO::kIncludeHeaders: m_includeHeaders = length; return 0;
    case PO::kLocalFile: m_localFile = text; return 0;
    case PO::kLocalHost: m_options.localHost = text; return 0;
    case PO::kMailPort:
      if (length < 0 || length > 65535) return popCode(ResultKind::badValue);
      m_port = length;
      return 0;
    case PO::kMailServer: m_server = text; return 0;
    case PO::kMaxLines:
      if (length < 0) return popCode(ResultKind::badValue);
      m_maxLines = length;
      return 0;
    case PO::kMessageNumber: m_number = length; return 0;
    case PO::kPassword: m_password = text; return 0;
    case PO::kSSLAcceptServerCertEncoded: m_tlsOptions.pinned = text; return 0;
    case PO::kSSLCertEncoded: m_certClient = text; return 0;
    case PO::kSSLCertStore: m_tlsOptions.certStore = text; return 0;
    case PO::kSSLCertStorePassword: m_tlsOptions.certStorePassword = text; return 0;
    case PO::kSSLCertStoreType: m_tlsOptions.certStoreType = length; return 0;
    case PO::kSSLCertSubject: m_tlsOptions.certSubject = text; return 0;
    case PO::kSSLStartMode:
      if (length < 0 || length > 3) return popCode(ResultKind::badValue);
      m_startMode = length;
      return 0;
    case PO::kTimeout:
      if (length < 0) return popCode(ResultKind::badValue);
      m_options.timeoutSec = length;
      // Also set on the connection object, so that a change takes effect in a running session and
      // not just at the next connect.
      m_conn.timeoutSec = length;
      return 0;
    case PO::kUser: m_user = text; return 0;
    default: return popCode(ResultKind::readOnlyProperty);
  }
}

// Integers are answered through length with a null return, texts through m_answer. An index
// outside the list puts the badIndex code in length.
const void* POPSComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  auto integer = [&](int v) -> const void* {
    *length = v;
    return nullptr;
  };
  bool inRecipients = index >= 0 && static_cast<size_t>(index) < m_fields.recipients.size();
  bool inHeaders = index >= 0 && static_cast<size_t>(index) < m_fields.headers.size();
  switch (info.id) {
    case PO::kAuthMechanism: return integer(m_auth);
    case PO::kConnected: return integer(m_conn.isOpen() ? 1 : 0);
    case PO::kFirewallAutoDetect: return integer(m_options.firewallAutoDetect ? 1 : 0);
    case PO::kFirewallType: return integer(m_options.firewallType);
    case PO::kFirewallHost: return answer(m_options.firewallHost, length);
    case PO::kFirewallPassword: return answer(m_options.firewallPassword, length);
    case PO::kFirewallPort: return integer(m_options.firewallPort);
    case PO::kFirewallUser: return answer(m_options.firewallUser, length);
    case PO::kIdle: return integer(1);
    case PO::kIncludeHeaders: return integer(m_includeHeaders);
    case PO::kLastReply: return answer(m_lastReply, length);
    case PO::kLocalFile: return answer(m_localFile, length);
    case PO::kLocalHost: return answer(m_options.localHost, length);
    // Shows the default port while none is set, by the same choice that connect makes when m_port
    // is 0.
    case PO::kMailPort: return integer(m_port != 0 ? m_port : m_startMode == 1 ? 995 : 110);
    case PO::kMailServer: return answer(m_server, length);
    case PO::kMaxLines: return integer(m_maxLines);
    case PO::kMessageCc: return answer(m_fields.cc, length);
    case PO::kMessageCount: return integer(m_count);
    case PO::kMessageDate: return answer(m_fields.date, length);
    case PO::kMessageFrom: return answer(m_fields.from, length);
    case PO::kMessageHeaderCount: return integer(static_cast<int>(m_fields.headers.size()));
    case PO::kMessageHeaderField:
      if (inHeaders) return answer(m_fields.headers[static_cast<size_t>(index)].field, length);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageHeaderValue:
      if (inHeaders) return answer(m_fields.headers[static_cast<size_t>(index)].value, length);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageHeadersString: {
      std::string all;
      // Rebuilt from the parsed fields, so folding and spacing may differ from what the server
      // sent.
      for (const auto& h : m_fields.headers) all += h.field + ": " + h.value + "\r\n";
      return answer(all, length);
    }
    case PO::kMessageNumber: return integer(m_number);
    case PO::kMessageRecipientCount: return integer(static_cast<int>(m_fields.recipients.size()));
    case PO::kMessageRecipientAddress:
      if (inRecipients) return answer(m_fields.recipients[static_cast<size_t>(index)].address, length);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageRecipientName:
      if (inRecipients) return answer(m_fields.recipients[static_cast<size_t>(index)].name, length);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageRecipientOptions:
      if (inRecipients) return answer("", length);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageRecipientType:
      if (inRecipients) return integer(m_fields.recipients[static_cast<size_t>(index)].type);
      return integer(popCode(ResultKind::badIndex)), nullptr;
    case PO::kMessageReplyTo: return answer(m_fields.replyTo, length);
    case PO::kMessageSize:
      // The size comes from the last ListMessageSizes call, so it is 0 before that or for an
      // unlisted number. Sizes beyond the int range are answered as 0x7fffffff.
      for (const auto& s : m_sizes)
        if (s.first == m_number) return integer(static_cast<int>(std::min<int64_t>(s.second, 0x7fffffff)));
      return integer(0);
    case PO::kMessageSubject: return answer(m_fields.subject, length);
    case PO::kMessageText: return answer(m_text, length);
    case PO::kMessageTo: return answer(m_fields.to, length);
    case PO::kMessageUID:
      // Like the size, this is looked up in the last list of unique ids and is empty when the
      // number is not in it.
      for (const auto& u : m_uids)
        if (u.first == m_number) return answer(u.second, length);
      return answer("", length);
    case PO::kPassword: return answer(m_password, length);
    case PO::kSSLAcceptServerCertEncoded: return answer(m_tlsOptions.pinned.empty() ? "" : certificateToPem(m_tlsOptions.pinned), length);
    case PO::kSSLCertEncoded: return answer(m_certClient, length);
    case PO::kSSLCertStore: return answer(m_tlsOptions.certStore, length);
    case PO::kSSLCertStorePassword: return answer(m_tlsOptions.certStorePassword, length);
    case PO::kSSLCertStoreType: return integer(m_tlsOptions.certStoreType);
    case PO::kSSLCertSubject: return answer(m_tlsOptions.certSubject, length);
    case PO::kSSLServerCertEncoded: return answer(m_conn.peerCertificatePem(), length);
    case PO::kSSLStartMode: return integer(m_startMode);
    case PO::kTimeout: return integer(m_options.timeoutSec);
    // A 64-bit value doesn't fit the int in length, so a pointer to the member is returned with
    // its size of 8.
    case PO::kTotalSize: *length = 8; return &m_totalSize;
    case PO::kUser: return answer(m_user, length);
    default: *length = popCode(ResultKind::writeOnlyProperty); return nullptr;
  }
}

// Every method is served by callTyped, so a call in the text form is answered as unknown.
int POPSComponent::callMethod(const MethodInfo&, int, const char* const*) { return popCode(ResultKind::unknownMethod); }

int POPSComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  const char* arg = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
  switch (info.id) {
    case PO::kConfig: {
      std::string setting = arg;
      size_t eq = setting.find('=');
      std::string key = setting.substr(0, eq);
      if (key == "SSLCAFile") {
        // Without '=' the setting is only read; "SSLCAFile=" with nothing after it clears the
        // path.
        if (eq != std::string::npos) m_tlsOptions.caFile = setting.substr(eq + 1);
        answerText(values, n, m_tlsOptions.caFile.data(), m_tlsOptions.caFile.size());
        return result(ResultKind::ok);
      }
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
    }
    case PO::kConnect: return connect();
    case PO::kDelete:
      if (m_number < 1) return fail(popCode(ResultKind::badMessageNumber), "MessageNumber starts at 1");
      // The server only marks the message. It is removed when the session ends with QUIT, and
      // Reset takes the mark back until then.
      return command("DELE " + std::to_string(m_number)) == 0 ? result(ResultKind::ok) : lastResult();
    case PO::kDisconnect: disconnect(true); return result(ResultKind::ok);
    case PO::kDoEvents: return result(ResultKind::ok);
    // Returns 0 without recording a result, so the result of the call being interrupted is not
    // overwritten here.
    case PO::kInterrupt: m_conn.interrupt(); return 0;
    case PO::kListMessageSizes: return list(false);
    case PO::kListMessageUIDs: return list(true);
    case PO::kLocalizeDate: {
      std::string local = localizeDate(arg);
      answerText(values, n, local.data(), local.size());
      return local.empty() ? result(ResultKind::badValue, "Not a date") : result(ResultKind::ok);
    }
    case PO::kReset: return command("RSET") == 0 ? result(ResultKind::ok) : lastResult();
    case PO::kRetrieve: return retrieve(false);
    case PO::kRetrieveHeaders: return retrieve(true);
    default: return popCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(POPS, netkit::POPSComponent)
NK_DEFINE_MOCK(POPS)
