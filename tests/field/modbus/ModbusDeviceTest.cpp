// The Modbus master against a device of libmodbus's slave side: Modbus TCP
// on 127.0.0.1 through the socket manager, Modbus RTU through a serial port
// on a pseudo-terminal link. tshark's Modbus dissectors judge every request
// the master sent.
#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "LibmodbusSlave.h"
#include "LogCapture.h"
#include "ModbusTestSupport.h"
#include "TsharkJudge.h"
#include "Wait.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PosixSerialPort.h"
#include "port/serial/SerialPortConfTemplate.h"

namespace kavex::test::modbus {
namespace {

using namespace Database;
using Ring = Gateway::Port::CircularBufferTemplate<65535>;

// The buffers and setup of one line port.
struct LineParts {
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
};

// The device's objects as the master links them.
struct DeviceObjects {
    uint32_t coil0, coil2, discrete1, holding0, holding1, input0, wide, illegal, single, twin, setPoint;

    explicit DeviceObjects(MasterObjects& o)
    {
        coil0 = o.Di(1);
        o.Di(2);
        coil2 = o.Di(3);
        o.Di(10001);
        discrete1 = o.Di(10002);
        holding0 = o.Ai(40001, 0);
        holding1 = o.Ai(40002, 0);
        input0 = o.Ai(30001, 7);
        wide = o.Ai(40011, 3);
        illegal = o.Ai(465001, 0);  // beyond the device's holding registers
        single = o.Do(17);
        twin = o.Do(21, true);
        setPoint = o.Ao(40101);
    }

    static void Fill(LibmodbusSlave& device)
    {
        device.SetCoil(0, true);
        device.SetCoil(2, true);
        device.SetDiscreteInput(1, true);
        device.SetHoldingRegister(0, 0x8000);
        device.SetHoldingRegister(1, 16384);
        device.SetInputRegister(0, 65535);
        device.SetHoldingRegister(10, 0x4120);  // 10.0 as a float
        device.SetHoldingRegister(11, 0x0000);
    }
};

class Device : public ::testing::Test {
protected:
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = DefaultWaitMs)
    {
        return bench->StepChannelUntil(done, advanceMs, timeoutMs, [&] {
            if (serial)
                serial->ReadWrite();
        });
    }

    // Everything a user must see of one device, on either line.
    void PollsCommandsAndIsJudged(LibmodbusSlave& device, bool rtu)
    {
        const DeviceObjects& o = *objects;
        DeviceObjects::Fill(device);
        auto di = [&](uint32_t i) { return bench->core.Di(i); };
        auto ai = [&](uint32_t i) { return bench->core.Ai(i); };
        ASSERT_TRUE(RunUntil([&] { return di(o.discrete1).value == 2 && ai(o.wide).value == 10.0f; }));
        EXPECT_EQ(di(o.coil0).value, 2);
        EXPECT_EQ(di(o.coil0 + 1).value, 1);
        EXPECT_EQ(di(o.coil2).value, 2);
        EXPECT_EQ(di(o.discrete1 - 1).value, 1);
        EXPECT_FLOAT_EQ(ai(o.holding0).value, -1.0f);
        EXPECT_TRUE(ai(o.holding0).overflow);
        EXPECT_NEAR(ai(o.holding1).value, 16384.0 / 32767.0, 1e-6);
        EXPECT_FLOAT_EQ(ai(o.input0).value, 1.0f);
        EXPECT_TRUE(ai(o.illegal).invalid);

        // A change at the device reaches the database.
        device.SetHoldingRegister(1, 0);
        device.SetCoil(2, false);
        ASSERT_TRUE(RunUntil([&] { return ai(o.holding1).value == 0.0f && di(o.coil2).value == 1; }));

        // Commands: the device's tables change, the commanding protocol sees
        // execution positive and then execution done positive.
        const auto executed = [&](auto responses) {
            std::vector<int32_t> seen;
            const bool done = RunUntil([&] {
                for (int32_t type : responses())
                    seen.push_back(type);
                return !seen.empty() && seen.back() == ResponseExecDoneOk;
            });
            return done && seen.front() == ResponseExecOk;
        };
        const auto doResponses = [&] { return bench->commander->DoResponses(); };
        bench->commander->AddDigitalOutputCommand(o.single, 2, false, true, false, 0);
        EXPECT_TRUE(executed(doResponses));
        EXPECT_TRUE(device.Coil(16));
        bench->commander->AddDigitalOutputCommand(o.twin, 2, false, true, false, 0);
        EXPECT_TRUE(executed(doResponses));
        EXPECT_TRUE(device.Coil(21) && !device.Coil(20));
        bench->commander->AddAnalogOutputCommand(o.setPoint, -2.0f, false, false, false);
        EXPECT_TRUE(executed([&] { return bench->commander->AoResponses(); }));
        EXPECT_EQ(device.HoldingRegister(100), 0xFFFE);

        // The outside judge: every request decodes as Modbus, nothing malformed.
        const auto requests = device.Requests();
        const TsharkVerdict verdict = JudgeWithTshark(requests, rtu);
        if (!verdict.available)
            GTEST_SKIP() << "tshark is not installed: the frames were not judged";
        EXPECT_EQ(verdict.modbusFrames, static_cast<int>(requests.size())) << verdict.output;
        EXPECT_EQ(verdict.malformed, 0) << verdict.output;
        for (int code : {1, 2, 3, 4, 5, 6, 15})
            EXPECT_NE(verdict.output.find("(" + std::to_string(code) + ")\n"), std::string::npos) << code;
    }

