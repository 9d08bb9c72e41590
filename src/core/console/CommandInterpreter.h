#pragma once
// The gateway's operator console commands: help, closing the application,
// a direct control command for a digital output, and test commands that only
// answer. Every answer is printed on the console and logged at INFO on the
// interpreter's logger.
#include <iosfwd>
#include <string>

#include "core/console/StreamInterpreter.h"
#include "object/model/LoggerFwd.h"

class IGatewayCore;

class CommandInterpreter : public libcpp::StreamInterpreter {
public:
    // Logs to "cmd" until the core hands over its own child logger.
    explicit CommandInterpreter(IGatewayCore* core);

    IGatewayCore& Gw() const { return *m_core; }
    void SetLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }
    const log4cxx::LoggerPtr& GetLogger() const { return m_logger; }

    void Help(std::istream& in);
    // Schedules restart code 1 and ends the capture.
    void Quit(std::istream& in);
    // "do [-s] index dbl": queues an execute command for the digital output
    // in the name of the gateway's first protocol; with -s only logs.
    void ControlDo(std::istream& in);
    void Test(std::istream& in);
    void TimeSync(std::istream& in);
    void GeneralInterrocation(std::istream& in);
    // The wall clock's local time as "hh:mm am" or "hh:mm pm".
    void TimeNow(std::istream& in);

private:
    // Prints the text on the console and logs it.
    void Answer(const std::string& text);

    log4cxx::LoggerPtr m_logger;
    IGatewayCore* m_core;
};
