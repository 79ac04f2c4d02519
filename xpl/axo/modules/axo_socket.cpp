// xpl/axo/modules/axo_socket.cpp — Socket and ServerSocket script values and their modules.
#include "xpl/axo/modules/axo_socket.h"

#include "xpl/axo/modules/axo_headpoller.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/modules/axo_stream.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_socketstream.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_socket.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

// ---- Socket -------------------------------------------------------------------------------------

void AXO_Socket::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case kGetIStream:
      AXO_IStream_New(result, std::make_unique<EPA_ISocketStream>(m_socket));
      break;
    case kGetOStream:
      AXO_OStream_New(result, std::make_unique<EPA_OSocketStream>(m_socket));
      break;
    case kGetAddress:
      AXO_String_Set(result, std::string_view(m_socket.getPeerAddress()));
      break;
    case kClose:
      m_socket.close();
      AXO_Object_SetNone(result);
      break;
    // set_deadline(ms): every later read and write of the connection ends by then (0 removes it).
    case kSetDeadline:
      AXO_Tuple_CheckArgs(args, "i", "set_deadline");
      m_socket.setDeadline(args.get(0).toInt());
      AXO_Object_SetNone(result);
      break;
    case kReceiveBody:
      receiveBody(args);
      AXO_Object_SetNone(result);
      break;
    default:
      break;
  }
}

// The copy keeps the intake as well, so receive_body works on a copy of an accept_ready connection
// just as on the value it came from.
void AXO_Socket::__copy__(AXO_Object& result) { result = new AXO_Socket(m_socket, m_intake); }

void AXO_Socket::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  static constexpr struct {
    const char* name;
    int32_t method;
  } kMethods[] = {{"get_istream", kGetIStream}, {"get_ostream", kGetOStream}, {"get_address", kGetAddress}, {"close", kClose},
                  {"set_deadline", kSetDeadline}, {"receive_body", kReceiveBody}};
  const char* text = name.cString();
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
  // Names outside the table fall through to the base type, which decides what an unknown attribute
  // does.
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_Socket::repr(AXO_TextSink& out, AXO_StackList&) {
  out.write("Socket (id=");
  out.writeInt(m_socket.descriptor());
  out.put(')');
}

// ---- Waiting for request heads -----------------------------------------------------------------

namespace {
constexpr char kAxoSocketSource[] = "axo_socket";
constexpr int64_t kDefaultHeadBytes = static_cast<int64_t>(kAxoHeadPollerHeadBytes);
constexpr int64_t kMostHeadBytes = 1024 * 1024;
constexpr int64_t kDefaultWaiting = static_cast<int64_t>(kAxoHeadPollerWaiting);
constexpr int64_t kMostWaiting = 65536;
constexpr int64_t kMostMs = 0x7fffffff;
//! A wait is cut into slices of this length, so a stop is seen even when no wake reaches it.
constexpr int64_t kWaitSliceMs = 1000;
// All bits set, so it also carries kBodyBit. The event loop has to rule out this tag before it
// tests that bit, or a new connection would be taken for body bytes.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr int kEventsPerWait = 64;

//! The connection options of accept and accept_ready.
EPA_AcceptOptions acceptOptions(const AXO_Dictionary& keywords) {
  // Keywords not given leave the defaults of EPA_AcceptOptions untouched. "linger" must be a tuple
  // of two integers, so (1, 5) becomes on with 5 seconds.
  EPA_AcceptOptions options;
  AXO_Object shutdown = keywords.get("shutdown"), timeout = keywords.get("timeout"), linger = keywords.get("linger");
  if (!shutdown.isEmpty()) options.shutdownMode = shutdown.toInt32();
  if (!timeout.isEmpty()) options.timeoutMs = timeout.toInt32();
  if (!linger.isEmpty()) {
    AXO_Tuple pair(linger);
    AXO_Tuple_CheckArgs(pair, "ii", "linger");
    options.linger = std::make_pair(pair.get(0).toInt() != 0, pair.get(1).toInt32());
  }
  return options;
}

//! The keyword's integer within [low, high], `absent` when it is not given; ValueError otherwise.
int64_t keywordIn(const AXO_Dictionary& keywords, const char* name, int64_t low, int64_t high, int64_t absent) {
  AXO_Object value = keywords.get(name);
  // The absent value is returned without the range check. That lets "wait" use -1 for "no bound"
  // while a script that passes -1 itself gets the ValueError.
  if (value.isEmpty()) return absent;
  const int64_t n = value.toInt();
  if (n < low || n > high)
    AXO_Raise(kAxoSocketSource, __LINE__, "ValueError", "", "accept_ready: $name must be $low to $high",
              "accept_ready: %(name)s must be %(low)i to %(high)i",
              {AXO_ErrorValue::ofText("name", name), AXO_ErrorValue::ofNumber("low", low), AXO_ErrorValue::ofNumber("high", high)});
  return n;
}
}  // namespace


