// libFuzzer target for the IEC 62056-21 message reader: the input, cut into
// chunks, arrives in a receive buffer as a meter's or a reader's bytes would;
// after every chunk each message kind checks the buffer, and a complete
// message is read (data sets stored through a master's data-address map of
// analog and counter inputs). The slave and the master then run one step on
// the same bytes.
//
// The input is a list of steps, each a selector byte:
//   bit 0 clear: raw bytes (a length byte, then the bytes) are appended;
//   bit 0 set:   a data message around the next length-byte bytes, with its
//                block check character computed here, is appended;
//   bit 1:       the buffer is emptied first;
//   bits 2-7:    the clock moves by that many times 100 ms.
// Checks and reads must throw nothing but Incomplete and Error, and the
// buffer and the same bytes in one block must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FuzzSteps.h"
#include "MemoryPort.h"
#include "StandInCore.h"
#include "SteppedClock.h"
#include "database/engine/CDatabaseEngine.h"
#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Messages.h"
#include "field/iec62056/Iec62056Slave.h"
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

using namespace Gateway::Protocol::Iec62056;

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

kavex::fuzz::SteppedClock g_clock;
Core* g_core;
CSetupObjectBase* g_objects[4];

std::unique_ptr<CSetupProtocol> MakeSetup(CSetupProtocol::EProtocol type)
{
    auto setup = std::make_unique<CSetupProtocol>(type, 0, true, 0);
    setup->addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 0, false, 1000));
    auto links = std::make_unique<CSetupMasterObjects>();
    links->addCounterInput(g_objects[0], 1, 0, "1.8.0");
    links->addCounterInput(g_objects[1], 2, 0, "0.9.1");
    links->addAnalogInput(g_objects[2], 3, 0, 0.0f, 100.0f, "32.7.0");
    links->addAnalogInput(g_objects[3], 4, 0, 0.0f, 0.0f, "0.9.1");
    setup->addSetup(std::move(links));
    return setup;
}

// Runs one check and the read of a complete message; answers how it ended
// (0 read, 1 incomplete, 2 malformed).
template <class Check, class Read>
int Try(Check check, Read read)
{
    try {
        check();
        read();
        return 0;
    } catch (const Message::Incomplete&) {
        return 1;
    } catch (const Message::Error&) {
        return 2;
    }
}

// The same message kind on the buffer and on its bytes in one block must end
// the same way and read the same.
template <class Kind, class Compare>
void Both(const Gateway::Port::Buffer& in, const Message::Bytes& bytes, Compare same)
{
    Kind onBuffer, onBytes;
    const int a = Try([&] { Kind::Check(in); }, [&] { onBuffer.Deserialize(in); });
    const int b = Try([&] { Kind::Check(bytes); }, [&] { onBytes.Deserialize(bytes); });
    if (a != b || (a == 0 && !same(onBuffer, onBytes))) {
        std::fprintf(stderr, "fuzz_iec62056: the buffer and the block disagree\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_clock.SetSeconds(1678867542);
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    g_core = new Core;
    for (int i = 0; i < 2; ++i) {
        auto counter = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
        g_objects[i] = counter.get();
        g_core->objects.addObject(std::move(counter));
    }
    for (int i = 2; i < 4; ++i) {
        auto analog = std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f);
        g_objects[i] = analog.get();
        g_core->objects.addObject(std::move(analog));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    Core& core = *g_core;
    core.database = std::make_unique<CDatabaseEngine>(core.objects);
    const SetupNode device(XMLNode::parseString("<Device><Protocol><Type isMaster='1'/></Protocol></Device>", "Device"));
    std::unique_ptr<CSetupProtocol> masterSetup = MakeSetup(CSetupProtocol::IEC62056_MASTER);
    std::unique_ptr<CSetupProtocol> slaveSetup = MakeSetup(CSetupProtocol::IEC62056_SLAVE);
    Channel2 masterChannel(&core, nullptr, SetupNode());
    Channel2 slaveChannel(&core, nullptr, SetupNode());
    auto masterLine = std::make_shared<kavex::fuzz::MemoryPort>();
    auto slaveLine = std::make_shared<kavex::fuzz::MemoryPort>();
    masterChannel.AddPort(masterLine);
    slaveChannel.AddPort(slaveLine);
    ProtocolFactory::AddMasterLinksToIndexMaps(masterChannel, *masterSetup);
    Master master(&masterChannel, masterSetup.get(), device);
    Slave slave(&slaveChannel, slaveSetup.get(), device);
    master.setEventBufferId(core.database->registerNewEventBuffer());
    core.protocols = {&master, &slave};
    DatabaseAccess access(&master);
    auto in = kavex::fuzz::MemoryRing();

    FuzzSteps input{data, size};
    int steps = 0;
    while (input.More() && steps++ < 256) {
        const uint8_t selector = input.Byte();
        if (selector & 2)
            in->Clear();
        const auto piece = input.Bytes(input.Byte());
        std::string chunk(reinterpret_cast<const char*>(piece.first), piece.second);
        if (selector & 1) {
            chunk += "!\r\n\x03";
            unsigned char bcc = 0;
            for (char c : chunk)
                bcc = static_cast<unsigned char>(bcc ^ static_cast<unsigned char>(c));
            chunk = "\x02" + chunk + static_cast<char>(bcc);
        }
        for (char c : chunk)
            in->Push(static_cast<uint8_t>(c));
        g_clock.AdvanceMs(100LL * (selector >> 2));

        std::vector<uint8_t> copy(in->Size());
        const Message::Bytes block{copy.data(), in->PeekBlock(copy.data(), static_cast<uint32_t>(copy.size()))};
        Both<Message::Request>(*in, block, [](const auto& x, const auto& y) { return x.Address() == y.Address(); });
        Both<Message::Identification>(*in, block, [](const auto& x, const auto& y) {
            return x.Manufacturer() == y.Manufacturer() && x.IdentificationText() == y.IdentificationText() &&
                   x.BaudRate() == y.BaudRate();
        });
        if (Try([&] { Message::OptionSelect::Check(*in); }, [] {}) !=
            Try([&] { Message::OptionSelect::Check(block); }, [] {}))
            std::abort();
        Message::Data onBuffer(&access);
        Message::Data onBytes(nullptr);
        unsigned setsOnBuffer = 0, setsOnBytes = 0;
        const int a = Try([&] { Message::Data::Check(*in); }, [&] { setsOnBuffer = onBuffer.Deserialize(*in); });
        const int b = Try([&] { Message::Data::Check(block); }, [&] { setsOnBytes = onBytes.Deserialize(block); });
        if (a != b || setsOnBuffer != setsOnBytes)
            std::abort();

        // The protocols on the same bytes.
        for (auto* line : {masterLine.get(), slaveLine.get()}) {
            line->In().Clear();
            for (uint32_t i = 0; i < in->Size(); ++i)
                line->In().Push(static_cast<uint8_t>(in->at(i)));
        }
        master.Process();
        slave.Process();
        masterLine->Out().Clear();
        slaveLine->Out().Clear();
    }
    core.protocols.clear();
    return 0;
}
