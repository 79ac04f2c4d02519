// xpl/axo/builtins/axo_timeout.h — timeout objects: a sleep that the process stop cuts short.
//
// The only attribute is the method "sleep"(milliseconds). Waits of more than 2000 ms register
// a shutdown handler with the sleeping thread's passport, so a stop ends them at once (a thread
// without one, and the main thread, watch the running flag instead); shorter ones simply run
// out. A negative duration sleeps 0 ms.
#pragma once
#include "xpl/axo/object/axo_type.h"
#include "xpl/xpk/xpk_lock.h"

inline constexpr char kAxoTimeoutType[] = "Timeout";

class AXO_TimeoutType final : public AXO_Type {
 public:
  //! Sleeps up to this long are not cut short by a stop.
  static constexpr int32_t kShortSleepMs = 2000;
  //! A long sleep without a handler (no passport, or the main thread) looks at the running flag
  //! this often.
  static constexpr int32_t kStopSliceMs = 20;

  AXO_TimeoutType() : AXO_Type(kAxoTimeoutType), m_semaphore(1000) {}

  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;

  //! The sleep itself.
  void sleep(int32_t milliseconds);

 private:
  XPK_Semaphore m_semaphore;  // released only by the shutdown handler of a long sleep
};

//! The holder refers to a new timeout object (the builtin timeout()).
void AXO_Timeout_New(AXO_Object& holder);

class AXO_Dictionary;
//! The builtin timeout(): no arguments, a new timeout object.
void AXO_Builtin_timeout(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
