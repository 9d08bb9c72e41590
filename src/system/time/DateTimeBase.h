#pragma once
// The calendar interface shared by dates, times of day and dates with a time
// of day. Each kind answers fixed values for the fields it does not carry (a
// date is at midnight, a time of day lies on year 0, month 1, day 1) and
// ignores setters of those fields. Setters store what they are given: nothing
// is validated, carried or normalised (see libcpp::DateTime::IsValid).
#include <cstdint>
#include <iosfwd>
#include <sys/time.h>

#include "system/time/Value.h"

namespace Gateway::Value::DateTime {

class DateTimeBase : public Gateway::Value::Value {
public:
    virtual int16_t GetYear() const = 0;
    virtual uint8_t GetMonth() const = 0;
    virtual uint8_t GetDay() const = 0;
    virtual uint8_t GetHour() const = 0;
    virtual uint8_t GetMinute() const = 0;
    virtual uint8_t GetSecond() const = 0;
    virtual uint16_t GetMillisecond() const = 0;

    // Every setter answers the value itself, so calls can be chained.
    virtual DateTimeBase& SetYear(int16_t year) = 0;
    virtual DateTimeBase& SetMonth(uint8_t month) = 0;
    virtual DateTimeBase& SetDay(uint8_t day) = 0;
    virtual DateTimeBase& SetHour(uint8_t hour) = 0;
    virtual DateTimeBase& SetMinute(uint8_t minute) = 0;
    virtual DateTimeBase& SetSecond(uint8_t second) = 0;
    virtual DateTimeBase& SetMillisecond(uint16_t millisecond) = 0;

    // Adds a span in wall-clock arithmetic (no time zone, no summer time).
    virtual void Add(const timeval& span) = 0;
    // Strictly earlier than other; false unless a kind can order itself.
    virtual bool IsEarlier(const DateTimeBase& other) const;
};

// A date: year, month and day; midnight for the time-of-day fields.
class Date : public DateTimeBase {
public:
    uint8_t GetHour() const override { return 0; }
    uint8_t GetMinute() const override { return 0; }
    uint8_t GetSecond() const override { return 0; }
    uint16_t GetMillisecond() const override { return 0; }
    Date& SetHour(uint8_t) override { return *this; }
    Date& SetMinute(uint8_t) override { return *this; }
    Date& SetSecond(uint8_t) override { return *this; }
    Date& SetMillisecond(uint16_t) override { return *this; }

    // "2016-04-28"
    void ToStream(std::ostream& out) const override;
};

// A time of day: hour, minute, second and millisecond on year 0, month 1, day 1.
class Time : public DateTimeBase {
public:
    int16_t GetYear() const override { return 0; }
    uint8_t GetMonth() const override { return 1; }
    uint8_t GetDay() const override { return 1; }
    Time& SetYear(int16_t) override { return *this; }
    Time& SetMonth(uint8_t) override { return *this; }
    Time& SetDay(uint8_t) override { return *this; }

    // "12:50:11.007"
    void ToStream(std::ostream& out) const override;
};

// A date with a time of day.
class DateTime : public DateTimeBase {
public:
    // "2016-04-28 12:50:11.007"
    void ToStream(std::ostream& out) const override;
};

} // namespace Gateway::Value::DateTime
