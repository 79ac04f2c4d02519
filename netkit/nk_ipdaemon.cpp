// netkit/nk_ipdaemon.cpp — the TCP daemon component and its event thread.
#include "netkit/nk_ipdaemon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "netkit/nk_host.h"

namespace netkit {

namespace {
using D = IPDaemon_Ids;
// Event keys share one 64-bit space with connection ids. These two sit at the very top (2^64-1 and
// 2^64-2), where no positive int id can reach, so run() can tell listener and wake-up events from
// connection events by the key alone.
constexpr uint64_t kListenKey = ~uint64_t{0};
constexpr uint64_t kWakeKey = ~uint64_t{0} - 1;

int rc(ResultKind kind) { return static_cast<int>(kind); }

// Integers travel to and from events inside the pointer slot itself; nothing is allocated, and the
// pointer must not be dereferenced.
void* asValue(intptr_t v) { return reinterpret_cast<void*>(v); }

// Gives the numeric address, without a name lookup, and stores the port in host byte order. Any
// family other than AF_INET is read as IPv6, so callers pass only addresses of TCP sockets.
std::string addressText(const sockaddr_storage& ss, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    *port = ntohs(a->sin6_port);
  }
  return text;
}
}  // namespace

// A failure to create either descriptor is not reported here; startListening() finds the negative
// value and answers listenFailed.
IPDaemonComponent::IPDaemonComponent(EventSink sink, void* owner) : Component(sink, owner) {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epoll >= 0 && m_wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  }
}

// Sets m_stop before writing to the eventfd, so that the thread, once woken, already sees the
// flag. Without the write it could sit in epoll_wait for up to its 1000 ms timeout. When no thread
// was started, only the flag and the counter change.
void IPDaemonComponent::stopThread() {
  m_stop = true;
  uint64_t one = 1;
  (void)!write(m_wake, &one, sizeof one);
  if (m_thread.joinable()) {
    // Destroyed from one of its own events: the thread ends by itself once it returns.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
  }
}

ssize_t IPDaemonComponent::ioRecv(Connection& c, char* to, size_t n) { return ::recv(c.fd, to, n, 0); }
// MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error; without it SIGPIPE would
// by default end the whole process.
ssize_t IPDaemonComponent::ioSend(Connection& c, const char* from, size_t n) { return ::send(c.fd, from, n, MSG_NOSIGNAL); }

IPDaemonComponent::~IPDaemonComponent() {
  // The thread goes first: once joined, it no longer uses the map and the descriptors released
  // below.
  stopThread();
  if (m_listenFd >= 0) ::close(m_listenFd);
  for (auto& [id, c] : m_connections)
    if (c.fd >= 0) ::close(c.fd);
  if (m_epoll >= 0) ::close(m_epoll);
  if (m_wake >= 0) ::close(m_wake);
}

const PropertyInfo* IPDaemonComponent::properties(int* count) const {
  *count = kIPDaemonDescription.propertyCount;
  return kIPDaemonProperties;
}

const MethodInfo* IPDaemonComponent::methods(int* count) const {
  *count = kIPDaemonDescription.methodCount;
  return kIPDaemonMethods;
}

// Call with m_state held, and use the pointer only while it stays held, since dropConnection()
// erases entries on the event thread. An entry without a descriptor counts as absent.
IPDaemonComponent::Connection* IPDaemonComponent::find(int id) {
  auto it = m_connections.find(id);
  return it == m_connections.end() || it->second.fd < 0 ? nullptr : &it->second;
}

int IPDaemonComponent::fireError(int errorCode, const std::string& description) {
  // Text goes as a pointer with its byte count in lengths, an integer in the slot with length 0.
  // The slot after the last argument stays null and is not in the count given to fire().
  void* values[3] = {asValue(errorCode), const_cast<char*>(description.c_str()), nullptr};
  int lengths[3] = {0, static_cast<int>(description.size()), 0};
  return fire(D::kEventError, 2, values, lengths);
}

