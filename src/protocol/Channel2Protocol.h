#pragma once
// Base of the protocols that do their own input and output: they read and
// write their port's buffers themselves, keep their own timing and store
// values and fetch commands through the database operations of CProtocol,
// instead of handing bytes and messages to the channel. A Channel2 runs them:
// its polling step calls Process and acts on the result.
//
// A subclass implements GetProtocolKind and Process. Its constructor takes
// (CChannel*, CSetupProtocol*, const SetupNode& deviceNode) and passes them on.
#include "protocol/CProtocol.h"

namespace Gateway::Port {
class IoBuffer;
}

class Channel2Protocol : public CProtocol {
public:
    Channel2Protocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~Channel2Protocol() override;

    // Sets txLength to 0 and answers Process(); the areas are not touched.
    int ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                    uint32_t txCapacity) override;
    // Never a message for the channel: length 0, code 0.
    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override;
    // Messages from the core are dropped.
    void PutEvent(uint32_t code, const void* data, uint32_t length) override;

    // One step of the protocol.
    virtual ProcessReturnValue Process() = 0;
    // Whether a request this master sent waits for its answer: a step then
    // only takes the answer (or times the request out) and sends nothing.
    virtual bool AwaitsAnswer() const { return false; }

    // The buffers of the channel's current port; throws "port doesn't
    // exist." when the channel has none.
    Gateway::Port::IoBuffer* getPortBuffer();
    // Setup block 1 as the master objects, or null (no setup, no block).
    CSetupMasterObjects* getMasterObjectsConf() const;
};
