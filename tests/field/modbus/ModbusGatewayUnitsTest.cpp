// Several units behind one Modbus TCP gateway: one master per unit on one
// line, one TCP connection. libmodbus is the gateway (each unit identifier
// answers from tables of its own); a commander gives each unit's outputs
// commands. Every write must reach its own unit with its own value, each
// output gets its own answers, and one unit's refusal, silence or removal
// from polling leaves the other units' commands alone.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "LibmodbusSlave.h"
#include "ModbusTestSupport.h"
#include "Wait.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"

namespace kavex::test::modbus {
namespace {

using namespace Database;
using Ring = Gateway::Port::CircularBufferTemplate<65535>;

constexpr int kUnits = 4;
// Each unit: a coil output (coil 17, element 16), a set-point (register
// 40101, element 100; unit 1 has none) and a register it polls (40001).
constexpr uint16_t kCoilElement = 16;
constexpr uint16_t kSetPointElement = 100;

// A write the gateway received: its unit, function code, element and value.
struct Write {
    int unit;
    int function;
    int element;
    int value;
    bool operator==(const Write& o) const
    {
        return unit == o.unit && function == o.function && element == o.element && value == o.value;
    }
};

std::ostream& operator<<(std::ostream& out, const Write& w)
{
    return out << "unit " << w.unit << " fn " << w.function << " element " << w.element << " value " << w.value;
}

std::vector<Write> Writes(const std::vector<LibmodbusSlave::Frame>& requests, std::size_t from = 0)
{
    std::vector<Write> writes;
    for (std::size_t n = from; n < requests.size(); ++n) {
        const LibmodbusSlave::Frame& f = requests[n];
        if (f.size() >= 12 && (f[7] == 5 || f[7] == 6))
            writes.push_back({f[6], f[7], (f[8] << 8) | f[9], (f[10] << 8) | f[11]});
    }
    return writes;
}

class GatewayUnits : public ::testing::Test {
protected:
    struct Unit {
        uint32_t coil = 0;
        uint32_t setPoint = 0;
        Gateway::Protocol::Modbus::ModbusMaster* master = nullptr;
    };

    void SetUp() override
    {
        device = LibmodbusSlave::TcpGateway({1, 2, 3, 4});
        setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
            nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), device->Port());
        port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&sockets, setup.get(), &buffers);
        bench = std::make_unique<MasterBench>(port);
        std::vector<std::unique_ptr<MasterObjects>> more;
        for (int id = 1; id <= kUnits; ++id) {
            MasterObjects* objects = &bench->objects;
            if (id > 1)
                objects = more.emplace_back(std::make_unique<MasterObjects>(bench->core)).get();
            // Unit 1 has no set-point: the others' are no more its own.
            units[id].coil = objects->Do(17);
            if (id > 1)
                units[id].setPoint = objects->Ao(40101);
            objects->Ai(40001, 0);
        }
        for (int id = 1; id <= kUnits; ++id) {
            MasterOptions options;
            options.linkAddress = static_cast<uint32_t>(id);
            options.framing = "";  // by the port kind: TCP
            options.timeoutMs = 200;
            options.protocolXml =
                "<TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>";
            if (id == 1) {
                bench->Start(options);
                units[id].master = &bench->Master();
            } else {
                units[id].master = &bench->AddMaster(*more[static_cast<std::size_t>(id - 2)], options);
            }
        }
        sockets.SetSelectTimeout(5);
        port->Configure();
        sockets.Start();
        ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); }));
        // Every unit has answered a poll.
        ASSERT_TRUE(RunUntil([&] {
            return std::all_of(units.begin(), units.end(), [](const auto& u) {
                return u.second.master->getTimeoutCounter() == 0 && u.second.master->isInitialized();
            });
        }));
    }
    void TearDown() override
    {
        sockets.RequestStop();
        sockets.Join();
        bench.reset();
        port.reset();
    }

    void Pass()
    {
        bench->clock().AdvanceMs(advanceMs);
        bench->channel.channelMain();
        for (const Commander::Answer& a : bench->commander->DoAnswers())
            doAnswers[a.first].push_back(a.second);
        for (const Commander::Answer& a : bench->commander->AoAnswers())
            aoAnswers[a.first].push_back(a.second);
    }
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 15000)
    {
        return WaitUntil(
            [&] {
                Pass();
                return done();
            },
            timeoutMs);
    }
    // Polls until every unit that answers has been asked twice more: what
    // was on its way has arrived.
    bool Settle()
    {
        const std::size_t from = device->RequestCount();
        return RunUntil([&] { return device->RequestCount() >= from + 2 * kUnits; });
    }
    static bool Final(const std::vector<int32_t>& answers)
    {
        return !answers.empty() && (answers.back() == ResponseExecDoneOk || answers.back() == ResponseExecDoneNack ||
                                    answers.back() == ResponseExecNack);
    }

    int advanceMs = 1;
    std::unique_ptr<LibmodbusSlave> device;
    Gateway::Port::Network::SocketManagerImpl sockets;
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> setup;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
    std::unique_ptr<MasterBench> bench;
    std::map<int, Unit> units;
    std::map<int32_t, std::vector<int32_t>> doAnswers;
    std::map<int32_t, std::vector<int32_t>> aoAnswers;
};

