// xpl/axo/builtins/axo_timeout.cpp — timeout objects.
#include "xpl/axo/builtins/axo_timeout.h"

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_threadglobal.h"

void AXO_TimeoutType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (name.is(kAxoStringType) && name->equalsCString("sleep")) {
    AXO_CallAdapter_NewBound(this, result, 0, false);
    return;
  }
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_TimeoutType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (method != 0) return;
  AXO_Tuple_CheckArgs(args, "i", "sleep");
  sleep(args.get(0).toInt32());
  AXO_Object_SetNone(result);
}

void AXO_TimeoutType::sleep(int32_t milliseconds) {
  int64_t ms = milliseconds < 0 ? 0 : milliseconds;  // a negative wait must not become unbounded
  if (ms <= kShortSleepMs) {
    m_semaphore.waitFor(ms);
    return;
  }
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport != nullptr && passport->slot() != 0) {
    EPA_ThreadPassport own;
    EPA_ShutdownTimeout handler(own, m_semaphore);
    m_semaphore.waitFor(ms);
    return;
  }
  // No handler can wake this thread: none without a passport, and the stop fires the handlers
  // of the managed threads only, not the main thread's. Wait in slices and watch the running
  // flag instead, so a stop still ends the sleep within one slice.
  const int64_t end = plat::monotonicMs() + ms;
  while (XPK_IsRunning()) {
    const int64_t left = end - plat::monotonicMs();
    if (left <= 0) return;
    if (m_semaphore.waitFor(left < kStopSliceMs ? left : kStopSliceMs)) return;
  }
}

void AXO_Timeout_New(AXO_Object& holder) { holder = new AXO_TimeoutType; }

void AXO_Builtin_timeout(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "timeout");
  AXO_Timeout_New(result);
}
