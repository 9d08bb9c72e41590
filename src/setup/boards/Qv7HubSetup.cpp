#include "setup/boards/Qv7HubSetup.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/serial/SerialPortConfTemplate.h"
#include "setup/boards/BoardFill.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"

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
    auto channel =
        std::make_unique<CSetupChannel>(3, 5, m_setupGeneral.getInitializationTimeout(), true, -1, false);
    channel->setComment("Rtc");
    channel->setPortSetup(std::make_unique<libcpp::Configuration::SerialPortConf>(
        14, 115200, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
        Gateway::Port::SerialPortSetup::FlowControlHardware, false));
    m_moduleProtocol = channel->addProtocol(createModuleProtocol());
    m_moduleChannel = std::move(channel);
    return m_moduleChannel.get();
}

std::unique_ptr<CSetupChannel> Qv7HubSetup::createAuxiliaryChannel()
{
    auto channel =
        std::make_unique<CSetupChannel>(3, 5, m_setupGeneral.getInitializationTimeout(), false, -1, false);
    channel->setComment("Usb");
    channel->setPortSetup(std::make_unique<libcpp::Configuration::SerialPortConf>(
        15, 921600, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
        Gateway::Port::SerialPortSetup::FlowControlNone, false));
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

    // Devices counted per port index, for the device index of each master
    // protocol.
    std::map<uint32_t, int32_t> deviceCounters;

    for (uint32_t p = 0; p < m_setupPorts.getPortCount(); ++p) {
        deviceCounters[p] = 0;
        std::unique_ptr<CSetupChannel> channel = createChannel(p);
        channel->setPortSetup(createPortSetup(p));
        const std::string& comment = m_setupPorts.getComment(p);
        channel->setComment(comment.empty() ? "channel" + std::to_string(p) : comment);
        CSetupChannel* added = addChannel(std::move(channel));
        if (m_setupPorts.isSlave(p)) {
            CSetupProtocol* protocol = added->addProtocol(configureSlaveProtocol(p));
            if (!protocol->isConfigurationProtocol())
                protocol->addSetup(configureSlaveObjectLinks(protocol, p));
        }
    }

    m_auxiliaryChannel = createAuxiliaryChannel();

    std::vector<std::unique_ptr<CSetupChannel>> virtualChannels;
    uint32_t cursor = 0;  // first object record of the current subdevice
    for (uint32_t s = 0; s < m_setupSubdevice.getSubdeviceCount(); ++s) {
        const uint32_t count = m_setupSubdevice.getObjectCount(s);
        if (count == 0)
            continue;
        const uint32_t port = m_setupSubdevice.getPortIndex(s);
        const bool inUse = m_setupSubdevice.isDeviceInUse(s);
        const bool isVirtual = port == kVirtualDevicePort;

        if ((port < getChannelCount() || isVirtual) && inUse && (isVirtual || !m_setupPorts.isSlave(port))) {
            CSetupChannel* channel = nullptr;
            if (isVirtual) {
                virtualChannels.push_back(std::make_unique<CSetupChannel>(1, 10, 0, false, -1, false));
                channel = virtualChannels.back().get();
                channel->setComment("Virtual" + std::to_string(s));
            } else {
                channel = getChannel(port);
            }
            std::unique_ptr<CSetupProtocol> made = configureMasterProtocol(port, s);
            made->setDeviceIndex(deviceCounters[port]);
            CSetupProtocol* protocol = channel->addProtocol(std::move(made));
            const std::string& comment = m_setupSubdevice.getComment(s);
            protocol->setComment(comment.empty() ? "protocol" + std::to_string(s) : comment);

            const uint32_t blockingKey = m_setupSubdevice.SignalBlockAddress(s);
            if (blockingKey != 0 && hasObjectInsertionIndex(blockingKey))
                protocol->setSignalBlockingAddress(static_cast<int32_t>(getObjectInsertionIndex(blockingKey)));

            // A device whose first object is a DI reports its own
            // communication state there; its links start after it.
            uint32_t statusCount = 0;
            if (m_setupObjects.getObjectType(cursor) == CQv3SetupObject::DIGITAL_INPUT) {
                CSetupObjectBase* status = RequiredRecordObject(*this, cursor);
                if (IsKind(status, CSetupObjectBase::DIGITAL_INPUT)) {
                    protocol->addSetup(std::make_unique<CSetupStatusDi>(status));
                    configureObjectComments(protocol, cursor);
                    statusCount = 1;
                }
            }
            CSetupMasterObjects* links =
                configureMasterObjectLinks(protocol, cursor + statusCount, count - statusCount);
            if (protocol->getType() == CSetupProtocol::IEC104_MASTER)
                channel->setTimeoutRemoveCount(1);
            if (isVirtual)
                protocol->addSetup(createVirtualDeviceObjectSetup(links));
        }
        ++deviceCounters[port];

        if (port == kFormulaPort && inUse) {
            try {
                CSetupProtocol* formula = internalChannel->addProtocol(
                    std::make_unique<CSetupProtocol>(CSetupProtocol::FORMULA, 0, true, 0));
                formula->setComment("Formula");
                internalChannel->setComment("Formula");
                formula->addSetup(configureFormulas(cursor, count, formula));
                formula->addSetup(configureSlaveObjectLinks(formula, kFormulaPort));
            } catch (const std::exception&) {
                throw std::runtime_error("Formula setup error");
            }
        }
        cursor += count;
    }

    for (auto& channel : virtualChannels)
        addChannel(std::move(channel));
    addChannel(std::move(internalChannel));
}
