#pragma once
// The channel that joins its ports into one transparent line: every polling
// step copies the bytes received on each open port (at most 255 per port and
// step, and no more than every other open port's send ring has room for) to
// every other open port, in port order. It never steps a protocol.
#include "protocol/CChannel.h"

class TransparentChannel : public CChannel {
public:
    // Bytes copied from one port per step.
    static constexpr uint32_t CopySize = 255;

    TransparentChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node);
    ~TransparentChannel() override;

    void channelMain() override;
    bool WorksWithoutProtocols() const override { return true; }
};
