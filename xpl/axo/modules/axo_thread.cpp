// xpl/axo/modules/axo_thread.cpp — thread queues, their workers and the pulse jobs.
#include "xpl/axo/modules/axo_thread.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_threadpriority.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char kAxoThreadSource[] = "axo_thread";

void defaultReporter(const char* queueName, const char* moduleName, const char* errorType, const std::string& message) {
  plat::systemLog(3, std::string("thread queue ") + queueName + ": job of module " + moduleName + " raised " + errorType +
                         ": " + message);
}
std::atomic<AXO_ThreadJobErrorReporter> g_reporter{defaultReporter};

// The instance is reached through a counted holder under its own short lock, so a post racing
// with the module's stop never touches a freed table.
std::mutex g_instanceLock;
AXO_Object g_instance;

AXO_Object integer(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

AXO_Object currentInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  return g_instance;
}
}  // namespace

void AXO_ThreadQueue_SetJobErrorReporter(AXO_ThreadJobErrorReporter reporter) {
  g_reporter.store(reporter != nullptr ? reporter : defaultReporter);
}

namespace {
std::atomic<AXO_BridgeFunction> g_jobPrint{nullptr};
}

void AXO_ThreadQueue_SetJobPrint(AXO_BridgeFunction print) { g_jobPrint.store(print); }

// ---- Queue ----------------------------------------------------------------------------------------

namespace {
//! How long a worker without a job keeps its pooled cells before it hands them back.
constexpr int64_t kKeepCellsMs = 100;
}  // namespace

struct AXO_ThreadQueue::Worker {
  EPA_ThreadPassportImpl* passport;
  AXO_ThreadQueue* queue;
  AXO_Object holder;        //!< keeps the queue alive while the worker runs
  int32_t applied = 100;    //!< the priority last applied; no queue has 100
  bool finished = false;
};

AXO_ThreadQueue::AXO_ThreadQueue(const AXO_Object& name, const AXO_Dictionary& settings)
    : AXO_ModuleType(kAxoThreadQueueType), m_waiting(XPK_Semaphore::kMaxCount), m_settings(settings), m_nameValue(name) {
  setName(name);
  AXO_Object module = settings.get("module");
  m_moduleName = !module.isEmpty() ? AXO_Object_AsString(module) : "threads." + AXO_Object_AsString(name);
}

AXO_ThreadQueue::~AXO_ThreadQueue() = default;

void AXO_ThreadQueue::initialize() {
  registerMethod("enqueue", 0);
  registerMethod("set_priority", 1);
  registerMethod("set_threads", 2);
}

void AXO_ThreadQueue::repr(AXO_TextSink& out, AXO_StackList&) {
  out.write("<AXO_ThreadQueue ");
  out.write(AXO_Object_AsString(m_nameValue));
  out.write(">");
}

void AXO_ThreadQueue::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {
      AXO_Object copy;
      AXO_Object_Copy(args.size() > 0 ? args.get(0) : AXO_Object(), copy);
      push(copy);
      break;
    }
    case 1:
      AXO_Tuple_CheckArgs(args, "s", "set_priority");
      setPriority(AXO_Object_AsString(args.get(0)));
      break;
    case 2:
      setThreads(args.size() > 0 ? args.get(0).toInt() : 0);
      break;
    default:
      return;
  }
  AXO_Object_SetNone(result);
}

void AXO_ThreadQueue::push(const AXO_Object& job) {
  // The jobs table refuses what a dictionary would; nothing is counted for a refused job.
  if (job.isEmpty())
    AXO_Raise(kAxoThreadSource, __LINE__, "RuntimeError", "", "Null objects passed to AXO_DictType::__setitem__", nullptr);
  {
    XPK_Locker guard(m_lock);
    if (m_head == m_tail) {
      m_head = m_tail = 0;  // positions start at 1 again on an empty queue
      m_jobs.clear();
    }
    m_jobs.push_back(job);
    ++m_entered;
    ++m_tail;
  }
  m_waiting.release(1);
}

