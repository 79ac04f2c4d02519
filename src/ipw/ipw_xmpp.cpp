// src/ipw/ipw_xmpp.cpp — the XMPP client module: component classes, the two implementations,
// the client object and its jobs.
#include "src/ipw/ipw_xmpp.h"

#include <atomic>
#include <cstring>

#include "src/ipw/ipw_serverxmpp.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Gives scripts named XMPP clients and carries component events back to them as jobs.
// IPW_XMPP::get finds or makes a client in one process-wide table, and callMethod turns script
// calls into calls on ClientImpl, one template over the plain and the TLS component. Events come
// in through dispatchEvent, become records, reach the Fire overrides and are posted by deliver to
// a queue if the script enabled them. Subscription requests differ: they need an answer, so a
// script runs on the spot. Event handlers and script calls share the address, the enabled events
// and the presence table, all under m_lock.
constexpr const char kIpwXmppSource[] = "ipw_xmpp";
// A dictionary from client name to client object. It is filled at lifecycle start, and get asserts
// while it is empty.
IPW_ExitHolder g_xmppClients("ipw.xmpp clients");
// Null means jobs go to AXO_ThreadQueue. It is atomic because deliver reads it from event handlers
// while setJobPoster may change it.
std::atomic<IPW_XMPP::JobPoster> g_clientJobPoster{nullptr};

// The link between initialize, which registers these numbers, and callMethod, which switches on
// them. The values must stay distinct; their order carries no meaning.
enum XmppClientMethod : int32_t {
  kConnect = 0, kBuddyList = 1, kQueryRegister = 2, kRegister = 3, kDisconnect = 4, kSendMessage = 5, kEnableEvent = 6,
  kDisableEvent = 7, kSubscribe = 8, kEnabledEvents = 9, kChangePresence = 10, kLastError = 11, kConnected = 12,
};

// The number is held in the pointer slot itself. A slot the event did not bring reads as 0.
int ci(void** values, int count, int k) { return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0; }
// Missing and null texts both become "", so handlers can build a std::string from a record field
// without a null test.
const char* ct(void** values, int count, int k) { return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : ""; }

