/*
 * Fills the setup model in one pass over the records and gathers the I/O module blocks on the
 * side. The constructor makes the module channel, whose protocol later receives those blocks. The
 * fill creates objects and port channels first, then walks the subdevices once, sending each to
 * the master protocols and, by its port index, to the formula or module steps. Both module kinds
 * share fillModule, which gets their differences through a ModuleSource.
 */
#include "setup/boards/CQv3SetupMdx.h"

#include <functional>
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
    // In a constructor the virtual call runs this class's version, so an override in a derived
    // class would not take part.
    createModuleChannel();
}

CQv3SetupMdx::~CQv3SetupMdx() = default;

void CQv3SetupMdx::setPortCount(uint32_t) {}

// Makes a new protocol on each call and stores nothing; m_moduleProtocol is set only by
// createModuleChannel.
std::unique_ptr<CSetupProtocol> CQv3SetupMdx::createModuleProtocol()
{
    auto protocol = std::make_unique<CSetupProtocol>(CSetupProtocol::GW_MODULE, 0, true, 0);
    protocol->addSetup(std::make_unique<CSetupGeneralConf>(1, 0, 0, 0, true, false, 0, false, 1000));
    protocol->setComment("DSP");
    return protocol;
}

CSetupChannel* CQv3SetupMdx::createModuleChannel()
{
    auto channel = MakeBoardChannel(
        *this, true, "GwModule",
        std::make_unique<libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::TermiosSerialPortSetup>>(
            5, 230400, 8, Gateway::Port::SerialPortSetup::ParityNone, 1,
            Gateway::Port::SerialPortSetup::FlowControlNone, false));
    // m_moduleProtocol is a plain pointer into the channel, so the two members must change
    // together. The assignment below destroys the previous channel, and pointers taken from it
    // earlier must not be used afterwards.
    m_moduleProtocol = channel->addProtocol(createModuleProtocol());
    m_moduleChannel = std::move(channel);
    return m_moduleChannel.get();
}

void CQv3SetupMdx::fillGatewaySetupStructures()
{
    setObjects(configureObject());
    createInterfaces();
    std::unique_ptr<CSetupChannel> internalChannel = createInternalChannel();

    // The bound is the number of port records, not kPortCount. Adding the channels in port order
    // lets the master protocols find them by port index.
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
        // Called before the inUse test because unused subdevices must still raise their port's
        // device counter.
        masters.add(subdevice);
        if (!subdevice.inUse)
            return;
        const uint32_t s = subdevice.index;
        // The subdevice index serves as device number, so a formula subdevice at record 4 gets
        // number 4.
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

    // Added only after the walk: MasterProtocols::add compares ports with the channel count, so a
    // list growing meanwhile could make a port index without a port record match a virtual
    // channel.
    for (auto& channel : masters.takeVirtualChannels())
        addChannel(std::move(channel));
    addChannel(std::move(internalChannel));
    // The constructor has already set m_moduleProtocol, so it is not null here.
    for (auto& block : moduleBlocks)
        m_moduleProtocol->addSetup(std::move(block));
}

// The callbacks take zero-based input or output numbers. Instances are filled by position, and the
// four messages have the same type, so a changed field order would still compile but log the wrong
// text.
struct CQv3SetupMdx::ModuleSource {
    std::function<const SDiFilterStruct*(uint32_t input)> diFilter;
    std::function<uint32_t(uint32_t output)> doPulseLength;
    std::function<const SAiFilterStruct*(uint32_t input)> aiFilter;  // empty: no analog inputs
    const char* notDigitalInput;
    const char* notAnalogInput;
    const char* notDigitalOutput;
    const char* illegalType;
};