    // The objects the master polls; a fixture may link others.
    virtual void LinkObjects(MasterObjects& o) { objects = std::make_unique<DeviceObjects>(o); }

    int advanceMs = 1;
    std::unique_ptr<MasterBench> bench;
    std::unique_ptr<DeviceObjects> objects;
    std::shared_ptr<libcpp::Communication::PosixSerialPort> serial;
};

class TcpDevice : public Device {
protected:
    void SetUp() override
    {
        device = LibmodbusSlave::Tcp(1);
        setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
            nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), device->Port());
        port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&sockets, setup.get(), &line.buffers);
        bench = std::make_unique<MasterBench>(port);
        LinkObjects(bench->objects);
        bench->Start(TcpDeviceOptions());
        sockets.SetSelectTimeout(5);
        port->Configure();
        sockets.Start();
        ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); }));
    }
    void TearDown() override
    {
        sockets.RequestStop();
        sockets.Join();
        bench.reset();
        port.reset();
    }

    std::unique_ptr<LibmodbusSlave> device;
    LineParts line;
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> setup;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
    Gateway::Port::Network::SocketManagerImpl sockets;
};

TEST_F(TcpDevice, PollsCommandsAndIsJudged) { PollsCommandsAndIsJudged(*device, false); }

TEST_F(TcpDevice, ADeviceThatStopsAnsweringIsRemovedAndTakenBack)
{
    DeviceObjects::Fill(*device);
    ASSERT_TRUE(RunUntil([&] { return bench->core.Ai(objects->holding1).value > 0.0f; }));
    device->SetSilent(true);
    advanceMs = 20;
    ASSERT_TRUE(RunUntil([&] { return bench->Master().isRemovedFromPolling(); }));
    EXPECT_GE(bench->Master().getTimeoutCounter(), 3u);
    device->SetHoldingRegister(1, 0);
    device->SetSilent(false);
    advanceMs = 50;
    ASSERT_TRUE(RunUntil([&] { return bench->core.Ai(objects->holding1).value == 0.0f; }, 15000));
    EXPECT_EQ(bench->Master().getTimeoutCounter(), 0u);
}

// Registers 40001 and 40011 are read by two poll groups. The device keeps
// failing the read of 40001 while it answers 40011, so the link stays alive
// and the master is never removed from polling: 40001's quality follows its
// own read, and comes back with its next good read.
class TcpQuality : public TcpDevice {
protected:
    void LinkObjects(MasterObjects& o) override
    {
        failing = o.Ai(40001, 0);
        answered = o.Ai(40011, 0);
    }
    // Runs until the answered register has been read again with the value
    // set now, so every poll of the cycle has been made since.
    bool AnotherCycle()
    {
        const uint16_t next = ++counter;
        device->SetHoldingRegister(10, next);
        return RunUntil([&] { return std::fabs(bench->core.Ai(answered).value * 32767 - next) < 1e-2; });
    }
    std::size_t Lines(const std::string& fragment, const char* level)
    {
        std::size_t n = 0;
        for (const CapturedLine& line : log.Lines())
            n += line.message.find(fragment) != std::string::npos && line.level == level;
        return n;
    }

    uint32_t failing = 0, answered = 0;
    uint16_t counter = 0;
    LogCapture log{""};
};

