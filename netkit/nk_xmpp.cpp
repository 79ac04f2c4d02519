// netkit/nk_xmpp.cpp — the XMPP client: stanza reader, SCRAM-SHA-1, login, the I/O thread.
#include "netkit/nk_xmpp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <new>

#include "netkit/nk_libxml.h"

#include "netkit/nk_host.h"

namespace netkit {

namespace {
using X = XMPP_Ids;
using XS = XMPPS_Ids;
// These names are part of the protocol and must match byte for byte. The roster one is also
// compared with incoming queries in dispatch; the others here are only written into outgoing
// stanzas.
constexpr char kSasl[] = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr char kTlsNs[] = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr char kBindNs[] = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr char kSessionNs[] = "urn:ietf:params:xml:ns:xmpp-session";
constexpr char kRosterNs[] = "jabber:iq:roster";
constexpr char kRegisterNs[] = "jabber:iq:register";

int code(ResultKind k) { return static_cast<int>(k); }
// Event values travel in pointer slots; this packs an integer into one. A handler's answer is read
// back with the reverse cast, as the subscription request in dispatch does.
void* iv(intptr_t v) { return reinterpret_cast<void*>(v); }

void onStart(void* user, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int count, int,
             const xmlChar** attributes) {
  static_cast<StanzaReader*>(user)->start(reinterpret_cast<const char*>(localname), reinterpret_cast<const char*>(uri), count,
                                          reinterpret_cast<const char**>(attributes));
}
void onEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*) { static_cast<StanzaReader*>(user)->end(); }
void onCharacters(void* user, const xmlChar* text, int n) {
  static_cast<StanzaReader*>(user)->characters(reinterpret_cast<const char*>(text), n);
}
void onSubset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  // XMPP forbids DTDs (RFC 6120 11.1): no entity of a peer is ever declared.
  static_cast<StanzaReader*>(user)->fail("DTD in the stream");
}
void onError(void* user, xmlError* error) {
  static_cast<StanzaReader*>(user)->fail(error != nullptr && error->message != nullptr ? error->message : "malformed XML");
}

// Returns the 20 raw digest bytes, not hex. They may contain NUL, so the length must travel with
// them, which std::string does.
std::string hmacSha1(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string sha1(const std::string& data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

//! The value of "k=" in a SCRAM message ("" when absent).
std::string scramField(const std::string& message, char key) {
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find(',', at);
    if (end == std::string::npos) end = message.size();
    if (end - at >= 2 && message[at] == key && message[at + 1] == '=') return message.substr(at + 2, end - at - 2);
    at = end + 1;
  }
  return {};
}

void splitJid(const std::string& jid, std::string& user, std::string& domain, std::string& resource) {
  // The slash is looked for first because a resource may itself contain an at sign:
  // "user@host/desk@2" splits into user, host and desk@2. An address without an at sign in its
  // bare part is a domain alone.
  size_t slash = jid.find('/');
  std::string bare = jid.substr(0, slash);
  resource = slash == std::string::npos ? std::string() : jid.substr(slash + 1);
  size_t at = bare.find('@');
  if (at == std::string::npos) {
    user.clear();
    domain = bare;
  } else {
    user = bare.substr(0, at);
    domain = bare.substr(at + 1);
  }
}

// XmlElement keeps all character data of an element in one string, so the text is written before
// the children, whatever their order on the wire. Names carry no prefix; each element with a
// namespace declares it itself, which keeps the result meaningful when it is passed on as a
// fragment.
std::string serialize(const XmlElement& e) {
  std::string out = "<" + e.name;
  if (!e.ns.empty()) out += " xmlns=\"" + xmlEscape(e.ns) + "\"";
  for (auto& [k, v] : e.attributes) out += " " + k + "=\"" + xmlEscape(v) + "\"";
  if (e.children.empty() && e.text.empty()) return out + "/>";
  out += ">" + xmlEscape(e.text);
  for (const XmlElement& c : e.children) out += serialize(c);
  return out + "</" + e.name + ">";
}

// The numbers are those ChangePresence takes: 0 unavailable, 1 available, 2 away, 3 xa, 4 dnd, 5
// chat. An unknown show value counts as plain available.
int presenceCode(const XmlElement& p) {
  const std::string* type = p.attribute("type");
  if (type != nullptr && *type == "unavailable") return 0;
  const XmlElement* show = p.child("show");
  if (show == nullptr) return 1;
  if (show->text == "away") return 2;
  if (show->text == "xa") return 3;
  if (show->text == "dnd") return 4;
  if (show->text == "chat") return 5;
  return 1;
}

// Code 4 never stays in the list: onRoster takes it as the order to remove the buddy. A missing or
// unknown value counts as no subscription.
int subscriptionCode(const std::string* s) {
  if (s == nullptr) return 0;
  if (*s == "to") return 1;
  if (*s == "from") return 2;
  if (*s == "both") return 3;
  if (*s == "remove") return 4;
  return 0;
}
}  // namespace

// ---- Helpers --------------------------------------------------------------------------------

