#pragma once
// The formula engine proper. Once per polling step of the formula protocol
// (process) it reads the owner's events from its event buffer and takes the
// messages the core queued for the engine (current values, gateway
// initialised, refresh all values), stores object values into the sources
// of the store, acknowledges the events it used on the road they came by,
// recalculates every formula that is due and queues for the core: the
// results as input messages and digital output commands. Analog output
// commands go straight to the owning protocol. An engine without an owner's
// event buffer takes its events as messages too and polls for them.
//
// Nothing here allocates in a steady step: messages live in the queues'
// inline slots and the acknowledgement list keeps its capacity.
#include <cstdint>
#include <utility>
#include <vector>

#include "compute/formula/CFormulaData.h"
#include "protocol/CommandRules.h"

class CProtocol;

namespace Gateway::Compute {
class FormulaEventQueue;
}

class CFormula {
public:
    using SValue = CFormulaData::SValue;

    // None of the four is owned; owner may be null (no analog output
    // commands, no initialised flag).
    CFormula(CFormulaData* data, Gateway::Compute::FormulaEventQueue* input,
             Gateway::Compute::FormulaEventQueue* output, CProtocol* owner);

    // One engine step.
    void process();
    // Milliseconds until a step has more to do than ask the core for events
    // (0 while input waits, acknowledgements or the initialisation are to
    // be sent; see CFormulaData::NextDueMs); -1 when nothing waits for time.
    int NextDueMs();

    // ---- The rules of the operations and the value readers ----

    // One operation: running input (null for the first operation), the
    // operation's code, operand (null for the current time) and own value.
    static void doOperation(const SValue* running, uint32_t code, const SValue* operand, SValue& value);
    static float getValueAsFloat(const SValue& x)
    {
        if (x.type == CFormulaData::RESULT_ANALOG)
            return x.asFloat();
        return otherValueAsFloat(x);
    }
    static uint8_t getValueAsDoublePoint(const SValue& x);
    // The count of a value; an analog value outside 0 .. 2^32-1 (after
    // rounding) or not a number saturates at the nearer end, with overflow.
    static uint32_t getValueAsCounter(const SValue& x, bool* overflow = nullptr);

    bool isGatewayInitialized() const { return m_gatewayInitialized; }

private:
    static float otherValueAsFloat(const SValue& x);
    void procDigitalInputEvent(uint32_t code, const uint8_t* data, uint32_t length);
    void procAnalogInputEvent(uint32_t code, const uint8_t* data, uint32_t length);
    void procCounterInputEvent(uint32_t code, const uint8_t* data, uint32_t length);
    void procRefreshAllValues();
    void procGatewayInitialized();
    // Reads up to kEventsPerStep events of each input kind straight from
    // the owner's event buffer into the sources; false when the engine has
    // no owner with a core and an event buffer (it then polls through its
    // messages).
    bool readBufferEvents();
    // The events of one kind: read records the next one, fill converts its
    // value and time (the quality flags are taken here).
    template <class Record, class Fill>
    void readBufferKind(int32_t (CProtocol::*read)(Record&), uint32_t type, Fill fill);
    // fromBuffer: the value was read from the event buffer (acknowledged
    // there), else it came as a message (acknowledged by message).
    void storeSourceValue(uint32_t type, uint32_t index, const SValue& value, bool fromBuffer = false);
    void sendAcknowledges();
    void recalculateFormula(CFormulaData::SFormula& formula);
    void CheckTimetag(CFormulaData::SFormula& formula);
    void CreateEvent(CFormulaData::SFormula& formula, const SValue& result);
    void sendDigitalOutputCommand(CFormulaData::SFormula& formula);
    void sendAnalogOutputCommand(CFormulaData::SFormula& formula, const SValue& result);
    void queueOutput(uint32_t code, const void* image, uint32_t length);

    bool m_finalized = false;
    bool m_allHaveResults = false;
    Gateway::Compute::FormulaEventQueue* m_input;
    Gateway::Compute::FormulaEventQueue* m_output;
    CFormulaData* m_data;
    static constexpr uint32_t kEventsPerStep = 32;
    std::vector<std::pair<uint32_t, uint32_t>> m_pendingAcks;  // (object type, object index)
    std::vector<std::pair<uint32_t, uint32_t>> m_bufferAcks;   // the same, of events read from the buffer
    CProtocol* m_owner;
    bool m_gatewayInitialized = false;
    // The formula logger's levels, read once per step.
    bool m_debug = false;
    bool m_trace = false;
    // Set-points the magnitude rule refused (a result beyond its range):
    // one WARN per burst.
    Gateway::Commands::RefusalLog m_refusals{"the formulas"};
    void tellRefusals();
};
