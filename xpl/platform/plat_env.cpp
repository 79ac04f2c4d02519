// xpl/platform/plat_env.cpp — environment access under the environment lock.
#include "xpl/platform/plat_env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "xpl/platform/plat_time.h"

namespace plat {

namespace {
std::mutex& envLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::lock_guard<std::mutex> guard(envLock());
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> guard(envLock());
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  // The local-time cache keys on the zone: a new TZ makes every cached day stale.
  if (rc == 0 && name == "TZ") localTimeZoneChanged();
  return rc == 0;
}

}  // namespace plat
