// xpl/axo/modules/axo_threadpool.cpp — the interpreter thread pool, its workers, clock and module.
#include "xpl/axo/modules/axo_threadpool.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_threadpriority.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
const char kAxoThreadPoolSource[] = "axo_threadpool.cpp";
constexpr int32_t kPoolJobProgramLines = 64;
constexpr int kPoolIdleLooks = 64;
constexpr int32_t kPoolJobProgramTokens = 1024;

std::mutex g_poolInstanceLock;
AXO_ThreadPool* g_pool = nullptr;
std::atomic<AXO_ThreadPoolFailureRecorder> g_recorder{nullptr};

AXO_Object poolInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

AXO_ThreadPool& requirePool() {
  AXO_ThreadPool* pool = AXO_ThreadPool::instance();
  if (pool == nullptr) throw XPK_AssertException(kAxoThreadPoolSource, __LINE__);
  return *pool;
}

//! The text form of a value read back; false when it does not read back as an equal value.
bool poolReadBack(const AXO_Object& value, AXO_Object& fresh) {
  std::string text;
  AXO_Object_ToExactString(value, text);
  try {
    size_t pos = 0;
    AXO_Object_ParseLiteral(text, pos, fresh, false);
    if (text.find_first_not_of(" \t\r\n", pos) != std::string::npos) return false;
    return !fresh.isEmpty() && AXO_Object_Equal(value, fresh);
  } catch (const XPK_Exception&) {
    return false;  // also a comparison the read-back value refuses
  }
}

//! Applies a level when it is not the one the worker has (`applied`), and where nice values apply.
//! The pool lock for the short sections of schedule and nextJob: a few tries before the wait,
//! since a sleeping waiter costs two context switches where the holder needs microseconds.
class PoolSpinLocker {
 public:
  explicit PoolSpinLocker(XPK_Lock& lock) : m_lock(lock) {
    for (int i = 0; i < 200; ++i)
      if (m_lock.tryEnter()) return;
    m_lock.enter();
  }
  ~PoolSpinLocker() { m_lock.leave(); }
  PoolSpinLocker(const PoolSpinLocker&) = delete;
  PoolSpinLocker& operator=(const PoolSpinLocker&) = delete;

 private:
  XPK_Lock& m_lock;
};

void poolApplyNice(plat::ThreadPriority level, int& applied) {
  if (static_cast<int>(level) == applied || !AXO_ThreadPool::appliesNiceValues()) return;
  plat::setCurrentThreadPriority(level);
  applied = static_cast<int>(level);
}
}  // namespace

// ---- Queue ----------------------------------------------------------------------------------------

AXO_ThreadPoolQueue::AXO_ThreadPoolQueue(const std::string& queueName) : AXO_Type(kAxoThreadPoolQueueType), name(queueName) {
  AXO_Dict_New(state);
}

AXO_ThreadPoolQueue::~AXO_ThreadPoolQueue() = default;

void AXO_ThreadPoolQueue::beginJob() {
  XPK_Locker guard(lock);
  ++running;
}

void AXO_ThreadPoolQueue::endJob() {
  XPK_Locker guard(lock);
  if (running > 0) --running;
}

int32_t AXO_ThreadPoolQueue::activeCount() {
  XPK_Locker guard(lock);
  return running;
}

bool AXO_ThreadPoolQueue::rebuildLists(bool withState) {
  // The waiting jobs in their dictionary form, keyed by sequence number.
  AXO_Dictionary waiting;
  for (size_t i = 0; i < jobs.size(); ++i) waiting.set(poolInt(head + static_cast<int64_t>(i)), jobs[i]);
  AXO_Object freshJobs, freshState;
  if (!poolReadBack(waiting.getObject(), freshJobs) || !freshJobs.is(kAxoDictType)) return false;
  if (withState && (!poolReadBack(state, freshState) || !freshState.is(kAxoDictType))) return false;
  std::deque<AXO_Object> rebuilt;
  const AXO_Dictionary fresh(freshJobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    AXO_Object job = fresh.get(poolInt(head + static_cast<int64_t>(i)));
    if (job.isEmpty()) return false;
    rebuilt.push_back(job);
  }
  AXO_Object oldState = state;
  jobs.swap(rebuilt);
  if (withState) state = freshState;
  return true;
}

// ---- Workers --------------------------------------------------------------------------------------

struct AXO_ThreadPool::Worker {
  XPK_Lock lock;
  XPK_Semaphore semaphore;
  AXO_Object job;    //!< the job being run (empty while idle)
  AXO_Object queue;  //!< its queue
  std::atomic<bool> busy{false};  //!< running or woken for a job; changed under the pool lock

