// xpl/epa/epa_threadmanager.cpp — thread manager, passports and the managed-thread pattern.
#include "xpl/epa/epa_threadmanager.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"
#include "xpl/xpk/xpk_autop.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Runs threads out of a fixed table of slots, each slot holding the passport of one thread.
// startThread fills a free slot, launches the thread and waits until it reports in;
// EPA_RunManagedThread names the thread, waits for the start gate, does the work and hands the
// passport to threadEnded, which frees the slot. stopAll opens the gate and fires shutdown
// handlers until the slots above 0 are empty. The manager's m_lock guards the table and the gate,
// and where a passport's lock is needed too, the manager's is taken first.
constexpr const char kManagerSource[] = "epa_threadmanager";
constexpr const char kPassportSource[] = "epa_threadpassportimpl";

std::atomic<EPA_ThreadManager*> g_manager{nullptr};
std::atomic<const EPA_PassportScriptHooks*> g_hooks{nullptr};
std::atomic<int64_t> g_stopLimitMs{EPA_ThreadManager::kDefaultStopLimitMs};

void defaultStopTimeout(const std::vector<std::string>& running) {
  std::string names;
  for (const auto& n : running) names += (names.empty() ? "" : ", ") + n;
  plat::systemLog(3, "threads still running after the stop time limit: " + names);
  // Ends the process without running destructors of static objects, which the remaining threads
  // may still be using.
  std::_Exit(1);
}
std::atomic<void (*)(const std::vector<std::string>&)> g_stopTimeout{defaultStopTimeout};

void openGate() { EPA_ThreadManager::openStartGate(); }
void releaseCaches() { XPK_Memory_ReleaseThreadCache(true); }

// The name from a format whose only conversion is the slot number.
bool formatName(const char* format, int slot, char* out, size_t size) {
  // Expands %i, %d and %%, and copies other characters as they are: "worker%i" in slot 3 gives
  // "worker3". One byte is held back for the terminator; on a false return the output is
  // unterminated.
  size_t len = 0;
  auto put = [&](char c) {
    if (len + 1 >= size) return false;
    out[len++] = c;
    return true;
  };
  for (const char* p = format != nullptr ? format : ""; *p; ++p) {
    if (p[0] == '%' && (p[1] == 'i' || p[1] == 'd')) {
      char num[16];
      std::snprintf(num, sizeof num, "%d", slot);
      for (const char* n = num; *n; ++n)
        if (!put(*n)) return false;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      if (!put('%')) return false;
      ++p;
    } else if (!put(*p)) {
      return false;
    }
  }
  out[len] = 0;
  return true;
}
}  // namespace

// Keeps the pointer itself, so the hooks must stay alive while passports use them.
void EPA_SetPassportScriptHooks(const EPA_PassportScriptHooks* hooks) { g_hooks.store(hooks); }

// ---- Passport -----------------------------------------------------------------------------------

EPA_ThreadPassportImpl::EPA_ThreadPassportImpl(void* startArgument, int slot)
    : m_slot(slot), m_startArgument(startArgument) {
  resetScriptState();
}

EPA_ThreadPassportImpl::~EPA_ThreadPassportImpl() { dropScriptState(); }

std::string EPA_ThreadPassportImpl::name() {
  XPK_Locker guard(lock());
  return m_name;
}

// The default lock serves until setName installs the thread's own. The acquire load pairs with the
// release store there.
XPK_Lock* EPA_ThreadPassportImpl::lock() const {
  XPK_Lock* own = __atomic_load_n(&m_lock, __ATOMIC_ACQUIRE);
  return own != nullptr ? own : XPK_DefaultLock();
}

void EPA_ThreadPassportImpl::setName(const char* format) {
  char name[128];
  // Thrown before the starter is released and before the wait for the gate, so the caller has to
  // do both, as EPA_RunManagedThread does.
  if (!formatName(format, m_slot, name, sizeof name) || std::strlen(name) > kMaxNameChars)
    throw XPK_AssertException(kPassportSource, __LINE__);
  XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
  if (record != nullptr) {
    record->setName(name);  // creates the thread's own lock
    // Switch locks while holding the old one, so a firing in progress finishes first.
    XPK_Locker guard(lock());
    std::memcpy(m_name, name, std::strlen(name) + 1);
    __atomic_store_n(&m_lock, record->getLock(), __ATOMIC_RELEASE);
  } else {
    XPK_Locker guard(lock());
    std::memcpy(m_name, name, std::strlen(name) + 1);
  }
  // The starter goes first: waiting for the gate before this would hold startThread until the gate
  // opened, and for ever if its caller is the one to open it.
  releaseStarter();
  m_go.wait();
}

