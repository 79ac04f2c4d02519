// netkit/nk_traceroute.h — TraceRoute: UDP probes with rising TTL, answers read from the socket's
// error queue (IP_RECVERR), so no raw socket is needed.
//
// TraceTo(host) probes hop 1, 2, ... up to HopLimit (30), each waiting up to HopTimeout seconds
// (3), the whole trace at most Timeout seconds (60); a "time exceeded" names the hop, a "port
// unreachable" (or any other ICMP error from the target) ends the trace. Hops are numbered from
// 1 to HopCount, as traceroute numbers them: HopHostAddress(i) (empty when the hop stayed
// silent), HopTime(i) in ms (-1 when silent) and, with ResolveNames = 1, HopHostName(i) from
// getnameinfo (the address where no name is known).
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_mock.h"

#define NK_TRACEROUTE_METHODS(M)      \
  M(1, Config, "t", true, false)      \
  M(2, DoEvents, "", false, false)    \
  M(3, Interrupt, "", false, true)    \
  M(4, TraceTo, "t", false, false)

#define NK_TRACEROUTE_PROPERTIES(P)      \
  P(1, HopLimit, integer, RW, 0)         \
  P(2, HopCount, integer, R, 0)          \
  P(3, HopHostAddress, text, R, 1)       \
  P(4, HopHostName, text, R, 1)          \
  P(5, HopTime, integer, R, 1)           \
  P(6, HopTimeout, integer, RW, 0)       \
  P(7, Idle, integer, R, 0)              \
  P(8, LocalHost, text, RW, 0)           \
  P(9, RemoteHost, text, RW, 0)          \
  P(10, ResolveNames, integer, RW, 0)    \
  P(11, Timeout, integer, RW, 0)

// Hop: HopNumber, HostAddress, Duration; HopResolved: HopNumber, StatusCode, HostName.
#define NK_TRACEROUTE_EVENTS(E) \
  E(1, Error)                   \
  E(2, Hop)                     \
  E(3, HopResolved)

NK_DESCRIPTION(TraceRoute, NK_TRACEROUTE_METHODS, NK_TRACEROUTE_PROPERTIES, NK_TRACEROUTE_EVENTS)

namespace netkit {

class TraceRouteComponent final : public Component {
 public:
  TraceRouteComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  const char* className() const override { return "TraceRoute"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  struct Hop {
    std::string address;
    std::string name;
    int timeMs = -1;
  };
  int trace(const std::string& host);
  const void* answer(const std::string& text, int* length);

  int m_hopLimit = 30;
  int m_hopTimeout = 3;
  int m_timeout = 60;
  int m_resolve = 1;
  std::string m_localHost;
  std::string m_remoteHost;
  bool m_idle = true;
  std::vector<Hop> m_hops;
  std::atomic<bool> m_interrupt{false};
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(TraceRoute)
NK_DECLARE_MOCK(TraceRoute)
