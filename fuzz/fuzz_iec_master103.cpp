// libFuzzer target for the receive side of the IEC 60870-5-103 master: the
// application layer on a stand-in core and channel, with a link layer that
// hands it what the input says, one item per step: ASDUs from the device,
// the link's step results, core messages, the clock, the status DI.
//
// The first input byte picks the setup:
//   bit 0  common address of two octets (else one)
//   bit 1  the protocol has a status DI
//   bit 2  clock synchronisation enabled
//   bit 3  common address 255 (any device answers)
//   bit 4  the link is on the broadcast address
//   bit 5  a serial port on the channel (the baud rate from bits 6-7)
// Then the steps, each an operation byte and its operands:
//   0x00-0x7F  an ASDU from the device: its length follows in one byte,
//              then its octets (a short tail gives a short ASDU)
//   0x80-0x9F  the clock moves on by (op - 0x80) * 37 s
//   0xA0-0xBF  a core message (op & 7): refresh, time sync (flag byte),
//              digital output command (index and flag bytes), gateway
//              initialised, or a code and image of the input's choosing
//   0xC0-0xDF  the link's next result (op & 7, 7 a value above the range);
//              bit 3 holds or releases a sent ASDU
//   0xE0-0xFF  the status DI connected or not (bit 0), a communication
//              reset request (bit 1)
//
// After every step: the step answers -1, 0 or 1; every ASDU offered to the
// link fits the link's buffer and has a whole header; every message to the
// core has the length of its code, and every input event or command
// response names an object of the master tables. The core, channel,
// protocol and layer are built anew for every input; the clock moves only
// when the input says so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/C103Data.h"
#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CIecLinkLayer.h"
#include "iec/LayerOwnerProtocol.h"
#include "iec/master103/CIec103DataLayer.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"
#include "system/SysCall.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_iec_master103: %s\n", what);
    std::abort();
}

constexpr uint32_t kStatusDi = 7;

// The master tables: ids and 103 addresses (FUN in bits 0-7, INF in bits
// 8-15, a measurand's position in bits 24-31) of the device's seed ASDUs.
struct Entry {
    uint32_t id;
    uint32_t address;
};
constexpr Entry kDi[] = {{0, 0x1BA0}, {1, 0x1CA0}, {2, 0x01001BA0}, {3, 0x1180}};
constexpr Entry kAi[] = {{0, 0x9490}, {1, 0x01009490}, {2, 0x02009490}, {3, 0x8380}};
constexpr Entry kCi[] = {{0, 0x0A80}, {1, 0x0B80}};
constexpr Entry kDo[] = {{0, 0x1180}, {1, 0x1BA0}, {2, 0x1280}};

template <std::size_t N>
bool Has(const Entry (&table)[N], uint32_t id)
{
    return std::any_of(std::begin(table), std::end(table), [id](const Entry& e) { return e.id == id; });
}

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("FuzzMaster103"), zone(new boost::local_time::posix_time_zone("UTC0"))
    {
        for (uint32_t i = 0; i < 8; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        database = std::make_unique<CDatabaseEngine>(objects);
    }
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
};


// Answers each step as the input says: a received ASDU (never more than the
// receive area holds), else the result set for the next step. An offered
// ASDU is checked and confirmed, or held while hold is set.
class Link : public CIecLinkLayer {
public:
    Link() : CIecLinkLayer(0, 0) { CommunicationOk(); }
    ELinkLayerMessage main(int32_t, uint8_t* rx, uint32_t* rxLength, uint32_t rxCapacity, uint8_t* tx,
                           uint32_t txLength, bool) override
    {
        if (txLength > 0) {
            if (txLength > DataBuffer::kMaxLength || txLength < 6)
                Fail("an offered ASDU is longer than the link's buffer or has no whole header");
            if (tx[0] == 0)
                Fail("an offered ASDU has no type identification");
            if (hold) {
                pending = true;
                return NoEvent;
            }
            pending = false;
            return ConfirmedPositive;
        }
        if (received) {
            received = false;
            *rxLength = std::min<uint32_t>(static_cast<uint32_t>(asdu.size()), rxCapacity);
            std::copy(asdu.begin(), asdu.begin() + *rxLength, rx);
            return AsduReceived;
        }
        const int r = next;
        next = Idle;
        if (r == ConfirmedPositive || r == ConfirmedNegative)
            pending = false;
        return static_cast<ELinkLayerMessage>(r);
    }
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return pending; }
    bool IsBroadcastAddress() override { return broadcast; }

    std::vector<uint8_t> asdu;
    bool received = false;
    int next = Idle;
    bool hold = false;
    bool pending = false;
    bool broadcast = false;
};