void EPA_ThreadPassportImpl::releaseStarter() {
  // The exchange lets one call at most see the semaphore. It lives on startThread's stack and is
  // gone soon after the release, so a second release must not reach it.
  if (XPK_Semaphore* starter = m_starter.exchange(nullptr)) starter->release(1);
}

void EPA_ThreadPassportImpl::setShutdownHandler(EPA_ShutdownHandler* handler) {
  XPK_Locker guard(lock());
  // One handler at a time: the old one must be removed before another is set.
  if (m_handler != nullptr) throw XPK_AssertException(kPassportSource, __LINE__);
  m_handler = handler;
}

void EPA_ThreadPassportImpl::removeShutdownHandler() {
  // Waits for a firing in progress, which holds the same lock, so the handler can be destroyed
  // once this returns.
  XPK_Locker guard(lock());
  m_handler = nullptr;
}

// stopAll calls this again on later rounds, so a handler must bear repeated shutdown() calls.
void EPA_ThreadPassportImpl::fireShutdownHandler() {
  XPK_Locker guard(lock());
  if (m_handler == nullptr) return;
  try {
    m_handler->shutdown();
  } catch (const XPK_Exception&) {
    // A target already gone: nothing left to wake.
  }
}

bool EPA_ThreadPassportImpl::hasShutdownHandler() {
  XPK_Locker guard(lock());
  return m_handler != nullptr;
}

// Takes no lock itself: resetScriptState holds it, and the destructor runs when the passport is
// out of the table.
void EPA_ThreadPassportImpl::dropScriptState() {
  const EPA_PassportScriptHooks* h = g_hooks.load();
  if (h == nullptr) return;
  if (m_shared != nullptr) h->release(m_shared);
  for (void*& d : m_data)
    if (d != nullptr) h->release(d);
  m_shared = nullptr;
  m_data[0] = m_data[1] = nullptr;
}

void EPA_ThreadPassportImpl::resetScriptState() {
  // Held across drop and creation, so getSharedValue on another thread cannot meet released
  // storage.
  XPK_Locker guard(lock());
  dropScriptState();
  const EPA_PassportScriptHooks* h = g_hooks.load();
  if (h == nullptr) return;
  m_shared = h->createShared();
  m_data[0] = h->createData();
  m_data[1] = h->createData();
}

bool EPA_ThreadPassportImpl::getSharedValue(void** out, const char* name) {
  XPK_Locker guard(lock());
  const EPA_PassportScriptHooks* h = g_hooks.load();
  if (h == nullptr || m_shared == nullptr) return false;
  void* v = h->lookup(m_shared, name);
  if (v == nullptr) return false;
  *out = v;
  return true;
}

EPA_ThreadPassport::EPA_ThreadPassport() : m_impl(static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData())) {
  if (m_impl == nullptr)
    throw XPK_Exception("epa_threadpassport", __LINE__, "DevelopmentError", "", "Thread passport is not available.");
}

// ---- Manager ------------------------------------------------------------------------------------

EPA_ThreadManager::EPA_ThreadManager() : m_slotCount(XPK_IsServer() ? kServerSlots : kLaterSlots) {
  // Slot 0 stands for the thread that creates the manager. It was not launched here, so the gate
  // and stop loops begin at 1.
  m_slots[0] = new EPA_ThreadPassportImpl(nullptr, 0);
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current()) t->setUserData(m_slots[0]);
}

EPA_ThreadManager::~EPA_ThreadManager() {
  if (XPK_ThreadGlobal* t = XPK_ThreadGlobal::current())
    if (t->userData() == m_slots[0]) t->setUserData(nullptr);
  delete m_slots[0];
  m_slots[0] = nullptr;
}

EPA_ThreadManager* EPA_ThreadManager::instance() { return g_manager.load(std::memory_order_acquire); }

EPA_ThreadManager* EPA_ThreadManager::require() {
  EPA_ThreadManager* m = instance();
  if (m == nullptr) throw XPK_AssertException(kManagerSource, __LINE__);
  return m;
}

void EPA_ThreadManager::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    if (instance() != nullptr) return;
    XPK_AutoP<EPA_ThreadManager> made(new EPA_ThreadManager);
    g_manager.store(made.release(), std::memory_order_release);
    EPA_LifeCycle_SetGateOpener(openGate);
    EPA_LifeCycle_SetCacheReleaser(releaseCaches);
  } else {
    // Removed before the manager is deleted, so the gate opener cannot run into require() without
    // a manager.
    EPA_LifeCycle_SetGateOpener(nullptr);
    delete g_manager.exchange(nullptr);
  }
}

void EPA_ThreadManager::registerLifecycle() {
  EPA_LifeCycle_Register(lifecycle, "EPA_ThreadShutdown", "EPA_ThreadManager");
}