void AXO_ThreadQueue::pop(AXO_Object& job) {
  XPK_Locker guard(m_lock);
  job.reset();
  if (m_head == m_tail || m_jobs.empty()) return;
  ++m_head;
  job = std::move(m_jobs.front());
  m_jobs.pop_front();
}

void AXO_ThreadQueue::setPriority(const std::string& level) {
  int32_t p = 0;
  if (level == "highest") p = 2;
  else if (level == "higher") p = 1;
  else if (level == "lower") p = -1;
  else if (level == "lowest") p = -2;
  XPK_Locker guard(m_lock);
  m_priority = p;
}

void AXO_ThreadQueue::setThreads(int64_t count) {
  const int32_t n = count < 1 ? 1 : count > kMaxWorkers ? kMaxWorkers : static_cast<int32_t>(count);
  if (EPA_ThreadManager::instance() == nullptr) throw XPK_AssertException(kAxoThreadSource, __LINE__);
  int32_t toStart = 0;
  {
    XPK_Locker guard(m_lock);
    while (m_threads > n) {
      // Behind the waiting jobs: a surplus worker ends only once those before it are taken.
      push(AXO_Object(new AXO_ThreadQueueShutdownThread));
      --m_threads;
    }
    if (m_threads < n) {
      toStart = n - m_threads;
      m_threads = n;  // counted now, started below without the queue lock
    }
  }
  AXO_Object self(this);
  for (int32_t i = 0; i < toStart; ++i) {
    try {
      EPA_ThreadManager::startThread(workerEntry, this);
    } catch (...) {
      XPK_Locker guard(m_lock);
      m_threads -= toStart - i;
      throw;
    }
  }
}

void AXO_ThreadQueue::status(AXO_Object& result) {
  int64_t priority, threads, waiting, entered;
  {
    XPK_Locker guard(m_lock);
    priority = m_priority;
    threads = m_threads;
    waiting = m_tail - m_head;
    entered = m_entered;
  }
  AXO_Dictionary d;
  d.set("priority", integer(priority));
  d.set("threads", integer(threads));
  d.set("waiting", integer(waiting));
  d.set("entered", integer(entered));
  result = d.getObject();
}

int32_t AXO_ThreadQueue::threads() {
  XPK_Locker guard(m_lock);
  return m_threads;
}
int32_t AXO_ThreadQueue::priority() {
  XPK_Locker guard(m_lock);
  return m_priority;
}
int64_t AXO_ThreadQueue::head() {
  XPK_Locker guard(m_lock);
  return m_head;
}
int64_t AXO_ThreadQueue::tail() {
  XPK_Locker guard(m_lock);
  return m_tail;
}
int64_t AXO_ThreadQueue::entered() {
  XPK_Locker guard(m_lock);
  return m_entered;
}

bool AXO_ThreadQueue::postIfExists(const char* queueName, const AXO_Object& job) {
  AXO_Object holder = currentInstance();
  AXO_Object queue;
  if (!holder.isEmpty()) {
    auto* table = static_cast<AXO_Thread*>(holder.get());
    XPK_Locker guard(table->lock());
    table->find(AXO_String_New(queueName != nullptr ? queueName : ""), queue);
    if (!queue.isEmpty()) {
      static_cast<AXO_ThreadQueue*>(queue.get())->push(job);
      return true;
    }
  }
  return false;
}

void AXO_ThreadQueue::post(const char* queueName, const AXO_Object& job) {
  if (!postIfExists(queueName, job))
    AXO_Raise(kAxoThreadSource, __LINE__, "RuntimeError", "", "Queue does not exist", nullptr);
}

// ---- Workers --------------------------------------------------------------------------------------

