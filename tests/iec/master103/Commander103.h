#pragma once
// The other protocol of the gateway that commands a 103 device's output
// through the core, and collects the responses that come back to it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ProtocolTestSupport.h"
#include "database/messages/CoreToProt.h"
#include "iec/LayerOwnerProtocol.h"
#include "protocol/CChannel.h"

namespace kavex::test::iec103 {

class Commander {
public:
    explicit Commander(FakeCore& core) : channel(&core, nullptr, SetupNode()), protocol(&channel, nullptr)
    {
        core.Register(protocol);
    }
    // Takes the responses that have arrived; true once there are n.
    bool Responses(std::size_t n)
    {
        Database::SDigitalOutputResponse r;
        while (protocol.GetDigitalOutputResponse(r) >= 0)
            responses.push_back(r.responseType);
        return responses.size() >= n;
    }
    std::vector<int32_t> responses;
    CChannel channel;
    kavex::test::iec::LayerOwnerProtocol protocol;
};

} // namespace kavex::test::iec103