// The object index of an input event or command response; the time-tagged
// events carry the plain event inside.
template <class Message>
auto IndexIn(const Message& m, int) -> decltype(m.event().getIndex())
{
    return m.event().getIndex();
}
template <class Message>
uint32_t IndexIn(const Message& m, long)
{
    return m.getIndex();
}
template <class Message>
uint32_t IndexOf(const std::vector<uint8_t>& image)
{
    Message m;
    if (!protocol::Event::ReadImage(image.data(), static_cast<uint32_t>(image.size()), m))
        Fail("a message to the core does not read as its class");
    return IndexIn(m, 0);
}

void CheckToCore(CEventQueue& toCore)
{
    CEventQueue::CEvent event;
    uint8_t buffer[64];
    while (toCore.getFirstEvent(event)) {
        const int32_t n = event.getEventData(buffer, sizeof buffer);
        toCore.deleteFirstEvent();
        const uint32_t code = event.getEventCode();
        if (n < 0 || !protToCore::IsValidLength(code, static_cast<uint32_t>(n)))
            Fail("a message to the core has another length than its code's");
        const std::vector<uint8_t> image(buffer, buffer + n);
        bool known = true;
        switch (code) {
        case protToCore::DIGITAL_INPUT:
            known = Has(kDi, IndexOf<protToCore::SEventDigitalInput>(image));
            break;
        case protToCore::DIGITAL_INPUT_WITH_TIMETAG:
            known = Has(kDi, IndexOf<protToCore::SEventDigitalInputWithTimetag>(image));
            break;
        case protToCore::ANALOG_INPUT:
            known = Has(kAi, IndexOf<protToCore::SEventAnalogInput>(image));
            break;
        case protToCore::ANALOG_INPUT_WITH_TIMETAG:
            known = Has(kAi, IndexOf<protToCore::SEventAnalogInputWithTimetag>(image));
            break;
        case protToCore::COUNTER_INPUT:
            known = Has(kCi, IndexOf<protToCore::SEventCounterInput>(image));
            break;
        case protToCore::COUNTER_INPUT_WITH_TIMETAG:
            known = Has(kCi, IndexOf<protToCore::SEventCounterInputWithTimetag>(image));
            break;
        case protToCore::DIGITAL_OUTPUT_RESPONSE:
            known = Has(kDo, IndexOf<protToCore::SEventDigitalOutputResponse>(image));
            break;
        default:
            break;
        }
        if (!known)
            Fail("a message to the core names an object the master tables do not have");
    }
}

template <class Message>
void Put(CEventQueue& queue, const Message& message)
{
    queue.insertEvent(CEventQueue::CEvent(message.getEventCode(), message.image(), static_cast<uint32_t>(sizeof message)));
}

void PutCoreMessage(CEventQueue& queue, uint8_t op, FuzzSteps& in)
{
    switch (op & 7) {
    case 0:
        Put(queue, coreToProt::SEventRefreshAllValues());
        break;
    case 1: {
        coreToProt::SEventSendTimesync sync;
        uint8_t image[sizeof sync];
        std::copy(sync.image(), sync.image() + sizeof sync, image);
        image[4] = in.Byte();
        queue.insertEvent(CEventQueue::CEvent(sync.getEventCode(), image, static_cast<uint32_t>(sizeof image)));
        break;
    }
    case 2:
    case 3: {
        coreToProt::SEventDigitalOutputCommand command;
        command.setIndex(in.Byte() % 4);
        command.setFlags(in.Byte());
        Put(queue, command);
        break;
    }
    case 4: {
        const uint8_t zero[8] = {};
        queue.insertEvent(CEventQueue::CEvent(coreToProt::GATEWAY_INITIALIZED, zero, 4));
        break;
    }
    default: {
        const uint32_t code = in.Byte() | static_cast<uint32_t>(in.Byte()) << 8;
        const auto bytes = in.Bytes(in.Byte() % 48);
        queue.insertEvent(CEventQueue::CEvent(code, bytes.first, static_cast<uint32_t>(bytes.second)));
        break;
    }
    }
}

