// Building the setup model (channels, protocols, interfaces, objects, links,
// comments, formulas, the virtual device) from the sections of the binary
// setup file.
//
// Every operation that needs "the object of object record k" takes it from
// the record map that configureObject fills (m_recordObjects), never from the
// object list by position: a record of unknown type makes no object, and
// counting positions would hand every later record the object of its
// successor. A record number beyond the records read still throws, as a
// lookup beyond the object list always has, so a file whose devices claim
// more object records than it holds falls back to the default setup.
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "object/log/NErrorLogger.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/ObjectComment.h"
#include "setup/reader/CQv3Setup.h"
#include "setup/reader/RecordObjects.h"

namespace {

using Gateway::Setup::Frame::kVirtualDevicePort;

// Each logger is asked for by name at every use, and log4cxx hands back the same instance for the
// same name, so no logger has to be built during static initialisation.
log4cxx::LoggerPtr CommentLogger()
{
    return log4cxx::Logger::getLogger("Gateway.Setup.Comment");
}

log4cxx::LoggerPtr ClearLedsLogger()
{
    return log4cxx::Logger::getLogger("Gateway.Setup.ClearLeds");
}

log4cxx::LoggerPtr AnalogLogger()
{
    return log4cxx::Logger::getLogger("CQv3Setup.analog");
}

log4cxx::LoggerPtr BuildLogger()
{
    return log4cxx::Logger::getLogger("Gateway.Setup");
}

using SetupRecords::IsKind;
using SetupRecords::RequiredRecordObject;

// What a builder of object links logs for a record whose object is not of the
// kind its type code says, by kind, and for a type it takes no object of (a
// null text: the builder takes no object of that kind).
struct KindTexts {
    const char* digitalInput;
    const char* analogInput;
    const char* counterInput;
    const char* digitalOutput;  // type codes 100 and 102
    const char* analogOutput;
    const char* unknownType;
};

// The object kind of each record type code, and the text for a record whose
// object is not of it.
struct TypeKind {
    uint16_t type;
    CSetupObjectBase::EObjectType kind;
    const char* KindTexts::*notOfKind;
};
// Two record codes share the digital output kind, so a kind cannot be turned back into one code.
// The default branches of the link and formula switches rely on this table: ObjectOfType lets
// through only codes listed here, which is why "default" can stand for one known type. A new entry
// therefore needs its own case in those switches, and in both modes of configureObject.
constexpr TypeKind kTypeKinds[] = {
    {CQv3SetupObject::DIGITAL_INPUT, CSetupObjectBase::DIGITAL_INPUT, &KindTexts::digitalInput},
    {CQv3SetupObject::ANALOG_INPUT, CSetupObjectBase::ANALOG_INPUT, &KindTexts::analogInput},
    {CQv3SetupObject::COUNTER_INPUT, CSetupObjectBase::COUNTER_INPUT, &KindTexts::counterInput},
    {CQv3SetupObject::DIGITAL_OUTPUT, CSetupObjectBase::DIGITAL_OUTPUT, &KindTexts::digitalOutput},
    {CQv3SetupObject::DIGITAL_OUTPUT_2, CSetupObjectBase::DIGITAL_OUTPUT, &KindTexts::digitalOutput},
    {CQv3SetupObject::ANALOG_OUTPUT, CSetupObjectBase::ANALOG_OUTPUT, &KindTexts::analogOutput},
};

// True when the record's object is of the kind its type code says; else logs
// the text for that kind, or for an unknown type, and answers false.
bool ObjectOfType(const CSetupObjectBase* object, uint16_t type, const KindTexts& texts)
{
    for (const TypeKind& entry : kTypeKinds) {
        // The member pointer picks this entry's text out of the caller's set, so one table serves
        // the slave, master and formula builders.
        const char* notOfKind = texts.*entry.notOfKind;
        // An entry with a null text is passed over as if the code were not in the table. A digital
        // output record given to configureFormulas thus runs through the whole loop and ends at
        // the text for an unknown type.
        if (entry.type != type || notOfKind == nullptr)
            continue;
        if (IsKind(object, entry.kind))
            return true;
        NErrorLogger::logError(notOfKind);
        return false;
    }
    NErrorLogger::logError(texts.unknownType);
    return false;
}

} // namespace

const CSetupBase::InterfaceList& CQv3Setup::getInterfaces() const
{
    return m_interfaces;
}

// The method is const but the reference it returns is not: the list holds pointers, and constness
// stops at them. Null entries are skipped, and the first entry wins if two share a name.
Gateway::Port::Network::InterfaceSetup& CQv3Setup::getInterface(const std::string& name) const
{
    for (const auto& entry : m_interfaces)
        if (entry && entry->GetName() == name)
            return *entry;
    throw std::runtime_error("interface not found");
}

// ---- Channels and protocols ----

std::unique_ptr<CSetupChannel> CQv3Setup::createInternalChannel()
{
    // The arguments stand in the same order as in createChannel: remove count 1, remove time 1
    // second, -1 in place of a redundancy group, and no replacing of time. Only the initialization
    // timeout comes from the file.
    auto channel = std::make_unique<CSetupChannel>(1, 1, m_setupGeneral.getInitializationTimeout(), false, -1, false);
    channel->setComment("internalChannel");
    return channel;
}

