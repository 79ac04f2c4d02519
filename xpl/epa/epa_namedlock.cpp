// xpl/epa/epa_namedlock.cpp — the named-lock table and its holders (design: epa_namedlock.h).
#include "xpl/epa/epa_namedlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kEpaNamedLockSource = "epa_namedlock";
constexpr int kEpaNamedLockFirstDelayMs = 50;
constexpr int kEpaNamedLockDelayStepMs = 50;
constexpr int kEpaNamedLockMaxDelayMs = 200;

// A process-unique, nonzero number for the calling thread (0 means "no owner").
uint64_t epaNamedLockThreadId() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}
}  // namespace

// One name of the table. Nodes are made on first use and live as long as the table.
struct EPA_NamedLockNode {
  uint64_t owner = 0;                 //!< thread holding or claiming it exclusively; 0: none
  EPA_NamedLockNode* next = nullptr;  //!< link in the claiming holder's chain
  EPA_NamedLock* claimer = nullptr;   //!< the holder whose chain holds it, or null
  int exclusiveCount = 0;             //!< holders that acquired it exclusively
  int sharedCount = 0;                //!< holders that acquired it shared
};

class EPA_NamedLockImpl {
 public:
  //! Tries every name of `holder` once; true when all were acquired.
  bool tryAcquire(EPA_NamedLock& holder, uint64_t thread);
  void release(EPA_NamedLock& holder);
  //! Waits up to `ms` or until the process stops.
  void pause(int ms);
  void wakeAll() {
    { std::lock_guard<std::mutex> hold(m_mutex); }
    m_wake.notify_all();
  }

 private:
  // Clears the owner of every node the holder claimed (under m_mutex).
  static void dropClaims(EPA_NamedLock& holder);
  static void claim(EPA_NamedLock& holder, EPA_NamedLockNode* node, uint64_t thread);
  // Takes a node out of its claimer's chain and clears its owner.
  static void unclaim(EPA_NamedLockNode* node);

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::unordered_map<std::string, std::unique_ptr<EPA_NamedLockNode>> m_nodes;
  std::unordered_map<uint64_t, int> m_heldByThread;  //!< names held per thread
};

namespace {
std::atomic<EPA_NamedLockImpl*> g_epaNamedLockTable{nullptr};

void epaNamedLockWake(void*) {
  if (EPA_NamedLockImpl* table = g_epaNamedLockTable.load()) table->wakeAll();
}

[[noreturn]] void epaNamedLockRuntimeError(int line, const char* message) {
  throw XPK_Exception(kEpaNamedLockSource, line, "RuntimeError", "", message);
}
}  // namespace

// ==== Table =====================================================================================

void EPA_NamedLockImpl::dropClaims(EPA_NamedLock& holder) {
  for (EPA_NamedLockNode* node = holder.m_claims; node != nullptr;) {
    EPA_NamedLockNode* next = node->next;
    node->owner = 0;
    node->next = nullptr;
    node->claimer = nullptr;
    node = next;
  }
  holder.m_claims = nullptr;
}

void EPA_NamedLockImpl::claim(EPA_NamedLock& holder, EPA_NamedLockNode* node, uint64_t thread) {
  node->owner = thread;
  node->claimer = &holder;
  node->next = holder.m_claims;
  holder.m_claims = node;
}

void EPA_NamedLockImpl::unclaim(EPA_NamedLockNode* node) {
  if (node->claimer != nullptr) {
    EPA_NamedLockNode** link = &node->claimer->m_claims;
    while (*link != nullptr && *link != node) link = &(*link)->next;
    if (*link == node) *link = node->next;
  }
  node->owner = 0;
  node->next = nullptr;
  node->claimer = nullptr;
}

bool EPA_NamedLockImpl::tryAcquire(EPA_NamedLock& holder, uint64_t thread) {
  std::lock_guard<std::mutex> hold(m_mutex);
  const size_t count = holder.m_names.size();
  std::vector<EPA_NamedLockNode*> nodes(count, nullptr);
  auto heldNow = m_heldByThread.find(thread);
  const bool holdsOthers = heldNow != m_heldByThread.end() && heldNow->second > 0;
  bool passed = true;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<EPA_NamedLockNode>& slot = m_nodes[holder.m_names[i]];
    if (!slot) slot = std::make_unique<EPA_NamedLockNode>();
    EPA_NamedLockNode* node = slot.get();
    nodes[i] = node;
    const bool heldHere = node->owner == thread && node->exclusiveCount >= 1;
    if (heldHere) {
      // Never granted while this thread holds it: waiting would last until the process ends.
      dropClaims(holder);
      epaNamedLockRuntimeError(__LINE__, "Recursive Named Locks are not allowed");
    }
    // A claim (an owner that does not hold the name yet) gives way to a thread that holds other
    // names: that thread may be what the claimer waits for.
    const bool onlyClaimed = node->owner != 0 && node->owner != thread && node->exclusiveCount == 0;
    if (holder.m_modes[i] == 0) {
      if (onlyClaimed && holdsOthers) unclaim(node);
      if (node->owner != 0 && node->owner != thread) {
        passed = false;
        continue;
      }
      if (node->owner == 0) claim(holder, node, thread);
      if (node->sharedCount != 0) passed = false;
    } else if (node->owner != 0 && !(onlyClaimed && holdsOthers)) {
      passed = false;
    }
  }
  if (!passed) {
    // Nor does a thread holding other names keep claims: they could close a circle of waits.
    if (holdsOthers) dropClaims(holder);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (holder.m_modes[i] == 0) ++nodes[i]->exclusiveCount;
    else ++nodes[i]->sharedCount;
    holder.m_slots[i] = nodes[i];
  }
  m_heldByThread[thread] += static_cast<int>(count);
  return true;
}