AXO_Object S(const std::string& s) { return AXO_String_New(std::string_view(s)); }
AXO_Object I(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

// The key for the presence table depends on the user part alone. JIDs that differ only in domain
// or resource therefore share an entry, and onPresence, which is given just the user, finds the
// entry onSync made from a full JID.
std::string userKeyOf(const std::string& jid) {
  std::vector<std::string> parts = IPW_SplitJid(jid);
  return IPW_XMPPServerCore::userKey(parts.empty() ? std::string() : parts[0]);
}

//! One implementation over either component class.
template <class Component, bool kTls>
class ClientImpl : public XMPPClient, public Component {
 public:
  // The owner is borrowed: it holds this client and resets it before its own tables go.
  explicit ClientImpl(IPW_XMPP* owner) : m_owner(owner) {}
  // Ends the component while m_owner and the Fire overrides still exist. Left to the base
  // destructor, a late event would find this part already gone.
  ~ClientImpl() override { this->destroyComponent(); }
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  using Ids = std::conditional_t<kTls, XMPPS_Ids, XMPP_Ids>;

  // The library gets a pointer into v, good only for the duration of the call. The getters and
  // setters here use index 0 unless a caller passes one.
  int setText(int id, const std::string& v) { return this->library().set(this->handle(), id, 0, reinterpret_cast<intptr_t>(v.c_str()), 0); }
  int setInt(int id, int v) { return this->library().set(this->handle(), id, 0, v, 0); }
  int getInt(int id, int index = 0) { return static_cast<int>(this->library().get(this->handle(), id, index, nullptr)); }
  std::string getText(int id, int index = 0) {
    const char* t = reinterpret_cast<const char*>(this->library().get(this->handle(), id, index, nullptr));
    // A null answer becomes "", so callers cannot tell a missing text from an empty one.
    return t != nullptr ? t : "";
  }
  // Numbers are always placed before texts, whatever order the library names them in, so a method
  // that wants a text first cannot go through here. A changePresence(1, "busy") sends the slots
  // {1, "busy", null} with n = 2. Texts are taken by value, which gives writable buffers that last
  // until doCall returns.
  int call(int id, std::vector<std::string> texts, std::vector<intptr_t> numbers = {}, std::string* answer = nullptr) {
    std::vector<void*> values;
    std::vector<int> lengths;
    for (intptr_t n : numbers) {
      values.push_back(reinterpret_cast<void*>(n));
      lengths.push_back(0);
    }
    for (std::string& t : texts) {
      values.push_back(t.data());
      lengths.push_back(0);
    }
    int n = static_cast<int>(values.size());
    // The extra slot is where the library leaves a text answer. It is not counted in n, but must
    // exist because values[n] is read below.
    values.push_back(nullptr);
    lengths.push_back(0);
    int code = this->library().doCall(this->handle(), id, n, values.data(), lengths.data());
    if (answer != nullptr) *answer = values[n] != nullptr ? static_cast<const char*>(values[n]) : "";
    return code;
  }

  // Presence comes before status in the library's order, which fits the numbers-first rule of
  // call.
  int changePresence(int presence, const std::string& status) override { return call(Ids::kChangePresence, {status}, {presence}); }
  int getPresence() override { return getInt(Ids::kPresence); }
  std::string getStatus() override { return getText(Ids::kStatus); }
  int getBuddyCount() override { return getInt(Ids::kBuddyCount); }
  std::string getBuddyId(int i) override { return getText(Ids::kBuddyId, i); }
  std::string getBuddyGroup(int i) override { return getText(Ids::kBuddyGroup, i); }
  int getBuddySubscription(int i) override { return getInt(Ids::kBuddySubscription, i); }
  int setServer(const std::string& s) override { return setText(Ids::kServer, s); }
  int setPort(int p) override { return setInt(Ids::kPort, p); }
  int setResource(const std::string& r) override { return setText(Ids::kResource, r); }
  int connect(const std::string& u, const std::string& p) override { return call(Ids::kConnect, {u, p}); }
  int isConnected() override { return getInt(Ids::kConnected); }
  int retrieveRoster() override { return call(Ids::kRetrieveRoster, {}); }
  int disconnect() override { return call(Ids::kDisconnect, {}); }
  int setMessageSubject(const std::string& s) override { return setText(Ids::kMessageSubject, s); }
  int setMessageText(const std::string& s) override { return setText(Ids::kMessageText, s); }
  int setMessageType(int t) override { return setInt(Ids::kMessageType, t); }
  // Answers the text the library left behind the arguments, or "" if it left none. The result code
  // is dropped.
  std::string sendMessage(const std::string& jid) override {
    std::string id;
    call(Ids::kSendMessage, {jid}, {}, &id);
    return id;
  }
  int queryRegister(const std::string& s) override { return call(Ids::kQueryRegister, {s}); }
  int getRegistrationFieldCount() override { return getInt(Ids::kRegistrationFieldCount); }
  int setRegistrationFieldCount(int n) override { return setInt(Ids::kRegistrationFieldCount, n); }
  int setRegistrationField(const std::string& n, const std::string& v) override { return call(Ids::kSetRegistrationField, {n, v}); }
  int registerAt(const std::string& s) override { return call(Ids::kRegister, {s}); }
  int subscribeTo(const std::string& jid) override { return call(Ids::kSubscribeTo, {jid}); }
  // Passes a null through, unlike getText; the lasterror method tests for it.
  const char* lastError() override { return this->library().lastError(this->handle()); }
  int lastErrorCode() override { return this->library().lastErrorCode(this->handle()); }

  // This and the handlers like it only repack the record and answer 0. Whether a script sees the
  // event is decided in deliver.
  int FireBuddyUpdate(XMPPBuddyUpdateEvent& e) override {
    m_owner->deliver("buddyupdate", {{"buddyidx", I(e.BuddyIdx)}});
    return 0;
  }
  int FireConnected(XMPPConnectedEvent& e) override {
    m_owner->deliver("connected", {{"StatusCode", I(e.StatusCode)}, {"description", S(e.Description)}});
    return 0;
  }
  int FireConnectionStatus(XMPPConnectionStatusEvent& e) override {
    m_owner->deliver("connectionstatus",
                     {{"connectionevent", S(e.ConnectionEvent)}, {"statuscode", I(e.StatusCode)}, {"description", S(e.Description)}});
    return 0;
  }
  int FireDisconnected(XMPPDisconnectedEvent& e) override {
    m_owner->deliver("disconnected", {{"statuscode", I(e.StatusCode)}, {"description", S(e.Description)}});
    return 0;
  }
  int FireError(XMPPErrorEvent& e) override {
    // Logged before deliver and outside its enabled test, so TLS client errors reach the "ssl" log
    // even when no script listens for "error".
    if (kTls) m_owner->logSsl(40, "XMPPS Client Error %s: %s", {std::to_string(e.ErrorCode), e.Description});
    m_owner->deliver("error", {{"errorcode", I(e.ErrorCode)}, {"description", S(e.Description)}});
    return 0;
  }
  int FireIQ(XMPPIQEvent& e) override {
    m_owner->deliver("iq", {{"iq", S(e.Iq)}});
    return 0;
  }
  int FireMessageIn(XMPPMessageInEvent& e) override {
    // Scripts get five fields; the record's other values are not passed on.
    m_owner->deliver("messagein", {{"from", S(e.From)}, {"domain", S(e.Domain)}, {"resource", S(e.Resource)},
                                   {"text", S(e.MessageText)}, {"html", S(e.MessageHTML)}});
    return 0;
  }
  int FirePITrail(XMPPPITrailEvent& e) override {
    m_owner->deliver("pitrail", {{"direction", I(e.Direction)}, {"pi", S(e.Pi)}});
    return 0;
  }
  int FirePresence(XMPPPresenceEvent& e) override {
    // The table is updated before the job is posted, so a script reacting to the event already
    // sees the new availability in buddylist and sendmessage.
    m_owner->onPresence(e);
    m_owner->deliver("presence", {{"user", S(e.User)}, {"domain", S(e.Domain)}, {"resource", S(e.Resource)},
                                  {"availability", I(e.Availability)}, {"status", S(e.Status)}});
    return 0;
  }
  // Skips deliver, because a queued job could not give its answer back in time.
  int FireSubscriptionRequest(XMPPSubscriptionRequestEvent& e) override { return m_owner->onSubscriptionRequest(e); }
  int FireSync(XMPPSyncEvent&) override {
    // Runs first, so the roster's entries exist by the time a script handles "sync".
    m_owner->onSync();
    m_owner->deliver("sync", {});
    return 0;
  }
 protected:
  IPW_XMPP* m_owner;
};

using PlainClient = ClientImpl<XMPP, false>;

//! XMPPS: the same implementation and the two TLS events.
class SecureClient final : public ClientImpl<XMPPS, true> {
 public:
  using ClientImpl<XMPPS, true>::ClientImpl;
  int FireSSLStatus(XMPPSSSLStatusEvent& e) override {
    m_owner->logSsl(10, "XMPPS Client %s", {e.Message != nullptr ? e.Message : ""});
    return 0;
  }
  int FireSSLServerAuthentication(XMPPSSSLServerAuthenticationEvent&) override { return 0; }  // the component's verdict stands
};
}  // namespace

