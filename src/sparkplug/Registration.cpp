/*
 * Registers, for the SPARKPLUG setup type with Io::Own, a function that makes a new
 * SparkplugProtocol from the channel, setup and node it is given.
 */
#include "sparkplug/Registration.h"

#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"
#include "sparkplug/SparkplugProtocol.h"

namespace Gateway::Sparkplug {

void RegisterProtocols()
{
    ProtocolFactory::Instance().Register(
        CSetupProtocol::SPARKPLUG, ProtocolFactory::Io::Own,
        [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
            return new SparkplugProtocol(channel, setup, node);
        });
}

} // namespace Gateway::Sparkplug