void EPA_ThreadManager::startThread(EPA_ThreadFunction fn, void* startArgument) { startThread(fn, startArgument, 0); }

namespace {
struct EpaSizedStart {
  EPA_ThreadFunction fn;
  EPA_ThreadPassportImpl* passport;
};
void epaSizedEntry(void* raw) {
  // The started thread owns this record, so it copies and frees it before the thread function
  // runs. If the launch is refused, startThread frees it.
  EpaSizedStart start = *static_cast<EpaSizedStart*>(raw);
  delete static_cast<EpaSizedStart*>(raw);
  start.fn(start.passport);
}
}  // namespace

void EPA_ThreadManager::startThread(EPA_ThreadFunction fn, void* startArgument, size_t stackBytes) {
  EPA_ThreadManager* m = require();
  EPA_ThreadPassportImpl* passport = nullptr;
  {
    XPK_Locker guard(m->m_lock);
    // The first pass searches from the cursor to the end, the second the whole table. With 4
    // slots, the cursor at 3 and only slot 1 free, pass 0 finds nothing and resets the cursor, and
    // pass 1 stops at 1.
    for (int pass = 0; pass < 2 && passport == nullptr; ++pass) {
      for (; m->m_cursor < m->m_slotCount; ++m->m_cursor) {
        if (m->m_slots[m->m_cursor] == nullptr) {
          XPK_AutoP<EPA_ThreadPassportImpl> made(new EPA_ThreadPassportImpl(startArgument, m->m_cursor));
          passport = made.release();
          m->m_slots[m->m_cursor] = passport;
          break;
        }
      }
      if (passport == nullptr) m->m_cursor = 0;
    }
    if (passport == nullptr)
      throw XPK_Exception(kManagerSource, __LINE__, "ApplicationError", "", "Too many threads");
    // Passports made before the gate opens get their token from openStartGate. Both places hold
    // m_lock, so a passport gets one token, not none or two.
    if (m->m_gateOpen) passport->goSemaphore().release(1);
  }
  XPK_Semaphore started;
  // Set before the launch, because the new thread may look for it at once.
  passport->setStarter(&started);
  bool refused = false;
  if (stackBytes != 0) {
    auto* start = new EpaSizedStart{fn, passport};
    refused = !plat::startDetachedThread(epaSizedEntry, start, stackBytes);
    if (refused) delete start;
  } else {
    try {
      std::thread(fn, passport).detach();
    } catch (const std::system_error&) {
      refused = true;
    }
  }
  if (refused) {
    // Refused: give the slot back, or it would stay taken for the life of the process.
    {
      XPK_Locker guard(m->m_lock);
      // Emptied under the lock first, so that no table scan can reach the passport when it is
      // deleted below.
      m->m_slots[passport->slot()] = nullptr;
    }
    delete passport;
    throw XPK_AssertException("xpk_threading_win32", __LINE__);
  }
  // The thread function must release the starter, or this waits for ever. The passport is left
  // alone from here on, as the thread may already have ended and deleted it.
  started.wait();
}

void EPA_ThreadManager::threadEnded(EPA_ThreadPassportImpl* passport) {
  EPA_ThreadManager* m = require();
  if (passport == nullptr) return;
  if (XPK_IsLaterRevision()) XPK_Memory_ReleaseThreadCache(true);
  {
    XPK_Locker guard(m->m_lock);
    const int slot = passport->slot();
    // Slot 0 is excluded, and the pointer is compared so that a slot holding another passport is
    // not cleared.
    if (slot > 0 && slot < m->m_slotCount && m->m_slots[slot] == passport) m->m_slots[slot] = nullptr;
    delete passport;
    // Inside the lock: once the slot is seen free the manager may be deleted.
    m->m_ended.release(1);
  }
}

void EPA_ThreadManager::openStartGate() {
  EPA_ThreadManager* m = require();
  XPK_Locker guard(m->m_lock);
  if (m->m_gateOpen) return;
  m->m_gateOpen = true;
  for (int i = 1; i < m->m_slotCount; ++i)
    if (m->m_slots[i] != nullptr) m->m_slots[i]->goSemaphore().release(1);
}

bool EPA_ThreadManager::gateOpen() {
  XPK_Locker guard(m_lock);
  return m_gateOpen;
}

