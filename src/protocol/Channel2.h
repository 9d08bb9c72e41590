#pragma once
// The channel of protocols that do their own input and output
// (Channel2Protocol): each polling step visits exactly one protocol, runs its
// Process when its polling state lets it, and acts on the result. No bytes
// are moved and no message is dispatched; a timeout counts whatever the
// number of ports; the port index never moves.
#include "protocol/CChannel.h"

class Channel2 : public CChannel {
public:
    Channel2(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node);
    ~Channel2() override;

    void channelMain() override;
    // A step serves the current protocol only: with several protocols it is
    // that protocol's StepDueIn, or at once when the step moves on to the
    // next protocol (the current one is out of polling). The others' timers
    // wait until their turn, as they do between steps.
    std::chrono::milliseconds NextStepIn() override;

protected:
    // Standing by: a request out at the yield is owed its answer or its
    // time-out (the protocol's own deadline); else each protocol is visited
    // once (each lets go of its device), then no step is owed.
    std::chrono::milliseconds standbyStepIn() override;
};