// Remove count, remove time and time replacing come from the port section, while the timeout and
// the redundancy group come from the general section. The timeout is one value for the whole
// setup.
std::unique_ptr<CSetupChannel> CQv3Setup::createChannel(uint32_t portIndex)
{
    return std::make_unique<CSetupChannel>(m_setupPorts.getProtocolRemoveCount(portIndex),
                                           m_setupPorts.getProtocolRemoveTimeSec(portIndex),
                                           m_setupGeneral.getInitializationTimeout(), false,
                                           m_setupGeneral.getRedundancyGroup(portIndex),
                                           m_setupPorts.IsReplaceTime(portIndex));
}

std::unique_ptr<CSetupProtocol> CQv3Setup::configureSlaveProtocol(uint32_t portIndex)
{
    // The second argument is 0 and the third false, where configureMasterProtocol passes the
    // subdevice number and true for a real device.
    auto protocol = std::make_unique<CSetupProtocol>(m_setupPorts.getSlaveProtocol(portIndex), 0, false, 0);
    // The literal false stands where configureMasterProtocol passes the device's time
    // synchronisation forwarding, so a slave protocol never forwards it. Addresses and their
    // lengths come from the port record here, not from a subdevice.
    auto general = std::make_unique<CSetupGeneralConf>(
        m_setupPorts.getSlaveLinkAddress(portIndex), m_setupPorts.getSlaveAsduAddressLength(portIndex),
        m_setupPorts.getSlaveAsduAddress(portIndex), m_setupPorts.getSlaveObjectAddressLength(portIndex), false,
        m_setupPorts.getLinkOption(portIndex), m_setupPorts.getCommunicationDelayMs(portIndex),
        m_setupPorts.isTimesyncReceivingDisabled(portIndex), m_setupPorts.getPollingTimeout(portIndex));
    protocol->setConfigurationProtocol(m_setupPorts.IsConfigurationProtocol(portIndex));
    // Port 3 gives the comment "protocol3".
    protocol->setComment("protocol" + std::to_string(portIndex));
    protocol->addSetup(std::move(general));
    return protocol;
}

std::unique_ptr<CSetupProtocol> CQv3Setup::configureMasterProtocol(uint32_t portIndex, uint32_t subdeviceIndex)
{
    const CQv3SetupSubdevice& devices = m_setupSubdevice;
    std::unique_ptr<CSetupProtocol> protocol;
    std::unique_ptr<CSetupGeneralConf> general;
    // kVirtualDevicePort is a marker and not an index into the port section, so it has to be
    // tested before any m_setupPorts getter is called with it.
    if (portIndex == kVirtualDevicePort) {
        // No port record belongs to the virtual device: no delay, no polling
        // timeout, no received time synchronisation, and no link option
        // (only the IEC 60870-5 link layers read it).
        protocol = std::make_unique<CSetupProtocol>(CSetupProtocol::VIRTUAL, 0, true, 0);
        general = std::make_unique<CSetupGeneralConf>(
            devices.getLinkAddress(subdeviceIndex), devices.getAsduAddressLength(subdeviceIndex),
            devices.getAsduAddress(subdeviceIndex), devices.getObjectAddressLength(subdeviceIndex),
            devices.isTimesyncForwarding(subdeviceIndex), false, 0, true, 0);
    } else {
        // The port's protocol is only an input here: the subdevice section makes the final choice
        // of master protocol from it.
        const CSetupProtocol::EProtocol type =
            devices.getMasterProtocol(subdeviceIndex, m_setupPorts.getProtocol(portIndex));
        // The subdevice number is passed one higher, so subdevice 0 becomes 1. The value 0 is
        // thereby left to slave protocols and to the virtual device, which both pass 0.
        protocol = std::make_unique<CSetupProtocol>(type, static_cast<int32_t>(subdeviceIndex + 1), true,
                                                    static_cast<int32_t>(devices.getProtocolSubVersion(subdeviceIndex)));
        general = std::make_unique<CSetupGeneralConf>(
            devices.getLinkAddress(subdeviceIndex), devices.getAsduAddressLength(subdeviceIndex),
            devices.getAsduAddress(subdeviceIndex), devices.getObjectAddressLength(subdeviceIndex),
            devices.isTimesyncForwarding(subdeviceIndex), m_setupPorts.getLinkOption(portIndex),
            m_setupPorts.getCommunicationDelayMs(portIndex), m_setupPorts.isTimesyncReceivingDisabled(portIndex),
            m_setupPorts.getPollingTimeout(portIndex));
    }
    // Ownership of the general configuration passes to the protocol here, so the local pointer is
    // empty afterwards.
    protocol->addSetup(std::move(general));
    protocol->setMinuteTimeSync(devices.isMinuteTimesyncEnabled(subdeviceIndex));
    return protocol;
}

