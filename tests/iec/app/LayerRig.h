#pragma once
// A 101/104 application layer on explicit inputs: a core with a real
// database and translator, a channel with one port, the protocol that owns
// the layer, the stack's real queues and tables, and a link layer that hands
// over scripted received ASDUs and records every ASDU the layer sends.
// Addresses as a 104 station uses them: two-octet cause, common address 1 in
// two octets, three-octet object addresses.
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>

#include "FakeClock.h"
#include "iec/IecTestSupport.h"
#include "iec/LayerOwnerProtocol.h"
#include "StandInCore.h"
#include "core/retranslation/Messages.h"
#include "core/retranslation/Translator.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CIecLinkLayer.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/app/FrameTags.h"
#include "iec/app/IecTableAccess.h"
#include "port/Port.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "setup/model/CSetupMasterObjects.h"

namespace kavex::test::iec {

namespace pt = boost::posix_time;
namespace Image = protocol::Event::Bytes;

class RigCore : public StandInCore {
public:
    // digitalInputs single points first (80 unless a test needs more).
    explicit RigCore(uint32_t digitalInputs = 80) : StandInCore("IecAppTest")
    {
        for (uint32_t i = 0; i < digitalInputs; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        for (uint32_t i = 0; i < 4; ++i)
            objects.addObject(
                std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
        for (uint32_t i = 0; i < 4; ++i)
            objects.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false));
        for (uint32_t i = 0; i < 4; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        for (int32_t subType : {2, 1}) {
            auto object = std::make_unique<CSetupObjectAnalogOutput>(subType, 0.0f, 100.0f);
            aout.push_back(object.get());
            objects.addObject(std::move(object));
        }
        database = std::make_unique<CDatabaseEngine>(objects);
        zone.reset(new boost::local_time::posix_time_zone("UTC0"));
    }
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    Retranslation2::Translator& GetTranslator() override { return translator; }
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
        // As the core's clock setting fails (a clock that refuses the time).
        if (!timeSyncFailure.empty())
            throw std::runtime_error(timeSyncFailure);
        timeSyncs.push_back(time);
    }
    void ScheduleRestart(uint32_t code) override { restarts.push_back(code); }
    CProtocol* FindProtocol(const std::string& id) override
    {
        for (CProtocol* protocol : protocols)
            if (protocol->getId() == id)
                return protocol;
        throw std::runtime_error("protocol not found!");
    }
    void RefreshAllValues(CProtocol* requester) override { refreshes.push_back(requester); }
    uint32_t ConnectIoBoardPowerOff(std::function<void(const boost::posix_time::ptime&)> slot) override
    {
        wakeUpSlots.push_back(std::move(slot));
        return static_cast<uint32_t>(wakeUpSlots.size());
    }
    void DisconnectIoBoardPowerOff(uint32_t id) override { wakeUpSlots.at(id - 1) = nullptr; }

