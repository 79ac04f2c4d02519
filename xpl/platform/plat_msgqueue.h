// xpl/platform/plat_msgqueue.h — thread message queues: the message loop of a program's main
// thread, woken by posted messages, a quit and a periodic timer.
//
// Windows mapping: GetMessage/DispatchMessage → MessageQueue::get on the calling thread's queue;
// PostThreadMessage → postToThread; PostQuitMessage → postQuit (to the calling thread's own
// queue, made when it has none, as Windows does); SetTimer without a window → setTimer, which
// delivers kMessageTimer to the queue's reader every interval.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr uint32_t kMessageQuit = 0x0012;
inline constexpr uint32_t kMessageTimer = 0x0113;

struct ThreadMessage {
  uint32_t message = 0;
  int64_t wparam = 0;
  int64_t lparam = 0;
};

class MessageQueue {
 public:
  //! The calling thread's queue, made on first use.
  static MessageQueue& current();
  //! Queues a message for the thread with that id (plat::currentThreadId); false when the
  //! thread has no queue.
  static bool postToThread(int64_t threadId, const ThreadMessage& message);
  //! Marks a quit with `code` in the calling thread's queue.
  static void postQuit(int code);
  //! Drops the calling thread's queue (a thread that ends its loop).
  static void forgetCurrent();

  //! The next message: 1 with a message, 0 for a quit (`out.wparam` holds its code); waits as
  //! long as needed. A timer message is produced when the timer's interval has passed.
  int get(ThreadMessage& out);
  //! Starts (or restarts) the queue's timer; 0 stops it.
  void setTimer(int intervalMs);
  int64_t threadId() const { return m_threadId; }

  struct State;
  explicit MessageQueue(int64_t threadId);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  void post(const ThreadMessage& message);
  void quit(int code);

 private:
  int64_t m_threadId;
  State* m_state;
};

}  // namespace plat