void CQv3Setup::createInterfaces()
{
    using Gateway::Port::Network::InterfaceSetup;
    using Gateway::Port::Network::IpAddress;

    // This interface has to go in before the loop, because records without an address of their own
    // take m_interfaces.front(). That is the general interface only if the list was empty on
    // entry, so the method expects to run once on a fresh setup.
    m_interfaces.push_back(m_setupGeneral.createInterfaceSetup());

    for (uint32_t r = 0; r < m_setupPorts.getTcpIpCount(); ++r) {
        const CQv3SetupPort::STcpIpSetup* tcpIp = m_setupPorts.getTcpIp(r);
        if (tcpIp == nullptr)
            continue;
        const uint32_t portIndex = tcpIp->getPortIndex();
        // The record's role and the marking of its port as a network port
        // need the port record; a record for a port the file does not have
        // describes nothing that a channel is built for.
        CQv3SetupPort::SPortSetup* port = m_setupPorts.GetPortSetupStruct(portIndex);
        // The check comes before an interface is added, so a skipped record leaves no unused entry
        // in the list.
        if (port == nullptr) {
            NErrorLogger::logError("Warning: CQv3Setup::createInterfaces TCP/IP record for a missing port "
                                   + std::to_string(portIndex) + " skipped");
            continue;
        }

        // The raw pointer refers to the interface itself and not to the list element, so it stays
        // valid while later records make the list grow. The list keeps ownership.
        InterfaceSetup* interface = m_interfaces.front().get();
        // A record with its own address gets an alias interface named after its port, for example
        // "eth0:2" for port 2, and its connection is bound to that one instead of the general
        // interface.
        if (tcpIp->hasOwnAddress()) {
            m_interfaces.push_back(std::make_unique<InterfaceSetup>("eth0:" + std::to_string(portIndex),
                                                                    tcpIp->getOwnAddress(),
                                                                    tcpIp->getPrefixLength(), IpAddress(0, 0, 0, 0)));
            interface = m_interfaces.back().get();
        }

        // The slave flag of the port gives the default role, server for a slave and client
        // otherwise. A port use that names client or server explicitly overrides it; any other
        // port use leaves the default.
        bool isServer = m_setupPorts.isSlave(portIndex);
        if (port->getPortUse() == CQv3SetupPort::SPortSetup::kTcpIpClient)
            isServer = false;
        else if (port->getPortUse() == CQv3SetupPort::SPortSetup::kTcpIpServer)
            isServer = true;
        // This overwrites the client or server marking that the lines above have just read, so it
        // must stay after them. From here on the role is known only from the kind of setup object
        // made below.
        port->setPortUse(CQv3SetupPort::SPortSetup::kTcpIp);

        // The two setups take their arguments in different orders: the server gets the TCP port
        // before the peer address, the client the peer address before the TCP port.
        std::unique_ptr<Gateway::Port::PortSetup> setup;
        if (isServer)
            setup = std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(interface, tcpIp->getTcpPort(), 1,
                                                                                tcpIp->getPeerAddress());
        else
            setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(interface, tcpIp->getPeerAddress(),
                                                                                tcpIp->getTcpPort());
        m_setupPorts.SetTcpIpConfig(portIndex, std::move(setup));
    }
}

// ---- Objects ----

