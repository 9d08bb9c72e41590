#include "ModbusTestSupport.h"

#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>

#include "HexBytes.h"
#include "Wait.h"
#include "field/modbus/Crc16.h"
#include "field/modbus/Registration.h"
#include "port/buffer/BufferTemplate.h"
#include "protocol/ChannelStepper.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"

namespace kavex::test::modbus {

Bytes Hex(const std::string& text) { return HexOctets(text); }

std::string HexOf(const Bytes& bytes) { return HexText(bytes); }

Bytes RtuFrame(uint8_t address, const Bytes& pdu)
{
    Bytes frame{address};
    for (uint8_t b : pdu)
        frame.push_back(b);
    Gateway::Protocol::Modbus::Crc16 crc;
    for (uint8_t b : frame)
        crc.Update(b);
    frame.push_back(static_cast<uint8_t>(crc.Get() & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc.Get() >> 8));
    return frame;
}

Bytes TcpFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu)
{
    const std::size_t length = pdu.size() + 1;
    Bytes frame{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction & 0xFF), 0, 0,
                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), unit};
    for (uint8_t b : pdu)
        frame.push_back(b);
    return frame;
}

Bytes Join(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---------------------------------------------------------------- core

ModbusCore::ModbusCore() : StandInCore("ModbusTest")
{
    zone.reset(new boost::local_time::posix_time_zone("UTC0"));
}

ModbusCore::~ModbusCore() = default;

CSetupObjectBase* ModbusCore::AddDi()
{
    const uint32_t n = objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
    return objects.getObjectByInsertionIndex(n);
}

CSetupObjectBase* ModbusCore::AddAi(int32_t format)
{
    const uint32_t n = objects.addObject(
        std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, format, 0.0f, 0.0f, 0.0f));
    return objects.getObjectByInsertionIndex(n);
}

CSetupObjectBase* ModbusCore::AddDo()
{
    const uint32_t n = objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
    return objects.getObjectByInsertionIndex(n);
}

CSetupObjectBase* ModbusCore::AddAo(int32_t slaveSubType)
{
    const uint32_t n = objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(slaveSubType, 0.0f, 100.0f));
    return objects.getObjectByInsertionIndex(n);
}

CSetupObjectBase* ModbusCore::AddCn(int32_t format)
{
    const uint32_t n = objects.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false));
    CSetupObjectBase* object = objects.getObjectByInsertionIndex(n);
    object->setSubType(format);
    return object;
}

void ModbusCore::Build() { database = std::make_unique<CDatabaseEngine>(objects); }

void ModbusCore::Register(CProtocol& protocol)
{
    protocol.setEventBufferId(database->registerNewEventBuffer());
    protocols.push_back(&protocol);
}

Database::SDigitalInput ModbusCore::Di(uint32_t index)
{
    Database::SDigitalInput value;
    database->getDigitalInputValue(index, value);
    return value;
}

Database::SCounterInput ModbusCore::Cn(uint32_t index)
{
    Database::SCounterInput value;
    database->getCounterInputValue(index, value);
    return value;
}

Database::SAnalogInput ModbusCore::Ai(uint32_t index)
{
    Database::SAnalogInput value;
    database->getAnalogInputValue(index, value);
    return value;
}

std::vector<int32_t> Commander::DoResponses()
{
    std::vector<int32_t> types;
    Database::SDigitalOutputResponse response;
    while (GetDigitalOutputResponse(response) >= 0)
        types.push_back(response.responseType);
    return types;
}

std::vector<int32_t> Commander::AoResponses()
{
    std::vector<int32_t> types;
    Database::SAnalogOutputResponse response;
    while (GetAnalogOutputResponse(response) >= 0)
        types.push_back(response.responseType);
    return types;
}

std::vector<Commander::Answer> Commander::DoAnswers()
{
    std::vector<Answer> answers;
    Database::SDigitalOutputResponse response;
    for (int32_t index; (index = GetDigitalOutputResponse(response)) >= 0;)
        answers.emplace_back(index, response.responseType);
    return answers;
}

std::vector<Commander::Answer> Commander::AoAnswers()
{
    std::vector<Answer> answers;
    Database::SAnalogOutputResponse response;
    for (int32_t index; (index = GetAnalogOutputResponse(response)) >= 0;)
        answers.emplace_back(index, response.responseType);
    return answers;
}

// ---------------------------------------------------------------- objects

uint32_t MasterObjects::Di(uint32_t address)
{
    CSetupObjectBase* object = m_core.AddDi();
    links->addDigitalInput(object, address, 0, "");
    return object->getIndex();
}

uint32_t MasterObjects::Ai(uint32_t address, int32_t format, float rawMin, float rawMax)
{
    CSetupObjectBase* object = m_core.AddAi(format);
    links->addAnalogInput(object, address, 0, rawMin, rawMax, "");
    return object->getIndex();
}

uint32_t MasterObjects::Do(uint32_t address, bool isDouble)
{
    CSetupObjectBase* object = m_core.AddDo();
    links->addDigitalOutput(object, address, 0, isDouble, false, "");
    return object->getIndex();
}

uint32_t MasterObjects::Ao(uint32_t address, int32_t slaveSubType, float scaleMin, float scaleMax)
{
    CSetupObjectBase* object = m_core.AddAo(slaveSubType);
    links->addAnalogOutput(object, address, 0, 0.0f, 0.0f, scaleMin, scaleMax, false, 0, "");
    return object->getIndex();
}

