// xpl/axo/modules/axo_logger.cpp — the logger.
#include "xpl/axo/modules/axo_logger.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Gathers log records from native code and scripts in one process-wide logger and passes them on
// in batches. Native callers fill a pending call that belongs to their thread, and emit turns it
// into a record; scripts hand in finished records through "addrecord". Both end in append, which
// adds to m_pending under the logger's lock. pulse, or a start or stop in lifecycle, detaches that
// list and gives it to deliver, which posts it to the queue or falls back to the system log.
// instanceMutex guards which logger is current, and m_lock guards its list.
constexpr char kAxoLoggerSource[] = "axo_logger";
constexpr int kSyslogError = 3;

// Holds bare pointers, not copies, so the strings given to beginRecord and beginMessage must stay
// valid until emit has read them. The empty defaults let emit read every field even if a step was
// left out.
struct PendingCall {
  const char* name = "";
  int32_t level = 0;
  const char* file = "";
  int32_t line = 0;
  const char* format = "";
};
thread_local PendingCall t_pending;

std::atomic<AXO_LoggerQueuePost> g_post{nullptr};
std::atomic<uint64_t> g_droppedBatches{0};
std::atomic<uint64_t> g_droppedRecords{0};

std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}
// Callers must hold instanceMutex while they use the returned reference.
AXO_Object& instanceHolder() {
  static AXO_Object* holder = new AXO_Object;  // never destroyed: log calls may come late
  return *holder;
}

PendingCall& pending() {
  // The thread record points at the pending call, so debuggers find it with the rest.
  if (XPK_ThreadGlobal* record = XPK_ThreadGlobal::current())
    record->setSlot(XPK_ThreadSlotKind::loggerPending, &t_pending);
  return t_pending;
}

void fallback(const AXO_Object& events) {
  const int32_t count = AXO_List_Size(events);
  // A batch of 5 records raises the batch count by 1 and the record count by 5, before any of them
  // is written.
  g_droppedBatches.fetch_add(1, std::memory_order_relaxed);
  g_droppedRecords.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    AXO_Object record;
    AXO_List_GetItem(events, i, record);
    std::string text;
    // One record that cannot be turned into text must not cost the rest of the batch its lines, so
    // a placeholder is written for it.
    try {
      AXO_Object_ToString(record, text);
    } catch (const XPK_Exception&) {
      text = "<record without text form>";
    }
    plat::systemLog(kSyslogError, "logger (no queue \"logger\"): " + text);
  }
}
}  // namespace

void AXO_Logger_SetQueuePost(AXO_LoggerQueuePost post) { g_post.store(post); }

AXO_Logger::AXO_Logger() : AXO_ModuleType(kAxoLoggerType) { registerMethod("addrecord", 0); }

bool AXO_Logger::beginRecord(const char* loggerName, int32_t level, const char* sourceFile, int32_t line) {
  PendingCall& p = pending();
  p.name = loggerName != nullptr ? loggerName : "";
  p.level = level;
  p.file = sourceFile != nullptr ? sourceFile : "";
  p.line = line;
  return true;
}

void AXO_Logger::beginMessage(const char* format) { pending().format = format != nullptr ? format : ""; }

AXO_Tuple AXO_Logger::openMessage(const char* format) {
  beginMessage(format);
  return AXO_Tuple();
}

