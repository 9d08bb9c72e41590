/*
 * Keeps the general block as one raw record and converts its fields to and from plain values on
 * request. The constructor fills it with defaults, so the getters answer sensibly before
 * readFromBuffer replaces the bytes. The counts, flags and timeouts are returned as stored, while
 * the redundancy group and the interface setup are worked out from several fields. The setters
 * change the same record that getData hands out.
 */
#include "setup/binary/CQv3SetupGeneral.h"
#include "setup/binary/SetupRecordLayout.h"

#include "object/settings/BuildNumber.h"
#include "port/network/InterfaceSetup.h"
#include "port/network/IpAddress.h"
#include "setup/binary/SetupAddressField.h"

namespace {

namespace G = Gateway::Setup::Layout::General;
using Gateway::Setup::Layout::AddressOf;

} // namespace

CQv3SetupGeneral::CQv3SetupGeneral()
{
    // Starts from a complete default block, so that no getter sees unset bytes when the file was
    // never read.
    setDefault(0);
}

CQv3SetupGeneral::~CQv3SetupGeneral() = default;

bool CQv3SetupGeneral::readFromBuffer(const uint8_t* data, std::size_t length)
{
    return copyBytes(data, length, m_data.data(), SGeneral::size);
}

uint32_t CQv3SetupGeneral::setDefault(uint8_t portCount)
{
    // The whole record is written first; done later, it would overwrite the port count and the
    // version set below.
    m_data.setDefault(Gateway::Setup::Layout::GeneralRecord());
    m_data.set<G::portCount>(portCount);
    applyVersionDefaults();
    return SGeneral::size;
}

// Touches just the five reserved fields and the version, so it can also be applied to a block
// whose other settings must survive.
void CQv3SetupGeneral::applyVersionDefaults()
{
    for (const Gateway::Setup::Layout::Field* field :
         {&G::reserved16, &G::reserved17, &G::reserved32, &G::reserved34, &G::reserved36})
        Gateway::Setup::Layout::Set(*field, m_data.data(), field->defaultValue);
    // The version field takes 16 bits, so a build number above 65535 keeps its low 16 bits only:
    // 65537 would be stored as 1.
    m_data.set<G::setupVersion>(static_cast<uint16_t>(GetBuildNumber()));
}

void CQv3SetupGeneral::setLengthWords(uint16_t words) { m_data.set<G::fileLengthWords>(words); }
uint16_t CQv3SetupGeneral::getLengthWords() const { return static_cast<uint16_t>(m_data.get<G::fileLengthWords>()); }
uint16_t CQv3SetupGeneral::getVersion() const { return static_cast<uint16_t>(m_data.get<G::setupVersion>()); }
void CQv3SetupGeneral::setVersion(uint16_t version) { m_data.set<G::setupVersion>(version); }
uint16_t CQv3SetupGeneral::getFormatLevel() const
{
    return static_cast<uint16_t>(m_data.get<G::configurationVersion>());
}

bool CQv3SetupGeneral::hasMainBoardFilter() const { return m_data.is<G::hasMainBoardFilter>(); }
uint16_t CQv3SetupGeneral::getDidoFilterCount() const
{
    return static_cast<uint16_t>(m_data.get<G::didoFilterCount>());
}
bool CQv3SetupGeneral::hasModem() const { return m_data.is<G::hasModem>(); }
// The stored flag has the opposite sense: set means the supplied XML is used as it is, so a clear
// flag answers true.
bool CQv3SetupGeneral::isXmlGenerationRequired() const { return !m_data.is<G::useSuppliedXmlOnly>(); }

uint16_t CQv3SetupGeneral::getTcpIpPortCount() const { return static_cast<uint16_t>(m_data.get<G::tcpIpCount>()); }
uint16_t CQv3SetupGeneral::getPortCount() const { return static_cast<uint16_t>(m_data.get<G::portCount>()); }
uint16_t CQv3SetupGeneral::getSubdeviceCount() const
{
    return static_cast<uint16_t>(m_data.get<G::subdeviceCount>());
}
uint16_t CQv3SetupGeneral::getObjectCount() const { return static_cast<uint16_t>(m_data.get<G::objectCount>()); }
uint16_t CQv3SetupGeneral::getFormulaMemberCount() const
{
    return static_cast<uint16_t>(m_data.get<G::formulaMemberCount>());
}

uint16_t CQv3SetupGeneral::getInitializationTimeout() const
{
    return static_cast<uint16_t>(m_data.get<G::initializationTimeout>());
}

uint16_t CQv3SetupGeneral::getTcpPort() const { return static_cast<uint16_t>(m_data.get<G::tcpPort>()); }

int32_t CQv3SetupGeneral::getRedundancyGroup(uint32_t portIndex) const
{
    using Gateway::Setup::Layout::PortListHolds;
    // The port lists count from 1 while callers count from 0, so port index 0 is looked up as
    // number 1.
    const uint32_t number = portIndex + 1;
    // The order of the three tests decides for a port listed twice: one in both group 1 and group
    // 2 answers 1.
    if (PortListHolds(m_data.get<G::redundancyGroup0Ports>(), number)) {
        return 0;
    }
    if (PortListHolds(m_data.get<G::redundancyGroup1Ports>(), number)) {
        return 1;
    }
    if (PortListHolds(m_data.get<G::redundancyGroup2Ports>(), number)) {
        return 2;
    }
    return -1;
}

std::unique_ptr<Gateway::Port::Network::InterfaceSetup> CQv3SetupGeneral::createInterfaceSetup() const
{
    using Gateway::Port::Network::InterfaceSetup;
    const uint32_t address = m_data.get<G::ipAddress>();
    if (Gateway::Setup::Layout::Octet(address, 0) == 0) {
        // The block's own defaults: 192.168.0.111/24, gateway 192.168.0.1.
        return std::make_unique<InterfaceSetup>("eth0", AddressOf(G::ipAddress.defaultValue),
                                                32 - G::hostBits.defaultValue,
                                                AddressOf(G::defaultGateway.defaultValue));
    }
    // More host bits than an address has leave no prefix (netmask 0.0.0.0)
    // instead of wrapping around.
    const uint32_t hostBits = m_data.get<G::hostBits>();
    // The block stores the host part and the interface wants the network part: 8 host bits give
    // prefix 24, and 40 give 0. Without the test, 33 would wrap to 4294967295.
    const uint32_t prefixLength = hostBits <= 32 ? 32 - hostBits : 0;
    return std::make_unique<InterfaceSetup>("eth0", AddressOf(address), prefixLength,
                                            AddressOf(m_data.get<G::defaultGateway>()));
}

uint8_t CQv3SetupGeneral::getGeneralField60() const { return static_cast<uint8_t>(m_data.get<G::generalField60>()); }
bool CQv3SetupGeneral::isGpsSyncEnabled() const { return m_data.is<G::gpsSyncEnabled>(); }
uint8_t CQv3SetupGeneral::getGpsPort() const { return static_cast<uint8_t>(m_data.get<G::gpsPort>()); }
// Answers the inverse of the stored bit, so a block with the bit set gives false.
bool CQv3SetupGeneral::isBit0Clear() const { return !m_data.is<G::generalBit0>(); }