std::unique_ptr<CSetupObjects> CQv3Setup::configureObject()
{
    const CQv3SetupObject& records = m_setupObjects;
    auto objects = std::make_unique<CSetupObjects>();
    const uint32_t count = records.getObjectCount();
    // Every record starts without an object, and the size always equals the record count. Readers
    // of the map can thus tell a record that made nothing (kNoRecordObject) from a number beyond
    // the records. In channels-only mode the entries keep this value, so getRecordObject answers
    // null for every record.
    m_recordObjects.assign(count, kNoRecordObject);
    if (m_channelsOnly) {
        // No objects: only the keys of those that would be made, which the
        // protocols' signal blocking addresses name.
        uint32_t insertion = 0;
        // The index counts only records of known type, exactly as the full build would number its
        // objects. With the types digital input, unknown, analog input, the analog input gets
        // index 1, not 2. A type added to the full build must be added to this switch too, or all
        // later keys would point one object off.
        for (uint32_t k = 0; k < count; ++k) {
            switch (records.getObjectType(k)) {
            case CQv3SetupObject::DIGITAL_INPUT:
            case CQv3SetupObject::ANALOG_INPUT:
            case CQv3SetupObject::COUNTER_INPUT:
            case CQv3SetupObject::ANALOG_OUTPUT:
            case CQv3SetupObject::DIGITAL_OUTPUT:
            case CQv3SetupObject::DIGITAL_OUTPUT_2:
                break;
            default:
                continue;
            }
            if (const uint32_t key = records.getSlaveAddress(k); key != 0)
                setObjectInsertionIndex(key, insertion);
            // A record with key 0 enters no key but still uses up an index, because the full build
            // makes an object for it as well.
            ++insertion;
        }
        compactObjectKeys();
        return objects;
    }

    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t type = records.getObjectType(k);
        // The base pointer serves the steps common to all types after the switch. The typed
        // digital input pointer stays null for other types and so also tells whether the status
        // step applies.
        CSetupObjectBase* object = nullptr;
        CSetupObjectDigitalInput* digitalInput = nullptr;
        switch (type) {
        case CQv3SetupObject::DIGITAL_INPUT: {
            // The slave subtype is reduced to a flag on the way in: subtype 2 gives 1, any other
            // value gives 0.
            auto& di = objects->emplaceObject<CSetupObjectDigitalInput>(
                records.isDigitalInvert(k), records.isDigitalInputForceFallback(k),
                records.getDigitalInputSlaveSubtype(k) == 2 ? 1 : 0, records.getAlarmNumber(k),
                records.getSpiAddress(k), records.isInitWithoutFlags(k), records.getValueA(k), records.getValueB(k));
            di.setLedBlinking(records.isLedBlinking(k));
            digitalInput = &di;
            object = &di;
            break;
        }
        case CQv3SetupObject::ANALOG_INPUT:
            object = &objects->emplaceObject<CSetupObjectAnalogInput>(
                records.getAnalogInputDeadband(k), records.getAnalogInputScaleMin(k),
                records.getAnalogInputScaleMax(k), records.isInitWithoutFlags(k),
                records.GetAnalogInputMasterSubType(k), records.getRawValueA(k), records.getRawValueB(k),
                records.getAnalogInputDeadband2(k));
            break;
        // The getters named after the analog input serve other types as well: a counter takes its
        // limits from the raw pair, an analog output from the scale pair.
        case CQv3SetupObject::COUNTER_INPUT:
            object = &objects->emplaceObject<CSetupObjectCounterInput>(records.getCounterInputDeadband(k),
                                                                       records.getAnalogInputRawMin(k),
                                                                       records.getAnalogInputRawMax(k),
                                                                       records.isInitWithoutFlags(k));
            break;
        case CQv3SetupObject::ANALOG_OUTPUT:
            object = &objects->emplaceObject<CSetupObjectAnalogOutput>(
                static_cast<int32_t>(records.getAnalogOutputSlaveSubtype(k)), records.getAnalogInputScaleMin(k),
                records.getAnalogInputScaleMax(k));
            break;
        // Both codes make the same class, so the difference between them is visible only in the
        // record's type, not in the object.
        case CQv3SetupObject::DIGITAL_OUTPUT:
        case CQv3SetupObject::DIGITAL_OUTPUT_2:
            object = &objects->emplaceObject<CSetupObjectDigitalOutput>(records.isDigitalInvert(k));
            break;
        // Leaving through continue skips the map entry, the key and the index, so the record stays
        // marked as having no object and the following records are numbered without a gap.
        default:
            NErrorLogger::logError("Warning: CQv3Setup::configureObject unknown object type");
            continue;
        }

        object->setObjectAddress(records.getObjectAddress(k));
        object->setSubType(records.getSubType(k));
        // The object has just been appended, so it is the last one: after the third object is made
        // the count is 3 and its index 2. This must be read before another object is added.
        const uint32_t insertionIndex = objects->getObjectCount() - 1;
        m_recordObjects[k] = insertionIndex;
        // Key 0 means that the record has no key. Such an object can still be reached by record
        // number through m_recordObjects.
        const uint32_t key = records.getSlaveAddress(k);
        if (key != 0)
            setObjectInsertionIndex(key, insertionIndex);

        // A DI may report the state of a DO made before it.
        if (digitalInput != nullptr) {
            // Only keys entered so far can be found, so the order of records matters. If a digital
            // output with key 500 is record 2 and a digital input with status address 500 is
            // record 5, they are joined; with the two records swapped, nothing is found and the
            // output gets no status input.
            const uint32_t doKey = records.getStatusDoAddress(k);
            if (doKey != 0 && hasObjectInsertionIndex(doKey)) {
                CSetupObjectBase* target = objects->getObjectByInsertionIndex(getObjectInsertionIndex(doKey));
                // Keys of all object kinds share one index, so the key may belong to something
                // other than a digital output. The cast is valid only behind this check.
                if (IsKind(target, CSetupObjectBase::DIGITAL_OUTPUT))
                    static_cast<CSetupObjectDigitalOutput*>(target)->setStatusDi(true, digitalInput->getIndex());
            }
        }
    }
    // Runs once all keys of the section are entered, in both modes, since the loop above still
    // adds keys and looks them up.
    compactObjectKeys();
    return objects;
}

// Goes from record number to insertion index to object. Null stands for several cases alike: a
// number beyond the records, a record of unknown type, no object list in place, or an index the
// list does not hold. Callers that must fail on a number beyond the records use
// RequiredRecordObject instead.
CSetupObjectBase* CQv3Setup::getRecordObject(uint32_t record) const
{
    if (record >= m_recordObjects.size() || m_recordObjects[record] == kNoRecordObject)
        return nullptr;
    const CSetupObjects* objects = getObjects();
    const uint32_t insertionIndex = m_recordObjects[record];
    if (objects == nullptr || insertionIndex >= objects->getObjectCount())
        return nullptr;
    return objects->getObjectByInsertionIndex(insertionIndex);
}

// ---- Links and comments ----

