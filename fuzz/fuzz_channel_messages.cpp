// libFuzzer target for the messages protocols hand to the core: arbitrary
// codes and images go through the channel's event dispatch into a real
// database, between a master channel (values in, commands out) and a slave
// channel (polls, commands in, responses out).
//
// The input is a list of messages, each a selector byte and the image:
//   bit 0     from the master (0) or the slave (1);
//   bits 1-4  the code: one of the fifteen codes protocols send, or (15) a
//             code of four bytes (little-endian) that follows;
//   bit 5     the image has the length of the code's message (else a length
//             byte follows);
//   bits 6-7  the protocol's step result: nothing completed (0, 1), an
//             exchange complete (2), a timeout (3).
// Then the image bytes (missing bytes are 0). Each message is handed out by
// its protocol in one polling step of its channel.
//
// Every message the core hands back to a protocol must have the length of
// its code's message, and every input event and status must name an object
// the database has. The database, channels and protocols are built anew for
// every input; the clock is a fake one that stands still.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "MemoryPort.h"
#include "StandInCore.h"
#include "SteppedClock.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "object/xml/XMLNode.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "system/SysCall.h"
#include "FuzzSteps.h"

namespace {

namespace Bytes = protocol::Event::Bytes;

constexpr uint32_t DiCount = 16, AiCount = 4, CnCount = 4, DoCount = 8, AoCount = 2;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_channel_messages: %s\n", what);
    std::abort();
}

// The codes protocols send to the core.
constexpr uint32_t Codes[] = {
    protToCore::EVENT_ACKNOWLEDGE,          protToCore::CLEAR_COM_BUFFERS,
    protToCore::PORT_DISCONNECT,            protToCore::TIMESYNC,
    protToCore::POLL_INPUT_STATUS,          protToCore::POLL_EVENTS,
    protToCore::DIGITAL_OUTPUT_COMMAND,     protToCore::DIGITAL_OUTPUT_RESPONSE,
    protToCore::DIGITAL_INPUT,              protToCore::ANALOG_INPUT,
    protToCore::COUNTER_INPUT,              protToCore::DIGITAL_INPUT_WITH_TIMETAG,
    protToCore::ANALOG_INPUT_WITH_TIMETAG,  protToCore::COUNTER_INPUT_WITH_TIMETAG,
    protToCore::PROTOCOL_INITIALIZED,
};

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("FuzzChannel"), zone(new boost::local_time::posix_time_zone("UTC0"))
    {
        for (uint32_t i = 0; i < DiCount; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        for (uint32_t i = 0; i < AiCount; ++i)
            objects.addObject(
                std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
        for (uint32_t i = 0; i < CnCount; ++i)
            objects.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false));
        for (uint32_t i = 0; i < DoCount; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        for (uint32_t i = 0; i < AoCount; ++i)
            objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
    }

    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    // The clock stays; a time sync is only counted.
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
        ++timeSyncs;
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
    int timeSyncs = 0;
};

// Index of an input event or status image; false for other codes.
template <class Message>
bool IndexOf(const uint8_t* image, uint32_t length, uint32_t& index)
{
    Message message;
    if (!protocol::Event::ReadImage(image, length, message))
        Fail("a message the core sent does not read as its class");
    if constexpr (std::is_same_v<Message, coreToProt::SEventDigitalInputWithTimetag>
                  || std::is_same_v<Message, coreToProt::SEventAnalogInputWithTimetag>
                  || std::is_same_v<Message, coreToProt::SEventCounterInputWithTimetag>)
        index = message.event().getIndex();
    else
        index = message.getIndex();
    return true;
}

