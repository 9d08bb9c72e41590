#pragma once
// Each protocol's writer of its database log lines and, for a master protocol,
// of the events CSV lines.
//
// The database hands it every value, command and response it stores with its
// verdict; the protocol base hands it every event, command and response the
// protocol reads, and every acknowledgement. Lines name the object by the
// upper-level address and the comment of the protocol's object comments; an
// object without a comment entry produces no line.
//
// The database lines go to the logger the protocol sets (its "db" child): INFO
// for events, commands and responses, DEBUG for updates, discards and
// acknowledgements. The events CSV goes to the logger "events_csv":
//   event time;<local time>;event;<kind>;value;<value>;flags;<flags>;addr;<addr>;comment;<comment>
// The time is the event's own time tag, or for an event without one the
// time the gateway stores it (or, for a command, hands it to the master).
// A field that holds a semicolon, a double quote or a line end is written in
// double quotes with its quotes doubled, so it cannot shift the columns; every
// other field is written as it is.
//
// The lines are built straight from the record into a buffer of the calling
// thread (the same texts a stream would print: the record's value and flags,
// the time as the date/time library prints it), and the INFO lines are
// queued for the deferred-log writer as they are logged, in the order of the
// events (never held in a step's batch while another thread's events go
// ahead); a database logger that takes DEBUG lines gets its INFO lines at
// once, in their order among the DEBUG lines.
//
// No lock: every call builds its texts in its thread's buffer and only reads
// the setup, so calls from several threads may overlap.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/engine/DatabaseReturnValue.h"
#include "database/table/DatabaseRecords.h"
#include "object/model/LoggerFwd.h"

class CSetupProtocol;
class ObjectComment;

class EventLogger {
public:
    // What the event log needs of the protocol that owns it.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The protocol's setup: its master flag and object comments. Null
        // gives no lines.
        virtual const CSetupProtocol* GetEventLogSetup() const = 0;
        // The gateway's time zone for local times; an empty pointer means UTC.
        virtual Database::TimeZonePtr GetEventLogTimeZone() const = 0;
    };

    // Printing adapter of an input record that prints its time as local time
    // in the given zone instead of UTC.
    class EventLog : public Database::Event {
    public:
        EventLog(const Database::Event& record, Database::TimeZonePtr zone);
        void Print(std::ostream& out) const override;
        bool hasFlags() const override;
        bool hasTime() const override;
        void printValue(std::ostream& out) const override;
        void printFlags(std::ostream& out) const override;
        void printTime(std::ostream& out) const override;
        void printLocalTime(std::ostream& out, const Database::TimeZonePtr& zone) const override;
        void appendValue(std::string& out) const override;
        void appendFlags(std::string& out) const override;
        Database::Time timeStamp() const override;

    private:
        const Database::Event& m_record;
        Database::TimeZonePtr m_zone;
    };

    // Object kinds of the comment lookup and of acknowledgements. The setup
    // files a digital output's comment under the kind of its setup record,
    // 100 or 102; a lookup of a digital output tries both.
    enum Kind : uint32_t {
        KindDigitalInput = 0,
        KindAnalogInput = 1,
        KindCounterInput = 2,
        KindDigitalOutput = 100,
        KindAnalogOutput = 101,
        KindDigitalOutput2 = 102,
    };

    // The owner is not owned and must outlive the logger.
    explicit EventLogger(const Owner* owner);
    EventLogger(const EventLogger&) = delete;
    EventLogger& operator=(const EventLogger&) = delete;

    void setLogger(log4cxx::LoggerPtr logger);
    log4cxx::LoggerPtr getLogger() const;
    log4cxx::LoggerPtr getCsvLogger() const;

    // Only a master protocol writes the events CSV.
    bool isCsvEnabled() const;

    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SDigitalInput& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SAnalogInput& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SCounterInput& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SDigitalOutputCommand& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SDigitalOutputResponse& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SAnalogOutputCommand& record);
    void operator()(Database::ReturnValue verdict, uint32_t index, const Database::SAnalogOutputResponse& record);

    // "ack <kind> addr: <addr> (<comment>) " at DEBUG.
    void PrintAck(uint32_t index, uint32_t kind);

    // "DI", "AI", "CI", "DO", "AO"; empty for any other kind.
    static std::string objectTypeName(uint32_t kind);

private:
    // The object's upper-level address and comment as the setup keeps them
    // (an address kept as a number written into digits); false when the
    // object has no comment entry.
    bool findTexts(uint32_t index, uint32_t kind, std::array<char, 10>& digits, std::string_view& upperAddress,
                   std::string_view& comment) const;
    // Whether a database line of that level, or a CSV line, would be written.
    bool dbLineWanted(bool info) const;
    bool csvLineWanted() const;
    // The database line: head, address, comment, then the record's value,
    // flags and (inputs only: zone given) time as local time.
    void writeDbLine(bool info, const char* head, std::string_view upperAddress, std::string_view comment,
                     const Database::Event& record, const Database::TimeZonePtr* zone);
    void writeInput(Database::ReturnValue verdict, uint32_t index, uint32_t kind, const Database::Event& record,
                    const char* eventHead, const char* updateHead, const char* discardHead, const char* csvKind);
    void writeOutput(Database::ReturnValue verdict, uint32_t index, uint32_t kind, const Database::Event& record,
                     const char* head, const char* csvKind);
    void writeCsv(const char* csvKind, std::string_view upperAddress, std::string_view comment,
                  const Database::Event& record, const Database::TimeZonePtr& zone);

    const Owner* m_owner;
    log4cxx::LoggerPtr m_csvLogger;
    log4cxx::LoggerPtr m_dbLogger;
};
