// xpl/epa/epa_shutdownhandler.cpp — the process-wide shutdown list.
#include "xpl/epa/epa_shutdownhandler.h"

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_autop.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Maintains the linked list of shutdown handlers and implements the handlers that release a
// semaphore or stop the managed threads. Each listed handler stores the address of the pointer
// that leads to it, so it can be removed without walking the list. Semaphore handlers do not enter
// this list; they are attached to the waiting thread's passport for as long as they exist.
EPA_ShutdownHandler* g_head = nullptr;
}

EPA_ShutdownHandler::~EPA_ShutdownHandler() { unlink(); }

void EPA_ShutdownHandler::registerWith(EPA_ThreadPassportImpl* passport) {
  // The passport is remembered only after it accepted the handler; if this call raises, m_passport
  // stays null and unregister leaves the other handler alone.
  passport->setShutdownHandler(this);
  m_passport = passport;
}

void EPA_ShutdownHandler::unregister() {
  if (m_passport != nullptr) m_passport->removeShutdownHandler();
  m_passport = nullptr;
}

void EPA_ShutdownHandler::addToProcessList(EPA_ShutdownHandler* handler) {
  if (handler == nullptr)
    throw XPK_Exception("epa_shutdownhandler", __LINE__, "MemoryAllocError", "",
                        XPK_EditionText("Memory Allocation Error $src_file $src_line",
                                        "The call to allocate additional memory failed"));
  XPK_Locker guard;
  // A handler that is already listed moves to the head instead of being linked twice. unlink takes
  // the lock again, so XPK_Locker must allow nesting on one thread.
  handler->unlink();
  handler->m_next = g_head;
  if (g_head != nullptr) g_head->m_prevLink = &handler->m_next;
  g_head = handler;
  handler->m_prevLink = &g_head;
}

EPA_ShutdownHandler* EPA_ShutdownHandler::first() {
  XPK_Locker guard;
  return g_head;
}

EPA_ShutdownHandler* EPA_ShutdownHandler::takeFirst() {
  XPK_Locker guard;
  EPA_ShutdownHandler* h = g_head;
  if (h != nullptr) h->unlink();
  return h;
}

void EPA_ShutdownHandler::unlink() {
  XPK_Locker guard;
  if (m_prevLink == nullptr) return;
  *m_prevLink = m_next;
  // The successor must now point back at whatever led to this handler, which may be g_head itself.
  if (m_next != nullptr) m_next->m_prevLink = m_prevLink;
  m_next = nullptr;
  m_prevLink = nullptr;
}

// ---- Waiting handlers ---------------------------------------------------------------------------

EPA_ShutdownSemaphore::EPA_ShutdownSemaphore(EPA_ThreadPassport& passport, XPK_Semaphore& target) : m_target(target) {
  registerWith(passport.get());
  // Testing after registering leaves no gap: a stop that begins in between is caught by this test
  // or by the registered handler.
  if (!XPK_IsRunning()) m_target.release(1);
}

// The base destructor only leaves the process list, so the passport registration has to be removed
// here.
EPA_ShutdownSemaphore::~EPA_ShutdownSemaphore() { unregister(); }

void EPA_ShutdownSemaphore::shutdown() { m_target.release(1); }

EPA_ShutdownTimeout::EPA_ShutdownTimeout(EPA_ThreadPassport& passport, XPK_Semaphore& target) : m_target(target) {
  registerWith(passport.get());
  if (!XPK_IsRunning()) m_target.release(1);
}

EPA_ShutdownTimeout::~EPA_ShutdownTimeout() { unregister(); }

void EPA_ShutdownTimeout::shutdown() { m_target.release(1); }

// ---- Thread shutdown ----------------------------------------------------------------------------

void EPA_ThreadShutdown::shutdown() {
  if (EPA_ThreadManager::instance() != nullptr) EPA_ThreadManager::stopAll();
}

void EPA_ThreadShutdown::lifecycle(bool start, const char*, void (*)()) {
  if (!start) return;
  XPK_AutoP<EPA_ThreadShutdown> made(new EPA_ThreadShutdown);
  addToProcessList(made.get());
  // Ownership is given up only once the list holds the handler; if adding raises, the auto pointer
  // still owns it.
  made.release();
}

void EPA_ThreadShutdown::registerLifecycle() {
  EPA_LifeCycle_Register(lifecycle, nullptr, "EPA_ThreadShutdown");
}
