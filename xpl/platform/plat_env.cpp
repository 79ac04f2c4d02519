// xpl/platform/plat_env.cpp — environment access under the environment lock.
#include "xpl/platform/plat_env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "xpl/platform/plat_time.h"

namespace plat {

namespace {
// Reads, changes and copies the process environment, with each access to it made under the one
// mutex returned here. Callers get their own strings, so nothing they hold points into the
// environment once the lock is released.
std::mutex& envLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::lock_guard<std::mutex> guard(envLock());
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // The copy is made before the guard releases the lock, since a later setenv or unsetenv may
  // invalidate the pointer.
  return std::string(v);
}

bool setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // Held until return, so also during localTimeZoneChanged; the mutex is not recursive, so nothing
  // called from here may use getEnv, setEnv or environmentWith.
  std::lock_guard<std::mutex> guard(envLock());
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  // The local-time cache keys on the zone: a new TZ makes every cached day stale.
  if (rc == 0 && name == "TZ") localTimeZoneChanged();
  return rc == 0;
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> guard(envLock());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string entry(*e);
      // Cuts at the first '=', so "A=b=c" gives "A"; an entry without '=' is its own name.
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [key, value] : extra) replaced = replaced || key == name;
      if (!replaced) out.push_back(entry);
    }
  }
  // Duplicate names within extra are all appended, in the order given.
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

}  // namespace plat
