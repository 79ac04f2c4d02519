// src/ipw/ipw_xmpp.h — "ipw.xmpp": named XMPP client connections for the application scripts.
//
// get(name, **settings) answers the client of that name, made on the main thread on first use.
// A client logs in through netkit's XMPP (or, with the setting "ssl", XMPPS) component, keeps a
// presence table fed by the roster and presence events, and posts each enabled event as a job to
// the thread queue named by the setting "module" (else the client's name). A subscription
// request runs that module at once in a fresh interpreter on the component's thread, whose
// "job" answers "accept"; with the event not enabled the request is refused.
//
// connect(jid, server, password): the JID keeps its own domain (the server's when it names
// none); the server argument is the host the socket goes to. enabledevents answers a copy. One
// shutdown function disconnects every client. register uses the attribute "port" as connect does.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netkit/nk_xmpp.h"
#include "src/ipw/ipw_wrapper.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_dict.h"

inline constexpr char kIpwXMPPType[] = "IPW_XMPP";

struct XMPPBuddyUpdateEvent { int BuddyIdx; int reserved; };
struct XMPPConnectedEvent { int StatusCode; const char* Description; int reserved; };
struct XMPPConnectionStatusEvent { const char* ConnectionEvent; int StatusCode; const char* Description; int reserved; };
struct XMPPDisconnectedEvent { int StatusCode; const char* Description; int reserved; };
struct XMPPErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct XMPPIQEvent { const char* Iq; const char* Id; const char* IqType; int Ignore; int reserved; };
struct XMPPMessageInEvent {
  const char* MessageId; const char* From; const char* Domain; const char* Resource; int MessageType; const char* Subject;
  const char* MessageThread; const char* MessageText; const char* MessageHTML; const char* Other; int reserved;
};
struct XMPPPITrailEvent { int Direction; const char* Pi; int reserved; };
struct XMPPPresenceEvent { const char* User; const char* Domain; const char* Resource; int Availability; const char* Status; int reserved; };
struct XMPPSubscriptionRequestEvent { const char* From; const char* Domain; int Accept; int reserved; };
struct XMPPSyncEvent { int reserved; };
struct XMPPSSSLServerAuthenticationEvent {
  const char* CertEncoded; const char* CertSubject; const char* CertIssuer; const char* Status; int Accept; int lenCertEncoded; int reserved;
};
struct XMPPSSSLStatusEvent { const char* Message; int reserved; };

//! The component classes: one Fire operation per event in the component's order.
class XMPP : public IPW_Component {
 public:
  explicit XMPP(const netkit::Library& library = kXMPPLibrary) : IPW_Component(library) {}
  virtual int FireBuddyUpdate(XMPPBuddyUpdateEvent&) { return 0; }
  virtual int FireConnected(XMPPConnectedEvent&) { return 0; }
  virtual int FireConnectionStatus(XMPPConnectionStatusEvent&) { return 0; }
  virtual int FireDisconnected(XMPPDisconnectedEvent&) { return 0; }
  virtual int FireError(XMPPErrorEvent&) { return 0; }
  virtual int FireIQ(XMPPIQEvent&) { return 0; }
  virtual int FireMessageIn(XMPPMessageInEvent&) { return 0; }
  virtual int FirePITrail(XMPPPITrailEvent&) { return 0; }
  virtual int FirePresence(XMPPPresenceEvent&) { return 0; }
  virtual int FireSubscriptionRequest(XMPPSubscriptionRequestEvent&) { return 0; }
  virtual int FireSync(XMPPSyncEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;

 protected:
  //! Kinds 1 .. 9 are shared; the two last differ between XMPP and XMPPS.
  int dispatchShared(int kind, int count, void** values, int* lengths, int subscription, int sync);
};

class XMPPS : public XMPP {
 public:
  explicit XMPPS(const netkit::Library& library = kXMPPSLibrary) : XMPP(library) {}
  virtual int FireSSLServerAuthentication(XMPPSSSLServerAuthenticationEvent&) { return 0; }
  virtual int FireSSLStatus(XMPPSSSLStatusEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

//! What the client object asks of its component.
class XMPPClient {
 public:
  virtual ~XMPPClient() = default;
  virtual int changePresence(int presence, const std::string& status) = 0;
  virtual int getPresence() = 0;
  virtual std::string getStatus() = 0;
  virtual int getBuddyCount() = 0;
  virtual std::string getBuddyId(int index) = 0;
  virtual std::string getBuddyGroup(int index) = 0;
  virtual int getBuddySubscription(int index) = 0;
  virtual int setServer(const std::string& server) = 0;
  virtual int setPort(int port) = 0;
  virtual int setResource(const std::string& resource) = 0;
  virtual int connect(const std::string& user, const std::string& password) = 0;
  virtual int isConnected() = 0;
  virtual int retrieveRoster() = 0;
  virtual int disconnect() = 0;
  virtual int setMessageSubject(const std::string& subject) = 0;
  virtual int setMessageText(const std::string& text) = 0;
  virtual int setMessageType(int type) = 0;
  virtual std::string sendMessage(const std::string& jid) = 0;
  virtual int queryRegister(const std::string& server) = 0;
  virtual int getRegistrationFieldCount() = 0;
  virtual int setRegistrationFieldCount(int count) = 0;
  virtual int setRegistrationField(const std::string& name, const std::string& value) = 0;
  virtual int registerAt(const std::string& server) = 0;
  virtual int subscribeTo(const std::string& jid) = 0;
  virtual const char* lastError() = 0;
  virtual int lastErrorCode() = 0;
};

class IPW_XMPP final : public AXO_ModuleType {
 public:
  IPW_XMPP(const std::string& name, const AXO_Dictionary& settings);
  ~IPW_XMPP() override;

  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<IPW_XMPP>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  //! Events from the implementation, on the component's thread.
  void deliver(const char* event, std::initializer_list<std::pair<const char*, AXO_Object>> fields);
  void onPresence(const XMPPPresenceEvent& e);
  void onSync();
  int onSubscriptionRequest(XMPPSubscriptionRequestEvent& e);
  void logSsl(int level, const char* format, std::initializer_list<std::string> args);

  XMPPClient& client() { return *m_client; }

  static std::vector<std::string> SplitJid(const std::string& jid) ;
  static void get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  static void shutdownClients(void* argument);
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();
  //! Where jobs go (default: the thread queues); null restores it. Test seam.
  using JobPoster = void (*)(const char* queue, const AXO_Object& job);
  static void setJobPoster(JobPoster poster);

 private:
  bool isEnabled(const char* event);
  AXO_Dictionary postEvent(const char* event);
  std::string fullJid();

  std::mutex m_lock;
  AXO_Dictionary m_settings;
  AXO_Dictionary m_presence;
  std::string m_queue;
  std::string m_jid;
  AXO_Dictionary m_enabled;
  std::unique_ptr<XMPPClient> m_client;
};