// Checks both the record's type and the kind of the object made from it. A mismatch is logged and
// that object left out, while the loop goes on; its comments are entered in either case.
void CQv3SetupMdx::fillModule(CSetupBoardIoModule& module, CSetupMainModule* mainModule, uint32_t first,
                              uint32_t count, const ModuleSource& source)
{
    for (uint32_t r = first; r < first + count; ++r) {
        CSetupObjectBase* object = RequiredRecordObject(*this, r);
        configureObjectComments(m_moduleProtocol, r);
        // Module objects are addressed by their input or output number + 1.
        const uint32_t channel = m_setupObjects.getMasterAddress(r) - 1;
        const uint16_t type = m_setupObjects.getObjectType(r);
        if (type == CQv3SetupObject::DIGITAL_INPUT) {
            if (IsKind(object, CSetupObjectBase::DIGITAL_INPUT)) {
                // The number is already zero-based: a record with master address 3 reads the
                // filter of input 2.
                const SDiFilterStruct* filter = source.diFilter(channel);
                module.addDigitalInput(object, filter->getFilterValue1(), filter->getFilterValue2(),
                                       filter->getFilterValue3(), filter->getFilterValue4(),
                                       filter->getFilterValue5(), filter->getFilterValue6());
            } else {
                NErrorLogger::logError(source.notDigitalInput);
            }
        } else if (type == CQv3SetupObject::ANALOG_INPUT && mainModule != nullptr) {
            // Reached only with a main module, so the empty aiFilter of an extension module is
            // never called, which would throw std::bad_function_call. This kind check is also what
            // the cast to CSetupObjectAnalogInput below relies on.
            if (IsKind(object, CSetupObjectBase::ANALOG_INPUT)) {
                const SAiFilterStruct* filter = source.aiFilter(channel);
                mainModule->addAnalogInput(object, m_setupObjects.getAnalogInputScaleMode(r),
                                           static_cast<float>(filter->getFilterValue1()),
                                           static_cast<CSetupObjectAnalogInput*>(object)->getDeadband(),
                                           filter->getFilterValue2());
            } else {
                NErrorLogger::logError(source.notAnalogInput);
            }
        } else if (type == CQv3SetupObject::DIGITAL_OUTPUT) {
            if (IsKind(object, CSetupObjectBase::DIGITAL_OUTPUT))
                module.addDigitalOutput(object, source.doPulseLength(channel));
            else
                NErrorLogger::logError(source.notDigitalOutput);
        } else {
            NErrorLogger::logError(source.illegalType);
        }
    }
}

// moduleAddress selects the filter record, while asduAddress counts only as zero or not zero: 1
// and 7 give the same module.
std::unique_ptr<CSetupDidoModule> CQv3SetupMdx::configureDiDoModule(uint32_t first, uint32_t count,
                                                                    uint32_t moduleAddress, uint32_t asduAddress)
{
    auto module = std::make_unique<CSetupDidoModule>(asduAddress != 0);
    const ModuleSource source{
        [this, moduleAddress](uint32_t input) {
            return m_setupDidoDeviceFilters.getDiFilterStruct(moduleAddress, input);
        },
        [this, moduleAddress](uint32_t output) {
            return m_setupDidoDeviceFilters.getDoPulseLength(moduleAddress, output);
        },
        nullptr,
        "Warning: CQv3SetupMdx::configureDiDoModule not DIGITAL_INPUT",
        nullptr,
        "Warning: CQv3SetupMdx::configureDiDoModule not DIGITAL_OUTPUT",
        "Warning: CQv3SetupMdx::configureDiDoModule illegal object type",
    };
    fillModule(*module, nullptr, first, count, source);
    return module;
}

std::unique_ptr<CSetupMainModule> CQv3SetupMdx::configureMainModule(uint32_t first, uint32_t count,
                                                                    bool alternateModuleType)
{
    auto module = std::make_unique<CSetupMainModule>(alternateModuleType);
    const ModuleSource source{
        [this](uint32_t input) { return m_setupMdxMainBoardFilters.getDiFilterStruct(input); },
        [this](uint32_t output) { return m_setupMdxMainBoardFilters.getDoPulseLength(output); },
        [this](uint32_t input) { return m_setupMdxMainBoardFilters.getAiFilterStruct(input); },
        "Warning: CQv3SetupMdx::configureMainModule not DIGITAL_INPUT",
        "Warning: CQv3SetupMdx::configureMainModule not ANALOG_INPUT",
        "Warning: CQv3SetupMdx::configureMainModule not DIGITAL_OUTPUT",
        "Warning: CQv3SetupMdx::configureMainModule illegal object type",
    };
    // The same module is passed twice: as the common base for digital objects and as the main
    // module for analog inputs.
    fillModule(*module, module.get(), first, count, source);
    return module;
}
