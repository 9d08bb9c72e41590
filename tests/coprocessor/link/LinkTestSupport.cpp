#include "coprocessor/link/LinkTestSupport.h"

#include <log4cxx/logger.h>

#include "Wait.h"
#include "coprocessor/Registration.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PortError.h"
#include "port/setup/NoPortSetup.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupObjects.h"

namespace kavex::test::link {

namespace {

std::unique_ptr<Gateway::Port::Buffer> Ring()
{
    return std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
        new Gateway::Port::CircularBufferTemplate<4096>());
}

std::unique_ptr<CSetupObjectDigitalInput> Input(uint8_t subType, uint8_t alarm = 0, uint32_t indicator = 0,
                                                bool latched = false)
{
    auto input = std::make_unique<CSetupObjectDigitalInput>(false, false, subType, alarm, indicator, false, 0, 0);
    input->setLedBlinking(latched);
    return input;
}

} // namespace

// ---------------------------------------------------------------- board

BoardSetup::BoardSetup()
{
    setObjects(std::make_unique<CSetupObjects>());
    CSetupObjects& objects = *getObjects();
    objects.addObject(Input(0));               // MainSingle0
    objects.addObject(Input(1));               // MainDouble1
    objects.addObject(Input(0));               // MainSingle2
    objects.addObject(Input(0));               // Module0
    objects.addObject(Input(0));               // Module1In0
    objects.addObject(Input(1));               // Module1In1
    objects.addObject(Input(0, 6, 3, true));   // LatchedLed
    objects.addObject(Input(0, 6, 0));         // NoLed
    objects.addObject(Input(0, 6, 255));       // TooFarLed
    objects.addObject(Input(0, 4, 1));         // PlainLed
    for (int i = 0; i < 2; ++i)
        objects.addObject(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
    for (uint32_t i = 0; i < dout::Count; ++i)
        objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));

    // The formula protocol with its results.
    auto channel = std::make_unique<CSetupChannel>(5, 20, 60, false, -1, false);
    CSetupProtocol* formula = channel->addProtocol(std::make_unique<CSetupProtocol>(CSetupProtocol::FORMULA, 0, true, 0));
    auto* formulas = formula->addSetup(std::make_unique<CSetupFormulas>());
    for (uint32_t index : {di::LatchedLed, di::NoLed, di::TooFarLed, di::PlainLed})
        formulas->addDoFormula(objects.getDigitalInput(index), nullptr, std::make_unique<CSetupOperands>(), 0, 0, false);
    // An analog result never drives an LED.
    formulas->addAoFormula(objects.getAnalogInput(0), nullptr, std::make_unique<CSetupOperands>(), 0, 0, false);
    addChannel(std::move(channel));

    // The link's own setup: general block, main board, two module blocks.
    link = std::make_unique<CSetupProtocol>(CSetupProtocol::GW_MODULE, 0, true, 0);
    link->addSetup(std::make_unique<CSetupGeneralConf>(7, 0, 0, 0, false, false, 0, false, 500));
    auto* main = link->addSetup(std::make_unique<CSetupMainModule>(false));
    main->addDigitalInput(objects.getDigitalInput(di::MainSingle0), 1, 0x0203, 0x0405, 0x0607, 8, 9);
    main->addDigitalInput(objects.getDigitalInput(di::MainDouble1), 0, 0, 0, 0, 0, 0);
    main->addDigitalInput(objects.getDigitalInput(di::MainSingle2), 0, 0, 0, 0, 0, 0);
    main->addDigitalOutput(objects.getDigitalOutput(dout::Main0), 200);
    main->addDigitalOutput(objects.getDigitalOutput(dout::Main1), 0);
    main->addAnalogInput(objects.getAnalogInput(0), 2, 0.0f, 0.5f, 0);
    main->addAnalogInput(objects.getAnalogInput(1), 1, 250.0f, 0.5f, 0);
    auto* first = link->addSetup(std::make_unique<CSetupDidoModule>(true));
    first->addDigitalInput(objects.getDigitalInput(di::Module0), 0, 0, 0, 0, 0, 0);
    auto* second = link->addSetup(std::make_unique<CSetupDidoModule>(false));
    second->addDigitalInput(objects.getDigitalInput(di::Module1In0), 0, 0, 0, 0, 0, 0);
    second->addDigitalInput(objects.getDigitalInput(di::Module1In1), 0, 0, 0, 0, 0, 0);
    second->addDigitalOutput(objects.getDigitalOutput(dout::Module1Out0), 100);
}

