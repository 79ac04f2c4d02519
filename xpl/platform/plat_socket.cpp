// xpl/platform/plat_socket.cpp — TCP sockets over POSIX, errors as Winsock codes.
#include "xpl/platform/plat_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "xpl/platform/plat_error.h"

namespace plat {

namespace {

// MSG_NOSIGNAL covers send; sendfile and writev have no such flag, so SIGPIPE is ignored once.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

int lastError() { return wsaErrorFromErrno(errno); }

// Time-outs show as EAGAIN on a blocking socket; Winsock names them WSAETIMEDOUT.
int ioError() {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return kWsaTimedOut;
  return wsaErrorFromErrno(err);
}

socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.bytes, 16);
    sa->sin6_scope_id = address.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  std::memcpy(&sa->sin_addr, address.bytes, 4);
  return sizeof(sockaddr_in);
}

int setTimeout(int fd, int option, int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : lastError();
}

// Descriptors an accepted connection leaves free.
constexpr int kSpareDescriptors = 2;

// Whether `count` more descriptors (at most 4) can be opened now; probed with duplicates of `fd`.
bool descriptorsSpare(int fd, int count) {
  int probes[4];
  int taken = 0;
  bool spare = true;
  for (; taken < count && taken < 4; ++taken) {
    probes[taken] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (probes[taken] < 0) {
      spare = errno != EMFILE && errno != ENFILE;  // another failure is accept's to report
      break;
    }
  }
  for (int i = 0; i < taken; ++i) ::close(probes[i]);
  return spare;
}

}  // namespace

int wsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // A send to a peer that has gone away: Winsock reports the reset.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return static_cast<int>(winErrorFromErrno(err));
  }
}

bool parseIpv6(const std::string& text, SocketAddress& out) {
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  out.ipv6 = true;
  std::memcpy(out.bytes, &addr, 16);
  return true;
}

int resolveHost(const std::string& host, SocketAddress& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NODATA) return kWsaNoData;
    return kWsaHostNotFound;
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) { pick = ai; break; }
  if (pick == nullptr) pick = list;
  int result = 0;
  if (pick != nullptr && pick->ai_family == AF_INET) {
    out.ipv6 = false;
    std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, 4);
  } else if (pick != nullptr && pick->ai_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    out.ipv6 = true;
    std::memcpy(out.bytes, &sa->sin6_addr, 16);
    out.scopeId = sa->sin6_scope_id;
  } else {
    result = kWsaNoData;
  }
  freeaddrinfo(list);
  return result;
}

std::string addressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  return text;
}

int socketCreate(bool ipv6, int* fd) {
  ignoreSigpipe();
  *fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return *fd < 0 ? lastError() : 0;
}

int socketClose(int fd) { return ::close(fd) == 0 ? 0 : lastError(); }

int socketConnect(int fd, const SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t len = toSockaddr(address, storage);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // A blocking socket answers EINPROGRESS only when its send timeout ran out.
    if (errno == EINPROGRESS) return kWsaTimedOut;
    if (errno != EINTR) return lastError();
  }
  return 0;
}

int socketSetReuseAddress(int fd) {
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : lastError();
}

int socketBind(int fd, const SocketAddress& address) {
  if (address.ipv6) {
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_storage storage;
  const socklen_t len = toSockaddr(address, storage);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0 ? 0 : lastError();
}

int socketListen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : lastError(); }

int socketAccept(int fd, int* accepted) {
  // A connection is taken only while it leaves descriptors spare: a process with none left
  // cannot close down in order, log, or open what the work in hand needs (the sanitizer
  // runtime's own checks open a pipe as well). Short of them the answer is EMFILE, and the
  // connection waits in the backlog.
  if (!descriptorsSpare(fd, kSpareDescriptors + 1)) {
    *accepted = -1;
    return wsaErrorFromErrno(EMFILE);
  }
  for (;;) {
    *accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (*accepted >= 0) return 0;
    // A connection that went away before we took it is not the listener's failure.
    if (errno != EINTR && errno != ECONNABORTED) return lastError();
  }
}

int socketShutdown(int fd, int how) {
  const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, mode) == 0 ? 0 : lastError();
}

int socketSetReceiveTimeout(int fd, int ms) { return setTimeout(fd, SO_RCVTIMEO, ms); }
int socketSetSendTimeout(int fd, int ms) { return setTimeout(fd, SO_SNDTIMEO, ms); }