kavex::fuzz::SteppedClock g_clock;
Core* g_core;

using SerialSetup = libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::SerialPortSetup>;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    log4cxx::Logger::getLogger("NErrorLogger")->setLevel(log4cxx::Level::getOff());
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    g_core = new Core;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > 16384)
        return 0;
    g_clock.SetSeconds(1425888426); // 2015-03-09 08:07:06 UTC
    Core& core = *g_core;
    core.database = std::make_unique<CDatabaseEngine>(core.objects);

    FuzzSteps in{data, size};
    const uint8_t setupByte = in.Byte();

    CSetupChannel channelSetup{3, 20, 10, false, -1, false};
    CSetupProtocol setup{CSetupProtocol::IEC103_MASTER, 1, true, 0};
    if (setupByte & 0x02)
        setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(kStatusDi)));
    CChannel channel{&core, &channelSetup, SetupNode()};
    if (setupByte & 0x20) {
        static constexpr uint32_t kBaud[] = {0, 1200, 9600, 115200};
        channel.AddPort(std::make_shared<kavex::fuzz::MemoryPort>(
            std::make_unique<SerialSetup>(1, kBaud[setupByte >> 6], 8, 2, 1, 0, false)));
    }
    kavex::test::iec::LayerOwnerProtocol protocol(&channel, &setup);
    protocol.setLogger(log4cxx::Logger::getLogger("FuzzMaster103"));
    protocol.setTimezone("UTC0");
    protocol.setEventBufferId(core.database->registerNewEventBuffer());

    CConfigurationEngine master;
    CConfigurationEngine slave;
    for (const Entry& e : kDi)
        master.addDiObject(e.id, e.address, SIecDiObject{});
    for (const Entry& e : kAi) {
        SIecAiObject conf;
        conf.maximum = e.address == 0x8380 ? 100.0f : 0.0f;
        master.addAiObject(e.id, e.address, conf);
    }
    for (const Entry& e : kCi)
        master.addCiObject(e.id, e.address, SIecCiObject{});
    for (const Entry& e : kDo)
        master.addDoObject(e.id, e.address, SIecDoObject{});

    Link link;
    link.broadcast = (setupByte & 0x10) != 0;
    CEventQueue toProtocol;
    CEventQueue toCore;
    // The values the layer stores are checked with its messages.
    protocol.recordInto = &toCore;
    const int32_t commonAddress = (setupByte & 0x08) ? 255 : 5;
    const int32_t commonAddressLength = (setupByte & 0x01) ? 2 : 1;
    CIec103DataLayer layer(&protocol, &link, &toProtocol, &toCore, &master, &slave, commonAddressLength, 2,
                           commonAddress, false, (setupByte & 0x04) != 0);
    link.SetDataLayer(&layer);

    int steps = 0;
    while (in.More() && steps++ < 1024) {
        const uint8_t op = in.Byte();
        if (op < 0x80) {
            const auto bytes = in.Bytes(in.Byte());
            link.asdu.assign(bytes.first, bytes.first + bytes.second);
            link.received = true;
        } else if (op < 0xA0) {
            g_clock.AdvanceMs(static_cast<long long>(op - 0x80) * 37000);
            continue;
        } else if (op < 0xC0) {
            PutCoreMessage(toProtocol, op, in);
        } else if (op < 0xE0) {
            link.next = (op & 7) == 7 ? 9 : (op & 7);
            link.hold = (op & 8) != 0;
        } else {
            Database::SDigitalInput di;
            di.value = (op & 1) ? 1 : 2;
            core.database->addDigitalInput(kStatusDi, di, false, protocol.getEventLogger());
            if (op & 2)
                protocol.ResetCommunication();
        }
        const int32_t result = layer.main();
        if (result < -1 || result > 1)
            Fail("a step answered outside -1, 0 and 1");
        CheckToCore(toCore);
    }
    link.SetDataLayer(nullptr);
    return 0;
}
