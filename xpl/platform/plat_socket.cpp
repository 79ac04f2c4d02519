// xpl/platform/plat_socket.cpp — TCP sockets over POSIX, errors as Winsock codes.
#include "xpl/platform/plat_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
  // Signal handling belongs to the whole process, so one call covers all threads and descriptors.
  // socketCreate and socketSendFile both call this, and call_once makes the repeats cheap and lets
  // threads race to be first.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

// Reads errno, so it must run straight after the failed call, before another system call can
// overwrite it.
int lastError() { return wsaErrorFromErrno(errno); }

// Time-outs show as EAGAIN on a blocking socket; Winsock names them WSAETIMEDOUT.
int ioError() {
  // Without this split a time-out would come out as 10035 (would block) from wsaErrorFromErrno.
  // The blocking calls socketReceive, socketSend, socketSendGathered and socketSendFile use it,
  // while the non-blocking ones test EAGAIN themselves before they reach lastError.
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return kWsaTimedOut;
  return wsaErrorFromErrno(err);
}

// Fills `storage` for the address family and returns the length that connect and bind must be
// given with it. The port is swapped to network order, but the address bytes are copied as they
// are because SocketAddress already holds them in that order. Clearing first leaves the fields not
// set here, such as the IPv6 flow label, at zero.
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

// Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 µs. Zero or a
// negative value leaves the timeval at zero, which the kernel takes as no time-out at all.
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
  // Each duplicate takes up one descriptor number, so `count` successes in a row prove that many
  // are free. With two left and `count` 3, the third fcntl fails with EMFILE and the answer is
  // false.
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
  // Only the first `taken` entries hold open descriptors; a failed probe is not counted. They must
  // be released before returning, or the probe itself would use up the numbers the caller is about
  // to need.
  for (int i = 0; i < taken; ++i) ::close(probes[i]);
  return spare;
}

}  // namespace

// Translates by meaning, since the two systems number their errors differently. Cases sharing a
// line lose their distinction: EMFILE and ENFILE both become 10024, for example. EAGAIN stays
// "would block" here, and ioError must catch it first wherever it stands for a time-out.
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
    // An errno without a socket meaning, such as the EIO that listInterfaceAddresses passes, gets
    // its general Windows error code instead of a Winsock one.
    default: return static_cast<int>(winErrorFromErrno(err));
  }
}

// Writes only the family and the bytes, and only after a successful parse. The port and scopeId
// keep what the caller had put there.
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
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only a name that exists without addresses gives kWsaNoData. The other resolver failures,
    // temporary ones included, are all answered as host not found.
    if (rc == EAI_NODATA) return kWsaNoData;
    return kWsaHostNotFound;
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) { pick = ai; break; }
  // With no IPv4 entry the resolver's first answer is used, so its own order of preference decides
  // among IPv6 addresses.
  if (pick == nullptr) pick = list;
  int result = 0;
  if (pick != nullptr && pick->ai_family == AF_INET) {
    // The port is left alone in both branches, so a caller may set it before or after resolving.
    // Only the IPv6 branch writes scopeId, which a link-local address needs to name its interface.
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
  // `pick` points into this list, so it can be freed only after the address has been copied out.
  freeaddrinfo(list);
  return result;
}

std::string addressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  return text;
}

int socketCreate(bool ipv6, int* fd) {
  // Done before the first socket exists, so that no write through a socket made here can meet the
  // default SIGPIPE action, which ends the process.
  ignoreSigpipe();
  *fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return *fd < 0 ? lastError() : 0;
}

int socketClose(int fd) { return ::close(fd) == 0 ? 0 : lastError(); }

// The wait is bounded by the send time-out on Linux, so socketSetSendTimeout has to be called
// before this to limit a connection attempt.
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

// Must come before socketBind to have an effect. It lets a restarted listener take its port while
// old connections on it are still in TIME_WAIT.
int socketSetReuseAddress(int fd) {
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : lastError();
}

int socketBind(int fd, const SocketAddress& address) {
  if (address.ipv6) {
    const int zero = 0;
    // The option can be changed only before bind, hence the order. Its result is not looked at;
    // the bind below decides what the caller gets.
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
    // Built from the constant and not from errno, which the closing of the probes may have
    // changed.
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
  // Any `how` other than 0 or 1 shuts down both directions.
  const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, mode) == 0 ? 0 : lastError();
}