    CSetupObjects objects;
    std::vector<CSetupObjectBase*> aout;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
    Retranslation2::Translator translator;
    std::vector<boost::posix_time::ptime> timeSyncs;
    // Set: TimeSync throws with this text and sets nothing.
    std::string timeSyncFailure;
    std::vector<uint32_t> restarts;
    std::vector<CProtocol*> refreshes;
    std::vector<std::function<void(const boost::posix_time::ptime&)>> wakeUpSlots;
};

// A port whose setup is a TCP/IP server admitting the given client mask.
class RigPort : public Gateway::Port::Port {
public:
    explicit RigPort(const std::string& mask)
        : m_setup(nullptr, 2404, 1, Gateway::Port::Network::IpAddress(mask))
    {
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return &m_setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return &m_setup; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return nullptr; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override {}
    void Close(const std::string&) override {}
    void ReadWrite() override {}
    void Print(std::ostream& out) const override { out << "rig-port " << m_setup.GetClientIpMask(); }

private:
    Gateway::Port::Network::TcpIpServerSetup m_setup;
};

using RigProtocol = LayerOwnerProtocol;

// Hands over the scripted ASDUs one per step, records every ASDU offered
// while it holds none (and answers as a 104 link that sent it), and reports
// a closed connection when asked.
class RigLink : public CIecLinkLayer {
public:
    RigLink() : CIecLinkLayer(0, 0) { CommunicationOk(); }
    ELinkLayerMessage main(int32_t, uint8_t* rx, uint32_t* rxLength, uint32_t rxCapacity, uint8_t* tx,
                           uint32_t txLength, bool retain) override
    {
        if (closeNext) {
            closeNext = false;
            return ConnectionClosed;
        }
        if (!received.empty()) {
            const ByteVector asdu = received.front();
            received.pop_front();
            *rxLength = static_cast<uint32_t>(asdu.size() < rxCapacity ? asdu.size() : rxCapacity);
            std::copy(asdu.begin(), asdu.begin() + *rxLength, rx);
            return AsduReceived;
        }
        if (txLength > 0) {
            sent.emplace_back(tx, tx + txLength);
            retained.push_back(retain);
            return ConfirmedPositive;
        }
        return NoEvent;
    }
    void AsduProcessed(bool accepted) override { processed.push_back(accepted); }
    // holdTransmit: the link takes no ASDU, as a 104 link whose window of k
    // unconfirmed frames is full.
    bool IsTransmitPending() override { return holdTransmit; }
    void SetLinkRedirection(CIecLinkLayer* partner) override { redirection = partner; }
    CIecLinkLayer* GetLinkRedirection() override { return redirection; }

    std::deque<ByteVector> received;
    std::vector<ByteVector> sent;
    std::vector<bool> retained;
    std::vector<bool> processed;
    bool closeNext = false;
    bool holdTransmit = false;
    CIecLinkLayer* redirection = nullptr;
};

// The same link, telling the fate of every ASDU it sent by a tag: the test
// confirms or drops the frames with Outcome.
class TaggingRigLink : public RigLink, public Iec::FrameTagSource {
public:
    ELinkLayerMessage main(int32_t reset, uint8_t* rx, uint32_t* rxLength, uint32_t rxCapacity, uint8_t* tx,
                           uint32_t txLength, bool retain) override
    {
        const ELinkLayerMessage result = RigLink::main(reset, rx, rxLength, rxCapacity, tx, txLength, retain);
        if (result == ConfirmedPositive)
            ++tag;
        return result;
    }
    uint64_t SentFrameTag() const override { return tag; }
    void SetFrameOutcome(Outcome handler) override { outcome = std::move(handler); }

    uint64_t tag = 0;
    Outcome outcome;
};

struct CoreMessage {
    uint32_t code;
    ByteVector image;
};

class LayerRig {
public:
    explicit LayerRig(bool master = false, const std::string& mask = "10.0.0.1", bool tagging = false,
                      RigCore* sharedCore = nullptr, const std::string& id = "rig")
        : link(tagging ? std::make_unique<TaggingRigLink>() : std::make_unique<RigLink>()),
          ownCore(sharedCore ? nullptr : std::make_unique<RigCore>()),
          core(sharedCore ? *sharedCore : *ownCore),
          setup(master ? CSetupProtocol::IEC104_MASTER : CSetupProtocol::IEC104_SLAVE, 1, master, 0),
          protocol(&channel, &setup)
    {
        slaveObjects = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        masterObjects = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        channel.AddPort(std::make_shared<RigPort>(mask));
        protocol.Configure(SetupNode(XMLNode::parseString(
            master ? "<Protocol><Type isMaster=\"1\"/><TimeSync isEnabled=\"1\"/></Protocol>"
                   : "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/></Protocol>",
            "Protocol")));
        protocol.setEventBufferId(core.database->registerNewEventBuffer());
        protocol.setId(id);
        protocol.recordInto = &toCore;
        core.protocols.push_back(&protocol);
    }

