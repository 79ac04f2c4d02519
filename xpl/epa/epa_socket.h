// xpl/epa/epa_socket.h — TCP connections and listening sockets over the platform socket layer.
//
// EPA_SocketData is the counted connection record that copies of a socket (and its streams)
// share; the descriptor closes with the last reference. Every blocking call registers a shutdown
// handler with the calling thread's passport (when the thread has one), so a stop wakes it: the
// handler shuts the descriptor down (SHUT_RDWR), which returns the blocked call on its own thread;
// the descriptor is never closed from another thread. A call that returns after the process
// stopped running raises "SystemExit" (reads) or answers "no connection" (accept).
//
// Failures raise the exception named after the Winsock error (EPA_Socket_CheckResult).
//
// Addresses are parsed strictly: a dotted quad has exactly four decimal parts of 0..255 (15
// characters at most); other forms with digits and dots are refused with WSAEINVAL rather than
// read loosely. Fewer than four parts raise the tokenizer's "EPA_StringTokenizer::nextToken called
// with no more tokens". An IPv6 literal ("::1") is accepted wherever an address is.
//
// The native classes; the "Socket"/"ServerSocket" script types and the modules "axo.socket" and
// "axo.serversocket" are layered over them with the script module registry.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/platform/plat_socket.h"

//! Raises for a Winsock `code` of `function`: the table's exception (type = the Winsock name, the
//! table's message) or "SocketError" "[Errno $errno] from function '$function'"; both carry the
//! named text "function" and the named number "errno".
[[noreturn]] void EPA_Socket_RaiseError(int code, const char* function);
//! Raises as above when `result` is -1; nothing otherwise.
void EPA_Socket_CheckResult(int code, int result, const char* function);
//! The Winsock name and message of `code`, or null when the table has none.
const char* EPA_Socket_ErrorName(int code);
const char* EPA_Socket_ErrorMessage(int code);

//! The shared connection record.
class EPA_SocketData {
 public:
  explicit EPA_SocketData(int fd) : m_fd(fd) {}
  ~EPA_SocketData();
  EPA_SocketData(const EPA_SocketData&) = delete;
  EPA_SocketData& operator=(const EPA_SocketData&) = delete;

  int descriptor() const { return m_fd.load(); }
  //! Closes the descriptor (once) and stores none.
  void closeDescriptor();
  //! Graceful end: shuts down in the record's direction (send in the later revision), then reads
  //! the rest away — bounded, so a peer that keeps sending cannot hold the caller.
  void shutdown();
  //! Wakes a call blocked on the descriptor (SHUT_RDWR); safe from any thread.
  void unblock();

  int shutdownMode = -1;  //!< -1 none, 0 receive, 1 send, 2 both
  int timeoutMs = 0;      //!< applied before every read and write; 0 none
  //! Monotonic milliseconds after which reads and writes raise "WSAETIMEDOUT"; 0 none. Each call
  //! waits at most until then, however the peer paces its bytes.
  int64_t deadlineMs = 0;

  int appliedReceiveTimeout = -1;  //!< last SO_RCVTIMEO set, -1 unknown
  int appliedSendTimeout = -1;     //!< last SO_SNDTIMEO set, -1 unknown

 private:
  std::atomic<int> m_fd;
};

//! Wakes a thread blocked in a socket call at shutdown.
class EPA_SocketUnblock : public EPA_ShutdownHandler {
 public:
  //! Registers with the calling thread's passport when it has one.
  explicit EPA_SocketUnblock(const std::shared_ptr<EPA_SocketData>& record);
  ~EPA_SocketUnblock() override;
  void shutdown() override;
  //! Counts its calls; the fourth wakes the socket as shutdown does.
  void tick() override;
  int ticks() const { return m_ticks.load(); }

 private:
  std::shared_ptr<EPA_SocketData> m_record;
  bool m_registered = false;
  std::atomic<int> m_ticks{0};
};

class EPA_Socket {
 public:
  //! A socket without a record (reads and writes raise "I/O operation on closed socket").
  EPA_Socket() = default;
  //! Connects to `host` (dotted quad, IPv6 literal or a name) and `port`; a connect timeout above 0
  //! ends a connection that is not made by then with "WSAETIMEDOUT".
  EPA_Socket(const std::string& host, int port, int connectTimeoutMs = 0);
  //! Takes an accepted descriptor into a new record.
  explicit EPA_Socket(int acceptedFd);
  //! Shares the record; the closed and empty-read flags are the new value's own.
  EPA_Socket(const EPA_Socket& other) : m_record(other.m_record) {}
  EPA_Socket& operator=(const EPA_Socket& other);
  ~EPA_Socket();

