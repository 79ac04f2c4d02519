// netkit/nk_smtp.cpp — the SMTP engine of the five senders and the message they build.
#include "netkit/nk_smtp.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

#include "netkit/nk_textencoder.h"

namespace netkit {

namespace {
// Builds a MIME message from the properties a mail component holds and delivers it over SMTP, or
// stores it as a file in a queue folder to be delivered later. One component class does the work;
// the five small types at the end differ only in the description, event ids and TLS flag they pass
// to it. Properties fill members, buildMessage turns a snapshot of them into headers, body and
// envelope, connectSession opens and authenticates the session, and transaction sends one message
// through it. Protocol steps share the connection, the last reply and the extension list, which is
// filled by the greeting, so that must come before authentication and sending. Failures detected
// here mostly go through fail, which records the result and raises the error event.
int smCode(ResultKind k) { return static_cast<int>(k); }

// Every property a sender description may hold; the descriptions' ids map onto these by name.
enum class MF : int {
  // The order here must match kSmFieldNames entry by entry, because smField casts an array index
  // straight to this type. The leading none pairs with the empty name at index 0, and count must
  // stay last since it gives the number of entries.
  none, AllowExtensions, AttachmentCount, AttachmentFile, AttachmentName, AuthMechanism, BCc, Cc, Command, Connected,
  DeliveryNotificationTo, FirewallAutoDetect, FirewallType, FirewallHost, FirewallPassword, FirewallPort, FirewallUser,
  From, HTMLFile, Idle, ImageCount, ImageFile, ImageId, ImageType, Importance, LastReply, LocalHost, MailPort, MailServer,
  MessageDate, MessageHTML, MessageHeaderCount, MessageHeaderField, MessageHeaderValue, MessageHeadersString, MessageId,
  MessageRecipientCount, MessageRecipientAddress, MessageRecipientName, MessageRecipientOptions, MessageRecipientType,
  MessageText, OtherHeaders, ParseHTML, Password, Priority, ReadReceiptTo, ReplyTo, ReturnPath, SendTo, Sensitivity,
  SSLAcceptServerCertEncoded, SSLCertEncoded, SSLCertStore, SSLCertStorePassword, SSLCertStoreType, SSLCertSubject,
  SSLServerCertEncoded, SSLStartMode, Subject, Timeout, User, count
};
const char* const kSmFieldNames[] = {
    "", "AllowExtensions", "AttachmentCount", "AttachmentFile", "AttachmentName", "AuthMechanism", "BCc", "Cc", "Command",
    "Connected", "DeliveryNotificationTo", "FirewallAutoDetect", "FirewallType", "FirewallHost", "FirewallPassword",
    "FirewallPort", "FirewallUser", "From", "HTMLFile", "Idle", "ImageCount", "ImageFile", "ImageId", "ImageType",
    "Importance", "LastReply", "LocalHost", "MailPort", "MailServer", "MessageDate", "MessageHTML", "MessageHeaderCount",
    "MessageHeaderField", "MessageHeaderValue", "MessageHeadersString", "MessageId", "MessageRecipientCount",
    "MessageRecipientAddress", "MessageRecipientName", "MessageRecipientOptions", "MessageRecipientType", "MessageText",
    "OtherHeaders", "ParseHTML", "Password", "Priority", "ReadReceiptTo", "ReplyTo", "ReturnPath", "SendTo", "Sensitivity",
    "SSLAcceptServerCertEncoded", "SSLCertEncoded", "SSLCertStore", "SSLCertStorePassword", "SSLCertStoreType",
    "SSLCertSubject", "SSLServerCertEncoded", "SSLStartMode", "Subject", "Timeout", "User"};
// This catches an entry added to only one of the two lists. It can't see two names swapped within
// one list, which would quietly route a property to the wrong member, so add new entries at the
// same position in both.
static_assert(sizeof kSmFieldNames / sizeof kSmFieldNames[0] == static_cast<size_t>(MF::count));

// The search is linear and case-sensitive and starts at 1, so the empty name at index 0 is never
// matched. An unknown name gives none, which the property switches send to their default branch.
MF smField(const char* name) {
  for (size_t i = 1; i < static_cast<size_t>(MF::count); ++i)
    if (std::strcmp(kSmFieldNames[i], name) == 0) return static_cast<MF>(i);
  return MF::none;
}

constexpr size_t kSmMaxList = 10000;                       // recipients, attachments, images
constexpr size_t kSmMaxFile = size_t{1} << 30;             // one attachment or queued message
constexpr size_t kSmMaxReplyLines = 1000;

std::string smUpper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes from
  // 0x80 up would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Only '/' separates folders. "/tmp/a.txt" gives "a.txt", a path without a slash comes back whole,
// and "dir/" gives an empty name.
std::string smBaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Only the text after the last dot counts, in any letter case: "photo.JPG" becomes image/jpeg,
// while "a.tar.gz" looks up GZ, finds nothing and becomes application/octet-stream, as does a name
// without a dot.
std::string smGuessType(const std::string& name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : smUpper(name.substr(dot + 1));
  static const struct { const char* ext; const char* type; } types[] = {
      {"PNG", "image/png"}, {"JPG", "image/jpeg"}, {"JPEG", "image/jpeg"}, {"GIF", "image/gif"}, {"BMP", "image/bmp"},
      {"SVG", "image/svg+xml"}, {"TXT", "text/plain"}, {"HTM", "text/html"}, {"HTML", "text/html"}, {"PDF", "application/pdf"},
      {"ZIP", "application/zip"}, {"CSV", "text/csv"}, {"XML", "application/xml"}};
  for (const auto& t : types)
    if (ext == t.ext) return t.type;
  return "application/octet-stream";
}
// Gives 48 random bits as exactly 12 hex digits, zero-padded. The generator is per thread, so no
// lock is needed. The value serves only to keep ids and file names apart; queue still handles a
// clash itself.
std::string smRandomHex() {
  static thread_local std::mt19937_64 engine(std::random_device{}());
  char buf[24];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(engine() & 0xFFFFFFFFFFFFULL));
  return buf;
}
bool smStartsNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && smUpper(s.substr(0, n)) == smUpper(prefix);
}