// ---- Bodies received without a thread -----------------------------------------------------------

//! What a reader hands back to the listener's poller: a body to receive into a file (or to read
//! and drop) at a least rate, and the job to queue when it is over.
struct AXO_BodyIntake {
  struct Body {
    EPA_Socket socket;
    std::string held;  //!< bytes the reader's stream had taken already
    std::string path;  //!< "": the bytes are dropped
    int64_t length = 0;
    int64_t rate = 0;
    int64_t windowMs = 0;
    int64_t graceMs = 0;
    std::string queue;
    AXO_Object job;
  };

  // The intake is shared by the poller and by the Socket values it handed out, so the waker stays
  // open until the last of them is gone. A late hand() therefore never signals a descriptor that
  // was closed and reused.
  ~AXO_BodyIntake() {
    if (waker != plat::kNoSocket) plat::socketClose(waker);
  }
  // Runs on the reader's thread, while take() runs on the thread inside collect. The body is in
  // the list before the waker is signalled, so the woken listener finds it there.
  void hand(Body body) {
    {
      std::lock_guard<std::mutex> hold(lock);
      // Tested under the same lock that close() takes: a body either gets into the list before
      // close() empties it, or its sender gets the error.
      if (!open)
        AXO_Raise(kAxoSocketSource, __LINE__, "RuntimeError", "", "receive_body: the listener has stopped", nullptr);
      bodies.push_back(std::move(body));
    }
    plat::wakerSignal(waker);
  }
  // Swaps rather than copies, so `out` must come in empty; anything in it would land in the
  // intake's list.
  void take(std::vector<Body>& out) {
    std::lock_guard<std::mutex> hold(lock);
    out.swap(bodies);
  }
  void close() {
    // Declared outside the locked block, so the sockets and script objects of bodies never started
    // are released after the lock is given up.
    std::vector<Body> left;
    {
      std::lock_guard<std::mutex> hold(lock);
      open = false;
      left.swap(bodies);
    }
  }

  // Guards `bodies` and `open`. The waker needs no lock, because it is set before the intake is
  // shared and closed only by the destructor.
  std::mutex lock;
  std::vector<Body> bodies;
  bool open = true;
  int waker = plat::kNoSocket;
};

// receive_body(istream, path, length, rate, window_ms, grace_ms, queue, job): the rest of the
// body goes on without this thread (see the header).
void AXO_Socket::receiveBody(const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "osiiiiso", "receive_body");
  // Only connections made by accept_ready carry an intake; those from accept or from "create" end
  // here.
  if (!m_intake)
    AXO_Raise(kAxoSocketSource, __LINE__, "RuntimeError", "", "receive_body needs a connection of accept_ready", nullptr);
  AXO_Object stream = args.get(0);
  EPA_ISocketStream* input = nullptr;
  if (stream.is(kAxoIStreamType)) input = dynamic_cast<EPA_ISocketStream*>(&static_cast<AXO_IStream*>(stream.get())->stream());
  // The stream may hold body bytes it read ahead. Comparing descriptors makes sure those bytes
  // belong to this connection and not to another one.
  if (input == nullptr || input->socket().descriptor() != m_socket.descriptor())
    AXO_Raise(kAxoSocketSource, __LINE__, "TypeError", "", "receive_body: the first argument must be this socket's input", nullptr);
  AXO_BodyIntake::Body body;
  body.socket = m_socket;
  body.path = args.get(1).cString();
  body.length = args.get(2).toInt();
  body.rate = args.get(3).toInt();
  body.windowMs = args.get(4).toInt();
  body.graceMs = args.get(5).toInt();
  body.queue = args.get(6).cString();
  // A length of 0 is allowed and finishes as soon as the listener picks the body up. The rate has
  // no upper bound here; startBodies caps it before multiplying.
  if (body.length < 0 || body.rate < 1 || body.windowMs < 1 || body.windowMs > kMostMs || body.graceMs < 0 || body.graceMs > kMostMs)
    AXO_Raise(kAxoSocketSource, __LINE__, "ValueError", "", "receive_body: length, rate, window or grace out of range", nullptr);
  AXO_Object_Copy(args.get(7), body.job);
  (void)PyDict_SafeCast(body.job);  // a dictionary, or TypeError here rather than on the listener
  // Comes after the argument checks, so a refused argument leaves the stream's bytes where they
  // were. Bytes already read from the connection can't be received again, hence they travel along
  // in `held`.
  input->takeBuffered(body.held);
  m_intake->hand(std::move(body));
  // The connection is the listener's now: this value no longer closes it.
  m_socket = EPA_Socket();
}

