// libFuzzer target for the Modbus master's response readers: the RTU and TCP
// framing and the decoding behind them (bits, registers in every value
// format, exception responses, command confirmations, the VIP meter's
// counter and event records), fed with split and joined byte streams.
//
// Input: one configuration byte (bit 0 TCP framing, bit 1 the VIP variant,
// bits 2-3 the protocol sub-type: standard, Satec/Circutor, Integra
// Inverted), then steps. Each step is a selector byte:
//   bits 6-7  milliseconds the clock moves before the step: 1, 1, 120, 700
//             (the response timeout is 500 ms);
//   bits 4-5  0: a length byte and that many bytes arrive as they are;
//             1: a length byte and a PDU that arrives framed for the request
//                in progress (slave address and CRC, or MBAP header with the
//                expected transaction and unit identifiers);
//             2: a command byte (bit 0 AO, bit 1 select, bits 2-3 the value)
//                is queued for the master's outputs;
//             3: a refresh of all values (bit 0) or a time sync (bit 1) is
//                asked for;
//   bit 3     the master takes no step (so the next bytes join these).
// The database, channel and master are built anew for every input; the clock
// is a fake one that moves only as the input says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzSteps.h"
#include "MemoryPort.h"
#include "StandInCore.h"
#include "SteppedClock.h"
#include "database/engine/CDatabaseEngine.h"
#include "field/modbus/ApplicationDataUnit.h"
#include "field/modbus/Crc16.h"
#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ModbusMasterVip.h"
#include "object/xml/XMLNode.h"
#include "protocol/Channel2.h"
#include "protocol/Channel2Protocol.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using namespace Gateway::Protocol::Modbus;

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("FuzzModbus"), zone(new boost::local_time::posix_time_zone("CET-1CEST,M3.5.0,M10.5.0/3")) {}
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    void Register(CProtocol& protocol)
    {
        protocol.setEventBufferId(database->registerNewEventBuffer());
        protocols.push_back(&protocol);
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
};

class Commander : public Channel2Protocol {
public:
    explicit Commander(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
};

CSetupObjectBase* Add(Core& core, std::unique_ptr<CSetupObjectBase> object)
{
    return core.objects.getObjectByInsertionIndex(core.objects.addObject(std::move(object)));
}

// Digital inputs on coils, discrete inputs and the VIP meter's status bits;
// analog inputs in every format; one single and one double DO; one AO.
std::unique_ptr<CSetupMasterObjects> Links(Core& core, uint32_t& doIndex, uint32_t& aoIndex)
{
    auto links = std::make_unique<CSetupMasterObjects>();
    for (uint32_t address : {1u, 2u, 3u, 9u, 10001u, 10002u, 4113u, 4114u, 4116u, 3889u})
        links->addDigitalInput(
            Add(core, std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0)), address, 0, "");
    uint32_t address = 40001;
    for (int32_t format = 0; format <= 8; ++format) {
        links->addAnalogInput(Add(core, std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, format,
                                                                                   0.0f, 0.0f, 0.0f)),
                              address, 0, format == 4 ? 0.0f : -10.0f, format == 4 ? 0.0f : 100.0f, "");
        address += format >= 1 && format <= 6 ? 2 : 1;
    }
    links->addAnalogInput(
        Add(core, std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 7, 0.0f, 0.0f, 0.0f)), 30001, 0,
        0.0f, 0.0f, "");
    links->addAnalogInput(
        Add(core, std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f)), 5, 0,
        0.0f, 0.0f, "");
    CSetupObjectBase* single = Add(core, std::make_unique<CSetupObjectDigitalOutput>(false));
    links->addDigitalOutput(single, 17, 0, false, false, "");
    links->addDigitalOutput(Add(core, std::make_unique<CSetupObjectDigitalOutput>(false)), 21, 0, true, false, "");
    CSetupObjectBase* ao = Add(core, std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
    links->addAnalogOutput(ao, 40101, 0, 0.0f, 0.0f, 0.0f, 0.0f, false, 0, "");
    doIndex = single->getIndex();
    aoIndex = ao->getIndex();
    return links;
}