//! A text body part: 7bit when it can be, quoted-printable otherwise.
std::string smTextPart(const std::string& type, const std::string& text) {
  std::string crlf = mail::toCrlf(text);
  bool longLine = false;
  size_t lineStart = 0;
  // The loop runs one step past the last byte so that a final line without a line end is measured
  // too. At a '\n' the difference still counts the CR before it: a terminated line of 75
  // characters gives 76 and stays 7bit, one of 76 gives 77 and switches the whole part to
  // quoted-printable.
  for (size_t i = 0; i <= crlf.size() && !longLine; ++i) {
    if (i == crlf.size() || crlf[i] == '\n') {
      longLine = i - lineStart > 76;
      lineStart = i + 1;
    }
  }
  bool qp = longLine;
  // One byte outside ASCII, or one NUL, is enough to encode the whole part. The same flag picks
  // the charset label, so a part marked us-ascii holds only 7-bit bytes.
  for (unsigned char c : crlf) qp = qp || c >= 0x80 || c == 0;
  std::string out = "Content-Type: " + type + "; charset=\"" + (qp ? "utf-8" : "us-ascii") + "\"\r\n";
  if (qp) {
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += mail::encodeQuotedPrintable(crlf);
  } else {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += crlf;
  }
  // The part must end in CRLF whichever branch produced it, because smMultipart and the DATA phase
  // put their own lines directly after it.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

//! A multipart entity from whole entities (each headers, empty line, body).
std::string smMultipart(const std::string& subtype, const std::vector<std::string>& parts) {
  // The boundary is made anew for each multipart, so a multipart nested inside another gets its
  // own delimiter. Each part passed in must already be a whole entity; nothing is added to it here
  // except delimiters.
  std::string boundary = mail::makeBoundary();
  std::string out = "Content-Type: multipart/" + subtype + ";\r\n\tboundary=\"" + boundary + "\"\r\n\r\n";
  size_t total = out.size();
  // Reserves the space up front because parts may carry large base64 bodies. Each part costs its
  // size plus the boundary and 6 bytes for two dashes and two line ends, so 8 leaves a little
  // slack.
  for (const std::string& p : parts) total += p.size() + boundary.size() + 8;
  out.reserve(total + boundary.size() + 8);
  for (const std::string& p : parts) {
    out += "--" + boundary + "\r\n";
    out += p;
    out += "\r\n";  // the delimiter's own line end: the part keeps its last one
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

// Reads the file whole at the time the message is built, so a file that has vanished or exceeds
// kSmMaxFile fails the build. Returns 0 and the entity in out, or a result code with the reason in
// detail. An inline part also gets a Content-ID, so the caller must have given it an id first.
int smFilePart(const OutgoingMessage::File& f, bool inline_, std::string& out, std::string& detail) {
  std::string data;
  if (!mail::readFile(f.path, kSmMaxFile, data, detail)) return smCode(ResultKind::fileFailed);
  std::string name = f.name.empty() ? smBaseName(f.path) : f.name;
  // Name, id and type are written into header lines below; a line break in one of them would start
  // a header of its own. The check is made after the fallback to the base name, since a file name
  // on disk can hold such characters too.
  if (mail::hasLineBreak(name) || mail::hasLineBreak(f.id) || mail::hasLineBreak(f.type)) {
    detail = "CR, LF or NUL in a file's name, id or type";
    return smCode(ResultKind::badCharacter);
  }
  std::string type = f.type.empty() ? smGuessType(name) : f.type;
  out = "Content-Type: " + type + mail::formatParameter("name", name) + "\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  if (inline_) out += "Content-ID: <" + f.id + ">\r\n";
  out += std::string("Content-Disposition: ") + (inline_ ? "inline" : "attachment") + mail::formatParameter("filename", name) +
         "\r\n\r\n";
  out += mail::encodeBase64Lines(data);
  return 0;
}
}  // namespace

// ---- The message ---------------------------------------------------------------------------------

std::string relateImages(const std::string& html, std::vector<OutgoingMessage::File>& images) {
  // Rewrites the src of each <img> tag that names a readable local file into a cid: reference and
  // adds that file to images. For <img src="a.png"> the quoted path is replaced by "cid:" and the
  // new id, while everything around it is copied unchanged. With no such tag the HTML comes back
  // as it was.
  std::string out;
  out.reserve(html.size());
  size_t at = 0;
  // The search runs on a lowercase copy while the output is taken from the original. Lowering byte
  // by byte keeps the length, so an offset found in one is valid in the other.
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (at < html.size()) {
    size_t tag = lower.find("<img", at);
    if (tag == std::string::npos) break;
    size_t close = lower.find('>', tag);
    if (close == std::string::npos) break;
    size_t src = lower.find("src", tag);
    // A match counts as the attribute only when white space stands before it and an equals sign
    // follows, possibly after spaces. In <img data-src="x" src="y"> the first "src" follows a dash
    // and is passed over, so the second one is used.
    while (src != std::string::npos && src < close &&
           !(std::isspace(static_cast<unsigned char>(lower[src - 1])) && lower.find_first_not_of(" \t\r\n", src + 3) < close &&
             lower[lower.find_first_not_of(" \t\r\n", src + 3)] == '='))
      src = lower.find("src", src + 3);
    if (src == std::string::npos || src >= close) {
      out.append(html, at, close + 1 - at);
      at = close + 1;
      continue;
    }
    size_t v = lower.find_first_not_of(" \t\r\n", lower.find('=', src) + 1);
    size_t vEnd;
    size_t vStart = v;
    // A quoted value runs to the matching quote, but never past the end of the tag: with the
    // closing quote absent or beyond '>', the value is cut at close. An unquoted value ends at the
    // first white space or '>'.
    if (v < close && (html[v] == '"' || html[v] == '\'')) {
      vStart = v + 1;
      vEnd = html.find(html[v], vStart);
      if (vEnd == std::string::npos || vEnd > close) vEnd = close;
    } else {
      vEnd = lower.find_first_of(" \t\r\n>", v);
    }
    std::string path = html.substr(vStart, vEnd - vStart);
    bool remote = smStartsNoCase(path, "cid:") || smStartsNoCase(path, "http:") || smStartsNoCase(path, "https:") ||
                  smStartsNoCase(path, "data:") || path.empty();
    // A reference that is remote, empty, already a cid: or data: value, or not readable on this
    // machine leaves its tag untouched, and so does a full image list. Such a tag isn't an error;
    // the message is still built.
    if (remote || ::access(path.c_str(), R_OK) != 0 || images.size() >= kSmMaxList) {
      out.append(html, at, close + 1 - at);
      at = close + 1;
      continue;
    }
    std::string id;
    // A path already in the list reuses its id, so a logo shown three times is attached once and
    // referenced three times.
    for (const auto& img : images)
      if (img.path == path) id = img.id;
    if (id.empty()) {
      id = "img" + std::to_string(images.size() + 1) + "." + smRandomHex() + "@qv";
      images.push_back({path, smBaseName(path), id, ""});
    }
    out.append(html, at, vStart - at);
    out += "cid:" + id;
    // Continues right after the value rather than after the tag. The rest of the tag, closing
    // quote included, is copied by the next append.
    at = vEnd;
  }
  out.append(html, std::min(at, html.size()), std::string::npos);
  return out;
}

// Returns 0, or a result code with the reason in detail. The headers end with the CRLF of their
// last line but without the empty line that closes the block, so callers join the two as headers +
// CRLF + body. Envelope holds bare addresses. Nothing is sent and no event is raised here; send
// and queue turn a failure into one.
int buildMessage(const OutgoingMessage& m, std::string& headers, std::string& body, std::vector<std::string>& envelope,
                 std::string& detail) {
  const std::string* oneLine[] = {&m.from, &m.sendTo, &m.cc, &m.bcc, &m.replyTo, &m.subject, &m.date, &m.messageId,
                                  &m.deliveryNotificationTo, &m.readReceiptTo, &m.returnPath};
  // These values end up in header lines or SMTP commands, where a line break would begin a new
  // line under the caller's control. They are refused before any parsing, so a bad value can't be
  // partly used.
  for (const std::string* v : oneLine)
    if (mail::hasLineBreak(*v)) {
      detail = "CR, LF or NUL in a one-line value";
      return smCode(ResultKind::badCharacter);
    }
  for (const auto& r : m.recipients)
    if (mail::hasLineBreak(r.address) || mail::hasLineBreak(r.name) || mail::hasLineBreak(r.options)) {
      detail = "CR, LF or NUL in a recipient";
      return smCode(ResultKind::badCharacter);
    }
  if (!mail::checkHeaderLines(m.otherHeaders, detail)) return smCode(ResultKind::badCharacter);

  std::vector<mail::Address> to = mail::parseAddresses(m.sendTo);
  std::vector<mail::Address> cc = mail::parseAddresses(m.cc);
  std::vector<mail::Address> bcc = mail::parseAddresses(m.bcc);
  // Entries from the recipient list are merged with the addresses parsed from the To, Cc and BCc
  // texts. Type 1 goes to Cc, type 2 to BCc and everything else to To; an entry without an address
  // is skipped, so slots that were sized but never filled do no harm.
  for (const auto& r : m.recipients) {
    mail::Address a{r.name, r.address};
    if (a.address.empty()) continue;
    (r.type == 1 ? cc : r.type == 2 ? bcc : to).push_back(a);
  }
  // The order is To, Cc, BCc, and an address named twice is kept twice. BCc addresses are found
  // only here: no header below is written from them, so the other recipients don't see them.
  envelope.clear();
  for (const auto* list : {&to, &cc, &bcc})
    for (const auto& a : *list) envelope.push_back(a.address);
  // An envelope address goes between < and > of MAIL and RCPT: one holding those, white space or
  // control bytes would add parameters of its own.
  std::vector<mail::Address> senders = mail::parseAddresses(m.returnPath.empty() ? m.from : m.returnPath);
  // The sender is checked along with the recipients, since it goes into the same angle brackets.
  // Only the first parsed address is looked at because send and queue use only that one, with
  // ReturnPath taking precedence over From.
  std::vector<std::string> checked = envelope;
  if (!senders.empty()) checked.push_back(senders[0].address);
  for (const std::string& a : checked)
    for (unsigned char c : a)
      if (c <= ' ' || c == '<' || c == '>' || c == 0x7F) {
        detail = "Not an address: " + a.substr(0, 80);
        return smCode(ResultKind::badCharacter);
      }

  auto join = [](const std::vector<mail::Address>& list) {
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : ", ") + mail::formatAddress(a);
    return out;
  };
  headers.clear();
  std::vector<mail::Address> from = mail::parseAddresses(m.from);
  if (!from.empty()) headers += mail::foldHeader("From", join(from));
  if (!m.replyTo.empty()) headers += mail::foldHeader("Reply-To", join(mail::parseAddresses(m.replyTo)));
  if (!to.empty()) headers += mail::foldHeader("To", join(to));
  if (!cc.empty()) headers += mail::foldHeader("Cc", join(cc));
  headers += mail::foldHeader("Subject", mail::encodeWords(m.subject));
  headers += mail::foldHeader("Date", m.date.empty() ? mail::formatDate(::time(nullptr)) : m.date);
  headers += mail::foldHeader("Message-ID", m.messageId.empty() ? mail::makeMessageId(mail::localHostName()) : m.messageId);
  static const char* const importance[] = {nullptr, "high", "normal", "low"};
  static const char* const priority[] = {nullptr, "normal", "urgent", "non-urgent"};
  static const char* const sensitivity[] = {nullptr, "Personal", "Private", "Company-Confidential"};
  // Index 0 in each table is a null pointer and is never read: 0 and values outside 1 to 3 write
  // no header. Importance 1 gives "Importance: high", while 0 or 4 gives nothing. Setting the
  // property doesn't limit the number, so this range test is what keeps the table access in
  // bounds.
  if (m.importance > 0 && m.importance < 4) headers += mail::foldHeader("Importance", importance[m.importance]);
  if (m.priority > 0 && m.priority < 4) headers += mail::foldHeader("Priority", priority[m.priority]);
  if (m.sensitivity > 0 && m.sensitivity < 4) headers += mail::foldHeader("Sensitivity", sensitivity[m.sensitivity]);
  if (!m.readReceiptTo.empty()) headers += mail::foldHeader("Disposition-Notification-To", m.readReceiptTo);
  if (!m.deliveryNotificationTo.empty()) headers += mail::foldHeader("Return-Receipt-To", m.deliveryNotificationTo);
  if (!m.otherHeaders.empty()) {
    // Trailing line ends are stripped and exactly one is put back. An extra empty line here would
    // end the header block early and push MIME-Version and the content headers into the body.
    std::string extra = mail::toCrlf(m.otherHeaders);
    while (extra.size() >= 2 && extra.compare(extra.size() - 2, 2, "\r\n") == 0) extra.resize(extra.size() - 2);
    if (!extra.empty()) headers += extra + "\r\n";
  }
  headers += "MIME-Version: 1.0\r\n";

  // Works on copies because relateImages appends to the list and ids are filled in below, while
  // the message passed in stays as it was.
  std::vector<OutgoingMessage::File> images = m.images;
  std::string html = m.html;
  if (!html.empty() && m.parseHtml) html = relateImages(html, images);
  // Each embedded image needs an id for its Content-ID line. Images added by hand without one get
  // a generated id, which the HTML then doesn't refer to.
  for (auto& img : images)
    if (img.id.empty()) img.id = "img." + smRandomHex() + "@qv";

  std::string content;  // the whole top entity: its content headers, empty line, body
  // The entity is built from the inside out. With text, HTML, one image and one attachment the
  // result is mixed(alternative(text, related(html, image)), attachment). Layers with nothing to
  // hold are left out, so a plain text message has no multipart at all. Images are used only when
  // there is HTML to refer to them.
  if (!html.empty()) {
    std::string htmlPart = smTextPart("text/html", html);
    if (!images.empty()) {
      std::vector<std::string> related{htmlPart};
      for (const auto& img : images) {
        std::string part;
        if (int rc = smFilePart(img, true, part, detail); rc != 0) return rc;
        related.push_back(std::move(part));
      }
      htmlPart = smMultipart("related", related);
    }
    // The plain text comes first because multipart/alternative lists its versions from the
    // simplest to the preferred one, and mail readers show the last they can handle.
    content = m.text.empty() ? htmlPart : smMultipart("alternative", {smTextPart("text/plain", m.text), htmlPart});
  } else {
    content = smTextPart("text/plain", m.text);
  }
  if (!m.attachments.empty()) {
    std::vector<std::string> mixed{content};
    for (const auto& f : m.attachments) {
      std::string part;
      if (int rc = smFilePart(f, false, part, detail); rc != 0) return rc;
      mixed.push_back(std::move(part));
    }
    content = smMultipart("mixed", mixed);
  }
  // The first empty line ends the headers of the outermost entity. Adding 2 keeps the CRLF of the
  // last content header in headers; adding 4 starts the body after the empty line. The entity
  // always begins with its own headers, so the search always succeeds.
  size_t split = content.find("\r\n\r\n");
  headers += content.substr(0, split + 2);
  body = content.substr(split + 4);
  return 0;
}

// ---- The component ---------------------------------------------------------------------------------

MailerComponent::MailerComponent(EventSink sink, void* owner, const ComponentDescription& d, const MailerEvents& events,
                                 bool tls)
    : Component(sink, owner), m_description(d), m_events(events), m_tls(tls) {
  m_options.timeoutSec = 60;
}

// Closes the connection without sending QUIT; call Disconnect first to end the session in an
// orderly way.
MailerComponent::~MailerComponent() { m_conn.close(); }

const PropertyInfo* MailerComponent::properties(int* count) const {
  *count = m_description.propertyCount;
  return m_description.properties;
}
const MethodInfo* MailerComponent::methods(int* count) const {
  *count = m_description.methodCount;
  return m_description.methods;
}

// The returned pointer leads into m_answer, which the next text answer overwrites. A caller that
// needs two property values at once must copy the first before asking for the second.
const void* MailerComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Direction 0 is a line sent and 1 a line received. Numbers travel in the pointer slot itself and
// texts as pointer plus length. An event id of 0 means this sender has no such event, so nothing
// is fired.
void MailerComponent::trail(int direction, const std::string& text) {
  if (m_events.piTrail == 0) return;
  void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(direction)), const_cast<char*>(text.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(text.size()), 0};
  fire(m_events.piTrail, 2, values, lengths);
}

