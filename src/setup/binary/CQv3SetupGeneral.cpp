#include "setup/binary/CQv3SetupGeneral.h"
#include "setup/binary/SetupRecordLayout.h"

#include "object/settings/BuildNumber.h"
#include "port/network/InterfaceSetup.h"
#include "port/network/IpAddress.h"

namespace {

// Field offsets of the general block.
// Block fields, from the one description of the block.
namespace GeneralLayout = Gateway::Setup::Layout::General;
constexpr std::size_t kLengthWords = GeneralLayout::fileLengthWords.offset;
constexpr std::size_t kRedundancyGroup2 = GeneralLayout::redundancyGroup2Ports.offset;
constexpr std::size_t kDefaultGateway = GeneralLayout::defaultGateway.offset;
constexpr std::size_t kFormatLevel = GeneralLayout::configurationVersion.offset;
constexpr std::size_t kReserved16 = GeneralLayout::reserved16.offset;
constexpr std::size_t kReserved17 = GeneralLayout::reserved17.offset;
constexpr std::size_t kVersion = GeneralLayout::setupVersion.offset;
constexpr std::size_t kIpAddress = GeneralLayout::ipAddress.offset;
constexpr std::size_t kTcpPort = GeneralLayout::reserved28.offset;
constexpr std::size_t kHostBits = GeneralLayout::hostBits.offset;
constexpr std::size_t kReserved32 = GeneralLayout::reserved32.offset;
constexpr std::size_t kReserved34 = GeneralLayout::reserved34.offset;
constexpr std::size_t kReserved36 = GeneralLayout::reserved36.offset;
constexpr std::size_t kFilterFlags = GeneralLayout::hasMainBoardFilter.offset;
constexpr std::size_t kOptionFlags = GeneralLayout::hasModem.offset;
constexpr std::size_t kTcpIpCount = GeneralLayout::tcpIpCount.offset;
constexpr std::size_t kPortCount = GeneralLayout::portCount.offset;
constexpr std::size_t kSubdeviceCount = GeneralLayout::subdeviceCount.offset;
constexpr std::size_t kObjectCount = GeneralLayout::objectCount.offset;
constexpr std::size_t kFormulaMemberCount = GeneralLayout::formulaMemberCount.offset;
constexpr std::size_t kRedundancyGroup0 = GeneralLayout::redundancyGroup0Ports.offset;
constexpr std::size_t kRedundancyGroup1 = GeneralLayout::redundancyGroup1Ports.offset;
constexpr std::size_t kInitializationTimeout = GeneralLayout::initializationTimeout.offset;
constexpr std::size_t kGeneralField60 = GeneralLayout::generalField60.offset;
constexpr std::size_t kGpsFlags = GeneralLayout::generalBit0.offset;

// True when one of the three 5-bit port numbers of a port list equals number.
bool ListHoldsPort(uint16_t list, uint32_t number)
{
    for (unsigned shift = 0; shift <= 10; shift += 5) {
        const uint32_t field = (list >> shift) & 0x1Fu;
        if (field != 0 && field == number) {
            return true;
        }
    }
    return false;
}

// An address stored as the bytes b, a, d, c.
template <std::size_t Offset>
Gateway::Port::Network::IpAddress SwappedAddress(const CQv3SetupGeneral::SGeneral& data)
{
    return Gateway::Port::Network::IpAddress(data.getByte<Offset + 1>(), data.getByte<Offset>(),
                                             data.getByte<Offset + 3>(), data.getByte<Offset + 2>());
}

} // namespace

CQv3SetupGeneral::CQv3SetupGeneral()
{
    setDefault(0);
}

CQv3SetupGeneral::~CQv3SetupGeneral() = default;

bool CQv3SetupGeneral::readFromFile(FILE* file)
{
    // Read aside so that a short read leaves the block as it was.
    SGeneral block;
    if (!readBytes(file, block.data(), SGeneral::size)) {
        return false;
    }
    m_data = block;
    return true;
}

uint16_t CQv3SetupGeneral::writeToFile(FILE* file) const
{
    return writeBytes(file, m_data.data(), SGeneral::size);
}

bool CQv3SetupGeneral::readFromBuffer(const uint8_t* data, std::size_t length)
{
    return copyBytes(data, length, m_data.data(), SGeneral::size);
}

uint32_t CQv3SetupGeneral::setDefault(uint8_t portCount)
{
    m_data = SGeneral();
    // 192.168.0.1 and 192.168.0.111 in the block's byte order.
    m_data.setByte<kDefaultGateway>(168);
    m_data.setByte<kDefaultGateway + 1>(192);
    m_data.setByte<kDefaultGateway + 2>(1);
    m_data.setByte<kDefaultGateway + 3>(0);
    m_data.setWord<kFormatLevel>(3);
    m_data.setByte<kIpAddress>(168);
    m_data.setByte<kIpAddress + 1>(192);
    m_data.setByte<kIpAddress + 2>(111);
    m_data.setByte<kIpAddress + 3>(0);
    m_data.setWord<kTcpPort>(2404);
    m_data.setByte<kHostBits>(8);
    m_data.setByte<kTcpIpCount>(1);
    m_data.setByte<kPortCount>(portCount);
    m_data.setWord<kSubdeviceCount>(1);
    m_data.setWord<kInitializationTimeout>(20);
    m_data.setByte<kGeneralField60>(2);
    applyVersionDefaults();
    return SGeneral::size;
}

