#pragma once
// A channel "line" on a fake clock with the setup of an unbalanced 101
// master: its protocols are removed from polling after 3 timeouts, for 20 s.
#include "FakeClock.h"
#include "ProtocolTestSupport.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test {

struct MasterLine {
    FakeClock clock;
    FakeCore core;
    CSetupChannel channelSetup{3, 20, 10, false, -1, false};
    CSetupProtocol protocolSetup{CSetupProtocol::IEC101_UB_MASTER, 1, true, 0};
    CChannel channel{&core, &channelSetup, SetupNode(XMLNode::parseString("<Channel comment=\"line\"/>", "Channel"))};
};

} // namespace kavex::test