void MailerComponent::status(const std::string& text) {
  if (m_events.connectionStatus == 0) return;
  const char* event = "status";
  void* values[4] = {const_cast<char*>(event), reinterpret_cast<void*>(intptr_t{0}), const_cast<char*>(text.c_str()), nullptr};
  int lengths[4] = {6, 0, static_cast<int>(text.size()), 0};
  fire(m_events.connectionStatus, 3, values, lengths);
}

// Records the result before raising the error event, so a handler that asks for the last result
// already sees this one. Returning the code lets callers write return fail(...).
int MailerComponent::fail(int code, const std::string& detail) {
  result(code, detail.c_str());
  if (m_events.error != 0) {
    void* values[3] = {reinterpret_cast<void*>(static_cast<intptr_t>(code)), const_cast<char*>(detail.c_str()), nullptr};
    int lengths[3] = {0, static_cast<int>(detail.size()), 0};
    fire(m_events.error, 2, values, lengths);
  }
  return code;
}

// Reads one whole reply, which may span several lines. "250-SIZE" continues and "250 OK", or a
// bare "250", ends it. m_lastReply keeps the lines with their codes and m_replyLines only the
// texts, each ended by a newline. Returns 0 for a well-formed reply whatever its code; judging
// replyCode is up to the caller.
int MailerComponent::readReply(int* replyCode) {
  std::string detail, line;
  m_lastReply.clear();
  m_replyLines.clear();
  for (size_t n = 0;; ++n) {
    // A server that kept sending continuation lines would otherwise hold the loop and grow the
    // reply without end. The connection is closed here, as on the other failures, because the next
    // read could no longer tell where a reply begins.
    if (n >= kSmMaxReplyLines) {
      m_conn.close();
      return fail(smCode(ResultKind::badReply), "A reply of too many lines");
    }
    if (int rc = m_conn.readLine(line, detail); rc != 0) {
      m_conn.close();
      // A close in the middle of an exchange is reported as a bad reply, with the original reason
      // kept in the text. Other read errors keep their own code.
      return fail(rc == smCode(ResultKind::connectionClosed) ? smCode(ResultKind::badReply) : rc,
                  rc == smCode(ResultKind::connectionClosed) ? "The reply was cut short: " + detail : detail);
    }
    trail(1, line);
    bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                  std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
    if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      m_conn.close();
      m_lastReply = line;
      return fail(smCode(ResultKind::badReply), "Not an SMTP reply: " + line.substr(0, 80));
    }
    if (!m_lastReply.empty()) m_lastReply += "\r\n";
    m_lastReply += line;
    // Drops the code and its separator. The min covers a bare three-digit line, where taking the
    // text from position 4 would throw.
    m_replyLines += line.substr(std::min<size_t>(4, line.size())) + "\n";
    if (line.size() == 3 || line[3] == ' ') {
      *replyCode = std::atoi(line.substr(0, 3).c_str());
      return 0;
    }
  }
}