// One command of a case: a unit's coil (on) or set-point (the value).
struct Command {
    int unit;
    bool coil;
    int value;
};

struct UnitsCase {
    const char* what;
    std::vector<Command> commands;  // all given in one step
    int refusing;                   // a unit that refuses its writes (exception 4), 0: none
    int silent;                     // a unit that does not answer, 0: none
};

const std::vector<int32_t> kDone{ResponseExecOk, ResponseExecDoneOk};
const std::vector<int32_t> kEndedNegatively{ResponseExecOk, ResponseExecDoneNack};

// Each command is written once, to its own unit with its own value, and
// its output alone gets answers: the device's (done) for a unit that
// answers, a negative termination for one that refuses or is silent.
TEST_F(GatewayUnits, EachWriteReachesItsOwnUnitAndEachOutputGetsItsOwnAnswer)
{
    const UnitsCase cases[] = {
        {"a set-point to unit 3 while unit 1 polls", {{3, false, 333}}, 0, 0},
        {"units 2 and 4 in the same step", {{2, false, 222}, {4, true, 1}}, 0, 0},
        {"unit 2 refuses while unit 4's write succeeds", {{2, false, 222}, {4, false, 444}}, 2, 0},
        {"unit 3 silent while units 1 and 2 are commanded", {{3, false, 333}, {1, true, 1}, {2, false, 222}}, 0, 3},
    };
    for (const UnitsCase& c : cases) {
        SCOPED_TRACE(c.what);
        doAnswers.clear();
        aoAnswers.clear();
        ASSERT_TRUE(Settle());
        // (The refusing unit is given a set-point: the device keeps one rule.)
        if (c.refusing)
            device->AlwaysFail(c.refusing, 6, kSetPointElement, 4);
        if (c.silent)
            device->SetUnitSilent(c.silent, true);
        const std::size_t from = device->Requests().size();
        for (const Command& command : c.commands) {
            if (command.coil)
                bench->commander->AddDigitalOutputCommand(units[command.unit].coil, 2, false, true, false, 0);
            else
                bench->commander->AddAnalogOutputCommand(units[command.unit].setPoint,
                                                         static_cast<float>(command.value), false, false, false);
        }
        auto answersOf = [&](const Command& command) -> std::vector<int32_t>& {
            return command.coil ? doAnswers[static_cast<int32_t>(units[command.unit].coil)]
                                : aoAnswers[static_cast<int32_t>(units[command.unit].setPoint)];
        };
        ASSERT_TRUE(RunUntil([&] {
            return std::all_of(c.commands.begin(), c.commands.end(),
                               [&](const Command& command) { return Final(answersOf(command)); });
        }));
        ASSERT_TRUE(Settle());
        device->Lift();
        if (c.silent)
            device->SetUnitSilent(c.silent, false);

        std::vector<Write> expected;
        for (const Command& command : c.commands) {
            SCOPED_TRACE(command.unit);
            expected.push_back(command.coil ? Write{command.unit, 5, kCoilElement, 0xFF00}
                                            : Write{command.unit, 6, kSetPointElement, command.value});
            const bool answers = command.unit != c.refusing && command.unit != c.silent;
            EXPECT_EQ(answersOf(command), answers ? kDone : kEndedNegatively);
            if (answers && command.coil) {
                EXPECT_TRUE(device->Coil(command.unit, kCoilElement));
            }
            if (answers && !command.coil) {
                EXPECT_EQ(device->HoldingRegister(command.unit, kSetPointElement), command.value);
            }
        }
        std::vector<Write> writes = Writes(device->Requests(), from);
        const auto order = [](const Write& a, const Write& b) {
            return a.unit < b.unit || (a.unit == b.unit && a.function < b.function);
        };
        std::sort(writes.begin(), writes.end(), order);
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(writes, expected);
        // No answer for an output that was not commanded.
        std::size_t answered = 0;
        for (const auto& entry : doAnswers)
            answered += entry.second.empty() ? 0 : 1;
        for (const auto& entry : aoAnswers)
            answered += entry.second.empty() ? 0 : 1;
        EXPECT_EQ(answered, c.commands.size());
        for (int id = 1; id <= kUnits; ++id) {
            device->SetHoldingRegister(id, kSetPointElement, 0);
            device->SetCoil(id, kCoilElement, false);
        }
    }
}

