// netkit/nk_traceroute.cpp — UDP probes and the error queue.
#include "netkit/nk_traceroute.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace netkit {

namespace {
using TR = TraceRoute_Ids;
int traceCode(ResultKind kind) { return static_cast<int>(kind); }
constexpr int kTraceBasePort = 33434;

// Reads the steady clock, so a change of the system time can't stretch or cut the deadlines and
// hop times computed from it.
long long traceNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

const PropertyInfo* TraceRouteComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kTraceRouteProperties / sizeof kTraceRouteProperties[0]);
  return kTraceRouteProperties;
}

const MethodInfo* TraceRouteComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kTraceRouteMethods / sizeof kTraceRouteMethods[0]);
  return kTraceRouteMethods;
}

// Copies the text into m_answer and hands out a pointer to that copy. Each text property shares
// this one buffer, so a caller must be done with one answer before asking for the next.
const void* TraceRouteComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Sends one probe per ttl and records one Hop for each, answered or silent, until an ICMP error
// other than "time exceeded" arrives, a limit is reached or Interrupt is seen. Once m_idle is
// false, every return has to set it back to true. The lookup failure returns earlier and leaves
// m_idle alone, but the old hops are already gone by then.
int TraceRouteComponent::trace(const std::string& host) {
  m_hops.clear();
  // Drops an Interrupt left over from before this call, which would otherwise end the new trace at
  // its first hop.
  m_interrupt.store(false);
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return result(ResultKind::resolveFailed, ("Cannot resolve " + host).c_str());
  sockaddr_storage target{};
  socklen_t targetLength = list->ai_addrlen;
  // The first address found is the one traced. It is copied because freeaddrinfo releases the list
  // it lives in.
  std::memcpy(&target, list->ai_addr, targetLength);
  freeaddrinfo(list);
  bool v6 = target.ss_family == AF_INET6;
  // Widened before multiplying, since a large Timeout in seconds times 1000 would overflow an int.
  // The clock starts after the name lookup.
  long long traceDeadline = traceNowMs() + static_cast<long long>(m_timeout) * 1000;
  m_idle = false;
  for (int ttl = 1; ttl <= m_hopLimit; ++ttl) {
    if (traceNowMs() >= traceDeadline) {
      m_idle = true;
      return result(ResultKind::timedOut, "Trace exceeded Timeout");
    }
    // Each hop gets its own socket and so its own error queue: a late answer to an earlier probe
    // can't be taken for this hop's.
    int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      m_idle = true;
      return result(ResultKind::connectFailed, std::strerror(errno));
    }
    int on = 1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
      // The destination port rises with the ttl: 33434 for ttl 1, 33463 for ttl 30. The highest
      // HopLimit, 255, gives 33688, which still fits in 16 bits.
      reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(static_cast<uint16_t>(kTraceBasePort + ttl - 1));
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(static_cast<uint16_t>(kTraceBasePort + ttl - 1));
    }
    if (!m_localHost.empty()) {
      addrinfo lh{}, *local = nullptr;
      lh.ai_family = target.ss_family;
      lh.ai_socktype = SOCK_DGRAM;
      // LocalHost must be a numeric address of the target's family; an IPv4 LocalHost with an IPv6
      // target ends in listenFailed. No service is given, so the port is 0 and the system picks
      // one.
      lh.ai_flags = AI_NUMERICHOST;
      bool bound = getaddrinfo(m_localHost.c_str(), nullptr, &lh, &local) == 0 && ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
      if (local != nullptr) freeaddrinfo(local);
      if (!bound) {
        ::close(fd);
        m_idle = true;
        return result(ResultKind::listenFailed, ("Cannot bind " + m_localHost).c_str());
      }
    }
    long long sent = traceNowMs();
    char probe[32] = "qv-traceroute";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0 || ::send(fd, probe, sizeof probe, 0) < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      m_idle = true;
      return result(ResultKind::sendFailed, std::strerror(e));
    }
    Hop hop;
    bool reached = false;
    long long hopDeadline = sent + static_cast<long long>(m_hopTimeout) * 1000;
    while (hop.address.empty()) {
      // The exchange consumes the request, so one Interrupt ends one trace.
      if (m_interrupt.exchange(false)) {
        ::close(fd);
        m_idle = true;
        return result(ResultKind::interrupted);
      }
      // The nearer deadline wins. If the trace deadline cuts the wait short, this hop is still
      // recorded as silent, and the check at the top of the next round returns timedOut.
      long long left = (hopDeadline < traceDeadline ? hopDeadline : traceDeadline) - traceNowMs();
      if (left <= 0) break;
      pollfd pfd{fd, 0, 0};
      // No events are requested because poll reports POLLERR regardless, and that is how a filled
      // error queue shows. Waits are cut into slices of at most 100 ms so that Interrupt is
      // noticed soon: with 250 ms left it waits 100, 100, then about 50.
      if (::poll(&pfd, 1, static_cast<int>(left < 100 ? left : 100)) <= 0 || !(pfd.revents & POLLERR)) continue;
      char data[64];
      char control[512];
      sockaddr_storage from{};
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        bool isErr = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                     (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!isErr) continue;
        const auto* err = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        // Errors raised by the local system share this queue; only those that came in as ICMP
        // messages tell of a hop.
        if (err->ee_origin != SO_EE_ORIGIN_ICMP && err->ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        // The offender is the node that sent the ICMP message, whereas msg_name receives the
        // address the probe was sent to.
        const sockaddr* offender = SO_EE_OFFENDER(err);
        char text[INET6_ADDRSTRLEN] = "";
        if (offender->sa_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(offender)->sin_addr, text, sizeof text);
        else if (offender->sa_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(offender)->sin6_addr, text, sizeof text);
        hop.address = text;
        hop.timeMs = static_cast<int>(traceNowMs() - sent);
        // The type numbers differ by protocol: "time exceeded" is 11 in ICMP but 3 in ICMPv6,
        // while 3 in ICMP means "destination unreachable". The origin must therefore be tested
        // first.
        bool timeExceeded = err->ee_origin == SO_EE_ORIGIN_ICMP ? err->ee_type == 11 : err->ee_type == 3;
        reached = !timeExceeded;
        if (m_resolve != 0 && offender->sa_family != AF_UNSPEC) {
          char name[NI_MAXHOST];
          socklen_t olen = offender->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
          // This lookup can block, but timeMs is already taken, so it doesn't inflate the hop's
          // time.
          hop.name = getnameinfo(offender, olen, name, sizeof name, nullptr, 0, 0) == 0 ? name : hop.address;
        }
      }
    }
    ::close(fd);
    // Silent hops are stored too, which keeps the hop for a given ttl at m_hops[ttl - 1].
    m_hops.push_back(hop);
    std::string address = hop.address;
    // Integers travel inside the pointer value itself with length 0; the text passes a real
    // pointer and its byte count.
    void* values[4] = {reinterpret_cast<void*>(static_cast<intptr_t>(ttl)), address.data(),
                       reinterpret_cast<void*>(static_cast<intptr_t>(hop.timeMs)), nullptr};
    int lengths[4] = {0, static_cast<int>(address.size()), 0, 0};
    fire(TR::kEventHop, 3, values, lengths);
    if (reached) {
      m_idle = true;
      return result(ResultKind::ok);
    }
  }
  m_idle = true;
  return result(ResultKind::timedOut, "Target not reached within HopLimit");
}