// ---- Component classes ----------------------------------------------------------------------

int XMPP::dispatchShared(int kind, int count, void** values, int* lengths, int subscription, int sync) {
  (void)lengths;
  // Kinds 1 to 9 mean the same for both component classes. Subscription and sync have
  // class-specific numbers, and case labels must be constants, so those two come in as parameters
  // and are compared after the switch.
  switch (kind) {
    case 1: { XMPPBuddyUpdateEvent e{ci(values, count, 0), 0}; return FireBuddyUpdate(e); }
    case 2: { XMPPConnectedEvent e{ci(values, count, 0), ct(values, count, 1), 0}; return FireConnected(e); }
    case 3: { XMPPConnectionStatusEvent e{ct(values, count, 0), ci(values, count, 1), ct(values, count, 2), 0}; return FireConnectionStatus(e); }
    case 4: { XMPPDisconnectedEvent e{ci(values, count, 0), ct(values, count, 1), 0}; return FireDisconnected(e); }
    case 5: { XMPPErrorEvent e{ci(values, count, 0), ct(values, count, 1), 0}; return FireError(e); }
    case 6: {
      XMPPIQEvent e{ct(values, count, 0), ct(values, count, 1), ct(values, count, 2), ci(values, count, 3), 0};
      int answer = FireIQ(e);
      // Copies the handler's choice back into the slot it came from, where the library can read
      // it. The count test avoids writing past a short event.
      if (count > 3) values[3] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Ignore));
      return answer;
    }
    case 7: {
      XMPPMessageInEvent e{ct(values, count, 0), ct(values, count, 1), ct(values, count, 2), ct(values, count, 3), ci(values, count, 4),
                           ct(values, count, 5), ct(values, count, 6), ct(values, count, 7), ct(values, count, 8), ct(values, count, 9), 0};
      return FireMessageIn(e);
    }
    case 8: { XMPPPITrailEvent e{ci(values, count, 0), ct(values, count, 1), 0}; return FirePITrail(e); }
    case 9: {
      XMPPPresenceEvent e{ct(values, count, 0), ct(values, count, 1), ct(values, count, 2), ci(values, count, 3), ct(values, count, 4), 0};
      return FirePresence(e);
    }
    default: break;
  }
  if (kind == subscription) {
    XMPPSubscriptionRequestEvent e{ct(values, count, 0), ct(values, count, 1), ci(values, count, 2), 0};
    int answer = FireSubscriptionRequest(e);
    // The decision travels back in slot 2, not in the return value. Without this store, what
    // onSubscriptionRequest put in e.Accept would be lost.
    if (count > 2) values[2] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
    return answer;
  }
  if (kind == sync) {
    XMPPSyncEvent e{0};
    return FireSync(e);
  }
  return 0;
}

