// xpl/axo/modules/axo_threadpool.h — the agent's interpreter thread pool: named queues with a
// priority class and a limit of running jobs, served by at most 32 "Interpreter #" workers.
//
// A job is the tuple (queue name, entry name, parameters). A worker takes the next job by class
// (above, normal, below; queues in table order within a class, a queue only while its running
// count is below its limit), runs the entry on a fresh interpreter with the globals "state" (the
// queue's state), "params" and one global per parameter, and keeps the final "state" as the
// queue's state after a successful run. Failures go to the failure recorder ("diagnostics").
//
// Scripts reach the pool through the module "axo.threadpool": importing it binds "instance" to a
// "ThreadPool" value (schedule, setqueue, setworkers, jobs, gc). Native code calls schedule.
//
// Linux mapping: the classes set the worker's nice value (below: lowest, normal: below normal,
// above: normal) only where the thread may later lower it again (CAP_SYS_NICE or RLIMIT_NICE);
// elsewhere an unprivileged worker would stay at its lowest for every later job, so the classes
// then only order the pick.
//
// Lock order: the pool lock, then a queue's lock; a worker's lock alone. No lock is held while a
// job runs or a worker waits.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_lock.h"

inline constexpr char kAxoThreadPoolType[] = "ThreadPool";
inline constexpr char kAxoThreadPoolQueueType[] = "ThreadQueueType";

class AXO_ThreadPoolQueue final : public AXO_Type {
 public:
  explicit AXO_ThreadPoolQueue(const std::string& name);
  ~AXO_ThreadPoolQueue() override;

  void beginJob();
  void endJob();
  int32_t activeCount();
  //! Rebuilds the waiting jobs (and, when `withState`, the state) from their text forms; the new
  //! values are complete before they replace the old ones, and a value that does not read back
  //! as itself keeps the old ones (false).
  bool rebuildLists(bool withState);

  XPK_Lock lock;
  std::string name;
  int32_t priorityClass = 1;  //!< 0 below, 1 normal, 2 above
  int32_t limit = 0;
  std::deque<AXO_Object> jobs;  //!< the waiting jobs, sequence numbers head .. tail - 1
  int64_t head = 0, tail = 0;
  AXO_Object state;           //!< a dictionary, kept between jobs
  int32_t running = 0;
};

//! Where a job failure goes (the agent's job failure record); null restores the default, which
//! pushes {"time", "details"} onto the global queue "diagnostics_exceptions".
using AXO_ThreadPoolFailureRecorder = void (*)(const XPK_Exception& exception);

class AXO_ThreadPool {
 public:
  struct Worker;
  inline static constexpr int32_t kMaxWorkers = 32;
  // A job's scripts (an upload nests about ten calls) need more native stack than 256 KiB on this
  // compiler; a Windows thread started with 256 KB commits that much and may still grow to its
  // 1 MiB reserve, which is what a job gets here. The sanitizers' frames are several times larger.
#ifdef QV_SANITIZE
  inline static constexpr size_t kWorkerStackBytes = size_t{4} << 20;
#else
  inline static constexpr size_t kWorkerStackBytes = size_t{1} << 20;
#endif

  //! The pool, or null outside its lifecycle module's life.
  static AXO_ThreadPool* instance();
  //! Lifecycle module "AXO_ThreadPool" (depends on "*"); the clock module "AXO_ThreadPoolClock"
  //! (depends on "EPA_Pulse") and the script type "axo.threadpool" (depends on "AXO_Module").
  static void registerLifecycle();
  static void registerTypeLifecycle();
  //! The three modules' init functions.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void typeLifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void clockLifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerClockPulse();
  //! The clock's tick: schedules ("clock", "clock.event", {}).
  static void clockTick();

  //! Queues a copy of the job tuple; an unknown queue raises the key error and queues nothing.
  static void schedule(const AXO_Object& job);
  //! Convenience for native callers.
  static void schedule(const char* queue, const char* entry, const AXO_Object& parameters);

  void setQueue(const std::string& name, int32_t priorityClass, int32_t limit);
  void setWorkers(int32_t count);
  //! The next job and its queue under the pool lock; false when no queue qualifies.
  bool nextJob(AXO_Object& job, AXO_Object& queue);
  //! nextJob for a worker, which is marked idle (wakeable) when there is none.
  bool nextJobFor(Worker& worker, AXO_Object& job, AXO_Object& queue);
  void getJobCounts(AXO_Object& result);
  //! Rebuilds every queue's waiting jobs (and the state of a queue with no running job).
  void compact();
  int32_t workerCount();
  //! True when some queue holds a waiting job (a hint read without the lock).
  bool hasWaitingJobs() const { return m_waitingJobs.load(std::memory_order_relaxed) > 0; }

  static void setFailureRecorder(AXO_ThreadPoolFailureRecorder recorder);
  //! The default record: {"time": now, "details": the exception's script details}.
  static void pushFailureRecord(const XPK_Exception& exception);
  //! True when nice values are applied (tested once per process).
  static bool appliesNiceValues();


 private:
  void wakeIdle();
  void scheduleLocked(const AXO_Object& job);

  XPK_Lock m_lock;
  AXO_Dictionary m_queues;
  std::atomic<int64_t> m_waitingJobs{0};
  std::shared_ptr<Worker> m_workers[kMaxWorkers];
};

//! The "ThreadPool" script value: every value works on the one pool.
class AXO_ThreadPoolType final : public AXO_ModuleType {
 public:
  AXO_ThreadPoolType() : AXO_ModuleType(kAxoThreadPoolType) {}
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
};