TEST_F(TcpQuality, AGroupThatAlwaysTimesOutGoesNotTopicalWhileTheOtherAnswers)
{
    device->SetHoldingRegister(0, 500);
    ASSERT_TRUE(RunUntil([&] { return bench->core.Ai(failing).value > 0.0f; }));
    device->AlwaysFail(3, 0);
    advanceMs = 5;
    // Three cycles (the protocol's timeout count) with 40001 unanswered.
    for (int cycle = 0; cycle < 4; ++cycle)
        ASSERT_TRUE(AnotherCycle()) << cycle;
    EXPECT_TRUE(bench->core.Ai(failing).notTopical);
    EXPECT_FALSE(bench->core.Ai(answered).notTopical);
    EXPECT_FALSE(bench->Master().isRemovedFromPolling());
    EXPECT_EQ(Lines("obj_addr=40001: 1 objects not topical", "WARN"), 1u);

    device->SetHoldingRegister(0, 700);
    device->Lift();
    ASSERT_TRUE(RunUntil([&] { return !bench->core.Ai(failing).notTopical; }));
    EXPECT_NEAR(bench->core.Ai(failing).value * 32767, 700.0, 1e-2);
    EXPECT_FALSE(bench->core.Ai(failing).invalid);
    EXPECT_EQ(Lines("obj_addr=40001: 1 objects read again", "INFO"), 1u);
}

// A read the device refuses (libmodbus answers it with an exception) marks
// its object invalid whatever the kind of read: coils (function 1), discrete
// inputs (2), holding registers (3) and input registers (4). The value is
// kept, the object read by the other group stays good, and the next good
// read brings it back.
class TcpRefusedRead : public TcpQuality, public ::testing::WithParamInterface<int> {
protected:
    void LinkObjects(MasterObjects& o) override
    {
        function = static_cast<uint8_t>(GetParam());
        address = function == 1 ? 1 : function == 2 ? 10001 : function == 3 ? 40001 : 30001;
        failing = function <= 2 ? o.Di(address) : o.Ai(address, 0);
        answered = o.Ai(40011, 0);
    }
    // The failing object's first element holds 500 (a register) or is set
    // (a bit).
    void SetFailingValue()
    {
        if (function == 1)
            device->SetCoil(0, true);
        else if (function == 2)
            device->SetDiscreteInput(0, true);
        else if (function == 3)
            device->SetHoldingRegister(0, 500);
        else
            device->SetInputRegister(0, 500);
    }
    bool HasFailingValue()
    {
        return function <= 2 ? bench->core.Di(failing).value == 2
                             : std::fabs(bench->core.Ai(failing).value * 32767 - 500.0) < 1e-2;
    }
    bool Invalid() { return function <= 2 ? bench->core.Di(failing).invalid : bench->core.Ai(failing).invalid; }
    bool NotTopical()
    {
        return function <= 2 ? bench->core.Di(failing).notTopical : bench->core.Ai(failing).notTopical;
    }

    uint8_t function = 0;
    uint32_t address = 0;
};