int XMPP::dispatchEvent(int kind, int count, void** values, int* lengths) {
  return dispatchShared(kind, count, values, lengths, XMPP_Ids::kEventSubscriptionRequest, XMPP_Ids::kEventSync);
}

// Takes the two TLS events itself and leaves the rest to dispatchShared, with this class's own
// numbers for subscription and sync.
int XMPPS::dispatchEvent(int kind, int count, void** values, int* lengths) {
  if (kind == XMPPS_Ids::kEventSSLServerAuthentication) {
    // The record also carries the byte length of the first value. It is 0 when the library gave no
    // lengths.
    XMPPSSSLServerAuthenticationEvent e{ct(values, count, 0), ct(values, count, 1), ct(values, count, 2), ct(values, count, 3),
                                        ci(values, count, 4), lengths != nullptr && count > 0 ? lengths[0] : 0, 0};
    int answer = FireSSLServerAuthentication(e);
    if (count > 4) values[4] = reinterpret_cast<void*>(static_cast<intptr_t>(e.Accept));
    return answer;
  }
  if (kind == XMPPS_Ids::kEventSSLStatus) {
    XMPPSSSLStatusEvent e{ct(values, count, 0), 0};
    return FireSSLStatus(e);
  }
  return dispatchShared(kind, count, values, lengths, XMPPS_Ids::kEventSubscriptionRequest, XMPPS_Ids::kEventSync);
}

// ---- The client object ------------------------------------------------------------------------

std::vector<std::string> IPW_XMPP::SplitJid(const std::string& jid) { return IPW_SplitJid(jid); }
// Replaces the way deliver hands out jobs for all clients at once; null goes back to the thread
// queue.
void IPW_XMPP::setJobPoster(JobPoster poster) { g_clientJobPoster.store(poster); }

// The settings choose the queue, the component class and the TLS options. A "module" setting names
// the queue, otherwise the client's own name does: client "chat" without a module posts to "chat".
IPW_XMPP::IPW_XMPP(const std::string& name, const AXO_Dictionary& settings) : AXO_ModuleType(kIpwXMPPType), m_settings(settings) {
  AXO_Object module = settings.get("module");
  m_queue = !module.isEmpty() ? AXO_Object_AsString(module) : name;
  AXO_Object ssl = settings.get("ssl");
  // Only a non-zero integer turns TLS on; a text such as "1" leaves the plain client.
  bool tls = !ssl.isEmpty() && ssl.is(kAxoIntType) && ssl.toInt() != 0;
  AXO_Object startMode = settings.get("startmode");
  // Anything but an integer falls back to start mode 1. The mode is used on the TLS branch alone.
  int mode = !startMode.isEmpty() && startMode.is(kAxoIntType) ? startMode.toInt32() : 1;
  if (tls) {
    AXO_Object config;
    AXO_Globals::get("__xmpp_client_ssl", config);  // KeyError before anything is made
    auto* client = new SecureClient(this);
    // Ownership passes to m_client before the options are set, so the client is freed if one of
    // the next steps raises.
    m_client.reset(client);
    client->library().set(client->handle(), XMPPS_Ids::kSSLStartMode, 0, mode, 0);
    client->call(XMPPS_Ids::kConfig, {config.isEmpty() ? std::string() : AXO_Object_AsString(config)});
  } else {
    m_client.reset(new PlainClient(this));
  }
  if (dynamic_cast<IPW_Component*>(m_client.get())->handle() == nullptr)
    AXO_Raise(kIpwXmppSource, __LINE__, "MemoryAllocError", "", "cannot create the XMPP component", nullptr);
  // Defaults held as ordinary attributes, so a script can change them before it calls connect,
  // which reads them anew each time.
  m_attributes.set("port", I(5222));
  m_attributes.set("resource", S("vorel"));
}

IPW_XMPP::~IPW_XMPP() {
  // The component's thread ends before the tables its events use.
  m_client.reset();
}

