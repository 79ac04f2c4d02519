// xpl/axo/modules/axo_thread.h — thread queues: named queues whose worker threads run a script module
// for every job, each job in a fresh interpreter.
//
// Scripts reach the queues through the native module "axo.thread" (its function `queue`); native
// code posts jobs by queue name (AXO_ThreadQueue::post). Jobs of one queue are handed out first
// in, first out; a queue's priority is the scheduling priority of its workers, not an order among
// jobs. Queues are never removed: they live until the module stops.
//
// Lock order: the queue table's lock before a queue's lock. No lock is held while a worker
// waits for a job or runs one, nor while a worker thread is being started.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "xpl/axo/object/axo_calladapter.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_lock.h"

class EPA_ThreadPassportImpl;

inline constexpr char kAxoThreadType[] = "axo.thread";
inline constexpr char kAxoThreadQueueType[] = "AXO_ThreadQueue";
inline constexpr char kAxoThreadQueueShutdownType[] = "ThreadQueueShutdownThread";

//! Where an exception that escaped a job goes: queue name, module name, the exception's type and
//! its message. The default writes one line to stderr and syslog (the logger itself hands its
//! records to a queue, so reporting through it could loop). Called on the worker thread, with no
//! lock of the queue held.
using AXO_ThreadJobErrorReporter = void (*)(const char* queueName, const char* moduleName, const char* errorType,
                                            const std::string& message);
//! Installs the reporter (null restores the default).
void AXO_ThreadQueue_SetJobErrorReporter(AXO_ThreadJobErrorReporter reporter);
//! Where a job's print goes: the program's own "__stdout__" function for every job interpreter
//! (null, the default: a job's print goes nowhere).
void AXO_ThreadQueue_SetJobPrint(AXO_BridgeFunction print);

//! The job that ends the worker taking it.
class AXO_ThreadQueueShutdownThread final : public AXO_Type {
 public:
  AXO_ThreadQueueShutdownThread() : AXO_Type(kAxoThreadQueueShutdownType) {}
};

class AXO_ThreadQueue final : public AXO_ModuleType {
 public:
  inline static constexpr int32_t kMaxWorkers = 64;
  //! First sizes of a job interpreter's program; it grows by doubling like any other.
  inline static constexpr int32_t kJobProgramLines = 64;
  inline static constexpr int32_t kJobProgramTokens = 1024;

  //! A queue under `name` with `settings` (a copy of the creation's keyword arguments).
  AXO_ThreadQueue(const AXO_Object& name, const AXO_Dictionary& settings);
  ~AXO_ThreadQueue() override;

  //! Registers the script methods "enqueue" (0), "set_priority" (1), "set_threads" (2).
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

  //! Finds the queue named `queueName` and puts `job` itself (no copy) on it. No such queue:
  //! RuntimeError "Queue does not exist".
  static void post(const char* queueName, const AXO_Object& job);
  //! As post, but false (nothing raised) when there is no such queue: the pulse posts every second
  //! to queues most programs never create.
  static bool postIfExists(const char* queueName, const AXO_Object& job);

  //! Puts `job` on the queue; an empty job is refused (RuntimeError) with the counters untouched.
  void push(const AXO_Object& job);
  //! Takes the oldest job into `job`; empty when the queue is empty.
  void pop(AXO_Object& job);

  //! "highest" 2, "higher" 1, "lower" -1, "lowest" -2, any other text 0.
  void setPriority(const std::string& level);
  //! Wants `count` workers (limited to 1..64): starts the missing ones through the thread
  //! manager, or queues one shutdown job per surplus worker behind the waiting jobs.
  void setThreads(int64_t count);

  //! A new status dict {"priority", "threads", "waiting", "entered"}.
  void status(AXO_Object& result);

  const std::string& moduleName() const { return m_moduleName; }
  int32_t threads();
  int32_t priority();
  int64_t head();
  int64_t tail();
  int64_t entered();

  //! The worker thread's function (start argument: the queue).
  static void workerEntry(EPA_ThreadPassportImpl* passport);

  //! Adds the pulse jobs to the pulse's 1-, 7- and 31-second lists.
  static void pulseLifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers the pulse jobs' module (depends on "EPA_Pulse").
  static void registerPulseLifecycle();
  //! Post a new empty dict to "pulse_1", "pulse_7" or "pulse_31".
  static void pulse1();
  static void pulse7();
  static void pulse31();

 private:
  struct Worker;
  //! One wait for a job and the jobs that follow, until the process stops or a shutdown job.
  static void workerRun(Worker& worker);
  void runJob(const AXO_Object& job);
  void applyPriority(Worker& worker);

  XPK_Lock m_lock;
  XPK_Semaphore m_waiting;  //!< one count per pushed job
  AXO_Dictionary m_settings;
  std::string m_moduleName;
  AXO_Object m_nameValue;
  int32_t m_threads = 0;
  int32_t m_priority = 0;
  int64_t m_head = 0;      //!< position of the last job taken
  int64_t m_tail = 0;      //!< position of the last job put
  int64_t m_entered = 0;
  std::deque<AXO_Object> m_jobs;  //!< positions m_head + 1 .. m_tail, oldest first
};

//! The module "axo.thread": the queue table.
class AXO_Thread final : public AXO_ModuleType {
 public:
  AXO_Thread() : AXO_ModuleType(kAxoThreadType) {}

  //! The instance, or null outside the module's life.
  static AXO_Thread* instance();
  //! Init function of the lifecycle module: start creates the instance and offers "queue" as
  //! module "axo.thread"; stop releases it and with it every queue.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();

  //! The script function `queue`: queue("*") answers the status of every queue; queue(name,
  //! key=value...) answers the queue of that name, created with the keywords as its settings
  //! when there is none.
  static void queue(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);

  //! The queue registered under `name` into `out` (empty when none); takes the table's lock.
  void find(const AXO_Object& name, AXO_Object& out);
  XPK_Lock& lock() { return m_lock; }

 private:
  void status(AXO_Object& result);

  XPK_Lock m_lock;
  AXO_Dictionary m_queues;
};
