// xpl/web/web_server.cpp — listener, queue and workers of the agent's web server.
#include "xpl/web/web_server.h"

#include <thread>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"

namespace {
// Serves HTTP with one listener thread and a fixed set of workers joined by a queue. The listener
// collects connections that are ready, wraps them as requests, appends them to m_queue and wakes
// an idle worker; workers take from the front and run the connection routine, which finds its
// handler through lookup. m_lock guards the queue, the handlers, the host names and the worker
// slots, while g_webInstanceLock guards just the process-wide pointer. The lifecycle start must
// come before registerHandler, setHostNames and start, which otherwise raise. The loops end once
// XPK_IsRunning() turns false.
constexpr char kWebServerSource[] = "web_server.cpp";
constexpr size_t kWebThreadStackBytes = size_t{256} << 10;
// A page nests a dozen script calls deep (session, frame, gadget, chart): more than 256 KiB of
// native stack, the more so under the sanitizers.
constexpr size_t kWebWorkerStackBytes = size_t{4} << 20;
// The listener looks at the process's running flag at least this often.
constexpr int64_t kWebListenSliceMs = 1000;

std::mutex g_webInstanceLock;
std::shared_ptr<WebServer> g_webServer;
std::atomic<int64_t> g_webInProgress{0};

// Carries shared references through the thread's untyped start argument. It is allocated with new:
// the started thread deletes it, or startServer does when startThread throws. The listener's
// package leaves worker null.
struct WebWorkerStart {
  std::shared_ptr<WebServer> server;
  std::shared_ptr<WebServer::Worker> worker;
};

[[noreturn]] void webRaise(const char* type, const char* message) {
  throw XPK_Exception(kWebServerSource, __LINE__, type, "", message);
}
}  // namespace

// Thread entry points. Each moves the references out of its package into locals before deleting
// it, so the server outlives the run even if the lifecycle stop drops the global reference
// meanwhile. The raw pointers handed to EPA_RunManagedThread stay valid because those locals last
// until it returns.
struct WebServerThreads {
  static void listener(EPA_ThreadPassportImpl* passport) {
    auto* start = static_cast<WebWorkerStart*>(passport->startArgument());
    std::shared_ptr<WebServer> server = std::move(start->server);
    delete start;
    EPA_RunManagedThread(
        passport, "HTTP Server", [](EPA_ThreadPassportImpl*, void* s) { static_cast<WebServer*>(s)->listenerRun(); },
        server.get());
  }
  static void worker(EPA_ThreadPassportImpl* passport) {
    auto* start = static_cast<WebWorkerStart*>(passport->startArgument());
    std::shared_ptr<WebServer> server = std::move(start->server);
    std::shared_ptr<WebServer::Worker> worker = std::move(start->worker);
    delete start;
    std::pair<WebServer*, WebServer::Worker*> both{server.get(), worker.get()};
    EPA_RunManagedThread(
        passport, "HTTP Request #",
        [](EPA_ThreadPassportImpl*, void* p) {
          auto* b = static_cast<std::pair<WebServer*, WebServer::Worker*>*>(p);
          b->first->workerRun(*b->second);
        },
        &both);
  }
};

WebServer::~WebServer() { closeQueued(); }

// Returns a copy of the pointer made under the lock, so the caller's server stays alive even if
// the lifecycle stop empties the global right afterwards.
std::shared_ptr<WebServer> WebServer::instance() {
  std::lock_guard<std::mutex> hold(g_webInstanceLock);
  return g_webServer;
}

// The name is what lookup compares with the first path item. Replacing a handler does not disturb
// requests already being served, since lookup gave them their own reference to the old one.
void WebServer::registerHandler(const std::string& name, std::shared_ptr<AXO_WebHandler> handler) {
  if (!handler) webRaise("ApplicationError", "Cannot upcast to AXO_WebHandler");
  std::shared_ptr<WebServer> server = instance();
  if (!server) webRaise("ApplicationError", "The web server does not exist");
  std::lock_guard<std::mutex> hold(server->m_lock);
  server->m_handlers[name] = std::move(handler);
}

