// netkit/nk_ping.h — Ping, the ICMP echo client, and the wake-on-LAN magic packet.
//
// PingHost(host) sends one echo request (IPv4 or IPv6) of PacketSize data bytes with
// TimeToLive and TypeOfService, from LocalHost when set, and waits up to Timeout seconds for
// the reply: ResponseSource and ResponseTime (ms) then describe it, and Response (2) is raised.
// The socket is the unprivileged ICMP datagram socket where net.ipv4.ping_group_range admits
// the caller, else a raw socket (CAP_NET_RAW); neither: connectFailed. No reply: timedOut.
// WakeOnLAN(host, mac) sends 6 x 0xFF and 16 x the MAC ("aa:bb:cc:dd:ee:ff" or with '-') over
// UDP to host, port 9 unless Config("WakeOnLANPort=<n>") says otherwise.
#pragma once
#include <atomic>
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_PING_METHODS(M)           \
  M(1, Config, "t", true, false)     \
  M(2, DoEvents, "", false, false)   \
  M(3, Interrupt, "", false, true)   \
  M(4, PingHost, "t", false, false)  \
  M(5, WakeOnLAN, "tt", false, false)

#define NK_PING_PROPERTIES(P)          \
  P(1, Active, integer, RW, 0)         \
  P(2, Idle, integer, R, 0)            \
  P(3, LocalHost, text, RW, 0)         \
  P(4, PacketSize, integer, RW, 0)     \
  P(5, RemoteHost, text, RW, 0)        \
  P(6, RequestId, integer, R, 0)       \
  P(7, ResponseSource, text, R, 0)     \
  P(8, ResponseTime, integer, R, 0)    \
  P(9, Timeout, integer, RW, 0)        \
  P(10, TimeToLive, integer, RW, 0)    \
  P(11, TypeOfService, integer, RW, 0)

// Response: RequestId, ResponseSource, ResponseStatus, ResponseTime.
#define NK_PING_EVENTS(E) \
  E(1, Error)             \
  E(2, Response)

NK_DESCRIPTION(Ping, NK_PING_METHODS, NK_PING_PROPERTIES, NK_PING_EVENTS)

namespace netkit {

class PingComponent final : public Component {
 public:
  static constexpr int kMaxPacket = 65000;

  PingComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  const char* className() const override { return "Ping"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int ping(const std::string& host);
  int wakeOnLan(const std::string& host, const std::string& mac);
  const void* answer(const std::string& text, int* length);

  std::string m_localHost;
  std::string m_remoteHost;
  int m_packetSize = 56;
  int m_requestId = 0;
  std::string m_source;
  int m_time = 0;
  int m_timeout = 10;
  int m_ttl = 64;
  int m_tos = 0;
  int m_wolPort = 9;
  bool m_idle = true;
  std::atomic<bool> m_interrupt{false};
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(Ping)
NK_DECLARE_MOCK(Ping)