// A unit that stays silent is removed from polling alone: a command to it
// while it is removed is refused at once and never written, not even once
// it answers again; the other units' commands go on being written and
// confirmed meanwhile.
TEST_F(GatewayUnits, ASilentUnitIsRemovedAloneAndItsCommandsAreRefusedNotHeld)
{
    Unit& silent = units[3];
    device->SetUnitSilent(3, true);
    advanceMs = 5;
    ASSERT_TRUE(RunUntil([&] { return silent.master->isRemovedFromPolling(); }));
    for (int id : {1, 2, 4})
        EXPECT_FALSE(units[id].master->isRemovedFromPolling()) << id;

    const std::size_t from = device->Requests().size();
    bench->commander->AddAnalogOutputCommand(silent.setPoint, 333.0f, false, false, false);
    bench->commander->AddDigitalOutputCommand(silent.coil, 2, false, true, false, 0);
    bench->commander->AddAnalogOutputCommand(units[2].setPoint, 222.0f, false, false, false);
    bench->commander->AddDigitalOutputCommand(units[4].coil, 2, false, true, false, 0);
    ASSERT_TRUE(RunUntil([&] {
        return Final(aoAnswers[silent.setPoint]) && Final(doAnswers[silent.coil]) &&
               Final(aoAnswers[units[2].setPoint]) && Final(doAnswers[units[4].coil]);
    }));
    EXPECT_EQ(aoAnswers[silent.setPoint], (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_EQ(doAnswers[silent.coil], (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_EQ(aoAnswers[units[2].setPoint], kDone);
    EXPECT_EQ(doAnswers[units[4].coil], kDone);

    // The unit answers again and is polled: nothing of the refused commands
    // reaches it.
    device->SetUnitSilent(3, false);
    ASSERT_TRUE(RunUntil([&] { return !silent.master->isRemovedFromPolling(); }));
    ASSERT_TRUE(Settle());
    const std::vector<Write> expected{{2, 6, kSetPointElement, 222}, {4, 5, kCoilElement, 0xFF00}};
    std::vector<Write> writes = Writes(device->Requests(), from);
    std::sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) { return a.unit < b.unit; });
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(device->HoldingRegister(3, kSetPointElement), 0);
    EXPECT_FALSE(device->Coil(3, kCoilElement));
    EXPECT_EQ(aoAnswers[silent.setPoint], (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_EQ(doAnswers[silent.coil], (std::vector<int32_t>{ResponseExecNack}));
}

} // namespace
} // namespace kavex::test::modbus