// Makes the script names known. Each number must match the case in callMethod that handles it.
void IPW_XMPP::initialize() {
  registerMethod("connect", kConnect);
  registerMethod("connected", kConnected);
  registerMethod("buddylist", kBuddyList);
  registerMethod("queryregister", kQueryRegister);
  registerMethod("register", kRegister);
  registerMethod("disconnect", kDisconnect);
  registerMethod("sendmessage", kSendMessage);
  registerMethod("enableevent", kEnableEvent);
  registerMethod("disableevent", kDisableEvent);
  registerMethod("enabledevents", kEnabledEvents);
  registerMethod("subscribe", kSubscribe);
  registerMethod("changepresence", kChangePresence);
  registerMethod("lasterror", kLastError);
}

std::string IPW_XMPP::fullJid() {
  // Answers a copy made under the lock, since connect may replace m_jid while an event handler
  // asks for it.
  std::lock_guard<std::mutex> guard(m_lock);
  return m_jid;
}

// The name must match what enableevent stored, letter for letter.
bool IPW_XMPP::isEnabled(const char* event) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_enabled.hasKey(S(event));
}

// Starts a job with the two fields that deliver's events and subscription requests share. It takes
// m_lock through fullJid, and the mutex is not recursive, so callers must not hold it.
AXO_Dictionary IPW_XMPP::postEvent(const char* event) {
  AXO_Dictionary job;
  job.setString("event", event);
  job.set("jabberid", S(fullJid()));
  return job;
}

void IPW_XMPP::deliver(const char* event, std::initializer_list<std::pair<const char*, AXO_Object>> fields) {
  // Nothing of a failed delivery reaches the component.
  try {
    // Tested before the job is built, so an event that is not enabled costs one lookup and is
    // dropped, not kept for later.
    if (!isEnabled(event)) return;
    AXO_Dictionary job = postEvent(event);
    for (auto& [key, value] : fields) job.set(key, value);
    // The optional "settings" value given to get travels with each job, so the script can tell how
    // its client was set up.
    AXO_Object settings = m_settings.get("settings");
    if (!settings.isEmpty()) job.set("settings", settings);
    JobPoster poster = g_clientJobPoster.load();
    if (poster != nullptr) poster(m_queue.c_str(), job.getObject());
    else AXO_ThreadQueue::post(m_queue.c_str(), job.getObject());
  } catch (...) {
  }
}

void IPW_XMPP::logSsl(int level, const char* format, std::initializer_list<std::string> args) {
  try {
    // The message is put together only when the logger accepts the record. The surrounding catch
    // keeps logging trouble away from the component, as in deliver.
    if (AXO_Logger::beginRecord("ssl", level, kIpwXmppSource, __LINE__)) {
      AXO_Tuple values = AXO_Logger::openMessage(format);
      for (const std::string& a : args) values.appendString(a.c_str());
      AXO_Logger::emit(values);
    }
  } catch (...) {
  }
}

void IPW_XMPP::onPresence(const XMPPPresenceEvent& e) {
  try {
    // The key is worked out before the lock is taken, which keeps the locked part to the table
    // itself.
    std::string key = IPW_XMPPServerCore::userKey(e.User != nullptr ? e.User : "");
    std::lock_guard<std::mutex> guard(m_lock);
    AXO_Object entry = m_presence.get(S(key));
    if (entry.isEmpty()) return;  // only buddies of the roster are tracked
    // Changes the entry inside m_presence in place; nothing is stored back afterwards.
    AXO_Dictionary d(entry);
    d.setInt("availability", e.Availability);
    d.setString("status", e.Status != nullptr ? e.Status : "");
  } catch (...) {
  }
}

void IPW_XMPP::onSync() {
  try {
    // The roster is read before m_lock is taken, so no library call runs under a lock that event
    // handlers also need.
    int count = m_client->getBuddyCount();
    std::vector<std::string> ids;
    // Roster indexes run from 1 to count, unlike the vector they are copied into.
    for (int i = 1; i <= count; ++i) ids.push_back(m_client->getBuddyId(i));
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& jid : ids) {
      std::string key = userKeyOf(jid);
      // A buddy already tracked keeps its entry. Overwriting it would set a buddy whose presence
      // has arrived back to offline at the next sync.
      if (m_presence.hasKey(S(key))) continue;
      AXO_Dictionary entry;
      entry.setString("jabberid", jid.c_str());
      // Until a presence event arrives the buddy counts as offline; sendmessage holds back
      // anything at 0 or below.
      entry.setInt("availability", -1);
      entry.setString("status", "offline");
      m_presence.set(S(key), entry.getObject());
    }
  } catch (...) {
  }
}

