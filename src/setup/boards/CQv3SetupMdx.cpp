#include "setup/boards/CQv3SetupMdx.h"

#include <utility>
#include <vector>

#include "object/log/NErrorLogger.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/TermiosSerialPortSetup.h"
#include "setup/boards/BoardFill.h"
#include "setup/model/CSetupGeneralConf.h"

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

    for (uint32_t p = 0; p < m_setupPorts.getPortCount(); ++p) {
        CSetupChannel* channel = addChannel(MakePortChannel(*this, p, PortChannelComment::Numbered));
        AddSlaveProtocol(*this, *channel, p);
    }

    MasterProtocolOptions masterOptions;
    masterOptions.statusNotDigitalWarning =
        "Warning: CQv3SetupMdx::fillGatewaySetupStructures status DI not digital";
    MasterProtocols masters(*this, std::move(masterOptions));
    std::vector<std::unique_ptr<CSetupProtocolConfBase>> moduleBlocks;
    ForEachSubdevice(*this, [&](const Subdevice& subdevice) {
        masters.add(subdevice);
        if (!subdevice.inUse)
            return;
        const uint32_t s = subdevice.index;
        if (subdevice.port == kFormulaPort)
            AddFormulaProtocol(*this, *internalChannel, subdevice, static_cast<int32_t>(s), FormulaSlaveLinks::No);
        if (subdevice.port == kDidoModulePort)
            moduleBlocks.push_back(configureDiDoModule(subdevice.first, subdevice.count,
                                                       m_setupSubdevice.getLinkAddress(s),
                                                       m_setupSubdevice.getAsduAddress(s)));
        if (subdevice.port == kMainModulePort)
            moduleBlocks.push_back(configureMainModule(subdevice.first, subdevice.count,
                                                       m_setupSubdevice.getAsduAddress(s) != 0));
    });

    for (auto& channel : masters.takeVirtualChannels())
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
