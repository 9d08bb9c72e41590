#include "database/engine/CDatabaseEngine.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "Wait.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "system/ActingGate.h"

using kavex::test::LogCapture;
using kavex::test::TestLogOwner;

namespace {

using DI = CDatabaseEngine::SDigitalInput;
using AI = CDatabaseEngine::SAnalogInput;
using CN = CDatabaseEngine::SCounterInput;
using DoCmd = CDatabaseEngine::SDigitalOutputCommand;
using DoResp = CDatabaseEngine::SDigitalOutputResponse;
using AoCmd = CDatabaseEngine::SAnalogOutputCommand;
using AoResp = CDatabaseEngine::SAnalogOutputResponse;

// DI 0 plain, 1 inverted, 2 fallback, 3 inverted and fallback, 4 without flags.
// AI 0 deadband 1 %, AI 1 scale 0..1000 with deadband 2 %. Counter 0 deadband
// 1000 (threshold 10). DO 0 plain, 1 inverted, 2 with status DI 0, 3 plain,
// 4 with status DI 99 (no such DI). AO 0.
std::unique_ptr<CSetupObjects> MakeSetup()
{
    auto objects = std::make_unique<CSetupObjects>();
    const bool flags[5][3] = {{false, false, false}, {true, false, false}, {false, true, false},
                              {true, true, false}, {false, false, true}};
    for (const auto& f : flags)
        objects->addObject(std::make_unique<CSetupObjectDigitalInput>(f[0], f[1], 0, 0, 0, f[2], 0, 0));
    objects->addObject(std::make_unique<CSetupObjectAnalogInput>(1.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 7.0f));
    objects->addObject(std::make_unique<CSetupObjectAnalogInput>(2.0f, 0.0f, 1000.0f, false, 0, 0.0f, 0.0f, 0.0f));
    objects->addObject(std::make_unique<CSetupObjectCounterInput>(1000.0f, 0.0f, 0.0f, false));
    for (int n = 0; n < 5; ++n) {
        auto output = std::make_unique<CSetupObjectDigitalOutput>(n == 1);
        if (n == 2)
            output->setStatusDi(true, 0);
        if (n == 4)
            output->setStatusDi(true, 99);
        objects->addObject(std::move(output));
    }
    objects->addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
    return objects;
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
        : setup(MakeSetup()), db(*setup), master(true, "engine.master.db"), slaveA(false, "engine.slaveA.db"),
          slaveB(false, "engine.slaveB.db")
    {
        bufMaster = db.registerNewEventBuffer();
        bufA = db.registerNewEventBuffer();
        bufB = db.registerNewEventBuffer();
    }

    DI Di(uint8_t value)
    {
        DI r;
        r.value = value;
        return r;
    }

    // Every DI event waiting for the buffer, oldest first, each acknowledged.
    std::vector<int> DrainDi(uint32_t buffer, uint32_t index)
    {
        std::vector<int> values;
        DI out;
        // Bounded, so a buffer that never empties fails instead of hanging.
        for (int i; values.size() < 100 && (i = db.readDigitalInput(buffer, out)) >= 0;) {
            EXPECT_EQ(uint32_t(i), index);
            values.push_back(out.value);
            db.ackDigitalInput(i, buffer);
        }
        return values;
    }

    std::unique_ptr<CSetupObjects> setup;
    CDatabaseEngine db;
    TestLogOwner master, slaveA, slaveB;
    uint32_t bufMaster = 0, bufA = 0, bufB = 0;
};

TEST(DatabaseEngine, InitialValuesComeFromTheSetup)
{
    auto setup = MakeSetup();
    CDatabaseEngine db(*setup);
    EXPECT_EQ(db.getDigitalInputCount(), 5u);
    EXPECT_EQ(db.getAnalogInputCount(), 2u);
    EXPECT_EQ(db.getCounterInputCount(), 1u);
    EXPECT_EQ(db.getDigitalOutputCount(), 5u);
    EXPECT_EQ(db.getAnalogOutputCount(), 1u);

    DI di;
    db.getDigitalInputValue(0, di);
    EXPECT_EQ(di.value, 1);
    EXPECT_TRUE(di.invalid && di.notTopical);
    EXPECT_FALSE(di.single || di.timeInvalid || di.hasTime());
    db.getDigitalInputValue(4, di);
    EXPECT_FALSE(di.invalid || di.notTopical);

    AI ai;
    db.getAnalogInputValue(0, ai);
    EXPECT_EQ(ai.value, 0.0f);
    EXPECT_TRUE(ai.normalized && ai.invalid && ai.notTopical);
    EXPECT_FALSE(ai.overflow || ai.step || ai.timeInvalid);

    CN cn;
    db.getCounterInputValue(0, cn);
    EXPECT_EQ(cn.value, 0);
    EXPECT_TRUE(cn.invalid && cn.notTopical);

    DoCmd cmd;
    db.getDigitalOutputCommandValue(1, cmd);
    EXPECT_EQ(cmd.value, 0);
    EXPECT_TRUE(cmd.activation);
    EXPECT_EQ(cmd.commandType, 2);
    AoCmd ao;
    db.getAnalogOutputCommandValue(0, ao);
    EXPECT_EQ(ao.commandType, 2);
    EXPECT_FALSE(ao.normalized);
}

TEST(DatabaseEngine, BuffersGetConsecutiveIdsValidInEveryTable)
{
    auto setup = MakeSetup();
    CDatabaseEngine db(*setup);
    LogCapture errors("NErrorLogger");
    for (uint32_t expected = 0; expected < 4; ++expected) {
        const uint32_t id = db.registerNewEventBuffer();
        EXPECT_EQ(id, expected);
        DI di;
        AI ai;
        CN cn;
        DoCmd dc;
        DoResp dr;
        AoCmd ac;
        AoResp ar;
        EXPECT_EQ(db.readDigitalInput(id, di), -1);
        EXPECT_EQ(db.readAnalogInput(id, ai), -1);
        EXPECT_EQ(db.readCounterInput(id, cn), -1);
        EXPECT_EQ(db.readDigitalOutputCommand(id, dc), -1);
        EXPECT_EQ(db.readDigitalOutputResponse(id, dr), -1);
        EXPECT_EQ(db.readAnalogOutputCommand(id, ac), -1);
        EXPECT_EQ(db.readAnalogOutputResponse(id, ar), -1);
    }
    EXPECT_TRUE(errors.Lines().empty());
}

TEST(DatabaseEngine, DefaultEngineHasNoObjects)
{
    CDatabaseEngine db;
    TestLogOwner owner(true, "engine.default.db");
    EXPECT_EQ(db.getDigitalInputCount(), 0u);
    DI di = DI();
    EXPECT_THROW(db.addDigitalInput(0, di, true, owner.logger), std::runtime_error);
    EXPECT_THROW(db.getDigitalInputValue(0, di), std::runtime_error);
    EXPECT_THROW(db.ackDigitalInput(0, 0), std::runtime_error);
    const uint32_t id = db.registerNewEventBuffer();
    EXPECT_EQ(db.readDigitalInput(id, di), -1);
    EXPECT_THROW(db.readDigitalInput(id + 1, di), std::runtime_error);
    EXPECT_FALSE(db.hasDigitalInputEvents(id + 1));
}

TEST_F(EngineTest, InvertedInputSwapsOnAndOffOnly)
{
    const struct {
        uint8_t received, stored;
    } cases[] = {{1, 2}, {2, 1}, {0, 0}, {3, 3}};
    for (const auto& c : cases) {
        DI record = Di(c.received);
        db.addDigitalInput(1, record, true, master.logger);
        EXPECT_EQ(record.value, c.received) << "the caller's record is not changed";
        DI current;
        db.getDigitalInputValue(1, current);
        EXPECT_EQ(current.value, c.stored);
        EXPECT_EQ(DrainDi(bufA, 1), std::vector<int>{c.stored}) << int(c.received);
    }
}

TEST_F(EngineTest, SameInputTwiceIsOneEventAndTheLoggerSeesEachVerdict)
{
    master.Comment(0, 0, "A0", "pump");
    LogCapture log("engine.master.db");
    DI record = Di(2);
    db.addDigitalInput(0, record, true, master.logger);
    db.addDigitalInput(0, record, true, master.logger);
    const std::vector<std::string> expected = {
        "update DI addr: A0 (pump) value: 2", "event DI addr: A0 (pump) value: 2",
        "update DI addr: A0 (pump) value: 2", "discard DI addr: A0 (pump) value: 2"};
    EXPECT_EQ(log.Messages(), expected);
    EXPECT_EQ(DrainDi(bufA, 0), std::vector<int>{2});

    // Without generateEvent the value is stored, never an event.
    log.Clear();
    DI off = Di(1);
    db.addDigitalInput(0, off, false, master.logger);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"update DI addr: A0 (pump) value: 1",
                                                        "discard DI addr: A0 (pump) value: 1"}));
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA));
}