int IPW_XMPP::onSubscriptionRequest(XMPPSubscriptionRequestEvent& e) {
  // A request nobody looks at is refused: accepting it would let anyone watch this presence.
  e.Accept = 0;
  if (!isEnabled("subsriptionrequest")) return 0;
  try {
    AXO_Dictionary job = postEvent("subscriptionrequest");
    job.setInt("accept", 1);
    job.setString("domain", e.Domain != nullptr ? e.Domain : "");
    job.setString("from", e.From != nullptr ? e.From : "");
    AXO_Object settings = m_settings.get("settings");
    if (!settings.isEmpty()) job.set("settings", settings);
    AXO_Object copy;
    // The script works on a copy in an interpreter of its own. It runs to its end right here,
    // because dispatchShared needs the decision as soon as this method returns.
    AXO_Object_Strip(job.getObject(), copy);
    AXO_Interpreter interpreter;
    interpreter.globals()->__setattr__(S("job"), copy);
    AXO_Object module = m_settings.get("module");
    // Without a "module" setting the script is found by queue name: queue "chat" runs
    // "axo_thread_queue.chat".
    std::string name = !module.isEmpty() ? AXO_Object_AsString(module) : "axo_thread_queue." + m_queue;
    interpreter.runModule(name.c_str());
    AXO_Object answer;
    // Read back from the globals, since the script may have put a new object in place of job. If
    // job is gone or is no dictionary, Accept keeps the 0 set at the top.
    interpreter.globals()->__getattr__(answer, S("job"), 0);
    if (answer.isEmpty() || !answer.is(kAxoDictType)) return 0;
    AXO_Object accept = AXO_Dictionary(answer).get("accept");
    // Only a non-zero integer accepts. A missing "accept" or one of another type refuses.
    e.Accept = !accept.isEmpty() && accept.is(kAxoIntType) && accept.toInt() != 0 ? 1 : 0;
  } catch (...) {
    e.Accept = 0;  // a failing script refuses
  }
  return 0;
}

