// netkit/nk_ping.cpp — ICMP echo over a datagram or raw socket; the magic packet over UDP.
#include "netkit/nk_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace netkit {

namespace {
using PG = Ping_Ids;
int pingCode(ResultKind kind) { return static_cast<int>(kind); }

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the result. The
// checksum bytes must still be zero when this runs. Bytes 08 00 00 00 00 01 00 02 sum to 0x0803
// and give 0xF7FC; a sum of 0x1FFFE folds to 0xFFFF first.
uint16_t pingChecksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00.
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The steady clock keeps timeouts and response times right when the wall clock is changed. Only
// differences between two readings mean anything.
long long pingNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Answers -1 for anything that is not a hex digit, so callers must test the value before combining
// two digits into a byte.
int pingHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

const PropertyInfo* PingComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kPingProperties / sizeof kPingProperties[0]);
  return kPingProperties;
}

const MethodInfo* PingComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kPingMethods / sizeof kPingMethods[0]);
  return kPingMethods;
}

// Copies the text into m_answer so that the returned pointer outlives a temporary argument. The
// next text read through this method overwrites it.
const void* PingComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Runs one blocking echo exchange: resolve, open and set up a socket, send, then poll until a
// matching reply, an interrupt or the deadline. Source and time are cleared first, so a failed
// ping leaves them empty and 0.
int PingComponent::ping(const std::string& host) {
  // Drops an interrupt left over from before this call; otherwise it would end the new ping at
  // once.
  m_interrupt.store(false);
  m_source.clear();
  m_time = 0;
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return result(ResultKind::resolveFailed, ("Cannot resolve " + host).c_str());
  sockaddr_storage to{};
  socklen_t toLength = list->ai_addrlen;
  // Only the first resolved address is used. Copying it lets the list be freed here instead of on
  // every later return.
  std::memcpy(&to, list->ai_addr, toLength);
  freeaddrinfo(list);
  bool v6 = to.ss_family == AF_INET6;
  int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  bool raw = false;
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    // The raw socket is the fallback when the datagram kind is refused. The raw flag matters again
    // on receipt, where IP headers and other programs' replies have to be dealt with.
    fd = ::socket(to.ss_family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) return result(ResultKind::connectFailed, "No ICMP socket: neither ping_group_range nor CAP_NET_RAW allows one");
  // Closes the socket on every return below this point.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &m_ttl, sizeof m_ttl);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &m_tos, sizeof m_tos);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &m_ttl, sizeof m_ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &m_tos, sizeof m_tos);
  }
  if (!m_localHost.empty()) {
    addrinfo lh{}, *local = nullptr;
    // The local address must be of the target's family for bind to work, and AI_NUMERICHOST limits
    // LocalHost to a literal address, with no name lookup.
    lh.ai_family = to.ss_family;
    lh.ai_socktype = SOCK_DGRAM;
    lh.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(m_localHost.c_str(), nullptr, &lh, &local) != 0 || ::bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
      // The list is null when the lookup failed and set when bind failed, hence the test.
      if (local != nullptr) freeaddrinfo(local);
      return result(ResultKind::listenFailed, ("Cannot bind " + m_localHost).c_str());
    }
    freeaddrinfo(local);
  }
  // The number travels in a 16-bit field, so it wraps from 65535 to 0. The reply is matched
  // against the same masked value.
  m_requestId = (m_requestId + 1) & 0xffff;
  // Mixing the object address into the process id helps tell apart several components pinging from
  // one process.
  uint16_t ident = static_cast<uint16_t>((::getpid() ^ reinterpret_cast<uintptr_t>(this)) & 0xffff);
  std::vector<unsigned char> packet(8 + static_cast<size_t>(m_packetSize));
  // Echo request is type 128 in ICMPv6 and 8 in ICMP; the replies tested below are 129 and 0.
  packet[0] = v6 ? 128 : 8;
  packet[4] = static_cast<unsigned char>(ident >> 8);
  packet[5] = static_cast<unsigned char>(ident);
  packet[6] = static_cast<unsigned char>(m_requestId >> 8);
  packet[7] = static_cast<unsigned char>(m_requestId);
  for (size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i);
  // The ICMPv6 checksum also covers the IP addresses and is filled in by the kernel. For IPv4 it
  // is computed here, last, when all other bytes are in place and bytes 2 and 3 are still zero.
  if (!v6) {
    uint16_t sum = pingChecksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);
  }
  m_idle = false;
  long long start = pingNowUs();
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength) < 0) {
    m_idle = true;
    return result(ResultKind::sendFailed, std::strerror(errno));
  }
  // Widening before the multiplication matters: 3000 seconds are 3000000000 microseconds, too many
  // for an int. A Timeout of 0 ends the wait at the first check below.
  long long deadline = start + static_cast<long long>(m_timeout) * 1000000;
  // The spare 128 bytes hold the 8-byte ICMP header and an IPv4 header of up to 60 bytes on top of
  // the largest data.
  std::vector<unsigned char> buffer(static_cast<size_t>(kMaxPacket) + 128);
  for (;;) {
    // Reading and clearing in one step uses the interrupt up, so it ends just this ping.
    if (m_interrupt.exchange(false)) {
      m_idle = true;
      return result(ResultKind::interrupted);
    }
    long long left = deadline - pingNowUs();
    if (left <= 0) {
      m_idle = true;
      return result(ResultKind::timedOut, "No reply within Timeout");
    }
    pollfd pfd{fd, POLLIN, 0};
    // Rounding up keeps the last fraction of a millisecond from turning into a zero wait and a
    // busy loop, and the cap of 100 ms bounds how long an interrupt goes unnoticed. With 250000
    // microseconds left the slice is 251 and poll waits 100; with 400 left it waits 1.
    long long slice = left / 1000 + 1;
    if (::poll(&pfd, 1, static_cast<int>(slice < 100 ? slice : 100)) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    const unsigned char* icmp = buffer.data();
    size_t size = static_cast<size_t>(n);
    // A raw IPv4 socket delivers the IP header too. Its length is the low four bits of the first
    // byte in units of 4 bytes, so 0x45 means 20.
    if (raw && !v6) {
      size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
      if (header < 20 || header + 8 > size) continue;
      icmp += header;
      size -= header;
    }
    // Eight bytes must be present before the id and number are read. The type test also drops echo
    // requests, which a raw socket sees when pinging the own host.
    if (size < 8 || icmp[0] != (v6 ? 129 : 0)) continue;
    // A datagram socket's id is the kernel's; a raw socket sees everyone's replies.
    if (raw && ((icmp[4] << 8) | icmp[5]) != ident) continue;
    // A late reply to an earlier ping carries another number and is passed over.
    if (((icmp[6] << 8) | icmp[7]) != m_requestId) continue;
    // Whole milliseconds, rounded down: 1999 microseconds give 1.
    m_time = static_cast<int>((pingNowUs() - start) / 1000);
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    else
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    m_source = text;
    // Set before the event is raised, so a handler that reads Idle already sees the ping as
    // finished.
    m_idle = true;
    std::string status = "OK";
    // Integers travel in the pointer slot itself with length 0, texts as a pointer with their
    // length.
    void* values[5] = {reinterpret_cast<void*>(static_cast<intptr_t>(m_requestId)), m_source.data(), status.data(),
                       reinterpret_cast<void*>(static_cast<intptr_t>(m_time)), nullptr};
    int lengths[5] = {0, static_cast<int>(m_source.size()), static_cast<int>(status.size()), 0, 0};
    fire(PG::kEventResponse, 4, values, lengths);
    return result(ResultKind::ok);
  }
}