TEST_F(EngineTest, SourceKindAndTimeAloneMakeNoEvent)
{
    DI record = Di(1);
    record.invalid = true;
    record.notTopical = true;
    db.addDigitalInput(0, record, true, master.logger);
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA)) << "equal to the initial value";
    record.single = true;
    record.setTime(boost::posix_time::ptime(boost::gregorian::date(2020, 1, 1)));
    db.addDigitalInput(0, record, true, master.logger);
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA));
    record.timeInvalid = true;
    db.addDigitalInput(0, record, true, master.logger);
    EXPECT_TRUE(db.hasDigitalInputEvents(bufA));
}

TEST_F(EngineTest, FallbackInputReturnsToOffInItsHistory)
{
    DI on = Di(2);
    db.addDigitalInput(2, on, true, master.logger);
    db.addDigitalInput(2, on, true, master.logger);
    EXPECT_EQ(DrainDi(bufA, 2), (std::vector<int>{2, 1, 2, 1}));
    DI current;
    db.getDigitalInputValue(2, current);
    EXPECT_EQ(current.value, 2);
    DI off = Di(1);
    db.addDigitalInput(2, off, true, master.logger);
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA));
}

TEST_F(EngineTest, OneCallerRecordIntoTwoInputs)
{
    DI record = Di(1);
    db.addDigitalInput(3, record, true, master.logger);  // inverted and fallback
    db.addDigitalInput(0, record, true, master.logger);
    EXPECT_EQ(record.value, 1);
    DI current;
    db.getDigitalInputValue(3, current);
    EXPECT_EQ(current.value, 2);
    db.getDigitalInputValue(0, current);
    EXPECT_EQ(current.value, 1);
}

TEST_F(EngineTest, NotTopicalKeepsTheStoredStateOfAnInvertedInput)
{
    DI record = Di(1);
    record.invalid = false;
    db.addDigitalInput(1, record, true, master.logger);  // stored as 2
    EXPECT_EQ(DrainDi(bufA, 1), std::vector<int>{2});
    db.setDigitalInputNotTopical(1, true, master.logger);
    DI current;
    db.getDigitalInputValue(1, current);
    EXPECT_EQ(current.value, 2);
    EXPECT_TRUE(current.notTopical);
    EXPECT_EQ(DrainDi(bufA, 1), std::vector<int>{2});
    db.setDigitalInputNotTopical(1, true, master.logger);
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA)) << "already not topical: no event";

    AI ai(5.0f, false, false, false, false, false);
    db.addAnalogInput(1, ai, true, master.logger);
    db.setAnalogInputNotTopical(1, true, master.logger);
    AI aiNow;
    db.getAnalogInputValue(1, aiNow);
    EXPECT_EQ(aiNow.value, 5.0f);
    EXPECT_TRUE(aiNow.notTopical);
    CN cn;
    db.setCounterInputNotTopical(0, true, master.logger);
    db.getCounterInputValue(0, cn);
    EXPECT_TRUE(cn.notTopical);
}

TEST_F(EngineTest, AnalogDeadband)
{
    const struct {
        uint32_t index;
        float value;
        bool normalized;
        bool event;
    } steps[] = {
        // Normalised, deadband 1 %: threshold 0.01 against the newest event.
        // The empty history counts as the value the object had: never read
        // (invalid, not topical), so its first good 0.0 is an event; a
        // second 0.0 is not.
        {0, 0.0f, true, true},
        {0, 0.0f, true, false},
        {0, 0.5f, true, true},
        {0, 0.505f, true, false},
        {0, 0.005f, true, true},
        {0, 0.0f, true, true},  // zero after non-zero, below the threshold
        {0, 0.05f, true, true},  // 5 %: above 1 %, below 10 % of the range
        // Scaled 0..1000, deadband 2 %: threshold 20.
        {1, 100.0f, false, true},
        {1, 120.0f, false, false},
        {1, 120.5f, false, true},
    };
    for (const auto& s : steps) {
        AI record(s.value, s.normalized, false, false, false, false);
        db.addAnalogInput(s.index, record, true, master.logger);
        AI out;
        const int index = db.readAnalogInput(bufA, out);
        EXPECT_EQ(index, s.event ? int(s.index) : -1) << s.value;
        if (index >= 0) {
            EXPECT_EQ(out.value, s.value);
            db.ackAnalogInput(index, bufA);
        }
        AI current;
        db.getAnalogInputValue(s.index, current);
        EXPECT_EQ(current.value, s.value) << "stored whether or not an event";
    }
    AI flagged(120.5f, false, false, false, false, true);  // step flag
    db.addAnalogInput(1, flagged, true, master.logger);
    EXPECT_TRUE(db.hasAnalogInputEvents(bufA));
}

TEST_F(EngineTest, CounterComparesWithTheNewestEvent)
{
    const struct {
        int32_t count;
        bool event;
    } steps[] = {
        {100, true},  // also clears INV and NT of the initial value
        {105, false},
        {109, false},
        {111, true},
        {121, false},  // exactly the threshold: no event
        {122, true},
        {INT_MAX, true},
        {INT_MIN, false},  // wrapped by one count
    };
    for (const auto& s : steps) {
        CN record;
        record.value = s.count;
        db.addCounterInput(0, record, true, master.logger);
        CN out;
        const int index = db.readCounterInput(bufA, out);
        EXPECT_EQ(index, s.event ? 0 : -1) << s.count;
        if (index >= 0) {
            EXPECT_EQ(out.value, s.count);
            db.ackCounterInput(0, bufA);
        }
    }
}

TEST_F(EngineTest, ExecuteWithoutSelectOkBecomesAnInternalSelect)
{
    DoCmd exec;
    exec.value = 2;
    exec.commandType = 2;
    db.addDigitalOutputCommand(bufA, 0, exec, slaveA.logger);
    EXPECT_EQ(exec.commandType, 2) << "the caller's record is not changed";
    DoCmd out;
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 0);
    EXPECT_EQ(out.commandType, 1);
    db.ackDigitalOutputCommand(0, bufMaster);

    // After a select OK the execute stays an execute.
    DoCmd select;
    select.value = 2;
    select.commandType = 0;
    db.addDigitalOutputCommand(bufA, 3, select, slaveA.logger);
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 3);
    EXPECT_EQ(out.commandType, 0);
    db.ackDigitalOutputCommand(3, bufMaster);
    DoResp selectOk;
    selectOk.value = 2;
    selectOk.responseType = 0;
    db.addDigitalOutputResponse(3, selectOk, master.logger);
    DoResp resp;
    ASSERT_EQ(db.readDigitalOutputResponse(bufA, resp), 3);
    EXPECT_EQ(resp.responseType, 0);
    db.addDigitalOutputCommand(bufA, 3, exec, slaveA.logger);
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 3);
    EXPECT_EQ(out.commandType, 2);

    // The same for analog outputs.
    AoCmd aoExec;
    aoExec.value = 42.0f;
    aoExec.commandType = 2;
    db.addAnalogOutputCommand(bufA, 0, aoExec, slaveA.logger);
    AoCmd aoOut;
    ASSERT_EQ(db.readAnalogOutputCommand(bufMaster, aoOut), 0);
    EXPECT_EQ(aoOut.commandType, 1);
    db.ackAnalogOutputCommand(0, bufMaster);
    AoResp aoSelectOk;
    aoSelectOk.value = 42.0f;
    aoSelectOk.normalized = true;
    aoSelectOk.responseType = 0;
    db.addAnalogOutputResponse(0, aoSelectOk, master.logger);
    AoResp aoResp;
    EXPECT_EQ(db.readAnalogOutputResponse(bufA, aoResp), -1) << "turned into the execute, not stored";
    ASSERT_EQ(db.readAnalogOutputCommand(bufMaster, aoOut), 0);
    EXPECT_EQ(aoOut.commandType, 2);
    EXPECT_EQ(aoOut.value, 42.0f);
    EXPECT_TRUE(aoOut.normalized);
    db.ackAnalogOutputCommand(0, bufMaster);
    db.addAnalogOutputCommand(bufA, 0, aoExec, slaveA.logger);
    ASSERT_EQ(db.readAnalogOutputCommand(bufMaster, aoOut), 0);
    EXPECT_EQ(aoOut.commandType, 1) << "the newest AO response is no select OK";

    // The command value is the last command stored, waiting for its
    // confirmation.
    AoCmd aoNow;
    db.getAnalogOutputCommandValue(0, aoNow);
    EXPECT_EQ(aoNow.commandType, 1);
    EXPECT_EQ(aoNow.value, aoExec.value);
    EXPECT_TRUE(db.getAnalogOutputState(0).commanded);
    EXPECT_FALSE(db.getAnalogOutputState(0).confirmed);
}