std::vector<uint8_t> Framed(ModbusMaster& master, const uint8_t* pdu, std::size_t size)
{
    std::vector<uint8_t> frame;
    if (master.IsRtu()) {
        frame.push_back(1);
        frame.insert(frame.end(), pdu, pdu + size);
        Crc16 crc;
        for (uint8_t b : frame)
            crc.Update(b);
        frame.push_back(static_cast<uint8_t>(crc.Get() & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc.Get() >> 8));
        return frame;
    }
    auto& tcp = dynamic_cast<TcpMaster&>(master.GetApplicationDataUnit());
    const uint16_t transaction = static_cast<uint16_t>(tcp.GetTransactionIdentifier() - 1);
    const std::size_t length = size + 1;
    frame = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction & 0xFF), 0, 0,
             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 1};
    frame.insert(frame.end(), pdu, pdu + size);
    return frame;
}

kavex::fuzz::SteppedClock g_clock;
SetupNode* g_rtu = nullptr;
SetupNode* g_tcp = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    Gateway::System::SetClock(&g_clock);
    g_clock.SetSeconds(1767225600);
    g_rtu = new SetupNode(XMLNode::parseString(
        "<Device><Protocol><Type isMaster=\"1\" subType=\"RTU\"/></Protocol></Device>", "Device"));
    g_tcp = new SetupNode(XMLNode::parseString(
        "<Device><Protocol><Type isMaster=\"1\" subType=\"TCP\"/></Protocol></Device>", "Device"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSteps in{data, size};
    const uint8_t config = in.Byte();
    const bool tcp = config & 1;
    const bool vip = config & 2;
    static const int32_t subTypes[] = {0, 10, 12, 11};
    const int32_t subType = vip ? 13 : subTypes[(config >> 2) & 3];

    Core core;
    uint32_t doIndex = 0;
    uint32_t aoIndex = 0;
    std::unique_ptr<CSetupMasterObjects> links = Links(core, doIndex, aoIndex);
    core.database = std::make_unique<CDatabaseEngine>(core.objects);
    Channel2 channel(&core, nullptr, SetupNode());
    Channel2 commanderChannel(&core, nullptr, SetupNode());
    auto port = std::make_shared<kavex::fuzz::MemoryPort>();
    channel.AddPort(port);
    CSetupProtocol setup(CSetupProtocol::MODBUS_MASTER, 0, true, subType);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 0, 0, 0, false, false, 0, false, 500));
    setup.addSetup(std::move(links));
    ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
    const SetupNode& node = tcp ? *g_tcp : *g_rtu;
    std::unique_ptr<ModbusMaster> master(vip ? new ModbusMasterVip(&channel, &setup, node)
                                             : new ModbusMaster(&channel, &setup, node));
    core.Register(*master);
    Commander commander(&commanderChannel);
    core.Register(commander);

    static const int advances[] = {1, 1, 120, 700};
    while (in.More()) {
        const uint8_t step = in.Byte();
        switch ((step >> 4) & 3) {
        case 0: {
            const auto bytes = in.Bytes(in.Byte());
            port->In().PushBlock(bytes.first, static_cast<uint32_t>(bytes.second));
            break;
        }
        case 1: {
            const auto pdu = in.Bytes(in.Byte());
            const std::vector<uint8_t> frame = Framed(*master, pdu.first, pdu.second);
            port->In().PushBlock(frame.data(), static_cast<uint32_t>(frame.size()));
            break;
        }
        case 2: {
            const uint8_t command = in.Byte();
            const bool select = command & 2;
            if (command & 1)
                commander.AddAnalogOutputCommand(aoIndex, static_cast<float>(static_cast<int8_t>(command)) * 1000.0f,
                                                 select, command & 4, false);
            else
                commander.AddDigitalOutputCommand(doIndex + ((command >> 4) & 1), (command >> 2) & 3, select, true,
                                                  false, 0);
            break;
        }
        default: {
            const uint8_t what = in.Byte();
            if (what & 1)
                master->RefreshAllValues();
            if (what & 2)
                master->requestTimeSync();
            break;
        }
        }
        if (step & 0x08)
            continue;
        g_clock.AdvanceMs(advances[step >> 6]);
        master->Process();
        port->Out().Clear();
    }
    return 0;
}