  void wake() {
    XPK_Locker guard(lock);
    semaphore.release(1);
  }
};

namespace {
struct PoolWorkerStart {
  std::shared_ptr<AXO_ThreadPool::Worker> worker;
};

//! The job's run: fresh interpreter, the queue's state, the parameters; the final state back.
void poolRunJob(AXO_ThreadPoolQueue& queue, const AXO_Tuple& job) {
  const AXO_Object entry = job.get(1);
  AXO_Object params = job.get(2);
  if (!params.is(kAxoDictType))
    AXO_Raise(kAxoThreadPoolSource, __LINE__, "TypeError", "", "Job parameters must be a dictionary", nullptr);
  AXO_Object state;
  {
    XPK_Locker guard(queue.lock);
    state = queue.state;
  }
  AXO_Module::prepare();
  AXO_Interpreter interpreter;
  // A job's program starts small, as the thread queues' do; it grows when it needs to.
  interpreter.setInitialCapacity(kPoolJobProgramLines, kPoolJobProgramTokens);
  // The state is copied: a job that fails leaves the queue's state as it was. The parameters are
  // copied once (a run again after a MemoryError starts from them as scheduled); the globals of
  // the single parameters are the copy's values.
  interpreter.setGlobal("state", state);
  AXO_Object own;
  AXO_Object_Copy(params, own);
  params = own;
  const AXO_Object& ns = interpreter.globals();
  ns->__setattr__(AXO_String_New("params"), params);
  AXO_DictType* d = PyDict_SafeCast(params);
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* key = d->keyAt(i);
    if (key == nullptr) continue;
    const AXO_Object name(key);
    if (!name.is(kAxoStringType)) continue;
    ns->__setattr__(name, AXO_Object(d->valueAt(i)));
  }
  interpreter.runModule(AXO_Object_AsString(entry).c_str());
  AXO_Object finalState, copy;
  interpreter.globals()->__getattr__(finalState, AXO_String_New("state"), 0);
  if (finalState.isEmpty()) return;
  AXO_Object_Copy(finalState, copy);
  {
    XPK_Locker guard(queue.lock);
    std::swap(queue.state, copy);
  }
  // The state it replaces is freed here, after the lock: the other workers wait on it meanwhile.
}

void poolRecordFailure(const XPK_Exception& e) {
  try {
    AXO_ThreadPoolFailureRecorder recorder = g_recorder.load();
    if (recorder != nullptr)
      recorder(e);
    else
      AXO_ThreadPool::pushFailureRecord(e);
  } catch (const XPK_Exception& inner) {
    plat::systemLog(3, std::string("thread pool: a job failure could not be recorded: ") + inner.describe() +
                           " (the job raised " + e.getType() + ": " + e.describe() + ")");
  }
}

//! Runs the job again after a MemoryError, until two in a row come from the same place.
void poolRunWithRetry(AXO_ThreadPoolQueue& queue, const AXO_Tuple& job) {
  std::string lastFile;
  int lastLine = -1;
  for (;;) {
    try {
      poolRunJob(queue, job);
      return;
    } catch (const XPK_Exception& e) {
      if (std::strcmp(e.getType(), "MemoryError") != 0) {
        poolRecordFailure(e);
        return;
      }
      const std::string file = e.getFile() != nullptr ? e.getFile() : "";
      if (file == lastFile && e.getLine() == lastLine) {
        poolRecordFailure(e);
        return;
      }
      lastFile = file;
      lastLine = e.getLine();
    }
  }
}