//! A body being received: its bytes go to the file (or nowhere) as they come, and every
//! window's share of the least rate must come within that window.
struct AXO_HeadPoller::Receiving {
  AXO_BodyIntake::Body body;
  std::unique_ptr<EPA_OFileStream> file;
  int64_t left = 0;       //!< bytes still to come
  int64_t received = 0;   //!< bytes read
  int64_t written = 0;    //!< bytes in the file
  int64_t share = 0;      //!< bytes each window must bring
  int64_t shareLeft = 0;  //!< of this window's share
  int64_t deadline = 0;   //!< monotonic ms by which this window's share is due
  std::string why;        //!< why no longer written ("" while it is)
  // Goes up each time the entry is given back and is not reset on reuse. Poller tags and due
  // entries carry it, so those of an earlier body are recognised and skipped.
  uint32_t generation = 0;
  bool used = false;
};

AXO_HeadPoller::AXO_HeadPoller() = default;

AXO_HeadPoller::~AXO_HeadPoller() {
  // Connections already handed out may outlive the poller and still hold the intake. Once it is
  // closed, their receive_body raises instead of queuing a body nobody would read.
  if (m_intake) m_intake->close();
  if (m_poller != plat::kNoSocket) plat::socketClose(m_poller);
}

// Called at the start of each collect and does only what is not done yet: create the poller,
// create the intake with its waker, and watch the listening socket. Later calls with the same
// descriptor return early.
void AXO_HeadPoller::open(EPA_ServerSocket& server) {
  const int fd = server.descriptor();
  if (fd == plat::kNoSocket) throw XPK_AssertException(kAxoSocketSource, __LINE__);
  if (m_poller == plat::kNoSocket) {
    const int code = plat::pollerCreate(&m_poller);
    if (code != 0) EPA_Socket_RaiseError(code, "epoll_create");
  }
  if (!m_intake) {
    auto intake = std::make_shared<AXO_BodyIntake>();
    int code = plat::wakerCreate(&intake->waker);
    if (code != 0) EPA_Socket_RaiseError(code, "eventfd");
    code = plat::pollerWatch(m_poller, intake->waker, kWakeTag, plat::Watch::kReadable, true);
    if (code != 0) EPA_Socket_RaiseError(code, "epoll_ctl");
    // Stored only once its waker is watched. If a step before fails, the local pointer closes the
    // waker and the next call starts over.
    m_intake = std::move(intake);
  }
  if (fd == m_listener) return;
  if (m_listener != plat::kNoSocket) plat::pollerRemove(m_poller, m_listener);
  // Cleared before the new watch is tried, so that after a failure the next call doesn't take the
  // listener for already watched.
  m_listener = plat::kNoSocket;
  const int code = plat::pollerWatch(m_poller, fd, kListenerTag, plat::Watch::kReadable, true);
  if (code != 0) EPA_Socket_RaiseError(code, "epoll_ctl");
  m_listener = fd;
  m_accepting = true;
}

// While the waiting connections are at their most, the listener is watched only for its end.
void AXO_HeadPoller::listenFor(bool accepting) {
  // collect calls this on every pass; the poller is touched only when the state really changes.
  if (accepting == m_accepting) return;
  const int code = plat::pollerWatch(m_poller, m_listener, kListenerTag, accepting ? plat::Watch::kReadable : plat::Watch::kEndOnly, false);
  if (code != 0) EPA_Socket_RaiseError(code, "epoll_ctl");
  m_accepting = accepting;
}

namespace {
//! The value of the last "Content-Length:" line of a head (any case), or -1 when there is none or
//! it is not a plain number.
int64_t declaredLength(const char* head, size_t size) {
  static constexpr char kName[] = "content-length:";
  constexpr size_t kNameChars = sizeof(kName) - 1;
  // Each matching line overwrites the result, so the last one counts even when it is malformed:
  // "Content-Length: 5" followed by "Content-Length: x" gives -1.
  int64_t found = -1;
  size_t start = 0;
  while (start < size) {
    const char* nl = static_cast<const char*>(std::memchr(head + start, '\n', size - start));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - head) : size;
    // Strictly longer than the name: a line of exactly "Content-Length:" with nothing behind it is
    // passed over and leaves an earlier value in place.
    if (end - start > kNameChars) {
      bool same = true;
      for (size_t k = 0; same && k < kNameChars; ++k) {
        char c = head[start + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == kName[k];
      }
      if (same) {
        size_t i = start + kNameChars;
        while (i < end && head[i] == ' ') ++i;
        int64_t n = 0;
        bool digits = false;
        // The bound on n stops the loop long before 64 bits could overflow. A longer run of digits
        // then leaves i short of the line's end, which makes the value -1.
        for (; i < end && head[i] >= '0' && head[i] <= '9' && n <= INT32_MAX; ++i) {
          n = n * 10 + (head[i] - '0');
          digits = true;
        }
        while (i < end && (head[i] == ' ' || head[i] == '\r')) ++i;
        // The whole rest of the line must be used up: " 42\r" gives 42, while "42, 42" or a value
        // without digits gives -1.
        found = digits && i == end ? n : -1;
      }
    }
    start = end + 1;
  }
  return found;
}
}  // namespace

