/*
 * Turns the port and subdevice records of a CQv3Setup into channels and protocols, in steps that a
 * fill routine calls in order. The port channels must be in the setup's channel list before the
 * subdevice walk, because a master protocol goes to the channel found by its port index.
 * ForEachSubdevice then hands out each object range, and MasterProtocols keeps device counters and
 * virtual channels between calls until the board collects the channels.
 */
#include "setup/boards/BoardFill.h"

#include <string>
#include <utility>

#include "object/log/NErrorLogger.h"
#include "setup/model/CSetupStatusDi.h"

namespace BoardFill {

std::unique_ptr<CSetupChannel> MakePortChannel(CQv3Setup& setup, uint32_t port, PortChannelComment comment)
{
    std::unique_ptr<CSetupChannel> channel = setup.createChannel(port);
    channel->setPortSetup(setup.createPortSetup(port));
    // Stays empty for Numbered and for a port without a comment, so both end in the same fallback,
    // "channel3" for port 3.
    std::string text;
    if (comment == PortChannelComment::PortCommentFirst)
        text = setup.getPortComment(port);
    channel->setComment(text.empty() ? "channel" + std::to_string(port) : text);
    return channel;
}

std::unique_ptr<CSetupChannel> MakeBoardChannel(const CQv3Setup& setup, bool isPriority, const char* comment,
                                                std::unique_ptr<Gateway::Port::PortSetup> portSetup)
{
    auto channel = std::make_unique<CSetupChannel>(3, 5, setup.getGeneralSection().getInitializationTimeout(),
                                                   isPriority, -1, false);
    channel->setComment(comment);
    channel->setPortSetup(std::move(portSetup));
    return channel;
}

void AddSlaveProtocol(CQv3Setup& setup, CSetupChannel& channel, uint32_t port)
{
    if (!setup.getPortSection().isSlave(port))
        return;
    CSetupProtocol* protocol = channel.addProtocol(setup.configureSlaveProtocol(port));
    if (!protocol->isConfigurationProtocol())
        protocol->addSetup(setup.configureSlaveObjectLinks(protocol, port));
}

void ForEachSubdevice(const CQv3Setup& setup, const std::function<void(const Subdevice&)>& step)
{
    const CQv3SetupSubdevice& subdevices = setup.getSubdeviceSection();
    // A running sum: object counts 4, 0 and 3 start subdevice 0 at record 0 and subdevice 2 at
    // record 4. Unused subdevices are passed on with inUse false, not skipped, because leaving out
    // their count would shift every later range.
    uint32_t first = 0;
    for (uint32_t s = 0; s < subdevices.getSubdeviceCount(); ++s) {
        const uint32_t count = subdevices.getObjectCount(s);
        if (count == 0)
            continue;
        const uint32_t port = subdevices.getPortIndex(s);
        const bool inUse = subdevices.isDeviceInUse(s);
        step(Subdevice{s, port, first, count, inUse});
        first += count;
    }
}

MasterProtocols::MasterProtocols(CQv3Setup& setup, MasterProtocolOptions options)
    : m_setup(setup), m_options(std::move(options))
{
}

void MasterProtocols::add(const Subdevice& subdevice)
{
    const uint32_t port = subdevice.port;
    const bool isVirtual = port == kVirtualDevicePort;
    // The virtual port may lie past the channel count, and testing isVirtual before isSlave avoids
    // a port lookup for it. For other ports the bound keeps getChannel within the list.
    if ((port < m_setup.getChannelCount() || isVirtual) && subdevice.inUse
        && (isVirtual || !m_setup.getPortSection().isSlave(port)))
        addProtocol(subdevice, isVirtual);
    // Raised after addProtocol, so device indexes start at 0, and also without a protocol: of
    // three subdevices on one master port with the second unused, the others get 0 and 2.
    ++m_deviceCounters[port];
}

void MasterProtocols::addProtocol(const Subdevice& subdevice, bool isVirtual)
{
    const uint32_t s = subdevice.index;
    CSetupChannel* channel = nullptr;
    if (isVirtual) {
        m_virtualChannels.push_back(std::make_unique<CSetupChannel>(1, 10, 0, false, -1, false));
        channel = m_virtualChannels.back().get();
        channel->setComment("Virtual" + std::to_string(s));
    } else {
        channel = m_setup.getChannel(subdevice.port);
    }
    std::unique_ptr<CSetupProtocol> made = m_setup.configureMasterProtocol(subdevice.port, s);
    made->setDeviceIndex(m_deviceCounters[subdevice.port]);
    made->setSubdeviceRecord(static_cast<int32_t>(s));
    CSetupProtocol* protocol = channel->addProtocol(std::move(made));
    const std::string comment = m_setup.getSubdeviceComment(s);
    protocol->setComment(comment.empty() ? "protocol" + std::to_string(s) : comment);

    // Key 0 means no blocking signal. Another key is translated to an object's insertion index;
    // without one the blocking address stays unset.
    const uint32_t blockingKey = m_setup.getSubdeviceSection().SignalBlockAddress(s);
    if (blockingKey != 0 && m_setup.hasObjectInsertionIndex(blockingKey))
        protocol->setSignalBlockingAddress(static_cast<int32_t>(m_setup.getObjectInsertionIndex(blockingKey)));

    // A device whose first object is a DI without an address at the device
    // reports its own communication state there; its links start after it.
    // A DI with an address at the device is one of its points, never its
    // link state, wherever it stands.
    uint32_t statusCount = 0;
    if (m_setup.getObjectSection().getObjectType(subdevice.first) == CQv3SetupObject::DIGITAL_INPUT
        && m_setup.getObjectSection().getMasterAddress(subdevice.first) == 0) {
        CSetupObjectBase* status = RequiredRecordObject(m_setup, subdevice.first);
        if (IsKind(status, CSetupObjectBase::DIGITAL_INPUT)) {
            protocol->addSetup(std::make_unique<CSetupStatusDi>(status));
            if (m_options.statusDiComments)
                m_setup.configureObjectComments(protocol, subdevice.first);
            statusCount = 1;
        } else if (m_options.statusNotDigitalWarning != nullptr) {
            NErrorLogger::logError(m_options.statusNotDigitalWarning);
        }
    }
    // With first 10, count 4 and a status DI the links cover records 11 to 13, otherwise 10 to 13.
    // The subtraction cannot wrap, since ForEachSubdevice hands out no empty subdevice.
    CSetupMasterObjects* links =
        m_setup.configureMasterObjectLinks(protocol, subdevice.first + statusCount, subdevice.count - statusCount);
    if (m_options.afterLinks)
        m_options.afterLinks(*channel, *protocol);
    if (isVirtual)
        protocol->addSetup(m_setup.createVirtualDeviceObjectSetup(links));
}

std::vector<std::unique_ptr<CSetupChannel>> MasterProtocols::takeVirtualChannels()
{
    // Leaves the member empty, so a second call returns nothing new; the device counters are kept.
    return std::exchange(m_virtualChannels, {});
}

void AddFormulaProtocol(CQv3Setup& setup, CSetupChannel& internalChannel, const Subdevice& subdevice,
                        int32_t deviceNumber, FormulaSlaveLinks slaveLinks)
{
    // A std::exception from any step here is replaced by one fixed message. The protocol joins
    // internalChannel before its formulas are configured, so it is still there after a failure.
    try {
        CSetupProtocol* formula = internalChannel.addProtocol(
            std::make_unique<CSetupProtocol>(CSetupProtocol::FORMULA, deviceNumber, true, 0));
        formula->setComment("Formula");
        formula->setSubdeviceRecord(static_cast<int32_t>(subdevice.index));
        internalChannel.setComment("Formula");
        formula->addSetup(setup.configureFormulas(subdevice.first, subdevice.count, formula));
        if (slaveLinks == FormulaSlaveLinks::Yes)
            formula->addSetup(setup.configureSlaveObjectLinks(formula, kFormulaPort));
    } catch (const std::exception&) {
        throw std::runtime_error("Formula setup error");
    }
}

} // namespace BoardFill
