#pragma once
// A gateway core for tests of components that only schedule restarts and read
// the protocol list; every other service answers with an exception.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/IGatewayCore.h"

namespace kavex::test {

class FakeGatewayCore : public IGatewayCore {
public:
    std::vector<uint32_t> restarts;
    std::vector<CProtocol*> protocols;

    void ScheduleRestart(uint32_t code) override { restarts.push_back(code); }
    const std::vector<CProtocol*>& Protocols() override { return protocols; }

    boost::asio::io_service& GetIoService() override { throw Unused(); }
    log4cxx::LoggerPtr& GetLogger() override { throw Unused(); }
    CDatabaseEngine& GetDatabase() override { throw Unused(); }
    CQv3Setup* GetSetup() override { return nullptr; }
    Database::TimeZonePtr GetTimeZone() override { return {}; }
    Gateway::Port::Manager& GetPortManager() override { throw Unused(); }
    Gateway::Port::Port& GetPort(uint32_t) override { throw Unused(); }
    libcpp::WatchdogThread& GetWatchdogThread() override { throw Unused(); }
    Retranslation2::Translator& GetTranslator() override { throw Unused(); }
    bool IsInitialized() override { return false; }
    bool IsTimeInvalid() override { return false; }
    void SetTimeInvalid() override {}
    void ClearTimeInvalid() override {}
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
        throw Unused();
    }
    void Configure() override {}
    void ClearSetup() override {}
    CProtocol* FindProtocol(const std::string&) override { throw Unused(); }
    void RefreshAllValues(CProtocol*) override {}
    void* FindRetranslationTarget(uint32_t) override { throw Unused(); }
    void CloseAllSocketClients() override {}

private:
    static std::logic_error Unused() { return std::logic_error("not used by this test"); }
};

} // namespace kavex::test
