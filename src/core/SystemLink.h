#pragma once
// The I/O co-processor link as the gateway core drives it.
//
// The link protocol (the first protocol of the system channel) starts the
// core's configuration pass from its polling step. The pass reconfigures the
// link from the new setup tree once the database exists, and tells it when
// every channel has been created, after which the link stops asking for the
// pass. The link's class lives above the core; it implements this interface
// beside CProtocol, and the core finds it with a dynamic_cast, so the core
// never links the link's library.
class SetupNode;

namespace Gateway::Core {

class SystemLink {
public:
    virtual ~SystemLink() = default;
    // Reads the link's settings again from its "Protocol" element of the new
    // setup tree; exceptions pass to the pass.
    virtual void ConfigureSecond(const SetupNode& protocolNode) = 0;
    // The pass has created every channel: the link sends its configuration,
    // marks itself configured (so it starts no further pass) and initialised.
    virtual void ConfigureFinished() = 0;
};

} // namespace Gateway::Core
