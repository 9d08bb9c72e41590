#pragma once
// The 103 master's application layer on explicit inputs: a core with a
// real database (DI 7 is the protocol's status DI), a channel with one port,
// the protocol that owns the layer, the stack's real queues and tables, and
// a link layer that hands over scripted received ASDUs, records every ASDU
// it is offered and confirms it at once or when the test says so. The
// device's common address is 5 in one octet.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "ProtocolTestSupport.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CIecLinkLayer.h"
#include "iec/IecTestSupport.h"
#include "iec/LayerOwnerProtocol.h"
#include "iec/master103/CIec103DataLayer.h"
#include "port/FakePort.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"

namespace kavex::test::iec103 {

using kavex::test::iec::ByteVector;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using SerialSetup = libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::SerialPortSetup>;

using RigProtocol = kavex::test::iec::LayerOwnerProtocol;

// Hands over one scripted ASDU per step. An offered ASDU is recorded and
// confirmed in the same step, or, with holdSent, kept pending until Confirm.
class RigLink : public CIecLinkLayer {
public:
    RigLink() : CIecLinkLayer(0, 0) { CommunicationOk(); }
    ELinkLayerMessage main(int32_t, uint8_t* rx, uint32_t* rxLength, uint32_t rxCapacity, uint8_t* tx,
                           uint32_t txLength, bool) override
    {
        ++steps;
        if (txLength > 0) {
            offered.emplace_back(tx, tx + txLength);
            if (writeOffered)
                ++writes;
            if (holdSent) {
                pending = true;
                return NoEvent;
            }
            return ConfirmedPositive;
        }
        if (confirmNext) {
            confirmNext = false;
            pending = false;
            return ConfirmedPositive;
        }
        if (!received.empty()) {
            const ByteVector asdu = received.front();
            received.pop_front();
            *rxLength = static_cast<uint32_t>(asdu.size() < rxCapacity ? asdu.size() : rxCapacity);
            std::copy(asdu.begin(), asdu.begin() + *rxLength, rx);
            return AsduReceived;
        }
        return quietResult;
    }
    void AsduProcessed(bool accepted) override { processed.push_back(accepted); }
    bool IsTransmitPending() override { return pending; }
    bool IsBroadcastAddress() override { return broadcast; }
    // An offered ASDU is on the line at once unless writeOffered is false
    // (it waits in the link behind a poll): then it can be taken back.
    uint64_t UserDataWrites() const override { return writes; }
    bool DropUnwrittenAsdu() override
    {
        if (!pending || writeOffered)
            return false;
        pending = false;
        ++dropped;
        return true;
    }
    void Confirm() { confirmNext = true; }

    std::deque<ByteVector> received;
    std::vector<ByteVector> offered;
    std::vector<bool> processed;
    bool holdSent = false;
    bool pending = false;
    bool confirmNext = false;
    bool broadcast = false;
    bool writeOffered = true;
    uint64_t writes = 0;
    int dropped = 0;
    ELinkLayerMessage quietResult = Idle;
    int steps = 0;
};

struct CoreMessage {
    uint32_t code;
    ByteVector image;