// Each case checks its arguments before it touches the component. Cases that set no result leave
// it as the caller passed it.
void IPW_XMPP::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case kConnect: {
      AXO_Tuple_CheckArgs(args, "sss", "connect");
      std::string jid = args.get(0).cString(), server = args.get(1).cString(), password = args.get(2).cString();
      std::vector<std::string> parts = IPW_SplitJid(jid);
      std::string user = parts.size() > 0 ? parts[0] : "";
      // The server stands in for a domain the JID lacks. With the single part "anna", server
      // "chat" and untouched defaults, the user is "anna", the domain "chat" and the resource
      // "vorel".
      std::string domain = parts.size() > 1 && !parts[1].empty() ? parts[1] : server;
      std::string resource = parts.size() > 2 ? parts[2] : "";
      if (resource.empty()) {
        AXO_Object r;
        AXO_Dict_GetItem(m_attributes.getObject(), S("resource"), r);  // KeyError when removed
        resource = AXO_Object_AsString(r);
      }
      AXO_Object port;
      AXO_Dict_GetItem(m_attributes.getObject(), S("port"), port);
      // The full address goes into m_jid before connecting, so that events raised during the
      // attempt already carry it as "jabberid".
      std::string full = user + "@" + domain + "/" + resource;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_jid = full;
      }
      // Server, port and resource are put in place before connect is called. Both attribute
      // lookups are done by now, so a KeyError leaves the component unchanged.
      m_client->setServer(server);
      m_client->setPort(port.toInt32());
      m_client->setResource(resource);
      int code = m_client->connect(user + "@" + domain, password);
      // The roster is asked for only after a connect with code 0. Its arrival is what later lets
      // onSync fill the presence table.
      if (code == 0) m_client->retrieveRoster();
      m_attributes.set("jabberid", S(full));
      AXO_Int_Set(result, code);
      return;
    }
    case kConnected:
      AXO_Tuple_CheckArgs(args, "", "connected");
      // The component's non-zero values are folded to 1, so scripts can compare the answer
      // directly.
      AXO_Int_Set(result, m_client->isConnected() != 0 ? 1 : 0);
      return;
    case kBuddyList: {
      AXO_Tuple_CheckArgs(args, "", "buddylist");
      AXO_List list;
      int count = m_client->getBuddyCount();
      // Who is on the roster comes from the component, availability from m_presence. The lock is
      // taken per buddy and only around the table, not around the library calls.
      for (int i = 1; i <= count; ++i) {
        AXO_Dictionary entry;
        std::string jid = m_client->getBuddyId(i);
        entry.setString("jabberid", jid.c_str());
        entry.setString("group", m_client->getBuddyGroup(i).c_str());
        entry.setInt("subscription", m_client->getBuddySubscription(i));
        std::string key = userKeyOf(jid);
        {
          std::lock_guard<std::mutex> guard(m_lock);
          AXO_Object known = m_presence.get(S(key));
          if (!known.isEmpty()) {
            entry.set("availability", AXO_Dictionary(known).get("availability"));
            entry.set("status", AXO_Dictionary(known).get("status"));
          } else {
            // A buddy without an entry yet, as before the first sync, is shown with the values
            // onSync would give it.
            entry.setInt("availability", -1);
            entry.setString("status", "offline");
          }
        }
        list.append(entry.getObject());
      }
      result = list.getObject();
      return;
    }
    case kQueryRegister:
      throw XPK_AssertException(kIpwXmppSource, __LINE__);
    case kRegister: {
      AXO_Tuple_CheckArgs(args, "so", "register");
      AXO_Dictionary fields(args.get(1));
      std::string user, password;
      // Missing fields are sent as empty texts, not reported as errors.
      AXO_Dict_GetStringDefault(fields.getObject(), S("username"), user, "");
      AXO_Dict_GetStringDefault(fields.getObject(), S("password"), password, "");
      AXO_Object port = m_attributes.get("port");
      // More lenient than connect: a port attribute that is missing or not an integer leaves the
      // component's port as it is, with no KeyError.
      if (!port.isEmpty() && port.is(kAxoIntType)) m_client->setPort(port.toInt32());
      // The count matches the two fields set next; adding a field means raising it.
      m_client->setRegistrationFieldCount(2);
      m_client->setRegistrationField("username", user);
      m_client->setRegistrationField("password", password);
      m_client->registerAt(args.get(0).cString());
      return;
    }
    case kDisconnect:
      AXO_Tuple_CheckArgs(args, "", "disconnect");
      m_client->disconnect();
      return;
    case kSendMessage: {
      AXO_Tuple_CheckArgs(args, "ss|i", "sendmessage");
      std::string jid = args.get(0).cString();
      std::string key = userKeyOf(jid);
      {
        // Held for the check alone and given up at the end of this block, before the message goes
        // to the component.
        std::lock_guard<std::mutex> guard(m_lock);
        AXO_Object entry = m_presence.get(S(key));
        // A recipient without an entry is not held back, because nothing is known about it. A
        // known one needs an availability above 0: the -1 from onSync answers 0 and sends nothing,
        // while a 1 from a presence event lets the message through.
        if (!entry.isEmpty()) {
          AXO_Object a = AXO_Dictionary(entry).get("availability");
          int64_t availability = !a.isEmpty() && a.is(kAxoIntType) ? a.toInt() : 0;
          if (availability <= 0) {
            if (AXO_Logger::beginRecord("dev", 10, kIpwXmppSource, __LINE__)) {
              AXO_Tuple values = AXO_Logger::openMessage("Failed to send message because recipient (%s) is not in roster or not online!");
              values.appendString(jid.c_str());
              AXO_Logger::emit(values);
            }
            AXO_Int_Set(result, 0);
            return;
          }
        }
      }
      m_client->setMessageSubject("Message Subject");
      // The third argument is optional ("ss|i") and the message type is 1 without it.
      m_client->setMessageType(args.size() > 2 ? args.get(2).toInt32() : 1);
      m_client->setMessageText(args.get(1).cString());
      m_client->sendMessage(jid);
      // The 1 says that the message was handed to the component; the id sendMessage answers is not
      // used.
      AXO_Int_Set(result, 1);
      return;
    }
    case kEnableEvent: {
      AXO_Tuple_CheckArgs(args, "s", "enableevent");
      std::lock_guard<std::mutex> guard(m_lock);
      // The name is not checked against the known events, so a misspelled one is stored and never
      // matches. Enabling a name twice changes nothing.
      m_enabled.set(args.get(0), I(1));
      return;
    }
    case kDisableEvent: {
      AXO_Tuple_CheckArgs(args, "s", "disableevent");
      std::lock_guard<std::mutex> guard(m_lock);
      // Remembered before the removal, so the script learns whether the event had been enabled.
      bool had = m_enabled.hasKey(args.get(0));
      if (had) m_enabled.remove(args.get(0));
      AXO_Int_Set(result, had ? 1 : 0);
      return;
    }
    case kEnabledEvents: {
      AXO_Tuple_CheckArgs(args, "", "enabledevents");
      std::lock_guard<std::mutex> guard(m_lock);
      AXO_Object_Strip(m_enabled.getObject(), result);  // a copy: the event thread reads the table
      return;
    }
    case kSubscribe: {
      AXO_Tuple_CheckArgs(args, "s", "subscribe");
      int code = m_client->subscribeTo(args.get(0).cString());
      // A failure raises here, whereas connect returns its code for the script to test.
      if (code != 0)
        AXO_Raise(kIpwXmppSource, __LINE__, "RuntimeError", "jabberid,errorno",
                  "Failed to subscribe to presence (jabberid=$jabberid, Error=$errorno)",
                  "Failed to subscribe to presence (jabberid=%(jabberid)s, Error=%(errorno)s)",
                  {AXO_ErrorValue::ofText("jabberid", args.get(0).cString()), AXO_ErrorValue::ofNumber("errorno", code)});
      return;
    }
    case kChangePresence: {
      AXO_Tuple_CheckArgs(args, "is", "changepresence");
      m_client->changePresence(args.get(0).toInt32(), args.get(1).cString());
      AXO_Tuple answer;
      // Answers the presence and status read back from the component after the change, not the
      // arguments, so the script sees what is really in force.
      answer.appendInt(m_client->getPresence());
      answer.appendString(m_client->getStatus().c_str());
      result = answer.getObject();
      return;
    }
    case kLastError: {
      AXO_Tuple_CheckArgs(args, "", "lasterror");
      const char* text = m_client->lastError();
      if (text == nullptr) throw XPK_AssertException(kIpwXmppSource, __LINE__);
      AXO_String_Set(result, text);
      return;
    }
    default:
      return;
  }
}