void AXO_ThreadQueue::applyPriority(Worker& worker) {
  const int32_t p = priority();
  if (p == worker.applied) return;
  plat::ThreadPriority level = plat::ThreadPriority::lowest;
  if (p == 2) level = plat::ThreadPriority::aboveNormal;
  else if (p == 1) level = plat::ThreadPriority::normal;
  else if (p == 0) level = plat::ThreadPriority::belowNormal;
  plat::setCurrentThreadPriority(level);  // a refusal keeps the priority the thread has
  worker.applied = p;
}

void AXO_ThreadQueue::runJob(const AXO_Object& job) {
  AXO_Interpreter interpreter;
  interpreter.setInitialCapacity(kJobProgramLines, kJobProgramTokens);
  // The job is the worker's own (a copy made at enqueue, or handed over by a native post).
  interpreter.globals()->__setattr__(AXO_String_New("job"), job);
  if (AXO_BridgeFunction print = g_jobPrint.load(); print != nullptr)
    interpreter.builtins()->__setattr__(AXO_String_New("__stdout__"), AXO_Object(new AXO_BridgeType(print)));
  AXO_Object settings = m_settings.get("settings");
  if (!settings.isEmpty()) interpreter.setGlobal("settings", settings);  // a copy: jobs run in parallel
  interpreter.runModule(m_moduleName.c_str());
}

void AXO_ThreadQueue::workerRun(Worker& worker) {
  AXO_ThreadQueue* q = worker.queue;
  if (!XPK_IsRunning()) return;
  for (;;) {
    worker.passport->resetScriptState();
    // Idle workers hold no script state and no pooled memory. A worker whose next job comes
    // within a moment keeps its pooled cells: handing them all back and taking them again cost
    // a busy queue more than its jobs' own work.
    if (!q->m_waiting.waitFor(0)) {
      EPA_ThreadPassport passport;
      EPA_ShutdownSemaphore handler(passport, q->m_waiting);
      if (!q->m_waiting.waitFor(kKeepCellsMs)) {
        XPK_Memory_ReleaseThreadCache(true);
        q->m_waiting.wait();
      }
    }
    if (!XPK_IsRunning()) return;
    q->applyPriority(worker);
    AXO_Object job;
    q->pop(job);
    if (job.isEmpty()) continue;
    if (job.is(kAxoThreadQueueShutdownType)) {
      worker.finished = true;
      return;
    }
    try {
      q->runJob(job);
    } catch (const XPK_Exception& e) {
      g_reporter.load()(AXO_Object_AsString(q->m_nameValue).c_str(), q->m_moduleName.c_str(), e.getType(), e.describe());
    } catch (const std::exception& e) {
      g_reporter.load()(AXO_Object_AsString(q->m_nameValue).c_str(), q->m_moduleName.c_str(), "std::exception", e.what());
    }
    if (!XPK_IsRunning()) return;
  }
}

void AXO_ThreadQueue::workerEntry(EPA_ThreadPassportImpl* passport) {
  XPK_ThreadGlobal record(false, passport);
  Worker worker{passport, static_cast<AXO_ThreadQueue*>(passport->startArgument()), AXO_Object()};
  // The starter holds the queue until this thread has named itself.
  worker.holder = worker.queue;
  try {
    passport->setName("axo_%i");
  } catch (const XPK_Exception&) {
    passport->releaseStarter();
    passport->goSemaphore().wait();
  }
  while (XPK_IsRunning() && !worker.finished) {
    try {
      workerRun(worker);
    } catch (const XPK_Exception& e) {
      plat::systemLog(3, std::string("thread ") + record.getName() + ": " + e.getType() + ": " + e.describe());
    } catch (const std::exception& e) {
      plat::systemLog(3, std::string("thread ") + record.getName() + ": " + e.what());
    }
  }
  passport->resetScriptState();
  worker.holder.reset();
  XPK_Memory_ReleaseThreadCache(true);
  if (EPA_ThreadManager::instance() != nullptr) EPA_ThreadManager::threadEnded(passport);
}

// ---- Pulse jobs -----------------------------------------------------------------------------------