TEST_F(EngineTest, SelectBeforeOperateOnAnInvertedOutput)
{
    LogCapture log("engine.slaveA.db");
    slaveA.Comment(1, 100, "S1", "breaker");
    DoCmd exec;
    exec.value = 2;
    exec.commandType = 2;
    db.addDigitalOutputCommand(bufA, 1, exec, slaveA.logger);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"event DO addr: S1 (breaker) value: 2 flags: internal select activation"});

    // The master reads the internal select with the state inverted.
    DoCmd out;
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 1);
    EXPECT_EQ(out.value, 1);
    EXPECT_EQ(out.commandType, 1);
    db.ackDigitalOutputCommand(1, bufMaster);

    // The device's select OK makes the database queue the execute itself.
    DoResp selectOk;
    selectOk.value = 1;
    selectOk.responseType = 0;
    db.addDigitalOutputResponse(1, selectOk, master.logger);
    DoResp resp;
    EXPECT_EQ(db.readDigitalOutputResponse(bufA, resp), -1);
    EXPECT_FALSE(db.hasDigitalOutputResponses(bufA));
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 1);
    EXPECT_EQ(out.value, 1);
    EXPECT_EQ(out.commandType, 2);
    db.ackDigitalOutputCommand(1, bufMaster);

    DoResp execOk;
    execOk.value = 1;
    execOk.responseType = 2;
    db.addDigitalOutputResponse(1, execOk, master.logger);
    ASSERT_EQ(db.readDigitalOutputResponse(bufA, resp), 1);
    EXPECT_EQ(resp.responseType, 2);
    EXPECT_EQ(resp.value, 2);
    EXPECT_EQ(db.readDigitalOutputResponse(bufA, resp), -1) << "reading acknowledged it";

    // The output's last command, as commanded (not inverted), and its
    // confirmation.
    DoCmd current;
    db.getDigitalOutputCommandValue(1, current);
    EXPECT_EQ(current.value, 2);
    EXPECT_EQ(current.commandType, 2);
    const CDatabaseEngine::SDigitalOutputState state = db.getDigitalOutputState(1);
    EXPECT_TRUE(state.commanded);
    EXPECT_TRUE(state.confirmed);
    EXPECT_EQ(state.confirmation.responseType, 2);
    EXPECT_FALSE(db.getDigitalOutputState(0).commanded);
}

TEST_F(EngineTest, FailedInternalSelectReachesTheSenderAsExecNack)
{
    DoCmd exec;
    exec.value = 2;
    exec.commandType = 2;
    db.addDigitalOutputCommand(bufA, 0, exec, slaveA.logger);
    DoCmd out;
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 0);
    db.ackDigitalOutputCommand(0, bufMaster);
    DoResp selectNack;
    selectNack.value = 2;
    selectNack.responseType = 1;
    db.addDigitalOutputResponse(0, selectNack, master.logger);
    DoResp resp;
    ASSERT_EQ(db.readDigitalOutputResponse(bufA, resp), 0);
    EXPECT_EQ(resp.responseType, 3);
    EXPECT_EQ(selectNack.responseType, 1);
}

TEST_F(EngineTest, StatusDiOnRefusesCommandsAtOnce)
{
    DI on = Di(2);
    db.addDigitalInput(0, on, false, master.logger);
    const struct {
        int32_t commandType;
        int32_t refusal;
    } cases[] = {{0, 1}, {2, 3}, {1, 3}};
    for (const auto& c : cases) {
        DoCmd cmd;
        cmd.value = 2;
        cmd.commandType = c.commandType;
        db.addDigitalOutputCommand(bufA, 2, cmd, slaveA.logger);
        DoCmd out;
        EXPECT_EQ(db.readDigitalOutputCommand(bufMaster, out), -1);
        EXPECT_FALSE(db.hasDigitalOutputCommands(bufMaster)) << "acknowledged, not left pending";
        DoResp resp;
        ASSERT_EQ(db.readDigitalOutputResponse(bufA, resp), 2) << c.commandType;
        EXPECT_EQ(resp.responseType, c.refusal);
        EXPECT_EQ(resp.value, 2);
    }

    // Status DI OFF again: the next command goes through.
    DI off = Di(1);
    db.addDigitalInput(0, off, false, master.logger);
    DoCmd select;
    select.value = 2;
    db.addDigitalOutputCommand(bufA, 2, select, slaveA.logger);
    DoCmd out;
    EXPECT_EQ(db.readDigitalOutputCommand(bufMaster, out), 2);
}

// DO 4 names status DI 99, which does not exist: the build says so and the
// output works without a status DI, instead of failing with every command.
TEST(DatabaseEngine, StatusDiOutOfRangeIsRefusedWhenBuilt)
{
    auto setup = MakeSetup();
    LogCapture errors("NErrorLogger");
    CDatabaseEngine db(*setup);
    EXPECT_EQ(errors.Messages(),
              std::vector<std::string>{"Warning: CDatabaseEngine::CDatabaseEngine DO 4 statusDiIndex 99 >= "
                                       "digitalInputs.size() 5, the output has no status DI"});
    TestLogOwner slave(false, "engine.status.db");
    const uint32_t master = db.registerNewEventBuffer();
    const uint32_t commander = db.registerNewEventBuffer();
    for (int n = 0; n < 2; ++n) {
        DoCmd select;
        select.value = 2;
        db.addDigitalOutputCommand(commander, 4, select, slave.logger);
        DoCmd out;
        ASSERT_EQ(db.readDigitalOutputCommand(master, out), 4);
        EXPECT_EQ(out.commandType, Database::CommandSelect);
        db.ackDigitalOutputCommand(4, master);
    }
    EXPECT_EQ(errors.Messages().size(), 1u) << "commands log nothing";
}

TEST_F(EngineTest, ResponseGoesOnlyToTheLastCommandingProtocol)
{
    DoCmd select;
    select.value = 2;
    db.addDigitalOutputCommand(bufA, 3, select, slaveA.logger);
    // A select that stands is its commander's alone: A withdraws it first.
    DoCmd withdraw = select;
    withdraw.activation = false;
    db.addDigitalOutputCommand(bufA, 3, withdraw, slaveA.logger);
    db.addDigitalOutputCommand(bufB, 3, select, slaveB.logger);
    DoResp ok;
    ok.value = 2;
    ok.responseType = 0;
    db.addDigitalOutputResponse(3, ok, master.logger);

    DoResp resp;
    EXPECT_TRUE(db.hasDigitalOutputResponses(bufA));
    EXPECT_EQ(db.readDigitalOutputResponse(bufA, resp), -1);
    EXPECT_FALSE(db.hasDigitalOutputResponses(bufA)) << "consumed unseen";
    EXPECT_EQ(db.readDigitalOutputResponse(bufB, resp), 3);

    // A new command drops responses still queued for its sender.
    db.addDigitalOutputResponse(3, ok, master.logger);
    db.addDigitalOutputCommand(bufB, 3, select, slaveB.logger);
    EXPECT_EQ(db.readDigitalOutputResponse(bufB, resp), -1);
}

