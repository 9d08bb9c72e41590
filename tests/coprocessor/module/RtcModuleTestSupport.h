#pragma once
// A gateway core for the time module protocol's tests: a real port manager
// (hardware ports 3 to 5 are module-tunnelled, 14 may be a pseudo-terminal),
// a board setup with its GPS switch and GPS port kind, and records of what
// the protocol asked of the core. Time setting moves the installed fake
// clock.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StandInCore.h"
#include "coprocessor/clock/TimeConversions.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/xml/XMLNode.h"
#include "port/Manager.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupObjects.h"
#include "system/time/Clock.h"

namespace kavex::test::module {

class BoardSetup : public PcSetup {
public:
    bool isGpsSyncEnabled() const override { return gpsSync; }
    uint8_t getGpsPort() const override { return gpsPort; }

    bool gpsSync = true;
    uint8_t gpsPort = 2;
};

inline SetupNode ParseXml(const std::string& text, const char* tag)
{
    return SetupNode(XMLNode::parseString(text.c_str(), tag));
}

// A tunnelled gateway port's element: a serial port named name.
inline std::string TunnelledPortXml(unsigned name, unsigned baud, const char* parity, unsigned dataBits,
                                    unsigned stopBits)
{
    return "<Port class='SerialPort'><Name>" + std::to_string(name) + "</Name><Baudrate>" +
           std::to_string(baud) + "</Baudrate><DataBits>" + std::to_string(dataBits) + "</DataBits><StopBits>" +
           std::to_string(stopBits) + "</StopBits><Parity>" + parity + "</Parity></Port>";
}

class ModuleCore : public StandInCore {
public:
    // linkDevice: the device path of hardware port 14 (empty: no such port).
    explicit ModuleCore(const std::string& linkDevice = "")
        : StandInCore("Gateway")
        , ports(nullptr,
                ParseXml("<Ports><Port index='3' type='Rtc'/><Port index='4' type='Rtc'/>"
                         "<Port index='5' type='Rtc'/>" +
                             (linkDevice.empty() ? std::string()
                                                 : "<Port index='14' type='SerialPort' portfinder='FixedSerialPortFinder' name='" + linkDevice + "'/>") +
                             "</Ports>",
                         "Ports"),
                nullptr, SetupNode())
    {
    }

    // Empty: the protocol has no objects; the channel's step asks for it.
    CDatabaseEngine& GetDatabase() override { return database; }
    CQv3Setup* GetSetup() override { return &setup; }
    Gateway::Port::Manager& GetPortManager() override { return ports; }
    bool IsInitialized() override { return false; }
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  CProtocol*, const std::string& sourceName, bool noForwarding) override
    {
        if (!protocol::Qv7::IsValidTime(time))
            throw std::runtime_error("invalid time for syncing");
        timeSyncs.push_back({time + correction, sourceName, noForwarding});
        Gateway::System::GetClock().SetTime(protocol::Qv7::ToTimeval(time + correction));
    }

    struct TimeSyncCall {
        boost::posix_time::ptime time;
        std::string sourceName;
        bool noForwarding;
    };

    BoardSetup setup;
    CSetupObjects objects;
    CDatabaseEngine database{objects};
    Gateway::Port::Manager ports;
    std::vector<TimeSyncCall> timeSyncs;
};

} // namespace kavex::test::module
