// xpl/smf/smf_datetime.h — the Date, Time and DateTime row values and their handles.
//
// Text forms: Date "2006-06-19", Time "07:05:03", DateTime "2006-06-19 11:47:22". asI32/asI64
// answer seconds since 1970 (UTC) of the value taken as local time over the whole calendar range
// (asI32 is the low 32 bits); the empty date 0-0-0 answers 0.
#pragma once
#include <cstdint>

#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_record.h"

class SMF_DateField : public SMF_Field {
 public:
  SMF_DateField(SMF_FieldMeta& meta, SMF_RecordData* row);
  void asI64(const SMF_FieldMeta& meta, int64_t& out) override;
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  int32_t asI32() override;
  void asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second) override;
  void assignUTF8(const char* text) override;
  void clear() override { m_day = m_month = 0, m_year = 0; }
  int valueClass() const override { return 2; }
  int typeCode() const override { return kSmfTypeDate; }
  void maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) override;
  void assignObject(const SMF_Value& value) override;

  void set(int day, int month, int year) {
    m_day = static_cast<int8_t>(day);
    m_month = static_cast<int8_t>(month);
    m_year = static_cast<int16_t>(year);
  }
  int day() const { return m_day; }
  int month() const { return m_month; }
  int year() const { return m_year; }
  //! The encoders' rule: a day outside 0..31, a month outside 0..12 or a year outside 0..9999
  //! makes the date 0-0-0 (so that whatever is written can be read).
  void normalise();
  bool sameAs(const SMF_DateField& other) const {
    return m_day == other.m_day && m_month == other.m_month && m_year == other.m_year;
  }
  //! Seconds of the date at `hour:minute:second` local time; 0 for the empty date.
  int64_t secondsAt(int hour, int minute, int second) const;

 private:
  int8_t m_day = 0;
  int8_t m_month = 0;
  int16_t m_year = 0;
};

class SMF_TimeField : public SMF_Field {
 public:
  SMF_TimeField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {}
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  void asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second) override;
  //! Raises NotImplementedError "TimeField::assignUTF8".
  void assignUTF8(const char* text) override;
  void clear() override { m_hour = m_minute = m_second = 0; }
  int valueClass() const override { return 1; }
  int typeCode() const override { return kSmfTypeTime; }
  void maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) override;
  void assignObject(const SMF_Value&) override {}

  void set(int hour, int minute, int second) {
    m_hour = static_cast<int8_t>(hour);
    m_minute = static_cast<int8_t>(minute);
    m_second = static_cast<int8_t>(second);
  }
  int hour() const { return m_hour; }
  int minute() const { return m_minute; }
  int second() const { return m_second; }
  //! The encoders' rule: an hour outside 0..23, a minute or second outside 0..60 gives 00:00:00.
  void normalise();
  bool sameAs(const SMF_TimeField& other) const {
    return m_hour == other.m_hour && m_minute == other.m_minute && m_second == other.m_second;
  }

 private:
  int8_t m_hour = 0;
  int8_t m_minute = 0;
  int8_t m_second = 0;
};

class SMF_DateTimeField : public SMF_Field {
 public:
  SMF_DateTimeField(SMF_FieldMeta& meta, SMF_RecordData* row);
  void asI64(const SMF_FieldMeta& meta, int64_t& out) override;
  void asString(const SMF_FieldMeta& meta, SMF_Value& result) override;
  int32_t asI32() override;
  void asYMDHMS(int& year, int& month, int& day, int& hour, int& minute, int& second) override;
  void assignUTF8(const char* text) override;
  void clear() override {
    m_date.clear();
    m_time.clear();
  }
  int valueClass() const override { return 2; }
  int typeCode() const override { return kSmfTypeDateTime; }
  void maskYMDHMS(bool& year, bool& month, bool& day, bool& hour, bool& minute, bool& second) override;
  void assignObject(const SMF_Value& value) override;

  //! The parts (they never decode by themselves: the owner fetches for both).
  SMF_DateField& datePart() { return m_date; }
  SMF_TimeField& timePart() { return m_time; }

 private:
  SMF_DateField m_date;
  SMF_TimeField m_time;
};

class SMF_Date : public SMF_FieldHandle {
 public:
  SMF_Date() = default;
  SMF_Date(SMF_Record& table, const std::string& name) { connect(table, name); }
  int typeCode() const override { return kSmfTypeDate; }
  void get(int& day, int& month, int& year);
  void set(int day, int month, int year) { static_cast<SMF_DateField&>(value()).set(day, month, year); }
};

class SMF_Time : public SMF_FieldHandle {
 public:
  SMF_Time() = default;
  SMF_Time(SMF_Record& table, const std::string& name) { connect(table, name); }
  int typeCode() const override { return kSmfTypeTime; }
};

class SMF_DateTime : public SMF_FieldHandle {
 public:
  SMF_DateTime() = default;
  SMF_DateTime(SMF_Record& table, const std::string& name) { connect(table, name); }
  int typeCode() const override { return kSmfTypeDateTime; }
  void getDate(int& day, int& month, int& year);
  void getTime(int& hour, int& minute, int& second);
  void setDate(int day, int month, int year) {
    static_cast<SMF_DateTimeField&>(value()).datePart().set(day, month, year);
  }
  void setTime(int hour, int minute, int second) {
    static_cast<SMF_DateTimeField&>(value()).timePart().set(hour, minute, second);
  }
  //! setDate and setTime with one look-up of the row's field (a scan sets three per row).
  void set(int day, int month, int year, int hour, int minute, int second) {
    SMF_DateTimeField& field = static_cast<SMF_DateTimeField&>(value());
    field.datePart().set(day, month, year);
    field.timePart().set(hour, minute, second);
  }
};
