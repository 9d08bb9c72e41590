// libFuzzer target for the bytes the I/O co-processor sends on its serial
// link. The first input byte picks the piece size in which the bytes reach
// the link and the board's GPS switch; the rest is the line.
//
// The frame search (GwFrameCollector) takes the line once in those pieces and
// once whole: both must find the same frames, every frame must start with
// the start byte, have the length its header gives and a right sum, and lie
// in the line after the frame before it. Every frame decodes (GwPacket) to
// the fields of its bytes and encodes back to them. The data frames then go
// to DataPacketToEvent of a co-processor link configured on a board with
// main-board and module inputs and outputs, analog inputs and tunnelled
// ports, over a real database; its refusals are exceptions the link's own
// caller catches. The line itself, decoded as one frame, is refused exactly
// when its sum or its size is wrong.
//
// The link is built anew for every input, so an input's result does not
// depend on the inputs before it. Its flag and drift files go to a
// temporary data directory; the clock is a fake one that stands still, so no input
// sets or slews the real clock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "MemoryPort.h"
#include "StandInCore.h"
#include "SteppedClock.h"
#include "coprocessor/GwFrameCollector.h"
#include "coprocessor/GwModule.h"
#include "coprocessor/GwPacket.h"
#include "coprocessor/clock/TimeConversions.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/settings/Settings.h"
#include "object/xml/XMLNode.h"
#include "port/serial/PortError.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/NoPortSetup.h"
#include "protocol/Channel2.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMainModule.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "system/SysCall.h"
#include "system/time/Clock.h"
#include "FuzzTempDir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::deque<uint8_t>;

// The longest line: the whole of it fits the link's receive ring at once.
constexpr std::size_t MaxLine = 4000;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_coprocessor_frames: %s\n", what);
    std::abort();
}

// ---- The board: the link's setup ----

class BoardSetup : public PcSetup {
public:
    BoardSetup()
    {
        setObjects(std::make_unique<CSetupObjects>());
        CSetupObjects& objects = *getObjects();
        // Digital inputs 0 to 5: single, double, single on the main board;
        // one on the first module, a single and a double on the second.
        for (uint8_t subType : {0, 1, 0, 0, 0, 1})
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, subType, 0, 0, false, 0, 0));
        for (int i = 0; i < 2; ++i)
            objects.addObject(
                std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
        for (int i = 0; i < 3; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));

        link = std::make_unique<CSetupProtocol>(CSetupProtocol::GW_MODULE, 0, true, 0);
        link->addSetup(std::make_unique<CSetupGeneralConf>(7, 0, 0, 0, false, false, 0, false, 500));
        auto* main = link->addSetup(std::make_unique<CSetupMainModule>(false));
        for (uint32_t i = 0; i < 3; ++i)
            main->addDigitalInput(objects.getDigitalInput(i), 1, 2, 3, 4, 5, 6);
        main->addDigitalOutput(objects.getDigitalOutput(0), 200);
        main->addDigitalOutput(objects.getDigitalOutput(1), 0);
        main->addAnalogInput(objects.getAnalogInput(0), 2, 0.0f, 0.5f, 0);
        main->addAnalogInput(objects.getAnalogInput(1), 1, 250.0f, 0.5f, 0);
        auto* first = link->addSetup(std::make_unique<CSetupDidoModule>(true));
        first->addDigitalInput(objects.getDigitalInput(3), 0, 0, 0, 0, 0, 0);
        auto* second = link->addSetup(std::make_unique<CSetupDidoModule>(false));
        second->addDigitalInput(objects.getDigitalInput(4), 0, 0, 0, 0, 0, 0);
        second->addDigitalInput(objects.getDigitalInput(5), 0, 0, 0, 0, 0, 0);
        second->addDigitalOutput(objects.getDigitalOutput(2), 100);
    }
    bool isGpsSyncEnabled() const override { return gps; }

    bool gps = false;
    std::unique_ptr<CSetupProtocol> link;
};

