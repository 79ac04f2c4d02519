// netkit/nk_syslog.cpp — RFC 3164 packets over UDP.
#include "netkit/nk_syslog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace netkit {

namespace {
using SL = SysLog_Ids;
// Sends and receives syslog messages over UDP behind the component interface. An outgoing message
// goes from callTyped() to send(), which builds the packet with formatSysLogPacket(), resolves the
// remote host and tries its addresses in turn. Receiving needs Active set first: activate() binds
// the socket, and a DoEvents call then drains it through receive(), which splits each datagram
// with parseSysLogPacket() and raises PacketIn for it. m_socket is the state they share: -1 means
// inactive, and while it is open LocalHost and LocalPort are refused.
int syslogCode(ResultKind kind) { return static_cast<int>(kind); }

constexpr const char* kSysLogMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A plain range test: unlike std::isdigit it is well defined for bytes above 127, which are
// negative where char is signed.
bool syslogIsDigit(char c) { return c >= '0' && c <= '9'; }

//! "Mmm dd hh:mm:ss" at p (15 bytes); day may be space-padded.
bool syslogIsTimestamp(const char* p, size_t n) {
  // Sixteen bytes, not fifteen: the space after the stamp is required too, and the parser skips it
  // together with the stamp.
  if (n < 16 || p[15] != ' ') return false;
  bool month = false;
  for (const char* m : kSysLogMonths) month = month || std::memcmp(p, m, 3) == 0;
  // Checks the shape only, not the ranges: "Feb  7 08:05:09" passes, and so would a day of 39.
  return month && p[3] == ' ' && (p[4] == ' ' || syslogIsDigit(p[4])) && syslogIsDigit(p[5]) && p[6] == ' ' && syslogIsDigit(p[7]) &&
         syslogIsDigit(p[8]) && p[9] == ':' && syslogIsDigit(p[10]) && syslogIsDigit(p[11]) && p[12] == ':' && syslogIsDigit(p[13]) && syslogIsDigit(p[14]);
}

// Answers a list the caller must release with freeaddrinfo(), or null when resolving fails. An
// empty host is passed as null, which together with AI_PASSIVE yields the wildcard address for
// binding.
addrinfo* syslogResolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* out = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out) != 0) return nullptr;
  return out;
}

// Writes *port only for IPv4 and IPv6; for another family the text is empty and *port keeps the
// caller's value, so callers initialise it.
std::string syslogAddressText(const sockaddr_storage& from, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    *port = ntohs(a->sin6_port);
  }
  return text;
}

// Indexed by facility code 0 to 23. The parser accepts no PRI above 191, and 191 / 8 = 23, so a
// parsed code stays inside the table.
const char* const kSysLogFacilities[] = {"kernel", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                   "uucp", "cron", "authpriv", "ftp", "ntp", "audit", "alert", "clock",
                                   "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
// Indexed by the remainder of PRI / 8, hence 0 to 7.
const char* const kSysLogSeverities[] = {"emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"};
}  // namespace

// Has no failure result: each part that does not fit is left at its default and the remaining
// bytes become the message. Without a valid PRI the whole datagram is the message, with facility 1
// and severity 5.
SysLogPacket parseSysLogPacket(const char* data, size_t length) {
  SysLogPacket out;
  size_t at = 0;
  bool pri = false;
  if (length >= 3 && data[0] == '<') {
    // At most four digits are read, so value cannot overflow. For "<34>" the loop stops at k = 3
    // with value 34, giving facility 4, severity 2 and at = 4.
    size_t k = 1;
    int value = 0;
    while (k < length && k <= 4 && syslogIsDigit(data[k])) value = value * 10 + (data[k++] - '0');
    if (k > 1 && k < length && data[k] == '>' && value <= 191) {
      out.facility = value / 8;
      out.severity = value % 8;
      at = k + 1;
      pri = true;
    }
  }
  // A timestamp counts only behind a valid PRI; otherwise a message that merely starts like a date
  // stays whole.
  bool stamped = pri && syslogIsTimestamp(data + at, length - at);
  if (stamped) {
    out.timestamp.assign(data + at, 15);
    at += 16;
    // The host runs to the next space. With no further space it takes the rest of the datagram and
    // the message is empty.
    size_t space = at;
    while (space < length && data[space] != ' ') ++space;
    out.hostname.assign(data + at, space - at);
    at = space < length ? space + 1 : space;
  }
  out.message.assign(data + at, length - at);
  // Two spaces after the stamp give an empty host, so such a packet is reported as not conforming
  // although its other fields are filled.
  out.conforms = stamped && !out.hostname.empty();
  return out;
}

