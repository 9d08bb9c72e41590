/*
 * Turns each << into one prefixed line: the operators all end in WriteLine, which builds the
 * prefix, opens the sink if needed, calls the subclass's Write and then hands the same line to the
 * carbon copy. The settings are atomics, so they can change while other threads log; the sink's
 * lock is left to Write.
 */
#include "system/LineLog.h"

#include <iostream>

#include <boost/format.hpp>

#include "system/time/DateTime.h"

namespace libcpp {

namespace {
const unsigned kShowDate = 1;
const unsigned kShowTime = 2;
} // namespace

LogBase::LogBase(unsigned flags)
    : m_showTime((flags & kShowTime) != 0), m_showDate((flags & kShowDate) != 0)
{
}

LogBase::~LogBase() = default;

void LogBase::SetTimestamp(bool time, bool date)
{
    m_showTime = time;
    m_showDate = date;
}

void LogBase::Enable()
{
    m_enabled = true;
}

void LogBase::Disable()
{
    m_enabled = false;
}

bool LogBase::IsEnabled() const
{
    return m_enabled;
}

void LogBase::CarbonCopy(LogBase* target)
{
    m_carbonCopy = target;
    if (target != nullptr)
        *target << "LogBase::CarbonCopy(): New source added";
}

LogBase* LogBase::GetCarbonCopy() const
{
    return m_carbonCopy;
}

LogBase& LogBase::operator<<(const char* text)
{
    // A null pointer becomes an empty line, since building a std::string from null is undefined.
    WriteLine(text != nullptr ? std::string(text) : std::string());
    return *this;
}

LogBase& LogBase::operator<<(const std::string& text)
{
    WriteLine(text);
    return *this;
}

LogBase& LogBase::operator<<(const boost::format& text)
{
    WriteLine(text.str());
    return *this;
}

void LogBase::WriteLine(const std::string& text)
{
    if (!m_enabled)
        return;

    // Each flag is read once, so a SetTimestamp from another thread cannot make the prefix and its
    // separating space disagree within a line.
    const bool showTime = m_showTime;
    const bool showDate = m_showDate;
    std::string line;
    if (showTime && showDate)
        line = DateTime(false).ToString();
    else if (showTime)
        line = Time(false).ToString();
    else if (showDate)
        line = Date(false).ToString();
    if (showTime || showDate)
        line += ' ';
    line += text;

    // Only FailedToOpen is caught, and the copy below still gets the line; any other exception
    // leaves WriteLine before the copy is written.
    try {
        if (!IsOpen())
            Open();
        Write(line);
    } catch (const FailedToOpen& e) {
        std::cout << (boost::format("LogBase::Open() failed: %1%") % e.what()) << std::endl;
    }

    // Loaded once, so the null test and the call use the same pointer even if CarbonCopy changes
    // it meanwhile.
    LogBase* copy = m_carbonCopy;
    if (copy != nullptr && copy->IsOpen())
        copy->Write(line);
}

Log::Log(unsigned flags) : LogBase(flags) {}

void Log::Write(const std::string& line)
{
    Lock hold(GetLock());
    std::cout << line << std::endl;
}

Log consoleLog(kShowTime);

} // namespace libcpp