TEST_F(EngineTest, RefillNeverHandsOutAnEventTwice)
{
    // Every DI event stays readable across refill steps; the refill never
    // hands out an event twice.
    DI on = Di(2);
    for (uint32_t i = 0; i < 3; ++i)
        db.addDigitalInput(i, on, true, master.logger);
    for (int step = 0; step < 10; ++step)
        db.scanActiveEvents();
    std::vector<int> read;
    DI out;
    for (int i; read.size() < 100 && (i = db.readDigitalInput(bufA, out)) >= 0;) {
        read.push_back(i);
        db.ackDigitalInput(i, bufA);
        db.scanActiveEvents();
    }
    EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 2}));  // DI 2 falls back to OFF
}

// A slave loses its control centre after reading inputs and a master after
// reading a command; one release per buffer hands every unconfirmed record
// out again, first, and the other buffers keep their own state.
TEST_F(EngineTest, LinkLossReleasesUnconfirmedReadsInEveryTable)
{
    for (uint8_t v : {2, 1, 2, 1}) {
        DI di = Di(v);
        db.addDigitalInput(0, di, true, master.logger);
    }
    AI ai(50.0f, true, false, false, false, false);
    db.addAnalogInput(0, ai, true, master.logger);
    CN cn;
    cn.value = 500;
    db.addCounterInput(0, cn, true, master.logger);
    DoCmd cmd;
    cmd.value = 2;
    cmd.commandType = Database::CommandSelect;
    db.addDigitalOutputCommand(bufA, 0, cmd, slaveA.logger);
    AoCmd ao;
    ao.value = 7.0f;
    ao.commandType = Database::CommandSelect;
    db.addAnalogOutputCommand(bufA, 0, ao, slaveA.logger);

    // Slave A reads three DI events and one of each other input, confirms none.
    DI di;
    std::vector<int> before;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(0, db.readDigitalInput(bufA, di));
        before.push_back(di.value);
        if (n < 2)  // the same object again only after its acknowledgement
            db.ackDigitalInput(0, bufA);
    }
    AI aiOut;
    CN cnOut;
    ASSERT_EQ(0, db.readAnalogInput(bufA, aiOut));
    ASSERT_EQ(0, db.readCounterInput(bufA, cnOut));
    // The master reads both commands and loses its device before it acknowledges.
    DoCmd cmdOut;
    AoCmd aoOut;
    ASSERT_EQ(0, db.readDigitalOutputCommand(bufMaster, cmdOut));
    ASSERT_EQ(0, db.readAnalogOutputCommand(bufMaster, aoOut));
    EXPECT_EQ(-1, db.readDigitalOutputCommand(bufMaster, cmdOut));

    db.releasePendingReads(bufA);
    db.releasePendingReads(bufMaster);

    // The third event, the unconfirmed one, comes again, then the fourth.
    EXPECT_EQ(DrainDi(bufA, 0), (std::vector<int>{before[2], 1}));
    EXPECT_EQ(0, db.readAnalogInput(bufA, aiOut));
    EXPECT_EQ(50.0f, aiOut.value);
    EXPECT_EQ(0, db.readCounterInput(bufA, cnOut));
    EXPECT_EQ(500, cnOut.value);
    ASSERT_EQ(0, db.readDigitalOutputCommand(bufMaster, cmdOut));
    EXPECT_EQ(Database::CommandSelect, cmdOut.commandType);
    ASSERT_EQ(0, db.readAnalogOutputCommand(bufMaster, aoOut));
    EXPECT_EQ(7.0f, aoOut.value);
    db.ackDigitalOutputCommand(0, bufMaster);
    db.ackAnalogOutputCommand(0, bufMaster);
    db.releasePendingReads(bufMaster);  // nothing pending any more: nothing comes back
    EXPECT_EQ(-1, db.readDigitalOutputCommand(bufMaster, cmdOut));
    EXPECT_EQ(-1, db.readAnalogOutputCommand(bufMaster, aoOut));
    // Slave B never read: it still gets all four DI events once.
    EXPECT_EQ(DrainDi(bufB, 0), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_THROW(db.releasePendingReads(99), std::runtime_error);
}