// Binds, listens and starts the event thread if none is running yet. Calling it while already
// listening does nothing and answers 0.
int IPDaemonComponent::startListening() {
  if (m_listenFd >= 0) return 0;
  if (m_epoll < 0 || m_wake < 0) return result(ResultKind::listenFailed, "No event queue");
  addrinfo hints{};
  // With no LocalHost the daemon listens on the IPv4 wildcard address only (AI_PASSIVE with a null
  // node); a named host may resolve to either family, and the first address found is the one used.
  hints.ai_family = m_localHost.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string port = std::to_string(m_localPort);
  if (getaddrinfo(m_localHost.empty() ? nullptr : m_localHost.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr)
    return result(ResultKind::listenFailed, ("Cannot resolve " + m_localHost).c_str());
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, m_backlog > 0 ? m_backlog : 5) != 0) {
    // The text is built before close(), which could overwrite errno.
    std::string detail = std::string("Cannot listen on ") + m_localHost + ":" + port + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(list);
    return result(ResultKind::listenFailed, detail.c_str());
  }
  freeaddrinfo(list);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads back the port really bound. With LocalPort 0 the system picks one, say 40123;
  // m_localPort then holds 40123, so the property shows it and a later restart asks for that same
  // port again.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  addressText(ss, &m_localPort);
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_listenFd = fd;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  // The thread outlives stopListening(), so a second start finds it joinable and only has to
  // register the new socket.
  if (!m_thread.joinable()) {
    m_stop = false;
    m_thread = std::thread([this] { run(); });
  }
  return 0;
}

// Ends only the accepting of new clients; existing connections and the event thread go on. With
// m_listenFd back at -1, LocalHost and LocalPort can be set again.
void IPDaemonComponent::stopListening() {
  std::lock_guard<std::mutex> guard(m_state);
  if (m_listenFd < 0) return;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listenFd, nullptr);
  ::close(m_listenFd);
  m_listenFd = -1;
}

// Rebuilds the whole event mask from the connection's state; call it with m_state held after
// changing acceptData or after out becomes empty or non-empty. EPOLLOUT is asked for only while
// output waits: epoll is level-triggered here, and a writable socket with nothing to send would
// wake the thread without pause. EPOLLRDHUP stays on so that the peer's close is noticed even with
// acceptData off.
void IPDaemonComponent::updateInterest(int id, Connection& c) {
  epoll_event ev{};
  ev.events = (c.acceptData ? uint32_t{EPOLLIN} : 0u) | (c.out.empty() ? 0u : uint32_t{EPOLLOUT}) | uint32_t{EPOLLRDHUP};
  ev.data.u64 = static_cast<uint64_t>(id);
  epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// Sends what the socket takes at once and queues the rest for writeTo(), so 0 means accepted, not
// delivered. With 100000 bytes of which the socket takes 60000, bytesSent grows by 60000, 40000 go
// to c->out and EPOLLOUT is turned on. It takes m_state itself, so callers must not hold it.
int IPDaemonComponent::queueSend(int id, const char* data, size_t n) {
  std::lock_guard<std::mutex> guard(m_state);
  Connection* c = find(id);
  if (c == nullptr || c->closing) return result(ResultKind::notConnected, ("No connection " + std::to_string(id)).c_str());
  // Checked before anything is sent, so a block that does not fit is refused whole. The limit
  // counts the bytes already queued plus all of the new ones.
  if (c->out.size() + n > kMaxQueued) return result(ResultKind::sendFailed, "Send queue full");
  size_t sent = 0;
  // Writing directly is allowed only with an empty queue; otherwise the new bytes would overtake
  // the older ones.
  if (c->out.empty() && !c->handshaking) {
    while (sent < n) {
      ssize_t w = ioSend(*c, data + sent, n - sent);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) return result(ResultKind::sendFailed, std::strerror(errno));
      break;
    }
  }
  c->bytesSent += static_cast<int64_t>(sent);
  if (sent < n) {
    c->out.append(data + sent, n - sent);
    if (!c->handshaking) updateInterest(id, *c);  // written once the handshake is done
  }
  return 0;
}