TEST_P(TcpRefusedRead, IsInvalidUntilAGoodReadAndLoggedOncePerChange)
{
    const std::string object = "obj_addr=" + std::to_string(address);
    SetFailingValue();
    ASSERT_TRUE(RunUntil([&] { return HasFailingValue(); }));
    for (uint8_t code : {1, 2, 3, 4, 11}) {
        SCOPED_TRACE(int(code));
        log.Clear();
        device->AlwaysFail(function, 0, code);
        for (int cycle = 0; cycle < 4; ++cycle)
            ASSERT_TRUE(AnotherCycle()) << cycle;
        EXPECT_TRUE(Invalid());
        EXPECT_FALSE(NotTopical());
        EXPECT_TRUE(HasFailingValue());  // the value is kept
        EXPECT_FALSE(bench->core.Ai(answered).invalid);
        EXPECT_EQ(Lines(object + " invalid, Exception: " + std::to_string(code), "WARN"), 1u);
        EXPECT_EQ(Lines("Exception", "ERROR"), 0u);

        device->Lift();
        ASSERT_TRUE(RunUntil([&] { return !Invalid(); }));
        ASSERT_TRUE(AnotherCycle());
        EXPECT_EQ(Lines(object + " valid again", "INFO"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadFunctions, TcpRefusedRead, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Function" + std::to_string(info.param);
                         });

class RtuDevice : public Device {
protected:
    void SetUp() override
    {
        serial = std::make_shared<libcpp::Communication::PosixSerialPort>(
            std::make_unique<Gateway::Port::FixedSerialPortFinder>(link.GatewaySide()), &conf, &line.buffers);
        bench = std::make_unique<MasterBench>(serial);
        LinkObjects(bench->objects);
        MasterOptions options;
        options.linkAddress = 17;
        options.timeoutMs = 300;
        bench->Start(options);
        device = LibmodbusSlave::Rtu(link.DeviceSide(), 17);
        ASSERT_TRUE(RunUntil([&] { return serial->IsOpen(); }));
    }

    PtyLink link;
    LineParts line;
    libcpp::Configuration::SerialPortConf conf{0, 19200, 8, 0, 1, 0, false};
    std::unique_ptr<LibmodbusSlave> device;
};

TEST_F(RtuDevice, PollsCommandsAndIsJudged) { PollsCommandsAndIsJudged(*device, true); }

// A device removed from polling: a command given meanwhile is refused at
// once (one negative confirmation), and nothing of it is written once the
// device answers again and is polled.
TEST_F(RtuDevice, ACommandWhileRemovedIsRefusedAndNeverWritten)
{
    const DeviceObjects& o = *objects;
    DeviceObjects::Fill(*device);
    ASSERT_TRUE(RunUntil([&] { return bench->core.Ai(o.holding1).value > 0.0f; }));
    device->SetSilent(true);
    advanceMs = 20;
    ASSERT_TRUE(RunUntil([&] { return bench->Master().isRemovedFromPolling(); }));

    const std::size_t from = device->Requests().size();
    bench->commander->AddAnalogOutputCommand(o.setPoint, 77.0f, false, false, false);
    bench->commander->AddDigitalOutputCommand(o.single, 2, false, true, false, 0);
    std::vector<int32_t> ao, dout;
    const auto collect = [&] {
        for (int32_t type : bench->commander->AoResponses())
            ao.push_back(type);
        for (int32_t type : bench->commander->DoResponses())
            dout.push_back(type);
    };
    ASSERT_TRUE(RunUntil([&] {
        collect();
        return !ao.empty() && !dout.empty();
    }));
    EXPECT_EQ(ao, (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_EQ(dout, (std::vector<int32_t>{ResponseExecNack}));

    device->SetSilent(false);
    advanceMs = 50;
    ASSERT_TRUE(RunUntil([&] { return !bench->Master().isRemovedFromPolling(); }, 15000));
    const std::size_t back = device->RequestCount();
    ASSERT_TRUE(RunUntil([&] {
        collect();
        return device->RequestCount() >= back + 12;
    }));
    // The writes (function codes 5 and 6) the device got since the command.
    const auto requests = device->Requests();
    std::vector<int> writes;
    for (std::size_t n = from; n < requests.size(); ++n)
        if (requests[n].size() > 1 && (requests[n][1] == 5 || requests[n][1] == 6))
            writes.push_back(requests[n][1]);
    EXPECT_EQ(writes, std::vector<int>{});
    EXPECT_NE(device->HoldingRegister(100), 77);
    EXPECT_FALSE(device->Coil(16));
    EXPECT_EQ(ao, (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_EQ(dout, (std::vector<int32_t>{ResponseExecNack}));
}

// ---------------------------------------------------------------- misbehaving devices

// Groups of the kind: coils 1-10 then coil 21 alone, holding
// registers 40001-40003 then 40011 alone. A late or repeated answer to the
// first group of each pair has the function code of the second.
struct PairedGroups {
    std::vector<uint32_t> coils;
    uint32_t coil21, holding[3], holding11;

    explicit PairedGroups(MasterObjects& o)
    {
        for (uint32_t a = 1; a <= 10; ++a)
            coils.push_back(o.Di(a));
        coil21 = o.Di(21);
        for (uint32_t k = 0; k < 3; ++k)
            holding[k] = o.Ai(40001 + k, 0);
        holding11 = o.Ai(40011, 0);
    }

    static void Fill(LibmodbusSlave& device)
    {
        device.SetCoil(0, true);  // coil 1 ON, coils 2-10 and 21 OFF
        for (uint32_t k = 0; k < 3; ++k)
            device.SetHoldingRegister(k, static_cast<uint16_t>(100 * (k + 1)));
        device.SetHoldingRegister(10, 1000);
    }
};

using Misbehaviour = LibmodbusSlave::Misbehaviour;

struct MisbehaviourCase {
    const char* what;
    Misbehaviour misbehaviour;
    uint8_t functionCode;
    uint16_t element;
    bool timeout;  // the chosen exchange ends in a timeout
};

const MisbehaviourCase MisbehaviourCases[] = {
    {"coils 1-10 answered late", Misbehaviour::Late, 1, 0, true},
    {"registers 40001-40003 answered late", Misbehaviour::Late, 3, 0, true},
    {"coils 1-10 answered twice", Misbehaviour::Twice, 1, 0, false},
    {"registers 40001-40003 answered twice", Misbehaviour::Twice, 3, 0, false},
    {"coils 1-10 answered with another byte count", Misbehaviour::OtherByteCount, 1, 0, true},
    {"register 40011 answered with another byte count", Misbehaviour::OtherByteCount, 3, 10, true},
    {"registers 40001-40003 not answered", Misbehaviour::NoAnswer, 3, 0, true},
};

// Every case on one master and one device, one after the other: no object
// ever holds a value its own address does not have at the device, the
// chosen exchange ends as the case says, and every object then reads right.
template <class Fixture>
void RunMisbehaviourCases(Fixture& test, LibmodbusSlave& device, const PairedGroups& o)
{
    MasterBench& bench = *test.Bench();
    const auto right = [&] {
        bool all = bench.core.Di(o.coils[0]).value == 2 && bench.core.Di(o.coil21).value == 1;
        for (std::size_t k = 1; k < o.coils.size(); ++k)
            all = all && bench.core.Di(o.coils[k]).value == 1;
        for (uint32_t k = 0; k < 3; ++k)
            all = all && std::fabs(bench.core.Ai(o.holding[k]).value * 32767 - 100.0f * (k + 1)) < 1e-2;
        return all && std::fabs(bench.core.Ai(o.holding11).value * 32767 - 1000.0f) < 1e-2;
    };
    // A value the object's own register or coil never had.
    const auto wrong = [&] {
        if (bench.core.Di(o.coil21).value == 2)
            return true;
        for (std::size_t k = 1; k < o.coils.size(); ++k)
            if (bench.core.Di(o.coils[k]).value == 2)
                return true;
        const float v11 = bench.core.Ai(o.holding11).value * 32767;
        if (v11 != 0.0f && std::fabs(v11 - 1000.0f) > 1e-2)
            return true;
        for (uint32_t k = 0; k < 3; ++k) {
            const float v = bench.core.Ai(o.holding[k]).value * 32767;
            if (v != 0.0f && std::fabs(v - 100.0f * (k + 1)) > 1e-2)
                return true;
        }
        return false;
    };
    PairedGroups::Fill(device);
    ASSERT_TRUE(test.RunUntil(right));
    for (const MisbehaviourCase& c : MisbehaviourCases) {
        SCOPED_TRACE(c.what);
        device.Misbehave(c.misbehaviour, c.functionCode, c.element);
        bool wrongSeen = false;
        bool timeoutSeen = false;
        std::size_t after = 0;
        // Until the misbehaviour has played out and the master has polled
        // every group twice since.
        const bool done = test.RunUntil([&] {
            wrongSeen = wrongSeen || wrong();
            timeoutSeen = timeoutSeen || bench.Master().getTimeoutCounter() > 0;
            if (!after && device.Misbehaved())
                after = device.RequestCount();
            return after && device.RequestCount() >= after + 8;
        });
        ASSERT_TRUE(done);
        EXPECT_FALSE(wrongSeen);
        if (c.timeout) {
            EXPECT_TRUE(timeoutSeen);
        }
        EXPECT_TRUE(right());
    }
}

template <class Line>
class Misbehaving : public Line {
public:
    MasterBench* Bench() { return this->bench.get(); }
    using Line::RunUntil;

protected:
    void LinkObjects(MasterObjects& o) override { groups = std::make_unique<PairedGroups>(o); }
    std::unique_ptr<PairedGroups> groups;
};

using RtuMisbehaving = Misbehaving<RtuDevice>;
using TcpMisbehaving = Misbehaving<TcpDevice>;

TEST_F(RtuMisbehaving, NoLateRepeatedOrMiscountedAnswerLandsInAnotherRequestsObjects)
{
    RunMisbehaviourCases(*this, *device, *groups);
}

TEST_F(TcpMisbehaving, NoLateRepeatedOrMiscountedAnswerLandsInAnotherRequestsObjects)
{
    RunMisbehaviourCases(*this, *device, *groups);
}

} // namespace
} // namespace kavex::test::modbus
