#pragma once
// The gateway core as the protocols and channels of a test, a fuzz target or
// a benchmark see it: an I/O service nobody runs, a logger, the registered
// protocols and the time-invalid state. What a user needs beyond that
// (database and time sync always; setup, ports, restarts, ... as it likes)
// it overrides; asking for a service it has not got raises, as a core would
// for a missing one.
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>

#include "protocol/IGatewayCore.h"

namespace kavex::test {

class StandInCore : public IGatewayCore {
public:
    explicit StandInCore(const char* loggerName) : logger(log4cxx::Logger::getLogger(loggerName)) {}

    boost::asio::io_service& GetIoService() override { return io; }
    log4cxx::LoggerPtr& GetLogger() override { return logger; }
    CQv3Setup* GetSetup() override { return nullptr; }
    Database::TimeZonePtr GetTimeZone() override { return {}; }
    Gateway::Port::Manager& GetPortManager() override { throw std::logic_error("no port manager"); }
    Gateway::Port::Port& GetPort(uint32_t) override { throw std::logic_error("no port table"); }
    libcpp::WatchdogThread& GetWatchdogThread() override { throw std::logic_error("no watchdog"); }
    Retranslation2::Translator& GetTranslator() override { throw std::logic_error("no translator"); }
    bool IsInitialized() override { return true; }
    bool IsTimeInvalid() override { return timeInvalid; }
    void SetTimeInvalid() override { timeInvalid = true; }
    void ClearTimeInvalid() override { timeInvalid = false; }
    void Configure() override {}
    void ClearSetup() override {}
    void ScheduleRestart(uint32_t) override {}
    const std::vector<CProtocol*>& Protocols() override { return protocols; }
    CProtocol* FindProtocol(const std::string&) override { throw std::runtime_error("protocol not found!"); }
    void RefreshAllValues(CProtocol*) override {}
    void* FindRetranslationTarget(uint32_t) override { return this; }
    void CloseAllSocketClients() override {}

    boost::asio::io_context io;
    log4cxx::LoggerPtr logger;
    std::vector<CProtocol*> protocols;
    bool timeInvalid = false;
};

} // namespace kavex::test
