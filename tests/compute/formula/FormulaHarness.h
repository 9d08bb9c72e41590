/*
 * Lets a test play the engine's surroundings: it builds configuration records and core messages
 * from plain arguments and collects the answers. All input goes to the one handle made in the
 * constructor, and Put and PutBytes only hand a message over. Answers are collected by Step, which
 * runs the engine once and empties its output, or by Drain, which empties it without running. Each
 * answer becomes an EngineOutput whose bytes are read by offset.
 */
#pragma once
// Drives one formula engine through its six plain functions: configuration
// records in, core messages in, steps, and the messages for the core out.
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "compute/formula/FormulaEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"

class CProtocol;

namespace kavex::test {

// One message the engine handed to the core.
struct EngineOutput {
    uint32_t code;
    std::vector<uint8_t> bytes;

    // The offset counts from the start of the message bytes and is unchecked here, so four bytes
    // must be present from it on; Byte throws std::out_of_range instead.
    uint32_t U32(std::size_t offset) const
    {
        return protocol::Event::Bytes::LoadU32(bytes.data() + offset);
    }
    float F32(std::size_t offset) const { return protocol::Event::Bytes::LoadF32(bytes.data() + offset); }
    uint8_t Byte(std::size_t offset) const { return bytes.at(offset); }
};

inline uint32_t FloatBits(float value)
{
    uint32_t bits;
    // Copies the bit pattern rather than converting the value: 2.0f gives 0x40000000, not 2.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class FormulaHarness {
public:
    explicit FormulaHarness(CProtocol* owner = nullptr)
    {
        // The creation data is the owner pointer itself, passed by address and size, not the
        // object it points to. That address is a parameter's and ends with the constructor.
        m_handle = formula_create(&owner, sizeof owner);
    }
    ~FormulaHarness() { formula_destroy(m_handle); }
    // The destructor destroys the handle, so a copy would destroy the same engine twice.
    FormulaHarness(const FormulaHarness&) = delete;
    FormulaHarness& operator=(const FormulaHarness&) = delete;

    void* Handle() const { return m_handle; }

    void Formula(uint32_t resultIndex, uint32_t resultType, uint32_t delayMs = 0)
    {
        // Zero-initialised, so fields not set below are 0; a test that needs others passes a whole
        // record to the other overload.
        SFormulaConfiguration record{};
        record.resultIndex = resultIndex;
        record.resultType = resultType;
        record.delayMs = delayMs;
        Formula(record);
    }
    void Formula(const SFormulaConfiguration& record)
    {
        formula_configure(m_handle, FORMULA_CONFIGURATION, &record, sizeof record);
    }
    void Operation(uint32_t code, uint32_t sourceType, uint32_t id, float scaleMin = 0.0f, float scaleMax = 0.0f)
    {
        SOperationConfiguration record{code, sourceType, id, scaleMin, scaleMax};
        formula_configure(m_handle, OPERATION_CONFIGURATION, &record, sizeof record);
    }
    // Source type 4 carries the float's bits in the id field; both scale limits stay 0.
    void Constant(uint32_t code, float value) { Operation(code, 4, FloatBits(value)); }

    void Digital(uint32_t index, uint8_t state, bool nt = false, bool inv = false)
    {
        coreToProt::SEventDigitalInput message;
        message.setData(index, state, nt, inv, false);
        Put(coreToProt::DIGITAL_INPUT, message);
    }
    void DigitalAt(uint32_t index, uint8_t state, const boost::posix_time::ptime& time)
    {
        coreToProt::SEventDigitalInputWithTimetag message;
        message.event().setData(index, state, false, false, false);
        message.setTime(time);
        Put(coreToProt::DIGITAL_INPUT_WITH_TIMETAG, message);
    }
    void Analog(uint32_t index, float value, bool normalised = false, bool nt = false, bool inv = false)
    {
        coreToProt::SEventAnalogInput message;
        message.setData(index, value, normalised, false, false, nt, inv);
        Put(coreToProt::ANALOG_INPUT, message);
    }
    void Counter(uint32_t index, uint32_t count, bool nt = false, bool inv = false)
    {
        coreToProt::SEventCounterInput message;
        // inv goes before nt here, unlike in Digital and Analog. The cast keeps the 32 bits: a
        // count of 4294967295 travels as -1.
        message.setData(index, static_cast<int32_t>(count), inv, nt, false, false);
        Put(coreToProt::COUNTER_INPUT, message);
    }
    void GatewayInitialized()
    {
        coreToProt::SEventGatewayInitialized message;
        Put(coreToProt::GATEWAY_INITIALIZED, message);
    }
    void RefreshAll()
    {
        coreToProt::SEventRefreshAllValues message;
        Put(coreToProt::REFRESH_ALL_VALUES, message);
    }
    template <class Message>
    void Put(uint32_t code, const Message& message)
    {
        formula_putEvent(m_handle, static_cast<int>(code), message.image(), sizeof message);
    }
    void PutBytes(uint32_t code, const std::vector<uint8_t>& bytes)
    {
        formula_putEvent(m_handle, static_cast<int>(code), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // One step and every message it queued, in the order the core takes them.
    std::vector<EngineOutput> Step()
    {
        formula_process(m_handle);
        return Drain();
    }
    std::vector<EngineOutput> Drain(int capacity = 500)
    {
        std::vector<EngineOutput> out;
        for (;;) {
            // A capacity of 0 still gets a one-byte buffer, so there is storage to point to while
            // the engine is told 0.
            std::vector<uint8_t> buffer(capacity > 0 ? capacity : 1);
            int size = 0;
            const int code = formula_getEvent(m_handle, buffer.data(), &size, capacity);
            if (code == 0)
                return out;
            // Cuts the buffer to the reported size: a 16-byte message read with capacity 500 keeps
            // 16 bytes.
            buffer.resize(size);
            out.push_back(EngineOutput{static_cast<uint32_t>(code), buffer});
        }
    }

    // The messages of one code.
    static std::vector<EngineOutput> Only(const std::vector<EngineOutput>& all, uint32_t code)
    {
        std::vector<EngineOutput> out;
        for (const auto& message : all)
            if (message.code == code)
                out.push_back(message);
        return out;
    }

private:
    void* m_handle;
};

} // namespace kavex::test