int socketSetReceiveTimeout(int fd, int ms) { return setTimeout(fd, SO_RCVTIMEO, ms); }
int socketSetSendTimeout(int fd, int ms) { return setTimeout(fd, SO_SNDTIMEO, ms); }

// With `on` and 0 seconds, closing a TCP socket drops unsent data and resets the connection
// instead of ending it in order.
int socketSetLinger(int fd, bool on, int seconds) {
  linger value{};
  value.l_onoff = on ? 1 : 0;
  value.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : lastError();
}

// True turns Nagle's algorithm off, so small writes leave at once instead of waiting for earlier
// data to be acknowledged.
int socketSetNoDelay(int fd, bool on) {
  const int flag = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0 ? 0 : lastError();
}

int socketReceive(int fd, void* buffer, size_t size, size_t* count) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      // A result of 0 with *count 0 means the peer has ended its sending, provided `size` was not
      // 0. Callers must check the count as well as the result.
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
  // Nothing waiting looks the same to the caller as the end of the stream: 0 with *count 0.
  // socketPeekNow tells the two apart through `ended`.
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
    // A recv of zero bytes returns 0 whatever the connection's state, so the end is reported only
    // when there was room for at least one byte.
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

// With kEndOnly the peer merely ending its sending is not reported, because EPOLLRDHUP has to be
// asked for. kReadable is level-triggered and repeats while bytes are left. kArrivals is
// edge-triggered, so a reader that stops before the socket is empty gets no reminder until more
// arrives.
int pollerWatch(int poller, int fd, uint64_t tag, Watch how, bool added) {
  epoll_event event{};
  // Hang-ups and failures are reported whatever is asked.
  event.events = how == Watch::kEndOnly ? 0u : how == Watch::kReadable ? uint32_t{EPOLLIN} : uint32_t{EPOLLIN | EPOLLRDHUP | EPOLLET};
  // epoll hands the tag back untouched, and pollerWait passes it on as the only identification of
  // the socket. A change with `added` false replaces the tag along with the mask, so the caller
  // must pass it again.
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
  // One call returns at most 256 events, even for a larger `capacity`; sockets still ready show up
  // in a later call. Negative time-outs become 0, since epoll_wait would take -1 as waiting
  // without limit.
  const int n = ::epoll_wait(poller, events, std::min(std::max(capacity, 1), kMaxEvents), std::max(timeoutMs, 0));
  if (n < 0) return errno == EINTR ? 0 : lastError();
  for (int i = 0; i < n; ++i) {
    out[i].tag = events[i].data.u64;
    out[i].readable = (events[i].events & EPOLLIN) != 0;
    // Both flags can be set at once when the last bytes and the peer's end arrive together, so
    // `ended` does not mean that nothing is left to read.
    out[i].ended = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  }
  *count = n;
  return 0;
}

int wakerCreate(int* fd) {
  *fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return *fd < 0 ? lastError() : 0;
}

int wakerSignal(int fd) {
  // The write adds 1 to the eventfd's counter, which is readable while above zero. Several signals
  // before a clear therefore merge into one wake-up.
  const uint64_t one = 1;
  const ssize_t n = ::write(fd, &one, sizeof one);
  // A counter at its most is readable already.
  return n == static_cast<ssize_t>(sizeof one) || errno == EAGAIN ? 0 : lastError();
}

void wakerClear(int fd) {
  // One read returns the whole counter and sets it back to zero, however many signals were added.
  // On a zero counter the non-blocking read fails at once, which does no harm, so the result is
  // dropped.
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

int socketSend(int fd, const void* bytes, size_t size, size_t* count) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return 0;
    }
    // Only an interruption before any byte was queued arrives here as EINTR, so repeating the send
    // cannot duplicate data.
    if (errno != EINTR) {
      *count = 0;
      return ioError();
    }
  }
}