// Sends one line and waits for its reply. A return of 0 means only that a reply arrived; it may
// still be a refusal. With secret set, the trail shows asterisks instead of the line, which the
// login steps need because base64 hides nothing. Every failure leaves the connection closed.
int MailerComponent::command(const std::string& line, int* replyCode, bool secret) {
  std::string detail;
  trail(0, secret ? std::string("****") : mail::maskSecrets(line, false));
  if (int rc = m_conn.send(line + "\r\n", detail); rc != 0) {
    m_conn.close();
    return fail(rc, detail);
  }
  return readReply(replyCode);
}

// Both bounds are inclusive. A code outside them becomes serverError with the server's text as
// detail, and the connection stays open so the caller can still send RSET or QUIT.
int MailerComponent::expectReply(const std::string& line, int lowest, int highest, bool secret) {
  int code = 0;
  if (int rc = command(line, &code, secret); rc != 0) return rc;
  if (code < lowest || code > highest) return fail(smCode(ResultKind::serverError), m_lastReply);
  return 0;
}

int MailerComponent::authenticate() {
  std::string offered;
  // Collects the mechanisms from both spellings, "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN". The
  // spaces added at both ends let has() match whole words, so a mechanism whose name merely
  // contains PLAIN isn't taken for it. The names are upper case because the greeting stored them
  // that way.
  for (const std::string& e : m_extensions)
    if (e.compare(0, 5, "AUTH ") == 0 || e.compare(0, 5, "AUTH=") == 0) offered += " " + e.substr(5) + " ";
  auto has = [&](const char* mech) { return offered.find(std::string(" ") + mech + " ") != std::string::npos; };
  int mech = m_auth;
  // With mechanism 0 the choice follows what was offered: CRAM-MD5, then PLAIN, then LOGIN. A
  // server offering "PLAIN LOGIN" gets PLAIN. A mechanism set by the caller is used without
  // looking at the offer, and a refusal then shows in the reply code.
  if (mech == 0) mech = has("CRAM-MD5") ? 1 : has("PLAIN") ? 2 : has("LOGIN") ? 3 : 0;
  if (mech == 0) return fail(smCode(ResultKind::authFailed), "The server offers no authentication this client knows");
  ByteValue b64;
  auto enc = [&](const std::string& s) {
    TextEncoder::encodeBase64(s.data(), s.size(), b64);
    return std::string(b64.data(), b64.size());
  };
  int code = 0;
  if (mech == 2) {
    // The PLAIN message is an empty authorization identity, the user and the password, separated
    // by NUL bytes. User "ann" with password "pw" makes 7 bytes, sent as AGFubgBwdw==. The line is
    // sent directly rather than through command so that the trail can name the mechanism while
    // masking the rest.
    std::string plain = std::string(1, '\0') + m_user + std::string(1, '\0') + m_password;
    trail(0, "AUTH PLAIN ****");
    std::string detail;
    if (int rc = m_conn.send("AUTH PLAIN " + enc(plain) + "\r\n", detail); rc != 0) return fail(rc, detail);
    if (int rc = readReply(&code); rc != 0) return rc;
  } else if (mech == 3) {
    if (int rc = command("AUTH LOGIN", &code); rc != 0) return rc;
    // LOGIN asks for the user and then the password, each with a 334. Any other code skips the
    // remaining steps and falls to the test for 235 at the end, which reports the refusal with the
    // server's own words.
    if (code == 334) {
      if (int rc = command(enc(m_user), &code, true); rc != 0) return rc;
      if (code == 334 && command(enc(m_password), &code, true) != 0) return lastResult();
    }
  } else {
    if (int rc = command("AUTH CRAM-MD5", &code); rc != 0) return rc;
    if (code == 334) {
      std::string challenge;
      // The challenge is the base64 text after "334 " in the reply. The answer is the user, a
      // space and the HMAC-MD5 of the decoded challenge keyed with the password, in lower-case
      // hex, so the password itself isn't sent.
      mail::decodeBase64(m_lastReply.size() > 4 ? std::string_view(m_lastReply).substr(4) : std::string_view(), challenge);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digestLength = 0;
      HMAC(EVP_md5(), m_password.data(), static_cast<int>(m_password.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &digestLength);
      std::string hex;
      static const char digits[] = "0123456789abcdef";
      for (unsigned i = 0; i < digestLength; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
      }
      if (int rc = command(enc(m_user + " " + hex), &code, true); rc != 0) return rc;
    }
  }
  // 235 is the one code that means the login was accepted, so all three mechanisms end in this
  // test.
  if (code != 235) return fail(smCode(ResultKind::authFailed), m_lastReply);
  return 0;
}

int MailerComponent::connectSession() {
  // An open session is reused as it is, so callers may call this before each operation. It also
  // means that a changed server, port or user takes effect only after a disconnect.
  if (m_conn.isOpen()) return 0;
  if (m_mailServer.empty()) return fail(smCode(ResultKind::resolveFailed), "No MailServer");
  // TLS from the first byte is used in mode 1, or in mode 0 when port 465 was set. With mode 0 and
  // no port set, implicit is false and port becomes 25, where STARTTLS may still be used; mode 1
  // with no port gives 465.
  bool implicit = m_tls && (m_startMode == 1 || (m_startMode == 0 && m_port == 465));
  int port = m_port != 0 ? m_port : (implicit ? 465 : 25);
  std::string detail;
  status("Connecting to " + m_mailServer);
  if (int rc = m_conn.connect(m_mailServer, port, m_options, detail); rc != 0) return fail(rc, detail);
  if (implicit) {
    if (int rc = m_conn.startTls(m_mailServer, m_tlsOptions, detail); rc != 0) {
      m_conn.close();
      return fail(rc, detail);
    }
  }
  int code = 0;
  if (int rc = readReply(&code); rc != 0) return rc;
  // The server speaks first in SMTP, so its greeting is read before anything is sent. Any code but
  // 220 means it won't serve this client, and the connection is closed without a QUIT.
  if (code != 220) {
    m_conn.close();
    return fail(smCode(ResultKind::serverError), m_lastReply);
  }
  std::string host = mail::localHostName();
  // Greets the server and fills m_extensions. The first EHLO line is the server's own greeting and
  // is skipped; "SIZE 1000" or "STARTTLS" on the following lines is stored in upper case. If EHLO
  // is refused, or extensions are turned off, HELO is used and the list stays empty, so neither
  // STARTTLS nor an automatic login choice is available.
  auto hello = [&]() -> int {
    m_extensions.clear();
    if (m_allowExtensions != 0) {
      if (int rc = command("EHLO " + host, &code); rc != 0) return rc;
      if (code == 250) {
        size_t at = 0;
        std::string lines = m_replyLines;
        bool first = true;
        while (at < lines.size()) {
          size_t nl = lines.find('\n', at);
          if (!first) m_extensions.push_back(smUpper(lines.substr(at, nl - at)));
          first = false;
          at = nl + 1;
        }
        return 0;
      }
    }
    return expectReply("HELO " + host, 250, 250);
  };
  if (int rc = hello(); rc != 0) {
    m_conn.close();
    return rc;
  }
  bool offered = std::find(m_extensions.begin(), m_extensions.end(), "STARTTLS") != m_extensions.end();
  // Mode 0 upgrades only when STARTTLS is offered and goes on in clear text otherwise, mode 2
  // insists on it and fails, and mode 3 never asks. A connection that is already under TLS skips
  // this step.
  if (m_tls && !implicit && (m_startMode == 2 || (m_startMode == 0 && offered))) {
    if (!offered) {
      quit();
      return fail(smCode(ResultKind::tlsNotOffered), "The server does not offer STARTTLS");
    }
    if (int rc = expectReply("STARTTLS", 220, 220); rc != 0) {
      quit();
      return rc;
    }
    if (int rc = m_conn.startTls(m_mailServer, m_tlsOptions, detail); rc != 0) {
      m_conn.close();
      return fail(rc, detail);
    }
    // The greeting is repeated after the handshake because the earlier extension list arrived in
    // clear text and no longer counts. Servers often offer AUTH only now, so the login below
    // depends on this second list.
    if (int rc = hello(); rc != 0) {
      m_conn.close();
      return rc;
    }
  }
  if (m_conn.isTls() && m_events.sslStatus != 0) {
    const char* text = "TLS established";
    void* values[2] = {const_cast<char*>(text), nullptr};
    int lengths[2] = {static_cast<int>(std::strlen(text)), 0};
    fire(m_events.sslStatus, 1, values, lengths);
  }
  // An empty user name means no login. A failed login ends the session, so an open connection
  // after this point is one that has passed every step asked for.
  if (!m_user.empty()) {
    if (int rc = authenticate(); rc != 0) {
      quit();
      return rc;
    }
  }
  return 0;
}

int MailerComponent::quit() {
  if (m_conn.isOpen()) {
    // The QUIT reply tells nothing: LastReply keeps the answer that mattered.
    int code = 0;
    // QUIT overwrites m_lastReply through readReply, so the earlier answer is saved and put back.
    // A failure of QUIT itself is ignored here, since the connection is closed in any case.
    std::string keep = m_lastReply;
    command("QUIT", &code);
    m_lastReply = keep;
  }
  m_conn.close();
  m_keep = false;
  return 0;
}

OutgoingMessage MailerComponent::message() const {
  OutgoingMessage m;
  m.from = m_from;
  m.sendTo = m_sendTo;
  m.cc = m_cc;
  m.bcc = m_bcc;
  m.replyTo = m_replyTo;
  m.subject = m_subject;
  m.date = m_date;
  m.messageId = m_messageId;
  m.otherHeaders = m_otherHeaders;
  m.text = m_text;
  m.html = m_html;
  m.deliveryNotificationTo = m_deliveryTo;
  m.readReceiptTo = m_readReceiptTo;
  m.returnPath = m_returnPath;
  m.importance = m_importance;
  m.priority = m_priority;
  m.sensitivity = m_sensitivity;
  m.recipients = m_recipients;
  m.attachments = m_attachments;
  m.images = m_images;
  m.parseHtml = m_parseHtml != 0;
  return m;
}

// Runs one envelope and message over an open session. Any refused recipient stops the loop before
// DATA, so the message goes to all recipients or to none. The verb replaces MAIL in the first
// command, and options, where given, run parallel to rcpts.
int MailerComponent::transaction(const std::string& verb, const std::string& from, const std::vector<std::string>& rcpts,
                                 const std::vector<std::string>& options, const std::string& data) {
  bool dsn = std::find(m_extensions.begin(), m_extensions.end(), "DSN") != m_extensions.end();
  int rc = expectReply(verb + " FROM:<" + from + ">", 250, 259);
  for (size_t i = 0; rc == 0 && i < rcpts.size(); ++i) {
    std::string line = "RCPT TO:<" + rcpts[i] + ">";
    // Recipient options are sent only when the server announced DSN; a server without it would
    // reject the extra parameters. They are then silently left out. An empty options vector, as
    // processQueue passes, is covered by the index test.
    if (dsn && i < options.size() && !options[i].empty()) line += " " + options[i];
    rc = expectReply(line, 250, 259);
  }
  if (rc == 0) rc = expectReply("DATA", 354, 354);
  if (rc == 0) {
    if (m_events.startTransfer != 0) fire(m_events.startTransfer, 0, nullptr, nullptr);
    std::string detail;
    // Nothing is appended after this call, so the stuffed text must already carry the line with
    // the single dot that ends DATA. The trail gets only the size, not the message.
    std::string stuffed = mail::dotStuff(data);
    trail(0, "[" + std::to_string(stuffed.size()) + " bytes of message]");
    if (int s = m_conn.send(stuffed, detail); s != 0) {
      m_conn.close();
      return fail(s, detail);
    }
    int code = 0;
    rc = readReply(&code);
    if (rc == 0 && code != 250) rc = fail(smCode(ResultKind::serverError), m_lastReply);
    if (m_events.endTransfer != 0) fire(m_events.endTransfer, 0, nullptr, nullptr);
  }
  // After a refusal the server may still hold a half-finished envelope; RSET clears it so the same
  // connection can take the next message. The reply and result of the real failure are saved first
  // and restored afterwards, so the answer to RSET doesn't hide them. If RSET itself fails, the
  // connection is closed by then.
  if (rc != 0 && m_conn.isOpen()) {
    std::string keep = m_lastReply;
    int code = 0;
    std::string detail = lastResultText();
    if (command("RSET", &code) == 0) {
      m_lastReply = keep;
      result(rc, detail.c_str());
    }
  }
  return rc;
}

int MailerComponent::send(const std::string& verb) {
  OutgoingMessage m = message();
  std::string headers, body, detail;
  std::vector<std::string> envelope;
  // The message is built before connecting, so a bad value, an unreadable attachment or an empty
  // recipient list costs no network traffic.
  if (int rc = buildMessage(m, headers, body, envelope, detail); rc != 0) return fail(rc, detail);
  if (envelope.empty()) return fail(smCode(ResultKind::noRecipients), "No recipients");
  std::vector<mail::Address> from = mail::parseAddresses(m_returnPath.empty() ? m_from : m_returnPath);
  std::string sender = from.empty() ? std::string() : from[0].address;
  // Per-recipient options (DSN) go with the recipient entries' addresses.
  std::vector<std::string> options(envelope.size());
  // Options are found by exact address, since the envelope holds only addresses. An address typed
  // into To gets the options of a recipient entry with the same address, and if several entries
  // match, the last one with options wins.
  for (size_t i = 0; i < envelope.size(); ++i)
    for (const auto& r : m_recipients)
      if (r.address == envelope[i] && !r.options.empty()) options[i] = r.options;
  // Remembers whether this call opened the session. Only then is it closed at the end, so one
  // opened through Connect or the Connected property stays up for the next message.
  bool opened = !m_conn.isOpen();
  if (int rc = connectSession(); rc != 0) return rc;
  int rc = transaction(verb, sender, envelope, options, headers + "\r\n" + body);
  if (opened && !m_keep) quit();
  return rc == 0 ? result(ResultKind::ok) : rc;
}

int MailerComponent::verifyOrExpand(const std::string& verb, const char* arg) {
  std::string a = arg != nullptr ? arg : "";
  if (mail::hasLineBreak(a)) return fail(smCode(ResultKind::badCharacter), "CR, LF or NUL in the argument");
  bool opened = !m_conn.isOpen();
  if (int rc = connectSession(); rc != 0) return rc;
  int code = 0;
  int rc = command(verb + " " + a, &code);
  // Accepts 250 to 252. 252 means the server can't confirm the address but would accept mail for
  // it, which isn't treated as an error.
  if (rc == 0 && (code < 250 || code > 252)) rc = fail(smCode(ResultKind::serverError), m_lastReply);
  if (rc == 0 && verb == "EXPN" && m_events.expand != 0) {
    size_t at = 0;
    // Fires one event per member of the expanded list. Each line in m_replyLines ends in a
    // newline, so the search always finds one and the loop stops exactly at the end.
    while (at < m_replyLines.size()) {
      size_t nl = m_replyLines.find('\n', at);
      std::string one = m_replyLines.substr(at, nl - at);
      void* values[2] = {const_cast<char*>(one.c_str()), nullptr};
      int lengths[2] = {static_cast<int>(one.size()), 0};
      fire(m_events.expand, 1, values, lengths);
      at = nl + 1;
    }
  }
  std::string keep = m_lastReply;
  if (opened && !m_keep) quit();
  m_lastReply = keep;
  return rc == 0 ? result(ResultKind::ok) : rc;
}

// Sends a raw line for the Command property and doesn't open a session by itself. Codes below 400
// count as success, including intermediate ones such as 354, after which the server expects more
// input.
int MailerComponent::userCommand(const std::string& line) {
  if (mail::hasLineBreak(line)) return fail(smCode(ResultKind::badCharacter), "A command is one line: CR, LF or NUL refused");
  if (!m_conn.isOpen()) return fail(smCode(ResultKind::notConnected), "Not connected");
  int code = 0;
  if (int rc = command(line, &code); rc != 0) return rc;
  if (code >= 400) return fail(smCode(ResultKind::serverError), m_lastReply);
  return result(ResultKind::ok);
}

int MailerComponent::queue(const char* folder, std::string& path) {
  std::string dir = folder != nullptr ? folder : "";
  OutgoingMessage m = message();
  std::string headers, body, detail;
  std::vector<std::string> envelope;
  if (int rc = buildMessage(m, headers, body, envelope, detail); rc != 0) return fail(rc, detail);
  if (envelope.empty()) return fail(smCode(ResultKind::noRecipients), "No recipients");
  std::vector<mail::Address> from = mail::parseAddresses(m_returnPath.empty() ? m_from : m_returnPath);
  // The envelope is stored as X-Sender and X-Receiver lines ahead of the message, because BCc
  // addresses appear in no header and would otherwise be lost. processQueue reads these lines back
  // and removes them before sending.
  std::string text = "X-Sender: " + (from.empty() ? std::string() : from[0].address) + "\r\n";
  for (const std::string& r : envelope) text += "X-Receiver: " + r + "\r\n";
  text += headers + "\r\n" + body;
  if (dir.empty()) dir = ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = dir + "/" + std::to_string(::time(nullptr)) + "-" + smRandomHex() + ".eml";
    // O_EXCL makes the creation fail if the name exists, so a queued message is never overwritten;
    // that case tries another random name, up to 16 times. Mode 0600 keeps the contents to the
    // owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      std::string why = "Cannot create " + path + ": " + std::strerror(errno);
      path.clear();
      return fail(smCode(ResultKind::fileFailed), why);
    }
    size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so the loop goes on from
    // what was written. Any other error leaves done short, which the test below notices.
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // close stands first so that the descriptor is released even when the write was short. Its own
    // result counts as well, since some file systems report a failed write only then. A message
    // that isn't complete is deleted rather than left to be sent.
    bool ok = ::close(fd) == 0 && done == text.size();
    if (!ok) {
      ::unlink(path.c_str());
      path.clear();
      return fail(smCode(ResultKind::fileFailed), "Cannot write the queued message");
    }
    return result(ResultKind::ok);
  }
  path.clear();
  return fail(smCode(ResultKind::fileFailed), "No free file name in " + dir);
}