int IPDaemonComponent::callTyped(const MethodInfo& info, int n, void** values, int* lengths) {
  auto idOf = [&](int k) { return static_cast<int>(reinterpret_cast<intptr_t>(values[k])); };
  switch (info.id) {
    case D::kConfig:
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, "The daemon has no configuration settings");
    case D::kDisconnect: {
      std::lock_guard<std::mutex> guard(m_state);
      Connection* c = find(idOf(0));
      if (c == nullptr) return result(ResultKind::notConnected);
      // From here queueSend() refuses new data. Output already queued still goes out: the shutdown
      // then waits for writeTo() to empty the queue. The socket is only shut down here; the event
      // thread sees the hang-up, closes it and fires Disconnected.
      c->closing = true;
      if (c->out.empty()) ::shutdown(c->fd, SHUT_RDWR);
      return 0;
    }
    // Nothing to pump or interrupt: events are fired from the daemon's own thread.
    case D::kDoEvents:
    case D::kInterrupt:
      return 0;
    case D::kSend:
      return queueSend(idOf(0), static_cast<const char*>(values[1]), static_cast<size_t>(lengths[1]));
    case D::kSendLine: {
      std::string line = values[1] != nullptr ? static_cast<const char*>(values[1]) : "";
      {
        // The lock ends with this block because queueSend() locks the same mutex, which is not
        // recursive. For an unknown id the default EOL is added, and queueSend() then answers
        // notConnected.
        std::lock_guard<std::mutex> guard(m_state);
        Connection* c = find(idOf(0));
        line += c != nullptr ? c->eol : m_defaultEol;
      }
      return queueSend(idOf(0), line.data(), line.size());
    }
    case D::kSendFile: {
      const char* name = values[1] != nullptr ? static_cast<const char*>(values[1]) : "";
      FILE* f = std::fopen(name, "rb");
      if (f == nullptr) return result(ResultKind::fileFailed, (std::string("Cannot open ") + name).c_str());
      // The file goes out in pieces of up to 64 KiB. The first refused piece ends the loop and
      // gives the result; pieces before it stay sent or queued.
      char chunk[65536];
      size_t got;
      int code = 0;
      while (code == 0 && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) code = queueSend(idOf(0), chunk, got);
      std::fclose(f);
      return code;
    }
    case D::kShutdown: {
      // Called before the guard below, as it locks m_state itself.
      stopListening();
      std::lock_guard<std::mutex> guard(m_state);
      for (auto& [id, c] : m_connections)
        if (c.fd >= 0) {
          // Unlike Disconnect, this does not wait for queued output: each socket is shut down at
          // once, and the event thread then drops the connections.
          c.closing = true;
          ::shutdown(c.fd, SHUT_RDWR);
        }
      return 0;
    }
    default:
      return rc(ResultKind::unknownMethod);
  }
}

int IPDaemonComponent::callMethod(const MethodInfo&, int, const char* const*) { return rc(ResultKind::unknownMethod); }