// A stored value that keeps its value while one quality flag changes is an
// event, and so is the change back; each kind checks its own flags.
TEST_F(EngineTest, QualityChangeAloneIsAnEvent)
{
    struct Case {
        const char* name;
        std::function<void(bool)> store;  // stores the same value with the flag set or clear
        std::function<int()> drain;       // events read and acknowledged
    };
    auto di = [this](void (*set)(DI&, bool)) {
        return [this, set](bool on) {
            DI r = Di(2);
            set(r, on);
            db.addDigitalInput(4, r, true, master.logger);
        };
    };
    auto ai = [this](void (*set)(AI&, bool)) {
        return [this, set](bool on) {
            AI r(0.25f, true, false, false, false, false);
            set(r, on);
            db.addAnalogInput(0, r, true, master.logger);
        };
    };
    auto cn = [this](void (*set)(CN&, bool)) {
        return [this, set](bool on) {
            CN r;
            r.value = 1234;
            set(r, on);
            db.addCounterInput(0, r, true, master.logger);
        };
    };
    auto drainDi = [this] { return int(DrainDi(bufA, 4).size()); };
    auto drainAi = [this] {
        int n = 0;
        AI out;
        for (int i; n < 100 && (i = db.readAnalogInput(bufA, out)) >= 0; ++n)
            db.ackAnalogInput(uint32_t(i), bufA);
        return n;
    };
    auto drainCn = [this] {
        int n = 0;
        CN out;
        for (int i; n < 100 && (i = db.readCounterInput(bufA, out)) >= 0; ++n)
            db.ackCounterInput(uint32_t(i), bufA);
        return n;
    };
    const Case cases[] = {
        {"DI invalid", di([](DI& r, bool on) { r.invalid = on; }), drainDi},
        {"DI not topical", di([](DI& r, bool on) { r.notTopical = on; }), drainDi},
        {"DI time invalid", di([](DI& r, bool on) { r.timeInvalid = on; }), drainDi},
        {"DI substituted", di([](DI& r, bool on) { r.substituted = on; }), drainDi},
        {"DI blocked", di([](DI& r, bool on) { r.blocked = on; }), drainDi},
        {"AI invalid", ai([](AI& r, bool on) { r.invalid = on; }), drainAi},
        {"AI overflow", ai([](AI& r, bool on) { r.overflow = on; }), drainAi},
        {"AI not topical", ai([](AI& r, bool on) { r.notTopical = on; }), drainAi},
        {"AI step", ai([](AI& r, bool on) { r.step = on; }), drainAi},
        {"AI time invalid", ai([](AI& r, bool on) { r.timeInvalid = on; }), drainAi},
        {"AI substituted", ai([](AI& r, bool on) { r.substituted = on; }), drainAi},
        {"AI blocked", ai([](AI& r, bool on) { r.blocked = on; }), drainAi},
        {"counter invalid", cn([](CN& r, bool on) { r.invalid = on; }), drainCn},
        {"counter adjusted", cn([](CN& r, bool on) { r.adjusted = on; }), drainCn},
        {"counter not topical", cn([](CN& r, bool on) { r.notTopical = on; }), drainCn},
        {"counter overflow", cn([](CN& r, bool on) { r.overflow = on; }), drainCn},
        {"counter time invalid", cn([](CN& r, bool on) { r.timeInvalid = on; }), drainCn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.store(false);
        c.drain();  // whatever the first store made
        c.store(false);
        EXPECT_EQ(c.drain(), 0) << "nothing changed";
        c.store(true);
        EXPECT_EQ(c.drain(), 1) << "flag set";
        c.store(true);
        EXPECT_EQ(c.drain(), 0) << "flag still set";
        c.store(false);
        EXPECT_EQ(c.drain(), 1) << "flag cleared";
    }
}

// A counter's sequence number stays with its reading: the current value
// and every event of a consumer's backlog carry the one it was stored with,
// beside the carry, adjusted and invalid flags. The sequence number alone
// makes no event (a reading the device repeats under its next number); the
// next change's event carries the number of that change.
TEST_F(EngineTest, TheCounterSequenceNumberTravelsWithItsReading)
{
    auto store = [this](int32_t value, uint8_t sequence, bool carry, bool adjusted, bool invalid) {
        CN r;
        r.value = value;
        r.sequence = sequence;
        r.overflow = carry;
        r.adjusted = adjusted;
        r.invalid = invalid;
        db.addCounterInput(0, r, true, master.logger);
    };
    store(100, 3, true, false, false);
    store(100, 4, true, false, false);
    CN current;
    db.getCounterInputValue(0, current);
    EXPECT_EQ(current.sequence, 4);
    store(200, 31, false, true, true);
    db.getCounterInputValue(0, current);
    EXPECT_EQ(current.sequence, 31);

    struct Seen {
        int32_t value;
        unsigned sequence;
        bool carry, adjusted, invalid;
        bool operator==(const Seen& o) const
        {
            return value == o.value && sequence == o.sequence && carry == o.carry && adjusted == o.adjusted &&
                   invalid == o.invalid;
        }
    };
    for (uint32_t buffer : {bufA, bufB}) {
        std::vector<Seen> seen;
        CN out;
        for (int i; seen.size() < 10 && (i = db.readCounterInput(buffer, out)) >= 0;) {
            seen.push_back({out.value, out.sequence, out.overflow, out.adjusted, out.invalid});
            db.ackCounterInput(uint32_t(i), buffer);
        }
        ASSERT_EQ(seen.size(), 2u) << buffer;
        EXPECT_TRUE((seen[0] == Seen{100, 3, true, false, false})) << seen[0].sequence;
        EXPECT_TRUE((seen[1] == Seen{200, 31, false, true, true})) << seen[1].sequence;
    }
}

// Marking an analog or counter input not topical stores an event carrying
// the flag and the unchanged value, once.
TEST_F(EngineTest, NotTopicalMakesTheEventForEveryInputKind)
{
    AI ai(0.75f, true, false, false, false, false);
    db.addAnalogInput(0, ai, true, master.logger);
    CN cn;
    cn.value = 4321;
    db.addCounterInput(0, cn, true, master.logger);
    AI aiOut;
    ASSERT_EQ(db.readAnalogInput(bufA, aiOut), 0);
    db.ackAnalogInput(0, bufA);
    CN cnOut;
    ASSERT_EQ(db.readCounterInput(bufA, cnOut), 0);
    db.ackCounterInput(0, bufA);

    for (int n = 0; n < 2; ++n) {
        db.setAnalogInputNotTopical(0, true, master.logger);
        db.setCounterInputNotTopical(0, true, master.logger);
    }
    ASSERT_EQ(db.readAnalogInput(bufA, aiOut), 0);
    EXPECT_TRUE(aiOut.notTopical);
    EXPECT_EQ(aiOut.value, 0.75f);
    db.ackAnalogInput(0, bufA);
    EXPECT_EQ(db.readAnalogInput(bufA, aiOut), -1) << "the second call is no change";
    ASSERT_EQ(db.readCounterInput(bufA, cnOut), 0);
    EXPECT_TRUE(cnOut.notTopical);
    EXPECT_EQ(cnOut.value, 4321);
    db.ackCounterInput(0, bufA);
    EXPECT_EQ(db.readCounterInput(bufA, cnOut), -1);
}

// The first reading of an input built with INV and NT equals its initial
// value (or lies within the threshold) but clears the flags: an event.
TEST_F(EngineTest, FirstCleanReadingClearsTheInitialFlagsWithAnEvent)
{
    CN count;
    count.value = 5;  // threshold 10 from the initial 0
    db.addCounterInput(0, count, true, master.logger);
    CN cnOut;
    ASSERT_EQ(db.readCounterInput(bufA, cnOut), 0);
    EXPECT_EQ(cnOut.value, 5);
    EXPECT_FALSE(cnOut.invalid || cnOut.notTopical);

    DI off = Di(1);  // the initial state
    db.addDigitalInput(0, off, true, master.logger);
    EXPECT_EQ(DrainDi(bufA, 0), std::vector<int>{1});
    db.addDigitalInput(4, off, true, master.logger);  // built without flags: no change
    EXPECT_FALSE(db.hasDigitalInputEvents(bufA));
}

// An owner whose first comment lookup blocks the engine, which holds its
// lock while it reports to the logger.
class BlockingOwner : public EventLogger::Owner {
public:
    BlockingOwner() : logger(this), m_setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0) {}
    const CSetupProtocol* GetEventLogSetup() const override
    {
        if (!entered.exchange(true))
            release.wait_for(std::chrono::seconds(5));
        return &m_setup;
    }
    Database::TimeZonePtr GetEventLogTimeZone() const override { return {}; }

    mutable std::atomic<bool> entered{false};
    std::promise<void> go;
    std::shared_future<void> release = go.get_future().share();
    EventLogger logger;

private:
    CSetupProtocol m_setup;
};

// Every has-events query waits for a writer that holds the database lock.
TEST_F(EngineTest, HasEventQueriesTakeTheDatabaseLock)
{
    BlockingOwner owner;
    std::thread writer([&] {
        DI on = Di(2);
        db.addDigitalInput(0, on, true, owner.logger);
    });
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return owner.entered.load(); }));
    const std::function<bool()> queries[] = {
        [&] { return db.hasDigitalInputEvents(bufA); },     [&] { return db.hasAnalogInputEvents(bufA); },
        [&] { return db.hasCounterInputEvents(bufA); },     [&] { return db.hasDigitalOutputCommands(bufA); },
        [&] { return db.hasDigitalOutputResponses(bufA); }, [&] { return db.hasAnalogOutputCommands(bufA); },
        [&] { return db.hasAnalogOutputResponses(bufA); },
    };
    std::atomic<int> answered{0};
    std::atomic<bool> diEvent{false};
    std::vector<std::thread> readers;
    for (std::size_t q = 0; q < std::size(queries); ++q)
        readers.emplace_back([&, q] {
            const bool has = queries[q]();
            if (q == 0)
                diEvent = has;  // stored before the writer let go of the lock
            ++answered;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answered.load(), 0) << "answered while the writer held the lock";
    owner.go.set_value();
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(answered.load(), 7);
    EXPECT_TRUE(diEvent.load());
}


