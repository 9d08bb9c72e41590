#pragma once
// The protocol object that owns an IEC application layer in the layer rigs
// and fuzz targets: it gives the layer its logger, setup, channel and
// database access, and does no exchange of its own (the rig steps the layer
// itself).
#include <cstdint>

#include "protocol/CProtocol.h"
#include "object/setup/SetupNode.h"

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
};

} // namespace kavex::test::iec