namespace {
void postPulse(const char* queueName) {
  AXO_Object job;
  AXO_Dict_New(job);
  AXO_ThreadQueue::postIfExists(queueName, job);  // a missing queue is no error for the pulse
}
}  // namespace

void AXO_ThreadQueue::pulse1() { postPulse("pulse_1"); }
void AXO_ThreadQueue::pulse7() { postPulse("pulse_7"); }
void AXO_ThreadQueue::pulse31() { postPulse("pulse_31"); }

void AXO_ThreadQueue::pulseLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  EPA_Pulse::add1Second(pulse1);
  EPA_Pulse::add7Second(pulse7);
  EPA_Pulse::add31Second(pulse31);
}

void AXO_ThreadQueue::registerPulseLifecycle() {
  EPA_LifeCycle_Register(pulseLifecycle, "EPA_Pulse", "AXO_ThreadQueue_Pulse");
}

// ---- The module -----------------------------------------------------------------------------------

namespace {
// The logger hands its batches to the queue "logger" through this; false sends them to its
// fallback. Called with the logger's lock held: logger, then queue table, then queue.
bool postForLogger(const char* queueName, const AXO_Object& job) {
  AXO_Object holder = currentInstance();
  if (holder.isEmpty() || job.isEmpty()) return false;
  auto* table = static_cast<AXO_Thread*>(holder.get());
  XPK_Locker guard(table->lock());
  AXO_Object queue;
  table->find(AXO_String_New(queueName != nullptr ? queueName : ""), queue);
  if (queue.isEmpty()) return false;
  static_cast<AXO_ThreadQueue*>(queue.get())->push(job);
  return true;
}
}  // namespace

AXO_Thread* AXO_Thread::instance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  return static_cast<AXO_Thread*>(g_instance.get());
}

void AXO_Thread::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    {
      std::lock_guard<std::mutex> hold(g_instanceLock);
      if (g_instance.isEmpty()) g_instance = new AXO_Thread;
    }
    AXO_OfferScriptFunction("axo.thread", "queue", queue);
    AXO_Logger_SetQueuePost(postForLogger);
  } else {
    AXO_Logger_SetQueuePost(nullptr);
    AXO_Object old;
    {
      std::lock_guard<std::mutex> hold(g_instanceLock);
      old = std::move(g_instance);
      g_instance.reset();
    }
    // Released outside the lock: queues whose workers still run live on in their workers.
  }
}

void AXO_Thread::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, nullptr, nullptr); }

void AXO_Thread::find(const AXO_Object& name, AXO_Object& out) {
  XPK_Locker guard(m_lock);
  m_queues.dict()->find(out, name);
}

void AXO_Thread::status(AXO_Object& result) {
  AXO_Dictionary all;
  XPK_Locker guard(m_lock);
  AXO_DictType* d = m_queues.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* key = d->keyAt(i);
    if (key == nullptr) continue;
    AXO_Object one;
    static_cast<AXO_ThreadQueue*>(d->valueAt(i))->status(one);
    all.set(AXO_Object(key), one);
  }
  result = all.getObject();
}

void AXO_Thread::queue(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "o", "queue");
  AXO_Object holder = currentInstance();
  if (holder.isEmpty()) throw XPK_AssertException(kAxoThreadSource, __LINE__);
  auto* table = static_cast<AXO_Thread*>(holder.get());
  const AXO_Object& name = args.get(0);
  if (name.is(kAxoStringType) && name->equalsCString("*")) {
    table->status(result);
    return;
  }
  XPK_Locker guard(table->m_lock);
  AXO_Object found;
  table->m_queues.dict()->find(found, name);
  if (found.isEmpty()) {
    // A private copy of the settings: workers read them while the creating script runs on.
    AXO_Object settings;
    AXO_Object_Copy(keywords.getObject(), settings);
    found = new AXO_ThreadQueue(name, AXO_Dictionary(settings));
    found.initialize();
    table->m_queues.set(name, found);
  }
  result = found;
}