// The event signal follows each operation that stored an event, once, and
// never a value that made none; it runs with the engine's lock released, so
// another thread reads the engine meanwhile.
TEST_F(EngineTest, EventSignalFollowsEachStoredEventWithTheLockReleased)
{
    int signals = 0;
    bool unlocked = true;
    // Joined after the operation: a reader held up by the lock finishes once
    // the operation has released it, so a fault fails the test, never hangs it.
    std::vector<std::thread> readers;
    db.SetEventSignal([&] {
        ++signals;
        auto read = std::make_shared<std::atomic<bool>>(false);
        readers.emplace_back([this, read] {
            db.getDigitalInputCount();
            *read = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!*read && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        unlocked = unlocked && *read;
    });
    DI on = Di(2);
    AI ai;
    ai.value = 500.0f;
    CN count;
    count.value = 100000;
    DoCmd select;
    select.value = 2;
    select.commandType = 0;
    DoResp response;
    response.value = 2;
    const struct {
        const char* what;
        std::function<void()> store;
        int signals;
    } cases[] = {
        {"DI event", [&] { db.addDigitalInput(0, on, true, master.logger); }, 1},
        {"same DI again", [&] { db.addDigitalInput(0, on, true, master.logger); }, 0},
        {"DI without event", [&] { db.addDigitalInput(4, on, false, master.logger); }, 0},
        {"DI not topical", [&] { db.setDigitalInputNotTopical(0, true, master.logger); }, 1},
        {"AI event", [&] { db.addAnalogInput(1, ai, true, master.logger); }, 1},
        {"counter event", [&] { db.addCounterInput(0, count, true, master.logger); }, 1},
        {"DO command", [&] { db.addDigitalOutputCommand(bufA, 0, select, slaveA.logger); }, 1},
        {"DO response", [&] { db.addDigitalOutputResponse(0, response, master.logger); }, 1},
    };
    for (const auto& c : cases) {
        signals = 0;
        c.store();
        for (std::thread& reader : readers)
            reader.join();
        readers.clear();
        EXPECT_EQ(signals, c.signals) << c.what;
        EXPECT_TRUE(unlocked) << c.what;
    }
    db.SetEventSignal(nullptr);
    signals = 0;
    DI off = Di(1);
    db.addDigitalInput(0, off, true, master.logger);
    EXPECT_EQ(signals, 0);
}

// The select rule of every commander, run as scripts on a digital and an
// analog output: commanders A and B, the device side (the master that reads
// the commands and answers them) and the time (the fake clock). After each
// step the script notes what the device side read and what each commander
// read back.
class SelectRule : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string Run(const std::vector<std::string>& steps)
    {
        kavex::test::FakeClock clock;
        // A fresh image for each script.
        CDatabaseEngine db(*setup);
        const uint32_t bufMaster = db.registerNewEventBuffer();
        const uint32_t bufA = db.registerNewEventBuffer();
        const uint32_t bufB = db.registerNewEventBuffer();
        const bool digital = GetParam();
        const uint32_t index = digital ? 3 : 0;
        static const char* const kCommands[] = {"select", "internal select", "execute"};
        static const char* const kResponses[] = {"select OK", "select NACK",  "exec OK",
                                                 "exec NACK", "exec done OK", "exec done NACK"};
        std::string out;
        for (const std::string& step : steps) {
            out += (out.empty() ? "" : " | ") + step + " ->";
            const uint32_t commander = step[0] == 'A' ? bufA : bufB;
            EventLogger& logger = step[0] == 'A' ? slaveA.logger : slaveB.logger;
            if (step[0] == '+') {
                clock.AdvanceMs(std::stoll(step));
            } else if (step[0] == '-' || step.rfind("step ", 0) == 0) {
                // A step of the wall clock ("-1000", "step +3600000").
                clock.Step(std::stoll(step[0] == '-' ? step : step.substr(5)) * 1000);
            } else if (step == "A lost") {
                db.releaseCommander(bufA);
            } else if (step.rfind("A timeout ", 0) == 0) {
                db.setSelectTimeout(bufA, static_cast<uint32_t>(std::stoul(step.substr(10))));
            } else if (step.rfind("device ", 0) == 0) {
                const int type = step == "device select ok" ? 0 : step == "device select nack" ? 1 : 4;
                if (digital) {
                    DoResp r;
                    r.value = 2;
                    r.responseType = type;
                    db.addDigitalOutputResponse(index, r, master.logger);
                } else {
                    AoResp r;
                    r.value = 0.5f;
                    r.responseType = type;
                    db.addAnalogOutputResponse(index, r, master.logger);
                }
            } else {
                const int type = step.find("select") != std::string::npos ? 0 : 2;
                if (digital) {
                    DoCmd c;
                    c.value = 2;
                    c.commandType = type;
                    db.addDigitalOutputCommand(commander, index, c, logger);
                } else {
                    AoCmd c;
                    c.value = 0.5f;
                    c.commandType = type;
                    db.addAnalogOutputCommand(commander, index, c, logger);
                }
            }
            // What the device side and the commanders read now.
            for (int n = 0; n < 4; ++n) {
                DoCmd dc;
                AoCmd ac;
                const int i = digital ? db.readDigitalOutputCommand(bufMaster, dc)
                                      : db.readAnalogOutputCommand(bufMaster, ac);
                if (i < 0)
                    break;
                out += std::string(" device: ") + kCommands[digital ? dc.commandType : ac.commandType];
                if (digital)
                    db.ackDigitalOutputCommand(static_cast<uint32_t>(i), bufMaster);
                else
                    db.ackAnalogOutputCommand(static_cast<uint32_t>(i), bufMaster);
            }
            for (const auto& [name, buffer] : {std::pair<const char*, uint32_t>{"A", bufA}, {"B", bufB}})
                for (int n = 0; n < 4; ++n) {
                    DoResp dr;
                    AoResp ar;
                    const int i = digital ? db.readDigitalOutputResponse(buffer, dr)
                                          : db.readAnalogOutputResponse(buffer, ar);
                    if (i < 0 && !(digital ? db.hasDigitalOutputResponses(buffer)
                                           : db.hasAnalogOutputResponses(buffer)))
                        break;
                    if (i >= 0)
                        out += std::string(" ") + name + ": " +
                               kResponses[digital ? dr.responseType : ar.responseType];
                }
        }
        return out;
    }
};

TEST_P(SelectRule, EveryCommanderKeepsOneRule)
{
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        const char* read;
    };
    const Case cases[] = {
        {"a confirmed select waits for its execute for the select time-out (10 s)",
         {"A select", "device select ok", "+9999", "A execute", "device exec done"},
         "A select -> device: select | device select ok -> A: select OK | +9999 -> | A execute -> device: execute | "
         "device exec done -> A: exec done OK"},
        {"after it the execute is refused once, and the select is over",
         {"A select", "device select ok", "+10001", "A execute", "A execute", "device select ok"},
         "A select -> device: select | device select ok -> A: select OK | +10001 -> | A execute -> A: exec NACK | "
         "A execute -> device: internal select | device select ok -> device: execute"},
        {"the commander's own time-out",
         {"A timeout 3000", "A select", "device select ok", "+3001", "A execute"},
         "A timeout 3000 -> | A select -> device: select | device select ok -> A: select OK | +3001 -> | "
         "A execute -> A: exec NACK"},
        {"a step of the wall clock, back or forwards, changes no select's time",
         {"A select", "device select ok", "-1000", "step +3600000", "+9000", "A execute", "device exec done"},
         "A select -> device: select | device select ok -> A: select OK | -1000 -> | step +3600000 -> | +9000 -> | "
         "A execute -> device: execute | device exec done -> A: exec done OK"},
        {"an execute before the select's confirmation is refused and ends the select",
         {"A select", "A execute", "device select ok", "A execute"},
         "A select -> device: select | A execute -> A: exec NACK | device select ok -> A: select OK | "
         "A execute -> device: internal select"},
        {"a select that stands is its commander's alone",
         {"A select", "device select ok", "B select", "B execute", "A execute", "device exec done", "B select"},
         "A select -> device: select | device select ok -> A: select OK | B select -> B: select NACK | "
         "B execute -> B: exec NACK | A execute -> device: execute | device exec done -> A: exec done OK | "
         "B select -> device: select"},
        {"another commander may select once the time is out",
         {"A select", "device select ok", "+10001", "B select"},
         "A select -> device: select | device select ok -> A: select OK | +10001 -> | B select -> device: select"},
        {"another commander's select whose time is out is cleared: a new commander's execute goes on",
         {"A select", "device select ok", "+10001", "B execute", "device select ok", "device exec done"},
         "A select -> device: select | device select ok -> A: select OK | +10001 -> | "
         "B execute -> device: internal select | device select ok -> device: execute | "
         "device exec done -> B: exec done OK"},
        {"the same for a select the device never confirmed",
         {"A select", "+10001", "B execute"},
         "A select -> device: select | +10001 -> | B execute -> device: internal select"},
        {"a refused select ends",
         {"A select", "device select nack", "B select"},
         "A select -> device: select | device select nack -> A: select NACK | B select -> device: select"},
        {"a commander that lost its peer: its select ends, its answer goes to no one",
         {"A select", "A lost", "device select ok", "B select", "device select ok", "B execute"},
         "A select -> device: select | A lost -> | device select ok -> | B select -> device: select | "
         "device select ok -> B: select OK | B execute -> device: execute"},
        {"a commander that lost its peer while its execute is at the device",
         {"A execute", "device select ok", "A lost", "device exec done", "B execute"},
         "A execute -> device: internal select | device select ok -> device: execute | A lost -> | "
         "device exec done -> | B execute -> device: internal select"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(c.steps), c.read) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Outputs, SelectRule, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Digital" : "Analog");
                         });

} // namespace