int MailerComponent::processQueue(const char* folder) {
  std::string dir = folder != nullptr && *folder != 0 ? folder : ".";
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link to a folder is refused. The folder must also
  // belong to the effective user and not be writable by group or others, because whatever lies in
  // it is sent with this user's login.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(smCode(ResultKind::fileFailed), "Not a folder: " + dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(smCode(ResultKind::unsafeFolder), "The queue folder may be written by others: " + dir);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Takes only names ending in .eml with something before the ending, leaves out hidden files
      // and stops collecting at kSmMaxList; files beyond that wait for another run.
      if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".eml") == 0 && names.size() < kSmMaxList) names.push_back(n);
    }
    ::closedir(d);
  }
  // Names made by queue begin with the time in seconds, so sorting them as text sends older
  // messages first.
  std::sort(names.begin(), names.end());
  int last = 0;
  bool opened = false;
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat fs {};
    // The checks use the opened descriptor, not the path, so they apply to the very file that is
    // read even if the name is replaced meanwhile. It must be a regular file of this user within
    // the size limit.
    bool mine = ::fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_uid == ::geteuid() &&
                static_cast<uint64_t>(fs.st_size) <= kSmMaxFile;
    std::string text;
    if (mine) {
      text.resize(static_cast<size_t>(fs.st_size));
      size_t done = 0;
      while (done < text.size()) {
        ssize_t r = ::read(fd, text.data() + done, text.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
      text.resize(done);
    }
    ::close(fd);
    if (!mine) {
      last = fail(smCode(ResultKind::unsafeFolder), "Not a queued message of this user: " + path);
      continue;
    }
    std::string sender;
    std::vector<std::string> rcpts;
    size_t at = 0;
    // Reads envelope lines from the top until the first line that is neither kind. For "X-Sender:
    // a@x", "X-Receiver: b@y", "From: ..." it stops at the third, and at then points to its start,
    // which is where the message to send begins.
    for (;;) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = text.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (smStartsNoCase(line, "X-Sender: ")) sender = line.substr(10);
      else if (smStartsNoCase(line, "X-Receiver: ")) rcpts.push_back(line.substr(12));
      else break;
      at = nl + 1;
    }
    if (rcpts.empty()) {
      last = fail(smCode(ResultKind::malformedMail), "No envelope in " + path);
      continue;
    }
    // The connection is opened at the first message that is ready to go, so an empty folder causes
    // no traffic. If connecting fails, the run ends and the remaining files stay for the next one.
    if (!m_conn.isOpen()) {
      if (int rc = connectSession(); rc != 0) return rc;
      opened = true;
    }
    int rc = transaction("MAIL", sender, rcpts, {}, text.substr(at));
    // A file is deleted only after the server has accepted its message. After a failure it stays
    // in the folder and the run goes on with the next file; the code returned at the end is that
    // of the last failure.
    if (rc == 0)
      ::unlink(path.c_str());
    else
      last = rc;
    // A transaction that broke the connection leaves nothing to quit. The next file connects again
    // and sets the flag anew.
    if (!m_conn.isOpen()) opened = false;
  }
  if (opened && !m_keep) quit();
  return last == 0 ? result(ResultKind::ok) : last;
}