void poolWorkerLoop(EPA_ThreadPassportImpl* passport, AXO_ThreadPool::Worker& worker) {
  // The level of the last job's class stays while the worker waits (a sleeping thread's nice
  // value orders nothing) and changes only when a job of another class comes: no system call
  // per job.
  int applied = static_cast<int>(plat::ThreadPriority::normal);
  bool looked = false;
  while (XPK_IsRunning()) {
    AXO_ThreadPool* pool = AXO_ThreadPool::instance();
    if (pool == nullptr) return;
    AXO_Object job, queueHolder;
    if (!pool->nextJobFor(worker, job, queueHolder)) {
      // A short look for the next job before the sleep: a producer a little slower than the
      // workers would otherwise cost a sleep and a wake per job.
      // One look per idle spell: jobs that wait on a queue at its limit must not keep it awake.
      bool soon = false;
      for (int i = 0; i < kPoolIdleLooks && !soon && !looked; ++i) {
        std::this_thread::yield();
        soon = pool->hasWaitingJobs();
      }
      looked = true;
      if (soon) continue;
      looked = false;
      XPK_Memory_ReleaseThreadCache(true);
      EPA_ThreadPassport current;
      EPA_ShutdownSemaphore handler(current, worker.semaphore);
      worker.semaphore.wait();
      continue;
    }
    looked = false;
    {
      XPK_Locker guard(worker.lock);
      worker.job = job;
      worker.queue = queueHolder;
    }
    auto* queue = static_cast<AXO_ThreadPoolQueue*>(queueHolder.get());
    passport->resetScriptState();
    int32_t cls;
    {
      XPK_Locker guard(queue->lock);
      cls = queue->priorityClass;
    }
    poolApplyNice(cls == 0 ? plat::ThreadPriority::lowest
                           : cls == 1 ? plat::ThreadPriority::belowNormal : plat::ThreadPriority::normal,
                  applied);
    XPK_ThreadGlobal* record = XPK_ThreadGlobal::current();
    if (record != nullptr) record->background = cls == 0;
    try {
      poolRunWithRetry(*queue, AXO_Tuple(job));
    } catch (const std::exception& e) {
      plat::systemLog(3, std::string("thread pool: job ended by ") + e.what());
    } catch (...) {
      // No Lua frame sits above this loop: the worker lives on and its queue gets its slot back.
      plat::systemLog(3, "thread pool: job ended by an unknown exception");
    }
    if (record != nullptr) record->background = false;
    queue->endJob();
    {
      XPK_Locker guard(worker.lock);
      worker.job.reset();
      worker.queue.reset();
    }
    if (record != nullptr) record->runReleaseCallbacks();
  }
}

void poolWorkerEntry(EPA_ThreadPassportImpl* passport) {
  std::unique_ptr<PoolWorkerStart> start(static_cast<PoolWorkerStart*>(passport->startArgument()));
  std::shared_ptr<AXO_ThreadPool::Worker> worker = start->worker;
  start.reset();
  EPA_RunManagedThread(passport, "Interpreter #%i",
                       [](EPA_ThreadPassportImpl* p, void* w) { poolWorkerLoop(p, *static_cast<AXO_ThreadPool::Worker*>(w)); },
                       worker.get());
  XPK_Memory_ReleaseThreadCache(true);
}
}  // namespace

// ---- Pool -----------------------------------------------------------------------------------------

AXO_ThreadPool* AXO_ThreadPool::instance() {
  std::lock_guard<std::mutex> hold(g_poolInstanceLock);
  return g_pool;
}

void AXO_ThreadPool::setFailureRecorder(AXO_ThreadPoolFailureRecorder recorder) { g_recorder.store(recorder); }

void AXO_ThreadPool::pushFailureRecord(const XPK_Exception& exception) {
  AXO_Object value, details;
  AXO_Interpreter_ExceptionToValue(exception, value);
  value->__getattr__(details, AXO_String_New("details"), 0);
  if (details.isEmpty()) details = AXO_String_New(exception.describe());
  AXO_Dictionary record;
  record.setInt("time", plat::unixTime());
  record.set("details", details);
  AXO_Globals::qpush(AXO_String_New("diagnostics_exceptions"), record.getObject());
}

bool AXO_ThreadPool::appliesNiceValues() {
  static const bool reversible = plat::threadNiceReversible();
  return reversible;
}

void AXO_ThreadPool::scheduleLocked(const AXO_Object& copy) {
  AXO_Tuple tuple(copy);
  if (tuple.size() < 3)
    AXO_Raise(kAxoThreadPoolSource, __LINE__, "IndexError", "", "tuple index out of range", nullptr);
  AXO_Object queueHolder;
  AXO_Dict_GetItem(m_queues.getObject(), tuple.get(0), queueHolder);  // KeyError for an unknown queue
  auto* queue = static_cast<AXO_ThreadPoolQueue*>(queueHolder.get());
  XPK_Locker guard(queue->lock);
  if (queue->head == queue->tail) {
    queue->head = queue->tail = 0;
    queue->jobs.clear();
  }
  queue->jobs.push_back(copy);
  m_waitingJobs.fetch_add(1);
  ++queue->tail;
}

void AXO_ThreadPool::wakeIdle() {
  for (auto& slot : m_workers) {
    if (!slot) return;
    bool idle = false;
    // Woken for this job: the next schedule wakes another.
    if (slot->busy.compare_exchange_strong(idle, true)) {
      slot->wake();
      return;
    }
  }
}

