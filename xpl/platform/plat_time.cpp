// xpl/platform/plat_time.cpp — local time through the C library.
#include "xpl/platform/plat_time.h"

#include <ctime>
#include <time.h>

namespace plat {

bool localTimeOf(int64_t seconds, CalendarTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr) return false;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  return true;
}

bool secondsOfLocalTime(const CalendarTime& local, int64_t& out) {
  struct tm parts {};
  parts.tm_year = local.year - 1900;
  parts.tm_mon = local.month - 1;
  parts.tm_mday = local.day;
  parts.tm_hour = local.hour;
  parts.tm_min = local.minute;
  parts.tm_sec = local.second;
  parts.tm_isdst = -1;
  parts.tm_wday = -1;
  const time_t t = mktime(&parts);
  // -1 is also a valid instant (1969-12-31 23:59:59 UTC); mktime then leaves tm_wday set.
  if (t == static_cast<time_t>(-1) && parts.tm_wday < 0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

}  // namespace plat