void MailerComponent::buildHeaderList() {
  OutgoingMessage m = message();
  // Attachments, images and HTML are dropped so that reading a header property doesn't load files
  // from disk. The content headers in the list are therefore those of a plain text message. If a
  // value is refused, the list stays empty.
  m.attachments.clear();
  m.images.clear();
  m.html.clear();
  std::string headers, body, detail;
  std::vector<std::string> envelope;
  m_headerList.clear();
  if (buildMessage(m, headers, body, envelope, detail) != 0) return;
  size_t bodyStart = 0;
  mail::parseHeaders(headers + "\r\n", m_headerList, &bodyStart);
}

// An integer property arrives in length with value unused, while a text arrives as value plus
// length; a null value or a length of 0 gives an empty text. Returns 0 or a result code. Range
// checks come before the assignment, so a refused number leaves the old one in place.
int MailerComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  std::string text = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length))
                                                    : std::string();
  auto listAt = [&](auto& list) -> decltype(&list[0]) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(index)];
  };
  // Setting a count property sizes the list: growing adds empty entries to be filled by index,
  // shrinking drops the last ones. The limit keeps a mistaken count from allocating a huge list.
  auto resize = [&](auto& list) {
    if (length < 0 || static_cast<size_t>(length) > kSmMaxList) return smCode(ResultKind::badValue);
    list.resize(static_cast<size_t>(length));
    return 0;
  };
  switch (smField(info.name)) {
    case MF::AllowExtensions: m_allowExtensions = length; return 0;
    case MF::AttachmentCount: return resize(m_attachments);
    case MF::AttachmentFile:
      if (auto* f = listAt(m_attachments)) return f->path = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::AttachmentName:
      if (auto* f = listAt(m_attachments)) return f->name = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::AuthMechanism:
      if (length < 0 || length > 3) return smCode(ResultKind::badValue);
      m_auth = length;
      return 0;
    case MF::BCc: m_bcc = text; return 0;
    case MF::Cc: m_cc = text; return 0;
    case MF::Command: return userCommand(text);
    case MF::Connected:
      if (length != 0) {
        if (m_conn.isOpen()) return 0;
        int rc = connectSession();
        // m_keep marks a session the caller asked for, which send and its like then leave open. It
        // is set only after success.
        m_keep = rc == 0;
        return rc;
      }
      return quit();
    case MF::DeliveryNotificationTo: m_deliveryTo = text; return 0;
    case MF::FirewallAutoDetect: m_options.firewallAutoDetect = length != 0; return 0;
    case MF::FirewallType: m_options.firewallType = length; return 0;
    case MF::FirewallHost: m_options.firewallHost = text; return 0;
    case MF::FirewallPassword: m_options.firewallPassword = text; return 0;
    case MF::FirewallPort: m_options.firewallPort = length; return 0;
    case MF::FirewallUser: m_options.firewallUser = text; return 0;
    case MF::From: m_from = text; return 0;
    case MF::HTMLFile: {
      m_htmlFile = text;
      if (text.empty()) return 0;
      std::string html, detail;
      // The file is read now, not when sending, so later changes to it aren't seen. The text
      // replaces MessageHTML; if reading fails the old HTML stays, and an empty file name doesn't
      // clear it.
      if (!mail::readFile(text, kSmMaxFile, html, detail)) return result(ResultKind::fileFailed, detail.c_str());
      m_html = html;
      return 0;
    }
    case MF::ImageCount: return resize(m_images);
    case MF::ImageFile:
      if (auto* f = listAt(m_images)) return f->path = text, f->name = smBaseName(text), 0;
      return smCode(ResultKind::badIndex);
    case MF::ImageId:
      if (auto* f = listAt(m_images)) return f->id = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::ImageType:
      if (auto* f = listAt(m_images)) return f->type = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::Importance: m_importance = length; return 0;
    case MF::LocalHost: m_options.localHost = text; return 0;
    case MF::MailPort:
      if (length < 0 || length > 65535) return smCode(ResultKind::badValue);
      m_port = length;
      return 0;
    case MF::MailServer: m_mailServer = text; return 0;
    case MF::MessageDate: m_date = text; return 0;
    case MF::MessageHTML: m_html = text; return 0;
    case MF::MessageId: m_messageId = text; return 0;
    case MF::MessageRecipientCount: return resize(m_recipients);
    case MF::MessageRecipientAddress:
      if (auto* r = listAt(m_recipients)) return r->address = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::MessageRecipientName:
      if (auto* r = listAt(m_recipients)) return r->name = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::MessageRecipientOptions:
      if (auto* r = listAt(m_recipients)) return r->options = text, 0;
      return smCode(ResultKind::badIndex);
    case MF::MessageRecipientType:
      if (length < 0 || length > 2) return smCode(ResultKind::badValue);
      if (auto* r = listAt(m_recipients)) return r->type = length, 0;
      return smCode(ResultKind::badIndex);
    case MF::MessageText: m_text = text; return 0;
    case MF::OtherHeaders: m_otherHeaders = text; return 0;
    case MF::ParseHTML: m_parseHtml = length; return 0;
    case MF::Password: m_password = text; return 0;
    case MF::Priority: m_priority = length; return 0;
    case MF::ReadReceiptTo: m_readReceiptTo = text; return 0;
    case MF::ReplyTo: m_replyTo = text; return 0;
    case MF::ReturnPath: m_returnPath = text; return 0;
    case MF::SendTo: m_sendTo = text; return 0;
    case MF::Sensitivity: m_sensitivity = length; return 0;
    case MF::SSLAcceptServerCertEncoded:
      m_tlsOptions.pinned = text;
      if (!text.empty() && certificateToPem(text).empty()) return smCode(ResultKind::badCertificate);
      return 0;
    case MF::SSLCertEncoded: m_certPinned = text; return 0;
    case MF::SSLCertStore: m_tlsOptions.certStore = text; return 0;
    case MF::SSLCertStorePassword: m_tlsOptions.certStorePassword = text; return 0;
    case MF::SSLCertStoreType: m_tlsOptions.certStoreType = length; return 0;
    case MF::SSLCertSubject: m_tlsOptions.certSubject = text; return 0;
    case MF::SSLStartMode:
      if (length < 0 || length > 3) return smCode(ResultKind::badValue);
      m_startMode = length;
      return 0;
    case MF::Subject: m_subject = text; return 0;
    case MF::Timeout:
      if (length < 0) return smCode(ResultKind::badValue);
      m_options.timeoutSec = length;
      // The timeout is also passed to the connection object, so that a session already open uses
      // the new value; the options alone are read when connecting.
      m_conn.timeoutSec = length;
      return 0;
    case MF::User: m_user = text; return 0;
    default: return smCode(ResultKind::readOnlyProperty);
  }
}