    // Builds the layer once the tables are filled.
    CIec101DataLayer& Layer()
    {
        if (!layer) {
            layer = std::make_unique<CIec101DataLayer>(&protocol, link.get(), &toProtocol, &toCore, &master, &slave, true,
                                                       2, 3, commonAddress, shortTimeTags, false);
            link->SetDataLayer(layer.get());
            protocol.setEngine(static_cast<CIecDataLayer*>(layer.get()));
        }
        return *layer;
    }

    void SlaveDi(uint32_t id, uint32_t address, uint32_t subType)
    {
        slave.addDiObject(id, address, IecTableAccess::Convert<IecTableAccess::DiConf>(subType));
    }
    void SlaveAi(uint32_t id, uint32_t address, float min, float max, uint32_t subType)
    {
        slave.addAiObject(id, address,
                          IecTableAccess::Convert<IecTableAccess::AiConf>(IecTableAccess::AnalogConf{min, max, subType}));
    }
    void SlaveDo(uint32_t id, uint32_t address)
    {
        slave.addDoObject(id, address, IecTableAccess::Convert<IecTableAccess::DoConf>(IecTableAccess::OutputConf{}));
    }
    void MasterDi(uint32_t id, uint32_t address) { master.addDiObject(id, address, IecTableAccess::DiConf{}); }
    void MasterDo(uint32_t id, uint32_t address, bool doubleCommand, bool select)
    {
        IecTableAccess::OutputConf conf;
        conf.word0[0] = select ? 0x02 : 0x00;
        conf.word0[1] = doubleCommand ? 46 : 45;
        master.addDoObject(id, address, IecTableAccess::Convert<IecTableAccess::DoConf>(conf));
    }

    // A core message into the layer.
    template <class Message>
    void Put(uint32_t code, const Message& message)
    {
        toProtocol.insertEvent(CEventQueue::CEvent(code, message.image(), static_cast<uint32_t>(sizeof message)));
    }
    void PutCode(uint32_t code, uint32_t length = 4)
    {
        const uint8_t zero[8] = {};
        toProtocol.insertEvent(CEventQueue::CEvent(code, zero, length));
    }

    // Steps; received ASDUs are handed over one per step.
    void Step(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            Layer().main();
    }
    void Receive(const std::string& hex)
    {
        link->received.push_back(Bytes(hex));
        Step();
    }

    // The ASDUs sent so far as hex, and forgets them.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const auto& asdu : link->sent)
            out.push_back(Hex(asdu));
        link->sent.clear();
        return out;
    }
    // The messages to the core so far, the values the layer stored among
    // them (see LayerOwnerProtocol), and forgets them.
    std::vector<CoreMessage> ToCore()
    {
        std::vector<CoreMessage> out;
        CEventQueue::CEvent event;
        uint8_t buffer[64];
        while (toCore.getFirstEvent(event)) {
            const int32_t n = event.getEventData(buffer, sizeof buffer);
            out.push_back(CoreMessage{event.getEventCode(), ByteVector(buffer, buffer + (n > 0 ? n : 0))});
            toCore.deleteFirstEvent();
        }
        return out;
    }
    static std::vector<CoreMessage> Only(const std::vector<CoreMessage>& messages, uint32_t code)
    {
        std::vector<CoreMessage> out;
        for (const auto& m : messages)
            if (m.code == code)
                out.push_back(m);
        return out;
    }

    FakeClock clock{1583911230}; // 2020-03-11 07:20:30 UTC
    std::unique_ptr<RigLink> link;
    std::unique_ptr<RigCore> ownCore;
    RigCore& core;
    // Layer options, read when the layer is built.
    bool shortTimeTags = false;
    int32_t commonAddress = 1;
    CChannel channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup;
    CSetupSlaveObjects* slaveObjects = nullptr;
    CSetupMasterObjects* masterObjects = nullptr;
    RigProtocol protocol;
    CEventQueue toProtocol;
    CEventQueue toCore;
    CConfigurationEngine master;
    CConfigurationEngine slave;
    std::unique_ptr<CIec101DataLayer> layer;
};

} // namespace kavex::test::iec