// An integer property arrives in length, with value unused; text and bytes use both. For indexed
// properties, index is the connection id.
int IPDaemonComponent::setProperty(const PropertyInfo& info, int index, const void* value, int length) {
  const char* text = static_cast<const char*>(value);
  std::string bytes = value != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string();
  if (info.indexed) {
    // This and Connected are handled before the guard, because queueSend() and callTyped() lock
    // m_state themselves.
    if (info.id == D::kDataToSend) return queueSend(index, text, static_cast<size_t>(length));
    if (info.id == D::kConnected) {
      // Only writing 0 has an effect; a connection cannot be opened by setting this to another
      // value.
      if (length != 0) return 0;
      void* values[2] = {asValue(index), nullptr};
      int lengths[2] = {0, 0};
      return callTyped(kIPDaemonMethods[1], 1, values, lengths);
    }
    std::lock_guard<std::mutex> guard(m_state);
    Connection* c = find(index);
    if (c == nullptr) return rc(ResultKind::notConnected);
    switch (info.id) {
      case D::kAcceptData:
        c->acceptData = length != 0;
        updateInterest(index, *c);
        return 0;
      case D::kEOL:
        if (bytes.size() > 64) return rc(ResultKind::badValue);
        c->eol = bytes;
        return 0;
      case D::kMaxLineLength:
        if (length < 1 || length > (1 << 24)) return rc(ResultKind::badValue);
        c->maxLine = length;
        return 0;
      case D::kSingleLineMode: c->singleLineMode = length != 0; return 0;
      case D::kTimeout: c->timeout = length; return 0;
      default: return rc(ResultKind::unknownProperty);
    }
  }
  switch (info.id) {
    case D::kConnectionBacklog:
      if (length < 1 || length > 4096) return rc(ResultKind::badValue);
      m_backlog = length;
      return 0;
    // The Default* values are copied into a connection by acceptOne(), so a change reaches only
    // connections accepted afterwards.
    case D::kDefaultEOL:
      if (bytes.size() > 64) return rc(ResultKind::badValue);
      m_defaultEol = bytes;
      return 0;
    case D::kDefaultMaxLineLength:
      if (length < 1 || length > (1 << 24)) return rc(ResultKind::badValue);
      m_defaultMaxLine = length;
      return 0;
    case D::kDefaultSingleLineMode: m_defaultSingleLine = length != 0; return 0;
    case D::kDefaultTimeout: m_defaultTimeout = length; return 0;
    case D::kKeepAlive: m_keepAlive = length != 0; return 0;
    case D::kLinger: m_linger = length != 0; return 0;
    case D::kListening:
      if (length != 0) return startListening();
      stopListening();
      return 0;
    case D::kLocalHost:
      // The address and the port are fixed while the listener is open; stop listening first to
      // change them.
      if (m_listenFd >= 0) return rc(ResultKind::badValue);
      m_localHost = bytes;
      return 0;
    case D::kLocalPort:
      if (length < 0 || length > 65535 || m_listenFd >= 0) return rc(ResultKind::badValue);
      m_localPort = length;
      return 0;
    default: return rc(ResultKind::unknownProperty);
  }
}