int socketSendGathered(int fd, const IoSlice* slices, size_t sliceCount, size_t* count) {
  constexpr size_t kMaxSlices = 1024;  // IOV_MAX on Linux
  iovec vec[kMaxSlices];
  // Slices beyond the limit are left for a later call: of 1500, the first 1024 are offered. The
  // caller must go by *count, which may also end in the middle of a slice.
  const size_t n = std::min(sliceCount, kMaxSlices);
  for (size_t i = 0; i < n; ++i) {
    // iovec has no const pointer type, but sending only reads the memory.
    vec[i].iov_base = const_cast<void*>(slices[i].data);
    vec[i].iov_len = slices[i].size;
  }
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = n;
  for (;;) {
    // sendmsg gathers like writev but also takes MSG_NOSIGNAL.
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
  // Works on a copy, so *offset moves only after success and a failed call can be repeated or
  // continued by other means from the same place. At the end of the file the result is 0 with
  // *count 0.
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

// pread leaves the descriptor's own file position alone, so reads at different offsets do not
// disturb one another. Failures here are negated errno values, not Winsock codes.
int64_t fileReadAt(int fileFd, void* buffer, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fileFd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Useful after binding to port 0, where the system picks the port.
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

// One netlink dump of the IPv4 addresses, in the order and with the values getifaddrs gives them
// (the local address where there is one, the prefix length at most 32). getifaddrs dumps every
// link with its statistics first, only to name the interfaces: most of its time.
int listInterfaceAddresses(std::vector<InterfaceAddress>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return lastError();
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  // The header's length covers itself and the message, 16 + 8 = 24 bytes, and is also the number
  // of bytes sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Replies repeat this number, which is how the loop below recognises the ones that belong to
  // this request.
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::vector<InterfaceAddress> found;
  int error = 0;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    error = lastError();
  // A dump comes in parts no larger than the reader's buffer (the first at most a page or 8 KB).
  alignas(nlmsghdr) char buffer[8192];
  // A failed send skips the loop, because waiting for an answer to a request that never left would
  // block.
  for (bool done = error != 0; !done;) {
    sockaddr_nl from{};
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    if (got < 0 && errno == EINTR) continue;
    // A truncated datagram has lost messages, so the listing is given up as an error rather than
    // returned incomplete.
    if (got <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
      error = got < 0 ? lastError() : wsaErrorFromErrno(EIO);
      break;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    // Each message and attribute is checked to lie inside what came before it is read.
    const size_t total = static_cast<size_t>(got);
    size_t step = 0;
    // `step` is set before any `continue`, so skipped messages still move `at` on. Lengths are
    // rounded up to 4 bytes, which may carry `at` past `total`; the loop condition then ends the
    // walk before `total - at` could wrap.
    for (size_t at = 0; at + sizeof(nlmsghdr) <= total; at += step) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - at) break;
      step = NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negated errno. A message too short to hold one, or one without a
        // negative value, becomes EIO so that the result is never mistaken for success.
        error = wsaErrorFromErrno(h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error < 0 ? -e->error : EIO);
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (a->ifa_family != AF_INET) continue;
      const unsigned char* local = nullptr;
      const unsigned char* address = nullptr;
      const char* bytes = reinterpret_cast<const char*>(h);
      size_t attributeStep = 0;
      for (size_t off = NLMSG_SPACE(sizeof(ifaddrmsg)); off + sizeof(rtattr) <= h->nlmsg_len; off += attributeStep) {
        const auto* r = reinterpret_cast<const rtattr*>(bytes + off);
        if (r->rta_len < sizeof(rtattr) || r->rta_len > h->nlmsg_len - off) break;
        attributeStep = RTA_ALIGN(r->rta_len);
        // An IPv4 address needs the 4-byte attribute header and 4 bytes of data, so anything
        // shorter than 8 cannot be read as one.
        if (r->rta_len < RTA_LENGTH(4)) continue;
        if (r->rta_type == IFA_LOCAL) local = static_cast<const unsigned char*>(RTA_DATA(r));
        if (r->rta_type == IFA_ADDRESS) address = static_cast<const unsigned char*>(RTA_DATA(r));
      }
      // On a point-to-point link IFA_ADDRESS is the other end, so IFA_LOCAL has to win whenever
      // both are present.
      const unsigned char* b = local != nullptr ? local : address;
      if (b == nullptr) continue;
      char text[INET_ADDRSTRLEN];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      InterfaceAddress entry;
      entry.address = text;
      entry.prefixLength = a->ifa_prefixlen > 32 ? 32 : a->ifa_prefixlen;
      found.push_back(std::move(entry));
    }
  }
  ::close(fd);
  if (error != 0) return error;
  // `out` is appended to, not cleared, and is touched only once the whole dump has succeeded.
  for (InterfaceAddress& entry : found) out.push_back(std::move(entry));
  return 0;
}

}  // namespace plat