// The head's end as the line reader sees it: lines end at LF, CRs count for nothing, and the first
// empty line after the request line ends the head.
AXO_HeadPoller::Look AXO_HeadPoller::look(Slot& slot, const Settings& settings, bool ended) {
  // The buffer is shared by all slots. That works because each look peeks the connection's bytes
  // again from the first one, and nothing in the buffer is needed between calls.
  const size_t most = settings.headBytes + settings.bodyBytes;
  if (m_scratchBytes < most) {
    m_scratch.reset(new char[most]);
    m_scratchBytes = most;
  }
  size_t got = 0;
  bool over = false;
  const int code = plat::socketPeekNow(slot.socket.descriptor(), m_scratch.get(), most, &got, &over);
  if (code != 0) return Look::kHandOn;  // the reader meets the failure and ends the connection
  if (slot.end == 0) {
    const size_t headPart = std::min(got, settings.headBytes);
    // Continues where the last look stopped. The index stays valid because peeking removes
    // nothing, and the slot keeps the line count and the state of the unfinished line.
    for (size_t i = slot.scanned; i < headPart; ++i) {
      const char c = m_scratch[i];
      if (c == '\n') {
        if (slot.line > 0 && !slot.lineHasBytes) {
          slot.end = i + 1;
          break;
        }
        ++slot.line;
        slot.lineHasBytes = false;
      } else if (c != '\r') {
        slot.lineHasBytes = true;
      }
    }
    slot.scanned = slot.end != 0 ? slot.end : headPart;
    if (slot.end != 0 && settings.bodyBytes > 0) {
      // A small body is waited for too; a larger one is the reader's to take under its deadline.
      const int64_t length = declaredLength(m_scratch.get(), slot.end);
      // From here on `end` covers head and body: a head of 18 bytes with a length of 5 waits for
      // 23. This happens once, since a nonzero `end` skips the whole block on later looks.
      if (length > 0 && static_cast<size_t>(length) <= settings.bodyBytes) slot.end += static_cast<size_t>(length);
    }
  }
  // Tested before the reasons to give up, so a peer that sent everything and then ended its side
  // still counts as a head that came.
  if (slot.end != 0 && got >= slot.end) return Look::kHeadCame;
  if ((slot.end == 0 && got >= settings.headBytes) || over || ended) return Look::kHandOn;
  return Look::kWaiting;
}

// Moves a connection from its slot to the ready list and frees the slot. It leaves the poller
// first, so that a reader's use of the socket no longer raises events here.
void AXO_HeadPoller::handOn(uint32_t index, Look why, const Settings& settings, std::vector<Ready>& ready) {
  Slot& slot = m_slots[index];
  plat::pollerRemove(m_poller, slot.socket.descriptor());
  if (why == Look::kHeadCame && settings.deadlineMs > 0) slot.socket.setDeadline(settings.deadlineMs);
  ready.push_back({slot.socket, slot.accepted, why == Look::kHeadCame});
  slot.socket = EPA_Socket();
  slot.used = false;
  // Makes the slot's remaining due entry, and any event of the current batch that still names it,
  // stale before the slot is reused.
  ++slot.generation;
  m_free.push_back(index);
  --m_waiting;
}

void AXO_HeadPoller::take(EPA_ServerSocket& server, const Settings& settings, std::vector<Ready>& ready, int64_t* accepted) {
  std::unique_ptr<EPA_Socket> connection = server.accept(settings.accept);
  if (connection == nullptr) return;  // stopped: the caller sees it
  // Counted as soon as the accept succeeded, whether the connection is handed on at once or kept.
  ++*accepted;
  if (settings.deadlineMs > 0) connection->setDeadline(settings.deadlineMs);
  uint32_t index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    index = static_cast<uint32_t>(m_slots.size());
    m_slots.emplace_back();
  }
  // Taken only after the vector may have grown, since emplace_back can move the slots and would
  // leave an earlier reference dangling.
  Slot& slot = m_slots[index];
  slot.socket = *connection;
  slot.accepted = plat::monotonicMs();
  slot.deadline = settings.deadlineMs > 0 ? slot.accepted + settings.deadlineMs : 0;
  slot.scanned = 0;
  slot.end = 0;
  slot.line = 0;
  slot.lineHasBytes = false;
  slot.used = true;
  ++m_waiting;
  // Bytes that came with the connection are looked at at once; later ones as they arrive (the
  // watch reports bytes that came before it as well).
  const Look first = look(slot, settings, false);
  // A connection the poller refuses to watch would never be reported again, so it goes to a reader
  // at once, as one whose head has not come.
  if (first != Look::kWaiting ||
      plat::pollerWatch(m_poller, slot.socket.descriptor(), tagOf(index, slot.generation), plat::Watch::kArrivals, true) != 0) {
    handOn(index, first == Look::kWaiting ? Look::kHandOn : first, settings, ready);
    return;
  }
  if (slot.deadline != 0) m_due.push({slot.deadline, index, slot.generation});
}