const std::string* XmlElement::attribute(const char* key) const {
  // The pointer refers into this element and is valid only while the element lives and its
  // attributes are not changed. Null means absent, which callers distinguish from an empty value.
  for (auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

// Looks at direct children only and compares the name without its namespace; where the namespace
// matters, the caller must check ns, as dispatch does for the roster.
const XmlElement* XmlElement::child(const char* childName) const {
  for (const XmlElement& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

std::string base64Encode(const std::string& in) {
  // EVP_EncodeBlock writes a closing NUL that its result does not count, hence the extra byte.
  // Five input bytes need 4 * 2 + 1 = 9 bytes of room and give 8 characters.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64Decode(const std::string& in, std::string& out) {
  out.clear();
  // SASL writes a present but empty payload as a single "=", so both forms decode to nothing and
  // succeed.
  if (in.empty() || in == "=") return true;
  if (in.size() % 4 != 0 || in.size() > (size_t{1} << 24)) return false;
  out.resize(in.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock answers three bytes for every four characters, padding included, so the
  // padding must be taken off here. Eight characters ending in "==" give n = 6, and 6 - 2 = 4 real
  // bytes remain.
  size_t pad = (in.back() == '=') + (in.size() > 1 && in[in.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string ScramSha1::clientFirst() {
  std::string name;
  // Comma and equals sign separate SCRAM fields, so they are escaped in the name: "a,b" becomes
  // "a=2Cb". The text without the "n,," header is kept because clientFinal signs exactly these
  // bytes.
  for (char c : user) name += c == '=' ? "=3D" : c == ',' ? "=2C" : std::string(1, c);
  clientFirstBare = "n=" + name + ",r=" + nonce;
  return "n,," + clientFirstBare;
}

std::string ScramSha1::clientFinal(const std::string& serverFirst) {
  // Computes the proof from the server's challenge; an empty result tells the caller that the
  // challenge was unusable. clientFirst must have run before with the same nonce, since its text
  // is part of what is signed.
  std::string r = scramField(serverFirst, 'r'), s = scramField(serverFirst, 's'), i = scramField(serverFirst, 'i');
  std::string salt;
  long iterations = std::strtol(i.c_str(), nullptr, 10);
  // The server's nonce must extend ours; the iteration count is bounded (a hostile server
  // could ask for days of hashing).
  if (r.compare(0, nonce.size(), nonce) != 0 || r.size() <= nonce.size() || !base64Decode(s, salt) || iterations < 1 ||
      iterations > 1000000)
    return {};
  unsigned char salted[SHA_DIGEST_LENGTH];
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                         static_cast<int>(salt.size()), static_cast<int>(iterations), sizeof salted, salted);
  std::string saltedPassword(reinterpret_cast<char*>(salted), sizeof salted);
  std::string clientKey = hmacSha1(saltedPassword, "Client Key");
  std::string storedKey = sha1(clientKey);
  // The c= field has to correspond to the "n,," header that clientFirst sends; changing one means
  // changing the other.
  std::string withoutProof = "c=biws,r=" + r;
  // Both sides build this text on their own, so serverFirst goes in exactly as received and not
  // reassembled from its fields. One differing byte makes both signatures fail.
  std::string authMessage = clientFirstBare + "," + serverFirst + "," + withoutProof;
  std::string signature = hmacSha1(storedKey, authMessage);
  std::string proof = clientKey;
  // The proof is the client key XORed with the signature, 20 bytes each. The server undoes the XOR
  // with its stored key and checks the hash, so the password itself is never sent.
  for (size_t k = 0; k < proof.size(); ++k) proof[k] = static_cast<char>(proof[k] ^ signature[k]);
  // The signature the server should present is computed now, while the salted password is at hand,
  // and kept for verifyServer.
  serverSignature = hmacSha1(hmacSha1(saltedPassword, "Server Key"), authMessage);
  return withoutProof + ",p=" + base64Encode(proof);
}

bool ScramSha1::verifyServer(const std::string& serverFinal) const {
  std::string v;
  // The emptiness test matters: a message without a v field decodes to nothing, and
  // serverSignature is nothing too until clientFinal has succeeded.
  return base64Decode(scramField(serverFinal, 'v'), v) && !v.empty() && v == serverSignature;
}

// ---- Stanza reader ----------------------------------------------------------------------------

StanzaReader::StanzaReader() { reset(); }

namespace {
void freeParser(void* ctx) {
  if (ctx == nullptr) return;
  auto* p = static_cast<xmlParserCtxtPtr>(ctx);
  // A DOCTYPE leaves a document behind even when our handlers refuse it.
  if (p->myDoc != nullptr) xmlApi().freeDoc(p->myDoc);
  p->myDoc = nullptr;
  xmlApi().freeParserCtxt(p);
}
}  // namespace

StanzaReader::~StanzaReader() { freeParser(m_ctx); }

// A new XML stream starts with its own header, which a parser in the middle of a document would
// reject, so each stream gets a fresh parser. Stanzas not yet taken, the error and the open and
// closed marks are dropped with the old one.
void StanzaReader::reset() {
  freeParser(m_ctx);
  static xmlSAXHandler handler = [] {
    xmlSAXHandler h{};
    // Without this magic value libxml2 ignores the namespace-aware start and end callbacks and the
    // structured error handler.
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = onStart;
    h.endElementNs = onEnd;
    h.characters = onCharacters;
    h.internalSubset = onSubset;
    h.serror = onError;
    return h;
  }();
  // The parser keeps `this` as callback data, so a reader must stay at its address for as long as
  // the parser exists.
  m_ctx = xmlApi().createPushParserCtxt(&handler, this, nullptr, 0, nullptr);
  if (m_ctx != nullptr) xmlApi().ctxtUseOptions(static_cast<xmlParserCtxtPtr>(m_ctx), XML_PARSE_NONET | XML_PARSE_NOCDATA);
  m_stack.clear();
  m_done.clear();
  m_size = 0;
  m_opened = m_closed = false;
  m_error.clear();
}

bool StanzaReader::feed(const char* data, size_t n) {
  if (m_ctx == nullptr) fail(xmlApi().loaded ? "no parser" : kXmlMissingText);
  if (!m_error.empty()) return false;
  // Counts the bytes fed since the last complete stanza, because end() sets it back to 0 when one
  // is finished. It bounds the memory a stanza that never ends can take. After a failure feed()
  // answers false until reset().
  m_size += n;
  if (m_size > kMaxStanza) {
    fail("stanza too large");
    return false;
  }
  int r = xmlApi().parseChunk(static_cast<xmlParserCtxtPtr>(m_ctx), data, static_cast<int>(n), 0);
  if (r != 0) fail("malformed XML");
  return m_error.empty();
}

bool StanzaReader::take(XmlElement& out) {
  // Stanzas leave in the order they were completed. One feed may finish several, so callers take
  // until false or, like readStanza, look here before reading more.
  if (m_done.empty()) return false;
  out = std::move(m_done.front());
  m_done.erase(m_done.begin());
  return true;
}

void StanzaReader::start(const char* localname, const char* uri, int count, const char** attributes) {
  // The callbacks test the error themselves because the parser may go on calling them for the rest
  // of the chunk after a handler has failed the stream.
  if (!m_error.empty()) return;
  // The first element is the stream's own root, which stays open for the whole session. It is only
  // noted and never pushed, so an empty stack means "between stanzas".
  if (!m_opened) {
    m_opened = true;
    return;
  }
  // serialize() and the destruction of nested elements recurse once per level, so this limit also
  // bounds their stack use.
  if (static_cast<int>(m_stack.size()) >= kMaxDepth) {
    fail("stanza too deep");
    return;
  }
  XmlElement e;
  e.name = localname != nullptr ? localname : "";
  e.ns = uri != nullptr ? uri : "";
  for (int k = 0; k < count; ++k) {
    // libxml2 passes five pointers per attribute: local name, prefix, namespace, start and end of
    // the value. For the second attribute the value runs from index 8 to index 9; it is not
    // NUL-terminated, so it is copied by its two ends.
    const char* name = attributes[5 * k];
    const char* value = attributes[5 * k + 3];
    const char* end = attributes[5 * k + 4];
    if (name != nullptr && value != nullptr && end >= value) e.attributes.emplace_back(name, std::string(value, end));
  }
  m_stack.push_back(std::move(e));
}

void StanzaReader::end() {
  if (!m_error.empty()) return;
  // With no stanza open, the closing tag can only be that of the stream root: the server has ended
  // the stream.
  if (m_stack.empty()) {
    m_closed = true;
    return;
  }
  XmlElement e = std::move(m_stack.back());
  m_stack.pop_back();
  // An element that closes with nothing around it is a complete stanza and goes to the queue;
  // otherwise it is moved into its parent, so the tree is built from the inside out.
  if (m_stack.empty()) {
    m_done.push_back(std::move(e));
    m_size = 0;
  } else {
    m_stack.back().children.push_back(std::move(e));
  }
}

void StanzaReader::characters(const char* text, int n) {
  // Text between stanzas, such as the white space servers send to keep a connection alive, belongs
  // to no element and is dropped. Inside an element the parser may deliver one text in several
  // pieces, hence the append.
  if (!m_error.empty() || m_stack.empty() || n <= 0) return;
  m_stack.back().text.append(text, static_cast<size_t>(n));
}

// ---- The component ----------------------------------------------------------------------------

XMPPComponent::XMPPComponent(EventSink sink, void* owner, bool tls) : Component(sink, owner), m_tls(tls) {
  // Start mode 1 begins TLS right after the TCP connect, 0 and 2 upgrade when the server offers
  // STARTTLS, 3 stays plain.
  m_startMode = tls ? 0 : 3;
}

XMPPComponent::~XMPPComponent() {
  // The flag is set before the interrupt, so the I/O thread finds it when its wait is cut short;
  // in the other order it could go back to waiting.
  m_stop = true;
  m_transport.interrupt();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
  }
}

const PropertyInfo* XMPPComponent::properties(int* count) const {
  *count = m_tls ? kXMPPSDescription.propertyCount : kXMPPDescription.propertyCount;
  return m_tls ? kXMPPSProperties : kXMPPProperties;
}

const MethodInfo* XMPPComponent::methods(int* count) const {
  *count = kXMPPDescription.methodCount;
  return kXMPPMethods;
}

int XMPPComponent::fail(int c, const std::string& detail) { return result(c, detail.c_str()); }

const void* XMPPComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// The vectors are taken by value so that a closing null slot can be added. Whatever a handler
// writes into the slots is lost with the copies; an event whose answer matters must call fire()
// with its own arrays.
int XMPPComponent::fireEvent(int event, std::vector<void*> values, std::vector<int> lengths) {
  int n = static_cast<int>(values.size());
  values.push_back(nullptr);
  lengths.push_back(0);
  return fire(event, n, values.data(), lengths.data());
}

// Takes no lock. While the I/O thread runs, callers must hold m_io, as send() and disconnect() do;
// during login no such thread exists yet.
int XMPPComponent::sendRaw(Transport& t, const std::string& text, std::string& detail) {
  return t.sendAll(text.data(), text.size(), m_timeout, detail);
}

int XMPPComponent::readStanza(Transport& t, StanzaReader& reader, XmlElement& out, std::string& detail) {
  char buffer[16384];
  for (;;) {
    // Finished stanzas come before errors and the end of the stream, so an answer that arrived
    // together with the closing tag is still delivered.
    if (reader.take(out)) return 0;
    if (!reader.error().empty()) {
      detail = reader.error();
      return code(ResultKind::malformedXml);
    }
    if (reader.streamClosed()) {
      detail = "The server closed the stream";
      return code(ResultKind::connectionClosed);
    }
    int c = 0;
    // The time-out applies to each read, not to the whole stanza.
    size_t n = t.receive(buffer, sizeof buffer, m_timeout * 1000, &c);
    if (n == 0) {
      detail = c == code(ResultKind::timedOut) ? "No answer from the server" : "The connection broke";
      return c != 0 ? c : code(ResultKind::timedOut);
    }
    // The result is not needed: the next pass checks for a finished stanza first and then for an
    // error.
    reader.feed(buffer, n);
  }
}

int XMPPComponent::openStream(Transport& t, StanzaReader& reader, XmlElement& features, std::string& detail) {
  // The call after authentication finds the connection open and only starts a new stream on it;
  // connecting and direct TLS belong to the first call.
  if (!t.isOpen()) {
    ConnectOptions options;
    options.timeoutSec = m_timeout;
    options.keepAlive = true;
    int c = t.connect(m_server, m_port, options, detail);
    if (c != 0) return c;
    if (m_tls && m_startMode == 1) {
      TlsOptions tls;
      tls.caFile = m_caFile;
      c = t.startTls(m_domain, tls, m_timeout, detail);  // RFC 6125: the certificate names the domain
      if (c != 0) return c;
    }
  }
  // At most two streams are needed: a plain one that ends in STARTTLS, then one over TLS. In the
  // second round isTls() is true, so no further upgrade is tried and the features found there are
  // answered.
  for (int round = 0; round < 2; ++round) {
    // After an upgrade this also discards whatever the reader still holds from the plain stream,
    // so nothing received before TLS counts as part of the new one.
    reader.reset();
    std::string header = "<?xml version='1.0'?><stream:stream to='" + xmlEscape(m_domain) +
                         "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    int c = sendRaw(t, header, detail);
    if (c != 0) return c;
    do {
      c = readStanza(t, reader, features, detail);
      if (c != 0) return c;
    } while (features.name != "features");
    const XmlElement* starttls = features.child("starttls");
    bool canUpgrade = m_tls && (m_startMode == 0 || m_startMode == 2) && !t.isTls();
    if (starttls != nullptr && canUpgrade) {
      c = sendRaw(t, std::string("<starttls xmlns='") + kTlsNs + "'/>", detail);
      XmlElement proceed;
      if (c == 0) c = readStanza(t, reader, proceed, detail);
      if (c != 0) return c;
      if (proceed.name != "proceed") return fail(code(ResultKind::tlsFailed), "The server refused STARTTLS");
      TlsOptions tls;
      tls.caFile = m_caFile;
      c = t.startTls(m_domain, tls, m_timeout, detail);  // RFC 6125: the certificate names the domain
      if (c != 0) return c;
      continue;  // a new stream over TLS
    }
    // Reached when the server insists on TLS but the start mode or the plain component rules an
    // upgrade out; going on would only fail later.
    if (starttls != nullptr && starttls->child("required") != nullptr && !t.isTls()) {
      detail = "The server requires TLS";
      return code(ResultKind::tlsFailed);
    }
    return 0;
  }
  return 0;
}

int XMPPComponent::authenticate(Transport& t, StanzaReader& reader, const XmlElement& features, const std::string& user,
                                const std::string& password, std::string& detail) {
  bool scram = false, plain = false;
  if (const XmlElement* mechanisms = features.child("mechanisms"))
    for (const XmlElement& m : mechanisms->children) {
      scram = scram || m.text == "SCRAM-SHA-1";
      plain = plain || m.text == "PLAIN";
    }
  XmlElement answer;
  int c = 0;
  // SCRAM is preferred when offered, and its failure is final: there is no second try with PLAIN,
  // which would hand the server the password itself.
  if (scram) {
    ScramSha1 s;
    s.user = user;
    s.password = password;
    // 18 random bytes become exactly 24 base64 characters without padding. Base64 contains no
    // comma, so the nonce needs no escaping in the r= field.
    unsigned char random[18];
    RAND_bytes(random, sizeof random);
    s.nonce = base64Encode(std::string(reinterpret_cast<char*>(random), sizeof random));
    c = sendRaw(t, std::string("<auth xmlns='") + kSasl + "' mechanism='SCRAM-SHA-1'>" + base64Encode(s.clientFirst()) + "</auth>", detail);
    if (c == 0) c = readStanza(t, reader, answer, detail);
    if (c != 0) return c;
    std::string serverFirst;
    if (answer.name != "challenge" || !base64Decode(answer.text, serverFirst)) {
      detail = "Authentication failed";
      return code(ResultKind::connectFailed);
    }
    std::string final = s.clientFinal(serverFirst);
    if (final.empty()) {
      detail = "The server's SCRAM challenge is malformed";
      return code(ResultKind::connectFailed);
    }
    c = sendRaw(t, std::string("<response xmlns='") + kSasl + "'>" + base64Encode(final) + "</response>", detail);
    if (c == 0) c = readStanza(t, reader, answer, detail);
    if (c != 0) return c;
    std::string serverFinal;
    // Success alone is not enough: the server must also return the signature that only someone
    // holding the keys derived from the password can make. The detail text tells the two failures
    // apart.
    if (answer.name != "success" || !base64Decode(answer.text, serverFinal) || !s.verifyServer(serverFinal)) {
      detail = answer.name == "success" ? "The server did not prove the password" : "Authentication failed";
      return code(ResultKind::connectFailed);
    }
    return 0;
  }
  if (plain && (t.isTls() || m_allowPlainWithoutTls)) {
    // PLAIN separates its three fields with NUL bytes, the first field (the identity to act as)
    // being empty. The NULs are built as one-character strings because a C literal would end at
    // them.
    std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
    c = sendRaw(t, std::string("<auth xmlns='") + kSasl + "' mechanism='PLAIN'>" + base64Encode(token) + "</auth>", detail);
    if (c == 0) c = readStanza(t, reader, answer, detail);
    if (c != 0) return c;
    if (answer.name != "success") {
      detail = "Authentication failed";
      return code(ResultKind::connectFailed);
    }
    return 0;
  }
  detail = "No authentication mechanism both sides allow";
  return code(ResultKind::connectFailed);
}

int XMPPComponent::connect(const std::string& userArg, const std::string& password) {
  if (m_connected) return fail(code(ResultKind::alreadyConnected), "Already connected");
  // A thread whose connection ended by itself has finished but is still joinable, and assigning a
  // new std::thread over it further down would terminate the process.
  if (m_thread.joinable()) m_thread.join();
  std::string user = userArg;
  size_t at = user.find('@');
  m_domain = m_server;
  if (at != std::string::npos) {
    m_domain = user.substr(at + 1);
    user = user.substr(0, at);
  }
  std::string detail;
  m_transport.close();
  XmlElement features;
  int c = openStream(m_transport, m_reader, features, detail);
  if (c == 0) c = authenticate(m_transport, m_reader, features, user, password, detail);
  // After a successful login the protocol demands a new stream; its features replace the earlier
  // ones and now include what the bind and session steps below look at.
  if (c == 0) c = openStream(m_transport, m_reader, features, detail);
  XmlElement reply;
  if (c == 0) {
    // Without a Resource the element is left out and the server chooses one. Either way the
    // address in its reply is the one that counts and is kept for User.
    std::string resource = m_resource.empty() ? std::string() : "<resource>" + xmlEscape(m_resource) + "</resource>";
    c = sendRaw(m_transport, std::string("<iq type='set' id='bind_1'><bind xmlns='") + kBindNs + "'>" + resource + "</bind></iq>", detail);
    // The server may send other stanzas before the reply, so anything that is not an iq is
    // skipped.
    while (c == 0) {
      c = readStanza(m_transport, m_reader, reply, detail);
      if (c == 0 && reply.name == "iq") break;
    }
    const XmlElement* bind = c == 0 ? reply.child("bind") : nullptr;
    const XmlElement* jid = bind != nullptr ? bind->child("jid") : nullptr;
    if (c == 0 && (jid == nullptr || reply.attribute("type") == nullptr || *reply.attribute("type") != "result")) {
      detail = "The server refused the resource";
      c = code(ResultKind::connectFailed);
    }
    if (c == 0) m_boundJid = jid->text;
  }
  const XmlElement* session = features.child("session");
  // Older servers need this extra step before they deliver messages; newer ones mark it optional
  // or do not list it, and the round trip is saved.
  if (c == 0 && session != nullptr && session->child("optional") == nullptr) {
    c = sendRaw(m_transport, std::string("<iq type='set' id='sess_1'><session xmlns='") + kSessionNs + "'/></iq>", detail);
    while (c == 0) {
      c = readStanza(m_transport, m_reader, reply, detail);
      if (c == 0 && reply.name == "iq") break;
    }
  }
  if (c != 0) {
    m_transport.close();
    return fail(c, detail);
  }
  m_jid = user + "@" + m_domain;
  {
    std::lock_guard<std::mutex> guard(m_roster);
    m_buddies.clear();
  }
  // Both flags must be set before what follows: send() refuses while m_connected is false, and
  // run() would leave at once if m_stop were still set from an earlier disconnect.
  m_stop = false;
  m_connected = true;
  m_presence = 1;
  // The roster before the initial presence (RFC 6121 2.2): the presences it brings find the
  // buddies already listed.
  m_rosterId = "roster_" + std::to_string(m_nextId++);
  send("<iq type='get' id='" + m_rosterId + "'><query xmlns='" + std::string(kRosterNs) + "'/></iq><presence/>");
  m_thread = std::thread([this] { run(); });
  return 0;
}

int XMPPComponent::send(const std::string& text) {
  if (!m_connected) return fail(code(ResultKind::notConnected), "Not connected");
  // The lock spans the whole text, so stanzas from the caller and from the I/O thread cannot mix
  // on the wire, and the TLS object is not used by two threads at once. The mutex is not
  // recursive: never call this while holding m_io.
  std::lock_guard<std::mutex> guard(m_io);
  std::string detail;
  int c = sendRaw(m_transport, text, detail);
  return c != 0 ? fail(c, detail) : 0;
}

void XMPPComponent::disconnect(int status, const char* description) {
  // The exchange lets just one caller see the connected state, so the goodbye is sent once, and
  // from here on send() refuses new stanzas.
  bool was = m_connected.exchange(false);
  if (was) {
    std::lock_guard<std::mutex> guard(m_io);
    std::string detail;
    sendRaw(m_transport, "<presence type='unavailable'/></stream:stream>", detail);
  }
  m_stop = true;
  m_transport.interrupt();
  // The join waits until run() has returned, so its Disconnected event has been fired before the
  // transport is closed. When an event handler calls this on the I/O thread itself, joining would
  // deadlock and is skipped; the loop then ends through m_stop.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  m_transport.close();
  m_presence = 0;
  (void)status;
  (void)description;
}

void XMPPComponent::run() {
  const ThreadHost* host = threadHost();
  void* token = host != nullptr ? host->enter(m_tls ? "XMPPS" : "XMPP") : nullptr;
  char buffer[16384];
  int status = 0;
  std::string why = "Connection closed";
  while (!m_stop.load()) {
    // The wait takes no lock, so senders are not held up while nothing arrives. Its 500 ms limit
    // means m_stop is looked at about twice a second even without an interrupt.
    if (!m_transport.readable(500)) continue;
    size_t n = 0;
    int c = 0;
    {
      // The read itself shares the connection with send() and needs m_io, but with time-out 0 it
      // does not hold the lock for long. The lock is released before dispatch, whose replies take
      // it again.
      std::lock_guard<std::mutex> guard(m_io);
      n = m_transport.receive(buffer, sizeof buffer, 0, &c);
    }
    // Readable does not promise data: part of a TLS record can wake the wait without yielding a
    // byte. Code 0 means just that, so the loop goes on.
    if (n == 0 && c == 0) continue;
    if (n == 0) {
      status = c;
      break;
    }
    if (!m_reader.feed(buffer, n)) {
      status = code(ResultKind::malformedXml);
      why = m_reader.error();
      std::string e = why;
      fireEvent(X::kEventError, {iv(status), e.data()}, {0, static_cast<int>(e.size())});
      break;
    }
    XmlElement stanza;
    while (m_reader.take(stanza)) dispatch(stanza);
    if (m_reader.streamClosed()) break;
  }
  // Cleared before the event, so a handler that reads Connected already gets 0. The status is 0
  // when the server closed the stream in an orderly way or a stop was asked for.
  m_connected = false;
  fireEvent(X::kEventDisconnected, {iv(status), why.data()}, {0, static_cast<int>(why.size())});
  if (host != nullptr) host->leave(token);
}

void XMPPComponent::onRoster(const XmlElement& query, bool whole) {
  std::vector<int> changed;
  {
    std::lock_guard<std::mutex> guard(m_roster);
    // A full answer replaces the list; a push from the server changes only the items it names.
    if (whole) m_buddies.clear();
    for (const XmlElement& item : query.children) {
      if (item.name != "item" || item.attribute("jid") == nullptr) continue;
      Buddy b;
      b.jid = *item.attribute("jid");
      b.subscription = subscriptionCode(item.attribute("subscription"));
      if (const XmlElement* g = item.child("group")) b.group = g->text;
      size_t k = 0;
      while (k < m_buddies.size() && m_buddies[k].jid != b.jid) ++k;
      if (b.subscription == 4) {
        if (k < m_buddies.size()) m_buddies.erase(m_buddies.begin() + static_cast<long>(k));
        continue;
      }
      if (k < m_buddies.size()) m_buddies[k] = b;
      else m_buddies.push_back(b);
      changed.push_back(static_cast<int>(k + 1));
    }
  }
  // Fired after m_roster is released, because a handler will typically read the Buddy properties,
  // which take the same non-recursive mutex.
  for (int index : changed) fireEvent(X::kEventBuddyUpdate, {iv(index)}, {0});
  if (whole) fireEvent(eventId(X::kEventSync, XS::kEventSync), {}, {});
}

void XMPPComponent::dispatch(const XmlElement& s) {
  std::string raw = serialize(s);
  fireEvent(X::kEventPITrail, {iv(0), raw.data()}, {0, static_cast<int>(raw.size())});
  const std::string* from = s.attribute("from");
  std::string user, domain, resource;
  if (from != nullptr) splitJid(*from, user, domain, resource);
  if (s.name == "message") {
    const std::string* type = s.attribute("type");
    // Codes 0 to 3 match the type list in SendMessage; 4 covers the rest, such as "error". A
    // message without a type is normal.
    int t = type == nullptr || *type == "normal" ? 0 : *type == "chat" ? 1 : *type == "groupchat" ? 2 : *type == "headline" ? 3 : 4;
    const XmlElement* body = s.child("body");
    const XmlElement* subject = s.child("subject");
    const XmlElement* thread = s.child("thread");
    const XmlElement* html = s.child("html");
    std::string id = s.attribute("id") != nullptr ? *s.attribute("id") : "";
    std::string text = body != nullptr ? body->text : "", sub = subject != nullptr ? subject->text : "";
    std::string th = thread != nullptr ? thread->text : "", h = html != nullptr ? serialize(*html) : "", other;
    // The slots point into local strings, so a handler may use them only during the event.
    fireEvent(X::kEventMessageIn,
              {id.data(), user.data(), domain.data(), resource.data(), iv(t), sub.data(), th.data(), text.data(), h.data(), other.data()},
              {static_cast<int>(id.size()), static_cast<int>(user.size()), static_cast<int>(domain.size()),
               static_cast<int>(resource.size()), 0, static_cast<int>(sub.size()), static_cast<int>(th.size()),
               static_cast<int>(text.size()), static_cast<int>(h.size()), 0});
    return;
  }
  if (s.name == "presence") {
    const std::string* type = s.attribute("type");
    if (type != nullptr && *type == "subscribe") {
      // The third slot is both question and answer: it starts at 1, accept, and a handler can
      // write 0 to refuse. That is why fire() is called directly here and not fireEvent(), which
      // would lose the answer.
      std::vector<void*> values = {user.data(), domain.data(), iv(1), nullptr};
      std::vector<int> lengths = {static_cast<int>(user.size()), static_cast<int>(domain.size()), 0, 0};
      fire(eventId(X::kEventSubscriptionRequest, XS::kEventSubscriptionRequest), 3, values.data(), lengths.data());
      bool accept = reinterpret_cast<intptr_t>(values[2]) != 0;
      // The reply goes to the address without its resource, since a subscription belongs to the
      // account and not to one device. A request from a server has no user part.
      std::string bare = user.empty() ? domain : user + "@" + domain;
      send("<presence to='" + xmlEscape(bare) + "' type='" + (accept ? "subscribed" : "unsubscribed") + "'/>");
      return;
    }
    // Other types, such as "subscribed" or "error", say nothing about availability and must not
    // reach presenceCode, which would take them for available.
    if (type != nullptr && *type != "unavailable") return;
    int availability = presenceCode(s);
    const XmlElement* statusText = s.child("status");
    std::string status = statusText != nullptr ? statusText->text : "";
    fireEvent(X::kEventPresence, {user.data(), domain.data(), resource.data(), iv(availability), status.data()},
              {static_cast<int>(user.size()), static_cast<int>(domain.size()), static_cast<int>(resource.size()), 0,
               static_cast<int>(status.size())});
    return;
  }
  if (s.name == "iq") {
    const std::string* type = s.attribute("type");
    const std::string* id = s.attribute("id");
    const XmlElement* query = s.child("query");
    std::string t = type != nullptr ? *type : "", i = id != nullptr ? *id : "";
    if (query != nullptr && query->ns == kRosterNs && (t == "result" || t == "set")) {
      // A result is the answer to a roster request and holds the whole list; a set is a push with
      // changes, and the server expects it to be acknowledged.
      onRoster(*query, t == "result");
      if (t == "set") send("<iq type='result' id='" + xmlEscape(i) + "'/>");
      return;
    }
    if (t == "get" && s.child("ping") != nullptr) {
      send("<iq type='result' id='" + xmlEscape(i) + "'" + (from != nullptr ? " to='" + xmlEscape(*from) + "'" : "") + "/>");
      return;
    }
    std::string ignore;
    fireEvent(X::kEventIQ, {raw.data(), i.data(), t.data(), iv(0)}, {static_cast<int>(raw.size()), static_cast<int>(i.size()),
                                                                      static_cast<int>(t.size()), 0});
    // The protocol wants an answer to each get and set, so those not handled above are refused. A
    // result or error must never be answered, or two clients could keep replying to each other.
    if (t == "get" || t == "set")
      send("<iq type='error' id='" + xmlEscape(i) + "'" + (from != nullptr ? " to='" + xmlEscape(*from) + "'" : "") +
           "><error type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  }
}

int XMPPComponent::registerAt(const std::string& server) {
  // Registration runs on a connection and reader of its own, so an open session in m_transport is
  // not disturbed.
  Transport t;
  StanzaReader reader;
  // The argument names the domain; the socket goes to Server when one is set.
  std::string saved = m_server, detail;
  if (m_server.empty()) m_server = server;
  m_domain = server;
  XmlElement features;
  int c = openStream(t, reader, features, detail);
  // openStream reads m_server, so the argument stood in for an empty Server during that call; it
  // is put back before any return.
  m_server = saved;
  if (c != 0) return fail(c, detail);
  std::string fields;
  // The smaller of the two counts decides: with three fields set and RegistrationFieldCount 2, the
  // first two are sent. Names go in unescaped because SetRegistrationField has restricted their
  // characters.
  for (size_t k = 0; k < m_fields.size() && k < static_cast<size_t>(m_fieldCount); ++k)
    fields += "<" + m_fields[k].first + ">" + xmlEscape(m_fields[k].second) + "</" + m_fields[k].first + ">";
  c = sendRaw(t, std::string("<iq type='set' id='reg_1'><query xmlns='") + kRegisterNs + "'>" + fields + "</query></iq>", detail);
  XmlElement reply;
  while (c == 0) {
    c = readStanza(t, reader, reply, detail);
    if (c == 0 && reply.name == "iq") break;
  }
  sendRaw(t, "</stream:stream>", detail);
  t.close();
  if (c != 0) return fail(c, detail);
  const std::string* type = reply.attribute("type");
  if (type == nullptr || *type != "result") return fail(code(ResultKind::connectFailed), "The server refused the registration");
  return 0;
}

int XMPPComponent::callMethod(const MethodInfo&, int, const char* const*) { return code(ResultKind::unknownMethod); }

int XMPPComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  // Both readers check the index against the argument count, so a call with fewer arguments sees
  // "" or 0. Integers arrive in the pointer slot itself.
  auto text = [&](int k) { return std::string(k < n && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""); };
  auto number = [&](int k) { return k < n ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; };
  switch (info.id) {
    case X::kChangePresence: {
      int p = number(0);
      std::string status = text(1);
      static const char* const kShow[] = {"", "", "away", "xa", "dnd", "chat"};
      // This check must stay ahead of the kShow lookup, which p indexes. Values 0 and 1 have no
      // show element: 0 is expressed by the type and 1 by its absence.
      if (p < 0 || p > 5) return code(ResultKind::badValue);
      std::string stanza = p == 0 ? "<presence type='unavailable'>" : "<presence>";
      if (p >= 2) stanza += std::string("<show>") + kShow[p] + "</show>";
      if (!status.empty()) stanza += "<status>" + xmlEscape(status) + "</status>";
      int c = send(stanza + "</presence>");
      // Presence and Status follow what was really sent; a failed send leaves the old values.
      if (c == 0) {
        m_presence = p;
        m_status = status;
      }
      return c;
    }
    case X::kConfig: {
      std::string setting = text(0);
      // "Name=value" sets and "Name" alone reads; both answer the value now in force. "SSLCAFile="
      // with nothing after it clears the setting, and an empty text answers "" without an error.
      size_t eq = setting.find('=');
      std::string name = setting.substr(0, eq), value = eq == std::string::npos ? "" : setting.substr(eq + 1);
      std::string out;
      int c = 0;
      if (name == "SSLCAFile") {
        if (eq != std::string::npos) m_caFile = value;
        out = m_caFile;
      } else if (name == "AllowPlainWithoutTLS") {
        if (eq != std::string::npos) m_allowPlainWithoutTls = value == "1" || value == "true";
        out = m_allowPlainWithoutTls ? "1" : "0";
      } else if (!setting.empty()) {
        c = fail(code(ResultKind::badConfig), "Unknown setting " + name);
      }
      answerText(values, n, out.c_str(), out.size());
      return c;
    }
    case X::kConnect: return connect(text(0), text(1));
    case X::kDisconnect: disconnect(0, "Disconnected"); return 0;
    case X::kQueryRegister: return fail(code(ResultKind::notSupported), "The registration query is not offered");
    case X::kRegister: return registerAt(text(0));
    case X::kRetrieveRoster: {
      m_rosterId = "roster_" + std::to_string(m_nextId++);
      // Returns once the request is sent. The list arrives later on the I/O thread, where onRoster
      // fills it and fires BuddyUpdate and Sync.
      return send("<iq type='get' id='" + m_rosterId + "'><query xmlns='" + kRosterNs + "'/></iq>");
    }
    case X::kSendMessage: {
      static const char* const kTypes[] = {"normal", "chat", "groupchat", "headline"};
      std::string id = "msg_" + std::to_string(m_nextId++);
      std::string stanza = "<message to='" + xmlEscape(text(0)) + "' id='" + id + "' type='" +
                           kTypes[m_messageType >= 0 && m_messageType <= 3 ? m_messageType : 0] + "'>";
      if (!m_subject.empty()) stanza += "<subject>" + xmlEscape(m_subject) + "</subject>";
      stanza += "<body>" + xmlEscape(m_text) + "</body></message>";
      int c = send(stanza);
      // The id is handed back even when sending failed; the result code tells whether the message
      // went out.
      answerText(values, n, id.c_str(), id.size());
      return c;
    }
    case X::kSetRegistrationField: {
      std::string name = text(0);
      // Field names become element names: only the plain ones XEP-0077 lists are taken.
      for (char ch : name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-')) return code(ResultKind::badValue);
      if (name.empty()) return code(ResultKind::badValue);
      // A name already set is replaced before the limit is looked at, so existing fields can still
      // be changed when all 64 are in use.
      for (auto& f : m_fields)
        if (f.first == name) {
          f.second = text(1);
          return 0;
        }
      if (m_fields.size() >= 64) return code(ResultKind::badValue);
      m_fields.emplace_back(name, text(1));
      return 0;
    }
    case X::kSubscribeTo: return send("<presence to='" + xmlEscape(text(0)) + "' type='subscribe'/>");
    default: return code(ResultKind::unknownMethod);
  }
}

int XMPPComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  // Text properties come as pointer and byte count. For integer properties the number itself is in
  // `length`, so `bytes` means nothing for them.
  std::string bytes = value != nullptr && length > 0 ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : std::string();
  switch (info.id) {
    case X::kMessageSubject: m_subject = bytes; return 0;
    case X::kMessageText: m_text = bytes; return 0;
    case X::kMessageType: m_messageType = length; return 0;
    case X::kPort:
      if (length < 1 || length > 65535) return code(ResultKind::badValue);
      m_port = length;
      return 0;
    case X::kRegistrationFieldCount:
      if (length < 0 || length > 64) return code(ResultKind::badValue);
      m_fieldCount = length;
      return 0;
    case X::kResource: m_resource = bytes; return 0;
    case X::kServer: m_server = bytes; return 0;
    // Zero and negative values fall back to 30 seconds, so the component never waits without
    // limit.
    case X::kTimeout: m_timeout = length > 0 ? length : 30; return 0;
    case XS::kSSLStartMode:
      if (!m_tls) return code(ResultKind::unknownProperty);
      if (length < 0 || length > 3) return code(ResultKind::badValue);
      m_startMode = length;
      return 0;
    default: return code(ResultKind::unknownProperty);
  }
}

const void* XMPPComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  // Indexes are 1-based. The lock is held while f copies the text into m_answer, so the returned
  // pointer does not refer into the list, which the I/O thread may change right after.
  auto buddy = [&](auto f) -> const void* {
    std::lock_guard<std::mutex> guard(m_roster);
    if (index < 1 || index > static_cast<int>(m_buddies.size())) {
      *length = code(ResultKind::badIndex);
      return nullptr;
    }
    return f(m_buddies[static_cast<size_t>(index - 1)]);
  };
  switch (info.id) {
    case X::kBuddyCount: {
      std::lock_guard<std::mutex> guard(m_roster);
      *length = static_cast<int>(m_buddies.size());
      return nullptr;
    }
    case X::kBuddyGroup: return buddy([&](Buddy& b) { return answer(b.group, length); });
    case X::kBuddyId: return buddy([&](Buddy& b) { return answer(b.jid, length); });
    case X::kBuddySubscription:
      return buddy([&](Buddy& b) -> const void* {
        *length = b.subscription;
        return nullptr;
      });
    case X::kConnected: *length = m_connected ? 1 : 0; return nullptr;
    case X::kMessageSubject: return answer(m_subject, length);
    case X::kMessageText: return answer(m_text, length);
    case X::kMessageType: *length = m_messageType; return nullptr;
    case X::kPort: *length = m_port; return nullptr;
    case X::kPresence: *length = m_presence; return nullptr;
    case X::kRegistrationFieldCount: *length = m_fieldCount; return nullptr;
    case X::kResource: return answer(m_resource, length);
    case X::kServer: return answer(m_server, length);
    case X::kStatus: return answer(m_status, length);
    case X::kTimeout: *length = m_timeout; return nullptr;
    // This is the full address the server bound at login, resource included, and not the name
    // given to Connect; setProperty has no case for it.
    case X::kUser: return answer(m_boundJid, length);
    case XS::kSSLStartMode:
      if (!m_tls) break;
      *length = m_startMode;
      return nullptr;
    default: break;
  }
  *length = code(ResultKind::unknownProperty);
  return nullptr;
}

}  // namespace netkit

namespace {
// The flat interface macro gets a class built from sink and owner alone, so these two types fix
// the TLS flag and add nothing else.
struct XMPPPlain final : netkit::XMPPComponent {
  XMPPPlain(netkit::EventSink sink, void* owner) : XMPPComponent(sink, owner, false) {}
};
struct XMPPTls final : netkit::XMPPComponent {
  XMPPTls(netkit::EventSink sink, void* owner) : XMPPComponent(sink, owner, true) {}
};
}  // namespace

NK_DEFINE_FLAT(XMPP, XMPPPlain)
NK_DEFINE_FLAT(XMPPS, XMPPTls)