void CQv3Setup::configureObjectComments(CSetupProtocol* protocol, uint32_t record)
{
    // The lookup also covers the range of the record number: a number beyond the records gives
    // null, and the method returns before any getter below is called with it.
    CSetupObjectBase* object = getRecordObject(record);
    if (protocol == nullptr || object == nullptr || m_channelsOnly)
        return;  // a record of unknown type has no object to name
    // The lower name is the IEC 61850 text when there is one, otherwise the master address in
    // digits: an empty text and master address 17 give "17". The upper name is always the slave
    // address.
    std::string lower = getIec61850Text(record);
    if (lower.empty())
        lower = std::to_string(m_setupObjects.getMasterAddress(record));
    const std::string upper = std::to_string(m_setupObjects.getSlaveAddress(record));
    const ObjectComment comment(lower, upper, m_setupObjects.getComment(record), m_setupObjects.getUnit(record));
    // The entry is filed under the object's own index and the record's type code, not under the
    // record number, as the two numberings drift apart after a record of unknown type.
    protocol->getObjectComments().add(object->getIndex(), m_setupObjects.getObjectType(record), comment);
    LOG4CXX_TRACE(CommentLogger(), "record " << record << ": " << comment);
}

namespace {

// The texts are assigned by position, so they must follow the member order of KindTexts. All
// members have the same type, and a swapped pair would compile and log the wrong text.
const KindTexts kSlaveLinkTexts{
    "Warning: CQv3Setup::configureSlaveObjectLinks not digital input",
    "Warning: CQv3Setup::configureSlaveObjectLinks not analog input",
    "Warning: CQv3Setup::configureSlaveObjectLinks not counter input",
    "Warning: CQv3Setup::configureSlaveObjectLinks not digital output",
    "Warning: CQv3Setup::configureSlaveObjectLinks not analog output",
    "Warning: CQv3Setup::configureSlaveObjectLinks unknown object type",
};

const KindTexts kMasterLinkTexts{
    "Warning: CQv3Setup::configureMasterObjectLinks not DIGITAL_INPUT",
    "Warning: CQv3Setup::configureMasterObjectLinks not ANALOG_INPUT",
    "Warning: CQv3Setup::configureMasterObjectLinks not COUNTER_INPUT",
    "Warning: CQv3Setup::configureMasterObjectLinks not DIGITAL_OUTPUT",
    "Warning: CQv3Setup::configureMasterObjectLinks not ANALOG_OUTPUT",
    "Warning: CQv3Setup::configureMasterObjectLinks unknown object type",
};

// A formula's result is a DI (a DO formula), an AI (an AO formula) or a
// counter.
const KindTexts kFormulaTexts{
    "Warning: CQv3Setup::configureFormulas not DIGITAL_INPUT",
    "Warning: CQv3Setup::configureFormulas not ANALOG_INPUT",
    "Warning: CQv3Setup::configureFormulas not COUNTER_INPUT",
    nullptr,
    nullptr,
    "Warning: CQv3Setup::configureFormulas illegal object type",
};

} // namespace

// Makes the links that one slave port offers: one for each record whose object fits its type and
// that is not forbidden on this port. The object list must already be in place, because the links
// are built on getObjects() and every record is resolved through it.
std::unique_ptr<CSetupSlaveObjects> CQv3Setup::configureSlaveObjectLinks(CSetupProtocol* protocol, uint32_t portIndex)
{
    const CQv3SetupObject& records = m_setupObjects;
    auto links = std::make_unique<CSetupSlaveObjects>(getObjects());
    if (m_channelsOnly)
        return links;
    // Every slave protocol names every object the same way (from its
    // record), so a protocol not named yet takes the registry the first one
    // filled rather than a copy of its own texts.
    const bool unnamed = protocol != nullptr && std::as_const(*protocol).getObjectComments().empty();
    // Sharing needs both conditions: a protocol that already has names of its own keeps them and
    // gets further ones added, and the first unnamed protocol has nothing to take over yet.
    const bool shared = unnamed && m_slaveObjectComments != nullptr;
    if (shared)
        protocol->shareObjectComments(m_slaveObjectComments);
    for (uint32_t k = 0; k < records.getObjectCount(); ++k) {
        // Names are recorded before the check for forbidden ports, so an object hidden on this
        // port is named too. The registry is handed to the other slave protocols, whose ports may
        // allow that object, and it would lack the name if this call moved below the check.
        if (!shared)
            configureObjectComments(protocol, k);
        CSetupObjectBase* object = getRecordObject(k);
        const uint16_t type = records.getObjectType(k);
        // The kind is tested first, so a record that does not fit is logged even when the port is
        // forbidden to it; a forbidden record that fits is left out without a message.
        if (!ObjectOfType(object, type, kSlaveLinkTexts) || records.isPortForbidden(k, portIndex))
            continue;

        const uint32_t address = records.getSlaveAddress(k);
        switch (type) {
        case CQv3SetupObject::DIGITAL_INPUT:
            links->addDigitalInput(object, address, records.getDigitalInputSlaveSubtype(k));
            break;
        // Towards the slave side an analog input carries its scale limits, while an analog output
        // carries its raw limits.
        case CQv3SetupObject::ANALOG_INPUT:
            links->addAnalogInput(object, address, records.getAnalogInputSlaveSubtype(k),
                                  records.getAnalogInputScaleMin(k), records.getAnalogInputScaleMax(k));
            break;
        case CQv3SetupObject::COUNTER_INPUT:
            links->addCounterInput(object, address);
            break;
        case CQv3SetupObject::ANALOG_OUTPUT:
            links->addAnalogOutput(object, address, records.getAnalogInputRawMin(k), records.getAnalogInputRawMax(k),
                                   records.isDigitalOutputSelectCommandEnabled(k));
            break;
        default:  // the two digital-output codes
            links->addDigitalOutput(object, address, records.isDigitalOutputSlaveDouble(k) ? 1 : 0,
                                    records.isDigitalOutputSelectCommandEnabled(k));
            break;
        }
    }
    // Only the first unnamed protocol gets here. Its registry is trimmed when complete and then
    // published, so every later unnamed protocol takes the branch at the top.
    if (unnamed && !shared) {
        protocol->getObjectComments().shrinkToFit();
        m_slaveObjectComments = protocol->sharedObjectComments();
    }
    // Links equal to the first slave protocol's are kept once.
    if (m_firstSlaveLinks == nullptr)
        m_firstSlaveLinks = links->sharingCopy();
    else
        links->shareIfEqual(*m_firstSlaveLinks);
    return links;
}

