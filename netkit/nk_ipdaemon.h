// netkit/nk_ipdaemon.h — the TCP daemon component IPDaemon: listens, accepts many connections and
// reports each one's traffic by connection id.
//
// Listening = 1 binds LocalHost:LocalPort (port 0: one the system picks, then read back from
// LocalPort) and starts the component's own event thread, which waits on every socket with
// epoll. That thread raises every event; it holds no lock of the component while it calls the
// sink, so a sink may call back into the component (send, disconnect) from there. The thread
// starts and ends through the host hook (nk_host.h), which gives it the host's thread record.
//
// Indexed properties take the connection id as their index, except ConnectionId, whose index is
// the position 0 .. ConnectionCount - 1 in the connection table (ids ascending). An unknown id
// answers null (or 0) with notConnected. Sends go out at once as far as the socket takes them;
// the rest is queued (at most 64 MiB per connection, beyond that sendFailed) and written by the
// event thread, which raises ReadyToSend when the queue is empty. With SingleLineMode a
// connection's input is cut into lines at its EOL (EOL = 1 in DataIn); a line longer than
// MaxLineLength arrives in parts with EOL = 0. Disconnect sends what is queued, then closes.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"
#include "netkit/nk_transport.h"

// ORDER IPDAEMON: the order below is the script members' order; ids are stable.
#define NK_IPDAEMON_METHODS(M)        \
  M(2, Config, "t", true, false)      \
  M(3, Disconnect, "i", false, false) \
  M(4, DoEvents, "", false, false)    \
  M(5, Interrupt, "i", false, true)   \
  M(6, Send, "ib", false, false)      \
  M(7, SendFile, "it", false, false)  \
  M(8, SendLine, "it", false, false)  \
  M(9, Shutdown, "", false, false)

#define NK_IPDAEMON_PROPERTIES(P)            \
  P(1, ConnectionBacklog, integer, RW, 0)    \
  P(2, ConnectionCount, integer, R, 0)       \
  P(3, AcceptData, integer, RW, 1)           \
  P(4, BytesSent, integer, R, 1)             \
  P(5, Connected, integer, RW, 1)            \
  P(6, ConnectionId, text, R, 1)             \
  P(7, DataToSend, bytes, W, 1)              \
  P(8, EOL, bytes, RW, 1)                    \
  P(9, LocalAddress, text, R, 1)             \
  P(10, MaxLineLength, integer, RW, 1)       \
  P(11, RemoteHost, text, R, 1)              \
  P(12, RemotePort, integer, R, 1)           \
  P(13, SingleLineMode, integer, RW, 1)      \
  P(14, Timeout, integer, RW, 1)             \
  P(15, DefaultEOL, bytes, RW, 0)            \
  P(16, DefaultMaxLineLength, integer, RW, 0) \
  P(17, DefaultSingleLineMode, integer, RW, 0) \
  P(18, DefaultTimeout, integer, RW, 0)      \
  P(19, KeepAlive, integer, RW, 0)           \
  P(20, Linger, integer, RW, 0)              \
  P(21, Listening, integer, RW, 0)           \
  P(22, LocalHost, text, RW, 0)              \
  P(23, LocalPort, integer, RW, 0)

#define NK_IPDAEMON_EVENTS(E) \
  E(1, Connected)             \
  E(2, ConnectionRequest)     \
  E(3, DataIn)                \
  E(4, Disconnected)          \
  E(5, Error)                 \
  E(6, ReadyToSend)

NK_DESCRIPTION(IPDaemon, NK_IPDAEMON_METHODS, NK_IPDAEMON_PROPERTIES, NK_IPDAEMON_EVENTS)

typedef struct ssl_st SSL;

namespace netkit {

class IPDaemonComponent : public Component {
 public:
  static constexpr size_t kMaxQueued = size_t{64} << 20;

  IPDaemonComponent(EventSink sink, void* owner);
  ~IPDaemonComponent() override;

  const char* className() const override { return "IPDaemon"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

  struct Connection {
    int fd = -1;
    std::string remoteHost;
    int remotePort = 0;
    std::string localAddress;
    std::string eol;
    int maxLine = 2048;
    int singleLineMode = 0;
    int timeout = 0;
    bool acceptData = true;
    bool closing = false;
    bool wantWrite = false;
    int64_t bytesSent = 0;
    std::string out;   //!< queued bytes not yet written
    LineBuffer in;     //!< line mode: input not yet a whole line
    SSL* ssl = nullptr;       //!< the TLS daemon's session (nk_ipdaemons.h)
    bool handshaking = false; //!< Connected waits until the TLS handshake is done
  };

  // The byte layer, which the TLS daemon replaces. All run on the event thread or a caller's
  // thread with m_state held; they answer as recv/send do (-1 with errno EAGAIN: try later).
  //! A new connection before Connected; false when Connected must wait (handshake).
  virtual bool beginConnection(Connection&) { return true; }
  //! Goes on with a waiting connection: 1 ready (Connected follows), 0 later, -1 failed.
  virtual int continueHandshake(Connection&) { return 1; }
  //! After a handshake, outside m_state: false drops the connection without an event.
  virtual bool acceptConnection(int) { return true; }
  virtual ssize_t ioRecv(Connection& c, char* to, size_t n);
  virtual ssize_t ioSend(Connection& c, const char* from, size_t n);
  //! Bytes already read from the socket but not yet handed out.
  virtual bool ioPending(Connection&) { return false; }
  virtual void endConnection(Connection&) {}
  //! Ends the event thread (a derived destructor calls it before it drops what the thread uses).
  void stopThread();
  //! Runs `f` on every connection with m_state held.
  template <class F>
  void forEachConnection(F f) {
    std::lock_guard<std::mutex> guard(m_state);
    for (auto& entry : m_connections) f(entry.second);
  }
  //! Runs `f` on connection `id` with m_state held; false when there is none.
  template <class F>
  bool withConnection(int id, F f) {
    std::lock_guard<std::mutex> guard(m_state);
    Connection* c = find(id);
    if (c == nullptr) return false;
    f(*c);
    return true;
  }

 private:

  int startListening();
  void stopListening();
  int queueSend(int id, const char* data, size_t n);
  void updateInterest(int id, Connection& c);
  void run();
  void acceptOne();
  void fireConnected(int id);
  void readFrom(int id);
  void writeTo(int id);
  void dropConnection(int id, int status, const char* description);
  Connection* find(int id);
  const void* answer(const std::string& text, int* length);
  int fireError(int errorCode, const std::string& description);

  std::mutex m_state;  //!< the connection table; never held while the sink runs
  std::map<int, Connection> m_connections;
  int m_nextId = 1;
  int m_listenFd = -1;
  int m_epoll = -1;
  int m_wake = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  //!< runs from the first Listening = 1 to the component's end
  int m_backlog = 5;
  std::string m_defaultEol = "\r\n";
  int m_defaultMaxLine = 2048;
  int m_defaultSingleLine = 0;
  int m_defaultTimeout = 0;
  bool m_keepAlive = false;
  bool m_linger = true;
  std::string m_localHost;
  int m_localPort = 0;
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(IPDaemon)