void AXO_HeadPoller::expire(int64_t now, const Settings& settings, std::vector<Ready>& ready) {
  // The earliest deadline is on top, so the loop stops at the first one still ahead. Entries whose
  // slot was freed or reused meanwhile are popped without effect.
  while (!m_due.empty() && m_due.top().at <= now) {
    const Due due = m_due.top();
    m_due.pop();
    if (due.slot < m_slots.size() && m_slots[due.slot].used && m_slots[due.slot].generation == due.generation)
      handOn(due.slot, Look::kHandOn, settings, ready);
  }
  // Entries of connections handed on early are dropped once they outnumber the waiting ones.
  if (m_due.size() > 2 * m_waiting + 1024) {
    std::vector<Due> live;
    live.reserve(m_waiting);
    for (uint32_t i = 0; i < m_slots.size(); ++i)
      if (m_slots[i].used && m_slots[i].deadline != 0) live.push_back({m_slots[i].deadline, i, m_slots[i].generation});
    m_due = std::priority_queue<Due, std::vector<Due>, std::greater<Due>>(std::greater<Due>(), std::move(live));
  }
}

void AXO_HeadPoller::startBodies(int64_t now) {
  // The waker is cleared before the list is taken. In the reverse order, a body handed over
  // between the two steps would lose its signal and lie there until another one is handed over.
  plat::wakerClear(m_intake->waker);
  std::vector<AXO_BodyIntake::Body> handed;
  m_intake->take(handed);
  for (AXO_BodyIntake::Body& body : handed) {
    uint32_t index;
    if (!m_freeBodies.empty()) {
      index = m_freeBodies.back();
      m_freeBodies.pop_back();
    } else {
      index = static_cast<uint32_t>(m_bodies.size());
      m_bodies.emplace_back();
    }
    Receiving& r = m_bodies[index];
    r.body = std::move(body);
    r.used = true;
    r.left = r.body.length;
    r.received = r.written = 0;
    r.why.clear();
    r.file.reset();
    ++m_receiving;
    if (!r.body.path.empty()) {
      try {
        auto file = std::make_unique<EPA_OFileStream>();
        file->open(r.body.path, "wb");
        r.file = std::move(file);
      } catch (const XPK_Exception& failure) {
        // The body is still received when its file can't be opened: without a file, store only
        // counts the bytes, and the job carries this reason.
        r.why = failure.describe();
      }
    }
    // A window's share of the rate, due first after the grace.
    // (rate below 2^32 and window below 2^31 ms: the product stays inside 64 bits)
    r.share = std::max<int64_t>(1, std::min<int64_t>(r.body.rate, int64_t{1} << 32) * r.body.windowMs / 1000);
    r.shareLeft = r.share;
    // With now at 10000, a grace of 2000 and a window of 5000, the first share is due at 17000.
    r.deadline = now + r.body.graceMs + r.body.windowMs;
    std::string held;
    held.swap(r.body.held);
    // The reader's leftover bytes go first, as they precede whatever is still in the socket, and
    // they count towards the first share. Anything beyond the declared length is not stored.
    store(r, held.data(), std::min<size_t>(held.size(), static_cast<size_t>(r.body.length)), now);
    if (static_cast<int64_t>(held.size()) > r.body.length && r.why.empty()) r.why = "more bytes came than the length declared";
    // Covers a length of 0 and a body that was complete in the reader's stream; neither needs to
    // be watched.
    if (r.left == 0) {
      finishBody(index, "");
      continue;
    }
    if (plat::pollerWatch(m_poller, r.body.socket.descriptor(), tagOf(index | kBodyBit, r.generation), plat::Watch::kReadable, true) != 0) {
      finishBody(index, "the connection failed");
      continue;
    }
    // Pushed after store, which may already have moved the deadline.
    m_bodyDue.push({r.deadline, index, r.generation});
  }
}

