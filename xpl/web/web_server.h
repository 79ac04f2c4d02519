// xpl/web/web_server.h — the agent's web server: one listener thread, a queue of ready
// connections and a fixed set of workers that serve them with the connection routine.
//
// The listener keeps an accepted connection, without a worker, until its request head has come
// (and a body of at most kWebWaitedBodyBytes it declares), or until its header deadline, which
// runs from the accept, has passed; so a worker never waits on a client that is slow to send its
// head. At most kWebMaxWaiting connections wait so (more stay in the listen queue). Ready ones go
// to the queue; while kWebMaxQueued are queued the listener takes no more until a worker has
// taken one. After an accept error the listener waits kWebAcceptBackoffMs before it tries again.
// Memory-pool partitions are not kept apart here (the pools are the heap's).
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xpl/axo/modules/axo_headpoller.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_socket.h"
#include "xpl/web/web_handler.h"
#include "xpl/xpk/xpk_lock.h"

inline constexpr int kWebMaxWorkers = 32;
inline constexpr size_t kWebMaxQueued = 128;
inline constexpr int kWebAcceptBackoffMs = 100;
inline constexpr int kWebListenBacklog = 20;
inline constexpr size_t kWebMaxWaiting = 1024;
//! Form bodies of the pages are far smaller; a larger body is read by its worker under the
//! request's deadline.
inline constexpr size_t kWebWaitedBodyBytes = 32 * 1024;

class WebServer {
 public:
  struct Worker {
    XPK_Semaphore semaphore;
    std::atomic<bool> busy{false};
  };

  WebServer() = default;
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  //! The process-wide server (null before the lifecycle start and after its stop).
  static std::shared_ptr<WebServer> instance();
  //! Stores `handler` under `name` in the process-wide server (a later one replaces it); null
  //! raises "Cannot upcast to AXO_WebHandler".
  static void registerHandler(const std::string& name, std::shared_ptr<AXO_WebHandler> handler);
  //! Starts the process-wide server.
  static void start(const std::string& listenText, int threads);
  //! The names a request's Host may give besides the loopback's (others are answered 403).
  static void setHostNames(std::vector<std::string> names);
  //! Requests being served now (the tray's activity).
  static int64_t requestsInProgress();
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers "WebServer" (no dependency).
  static void registerLifecycle();

  //! Splits "protocol://address:port" as the server reads it; raises as start does.
  static void parseListenText(const std::string& listenText, std::string& protocol, std::string& address,
                                 int& port);

  void startServer(const std::string& listenText, int threads);
  std::shared_ptr<AXO_WebHandler> lookup(WebRequest& request);
  int localPort();
  size_t queuedCount();

 private:
  friend struct WebServerThreads;
  void acceptLoop();
  void listenerRun();
  void workerRun(Worker& worker);
  bool takeQueued(std::unique_ptr<WebRequest>& out);
  void closeQueued();

  std::mutex m_lock;
  EPA_ServerSocket m_server;
  std::string m_protocol, m_address;
  int m_port = 0;
  std::deque<std::unique_ptr<WebRequest>> m_queue;
  std::condition_variable m_room;  //!< a worker took a queued connection
  std::unique_ptr<AXO_HeadPoller> m_poller;  //!< the listener's own
  std::map<std::string, std::shared_ptr<AXO_WebHandler>> m_handlers;
  std::vector<std::string> m_hostNames;
  std::array<std::shared_ptr<Worker>, kWebMaxWorkers> m_workers;
};

//! The handler for `request` (first path item, else "index.html"); "Unable to locate a web
//! handler" when neither is there.
std::shared_ptr<AXO_WebHandler> lookupWebHandler(WebRequest& request);