// ---- The gateway core, as far as the link asks for it ----

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("Gateway") {}

    CDatabaseEngine& GetDatabase() override { return *database; }
    CQv3Setup* GetSetup() override { return &setup; }
    Gateway::Port::Port& GetPort(uint32_t number) override
    {
        const auto found = ports.find(number);
        if (found == ports.end())
            throw libcpp::Communication::PortError("get port", "port " + std::to_string(number) + " doesn't exist");
        return *found->second;
    }
    // The core's check of a received time; the clock itself stays.
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
        if (!protocol::Qv7::IsValidTime(time))
            throw std::runtime_error("invalid time for syncing");
    }

    BoardSetup setup;
    std::unique_ptr<CDatabaseEngine> database;
    std::map<uint32_t, std::shared_ptr<Gateway::Port::Port>> ports;
};

kavex::fuzz::SteppedClock g_clock;  // stands still at 2023-03-15 08:05:42 UTC
volatile uint64_t g_sink;
Core* g_core;
SetupNode* g_device;
SetupNode* g_protocolNode;
std::string g_dir;


void SetPath(const char* key, const std::string& path)
{
    auto& settings = Gateway::System::Settings::Instance();
    settings.erase(key);
    settings.insert(std::make_pair(key, boost::program_options::variable_value(fs::path(path), false)));
}

// ---- Checks of the frame search and the decoder ----

// Every frame the collector finds in ring, in order.
void Collect(GwFrameCollector& collector, GwRing& ring, std::vector<Bytes>& frames)
{
    while (collector.Extract(ring) == 1) {
        frames.push_back(collector.Frame());
        collector.Clear();  // as the link does once it has taken a frame
    }
}

std::vector<Bytes> FramesInPieces(const uint8_t* line, std::size_t size, std::size_t piece)
{
    static GwRing ring(4095);  // the link's receive ring; made once, it is empty between inputs
    ring.Clear();
    GwFrameCollector collector;
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        ring.Push(line + at, static_cast<uint32_t>(n));
        Collect(collector, ring, frames);
        if (!ring.IsEmpty())
            Fail("bytes left in the ring after the search");
    }
    if (collector.Size() > GwPacket::MaxData + 5)
        Fail("an incomplete frame holds more bytes than a frame has");
    return frames;
}

void CheckFrame(const Bytes& frame)
{
    if (frame.size() < 4 || frame[0] != GwPacket::StartByte)
        Fail("a frame without its start byte");
    const bool data = (frame[2] >> 4) == GwPacket::FCODE_DATA;
    if (frame.size() != (data ? frame[3] + 5u : 4u))
        Fail("a frame of another length than its header gives");
    if (GwPacket::Sum(frame, 1) != frame.back())
        Fail("a frame with a wrong sum");

    const GwPacket packet(frame);
    if (packet.GetDecodeResult() != 1)
        Fail("a found frame does not decode");
    if (packet.GetAddress() != frame[1] >> 4 || packet.GetSubAddress() != (frame[1] & 0x0F)
        || packet.GetFunction() != frame[2] >> 4 || packet.GetDirectionBit() != ((frame[2] >> 3) & 1)
        || packet.GetToggleBit() != (frame[2] & 1))
        Fail("a header field decodes wrongly");
    if (data && (packet.GetLength() != frame[3] || !std::equal(packet.Data().begin(), packet.Data().end(),
                                                                frame.begin() + 4, frame.end() - 1)
                 || packet.Data().size() != frame[3]))
        Fail("the data decode wrongly");
    if (!data && !packet.Data().empty())
        Fail("a frame without data decodes with data");

    // Encoded again: the same bytes but the two unused bits of the function
    // byte, and the sum of those.
    Bytes expected = frame;
    expected[2] &= 0xF9;
    expected.back() = GwPacket::Sum(expected, 1);
    if (packet.ToBytes() != expected)
        Fail("a decoded frame encodes to other bytes");
}

// The line decoded as one frame: refused exactly for a short line, a wrong
// sum, or a data frame without its length byte.
void CheckWholeLine(const uint8_t* line, std::size_t size)
{
    const Bytes frame(line, line + size);
    const GwPacket packet(frame);
    const bool good = size >= 4 && GwPacket::Sum(frame, 1) == frame.back()
                      && !((frame[2] >> 4) == GwPacket::FCODE_DATA && size < 5);
    if (packet.GetDecodeResult() != (good ? 1 : -1))
        Fail("the decoder's verdict on the line is wrong");
    if (good && (frame[2] >> 4) == GwPacket::FCODE_DATA && packet.Data().size() != size - 5)
        Fail("the decoder takes other data than the frame's");
}

