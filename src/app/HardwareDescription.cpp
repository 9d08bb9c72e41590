/*
 * Picks the board's setup object from the hardware description and then copies port and channel
 * facts into it. The two steps are separate calls: the object from CreateSetupObject is what
 * FillSetupFromHardware expects to fill.
 */
#include "app/HardwareDescription.h"

#include <cstring>

#include <log4cxx/logger.h>

#include "object/setup/SetupNode.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/VoipacSerialPortFinder.h"
#include "setup/boards/CQv3SetupMdx.h"
#include "setup/boards/PcSetup.h"

namespace Gateway::App {

std::unique_ptr<CQv3Setup> CreateSetupObject(const SetupNode& hardware, const log4cxx::LoggerPtr& logger)
{
    if (std::strcmp(hardware.GetAttribute("device"), "PC") == 0) {
        LOG4CXX_INFO(logger, "new PcSetup");
        return std::make_unique<PcSetup>();
    }
    LOG4CXX_INFO(logger, "new CQv3SetupMdx");
    return std::make_unique<CQv3SetupMdx>();
}

void FillSetupFromHardware(CQv3Setup& setup, const SetupNode& hardware)
{
    // A missing "Ports" or "Channels" reads as an element without attributes.
    const SetupNode ports(hardware.getChildNode("Ports"));
    const int count = ports.nChildNode("Port");
    for (int i = 0; i < count; ++i) {
        const SetupNode port(ports.getChildNode("Port", i));
        // These attributes are read before the type is looked at, so even a port of an unknown
        // type must have them.
        const auto index = port.GetAttribute<uint32_t>("index");
        const auto correction = port.GetAttribute<int>("timeSyncCorrectionMs");
        const std::string type = port.GetAttribute("type");
        if (type == "SerialPort") {
            const std::string name = port.GetAttribute("name");
            const std::string finder = port.GetAttribute("portfinder");
            // Any other finder name, not just a particular one, selects the Voipac finder.
            if (finder == "FixedSerialPortFinder")
                setup.addSerialPortFinder(static_cast<int>(index),
                                          std::make_unique<Gateway::Port::FixedSerialPortFinder>(name));
            else
                setup.addSerialPortFinder(static_cast<int>(index), std::make_unique<VoipacSerialPortFinder>(name));
        } else if (type == "VirtualPort") {
            setup.addVirtualPort(static_cast<int>(index));
        }
        // The index attribute, not the position i in the list, identifies the port.
        setup.setTimeSyncCorrectionMs(static_cast<int>(index), correction);
    }
    // Taken from its own attribute and not from the number of "Port" elements, so the two may
    // differ.
    setup.setPortCount(ports.GetAttribute<uint32_t>("defaultcount"));
    setup.setSystemChannelEnabled(SetupNode(hardware.getChildNode("Channels")).GetAttribute<bool>("enableSystemChannel"));
}

} // namespace Gateway::App
