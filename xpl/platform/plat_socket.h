// xpl/platform/plat_socket.h — TCP sockets as the Winsock design expects them.
//
// Windows mapping: SOCKET → a descriptor (kNoSocket = INVALID_SOCKET); WSAGetLastError → the errno
// of the failed call mapped by wsaErrorFromErrno (same meaning, Winsock number); WSAStartup has no
// counterpart. Every send uses MSG_NOSIGNAL and the layer ignores SIGPIPE once, so a peer that
// went away gives an error, never a signal. A blocked call is woken by shutdown(SHUT_RDWR) from
// another thread, never by closing the descriptor under it (the number could be reused at once).
// recv/send time-outs (SO_RCVTIMEO/SO_SNDTIMEO) report EAGAIN on Linux; the layer answers them as
// WSAETIMEDOUT, as Winsock does.
//
// Every function answers 0 on success or the Winsock code of the failure (never raises).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr int kNoSocket = -1;

//! Winsock codes the callers name.
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaNoData = 11004;

//! The Winsock code standing for errno `err`.
int wsaErrorFromErrno(int err);

//! An address to connect or bind to: IPv4 or IPv6, port in host order.
struct SocketAddress {
  bool ipv6 = false;
  uint8_t bytes[16] = {};  //!< 4 bytes used for IPv4, network order
  uint16_t port = 0;
  uint32_t scopeId = 0;    //!< IPv6 scope (link-local), 0 otherwise
};

//! Parses a numeric IPv6 text ("::1", "fe80::1%2" not accepted); false when it is none.
bool parseIpv6(const std::string& text, SocketAddress& out);
//! Resolves `host` (first address, IPv4 preferred). 0, kWsaHostNotFound or kWsaNoData.
int resolveHost(const std::string& host, SocketAddress& out);
//! "a.b.c.d" or the IPv6 text of an address.
std::string addressText(const SocketAddress& address);

//! A new TCP socket of the family in *fd. The descriptor is close-on-exec.
int socketCreate(bool ipv6, int* fd);
int socketClose(int fd);
int socketConnect(int fd, const SocketAddress& address);
int socketSetReuseAddress(int fd);
//! Also clears IPV6_V6ONLY for an IPv6 socket bound to any address, so it takes IPv4 as well.
int socketBind(int fd, const SocketAddress& address);
int socketListen(int fd, int backlog);
//! Waits for a connection; the new descriptor in *accepted. EMFILE (10024) without waiting while
//! taking one would leave fewer than two descriptors free.
int socketAccept(int fd, int* accepted);
//! 0 receive, 1 send, 2 both.
int socketShutdown(int fd, int how);
//! Time-outs in milliseconds (0: none).
int socketSetReceiveTimeout(int fd, int ms);
int socketSetSendTimeout(int fd, int ms);
int socketSetLinger(int fd, bool on, int seconds);
int socketSetNoDelay(int fd, bool on);
//! One recv of at most `size` bytes.
int socketReceive(int fd, void* buffer, size_t size, size_t* count);
//! Like socketReceive but never blocks (0 bytes and 0 when nothing is waiting).
int socketReceiveNow(int fd, void* buffer, size_t size, size_t* count);
//! Copies up to `size` waiting bytes into `buffer` without taking them and without waiting:
//! *count 0 when none wait; *ended when none wait and the peer has ended its sending.
int socketPeekNow(int fd, void* buffer, size_t size, size_t* count, bool* ended);
//! One send; *count may be less than size.
int socketSend(int fd, const void* bytes, size_t size, size_t* count);

//! A piece of a gathered send.
struct IoSlice {
  const void* data;
  size_t size;
};
//! One writev of the slices (at most the system's limit of them); *count bytes went out.
int socketSendGathered(int fd, const IoSlice* slices, size_t sliceCount, size_t* count);
//! One kernel sendfile of up to `size` bytes of file `fileFd` from *offset (advanced).
//! EINVAL/ENOSYS come back as kWsaEinval so the caller can fall back to reads.
int socketSendFile(int fd, int fileFd, int64_t* offset, size_t size, size_t* count);

//! pread of up to `size` bytes of file `fileFd` at `offset`: the count, or -errno.
int64_t fileReadAt(int fileFd, void* buffer, size_t size, int64_t offset);

//! The readiness of many sockets at once (epoll), for one thread that waits on all of them.
struct SocketReadiness {
  uint64_t tag = 0;         //!< the caller's tag of the socket
  bool readable = false;    //!< bytes wait (a connection, on a listening socket)
  bool ended = false;       //!< the peer ended its sending, or the connection failed or hung up
};
//! How a socket is watched: only for its end (hang-up, failure), while it is readable, or once
//! per arrival of new bytes (bytes left unread are not reported again).
enum class Watch { kEndOnly, kReadable, kArrivals };
//! A new poller in *poller (close-on-exec); socketClose closes it.
int pollerCreate(int* poller);
//! Watches `fd` under `tag`, or changes how when it is watched already (`added` false).
int pollerWatch(int poller, int fd, uint64_t tag, Watch how, bool added);
//! Stops watching `fd`.
int pollerRemove(int poller, int fd);
//! Waits up to `timeoutMs` (0: not at all) for readiness; *count entries of `out`, at most
//! `capacity`. A signal ends the wait early with *count 0.
int pollerWait(int poller, SocketReadiness* out, int capacity, int timeoutMs, int* count);

//! A descriptor a poller can watch that another thread makes readable (non-blocking,
//! close-on-exec); socketClose closes it.
int wakerCreate(int* fd);
//! Makes the waker readable (again).
int wakerSignal(int fd);
//! Readable no more until the next signal.
void wakerClear(int fd);

//! The bound port (host order).
int socketLocalPort(int fd, uint16_t* port);
//! The peer's address text ("%i.%i.%i.%i" for IPv4; IPv4-mapped IPv6 peers as IPv4).
int socketPeerAddress(int fd, std::string* text);

//! One interface address: text and prefix length of its netmask.
struct InterfaceAddress {
  std::string address;
  int prefixLength = 0;
};
//! The host's IPv4 interface addresses as getifaddrs lists them, loopback and 0.0.0.0 included.
int listInterfaceAddresses(std::vector<InterfaceAddress>& out);

}  // namespace plat
