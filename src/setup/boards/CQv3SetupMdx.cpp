#include "setup/boards/CQv3SetupMdx.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "object/log/NErrorLogger.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/TermiosSerialPortSetup.h"
#include "setup/boards/BoardFill.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"

using namespace BoardFill;

CQv3SetupMdx::CQv3SetupMdx()
{
    createModuleChannel();
}

CQv3SetupMdx::~CQv3SetupMdx() = default;

void CQv3SetupMdx::setPortCount(uint32_t) {}

std::unique_ptr<CSetupProtocol> CQv3SetupMdx::createModuleProtocol()
{
    auto protocol = std::make_unique<CSetupProtocol>(CSetupProtocol::GW_MODULE, 0, true, 0);
    protocol->addSetup(std::make_unique<CSetupGeneralConf>(1, 0, 0, 0, true, false, 0, false, 1000));
    protocol->setComment("DSP");
    return protocol;
}

CSetupChannel* CQv3SetupMdx::createModuleChannel()
{
    auto channel =
        std::make_unique<CSetupChannel>(3, 5, m_setupGeneral.getInitializationTimeout(), true, -1, false);
    channel->setPortSetup(
        std::make_unique<libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::TermiosSerialPortSetup>>(
            5, 230400, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
            Gateway::Port::SerialPortSetup::FlowControlNone, false));
    channel->setComment("GwModule");
    m_moduleProtocol = channel->addProtocol(createModuleProtocol());
    m_moduleChannel = std::move(channel);
    return m_moduleChannel.get();
}

void CQv3SetupMdx::fillGatewaySetupStructures()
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
        channel->setComment("channel" + std::to_string(p));
        CSetupChannel* added = addChannel(std::move(channel));
        if (m_setupPorts.isSlave(p)) {
            CSetupProtocol* protocol = added->addProtocol(configureSlaveProtocol(p));
            if (!protocol->isConfigurationProtocol())
                protocol->addSetup(configureSlaveObjectLinks(protocol, p));
        }
    }

    std::vector<std::unique_ptr<CSetupChannel>> virtualChannels;
    std::vector<std::unique_ptr<CSetupProtocolConfBase>> moduleBlocks;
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
                    statusCount = 1;
                } else {
                    NErrorLogger::logError("Warning: CQv3SetupMdx::fillGatewaySetupStructures status DI not digital");
                }
            }
            CSetupMasterObjects* links =
                configureMasterObjectLinks(protocol, cursor + statusCount, count - statusCount);
            if (isVirtual)
                protocol->addSetup(createVirtualDeviceObjectSetup(links));
        }
        ++deviceCounters[port];

        if (port == kFormulaPort && inUse) {
            try {
                CSetupProtocol* formula = internalChannel->addProtocol(
                    std::make_unique<CSetupProtocol>(CSetupProtocol::FORMULA, static_cast<int32_t>(s), true, 0));
                formula->setComment("Formula");
                internalChannel->setComment("Formula");
                formula->addSetup(configureFormulas(cursor, count, formula));
            } catch (const std::exception&) {
                throw std::runtime_error("Formula setup error");
            }
        }
        if (port == kDidoModulePort && inUse)
            moduleBlocks.push_back(configureDiDoModule(cursor, count, m_setupSubdevice.getLinkAddress(s),
                                                       m_setupSubdevice.getAsduAddress(s)));
        if (port == kMainModulePort && inUse)
            moduleBlocks.push_back(configureMainModule(cursor, count, m_setupSubdevice.getAsduAddress(s) != 0));
        cursor += count;
    }

    for (auto& channel : virtualChannels)
        addChannel(std::move(channel));
    addChannel(std::move(internalChannel));
    for (auto& block : moduleBlocks)
        m_moduleProtocol->addSetup(std::move(block));
}

