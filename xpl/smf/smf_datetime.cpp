// xpl/smf/smf_datetime.cpp — Date, Time and DateTime values.
#include "xpl/smf/smf_datetime.h"

#include <cstdio>
#include <cstring>

#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kSmfDatetimeSource = "smf_datetime";

//! The decimal value of the digits at text[from, from + count), stopping at the end of the text
//! or at the first non-digit (a short text gives what it has).
int digitsAt(const char* text, size_t length, size_t from, size_t count) {
  int value = 0;
  for (size_t i = from; i < from + count && i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void fillDate(SMF_DateField& date, const char* text, size_t length) {
  date.set(digitsAt(text, length, 8, 2), digitsAt(text, length, 5, 2), digitsAt(text, length, 0, 4));
}

//! Seconds since 1970 as local calendar time; 0 and failures give false.
bool localFromSeconds(const SMF_Value& value, plat::CalendarTime& out) {
  if (value.integer == 0) return false;
  return plat::localTimeOf(value.integer, out);
}
// Writes `value` as printf's "%0*i" does (at least `width` digits, zero padded) and answers the
// end: dates are formatted for every row a report shows, and snprintf costs thousands of
// instructions each time.
char* putPadded(char* out, int value, int width) {
  if (value < 0) return out + std::snprintf(out, 16, "%0*i", width, value);
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int k = n; k < width; ++k) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

//! "YYYY-MM-DD" (and " hh:mm:ss"), as "%04i-%02i-%02i %02i:%02i:%02i" formats them.
char* putDate(char* out, int year, int month, int day) {
  out = putPadded(out, year, 4);
  *out++ = '-';
  out = putPadded(out, month, 2);
  *out++ = '-';
  return putPadded(out, day, 2);
}
char* putTime(char* out, int hour, int minute, int second) {
  out = putPadded(out, hour, 2);
  *out++ = ':';
  out = putPadded(out, minute, 2);
  *out++ = ':';
  return putPadded(out, second, 2);
}

}  // namespace

// ==== Date ======================================================================================

SMF_DateField::SMF_DateField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  if (!meta.data) meta.data = std::make_shared<SMF_FieldData>();
}

int64_t SMF_DateField::secondsAt(int hour, int minute, int second) const {
  if (m_day == 0 && m_month == 0 && m_year == 0) return 0;
  plat::CalendarTime local;
  local.year = m_year;
  local.month = m_month;
  local.day = m_day;
  local.hour = hour;
  local.minute = minute;
  local.second = second;
  int64_t out = 0;
  return plat::secondsOfLocalTime(local, out) ? out : 0;
}

void SMF_DateField::asI64(const SMF_FieldMeta&, int64_t& out) {
  fetch();
  out = secondsAt(0, 0, 0);
}

int32_t SMF_DateField::asI32() {
  fetch();
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(secondsAt(0, 0, 0))));
}

void SMF_DateField::asString(const SMF_FieldMeta&, SMF_Value& result) {
  fetch();
  char text[64];
  *putDate(text, m_year, m_month, m_day) = 0;
  result = SMF_Value::ofText(text);
}

void SMF_DateField::asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second) {
  fetch();
  year = m_year;
  month = m_month;
  day = m_day;
  hour = minute = second = 0;
}

void SMF_DateField::maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) {
  year = month = day = hour = minute = second = true;
}

void SMF_DateField::assignUTF8(const char* text) { fillDate(*this, text, std::strlen(text)); }

void SMF_DateField::assignObject(const SMF_Value& value) {
  if (value.isText()) {
    fillDate(*this, value.text.c_str(), value.text.size());
  } else if (value.isInt()) {
    clear();
    plat::CalendarTime local;
    if (localFromSeconds(value, local)) set(local.day, local.month, local.year);
  }
}

void SMF_DateField::normalise() {
  if (m_day < 0 || m_day > 31 || m_month < 0 || m_month > 12 || m_year < 0 || m_year > 9999) clear();
}

// ==== Time ======================================================================================

void SMF_TimeField::asString(const SMF_FieldMeta&, SMF_Value& result) {
  fetch();
  char text[64];
  *putTime(text, m_hour, m_minute, m_second) = 0;
  result = SMF_Value::ofText(text);
}

