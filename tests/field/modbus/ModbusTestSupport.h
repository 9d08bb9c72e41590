#pragma once
// The Modbus master's test bench: a gateway core with a database of the
// objects a test links, a Channel2 with the master on a memory port (RTU or
// TCP framing), a commanding protocol on a second channel, and frame helpers
// in hex.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "ProtocolTestSupport.h"
#include "StandInCore.h"
#include "database/engine/CDatabaseEngine.h"
#include "field/modbus/ModbusMaster.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::modbus {

using Bytes = std::vector<uint8_t>;

// "01 03 00 00" -> bytes; HexOf the other way ("01 03 00 00").
Bytes Hex(const std::string& text);
std::string HexOf(const Bytes& bytes);
// An RTU frame: address, PDU and its CRC (low byte first).
Bytes RtuFrame(uint8_t address, const Bytes& pdu);
// A TCP frame: MBAP header (length from the PDU), then the PDU.
Bytes TcpFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu);
Bytes Join(const Bytes& a, const Bytes& b);

// A core with a database of the objects the test adds.
class ModbusCore : public StandInCore {
public:
    ModbusCore();
    ~ModbusCore() override;
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    bool IsInitialized() override { return true; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }

    CSetupObjectBase* AddDi();
    CSetupObjectBase* AddAi(int32_t format);
    CSetupObjectBase* AddDo();
    CSetupObjectBase* AddAo(int32_t slaveSubType);
    CSetupObjectBase* AddCn(int32_t format);
    void Build();
    void Register(CProtocol& protocol);

    Database::SDigitalInput Di(uint32_t index);
    Database::SAnalogInput Ai(uint32_t index);
    Database::SCounterInput Cn(uint32_t index);

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
};

// A slave protocol that commands outputs and reads their responses.
class Commander : public Channel2Protocol {
public:
    explicit Commander(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
    // Response types of the DO (AO) responses waiting, oldest first.
    std::vector<int32_t> DoResponses();
    std::vector<int32_t> AoResponses();
    // The same with each response's output: (database index, response type).
    using Answer = std::pair<int32_t, int32_t>;
    std::vector<Answer> DoAnswers();
    std::vector<Answer> AoAnswers();
};

// The objects of one master: links of the master-object block.
class MasterObjects {
public:
    MasterObjects(ModbusCore& core) : m_core(core) {}
    // Each answers the database index of the new object.
    uint32_t Di(uint32_t address);
    uint32_t Ai(uint32_t address, int32_t format, float rawMin = 0.0f, float rawMax = 0.0f);
    uint32_t Do(uint32_t address, bool isDouble = false);
    uint32_t Ao(uint32_t address, int32_t slaveSubType = 0, float scaleMin = 0.0f, float scaleMax = 0.0f);
    // A set-point output with its register format (a format code of
    // ValueFormat.h), as the object's byte 3 holds it.
    uint32_t AoFormat(uint32_t address, uint16_t format, int32_t slaveSubType = 0, float scaleMin = 0.0f,
                      float scaleMax = 0.0f);
    // A counter read in the format (byte 3).
    uint32_t Cn(uint32_t address, int32_t format);

    std::unique_ptr<CSetupMasterObjects> links = std::make_unique<CSetupMasterObjects>();

private:
    ModbusCore& m_core;
};

// What a master is made with.
struct MasterOptions {
    MasterOptions(int32_t subType_ = 0, uint32_t linkAddress_ = 1, uint32_t delayMs_ = 0, uint32_t timeoutMs_ = 500,
                  std::string framing_ = "RTU")
        : subType(subType_), linkAddress(linkAddress_), delayMs(delayMs_), timeoutMs(timeoutMs_),
          framing(std::move(framing_))
    {
    }
    int32_t subType;
    uint32_t linkAddress;
    uint32_t delayMs;
    uint32_t timeoutMs;
    // "RTU", "TCP" or empty (framing by port kind).
    std::string framing;
    bool general = true;
    // More children of the "Protocol" element (TimeoutRemoveCount, ...).
    std::string protocolXml;
};

// A master of a Modbus TCP device on a real line: framing by the port kind,
// 200 ms for an answer, out of polling after 3 time-outs for 2 s.
MasterOptions TcpDeviceOptions();

// The master on a memory port, stepped by hand on a fake clock.
class MasterBench {
public:
    // The master's port: a memory port unless the test brings its own. A
    // bench without fake clock runs on the process clock (benchmarks).
    explicit MasterBench(Gateway::Port::PortPtr line = nullptr, bool fakeClock = true);
    ~MasterBench();

    // Builds the database, then the master through the protocol factory.
    void Start(const MasterOptions& options = MasterOptions());
    Gateway::Protocol::Modbus::ModbusMaster& Master() { return *master; }
    // Another master on the bench's line (a unit behind the same Modbus TCP
    // gateway, a device on the same bus), after Start, with its own objects
    // (made on the bench's core before Start) and options.
    Gateway::Protocol::Modbus::ModbusMaster& AddMaster(MasterObjects& links, const MasterOptions& options);

    // One step of the master, 1 ms after the previous one.
    CProtocol::ProcessReturnValue Step();
    // Steps the channel (the fake clock advanced by advanceMs before each
    // step, after beforeStep, if given) until done holds, for at most
    // timeoutMs of wall time (a real line's thread moves the bytes).
    bool StepChannelUntil(const std::function<bool()>& done, int advanceMs, int timeoutMs,
                          const std::function<void()>& beforeStep = {});
    // Steps until the master has written a request (at most 50 steps);
    // answers its bytes, empty when none came.
    Bytes NextRequest();
    // Sends the response bytes and steps once; answers the step's result.
    CProtocol::ProcessReturnValue Answer(const Bytes& response);
    // RTU: the next request, answered with the PDU in a frame from the
    // master's slave address; answers the request.
    Bytes Exchange(const Bytes& responsePdu);
    // TCP: the same with the request's transaction identifier.
    Bytes TcpExchange(const Bytes& responsePdu);

    // The fake clock, installed for the bench's life.
    FakeClock& clock() { return *m_clock; }

    std::unique_ptr<FakeClock> m_clock;
    ModbusCore core;
    MasterObjects objects{core};
    Channel2 channel{&core, nullptr, SetupNode()};
    Channel2 commanderChannel{&core, nullptr, SetupNode()};
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>("memory");
    std::unique_ptr<CSetupProtocol> setup;
    std::unique_ptr<Gateway::Protocol::Modbus::ModbusMaster> master;
    std::vector<std::unique_ptr<CSetupProtocol>> moreSetups;
    std::vector<std::unique_ptr<Gateway::Protocol::Modbus::ModbusMaster>> moreMasters;
    std::unique_ptr<Commander> commander;
    uint8_t address = 1;
};

} // namespace kavex::test::modbus
