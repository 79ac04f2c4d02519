// xpl/epa/epa_shutdownhandler.h — shutdown handlers and the process-wide shutdown list.
// A handler undoes one blocking wait at shutdown (wakes a semaphore, unblocks a socket). The
// process-wide list holds handlers that EPA_LifeCycleControl::shutdown drains before the modules
// stop; its usual member stops every managed thread.
#pragma once

class EPA_ShutdownHandler {
 public:
  EPA_ShutdownHandler() = default;
  virtual ~EPA_ShutdownHandler();
  EPA_ShutdownHandler(const EPA_ShutdownHandler&) = delete;
  EPA_ShutdownHandler& operator=(const EPA_ShutdownHandler&) = delete;

  //! Undoes the wait this handler stands for. Must not raise for a target already gone.
  virtual void shutdown() = 0;
  //! Called periodically while a stop is in progress; nothing in the base.
  virtual void tick() {}

  //! True while the handler is in the process-wide list.
  bool isListed() const { return m_prevLink != nullptr; }

  //! Adds `handler` at the head of the process-wide list; the list owns it from then on (it is
  //! deleted by the drain). A null handler raises "MemoryAllocError".
  static void addToProcessList(EPA_ShutdownHandler* handler);
  //! Unlinks and returns the first handler of the process-wide list, or null when it is empty.
  static EPA_ShutdownHandler* takeFirst();
  //! The first handler of the process-wide list (borrowed), or null.
  static EPA_ShutdownHandler* first();
  //! Unlinks `this` from the process-wide list (no-op when not listed).
  void unlink();

 private:
  EPA_ShutdownHandler* m_next = nullptr;
  EPA_ShutdownHandler** m_prevLink = nullptr;  //!< previous handler's m_next, or the list head
};