// Reads the MAC as six pairs of hex digits. Separators are skipped between pairs but not inside
// one, so "aabbccddeeff" passes and "a:ab..." fails. Nothing is sent unless the whole address is
// good.
int PingComponent::wakeOnLan(const std::string& host, const std::string& mac) {
  unsigned char address[6];
  size_t k = 0;
  for (size_t i = 0; i < mac.size();) {
    if (mac[i] == ':' || mac[i] == '-') {
      ++i;
      continue;
    }
    // Refuses a seventh pair before it could be written past the array, and a lone last digit
    // before its partner is read.
    if (k == 6 || i + 1 >= mac.size() || pingHexValue(mac[i]) < 0 || pingHexValue(mac[i + 1]) < 0)
      return result(ResultKind::badValue, ("Bad MAC address " + mac).c_str());
    address[k++] = static_cast<unsigned char>(pingHexValue(mac[i]) * 16 + pingHexValue(mac[i + 1]));
    i += 2;
  }
  if (k != 6) return result(ResultKind::badValue, ("Bad MAC address " + mac).c_str());
  unsigned char packet[102];
  // Six bytes of 0xFF and sixteen copies of the address make 6 + 16 * 6 = 102 bytes.
  std::memset(packet, 0xff, 6);
  for (int r = 0; r < 16; ++r) std::memcpy(packet + 6 + 6 * r, address, 6);
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  std::string port = std::to_string(m_wolPort);
  if (getaddrinfo(host.empty() ? "255.255.255.255" : host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr)
    return result(ResultKind::resolveFailed, ("Cannot resolve " + host).c_str());
  int fd = ::socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Without this option the kernel refuses to send to a broadcast address, which is the target
  // when host is empty.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  bool ok = fd >= 0 && ::sendto(fd, packet, sizeof packet, 0, list->ai_addr, list->ai_addrlen) == static_cast<ssize_t>(sizeof packet);
  // Saved at once because freeaddrinfo and close may change errno before the message is built.
  int e = errno;
  freeaddrinfo(list);
  if (fd >= 0) ::close(fd);
  return ok ? result(ResultKind::ok) : result(ResultKind::sendFailed, std::strerror(e));
}

// Integer properties arrive in length, with value unused; texts arrive as value plus length. Range
// errors return a code and leave the old setting in place.
int PingComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    // Writing a nonzero Active runs a whole ping to RemoteHost and returns when it has ended;
    // writing 0 does nothing.
    case PG::kActive: return length != 0 ? ping(m_remoteHost) : 0;
    case PG::kLocalHost: m_localHost = text; return 0;
    case PG::kPacketSize:
      if (length < 0 || length > kMaxPacket) return pingCode(ResultKind::badValue);
      m_packetSize = length;
      return 0;
    case PG::kRemoteHost: m_remoteHost = text; return 0;
    case PG::kTimeout:
      if (length < 0) return pingCode(ResultKind::badValue);
      m_timeout = length;
      return 0;
    case PG::kTimeToLive:
      if (length < 1 || length > 255) return pingCode(ResultKind::badValue);
      m_ttl = length;
      return 0;
    case PG::kTypeOfService:
      if (length < 0 || length > 255) return pingCode(ResultKind::badValue);
      m_tos = length;
      return 0;
    default: return pingCode(ResultKind::readOnlyProperty);
  }
}

