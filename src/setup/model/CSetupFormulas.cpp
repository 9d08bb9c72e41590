/*
 * Stores formulas as seven parallel lists in which one position describes one formula. The three
 * add methods differ in the targets they pass and all go through append, which keeps the lists in
 * step; each getter then reads one list by that position. Operands are owned here, while result
 * and target objects are plain pointers that this class never deletes.
 */
#include "setup/model/CSetupFormulas.h"

#include "setup/model/ListAccess.h"

using SetupModel::CopyOrFirst;
using SetupModel::EntryOrFirst;

CSetupFormulas::~CSetupFormulas()
{
    // Deletes the operands in the order they were added; the deque's destructor then finds only
    // null pointers.
    for (auto& operands : m_hFormulaOperands)
        operands.reset();
}

// Adds one entry to each list, null targets included, so that position n means the same formula in
// all of them. If null targets were skipped, an AO formula followed by a DO formula would leave
// the DO target at position 0 instead of 1.
void CSetupFormulas::append(CSetupObjectBase* result, CSetupObjectBase* doObject, CSetupObjectBase* aoObject,
                            std::unique_ptr<CSetupOperands> operands, uint32_t delay, uint32_t executionCount,
                            bool isFirstControlDisabled)
{
    m_hResultObjects.push_back(result);
    m_hDoObjects.push_back(doObject);
    m_hAoObjects.push_back(aoObject);
    m_hFormulaOperands.push_back(std::move(operands));
    mFormulaDelays.push_back(delay);
    m_executionCounts.push_back(executionCount);
    mIsFirstControlDisabled.push_back(isFirstControlDisabled);
}

void CSetupFormulas::addDoFormula(CSetupObjectBase* result, CSetupObjectBase* doObject,
                                  std::unique_ptr<CSetupOperands> operands, uint32_t delay, uint32_t executionCount,
                                  bool isFirstControlDisabled)
{
    append(result, doObject, nullptr, std::move(operands), delay, executionCount, isFirstControlDisabled);
}

void CSetupFormulas::addAoFormula(CSetupObjectBase* result, CSetupObjectBase* aoObject,
                                  std::unique_ptr<CSetupOperands> operands, uint32_t delay, uint32_t executionCount,
                                  bool isFirstControlDisabled)
{
    append(result, nullptr, aoObject, std::move(operands), delay, executionCount, isFirstControlDisabled);
}

void CSetupFormulas::addFormula(CSetupObjectBase* result, std::unique_ptr<CSetupOperands> operands, uint32_t delay)
{
    // Neither target is set, so getDoObject and getAoObject both answer null for this position.
    append(result, nullptr, nullptr, std::move(operands), delay, 0, true);
}

CSetupObjectBase* CSetupFormulas::getResultObject(uint32_t n) const
{
    // With three formulas stored, n = 5 logs the warning and answers the result of formula 0, so a
    // loop has to stop at getFormulaCount.
    return CopyOrFirst(m_hResultObjects, n,
                       "Warning: CSetupFormulas::getResultObject index >= m_hResultObjects.size()");
}

CSetupObjectBase* CSetupFormulas::getDoObject(uint32_t n) const
{
    return CopyOrFirst(m_hDoObjects, n, "Warning: CSetupFormulas::getDoObject index >= m_hDoObjects.size()");
}

CSetupObjectBase* CSetupFormulas::getAoObject(uint32_t n) const
{
    return CopyOrFirst(m_hAoObjects, n, "Warning: CSetupFormulas::getAoObject index >= m_hAoObjects.size()");
}

CSetupOperands* CSetupFormulas::getOperands(uint32_t n) const
{
    // A unique_ptr can't be copied, so the entry is read in place instead of through CopyOrFirst;
    // the list keeps ownership of what is answered.
    const auto* entry = EntryOrFirst(m_hFormulaOperands, n,
                                     "Warning: CSetupFormulas::getOperands index >= m_hFormulaOperands.size()");
    // Null can mean an empty list or a formula stored without operands.
    return entry ? entry->get() : nullptr;
}

uint32_t CSetupFormulas::getFormulaDelay(uint32_t n) const
{
    return CopyOrFirst(mFormulaDelays, n,
                       "Warning: CSetupFormulas::getFormulaDelay index >= mFormulaDelays.size()");
}

uint32_t CSetupFormulas::getExecutionCount(uint32_t n) const
{
    // The text names the delay list, but the execution-count list is tested.
    return CopyOrFirst(m_executionCounts, n,
                       "Warning: CSetupFormulas::getExecutionCount index >= mFormulaDelays.size()");
}

bool CSetupFormulas::IsFirstControlDisabled(uint32_t n) const
{
    return CopyOrFirst(mIsFirstControlDisabled, n,
                       "Warning: CSetupFormulas::IsFirstControlDisabled index >= mIsFirstControlDisabled.size()");
}