void WebServer::start(const std::string& listenText, int threads) {
  std::shared_ptr<WebServer> server = instance();
  if (!server) webRaise("ApplicationError", "The web server does not exist");
  server->startServer(listenText, threads);
}

int64_t WebServer::requestsInProgress() { return g_webInProgress.load(); }

// A repeated start keeps the existing server. A stop moves the pointer into old, which is declared
// outside the locked block, so a destructor that runs here closes its sockets after
// g_webInstanceLock is released.
void WebServer::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  std::shared_ptr<WebServer> old;
  {
    std::lock_guard<std::mutex> hold(g_webInstanceLock);
    if (start) {
      if (!g_webServer) g_webServer = std::make_shared<WebServer>();
      return;
    }
    old = std::move(g_webServer);
  }
  // The threads hold their own reference; the last one frees the server.
}

void WebServer::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, nullptr, "WebServer"); }

void WebServer::parseListenText(const std::string& listenText, std::string& protocol, std::string& address,
                                   int& port) {
  // "http://127.0.0.1:3031", "http://[::1]:3031": the port follows the last ':' after the address.
  const size_t colon = listenText.find(':');
  protocol = listenText.substr(0, colon);
  std::string rest = colon == std::string::npos ? std::string() : listenText.substr(colon + 1);
  if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
  std::string portText;
  const size_t last = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest[0] == '[';
  const size_t close = bracketed ? rest.find(']') : std::string::npos;
  if (last != std::string::npos && (!bracketed || (close != std::string::npos && last > close))) {
    portText = rest.substr(last + 1);
    rest.resize(last);
  }
  if (bracketed && close != std::string::npos && rest.size() >= 2 && rest.back() == ']')
    rest = rest.substr(1, rest.size() - 2);
  address = rest;
  if (portText.empty()) {
    if (protocol == "http")
      port = 80;
    else if (protocol == "https")
      port = 443;
    else
      webRaise("RuntimeError", "Need to specify protocol or socket number to webserver");
    return;
  }
  int64_t n = 0;
  // The range test comes before the multiplication, so n never exceeds 655359 however long the
  // text is. "700000" raises at its sixth digit; "70000" and "0" pass the loop and are refused by
  // the test after it.
  for (char c : portText) {
    if (c < '0' || c > '9' || n > 65535) webRaise("ValueError", "The web server's port is no port number");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) webRaise("ValueError", "The web server's port is no port number");
  port = static_cast<int>(n);
}

// Must be called on the process-wide instance, because the threads need a shared reference to it.
// The arguments are checked and the socket listens before a thread is started, so a bad port or a
// failed listen leaves no thread behind.
void WebServer::startServer(const std::string& listenText, int threads) {
  if (threads < 1 || threads > kWebMaxWorkers)
    webRaise("ApplicationError", "An illegal number of web server threads was specified");
  parseListenText(listenText, m_protocol, m_address, m_port);
  m_server.listen(m_port, kWebListenBacklog, m_address.c_str());
  std::shared_ptr<WebServer> self = instance();
  if (self.get() != this) webRaise("ApplicationError", "The web server does not exist");
  auto* start = new WebWorkerStart{self, nullptr};
  try {
    EPA_ThreadManager::startThread(WebServerThreads::listener, start, kWebThreadStackBytes);
  } catch (...) {
    delete start;
    throw;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  // Slots fill from index 0 without gaps, and acceptLoop relies on this by stopping at the first
  // empty one. Used slots are skipped: with 30 taken and 8 asked for, 2 are made. A worker enters
  // its slot after its thread has started, so a failed start leaves the slot empty.
  for (int i = 0, made = 0; i < kWebMaxWorkers && made < threads; ++i) {
    if (m_workers[i]) continue;
    auto worker = std::make_shared<Worker>();
    auto* ws = new WebWorkerStart{self, worker};
    try {
      EPA_ThreadManager::startThread(WebServerThreads::worker, ws, kWebWorkerStackBytes);
    } catch (...) {
      delete ws;
      throw;
    }
    m_workers[i] = worker;
    ++made;
  }
}

int WebServer::localPort() { return m_server.getLocalPort(); }

size_t WebServer::queuedCount() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_queue.size();
}

