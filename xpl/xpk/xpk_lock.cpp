// xpl/xpk/xpk_lock.cpp — locks and semaphores.
#include "xpl/xpk/xpk_lock.h"

#include <chrono>
#include <new>

#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

void XPK_Lock_Delete(XPK_Lock* lock) { delete lock; }

// The nothrow form yields null on failure, so callers see an XPK_Exception and not std::bad_alloc.
XPK_LockProxy::XPK_LockProxy() : m_lock(new (std::nothrow) XPK_Lock) {
  if (m_lock == nullptr)
    throw XPK_Exception("xpk_threading", __LINE__, "MemoryAllocError", "",
                        XPK_EditionText("Memory Allocation Error $src_file $src_line",
                                        "The call to allocate additional memory failed"));
}

XPK_LockProxy::~XPK_LockProxy() { delete m_lock; }

bool XPK_Semaphore::release(int64_t n) {
  // Notify under the lock: a waiter that returns may destroy the semaphore at once.
  std::lock_guard<std::mutex> guard(m_mutex);
  bool capped = false;
  // Compares with the room left, so the sum cannot overflow. With maximum 5, count 3 and n 4, only
  // 2 are added and the result is false.
  if (n > m_max - m_count) {
    n = m_max - m_count;
    capped = true;
  }
  m_count += n;
  // One unit can satisfy one waiter. For more, all are woken, and those that find the count back
  // at 0 sleep on.
  if (n == 1)
    m_cond.notify_one();
  else if (n > 1)
    m_cond.notify_all();
  return !capped;
}

void XPK_Semaphore::wait() {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_cond.wait(guard, [this] { return m_count > 0; });
  // The mutex is held again here, so no other thread can take the unit between test and decrement.
  --m_count;
}

bool XPK_Semaphore::waitFor(int64_t ms) {
  if (ms < 0) ms = 0;
  std::unique_lock<std::mutex> guard(m_mutex);
  // On a timeout the count is left unchanged.
  if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_count > 0; })) return false;
  --m_count;
  return true;
}

int64_t XPK_Semaphore::count() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_count;
}

void XPK_Semaphore::createFailed() { throw XPK_AssertException("xpk_threading_win32", __LINE__); }
