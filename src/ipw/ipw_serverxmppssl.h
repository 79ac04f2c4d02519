// src/ipw/ipw_serverxmppssl.h — "ipw.serverxmppssl": the XMPP server of ipw_serverxmpp.h over TLS.
//
// The same records, framing, routing, jobs and methods 0 .. 17 (one shared core), on the TLS
// daemon; methods 18 .. 31 read and write its TLS settings. Before each `listening` the script
// global "__xmpp_server_ssl" goes to the component's Config (KeyError when it is missing). It
// writes no "dev" records: only TLS status and component errors reach the logger "ssl", and the
// component's error event posts no job.
#pragma once
#include "src/ipw/ipw_ipdaemons.h"
#include "src/ipw/ipw_serverxmpp.h"

inline constexpr char kIpwServerXMPPSSLType[] = "IPW_ServerXMPPSSL";

class IPW_ServerXMPPSSL final : public AXO_ModuleType, public IPDaemonS {
 public:
  explicit IPW_ServerXMPPSSL(const netkit::Library& library = kIPDaemonSLibrary);
  ~IPW_ServerXMPPSSL() override;

  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getitem__(AXO_Object& result, const AXO_Object& key) override { m_core.getItem(result, key); }
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override { m_core.setItem(key, value); }
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<IPW_ServerXMPPSSL>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  int FireConnected(IPDaemonConnectedEvent& e) override { return m_core.connected(e); }
  int FireConnectionRequest(IPDaemonConnectionRequestEvent& e) override;
  int FireDataIn(IPDaemonDataInEvent& e) override { return m_core.dataIn(e); }
  int FireDisconnected(IPDaemonDisconnectedEvent& e) override { return m_core.disconnected(e); }
  int FireError(IPDaemonErrorEvent& e) override { return m_core.error(e); }
  int FireSSLClientAuthentication(IPDaemonSSSLClientAuthenticationEvent& e) override;
  int FireSSLStatus(IPDaemonSSSLStatusEvent& e) override;

  IPW_XMPPServerCore& core() { return m_core; }

  static void get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
  static void shutdownListener(void* argument);
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();

 private:
  void listening(AXO_Object& result, const AXO_Tuple& args);

  IPW_XMPPServerCore m_core;
};
