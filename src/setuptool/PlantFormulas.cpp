/*
 * Turns formula texts into member records and back. FormulaObjects is filled first through Add,
 * since a KIND:ADDRESS operand can only be resolved among the objects already added. ParseFormula
 * then splits a text into words and builds one FormulaMemberModel per operand, asking Find for the
 * record behind a name; Encode lays such a model out as bytes. FormatFormula goes the other way,
 * asking Name for a record's text. Both directions share the operation table, the source codes and
 * the operand limits, so a change to one side needs the same change on the other.
 */
#include "setuptool/PlantFormulas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

#include "setup/binary/SetupRecordLayout.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantKeys.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace F = Gateway::Setup::Layout::FormulaMember;

namespace {

// Operand source codes of the member record.
constexpr uint8_t kSourceObject = 0;
// The operand field depends on the source: a record number for an object, the bits of a float for
// a constant, an operand number, or 0 for time.
constexpr uint8_t kSourceConstant = 1;
constexpr uint8_t kSourceOperand = 2;
constexpr uint8_t kSourceTime = 3;

// Searched by word when parsing and by code when formatting, so words and codes must both stay
// unique. Code 0 must remain the copy, because ParseFormula gives it to a first operand written
// without an operation.
const EnumName kOperations[] = {
    {"copy", 0},  {"time-of-day", 1}, {"+", 10},      {"-", 11},      {"*", 12},     {"/", 13},     {"^", 14},
    {"and", 15},  {"or", 16},         {"xor", 17},    {"<", 18},      {">", 19},     {"dp", 20},    {"not", 100},
    {"square", 101}, {"sqrt", 102},   {"sin", 103},   {"cos", 104},   {"tan", 105},  {"asin", 106}, {"acos", 107},
    {"atan", 108},
};

std::optional<uint32_t> Operation(const std::string& word)
{
    for (const EnumName& op : kOperations)
        if (word == op.name)
            return op.code;
    // The number form reaches codes without a name, but takes named ones too: "op:12" gives 12,
    // which OperationText writes back as "*".
    if (word.rfind("op:", 0) == 0) {
        char* end = nullptr;
        const long code = std::strtol(word.c_str() + 3, &end, 10);
        // The size check refuses a bare "op:", where strtol reads nothing and still stops at the
        // terminator.
        if (*end == '\0' && word.size() > 3 && code >= 0 && code <= 255)
            return static_cast<uint32_t>(code);
    }
    return std::nullopt;
}

std::string OperationText(uint32_t code)
{
    for (const EnumName& op : kOperations)
        if (op.code == code)
            return op.name;
    return "op:" + std::to_string(code);
}

bool Integer(const std::string& text, long long& out)
{
    // On an empty text strtoll also stops at the terminator, so without this check "di:" would
    // pass as address 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0';
}

} // namespace

void FormulaObjects::Add(uint32_t type, uint32_t address, uint32_t record)
{
    // Objects added in ascending order keep the flag true and cost no sort later; the first one
    // out of order clears it until ByAddress sorts again.
    if (!m_entries.empty()) {
        const Entry& last = m_entries.back();
        m_sorted = m_sorted && std::tie(last.type, last.address, last.record) <= std::tie(type, address, record);
    }
    m_entries.push_back(Entry{type, address, record});
    // Indexed by record number, so the tables grow to the highest record added. Numbers skipped on
    // the way stay false in m_known, which tells them from a real object of type 0 and address 0.
    if (record >= m_byRecord.size()) {
        m_byRecord.resize(record + 1);
        m_known.resize(record + 1);
    }
    m_byRecord[record] = {type, address};
    m_known[record] = true;
}

const std::vector<FormulaObjects::Entry>& FormulaObjects::ByAddress() const
{
    // A const lookup may reorder m_entries here, so positions in it don't survive an Add followed
    // by a lookup.
    if (!m_sorted) {
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.type, a.address, a.record) < std::tie(b.type, b.address, b.record);
        });
        m_sorted = true;
    }
    return m_entries;
}

std::optional<uint32_t> FormulaObjects::Find(uint32_t type, uint32_t address) const
{
    const std::vector<Entry>& entries = ByAddress();
    // The search key leaves out the record, so it lands on the first of several entries with the
    // same type and address; duplicates are then neighbours and one look at the next entry finds
    // them.
    const auto first = std::lower_bound(entries.begin(), entries.end(), std::make_pair(type, address),
                                        [](const Entry& e, const std::pair<uint32_t, uint32_t>& key) {
                                            return std::tie(e.type, e.address) < std::tie(key.first, key.second);
                                        });
    // Exactly one record of that kind and address.
    if (first == entries.end() || first->type != type || first->address != address)
        return std::nullopt;
    const auto next = first + 1;
    if (next != entries.end() && next->type == type && next->address == address)
        return std::nullopt;
    return first->record;
}

std::optional<std::string> FormulaObjects::Name(uint32_t record) const
{
    if (record >= m_known.size() || !m_known[record])
        return std::nullopt;
    const auto [type, address] = m_byRecord[record];
    // With records 4 and 9 both at type 0, address 11, Find gives nullopt and neither gets a name;
    // FormatFormula then writes "@4" or "@9".
    if (Find(type, address) != record)
        return std::nullopt;
    // The first kind with the code wins: "di" and "link-state" share code 0, and "di" stands first
    // in the table.
    for (const EnumName& kind : ObjectKindNames())
        if (kind.code == type)
            return std::string(kind.name) + ":" + std::to_string(address);
    return std::nullopt;
}

