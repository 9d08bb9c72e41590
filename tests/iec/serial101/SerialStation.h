#pragma once
// A whole IEC 60870-5-101 station of the gateway in the test's process: the
// protocol adapter with its stack (FT1.2 link layer, 101/104 application
// layer) on a channel of a core with a real database, its serial port a
// POSIX serial port on a pseudo-terminal. Pump() is one pass of the
// gateway's main tick for it: the port's service step (octets in), the
// channel's polling step with the event traffic to the database, the port's
// service step again (octets out), the strand's handlers and the database's
// event refill.
//
// Addresses: link address 3 in one octet unless the test says otherwise,
// cause of transmission in two octets, common address 1 in two octets,
// object addresses in three octets (the layout lib60870-C uses by default).
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/logger.h>

#include "StandInCore.h"
#include "core/retranslation/Translator.h"
#include "database/engine/CDatabaseEngine.h"
#include "iec/CProtocolIec.h"
#include "iec/app/Iec101Registration.h"
#include "iec/link104/LinkLayerMakers.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PortError.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "object/xml/XMLNode.h"

namespace kavex::test::iec {

// The core of one station: inputs digital inputs, four digital outputs, two
// analog outputs (set-points as short floats, 0 to 100), a real database,
// UTC as the time zone, the clock synchronisations it got.
class SerialCore : public StandInCore {
public:
    explicit SerialCore(uint32_t inputs = 80) : StandInCore("SerialIecTest")
    {
        for (uint32_t i = 0; i < inputs; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        for (uint32_t i = 0; i < 4; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        for (uint32_t i = 0; i < 2; ++i)
            objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(2, 0.0f, 100.0f));
        database = std::make_unique<CDatabaseEngine>(objects);
        zone.reset(new boost::local_time::posix_time_zone("UTC0"));
        commander = database->registerNewEventBuffer();
    }
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    Retranslation2::Translator& GetTranslator() override { return translator; }
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
        timeSyncs.push_back(time);
    }
    CProtocol* FindProtocol(const std::string& id) override
    {
        for (CProtocol* protocol : protocols)
            if (protocol->getId() == id)
                return protocol;
        throw std::runtime_error("protocol not found!");
    }

    // A digital input changes, with an event.
    void SetDi(uint32_t index, bool on, EventLogger& logger)
    {
        Database::SDigitalInput value;
        value.value = on ? 2 : 1;
        value.single = true;
        value.time = boost::posix_time::microsec_clock::universal_time();
        database->addDigitalInput(index, value, true, logger);
    }
    uint8_t Di(uint32_t index)
    {
        Database::SDigitalInput value;
        database->getDigitalInputValue(index, value);
        return value.value;
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
    Retranslation2::Translator translator;
    std::vector<boost::posix_time::ptime> timeSyncs;
    // The event buffer of the test when it commands an output.
    uint32_t commander = 0;
};

// The link's settings of a station.
struct SerialLink {
    uint32_t address = 3;
    uint32_t addressLength = 1;
    uint32_t pollingTimeoutMs = 500;
    uint32_t communicationDelayMs = 0;
    // The channel's remove count, also the balanced link's number of
    // sendings of a user-data frame.
    uint32_t removeCount = 3;
    // Seconds a removed link waits before it is tried again.
    uint32_t removeTimeS = 20;
};

class SerialStation {
public:
    // type: IEC101_UB_MASTER, IEC101_UB_SLAVE or IEC101_BALANCED; master
    // says which end of a balanced link this is.
    SerialStation(SerialCore& core, CSetupProtocol::EProtocol type, const std::string& device, bool master,
                  const SerialLink& link = SerialLink())
        : core(core),
          channelSetup(link.removeCount, link.removeTimeS, 60, false, -1, false),
          lineSetup(1, 9600, 8, 2, 1, 0, false),
          port(std::make_shared<libcpp::Communication::PosixSerialPort>(
              std::make_unique<Gateway::Port::FixedSerialPortFinder>(device), &lineSetup, &buffers)),
          setup(type, 1, master, 0)
    {
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        port->SetLogger(log4cxx::Logger::getLogger("SerialIecTest.port"));
        port->SetReadLogger(log4cxx::Logger::getLogger("SerialIecTest.port.read"));
        port->SetWriteLogger(log4cxx::Logger::getLogger("SerialIecTest.port.write"));
        setup.addSetup(std::make_unique<CSetupGeneralConf>(link.address, 2, 1, 3, master, false,
                                                           link.communicationDelayMs, false, link.pollingTimeoutMs));
        slaveObjects = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        masterObjects = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        channel.AddPort(port);
        const std::string text = std::string("<Device><Protocol><Type isMaster=\"") + (master ? "1" : "0") +
                                 "\"/><TimeSync isEnabled=\"1\"/><Address><LinkAddress>" +
                                 std::to_string(link.address) + "</LinkAddress><LinkAddressLength>" +
                                 std::to_string(link.addressLength) +
                                 "</LinkAddressLength><CauseOfTransmissionLength>2</CauseOfTransmissionLength>"
                                 "</Address></Protocol></Device>";
        deviceNode = SetupNode(XMLNode::parseString(text.c_str(), "Device"));
    }
    ~SerialStation()
    {
        protocol.reset();
        port->Close("");
    }

    // Builds the protocol once the object links are in the setup, and tells
    // it the gateway is initialised.
    CProtocolIec& Start()
    {
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, deviceNode);
        protocol->SetSetupNode(deviceNode);
        protocol->Configure(deviceNode.GetChild("Protocol"));
        protocol->setId("station");
        protocol->setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(protocol.get());
        channel.sendGatewayInitializationToProtocols();
        return *protocol;
    }

    // One pass of the main tick for the station.
    void Pump()
    {
        Service();
        channel.channelMain();
        Service();
        core.RunReady();
        core.database->scanActiveEvents();
    }

    void SetDi(uint32_t index, bool on) { core.SetDi(index, on, protocol->getEventLogger()); }

    SerialCore& core;
    CSetupChannel channelSetup;
    libcpp::Configuration::SerialPortConf lineSetup;
    libcpp::Communication::ThreadSafeBuffer in{new Gateway::Port::CircularBufferTemplate<65536>};
    libcpp::Communication::ThreadSafeBuffer out{new Gateway::Port::CircularBufferTemplate<65536>};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::shared_ptr<libcpp::Communication::PosixSerialPort> port;
    CChannel channel{&core, &channelSetup, SetupNode()};
    CSetupProtocol setup;
    CSetupSlaveObjects* slaveObjects = nullptr;
    CSetupMasterObjects* masterObjects = nullptr;
    SetupNode deviceNode;
    std::unique_ptr<CProtocolIec> protocol;
    // Port errors met (a line that fails is reopened by the next step).
    std::vector<std::string> portErrors;

private:
    void Service()
    {
        try {
            port->ReadWrite();
        } catch (const libcpp::Communication::PortError& e) {
            portErrors.push_back(e.what());
        }
    }
};

} // namespace kavex::test::iec
