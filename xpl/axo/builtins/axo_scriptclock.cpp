// xpl/axo/builtins/axo_scriptclock.cpp — the script clock.
#include "xpl/axo/builtins/axo_scriptclock.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
//! The calling thread's script dictionary ("tls"), empty when it has none.
AXO_Object clockThreadDictionary() {
  // A thread without a passport gets an empty holder, which callers treat as having no overrides.
  auto* passport = static_cast<EPA_ThreadPassportImpl*>(XPK_ThreadGlobal::getUserData());
  if (passport == nullptr) return AXO_Object();
  // The returned holder is built before the guard is released, so the slot is read and wrapped
  // under the lock.
  XPK_Locker guard(passport->lock());
  return AXO_Object(static_cast<AXO_Type*>(passport->scriptData(0)));
}
}  // namespace

void getAgentScriptTime(int64_t& out) {
  int64_t t = plat::unixTime();
  const AXO_Object tls = clockThreadDictionary();
  if (tls.is(kAxoDictType)) {
    AXO_Object warp, zone;
    AXO_Dict_Find(tls, AXO_String_New("timewarp"), warp);
    // The warp replaces the time before the zone shift below, so both can apply to one call.
    if (!warp.isEmpty()) t = warp.is(kAxoIntType) || warp.is(kAxoFloatType) ? warp.toInt() : 0;
    AXO_Dict_Find(tls, AXO_String_New("timezone"), zone);
    if (!zone.isEmpty()) {
      AXO_Object own;
      AXO_Globals::get("timezone", own);
      // With t = 10000, a global zone of 3600 and a thread zone of 7200 the result is 10000 - 3600
      // + 7200 = 13600.
      t = t - AXO_Object_GetInt64(own) + AXO_Object_GetInt64(zone);
    }
  }
  out = t;
}

int64_t EPA_GetScriptTime(int64_t* out, const AXO_Object& keywords) {
  // On this branch the keywords and the process store are not consulted, so "nowarp" has no
  // effect.
  if (XPK_IsLaterRevision()) {
    int64_t t = 0;
    getAgentScriptTime(t);
    if (out != nullptr) *out = t;
    return t;
  }
  int64_t now = plat::unixTime();
  int64_t result = now;
  AXO_GlobalsImpl* store = AXO_Globals::instance();
  if (store != nullptr) {
    bool nowarp = false;
    if (keywords.is(kAxoDictType)) {
      AXO_Object key, found;
      AXO_String_Set(key, "nowarp");
      AXO_Dict_Find(keywords, key, found);
      nowarp = !found.isEmpty();  // its value does not matter
    }
    AXO_Object value, name;
    if (nowarp) {
      AXO_String_Set(name, "__timelock");
      if (store->getIfExists(name, value)) {
        int64_t lock = value.toInt();
        // The lock is a lower bound: with now = 1000, a lock of 1500 gives 1500 and a lock of 900
        // gives 1000.
        result = lock > now ? lock : now;
      }
    } else {
      AXO_String_Set(name, "__timewarp");
      // Unlike the lock, a warp may move the time either way; without the global the system time
      // stands.
      if (store->getIfExists(name, value)) result = value.toInt();  // an empty value counts as 0
    }
  }
  if (out != nullptr) *out = result;
  return result;
}
