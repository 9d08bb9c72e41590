// libFuzzer target for the SPA-Bus master's reply parser and what the master
// does with the replies: every input runs a master polling a slave with
// digital (single, double, fallback, event-coded and event-paired), analog
// and counter objects and two outputs, on a memory line.
//
// The input is a list of steps, each a selector byte:
//   0  raw bytes: a length byte, then that many bytes onto the line;
//   1  a reply of the slave with a correct checksum: a letter byte (D, N, A
//      or, with bit 7 set, the slave number 6 instead of 5), a length byte
//      and the data bytes;
//   2  the clock moves by 10 ms times the next byte;
//   3  an output command: object byte (bit 0), value byte, select flag
//      (bit 2 of the value byte).
// After each step the master runs three polling steps. The receiver's
// reply count must stay inside its buffer and the texts it cuts out must
// end inside theirs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzSteps.h"
#include "MemoryPort.h"
#include "StandInCore.h"
#include "SteppedClock.h"
#include "database/engine/CDatabaseEngine.h"
#include "field/spabus/SpaBusMasterProtocol.h"
#include "object/xml/XMLNode.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "system/SysCall.h"

namespace {

using namespace Gateway::Protocol::SpaBus;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_spabus: %s\n", what);
    std::abort();
}

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("Fuzz") {}
    CDatabaseEngine& GetDatabase() override { return *database; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
};

class Commander : public Channel2Protocol {
public:
    explicit Commander(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
};

kavex::fuzz::SteppedClock g_clock;
Core* g_core;
SetupNode* g_device;

CSetupObjectBase* Add(std::unique_ptr<CSetupObjectBase> object, uint32_t channel, char category)
{
    object->setObjectAddress(channel);
    object->setSubType(category);
    CSetupObjectBase* raw = object.get();
    g_core->objects.addObject(std::move(object));
    return raw;
}

std::unique_ptr<CSetupProtocol> MakeSetup()
{
    static CSetupObjectBase* di[5];
    static CSetupObjectBase *ai[2], *cn, *dout[2];
    if (!di[0]) {
        for (uint32_t i = 0; i < 5; ++i)
            di[i] = Add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, i == 3 ? 1 : 64,
                                                                   i == 3 ? 2 : 64),
                        1 + i / 3, 'I');
        ai[0] = Add(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f), 2, 'V');
        ai[1] = Add(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f), 2, 'V');
        cn = Add(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false), 3, 'C');
        dout[0] = Add(std::make_unique<CSetupObjectDigitalOutput>(false), 1, 'O');
        dout[1] = Add(std::make_unique<CSetupObjectDigitalOutput>(false), 2, 'O');
    }
    auto setup = std::make_unique<CSetupProtocol>(CSetupProtocol::SPABUS_MASTER, 0, true, 0);
    setup->addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 0, false, 100));
    auto links = std::make_unique<CSetupMasterObjects>();
    for (uint32_t i = 0; i < 5; ++i)
        links->addDigitalInput(di[i], 1 + i, 0, "");
    links->addAnalogInput(ai[0], 1, 0, 0.0f, 200.0f, "");
    links->addAnalogInput(ai[1], 2, 0, 100.0f, 200.0f, "");
    links->addCounterInput(cn, 1, 0, "");
    links->addDigitalOutput(dout[0], 1, 0, false, false, "");
    links->addDigitalOutput(dout[1], 0, 0, false, false, "");
    setup->addSetup(std::move(links));
    return setup;
}

// The slave's checksum, computed here.
std::string Framed(const std::string& body)
{
    unsigned x = 0;
    for (char c : body)
        x ^= static_cast<unsigned>(c) & 0x7Fu;
    static const char hex[] = "0123456789ABCDEF";
    return "\n" + body + hex[(x >> 4) & 15] + hex[x & 15] + "\r\n";
}

void CheckText(const char* text)
{
    if (std::memchr(text, '\0', FrameSize) == nullptr)
        Fail("a text runs past its buffer");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_clock.SetSeconds(1678867542);  // 2023-03-15 08:05:42 UTC
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    g_core = new Core;
    const std::string codes = "onEvent='64' offEvent='64' medEvent='64' errorEvent='64'";
    g_device = new SetupNode(XMLNode::parseString(
        ("<Device><Protocol><Type isMaster='1'/></Protocol><Objects>"
         "<Object Type='DI'><Address " + codes + "/></Object>"
         "<Object Type='DI'><Address " + codes + " dataType='I-DB'/></Object>"
         "<Object Type='DI'><Address " + codes + " dataType='I-FB'/></Object>"
         "<Object Type='DI'><Address onEvent='64' offEvent='64' medEvent='3' errorEvent='4'/></Object>"
         "<Object Type='DI'><Address onEvent='12-3' offEvent='13' medEvent='14-0' errorEvent='15'/></Object>"
         "<Object Type='DO'><Address>1</Address></Object><Object Type='DO'><Address>7/3</Address></Object>"
         "</Objects></Device>").c_str(),
        "Device"));
    MakeSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    Core& core = *g_core;
    core.database = std::make_unique<CDatabaseEngine>(core.objects);
    std::unique_ptr<CSetupProtocol> setup = MakeSetup();
    Channel2 channel(&core, nullptr, SetupNode());
    Channel2 commanderChannel(&core, nullptr, SetupNode());
    auto line = std::make_shared<kavex::fuzz::MemoryPort>();
    channel.AddPort(line);
    ProtocolFactory::AddMasterLinksToIndexMaps(channel, *setup);
    SpaBusMasterProtocol master(&channel, setup.get(), *g_device);
    Commander commander(&commanderChannel);
    master.setEventBufferId(core.database->registerNewEventBuffer());
    commander.setEventBufferId(core.database->registerNewEventBuffer());
    core.protocols = {&master, &commander};

    FuzzSteps input{data, size};
    int steps = 0;
    while (input.More() && steps++ < 256) {
        const uint8_t selector = input.Byte();
        switch (selector & 3) {
        case 0: {
            const auto bytes = input.Bytes(input.Byte());
            for (std::size_t i = 0; i < bytes.second; ++i)
                line->In().Push(bytes.first[i]);
            break;
        }
        case 1: {
            const uint8_t letter = input.Byte();
            const auto bytes = input.Bytes(input.Byte());
            std::string body = std::string("<") + ((letter & 0x80) ? "6" : "5") + "DNA"[(letter & 0x7F) % 3] + ":";
            body.append(reinterpret_cast<const char*>(bytes.first), bytes.second);
            body += ':';
            for (char c : Framed(body))
                line->In().Push(static_cast<uint8_t>(c));
            break;
        }
        case 2:
            g_clock.AdvanceMs(10LL * input.Byte());
            break;
        default: {
            const uint8_t object = input.Byte() & 1;
            const uint8_t value = input.Byte();
            commander.AddDigitalOutputCommand(object, value & 3, (value & 4) != 0, true, false, 0);
            break;
        }
        }
        for (int i = 0; i < 3; ++i) {
            g_clock.AdvanceMs(1);
            master.Process();
            const SpaBusFrames& frames = master.GetFrames();
            if (frames.ReplyCount() >= FrameSize)
                Fail("reply count beyond the reply buffer");
            CheckText(frames.ReplyHead());
            CheckText(frames.ReplyData());
            CheckText(master.GetSlave().answerData);
            CheckText(master.GetSlave().lastEventData);
        }
        line->Out().Clear();
    }
    core.protocols.clear();
    return 0;
}
