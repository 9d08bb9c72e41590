#pragma once
// Formula texts of a plant description and the formula member records they
// stand for. A formula is "OPERAND [OP OPERAND]...": each operand is one
// member record, combined with the running value by the operation before it
// (the first operand's operation, when not written, is a copy).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setuptool/SetupFileImage.h"

namespace Gateway::SetupTool {

// The objects operands name: by kind and address (KIND:ADDRESS), or by record.
class FormulaObjects {
public:
    void Add(uint32_t type, uint32_t address, uint32_t record);
    // The record of the object; nullopt when there is none or more than one.
    std::optional<uint32_t> Find(uint32_t type, uint32_t address) const;
    // The name KIND:ADDRESS of a record when it names only that record.
    std::optional<std::string> Name(uint32_t record) const;

private:
    struct Entry {
        uint32_t type, address, record;
    };
    // By kind and address, then record: sorted when first asked (a plant
    // adds up to 65,535 objects; two maps of them cost more than the
    // formulas that use them).
    const std::vector<Entry>& ByAddress() const;

    mutable std::vector<Entry> m_entries;
    mutable bool m_sorted = true;
    std::vector<std::pair<uint32_t, uint32_t>> m_byRecord;  // kind and address by record
    std::vector<bool> m_known;                              // records added
};

// A formula member record as a formula's text gives it: the formula (its
// result's position in the formulas device), the operation that combines the
// operand with the running value, and the operand (its source and value).
struct FormulaMemberModel {
    uint32_t formula = 0;
    uint32_t operation = 0;
    uint32_t source = 0;
    uint32_t operand = 0;

    // Its record.
    Bytes Encode() const;
};

// The member records of the formula at position (its result's place in the
// formulas device), each operand KIND:ADDRESS the record of the one object
// of objects it names. nullopt at the first word that stops it: a text that
// is not a formula (error says why), or an operand KIND:ADDRESS that names no
// object or more than one (unnamed holds it, error stays empty).
std::optional<std::vector<FormulaMemberModel>> ParseFormula(const std::string& text, uint32_t position,
                                                            const FormulaObjects& objects, std::string& error,
                                                            std::string& unnamed);
// The text of a formula's member records (all of one formula, in order);
// nullopt when some member has no text form that reads back the same.
std::optional<std::string> FormatFormula(const std::vector<const Bytes*>& members, const FormulaObjects& objects);

} // namespace Gateway::SetupTool