// A protocol that hands out the messages of the input and checks what the
// core hands back.
class FuzzProtocol : public CProtocol {
public:
    FuzzProtocol(CChannel* channel, CSetupProtocol* setup, bool master) : CProtocol(channel, setup, SetupNode())
    {
        Configure(SetupNode(XMLNode::parseString(
            master ? "<Protocol><Type isMaster=\"1\"/><PollingTimeout>500</PollingTimeout></Protocol>"
                   : "<Protocol><Type isMaster=\"0\"/><PollingTimeout>500</PollingTimeout></Protocol>",
            "Protocol")));
    }

    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t) override
    {
        txLength = 0;
        return result;
    }
    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override
    {
        length = 0;
        if (messages.empty())
            return protToCore::NO_EVENT;
        const Message message = std::move(messages.front());
        messages.pop_front();
        if (message.image.size() > capacity)
            return protToCore::NO_EVENT;
        if (!message.image.empty())
            std::memcpy(buffer, message.image.data(), message.image.size());
        length = static_cast<uint32_t>(message.image.size());
        return message.code;
    }
    void PutEvent(uint32_t code, const void* data, uint32_t length) override
    {
        const auto* image = static_cast<const uint8_t*>(data);
        if (!coreToProt::IsValidLength(code, length))
            Fail("the core sent a message of another length than its code's");
        uint32_t index = 0;
        uint32_t count = 0;
        switch (code) {
        case coreToProt::DIGITAL_INPUT_STATUS:
        case coreToProt::DIGITAL_INPUT:
            IndexOf<coreToProt::SEventDigitalInput>(image, length, index);
            count = DiCount;
            break;
        case coreToProt::ANALOG_INPUT_STATUS:
        case coreToProt::ANALOG_INPUT:
            IndexOf<coreToProt::SEventAnalogInput>(image, length, index);
            count = AiCount;
            break;
        case coreToProt::COUNTER_INPUT_STATUS:
        case coreToProt::COUNTER_INPUT:
            IndexOf<coreToProt::SEventCounterInput>(image, length, index);
            count = CnCount;
            break;
        case coreToProt::DIGITAL_INPUT_WITH_TIMETAG:
            IndexOf<coreToProt::SEventDigitalInputWithTimetag>(image, length, index);
            count = DiCount;
            break;
        case coreToProt::ANALOG_INPUT_WITH_TIMETAG:
            IndexOf<coreToProt::SEventAnalogInputWithTimetag>(image, length, index);
            count = AiCount;
            break;
        case coreToProt::COUNTER_INPUT_WITH_TIMETAG:
            IndexOf<coreToProt::SEventCounterInputWithTimetag>(image, length, index);
            count = CnCount;
            break;
        default:
            return;
        }
        if (index >= count)
            Fail("the core sent an input that the database does not have");
        ++received;
    }

    struct Message {
        uint32_t code;
        std::vector<uint8_t> image;
    };
    std::deque<Message> messages;
    int result = PROCESS_NOTHING_COMPLETED;
    uint64_t received = 0;
};

kavex::fuzz::SteppedClock g_clock;
Core* g_core;
CSetupProtocol* g_slaveSetup;
SetupNode* g_masterNode;
SetupNode* g_slaveNode;

using Input = FuzzSteps;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_clock.SetSeconds(1678867542);  // 2023-03-15 08:05:42 UTC
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    g_core = new Core;
    g_slaveSetup = new CSetupProtocol(CSetupProtocol::IEC104_SLAVE, 1, false, 0);
    g_masterNode = new SetupNode(XMLNode::parseString("<Channel comment=\"field\"/>", "Channel"));
    g_slaveNode = new SetupNode(XMLNode::parseString("<Channel comment=\"centre\"/>", "Channel"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    Core& core = *g_core;
    core.database = std::make_unique<CDatabaseEngine>(core.objects);
    core.timeInvalid = false;

    CChannel masterChannel(&core, nullptr, *g_masterNode);
    CChannel slaveChannel(&core, nullptr, *g_slaveNode);
    masterChannel.AddPort(std::make_shared<kavex::fuzz::MemoryPort>());
    slaveChannel.AddPort(std::make_shared<kavex::fuzz::MemoryPort>());
    for (uint32_t i = 0; i < DiCount; ++i)
        masterChannel.AddIndexToDiMap(i, i);
    for (uint32_t i = 0; i < AiCount; ++i)
        masterChannel.AddIndexToAiMap(i, i);
    for (uint32_t i = 0; i < CnCount; ++i)
        masterChannel.AddIndexToCnMap(i, i);
    for (uint32_t i = 0; i < DoCount; i += 2)
        masterChannel.AddIndexToDoMap(i, i);
    FuzzProtocol master(&masterChannel, nullptr, true);
    FuzzProtocol slave(&slaveChannel, g_slaveSetup, false);
    for (FuzzProtocol* protocol : {&master, &slave})
        protocol->setEventBufferId(core.database->registerNewEventBuffer());
    core.protocols = {&master, &slave};

    static constexpr int Results[] = {CProtocol::PROCESS_NOTHING_COMPLETED, CProtocol::PROCESS_NOTHING_COMPLETED,
                                      CProtocol::PROCESS_EXCHANGE_COMPLETE, CProtocol::PROCESS_TIMEOUT};
    Input input{data, size};
    int steps = 0;
    while (input.More() && steps++ < 512) {
        const uint8_t selector = input.Byte();
        FuzzProtocol& protocol = (selector & 1) ? slave : master;
        CChannel& channel = (selector & 1) ? slaveChannel : masterChannel;
        const unsigned choice = (selector >> 1) & 0x0F;
        uint32_t code = 0;
        if (choice < sizeof Codes / sizeof Codes[0]) {
            code = Codes[choice];
        } else {
            for (int i = 0; i < 4; ++i)
                code |= static_cast<uint32_t>(input.Byte()) << (8 * i);
        }
        const uint32_t length = (selector & 0x20) ? protToCore::ImageSize(code) : input.Byte();
        FuzzProtocol::Message message{code, std::vector<uint8_t>(length)};
        for (uint8_t& byte : message.image)
            byte = input.Byte();
        protocol.messages.push_back(std::move(message));
        protocol.result = Results[selector >> 6];
        channel.channelMain();
        g_clock.AdvanceMs(10);
    }
    core.protocols.clear();
    return 0;
}