namespace {
//! The answer to a request for another host name: 403, its body unread.
class WebForbiddenHandler final : public AXO_WebHandler {
 public:
  void readContent(WebRequest&, WebLineReader&, int64_t) override {}
  void handleRequest(WebRequest& request, EPA_OStream& output) override {
    AXO_List_New(request.reply);
    AXO_List_AppendString(request.reply, "HTTP/1.0 403 Forbidden");
    AXO_List_AppendString(request.reply, "Content-Type: text/html");
    output.writeText("<html><head><title>403 Forbidden</title></head><body>\n"
                     "<p>These pages answer only to this computer's own names.</p></body></html>\n");
  }
};
}  // namespace

void WebServer::setHostNames(std::vector<std::string> names) {
  std::shared_ptr<WebServer> server = instance();
  if (!server) webRaise("ApplicationError", "The web server does not exist");
  std::lock_guard<std::mutex> hold(server->m_lock);
  server->m_hostNames = std::move(names);
}

// A missing Host header is judged as empty text. The host test comes before the handler search, so
// a refused name cannot learn which paths exist. A first item with no handler of its own falls
// back to "index.html". The returned reference keeps the handler alive after m_lock is released.
std::shared_ptr<AXO_WebHandler> WebServer::lookup(WebRequest& request) {
  std::string first;
  request.getPathItem(first, 0);
  AXO_Object host;
  AXO_Dict_Find(request.http, AXO_String_New("host:"), host);
  const std::string hostText = host.isEmpty() ? std::string() : AXO_Object_AsString(host);
  std::lock_guard<std::mutex> hold(m_lock);
  // A page loaded from a name of someone else's (DNS rebinding) must not drive these pages.
  if (!Web_IsAllowedHost(hostText, m_hostNames)) {
    // One instance can serve all workers at once because it holds no state of its own.
    static const std::shared_ptr<AXO_WebHandler> forbidden = std::make_shared<WebForbiddenHandler>();
    return forbidden;
  }
  auto it = m_handlers.find(first);
  if (it == m_handlers.end()) it = m_handlers.find("index.html");
  if (it == m_handlers.end() || !it->second) webRaise("ApplicationError", "Unable to locate a web handler");
  return it->second;
}

std::shared_ptr<AXO_WebHandler> lookupWebHandler(WebRequest& request) {
  if (request.server == nullptr) webRaise("ApplicationError", "Unable to locate a web handler");
  return request.server->lookup(request);
}

// Returns when the process stops or collect reports false; listenerRun then decides whether to
// enter again. The poller is a member and is made once, so connections still waiting for their
// heads survive an exception that leaves this loop.
void WebServer::acceptLoop() {
  if (!m_poller) m_poller = std::make_unique<AXO_HeadPoller>();
  AXO_HeadPoller::Settings settings;
  settings.waitMs = kWebListenSliceMs;
  settings.deadlineMs = kWebHeaderDeadlineMs;
  settings.bodyBytes = kWebWaitedBodyBytes;
  settings.waiting = kWebMaxWaiting;
  std::vector<AXO_HeadPoller::Ready> ready;
  while (XPK_IsRunning()) {
    XPK_Memory_ReleaseThreadCache(false);
    {
      // A full queue holds the listener: a connection whose head has come is served, never dropped.
      std::unique_lock<std::mutex> hold(m_lock);
      // The wait is cut into short slices so that a stop is noticed even when no worker signals
      // m_room. The limit is tested before collecting, not per connection: with 127 queued and 5
      // ready, the queue grows to 132.
      while (m_queue.size() >= kWebMaxQueued && XPK_IsRunning())
        m_room.wait_for(hold, std::chrono::milliseconds(kWebAcceptBackoffMs));
    }
    ready.clear();
    int64_t accepted = 0;
    try {
      if (!m_poller->collect(m_server, settings, ready, &accepted)) return;
    } catch (const XPK_Exception&) {
      // Out of descriptors or a reset in the backlog: wait a little rather than spin.
      if (!XPK_IsRunning()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kWebAcceptBackoffMs));
      continue;
    }
    if (!XPK_IsRunning()) return;
    for (AXO_HeadPoller::Ready& connection : ready) {
      auto request = std::make_unique<WebRequest>();
      request->server = this;
      request->socket = connection.socket;
      request->acceptedMs = connection.acceptedMs;
      request->headCame = connection.complete;
      std::lock_guard<std::mutex> hold(m_lock);
      m_queue.push_back(std::move(request));
      // Marking the worker busy before its release makes the next connection of the same batch
      // choose another one: with worker 0 busy and 1 and 2 idle, two connections wake 1 and 2. If
      // all are busy none is woken, since a worker looks at the queue again before it goes idle.
      for (auto& worker : m_workers) {
        if (!worker) break;
        if (!worker->busy.load()) {
          worker->busy.store(true);
          worker->semaphore.release(1);
          break;
        }
      }
    }
    // The queue holds the only reference now: a connection ends when its worker drops it.
    ready.clear();
  }
}