Bytes FormulaMemberModel::Encode() const
{
    Bytes m(L::FormulaMemberRecord().size, 0);
    L::Set(F::formulaObjectIndex, m.data(), formula);
    L::Set(F::operation, m.data(), operation);
    L::Set(F::sourceType, m.data(), source);
    L::Set(F::operandValue, m.data(), operand);
    return m;
}

// One pass over the words, with the operation held in pending until its operand arrives. With
// di:11 at record 4, "di:11 + 2.5" gives operation 0, source 0, operand 4, then operation 10,
// source 1, operand 0x40200000.
std::optional<std::vector<FormulaMemberModel>> ParseFormula(const std::string& text, uint32_t position,
                                                            const FormulaObjects& objects, std::string& error,
                                                            std::string& unnamed)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty()) {
        error = "expected OPERAND [OP OPERAND]...";
        return std::nullopt;
    }
    std::vector<FormulaMemberModel> members;
    // Outside the range of operation codes, since 0 is itself an operation (copy).
    constexpr int64_t kNone = -1;
    int64_t pending = kNone;  // the operation read before the next operand
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Once there is a member, a second operation word in a row is not caught here but goes on
        // to the operand branches, which refuse it: "1 + *" ends with "*" reported as not an
        // operand.
        const std::string& word = words[i];
        // An operation stands before each operand but the first (where it may).
        if (auto op = Operation(word); op && (pending == kNone || members.empty())) {
            if (pending != kNone) {
                error = "two operations in a row at \"" + word + "\"";
                return std::nullopt;
            }
            pending = *op;
            continue;
        }
        if (!members.empty() && pending == kNone) {
            error = "expected an operation before \"" + word + "\"";
            return std::nullopt;
        }
        FormulaMemberModel m;
        m.formula = position;
        m.operation = pending == kNone ? 0u : static_cast<uint32_t>(pending);
        pending = kNone;
        long long number = 0;
        const auto colon = word.find(':');
        if (word == "time") {
            // This must come before the KIND:ADDRESS branch, which would take "operand" for an
            // object kind. The upper limit is the one FormatFormula keeps to.
            m.source = kSourceTime;
        } else if (word.rfind("operand:", 0) == 0 && Integer(word.substr(8), number) && number >= 0 &&
                   number <= 0x7FFFFFFF) {
            m.source = kSourceOperand;
            m.operand = static_cast<uint32_t>(number);
        } else if (word[0] == '@' && Integer(word.substr(1), number) && number >= 0 && number <= 0x7FFFFFFF) {
            m.source = kSourceObject;
            m.operand = static_cast<uint32_t>(number);
        } else if (colon != std::string::npos && colon > 0 && Integer(word.substr(colon + 1), number)) {
            const std::string kind = word.substr(0, colon);
            std::optional<uint32_t> type;
            for (const EnumName& k : ObjectKindNames())
                if (kind == k.name)
                    type = k.code;
            if (!type) {
                error = "\"" + kind + "\" is not an object kind (di, ai, counter, do, ao, do2)";
                return std::nullopt;
            }
            // A negative address is reported as unnamed without a lookup, as the cast would turn
            // -1 into 4294967295.
            const auto record = number < 0 ? std::nullopt : objects.Find(*type, static_cast<uint32_t>(number));
            if (!record) {
                unnamed = word;
                return std::nullopt;
            }
            m.source = kSourceObject;
            m.operand = *record;
        } else {
            char* end = nullptr;
            const double value = std::strtod(word.c_str(), &end);
            if (*end != '\0' || word.empty()) {
                error = "\"" + word + "\" is not an operand: expected KIND:ADDRESS, @RECORD, a number, operand:N or time";
                return std::nullopt;
            }
            // The record holds the constant as single precision bits, so 1.5 is stored as
            // 0x3FC00000; memcpy copies them without converting the value to an integer.
            const float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            m.source = kSourceConstant;
            m.operand = bits;
        }
        members.push_back(m);
    }
    // Catches "di:1 +" and also a text of one operation alone.
    if (pending != kNone) {
        error = "the formula ends with an operation";
        return std::nullopt;
    }
    return members;
}

std::optional<std::string> FormatFormula(const std::vector<const Bytes*>& members, const FormulaObjects& objects)
{
    std::string text;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const uint8_t* m = members[i]->data();
        const uint32_t op = L::Get(F::operation, m);
        const uint32_t value = L::Get(F::operandValue, m);
        // A copy is left out only before the first operand, where ParseFormula supplies it; later
        // members need even "copy" written, or the text would be refused when read back.
        if (i > 0 || op != 0)
            text += (text.empty() ? "" : " ") + OperationText(op);
        std::string operand;
        switch (L::Get(F::sourceType, m)) {
        case kSourceObject:
            operand = objects.Name(value).value_or("@" + std::to_string(value));
            if (value > 0x7FFFFFFF)
                return std::nullopt;
            break;
        case kSourceConstant: {
            float f;
            std::memcpy(&f, &value, sizeof f);
            // Infinities and NaN are given no text form.
            if (!std::isfinite(f))
                return std::nullopt;
            operand = FloatText(f);
            break;
        }
        case kSourceOperand:
            if (value > 0x7FFFFFFF)
                return std::nullopt;
            operand = "operand:" + std::to_string(value);
            break;
        case kSourceTime:
            // The word "time" has no room for a value and reads back as operand 0, so another
            // value would be lost.
            if (value != 0)
                return std::nullopt;
            operand = "time";
            break;
        default: return std::nullopt;
        }
        text += (text.empty() ? "" : " ") + operand;
    }
    return text;
}

} // namespace Gateway::SetupTool
