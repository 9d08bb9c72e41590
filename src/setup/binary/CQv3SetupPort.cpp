/*
 * Keeps the port part of a binary setup file as raw records and answers questions about a port by
 * decoding fields of its record on each call. Port records are appended by reading or by the
 * defaults, and the index-checked lookups go through record(), which logs a bad index and lets the
 * getter fall back to a fixed value. TCP/IP records lie in a second list and name their port by
 * index. The network setups built from them are registered per port, after the port records exist,
 * and are later handed over once. Serial setups are thin views that translate between plain values
 * and the codes in a shared port record.
 */
#include "setup/binary/CQv3SetupPort.h"

#include <stdexcept>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "object/log/NErrorLogger.h"
#include "setup/binary/SetupAddressField.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

namespace {

// Looked up by name on each call, so no global logger depends on the order of static
// initialization; log4cxx returns the same logger for the same name.
log4cxx::LoggerPtr SetupLogger()
{
    return log4cxx::Logger::getLogger("Gateway.Setup");
}

// Shared by getTcpIpConfig and takeTcpIpConfig so that both throw the same text; port 2 gives
// "TCP/IP port index( 2 ) is missing in configuration file".
std::string MissingText(uint32_t portIndex)
{
    return (boost::format("TCP/IP port index( %1% ) is missing in configuration file") % portIndex).str();
}

namespace PortLayout = Gateway::Setup::Layout::Port;
namespace TcpIpLayout = Gateway::Setup::Layout::TcpIp;
namespace Frame = Gateway::Setup::Frame;
using Gateway::Setup::Layout::AddressOf;

} // namespace

// --- TCP/IP record ---------------------------------------------------------

Gateway::Port::Network::IpAddress CQv3SetupPort::STcpIpSetup::getPeerAddress() const
{
    return AddressOf(get<TcpIpLayout::peerAddress>());
}

Gateway::Port::Network::IpAddress CQv3SetupPort::STcpIpSetup::getOwnAddress() const
{
    return AddressOf(get<TcpIpLayout::ownAddress>());
}

// --- Serial port setup over a record ---------------------------------------

CQv3SetupPort::SerialPortSetupBin::SerialPortSetupBin(std::shared_ptr<SPortSetup> record)
    : m_record(record ? std::move(record) : std::make_shared<SPortSetup>())
{
}

