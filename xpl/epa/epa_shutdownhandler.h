// xpl/epa/epa_shutdownhandler.h — shutdown handlers and the process-wide shutdown list.
// A handler undoes one blocking wait at shutdown (wakes a semaphore, unblocks a socket). The
// process-wide list holds handlers that EPA_LifeCycleControl::shutdown drains before the modules
// stop; its usual member stops every managed thread.
//
// Waiting handlers are built on the waiting thread's stack around the blocking call: the
// constructor registers the handler with the thread's passport, the destructor removes it. The
// thread manager fires the registered handler of every thread at stop, under the passport's lock,
// so a handler is never fired after its thread removed it.
#pragma once

class EPA_ThreadPassport;
class EPA_ThreadPassportImpl;
class XPK_Semaphore;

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

 protected:
  //! Registers with `passport` (a second handler on the thread raises XPK_AssertException).
  void registerWith(EPA_ThreadPassportImpl* passport);
  //! Removes the registration made by registerWith.
  void unregister();
  EPA_ThreadPassportImpl* passport() const { return m_passport; }

 private:
  EPA_ThreadPassportImpl* m_passport = nullptr;  //!< of the thread that registered, or null
  EPA_ShutdownHandler* m_next = nullptr;
  EPA_ShutdownHandler** m_prevLink = nullptr;  //!< previous handler's m_next, or the list head
};

//! Wakes a thread waiting on a semaphore by releasing it once. Built after the process stopped
//! running it releases the semaphore at once, so a wait begun during shutdown does not block.
class EPA_ShutdownSemaphore : public EPA_ShutdownHandler {
 public:
  EPA_ShutdownSemaphore(EPA_ThreadPassport& passport, XPK_Semaphore& target);
  ~EPA_ShutdownSemaphore() override;
  void shutdown() override;

 private:
  XPK_Semaphore& m_target;
};

//! The same for the semaphore of a timed wait.
class EPA_ShutdownTimeout : public EPA_ShutdownHandler {
 public:
  EPA_ShutdownTimeout(EPA_ThreadPassport& passport, XPK_Semaphore& target);
  ~EPA_ShutdownTimeout() override;
  void shutdown() override;

 private:
  XPK_Semaphore& m_target;
};

//! The process-wide list's member that stops every managed thread.
class EPA_ThreadShutdown : public EPA_ShutdownHandler {
 public:
  //! stopAll of the thread manager, when one exists.
  void shutdown() override;
  //! Init function of the lifecycle module "EPA_ThreadShutdown": at start adds a new handler at
  //! the head of the process-wide list; at stop nothing (the drain deleted it).
  static void lifecycle(bool start, const char* text, void (*function)());
  //! Registers the module (no dependencies).
  static void registerLifecycle();
};