void AXO_ThreadPool::schedule(const AXO_Object& job) {
  AXO_ThreadPool& pool = requirePool();
  AXO_Object copy;
  AXO_Object_Copy(job, copy);  // made before the lock: the workers wait on it meanwhile
  PoolSpinLocker guard(pool.m_lock);
  pool.scheduleLocked(copy);
  pool.wakeIdle();
}

void AXO_ThreadPool::schedule(const char* queue, const char* entry, const AXO_Object& parameters) {
  AXO_Tuple job;
  job.append(AXO_String_New(queue));
  job.append(AXO_String_New(entry));
  job.append(parameters);
  schedule(job.getObject());
}

void AXO_ThreadPool::setQueue(const std::string& name, int32_t priorityClass, int32_t limit) {
  XPK_Locker guard(m_lock);
  const AXO_Object key = AXO_String_New(name);
  AXO_Object found = m_queues.get(key);
  if (found.isEmpty()) {
    found = AXO_Object(new AXO_ThreadPoolQueue(name));
    m_queues.set(key, found);
  }
  auto* queue = static_cast<AXO_ThreadPoolQueue*>(found.get());
  {
    XPK_Locker queueGuard(queue->lock);
    queue->priorityClass = priorityClass;
    queue->limit = limit;
  }
  // A raised limit may let a waiting job go now.
  wakeIdle();
}

void AXO_ThreadPool::setWorkers(int32_t count) {
  if (count < 0 || count > kMaxWorkers)
    AXO_Raise(kAxoThreadPoolSource, __LINE__, "ApplicationError", "", "Illegal number of threads specified", nullptr);
  XPK_Locker guard(m_lock);
  int32_t have = 0;
  for (auto& slot : m_workers)
    if (slot) ++have;
  for (int32_t i = 0; i < kMaxWorkers && have < count; ++i) {
    if (m_workers[i]) continue;
    auto worker = std::make_shared<Worker>();
    worker->busy.store(true);  // until its first look for a job
    worker->semaphore.release(1);
    m_workers[i] = worker;
    auto* start = new PoolWorkerStart{worker};
    try {
      EPA_ThreadManager::startThread(poolWorkerEntry, start, kWorkerStackBytes);
    } catch (...) {
      delete start;
      m_workers[i].reset();
      throw;
    }
    ++have;
  }
}

int32_t AXO_ThreadPool::workerCount() {
  XPK_Locker guard(m_lock);
  int32_t n = 0;
  for (auto& slot : m_workers)
    if (slot) ++n;
  return n;
}

bool AXO_ThreadPool::nextJob(AXO_Object& job, AXO_Object& queueOut) {
  XPK_Locker guard(m_lock);
  AXO_DictType* d = m_queues.dict();
  for (int32_t cls = 2; cls >= 0; --cls) {
    for (int32_t i = 0; i < d->capacity(); ++i) {
      if (d->keyAt(i) == nullptr) continue;
      auto* queue = static_cast<AXO_ThreadPoolQueue*>(d->valueAt(i));
      XPK_Locker queueGuard(queue->lock);
      if (queue->priorityClass != cls || queue->head == queue->tail || queue->running >= queue->limit) continue;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      m_waitingJobs.fetch_sub(1);
      ++queue->head;
      ++queue->running;
      queueOut = AXO_Object(queue);
      return true;
    }
  }
  return false;
}

bool AXO_ThreadPool::nextJobFor(Worker& worker, AXO_Object& job, AXO_Object& queue) {
  // Under the pool lock, so that a schedule never sees this worker busy once it gave up.
  PoolSpinLocker guard(m_lock);
  if (nextJob(job, queue)) return true;
  worker.busy.store(false);
  return false;
}

void AXO_ThreadPool::getJobCounts(AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Dictionary all;
  AXO_DictType* d = m_queues.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* key = d->keyAt(i);
    if (key == nullptr) continue;
    auto* queue = static_cast<AXO_ThreadPoolQueue*>(d->valueAt(i));
    AXO_Dictionary counts;
    {
      XPK_Locker queueGuard(queue->lock);
      counts.setInt("lo", queue->head);
      counts.setInt("hi", queue->tail);
    }
    all.set(AXO_Object(key), counts.getObject());
  }
  result = all.getObject();
}