void CQv3SetupGeneral::applyVersionDefaults()
{
    m_data.setByte<kReserved16>(3);
    m_data.setByte<kReserved17>(3);
    m_data.setWord<kVersion>(static_cast<uint16_t>(GetBuildNumber()));
    m_data.setWord<kReserved32>(20);
    m_data.setWord<kReserved34>(5);
    m_data.setWord<kReserved36>(5);
}

void CQv3SetupGeneral::setLengthWords(uint16_t words) { m_data.setWord<kLengthWords>(words); }
uint16_t CQv3SetupGeneral::getLengthWords() const { return m_data.getWord<kLengthWords>(); }
uint16_t CQv3SetupGeneral::getVersion() const { return m_data.getWord<kVersion>(); }
void CQv3SetupGeneral::setVersion(uint16_t version) { m_data.setWord<kVersion>(version); }
uint16_t CQv3SetupGeneral::getFormatLevel() const { return m_data.getWord<kFormatLevel>(); }

bool CQv3SetupGeneral::hasMainBoardFilter() const
{
    return (m_data.getWord<kFilterFlags>() & 0x0800u) != 0;
}

uint16_t CQv3SetupGeneral::getDidoFilterCount() const
{
    return static_cast<uint16_t>(m_data.getWord<kFilterFlags>() >> 12);
}

bool CQv3SetupGeneral::hasModem() const { return m_data.getBit<kOptionFlags>(0); }
bool CQv3SetupGeneral::isXmlGenerationRequired() const { return !m_data.getBit<kOptionFlags>(1); }

uint16_t CQv3SetupGeneral::getTcpIpPortCount() const { return m_data.getByte<kTcpIpCount>(); }
uint16_t CQv3SetupGeneral::getPortCount() const { return m_data.getByte<kPortCount>(); }
uint16_t CQv3SetupGeneral::getSubdeviceCount() const { return m_data.getWord<kSubdeviceCount>(); }
uint16_t CQv3SetupGeneral::getObjectCount() const { return m_data.getWord<kObjectCount>(); }
uint16_t CQv3SetupGeneral::getFormulaMemberCount() const
{
    return m_data.getWord<kFormulaMemberCount>();
}

uint16_t CQv3SetupGeneral::getInitializationTimeout() const
{
    return m_data.getWord<kInitializationTimeout>();
}

uint16_t CQv3SetupGeneral::getTcpPort() const { return m_data.getWord<kTcpPort>(); }

int32_t CQv3SetupGeneral::getRedundancyGroup(uint32_t portIndex) const
{
    const uint32_t number = portIndex + 1;
    if (ListHoldsPort(m_data.getWord<kRedundancyGroup0>(), number)) {
        return 0;
    }
    if (ListHoldsPort(m_data.getWord<kRedundancyGroup1>(), number)) {
        return 1;
    }
    if (ListHoldsPort(m_data.getWord<kRedundancyGroup2>(), number)) {
        return 2;
    }
    return -1;
}

std::unique_ptr<Gateway::Port::Network::InterfaceSetup> CQv3SetupGeneral::createInterfaceSetup() const
{
    using Gateway::Port::Network::InterfaceSetup;
    using Gateway::Port::Network::IpAddress;
    if (m_data.getByte<kIpAddress + 1>() == 0) {
        return std::make_unique<InterfaceSetup>("eth0", IpAddress("192.168.0.111"), 24,
                                                IpAddress("192.168.0.1"));
    }
    // More host bits than an address has leave no prefix (netmask 0.0.0.0)
    // instead of wrapping around.
    const uint32_t hostBits = m_data.getByte<kHostBits>();
    const uint32_t prefixLength = hostBits <= 32 ? 32 - hostBits : 0;
    return std::make_unique<InterfaceSetup>("eth0", SwappedAddress<kIpAddress>(m_data), prefixLength,
                                            SwappedAddress<kDefaultGateway>(m_data));
}

uint8_t CQv3SetupGeneral::getGeneralField60() const { return m_data.getByte<kGeneralField60>(); }
bool CQv3SetupGeneral::isGpsSyncEnabled() const { return m_data.getBit<kGpsFlags>(1); }
uint8_t CQv3SetupGeneral::getGpsPort() const
{
    return static_cast<uint8_t>((m_data.getByte<kGpsFlags>() >> 2) & 0x03u);
}
bool CQv3SetupGeneral::isBit0Clear() const { return !m_data.getBit<kGpsFlags>(0); }
