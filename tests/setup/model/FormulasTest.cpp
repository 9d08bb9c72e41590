/*
 * Checks how formulas and their operands are held in the setup model. A formula's data is spread
 * over parallel lists read with one index, so each add call has to extend every list, with null
 * where a target does not apply. Operands keep the order in which they were added, and a constant
 * operand answers the bit pattern of its float. Ownership runs from the protocol through the
 * formulas and operands to the sources, while process objects are only pointed to and must outlive
 * the formulas that use them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "ModelFixtures.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupProtocol.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace formulas_test {

using model_test::Deaths;

namespace {

// Stands in for a real operand source and reports its name when destroyed, which makes deletions
// countable. It keeps a reference to the Deaths record, so that record has to outlive every
// source.
class CountedSource : public CSetupOperandSourceCurrentTime {
public:
    CountedSource(Deaths& deaths, std::string name) : m_deaths(deaths), m_name(std::move(name)) {}
    ~CountedSource() override { m_deaths.Record(m_name); }

private:
    Deaths& m_deaths;
    std::string m_name;
};

// Holds one object of each kind. The list owns them, and the plain pointers beside it are valid
// only as long as this struct lives.
struct Objects {
    CSetupObjects list;
    CSetupObjectBase *di, *output, *ai, *ao, *counter;
    Objects()
    {
        list.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        list.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        list.addObject(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f));
        list.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 1.0f));
        list.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 1.0f, false));
        // The insertion indexes repeat the order of the addObject calls above, so a change in one
        // place needs the same change in the other.
        di = list.getObjectByInsertionIndex(0);
        output = list.getObjectByInsertionIndex(1);
        ai = list.getObjectByInsertionIndex(2);
        ao = list.getObjectByInsertionIndex(3);
        counter = list.getObjectByInsertionIndex(4);
    }
};

TEST(CSetupFormulas, EachAddOperationFillsAllSevenListsForItsKind)
{
    Objects objects;
    CSetupFormulas formulas;
    kavex::test::LogCapture capture("NErrorLogger");
    formulas.addDoFormula(objects.di, objects.output, std::make_unique<CSetupOperands>(), 100, 5, false);
    formulas.addDoFormula(objects.di, nullptr, std::make_unique<CSetupOperands>(), 0, 1, true);
    formulas.addAoFormula(objects.ai, objects.ao, std::make_unique<CSetupOperands>(), 60000, 0xFFFFFFFF, false);
    // This call takes only a delay. The last row shows what fills the rest: no targets, 0
    // executions and the first control disabled.
    formulas.addFormula(objects.counter, std::make_unique<CSetupOperands>(), 5);

    struct Row {
        CSetupObjectBase *result, *doTarget, *aoTarget;
        uint32_t delay, executions;
        bool firstControlDisabled;
    } rows[] = {
        {objects.di, objects.output, nullptr, 100, 5, false},
        {objects.di, nullptr, nullptr, 0, 1, true},
        {objects.ai, nullptr, objects.ao, 60000, 0xFFFFFFFF, false},
        {objects.counter, nullptr, nullptr, 5, 0, true},
    };
    ASSERT_EQ(formulas.getFormulaCount(), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(formulas.getResultObject(n), rows[n].result) << n;
        // Without the null entries, index 2 would miss in a list that holds only the two DO
        // formulas, and the getter would warn and fall back to entry 0.
        EXPECT_EQ(formulas.getDoObject(n), rows[n].doTarget) << n;
        EXPECT_EQ(formulas.getAoObject(n), rows[n].aoTarget) << n;
        EXPECT_NE(formulas.getOperands(n), nullptr) << n;
        EXPECT_EQ(formulas.getFormulaDelay(n), rows[n].delay) << n;
        EXPECT_EQ(formulas.getExecutionCount(n), rows[n].executions) << n;
        EXPECT_EQ(formulas.IsFirstControlDisabled(n), rows[n].firstControlDisabled) << n;
    }
    EXPECT_TRUE(capture.Messages().empty()) << "null targets are no warning";
}

TEST(CSetupOperands, KeepsOperationsAndSourcesInOrder)
{
    Objects objects;
    CSetupOperands operands;
    // The operation numbers 0, 10, 11 and 1 are deliberately unsorted, so a list that reordered
    // its operands would fail.
    operands.addOperand(0, std::make_unique<CSetupOperandSourceObject>(objects.ai));
    operands.addOperand(10, std::make_unique<CSetupOperandSourceConstant>(1.0f));
    operands.addOperand(11, std::make_unique<CSetupOperandSourceOperand>(1));
    operands.addOperand(1, std::make_unique<CSetupOperandSourceCurrentTime>());

    ASSERT_EQ(operands.getOperandCount(), 4u);
    const uint32_t operations[] = {0, 10, 11, 1};
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(operands.getOperation(n), operations[n]);
        EXPECT_EQ(operands.getSource(n)->getSourceType(), n == 0   ? CSetupOperandSourceBase::SOURCE_OBJECT
                                                          : n == 1 ? CSetupOperandSourceBase::SOURCE_CONSTANT
                                                          : n == 2 ? CSetupOperandSourceBase::SOURCE_OPERAND
                                                                   : CSetupOperandSourceBase::SOURCE_CURRENT_TIME);
    }
    EXPECT_EQ(static_cast<CSetupOperandSourceObject*>(operands.getSource(0))->getObject(), objects.ai);
    EXPECT_EQ(static_cast<CSetupOperandSourceOperand*>(operands.getSource(2))->getOperandIndex(), 1u);
    // Pins the numbers of two source types, so inserting or reordering enum values shows up here.
    EXPECT_EQ(CSetupOperandSourceBase::SOURCE_CONSTANT, 0u);
    EXPECT_EQ(CSetupOperandSourceBase::SOURCE_CURRENT_TIME, 3u);
}

TEST(CSetupOperandSourceConstant, AnswersTheFloatsIeee754Bits)
{
    // For example -2.5 is -1.25 * 2^1: sign bit 1, exponent 127 + 1 = 128 and fraction 0.25, which
    // gives 0xC0200000. The two zeros compare equal as floats and differ only in the sign bit, so
    // only a comparison of bits tells them apart.
    const struct {
        float value;
        uint32_t bits;
    } cases[] = {{1.0f, 0x3F800000}, {0.0f, 0x00000000}, {-2.5f, 0xC0200000}, {-0.0f, 0x80000000}};
    for (const auto& c : cases)
        EXPECT_EQ(CSetupOperandSourceConstant(c.value).getValue(), c.bits) << c.value;
}

TEST(CSetupFormulas, DeletingTheProtocolDeletesOperandsAndSourcesButNoObject)
{
    Deaths deaths;
    Objects objects;
    {
        // The inner scope ends the protocol's life before the checks. Deaths and objects are
        // declared outside it because they are read afterwards.
        CSetupProtocol protocol(CSetupProtocol::FORMULA, 0, true, 0);
        // The protocol takes ownership and hands back a plain pointer, which is usable only inside
        // this scope.
        auto* formulas = protocol.addSetup(std::make_unique<CSetupFormulas>());
        for (const char* name : {"first", "second"}) {
            auto operands = std::make_unique<CSetupOperands>();
            operands->addOperand(0, std::make_unique<CSetupOperandSourceObject>(objects.counter));
            operands->addOperand(1, std::make_unique<CountedSource>(deaths, name));
            formulas->addFormula(objects.counter, std::move(operands), 0);
        }
    }
    // The count must be exactly one: 0 would mean a leak and 2 a double deletion.
    EXPECT_EQ(deaths.Of("first"), 1);
    EXPECT_EQ(deaths.Of("second"), 1);
    // Both operand lists pointed to this counter. Had a source owned it, this call would read
    // freed memory.
    EXPECT_EQ(objects.counter->getType(), CSetupObjectBase::COUNTER_INPUT);
}

} // namespace

} // namespace formulas_test