// Bytes that came: into the file while it takes them (a failure, a full disk for one, keeps its
// text and the rest is read and dropped, so the answer reaches a client that sends all first).
void AXO_HeadPoller::store(Receiving& r, const char* bytes, size_t count, int64_t now) {
  if (count == 0) return;
  if (r.file) {
    try {
      r.file->write(bytes, count);
      r.written += static_cast<int64_t>(count);
    } catch (const XPK_Exception& failure) {
      r.why = failure.describe();
      r.file.reset();
    }
  }
  // Counted whether or not the bytes were written, so `left` reaches 0 and the body finishes even
  // after the file failed.
  r.received += static_cast<int64_t>(count);
  r.left -= static_cast<int64_t>(count);
  r.shareLeft -= static_cast<int64_t>(count);
  // The next window starts now, not at the old deadline, and a surplus isn't carried over: with a
  // share of 5000, a burst of 6000 still leaves 5000 due in the new window.
  if (r.shareLeft <= 0) {
    r.shareLeft = r.share;
    r.deadline = now + r.body.windowMs;
  }
}

void AXO_HeadPoller::readBody(uint32_t index, int64_t now) {
  Receiving& r = m_bodies[index];
  if (!m_bodyScratch) m_bodyScratch.reset(new char[kBodyPieceBytes]);
  // Kept to notice whether store started a new window, so that one call adds at most one due entry
  // however many pieces it reads.
  const int64_t before = r.deadline;
  // The cap on pieces keeps one fast sender from holding up the other connections served by the
  // same loop.
  for (int piece = 0; piece < kBodyPiecesPerEvent && r.left > 0; ++piece) {
    size_t got = 0;
    const int code = plat::socketReceiveNow(r.body.socket.descriptor(), m_bodyScratch.get(),
                                            static_cast<size_t>(std::min<int64_t>(r.left, kBodyPieceBytes)), &got);
    if (code != 0) return finishBody(index, "the connection failed");
    if (got == 0) {
      // Reported readable with nothing to read: the peer has ended its sending.
      if (piece == 0) return finishBody(index, "the body ended early");
      // After at least one piece, an empty read is taken to mean that the socket is drained for
      // now. If it was the peer's end, the next event meets it at piece 0.
      break;
    }
    store(r, m_bodyScratch.get(), got, now);
  }
  if (r.left == 0) return finishBody(index, "");
  // The older entry stays in the queue; expireBodies ignores it because its time no longer matches
  // the deadline.
  if (r.deadline != before) m_bodyDue.push({r.deadline, index, r.generation});
}

// Ends a body for whatever reason and queues its job; an empty `why` means that all bytes came.
// The entry is free afterwards, so callers must not go on using it.
void AXO_HeadPoller::finishBody(uint32_t index, const char* why) {
  Receiving& r = m_bodies[index];
  plat::pollerRemove(m_poller, r.body.socket.descriptor());
  if (r.file) {
    try {
      r.file->close();
    } catch (const XPK_Exception& failure) {
      // The close can be the first to report that data didn't reach the file, so the count of
      // written bytes is replaced by -1.
      r.why = failure.describe();
      r.written = -1;
    }
    r.file.reset();
  }
  // A reason recorded earlier, such as a failed write, wins over the one passed in.
  if (r.why.empty()) r.why = why;
  try {
    AXO_Dictionary job(r.body.job);
    // The new Socket value carries the intake again, so whoever takes the job can hand a later
    // body on the same connection back to this listener.
    job.set("socket", AXO_Object(new AXO_Socket(r.body.socket, m_intake)));
    job.setInt("got", r.written);
    job.setInt("received", r.received);
    job.setString("why", r.why.c_str());
    AXO_ThreadQueue::post(r.body.queue.c_str(), job.getObject());
  } catch (const XPK_Exception& failure) {
    plat::systemLog(3, "receive_body: the job of a body could not be queued: " + failure.describe());
    // Without a queued job nobody would answer this connection, so it is closed here. The failure
    // is logged rather than raised, because the loop serves other connections too.
    r.body.socket.close();
  }
  // Drops this entry's hold on the socket and the job, which would otherwise last until the entry
  // is used again.
  r.body = AXO_BodyIntake::Body();
  r.used = false;
  ++r.generation;
  m_freeBodies.push_back(index);
  --m_receiving;
}

