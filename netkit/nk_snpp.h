// netkit/nk_snpp.h — SNPPS, the pager client (SNPP, RFC 1861) over implicit TLS or plain TCP.
//
// Send connects when no connection is open (and closes what it opened): PAGE PagerId, then
// MESS Message for one line or DATA with the dot-stuffed lines for several, CALLerid CallerId
// only when it is set, and SEND. Reset sends RESE. SSLStartMode 0 and 1 start TLS when the
// connection opens (SNPP has no STARTTLS); 3 uses none. ServerPort is 444 unless set.
// PagerId, CallerId and Command holding CR, LF or NUL are refused with badCharacter before
// anything is sent; a reply outside 2xx gives serverError with the reply in LastReply.
#pragma once
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mail.h"
#include "netkit/nk_mock.h"

#define NK_SNPPS_METHODS(M)          \
  M(2, Config, "t", true, false)     \
  M(3, Connect, "", false, false)    \
  M(4, Disconnect, "", false, false) \
  M(5, DoEvents, "", false, false)   \
  M(6, Interrupt, "", false, true)   \
  M(7, Reset, "", false, false)      \
  M(8, Send, "", false, false)

#define NK_SNPPS_PROPERTIES(P)                    \
  P(1, CallerId, text, RW, 0)                     \
  P(2, Command, text, W, 0)                       \
  P(3, Connected, integer, RW, 0)                 \
  P(4, FirewallAutoDetect, integer, RW, 0)        \
  P(5, FirewallType, integer, RW, 0)              \
  P(6, FirewallHost, text, RW, 0)                 \
  P(7, FirewallPassword, text, RW, 0)             \
  P(8, FirewallPort, integer, RW, 0)              \
  P(9, FirewallUser, text, RW, 0)                 \
  P(10, Idle, integer, R, 0)                      \
  P(11, LastReply, text, R, 0)                    \
  P(12, LocalHost, text, RW, 0)                   \
  P(13, Message, text, RW, 0)                     \
  P(14, PagerId, text, RW, 0)                     \
  P(15, ServerName, text, RW, 0)                  \
  P(16, ServerPort, integer, RW, 0)               \
  P(17, SSLAcceptServerCertEncoded, bytes, RW, 0) \
  P(18, SSLCertEncoded, bytes, RW, 0)             \
  P(19, SSLCertStore, bytes, RW, 0)               \
  P(20, SSLCertStorePassword, text, RW, 0)        \
  P(21, SSLCertStoreType, integer, RW, 0)         \
  P(22, SSLCertSubject, text, RW, 0)              \
  P(23, SSLServerCertEncoded, bytes, R, 0)        \
  P(24, SSLStartMode, integer, RW, 0)             \
  P(25, Timeout, integer, RW, 0)

#define NK_SNPPS_EVENTS(E)      \
  E(1, ConnectionStatus)        \
  E(2, Error)                   \
  E(3, PITrail)                 \
  E(4, SSLServerAuthentication) \
  E(5, SSLStatus)

NK_DESCRIPTION(SNPPS, NK_SNPPS_METHODS, NK_SNPPS_PROPERTIES, NK_SNPPS_EVENTS)

namespace netkit {

class SNPPSComponent final : public Component {
 public:
  SNPPSComponent(EventSink sink, void* owner) : Component(sink, owner) { m_options.timeoutSec = 60; }
  ~SNPPSComponent() override { m_conn.close(); }
  const char* className() const override { return "SNPPS"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int fail(int code, const std::string& detail);
  int connect();
  int quit();
  int command(const std::string& line, int lowest = 200, int highest = 299);
  int readReply(int* code);
  int send();
  const void* answer(const std::string& text, int* length);

  mail::LineConnection m_conn;
  ConnectOptions m_options;
  TlsOptions m_tlsOptions;
  std::string m_callerId, m_message, m_pagerId, m_server, m_lastReply, m_certClient;
  int m_port = 444, m_startMode = 0;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(SNPPS)
NK_DECLARE_MOCK(SNPPS)
