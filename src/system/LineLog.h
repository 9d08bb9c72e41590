#pragma once
// The support library's own small line log, apart from the logging library
// the rest of the program uses. Every message becomes one line, optionally
// prefixed with the current local date and/or time of day, and goes to a sink
// chosen by a subclass; a line can also be copied to a second log.
//
//     libcpp::consoleLog << "setup read" << boost::format("%1% ports") % n;
//
// writes two lines, each with its own prefix.
#include <atomic>
#include <stdexcept>
#include <string>

#include <boost/format/format_fwd.hpp>

#include "system/lock/Lock.h"

namespace libcpp {

class LogBase {
public:
    // What a sink's Open or Write throws when the sink cannot be opened; the
    // line is then lost on that sink only.
    class FailedToOpen : public std::runtime_error {
    public:
        explicit FailedToOpen(const std::string& text) : std::runtime_error(text) {}
    };

    // Bit 1 (value 2) shows the time of day, bit 0 (value 1) the date; other
    // bits are ignored. A new log is enabled and has no carbon copy.
    explicit LogBase(unsigned flags);
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    // Puts one finished line into the sink.
    virtual void Write(const std::string& line) = 0;
    virtual bool IsOpen() = 0;
    // Makes the sink ready; called before a write while IsOpen is false.
    virtual void Open() = 0;

    void SetTimestamp(bool time, bool date);
    void Enable();
    void Disable();
    bool IsEnabled() const;

    // Every line written to this log from now on is also handed, with this
    // log's prefix, to target's Write while target is open (target is not
    // opened, nor are its own flags or carbon copy consulted). Not owned;
    // null detaches. A new target is told "LogBase::CarbonCopy(): New source
    // added" through its own operator<<.
    void CarbonCopy(LogBase* target);
    LogBase* GetCarbonCopy() const;

    // Each call writes one complete line and answers the log.
    LogBase& operator<<(const char* text);
    LogBase& operator<<(const std::string& text);
    LogBase& operator<<(const boost::format& text);

    // The lock that serialises the sink (recursive).
    Lock& GetLock() { return m_lock; }

private:
    void WriteLine(const std::string& text);

    std::atomic<bool> m_showTime;
    std::atomic<bool> m_showDate;
    std::atomic<bool> m_enabled{true};
    std::atomic<LogBase*> m_carbonCopy{nullptr};
    Lock m_lock{true};
};

// The sink on standard output: every line is written with a newline and
// flushed, whole lines from different threads never interleave.
class Log : public LogBase {
public:
    explicit Log(unsigned flags);

    void Write(const std::string& line) override;
    bool IsOpen() override { return true; }
    void Open() override {}
};

// The process-wide console log, with the time-of-day prefix.
extern Log consoleLog;

} // namespace libcpp
