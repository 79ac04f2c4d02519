// xpl/epa/epa_socket.cpp — connections, listening sockets, Winsock errors, the "EPA_Socket" module.
#include "xpl/epa/epa_socket.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Implements TCP connections and listening sockets over the platform layer and turns error codes
// into named exceptions. Copies of a connection share one record holding the descriptor, timeouts
// and deadline, so closing through one closes it for the others. Connecting, receiving, sending
// and accepting run inside a scoped handler registered with the thread's passport, so that a stop
// can shut the socket down and wake the thread. After such a wait most paths test whether the
// process is still running before they trust the result. At module start the local interface
// addresses are collected and handed to a publisher.
constexpr const char* kEpaSocketSource = "epa_socket";
constexpr const char* kServerSource = "epa_serversocket";
constexpr size_t kDrainPieceBytes = 127;
// The graceful drain stops after this much, so a peer that keeps sending cannot hold a closer.
constexpr size_t kMaxDrainBytes = 64 * 1024;
constexpr int kDrainTimeoutMs = 1000;

struct WinsockError {
  int code;
  const char* name;
  const char* message;
};

// ORDER WINSOCK: sorted by code for the binary search below.
constexpr WinsockError kWinsockErrors[] = {
    {10004, "WSAEINTR", "Interrupted system call"},
    {10009, "WSAEBADF", "Bad file number"},
    {10013, "WSAEACCES", "Permission denied"},
    {10014, "WSAEFAULT", "Bad address"},
    {10022, "WSAEINVAL", "Invalid argument"},
    {10024, "WSAEMFILE", "Too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "Operation would block"},
    {10036, "WSAEINPROGRESS", "Operation now in progress"},
    {10037, "WSAEALREADY", "Operation already in progress"},
    {10038, "WSAENOTSOCK", "Socket operation on non-socket"},
    {10039, "WSAEDESTADDRREQ", "Destination address required"},
    {10040, "WSAEMSGSIZE", "Message too long"},
    {10041, "WSAEPROTOTYPE", "Protocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT", "Bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "Protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "Socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "Operation not supported on socket"},
    {10046, "WSAEPFNOSUPPORT", "Protocol family not supported"},
    {10047, "WSAEAFNOSUPPORT", "Address family not supported"},
    {10048, "WSAEADDRINUSE", "Address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "Can't assign requested address"},
    {10050, "WSAENETDOWN", "Network is down"},
    {10051, "WSAENETUNREACH", "Network is unreachable"},
    {10052, "WSAENETRESET", "Net connection reset"},
    {10053, "WSAECONNABORTED", "Software caused connection abort"},
    {10054, "WSAECONNRESET", "Connection reset by peer"},
    {10055, "WSAENOBUFS", "No buffer space available"},
    {10056, "WSAEISCONN", "Socket is already connected"},
    {10057, "WSAENOTCONN", "Socket is not connected"},
    {10058, "WSAESHUTDOWN", "Can't send after socket shutdown"},
    {10059, "WSAETOOMANYREFS", "Too many references, can't splice"},
    {10060, "WSAETIMEDOUT", "Connection timed out"},
    {10061, "WSAECONNREFUSED", "Connection refused"},
    {10062, "WSAELOOP", "Too many levels of symbolic links"},
    {10063, "WSAENAMETOOLONG", "File name too long"},
    {10064, "WSAEHOSTDOWN", "Host is down"},
    {10065, "WSAEHOSTUNREACH", "No route to host"},
    {10066, "WSAENOTEMPTY", "Directory not empty"},
    {10067, "WSAEPROCLIM", "Too many processes"},
    {10068, "WSAEUSERS", "Too many users"},
    {10069, "WSAEDQUOT", "Disc quota exceeded"},
    {10070, "WSAESTALE", "Stale NFS file handle"},
    {10071, "WSAEREMOTE", "Too many levels of remote in path"},
    {10091, "WSASYSNOTREADY", "Network system is unavailable"},
    {10092, "WSAVERNOTSUPPORTED", "Winsock version out of range"},
    {10093, "WSANOTINITIALISED", "WSAStartup not yet called"},
    {10101, "WSAEDISCON", "Graceful shutdown in progress"},
    {11001, "WSAHOST_NOT_FOUND", "Host not found"},
    {11004, "WSANO_DATA", "No host data of that type was found"},
};

const WinsockError* findError(int code) {
  const auto* end = std::end(kWinsockErrors);
  const auto* it = std::lower_bound(std::begin(kWinsockErrors), end, code,
                                    [](const WinsockError& e, int c) { return e.code < c; });
  // The search yields the first entry not below the code: 10005 lands on 10009 and fails the
  // comparison, while a code above 11004 lands on the end, which must not be read.
  return it != end && it->code == code ? it : nullptr;
}

std::atomic<int64_t> g_bytesReceived{0};
std::atomic<int64_t> g_bytesSent{0};

// Guards both the publisher pointer and the last published list.
std::mutex g_publishLock;
void (*g_publisher)(const std::vector<std::string>&) = nullptr;
std::vector<std::string> g_published;

// Takes the caller's line so that the exception points at the operation that found the socket
// closed.
[[noreturn]] void raiseClosed(int line) {
  XPK_Trace trace;
  throw XPK_Exception(kEpaSocketSource, line, "ValueError", "", "I/O operation on closed socket");
}

[[noreturn]] void raiseNoMoreTokens() {
  XPK_Trace trace;
  throw XPK_Exception("epa_stringtokenizer", __LINE__, "RuntimeError", "",
                      "EPA_StringTokenizer::nextToken called with no more tokens");
}

EPA_ThreadPassportImpl* currentPassport() {
  return static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
}

// Strict dotted quad: four parts of 1..3 decimal digits, each at most 255. Fewer parts raise the
// tokenizer's error; anything else malformed is WSAEINVAL (never "any address").
void parseDottedQuad(const std::string& text, const char* function, plat::SocketAddress& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // Empty parts are kept: "1..2.3" yields four parts and passes the count, then is refused
    // because its second part is empty.
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (text.empty() || parts.size() < 4) raiseNoMoreTokens();
  if (parts.size() > 4 || text.size() > EPA_ServerSocket::kMaxAddressChars) EPA_Socket_RaiseError(plat::kWsaEinval, function);
  out = plat::SocketAddress{};
  for (int i = 0; i < 4; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > 3) EPA_Socket_RaiseError(plat::kWsaEinval, function);
    // At most three digits reach this loop, so the value cannot exceed 999 before the range test.
    // Digits are read as decimal even after a leading zero: "010" is 10.
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') EPA_Socket_RaiseError(plat::kWsaEinval, function);
      value = value * 10 + (c - '0');
    }
    if (value > 255) EPA_Socket_RaiseError(plat::kWsaEinval, function);
    out.bytes[i] = static_cast<uint8_t>(value);
  }
}

// True for an empty text as well, so an empty host goes to the dotted-quad parser and raises there
// instead of being looked up as a name.
bool isDigitsAndDots(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

void check(int code, const char* function) {
  if (code != 0) EPA_Socket_RaiseError(code, function);
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

const char* EPA_Socket_ErrorName(int code) {
  const WinsockError* e = findError(code);
  return e != nullptr ? e->name : nullptr;
}

const char* EPA_Socket_ErrorMessage(int code) {
  const WinsockError* e = findError(code);
  return e != nullptr ? e->message : nullptr;
}

void EPA_Socket_RaiseError(int code, const char* function) {
  XPK_Trace trace;
  XPK_Trace::addString("function", function);
  XPK_Trace::addNumber("errno", code);
  // The later revision's "%(errno)s" expands texts only: carry the number as text as well.
  if (!XPK_IsServer()) XPK_Trace::addString("errno", std::to_string(code).c_str());
  // A code in the table raises an exception whose type is the Winsock name itself, so scripts can
  // catch "WSAECONNRESET"; other codes share the type "SocketError".
  if (const WinsockError* e = findError(code)) throw XPK_Exception(kEpaSocketSource, __LINE__, e->name, "", e->message);
  throw XPK_Exception(kEpaSocketSource, __LINE__, "SocketError", "errno,function",
                      XPK_EditionText("[Errno $errno] from function '$function'",
                                      "[Errno %(errno)s] from function '%(function)s'"));
}

void EPA_Socket_CheckResult(int code, int result, const char* function) {
  if (result == -1) EPA_Socket_RaiseError(code, function);
}

// ---- Connection record --------------------------------------------------------------------------

EPA_SocketData::~EPA_SocketData() {
  // The later revision ends a connection gracefully before closing it.
  if (!XPK_IsServer() && m_fd.load() != plat::kNoSocket) {
    // Only the sending direction ends here, since the loop below still reads what the peer has
    // sent.
    plat::socketShutdown(m_fd.load(), 1);
    char scrap[kDrainPieceBytes];
    size_t total = 0, got = 0;
    // Stops at an error, at an empty read or at the limit. The limit is tested before each read,
    // so full pieces can overshoot it: 516 reads give 65532 bytes, and one more gives 65659.
    while (total < kMaxDrainBytes && plat::socketReceiveNow(m_fd.load(), scrap, sizeof scrap, &got) == 0 && got > 0)
      total += got;
  }
  closeDescriptor();
}

void EPA_SocketData::closeDescriptor() {
  // The exchange lets exactly one caller obtain the descriptor. A second close could otherwise hit
  // an unrelated socket that has been given the same number.
  const int fd = m_fd.exchange(plat::kNoSocket);
  if (fd != plat::kNoSocket) plat::socketClose(fd);
}

// Shuts both directions down but keeps the descriptor open, because another thread may still be
// inside a call on it and the number must not be reused meanwhile.
void EPA_SocketData::unblock() {
  const int fd = m_fd.load();
  if (fd != plat::kNoSocket) plat::socketShutdown(fd, 2);
}

void EPA_SocketData::shutdown() {
  const int fd = m_fd.load();
  if (fd == plat::kNoSocket) return;
  // The configured mode counts only in the server edition, where a negative one turns this step
  // off; otherwise the sending side is always ended.
  const int mode = XPK_IsServer() ? shutdownMode : 1;
  if (mode < 0) return;
  plat::socketShutdown(fd, mode);
  // Read the rest away so the peer sees an orderly close, within bounds of size and time.
  plat::socketSetReceiveTimeout(fd, kDrainTimeoutMs);
  // The drain changed the socket's option behind the cached value. Setting the cache to -1 makes
  // the next applyTimeout set the option again.
  appliedReceiveTimeout = -1;
  char scrap[kDrainPieceBytes];
  size_t total = 0;
  // Each read waits at most the drain timeout, and the running test between reads lets a process
  // stop cut the drain short.
  while (total < kMaxDrainBytes && XPK_IsRunning()) {
    size_t got = 0;
    if (plat::socketReceive(fd, scrap, sizeof scrap, &got) != 0 || got == 0) break;
    total += got;
  }
}

// ---- Shutdown handlers --------------------------------------------------------------------------

EPA_SocketUnblock::EPA_SocketUnblock(const std::shared_ptr<EPA_SocketData>& record) : m_record(record) {
  // A thread without a passport gets no handler, so its wait cannot be undone by the thread
  // manager.
  if (EPA_ThreadPassportImpl* passport = currentPassport()) {
    registerWith(passport);
    m_registered = true;
    // Registering first and testing second means that a stop starting between the two is still
    // noticed.
    if (!XPK_IsRunning()) m_record->unblock();
  }
}

EPA_SocketUnblock::~EPA_SocketUnblock() {
  if (m_registered) unregister();
}

void EPA_SocketUnblock::shutdown() { m_record->unblock(); }

void EPA_SocketUnblock::tick() {
  // Fires on the fourth tick only: fetch_add then returns 3. Later ticks no longer match, so the
  // socket is not shut down again and again.
  if (m_ticks.fetch_add(1) + 1 == 4) shutdown();
}

EPA_ShutdownServerSocket::EPA_ShutdownServerSocket(EPA_ServerSocket& server) : m_server(server) {
  if (EPA_ThreadPassportImpl* passport = currentPassport()) {
    registerWith(passport);
    m_registered = true;
    if (!XPK_IsRunning()) m_server.wake();
  }
}

EPA_ShutdownServerSocket::~EPA_ShutdownServerSocket() {
  if (m_registered) unregister();
}

// Wakes the accept without closing the descriptor, which the waiting thread is still using.
void EPA_ShutdownServerSocket::shutdown() { m_server.wake(); }

// ---- Socket -------------------------------------------------------------------------------------

bool EPA_Socket::parseNumericAddress(const std::string& text, plat::SocketAddress& out) {
  // A colon settles the matter: a malformed IPv6 text raises and is never tried as a host name.
  if (text.find(':') != std::string::npos) {
    if (!plat::parseIpv6(text, out)) EPA_Socket_RaiseError(plat::kWsaEinval, "inet_pton");
    return true;
  }
  // False sends the caller to name lookup. Text such as "12345" counts as numeric, so it raises
  // for missing parts rather than being looked up.
  if (!isDigitsAndDots(text)) return false;
  parseDottedQuad(text, "connect", out);
  return true;
}

EPA_Socket::EPA_Socket(const std::string& host, int port, int connectTimeoutMs) {
  XPK_Trace trace;
  XPK_Trace::addString("host", host.c_str());
  XPK_Trace::addNumber("port", port);
  if (port < 0 || port > 65535) EPA_Socket_RaiseError(plat::kWsaEinval, "connect");
  plat::SocketAddress address;
  if (!parseNumericAddress(host, address)) check(plat::resolveHost(host, address), "gethostbyname");
  // The port is set last because parsing a dotted quad resets the whole address.
  address.port = static_cast<uint16_t>(port);
  int fd = plat::kNoSocket;
  check(plat::socketCreate(address.ipv6, &fd), "socket");
  // The record takes the descriptor at once, so if a later step raises, its destructor closes the
  // socket.
  m_record = std::make_shared<EPA_SocketData>(fd);
  EPA_SocketUnblock unblock(m_record);
  // Linux bounds a blocking connect by the send timeout; the record's own is set at the first send.
  if (connectTimeoutMs > 0) check(plat::socketSetSendTimeout(fd, connectTimeoutMs), "setsockopt (SO_SNDTIMEO)");
  check(plat::socketConnect(fd, address), "connect");
}

// Takes over the accepted descriptor; the record closes it when its last owner goes.
EPA_Socket::EPA_Socket(int acceptedFd) : m_record(std::make_shared<EPA_SocketData>(acceptedFd)) {}

// Shares the other's record rather than duplicating the socket. The closed and empty-read flags
// belong to each object and start afresh; the former record is closed if nobody else holds it.
EPA_Socket& EPA_Socket::operator=(const EPA_Socket& other) {
  m_record = other.m_record;
  m_closed = false;
  m_emptyRead = false;
  return *this;
}

EPA_Socket::~EPA_Socket() = default;

void EPA_Socket::close() {
  m_closed = true;
  // The record stays in place with no descriptor, so other objects sharing it find the socket
  // closed even though their own m_closed is still false.
  if (m_record) m_record->closeDescriptor();
}

int EPA_Socket::descriptor() const { return m_record ? m_record->descriptor() : plat::kNoSocket; }

void EPA_Socket::requireRecord(int line) const {
  if (!m_record || m_record->descriptor() == plat::kNoSocket) raiseClosed(line);
}

// Brings the socket option into line with the shorter of the record's timeout and the time left to
// its deadline. With a timeout of 30000 ms and 5000 ms left, 5000 is used; with a timeout of 0 the
// deadline alone decides. A deadline already reached raises a timeout before any socket call.
void EPA_Socket::applyTimeout(bool receiving) {
  EPA_SocketData& r = *m_record;
  int want = r.timeoutMs;
  if (r.deadlineMs != 0) {
    const int64_t left = r.deadlineMs - plat::monotonicMs();
    if (left <= 0) EPA_Socket_RaiseError(plat::kWsaTimedOut, receiving ? "recv" : "send");
    if (want <= 0 || left < want) want = static_cast<int>(left);
  }
  int& applied = receiving ? r.appliedReceiveTimeout : r.appliedSendTimeout;
  if (applied == want) return;  // the option is the record's: set once per change
  const int code = receiving ? plat::socketSetReceiveTimeout(r.descriptor(), want)
                             : plat::socketSetSendTimeout(r.descriptor(), want);
  check(code, receiving ? "setsockopt (SO_RCVTIMEO)" : "setsockopt (SO_SNDTIMEO)");
  // Recorded only after the option was set, so a failed attempt is repeated on the next call.
  applied = want;
}

void EPA_Socket::setDeadline(int64_t ms) {
  requireRecord(__LINE__);
  // The deadline is stored as a point on the monotonic clock, so changes to the wall clock do not
  // move it; zero or less removes it.
  m_record->deadlineMs = ms > 0 ? plat::monotonicMs() + ms : 0;
}

void EPA_Socket::extendDeadline(int64_t ms) {
  requireRecord(__LINE__);
  // Extends an existing deadline only; it never creates one.
  if (m_record->deadlineMs != 0 && ms > 0) m_record->deadlineMs += ms;
}

bool EPA_Socket::deadlinePassed(int64_t withinMs) const {
  // With withinMs the caller can ask ahead: at 9500 with a deadline of 10000, a value of 500
  // already answers true. Without a record or a deadline the answer is false.
  return m_record && m_record->deadlineMs != 0 && plat::monotonicMs() + withinMs >= m_record->deadlineMs;
}

std::string EPA_Socket::getPeerAddress() {
  requireRecord(__LINE__);
  std::string text;
  check(plat::socketPeerAddress(m_record->descriptor(), &text), "getpeername");
  return text;
}

void EPA_Socket::receive(void* buffer, size_t size, size_t* count) {
  requireRecord(__LINE__);
  applyTimeout(true);
  int code;
  {
    // The block ends the registration as soon as the wait returns, before any of the checks below
    // can raise.
    EPA_SocketUnblock unblock(m_record);
    code = plat::socketReceive(m_record->descriptor(), buffer, size, count);
  }
  // Tested before the code, because a stop wakes the receive by shutting the socket down, and that
  // would otherwise look like an error or an ordinary end of data.
  if (!XPK_IsRunning()) {
    XPK_Trace trace;
    throw XPK_Exception(kEpaSocketSource, __LINE__, "SystemExit", "", "");
  }
  check(code, "recv");
  if (*count == 0) {
    // The first empty read is reported as a count of zero, which is the normal end of the stream.
    // Reading on after that raises, so a caller that ignores the end cannot loop forever.
    if (m_emptyRead) {
      XPK_Trace trace;
      throw XPK_Exception(kEpaSocketSource, __LINE__, "RuntimeError", "", "the connection has been closed");
    }
    m_emptyRead = true;
    return;
  }
  g_bytesReceived.fetch_add(static_cast<int64_t>(*count), std::memory_order_relaxed);
}

void EPA_Socket::send(const void* bytes, size_t length) {
  plat::IoSlice slice{bytes, length};
  sendGathered(&slice, 1);
}

void EPA_Socket::sendGathered(const plat::IoSlice* slices, size_t count) {
  requireRecord(__LINE__);
  applyTimeout(false);
  // Copies the slice descriptions, not the bytes, because the loop moves their pointers and sizes
  // forward. The caller's buffers must stay valid until the call returns.
  std::vector<plat::IoSlice> rest(slices, slices + count);
  size_t first = 0;
  int64_t total = 0;
  while (first < rest.size()) {
    // Empty slices are skipped, so the platform call always has at least one byte to send.
    if (rest[first].size == 0) {
      ++first;
      continue;
    }
    // Each call waits at most until the deadline: a reader that takes a few bytes at a time
    // does not stretch it.
    if (first > 0 || total > 0) applyTimeout(false);
    size_t sent = 0;
    int code;
    {
      EPA_SocketUnblock unblock(m_record);
      code = plat::socketSendGathered(m_record->descriptor(), rest.data() + first, rest.size() - first, &sent);
    }
    check(code, "send");
    // The wait may have ended because the socket was closed or the process is stopping; both are
    // reported as a closed socket.
    if (m_closed || m_record->descriptor() == plat::kNoSocket || !XPK_IsRunning()) raiseClosed(__LINE__);
    total += static_cast<int64_t>(sent);
    // Step over what went out, possibly ending inside a slice.
    while (sent > 0 && first < rest.size()) {
      // With slices of 100 and 50 bytes and 120 sent, the first is used up and the second advances
      // by 20, leaving 30 for the next call.
      const size_t take = std::min(sent, rest[first].size);
      rest[first].data = static_cast<const char*>(rest[first].data) + take;
      rest[first].size -= take;
      sent -= take;
      if (rest[first].size == 0) ++first;
    }
  }
  // Added once, after everything has gone out.
  g_bytesSent.fetch_add(total, std::memory_order_relaxed);
}

int64_t EPA_Socket::sendFile(int fileFd, int64_t offset, int64_t size, size_t pieceBytes) {
  requireRecord(__LINE__);
  applyTimeout(false);
  const int64_t end = offset + size;
  int64_t position = offset;
  bool kernel = true;
  std::unique_ptr<char[]> scratch;
  // One sendfile call moves at most this much, so a stop is noticed between pieces.
  constexpr int64_t kKernelPieceBytes = 16 * 1024 * 1024;
  while (position < end) {
    if (kernel) {
      // The deadline has come closer since the last piece, so the timeout is worked out again; the
      // first piece uses the one set above.
      if (position > offset) applyTimeout(false);
      size_t sent = 0;
      int code;
      {
        EPA_SocketUnblock unblock(m_record);
        // The call advances position itself, which is why nothing is added to it on this path.
        code = plat::socketSendFile(m_record->descriptor(), fileFd, &position,
                                    static_cast<size_t>(std::min(end - position, kKernelPieceBytes)), &sent);
      }
      // Falls back to copying only while nothing has been sent; the same code after a first piece
      // is raised as an error.
      if (code == plat::kWsaEinval && position == offset) {
        kernel = false;  // file system or socket without sendfile: copy through memory
        continue;
      }
      check(code, "send");
      if (m_closed || m_record->descriptor() == plat::kNoSocket || !XPK_IsRunning()) raiseClosed(__LINE__);
      if (sent == 0) break;  // the file is shorter than it was: send what there is
      g_bytesSent.fetch_add(static_cast<int64_t>(sent), std::memory_order_relaxed);
      continue;
    }
    // Allocated on the first pass of the copying path and then reused, so the usual path needs no
    // buffer.
    if (!scratch) scratch.reset(new char[pieceBytes]);
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - position, static_cast<int64_t>(pieceBytes)));
    const int64_t got = plat::fileReadAt(fileFd, scratch.get(), want, position);
    // A negative result carries an errno value, which is translated to the Winsock numbering used
    // by the error table.
    if (got < 0) EPA_Socket_RaiseError(plat::wsaErrorFromErrno(static_cast<int>(-got)), "ReadFile");
    if (got == 0) break;
    // send either delivers the whole piece or raises, so the position may advance by the full
    // amount. It also counts the bytes, so they are not added here.
    send(scratch.get(), static_cast<size_t>(got));
    position += got;
  }
  // Can be less than size: from offset 100 with size 1000, a file that ends at 600 gives 500.
  // Callers that announced a length must compare.
  return position - offset;
}

void EPA_Socket::shutdown() {
  if (m_record) m_record->shutdown();
}

void EPA_Socket::setTimeout(int ms) {
  // Negative values become 0. The option itself changes at the next receive or send, through
  // applyTimeout.
  if (m_record) m_record->timeoutMs = std::max(ms, 0);
}

void EPA_Socket::setShutdownMode(int mode) {
  if (m_record) m_record->shutdownMode = mode;
}

void EPA_Socket::setLinger(bool on, int seconds) {
  // Linger is set on the socket immediately and so needs an open descriptor, unlike the timeout
  // and shutdown mode, which are only stored.
  requireRecord(__LINE__);
  check(plat::socketSetLinger(m_record->descriptor(), on, seconds), "setsockopt (SO_LINGER)");
}

int64_t EPA_Socket::getBytesReceived() { return g_bytesReceived.load(); }
int64_t EPA_Socket::getBytesSent() { return g_bytesSent.load(); }

// ---- Module "EPA_Socket" ------------------------------------------------------------------------

std::vector<std::string> EPA_Socket::interfaceAddressList() {
  std::vector<plat::InterfaceAddress> found;
  if (plat::listInterfaceAddresses(found) != 0) {
    XPK_Trace trace;
    throw XPK_Exception(kEpaSocketSource, __LINE__, "RuntimeError", "", "Unable to open a UDP socket");
  }
  std::vector<std::string> list;
  for (const auto& entry : found) {
    // Loopback and unspecified addresses are left out, as they do not identify this machine to
    // others; the rest are listed with their prefix length after a slash.
    if (entry.address == "127.0.0.1" || entry.address == "0.0.0.0") continue;
    list.push_back(entry.address + "/" + std::to_string(entry.prefixLength));
  }
  return list;
}

void EPA_Socket::setAddressPublisher(void (*publish)(const std::vector<std::string>& list)) {
  std::lock_guard<std::mutex> hold(g_publishLock);
  // Only stores the pointer. A list gathered earlier is not passed on; it can be fetched with
  // lastPublishedAddresses.
  g_publisher = publish;
}

std::vector<std::string> EPA_Socket::lastPublishedAddresses() {
  std::lock_guard<std::mutex> hold(g_publishLock);
  return g_published;
}

void EPA_Socket::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  std::vector<std::string> list = interfaceAddressList();
  std::lock_guard<std::mutex> hold(g_publishLock);
  g_published = list;
  // The publisher runs while g_publishLock is held. It must not call setAddressPublisher or
  // lastPublishedAddresses, because this mutex cannot be taken twice by one thread.
  if (g_publisher != nullptr) g_publisher(list);
}

