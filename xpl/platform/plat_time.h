// xpl/platform/plat_time.h — conversions between seconds since 1970 (UTC) and the process's local
// calendar time, with 64-bit time_t (localtime_r / mktime).
//
// secondsOfLocalTime answers what mktime answers, from a per-thread cache of local days: a day
// whose offset from UTC holds from its midnight to the next (no transition inside it) is kept as
// the instant of its midnight, and any time of it is that instant plus the seconds of the day.
// Days with a transition, and fields outside the cached range, go to mktime itself. A day costs
// two mktime and two localtime_r calls once; after that a conversion is a hash lookup (mktime
// re-reads the zone each call and takes several microseconds).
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
//! conversion. False when the conversion fails. Equal to secondsOfLocalTimeByMktime.
bool secondsOfLocalTime(const CalendarTime& local, int64_t& out);

//! The same through mktime on every call (the reference the cached form is measured against).
bool secondsOfLocalTimeByMktime(const CalendarTime& local, int64_t& out);

//! Forgets every thread's cached days; called when TZ changes through setEnv (a zone change
//! that bypasses setEnv must call it too).
void localTimeZoneChanged();

//! Days since 1970-01-01 of a proleptic Gregorian date; months outside 1..12 carry into the year.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace plat