void SMF_TimeField::asYMDHMS(int&, int&, int&, int& hour, int& minute, int& second) {
  fetch();
  hour = m_hour;
  minute = m_minute;
  second = m_second;
}

void SMF_TimeField::maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) {
  year = month = day = false;
  hour = minute = second = true;
}

void SMF_TimeField::assignUTF8(const char*) {
  SMF_RaiseError(kSmfDatetimeSource, __LINE__, "NotImplementedError", "TimeField::assignUTF8");
}

void SMF_TimeField::normalise() {
  if (m_hour < 0 || m_hour > 23 || m_minute < 0 || m_minute > 60 || m_second < 0 || m_second > 60) clear();
}

// ==== DateTime ==================================================================================

SMF_DateTimeField::SMF_DateTimeField(SMF_FieldMeta& meta, SMF_RecordData* row)
    : SMF_Field(meta, row), m_date(meta, nullptr), m_time(meta, nullptr) {}

void SMF_DateTimeField::asI64(const SMF_FieldMeta&, int64_t& out) {
  fetch();
  out = m_date.secondsAt(m_time.hour(), m_time.minute(), m_time.second());
}

int32_t SMF_DateTimeField::asI32() {
  int64_t out = 0;
  asI64(*m_meta, out);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(out)));
}

void SMF_DateTimeField::asString(const SMF_FieldMeta&, SMF_Value& result) {
  fetch();
  char text[96];
  char* end = putDate(text, m_date.year(), m_date.month(), m_date.day());
  *end++ = ' ';
  *putTime(end, m_time.hour(), m_time.minute(), m_time.second()) = 0;
  result = SMF_Value::ofText(text);
}

void SMF_DateTimeField::asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second) {
  fetch();
  year = m_date.year();
  month = m_date.month();
  day = m_date.day();
  hour = m_time.hour();
  minute = m_time.minute();
  second = m_time.second();
}

void SMF_DateTimeField::maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) {
  year = month = day = hour = minute = second = true;
}

void SMF_DateTimeField::assignUTF8(const char* text) {
  const size_t length = std::strlen(text);
  fillDate(m_date, text, length);
  m_time.set(digitsAt(text, length, 11, 2), digitsAt(text, length, 14, 2), digitsAt(text, length, 17, 2));
}

void SMF_DateTimeField::assignObject(const SMF_Value& value) {
  if (value.isText()) {
    assignUTF8(value.text.c_str());
  } else if (value.isInt()) {
    clear();
    plat::CalendarTime local;
    if (localFromSeconds(value, local)) {
      m_date.set(local.day, local.month, local.year);
      m_time.set(local.hour, local.minute, local.second);
    }
  } else if (value.isList()) {
    int parts[6];
    for (size_t i = 0; i < 6; ++i) {
      if (i >= value.items.size()) SMF_RaiseError(kSmfDatetimeSource, __LINE__, "IndexError", "list index out of range");
      const SMF_Value& item = value.items[i];
      if (!item.isInt()) throw XPK_AssertException(kSmfDatetimeSource, __LINE__);
      parts[i] = static_cast<int32_t>(item.integer);
    }
    m_date.set(parts[2], parts[1], parts[0]);
    m_time.set(parts[3], parts[4], parts[5]);
  }
}

// ==== Handles ===================================================================================

void SMF_Date::get(int& day, int& month, int& year) {
  auto& field = static_cast<SMF_DateField&>(value());
  field.fetch();
  day = field.day();
  month = field.month();
  year = field.year();
}

void SMF_DateTime::getDate(int& day, int& month, int& year) {
  auto& field = static_cast<SMF_DateTimeField&>(value());
  field.fetch();
  day = field.datePart().day();
  month = field.datePart().month();
  year = field.datePart().year();
}

void SMF_DateTime::getTime(int& hour, int& minute, int& second) {
  auto& field = static_cast<SMF_DateTimeField&>(value());
  field.fetch();
  hour = field.timePart().hour();
  minute = field.timePart().minute();
  second = field.timePart().second();
}