// Mirrors the setter: an integer comes back in length with a null pointer, a text as a pointer
// with its length. A bad index also gives a null pointer, with the error code in length.
const void* MailerComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  auto listAt = [&](auto& list) -> decltype(&list[0]) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
    return &list[static_cast<size_t>(index)];
  };
  auto integer = [&](int v) -> const void* {
    *length = v;
    return nullptr;
  };
  auto bad = [&]() -> const void* {
    *length = smCode(ResultKind::badIndex);
    return nullptr;
  };
  switch (smField(info.name)) {
    case MF::AllowExtensions: return integer(m_allowExtensions);
    case MF::AttachmentCount: return integer(static_cast<int>(m_attachments.size()));
    case MF::AttachmentFile: if (auto* f = listAt(m_attachments)) return answer(f->path, length); return bad();
    case MF::AttachmentName: if (auto* f = listAt(m_attachments)) return answer(f->name, length); return bad();
    case MF::AuthMechanism: return integer(m_auth);
    case MF::BCc: return answer(m_bcc, length);
    case MF::Cc: return answer(m_cc, length);
    case MF::Connected: return integer(m_conn.isOpen() ? 1 : 0);
    case MF::DeliveryNotificationTo: return answer(m_deliveryTo, length);
    case MF::FirewallAutoDetect: return integer(m_options.firewallAutoDetect ? 1 : 0);
    case MF::FirewallType: return integer(m_options.firewallType);
    case MF::FirewallHost: return answer(m_options.firewallHost, length);
    case MF::FirewallPassword: return answer(m_options.firewallPassword, length);
    case MF::FirewallPort: return integer(m_options.firewallPort);
    case MF::FirewallUser: return answer(m_options.firewallUser, length);
    case MF::From: return answer(m_from, length);
    case MF::HTMLFile: return answer(m_htmlFile, length);
    case MF::Idle: return integer(1);
    case MF::ImageCount: return integer(static_cast<int>(m_images.size()));
    case MF::ImageFile: if (auto* f = listAt(m_images)) return answer(f->path, length); return bad();
    case MF::ImageId: if (auto* f = listAt(m_images)) return answer(f->id, length); return bad();
    case MF::ImageType: if (auto* f = listAt(m_images)) return answer(f->type, length); return bad();
    case MF::Importance: return integer(m_importance);
    case MF::LastReply: return answer(m_lastReply, length);
    case MF::LocalHost: return answer(m_options.localHost, length);
    case MF::MailPort: {
      // Mode 0 isn't considered because it uses implicit TLS only when port 465 was set
      // explicitly, and then m_port is returned anyway. The value shown is thus the port
      // connectSession would use.
      bool implicit = m_tls && m_startMode == 1;
      return integer(m_port != 0 ? m_port : implicit ? 465 : 25);
    }
    case MF::MailServer: return answer(m_mailServer, length);
    case MF::MessageDate: return answer(m_date, length);
    case MF::MessageHTML: return answer(m_html, length);
    case MF::MessageHeaderCount: buildHeaderList(); return integer(static_cast<int>(m_headerList.size()));
    case MF::MessageHeaderField:
    case MF::MessageHeaderValue: {
      // The list is rebuilt at index 0 and then kept for the higher indexes. Rebuilding for each
      // one would be slow and, with no date or message id set, would make new values in the middle
      // of a caller's loop over the headers.
      if (index == 0 || m_headerList.empty()) buildHeaderList();
      if (auto* h = listAt(m_headerList))
        return answer(smField(info.name) == MF::MessageHeaderField ? h->field : h->value, length);
      return bad();
    }
    case MF::MessageHeadersString: {
      buildHeaderList();
      std::string all;
      for (const auto& h : m_headerList) all += h.field + ": " + h.value + "\r\n";
      return answer(all, length);
    }
    case MF::MessageId: return answer(m_messageId, length);
    case MF::MessageRecipientCount: return integer(static_cast<int>(m_recipients.size()));
    case MF::MessageRecipientAddress: if (auto* r = listAt(m_recipients)) return answer(r->address, length); return bad();
    case MF::MessageRecipientName: if (auto* r = listAt(m_recipients)) return answer(r->name, length); return bad();
    case MF::MessageRecipientOptions: if (auto* r = listAt(m_recipients)) return answer(r->options, length); return bad();
    case MF::MessageRecipientType: if (auto* r = listAt(m_recipients)) return integer(r->type); return bad();
    case MF::MessageText: return answer(m_text, length);
    case MF::OtherHeaders: return answer(m_otherHeaders, length);
    case MF::ParseHTML: return integer(m_parseHtml);
    case MF::Password: return answer(m_password, length);
    case MF::Priority: return integer(m_priority);
    case MF::ReadReceiptTo: return answer(m_readReceiptTo, length);
    case MF::ReplyTo: return answer(m_replyTo, length);
    case MF::ReturnPath: return answer(m_returnPath, length);
    case MF::SendTo: return answer(m_sendTo, length);
    case MF::Sensitivity: return integer(m_sensitivity);
    case MF::SSLAcceptServerCertEncoded: return answer(m_tlsOptions.pinned.empty() ? "" : certificateToPem(m_tlsOptions.pinned), length);
    case MF::SSLCertEncoded: return answer(m_certPinned, length);
    case MF::SSLCertStore: return answer(m_tlsOptions.certStore, length);
    case MF::SSLCertStorePassword: return answer(m_tlsOptions.certStorePassword, length);
    case MF::SSLCertStoreType: return integer(m_tlsOptions.certStoreType);
    case MF::SSLCertSubject: return answer(m_tlsOptions.certSubject, length);
    case MF::SSLServerCertEncoded: return answer(m_conn.peerCertificatePem(), length);
    case MF::SSLStartMode: return integer(m_startMode);
    case MF::Subject: return answer(m_subject, length);
    case MF::Timeout: return integer(m_options.timeoutSec);
    case MF::User: return answer(m_user, length);
    default: *length = smCode(ResultKind::writeOnlyProperty); return nullptr;
  }
}