// Builds the links for the records of one device, first up to but not including first + count. The
// protocol owns the result and the returned pointer only refers to it. Without a protocol the
// links are dropped and null is returned, but log entries and clear-LED commands made on the way
// remain.
CSetupMasterObjects* CQv3Setup::configureMasterObjectLinks(CSetupProtocol* protocol, uint32_t first, uint32_t count)
{
    const CQv3SetupObject& records = m_setupObjects;
    auto links = std::make_unique<CSetupMasterObjects>();
    // Checking the last record is enough, since it has the highest number: with first 10 and count
    // 5 it is record 14. The test for a count above 0 matters because first + count - 1 would wrap
    // around for first 0 and count 0, and an empty device would then fail.
    if (m_channelsOnly) {
        // Records beyond those read fail as the links would.
        if (count > 0)
            RequiredRecordObject(*this, first + count - 1);
        return protocol != nullptr ? protocol->addSetup(std::move(links)) : nullptr;
    }
    for (uint32_t k = first; k < first + count; ++k) {
        // Throws when the number lies beyond the records read, which ends the whole build. A
        // record of unknown type gives null instead and is logged and skipped by ObjectOfType
        // below.
        CSetupObjectBase* object = RequiredRecordObject(*this, k);
        configureObjectComments(protocol, k);
        const uint16_t type = records.getObjectType(k);
        const uint32_t address = records.getMasterAddress(k);
        const uint32_t addressIndex = records.getMasterAddressIndex(k);
        const std::string text = getIec61850Text(k);
        if (type == CQv3SetupObject::ANALOG_OUTPUT)
            LOG4CXX_TRACE(AnalogLogger(), "master: " << (object != nullptr ? object->getType() : 0u));
        if (!ObjectOfType(object, type, kMasterLinkTexts))
            continue;
        switch (type) {
        case CQv3SetupObject::DIGITAL_INPUT:
            links->addDigitalInput(object, address, addressIndex, text);
            break;
        case CQv3SetupObject::ANALOG_INPUT:
            links->addAnalogInput(object, address, addressIndex, records.getAnalogInputRawMin(k),
                                  records.getAnalogInputRawMax(k), text);
            break;
        case CQv3SetupObject::COUNTER_INPUT:
            links->addCounterInput(object, address, addressIndex, text);
            break;
        case CQv3SetupObject::DIGITAL_OUTPUT:
        case CQv3SetupObject::DIGITAL_OUTPUT_2:
            links->addDigitalOutput(object, address, addressIndex, records.isDigitalOutputMasterDouble(k),
                                    records.isDigitalOutputSelectCommandEnabled(k), text);
            // Besides its normal link, a marked output is entered by object index in the
            // setup-wide list of clear-LED commands. The object is known to be a digital output
            // here, since ObjectOfType has passed it.
            if (records.IsMdxClearLeds(k)) {
                LOG4CXX_TRACE(ClearLedsLogger(), object->getIndex());
                getClearLedsCommands().add(object->getIndex());
            }
            break;
        default:  // an analog output
            links->addAnalogOutput(object, address, addressIndex, records.getAnalogInputRawMin(k),
                                   records.getAnalogInputRawMax(k), records.getAnalogInputScaleMin(k),
                                   records.getAnalogInputScaleMax(k), records.isDigitalOutputSelectCommandEnabled(k),
                                   records.getAnalogOutputSlaveSubtype(k), text);
            break;
        }
    }
    return protocol != nullptr ? protocol->addSetup(std::move(links)) : nullptr;
}

// ---- Formulas ----