CQv3SetupPort::SerialPortSetupBin::~SerialPortSetupBin() = default;

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetBaudRate(uint32_t baudRate)
{
    // The record holds a code, not the rate itself; GetBaudRate translates it back, so both
    // directions have to use the same code mapping.
    m_record->set<PortLayout::baudRateCode>(Frame::CodeOfBaudRate(baudRate));
    return *this;
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetBaudRate() const
{
    return Frame::BaudRateOfCode(m_record->get<PortLayout::baudRateCode>());
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetStopBits(uint8_t stopBits)
{
    // Only 2 stop bits have a code of their own. Every other value is stored as 0 and reads back
    // as 1.
    m_record->set<PortLayout::stopBitsCode>(stopBits == 2 ? 1 : 0);
    return *this;
}

uint8_t CQv3SetupPort::SerialPortSetupBin::GetStopBits() const
{
    return m_record->get<PortLayout::stopBitsCode>() == 1 ? 2 : 1;
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetParity(Parity parity)
{
    // The codes must match the switch in GetParity: 1 is odd, 2 is even, and any other parity is
    // stored as 0.
    m_record->set<PortLayout::parityCode>(parity == ParityOdd ? 1 : parity == ParityEven ? 2 : 0);
    return *this;
}

Gateway::Port::SerialPortSetup::Parity CQv3SetupPort::SerialPortSetupBin::GetParity() const
{
    switch (m_record->get<PortLayout::parityCode>()) {
    case 1: return ParityOdd;
    case 2: return ParityEven;
    // Codes without a meaning here, such as 3, count as no parity instead of failing.
    default: return ParityNone;
    }
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetDataBits(uint8_t dataBits)
{
    uint16_t code = 0;
    // For 5 to 7 bits the code is 8 minus the bit count, so 7 becomes 1 and 5 becomes 3. Code 0
    // stands for 8 bits and also takes unsupported counts: 9 is stored as 0 and reads back as 8.
    switch (dataBits) {
    case 7: code = 1; break;
    case 6: code = 2; break;
    case 5: code = 3; break;
    default: code = 0; break;
    }
    m_record->set<PortLayout::dataBitsCode>(code);
    return *this;
}

uint8_t CQv3SetupPort::SerialPortSetupBin::GetDataBits() const
{
    switch (m_record->get<PortLayout::dataBitsCode>()) {
    case 1: return 7;
    case 2: return 6;
    case 3: return 5;
    default: return 8;
    }
}

Gateway::Port::SerialPortSetup& CQv3SetupPort::SerialPortSetupBin::SetFlowControl(FlowControl flowControl)
{
    const bool flow = flowControl == FlowControlSoftware || flowControl == FlowControlHardware;
    // Flow control shares its field with the port use, so this call also replaces a TCP/IP use (3,
    // 4 or 5) by 0 or 1 and makes the port a serial one.
    m_record->setPortUse(flow ? SPortSetup::kSerialHardwareFlow : SPortSetup::kSerial);
    return *this;
}

Gateway::Port::SerialPortSetup::FlowControl CQv3SetupPort::SerialPortSetupBin::GetFlowControl() const
{
    // Every port use except 1 answers no flow control, which includes the TCP/IP uses.
    return m_record->getPortUse() == SPortSetup::kSerialHardwareFlow ? FlowControlHardware
                                                                      : FlowControlNone;
}

bool CQv3SetupPort::SerialPortSetupBin::GetSuppressEcho() const
{
    return m_record->is<PortLayout::suppressEcho>();
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetName()
{
    return static_cast<uint32_t>(m_record->get<PortLayout::physicalPortId>()) + 1;
}

uint32_t CQv3SetupPort::SerialPortSetupBin::GetName() const
{
    return static_cast<uint32_t>(m_record->get<PortLayout::physicalPortId>()) + 1;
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
    // Destroys the setups not yet taken, so plain pointers obtained from getTcpIpConfig must not
    // be used afterwards.
    m_tcpIpConfigs.clear();
    m_comments.clear();
}

// Records are appended to those already held, and a record's position is its port index. Without
// clear() before a second read, the new file's first port would follow the old ones instead of
// becoming index 0.
bool CQv3SetupPort::readFromFile(FILE* file, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Each port gets its own heap object because serial setups share ownership of it. It joins
        // the list only after a full read, so a partly filled record is never kept.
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
    // The 16-bit sums are added in 32 bits and cut to the low word, so the total wraps at 65536:
    // 0xFFF0 + 0x0020 = 0x10010 answers 0x0010.
    return static_cast<uint16_t>(sum & 0xFFFF);
}

// Unlike clear(), this leaves the port comments in place.
uint32_t CQv3SetupPort::setDefault(uint32_t portCount)
{
    m_setupData.clear();
    m_tcpIpData.clear();
    // Setups built from the replaced TCP/IP records describe ports that may
    // no longer exist; the channels that took theirs keep them.
    m_tcpIpConfigs.clear();
    // Serial IEC 60870-5-101 slaves; the last port an IEC 60870-5-104
    // server on TCP/IP with its one TCP/IP record (port 2404).
    for (uint32_t i = 0; i < portCount; ++i) {
        const bool last = i + 1 == portCount;
        auto r = std::make_shared<SPortSetup>();
        // Has to come before the set calls below, because it writes the layout's defaults over the
        // record's fields and would undo them.
        r->setDefault(Gateway::Setup::Layout::PortRecord());
        r->setPortUse(last ? SPortSetup::kTcpIp : SPortSetup::kSerial);
        r->set<PortLayout::slaveObjectAddressLength>(last ? 3 : 2);
        r->set<PortLayout::physicalPortId>(static_cast<uint16_t>(i));
        r->set<PortLayout::iecSubVersion>(last ? 3 : 0);
        m_setupData.push_back(std::move(r));
    }
    STcpIpSetup tcpIp;
    tcpIp.setDefault(Gateway::Setup::Layout::TcpIpRecord());
    // Ties the TCP/IP record to the last port: with 4 ports it names index 3. The index is stored
    // as a byte, so portCount has to lie between 1 and 256 for the two to match.
    tcpIp.set<TcpIpLayout::portIndex>(static_cast<uint8_t>(portCount - 1));
    m_tcpIpData.push_back(tcpIp);
    // For 4 ports this is 32 * 4 + 12 * 1 = 140 bytes.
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
    // Points into the vector, so addTcpIp, setDefault or clear can invalidate it. Port records are
    // separate heap objects and do not move when their list grows.
    return &m_tcpIpData[index];
}

CQv3SetupPort::SPortSetup* CQv3SetupPort::GetPortSetupStruct(uint32_t index)
{
    // The cast is sound because the list holds non-const records; only the shared const lookup
    // adds the const.
    return const_cast<SPortSetup*>(record(index, "GetPortSetupStruct"));
}

std::unique_ptr<CQv3SetupPort::SerialPortSetupBin> CQv3SetupPort::createSerialPortSetup(uint32_t index) const
{
    // Called for the range check and its warning; the setup below needs the shared pointer itself,
    // not the plain pointer that record() answers.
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
    // Counts entries whose setup was already taken too, since takeTcpIpConfig leaves an empty
    // entry behind. A port can therefore be registered once until clear() or setDefault() empties
    // the map.
    if (m_tcpIpConfigs.count(portIndex) != 0) {
        throw std::logic_error("SetTcpIpConfig() index in use ");
    }
    m_tcpIpConfigs[portIndex].setup = std::move(setup);
    return true;
}

Gateway::Port::PortSetup* CQv3SetupPort::getTcpIpConfig(uint32_t portIndex) const
{
    const auto found = m_tcpIpConfigs.find(portIndex);
    // No entry and an entry with an empty setup are treated alike, so a null setup passed to
    // SetTcpIpConfig is also reported as missing.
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
    // Moves only the pointer out and keeps the map entry, so a second take throws. The explicit
    // move is needed because a member, not a local variable, is returned.
    return std::move(found->second.setup);
}

void CQv3SetupPort::setComment(uint32_t portIndex, const std::string& comment)
{
    // The index is not checked against the port records, so a comment may be set before its port
    // is read.
    m_comments[portIndex] = comment;
}

std::string& CQv3SetupPort::getComment(uint32_t portIndex)
{
    // The reference lets callers edit the text in place. Map entries do not move when others are
    // added, so it stays valid until clear().
    return m_comments[portIndex];
}

// The common range check behind the getters. The caller passes its own name, which goes into the
// warning, so a renamed getter needs its string changed as well. The pointer is borrowed; the list
// keeps its share of the record.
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
    // The slave address and length getters fall back to 1, while the delay, timeout, count and
    // physical id getters fall back to 0.
    return r ? r->get<PortLayout::slaveLinkAddress>() : 1;
}

uint32_t CQv3SetupPort::getSlaveAsduAddress(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveAsduAddress");
    return r ? r->get<PortLayout::slaveAsduAddress>() : 1;
}

uint32_t CQv3SetupPort::getSlaveAsduAddressLength(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveAsduAddressLength");
    return r ? r->get<PortLayout::slaveAsduAddressLength>() : 1;
}

uint32_t CQv3SetupPort::getSlaveObjectAddressLength(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveObjectAddressLength");
    return r ? r->get<PortLayout::slaveObjectAddressLength>() : 1;
}

uint32_t CQv3SetupPort::getCommunicationDelayMs(uint32_t index) const
{
    const SPortSetup* r = record(index, "getCommunicationDelayMs");
    return r ? r->get<PortLayout::communicationDelayMs>() : 0;
}

uint32_t CQv3SetupPort::getPhysicalPortId(uint32_t index) const
{
    const SPortSetup* r = record(index, "getPhysicalPortId");
    return r ? r->get<PortLayout::physicalPortId>() : 0;
}

uint32_t CQv3SetupPort::getPollingTimeout(uint32_t index) const
{
    const SPortSetup* r = record(index, "getPollingTimeout");
    return r ? r->get<PortLayout::pollingTimeout>() : 0;
}

uint32_t CQv3SetupPort::getProtocolRemoveCount(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocolRemoveCount");
    return r ? r->get<PortLayout::protocolRemoveCount>() : 0;
}

uint32_t CQv3SetupPort::getProtocolRemoveTimeSec(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocolRemoveTimeSec");
    return r ? r->get<PortLayout::protocolRemoveTimeSec>() : 0;
}

bool CQv3SetupPort::isSuppressEcho(uint32_t index) const
{
    const SPortSetup* r = record(index, "isSuppressEcho");
    return r ? r->is<PortLayout::suppressEcho>() : false;
}

bool CQv3SetupPort::isSlave(uint32_t index) const
{
    const SPortSetup* r = record(index, "isSlave");
    // Bit 0 of the protocol code tells the sides apart: an even code such as 6 is a slave, an odd
    // one such as 7 a master. An index without a record counts as a slave, in line with the
    // fallback of getSlaveProtocol.
    return r ? (r->get<PortLayout::protocolCode>() & 1u) == 0 : true;
}

bool CQv3SetupPort::isTimesyncReceivingDisabled(uint32_t index) const
{
    const SPortSetup* r = record(index, "isTimesyncReceivingDisabled");
    return r ? r->is<PortLayout::timesyncReceivingDisabled>() : false;
}

bool CQv3SetupPort::IsReplaceTime(uint32_t index) const
{
    const SPortSetup* r = record(index, "IsReplaceTime");
    return r ? r->is<PortLayout::replaceTime>() : false;
}

bool CQv3SetupPort::IsConfigurationProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "IsConfigurationProtocol");
    return r ? r->get<PortLayout::protocolCode>() == Frame::kConfigurationSlaveCode : false;
}

bool CQv3SetupPort::getLinkOption(uint32_t index) const
{
    // Link option codes 1 and 3 set the option (the code's bit 0).
    const SPortSetup* r = record(index, "getLinkOption");
    return r ? (r->get<PortLayout::linkOptionCode>() & 1u) != 0 : false;
}

// Always yields a usable type: a bad index, an unknown code and an unknown sub-version each log a
// message and end in IEC101_UB_SLAVE. Callers cannot tell this fallback from a port really set to
// that type.
CSetupProtocol::EProtocol CQv3SetupPort::getSlaveProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "getSlaveProtocol");
    if (r == nullptr) {
        return CSetupProtocol::IEC101_UB_SLAVE;
    }
    const uint32_t code = r->get<PortLayout::protocolCode>();
    // The flag is false here and true in getProtocol, which looks up the master side, so a code
    // known only there is reported as invalid.
    const Frame::ProtocolCode* entry = Frame::FindProtocolCode(code, false);
    if (entry == nullptr) {
        LOG4CXX_WARN(SetupLogger(), "CQv3SetupPort::getSlaveProtocol invalid protocol, " << code);
        return CSetupProtocol::IEC101_UB_SLAVE;
    }
    uint32_t type = entry->protocolType;
    // kByIecSubVersion is a marker, not a protocol type. For it, IecProtocolType replaces type by
    // the one the record's sub-version selects; other codes skip that call and keep the table's
    // type.
    if (type == Frame::kByIecSubVersion
        && !Frame::IecProtocolType(r->get<PortLayout::iecSubVersion>(), false, type)) {
        NErrorLogger::logError("Warning: CQv3SetupPort::getSlaveProtocol unknown iec subversion");
        return CSetupProtocol::IEC101_UB_SLAVE;
    }
    return static_cast<CSetupProtocol::EProtocol>(type);
}

CQv3SetupPort::E_Protocol CQv3SetupPort::getProtocol(uint32_t index) const
{
    const SPortSetup* r = record(index, "getProtocol");
    if (r == nullptr) {
        return E_PROTOCOL_NONE;
    }
    const uint32_t code = r->get<PortLayout::protocolCode>();
    // The IEC slave codes poll no devices.
    if (code == Frame::kIecSlaveCode || code == Frame::kConfigurationSlaveCode) {
        return E_PROTOCOL_NONE;
    }
    if (Frame::FindProtocolCode(code, true) != nullptr) {
        // The enumerators are defined from the same Frame codes, so the code converts directly. A
        // new master code needs an enumerator too if callers are to name it.
        return static_cast<E_Protocol>(code);
    }
    LOG4CXX_WARN(SetupLogger(), "CQv3SetupPort::getProtocol invalid protocol, " << code);
    return E_PROTOCOL_NONE;
}
