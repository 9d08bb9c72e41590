/*
 * Builds the hub's channel list from the setup records and makes two serial channels that stay
 * outside it. The fill adds the port channels, replaces the auxiliary channel, then walks the
 * subdevices for master and formula protocols. Virtual channels and the internal channel join the
 * list only after the walk, so port indexes keep matching list positions.
 */
#include "setup/boards/Qv7HubSetup.h"

#include <utility>

#include "port/serial/SerialPortConfTemplate.h"
#include "setup/boards/BoardFill.h"
#include "setup/model/CSetupGeneralConf.h"

using namespace BoardFill;

Qv7HubSetup::Qv7HubSetup() = default;

Qv7HubSetup::~Qv7HubSetup() = default;

std::unique_ptr<CSetupProtocol> Qv7HubSetup::createModuleProtocol()
{
    auto protocol = std::make_unique<CSetupProtocol>(CSetupProtocol::RTC_MODULE, 0, true, 0);
    protocol->addSetup(std::make_unique<CSetupGeneralConf>(1, 0, 0, 0, false, false, 0, false, 500));
    protocol->setComment("RtcMaster");
    return protocol;
}

CSetupChannel* Qv7HubSetup::createModuleChannel()
{
    auto channel = MakeBoardChannel(*this, true, "Rtc",
                                    std::make_unique<libcpp::Configuration::SerialPortConf>(
                                        14, 115200, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
                                        Gateway::Port::SerialPortSetup::FlowControlHardware, false));
    // Taken while the local channel still holds the protocol; moving the channel into the member
    // leaves this pointer valid.
    m_moduleProtocol = channel->addProtocol(createModuleProtocol());
    m_moduleChannel = std::move(channel);
    return m_moduleChannel.get();
}

std::unique_ptr<CSetupChannel> Qv7HubSetup::createAuxiliaryChannel()
{
    auto channel = MakeBoardChannel(*this, false, "Usb",
                                    std::make_unique<libcpp::Configuration::SerialPortConf>(
                                        15, 921600, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
                                        Gateway::Port::SerialPortSetup::FlowControlNone, false));
    // The protocol is set up completely before the channel takes it over, as the local pointer is
    // empty after the move.
    auto protocol = std::make_unique<CSetupProtocol>(CSetupProtocol::IEC101_UB_SLAVE, 0, false, 0);
    protocol->addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 2, false, false, 0, false, 500));
    protocol->setComment("101S");
    channel->addProtocol(std::move(protocol));
    return channel;
}

void Qv7HubSetup::fillGatewaySetupStructures()
{
    setObjects(configureObject());
    createInterfaces();
    std::unique_ptr<CSetupChannel> internalChannel = createInternalChannel();

    for (uint32_t p = 0; p < m_setupPorts.getPortCount(); ++p) {
        CSetupChannel* channel = addChannel(MakePortChannel(*this, p, PortChannelComment::PortCommentFirst));
        AddSlaveProtocol(*this, *channel, p);
    }

    // Destroys the channel of an earlier fill, so a pointer from getAuxiliaryChannel must be
    // fetched again after each fill.
    m_auxiliaryChannel = createAuxiliaryChannel();

    // statusNotDigitalWarning stays null, so a status record whose object is not a DI is passed
    // over without a log entry.
    MasterProtocolOptions masterOptions;
    masterOptions.statusDiComments = true;
    // The count belongs to the channel, so one IEC 104 master sets it for every protocol sharing
    // that channel.
    masterOptions.afterLinks = [](CSetupChannel& channel, const CSetupProtocol& protocol) {
        if (protocol.getType() == CSetupProtocol::IEC104_MASTER)
            channel.setTimeoutRemoveCount(1);
    };
    MasterProtocols masters(*this, std::move(masterOptions));
    ForEachSubdevice(*this, [&](const Subdevice& subdevice) {
        // Runs for each subdevice handed out, used or not, to keep the device counters right.
        masters.add(subdevice);
        if (subdevice.port == kFormulaPort && subdevice.inUse)
            AddFormulaProtocol(*this, *internalChannel, subdevice, 0, FormulaSlaveLinks::Yes);
    });

    for (auto& channel : masters.takeVirtualChannels())
        addChannel(std::move(channel));
    addChannel(std::move(internalChannel));
}
