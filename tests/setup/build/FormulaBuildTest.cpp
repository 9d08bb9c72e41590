// Formulas of the formula device: results, output targets, timing and the
// operands built from the formula member records.
#include <stdexcept>

#include <gtest/gtest.h>

#include "BuildFixture.h"
#include "LogCapture.h"

using namespace buildtest;
using kavex::test::FormulaMember;

namespace {

// Records 0 to 4 are ordinary objects (on port 0), records 5 on the formula
// device's.
SetupFileBuilder FormulaFile(const std::vector<ObjectRecord>& results, const std::vector<FormulaMember>& members)
{
    // Subdevices claim object records by count in file order, so the first device's 5 must match
    // the five records listed here. The formula device takes everything after them: with five
    // results it owns records 5 to 9. Adding an ordinary record moves every result, and the tests
    // that name record 5 as the first formula would no longer match.
    SetupFileBuilder file;
    file.ports = {MasterPort()};
    file.objects = {
        ObjectRecord::Ai(10),  // 0
        ObjectRecord::Cn(11),  // 1
        ObjectRecord::Do(20),  // 2
        ObjectRecord::Ao(21),  // 3
        ObjectRecord::Di(22),  // 4
    };
    file.objects.insert(file.objects.end(), results.begin(), results.end());
    file.subdevices = {Device(0, 5), Device(kavex::test::kFormulaDevicePort, static_cast<uint16_t>(results.size()))};
    file.formulaMembers = members;
    return file;
}

// Builds a constant member first, so the value is filled in, and then overwrites the type code.
// This way a test can write a code for which the named makers offer nothing, such as 7.
FormulaMember RawSource(uint16_t formula, uint8_t sourceType, float value)
{
    FormulaMember member = FormulaMember::Constant(formula, 0, value);
    member.sourceType = sourceType;
    return member;
}

} // namespace

TEST(FormulaBuild, ResultsTargetsAndTimingFollowTheResultRecords)
{
    BuildSetup setup;
    setup.Load(FormulaFile(
        {
            ObjectRecord::Di(30, 20).FormulaExecutionCode(2).FormulaDelayInMinutes(true).FormulaDelayCount(3)
                .FirstControlEnabled(true),                                       // 5: DI, target DO 20
            ObjectRecord::Ai(31, 21).FormulaExecutionCode(3).FormulaDelayCount(3),  // 6: AI, target AO 21
            ObjectRecord::Cn(32, 20).FormulaDelayCount(1),                         // 7: counter
            ObjectRecord::Do(33),                                                 // 8: no formula kind
            ObjectRecord::Di(34, 21),  // 9: DI whose target names an AO: none
        },
        {}));

    // The capture starts before the build because the warning checked below is logged during
    // configureFormulas.
    kavex::test::LogCapture warnings("NErrorLogger");
    std::unique_ptr<CSetupFormulas> formulas = setup.configureFormulas(5, 5, nullptr);
    // Five records give four formulas: the DO of record 8 is skipped with a warning and leaves no
    // gap. From there on the formula index lags the record, so record 9 is formula 3.
    ASSERT_EQ(formulas->getFormulaCount(), 4u);
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureFormulas illegal object type"));

    EXPECT_EQ(formulas->getResultObject(0), setup.Object(5));
    EXPECT_EQ(formulas->getDoObject(0), setup.Object(2));
    EXPECT_EQ(formulas->getAoObject(0), nullptr);
    // A delay count of 3 in minutes is 3 * 60000 = 180000 ms. Formula 1 has the same count without
    // the minutes flag and gives 3 * 100 = 300, so the plain unit is 100 ms.
    EXPECT_EQ(formulas->getFormulaDelay(0), 180000u);
    EXPECT_EQ(formulas->getExecutionCount(0), 5u);
    EXPECT_FALSE(formulas->IsFirstControlDisabled(0));

    EXPECT_EQ(formulas->getResultObject(1), setup.Object(6));
    EXPECT_EQ(formulas->getAoObject(1), setup.Object(3));
    EXPECT_EQ(formulas->getDoObject(1), nullptr);
    EXPECT_EQ(formulas->getFormulaDelay(1), 300u);
    // Execution code 3 comes out as the largest uint32_t, whereas code 2 gave a count of 5 above.
    EXPECT_EQ(formulas->getExecutionCount(1), static_cast<uint32_t>(-1));
    EXPECT_TRUE(formulas->IsFirstControlDisabled(1));

    EXPECT_EQ(formulas->getResultObject(2), setup.Object(7));
    // Record 7 names DO 20, yet a counter formula takes no target, and its execution count stays
    // 0. Only the delay is read from the record: 1 * 100 = 100.
    EXPECT_EQ(formulas->getDoObject(2), nullptr);
    EXPECT_EQ(formulas->getFormulaDelay(2), 100u);
    EXPECT_EQ(formulas->getExecutionCount(2), 0u);
    EXPECT_TRUE(formulas->IsFirstControlDisabled(2));

    // A target of the wrong kind costs only the target. The formula itself is still built, with a
    // null DO.
    EXPECT_EQ(formulas->getResultObject(3), setup.Object(9));
    EXPECT_EQ(formulas->getDoObject(3), nullptr);
}

