#pragma once
// The 8-byte formula-member records of the binary setup file: the operands of
// the formulas that the formula protocol computes. The members of one formula
// are the records with its formula index, in file order.
//
// Record: word 0 the formula index (position of the result object among the
// formula device's objects), byte 2 the operation code, byte 3 the operand
// source (0 process object, 1 constant, 2 earlier operand, 3 current time),
// bytes 4-7 the operand value (a float for a constant, else a signed 32-bit
// index).
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/CQv3SetupRecordSection.h"

class CQv3SetupFormula
    : public CQv3SetupRecordSection<CQv3SetupRecord<Gateway::Setup::Layout::FormulaMember::kSize>> {
public:
    using SFormulaMember = Record;

    CQv3SetupFormula();
    ~CQv3SetupFormula() override;

    uint32_t getMemberCount() const;

    // A member index at or above the count logs
    // "Warning: CQv3SetupFormula::<getter> memberIndex >= m_setupData.size()"
    // and answers 0.
    uint16_t getFormulaObjectIndex(uint32_t memberIndex) const;
    int32_t getOperandValue_int(uint32_t memberIndex) const;
    float getOperandValue_float(uint32_t memberIndex) const;
    uint8_t getSourceType(uint32_t memberIndex) const;
    // The operation code of the formula engine (0, 10 to 20, 100 to 108);
    // any other code logs a warning and answers 0 (a copy of the first
    // operand).
    uint32_t getOperation(uint32_t memberIndex) const;
};