// ---- The link ----

void ToLink(const std::vector<Bytes>& frames, bool gps)
{
    Core& core = *g_core;
    core.setup.gps = gps;
    core.timeInvalid = false;
    for (auto& port : core.ports)
        port.second->ClearBuffers();
    core.database = std::make_unique<CDatabaseEngine>(*core.setup.getObjects());

    Channel2 channel(&core, nullptr, SetupNode());
    GwModule link(&channel, core.setup.link.get(), *g_device);
    for (uint32_t port = 1; port <= 4; ++port)
        link.AddVirtualPort(port, port - 1);
    const uint32_t buffer = core.database->registerNewEventBuffer();
    link.setEventBufferId(buffer);
    core.protocols.assign(1, &link);
    link.ConfigureFromSetup();
    link.ConfigureSecond(*g_protocolNode);
    // The records of the board's inputs and outputs, as the end of the
    // core's configuration pass builds them; the configuration requests it
    // would queue as well do not matter to the answers.
    link.ConfigureModules();
    link.setAsInitialized();

    for (const Bytes& frame : frames) {
        GwPacket packet(frame);
        if (packet.GetFunction() != GwPacket::FCODE_DATA)
            continue;
        try {
            link.DataPacketToEvent(packet);
        } catch (const std::exception&) {
            // A packet whose contents cannot be used; the link logs it.
        }
    }

    // What the answers stored reads back: the values, and the link's events.
    CDatabaseEngine& database = *core.database;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < database.getDigitalInputCount(); ++i) {
        Database::SDigitalInput value;
        database.getDigitalInputValue(i, value);
        sum += value.value;
    }
    for (uint32_t i = 0; i < database.getAnalogInputCount(); ++i) {
        Database::SAnalogInput value;
        database.getAnalogInputValue(i, value);
        sum += value.value == value.value;
    }
    Database::SDigitalInput event;
    for (int n = 0; n < 64 && database.readDigitalInput(buffer, event) >= 0; ++n)
        sum += event.value;
    g_sink = g_sink + sum;
    core.protocols.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    g_clock.SetSeconds(1678867542);
    Gateway::System::SetClock(&g_clock);
    Gateway::System::SetCommandRunner([](const std::string&) -> int { std::abort(); });
    g_dir = MakeFuzzTempDir("coprocessor");
    fs::create_directories(g_dir + "/data/errors");
    fs::create_directories(g_dir + "/data/stats");
    fs::create_directories(g_dir + "/root/usr/local/etc/kavex");
    SetPath("var.kavex.path", g_dir + "/data");
    SetPath("path.root", g_dir + "/root");

    g_core = new Core;
    for (uint32_t number = 1; number <= 4; ++number)
        g_core->ports[number] = std::make_shared<kavex::fuzz::MemoryPort>(
            number != 3 ? std::unique_ptr<Gateway::Port::PortSetup>(std::make_unique<libcpp::Configuration::SerialPortConf>(
                              number, 19200, 7, 2, 2, 2, true))
                        : std::make_unique<Gateway::Port::NoPortSetup>());
    g_device = new SetupNode(
        XMLNode::parseString("<Device id=\"dsp\"><Protocol><Type isMaster=\"1\"/></Protocol></Device>", "Device"));
    g_protocolNode = new SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"1\"/><TimeoutRemoveCount>5</TimeoutRemoveCount></Protocol>", "Protocol"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > MaxLine)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t* line = data + 1;
    const std::size_t length = size - 1;
    const std::size_t piece = 1 + (mode & 0x3F);
    const bool gps = (mode & 0x80) != 0;

    const std::vector<Bytes> frames = FramesInPieces(line, length, piece);
    if (FramesInPieces(line, length, length ? length : 1) != frames)
        Fail("the frames found depend on how the bytes arrive");

    // Each frame lies in the line after the one before it.
    const uint8_t* from = line;
    for (const Bytes& frame : frames) {
        CheckFrame(frame);
        const uint8_t* at = std::search(from, line + length, frame.begin(), frame.end());
        if (at == line + length)
            Fail("a frame that is not in the line");
        from = at + frame.size();
    }
    CheckWholeLine(line, length);

    ToLink(frames, gps);
    return 0;
}
