#pragma once
// Date, time-of-day and date-and-time values with their fields, made from
// given fields or from the current local time (the process time zone), and
// the free functions on them: conversion to and from struct tm, adding a
// span, ordering, the European summer-time rule, and setting the system
// clock. Every read of the current time and every setting of the clock goes
// through the process clock (system/time/Clock.h).
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "system/time/DateTimeBase.h"

namespace libcpp {

class Date : public Gateway::Value::DateTime::Date {
public:
    // false: today's local date; true: year, month and day 0.
    explicit Date(bool zero);
    Date(int16_t year, uint8_t month, uint8_t day);

    static Date Today();

    int16_t GetYear() const override { return m_year; }
    uint8_t GetMonth() const override { return m_month; }
    uint8_t GetDay() const override { return m_day; }
    Date& SetYear(int16_t year) override;
    Date& SetMonth(uint8_t month) override;
    Date& SetDay(uint8_t day) override;
    void Add(const timeval& span) override;

    // The text ToStream prints: "2016-04-28".
    std::string ToString() const;

    // Calendar order: year, then month, then day.
    bool operator<(const Date& other) const;
    bool operator>(const Date& other) const;
    bool operator==(const Date& other) const;
    bool operator!=(const Date& other) const;

private:
    int16_t m_year = 0;
    uint8_t m_month = 0;
    uint8_t m_day = 0;
};

class Time : public Gateway::Value::DateTime::Time {
public:
    // false: the current local time of day; true: all fields 0.
    explicit Time(bool zero);
    // The hour arrives as a 16-bit number and is stored in the 8-bit field.
    Time(uint16_t hour, uint8_t minute, uint8_t second, uint16_t millisecond);

    static Time Now();

    uint8_t GetHour() const override { return m_hour; }
    uint8_t GetMinute() const override { return m_minute; }
    uint8_t GetSecond() const override { return m_second; }
    uint16_t GetMillisecond() const override { return m_millisecond; }
    Time& SetHour(uint8_t hour) override;
    Time& SetMinute(uint8_t minute) override;
    Time& SetSecond(uint8_t second) override;
    Time& SetMillisecond(uint16_t millisecond) override;
    void Add(const timeval& span) override;

    // The text ToStream prints: "09:05:03.042".
    std::string ToString() const;
    // Writes ToString().
    void Print(std::ostream& out) const override;

    // Order of the time of day: hour, minute, second, millisecond.
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    bool operator==(const Time& other) const;
    bool operator!=(const Time& other) const;

private:
    uint16_t m_millisecond = 0;
    uint8_t m_second = 0;
    uint8_t m_minute = 0;
    uint8_t m_hour = 0;
};

class DateTime : public Gateway::Value::DateTime::DateTime {
public:
    // false: the current local date and time; true: all fields 0.
    explicit DateTime(bool zero);
    DateTime(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
             uint8_t second, uint16_t millisecond);
    // Copies the seven getters of any kind: a date gives midnight, a time of
    // day gives year 0, month 1, day 1.
    DateTime(const Gateway::Value::DateTime::DateTimeBase& other);
    DateTime(const DateTime& other);
    DateTime& operator=(const DateTime& other) = default;
    // FromTm of the record and the millisecond.
    DateTime(const struct tm& tm, uint16_t millisecond);

    static DateTime Now();

    int16_t GetYear() const override { return m_year; }
    uint8_t GetMonth() const override { return m_month; }
    uint8_t GetDay() const override { return m_day; }
    uint8_t GetHour() const override { return m_hour; }
    uint8_t GetMinute() const override { return m_minute; }
    uint8_t GetSecond() const override { return m_second; }
    uint16_t GetMillisecond() const override { return m_millisecond; }
    DateTime& SetYear(int16_t year) override;
    DateTime& SetMonth(uint8_t month) override;
    DateTime& SetDay(uint8_t day) override;
    DateTime& SetHour(uint8_t hour) override;
    DateTime& SetMinute(uint8_t minute) override;
    DateTime& SetSecond(uint8_t second) override;
    DateTime& SetMillisecond(uint16_t millisecond) override;
    void Add(const timeval& span) override;
    bool IsEarlier(const Gateway::Value::DateTime::DateTimeBase& other) const override;

    // The text ToStream prints: "2016-04-28 12:50:11.007".
    std::string ToString() const;

    // Fields within their ranges (month and day 0 pass; the day is not
    // checked against the month's length) and a year after 2010.
    bool IsValid() const;

    // Sets the system clock to this value, taken as UTC (utc true) or as local
    // time. Timers and stopwatches run on the monotonic clock, so the step
    // reaches none of them.
    // False, with the clock untouched, for an invalid value, a time the
    // system cannot represent, or a refused clock setting.
    bool UpdateSystemTime(bool utc);

private:
    int16_t m_year = 0;
    uint8_t m_month = 0;
    uint8_t m_day = 0;
    uint8_t m_hour = 0;
    uint8_t m_minute = 0;
    uint8_t m_second = 0;
    uint16_t m_millisecond = 0;
};

} // namespace libcpp

// Free functions on any date or time value.

// A record with tm_year = year - 1900, tm_mon = month - 1, tm_mday, tm_hour,
// tm_min, tm_sec from the getters; every other member zero and tm_isdst -1
// (unknown), so mktime decides summer time from the zone rules.
struct tm ToTm(const Gateway::Value::DateTime::DateTimeBase& value);
// Calls the setters: year (tm_year + 1900), month (tm_mon + 1), day, hour,
// minute, second, millisecond.
void FromTm(Gateway::Value::DateTime::DateTimeBase& value, const struct tm& tm,
            uint16_t millisecond);
// Adds a span in wall-clock arithmetic; the fields the kind does not carry
// are dropped afterwards.
void AddTimeval(Gateway::Value::DateTime::DateTimeBase& value, const timeval& span);
// Seconds since 1970-01-01 00:00:00 with the fields taken as UTC, and the
// millisecond as microseconds.
timeval DateTimeToTimeval(const Gateway::Value::DateTime::DateTimeBase& value);
// a strictly earlier than b.
bool IsEarlier(const Gateway::Value::DateTime::DateTimeBase& a,
               const Gateway::Value::DateTime::DateTimeBase& b);
// The day of month of the last Sunday, counted back from day 31 of the
// value's month (so meant for 31-day months: March and October).
uint16_t LastSundayOfMonth(const Gateway::Value::DateTime::DateTimeBase& value);
// The European summer-time rule on a local date and time: April to September,
// March from 03:00 of its last Sunday, October until 02:59 of its last Sunday.
bool IsDaylightSavingTime(const Gateway::Value::DateTime::DateTimeBase& value);

// The current local time as separate fields: the year as two digits (years
// since 1900 modulo 100), month 1 to 12, day, hour, minute, second and the
// millisecond within the second.
void GetLocalTimeFields(uint8_t* year, uint8_t* month, uint8_t* day, uint8_t* hour,
                        uint8_t* minute, uint8_t* second, uint16_t* millisecond);
// The same for callers that keep the fields signed (with -1 for "missing").
void GetLocalTimeFields(int8_t* year, int8_t* month, int8_t* day, int8_t* hour,
                        int8_t* minute, int8_t* second, int16_t* millisecond);
// Sets the system clock to the local time 2000 + year (so -1 is 1999),
// month, day, hour, minute, second, millisecond; see UpdateSystemTime.
bool SetSystemTimeFields(int8_t year, uint8_t month, uint8_t day, uint8_t hour,
                         uint8_t minute, uint8_t second, uint16_t millisecond);