// Integers are answered through length with a null return, texts as a pointer into m_answer.
const void* PingComponent::getProperty(const PropertyInfo& info, int, int* length) {
  switch (info.id) {
    case PG::kActive: *length = m_idle ? 0 : 1; return nullptr;
    case PG::kIdle: *length = m_idle ? 1 : 0; return nullptr;
    case PG::kLocalHost: return answer(m_localHost, length);
    case PG::kPacketSize: *length = m_packetSize; return nullptr;
    case PG::kRemoteHost: return answer(m_remoteHost, length);
    case PG::kRequestId: *length = m_requestId; return nullptr;
    case PG::kResponseSource: return answer(m_source, length);
    case PG::kResponseTime: *length = m_time; return nullptr;
    case PG::kTimeout: *length = m_timeout; return nullptr;
    case PG::kTimeToLive: *length = m_ttl; return nullptr;
    case PG::kTypeOfService: *length = m_tos; return nullptr;
    default: *length = pingCode(ResultKind::unknownProperty); return nullptr;
  }
}

int PingComponent::callMethod(const MethodInfo&, int, const char* const*) { return pingCode(ResultKind::unknownMethod); }

int PingComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  auto textArg = [&](int k) { return std::string(values[k] != nullptr ? static_cast<const char*>(values[k]) : ""); };
  switch (info.id) {
    case PG::kConfig: {
      std::string setting = textArg(0);
      size_t eq = setting.find('=');
      // Without '=' eq is npos and substr takes the whole text, so the bare name only asks for the
      // current port. With '=' the value is set first and then answered.
      if (setting.substr(0, eq) != "WakeOnLANPort") {
        answerText(values, n, "", 0);
        return result(ResultKind::badConfig, ("Unknown setting " + setting.substr(0, eq)).c_str());
      }
      if (eq != std::string::npos) {
        long v = std::strtol(setting.c_str() + eq + 1, nullptr, 10);
        if (v < 1 || v > 65535) {
          answerText(values, n, "", 0);
          return result(ResultKind::badValue);
        }
        m_wolPort = static_cast<int>(v);
      }
      std::string text = std::to_string(m_wolPort);
      answerText(values, n, text.data(), text.size());
      return 0;
    }
    case PG::kDoEvents: return 0;
    // Only raises the flag, which a waiting ping picks up on its next turn. No result is recorded,
    // so the last result stays that of the other calls.
    case PG::kInterrupt: m_interrupt.store(true); return 0;
    case PG::kPingHost: {
      std::string host = textArg(0);
      // PingHost also changes RemoteHost, so a later write to Active pings the same host.
      m_remoteHost = host;
      return ping(host);
    }
    case PG::kWakeOnLAN: return wakeOnLan(textArg(0), textArg(1));
    default: return pingCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(Ping, netkit::PingComponent)
NK_DEFINE_MOCK(Ping)
