// netkit/nk_xmpp.h — XMPP and XMPPS, the XMPP client (RFC 6120/6121, XEP-0077).
//
// Connect(user, password) logs in on the caller's thread: TCP to Server:Port (XMPPS with
// SSLStartMode 1: TLS at once), the stream header, STARTTLS when the server offers it (XMPPS with
// SSLStartMode 0 or 2; the plain client never upgrades; 3: never), SASL SCRAM-SHA-1 when offered,
// else PLAIN (plain PLAIN only over TLS unless Config("AllowPlainWithoutTLS=1")), the stream
// restart, resource binding (Resource), the session when the server requires one, the roster
// and the initial presence. It answers 0 or a result code. Then the client's own I/O thread reads the stream and raises the events:
// MessageIn, Presence, SubscriptionRequest (accepted with "subscribed" unless the sink clears
// the flag), BuddyUpdate per roster item and Sync once a whole roster arrived, IQ for other iqs
// (gets and sets are answered service-unavailable), Disconnected at the end. Sends from other
// threads are serialised with the reader.
//
// Input is bounded: a stanza of more than kMaxStanza bytes or kMaxDepth levels ends the stream.
// Codes: presence 0 offline, 1 online, 2 away, 3 extended away, 4 do not disturb, 5 chat;
// message type 0 normal, 1 chat, 2 groupchat, 3 headline; subscription 0 none, 1 to, 2 from,
// 3 both, 4 remove. Buddies are indexed from 1. Register(domain) opens a stream of its own (to
// Server when set, else to the domain) and sends the registration fields (XEP-0077). Connect's
// user may carry the domain ("user@domain"); without it the domain is Server.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_textencoder.h"
#include "netkit/nk_transport.h"

#define NK_XMPP_METHODS(M)                   \
  M(2, ChangePresence, "it", false, false)   \
  M(3, Config, "t", true, false)             \
  M(4, Connect, "tt", false, false)          \
  M(5, Disconnect, "", false, true)          \
  M(6, QueryRegister, "t", false, false)     \
  M(7, Register, "t", false, false)          \
  M(8, RetrieveRoster, "", false, false)     \
  M(9, SendMessage, "t", true, false)        \
  M(10, SetRegistrationField, "tt", false, false) \
  M(11, SubscribeTo, "t", false, false)

#define NK_XMPP_PROPERTIES_BASE(P)            \
  P(1, BuddyCount, integer, R, 0)             \
  P(2, BuddyGroup, text, R, 1)                \
  P(3, BuddyId, text, R, 1)                   \
  P(4, BuddySubscription, integer, R, 1)      \
  P(5, Connected, integer, R, 0)              \
  P(6, MessageSubject, text, RW, 0)           \
  P(7, MessageText, text, RW, 0)              \
  P(8, MessageType, integer, RW, 0)           \
  P(9, Port, integer, RW, 0)                  \
  P(10, Presence, integer, R, 0)              \
  P(11, RegistrationFieldCount, integer, RW, 0) \
  P(12, Resource, text, RW, 0)                \
  P(13, Server, text, RW, 0)                  \
  P(14, Status, text, R, 0)                   \
  P(15, Timeout, integer, RW, 0)              \
  P(16, User, text, R, 0)
#define NK_XMPP_PROPERTIES(P) NK_XMPP_PROPERTIES_BASE(P)
#define NK_XMPPS_PROPERTIES(P) NK_XMPP_PROPERTIES_BASE(P) P(17, SSLStartMode, integer, RW, 0)

#define NK_XMPP_EVENTS_BASE(E) \
  E(1, BuddyUpdate)            \
  E(2, Connected)              \
  E(3, ConnectionStatus)       \
  E(4, Disconnected)           \
  E(5, Error)                  \
  E(6, IQ)                     \
  E(7, MessageIn)              \
  E(8, PITrail)                \
  E(9, Presence)
#define NK_XMPP_EVENTS(E) NK_XMPP_EVENTS_BASE(E) E(10, SubscriptionRequest) E(11, Sync)
#define NK_XMPPS_EVENTS(E) \
  NK_XMPP_EVENTS_BASE(E) E(10, SSLServerAuthentication) E(11, SSLStatus) E(12, SubscriptionRequest) E(13, Sync)

NK_DESCRIPTION(XMPP, NK_XMPP_METHODS, NK_XMPP_PROPERTIES, NK_XMPP_EVENTS)
NK_DESCRIPTION(XMPPS, NK_XMPP_METHODS, NK_XMPPS_PROPERTIES, NK_XMPPS_EVENTS)

