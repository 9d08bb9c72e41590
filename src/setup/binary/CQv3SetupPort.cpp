#include "setup/binary/CQv3SetupPort.h"

#include <stdexcept>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupRecordLayout.h"

namespace {

// Baud rate of the codes 1 to 15; any other code reads as 9600.
constexpr uint32_t kBaudRates[] = {300,    600,    1200,   2400,   4800,   9600,   19200, 38400,
                                   57600,  115200, 230400, 460800, 500000, 576000, 921600};
constexpr uint16_t kDefaultBaudCode = 6;

uint32_t BaudRateOfCode(uint16_t code)
{
    if (code >= 1 && code <= 15) {
        return kBaudRates[code - 1];
    }
    return 9600;
}

uint16_t CodeOfBaudRate(uint32_t baudRate)
{
    for (uint16_t i = 0; i < 15; ++i) {
        if (kBaudRates[i] == baudRate) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return kDefaultBaudCode;
}

log4cxx::LoggerPtr SetupLogger()
{
    return log4cxx::Logger::getLogger("Gateway.Setup");
}

std::string MissingText(uint32_t portIndex)
{
    return (boost::format("TCP/IP port index( %1% ) is missing in configuration file") % portIndex).str();
}

// Record fields.
// Record fields, from the one description of the record.
namespace PortLayout = Gateway::Setup::Layout::Port;
constexpr std::size_t kBaudCode = PortLayout::baudRateCode.offset;
constexpr std::size_t kParity = PortLayout::parityCode.offset;
constexpr std::size_t kStopBits = PortLayout::stopBitsCode.offset;
constexpr std::size_t kSlaveLinkAddress = PortLayout::slaveLinkAddress.offset;
constexpr std::size_t kSlaveAsduAddress = PortLayout::slaveAsduAddress.offset;
constexpr std::size_t kCommunicationDelay = PortLayout::communicationDelayMs.offset;
constexpr std::size_t kSlaveObjectAddressLength = PortLayout::slaveObjectAddressLength.offset;
constexpr std::size_t kSlaveAsduAddressLength = PortLayout::slaveAsduAddressLength.offset;
constexpr std::size_t kProtocolCode = PortLayout::protocolCode.offset;
constexpr std::size_t kPhysicalPortId = PortLayout::physicalPortId.offset;
constexpr std::size_t kFlags = PortLayout::suppressEcho.offset;
constexpr std::size_t kDataBitsCode = PortLayout::dataBitsCode.offset;
constexpr std::size_t kIecSubVersion = PortLayout::iecSubVersion.offset;
constexpr std::size_t kPollingTimeout = PortLayout::pollingTimeout.offset;
constexpr std::size_t kRemoveCount = PortLayout::protocolRemoveCount.offset;
constexpr std::size_t kRemoveTime = PortLayout::protocolRemoveTimeSec.offset;

constexpr uint16_t kConfigurationProtocolCode = 20;

} // namespace

// --- TCP/IP record ---------------------------------------------------------

Gateway::Port::Network::IpAddress CQv3SetupPort::STcpIpSetup::getPeerAddress() const
{
    return Gateway::Port::Network::IpAddress(getByte<2>(), getByte<3>(), getByte<4>(), getByte<5>());
}

Gateway::Port::Network::IpAddress CQv3SetupPort::STcpIpSetup::getOwnAddress() const
{
    return Gateway::Port::Network::IpAddress(getByte<6>(), getByte<7>(), getByte<8>(), getByte<9>());
}

// --- Serial port setup over a record ---------------------------------------

CQv3SetupPort::SerialPortSetupBin::SerialPortSetupBin(std::shared_ptr<SPortSetup> record)
    : m_record(record ? std::move(record) : std::make_shared<SPortSetup>())
{
}

CQv3SetupPort::SerialPortSetupBin::~SerialPortSetupBin() = default;

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetBaudRate(uint32_t baudRate)
{
    m_record->setWord<kBaudCode>(CodeOfBaudRate(baudRate));
    return *this;
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetBaudRate() const
{
    return BaudRateOfCode(m_record->getWord<kBaudCode>());
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetStopBits(uint8_t stopBits)
{
    m_record->setByte<kStopBits>(stopBits == 2 ? 1 : 0);
    return *this;
}

uint8_t CQv3SetupPort::SerialPortSetupBin::GetStopBits() const
{
    return m_record->getByte<kStopBits>() == 1 ? 2 : 1;
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetParity(Parity parity)
{
    m_record->setByte<kParity>(parity == ParityOdd ? 1 : parity == ParityEven ? 2 : 0);
    return *this;
}

Gateway::Port::SerialPortSetup::Parity CQv3SetupPort::SerialPortSetupBin::GetParity() const
{
    switch (m_record->getByte<kParity>()) {
    case 1: return ParityOdd;
    case 2: return ParityEven;
    default: return ParityNone;
    }
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetDataBits(uint8_t dataBits)
{
    uint16_t code = 0;
    switch (dataBits) {
    case 7: code = 1; break;
    case 6: code = 2; break;
    case 5: code = 3; break;
    default: code = 0; break;
    }
    m_record->setWord<kDataBitsCode>(code);
    return *this;
}

uint8_t CQv3SetupPort::SerialPortSetupBin::GetDataBits() const
{
    switch (m_record->getWord<kDataBitsCode>()) {
    case 1: return 7;
    case 2: return 6;
    case 3: return 5;
    default: return 8;
    }
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetFlowControl(FlowControl flowControl)
{
    const bool flow = flowControl == FlowControlSoftware || flowControl == FlowControlHardware;
    m_record->setPortUse(flow ? SPortSetup::kSerialHardwareFlow : SPortSetup::kSerial);
    return *this;
}

Gateway::Port::SerialPortSetup::FlowControl CQv3SetupPort::SerialPortSetupBin::GetFlowControl() const
{
    return m_record->getPortUse() == SPortSetup::kSerialHardwareFlow ? FlowControlHardware
                                                                      : FlowControlNone;
}

bool CQv3SetupPort::SerialPortSetupBin::GetSuppressEcho() const
{
    return m_record->getBit<kFlags>(1);
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetName()
{
    return static_cast<uint32_t>(m_record->getWord<kPhysicalPortId>()) + 1;
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetName() const
{
    return static_cast<uint32_t>(m_record->getWord<kPhysicalPortId>()) + 1;
}

// --- Port section ------------------------------------------------------------

CQv3SetupPort::CQv3SetupPort() = default;
CQv3SetupPort::~CQv3SetupPort() = default;

uint32_t CQv3SetupPort::getPortCount() const
{
    return static_cast<uint32_t>(m_setupData.size());
}

void CQv3SetupPort::clear()
{
    m_setupData.clear();
    m_tcpIpData.clear();
    m_tcpIpConfigs.clear();
    m_comments.clear();
}

bool CQv3SetupPort::readFromFile(FILE* file, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        auto record = std::make_shared<SPortSetup>();
        if (!readBytes(file, record->data(), SPortSetup::size)) {
            return false;
        }
        m_setupData.push_back(std::move(record));
    }
    return true;
}

uint16_t CQv3SetupPort::writeToFile(FILE* file, uint32_t index) const
{
    const SPortSetup* r = record(index, "writeToFile");
    return r ? writeBytes(file, r->data(), SPortSetup::size) : 0;
}

uint16_t CQv3SetupPort::writeTcpIpToFile(FILE* file) const
{
    uint32_t sum = 0;
    for (const STcpIpSetup& tcpIp : m_tcpIpData) {
        sum += writeBytes(file, tcpIp.data(), STcpIpSetup::size);
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}

uint32_t CQv3SetupPort::setDefault(uint32_t portCount)
{
    m_setupData.clear();
    m_tcpIpData.clear();
    // Setups built from the replaced TCP/IP records describe ports that may
    // no longer exist; the channels that took theirs keep them.
    m_tcpIpConfigs.clear();
    for (uint32_t i = 0; i < portCount; ++i) {
        const bool last = i + 1 == portCount;
        auto r = std::make_shared<SPortSetup>();
        r->setWord<kBaudCode>(kDefaultBaudCode);
        r->setPortUse(last ? SPortSetup::kTcpIp : SPortSetup::kSerial);
        r->setWord<kSlaveLinkAddress>(1);
        r->setWord<kSlaveAsduAddress>(1);
        r->setWord<kSlaveObjectAddressLength>(last ? 3 : 2);
        r->setWord<kSlaveAsduAddressLength>(2);
        r->setWord<kPhysicalPortId>(static_cast<uint16_t>(i));
        r->setWord<kIecSubVersion>(last ? 3 : 0);
        r->setWord<kPollingTimeout>(500);
        r->setByte<kRemoveCount>(5);
        r->setByte<kRemoveTime>(20);
        m_setupData.push_back(std::move(r));
    }
    // One TCP/IP record for the last port: an IEC 60870-5-104 server on 2404.
    STcpIpSetup tcpIp;
    tcpIp.setByte<0>(24);
    tcpIp.setByte<1>(static_cast<uint8_t>(portCount - 1));
    tcpIp.setWord<10>(2404);
    m_tcpIpData.push_back(tcpIp);
    return SPortSetup::size * portCount + STcpIpSetup::size * static_cast<uint32_t>(m_tcpIpData.size());
}

void CQv3SetupPort::addTcpIp(const STcpIpSetup& record)
{
    m_tcpIpData.push_back(record);
}

uint32_t CQv3SetupPort::getTcpIpCount() const
{
    return static_cast<uint32_t>(m_tcpIpData.size());
}

const CQv3SetupPort::STcpIpSetup* CQv3SetupPort::getTcpIp(uint32_t index) const
{
    if (index >= m_tcpIpData.size()) {
        NErrorLogger::logError("Warning: CQv3SetupPort::getTcpIp index >= m_tcpIpData.size()");
        return nullptr;
    }
    return &m_tcpIpData[index];
}

CQv3SetupPort::SPortSetup* CQv3SetupPort::GetPortSetupStruct(uint32_t index)
{
    return const_cast<SPortSetup*>(record(index, "GetPortSetupStruct"));
}

std::unique_ptr<CQv3SetupPort::SerialPortSetupBin> CQv3SetupPort::createSerialPortSetup(uint32_t index) const
{
    if (record(index, "createSerialPortSetup") == nullptr) {
        return nullptr;
    }
    return std::make_unique<SerialPortSetupBin>(m_setupData[index]);
}

bool CQv3SetupPort::SetTcpIpConfig(uint32_t portIndex, std::unique_ptr<Gateway::Port::PortSetup> setup)
{
    // A TCP/IP record of the file may name a port that has no record; its
    // setup would describe a port that no channel is built for.
    if (record(portIndex, "SetTcpIpConfig") == nullptr) {
        return false;
    }
    if (m_tcpIpConfigs.count(portIndex) != 0) {
        throw std::logic_error("SetTcpIpConfig() index in use ");
    }
    m_tcpIpConfigs[portIndex].setup = std::move(setup);
    return true;
}

Gateway::Port::PortSetup* CQv3SetupPort::getTcpIpConfig(uint32_t portIndex) const
{
    const auto found = m_tcpIpConfigs.find(portIndex);
    if (found == m_tcpIpConfigs.end() || !found->second.setup) {
        throw std::logic_error(MissingText(portIndex));
    }
    return found->second.setup.get();
}

std::unique_ptr<Gateway::Port::PortSetup> CQv3SetupPort::takeTcpIpConfig(uint32_t portIndex)
{
    const auto found = m_tcpIpConfigs.find(portIndex);
    if (found == m_tcpIpConfigs.end() || !found->second.setup) {
        throw std::logic_error(MissingText(portIndex));
    }
    return std::move(found->second.setup);
}

void CQv3SetupPort::setComment(uint32_t portIndex, const std::string& comment)
{
    m_comments[portIndex] = comment;
}

std::string& CQv3SetupPort::getComment(uint32_t portIndex)
{
    return m_comments[portIndex];
}

const CQv3SetupPort::SPortSetup* CQv3SetupPort::record(uint32_t index, const char* getter) const
{
    if (index >= m_setupData.size()) {
        NErrorLogger::logError(std::string("Warning: CQv3SetupPort::") + getter
                               + " index >= m_setupData.size()");
        return nullptr;
    }
    return m_setupData[index].get();
}

uint32_t CQv3SetupPort::getSlaveLinkAddress(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveLinkAddress");
    return r ? r->getWord<kSlaveLinkAddress>() : 1;
}

uint32_t CQv3SetupPort::getSlaveAsduAddress(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveAsduAddress");
    return r ? r->getWord<kSlaveAsduAddress>() : 1;
}

uint32_t CQv3SetupPort::getSlaveAsduAddressLength(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveAsduAddressLength");
    return r ? r->getWord<kSlaveAsduAddressLength>() : 1;
}

uint32_t CQv3SetupPort::getSlaveObjectAddressLength(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveObjectAddressLength");
    return r ? r->getWord<kSlaveObjectAddressLength>() : 1;
}

uint32_t CQv3SetupPort::getCommunicationDelayMs(uint32_t index) const
{
    const SPortSetup* r = record(index, "getCommunicationDelayMs");
    return r ? r->getWord<kCommunicationDelay>() : 0;
}

uint32_t CQv3SetupPort::getPhysicalPortId(uint32_t index) const
{
    const SPortSetup* r = record(index, "getPhysicalPortId");
    return r ? r->getWord<kPhysicalPortId>() : 0;
}

uint32_t CQv3SetupPort::getPollingTimeout(uint32_t index) const
{
    const SPortSetup* r = record(index, "getPollingTimeout");
    return r ? r->getWord<kPollingTimeout>() : 0;
}

uint32_t CQv3SetupPort::getProtocolRemoveCount(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocolRemoveCount");
    return r ? r->getByte<kRemoveCount>() : 0;
}

uint32_t CQv3SetupPort::getProtocolRemoveTimeSec(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocolRemoveTimeSec");
    return r ? r->getByte<kRemoveTime>() : 0;
}

bool CQv3SetupPort::isSuppressEcho(uint32_t index) const
{
    const SPortSetup* r = record(index, "isSuppressEcho");
    return r ? r->getBit<kFlags>(1) : false;
}

bool CQv3SetupPort::isSlave(uint32_t index) const
{
    const SPortSetup* r = record(index, "isSlave");
    return r ? (r->getWord<kProtocolCode>() & 1u) == 0 : true;
}

bool CQv3SetupPort::isTimesyncReceivingDisabled(uint32_t index) const
{
    const SPortSetup* r = record(index, "isTimesyncReceivingDisabled");
    return r ? r->getBit<kFlags>(2) : false;
}

bool CQv3SetupPort::IsReplaceTime(uint32_t index) const
{
    const SPortSetup* r = record(index, "IsReplaceTime");
    return r ? r->getBit<kFlags>(3) : false;
}

bool CQv3SetupPort::IsConfigurationProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "IsConfigurationProtocol");
    return r ? r->getWord<kProtocolCode>() == kConfigurationProtocolCode : false;
}

bool CQv3SetupPort::getLinkOption(uint32_t index) const
{
    // Link option codes 1 and 3 (bits 5-6) set the option: bit 5.
    const SPortSetup* r = record(index, "getLinkOption");
    return r ? r->getBit<kFlags>(5) : false;
}

CSetupProtocol::EProtocol CQv3SetupPort::getSlaveProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveProtocol");
    if (r == nullptr) {
        return CSetupProtocol::IEC101_UB_SLAVE;
    }
    const uint16_t code = r->getWord<kProtocolCode>();
    switch (code) {
    case 0:
    case kConfigurationProtocolCode:
        switch (r->getWord<kIecSubVersion>()) {
        case 0: return CSetupProtocol::IEC101_UB_SLAVE;
        case 1: return CSetupProtocol::IEC101_BALANCED;
        case 3: return CSetupProtocol::IEC104_SLAVE;
        default:
            NErrorLogger::logError("Warning: CQv3SetupPort::getSlaveProtocol unknown iec subversion");
            return CSetupProtocol::IEC101_UB_SLAVE;
        }
    case 2: return CSetupProtocol::MODBUS_SLAVE;
    case 8: return CSetupProtocol::IEC62056_SLAVE;
    case 14: return CSetupProtocol::WEB_SERVER;
    case 18: return CSetupProtocol::SLAVE_CODE_18;
    case 22: return CSetupProtocol::SLAVE_CODE_22_31;
    case 26: return CSetupProtocol::SMS;
    case 29: return CSetupProtocol::CODE_29;
    case 31: return CSetupProtocol::SLAVE_CODE_22_31;
    default:
        LOG4CXX_WARN(SetupLogger(), "CQv3SetupPort::getSlaveProtocol invalid protocol, " << code);
        return CSetupProtocol::IEC101_UB_SLAVE;
    }
}

CQv3SetupPort::E_Protocol CQv3SetupPort::getProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocol");
    if (r == nullptr) {
        return E_PROTOCOL_NONE;
    }
    const uint16_t code = r->getWord<kProtocolCode>();
    switch (code) {
    case E_PROTOCOL_NONE:
    case E_PROTOCOL_IEC:
    case E_PROTOCOL_MODBUS:
    case E_PROTOCOL_CODE_7:
    case E_PROTOCOL_IEC62056:
    case E_PROTOCOL_SPABUS:
    case E_PROTOCOL_IEC61850:
    case E_PROTOCOL_GPRS:
    case E_PROTOCOL_CODE_25:
    case E_PROTOCOL_CODE_29:
    case E_PROTOCOL_EVENT_GENERATOR:
        return static_cast<E_Protocol>(code);
    case kConfigurationProtocolCode:
        return E_PROTOCOL_NONE;
    default:
        LOG4CXX_WARN(SetupLogger(), "CQv3SetupPort::getProtocol invalid protocol, " << code);
        return E_PROTOCOL_NONE;
    }
}
