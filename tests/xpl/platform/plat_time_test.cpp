// tests/xpl/platform/plat_time_test.cpp — the cached local-time conversion answers what mktime
// answers, for every hour from 1900 to 2100, in zones with and without daylight saving (Lord Howe
// moves by half an hour).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_time.h"

class PlatTimeZone : public ::testing::Test {
 protected:
  void SetUp() override { saved = plat::getEnv("TZ"); }
  void TearDown() override { plat::setEnv("TZ", saved); }
  std::optional<std::string> saved;
};

namespace {

//! Walks every hour of the years as calendar fields (no normalisation needed: each field is in
//! range) and compares the two conversions; answers how many hours were compared.
int64_t PlatCompareHours(int firstYear, int lastYear) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t compared = 0;
  for (int year = firstYear; year <= lastYear; ++year) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (int month = 1; month <= 12; ++month) {
      const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= days; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
          const plat::CalendarTime local{year, month, day, hour, 30, 0};
          int64_t fast = 0, reference = 0;
          const bool fastOk = plat::secondsOfLocalTime(local, fast);
          const bool referenceOk = plat::secondsOfLocalTimeByMktime(local, reference);
          if (fastOk != referenceOk || fast != reference) {
            ADD_FAILURE() << year << "-" << month << "-" << day << " " << hour << ":30 fast " << fast << " mktime "
                          << reference;
            return compared;
          }
          ++compared;
        }
      }
    }
  }
  return compared;
}

}  // namespace

TEST_F(PlatTimeZone, CachedConversionEqualsMktimeEveryHour) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    ASSERT_TRUE(plat::setEnv("TZ", std::string(zone)));
    EXPECT_EQ(PlatCompareHours(1900, 2100), int64_t{201} * 365 * 24 + 49 * 24);
  }
}

// Fields outside their ranges are normalised as mktime normalises them, and a zone change
// through setEnv is seen at once.
TEST_F(PlatTimeZone, NormalisationAndZoneChanges) {
  ASSERT_TRUE(plat::setEnv("TZ", std::string("Europe/Berlin")));
  const plat::CalendarTime odd[] = {{2021, 3, 0, 12, 0, 0},   {2021, 13, 1, 0, 0, 0},  {2021, 0, 31, 25, 61, 61},
                                    {2021, 3, 28, 2, 30, 0},  {2021, 10, 31, 2, 30, 0}, {1969, 12, 31, 23, 59, 59},
                                    {2021, 6, 15, -5, -70, -3}};
  for (const auto& t : odd) {
    SCOPED_TRACE(std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
                 std::to_string(t.hour));
    int64_t fast = 0, reference = 0;
    EXPECT_EQ(plat::secondsOfLocalTime(t, fast), plat::secondsOfLocalTimeByMktime(t, reference));
    EXPECT_EQ(fast, reference);
  }
  const plat::CalendarTime noon{2021, 7, 1, 12, 0, 0};
  int64_t berlin = 0, newYork = 0;
  ASSERT_TRUE(plat::secondsOfLocalTime(noon, berlin));
  ASSERT_TRUE(plat::setEnv("TZ", std::string("America/New_York")));
  ASSERT_TRUE(plat::secondsOfLocalTime(noon, newYork));
  EXPECT_EQ(newYork - berlin, 6 * 3600);
  EXPECT_EQ(plat::daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(plat::daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(plat::daysFromCivil(1969, 12, 31), -1);
}
