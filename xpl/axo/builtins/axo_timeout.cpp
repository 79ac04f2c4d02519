// xpl/axo/builtins/axo_timeout.cpp — timeout objects.
#include "xpl/axo/builtins/axo_timeout.h"

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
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
  if (ms <= kShortSleepMs || XPK_ThreadGlobal::getUserData() == nullptr) {
    m_semaphore.waitFor(ms);
    return;
  }
  EPA_ThreadPassport passport;
  EPA_ShutdownTimeout handler(passport, m_semaphore);
  m_semaphore.waitFor(ms);
}

void AXO_Timeout_New(AXO_Object& holder) { holder = new AXO_TimeoutType; }

void AXO_Builtin_timeout(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "timeout");
  AXO_Timeout_New(result);
}