// For integer properties the new value arrives in length; only text properties use value. A
// refused number leaves the old setting in place.
int TraceRouteComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case TR::kHopLimit:
      if (length < 1 || length > 255) return traceCode(ResultKind::badValue);
      m_hopLimit = length;
      return 0;
    case TR::kHopTimeout:
      if (length < 1) return traceCode(ResultKind::badValue);
      m_hopTimeout = length;
      return 0;
    case TR::kLocalHost: m_localHost = text; return 0;
    case TR::kRemoteHost: m_remoteHost = text; return 0;
    case TR::kResolveNames: m_resolve = length != 0; return 0;
    case TR::kTimeout:
      if (length < 1) return traceCode(ResultKind::badValue);
      m_timeout = length;
      return 0;
    default: return traceCode(ResultKind::readOnlyProperty);
  }
}

// Text comes back as a pointer with its size in *length. An integer comes back as nullptr with the
// number itself in *length, and error codes take that same route.
const void* TraceRouteComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  if (info.indexed) {
    if (index < 1 || static_cast<size_t>(index) > m_hops.size()) {
      *length = traceCode(ResultKind::badIndex);
      return nullptr;
    }
    // Callers count from 1, so index 1 reads m_hops[0].
    const Hop& h = m_hops[static_cast<size_t>(index - 1)];
    if (info.id == TR::kHopHostAddress) return answer(h.address, length);
    if (info.id == TR::kHopHostName) return answer(h.name, length);
    *length = h.timeMs;
    return nullptr;
  }
  switch (info.id) {
    case TR::kHopLimit: *length = m_hopLimit; return nullptr;
    case TR::kHopCount: *length = static_cast<int>(m_hops.size()); return nullptr;
    case TR::kHopTimeout: *length = m_hopTimeout; return nullptr;
    case TR::kIdle: *length = m_idle ? 1 : 0; return nullptr;
    case TR::kLocalHost: return answer(m_localHost, length);
    case TR::kRemoteHost: return answer(m_remoteHost, length);
    case TR::kResolveNames: *length = m_resolve; return nullptr;
    case TR::kTimeout: *length = m_timeout; return nullptr;
    default: *length = traceCode(ResultKind::unknownProperty); return nullptr;
  }
}

int TraceRouteComponent::callMethod(const MethodInfo&, int, const char* const*) { return traceCode(ResultKind::unknownMethod); }

int TraceRouteComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case TR::kConfig: {
      // No setting is known here, so each call ends in badConfig. The message names only the part
      // before '=': "A=1" reports "A", and a text without '=' is reported whole.
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + setting.substr(0, setting.find('='))).c_str());
    }
    case TR::kDoEvents: return 0;
    // Only raises the flag; the running trace sees it in its wait loop and returns interrupted
    // from there.
    case TR::kInterrupt: m_interrupt.store(true); return 0;
    case TR::kTraceTo: {
      std::string host = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      // Stored before the trace runs, so RemoteHost names the last target even when the trace
      // fails.
      m_remoteHost = host;
      return trace(host);
    }
    default: return traceCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(TraceRoute, netkit::TraceRouteComponent)
NK_DEFINE_MOCK(TraceRoute)
