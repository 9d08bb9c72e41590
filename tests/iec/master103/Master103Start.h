#pragma once
// How the 103 master tests bring our master "relay" up: the layers it is
// made of registered while the test runs, and the master started on its
// channel as the gateway starts it.
#include <cstdint>

#include "ProtocolTestSupport.h"
#include "iec/CProtocolIec.h"
#include "iec/IecStack.h"
#include "iec/link104/LinkLayerMakers.h"
#include "iec/master103/Iec103Registration.h"
#include "protocol/CChannel.h"

namespace kavex::test::iec103 {

// The FT1.2 link layers and the 103 application layer, registered while it
// lives. Declared before the protocol that uses them, it outlives it.
struct Layers103 {
    Layers103()
    {
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec103DataLayer();
    }
    ~Layers103()
    {
        for (uint32_t type : {0u, 1u, 10u, 20u, 21u})
            RegisterIecLinkLayer(type, nullptr);
        RegisterIecDataLayer(1, nullptr);
    }
    Layers103(const Layers103&) = delete;
    Layers103& operator=(const Layers103&) = delete;
};

// The device element of a 103 master in UTC.
inline SetupNode MasterDevice()
{
    return SetupNode(XMLNode::parseString(
        "<Device><Protocol><Type isMaster=\"1\"/><Timezone>UTC0</Timezone></Protocol></Device>", "Device"));
}

// Our master "relay" in UTC registered with the core, the gateway's
// initialisation sent to it and its port open.
template <class PortType>
void StartRelay(CProtocolIec& protocol, FakeCore& core, CChannel& channel, PortType& port)
{
    protocol.setTimezone("UTC0");
    protocol.setId("relay");
    core.Register(protocol);
    channel.sendGatewayInitializationToProtocols();
    port.PortIsOpen();
}

} // namespace kavex::test::iec103
