#pragma once
// A protocol stand-in for the event log: its own protocol setup (master or
// slave) with object comments, and the gateway's time zone.
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "database/engine/EventLogger.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"

namespace kavex::test {

class TestLogOwner : public EventLogger::Owner {
public:
    // The database lines go to loggerName.
    TestLogOwner(bool master, const std::string& loggerName)
        : m_setup(master ? CSetupProtocol::IEC101_UB_MASTER : CSetupProtocol::IEC104_SLAVE, 1, master, 0),
          logger(this)
    {
        logger.setLogger(log4cxx::Logger::getLogger(loggerName));
    }

    void Comment(uint32_t index, uint32_t kind, const std::string& upper, const std::string& comment)
    {
        m_setup.getObjectComments().add(index, kind, ObjectComment("LL", upper, comment));
    }

    const CSetupProtocol* GetEventLogSetup() const override { return &m_setup; }
    Database::TimeZonePtr GetEventLogTimeZone() const override { return zone; }

    Database::TimeZonePtr zone;

private:
    CSetupProtocol m_setup;

public:
    EventLogger logger;
};

} // namespace kavex::test