// An exception from acceptLoop costs a short pause and a new entry, not the listener. The clean-up
// below runs once the process is stopping.
void WebServer::listenerRun() {
  while (XPK_IsRunning()) {
    try {
      acceptLoop();
    } catch (...) {
      if (XPK_IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(kWebAcceptBackoffMs));
    }
  }
  closeQueued();
  // The connections still waiting for their heads close with the poller.
  m_poller.reset();
  m_server.close();
  // Wake the workers that still wait, so they see the stop.
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto& worker : m_workers)
    if (worker) worker->semaphore.release(1);
}

// Swaps the queue out under the lock and closes the sockets without it, so a slow close does not
// block other threads. Each close has its own try, so one failure does not keep the rest open.
void WebServer::closeQueued() {
  std::deque<std::unique_ptr<WebRequest>> queued;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    queued.swap(m_queue);
  }
  for (auto& request : queued) {
    try {
      request->socket.record() ? request->socket.record()->unblock() : void();
      request->socket.close();
    } catch (...) {
    }
  }
}

// Takes the oldest connection and tells a listener held by a full queue that there is room. On an
// empty queue it returns false and leaves out untouched.
bool WebServer::takeQueued(std::unique_ptr<WebRequest>& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_queue.empty()) return false;
  out = std::move(m_queue.front());
  m_queue.pop_front();
  m_room.notify_one();
  return true;
}

// Serves connections until the queue is empty, then sleeps on its semaphore. The busy flag stays
// set while it serves, which keeps the listener from choosing it.
void WebServer::workerRun(Worker& worker) {
  while (XPK_IsRunning()) {
    std::unique_ptr<WebRequest> request;
    if (!takeQueued(request)) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        // A request queued between the look and here finds this worker idle and wakes it.
        if (!m_queue.empty()) continue;
        worker.busy.store(false);
      }
      XPK_Memory_ReleaseThreadCache(true);
      EPA_ThreadPassport current;
      EPA_ShutdownSemaphore handler(current, worker.semaphore);
      // A permit may be left over when the worker took the connection before waiting. The wait
      // then returns at once, the queue is found empty and the worker comes back here, so a
      // wake-up is a hint and not a promise of work.
      worker.semaphore.wait();
      // Needed because the release at the listener's end wakes workers without setting the flag.
      worker.busy.store(true);
      continue;
    }
    while (request) {
      if (!XPK_IsRunning()) {
        try {
          request->socket.close();
        } catch (...) {
        }
        return;
      }
      // Both try blocks below swallow whatever is thrown, so the matching subtraction is reached
      // and the count cannot drift.
      g_webInProgress.fetch_add(1);
      try {
        handleHttpConnection(*request);
      } catch (...) {
        // The connection alone ends.
      }
      try {
        // Only a client that may still be sending is waited for (a bounded drain); any other
        // connection ends with its record, which reads away just what has come, so a client that
        // neither reads nor closes holds no worker.
        if (request->headCame && request->bodyLeft) {
          request->socket.shutdown();
          request->socket.close();
        }
      } catch (...) {
      }
      g_webInProgress.fetch_sub(1);
      request->clear();
      request.reset();
      // The request was just reset, so if nothing is queued it stays null and ends the inner loop.
      takeQueued(request);
    }
  }
}
