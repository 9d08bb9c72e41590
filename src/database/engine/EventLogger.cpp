#include "database/engine/EventLogger.h"

#include <exception>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "object/log/DeferredLog.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"
#include "system/time/Clock.h"

namespace {

// One field of the events CSV: as it is, or quoted when it holds the
// separator, a quote or a line end.
void AppendCsvField(std::string& out, std::string_view field)
{
    if (field.find_first_of(";\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The calling thread's line, built anew for every line: after the first
// lines it has its room and allocates nothing.
std::string& LineBuffer()
{
    thread_local std::string line = [] {
        std::string text;
        text.reserve(256);
        return text;
    }();
    line.clear();
    return line;
}

} // namespace

// ---------------------------------------------------------------- EventLog

EventLogger::EventLog::EventLog(const Database::Event& record, Database::TimeZonePtr zone)
    : m_record(record), m_zone(std::move(zone))
{
}

void EventLogger::EventLog::Print(std::ostream& out) const
{
    out << "value: ";
    printValue(out);
    if (hasFlags()) {
        out << " flags: ";
        printFlags(out);
    }
    if (hasTime()) {
        out << " time: ";
        printLocalTime(out, m_zone);
    }
}

bool EventLogger::EventLog::hasFlags() const { return m_record.hasFlags(); }
bool EventLogger::EventLog::hasTime() const { return m_record.hasTime(); }
void EventLogger::EventLog::printValue(std::ostream& out) const { m_record.printValue(out); }
void EventLogger::EventLog::printFlags(std::ostream& out) const { m_record.printFlags(out); }
void EventLogger::EventLog::printTime(std::ostream& out) const { m_record.printTime(out); }

void EventLogger::EventLog::printLocalTime(std::ostream& out, const Database::TimeZonePtr& zone) const
{
    m_record.printLocalTime(out, zone);
}

void EventLogger::EventLog::appendValue(std::string& out) const { m_record.appendValue(out); }
void EventLogger::EventLog::appendFlags(std::string& out) const { m_record.appendFlags(out); }
Database::Time EventLogger::EventLog::timeStamp() const { return m_record.timeStamp(); }

// ---------------------------------------------------------------- EventLogger

EventLogger::EventLogger(const Owner* owner)
    : m_owner(owner), m_csvLogger(log4cxx::Logger::getLogger("events_csv"))
{
}

void EventLogger::setLogger(log4cxx::LoggerPtr logger)
{
    m_dbLogger = std::move(logger);
}

log4cxx::LoggerPtr EventLogger::getLogger() const
{
    return m_dbLogger;
}

log4cxx::LoggerPtr EventLogger::getCsvLogger() const
{
    return m_csvLogger;
}

bool EventLogger::isCsvEnabled() const
{
    const CSetupProtocol* setup = m_owner ? m_owner->GetEventLogSetup() : nullptr;
    return setup && setup->isMaster();
}

std::string EventLogger::objectTypeName(uint32_t kind)
{
    switch (kind) {
    case KindDigitalInput: return "DI";
    case KindAnalogInput: return "AI";
    case KindCounterInput: return "CI";
    case KindDigitalOutput: return "DO";
    case KindAnalogOutput: return "AO";
    default: return "";
    }
}

bool EventLogger::findTexts(uint32_t index, uint32_t kind, std::array<char, 10>& digits,
                            std::string_view& upperAddress, std::string_view& comment) const
{
    const CSetupProtocol* setup = m_owner ? m_owner->GetEventLogSetup() : nullptr;
    if (!setup)
        return false;
    const ObjectCommentRegistry& comments = setup->getObjectComments();
    if (comments.findTexts(index, kind, digits, upperAddress, comment))
        return true;
    return kind == KindDigitalOutput && comments.findTexts(index, KindDigitalOutput2, digits, upperAddress, comment);
}

bool EventLogger::dbLineWanted(bool info) const
{
    // Without a database logger (the protocol has not set it yet) there are
    // no database lines. The logger's kept threshold answers first: a level
    // above the line's costs no walk up the loggers' tree.
    return info ? log4cxx::Logger::isInfoEnabledFor(m_dbLogger) : log4cxx::Logger::isDebugEnabledFor(m_dbLogger);
}

bool EventLogger::csvLineWanted() const
{
    return isCsvEnabled() && log4cxx::Logger::isInfoEnabledFor(m_csvLogger);
}

void EventLogger::writeDbLine(bool info, const char* head, std::string_view upperAddress, std::string_view comment,
                              const Database::Event& record, const Database::TimeZonePtr* zone)
{
    std::string& line = LineBuffer();
    line += head;
    line += upperAddress;
    line += " (";
    line += comment;
    line += ") value: ";
    record.appendValue(line);
    if (record.hasFlags()) {
        line += " flags: ";
        record.appendFlags(line);
    }
    if (zone != nullptr && record.hasTime()) {
        line += " time: ";
        Database::AppendLocalTime(line, record.timeStamp(), *zone, Database::TimeFormat::Library);
    }
    if (!info)
        LOG4CXX_DEBUG(m_dbLogger, line);
    else if (log4cxx::Logger::isDebugEnabledFor(m_dbLogger))
        LOG4CXX_INFO(m_dbLogger, line);
    else
        Gateway::Object::DeferredLog::InfoLineInOrder(m_dbLogger, line);
}

void EventLogger::writeCsv(const char* csvKind, std::string_view upperAddress, std::string_view comment,
                           const Database::Event& record, const Database::TimeZonePtr& zone)
{
    std::string& line = LineBuffer();
    line += "event time;";
    // The event's own time tag; for an event without one (most objects
    // carry none, and commands and responses never do) the time the gateway
    // stores or hands on the event, so every line has its time.
    Database::Time time = record.timeStamp();
    if (!record.hasTime()) {
        const timeval now = Gateway::System::Now();
        time = boost::posix_time::from_time_t(now.tv_sec) + boost::posix_time::microseconds(now.tv_usec);
    }
    Database::AppendLocalTime(line, time, zone, Database::TimeFormat::Numeric);
    line += ";event;";
    line += csvKind;
    line += ";value;";
    // The value and flag texts hold no separator, quote or line end.
    record.appendValue(line);
    line += ";flags;";
    record.appendFlags(line);
    line += ";addr;";
    AppendCsvField(line, upperAddress);
    line += ";comment;";
    AppendCsvField(line, comment);
    // In the order of the events (the database logs them under its lock):
    // not held in the thread's batch while another thread's events go ahead.
    Gateway::Object::DeferredLog::InfoLineInOrder(m_csvLogger, line);
}

void EventLogger::writeInput(Database::ReturnValue verdict, uint32_t index, uint32_t kind,
                             const Database::Event& record, const char* eventHead, const char* updateHead,
                             const char* discardHead, const char* csvKind)
{
    const bool info = verdict == Database::EVENT;
    const char* head = info ? eventHead : verdict == Database::UPDATE ? updateHead
                                        : verdict == Database::DISCARD ? discardHead
                                                                        : nullptr;
    const bool db = head && dbLineWanted(info);
    const bool csv = info && csvKind && csvLineWanted();
    // The levels decide first: a call that would write nothing costs no
    // comment lookup and builds no text (the database calls this for every
    // value it stores).
    if (!db && !csv)
        return;
    try {
        std::array<char, 10> digits;
        std::string_view upper, comment;
        if (!findTexts(index, kind, digits, upper, comment))
            return;  // no comment entry for the object: no line
        const Database::TimeZonePtr zone = m_owner ? m_owner->GetEventLogTimeZone() : Database::TimeZonePtr();
        if (db)
            writeDbLine(info, head, upper, comment, record, &zone);
        if (csv)
            writeCsv(csvKind, upper, comment, record, zone);
    } catch (const std::exception&) {
        // Logging failed: no line.
    }
}

void EventLogger::writeOutput(Database::ReturnValue verdict, uint32_t index, uint32_t kind,
                              const Database::Event& record, const char* head, const char* csvKind)
{
    // Commands and responses are stored and read only as events.
    if (verdict != Database::EVENT)
        return;
    const bool db = dbLineWanted(true);
    const bool csv = csvLineWanted();
    if (!db && !csv)
        return;
    try {
        std::array<char, 10> digits;
        std::string_view upper, comment;
        if (!findTexts(index, kind, digits, upper, comment))
            return;
        if (db)
            writeDbLine(true, head, upper, comment, record, nullptr);
        if (csv)
            writeCsv(csvKind, upper, comment, record,
                     m_owner ? m_owner->GetEventLogTimeZone() : Database::TimeZonePtr());
    } catch (const std::exception&) {
    }
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index, const Database::SDigitalInput& record)
{
    writeInput(verdict, index, KindDigitalInput, record, "event DI addr: ", "update DI addr: ", "discard DI addr: ",
               "DI evt");
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index, const Database::SAnalogInput& record)
{
    writeInput(verdict, index, KindAnalogInput, record, "event AI addr: ", "update AI addr: ", nullptr, nullptr);
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index, const Database::SCounterInput& record)
{
    writeInput(verdict, index, KindCounterInput, record, "event CN addr: ", "update CN addr: ", nullptr, nullptr);
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index,
                             const Database::SDigitalOutputCommand& record)
{
    writeOutput(verdict, index, KindDigitalOutput, record, "event DO addr: ", "DO cmd");
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index,
                             const Database::SDigitalOutputResponse& record)
{
    writeOutput(verdict, index, KindDigitalOutput, record, "event DO response addr: ", "DO resp");
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index,
                             const Database::SAnalogOutputCommand& record)
{
    writeOutput(verdict, index, KindAnalogOutput, record, "event AO addr: ", "AO cmd");
}

void EventLogger::operator()(Database::ReturnValue verdict, uint32_t index,
                             const Database::SAnalogOutputResponse& record)
{
    writeOutput(verdict, index, KindAnalogOutput, record, "event AO response addr: ", "AO resp");
}

void EventLogger::PrintAck(uint32_t index, uint32_t kind)
{
    try {
        if (!dbLineWanted(false))
            return;
        std::array<char, 10> digits;
        std::string_view upper, comment;
        if (!findTexts(index, kind, digits, upper, comment))
            return;
        std::string& line = LineBuffer();
        line += "ack ";
        line += objectTypeName(kind);
        line += " addr: ";
        line += upper;
        line += " (";
        line += comment;
        line += ") ";
        LOG4CXX_DEBUG(m_dbLogger, line);
    } catch (const std::exception&) {
    }
}