void EPA_NamedLockImpl::release(EPA_NamedLock& holder) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    int released = 0;
    for (size_t i = 0; i < holder.m_slots.size(); ++i) {
      EPA_NamedLockNode* node = holder.m_slots[i];
      if (node == nullptr) continue;
      if (holder.m_modes[i] == 0) --node->exclusiveCount;
      else --node->sharedCount;
      holder.m_slots[i] = nullptr;
      ++released;
    }
    dropClaims(holder);
    if (released > 0) {
      auto held = m_heldByThread.find(holder.m_thread);
      if (held != m_heldByThread.end() && (held->second -= released) <= 0) m_heldByThread.erase(held);
    }
  }
  // Waiters poll; a release lets them try again at once.
  m_wake.notify_all();
}

void EPA_NamedLockImpl::pause(int ms) {
  // The flag is read under the mutex and the stop clears it before it wakes us, so no wake is
  // lost between the look and the wait.
  std::unique_lock<std::mutex> hold(m_mutex);
  if (!XPK_IsRunning()) return;
  m_wake.wait_for(hold, std::chrono::milliseconds(ms));
}

// ==== Holder ====================================================================================

EPA_NamedLock::~EPA_NamedLock() {
  try {
    unlock();
  } catch (const XPK_Exception&) {
    // A destructor never raises; the table is gone only after every holder ended.
  }
}

void EPA_NamedLock::add(const std::string& group, const std::string& name, int mode) {
  if (static_cast<int>(m_names.size()) >= kMaxNames) epaNamedLockRuntimeError(__LINE__, "Too many named locks");
  m_names.push_back(group + ":" + name);
  m_modes.push_back(mode == 0 ? 0 : 1);
  m_slots.push_back(nullptr);
}

void EPA_NamedLock::addText(const char* group, const char* name, int mode) {
  add(group != nullptr ? group : "", name != nullptr ? name : "", mode);
}

void EPA_NamedLock::lock() {
  if (m_locked) return;
  EPA_NamedLockImpl* table = g_epaNamedLockTable.load();
  XPK_ASSERT(kEpaNamedLockSource, table != nullptr);
  const uint64_t thread = epaNamedLockThreadId();
  int delayMs = kEpaNamedLockFirstDelayMs;
  while (XPK_IsRunning()) {
    if (table->tryAcquire(*this, thread)) {
      m_thread = thread;
      m_locked = true;
      return;
    }
    table->pause(delayMs);
    if (delayMs < kEpaNamedLockMaxDelayMs) delayMs += kEpaNamedLockDelayStepMs;
  }
  // Stopped while waiting: the names are not held, so the caller must not go on.
  table->release(*this);
  throw XPK_Exception(kEpaNamedLockSource, __LINE__, "SystemExit", "", "");
}

void EPA_NamedLock::unlock() {
  EPA_NamedLockImpl* table = g_epaNamedLockTable.load();
  if (table == nullptr) {
    m_locked = false;
    return;
  }
  if (!m_locked && m_claims == nullptr) return;
  table->release(*this);
  m_locked = false;
}

// ==== Lifecycle =================================================================================

void EPA_NamedLock_Lifecycle(bool start, const char*, void (*)()) {
  if (start) {
    if (g_epaNamedLockTable.load() == nullptr) g_epaNamedLockTable.store(new EPA_NamedLockImpl());
    try {
      XPK_AddShutdownFunction(epaNamedLockWake, nullptr);
    } catch (const XPK_Exception&) {
      // No slot left: waiting locks still see the stop at their next look (at most 200 ms).
    }
    return;
  }
  delete g_epaNamedLockTable.exchange(nullptr);
}

void EPA_NamedLock_RegisterLifecycle() { EPA_LifeCycle_Register(EPA_NamedLock_Lifecycle, nullptr, "EPA_NamedLock"); }