// All methods of the senders are handled by callTyped, so this entry has none to offer.
int MailerComponent::callMethod(const MethodInfo&, int, const char* const*) { return smCode(ResultKind::unknownMethod); }

int MailerComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  const char* arg = n > 0 && values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
  std::string name = info.name;
  if (name == "Config") {
    std::string setting = arg;
    size_t eq = setting.find('=');
    // "SSLCAFile=/etc/ca.pem" sets the value and answers it; "SSLCAFile" without an equals sign
    // only answers the current one, since a missing '=' makes the whole text the key. Senders
    // without TLS report it as unknown.
    std::string key = setting.substr(0, eq);
    if (key == "SSLCAFile" && m_tls) {
      if (eq != std::string::npos) m_tlsOptions.caFile = setting.substr(eq + 1);
      answerText(values, n, m_tlsOptions.caFile.data(), m_tlsOptions.caFile.size());
      return result(ResultKind::ok);
    }
    answerText(values, n, "", 0);
    return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
  }
  if (name == "AddAttachment") {
    if (m_attachments.size() >= kSmMaxList) return fail(smCode(ResultKind::badValue), "Too many attachments");
    m_attachments.push_back({arg, smBaseName(arg), "", ""});
    return result(ResultKind::ok);
  }
  if (name == "Connect") {
    if (m_conn.isOpen()) return fail(smCode(ResultKind::alreadyConnected), "Already connected");
    int rc = connectSession();
    m_keep = rc == 0;
    return rc == 0 ? result(ResultKind::ok) : rc;
  }
  if (name == "Disconnect") return quit(), result(ResultKind::ok);
  if (name == "DoEvents") return result(ResultKind::ok);
  // Returns without calling result, so interrupting doesn't overwrite the result of the operation
  // being interrupted.
  if (name == "Interrupt") {
    m_conn.interrupt();
    return 0;
  }
  // Clears what belongs to the message and leaves the server, login, TLS and firewall settings and
  // any open connection, so the next message can be filled in and sent at once.
  if (name == "ResetHeaders") {
    m_from.clear(), m_sendTo.clear(), m_cc.clear(), m_bcc.clear(), m_replyTo.clear(), m_subject.clear();
    m_date.clear(), m_messageId.clear(), m_otherHeaders.clear(), m_text.clear(), m_html.clear(), m_htmlFile.clear();
    m_deliveryTo.clear(), m_readReceiptTo.clear(), m_returnPath.clear();
    m_recipients.clear(), m_attachments.clear(), m_images.clear();
    m_importance = m_priority = m_sensitivity = 0;
    return result(ResultKind::ok);
  }
  // The four sending methods differ only in the verb that opens the transaction. SEND, SOML and
  // SAML are optional in SMTP, and a server without them refuses the first command.
  if (name == "Send") return send("MAIL");
  if (name == "SendToTerminalOnly") return send("SEND");
  if (name == "SendToTerminalOrEmail") return send("SOML");
  if (name == "SendToTerminalAndEmail") return send("SAML");
  if (name == "Verify") return verifyOrExpand("VRFY", arg);
  if (name == "Expand") return verifyOrExpand("EXPN", arg);
  if (name == "Queue") {
    std::string path;
    int rc = queue(arg, path);
    // The path is answered on failure too; queue leaves it empty in that case.
    answerText(values, n, path.data(), path.size());
    return rc;
  }
  if (name == "ProcessQueue") return processQueue(arg);
  return smCode(ResultKind::unknownMethod);
}

namespace {
// These are positional initializers: each number is the event's id in that sender's description,
// in the member order of MailerEvents. Reordering the members or the descriptions would raise the
// wrong events without a compile error. A 0 marks an event the sender doesn't have.
constexpr MailerEvents kFileMailerEventIds{1, 2, 3, 0, 4, 0, 5, 6};
constexpr MailerEvents kHTMLMailerSEventIds{1, 2, 3, 0, 4, 6, 7, 8};
constexpr MailerEvents kSMTPEventIds{1, 2, 3, 4, 5, 0, 6, 7};
constexpr MailerEvents kSMTPSEventIds{1, 2, 3, 4, 5, 7, 8, 9};

struct FileMailerComponent final : MailerComponent {
  FileMailerComponent(EventSink s, void* o) : MailerComponent(s, o, kFileMailerDescription, kFileMailerEventIds, false) {}
};
// Shares the event ids of FileMailerComponent, so the two descriptions must keep numbering their
// events alike. If one gains an event, this type needs a table of its own.
struct HTMLMailerComponent final : MailerComponent {
  HTMLMailerComponent(EventSink s, void* o) : MailerComponent(s, o, kHTMLMailerDescription, kFileMailerEventIds, false) {}
};
struct HTMLMailerSComponent final : MailerComponent {
  HTMLMailerSComponent(EventSink s, void* o) : MailerComponent(s, o, kHTMLMailerSDescription, kHTMLMailerSEventIds, true) {}
};
struct SMTPComponent final : MailerComponent {
  SMTPComponent(EventSink s, void* o) : MailerComponent(s, o, kSMTPDescription, kSMTPEventIds, false) {}
};
struct SMTPSComponent final : MailerComponent {
  SMTPSComponent(EventSink s, void* o) : MailerComponent(s, o, kSMTPSDescription, kSMTPSEventIds, true) {}
};
}  // namespace

}  // namespace netkit

NK_DEFINE_FLAT(FileMailer, netkit::FileMailerComponent)
NK_DEFINE_FLAT(HTMLMailer, netkit::HTMLMailerComponent)
NK_DEFINE_FLAT(HTMLMailerS, netkit::HTMLMailerSComponent)
NK_DEFINE_FLAT(SMTP, netkit::SMTPComponent)
NK_DEFINE_FLAT(SMTPS, netkit::SMTPSComponent)
NK_DEFINE_MOCK(SMTPS)