// Marking one quality flag keeps the other: an input marked invalid and then
// not topical (or the other way round) carries both, with its value, in the
// database and in the event the second mark makes; a mark that repeats a
// flag already set clears none.
TEST_F(EngineTest, MarkingOneQualityFlagKeepsTheOther)
{
    struct Quality {
        double value;
        bool invalid, notTopical;
    };
    struct Kind {
        const char* name;
        std::function<void()> storeClean;                 // a good value, no flags
        std::function<void(bool, bool)> mark;             // invalid, not topical
        std::function<Quality()> current;                 // the stored value
        std::function<std::vector<Quality>()> events;     // read and acknowledged
    };
    const Kind kinds[] = {
        {"DI",
         [this] {
             DI r = Di(2);
             db.addDigitalInput(0, r, true, master.logger);
         },
         [this](bool iv, bool nt) { db.markDigitalInput(0, iv, nt, true, master.logger); },
         [this] {
             DI r;
             db.getDigitalInputValue(0, r);
             return Quality{double(r.value), r.invalid, r.notTopical};
         },
         [this] {
             std::vector<Quality> out;
             DI r;
             for (int i; out.size() < 100 && (i = db.readDigitalInput(bufA, r)) >= 0; db.ackDigitalInput(i, bufA))
                 out.push_back(Quality{double(r.value), r.invalid, r.notTopical});
             return out;
         }},
        {"AI",
         [this] {
             AI r(0.25f, true, false, false, false, false);
             db.addAnalogInput(0, r, true, master.logger);
         },
         [this](bool iv, bool nt) { db.markAnalogInput(0, iv, nt, true, master.logger); },
         [this] {
             AI r;
             db.getAnalogInputValue(0, r);
             return Quality{double(r.value), r.invalid, r.notTopical};
         },
         [this] {
             std::vector<Quality> out;
             AI r;
             for (int i; out.size() < 100 && (i = db.readAnalogInput(bufA, r)) >= 0; db.ackAnalogInput(i, bufA))
                 out.push_back(Quality{double(r.value), r.invalid, r.notTopical});
             return out;
         }},
        {"counter",
         [this] {
             CN r;
             r.value = 4321;
             db.addCounterInput(0, r, true, master.logger);
         },
         [this](bool iv, bool nt) { db.markCounterInput(0, iv, nt, true, master.logger); },
         [this] {
             CN r;
             db.getCounterInputValue(0, r);
             return Quality{double(r.value), r.invalid, r.notTopical};
         },
         [this] {
             std::vector<Quality> out;
             CN r;
             for (int i; out.size() < 100 && (i = db.readCounterInput(bufA, r)) >= 0; db.ackCounterInput(i, bufA))
                 out.push_back(Quality{double(r.value), r.invalid, r.notTopical});
             return out;
         }},
    };
    for (const Kind& kind : kinds) {
        for (const bool invalidFirst : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (invalidFirst ? ": IV, then NT" : ": NT, then IV"));
            kind.storeClean();
            const double value = kind.current().value;
            kind.events();
            kind.mark(invalidFirst, !invalidFirst);
            Quality now = kind.current();
            EXPECT_EQ(now.invalid, invalidFirst);
            EXPECT_EQ(now.notTopical, !invalidFirst);
            kind.events();

            kind.mark(!invalidFirst, invalidFirst);
            now = kind.current();
            EXPECT_TRUE(now.invalid);
            EXPECT_TRUE(now.notTopical);
            EXPECT_EQ(now.value, value);
            const std::vector<Quality> events = kind.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_TRUE(events[0].invalid && events[0].notTopical);
            EXPECT_EQ(events[0].value, value);

            // Each flag marked again: no change, no event, nothing cleared.
            kind.mark(true, false);
            kind.mark(false, true);
            now = kind.current();
            EXPECT_TRUE(now.invalid && now.notTopical);
            EXPECT_TRUE(kind.events().empty());
        }
    }
}

// The monitoring figures of a consumer: its backlog is what it has not
// consumed, and an object's history that overruns counts what it dropped
// unread as lost, for that consumer only; quality counts follow the flags
// of the current values.
TEST_F(EngineTest, BacklogLostEventsAndQualityCounts)
{
    const uint32_t depth = CDatabaseEngine::DigitalInputDepth;
    // depth + 6 changes of input 0: the history keeps depth + 1 of them.
    for (uint32_t n = 0; n < depth + 6; ++n) {
        DI record = Di(n % 2 == 0 ? 2 : 1);
        db.addDigitalInput(0, record, true, master.logger);
    }
    CDatabaseEngine::EventBufferCounts a = db.getEventBufferCounts(bufA);
    EXPECT_EQ(a.backlog, depth + 1);
    EXPECT_EQ(a.lost, 5u);
    // Consumer B takes all it can; A's figures do not move.
    EXPECT_EQ(DrainDi(bufB, 0).size(), depth + 1);
    EXPECT_EQ(db.getEventBufferCounts(bufB).backlog, 0u);
    EXPECT_EQ(db.getEventBufferCounts(bufB).lost, 5u);
    // A read alone consumes nothing; its acknowledgement does.
    DI out;
    ASSERT_EQ(db.readDigitalInput(bufA, out), 0);
    EXPECT_EQ(db.getEventBufferCounts(bufA).backlog, depth + 1);
    db.ackDigitalInput(0, bufA);
    a = db.getEventBufferCounts(bufA);
    EXPECT_EQ(a.backlog, depth);
    EXPECT_EQ(a.lost, 5u);
    // A buffer that does not exist has no figures.
    EXPECT_EQ(db.getEventBufferCounts(99).backlog, 0u);

    // Input 0 holds a good value now (the others their initial IV NT).
    const CDatabaseEngine::QualityCounts before = db.getQualityCounts();
    db.markDigitalInput(0, true, false, true, master.logger);
    CDatabaseEngine::QualityCounts after = db.getQualityCounts();
    EXPECT_EQ(after.invalid, before.invalid + 1);
    EXPECT_EQ(after.notTopical, before.notTopical);
    db.setDigitalInputNotTopical(0, true, master.logger);
    after = db.getQualityCounts();
    EXPECT_EQ(after.notTopical, before.notTopical + 1);
}

// A commander's new command drops only the older answers of that output:
// the termination of another output it commanded a moment before still
// reaches it, whichever came first.
TEST_F(EngineTest, ANewCommandKeepsTheAnswersOfTheCommandersOtherOutputs)
{
    CSetupObjects objects;
    for (int n = 0; n < 2; ++n) {
        objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
    }
    CDatabaseEngine db(objects);
    const uint32_t bufMaster = db.registerNewEventBuffer();
    const uint32_t bufA = db.registerNewEventBuffer();
    (void)bufMaster;
    for (const bool digital : {true, false}) {
        SCOPED_TRACE(digital ? "digital" : "analog");
        auto command = [&](uint32_t index, int type) {
            if (digital) {
                DoCmd c;
                c.value = 2;
                c.commandType = type;
                db.addDigitalOutputCommand(bufA, index, c, slaveA.logger);
            } else {
                AoCmd c;
                c.value = 1.0f;
                c.commandType = type;
                db.addAnalogOutputCommand(bufA, index, c, slaveA.logger);
            }
        };
        auto answer = [&](uint32_t index, int type) {
            if (digital) {
                DoResp r;
                r.value = 2;
                r.responseType = type;
                db.addDigitalOutputResponse(index, r, master.logger);
            } else {
                AoResp r;
                r.value = 1.0f;
                r.responseType = type;
                db.addAnalogOutputResponse(index, r, master.logger);
            }
        };
        auto read = [&](int& type) {
            if (digital) {
                DoResp r;
                const int index = db.readDigitalOutputResponse(bufA, r);
                type = r.responseType;
                return index;
            }
            AoResp r;
            const int index = db.readAnalogOutputResponse(bufA, r);
            type = r.responseType;
            return index;
        };
        command(0, Database::CommandSelect);
        answer(0, Database::ResponseSelectOk);
        int type = -1;
        ASSERT_EQ(read(type), 0);
        command(0, Database::CommandExecute);
        answer(0, Database::ResponseExecOk);
        // The device's termination of output 0 is stored; then the same
        // commander commands output 1.
        answer(0, Database::ResponseExecDoneOk);
        command(1, Database::CommandExecute);
        std::vector<int> got;
        for (int index; (index = read(type)) >= 0;)
            got.push_back(type);
        EXPECT_EQ(got, (std::vector<int>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
        // Its own older answers an output's new command drops.
        answer(1, Database::ResponseSelectNack);
        command(1, Database::CommandExecute);
        EXPECT_EQ(read(type), -1);
    }
}

// A withdrawn select (a deactivation the device confirmed) is no select: the
// next execute is selected first.
TEST_F(EngineTest, AnExecuteAfterAWithdrawnSelectIsSelectedFirst)
{
    DoCmd select;
    select.value = 2;
    select.commandType = Database::CommandSelect;
    select.activation = false;
    db.addDigitalOutputCommand(bufA, 2, select, slaveA.logger);
    DoCmd out;
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 2);
    db.ackDigitalOutputCommand(2, bufMaster);
    DoResp withdrawn;
    withdrawn.value = 2;
    withdrawn.responseType = Database::ResponseSelectOk;
    withdrawn.activation = false;
    db.addDigitalOutputResponse(2, withdrawn, master.logger);
    DoCmd exec;
    exec.value = 2;
    exec.commandType = Database::CommandExecute;
    db.addDigitalOutputCommand(bufA, 2, exec, slaveA.logger);
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 2);
    EXPECT_EQ(out.commandType, Database::CommandInternalSelect);
}