void AXO_ThreadPool::compact() {
  XPK_Locker guard(m_lock);
  AXO_DictType* d = m_queues.dict();
  bool kept = true;
  for (int32_t i = 0; i < d->capacity(); ++i) {
    if (d->keyAt(i) == nullptr) continue;
    auto* queue = static_cast<AXO_ThreadPoolQueue*>(d->valueAt(i));
    XPK_Locker queueGuard(queue->lock);
    if (!queue->rebuildLists(queue->running == 0)) kept = false;
  }
  XPK_Memory_ReleaseThreadCache(true);
  if (!kept) plat::systemLog(4, "thread pool: a queue's jobs or state do not read back from their text; they were kept");
}

// ---- Lifecycle and clock --------------------------------------------------------------------------

namespace {
}  // namespace

void AXO_ThreadPool::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    std::lock_guard<std::mutex> hold(g_poolInstanceLock);
    if (g_pool == nullptr) g_pool = new AXO_ThreadPool;
    return;
  }
  AXO_ThreadPool* old;
  {
    std::lock_guard<std::mutex> hold(g_poolInstanceLock);
    old = g_pool;
    g_pool = nullptr;
  }
  delete old;  // the workers have ended with the managed threads; their records go with it
}

void AXO_ThreadPool::clockLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) EPA_Pulse::add31Second(AXO_ThreadPool::clockTick);
}

namespace {
class AXO_ThreadPoolModuleNode final : public AXO_ModuleNode {
 public:
  void import(AXO_Frame& frame) override {
    AXO_Object value(new AXO_ThreadPoolType);
    value.initialize();
    frame.locals->__setattr__(AXO_String_New("instance"), value);
  }
};

//! The job's "tls": the passport's dictionary, made new for each job.
void poolThreadTls(AXO_Object& result) {
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return;
  XPK_Locker guard(passport->lock());
  if (void* data = passport->scriptData(0)) result = static_cast<AXO_Type*>(data);
}
const AXO_FrameThreadHooks kPoolThreadHooks = {poolThreadTls, nullptr};
}  // namespace

void AXO_ThreadPool::typeLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_Module::registerModule("axo.threadpool", AXO_Object(new AXO_ThreadPoolModuleNode));
  // Jobs and pages reach their thread's dictionary as "tls" (the agent carries no Lua, whose
  // module installs the same seam in the server).
  AXO_Frame_SetThreadHooks(&kPoolThreadHooks);
}

void AXO_ThreadPool::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, "*", "AXO_ThreadPool"); }
void AXO_ThreadPool::registerTypeLifecycle() {
  EPA_LifeCycle_Register(typeLifecycle, "AXO_Module", "AXO_ThreadPoolType");
}
void AXO_ThreadPool::registerClockPulse() { EPA_LifeCycle_Register(clockLifecycle, "EPA_Pulse", "AXO_ThreadPoolClock"); }

void AXO_ThreadPool::clockTick() {
  AXO_Object params;
  AXO_Dict_New(params);
  schedule("clock", "clock.event", params);  // an unknown queue raises; the pulse ignores it
}

// ---- Script type ----------------------------------------------------------------------------------

void AXO_ThreadPoolType::initialize() {
  registerMethod("schedule", 0);
  registerMethod("setqueue", 1);
  registerMethod("setworkers", 2);
  registerMethod("jobs", 3);
  registerMethod("gc", 4);
}

void AXO_ThreadPoolType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0:
      AXO_Tuple_CheckArgs(args, "sso", "schedule");
      AXO_ThreadPool::schedule(args.getObject());
      break;
    case 1: {
      AXO_Tuple_CheckArgs(args, "ssi", "setqueue");
      const std::string word = AXO_Object_AsString(args.get(1));
      int32_t cls;
      if (word == "below") cls = 0;
      else if (word == "normal") cls = 1;
      else if (word == "above") cls = 2;
      else
        AXO_Raise(kAxoThreadPoolSource, __LINE__, "RuntimeError", "", "Unknown queue priority level $name",
                  "Unknown queue priority level %(name)s", {AXO_ErrorValue::ofText("name", word.c_str())});
      requirePool().setQueue(AXO_Object_AsString(args.get(0)), cls, static_cast<int32_t>(args.get(2).toInt()));
      break;
    }
    case 2:
      AXO_Tuple_CheckArgs(args, "i", "setworkers");
      requirePool().setWorkers(static_cast<int32_t>(args.get(0).toInt()));
      break;
    case 3:
      requirePool().getJobCounts(result);
      return;
    case 4:
      requirePool().compact();
      break;
    default:
      return;
  }
  AXO_Object_SetNone(result);
}