void EPA_Socket::registerLifecycle() {
  // The global store ("AXO_Globals") receives the list through the publisher once it exists.
  EPA_LifeCycle_Register(lifecycle, "EPA_ThreadManager", "EPA_Socket");
}

// ---- Server socket ------------------------------------------------------------------------------

EPA_ServerSocket::~EPA_ServerSocket() {
  const int fd = m_fd.exchange(plat::kNoSocket);
  if (fd != plat::kNoSocket) plat::socketClose(fd);
}

void EPA_ServerSocket::listen(int port, int backlog, const char* address) {
  XPK_Trace trace;
  const std::string text = address != nullptr ? address : "";
  XPK_Trace::addString("address", address != nullptr ? address : "localhost");
  XPK_Trace::addNumber("port", port);
  XPK_Trace::addNumber("backlog", backlog);
  if (port < 0 || port > 65535) EPA_Socket_RaiseError(plat::kWsaEinval, "bind");
  // A null, empty or "*" address leaves this default untouched; "::" only switches it to IPv6.
  // Host names are refused rather than resolved.
  plat::SocketAddress bound;
  if (text == "::") {
    bound.ipv6 = true;
  } else if (!text.empty() && text != "*") {
    if (text.find(':') != std::string::npos) {
      if (!plat::parseIpv6(text, bound)) EPA_Socket_RaiseError(plat::kWsaEinval, "bind");
    } else {
      if (!isDigitsAndDots(text)) EPA_Socket_RaiseError(plat::kWsaEinval, "bind");
      parseDottedQuad(text, "bind", bound);
    }
  }
  bound.port = static_cast<uint16_t>(port);
  // The arguments have been checked by now, so a bad address or port leaves an existing listener
  // running.
  if (m_fd.load() != plat::kNoSocket) close();
  int fd = plat::kNoSocket;
  check(plat::socketCreate(bound.ipv6, &fd), "socket");
  // Stored before the remaining steps, so after a failure the destructor or the next listen still
  // closes the descriptor.
  m_fd.store(fd);
  // Address reuse has to be set before the bind to have an effect on it.
  check(plat::socketSetReuseAddress(fd), "setsocketopt");
  check(plat::socketBind(fd, bound), "bind");
  check(plat::socketListen(fd, backlog), "listen");
  uint16_t actual = 0;
  // With port 0 the system picks a free port, so the real number is read back.
  check(plat::socketLocalPort(fd, &actual), "getsockname");
  m_port = actual;
}

