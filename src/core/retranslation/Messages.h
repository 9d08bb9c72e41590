#pragma once
// The typed retranslation messages. A message is made by one side, queued in
// the translator and handled by the one consumer that pops it; it is never
// shared, so it needs no lock of its own.
#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "core/retranslation/Data.h"

namespace Retranslation2 {

// Type 1: restart with the given code.
class ResetCommand : public DataTemplate<1> {
public:
    explicit ResetCommand(uint32_t code) : m_code(code) {}
    uint32_t GetCode() const { return m_code; }
    void ToStream(std::ostream& out) const override { out << "Reset command: " << m_code; }

private:
    uint32_t m_code;
};

// Types 2 (general block), 3 (whole setup file) and 9 (error log): read count
// bytes from the byte offset index.
template <uint32_t N>
class ReadSetup : public DataTemplate<N> {
    static_assert(N == 2 || N == 3 || N == 9, "read requests are types 2, 3 and 9");

public:
    ReadSetup(uint32_t index, uint32_t count) : m_index(index), m_count(count) {}
    uint32_t GetIndex() const { return m_index; }
    uint32_t GetCount() const { return m_count; }
    void ToStream(std::ostream& out) const override
    {
        out << "Read setup type: " << N << " index: " << m_index << " count: " << m_count;
    }

private:
    uint32_t m_index;
    uint32_t m_count;
};

// Types 4 (setup file bytes), 5 (general block bytes), 6 (confirmation of a
// written slice) and 10 (error log bytes): a payload that starts at the byte
// offset index.
template <uint32_t N>
class SetupDataTemplate : public DataTemplate<N> {
    static_assert(N == 4 || N == 5 || N == 6 || N == 10, "setup data are types 4, 5, 6 and 10");

public:
    explicit SetupDataTemplate(uint32_t index) : m_index(index) {}
    uint32_t GetIndex() const { return m_index; }
    uint32_t GetCount() const { return static_cast<uint32_t>(m_payload.size()); }
    // Byte i of the payload; a position past the end throws std::out_of_range.
    uint8_t GetByte(uint32_t i) const { return m_payload.at(i); }
    void AddByte(uint8_t byte) { m_payload.push_back(byte); }
    void AddBytes(const uint8_t* data, uint32_t n)
    {
        if (n != 0)
            m_payload.insert(m_payload.end(), data, data + n);
    }
    const std::vector<uint8_t>& GetBytes() const { return m_payload; }
    void ToStream(std::ostream& out) const override
    {
        out << "SetupDataTemplate type: " << N << " index: " << m_index << " count: " << m_payload.size();
    }

private:
    uint32_t m_index;
    std::vector<uint8_t> m_payload;
};

// Types 7 (I/O-module values to write) and 8 (their confirmation): values by
// information-object address, in ascending address order.
template <uint32_t N>
class IoModuleSetupDataTemplate : public DataTemplate<N> {
    static_assert(N == 7 || N == 8, "I/O-module data are types 7 and 8");

public:
    using Values = std::map<uint32_t, uint16_t>;

    // Storing an address again replaces its value.
    void SetValue(uint32_t address, uint16_t value) { m_values[address] = value; }
    uint32_t GetCount() const { return static_cast<uint32_t>(m_values.size()); }
    const Values& GetValues() const { return m_values; }
    void ToStream(std::ostream& out) const override
    {
        out << "IoModuleSetupData type: " << N << " count: " << m_values.size();
    }

private:
    Values m_values;
};

} // namespace Retranslation2
