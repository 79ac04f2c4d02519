// xpl/platform/plat_time.h — conversions between seconds since 1970 (UTC) and the process's local
// calendar time, with 64-bit time_t (localtime_r / mktime).
#pragma once
#include <cstdint>

namespace plat {

//! Calendar fields: year in full (2006), month 1..12, day 1..31.
struct CalendarTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

//! The local calendar time of `seconds` since 1970-01-01 UTC; false when it cannot be converted.
bool localTimeOf(int64_t seconds, CalendarTime& out);

//! Seconds since 1970-01-01 UTC of the fields taken as local time, normalised as mktime does
//! (day 0 is the last day of the month before); the daylight-saving flag is left to the
//! conversion. False when the conversion fails.
bool secondsOfLocalTime(const CalendarTime& local, int64_t& out);

}  // namespace plat