// The keywords matter only when the client is made. A later call with the same name returns the
// existing client with its first settings.
void IPW_XMPP::get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "get");
  AXO_Object clients = g_xmppClients.get();
  // The table exists only between lifecycle start and stop.
  if (clients.isEmpty()) throw XPK_AssertException(kIpwXmppSource, __LINE__);
  AXO_Dictionary table(clients);
  AXO_Object found = table.get(args.get(0));
  if (!found.isEmpty()) {
    result = found;
    return;
  }
  XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
  // Existing clients were returned above, so other threads may fetch one; only making one is kept
  // to the main thread.
  if (record == nullptr || !record->isMainThread())
    AXO_Raise(kIpwXmppSource, __LINE__, "RuntimeError", "", "Attempted to create xmpp client on thread other than the main thread", nullptr);
  AXO_Object copy;
  // The client keeps a copy of the settings, so later changes to the caller's dictionary do not
  // reach it.
  AXO_Object_Strip(keywords.getObject(), copy);
  AXO_Object client(new IPW_XMPP(AXO_Object_AsString(args.get(0)), AXO_Dictionary(copy)));
  client.initialize();
  // Gives scripts an attribute they can read before the first connect, which then fills it in.
  client->__setattr__(S("jabberid"), S(""));
  // Stored last, so a constructor that raises leaves no half-made client in the table, and the
  // next get can try again.
  table.set(args.get(0), client);
  result = client;
}

void IPW_XMPP::shutdownClients(void*) {
  try {
    AXO_Object clients = g_xmppClients.get();
    if (clients.isEmpty()) return;
    AXO_DictType* d = AXO_Dictionary(clients).dict();
    // References are gathered first and the clients disconnected afterwards, so the walk over the
    // table is finished before events or scripts can change it, and each client stays alive
    // meanwhile.
    std::vector<AXO_Object> all;
    // This runs over hash slots and not entries, so unused slots have to be skipped.
    for (int32_t i = 0; i < d->capacity(); ++i)
      if (d->keyAt(i) != nullptr && d->valueAt(i) != nullptr) all.emplace_back(d->valueAt(i));
    for (const AXO_Object& c : all) {
      auto* client = dynamic_cast<IPW_XMPP*>(c.get());
      if (client != nullptr) client->client().disconnect();
    }
  } catch (...) {
  }
}

void IPW_XMPP::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    // The table has to be there before get is offered, since get asserts without it.
    g_xmppClients.set(AXO_Dictionary().getObject());
    AXO_OfferScriptFunction("ipw.xmpp", "get", IPW_XMPP::get);
    // One slot for every client, however many the scripts make.
    XPK_AddShutdownFunction(IPW_XMPP::shutdownClients, nullptr);
    return;
  }
  // Drops the table, so clients held by nothing else are destroyed here, and with them their
  // components.
  g_xmppClients.release();
}

void IPW_XMPP::registerLifecycle() { EPA_LifeCycle_Register(IPW_XMPP::lifecycle, nullptr, nullptr); }
