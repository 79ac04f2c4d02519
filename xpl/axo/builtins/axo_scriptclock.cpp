// xpl/axo/builtins/axo_scriptclock.cpp — the script clock.
#include "xpl/axo/builtins/axo_scriptclock.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_process.h"

int64_t EPA_GetScriptTime(int64_t* out, const AXO_Object& keywords) {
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
        result = lock > now ? lock : now;
      }
    } else {
      AXO_String_Set(name, "__timewarp");
      if (store->getIfExists(name, value)) result = value.toInt();  // an empty value counts as 0
    }
  }
  if (out != nullptr) *out = result;
  return result;
}