std::unique_ptr<CSetupDidoModule> CQv3SetupMdx::configureDiDoModule(uint32_t first, uint32_t count,
                                                                    uint32_t moduleAddress, uint32_t asduAddress)
{
    auto module = std::make_unique<CSetupDidoModule>(asduAddress != 0);
    for (uint32_t r = first; r < first + count; ++r) {
        CSetupObjectBase* object = RequiredRecordObject(*this, r);
        configureObjectComments(m_moduleProtocol, r);
        // Module objects are addressed by their input or output number + 1.
        const uint32_t channel = m_setupObjects.getMasterAddress(r) - 1;
        switch (m_setupObjects.getObjectType(r)) {
        case CQv3SetupObject::DIGITAL_INPUT:
            if (IsKind(object, CSetupObjectBase::DIGITAL_INPUT)) {
                const SDiFilterStruct* filter = m_setupDidoDeviceFilters.getDiFilterStruct(moduleAddress, channel);
                module->addDigitalInput(object, filter->getFilterValue1(), filter->getFilterValue2(),
                                        filter->getFilterValue3(), filter->getFilterValue4(),
                                        filter->getFilterValue5(), filter->getFilterValue6());
            } else {
                NErrorLogger::logError("Warning: CQv3SetupMdx::configureDiDoModule not DIGITAL_INPUT");
            }
            break;
        case CQv3SetupObject::DIGITAL_OUTPUT:
            if (IsKind(object, CSetupObjectBase::DIGITAL_OUTPUT))
                module->addDigitalOutput(object, m_setupDidoDeviceFilters.getDoPulseLength(moduleAddress, channel));
            else
                NErrorLogger::logError("Warning: CQv3SetupMdx::configureDiDoModule not DIGITAL_OUTPUT");
            break;
        default:
            NErrorLogger::logError("Warning: CQv3SetupMdx::configureDiDoModule illegal object type");
            break;
        }
    }
    return module;
}

std::unique_ptr<CSetupMainModule> CQv3SetupMdx::configureMainModule(uint32_t first, uint32_t count,
                                                                    bool alternateModuleType)
{
    auto module = std::make_unique<CSetupMainModule>(alternateModuleType);
    for (uint32_t r = first; r < first + count; ++r) {
        CSetupObjectBase* object = RequiredRecordObject(*this, r);
        configureObjectComments(m_moduleProtocol, r);
        const uint32_t channel = m_setupObjects.getMasterAddress(r) - 1;
        switch (m_setupObjects.getObjectType(r)) {
        case CQv3SetupObject::DIGITAL_INPUT:
            if (IsKind(object, CSetupObjectBase::DIGITAL_INPUT)) {
                const SDiFilterStruct* filter = m_setupMdxMainBoardFilters.getDiFilterStruct(channel);
                module->addDigitalInput(object, filter->getFilterValue1(), filter->getFilterValue2(),
                                        filter->getFilterValue3(), filter->getFilterValue4(),
                                        filter->getFilterValue5(), filter->getFilterValue6());
            } else {
                NErrorLogger::logError("Warning: CQv3SetupMdx::configureMainModule not DIGITAL_INPUT");
            }
            break;
        case CQv3SetupObject::ANALOG_INPUT:
            if (IsKind(object, CSetupObjectBase::ANALOG_INPUT)) {
                const SAiFilterStruct* filter = m_setupMdxMainBoardFilters.getAiFilterStruct(channel);
                module->addAnalogInput(object, m_setupObjects.getAnalogInputScaleMode(r),
                                       static_cast<float>(filter->getFilterValue1()),
                                       static_cast<CSetupObjectAnalogInput*>(object)->getDeadband(),
                                       filter->getFilterValue2());
            } else {
                NErrorLogger::logError("Warning: CQv3SetupMdx::configureMainModule not ANALOG_INPUT");
            }
            break;
        case CQv3SetupObject::DIGITAL_OUTPUT:
            if (IsKind(object, CSetupObjectBase::DIGITAL_OUTPUT))
                module->addDigitalOutput(object, m_setupMdxMainBoardFilters.getDoPulseLength(channel));
            else
                NErrorLogger::logError("Warning: CQv3SetupMdx::configureMainModule not DIGITAL_OUTPUT");
            break;
        default:
            NErrorLogger::logError("Warning: CQv3SetupMdx::configureMainModule illegal object type");
            break;
        }
    }
    return module;
}
