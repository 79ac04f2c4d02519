// xpl/xpk/xpk_lock.h — locks, lockers and semaphores.
// XPK_Lock is a recursive lock (a Windows critical section may be re-entered by its owner).
// XPK_Locker enters a given lock, or the process-wide default lock when given none; before that
// lock exists (early start-up) it enters nothing.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

class XPK_Lock {
 public:
  XPK_Lock() = default;
  XPK_Lock(const XPK_Lock&) = delete;
  XPK_Lock& operator=(const XPK_Lock&) = delete;

  void enter() { m_mutex.lock(); }
  bool tryEnter() { return m_mutex.try_lock(); }
  void leave() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

//! Deletes a heap lock (null is ignored).
void XPK_Lock_Delete(XPK_Lock* lock);

//! The process-wide default lock, or null before XPK_InitProcess / after the main record ends.
XPK_Lock* XPK_DefaultLock();

class XPK_Locker {
 public:
  //! Enters `lock`, or the default lock when null (nothing when that does not exist yet).
  explicit XPK_Locker(XPK_Lock* lock = nullptr) : m_lock(lock != nullptr ? lock : XPK_DefaultLock()) {
    if (m_lock != nullptr) m_lock->enter();
  }
  explicit XPK_Locker(XPK_Lock& lock) : m_lock(&lock) { m_lock->enter(); }
  ~XPK_Locker() {
    if (m_lock != nullptr) m_lock->leave();
  }
  XPK_Locker(const XPK_Locker&) = delete;
  XPK_Locker& operator=(const XPK_Locker&) = delete;

 private:
  XPK_Lock* m_lock;
};

//! Owner of a heap lock (the agent's form); a failed allocation raises "MemoryAllocError".
class XPK_LockProxy {
 public:
  XPK_LockProxy();
  ~XPK_LockProxy();
  XPK_LockProxy(const XPK_LockProxy&) = delete;
  XPK_LockProxy& operator=(const XPK_LockProxy&) = delete;
  XPK_Lock* get() const { return m_lock; }

 private:
  XPK_Lock* m_lock;
};

//! A counting semaphore created with count 0 and a maximum count.
class XPK_Semaphore {
 public:
  //! Default maximum of the passport and pulse semaphores.
  static constexpr int64_t kMaxCount = 2000000000;

  explicit XPK_Semaphore(int64_t maxCount = kMaxCount) : m_max(maxCount) {}
  XPK_Semaphore(const XPK_Semaphore&) = delete;
  XPK_Semaphore& operator=(const XPK_Semaphore&) = delete;

  //! Adds `n` to the count (capped at the maximum); false when the cap cut it.
  bool release(int64_t n = 1);
  //! Waits until the count is positive and takes one.
  void wait();
  //! Waits at most `ms` milliseconds (negative counts as 0); true when one was taken.
  bool waitFor(int64_t ms);
  //! The count now (for tests and diagnostics).
  int64_t count();

  //! Raises XPK_AssertException (source xpk_threading_win32) for a failed creation.
  [[noreturn]] static void createFailed();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int64_t m_count = 0;
  int64_t m_max;
};
