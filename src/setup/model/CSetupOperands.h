#pragma once
// The operands of one formula: per operand an operation code of the formula
// engine and a source (a constant, an earlier operand's result, a process
// object or the current time). The list owns its sources.
#include <cstdint>
#include <deque>
#include <memory>

#include "setup/model/CSetupObjectBase.h"

class CSetupOperandSourceBase {
public:
    enum ESourceType : uint32_t {
        SOURCE_CONSTANT = 0,
        SOURCE_OPERAND = 1,
        SOURCE_OBJECT = 2,
        SOURCE_CURRENT_TIME = 3,
    };

    CSetupOperandSourceBase(const CSetupOperandSourceBase&) = delete;
    CSetupOperandSourceBase& operator=(const CSetupOperandSourceBase&) = delete;
    virtual ~CSetupOperandSourceBase() = default;

    ESourceType getSourceType() const { return m_sourceType; }

protected:
    explicit CSetupOperandSourceBase(ESourceType type) : m_sourceType(type) {}

private:
    ESourceType m_sourceType;
};

class CSetupOperandSourceConstant : public CSetupOperandSourceBase {
public:
    explicit CSetupOperandSourceConstant(float value) : CSetupOperandSourceBase(SOURCE_CONSTANT), m_value(value) {}
    // The value's IEEE 754 bits (1.0 gives 0x3F800000), which the formula
    // protocol copies unchanged into its operation record.
    uint32_t getValue() const;

private:
    float m_value;
};

class CSetupOperandSourceOperand : public CSetupOperandSourceBase {
public:
    // The position of an earlier operand of the same formula.
    explicit CSetupOperandSourceOperand(uint32_t operandIndex)
        : CSetupOperandSourceBase(SOURCE_OPERAND), m_operandIndex(operandIndex)
    {
    }
    uint32_t getOperandIndex() const { return m_operandIndex; }

private:
    uint32_t m_operandIndex;
};

class CSetupOperandSourceObject : public CSetupOperandSourceBase {
public:
    // Not owned.
    explicit CSetupOperandSourceObject(CSetupObjectBase* object)
        : CSetupOperandSourceBase(SOURCE_OBJECT), m_object(object)
    {
    }
    CSetupObjectBase* getObject() const { return m_object; }

private:
    CSetupObjectBase* m_object;
};

class CSetupOperandSourceCurrentTime : public CSetupOperandSourceBase {
public:
    CSetupOperandSourceCurrentTime() : CSetupOperandSourceBase(SOURCE_CURRENT_TIME) {}
};

class CSetupOperands {
public:
    CSetupOperands() = default;
    CSetupOperands(const CSetupOperands&) = delete;
    CSetupOperands& operator=(const CSetupOperands&) = delete;
    virtual ~CSetupOperands();

    // Appends the operand and owns its source.
    void addOperand(uint32_t operation, std::unique_ptr<CSetupOperandSourceBase> source);
    uint32_t getOperandCount() const { return static_cast<uint32_t>(m_operations.size()); }

    // Entry n; n at or beyond the size logs "Warning:
    // SetupProtocolConfFormulaOperands::getOperation index >=
    // m_operations.size()" (getSource: "... getSource index >=
    // m_hSources.size()") and answers entry 0, or 0 / null when empty.
    uint32_t getOperation(uint32_t n) const;
    CSetupOperandSourceBase* getSource(uint32_t n) const;

private:
    std::deque<uint32_t> m_operations;
    std::deque<std::unique_ptr<CSetupOperandSourceBase>> m_hSources;
};
