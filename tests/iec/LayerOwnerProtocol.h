#pragma once
// The protocol object that owns an IEC application layer in the layer rigs
// and fuzz targets: it gives the layer its logger, setup, channel and
// database access, and does no exchange of its own (the rig steps the layer
// itself).
//
// With recordInto set, every value the layer stores through the protocol is
// also put into that queue as the protocol-to-core message that carries
// such a value (code 600 + kind, 1000 + kind with a time tag), in the order
// of the layer's own messages there: a rig reads what reached the core in
// one list. The value is stored as well.
#include <cstdint>

#include "database/messages/ProtToCore.h"
#include "iec/CEventQueue.h"
#include "object/setup/SetupNode.h"
#include "protocol/CProtocol.h"

namespace kavex::test::iec {

class LayerOwnerProtocol : public CProtocol {
public:
    LayerOwnerProtocol(CChannel* channel, CSetupProtocol* setup) : CProtocol(channel, setup, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t) override
    {
        txLength = 0;
        return 0;
    }
    uint32_t GetEvent(uint8_t*, uint32_t&, uint32_t) override { return 0; }
    void PutEvent(uint32_t, const void*, uint32_t) override {}

    void StoreInput(const InputValue& input) override
    {
        if (recordInto)
            Record(input);
        CProtocol::StoreInput(input);
    }

    CEventQueue* recordInto = nullptr;

private:
    template <class Tagged, class Plain, class Fill>
    void Put(const InputValue& input, Fill fill)
    {
        if (input.time.is_not_a_date_time()) {
            Plain plain;
            fill(plain);
            recordInto->addEvent(plain, sizeof plain);
            return;
        }
        Tagged tagged;
        fill(tagged);
        tagged.setTime(input.time);
        tagged.setTimeInvalid(input.timeInvalid ? 1 : 0);
        recordInto->addEvent(tagged, sizeof tagged);
    }

    void Record(const InputValue& v)
    {
        switch (v.kind) {
        case InputDigital:
            Put<protToCore::SEventDigitalInputWithTimetag, protToCore::SEventDigitalInput>(v, [&](auto& m) {
                m.setData(v.number, v.state, v.notTopical, v.invalid, v.single, v.spontaneous, v.interrogated);
            });
            break;
        case InputAnalog:
            Put<protToCore::SEventAnalogInputWithTimetag, protToCore::SEventAnalogInput>(v, [&](auto& m) {
                m.setData(v.number, v.value, v.normalized, v.overflow, v.step, v.notTopical, v.invalid,
                          v.spontaneous, v.interrogated);
            });
            break;
        case InputCounter:
            Put<protToCore::SEventCounterInputWithTimetag, protToCore::SEventCounterInput>(v, [&](auto& m) {
                m.setData(v.number, v.count, v.overflow, v.adjusted, v.notTopical, v.invalid, v.spontaneous,
                          v.interrogated);
            });
            break;
        }
    }
};

} // namespace kavex::test::iec