namespace netkit {

//! One element of the stream, with its children (namespaces as xmlns attributes are dropped;
//! `ns` is the element's namespace URI).
struct XmlElement {
  std::string name;
  std::string ns;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<XmlElement> children;
  const std::string* attribute(const char* key) const;
  const XmlElement* child(const char* childName) const;
};

//! Cuts an XMPP stream into stanzas (libxml2's push parser, no entities, no DTD).
class StanzaReader {
 public:
  static constexpr size_t kMaxStanza = size_t{1} << 20;
  static constexpr int kMaxDepth = 64;
  StanzaReader();
  ~StanzaReader();
  StanzaReader(const StanzaReader&) = delete;
  StanzaReader& operator=(const StanzaReader&) = delete;
  //! Feeds bytes; false once the stream is malformed or breaks a bound (error() tells).
  bool feed(const char* data, size_t n);
  //! Takes the oldest complete stanza; false when none is waiting.
  bool take(XmlElement& out);
  bool streamOpened() const { return m_opened; }
  bool streamClosed() const { return m_closed; }
  const std::string& error() const { return m_error; }
  void reset();

  // The parser's callbacks.
  void start(const char* localname, const char* uri, int count, const char** attributes);
  void end();
  void characters(const char* text, int n);
  void fail(const std::string& why) {
    if (m_error.empty()) m_error = why;
  }

 private:
  void* m_ctx = nullptr;
  std::vector<XmlElement> m_stack;
  std::vector<XmlElement> m_done;
  size_t m_size = 0;
  bool m_opened = false;
  bool m_closed = false;
  std::string m_error;
};

//! SCRAM-SHA-1 (RFC 5802) on the client side.
struct ScramSha1 {
  std::string user, password, nonce;
  std::string clientFirstBare;
  std::string serverSignature;  //!< expected in the server's final message
  //! "n,,n=<user>,r=<nonce>"
  std::string clientFirst();
  //! The client-final message for the server-first one; "" when it is malformed.
  std::string clientFinal(const std::string& serverFirst);
  //! Whether the server's final message ("v=...") proves the server knows the password.
  bool verifyServer(const std::string& serverFinal) const;
};

std::string base64Encode(const std::string& in);
//! "" and false for input that is not Base64.
bool base64Decode(const std::string& in, std::string& out);

class XMPPComponent : public Component {
 public:
  XMPPComponent(EventSink sink, void* owner, bool tls);
  ~XMPPComponent() override;

  const char* className() const override { return m_tls ? "XMPPS" : "XMPP"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  struct Buddy {
    std::string jid, group;
    int subscription = 0;
  };
  //! A stream to the server up to the point where stanzas may flow: TCP, TLS, header, features.
  int openStream(Transport& t, StanzaReader& reader, XmlElement& features, std::string& detail);
  int readStanza(Transport& t, StanzaReader& reader, XmlElement& out, std::string& detail);
  int sendRaw(Transport& t, const std::string& text, std::string& detail);
  int authenticate(Transport& t, StanzaReader& reader, const XmlElement& features, const std::string& user,
                   const std::string& password, std::string& detail);
  int connect(const std::string& user, const std::string& password);
  int registerAt(const std::string& server);
  void disconnect(int status, const char* description);
  //! Sends on the live stream (serialised with the reader); a result code.
  int send(const std::string& text);
  void run();
  void dispatch(const XmlElement& stanza);
  void onRoster(const XmlElement& query, bool whole);
  int fireEvent(int event, std::vector<void*> values, std::vector<int> lengths);
  int eventId(int plain, int tls) const { return m_tls ? tls : plain; }
  const void* answer(const std::string& text, int* length);
  int fail(int code, const std::string& detail);

  bool m_tls;
  Transport m_transport;
  StanzaReader m_reader;
  std::mutex m_io;        //!< the transport: the reader thread and senders
  std::mutex m_roster;    //!< the buddy list
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_connected{false};
  std::string m_server, m_resource = "", m_jid, m_domain, m_caFile, m_status, m_subject, m_text;
  std::string m_boundJid;
  bool m_allowPlainWithoutTls = false;
  int m_port = 5222, m_timeout = 30, m_presence = 0, m_messageType = 0, m_startMode = 0, m_fieldCount = 0;
  std::vector<std::pair<std::string, std::string>> m_fields;
  std::vector<Buddy> m_buddies;
  std::atomic<int> m_nextId{1};
  std::string m_rosterId;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(XMPP)
NK_DECLARE_FLAT(XMPPS)