int socketSetLinger(int fd, bool on, int seconds) {
  linger value{};
  value.l_onoff = on ? 1 : 0;
  value.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : lastError();
}

int socketSetNoDelay(int fd, bool on) {
  const int flag = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0 ? 0 : lastError();
}

int socketReceive(int fd, void* buffer, size_t size, size_t* count) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) {
      *count = 0;
      return ioError();
    }
  }
}

int socketReceiveNow(int fd, void* buffer, size_t size, size_t* count) {
  const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return 0;
  }
  *count = 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return lastError();
}

int socketPeekNow(int fd, void* buffer, size_t size, size_t* count, bool* ended) {
  *count = 0;
  *ended = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      *count = static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) {
      *ended = size > 0;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return lastError();
  }
}

int pollerCreate(int* poller) {
  *poller = ::epoll_create1(EPOLL_CLOEXEC);
  return *poller < 0 ? lastError() : 0;
}

int pollerWatch(int poller, int fd, uint64_t tag, Watch how, bool added) {
  epoll_event event{};
  // Hang-ups and failures are reported whatever is asked.
  event.events = how == Watch::kEndOnly ? 0u : how == Watch::kReadable ? uint32_t{EPOLLIN} : uint32_t{EPOLLIN | EPOLLRDHUP | EPOLLET};
  event.data.u64 = tag;
  return ::epoll_ctl(poller, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : lastError();
}

int pollerRemove(int poller, int fd) {
  return ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : lastError();
}

int pollerWait(int poller, SocketReadiness* out, int capacity, int timeoutMs, int* count) {
  *count = 0;
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(poller, events, std::min(std::max(capacity, 1), kMaxEvents), std::max(timeoutMs, 0));
  if (n < 0) return errno == EINTR ? 0 : lastError();
  for (int i = 0; i < n; ++i) {
    out[i].tag = events[i].data.u64;
    out[i].readable = (events[i].events & EPOLLIN) != 0;
    out[i].ended = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  }
  *count = n;
  return 0;
}

int socketSend(int fd, const void* bytes, size_t size, size_t* count) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) {
      *count = 0;
      return ioError();
    }
  }
}

int socketSendGathered(int fd, const IoSlice* slices, size_t sliceCount, size_t* count) {
  constexpr size_t kMaxSlices = 1024;  // IOV_MAX on Linux
  iovec vec[kMaxSlices];
  const size_t n = std::min(sliceCount, kMaxSlices);
  for (size_t i = 0; i < n; ++i) {
    vec[i].iov_base = const_cast<void*>(slices[i].data);
    vec[i].iov_len = slices[i].size;
  }
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent >= 0) {
      *count = static_cast<size_t>(sent);
      return 0;
    }
    if (errno != EINTR) {
      *count = 0;
      return ioError();
    }
  }
}

int socketSendFile(int fd, int fileFd, int64_t* offset, size_t size, size_t* count) {
  ignoreSigpipe();
  off_t off = static_cast<off_t>(*offset);
  for (;;) {
    const ssize_t n = ::sendfile(fd, fileFd, &off, size);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      *offset = static_cast<int64_t>(off);
      return 0;
    }
    if (errno == EINTR) continue;
    *count = 0;
    if (errno == EINVAL || errno == ENOSYS) return kWsaEinval;
    return ioError();
  }
}

int64_t fileReadAt(int fileFd, void* buffer, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fileFd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int socketLocalPort(int fd, uint16_t* port) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return lastError();
  if (storage.ss_family == AF_INET6) *port = ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  else *port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return 0;
}

int socketPeerAddress(int fd, std::string* text) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return lastError();
  const uint8_t* b = nullptr;
  if (storage.ss_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr);
  } else {
    const auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr) + 12;
    } else {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      *text = buf;
      return 0;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
  *text = buf;
  return 0;
}

int listInterfaceAddresses(std::vector<InterfaceAddress>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return lastError();
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf, sizeof buf);
    entry.address = buf;
    if (ifa->ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
      // Leading one bits, octet by octet, stopping at the first zero bit.
      int bits = 0;
      for (int octet = 0; octet < 4; ++octet) {
        int b = 0x80;
        while (b != 0 && (mask[octet] & b) != 0) { ++bits; b >>= 1; }
        if (b != 0) break;
      }
      entry.prefixLength = bits;
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return 0;
}

}  // namespace plat