std::unique_ptr<CSetupFormulas> CQv3Setup::configureFormulas(uint32_t first, uint32_t count, CSetupProtocol*)
{
    const CQv3SetupObject& records = m_setupObjects;
    auto formulas = std::make_unique<CSetupFormulas>();
    if (m_channelsOnly)
        return formulas;
    // Formula records lie one after another from first on. The position i, not the record number,
    // is what formula members use to name their formula: with first 40, position 2 is record 42,
    // and its operands are the members with object index 2.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = first + i;
        CSetupObjectBase* result = RequiredRecordObject(*this, k);
        const uint32_t delay = records.getFormulaDelayMs(k);
        const uint32_t executionCount = static_cast<uint32_t>(records.getFormulaExecutionCount(k));
        const bool firstControlDisabled = records.isFormulaFirstControlDisabled(k);
        const uint16_t type = records.getObjectType(k);
        if (!ObjectOfType(result, type, kFormulaTexts))
            continue;
        switch (type) {
        case CQv3SetupObject::DIGITAL_INPUT:
            // The target is looked up separately from the result and may be null; the formula is
            // added all the same, with its result object and operands.
            formulas->addDoFormula(result, configureFormulaDoObject(k), configureFormulaOperands(first, i), delay,
                                   executionCount, firstControlDisabled);
            break;
        case CQv3SetupObject::ANALOG_INPUT:
            formulas->addAoFormula(result, configureFormulaAoObject(k), configureFormulaOperands(first, i), delay,
                                   executionCount, firstControlDisabled);
            break;
        // A counter formula has no output to drive, so neither a target nor the execution count
        // nor the first-control flag is passed on.
        default:  // a counter
            formulas->addFormula(result, configureFormulaOperands(first, i), delay);
            break;
        }
    }
    return formulas;
}

namespace {

// The first record of recordType whose key is the formula record's master
// address and whose object is of kind; null when the address is 0 or no
// record matches.
CSetupObjectBase* FindFormulaTarget(const CQv3Setup& setup, uint32_t record, uint16_t recordType,
                                    CSetupObjectBase::EObjectType kind)
{
    const CQv3SetupObject& records = setup.getObjectSection();
    // The formula's master address is matched against the slave addresses of the outputs: a
    // formula record with master address 300 drives the output whose slave address is 300.
    const uint32_t address = records.getMasterAddress(record);
    if (address == 0)
        return nullptr;
    // Records are searched in file order and the first fitting one wins. One that matches by type
    // and address but has an object of another kind is logged, and the search goes on.
    for (uint32_t r = 0; r < records.getObjectCount(); ++r) {
        if (records.getObjectType(r) != recordType || records.getSlaveAddress(r) != address)
            continue;
        CSetupObjectBase* object = setup.getRecordObject(r);
        if (IsKind(object, kind))
            return object;
        NErrorLogger::logError("Warning: CQv3Setup::configureFormulaDoObject illegal object type");
    }
    return nullptr;
}

} // namespace

// Only records with the code DIGITAL_OUTPUT are considered; one coded DIGITAL_OUTPUT_2 is not
// found even if its address matches. The cast relies on the kind check made in the search.
CSetupObjectDigitalOutput* CQv3Setup::configureFormulaDoObject(uint32_t record)
{
    return static_cast<CSetupObjectDigitalOutput*>(
        FindFormulaTarget(*this, record, CQv3SetupObject::DIGITAL_OUTPUT, CSetupObjectBase::DIGITAL_OUTPUT));
}

CSetupObjectAnalogOutput* CQv3Setup::configureFormulaAoObject(uint32_t record)
{
    return static_cast<CSetupObjectAnalogOutput*>(
        FindFormulaTarget(*this, record, CQv3SetupObject::ANALOG_OUTPUT, CSetupObjectBase::ANALOG_OUTPUT));
}

