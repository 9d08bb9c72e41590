#include "database/engine/EventLogger.h"

#include <exception>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"
#include "system/time/Clock.h"

namespace {

const char* const CsvTimeFormat = "%Y-%m-%d %H:%M:%S.%f";

// One field of the events CSV: as it is, or quoted when it holds the
// separator, a quote or a line end.
void WriteCsvField(std::ostream& out, const std::string& field)
{
    if (field.find_first_of(";\"\r\n") == std::string::npos) {
        out << field;
        return;
    }
    out << '"';
    for (const char c : field) {
        if (c == '"')
            out << '"';
        out << c;
    }
    out << '"';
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

// ---------------------------------------------------------------- EventLogger

EventLogger::EventLogger(const Owner* owner)
    : m_owner(owner),
      m_csvLogger(log4cxx::Logger::getLogger("events_csv")),
      // The locale owns the facet.
      m_csvTimeFormat(std::locale::classic(), new boost::posix_time::time_facet(CsvTimeFormat))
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

ObjectComment EventLogger::findComment(uint32_t index, uint32_t kind) const
{
    const CSetupProtocol* setup = m_owner ? m_owner->GetEventLogSetup() : nullptr;
    if (!setup)
        throw std::runtime_error("ObjectComment not found");
    if (kind != KindDigitalOutput)
        return setup->getObjectComments().find(index, kind);
    try {
        return setup->getObjectComments().find(index, KindDigitalOutput);
    } catch (const std::runtime_error&) {
        return setup->getObjectComments().find(index, KindDigitalOutput2);
    }
}

bool EventLogger::dbLineWanted(bool info) const
{
    // Without a database logger (the protocol has not set it yet) there are
    // no database lines.
    return m_dbLogger && (info ? m_dbLogger->isInfoEnabled() : m_dbLogger->isDebugEnabled());
}

bool EventLogger::csvLineWanted() const
{
    return isCsvEnabled() && m_csvLogger->isInfoEnabled();
}

void EventLogger::writeDbLine(bool info, const char* head, const ObjectComment& comment, const Database::Event& printed)
{
    std::ostringstream line;
    line << head << comment.getUpperAddress() << " (" << comment.getComment() << ") " << printed;
    if (info)
        LOG4CXX_INFO(m_dbLogger, line.str());
    else
        LOG4CXX_DEBUG(m_dbLogger, line.str());
}

void EventLogger::writeCsv(const char* csvKind, const ObjectComment& comment, const Database::Event& record)
{
    std::ostringstream line;
    line << "event time;";
    // The event's own time tag; for an event without one (most objects
    // carry none, and commands and responses never do) the time the gateway
    // stores or hands on the event, so every line has its time.
    Database::Time time = Database::Time(boost::posix_time::not_a_date_time);
    if (!record.hasTime()) {
        const timeval now = Gateway::System::Now();
        time = boost::posix_time::from_time_t(now.tv_sec) + boost::posix_time::microseconds(now.tv_usec);
    }
    try {
        std::ostringstream text;
        text.imbue(m_csvTimeFormat);
        const Database::TimeZonePtr zone = m_owner ? m_owner->GetEventLogTimeZone() : Database::TimeZonePtr();
        if (record.hasTime())
            record.printLocalTime(text, zone);
        else
            Database::PrintLocalTime(text, time, zone);
        line << text.str();
    } catch (const std::exception&) {
        line << "invalid_time";
    }
    line << ";event;" << csvKind << ";value;";
    std::ostringstream field;
    record.printValue(field);
    WriteCsvField(line, field.str());
    line << ";flags;";
    field.str(std::string());
    record.printFlags(field);
    WriteCsvField(line, field.str());
    line << ";addr;";
    WriteCsvField(line, comment.getUpperAddress());
    line << ";comment;";
    WriteCsvField(line, comment.getComment());
    LOG4CXX_INFO(m_csvLogger, line.str());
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
        const ObjectComment comment = findComment(index, kind);
        if (db)
            writeDbLine(info, head, comment,
                        EventLog(record, m_owner ? m_owner->GetEventLogTimeZone() : Database::TimeZonePtr()));
        if (csv)
            writeCsv(csvKind, comment, record);
    } catch (const std::exception&) {
        // No comment entry for the object, or logging failed: no line.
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
        const ObjectComment comment = findComment(index, kind);
        if (db)
            writeDbLine(true, head, comment, record);
        if (csv)
            writeCsv(csvKind, comment, record);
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
        const ObjectComment comment = findComment(index, kind);
        std::ostringstream line;
        line << "ack " << objectTypeName(kind) << " addr: " << comment.getUpperAddress() << " ("
             << comment.getComment() << ") ";
        LOG4CXX_DEBUG(m_dbLogger, line.str());
    } catch (const std::exception&) {
    }
}