void EPA_ThreadManager::stopAll() {
  EPA_ThreadManager* m = require();
  // Threads still waiting at the gate could not end otherwise.
  openStartGate();
  // With a limit of 0 the handlers are still fired once, since the deadline is tested after the
  // first round.
  const int64_t deadline = plat::monotonicMs() + g_stopLimitMs.load();
  for (;;) {
    int running = 0;
    {
      XPK_Locker guard(m->m_lock);
      for (int i = 1; i < m->m_slotCount; ++i) {
        if (m->m_slots[i] == nullptr) continue;
        // Fired anew each round, which also reaches a handler installed since the last one.
        m->m_slots[i]->fireShutdownHandler();
        ++running;
      }
    }
    if (running == 0) return;
    if (plat::monotonicMs() >= deadline) {
      std::vector<std::string> names;
      {
        XPK_Locker guard(m->m_lock);
        for (int i = 1; i < m->m_slotCount; ++i)
          if (m->m_slots[i] != nullptr) names.push_back(m->m_slots[i]->name());
      }
      // The default action does not return. If a replacement does, stopAll returns with threads
      // possibly still running.
      g_stopTimeout.load()(names);
      return;
    }
    // An ending thread wakes us; otherwise fire again after 250 ms.
    m->m_ended.waitFor(250);
  }
}

void EPA_ThreadManager::getThreadCount(int* count, int* limit) {
  EPA_ThreadManager* m = require();
  XPK_Locker guard(m->m_lock);
  int n = 0;
  // Counts from slot 0, so the count is 1 when no thread has been started.
  for (int i = 0; i < m->m_slotCount; ++i)
    if (m->m_slots[i] != nullptr) ++n;
  if (count != nullptr) *count = n;
  if (limit != nullptr) *limit = m->m_slotCount;
}

void EPA_ThreadManager::collectSharedValue(std::vector<void*>& out, const char* name) {
  EPA_ThreadManager* m = require();
  XPK_Locker guard(m->m_lock);
  for (int i = 0; i < m->m_slotCount; ++i) {
    void* v = nullptr;
    if (m->m_slots[i] != nullptr && m->m_slots[i]->getSharedValue(&v, name)) out.push_back(v);
  }
}

void EPA_ThreadManager::setSharedValueWhere(const char* name, void* key, void* expected, const char* target,
                                            void* value) {
  EPA_ThreadManager* m = require();
  const EPA_PassportScriptHooks* h = g_hooks.load();
  if (h == nullptr) return;
  XPK_Locker guard(m->m_lock);
  for (int i = 0; i < m->m_slotCount; ++i) {
    EPA_ThreadPassportImpl* p = m->m_slots[i];
    if (p == nullptr) continue;
    // Held over both the match and the store, so the thread cannot replace its storage in between.
    XPK_Locker passportGuard(p->lock());
    void* shared = p->sharedStorage();
    if (shared != nullptr && h->matches(shared, name, key, expected)) h->store(shared, target, value);
  }
}

void EPA_ThreadManager::setStopTimeLimit(int64_t ms) { g_stopLimitMs.store(ms < 0 ? 0 : ms); }
int64_t EPA_ThreadManager::stopTimeLimit() { return g_stopLimitMs.load(); }

void EPA_ThreadManager::setStopTimeoutAction(void (*action)(const std::vector<std::string>&)) {
  g_stopTimeout.store(action != nullptr ? action : defaultStopTimeout);
}

// ---- The managed-thread pattern -----------------------------------------------------------------

void EPA_RunManagedThread(EPA_ThreadPassportImpl* passport, const char* nameFormat,
                          void (*work)(EPA_ThreadPassportImpl*, void*), void* argument) {
  // The record is large (its trace stack); a managed thread's stack has room for it.
  XPK_ThreadGlobal record(false, passport);
  try {
    passport->setName(nameFormat);
  } catch (const XPK_Exception& e) {
    // A bad name: still release the starter, which would otherwise wait for ever.
    plat::systemLog(3, std::string("thread name refused: ") + e.describe());
    passport->releaseStarter();
    // setName threw before its own wait, so the thread waits for the gate here and also uses up
    // its token.
    passport->goSemaphore().wait();
  }
  // An exception leaving a std::thread function would terminate the process, so whatever the work
  // throws is logged and the clean-up below still runs.
  try {
    work(passport, argument);
  } catch (const XPK_Exception& e) {
    plat::systemLog(3, std::string("thread ") + record.getName() + " ended by " + e.getType() + ": " + e.describe());
  } catch (const std::exception& e) {
    plat::systemLog(3, std::string("thread ") + record.getName() + " ended by " + e.what());
  } catch (...) {
    plat::systemLog(3, std::string("thread ") + record.getName() + " ended by an unknown exception");
  }
  passport->resetScriptState();
  XPK_Memory_ReleaseThreadCache(true);
  // Deletes the passport, so it must come last. The record is still alive here, which matters
  // because the passport's lock came from it.
  if (EPA_ThreadManager::instance() != nullptr) EPA_ThreadManager::threadEnded(passport);
}