uint32_t MasterObjects::AoFormat(uint32_t address, uint16_t format, int32_t slaveSubType, float scaleMin,
                                 float scaleMax)
{
    CSetupObjectBase* object = m_core.AddAo(slaveSubType);
    object->setSubType(((format + 1) << 3) | (slaveSubType & 1) | ((slaveSubType & 2) << 1));
    links->addAnalogOutput(object, address, 0, 0.0f, 0.0f, scaleMin, scaleMax, false, slaveSubType, "");
    return object->getIndex();
}

uint32_t MasterObjects::Cn(uint32_t address, int32_t format)
{
    CSetupObjectBase* object = m_core.AddCn(format);
    links->addCounterInput(object, address, 0, "");
    return object->getIndex();
}

// ---------------------------------------------------------------- bench

MasterBench::MasterBench(Gateway::Port::PortPtr line, bool fakeClock)
    : m_clock(fakeClock ? std::make_unique<FakeClock>() : nullptr)
{
    if (line)
        channel.AddPort(line);
    else
        channel.AddPort(port);
}

MasterBench::~MasterBench()
{
    // No step of the channels runs on the stepper thread from here on (a
    // benchmark steps them there): the master goes before the channel that
    // steps it.
    for (Channel2* stepped : {&channel, &commanderChannel}) {
        stepped->DisableStepOnReceive();
        ChannelStepper::Forget(stepped);
    }
    moreMasters.clear();
    master.reset();
    commander.reset();
}

namespace {

// A master made through the protocol factory on the channel, with its setup.
Gateway::Protocol::Modbus::ModbusMaster* MakeMaster(Channel2& channel, std::unique_ptr<CSetupProtocol>& setup,
                                                    MasterObjects& links, const MasterOptions& options)
{
    setup = std::make_unique<CSetupProtocol>(CSetupProtocol::MODBUS_MASTER, 0, true, options.subType);
    if (options.general)
        setup->addSetup(std::make_unique<CSetupGeneralConf>(options.linkAddress, 0, 0, 0, false, false,
                                                            options.delayMs, false, options.timeoutMs));
    setup->addSetup(std::move(links.links));
    const std::string type = options.framing.empty()
                                 ? "<Type isMaster=\"1\"/>"
                                 : "<Type isMaster=\"1\" subType=\"" + options.framing + "\"/>";
    const SetupNode device(XMLNode::parseString(
        ("<Device><Protocol>" + type + options.protocolXml + "</Protocol></Device>").c_str(), "Device"));
    CProtocol* made = ProtocolFactory::Instance().Create(&channel, setup.get(), device);
    return dynamic_cast<Gateway::Protocol::Modbus::ModbusMaster*>(made);
}

} // namespace

void MasterBench::Start(const MasterOptions& options)
{
    Gateway::Field::RegisterModbusProtocols();
    core.Build();
    master.reset(MakeMaster(channel, setup, objects, options));
    address = static_cast<uint8_t>(options.linkAddress);
    master->ConfigureFromSetup();
    core.Register(*master);
    commander = std::make_unique<Commander>(&commanderChannel);
    core.Register(*commander);
}

Gateway::Protocol::Modbus::ModbusMaster& MasterBench::AddMaster(MasterObjects& links, const MasterOptions& options)
{
    moreSetups.emplace_back();
    moreMasters.emplace_back(MakeMaster(channel, moreSetups.back(), links, options));
    Gateway::Protocol::Modbus::ModbusMaster& made = *moreMasters.back();
    made.ConfigureFromSetup();
    core.Register(made);
    return made;
}

CProtocol::ProcessReturnValue MasterBench::Step()
{
    if (m_clock)
        m_clock->AdvanceMs(1);
    return master->Process();
}

MasterOptions TcpDeviceOptions()
{
    MasterOptions options;
    options.framing = "";
    options.timeoutMs = 200;
    options.protocolXml = "<TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>";
    return options;
}

bool MasterBench::StepChannelUntil(const std::function<bool()>& done, int advanceMs, int timeoutMs,
                                   const std::function<void()>& beforeStep)
{
    return WaitUntil(
        [&] {
            if (m_clock)
                m_clock->AdvanceMs(advanceMs);
            if (beforeStep)
                beforeStep();
            channel.channelMain();
            return done();
        },
        timeoutMs);
}

Bytes MasterBench::NextRequest()
{
    for (int i = 0; i < 50; ++i) {
        Step();
        Bytes sent = port->Sent();
        if (!sent.empty())
            return sent;
    }
    return {};
}

CProtocol::ProcessReturnValue MasterBench::Answer(const Bytes& response)
{
    port->Receive(response);
    return Step();
}

Bytes MasterBench::Exchange(const Bytes& responsePdu)
{
    Bytes request = NextRequest();
    Answer(RtuFrame(address, responsePdu));
    return request;
}

Bytes MasterBench::TcpExchange(const Bytes& responsePdu)
{
    Bytes request = NextRequest();
    if (request.size() >= 7)
        Answer(TcpFrame(static_cast<uint16_t>((request[0] << 8) | request[1]), address, responsePdu));
    return request;
}

} // namespace kavex::test::modbus
