// The index getters of the setup blocks: beyond the end they log their own
// warning text (verbatim, names as the texts have them) and answer entry 0;
// on an empty list they log the same and answer an empty value instead of
// reading memory that does not exist.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupMainModule.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupSlaveObjects.h"

namespace {

// One block of each kind with one entry per list (entry 0 carries the marker
// object or the marker value 41), and one empty block of each kind.
struct Blocks {
    // Declared first and so destroyed last. The marker belongs to this list and the slave blocks
    // keep its address, so it has to outlive the other members.
    CSetupObjects objects;
    CSetupObjectBase* marker = nullptr;
    CSetupDidoModule dido{false};
    CSetupMainModule main{false};
    CSetupFormulas formulas;
    // Does not own the operands. They belong to formulas once the constructor has moved them
    // there.
    CSetupOperands* operands = nullptr;
    CSetupMasterObjects master;
    CSetupSlaveObjects slave{&objects};

    CSetupDidoModule emptyDido{false};
    CSetupMainModule emptyMain{false};
    CSetupFormulas emptyFormulas;
    CSetupOperands emptyOperands;
    CSetupMasterObjects emptyMaster;
    CSetupSlaveObjects emptySlave{&objects};

    Blocks()
    {
        objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        marker = objects.getObjectByInsertionIndex(0);
        // The value 41 goes into the field that the matching getter check reads back, here
        // filter1. The other numbers stay 0, so a getter that answered the wrong field would be
        // noticed.
        dido.addDigitalInput(marker, 41, 0, 0, 0, 0, 0);
        dido.addDigitalOutput(marker, 41);
        main.addDigitalInput(marker, 41, 0, 0, 0, 0, 0);
        main.addDigitalOutput(marker, 41);
        main.addAnalogInput(marker, 41, 0.0f, 0.0f, 0);
        auto list = std::make_unique<CSetupOperands>();
        list->addOperand(41, std::make_unique<CSetupOperandSourceOperand>(41));
        // The address is taken before the move below, after which list is null.
        operands = list.get();
        // The marker serves as both result and DO target, since these lists only need something
        // recognisable. The AO target stays null. The last argument is true because an empty block
        // answers false, which keeps the two cases apart.
        formulas.addDoFormula(marker, marker, std::move(list), 41, 41, true);
        master.addDigitalInput(marker, 41, 0, "");
        master.addAnalogInput(marker, 41, 0, 0.0f, 0.0f, "");
        master.addCounterInput(marker, 41, 0, "");
        master.addDigitalOutput(marker, 41, 0, false, false, "");
        master.addAnalogOutput(marker, 41, 0, 0.0f, 0.0f, 0.0f, 0.0f, false, 0, "");
        slave.addDigitalInput(marker, 41, 0);
        // From here on the object is null. The slave links are recognised by their address 41, so
        // no object is needed.
        slave.addAnalogInput(nullptr, 41, 0, 0.0f, 0.0f);
        slave.addCounterInput(nullptr, 41);
        slave.addDigitalOutput(nullptr, 41, 0, false);
        slave.addAnalogOutput(nullptr, 41, 0.0f, 0.0f, false);
    }
};

// One row of the table that drives all three tests. The text is the exact message expected and
// also labels a failed check.
struct Getter {
    std::string text;
    // Calls the getter with n on the filled block (answers whether the result
    // is entry 0) and on the empty one (answers whether it is empty).
    std::function<bool(Blocks&, uint32_t)> onFilled;
    std::function<bool(Blocks&, uint32_t)> onEmpty;
};

// The texts are compared whole, so they must stay as logged even where they name something else.
// The main module's getAnalogInput speaks of m_digitalOutputs, getExecutionCount of
// mFormulaDelays, and the operand getters use the prefix SetupProtocolConfFormulaOperands. A new
// index getter gets its row here and is then covered by every test below.
std::vector<Getter> Getters()
{
    // An empty value takes three forms: a struct whose object is null, a null pointer, or 0 and
    // false. For getAoObject the filled and the empty answer are both null, so there only the
    // warning tells whether the index was in range. getSource is checked only for being present.
    return {
        {"Warning: CSetupDidoModule::getDigitalInput index >= m_digitalInputs.size()",
         [](Blocks& b, uint32_t n) { return b.dido.getDigitalInput(n).filter1 == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyDido.getDigitalInput(n).object == nullptr; }},
        {"Warning: CSetupDidoModule::getDigitalOutput index >= m_digitalOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.dido.getDigitalOutput(n).pulseLength == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyDido.getDigitalOutput(n).object == nullptr; }},
        {"Warning: CSetupMainModule::getDigitalInput index >= m_digitalInputs.size()",
         [](Blocks& b, uint32_t n) { return b.main.getDigitalInput(n).filter1 == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMain.getDigitalInput(n).object == nullptr; }},
        {"Warning: CSetupMainModule::getDigitalOutput index >= m_digitalOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.main.getDigitalOutput(n).pulseLength == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMain.getDigitalOutput(n).object == nullptr; }},
        {"Warning: CSetupMainModule::getAnalogInput index >= m_digitalOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.main.getAnalogInput(n).scaleMode == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMain.getAnalogInput(n).object == nullptr; }},
        {"Warning: CSetupFormulas::getResultObject index >= m_hResultObjects.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getResultObject(n) == b.marker; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getResultObject(n) == nullptr; }},
        {"Warning: CSetupFormulas::getDoObject index >= m_hDoObjects.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getDoObject(n) == b.marker; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getDoObject(n) == nullptr; }},
        {"Warning: CSetupFormulas::getAoObject index >= m_hAoObjects.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getAoObject(n) == nullptr; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getAoObject(n) == nullptr; }},
        {"Warning: CSetupFormulas::getOperands index >= m_hFormulaOperands.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getOperands(n) == b.operands; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getOperands(n) == nullptr; }},
        {"Warning: CSetupFormulas::getFormulaDelay index >= mFormulaDelays.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getFormulaDelay(n) == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getFormulaDelay(n) == 0; }},
        {"Warning: CSetupFormulas::getExecutionCount index >= mFormulaDelays.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.getExecutionCount(n) == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyFormulas.getExecutionCount(n) == 0; }},
        {"Warning: CSetupFormulas::IsFirstControlDisabled index >= mIsFirstControlDisabled.size()",
         [](Blocks& b, uint32_t n) { return b.formulas.IsFirstControlDisabled(n); },
         [](Blocks& b, uint32_t n) { return !b.emptyFormulas.IsFirstControlDisabled(n); }},
        {"Warning: SetupProtocolConfFormulaOperands::getOperation index >= m_operations.size()",
         [](Blocks& b, uint32_t n) { return b.operands->getOperation(n) == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyOperands.getOperation(n) == 0; }},
        {"Warning: SetupProtocolConfFormulaOperands::getSource index >= m_hSources.size()",
         [](Blocks& b, uint32_t n) { return b.operands->getSource(n) != nullptr; },
         [](Blocks& b, uint32_t n) { return b.emptyOperands.getSource(n) == nullptr; }},
        {"Warning: CSetupMasterObjects::getDigitalInput index >= m_digitalInputs.size()",
         [](Blocks& b, uint32_t n) { return b.master.getDigitalInput(n).masterAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMaster.getDigitalInput(n).object == nullptr; }},
        {"Warning: CSetupMasterObjects::getAnalogInput index >= m_analogInputs.size()",
         [](Blocks& b, uint32_t n) { return b.master.getAnalogInput(n).masterAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMaster.getAnalogInput(n).object == nullptr; }},
        {"Warning: CSetupMasterObjects::getCounterInput index >= m_counterInputs.size()",
         [](Blocks& b, uint32_t n) { return b.master.getCounterInput(n).masterAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMaster.getCounterInput(n).object == nullptr; }},
        {"Warning: CSetupMasterObjects::getDigitalOutput index >= m_digitalOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.master.getDigitalOutput(n).masterAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMaster.getDigitalOutput(n).object == nullptr; }},
        {"Warning: CSetupMasterObjects::getAnalogOutput index >= m_analogOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.master.getAnalogOutput(n).masterAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptyMaster.getAnalogOutput(n).object == nullptr; }},
        {"Warning: CSetupSlaveObjects::getDigitalInput index >= m_digitalInputs.size()",
         [](Blocks& b, uint32_t n) { return b.slave.getDigitalInput(n)->slaveAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptySlave.getDigitalInput(n) == nullptr; }},
        {"Warning: CSetupSlaveObjects::getAnalogInput index >= m_analogInputs.size()",
         [](Blocks& b, uint32_t n) { return b.slave.getAnalogInput(n)->slaveAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptySlave.getAnalogInput(n) == nullptr; }},
        {"Warning: CSetupSlaveObjects::getCounterInput index >= m_counterInputs.size()",
         [](Blocks& b, uint32_t n) { return b.slave.getCounterInput(n)->slaveAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptySlave.getCounterInput(n) == nullptr; }},
        {"Warning: CSetupSlaveObjects::getDigitalOutput index >= m_digitalOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.slave.getDigitalOutput(n)->slaveAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptySlave.getDigitalOutput(n) == nullptr; }},
        {"Warning: CSetupSlaveObjects::getAnalogOutput index >= m_analogOutputs.size()",
         [](Blocks& b, uint32_t n) { return b.slave.getAnalogOutput(n)->slaveAddress == 41; },
         [](Blocks& b, uint32_t n) { return b.emptySlave.getAnalogOutput(n) == nullptr; }},
    };
}

using Messages = std::vector<std::string>;

TEST(SetupBlockGetters, InRangeTheyAnswerTheEntryWithoutAWord)
{
    // The blocks are filled before the capture starts, so the captured messages come from the
    // getters alone.
    Blocks blocks;
    kavex::test::LogCapture capture("NErrorLogger");
    for (const Getter& getter : Getters())
        EXPECT_TRUE(getter.onFilled(blocks, 0)) << getter.text;
    // The capture is not cleared between getters, so a single message from any of them fails the
    // test here.
    EXPECT_EQ(capture.Messages(), Messages{});
}

TEST(SetupBlockGetters, BeyondTheEndTheyWarnOnceAndAnswerEntryZero)
{
    Blocks blocks;
    kavex::test::LogCapture capture("NErrorLogger");
    for (const Getter& getter : Getters()) {
        // Each filled list has one entry, so 1 is the first index beyond the end. The largest
        // uint32_t is included because adding 1 to it wraps to 0, which would slip past a check
        // written as index + 1 > size.
        for (uint32_t n : {1u, 5u, 0xFFFFFFFFu}) {
            // Cleared before every call, so the comparison below sees the messages of that call
            // only and fails on a second warning as well as on a missing one.
            capture.Clear();
            // This line makes the call that logs, so it has to come before the check of the
            // messages.
            EXPECT_TRUE(getter.onFilled(blocks, n)) << getter.text << " n=" << n;
            EXPECT_EQ(capture.Messages(), Messages{getter.text}) << "n=" << n;
        }
    }
}

TEST(SetupBlockGetters, OnAnEmptyListTheyWarnAndAnswerAnEmptyValue)
{
    Blocks blocks;
    kavex::test::LogCapture capture("NErrorLogger");
    for (const Getter& getter : Getters()) {
        capture.Clear();
        // Index 0 is already beyond the end of an empty list, as 0 >= 0 holds, and there is no
        // entry 0 to fall back on. The getter therefore has to make up its answer after logging
        // the usual text.
        EXPECT_TRUE(getter.onEmpty(blocks, 0)) << getter.text;
        // The text is the same as for an index beyond a filled list, so the log does not tell the
        // two cases apart.
        EXPECT_EQ(capture.Messages(), Messages{getter.text});
    }
}

} // namespace
