/*
 * Decodes the fields of formula-member records by member index and narrows or reinterprets each
 * value to the type its getter returns. The operand value has two getters over the same field, so
 * a caller reads the source type first to know which one applies. The operation code is the one
 * field checked against a list of accepted values.
 */
#include "setup/binary/CQv3SetupFormula.h"

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupRecordLayout.h"

namespace MemberLayout = Gateway::Setup::Layout::FormulaMember;

CQv3SetupFormula::CQv3SetupFormula() : CQv3SetupRecordSection("CQv3SetupFormula", "memberIndex") {}
CQv3SetupFormula::~CQv3SetupFormula() = default;

uint32_t CQv3SetupFormula::getMemberCount() const
{
    return m_setupData.size();
}

uint16_t CQv3SetupFormula::getFormulaObjectIndex(uint32_t memberIndex) const
{
    return static_cast<uint16_t>(
        m_setupData.get<MemberLayout::formulaObjectIndex>(memberIndex, "getFormulaObjectIndex", 0));
}

int32_t CQv3SetupFormula::getOperandValue_int(uint32_t memberIndex) const
{
    return static_cast<int32_t>(m_setupData.get<MemberLayout::operandValue>(memberIndex, "getOperandValue_int", 0));
}

float CQv3SetupFormula::getOperandValue_float(uint32_t memberIndex) const
{
    // Takes the record itself because the operand bytes must be read as a float here, where
    // getOperandValue_int reads them as a signed index.
    const SFormulaMember* member = m_setupData.at(memberIndex, "getOperandValue_float");
    return member ? member->getFloat<MemberLayout::operandValue>() : 0.0f;
}

uint8_t CQv3SetupFormula::getSourceType(uint32_t memberIndex) const
{
    return static_cast<uint8_t>(m_setupData.get<MemberLayout::sourceType>(memberIndex, "getSourceType", 0));
}

uint32_t CQv3SetupFormula::getOperation(uint32_t memberIndex) const
{
    const SFormulaMember* member = m_setupData.at(memberIndex, "getOperation");
    if (member == nullptr) {
        return 0;
    }
    const uint32_t code = member->get<MemberLayout::operation>();
    // Code 15 or 104 passes through; 9, 21 or 99 falls to the warning below.
    if (code == 0 || (code >= 10 && code <= 20) || (code >= 100 && code <= 108)) {
        return code;
    }
    NErrorLogger::logError("Warning: CQv3SetupFormula::getOperation illegal operation code");
    return 0;
}
