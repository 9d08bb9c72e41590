/*
 * Keeps a formula's operands as two parallel lists, operations and sources, which one append fills
 * together and which are read back by the same position.
 */
#include "setup/model/CSetupOperands.h"

#include <cstring>

#include "setup/model/ListAccess.h"

uint32_t CSetupOperandSourceConstant::getValue() const
{
    static_assert(sizeof(float) == sizeof(uint32_t), "float must be IEEE 754 single precision");
    uint32_t bits = 0;
    // Copies the bit pattern instead of converting the number: 2.5 gives 0x40200000, where a cast
    // would give 2.
    std::memcpy(&bits, &m_value, sizeof bits);
    return bits;
}

CSetupOperands::~CSetupOperands()
{
    // Releases the sources first to last; the standard leaves a deque's own destruction order
    // open.
    for (auto& source : m_hSources)
        source.reset();
}

void CSetupOperands::addOperand(uint32_t operation, std::unique_ptr<CSetupOperandSourceBase> source)
{
    m_operations.push_back(operation);
    // Both lists must grow together, or position n would pair an operation with another operand's
    // source.
    m_hSources.push_back(std::move(source));
}

uint32_t CSetupOperands::getOperation(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_operations, n, "Warning: SetupProtocolConfFormulaOperands::getOperation index >= m_operations.size()");
    return entry ? *entry : 0;
}

CSetupOperandSourceBase* CSetupOperands::getSource(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_hSources, n, "Warning: SetupProtocolConfFormulaOperands::getSource index >= m_hSources.size()");
    return entry ? entry->get() : nullptr;
}