TEST(FormulaBuild, OperandsAreTheMembersOfTheFormulaPositionInFileOrder)
{
    BuildSetup setup;
    // The first argument of each member is the position of its formula within the formula device,
    // not a record number. The members of the three formulas are interleaved on purpose, so each
    // build has to pick out its own.
    setup.Load(FormulaFile({ObjectRecord::Di(30), ObjectRecord::Ai(31), ObjectRecord::Cn(32)},
                           {
                               FormulaMember::Object(0, 0, 4),        // DI formula: DI of record 4
                               FormulaMember::Object(1, 0, 4),        // AI formula: a DI, kept with a warning
                               FormulaMember::Constant(0, 10, 1.5f),  //
                               FormulaMember::Operand(0, 11, 1),      // operand 1 exists
                               FormulaMember::Operand(0, 11, 3),      // only 0 to 2 exist: dropped
                               FormulaMember::Time(0, 12),            //
                               RawSource(0, 7, 2.0f),                 // unknown source: a constant
                               FormulaMember::Object(2, 0, 1),        // counter formula: the counter
                               FormulaMember::Object(2, 10, 0),       // counter formula: an AI, dropped
                               FormulaMember::Operand(2, 10, -1),     // no operand -1: dropped
                           }));

    kavex::test::LogCapture warnings("NErrorLogger");
    std::unique_ptr<CSetupOperands> di = setup.configureFormulaOperands(5, 0);
    // Position 0 has six members and keeps five. When the second Operand member is read, three
    // operands exist, so index 3 fails the 3 >= 3 check. The dropped member leaves no gap: the
    // time source becomes operand 3 and the unknown source operand 4.
    ASSERT_EQ(di->getOperandCount(), 5u);
    EXPECT_EQ(di->getSource(0)->getSourceType(), CSetupOperandSourceBase::SOURCE_OBJECT);
    EXPECT_EQ(static_cast<CSetupOperandSourceObject*>(di->getSource(0))->getObject(), setup.Object(4));
    EXPECT_EQ(di->getOperation(1), 10u);
    EXPECT_EQ(static_cast<CSetupOperandSourceConstant*>(di->getSource(1))->getValue(), 0x3FC00000u);  // 1.5
    EXPECT_EQ(static_cast<CSetupOperandSourceOperand*>(di->getSource(2))->getOperandIndex(), 1u);
    EXPECT_EQ(di->getSource(3)->getSourceType(), CSetupOperandSourceBase::SOURCE_CURRENT_TIME);
    EXPECT_EQ(di->getOperation(3), 12u);
    EXPECT_EQ(static_cast<CSetupOperandSourceConstant*>(di->getSource(4))->getValue(), 0x40000000u);  // 2.0
    EXPECT_TRUE(
        warnings.Contains("Warning: CQv3Setup::configureFormulaOperands operandIndex >= operands->getOperandCount()"));
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureFormulaOperands illegal source type"));

    // A DI in an AI formula is only warned about and stays, unlike the AI in the counter formula
    // below, which is lost.
    std::unique_ptr<CSetupOperands> ai = setup.configureFormulaOperands(5, 1);
    ASSERT_EQ(ai->getOperandCount(), 1u);
    EXPECT_EQ(static_cast<CSetupOperandSourceObject*>(ai->getSource(0))->getObject(), setup.Object(4));
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureFormulaOperands not ANALOG_INPUT"));

    // A counter formula's object operand is the counter itself.
    std::unique_ptr<CSetupOperands> cn = setup.configureFormulaOperands(5, 2);
    // One of three members remains: record 0 is an AI and no counter, and -1 is never a valid
    // operand index.
    ASSERT_EQ(cn->getOperandCount(), 1u);
    EXPECT_EQ(cn->getSource(0)->getSourceType(), CSetupOperandSourceBase::SOURCE_OBJECT);
    EXPECT_EQ(static_cast<CSetupOperandSourceObject*>(cn->getSource(0))->getObject(), setup.Object(1));
    EXPECT_TRUE(warnings.Contains("Warning: CQv3Setup::configureFormulaOperands not COUNTER_INPUT"));
}

TEST(FormulaBuild, OperandNamingARecordBeyondTheFileStopsTheBuild)
{
    BuildSetup setup;
    // Five ordinary records and one result make records 0 to 5, so 6 is the first number beyond
    // the file. Unlike a bad operand index, which is dropped with a warning, this ends the whole
    // build with an exception.
    setup.Load(FormulaFile({ObjectRecord::Di(30)}, {FormulaMember::Object(0, 0, 6)}));
    EXPECT_THROW(setup.configureFormulas(5, 1, nullptr), std::logic_error);
}
