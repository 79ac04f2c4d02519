// src/ipw/ipw_serverxmpp.h — "ipw.serverxmpp": the process-wide XMPP server that frames and routes.
//
// The native part keeps one record per connection under a logical id of its own, waits for the
// client's stream header, cuts the stream into stanzas with an XML block and either routes a
// message itself or posts the stanza as a job to the thread queue "xmppserver". The protocol's
// conversation (stream answer, SASL, bind, roster, presence, iq answers) is the scripts' work.
//
// Routing is only done for a sender the scripts have authenticated (its record holds a
// "jabberid") and for a "to" of the server's own domain; everything else becomes a "stanza"
// job. Jobs carry "server" (the module's name) because both servers count ids from 1000.
// connectioninfo and getuserconnections answer copies; records change by item access only.
// A connection's unframed input is bounded (kMaxBuffered): beyond it an "error" job is posted
// and the connection dropped. SASL payloads never reach the traffic log.
//
// IPW_XMPPServerCore holds everything the plain server and the one over TLS share; each server
// object owns one and hands it its component.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "src/ipw/ipw_components.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"

inline constexpr char kIpwServerXMPPType[] = "IPW_ServerXMPP";

class IPW_XMPPServerCore {
 public:
  static constexpr size_t kMaxBuffered = size_t{4} << 20;
  static constexpr int kDefaultChunk = 16384;

  //! `quiet`: the TLS server's form, which writes no "dev" records and posts no job for the
  //! component's error event.
  IPW_XMPPServerCore(IPDaemon& component, const char* moduleName, bool quiet);

  //! Methods 0 .. 17 (index 11 does nothing).
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args);
  void getItem(AXO_Object& result, const AXO_Object& key);
  void setItem(const AXO_Object& key, const AXO_Object& value);

  int connected(IPDaemonConnectedEvent& e);
  int dataIn(IPDaemonDataInEvent& e);
  int disconnected(IPDaemonDisconnectedEvent& e);
  int error(IPDaemonErrorEvent& e);

  //! The steps of `listening` before the component is touched (the domain check).
  void requireDomain();
  void setDomain(const std::string& domain);
  //! `listening` with its arguments, for both servers (the TLS one does its own steps first).
  void setListening(const AXO_Tuple& args);

  //! Where jobs go (default: the thread queue "xmppserver"); null restores it. Test seam.
  using JobPoster = void (*)(const AXO_Object& job);
  static void setJobPoster(JobPoster poster);

  //! The user key: lower case by the runtime's Unicode text.
  static std::string userKey(const std::string& name);
  //! Attribute-value escaping of the four markup characters.
  static std::string escapeAttribute(std::string_view text);
  //! Element-text escaping of "&", "<" and ">".
  static std::string escapeText(std::string_view text);
  //! The traffic log's form of a text: SASL payloads replaced, at most 2044 bytes and "...".
  static std::string logForm(std::string_view text);

  std::recursive_mutex& lock() { return m_lock; }

 private:
  void postEvent(int logical, AXO_Dictionary job);
  void postRaw(AXO_Dictionary job);
  int physicalToLogical(int physical);
  int logicalToPhysical(int logical);
  AXO_Object recordOf(int logical);
  //! The logical id under "logical_id" of the calling thread's "tls", or false.
  static bool currentLogical(int& logical);
  void sendToConnection(int logical, const char* text, size_t n);
  void routeStanza(const AXO_Dictionary& sender, const std::string& stanza);
  //! True when a message from this record to this stanza's "to" may be routed natively.
  bool mayRoute(const AXO_Dictionary& sender, const std::string& stanza);
  void handshake(int logical, int physical, const AXO_Dictionary& record, std::string_view text);
  void frame(int logical, int physical, const AXO_Dictionary& record, std::string_view text);
  void deleteConnection(int logical);
  void addUserConnection(const std::string& user, int logical);
  AXO_Object userConnections(const std::string& user);
  void logDev(int level, const char* format, std::initializer_list<std::string> args);

  IPDaemon& m_component;
  const char* m_moduleName;
  bool m_quiet;
  std::recursive_mutex m_lock;
  std::string m_domain;
  AXO_Dictionary m_connections;
  AXO_Dictionary m_users;
  AXO_Dictionary m_logSet;
  bool m_logJobs = false;
  AXO_Dictionary m_physicalMap;
  int m_chunkSize = kDefaultChunk;
  int m_nextLogicalId = 1000;
  AXO_Object m_dom;  //!< the reader routeStanza parses with
};

class IPW_ServerXMPP final : public AXO_ModuleType, public IPDaemon {
 public:
  explicit IPW_ServerXMPP(const netkit::Library& library = kIPDaemonLibrary);
  ~IPW_ServerXMPP() override;

  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getitem__(AXO_Object& result, const AXO_Object& key) override { m_core.getItem(result, key); }
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override { m_core.setItem(key, value); }
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<IPW_ServerXMPP>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  int FireConnected(IPDaemonConnectedEvent& e) override { return m_core.connected(e); }
  int FireConnectionRequest(IPDaemonConnectionRequestEvent& e) override;
  int FireDataIn(IPDaemonDataInEvent& e) override { return m_core.dataIn(e); }
  int FireDisconnected(IPDaemonDisconnectedEvent& e) override { return m_core.disconnected(e); }
  int FireError(IPDaemonErrorEvent& e) override { return m_core.error(e); }

  IPW_XMPPServerCore& core() { return m_core; }

  static void get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  static void shutdownListener(void* argument);
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();
  //! The server object (empty outside the module's life).
  static AXO_Object instance();

 private:
  IPW_XMPPServerCore m_core;
};

//! Registers the methods 0 .. 17 shared by both servers.
void IPW_XMPPServer_RegisterMethods(AXO_ModuleType& type);

//! JID splitting shared by the servers and the client: user, domain, resource (and any further
//! parts); a component of 128 bytes raises RuntimeError "JID Component exceeds 128 bytes!".
std::vector<std::string> IPW_SplitJid(std::string_view jid);