// A side of a pair that may not act hands no command to a device: an
// execute whose internal select the device confirms only after the side
// yielded is carried no further (its commander gets exec NACK, no execute
// is queued), and an execute given then is refused with no select made.
TEST_F(EngineTest, AnInternalSelectConfirmedAfterTheYieldExecutesNothing)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    DoCmd exec;
    exec.value = 2;
    exec.commandType = Database::CommandExecute;
    ASSERT_EQ(db.addDigitalOutputCommand(bufA, 2, exec, slaveA.logger), Database::SelectVerdict::Taken);
    DoCmd out;
    ASSERT_EQ(db.readDigitalOutputCommand(bufMaster, out), 2);
    ASSERT_EQ(out.commandType, Database::CommandInternalSelect);
    db.ackDigitalOutputCommand(2, bufMaster);
    Gateway::System::SetActingLease(0);
    DoResp confirmed;
    confirmed.value = 2;
    confirmed.responseType = Database::ResponseSelectOk;
    confirmed.activation = true;
    db.addDigitalOutputResponse(2, confirmed, master.logger);
    EXPECT_FALSE(db.hasDigitalOutputCommands(bufMaster)) << "the execute was queued on the standby";
    DoResp answer;
    ASSERT_EQ(db.readDigitalOutputResponse(bufA, answer), 2);
    EXPECT_EQ(answer.responseType, Database::ResponseExecNack);
    // Given on the standby: refused, its commander answered, nothing queued.
    EXPECT_EQ(db.addDigitalOutputCommand(bufA, 2, exec, slaveA.logger), Database::SelectVerdict::Standby);
    EXPECT_FALSE(db.hasDigitalOutputCommands(bufMaster));
    ASSERT_EQ(db.readDigitalOutputResponse(bufA, answer), 2);
    EXPECT_EQ(answer.responseType, Database::ResponseExecNack);
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    EXPECT_LT(db.readDigitalOutputCommand(bufMaster, out), 0);
}

// An output's executing protocol has at most three of its commands waiting
// (stored, not handed out yet): a commander's command beyond them is refused
// at once with its negative answer, and every command queued before it is
// carried out, in order, whether the device is writing the first or still
// has its internal select (whose execute the database then stores behind the
// three waiting).
TEST_F(EngineTest, ACommandBeyondThoseWaitingIsRefusedAndNoneQueuedIsDropped)
{
    const std::vector<uint32_t> executors{bufMaster};
    for (const bool digital : {true, false}) {
        for (const bool selectPending : {false, true}) {
            SCOPED_TRACE(std::string(digital ? "DO" : "AO") +
                         (selectPending ? ", the device has the first's select" : ", the device writes the first"));
            // A fresh image for each case.
            CDatabaseEngine db(*setup);
            const uint32_t deviceSide = db.registerNewEventBuffer();
            const uint32_t commander = db.registerNewEventBuffer();
            ASSERT_EQ(deviceSide, bufMaster);
            const uint32_t index = digital ? 3 : 0;
            // An execute of value v (DO: 1 off, 2 on; AO: the set-point).
            const auto command = [&](int v) {
                if (digital) {
                    DoCmd c;
                    c.value = static_cast<uint8_t>(v);
                    c.commandType = Database::CommandExecute;
                    return db.addDigitalOutputCommand(commander, index, c, slaveA.logger, executors);
                }
                AoCmd c;
                c.value = static_cast<float>(v);
                c.commandType = Database::CommandExecute;
                return db.addAnalogOutputCommand(commander, index, c, slaveA.logger, executors);
            };
            // The device side takes the next command: its type and value.
            const auto take = [&](int& type, int& value) {
                DoCmd dc;
                AoCmd ac;
                if ((digital ? db.readDigitalOutputCommand(deviceSide, dc) : db.readAnalogOutputCommand(deviceSide, ac)) < 0)
                    return false;
                type = digital ? dc.commandType : ac.commandType;
                value = digital ? dc.value : static_cast<int>(ac.value);
                return true;
            };
            // The device confirms the select of that value, as the answer to
            // the internal select it was handed.
            const auto confirmSelect = [&](int value) {
                const CDatabaseEngine::AnsweredCommand answered{Database::CommandInternalSelect, true};
                if (digital) {
                    DoResp r;
                    r.value = static_cast<uint8_t>(value);
                    r.responseType = Database::ResponseSelectOk;
                    db.addDigitalOutputResponse(index, r, master.logger, &answered);
                } else {
                    AoResp r;
                    r.value = static_cast<float>(value);
                    r.responseType = Database::ResponseSelectOk;
                    db.addAnalogOutputResponse(index, r, master.logger, &answered);
                }
            };
            const auto ack = [&] {
                if (digital)
                    db.ackDigitalOutputCommand(index, deviceSide);
                else
                    db.ackAnalogOutputCommand(index, deviceSide);
            };
            const auto commanderReads = [&](int& type) {
                DoResp dr;
                AoResp ar;
                const int i = digital ? db.readDigitalOutputResponse(commander, dr)
                                      : db.readAnalogOutputResponse(commander, ar);
                type = digital ? dr.responseType : ar.responseType;
                return i;
            };

            int type = -1, value = -1;
            ASSERT_EQ(command(1), Database::SelectVerdict::Taken);
            ASSERT_TRUE(take(type, value));
            ASSERT_EQ(type, Database::CommandInternalSelect);
            if (!selectPending) {
                // Confirmed at once; the device writes the execute and has
                // not answered it.
                ack();
                confirmSelect(value);
                ASSERT_TRUE(take(type, value));
                ASSERT_EQ(type, Database::CommandExecute);
            }
            for (const int v : {2, 1, 2})
                EXPECT_EQ(command(v), Database::SelectVerdict::Taken) << v;
            EXPECT_EQ(command(1), Database::SelectVerdict::QueueFull);
            ASSERT_EQ(commanderReads(type), static_cast<int>(index));
            EXPECT_EQ(type, Database::ResponseExecNack) << "the refused command's negative answer";
            EXPECT_EQ(commanderReads(type), -1);

            // The device answers what it has; then every command queued is
            // carried out: each internal select confirmed, each execute
            // written.
            // (A device's select answer may come before its master
            // consumes the select.)
            if (selectPending)
                confirmSelect(1);
            ack();
            std::vector<int> written;
            if (!selectPending)
                written.push_back(1);
            for (int n = 0; n < 20 && take(type, value); ++n) {
                ack();
                if (type == Database::CommandInternalSelect)
                    confirmSelect(value);
                else
                    written.push_back(value);
            }
            EXPECT_EQ(written, (std::vector<int>{1, 2, 1, 2}));
            // With room again, the next command is taken.
            EXPECT_EQ(command(2), Database::SelectVerdict::Taken);
        }
    }
}