// ---------------------------------------------------------------- ports

MemoryPort::MemoryPort(uint32_t number, bool serial)
    : m_in(Ring()), m_out(Ring()), m_pair(m_in.get(), m_out.get())
{
    if (serial)
        m_setup = std::make_unique<libcpp::Configuration::SerialPortConf>(number, 19200, 7, 2, 2, 2, true);
    else
        m_setup = std::make_unique<Gateway::Port::NoPortSetup>();
}

MemoryPort::~MemoryPort() = default;

void MemoryPort::ClearBuffers()
{
    m_in->Clear();
    m_out->Clear();
}

std::string MemoryPort::Received()
{
    std::string bytes;
    while (!m_in->IsEmpty())
        bytes.push_back(static_cast<char>(m_in->Pop()));
    return bytes;
}

void MemoryPort::ToSend(const std::string& bytes)
{
    for (char c : bytes)
        m_out->Push(static_cast<uint8_t>(c));
}

// ---------------------------------------------------------------- core

LinkCore::LinkCore() : StandInCore("Gateway")
{
    database = std::make_unique<CDatabaseEngine>(*setup.getObjects());
    linkProtocolNode = SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"1\"/><TimeoutRemoveCount>5</TimeoutRemoveCount></Protocol>", "Protocol"));
}

LinkCore::~LinkCore() = default;

Gateway::Port::Port& LinkCore::GetPort(uint32_t number)
{
    const auto found = ports.find(number);
    if (found == ports.end())
        throw libcpp::Communication::PortError("get port", "port " + std::to_string(number) + " doesn't exist");
    return *found->second;
}

void LinkCore::TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                        CProtocol*, const std::string& sourceName, bool noForwarding)
{
    if (!protocol::Qv7::IsValidTime(time))
        throw std::runtime_error("invalid time for syncing");
    timeSyncs.push_back({time, correction, sourceName, noForwarding});
    Gateway::System::GetClock().SetTime(protocol::Qv7::ToTimeval(time + correction));
}

void LinkCore::Configure()
{
    ++configureCalls;
    if (configureThrows)
        throw std::runtime_error("configuration failed");
    if (link) {
        link->ConfigureSecond(linkProtocolNode);
        link->ConfigureFinished();
    }
}

void LinkCore::Register(CProtocol& protocol)
{
    protocol.setEventBufferId(database->registerNewEventBuffer());
    protocols.push_back(&protocol);
}

Commander::Commander(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}

// ---------------------------------------------------------------- simulator