void AXO_HeadPoller::expireBodies(int64_t now) {
  while (!m_bodyDue.empty() && m_bodyDue.top().at <= now) {
    const Due due = m_bodyDue.top();
    m_bodyDue.pop();
    Receiving& r = m_bodies[due.slot];
    // The deadline moves with each share that comes in time. An entry counts only if it still
    // names the current one; a body that kept its rate has a later entry in the queue.
    if (r.used && r.generation == due.generation && r.deadline == due.at) finishBody(due.slot, "the body came below the least rate");
  }
  if (m_bodyDue.size() > 2 * m_receiving + 1024) {
    std::vector<Due> live;
    live.reserve(m_receiving);
    for (uint32_t i = 0; i < m_bodies.size(); ++i)
      if (m_bodies[i].used) live.push_back({m_bodies[i].deadline, i, m_bodies[i].generation});
    m_bodyDue = std::priority_queue<Due, std::vector<Due>, std::greater<Due>>(std::greater<Due>(), std::move(live));
  }
}

// Returns true with the ready connections, or with none once the wait has passed, and false when
// the program stops. Each pass expires deadlines, waits once on the poller and handles the whole
// batch of events.
bool AXO_HeadPoller::collect(EPA_ServerSocket& server, const Settings& settings, std::vector<Ready>& ready,
                             int64_t* accepted) {
  if (m_busy.exchange(true))
    AXO_Raise(kAxoSocketSource, __LINE__, "RuntimeError", "", "accept_ready is waiting on another thread", nullptr);
  struct Release {
    std::atomic<bool>& busy;
    // Declared after the busy test, so a refused caller doesn't clear the flag of the thread that
    // is waiting. As a destructor it also runs when something below raises.
    ~Release() { busy.store(false); }
  } release{m_busy};
  if (m_held) {
    // Copied out first, because reset destroys the stored failure; it is raised once and the
    // following call works normally.
    XPK_Exception failure = *m_held;
    m_held.reset();
    throw failure;
  }
  open(server);
  const int64_t start = plat::monotonicMs();
  const int64_t end = settings.waitMs >= 0 ? start + settings.waitMs : INT64_MAX;
  plat::SocketReadiness events[kEventsPerWait];
  // Makes sure the poller is asked at least once, so a "wait" of 0 still picks up what has already
  // arrived.
  bool waited = false;
  for (;;) {
    const int64_t now = plat::monotonicMs();
    expire(now, settings, ready);
    expireBodies(now);
    if (!ready.empty() || (waited && now >= end)) return true;
    if (!XPK_IsRunning()) return false;
    // Bodies being received count towards the limit together with the waiting connections.
    listenFor(m_waiting + m_receiving < settings.waiting);
    // A wait of 2500 ms runs as slices of 1000, 1000 and 500 when nothing happens; a nearer
    // deadline of a connection or a body shortens the slice.
    int64_t ms = std::min(end - now, kWaitSliceMs);
    if (!m_due.empty()) ms = std::min(ms, m_due.top().at - now);
    if (!m_bodyDue.empty()) ms = std::min(ms, m_bodyDue.top().at - now);
    int count = 0;
    int code;
    {
      EPA_ShutdownServerSocket wake(server);
      // The remaining time can be negative, for instance -1 when "wait" is 0 and the clock moved
      // on by 1 ms. epoll_wait takes a negative timeout as "no limit", hence the floor of 0.
      code = plat::pollerWait(m_poller, events, kEventsPerWait, static_cast<int>(std::max<int64_t>(ms, 0)), &count);
    }
    waited = true;
    if (!XPK_IsRunning()) return false;
    if (code != 0) EPA_Socket_RaiseError(code, "epoll_wait");
    for (int i = 0; i < count; ++i) {
      const plat::SocketReadiness& event = events[i];
      if (event.tag == kWakeTag) {
        startBodies(plat::monotonicMs());
        continue;
      }
      if (event.tag != kListenerTag && (event.tag & kBodyBit) != 0) {
        const uint32_t body = static_cast<uint32_t>(event.tag) & ~kBodyBit;
        // The low half of the tag is the index, the high half the generation. An event may name an
        // entry that was finished, or even reused, by an earlier event of the same batch.
        if (body < m_bodies.size() && m_bodies[body].used && m_bodies[body].generation == static_cast<uint32_t>(event.tag >> 32))
          readBody(body, plat::monotonicMs());
        continue;
      }
      if (event.tag == kListenerTag) {
        // The limit is tested again because a wake event earlier in this batch may have added
        // bodies since listenFor ran.
        if (m_waiting + m_receiving >= settings.waiting) continue;
        try {
          take(server, settings, ready, accepted);
        } catch (const XPK_Exception& failure) {
          // Connections ready by now go on; the failure is the next call's.
          if (ready.empty()) throw;
          m_held = failure;
          return true;
        }
        if (!XPK_IsRunning()) return false;
        continue;
      }
      const uint32_t index = static_cast<uint32_t>(event.tag);
      if (index >= m_slots.size() || !m_slots[index].used || m_slots[index].generation != static_cast<uint32_t>(event.tag >> 32))
        continue;
      // Passing on that the peer has ended turns an incomplete head into one to hand on, instead
      // of leaving it to wait for bytes that can't come.
      const Look seen = look(m_slots[index], settings, event.ended);
      if (seen != Look::kWaiting) handOn(index, seen, settings, ready);
    }
  }
}

