#pragma once
// The channel that joins its ports into one transparent line: every polling
// step copies the bytes received on each open port (at most CopySize per port
// and step, and no more than every other open port's send ring has room for)
// to every other open port, in port order. It never steps a protocol.
#include <memory>

#include "protocol/CChannel.h"

class TransparentChannel : public CChannel {
public:
    // Bytes copied from one port per step: what the socket manager moves
    // per socket and pass, so a burst passes in as many steps as it took
    // reads, and a step costs the same per byte as the socket's own copy.
    static constexpr uint32_t CopySize = 0x3FFF;

    TransparentChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node);
    ~TransparentChannel() override;

    void channelMain() override;
    // A step is due only while an open port holds bytes (a receiver's full
    // send ring left them there); received bytes ask for their own step.
    std::chrono::milliseconds NextStepIn() override;
    bool WorksWithoutProtocols() const override { return true; }

private:
    // The copy of one step, made once: no allocation and no large frame on
    // the stepping thread's stack.
    std::unique_ptr<uint8_t[]> m_copy;
};
