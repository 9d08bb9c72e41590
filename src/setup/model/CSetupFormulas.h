#pragma once
// The formulas of the formula protocol (block code 3): per formula its result
// object, an optional output target (a DO for a DI result, an AO for an AI
// result), its operands (owned), delay, execution count and
// first-control-disabled flag, kept in parallel lists.
#include <cstdint>
#include <deque>
#include <memory>

#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupProtocolConfBase.h"

class CSetupFormulas : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = Formulas;

    CSetupFormulas() = default;
    ~CSetupFormulas() override;

    ESetupType getType() const override { return kSetupType; }

    // A formula with a DI result and a DO target (null allowed), no AO target.
    void addDoFormula(CSetupObjectBase* result, CSetupObjectBase* doObject, std::unique_ptr<CSetupOperands> operands,
                      uint32_t delay, uint32_t executionCount, bool isFirstControlDisabled);
    // A formula with an AI result and an AO target (null allowed), no DO target.
    void addAoFormula(CSetupObjectBase* result, CSetupObjectBase* aoObject, std::unique_ptr<CSetupOperands> operands,
                      uint32_t delay, uint32_t executionCount, bool isFirstControlDisabled);
    // A formula with a counter result: no targets, execution count 0,
    // first control disabled.
    void addFormula(CSetupObjectBase* result, std::unique_ptr<CSetupOperands> operands, uint32_t delay);

    uint32_t getFormulaCount() const { return static_cast<uint32_t>(m_hFormulaOperands.size()); }

    // Entry n of each list. n at or beyond the list's size logs the getter's
    // warning ("Warning: CSetupFormulas::getResultObject index >=
    // m_hResultObjects.size()" and its likes) and answers entry 0, or null,
    // 0 or false when the list is empty.
    CSetupObjectBase* getResultObject(uint32_t n) const;
    CSetupObjectBase* getDoObject(uint32_t n) const;
    CSetupObjectBase* getAoObject(uint32_t n) const;
    CSetupOperands* getOperands(uint32_t n) const;
    uint32_t getFormulaDelay(uint32_t n) const;
    uint32_t getExecutionCount(uint32_t n) const;
    bool IsFirstControlDisabled(uint32_t n) const;

private:
    void append(CSetupObjectBase* result, CSetupObjectBase* doObject, CSetupObjectBase* aoObject,
                std::unique_ptr<CSetupOperands> operands, uint32_t delay, uint32_t executionCount,
                bool isFirstControlDisabled);

    std::deque<CSetupObjectBase*> m_hResultObjects;
    std::deque<CSetupObjectBase*> m_hDoObjects;
    std::deque<CSetupObjectBase*> m_hAoObjects;
    std::deque<std::unique_ptr<CSetupOperands>> m_hFormulaOperands;
    std::deque<uint32_t> mFormulaDelays;
    std::deque<uint32_t> m_executionCounts;
    std::deque<bool> mIsFirstControlDisabled;
};