    template <class Message>
    Message As() const
    {
        Message m;
        EXPECT_TRUE(protocol::Event::ReadImage(image.data(), static_cast<uint32_t>(image.size()), m)) << code;
        return m;
    }
};

class Rig103 {
public:
    // clockSeconds: the fake clock's start (UTC; the protocol's zone is UTC).
    // withStatusDi false: a protocol without a status DI.
    explicit Rig103(bool withStatusDi = true, long long clockSeconds = 1425888426) : clock(clockSeconds)
    {
        if (withStatusDi)
            setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(7)));
        protocol = std::make_unique<RigProtocol>(&channel, &setup);
        protocol->setLogger(log4cxx::Logger::getLogger("Iec103Test"));
        protocol->setTimezone("UTC0");
        protocol->recordInto = &toCore;
        SetConnected(true);
    }
    ~Rig103()
    {
        layer.reset();
    }

    // A serial port on the channel, before the layer is built.
    void SerialPort(uint32_t baud, uint8_t dataBits, uint32_t parity, uint8_t stopBits)
    {
        serialSetup = std::make_unique<SerialSetup>(1, baud, dataBits, parity, stopBits, 0, false);
        port = std::make_shared<Gateway::Port::FakePort>(serialSetup.get(), nullptr);
        channel.AddPort(port);
    }

    CIec103DataLayer& Layer()
    {
        if (!layer) {
            layer = std::make_unique<CIec103DataLayer>(protocol.get(), &link, &toProtocol, &toCore, &master, &slave,
                                                       asduAddressLength, 2, asduAddress, false, timeSyncEnabled);
            link.SetDataLayer(layer.get());
        }
        return *layer;
    }

    void SetConnected(bool connected)
    {
        Database::SDigitalInput di;
        di.value = connected ? 1 : 2;
        core.database->addDigitalInput(7, di, false, protocol->getEventLogger());
    }

    void MasterDi(uint32_t id, uint32_t address) { master.addDiObject(id, address, SIecDiObject{}); }
    void MasterAi(uint32_t id, uint32_t address, float rawMinimum = 0, float rawMaximum = 0)
    {
        SIecAiObject conf;
        conf.minimum = rawMinimum;
        conf.maximum = rawMaximum;
        master.addAiObject(id, address, conf);
    }
    void MasterCi(uint32_t id, uint32_t address) { master.addCiObject(id, address, SIecCiObject{}); }
    void MasterDo(uint32_t id, uint32_t address) { master.addDoObject(id, address, SIecDoObject{}); }

    // A core message into the layer.
    template <class Message>
    void Put(const Message& message, uint32_t code)
    {
        toProtocol.insertEvent(CEventQueue::CEvent(code, message.image(), static_cast<uint32_t>(sizeof message)));
    }
    void Command(uint32_t id, uint8_t state, bool select)
    {
        coreToProt::SEventDigitalOutputCommand command;
        command.setData(id, state, select ? protocol::Event::COMMAND_SELECT : protocol::Event::COMMAND_EXECUTE,
                        true, 0);
        Put(command, coreToProt::DIGITAL_OUTPUT_COMMAND);
    }

    int32_t Step() { return Layer().main(); }
    // Past the start-up: the refresh step and the interrogation's step,
    // their ASDU and messages forgotten.
    void Settle()
    {
        Steps(2);
        Offered();
        ToCore();
    }
    void Steps(int n)
    {
        for (int i = 0; i < n; ++i)
            Step();
    }
    // A received ASDU handed over in one step.
    int32_t Receive(const std::string& hex)
    {
        link.received.push_back(Bytes(hex));
        return Step();
    }

    // The ASDUs offered to the link so far as hex, and forgets them.
    std::vector<std::string> Offered()
    {
        std::vector<std::string> out;
        for (const auto& asdu : link.offered)
            out.push_back(Hex(asdu));
        link.offered.clear();
        return out;
    }
    // The messages to the core so far, the values the layer stored among
    // them (see LayerOwnerProtocol; polls left out unless asked), and
    // forgets them.
    std::vector<CoreMessage> ToCore(bool withPolls = false)
    {
        std::vector<CoreMessage> out;
        CEventQueue::CEvent event;
        uint8_t buffer[64];
        while (toCore.getFirstEvent(event)) {
            const int32_t n = event.getEventData(buffer, sizeof buffer);
            if (withPolls || event.getEventCode() != protToCore::POLL_EVENTS)
                out.push_back(CoreMessage{event.getEventCode(), ByteVector(buffer, buffer + (n > 0 ? n : 0))});
            toCore.deleteFirstEvent();
        }
        return out;
    }
    static std::vector<uint32_t> Codes(const std::vector<CoreMessage>& messages)
    {
        std::vector<uint32_t> out;
        for (const auto& m : messages)
            out.push_back(m.code);
        return out;
    }

    FakeClock clock;
    FakeCore core;
    CSetupChannel channelSetup{3, 20, 10, false, -1, false};
    CSetupProtocol setup{CSetupProtocol::IEC103_MASTER, 1, true, 0};
    CChannel channel{&core, &channelSetup, SetupNode()};
    std::unique_ptr<SerialSetup> serialSetup;
    Gateway::Port::PortPtr port;
    std::unique_ptr<RigProtocol> protocol;
    RigLink link;
    CEventQueue toProtocol;
    CEventQueue toCore;
    CConfigurationEngine master;
    CConfigurationEngine slave;
    // Layer options, read when the layer is built.
    int32_t asduAddress = 5;
    int32_t asduAddressLength = 1;
    bool timeSyncEnabled = false;
    std::unique_ptr<CIec103DataLayer> layer;
};

} // namespace kavex::test::iec103
