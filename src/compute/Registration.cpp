/*
 * Enters four protocol creators in the shared factory, each under a setup type number and with the
 * kind of I/O it works on. main calls this before Run, so the entries exist before the core is
 * made.
 */
#include "compute/Registration.h"

#include "compute/formula/CProtocolFormula.h"
#include "compute/generator/EventGenerator.h"
#include "compute/gprs/GprsModem.h"
#include "compute/virtual/VirtualProtocol.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Compute {

// Type 100 the formula protocol (on a byte channel), 12 the GPRS modem
// supervisor (the factory itself skips it when the CDMA chat file exists),
// 255 the virtual objects, 120 the event generator.
void RegisterProtocols()
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    factory.Register(CSetupProtocol::FORMULA, ProtocolFactory::Io::Bytes,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         // The lambda captures nothing, so it stays usable after this function
                         // returns. Its declared return type gives the four creators one
                         // signature, though each makes a different class.
                         return new CProtocolFormula(channel, setup, node);
                     });
    factory.Register(CSetupProtocol::GPRS_MODEM, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         return new Gateway::Protocol::GprsModem(channel, setup, node);
                     });
    factory.Register(CSetupProtocol::VIRTUAL, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         // The false is fixed here, so the setup cannot change it.
                         return new VirtualProtocol(channel, setup, false, node);
                     });
    // This key comes from the generator's own constant, not from CSetupProtocol like the others.
    factory.Register(Gateway::Protocol::EventGenerator::ProtocolType, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         return new Gateway::Protocol::EventGenerator::Master(channel, setup, node);
                     });
}

} // namespace Gateway::Compute
