#pragma once
// The gateway core as the protocols and channels of a test, a fuzz target or
// a benchmark see it: an I/O service nobody runs, a logger, the registered
// protocols and the time-invalid state. What a user needs beyond that
// (database and time sync always; setup, ports, restarts, ... as it likes)
// it overrides; asking for a service it has not got raises, as a core would
// for a missing one.
// The I/O service is held by pointer and made in StandInCore.cpp, so that the
// many test files that include this header do not compile the asio headers:
// a test that runs the service includes them itself.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "protocol/IGatewayCore.h"

namespace kavex::test {

class StandInCore : public IGatewayCore {
public:
    explicit StandInCore(const char* loggerName);
    ~StandInCore() override;

    boost::asio::io_service& GetIoService() override { return *m_io; }
    // Runs the handlers that are ready now, and returns when none is.
    void RunReady();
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

    log4cxx::LoggerPtr logger;
    std::vector<CProtocol*> protocols;
    bool timeInvalid = false;

private:
    std::unique_ptr<boost::asio::io_context> m_io;
};

} // namespace kavex::test
