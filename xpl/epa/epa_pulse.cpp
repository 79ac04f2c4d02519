// xpl/epa/epa_pulse.cpp — the pulse thread and its callback lists.
#include "xpl/epa/epa_pulse.h"

#include <atomic>

#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_autop.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kEpaPulseSource[] = "epa_pulse";
std::atomic<EPA_Pulse*> g_pulse{nullptr};

EPA_Pulse* requirePulse() {
  EPA_Pulse* p = g_pulse.load(std::memory_order_acquire);
  if (p == nullptr) throw XPK_AssertException(kEpaPulseSource, __LINE__);
  return p;
}

// Waits on `semaphore` at most `ms`, with a shutdown handler so that a stop cuts the wait short.
void waitWithHandler(XPK_Semaphore& semaphore, int64_t ms) {
  EPA_ThreadPassport passport;
  EPA_ShutdownTimeout handler(passport, semaphore);
  if (ms < 0)
    semaphore.wait();
  else
    semaphore.waitFor(ms);
}
}  // namespace

EPA_Pulse* EPA_Pulse::instance() { return g_pulse.load(std::memory_order_acquire); }

void EPA_Pulse::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    if (EPA_ThreadManager::instance() == nullptr) throw XPK_AssertException("epa_threadmanager", __LINE__);
    XPK_AutoP<EPA_Pulse> made(new EPA_Pulse);
    EPA_Pulse* pulse = made.get();
    g_pulse.store(pulse, std::memory_order_release);
    try {
      EPA_ThreadManager::startThread(threadEntry, pulse);
    } catch (...) {
      g_pulse.store(nullptr);
      throw;
    }
    made.release();
  } else {
    // The thread manager's stop has ended the pulse thread before this module stops.
    delete g_pulse.exchange(nullptr);
  }
}

void EPA_Pulse::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, "EPA_ThreadManager", "EPA_Pulse"); }

void EPA_Pulse::add(Callback* list, Callback callback, const char* message, int line) {
  EPA_Pulse* p = requirePulse();
  XPK_Locker guard(p->m_lock);
  for (int i = 0; i < kListEntries; ++i) {
    if (list[i] == nullptr) {
      list[i] = callback;
      return;
    }
  }
  throw XPK_Exception(kEpaPulseSource, line, "RuntimeError", "", message);
}

void EPA_Pulse::add1Second(Callback callback) {
  add(requirePulse()->m_list1, callback, "Too many functions on the 1 second list", __LINE__);
}
void EPA_Pulse::add7Second(Callback callback) {
  add(requirePulse()->m_list7, callback, "Too many functions on the 7 second list", __LINE__);
}
void EPA_Pulse::add31Second(Callback callback) {
  add(requirePulse()->m_list31, callback, "Too many functions on the 31 second list", __LINE__);
}

void EPA_Pulse::start() { requirePulse()->m_started.release(1); }

void EPA_Pulse::runList(Callback* list) {
  EPA_ThreadPassportImpl* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  for (int i = 0; i < kListEntries && list[i] != nullptr; ++i) {
    if (passport != nullptr) passport->resetScriptState();
    try {
      list[i]();
    } catch (const XPK_Exception&) {
      // A failing callback does not keep the others from their beat.
    }
  }
}

void EPA_Pulse::tick() {
  {
    XPK_Locker guard(m_lock);
    runList(m_list1);
    if (m_tick7 == 0) {
      runList(m_list7);
      if (XPK_IsServer()) XPK_Memory_ReleaseThreadCache(true);
    }
    if (m_tick31 == 0) runList(m_list31);
  }
  if (XPK_IsLaterRevision()) XPK_Memory_ReleaseThreadCache(true);
  m_tick7 = m_tick7 == 7 ? 0 : m_tick7 + 1;
  m_tick31 = m_tick31 == 31 ? 0 : m_tick31 + 1;
}

void EPA_Pulse::tickLoop() {
  XPK_Semaphore wait(1000);
  while (XPK_IsRunning()) {
    // The lists run inside tick(); the wait begins after them, so a beat lasts a second plus
    // the time its callbacks take.
    tick();
    if (!XPK_IsRunning()) break;
    waitWithHandler(wait, kTickMs);
  }
}

void EPA_Pulse::threadMain(EPA_ThreadPassportImpl*, void* argument) {
  auto* pulse = static_cast<EPA_Pulse*>(argument);
  if (XPK_IsLaterRevision()) waitWithHandler(pulse->m_started, -1);
  while (XPK_IsRunning()) {
    try {
      pulse->tickLoop();
    } catch (const XPK_Exception&) {
      // Keep the beat while the process runs.
    }
  }
}

void EPA_Pulse::threadEntry(EPA_ThreadPassportImpl* passport) {
  EPA_Pulse* pulse = static_cast<EPA_Pulse*>(passport->startArgument());
  EPA_RunManagedThread(passport, XPK_IsServer() ? "pulse_%i" : "1 Second Pulse", threadMain, pulse);
}