// Does not check facility or severity; send() does so beforehand. Facility 4 and severity 2 give 4
// * 8 + 2, written as "<34>".
std::string formatSysLogPacket(int facility, int severity, const std::string& host, const std::string& message, long long when) {
  time_t t = static_cast<time_t>(when);
  tm local{};
  localtime_r(&t, &local);
  char head[64];
  // The %2d pads a one-digit day with a space, the form syslogIsTimestamp() accepts, and the
  // modulo keeps the month index inside the table.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", facility * 8 + severity, kSysLogMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string packet = head;
  // The "-" keeps the host field filled; with nothing there, a receiver splitting at spaces would
  // misread the fields that follow.
  packet += host.empty() ? std::string("-") : host;
  packet += ' ';
  packet += message;
  return packet;
}

SysLogComponent::~SysLogComponent() {
  if (m_socket >= 0) ::close(m_socket);
}

const PropertyInfo* SysLogComponent::properties(int* count) const {
  *count = static_cast<int>(sizeof kSysLogProperties / sizeof kSysLogProperties[0]);
  return kSysLogProperties;
}

const MethodInfo* SysLogComponent::methods(int* count) const {
  *count = static_cast<int>(sizeof kSysLogMethods / sizeof kSysLogMethods[0]);
  return kSysLogMethods;
}

// Can be repeated: switching on while bound, or off while closed, changes nothing and answers ok.
int SysLogComponent::activate(bool on) {
  if (!on) {
    if (m_socket >= 0) ::close(m_socket);
    // Resetting to -1 marks the component inactive and keeps the destructor from closing the same
    // descriptor number again.
    m_socket = -1;
    return result(ResultKind::ok);
  }
  if (m_socket >= 0) return result(ResultKind::ok);
  addrinfo* list = syslogResolve(m_localHost, m_localPort, true);
  if (list == nullptr) return result(ResultKind::resolveFailed, ("Cannot resolve " + m_localHost).c_str());
  int fd = -1;
  // Walks the resolved addresses until one can be both created and bound; a socket that fails to
  // bind is closed before the next try.
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd >= 0 && ::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return result(ResultKind::listenFailed, std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With LocalPort 0 the system picks the port, and this stores the real number in m_localPort. A
  // later activation therefore asks for that same port, not for a new free one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) syslogAddressText(bound, &m_localPort);
  m_socket = fd;
  return result(ResultKind::ok);
}

// Works whether or not Active is set, since it opens a temporary socket when the bound one cannot
// be used.
int SysLogComponent::send(int facility, int severity, const char* message) {
  if (facility < 0 || facility > 23 || severity < 0 || severity > 7) return result(ResultKind::badFacility);
  // The array starts zeroed and its last byte is withheld from gethostname(), so even a truncated
  // name is terminated.
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string packet = formatSysLogPacket(facility, severity, host, message != nullptr ? message : "", static_cast<long long>(::time(nullptr)));
  // The limit covers the whole packet, so the header and host name reduce the room left for the
  // message.
  if (packet.size() > kMaxDatagram) return result(ResultKind::tooLarge);
  if (m_remoteHost.empty()) return result(ResultKind::resolveFailed, "No RemoteHost");
  addrinfo* list = syslogResolve(m_remoteHost, m_remotePort, false);
  if (list == nullptr) return result(ResultKind::resolveFailed, ("Cannot resolve " + m_remoteHost).c_str());
  // Starts as a failure so that the loop runs; the first address that takes the whole packet sets
  // it to 0 and ends the loop.
  int rc = syslogCode(ResultKind::sendFailed);
  std::string detail = "Send failed";
  for (addrinfo* a = list; a != nullptr && rc != 0; a = a->ai_next) {
    int fd = m_socket;
    bool own = false;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The bound socket is preferred, so that packets leave from LocalPort. It can only reach
    // addresses of its own family: if it is bound to IPv6 and the target is IPv4, a temporary
    // socket is used and closed after the send.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != a->ai_family) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      own = true;
    }
    if (fd < 0) continue;
    if (::sendto(fd, packet.data(), packet.size(), 0, a->ai_addr, a->ai_addrlen) == static_cast<ssize_t>(packet.size()))
      rc = 0;
    else
      detail = std::strerror(errno);
    if (own) ::close(fd);
  }
  freeaddrinfo(list);
  return rc == 0 ? result(ResultKind::ok) : result(rc, detail.c_str());
}