// Callers pass temporaries such as std::to_string(id), so the text is kept in m_answer. Each call
// replaces the previous answer, so a returned pointer is good only until the next text property is
// read.
const void* IPDaemonComponent::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Text comes back as a pointer with its size in length; an integer comes back in length itself
// with a null pointer, and so does an error code.
const void* IPDaemonComponent::getProperty(const PropertyInfo& info, int index, int* length) {
  std::lock_guard<std::mutex> guard(m_state);
  if (info.id == D::kConnectionId) {
    // Here index is a position among the live connections, not an id: if the map yields ids 3, 7
    // and 9, index 1 gives "7". Positions shift when a connection is dropped, whereas the id stays
    // the same for its lifetime.
    int k = 0;
    for (auto& [id, c] : m_connections)
      if (c.fd >= 0 && k++ == index) return answer(std::to_string(id), length);
    *length = result(ResultKind::badIndex);
    return nullptr;
  }
  if (info.indexed) {
    Connection* c = find(index);
    if (c == nullptr) {
      *length = result(ResultKind::notConnected, ("No connection " + std::to_string(index)).c_str());
      return nullptr;
    }
    switch (info.id) {
      case D::kAcceptData: *length = c->acceptData; return nullptr;
      case D::kBytesSent: *length = static_cast<int>(c->bytesSent); return nullptr;
      // Reads 0 as soon as a disconnect is asked for, even while queued output is still being
      // written.
      case D::kConnected: *length = c->closing ? 0 : 1; return nullptr;
      case D::kEOL: return answer(c->eol, length);
      case D::kLocalAddress: return answer(c->localAddress, length);
      case D::kMaxLineLength: *length = c->maxLine; return nullptr;
      case D::kRemoteHost: return answer(c->remoteHost, length);
      case D::kRemotePort: *length = c->remotePort; return nullptr;
      case D::kSingleLineMode: *length = c->singleLineMode; return nullptr;
      case D::kTimeout: *length = c->timeout; return nullptr;
      default: break;
    }
    *length = result(ResultKind::unknownProperty);
    return nullptr;
  }
  switch (info.id) {
    case D::kConnectionBacklog: *length = m_backlog; return nullptr;
    case D::kConnectionCount: {
      int n = 0;
      for (auto& [id, c] : m_connections) n += c.fd >= 0;
      *length = n;
      return nullptr;
    }
    case D::kDefaultEOL: return answer(m_defaultEol, length);
    case D::kDefaultMaxLineLength: *length = m_defaultMaxLine; return nullptr;
    case D::kDefaultSingleLineMode: *length = m_defaultSingleLine; return nullptr;
    case D::kDefaultTimeout: *length = m_defaultTimeout; return nullptr;
    case D::kKeepAlive: *length = m_keepAlive; return nullptr;
    case D::kLinger: *length = m_linger; return nullptr;
    case D::kListening: *length = m_listenFd >= 0; return nullptr;
    case D::kLocalHost: return answer(m_localHost, length);
    case D::kLocalPort: *length = m_localPort; return nullptr;
    default: *length = result(ResultKind::unknownProperty); return nullptr;
  }
}

// ---- Event thread -----------------------------------------------------------------------------