Bytes DspSimulator::NextRequest(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Skip to a start byte, then take a whole frame when it is there.
        while (!m_pending.empty() && static_cast<uint8_t>(m_pending[0]) != 0xAB)
            m_pending.erase(0, 1);
        if (m_pending.size() >= 4) {
            const bool data = (static_cast<uint8_t>(m_pending[2]) >> 4) == 0;
            const std::size_t length = data ? static_cast<uint8_t>(m_pending[3]) + 5u : 4u;
            if (m_pending.size() >= length) {
                Bytes frame(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(length));
                m_pending.erase(0, length);
                return frame;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        m_pending += m_line.Receive(1, 2);
    }
}

Bytes DspSimulator::Frame(int address, int subAddress, int function, int toggle, const Bytes& data)
{
    Bytes frame{0xAB, static_cast<uint8_t>((address << 4) | subAddress), static_cast<uint8_t>((function << 4) | toggle)};
    if (function == 0) {
        frame.push_back(static_cast<uint8_t>(data.size()));
        frame.insert(frame.end(), data.begin(), data.end());
    }
    uint8_t sum = 0;
    for (uint8_t b : frame)
        sum = static_cast<uint8_t>(sum + b);
    frame.push_back(sum);
    return frame;
}

Bytes DspSimulator::TimeItem(const boost::posix_time::ptime& t, int validity)
{
    const auto tod = t.time_of_day();
    const unsigned ms = static_cast<unsigned>(tod.seconds() * 1000 + tod.total_milliseconds() % 1000);
    Bytes item{static_cast<uint8_t>(validity < 0 ? 0x00 : 0x06),
               static_cast<uint8_t>(ms & 0xFF),
               static_cast<uint8_t>(ms >> 8),
               static_cast<uint8_t>(tod.minutes()),
               static_cast<uint8_t>(tod.hours()),
               static_cast<uint8_t>(t.date().day()),
               static_cast<uint8_t>(t.date().month()),
               static_cast<uint8_t>(t.date().year() - 2000)};
    if (validity >= 0)
        item.push_back(static_cast<uint8_t>(validity));
    return item;
}

// ---------------------------------------------------------------- fixture

LinkFixture::LinkFixture()
{
    core = std::make_unique<LinkCore>();
    channel = std::make_unique<Channel2>(core.get(), nullptr, SetupNode());
    commanderChannel = std::make_unique<Channel2>(core.get(), nullptr, SetupNode());

    lineSetup = std::make_unique<libcpp::Configuration::SerialPortConf>(0, 115200, 8, 0, 1, 0, false);
    lineIn = Ring();
    lineOut = Ring();
    lineBuffers = std::make_unique<Gateway::Port::IoBufferImpl>(lineIn.get(), lineOut.get());
    line = std::make_shared<libcpp::Communication::PosixSerialPort>(
        std::make_unique<Gateway::Port::FixedSerialPortFinder>(pty.SlavePath()), lineSetup.get(), lineBuffers.get());
    channel->AddPort(line);

    for (uint32_t number = 1; number <= 4; ++number)
        core->ports[number] = std::make_shared<MemoryPort>(number, number != 3);

    const SetupNode device(XMLNode::parseString(
        "<Device id=\"dsp\"><Protocol><Type isMaster=\"1\"/></Protocol></Device>", "Device"));
    link = std::make_unique<GwModule>(channel.get(), core->setup.link.get(), device);
    for (uint32_t port = 1; port <= 4; ++port)
        link->AddVirtualPort(port, port - 1);
    core->link = link.get();
    core->Register(*link);
    commander = std::make_unique<Commander>(commanderChannel.get());
    core->Register(*commander);
    link->ConfigureFromSetup();
}

LinkFixture::~LinkFixture()
{
    core->link = nullptr;
    link.reset();
    commander.reset();
}

Bytes LinkFixture::NextRequest()
{
    for (int pass = 0; pass < 200; ++pass) {
        Pass();
        Bytes frame = dsp.NextRequest(pass < 2 ? 0 : 5);
        if (!frame.empty()) {
            requests.push_back(frame);
            return frame;
        }
    }
    return {};
}

void LinkFixture::Answer(const Bytes& frame)
{
    dsp.Send(frame);
    WaitUntil([&] {
        Pass();
        return link->GetLinkState() == GwModule::LINK_READY;
    });
}

Bytes LinkFixture::DefaultAnswer(const Bytes& request)
{
    const int address = request[1] >> 4;
    const int function = request[2] >> 4;
    const int toggle = request[2] & 1;
    if (function == GwPacket::FCODE_POLL && !pollAnswers.empty()) {
        PollAnswer answer = pollAnswers.front();
        pollAnswers.pop_front();
        return DspSimulator::Frame(answer.address, answer.subAddress, 0, toggle, answer.data);
    }
    if (function == 0 && address == 0 && request.size() > 4) {
        const uint8_t what = request[4];
        if (what == 0x03)
            return DspSimulator::Frame(0, 0, 0, toggle, {0x02, 0x00});
        if (what == 0x05)
            return DspSimulator::Frame(0, 0, 0, toggle, DspSimulator::TimeItem(protocol::Qv7::UniversalNow(), 1));
        if (what == 0x01)
            return DspSimulator::Frame(0, 0, 0, toggle, DspSimulator::TimeItem(protocol::Qv7::UniversalNow()));
    }
    return DspSimulator::Frame(address, 0, GwPacket::FCODE_ACK, toggle);
}

bool LinkFixture::RunUntil(const std::function<bool()>& condition, int maxExchanges)
{
    for (int i = 0; i < maxExchanges; ++i) {
        if (condition())
            return true;
        const Bytes request = NextRequest();
        if (request.empty())
            return condition();
        Answer(DefaultAnswer(request));
    }
    return condition();
}

void LinkFixture::StartUp()
{
    ASSERT_TRUE(RunUntil([&] { return link->IsCoreConfigured() && link->GetQueue().empty(); }));
}

std::string Strip(const Bytes& frame)
{
    if (frame.size() < 4)
        return ToHex(frame);
    Bytes copy(frame.begin(), frame.end() - 1);
    copy[2] &= 0xFE;
    return ToHex(copy);
}

} // namespace kavex::test::link