// Collects the operands of one formula. The position is relative to first, and the sum of both is
// the formula's own record, whose type is needed for the checks.
std::unique_ptr<CSetupOperands> CQv3Setup::configureFormulaOperands(uint32_t first, uint32_t formulaPosition)
{
    const CQv3SetupFormula& members = m_setupFormulaMembers;
    auto operands = std::make_unique<CSetupOperands>();
    // The formula's kind decides how object operands are checked.
    const uint16_t resultType = m_setupObjects.getObjectType(first + formulaPosition);

    // The members of all formulas lie in one list, so each formula goes through it completely and
    // picks out its own. Their order in the list becomes the operand order, on which references
    // between operands depend.
    for (uint32_t m = 0; m < members.getMemberCount(); ++m) {
        if (members.getFormulaObjectIndex(m) != formulaPosition)
            continue;
        const uint32_t operation = members.getOperation(m);
        switch (members.getSourceType(m)) {
        // A negative record number turns into a very large unsigned one, -1 into 4294967295, and
        // so fails in RequiredRecordObject like any number beyond the records.
        case 0: {  // a process object, by its record number
            CSetupObjectBase* object =
                RequiredRecordObject(*this, static_cast<uint32_t>(members.getOperandValue_int(m)));
            if (object == nullptr) {
                NErrorLogger::logError("Warning: CQv3Setup::configureFormulaOperands operand record of unknown type");
                break;
            }
            // The strictness depends on the formula: for an analog result a wrong kind is only
            // logged and the operand is still added, for a counter result the operand is left out,
            // and for a digital result the kind is not checked.
            if (resultType == CQv3SetupObject::ANALOG_INPUT) {
                if (!IsKind(object, CSetupObjectBase::ANALOG_INPUT))
                    NErrorLogger::logError("Warning: CQv3Setup::configureFormulaOperands not ANALOG_INPUT");
            } else if (resultType == CQv3SetupObject::COUNTER_INPUT) {
                if (!IsKind(object, CSetupObjectBase::COUNTER_INPUT)) {
                    NErrorLogger::logError("Warning: CQv3Setup::configureFormulaOperands not COUNTER_INPUT");
                    break;
                }
                // The counter itself is the operand: the formula engine reads
                // counter sources, and the current time has a source kind of
                // its own.
            }
            operands->addOperand(operation, std::make_unique<CSetupOperandSourceObject>(object));
            break;
        }
        case 1:
            operands->addOperand(operation,
                                 std::make_unique<CSetupOperandSourceConstant>(members.getOperandValue_float(m)));
            break;
        case 2: {  // the result of an earlier operand of this formula
            const int32_t j = members.getOperandValue_int(m);
            // The index counts the operands added so far for this formula: with three present, 0
            // to 2 are accepted. An operand can thus refer only to earlier ones, which rules out
            // circular references. The sign is tested first because the cast would hide it.
            if (j < 0 || static_cast<uint32_t>(j) >= operands->getOperandCount()) {
                NErrorLogger::logError(
                    "Warning: CQv3Setup::configureFormulaOperands operandIndex >= operands->getOperandCount()");
                break;
            }
            operands->addOperand(operation, std::make_unique<CSetupOperandSourceOperand>(static_cast<uint32_t>(j)));
            break;
        }
        case 3:
            operands->addOperand(operation, std::make_unique<CSetupOperandSourceCurrentTime>());
            break;
        // An unknown source type is logged, yet the value is added as a constant. The operand
        // keeps its place this way, and the indexes of those after it do not shift.
        default:
            NErrorLogger::logError("Warning: CQv3Setup::configureFormulaOperands illegal source type");
            operands->addOperand(operation,
                                 std::make_unique<CSetupOperandSourceConstant>(members.getOperandValue_float(m)));
            break;
        }
    }
    return operands;
}

// ---- Virtual device ----

std::unique_ptr<VirtualDeviceObjectSetup> CQv3Setup::createVirtualDeviceObjectSetup(const CSetupMasterObjects* links)
{
    auto setup = std::make_unique<VirtualDeviceObjectSetup>();
    // Without master links the caller gets an empty setup and not null.
    if (links == nullptr)
        return setup;
    const CQv3SetupObject& records = m_setupObjects;

    // The object that the record keyed by the link's master address made;
    // null when the address is 0 or no such record made an object.
    auto mirrored = [&](const CSetupObjectBase* linkObject, uint32_t address) -> CSetupObjectBase* {
        // The address is compared with slave addresses across all records, and the first one that
        // made an object is taken. With a link address of 120, the source is the object of the
        // first such record with slave address 120; a record of unknown type with that address is
        // passed over.
        if (linkObject == nullptr || address == 0)
            return nullptr;
        for (uint32_t r = 0; r < records.getObjectCount(); ++r)
            if (records.getSlaveAddress(r) == address && getRecordObject(r) != nullptr)
                return getRecordObject(r);
        return nullptr;
    };
    auto log = [](const char* kind, uint32_t objectIndex, uint32_t sourceIndex) {
        // The tab marks put the four values at fixed columns, so that the lines for all links form
        // a table in the log.
        LOG4CXX_DEBUG(BuildLogger(), (boost::format("%1%%|10t|%2%%|20t|%3%%|30t|%4%") % "virtual" % kind
                                      % objectIndex % sourceIndex)
                                         .str());
    };

    // Each pair is stored as object indexes: first the virtual device's own object, then the one
    // it mirrors. A link for which no source is found is left out without a message.
    for (uint32_t i = 0; i < links->getDigitalInputCount(); ++i) {
        const CSetupMasterObjects::SDigitalInputLink link = links->getDigitalInput(i);
        if (CSetupObjectBase* source = mirrored(link.object, link.masterAddress)) {
            setup->addDigitalInput(link.object->getIndex(), source->getIndex(), false, 2000, 0);
            log("DI", link.object->getIndex(), source->getIndex());
        }
    }
    // Analog inputs follow the same pattern. Only these two kinds are mirrored; counter and output
    // links of the device get no entry in this setup.
    for (uint32_t i = 0; i < links->getAnalogInputCount(); ++i) {
        const CSetupMasterObjects::SAnalogInputLink link = links->getAnalogInput(i);
        if (CSetupObjectBase* source = mirrored(link.object, link.masterAddress)) {
            setup->addAnalogInput(link.object->getIndex(), source->getIndex(), false, 2000, 0);
            log("AI", link.object->getIndex(), source->getIndex());
        }
    }
    return setup;
}