void IPDaemonComponent::acceptOne() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int listenFd;
  {
    std::lock_guard<std::mutex> guard(m_state);
    listenFd = m_listenFd;
  }
  if (listenFd < 0) return;
  // Takes one client per event; if more are waiting, level-triggered epoll reports the listener
  // again on the next round. The call is made without m_state, and the listener is non-blocking,
  // so a client that has already gone does not stall the thread.
  int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int port = 0;
  std::string host = addressText(ss, &port);
  // The third value starts as 1, meaning accept. A handler that sets it to 0 has the socket closed
  // before an id is given out, and no further event follows.
  void* request[4] = {const_cast<char*>(host.c_str()), asValue(port), asValue(1), nullptr};
  int requestLengths[4] = {static_cast<int>(host.size()), 0, 0, 0};
  fire(D::kEventConnectionRequest, 3, request, requestLengths);
  if (reinterpret_cast<intptr_t>(request[2]) == 0) {
    ::close(fd);
    return;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (m_keepAlive) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  // On with a time of 0 makes close() discard unsent data and reset the connection. When m_linger
  // is set, the system's default closing behaviour stays.
  if (!m_linger) {
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  int id;
  bool ready = true;
  {
    std::lock_guard<std::mutex> guard(m_state);
    id = m_nextId++;
    if (m_nextId <= 0) m_nextId = 1;
    Connection& c = m_connections[id];
    c.fd = fd;
    c.remoteHost = host;
    c.remotePort = port;
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    int lport = 0;
    c.localAddress = addressText(local, &lport);
    c.eol = m_defaultEol;
    c.maxLine = m_defaultMaxLine;
    c.singleLineMode = m_defaultSingleLine;
    c.timeout = m_defaultTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(id);
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    // False means a handshake must finish first. The connection is then marked handshaking, its
    // output is only queued, and readFrom() fires Connected later instead of the line below.
    ready = beginConnection(c);
    c.handshaking = !ready;
  }
  if (ready) fireConnected(id);
}

void IPDaemonComponent::fireConnected(int id) {
  const char* ok = "OK";
  void* values[4] = {asValue(id), asValue(0), const_cast<char*>(ok), nullptr};
  int lengths[4] = {0, 0, 2, 0};
  fire(D::kEventConnected, 3, values, lengths);
}

// Removes the connection first and fires Disconnected afterwards, without the lock, so a handler
// may call back into the component; it will find the id already gone.
void IPDaemonComponent::dropConnection(int id, int status, const char* description) {
  {
    std::lock_guard<std::mutex> guard(m_state);
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    if (it->second.fd >= 0) {
      endConnection(it->second);
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
      ::close(it->second.fd);
    }
    // Read before erase() destroys the entry.
    bool announced = !it->second.handshaking;
    m_connections.erase(it);
    if (!announced) return;  // never reported as connected: nothing to report now
  }
  void* values[4] = {asValue(id), asValue(status), const_cast<char*>(description), nullptr};
  int lengths[4] = {0, 0, static_cast<int>(std::strlen(description)), 0};
  fire(D::kEventDisconnected, 3, values, lengths);
}

// Runs on the event thread. While a handshake is pending it only moves that forward; afterwards it
// reads one chunk and fires DataIn. Events are fired with m_state released, because handlers may
// call methods that lock it.
void IPDaemonComponent::readFrom(int id) {
  char chunk[65536];
  ssize_t got;
  bool line;
  std::string eol;
  size_t maxLine;
  int handshake = 1;
  bool wasHandshaking = false;
  {
    std::lock_guard<std::mutex> guard(m_state);
    Connection* c = find(id);
    if (c == nullptr) return;
    if (c->handshaking) {
      wasHandshaking = true;
      // 1 means done, 0 that more input is needed, and a negative value that it failed.
      handshake = continueHandshake(*c);
      if (handshake == 1) {
        c->handshaking = false;
        // Output queued during the handshake never asked for EPOLLOUT, so it has to be turned on
        // now or it would stay in the queue.
        if (!c->out.empty()) updateInterest(id, *c);
      }
    }
  }
  if (wasHandshaking) {
    if (handshake == 0) return;
    if (handshake < 0 || !acceptConnection(id)) {
      {
        std::lock_guard<std::mutex> guard(m_state);
        Connection* c = find(id);
        // When acceptConnection() refuses, the flag was already cleared above. Setting it again
        // keeps dropConnection() from firing a Disconnected for which there was no Connected.
        if (c != nullptr) c->handshaking = true;  // dropped unannounced
      }
      dropConnection(id, 0, "");
      return;
    }
    fireConnected(id);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_state);
    Connection* c = find(id);
    if (c == nullptr) return;
    got = ioRecv(*c, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The settings are copied so that they can be used after the lock is released.
    line = c->singleLineMode != 0;
    eol = c->eol;
    maxLine = static_cast<size_t>(c->maxLine);
    if (got > 0 && line) c->in.append(chunk, static_cast<size_t>(got));
  }
  if (got <= 0) {
    // A read of 0 is the peer's orderly close and gives status 0; an error gives the
    // connectionClosed code with the system's text.
    dropConnection(id, got == 0 ? 0 : rc(ResultKind::connectionClosed), got == 0 ? "Connection closed" : std::strerror(errno));
    return;
  }
  if (!line) {
    // Tells whether this chunk ends with the EOL. With CR LF set, the 4 bytes "ab" CR LF give 1
    // and "ab" CR gives 0. An empty EOL always gives 0.
    bool endsLine = !eol.empty() && static_cast<size_t>(got) >= eol.size() &&
                    std::memcmp(chunk + got - eol.size(), eol.data(), eol.size()) == 0;
    void* values[5] = {asValue(id), chunk, asValue(endsLine ? 1 : 0), nullptr, nullptr};
    int lengths[5] = {0, static_cast<int>(got), 0, 0, 0};
    fire(D::kEventDataIn, 3, values, lengths);
    return;
  }
  // One read may complete several lines or none; each line gets its own DataIn. The connection is
  // looked up anew each time because the lock was released for the event. eol and maxLine remain
  // the copies taken with the read, so a handler's change to them counts from the next read.
  for (;;) {
    std::string text;
    bool overlong = false;
    {
      std::lock_guard<std::mutex> guard(m_state);
      Connection* c = find(id);
      if (c == nullptr || !c->in.takeLine(eol, maxLine, text, &overlong)) return;
    }
    // The third value is 1 for a line that ended normally and 0 for text handed over because it
    // was too long.
    void* values[5] = {asValue(id), text.data(), asValue(overlong ? 0 : 1), nullptr, nullptr};
    int lengths[5] = {0, static_cast<int>(text.size()), 0, 0, 0};
    fire(D::kEventDataIn, 3, values, lengths);
  }
}

// Writes queued output once the socket has room. ReadyToSend is fired only from here, when the
// queue has become empty, so data that queueSend() could send at once causes no such event.
void IPDaemonComponent::writeTo(int id) {
  bool drained = false;
  {
    std::lock_guard<std::mutex> guard(m_state);
    Connection* c = find(id);
    if (c == nullptr) return;
    if (c->handshaking) return;
    while (!c->out.empty()) {
      ssize_t w = ioSend(*c, c->out.data(), c->out.size());
      if (w > 0) {
        c->bytesSent += w;
        // Only what the socket took is removed: of 100 bytes with 30 taken, 70 stay at the front
        // for the next attempt.
        c->out.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) c->out.clear();
      break;
    }
    if (c->out.empty()) {
      drained = true;
      // Completes a Disconnect that was waiting for the queue to empty.
      if (c->closing) ::shutdown(c->fd, SHUT_RDWR);
      // With the queue empty this takes EPOLLOUT off again.
      updateInterest(id, *c);
    }
  }
  if (drained) {
    void* values[2] = {asValue(id), nullptr};
    int lengths[2] = {0, 0};
    fire(D::kEventReadyToSend, 1, values, lengths);
  }
}

void IPDaemonComponent::run() {
  // When a thread host is set, this thread is announced to it before any event is fired, and the
  // token is handed back on leaving.
  const ThreadHost* host = threadHost();
  void* token = host != nullptr ? host->enter("IPDaemon") : nullptr;
  epoll_event events[64];
  while (!m_stop.load()) {
    // The timeout makes the loop look at m_stop at least once a second when idle. Events beyond 64
    // are picked up in the next round.
    int n = epoll_wait(m_epoll, events, 64, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int k = 0; k < n && !m_stop.load(); ++k) {
      uint64_t key = events[k].data.u64;
      if (key == kWakeKey) {
        // Reading resets the eventfd's counter; otherwise it would stay readable and epoll_wait
        // would return at once every time. An eventfd read needs an 8-byte buffer.
        uint64_t v;
        (void)!read(m_wake, &v, sizeof v);
        continue;
      }
      if (key == kListenKey) {
        acceptOne();
        continue;
      }
      // The key is the connection id rather than the descriptor, which the system may reuse soon
      // after a close. An event left over in this batch for a dropped id finds no entry and is
      // ignored.
      int id = static_cast<int>(key);
      uint32_t what = events[k].events;
      if (what & EPOLLOUT) writeTo(id);
      // Hang-ups and errors also go to readFrom(), since the read itself yields the 0 or the errno
      // that Disconnected reports.
      if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readFrom(id);
      // TLS may hold decrypted bytes that no socket event will announce.
      bool more = true;
      while (more && !m_stop.load()) {
        // Cleared on each pass, so the loop ends once readFrom() has dropped the connection and
        // there is no entry left to ask.
        more = false;
        withConnection(id, [&](Connection& c) { more = !c.handshaking && ioPending(c); });
        if (more) readFrom(id);
      }
    }
  }
  if (host != nullptr) host->leave(token);
}

}  // namespace netkit

NK_DEFINE_FLAT(IPDaemon, netkit::IPDaemonComponent)
