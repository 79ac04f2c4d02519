// xpl/platform/plat_time.cpp — local time through the C library, with a cache of whole local days.
#include "xpl/platform/plat_time.h"

#include <time.h>

#include <atomic>
#include <ctime>
#include <unordered_map>

namespace plat {

namespace {

constexpr int64_t kPlatSecondsPerDay = 86400;
//! Beyond these years the fields go to mktime unchanged (their arithmetic could overflow here).
constexpr int64_t kPlatCachedYearLimit = 100000;
//! A thread keeps at most this many days; a full cache starts over (a scan's dates span a few
//! thousand days).
constexpr size_t kPlatMaxCachedDays = 1u << 16;

std::atomic<uint64_t> g_platZoneGeneration{1};

struct PlatDayEntry {
  int64_t midnight = 0;  //!< the instant of the day's local 00:00:00
  bool clean = false;    //!< one offset from this midnight to the next: midnight + seconds is exact
};

struct PlatDayCache {
  uint64_t generation = 0;
  std::unordered_map<int64_t, PlatDayEntry> days;
  int64_t lastDay = INT64_MIN;
  PlatDayEntry last;
};

PlatDayCache& platDayCache() {
  static thread_local PlatDayCache cache;
  return cache;
}

int64_t platFloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void platCivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = platFloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool platMktime(int64_t year, int month, int day, int hour, int minute, int second, int64_t& out) {
  struct tm parts {};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  parts.tm_wday = -1;
  const time_t t = mktime(&parts);
  // -1 is also a valid instant (1969-12-31 23:59:59 UTC); mktime then leaves tm_wday set.
  if (t == static_cast<time_t>(-1) && parts.tm_wday < 0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

bool platOffsetAt(int64_t instant, long& offset, int& hour, int& minute, int& second) {
  const time_t t = static_cast<time_t>(instant);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr) return false;
  offset = parts.tm_gmtoff;
  hour = parts.tm_hour;
  minute = parts.tm_min;
  second = parts.tm_sec;
  return true;
}

//! The entry of local day `days` (since 1970): clean when its midnight exists, the next
//! midnight is exactly one day later and the offset is the same at both ends.
PlatDayEntry platMakeDay(int64_t days) {
  PlatDayEntry entry;
  int64_t year = 0;
  int month = 0, day = 0;
  platCivilFromDays(days, year, month, day);
  int64_t start = 0, end = 0;
  if (!platMktime(year, month, day, 0, 0, 0, start)) return entry;
  if (!platMktime(year, month, day + 1, 0, 0, 0, end)) return entry;
  entry.midnight = start;
  if (end - start != kPlatSecondsPerDay) return entry;
  long startOffset = 0, endOffset = 0;
  int h = 0, m = 0, s = 0, h2 = 0, m2 = 0, s2 = 0;
  if (!platOffsetAt(start, startOffset, h, m, s) || !platOffsetAt(end - 1, endOffset, h2, m2, s2)) return entry;
  entry.clean = startOffset == endOffset && h == 0 && m == 0 && s == 0 && h2 == 23 && m2 == 59 && s2 == 59;
  return entry;
}

}  // namespace

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Months carry into the year first, as mktime normalises them.
  year += platFloorDiv(month - 1, 12);
  month = month - 1 - platFloorDiv(month - 1, 12) * 12 + 1;
  if (month <= 2) year -= 1;
  const int64_t era = platFloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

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

bool secondsOfLocalTimeByMktime(const CalendarTime& local, int64_t& out) {
  return platMktime(local.year, local.month, local.day, local.hour, local.minute, local.second, out);
}

bool secondsOfLocalTime(const CalendarTime& local, int64_t& out) {
  if (local.year < -kPlatCachedYearLimit || local.year > kPlatCachedYearLimit) return secondsOfLocalTimeByMktime(local, out);
  // Normalise as mktime does: seconds, minutes and hours carry into the day, months into the year.
  const int64_t daySeconds = int64_t{local.hour} * 3600 + int64_t{local.minute} * 60 + local.second;
  const int64_t days = daysFromCivil(local.year, local.month, local.day) + platFloorDiv(daySeconds, kPlatSecondsPerDay);
  const int64_t within = daySeconds - platFloorDiv(daySeconds, kPlatSecondsPerDay) * kPlatSecondsPerDay;
  PlatDayCache& cache = platDayCache();
  const uint64_t generation = g_platZoneGeneration.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    cache.days.clear();
    cache.lastDay = INT64_MIN;
    cache.generation = generation;
  }
  PlatDayEntry entry;
  if (days == cache.lastDay) {
    entry = cache.last;
  } else {
    auto hit = cache.days.find(days);
    if (hit != cache.days.end()) {
      entry = hit->second;
    } else {
      entry = platMakeDay(days);
      if (cache.days.size() >= kPlatMaxCachedDays) cache.days.clear();
      cache.days.emplace(days, entry);
    }
    cache.lastDay = days;
    cache.last = entry;
  }
  if (!entry.clean) return secondsOfLocalTimeByMktime(local, out);
  out = entry.midnight + within;
  return true;
}

void localTimeZoneChanged() {
  tzset();
  g_platZoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace plat