// Format and arguments travel apart as "msg" and "args"; nothing is formatted here. The pending
// call is not cleared, so a further emit on the same thread without new begin steps would repeat
// the same name, level, file, line and format.
void AXO_Logger::emit(const AXO_Tuple& args) {
  try {
    AXO_Object logger = instance();
    if (logger.isEmpty()) return;
    const PendingCall& p = pending();
    AXO_Dictionary record;
    record.setString("name", p.name);
    record.setInt("levelno", p.level);
    record.setString("pathname", p.file);
    record.setInt("lineno", p.line);
    AXO_Object none;
    AXO_Object_SetNone(none);
    record.set("excinfo", none);
    record.setString("msg", p.format);
    record.set("args", args.getObject());
    static_cast<AXO_Logger*>(logger.get())->append(record.getObject());
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Unlike emit this does not catch, so an exception from append reaches the caller.
void AXO_Logger::log(const AXO_Object& record) {
  AXO_Object logger = instance();
  if (!logger.isEmpty() && !record.isEmpty()) static_cast<AXO_Logger*>(logger.get())->append(record);
}

void AXO_Logger::append(const AXO_Object& record) {
  XPK_Locker hold(m_lock);
  // The list is created with the first record after a detach, so a second without records leaves
  // m_pending empty and deliver has nothing to post.
  if (m_pending.isEmpty()) AXO_List_New(m_pending, 3);
  AXO_List_Append(m_pending, record);
}

// Once detached, the list can no longer be reached through the logger. Later records start a new
// list, and deliver can walk this one without the lock.
AXO_Object AXO_Logger::takePending() {
  XPK_Locker hold(m_lock);
  AXO_Object taken = std::move(m_pending);
  m_pending.reset();
  return taken;
}

void AXO_Logger::pulse() {
  AXO_Object logger = instance();
  if (!logger.isEmpty()) deliver(logger);
}

void AXO_Logger::deliver(const AXO_Object& logger) {
  // Detached under the lock; posted outside it, so loggers never wait for the queue.
  AXO_Object events = static_cast<AXO_Logger*>(logger.get())->takePending();
  if (events.isEmpty()) return;
  AXO_Dictionary job;
  job.set("logevents", events);
  bool posted = false;
  // The poster is loaded once into a local, so a concurrent AXO_Logger_SetQueuePost(nullptr)
  // cannot clear it between the test and the call.
  if (AXO_LoggerQueuePost post = g_post.load()) {
    try {
      posted = post("logger", job.getObject());
    } catch (const XPK_Exception&) {
      posted = false;
    }
  }
  // No poster, an answer of false and an XPK_Exception all end here, so each of them is counted
  // and written out.
  if (!posted) fallback(events);
}

// Returns a handle of its own, taken under the lock, so the caller's logger stays alive even if
// lifecycle replaces or releases the current one meanwhile.
AXO_Object AXO_Logger::instance() {
  std::lock_guard<std::mutex> hold(instanceMutex());
  return instanceHolder();
}

uint64_t AXO_Logger::droppedBatches() { return g_droppedBatches.load(); }
uint64_t AXO_Logger::droppedRecords() { return g_droppedRecords.load(); }

void AXO_Logger::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  AXO_Object old;
  {
    std::lock_guard<std::mutex> hold(instanceMutex());
    // Only the exchange happens under the lock. Delivering there would block every instance()
    // call, and a poster that logs would deadlock on this non-recursive mutex.
    old = std::move(instanceHolder());
    instanceHolder().reset();
    if (start) instanceHolder() = new AXO_Logger;
  }
  // The last second's records still go out (or to the fallback) instead of vanishing.
  if (!old.isEmpty()) deliver(old);
  old.reset();  // released outside the lock
  if (!start) return;
  static std::once_flag added;
  // A restart must not add pulse twice, or it would run twice a second. One registration is enough
  // because pulse looks up the current logger on each run. The instance test stands outside
  // call_once, so a start without a pulse does not use up the one chance to register.
  if (EPA_Pulse::instance() != nullptr) std::call_once(added, [] { EPA_Pulse::add1Second(&AXO_Logger::pulse); });
  AXO_OfferScriptFunction("axo.logger", "get", AXO_Logger_Get);
}

void AXO_Logger::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, nullptr, nullptr); }

void AXO_Logger::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (std::strcmp(name.cString(), "addrecord") == 0) return AXO_CallAdapter_NewBound(this, result, 0, false);
  AXO_ModuleType::__getattr__(result, name, depth);
}

void AXO_Logger::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0) AXO_RaiseNotSupported("AXO_Logger method");
  AXO_Object_SetNone(result);
  if (args.size() < 1 || args.get(0).isEmpty())
    AXO_Raise(kAxoLoggerSource, __LINE__, "RuntimeError", "", "addrecord recieved a null argument!", nullptr);
  AXO_Tuple_CheckArgs(args, "o", "addrecord");
  // The queued record is a separate object, so a script may go on using its own after the call.
  AXO_Object copy;
  AXO_Object_Copy(args.get(0), copy);
  append(copy);
}

void AXO_Logger_Get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "get");
  result = AXO_Logger::instance();
  // Scripts get None, not an empty object, when no logger is running.
  if (result.isEmpty()) AXO_Object_SetNone(result);
}
