#include "setup/binary/CQv3SetupFormula.h"

#include <string>

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupRecordLayout.h"

namespace MemberLayout = Gateway::Setup::Layout::FormulaMember;

CQv3SetupFormula::CQv3SetupFormula() = default;
CQv3SetupFormula::~CQv3SetupFormula() = default;

void CQv3SetupFormula::clear()
{
    m_setupData.clear();
}

bool CQv3SetupFormula::readFromFile(FILE* file, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        SFormulaMember member;
        if (!readBytes(file, member.data(), SFormulaMember::size)) {
            return false;
        }
        m_setupData.push_back(member);
    }
    return true;
}

uint16_t CQv3SetupFormula::writeToFile(FILE* file, uint32_t index) const
{
    const SFormulaMember* member = record(index, "writeToFile");
    return member ? writeBytes(file, member->data(), SFormulaMember::size) : 0;
}

uint32_t CQv3SetupFormula::getMemberCount() const
{
    return static_cast<uint32_t>(m_setupData.size());
}

const CQv3SetupFormula::SFormulaMember* CQv3SetupFormula::record(uint32_t memberIndex,
                                                                 const char* getter) const
{
    if (memberIndex >= m_setupData.size()) {
        NErrorLogger::logError(std::string("Warning: CQv3SetupFormula::") + getter
                               + " memberIndex >= m_setupData.size()");
        return nullptr;
    }
    return &m_setupData[memberIndex];
}

uint16_t CQv3SetupFormula::getFormulaObjectIndex(uint32_t memberIndex) const
{
    const SFormulaMember* member = record(memberIndex, "getFormulaObjectIndex");
    return member ? member->get<MemberLayout::formulaObjectIndex>() : 0;
}

int32_t CQv3SetupFormula::getOperandValue_int(uint32_t memberIndex) const
{
    const SFormulaMember* member = record(memberIndex, "getOperandValue_int");
    return member ? static_cast<int32_t>(member->get<MemberLayout::operandValue>()) : 0;
}

float CQv3SetupFormula::getOperandValue_float(uint32_t memberIndex) const
{
    const SFormulaMember* member = record(memberIndex, "getOperandValue_float");
    return member ? member->getFloat<MemberLayout::operandValue>() : 0.0f;
}

uint8_t CQv3SetupFormula::getSourceType(uint32_t memberIndex) const
{
    const SFormulaMember* member = record(memberIndex, "getSourceType");
    return member ? member->get<MemberLayout::sourceType>() : 0;
}

uint32_t CQv3SetupFormula::getOperation(uint32_t memberIndex) const
{
    const SFormulaMember* member = record(memberIndex, "getOperation");
    if (member == nullptr) {
        return 0;
    }
    const uint32_t code = member->get<MemberLayout::operation>();
    if (code == 0 || (code >= 10 && code <= 20) || (code >= 100 && code <= 108)) {
        return code;
    }
    NErrorLogger::logError("Warning: CQv3SetupFormula::getOperation illegal operation code");
    return 0;
}
