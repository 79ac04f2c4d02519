// xpl/platform/plat_msgqueue.cpp — thread message queues (see plat_msgqueue.h).
#include "xpl/platform/plat_msgqueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "xpl/platform/plat_process.h"

namespace plat {

// Keeps one message queue per thread in a process-wide table, so that other threads can reach it
// by thread id. Posting and quitting change a queue's State under its own lock and then wake its
// reader, which waits in get() until a message, a quit or a timer tick is due. The table's lock
// covers finding, making and dropping queues, not their contents. A thread needs a queue, made by
// current(), before postToThread can deliver to it.
struct MessageQueue::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<ThreadMessage> messages;
  bool quit = false;
  int quitCode = 0;
  int timerMs = 0;
  std::chrono::steady_clock::time_point nextTick;
};

namespace {
struct PlatQueueTable {
  std::mutex lock;
  std::map<int64_t, std::shared_ptr<MessageQueue>> queues;
};

PlatQueueTable& platQueueTable() {
  static PlatQueueTable* table = new PlatQueueTable;  // lives to the process's end
  return *table;
}
}  // namespace

MessageQueue::MessageQueue(int64_t threadId) : m_threadId(threadId), m_state(new State) {}
MessageQueue::~MessageQueue() { delete m_state; }

MessageQueue& MessageQueue::current() {
  PlatQueueTable& table = platQueueTable();
  const int64_t id = currentThreadId();
  std::lock_guard<std::mutex> guard(table.lock);
  auto& slot = table.queues[id];
  if (!slot) slot = std::make_shared<MessageQueue>(id);
  return *slot;
}

bool MessageQueue::postToThread(int64_t threadId, const ThreadMessage& message) {
  std::shared_ptr<MessageQueue> queue;
  {
    PlatQueueTable& table = platQueueTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.queues.find(threadId);
    if (found == table.queues.end()) return false;
    // The copied shared_ptr keeps the queue alive once the table lock is released, even if its
    // thread calls forgetCurrent() meanwhile.
    queue = found->second;
  }
  // A posted quit sets the flag instead of joining the deque, so get() still hands out waiting
  // messages first.
  if (message.message == kMessageQuit) queue->quit(static_cast<int>(message.wparam));
  else queue->post(message);
  return true;
}

void MessageQueue::postQuit(int code) { current().quit(code); }

void MessageQueue::forgetCurrent() {
  PlatQueueTable& table = platQueueTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.queues.erase(currentThreadId());
}

void MessageQueue::post(const ThreadMessage& message) {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->messages.push_back(message);
  }
  m_state->wake.notify_all();
}

void MessageQueue::quit(int code) {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->quit = true;
    m_state->quitCode = code;
  }
  m_state->wake.notify_all();
}

void MessageQueue::setTimer(int intervalMs) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->timerMs = intervalMs > 0 ? intervalMs : 0;
  m_state->nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_state->timerMs);
  m_state->wake.notify_all();
}

int MessageQueue::get(ThreadMessage& out) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  for (;;) {
    // Posted messages first, then the quit, as Windows orders them.
    if (!m_state->messages.empty()) {
      out = m_state->messages.front();
      m_state->messages.pop_front();
      return 1;
    }
    if (m_state->quit) {
      // Clearing the flag reports a quit once; a later get() waits again.
      m_state->quit = false;
      out = ThreadMessage{kMessageQuit, m_state->quitCode, 0};
      return 0;
    }
    if (m_state->timerMs > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= m_state->nextTick) {
        // Counting from now gives a late reader one tick, not a burst: with a 100 ms interval read
        // 350 ms late, the next is due 100 ms after this read.
        m_state->nextTick = now + std::chrono::milliseconds(m_state->timerMs);
        out = ThreadMessage{kMessageTimer, 0, 0};
        return 1;
      }
      // Waking proves nothing by itself; the loop checks messages, quit and timer afresh.
      m_state->wake.wait_until(guard, m_state->nextTick);
    } else {
      m_state->wake.wait(guard);
    }
  }
}

}  // namespace plat