  void close();
  bool isClosed() const { return m_closed; }
  //! The peer's address ("%i.%i.%i.%i" for IPv4).
  std::string getPeerAddress();
  //! One read of at most `size` bytes; the first read of 0 bytes reports 0, the second raises
  //! "RuntimeError" "the connection has been closed".
  void receive(void* buffer, size_t size, size_t* count);
  //! Sends every byte.
  void send(const void* bytes, size_t length);
  //! Sends every byte of the slices in order (gathered sends, no copy).
  void sendGathered(const plat::IoSlice* slices, size_t count);
  //! Sends `size` bytes of file `fileFd` from `offset` by the kernel's sendfile where it can,
  //! else by reads of `pieceBytes`. Answers the bytes sent.
  int64_t sendFile(int fileFd, int64_t offset, int64_t size, size_t pieceBytes);
  //! Graceful shutdown (EPA_SocketData::shutdown).
  void shutdown();

  void setTimeout(int ms);
  //! Reads and writes end `ms` milliseconds from now ("WSAETIMEDOUT"); 0 or less removes the end.
  void setDeadline(int64_t ms);
  //! Moves a deadline that is set `ms` milliseconds later; nothing without one.
  void extendDeadline(int64_t ms);
  //! True once a deadline was set and is less than `withinMs` away (0: has passed).
  bool deadlinePassed(int64_t withinMs = 0) const;
  void setShutdownMode(int mode);
  void setLinger(bool on, int seconds);
  int descriptor() const;
  bool hasRecord() const { return m_record != nullptr; }
  const std::shared_ptr<EPA_SocketData>& record() const { return m_record; }

  //! Process-wide totals.
  static int64_t getBytesReceived();
  static int64_t getBytesSent();

  //! Interface addresses as "a.b.c.d/prefix", loopback and 0.0.0.0 left out.
  static std::vector<std::string> interfaceAddressList();
  //! Where lifecycle start publishes the list (the script global "ipaddress_list" once the global
  //! store exists); null keeps it only in lastPublishedAddresses.
  static void setAddressPublisher(void (*publish)(const std::vector<std::string>& list));
  static std::vector<std::string> lastPublishedAddresses();
  //! Init function of the lifecycle module "EPA_Socket".
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers "EPA_Socket" (depends on "EPA_ThreadManager").
  static void registerLifecycle();

  //! Parses `text` as the address to connect to (no name resolution); false when it is a name.
  static bool parseNumericAddress(const std::string& text, plat::SocketAddress& out);

 private:
  void requireRecord(int line) const;
  void applyTimeout(bool receiving);

  std::shared_ptr<EPA_SocketData> m_record;
  bool m_closed = false;
  bool m_emptyRead = false;
};

class EPA_ServerSocket;

//! Wakes a thread blocked in accept at shutdown.
class EPA_ShutdownServerSocket : public EPA_ShutdownHandler {
 public:
  explicit EPA_ShutdownServerSocket(EPA_ServerSocket& server);
  ~EPA_ShutdownServerSocket() override;
  void shutdown() override;

 private:
  EPA_ServerSocket& m_server;
  bool m_registered = false;
};

//! Options of one accept.
struct EPA_AcceptOptions {
  std::optional<int> shutdownMode;               //!< the new record's shutdown mode
  std::optional<int> timeoutMs;                  //!< the new record's timeout
  std::optional<std::pair<bool, int>> linger;    //!< (on, seconds) on the new connection
};

class EPA_ServerSocket {
 public:
  static constexpr size_t kMaxAddressChars = 15;  //!< "255.255.255.255"

  EPA_ServerSocket() = default;
  ~EPA_ServerSocket();
  EPA_ServerSocket(const EPA_ServerSocket&) = delete;
  EPA_ServerSocket& operator=(const EPA_ServerSocket&) = delete;

  //! Binds and listens. `address` null, "" or "*": any IPv4 address; "::" any address of both
  //! families; otherwise a dotted quad or an IPv6 literal.
  void listen(int port, int backlog, const char* address);
  //! The bound port.
  int getLocalPort();
  //! Waits for a connection. Null when the process stopped meanwhile (a connection that came in
  //! is closed at once). XPK_AssertException without listen.
  std::unique_ptr<EPA_Socket> accept(const EPA_AcceptOptions& options = {});
  //! Shuts down both directions once and closes.
  void close();
  //! Wakes a blocked accept (shutdown, not close); safe from any thread.
  void wake();
  bool isListening() const { return m_fd.load() != plat::kNoSocket; }
  //! The listening descriptor (kNoSocket before listen and after close), for a poller to watch.
  int descriptor() const { return m_fd.load(); }

 private:
  std::atomic<int> m_fd{plat::kNoSocket};
  int m_port = 0;
};