int EPA_ServerSocket::getLocalPort() {
  const int fd = m_fd.load();
  if (fd == plat::kNoSocket) throw XPK_AssertException(kServerSource, __LINE__);
  uint16_t port = 0;
  check(plat::socketLocalPort(fd, &port), "getsockname");
  return port;
}

std::unique_ptr<EPA_Socket> EPA_ServerSocket::accept(const EPA_AcceptOptions& options) {
  const int fd = m_fd.load();
  if (fd == plat::kNoSocket) throw XPK_AssertException(kServerSource, __LINE__);
  int accepted = plat::kNoSocket;
  int code;
  {
    EPA_ShutdownServerSocket handler(*this);
    code = plat::socketAccept(fd, &accepted);
  }
  // A null result tells the caller that the process is stopping. A connection that arrived at that
  // moment has no owner yet and is closed here.
  if (!XPK_IsRunning()) {
    if (code == 0) plat::socketClose(accepted);
    return nullptr;
  }
  check(code, "accept");
  // From here the new object owns the descriptor, so an error while setting the linger option
  // closes it.
  auto socket = std::make_unique<EPA_Socket>(accepted);
  // Options that were not given leave the record's own defaults in place.
  if (options.shutdownMode) socket->setShutdownMode(*options.shutdownMode);
  if (options.timeoutMs) socket->setTimeout(*options.timeoutMs);
  if (options.linger) socket->setLinger(options.linger->first, options.linger->second);
  return socket;
}

void EPA_ServerSocket::wake() {
  const int fd = m_fd.load();
  // Shutting down a listening socket makes a blocked accept return on Linux, while the descriptor
  // stays reserved.
  if (fd != plat::kNoSocket) plat::socketShutdown(fd, 2);
}

void EPA_ServerSocket::close() {
  const int fd = m_fd.exchange(plat::kNoSocket);
  if (fd == plat::kNoSocket) return;
  // The shutdown comes first because on Linux closing a descriptor does not by itself wake a
  // thread blocked in accept on it.
  plat::socketShutdown(fd, 2);
  plat::socketClose(fd);
}
