// xpl/platform/plat_locale.cpp — per-thread LC_CTYPE through newlocale/uselocale.
#include "xpl/platform/plat_locale.h"

#include <locale.h>

namespace plat {

// A locale that newlocale cannot create leaves both handles null and the destructor idle;
// otherwise the destructor must run on the constructing thread, reinstating the earlier locale
// before freeing its own.
ThreadCtypeLocale::ThreadCtypeLocale(const char* name) {
  if (name == nullptr) return;
  locale_t created = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (created == static_cast<locale_t>(0)) return;
  m_previous = uselocale(created);
  m_locale = created;
}

ThreadCtypeLocale::~ThreadCtypeLocale() {
  if (m_locale == nullptr) return;
  uselocale(static_cast<locale_t>(m_previous));
  freelocale(static_cast<locale_t>(m_locale));
}

}  // namespace plat