// Never waits: it handles what is queued and returns at the first failed read, normally the one
// that finds the queue empty. When inactive it does nothing and answers ok.
int SysLogComponent::receive() {
  if (m_socket < 0) return result(ResultKind::ok);
  // From the C heap at the first receive: a 64 KiB thread-local array would be cleared in every
  // thread's static TLS block at every thread start of every program.
  struct Buffer {
    char* bytes = nullptr;
    // Runs when the thread ends, so each thread that received frees its own buffer.
    ~Buffer() { std::free(bytes); }
  };
  static thread_local Buffer held;
  if (held.bytes == nullptr) {
    held.bytes = static_cast<char*>(std::malloc(kMaxDatagram + 1));
    if (held.bytes == nullptr) return result(ResultKind::tooLarge, "Out of memory");
  }
  char* const buffer = held.bytes;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // Reads at most kMaxDatagram bytes into a buffer one byte larger, which leaves room for the
    // zero written at buffer[n] below.
    ssize_t n = ::recvfrom(m_socket, buffer, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    SysLogPacket p = parseSysLogPacket(buffer, static_cast<size_t>(n));
    int port = 0;
    std::string source = syslogAddressText(from, &port);
    std::string facility = kSysLogFacilities[p.facility];
    std::string severity = kSysLogSeverities[p.severity];
    // Entry order is the PacketIn parameter order. Numbers travel inside the pointer itself, while
    // texts are pointers into locals and the shared buffer, so a sink must copy what it wants to
    // keep beyond the call.
    void* values[12] = {reinterpret_cast<void*>(static_cast<intptr_t>(p.facility)), facility.data(),
                        reinterpret_cast<void*>(static_cast<intptr_t>(p.severity)), severity.data(),
                        p.timestamp.data(), p.hostname.data(), p.message.data(),
                        reinterpret_cast<void*>(static_cast<intptr_t>(p.conforms ? 1 : 0)), buffer, source.data(),
                        reinterpret_cast<void*>(static_cast<intptr_t>(port)), nullptr};
    int lengths[12] = {0, static_cast<int>(facility.size()), 0, static_cast<int>(severity.size()),
                       static_cast<int>(p.timestamp.size()), static_cast<int>(p.hostname.size()),
                       static_cast<int>(p.message.size()), 0, static_cast<int>(n), static_cast<int>(source.size()), 0, 0};
    // Parsing is done by now and p holds its own copies; the zero lets the raw packet be read as a
    // C string too.
    buffer[n] = 0;
    fire(SL::kEventPacketIn, 11, values, lengths);
  }
  return result(ResultKind::ok);
}

// Copies into m_answer so that the pointer outlives this call; the next text answer overwrites it.
const void* SysLogComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Integer properties arrive in length, texts in value with length as their size.
int SysLogComponent::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  switch (info.id) {
    case SL::kActive: return activate(length != 0);
    case SL::kLocalHost:
      // The address is only read when binding, so changing it needs Active = 0 first. The remote
      // settings are resolved at each send and may change at any time.
      if (m_socket >= 0) return syslogCode(ResultKind::alreadyConnected);
      m_localHost = text;
      return 0;
    case SL::kLocalPort:
      if (length < 0 || length > 65535) return syslogCode(ResultKind::badValue);
      if (m_socket >= 0) return syslogCode(ResultKind::alreadyConnected);
      m_localPort = length;
      return 0;
    case SL::kRemoteHost: m_remoteHost = text; return 0;
    case SL::kRemotePort:
      // Unlike LocalPort, 0 is refused here: it can ask for a free port when binding but is no
      // destination.
      if (length < 1 || length > 65535) return syslogCode(ResultKind::badValue);
      m_remotePort = length;
      return 0;
    default: return syslogCode(ResultKind::unknownProperty);
  }
}

// Integers are answered in *length with a null pointer; texts come back as a pointer with their
// size in *length.
const void* SysLogComponent::getProperty(const PropertyInfo& info, int, int* length) {
  switch (info.id) {
    case SL::kActive: *length = m_socket >= 0 ? 1 : 0; return nullptr;
    case SL::kLocalHost: return answer(m_localHost, length);
    case SL::kLocalPort: *length = m_localPort; return nullptr;
    case SL::kRemoteHost: return answer(m_remoteHost, length);
    case SL::kRemotePort: *length = m_remotePort; return nullptr;
    default: *length = syslogCode(ResultKind::unknownProperty); return nullptr;
  }
}

int SysLogComponent::callMethod(const MethodInfo&, int, const char* const*) { return syslogCode(ResultKind::unknownMethod); }

int SysLogComponent::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case SL::kConfig: {
      // No setting is known here, so each call ends in badConfig; the name is cut at '=', so
      // "Foo=1" is reported as "Unknown setting Foo".
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + setting.substr(0, setting.find('='))).c_str());
    }
    case SL::kDoEvents: return receive();
    case SL::kSendPacket:
      return send(static_cast<int>(reinterpret_cast<intptr_t>(values[0])), static_cast<int>(reinterpret_cast<intptr_t>(values[1])),
                  static_cast<const char*>(values[2]));
    default: return syslogCode(ResultKind::unknownMethod);
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(SysLog, netkit::SysLogComponent)
NK_DEFINE_MOCK(SysLog)