// ---- ServerSocket -------------------------------------------------------------------------------

AXO_ServerSocket::AXO_ServerSocket() : AXO_Type(kAxoServerSocketType), m_server(std::make_unique<EPA_ServerSocket>()) {}

AXO_ServerSocket::~AXO_ServerSocket() = default;

void AXO_ServerSocket::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple&, const AXO_Dictionary& keywords) {
  if (method == kAcceptReady) return acceptReady(result, keywords);
  if (method != kAccept) return;
  std::unique_ptr<EPA_Socket> accepted = m_server->accept(acceptOptions(keywords));
  if (accepted == nullptr) {
    AXO_Object_SetNone(result);
    return;
  }
  // Made without an intake, so receive_body raises on this connection.
  result = new AXO_Socket(*accepted);
}

void AXO_ServerSocket::acceptReady(AXO_Object& result, const AXO_Dictionary& keywords) {
  AXO_HeadPoller::Settings settings;
  settings.accept = acceptOptions(keywords);
  settings.waitMs = keywordIn(keywords, "wait", 0, kMostMs, -1);
  settings.deadlineMs = keywordIn(keywords, "deadline", 0, kMostMs, 0);
  settings.headBytes = static_cast<size_t>(keywordIn(keywords, "maxhead", 1, kMostHeadBytes, kDefaultHeadBytes));
  settings.waiting = static_cast<size_t>(keywordIn(keywords, "maxwaiting", 1, kMostWaiting, kDefaultWaiting));
  // Kept between calls, together with the connections still waiting in it. The settings are read
  // anew each time, so a changed "maxhead" also applies to connections taken earlier.
  if (!m_poller) m_poller = std::make_unique<AXO_HeadPoller>();
  std::vector<AXO_HeadPoller::Ready> ready;
  int64_t accepted = 0;
  if (!m_poller->collect(*m_server, settings, ready, &accepted)) {
    AXO_Object_SetNone(result);
    return;
  }
  AXO_List connections;
  for (const AXO_HeadPoller::Ready& connection : ready)
    connections.append(AXO_Object(new AXO_Socket(connection.socket, m_poller->intake())));
  AXO_Tuple pair;
  pair.append(connections.getObject());
  pair.appendInt(accepted);
  result = pair.getObject();
}

void AXO_ServerSocket::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  static constexpr struct {
    const char* name;
    int32_t method;
  } kMethods[] = {{"accept", kAccept}, {"accept_ready", kAcceptReady}};
  const char* text = name.cString();
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.method, false);
  AXO_Type::__getattr__(result, name, depth);
}

// ---- Modules ------------------------------------------------------------------------------------

void AXO_Socket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "si", "create");
  EPA_Socket connected(args.get(0).cString(), args.get(1).toInt32());
  result = new AXO_Socket(connected);
}

void AXO_ServerSocket_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ii|o", "create");
  // Anything but a string, an omitted argument included, makes listen get a null address.
  AXO_Object address = args.get(2);
  AXO_Object server(new AXO_ServerSocket());
  static_cast<AXO_ServerSocket*>(server.get())
      ->server()
      .listen(args.get(0).toInt32(), args.get(1).toInt32(), address.is(kAxoStringType) ? address.cString() : nullptr);
  // Assigned only after listen returned, so a failed listen leaves the result as it was.
  result = server;
}

void AXO_Socket_ScriptModule(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.socket", "create", AXO_Socket_Create);
}

void AXO_ServerSocket_ScriptModule(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.serversocket", "create", AXO_ServerSocket_Create);
}

void AXO_Socket_PublishAddresses(const std::vector<std::string>& list) {
  AXO_List texts;
  for (const std::string& address : list) {
    AXO_Object item;
    AXO_String_Set(item, std::string_view(address));
    texts.append(item);
  }
  AXO_Globals::set("ipaddress_list", texts.getObject());
}

void AXO_Socket_RegisterLifecycle() {
  EPA_LifeCycle_Register(AXO_Socket_ScriptModule, nullptr, nullptr);
  EPA_LifeCycle_Register(AXO_ServerSocket_ScriptModule, nullptr, nullptr);
  // Set before the socket lifecycle is registered, so the publisher is in place whenever that
  // lifecycle runs.
  EPA_Socket::setAddressPublisher(AXO_Socket_PublishAddresses);
  EPA_LifeCycle_Register(EPA_Socket::lifecycle, "EPA_ThreadManager,AXO_Globals", "EPA_Socket");
}
